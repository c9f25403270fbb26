#include "console/tuq_qev_cli_params.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lib/tuq_convert.h"
#include "lib/tuq_filewriterule.h"
#include "tests/console/console_test_tools.h"
#include "tests/console/ovicon_process.h"
#include "tests/support/test_tools.h"
#include "tests/support/wait_until.h"

namespace qev {
namespace {

using test::EntriesOf;
using test::RunOvicon;
using test::TOviconResult;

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
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "a file holding a password is its owner's alone";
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

// Another user may rename entries of the directory the configuration really
// lies in, and would swap what its name holds while root changes it: the
// change is refused before anything is read (whatever stands there may be
// theirs to choose), and nothing is written anywhere. A link of theirs is
// not followed at all, whatever it leads to then or later. Root's new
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
    EXPECT_FALSE(swap.ran);
    EXPECT_EQ(UnicodeStrToUtf8(text), "file \"" + cfg +
                                          "\" is not read: another user may have put it there (a rename keeps a "
                                          "file's owner), and directory " +
                                          theirDir +
                                          " belongs to user nobody; use a directory only you (and root) "
                                          "can change");
    EXPECT_EQ(test::ReadWholeFile(cfg), rootCfg);
    EXPECT_EQ(test::OwnerOf(cfg), (test::TOwner{0, 0, 0600}));
    EXPECT_EQ(EntriesOf(theirDir), (std::vector<std::string>{"q.cfg"}));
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
    try {
      ParamSet(U(link), u"Auth", u"Password", text, u"n3w", &swap.eventer);
      ADD_FAILURE() << "their link was followed";
    } catch (const EFileWriteRefused& e) {
      EXPECT_EQ(std::string(e.what()), "file \"" + link + "\" is not written: it is a link of user nobody, and directory " +
                                           theirDir + " belongs to user nobody; move the file, or make the directory "
                                           "yours");
    }
    EXPECT_FALSE(swap.ran);
    EXPECT_EQ(test::ReadWholeFile(real), rootCfg);
    EXPECT_EQ(test::OwnerOf(real), (test::TOwner{0, 0, 0600}));
    EXPECT_EQ(test::ReadWholeFile(own), theirs);
    EXPECT_EQ(EntriesOf(rootDir), std::vector<std::string>{"q.cfg"});
  }
}

// In a directory open to everyone without the sticky bit, another user
// would rename the change's private directory away and put a link to a
// directory of theirs at its name, ready with a link to a root-only file
// where the copy of the configuration would go. A change there reads
// nothing and makes no such directory: nothing reaches theirs, the
// root-only file stays, and nothing is left beside the file.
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
    EXPECT_EQ(ParamSet(U(cfg), u"Auth", u"Password", text, u"n3w", &steal), 2) << UnicodeStrToUtf8(text);
    EXPECT_NE(UnicodeStrToUtf8(text).find("is not read: another user may have put it there"), std::string::npos)
        << UnicodeStrToUtf8(text);
    EXPECT_TRUE(taken.empty()) << taken;
    EXPECT_EQ(test::DumpIniWithConfigparser(cfg), "[Auth]\nPassword=old\n");
    EXPECT_EQ(test::OwnerOf(cfg), (test::TOwner{0, 0, 0600}));
    EXPECT_EQ(test::ReadWholeFile(secret), "secret");
    EXPECT_EQ(EntriesOf(theirs), std::vector<std::string>{"M"});
    EXPECT_EQ(EntriesOf(theirs + "/M"), std::vector<std::string>{"q.cfg"});
    EXPECT_EQ(EntriesOf(open), std::vector<std::string>{"q.cfg"});
  }
}

// The sweep before a change removes only private directories that are
// provably what a killed change left: of this user, of a process that is
// gone, laid out as a change lays them out. A directory of root's renamed to
// such a name, or one that holds anything else, keeps what it holds. Where
// others may rename entries the change is refused before it reads or sweeps
// anything: all stays, another user's look-alike too.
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
    std::vector<std::string> expected{foreign, "q.cfg"};
    if (open) {
      const std::string theirs = ".QEV$THEIRSXXX1." + gone;
      ASSERT_EQ(test::RunAsNobody([&] {
                  if (::mkdir(t.File(theirs).c_str(), 0700) != 0) return 1;
                  for (const char* sub : {"M", "S", "OM", "OS"})
                    if (::mkdir(t.File(theirs + "/" + sub).c_str(), 0700) != 0) return 1;
                  return 0;
                }),
                0);
      expected.push_back(theirs);
    }
    UnicodeString text;
    EXPECT_EQ(ParamSet(U(cfg), u"Auth", u"Password", text, u"n3w"), open ? 2 : 0) << UnicodeStrToUtf8(text);
    EXPECT_EQ(test::ReadWholeFile(t.File(foreign) + "/data"), "data");
    EXPECT_EQ(test::PathExists(t.File(leftover)), open);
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
  TAtFirst both(feet_Write, [&] {
    second = std::make_unique<test::TOviconProcess>(
        std::vector<std::string>{"setparameter", "Server", "ServerAddress", "qev.example.org", cfg}, outputs.Path());
    const pid_t pid = second->Pid();
    ASSERT_TRUE(test::WaitUntil([&] { return test::ProcessHoldsOpen(pid, cfg) || test::ProcessEnded(pid); },
                                std::chrono::seconds(60)));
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

// In a shared directory open to everyone without the sticky bit, another
// user would exchange whatever directory appears beside the configuration
// with root's own directory there, at every step of a change. The change is
// refused before it reads the file; root's directory stays where it was
// with all it holds.
TEST(ParamSwap, AnotherUsersExchangeLeavesRootsDirectoryWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root; this run is not root";
  test::TTestTempDir t;
  ASSERT_EQ(::chmod(t.Path().c_str(), 0777), 0);
  const std::string important = t.File("important"), cfg = t.File("q.cfg");
  ASSERT_EQ(::mkdir(important.c_str(), 0700), 0);
  for (const char* f : {"a", "b", "c"}) test::WriteWholeFile(important + "/" + f, f);
  test::WriteWholeFile(cfg, "[Auth]\nPassword=old\n");
  int exchanged = 0;
  TFileEventer swap;
  swap.f_OnFileEvent = [&](TFileEventer&, TFileEventerEventData&) {
    for (const std::string& n : EntriesOf(t.Path())) {
      struct stat st {};
      if (n == "important" || ::lstat(t.File(n).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      exchanged += test::RunAsNobody([&] {
        return ::renameat2(AT_FDCWD, t.File(n).c_str(), AT_FDCWD, important.c_str(), RENAME_EXCHANGE) == 0 ? 1 : 0;
      });
    }
  };
  UnicodeString text;
  EXPECT_EQ(ParamSet(U(cfg), u"Auth", u"Password", text, u"n3w", &swap), 2) << UnicodeStrToUtf8(text);
  EXPECT_EQ(exchanged, 0);
  EXPECT_EQ(test::DumpIniWithConfigparser(cfg), "[Auth]\nPassword=old\n");
  EXPECT_EQ(EntriesOf(t.Path()), (std::vector<std::string>{"important", "q.cfg"}));
  EXPECT_EQ(EntriesOf(important), (std::vector<std::string>{"a", "b", "c"}));
}

// Another user would swap their directory that holds root's configuration
// for a link to a root-only directory once the change has opened the file:
// the change goes no further than their directory (they may rename it, and
// may have put anything there), so nothing ever reaches the root-only
// directory, and the configuration stays as it was.
TEST(ParamSwap, TheDirectoryIsNotLookedUpAgainByName) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root; this run is not root";
  test::TTestTempDir t;
  ASSERT_EQ(::chmod(t.Path().c_str(), 0777), 0);
  const std::string theirs = t.File("theirs"), moved = t.File("moved"), rootOnly = t.File("rootonly");
  ASSERT_EQ(::mkdir(rootOnly.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(theirs.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
  ASSERT_EQ(::chown(theirs.c_str(), test::kNobodyUid, test::kNobodyGid), 0);
  test::WriteWholeFile(theirs + "/q.cfg", "[Auth]\nPassword=old\n");
  ASSERT_EQ(::chmod((theirs + "/q.cfg").c_str(), 0600), 0);
  int events = 0;
  bool swapped = false, reached = false;
  TFileEventer swap;
  swap.f_OnFileEvent = [&](TFileEventer&, TFileEventerEventData&) {
    reached = reached || !EntriesOf(rootOnly).empty();
    // The first event comes before the open; the swap right after it.
    if (++events != 2) return;
    swapped = test::RunAsNobody([&] {
                return ::rename(theirs.c_str(), moved.c_str()) == 0 && ::symlink(rootOnly.c_str(), theirs.c_str()) == 0
                           ? 0
                           : 1;
              }) == 0;
  };
  UnicodeString text;
  std::string refusal;
  try {
    ParamSet(U(theirs + "/q.cfg"), u"Auth", u"Password", text, u"n3w", &swap);
    ADD_FAILURE() << "changed beyond their directory";
  } catch (const EFileWriteRefused& e) {
    refusal = e.what();
  }
  EXPECT_NE(refusal.find("is not written: \"" + theirs + "\" on its way "), std::string::npos) << refusal;
  EXPECT_FALSE(swapped);
  EXPECT_FALSE(reached);
  EXPECT_EQ(EntriesOf(rootOnly), std::vector<std::string>{});
  EXPECT_EQ(test::DumpIniWithConfigparser(theirs + "/q.cfg"), "[Auth]\nPassword=old\n");
  EXPECT_EQ(EntriesOf(theirs), std::vector<std::string>{"q.cfg"});
}

// A configuration whose directory's name is not UTF-8 is changed like any
// other, by its name given through a link, even with another user's
// directory at the name the lossy text of it would give.
TEST(ParamSwap, ADirectoryWhoseNameIsNotUtf8IsChangedLikeAnyOther) {
  test::TTestTempDir t;
  ASSERT_EQ(::chmod(t.Path().c_str(), 0777), 0);
  const std::string real = t.File("caf\xE9"), lossy = t.File("caf\xEF\xBF\xBD"), cfg = t.File("q.cfg");
  ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
  test::WriteWholeFile(real + "/q.cfg", "[Auth]\nPassword=old\n");
  ASSERT_EQ(::symlink((real + "/q.cfg").c_str(), cfg.c_str()), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(test::RunAsNobody([&] { return ::mkdir(lossy.c_str(), 0777) == 0 && ::chmod(lossy.c_str(), 0777) == 0 ? 0 : 1; }), 0);
  } else {
    ASSERT_EQ(::mkdir(lossy.c_str(), 0777), 0);
  }
  // Then only root may add entries there: the link at the name is followed.
  ASSERT_EQ(::chmod(t.Path().c_str(), 0755), 0);
  TOviconResult r = RunOvicon({"setauthpass", "n3w", cfg});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(test::DumpIniWithConfigparser(real + "/q.cfg"), "[Auth]\nPassword=n3w\n");
  EXPECT_EQ(EntriesOf(real), std::vector<std::string>{"q.cfg"});
  EXPECT_EQ(EntriesOf(lossy), std::vector<std::string>{});
}

// A FIFO, a socket or a device at the configuration's name is refused at
// once by the commands that read it and by those that change it; none of
// them waits (each runs under a deadline that a wait would exceed).
TEST(ParamCommands2, WhatIsNotARegularFileIsRefusedAtOnce) {
  test::TTestTempDir t;
  const std::string fifo = t.File("fifo.cfg"), dev = t.File("dev.cfg");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::vector<std::pair<std::string, std::string>> names{{fifo, "a FIFO"}};
  if (::geteuid() == 0 && ::mknod(dev.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0)
    names.emplace_back(dev, "a character device");
  const std::vector<std::vector<std::string>> commands{
      {"getparameter", "Auth", "Password"}, {"logfilename"}, {"setparameter", "Auth", "Password", "n3w"},
      {"setauthpass", "n3w"}};
  for (const auto& [name, kind] : names) {
    for (std::vector<std::string> args : commands) {
      SCOPED_TRACE(args[0] + " " + name);
      args.push_back(name);
      const TOviconResult r = RunOvicon(args, {}, {"timeout", "-s", "KILL", "30"});
      EXPECT_NE(r.ExitCode, 0);
      EXPECT_NE(r.ExitCode, -1) << "it waited";
      EXPECT_NE((r.Err + r.Out).find("\"" + name + "\" is not a regular file (it is " + kind + ")"), std::string::npos)
          << r.Err << r.Out;
    }
  }
}

// setmanager changes the address and the port as one: when the port cannot
// be written, the address stays too.
TEST(ParamCommands2, SetManagerChangesBothKeysOrNeither) {
  test::TTestTempDir t;
  const std::string cfg = t.File("q.cfg");
  const std::string before = "[Manager]\nManagerAddress=old.example.org\nManagerPort=10024\n";
  test::WriteWholeFile(cfg, before);
  TOviconResult r = RunOvicon({"setmanager", "new.example.org", "100\x01" "25", cfg});
  EXPECT_EQ(r.ExitCode, 2) << r.Err;
  EXPECT_EQ(test::ReadWholeFile(cfg), before);
  r = RunOvicon({"setmanager", "new.example.org", "10025", cfg});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(test::DumpIniWithConfigparser(cfg), "[Manager]\nManagerAddress=new.example.org\nManagerPort=10025\n");
}


// Every command that changes a configuration in place, refused because
// another program holds the file locked for longer than a change waits,
// exits 2 (refused on an existing file) naming that holder, its name's
// control bytes escaped, and leaves the file as it was.
TEST(ParamCommands2, ALockHeldTooLongRefusesEveryChangingCommandWithExitCode2) {
  test::TTestTempDir t;
  const std::string cfg = t.File("q.cfg");
  const std::string before = "[Auth]\nPassword=old\n[Manager]\nManagerAddress=old.example.org\nManagerPort=10024\n";
  test::WriteWholeFile(cfg, before);
  test::TLockHolder lock(cfg, "\x1b]0;X\x07");
  const pid_t holder = lock.Holder();
  ASSERT_GT(holder, 0);
  const std::vector<std::vector<std::string>> commands{{"setparameter", "Auth", "Password", "n3w"},
                                                      {"clearparameter", "Auth", "Password"},
                                                      {"deleteparameter", "Auth", "Password"},
                                                      {"setauthpass", "n3w"},
                                                      {"setmanager", "new.example.org", "10025"}};
  // All at once: each waits for the lock as long as a change waits.
  std::vector<std::unique_ptr<test::TOviconProcess>> runs;
  for (std::vector<std::string> args : commands) {
    args.push_back(cfg);
    runs.push_back(std::make_unique<test::TOviconProcess>(args, t.Path()));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(commands[i][0]);
    const test::TOviconEnd end = runs[i]->Wait();
    EXPECT_EQ(end.ExitCode, 2) << end.Err;
    EXPECT_NE(end.Err.find("ERROR: error [11] of locking file \"" + cfg + "\": it is locked by process " +
                           std::to_string(holder) + " (\\x1b]0;X\\x07, user "),
              std::string::npos)
        << end.Err;
    EXPECT_EQ(end.Err.find('\x1b'), std::string::npos);
  }
  lock.Release();
  EXPECT_EQ(test::ReadWholeFile(cfg), before);
}

// A password given on the command line is gone from what every user reads
// of it (/proc/PID/cmdline) while the command waits for another program's
// lock on the configuration, whatever comes before the command word and
// however the password's key is typed, and it is stored all the same once
// the lock is let go. A value that is no password stays there, which shows
// that the command line read is the waiting process's own.
TEST(ParamCommands2, APasswordIsGoneFromTheCommandLineWhileTheChangeWaits) {
  struct Case {
    const char* What;
    std::function<std::vector<std::string>(const std::string& aCfg, const std::string& aValue)> Args;
    const char16_t* Section;  // where the value is stored
    const char16_t* Key;
    bool Secret;
  };
  const Case cases[] = {
      {"setauthpass", [](auto& c, auto& v) { return std::vector<std::string>{"setauthpass", v, c}; }, u"Auth",
       u"Password", true},
      {"setauthpass after a flag",
       [](auto& c, auto& v) { return std::vector<std::string>{"-u", "setauthpass", v, c}; }, u"Auth", u"Password",
       true},
      {"setauthpass with the file given by -c",
       [](auto& c, auto& v) { return std::vector<std::string>{"-c", c, "setauthpass", v}; }, u"Auth", u"Password",
       true},
      {"setauthpass after --, blanks around the password",
       [](auto& c, auto& v) { return std::vector<std::string>{"--", "setauthpass", " " + v + "\t", c}; }, u"Auth",
       u"Password", true},
      {"setparameter Auth Password",
       [](auto& c, auto& v) { return std::vector<std::string>{"setparameter", "Auth", "Password", v, c}; }, u"Auth",
       u"Password", true},
      {"setparameter with the key in other letters and blanks",
       [](auto& c, auto& v) { return std::vector<std::string>{"setparameter", " auth", "PASSWORD ", v, c}; },
       u"Auth", u"Password", true},
      {"setparameter Auth DynamicPassword",
       [](auto& c, auto& v) { return std::vector<std::string>{"setparameter", "Auth", "DynamicPassword", v, c}; },
       u"Auth", u"DynamicPassword", true},
      {"setparameter Internet ProxyPassword",
       [](auto& c, auto& v) { return std::vector<std::string>{"setparameter", "Internet", "ProxyPassword", v, c}; },
       u"Internet", u"ProxyPassword", true},
      {"setparameter of a key that holds no password",
       [](auto& c, auto& v) { return std::vector<std::string>{"setparameter", "Auth", "City", v, c}; }, u"Auth",
       u"City", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    test::TTestTempDir t, outputs;
    const std::string cfg = t.File("q.cfg");
    const std::string value = "s3cret-" + std::to_string(++n) + "-pw";
    test::WriteWholeFile(cfg, "[Auth]\nPassword=old\n");
    test::TLockHolder lock(cfg, "qev-lock-holder");
    ASSERT_GT(lock.Holder(), 0);
    const std::vector<std::string> args = c.Args(cfg, value);
    test::TOviconProcess run(args, outputs.Path());
    const pid_t pid = run.Pid();
    // Blocked on the lock: the configuration is open and the change waits.
    ASSERT_TRUE(test::WaitUntil([&] { return test::ProcessHoldsOpen(pid, cfg) || test::ProcessEnded(pid); },
                                std::chrono::seconds(60)));
    const std::string cmdline = test::ProcessCmdline(pid);
    // Read while it ran: its command word is there.
    const std::string word = args[args[0] == "-u" || args[0] == "--" ? 1 : args[0] == "-c" ? 2 : 0];
    EXPECT_NE(cmdline.find(std::string(1, '\0') + word + '\0'), std::string::npos) << "read after it ended";
    EXPECT_EQ(cmdline.find(value) == std::string::npos, c.Secret) << cmdline;
    lock.Release();
    const test::TOviconEnd end = run.Wait();
    EXPECT_EQ(end.ExitCode, 0) << end.Err;
    UnicodeString stored;
    EXPECT_EQ(ParamGet(U(cfg), c.Section, c.Key, stored), 0);
    EXPECT_EQ(UnicodeStrToUtf8(stored), value);
  }
}

}  // namespace
}  // namespace qev
