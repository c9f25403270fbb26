// The one resolver every written, made, removed or trusted name goes
// through: one table of names (links on the way and at the end, kernel
// links of /proc, names that are not UTF-8, loops, files where directories
// are needed) in directories only this user changes and in directories
// another user changes.
#include "lib/tuq_filewriterule.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "lib/tuq_filereplace.h"
#include "lib/tuq_fileutils.h"
#include "tests/support/test_tools.h"

namespace qev {
namespace {

using test::kNobodyGid;
using test::kNobodyUid;

UnicodeString U(const std::string& s) { return FileNameFromSys(s); }

struct TStatId {
  dev_t Dev;
  ino_t Ino;
};
TStatId IdOf(const std::string& aPath) {
  struct stat st {};
  EXPECT_EQ(::lstat(aPath.c_str(), &st), 0) << aPath;
  return {st.st_dev, st.st_ino};
}
TStatId IdOfFd(int aFd) {
  struct stat st {};
  EXPECT_EQ(::fstat(aFd, &st), 0);
  return {st.st_dev, st.st_ino};
}
bool Same(const TStatId& a, const TStatId& b) { return a.Dev == b.Dev && a.Ino == b.Ino; }

// What a resolve gave: the error code (0), whether a refusal, the
// directory and last name found.
struct TOutcome {
  int Code = 0;
  bool Refused = false;
  std::string Message;
  bool Exists = false;
  TStatId Dir{};
  TStatId Entry{};
  std::string Last;
};

TOutcome Resolve(const std::string& aName, unsigned aFlags, TFileUse aUse = fu_Write) {
  TOutcome o;
  try {
    TResolvedName r;
    ResolveName(aName, aFlags, aUse, U(aName), r);
    o.Exists = r.Exists();
    o.Dir = IdOfFd(r.DirFd());
    if (r.Exists()) o.Entry = IdOfFd(r.EntryFd());
    o.Last = r.Last();
  } catch (const EFileWriteRefused& e) {
    o.Refused = aUse == fu_Write;
    o.Code = e.Code();
    o.Message = e.what();
  } catch (const EFileReadRefused& e) {
    o.Refused = aUse == fu_Read;
    o.Code = e.Code();
    o.Message = e.what();
  } catch (const EFileException& e) {
    o.Code = e.Code();
    o.Message = e.what();
  }
  return o;
}

TEST(Resolver, EveryNameFormInADirectoryOnlyThisUserChanges) {
  test::TTestTempDir t;
  const std::string d = t.Path();
  ASSERT_EQ(::mkdir((d + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((d + "/other").c_str(), 0700), 0);
  test::WriteWholeFile(d + "/sub/f", "f");
  test::WriteWholeFile(d + "/other/g", "g");
  ASSERT_EQ(::symlink("sub", (d + "/rel").c_str()), 0);                 // relative, from its own directory
  ASSERT_EQ(::symlink((d + "/other").c_str(), (d + "/abs").c_str()), 0);  // absolute
  ASSERT_EQ(::symlink("../other/g", (d + "/sub/up").c_str()), 0);        // "..", from the link's directory
  ASSERT_EQ(::symlink("loop2", (d + "/loop1").c_str()), 0);
  ASSERT_EQ(::symlink("loop1", (d + "/loop2").c_str()), 0);
  ASSERT_EQ(::symlink("r\xe9glages.ini", (d + "/latin1").c_str()), 0);  // a target that is not UTF-8
  test::WriteWholeFile(d + "/r\xe9glages.ini", "x");
  // A chain of 40 links resolves; of 41 it is a loop.
  for (int i = 1; i <= 41; ++i)
    ASSERT_EQ(::symlink(i == 1 ? "sub/f" : ("c" + std::to_string(i - 1)).c_str(), (d + "/c" + std::to_string(i)).c_str()), 0);
  const int held = ::open((d + "/other").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const std::string byFd = "/proc/self/fd/" + std::to_string(held);

  struct TCase {
    std::string Name;
    unsigned Flags;
    int Code;           // 0: resolved
    std::string Dir;    // the directory found
    std::string Last;   // the name found there
    bool Exists;
  };
  const std::vector<TCase> cases = {
      {d + "/sub/f", 0, 0, d + "/sub", "f", true},
      {d + "/sub/new", 0, 0, d + "/sub", "new", false},
      {d + "//sub/./f", 0, 0, d + "/sub", "f", true},
      {d + "/other/../sub/f", 0, 0, d + "/sub", "f", true},
      {d + "/rel/f", 0, 0, d + "/sub", "f", true},
      {d + "/abs/g", 0, 0, d + "/other", "g", true},
      {d + "/sub/up", rsv_FollowLast, 0, d + "/other", "g", true},
      {d + "/sub/up", 0, 0, d + "/sub", "up", true},  // the link itself
      {d + "/latin1", rsv_FollowLast, 0, d, "r\xe9glages.ini", true},
      {d + "/c40", rsv_FollowLast, 0, d + "/sub", "f", true},
      {d + "/c41", rsv_FollowLast, ELOOP, "", "", false},
      {d + "/loop1", rsv_FollowLast, ELOOP, "", "", false},
      {d + "/loop1/x", 0, ELOOP, "", "", false},
      {d + "/sub/f/x", 0, ENOTDIR, "", "", false},
      {d + "/sub/", 0, EISDIR, "", "", false},
      {d + "/sub/..", 0, EISDIR, "", "", false},
      {d + "/none/x", 0, ENOENT, "", "", false},
      {byFd + "/g", 0, 0, d + "/other", "g", true},  // a kernel link of /proc: what it stands for
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TOutcome o = Resolve(c.Name, c.Flags);
    EXPECT_EQ(o.Code, c.Code) << o.Message;
    if (c.Code != 0) continue;
    EXPECT_TRUE(Same(o.Dir, IdOf(c.Dir)));
    EXPECT_EQ(o.Last, c.Last);
    EXPECT_EQ(o.Exists, c.Exists);
    if (c.Exists) {
      EXPECT_TRUE(Same(o.Entry, IdOf(c.Dir + "/" + c.Last)));
    }
  }
  // The directory resolved to its end, made where missing.
  const int made = ResolveDirectory(d + "/rel/a/b/c", rsv_MakeDirs, fu_Write, U(d + "/rel/a/b/c"));
  EXPECT_TRUE(Same(IdOfFd(made), IdOf(d + "/sub/a/b/c")));
  ::close(made);
  ::close(held);
}

// In a directory another user can change, no link is followed, at any
// component: another user's leads where they chose, and one of this user or
// root may have been renamed there by them (a rename keeps the owner).
// Elsewhere a link is followed, its text the text of the link judged.
TEST(Resolver, AnotherUsersLinkIsNeverFollowedWhereTheyChangeTheDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root; this run is not root";
  test::TTestTempDir t;
  ASSERT_EQ(::chmod(t.Path().c_str(), 0755), 0);
  const std::string vault = t.File("vault");
  ASSERT_EQ(::mkdir(vault.c_str(), 0700), 0);
  test::WriteWholeFile(vault + "/secret", "s");
  struct TDir {
    const char* Name;
    mode_t Mode;
    uid_t Owner;
    gid_t Group;
    bool Shared;
  };
  const TDir dirs[] = {
      {"private 0700", 0700, 0, 0, false},
      {"world-writable 0777", 0777, 0, 0, true},
      {"sticky 1777", 01777, 0, 0, true},
      {"another user's 0755", 0755, kNobodyUid, kNobodyGid, true},
      {"group-writable 0770", 0770, 0, kNobodyGid, true},
  };
  int n = 0;
  for (const TDir& k : dirs) {
    for (const bool parent : {false, true}) {
      for (const bool theirs : {false, true}) {
        for (const TFileUse use : {fu_Write, fu_Read}) {
          SCOPED_TRACE(std::string(k.Name) + (parent ? " / at a parent" : " / at the name") +
                       (theirs ? " / another user's link" : " / root's link") + (use == fu_Read ? " / read" : ""));
          const std::string dir = t.File("d" + std::to_string(++n));
          ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
          const std::string link = dir + "/l";
          ASSERT_EQ(::symlink(parent ? vault.c_str() : (vault + "/secret").c_str(), link.c_str()), 0);
          if (theirs) {
            ASSERT_EQ(::lchown(link.c_str(), kNobodyUid, kNobodyGid), 0);
          }
          ASSERT_EQ(::chown(dir.c_str(), k.Owner, k.Group), 0);
          ASSERT_EQ(::chmod(dir.c_str(), k.Mode), 0);
          const std::string name = parent ? link + "/secret" : link;
          const TOutcome o = Resolve(name, rsv_FollowLast, use);
          if (k.Shared && theirs) {
            EXPECT_TRUE(o.Refused) << o.Message;
            EXPECT_EQ(o.Code, EACCES);
            EXPECT_NE(o.Message.find("link of user nobody, and directory " + dir + " "), std::string::npos)
                << o.Message;
            if (parent) {
              EXPECT_NE(o.Message.find("\"" + link + "\" on its way"), std::string::npos) << o.Message;
            }
          } else if (k.Shared) {
            // Root's own link, but where others may have put it there.
            EXPECT_TRUE(o.Refused) << o.Message;
            EXPECT_EQ(o.Code, EACCES);
            EXPECT_NE(o.Message.find(std::string(parent ? "\"" + link + "\" on its way is" : "it is") +
                                     " a link another user may have put there (a rename keeps a link's owner), "
                                     "and directory " +
                                     dir + " "),
                      std::string::npos)
                << o.Message;
          } else {
            EXPECT_EQ(o.Code, 0) << o.Message;
            EXPECT_TRUE(Same(o.Dir, IdOf(vault)));
            EXPECT_EQ(o.Last, "secret");
          }
          // Without following the last link, the link itself is what is found.
          if (!parent) {
            const TOutcome self = Resolve(name, 0, use);
            EXPECT_EQ(self.Code, 0) << self.Message;
            EXPECT_TRUE(Same(self.Entry, IdOf(link)));
          }
          ::chmod(dir.c_str(), 0700);
        }
      }
    }
  }
}

}  // namespace
}  // namespace qev

namespace qev {
namespace {

// A descriptor's name as the last component (/dev/stdin's kind: /dev/fd/N,
// /proc/self/fd/N) leads where the kernel leads it: to a pipe, and to a
// removed file's own content, never to a file planted under the text the
// kernel shows for it ("<name> (deleted)").
TEST(Resolver, ADescriptorsNameIsFollowedAsTheKernelFollowsIt) {
  test::TTestTempDir t;
  const std::string gone = t.File("gone.txt");
  test::WriteWholeFile(gone, "the descriptor's own");
  const int removed = ::open(gone.c_str(), O_RDWR);
  ASSERT_GE(removed, 0);
  ASSERT_EQ(::unlink(gone.c_str()), 0);
  test::WriteWholeFile(gone + " (deleted)", "planted");
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  ASSERT_EQ(::write(pipeFds[1], "through the pipe", 16), 16);
  auto readAll = [](int fd) {
    std::string got;
    char buf[64];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    return got;
  };
  for (const std::string prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    SCOPED_TRACE(prefix);
    const int fd = OpenReadingFile(U(prefix + std::to_string(removed)));
    ASSERT_GE(fd, 0) << SystemErrorText(-fd);
    EXPECT_EQ(readAll(fd).rfind("the descriptor's own", 0), 0u);
    ::close(fd);
    // Written through its name too (as the log or -9 are).
    const int wfd = OpenAppendingFile(U(prefix + std::to_string(removed)));
    ASSERT_EQ(::write(wfd, "+", 1), 1);
    ::close(wfd);
  }
  // Nothing can be put in a descriptor's place: a replacement through its
  // name is refused as such, never tried again and again.
  const std::string kept = t.File("kept.cfg");
  test::WriteWholeFile(kept, "as it was");
  const int keptFd = ::open(kept.c_str(), O_RDWR);
  ASSERT_GE(keptFd, 0);
  for (const std::string prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    SCOPED_TRACE(prefix);
    try {
      TFileReplaceTarget target(U(prefix + std::to_string(keptFd)), frm_Change);
      target.Replace("new");
      ADD_FAILURE() << "replaced through a descriptor's name";
    } catch (const EFileWriteRefused& e) {
      EXPECT_NE(std::string(e.what()).find("is not written: it names a descriptor"), std::string::npos) << e.what();
    }
  }
  ::close(keptFd);
  EXPECT_EQ(test::ReadWholeFile(kept), "as it was");
  EXPECT_EQ(test::ReadWholeFile(gone + " (deleted)"), "planted");
  char buf[64] = {};
  EXPECT_EQ(::pread(removed, buf, sizeof buf, 0), 22);
  EXPECT_EQ(std::string(buf), "the descriptor's own++");
  ::close(removed);
  // A pipe is what a reader that takes pipes reads; it is no regular file
  // for the others.
  const int fd = OpenReadingFile(U("/dev/fd/" + std::to_string(pipeFds[0])), /*aFifoToo=*/true);
  ASSERT_GE(fd, 0) << SystemErrorText(-fd);
  ::close(pipeFds[1]);
  EXPECT_EQ(readAll(fd), "through the pipe");
  ::close(fd);
  EXPECT_THROW(OpenReadingFile(U("/proc/self/fd/" + std::to_string(pipeFds[0]))), EFileNotRegular);
  ::close(pipeFds[0]);
}

}  // namespace
}  // namespace qev
