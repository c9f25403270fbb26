/*
 * Parses the threshold from the device name once, at construction, and then serves one read-only
 * wire whose value compares the level handed to each read with that threshold. An unparsable
 * threshold makes the device fail to open, writes are always refused with EACCES, and registration
 * turns down write access and otherwise hands out wire index 0.
 */
#include "audio/tuq_qev_ifc_vox.h"

#include <cerrno>

#include "lib/tuq_convert.h"
#include "lib/tuq_fileutils.h"

namespace qev {

TQEVRadioIfcVOX::TQEVRadioIfcVOX(TQEVRadioIfcOwner* aManager, const UnicodeString& aDeviceNameCfg,
                                 const UnicodeString& aDeviceName)
    : TQEVRadioIfc(aManager, rit_VOX, aDeviceNameCfg, aDeviceName, aDeviceName) {
  int32_t level = 0;
  // A name that is not a number, or is negative, leaves the device invalid with level 0: "abc" and
  // "-5" both fail, while "300" gives level 300.
  f_Valid = TryStrToInt32W(aDeviceName, level) && level >= 0;
  f_Level = f_Valid ? level : 0;
}

TQEVRadioIfcVOX::~TQEVRadioIfcVOX() { CloseInDestructor(); }

// A threshold that is not a number names no device.
int32_t TQEVRadioIfcVOX::OpenDevice() { return f_Valid ? 0 : ENOENT; }

void TQEVRadioIfcVOX::GetWiresList(TQEVIfcWires& aList) { aList = {{u"VOX", kWireCanRead}}; }

UnicodeString TQEVRadioIfcVOX::GetErrorText(int32_t aCode) {
  return Utf8StrToUnicodeStr(SystemErrorText(aCode));
}

int32_t TQEVRadioIfcVOX::SetWireValue(int32_t, bool) { return EACCES; }

int32_t TQEVRadioIfcVOX::GetWireValue(int32_t, int32_t aLevel, bool& aValue) {
  // The wire index is ignored. With threshold 300, level 299 reads false and level 300 reads true,
  // and an invalid device reads false at any level.
  aValue = f_Valid && aLevel >= f_Level;
  return 0;
}

TQEVIfcWireRegisterError TQEVRadioIfcVOX::RegisterWire(TQEVWireAccessMode aAccess, const UnicodeString&,
                                                       TQEVWireInvertedMode, const UnicodeString&,
                                                       const UnicodeString&, int32_t& aWireIdx) {
  // Every access mode but write is accepted, and always as wire 0.
  if (aAccess == wam_WRITE) return iwre_WireAccessInvalid;
  aWireIdx = 0;
  return iwre_OK;
}

}  // namespace qev
