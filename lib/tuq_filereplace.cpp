#include "lib/tuq_filereplace.h"

#include "lib/tuq_filewriterule.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/acl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace qev {

namespace {

// How often opening starts again because the file moved between two steps,
// before the name counts as one that keeps changing.
constexpr int kOpenTries = 16;
// How long a change waits for another program's change of the file.
constexpr std::chrono::milliseconds kLockWait = std::chrono::seconds(10);
std::atomic<int64_t> g_LockWaitMs{kLockWait.count()};
constexpr uint32_t kLockPollMs = 10;
constexpr int kNameTries = 128;

std::string Sys(const UnicodeString& aName) { return FileNameToSys(aName); }
int Err() { return errno != 0 ? errno : EIO; }

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// An owned descriptor.
class TFd {
 public:
  explicit TFd(int aFd = -1) : f_Fd(aFd) {}
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  ~TFd() {
    if (f_Fd >= 0) ::close(f_Fd);
  }
  int Get() const { return f_Fd; }
  int Release() {
    const int fd = f_Fd;
    f_Fd = -1;
    return fd;
  }

 private:
  int f_Fd;
};

void CloseFd(int& aFd) noexcept {
  if (aFd >= 0) ::close(aFd);
  aFd = -1;
}

// Where the kernel finds what aFd is open on now; false when it has no
// reachable name (removed meanwhile, or outside this process's root).
bool KernelPathOf(int aFd, std::string& aPath) {
  const std::string link = Sys(DescriptorPath(aFd));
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

// The directory and last component of a name as given ("." for none).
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

// A directory as given, absolute, for messages where /proc cannot say
// where it is.
UnicodeString ShownDirectory(const UnicodeString& aDir) {
  UnicodeString d = ExpandFileName(aDir);
  while (d.size() > 1 && d.back() == u'/') d.pop_back();
  return d;
}

bool DescriptorPathsWork() { return ::access("/proc/self/fd", F_OK) == 0; }

struct TAclFree {
  void operator()(void* p) const { acl_free(p); }
};
using TAclHandle = std::unique_ptr<std::remove_pointer_t<acl_t>, TAclFree>;

bool IsAclUnsupported(int e) { return e == ENOTSUP || e == ENOSYS; }

// The access ACL of the file open as aFd when it says more than the mode;
// null when it does not (or the file system keeps none). 0 or the error.
int ReadAccessAcl(int aFd, TAclHandle& aAcl) {
  aAcl.reset();
  TAclHandle acl(acl_get_file(Sys(DescriptorPath(aFd)).c_str(), ACL_TYPE_ACCESS));
  if (!acl) return IsAclUnsupported(errno) ? 0 : Err();
  if (acl_equiv_mode(acl.get(), nullptr) != 0) aAcl = std::move(acl);
  return 0;
}

// The staged file's ACL becomes the old file's; where the old file had none,
// what the staged one got from its directory's default ACL is dropped, as it
// would reach further than the old mode does.
int SetAccessAcl(int aFd, const TAclHandle& aOld, mode_t aMode) {
  TAclHandle fromMode;
  const acl_t acl = aOld ? aOld.get() : nullptr;
  if (!acl) {
    const int ext = acl_extended_fd(aFd);
    if (ext == 0 || (ext < 0 && IsAclUnsupported(errno))) return 0;
    if (ext < 0) return Err();
    fromMode.reset(acl_from_mode(aMode));
    if (!fromMode) return Err();
  }
  return acl_set_fd(aFd, acl ? acl : fromMode.get()) == 0 ? 0 : Err();
}

// The extended attributes of the file open as aFd (an O_PATH descriptor
// through its /proc name), but the ACLs, which are kept on their own.
int ReadExtendedAttributes(int aFd, std::vector<std::pair<std::string, std::string>>& aAttrs) {
  aAttrs.clear();
  const std::string proc = Sys(DescriptorPath(aFd));
  auto list = [&](char* aBuf, size_t aSize) {
    const ssize_t n = ::flistxattr(aFd, aBuf, aSize);
    return n < 0 && errno == EBADF ? ::listxattr(proc.c_str(), aBuf, aSize) : n;
  };
  auto get = [&](const char* aName, void* aBuf, size_t aSize) {
    const ssize_t n = ::fgetxattr(aFd, aName, aBuf, aSize);
    return n < 0 && errno == EBADF ? ::getxattr(proc.c_str(), aName, aBuf, aSize) : n;
  };
  std::string names;
  for (;;) {
    const ssize_t size = list(nullptr, 0);
    if (size < 0) return IsAclUnsupported(errno) ? 0 : Err();
    names.assign(static_cast<size_t>(size), '\0');
    const ssize_t n = list(names.data(), names.size());
    if (n >= 0) {
      names.resize(static_cast<size_t>(n));
      break;
    }
    if (errno != ERANGE) return Err();
  }
  for (size_t pos = 0; pos < names.size();) {
    const std::string name(names.c_str() + pos);
    pos += name.size() + 1;
    if (name.empty() || name.rfind("system.posix_acl_", 0) == 0) continue;
    std::string value;
    for (;;) {
      const ssize_t size = get(name.c_str(), nullptr, 0);
      if (size < 0) {
        if (errno == ENODATA) break;  // removed meanwhile
        return Err();
      }
      value.assign(static_cast<size_t>(size), '\0');
      const ssize_t n = get(name.c_str(), value.data(), value.size());
      if (n >= 0) {
        value.resize(static_cast<size_t>(n));
        aAttrs.emplace_back(name, value);
        break;
      }
      if (errno != ERANGE) return Err();
    }
  }
  return 0;
}

// Sets them on the staged file open as aFd. The user's own attributes must
// come along (or nothing is replaced); those of other name spaces
// (security.*, trusted.*) follow where the system lets this process set them.
int WriteExtendedAttributes(int aFd, const std::vector<std::pair<std::string, std::string>>& aAttrs) {
  for (const auto& [name, value] : aAttrs) {
    if (::fsetxattr(aFd, name.c_str(), value.data(), value.size(), 0) == 0) continue;
    if (name.rfind("user.", 0) == 0) return Err();
  }
  return 0;
}

UnicodeString StagedHead(const UnicodeString& aBase) { return u"." + aBase + u".$new"; }
UnicodeString KeptHead(const UnicodeString& aBase) { return u"." + aBase + u".$old"; }

// aHead + "." + an owned unique part, and nothing more.
bool IsOwnedName(const UnicodeString& aName, const UnicodeString& aHead, pid_t& aPid) {
  return aName.size() > aHead.size() + 1 && aName.compare(0, aHead.size(), aHead) == 0 &&
         aName[aHead.size()] == u'.' &&
         ParseOwnedUniquePart(aName, aHead.size() + 1, aPid) == aName.size() - aHead.size() - 1;
}

}  // namespace

namespace {

std::mutex g_NoticeLock;
TFileReplaceNotice g_Notice;

void Notice(const std::string& aText) noexcept {
  try {
    TFileReplaceNotice sink;
    {
      std::lock_guard<std::mutex> lock(g_NoticeLock);
      sink = g_Notice;
    }
    if (sink) {
      sink(aText);
    } else {
      const std::string line = "NOTE: " + aText + "\n";
      if (::write(STDERR_FILENO, line.data(), line.size()) < 0) return;
    }
  } catch (...) {
  }
}

}  // namespace

void SetFileLockWaitForTests(std::chrono::milliseconds aWait) {
  g_LockWaitMs.store(aWait.count() >= 0 ? aWait.count() : kLockWait.count());
}

void SetFileReplaceNotice(TFileReplaceNotice aSink) {
  std::lock_guard<std::mutex> lock(g_NoticeLock);
  g_Notice = std::move(aSink);
}

void ReplaceTogether(const std::vector<std::pair<TFileReplaceTarget*, std::string_view>>& aFiles) {
  try {
    for (const auto& [target, content] : aFiles) target->Stage(content);
    // With more than one file each old one is kept until all are in place,
    // so that a failure at a later one puts the earlier ones back.
    for (const auto& f : aFiles) f.first->PutInPlace(aFiles.size() > 1);
  } catch (...) {
    for (auto it = aFiles.rbegin(); it != aFiles.rend(); ++it) it->first->Restore();
    throw;
  }
  for (const auto& f : aFiles) f.first->Finish();
}

UnicodeString DescriptorPath(int aFd) {
  const std::string n = std::to_string(aFd);
  return u"/proc/self/fd/" + UnicodeString(n.begin(), n.end());
}

std::string LockHoldersText(dev_t aDev, ino_t aIno, pid_t aSelf) {
  std::vector<std::string> holders;
  std::ifstream in("/proc/locks");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("->") != std::string::npos) continue;  // a waiter, not a holder
    std::istringstream fields(line);
    std::string id, kind, advisory, access, pidText, where;
    if (!(fields >> id >> kind >> advisory >> access >> pidText >> where)) continue;
    unsigned maj = 0, min = 0;
    unsigned long long ino = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &maj, &min, &ino) != 3) continue;
    if (maj != major(aDev) || min != minor(aDev) || ino != aIno) continue;
    const long pid = std::strtol(pidText.c_str(), nullptr, 10);
    if (pid == aSelf) continue;
    std::string lock = (access == "READ" ? "a shared " : "an exclusive ");
    for (char& c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    lock += kind + " lock";
    if (pid <= 0) {
      holders.push_back("a program /proc/locks does not name (" + lock + ")");
      continue;
    }
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string comm;
    std::getline(std::ifstream(proc + "/comm"), comm);
    std::string user;
    struct stat st {};
    if (::stat(proc.c_str(), &st) == 0) {
      struct passwd pw {};
      struct passwd* found = nullptr;
      char buf[1024];
      user = ::getpwuid_r(st.st_uid, &pw, buf, sizeof buf, &found) == 0 && found ? std::string(found->pw_name)
                                                                                  : std::to_string(st.st_uid);
    }
    std::string who = "process " + std::to_string(pid);
    if (!comm.empty()) who += " (" + comm + (user.empty() ? "" : ", user " + user) + ")";
    holders.push_back(who + " holding " + lock);
  }
  if (holders.empty()) return "another program holds a lock on it, which /proc/locks does not show";
  std::string text = "it is locked by ";
  for (size_t i = 0; i < holders.size(); ++i) text += (i ? ", " : "") + holders[i];
  return text;
}

bool DirectoryOnlyThisUserCreatesIn(int aDirFd) {
  struct stat st {};
  return ::fstat(aDirFd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool DirectoryLetsOthersRename(int aDirFd) {
  struct stat st {};
  if (::fstat(aDirFd, &st) != 0 || !S_ISDIR(st.st_mode)) return true;
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return true;
  if (st.st_mode & S_ISVTX) return false;
  // With an ACL the group bits are its mask, which bounds every named entry.
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

void SweepLeftovers(int aDirFd, const std::function<bool(const UnicodeString& aName, pid_t& aPid)>& aIsLeftover,
                    const std::function<void(int aDirFd, const std::string& aName, const struct stat& aSt)>& aRemove,
                    bool aAnyOwner) noexcept {
  try {
    if (aDirFd < 0 || DirectoryLetsOthersRename(aDirFd)) return;
    const bool anyOwner = aAnyOwner && DirectoryOnlyThisUserCreatesIn(aDirFd);
    std::vector<std::string> names;
    const int listFd = ::dup(aDirFd);
    if (listFd < 0) return;
    DIR* d = ::fdopendir(listFd);
    if (!d) {
      ::close(listFd);
      return;
    }
    ::rewinddir(d);
    while (const dirent* e = ::readdir(d)) {
      pid_t pid = 0;
      if (aIsLeftover(FileNameFromSys(e->d_name), pid) && (pid == 0 || IsProcessGone(pid)))
        names.emplace_back(e->d_name);
    }
    ::closedir(d);
    for (const std::string& name : names) {
      struct stat st {};
      // Only what this user made: never another user's entry, whatever its name.
      if (::fstatat(aDirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || (st.st_uid != ::geteuid() && !anyOwner))
        continue;
      aRemove(aDirFd, name, st);
    }
  } catch (...) {
  }
}

void SweepLeftoverFiles(int aDirFd, const std::function<bool(const UnicodeString& aName, pid_t& aPid)>& aIsLeftover,
                        bool aAnyOwner) noexcept {
  SweepLeftovers(
      aDirFd, aIsLeftover,
      [](int aFd, const std::string& aName, const struct stat& aSt) {
        if (S_ISREG(aSt.st_mode)) ::unlinkat(aFd, aName.c_str(), 0);
      },
      aAnyOwner);
}

void RecoverSetAsideFile(const UnicodeString& aFileName, TFileEventer* aEventer) noexcept {
  try {
    UnicodeString dir, last;
    SplitName(aFileName, dir, last);
    if (last.empty() || IsDotEntry(last)) return;
    const TFd dirFd(::open(Sys(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.Get() < 0 || DirectoryLetsOthersRename(dirFd.Get())) return;
    const UnicodeString kept = KeptHead(last);
    const UnicodeString shown = PathAddBackslash(dir) + kept;
    struct stat st {};
    if (::fstatat(dirFd.Get(), Sys(kept).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid())
      return;
    struct stat file {};
    if (::fstatat(dirFd.Get(), Sys(last).c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
      if (aEventer) aEventer->EventRename(shown, aFileName);
      if (::renameat2(dirFd.Get(), Sys(kept).c_str(), dirFd.Get(), Sys(last).c_str(), RENAME_NOREPLACE) == 0)
        ::fsync(dirFd.Get());
    } else {
      if (aEventer) aEventer->EventFileDelete(shown);
      ::unlinkat(dirFd.Get(), Sys(kept).c_str(), 0);
    }
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------

TFileReplaceTarget::TFileReplaceTarget(const UnicodeString& aName, TFileReplaceMode aMode, TFileEventer* aEventer,
                                       TWrittenContent aContent)
    : f_Name(aName), f_Mode(aMode), f_Eventer(aEventer), f_Content(aContent) {
  try {
    Open();
  } catch (...) {
    CloseAll();
    throw;
  }
}

TFileReplaceTarget::~TFileReplaceTarget() {
  Restore();
  CloseAll();
}

UnicodeString TFileReplaceTarget::Path() const { return Shown(f_Base); }

UnicodeString TFileReplaceTarget::Shown(const UnicodeString& aName) const {
  return (f_DirPath == u"/" ? UnicodeString() : f_DirPath) + u"/" + aName;
}

void TFileReplaceTarget::CloseAll() noexcept {
  CloseFd(f_Fd);
  CloseFd(f_DirFd);
  CloseFd(f_NewFd);
}

void TFileReplaceTarget::Open() {
  const std::string name = Sys(f_Name);
  if (name.empty()) CheckFileOpenError(ENOENT, f_Name);
  if (f_Eventer) f_Eventer->EventFileOpen(f_Name);
  UnicodeString dir, last;
  SplitName(f_Name, dir, last);
  if (last.empty() || IsDotEntry(last)) CheckFileOpenError(EISDIR, f_Name);
  for (int attempt = 0; attempt < kOpenTries; ++attempt) {
    CloseAll();
    const TOpened opened = OpenInDirectory(dir, last);
    if (opened == TOpened::Done) return;
    if (opened == TOpened::Link && OpenThroughLink()) return;
    // Moved or replaced between the steps (or while the lock was awaited):
    // from the start.
  }
  CheckFileOpenError(EAGAIN, f_Name);
}

void TFileReplaceTarget::TookFile(int aFd) {
  f_Fd = aFd;
  if (::fstat(aFd, &f_St) != 0) CheckFileOpenError(Err(), f_Name);
  // What was opened, under the rule of the directory it lies in (a name
  // changed since it was looked at is seen here).
  CheckWriteEntry(f_Rule, f_St, f_Name);
  if (f_Mode == frm_Change) Lock();
}

TFileReplaceTarget::TOpened TFileReplaceTarget::OpenInDirectory(const UnicodeString& aDir, const UnicodeString& aLast) {
  TFd dirFd(::open(Sys(aDir).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.Get() < 0) CheckFileOpenError(Err(), f_Name);
  const std::string last = Sys(aLast);
  f_Rule = WriteDirectoryOf(dirFd.Get(), ShownDirectory(aDir));
  // Located without being opened, and held to the rule (a link to be
  // followed, a file to be written; what is not a regular file is refused
  // before anything could act on it).
  TFd located(::openat(dirFd.Get(), last.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  int fd = -1;
  if (located.Get() >= 0) {
    struct stat st {};
    if (::fstat(located.Get(), &st) != 0) CheckFileOpenError(Err(), f_Name);
    CheckWriteEntry(f_Rule, st, f_Name);
    if (S_ISLNK(st.st_mode)) return TOpened::Link;
    fd = ReopenDescriptor(located.Get(), O_RDONLY | O_NONBLOCK);
    // A file that may be replaced but not read still has attributes to keep.
    if (fd < 0 && errno == EACCES && f_Mode == frm_Rewrite) fd = located.Release();
    if (fd < 0) CheckFileOpenError(Err(), f_Name);
  } else if (errno != ENOENT) {
    CheckFileOpenError(Err(), f_Name);
  }
  if (fd < 0) {
    f_Exists = false;
  } else {
    TookFile(fd);
    // The name must still lead to the file opened (a lock may have been
    // awaited while another change replaced it).
    struct stat there {};
    if (::fstatat(dirFd.Get(), last.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(there, f_St))
      return TOpened::Retry;
    f_Exists = true;
  }
  std::string path;
  f_DirPath = KernelPathOf(dirFd.Get(), path) ? FileNameFromSys(path) : ShownDirectory(aDir);
  f_DirFd = dirFd.Release();
  f_Base = aLast;
  return TOpened::Done;
}

bool TFileReplaceTarget::OpenThroughLink() {
  // Located where the link leads (its kernel rules apply) without opening
  // it: a device there is never opened.
  TFd located(::open(Sys(f_Name).c_str(), O_PATH | O_CLOEXEC));
  if (located.Get() < 0) {
    const int e = Err();
    if (e != ENOENT) CheckFileOpenError(e, f_Name);
    OpenWhereMissing();
    return f_DirFd >= 0;
  }
  struct stat st {};
  if (::fstat(located.Get(), &st) != 0) CheckFileOpenError(Err(), f_Name);
  if (S_ISDIR(st.st_mode)) CheckFileOpenError(EISDIR, f_Name);
  if (!S_ISREG(st.st_mode)) RaiseNotRegularFile(f_Name, st.st_mode);
  if (!OpenDirectoryOf(located.Get(), st)) return false;
  int fd = ReopenDescriptor(located.Get(), O_RDONLY | O_NONBLOCK);
  if (fd < 0 && errno == EACCES && f_Mode == frm_Rewrite) fd = located.Release();
  if (fd < 0) CheckFileOpenError(Err(), f_Name);
  TookFile(fd);
  if (!SameFile(f_St, st)) return false;
  f_Exists = true;
  return true;
}

bool TFileReplaceTarget::OpenDirectoryOf(int aFd, const struct stat& aSt) {
  std::string base;
  f_DirFd = RealDirectoryOf(aFd, aSt, base);
  if (f_DirFd < 0) {
    if (!DescriptorPathsWork())
      throw EFileExceptionOpenError("file \"" + Sys(f_Name) +
                                        "\" is a link: replacing the file it leads to needs /proc, which is not "
                                        "mounted here",
                                    ENOSYS, f_Name);
    return false;
  }
  f_Rule = WriteDirectoryOf(f_DirFd, UnicodeString());
  f_DirPath = f_Rule.Shown;
  f_Base = FileNameFromSys(base);
  return true;
}

void TFileReplaceTarget::OpenWhereMissing() {
  UnicodeString dir, last;
  SplitName(f_Name, dir, last);
  const int dirFd = ::open(Sys(dir).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) CheckFileOpenError(Err(), f_Name);
  TFd guard(dirFd);
  struct stat st {};
  f_Rule = WriteDirectoryOf(dirFd, ShownDirectory(dir));
  if (::fstatat(dirFd, Sys(last).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    CheckWriteEntry(f_Rule, st, f_Name);
    if (S_ISLNK(st.st_mode)) {
      // A link to a file not there yet: the kernel makes the file where it
      // leads, under its own rules; then it is opened as any other file.
      const int fd = ::openat(dirFd, Sys(last).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                              kNewFileMode);
      if (fd < 0) CheckFileOpenError(Err(), f_Name);
      ::close(fd);
    }
    return;  // something is there now: opened again
  }
  if (errno != ENOENT) CheckFileOpenError(Err(), f_Name);
  std::string path;
  f_DirPath = KernelPathOf(dirFd, path) ? FileNameFromSys(path) : ShownDirectory(dir);
  f_Base = last;
  f_Exists = false;
  f_DirFd = guard.Release();
}

void TFileReplaceTarget::Lock() {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (::flock(f_Fd, LOCK_EX | LOCK_NB) == 0) return;
    const int e = Err();
    if (e == EINTR) continue;
    // Where the file system has no locks, the check before the rename still
    // refuses a change made meanwhile.
    if (e == ENOLCK || e == EOPNOTSUPP || e == EINVAL) return;
    if (e != EWOULDBLOCK) CheckFileLockError(e, f_Name);
    if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(g_LockWaitMs.load())) {
      const std::string holders = LockHoldersText(f_St.st_dev, f_St.st_ino, ::getpid());
      throw EFileLockedByOther("error [" + std::to_string(e) + "] of locking file \"" + Sys(f_Name) + "\": " +
                                   holders + "; wait until it has finished, or end it, then try again",
                               e, f_Name, holders);
    }
    SleepMs(kLockPollMs);
  }
}

RawByteString TFileReplaceTarget::ReadContent() const {
  RawByteString content;
  if (!f_Exists) return content;
  char buf[16384];
  for (off_t pos = 0;;) {
    const ssize_t n = ::pread(f_Fd, buf, sizeof buf, pos);
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseFileReadError(Err(), f_Name);
    }
    if (n == 0) return content;
    content.append(buf, static_cast<size_t>(n));
    pos += n;
  }
}

int TFileReplaceTarget::OpenForReading() const {
  if (!f_Exists) CheckFileOpenError(ENOENT, f_Name);
  // The very file opened; its reads start where this one's offset is, which
  // nothing else moves (ReadContent reads at given offsets).
  const int fd = ::fcntl(f_Fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) CheckFileOpenError(Err(), f_Name);
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    const int e = Err();
    ::close(fd);
    CheckFileOpenError(e, f_Name);
  }
  return fd;
}

template <class F>
void TFileReplaceTarget::AsStep(F&& aStep) {
  try {
    aStep();
  } catch (EFileException& e) {
    // Whatever the step's own message names, the failure is this file's.
    e.SetFile(Path());
    throw;
  }
}

void TFileReplaceTarget::Sweep() const noexcept {
  const int listFd = ::openat(f_DirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return;
  const UnicodeString staged = StagedHead(f_Base), kept = KeptHead(f_Base);
  SweepLeftoverFiles(listFd, [&](const UnicodeString& aName, pid_t& aPid) {
    if (aName == staged) {
      // The one fixed twin name of earlier builds' saves.
      aPid = 0;
      return true;
    }
    return IsOwnedName(aName, staged, aPid) || IsOwnedName(aName, kept, aPid);
  }, /*aAnyOwner=*/true);
  ::close(listFd);
}

void TFileReplaceTarget::CreateStaged() {
  for (int attempt = 0; attempt < kNameTries; ++attempt) {
    const UnicodeString staged = StagedHead(f_Base) + u"." + MakeOwnedUniquePart();
    if (f_Eventer) f_Eventer->EventFileOpen(Shown(staged));
    const int fd = ::openat(f_DirFd, Sys(staged).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            kNewFileMode);
    if (fd >= 0) {
      TookStaged(fd, staged);
      return;
    }
    if (errno != EEXIST) CheckFileCreateError(Err(), Shown(staged));
  }
  CheckFileCreateError(EEXIST, Path());
}

void TFileReplaceTarget::TookStaged(int aFd, const UnicodeString& aName) {
  f_NewFd = aFd;
  f_Staged = aName;
  if (::fstat(aFd, &f_NewSt) != 0) CheckFileGetAttrError(Err(), Shown(aName));
}

void TFileReplaceTarget::KeepAttributes() {
  const UnicodeString shown = Shown(f_Staged);
  if (!f_Exists) {
    // Owner-only, whatever the umask.
    if (f_Eventer) f_Eventer->EventAttrSet(shown, static_cast<int32_t>(kNewFileMode));
    if (::fchmod(f_NewFd, kNewFileMode) != 0) CheckFileSetAttrError(Err(), shown);
  } else {
    // A secret where others change the directory ends owner-only, with no
    // ACL that reaches further.
    const mode_t mode = WrittenMode(f_Rule, f_Content, f_St.st_mode & 07777);
    TAclHandle acl;
    if (mode == (f_St.st_mode & 07777)) CheckFileAclError(ReadAccessAcl(f_Fd, acl), Path());
    // Owner first: a change of owner may clear the set-id bits of the mode.
    if (f_Eventer) f_Eventer->EventAttrSet(shown, static_cast<int32_t>(mode));
    if ((f_NewSt.st_uid != f_St.st_uid || f_NewSt.st_gid != f_St.st_gid) &&
        ::fchown(f_NewFd, f_St.st_uid, f_St.st_gid) != 0)
      CheckFileOwnerError(Err(), Path());
    // Extended attributes after the owner, whose change may drop some.
    std::vector<std::pair<std::string, std::string>> attrs;
    CheckFileGetAttrError(ReadExtendedAttributes(f_Fd, attrs), Path());
    if (f_Eventer && !attrs.empty()) f_Eventer->EventAttrSet(shown, static_cast<int32_t>(mode));
    CheckFileSetAttrError(WriteExtendedAttributes(f_NewFd, attrs), shown);
    // Then the ACL, which may widen the permissions: only to what they become.
    if (f_Eventer) f_Eventer->EventAttrSet(shown, static_cast<int32_t>(mode));
    CheckFileAclError(SetAccessAcl(f_NewFd, acl, mode), Path());
    if (f_Eventer) f_Eventer->EventAttrSet(shown, static_cast<int32_t>(mode));
    if (::fchmod(f_NewFd, mode) != 0) CheckFileSetAttrError(Err(), shown);
  }
  if (f_Eventer) f_Eventer->EventFlush(shown);
  if (::fsync(f_NewFd) != 0) CheckFileWriteError(Err(), shown);
  // The staged copy is whole: nothing more is written to it.
  if (f_Eventer) f_Eventer->EventFileClose(shown);
}

void TFileReplaceTarget::Stage(std::string_view aContent) {
  AsStep([&] {
    if (f_NewFd >= 0 || f_InPlace) throw Exception("The new content of \"" + Sys(Path()) + "\" is staged already");
    Sweep();
    CreateStaged();
    if (f_Eventer) f_Eventer->EventWrite(Shown(f_Staged), static_cast<int32_t>(aContent.size()));
    CheckFileWriteError(WriteDescriptorAll(f_NewFd, aContent.data(), aContent.size()), Shown(f_Staged));
    KeepAttributes();
  });
}

void TFileReplaceTarget::StageFrom(int aFromDirFd, const UnicodeString& aName, const UnicodeString& aShownFrom) {
  AsStep([&] {
    if (f_NewFd >= 0 || f_InPlace) throw Exception("The new content of \"" + Sys(Path()) + "\" is staged already");
    Sweep();
    if (f_Eventer) f_Eventer->EventFileOpen(aShownFrom);
    TFd from(::openat(aFromDirFd, Sys(aName).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (from.Get() < 0) CheckFileOpenError(Err(), aShownFrom);
    struct stat st {};
    if (::fstat(from.Get(), &st) != 0) CheckFileGetAttrError(Err(), aShownFrom);
    if (!S_ISREG(st.st_mode)) CheckFileOpenError(EINVAL, aShownFrom);
    for (int attempt = 0; attempt < kNameTries && f_NewFd < 0; ++attempt) {
      const UnicodeString staged = StagedHead(f_Base) + u"." + MakeOwnedUniquePart();
      if (f_Eventer) f_Eventer->EventRename(aShownFrom, Shown(staged));
      // On one file system the file written is the one put in place.
      if (::renameat2(aFromDirFd, Sys(aName).c_str(), f_DirFd, Sys(staged).c_str(), RENAME_NOREPLACE) == 0) {
        TookStaged(from.Release(), staged);
        break;
      }
      const int e = Err();
      if (e == EEXIST) continue;
      if (e != EXDEV && e != EINVAL) CheckFileRenameError(e, aShownFrom, Shown(staged));
      // Another file system: a copy of it, made new there.
      CreateStaged();
      CheckFileWriteError(CopyDescriptorContents(from.Get(), f_NewFd, aShownFrom, Shown(f_Staged), f_Eventer),
                          Shown(f_Staged));
    }
    if (f_NewFd < 0) CheckFileCreateError(EEXIST, Path());
    KeepAttributes();
  });
}

void TFileReplaceTarget::PutInPlace(bool aKeepOld) {
  AsStep([&] {
    if (f_NewFd < 0 || f_InPlace) throw Exception("Nothing of \"" + Sys(Path()) + "\" is staged to put in place");
    if (aKeepOld && f_Exists) {
      const std::string old = Sys(DescriptorPath(f_Fd));
      for (int attempt = 0; attempt < kNameTries && f_Kept.empty(); ++attempt) {
        const UnicodeString kept = KeptHead(f_Base) + u"." + MakeOwnedUniquePart();
        if (f_Eventer) f_Eventer->EventRename(Path(), Shown(kept));
        // A second link to exactly the file opened.
        if (::linkat(AT_FDCWD, old.c_str(), f_DirFd, Sys(kept).c_str(), AT_SYMLINK_FOLLOW) == 0) {
          f_Kept = kept;
        } else if (errno != EEXIST) {
          CheckFileRenameError(Err(), Path(), Shown(kept));
        }
      }
      if (f_Kept.empty()) CheckFileRenameError(EEXIST, Path(), Path());
    }
    if (f_Mode == frm_Change) {
      struct stat st {};
      const bool there = ::fstatat(f_DirFd, Sys(f_Base).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (!there && errno != ENOENT) CheckFileGetAttrError(Err(), Path());
      if (f_Exists ? !(there && SameFile(st, f_St)) : there)
        throw EFileChangedMeanwhile("file \"" + Sys(Path()) +
                                        "\" was changed by another program while this change was being made; "
                                        "nothing was written",
                                    ESTALE, Path());
    }
    if (f_Eventer) f_Eventer->EventRename(Shown(f_Staged), Path());
    // A file that was not there must not take the place of one made meanwhile.
    const unsigned flags = f_Mode == frm_Change && !f_Exists ? RENAME_NOREPLACE : 0;
    int rc = ::renameat2(f_DirFd, Sys(f_Staged).c_str(), f_DirFd, Sys(f_Base).c_str(), flags);
    // A file system that cannot refuse atomically: the check above stands.
    if (rc != 0 && flags != 0 && errno == EINVAL)
      rc = ::renameat(f_DirFd, Sys(f_Staged).c_str(), f_DirFd, Sys(f_Base).c_str());
    if (rc != 0) CheckFileRenameError(Err(), Shown(f_Staged), Path());
    f_InPlace = true;
    SyncDirectory();
    if (f_Exists && f_St.st_nlink > 1) {
      const std::string others = std::to_string(f_St.st_nlink - 1);
      Notice("file \"" + Sys(f_Name) + "\" was replaced under this name only: its " + others + " other name" +
             (f_St.st_nlink > 2 ? "s" : "") + " (hard links) still show the old content");
    }
  });
}

void TFileReplaceTarget::Replace(std::string_view aContent) {
  try {
    Stage(aContent);
    PutInPlace(false);
  } catch (...) {
    Restore();
    throw;
  }
  Finish();
}

bool TFileReplaceTarget::NameIs(const UnicodeString& aName, dev_t aDev, ino_t aIno) const {
  struct stat st {};
  return ::fstatat(f_DirFd, Sys(aName).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == aDev &&
         st.st_ino == aIno;
}

void TFileReplaceTarget::RemoveIfStill(const UnicodeString& aName, dev_t aDev, ino_t aIno) const noexcept {
  if (NameIs(aName, aDev, aIno)) ::unlinkat(f_DirFd, Sys(aName).c_str(), 0);
}

void TFileReplaceTarget::SyncDirectory() const noexcept {
  const int fd = ::openat(f_DirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void TFileReplaceTarget::Finish() noexcept {
  if (f_DirFd < 0) return;
  try {
    if (!f_Kept.empty()) RemoveIfStill(f_Kept, f_St.st_dev, f_St.st_ino);
  } catch (...) {
  }
  f_Kept.clear();
  f_Staged.clear();
  f_InPlace = false;
  CloseFd(f_NewFd);
}

void TFileReplaceTarget::Restore() noexcept {
  if (f_DirFd < 0) return;
  try {
    if (f_InPlace) {
      // Only while the name still holds the new file: a later change of
      // someone else stays.
      if (NameIs(f_Base, f_NewSt.st_dev, f_NewSt.st_ino)) {
        if (!f_Kept.empty() && NameIs(f_Kept, f_St.st_dev, f_St.st_ino)) {
          if (::renameat(f_DirFd, Sys(f_Kept).c_str(), f_DirFd, Sys(f_Base).c_str()) == 0) f_Kept.clear();
        } else if (!f_Exists) {
          ::unlinkat(f_DirFd, Sys(f_Base).c_str(), 0);
        }
      }
      SyncDirectory();
    } else if (!f_Staged.empty()) {
      RemoveIfStill(f_Staged, f_NewSt.st_dev, f_NewSt.st_ino);
    }
  } catch (...) {
  }
  Finish();
}

}  // namespace qev
