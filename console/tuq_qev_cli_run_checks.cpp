// The runner unit's checks that the program body runs before any runner
// exists: the radio line check and the configuration summary.
#include <cstdio>

#include "audio/tuq_qev_audio_norm.h"
#include "audio/tuq_qev_cli_signaler.h"
#include "audio/tuq_qev_ifc_line.h"
#include "console/tuq_qev_cli_console.h"
#include "console/tuq_qev_cli_run.h"
#include "engine/tuq_qev_cli_radio_lines.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_strutils.h"
#include "net/tuq_qev_cli_const.h"
#include "net/tuq_qev_funcs.h"
#include "net/tuq_qev_types.h"
#include "net/tuq_qev_utils.h"

namespace qev {

namespace {

// Each text goes through the context's output conversion and is flushed at once. Unlike the
// summary lines, a warning carries no time stamp.
void ConsoleOut(TQEVConsoleContext& Ctx, const UnicodeString& Text) {
  Ctx.Out->WriteLine(Ctx.ToOutput(Text));
  Ctx.Out->Flush();
}

// Decimal digits from std::to_string, widened to Unicode; for example -5 gives "-5".
UnicodeString Num(int64_t Value) {
  return WidenAnsiToUnicode(std::to_string(Value));
}
UnicodeString YesNo(bool Value) {
  return Value ? u"yes" : u"no";
}

// The 64-byte buffer is plenty for "%g" and "%.6f" of the gains shown here; snprintf cuts anything
// longer at 63 characters. For example, "%g" of 6.0 gives "6", and "%.6f" of 1.5 gives "1.500000".
UnicodeString FormatFloat(const char* Format, double Value) {
  char Buf[64];
  std::snprintf(Buf, sizeof Buf, Format, Value);
  return WidenAnsiToUnicode(Buf);
}

}  // namespace

// The owner and signaler exist only for this check, so nothing registered here survives it. Both
// registration callbacks hand over to the signaler, and each refusal text becomes a refusal line
// through the context.
bool CheckRadioLineSettings(TQEVConsoleContext& Ctx) {
  TQEVRadioIfcOwner Owner;
  TQEVSignaler Signaler;
  const bool Passed = RegisterRadioLines(
      Ctx.Cfg.Radio,
      [&](TQEVIfcSignalType aSignal, const UnicodeString& aCfg, UnicodeString& aError) {
        return Signaler.RegisterSignalInterface(&Owner, aSignal, aCfg, aError);
      },
      [&](const UnicodeString& aCfg, TQEVIfcErrorList& aErrors) {
        Signaler.RegisterStaticInterfaces(&Owner, aCfg, aErrors);
      },
      [&](const UnicodeString& aText) { Ctx.WriteRefusal(Ctx.ToOutput(aText)); });
  // Runs whether or not every line passed, so the temporary registrations are dropped before the
  // result is returned.
  Signaler.UnregisterAll();
  return Passed;
}

bool PrintWarningsAndSummary(TQEVConsoleContext& Ctx) {
  // Warnings come first, before either check can end the summary. They are cleared so a later
  // print does not repeat them.
  for (const UnicodeString& W : Ctx.Warnings) ConsoleOut(Ctx, u"WARNING: " + W);
  Ctx.Warnings.clear();
  const TQEVSetupData& Cfg = Ctx.Cfg;
  // Both checks run before returning, so an empty address with port 0 reports two error lines and
  // then yields false; in that case no summary line is printed.
  if (Cfg.Manager.DynPassMode != dpm_NO) {
    bool Failed = false;
    if (TrimWhiteSpace(Cfg.Manager.mng_ManagerAddress).empty()) {
      Ctx.WriteRefusal(Ctx.ToOutput(u"Error: QEVSystemManager address is empty"));
      Failed = true;
    }
    // Rejects 0 and any negative port.
    if (Cfg.Manager.mng_ManagerPort < 1) {
      Ctx.WriteRefusal(Ctx.ToOutput(u"Error: QEVSystemManager port is invalid"));
      Failed = true;
    }
    if (Failed) return false;
  }
  // The summary is gathered first and written only once the manager checks have passed.
  std::vector<UnicodeString> L;
  if (!Cfg.Msg.msg_AutoReply.empty())
    L.push_back(u"Private messages auto response: \"" + Cfg.Msg.msg_AutoReply + u"\"");
  if (!Cfg.Msg.msg_HookScript.empty())
    L.push_back(u"Messages hook script: " + ExpandPathFromBase(Cfg.Msg.msg_HookScript, Ctx.ExeDir));
  if (!Cfg.Server.Work.spw_RxTxHookScript.empty())
    L.push_back(u"RX/TX hook script: " + ExpandPathFromBase(Cfg.Server.Work.spw_RxTxHookScript, Ctx.ExeDir));
  if (!Cfg.Radio.rad_IdNoSoundListFileName.empty())
    L.push_back(u"NoSoundIdList file: " + ExpandPathFromBase(Cfg.Radio.rad_IdNoSoundListFileName, Ctx.ExeDir));
  L.push_back(u"Visible status: " + UnicodeString(VisibleStatusNames[Cfg.Server.Conn.VisibleStatus]));

  const TQEVAudioParams& A = Cfg.Audio;
  // The configured AGC is turned into its working form before being shown, so the lines say what
  // will be used. The level and maximum gain appear only when AGC ends up enabled.
  auto Agc = [&L](const UnicodeString& Prefix, const TQEVAGCParamsCfg& C) {
    const TQEVAGCParamsWork W = AgcWorkParamsFromCfg(C, true);
    L.push_back(Prefix + u" audio AGC enabled: " + YesNo(W.agcpw_Enabled));
    if (W.agcpw_Enabled) {
      L.push_back(Prefix + u" audio AGC level (%): " + Num(W.agcpw_AGCParams.agcp_Level));
      L.push_back(Prefix + u" audio AGC max gain (dB): " + FormatFloat("%g", W.agcpw_AGCParams.agcp_MaxGain));
    }
  };
  L.push_back(u"Input audio device name: " + A.CaptDeviceName);
  L.push_back(u"Input audio sample rate (Hz): " + Num(A.CaptSampleRate));
  // The conversion line appears only when the device does not run at 8000 Hz; 48000 shows
  // "(48000->8000)".
  if (A.CaptSampleRate != 8000)
    L.push_back(u"Input audio sample rate conversion (" + Num(A.CaptSampleRate) + u"->8000) quality: " +
                UnicodeString(AudioConvertQualityNames[A.CaptQuality]));
  // Shows the normalized factor, the one the audio path uses, not the raw configured text.
  L.push_back(u"Input audio factor: " + Num(NormalizeAudioFactor(A.aud_CaptFactor)));
  // Left out when the gain is exactly 1.0, the value that changes nothing.
  if (A.aud_CaptGainK != 1.0f) L.push_back(u"Input audio gain K: " + FormatFloat("%.6f", A.aud_CaptGainK));
  // After clamping, a value of 0 or less means no precapture, and no line is written.
  const int32_t PreCaptured = ClampPreCapturedTime(A.aud_CaptPreCapturedTime);
  if (PreCaptured > 0) L.push_back(u"Input audio precaptured time (ms): " + Num(PreCaptured));
  Agc(u"Input", A.CaptAGC);
  L.push_back(u"Input audio HPF enabled: " + YesNo(A.aud_CaptHpfEnabled));
  if (A.aud_CaptHpfEnabled) {
    L.push_back(u"Input audio HPF order: " + Num(NormalizeHpfOrder(A.aud_CaptHpfOrder)));
    const float Gain = NormalizeHpfGain(A.aud_CaptHpfGain);
    if (Gain != 1.0f) L.push_back(u"Input audio HPF gain: " + FormatFloat("%g", Gain));
  }
  L.push_back(u"Input DTMF decoder enabled: " + YesNo(A.aud_CaptDTMFEnabled));
  L.push_back(u"Output audio device name: " + A.PlayDeviceName);
  L.push_back(u"Output audio sample rate (Hz): " + Num(A.PlaySampleRate));
  if (A.PlaySampleRate != 8000)
    L.push_back(u"Output audio sample rate conversion (8000->" + Num(A.PlaySampleRate) + u") quality: " +
                UnicodeString(AudioConvertQualityNames[A.PlayQuality]));
  L.push_back(u"Output audio factor: " + Num(NormalizeAudioFactor(A.aud_PlayFactor)));
  Agc(u"Output", A.PlayAGC_c);
  L.push_back(u"Output audio HPF enabled: " + YesNo(A.aud_PlayHpfEnabled));
  if (A.aud_PlayHpfEnabled) L.push_back(u"Output audio HPF order: " + Num(NormalizeHpfOrder(A.aud_PlayHpfOrder)));
  // Every summary line gets its own stamp from the current time, and there is one flush for the
  // whole group.
  for (const UnicodeString& Line : L) Ctx.Out->WriteLine(MakeLogStamp() + Ctx.ToOutput(Line));
  Ctx.Out->Flush();
  return true;
}

}  // namespace qev
