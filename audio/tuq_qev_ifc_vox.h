// Voice-operated switch: its one wire reads true while the captured sound
// level reaches the threshold given as the device name.
#pragma once

#include "audio/tuq_qev_cli_ifc.h"

namespace qev {

// Holds no hardware: opening checks only that the threshold parsed, and each read's value is
// worked out from the level the caller passes in.
class TQEVRadioIfcVOX : public TQEVRadioIfc {
 public:
  TQEVRadioIfcVOX(TQEVRadioIfcOwner* aManager, const UnicodeString& aDeviceNameCfg, const UnicodeString& aDeviceName);
  ~TQEVRadioIfcVOX() override;

  int32_t OpenDevice() override;
  // Nothing is held open, so closing and pinging always succeed.
  int32_t CloseDevice() override { return 0; }
  int32_t PingDevice() override { return 0; }
  void GetWiresList(TQEVIfcWires& aList) override;
  // The shown list is the same single read-only "VOX" wire.
  void GetWiresListShow(TQEVIfcWires& aList) override { GetWiresList(aList); }
  UnicodeString GetErrorText(int32_t aCode) override;
  int32_t SetWireValue(int32_t aWireIdx, bool aValue) override;
  int32_t GetWireValue(int32_t aWireIdx, int32_t aLevel, bool& aValue) override;
  // Each answer is fixed and ignores the wire index, since the device has only one wire.
  TQEVWireInvertedMode GetWireInvertedMode(int32_t) override { return wim_NORMAL; }
  TQEVWireAccessMode GetWireAccessMode(int32_t) override { return wam_READ; }
  UnicodeString GetWireActualName(int32_t) override { return u"VOX"; }
  TQEVIfcWireRegisterError RegisterWire(TQEVWireAccessMode aAccess, const UnicodeString& aWireName,
                                        TQEVWireInvertedMode aInverted, const UnicodeString& aOption1,
                                        const UnicodeString& aOption2, int32_t& aWireIdx) override;

  // False when the name was not a non-negative integer; OpenDevice then returns ENOENT.
  bool Valid() const { return f_Valid; }
  int32_t Level() const { return f_Level; }

 private:
  bool f_Valid = false;
  // Stays 0 while the device is invalid.
  int32_t f_Level = 0;
};

}  // namespace qev
