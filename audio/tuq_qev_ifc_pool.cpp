#include "audio/tuq_qev_ifc_pool.h"

#include "net/tuq_qev_cli_const.h"

namespace qev {

UnicodeString TQEVRadioIfcPool::_PrepKey(TQEVRadioIfcType aType, const UnicodeString& aDeviceName) {
  return UnicodeString(RadioIfcTypeNames[static_cast<size_t>(aType)]) + u"|" + aDeviceName;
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
