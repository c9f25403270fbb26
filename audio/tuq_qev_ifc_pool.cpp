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
  return it == f_DeviceList.end() ? nullptr : it->second.Device.get();
}

TQEVRadioIfc* TQEVRadioIfcPool::RegisterInterface(std::unique_ptr<TQEVRadioIfc> aDevice) {
  if (!aDevice) return nullptr;
  const UnicodeString key = _PrepKey(aDevice->IfcType(), aDevice->DeviceNameOpen());
  const auto found = f_DeviceList.find(key);
  if (found != f_DeviceList.end()) return found->second.Device.get();
  TEntry entry;
  entry.Device = std::move(aDevice);
  if (f_LineThreads && entry.Device->CallsMayBlock())
    entry.Thread = std::make_shared<TQEVRadioIfcThread>(entry.Device);
  return f_DeviceList.emplace(key, std::move(entry)).first->second.Device.get();
}

std::shared_ptr<TQEVRadioIfcThread> TQEVRadioIfcPool::ThreadOf(const TQEVRadioIfc& aDevice) const {
  for (const auto& [key, entry] : f_DeviceList)
    if (entry.Device.get() == &aDevice) return entry.Thread;
  return nullptr;
}

std::vector<std::shared_ptr<TQEVRadioIfcThread>> TQEVRadioIfcPool::Threads() const {
  std::vector<std::shared_ptr<TQEVRadioIfcThread>> threads;
  for (const auto& [key, entry] : f_DeviceList)
    if (entry.Thread) threads.push_back(entry.Thread);
  return threads;
}

void TQEVRadioIfcPool::Clear() {
  // Devices go one by one so that each closes its port before the next; a
  // device's thread goes first, closing it there.
  while (!f_DeviceList.empty()) {
    TEntry entry = std::move(f_DeviceList.begin()->second);
    f_DeviceList.erase(f_DeviceList.begin());
    entry.Thread.reset();
    entry.Device.reset();
  }
}

}  // namespace qev
