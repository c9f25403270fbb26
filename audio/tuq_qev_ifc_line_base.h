// What a device needs to know of a signal line: the device calls
// ReplaySavedSignal on each of its lines after it has been reopened.
#pragma once

#include <cstdint>
#include <functional>

#include "net/tuq_qev_cli_types.h"

namespace qev {

using TQEVEventSignal = std::function<void(TQEVIfcSignalType aSignal, bool aValue)>;

class TQEVRadioIfcLineBase {
 public:
  explicit TQEVRadioIfcLineBase(TQEVIfcSignalType aSignal) : f_Signal(aSignal) {}
  virtual ~TQEVRadioIfcLineBase() = default;
  TQEVRadioIfcLineBase(const TQEVRadioIfcLineBase&) = delete;
  TQEVRadioIfcLineBase& operator=(const TQEVRadioIfcLineBase&) = delete;

  // Writes the saved output again and reports it; a failure is said and
  // closes the device for a reopen.
  virtual void DoSetSavedSignal() = 0;
  // Writes the saved output again and reports it: 0, or the code of a
  // failed write, said by the caller.
  virtual int32_t ReplaySavedSignal() = 0;
  // The device is going away while the line still refers to it.
  virtual void DeviceGone() = 0;

  TQEVIfcSignalType Signal() const { return f_Signal; }

  TQEVIfcSignalType f_Signal;
  TQEVEventSignal f_OnSetSavedSignal;
};

}  // namespace qev
