// Waiting on a condition in tests: polls a predicate until it holds or a
// generous deadline passes, so a test never sleeps for a fixed time and never
// depends on how fast the machine is.
#pragma once

#include <atomic>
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

// True when aAction, run on a thread of its own, ends within the deadline.
// For "ends at once, not at its time-out": give the code under test a
// time-out longer than the deadline. The action is waited for either way.
template <class TAction>
bool EndsInTime(TAction&& aAction, std::chrono::milliseconds aLimit = kWaitDeadline) {
  std::atomic<bool> done{false};
  std::thread runner([&] {
    aAction();
    done = true;
  });
  const bool inTime = WaitUntil([&] { return done.load(); }, aLimit);
  runner.join();
  return inTime;
}

}  // namespace qev::test
