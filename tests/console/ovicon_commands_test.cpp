// The diagnostic, parameter, identifier and remote commands run as the real
// program, where the exit code and what it prints are what count.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "console/tuq_qev_hash.h"
#include "net/tuq_qev_hexlen.h"
#include "tests/console/console_test_tools.h"
#include "tests/console/ovicon_process.h"
#include "tests/support/qev_peers.h"
#include "tests/support/test_tools.h"

namespace qev {
namespace {

using test::RunOvicon;
using test::TOviconResult;

bool Contains(const std::vector<std::string>& aLines, const std::string& aLine) {
  for (const std::string& l : aLines)
    if (l == aLine) return true;
  return false;
}

using test::TPrivateAlsa;

TEST(OviconCommands, ServerIdPrintsTheIdentifierOfTheAddressAsTyped) {
  for (const std::string email : {"user@example.com", "User@Example.com"}) {
    const TOviconResult r = RunOvicon({"serverid", email});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.OutLines(), std::vector<std::string>{MakeServerId(email)}) << email;
  }
  // The command line's positional words come trimmed of blanks.
  EXPECT_EQ(RunOvicon({"serverid", " x@y "}).OutLines(), std::vector<std::string>{MakeServerId("x@y")});
  EXPECT_NE(RunOvicon({"serverid", "user@example.com"}).Out, RunOvicon({"clientid", "USER@example.com"}).Out);
}

// Words a command does not take are refused before anything runs: exit code 1,
// the usage error naming the command and the count, nothing done (no log, no
// change of the configuration, no request to a running client); the same
// commands with the words they take run.
TEST(OviconCommands, WordsACommandDoesNotTakeAreRefused) {
  test::TTestTempDir dir;
  const std::string cfg = dir.File("q.cfg");
  const std::string text = "[Auth]\nCallsign=R1ABC\n[System]\nLogFile=" + dir.File("q.log") + "\n";
  test::WriteWholeFile(cfg, text);
  ::chmod(cfg.c_str(), 0600);
  struct TCase {
    std::vector<std::string> Args;
    std::string Error;  // after "ERROR: wrong command or flags or parameters: "
  };
  const std::vector<TCase> cases = {
      {{"run", cfg, "extra"}, "too many words for \"run\": it takes at most 1 after it, 2 given"},
      {{"debug", cfg, "extra"}, "too many words for \"debug\": it takes at most 1 after it, 2 given"},
      {{"audio", "zzz"}, "too many words for \"audio\": it takes none after it, 1 given"},
      {{"help", "run"}, "too many words for \"help\": it takes none after it, 1 given"},
      {{"charsets", "x"}, "too many words for \"charsets\": it takes none after it, 1 given"},
      {{"logfilename", cfg, "zzz"}, "too many words for \"logfilename\": it takes at most 1 after it, 2 given"},
      {{"private", "42", "hi", "x", "y", cfg}, "too many words for \"private\": it takes at most 3 after it, 5 given"},
      {{"public", "hi", "there", cfg}, "too many words for \"public\": it takes at most 2 after it, 3 given"},
      {{"mutetemp", "1h", "42", cfg, "x"}, "too many words for \"mutetemp\": it takes at most 3 after it, 4 given"},
      {{"setparameter", "Auth", "City", "Oslo", cfg, "x"},
       "too many words for \"setparameter\": it takes at most 4 after it, 5 given"},
      {{"getparameter", "Auth", "Callsign", cfg, "x"},
       "too many words for \"getparameter\": it takes at most 3 after it, 4 given"},
      {{"setauthpass", "pw", cfg, "x"}, "too many words for \"setauthpass\": it takes at most 2 after it, 3 given"},
      {{"checkrate", "ALSA:default", "x"}, "too many words for \"checkrate\": it takes at most 1 after it, 2 given"},
      {{"checkinput", "CTRL:CTRL", cfg, "x"}, "too many words for \"checkinput\": it takes at most 2 after it, 3 given"},
      {{"serverid", "a@b.c", "x"}, "too many words for \"serverid\": it takes at most 1 after it, 2 given"},
      {{"dstop", cfg, "x"}, "too many words for \"dstop\": it takes at most 1 after it, 2 given"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Args[0]);
    const TOviconResult r = RunOvicon(c.Args);
    EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
    EXPECT_NE(r.Err.find("ERROR: wrong command or flags or parameters: " + c.Error + "\n"), std::string::npos) << r.Err;
    EXPECT_EQ(r.Out, "");
  }
  EXPECT_FALSE(test::PathExists(dir.File("q.log")));
  EXPECT_EQ(test::ReadWholeFile(cfg), text);
  // The words they take.
  TOviconResult r = RunOvicon({"logfilename", cfg});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Out, dir.File("q.log") + "\n");
  r = RunOvicon({"getparameter", "Auth", "Callsign", cfg});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Out, "R1ABC\n");
  r = RunOvicon({"serverid", "a@b.c"});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
}

TEST(OviconCommands, CharsetsAnsiAndOem) {
  const std::map<std::string, std::string> ru = {{"LC_ALL", "ru_RU.UTF-8"}};
  TOviconResult r = RunOvicon({"charsets"}, ru);
  EXPECT_EQ(r.ExitCode, 0);
  const std::vector<std::string> lines = r.OutLines();
  ASSERT_GT(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "Default Windows ANSI charset name: WINDOWS-1251");
  EXPECT_TRUE(Contains(lines, " - WINDOWS-1251 / Cyrillic (Windows)") || lines.size() > 3);
  for (const std::string& l : lines) EXPECT_EQ(l.find("OEM"), std::string::npos) << l;
  // The console's own charset: the locale's character set.
  r = RunOvicon({"oem"}, ru);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.OutLines(), std::vector<std::string>{"UTF-8"});
  r = RunOvicon({"oem"}, {{"LC_ALL", "ru_RU.KOI8-R"}});
  EXPECT_EQ(r.OutLines(), std::vector<std::string>{"KOI8-R"});
  r = RunOvicon({"ansi"}, ru);
  EXPECT_EQ(r.OutLines(), std::vector<std::string>{"WINDOWS-1251"});
}

// What the program prints is readable on the terminal of its locale: the
// default and -o follow the locale's character set, -a and -u choose the
// ANSI code page and UTF-8.
TEST(OviconCommands, OutputFollowsTheCharacterSetOfTheLocale) {
  test::TTestTempDir dir;
  const std::string cfg = dir.File("q.cfg");
  test::WriteWholeFile(cfg, "[Auth]\nOperatorName=\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD\n");  // a Cyrillic name
  const std::string utf8 = "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD\n", koi8 = "\xE9\xD7\xC1\xCE\n",
                    cp1251 = "\xC8\xE2\xE0\xED\n";
  const struct {
    const char* Locale;
    std::vector<std::string> Flags;
    std::string Out;
  } cases[] = {
      {"ru_RU.UTF-8", {}, utf8},     {"ru_RU.UTF-8", {"-o"}, utf8},   {"ru_RU.UTF-8", {"-a"}, cp1251},
      {"ru_RU.UTF-8", {"-u"}, utf8}, {"ru_RU.KOI8-R", {}, koi8},      {"ru_RU.KOI8-R", {"--oem"}, koi8},
      {"ru_RU.KOI8-R", {"-a"}, cp1251}, {"ru_RU.KOI8-R", {"-u"}, utf8},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.Flags;
    for (const char* w : {"getparameter", "Auth", "OperatorName"}) args.push_back(w);
    args.push_back(cfg);
    const TOviconResult r = RunOvicon(args, {{"LC_ALL", c.Locale}});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Out, c.Out) << c.Locale << " " << (c.Flags.empty() ? "" : c.Flags[0]);
  }
}

// A locale whose character set has no Windows code page: the program prints
// in that character set, or, when nobody knows the name, in US-ASCII; a
// character the set has no place for prints as its escape, never as a '?'
// that another text could share; a DOS page's bytes would be control bytes
// there.
TEST(OviconCommands, OutputInACharacterSetOutsideTheTable) {
  test::TTestTempDir dir;
  const std::string cfg = dir.File("q.cfg");
  test::WriteWholeFile(cfg, "[Auth]\nOperatorName=A\xC3\xBC\xD5\x80\n");  // A, u-umlaut, an Armenian letter
  const struct {
    const char* Locale;
    std::string Out;
  } cases[] = {
      {"hy_AM.ARMSCII-8", "A\\u00FC\xD0\n"},
      {"hy_AM.NO-SUCH-SET", "A\\u00FC\\u0540\n"},
  };
  for (const auto& c : cases) {
    const TOviconResult r = RunOvicon({"getparameter", "Auth", "OperatorName", cfg}, {{"LC_ALL", c.Locale}});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Out, c.Out) << c.Locale;
  }
}

TEST(OviconCommands, AudioListingsAndRatesAgainstTheTestDevices) {
  TPrivateAlsa alsa;
  TOviconResult r = RunOvicon({"audio"}, alsa.Env());
  ASSERT_EQ(r.ExitCode, 0) << r.Err;
  std::vector<std::string> lines = r.OutLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "[AUDIO INPUT DEVICES]");
  EXPECT_TRUE(Contains(lines, "[AUDIO OUTPUT DEVICES]"));
  EXPECT_TRUE(Contains(lines, "ALSA:qevconnull"));

  r = RunOvicon({"inaudio"}, alsa.Env());
  EXPECT_TRUE(Contains(r.OutLines(), "ALSA:qevconnull"));
  EXPECT_FALSE(Contains(r.OutLines(), "[AUDIO INPUT DEVICES]"));

  r = RunOvicon({"audioconfig"}, alsa.Env());
  lines = r.OutLines();
  EXPECT_TRUE(Contains(lines, "[INPUT_AUDIO_DEVICES_LIST]"));
  EXPECT_TRUE(Contains(lines, "[OUTPUT_AUDIO_DEVICES_LIST]"));
  EXPECT_TRUE(Contains(lines, "InDevice=ALSA:qevconnull"));
  EXPECT_TRUE(Contains(lines, "OutDevice=ALSA:qevconnull"));

  r = RunOvicon({"checkrate", "ALSA:qevconnull"}, alsa.Env());
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  lines = r.OutLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Input sample rates for: ALSA:qevconnull");
  EXPECT_TRUE(Contains(lines, "Output sample rates for: ALSA:qevconnull"));
  EXPECT_TRUE(Contains(lines, "  8000"));
  EXPECT_TRUE(Contains(lines, " 48000"));

  // A word that names no device is a wrong parameter.
  r = RunOvicon({"checkrate", "ALSA:nosuchdevice"}, alsa.Env());
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.OutLines(), (std::vector<std::string>{"ERROR: Input audio device not found: ALSA:nosuchdevice",
                                                    "ERROR: Output audio device not found: ALSA:nosuchdevice"}));
}

TEST(OviconCommands, ConfiguredDevicesRatesAndStartTimes) {
  TPrivateAlsa alsa;
  test::TTestTempDir dir;
  const std::string cfg = dir.File("audio.cfg");
  test::WriteWholeFile(
      cfg,
      "[Audio]\nInDevice=ALSA:qevconnull\nOutDevice=ALSA:nosuchdevice\n[System]\nWriteDirectory=" + dir.Path() + "\n");
  // A configured device that does not exist fails the configuration; the
  // other one is still checked.
  TOviconResult r = RunOvicon({"checkrateconfig", cfg}, alsa.Env());
  EXPECT_EQ(r.ExitCode, 2) << r.Out << r.Err;
  std::vector<std::string> lines = r.OutLines();
  EXPECT_TRUE(Contains(lines, "Input sample rates for: ALSA:qevconnull"));
  EXPECT_TRUE(Contains(lines, " 44100"));
  EXPECT_TRUE(Contains(lines, "ERROR: Output audio device not found: ALSA:nosuchdevice"));
  test::WriteWholeFile(cfg, "[Audio]\nInDevice=ALSA:qevconnull\nOutDevice=ALSA:qevconnull\n[System]\nWriteDirectory=" +
                                dir.Path() + "\n");
  r = RunOvicon({"checkrateconfig", cfg}, alsa.Env());
  EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_TRUE(Contains(r.OutLines(), "Output sample rates for: ALSA:qevconnull")) << r.Out;

  test::WriteWholeFile(cfg,
                       "[Audio]\nInDevice=ALSA:qevconnull\nOutDevice=ALSA:qevconnull\n"
                       "InSampleRate=8000\nOutSampleRate=8000\n[System]\nWriteDirectory=" +
                           dir.Path() + "\n");
  r = RunOvicon({"audiospeedconfig", cfg}, alsa.Env());
  EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  lines = r.OutLines();
  const std::vector<std::string> prefixes = {
      "Audio engine init time (ms): ", "Audio engine reinit time (ms): ", "Capture device name: ALSA:qevconnull",
      " Capture start time (ms): ",    " Capture stop time (ms): ",       "Playback device name: ALSA:qevconnull",
      " Playback start time (ms): ",   " Playback stop time (ms): "};
  size_t at = 0;
  for (const std::string& l : lines)
    if (at < prefixes.size() && l.rfind(prefixes[at], 0) == 0) ++at;
  EXPECT_EQ(at, prefixes.size()) << r.Out;

  // Without a capture device the playback is still measured.
  test::WriteWholeFile(cfg,
                       "[Audio]\nInDevice=ALSA:nosuchdevice\nOutDevice=ALSA:qevconnull\n"
                       "OutSampleRate=8000\n[System]\nWriteDirectory=" +
                           dir.Path() + "\n");
  r = RunOvicon({"audiospeedconfig", cfg}, alsa.Env());
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_FALSE(Contains(r.OutLines(), "Capture device name: ALSA:nosuchdevice")) << r.Out;
  EXPECT_TRUE(Contains(r.OutLines(), "Playback device name: ALSA:qevconnull")) << r.Out;
}

TEST(OviconCommands, RadioTypesAndOutputsDown) {
  TOviconResult r = RunOvicon({"radio"});
  EXPECT_EQ(r.ExitCode, 0);
  const std::vector<std::string> lines = r.OutLines();
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[0], "Names of radio interface types and names of their wires for config:");
  EXPECT_EQ(lines[11], "  FILE - Input/Output");

  test::TTestTempDir dir;
  for (const char* f : {"ptt", "light", "cos", "s1"}) test::WriteWholeFile(dir.File(f), "");
  const std::string cfg = dir.File("down.cfg");
  test::WriteWholeFile(cfg, "[Radio]\nPTT=FILE:" + dir.File("ptt") + "\nLight=FILE:" + dir.File("light") +
                                "\nCOS=FILE:" + dir.File("cos") + "\nStatic=FILE:" + dir.File("s1") + "\n[System]\n" +
                                "WriteDirectory=" + dir.Path() + "\n");
  r = RunOvicon({"down", cfg});
  EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_FALSE(test::PathExists(dir.File("ptt")));
  EXPECT_FALSE(test::PathExists(dir.File("light")));
  EXPECT_FALSE(test::PathExists(dir.File("s1")));
  EXPECT_TRUE(test::PathExists(dir.File("cos")));
}

// ---- parameter commands

TEST(OviconCommands, ParameterCommandsReadBackByConfigparser) {
  test::TTestTempDir dir;
  const std::string cfg = dir.File("q.cfg");
  test::WriteWholeFile(cfg, "[Auth]\nCallsign=R1ABC\nPassword=old\n[Server]\nServerPort=10024\n");
  ::chmod(cfg.c_str(), 0644);
  const std::vector<std::pair<std::vector<std::string>, int>> steps = {
      {{"setparameter", "Server", "ServerAddress", "qev.example.org", cfg}, 0},
      {{"-c", cfg, "setparameter", "New Section", "Key", "value with = sign"}, 0},
      {{"clearparameter", "Server", "ServerPort", cfg}, 0},
      {{"deleteparameter", "Auth", "Callsign", cfg}, 0},
      {{"setauthpass", "s3cret", cfg}, 0},
      {{"setmanager", "sm.example.org", "10025", cfg}, 0},
  };
  for (const auto& [args, code] : steps) {
    const TOviconResult r = RunOvicon(args);
    EXPECT_EQ(r.ExitCode, code) << args[0] << ": " << r.Out << r.Err;
    EXPECT_TRUE(r.Out.empty()) << r.Out;
  }
  EXPECT_EQ(test::DumpIniWithConfigparser(cfg),
            "[Auth]\nPassword=s3cret\n"
            "[Server]\nServerPort=\nServerAddress=qev.example.org\n"
            "[New Section]\nKey=value with = sign\n"
            "[Manager]\nManagerAddress=sm.example.org\nManagerPort=10025\n");
  // It holds the password: its owner's alone, whatever mode it had.
  struct stat st {};
  ASSERT_EQ(::stat(cfg.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  TOviconResult r = RunOvicon({"getparameter", "Manager", "ManagerAddress", cfg});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Out, "sm.example.org\n");
  r = RunOvicon({"getparameter", "Manager", "NoSuchKey", cfg});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_TRUE(r.Out.empty());
}

using test::OwnerOf;
using test::TOwner;

// Root sets the password in a user's private configuration: the file stays
// the user's, who reads it back; a file shared with its group stays in its
// group, but holds a password: its owner's alone from then on.
TEST(OviconCommands, ParameterCommandsKeepTheOwnerOfTheConfiguration) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a file of another user needs root; this run is not root";
  ASSERT_TRUE(test::Installed("setpriv"));
  test::TTestTempDir dir;
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  const std::string cfg = dir.File("user.cfg");
  test::WriteWholeFile(cfg, "[Auth]\nPassword=old\n");
  ASSERT_EQ(::chown(cfg.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(cfg.c_str(), 0600), 0);
  TOviconResult r = RunOvicon({"setauthpass", "n3w", cfg});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(OwnerOf(cfg), (TOwner{65534, 65534, 0600}));
  r = RunOvicon({"getparameter", "Auth", "Password", cfg}, {}, test::kAsNobody);
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Out, "n3w\n");

  const std::string shared = dir.File("shared.cfg");
  test::WriteWholeFile(shared, "[Manager]\n");
  ASSERT_EQ(::chown(shared.c_str(), 0, 65534), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0660), 0);
  r = RunOvicon({"setmanager", "sm.example.org", "10025", shared});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(OwnerOf(shared), (TOwner{0, 65534, 0600}));
  EXPECT_EQ(test::DumpIniWithConfigparser(shared), "[Manager]\nManagerAddress=sm.example.org\nManagerPort=10025\n");
}

// A user who may write the directory but cannot keep the owner of someone
// else's configuration is refused, and the file stays as it was.
TEST(OviconCommands, ParameterCommandsRefuseWhereTheOwnerCannotBeKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root; this run is not root";
  ASSERT_TRUE(test::Installed("setpriv"));
  test::TTestTempDir dir;
  // The user's own directory (where the write rule lets it replace a file of
  // another owner), holding root's file it may write.
  ASSERT_EQ(::chown(dir.Path().c_str(), test::kNobodyUid, test::kNobodyGid), 0);
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  const std::string cfg = dir.File("root.cfg");
  const std::string text = "[Auth]\nPassword=old\n";
  test::WriteWholeFile(cfg, text);
  ASSERT_EQ(::chmod(cfg.c_str(), 0666), 0);
  const TOviconResult r = RunOvicon({"setauthpass", "n3w", cfg}, {}, test::kAsNobody);
  EXPECT_EQ(r.ExitCode, 2) << r.Err;
  EXPECT_EQ(r.Err, "ERROR: error [1] of keeping the owner of file \"" + cfg + "\": Operation not permitted\n");
  EXPECT_EQ(test::ReadWholeFile(cfg), text);
  EXPECT_EQ(OwnerOf(cfg), (TOwner{0, 0, 0666}));
  // Nothing of the refused change is left behind.
  DIR* d = ::opendir(dir.Path().c_str());
  ASSERT_NE(d, nullptr);
  std::vector<std::string> left;
  while (const dirent* e = ::readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") left.push_back(e->d_name);
  ::closedir(d);
  EXPECT_EQ(left, std::vector<std::string>{"root.cfg"});
}

// A configuration that is a link stays one; the file it leads to changes
// (and, holding a password, is its owner's alone).
TEST(OviconCommands, ParameterCommandsChangeTheFileALinkLeadsTo) {
  test::TTestTempDir dir, elsewhere;
  const std::string real = elsewhere.File("real.cfg");
  test::WriteWholeFile(real, "[Auth]\nPassword=old\n");
  ::chmod(real.c_str(), 0640);
  const std::string cfg = dir.File("q.cfg");
  ASSERT_EQ(::symlink(real.c_str(), cfg.c_str()), 0);
  TOviconResult r = RunOvicon({"setauthpass", "n3w", cfg});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  r = RunOvicon({"deleteparameter", "Auth", "Callsign", cfg});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  struct stat st {};
  ASSERT_EQ(::lstat(cfg.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(test::DumpIniWithConfigparser(real), "[Auth]\nPassword=n3w\n");
  EXPECT_EQ(OwnerOf(real).Mode, 0600u);
  r = RunOvicon({"getparameter", "Auth", "Password", cfg});
  EXPECT_EQ(r.Out, "n3w\n");
}

// The configuration is a chain of relative links through a linked
// directory: the value set through the name is the one read back through
// it, and the file a textual join of the links' names leads to stays as
// it was.
TEST(OviconCommands, ParameterCommandsFollowRelativeLinksAsTheSystemDoes) {
  test::TTestTempDir dir;
  const std::string conf = dir.File("conf"), inner = dir.File("elsewhere/inner");
  ASSERT_EQ(::mkdir(conf.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.File("elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(inner.c_str(), 0755), 0);
  ASSERT_EQ(::symlink("../elsewhere/inner", (conf + "/sub").c_str()), 0);
  ASSERT_EQ(::symlink("sub/q.link", (conf + "/q.cfg").c_str()), 0);
  ASSERT_EQ(::symlink("../real.cfg", (inner + "/q.link").c_str()), 0);
  const std::string real = dir.File("elsewhere/real.cfg"), decoy = conf + "/real.cfg";
  test::WriteWholeFile(real, "[Server]\nServerAddress=old.example.org\n");
  ::chmod(real.c_str(), 0600);
  test::WriteWholeFile(decoy, "[Other]\nKey=unrelated\n");
  const std::string cfg = conf + "/q.cfg";
  TOviconResult r = RunOvicon({"setparameter", "Server", "ServerAddress", "new.example.org", cfg});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  r = RunOvicon({"getparameter", "Server", "ServerAddress", cfg});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Out, "new.example.org\n");
  // The same through a name that itself goes through the linked directory.
  const std::string viaSub = conf + "/sub/../real.cfg";
  r = RunOvicon({"setparameter", "Server", "ServerPort", "10024", viaSub});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  r = RunOvicon({"getparameter", "Server", "ServerPort", viaSub});
  EXPECT_EQ(r.Out, "10024\n");
  EXPECT_EQ(test::DumpIniWithConfigparser(real), "[Server]\nServerAddress=new.example.org\nServerPort=10024\n");
  EXPECT_EQ(OwnerOf(real).Mode, 0600u);
  EXPECT_EQ(test::ReadWholeFile(decoy), "[Other]\nKey=unrelated\n");
}

// A configuration shared with another user through its access ACL, or
// readable by all: once a password is written into it, it is its owner's
// alone; the other user reads the new password neither way.
TEST(OviconCommands, ParameterCommandsLeaveThePasswordToTheOwnerAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "reading as another user needs root; this run is not root";
  ASSERT_TRUE(test::Installed("setpriv"));
  test::TTestTempDir dir;
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  const std::string cfg = dir.File("shared.cfg");
  test::WriteWholeFile(cfg, "[Auth]\nPassword=old\n");
  ASSERT_EQ(::chmod(cfg.c_str(), 0600), 0);
  ASSERT_TRUE(test::SetAcl(cfg, "user::rw-,user:65534:rw-,group::---,mask::rw-,other::---"));
  const std::string open = dir.File("open.cfg");
  test::WriteWholeFile(open, "[Auth]\nPassword=old\n");
  ASSERT_EQ(::chmod(open.c_str(), 0644), 0);
  for (const std::string& f : {cfg, open}) {
    SCOPED_TRACE(f);
    TOviconResult r = RunOvicon({"setauthpass", "n3w", f});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(OwnerOf(f).Mode, 0600u);
    EXPECT_EQ(test::AccessAclOf(f), "user::rw-,group::---,other::---");
    r = RunOvicon({"getparameter", "Auth", "Password", f}, {}, test::kAsNobody);
    EXPECT_EQ(r.ExitCode, 2) << r.Err;
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(test::DumpIniWithConfigparser(f), "[Auth]\nPassword=n3w\n");
  }
}

TEST(OviconCommands, ParameterCommandsOnAMissingFile) {
  test::TTestTempDir dir;
  const std::string cfg = dir.File("missing.cfg");
  TOviconResult r = RunOvicon({"setparameter", "A", "B", "v", cfg});
  EXPECT_EQ(r.ExitCode, 3);
  EXPECT_NE(r.Err.find("Error: error [2]: file \"" + cfg + "\""), std::string::npos) << r.Err;
  // setmanager stops at the first failure: no file is made for the second.
  r = RunOvicon({"setmanager", "sm.example.org", "10025", cfg});
  EXPECT_EQ(r.ExitCode, 3);
  EXPECT_FALSE(test::PathExists(cfg));
  r = RunOvicon({"getparameter", "A", "B", cfg});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_TRUE(r.Out.empty());
  // A value that would break the file is refused and the file stays.
  test::WriteWholeFile(cfg, "[A]\nB=1\n");
  r = RunOvicon({"setparameter", "A]", "B", "2", cfg});
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(r.Err.rfind("ERROR: ", 0), 0u) << r.Err;
  EXPECT_EQ(test::ReadWholeFile(cfg), "[A]\nB=1\n");
}

// A port that is no port would be read back as the key's default (or as no
// port at all): every command that stores a port refuses it, says why and
// leaves the file as it was; a port, or an empty value, is stored.
TEST(OviconCommands, EveryCommandThatStoresAPortRefusesOneThatIsNoPort) {
  test::TTestTempDir dir;
  const std::string cfg = dir.File("q.cfg");
  const std::string before = "; kept\n[Server]\nServerPort=10024\n[Manager]\nManagerAddress=sm.example.org\n";
  struct TCase {
    std::vector<std::string> Args;  // before the configuration
    int Code;
    std::string Err;  // after "ERROR: "; empty: stored
  };
  const std::string refused = " is not a port (1 to 65535): the configuration file is not changed\n";
  const std::vector<TCase> cases = {
      {{"setmanager", "10.0.0.1", "notaport"}, 2, "[Manager] ManagerPort=notaport" + refused},
      {{"setmanager", "10.0.0.1", "0"}, 2, "[Manager] ManagerPort=0" + refused},
      {{"setmanager", "10.0.0.1", "65536"}, 2, "[Manager] ManagerPort=65536" + refused},
      {{"setmanager", "10.0.0.1", "10025x"}, 2, "[Manager] ManagerPort=10025x" + refused},
      {{"setparameter", "Server", "ServerPort", "abc"}, 2, "[Server] ServerPort=abc" + refused},
      {{"setparameter", "server", "SERVERPORT", "-5"}, 2, "[Server] ServerPort=-5" + refused},
      {{"setparameter", "Server", "ForcedBackupServerPort", "99999"}, 2,
       "[Server] ForcedBackupServerPort=99999" + refused},
      {{"setparameter", "Manager", "ManagerPort", "1.5"}, 2, "[Manager] ManagerPort=1.5" + refused},
      {{"setparameter", "Internet", "ProxyPort", "http"}, 2, "[Internet] ProxyPort=http" + refused},
      {{"setparameter", "Command", "CommandPort", "0"}, 2, "[Command] CommandPort=0" + refused},
      {{"setparameter", "Command", "AmplitudePort", "x1"}, 2, "[Command] AmplitudePort=x1" + refused},
      {{"-c", cfg, "setparameter", "Command", "CommandPort", "port"}, 2, "[Command] CommandPort=port" + refused},
      // Ports, and what is no port key, are stored.
      {{"setmanager", "10.0.0.1", "10025"}, 0, ""},
      {{"setparameter", "Server", "ServerPort", " 65535 "}, 0, ""},
      {{"setparameter", "Command", "AmplitudePort", "1"}, 0, ""},
      {{"setparameter", "Server", "ServerAddress", "notaport"}, 0, ""},
      {{"setparameter", "Other", "ServerPort", "notaport"}, 0, ""},
      {{"setparameter", "Server", "ServerPort", ""}, 0, ""},
      {{"clearparameter", "Manager", "ManagerPort"}, 0, ""},
  };
  for (const TCase& c : cases) {
    test::WriteWholeFile(cfg, before);
    std::vector<std::string> args = c.Args;
    if (args.front() != "-c") args.push_back(cfg);
    const TOviconResult r = RunOvicon(args);
    SCOPED_TRACE(args[0] + " " + args[1] + " " + args[2]);
    EXPECT_EQ(r.ExitCode, c.Code) << r.Out << r.Err;
    EXPECT_TRUE(r.Out.empty()) << r.Out;
    if (c.Code == 0) {
      EXPECT_EQ(r.Err, "");
      EXPECT_NE(test::ReadWholeFile(cfg), before);
    } else {
      EXPECT_EQ(r.Err, "ERROR: " + c.Err);
      EXPECT_EQ(test::ReadWholeFile(cfg), before);
    }
  }
}

// A command or amplitude port that is no port is read as the default: each
// command that reads the configuration says so while that channel is on, and
// the two commands that print the ports whether it is on or not.
// getparameter reads no configuration: it prints the text as it stands.
TEST(OviconCommands, APortThatIsNoPortIsSaidByEveryCommandThatReadsIt) {
  test::TTestTempDir dir;
  const std::string cfg = dir.File("q.cfg");
  const std::string cmd = "WARNING: [Command] CommandPort=abc is not a port (1 to 65535): 10022 is used in its place\n";
  const std::string amp = "WARNING: [Command] AmplitudePort=-5 is not a port (1 to 65535): 10020 is used in its place\n";
  struct TCase {
    std::vector<std::string> Words;
    bool CmdOn, AmpOn;
    std::string Out, Err;
  };
  const std::vector<TCase> cases = {
      {{"commandport"}, false, false, "10022\n", cmd + amp},
      {{"commandport"}, true, true, "10022\n", cmd + amp},
      {{"amplitudeport"}, false, false, "10020\n", cmd + amp},
      {{"logfilename"}, false, false, "", ""},
      {{"logfilename"}, true, false, "", cmd},
      {{"logfilename"}, false, true, "", amp},
      {{"dynpassfilename"}, true, true, "", cmd + amp},
      {{"getparameter", "Command", "CommandPort"}, true, true, "abc\n", ""},
  };
  for (const TCase& c : cases) {
    test::WriteWholeFile(cfg, std::string("[Command]\nCommandPort=abc\nAmplitudePort=-5\nCommandEnabled=") +
                                  (c.CmdOn ? "yes" : "no") + "\nAmplitudeEnabled=" + (c.AmpOn ? "yes" : "no") +
                                  "\n[System]\nWriteDir=" + dir.Path() + "\nLogFile=" + dir.File("q.log") + "\n");
    std::vector<std::string> args = c.Words;
    args.push_back(cfg);
    const TOviconResult r = RunOvicon(args);
    SCOPED_TRACE(c.Words[0] + (c.CmdOn ? " command on" : "") + (c.AmpOn ? " amplitude on" : ""));
    EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    EXPECT_EQ(r.Err, c.Err);
    if (!c.Out.empty()) {
      EXPECT_EQ(r.Out, c.Out);
    }
  }
}

// A configuration the kernel refuses to open, or a directory given as one, is
// named as such by every kind of command, never as missing.
TEST(OviconCommands, AConfigurationThatCannotBeOpenedIsNamedSo) {
  test::TTestTempDir dir;
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  const std::string adir = dir.File("adir");
  ASSERT_EQ(::mkdir(adir.c_str(), 0755), 0);
  // There but not a file: refused as getparameter refuses it (2), not taken for missing (3).
  TOviconResult r = RunOvicon({"setparameter", "A", "B", "v", adir});
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(r.Err, "ERROR: error [21] of opening file \"" + adir + "\": Is a directory\n");
  r = RunOvicon({"getparameter", "A", "B", adir});
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(r.Err, "ERROR: error [21] of opening file \"" + adir + "\": Is a directory\n");
  r = RunOvicon({"debug", adir});
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(r.Out, "ERROR: Configuration file \"" + adir + "\" is a directory, not a file\n");

  if (::geteuid() != 0) return;  // a refusal of the kernel needs another user
  const std::string closed = dir.File("closed"), cfg = closed + "/q.cfg";
  ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
  test::WriteWholeFile(cfg, "[Auth]\nPassword=old\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"setauthpass", "n3w", cfg}, {"setparameter", "Auth", "Password", "n3w", cfg},
        {"clearparameter", "Auth", "Password", cfg}, {"deleteparameter", "Auth", "Password", cfg},
        {"setmanager", "sm.example.org", "10025", cfg}}) {
    r = RunOvicon(args, {}, test::kAsNobody);
    EXPECT_EQ(r.ExitCode, 2) << args[0];
    EXPECT_EQ(r.Err, "ERROR: error [13] of opening file \"" + cfg + "\": Permission denied\n") << args[0];
  }
  r = RunOvicon({"getparameter", "Auth", "Password", cfg}, {}, test::kAsNobody);
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(r.Err, "ERROR: error [13] of opening file \"" + cfg + "\": Permission denied\n");
  r = RunOvicon({"debug", cfg}, {}, test::kAsNobody);
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_EQ(r.Out, "ERROR: Configuration file \"" + cfg + "\" can not be opened: Permission denied\n");
  EXPECT_EQ(test::ReadWholeFile(cfg), "[Auth]\nPassword=old\n");
}

// A relative configuration name is taken from the program's directory and
// otherwise handed to the kernel as it is: through a linked directory and
// "..", the commands reach the file that opening the name reaches (not the
// one a textual collapse of the name suggests), and so does the absolute
// spelling of the same name.
TEST(OviconCommands, ARelativeConfigurationNameGoesToTheKernelAsGiven) {
  test::TTestTempDir programDir(test::OviconDir()), outputs;
  const std::string program = programDir.File("Ovicon");
  ASSERT_EQ(::link(QEV_OVICON_PATH, program.c_str()), 0);
  for (const char* d : {"data", "data/cfg", "u"}) ASSERT_EQ(::mkdir(programDir.File(d).c_str(), 0755), 0);
  ASSERT_EQ(::symlink("../data/cfg", programDir.File("u/qev").c_str()), 0);
  const std::string real = programDir.File("data/c.cfg"), decoy = programDir.File("u/c.cfg");
  test::WriteWholeFile(real, "[Server]\nServerAddress=real.example.org\n");
  test::WriteWholeFile(decoy, "[Server]\nServerAddress=decoy.example.org\n");
  auto run = [&](const std::vector<std::string>& aArgs) {
    test::TOviconProcess p(aArgs, outputs.Path(), {}, program);
    return p.Wait();
  };
  const std::string relative = "u/qev/../c.cfg", absolute = programDir.File(relative);
  test::TOviconEnd e = run({"getparameter", "Server", "ServerAddress", relative});
  EXPECT_EQ(e.ExitCode, 0) << e.Err;
  EXPECT_EQ(e.Out, "real.example.org\n");
  e = run({"setparameter", "Server", "ServerPort", "10024", relative});
  EXPECT_EQ(e.ExitCode, 0) << e.Err;
  e = run({"getparameter", "Server", "ServerPort", absolute});
  EXPECT_EQ(e.Out, "10024\n");
  EXPECT_EQ(test::DumpIniWithConfigparser(real), "[Server]\nServerAddress=real.example.org\nServerPort=10024\n");
  EXPECT_EQ(test::ReadWholeFile(decoy), "[Server]\nServerAddress=decoy.example.org\n");
}

// ---- remote commands against a scripted channel peer

class OviconRemote : public ::testing::Test {
 protected:
  void Start(const std::vector<std::string>& aAnswers) {
    ASSERT_TRUE(f_Peer.Start(aAnswers)) << "channel_peer.py did not start";
    WriteConfig(f_Peer.Port());
  }
  void WriteConfig(int aPort) {
    f_Cfg = f_Dir.File("remote.cfg");
    test::WriteWholeFile(f_Cfg, "[Command]\nCommandEnabled=yes\nCommandPort=" + std::to_string(aPort) +
                                    "\nCommandIPVersion=4\n[System]\nWriteDirectory=" + f_Dir.Path() + "\n");
  }
  TOviconResult Run(std::vector<std::string> aArgs) {
    aArgs.insert(aArgs.begin(), {"-c", f_Cfg});
    return RunOvicon(aArgs);
  }
  test::TChannelPeer f_Peer;
  test::TTestTempDir f_Dir;
  std::string f_Cfg;
};

TEST_F(OviconRemote, AnswersBecomeExitCodes) {
  struct Row {
    std::vector<std::string> args;
    std::string answer;
    int code;
    std::string out;
    std::string err;
  };
  const std::string client =
      "89"
      "502RU"
      "606Moscow"
      "3042m/1"
      "20BR1ABC, Ivan"
      "80512345"
      "404test";
  const std::vector<Row> rows = {
      {{"dstop"}, "+OK\\r\\n", 0, "", ""},
      {{"dpid"}, "+1\\r\\n4242\\r\\n", 0, "4242\n", ""},
      {{"uptime"}, "+1\\r\\nClient uptime: 42s / 42 seconds\\r\\n", 0, "Client uptime: 42s / 42 seconds\n", ""},
      {{"list"}, "+1\\r\\n" + client + "\\r\\n", 0, "NA;M;;R1ABC, Ivan;Moscow;2m/1;test;RU;12345\n", ""},
      {{"-r", "|", "list"}, "+1\\r\\n" + client + "\\r\\n", 0, "NA|M||R1ABC, Ivan|Moscow|2m/1|test|RU|12345\n", ""},
      {{"list"}, "+0\\r\\n", 0, "", ""},
      {{"list"}, "+1\\r\\nbroken\\r\\n", 17, "", "ERROR: list: "},
      {{"mute", "12345"}, "-NOTADMIN\\r\\n", 18, "", "ERROR: mute: Not admin\n"},
      {{"mutetemp", "1h30m", "12345"}, "+OK\\r\\n", 0, "", ""},
      {{"public", "hello all"}, "-NOTCONNECTED\\r\\n", 19, "", "ERROR: send public message: Not connected\n"},
      {{"carrieron"}, "-BUSY\\r\\n", 21, "", "ERROR: carrier on: Busy\n"},
      {{"networks"}, "+3\\r\\nA\\r\\nB\\r\\n", 28, "", "ERROR: networks: Answer timed out\n"},
      {{"dreopenlog"}, "@close", 24, "", "ERROR: reopen log: No answer\n"},
      {{"dreopenlog"}, "+OK@close", 16, "", "ERROR: reopen log: Socket error (10054): "},
      {{"noticeclear"}, "-WHAT\\r\\n", 3, "", "ERROR: clear access info notice: Unknown answer\n"},
      {{"network"}, "+OK\\r\\n", 3, "", "ERROR: network: Unknown answer\n"},
      {{"disconnect"}, "+1\\r\\nx\\r\\n", 0, "", ""},
  };
  std::vector<std::string> script;
  for (const Row& r : rows) script.push_back(r.answer);
  ASSERT_NO_FATAL_FAILURE(Start(script));
  for (const Row& row : rows) {
    const TOviconResult r = Run(row.args);
    EXPECT_EQ(r.ExitCode, row.code) << row.args[0] << ": " << r.Err;
    EXPECT_EQ(r.Out, row.out) << row.args[0];
    EXPECT_EQ(r.Err.rfind(row.err, 0), 0u) << row.args[0] << ": " << r.Err;
    if (row.err.empty()) {
      EXPECT_TRUE(r.Err.empty()) << r.Err;
    }
  }
  const std::vector<std::string> sent = f_Peer.RecordedLines();
  ASSERT_EQ(sent.size(), rows.size());
  EXPECT_EQ(sent[0], "00B:00");
  EXPECT_EQ(sent[7], "00D:000005123451");
  EXPECT_EQ(sent[8], "00D:0004540005123451");
  EXPECT_EQ(sent[9], "00U:000009hello all");
}

// A text beyond the channel's 500 characters is cut, and the command says so;
// the request is still made and its answer is the exit code.
TEST_F(OviconRemote, ACutTextIsSaidToBeCut) {
  ASSERT_NO_FATAL_FAILURE(Start({"+OK\\r\\n"}));
  const struct {
    std::vector<std::string> args;
    std::string err;
  } rows[] = {
      {{"logtext", std::string(100000, 'a')}, "WARNING: log text: the text has 100000 characters; only its first 500 are sent\n"},
      {{"public", std::string(501, 'b')}, "WARNING: send public message: the text has 501 characters; only its first 500 are sent\n"},
      {{"logtext", std::string(500, 'c')}, ""},
  };
  for (const auto& row : rows) {
    const TOviconResult r = Run(row.args);
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Err, row.err);
  }
  const std::vector<std::string> sent = f_Peer.RecordedLines();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], "00W:" + EncodeHexLenString(std::string(500, 'a')));
  EXPECT_EQ(sent[2], "00W:" + EncodeHexLenString(std::string(500, 'c')));
}

TEST_F(OviconRemote, NobodyListening) {
  int port = 0;
  {
    test::TChannelPeer gone;
    ASSERT_TRUE(gone.Start({"+OK\\r\\n"}));
    port = gone.Port();
  }
  WriteConfig(port);
  const TOviconResult r = Run({"dpid"});
  EXPECT_EQ(r.ExitCode, 16);
  // The system's text, then where the channel was looked for.
  EXPECT_EQ(r.Err.rfind("ERROR: dpid: Socket error (10061): ", 0), 0u) << r.Err;
  const std::string where =
      " (command channel localhost:" + std::to_string(port) + "; is a client running with this configuration?)\n";
  ASSERT_GE(r.Err.size(), where.size());
  EXPECT_EQ(r.Err.substr(r.Err.size() - where.size()), where) << r.Err;
}

TEST_F(OviconRemote, ASilentClientIsNoAnswer) {
  ASSERT_NO_FATAL_FAILURE(Start({"@silent"}));
  const TOviconResult r = Run({"workstart"});
  EXPECT_EQ(r.ExitCode, 24);
  EXPECT_EQ(r.Err, "ERROR: Work start: No answer\n");
}

}  // namespace
}  // namespace qev
