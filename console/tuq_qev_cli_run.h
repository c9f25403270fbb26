// The console program's owner of the client engine: it prints the engine's
// events as time-stamped log lines and carries the diagnostic commands. Also
// the configuration reading, the radio line check and the configuration
// summary that the program body runs before any runner exists.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "console/tuq_qev_cli_cmdline.h"
#include "engine/tuq_qev_cli_setup.h"
#include "lib/tuq_codepages.h"
#include "lib/tuq_types.h"

namespace qev {

class TCharsetList;
class TQEVConsoleStream;
class TQEVManager;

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
void ReadConsoleConfig(const UnicodeString& FileName, TQEVSetupData& Cfg, uint32_t ReaderFlags,
                       const TCharsetList* Charsets, const UnicodeString& CurrentDir, const UnicodeString& ExeDir,
                       TSetupWarningsArray& Warnings);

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
class TQEVRun {
 public:
  // The light form: no manager. Cfg and Out (nullptr: print nothing) and
  // Charsets must outlive the runner.
  TQEVRun(TQEVSetupData* pCfg, TQEVConsoleStream* pOut, const TCharsetList* aCharsetsList,
          const UnicodeString& aCatchAudioInitStderrFileName);
  // The full form; creates the manager unless aMngrFlags hold the no-manager
  // value.
  TQEVRun(uint32_t aMngrFlags, TQEVSetupData* pCfg, const UnicodeString& aConfigFileName, TQEVConsoleStream* pOut,
          bool aDebugMode, const TCharsetList* aCharsetsList, const UnicodeString& aCatchAudioInitStderrFileName);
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
  // nullptr in the light form and while the engine is not built.
  TQEVManager* Manager() const { return nullptr; }
  uint32_t MngrFlags() const { return f_MngrFlags; }
  bool DebugMode() const { return f_DebugMode; }
  const UnicodeString& CatchAudioInitFileName() const { return f_CatchAudioInitFileName; }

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

  // Runs the engine until it ends; Warnings collects what the checks found.
  void ToRun(TSetupWarningsArray& Warnings);
  void StartQEV();

  UnicodeString DynPassFileName, vCfgFileName, vExeFileName, vRunCommand;
  int64_t vPid = 0;
  size_t LogFileBufSize = 0;
  std::function<void()> OnAudioDetectedDead;

 private:
  void Write(std::string_view aBytes);

  TQEVConsoleStream* p_Out;
  TQEVSetupData* p_Cfg;
  const TCharsetList* e_Charsets;
  UnicodeString f_CatchAudioInitFileName;
  std::atomic<bool> f_AbortFlag{false};
  bool f_HasBackupServer = false;
  UnicodeString f_BackupAddress;
  int32_t f_BackupPort = 0;
  bool f_DebugMode = false;
  bool f_ManagerErrorDoesStop = false;
  int32_t f_HaltCode = -1;
  uint32_t f_MngrFlags = 0;
  TAnsiUnicodeConverter f_Conv;
};

}  // namespace qev
