// The manager's radio signals: PTT, COS, LIGHT and CONNECT (one line each)
// and any number of STATIC outputs, over a pool of shared devices.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "audio/tuq_qev_ifc_line.h"
#include "audio/tuq_qev_ifc_pool.h"

namespace qev {

struct TQEVIfcErrorRec {
  UnicodeString Cfg;    // one STATIC item
  UnicodeString Error;  // empty when the item was accepted
};
using TQEVIfcErrorList = std::vector<TQEVIfcErrorRec>;

// Thread contract: one thread at a time (the manager keeps it under its
// signaler lock); with line threads on, no call of it waits on a device
// beyond a short bound (TQEVRadioIfcThread).
class TQEVSignaler {
 public:
  TQEVSignaler() = default;
  ~TQEVSignaler();
  TQEVSignaler(const TQEVSignaler&) = delete;
  TQEVSignaler& operator=(const TQEVSignaler&) = delete;

  bool RegisterSignalInterface(TQEVRadioIfcOwner* aManager, TQEVIfcSignalType aSignal, const UnicodeString& aConfigStr,
                               UnicodeString& aError);
  void UnRegisterSignalInterface(TQEVIfcSignalType aSignal);
  void RegisterStaticInterfaces(TQEVRadioIfcOwner* aManager, const UnicodeString& aConfigStr,
                                TQEVIfcErrorList& aErrors);
  void UnregisterStaticInterfaces();
  void UnregisterAll();

  bool GetSignal(TQEVIfcSignalType aSignal, int32_t aLevel, TTuqTick32 aTick);
  void SignalSetValue(TQEVIfcSignalType aSignal, bool aOn, TTuqTick32 aTick);
  void StaticSignalSetValue(bool aValue, TTuqTick32 aTick);
  void ResetEmulatedSignal(TQEVIfcSignalType aSignal);
  void PushSignalValue(TQEVIfcSignalType aSignal);
  void PushStaticLines();

  void PingSignal(TQEVIfcSignalType aSignal, TTuqTick32 aTick);
  void PingStaticInterfaces(TTuqTick32 aTick);
  // Also looks at every device thread: what they report is said.
  void PingAll(TTuqTick32 aTick);

  // Devices whose calls may block (serial ports, flag files) registered
  // from now on are each driven from a thread of their own.
  void SetLineThreads(bool aOn) { f_IfcPool.SetLineThreads(aOn); }
  // False only while the signal's device is judged not to answer.
  bool SignalAnswering(TQEVIfcSignalType aSignal) const;
  // Ends every device thread: each does what was asked before, lets its
  // lines go (outputs off) and closes its device. Waits at most aWaitMs of
  // real time, less once aGiveUp says so, and not for a thread already
  // judged not to answer. What they reported goes to aReports; the names of
  // the devices whose thread did not end (given up, left behind) are the
  // result.
  std::vector<UnicodeString> StopLineThreads(uint32_t aWaitMs, const std::function<bool()>& aGiveUp,
                                             std::vector<TQEVRadioIfcReport>& aReports);

  void SignalOpen(TQEVIfcSignalType aSignal, bool aOpen, TTuqTick32 aTick);
  void StaticSignalOpen(bool aOpen, TTuqTick32 aTick);
  void OpenAll(bool aOpen, TTuqTick32 aTick);
  void DownAll(TTuqTick32 aTick);

  bool AssignedSignal(TQEVIfcSignalType aSignal) const;
  void AssignedSignalExc(TQEVIfcSignalType aSignal) const;

  UnicodeString SignalDeviceNameOpen(TQEVIfcSignalType aSignal) const;
  UnicodeString SignalDeviceNameShow(TQEVIfcSignalType aSignal) const;
  UnicodeString SignalDeviceNameCfg(TQEVIfcSignalType aSignal) const;
  UnicodeString SignalWireName(TQEVIfcSignalType aSignal) const;
  TQEVRadioIfcType SignalInterfaceType(TQEVIfcSignalType aSignal) const;
  TQEVWireInvertedMode SignalInvertedMode(TQEVIfcSignalType aSignal) const;
  bool SignalIsOpened(TQEVIfcSignalType aSignal) const;

  UnicodeString StaticSignalDeviceNameCfg(size_t aIndex) const;
  UnicodeString StaticSignalDeviceNameShow(size_t aIndex) const;
  UnicodeString StaticSignalWireName(size_t aIndex) const;
  TQEVRadioIfcType StaticSignalInterfaceType(size_t aIndex) const;
  TQEVWireInvertedMode StaticSignalInvertedMode(size_t aIndex) const;
  bool StaticSignalIsOpened(size_t aIndex) const;
  size_t GetStaticSignalsCount() const { return e_StaticSignals.size(); }

  void SignalInfo(TQEVIfcSignalType aSignal, TQEVSignalInfo& aInfo) const;
  void StaticSignalInfo(size_t aIndex, TQEVSignalInfo& aInfo) const;

  TQEVRadioIfcPool& IfcPool() { return f_IfcPool; }

  TQEVRadioIfcTextEvent OnDeviceInfo;
  TQEVRadioIfcTextEvent OnDeviceError;
  TQEVEventSignal OnSetSavedSignal;

 private:
  static constexpr size_t kSignalSlots = 4;  // PTT, COS, LIGHT, CONNECT
  TQEVRadioIfcLine* Line(TQEVIfcSignalType aSignal) const;
  TQEVSignalInfo ConfiguredInfo(TQEVIfcSignalType aSignal) const;
  const TQEVRadioIfcLine& StaticLine(size_t aIndex) const;
  void SayReports(const std::vector<TQEVRadioIfcReport>& aReports) const;

  // Declared first so that it goes last: lines unregister from its devices.
  TQEVRadioIfcPool f_IfcPool;
  std::array<std::unique_ptr<TQEVRadioIfcLine>, kSignalSlots> e_SignalLines;
  std::vector<std::unique_ptr<TQEVRadioIfcLine>> e_StaticSignals;
};

}  // namespace qev
