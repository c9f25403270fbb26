// Names reach the system as the bytes they were given as: from the command
// line, from the program's own path, and from the configuration. A byte
// that is not UTF-8 never becomes U+FFFD and so never names the look-alike
// file another user may have made in a shared directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "console/tuq_qev_cli_main.h"
#include "tests/console/console_test_tools.h"
#include "tests/console/ovicon_process.h"
#include "tests/support/test_tools.h"

namespace qev {
namespace {

using test::RunOvicon;
using test::TOviconResult;

// What the text of "\xE9" would name once decoded and encoded again.
const char kLossy[] = "\xEF\xBF\xBD";

// The look-alike aPath, made by another user when the test runs as root
// (by this user otherwise), holding aContent.
void PlantLookAlike(const std::string& aPath, const std::string& aContent) {
  auto plant = [&] {
    FILE* f = std::fopen(aPath.c_str(), "wx");
    if (f == nullptr) return 1;
    const bool ok = std::fwrite(aContent.data(), 1, aContent.size(), f) == aContent.size();
    return std::fclose(f) == 0 && ok ? 0 : 1;
  };
  ASSERT_EQ(::geteuid() == 0 ? test::RunAsNobody(plant) : plant(), 0);
}

// Every parameter command, given the configuration's name by its bytes (as
// the configuration word and by -c), reads and changes that file only; the
// look-alike another user made in the shared directory stays as it was.
TEST(OviconByteNames, EveryParameterCommandTakesTheConfigurationByItsBytes) {
  test::TTestTempDir t;
  ASSERT_EQ(::chmod(t.Path().c_str(), 01777), 0);
  const std::string cfg = t.File("caf\xE9.cfg"), lossy = t.File(std::string("caf") + kLossy + ".cfg");
  const std::string planted = "[Auth]\nPassword=planted\nCity=planted\n";
  PlantLookAlike(lossy, planted);
  // Then only root adds entries there, so the configuration is read.
  ASSERT_EQ(::chmod(t.Path().c_str(), 0755), 0);
  struct Step {
    std::vector<std::string> Words;
    std::string Out;   // getparameter's output
    std::string Dump;  // the configuration afterwards, as configparser reads it
  };
  const std::vector<Step> steps{
      {{"getparameter", "Auth", "City"}, "Kyiv\n", "[Auth]\nPassword=old\nCity=Kyiv\n"},
      {{"setparameter", "Auth", "City", "Lviv"}, "", "[Auth]\nPassword=old\nCity=Lviv\n"},
      {{"clearparameter", "Auth", "City"}, "", "[Auth]\nPassword=old\nCity=\n"},
      {{"deleteparameter", "Auth", "City"}, "", "[Auth]\nPassword=old\n"},
      {{"setauthpass", "n3w"}, "", "[Auth]\nPassword=n3w\n"},
      {{"setmanager", "m.example.org", "10025"}, "",
       "[Auth]\nPassword=n3w\n[Manager]\nManagerAddress=m.example.org\nManagerPort=10025\n"},
  };
  for (const bool byOption : {false, true}) {
    test::WriteWholeFile(cfg, "[Auth]\nPassword=old\nCity=Kyiv\n");
    for (const Step& s : steps) {
      SCOPED_TRACE(s.Words[0] + (byOption ? " -c" : " word"));
      std::vector<std::string> args = s.Words;
      if (byOption) {
        args.insert(args.begin(), {"-c", cfg});
      } else {
        args.push_back(cfg);
      }
      const TOviconResult r = RunOvicon(args);
      EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
      EXPECT_EQ(r.Out, s.Out);
      EXPECT_EQ(test::DumpIniWithConfigparser(cfg), s.Dump);
      EXPECT_EQ(test::ReadWholeFile(lossy), planted);
    }
  }
  // A refusal shows the name with its byte escaped.
  const TOviconResult r = RunOvicon({"setauthpass", "n3w", t.File("nowhere\xE9.cfg")});
  EXPECT_NE(r.ExitCode, 0);
  EXPECT_NE((r.Out + r.Err).find("nowhere\\xE9.cfg"), std::string::npos) << r.Out << r.Err;
}

// A value given on the command line is stored as its bytes and read back
// as them: a log file named in another encoding is where the program writes.
TEST(OviconByteNames, AValueKeepsItsBytesThroughTheConfiguration) {
  test::TTestTempDir t;
  const std::string cfg = t.File("q.cfg"), log = t.File("log\xE9.txt");
  test::WriteWholeFile(cfg, "[Auth]\nPassword=old\nCity=caf\xC3\xA9\n");
  TOviconResult r = RunOvicon({"setparameter", "System", "LogFile", log, cfg});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  // Every other line stays as it was, and the value is its own bytes (in
  // the file's own line ends).
  EXPECT_NE(test::ReadWholeFile(cfg).find("City=caf\xC3\xA9"), std::string::npos);
  EXPECT_NE(test::ReadWholeFile(cfg).find("LogFile=" + log + "\n"), std::string::npos);
  r = RunOvicon({"getparameter", "System", "LogFile", cfg});
  EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_EQ(r.Out, log + "\n");
  r = RunOvicon({"logfilename", cfg});
  EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_EQ(r.Out, log + "\n");
}

// -9 makes the file named by its bytes, never the look-alike.
TEST(OviconByteNames, TheCatchFileOfMinus9IsNamedByItsBytes) {
  test::TTestTempDir t;
  test::TPrivateAlsa alsa;
  ASSERT_EQ(::chmod(t.Path().c_str(), 01777), 0);
  const std::string catchFile = t.File("catch\xE9.txt"), lossy = t.File(std::string("catch") + kLossy + ".txt");
  PlantLookAlike(lossy, "planted\n");
  const TOviconResult r = RunOvicon({"-9", catchFile, "audio"}, alsa.Env());
  EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  struct stat st {};
  EXPECT_EQ(::lstat(catchFile.c_str(), &st), 0);
  EXPECT_EQ(test::ReadWholeFile(lossy), "planted\n");
}

// The program run from a directory whose name is not UTF-8 takes its
// default configuration, relative configuration names and relative log
// names from that directory, not from the look-alike beside it.
TEST(OviconByteNames, TheProgramsOwnDirectoryIsTakenByItsBytes) {
  test::TTestTempDir base(test::OviconDir()), outputs;
  ASSERT_EQ(::chmod(base.Path().c_str(), 01777), 0);
  const std::string dir = base.File("d\xE9"), lossy = base.File(std::string("d") + kLossy);
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0755), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(test::RunAsNobody([&] { return ::mkdir(lossy.c_str(), 0777) == 0 ? 0 : 1; }), 0);
  } else {
    ASSERT_EQ(::mkdir(lossy.c_str(), 0777), 0);
  }
  PlantLookAlike(lossy + "/qevconsole.cfg.win", "[Auth]\nCity=planted\n");
  const std::string program = dir + "/Ovicon";
  ASSERT_EQ(::link(QEV_OVICON_PATH, program.c_str()), 0);
  test::WriteWholeFile(dir + "/qevconsole.cfg.win", "[Auth]\nCity=own\n[System]\nLogFile=own.log\n");
  test::WriteWholeFile(dir + "/sub/q.cfg", "[Auth]\nCity=sub\n");
  auto run = [&](const std::vector<std::string>& aArgs) {
    test::TOviconProcess p(aArgs, outputs.Path(), {}, program);
    return p.Wait();
  };
  test::TOviconEnd e = run({"getparameter", "Auth", "City"});
  EXPECT_EQ(e.ExitCode, 0) << e.Err;
  EXPECT_EQ(e.Out, "own\n");
  e = run({"setparameter", "Auth", "City", "changed"});
  EXPECT_EQ(e.ExitCode, 0) << e.Err;
  EXPECT_EQ(test::DumpIniWithConfigparser(dir + "/qevconsole.cfg.win"),
            "[Auth]\nCity=changed\n[System]\nLogFile=own.log\n");
  e = run({"getparameter", "Auth", "City", "sub/q.cfg"});
  EXPECT_EQ(e.Out, "sub\n");
  e = run({"setauthpass", "n3w", "sub/q.cfg"});
  EXPECT_EQ(e.ExitCode, 0) << e.Err;
  EXPECT_EQ(test::DumpIniWithConfigparser(dir + "/sub/q.cfg"), "[Auth]\nCity=sub\nPassword=n3w\n");
  e = run({"logfilename"});
  std::string shown = dir + "/own.log\n";
  for (size_t at; (at = shown.find("//")) != std::string::npos;) shown.erase(at, 1);
  EXPECT_EQ(e.Out, shown);
  EXPECT_EQ(test::ReadWholeFile(lossy + "/qevconsole.cfg.win"), "[Auth]\nCity=planted\n");
  EXPECT_EQ(test::EntriesOf(lossy), std::vector<std::string>{"qevconsole.cfg.win"});
}

// A name keeps every character it was given: a configuration file named
// with a no-break space, an ideographic space, U+0085 or a tab at its end
// (as a word or with -c) is not the file without it, for reading and for
// writing; a file name in the configuration keeps them as well, and only the
// spaces and tabs of the "Key = value" layout go.
TEST(OviconByteNames, NamesAreNotTrimmed) {
  const std::vector<std::pair<const char*, std::string>> ends{
      {"no-break space", "\xC2\xA0"}, {"ideographic space", "\xE3\x80\x80"}, {"U+0085", "\xC2\x85"},
      {"tab", "\t"}, {"space", " "}};
  for (const auto& [what, end] : ends) {
    SCOPED_TRACE(what);
    test::TTestTempDir t;
    const std::string cfg = t.File("q.cfg"), before = "[Auth]\nCity=own\n";
    test::WriteWholeFile(cfg, before);
    TOviconResult r = RunOvicon({"getparameter", "Auth", "City", cfg + end});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Out, "");
    EXPECT_NE(r.Err.find("does not exist"), std::string::npos) << r.Err;
    r = RunOvicon({"-c", " " + cfg + end, "getparameter", "Auth", "City"});
    EXPECT_EQ(r.Out, "");
    r = RunOvicon({"setparameter", "Auth", "City", "other", cfg + end});
    EXPECT_EQ(r.ExitCode, 3) << r.Out << r.Err;
    EXPECT_EQ(test::ReadWholeFile(cfg), before);
    EXPECT_EQ(test::EntriesOf(t.Path()), std::vector<std::string>{"q.cfg"});

    // LogFile in the configuration; the tab and the space are the layout's.
    const bool layout = end == "\t" || end == " ";
    test::WriteWholeFile(cfg, "[System]\nLogFile = " + t.File("run.log") + end + "\n");
    r = RunOvicon({"logfilename", cfg});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Out, t.File("run.log") + (layout ? "" : end) + "\n");
  }
}

// The password on the command line is wiped before the program's first
// piece of start-up work, whatever comes before it on the line and in
// whatever file's section its key is; the command then stores it all the
// same. A line refused for its words loses the password as early.
TEST(OviconSecrets, ThePasswordIsWipedBeforeAnyStartUpWork) {
  struct Case {
    std::vector<std::string> Args;  // "PW" stands for the password, "CFG" for the file
    const char* What;
    bool Refused;
  };
  const std::vector<Case> cases{
      {{"Ovicon", "setauthpass", "PW", "CFG"}, "setauthpass", false},
      {{"Ovicon", "-u", "-c", "CFG", "setauthpass", "PW"}, "after flags", false},
      {{"Ovicon", "setparameter", "Auth", "password", "PW", "CFG"}, "[Auth] password", false},
      {{"Ovicon", "setparameter", "Internet", "ProxyPassword", "PW", "CFG"}, "[Internet] ProxyPassword", false},
      {{"Ovicon", "setparameter", "Account_1", "Password", "PW", "CFG"}, "an account's Password", false},
      {{"Ovicon", "setparameter", "Identification", "DynPassWord", "PW", "CFG"}, "an accounts file's", false},
      {{"Ovicon", "setauthpas", "PW", "CFG"}, "a misspelt command word", true},
      {{"Ovicon", "setauthpass", "PW", "CFG", "more"}, "a word too many", true},
      {{"Ovicon", "setparameter", "Auth", "Password", "PW", "CFG", "more"}, "a word too many for setparameter", true},
      {{"Ovicon", "-x", "setauthpass", "PW"}, "an unknown flag", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    test::TTestTempDir t;
    const std::string cfg = t.File("q.cfg"), pw = "s3cret-pw";
    test::WriteWholeFile(cfg, "[Auth]\nPassword=old\n");
    std::vector<std::vector<char>> storage;
    for (std::string a : c.Args) {
      if (a == "PW") a = pw;
      if (a == "CFG") a = cfg;
      storage.emplace_back(a.begin(), a.end());
      storage.back().push_back('\0');
    }
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    // In a child of its own: the program changes its signal mask.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int seen = 0;
      bool wiped = false;
      QEVConsoleStartupWorkSeam = [&] {
        ++seen;
        std::string line;
        for (size_t i = 0; i + 1 < argv.size(); ++i) line += std::string(argv[i], storage[i].size() - 1) + '|';
        wiped = line.find(pw) == std::string::npos && line.find(std::string(pw.size(), '\0')) != std::string::npos;
      };
      const int code = QEVConsoleMain(static_cast<int>(argv.size() - 1), argv.data());
      ::_exit((code != 0) != c.Refused ? 20 : seen != 1 ? 21 : !wiped ? 22 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "20: the command failed or was not refused, 21: no start-up work seen, 22: not wiped by then";
    EXPECT_EQ(test::ReadWholeFile(cfg).find(pw) != std::string::npos, !c.Refused) << "stored unless refused";
  }
}

}  // namespace
}  // namespace qev
