/*
 * Parses the console program's command line into flags and positional words, maps the first word
 * to a command record, and checks the other words against that record's flag bits.
 * ParseCommandLineOptions runs first and fills TQEVCLICommandLineOptions and the word count.
 * ResolveCommandWord then looks the word up in QEVCommandRecords, sets the index of the
 * configuration word, checks word counts, empty words and a time word, and stores the parsed
 * duration. SecretWordsOfCommand gives 1-based word numbers in the form WipePositionalWords takes
 * to zero them in argv, while WipeArguments zeroes every argument. The help texts serve both the
 * help output and the usage quoted in ResolveCommandWord's errors.
 */
#include "console/tuq_qev_cli_cmdline.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "console/tuq_qev_cli_diag.h"
#include "console/tuq_qev_cli_main.h"
#include "console/tuq_qev_cli_params.h"
#include "console/tuq_qev_command_client.h"
#include "console/tuq_qev_hash.h"
#include "console/tuq_tgetopt.h"
#include "lib/tuq_codepages.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_strutils.h"
#include "net/tuq_qev_funcs.h"
#include "net/tuq_qev_utils.h"

namespace qev {

// Word numbers count the command word as 1, so N=2 is the first word after it. Numbers outside
// 1..5 get a function-local static empty string, so the caller always receives a reference that
// stays valid after the call.
const UnicodeString& PositionalWord(const TQEVCLICommandLineOptions& Options, int32_t N) {
  static const UnicodeString Empty;
  switch (N) {
    case 1:
      return Options.cclo_Par1;
    case 2:
      return Options.cclo_Par2;
    case 3:
      return Options.cclo_Par3;
    case 4:
      return Options.cclo_Par4;
    case 5:
      return Options.cclo_Par5;
    default:
      return Empty;
  }
}

// Returns a copy of the word as G.GetRemainAsGiven gave it, which ParseCommandLineOptions keeps
// apart from cclo_Par1..cclo_Par5. Any N outside 1..size of cclo_ParAsGiven yields an empty
// string, not an out-of-range read.
UnicodeString PositionalWordAsGiven(const TQEVCLICommandLineOptions& Options, int32_t N) {
  if (N < 1 || N > static_cast<int32_t>(Options.cclo_ParAsGiven.size())) return {};
  // The stored list is zero-based, so N=1 reads element 0.
  return Options.cclo_ParAsGiven[static_cast<size_t>(N - 1)];
}

namespace {

// Accepts only 1 to 10 ASCII decimal digits, with no sign or blanks, whose value lies in
// 1..QEVMaxMeterWidth. Width is written only on success, so a refused value leaves the earlier
// width in place. Example: "80" gives 80, while "0", "+5" and " 8" are refused.
bool ParseWidth(const UnicodeString& Text, int32_t& Width) {
  // Ten digits at most is at most 9999999999, which fits int64_t, so from_chars cannot overflow
  // and the range test below decides alone.
  if (Text.empty() || Text.size() > 10) return false;
  std::string Digits;
  for (char16_t Ch : Text) {
    // Each UTF-16 unit is narrowed to char only after this test, so no non-ASCII unit can turn
    // into a digit by the cast.
    if (Ch < u'0' || Ch > u'9') return false;
    Digits.push_back(static_cast<char>(Ch));
  }
  int64_t Value = 0;
  const auto R = std::from_chars(Digits.data(), Digits.data() + Digits.size(), Value);
  if (R.ec != std::errc() || Value < 1 || Value > QEVMaxMeterWidth) return false;
  Width = static_cast<int32_t>(Value);
  return true;
}

// -m linear or -m human (any abbreviation, any case); any other value is
// refused, so a mistyped one is not silently without effect.
bool ApplyMeterMode(const UnicodeString& Text, TQEVAudioScaleMode& Mode) {
  // Trimmed and lowered first, so " Hum" matches as well as "human". The test asks whether the
  // full word starts with V, so "l" to "linear" select linear, while a longer text such as
  // "linears" matches neither.
  const UnicodeString V = AsciiLowerCaseUnicode(TrimWhiteSpace(Text));
  // The empty check is needed because every string starts with the empty string: a blank value
  // would otherwise select linear silently.
  if (!V.empty() && UnicodeString(u"linear").starts_with(V))
    Mode = fasm_Linear;
  else if (!V.empty() && UnicodeString(u"human").starts_with(V))
    Mode = fasm_Human;
  else
    return false;
  return true;
}

// The first of -u, -a or -o wins, and any second one fails, even a repeat of the same flag. The
// error text is written before the test so that a false return can go straight back to the caller
// with the reason in place. This relies on cclo_Charset reading ccs_UNKNOWN until a charset flag
// is applied.
bool SetCharset(TQEVCLICommandLineOptions& Options, TQEVConsoleCharset Charset) {
  Options.cclo_ErrorText = u"Multiple charset definitions";
  if (Options.cclo_Charset != ccs_UNKNOWN) return false;
  Options.cclo_Charset = Charset;
  return true;
}

}  // namespace

// Reads flags with TGetopt, then stores the first five remaining words and the count of all of
// them. It returns false on an unhandled flag, a refused value, or any std::exception, with
// cclo_ErrorText holding whatever reason was set last. -h ends parsing at once with the single
// word "help".
bool ParseCommandLineOptions(const std::vector<UnicodeString>& Args, TQEVCLICommandLineOptions& Options,
                             int32_t& WordCount) {
  // Resetting first means nothing from an earlier call survives. On a false return Options holds
  // only what was read up to the failure.
  Options = TQEVCLICommandLineOptions{};
  WordCount = 0;
  try {
    // The letters followed by ':' (r, c, w, m, 9) are the ones whose case reads G.Argument(); h,
    // u, o and a take no value.
    TGetopt G(Args, u"r:c:w:m:9:huoa");
    // Each long name maps onto a short letter, so both spellings reach the same case below; -r, -u
    // and -c each have two long names.
    G.AddLongOption(u"oem", u'o');
    G.AddLongOption(u"ansi", u'a');
    G.AddLongOption(u"deli", u'r');
    G.AddLongOption(u"delimiter", u'r');
    G.AddLongOption(u"utf", u'u');
    G.AddLongOption(u"utf8", u'u');
    G.AddLongOption(u"cfg", u'c');
    G.AddLongOption(u"config", u'c');
    G.AddLongOption(u"width", u'w');
    G.AddLongOption(u"meter", u'm');
    G.AddLongOption(u"audio-init-catch-std", u'9');
    G.AddLongOption(u"help", u'h');
    // Any option letter not listed below falls to the default case and makes the whole parse fail.
    while (G.getopt()) {
      switch (G.Option()) {
        case u'9':
          // Stored as given; this function does not check the file name.
          Options.cclo_CatchAudioInit_FileName = G.Argument();
          break;
        case u'm':
          // The text quotes the value and is built before the test, then cleared on success, so a
          // later failure that sets no text of its own does not show a stale meter complaint.
          Options.cclo_ErrorText = u"Invalid meter value \"" + G.Argument() + u"\": linear or human";
          if (!ApplyMeterMode(G.Argument(), Options.cclo_MeterMode)) return false;
          Options.cclo_ErrorText.clear();
          break;
        case u'u':
          // -u, -a and -o share one slot through SetCharset, so mixing them fails as well.
          if (!SetCharset(Options, ccs_UTF8)) return false;
          break;
        case u'a':
          if (!SetCharset(Options, ccs_ANSI)) return false;
          break;
        case u'o':
          if (!SetCharset(Options, ccs_OEM)) return false;
          break;
        case u'c':
          Options.cclo_OptConfig = G.Argument();  // a name: nothing trimmed
          break;
        case u'h':
          // Returns before the remaining flags and words are read, so cclo_Par2..cclo_Par5 stay
          // empty and WordCount is 1 whatever else was given.
          Options.cclo_Par1 = u"help";
          WordCount = 1;
          return true;
        case u'r':
          // The boolean records that -r appeared at all, separately from the character that
          // ParseEscapedChar derives from the argument.
          Options.cclo_Set_ListDelimiter = true;
          Options.cclo_ListDelimiter = ParseEscapedChar(G.Argument(), u';');
          break;
        case u'w':
          Options.cclo_ErrorText = u"Invalid width value";
          // On failure cclo_Width keeps its earlier value, because ParseWidth writes only on
          // success.
          if (!ParseWidth(G.Argument(), Options.cclo_Width)) return false;
          break;
        default:
          return false;
      }
    }
    // WordCount counts every remaining word, even beyond five; only five are kept, and
    // ResolveCommandWord uses the full count to refuse too many words.
    WordCount = G.RemainCount();
    Options.cclo_Par1 = G.GetRemain(0);
    Options.cclo_Par2 = G.GetRemain(1);
    Options.cclo_Par3 = G.GetRemain(2);
    Options.cclo_Par4 = G.GetRemain(3);
    Options.cclo_Par5 = G.GetRemain(4);
    for (int32_t i = 0; i < 5; ++i) Options.cclo_ParAsGiven[static_cast<size_t>(i)] = G.GetRemainAsGiven(i);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Packs selected bits of the 64-bit command flags into a dense mask: result bit i is set when the
// bit numbered ManagerFlagBits[i] is set in Flags. For example, if ManagerFlagBits held {3, 7} and
// Flags had only bit 7, the result would be 2. The shift needs ManagerFlagBits to have at most 32
// entries.
uint32_t ManagerFlagsOfCommand(uint64_t Flags) {
  uint32_t Result = 0;
  for (size_t i = 0; i < cmdflag::ManagerFlagBits.size(); ++i)
    if (Flags & cmdflag::Bit(cmdflag::ManagerFlagBits[i])) Result |= uint32_t{1} << i;
  return Result;
}

// The two reader bits map to result bits 0 and 1, so the result is always 0..3.
uint32_t ReaderFlagsOfCommand(uint64_t Flags) {
  uint32_t Result = 0;
  if (Flags & cmdflag::ReaderFlag1) Result |= 1;
  if (Flags & cmdflag::ReaderFlag2) Result |= 2;
  return Result;
}

// Flags of the remote commands by the positional words they take.
namespace {
// Records that share one of these masks go through the same word checks in ResolveCommandWord, so
// a change here changes every command that uses it.
constexpr uint64_t kRemote0 = 0x6000EACE;        // no parameter, configuration as word 2
constexpr uint64_t kRemote1 = 0x6000F2EE;        // one parameter, configuration as word 3
constexpr uint64_t kRemote1Empty = 0x6000F2CE;   // the same, the parameter may be empty
constexpr uint64_t kRemote2 = 0x6002E6EE;        // two parameters, configuration as word 4
constexpr uint64_t kRemote2Time = 0x806002E6EE;  // the same, word 2 a time
constexpr uint64_t kRemote3Time = 0x986000E6EE;  // three parameters, word 2 a time, configuration as word 5
constexpr uint64_t kFileName = 0x9800EACE;       // the file-name commands
constexpr uint64_t kAudioList = 0x80000044;      // the device listings
constexpr uint64_t kPort = 0xEA02;               // the port commands
constexpr uint64_t kParam3 = 0x2E620;            // get, clear and delete parameter
}  // namespace

// Each record ties a command value to its canonical word N, its flag mask and the Cmd_ entry named
// last. Cmd_Remote, Cmd_Charsets and Cmd_Run serve several commands each, so the command value,
// not the entry, is what separates those commands. More entries than QEVCommandRecordCount will
// not compile, while fewer leave value-initialised records at the end. FindCommandRecord returns
// the first match, so each command should appear only once.
const std::array<TCommandRecord, QEVCommandRecordCount> QEVCommandRecords = {{
    {rrc_CHECKRATE, u"checkrate", 0x8000E2E0, Cmd_CheckRate},
    {rrc_CHECKRATECFG, u"checkrateconfig", 0x8800EAC2, Cmd_CheckRateCfg},
    {rrc_CHECKINPUT, u"checkinput", 0x20881CF3A3, Cmd_CheckInput},
    {rrc_AUDIOLVL, u"audiolevel", 0x881CEB83, Cmd_AudioLevel},
    {rrc_AUDIOLVLGAIN, u"audiolevelgain", 0x881CEB83, Cmd_AudioLevelGain},
    {rrc_AUDIOSPEEDCFG, u"audiospeedconfig", 0x881CEBCE, Cmd_AudioSpeedCfg},
    {rrc_SETAUTHPASS, u"setauthpass", 0x8000F2EC, Cmd_SetAuthPass},
    {rrc_SETMANAGER, u"setmanager", 0x8002E6EC, Cmd_SetManager},
    {rrc_REGISTER, u"register", 0x84018A8A, Cmd_Register},
    {rrc_DYNPASS, u"dynpass", 0x8401088A, Cmd_DynPass},
    {rrc_RADIO, u"radio", 0x80000004, Cmd_Radio},
    {rrc_DOWN, u"down", 0x28000EA06, Cmd_Down},
    {rrc_AUDIO, u"audio", kAudioList, Cmd_Audio},
    {rrc_AUDIOCFG, u"audioconfig", kAudioList, Cmd_AudioConfig},
    {rrc_PUBLIC, u"public", kRemote1, Cmd_Remote},
    {rrc_PRIVATE, u"private", kRemote2, Cmd_Remote},
    {rrc_CARRIER_ON, u"carrieron", kRemote0, Cmd_Remote},
    {rrc_CARRIER_OFF, u"carrieroff", kRemote0, Cmd_Remote},
    {rrc_PORT_AMPLITUDE, u"amplitudeport", kPort, Cmd_AmplitudePort},
    {rrc_INPUT_AUDIO, u"inaudio", kAudioList, Cmd_InputAudio},
    {rrc_OUTPUT_AUDIO, u"outaudio", kAudioList, Cmd_OutputAudio},
    {rrc_DYNPASSFILENAME, u"dynpassfilename", kFileName, Cmd_DynPassFileName},
    {rrc_BACKUPFILENAME, u"backupfilename", kFileName, Cmd_BackupFileName},
    {rrc_SERVERLEVEL, u"serverlevel", 0x8804EB83, Cmd_ServerLevel},
    {rrc_CHARSETS, u"charsets", 0x0, Cmd_Charsets},
    {rrc_ANSI, u"ansi", 0x0, Cmd_Charsets},
    {rrc_OEM, u"oem", 0x0, Cmd_Charsets},
    {rrc_DAEMON_PTT_ON, u"pttenable", kRemote0, Cmd_Remote},
    {rrc_DAEMON_PTT_OFF, u"pttdisable", kRemote0, Cmd_Remote},
    {rrc_DAEMON_PTT_STATUS, u"pttstatus", kRemote0, Cmd_Remote},
    {rrc_DAEMON_COS_ON, u"cosenable", kRemote0, Cmd_Remote},
    {rrc_DAEMON_COS_OFF, u"cosdisable", kRemote0, Cmd_Remote},
    {rrc_DAEMON_COS_STATUS, u"cosstatus", kRemote0, Cmd_Remote},
    {rrc_DAEMON_RADIO_ON, u"radioenable", kRemote0, Cmd_Remote},
    {rrc_DAEMON_RADIO_OFF, u"radiodisable", kRemote0, Cmd_Remote},
    {rrc_DAEMON_RADIO_STATUS, u"radiostatus", kRemote0, Cmd_Remote},
    {rrc_DAEMON_BUFFERS, u"buffers", kRemote0, Cmd_Remote},
    {rrc_DAEMON_DISCONNECT_ALL, u"disconnect", kRemote0, Cmd_Remote},
    {rrc_DAEMON_WORK_START, u"workstart", kRemote0, Cmd_Remote},
    {rrc_DAEMON_WORK_STOP, u"workstop", kRemote0, Cmd_Remote},
    {rrc_DAEMON_WORK_STATUS, u"workstatus", kRemote0, Cmd_Remote},
    {rrc_DAEMON_MODE_CONN_ENABLE, u"connenable", kRemote0, Cmd_Remote},
    {rrc_DAEMON_MODE_CONN_DISABLE, u"conndisable", kRemote0, Cmd_Remote},
    {rrc_DAEMON_MODE_CONN_STATUS, u"connstatus", kRemote0, Cmd_Remote},
    {rrc_DAEMON_MODE_TALK_ENABLE, u"talkenable", kRemote0, Cmd_Remote},
    {rrc_DAEMON_MODE_TALK_DISABLE, u"talkdisable", kRemote0, Cmd_Remote},
    {rrc_DAEMON_MODE_TALK_STATUS, u"talkstatus", kRemote0, Cmd_Remote},
    {rrc_DAEMON_MOVE_CLIENT, u"move", kRemote2, Cmd_Remote},
    {rrc_DAEMON_MOVE_CLIENT_TEMP, u"movetemp", kRemote3Time, Cmd_Remote},
    {rrc_DAEMON_RIGHT_ADD, u"rightadd", kRemote1, Cmd_Remote},
    {rrc_DAEMON_RIGHT_DEL, u"rightdel", kRemote1, Cmd_Remote},
    {rrc_DAEMON_RIGHT_MARK, u"rightmark", kRemote1, Cmd_Remote},
    {rrc_DAEMON_RIGHT_UNMARK, u"rightunmark", kRemote1, Cmd_Remote},
    {rrc_DAEMON_ADMIN_ADD, u"adminadd", kRemote1, Cmd_Remote},
    {rrc_DAEMON_ADMIN_DEL, u"admindel", kRemote1, Cmd_Remote},
    {rrc_DAEMON_MUTE, u"mute", kRemote1, Cmd_Remote},
    {rrc_DAEMON_MUTE_TEMP, u"mutetemp", kRemote2Time, Cmd_Remote},
    {rrc_DAEMON_UNMUTE, u"unmute", kRemote1, Cmd_Remote},
    {rrc_DAEMON_BLOCK, u"block", kRemote1, Cmd_Remote},
    {rrc_DAEMON_BLOCK_TEMP, u"blocktemp", kRemote2Time, Cmd_Remote},
    {rrc_DAEMON_UNBLOCK, u"unblock", kRemote1, Cmd_Remote},
    {rrc_DAEMON_NOTICE_SET, u"noticeset", kRemote1Empty, Cmd_Remote},
    {rrc_DAEMON_NOTICE_CLEAR, u"noticeclear", kRemote0, Cmd_Remote},
    {rrc_DAEMON_LISTALL, u"list", kRemote0, Cmd_Remote},
    {rrc_DAEMON_REOPENLOG, u"dreopenlog", kRemote0, Cmd_Remote},
    {rrc_DAEMON_STOP, u"dstop", kRemote0, Cmd_Remote},
    {rrc_DAEMON_UPTIME, u"uptime", kRemote0, Cmd_Remote},
    {rrc_DAEMON_LOGTEXT, u"logtext", kRemote1Empty, Cmd_Remote},
    {rrc_DAEMON_PID, u"dpid", kRemote0, Cmd_Remote},
    {rrc_DAEMON_NETWORKS, u"networks", kRemote0, Cmd_Remote},
    {rrc_DAEMON_NETWORK, u"network", kRemote0, Cmd_Remote},
    {rrc_PORT_COMMAND, u"commandport", kPort, Cmd_CommandPort},
    {rrc_PARAM_GET, u"getparameter", kParam3, Cmd_ParamGet},
    {rrc_PARAM_SET, u"setparameter", 0x80000E620, Cmd_ParamSet},
    {rrc_PARAM_DEL, u"deleteparameter", kParam3, Cmd_ParamDelete},
    {rrc_PARAM_CLEAR, u"clearparameter", kParam3, Cmd_ParamClear},
    {rrc_RUN, u"run", 0x10724000812, Cmd_Run},
    {rrc_DEBUG, u"debug", 0x10724000802, Cmd_Run},
    {rrc_HELP, u"help", 0x100000004, Cmd_Help},
    {rrc_SERVERID, u"serverid", 0x4080000024, Cmd_ServerId},
    {rrc_LOGFILENAME, u"logfilename", kFileName, Cmd_LogFileName},
}};

// Linear scan in table order; returns the first record whose Cmd matches, or nullptr when none
// does.
const TCommandRecord* FindCommandRecord(TQEVCommandLineCommand Cmd) {
  for (const TCommandRecord& R : QEVCommandRecords)
    if (R.Cmd == Cmd) return &R;
  return nullptr;
}

// Gives the highest word count, command word included, that any set bit allows. It starts at 1, so
// a mask with none of these bits lets the command take no words after itself. Example: Words2Cfg3
// and Word3NotEmpty together give max(1, 3, 3) = 3.
int32_t MaxPositionalWords(uint64_t Flags) {
  int32_t Max = 1;
  struct TTake {
    uint64_t Bit;
    int32_t Words;
  };
  // The configuration file after the words a command needs, and the words
  // that must not be empty.
  static constexpr TTake Takes[] = {{cmdflag::Words1Cfg2, 2},    {cmdflag::Words2Cfg3, 3},
                                    {cmdflag::Words3Cfg4, 4},    {cmdflag::Words4Cfg5, 5},
                                    {cmdflag::Word2NotEmpty, 2}, {cmdflag::AtLeast2Words, 2},
                                    {cmdflag::Word3NotEmpty, 3}, {cmdflag::Word4NotEmpty, 4}};
  // Taking the maximum means a bit with a lower count never lowers the limit set by another bit.
  for (const TTake& T : Takes)
    if (Flags & T.Bit) Max = std::max(Max, T.Words);
  return Max;
}

// Checks run in a fixed order: lookup, required counts and configuration index, maximum count,
// configuration clash, non-empty words, at least two words, then the time word. Cmd is set only at
// the very end. On failure Flags and CanonicalName may already hold the found record's values, and
// cclo_ConfigIdx may already be set.
bool ResolveCommandWord(int32_t WordCount, TQEVCLICommandLineOptions& Options, TQEVCommandLineCommand& Cmd,
                        uint64_t& Flags, UnicodeString& CanonicalName) {
  CanonicalName.clear();
  Options.cclo_ConfigIdx = 0;
  Cmd = rrc_UNKNOWN;
  Flags = cmdflag::LightRunner;
  // With no command word this is a success that leaves Cmd at rrc_UNKNOWN and Flags at
  // LightRunner, so callers must tell this case apart by Cmd.
  if (Options.cclo_Par1.empty()) return true;
  // Set before the lookup, so both the unknown-word failure and the missing-record failure return
  // with CanonicalName "help".
  CanonicalName = u"help";
  const TQEVCommandLineCommand Found = FindCommandWord(Options.cclo_Par1);
  if (Found == rrc_UNKNOWN) {
    Options.cclo_ErrorText = u"Unknown command word \"" + Options.cclo_Par1 + u"\"";
    return false;
  }
  const TCommandRecord* Rec = FindCommandRecord(Found);
  // A known word with no record fails without setting any error text.
  if (Rec == nullptr) return false;
  Flags = Rec->Flags;
  CanonicalName = Rec->N;

  struct TWordRule {
    uint64_t Bit;
    int32_t Needs;
  };
  // Needs is how many words, the command included, come before the configuration word; any word
  // beyond them is taken as the configuration.
  static constexpr TWordRule Rules[] = {
      {cmdflag::Words1Cfg2, 1}, {cmdflag::Words2Cfg3, 2}, {cmdflag::Words3Cfg4, 3}, {cmdflag::Words4Cfg5, 4}};
  // What the command takes, from its help line (" name words - what it does").
  UnicodeString Usage;
  // Example: " setauthpass password [config] - update static password" is cut at the first " - "
  // and trimmed, giving " (setauthpass password [config])". A command with no help text gets an
  // empty Usage, so its errors end without it.
  if (const char* Help = CommandHelpText(Found)) {
    std::string Line = Help;
    const size_t Dash = Line.find(" - ");
    if (Dash != std::string::npos) Line.resize(Dash);
    Usage = u" (" + WidenAnsiToUnicode(TrimAnsi(Line)) + u")";
  }
  for (const TWordRule& R : Rules) {
    if (!(Flags & R.Bit)) continue;
    // The counts include the command word, and the message subtracts one. With Needs 2 and
    // WordCount 1, the error reads "it needs 1 after it, 0 given".
    if (WordCount < R.Needs) {
      Options.cclo_ErrorText = u"too few words for \"" + Options.cclo_Par1 + u"\": it needs " +
                               IntToUnicodeStr(R.Needs - 1) + u" after it, " + IntToUnicodeStr(WordCount - 1) +
                               u" given" + Usage;
      return false;
    }
    // Example: with Needs 2 and three words, cclo_ConfigIdx becomes 3, so the third word names the
    // configuration. If several rule bits are set, the last matching rule decides.
    if (WordCount > R.Needs) Options.cclo_ConfigIdx = R.Needs + 1;
  }
  // The limit includes the optional configuration word, so Words2Cfg3 allows three words.
  const int32_t MaxWords = MaxPositionalWords(Flags);
  if (WordCount > MaxWords) {
    // Takes counts only the words after the command. With MaxWords 1 and WordCount 2, the message
    // reads "it takes none after it, 1 given".
    const int32_t Takes = MaxWords - 1;
    Options.cclo_ErrorText = u"too many words for \"" + Options.cclo_Par1 + u"\": it takes " +
                             (Takes == 0 ? UnicodeString(u"none") : u"at most " + IntToUnicodeStr(Takes)) +
                             u" after it, " + IntToUnicodeStr(WordCount - 1) + u" given";
    return false;
  }
  // A configuration given both as a word and with -c is refused rather than one being chosen.
  if (Options.cclo_ConfigIdx > 0 && !Options.cclo_OptConfig.empty()) {
    Options.cclo_ErrorText = u"Ambiguous config file name";
    return false;
  }
  // N counts the command word as 1, so Word2NotEmpty tests the first word after it, and the
  // message reports N - 1.
  for (const auto& [Bit, N] : {std::pair(cmdflag::Word2NotEmpty, 2), std::pair(cmdflag::Word3NotEmpty, 3),
                               std::pair(cmdflag::Word4NotEmpty, 4)}) {
    if (!(Flags & Bit) || !PositionalWord(Options, N).empty()) continue;
    Options.cclo_ErrorText = u"word " + IntToUnicodeStr(N - 1) + u" after \"" + Options.cclo_Par1 +
                             u"\" is empty or missing" + Usage;
    return false;
  }
  // AtLeast2Words also raises MaxPositionalWords to 2, so such a command takes exactly one word
  // after itself unless other bits allow more.
  if ((Flags & cmdflag::AtLeast2Words) && WordCount < 2) {
    Options.cclo_ErrorText = u"too few words for \"" + Options.cclo_Par1 + u"\": it needs one after it" + Usage;
    return false;
  }
  // The error text is set first so that either failure below returns with it in place, and Cmd
  // stays rrc_UNKNOWN.
  if (Flags & cmdflag::Word2IsTime) {
    Options.cclo_ErrorText = u"Invalid time";
    TQEVDurationParts Parts;
    if (!ParseDuration(Options.cclo_Par2, Parts)) return false;
    const int64_t Seconds = DurationToSeconds(Parts);
    // 1 << 31 is 2147483648, so the largest accepted interval is 2147483647 seconds, which still
    // fits a signed 32-bit value.
    if (Seconds < 0 || Seconds >= (int64_t{1} << 31)) return false;
    Options.cclo_TimeInterval = Seconds;
  }
  Cmd = Found;
  return true;
}

// Word numbers count the command as 1. For setauthpass, word 2 is the password; for setparameter,
// word 4 is the value, but only when IsSecretKey accepts the section and parameter in words 2 and
// 3. Every other command gets an empty list.
std::vector<int32_t> SecretWordsOfCommand(TQEVCommandLineCommand Cmd, const TQEVCLICommandLineOptions& Options) {
  switch (Cmd) {
    case rrc_SETAUTHPASS:
      return {2};
    case rrc_PARAM_SET:
      if (IsSecretKey(Options.cclo_Par2, Options.cclo_Par3)) return {4};
      return {};
    default:
      return {};
  }
}

// Zeroes selected argv strings in place. Nothing happens unless argv is non-null, argc equals
// Args.size() so indices line up, and 1 <= WordCount < argc, leaving argv[0] in front of the
// words. Example: argc 5 and WordCount 2 give FirstWord 3, so word 2 is argv[4].
void WipePositionalWords(int argc, char** argv, const std::vector<UnicodeString>& Args, int32_t WordCount,
                         const TQEVCLICommandLineOptions& Options, const std::vector<int32_t>& Words) {
  if (argv == nullptr || static_cast<size_t>(argc) != Args.size() || WordCount < 1 || WordCount >= argc) return;
  // Options end at the first positional word, so the words are the last
  // WordCount arguments.
  const int FirstWord = argc - WordCount;
  for (const int32_t N : Words) {
    // Numbers outside the words actually given are skipped, for example word 4 when only three
    // words are present.
    if (N < 1 || N > WordCount) continue;
    const int i = FirstWord + N - 1;
    // The trimmed argument must still equal the parsed word, which confirms the index points at
    // that word before anything is erased.
    if (argv[i] == nullptr || TrimWhiteSpace(Args[static_cast<size_t>(i)]) != PositionalWord(Options, N)) continue;
    // Only strlen bytes are zeroed and the terminator stays, so the string reads as empty without
    // writing past its end.
    std::memset(argv[i], 0, std::strlen(argv[i]));
  }
}

// Starts at index 1, so the program name in argv[0] is kept, and null entries are skipped.
void WipeArguments(int argc, char** argv) {
  if (argv == nullptr) return;
  for (int i = 1; i < argc; ++i)
    if (argv[i] != nullptr) std::memset(argv[i], 0, std::strlen(argv[i]));
}

// ---- Texts ----

const char* const QEVConsoleBanner = "QEVClient-console (Linux) revision 7312";

// Each text has the layout " name words - description". ResolveCommandWord cuts the text at the
// first " - ", so the usage part must not contain that sequence. Commands with no text here, such
// as buffers, workstart, oem and the two port commands, get nullptr.
const char* CommandHelpText(TQEVCommandLineCommand Cmd) {
  switch (Cmd) {
    case rrc_CHECKRATE:
      return " checkrate audiodevicename - check samplerates for certain audio device";
    case rrc_CHECKRATECFG:
      return " checkrateconfig [config] - check samplerates for audio devices from configuration file";
    case rrc_CHECKINPUT:
      return " checkinput interfacetype:devicename[:inputwire] [config] - check input wires; input audio must be set";
    case rrc_AUDIOLVL:
      return " audiolevel [config] - check input audio levels with settings from configuration file";
    case rrc_AUDIOLVLGAIN:
      return " audiolevelgain [config] - check input audio gained levels with settings from configuration file";
    case rrc_AUDIOSPEEDCFG:
      return " audiospeedconfig [config] - measure audio start/stop time for audio devices from configuration file";
    case rrc_SETAUTHPASS:
      return " setauthpass password [config] - update static password";
    case rrc_SETMANAGER:
      return " setmanager address port [config] - update manager address and port";
    case rrc_REGISTER:
      return " register [config] - [re]register QEV account";
    case rrc_DYNPASS:
      return " dynpass [config] - forced request for dynamic password";
    case rrc_RADIO:
      return " radio - list of supported interfaces for radio";
    case rrc_DOWN:
      return " down [config] - forced deactivate output control lines PTT,LIGHT,STATIC,CONNECT";
    case rrc_AUDIO:
      return " audio - list of supported audio devices";
    case rrc_AUDIOCFG:
      return " audioconfig - list of supported audio devices; for configuration file";
    case rrc_PUBLIC:
      return " public \"public text\" [config] - send a public message to the connected network";
    case rrc_PRIVATE:
      return " private <clientid> \"private text\" [config] - send a private message to the client <clientid> on the "
             "connected network";
    case rrc_CARRIER_ON:
      return " carrieron [config] - turn carrier on with radio infterface CTRL";
    case rrc_CARRIER_OFF:
      return " carrieroff [config] - turn carrier off with radio infterface CTRL";
    case rrc_INPUT_AUDIO:
      return " inaudio - list of supported input(capture) audio devices";
    case rrc_OUTPUT_AUDIO:
      return " outaudio - list of supported output(playback) audio devices";
    case rrc_DYNPASSFILENAME:
      return " dynpassfilename [config] - show fact dynamic password file name";
    case rrc_BACKUPFILENAME:
      return " backupfilename [config] - show fact backup servers file name";
    case rrc_SERVERLEVEL:
      return " serverlevel [config] - check audio levels for server with full audio settings from configuration file";
    case rrc_CHARSETS:
      return " charsets - list of charsets supported by your MS Windows";
    case rrc_ANSI:
      return " qevcharset, ansi - name of MS Windows default ANSI encoding used as QEV ANSI charset name";
    case rrc_DAEMON_PTT_ON:
      return " pttenable [config] - start PTT control on running daemon";
    case rrc_DAEMON_PTT_OFF:
      return " pttdisable [config] - stop PTT control on running daemon";
    case rrc_DAEMON_PTT_STATUS:
      return " pttstatus [config] - get PTT control status on running daemon";
    case rrc_DAEMON_COS_ON:
      return " cosenable [config] - start carrier detection on running daemon";
    case rrc_DAEMON_COS_OFF:
      return " cosdisable [config] - stop carrier detection on running daemon";
    case rrc_DAEMON_COS_STATUS:
      return " cosstatus [config] - get carrier detection status on running daemon";
    case rrc_DAEMON_RADIO_ON:
      return " radioenable [config] - start carrier detection and PTT control on running daemon";
    case rrc_DAEMON_RADIO_OFF:
      return " radiodisable [config] - stop carrier detection and PTT control on running daemon";
    case rrc_DAEMON_RADIO_STATUS:
      return " radiostatus [config] - get carrier detection and PTT control status on running daemon";
    case rrc_DAEMON_DISCONNECT_ALL:
      return " disconnect [config] - disconnect from server and reconnect";
    case rrc_DAEMON_MODE_CONN_ENABLE:
      return " connenable [config] - enable connect only for the clients from access list";
    case rrc_DAEMON_MODE_CONN_DISABLE:
      return " conndisable [config] - disable connect only for the clients from access list";
    case rrc_DAEMON_MODE_TALK_ENABLE:
      return " talkenable [config] - enable to speak only marked clients from access list";
    case rrc_DAEMON_MODE_TALK_DISABLE:
      return " talkdisable [config] - disable to speak only marked clients from access list";
    case rrc_DAEMON_RIGHT_ADD:
      return " rightadd <email> [config] - add <email> into access list";
    case rrc_DAEMON_RIGHT_DEL:
      return " rightdel <email> [config] - delete <email> from access list";
    case rrc_DAEMON_RIGHT_MARK:
      return " rightmark <email> [config] - mark <email> on access list";
    case rrc_DAEMON_RIGHT_UNMARK:
      return " rightunmark <email> [config] - unmark <email> on access list";
    case rrc_DAEMON_ADMIN_ADD:
      return " adminadd <clientid> [config] - add the client <clientid> into list of admins";
    case rrc_DAEMON_ADMIN_DEL:
      return " admindel <clientid> [config] - delete the client <clientid> from list of admins";
    case rrc_DAEMON_MUTE:
      return " mute <clientid> [config] - mute the client <clientid> on connected network(room)";
    case rrc_DAEMON_MUTE_TEMP:
      return " mutetemp <time> <clientid> [config] - mute the client <clientid> on time <time>";
    case rrc_DAEMON_UNMUTE:
      return " unmute <clientid> [config] - unmute the client <clientid>";
    case rrc_DAEMON_BLOCK:
      return " block <clientid> [config] - block the client <clientid>";
    case rrc_DAEMON_BLOCK_TEMP:
      return " blocktemp <time> <clientid> [config] - block the client <clientid> on time <time>";
    case rrc_DAEMON_UNBLOCK:
      return " unblock <clientid> [config] - unblock the client <clientid>";
    case rrc_DAEMON_NOTICE_SET:
      return " noticeset \"access info\" [config] - set access info notice";
    case rrc_DAEMON_NOTICE_CLEAR:
      return " noticeclear [config] - clear access info notice";
    case rrc_DAEMON_LISTALL:
      return " list [config] - get list of clients on connected network(room)";
    case rrc_DAEMON_REOPENLOG:
      return " dreopenlog [config] - reopen log file of the running client";
    case rrc_DAEMON_STOP:
      return " dstop [config] - stop the running client";
    case rrc_DAEMON_UPTIME:
      return " uptime [config] - show uptime for running daemon";
    case rrc_DAEMON_LOGTEXT:
      return " logtext \"text to log\" [config] - write any text to log file";
    case rrc_DAEMON_PID:
      return " dpid [config] - show PID of the running client";
    case rrc_DAEMON_NETWORKS:
      return " networks [config] - show list of networks(rooms) on the server";
    case rrc_DAEMON_NETWORK:
      return " network [config] - show actual network(room) on the server";
    case rrc_PARAM_GET:
      return " getparameter <section> <parameter> [config] - get text value of <parameter> from <section>";
    case rrc_PARAM_SET:
      return " setparameter <section> <parameter> \"new text value\" [config] - set \"new text value\" for <parameter> "
             "in <section>";
    case rrc_PARAM_DEL:
      return " deleteparameter <section> <parameter> [config] - delete <parameter> from <section>";
    case rrc_PARAM_CLEAR:
      return " clearparameter <section> <parameter> [config] - clear <parameter> in <section>";
    case rrc_RUN:
      return " run [config] - debug running without stdout";
    case rrc_DEBUG:
      return " debug [config] - debug running";
    case rrc_HELP:
      return " help - this help";
    case rrc_SERVERID:
      return " serverid <email> - calculate Vesqa server ID for <email>";
    case rrc_LOGFILENAME:
      return " logfilename [config] - show fact LOG-file name";
    default:
      return nullptr;
  }
}

namespace {

// Sets the order of the Commands section in FullHelpLines, independent of the order in
// QEVCommandRecords. A command left out gets no help line, and every command listed must have a
// text in CommandHelpText, because each pointer is turned into a std::string.
constexpr TQEVCommandLineCommand kHelpOrder[] = {
    rrc_HELP,
    rrc_AUDIO,
    rrc_INPUT_AUDIO,
    rrc_OUTPUT_AUDIO,
    rrc_AUDIOCFG,
    rrc_AUDIOLVL,
    rrc_AUDIOLVLGAIN,
    rrc_SERVERLEVEL,
    rrc_RADIO,
    rrc_CHECKRATE,
    rrc_CHECKRATECFG,
    rrc_AUDIOSPEEDCFG,
    rrc_CHECKINPUT,
    rrc_DEBUG,
    rrc_RUN,
    rrc_REGISTER,
    rrc_LOGFILENAME,
    rrc_DYNPASSFILENAME,
    rrc_BACKUPFILENAME,
    rrc_SETAUTHPASS,
    rrc_SETMANAGER,
    rrc_DYNPASS,
    rrc_DOWN,
    rrc_PUBLIC,
    rrc_PRIVATE,
    rrc_DAEMON_STOP,
    rrc_DAEMON_REOPENLOG,
    rrc_DAEMON_PID,
    rrc_DAEMON_LISTALL,
    rrc_DAEMON_MUTE,
    rrc_DAEMON_MUTE_TEMP,
    rrc_DAEMON_UNMUTE,
    rrc_DAEMON_BLOCK,
    rrc_DAEMON_BLOCK_TEMP,
    rrc_DAEMON_UNBLOCK,
    rrc_DAEMON_ADMIN_ADD,
    rrc_DAEMON_ADMIN_DEL,
    rrc_DAEMON_MODE_CONN_ENABLE,
    rrc_DAEMON_MODE_CONN_DISABLE,
    rrc_DAEMON_MODE_TALK_ENABLE,
    rrc_DAEMON_MODE_TALK_DISABLE,
    rrc_DAEMON_RIGHT_ADD,
    rrc_DAEMON_RIGHT_DEL,
    rrc_DAEMON_RIGHT_MARK,
    rrc_DAEMON_RIGHT_UNMARK,
    rrc_DAEMON_NOTICE_SET,
    rrc_DAEMON_NOTICE_CLEAR,
    rrc_DAEMON_LOGTEXT,
    rrc_DAEMON_DISCONNECT_ALL,
    rrc_PARAM_SET,
    rrc_PARAM_CLEAR,
    rrc_PARAM_DEL,
    rrc_PARAM_GET,
    rrc_CHARSETS,
    rrc_ANSI,
    rrc_DAEMON_COS_OFF,
    rrc_DAEMON_COS_ON,
    rrc_DAEMON_COS_STATUS,
    rrc_DAEMON_PTT_OFF,
    rrc_DAEMON_PTT_ON,
    rrc_DAEMON_PTT_STATUS,
    rrc_DAEMON_RADIO_OFF,
    rrc_DAEMON_RADIO_ON,
    rrc_DAEMON_RADIO_STATUS,
    rrc_CARRIER_ON,
    rrc_CARRIER_OFF,
    rrc_DAEMON_NETWORKS,
    rrc_DAEMON_NETWORK,
    rrc_DAEMON_UPTIME,
    rrc_SERVERID,
};

// Shared by the full help and the usage error, so both always show the same format line.
std::string FormatLine(const std::string& ProgramName) {
  return "  " + ProgramName + " [flags ...] [command [parameters ...]]";
}

}  // namespace

// Returns lines without line ends and leaves the output to the caller. The flag lines are fixed
// text and do not follow the option string in ParseCommandLineOptions.
std::vector<std::string> FullHelpLines(const std::string& ProgramName) {
  std::vector<std::string> L;
  L.push_back("Command line format:");
  L.push_back(FormatLine(ProgramName));
  L.push_back("Flags:");
  L.push_back(" -w, --width <width> - width of scale for audiolevel, audiolevelgain and serverlevel commands");
  L.push_back(" -r <c>, --deli <c>: delimiter char <c> for lists");
  L.push_back(" -u, --utf8: use UTF8 encoding for text output");
  L.push_back(" -a, --ansi: use default Windows ANSI encoding for text output");
  L.push_back(" -o, --oem: use default Windows OEM encoding for text output; default");
  L.push_back(" -c <file>, --config <file>: configuration file, in place of the [config] word; default qevconsole.cfg.win"
              " in the program's directory");
  L.push_back(" -m <scale>, --meter <scale>: scale of audiolevel, audiolevelgain and serverlevel: human (default) or linear");
  L.push_back(" -9 <file>, --audio-init-catch-std <file>: append what the sound library prints while it starts to <file>"
              " (dropped without it)");
  L.push_back(" -h, --help: this help");
  L.push_back("Commands:");
  for (TQEVCommandLineCommand Cmd : kHelpOrder) {
    L.push_back(CommandHelpText(Cmd));
    // The examples go directly under the checkinput line, because they are pushed inside the same
    // loop pass.
    if (Cmd == rrc_CHECKINPUT) {
      L.push_back("     example: checkinput COM:COM1");
      L.push_back("     example: checkinput COM:COM8:CTS");
      L.push_back("     example: checkinput VOX:250");
      L.push_back("     example: checkinput CTRL:CTRL");
    }
  }
  return L;
}

// ErrorText is converted to UTF-8 for output. An empty ErrorText gives only the generic line, with
// no trailing colon.
std::vector<std::string> UsageErrorLines(const std::string& ProgramName, const UnicodeString& ErrorText) {
  std::vector<std::string> L;
  L.push_back(QEVConsoleBanner);
  if (ErrorText.empty())
    L.push_back("ERROR: wrong command or flags or parameters");
  else
    L.push_back("ERROR: wrong command or flags or parameters: " + UnicodeToUtf8(ErrorText));
  L.push_back("Command line format:");
  L.push_back(FormatLine(ProgramName));
  L.push_back("Use \"help\" command for full help");
  return L;
}

// Four fixed lines; the first is the same banner that opens UsageErrorLines.
std::vector<std::string> BannerLines() {
  return {QEVConsoleBanner, "Site: local build", "Origin: built from source for Linux", "E-Mail: none"};
}

}  // namespace qev
