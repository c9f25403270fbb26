/*
 * Turns a line's configuration text into fields, checks the device argument it names, makes the
 * device object for a type, and defines the line that binds one signal to one wire.
 * BuildRadioIfcLine ties these together: it parses the text, finds or creates the device in the
 * pool, then registers the wire either directly on the device or by a job on the device's thread.
 * A direct line calls its device itself; a threaded line posts requests by its remote id and reads
 * back the thread's last report. Every line keeps the last value written (f_OutValue, f_Set) so
 * that it can be written again after the device reopens.
 */
#include "audio/tuq_qev_ifc_line.h"

#include "audio/tuq_qev_ifc_com.h"
#include "audio/tuq_qev_ifc_ctrl.h"
#include "audio/tuq_qev_ifc_file.h"
#include "audio/tuq_qev_ifc_vox.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_strutils.h"
#include "net/tuq_qev_cli_const.h"
#include "net/tuq_qev_funcs.h"
#include "net/tuq_qev_texts.h"

namespace qev {

namespace {

// The reason is followed by the offending text in quotes, and the whole message goes out as UTF-8.
[[noreturn]] void RaiseConfigError(const UnicodeString& aReason, const UnicodeString& aText) {
  throw ERadioIfcError(UnicodeStrToUtf8(aReason + u": \"" + aText + u"\""));
}

// Fields are counted from 1 as the callers use them, and a field past the end reads as empty;
// escape characters are removed first and white space is trimmed after.
UnicodeString Field(const UnicodeString& aConfig, int32_t aIndex) {
  UnicodeString raw;
  if (!ExtractEscapedField(aConfig, kRadioCfgFieldSep, kRadioCfgEscape, raw, aIndex)) return UnicodeString();
  return TrimWhiteSpace(RemoveEscapeChars(raw, kRadioCfgEscape));
}

}  // namespace

// Only the COS carrier is read; every other signal is an output.
TQEVWireAccessMode SignalAccessMode(TQEVIfcSignalType aSignal) { return aSignal == ist_COS ? wam_READ : wam_WRITE; }

TQEVRadioIfcConfig ParseRadioIfcConfig(const UnicodeString& aConfig) {
  // Type and device are both required: "FILE" alone raises here, while "FILE:" passes with an
  // empty device, which RadioIfcDeviceArgumentError then refuses.
  if (CountEscapedFields(aConfig, kRadioCfgFieldSep, kRadioCfgEscape) < 2)
    RaiseConfigError(TextInvalidRadioInterfaceConfiguration(), aConfig);
  TQEVRadioIfcConfig cfg;
  const UnicodeString type = Field(aConfig, 1);
  if (!RadioIfcTypeFromText(type, cfg.IfcType)) RaiseConfigError(TextInvalidRadioInterfaceType(), type);
  cfg.DeviceName = Field(aConfig, 2);
  cfg.WireName = Field(aConfig, 3);
  const UnicodeString mode = Field(aConfig, 4);
  // An empty mode keeps wim_NORMAL; only a non-empty text that is not a known mode raises.
  if (!mode.empty() && !WireInvertedModeFromText(mode, cfg.InvertedMode))
    RaiseConfigError(TextInvalidWireMode(), mode);
  cfg.WireOption1 = Field(aConfig, 5);
  cfg.WireOption2 = Field(aConfig, 6);
  return cfg;
}

UnicodeString RadioIfcDeviceArgumentError(const UnicodeString& aConfig) {
  const TQEVRadioIfcConfig cfg = ParseRadioIfcConfig(aConfig);
  const UnicodeString quoted = u": \"" + aConfig + u"\"";
  switch (cfg.IfcType) {
    // For VOX the device field is the threshold: "VOX:500" passes, while "VOX:-1", "VOX:40000" and
    // "VOX:abc" are refused.
    case rit_VOX: {
      int32_t level = 0;
      if (!TryStrToInt32W(cfg.DeviceName, level) || level < 0 || level > kVoxMaxThreshold)
        return u"Invalid VOX threshold (a whole number from 0 to " + IntToUnicodeStr(kVoxMaxThreshold) + u")" + quoted;
      return UnicodeString();
    }
    case rit_COM:
      if (cfg.DeviceName.empty()) return u"Invalid radio interface device (the serial port is not named)" + quoted;
      return UnicodeString();
    case rit_FILE:
      if (cfg.DeviceName.empty()) return u"Invalid radio interface device (the file is not named)" + quoted;
      return UnicodeString();
    default:
      return UnicodeString();
  }
}

void RadioIfcDeviceNames(const TQEVRadioIfcConfig& aConfig, UnicodeString& aDeviceName, UnicodeString& aWireName) {
  // An unknown type still gets printable names for the pool key and for messages.
  if (aConfig.IfcType == rit_UNKNOWN) {
    aDeviceName = u"-";
    aWireName = u"-";
  } else {
    aDeviceName = aConfig.DeviceName;
    aWireName = aConfig.WireName;
  }
}

std::unique_ptr<TQEVRadioIfc> CreateRadioIfcDevice(TQEVRadioIfcOwner* aManager, TQEVRadioIfcType aType,
                                                   const UnicodeString& aDeviceNameCfg,
                                                   const UnicodeString& aDeviceName) {
  // The index is bounds-checked before either table is read, and a type whose enabling function is
  // missing counts as disabled.
  const size_t t = static_cast<size_t>(aType);
  const bool enabled = t < RadioIfcTypeNameEnabled.size() && RadioIfcTypeNameEnabled[t].ritner_Enabled &&
                       RadioIfcTypeNameEnabled[t].ritner_Enabled();
  // UNKNOWN gives nullptr; a known type that is disabled or has no case falls through to the throw
  // below.
  if (aType == rit_UNKNOWN) return nullptr;
  if (enabled) {
    switch (aType) {
      case rit_COM:
        return std::make_unique<TQEVRadioIfcCom>(aManager, aDeviceNameCfg, aDeviceName);
      case rit_VOX:
        return std::make_unique<TQEVRadioIfcVOX>(aManager, aDeviceNameCfg, aDeviceName);
      case rit_FILE:
        return std::make_unique<TQEVRadioIfcFILE>(aManager, aDeviceNameCfg, aDeviceName);
      case rit_CTRL:
        return std::make_unique<TQEVRadioIfcCTRL>(aManager, aDeviceNameCfg, aDeviceName);
      default:
        break;
    }
  }
  const UnicodeString name = t < RadioIfcTypeNames.size() ? UnicodeString(RadioIfcTypeNames[t]) : u"?";
  throw ERadioIfcError(UnicodeStrToUtf8(u"Radio interface type \"" + name + u"\" is not implemented"));
}

// ---- TQEVRadioIfcLine ----

TQEVRadioIfcLine::TQEVRadioIfcLine(TQEVIfcSignalType aSignal, TQEVRadioIfc* aDevice, int32_t aWireIdx)
    : TQEVRadioIfcLineBase(aSignal), e_Device(aDevice), f_WireIdx(aWireIdx) {
  // Once registered, the device can call ReplaySavedSignal and DeviceGone on this line.
  if (e_Device) e_Device->RegisterLine(this);
}

// No device pointer is kept, so Device() is nullptr and every call goes to the thread under
// f_Remote.Id.
TQEVRadioIfcLine::TQEVRadioIfcLine(TQEVIfcSignalType aSignal, std::shared_ptr<TQEVRadioIfcThread> aThread,
                                   const TQEVRadioIfcRemoteWire& aWire)
    : TQEVRadioIfcLineBase(aSignal),
      e_Device(nullptr),
      f_WireIdx(aWire.WireIdx),
      f_Thread(std::move(aThread)),
      f_Remote(aWire) {}

TQEVRadioIfcLine::~TQEVRadioIfcLine() {
  if (f_Thread) {
    // Its own line there goes on that thread.
    f_Thread->UnregisterLine(f_Remote.Id);
    return;
  }
  if (!e_Device) return;
  try {
    // The line is taken off the device before its wire is freed; for a FILE wire, unregistering an
    // opened device also turns the output off.
    e_Device->UnRegisterLine(this);
    e_Device->UnRegisterWire(f_WireIdx);
  } catch (...) {
    // A device error while the line goes is of no use to anybody.
  }
}

UnicodeString TQEVRadioIfcLine::WireName() const {
  if (f_Thread) return f_Remote.ActualName;
  return e_Device ? e_Device->GetWireActualName(f_WireIdx) : UnicodeString();
}

bool TQEVRadioIfcLine::IsActive() const {
  if (f_Thread) return f_Thread->Opened();
  return e_Device != nullptr && e_Device->IsActive();
}

int32_t TQEVRadioIfcLine::OpenLine(TTuqTick32 aTick) {
  if (f_Thread) {
    // The thread's result is not passed on, so a threaded open always answers 0.
    f_Thread->OpenLine(f_Remote.Id, true, aTick);
    return 0;
  }
  // A failed open gives the device's last error code instead.
  if (!e_Device || e_Device->CheckOpen(aTick)) return 0;
  return e_Device->LastErrorCode();
}

int32_t TQEVRadioIfcLine::CloseLine(TTuqTick32 aTick) {
  if (f_Thread)
    f_Thread->OpenLine(f_Remote.Id, false, aTick);
  else if (e_Device)
    e_Device->Close();
  return 0;
}

bool TQEVRadioIfcLine::PingLine(TTuqTick32 aTick) {
  if (f_Thread) {
    f_Thread->Ping(aTick);
    // The ping is only posted and never waited for, so the answer is the thread's state as of its
    // last batch.
    return f_Thread->Opened();
  }
  return e_Device ? e_Device->PingDeviceOK(aTick) : false;
}

int32_t TQEVRadioIfcLine::SetLineValue(bool aValue, TTuqTick32 aTick) {
  // The value is saved before any device is touched, so a write skipped on a closed device is
  // replayed once it reopens.
  f_OutValue = aValue;
  f_Set = true;
  if (f_Thread) {
    f_Thread->Write(f_Remote.Id, aValue, aTick);
    return 0;
  }
  // A device that cannot be opened skips the write and still returns 0.
  if (!e_Device || !e_Device->CheckOpen(aTick)) return 0;
  const int32_t code = e_Device->SetWireValue(f_WireIdx, aValue);
  if (code != 0) {
    // The failure is reported with the device's own text, then the device is closed so that a
    // later CheckOpen reopens it.
    e_Device->ReportFault(code, u"Setting value for wire " + WireName() + u": " + e_Device->GetErrorText(code));
    e_Device->CloseForReopen(aTick);
  }
  return code;
}

int32_t TQEVRadioIfcLine::GetLineValue(int32_t aLevel, bool& aValue, TTuqTick32 aTick) {
  aValue = false;
  if (f_Thread) {
    // The value returned comes from an earlier read; this call only posts a new one.
    aValue = f_Thread->Read(f_Remote.Id, aLevel, aTick);
    return 0;
  }
  if (!e_Device || !e_Device->CheckOpen(aTick)) return 0;
  const int32_t code = e_Device->GetWireValue(f_WireIdx, aLevel, aValue);
  if (code != 0) {
    // A failed read never reports a carrier, whatever the device left in aValue.
    aValue = false;
    e_Device->ReportFault(code, u"Getting value for wire " + WireName() + u": " + e_Device->GetErrorText(code));
    e_Device->CloseForReopen(aTick);
  }
  return code;
}

void TQEVRadioIfcLine::ResetEmulatedSignal() {
  if (f_Thread)
    f_Thread->ResetEmulated(f_Remote.Id);
  else if (e_Device)
    e_Device->ResetEmulatedSignal(f_WireIdx);
}

int32_t TQEVRadioIfcLine::ReplaySavedSignal() {
  int32_t code = 0;
  // Only an open device is touched: a closed one was closed on purpose.
  if (e_Device && f_Set && e_Device->IsActive() && e_Device->GetWireAccessMode(f_WireIdx) == wam_WRITE)
    code = e_Device->SetWireValue(f_WireIdx, f_OutValue);
  // The callback sees the saved value even when nothing was written or the write failed.
  if (f_OnSetSavedSignal) f_OnSetSavedSignal(f_Signal, f_OutValue);
  return code;
}

void TQEVRadioIfcLine::DoSetSavedSignal() {
  if (f_Thread) {
    // The push is only queued, and the callback fires at once without waiting for the thread's
    // write.
    f_Thread->Push(f_Remote.Id);
    if (f_OnSetSavedSignal) f_OnSetSavedSignal(f_Signal, f_OutValue);
    return;
  }
  const int32_t code = ReplaySavedSignal();
  // An output that can no longer be written is said, and tried again as
  // every failed device is.
  if (code != 0 && e_Device) {
    e_Device->ReportFault(code, u"Setting value for wire " + WireName() + u": " + e_Device->GetErrorText(code));
    // No tick is passed in, so the reopen is timed from the device's last tick.
    e_Device->CloseForReopen(e_Device->LastTick());
  }
}

void TQEVRadioIfcLine::GetSignalInfo(TQEVSignalInfo& aInfo) const {
  // Reset first, so a line without a device reports the defaults.
  aInfo = TQEVSignalInfo{};
  if (f_Thread) {
    // Type and names never change: read where the device lives.
    const TQEVRadioIfc& device = f_Thread->Device();
    aInfo.IfcType = device.IfcType();
    aInfo.DeviceNameCfg = device.DeviceNameCfg();
    aInfo.DeviceNameOpen = device.DeviceNameOpen();
    aInfo.DeviceNameShow = device.DeviceNameShow();
    aInfo.WireName = f_Remote.ActualName;
    aInfo.WireInvertedMode = f_Remote.Inverted;
    aInfo.Opened = f_Thread->Opened();
    return;
  }
  if (!e_Device) return;
  aInfo.IfcType = e_Device->IfcType();
  aInfo.DeviceNameCfg = e_Device->DeviceNameCfg();
  aInfo.DeviceNameOpen = e_Device->DeviceNameOpen();
  aInfo.DeviceNameShow = e_Device->DeviceNameShow();
  aInfo.WireName = e_Device->GetWireActualName(f_WireIdx);
  aInfo.WireInvertedMode = e_Device->GetWireInvertedMode(f_WireIdx);
  aInfo.Opened = e_Device->IsActive();
}

// ---- Building ----

std::unique_ptr<TQEVRadioIfcLine> BuildRadioIfcLine(TQEVRadioIfcOwner* aManager, TQEVIfcSignalType aSignal,
                                                    const UnicodeString& aConfig, UnicodeString& aError,
                                                    const TQEVRadioIfcTextEvent& aOnError,
                                                    const TQEVRadioIfcTextEvent& aOnInfo, TQEVRadioIfcPool& aPool) {
  const TQEVRadioIfcConfig cfg = ParseRadioIfcConfig(aConfig);
  UnicodeString deviceName, wireName;
  RadioIfcDeviceNames(cfg, deviceName, wireName);

  // Lines that name the same type and device share one object, so a second FILE line on the same
  // path is refused with iwre_WireAlreadyUsed.
  TQEVRadioIfc* device = aPool.FindInterface(cfg.IfcType, deviceName);
  if (!device) {
    std::unique_ptr<TQEVRadioIfc> created = CreateRadioIfcDevice(aManager, cfg.IfcType, deviceName, deviceName);
    // This happens only for an UNKNOWN type; disabled types have already thrown.
    if (!created) {
      aError = WireRegisterErrorText(iwre_DeviceNotFound);
      return nullptr;
    }
    // If the pool gives the device a thread, that thread replaces these handlers with its own
    // report queue.
    created->f_OnError = aOnError;
    created->f_OnInfo = aOnInfo;
    device = aPool.RegisterInterface(std::move(created));
  }

  const TQEVWireAccessMode access = SignalAccessMode(aSignal);
  // The message joins the type name, device, wire and mode name with ':' after READ or WRITE.
  const auto refused = [&](const UnicodeString& aWhy) {
    aError = UnicodeString(access == wam_WRITE ? u"WRITE" : u"READ") + u": wire \"" +
             UnicodeString(RadioIfcTypeNames[static_cast<size_t>(cfg.IfcType)]) + u":" + deviceName + u":" +
             wireName + u":" + UnicodeString(WireInvertedModeNames[static_cast<size_t>(cfg.InvertedMode)]) +
             u"\": " + aWhy;
  };
  if (std::shared_ptr<TQEVRadioIfcThread> thread = aPool.ThreadOf(*device)) {
    TQEVIfcWireRegisterError res = iwre_OK;
    TQEVRadioIfcRemoteWire wire;
    if (!thread->RegisterWire(aSignal, access, wireName, cfg.InvertedMode, cfg.WireOption1, cfg.WireOption2, res,
                              wire)) {
      // False means the registration job was not finished in time, the thread had stopped, or it
      // had already been judged silent.
      refused(u"Device does not answer");
      return nullptr;
    }
    if (res != iwre_OK) {
      refused(WireRegisterErrorText(res));
      return nullptr;
    }
    return std::make_unique<TQEVRadioIfcLine>(aSignal, std::move(thread), wire);
  }
  // It stays -1 unless the device assigns an index.
  int32_t wireIdx = -1;
  const TQEVIfcWireRegisterError res =
      device->RegisterWire(access, wireName, cfg.InvertedMode, cfg.WireOption1, cfg.WireOption2, wireIdx);
  if (res != iwre_OK) {
    refused(WireRegisterErrorText(res));
    return nullptr;
  }
  return std::make_unique<TQEVRadioIfcLine>(aSignal, device, wireIdx);
}

}  // namespace qev
