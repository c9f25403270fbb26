// Radio interface devices: a serial port, a voice-operated switch, a flag
// file or the command channel's flag, each offering named wires that signal
// lines read or write. This is the abstract device.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "audio/tuq_qev_ifc_line_base.h"
#include "lib/tuq_types.h"
#include "net/tuq_qev_cli_types.h"

namespace qev {

QEV_DECLARE_EXCEPTION(ERadioIfcError, Exception);

enum TQEVRadioIfcStatus { ris_CLOSED, ris_OPENED, ris_CLOSED_FOR_REOPEN };

enum TQEVWireAccessMode { wam_READ, wam_WRITE };

using TQEVWireName = UnicodeString;

inline constexpr uint8_t kWireCanRead = 0x01;
inline constexpr uint8_t kWireCanWrite = 0x02;

struct TQEVIfcWireRecord {
  TQEVWireName WireName;
  uint8_t RWFlag = 0;  // kWireCanRead | kWireCanWrite
};
using TQEVIfcWires = std::vector<TQEVIfcWireRecord>;

enum TQEVIfcWireRegisterError {
  iwre_OK,
  iwre_DeviceNotFound,
  iwre_NotImplemented,
  iwre_WireNotFound,
  iwre_WireAlreadyUsed,
  iwre_WireAccessInvalid,
};

// Raises ERadioIfcError("unknown error code") for a value outside the set.
UnicodeString WireRegisterErrorText(TQEVIfcWireRegisterError aCode);

// What the devices need of the manager that owns them: the carrier flag that
// the local command channel sets.
class TQEVRadioIfcOwner {
 public:
  std::atomic<bool> f_ChannelCarrier{false};
  // The CTRL wires registered for reading: without one, nothing reads the
  // carrier flag and a carrier request of the channel has no effect.
  std::atomic<int32_t> f_ChannelCarrierReaders{0};
};

using TQEVRadioIfcTextEvent = std::function<void(const UnicodeString& aText)>;

// A device is opened lazily, closed for reopen on any failure and retried
// after kReopenIntervalMs, then after twice as long each time the retry
// fails, up to kReopenMaxIntervalMs; it never raises into a line operation.
// A fault is said once: the same fault again is not said until the device
// has been reopened (its saved outputs written again and checked).
// Thread contract: one thread at a time uses a device (the signaler's, or
// the device's own thread, TQEVRadioIfcThread); its names and type never
// change.
class TQEVRadioIfc {
 public:
  static constexpr TTuqTick32 kReopenIntervalMs = 3000;
  static constexpr TTuqTick32 kReopenMaxIntervalMs = 30000;

  TQEVRadioIfc(TQEVRadioIfcOwner* aManager, TQEVRadioIfcType aType, const UnicodeString& aDeviceNameCfg,
               const UnicodeString& aDeviceNameOpen, const UnicodeString& aDeviceNameShow);
  virtual ~TQEVRadioIfc();
  TQEVRadioIfc(const TQEVRadioIfc&) = delete;
  TQEVRadioIfc& operator=(const TQEVRadioIfc&) = delete;

  // ---- What each kind provides ----
  virtual int32_t OpenDevice() = 0;
  virtual int32_t CloseDevice() = 0;
  virtual int32_t PingDevice() = 0;
  virtual void GetWiresList(TQEVIfcWires& aList) { aList.clear(); }
  virtual void GetWiresListShow(TQEVIfcWires& aList) { aList.clear(); }
  virtual UnicodeString GetErrorText(int32_t aCode) = 0;
  virtual int32_t SetWireValue(int32_t aWireIdx, bool aValue) = 0;
  virtual int32_t GetWireValue(int32_t aWireIdx, int32_t aLevel, bool& aValue) = 0;
  virtual void ResetEmulatedSignal(int32_t /*aWireIdx*/) {}
  virtual TQEVWireInvertedMode GetWireInvertedMode(int32_t aWireIdx) = 0;
  virtual TQEVWireAccessMode GetWireAccessMode(int32_t aWireIdx) = 0;
  virtual UnicodeString GetWireActualName(int32_t aWireIdx) = 0;
  virtual TQEVIfcWireRegisterError RegisterWire(TQEVWireAccessMode aAccess, const UnicodeString& aWireName,
                                                TQEVWireInvertedMode aInverted, const UnicodeString& aOption1,
                                                const UnicodeString& aOption2, int32_t& aWireIdx) = 0;
  // Frees a wire whose line has gone, so that it can be registered again.
  virtual void UnRegisterWire(int32_t /*aWireIdx*/) {}
  // Whether a call into the device may block (a serial port's driver, a
  // file system): such a device is driven from a thread of its own.
  virtual bool CallsMayBlock() const { return false; }
  // Checks a device just opened again, after its saved outputs were
  // written: 0 when it works.
  virtual int32_t VerifyDevice() { return PingDevice(); }

  // ---- Life cycle ----
  void Open(TTuqTick32 aTick);
  UnicodeString OpenDeviceErrorText();
  void Close();
  void CloseForReopen(TTuqTick32 aTick);
  void TryReopen(TTuqTick32 aTick);
  bool CheckOpen(TTuqTick32 aTick);
  bool IsActive() const { return f_Status == ris_OPENED; }
  bool PingDeviceOK(TTuqTick32 aTick);

  void RegisterLine(TQEVRadioIfcLineBase* aLine);
  void UnRegisterLine(TQEVRadioIfcLineBase* aLine);
  size_t LinesCount() const { return f_LinesList.size(); }

  void call_Error(const UnicodeString& aText);
  void call_Info(const UnicodeString& aText);
  void SendInfo(const UnicodeString& aText) { call_Info(aText); }
  // Says a fault (call_Error) unless it is the fault already said.
  void ReportFault(int32_t aCode, const UnicodeString& aText);
  // A fault was said and the device has not been reopened since.
  bool FaultSaid() const { return f_FaultSaid; }
  TTuqTick32 ReopenInterval() const { return f_ReopenIntervalMs; }
  // The tick of the latest operation that gave one.
  TTuqTick32 LastTick() const { return f_LastTick; }

  TQEVRadioIfcType IfcType() const { return f_IfcType; }
  const UnicodeString& IfcTypeName() const { return f_IfcTypeName; }
  const UnicodeString& DeviceNameCfg() const { return f_DeviceNameCfg; }
  const UnicodeString& DeviceNameOpen() const { return f_DeviceNameOpen; }
  const UnicodeString& DeviceNameShow() const { return f_DeviceNameShow; }
  TQEVRadioIfcStatus Status() const { return f_Status; }
  int32_t LastErrorCode() const { return f_LastErrorCode; }

  TQEVRadioIfcOwner* e_Manager;
  TQEVRadioIfcTextEvent f_OnError;
  TQEVRadioIfcTextEvent f_OnInfo;

 protected:
  // Derived destructors call this so that their own CloseDevice runs.
  void CloseInDestructor() noexcept;

  TQEVRadioIfcType f_IfcType;
  UnicodeString f_IfcTypeName;
  UnicodeString f_DeviceNameCfg;
  UnicodeString f_DeviceNameOpen;
  UnicodeString f_DeviceNameShow;
  TQEVRadioIfcStatus f_Status = ris_CLOSED;
  int32_t f_LastErrorCode = 0;
  TTuqTick32 f_LastOpenTryTick;
  TTuqTick32 f_LastTick;
  TTuqTick32 f_ReopenIntervalMs = kReopenIntervalMs;
  bool f_FaultSaid = false;
  int32_t f_FaultCode = 0;
  std::vector<TQEVRadioIfcLineBase*> f_LinesList;

 private:
  // Writes every line's saved output again: 0, or the first failure.
  int32_t ReplaySavedOutputs();
};

}  // namespace qev
