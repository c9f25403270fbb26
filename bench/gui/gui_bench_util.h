#pragma once

#include <time.h>

namespace qev {

// CPU time of this (the GUI) thread in milliseconds: on a loaded machine the
// wall clock also counts the time other processes had the core.
inline double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

}  // namespace qev
