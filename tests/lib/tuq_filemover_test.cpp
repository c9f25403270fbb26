#include "lib/tuq_filemover.h"

#include <dirent.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/test_tools.h"

namespace qev {
namespace {

using test::EntriesOf;
using test::PathExists;
using test::ReadWholeFile;
using test::WriteWholeFile;
using TempDir = test::TTestTempDir;

UnicodeString U(const std::string& s) { return FileNameFromSys(s); }
std::string S(const UnicodeString& s) { return FileNameToSys(s); }

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string RealPath(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  const std::string res = r ? r : "";
  ::free(r);
  return res;
}

std::string Joined(const std::vector<std::string>& aNames) {
  std::string res;
  for (const auto& n : aNames) res += (res.empty() ? "" : " ") + n;
  return res;
}

// Counts reported operations and throws at the chosen one (0: never).
struct FaultInjector {
  TFileEventer eventer;
  int count = 0;
  int failAt = 0;
  explicit FaultInjector(int aFailAt) : failAt(aFailAt) {
    eventer.f_OnFileEvent = [this](TFileEventer&, TFileEventerEventData&) {
      if (++count == failAt) throw std::runtime_error("injected fault");
    };
  }
};

void WriteNew(const UnicodeString& path, const std::string& content, TFileEventer* ev) {
  TTextFile t;
  CreateTextFileBufChecked(t, path, 16, ev);
  TextFileWriteStr(t, content);
  CheckFileWriteError(CloseTextFileEvented(t, ev), path);
}

// One protected replace of dir/name, observed by ev; returns normally only
// when the replace succeeded.
void ProtectedReplace(const std::string& dir, const std::string& name, const std::string& content,
                      TFileEventer* ev) {
  TFileRewriteProtector p(U(dir + "/" + name), U(dir), ev);
  WriteNew(p.TmpFileName(), content, ev);
  p.Update();
}

TEST(RewriteProtector, CreatesAMissingFilePrivatelyAndLeavesNoTemporaryDirectory) {
  TempDir t;
  ProtectedReplace(t.Path(), "new.dat", "fresh", nullptr);
  EXPECT_EQ(ReadWholeFile(t.File("new.dat")), "fresh");
  EXPECT_EQ(ModeOf(t.File("new.dat")), 0600u);
  EXPECT_EQ(EntriesOf(t.Path()), std::vector<std::string>{"new.dat"});
}

TEST(RewriteProtector, ReplacesKeepingTheModeOfTheOldFile) {
  TempDir t;
  WriteWholeFile(t.File("f.ini"), "old");
  ::chmod(t.File("f.ini").c_str(), 0640);
  ProtectedReplace(t.Path(), "f.ini", "new content", nullptr);
  EXPECT_EQ(ReadWholeFile(t.File("f.ini")), "new content");
  EXPECT_EQ(ModeOf(t.File("f.ini")), 0640u);
  EXPECT_EQ(EntriesOf(t.Path()), std::vector<std::string>{"f.ini"});
}

// A link at the file's name: the new file gets the mode of the file the
// link led to, never the link's own 0777.
TEST(RewriteProtector, LinkAtTheNameDoesNotMakeTheFileWorldWritable) {
  TempDir t;
  WriteWholeFile(t.File("real"), "old");
  ::chmod(t.File("real").c_str(), 0640);
  ASSERT_EQ(::symlink("real", t.File("f").c_str()), 0);
  ProtectedReplace(t.Path(), "f", "new", nullptr);
  EXPECT_EQ(ReadWholeFile(t.File("f")), "new");
  EXPECT_EQ(ModeOf(t.File("f")), 0640u);
}

using test::OwnerOf;
using test::TOwner;
bool IsLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Another user's file replaced by root keeps its owner, group and mode, and so
// does a shared file of a group: the user can still read it afterwards.
TEST(RewriteProtector, KeepsOwnerGroupAndModeOfAnotherUsersFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a file of another user needs root; this run is not root";
  const struct {
    uid_t Uid;
    gid_t Gid;
    mode_t Mode;
  } cases[] = {{65534, 65534, 0600}, {0, 65534, 0660}, {65534, 0, 0640}};
  for (const auto& c : cases) {
    TempDir t;
    const std::string f = t.File("f.cfg");
    WriteWholeFile(f, "old");
    ASSERT_EQ(::chown(f.c_str(), c.Uid, c.Gid), 0);
    ASSERT_EQ(::chmod(f.c_str(), c.Mode), 0);
    ProtectedReplace(t.Path(), "f.cfg", "new", nullptr);
    EXPECT_EQ(ReadWholeFile(f), "new");
    EXPECT_EQ(OwnerOf(f), (TOwner{c.Uid, c.Gid, c.Mode}));
    RewriteFileProtected(U(f), "newer");
    EXPECT_EQ(ReadWholeFile(f), "newer");
    EXPECT_EQ(OwnerOf(f), (TOwner{c.Uid, c.Gid, c.Mode}));
    EXPECT_EQ(EntriesOf(t.Path()), std::vector<std::string>{"f.cfg"});
  }
}

// A link stays a link: the file it leads to gets the new content, in its own
// directory as well as next to the link, and keeps its owner and mode.
TEST(RewriteProtector, ReplacesTheTargetOfALinkAndLeavesTheLink) {
  TempDir t;
  ASSERT_EQ(::mkdir(t.File("shared").c_str(), 0755), 0);
  const struct {
    const char* Link;
    const char* Target;  // as the link names it
    const char* Real;    // relative to the test's directory
  } cases[] = {{"near.cfg", "near.real", "near.real"},
               {"far.cfg", "shared/far.real", "shared/far.real"},
               {"abs.cfg", "", "shared/abs.real"},
               {"chain.cfg", "near.cfg", "near.real"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Link);
    const std::string real = t.File(c.Real);
    if (!PathExists(real)) WriteWholeFile(real, "old");
    ::chmod(real.c_str(), 0604);
    const std::string target = *c.Target ? std::string(c.Target) : real;
    ASSERT_EQ(::symlink(target.c_str(), t.File(c.Link).c_str()), 0);
    const TOwner before = OwnerOf(real);
    ProtectedReplace(t.Path(), c.Link, std::string("new ") + c.Link, nullptr);
    EXPECT_TRUE(IsLink(t.File(c.Link)));
    char buf[4096] = {};
    ASSERT_GT(::readlink(t.File(c.Link).c_str(), buf, sizeof buf - 1), 0);
    EXPECT_EQ(std::string(buf), target);
    EXPECT_EQ(ReadWholeFile(real), std::string("new ") + c.Link);
    EXPECT_EQ(OwnerOf(real), before);
  }
  EXPECT_EQ(EntriesOf(t.Path()),
            (std::vector<std::string>{"abs.cfg", "chain.cfg", "far.cfg", "near.cfg", "near.real", "shared"}));
  EXPECT_EQ(EntriesOf(t.File("shared")), (std::vector<std::string>{"abs.real", "far.real"}));
}

// Relative links are followed as the system follows them: from the
// directory a link really lies in, with ".." taken after the links before
// it. What is replaced is what the name reads, whatever a textual join of
// the names would suggest (decoys lie where that join leads).
TEST(RewriteProtector, FollowsRelativeLinksThroughLinkedDirectoriesAsTheSystemDoes) {
  TempDir t;
  const std::string conf = t.File("conf"), inner = t.File("elsewhere/inner");
  ASSERT_EQ(ForceDirectoriesCode(U(inner)), 0);
  ASSERT_EQ(::mkdir(conf.c_str(), 0755), 0);
  ASSERT_EQ(::symlink("../elsewhere/inner", (conf + "/sub").c_str()), 0);
  const struct {
    const char* Name;    // the protected name, relative to conf
    const char* Link;    // conf/Name is a link to this, or nothing
    const char* Real;    // the file the name opens, relative to the test's directory
    const char* Decoy;   // an unrelated file where a textual join leads
  } cases[] = {
      {"a.cfg", "sub/../a.real", "elsewhere/a.real", "conf/a.real"},
      // A chain whose second link lies in the linked directory.
      {"b.cfg", "sub/b.link", "elsewhere/b.real", "conf/b.real"},
      // A name that itself goes through the linked directory.
      {"sub/../c.cfg", nullptr, "elsewhere/c.cfg", "conf/c.cfg"},
  };
  ASSERT_EQ(::symlink("../b.real", (inner + "/b.link").c_str()), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string name = conf + "/" + c.Name, real = t.File(c.Real), decoy = t.File(c.Decoy);
    WriteWholeFile(real, "old");
    ::chmod(real.c_str(), 0640);
    WriteWholeFile(decoy, "decoy");
    if (c.Link) {
      ASSERT_EQ(::symlink(c.Link, name.c_str()), 0);
    }
    ASSERT_EQ(ReadWholeFile(name), "old");
    ProtectedReplace(conf, c.Name, std::string("new ") + c.Name, nullptr);
    EXPECT_EQ(ReadWholeFile(name), std::string("new ") + c.Name);
    EXPECT_EQ(ReadWholeFile(real), std::string("new ") + c.Name);
    EXPECT_EQ(ModeOf(real), 0640u);
    EXPECT_EQ(ReadWholeFile(decoy), "decoy");
    if (c.Link) {
      EXPECT_TRUE(IsLink(name));
    }
    RewriteFileProtected(U(name), "newer");
    EXPECT_EQ(ReadWholeFile(real), "newer");
    EXPECT_EQ(ReadWholeFile(decoy), "decoy");
  }
  EXPECT_EQ(EntriesOf(conf), (std::vector<std::string>{"a.cfg", "a.real", "b.cfg", "b.real", "c.cfg", "sub"}));
  EXPECT_EQ(EntriesOf(t.File("elsewhere")), (std::vector<std::string>{"a.real", "b.real", "c.cfg", "inner"}));
  EXPECT_EQ(EntriesOf(inner), std::vector<std::string>{"b.link"});
}

// A link whose file is not there yet: the file is made where opening the
// name would make it. Where even the target's directory is missing, the
// name cannot be opened and nothing is made anywhere.
TEST(RewriteProtector, LinkToAFileNotYetThere) {
  TempDir t;
  const std::string conf = t.File("conf"), inner = t.File("elsewhere/inner");
  ASSERT_EQ(ForceDirectoriesCode(U(inner)), 0);
  ASSERT_EQ(::mkdir(conf.c_str(), 0755), 0);
  ASSERT_EQ(::symlink("../elsewhere/inner", (conf + "/sub").c_str()), 0);
  ASSERT_EQ(::symlink("sub/../made.real", (conf + "/made.cfg").c_str()), 0);
  ProtectedReplace(conf, "made.cfg", "made", nullptr);
  EXPECT_EQ(ReadWholeFile(conf + "/made.cfg"), "made");
  EXPECT_EQ(ModeOf(t.File("elsewhere/made.real")), 0600u);
  EXPECT_TRUE(IsLink(conf + "/made.cfg"));

  ASSERT_EQ(::symlink("sub/../nodir/x.real", (conf + "/nodir.cfg").c_str()), 0);
  EXPECT_THROW(ProtectedReplace(conf, "nodir.cfg", "lost", nullptr), EFileException);
  EXPECT_EQ(EntriesOf(conf), (std::vector<std::string>{"made.cfg", "nodir.cfg", "sub"}));
  EXPECT_EQ(EntriesOf(t.File("elsewhere")), (std::vector<std::string>{"inner", "made.real"}));
  EXPECT_TRUE(EntriesOf(inner).empty());
}

// A user who may replace the file (the directory is theirs) but
// cannot give the new one the old owner is refused: the file stays as it was.
TEST(RewriteProtector, RefusesWhereTheOwnerCannotBeKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root; this run is not root";
  TempDir t;
  // The user's own directory (where the write rule lets it replace a file of
  // another owner), holding root's file it may write.
  ASSERT_EQ(::chown(t.Path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(t.Path().c_str(), 0755), 0);
  const std::string f = t.File("f.cfg");
  WriteWholeFile(f, "old");
  ASSERT_EQ(::chmod(f.c_str(), 0666), 0);
  const test::TChildResult child = test::RunInChild([&](std::string& aMessage) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0)
      return 3;
    try {
      ProtectedReplace(t.Path(), "f.cfg", "new", nullptr);
      return 0;
    } catch (const EFileException& e) {
      aMessage = e.what();
      return 1;
    }
  });
  const std::string& message = child.Message;
  EXPECT_EQ(child.ExitCode, 1) << message;
  EXPECT_EQ(message, "error [1] of keeping the owner of file \"" + f + "\": Operation not permitted");
  EXPECT_EQ(ReadWholeFile(f), "old");
  EXPECT_EQ(OwnerOf(f), (TOwner{0, 0, 0666}));
  EXPECT_EQ(EntriesOf(t.Path()), std::vector<std::string>{"f.cfg"});
}

using test::AccessAclOf;
using test::SetAcl;

// A private file shared with one user through its access ACL: the group
// gets nothing, though the group bits of the mode show the ACL's mask.
const char kSharedWithNobody[] = "user::rw-,user:65534:rw-,group::---,mask::rw-,other::---";

// The access ACL of the old file is the new file's, whether the file is
// replaced where it is or through a link; a file with none gets none, even
// where its directory hands a default ACL down to new files.
TEST(RewriteProtector, KeepsTheAccessAclOfTheOldFile) {
  TempDir t;
  const std::string f = t.File("f.cfg");
  WriteWholeFile(f, "old");
  ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
  ASSERT_TRUE(SetAcl(f, kSharedWithNobody));
  ASSERT_EQ(ModeOf(f), 0660u);
  ProtectedReplace(t.Path(), "f.cfg", "new", nullptr);
  EXPECT_EQ(ReadWholeFile(f), "new");
  EXPECT_EQ(AccessAclOf(f), kSharedWithNobody);
  RewriteFileProtected(U(f), "newer");
  EXPECT_EQ(AccessAclOf(f), kSharedWithNobody);
  EXPECT_EQ(ModeOf(f), 0660u);

  ASSERT_EQ(::mkdir(t.File("d").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("../f.cfg", t.File("d/link.cfg").c_str()), 0);
  RewriteFileProtected(U(t.File("d/link.cfg")), "through the link");
  EXPECT_EQ(ReadWholeFile(f), "through the link");
  EXPECT_EQ(AccessAclOf(f), kSharedWithNobody);

  const std::string plain = t.File("d/plain.cfg");
  WriteWholeFile(plain, "old");
  ASSERT_EQ(::chmod(plain.c_str(), 0640), 0);
  ASSERT_TRUE(SetAcl(t.File("d"), "user::rwx,user:65534:rw-,group::r-x,mask::rwx,other::---", true));
  RewriteFileProtected(U(plain), "new");
  EXPECT_EQ(ReadWholeFile(plain), "new");
  EXPECT_EQ(AccessAclOf(plain), "user::rw-,group::r--,other::---");
  EXPECT_EQ(ModeOf(plain), 0640u);
  EXPECT_EQ(EntriesOf(t.Path()), (std::vector<std::string>{"d", "f.cfg"}));
  EXPECT_EQ(EntriesOf(t.File("d")), (std::vector<std::string>{"link.cfg", "plain.cfg"}));
}

// A link on a file system that keeps no ACLs (a ramfs) to a file with an
// ACL on another: the new file is made beside the file itself, on its file
// system, so the ACL is kept, whether the private directory lies beside the
// file or beside the link.
TEST(RewriteProtector, KeepsTheAccessAclThroughALinkOnAFileSystemWithoutAcls) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system without ACLs needs root; this run is not root";
  TempDir t;
  const std::string f = t.File("f.cfg"), ram = t.File("ram");
  WriteWholeFile(f, "old");
  ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
  ASSERT_TRUE(SetAcl(f, kSharedWithNobody));
  ASSERT_EQ(::mkdir(ram.c_str(), 0755), 0);
  const test::TChildResult child = test::RunInChild([&](std::string& aMessage) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("qevtest", ram.c_str(), "ramfs", 0, nullptr) != 0) {
      aMessage = std::string("cannot mount a ramfs: ") + strerror(errno);
      return 3;
    }
    if (::symlink(f.c_str(), (ram + "/link.cfg").c_str()) != 0) return 4;
    try {
      RewriteFileProtected(U(ram + "/link.cfg"), "new");
      if (ReadWholeFile(f) != "new" || AccessAclOf(f) != kSharedWithNobody) return 5;
      ProtectedReplace(ram, "link.cfg", "newer", nullptr);
    } catch (const EFileException& e) {
      aMessage = e.what();
      return 1;
    }
    // Nothing of the replacement is left beside the link.
    return EntriesOf(ram) == std::vector<std::string>{"link.cfg"} ? 0 : 6;
  });
  EXPECT_EQ(child.ExitCode, 0) << child.Message;
  EXPECT_EQ(ReadWholeFile(f), "newer");
  EXPECT_EQ(AccessAclOf(f), kSharedWithNobody);
  EXPECT_EQ(EntriesOf(t.Path()), (std::vector<std::string>{"f.cfg", "ram"}));
}

TEST(RewriteProtector, FreedWithoutUpdateLeavesTheFileAndRemovesItsDirectory) {
  TempDir t;
  WriteWholeFile(t.File("f"), "old");
  {
    TFileRewriteProtector p(U(t.File("f")), U(t.Path()));
    // The name handed out reaches the hidden directory through its descriptor.
    const std::string tmp = RealPath(S(ExtractFileDir(p.TmpFileName())));
    EXPECT_EQ(tmp.rfind(t.Path() + "/.tmp$", 0), 0u) << tmp;
    WriteNew(p.TmpFileName(), "never", nullptr);
  }
  EXPECT_EQ(ReadWholeFile(t.File("f")), "old");
  EXPECT_EQ(EntriesOf(t.Path()), std::vector<std::string>{"f"});
}

// Every reported step of a replace fails in turn: the file then holds
// exactly its old or its new content with its mode, and nothing else is left.
TEST(RewriteProtector, FaultAtEveryStepLeavesOldOrNewAndNoLeftovers) {
  for (const bool existed : {true, false}) {
    FaultInjector probe(0);
    {
      TempDir t;
      if (existed) WriteWholeFile(t.File("f"), "old");
      ProtectedReplace(t.Path(), "f", "new", &probe.eventer);
    }
    const int steps = probe.count;
    ASSERT_GT(steps, 8);
    int sawOld = 0, sawNew = 0;
    for (int k = 1; k <= steps; ++k) {
      TempDir t;
      const std::string f = t.File("f");
      if (existed) {
        WriteWholeFile(f, "old");
        ::chmod(f.c_str(), 0604);
      }
      FaultInjector fi(k);
      bool threw = false;
      try {
        ProtectedReplace(t.Path(), "f", "new", &fi.eventer);
      } catch (const std::runtime_error&) {
        threw = true;
      }
      EXPECT_GE(fi.count, k);
      if (PathExists(f)) {
        const std::string got = ReadWholeFile(f);
        EXPECT_TRUE(got == "old" || got == "new") << "step " << k << ": " << got;
        if (got == "old") ++sawOld;
        if (got == "new") ++sawNew;
        EXPECT_EQ(ModeOf(f), existed ? 0604u : 0600u) << "step " << k;
        if (!threw) {
          EXPECT_EQ(got, "new") << "step " << k;
        }
      } else {
        EXPECT_FALSE(existed) << "old file lost at step " << k;
        EXPECT_TRUE(threw) << "step " << k;
      }
      const auto left = EntriesOf(t.Path());
      EXPECT_TRUE(left.empty() || left == std::vector<std::string>{"f"}) << "step " << k << " left " << Joined(left);
    }
    EXPECT_GT(sawNew, 0);
    if (existed) {
      EXPECT_GT(sawOld, 0);
    }
  }
}

// A crash may come between any two operations: before each of them the
// file's name must already hold a complete file, old or new.
TEST(RewriteProtector, NameNeverMissingOrPartialBetweenSteps) {
  TempDir t;
  const std::string f = t.File("f");
  WriteWholeFile(f, "old-content");
  TFileEventer ev;
  int checks = 0;
  ev.f_OnFileEvent = [&](TFileEventer&, TFileEventerEventData&) {
    ++checks;
    ASSERT_TRUE(PathExists(f)) << "missing before operation " << checks;
    const std::string got = ReadWholeFile(f);
    EXPECT_TRUE(got == "old-content" || got == "new-content") << got;
  };
  ProtectedReplace(t.Path(), "f", "new-content", &ev);
  EXPECT_GT(checks, 8);
  EXPECT_EQ(ReadWholeFile(f), "new-content");
}

// The one-call form: a new file is private, a replaced one keeps its mode,
// and a fault at any step leaves the old content (or, once exchanged, the
// new one) and nothing else.
TEST(RewriteProtector, WholeContentInOneCall) {
  TempDir t;
  const std::string f = t.File("state.dat");
  RewriteFileProtected(U(f), "first");
  EXPECT_EQ(ReadWholeFile(f), "first");
  EXPECT_EQ(ModeOf(f), 0600u);
  ::chmod(f.c_str(), 0640);
  RewriteFileProtected(U(f), std::string(300000, 's'));
  EXPECT_EQ(ReadWholeFile(f), std::string(300000, 's'));
  EXPECT_EQ(ModeOf(f), 0640u);
  RewriteFileProtected(U(f), "");
  EXPECT_EQ(ReadWholeFile(f), "");

  FaultInjector probe(0);
  RewriteFileProtected(U(f), "old", &probe.eventer);
  for (int k = 1; k <= probe.count; ++k) {
    FaultInjector fi(k);
    bool threw = false;
    try {
      RewriteFileProtected(U(f), "new", &fi.eventer);
    } catch (const std::runtime_error&) {
      threw = true;
    }
    // Faults in the clean-up after the exchange are not reported.
    const std::string got = ReadWholeFile(f);
    EXPECT_EQ(got, threw ? "old" : "new") << "step " << k;
    EXPECT_EQ(ModeOf(f), 0640u) << "step " << k;
    EXPECT_EQ(EntriesOf(t.Path()), std::vector<std::string>{"state.dat"}) << "step " << k;
    RewriteFileProtected(U(f), "old");
  }
}

TEST(FileMover, ContextAndStateErrors) {
  TempDir t;
  auto expectMsg = [](auto&& fn, const std::string& msg) {
    try {
      fn();
      ADD_FAILURE() << "no exception, expected " << msg;
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), msg);
    }
  };
  expectMsg([] { FileMoverCreate(u"tmp", nullptr, u"   "); }, "Temp directory must be specified");
  expectMsg([] { FileMoverCreate(u"tmp", nullptr, u"/a/../b"); }, "Relative path is not allowed: \"/a/../b\"");
  expectMsg([] { FileMoverCopyUp(nullptr); }, "Mover=NIL");
  UnicodeString tmp;
  expectMsg([&] { FileMoverAddMasterFile(nullptr, u"x", tmp); }, "Syncro=NIL");

  auto mo = FileMoverCreate(u"tmp", nullptr, U(t.Path()));
  expectMsg([&] { FileMoverAddSyncro(mo.get(), U(t.Path() + "/./x")); },
            "Relative path is not allowed: \"" + t.Path() + "/./x\"");
  PFileMoverSync sy = FileMoverAddSyncro(mo.get(), U(t.Path() + "/dst"));
  FileMoverAddMasterFile(sy, u"m.txt", tmp);
  expectMsg([&] { FileMoverAddMasterFile(sy, u"m2.txt", tmp); },
            "Master file is already set for Syncro=\"" + t.Path() + "/dst/\"");
  expectMsg([&] { FileMoverAddSlaveFile(sy, u"../evil", tmp); },
            "Relative path is not allowed: \"" + t.Path() + "/dst/../evil\"");
  WriteWholeFile(S(tmp), "m");
  expectMsg([&] { FileMoverCommit(mo.get()); }, "Unable perform Commit without MoveUp");
  expectMsg([&] { FileMoverMoveUp(mo.get()); }, "Unable fullfil MoveUp without previous CopyUp");
  FileMoverCopyUp(mo.get());
  expectMsg([&] { FileMoverCopyUp(mo.get()); }, "Unable do CopyUp procedure");
  expectMsg([&] { FileMoverAddSyncro(mo.get(), U(t.Path())); }, "Unable add synchro");
  expectMsg([&] { FileMoverAddSlaveFile(sy, u"s", tmp); }, "Unable add file");
  expectMsg([&] { FileMoverCommit(mo.get()); }, "Unable perform Commit without MoveUp");
  FileMoverMoveUp(mo.get());
  FileMoverCommit(mo.get());
  FileMoverCommit(mo.get());  // a second commit does nothing
  EXPECT_EQ(mo->Status, ms_Commited);
  expectMsg([&] { FileMoverRollback(mo.get()); }, "File mover data are already commited");
  EXPECT_EQ(ReadWholeFile(t.File("dst/m.txt")), "m");
  FileMoverFree(mo);
  EXPECT_EQ(mo, nullptr);
  EXPECT_EQ(EntriesOf(t.Path()), std::vector<std::string>{"dst"});
  EXPECT_EQ(EntriesOf(t.File("dst")), std::vector<std::string>{"m.txt"});

  auto bad = FileMoverCreate(u"tmp", nullptr, U(t.Path()));
  bad->MSign = 0;
  expectMsg([&] { FileMoverCopyUp(bad.get()); }, "Invalid mover context");
  bad->MSign = kFileMoverSign;
  PFileMoverSync badSync = FileMoverAddSyncro(bad.get(), U(t.Path()));
  badSync->SSing = 1;
  expectMsg([&] { FileMoverAddMasterFile(badSync, u"x", tmp); }, "Invalid syncro context");
  badSync->SSing = kFileMoverSyncSign;
  FileMoverFree(bad);

  // A directory at the destination name is never replaced.
  ASSERT_EQ(CreateDirectoryCode(U(t.File("dst/adir"))), 0);
  auto dirMover = FileMoverCreate(u"tmp", nullptr, U(t.Path()));
  FileMoverAddMasterFile(FileMoverAddSyncro(dirMover.get(), U(t.File("dst"))), u"adir", tmp);
  WriteWholeFile(S(tmp), "file");
  EXPECT_THROW(
      {
        FileMoverCopyUp(dirMover.get());
        FileMoverMoveUp(dirMover.get());
      },
      EFileException);
  FileMoverFree(dirMover);
  EXPECT_TRUE(DirectoryExists(U(t.File("dst/adir"))));
  ASSERT_EQ(DeleteDirTree(U(t.File("dst/adir"))), 0);
  EXPECT_EQ(EntriesOf(t.Path()), std::vector<std::string>{"dst"});

  auto mo2 = FileMoverCreate(u"", nullptr, U(t.Path()));
  FileMoverRollback(mo2.get());
  FileMoverRollback(mo2.get());
  expectMsg([&] { FileMoverCommit(mo2.get()); }, "Unable perform Commit after Rollback");
}

// A group that never got its temporary directory must not make a cleanup
// delete the base directory, which is the protected file's own directory.
TEST(FileMover, FailedGroupCreationDeletesNothingOfTheBaseDirectory) {
  TempDir t;
  WriteWholeFile(t.File("precious"), "p");
  for (int failAt = 1; failAt <= 3; ++failAt) {
    FaultInjector fi(failAt);
    {
      auto mo = FileMoverCreate(u"tmp", &fi.eventer, U(t.Path()));
      EXPECT_THROW(FileMoverAddSyncro(mo.get(), U(t.Path())), std::runtime_error);
      FileMoverFree(mo);
    }
    EXPECT_EQ(EntriesOf(t.Path()), std::vector<std::string>{"precious"}) << failAt;
  }
}

// In a directory open to everyone without the sticky bit, another user
// exchanges the group's new temporary directory, between its making and its
// first use, with a directory of root's (or puts a link of theirs at its
// name). The group is refused; root's directory keeps all it holds and
// nothing of the base directory is removed.
TEST(FileMover, AnotherUsersExchangeBeforeFirstUseLeavesRootsDirectoryWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root; this run is not root";
  for (const bool exchange : {true, false}) {
    SCOPED_TRACE(exchange ? "exchanged" : "a link put there");
    TempDir t;
    ASSERT_EQ(::chmod(t.Path().c_str(), 0777), 0);
    const std::string important = t.File("important");
    ASSERT_EQ(::mkdir(important.c_str(), 0700), 0);
    for (const char* f : {"a", "b", "c"}) WriteWholeFile(important + "/" + f, f);
    std::string made;
    SetFileMoverTreeSeamForTests([&](int, const std::string& aName) {
      made = aName;
      const std::string at = t.File(aName);
      EXPECT_EQ(test::RunAsNobody([&] {
                  if (exchange)
                    return ::renameat2(AT_FDCWD, at.c_str(), AT_FDCWD, important.c_str(), RENAME_EXCHANGE) == 0 ? 0 : 1;
                  return ::rename(at.c_str(), t.File("moved").c_str()) == 0 && ::symlink(important.c_str(), at.c_str()) == 0
                             ? 0
                             : 2;
                }),
                0);
    });
    {
      auto mo = FileMoverCreate(u"tmp", nullptr, U(t.Path()));
      EXPECT_THROW(FileMoverAddSyncro(mo.get(), U(t.Path())), EFileException);
      FileMoverFree(mo);
    }
    SetFileMoverTreeSeamForTests(nullptr);
    ASSERT_FALSE(made.empty());
    // Root's directory, wherever the other user put it, holds what it held.
    const std::string roots = exchange ? t.File(made) : important;
    EXPECT_EQ(EntriesOf(roots), (std::vector<std::string>{"a", "b", "c"}));
    for (const char* f : {"a", "b", "c"}) EXPECT_EQ(ReadWholeFile(roots + "/" + f), f);
    std::vector<std::string> expected{"important", made};
    if (!exchange) expected.push_back("moved");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(EntriesOf(t.Path()), expected);
  }
}

// Two destination directories, a master and slaves in subdirectories; a
// failure while the second group goes in place restores both groups.
TEST(FileMover, GroupsRollBackTogether) {
  TempDir t;
  const std::string d1 = t.File("one"), d2 = t.File("two");
  ASSERT_EQ(ForceDirectoriesCode(U(d2 + "/sub")), 0);
  ASSERT_EQ(ForceDirectoriesCode(U(d1)), 0);
  WriteWholeFile(d1 + "/a", "a-old");
  WriteWholeFile(d2 + "/sub/b", "b-old");

  for (const bool fail : {true, false}) {
    FaultInjector fi(0);
    auto mo = FileMoverCreate(u"mv", &fi.eventer, U(t.Path()));
    UnicodeString pa, pb, pc;
    PFileMoverSync s1 = FileMoverAddSyncro(mo.get(), U(d1));
    PFileMoverSync s2 = FileMoverAddSyncro(mo.get(), U(d2));
    FileMoverAddMasterFile(s1, u"a", pa);
    FileMoverAddSlaveFile(s2, u"sub/b", pb);
    FileMoverAddSlaveFile(s2, u"sub/c", pc);
    WriteWholeFile(S(pa), "a-new");
    WriteWholeFile(S(pb), "b-new");
    WriteWholeFile(S(pc), "c-new");
    FileMoverCopyUp(mo.get());
    if (fail) {
      // Fail the rename that puts sub/c in place, after a and sub/b are in.
      fi.eventer.f_OnFileEvent = [&](TFileEventer&, TFileEventerEventData& d) {
        if (d.EventType == feet_Rename && S(d.Str2) == d2 + "/sub/c") throw std::runtime_error("injected");
      };
      EXPECT_THROW(FileMoverMoveUp(mo.get()), std::runtime_error);
      EXPECT_EQ(ReadWholeFile(d2 + "/sub/b"), "b-new");
      FileMoverFree(mo);
      EXPECT_EQ(ReadWholeFile(d1 + "/a"), "a-old");
      EXPECT_EQ(ReadWholeFile(d2 + "/sub/b"), "b-old");
      EXPECT_FALSE(PathExists(d2 + "/sub/c"));
    } else {
      FileMoverMoveUp(mo.get());
      FileMoverCommit(mo.get());
      FileMoverFree(mo);
      EXPECT_EQ(ReadWholeFile(d1 + "/a"), "a-new");
      EXPECT_EQ(ReadWholeFile(d2 + "/sub/b"), "b-new");
      EXPECT_EQ(ReadWholeFile(d2 + "/sub/c"), "c-new");
    }
    EXPECT_EQ(EntriesOf(t.Path()), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(EntriesOf(d1), std::vector<std::string>{"a"});
    EXPECT_EQ(EntriesOf(d2), std::vector<std::string>{"sub"});
  }
}

// The temporary directory on another file system: CopyUp copies the tree.
TEST(FileMover, CopyUpAcrossFileSystems) {
  TempDir t;
  struct stat shm {}, tmp {};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(t.Path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  TempDir base("/dev/shm");
  WriteWholeFile(t.File("cfg"), "old");
  ::chmod(t.File("cfg").c_str(), 0660);
  {
    TFileRewriteProtector p(U(t.File("cfg")), U(base.Path()));
    EXPECT_EQ(RealPath(S(ExtractFileDir(p.TmpFileName()))).rfind(base.Path(), 0), 0u);
    WriteNew(p.TmpFileName(), std::string(600000, 'n'), nullptr);
    p.Update();
  }
  EXPECT_EQ(ReadWholeFile(t.File("cfg")), std::string(600000, 'n'));
  EXPECT_EQ(ModeOf(t.File("cfg")), 0660u);
  EXPECT_EQ(EntriesOf(t.Path()), std::vector<std::string>{"cfg"});
  EXPECT_TRUE(EntriesOf(base.Path()).empty());
}


// ---------------------------------------------------------------------------
// Replacements through a link onto another file system: a small tmpfs that
// only a child process sees (a private mount namespace).

// Runs aBody in a child process in which a tmpfs of aSizeKb is mounted on
// aMountPoint; aBody returns what went wrong, empty for nothing.
void RunWithPrivateTmpfs(const std::string& aMountPoint, int aSizeKb, const std::function<std::string()>& aBody) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    std::string message;
    const std::string opts = "size=" + std::to_string(aSizeKb) + "k,mode=0755";
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", aMountPoint.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
      message = std::string("no private tmpfs: ") + ::strerror(errno);
    } else {
      try {
        message = aBody();
      } catch (const std::exception& e) {
        message = std::string("unexpected exception: ") + e.what();
      }
    }
    const bool written = ::write(fds[1], message.data(), message.size()) == static_cast<ssize_t>(message.size());
    ::_exit(message.empty() && written ? 0 : 1);
  }
  ::close(fds[1]);
  std::string message;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) message.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << message;
  EXPECT_EQ(message, "");
}

// Collects failed checks of a child process.
struct Checks {
  std::string Fails;
  void operator()(bool aOk, const std::string& aWhat) {
    if (!aOk) Fails += aWhat + "\n";
  }
};

// Another user who may write the directory of a link's target watches what
// the replacement shows (its directory beside the link, kept files beside the
// target) and plants links to a file of his choice at every name he can
// derive from that. None of them is ever followed.
TEST(RewriteProtector, AnotherUsersLinksAtTheNamesItWouldUseAreNeverFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user and a private mount need root; this run is not root";
  TempDir t;
  ASSERT_EQ(::chmod(t.Path().c_str(), 0755), 0);
  const std::string mnt = t.File("mnt"), victim = t.File("victim");
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  WriteWholeFile(victim, "victim");
  RunWithPrivateTmpfs(mnt, 1024, [&] {
    Checks check;
    const std::string shared = mnt + "/shared", real = shared + "/cfg.real";
    if (::mkdir(shared.c_str(), 0777) != 0 || ::chmod(shared.c_str(), 0777) != 0) return std::string("mkdir");
    WriteWholeFile(real, "password=old");
    ::chmod(real.c_str(), 0600);
    if (::symlink(real.c_str(), t.File("cfg").c_str()) != 0) return std::string("symlink");
    int planted = 0;
    TFileEventer ev;
    ev.f_OnFileEvent = [&](TFileEventer&, TFileEventerEventData&) {
      planted += test::RunAsNobody([&] {
        // The random part of every name shown, under every name the
        // replacement uses beside the target.
        std::vector<std::string> parts, names;
        for (const auto& n : EntriesOf(t.Path()))
          if (n.rfind(".tmp$", 0) == 0) parts.push_back(n.substr(5));
        for (const auto& n : EntriesOf(shared))
          for (const char* head : {".cfg.real.$new.", ".cfg.real.$old."})
            if (n.rfind(head, 0) == 0) parts.push_back(n.substr(std::string(head).size()));
        for (const auto& p : parts)
          for (const char* head : {".cfg.real.$new.", ".cfg.real.$old."}) names.push_back(head + p);
        int made = 0;
        for (const auto& n : names) made += ::symlink(victim.c_str(), (shared + "/" + n).c_str()) == 0;
        return made;
      });
    };
    try {
      ProtectedReplace(t.Path(), "cfg", "password=new", &ev);
    } catch (const std::exception& e) {
      check(false, std::string("the replacement failed: ") + e.what());
    }
    check(planted > 0, "nothing was planted");
    check(ReadWholeFile(victim) == "victim", "the planted link was followed: " + ReadWholeFile(victim));
    check(ReadWholeFile(real) == "password=new", "not replaced: " + ReadWholeFile(real));
    check(OwnerOf(real) == (TOwner{0, 0, 0600}), "owner or mode changed");
    check(IsLink(t.File("cfg")), "the link is gone");
    for (const auto& n : EntriesOf(shared)) {
      struct stat st {};
      ::lstat((shared + "/" + n).c_str(), &st);
      check(n == "cfg.real" || (S_ISLNK(st.st_mode) && st.st_uid == test::kNobodyUid), "left behind: " + n);
    }
    return check.Fails;
  });
}

// The target's file system is full: the replacement fails, the old file
// stays as it was, and nothing of the replacement is left on either side.
TEST(RewriteProtector, FailedReplacementOnAFullFileSystemLeavesNothingBehind) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private mount needs root; this run is not root";
  TempDir t;
  const std::string mnt = t.File("mnt");
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  RunWithPrivateTmpfs(mnt, 64, [&] {
    Checks check;
    const std::string real = mnt + "/cfg.real";
    WriteWholeFile(real, "password=old");
    ::chmod(real.c_str(), 0640);
    if (::symlink(real.c_str(), t.File("cfg").c_str()) != 0) return std::string("symlink");
    const int fd = ::open((mnt + "/filler").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
    for (int round = 0; round < 2; ++round) {
      try {
        ProtectedReplace(t.Path(), "cfg", std::string(32768, 'n'), nullptr);
        check(false, "replaced on a full file system");
      } catch (const EFileException&) {
      }
      check(ReadWholeFile(real) == "password=old", "the old file changed");
      check(OwnerOf(real) == (TOwner{0, 0, 0640}), "the old file's mode changed");
      check(IsLink(t.File("cfg")), "the link is gone");
      check(EntriesOf(mnt) == std::vector<std::string>{"cfg.real", "filler"}, "left beside the target: " + Joined(EntriesOf(mnt)));
      check(EntriesOf(t.Path()) == std::vector<std::string>{"cfg", "mnt"}, "left beside the link: " + Joined(EntriesOf(t.Path())));
    }
    return check.Fails;
  });
}

// A replacement of dir/cfg in a child process that stops before its
// operation number aStep: Stopped() waits until it has stopped (false when it
// ended first), Go() lets it go on and gives its exit code.
class StoppedReplacement {
 public:
  StoppedReplacement(const std::string& aDir, const std::string& aContent, int aStep) {
    int ready[2], go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) throw std::runtime_error("pipe");
    f_Pid = ::fork();
    if (f_Pid == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      TFileEventer ev;
      int count = 0;
      ev.f_OnFileEvent = [&](TFileEventer&, TFileEventerEventData&) {
        if (++count != aStep) return;
        char c = 'r';
        if (::write(ready[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) ::_exit(3);
      };
      int rc = 0;
      try {
        ProtectedReplace(aDir, "cfg", aContent, &ev);
      } catch (...) {
        rc = 1;
      }
      ::_exit(rc);
    }
    ::close(ready[1]);
    ::close(go[0]);
    f_Ready = ready[0];
    f_Go = go[1];
  }
  ~StoppedReplacement() {
    ::close(f_Ready);
    ::close(f_Go);
    if (f_Pid > 0) {
      ::kill(f_Pid, SIGKILL);
      ::waitpid(f_Pid, nullptr, 0);
    }
  }
  bool Stopped() {
    char c = 0;
    return ::read(f_Ready, &c, 1) == 1;
  }
  void Kill() {
    ::kill(f_Pid, SIGKILL);
    ::waitpid(f_Pid, nullptr, 0);
    f_Pid = -1;
  }
  int Go() {
    const char c = 'g';
    int status = 0;
    const bool ok = ::write(f_Go, &c, 1) == 1 && ::waitpid(f_Pid, &status, 0) == f_Pid;
    f_Pid = -1;
    return ok && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t f_Pid = -1;
  int f_Ready = -1;
  int f_Go = -1;
};

// A replacement killed at any step leaves at most its own temporary
// directory and kept files; the next replacement there sweeps them, but
// never those of a replacement whose process still runs.
TEST(RewriteProtector, NextReplacementSweepsWhatAKilledOneLeft) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private mount needs root; this run is not root";
  TempDir t;
  const std::string mnt = t.File("mnt");
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  RunWithPrivateTmpfs(mnt, 1024, [&] {
    Checks check;
    const std::string real = mnt + "/cfg.real";
    WriteWholeFile(real, "old");
    ::chmod(real.c_str(), 0640);
    if (::symlink(real.c_str(), t.File("cfg").c_str()) != 0) return std::string("symlink");
    const std::vector<std::string> cleanT{"cfg", "mnt"}, cleanMnt{"cfg.real"};
    FaultInjector probe(0);
    ProtectedReplace(t.Path(), "cfg", "old", &probe.eventer);
    const int steps = probe.count;
    check(steps > 8, "too few steps");
    int leftovers = 0;
    for (int k = 1; k <= steps; ++k) {
      const std::string at = "step " + std::to_string(k) + ": ";
      {
        StoppedReplacement killed(t.Path(), "killed", k);
        check(killed.Stopped(), at + "did not stop");
        killed.Kill();
      }
      leftovers += EntriesOf(t.Path()) != cleanT || EntriesOf(mnt) != cleanMnt;
      // Another one stops at the same step and stays alive meanwhile.
      StoppedReplacement alive(t.Path(), "alive", k);
      check(alive.Stopped(), at + "the second one did not stop");
      try {
        ProtectedReplace(t.Path(), "cfg", "next", nullptr);
      } catch (const std::exception& e) {
        check(false, at + "the next replacement failed: " + e.what());
      }
      check(ReadWholeFile(real) == "next", at + "not replaced");
      check(alive.Go() == 0, at + "the running one failed");
      // Its own file, unless it had put that in place before the next one ran.
      const std::string last = ReadWholeFile(real);
      check(last == "alive" || last == "next", at + "neither whole file is in place: " + last);
      check(EntriesOf(t.Path()) == cleanT, at + "left beside the link: " + Joined(EntriesOf(t.Path())));
      check(EntriesOf(mnt) == cleanMnt, at + "left beside the target: " + Joined(EntriesOf(mnt)));
      check(OwnerOf(real) == (TOwner{0, 0, 0640}), at + "mode changed");
    }
    check(leftovers > 0, "no kill left anything to sweep");
    return check.Fails;
  });
}

}  // namespace
}  // namespace qev
