// The devices of one signaler, one object per type and device name, shared
// by all lines that name it. The pool owns them.
#pragma once

#include <map>
#include <memory>

#include "audio/tuq_qev_cli_ifc.h"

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

 private:
  std::map<UnicodeString, std::unique_ptr<TQEVRadioIfc>> f_DeviceList;
};

}  // namespace qev
