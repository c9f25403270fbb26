// The devices of one signaler, one object per type and device name, shared
// by all lines that name it. The pool owns them; with line threads on, each
// device whose calls may block is driven from a thread of its own
// (TQEVRadioIfcThread), which shares the device.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "audio/tuq_qev_cli_ifc.h"
#include "audio/tuq_qev_ifc_thread.h"

namespace qev {

class TQEVRadioIfcPool {
 public:
  TQEVRadioIfcPool() = default;
  ~TQEVRadioIfcPool() { Clear(); }
  TQEVRadioIfcPool(const TQEVRadioIfcPool&) = delete;
  TQEVRadioIfcPool& operator=(const TQEVRadioIfcPool&) = delete;

  static UnicodeString _PrepKey(TQEVRadioIfcType aType, const UnicodeString& aDeviceName);
  TQEVRadioIfc* FindInterface(TQEVRadioIfcType aType, const UnicodeString& aDeviceName) const;
  // Takes the device and returns the pool's device under its key: the one
  // given, or the one already there (the one given is then freed).
  TQEVRadioIfc* RegisterInterface(std::unique_ptr<TQEVRadioIfc> aDevice);
  void Clear();
  size_t Count() const { return f_DeviceList.size(); }

  // Devices registered from now on whose calls may block get a thread.
  void SetLineThreads(bool aOn) { f_LineThreads = aOn; }
  bool LineThreads() const { return f_LineThreads; }
  // The thread that drives aDevice, or nullptr when the device is called directly.
  std::shared_ptr<TQEVRadioIfcThread> ThreadOf(const TQEVRadioIfc& aDevice) const;
  std::vector<std::shared_ptr<TQEVRadioIfcThread>> Threads() const;

 private:
  struct TEntry {
    std::shared_ptr<TQEVRadioIfc> Device;
    std::shared_ptr<TQEVRadioIfcThread> Thread;
  };
  std::map<UnicodeString, TEntry> f_DeviceList;
  bool f_LineThreads = false;
};

}  // namespace qev
