#include "lib/tuq_filewriterule.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

namespace qev {

namespace {

constexpr int kTries = 16;

std::string Sys(const UnicodeString& aName) { return FileNameToSys(aName); }
int Err() { return errno != 0 ? errno : EIO; }

// An owned descriptor.
class TFd {
 public:
  explicit TFd(int aFd = -1) : f_Fd(aFd) {}
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  ~TFd() { Reset(); }
  int Get() const { return f_Fd; }
  void Reset(int aFd = -1) {
    if (f_Fd >= 0) ::close(f_Fd);
    f_Fd = aFd;
  }
  int Release() {
    const int fd = f_Fd;
    f_Fd = -1;
    return fd;
  }

 private:
  int f_Fd;
};

std::string UserName(uid_t aUid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[1024];
  if (::getpwuid_r(aUid, &pw, buf, sizeof buf, &found) == 0 && found) return found->pw_name;
  return "with id " + std::to_string(aUid);
}

bool TrustedOwner(uid_t aUid) { return aUid == ::geteuid() || aUid == 0; }

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

[[noreturn]] void Refuse(const TWriteDirectory& aDir, const std::string& aWhat, const UnicodeString& aFile) {
  throw EFileWriteRefused("file \"" + Sys(aFile) + "\" is not written: " + aWhat + ", and directory " +
                              Sys(aDir.Shown) + " " + aDir.Why + "; move the file, or make the directory yours",
                          EACCES, aFile);
}

}  // namespace

bool KernelPathOf(int aFd, std::string& aPath) {
  const std::string link = "/proc/self/fd/" + std::to_string(aFd);
  std::string buf(4096, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  if (buf.empty() || buf[0] != '/') return false;
  aPath = std::move(buf);
  return true;
}

void SplitName(const UnicodeString& aName, UnicodeString& aDir, UnicodeString& aLast) {
  const size_t slash = aName.rfind(u'/');
  if (slash == UnicodeString::npos) {
    aDir = u".";
    aLast = aName;
  } else {
    aDir = slash == 0 ? UnicodeString(u"/") : aName.substr(0, slash);
    aLast = aName.substr(slash + 1);
  }
}

int RealDirectoryOf(int aFd, const struct stat& aSt, std::string& aBase) {
  std::string path;
  if (!KernelPathOf(aFd, path)) return -1;
  const size_t slash = path.rfind('/');
  const std::string dir = slash == 0 ? std::string("/") : path.substr(0, slash);
  aBase = path.substr(slash + 1);
  if (aBase.empty()) return -1;
  TFd dirFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.Get() < 0) return -1;
  struct stat st {};
  if (::fstatat(dirFd.Get(), aBase.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(st, aSt)) return -1;
  return dirFd.Release();
}

TWriteDirectory WriteDirectoryOf(int aDirFd, const UnicodeString& aGiven) {
  TWriteDirectory d;
  std::string path;
  d.Shown = KernelPathOf(aDirFd, path) ? FileNameFromSys(path) : aGiven;
  struct stat st {};
  if (::fstat(aDirFd, &st) != 0) {
    d.Why = "cannot be examined (" + SystemErrorText(Err()) + ")";
  } else if (!TrustedOwner(st.st_uid)) {
    d.Why = "belongs to user " + UserName(st.st_uid);
  } else if (st.st_mode & S_IWOTH) {
    d.Why = std::string("is writable by others") + (st.st_mode & S_ISVTX ? " (sticky)" : "");
  } else if (st.st_mode & S_IWGRP) {
    // With an ACL the group bits are its mask, which bounds every named entry.
    d.Why = "is writable by its group";
  } else {
    d.OthersChange = false;
  }
  return d;
}

void CheckWriteEntry(const TWriteDirectory& aDir, const struct stat& aSt, const UnicodeString& aFile) {
  if (S_ISLNK(aSt.st_mode)) {
    if (aDir.OthersChange && !TrustedOwner(aSt.st_uid))
      Refuse(aDir, "it is a link of user " + UserName(aSt.st_uid), aFile);
    return;
  }
  if (S_ISDIR(aSt.st_mode)) CheckFileOpenError(EISDIR, aFile);
  if (!S_ISREG(aSt.st_mode)) RaiseNotRegularFile(aFile, aSt.st_mode);
  if (!aDir.OthersChange) return;
  if (aSt.st_uid != ::geteuid()) Refuse(aDir, "it belongs to user " + UserName(aSt.st_uid), aFile);
  if (aSt.st_nlink > 1) Refuse(aDir, "it has other names (hard links)", aFile);
}

mode_t WrittenMode(const TWriteDirectory& aDir, TWrittenContent aContent, mode_t aMode) {
  return aContent == wcn_Secret && aDir.OthersChange ? (aMode & S_IRWXU) : aMode;
}

int ReopenDescriptor(int aPathFd, int aFlags) {
  const std::string proc = "/proc/self/fd/" + std::to_string(aPathFd);
  return ::open(proc.c_str(), (aFlags & ~(O_CREAT | O_EXCL | O_NOFOLLOW)) | O_CLOEXEC | O_NOCTTY);
}

int OpenCheckedAt(int aDirFd, const std::string& aName, int aFlags, bool aFollow, const TWriteDirectory& aDir,
                  const UnicodeString& aFile, struct stat& aSt) {
  TFd located(::openat(aDirFd, aName.c_str(), O_PATH | O_CLOEXEC | (aFollow ? 0 : O_NOFOLLOW)));
  if (located.Get() < 0) return -Err();
  if (::fstat(located.Get(), &aSt) != 0) return -Err();
  CheckWriteEntry(aDir, aSt, aFile);
  if (S_ISLNK(aSt.st_mode)) return -ELOOP;  // the link itself, not followed
  const int fd = ReopenDescriptor(located.Get(), aFlags);
  return fd < 0 ? -Err() : fd;
}

namespace {

// The file aDirFd/aLast (some entry stands there, aSt its lstat) opened with
// aFlags under the rule; -1 when the name changed meanwhile (try again).
int OpenExisting(int aDirFd, const std::string& aLast, const struct stat& aSt, int aFlags,
                 const TWriteDirectory& aDir, const UnicodeString& aFile) {
  CheckWriteEntry(aDir, aSt, aFile);
  struct stat st {};
  if (!S_ISLNK(aSt.st_mode)) {
    const int fd = OpenCheckedAt(aDirFd, aLast, aFlags, false, aDir, aFile, st);
    if (fd == -ENOENT || fd == -ELOOP) return -1;
    if (fd < 0) CheckFileOpenError(-fd, aFile);
    TFd guard(fd);
    struct stat now {};
    if (::fstatat(aDirFd, aLast.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(now, st)) return -1;
    return guard.Release();
  }
  // A link the rule lets us follow: the file it leads to is held to the rule
  // of the directory it really lies in.
  TFd located(::openat(aDirFd, aLast.c_str(), O_PATH | O_CLOEXEC));
  if (located.Get() < 0) {
    const int e = Err();
    if (e != ENOENT) CheckFileOpenError(e, aFile);
    // A link to a file not there yet: the kernel makes it where the link
    // leads, under its own rules; then it is opened as any other.
    const int made = ::openat(aDirFd, aLast.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                              kNewFileMode);
    if (made < 0) CheckFileOpenError(Err(), aFile);
    ::close(made);
    return -1;
  }
  if (::fstat(located.Get(), &st) != 0) CheckFileOpenError(Err(), aFile);
  if (S_ISDIR(st.st_mode)) CheckFileOpenError(EISDIR, aFile);
  if (!S_ISREG(st.st_mode)) RaiseNotRegularFile(aFile, st.st_mode);
  std::string base;
  const TFd realDir(RealDirectoryOf(located.Get(), st, base));
  if (realDir.Get() < 0) return -1;
  CheckWriteEntry(WriteDirectoryOf(realDir.Get(), UnicodeString()), st, aFile);
  const int fd = ReopenDescriptor(located.Get(), aFlags);
  if (fd < 0) CheckFileOpenError(Err(), aFile);
  return fd;
}

}  // namespace

namespace {

// aName opened with aFlags (the access and O_APPEND or O_TRUNC) under the
// rule, made new (0600, O_EXCL) when missing.
int OpenWritingFile(const UnicodeString& aName, int aFlags) {
  const std::string name = Sys(aName);
  if (name.empty()) CheckFileOpenError(ENOENT, aName);
  UnicodeString dir, last;
  SplitName(aName, dir, last);
  if (last.empty() || IsDotEntry(last)) CheckFileOpenError(EISDIR, aName);
  const TFd dirFd(::open(Sys(dir).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.Get() < 0) CheckFileOpenError(Err(), aName);
  const std::string base = Sys(last);
  const int kFlags = aFlags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    const TWriteDirectory rule = WriteDirectoryOf(dirFd.Get(), dir);
    struct stat st {};
    if (::fstatat(dirFd.Get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) CheckFileOpenError(Err(), aName);
      const int fd = ::openat(dirFd.Get(), base.c_str(), kFlags | O_CREAT | O_EXCL | O_NOFOLLOW, kNewFileMode);
      if (fd >= 0) return fd;
      if (errno != EEXIST) CheckFileOpenError(Err(), aName);
      continue;  // made meanwhile: looked at as any other
    }
    const int fd = OpenExisting(dirFd.Get(), base, st, kFlags, rule, aName);
    if (fd >= 0) return fd;
  }
  CheckFileOpenError(EAGAIN, aName);
  return -1;
}

}  // namespace

int OpenAppendingFile(const UnicodeString& aName) { return OpenWritingFile(aName, O_WRONLY | O_APPEND); }

int OpenTruncatingFile(const UnicodeString& aName, int aAccess) { return OpenWritingFile(aName, aAccess | O_TRUNC); }

int OpenWritingFileCode(const UnicodeString& aName, int aFlags) {
  try {
    return OpenWritingFile(aName, aFlags);
  } catch (const EFileException& e) {
    return -(e.Code() != 0 ? e.Code() : EIO);
  }
}

void ReplaceWithEmptyFile(const UnicodeString& aName) {
  const std::string name = Sys(aName);
  if (name.empty()) CheckFileCreateError(ENOENT, aName);
  UnicodeString dir, last;
  SplitName(aName, dir, last);
  if (last.empty() || IsDotEntry(last)) CheckFileCreateError(EISDIR, aName);
  const TFd dirFd(::open(Sys(dir).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.Get() < 0) CheckFileCreateError(Err(), aName);
  const std::string base = Sys(last);
  struct stat st {};
  if (::fstatat(dirFd.Get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) CheckFileCreateError(EISDIR, aName);
    // Only the entry is replaced, never what it leads to; where others
    // change the directory, only an entry the rule accepts.
    const TWriteDirectory rule = WriteDirectoryOf(dirFd.Get(), dir);
    if (rule.OthersChange) CheckWriteEntry(rule, st, aName);
  } else if (errno != ENOENT) {
    CheckFileCreateError(Err(), aName);
  }
  for (int attempt = 0; attempt < kTries; ++attempt) {
    const std::string staged = "." + base + ".$new." + Sys(MakeOwnedUniquePart());
    const int fd =
        ::openat(dirFd.Get(), staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      CheckFileCreateError(Err(), aName);
    }
    ::close(fd);
    if (::renameat(dirFd.Get(), staged.c_str(), dirFd.Get(), base.c_str()) != 0) {
      const int e = Err();
      ::unlinkat(dirFd.Get(), staged.c_str(), 0);
      CheckFileCreateError(e, aName);
    }
    return;
  }
  CheckFileCreateError(EEXIST, aName);
}

int CreateNewFile(const UnicodeString& aName, int aAccess, mode_t aMode) {
  const std::string name = Sys(aName);
  if (name.empty()) return -ENOENT;
  const int fd =
      ::open(name.c_str(), aAccess | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, aMode);
  return fd < 0 ? -Err() : fd;
}

}  // namespace qev
