// A signal line: one radio signal bound to one wire of one device, keeping
// the last value written so that it can be replayed when the device reopens.
// Also the reading of a line's configuration text
// "type:device[:wire[:inverted[:option1[:option2]]]]" where '\' makes the
// next character literal.
#pragma once

#include <memory>

#include "audio/tuq_qev_cli_ifc.h"
#include "audio/tuq_qev_ifc_line_base.h"
#include "audio/tuq_qev_ifc_pool.h"
#include "audio/tuq_qev_ifc_thread.h"

namespace qev {

struct TQEVSignalInfo {
  TQEVRadioIfcType IfcType = rit_UNKNOWN;
  UnicodeString DeviceNameCfg;
  UnicodeString DeviceNameOpen;
  UnicodeString DeviceNameShow;
  UnicodeString WireName;
  TQEVWireInvertedMode WireInvertedMode = wim_NORMAL;
  bool Opened = false;
};

struct TQEVRadioIfcConfig {
  TQEVRadioIfcType IfcType = rit_UNKNOWN;
  UnicodeString DeviceName;
  UnicodeString WireName;
  TQEVWireInvertedMode InvertedMode = wim_NORMAL;
  UnicodeString WireOption1;
  UnicodeString WireOption2;
};

inline constexpr char16_t kRadioCfgFieldSep = u':';
inline constexpr char16_t kRadioCfgItemSep = u';';
inline constexpr char16_t kRadioCfgEscape = u'\\';

TQEVWireAccessMode SignalAccessMode(TQEVIfcSignalType aSignal);

// Raises ERadioIfcError for a text that cannot be a line's configuration.
TQEVRadioIfcConfig ParseRadioIfcConfig(const UnicodeString& aConfig);
void RadioIfcDeviceNames(const TQEVRadioIfcConfig& aConfig, UnicodeString& aDeviceName, UnicodeString& aWireName);
// Why the device a line names could never work, though the line reads: a VOX
// threshold that no captured level can be measured against (not a whole
// number from 0 to kVoxMaxThreshold), a serial port or flag file without a
// name. Empty when it could. Raises as ParseRadioIfcConfig does.
UnicodeString RadioIfcDeviceArgumentError(const UnicodeString& aConfig);
// The highest captured level: a threshold above it never reads as on.
inline constexpr int32_t kVoxMaxThreshold = 32767;
// nullptr for UNKNOWN; raises for a type this build cannot make.
std::unique_ptr<TQEVRadioIfc> CreateRadioIfcDevice(TQEVRadioIfcOwner* aManager, TQEVRadioIfcType aType,
                                                   const UnicodeString& aDeviceNameCfg,
                                                   const UnicodeString& aDeviceName);

// A line either calls its device itself, or, for a device driven from its
// own thread, hands every operation to that thread and reads its last
// report (a line of the thread's own then does the calls there).
// Thread contract: one thread at a time uses a line.
class TQEVRadioIfcLine : public TQEVRadioIfcLineBase {
 public:
  // aDevice (the pool's) must outlive the line or call DeviceGone.
  TQEVRadioIfcLine(TQEVIfcSignalType aSignal, TQEVRadioIfc* aDevice, int32_t aWireIdx);
  // A line of a device driven by aThread, registered there as aWire.
  TQEVRadioIfcLine(TQEVIfcSignalType aSignal, std::shared_ptr<TQEVRadioIfcThread> aThread,
                   const TQEVRadioIfcRemoteWire& aWire);
  ~TQEVRadioIfcLine() override;

  int32_t OpenLine(TTuqTick32 aTick);
  int32_t CloseLine(TTuqTick32 aTick);
  bool PingLine(TTuqTick32 aTick);
  bool IsActive() const;
  int32_t SetLineValue(bool aValue, TTuqTick32 aTick);
  int32_t GetLineValue(int32_t aLevel, bool& aValue, TTuqTick32 aTick);
  void ResetEmulatedSignal();
  void DoSetSavedSignal() override;
  int32_t ReplaySavedSignal() override;
  void DeviceGone() override { e_Device = nullptr; }
  void GetSignalInfo(TQEVSignalInfo& aInfo) const;
  // Whether a device is behind the line.
  bool HasDevice() const { return e_Device != nullptr || f_Thread != nullptr; }
  // False only while the device's thread is judged not to answer.
  bool Answering() const { return !f_Thread || f_Thread->Answering(); }

  // The device this line calls itself; nullptr for a line of a device thread.
  TQEVRadioIfc* Device() const { return e_Device; }
  int32_t WireIdx() const { return f_WireIdx; }
  bool OutValue() const { return f_OutValue; }
  bool ValueSet() const { return f_Set; }

 private:
  UnicodeString WireName() const;

  TQEVRadioIfc* e_Device;
  int32_t f_WireIdx;
  bool f_OutValue = false;
  bool f_Set = false;
  std::shared_ptr<TQEVRadioIfcThread> f_Thread;
  TQEVRadioIfcRemoteWire f_Remote;
};

// Builds the line for one signal from its configuration, finding or creating
// its device in the pool. A wire that cannot be registered gives nullptr and
// the reason in aError; a text that cannot be read raises.
std::unique_ptr<TQEVRadioIfcLine> BuildRadioIfcLine(TQEVRadioIfcOwner* aManager, TQEVIfcSignalType aSignal,
                                                    const UnicodeString& aConfig, UnicodeString& aError,
                                                    const TQEVRadioIfcTextEvent& aOnError,
                                                    const TQEVRadioIfcTextEvent& aOnInfo, TQEVRadioIfcPool& aPool);

}  // namespace qev
