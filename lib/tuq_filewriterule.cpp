#include "lib/tuq_filewriterule.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "lib/tuq_bytenames.h"

namespace qev {

namespace {

constexpr int kTries = 16;
// As many links as the kernel follows in one name.
constexpr int kMaxLinks = 40;
// Directories one name may make (a name taken meanwhile is looked at again).
constexpr int kMaxMade = 256;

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
  return UserNameText(aUid);
}

bool TrustedOwner(uid_t aUid) { return aUid == ::geteuid() || aUid == 0; }

// Whether someone but this user and root may change the entries of the
// directory aSt describes, and why.
bool OthersChange(const struct stat& aSt, std::string* aWhy) {
  std::string why;
  if (!TrustedOwner(aSt.st_uid)) {
    why = "belongs to user " + UserName(aSt.st_uid);
  } else if (aSt.st_mode & S_IWOTH) {
    why = std::string("is writable by others") + (aSt.st_mode & S_ISVTX ? " (sticky)" : "");
  } else if (aSt.st_mode & S_IWGRP) {
    // With an ACL the group bits are its mask, which bounds every named entry.
    why = "is writable by its group";
  }
  if (aWhy) *aWhy = why;
  return !why.empty();
}

const char* const kReadAdviceOwner = "make the file yours, or move it to a directory only you can change";
// What stands where another user may add entries: a rename keeps a file's
// owner and its links, so neither says who put it there.
const char* const kPlacedByAnyone = "another user may have put it there (a rename keeps a file's owner)";
const char* const kUseOwnDirectory = "use a directory only you (and root) can change";
const char* const kLinkPlacedByAnyone = "it is a link another user may have put there (a rename keeps a link's owner)";

[[noreturn]] void Refuse(const TWriteDirectory& aDir, const std::string& aWhat, const UnicodeString& aFile,
                         TFileUse aUse, const char* aAdvice = nullptr) {
  if (aUse == fu_Read)
    throw EFileReadRefused("file \"" + FileNameShown(aFile) + "\" is not read: " + aWhat + ", and directory " +
                               FileNameShown(aDir.Shown) + " " + aDir.Why + "; " +
                               (aAdvice ? aAdvice : kReadAdviceOwner),
                           EACCES, aFile);
  throw EFileWriteRefused("file \"" + FileNameShown(aFile) + "\" is not written: " + aWhat + ", and directory " +
                              FileNameShown(aDir.Shown) + " " + aDir.Why + "; " +
                              (aAdvice ? aAdvice : "move the file, or make the directory yours"),
                          EACCES, aFile);
}

void CheckEntry(const TWriteDirectory& aDir, const struct stat& aSt, const UnicodeString& aFile, TFileUse aUse) {
  if (S_ISLNK(aSt.st_mode)) {
    if (aDir.OthersChange && !TrustedOwner(aSt.st_uid))
      Refuse(aDir, "it is a link of user " + UserName(aSt.st_uid), aFile, aUse);
    // A link of ours or root's may have been renamed onto the name as well.
    if (aDir.OthersChange && aUse == fu_Read) Refuse(aDir, kLinkPlacedByAnyone, aFile, aUse, kUseOwnDirectory);
    return;
  }
  if (S_ISDIR(aSt.st_mode)) CheckFileOpenError(EISDIR, aFile);
  if (!S_ISREG(aSt.st_mode)) RaiseNotRegularFile(aFile, aSt.st_mode);
  if (!aDir.OthersChange) return;
  if (aUse == fu_Read) {
    if (!TrustedOwner(aSt.st_uid)) Refuse(aDir, "it belongs to user " + UserName(aSt.st_uid), aFile, aUse);
    // What others may write is theirs as much as its owner's. With an ACL
    // the group bits are its mask, which bounds every named entry.
    if (aSt.st_mode & (S_IWGRP | S_IWOTH))
      Refuse(aDir, aSt.st_mode & S_IWOTH ? "it is writable by others" : "it is writable by its group", aFile, aUse,
             "take write access away from everyone but its owner (chmod go-w, and no ACL entry that grants it), "
             "or move it to a directory only you can change");
    // A second name of some file (where protected_hardlinks is off anyone
    // may make one of any file they can see) is judged as writing judges it.
    if (aSt.st_nlink > 1)
      Refuse(aDir, "it has other names (hard links)", aFile, aUse,
             "give it only this name (a copy, not a link), or move it to a directory only you can change");
    // Another user may rename any file they can reach (root's or ours
    // included) onto the name: a rename keeps the owner and the links, so
    // nothing found here says who put it there.
    Refuse(aDir, kPlacedByAnyone, aFile, aUse, kUseOwnDirectory);
  }
  if (aSt.st_uid != ::geteuid()) Refuse(aDir, "it belongs to user " + UserName(aSt.st_uid), aFile, aUse);
  if (aSt.st_nlink > 1) Refuse(aDir, "it has other names (hard links)", aFile, aUse);
}

// The text of the link open as aLinkFd (O_PATH|O_NOFOLLOW): read from that
// very descriptor, never by its name.
bool LinkText(int aLinkFd, std::string& aText) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(aLinkFd, "", buf.data(), buf.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      aText = std::move(buf);
      return true;
    }
    buf.resize(buf.size() * 2);
  }
}

// Takes the next component off aRest (slashes before it dropped); false
// when none is left.
bool NextComponent(std::string& aRest, std::string& aComp) {
  const size_t b = aRest.find_first_not_of('/');
  if (b == std::string::npos) {
    aRest.clear();
    return false;
  }
  const size_t e = aRest.find('/', b);
  aComp = aRest.substr(b, e == std::string::npos ? std::string::npos : e - b);
  aRest = e == std::string::npos ? std::string() : aRest.substr(e);
  return true;
}

int OpenRoot(bool aAbsolute) {
  return ::openat(AT_FDCWD, aAbsolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// The directory part of a name as given, absolute, for messages where /proc
// cannot say where a directory is.
UnicodeString GivenDirectory(const UnicodeString& aFile) {
  UnicodeString dir, last;
  SplitName(aFile, dir, last);
  UnicodeString d = ExpandFileName(dir);
  while (d.size() > 1 && d.back() == u'/') d.pop_back();
  return d;
}

// What the walk stopped at: the directory of the last component, its name
// and what stands there (-1: nothing).
struct TWalkEnd {
  int DirFd = -1;
  std::string Last;
  int EntryFd = -1;
  struct stat St {};
};

// The first step of a walk that another user could have changed: an entry
// on the way (a directory or a link it went through, or a name missing
// there) that they may rename or remove, so that what lies beyond it may be
// anything of theirs choosing, or nothing.
struct TExposure {
  bool Exposed = false;
  TWriteDirectory Dir;      // the directory they change (Why says how)
  UnicodeString Entry;      // the entry, as the user would find it
  std::string EntryWhy;     // how the entry is theirs to change (empty: the directory lets them)
  bool Missing = false;     // nothing stood at the name
};

// Judges the step from the directory aDirFd through its entry aEntry
// (aEntrySt; null when nothing is there); the first step another user could
// have changed is kept in aX.
void JudgeStep(int aDirFd, const UnicodeString& aEntry, const struct stat* aEntrySt, const UnicodeString& aFile,
               TExposure& aX) {
  if (aX.Exposed) return;
  struct stat dirSt {};
  std::string entryWhy;
  if (::fstat(aDirFd, &dirSt) != 0) {
    entryWhy = "cannot be examined";
  } else if (!OthersChange(dirSt, nullptr)) {
    return;
  } else if (TrustedOwner(dirSt.st_uid) && (dirSt.st_mode & S_ISVTX)) {
    // Sticky: only an entry's owner (besides the directory's and root) may
    // rename or remove it, and a name left free is free for anyone alike.
    if (!aEntrySt || TrustedOwner(aEntrySt->st_uid)) return;
    entryWhy = "belongs to user " + UserName(aEntrySt->st_uid);
  }
  aX.Exposed = true;
  aX.Dir = WriteDirectoryOf(aDirFd, GivenDirectory(aFile));
  aX.Entry = aEntry;
  aX.EntryWhy = entryWhy;
  aX.Missing = aEntrySt == nullptr;
}

// The entry aComp of the directory aDirFd, for messages.
UnicodeString EntryShown(int aDirFd, const std::string& aComp, const UnicodeString& aFile) {
  std::string path;
  UnicodeString dir = KernelPathOf(aDirFd, path) ? FileNameFromSys(path) : GivenDirectory(aFile);
  if (dir != u"/") dir += u'/';
  return dir + FileNameFromSys(aComp);
}

// A read, a presence test or a write whose way another user could have
// changed: what lies beyond may be anything of their choosing.
[[noreturn]] void RefuseExposed(const TExposure& aX, const UnicodeString& aFile, TFileUse aUse) {
  std::string what = "\"" + FileNameShown(aX.Entry) + "\" on its way ";
  if (aX.Missing) what += "is not there, and others may rename entries onto its name or away from it";
  else if (!aX.EntryWhy.empty()) what += aX.EntryWhy;
  else what += "may be renamed or removed by others";
  Refuse(aX.Dir, what, aFile, aUse, "use a path where only you (and root) can change every directory on the way");
}

// Walks aName (see ResolveName). With aEnd, stops at the last component and
// fills it (returns -1); without, walks to the end and returns the
// directory reached.
int Walk(const std::string& aName, unsigned aFlags, TFileUse aUse, const UnicodeString& aFile, TWalkEnd* aEnd,
         TExposure& aX) {
  if (aName.empty()) CheckFileOpenError(ENOENT, aFile);
  // Every step but the one to the last component is judged: neither a read
  // nor a write goes further than a step another user could have changed.
  const auto judge = [&](int aDirFd, const UnicodeString& aEntry, const struct stat* aEntrySt) {
    JudgeStep(aDirFd, aEntry, aEntrySt, aFile, aX);
    if (aX.Exposed) RefuseExposed(aX, aFile, aUse);
  };
  TFd cur(OpenRoot(aName[0] == '/'));
  if (cur.Get() < 0) CheckFileOpenError(Err(), aFile);
  std::string rest = aName;
  int links = 0, made = 0;
  for (;;) {
    std::string comp;
    if (!NextComponent(rest, comp)) {
      // The name ends at a directory.
      if (aEnd) CheckFileOpenError(EISDIR, aFile);
      return cur.Release();
    }
    const bool last = aEnd && rest.empty();
    if (comp == "." || comp == "..") {
      if (last) CheckFileOpenError(EISDIR, aFile);
      if (comp == "..") {
        // Followed as the kernel follows it: to where the directory is now,
        // which is as safe as the step that could move it there.
        const int up = ::openat(cur.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (up < 0) CheckFileOpenError(Err(), aFile);
        TFd from(cur.Release());
        cur.Reset(up);
        struct stat fromSt {};
        std::string fromPath;
        if (::fstat(from.Get(), &fromSt) != 0) CheckFileOpenError(Err(), aFile);
        judge(cur.Get(), KernelPathOf(from.Get(), fromPath) ? FileNameFromSys(fromPath) : aFile, &fromSt);
      }
      continue;
    }
    TFd entry(::openat(cur.Get(), comp.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (entry.Get() < 0) {
      const int e = Err();
      if (e == ENOENT && last) {
        aEnd->DirFd = cur.Release();
        aEnd->Last = comp;
        return -1;
      }
      if (e == ENOENT && (aFlags & rsv_MakeDirs) && ++made <= kMaxMade) {
        // Nothing is made where what is made could be renamed away.
        judge(cur.Get(), EntryShown(cur.Get(), comp, aFile), nullptr);
        if (::mkdirat(cur.Get(), comp.c_str(), kNewDirMode) != 0 && errno != EEXIST)
          CheckDirectoryCreateError(Err(), aFile);
        rest = "/" + comp + rest;  // looked at again as anything found there is
        continue;
      }
      // A directory missing on the way tells nothing where another user
      // could have renamed it away.
      if (e == ENOENT) judge(cur.Get(), EntryShown(cur.Get(), comp, aFile), nullptr);
      CheckFileOpenError(e, aFile);
    }
    if (::fstat(entry.Get(), &st) != 0) CheckFileOpenError(Err(), aFile);
    if (!last && !S_ISLNK(st.st_mode)) judge(cur.Get(), EntryShown(cur.Get(), comp, aFile), &st);
    if (S_ISLNK(st.st_mode)) {
      if (last && !(aFlags & rsv_FollowLast)) {
        aEnd->DirFd = cur.Release();
        aEnd->Last = comp;
        aEnd->EntryFd = entry.Release();
        aEnd->St = st;
        return -1;
      }
      struct stat dirSt {};
      if (::fstat(cur.Get(), &dirSt) != 0) CheckFileOpenError(Err(), aFile);
      // Where another user may add entries, a link is never followed: theirs
      // leads where they chose, and one of ours or root's may have been
      // renamed there (a rename keeps its owner).
      const bool othersChange = OthersChange(dirSt, nullptr);
      if (othersChange) {
        const TWriteDirectory rule = WriteDirectoryOf(cur.Get(), GivenDirectory(aFile));
        std::string what = "it is a link";
        if (!last) {
          // Appended piece by piece: GCC 12 takes a chain of + on a temporary
          // for an overlapping copy (-Wrestrict) in an optimised build.
          what = "\"";
          what += FileNameShown(EntryShown(cur.Get(), comp, aFile));
          what += "\" on its way is a link";
        }
        if (!TrustedOwner(st.st_uid)) Refuse(rule, what + " of user " + UserName(st.st_uid), aFile, aUse);
        Refuse(
            rule, what + " another user may have put there (a rename keeps a link's owner)", aFile, aUse,
            aUse == fu_Read ? kUseOwnDirectory : "name the file itself, in a directory only you (and root) can change");
      }
      if (!last) judge(cur.Get(), EntryShown(cur.Get(), comp, aFile), &st);
      if (++links > kMaxLinks) CheckFileOpenError(ELOOP, aFile);
      if (!othersChange && OnProcfs(cur.Get())) {
        // The kernel's own links (/proc/self, /proc/self/fd/N) lead to what
        // they stand for, which their text may not name any more (a pipe, a
        // removed file): followed as the kernel follows them, the last one
        // too, which is then the entry handed back.
        TFd to(::openat(cur.Get(), comp.c_str(), O_PATH | O_CLOEXEC));
        if (to.Get() < 0) CheckFileOpenError(Err(), aFile);
        if (::fstat(to.Get(), &st) != 0) CheckFileOpenError(Err(), aFile);
        if (last) {
          aEnd->DirFd = cur.Release();
          aEnd->Last = comp;
          aEnd->EntryFd = to.Release();
          aEnd->St = st;
          return -1;
        }
        if (!S_ISDIR(st.st_mode)) CheckFileOpenError(ENOTDIR, aFile);
        cur.Reset(to.Release());
        continue;
      }
      std::string target;
      if (!LinkText(entry.Get(), target)) CheckFileOpenError(Err(), aFile);
      if (target.empty()) CheckFileOpenError(ENOENT, aFile);
      if (target[0] == '/') {
        cur.Reset(OpenRoot(true));
        if (cur.Get() < 0) CheckFileOpenError(Err(), aFile);
      }
      // Resolved on from the link's own directory (or the root).
      rest = target + rest;
      continue;
    }
    if (last) {
      aEnd->DirFd = cur.Release();
      aEnd->Last = comp;
      aEnd->EntryFd = entry.Release();
      aEnd->St = st;
      return -1;
    }
    if (!S_ISDIR(st.st_mode)) CheckFileOpenError(ENOTDIR, aFile);
    cur.Reset(entry.Release());
  }
}

}  // namespace

bool OnProcfs(int aFd) {
  struct statfs fs {};
  return ::fstatfs(aFd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}


// ---------------------------------------------------------------------------
// TResolvedName

TResolvedName::TResolvedName(TResolvedName&& aOther) noexcept { *this = std::move(aOther); }

TResolvedName& TResolvedName::operator=(TResolvedName&& aOther) noexcept {
  if (this == &aOther) return *this;
  Close();
  f_DirFd = std::exchange(aOther.f_DirFd, -1);
  f_EntryFd = std::exchange(aOther.f_EntryFd, -1);
  f_Last = std::move(aOther.f_Last);
  f_St = aOther.f_St;
  f_Rule = std::move(aOther.f_Rule);
  return *this;
}

TResolvedName::~TResolvedName() { Close(); }

void TResolvedName::Close() noexcept {
  if (f_DirFd >= 0) ::close(f_DirFd);
  if (f_EntryFd >= 0) ::close(f_EntryFd);
  f_DirFd = f_EntryFd = -1;
}

UnicodeString TResolvedName::Shown() const {
  return (f_Rule.Shown == u"/" ? UnicodeString() : f_Rule.Shown) + u"/" + FileNameFromSys(f_Last);
}

int TResolvedName::ReleaseDir() { return std::exchange(f_DirFd, -1); }
int TResolvedName::ReleaseEntry() { return std::exchange(f_EntryFd, -1); }

bool TResolvedName::Refresh() {
  if (f_EntryFd < 0) return true;
  return ::fstat(f_EntryFd, &f_St) == 0;
}

void ResolveName(const std::string& aName, unsigned aFlags, TFileUse aUse, const UnicodeString& aFile,
                 TResolvedName& aOut) {
  aOut.Close();
  aOut.f_St = {};
  TWalkEnd end;
  TExposure x;
  try {
    Walk(aName, aFlags, aUse, aFile, &end, x);
  } catch (...) {
    if (end.DirFd >= 0) ::close(end.DirFd);
    if (end.EntryFd >= 0) ::close(end.EntryFd);
    throw;
  }
  aOut.f_DirFd = end.DirFd;
  aOut.f_EntryFd = end.EntryFd;
  aOut.f_Last = std::move(end.Last);
  aOut.f_St = end.St;
  aOut.f_Rule = WriteDirectoryOf(aOut.f_DirFd, GivenDirectory(aFile));
}

int ResolveDirectory(const std::string& aName, unsigned aFlags, TFileUse aUse, const UnicodeString& aFile,
                     TWriteDirectory* aRule) {
  TExposure x;
  const int fd = Walk(aName, aFlags, aUse, aFile, nullptr, x);
  if (aRule) *aRule = WriteDirectoryOf(fd, ExpandFileName(aFile));
  return fd;
}

// ---------------------------------------------------------------------------
// The rule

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

TWriteDirectory WriteDirectoryOf(int aDirFd, const UnicodeString& aGiven) {
  TWriteDirectory d;
  std::string path;
  d.Shown = KernelPathOf(aDirFd, path) ? FileNameFromSys(path) : aGiven;
  struct stat st {};
  if (::fstat(aDirFd, &st) != 0) {
    d.Why = "cannot be examined (" + SystemErrorText(Err()) + ")";
  } else {
    d.OthersChange = OthersChange(st, &d.Why);
    d.OthersRename = DirectoryLetsOthersRename(aDirFd);
  }
  return d;
}

void CheckWriteEntry(const TWriteDirectory& aDir, const struct stat& aSt, const UnicodeString& aFile) {
  CheckEntry(aDir, aSt, aFile, fu_Write);
}

void CheckReadEntry(const TWriteDirectory& aDir, const struct stat& aSt, const UnicodeString& aFile) {
  CheckEntry(aDir, aSt, aFile, fu_Read);
}

mode_t WrittenMode(const TWriteDirectory& aDir, TWrittenContent aContent, mode_t aMode) {
  // A password is its owner's alone, whatever mode the file had.
  if (aContent == wcn_Secret) return aMode & S_IRWXU;
  if (!aDir.OthersChange) return aMode;
  // There a file others could write would not be trusted when read again.
  return aMode & ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
}

int OpenOwnSubdirectory(int aDirFd, const std::string& aName, const UnicodeString& aShown, TWriteDirectory& aRule) {
  if (aName.empty() || IsDotEntry(std::string_view(aName)) || aName.find('/') != std::string::npos)
    CheckDirectoryCreateError(EINVAL, aShown);
  for (int attempt = 0; attempt < kTries; ++attempt) {
    TFd entry(::openat(aDirFd, aName.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (entry.Get() < 0) {
      if (errno != ENOENT) CheckDirectoryCreateError(Err(), aShown);
      if (::mkdirat(aDirFd, aName.c_str(), kNewDirMode) != 0 && errno != EEXIST)
        CheckDirectoryCreateError(Err(), aShown);
      continue;  // looked at as anything found there is
    }
    struct stat st {};
    if (::fstat(entry.Get(), &st) != 0) CheckDirectoryCreateError(Err(), aShown);
    if (aRule.OthersChange) {
      // Another user may have made it beforehand, to take away or read
      // what is put there.
      const char* const kAdvice = "remove it (it is made anew), or make it yours and writable by you only";
      std::string why;
      if (S_ISLNK(st.st_mode)) why = "it is a link";
      else if (!TrustedOwner(st.st_uid)) why = "it belongs to user " + UserName(st.st_uid);
      else if (S_ISDIR(st.st_mode) && (st.st_mode & S_IWOTH)) why = "it is writable by others";
      else if (S_ISDIR(st.st_mode) && (st.st_mode & S_IWGRP)) why = "it is writable by its group";
      if (!why.empty())
        throw EFileWriteRefused("directory \"" + FileNameShown(aShown) + "\" is not used: " + why +
                                    ", and directory " + FileNameShown(aRule.Shown) + " " + aRule.Why + "; " +
                                    kAdvice,
                                EACCES, aShown);
    } else if (S_ISLNK(st.st_mode)) {
      entry.Reset(::openat(aDirFd, aName.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (entry.Get() < 0 || ::fstat(entry.Get(), &st) != 0) CheckDirectoryCreateError(Err(), aShown);
    }
    if (!S_ISDIR(st.st_mode)) CheckDirectoryCreateError(ENOTDIR, aShown);
    TWriteDirectory rule = WriteDirectoryOf(entry.Get(), aShown);
    if (aRule.OthersRename && !rule.OthersChange) {
      // Others may rename it away and put another in its place.
      rule.OthersChange = rule.OthersRename = true;
      rule.Why = "lies in directory " + FileNameShown(aRule.Shown) + ", which " + aRule.Why;
    }
    aRule = std::move(rule);
    return entry.Release();
  }
  CheckDirectoryCreateError(EAGAIN, aShown);
  return -1;
}

int ReopenDescriptor(int aPathFd, int aFlags) {
  const std::string proc = "/proc/self/fd/" + std::to_string(aPathFd);
  return ::open(proc.c_str(), (aFlags & ~(O_CREAT | O_EXCL | O_NOFOLLOW)) | O_CLOEXEC | O_NOCTTY);
}

namespace {

// Whether aSt is the file the descriptor aFd is open on (a file this
// process opened before is the one it made or judged then).
bool SameFileAs(const struct stat& aSt, int aFd) {
  struct stat held {};
  return aFd >= 0 && ::fstat(aFd, &held) == 0 && held.st_dev == aSt.st_dev && held.st_ino == aSt.st_ino;
}

// aName opened with aFlags (the access, and O_APPEND or O_TRUNC to make it
// new (0600, O_EXCL) when missing) under the rule. Where another user may
// add entries, only a new file is written (or the file aHeldFd holds).
int OpenWritingFile(const UnicodeString& aName, int aFlags, int aHeldFd = -1) {
  const std::string name = Sys(aName);
  if (name.empty()) CheckFileOpenError(ENOENT, aName);
  const bool create = (aFlags & (O_APPEND | O_TRUNC)) != 0;
  const int kFlags = aFlags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    TResolvedName r;
    ResolveName(name, rsv_FollowLast, fu_Write, aName, r);
    if (!r.Exists()) {
      if (!create) CheckFileOpenError(ENOENT, aName);
      const int fd = ::openat(r.DirFd(), r.Last().c_str(), kFlags | O_CREAT | O_EXCL | O_NOFOLLOW, kNewFileMode);
      if (fd >= 0) return fd;
      if (errno != EEXIST) CheckFileOpenError(Err(), aName);
      continue;  // made meanwhile: looked at as any other
    }
    CheckWriteEntry(r.Rule(), r.St(), aName);
    if (r.Rule().OthersChange && !SameFileAs(r.St(), aHeldFd))
      Refuse(r.Rule(), "it was there already, and another user may have put it there (a rename keeps a file's owner)",
             aName, fu_Write, "remove it (a new file is then made), or use a directory only you (and root) can change");
    // Exactly the file judged: its own descriptor opened anew.
    const int fd = ReopenDescriptor(r.EntryFd(), kFlags);
    if (fd < 0) CheckFileOpenError(Err(), aName);
    return fd;
  }
  CheckFileOpenError(EAGAIN, aName);
  return -1;
}

}  // namespace

int OpenAppendingFile(const UnicodeString& aName, int aHeldFd) {
  return OpenWritingFile(aName, O_WRONLY | O_APPEND, aHeldFd);
}

int OpenTruncatingFile(const UnicodeString& aName, int aAccess) { return OpenWritingFile(aName, aAccess | O_TRUNC); }

int OpenWritingFileCode(const UnicodeString& aName, int aFlags) {
  try {
    return OpenWritingFile(aName, aFlags);
  } catch (const EFileException& e) {
    return -(e.Code() != 0 ? e.Code() : EIO);
  }
}

int OpenReadingFile(const UnicodeString& aName, bool aFifoToo) {
  const std::string name = Sys(aName);
  if (name.empty()) return -ENOENT;
  TResolvedName r;
  try {
    ResolveName(name, rsv_FollowLast, fu_Read, aName, r);
  } catch (const EFileReadRefused&) {
    throw;
  } catch (const EFileException& e) {
    return -(e.Code() != 0 ? e.Code() : EIO);
  }
  if (!r.Exists()) return -ENOENT;
  if (S_ISDIR(r.St().st_mode)) return -EISDIR;
  if (aFifoToo && S_ISFIFO(r.St().st_mode)) {
    // A named pipe is judged as a file of its owner would be.
    struct stat asFile = r.St();
    asFile.st_mode = S_IFREG | (asFile.st_mode & 07777);
    CheckReadEntry(r.Rule(), asFile, aName);
  } else {
    CheckReadEntry(r.Rule(), r.St(), aName);
  }
  const int fd = ReopenDescriptor(r.EntryFd(), O_RDONLY | O_NONBLOCK);
  return fd < 0 ? -Err() : fd;
}

bool DirectoryLetsOthersRename(int aDirFd) {
  struct stat st {};
  if (::fstat(aDirFd, &st) != 0 || !S_ISDIR(st.st_mode)) return true;
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return true;
  if (st.st_mode & S_ISVTX) return false;
  // With an ACL the group bits are its mask, which bounds every named entry.
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

bool EntryPresentAsRead(const UnicodeString& aName, std::string* aRefusal, int* aError) {
  if (aRefusal) aRefusal->clear();
  if (aError) *aError = 0;
  const std::string name = Sys(aName);
  if (name.empty()) return false;
  try {
    // Where another user may add, rename or remove entries, they can move
    // any file of ours or root's onto the name or away from it (a rename
    // keeps the owner): neither a presence nor an absence tells anything
    // there, at the name itself or where a link of it leads.
    // (Every step before the name was judged on the way: a read refuses
    // what another user could have changed there.)
    const auto refuseWhereOthersChange = [&aName](const TResolvedName& aAt) {
      if (!aAt.Rule().OthersChange) return;
      if (aAt.Exists()) {
        // Judged as a file of its owner, which the refusal names when it is
        // another user's: what is not a regular file has no content another
        // user could change, only its owner.
        struct stat asFile = aAt.St();
        if (!S_ISLNK(asFile.st_mode)) {
          if (!S_ISREG(asFile.st_mode)) asFile.st_mode &= ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
          // A directory's links are its subdirectories, not other names.
          if (S_ISDIR(asFile.st_mode)) asFile.st_nlink = 1;
          asFile.st_mode = S_IFREG | (asFile.st_mode & 07777);
        }
        CheckReadEntry(aAt.Rule(), asFile, aName);
      }
      Refuse(aAt.Rule(), "another user may put entries there or take them away (a rename keeps a file's owner)", aName,
             fu_Read, kUseOwnDirectory);
    };
    {
      TResolvedName named;
      ResolveName(name, 0, fu_Read, aName, named);
      refuseWhereOthersChange(named);
    }
    TResolvedName r;
    ResolveName(name, rsv_FollowLast, fu_Read, aName, r);
    refuseWhereOthersChange(r);
    return r.Exists();
  } catch (const EFileReadRefused& e) {
    if (aRefusal) *aRefusal = e.what();
    return false;
  } catch (const EFileException& e) {
    // A missing entry on the way is nothing there; anything else is said.
    if (aError && e.Code() != ENOENT && e.Code() != ENOTDIR) *aError = e.Code() != 0 ? e.Code() : EIO;
    return false;
  }
}

namespace {

// Makes an empty file beside aName, as ReplaceWithEmptyFile puts it there,
// then renames it over the name (aPut) or removes it again.
void StageEmptyFile(const UnicodeString& aName, bool aPut) {
  const std::string name = Sys(aName);
  if (name.empty()) CheckFileCreateError(ENOENT, aName);
  TResolvedName r;
  try {
    ResolveName(name, 0, fu_Write, aName, r);
  } catch (const EFileWriteRefused&) {
    throw;
  } catch (const EFileException& e) {
    CheckFileCreateError(e.Code() != 0 ? e.Code() : EIO, aName);
  }
  if (r.Exists()) {
    if (S_ISDIR(r.St().st_mode)) CheckFileCreateError(EISDIR, aName);
    // Only the entry is replaced, never what it leads to; where others
    // change the directory, only an entry the rule accepts.
    if (r.Rule().OthersChange) CheckWriteEntry(r.Rule(), r.St(), aName);
  }
  for (int attempt = 0; attempt < kTries; ++attempt) {
    const std::string staged = "." + r.Last() + ".$new." + Sys(MakeOwnedUniquePart());
    const int fd = ::openat(r.DirFd(), staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      CheckFileCreateError(Err(), aName);
    }
    ::close(fd);
    if (!aPut) {
      ::unlinkat(r.DirFd(), staged.c_str(), 0);
      return;
    }
    if (::renameat(r.DirFd(), staged.c_str(), r.DirFd(), r.Last().c_str()) != 0) {
      const int e = Err();
      ::unlinkat(r.DirFd(), staged.c_str(), 0);
      CheckFileCreateError(e, aName);
    }
    return;
  }
  CheckFileCreateError(EEXIST, aName);
}

}  // namespace

void ReplaceWithEmptyFile(const UnicodeString& aName) { StageEmptyFile(aName, true); }

int ProbeFileBeside(const UnicodeString& aName) {
  try {
    StageEmptyFile(aName, false);
    return 0;
  } catch (const EFileException& e) {
    return e.Code() != 0 ? e.Code() : EACCES;
  }
}

int RemoveFileEntry(const UnicodeString& aName, std::string* aRefusal) {
  if (aRefusal) aRefusal->clear();
  const std::string name = Sys(aName);
  if (name.empty()) return ENOENT;
  try {
    TResolvedName r;
    ResolveName(name, 0, fu_Write, aName, r);
    if (!r.Exists()) return ENOENT;
    if (S_ISDIR(r.St().st_mode)) return EISDIR;
    // Removing is writing: where others change the directory, only what
    // the rule would let be written (another user's file, a FIFO, a device
    // or a second name of some file stays).
    if (r.Rule().OthersChange) CheckWriteEntry(r.Rule(), r.St(), aName);
    // The name looked at again right before: another entry put there
    // meanwhile (which whoever put it could remove alike) stays.
    struct stat now {};
    if (::fstatat(r.DirFd(), r.Last().c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return Err();
    if (now.st_dev != r.St().st_dev || now.st_ino != r.St().st_ino) return EAGAIN;
    if (::unlinkat(r.DirFd(), r.Last().c_str(), 0) != 0) return Err();
    return 0;
  } catch (const EFileException& e) {
    if (aRefusal && (dynamic_cast<const EFileWriteRefused*>(&e) || dynamic_cast<const EFileNotRegular*>(&e)))
      *aRefusal = e.what();
    return e.Code() != 0 ? e.Code() : EIO;
  }
}

int CreateNewFileAt(int aDirFd, const std::string& aName, int aAccess, mode_t aMode) {
  if (aName.empty() || aName.find('/') != std::string::npos) return -EINVAL;
  const int fd = ::openat(aDirFd, aName.c_str(),
                          aAccess | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, aMode);
  return fd < 0 ? -Err() : fd;
}

int CreateNewFile(const UnicodeString& aName, int aAccess, mode_t aMode) {
  const std::string name = Sys(aName);
  if (name.empty()) return -ENOENT;
  try {
    TResolvedName r;
    ResolveName(name, 0, fu_Write, aName, r);
    if (r.Exists()) return -EEXIST;
    return CreateNewFileAt(r.DirFd(), r.Last(), aAccess, aMode);
  } catch (const EFileException& e) {
    return -(e.Code() != 0 ? e.Code() : EIO);
  }
}

}  // namespace qev
