/*
 * Implements the shared runtime pieces: a millisecond tick read from CLOCK_MONOTONIC unless a test
 * has put its own source in an atomic pointer, the line-too-long raise, a sleep, and the lookup of
 * a user's name.
 */
#include "lib/tuq_types.h"

#include <pwd.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace qev {

namespace {

TTuqTick32 MonotonicTick() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Cutting to 32 bits wraps about every 49.7 days (2^32 ms). TickDiff's unsigned subtraction
  // still gives the right gap across the wrap.
  const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<TTuqTick32>(ms);
}

std::atomic<TTickSource> g_TickSource{nullptr};

}  // namespace

void RaiseLineTooLong() { throw ELineLengthTooLong("Line too long"); }

TTuqTick32 GetTickCount32() {
  // The acquire load pairs with the release store in SetTickSourceForTests.
  const TTickSource source = g_TickSource.load(std::memory_order_acquire);
  return source ? source() : MonotonicTick();
}

void SetTickSourceForTests(TTickSource source) { g_TickSource.store(source, std::memory_order_release); }

void SleepMs(uint32_t Milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(Milliseconds)); }

std::string UserNameText(uint32_t aUid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[1024];
  // Both a lookup error and an unknown id (found left null) fall through to the "with id N" text.
  if (::getpwuid_r(static_cast<uid_t>(aUid), &pw, buf, sizeof buf, &found) == 0 && found) return found->pw_name;
  return "with id " + std::to_string(aUid);
}

}  // namespace qev
