#include "console/tuq_qev_cli_params.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "lib/tuq_convert.h"
#include "tests/console/console_test_tools.h"
#include "tests/console/ovicon_process.h"
#include "tests/support/test_tools.h"
#include "tests/support/wait_until.h"

namespace qev {
namespace {

using test::EntriesOf;

UnicodeString U(const std::string& s) {
  return Utf8StrToUnicodeStr(s);
}

// Runs aStep once, at the first operation of kind aKind: the change has
// read and locked the file by then and is writing its copy.
struct TAtFirst {
  TFileEventer eventer;
  bool ran = false;
  TAtFirst(TFileEventerEventType aKind, std::function<void()> aStep) {
    eventer.f_OnFileEvent = [this, aKind, aStep](TFileEventer&, TFileEventerEventData& d) {
      if (d.EventType != aKind || ran) return;
      ran = true;
      aStep();
    };
  }
};

class ParamCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    f_File = f_Dir.File("qevconsole.cfg.win");
    test::WriteWholeFile(f_File, "\xEF\xBB\xBF[Auth]\nCallsign=R1ABC\nPassword=old\n[Server]\nServerPort=10024\n");
    ::chmod(f_File.c_str(), 0640);
  }
  test::TTestTempDir f_Dir;
  std::string f_File;
};

TEST_F(ParamCommands, EachCommandReadBackByConfigparser) {
  UnicodeString text;
  EXPECT_EQ(ParamSet(U(f_File), u"Auth", u"Password", text, u"n\u00e9w p=ss"), 0);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(ParamSet(U(f_File), u"Manager", u"ManagerAddress", text, u"sm.example.org"), 0);  // a new section
  EXPECT_EQ(ParamSet(U(f_File), u"Server", u"ServerPort", text, u""), 0);                     // clear
  EXPECT_EQ(ParamDelete(U(f_File), u"Auth", u"Callsign", text), 0);
  EXPECT_EQ(ParamDelete(U(f_File), u"Auth", u"Password", text), 0);
  EXPECT_EQ(ParamDelete(U(f_File), u"Auth", u"NoSuchKey", text), 0);
  EXPECT_EQ(test::DumpIniWithConfigparser(f_File),
            "[Auth]\n"
            "[Server]\nServerPort=\n"
            "[Manager]\nManagerAddress=sm.example.org\n");

  EXPECT_EQ(ParamGet(U(f_File), u"Manager", u"ManagerAddress", text), 0);
  EXPECT_EQ(text, u"sm.example.org");
  EXPECT_EQ(ParamGet(U(f_File), u"Manager", u"Missing", text), 0);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(ParamGet(U(f_Dir.File("absent.cfg")), u"A", u"B", text), 0);
  EXPECT_TRUE(text.empty());

  struct stat st {};
  ASSERT_EQ(::stat(f_File.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "a rewrite keeps the mode the user chose";
}

TEST_F(ParamCommands, ValueIsReadTrimmed) {
  test::WriteWholeFile(f_File, "[Auth]\nCallsign=  R1ABC \t\n");
  UnicodeString text;
  EXPECT_EQ(ParamGet(U(f_File), u"Auth", u"Callsign", text), 0);
  EXPECT_EQ(text, u"R1ABC");
}

TEST_F(ParamCommands, TextsTheFileCannotCarryFailAndLeaveTheFile) {
  const std::string before = test::ReadWholeFile(f_File);
  UnicodeString text;
  EXPECT_EQ(ParamSet(U(f_File), u"Auth", u"Password", text, u"a\r\n[Evil]\nx=1"), 2);
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(ParamSet(U(f_File), u"Auth]x", u"Password", text, u"v"), 2);
  EXPECT_EQ(ParamSet(U(f_File), u"Auth", u"Pass=word", text, u"v"), 2);
  EXPECT_EQ(test::ReadWholeFile(f_File), before);
}

TEST_F(ParamCommands, AFailingWriteLeavesTheOldFile) {
  const std::string before = test::ReadWholeFile(f_File);
  for (const TFileEventerEventType failAt : {feet_Write, feet_Flush, feet_Rename}) {
    TFileEventer eventer;
    eventer.f_OnFileEvent = [failAt](TFileEventer&, TFileEventerEventData& d) {
      if (d.EventType == failAt) throw EFileException("injected failure");
    };
    UnicodeString text;
    EXPECT_EQ(ParamSet(U(f_File), u"Auth", u"Password", text, u"new", &eventer), 2) << failAt;
    EXPECT_NE(UnicodeStrToUtf8(text).find("injected failure"), std::string::npos) << failAt;
    EXPECT_EQ(test::ReadWholeFile(f_File), before) << failAt;
  }
  // Nothing of the failed attempts is left beside the file.
  std::vector<UnicodeString> left;
  ListFilesToStrings(U(f_Dir.Path()), u"*", faHidden, left);
  EXPECT_EQ(left.size(), 1u);
}

TEST_F(ParamCommands, AMissingFileRaisesForTheChangingCommands) {
  UnicodeString text;
  const UnicodeString absent = U(f_Dir.File("absent.cfg"));
  try {
    ParamSet(absent, u"A", u"B", text, u"v");
    FAIL() << "no exception";
  } catch (const EFileException& e) {
    EXPECT_EQ(std::string(e.what()), "error [2]: file \"" + f_Dir.File("absent.cfg") + "\": " + SystemErrorText(2));
  }
  EXPECT_THROW(ParamDelete(absent, u"A", u"B", text), EFileException);
  EXPECT_FALSE(test::PathExists(f_Dir.File("absent.cfg")));
}

// Another user who may rename entries of the directory the configuration
// really lies in swaps what its name holds while root changes it: either the
// entry itself (the change is refused, nothing written anywhere) or a link on
// the way to it (the change reaches the file read, and only it). Root's new
// password never reaches a file of that user.
TEST(ParamSwap, AChangeReplacesOnlyTheFileItRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root; this run is not root";
  const std::string rootCfg = "[Auth]\nPassword=old\n", theirs = "[Auth]\nPassword=theirs\n";
  test::TTestTempDir t;
  ASSERT_EQ(::chmod(t.Path().c_str(), 0755), 0);
  const std::string theirDir = t.File("theirs"), rootDir = t.File("root");
  ASSERT_EQ(::mkdir(theirDir.c_str(), 0755), 0);
  ASSERT_EQ(::chown(theirDir.c_str(), test::kNobodyUid, test::kNobodyGid), 0);
  ASSERT_EQ(::mkdir(rootDir.c_str(), 0700), 0);
  auto asNobody = [](const std::function<bool()>& aStep) { ASSERT_EQ(test::RunAsNobody([&] { return aStep() ? 0 : 1; }), 0); };
  auto writeTheirs = [&](const std::string& aPath) {
    test::WriteWholeFile(aPath, theirs);
    return ::chmod(aPath.c_str(), 0644) == 0;
  };

  // The entry itself: root's file in their directory.
  {
    const std::string cfg = theirDir + "/q.cfg";
    test::WriteWholeFile(cfg, rootCfg);
    ASSERT_EQ(::chmod(cfg.c_str(), 0600), 0);
    TAtFirst swap(feet_Write, [&] {
      asNobody([&] { return ::rename(cfg.c_str(), (theirDir + "/moved.cfg").c_str()) == 0 && writeTheirs(cfg); });
    });
    UnicodeString text;
    EXPECT_EQ(ParamSet(U(cfg), u"Auth", u"Password", text, u"n3w", &swap.eventer), 2);
    EXPECT_TRUE(swap.ran);
    EXPECT_EQ(UnicodeStrToUtf8(text),
              "file \"" + cfg + "\" was changed by another program while this change was being made; nothing was written");
    EXPECT_EQ(test::ReadWholeFile(cfg), theirs);
    EXPECT_EQ(test::OwnerOf(cfg), (test::TOwner{test::kNobodyUid, test::kNobodyGid, 0644}));
    EXPECT_EQ(test::ReadWholeFile(theirDir + "/moved.cfg"), rootCfg);
    EXPECT_EQ(EntriesOf(theirDir), (std::vector<std::string>{"moved.cfg", "q.cfg"}));
  }
  // A link of theirs to root's file, pointed at their own file meanwhile.
  {
    const std::string real = rootDir + "/q.cfg", link = theirDir + "/link.cfg", own = theirDir + "/own.cfg";
    test::WriteWholeFile(real, rootCfg);
    ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
    asNobody([&] { return writeTheirs(own) && ::symlink(real.c_str(), link.c_str()) == 0; });
    TAtFirst swap(feet_Write, [&] {
      asNobody([&] { return ::unlink(link.c_str()) == 0 && ::symlink(own.c_str(), link.c_str()) == 0; });
    });
    UnicodeString text;
    EXPECT_EQ(ParamSet(U(link), u"Auth", u"Password", text, u"n3w", &swap.eventer), 0) << UnicodeStrToUtf8(text);
    EXPECT_TRUE(swap.ran);
    EXPECT_EQ(test::DumpIniWithConfigparser(real), "[Auth]\nPassword=n3w\n");
    EXPECT_EQ(test::OwnerOf(real), (test::TOwner{0, 0, 0600}));
    EXPECT_EQ(test::ReadWholeFile(own), theirs);
    EXPECT_EQ(EntriesOf(rootDir), std::vector<std::string>{"q.cfg"});
  }
}

// In a directory open to everyone without the sticky bit, another user
// renames the change's private directory away and puts a link to a
// directory of theirs at its name, ready with a link to a root-only file
// where the copy of the configuration would go. The change goes on in its
// own directory: the configuration changes, nothing reaches theirs, the
// root-only file stays, and the renamed directory is removed.
TEST(ParamSwap, ThePrivateDirectoryIsUsedThroughItsDescriptor) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root; this run is not root";
  // Taken as soon as it is there, and again once its copy is being made.
  for (const bool atCopy : {false, true}) {
    SCOPED_TRACE(atCopy ? "at the copy" : "at once");
    test::TTestTempDir t;
    ASSERT_EQ(::chmod(t.Path().c_str(), 0755), 0);
    const std::string open = t.File("open"), theirs = t.File("theirs"), secret = t.File("secret");
    ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    test::WriteWholeFile(secret, "secret");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    const std::string cfg = open + "/q.cfg";
    test::WriteWholeFile(cfg, "[Auth]\nPassword=old\n");
    ASSERT_EQ(::chmod(cfg.c_str(), 0600), 0);
    for (const std::string& d : {theirs, theirs + "/M"}) {
      ASSERT_EQ(::mkdir(d.c_str(), 0777), 0);
      ASSERT_EQ(::chmod(d.c_str(), 0777), 0);
      ASSERT_EQ(::chown(d.c_str(), test::kNobodyUid, test::kNobodyGid), 0);
    }
    ASSERT_EQ(
        test::RunAsNobody([&] { return ::symlink(secret.c_str(), (theirs + "/M/q.cfg").c_str()) == 0 ? 0 : 1; }), 0);
    std::string taken;
    TFileEventer steal;
    steal.f_OnFileEvent = [&](TFileEventer&, TFileEventerEventData& d) {
      if (!taken.empty()) return;
      if (atCopy && !(d.EventType == feet_FileOpen && FileNameToSys(d.Str1).find("/M/") != std::string::npos)) return;
      for (const std::string& n : EntriesOf(open)) {
        if (n.rfind(".QEV$", 0) != 0) continue;
        taken = n;
        ASSERT_EQ(test::RunAsNobody([&] {
                    return ::rename((open + "/" + n).c_str(), (open + "/stolen").c_str()) == 0 &&
                                   ::symlink(theirs.c_str(), (open + "/" + n).c_str()) == 0
                               ? 0
                               : 1;
                  }),
                  0);
      }
    };
    UnicodeString text;
    EXPECT_EQ(ParamSet(U(cfg), u"Auth", u"Password", text, u"n3w", &steal), 0) << UnicodeStrToUtf8(text);
    ASSERT_FALSE(taken.empty());
    EXPECT_EQ(test::DumpIniWithConfigparser(cfg), "[Auth]\nPassword=n3w\n");
    EXPECT_EQ(test::OwnerOf(cfg), (test::TOwner{0, 0, 0600}));
    EXPECT_EQ(test::ReadWholeFile(secret), "secret");
    EXPECT_EQ(EntriesOf(theirs), std::vector<std::string>{"M"});
    EXPECT_EQ(EntriesOf(theirs + "/M"), std::vector<std::string>{"q.cfg"});
    // Their link stays (it is theirs); the directory they moved is gone.
    EXPECT_EQ(EntriesOf(open), (std::vector<std::string>{taken, "q.cfg"}));
  }
}

// The sweep before a change removes only private directories that are
// provably what a killed change left: of this user, of a process that is
// gone, laid out as a change lays them out, in a directory where no other
// user can rename entries. A directory of root's renamed to such a name by
// another user, or one that holds anything else, keeps what it holds.
TEST(ParamSwap, TheSweepRemovesOnlyWhatIsProvablyALeftover) {
  const std::string gone = std::to_string(test::GonePid());
  for (const bool open : {false, true}) {
    SCOPED_TRACE(open ? "open to everyone" : "private");
    if (open && ::geteuid() != 0) continue;  // renaming as another user needs root
    test::TTestTempDir t;
    ASSERT_EQ(::chmod(t.Path().c_str(), open ? 0777 : 0700), 0);
    const std::string cfg = t.File("q.cfg");
    test::WriteWholeFile(cfg, "[Auth]\nPassword=old\n");
    const std::string leftover = ".QEV$LEFTOVER01." + gone, foreign = ".QEV$FOREIGN001." + gone;
    ASSERT_EQ(::mkdir(t.File(leftover).c_str(), 0700), 0);
    for (const char* sub : {"M", "S", "OM", "OS"}) ASSERT_EQ(::mkdir(t.File(leftover + "/" + sub).c_str(), 0700), 0);
    test::WriteWholeFile(t.File(leftover + "/M/q.cfg"), "half");
    const std::string precious = t.File("precious");
    ASSERT_EQ(::mkdir(precious.c_str(), 0700), 0);
    test::WriteWholeFile(precious + "/data", "data");
    if (open) {
      ASSERT_EQ(test::RunAsNobody([&] { return ::rename(precious.c_str(), t.File(foreign).c_str()) == 0 ? 0 : 1; }), 0);
    } else {
      ASSERT_EQ(::rename(precious.c_str(), t.File(foreign).c_str()), 0);
    }
    UnicodeString text;
    EXPECT_EQ(ParamSet(U(cfg), u"Auth", u"Password", text, u"n3w"), 0) << UnicodeStrToUtf8(text);
    EXPECT_EQ(test::ReadWholeFile(t.File(foreign) + "/data"), "data");
    // A leftover is swept only where nobody else could have put it there.
    EXPECT_EQ(test::PathExists(t.File(leftover)), open);
    std::vector<std::string> expected{foreign, "q.cfg"};
    if (open) expected.push_back(leftover);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(EntriesOf(t.Path()), expected);
  }
}

// Two changes of one configuration at once, the second one a separate
// program started while the first has read the file and is writing: both
// changes end up in the file (the second waits for the first), and both
// commands succeed.
TEST(ParamSwap, TwoChangesAtOnceKeepBoth) {
  test::TTestTempDir t, outputs;
  const std::string cfg = t.File("q.cfg");
  test::WriteWholeFile(cfg, "[Auth]\nCallsign=R1ABC\n");
  std::unique_ptr<test::TOviconProcess> second;
  auto holdsTheFile = [&](pid_t aPid) {
    const std::string fds = "/proc/" + std::to_string(aPid) + "/fd";
    for (const std::string& n : EntriesOf(fds)) {
      char buf[4096];
      const ssize_t len = ::readlink((fds + "/" + n).c_str(), buf, sizeof buf);
      if (len > 0 && std::string(buf, static_cast<size_t>(len)) == cfg) return true;
    }
    return false;
  };
  auto ended = [](pid_t aPid) {
    const std::string stat = test::ReadWholeFile("/proc/" + std::to_string(aPid) + "/stat");
    const size_t p = stat.rfind(')');
    return p == std::string::npos || stat.substr(p + 2, 1) == "Z";
  };
  TAtFirst both(feet_Write, [&] {
    second = std::make_unique<test::TOviconProcess>(
        std::vector<std::string>{"setparameter", "Server", "ServerAddress", "qev.example.org", cfg}, outputs.Path());
    const pid_t pid = second->Pid();
    ASSERT_TRUE(test::WaitUntil([&] { return holdsTheFile(pid) || ended(pid); }, std::chrono::seconds(60)));
  });
  UnicodeString text;
  EXPECT_EQ(ParamSet(U(cfg), u"Auth", u"Password", text, u"n3w", &both.eventer), 0) << UnicodeStrToUtf8(text);
  ASSERT_TRUE(second);
  const test::TOviconEnd end = second->Wait();
  EXPECT_EQ(end.ExitCode, 0) << end.Err;
  EXPECT_EQ(test::DumpIniWithConfigparser(cfg),
            "[Auth]\nCallsign=R1ABC\nPassword=n3w\n[Server]\nServerAddress=qev.example.org\n");
  EXPECT_EQ(EntriesOf(t.Path()), std::vector<std::string>{"q.cfg"});
}

}  // namespace
}  // namespace qev
