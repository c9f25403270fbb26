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

void SleepMs(uint32_t Milliseconds);

}  // namespace qev
