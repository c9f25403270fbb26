// The console program's command line: the options record, the parse of the
// flags, the property table of the commands and the resolution of the
// command word with its positional words, and the help text.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "console/tuq_qev_command_line.h"
#include "lib/tuq_types.h"

namespace qev {

struct TQEVConsoleContext;
class TQEVConsoleStream;
class TAnsiUnicodeConverter;

enum TQEVAudioScaleMode { fasm_Linear, fasm_Human };
enum TQEVConsoleCharset { ccs_UNKNOWN, ccs_UTF8, ccs_ANSI, ccs_OEM };

// The meter scale is drawn one character per step; wider is refused.
constexpr int32_t QEVMaxMeterWidth = 1000;
constexpr int32_t QEVDefaultMeterWidth = 66;

struct TQEVCLICommandLineOptions {
  int32_t cclo_Width = QEVDefaultMeterWidth;
  TQEVAudioScaleMode cclo_MeterMode = fasm_Human;
  int64_t cclo_TimeInterval = 0;
  char16_t cclo_ListDelimiter = u';';
  bool cclo_Set_ListDelimiter = false;
  UnicodeString cclo_CatchAudioInit_FileName;
  TQEVConsoleCharset cclo_Charset = ccs_UNKNOWN;
  UnicodeString cclo_Par1;  // the command word
  UnicodeString cclo_Par1Tail;
  UnicodeString cclo_Par2, cclo_Par3, cclo_Par4, cclo_Par5;  // positional words 2 to 5
  // Positional words 1 to 5 as given (the words above are trimmed): a word
  // that names a file is taken from here, so a name keeps every character.
  std::array<UnicodeString, 5> cclo_ParAsGiven;
  UnicodeString cclo_OptConfig;  // as given
  int32_t cclo_ConfigIdx = 0;  // which positional word names the configuration file
  UnicodeString cclo_ErrorText;
};

// Positional word N (1 = the command word .. 5); empty outside that range.
const UnicodeString& PositionalWord(const TQEVCLICommandLineOptions& Options, int32_t N);
// The same as given, for a word that names a file.
UnicodeString PositionalWordAsGiven(const TQEVCLICommandLineOptions& Options, int32_t N);

// Args[0] is the program. Fills Options and WordCount (the number of
// positional words); false on a bad command line, with cclo_ErrorText left
// as the last option check set it.
bool ParseCommandLineOptions(const std::vector<UnicodeString>& Args, TQEVCLICommandLineOptions& Options,
                             int32_t& WordCount);

// ---- Property flags of the commands (bit numbers) ----
namespace cmdflag {
constexpr uint64_t Bit(int N) {
  return uint64_t{1} << N;
}
constexpr uint64_t ReadConfig = Bit(1);
constexpr uint64_t LightRunner = Bit(2);
constexpr uint64_t LogToFile = Bit(4);
constexpr uint64_t Word2NotEmpty = Bit(5);
constexpr uint64_t NoServerChecks = Bit(9);
constexpr uint64_t Word3NotEmpty = Bit(10);
constexpr uint64_t Words1Cfg2 = Bit(11);
constexpr uint64_t Words2Cfg3 = Bit(12);
constexpr uint64_t NoManagerChecks = Bit(13);
constexpr uint64_t NoProxyChecks = Bit(14);
constexpr uint64_t NoWriteChecks = Bit(15);
constexpr uint64_t ManagerChecksAlways = Bit(16);
constexpr uint64_t Words3Cfg4 = Bit(17);
constexpr uint64_t AccountChecks = Bit(26);
constexpr uint64_t ReaderFlag1 = Bit(27);
constexpr uint64_t ReaderFlag2 = Bit(28);
constexpr uint64_t ChannelPortChecks = Bit(29);
constexpr uint64_t ChannelMustBeEnabled = Bit(30);
constexpr uint64_t ChannelOff = Bit(31);
constexpr uint64_t Banner = Bit(32);
constexpr uint64_t CheckRadioLines = Bit(33);
constexpr uint64_t ShowSummary = Bit(34);
constexpr uint64_t Words4Cfg5 = Bit(35);
constexpr uint64_t Word4NotEmpty = Bit(36);
constexpr uint64_t AtLeast2Words = Bit(38);
constexpr uint64_t Word2IsTime = Bit(39);
constexpr uint64_t CheckNoSoundList = Bit(40);
// The bits that carry the manager flag values 1, 2, 4 ... 128, in that order.
constexpr std::array<int, 8> ManagerFlagBits = {3, 6, 7, 8, 18, 19, 20, 37};
}  // namespace cmdflag

// The manager's flags from a command's flags (value 2: no manager).
uint32_t ManagerFlagsOfCommand(uint64_t Flags);
constexpr uint32_t QEVManagerFlagNoManager = 2;
// The configuration reader's flags from a command's flags.
uint32_t ReaderFlagsOfCommand(uint64_t Flags);

// What runs a command once the program is prepared. Returns the exit code,
// or -1 when the command leaves it undecided (the program then ends with 0).
using TQEVConsoleCommandProc = int (*)(TQEVConsoleContext& Ctx);

struct TCommandRecord {
  TQEVCommandLineCommand Cmd;
  const char16_t* N;  // canonical name
  uint64_t Flags;
  TQEVConsoleCommandProc Run;
};

constexpr int QEVCommandRecordCount = 81;
extern const std::array<TCommandRecord, QEVCommandRecordCount> QEVCommandRecords;

// The record of a command; nullptr for rrc_UNKNOWN.
const TCommandRecord* FindCommandRecord(TQEVCommandLineCommand Cmd);

// The most positional words (the command word included) a command with these
// flags takes: the words it needs, and its configuration file after them.
int32_t MaxPositionalWords(uint64_t Flags);

// Maps the command word onto its command, checks the positional words and
// fills cclo_ConfigIdx and cclo_TimeInterval; more words than the command
// takes fail with cclo_ErrorText saying so. True with rrc_UNKNOWN when no
// command word was given.
bool ResolveCommandWord(int32_t WordCount, TQEVCLICommandLineOptions& Options, TQEVCommandLineCommand& Cmd,
                        uint64_t& Flags, UnicodeString& CanonicalName);

// The positional words that hold a secret: setauthpass's password, and
// setparameter's value for a key that holds a password.
std::vector<int32_t> SecretWordsOfCommand(TQEVCommandLineCommand Cmd, const TQEVCLICommandLineOptions& Options);
// Overwrites with zero bytes, in place, the arguments of argv that carry the
// positional words Words, so that the command line other users read in
// /proc/PID/cmdline no longer shows them. Args are argv's texts as parsed;
// an argument that does not read as its word is left alone.
void WipePositionalWords(int argc, char** argv, const std::vector<UnicodeString>& Args, int32_t WordCount,
                         const TQEVCLICommandLineOptions& Options, const std::vector<int32_t>& Words);

// Overwrites with zero bytes every argument after the program's name.
void WipeArguments(int argc, char** argv);

// ---- Texts ----
// The banner line naming the platform and the revision.
extern const char* const QEVConsoleBanner;
// The help line of a command (without the examples of checkinput); nullptr
// for commands that have none.
const char* CommandHelpText(TQEVCommandLineCommand Cmd);
// Every line of the full help after the banner, in order. ProgramName is the
// program's file name without its directory.
std::vector<std::string> FullHelpLines(const std::string& ProgramName);
// The lines of the usage error.
std::vector<std::string> UsageErrorLines(const std::string& ProgramName, const UnicodeString& ErrorText);
// The banner followed by the "Site: ", "Origin: " and "E-Mail: " lines.
std::vector<std::string> BannerLines();

}  // namespace qev
