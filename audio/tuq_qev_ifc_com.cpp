#include "audio/tuq_qev_ifc_com.h"

#include <cerrno>

#include "lib/tuq_strutils.h"

namespace qev {

namespace {

constexpr const char16_t* kWireNames[TQEVRadioIfcCom::kWireCount] = {u"CTS", u"DSR", u"RING", u"DCD", u"DTR", u"RTS"};
constexpr int32_t kFirstWrittenWire = 4;  // DTR, RTS

}  // namespace

// The port is opened, and named in every message, by its device path: "COM3"
// is shown as the "/dev/ttyS2" it opens.
TQEVRadioIfcCom::TQEVRadioIfcCom(TQEVRadioIfcOwner* aManager, const UnicodeString& aDeviceNameCfg,
                                 const UnicodeString& aDeviceName)
    : TQEVRadioIfc(aManager, rit_COM, aDeviceNameCfg, ComPortPath(aDeviceName), ComPortPath(aDeviceName)) {}

TQEVRadioIfcCom::~TQEVRadioIfcCom() { CloseInDestructor(); }

int32_t TQEVRadioIfcCom::OpenDevice() {
  if (f_FD != INVALID_COM_HANDLE) return 0;
  const int32_t code = ComPortOpen(f_DeviceNameCfg, f_FD);
  if (code != 0) {
    f_FD = INVALID_COM_HANDLE;
    return code;
  }
  // Opening a port raises DTR and RTS; put the outputs to "off" at once so
  // that the radio is not keyed by the open itself (and settle first what a
  // close, also the one after a failure here, does to the lines).
  int32_t err = SetHangUpForOutputs();
  if (err == 0) err = SetWrittenWiresOff();
  if (err != 0) CloseDevice();
  return err;
}

// Dropped lines are "off" for a normal output but key an inverted one; the
// driver drops them when the port closes, also when the program dies without
// closing it. A normal output still goes "off" first on every orderly close.
int32_t TQEVRadioIfcCom::SetHangUpForOutputs() {
  bool inverted = false;
  for (int32_t i = kFirstWrittenWire; i < kWireCount; ++i)
    if (f_Used[i] && f_InvertedModes[i] == wim_INVERTED) inverted = true;
  return ComPortSetHangUpOnClose(f_FD, !inverted);
}

int32_t TQEVRadioIfcCom::SetWrittenWiresOff() {
  f_OpenedWires = 0;
  int32_t first = 0;
  // One output failing does not keep the others keyed.
  for (int32_t i = kFirstWrittenWire; i < kWireCount; ++i) {
    if (!f_Used[i]) continue;
    const int32_t err = SetWireValue(i, false);
    if (err == 0)
      ++f_OpenedWires;
    else if (first == 0)
      first = err;
  }
  return first;
}

int32_t TQEVRadioIfcCom::CloseDevice() {
  if (f_FD != INVALID_COM_HANDLE) {
    // Leave the port with every output "off".
    SetWrittenWiresOff();
    ComPortClose(f_FD);
    f_FD = INVALID_COM_HANDLE;
  }
  f_OpenedWires = 0;
  return 0;
}

int32_t TQEVRadioIfcCom::PingDevice() {
  bool value = false;
  return GetWireValue(0, 0, value);
}

void TQEVRadioIfcCom::GetWiresList(TQEVIfcWires& aList) {
  aList.clear();
  for (int32_t i = 0; i < kWireCount; ++i)
    aList.push_back({kWireNames[i], i >= kFirstWrittenWire ? kWireCanWrite : kWireCanRead});
}

UnicodeString TQEVRadioIfcCom::GetErrorText(int32_t aCode) {
  if (aCode == 0) return UnicodeString();
  return ComPortErrorText(aCode);
}

int32_t TQEVRadioIfcCom::SetWireValue(int32_t aWireIdx, bool aValue) {
  if (f_FD == INVALID_COM_HANDLE) return EBADF;
  if (!ValidWire(aWireIdx)) return EINVAL;
  const bool level = aValue != (f_InvertedModes[aWireIdx] == wim_INVERTED);
  switch (aWireIdx) {
    case 4:
      return ComPortSetDTR(f_FD, level);
    case 5:
      return ComPortSetRTS(f_FD, level);
    default:
      return EINVAL;
  }
}

int32_t TQEVRadioIfcCom::GetWireValue(int32_t aWireIdx, int32_t /*aLevel*/, bool& aValue) {
  aValue = false;
  if (f_FD == INVALID_COM_HANDLE) return EBADF;
  bool state = false;
  int32_t err;
  switch (aWireIdx) {
    case 0:
      err = ComPortGetCTS(f_FD, state);
      break;
    case 1:
      err = ComPortGetDSR(f_FD, state);
      break;
    case 2:
      err = ComPortGetRING(f_FD, state);
      break;
    case 3:
      err = ComPortGetDCD(f_FD, state);
      break;
    default:
      return EINVAL;
  }
  if (err == 0) aValue = state != (f_InvertedModes[aWireIdx] == wim_INVERTED);
  return err;
}

void TQEVRadioIfcCom::UnRegisterWire(int32_t aWireIdx) {
  if (!ValidWire(aWireIdx) || !f_Used[aWireIdx]) return;
  // An output whose line goes while the port stays open for other lines is
  // left "off", never keyed.
  if (f_FD != INVALID_COM_HANDLE && aWireIdx >= kFirstWrittenWire) SetWireValue(aWireIdx, false);
  f_Used[aWireIdx] = false;
  f_InvertedModes[aWireIdx] = wim_NORMAL;
  if (f_FD != INVALID_COM_HANDLE && aWireIdx >= kFirstWrittenWire) SetHangUpForOutputs();
}

TQEVWireInvertedMode TQEVRadioIfcCom::GetWireInvertedMode(int32_t aWireIdx) {
  return ValidWire(aWireIdx) ? f_InvertedModes[aWireIdx] : wim_NORMAL;
}

TQEVWireAccessMode TQEVRadioIfcCom::GetWireAccessMode(int32_t aWireIdx) {
  return aWireIdx >= kFirstWrittenWire ? wam_WRITE : wam_READ;
}

UnicodeString TQEVRadioIfcCom::GetWireActualName(int32_t aWireIdx) {
  return ValidWire(aWireIdx) ? UnicodeString(kWireNames[aWireIdx]) : UnicodeString();
}

TQEVIfcWireRegisterError TQEVRadioIfcCom::RegisterWire(TQEVWireAccessMode aAccess, const UnicodeString& aWireName,
                                                       TQEVWireInvertedMode aInverted,
                                                       const UnicodeString& /*aOption1*/,
                                                       const UnicodeString& /*aOption2*/, int32_t& aWireIdx) {
  const UnicodeString name = AsciiUpperCaseUnicode(aWireName);
  int32_t idx = -1;
  for (int32_t i = 0; i < kWireCount; ++i) {
    if (name == kWireNames[i]) {
      idx = i;
      break;
    }
  }
  if (idx < 0) return iwre_WireNotFound;
  if (f_Used[idx]) return iwre_WireAlreadyUsed;
  if ((aAccess == wam_WRITE) != (idx >= kFirstWrittenWire)) return iwre_WireAccessInvalid;
  f_InvertedModes[idx] = aInverted;
  f_Used[idx] = true;
  aWireIdx = idx;
  // A port already open for another line: this output starts "off" too.
  if (f_FD != INVALID_COM_HANDLE && idx >= kFirstWrittenWire) {
    SetWireValue(idx, false);
    SetHangUpForOutputs();
  }
  return iwre_OK;
}

}  // namespace qev
