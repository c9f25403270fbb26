// Flag-file device: its one wire is the existence of a file. Writing acts
// on the entry itself (a link planted at the path never redirects a write);
// reading judges the entry as a read of the file would be
// (EntryPresentAsRead), so a flag another user plants where others change
// the directory counts as absent.
#pragma once

#include <functional>
#include <string>

#include "audio/tuq_qev_cli_ifc.h"

namespace qev {

// Called before each file-system step of a FILE device, on the thread that
// takes it, with the device's path: 0 lets the step run, another value fails
// it with that code unmade (tests make a line that blocks or fails slowly).
// nullptr: none. The function must outlive every device that may call it.
using TFileLineCallHook = std::function<int(const UnicodeString& aPath)>;
void SetFileLineCallHookForTests(const TFileLineCallHook* aHook);

class TQEVRadioIfcFILE : public TQEVRadioIfc {
 public:
  TQEVRadioIfcFILE(TQEVRadioIfcOwner* aManager, const UnicodeString& aDeviceNameCfg, const UnicodeString& aDeviceName);
  ~TQEVRadioIfcFILE() override;

  int32_t OpenDevice() override;
  int32_t CloseDevice() override;
  int32_t PingDevice() override;
  void GetWiresList(TQEVIfcWires& aList) override;
  void GetWiresListShow(TQEVIfcWires& aList) override { GetWiresList(aList); }
  UnicodeString GetErrorText(int32_t aCode) override;
  int32_t SetWireValue(int32_t aWireIdx, bool aValue) override;
  int32_t GetWireValue(int32_t aWireIdx, int32_t aLevel, bool& aValue) override;
  void ResetEmulatedSignal(int32_t aWireIdx) override;
  TQEVWireInvertedMode GetWireInvertedMode(int32_t) override { return f_FILE_ModeInverted; }
  TQEVWireAccessMode GetWireAccessMode(int32_t) override { return f_FILE_ModeAccess; }
  UnicodeString GetWireActualName(int32_t) override { return f_DeviceNameOpen; }
  TQEVIfcWireRegisterError RegisterWire(TQEVWireAccessMode aAccess, const UnicodeString& aWireName,
                                        TQEVWireInvertedMode aInverted, const UnicodeString& aOption1,
                                        const UnicodeString& aOption2, int32_t& aWireIdx) override;
  void UnRegisterWire(int32_t aWireIdx) override;
  bool CallsMayBlock() const override { return true; }
  // A written wire: a file can be put at the path (a staged one is made
  // beside it and removed); a read wire: the path can be looked at.
  int32_t VerifyDevice() override;

  const UnicodeString& FileName() const { return f_FILE_NameS; }

 private:
  bool Inverted() const { return f_FILE_ModeInverted == wim_INVERTED; }
  // 0, or the code the test hook fails the step with (its text kept).
  int32_t HookedStep();
  // Both give 0 or the system's code and keep the error text for it.
  int32_t CreateFlag();
  int32_t DeleteFlag();
  // Puts a written wire to "off".
  int32_t SetOff();

  UnicodeString f_FILE_NameS;
  UnicodeString f_FILE_LastErrorText;
  std::string f_FILE_Refusal;  // why what stands at the path counts as absent, as said when it began
  TQEVWireAccessMode f_FILE_ModeAccess = wam_READ;
  TQEVWireInvertedMode f_FILE_ModeInverted = wim_NORMAL;
  bool f_FILE_Used = false;
};

}  // namespace qev
