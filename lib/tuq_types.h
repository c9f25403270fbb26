// Basic types shared by the whole system: the millisecond tick, the project's
// exception base and the exceptions of the waiters and the line reader.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace qev {

using UnicodeString = std::u16string;
using AnsiString = std::string;
using RawByteString = std::string;

// Milliseconds of CLOCK_MONOTONIC; only ever compared through TickDiff.
using TTuqTick32 = uint32_t;

using TDeviceNamesList = std::vector<UnicodeString>;

enum TWaiterResult { wr_Timeout, wr_Descriptor, wr_Interrupt, wr_Error };

// Root of every exception the system raises.
class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
  virtual const char* className() const noexcept { return "Exception"; }
};

#define QEV_DECLARE_EXCEPTION(Name, Parent)                              \
  class Name : public Parent {                                           \
   public:                                                               \
    using Parent::Parent;                                                \
    const char* className() const noexcept override { return #Name; }   \
  }

QEV_DECLARE_EXCEPTION(ELineLengthTooLong, Exception);
QEV_DECLARE_EXCEPTION(EWaiterException, Exception);
QEV_DECLARE_EXCEPTION(EWaiterIndexOutOfRange, EWaiterException);
QEV_DECLARE_EXCEPTION(EWaiterTooLargeTime, EWaiterException);
QEV_DECLARE_EXCEPTION(EWaiterResourceIsNULL, EWaiterException);
QEV_DECLARE_EXCEPTION(EWaiterResourcesNotMatch, EWaiterException);
QEV_DECLARE_EXCEPTION(EWaiterNoFreeResources, EWaiterException);
QEV_DECLARE_EXCEPTION(EWaiterTooManyResources, EWaiterException);
QEV_DECLARE_EXCEPTION(EWaiterInvalidWaitFlags, EWaiterException);
QEV_DECLARE_EXCEPTION(EWaiterRegisterNotAllowed, EWaiterException);

[[noreturn]] void RaiseLineTooLong();

// The system's tick source. Tests may replace it to drive time-outs.
using TTickSource = TTuqTick32 (*)();
TTuqTick32 GetTickCount32();
// Installs a tick source for tests; nullptr restores the monotonic clock.
void SetTickSourceForTests(TTickSource source);

inline TTuqTick32 TickDiff(TTuqTick32 Earlier, TTuqTick32 Later) { return Later - Earlier; }

// Every time limit that judges a peer silent (a server, a client, a sound
// engine, a password service) counts only the time its watcher watched. A
// gap of kOwnStallMs or more between two of the watcher's own clock readings
// (the whole process was stopped, a suspended machine, a clock that jumped
// for all) is not the peer's silence: what the peer sent meanwhile has still
// to be read. A watcher therefore waits at most kWatchSliceMs at a time, so
// that only such a stall makes a gap that long.
inline constexpr TTuqTick32 kOwnStallMs = 1000;
inline constexpr TTuqTick32 kWatchSliceMs = 250;

// Of aPeerGap (ms since the peer was last heard, or since the wait began),
// the peer's own silence, given aOwnGap since the watcher's last reading.
inline TTuqTick32 SilenceOfPeer(TTuqTick32 aPeerGap, TTuqTick32 aOwnGap) {
  if (aOwnGap < kOwnStallMs) return aPeerGap;
  return aPeerGap - (aPeerGap < aOwnGap ? aPeerGap : aOwnGap);
}

// One watched time limit: when the peer was last heard (or the wait began)
// and the watcher's last reading of the clock. Owned by the watching thread.
struct TPeerWatch {
  TTuqTick32 Since = 0;
  TTuqTick32 LastLook = 0;

  explicit TPeerWatch(TTuqTick32 aNow = 0) : Since(aNow), LastLook(aNow) {}
  void Heard(TTuqTick32 aNow) { Since = LastLook = aNow; }
  // The peer's silence at aNow; a stall of the watcher since its last
  // reading moves Since on by as much.
  TTuqTick32 SilenceAt(TTuqTick32 aNow) {
    Since = aNow - SilenceOfPeer(TickDiff(Since, aNow), TickDiff(LastLook, aNow));
    LastLook = aNow;
    return TickDiff(Since, aNow);
  }
  // What is left of aLimit at aNow (0: the peer is judged silent).
  TTuqTick32 LeftAt(TTuqTick32 aLimit, TTuqTick32 aNow) {
    const TTuqTick32 silence = SilenceAt(aNow);
    return silence >= aLimit ? 0 : aLimit - silence;
  }
  // The next wait: what is left, at most one slice.
  static TTuqTick32 Slice(TTuqTick32 aLeft) { return aLeft < kWatchSliceMs ? aLeft : kWatchSliceMs; }
};

void SleepMs(uint32_t Milliseconds);

// The name of the user with id aUid as the system knows it, or "with id N"
// (so that "user " + the text reads either way).
std::string UserNameText(uint32_t aUid);

}  // namespace qev
