// Serial-port device: CTS, DSR, RING and DCD are read, DTR and RTS written.
#pragma once

#include "audio/tuq_comport_win.h"
#include "audio/tuq_qev_cli_ifc.h"

namespace qev {

class TQEVRadioIfcCom : public TQEVRadioIfc {
 public:
  static constexpr int32_t kWireCount = 6;  // CTS, DSR, RING, DCD, DTR, RTS

  TQEVRadioIfcCom(TQEVRadioIfcOwner* aManager, const UnicodeString& aDeviceNameCfg,
                  const UnicodeString& aDeviceName);
  ~TQEVRadioIfcCom() override;

  int32_t OpenDevice() override;
  int32_t CloseDevice() override;
  int32_t PingDevice() override;
  void GetWiresList(TQEVIfcWires& aList) override;
  void GetWiresListShow(TQEVIfcWires& aList) override { GetWiresList(aList); }
  UnicodeString GetErrorText(int32_t aCode) override;
  int32_t SetWireValue(int32_t aWireIdx, bool aValue) override;
  int32_t GetWireValue(int32_t aWireIdx, int32_t aLevel, bool& aValue) override;
  TQEVWireInvertedMode GetWireInvertedMode(int32_t aWireIdx) override;
  TQEVWireAccessMode GetWireAccessMode(int32_t aWireIdx) override;
  UnicodeString GetWireActualName(int32_t aWireIdx) override;
  TQEVIfcWireRegisterError RegisterWire(TQEVWireAccessMode aAccess, const UnicodeString& aWireName,
                                        TQEVWireInvertedMode aInverted, const UnicodeString& aOption1,
                                        const UnicodeString& aOption2, int32_t& aWireIdx) override;
  void UnRegisterWire(int32_t aWireIdx) override;
  bool CallsMayBlock() const override { return true; }

  TComPortHandle Handle() const { return f_FD; }

 private:
  static bool ValidWire(int32_t aWireIdx) { return aWireIdx >= 0 && aWireIdx < kWireCount; }
  // Puts every written wire in use to its "off" level.
  int32_t SetWrittenWiresOff();
  // Lets the driver drop DTR and RTS on close only while no output in use is
  // inverted.
  int32_t SetHangUpForOutputs();

  TComPortHandle f_FD = INVALID_COM_HANDLE;
  int32_t f_OpenedWires = 0;  // written wires put to "off" since the port opened
  TQEVWireInvertedMode f_InvertedModes[kWireCount] = {};
  bool f_Used[kWireCount] = {};
};

}  // namespace qev
