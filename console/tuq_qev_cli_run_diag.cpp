// The runner's commands on a running engine: the level meters, the
// input-wire check and the requests for a new static or dynamic password.
// Each blocks the main thread until the engine ends, serving its events.
#include "console/tuq_qev_cli_diag.h"
#include "console/tuq_qev_cli_run.h"
#include "engine/tuq_qev_cli_mngr.h"
#include "engine/tuq_qev_owner_dispatch.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_sockapi.h"
#include "net/tuq_qev_logininfo.h"

namespace qev {

namespace {

UnicodeString HostPort(const UnicodeString& aHost, int32_t aPort) {
  return JoinHostPort(aHost, IntToUnicodeStr(aPort));
}

}  // namespace

void TQEVRun::CheckAudioLevel(int32_t aWidth, TQEVAudioScaleMode aScaleMode, bool aUseInGainK) {
  if (!f_QEV) return;
  f_LevelWidth = aWidth;
  f_ScaleMode = aScaleMode;
  OnCaptureLevel = [this](int32_t aLevel) {
    CaptureHeard();
    if (p_Out == nullptr) return;
    p_Out->WriteLine(FormatLevelMeterLine(aLevel, f_LevelWidth, f_ScaleMode));
    p_Out->Flush();
  };
  if (!aUseInGainK) f_QEV->SetCaptGainK(1.0f);
  WatchCapture();
  StartQEV();
  WaitForEngineEnd();
  // Its manager may still be stopping, on a device call that never returns.
  if (f_AudioNotAnswering) return;
  f_QEV->SetRadioModeWithoutThread(false);
}

void TQEVRun::CheckServerLevel(int32_t aWidth, TQEVAudioScaleMode aScaleMode) {
  if (!f_QEV) return;
  f_QEV->SetInputAudioMeterMode(fcmimm_ServerLevel);
  CheckAudioLevel(aWidth, aScaleMode, true);
}

void TQEVRun::CheckInput(const UnicodeString& aCmd) {
  if (!f_QEV) return;
  // Raises with "RADIO: " in front of the reason.
  f_CheckInput = std::make_unique<TQEVRunCheckInput>(f_QEV.get(), aCmd);
  try {
    f_CheckInput->OnError = [this](const UnicodeString& aText) { LogLine(u"ERROR: " + aText); };
    // Why a wire reads as it does (a flag that counts as absent), said as
    // the run says it.
    f_CheckInput->OnInfo = [this](const UnicodeString& aText) { LogLine(u"RADIO: " + aText); };
    OnCaptureLevel = [this](int32_t aLevel) {
      CaptureHeard();
      try {
        LogLine(f_CheckInput->Check(aLevel));
      } catch (const std::exception& e) {
        LogLine(u"ERROR: " + Utf8StrToUnicodeStr(e.what()));
      }
    };
    f_QEV->SetLogAudioStreamStartStop(false);
    WatchCapture();
    StartQEV();
  } catch (...) {
    if (f_Started) f_QEV->FatalAbort();
    f_CheckInput.reset();
    throw;
  }
  WaitForEngineEnd();
  // Its manager may still be stopping, on a device call that never returns.
  if (f_AudioNotAnswering) return;
  f_CheckInput.reset();
}

namespace {

// The account's fields as they go into the login line.
std::vector<UnicodeString> AccountLines(const TQEVAccount& aAccount) {
  const TQEVLoginInfo Info(aAccount);
  return {u"CallsignOpname: " + Info.li_CallsignOpname(),
          u"EMail: " + Info.li_EMailAddress(),
          u"BandChannel: " + Info.li_BandChannel(),
          u"Description: " + Info.li_Description(),
          u"Country: " + Info.li_Country(),
          u"CityCityPart: " + Info.li_CityCityPart()};
}

}  // namespace

void TQEVRun::RunGetStaticPassword(const TQEVSetupData& aCfg) {
  if (!f_QEV) return;
  ConsoleLine(u"Getting new static password for:");
  for (const UnicodeString& L : AccountLines(aCfg.Auth)) ConsoleLine(L);
  ConsoleLine(u"Manager: " + HostPort(aCfg.Manager.mng_ManagerAddress, aCfg.Manager.mng_ManagerPort));
  f_ManagerErrorDoesStop = true;
  StartQEV();
  f_QEV->SetManagerAddress(aCfg.Manager.mng_ManagerAddress);
  f_QEV->SetManagerPort(aCfg.Manager.mng_ManagerPort);
  f_QEV->SetInternetParams(aCfg.Internet);
  f_QEV->GetNewStaticPassword(aCfg.Auth);
  WaitForEngineEnd();
}

void TQEVRun::RunGetDynamicPassword(const TQEVSetupData& aCfg) {
  if (!f_QEV) return;
  const TQEVServerParametersWork& W = aCfg.Server.Work;
  ConsoleLine(u"Getting new dynamic password for:");
  for (const UnicodeString& L : AccountLines(aCfg.Auth)) ConsoleLine(L);
  ConsoleLine(u"Server: " + HostPort(W.spw_ServerAddress, W.spw_ServerPort));
  ConsoleLine(u"Manager: " + HostPort(aCfg.Manager.mng_ManagerAddress, aCfg.Manager.mng_ManagerPort));
  f_ManagerErrorDoesStop = true;
  StartQEV();
  BuildLoginInfo(true);
  f_QEV->SetManagerAddress(aCfg.Manager.mng_ManagerAddress);
  f_QEV->SetManagerPort(aCfg.Manager.mng_ManagerPort);
  f_QEV->SetInternetParams(aCfg.Internet);
  f_QEV->GetNewDynamicPassword(aCfg.Auth, W.spw_ServerAddress, W.spw_ServerPort);
  WaitForEngineEnd();
}

}  // namespace qev
