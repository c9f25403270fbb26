// The CPU floor of an idle program on this machine as it is now: two
// threads that do nothing but wake, as an idle client's audio engine and
// manager do (a timed wait of one period, a post through an eventfd, a wait
// on it). Runs SECONDS and prints its own run time per second, so a figure
// of the client can be set beside what the same wakes cost here.
//
// Usage: wake_floor PERIOD_MS SECONDS
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "floor_clock.h"

using floorbench::ProcessCpuMs;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: wake_floor PERIOD_MS SECONDS\n");
    return 2;
  }
  const long periodMs = std::atol(argv[1]);
  const long seconds = std::atol(argv[2]);
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  std::atomic<bool> stop{false};
  std::atomic<long> wakes{0};
  std::thread waiter([&] {
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      const timespec limit{0, 130 * 1000000L};
      if (ppoll(&p, 1, &limit, nullptr) > 0) {
        uint64_t v;
        (void)!read(fd, &v, sizeof(v));
      }
      ++wakes;
    }
  });
  const double cpu0 = ProcessCpuMs();
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  const long rounds = seconds * 1000 / periodMs;
  for (long i = 0; i < rounds; ++i) {
    floorbench::SleepToNextPeriod(next, periodMs * 1000000L);
    ++wakes;
    const uint64_t one = 1;
    (void)!write(fd, &one, sizeof(one));
  }
  const double cpu = ProcessCpuMs() - cpu0;
  stop = true;
  const uint64_t one = 1;
  (void)!write(fd, &one, sizeof(one));
  waiter.join();
  close(fd);
  std::printf("%.3f %.1f\n", 100.0 * cpu / 1000.0 / static_cast<double>(seconds),
              static_cast<double>(wakes.load()) / static_cast<double>(seconds));
  return 0;
}
