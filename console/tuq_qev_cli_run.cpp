// The runner: configuration reading, the line writers, and the engine's
// life from its creation to its end. The event handlers are in
// tuq_qev_cli_run_events.cpp, the commands on the engine in
// tuq_qev_cli_run_diag.cpp.
#include "console/tuq_qev_cli_run.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <tuple>
#include <utility>

#include "console/tuq_qev_cli_console.h"
#include "console/tuq_qev_cli_diag.h"
#include "engine/tuq_qev_backup_servers.h"
#include "engine/tuq_qev_cli_mngr.h"
#include "engine/tuq_qev_cli_radio_lines.h"
#include "engine/tuq_qev_dyn_pass_file.h"
#include "engine/tuq_qev_owner_dispatch.h"
#include "lib/tuq_bytenames.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_fileutils.h"
#include "lib/tuq_filewriterule.h"
#include "lib/tuq_inifile_utf8.h"
#include "lib/tuq_strutils.h"
#include "lib/tuq_waiter2_base.h"
#include "net/tuq_qev_cli_const.h"
#include "net/tuq_qev_cli_proto.h"
#include "net/tuq_qev_funcs.h"
#include "net/tuq_qev_logininfo.h"
#include "net/tuq_qev_server.h"
#include "net/tuq_qev_utils.h"

namespace qev {

namespace {

// How often the final wait looks at the manager thread when no event came:
// the events wake it, this only bounds a wait for a thread that ended
// without its last event.
constexpr int kEngineWaitPollMs = 1000;
// The radio mode is switched within a pass of the manager (130 ms at most).
constexpr uint32_t kRadioModeWaitMs = 10000;

}  // namespace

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

namespace {

// The configuration as read; a file that cannot be opened, or a text the
// reader refuses, names the file and why.
std::unique_ptr<TIniFileUTF8> LoadConfigIni(const UnicodeString& FileName) {
  const std::string Name = "Configuration file \"" + FileNameShown(FileName) + "\"";
  try {
    return std::make_unique<TIniFileUTF8>(FileName, true);
  } catch (const EFileExceptionOpenError& e) {
    if (e.Code() == ENOENT) throw Exception(Name + " not found");
    if (e.Code() == EISDIR) throw Exception(Name + " is a directory, not a file");
    if (dynamic_cast<const EFileNotRegular*>(&e) || dynamic_cast<const EFileReadRefused*>(&e))
      throw Exception(e.what());
    throw Exception(Name + " can not be opened: " + SystemErrorText(e.Code()));
  } catch (const EIniFileUTF8Exception& e) {
    throw Exception(Name + ": " + e.what());
  }
}

}  // namespace

void ReadConsoleConfig(const UnicodeString& FileName, TQEVSetupData& Cfg, uint32_t ReaderFlags,
                       const TCharsetList* Charsets, const UnicodeString& CurrentDir, const UnicodeString& ExeDir,
                       TSetupWarningsArray& Warnings, TSetupWarningsArray* ChannelNotes, bool AllChannelPorts) {
  const std::unique_ptr<TIniFileUTF8> IniFile = LoadConfigIni(FileName);
  ReadConsoleConfigFrom(*IniFile, FileName, Cfg, ReaderFlags, Charsets, CurrentDir, ExeDir, Warnings, ChannelNotes,
                        AllChannelPorts);
}

void ReadConsoleConfigFrom(TIniFileUTF8& Ini, const UnicodeString& FileName, TQEVSetupData& Cfg, uint32_t ReaderFlags,
                           const TCharsetList* Charsets, const UnicodeString& CurrentDir, const UnicodeString& ExeDir,
                           TSetupWarningsArray& Warnings, TSetupWarningsArray* ChannelNotes, bool AllChannelPorts) {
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
  if (ChannelNotes == nullptr) return;
  // A mistyped port is read as the default one, where it may meet another
  // client's channel: the user is told.
  const TQEVCommandChannelParams& Ch = Cfg.stp_Channel;
  for (const auto& [Enabled, Key, Used] : {std::tuple(Ch.cfg_CmdEnabled, cmdkey_CommandPort, Ch.cfg_CmdPort),
                                          std::tuple(Ch.cfg_AmpEnabled, cmdkey_AmplitudePort, Ch.cfg_AmpPort)}) {
    const UnicodeString Text = TrimWhiteSpace(Ini.ReadString(cfgsec_Command, Key, UnicodeString()));
    int32_t Port = 0;
    if (!(Enabled || AllChannelPorts) || Text.empty() || PortFromText(Text, Port)) continue;
    ChannelNotes->push_back(u"[Command] " + UnicodeString(Key) + u"=" + Text + u" is not a port (1 to 65535): " +
                            IntToUnicodeStr(Used) + u" is used in its place");
  }
}

// ---------------------------------------------------------------- runner

TQEVRun::TQEVRun(TQEVSetupData* pCfg, TQEVConsoleStream* pOut, const TCharsetList* aCharsetsList,
                 TStderrCatchTarget aCatchAudioInit)
    : p_Out(pOut), p_Cfg(pCfg), e_Charsets(aCharsetsList), f_CatchAudioInit(std::move(aCatchAudioInit)) {
  f_Conv.SetCharsetsCodeList(aCharsetsList);
  f_MngrFlags = QEVManagerFlagNoManager;
}

TQEVRun::TQEVRun(uint32_t aMngrFlags, TQEVSetupData* pCfg, const UnicodeString& aConfigFileName,
                 TQEVConsoleStream* pOut, bool aDebugMode, const TCharsetList* aCharsetsList,
                 TStderrCatchTarget aCatchAudioInit)
    : p_Out(pOut),
      p_Cfg(pCfg),
      e_Charsets(aCharsetsList),
      f_CatchAudioInit(std::move(aCatchAudioInit)),
      f_DebugMode(aDebugMode),
      f_MngrFlags(aMngrFlags) {
  f_Conv.SetCharsetsCodeList(aCharsetsList);
  vCfgFileName = aConfigFileName;
  f_LogKA = pCfg->System.LogKeepAlive;
  if (aMngrFlags & QEVManagerFlagNoManager) return;
  f_WakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (f_WakeFd < 0) throw Exception("eventfd: " + SystemErrorText(errno));
  TQEVSetupData& Cfg = *pCfg;
  f_CfgLinker.Audio = &Cfg.Audio;
  f_CfgLinker.Inet = &Cfg.Internet;
  f_CfgLinker.Server = &Cfg.Server;
  f_CfgLinker.Sounds = &Cfg.Sounds;
  f_CfgLinker.System = &Cfg.System;
  f_CfgLinker.Hours = &Cfg.Hours;
  f_CfgLinker.Informer = &Cfg.Informer;
  f_CfgLinker.cln_Message = &Cfg.Msg;
  f_CfgLinker.cln_Recorder = &Cfg.stp_Recorder;
  f_CfgLinker.cln_Channel = &Cfg.stp_Channel;
  f_CfgLinker.Manager = &Cfg.Manager;
  f_Dispatcher = std::make_unique<TQEVConsoleOwnerDispatcher>();
  // The program owns the list and outlives the runner: shared without an owner.
  std::shared_ptr<const TCharsetList> Charsets(std::shared_ptr<const TCharsetList>(), aCharsetsList);
  try {
    f_QEV = std::make_unique<TQEVManager>(static_cast<int32_t>(aMngrFlags), &f_CfgLinker, aConfigFileName, nullptr,
                                          Cfg.Radio.rad_IdNoSoundListFileName, f_CatchAudioInit,
                                          Charsets, *f_Dispatcher);
  } catch (...) {
    // No destructor runs for a runner whose construction failed.
    f_Dispatcher->Close();
    ::close(f_WakeFd);
    throw;
  }
  // Called in this thread when the manager goes and finds its audio hung.
  f_QEV->OnAudioDead = [this] {
    if (OnAudioDetectedDead) OnAudioDetectedDead();
  };
}

TQEVRun::~TQEVRun() {
  if (f_QEV) {
    // The manager goes while the dispatcher still serves its last events.
    try {
      if (f_Started && !f_EngineEnded) {
        f_QEV->SignalToAbort();
        f_QEV->WaitForThreadEnd(WAITER_INFINITE);
      }
    } catch (...) {
    }
    f_QEV.reset();
  }
  f_CheckInput.reset();
  try {
    TakeWorkerEvents();
  } catch (...) {
  }
  if (f_Dispatcher) f_Dispatcher->Close();
  if (f_WakeFd >= 0) ::close(f_WakeFd);
}

void TQEVRun::SetOutputCharsetName(const UnicodeString& aName) {
  TryChooseCharset(f_Conv, aName);
}

// ---- line writers

void TQEVRun::Write(std::string_view aBytes) {
  if (p_Out != nullptr) p_Out->Write(aBytes);
}

// Each record is one line whatever reached it: what came from outside was
// shown as text where it entered the record, and no control left in it can
// end the line or command the terminal.
std::string TQEVRun::ToOutputLine(const UnicodeString& aText) {
  return f_Conv.UnicodeToAnsiShown(LineControlsShown(MaskLoginLine(aText)));
}

void TQEVRun::ConsoleLine(const UnicodeString& aText) {
  if (p_Out == nullptr) return;
  p_Out->WriteLine(ToOutputLine(aText));
  p_Out->Flush();
}

void TQEVRun::ConsoleLineUtf8(const UnicodeString& aText) {
  if (p_Out == nullptr) return;
  p_Out->WriteLine(UnicodeToUtf8(LineControlsShown(MaskLoginLine(aText))));
  p_Out->Flush();
}

void TQEVRun::WLog(const UnicodeString& aInfo) {
  if (p_Out == nullptr) return;
  std::string Line = MakeLogStamp();
  Line += ToOutputLine(aInfo);
  p_Out->WriteLine(Line);
}

void TQEVRun::WLogGroup(const std::vector<UnicodeString>& aLines) {
  if (p_Out == nullptr) return;
  const std::string Stamp = MakeLogStamp();
  for (const UnicodeString& L : aLines) p_Out->WriteLine(Stamp + ToOutputLine(L));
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

// ---- abort, reopen, backup server

void TQEVRun::RunnerSignalToAbort(const UnicodeString& aCause) {
  f_AbortFlag.store(true);
  if (f_QEV) f_QEV->SignalToAbort(aCause);
  if (f_WakeFd >= 0) WakeMainThread();
}

void TQEVRun::RunnerSignalToReopenLog() {
  if (f_QEV) f_QEV->SignalToReopenLog();
}

void TQEVRun::AbortEngine(const UnicodeString& aCause) {
  RunnerSignalToAbort(aCause);
}

void TQEVRun::SetBackupServer(bool aFound, const UnicodeString& aAddress, int32_t aPort) {
  f_HasBackupServer = aFound;
  f_BackupAddress = aAddress;
  f_BackupPort = aPort;
}

void TQEVRun::WriteBackupServerInfo(const UnicodeString& aMainAddress, const UnicodeString& aBackupAddress,
                                    int32_t aMainPort, int32_t aBackupPort) {
  StoreBackupServer(p_Cfg->System, aMainAddress, aMainPort, aBackupAddress, aBackupPort);
}

void TQEVRun::WriteDynamicPasswordInfo(const UnicodeString& aEMail, const UnicodeString& aServer,
                                       const UnicodeString& aPassword) {
  SaveDynPass(p_Cfg->System, aEMail, aServer, aPassword);
}

// ---- events that workers fire in their own threads

void TQEVRun::WakeMainThread() {
  const uint64_t One = 1;
  // The counter only fails at its maximum, which still leaves it readable.
  (void)!::write(f_WakeFd, &One, sizeof One);
}

void TQEVRun::QueueBackupChange(const UnicodeString& aAddress, int32_t aPort) {
  {
    std::lock_guard<std::mutex> Guard(f_WorkerEventsLock);
    f_BackupChanges.push_back({aAddress, aPort});
  }
  WakeMainThread();
}

void TQEVRun::TakeWorkerEvents() {
  if (f_WakeFd >= 0) {
    uint64_t Count = 0;
    (void)!::read(f_WakeFd, &Count, sizeof Count);
  }
  std::vector<TBackupChange> Changes;
  {
    std::lock_guard<std::mutex> Guard(f_WorkerEventsLock);
    Changes.swap(f_BackupChanges);
  }
  for (const TBackupChange& C : Changes) {
    f_BackupAddress = C.Address;
    f_BackupPort = C.Port;
    f_HasBackupServer = true;
    const TQEVServerParametersWork& W = p_Cfg->Server.Work;
    try {
      WriteBackupServerInfo(W.spw_ServerAddress, C.Address, W.spw_ServerPort, C.Port);
      LogLine(u"New Backup server: " + JoinHostPort(C.Address, IntToUnicodeStr(C.Port)));
    } catch (const std::exception& e) {
      LogLine(u"Saving backup server info: " + Utf8StrToUnicodeStr(e.what()));
    }
  }
}

// ---- the engine's life

void TQEVRun::StartQEV() {
  if (!f_QEV || f_Started) return;
  BindEvents();
  f_Started = true;
  f_QEV->StartQEV();
  try {
    f_QEV->WaitForAllThreadsAreStarted();
  } catch (const std::exception&) {
    // An abort that came first ends the threads before they all report.
    if (!f_AbortFlag.load()) throw;
  }
}

void TQEVRun::WaitForEngineEnd() {
  if (!f_QEV || !f_Started) return;
  // The output is watched too: a pipe whose reader has gone ends the run
  // even while nothing is written (asked for nothing, poll reports only its
  // error or hang-up; a file never does).
  pollfd Fds[3] = {{f_Dispatcher->EventFd(), POLLIN, 0}, {f_WakeFd, POLLIN, 0}, {-1, 0, 0}};
  if (p_Out != nullptr && !p_Out->IsFile()) Fds[2].fd = p_Out->Fd();
  while (!f_EngineEnded && !f_QEV->MngrThreadIsStopped()) {
    if (f_WatchCapture && CaptureNotAnswering()) return;
    const int R = ::poll(Fds, 3, f_WatchCapture ? static_cast<int>(kWatchSliceMs) : kEngineWaitPollMs);
    if (R < 0 && errno != EINTR) break;
    if (Fds[2].revents != 0) {
      p_Out->CheckGone();
      Fds[2].fd = -1;
    }
    f_Dispatcher->Pump();
    TakeWorkerEvents();
    LogHeldBack(false);
  }
  f_QEV->WaitForThreadEnd(WAITER_INFINITE);
  TakeWorkerEvents();
  LogHeldBack(true);
  // How the engine's queue held up over the run: what a flood left waiting,
  // and how much the merging of repeated reports took off it.
  const TQEVCLIManagerLanes::TStats Q = f_QEV->QueueStats();
  LogLine(u"Engine queue: at most " + IntToUnicodeStr(Q.OwnerHighWater) + u" requests of the owner and " +
          IntToUnicodeStr(Q.WorkerHighWater) + u" reports waited; " + IntToUnicodeStr(Q.Merged) +
          u" repeated reports were merged");
}

bool TQEVRun::RadioLinesGivenUp() const { return f_QEV && f_QEV->RadioLinesGivenUp(); }

void TQEVRun::WatchCapture() {
  f_WatchCapture = true;
  CaptureHeard();
}

bool TQEVRun::CaptureNotAnswering() {
  const TTuqTick32 Left = f_CaptureWatch.LeftAt(kStopSilenceMs, GetTickCount32());
  // Before a stop the engine's watchdog judges, on the configured time;
  // during a stop the engine's device would hold the end for good.
  if (!f_AudioNotAnswering && f_AbortFlag.load() && Left == 0) f_AudioNotAnswering = true;
  return f_AudioNotAnswering;
}

void TQEVRun::RefusalLine(const UnicodeString& aText) {
  LogLine(aText);
  if (p_Terminal == nullptr || p_Terminal == p_Out) return;
  p_Terminal->WriteLine(ToOutputLine(aText));
  p_Terminal->Flush();
}

bool TQEVRun::VerifyConfigData(TSetupWarningsArray&) {
  const bool Passed =
      RegisterManagerRadioLines(*f_QEV, p_Cfg->Radio, [this](const UnicodeString& aText) { RefusalLine(aText); });
  if (!Passed) return false;
  const TSection_Manager& M = p_Cfg->Manager;
  if (M.DynPassMode != dpm_NO) {
    if (TrimWhiteSpace(M.mng_ManagerAddress).empty()) {
      RefusalLine(u"Error: QEVSystemManager address is empty");
      return false;
    }
    if (M.mng_ManagerPort == 0) {
      RefusalLine(u"Error: QEVSystemManager port is invalid");
      return false;
    }
  }
  return true;
}

void TQEVRun::ShowInterfaceStatus() {
  for (const UnicodeString& L : RadioInterfaceStatusLines(*f_QEV, p_Cfg->Radio.rad_PTTEnabled)) WLog(L);
  WLogFlush();
}

void TQEVRun::BuildLoginInfo(bool aWithStoredPasswords) {
  TQEVLoginInfo Info(p_Cfg->Auth);
  if (aWithStoredPasswords) {
    const TQEVServerParametersWork& W = p_Cfg->Server.Work;
    UnicodeString ForServer, Latest;
    try {
      FindDynPass(p_Cfg->System, Info.li_EMailAddress(), W.spw_ServerAddress, ForServer, Latest);
    } catch (const std::exception& e) {
      // A file that cannot be used is left unused; the request goes on
      // without stored passwords.
      LogLine(u"Search for dynamic password: " + Utf8StrToUnicodeStr(e.what()));
    }
    Info.f_PassDynEMailServer = ForServer;
    Info.f_PassDynEMailOnly = Latest;
  }
  f_QEV->SetLoginInfo(Info);
}

void TQEVRun::ApplySettings() {
  const TQEVSetupData& C = *p_Cfg;
  const TQEVServerParametersConn& Conn = C.Server.Conn;
  const TQEVServerParametersWork& Work = C.Server.Work;
  const TQEVCfgSection_Radio& R = C.Radio;
  TQEVManager& M = *f_QEV;

  f_Server = std::make_shared<TQEVServer>();
  f_Server->SetMainServerAddress(Work.spw_ServerAddress);
  f_Server->SetMainServerPort(Work.spw_ServerPort);
  f_Server->SetMainServerUseProxy(Conn.MainServerUseProxyFlag);
  f_Server->SetBackupServerUseProxy(Conn.BackupServerUseProxyFlag);
  if (f_HasBackupServer) {
    f_Server->SetBackupServerAddress(f_BackupAddress);
    f_Server->SetBackupServerPort(f_BackupPort);
  }
  // The protocol thread fires this; the file and the line are the main thread's.
  f_Server->SetOnChangeBackupServer([this](const UnicodeString&, const UnicodeString& aBackupAddress, int32_t,
                                           int32_t aBackupPort) { QueueBackupChange(aBackupAddress, aBackupPort); });

  M.SetVisibleStatus(Conn.VisibleStatus);
  M.SetClientVersion(Conn.PretendAsVersion);
  M.SetNetworkName(Work.spw_ServerNetwork);
  M.SetServer(f_Server);
  M.SetServerReconnectCount(static_cast<int32_t>(Conn.ReconnectCount));
  M.SetServerReconnectInterval(static_cast<int32_t>(Conn.ReconnectInterval));
  M.SetInvalidStaticPasswordGuardTime(Conn.ser_InvalidStaticPasswordGuardTime);
  M.SetTxStartGap(Work.TxStartGap);
  M.SetInternetParams(C.Internet);
  M.SetPttEnabled(R.rad_PTTEnabled);
  M.SetCosDisabled(!R.rad_CosEnabled);
  M.SetDtmfCommandsText(R.rad_DtmfCommands);
  M.SetDtmfCommandTimeout(R.rad_DtmfCommandTimeout);
  M.SetDtmfCommandReconnectInterval(R.rad_DtmfCommandReconnectInterval);
  M.SetResetCosDetectorOnTxRejectEnabled(R.rad_ResetCosDetectorOnTxRejectEnabled);
  M.SetResetCosDetectorOnTxRejectDelay(R.rad_ResetCosDetectorOnTxRejectDelay);
  M.SetCourtesyDelay(R.rad_CourtesyDelay);
  M.SetSquelchSettlingTime(R.rad_SquelchSettlingTime);
  M.SetCTCSSWakeTime(static_cast<int32_t>(R.rad_CTCSSWakeTime));
  M.SetCarrierCatchTime(ClampCarrierTime(static_cast<int32_t>(R.rad_CarrierCatchTime)));
  M.SetCarrierLostTime(ClampCarrierTime(static_cast<int32_t>(R.rad_CarrierLostTime)));
  M.SetSkipShortTime(R.rad_SkipShortTime);
  M.SetDynamicPasswordMode(C.Manager.DynPassMode);
  M.SetDynamicPasswordInterval(static_cast<int32_t>(C.Manager.DynPassInterval));
  M.SetManagerAddress(C.Manager.mng_ManagerAddress);
  M.SetManagerPort(C.Manager.mng_ManagerPort);
  M.SetManagerLatency(ClampDynamicPasswordLatency(C.Manager.DynPassLatency));
}

void TQEVRun::ToRun(TSetupWarningsArray& Warnings) {
  if (!f_QEV) return;
  StartQEV();
  if (!VerifyConfigData(Warnings)) {
    f_QEV->SignalToAbort(u"Configuration error");
    WaitForEngineEnd();
    f_QEV->SetRadioModeWithoutThread(false);
    return;
  }
  f_QEV->SetRadioModeWithoutThread(true);
  ShowInterfaceStatus();
  BuildLoginInfo(false);
  ApplySettings();
  const TQEVCLIDtmfCommands Dtmf = f_QEV->DtmfCommands();
  if (!Dtmf.empty()) {
    WLog(u"DTMF commands:");
    for (const TQEVCLIDtmfCommand& D : Dtmf) {
      // Appended in steps: GCC 12 warns (-Wrestrict) on the concatenation.
      UnicodeString Line = u" ";
      Line += DtmfCommandToText(D);
      WLog(Line);
    }
    WLogFlush();
  }
  if (!f_QEV->RadioMode()) {
    f_QEV->SetRadioMode(true);
    f_Dispatcher->WaitServing([this] { return f_QEV->RadioMode() || f_QEV->MngrThreadIsStopped(); }, kRadioModeWaitMs);
  }
  LogLine(u"QEV engine started");
  // From here on the run's end is told by its log alone.
  p_Terminal = nullptr;
  f_QEV->SetWorkMode(p_Cfg->Server.Work.spw_ConnectOnStart);
  WaitForEngineEnd();
  f_QEV->SetRadioModeWithoutThread(false);
  const UnicodeString Fatal = f_QEV->FatalExceptionMessage();
  if (!Fatal.empty()) WLog(u"QEV engine terminated with fatal exception: " + Fatal);
  const UnicodeString Cause = f_QEV->AbortCause();
  if (!Cause.empty()) WLog(u"Aborted [" + Cause + u"]");
  WLogFlush();
}

UnicodeString TQEVRun::ExpandProgramPath(const UnicodeString& aFileName) const {
  return ExpandPathFromBase(aFileName, GetExeDirWithBackslash());
}

}  // namespace qev
