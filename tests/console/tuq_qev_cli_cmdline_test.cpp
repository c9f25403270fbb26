/*
 * Tests the console's command-line handling in two stages that always run in this order:
 * ParseCommandLineOptions turns an argument vector into a TQEVCLICommandLineOptions and a count of
 * positional words, and ResolveCommandWord then reads that count and those options to pick a
 * command, check its words, time value and configuration index, and leave any complaint in
 * cclo_ErrorText. The remaining tests check the shared tables (QEVCommandWords, QEVCommandRecords)
 * against each other, the flag sets derived from a record's flags, the exit codes for channel
 * answers, and the help text built by FullHelpLines.
 */
#include "console/tuq_qev_cli_cmdline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "console/tuq_qev_command_line.h"
#include "lib/tuq_convert.h"

namespace qev {
namespace {

// The parser expects a program name in the first slot, so "Ovicon" is put in front and the test
// words start at index 1; each word is converted from UTF-8.
std::vector<UnicodeString> Argv(const std::vector<std::string>& Words) {
  std::vector<UnicodeString> R{u"Ovicon"};
  for (const std::string& W : Words) R.push_back(Utf8StrToUnicodeStr(W));
  return R;
}

// Converts back to UTF-8 so results can be compared with plain string literals and printed in
// failure messages.
std::string U8(const UnicodeString& S) {
  return UnicodeStrToUtf8(S);
}

// Ok is the expected return value. ErrorText is checked even when the parse succeeds, because a
// check that passed can still leave text behind. Par1 and WordCount are checked only when Ok is
// true.
struct TParseCase {
  std::vector<std::string> Words;
  bool Ok;
  std::string ErrorText;  // cclo_ErrorText after the parse
  std::string Par1;
  int32_t WordCount;
};

TEST(CommandLineOptionsTest, ParseTable) {
  // Cases to note: "-w -5" fails with no text because "-5" is read as an option, so -w has no
  // value. "--" ends the options, so "-u" becomes Par1. In "run -u" the "-u" after the first word
  // is counted as a second word, not taken as an option. "-h" gives Par1 "help" with one word
  // whatever follows it.
  const TParseCase Cases[] = {
      {{}, true, "", "", 0},
      {{"run"}, true, "", "run", 1},
      {{"-u", "-a", "run"}, false, "Multiple charset definitions", "", 0},
      {{"-uo", "run"}, false, "Multiple charset definitions", "", 0},
      {{"--utf8", "--oem", "run"}, false, "Multiple charset definitions", "", 0},
      {{"-u", "run"}, true, "Multiple charset definitions", "run", 1},  // set by a check that passed
      {{"-w0", "audiolevel"}, false, "Invalid width value", "", 0},
      {{"-w", "x", "audiolevel"}, false, "Invalid width value", "", 0},
      {{"-w", "-5", "audiolevel"}, false, "", "", 0},  // "-5" is an option, so -w has no argument
      {{"-w", "1001", "audiolevel"}, false, "Invalid width value", "", 0},
      {{"-w", "99999999999999999999", "audiolevel"}, false, "Invalid width value", "", 0},
      {{"-w", "+40", "audiolevel"}, false, "Invalid width value", "", 0},
      {{"-x", "run"}, false, "", "", 0},
      {{"--help=1"}, false, "", "", 0},
      {{"--", "-u"}, true, "", "-u", 1},
      {{"run", "-u"}, true, "", "run", 2},
      {{"-h", "run", "whatever"}, true, "", "help", 1},
      {{"-u", "--help", "-x"}, true, "Multiple charset definitions", "help", 1},
      {{"-c"}, false, "", "", 0},
      {{"-m", "linear", "audiolevel"}, true, "", "audiolevel", 1},
      {{"mutetemp", "1h30m", "12345", "my.cfg"}, true, "", "mutetemp", 4},
  };
  // Joined holds all the words of a case, so a failure shows which row it came from.
  for (const TParseCase& C : Cases) {
    std::string Joined;
    for (const std::string& W : C.Words) Joined += W + " ";
    TQEVCLICommandLineOptions O;
    // -1 is a value no row expects, so a successful parse that never sets the count still fails
    // the comparison.
    int32_t Count = -1;
    EXPECT_EQ(ParseCommandLineOptions(Argv(C.Words), O, Count), C.Ok) << Joined;
    EXPECT_EQ(U8(O.cclo_ErrorText), C.ErrorText) << Joined;
    if (C.Ok) {
      EXPECT_EQ(U8(O.cclo_Par1), C.Par1) << Joined;
      EXPECT_EQ(Count, C.WordCount) << Joined;
    }
  }
}

TEST(CommandLineOptionsTest, ValuesOfTheOptions) {
  // The same options object is used for all three parses; the last one, given only "run", expects
  // every default back, so a parse must reset fields set by an earlier call.
  TQEVCLICommandLineOptions O;
  int32_t Count = 0;
  // The C++ literal "\\t" is a backslash followed by t, and the delimiter is expected to be a real
  // tab. "lin" is accepted for the linear meter. The five words from "private" onward fill Par1 to
  // Par5, giving Count 5.
  ASSERT_TRUE(ParseCommandLineOptions(Argv({"-w", "40", "-r", "\\t", "--config=my.cfg", "-a", "-9", "catch.txt", "-m",
                                            "lin", "private", "12345", "some text", "x.cfg", "extra"}),
                                      O, Count));
  EXPECT_EQ(O.cclo_Width, 40);
  EXPECT_TRUE(O.cclo_Set_ListDelimiter);
  EXPECT_EQ(O.cclo_ListDelimiter, u'\t');
  EXPECT_EQ(O.cclo_OptConfig, u"my.cfg");
  EXPECT_EQ(O.cclo_Charset, ccs_ANSI);
  EXPECT_EQ(O.cclo_CatchAudioInit_FileName, u"catch.txt");
  EXPECT_EQ(O.cclo_MeterMode, fasm_Linear);
  EXPECT_EQ(Count, 5);
  EXPECT_EQ(O.cclo_Par1, u"private");
  EXPECT_EQ(O.cclo_Par2, u"12345");
  EXPECT_EQ(O.cclo_Par3, u"some text");
  EXPECT_EQ(O.cclo_Par4, u"x.cfg");
  EXPECT_EQ(O.cclo_Par5, u"extra");

  // Long forms with "=", a short option with its value attached ("-cmy.cfg"), and a long option
  // whose value is the next word.
  ASSERT_TRUE(ParseCommandLineOptions(Argv({"--width=40", "-cmy.cfg", "--deli", ",", "--oem", "run"}), O, Count));
  EXPECT_EQ(O.cclo_Width, 40);
  EXPECT_EQ(O.cclo_OptConfig, u"my.cfg");
  EXPECT_EQ(O.cclo_ListDelimiter, u',');
  EXPECT_EQ(O.cclo_Charset, ccs_OEM);

  // 1000 is accepted while the parse table rejects 1001, so the upper bound on width is inclusive.
  ASSERT_TRUE(ParseCommandLineOptions(Argv({"-w", "1000", "run"}), O, Count));
  EXPECT_EQ(O.cclo_Width, 1000);
  ASSERT_TRUE(ParseCommandLineOptions(Argv({"run"}), O, Count));
  EXPECT_EQ(O.cclo_Width, 66);
  EXPECT_EQ(O.cclo_MeterMode, fasm_Human);
  EXPECT_EQ(O.cclo_Charset, ccs_UNKNOWN);
  EXPECT_FALSE(O.cclo_Set_ListDelimiter);
}

// ConfigIdx counts positional words only, with the command word as 1 and option words not counted:
// in "-c a.cfg run b.cfg", b.cfg is word 2. A value of 0 means no configuration word was given.
struct TResolveCase {
  std::vector<std::string> Words;
  bool Ok;
  TQEVCommandLineCommand Cmd;
  int32_t ConfigIdx;
  std::string ErrorText;
};

TEST(CommandWordsTest, ResolveTable) {
  // 69 years of 365 days is 2,175,984,000 s, above 2^31 = 2,147,483,648, while 68 years is
  // 2,144,448,000 s, just below it. That is why "69y" is refused and "68y" accepted. Rows that
  // pass with "Invalid time" left in the text follow the same pattern as the parse table.
  const TResolveCase Cases[] = {
      {{}, true, rrc_UNKNOWN, 0, ""},
      {{"run"}, true, rrc_RUN, 0, ""},
      {{"nostdout", "my.cfg"}, true, rrc_RUN, 2, ""},
      {{"RUN"}, false, rrc_UNKNOWN, 0, "Unknown command word \"RUN\""},
      {{"Run"}, false, rrc_UNKNOWN, 0, "Unknown command word \"Run\""},
      {{"-c", "a.cfg", "run"}, true, rrc_RUN, 0, ""},
      {{"-c", "a.cfg", "run", "b.cfg"}, false, rrc_UNKNOWN, 2, "Ambiguous config file name"},
      {{"private", "12345"}, false, rrc_UNKNOWN, 0,  // the text (word 3) is required
       "too few words for \"private\": it needs 2 after it, 1 given (private <clientid> \"private text\" [config])"},
      {{"private", "12345", ""}, false, rrc_UNKNOWN, 0, "word 2 after \"private\" is empty or missing (private <clientid> \"private text\" [config])"},
      {{"private", "12345", "hi"}, true, rrc_PRIVATE, 0, ""},
      {{"private", "12345", "hi", "x.cfg"}, true, rrc_PRIVATE, 4, ""},
      {{"public"}, false, rrc_UNKNOWN, 0, "too few words for \"public\": it needs 1 after it, 0 given (public \"public text\" [config])"},
      {{"public", ""}, false, rrc_UNKNOWN, 0, "word 1 after \"public\" is empty or missing (public \"public text\" [config])"},
      {{"noticeset", ""}, true, rrc_DAEMON_NOTICE_SET, 0, ""},  // the notice may be empty
      {{"logtext", "", "x.cfg"}, true, rrc_DAEMON_LOGTEXT, 3, ""},
      {{"mutetemp", "1h30m", "12345"}, true, rrc_DAEMON_MUTE_TEMP, 0, "Invalid time"},  // set by a check that passed
      {{"mutetemp", "90x", "12345"}, false, rrc_UNKNOWN, 0, "Invalid time"},
      {{"mutetemp", "-5", "12345"}, false, rrc_UNKNOWN, 0, "Invalid time"},
      {{"blocktemp", "69y", "12345"}, false, rrc_UNKNOWN, 0, "Invalid time"},  // 2^31 s or more
      {{"blocktemp", "68y", "12345"}, true, rrc_DAEMON_BLOCK_TEMP, 0, "Invalid time"},
      {{"movetemp", "10m", "12345", "net"}, true, rrc_DAEMON_MOVE_CLIENT_TEMP, 0, "Invalid time"},
      {{"movetemp", "10m", "12345", "net", "c.cfg"}, true, rrc_DAEMON_MOVE_CLIENT_TEMP, 5, "Invalid time"},
      {{"movetemp", "10m", "12345"}, false, rrc_UNKNOWN, 0, "too few words for \"movetemp\": it needs 3 after it, 2 given"},
      {{"move", "12345", "net"}, true, rrc_DAEMON_MOVE_CLIENT, 0, ""},
      {{"setparameter", "Auth", "Password", ""}, true, rrc_PARAM_SET, 0, ""},
      {{"setparameter", "Auth", "Password"}, false, rrc_UNKNOWN, 0,
       "too few words for \"setparameter\": it needs 3 after it, 2 given (setparameter <section> <parameter> \"new text value\" [config])"},
      {{"getparam", "Auth", "Callsign", "c.cfg"}, true, rrc_PARAM_GET, 4, ""},
      {{"getparam", "", "Callsign"}, false, rrc_UNKNOWN, 0, "word 1 after \"getparam\" is empty or missing (getparameter <section> <parameter> [config])"},
      {{"setmanager", "host", "10025"}, true, rrc_SETMANAGER, 0, ""},
      {{"checkrate"}, false, rrc_UNKNOWN, 0,  // the device word must not be empty
       "word 1 after \"checkrate\" is empty or missing (checkrate audiodevicename)"},
      {{"checkrate", "hw:0"}, true, rrc_CHECKRATE, 0, ""},
      // takes no configuration word
      {{"checkrate", "hw:0", "x.cfg"}, false, rrc_UNKNOWN, 0,
       "too many words for \"checkrate\": it takes at most 1 after it, 2 given"},
      {{"checkinput", "COM:COM1"}, true, rrc_CHECKINPUT, 0, ""},
      {{"checkinput"}, false, rrc_UNKNOWN, 0,
       "too few words for \"checkinput\": it needs 1 after it, 0 given (checkinput interfacetype:devicename[:inputwire] [config])"},
      {{"serverid"}, false, rrc_UNKNOWN, 0, "word 1 after \"serverid\" is empty or missing (serverid <email>)"},
      {{"clientid", "a@b.c"}, true, rrc_SERVERID, 0, ""},
      {{"help", "x", "y"}, false, rrc_UNKNOWN, 0, "too many words for \"help\": it takes none after it, 2 given"},
      {{"private", "42", "hi", "x", "y", "c.cfg"}, false, rrc_UNKNOWN, 4,
       "too many words for \"private\": it takes at most 3 after it, 5 given"},
      {{"logfilename", "c.cfg", "zzz"}, false, rrc_UNKNOWN, 2,
       "too many words for \"logfilename\": it takes at most 1 after it, 2 given"},
  };
  // Each row must parse; only the resolve step is being tested here.
  for (const TResolveCase& C : Cases) {
    std::string Joined;
    for (const std::string& W : C.Words) Joined += W + " ";
    TQEVCLICommandLineOptions O;
    int32_t Count = 0;
    ASSERT_TRUE(ParseCommandLineOptions(Argv(C.Words), O, Count)) << Joined;
    // Cmd starts as rrc_HELP, which no row expects, so each failing row proves the resolver writes
    // rrc_UNKNOWN rather than leaving Cmd unchanged.
    TQEVCommandLineCommand Cmd = rrc_HELP;
    uint64_t Flags = 0;
    UnicodeString Name;
    EXPECT_EQ(ResolveCommandWord(Count, O, Cmd, Flags, Name), C.Ok) << Joined;
    EXPECT_EQ(Cmd, C.Cmd) << Joined;
    EXPECT_EQ(O.cclo_ConfigIdx, C.ConfigIdx) << Joined;
    EXPECT_EQ(U8(O.cclo_ErrorText), C.ErrorText) << Joined;
  }
}

// Every command takes the words it needs and its configuration file after
// them, and no more: one word more is refused with a text that says so.
TEST(CommandWordsTest, EveryCommandRefusesAWordMoreThanItTakes) {
  for (const TCommandRecord& R : QEVCommandRecords) {
    const std::string Word = U8(R.N);
    SCOPED_TRACE(Word);
    // Max counts the command word plus every word it may take, including the configuration word.
    // For checkrate it is 2, and three words give the message "2 given".
    const int32_t Max = MaxPositionalWords(R.Flags);
    // Words every check accepts: a time for the commands whose word 2 is one.
    std::vector<std::string> Words{Word};
    while (static_cast<int32_t>(Words.size()) < Max)
      Words.push_back((R.Flags & cmdflag::Word2IsTime) && Words.size() == 1 ? "1h" : "w");
    TQEVCLICommandLineOptions O;
    int32_t Count = 0;
    ASSERT_TRUE(ParseCommandLineOptions(Argv(Words), O, Count));
    TQEVCommandLineCommand Cmd = rrc_UNKNOWN;
    uint64_t Flags = 0;
    UnicodeString Name;
    EXPECT_TRUE(ResolveCommandWord(Count, O, Cmd, Flags, Name)) << U8(O.cclo_ErrorText);
    EXPECT_EQ(Cmd, R.Cmd);
    // Max+1 words are now passed. O and Cmd still hold the successful result from the previous
    // call, so the checks below also prove the failed resolve overwrites them.
    Words.push_back("extra");
    ASSERT_TRUE(ParseCommandLineOptions(Argv(Words), O, Count));
    EXPECT_FALSE(ResolveCommandWord(Count, O, Cmd, Flags, Name));
    EXPECT_EQ(Cmd, rrc_UNKNOWN);
    // rfind with position 0 is a starts-with test.
    EXPECT_EQ(U8(O.cclo_ErrorText).rfind("too many words for \"" + Word + "\": it takes ", 0), 0u)
        << U8(O.cclo_ErrorText);
    EXPECT_NE(U8(O.cclo_ErrorText).find(", " + std::to_string(Max) + " given"), std::string::npos)
        << U8(O.cclo_ErrorText);
  }
}

// "tempmute" is another word for the same command, and Name returns its canonical word "mutetemp".
// The time 1h30m is 3600 + 1800 = 5400 s, and 2d is 2 × 86400 = 172800 s.
TEST(CommandWordsTest, TimeOfTheTemporaryCommands) {
  TQEVCLICommandLineOptions O;
  int32_t Count = 0;
  TQEVCommandLineCommand Cmd;
  uint64_t Flags;
  UnicodeString Name;
  ASSERT_TRUE(ParseCommandLineOptions(Argv({"tempmute", "1h30m", "12345"}), O, Count));
  ASSERT_TRUE(ResolveCommandWord(Count, O, Cmd, Flags, Name));
  EXPECT_EQ(O.cclo_TimeInterval, 5400);
  EXPECT_EQ(Name, u"mutetemp");
  ASSERT_TRUE(ParseCommandLineOptions(Argv({"blocktemp", "2d", "7"}), O, Count));
  ASSERT_TRUE(ResolveCommandWord(Count, O, Cmd, Flags, Name));
  EXPECT_EQ(O.cclo_TimeInterval, 172800);
}

TEST(CommandWordsTest, WordTableCoversEveryCommandOnce) {
  // There are 203 entries but only 202 distinct words, because "setparameter" appears twice for
  // the same command. The words cover 81 distinct commands, and none of them maps to rrc_UNKNOWN.
  EXPECT_EQ(QEVCommandWords.size(), 203u);
  std::map<std::u16string, TQEVCommandLineCommand> Seen;
  std::set<int> Commands;
  for (const auto& R : QEVCommandWords) {
    const auto [It, Inserted] = Seen.emplace(R.T, R.C);
    if (!Inserted) {
      EXPECT_EQ(It->second, R.C) << U8(R.T) << " names two commands";
    }
    EXPECT_EQ(FindCommandWord(R.T), R.C) << U8(R.T);
    Commands.insert(R.C);
  }
  EXPECT_EQ(Seen.size(), 202u);  // "setparameter" stands twice
  EXPECT_EQ(Commands.size(), 81u);
  EXPECT_EQ(Commands.count(rrc_UNKNOWN), 0u);
  EXPECT_EQ(FindCommandWord(u""), rrc_UNKNOWN);
  // Lookup is case-sensitive: "Help" is not found, just as "RUN" and "Run" are refused in the
  // resolve table.
  EXPECT_EQ(FindCommandWord(u"Help"), rrc_UNKNOWN);

  std::set<int> Records;
  // Each record must have a unique command, a non-null Run, and a canonical name found in the word
  // table. Comparing Records with Commands then shows that words and records name exactly the same
  // commands.
  for (const TCommandRecord& R : QEVCommandRecords) {
    EXPECT_TRUE(Records.insert(R.Cmd).second);
    EXPECT_NE(R.Run, nullptr) << U8(R.N);
    EXPECT_EQ(FindCommandWord(R.N), R.Cmd) << "canonical name " << U8(R.N) << " is a word of its command";
  }
  EXPECT_EQ(Records, Commands);
  EXPECT_EQ(FindCommandRecord(rrc_UNKNOWN), nullptr);
}

TEST(CommandWordsTest, RemoteCommandsAndTheirFlags) {
  // Every command with a label is remote: reads the configuration, needs the
  // channel enabled and checked, and never a write check or account check.
  int Remote = 0;
  for (const TCommandRecord& R : QEVCommandRecords) {
    // A command counts as remote when its label is non-empty, and that must be true exactly when
    // both channel flags are set.
    const bool IsRemote = RemoteCommandLabel(R.Cmd)[0] != '\0';
    const bool ChannelBits = (R.Flags & cmdflag::ChannelMustBeEnabled) && (R.Flags & cmdflag::ChannelPortChecks);
    EXPECT_EQ(IsRemote, ChannelBits) << U8(R.N);
    if (!IsRemote) continue;
    ++Remote;
    EXPECT_TRUE(R.Flags & cmdflag::ReadConfig) << U8(R.N);
    EXPECT_TRUE(R.Flags & cmdflag::NoWriteChecks) << U8(R.N);
    EXPECT_FALSE(R.Flags & cmdflag::AccountChecks) << U8(R.N);
    EXPECT_FALSE(R.Flags & cmdflag::LogToFile) << U8(R.N);
  }
  EXPECT_EQ(Remote, 48);
  EXPECT_STREQ(RemoteCommandLabel(rrc_DAEMON_BLOCK_TEMP), "ERROR: temporary block");
  EXPECT_STREQ(RemoteCommandLabel(rrc_RUN), "");
}

TEST(CommandWordsTest, ManagerAndReaderFlagsFromTheCommandFlags) {
  // Expected values are written as sums of single bits so each derived bit can be read against the
  // record's flags.
  EXPECT_EQ(ManagerFlagsOfCommand(FindCommandRecord(rrc_CHECKRATE)->Flags), 2u | 4u);
  EXPECT_EQ(ManagerFlagsOfCommand(FindCommandRecord(rrc_CHECKINPUT)->Flags), 4u | 8u | 16u | 32u | 64u | 128u);
  EXPECT_EQ(ManagerFlagsOfCommand(FindCommandRecord(rrc_RUN)->Flags), 0u);
  EXPECT_EQ(ManagerFlagsOfCommand(FindCommandRecord(rrc_AUDIOSPEEDCFG)->Flags), 1u | 2u | 4u | 8u | 16u | 32u | 64u);
  EXPECT_EQ(ReaderFlagsOfCommand(FindCommandRecord(rrc_DYNPASSFILENAME)->Flags), 3u);
  EXPECT_EQ(ReaderFlagsOfCommand(FindCommandRecord(rrc_CHECKRATECFG)->Flags), 1u);
  EXPECT_EQ(ReaderFlagsOfCommand(FindCommandRecord(rrc_RUN)->Flags), 0u);
}

// Entries 22 and 23 of the exit-code table are expected to hold 0.
TEST(CommandWordsTest, AnswersToExitCodes) {
  EXPECT_EQ(ChannelAnswerExitCode(fsca_OK), 0);
  EXPECT_EQ(ChannelAnswerExitCode(fsca_NoAnswer), 24);
  EXPECT_EQ(ChannelAnswerExitCode(fsca_Busy), 21);
  EXPECT_EQ(ChannelAnswerExitCode(fsca_AnswerTimeout), 28);
  EXPECT_EQ(ChannelAnswerExitCode(fsca_NoSpeaker), 36);
  EXPECT_EQ(QEVChannelAnswerExitCodes[22], 0);
  EXPECT_EQ(QEVChannelAnswerExitCodes[23], 0);
}

TEST(CommandWordsTest, HelpListsEveryHelpLineOnceInOrder) {
  // Header lines take indices 0 to 12, with "Commands:" at 12. They are followed by 70 command
  // help texts and four checkinput example lines. Each record that has a text must appear exactly
  // once.
  const std::vector<std::string> L = FullHelpLines("Ovicon");
  ASSERT_GE(L.size(), 9u);
  EXPECT_EQ(L[0], "Command line format:");
  EXPECT_EQ(L[1], "  Ovicon [flags ...] [command [parameters ...]]");
  EXPECT_EQ(L[2], "Flags:");
  EXPECT_EQ(L[12], "Commands:");
  EXPECT_EQ(L[13], " help - this help");
  EXPECT_EQ(L.back(), " serverid <email> - calculate Vesqa server ID for <email>");
  // 70 help lines and the four examples of checkinput.
  EXPECT_EQ(L.size(), 13u + 70u + 4u);
  int WithText = 0;
  for (const TCommandRecord& R : QEVCommandRecords) {
    const char* Text = CommandHelpText(R.Cmd);
    if (Text == nullptr) continue;
    ++WithText;
    int Count = 0;
    for (const std::string& Line : L) Count += Line == Text;
    EXPECT_EQ(Count, 1) << Text;
  }
  EXPECT_EQ(WithText, 70);
}

// Every flag the parser takes is in the help, with its long name: a flag
// added to the parser without a help line fails here.
TEST(CommandWordsTest, HelpNamesEveryFlag) {
  // The flag section is the lines strictly between "Flags:" and "Commands:". Each case must have
  // exactly one line in it starting with a space and its short form and also containing its long
  // name.
  const std::vector<std::string> L = FullHelpLines("Ovicon");
  const auto flags = std::find(L.begin(), L.end(), "Flags:");
  const auto commands = std::find(L.begin(), L.end(), "Commands:");
  ASSERT_LT(flags, commands);
  const std::vector<std::string> shown(flags + 1, commands);
  struct TFlag {
    std::string Short, Long;
    std::vector<std::string> Args;  // a parse that the flag is given to succeeds
  };
  const std::vector<TFlag> cases = {
      {"-r", "--deli", {"-r", ",", "help"}},  {"-w", "--width", {"-w", "40", "help"}},
      {"-u", "--utf8", {"-u", "help"}},        {"-a", "--ansi", {"-a", "help"}},
      {"-o", "--oem", {"-o", "help"}},         {"-c", "--config", {"-c", "/x.cfg", "help"}},
      {"-m", "--meter", {"-m", "linear", "help"}}, {"-9", "--audio-init-catch-std", {"-9", "/x.log", "help"}},
      {"-h", "--help", {"-h"}},
  };
  for (const TFlag& f : cases) {
    int lines = 0;
    for (const std::string& l : shown) lines += l.rfind(" " + f.Short, 0) == 0 && l.find(f.Long) != std::string::npos;
    EXPECT_EQ(lines, 1) << f.Short;
    TQEVCLICommandLineOptions o;
    int32_t words = 0;
    // Args shows a working use of the flag, so the help entry and the parser are checked together.
    EXPECT_TRUE(ParseCommandLineOptions(Argv(f.Args), o, words)) << f.Short;
  }
  // An equal count means the section has no line for a flag missing from the cases: nine cases
  // match the nine lines between index 2 and index 12.
  EXPECT_EQ(shown.size(), cases.size());
}

}  // namespace
}  // namespace qev
