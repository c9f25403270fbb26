// The command channel's carrier flag as a readable wire.
#pragma once

#include "audio/tuq_qev_cli_ifc.h"

namespace qev {

// Read-only device over the manager's carrier flag; every configuration shows the device name
// "CTRL".
class TQEVRadioIfcCTRL : public TQEVRadioIfc {
 public:
  TQEVRadioIfcCTRL(TQEVRadioIfcOwner* aManager, const UnicodeString& aDeviceNameCfg, const UnicodeString& aDeviceName);
  ~TQEVRadioIfcCTRL() override;

  // Open, close and ping always report success, so a line on this device never fails for device
  // reasons.
  int32_t OpenDevice() override { return 0; }
  int32_t CloseDevice() override { return 0; }
  int32_t PingDevice() override { return 0; }
  // Its only wire is "CTRL", readable, and RegisterWire always hands out index 0.
  void GetWiresList(TQEVIfcWires& aList) override { aList = {{u"CTRL", kWireCanRead}}; }
  void GetWiresListShow(TQEVIfcWires& aList) override { GetWiresList(aList); }
  UnicodeString GetErrorText(int32_t) override { return UnicodeString(); }
  // Writes are accepted and ignored, returning success.
  int32_t SetWireValue(int32_t, bool) override { return 0; }
  int32_t GetWireValue(int32_t aWireIdx, int32_t aLevel, bool& aValue) override;
  void ResetEmulatedSignal(int32_t aWireIdx) override;
  TQEVWireInvertedMode GetWireInvertedMode(int32_t) override { return wim_NORMAL; }
  TQEVWireAccessMode GetWireAccessMode(int32_t) override { return wam_READ; }
  UnicodeString GetWireActualName(int32_t) override { return u"CTRL"; }
  TQEVIfcWireRegisterError RegisterWire(TQEVWireAccessMode aAccess, const UnicodeString& aWireName,
                                        TQEVWireInvertedMode aInverted, const UnicodeString& aOption1,
                                        const UnicodeString& aOption2, int32_t& aWireIdx) override;
  void UnRegisterWire(int32_t) override;

 private:
  // True while a line holds the wire; it ties each reader-count increment to exactly one
  // decrement.
  bool f_Used = false;
};

}  // namespace qev
