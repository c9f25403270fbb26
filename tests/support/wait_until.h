// Waiting on a condition in tests: polls a predicate until it holds or a
// generous deadline passes, so a test never sleeps for a fixed time and never
// depends on how fast the machine is.
#pragma once

#include <chrono>
#include <thread>

namespace qev::test {

// The deadline for conditions that are expected to hold soon; long enough for a
// loaded machine under ThreadSanitizer.
inline constexpr std::chrono::milliseconds kWaitDeadline{20000};

// True once aPred() holds; false when aLimit passed first.
template <class TPred>
bool WaitUntil(TPred&& aPred, std::chrono::milliseconds aLimit = kWaitDeadline,
               std::chrono::milliseconds aStep = std::chrono::milliseconds(2)) {
  const auto end = std::chrono::steady_clock::now() + aLimit;
  for (;;) {
    if (aPred()) return true;
    if (std::chrono::steady_clock::now() >= end) return aPred();
    std::this_thread::sleep_for(aStep);
  }
}

}  // namespace qev::test
