// The console program's owner of the client engine: it prints the engine's
// events as time-stamped log lines and carries the diagnostic commands. Also
// the configuration reading, the radio line check and the configuration
// summary that the program body runs before any runner exists.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/tuq_qev_cli_signaler.h"
#include "audio/tuq_qev_paudio_rt.h"
#include "console/tuq_qev_cli_cmdline.h"
#include "console/tuq_qev_log_budget.h"
#include "engine/tuq_qev_cli_setup.h"
#include "lib/tuq_codepages.h"
#include "lib/tuq_types.h"
#include "net/tuq_qev_cli_types.h"
#include "net/tuq_qev_types.h"

namespace qev {

class TCharsetList;
class TQEVConsoleOwnerDispatcher;
class TQEVConsoleStream;
class TQEVManager;
class TQEVRunCheckInput;
class TQEVServer;
struct TQEVClientRec;

// Raised by the program body to end with a given exit code.
class EQEVHaltException : public Exception {
 public:
  EQEVHaltException(int32_t aHaltCode, const std::string& aMessage) : Exception(aMessage), HaltCode(aHaltCode) {}
  const char* className() const noexcept override { return "EQEVHaltException"; }
  int32_t HaltCode;
};
// Code 2 and "Config: " + Text.
[[noreturn]] void RaiseConfigHalt(const std::string& Text);

// The 25-byte stamp "YYYY-MM-DD hh:mm:ss.zzz: " of the local time now.
std::string MakeLogStamp();

// Reads the configuration file into Cfg (every section; the Command section
// with the console's defaults). Raises "Configuration file "<path>" not
// found" when the file does not exist, and the readers' exceptions.
// ChannelNotes, when given, gets a line for each port of an enabled channel
// (of either channel with AllChannelPorts: the commands that print the ports)
// whose text is no port, so the default is used in its place.
void ReadConsoleConfig(const UnicodeString& FileName, TQEVSetupData& Cfg, uint32_t ReaderFlags,
                       const TCharsetList* Charsets, const UnicodeString& CurrentDir, const UnicodeString& ExeDir,
                       TSetupWarningsArray& Warnings, TSetupWarningsArray* ChannelNotes = nullptr,
                       bool AllChannelPorts = false);
// The same from Ini, loaded from FileName.
void ReadConsoleConfigFrom(TIniFileUTF8& Ini, const UnicodeString& FileName, TQEVSetupData& Cfg, uint32_t ReaderFlags,
                           const TCharsetList* Charsets, const UnicodeString& CurrentDir, const UnicodeString& ExeDir,
                           TSetupWarningsArray& Warnings, TSetupWarningsArray* ChannelNotes = nullptr,
                           bool AllChannelPorts = false);

struct TQEVConsoleContext;


// The radio line check: registers each configured signal line with a
// temporary signaler and prints an "ERROR: " console line for each refusal.
// True when every line passed.
bool CheckRadioLineSettings(TQEVConsoleContext& Ctx);
// Prints the setup warnings (and empties them) and the configuration
// summary; false when the system-manager settings needed are missing.
bool PrintWarningsAndSummary(TQEVConsoleContext& Ctx);

// The engine's owner for one command. Main thread only, except
// RunnerSignalToAbort and RunnerSignalToReopenLog, which any thread may call.
// Every event of the engine runs in the main thread (the manager hands it
// over through the runner's owner dispatcher), and so does every write of a
// line or a file: the runner is the one writer of its output.
class TQEVRun {
 public:
  // The light form: no manager. Cfg and Out (nullptr: print nothing) and
  // Charsets must outlive the runner; it shares aCatchAudioInit, the file of
  // the sound library's start-up output (null: dropped).
  TQEVRun(TQEVSetupData* pCfg, TQEVConsoleStream* pOut, const TCharsetList* aCharsetsList,
          TStderrCatchTarget aCatchAudioInit);
  // The full form; creates the manager unless aMngrFlags hold the no-manager
  // value. The manager's threads start with StartQEV.
  TQEVRun(uint32_t aMngrFlags, TQEVSetupData* pCfg, const UnicodeString& aConfigFileName, TQEVConsoleStream* pOut,
          bool aDebugMode, const TCharsetList* aCharsetsList, TStderrCatchTarget aCatchAudioInit);
  // Stops and frees the manager (serving its last events).
  ~TQEVRun();
  TQEVRun(const TQEVRun&) = delete;
  TQEVRun& operator=(const TQEVRun&) = delete;

  const UnicodeString& OutputCharsetName() const { return f_Conv.CharsetName(); }
  void SetOutputCharsetName(const UnicodeString& aName);

  // ---- Line writers (all do nothing without an output) ----
  // Text through the converter, line end, flush.
  void ConsoleLine(const UnicodeString& aText);
  // Text as UTF-8, line end, flush.
  void ConsoleLineUtf8(const UnicodeString& aText);
  // Stamp, text through the converter, line end; no flush.
  void WLog(const UnicodeString& aInfo);
  void WLogFlush();
  // WLog then WLogFlush.
  void LogLine(const UnicodeString& aInfo);
  // "DEBUG: " + text as a console line.
  void ShowDebug(const UnicodeString& aInfo);
  // A Unicode text narrowed to the ANSI code page, one byte per character.
  virtual AnsiString U2R(const UnicodeString& aText);

  // ---- State the commands use ----
  TQEVSetupData* Cfg() const { return p_Cfg; }
  const TCharsetList* Charsets() const { return e_Charsets; }
  TQEVConsoleStream* Out() const { return p_Out; }
  // nullptr in the light form and for commands that run without one.
  TQEVManager* Manager() const { return f_QEV.get(); }
  uint32_t MngrFlags() const { return f_MngrFlags; }
  bool DebugMode() const { return f_DebugMode; }
  const TStderrCatchTarget& CatchAudioInit() const { return f_CatchAudioInit; }

  int32_t HaltCode() const { return f_HaltCode; }
  void SetHaltCode(int32_t aCode) { f_HaltCode = aCode; }
  bool ManagerErrorDoesStop() const { return f_ManagerErrorDoesStop; }
  void SetManagerErrorDoesStop(bool aValue) { f_ManagerErrorDoesStop = aValue; }
  bool AbortRequested() const { return f_AbortFlag.load(); }

  // Level meters.
  int32_t f_LevelWidth = QEVDefaultMeterWidth;
  TQEVAudioScaleMode f_ScaleMode = fasm_Human;

  // ---- Abort and reopen (any thread) ----
  void RunnerSignalToAbort(const UnicodeString& aCause);
  void RunnerSignalToReopenLog();

  // Backup server of the main server, handed over before ToRun.
  void SetBackupServer(bool aFound, const UnicodeString& aAddress, int32_t aPort);
  // The terminal of a run whose output is a log file (not owned; outlives
  // the runner): a line that ends the run before the engine has started is
  // written there too. ToRun clears it once the engine has started, so
  // RefusalTerminal tells whether the run ended before that.
  void SetRefusalTerminal(TQEVConsoleStream* aTerminal) { p_Terminal = aTerminal; }
  TQEVConsoleStream* RefusalTerminal() const { return p_Terminal; }

  // Binds the engine's events and starts its threads; waits until they run.
  // A second call does nothing. Capture levels reach OnCaptureLevel only
  // when it was assigned before this call.
  void StartQEV();
  // Registers the radio lines with the manager and checks the system-manager
  // settings the dynamic password needs; false when any of it failed.
  bool VerifyConfigData(TSetupWarningsArray& Warnings);
  // Runs the engine until it ends; Warnings collects what the checks found.
  void ToRun(TSetupWarningsArray& Warnings);
  // Logs the state of every radio line.
  void ShowInterfaceStatus();
  // Serves the engine's events until its thread has ended, then joins it.
  void WaitForEngineEnd();

  // ---- Commands on the engine (tuq_qev_cli_run_diag.cpp) ----
  // Meter lines of the capture level; aUseInGainK keeps the configured gain.
  void CheckAudioLevel(int32_t aWidth, TQEVAudioScaleMode aScaleMode, bool aUseInGainK);
  // Meter lines of the level sent to the server.
  void CheckServerLevel(int32_t aWidth, TQEVAudioScaleMode aScaleMode);
  // One log line of the input wires of an interface per capture level.
  void CheckInput(const UnicodeString& aCmd);
  void RunGetStaticPassword(const TQEVSetupData& aCfg);
  void RunGetDynamicPassword(const TQEVSetupData& aCfg);

  // Called in the main thread with every capture level, once assigned
  // before StartQEV.
  std::function<void(int32_t aLevel)> OnCaptureLevel;

  // The meters and checkinput watch their capture: its device counts as not
  // answering once the engine's watchdog says so, or when a stop finds no
  // capture level for kStopSilenceMs. The wait for the engine then ends
  // without it (a call into the device may never return), and the manager
  // is left running: the caller ends the process.
  static constexpr TTuqTick32 kStopSilenceMs = 2000;
  bool AudioNotAnswering() const { return f_AudioNotAnswering; }
  // The engine's stop left a radio line behind that did not answer.
  bool RadioLinesGivenUp() const;

  UnicodeString DynPassFileName, vCfgFileName, vExeFileName, vRunCommand;
  int64_t vPid = 0;
  size_t LogFileBufSize = 0;
  std::function<void()> OnAudioDetectedDead;

 private:
  struct TBackupChange {
    UnicodeString Address;
    int32_t Port = 0;
  };

  void Write(std::string_view aBytes);
  // Every line passes here: a password that reaches a line is masked.
  std::string ToOutputLine(const UnicodeString& aText);
  // A group of lines under one stamp.
  void WLogGroup(const std::vector<UnicodeString>& aLines);
  void BindEvents();
  void BindConnectionEvents();
  void BindPasswordEvents();
  void BindListEvents();
  void BindSoundEvents();
  void ApplySettings();
  void AbortEngine(const UnicodeString& aCause);
  // The account's login information with the stored dynamic passwords.
  void BuildLoginInfo(bool aWithStoredPasswords);
  // The main thread's end of the events that workers fire in their own
  // threads: they are queued there and carried out here.
  void QueueBackupChange(const UnicodeString& aAddress, int32_t aPort);
  void TakeWorkerEvents();
  void WakeMainThread();
  void WriteBackupServerInfo(const UnicodeString& aMainAddress, const UnicodeString& aBackupAddress, int32_t aMainPort,
                             int32_t aBackupPort);
  void WriteDynamicPasswordInfo(const UnicodeString& aEMail, const UnicodeString& aServer,
                                const UnicodeString& aPassword);
  // The sender or receiver of a message as the RX lines show clients.
  UnicodeString SpeakerFields(const TQEVClientRec& aRec) const;
  UnicodeString ExpandProgramPath(const UnicodeString& aFileName) const;
  void OnReceivedMessages();
  void OnAudioHardwareTimeout();
  void OnClients();
  // LogClientList=NUMBER: "Clients: N" when the count differs from the one
  // said last; a list with that count again is counted, not logged.
  void OnClientCount(int64_t aCount);
  // Says the lists counted as repeats and a changed count the event budget
  // held back, as far as the budget takes them (aAtEnd: all).
  void SayClientCount(bool aAtEnd);
  // What the lists counted as repeats were: the same count (NUMBER), or the
  // same lines as the list logged last (FULL, ID).
  UnicodeString ClientRepeatsNote() const;
  // The lines that log aClients in full.
  std::vector<UnicodeString> ClientListLines(const TQEVClientsArray& aClients) const;
  // The list's lines under aHead (after the repeats not yet said), when the
  // list budget takes them; they become the list logged last.
  bool LogClientListIfOpen(std::vector<UnicodeString> aList, std::vector<UnicodeString> aHead);
  // Says what the budgets held back: the messages not logged once they stop
  // coming (or at aAtEnd), the latest client list once the budget takes it.
  void LogHeldBack(bool aAtEnd);
  void SayMessagesNotLogged();
  // A line that a remote party can make the log write at its own pace (list
  // counts, pool underflows, receptions, the protocol's warnings): the event
  // budget takes it or counts it, and the count is said before the next line
  // it takes, once the events have been quiet, or at the end.
  void RemoteLine(const UnicodeString& aText);
  // The same, but a line the budget does not take is neither written nor
  // counted: false.
  bool RemoteLineIfOpen(const UnicodeString& aText);
  void SayEventLinesNotLogged();
  // The engine's lines: the protocol's own (what the server sent) go through
  // the event budget.
  void LogEngineLines();

  // A log line that is also written on p_Terminal.
  void RefusalLine(const UnicodeString& aText);
  // Watches the capture from now on (OnCaptureLevel must call CaptureHeard).
  void WatchCapture();
  void CaptureHeard() { f_CaptureWatch.Heard(GetTickCount32()); }
  // True (and AudioNotAnswering set) once the capture's device is judged not
  // to answer; a reading of the watch, so called at least every
  // kWatchSliceMs while the engine runs.
  bool CaptureNotAnswering();

  // What members and the server can make the log write is bounded: bytes
  // in a burst and per second, for messages and for whole client lists.
  static constexpr int64_t kMessageLogBurst = 64 * 1024, kMessageLogRate = 2 * 1024;
  static constexpr int64_t kListLogBurst = 512 * 1024, kListLogRate = 8 * 1024;
  static constexpr int64_t kEventLogBurst = 16 * 1024, kEventLogRate = 1024;
  // Messages not logged are said once none came for this long.
  static constexpr TTuqTick32 kMessagesQuietMs = 1000;
  TLogBudget f_MessageBudget{kMessageLogBurst, kMessageLogRate};
  int64_t f_MessagesNotLogged = 0;
  TTuqTick32 f_MessageNotLoggedAt = 0;
  TLogBudget f_ListBudget{kListLogBurst, kListLogRate};
  TLogBudget f_EventBudget{kEventLogBurst, kEventLogRate};
  int64_t f_EventLinesNotLogged = 0;
  TTuqTick32 f_EventNotLoggedAt = 0;
  TTuqTick32 f_EventNoteAt = 0;  // when the count was said last
  int64_t f_ListChangesNotLogged = 0;
  std::shared_ptr<const TQEVClientsArray> f_HeldList;  // the latest list not logged
  int64_t f_ClientCountSaid = -1;     // the count "Clients: N" said last this session
  int64_t f_ClientCountHeld = -1;     // a changed count not yet said
  int64_t f_ClientCountRepeats = 0;   // lists since, the same as the one said, not logged
  std::vector<UnicodeString> f_ListLogged;  // the lines of the list logged last in full this session
  TTuqTick32 f_ClientCountRepeatAt = 0;

  TQEVConsoleStream* p_Out;
  TQEVConsoleStream* p_Terminal = nullptr;
  TQEVSetupData* p_Cfg;
  const TCharsetList* e_Charsets;
  TStderrCatchTarget f_CatchAudioInit;
  std::atomic<bool> f_AbortFlag{false};
  bool f_HasBackupServer = false;
  UnicodeString f_BackupAddress;
  int32_t f_BackupPort = 0;
  bool f_DebugMode = false;
  bool f_LogKA = false;
  bool f_PttKeyedLogged = false;  // the PTT state the log said last
  bool f_ManagerErrorDoesStop = false;
  int32_t f_HaltCode = -1;
  uint32_t f_MngrFlags = 0;
  TQEVClientPrivilege f_Privilege = clpr_USER;
  TAnsiUnicodeConverter f_Conv;
  TQEVConfigLinker f_CfgLinker;
  std::shared_ptr<TQEVServer> f_Server;
  std::unique_ptr<TQEVRunCheckInput> f_CheckInput;
  bool f_Started = false;
  bool f_EngineEnded = false;  // OnThreadTerminated has run
  // The capture watch of the meters; main thread only.
  bool f_WatchCapture = false;
  bool f_AudioNotAnswering = false;
  TPeerWatch f_CaptureWatch;
  // Wakes the main thread's wait for the events queued below.
  int f_WakeFd = -1;
  std::mutex f_WorkerEventsLock;
  std::vector<TBackupChange> f_BackupChanges;  // guarded by f_WorkerEventsLock
  // Declared after everything its events touch, so that it goes first.
  std::unique_ptr<TQEVConsoleOwnerDispatcher> f_Dispatcher;
  std::unique_ptr<TQEVManager> f_QEV;
};

}  // namespace qev
