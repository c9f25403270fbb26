/*
 * Gathers the program's Linux file helpers: observer events, error texts, conversion of names
 * between text and bytes, attributes, path text, making, emptying and copying directories, binary
 * and text files with their own buffers, renames and moves, durability, and unique temporary
 * names. Most operations come in pairs: a ...Code form returns an errno value (0 for success), and
 * a ...Checked form turns a nonzero code into an EFileException whose message Fmt or Fmt2 builds.
 * Text names are turned into bytes once by Sys and resolved by ResolveName or ResolveDirectory
 * under the read or write rule, and the work is then done relative to the descriptors they hand
 * back. Helpers that take a TFileEventer report to it before they act, so an observer sees the
 * attempt even when it fails.
 */
#include "lib/tuq_fileutils.h"

#include "lib/tuq_bytenames.h"
#include "lib/tuq_filewriterule.h"

#include "lib/tuq_convert.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

namespace qev {

// ---------------------------------------------------------------------------
// TFileEventer

void TFileEventer::Fire(TFileEventerEventType aType) {
  // Each Event* method sets only the fields its event uses; the other fields keep what the
  // previous event left in f_Data, so a handler must go by EventType to know which fields hold.
  f_Data.EventType = aType;
  f_OnFileEvent(*this, f_Data);
}

void TFileEventer::EventFileOpen(const UnicodeString& aFileName) {
  // Without a handler, the method returns before touching f_Data; every Event* method below has
  // the same shape.
  if (!f_OnFileEvent) return;
  f_Data.Str1 = aFileName;
  Fire(feet_FileOpen);
}
void TFileEventer::EventFileClose(const UnicodeString& aFileName) {
  if (!f_OnFileEvent) return;
  f_Data.Str1 = aFileName;
  Fire(feet_FileClose);
}
// Str1 is the old name and Str2 the new one.
void TFileEventer::EventRename(const UnicodeString& aOldName, const UnicodeString& aNewName) {
  if (!f_OnFileEvent) return;
  f_Data.Str1 = aOldName;
  f_Data.Str2 = aNewName;
  Fire(feet_Rename);
}
void TFileEventer::EventDirectoryCreate(const UnicodeString& aDirName) {
  if (!f_OnFileEvent) return;
  f_Data.Str1 = aDirName;
  Fire(feet_DirectoryCreate);
}
void TFileEventer::EventDirectoryDelete(const UnicodeString& aDirName) {
  if (!f_OnFileEvent) return;
  f_Data.Str1 = aDirName;
  Fire(feet_DirectoryDelete);
}
// The byte count is dropped: the handler gets only the name.
void TFileEventer::EventRead(const UnicodeString& aFileName, int32_t) {
  if (!f_OnFileEvent) return;
  f_Data.Str1 = aFileName;
  Fire(feet_Read);
}
void TFileEventer::EventWrite(const UnicodeString& aFileName, int32_t) {
  if (!f_OnFileEvent) return;
  f_Data.Str1 = aFileName;
  Fire(feet_Write);
}
// The attribute bits travel in Int, beside the name in Str1.
void TFileEventer::EventAttrSet(const UnicodeString& aName, int32_t aAttr) {
  if (!f_OnFileEvent) return;
  f_Data.Str1 = aName;
  f_Data.Int = aAttr;
  Fire(feet_AttrSet);
}
void TFileEventer::EventAttrGet(const UnicodeString& aName) {
  if (!f_OnFileEvent) return;
  f_Data.Str1 = aName;
  Fire(feet_AttrGet);
}
// The date travels in DateTime as given, without conversion.
void TFileEventer::EventDateSet(const UnicodeString& aName, double aDateTime) {
  if (!f_OnFileEvent) return;
  f_Data.Str1 = aName;
  f_Data.DateTime = aDateTime;
  Fire(feet_DateSet);
}
void TFileEventer::EventDateGet(const UnicodeString& aName) {
  if (!f_OnFileEvent) return;
  f_Data.Str1 = aName;
  Fire(feet_DateGet);
}
void TFileEventer::EventFileDelete(const UnicodeString& aFileName) {
  if (!f_OnFileEvent) return;
  f_Data.Str1 = aFileName;
  Fire(feet_FileDelete);
}
void TFileEventer::EventFileTruncate(const UnicodeString& aFileName) {
  if (!f_OnFileEvent) return;
  f_Data.Str1 = aFileName;
  Fire(feet_FileTruncate);
}
void TFileEventer::EventFlush(const UnicodeString& aFileName) {
  if (!f_OnFileEvent) return;
  f_Data.Str1 = aFileName;
  Fire(feet_Flush);
}

namespace {

// 256 KiB: the buffer of every copy here whose caller gives none (CopyDirTree, MoveFileWithCopy,
// CopyDescriptorContents).
const size_t kCopyBufSize = 256 * 1024;

// Code of the last system call; never 0 for a failure.
int LastError() { return errno != 0 ? errno : EIO; }

// An empty result is what FileNameToSys gives for a name it cannot turn into bytes, so the system
// call that follows fails with it instead of naming another file.
std::string Sys(const UnicodeString& aName) { return FileNameToSys(aName); }

// Fills a message pattern: %d takes the code, %s the name as FileNameShown renders it, %m the
// system's text for the code; every other character is copied. Example: kOpenErr with code 2 and
// name a.ini gives error [2] of opening file "a.ini": followed by the system's text for 2.
std::string Fmt(const char* aPattern, int aCode, const UnicodeString& aName) {
  std::string res;
  const std::string name = FileNameShown(aName);
  // Looks one character ahead; at a trailing '%', p[1] is the terminating 0, which matches none of
  // the letters, so the '%' is copied as it is.
  for (const char* p = aPattern; *p; ++p) {
    if (p[0] == '%' && p[1] == 'd') {
      res += std::to_string(aCode);
      ++p;
    } else if (p[0] == '%' && p[1] == 's') {
      res += name;
      ++p;
    } else if (p[0] == '%' && p[1] == 'm') {
      res += SystemErrorText(aCode);
      ++p;
    } else {
      res += *p;
    }
  }
  return res;
}

// Works as Fmt does, except that the first %s takes a1 and every later %s takes a2; the rename and
// move messages use it to name both files.
std::string Fmt2(const char* aPattern, int aCode, const UnicodeString& a1, const UnicodeString& a2) {
  std::string res;
  int arg = 0;
  for (const char* p = aPattern; *p; ++p) {
    if (p[0] == '%' && p[1] == 'd') {
      res += std::to_string(aCode);
      ++p;
    } else if (p[0] == '%' && p[1] == 's') {
      res += FileNameShown(arg++ == 0 ? a1 : a2);
      ++p;
    } else if (p[0] == '%' && p[1] == 'm') {
      res += SystemErrorText(aCode);
      ++p;
    } else {
      res += *p;
    }
  }
  return res;
}

// The patterns Fmt and Fmt2 fill in. kRenameErr and kMoveErr hold two %s and go to Fmt2; the
// others hold one.
const char kWriteErr[] = "error [%d] of writing file \"%s\": %m";
const char kReadErr[] = "error [%d] of reading file \"%s\": %m";
const char kOpenErr[] = "error [%d] of opening file \"%s\": %m";
const char kCreateErr[] = "Error [%d] of creating file \"%s\": %m";
const char kSeekErr[] = "error [%d] of seeking on the file \"%s\": %m";
const char kDirCreateErr[] = "error [%d] of creating directory \"%s\": %m";
const char kDeleteErr[] = "Error [%d] of deleting file \"%s\": %m";
const char kSetAttrErr[] = "error [%d] of setting attributes of file \"%s\": %m";
const char kGetAttrErr[] = "error [%d] of getting attributes of file \"%s\": %m";
const char kRenameErr[] = "error [%d] of renaming file/dir \"%s\" to \"%s\": %m";
const char kMoveErr[] = "error [%d] of moving of file \"%s\" into \"%s\": %m";
const char kOwnerErr[] = "error [%d] of keeping the owner of file \"%s\": %m";
const char kAclErr[] = "error [%d] of keeping the access ACL of file \"%s\": %m";
const char kLockErr[] = "error [%d] of locking file \"%s\": %m";

// Only '/' counts as a separator in every path helper here.
bool IsSep(char16_t c) { return c == u'/'; }

// Writes all of aBuf, retrying short writes and interrupts.
int WriteAll(int aFd, const char* aBuf, size_t aCount) {
  // Loops until every byte is out: a short write advances the buffer, EINTR repeats the call, and
  // a write of 0 bytes becomes EIO so the loop cannot spin. Returns 0 or the errno.
  while (aCount > 0) {
    const ssize_t n = ::write(aFd, aBuf, aCount);
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastError();
    }
    if (n == 0) return EIO;
    aBuf += n;
    aCount -= static_cast<size_t>(n);
  }
  return 0;
}

// Makes one read and repeats it only on EINTR. A result of 0 with aDone 0 is the end of file, and
// the caller loops over short reads.
int ReadSome(int aFd, char* aBuf, size_t aCount, size_t& aDone) {
  for (;;) {
    const ssize_t n = ::read(aFd, aBuf, aCount);
    if (n < 0) {
      if (errno == EINTR) continue;
      aDone = 0;
      return LastError();
    }
    aDone = static_cast<size_t>(n);
    return 0;
  }
}

// Closes at most once, because aFd becomes -1 whatever close returns, so a second call does
// nothing. On Linux a close interrupted by EINTR still releases the descriptor, so it counts as
// success here.
int CloseFd(int& aFd) {
  if (aFd < 0) return 0;
  const int rc = ::close(aFd);
  aFd = -1;
  return rc == 0 ? 0 : (errno == EINTR ? 0 : LastError());
}

// Refuses the paths a recursive delete must never touch.
bool IsForbiddenTreeRoot(const std::string& aPath) {
  // Refuses an empty path and any path made only of slashes ("/", "//"). Other spellings of the
  // root are caught after opening, in DeleteDirContents.
  return aPath.empty() || aPath.find_first_not_of('/') == std::string::npos;
}

// Deletes everything inside the open directory aDirFd, never following links.
int DeleteContentsAt(int aDirFd, const std::string& aShownPath, TFileEventer* Eventer) {
  // Empties depth first. All names are listed, then each is looked at without following links: a
  // subdirectory is emptied through its own descriptor and then removed, and anything else is
  // unlinked. An entry gone meanwhile (ENOENT) is skipped. Any other failure stops the work and
  // returns its errno, leaving the remaining entries in place.
  struct stat dst {};
  // Gives the owner rwx when any of the three bits is missing, so the entries can be listed and
  // removed. The fchmod result is not checked: a failure shows up later when listing or removing.
  if (::fstat(aDirFd, &dst) == 0 && (dst.st_mode & S_IRWXU) != S_IRWXU) {
    ::fchmod(aDirFd, (dst.st_mode & 07777) | S_IRWXU);  // a read-only directory still empties
  }
  // fdopendir gets a duplicate because closedir closes the descriptor it was given, while aDirFd
  // must stay open for the fstatat and unlinkat calls below.
  const int dupFd = ::dup(aDirFd);
  if (dupFd < 0) return LastError();
  DIR* d = ::fdopendir(dupFd);
  if (!d) {
    const int e = LastError();
    ::close(dupFd);
    return e;
  }
  // The copy shares its position with aDirFd, which an earlier listing may
  // have left at the end.
  ::rewinddir(d);
  // Every name is collected before anything is removed, so removals cannot disturb the listing.
  std::vector<std::string> names;
  for (;;) {
    // errno is cleared so that a null from readdir can be told apart: errno still 0 means the end
    // of the listing, and a set errno means a read error.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) break;
    if (IsDotEntry(std::string_view(e->d_name))) continue;
    names.emplace_back(e->d_name);
  }
  const int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return readErr;
  for (const std::string& name : names) {
    const std::string shown = aShownPath + "/" + name;
    struct stat st {};
    // A link is looked at as a link, so it is unlinked and the file it points to is left alone.
    if (::fstatat(aDirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return LastError();
    }
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW makes the open fail, instead of descending into a link's target, when the entry
      // became a link after the fstatat.
      const int sub = ::openat(aDirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return LastError();
      const int rc = DeleteContentsAt(sub, shown, Eventer);
      ::close(sub);
      if (rc != 0) return rc;
      // The directory's event is raised after its contents are gone and right before the directory
      // itself is removed.
      if (Eventer) Eventer->EventDirectoryDelete(FileNameFromSys(shown));
      if (::unlinkat(aDirFd, name.c_str(), AT_REMOVEDIR) != 0) return LastError();
    } else {
      if (Eventer) Eventer->EventFileDelete(FileNameFromSys(shown));
      // ENOENT is tolerated for a file entry, but not for the directory removal above.
      if (::unlinkat(aDirFd, name.c_str(), 0) != 0 && errno != ENOENT) return LastError();
    }
  }
  return 0;
}

// Copies from aIn's current position to its end, one buffer at a time. Each round reports a read
// of the full buffer size before reading, and a write of the bytes actually got. Returns 0 at the
// end of the file, or the first errno.
int CopyFdContents(int aIn, int aOut, char* aBuf, size_t aBufSize, const UnicodeString& aSrc,
                   const UnicodeString& aDst, TFileEventer* Eventer) {
  for (;;) {
    if (Eventer) Eventer->EventRead(aSrc, static_cast<int32_t>(aBufSize));
    size_t got = 0;
    int rc = ReadSome(aIn, aBuf, aBufSize, got);
    if (rc != 0) return rc;
    if (got == 0) return 0;
    if (Eventer) Eventer->EventWrite(aDst, static_cast<int32_t>(got));
    rc = WriteAll(aOut, aBuf, got);
    if (rc != 0) return rc;
  }
}

// Copies a tree by path. Directories are made (or reused when already there), links are recreated
// with the same text, and regular files are copied with their permission bits. Other kinds, such
// as FIFOs, sockets and devices, are passed over without error. The first failure ends the walk
// and is returned.
int CopyTreeAt(const std::string& aSrc, const std::string& aDst, std::vector<char>& aBuf, TFileEventer* Eventer) {
  const int srcFd = ::open(aSrc.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (srcFd < 0) return LastError();
  struct stat sst {};
  if (::fstat(srcFd, &sst) != 0) {
    const int e = LastError();
    ::close(srcFd);
    return e;
  }
  // An existing destination directory is reused, and its files of the same name are overwritten.
  // Any other kind of entry at the destination ends the copy with ENOTDIR.
  struct stat dstSt {};
  if (::lstat(aDst.c_str(), &dstSt) != 0) {
    if (Eventer) Eventer->EventDirectoryCreate(FileNameFromSys(aDst));
    // The source's mode, but never writable by others.
    if (::mkdir(aDst.c_str(), ((sst.st_mode & 07777) | S_IRWXU) & ~static_cast<mode_t>(S_IWGRP | S_IWOTH)) != 0) {
      const int e = LastError();
      ::close(srcFd);
      return e;
    }
  } else if (!S_ISDIR(dstSt.st_mode)) {
    ::close(srcFd);
    return ENOTDIR;
  }
  // From here closedir owns srcFd, yet srcFd is still used for fstatat and openat relative to the
  // source until closedir runs.
  DIR* d = ::fdopendir(srcFd);
  if (!d) {
    const int e = LastError();
    ::close(srcFd);
    return e;
  }
  int rc = 0;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      rc = errno;
      break;
    }
    if (IsDotEntry(std::string_view(e->d_name))) continue;
    const std::string s = aSrc + "/" + e->d_name;
    const std::string t = aDst + "/" + e->d_name;
    struct stat st {};
    if (::fstatat(srcFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      rc = LastError();
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      rc = CopyTreeAt(s, t, aBuf, Eventer);
    } else if (S_ISLNK(st.st_mode)) {
      // Room for the link's text: st_size bytes plus one, or 4096 plus one when the size reads as
      // 0. The string is then cut to the bytes readlinkat returned.
      std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
      const ssize_t n = ::readlinkat(srcFd, e->d_name, target.data(), target.size());
      if (n < 0) {
        rc = LastError();
      } else {
        target.resize(static_cast<size_t>(n));
        if (::symlink(target.c_str(), t.c_str()) != 0) rc = LastError();
      }
    } else if (S_ISREG(st.st_mode)) {
      const UnicodeString su = FileNameFromSys(s), tu = FileNameFromSys(t);
      if (Eventer) Eventer->EventFileOpen(su);
      int in = ::openat(srcFd, e->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (in < 0) {
        rc = LastError();
      } else {
        if (Eventer) Eventer->EventFileOpen(tu);
        // The destination is opened through OpenWritingFileCode with O_TRUNC, so an existing file
        // is overwritten. A negative result is the errno negated.
        int out = OpenWritingFileCode(tu, O_WRONLY | O_TRUNC);
        if (out < 0) {
          rc = -out;
        } else {
          rc = CopyFdContents(in, out, aBuf.data(), aBuf.size(), su, tu, Eventer);
          if (rc == 0) {
            if (Eventer) Eventer->EventAttrSet(tu, static_cast<int32_t>(st.st_mode & 07777));
            // The permission bits are set only after the content is written, so a read-only source
            // does not stop the writes to its copy.
            if (::fchmod(out, st.st_mode & 07777) != 0) rc = LastError();
          }
          // A close error is kept only when nothing failed before it.
          const int crc = CloseFd(out);
          if (rc == 0) rc = crc;
        }
        CloseFd(in);
      }
    }
    if (rc != 0) break;
  }
  ::closedir(d);
  return rc;
}

}  // namespace

// ---------------------------------------------------------------------------
// File names

std::string FileNameToSys(const UnicodeString& aName) {
  // A system name ends at its first 0: such a name would silently mean
  // another file, so it becomes the empty name that every call refuses;
  // so does text that holds no bytes (a lone surrogate that is no escaped
  // byte), which would name another file as U+FFFD.
  if (aName.find(u'\0') != UnicodeString::npos) return std::string();
  // Example: a byte that FileNameFromSys escaped turns back into that same byte. A lone surrogate
  // that is no such escape clears lossless and gives the empty name.
  bool lossless = true;
  std::string bytes = UnicodeEscapedToBytes(aName, &lossless);
  return lossless ? bytes : std::string();
}

// Bytes that are not UTF-8 become escape units, so FileNameToSys of the result gives back the same
// bytes.
UnicodeString FileNameFromSys(std::string_view aName) { return BytesToUnicodeEscaped(aName); }

// Gives the name as OutsideTextShown renders it, in UTF-8, for messages; it is never used to open
// anything.
std::string FileNameShown(const UnicodeString& aName) { return UnicodeStrToUtf8(OutsideTextShown(aName)); }

// ---------------------------------------------------------------------------
// Error texts

std::string SystemErrorText(int Code) {
  char buf[256];
  // The GNU form returns a pointer to the text, which may lie in buf or be a fixed string, instead
  // of an error number. A null result falls back to "Unknown error" followed by the code.
  const char* text = ::strerror_r(Code, buf, sizeof buf);  // GNU form
  return text ? std::string(text) : std::string("Unknown error ") + std::to_string(Code);
}

// Each Check... raises only for a nonzero code, so a ...Code result can be passed straight in;
// each Raise... always raises.
void CheckFileWriteError(int Code, const UnicodeString& FileName) {
  if (Code != 0) throw EFileException(Fmt(kWriteErr, Code, FileName), Code, FileName);
}
void RaiseFileReadError(int Code, const UnicodeString& FileName) {
  throw EFileException(Fmt(kReadErr, Code, FileName), Code, FileName);
}
void CheckFileOpenError(int Code, const UnicodeString& FileName) {
  if (Code != 0) throw EFileExceptionOpenError(Fmt(kOpenErr, Code, FileName), Code, FileName);
}
void RaiseNotRegularFile(const UnicodeString& FileName, unsigned Mode) {
  // A FIFO, socket, character device, block device or directory is named by its kind; a link or
  // any other type reads "not a file". The error code is EINVAL whatever the kind.
  const char* kind = S_ISFIFO(Mode)   ? "a FIFO"
                     : S_ISSOCK(Mode) ? "a socket"
                     : S_ISCHR(Mode)  ? "a character device"
                     : S_ISBLK(Mode)  ? "a block device"
                     : S_ISDIR(Mode)  ? "a directory"
                                      : "not a file";
  throw EFileNotRegular("file \"" + FileNameShown(FileName) + "\" is not a regular file (it is " + kind + ")", EINVAL,
                        FileName);
}
int OpenRegularFile(const UnicodeString& FileName, int Flags) {
  // Resolved once under the rule (lib/tuq_filewriterule.h): what is not a
  // regular file is refused before anything could act on it, and the file
  // opened is exactly the one judged. Reading trusts no file another user
  // could have planted; writing takes an existing file only.
  if ((Flags & O_ACCMODE) == O_RDONLY) return OpenReadingFile(FileName);
  // O_CREAT, O_EXCL, O_APPEND and O_TRUNC are dropped, so opening for writing never creates,
  // appends to or empties a file. A negative result is the errno negated, as the callers' -fd
  // shows.
  return OpenWritingFileCode(FileName, Flags & ~(O_CREAT | O_EXCL | O_APPEND | O_TRUNC));
}
void CheckFileCreateError(int Code, const UnicodeString& FileName) {
  if (Code != 0) throw EFileException(Fmt(kCreateErr, Code, FileName), Code, FileName);
}
void CheckFileSeekError(int Code, const UnicodeString& FileName) {
  if (Code != 0) throw EFileException(Fmt(kSeekErr, Code, FileName), Code, FileName);
}
void CheckDirectoryCreateError(int Code, const UnicodeString& DirName) {
  if (Code != 0) throw EFileException(Fmt(kDirCreateErr, Code, DirName), Code, DirName);
}
void CheckFileDeleteError(int Code, const UnicodeString& FileName) {
  if (Code != 0) throw EFileException(Fmt(kDeleteErr, Code, FileName), Code, FileName);
}
void CheckFileSetAttrError(int Code, const UnicodeString& FileName) {
  if (Code != 0) throw EFileException(Fmt(kSetAttrErr, Code, FileName), Code, FileName);
}
void CheckFileGetAttrError(int Code, const UnicodeString& FileName) {
  if (Code != 0) throw EFileException(Fmt(kGetAttrErr, Code, FileName), Code, FileName);
}
void CheckFileRenameError(int Code, const UnicodeString& OldName, const UnicodeString& NewName) {
  if (Code != 0) throw EFileException(Fmt2(kRenameErr, Code, OldName, NewName), Code, NewName);
}
void CheckFileMoveError(int Code, const UnicodeString& Src, const UnicodeString& Dst) {
  if (Code != 0) throw EFileException(Fmt2(kMoveErr, Code, Src, Dst), Code, Dst);
}
void CheckFileOwnerError(int Code, const UnicodeString& FileName) {
  if (Code != 0) throw EFileException(Fmt(kOwnerErr, Code, FileName), Code, FileName);
}
void CheckFileAclError(int Code, const UnicodeString& FileName) {
  if (Code != 0) throw EFileException(Fmt(kAclErr, Code, FileName), Code, FileName);
}
void CheckFileLockError(int Code, const UnicodeString& FileName) {
  if (Code != 0) throw EFileException(Fmt(kLockErr, Code, FileName), Code, FileName);
}
std::string FormatFileOpenError(int Code, const UnicodeString& FileName) { return Fmt(kOpenErr, Code, FileName); }
std::string FormatFileCreateError(int Code, const UnicodeString& FileName) {
  return Fmt(kCreateErr, Code, FileName);
}
std::string FormatFileDeleteError(int Code, const UnicodeString& FileName) {
  return Fmt(kDeleteErr, Code, FileName);
}

// ---------------------------------------------------------------------------
// Attributes

int GetFileAttrCode(const UnicodeString& Name, uint32_t& Attr, TFileEventer* Eventer) {
  // Attr is 0 on every failure path. The event is raised even for an empty name, before that name
  // is refused.
  Attr = 0;
  if (Eventer) Eventer->EventAttrGet(Name);
  if (Name.empty()) return ENOENT;
  struct stat st {};
  try {
    TResolvedName r;
    // With rsv_FollowLast the attributes are those of the file a final link leads to, as far as
    // the read rule lets the link be followed.
    ResolveName(Sys(PathRemoveBackslashes(Name)), rsv_FollowLast, fu_Read, Name, r);
    if (!r.Exists()) return ENOENT;
    st = r.St();
  } catch (const EFileException& e) {
    // A resolver failure becomes its code, and a code of 0 becomes EIO, so a failure never reads
    // as success.
    return e.Code() != 0 ? e.Code() : EIO;
  }
  uint32_t a = 0;
  if (S_ISDIR(st.st_mode)) a |= faDirectory;
  // Read-only means no write bit at all: 0444 and 0400 are read-only, while 0644 is not.
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) a |= faReadOnly;
  const UnicodeString base = ExtractFileName(PathRemoveBackslashes(Name));
  // A name starting with a dot is hidden, except "." and ".." themselves.
  if (!base.empty() && base[0] == u'.' && !IsDotEntry(base)) a |= faHidden;
  // Anything that is neither a directory nor a regular file, such as a device, FIFO or socket, is
  // flagged as a system file.
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) a |= faSysFile;
  // faNormal is set only when no other flag applied, for example for a writable regular file whose
  // name has no leading dot.
  if (a == 0) a = faNormal;
  Attr = a;
  return 0;
}

uint32_t GetFileAttrChecked(const UnicodeString& Name, TFileEventer* Eventer) {
  uint32_t attr = 0;
  CheckFileGetAttrError(GetFileAttrCode(Name, attr, Eventer), Name);
  return attr;
}

int SetFileAttrCode(const UnicodeString& Name, uint32_t Attr, TFileEventer* Eventer) {
  if (Eventer) Eventer->EventAttrSet(Name, static_cast<int32_t>(Attr));
  if (Name.empty()) return ENOENT;
  try {
    // Resolved once; the mode is changed on exactly what was judged.
    TResolvedName r;
    ResolveName(Sys(PathRemoveBackslashes(Name)), rsv_FollowLast, fu_Write, Name, r);
    if (!r.Exists()) return ENOENT;
    const struct stat& st = r.St();
    // Where other users change the directory, a file must also pass the write rule's entry check
    // before its mode is touched; a directory skips that check.
    if (r.Rule().OthersChange && !S_ISDIR(st.st_mode)) CheckWriteEntry(r.Rule(), st, Name);
    mode_t mode = st.st_mode & 07777;
    // Example: 0644 with faReadOnly becomes 0444. 0444 without faReadOnly becomes 0644, gaining
    // only the owner's write bit. 0664 without faReadOnly stays as it is.
    if (Attr & faReadOnly) {
      mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    } else if ((mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
      mode |= S_IWUSR;
    }
    // The mode is changed through /proc/self/fd/N of the entry's descriptor, so it acts on exactly
    // the file resolved, not on whatever the name holds now. chmod is skipped when the mode would
    // not change.
    const std::string self = "/proc/self/fd/" + std::to_string(r.EntryFd());
    if (mode != (st.st_mode & 07777) && ::chmod(self.c_str(), mode) != 0) return LastError();
    return 0;
  } catch (const EFileException& e) {
    return e.Code() != 0 ? e.Code() : EIO;
  }
}

void SetFileAttrChecked(const UnicodeString& Name, uint32_t Attr, TFileEventer* Eventer) {
  CheckFileSetAttrError(SetFileAttrCode(Name, Attr, Eventer), Name);
}

// ---------------------------------------------------------------------------
// Paths

UnicodeString PathAddBackslash(const UnicodeString& Path) {
  // A path that already ends in '/' is returned as it is; an empty path becomes "/".
  if (!Path.empty() && IsSep(Path.back())) return Path;
  return Path + u'/';
}
UnicodeString DirAddBackslash(const UnicodeString& Path) { return PathAddBackslash(Path); }

UnicodeString PathRemoveBackslashes(const UnicodeString& Path) {
  // Strips every trailing '/', so "/" and "//" both become the empty string, which
  // ForceDirectories reads as the root.
  size_t n = Path.size();
  while (n > 0 && IsSep(Path[n - 1])) --n;
  return Path.substr(0, n);
}
UnicodeString DirRemoveBackslashes(const UnicodeString& Path) { return PathRemoveBackslashes(Path); }

bool IsPathWithoutDotSegments(const UnicodeString& Path) {
  // A '/' is added first so that a final ".." or "." is caught too: "a/.." becomes "a/../" and
  // fails the test.
  const UnicodeString p = PathAddBackslash(Path);
  return p.find(u"/../") == UnicodeString::npos && p.find(u"/./") == UnicodeString::npos;
}

bool IsDotEntry(const UnicodeString& Name) { return Name == u"." || Name == u".."; }
bool IsDotEntry(std::string_view Name) { return Name == "." || Name == ".."; }

// Returns 2 for a path that starts with '/', and 0 for everything else.
int GetDrivePathKind(const UnicodeString& Path) { return (!Path.empty() && IsSep(Path[0])) ? 2 : 0; }

// Makes a name absolute without looking at the file system beyond getcwd. A relative name is put
// after the current directory, empty and "." segments are dropped, and ".." segments are kept.
// Example: "a//./b/" in /home/u gives "/home/u/a/b/".
UnicodeString ExpandFileName(const UnicodeString& Name) {
  if (Name.empty()) return Name;
  UnicodeString full = Name;
  if (!IsSep(Name[0])) {
    std::string cwd(4096, '\0');
    // The buffer doubles while getcwd reports ERANGE. Any other failure returns the name
    // unchanged, which leaves it relative.
    while (!::getcwd(cwd.data(), cwd.size())) {
      if (errno != ERANGE) return Name;
      cwd.resize(cwd.size() * 2);
    }
    cwd.resize(strlen(cwd.c_str()));
    full = PathAddBackslash(FileNameFromSys(cwd)) + Name;
  }
  std::vector<UnicodeString> parts;
  size_t i = 0;
  // The loop runs while i <= size so that the segment after the last '/' is taken too; a trailing
  // '/' yields one empty segment, which is dropped.
  while (i <= full.size()) {
    size_t j = full.find(u'/', i);
    if (j == UnicodeString::npos) j = full.size();
    const UnicodeString seg = full.substr(i, j - i);
    // ".." stays for the walk to follow as the kernel does: after a linked
    // directory it leads where the link's target lies, which taking the
    // name before it away would not.
    if (!seg.empty() && seg != u".") parts.push_back(seg);
    i = j + 1;
  }
  UnicodeString res;
  for (const auto& p : parts) res += u'/' + p;
  // An empty result, from a name of slashes and dots only, becomes "/". A trailing '/' of the
  // input is kept only when some segment remains.
  if (res.empty() || (full.size() > 1 && IsSep(full.back()) && !parts.empty())) res += u'/';
  return res;
}

UnicodeString ExtractFilePath(const UnicodeString& Name) {
  const size_t p = Name.rfind(u'/');
  // Keeps the trailing '/': "/a/b.ini" gives "/a/". A name with no '/' gives the empty string.
  return p == UnicodeString::npos ? UnicodeString() : Name.substr(0, p + 1);
}

UnicodeString ExtractFileDir(const UnicodeString& Name) {
  const size_t p = Name.rfind(u'/');
  if (p == UnicodeString::npos) return UnicodeString();
  // Drops the trailing '/', except for a file in the root: "/a" gives "/", and "/a/b" gives "/a".
  return p == 0 ? UnicodeString(u"/") : Name.substr(0, p);
}

UnicodeString ExtractFileName(const UnicodeString& Name) {
  const size_t p = Name.rfind(u'/');
  return p == UnicodeString::npos ? Name : Name.substr(p + 1);
}

UnicodeString ExtractFileExt(const UnicodeString& Name) {
  const UnicodeString base = ExtractFileName(Name);
  const size_t p = base.rfind(u'.');
  // A leading dot is no extension: ".ini" has none, and "a.tar.gz" has ".gz".
  return (p == UnicodeString::npos || p == 0) ? UnicodeString() : base.substr(p);
}

UnicodeString ChangeFileExt(const UnicodeString& Name, const UnicodeString& Ext) {
  const UnicodeString ext = ExtractFileExt(Name);
  // Without an extension, Ext is simply appended: ChangeFileExt("a", ".ini") is "a.ini".
  return Name.substr(0, Name.size() - ext.size()) + Ext;
}

bool FileExists(const UnicodeString& Name) {
  struct stat st {};
  // stat follows links, so a link to a file counts as an existing file and a dangling link does
  // not.
  return !Name.empty() && ::stat(Sys(Name).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const UnicodeString& Name) {
  struct stat st {};
  return !Name.empty() && ::stat(Sys(Name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

UnicodeString GetExeFileName() {
  std::string buf(4096, '\0');
  for (;;) {
    // readlink adds no terminator and cannot say whether it cut the text; a result that fills the
    // buffer may be cut, so the buffer doubles and the read repeats.
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return UnicodeString();
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return FileNameFromSys(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

UnicodeString GetExeDirWithBackslash() { return ExtractFilePath(GetExeFileName()); }
UnicodeString GetExeDirNoBackslash() { return ExtractFileDir(GetExeFileName()); }
UnicodeString GetExeFileNameOnly() { return ExtractFileName(GetExeFileName()); }
// Only the last extension of the executable's name is dropped.
UnicodeString GetExeBaseName() { return ChangeFileExt(GetExeFileNameOnly(), UnicodeString()); }

void ListFilesToStrings(const UnicodeString& Dir, const UnicodeString& Mask, uint32_t Attr,
                        std::vector<UnicodeString>& Strings) {
  const UnicodeString dir = PathAddBackslash(Dir);
  // The directory resolved once under the read rule (no link another user
  // planted on the way is followed); its entries are looked at from there.
  int dirFd = -1;
  try {
    // The descriptor that ResolveDirectory returns is reopened through "." for reading, because
    // fdopendir needs a directory opened for reading; the resolver's descriptor is closed at once.
    const int path = ResolveDirectory(Sys(dir), 0, fu_Read, dir);
    dirFd = ::openat(path, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(path);
  } catch (const EFileException&) {
    // Any resolver failure returns silently, leaving Strings as it was.
    return;
  }
  if (dirFd < 0) return;
  // fdopendir takes dirFd over, yet dirFd is still used for fstatat below until closedir runs.
  DIR* d = ::fdopendir(dirFd);
  if (!d) {
    ::close(dirFd);
    return;
  }
  // An empty mask matches every name.
  const std::string mask = Sys(Mask.empty() ? UnicodeString(u"*") : Mask);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (IsDotEntry(std::string_view(name))) continue;
    // Names with a leading dot are listed only when faHidden is asked for.
    if (name[0] == '.' && !(Attr & faHidden)) continue;
    struct stat st {};
    // fstatat with flag 0 follows links: a link to a file is listed, while a link to a directory
    // and a dangling link are not.
    if (::fstatat(dirFd, name.c_str(), &st, 0) != 0 || S_ISDIR(st.st_mode)) continue;
    // FNM_PERIOD keeps "*" from matching a leading dot. For dot-names, which only get here with
    // faHidden, the match is tried again without that flag, so "*" lists ".x" too.
    if (::fnmatch(mask.c_str(), name.c_str(), FNM_PERIOD) != 0 &&
        !(name[0] == '.' && ::fnmatch(mask.c_str(), name.c_str(), 0) == 0))
      continue;
    names.push_back(name);
  }
  ::closedir(d);
  // Sorted by bytes, then appended after whatever Strings already holds, each as Dir with a '/'
  // and the name.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) Strings.push_back(dir + FileNameFromSys(n));
}

// ---------------------------------------------------------------------------
// Directories

int CreateDirectoryCode(const UnicodeString& Dir, TFileEventer* Eventer) {
  // Makes exactly one directory, whose parent must already exist. An existing entry of any kind
  // gives EEXIST. kNewDirMode is the mode asked for, and the umask still applies to it.
  const UnicodeString dir = PathRemoveBackslashes(Dir);
  if (Eventer) Eventer->EventDirectoryCreate(dir);
  if (dir.empty()) return ENOENT;
  try {
    TResolvedName r;
    ResolveName(Sys(dir), 0, fu_Write, dir, r);
    if (r.Exists()) return EEXIST;
    if (::mkdirat(r.DirFd(), r.Last().c_str(), kNewDirMode) != 0) return LastError();
    return 0;
  } catch (const EFileException& e) {
    return e.Code() != 0 ? e.Code() : EIO;
  }
}

void CreateDirectoryChecked(const UnicodeString& Dir, TFileEventer* Eventer) {
  CheckDirectoryCreateError(CreateDirectoryCode(Dir, Eventer), Dir);
}

int ForceDirectoriesCode(const UnicodeString& Dir, TFileEventer* Eventer) {
  const UnicodeString dir = PathRemoveBackslashes(Dir);
  if (Eventer) Eventer->EventDirectoryCreate(dir);
  // An empty Dir gives -1, which is no errno. A Dir of slashes only is the root, which exists, so
  // the result is 0.
  if (dir.empty()) return Dir.empty() ? -1 : 0;  // "/" exists
  try {
    ::close(ResolveDirectory(Sys(dir), rsv_MakeDirs, fu_Write, dir));
    return 0;
  } catch (const EFileException& e) {
    return e.Code() != 0 ? e.Code() : EIO;
  }
}

void ForceDirectoriesChecked(const UnicodeString& Dir, TFileEventer* Eventer) {
  const UnicodeString dir = PathRemoveBackslashes(Dir);
  if (Eventer) Eventer->EventDirectoryCreate(dir);
  if (dir.empty()) {
    // For an empty Dir, the -1 raises a directory-creation error with code -1; for the root, the 0
    // raises nothing.
    CheckDirectoryCreateError(Dir.empty() ? -1 : 0, Dir);
    return;
  }
  // A refusal of the write rule (EFileWriteRefused) goes out unchanged. Any other failure is
  // raised again as a directory-creation error naming Dir as given.
  try {
    ::close(ResolveDirectory(Sys(dir), rsv_MakeDirs, fu_Write, dir));
  } catch (const EFileWriteRefused&) {
    throw;  // says where, why and what to do
  } catch (const EFileException& e) {
    CheckDirectoryCreateError(e.Code() != 0 ? e.Code() : EIO, Dir);
  }
}

int DeleteDirContents(const UnicodeString& Dir, TFileEventer* Eventer) {
  const std::string sys = Sys(PathRemoveBackslashes(Dir));
  // The root is refused twice: here by its spelling, and below by its identity once it is open.
  if (IsForbiddenTreeRoot(sys)) return EINVAL;
  int fd = -1;
  try {
    // The tree itself is never a link; the way to it is judged by the rule.
    TResolvedName r;
    ResolveName(sys, 0, fu_Write, Dir, r);
    if (!r.Exists()) return ENOENT;
    // The directory is opened from its parent without following a link at its name, so a link
    // named as the tree is never entered.
    fd = ::openat(r.DirFd(), r.Last().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } catch (const EFileException& e) {
    // Only EISDIR gets the second try; every other resolver failure ends here with its code.
    if (e.Code() != EISDIR) return e.Code() != 0 ? e.Code() : EIO;
    // A name ending in "." or "..": the directory it comes to.
    try {
      const int path = ResolveDirectory(sys, 0, fu_Write, Dir);
      fd = ::openat(path, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(path);
    } catch (const EFileException& e2) {
      return e2.Code() != 0 ? e2.Code() : EIO;
    }
  }
  if (fd < 0) return LastError();
  // Spellings such as "/." or "/tmp/.." lead to the root as well.
  struct stat dirSt {}, rootSt {};
  // The directory is compared to "/" by device and inode, so any name that comes to the root is
  // refused with EINVAL.
  if (::fstat(fd, &dirSt) == 0 && ::stat("/", &rootSt) == 0 && dirSt.st_dev == rootSt.st_dev &&
      dirSt.st_ino == rootSt.st_ino) {
    ::close(fd);
    return EINVAL;
  }
  const int rc = DeleteContentsAt(fd, sys, Eventer);
  ::close(fd);
  return rc;
}

// The caller's descriptor decides which directory is emptied; ShownDir only names it in events.
int DeleteDirContentsAt(int aDirFd, const UnicodeString& ShownDir, TFileEventer* Eventer) {
  return DeleteContentsAt(aDirFd, Sys(PathRemoveBackslashes(ShownDir)), Eventer);
}

// The directory is emptied first and then removed, its name resolved again for the removal. A
// failure while emptying leaves the directory in place.
int DeleteDirTree(const UnicodeString& Dir, TFileEventer* Eventer) {
  const UnicodeString dir = PathRemoveBackslashes(Dir);
  const int rc = DeleteDirContents(dir, Eventer);
  if (rc != 0) return rc;
  if (Eventer) Eventer->EventDirectoryDelete(dir);
  try {
    TResolvedName r;
    ResolveName(Sys(dir), 0, fu_Write, dir, r);
    if (!r.Exists()) return ENOENT;
    if (::unlinkat(r.DirFd(), r.Last().c_str(), AT_REMOVEDIR) != 0) return LastError();
  } catch (const EFileException& e) {
    return e.Code() != 0 ? e.Code() : EIO;
  }
  return 0;
}

int CopyDirTree(const UnicodeString& Src, const UnicodeString& Dst, TFileEventer* Eventer) {
  const std::string s = Sys(PathRemoveBackslashes(Src));
  const std::string d = Sys(PathRemoveBackslashes(Dst));
  // An empty byte name, from empty text or from text FileNameToSys refused, gives ENOENT.
  if (s.empty() || d.empty()) return ENOENT;
  std::vector<char> buf(kCopyBufSize);
  return CopyTreeAt(s, d, buf, Eventer);
}

// ---------------------------------------------------------------------------
// Binary files

TBinFile::~TBinFile() { CloseFd(f_Fd); }

// Reads until aCount bytes are in or the file ends, so aDone below aCount with a result of 0 means
// the end of the file. On an error, aDone holds the bytes read before it.
int TBinFile::Read(void* aBuf, size_t aCount, size_t& aDone, TFileEventer* Eventer) {
  aDone = 0;
  if (f_Fd < 0) return EBADF;
  if (Eventer) Eventer->EventRead(f_Name, static_cast<int32_t>(aCount));
  auto* p = static_cast<char*>(aBuf);
  while (aDone < aCount) {
    size_t got = 0;
    const int rc = ReadSome(f_Fd, p + aDone, aCount - aDone, got);
    if (rc != 0) return rc;
    if (got == 0) break;
    aDone += got;
  }
  return 0;
}

int TBinFile::Write(const void* aBuf, size_t aCount, TFileEventer* Eventer) {
  if (f_Fd < 0) return EBADF;
  if (Eventer) Eventer->EventWrite(f_Name, static_cast<int32_t>(aCount));
  return WriteAll(f_Fd, static_cast<const char*>(aBuf), aCount);
}

// Seeks from the start of the file (SEEK_SET), never relative to the current position.
int TBinFile::Seek(int64_t aPos) {
  if (f_Fd < 0) return EBADF;
  return ::lseek(f_Fd, aPos, SEEK_SET) < 0 ? LastError() : 0;
}

// aSize is 0 whenever the result is an error.
int TBinFile::Size(int64_t& aSize) const {
  aSize = 0;
  struct stat st {};
  if (f_Fd < 0) return EBADF;
  if (::fstat(f_Fd, &st) != 0) return LastError();
  aSize = st.st_size;
  return 0;
}

// Cuts the file at the current position: what lies after it is dropped, and what lies before it
// stays.
int TBinFile::Truncate(TFileEventer* Eventer) {
  if (f_Fd < 0) return EBADF;
  if (Eventer) Eventer->EventFileTruncate(f_Name);
  const off_t pos = ::lseek(f_Fd, 0, SEEK_CUR);
  if (pos < 0 || ::ftruncate(f_Fd, pos) != 0) return LastError();
  return 0;
}

int TBinFile::Sync(TFileEventer* Eventer) {
  if (f_Fd < 0) return EBADF;
  if (Eventer) Eventer->EventFlush(f_Name);
  return ::fsync(f_Fd) != 0 ? LastError() : 0;
}

size_t TBinFile::ReadChecked(void* aBuf, size_t aCount, TFileEventer* Eventer) {
  size_t done = 0;
  const int rc = Read(aBuf, aCount, done, Eventer);
  // A short read is no error here; the caller gets the count.
  if (rc != 0) RaiseFileReadError(rc, f_Name);
  return done;
}

void TBinFile::WriteChecked(const void* aBuf, size_t aCount, TFileEventer* Eventer) {
  CheckFileWriteError(Write(aBuf, aCount, Eventer), f_Name);
}

void TBinFile::SeekChecked(int64_t aPos) { CheckFileSeekError(Seek(aPos), f_Name); }

// Any earlier descriptor is closed first, and the name is kept even when the open fails, so later
// messages name this file. aFlags are added to O_RDWR.
int TBinFile::Create(const UnicodeString& aName, int aFlags, TFileEventer* Eventer) {
  CloseFd(f_Fd);
  f_Name = aName;
  if (Eventer) Eventer->EventFileOpen(aName);
  if (aName.empty()) return ENOENT;
  const int fd = OpenWritingFileCode(aName, O_RDWR | aFlags);
  if (fd < 0) return -fd;
  f_Fd = fd;
  return 0;
}

int CreateFileCode(TBinFile& F, const UnicodeString& Name, TFileEventer* Eventer) {
  return F.Create(Name, O_TRUNC, Eventer);
}

void CreateFileChecked(TBinFile& F, const UnicodeString& Name, TFileEventer* Eventer) {
  CheckFileCreateError(CreateFileCode(F, Name, Eventer), Name);
}

// The name is recorded even when the open fails, as in TBinFile::Create.
int OpenFileForRead(TBinFile& F, int Mode, const UnicodeString& Name, TFileEventer* Eventer) {
  CloseFd(F.f_Fd);
  F.f_Name = Name;
  if (Eventer) Eventer->EventFileOpen(Name);
  if (Name.empty()) return ENOENT;
  // The low two bits of Mode pick the access. Any value other than fmOpenWrite or fmOpenReadWrite
  // opens for reading.
  const int access = (Mode & 3) == fmOpenWrite ? O_WRONLY : (Mode & 3) == fmOpenReadWrite ? O_RDWR : O_RDONLY;
  // OpenRegularFile drops the creation flags, so a missing file is an error here even when opening
  // for writing.
  const int fd = OpenRegularFile(Name, access);
  if (fd < 0) return -fd;
  F.f_Fd = fd;
  return 0;
}

void OpenFileForReadChecked(TBinFile& F, int Mode, const UnicodeString& Name, TFileEventer* Eventer) {
  CheckFileOpenError(OpenFileForRead(F, Mode, Name, Eventer), Name);
}

int CloseFileEvented(TBinFile& F, TFileEventer* Eventer) {
  if (Eventer) Eventer->EventFileClose(F.f_Name);
  return CloseFd(F.f_Fd);
}

// ---------------------------------------------------------------------------
// Text files

TTextFile::~TTextFile() {
  // The result of this flush is not reported; closing through CloseTextFileEvented returns it.
  f_Eventer = nullptr;  // an observer may throw; a destructor must not
  if (f_Mode == tm_Output) Flush();
  CloseFd(f_Fd);
}

// Moves the unread bytes to the front and reads after them. Returns 0 at the end of the file, with
// f_AtEof set.
int TTextFile::Fill(TFileEventer* Eventer) {
  if (f_Mode != tm_Input) return EBADF;
  if (f_Pos < f_End) {
    // Keep the unconsumed bytes at the start of the buffer.
    std::memmove(f_Buf.data(), f_Buf.data() + f_Pos, f_End - f_Pos);
    f_End -= f_Pos;
  } else {
    f_End = 0;
  }
  f_Pos = 0;
  // After the end of the file no more reads are made, but the moved bytes are still there to be
  // consumed.
  if (f_AtEof) return 0;
  // A buffer full of unread bytes doubles first, so a line longer than the buffer still fits.
  // Example: an 8-byte buffer holding 8 unread bytes grows to 16, and the read fills bytes 8 to
  // 15.
  if (f_End == f_Buf.size()) f_Buf.resize(f_Buf.size() * 2);
  if (Eventer == nullptr) Eventer = f_Eventer;
  if (Eventer) Eventer->EventRead(f_Name, static_cast<int32_t>(f_Buf.size() - f_End));
  size_t got = 0;
  const int rc = ReadSome(f_Fd, f_Buf.data() + f_End, f_Buf.size() - f_End, got);
  if (rc != 0) return rc;
  if (got == 0) f_AtEof = true;
  f_End += got;
  return 0;
}

bool TTextFile::Eof() {
  if (f_Mode != tm_Input) return true;
  if (f_Pos < f_End) return false;
  // A failed read is no end: the caller's next read meets the error and reports it.
  if (Fill() != 0) return false;
  return f_Pos >= f_End;
}

// Copies into the buffer and flushes each time it is full. After a failed write, f_Error is
// returned by every later Write and Flush without trying again.
int TTextFile::Write(const void* aBuf, size_t aCount) {
  if (f_Mode != tm_Output) return EBADF;
  if (f_Error != 0) return f_Error;
  const char* p = static_cast<const char*>(aBuf);
  while (aCount > 0) {
    const size_t room = f_Buf.size() - f_End;
    const size_t n = std::min(room, aCount);
    std::memcpy(f_Buf.data() + f_End, p, n);
    f_End += n;
    p += n;
    aCount -= n;
    if (f_End == f_Buf.size()) {
      const int rc = Flush();
      if (rc != 0) return rc;
    }
  }
  return 0;
}

int TTextFile::Flush() {
  if (f_Mode != tm_Output) return EBADF;
  if (f_Error != 0) return f_Error;
  if (f_End == 0) return 0;
  // The observer may throw. f_Error becomes EIO first, so no later flush writes after an event it
  // cut short; the buffered bytes stay unwritten.
  if (f_Eventer) {
    try {
      f_Eventer->EventWrite(f_Name, static_cast<int32_t>(f_End));
    } catch (...) {
      f_Error = EIO;
      throw;
    }
  }
  const int rc = WriteAll(f_Fd, f_Buf.data(), f_End);
  // The buffer counts as emptied even on failure, and the error stays in f_Error.
  f_End = 0;
  if (rc != 0) f_Error = rc;
  return rc;
}

// The buffered bytes go to the file first, then fsync runs. Only an output file can be synced,
// since Flush refuses every other mode.
int TTextFile::Sync(TFileEventer* Eventer) {
  const int rc = Flush();
  if (rc != 0) return rc;
  if (Eventer == nullptr) Eventer = f_Eventer;
  if (Eventer) Eventer->EventFlush(f_Name);
  return ::fsync(f_Fd) != 0 ? LastError() : 0;
}

int OpenTextFileRawCP(TTextFile& T, const UnicodeString& Name, size_t BufSize, TFileEventer* Eventer) {
  // Any earlier file is closed without an eventer, so its close is not reported.
  CloseTextFileEvented(T, nullptr);
  T.f_Name = Name;
  if (Eventer) Eventer->EventFileOpen(Name);
  if (Name.empty()) return ENOENT;
  const int fd = OpenRegularFile(Name, O_RDONLY);
  if (fd < 0) return -fd;
  const int rc = OpenTextFileOnFd(T, fd, Name, BufSize);
  // The eventer is set after OpenTextFileOnFd, whose own close clears it.
  T.f_Eventer = Eventer;
  return rc;
}

void OpenTextFileRawCPChecked(TTextFile& T, const UnicodeString& Name, size_t BufSize, TFileEventer* Eventer) {
  CheckFileOpenError(OpenTextFileRawCP(T, Name, BufSize, Eventer), Name);
}

void OpenTextFileChecked(TTextFile& T, const UnicodeString& Name, TFileEventer* Eventer) {
  OpenTextFileRawCPChecked(T, Name, 0, Eventer);
}

// The text file owns aFd from here and closes it when it is closed.
int OpenTextFileOnFd(TTextFile& T, int aFd, const UnicodeString& Name, size_t BufSize) {
  CloseTextFileEvented(T, nullptr);
  T.f_Name = Name;
  if (aFd < 0) return EBADF;
  T.f_Fd = aFd;
  T.f_Mode = TTextFile::tm_Input;
  // A BufSize of 0 takes kDefaultTextBufSize.
  T.f_Buf.assign(BufSize > 0 ? BufSize : kDefaultTextBufSize, 0);
  T.f_Pos = T.f_End = 0;
  T.f_AtEof = false;
  T.f_Error = 0;
  return 0;
}

int TTextFile::CreateForOutput(const UnicodeString& aName, size_t aBufSize, int aFlags, TFileEventer* Eventer) {
  CloseTextFileEvented(*this, nullptr);
  f_Name = aName;
  f_Eventer = Eventer;
  if (Eventer) Eventer->EventFileOpen(aName);
  if (aName.empty()) return ENOENT;
  // aFlags are added to O_WRONLY; the Create... wrappers pass O_TRUNC.
  const int fd = OpenWritingFileCode(aName, O_WRONLY | aFlags);
  if (fd < 0) return -fd;
  f_Fd = fd;
  f_Mode = tm_Output;
  f_Buf.assign(aBufSize > 0 ? aBufSize : kDefaultTextBufSize, 0);
  f_Pos = f_End = 0;
  f_AtEof = false;
  f_Error = 0;
  return 0;
}

int CreateTextFileBufCode(TTextFile& T, const UnicodeString& Name, size_t BufSize, TFileEventer* Eventer) {
  return T.CreateForOutput(Name, BufSize, O_TRUNC, Eventer);
}

int CreateTextFileRawCP(TTextFile& T, const UnicodeString& Name, TFileEventer* Eventer) {
  return CreateTextFileBufCode(T, Name, 0, Eventer);
}

void CreateTextFileChecked(TTextFile& T, const UnicodeString& Name, TFileEventer* Eventer) {
  CheckFileCreateError(CreateTextFileRawCP(T, Name, Eventer), Name);
}

void CreateTextFileBufChecked(TTextFile& T, const UnicodeString& Name, size_t BufSize, TFileEventer* Eventer) {
  CheckFileCreateError(CreateTextFileBufCode(T, Name, BufSize, Eventer), Name);
}

int CloseTextFileEvented(TTextFile& T, TFileEventer* Eventer) {
  if (Eventer) Eventer->EventFileClose(T.f_Name);
  int rc = 0;
  if (T.f_Mode == TTextFile::tm_Output) {
    // Cleared before the flush, so no write event follows the close already reported, and an
    // observer cannot throw out of the close.
    T.f_Eventer = nullptr;  // the close was reported already
    rc = T.Flush();
  }
  // An error of the flush comes before an error of the close.
  const int crc = CloseFd(T.f_Fd);
  if (rc == 0) rc = crc;
  T.f_Mode = TTextFile::tm_Closed;
  T.f_Eventer = nullptr;
  T.f_Buf.clear();
  T.f_Buf.shrink_to_fit();
  T.f_Pos = T.f_End = 0;
  return rc;
}

int EraseFileEvented(const UnicodeString& Name, TFileEventer* Eventer) {
  if (Eventer) Eventer->EventFileDelete(Name);
  if (Name.empty()) return ENOENT;
  // The event is raised even for an empty name, which gives ENOENT.
  return RemoveFileEntry(Name);
}

void TextFileWriteBuf(TTextFile& T, const void* Buf, size_t Count) {
  // A text file not open for output is refused with EBADF before anything is written.
  if (T.Mode() != TTextFile::tm_Output) CheckFileWriteError(EBADF, T.Name());
  CheckFileWriteError(T.Write(Buf, Count), T.Name());
}

void TextFileWriteStr(TTextFile& T, std::string_view S) { TextFileWriteBuf(T, S.data(), S.size()); }

void TextFileReadLnA(TTextFile& T, AnsiString& S) {
  // Appends the bytes up to the next '\n' as they arrive, so a line never has to fit in the
  // buffer. Trailing '\r' are all dropped, so "a\r\n" and "a\r\r\n" both give "a". At the end of
  // the file S is empty, just as for an empty line.
  S.clear();
  if (T.Mode() != TTextFile::tm_Input) RaiseFileReadError(EBADF, T.Name());
  for (;;) {
    if (T.PendingCount() == 0) {
      const int rc = T.Fill();
      if (rc != 0) RaiseFileReadError(rc, T.Name());
      if (T.PendingCount() == 0) break;  // end of file
    }
    const char* p = T.Pending();
    const size_t n = T.PendingCount();
    const void* lf = std::memchr(p, '\n', n);
    if (lf) {
      const size_t k = static_cast<size_t>(static_cast<const char*>(lf) - p);
      S.append(p, k);
      // The '\n' is consumed but not kept.
      T.Consume(k + 1);
      break;
    }
    S.append(p, n);
    T.Consume(n);
  }
  while (!S.empty() && S.back() == '\r') S.pop_back();
}

// ---------------------------------------------------------------------------
// Rename, move, copy

int RenameFileCode(const UnicodeString& OldName, const UnicodeString& NewName, TFileEventer* Eventer) {
  if (Eventer) Eventer->EventRename(OldName, NewName);
  if (OldName.empty() || NewName.empty()) return ENOENT;
  try {
    // Both names resolved once; the rename works on the directories found.
    TResolvedName from, to;
    ResolveName(Sys(OldName), 0, fu_Write, OldName, from);
    ResolveName(Sys(NewName), 0, fu_Write, NewName, to);
    if (!from.Exists()) return ENOENT;
    if (to.Exists()) return EEXIST;
    if (from.Rule().OthersChange && !S_ISDIR(from.St().st_mode)) CheckWriteEntry(from.Rule(), from.St(), OldName);
    // RENAME_NOREPLACE makes the refusal of an existing target atomic; the EEXIST check above
    // already answers the common case.
    if (::renameat2(from.DirFd(), from.Last().c_str(), to.DirFd(), to.Last().c_str(), RENAME_NOREPLACE) == 0)
      return 0;
    // EINVAL or ENOSYS means the file system or kernel lacks RENAME_NOREPLACE; every other failure
    // is final.
    if (errno != EINVAL && errno != ENOSYS) return LastError();
    // The file system cannot refuse atomically: check, then rename.
    struct stat st {};
    if (::fstatat(to.DirFd(), to.Last().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    return ::renameat(from.DirFd(), from.Last().c_str(), to.DirFd(), to.Last().c_str()) != 0 ? LastError() : 0;
  } catch (const EFileException& e) {
    return e.Code() != 0 ? e.Code() : EIO;
  }
}

void RenameFileChecked(const UnicodeString& OldName, const UnicodeString& NewName, TFileEventer* Eventer) {
  CheckFileRenameError(RenameFileCode(OldName, NewName, Eventer), OldName, NewName);
}

int MoveFileWithCopy(const UnicodeString& Src, const UnicodeString& Dst, TFileEventer* Eventer) {
  const int rc = RenameFileCode(Src, Dst, Eventer);
  // Only EXDEV, another file system, leads to the copy; success and other failures are returned as
  // they are.
  if (rc != EXDEV) return rc;
  // Another file system: copy into a new file, make it durable, drop the source.
  const std::string s = Sys(Src), d = Sys(Dst);
  if (Eventer) Eventer->EventFileOpen(Src);
  int in = ::open(s.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return LastError();
  struct stat st {};
  // Only a regular file is copied. Anything else gives EISDIR, and a failing fstat gives its
  // errno.
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int e = S_ISREG(st.st_mode) ? LastError() : EISDIR;
    CloseFd(in);
    return e;
  }
  int out = -1;
  int err = 0;
  try {
    if (Eventer) Eventer->EventFileOpen(Dst);
    // The destination is created with the source's permission bits. The fchmod after the copy sets
    // them again, since the umask may narrow them at creation.
    out = CreateNewFile(Dst, O_WRONLY, st.st_mode & 07777);
    if (out < 0) {
      err = -out;
      CloseFd(in);
      return err;
    }
    std::vector<char> buf(kCopyBufSize);
    err = CopyFdContents(in, out, buf.data(), buf.size(), Src, Dst, Eventer);
    if (err == 0 && ::fchmod(out, st.st_mode & 07777) != 0) err = LastError();
    if (err == 0) {
      if (Eventer) Eventer->EventFlush(Dst);
      if (::fsync(out) != 0) err = LastError();
    }
    const int crc = CloseFd(out);
    if (err == 0) err = crc;
  } catch (...) {
    CloseFd(out);
    CloseFd(in);
    ::unlink(d.c_str());
    throw;
  }
  CloseFd(in);
  if (err != 0) {
    ::unlink(d.c_str());  // no half-written destination
    return err;
  }
  // The destination and its directory entry are made durable before the source is erased, so a
  // crash in between leaves a whole copy. The result of the erase is not checked.
  SyncDirectoryOf(Dst);
  EraseFileEvented(Src, Eventer);
  return 0;
}

void MoveFileChecked(const UnicodeString& Src, const UnicodeString& Dst, TFileEventer* Eventer) {
  CheckFileMoveError(MoveFileWithCopy(Src, Dst, Eventer), Src, Dst);
}

int CopyFileCode(const UnicodeString& Src, const UnicodeString& Dst, void* Buf, TFileEventer* Eventer,
                 int32_t BufSize) {
  // Bad buffer arguments raise at once, unlike the file failures below, which are returned as
  // codes.
  if (BufSize < 1) throw EFileException("invalid buffer size");
  if (Buf == nullptr) throw EFileException("invalid buffer address");
  if (Src.empty() || Dst.empty()) return ENOENT;
  if (Eventer) Eventer->EventFileOpen(Src);
  int in = OpenReadingFile(Src);
  if (in < 0) return -in;
  if (Eventer) Eventer->EventFileOpen(Dst);
  // Overwrites an existing destination in place with O_TRUNC; unlike MoveFileWithCopy, nothing
  // here is staged or made durable.
  int out = OpenWritingFileCode(Dst, O_WRONLY | O_TRUNC);
  if (out < 0) {
    const int e = -out;
    CloseFd(in);
    return e;
  }
  int rc = 0;
  try {
    rc = CopyFdContents(in, out, static_cast<char*>(Buf), static_cast<size_t>(BufSize), Src, Dst, Eventer);
  } catch (...) {
    CloseFd(out);
    CloseFd(in);
    throw;
  }
  const int crc = CloseFd(out);
  CloseFd(in);
  // A copy error comes before a close error.
  return rc != 0 ? rc : crc;
}

// ---------------------------------------------------------------------------
// Descriptors

int WriteDescriptorAll(int aFd, const void* aBuf, size_t aCount) {
  return WriteAll(aFd, static_cast<const char*>(aBuf), aCount);
}

// Allocates a buffer of kCopyBufSize per call and copies from aIn's current position to its end.
int CopyDescriptorContents(int aIn, int aOut, const UnicodeString& aSrc, const UnicodeString& aDst,
                           TFileEventer* Eventer) {
  std::vector<char> buf(kCopyBufSize);
  return CopyFdContents(aIn, aOut, buf.data(), buf.size(), aSrc, aDst, Eventer);
}

// ---------------------------------------------------------------------------
// Durability

void SyncDirectoryOf(const UnicodeString& FileName) {
  // Makes the entries of FileName's directory durable. Every failure, whether in resolving,
  // opening or fsync, is ignored.
  try {
    TResolvedName r;
    ResolveName(Sys(FileName), 0, fu_Write, FileName, r);
    const int fd = ::openat(r.DirFd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
  } catch (const EFileException&) {
  }
}

// ---------------------------------------------------------------------------
// Temporary directory

UnicodeString GetTempBaseDir() {
  // Only the first of these variables that is set counts: when it names no existing directory, the
  // executable's directory is used, not the next variable.
  static const char* const kVars[] = {"TEMP", "TMP", "TMPDIR", "TEMPDIR"};
  for (const char* var : kVars) {
    const char* v = std::getenv(var);
    if (v == nullptr) continue;
    const UnicodeString dir = PathRemoveBackslashes(FileNameFromSys(v));
    if (!dir.empty() && DirectoryExists(dir)) return PathAddBackslash(ExpandFileName(dir));
    break;  // only the first variable that is set counts
  }
  return GetExeDirWithBackslash();
}

namespace {

// Ten base-36 characters ('0'..'9', 'A'..'Z', least significant first) of a
// value nobody can predict.
UnicodeString RandomBase36() {
  // Ten base-36 digits hold 36^10 values, about 3.7e15, fewer than the 64 bits drawn, so the high
  // part of r is dropped.
  uint64_t r = 0;
  // Any result other than all 8 bytes takes the fallback, which mixes the time, a counter shared
  // by all calls and the pid.
  if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
    // No kernel randomness yet: still different for every call of every process.
    static std::atomic<uint64_t> calls{0};
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    r = (static_cast<uint64_t>(ts.tv_nsec) << 20) ^ static_cast<uint64_t>(ts.tv_sec) ^
        (++calls << 40) ^ static_cast<uint64_t>(::getpid());
  }
  UnicodeString rnd;
  for (int i = 0; i < 10; ++i) {
    // The least significant digit comes first. Example: r = 37 gives '1', then '1', then eight
    // '0'.
    const unsigned digit = static_cast<unsigned>(r % 36);
    r /= 36;
    rnd += static_cast<char16_t>(digit < 10 ? u'0' + digit : u'A' + digit - 10);
  }
  return rnd;
}

bool IsBase36Digit(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z'); }

}  // namespace

// Builds ten random base-36 digits, a dot, then the maker's decimal pid. Through that pid a
// sweeper asks IsProcessGone whether the maker still runs.
UnicodeString MakeOwnedUniquePart() {
  const std::string pid = std::to_string(::getpid());
  return RandomBase36() + u"." + UnicodeString(pid.begin(), pid.end());
}

// Returns the length of the unique part starting at aPos, or 0 when the text there is none. A
// unique part is exactly 10 base-36 digits (upper case only), a dot, then 1 to 10 decimal digits
// with no leading 0 and a value that fits in 32 bits. Text after the digits is not looked at.
// Example: 10 digits then ".4321" gives 15, with aPid 4321.
size_t ParseOwnedUniquePart(const UnicodeString& aText, size_t aPos, pid_t& aPid) {
  constexpr size_t kRandom = 10, kMaxPidDigits = 10;
  size_t i = aPos;
  for (; i < aText.size() && i - aPos < kRandom; ++i)
    if (!IsBase36Digit(aText[i])) return 0;
  if (i - aPos != kRandom || i >= aText.size() || aText[i] != u'.') return 0;
  ++i;
  const size_t digits = i;
  int64_t pid = 0;
  // At most 10 digits are read, so pid stays far inside int64 before the INT32_MAX check.
  for (; i < aText.size() && aText[i] >= u'0' && aText[i] <= u'9' && i - digits < kMaxPidDigits; ++i)
    pid = pid * 10 + (aText[i] - u'0');
  if (i == digits || aText[digits] == u'0' || pid > INT32_MAX) return 0;
  aPid = static_cast<pid_t>(pid);
  return i - aPos;
}

// A process is gone only when kill(pid, 0) fails with ESRCH. Another user's process (EPERM) counts
// as running, and a pid of 0 or less never counts as gone.
bool IsProcessGone(pid_t aPid) { return aPid > 0 && ::kill(aPid, 0) != 0 && errno == ESRCH; }

UnicodeString TempSubdirHead(const UnicodeString& Prefix) {
  // Example: an empty prefix gives ".TMP$", "x" gives ".x$", and ".x" also gives ".x$", because a
  // doubled leading dot is cut to one.
  UnicodeString head = Prefix.empty() ? UnicodeString(u".TMP$") : u"." + Prefix + u"$";
  while (head.size() >= 2 && head[0] == u'.' && head[1] == u'.') head.erase(0, 1);
  return head;
}

void MakeUniqueTempSubdirAt(int aBaseFd, const UnicodeString& ShownBase, const UnicodeString& Prefix,
                            int32_t& Counter, UnicodeString& Name, TFileEventer* Eventer) {
  const UnicodeString base = PathAddBackslash(ShownBase);
  // Up to 128 names are tried. Only EEXIST moves on to the next name; any other mkdirat failure
  // raises at once. Counter counts the attempts whether they succeed or not, and it is not part of
  // the name.
  for (int attempt = 0; attempt < 128; ++attempt) {
    ++Counter;
    const UnicodeString name = TempSubdirHead(Prefix) + MakeOwnedUniquePart();
    const UnicodeString path = base + name;
    if (Eventer) Eventer->EventDirectoryCreate(path);
    // Mode 0700 leaves the new directory to its owner alone, whatever its base allows.
    if (::mkdirat(aBaseFd, Sys(name).c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      CheckDirectoryCreateError(LastError(), path);
    }
    Name = name;
    return;
  }
  throw Exception("Unable create temporary subdirectory at directory \"" + FileNameShown(ShownBase) + "\"");
}

void MakeUniqueTempSubdir(const UnicodeString& BaseDir, const UnicodeString& Prefix, int32_t& Counter,
                          UnicodeString& Name, TFileEventer* Eventer) {
  // An O_PATH descriptor is enough for mkdirat relative to the base. An empty BaseDir gives
  // ENOENT.
  const int fd = BaseDir.empty() ? -1 : ::open(Sys(BaseDir).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) CheckDirectoryCreateError(BaseDir.empty() ? ENOENT : LastError(), BaseDir);
  try {
    MakeUniqueTempSubdirAt(fd, BaseDir, Prefix, Counter, Name, Eventer);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

// Example: "/a/b.ini" with prefix "x" gives "/a/x.b.ini".
UnicodeString MakeSiblingNameWithPrefix(const UnicodeString& Path, const UnicodeString& Prefix) {
  return ExtractFilePath(Path) + Prefix + u"." + ExtractFileName(Path);
}

}  // namespace qev
