// How late the wakes of a thread that does nothing but sleep come on this
// machine now: at real-time priority where the system allows it (as the
// audio engine's thread runs as root), at normal priority otherwise. On a
// virtual machine whose host is busy, a wake can come tens of milliseconds
// late whatever the program does; the received-audio figures are set beside
// this.
//
// Usage: rt_wake PERIOD_MS SECONDS
// Prints: the priority it got, the wakes, the median, 99th percentile and
// largest lateness in ms, and how many came more than 20 and 50 ms late.
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

long long NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: rt_wake PERIOD_MS SECONDS\n");
    return 2;
  }
  const long periodMs = std::atol(argv[1]);
  const long seconds = std::atol(argv[2]);
  sched_param sp{};
  sp.sched_priority = sched_get_priority_min(SCHED_FIFO) + 9;
  const bool realTime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0;
  std::vector<long long> late;
  const long long end = NowNs() + seconds * 1000000000LL;
  while (NowNs() < end) {
    const long long t0 = NowNs();
    const timespec d{0, periodMs * 1000000L};
    nanosleep(&d, nullptr);
    late.push_back(NowNs() - t0 - periodMs * 1000000LL);
  }
  std::sort(late.begin(), late.end());
  const auto over = [&](long long aNs) { return std::count_if(late.begin(), late.end(), [&](long long l) { return l > aNs; }); };
  std::printf("%s %zu %.2f %.2f %.2f %ld %ld\n", realTime ? "real-time" : "normal", late.size(),
              late[late.size() / 2] / 1e6, late[late.size() * 99 / 100] / 1e6, late.back() / 1e6,
              static_cast<long>(over(20000000)), static_cast<long>(over(50000000)));
  return 0;
}
