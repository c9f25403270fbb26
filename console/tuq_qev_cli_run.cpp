#include "console/tuq_qev_cli_run.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>

#include "console/tuq_qev_cli_console.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_fileutils.h"
#include "lib/tuq_inifile_utf8.h"
#include "lib/tuq_strutils.h"

namespace qev {

void RaiseConfigHalt(const std::string& Text) {
  throw EQEVHaltException(2, "Config: " + Text);
}

std::string MakeLogStamp() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  const time_t Secs = tv.tv_sec;
  tm Local{};
  localtime_r(&Secs, &Local);
  char Buf[40];
  std::snprintf(Buf, sizeof Buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d: ", (Local.tm_year + 1900) % 10000,
                Local.tm_mon + 1, Local.tm_mday, Local.tm_hour, Local.tm_min, Local.tm_sec,
                static_cast<int>(tv.tv_usec / 1000));
  return Buf;
}

void ReadConsoleConfig(const UnicodeString& FileName, TQEVSetupData& Cfg, uint32_t ReaderFlags,
                       const TCharsetList* Charsets, const UnicodeString& CurrentDir, const UnicodeString& ExeDir,
                       TSetupWarningsArray& Warnings) {
  if (!FileExists(FileName)) throw Exception("Configuration file \"" + UnicodeToUtf8(FileName) + "\" not found");
  TIniFileUTF8 Ini(FileName, true);
  ReadSetupAuth(Ini, Cfg.Auth, ReaderFlags, Charsets, Warnings, Cfg.Auth.acc_ClientType);
  ReadSetupAudio(Ini, Cfg.Audio);
  ReadSetupRadio(Ini, Cfg.Radio);
  ReadSetupInternet(Ini, Cfg.Internet, ReaderFlags, Charsets, Warnings);
  ReadSetupServer(Ini, Cfg.Server, true);
  ReadSetupManager(Ini, Cfg.Manager);
  ReadSetupMessage(Ini, Cfg.Msg);
  Cfg.Msg.msg_AutoReply = TrimWhiteSpace(Cfg.Msg.msg_AutoReply);
  Cfg.Msg.msg_HookScript = TrimWhiteSpace(Cfg.Msg.msg_HookScript);
  ReadSetupSystem(Ini, Cfg.System, CurrentDir, ExeDir, ExtractFilePath(FileName), ReaderFlags, Charsets);
  ReadSetupSounds(Ini, Cfg.Sounds);
  ReadSetupHours(Ini, Cfg.Hours);
  ReadSetupInformer(Ini, Cfg.Informer);
  InitWriterCfgParams(Cfg.stp_Recorder);
  ReadSetupRecorder(Ini, Cfg.stp_Recorder);
  Cfg.stp_Channel = QEVCommandChannelDefaults.Params;
  ReadCommandChannelParams(Ini, cfgsec_Command, QEVCommandChannelDefaults, Cfg.stp_Channel);
}

// ---------------------------------------------------------------- runner

TQEVRun::TQEVRun(TQEVSetupData* pCfg, TQEVConsoleStream* pOut, const TCharsetList* aCharsetsList,
                 const UnicodeString& aCatchAudioInitStderrFileName)
    : p_Out(pOut), p_Cfg(pCfg), e_Charsets(aCharsetsList), f_CatchAudioInitFileName(aCatchAudioInitStderrFileName) {
  f_Conv.SetCharsetsCodeList(aCharsetsList);
  f_MngrFlags = QEVManagerFlagNoManager;
}

TQEVRun::TQEVRun(uint32_t aMngrFlags, TQEVSetupData* pCfg, const UnicodeString& aConfigFileName,
                 TQEVConsoleStream* pOut, bool aDebugMode, const TCharsetList* aCharsetsList,
                 const UnicodeString& aCatchAudioInitStderrFileName)
    : p_Out(pOut),
      p_Cfg(pCfg),
      e_Charsets(aCharsetsList),
      f_CatchAudioInitFileName(aCatchAudioInitStderrFileName),
      f_DebugMode(aDebugMode),
      f_MngrFlags(aMngrFlags) {
  f_Conv.SetCharsetsCodeList(aCharsetsList);
  vCfgFileName = aConfigFileName;
}

TQEVRun::~TQEVRun() = default;

void TQEVRun::SetOutputCharsetName(const UnicodeString& aName) {
  TryChooseCharset(f_Conv, aName);
}

void TQEVRun::Write(std::string_view aBytes) {
  if (p_Out != nullptr) p_Out->Write(aBytes);
}

void TQEVRun::ConsoleLine(const UnicodeString& aText) {
  if (p_Out == nullptr) return;
  p_Out->WriteLine(f_Conv.UnicodeToAnsi(aText));
  p_Out->Flush();
}

void TQEVRun::ConsoleLineUtf8(const UnicodeString& aText) {
  if (p_Out == nullptr) return;
  p_Out->WriteLine(UnicodeToUtf8(aText));
  p_Out->Flush();
}

void TQEVRun::WLog(const UnicodeString& aInfo) {
  if (p_Out == nullptr) return;
  std::string Line = MakeLogStamp();
  Line += f_Conv.UnicodeToAnsi(aInfo);
  p_Out->WriteLine(Line);
}

void TQEVRun::WLogFlush() {
  if (p_Out != nullptr) p_Out->Flush();
}

void TQEVRun::LogLine(const UnicodeString& aInfo) {
  WLog(aInfo);
  WLogFlush();
}

void TQEVRun::ShowDebug(const UnicodeString& aInfo) {
  ConsoleLine(u"DEBUG: " + aInfo);
}

AnsiString TQEVRun::U2R(const UnicodeString& aText) {
  return UnicodeStrToAnsiStr(aText);
}

void TQEVRun::RunnerSignalToAbort(const UnicodeString&) {
  f_AbortFlag.store(true);
}

void TQEVRun::RunnerSignalToReopenLog() {}

void TQEVRun::SetBackupServer(bool aFound, const UnicodeString& aAddress, int32_t aPort) {
  f_HasBackupServer = aFound;
  f_BackupAddress = aAddress;
  f_BackupPort = aPort;
}

void TQEVRun::StartQEV() {}

void TQEVRun::ToRun(TSetupWarningsArray&) {}

}  // namespace qev
