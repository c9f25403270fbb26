/*
 * Unit tests for the file-utility layer: path string helpers, UTF-8 name conversion, checked and
 * code-returning file and directory operations, text line readers, temp directory naming, listing
 * and event reporting. Each test works inside its own TempDir. U and S convert names between
 * system bytes and the library's strings, ModeOf reads permission bits, and Recorder captures the
 * events an operation reports through a TFileEventer. Some tests change process-wide state: the
 * umask, which a scoped guard restores; environment variables, which are left changed; and a
 * chroot, which only a forked child does.
 */
#include "lib/tuq_fileutils.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "lib/tuq_faststr.h"
#include "lib/tuq_filewriterule.h"
#include "tests/support/test_tools.h"

namespace qev {
namespace {

using test::PathExists;
using test::ReadWholeFile;
using TempDir = test::TTestTempDir;
using test::WriteWholeFile;

// U turns a system byte path into the library's name string and S does the reverse, so paths built
// as std::string can be passed in and compared.
UnicodeString U(const std::string& s) { return FileNameFromSys(s); }
std::string S(const UnicodeString& s) { return FileNameToSys(s); }

// lstat reports a symlink's own mode rather than its target's. The 07777 mask keeps the permission
// bits plus setuid, setgid and sticky, and drops the file-type bits. A failed lstat records a test
// failure and returns 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Records every reported operation as "kind:name[,name2]".
struct Recorder {
  // The handler captures this, so a copied or moved Recorder would still log into the original's
  // vector.
  TFileEventer eventer;
  std::vector<std::string> log;
  Recorder() {
    eventer.f_OnFileEvent = [this](TFileEventer&, TFileEventerEventData& d) {
      // The table is indexed directly by EventType, so its order has to follow the event
      // enumeration. Only renames append the second name.
      static const char* kinds[] = {"open", "close", "rename", "mkdir", "rmdir", "read", "write",
                                    "attrget", "attrset", "dateget", "dateset", "delete", "truncate", "flush"};
      std::string line = std::string(kinds[d.EventType]) + ":" + S(d.Str1);
      if (d.EventType == feet_Rename) line += "," + S(d.Str2);
      log.push_back(line);
    };
  }
};

TEST(FilePaths, SlashHelpersAndDotSegments) {
  // An empty path gains a single slash, and a path that already ends in one is left alone.
  EXPECT_EQ(PathAddBackslash(u""), u"/");
  EXPECT_EQ(PathAddBackslash(u"/a/"), u"/a/");
  EXPECT_EQ(DirAddBackslash(u"/a"), u"/a/");
  EXPECT_EQ(PathRemoveBackslashes(u"/dir//"), u"/dir");
  // Removing trailing slashes from "//" leaves an empty string rather than "/".
  EXPECT_EQ(DirRemoveBackslashes(u"//"), u"");
  // Only whole "." or ".." segments count as dot segments; "b..c" and ".d" are ordinary names.
  EXPECT_TRUE(IsPathWithoutDotSegments(u"/a/b..c/.d"));
  EXPECT_FALSE(IsPathWithoutDotSegments(u"/a/../b"));
  EXPECT_FALSE(IsPathWithoutDotSegments(u"/a/b/.."));
  EXPECT_FALSE(IsPathWithoutDotSegments(u"/a/./b"));
  EXPECT_TRUE(IsDotEntry(u".."));
  EXPECT_FALSE(IsDotEntry(u"..."));
  // An absolute path gives kind 2; relative and empty paths give 0.
  EXPECT_EQ(GetDrivePathKind(u"/x"), 2);
  EXPECT_EQ(GetDrivePathKind(u"dir/x"), 0);
  EXPECT_EQ(GetDrivePathKind(u""), 0);
}

TEST(FilePaths, ExpandAndExtract) {
  // ".." stays for the system to follow (after a link it leads elsewhere
  // than taking the name before it away would).
  EXPECT_EQ(ExpandFileName(u"/a/./b/../c"), u"/a/b/../c");
  // Doubled slashes collapse to one and "." segments are dropped, while a trailing slash is kept.
  EXPECT_EQ(ExpandFileName(u"/a//b/"), u"/a/b/");
  // ".." at the root is not clamped away either.
  EXPECT_EQ(ExpandFileName(u"/../.."), u"/../..");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // A relative name is expanded against the current directory.
  EXPECT_EQ(ExpandFileName(u"x/y"), ExpandFileName(U(cwd) + u"/x/y"));
  EXPECT_EQ(ExtractFilePath(u"/d/f.ini"), u"/d/");
  EXPECT_EQ(ExtractFileDir(u"/d/f.ini"), u"/d");
  EXPECT_EQ(ExtractFileDir(u"/f"), u"/");
  EXPECT_EQ(ExtractFileName(u"/d/f.ini"), u"f.ini");
  // A dot in the directory part is not an extension, and a name that starts with a dot has none.
  EXPECT_EQ(ExtractFileExt(u"/d.x/f"), u"");
  EXPECT_EQ(ExtractFileExt(u"/d/.hidden"), u"");
  EXPECT_EQ(ChangeFileExt(u"/d/prog", u".ini"), u"/d/prog.ini");
  // The prefix, a dot and the original name form a sibling in the same directory: "/d/" + ".x" +
  // "." + "f.ini".
  EXPECT_EQ(MakeSiblingNameWithPrefix(u"/d/f.ini", u".x"), u"/d/.x.f.ini");
}

TEST(FilePaths, NamesRoundTripThroughUtf8) {
  // Cyrillic and Latin-1 letters test two-byte UTF-8, and U+1F600 tests a surrogate pair.
  const UnicodeString name = u"/t/\u0416\u00e9-\U0001F600";
  EXPECT_EQ(FileNameFromSys(FileNameToSys(name)), name);
  EXPECT_EQ(FileNameToSys(u"\u0416"), "\xD0\x96");
  // A byte that is not UTF-8 is carried as itself, never as U+FFFD.
  EXPECT_EQ(FileNameFromSys("a\xFF" "b"), UnicodeString(u"a") + char16_t(0xDCFF) + u"b");
  // Converting back restores the raw byte, so names that are not UTF-8 survive a round trip.
  EXPECT_EQ(FileNameToSys(FileNameFromSys("a\xFF" "b")), "a\xFF" "b");
  // A 0 inside a name must not cut it down to another, existing file.
  EXPECT_EQ(FileNameToSys(UnicodeString(u"/etc/passwd\0.ini", 16)), "");
  // Length 13 is "/etc/passwd" (11) plus the NUL plus "x". Opening such a name fails with a
  // nonzero code, and the file stays closed.
  TBinFile f;
  EXPECT_NE(OpenFileForRead(f, fmOpenRead, UnicodeString(u"/etc/passwd\0x", 13)), 0);
  EXPECT_FALSE(f.IsOpen());
}

// The executable name is absolute and exists. Its directory with a trailing slash plus the bare
// name rebuilds it, and the base name is the bare name with its extension removed.
TEST(ExeLocation, ComesFromProcSelfExe) {
  const UnicodeString exe = GetExeFileName();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exe[0], u'/');
  EXPECT_TRUE(FileExists(exe));
  EXPECT_EQ(GetExeDirWithBackslash() + GetExeFileNameOnly(), exe);
  EXPECT_EQ(GetExeDirNoBackslash() + u"/" + GetExeFileNameOnly(), exe);
  EXPECT_EQ(GetExeBaseName(), ChangeFileExt(GetExeFileNameOnly(), u""));
}

TEST(FileErrors, CheckedFormsCarryCodeNameAndSystemText) {
  TempDir t;
  const std::string a = t.File("a"), b = t.File("b");
  WriteWholeFile(a, "A");
  WriteWholeFile(b, "B");
  try {
    // Rename refuses an existing target with EEXIST, and the message carries the code, both names
    // and the system text.
    RenameFileChecked(U(a), U(b));
    FAIL() << "rename over an existing file succeeded";
  } catch (const EFileException& e) {
    EXPECT_EQ(std::string(e.what()), "error [" + std::to_string(EEXIST) + "] of renaming file/dir \"" + a +
                                         "\" to \"" + b + "\": " + SystemErrorText(EEXIST));
  }
  // Neither file is touched by the refused rename.
  EXPECT_EQ(ReadWholeFile(b), "B");
  EXPECT_EQ(ReadWholeFile(a), "A");

  TBinFile f;
  const std::string missing = t.File("missing");
  try {
    OpenFileForReadChecked(f, fmOpenRead, U(missing));
    FAIL();
  } catch (const EFileExceptionOpenError& e) {
    EXPECT_EQ(std::string(e.what()), "error [" + std::to_string(ENOENT) + "] of opening file \"" + missing +
                                         "\": " + SystemErrorText(ENOENT));
  }
  // An empty name yields the code ENOENT instead of throwing.
  EXPECT_EQ(OpenFileForRead(f, fmOpenRead, u""), ENOENT);
  // The Format* helpers start with "Error", while exception texts start with a lowercase "error".
  EXPECT_EQ(FormatFileDeleteError(2, u"x"), "Error [2] of deleting file \"x\": " + SystemErrorText(2));
  EXPECT_EQ(FormatFileCreateError(13, u"y"), "Error [13] of creating file \"y\": " + SystemErrorText(13));
  // Check* helpers throw only for a nonzero code.
  EXPECT_NO_THROW(CheckFileWriteError(0, u"z"));
  EXPECT_THROW(CheckFileMoveError(5, u"s", u"d"), EFileException);
  EXPECT_THROW(RaiseFileReadError(5, u"s"), EFileException);
}

TEST(FileOps, CreatedFilesArePrivateAndBinaryIoWorks) {
  TempDir t;
  const std::string p = t.File("bin");
  TBinFile f;
  CreateFileChecked(f, U(p));
  // Newly created files get mode 0600 regardless of umask.
  EXPECT_EQ(ModeOf(p), 0600u);
  f.WriteChecked("hello world", 11);
  f.SeekChecked(6);
  char buf[16] = {};
  // Reading from offset 6 of 11 bytes returns only the 5 bytes left, though the buffer holds 16.
  EXPECT_EQ(f.ReadChecked(buf, sizeof buf), 5u);
  EXPECT_EQ(std::string(buf, 5), "world");
  int64_t size = 0;
  EXPECT_EQ(f.Size(size), 0);
  EXPECT_EQ(size, 11);
  f.SeekChecked(5);
  // Truncate cuts at the current position, 5, leaving "hello".
  EXPECT_EQ(f.Truncate(), 0);
  EXPECT_EQ(CloseFileEvented(f), 0);
  EXPECT_EQ(ReadWholeFile(p), "hello");
  // After closing, Write returns EBADF rather than throwing.
  EXPECT_EQ(f.Write("x", 1), EBADF);
}

TEST(FileOps, AttributesMapToPermissions) {
  TempDir t;
  const std::string p = t.File(".f");
  WriteWholeFile(p, "x");
  // A name starting with a dot reads as faHidden.
  EXPECT_EQ(GetFileAttrChecked(U(p)), faHidden);
  SetFileAttrChecked(U(p), faReadOnly);
  // faReadOnly clears every write bit (0222); setting 0 afterwards restores at least owner write.
  EXPECT_EQ(ModeOf(p) & 0222, 0u);
  EXPECT_EQ(GetFileAttrChecked(U(p)) & faReadOnly, faReadOnly);
  SetFileAttrChecked(U(p), 0);
  EXPECT_NE(ModeOf(p) & 0200, 0u);
  EXPECT_TRUE(IsDirectoryAttr(GetFileAttrChecked(U(t.Path()))));
  EXPECT_THROW(GetFileAttrChecked(U(t.File("none"))), EFileException);
}

TEST(Directories, ForceCreateAndErrors) {
  TempDir t;
  const std::string deep = t.File("a/b/c");
  // A trailing slash is accepted, and repeating the call on an existing tree still returns 0.
  EXPECT_EQ(ForceDirectoriesCode(U(deep + "/")), 0);
  EXPECT_TRUE(DirectoryExists(U(deep)));
  EXPECT_EQ(ForceDirectoriesCode(U(deep)), 0);
  // An empty path gives -1, which is not an errno value.
  EXPECT_EQ(ForceDirectoriesCode(u""), -1);
  EXPECT_EQ(CreateDirectoryCode(U(deep)), EEXIST);
  // The plain create makes no missing parents, so x/y/z fails.
  EXPECT_THROW(CreateDirectoryChecked(U(t.File("x/y/z"))), EFileException);
  WriteWholeFile(t.File("file"), "");
  // A regular file in the path yields ENOTDIR.
  EXPECT_EQ(ForceDirectoriesCode(U(t.File("file/sub"))), ENOTDIR);
}

// Whatever the umask, no directory the programs make lets anyone but its
// owner change its entries (the recorder's day folders are made as
// ResolveDirectory makes them); a umask that takes more away still does.
TEST(Directories, NoneMadeIsWritableByOthersWhateverTheUmask) {
  TempDir t;
  // Restores the previous umask at the end of each loop pass, so later passes and tests start from
  // the old mask.
  struct TUmask {
    explicit TUmask(mode_t aMask) : Old(::umask(aMask)) {}
    ~TUmask() { ::umask(Old); }
    mode_t Old;
  };
  for (const mode_t mask : {mode_t{0}, mode_t{002}, mode_t{077}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    // Directories are made as 0755 minus the umask: mask 0 gives 0755, 002 gives 0755, and 077
    // gives 0700.
    const mode_t expected = 0755 & ~mask;
    const std::string base = t.File("m" + std::to_string(mask));
    const TUmask scoped(mask);
    ASSERT_EQ(ForceDirectoriesCode(U(base + "/a/b")), 0);
    EXPECT_EQ(ModeOf(base), expected);
    EXPECT_EQ(ModeOf(base + "/a"), expected);
    EXPECT_EQ(ModeOf(base + "/a/b"), expected);
    ASSERT_EQ(CreateDirectoryCode(U(base + "/one")), 0);
    EXPECT_EQ(ModeOf(base + "/one"), expected);
    const std::string day = base + "/rec/2026-12-15";
    // With rsv_MakeDirs the missing "rec" parent is created too; the returned descriptor is closed
    // right away.
    const int fd = ResolveDirectory(day, rsv_MakeDirs, fu_Write, U(day));
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(ModeOf(base + "/rec"), expected);
    EXPECT_EQ(ModeOf(day), expected);
    // A copied tree keeps its modes, but never write access for others.
    const std::string src = base + "/src";
    ASSERT_EQ(::mkdir(src.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((src + "/open").c_str(), 0700), 0);
    // The source directory is world-writable with the sticky bit (01777).
    ASSERT_EQ(::chmod((src + "/open").c_str(), 01777), 0);
    ASSERT_EQ(CopyDirTree(U(src), U(base + "/dst")), 0);
    // The copy keeps the sticky bit but drops group and other write: mask 077 gives 01755 & ~077 =
    // 01700.
    EXPECT_EQ(ModeOf(base + "/dst/open"), 01755u & ~mask);
  }
}

TEST(Directories, DeleteTreeRemovesReadOnlyEntriesButNeverFollowsLinks) {
  TempDir outside;
  WriteWholeFile(outside.File("keep"), "precious");
  TempDir t;
  const std::string root = t.File("tree");
  ASSERT_EQ(ForceDirectoriesCode(U(root + "/sub/subsub")), 0);
  WriteWholeFile(root + "/ro", "r");
  ::chmod((root + "/ro").c_str(), 0400);
  WriteWholeFile(root + "/sub/subsub/f", "f");
  ::chmod((root + "/sub/subsub").c_str(), 0500);  // entries of a read-only directory
  ASSERT_EQ(::symlink(outside.Path().c_str(), (root + "/sub/link").c_str()), 0);
  ASSERT_EQ(::symlink(outside.File("keep").c_str(), (root + "/filelink").c_str()), 0);

  Recorder rec;
  // The links are removed as links, so "keep" outside survives. The last event is the root's
  // rmdir, named without its trailing slash.
  EXPECT_EQ(DeleteDirTree(U(root + "/"), &rec.eventer), 0);
  EXPECT_FALSE(PathExists(root));
  EXPECT_EQ(ReadWholeFile(outside.File("keep")), "precious");
  EXPECT_EQ(rec.log.back(), "rmdir:" + root);

  EXPECT_EQ(DeleteDirContents(U(t.File("missing"))), ENOENT);
  // A link to a directory given as the root is not followed either.
  ASSERT_EQ(::symlink(outside.Path().c_str(), t.File("dirlink").c_str()), 0);
  // A root that is itself a symlink fails, and its target stays untouched.
  EXPECT_NE(DeleteDirTree(U(t.File("dirlink"))), 0);
  EXPECT_EQ(ReadWholeFile(outside.File("keep")), "precious");
}

TEST(Directories, RecursiveDeleteRefusesEmptyPathAndRoot) {
  // Empty and slash-only paths are refused with EINVAL before anything is touched.
  for (const char16_t* bad : {u"", u"/", u"///"}) {
    EXPECT_EQ(DeleteDirContents(bad), EINVAL) << S(bad);
    EXPECT_EQ(DeleteDirTree(bad), EINVAL) << S(bad);
  }
}

// Other spellings of the root are refused too. Tried in a child process
// confined to a scratch root, so that a missing check costs only that.
TEST(Directories, RecursiveDeleteRefusesEverySpellingOfTheRoot) {
  // chroot needs root, so the test skips for other users.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root rights for chroot";
  TempDir t;
  WriteWholeFile(t.File("canary"), "c");
  ASSERT_EQ(CreateDirectoryCode(U(t.File("tmp"))), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // After chroot and chdir("/"), both "/" and "." in the child are the scratch directory, so a
    // deletion that went wrong could only reach canary and tmp. Exit 100 means the confinement
    // failed.
    if (::chroot(t.Path().c_str()) != 0 || ::chdir("/") != 0) ::_exit(100);
    int failures = 0;
    // "/tmp/.." needs the tmp directory to exist to resolve back to the root.
    for (const char16_t* bad : {u"/.", u"/./", u"/tmp/..", u"//tmp/../.", u"."}) {
      if (DeleteDirContents(bad) != EINVAL) ++failures;
      if (DeleteDirTree(bad) != EINVAL) ++failures;
    }
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(PathExists(t.File("canary")));
  EXPECT_TRUE(PathExists(t.File("tmp")));
}

TEST(Directories, CopyTreeKeepsModesAndCopiesLinksAsLinks) {
  TempDir t;
  const std::string src = t.File("src"), dst = t.File("dst");
  ASSERT_EQ(ForceDirectoriesCode(U(src + "/d")), 0);
  // The 300000-byte file checks that large content is copied whole.
  WriteWholeFile(src + "/secret", std::string(300000, 's'));
  ::chmod((src + "/secret").c_str(), 0600);
  WriteWholeFile(src + "/d/pub", "p");
  ::chmod((src + "/d/pub").c_str(), 0644);
  ::chmod((src + "/d").c_str(), 0750);
  ASSERT_EQ(::symlink("/etc/passwd", (src + "/link").c_str()), 0);

  EXPECT_EQ(CopyDirTree(U(src), U(dst)), 0);
  EXPECT_EQ(ReadWholeFile(dst + "/secret"), std::string(300000, 's'));
  EXPECT_EQ(ModeOf(dst + "/secret"), 0600u);
  EXPECT_EQ(ModeOf(dst + "/d/pub"), 0644u);
  EXPECT_EQ(ModeOf(dst + "/d"), 0750u);
  // readlink does not NUL-terminate, so the buffer is zeroed and one byte is kept free.
  char target[64] = {};
  ASSERT_GT(::readlink((dst + "/link").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "/etc/passwd");
  // A missing source tree gives a nonzero code.
  EXPECT_NE(CopyDirTree(U(t.File("none")), U(t.File("dst2"))), 0);
}

TEST(FileOps, CopyFileValidatesItsBuffer) {
  TempDir t;
  WriteWholeFile(t.File("a"), "0123456789");
  char buf[3];
  // A buffer pointer with size 0 is rejected by throwing.
  EXPECT_THROW(CopyFileCode(U(t.File("a")), U(t.File("b")), buf, nullptr, 0), EFileException);
  try {
    CopyFileCode(U(t.File("a")), U(t.File("b")), nullptr, nullptr, 3);
    FAIL();
  } catch (const EFileException& e) {
    EXPECT_STREQ(e.what(), "invalid buffer address");
  }
  Recorder rec;
  // The 10 bytes go through the 3-byte buffer as 3+3+3+1, so four write events are logged.
  EXPECT_EQ(CopyFileCode(U(t.File("a")), U(t.File("b")), buf, &rec.eventer, 3), 0);
  EXPECT_EQ(ReadWholeFile(t.File("b")), "0123456789");
  EXPECT_EQ(std::count(rec.log.begin(), rec.log.end(), "write:" + t.File("b")), 4);
  // A missing source gives ENOENT, and no destination file is left behind.
  EXPECT_EQ(CopyFileCode(U(t.File("none")), U(t.File("c")), buf, nullptr, 3), ENOENT);
  EXPECT_FALSE(PathExists(t.File("c")));
}

TEST(FileOps, RenameAndMoveNeverReplaceATarget) {
  TempDir t;
  WriteWholeFile(t.File("a"), "A");
  Recorder rec;
  RenameFileChecked(U(t.File("a")), U(t.File("b")), &rec.eventer);
  ASSERT_EQ(rec.log.size(), 1u);
  // A rename reports a single event that carries both names.
  EXPECT_EQ(rec.log[0], "rename:" + t.File("a") + "," + t.File("b"));
  EXPECT_EQ(ReadWholeFile(t.File("b")), "A");
  WriteWholeFile(t.File("c"), "C");
  // The move refuses an existing target, and "c" keeps its content.
  EXPECT_EQ(MoveFileWithCopy(U(t.File("b")), U(t.File("c"))), EEXIST);
  EXPECT_THROW(MoveFileChecked(U(t.File("b")), U(t.File("c"))), EFileException);
  EXPECT_EQ(ReadWholeFile(t.File("c")), "C");
  EXPECT_EQ(MoveFileWithCopy(U(t.File("none")), U(t.File("d"))), ENOENT);
}

// A real move between two file systems: the test directory and /dev/shm.
TEST(FileOps, MoveAcrossFileSystemsCopiesThenErasesTheSource) {
  struct stat shm {}, tmp {};
  TempDir t;
  // Different st_dev values show the two paths are on different file systems; otherwise the test
  // skips.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(t.Path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  TempDir s("/dev/shm");
  const std::string src = s.File("src");
  const std::string content(700000, 'q');
  WriteWholeFile(src, content);
  ::chmod(src.c_str(), 0640);
  Recorder rec;
  // The cross-device move copies the content, keeps mode 0640, removes the source and reports a
  // flush on the destination.
  MoveFileChecked(U(src), U(t.File("dst")), &rec.eventer);
  EXPECT_FALSE(PathExists(src));
  EXPECT_EQ(ReadWholeFile(t.File("dst")), content);
  EXPECT_EQ(ModeOf(t.File("dst")), 0640u);
  EXPECT_NE(std::find(rec.log.begin(), rec.log.end(), "flush:" + t.File("dst")), rec.log.end());

  // A failed copy leaves no half-written destination and keeps the source.
  WriteWholeFile(src, content);
  Recorder failing;
  int writes = 0;
  // The handler throws on the second write event; 700000 bytes are enough for the copy to reach
  // it.
  failing.eventer.f_OnFileEvent = [&](TFileEventer&, TFileEventerEventData& d) {
    if (d.EventType == feet_Write && ++writes == 2) throw std::runtime_error("disk gone");
  };
  EXPECT_THROW(MoveFileWithCopy(U(src), U(t.File("dst2")), &failing.eventer), std::runtime_error);
  // The partly written destination is removed and the source is kept.
  EXPECT_FALSE(PathExists(t.File("dst2")));
  EXPECT_EQ(ReadWholeFile(src), content);
}

TEST(TextFiles, WriteThroughSmallBufferAndReadLinesBack) {
  TempDir t;
  const std::string p = t.File("t.txt");
  TTextFile out;
  Recorder rec;
  // The 7-byte buffer forces the 5001-byte line through many flushes.
  CreateTextFileBufChecked(out, U(p), 7, &rec.eventer);
  TextFileWriteStr(out, "first\r\n");
  TextFileWriteStr(out, std::string(5000, 'L') + "\n");
  TextFileWriteStr(out, "cr-cr\r\r\n\nlast-no-lf");
  EXPECT_EQ(out.Sync(), 0);
  EXPECT_EQ(CloseTextFileEvented(out, &rec.eventer), 0);
  EXPECT_EQ(rec.log.front(), "open:" + p);
  EXPECT_EQ(rec.log.back(), "close:" + p);
  // Writing to a closed text file throws.
  EXPECT_THROW(TextFileWriteStr(out, "x"), EFileException);

  TTextFile in;
  OpenTextFileRawCPChecked(in, U(p), 16);
  AnsiString line;
  // "\r\n" and "\n" both end a line.
  TextFileReadLnA(in, line);
  EXPECT_EQ(line, "first");
  TextFileReadLnA(in, line);
  EXPECT_EQ(line, std::string(5000, 'L'));
  TextFileReadLnA(in, line);
  // In "cr-cr\r\r\n" the extra CR is dropped along with the line end; the following lone "\n"
  // gives an empty line.
  EXPECT_EQ(line, "cr-cr");
  TextFileReadLnA(in, line);
  EXPECT_EQ(line, "");
  EXPECT_FALSE(in.Eof());
  TextFileReadLnA(in, line);
  EXPECT_EQ(line, "last-no-lf");
  // A last line without a line feed is still returned, and only then is Eof true.
  EXPECT_TRUE(in.Eof());

  TTextFile missing;
  EXPECT_THROW(OpenTextFileChecked(missing, U(t.File("none"))), EFileExceptionOpenError);
  EXPECT_EQ(EraseFileEvented(U(p)), 0);
  // A second erase reports ENOENT.
  EXPECT_EQ(EraseFileEvented(U(p)), ENOENT);
}

TEST(TextFiles, FastStringLineReaders) {
  TempDir t;
  const std::string p = t.File("l.txt");
  WriteWholeFile(p, std::string(20000, 'x') + "\r\r\nabc\r\n" + "toolongline\n" + "exact\r\n" + "tail");
  TTextFile in;
  // The 8-byte buffer makes the 20000-character line span many refills.
  OpenTextFileRawCPChecked(in, U(p), 8);
  FastStringA fs;
  ASSERT_EQ(FastStrReadLn(in, fs), 0);
  EXPECT_EQ(fs.fs_Len, 20000);
  // The read line is NUL-terminated just past its length.
  EXPECT_EQ(fs.fs_Str[20000], 0);
  FastStrReadLnChecked(in, fs);
  EXPECT_EQ(fs.view(), "abc");
  // With the last argument 0, "toolongline" is cut to "tool" with code 0. The rest of that line is
  // skipped, since the next read returns "exact".
  EXPECT_EQ(FastStrReadLnLimited(in, fs, 4, 0), 0);
  EXPECT_EQ(fs.view(), "tool");
  EXPECT_EQ(FastStrReadLnLimited(in, fs, 5, 1), 0);  // the CR does not count
  EXPECT_EQ(fs.view(), "exact");
  // With the last argument 1, "tail" longer than 3 throws; the line is still consumed, so Eof is
  // true.
  EXPECT_THROW(FastStrReadLnLimited(in, fs, 3, 1), ELineLengthTooLong);
  EXPECT_TRUE(in.Eof());

  TTextFile closed;
  // An unopened file gives a nonzero code, and the checked form throws.
  EXPECT_NE(FastStrReadLn(closed, fs), 0);
  EXPECT_THROW(FastStrReadLnChecked(closed, fs), EFileException);
}

TEST(TempDirs, BaseDirFollowsOnlyTheFirstVariableThatIsSet) {
  TempDir t;
  const std::string exeDir = S(GetExeDirWithBackslash());
  ::unsetenv("TEMP");
  ::unsetenv("TMP");
  ::unsetenv("TMPDIR");
  ::unsetenv("TEMPDIR");
  // With none of the four variables set, the base is the executable's directory.
  EXPECT_EQ(S(GetTempBaseDir()), exeDir);
  ::setenv("TEMPDIR", (t.Path() + "//").c_str(), 1);
  // The value is normalised to end in a single slash.
  EXPECT_EQ(S(GetTempBaseDir()), t.Path() + "/");
  ::setenv("TMP", t.Path().c_str(), 1);
  ::setenv("TEMP", t.File("missing").c_str(), 1);
  // TEMP takes precedence over TMP; when TEMP names a missing directory the result falls back to
  // the executable's directory, not to TMP.
  EXPECT_EQ(S(GetTempBaseDir()), exeDir);
  ::setenv("TEMP", (t.Path() + "/./").c_str(), 1);
  // These variables stay set after the test.
  EXPECT_EQ(S(GetTempBaseDir()), t.Path() + "/");
}

TEST(TempDirs, UniqueHiddenSubdirectories) {
  TempDir t;
  int32_t counter = 0;
  UnicodeString a, b, c;
  MakeUniqueTempSubdir(U(t.Path()), u"tmp", counter, a);
  MakeUniqueTempSubdir(U(t.Path()), u"tmp", counter, b);
  MakeUniqueTempSubdir(U(t.Path()), u"", counter, c);
  // Each call advances the counter by one.
  EXPECT_EQ(counter, 3);
  EXPECT_NE(a, b);
  // The name tells the process that made it.
  const std::string pid = std::to_string(::getpid());
  // The name is "." + prefix + "$" + 10 characters from 0-9A-Z + "." + pid, returned without its
  // base path.
  EXPECT_TRUE(std::regex_match(S(a), std::regex(R"(\.tmp\$[0-9A-Z]{10}\.)" + pid))) << S(a);
  // An empty prefix becomes "TMP".
  EXPECT_TRUE(std::regex_match(S(c), std::regex(R"(\.TMP\$[0-9A-Z]{10}\.)" + pid))) << S(c);
  EXPECT_EQ(ModeOf(t.Path() + "/" + S(a)), 0700u);
  UnicodeString d;
  MakeUniqueTempSubdir(U(t.Path()), u".x", counter, d);
  // A prefix that already starts with a dot gets no second one.
  EXPECT_TRUE(std::regex_match(S(d), std::regex(R"(\.x\$[0-9A-Z]{10}\.)" + pid))) << S(d);
  // A missing base directory throws.
  EXPECT_THROW(MakeUniqueTempSubdir(U(t.File("none")), u"tmp", counter, d), EFileException);
}

TEST(Listing, FilesMatchingAMask) {
  TempDir t;
  for (const char* n : {"a.ini", "b.ini", "c.txt", ".h.ini"}) WriteWholeFile(t.File(n), "");
  ASSERT_EQ(CreateDirectoryCode(U(t.File("d.ini"))), 0);
  std::vector<UnicodeString> list;
  // Excluding faHidden drops ".h.ini"; matches come back as full paths, a.ini before b.ini.
  ListFilesToStrings(U(t.Path()), u"*.ini", faAnyFile & ~faHidden, list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(S(list[0]), t.File("a.ini"));
  EXPECT_EQ(S(list[1]), t.File("b.ini"));
  list.clear();
  ListFilesToStrings(U(t.Path()), u"*.ini", faAnyFile, list);
  EXPECT_EQ(list.size(), 3u);
}

TEST(Eventer, ReportsBeforeTheOperationAndKeepsUnlistedFields) {
  TFileEventer ev;
  // With no handler set, an event does nothing.
  ev.EventFileOpen(u"quiet");  // no handler: nothing happens
  std::vector<TFileEventerEventData> seen;
  ev.f_OnFileEvent = [&](TFileEventer& sender, TFileEventerEventData& d) {
    EXPECT_EQ(&sender, &ev);
    seen.push_back(d);
  };
  ev.EventRename(u"o", u"n");
  ev.EventAttrSet(u"f", 33);
  ev.EventFlush(u"g");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].EventType, feet_Rename);
  EXPECT_EQ(seen[1].EventType, feet_AttrSet);
  EXPECT_EQ(seen[1].Int, 33);
  // One data record is reused across events, so fields an event does not set keep their previous
  // values.
  EXPECT_EQ(seen[1].Str2, u"n");  // kept from the rename
  EXPECT_EQ(seen[2].EventType, feet_Flush);
  EXPECT_EQ(seen[2].Str1, u"g");

  // A throwing handler stops the operation before it happens.
  TempDir t;
  WriteWholeFile(t.File("f"), "x");
  ev.f_OnFileEvent = [](TFileEventer&, TFileEventerEventData&) { throw std::runtime_error("no"); };
  // The throwing handler runs before the unlink, so the file is still there.
  EXPECT_THROW(EraseFileEvented(U(t.File("f")), &ev), std::runtime_error);
  EXPECT_TRUE(PathExists(t.File("f")));
}

}  // namespace
}  // namespace qev
