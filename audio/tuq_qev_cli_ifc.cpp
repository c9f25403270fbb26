/*
 * Life cycle of an abstract radio interface device. Open calls the derived OpenDevice and, on
 * failure, marks the device closed for reopen. TryReopen, reached through CheckOpen and
 * PingDeviceOK with the caller's tick, retries after f_ReopenIntervalMs and doubles the interval
 * on each failed retry up to the maximum. After a reopen it writes every registered line's saved
 * output again and verifies the device. Faults go through ReportFault, which says a code once
 * until a reopen succeeds, to f_OnError or, with no handler, as an exception. Lines are held as
 * plain pointers; the last one unregistering closes the device.
 */
#include "audio/tuq_qev_cli_ifc.h"

#include <algorithm>

#include "lib/tuq_convert.h"
#include "net/tuq_qev_cli_const.h"

namespace qev {

UnicodeString WireRegisterErrorText(TQEVIfcWireRegisterError aCode) {
  switch (aCode) {
    case iwre_OK:
      return u"ok";
    case iwre_DeviceNotFound:
      return u"Device not found";
    case iwre_NotImplemented:
      return u"Not implemented";
    case iwre_WireNotFound:
      return u"Wire not found on the device";
    case iwre_WireAlreadyUsed:
      return u"Wire already used on the device";
    case iwre_WireAccessInvalid:
      return u"Invalid access to wire on the device";
  }
  throw ERadioIfcError("unknown error code");
}

TQEVRadioIfc::TQEVRadioIfc(TQEVRadioIfcOwner* aManager, TQEVRadioIfcType aType, const UnicodeString& aDeviceNameCfg,
                           const UnicodeString& aDeviceNameOpen, const UnicodeString& aDeviceNameShow)
    : e_Manager(aManager),
      f_IfcType(aType),
      f_IfcTypeName(RadioIfcTypeNames[static_cast<size_t>(aType)]),
      f_DeviceNameCfg(aDeviceNameCfg),
      f_DeviceNameOpen(aDeviceNameOpen),
      f_DeviceNameShow(aDeviceNameShow),
      // A first reopen is allowed at once.
      f_LastOpenTryTick(GetTickCount32() - kReopenIntervalMs),
      f_LastTick(f_LastOpenTryTick + kReopenIntervalMs) {}

TQEVRadioIfc::~TQEVRadioIfc() {
  // Lines that outlive their device must not reach it any more.
  const std::vector<TQEVRadioIfcLineBase*> lines = std::move(f_LinesList);
  for (TQEVRadioIfcLineBase* line : lines) line->DeviceGone();
}

void TQEVRadioIfc::CloseInDestructor() noexcept {
  try {
    // Failures are swallowed so that a destructor never raises.
    Close();
  } catch (...) {
  }
}

void TQEVRadioIfc::Open(TTuqTick32 aTick) {
  f_LastTick = aTick;
  if (f_Status == ris_OPENED) return;
  const int32_t code = OpenDevice();
  if (code == 0) {
    f_Status = ris_OPENED;
    return;
  }
  f_LastErrorCode = code;
  f_LastOpenTryTick = aTick;
  f_Status = ris_CLOSED_FOR_REOPEN;
  // The status is set before reporting, because ReportFault raises when there is no error handler.
  ReportFault(code, OpenDeviceErrorText());
}

UnicodeString TQEVRadioIfc::OpenDeviceErrorText() {
  return u"OPEN DEVICE: " + f_DeviceNameOpen + u": " + GetErrorText(f_LastErrorCode);
}

void TQEVRadioIfc::Close() {
  // A device closed for reopen was already closed by CloseForReopen. CLOSED lets TryReopen open it
  // at once, without waiting out the interval.
  if (f_Status == ris_OPENED) CloseDevice();
  f_Status = ris_CLOSED;
}

void TQEVRadioIfc::CloseForReopen(TTuqTick32 aTick) {
  CloseDevice();
  f_LastOpenTryTick = aTick;
  f_Status = ris_CLOSED_FOR_REOPEN;
}

int32_t TQEVRadioIfc::ReplaySavedOutputs() {
  int32_t first = 0;
  // A line may unregister itself from inside its event.
  const std::vector<TQEVRadioIfcLineBase*> lines = f_LinesList;
  for (TQEVRadioIfcLineBase* line : lines) {
    // Skips lines that unregistered during an earlier line's event.
    if (std::find(f_LinesList.begin(), f_LinesList.end(), line) == f_LinesList.end()) continue;
    const int32_t code = line->ReplaySavedSignal();
    // Keeps the first nonzero code but still replays every remaining line.
    if (first == 0) first = code;
  }
  return first;
}

void TQEVRadioIfc::TryReopen(TTuqTick32 aTick) {
  f_LastTick = aTick;
  if (f_Status == ris_CLOSED) {
    Open(aTick);
    return;
  }
  // With the interval doubling from 3000, retries come after 6000, 12000, 24000 and then every
  // 30000 ms.
  if (f_Status != ris_CLOSED_FOR_REOPEN || TickDiff(f_LastOpenTryTick, aTick) < f_ReopenIntervalMs) return;
  Open(aTick);
  // Reopened only when its outputs are as they were and it answers; what
  // fails meanwhile is the fault already said, or a new one.
  int32_t code = f_Status == ris_OPENED ? ReplaySavedOutputs() : f_LastErrorCode;
  if (f_Status == ris_OPENED && code == 0) code = VerifyDevice();
  if (code != 0) {
    if (f_Status == ris_OPENED) {
      f_LastErrorCode = code;
      ReportFault(code, GetErrorText(code));
      CloseForReopen(aTick);
    }
    f_ReopenIntervalMs = std::min(f_ReopenIntervalMs * 2, kReopenMaxIntervalMs);
    return;
  }
  f_ReopenIntervalMs = kReopenIntervalMs;
  if (f_FaultSaid) {
    f_FaultSaid = false;
    call_Info(u"Device is successfully reopened: " + f_DeviceNameOpen);
  }
}

bool TQEVRadioIfc::CheckOpen(TTuqTick32 aTick) {
  TryReopen(aTick);
  return f_Status == ris_OPENED;
}

bool TQEVRadioIfc::PingDeviceOK(TTuqTick32 aTick) {
  f_LastTick = aTick;
  if (f_Status == ris_OPENED) {
    const int32_t code = PingDevice();
    if (code != 0) {
      f_LastErrorCode = code;
      ReportFault(code, GetErrorText(code));
      CloseForReopen(aTick);
    }
  }
  // A device just closed by a failed ping is not retried here at once: its last try tick is now,
  // so the interval has not passed.
  if (f_Status == ris_CLOSED_FOR_REOPEN) TryReopen(aTick);
  return f_Status == ris_OPENED;
}

void TQEVRadioIfc::RegisterLine(TQEVRadioIfcLineBase* aLine) {
  if (aLine && std::find(f_LinesList.begin(), f_LinesList.end(), aLine) == f_LinesList.end())
    f_LinesList.push_back(aLine);
}

void TQEVRadioIfc::UnRegisterLine(TQEVRadioIfcLineBase* aLine) {
  const auto it = std::find(f_LinesList.begin(), f_LinesList.end(), aLine);
  if (it == f_LinesList.end()) return;
  f_LinesList.erase(it);
  // Closing with CLOSED means the next Open starts afresh, without the reopen delay.
  if (f_LinesList.empty() && f_Status == ris_OPENED) {
    CloseDevice();
    f_Status = ris_CLOSED;
  }
}

void TQEVRadioIfc::call_Error(const UnicodeString& aText) {
  if (f_OnError) {
    f_OnError(aText);
    return;
  }
  // Without a handler the text is raised, converted to UTF-8.
  throw ERadioIfcError(UnicodeStrToUtf8(aText));
}

void TQEVRadioIfc::call_Info(const UnicodeString& aText) {
  if (f_OnInfo) f_OnInfo(aText);
}

void TQEVRadioIfc::ReportFault(int32_t aCode, const UnicodeString& aText) {
  // The same code is dropped while a fault is said; a different code is said at once.
  if (f_FaultSaid && aCode == f_FaultCode) return;
  f_FaultSaid = true;
  f_FaultCode = aCode;
  call_Error(aText);
}

}  // namespace qev
