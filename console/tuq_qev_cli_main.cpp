#include "console/tuq_qev_cli_main.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "console/tuq_qev_cli_diag.h"
#include "console/tuq_qev_cli_probe.h"
#include "console/tuq_qev_cli_run.h"
#include "console/tuq_qev_cli_signals.h"
#include "console/tuq_qev_command_client.h"
#include "console/tuq_qev_hash.h"
#include "engine/tuq_qev_backup_servers.h"
#include "engine/tuq_qev_cli_mngr.h"
#include "engine/tuq_qev_dyn_pass_file.h"
#include "engine/tuq_qev_state_file.h"
#include "lib/tuq_bytenames.h"
#include "lib/tuq_codepages.h"
#include "lib/tuq_fileutils.h"
#include "lib/tuq_filewriterule.h"
#include "lib/tuq_strutils.h"
#include "net/tuq_qev_funcs.h"
#include "net/tuq_qev_tags.h"

namespace qev {

namespace {

constexpr size_t kOutBufferSize = 2048;
const char16_t* const kDefaultConfigName = u"qevconsole.cfg.win";
const char16_t* const kDefaultLogName = u"qevclient.log";
const char16_t* const kOldBackupFileName = u"backupserver.dat";
const char16_t* const kWriteProbeName = u"checking_write_permissinos";
// The old backup file holds three short lines; anything longer is not one.
constexpr size_t kOldBackupFileMaxSize = 4096;

// The old single-entry file: main server as address:port, backup address,
// backup port, one a line. Moved once into the backup-server list.
void MigrateOldBackupServerFile(TQEVConsoleContext& C) {
  const TQEVSystemParameters& Sys = C.Cfg.System;
  const UnicodeString OldName = ResolveWriteDirFile(Sys, kOldBackupFileName);
  RawByteString Content;
  if (!ReadStateFileBytes(OldName, Content) || Content.size() > kOldBackupFileMaxSize) return;
  std::vector<UnicodeString> Lines;
  size_t Pos = 0;
  while (Pos <= Content.size() && Lines.size() < 3) {
    size_t End = Content.find('\n', Pos);
    if (End == std::string::npos) End = Content.size();
    Lines.push_back(TrimWhiteSpace(Utf8BufToUnicode(Content.data() + Pos, static_cast<int>(End - Pos))));
    Pos = End + 1;
  }
  if (Lines.size() < 3) return;
  const UnicodeString Main = AsciiLowerCaseUnicode(TrimWhiteSpace(C.Cfg.Server.Work.spw_ServerAddress)) + u":" +
                             WidenAnsiToUnicode(std::to_string(C.Cfg.Server.Work.spw_ServerPort));
  if (AsciiLowerCaseUnicode(Lines[0]) != Main) return;
  int32_t BackupPort = 0;
  if (Lines[1].empty() || HasFieldBreakingChars(Lines[1]) || !PortFromText(Lines[2], BackupPort) || BackupPort < 1)
    return;
  StoreBackupServer(Sys, C.Cfg.Server.Work.spw_ServerAddress, C.Cfg.Server.Work.spw_ServerPort, Lines[1], BackupPort);
  EraseFileEvented(OldName);
  C.BackupFound = true;
  C.BackupAddress = Lines[1];
  C.BackupPort = BackupPort;
}

// A port of the command channel that another program holds leaves this
// client without it while whatever is sent there with this configuration
// reaches the other: said on the terminal before the engine starts, since
// the engine's own line goes only to the log.
void WarnOfTakenChannelPorts(const TQEVCommandChannelParams& Ch) {
  struct TPort {
    bool Enabled;
    int32_t Port;
    const char* Key;
  };
  for (const TPort& P : {TPort{Ch.cfg_CmdEnabled, Ch.cfg_CmdPort, "CommandPort"},
                         TPort{Ch.cfg_AmpEnabled, Ch.cfg_AmpPort, "AmplitudePort"}}) {
    if (!P.Enabled || P.Port < 1) continue;
    std::string Error;
    const std::string Where = ProbeLoopbackPortInUse(P.Port, Ch.cfg_CmdIPVersion, Error);
    if (Where.empty()) continue;
    WriteStdErrLine(std::string("WARNING: [Command] ") + P.Key + " " + std::to_string(P.Port) +
                    " is in use by another program (" + Where + ": " + Error +
                    "): this client cannot listen there, and what is sent there with this configuration reaches "
                    "that program; give each client its own " + P.Key);
  }
}

// Why the log file could not be opened for appending by Stream (Code: the
// errno value).
std::string LogFileNotOpenedText(const UnicodeString& FileName, const TQEVConsoleStream& Stream, int Code) {
  return "Log file \"" + UnicodeToUtf8(FileName) + "\" can not be opened: " +
         (Stream.RefusalText().empty() ? SystemErrorText(Code) : Stream.RefusalText());
}

// Whether the command starts the sound library, whose start-up output -9
// catches: the device listings and checks themselves, and the engine runs
// whose manager has an audio engine.
bool StartsSoundLibrary(const TQEVConsoleContext& C) {
  switch (C.Command) {
    case rrc_AUDIO:
    case rrc_AUDIOCFG:
    case rrc_INPUT_AUDIO:
    case rrc_OUTPUT_AUDIO:
    case rrc_CHECKRATE:
    case rrc_CHECKRATECFG:
    case rrc_AUDIOSPEEDCFG:
      return true;
    case rrc_AUDIOLVL:
    case rrc_AUDIOLVLGAIN:
    case rrc_SERVERLEVEL:
    case rrc_CHECKINPUT:
    case rrc_REGISTER:
    case rrc_DYNPASS:
    case rrc_RUN:
    case rrc_DEBUG:
      return (C.MngrFlags & (QEVManagerFlagNoManager | MNGR_FLAG_NO_AUDIO)) == 0;
    default:
      return false;
  }
}

// Whether the command opens the configured sound devices at their configured
// rates: the engine runs and the start-up time measurement.
bool UsesConfiguredAudio(const TQEVConsoleContext& C) {
  return StartsSoundLibrary(C) && (C.Command == rrc_AUDIOSPEEDCFG || !(C.Flags & cmdflag::LightRunner));
}

// A rate no device is opened at would leave its direction silent for the
// whole run, said only in the log: refused before anything starts. The
// range is that of the rates `checkrate` tries.
void CheckAudioRates(const TQEVAudioParams& A) {
  const int32_t Lowest = QEVCheckSampleRates[0];
  const int32_t Highest = QEVCheckSampleRates[std::size(QEVCheckSampleRates) - 1];
  for (const auto& [Key, Rate] :
       {std::pair("InSampleRate", A.CaptSampleRate), std::pair("OutSampleRate", A.PlaySampleRate)})
    if (Rate < Lowest || Rate > Highest)
      RaiseConfigHalt(std::string("[Audio].") + Key + ": sample rate " + std::to_string(Rate) + " Hz is not from " +
                      std::to_string(Lowest) + " to " + std::to_string(Highest));
}

// The commands that show what their capture device delivers until stopped:
// a device that does not answer ends them.
bool WatchesCapture(TQEVCommandLineCommand aCommand) {
  return aCommand == rrc_AUDIOLVL || aCommand == rrc_AUDIOLVLGAIN || aCommand == rrc_SERVERLEVEL ||
         aCommand == rrc_CHECKINPUT;
}

// The program-wide state of one run.
class TQEVConsoleProgram {
 public:
  int Main(int argc, char** argv);

 private:
  void SetExitCodeIfUndecided(int Code) {
    if (f_ExitCode < 1) f_ExitCode = Code;
  }
  bool Prepare();
  void PrepareSteps();
  void CheckAccount();
  void CheckServerManagerProxy();
  void CheckWritePermissions();
  void CheckChannel();
  void FindBackupServer();
  void MainPart();
  void Dispatch();
  void RunThroughRunner();
  // Ends the process with QEV_EXIT_ENGINE_ENDED, saying why on the error
  // output when aSay.
  [[noreturn]] void EndWithDeadDevice(bool aSay);
  void PrintUsageError();
  // Prints Prefix + the message and takes the halt code of a halt, else 3,
  // when no code is decided yet.
  void ReportFailure(TQEVConsoleStream& S, const char* Prefix, const std::exception& e);

  int f_ExitCode = -1;
  bool f_Ended = false;  // a step ended the program with its code (even 0)
  std::unique_ptr<TCharsetList> f_Charsets;
  TQEVConsoleStream f_StdOut{STDOUT_FILENO};
  TQEVConsoleStream f_StdErr{STDERR_FILENO};
  TQEVConsoleStream f_LogFile{STDOUT_FILENO};
  TAnsiUnicodeConverter f_OutConv;
  TQEVConsoleContext f_Ctx;
  TQEVConsoleSignals f_Signals;
  std::string f_ProgramName;
  TStderrCatchTarget f_CatchAudioInit;  // the file of -9, opened once
  bool f_Parsed = false;    // the command line's options parsed
  bool f_Resolved = false;  // and its command word resolved
  std::exception_ptr f_ParseFailure;
};

void WriteLines(TQEVConsoleStream& S, const std::vector<std::string>& Lines) {
  for (const std::string& L : Lines) S.WriteLine(L);
  S.Flush();
}

void TQEVConsoleProgram::PrintUsageError() {
  WriteLines(*f_Ctx.Err, UsageErrorLines(f_ProgramName, f_Ctx.Options.cclo_ErrorText));
}

int TQEVConsoleProgram::Main(int argc, char** argv) {
  // Bytes as given: a name among them reaches the system unchanged.
  std::vector<UnicodeString> Args;
  for (int i = 0; i < argc; ++i) Args.push_back(FileNameFromSys(argv[i]));
  // A password typed on the command line is there for every user to read
  // (/proc/PID/cmdline): it is wiped before any other work.
  try {
    f_Parsed = ParseCommandLineOptions(Args, f_Ctx.Options, f_Ctx.WordCount);
    f_Resolved = f_Parsed && ResolveCommandWord(f_Ctx.WordCount, f_Ctx.Options, f_Ctx.Command, f_Ctx.Flags,
                                                f_Ctx.CommandName);
    if (f_Resolved)
      WipePositionalWords(argc, argv, Args, f_Ctx.WordCount, f_Ctx.Options,
                          SecretWordsOfCommand(f_Ctx.Command, f_Ctx.Options));
  } catch (...) {
    f_ParseFailure = std::current_exception();  // reported as the preparation's failures are
  }
  // A line refused for its words may hold a password anywhere (a misspelt
  // command word, one word too many): none of it is used, all of it goes.
  if (!f_Resolved || f_ParseFailure || f_Ctx.Command == rrc_UNKNOWN) WipeArguments(argc, argv);
  if (QEVConsoleStartupWorkSeam) QEVConsoleStartupWorkSeam();
  f_Ctx.Out = &f_StdOut;
  f_Ctx.Err = &f_StdErr;
  f_Ctx.OutConv = &f_OutConv;
  f_Ctx.ProcessId = static_cast<int64_t>(getpid());
  // Output that nobody reads any more (a pipe closed early, a terminal gone)
  // stops a run as the terminal's close does.
  for (TQEVConsoleStream* S : {&f_StdOut, &f_StdErr, &f_LogFile})
    S->OnOutputGone = [this] { f_Signals.ControlEvent(TQEVConsoleSignals::CauseOfSignal(SIGHUP)); };
  f_ProgramName = UnicodeToUtf8(ExtractFileName(GetExeFileName()));
  if (f_ProgramName.empty() && argc > 0) f_ProgramName = UnicodeToUtf8(ExtractFileName(Args[0]));

  if (Prepare() && !f_Ended && f_ExitCode < 0) {
    try {
      MainPart();
    } catch (const std::exception& e) {
      ReportFailure(*f_Ctx.Err, "Error: ", e);
      // Before the engine has started the terminal is told as well.
      if (f_Ctx.Terminal != nullptr && f_Ctx.Terminal != f_Ctx.Err) {
        f_Ctx.Terminal->WriteLine(std::string("Error: ") + e.what());
        f_Ctx.Terminal->Flush();
      }
    }
  }
  f_Signals.Stop();
  f_StdOut.Flush();
  f_LogFile.Close();
  return f_ExitCode < 1 ? 0 : f_ExitCode;
}

bool TQEVConsoleProgram::Prepare() {
  try {
    PrepareSteps();
    return true;
  } catch (const std::exception& e) {
    ReportFailure(*f_Ctx.Out, "ERROR: ", e);
  }
  return false;
}

void TQEVConsoleProgram::ReportFailure(TQEVConsoleStream& S, const char* Prefix, const std::exception& e) {
  S.WriteLine(std::string(Prefix) + e.what());
  S.Flush();
  const auto* Halt = dynamic_cast<const EQEVHaltException*>(&e);
  SetExitCodeIfUndecided(Halt != nullptr ? Halt->HaltCode : QEV_EXIT_EXCEPTION);
}

void TQEVConsoleProgram::PrepareSteps() {
  TQEVConsoleContext& C = f_Ctx;
  f_Charsets = CreateCharsetsCodeList();
  C.Charsets = f_Charsets.get();
  f_OutConv.SetCharsetsCodeList(C.Charsets);

  // Parsed (and the secrets wiped) first of all, in Main.
  if (f_ParseFailure) std::rethrow_exception(f_ParseFailure);
  if (!f_Parsed || !f_Resolved || C.Command == rrc_UNKNOWN) {
    PrintUsageError();
    SetExitCodeIfUndecided(QEV_EXIT_USAGE);
    return;
  }
  const bool ReadsConfig = (C.Flags & cmdflag::ReadConfig) != 0;
  // A name is the bytes given: nothing trimmed, so it never silently means
  // another file.
  C.CfgFileName = C.Options.cclo_ConfigIdx > 0 ? PositionalWordAsGiven(C.Options, C.Options.cclo_ConfigIdx)
                                               : C.Options.cclo_OptConfig;

  if (C.Command == rrc_SERVERID || C.Command == rrc_CHARSETS || C.Command == rrc_ANSI || C.Command == rrc_OEM) {
    const TCommandRecord* Rec = FindCommandRecord(C.Command);
    const int Code = Rec->Run(C);
    f_ExitCode = Code < 1 ? 0 : Code;
    f_Ended = true;
    return;
  }
  C.MngrFlags = ManagerFlagsOfCommand(C.Flags);

  C.ExeFileName = GetExeFileName();
  C.ExeDir = GetExeDirWithBackslash();
  {
    std::vector<char> Buf(4096);
    C.CurrentDir = getcwd(Buf.data(), Buf.size()) != nullptr ? FileNameFromSys(Buf.data()) : C.ExeDir;
  }
  const bool GivenRelative = !C.CfgFileName.empty() && C.CfgFileName[0] != u'/';
  const bool NoneGiven = C.CfgFileName.empty();
  if (NoneGiven) C.CfgFileName = C.ExeDir + kDefaultConfigName;
  // Relative to the program's directory, and otherwise as given: the kernel
  // resolves it (".." after a linked directory goes where opening goes).
  if (C.CfgFileName[0] != u'/') C.CfgFileName = DirAddBackslash(C.ExeDir) + C.CfgFileName;

  InitSetupData(C.Cfg);
  if (ReadsConfig) {
    TSetupWarningsArray ChannelNotes;
    try {
      // The port commands print a port whatever its channel's switch: a port
      // that is no port is said there too.
      ReadConsoleConfig(C.CfgFileName, C.Cfg, ReaderFlagsOfCommand(C.Flags), C.Charsets, C.CurrentDir, C.ExeDir,
                        C.Warnings, &ChannelNotes, C.Command == rrc_PORT_COMMAND || C.Command == rrc_PORT_AMPLITUDE);
    } catch (const std::exception& e) {
      SetExitCodeIfUndecided(QEV_EXIT_CONFIG);
      // Someone who typed a name in the folder he stands in is told where
      // it was looked for.
      struct stat St {};
      const bool Missing = ::stat(FileNameToSys(C.CfgFileName).c_str(), &St) != 0 && errno == ENOENT;
      if (GivenRelative && Missing)
        throw Exception(std::string(e.what()) + ": a relative name is taken from the program's directory " +
                        FileNameShown(C.ExeDir) + ", not from the current one (" + FileNameShown(C.CurrentDir) +
                        "); give the full name");
      // No file was named: the default was looked for, and the user is told
      // how to name one.
      if (NoneGiven && Missing)
        throw Exception(std::string(e.what()) +
                        ": no configuration file was given; name one as the last word of the command, or with "
                        "-c FILE before the command word");
      throw;
    }
    for (const UnicodeString& Note : ChannelNotes) WriteStdErrLine("WARNING: " + UnicodeToUtf8(Note));
    C.CfgRead = true;
    if (C.Options.cclo_Set_ListDelimiter) C.Cfg.System.sys_LogClientListDelimiter = C.Options.cclo_ListDelimiter;
    if (C.Command == rrc_PORT_COMMAND || C.Command == rrc_PORT_AMPLITUDE) {
      const TCommandRecord* Rec = FindCommandRecord(C.Command);
      Rec->Run(C);
      f_ExitCode = 0;
      f_Ended = true;
      return;
    }
    if (C.Flags & cmdflag::AccountChecks) CheckAccount();
    CheckServerManagerProxy();
    if (UsesConfiguredAudio(C)) CheckAudioRates(C.Cfg.Audio);
    if (!(C.Flags & cmdflag::NoWriteChecks)) CheckWritePermissions();
    CheckChannel();
    FindBackupServer();
  }
  {
    // Judged as a read: another user's ".debug" where others change the
    // program's directory does not switch on what it shows.
    std::string Refusal;
    C.DebugMode = EntryPresentAsRead(C.ExeDir + u".debug", &Refusal);
    if (!Refusal.empty()) C.Warnings.push_back(Utf8StrToUnicodeStr(Refusal));
  }
  // As the reader gave it: a name keeps every character of its own.
  UnicodeString Log = C.Cfg.System.LogFile;
  if (Log.empty()) Log = kDefaultLogName;
  C.LogFileName = ExpandPathFromBase(Log, C.ExeDir);
  if (C.Flags & cmdflag::LogToFile) {
    const UnicodeString Dir = ExtractFileDir(C.LogFileName);
    std::string Error;
    if (!ProbeFileWrite(C.LogFileName, Error))
      throw EQEVHaltException(QEV_EXIT_LOG_FILE,
                              "Checking write permissions for LOG directory: " + UnicodeToUtf8(Dir) + ": " + Error);
    // Opened here and kept for the run: where another user may add entries
    // to its directory, only a log made new is written (one found there
    // may be theirs to choose), and a second open would find this one.
    const int Code = f_LogFile.OpenAppend(C.LogFileName);
    if (Code != 0) throw EQEVHaltException(QEV_EXIT_LOG_FILE, LogFileNotOpenedText(C.LogFileName, f_LogFile, Code));
  }
  // The file of -9 is appended to as the log is, and told of as the log is
  // when it cannot be: opened here, once, and only by the commands that start
  // the sound library.
  if (!C.Options.cclo_CatchAudioInit_FileName.empty() && StartsSoundLibrary(C)) {
    try {
      f_CatchAudioInit = std::make_shared<const TStderrCatchFile>(C.Options.cclo_CatchAudioInit_FileName);
    } catch (const EFileException& e) {
      // The text names the file and says why.
      throw EQEVHaltException(QEV_EXIT_LOG_FILE,
                              std::string("-9: the sound library's start-up output can not be written: ") + e.what());
    }
  }
}

void TQEVConsoleProgram::CheckAccount() {
  TQEVAccount& A = f_Ctx.Cfg.Auth;
  TAnsiUnicodeConverter Conv;
  Conv.SetCharsetsCodeList(f_Ctx.Charsets);
  TryChooseCharset(Conv, A.acc_CharsetName);
  auto Effective = [&Conv](UnicodeString& Text) {
    Text = StripControlChars(Conv.AnsiToUnicode(Conv.UnicodeToAnsi(TextForConverter(Conv, Text))));
  };
  for (UnicodeString* T :
       {&A.acc_Callsign, &A.acc_OperatorName, &A.acc_EMailAddress, &A.acc_City, &A.acc_CityPart, &A.acc_Country,
        &A.acc_PasswordStatic, &A.acc_PasswordDynamic, &A.acc_Description, &A.acc_BandChannel})
    Effective(*T);
  struct TCheck {
    const char* Text;
    UnicodeString Value;
  };
  const TCheck Checks[] = {
      {"Effective [Auth].Callsign & [Auth].OperatorName: Callsign and operator name are empty or wrong: ",
       AccountTagValueON(A)},
      {"Effective [Auth].City & [Auth].CityPart: City and city part are empty or wrong: ", AccountTagValueCT(A)},
      {"Effective [Auth].Country: Country is empty or wrong: ", AccountTagValueNN(A)},
      {"Effective [Auth].EMailAddress: E-mail address is empty or wrong: ", AccountTagValueEA(A)},
      // The password's value never appears in the message.
      {"Effective [Auth].Password: static password is empty or wrong: ", AccountTagValuePW(A)},
      {"Effective [Auth].BandChannel: Band & Channel is empty or wrong: ", AccountTagValueBC(A)},
  };
  constexpr size_t kPasswordCheck = 4;
  for (size_t i = 0; i < std::size(Checks); ++i) {
    if (CountWordChars(Checks[i].Value) > 0) continue;
    const std::string Shown = i == kPasswordCheck ? std::string("***") : UnicodeToUtf8(Checks[i].Value);
    RaiseConfigHalt(std::string(Checks[i].Text) + "\"" + Shown + "\"");
  }
}

void TQEVConsoleProgram::CheckServerManagerProxy() {
  const TQEVSetupData& Cfg = f_Ctx.Cfg;
  const uint64_t F = f_Ctx.Flags;
  if (!(F & cmdflag::NoServerChecks)) {
    if (TrimWhiteSpace(Cfg.Server.Work.spw_ServerAddress).empty())
      RaiseConfigHalt("[Server].ServerAddress: QEV server address is not defined");
    if (Cfg.Server.Work.spw_ServerPort < 1) RaiseConfigHalt("[Server].ServerPort: QEV server port is not defined");
    // Announced at every login: a version that is no version is sent as it
    // stands, so it is refused here.
    if (Cfg.Server.Conn.PretendAsVersion < 1)
      RaiseConfigHalt("[Server].PretendAsVersion: the client version to announce is not a positive number: " +
                      std::to_string(Cfg.Server.Conn.PretendAsVersion));
    if (Cfg.Server.Conn.BackupServerMode == bsm_FORCED) {
      if (TrimWhiteSpace(Cfg.Server.Conn.ForcedBackupServerAddress).empty())
        RaiseConfigHalt("[Server].ForcedBackupServerAddress: Forced backup server address is not defined");
      if (Cfg.Server.Conn.ForcedBackupServerPort < 1)
        RaiseConfigHalt("[Server].ForcedBackupServerPort: Forced backup server port is not defined");
    }
  }
  if (!(F & cmdflag::NoManagerChecks) && ((F & cmdflag::ManagerChecksAlways) || Cfg.Manager.DynPassMode != dpm_NO)) {
    if (TrimWhiteSpace(Cfg.Manager.mng_ManagerAddress).empty())
      RaiseConfigHalt("[Manager].ManagerAddress: QEVSystemManager address is not defined");
    if (Cfg.Manager.mng_ManagerPort < 1) RaiseConfigHalt("[Manager].ManagerPort: QEVSystemManager port is not defined");
  }
  if (!(F & cmdflag::NoProxyChecks)) {
    const TQEVProxyType T = Cfg.Internet.int_ProxyType;
    if (T == QEV_PROXY_TYPE_HTTP || T == QEV_PROXY_TYPE_SOCKS4 || T == QEV_PROXY_TYPE_SOCKS5 ||
        T == QEV_PROXY_TYPE_SYSTEM) {
      if (TrimWhiteSpace(Cfg.Internet.int_ProxyAddress).empty())
        RaiseConfigHalt("[Internet]: Proxy server address is not defined");
      if (Cfg.Internet.int_ProxyPort < 1) RaiseConfigHalt("[Internet]: Proxy server port is not defined");
    }
  }
}

void TQEVConsoleProgram::CheckWritePermissions() {
  const UnicodeString Dir = ResolveWriteDir(f_Ctx.Cfg.System);
  std::string Error;
  if (!ProbeFileWrite(DirAddBackslash(Dir) + kWriteProbeName, Error) || !ProbeDirectoryWrite(Dir, Error))
    throw EQEVHaltException(QEV_EXIT_WRITE_DENIED, "Checking write permissions for working directory \"" +
                                                       UnicodeToUtf8(Dir) + "\": " + Error);
}

void TQEVConsoleProgram::CheckChannel() {
  TQEVConsoleContext& C = f_Ctx;
  TQEVCommandChannelParams& Ch = C.Cfg.stp_Channel;
  if ((C.Flags & cmdflag::ChannelMustBeEnabled) && !Ch.cfg_CmdEnabled)
    throw EQEVHaltException(QEV_EXIT_CHANNEL_CONFIG,
                            "Command channel is disabled in section [Command] of configuration file \"" +
                                UnicodeToUtf8(C.CfgFileName) +
                                "\": set [Command] CommandEnabled=yes there and in the running client's configuration");
  if (C.Flags & cmdflag::ChannelOff) {
    Ch.cfg_CmdEnabled = false;
    Ch.cfg_AmpEnabled = false;
  }
  if (C.Flags & cmdflag::ChannelPortChecks) {
    if (Ch.cfg_CmdEnabled && Ch.cfg_CmdPort < 1)
      throw EQEVHaltException(QEV_EXIT_CHANNEL_CONFIG, "Invalid command port value in section [Command]");
    if (Ch.cfg_AmpEnabled && Ch.cfg_AmpPort < 1)
      throw EQEVHaltException(QEV_EXIT_CHANNEL_CONFIG, "Invalid amplitude port value in section [Command]");
    if (Ch.cfg_CmdEnabled && Ch.cfg_AmpEnabled && Ch.cfg_CmdPort == Ch.cfg_AmpPort)
      throw EQEVHaltException(QEV_EXIT_CHANNEL_CONFIG,
                              "Command port and amplitude port are equal in section [Command]");
  }
  // A client that opens the channel does not start while another user's
  // program listens on its command port: this user's remote words would
  // find that program there, and refuse it, never this client.
  if (Ch.cfg_CmdEnabled && Ch.cfg_CmdPort >= 1 && !(C.Flags & cmdflag::LightRunner) &&
      RemoteCommandLabel(C.Command)[0] == '\0') {
    for (const char* Ip : {"::1", "127.0.0.1"}) {
      const bool V6 = Ip[0] == ':';
      if ((V6 && Ch.cfg_CmdIPVersion == ipver_4) || (!V6 && Ch.cfg_CmdIPVersion == ipver_6)) continue;
      const std::string Holder = LoopbackPortHolderOfOtherUser(Ip, Ch.cfg_CmdPort);
      if (Holder.empty()) continue;
      throw EQEVHaltException(
          QEV_EXIT_CHANNEL_CONFIG,
          "[Command] CommandPort " + std::to_string(Ch.cfg_CmdPort) + " is held by a program of user " + Holder + " (" +
              JoinHostPort(Ip, std::to_string(Ch.cfg_CmdPort)) +
              "): this client does not start, since the remote commands of this user would reach that program "
              "(and be refused), never this client; end that program, or give this client another CommandPort");
    }
  }
}

void TQEVConsoleProgram::FindBackupServer() {
  TQEVConsoleContext& C = f_Ctx;
  const TQEVSystemParameters& Sys = C.Cfg.System;
  const UnicodeString Main = C.Cfg.Server.Work.spw_ServerAddress;
  const int32_t MainPort = C.Cfg.Server.Work.spw_ServerPort;
  try {
    C.BackupFound = LookupBackupServer(Sys, Main, MainPort, C.BackupPort, C.BackupAddress);
    if (C.BackupFound || Main.empty() || MainPort < 1) return;
    MigrateOldBackupServerFile(C);
  } catch (const std::exception& e) {
    // A list that cannot be used (another user's, writable by others, not a
    // regular file, a directory, unreadable, damaged) is left unused: the
    // client runs without a backup server, and says why.
    C.BackupFound = false;
    C.Warnings.push_back(u"Backup server list not used: " + Utf8StrToUnicodeStr(e.what()));
  }
}

void TQEVConsoleProgram::MainPart() {
  TQEVConsoleContext& C = f_Ctx;
  f_Signals.ReopenSignal = C.Cfg.System.sys_ReopenLogSignal == rls_SIGUSR2 ? SIGUSR2 : SIGUSR1;
  f_Signals.Start();
  if (C.Flags & cmdflag::LogToFile) {
    // Opened in the preparation.
    C.Terminal = C.Out;
    C.Out = &f_LogFile;
    C.Err = &f_LogFile;
  }
  C.Out->SetBufferSize(kOutBufferSize);
  switch (C.Options.cclo_Charset) {
    case ccs_UNKNOWN:
      C.OutputCharsetName = C.CfgRead ? C.Cfg.System.SystemCharsetName : WidenAnsiToUnicode(ConsoleCharsetName());
      break;
    case ccs_UTF8:
      C.OutputCharsetName = u"UTF-8";
      break;
    case ccs_ANSI:
      C.OutputCharsetName = WidenAnsiToUnicode(SystemAnsiCharsetName());
      break;
    case ccs_OEM:
      C.OutputCharsetName = WidenAnsiToUnicode(ConsoleCharsetName());
      break;
  }
  TryChooseCharset(f_OutConv, C.OutputCharsetName);
  if (C.Flags & cmdflag::Banner) WriteLines(*C.Out, BannerLines());
  if ((C.Flags & cmdflag::CheckRadioLines) && C.CfgRead) {
    if (!CheckRadioLineSettings(C)) {
      SetExitCodeIfUndecided(QEV_EXIT_CONFIG);
      return;
    }
  }
  if ((C.Flags & cmdflag::CheckNoSoundList) && !C.Cfg.Radio.rad_IdNoSoundListFileName.empty()) {
    C.Cfg.Radio.rad_IdNoSoundListFileName = ExpandPathFromBase(C.Cfg.Radio.rad_IdNoSoundListFileName, C.ExeDir);
    std::string Refusal;
    if (!EntryPresentAsRead(C.Cfg.Radio.rad_IdNoSoundListFileName, &Refusal) && Refusal.empty())
      C.Warnings.push_back(u"NoSoundIdList file not found: " + C.Cfg.Radio.rad_IdNoSoundListFileName);
  }
  if ((C.Flags & cmdflag::ShowSummary) && C.CfgRead) {
    if (!PrintWarningsAndSummary(C)) {
      SetExitCodeIfUndecided(QEV_EXIT_CONFIG);
      return;
    }
  }
  C.Out->Flush();
  Dispatch();
  C.Out->Flush();
}

void TQEVConsoleProgram::Dispatch() {
  TQEVConsoleContext& C = f_Ctx;
  const TCommandRecord* Rec = FindCommandRecord(C.Command);
  switch (C.Command) {
    case rrc_PARAM_GET:
    case rrc_PARAM_SET:
    case rrc_PARAM_CLEAR:
    case rrc_PARAM_DEL:
    case rrc_SETAUTHPASS:
    case rrc_SETMANAGER:
    case rrc_HELP: {
      const int Code = Rec->Run(C);
      if (Code >= 1) SetExitCodeIfUndecided(Code);
      return;
    }
    case rrc_DAEMON_NOTICE_SET: {
      const UnicodeString Stripped =
          ReplaceSubstring(ReplaceSubstring(ReplaceSubstring(C.Options.cclo_Par2, u"</SMS>", u"", rfReplaceAll),
                                            u"</MTU>", u"", rfReplaceAll),
                           u"</MT>", u"", rfReplaceAll);
      if (Stripped != C.Options.cclo_Par2) {
        WriteStdErrLine("ERROR: set access info notice: invalid substring on text");
        SetExitCodeIfUndecided(QEV_EXIT_USAGE);
        return;
      }
      break;
    }
    default:
      break;
  }
  if (RemoteCommandLabel(C.Command)[0] != '\0') {
    const int Code = Rec->Run(C);
    if (Code >= 1) SetExitCodeIfUndecided(Code);
    return;
  }
  RunThroughRunner();
}

void TQEVConsoleProgram::RunThroughRunner() {
  TQEVConsoleContext& C = f_Ctx;
  std::unique_ptr<TQEVRun> Runner;
  if (!(C.Flags & cmdflag::LightRunner)) WarnOfTakenChannelPorts(C.Cfg.stp_Channel);
  try {
    if (C.Flags & cmdflag::LightRunner)
      Runner = std::make_unique<TQEVRun>(&C.Cfg, C.Out, C.Charsets, f_CatchAudioInit);
    else
      Runner = std::make_unique<TQEVRun>(C.MngrFlags, &C.Cfg, C.CfgFileName, C.Out, C.DebugMode, C.Charsets,
                                         f_CatchAudioInit);
  } catch (const std::exception& e) {
    C.WriteRefusal(e.what());
    f_ExitCode = QEV_EXIT_USAGE;
    return;
  }
  Runner->SetOutputCharsetName(C.OutputCharsetName);
  Runner->LogFileBufSize = kOutBufferSize;
  Runner->OnAudioDetectedDead = [this] { f_Signals.SetAudioDead(); };
  Runner->vCfgFileName = C.CfgFileName;
  Runner->vExeFileName = C.ExeFileName;
  Runner->vRunCommand = C.CommandName;
  Runner->vPid = C.ProcessId;
  Runner->DynPassFileName = C.Cfg.System.sys_DynamicPasswordFileName;
  Runner->SetRefusalTerminal(C.Terminal);
  C.Runner = Runner.get();
  f_Signals.SetRunner(Runner.get());

  // The command starts the engine itself once it has bound what it prints.
  const TCommandRecord* Rec = FindCommandRecord(C.Command);
  int Code = -1;
  try {
    Code = Rec->Run(C);
  } catch (...) {
    f_Signals.SetRunner(nullptr);
    C.Runner = nullptr;
    C.Terminal = Runner->RefusalTerminal();
    throw;
  }
  f_Signals.SetRunner(nullptr);
  C.Runner = nullptr;
  C.Terminal = Runner->RefusalTerminal();
  if (Code >= 1) SetExitCodeIfUndecided(Code);
  if (Runner->HaltCode() >= 1) SetExitCodeIfUndecided(Runner->HaltCode());
  // A meter whose device does not answer has left its engine running: the
  // runner is not freed, since its end would wait for that device.
  const bool Meter = WatchesCapture(C.Command);
  if (Meter && Runner->AudioNotAnswering()) EndWithDeadDevice(true);
  // A line left behind by the stop has said so in the log.
  const bool LinesGivenUp = Runner->RadioLinesGivenUp();
  Runner.reset();
  if (Meter && f_Signals.AudioDead()) EndWithDeadDevice(true);
  // A line `down` gave up is still in its call, on a thread of its own.
  if (C.Command == rrc_DOWN && Code == QEV_EXIT_ENGINE_ENDED) EndWithDeadDevice(false);
  if (C.Command != rrc_RUN && C.Command != rrc_DEBUG) return;
  if (f_Signals.AudioDead() || LinesGivenUp) EndWithDeadDevice(false);
  if (!f_Signals.StoppedByConsoleEvent()) SetExitCodeIfUndecided(QEV_EXIT_ENGINE_ENDED);
}

void TQEVConsoleProgram::EndWithDeadDevice(bool aSay) {
  TQEVConsoleContext& C = f_Ctx;
  C.Out->Flush();
  if (aSay) {
    C.Err->WriteLine("Error: Audio is not responding: a sound device does not answer");
    C.Err->Flush();
  }
  // An audio thread may hang in the driver, a radio line's thread in its
  // device: the process ends now.
  f_LogFile.Close();
  std::_Exit(QEV_EXIT_ENGINE_ENDED);
}

}  // namespace

std::function<void()> QEVConsoleStartupWorkSeam;

int QEVConsoleMain(int argc, char** argv) {
  TQEVConsoleProgram Program;
  return Program.Main(argc, argv);
}

// ---------------------------------------------------------------- own commands

int Cmd_Help(TQEVConsoleContext& Ctx) {
  for (const std::string& L : FullHelpLines(UnicodeToUtf8(ExtractFileName(Ctx.ExeFileName)))) Ctx.Out->WriteLine(L);
  Ctx.Out->Flush();
  return 0;
}

int Cmd_CommandPort(TQEVConsoleContext& Ctx) {
  WriteStdOutLine(std::to_string(Ctx.Cfg.stp_Channel.cfg_CmdPort));
  return 0;
}

int Cmd_AmplitudePort(TQEVConsoleContext& Ctx) {
  WriteStdOutLine(std::to_string(Ctx.Cfg.stp_Channel.cfg_AmpPort));
  return 0;
}

// A file name is printed as the bytes the system is given for it, so the
// name printed is the file the program uses (a character outside one byte,
// U+3000 say, is never cut to another).
int Cmd_DynPassFileName(TQEVConsoleContext& Ctx) {
  UnicodeString Name;
  GetDynPassFileName(Ctx.Cfg.System, Name);
  WriteStdOutLine(FileNameToSys(Name));
  return 0;
}

int Cmd_BackupFileName(TQEVConsoleContext& Ctx) {
  WriteStdOutLine(FileNameToSys(GetBackupServersFileName(Ctx.Cfg.System)));
  return 0;
}

int Cmd_LogFileName(TQEVConsoleContext& Ctx) {
  WriteStdOutLine(FileNameToSys(Ctx.LogFileName));
  return 0;
}

int Cmd_Run(TQEVConsoleContext& Ctx) {
  Ctx.Runner->SetBackupServer(Ctx.BackupFound, Ctx.BackupAddress, Ctx.BackupPort);
  Ctx.Runner->ToRun(Ctx.Warnings);
  Ctx.Runner->WLogFlush();
  return -1;
}

}  // namespace qev
