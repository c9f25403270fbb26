// The console program's output streams and the context that every command
// receives from the program body.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "console/tuq_qev_cli_cmdline.h"
#include "engine/tuq_qev_cli_setup.h"
#include "lib/tuq_types.h"

namespace qev {

class TCharsetList;
class TAnsiUnicodeConverter;
class TQEVRun;

// Line end of everything the program prints.
inline constexpr std::string_view QEVConsoleLineEnd = "\n";

// One byte-oriented output: standard output, standard error or a log file
// opened for appending. Main thread only.
class TQEVConsoleStream {
 public:
  // Writes to Fd, which it does not own.
  explicit TQEVConsoleStream(int aFd);
  ~TQEVConsoleStream();
  TQEVConsoleStream(const TQEVConsoleStream&) = delete;
  TQEVConsoleStream& operator=(const TQEVConsoleStream&) = delete;

  // Opens (creating with mode 0600 when missing) FileName for appending and
  // writes there from now on, owning the file; 0 or the errno value. The
  // write rule of lib/tuq_filewriterule.h applies: where another user may
  // add entries to its directory only a file made new is written (a link,
  // or any file found there, is refused), and what is not a regular file is
  // refused everywhere (EACCES, EINVAL), with RefusalText.
  int OpenAppend(const UnicodeString& aFileName);
  // Closes an owned file and falls back to the descriptor given at creation.
  void Close();
  // Opens the same output again: a file anew for appending, a standard
  // stream as standard output. 0 or the errno value; a file that cannot be
  // opened leaves the one in use as it is. Where another user may add
  // entries, the name must lead to the file in use or to nothing (a new
  // file is made, as after a rotation).
  int Reopen();
  const UnicodeString& FileName() const { return f_FileName; }
  // Why the write rule refused the last OpenAppend or Reopen, naming the
  // file and its directory; empty when it did not.
  const std::string& RefusalText() const { return f_RefusalText; }
  bool IsFile() const { return f_Owned; }

  // 0 writes through at once.
  void SetBufferSize(size_t aSize);
  void Write(std::string_view aBytes);
  void WriteLine(std::string_view aBytes);
  void Flush();
  int Fd() const { return f_Fd; }

  // Called once when the terminal or pipe written to has gone (its reader
  // closed it, or the terminal hung up): a write failed with EPIPE or EIO, or
  // CheckGone found it so. Never for a file of its own.
  std::function<void()> OnOutputGone;
  // Polls the descriptor without writing; true (and OnOutputGone called)
  // when its reader has gone.
  bool CheckGone();

 private:
  void ReportGone();
  void WriteAll(const char* p, size_t n);
  int f_InitialFd;
  int f_Fd;
  bool f_Owned = false;
  bool f_WriteFailed = false;  // the last write failed and was reported
  bool f_GoneReported = false;
  UnicodeString f_FileName;
  std::string f_RefusalText;
  size_t f_BufSize = 0;
  std::string f_Buf;
};

// Writes a whole line to the program's standard error straight away (no
// stream buffer), also while a call into the sound library catches what is
// written to descriptor 2.
void WriteStdErrLine(std::string_view aBytes);
// Writes a whole line to standard output straight away (no stream buffer).
void WriteStdOutLine(std::string_view aBytes);

// Chooses Name on Conv; an unknown or empty name leaves the system ANSI code
// page in use. False when the name was refused.
bool TryChooseCharset(TAnsiUnicodeConverter& Conv, const UnicodeString& Name);

// Everything a command gets from the program body. Main thread only.
struct TQEVConsoleContext {
  TQEVCLICommandLineOptions Options;
  int32_t WordCount = 0;
  TQEVCommandLineCommand Command = rrc_UNKNOWN;
  uint64_t Flags = 0;
  UnicodeString CommandName;  // canonical name

  // The configuration: read when Flags hold cmdflag::ReadConfig, else the
  // Audio section holds its defaults.
  TQEVSetupData Cfg;
  bool CfgRead = false;
  TSetupWarningsArray Warnings;
  UnicodeString CfgFileName;  // absolute

  UnicodeString ExeFileName, ExeDir, CurrentDir;  // ExeDir with a trailing '/'
  UnicodeString LogFileName;                      // absolute
  bool DebugMode = false;                         // ".debug" exists in the program's directory
  uint32_t MngrFlags = 0;
  int64_t ProcessId = 0;

  // The main server's backup as known before the engine starts.
  bool BackupFound = false;
  UnicodeString BackupAddress;
  int32_t BackupPort = 0;

  const TCharsetList* Charsets = nullptr;
  UnicodeString OutputCharsetName;
  TAnsiUnicodeConverter* OutConv = nullptr;  // set to OutputCharsetName

  // out and err of the program; both are the log file for commands that log
  // to a file.
  TQEVConsoleStream* Out = nullptr;
  TQEVConsoleStream* Err = nullptr;
  // Standard output while out is the log file and the engine has not
  // started: what ends the command then is said there too, as every
  // configuration error before the log is. nullptr otherwise.
  TQEVConsoleStream* Terminal = nullptr;

  // The runner of a command that runs through one; nullptr otherwise.
  TQEVRun* Runner = nullptr;

  // Positional word N (1 = the command word .. 5).
  const UnicodeString& Word(int32_t N) const { return PositionalWord(Options, N); }
  // Text through the output converter.
  std::string ToOutput(const UnicodeString& Text) const;
  // A line that ends the command before its engine has started (bytes as
  // written): on out, and on the terminal too while out is the log file.
  void WriteRefusal(std::string_view aLine);
};

}  // namespace qev
