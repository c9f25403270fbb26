#include "audio/tuq_qev_ifc_pool.h"

#include "audio/tuq_comport_win.h"
#include "net/tuq_qev_cli_const.h"

namespace qev {

// A serial port is one device whichever of its names a line gives ("COM1" or
// "/dev/ttyS0"): both lines share its one opening.
UnicodeString TQEVRadioIfcPool::_PrepKey(TQEVRadioIfcType aType, const UnicodeString& aDeviceName) {
  const UnicodeString name = aType == rit_COM ? ComPortPath(aDeviceName) : aDeviceName;
  return UnicodeString(RadioIfcTypeNames[static_cast<size_t>(aType)]) + u"|" + name;
}

TQEVRadioIfc* TQEVRadioIfcPool::FindInterface(TQEVRadioIfcType aType, const UnicodeString& aDeviceName) const {
  const auto it = f_DeviceList.find(_PrepKey(aType, aDeviceName));
  return it == f_DeviceList.end() ? nullptr : it->second.get();
}

TQEVRadioIfc* TQEVRadioIfcPool::RegisterInterface(std::unique_ptr<TQEVRadioIfc> aDevice) {
  if (!aDevice) return nullptr;
  const UnicodeString key = _PrepKey(aDevice->IfcType(), aDevice->DeviceNameOpen());
  return f_DeviceList.emplace(key, std::move(aDevice)).first->second.get();
}

void TQEVRadioIfcPool::Clear() {
  // Devices go one by one so that each closes its port before the next.
  while (!f_DeviceList.empty()) f_DeviceList.erase(f_DeviceList.begin());
}

}  // namespace qev
