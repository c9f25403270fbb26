// What the floor programs share: their own CPU time, and a sleep to the next
// period boundary on the monotonic clock.
#pragma once

#include <time.h>

namespace floorbench {

inline double ProcessCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Advances aNext by aPeriodNs and sleeps until then.
inline void SleepToNextPeriod(timespec& aNext, long aPeriodNs) {
  aNext.tv_nsec += aPeriodNs;
  while (aNext.tv_nsec >= 1000000000L) {
    aNext.tv_nsec -= 1000000000L;
    ++aNext.tv_sec;
  }
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &aNext, nullptr);
}

}  // namespace floorbench
