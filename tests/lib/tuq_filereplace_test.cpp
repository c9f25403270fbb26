// Replacing a file through descriptors: the kernel resolves each name once,
// the file replaced is the file read, staged copies are never anyone else's,
// and leftovers are swept only where they are provably ours.
#include "lib/tuq_filereplace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <functional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/tuq_filemover.h"
#include "lib/tuq_inifile_utf8.h"
#include "tests/support/test_tools.h"
#include "tests/support/wait_until.h"

namespace qev {
namespace {

using test::EntriesOf;
using test::PathExists;
using test::ReadWholeFile;
using test::WriteWholeFile;
using TempDir = test::TTestTempDir;
using test::AccessAclOf;
using test::SetAcl;

UnicodeString U(const std::string& s) { return FileNameFromSys(s); }

bool IsLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Only plain files of the recognised form, made by this user with one link,
// whose process is gone, are swept, in a private directory as in one where
// others may rename entries (world-writable, sticky, another user's sticky
// one); a link, a directory, a second name of some file and another user's
// look-alike of such a name are left.
TEST(Leftovers, SweptOnlyWhenOursAndTheirProcessIsGone) {
  const std::string gone = std::to_string(test::GonePid()), self = std::to_string(::getpid());
  ASSERT_TRUE(IsProcessGone(std::stoi(gone)));
  ASSERT_FALSE(IsProcessGone(::getpid()));
  struct Case {
    mode_t DirMode;
    bool DirOfNobody;
  };
  for (const Case c : {Case{0700, false}, Case{0777, false}, Case{01777, false}, Case{01777, true}, Case{0777, true}}) {
    SCOPED_TRACE(std::to_string(c.DirMode) + (c.DirOfNobody ? " of nobody" : ""));
    if (c.DirOfNobody && ::geteuid() != 0) {
      std::cout << "[ SKIPPED  ] another user's directory needs root; this run is not root\n";
      continue;
    }
    TempDir t;
    ASSERT_EQ(::chmod(t.Path().c_str(), 0755), 0);
    const std::string in = t.File("in");
    ASSERT_EQ(::mkdir(in.c_str(), 0700), 0);
    const std::string victim = t.File("victim");
    ASSERT_EQ(::mkdir(victim.c_str(), 0700), 0);
    WriteWholeFile(victim + "/kept", "kept");
    WriteWholeFile(t.File("precious"), "precious");
    auto at = [&](const std::string& aName) { return in + "/" + aName; };
    const std::string file = "L.ABCDEFGHIJ." + gone, dir = "L.0123456789." + gone, link = "L.ZZZZZZZZZZ." + gone;
    const std::string live = "L.ABCDEFGHIJ." + self, other = "X.ABCDEFGHIJ." + gone, shortRandom = "L.ABC." + gone;
    const std::string second = "L.SECONDNAME." + gone;
    WriteWholeFile(at(file), "x");
    ASSERT_EQ(::mkdir(at(dir).c_str(), 0700), 0);
    WriteWholeFile(at(dir) + "/inner", "x");
    ASSERT_EQ(::symlink(victim.c_str(), at(link).c_str()), 0);
    ASSERT_EQ(::link(t.File("precious").c_str(), at(second).c_str()), 0);
    for (const auto& n : {live, other, shortRandom}) WriteWholeFile(at(n), "stays");
    std::vector<std::string> expected{dir, link, live, other, second, shortRandom};
    if (::geteuid() == 0) {
      const std::string foreign = "L.FOREIGNXXX." + gone;
      WriteWholeFile(at(foreign), "theirs");
      ASSERT_EQ(::chown(at(foreign).c_str(), test::kNobodyUid, test::kNobodyGid), 0);
      expected.push_back(foreign);
    }
    ASSERT_EQ(::chmod(in.c_str(), c.DirMode), 0);
    if (c.DirOfNobody) {
      ASSERT_EQ(::chown(in.c_str(), test::kNobodyUid, test::kNobodyGid), 0);
    }
    std::sort(expected.begin(), expected.end());
    const int fd = ::open(in.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    SweepLeftoverFiles(fd, [](const std::string& aEntry, pid_t& aPid) {
      const UnicodeString aName = U(aEntry);
      return aName.compare(0, 2, u"L.") == 0 && ParseOwnedUniquePart(aName, 2, aPid) == aName.size() - 2;
    });
    ::close(fd);
    EXPECT_EQ(EntriesOf(in), expected);
    EXPECT_EQ(ReadWholeFile(at(dir) + "/inner"), "x");
    EXPECT_EQ(ReadWholeFile(victim + "/kept"), "kept");
    EXPECT_EQ(ReadWholeFile(t.File("precious")), "precious");
  }
}

// What killed changes of a file left beside it (staged copies and kept old
// files of this user) goes with the next change of that file, in every kind
// of directory; another user's look-alike stays.
TEST(Leftovers, TheNextChangeSweepsWhatKilledOnesLeftInAnyDirectory) {
  const std::string gone = std::to_string(test::GonePid());
  struct Case {
    mode_t DirMode;
    bool DirOfNobody;
  };
  for (const Case c : {Case{0700, false}, Case{0777, false}, Case{01777, false}, Case{01777, true}}) {
    SCOPED_TRACE(std::to_string(c.DirMode) + (c.DirOfNobody ? " of nobody" : ""));
    if (c.DirOfNobody && ::geteuid() != 0) {
      std::cout << "[ SKIPPED  ] another user's directory needs root; this run is not root\n";
      continue;
    }
    TempDir t;
    ASSERT_EQ(::chmod(t.Path().c_str(), 0755), 0);
    const std::string in = t.File("in");
    ASSERT_EQ(::mkdir(in.c_str(), 0700), 0);
    WriteWholeFile(in + "/q.cfg", "old");
    for (const char* n : {".q.cfg.$new.ABCDEFGHIJ.", ".q.cfg.$old.ABCDEFGHIJ.", ".q.cfg.$new.KLMNOPQRST."})
      WriteWholeFile(in + "/" + n + gone, "left");
    std::vector<std::string> expected{"q.cfg"};
    if (::geteuid() == 0) {
      const std::string foreign = ".q.cfg.$old.FOREIGNXXX." + gone;
      ASSERT_EQ(::chmod(in.c_str(), 0777), 0);  // for nobody to plant it
      ASSERT_EQ(test::RunAsNobody([&] {
                  const int fd = ::open((in + "/" + foreign).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
                  return fd >= 0 && ::close(fd) == 0 ? 0 : 1;
                }),
                0);
      // Where only root makes entries, a staged copy takes its file's owner:
      // there it is swept as root's own.
      if (c.DirMode != 0700) expected.push_back(foreign);
    }
    ASSERT_EQ(::chmod(in.c_str(), c.DirMode), 0);
    if (c.DirOfNobody) {
      ASSERT_EQ(::chown(in.c_str(), test::kNobodyUid, test::kNobodyGid), 0);
    }
    {
      // Where others may add entries, what is found is not read: rewritten.
      TFileReplaceTarget target(U(in + "/q.cfg"), c.DirMode == 0700 ? frm_Change : frm_Rewrite);
      target.Replace("new");
    }
    EXPECT_EQ(ReadWholeFile(in + "/q.cfg"), "new");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(EntriesOf(in), expected);
  }
}

// Sets fs.protected_symlinks for the life of a test and puts the value it
// had back.
class TProtectedSymlinks {
 public:
  explicit TProtectedSymlinks(const std::string& aValue) {
    std::ifstream in(kPath);
    if (!(in >> f_Old)) return;
    f_Set = Write(aValue);
  }
  ~TProtectedSymlinks() {
    if (f_Set) Write(f_Old);
  }
  bool Set() const { return f_Set; }

 private:
  static bool Write(const std::string& aValue) {
    std::ofstream out(kPath);
    out << aValue << "\n";
    out.flush();
    return out.good();
  }
  static constexpr const char* kPath = "/proc/sys/fs/protected_symlinks";
  std::string f_Old;
  bool f_Set = false;
};

// Another user plants links at names root saves in a sticky world-writable
// directory, where the kernel refuses root to follow them: every kind of save
// is refused before the kernel is asked (EACCES, naming the file, the
// directory and what to do), and nothing is written where they lead, an
// existing file or a new one.
TEST(FileReplace, LinksAnotherUserPlantedInAStickyDirectoryAreNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root; this run is not root";
  TProtectedSymlinks rule("1");
  if (!rule.Set()) GTEST_SKIP() << "fs.protected_symlinks cannot be set on this machine";
  TempDir t;
  ASSERT_EQ(::chmod(t.Path().c_str(), 0755), 0);
  const std::string sticky = t.File("shared"), victim = t.File("victim"), elsewhere = t.File("private");
  ASSERT_EQ(::mkdir(sticky.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
  WriteWholeFile(victim, "victim");
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  const std::string made = elsewhere + "/made";
  auto plant = [&](const std::string& aName, const std::string& aTarget) {
    ASSERT_EQ(test::RunAsNobody([&] { return ::symlink(aTarget.c_str(), (sticky + "/" + aName).c_str()) == 0 ? 0 : 1; }),
              0);
  };
  struct Case {
    const char* Name;
    bool ToNewFile;
    std::function<void(const std::string& aPath, const std::function<void()>& aPlant)> Save;
  };
  const Case cases[] = {
      {"rewrite.dat", false,
       [](const std::string& aPath, const std::function<void()>& aPlant) {
         aPlant();
         RewriteFileProtected(U(aPath), "root's");
       }},
      {"made.dat", true,
       [](const std::string& aPath, const std::function<void()>& aPlant) {
         aPlant();
         RewriteFileProtected(U(aPath), "root's");
       }},
      {"protected.dat", false,
       [&](const std::string& aPath, const std::function<void()>& aPlant) {
         aPlant();
         TFileRewriteProtector p(U(aPath), U(sticky));
         RewriteFileProtected(p.TmpFileName(), "root's");
         p.Update();
       }},
      {"settings.ini", false,
       [](const std::string& aPath, const std::function<void()>& aPlant) {
         // Loaded while the name was free; the link comes before the save.
         TIniFileUTF8 ini(U(aPath));
         ini.WriteString(u"S", u"k", u"root's");
         aPlant();
         ini.Save();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = sticky + "/" + c.Name;
    try {
      c.Save(path, [&] { plant(c.Name, c.ToNewFile ? made : victim); });
      ADD_FAILURE() << "saved through the link";
    } catch (const EFileException& e) {
      EXPECT_EQ(e.Code(), EACCES);
      EXPECT_EQ(std::string(e.what()), "file \"" + path + "\" is not written: it is a link of user nobody, and directory " +
                                           sticky + " is writable by others (sticky); move the file, or make the "
                                           "directory yours");
    }
    EXPECT_TRUE(IsLink(path));
  }
  EXPECT_EQ(ReadWholeFile(victim), "victim");
  EXPECT_FALSE(PathExists(made));
  EXPECT_EQ(EntriesOf(sticky), (std::vector<std::string>{"made.dat", "protected.dat", "rewrite.dat", "settings.ini"}));
}

// A change replaces only the file it read: when by the time it is put in
// place the name holds another file, none, or (where there was none) one made
// meanwhile, nothing is written and the change is refused. A rewrite takes
// the place of whatever the name holds.
TEST(FileReplace, AChangeIsRefusedWhenItsFileChangedMeanwhile) {
  struct Case {
    const char* What;
    bool Existed;
    std::function<void(const std::string& aFile)> Meanwhile;
    const char* After;  // what the name holds after the refused change; nullptr for nothing
  };
  const Case cases[] = {
      {"replaced", true,
       [](const std::string& f) {
         ASSERT_EQ(::rename(f.c_str(), (f + ".moved").c_str()), 0);
         WriteWholeFile(f, "other");
       },
       "other"},
      {"removed", true, [](const std::string& f) { ASSERT_EQ(::unlink(f.c_str()), 0); }, nullptr},
      {"made", false, [](const std::string& f) { WriteWholeFile(f, "other"); }, "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TempDir t;
    const std::string f = t.File("f.cfg");
    if (c.Existed) WriteWholeFile(f, "old");
    {
      TFileReplaceTarget target(U(f), frm_Change);
      EXPECT_EQ(target.ReadContent(), c.Existed ? "old" : "");
      target.Stage("changed");
      c.Meanwhile(f);
      try {
        target.PutInPlace(false);
        ADD_FAILURE() << "put in place";
      } catch (const EFileChangedMeanwhile& e) {
        EXPECT_EQ(e.Code(), ESTALE);
        EXPECT_EQ(FileNameToSys(e.File()), f);
        EXPECT_EQ(std::string(e.what()),
                  "file \"" + f + "\" was changed by another program while this change was being made; "
                  "nothing was written");
      }
    }
    if (c.After) {
      EXPECT_EQ(ReadWholeFile(f), c.After);
    } else {
      EXPECT_FALSE(PathExists(f));
    }
    if (c.Existed && PathExists(f + ".moved")) {
      EXPECT_EQ(ReadWholeFile(f + ".moved"), "old");
    }
    const std::vector<std::string> left = EntriesOf(t.Path());
    EXPECT_TRUE(std::all_of(left.begin(), left.end(), [](const std::string& n) { return n[0] != '.'; }))
        << left.size();

    if (c.Existed) {
      WriteWholeFile(f, "old");
      TFileReplaceTarget rewrite(U(f), frm_Rewrite);
      rewrite.Stage("rewritten");
      c.Meanwhile(f);
      rewrite.PutInPlace(false);
      rewrite.Finish();
      EXPECT_EQ(ReadWholeFile(f), "rewritten");
    }
  }
}

// A change holds a lock on the file it read until it ends; a second change
// waits for it and then reads the first one's result, so both are kept.
TEST(FileReplace, TwoChangesOfOneFileBothKeepTheirChange) {
  TempDir t;
  const std::string f = t.File("f.cfg");
  WriteWholeFile(f, "0");
  std::thread second;
  {
    TFileReplaceTarget first(U(f), frm_Change);
    // Another program asking for the lock does not get it now.
    const int other = ::open(f.c_str(), O_RDONLY);
    ASSERT_GE(other, 0);
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    ::close(other);
    second = std::thread([&] {
      TFileReplaceTarget next(U(f), frm_Change);
      next.Replace(next.ReadContent() + "2");
    });
    first.Replace(first.ReadContent() + "1");
  }
  second.join();
  EXPECT_EQ(ReadWholeFile(f), "012");
  EXPECT_EQ(EntriesOf(t.Path()), std::vector<std::string>{"f.cfg"});
}

// The staged copy beside a target whose directory hands a named user full
// access through its default ACL: that user tries to open every entry the
// replacement makes there, at every one of its steps, and never succeeds; the
// file ends with no entry beyond its mode, as before.
TEST(FileReplace, TheStagedCopyIsNeverReadableByAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user and a private mount need root; this run is not root";
  TempDir t;
  ASSERT_EQ(::chmod(t.Path().c_str(), 0755), 0);
  const std::string mnt = t.File("mnt");
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  const test::TChildResult child = test::RunInChild([&](std::string& aMessage) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1024k,mode=0755") != 0) {
      aMessage = std::string("no private tmpfs: ") + std::strerror(errno);
      return 3;
    }
    const std::string shared = mnt + "/shared", real = shared + "/cfg.real";
    if (::mkdir(shared.c_str(), 0755) != 0) return 4;
    WriteWholeFile(real, "old");
    ::chmod(real.c_str(), 0640);
    if (!SetAcl(shared, "user::rwx,user:65534:rwx,group::r-x,mask::rwx,other::r-x", true)) {
      aMessage = "no default ACL on the tmpfs";
      return 5;
    }
    if (::symlink(real.c_str(), t.File("cfg").c_str()) != 0) return 6;
    int tries = 0, opened = 0;
    TFileEventer ev;
    ev.f_OnFileEvent = [&](TFileEventer&, TFileEventerEventData&) {
      for (const std::string& n : EntriesOf(shared)) {
        if (n == "cfg.real") continue;
        ++tries;
        opened += test::RunAsNobody([&] {
          const int fd = ::open((shared + "/" + n).c_str(), O_RDONLY);
          if (fd < 0) return 0;
          ::close(fd);
          return 1;
        });
      }
    };
    try {
      // The private directory beside the file, then beside the link on
      // another file system (the new content is copied across).
      RewriteFileProtected(U(t.File("cfg")), "new", &ev);
      TFileRewriteProtector p(U(t.File("cfg")), U(t.Path()), &ev);
      RewriteFileProtected(p.TmpFileName(), "newer");
      p.Update();
    } catch (const std::exception& e) {
      aMessage = e.what();
      return 7;
    }
    aMessage = std::to_string(opened) + " of " + std::to_string(tries) + " opened; " + AccessAclOf(real) + "; " +
               ReadWholeFile(real);
    return opened == 0 && tries > 0 ? 0 : 1;
  });
  EXPECT_EQ(child.ExitCode, 0) << child.Message;
  EXPECT_EQ(child.Message.substr(child.Message.find(';')), "; user::rw-,group::r--,other::---; newer");
}

// A name the kernel refuses to open is reported as refused, with the
// system's words and the file, not as missing.
TEST(FileReplace, ANameTheKernelRefusesIsNamedSo) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root; this run is not root";
  TempDir t;
  ASSERT_EQ(::chmod(t.Path().c_str(), 0755), 0);
  const std::string closed = t.File("closed");
  ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
  WriteWholeFile(closed + "/f.cfg", "old");
  const std::string dir = t.File("adir");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const test::TChildResult child = test::RunInChild([&](std::string& aMessage) {
    if (::setgid(test::kNobodyGid) != 0 || ::setuid(test::kNobodyUid) != 0) return 3;
    for (const std::string& name : {closed + "/f.cfg", closed + "/new.cfg", dir}) {
      try {
        TFileReplaceTarget target(U(name), frm_Change);
        aMessage += "opened " + name + "\n";
      } catch (const EFileExceptionOpenError& e) {
        aMessage += std::string(e.what()) + "\n";
      }
    }
    return 0;
  });
  EXPECT_EQ(child.ExitCode, 0);
  EXPECT_EQ(child.Message, "error [13] of opening file \"" + closed + "/f.cfg\": Permission denied\n" +
                               "error [13] of opening file \"" + closed + "/new.cfg\": Permission denied\n" +
                               "error [21] of opening file \"" + dir + "\": Is a directory\n");
}

// What is not a regular file at the name (a FIFO, a socket, a device, or a
// link to one) is refused at once, for a change, a rewrite and a read alike;
// nothing waits on a FIFO nobody writes to. Run in a child with a deadline,
// so that an open that blocks fails the test instead of hanging it.
TEST(FileReplace, WhatIsNotARegularFileIsRefusedAtOnce) {
  TempDir t;
  const std::string fifo = t.File("fifo.cfg"), sock = t.File("sock.cfg"), dev = t.File("dev.cfg"),
                    link = t.File("link.cfg");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock.c_str(), sock.size());
  ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  std::vector<std::pair<std::string, std::string>> cases{{fifo, "a FIFO"}, {sock, "a socket"}};
  if (::geteuid() == 0 && ::mknod(dev.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0)
    cases.emplace_back(dev, "a character device");
  ASSERT_EQ(::symlink(fifo.c_str(), link.c_str()), 0);
  cases.emplace_back(link, "a FIFO");
  for (const auto& [name, kind] : cases) {
    SCOPED_TRACE(name);
    const test::TChildResult child = test::RunInChild([&](std::string& aMessage) {
      ::alarm(20);
      const std::string expected = "file \"" + name + "\" is not a regular file (it is " + kind + ")";
      int refused = 0;
      for (const TFileReplaceMode mode : {frm_Change, frm_Rewrite}) {
        try {
          TFileReplaceTarget target(U(name), mode);
          aMessage += "opened; ";
        } catch (const EFileNotRegular& e) {
          refused += e.what() == expected && e.Code() == EINVAL;
          if (e.what() != expected) aMessage += std::string(e.what()) + "; ";
        }
      }
      try {
        TIniFileUTF8 ini(U(name));
        aMessage += "read; ";
      } catch (const EFileNotRegular& e) {
        refused += e.what() == expected;
      }
      return refused == 3 ? 0 : 1;
    });
    EXPECT_EQ(child.ExitCode, 0) << child.Message;
  }
  ::close(s);
}

// A change that waits in vain for a lock another user holds (a reader of the
// file may take one) names that holder: its process, program and user, the
// kind of lock, and says what to do.
TEST(FileReplace, ALockNotGrantedNamesItsHolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root; this run is not root";
  TempDir t;
  ASSERT_EQ(::chmod(t.Path().c_str(), 0755), 0);
  const std::string cfg = t.File("q.cfg");
  WriteWholeFile(cfg, "[Auth]\nPassword=old\n");
  ASSERT_EQ(::chmod(cfg.c_str(), 0644), 0);
  int locked[2], release[2];
  ASSERT_EQ(::pipe(locked), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(locked[0]);
    ::close(release[1]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(test::kNobodyGid, test::kNobodyGid, test::kNobodyGid) != 0 ||
        ::setresuid(test::kNobodyUid, test::kNobodyUid, test::kNobodyUid) != 0)
      ::_exit(3);
    const int fd = ::open(cfg.c_str(), O_RDONLY);
    if (fd < 0 || ::flock(fd, LOCK_SH) != 0) ::_exit(4);
    char c = 1;
    if (::write(locked[1], &c, 1) != 1) ::_exit(5);
    while (::read(release[0], &c, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(locked[1]);
  ::close(release[0]);
  char c = 0;
  ASSERT_EQ(::read(locked[0], &c, 1), 1);
  SetFileLockWaitForTests(std::chrono::milliseconds(200));
  std::string message, holders;
  int code = 0;
  try {
    TFileReplaceTarget target(U(cfg), frm_Change);
  } catch (const EFileLockedByOther& e) {
    message = e.what();
    code = e.Code();
    holders = e.Holders();
  }
  SetFileLockWaitForTests(std::chrono::milliseconds(-1));
  ::close(release[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_EQ(code, EWOULDBLOCK);
  std::string comm;
  std::getline(std::ifstream("/proc/self/comm"), comm);
  EXPECT_EQ(message, "error [11] of locking file \"" + cfg + "\": it is locked by process " + std::to_string(holder) +
                         " (" + comm + ", user nobody) holding a shared flock lock; wait until it has finished, or "
                         "end it, then try again");
  EXPECT_EQ(holders, "it is locked by process " + std::to_string(holder) + " (" + comm +
                         ", user nobody) holding a shared flock lock");
  EXPECT_EQ(ReadWholeFile(cfg), "[Auth]\nPassword=old\n");
}

// A replacement keeps the file's extended attributes (those of the user's
// name space among them), for a change and a rewrite alike.
TEST(FileReplace, ExtendedAttributesAreKept) {
  TempDir t;
  const std::string cfg = t.File("q.cfg");
  for (const TFileReplaceMode mode : {frm_Change, frm_Rewrite}) {
    SCOPED_TRACE(mode);
    WriteWholeFile(cfg, "old");
    const std::string big(3000, 'v');
    ASSERT_EQ(::setxattr(cfg.c_str(), "user.origin", "tests", 5, 0), 0) << std::strerror(errno);
    ASSERT_EQ(::setxattr(cfg.c_str(), "user.big", big.data(), big.size(), 0), 0);
    TFileReplaceTarget target(U(cfg), mode);
    target.Replace("new");
    EXPECT_EQ(ReadWholeFile(cfg), "new");
    char buf[4096];
    ssize_t n = ::getxattr(cfg.c_str(), "user.origin", buf, sizeof buf);
    EXPECT_EQ(n < 0 ? std::string("none") : std::string(buf, static_cast<size_t>(n)), "tests");
    n = ::getxattr(cfg.c_str(), "user.big", buf, sizeof buf);
    EXPECT_EQ(n < 0 ? std::string("none") : std::string(buf, static_cast<size_t>(n)), big);
  }
}

// A file replaced where others may add entries is made anew with the
// program's own attributes (owner-only, no ACL): the file found there may
// have been renamed onto the name by another user, so its mode is nobody's
// choice here; and what is found there is not read. Elsewhere the mode the
// user chose stands, but a secret ends owner-only wherever it is.
TEST(FileReplace, AFileWrittenWhereOthersChangeTheDirectoryIsNeverLeftWritableByOthers) {
  struct TCase {
    const char* Name;
    mode_t DirMode;
    mode_t FileMode;
    const char* Acl;
    TWrittenContent Content;
    mode_t Ends;
    bool AclKept;
  };
  const TCase cases[] = {
      {"private, writable by all", 0700, 0666, nullptr, wcn_Plain, 0666, false},
      {"private, with a write ACL", 0700, 0660, "u::rw-,u:65534:rw-,g::r--,m::rw-,o::---", wcn_Plain, 0660, true},
      {"private, a secret readable by all", 0700, 0644, nullptr, wcn_Secret, 0600, false},
      {"private, a secret with a read ACL", 0700, 0640, "u::rw-,u:65534:r--,g::r--,m::r--,o::---", wcn_Secret, 0600,
       false},
      {"sticky, writable by all", 01777, 0666, nullptr, wcn_Plain, 0600, false},
      {"sticky, writable by its group", 01777, 0664, nullptr, wcn_Plain, 0600, false},
      {"sticky, with a write ACL", 01777, 0660, "u::rw-,u:65534:rw-,g::r--,m::rw-,o::---", wcn_Plain, 0600, false},
      {"sticky, a secret writable by all", 01777, 0666, nullptr, wcn_Secret, 0600, false},
      {"world-writable, readable by all", 0777, 0644, nullptr, wcn_Plain, 0600, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir t;
    const std::string f = t.File("state.dat");
    WriteWholeFile(f, "old");
    ASSERT_EQ(::chmod(f.c_str(), c.FileMode), 0);
    if (c.Acl) {
      ASSERT_TRUE(SetAcl(f, c.Acl));
    }
    ASSERT_EQ(::chmod(t.Path().c_str(), c.DirMode), 0);
    TFileReplaceTarget(FileNameFromSys(f), frm_Rewrite, nullptr, c.Content).Replace("new");
    EXPECT_EQ(ReadWholeFile(f), "new");
    struct stat st {};
    ASSERT_EQ(::lstat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.Ends);
    // An ACL entry of another user stays only where it grants what the mode
    // allows.
    const std::string acl = AccessAclOf(f);
    EXPECT_EQ(acl.find("user:65534:") != std::string::npos && acl.find("mask::---") == std::string::npos, c.AclKept)
        << acl;
    // What was written is what the read rule trusts, where only this user
    // adds entries.
    if (c.DirMode == 0700) {
      const int fd = OpenReadingFile(FileNameFromSys(f));
      EXPECT_GE(fd, 0);
      if (fd >= 0) ::close(fd);
    } else {
      EXPECT_THROW(OpenReadingFile(FileNameFromSys(f)), EFileReadRefused);
    }
    ::chmod(t.Path().c_str(), 0700);
  }
}

// A file with other names (hard links) gets its change under the name given;
// the others keep the old content, and the notice says so with the name.
TEST(FileReplace, AFileWithOtherNamesKeepsItsChangeAndTheNoticeSaysSo) {
  TempDir t;
  const std::string cfg = t.File("q.cfg"), other = t.File("other.cfg");
  WriteWholeFile(cfg, "old");
  ASSERT_EQ(::link(cfg.c_str(), other.c_str()), 0);
  std::vector<std::string> notices;
  SetFileReplaceNotice([&](const std::string& aText) { notices.push_back(aText); });
  {
    TFileReplaceTarget target(U(cfg), frm_Change);
    target.Replace("new");
  }
  SetFileReplaceNotice(nullptr);
  EXPECT_EQ(ReadWholeFile(cfg), "new");
  EXPECT_EQ(ReadWholeFile(other), "old");
  EXPECT_EQ(notices, std::vector<std::string>{"file \"" + cfg +
                                              "\" was replaced under this name only: its 1 other name (hard links) "
                                              "still show the old content"});
}

// A staged copy takes the owner of its file, so a killed change of another
// user's file leaves one of that user's. It is swept where only this user
// can make entries; where others can, only this user's own are (and there
// another user's file is not changed at all).
TEST(Leftovers, AStagedCopyOfAnotherOwnerIsSweptWhereOnlyThisUserMakesEntries) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's file needs root; this run is not root";
  const std::string gone = std::to_string(test::GonePid());
  for (const mode_t dirMode : {0755, 01777}) {
    SCOPED_TRACE(dirMode);
    TempDir t;
    ASSERT_EQ(::chmod(t.Path().c_str(), dirMode), 0);
    const std::string cfg = t.File("q.cfg"), staged = t.File(".q.cfg.$new.ABCDEFGHIJ." + gone);
    WriteWholeFile(cfg, "old");
    WriteWholeFile(staged, "password");
    for (const std::string& f : {cfg, staged}) {
      ASSERT_EQ(::chown(f.c_str(), test::kNobodyUid, test::kNobodyGid), 0);
      ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
    }
    if (dirMode == 01777) {
      EXPECT_THROW(TFileReplaceTarget(U(cfg), frm_Change), EFileWriteRefused);
      EXPECT_EQ(ReadWholeFile(cfg), "old");
      ASSERT_EQ(::chown(cfg.c_str(), 0, 0), 0);  // root's own file there is replaced (never read there)
    }
    TFileReplaceTarget target(U(cfg), dirMode == 01777 ? frm_Rewrite : frm_Change);
    target.Replace("new");
    EXPECT_EQ(ReadWholeFile(cfg), "new");
    EXPECT_EQ(PathExists(staged), dirMode == 01777);
  }
}

// A directory whose name is not UTF-8 (reached through a link at the name),
// with another user's directory at the name its lossy text would give: the
// file is changed where it is, by a change, a rewrite and an ini save, and
// nothing reaches the other directory.
TEST(FileReplace, ADirectoryWhoseNameIsNotUtf8IsChangedLikeAnyOther) {
  TempDir t;
  ASSERT_EQ(::chmod(t.Path().c_str(), 01777), 0);
  const std::string real = t.File("caf\xE9"), lossy = t.File("caf\xEF\xBF\xBD"), cfg = t.File("q.cfg");
  ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
  WriteWholeFile(real + "/q.cfg", "[Auth]\nPassword=old\n");
  ASSERT_EQ(::symlink((real + "/q.cfg").c_str(), cfg.c_str()), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(test::RunAsNobody([&] { return ::mkdir(lossy.c_str(), 0777) == 0 && ::chmod(lossy.c_str(), 0777) == 0 ? 0 : 1; }), 0);
  } else {
    ASSERT_EQ(::mkdir(lossy.c_str(), 0777), 0);
  }
  // Then only root may add entries there: the link at the name is followed.
  ASSERT_EQ(::chmod(t.Path().c_str(), 0755), 0);
  {
    TFileReplaceTarget target(U(cfg), frm_Change);
    target.Replace("[Auth]\nPassword=one\n");
  }
  EXPECT_EQ(ReadWholeFile(real + "/q.cfg"), "[Auth]\nPassword=one\n");
  RewriteFileProtected(U(cfg), "[Auth]\nPassword=two\n");
  EXPECT_EQ(ReadWholeFile(real + "/q.cfg"), "[Auth]\nPassword=two\n");
  {
    TIniFileUTF8 ini(U(cfg));
    ini.WriteString(u"Auth", u"Password", u"three");
    ini.Save();
  }
  // The rewrite keeps the file's own form (no byte-order mark, LF).
  EXPECT_EQ(ReadWholeFile(real + "/q.cfg"), "[Auth]\nPassword=three\n");
  EXPECT_TRUE(IsLink(cfg));
  EXPECT_EQ(EntriesOf(real), std::vector<std::string>{"q.cfg"});
  EXPECT_EQ(EntriesOf(lossy), std::vector<std::string>{});
}

// Several files replaced as one: a failure at any step leaves each file
// with its old content and nothing beside them; with none, both are new.
TEST(FileReplace, FilesReplacedTogetherAreAllNewOrAllOld) {
  TempDir t;
  const std::string a = t.File("a.cfg"), b = t.File("b.cfg");
  for (int failAt = 1;; ++failAt) {
    SCOPED_TRACE(failAt);
    WriteWholeFile(a, "old a");
    WriteWholeFile(b, "old b");
    int seen = 0;
    TFileEventer ev;
    ev.f_OnFileEvent = [&](TFileEventer&, TFileEventerEventData&) {
      if (++seen == failAt) throw std::runtime_error("injected");
    };
    bool failed = false;
    try {
      TFileReplaceTarget ta(U(a), frm_Change, &ev), tb(U(b), frm_Rewrite, &ev);
      ReplaceTogether({{&ta, "new a"}, {&tb, "new b"}});
    } catch (const std::runtime_error&) {
      failed = true;
    }
    EXPECT_EQ(EntriesOf(t.Path()), (std::vector<std::string>{"a.cfg", "b.cfg"}));
    if (!failed) {
      EXPECT_EQ(ReadWholeFile(a), "new a");
      EXPECT_EQ(ReadWholeFile(b), "new b");
      break;
    }
    EXPECT_EQ(ReadWholeFile(a), "old a");
    EXPECT_EQ(ReadWholeFile(b), "old b");
    ASSERT_LT(failAt, 200);
  }
}


std::string ContentOrNone(const std::string& aPath) { return PathExists(aPath) ? ReadWholeFile(aPath) : "(none)"; }

// a and b replaced together ("[S]\nv=new a\n", "[S]\nv=new b\n") by a child
// process that is killed right before its file system step aStep (as the
// observer counts them; 0 counts them all without a kill): the steps seen,
// or -1 when the child ended before that step.
int ReplaceTogetherKilledAt(const std::string& a, const std::string& b, int aStep,
                            TFileReplaceMode aModeA = frm_Change) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::close(ready[0]);
    int count = 0;
    TFileEventer ev;
    ev.f_OnFileEvent = [&](TFileEventer&, TFileEventerEventData&) {
      if (++count != aStep) return;
      const char c = 'r';
      if (::write(ready[1], &c, 1) == 1) ::pause();
      ::_exit(3);
    };
    try {
      TFileReplaceTarget ta(U(a), aModeA, &ev), tb(U(b), frm_Rewrite, &ev);
      ReplaceTogether({{&ta, "[S]\nv=new a\n"}, {&tb, "[S]\nv=new b\n"}});
    } catch (...) {
      ::_exit(1);
    }
    const int32_t n = count;
    ::_exit(::write(ready[1], &n, sizeof n) == sizeof n ? 0 : 2);
  }
  ::close(ready[1]);
  int32_t got = 0;
  char buf[sizeof got];
  const ssize_t n = ::read(ready[0], buf, sizeof buf);
  ::close(ready[0]);
  if (aStep > 0) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (aStep > 0) return n == 1 ? aStep : -1;
  if (n != sizeof got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  std::memcpy(&got, buf, sizeof got);
  return got;
}

// Two files replaced together by a process killed at any of its steps: the
// next use of either file (an open for a change or a rewrite, an ini load),
// in the first file's directory or the other's, finds both old or both new,
// says nothing of hard links, and the next replacement leaves nothing beside
// them, in a private, a world-writable and another user's sticky directory
// (where what is found is not read: the files are rewritten, not changed).
TEST(FileReplace, FilesReplacedTogetherAndKilledAtAnyStepAreAllNewOrAllOldAtTheNextUse) {
  using TNextUse = std::function<void(const std::string& a, const std::string& b)>;
  const TNextUse changeA = [](const std::string& a, const std::string&) { TFileReplaceTarget t(U(a), frm_Change); };
  const TNextUse rewriteB = [](const std::string&, const std::string& b) { TFileReplaceTarget t(U(b), frm_Rewrite); };
  const TNextUse loadA = [](const std::string& a, const std::string&) { TIniFileUTF8 ini(U(a)); };
  const TNextUse loadB = [](const std::string&, const std::string& b) { TIniFileUTF8 ini(U(b)); };
  struct Case {
    const char* What;
    bool TwoDirs;
    bool BExisted;
    mode_t DirMode;
    bool DirOfNobody;
    TNextUse NextUse;
  };
  const Case cases[] = {
      {"one directory, a opened for a change", false, true, 0700, false, changeA},
      {"one directory, b made new, b loaded", false, false, 0700, false, loadB},
      {"two directories, b opened for a rewrite", true, true, 0700, false, rewriteB},
      {"two directories, a loaded", true, true, 0700, false, loadA},
      {"two directories, b made new, b loaded", true, false, 0700, false, loadB},
      {"a world-writable directory", false, true, 0777, false, rewriteB},
      {"a sticky directory of another user", false, true, 01777, true, rewriteB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    if (c.DirOfNobody && ::geteuid() != 0) {
      std::cout << "[ SKIPPED  ] " << c.What << ": another user's directory needs root; this run is not root\n";
      continue;
    }
    TempDir t;
    ASSERT_EQ(::chmod(t.Path().c_str(), 0755), 0);
    const std::string da = t.File("da"), db = c.TwoDirs ? t.File("db") : da;
    for (const std::string& d : {da, db}) {
      if (PathExists(d)) continue;
      ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(d.c_str(), c.DirMode), 0);
      if (c.DirOfNobody) {
        ASSERT_EQ(::chown(d.c_str(), test::kNobodyUid, test::kNobodyGid), 0);
      }
    }
    const std::string a = da + "/a.cfg", b = db + "/b.cfg";
    const std::string oldA = "[S]\nv=old a\n", oldB = c.BExisted ? "[S]\nv=old b\n" : "(none)";
    auto reset = [&] {
      WriteWholeFile(a, oldA);
      if (c.BExisted) {
        WriteWholeFile(b, oldB);
      } else {
        ::unlink(b.c_str());
      }
    };
    reset();
    const TFileReplaceMode modeA = c.DirMode == 0700 ? frm_Change : frm_Rewrite;
    const int steps = ReplaceTogetherKilledAt(a, b, 0, modeA);
    ASSERT_GT(steps, 10);
    std::vector<std::string> notices;
    SetFileReplaceNotice([&](const std::string& aText) { notices.push_back(aText); });
    int oldSeen = 0, newSeen = 0;
    for (int k = 1; k <= steps; ++k) {
      SCOPED_TRACE("killed before step " + std::to_string(k) + " of " + std::to_string(steps));
      reset();
      ASSERT_EQ(ReplaceTogetherKilledAt(a, b, k, modeA), k);
      c.NextUse(a, b);
      const std::string nowA = ContentOrNone(a), nowB = ContentOrNone(b);
      const bool allOld = nowA == oldA && nowB == oldB, allNew = nowA == "[S]\nv=new a\n" && nowB == "[S]\nv=new b\n";
      EXPECT_TRUE(allOld || allNew) << nowA << " / " << nowB;
      oldSeen += allOld;
      newSeen += allNew;
      {
        TFileReplaceTarget ta(U(a), modeA), tb(U(b), frm_Rewrite);
        ReplaceTogether({{&ta, "next a"}, {&tb, "next b"}});
      }
      EXPECT_EQ(ReadWholeFile(a), "next a");
      EXPECT_EQ(ReadWholeFile(b), "next b");
      if (c.TwoDirs) {
        EXPECT_EQ(EntriesOf(da), std::vector<std::string>{"a.cfg"});
        EXPECT_EQ(EntriesOf(db), std::vector<std::string>{"b.cfg"});
      } else {
        EXPECT_EQ(EntriesOf(da), (std::vector<std::string>{"a.cfg", "b.cfg"}));
      }
    }
    SetFileReplaceNotice(nullptr);
    EXPECT_EQ(notices, std::vector<std::string>{});
    EXPECT_GT(oldSeen, 0);
    EXPECT_GT(newSeen, 0);
  }
}


// A process whose name is terminal control sequences holds a lock on the
// file, itself or through a child that kept the descriptor after the taker
// ended: the holder named is the process that holds it now, its name with
// every control byte escaped, and a change waiting in vain says so.
TEST(FileReplace, ALockHolderIsTheProcessHoldingItNowItsNameEscaped) {
  struct Case {
    const char* What;
    bool TakerEnds;
  };
  const char kName[] = "\x1b[2J\x1b]0;X\x07\rOK\\";
  const std::string shown = "\\x1b[2J\\x1b]0;X\\x07\\x0dOK\\x5c";
  for (const Case& c : {Case{"the taker holds it", false}, Case{"the taker ended, its child holds it", true}}) {
    SCOPED_TRACE(c.What);
    TempDir t;
    const std::string cfg = t.File("q.cfg");
    WriteWholeFile(cfg, "[S]\nv=old\n");
    test::TLockHolder lock(cfg, kName, c.TakerEnds);
    const pid_t holder = lock.Holder();
    ASSERT_NE(holder, 0);
    struct stat st {};
    ASSERT_EQ(::stat(cfg.c_str(), &st), 0);
    std::string user = "root";
    if (::geteuid() != 0) user = std::to_string(::geteuid());
    if (const passwd* pw = ::getpwuid(::geteuid())) user = pw->pw_name;
    const std::string holders =
        "it is locked by process " + std::to_string(holder) + " (" + shown + ", user " + user + ") holding a shared flock lock";
    EXPECT_EQ(LockHoldersText(st.st_dev, st.st_ino, ::getpid()), holders);
    SetFileLockWaitForTests(std::chrono::milliseconds(100));
    std::string message;
    try {
      TFileReplaceTarget target(U(cfg), frm_Change);
    } catch (const EFileLockedByOther& e) {
      message = e.what();
    }
    SetFileLockWaitForTests(std::chrono::milliseconds(-1));
    EXPECT_EQ(message, "error [11] of locking file \"" + cfg + "\": " + holders +
                           "; wait until it has finished, or end it, then try again");
    lock.Release();
    const int fd = ::open(cfg.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(test::WaitUntil([&] { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }, std::chrono::seconds(10)));
    ::close(fd);
  }
}

// A copy set aside by an earlier build is put back only when this program
// made it: root's load of a missing configuration in a sticky directory
// leaves another user's file of that name, and a second name of root's own
// secret file, where they are, and reads nothing from them; a journal of a
// killed transaction that is not root's own single file is not acted on.
TEST(FileReplace, RecoveryTakesOnlyCopiesThisProgramMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root; this run is not root";
  const std::string gone = std::to_string(test::GonePid());
  struct Case {
    const char* What;
    const char* Entry;   // the name planted beside qev.cfg
    bool LinkToSecret;   // a second name of root's file; else nobody's own file
  };
  const Case cases[] = {
      {"a second name of root's file set aside", ".qev.cfg.$old", true},
      {"nobody's file set aside", ".qev.cfg.$old", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TempDir t;
    ASSERT_EQ(::chmod(t.Path().c_str(), 0755), 0);
    const std::string shared = t.File("shared"), secret = t.File("secret");
    ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    WriteWholeFile(secret, "[Auth]\nPassword=root's\n");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    const std::string planted = shared + "/" + c.Entry;
    if (c.LinkToSecret) {
      ASSERT_EQ(::link(secret.c_str(), planted.c_str()), 0);
    } else {
      ASSERT_EQ(test::RunAsNobody([&] {
                  const int fd = ::open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                  return fd >= 0 && ::write(fd, "[Auth]\nPassword=nobody's\n", 25) == 25 && ::close(fd) == 0 ? 0 : 1;
                }),
                0);
    }
    TIniFileUTF8 ini(U(shared + "/qev.cfg"));
    EXPECT_EQ(ini.ReadString(u"Auth", u"Password", u"none"), u"none");
    EXPECT_FALSE(PathExists(shared + "/qev.cfg"));
    EXPECT_TRUE(PathExists(planted));
    EXPECT_EQ(ReadWholeFile(secret), "[Auth]\nPassword=root's\n");
  }
  // A journal naming root's file: planted by nobody, or a second name of a
  // file of root's.
  for (const bool byNobody : {true, false}) {
    SCOPED_TRACE(byNobody ? "nobody's journal" : "a second name of a journal");
    TempDir t;
    ASSERT_EQ(::chmod(t.Path().c_str(), 01777), 0);
    const std::string cfg = t.File("q.cfg");
    WriteWholeFile(cfg, "root's");
    struct stat dirSt {}, st {};
    ASSERT_EQ(::stat(t.Path().c_str(), &dirSt), 0);
    ASSERT_EQ(::stat(cfg.c_str(), &st), 0);
    // Undoing it would remove q.cfg, as a file that was not there before.
    const std::string text = "qev replace-together 1\nanchor " + std::to_string(dirSt.st_dev) + " " +
                             std::to_string(dirSt.st_ino) + " -\nfile " + std::to_string(dirSt.st_dev) + " " +
                             std::to_string(dirSt.st_ino) + " - 712e636667 2e712e6366672e246e6577 " +
                             std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " - 0 0\nend\n";
    const std::string journal = t.File(".q.cfg.$txn.ABCDEFGHIJ." + gone);
    if (byNobody) {
      ASSERT_EQ(test::RunAsNobody([&] {
                  const int fd = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
                  return fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                                 ::close(fd) == 0
                             ? 0
                             : 1;
                }),
                0);
    } else {
      WriteWholeFile(t.File("elsewhere"), text);
      ASSERT_EQ(::link(t.File("elsewhere").c_str(), journal.c_str()), 0);
    }
    const int fd = ::open(t.Path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(RecoverTransactions(fd));
    ::close(fd);
    // Each settles what it finds first; what stands at the name there is
    // then not read (another user may have put it there).
    EXPECT_THROW({ TIniFileUTF8 ini(U(cfg)); }, EFileReadRefused);
    EXPECT_THROW({ TFileReplaceTarget target(U(cfg), frm_Change); }, EFileReadRefused);
    EXPECT_EQ(ReadWholeFile(cfg), "root's");
    EXPECT_TRUE(PathExists(journal));
  }
}


// A transaction over two directories killed with the first file new and the
// second old, whose first directory has moved away meanwhile: a use of the
// second directory cannot tell whether it committed, so it changes nothing
// and its sweep keeps the old copy; once the first directory is back, the
// next use puts both old files back.
// Two files replaced together by a process killed with one new file in
// place; the user then removes that file and writes one of their own, which
// the file system gives the same inode number. The next use settles the
// transaction without touching the user's file: the kept old copy is not
// renamed over it (a.cfg had an old file), and it is not removed (b.cfg was
// new in the transaction).
TEST(FileReplace, RecoveryNeverTakesAFileMadeAfterTheKillUnderTheSameInodeNumber) {
  for (const bool keptOld : {true, false}) {
    SCOPED_TRACE(keptOld ? "a file that had an old copy" : "a file new in the transaction");
    TempDir t;
    const std::string a = t.File("a.cfg"), b = t.File("b.cfg");
    const std::string target = keptOld ? a : b;
    const std::string fresh = keptOld ? "[S]\nv=new a\n" : "[S]\nv=new b\n";
    auto reset = [&] {
      WriteWholeFile(a, "[S]\nv=old a\n");
      ::unlink(b.c_str());
    };
    reset();
    const int steps = ReplaceTogetherKilledAt(a, b, 0);
    ASSERT_GT(steps, 10);
    // The first step at which the target is new and the transaction open.
    int k = 1;
    for (; k <= steps; ++k) {
      reset();
      ASSERT_EQ(ReplaceTogetherKilledAt(a, b, k), k);
      const std::vector<std::string> names = EntriesOf(t.Path());
      const bool journal = std::any_of(names.begin(), names.end(),
                                       [](const std::string& n) { return n.find(".$txn.") != std::string::npos; });
      if (journal && ContentOrNone(target) == fresh) break;
    }
    ASSERT_LE(k, steps) << "no step leaves the new file in place with the transaction open";
    // The user's own file, under the inode number the new one had.
    struct stat was {};
    ASSERT_EQ(::stat(target.c_str(), &was), 0);
    ASSERT_EQ(::unlink(target.c_str()), 0);
    bool reused = false;
    for (int i = 0; i < 100000 && !reused; ++i) {
      const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      struct stat st {};
      ASSERT_EQ(::fstat(fd, &st), 0);
      ASSERT_EQ(::write(fd, "user's own", 10), 10);
      ::close(fd);
      reused = st.st_ino == was.st_ino;
      if (!reused) {
        ASSERT_EQ(::rename(target.c_str(), t.File("held" + std::to_string(i)).c_str()), 0);
      }
    }
    if (!reused) GTEST_SKIP() << "the temporary file system does not give a freed inode number out again";
    // The next use of either file.
    { TFileReplaceTarget next(U(keptOld ? b : a), frm_Change); }
    { TFileReplaceTarget next(U(target), frm_Change); }
    EXPECT_EQ(ReadWholeFile(target), "user's own");
  }
}

TEST(FileReplace, ATransactionThatCannotBeSettledKeepsWhatItNeeds) {
  TempDir t;
  const std::string da = t.File("da"), moved = t.File("moved"), db = t.File("db");
  ASSERT_EQ(::mkdir(da.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(db.c_str(), 0700), 0);
  const std::string a = da + "/a.cfg", b = db + "/b.cfg";
  const std::string oldA = "[S]\nv=old a\n", oldB = "[S]\nv=old b\n";
  auto reset = [&] {
    WriteWholeFile(a, oldA);
    WriteWholeFile(b, oldB);
  };
  reset();
  const int steps = ReplaceTogetherKilledAt(a, b, 0);
  ASSERT_GT(steps, 10);
  int k = 1;
  for (; k <= steps; ++k) {
    reset();
    ASSERT_EQ(ReplaceTogetherKilledAt(a, b, k), k);
    // Read without opening for a replacement: nothing is settled yet.
    if (ReadWholeFile(a) != oldA && ReadWholeFile(b) == oldB) break;
    for (const std::string& f : {a, b}) {
      TFileReplaceTarget settle(U(f), frm_Change);
      settle.Replace(settle.ReadContent());
    }
  }
  ASSERT_LE(k, steps) << "no step left the first file new and the second old";
  ASSERT_EQ(::rename(da.c_str(), moved.c_str()), 0);
  {
    TFileReplaceTarget tb(U(b), frm_Change);
    EXPECT_EQ(tb.ReadContent(), oldB);
    tb.Replace("changed b");
  }
  const std::vector<std::string> left = EntriesOf(db);
  EXPECT_EQ(std::count_if(left.begin(), left.end(), [](const std::string& n) { return n.rfind(".b.cfg.$old.", 0) == 0; }),
            1);
  EXPECT_EQ(std::count_if(left.begin(), left.end(), [](const std::string& n) { return n.rfind(".a.cfg.$txn.", 0) == 0; }),
            1);
  // Back where it was when the transaction was killed, then used again.
  ASSERT_EQ(::rename(moved.c_str(), da.c_str()), 0);
  { TIniFileUTF8 ini(U(a)); }
  EXPECT_EQ(ReadWholeFile(a), oldA);
  // b was changed by someone since: that change stays, and nothing of the
  // transaction is left beside it after its next change.
  EXPECT_EQ(ReadWholeFile(b), "changed b");
  for (const std::string& f : {a, b}) {
    TFileReplaceTarget next(U(f), frm_Change);
    next.Replace("next");
  }
  EXPECT_EQ(EntriesOf(db), std::vector<std::string>{"b.cfg"});
  EXPECT_EQ(EntriesOf(da), std::vector<std::string>{"a.cfg"});
}

// A journal of this user's own that names what no transaction writes is not
// acted on: a kept or staged copy under the file's own name (an undo would
// remove the file's only name), a name that walks elsewhere ("./", "../",
// "."), the journal's own name, one name twice in a directory, or fields
// that disagree (a kept copy and the old file's identity go together). Killed at
// every step that leaves a journal, then damaged: the next recovery changes
// neither file.
TEST(FileReplace, ADamagedJournalIsNotActedOn) {
  auto hex = [](const std::string& aBytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : aBytes) {
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
    return out;
  };
  // Fields of a "file" line: 6 the name, 7 the staged copy, 12 the kept
  // one, 13 to 16 the old file's identity.
  enum { kName = 6, kStaged = 7, kKept = 12, kOld = 13 };
  struct Damage {
    const char* What;
    std::function<void(std::vector<std::string>& aA, std::vector<std::string>& aB, const std::string& aJournal,
                       const std::string& aDirName)>
        Apply;
  };
  const Damage damages[] = {
      {"the kept copy under the file's own name", [](auto& a, auto&, auto&, auto&) { a[kKept] = a[kName]; }},
      {"the staged copy under the file's own name", [](auto& a, auto&, auto&, auto&) { a[kStaged] = a[kName]; }},
      {"the name through ./", [&](auto& a, auto&, auto&, auto&) { a[kName] = hex("./a.cfg"); }},
      {"the name through ../", [&](auto& a, auto&, auto&, auto& d) { a[kName] = hex("../" + d + "/a.cfg"); }},
      {"the kept copy as .", [&](auto& a, auto&, auto&, auto&) { a[kKept] = hex("."); }},
      {"the kept copy as ..", [&](auto& a, auto&, auto&, auto&) { a[kKept] = hex(".."); }},
      {"the journal's own name as the kept copy", [&](auto& a, auto&, auto& j, auto&) { a[kKept] = hex(j); }},
      {"one file's kept copy as the other's staged one", [](auto& a, auto& b, auto&, auto&) { b[kStaged] = a[kKept]; }},
      // Fields that disagree: an undo would remove the file as new.
      {"no kept copy while the old file's identity is recorded", [](auto& a, auto&, auto&, auto&) { a[kKept] = "-"; }},
      {"a kept copy with no old file's identity",
       [](auto& a, auto&, auto&, auto&) {
         a[kOld] = "0";
         a[kOld + 1] = "0";
         a[kOld + 2] = "-";
         a[kOld + 3] = "-";
       }},
  };
  TempDir t;
  const std::string a = t.File("a.cfg"), b = t.File("b.cfg");
  auto reset = [&] {
    WriteWholeFile(a, "[S]\nv=old a\n");
    WriteWholeFile(b, "[S]\nv=old b\n");
  };
  reset();
  const int steps = ReplaceTogetherKilledAt(a, b, 0);
  ASSERT_GT(steps, 10);
  const std::string dirName = t.Path().substr(t.Path().rfind('/') + 1);
  int damaged = 0;
  for (const Damage& d : damages) {
    for (int k = 1; k <= steps; ++k) {
      SCOPED_TRACE(std::string(d.What) + ", killed before step " + std::to_string(k));
      reset();
      for (const std::string& n : EntriesOf(t.Path()))
        if (n != "a.cfg" && n != "b.cfg") ::unlink(t.File(n).c_str());
      ASSERT_EQ(ReplaceTogetherKilledAt(a, b, k), k);
      std::string journal;
      for (const std::string& n : EntriesOf(t.Path()))
        if (n.find(".$txn.") != std::string::npos) journal = n;
      if (journal.empty()) continue;
      std::string text = ReadWholeFile(t.File(journal));
      std::vector<std::vector<std::string>> lines;
      {
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
          std::istringstream words(line);
          std::vector<std::string> w;
          std::string word;
          while (words >> word) w.push_back(word);
          lines.push_back(std::move(w));
        }
      }
      std::vector<std::string>* la = nullptr;
      std::vector<std::string>* lb = nullptr;
      for (auto& l : lines) {
        if (l.size() != 17 || l[0] != "file") continue;
        if (l[kName] == hex("a.cfg")) la = &l;
        if (l[kName] == hex("b.cfg")) lb = &l;
      }
      // Not written whole yet, or nothing kept yet: nothing to damage.
      if (la == nullptr || lb == nullptr || (*la)[kKept] == "-") continue;
      d.Apply(*la, *lb, journal, dirName);
      text.clear();
      for (const auto& l : lines) {
        for (size_t i = 0; i < l.size(); ++i) text += (i ? " " : "") + l[i];
        text += "\n";
      }
      WriteWholeFile(t.File(journal), text);
      ASSERT_EQ(::chmod(t.File(journal).c_str(), 0600), 0);
      const std::string beforeA = ContentOrNone(a), beforeB = ContentOrNone(b);
      const int fd = ::open(t.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      RecoverTransactions(fd);
      ::close(fd);
      EXPECT_EQ(ContentOrNone(a), beforeA);
      EXPECT_EQ(ContentOrNone(b), beforeB);
      ++damaged;
    }
  }
  EXPECT_GT(damaged, static_cast<int>(std::size(damages)));
}

}  // namespace
}  // namespace qev
