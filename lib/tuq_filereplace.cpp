#include "lib/tuq_filereplace.h"

#include "lib/tuq_stderr_catch.h"

#include "lib/tuq_bytenames.h"
#include "lib/tuq_filewriterule.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/acl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <linux/fs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <memory>
#include <string>
#include <type_traits>
#include <tuple>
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

std::string StagedHead(const std::string& aBase) { return "." + aBase + ".$new"; }
std::string KeptHead(const std::string& aBase) { return "." + aBase + ".$old"; }

// aHead + "." + an owned unique part, and nothing more (compared as bytes).
bool IsOwnedName(const std::string& aName, const std::string& aHead, pid_t& aPid) {
  if (aName.size() <= aHead.size() + 1 || aName.compare(0, aHead.size(), aHead) != 0 || aName[aHead.size()] != '.')
    return false;
  const std::string tail = aName.substr(aHead.size() + 1);
  for (const char c : tail)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  const UnicodeString part = FileNameFromSys(tail);
  return ParseOwnedUniquePart(part, 0, aPid) == part.size();
}

// aSt as the write rule is to judge it: names of the file in the directory
// open as aDirFd that are kept copies a change of aBase made (a change killed
// halfway, or one under way) are no other names of it, since the sweep or
// that change itself removes them.
struct stat WithoutKeptCopies(int aDirFd, const std::string& aBase, const struct stat& aSt) {
  struct stat judged = aSt;
  if (!S_ISREG(aSt.st_mode) || aSt.st_nlink < 2) return judged;
  const int listFd = ::openat(aDirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return judged;
  DIR* d = ::fdopendir(listFd);
  if (!d) {
    ::close(listFd);
    return judged;
  }
  const std::string kept = KeptHead(aBase);
  while (const dirent* e = ::readdir(d)) {
    pid_t pid = 0;
    struct stat st {};
    if (judged.st_nlink > 1 && IsOwnedName(e->d_name, kept, pid) &&
        ::fstatat(aDirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(st, aSt))
      --judged.st_nlink;
  }
  ::closedir(d);
  return judged;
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
      int error = 0;
      WriteProgramStderr("NOTE: " + aText + "\n", error);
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

namespace {

std::string JournalHead(const std::string& aBase) { return "." + aBase + ".$txn"; }
constexpr const char* kJournalFirstLine = "qev replace-together 2";
// Journals of an earlier build, which know their files by inode number only.
constexpr const char* kJournalFirstLineV1 = "qev replace-together 1";
constexpr size_t kJournalMaxSize = 1 << 20;

std::string Hex(const std::string& aBytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : aBytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out.empty() ? "-" : out;
}

bool Unhex(const std::string& aText, std::string& aBytes) {
  aBytes.clear();
  if (aText == "-") return true;
  if (aText.size() % 2 != 0) return false;
  auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
  for (size_t i = 0; i < aText.size(); i += 2) {
    const int hi = digit(aText[i]), lo = digit(aText[i + 1]);
    if (hi < 0 || lo < 0) return false;
    aBytes += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

// What tells a file or directory from one made later under the same inode
// number (inode numbers are reused once a file is gone): its device, inode,
// birth time (statx) and, where the file system keeps one, the generation
// number it gives each new use of an inode (FS_IOC_GETVERSION; a birth time
// alone may be shared by files made within one clock tick). Where the file
// system keeps no birth time, a file cannot be told from a later one, and
// recovery leaves it alone.
struct TIdentity {
  dev_t Dev = 0;
  ino_t Ino = 0;
  int64_t BirthSec = 0;
  uint32_t BirthNsec = 0;
  bool HasBirth = false;
  uint32_t Generation = 0;
  bool HasGeneration = false;
};

// The identity of aName in aDirFd (a link itself, not followed), or of aDirFd
// itself for an empty name; false when it cannot be looked at.
bool IdentityOf(int aDirFd, const std::string& aName, TIdentity& aId) {
  struct statx sx {};
  const int flags = AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT | (aName.empty() ? AT_EMPTY_PATH : 0);
  if (::statx(aDirFd, aName.c_str(), flags, STATX_TYPE | STATX_INO | STATX_BTIME, &sx) != 0) return false;
  aId.Dev = ::makedev(sx.stx_dev_major, sx.stx_dev_minor);
  aId.Ino = sx.stx_ino;
  aId.HasBirth = (sx.stx_mask & STATX_BTIME) != 0;
  aId.BirthSec = aId.HasBirth ? sx.stx_btime.tv_sec : 0;
  aId.BirthNsec = aId.HasBirth ? sx.stx_btime.tv_nsec : 0;
  aId.HasGeneration = false;
  if (S_ISREG(sx.stx_mode) || S_ISDIR(sx.stx_mode)) {
    // Read through a descriptor of exactly the entry looked at.
    const TFd at(aName.empty() ? ::fcntl(aDirFd, F_DUPFD_CLOEXEC, 0)
                               : ::openat(aDirFd, aName.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (at.Get() >= 0 && ::fstat(at.Get(), &st) == 0 && st.st_ino == aId.Ino && st.st_dev == aId.Dev) {
      const TFd readable(ReopenDescriptor(at.Get(), O_RDONLY | O_NONBLOCK | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0)));
      int generation = 0;
      if (readable.Get() >= 0 && ::ioctl(readable.Get(), FS_IOC_GETVERSION, &generation) == 0) {
        aId.Generation = static_cast<uint32_t>(generation);
        aId.HasGeneration = true;
      }
    }
  }
  return true;
}

// True only when aNow is provably the file aRecorded names: the same inode,
// born at the same moment, of the same generation where both tell one.
bool ProvenSame(const TIdentity& aRecorded, const TIdentity& aNow) {
  return aRecorded.HasBirth && aNow.HasBirth && aRecorded.Dev == aNow.Dev && aRecorded.Ino == aNow.Ino &&
         aRecorded.BirthSec == aNow.BirthSec && aRecorded.BirthNsec == aNow.BirthNsec &&
         aRecorded.HasGeneration == aNow.HasGeneration &&
         (!aRecorded.HasGeneration || aRecorded.Generation == aNow.Generation);
}

std::string FormatIdentity(const TIdentity& aId) {
  std::string t = std::to_string(aId.Dev) + ' ' + std::to_string(aId.Ino) + ' ';
  t += aId.HasBirth ? std::to_string(aId.BirthSec) + "." + std::to_string(aId.BirthNsec) : std::string("-");
  return t + ' ' + (aId.HasGeneration ? std::to_string(aId.Generation) : std::string("-"));
}

bool ParseIdentity(std::istream& aIn, TIdentity& aId) {
  std::string birth, generation;
  if (!(aIn >> aId.Dev >> aId.Ino >> birth >> generation)) return false;
  char* end = nullptr;
  aId.HasGeneration = generation != "-";
  if (aId.HasGeneration) {
    aId.Generation = static_cast<uint32_t>(std::strtoul(generation.c_str(), &end, 10));
    if (*end != '\0') return false;
  }
  aId.HasBirth = birth != "-";
  if (!aId.HasBirth) return true;
  const size_t dot = birth.find('.');
  if (dot == std::string::npos) return false;
  aId.BirthSec = std::strtoll(birth.c_str(), &end, 10);
  if (end != birth.c_str() + dot) return false;
  aId.BirthNsec = static_cast<uint32_t>(std::strtoul(birth.c_str() + dot + 1, &end, 10));
  return *end == '\0';
}

// One file of a transaction as its journal records it.
struct TJournalFile {
  TIdentity Dir;
  std::string DirPath;  // where the kernel saw the directory; proven by its identity before use
  std::string Name, Staged, Kept;  // Kept empty: there was no old file
  TIdentity New;
  TIdentity Old;
};

struct TJournal {
  std::string Name;  // the same in every directory of the transaction
  TIdentity Anchor;
  std::string AnchorPath;
  std::vector<TJournalFile> Files;
};

std::string FormatJournal(const TJournal& aJ) {
  std::ostringstream out;
  out << kJournalFirstLine << "\n"
      << "anchor " << FormatIdentity(aJ.Anchor) << ' ' << Hex(aJ.AnchorPath) << "\n";
  for (const TJournalFile& f : aJ.Files)
    out << "file " << FormatIdentity(f.Dir) << ' ' << Hex(f.DirPath) << ' ' << Hex(f.Name) << ' ' << Hex(f.Staged)
        << ' ' << FormatIdentity(f.New) << ' ' << Hex(f.Kept) << ' ' << FormatIdentity(f.Old) << "\n";
  out << "end\n";
  return out.str();
}

// A name the journal may act on: one entry of its directory, nothing that
// walks elsewhere.
bool IsSingleComponent(const std::string& aName) {
  return !aName.empty() && aName != "." && aName != ".." && aName.find('/') == std::string::npos &&
         aName.find('\0') == std::string::npos;
}

// Whether the names of aJ could be what a transaction wrote: each a single
// component, none the journal's own (aJournalName, when given), and no name
// twice in one directory (a kept or staged copy under the file's own name
// would make an undo remove the file's only name).
bool JournalNamesSound(const TJournal& aJ, const std::string& aJournalName) {
  std::vector<std::tuple<dev_t, ino_t, std::string>> seen;
  for (const TJournalFile& f : aJ.Files) {
    for (const std::string* n : {&f.Name, &f.Staged, &f.Kept}) {
      if (n == &f.Kept && n->empty()) continue;
      if (!IsSingleComponent(*n) || *n == aJournalName) return false;
      auto key = std::make_tuple(f.Dir.Dev, f.Dir.Ino, *n);
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) return false;
      seen.push_back(std::move(key));
    }
  }
  return true;
}

// False for a journal not written to its end, or not one of ours (names a
// transaction never writes: see JournalNamesSound). A journal of an earlier
// build (without birth times) is read too: it proves no file, so it stays.
bool ParseJournal(const std::string& aText, const std::string& aJournalName, TJournal& aJ) {
  std::istringstream in(aText);
  std::string line, word, hex;
  if (!std::getline(in, line)) return false;
  const bool old = line == kJournalFirstLineV1;
  if (!old && line != kJournalFirstLine) return false;
  auto identity = [old](std::istream& aIn, TIdentity& aId) {
    if (!old) return ParseIdentity(aIn, aId);
    aId.HasBirth = false;
    return static_cast<bool>(aIn >> aId.Dev >> aId.Ino);
  };
  bool ended = false;
  while (std::getline(in, line)) {
    if (ended) return false;
    std::istringstream fields(line);
    if (!(fields >> word)) return false;
    if (word == "end") {
      ended = true;
    } else if (word == "anchor") {
      if (!identity(fields, aJ.Anchor) || !(fields >> hex) || !Unhex(hex, aJ.AnchorPath)) return false;
    } else if (word == "file") {
      TJournalFile f;
      std::string dir, name, staged, kept;
      if (!identity(fields, f.Dir) || !(fields >> dir >> name >> staged) || !identity(fields, f.New) ||
          !(fields >> kept) || !identity(fields, f.Old) || !Unhex(dir, f.DirPath) || !Unhex(name, f.Name) ||
          !Unhex(staged, f.Staged) || !Unhex(kept, f.Kept) || f.Name.empty() || f.Staged.empty())
        return false;
      // A kept copy and an old file's identity go together: a journal
      // holding one without the other was never written so, and an undo
      // acting on it could take the file's only name.
      const bool oldRecorded = f.Old.Dev != 0 || f.Old.Ino != 0 || f.Old.HasBirth || f.Old.HasGeneration;
      if (f.Kept.empty() == oldRecorded) return false;
      aJ.Files.push_back(std::move(f));
    } else {
      return false;
    }
  }
  return ended && !aJ.Files.empty() && JournalNamesSound(aJ, aJournalName);
}

// A plain file this user made with no other name: what a leftover of ours
// looks like (another user's entry, or a link to someone's file, never is).
bool IsOwnSingleFile(const struct stat& aSt) {
  return S_ISREG(aSt.st_mode) && aSt.st_uid == ::geteuid() && aSt.st_nlink == 1;
}

// Removes aName from the directory open as aDirFd when it still is the entry
// aSt described (the name is looked at again right before: see SweepLeftovers).
bool UnlinkIfStill(int aDirFd, const std::string& aName, const struct stat& aSt) noexcept {
  struct stat now {};
  if (::fstatat(aDirFd, aName.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(now, aSt) ||
      (now.st_mode & S_IFMT) != (aSt.st_mode & S_IFMT))
    return false;
  return ::unlinkat(aDirFd, aName.c_str(), S_ISDIR(aSt.st_mode) ? AT_REMOVEDIR : 0) == 0;
}

void SyncDirectoryAt(int aDirFd) noexcept {
  const int fd = ::openat(aDirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The directory a journal names, when it provably still is the one
// recorded: aHere itself (not owned), or a new descriptor the caller owns,
// reached through the resolver; -1 when not.
int OpenRecordedDirectory(int aHere, const TIdentity& aRecorded, const std::string& aPath, bool& aOwned) {
  aOwned = false;
  TIdentity here;
  if (IdentityOf(aHere, std::string(), here) && ProvenSame(aRecorded, here)) return aHere;
  if (aPath.empty() || aPath[0] != '/') return -1;
  try {
    TFd fd(ResolveDirectory(aPath, 0, fu_Write, FileNameFromSys(aPath)));
    TIdentity there;
    if (!IdentityOf(fd.Get(), std::string(), there) || !ProvenSame(aRecorded, there)) return -1;
    aOwned = true;
    return fd.Release();
  } catch (const EFileException&) {
    return -1;
  }
}

// Whether aName in aDirFd is the file aId names: not it (another inode, or
// the same inode born at another moment: a later file), provably it, or
// not to be told (the same inode, a birth time missing on either side).
enum class TMatch { No, Yes, Unknown };
TMatch Match(int aDirFd, const std::string& aName, const TIdentity& aId) {
  TIdentity now;
  if (aName.empty() || !IdentityOf(aDirFd, aName, now) || now.Dev != aId.Dev || now.Ino != aId.Ino)
    return TMatch::No;
  // A generation or a birth that differs tells a later file for sure.
  if (aId.HasGeneration && now.HasGeneration && aId.Generation != now.Generation) return TMatch::No;
  if (aId.HasBirth && now.HasBirth &&
      (aId.BirthSec != now.BirthSec || aId.BirthNsec != now.BirthNsec))
    return TMatch::No;
  return ProvenSame(aId, now) ? TMatch::Yes : TMatch::Unknown;
}

// Undoes one file of a transaction in the directory open as aDirFd; only
// what is provably the transaction's own is renamed or removed. aUnsure
// when a name could not be told from a later file of the same inode number
// (nothing was done then).
bool UndoJournalFile(int aDirFd, const TJournalFile& f, bool& aUnsure) noexcept {
  bool changed = false;
  const TMatch newThere = Match(aDirFd, f.Name, f.New);
  const TMatch keptThere = f.Kept.empty() ? TMatch::No : Match(aDirFd, f.Kept, f.Old);
  const TMatch oldThere = f.Kept.empty() ? TMatch::No : Match(aDirFd, f.Name, f.Old);
  if (newThere == TMatch::Unknown || keptThere == TMatch::Unknown || oldThere == TMatch::Unknown) {
    aUnsure = true;
    return false;
  }
  if (!f.Kept.empty()) {
    if (keptThere == TMatch::Yes) {
      if (newThere == TMatch::Yes) {
        changed = ::renameat(aDirFd, f.Kept.c_str(), aDirFd, f.Name.c_str()) == 0;
      } else if (oldThere == TMatch::Yes) {
        ::unlinkat(aDirFd, f.Kept.c_str(), 0);  // never replaced: the second link only
      }
      // Else someone else changed the name meanwhile: that stays, and the
      // kept copy is swept as any leftover.
    }
  } else if (newThere == TMatch::Yes) {
    changed = ::unlinkat(aDirFd, f.Name.c_str(), 0) == 0;
  }
  if (Match(aDirFd, f.Staged, f.New) == TMatch::Yes) ::unlinkat(aDirFd, f.Staged.c_str(), 0);
  return changed;
}

// Removes the journal aName where it is one of ours.
void RemoveJournal(int aDirFd, const std::string& aName) noexcept {
  struct stat st {};
  if (::fstatat(aDirFd, aName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && IsOwnSingleFile(st) &&
      UnlinkIfStill(aDirFd, aName, st))
    SyncDirectoryAt(aDirFd);
}

// The name's pid when it is a journal's name: "." + name + ".$txn." + an
// owned unique part.
bool IsJournalName(const std::string& aName, pid_t& aPid) {
  static const std::string kMark = ".$txn.";
  const size_t at = aName.rfind(kMark);
  if (aName.empty() || aName[0] != '.' || at == std::string::npos || at < 2) return false;
  const UnicodeString name = FileNameFromSys(aName);
  const UnicodeString head = FileNameFromSys(aName.substr(0, at + kMark.size()));
  return ParseOwnedUniquePart(name, head.size(), aPid) == name.size() - head.size() && name.size() > head.size();
}

// Settles one journal (see RecoverTransactions); false when it stays.
bool SettleJournal(int aDirFd, const std::string& aName, bool& aChanged) {
  struct stat st {};
  if (::fstatat(aDirFd, aName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !IsOwnSingleFile(st)) return true;
  TFd fd(::openat(aDirFd, aName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat opened {};
  if (fd.Get() < 0 || ::fstat(fd.Get(), &opened) != 0 || !SameFile(opened, st) || opened.st_size < 0 ||
      static_cast<size_t>(opened.st_size) > kJournalMaxSize)
    return true;
  std::string text(static_cast<size_t>(opened.st_size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::pread(fd.Get(), text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  TJournal j;
  if (!ParseJournal(text, aName, j)) {
    // Killed while it was written: nothing had been put in place yet (or
    // not ours: nothing is done on what it names).
    if (UnlinkIfStill(aDirFd, aName, st)) SyncDirectoryAt(aDirFd);
    return true;
  }
  j.Name = aName;
  bool anchorOwned = false;
  const int anchor = OpenRecordedDirectory(aDirFd, j.Anchor, j.AnchorPath, anchorOwned);
  const TFd anchorGuard(anchorOwned ? anchor : -1);
  if (anchor < 0) return false;  // cannot tell whether it committed
  struct stat anchorJournal {};
  if (anchor != aDirFd && ::fstatat(anchor, aName.c_str(), &anchorJournal, AT_SYMLINK_NOFOLLOW) != 0) {
    // The anchor's journal is gone: the transaction committed.
    if (UnlinkIfStill(aDirFd, aName, st)) SyncDirectoryAt(aDirFd);
    return true;
  }
  // Not committed: every file goes back.
  struct TOwnedFds {
    std::vector<int> Fds;
    ~TOwnedFds() {
      for (const int fd : Fds) ::close(fd);
    }
  } owned;
  bool all = true;
  std::vector<int> dirs;  // each directory but the anchor's, once
  std::vector<std::pair<dev_t, ino_t>> seen;
  for (const TJournalFile& f : j.Files) {
    bool isOwned = false;
    const int dir = OpenRecordedDirectory(aDirFd, f.Dir, f.DirPath, isOwned);
    if (dir < 0) {
      all = false;
      continue;
    }
    if (isOwned) owned.Fds.push_back(dir);
    bool unsure = false;
    aChanged = UndoJournalFile(dir, f, unsure) || aChanged;
    if (unsure) all = false;
    SyncDirectoryAt(dir);
    const auto id = std::make_pair(f.Dir.Dev, f.Dir.Ino);
    if (id != std::make_pair(j.Anchor.Dev, j.Anchor.Ino) && std::find(seen.begin(), seen.end(), id) == seen.end()) {
      seen.push_back(id);
      dirs.push_back(dir);
    }
  }
  if (!all) return false;
  // The other directories' journals first, the anchor's last: until it goes,
  // a recovery elsewhere still undoes (and finds nothing more to do).
  for (const int dir : dirs) RemoveJournal(dir, aName);
  RemoveJournal(anchor, aName);
  return true;
}

}  // namespace

bool RecoverTransactions(int aDirFd, std::vector<std::string>* aKeep) noexcept {
  bool changed = false;
  try {
    if (aDirFd < 0) return false;
    struct stat dirSt {};
    if (::fstat(aDirFd, &dirSt) != 0) return false;
    const TFd listFd(::openat(aDirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (listFd.Get() < 0) return false;
    std::vector<std::string> journals;
    {
      const int dupFd = ::dup(listFd.Get());
      if (dupFd < 0) return false;
      DIR* d = ::fdopendir(dupFd);
      if (!d) {
        ::close(dupFd);
        return false;
      }
      while (const dirent* e = ::readdir(d)) {
        pid_t pid = 0;
        if (IsJournalName(e->d_name, pid) && IsProcessGone(pid)) journals.emplace_back(e->d_name);
      }
      ::closedir(d);
    }
    for (const std::string& name : journals) {
      if (SettleJournal(aDirFd, name, changed) || !aKeep) continue;
      // Stays: what it lists here stays with it.
      aKeep->push_back(name);
      TJournal j;
      std::string text;
      const TFd fd(::openat(aDirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      char buf[4096];
      ssize_t n = 0;
      while (fd.Get() >= 0 && text.size() < kJournalMaxSize && (n = ::read(fd.Get(), buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
      if (!ParseJournal(text, name, j)) continue;
      for (const TJournalFile& f : j.Files) {
        if (dirSt.st_dev != f.Dir.Dev || dirSt.st_ino != f.Dir.Ino) continue;
        aKeep->push_back(f.Staged);
        if (!f.Kept.empty()) aKeep->push_back(f.Kept);
      }
    }
  } catch (...) {
  }
  return changed;
}

// The journals of one ReplaceTogether: written before the first file is put
// in place, removed by the commit or after an undo.
class TReplaceTogetherJournal {
 public:
  explicit TReplaceTogetherJournal(const std::vector<std::pair<TFileReplaceTarget*, std::string_view>>& aFiles)
      : f_Files(aFiles) {}
  TReplaceTogetherJournal(const TReplaceTogetherJournal&) = delete;
  TReplaceTogetherJournal& operator=(const TReplaceTogetherJournal&) = delete;
  ~TReplaceTogetherJournal() { Drop(); }

  void Write() {
    TJournal j;
    std::vector<TFileReplaceTarget*> dirs;  // the first target of each directory, the anchor's first
    std::vector<struct stat> dirSts;
    for (const auto& [t, content] : f_Files) {
      struct stat st {};
      if (::fstat(t->f_DirFd, &st) != 0) CheckFileGetAttrError(Err(), t->Path());
      TJournalFile f;
      if (!IdentityOf(t->f_DirFd, std::string(), f.Dir)) CheckFileGetAttrError(Err(), t->Path());
      KernelPathOf(t->f_DirFd, f.DirPath);
      f.Name = t->f_Base;
      f.Staged = t->f_Staged;
      if (!IdentityOf(t->f_NewFd, std::string(), f.New)) CheckFileGetAttrError(Err(), t->Shown(t->f_Staged));
      if (!t->f_Kept.empty()) {
        f.Kept = t->f_Kept;
        if (!IdentityOf(t->f_Fd, std::string(), f.Old)) CheckFileGetAttrError(Err(), t->Path());
      }
      if (std::none_of(dirSts.begin(), dirSts.end(), [&](const struct stat& d) { return SameFile(d, st); })) {
        dirs.push_back(t);
        dirSts.push_back(st);
      }
      j.Files.push_back(std::move(f));
    }
    j.Anchor = j.Files[0].Dir;
    j.AnchorPath = j.Files[0].DirPath;
    const std::string text = FormatJournal(j);
    const std::string head = JournalHead(f_Files[0].first->f_Base);
    for (int attempt = 0; attempt < kNameTries; ++attempt) {
      f_Name = head + "." + Sys(MakeOwnedUniquePart());
      bool taken = false;
      for (TFileReplaceTarget* t : dirs) {
        if (!WriteOne(*t, text)) {
          taken = true;
          break;
        }
      }
      if (!taken) return;
      Drop();
    }
    CheckFileCreateError(EEXIST, f_Files[0].first->Path());
  }

  // Removing the anchor's journal is the commit.
  void Commit() {
    if (f_Written.empty()) return;
    TFileReplaceTarget& anchor = *f_Written.front();
    const UnicodeString shown = anchor.Shown(f_Name);
    if (anchor.f_Eventer) anchor.f_Eventer->EventFileDelete(shown);
    if (::unlinkat(anchor.f_DirFd, f_Name.c_str(), 0) != 0) CheckFileDeleteError(Err(), shown);
    anchor.SyncDirectory();
    f_Written.erase(f_Written.begin());
    Drop();
  }

  // Removes the journals written, the anchor's last. Never raises.
  void Drop() noexcept {
    for (auto it = f_Written.rbegin(); it != f_Written.rend(); ++it) {
      RemoveJournal((*it)->f_DirFd, f_Name);
    }
    f_Written.clear();
  }

 private:
  // False when the name is taken there.
  bool WriteOne(TFileReplaceTarget& aAt, const std::string& aText) {
    const UnicodeString shown = aAt.Shown(f_Name);
    TFileEventer* ev = aAt.f_Eventer;
    if (ev) ev->EventFileOpen(shown);
    TFd fd(::openat(aAt.f_DirFd, f_Name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.Get() < 0) {
      if (errno == EEXIST) return false;
      CheckFileCreateError(Err(), shown);
    }
    f_Written.push_back(&aAt);
    if (ev) ev->EventWrite(shown, static_cast<int32_t>(aText.size()));
    CheckFileWriteError(WriteDescriptorAll(fd.Get(), aText.data(), aText.size()), shown);
    if (ev) ev->EventFlush(shown);
    if (::fsync(fd.Get()) != 0) CheckFileWriteError(Err(), shown);
    aAt.SyncDirectory();
    if (ev) ev->EventFileClose(shown);
    return true;
  }

  const std::vector<std::pair<TFileReplaceTarget*, std::string_view>>& f_Files;
  std::string f_Name;
  std::vector<TFileReplaceTarget*> f_Written;
};

void ReplaceTogether(const std::vector<std::pair<TFileReplaceTarget*, std::string_view>>& aFiles) {
  if (aFiles.empty()) return;
  if (aFiles.size() == 1) {
    aFiles[0].first->Replace(aFiles[0].second);
    return;
  }
  TReplaceTogetherJournal journal(aFiles);
  try {
    for (const auto& [target, content] : aFiles) target->Stage(content);
    // Each old file is kept until all are in place, so that a failure (or a
    // kill: the journal says what to undo) puts the earlier ones back.
    for (const auto& f : aFiles) f.first->KeepOld();
    journal.Write();
    for (const auto& f : aFiles) f.first->PutInPlace(true);
    journal.Commit();
  } catch (...) {
    for (auto it = aFiles.rbegin(); it != aFiles.rend(); ++it) it->first->Restore();
    journal.Drop();
    throw;
  }
  for (const auto& f : aFiles) f.first->Finish();
}

UnicodeString DescriptorPath(int aFd) {
  const std::string n = std::to_string(aFd);
  return u"/proc/self/fd/" + UnicodeString(n.begin(), n.end());
}

namespace {

// Bytes another user chooses (a program's name) as they may reach a
// terminal: control bytes, the backslash and all beyond ASCII as \xNN.
std::string EscapedBytes(const std::string& aBytes) {
  std::string out;
  for (const unsigned char c : aBytes) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// A line of /proc/locks (or a "lock:" line of /proc/<pid>/fdinfo/<fd>) on
// the file aDev/aIno held (not awaited): the pid it names and the kind of
// lock as "a shared flock lock".
bool ParseLockLine(const std::string& aLine, dev_t aDev, ino_t aIno, long& aPid, std::string& aLock) {
  if (aLine.find("->") != std::string::npos) return false;  // a waiter, not a holder
  std::istringstream fields(aLine);
  std::string id, kind, advisory, access, pidText, where;
  if (!(fields >> id >> kind >> advisory >> access >> pidText >> where)) return false;
  unsigned maj = 0, min = 0;
  unsigned long long ino = 0;
  if (std::sscanf(where.c_str(), "%x:%x:%llu", &maj, &min, &ino) != 3) return false;
  if (maj != major(aDev) || min != minor(aDev) || ino != aIno) return false;
  aPid = std::strtol(pidText.c_str(), nullptr, 10);
  for (char& ch : kind) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  aLock = (access == "READ" ? "a shared " : "an exclusive ") + EscapedBytes(kind) + " lock";
  return true;
}

std::string ProcessText(long aPid) {
  const std::string proc = "/proc/" + std::to_string(aPid);
  std::string comm;
  std::getline(std::ifstream(proc + "/comm"), comm);
  std::string user;
  struct stat st {};
  if (::stat(proc.c_str(), &st) == 0) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[1024];
    user = ::getpwuid_r(st.st_uid, &pw, buf, sizeof buf, &found) == 0 && found ? EscapedBytes(found->pw_name)
                                                                               : std::to_string(st.st_uid);
  }
  std::string who = "process " + std::to_string(aPid);
  if (!comm.empty()) who += " (" + EscapedBytes(comm) + (user.empty() ? "" : ", user " + user) + ")";
  return who;
}

// What the open files of process aPid hold on the file aDev/aIno, from
// their /proc/<pid>/fdinfo (which shows a flock lock on every descriptor of
// the open file that holds it, in whichever process has it now). False when
// its descriptors may not be looked at.
bool LocksHeldBy(long aPid, dev_t aDev, ino_t aIno, std::vector<std::string>& aLocks) {
  const std::string proc = "/proc/" + std::to_string(aPid);
  DIR* d = ::opendir((proc + "/fd").c_str());
  if (!d) return errno != EACCES && errno != EPERM;  // ended meanwhile: holds nothing
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    struct stat st {};
    if (::stat((proc + "/fd/" + e->d_name).c_str(), &st) != 0 || st.st_dev != aDev || st.st_ino != aIno) continue;
    std::ifstream info(proc + "/fdinfo/" + e->d_name);
    std::string line, lock;
    long pid = 0;
    while (std::getline(info, line)) {
      if (line.rfind("lock:", 0) != 0 || !ParseLockLine(line.substr(5), aDev, aIno, pid, lock)) continue;
      if (std::find(aLocks.begin(), aLocks.end(), lock) == aLocks.end()) aLocks.push_back(lock);
    }
  }
  ::closedir(d);
  return true;
}

}  // namespace

std::string LockHoldersText(dev_t aDev, ino_t aIno, pid_t aSelf) {
  std::vector<std::string> holders;
  // Whoever has a descriptor holding the lock now: the process /proc/locks
  // names took it, and may have ended (its number then names some other
  // program) while a child of it keeps the descriptor.
  std::vector<long> unreadable;
  if (DIR* d = ::opendir("/proc")) {
    while (const dirent* e = ::readdir(d)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      if (pid <= 0 || *end != '\0' || pid == aSelf) continue;
      std::vector<std::string> locks;
      if (!LocksHeldBy(pid, aDev, aIno, locks)) {
        unreadable.push_back(pid);
        continue;
      }
      for (const std::string& lock : locks) holders.push_back(ProcessText(pid) + " holding " + lock);
    }
    ::closedir(d);
  }
  // Where that cannot be seen (another user's process, for a user not
  // root), what /proc/locks says about such a process.
  std::ifstream in("/proc/locks");
  std::string line, lock;
  while (std::getline(in, line)) {
    long pid = 0;
    if (!ParseLockLine(line, aDev, aIno, pid, lock) || pid == aSelf) continue;
    if (pid <= 0) {
      holders.push_back("a program /proc/locks does not name (" + lock + ")");
    } else if (std::find(unreadable.begin(), unreadable.end(), pid) != unreadable.end()) {
      holders.push_back(ProcessText(pid) + " holding " + lock);
    }
  }
  if (holders.empty()) return "another program holds a lock on it, which /proc does not show";
  std::string text = "it is locked by ";
  for (size_t i = 0; i < holders.size(); ++i) text += (i ? ", " : "") + holders[i];
  return text;
}

bool DirectoryOnlyThisUserCreatesIn(int aDirFd) {
  struct stat st {};
  return ::fstat(aDirFd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void SweepLeftovers(int aDirFd, const std::function<bool(const std::string& aName, pid_t& aPid)>& aIsLeftover,
                    const std::function<void(int aDirFd, const std::string& aName, const struct stat& aSt)>& aRemove,
                    bool aAnyOwner, const struct stat* aNamesOf) noexcept {
  try {
    if (aDirFd < 0) return;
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
      if (aIsLeftover(e->d_name, pid) && (pid == 0 || IsProcessGone(pid)))
        names.emplace_back(e->d_name);
    }
    ::closedir(d);
    for (const std::string& name : names) {
      struct stat st {};
      if (::fstatat(aDirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // Only what this user made: never another user's entry, whatever its
      // name, nor a second name of some file.
      if (st.st_uid != ::geteuid() && !anyOwner) continue;
      if (!S_ISDIR(st.st_mode) && st.st_nlink != 1 && !(aNamesOf && SameFile(st, *aNamesOf))) continue;
      aRemove(aDirFd, name, st);
    }
  } catch (...) {
  }
}

void SweepLeftoverFiles(int aDirFd, const std::function<bool(const std::string& aName, pid_t& aPid)>& aIsLeftover,
                        bool aAnyOwner, const struct stat* aNamesOf) noexcept {
  SweepLeftovers(
      aDirFd, aIsLeftover,
      [](int aFd, const std::string& aName, const struct stat& aSt) {
        if (S_ISREG(aSt.st_mode)) UnlinkIfStill(aFd, aName, aSt);
      },
      aAnyOwner, aNamesOf);
}

void SweepProbeLeftovers(int aDirFd, const std::string& aHead) noexcept {
  const int listFd = ::openat(aDirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return;
  SweepLeftovers(
      listFd,
      [&aHead](const std::string& aName, pid_t& aPid) {
        if (aHead.empty() || aName.size() <= aHead.size() || aName.compare(0, aHead.size(), aHead) != 0) return false;
        const std::string tail = aName.substr(aHead.size());
        for (const char c : tail)
          if (static_cast<unsigned char>(c) >= 0x80) return false;
        const UnicodeString part = FileNameFromSys(tail);
        // A pid of 0 would be taken for "no process": never ours.
        return ParseOwnedUniquePart(part, 0, aPid) == part.size() && aPid > 0;
      },
      [](int aFd, const std::string& aName, const struct stat& aSt) {
        // A directory goes only while empty (rmdir refuses anything else).
        if (S_ISREG(aSt.st_mode) || S_ISDIR(aSt.st_mode)) UnlinkIfStill(aFd, aName, aSt);
      });
  ::close(listFd);
}

void RecoverSetAsideFile(const UnicodeString& aFileName, TFileEventer* aEventer) noexcept {
  try {
    TResolvedName r;
    ResolveName(Sys(aFileName), 0, fu_Write, aFileName, r);
    const int dirFd = r.DirFd();
    RecoverTransactions(dirFd);
    // Where others may add entries, a copy found there says nothing of who
    // put it there.
    if (r.Rule().OthersChange) return;
    const std::string kept = KeptHead(r.Last());
    const UnicodeString shown = PathAddBackslash(r.ShownDir()) + FileNameFromSys(kept);
    struct stat st {};
    // Only a copy this program made: this user's plain file with no other
    // name (never another user's link to some file).
    if (::fstatat(dirFd, kept.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !IsOwnSingleFile(st)) return;
    struct stat file {};
    if (::fstatat(dirFd, r.Last().c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
      if (aEventer) aEventer->EventRename(shown, aFileName);
      if (::renameat2(dirFd, kept.c_str(), dirFd, r.Last().c_str(), RENAME_NOREPLACE) == 0) SyncDirectoryAt(dirFd);
    } else {
      if (aEventer) aEventer->EventFileDelete(shown);
      UnlinkIfStill(dirFd, kept, st);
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
    // What a killed ReplaceTogether left here is settled before anything is
    // read: the file may hold its old content again.
    if (RecoverTransactions(f_DirFd)) Open();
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

UnicodeString TFileReplaceTarget::Shown(const std::string& aName) const {
  return (f_DirPath == u"/" ? UnicodeString() : f_DirPath) + u"/" + FileNameFromSys(aName);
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
  for (int attempt = 0; attempt < kOpenTries; ++attempt) {
    CloseAll();
    // Resolved once, every link on the way judged; a link at the name
    // (allowed by the rule) is followed to the file it leads to, which is
    // replaced in its own directory.
    TResolvedName r;
    ResolveName(name, rsv_FollowLast, fu_Write, f_Name, r);
    // A killed ReplaceTogether leaves the file with its kept second name:
    // settled before the rule judges the file's links, and what it changed
    // may be the file found: from the start then.
    // A descriptor's name (/dev/fd/N, /proc/self/fd/N) leads to a file whose
    // directory and name it does not give: nothing can be put in its place.
    if (OnProcfs(r.DirFd()))
      throw EFileWriteRefused("file \"" + FileNameShown(f_Name) +
                                  "\" is not written: it names a descriptor, and a file is replaced through its own "
                                  "directory; name the file itself",
                              EACCES, f_Name);
    if (RecoverTransactions(r.DirFd()) || !r.Refresh()) continue;
    f_Rule = r.Rule();
    f_DirPath = r.ShownDir();
    f_Base = r.Last();
    if (!r.Exists()) {
      f_Exists = false;
      f_DirFd = r.ReleaseDir();
      return;
    }
    // Located without being opened, and held to the rule (a file to be
    // written; what is not a regular file is refused before anything could
    // act on it).
    CheckWriteEntry(f_Rule, WithoutKeptCopies(r.DirFd(), f_Base, r.St()), f_Name);
    // A change reads the file it changes: where another user may add
    // entries, whatever stands there may be theirs to choose (a rename keeps
    // the owner), and is not read, as no reader reads it.
    if (f_Mode == frm_Change && f_Rule.OthersChange)
      CheckReadEntry(f_Rule, WithoutKeptCopies(r.DirFd(), f_Base, r.St()), f_Name);
    int fd = ReopenDescriptor(r.EntryFd(), O_RDONLY | O_NONBLOCK);
    // A file that may be replaced but not read still has attributes to keep.
    if (fd < 0 && errno == EACCES && f_Mode == frm_Rewrite) fd = r.ReleaseEntry();
    if (fd < 0) CheckFileOpenError(Err(), f_Name);
    f_DirFd = r.ReleaseDir();
    f_Fd = fd;
    if (::fstat(fd, &f_St) != 0) CheckFileOpenError(Err(), f_Name);
    if (f_Mode == frm_Change) Lock();
    // The name must still lead to the file opened (a lock may have been
    // awaited while another change replaced it).
    struct stat there {};
    if (::fstatat(f_DirFd, f_Base.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(there, f_St)) continue;
    f_Exists = true;
    return;
  }
  CheckFileOpenError(EAGAIN, f_Name);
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
      throw EFileLockedByOther("error [" + std::to_string(e) + "] of locking file \"" + FileNameShown(f_Name) + "\": " +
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
  std::vector<std::string> keep;
  RecoverTransactions(f_DirFd, &keep);
  const std::string staged = StagedHead(f_Base), kept = KeptHead(f_Base);
  SweepLeftoverFiles(listFd, [&](const std::string& aName, pid_t& aPid) {
    if (std::find(keep.begin(), keep.end(), aName) != keep.end()) return false;
    if (aName == staged) {
      // The one fixed twin name of earlier builds' saves.
      aPid = 0;
      return true;
    }
    return IsOwnedName(aName, staged, aPid) || IsOwnedName(aName, kept, aPid);
  }, /*aAnyOwner=*/true, f_Exists ? &f_St : nullptr);
  ::close(listFd);
}

void TFileReplaceTarget::CreateStaged() {
  for (int attempt = 0; attempt < kNameTries; ++attempt) {
    const std::string staged = StagedHead(f_Base) + "." + Sys(MakeOwnedUniquePart());
    if (f_Eventer) f_Eventer->EventFileOpen(Shown(staged));
    const int fd = ::openat(f_DirFd, staged.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            kNewFileMode);
    if (fd >= 0) {
      TookStaged(fd, staged);
      return;
    }
    if (errno != EEXIST) CheckFileCreateError(Err(), Shown(staged));
  }
  CheckFileCreateError(EEXIST, Path());
}

void TFileReplaceTarget::TookStaged(int aFd, const std::string& aName) {
  f_NewFd = aFd;
  f_Staged = aName;
  if (::fstat(aFd, &f_NewSt) != 0) CheckFileGetAttrError(Err(), Shown(aName));
}

void TFileReplaceTarget::KeepAttributes() {
  const UnicodeString shown = Shown(f_Staged);
  // Where another user may add entries, the file found there may be one
  // they renamed onto the name: its attributes are nobody's choice here, and
  // the new file gets the program's own, as a new file does.
  if (!f_Exists || f_Rule.OthersChange) {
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
    if (f_NewFd >= 0 || f_InPlace) throw Exception("The new content of \"" + FileNameShown(Path()) + "\" is staged already");
    Sweep();
    CreateStaged();
    if (f_Eventer) f_Eventer->EventWrite(Shown(f_Staged), static_cast<int32_t>(aContent.size()));
    CheckFileWriteError(WriteDescriptorAll(f_NewFd, aContent.data(), aContent.size()), Shown(f_Staged));
    KeepAttributes();
  });
}

void TFileReplaceTarget::StageFrom(int aFromDirFd, const UnicodeString& aName, const UnicodeString& aShownFrom) {
  AsStep([&] {
    if (f_NewFd >= 0 || f_InPlace) throw Exception("The new content of \"" + FileNameShown(Path()) + "\" is staged already");
    Sweep();
    if (f_Eventer) f_Eventer->EventFileOpen(aShownFrom);
    TFd from(::openat(aFromDirFd, Sys(aName).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (from.Get() < 0) CheckFileOpenError(Err(), aShownFrom);
    struct stat st {};
    if (::fstat(from.Get(), &st) != 0) CheckFileGetAttrError(Err(), aShownFrom);
    if (!S_ISREG(st.st_mode)) CheckFileOpenError(EINVAL, aShownFrom);
    for (int attempt = 0; attempt < kNameTries && f_NewFd < 0; ++attempt) {
      const std::string staged = StagedHead(f_Base) + "." + Sys(MakeOwnedUniquePart());
      if (f_Eventer) f_Eventer->EventRename(aShownFrom, Shown(staged));
      // On one file system the file written is the one put in place.
      if (::renameat2(aFromDirFd, Sys(aName).c_str(), f_DirFd, staged.c_str(), RENAME_NOREPLACE) == 0) {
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

void TFileReplaceTarget::KeepOld() {
  AsStep([&] {
    if (!f_Exists || !f_Kept.empty()) return;
    const std::string old = Sys(DescriptorPath(f_Fd));
    for (int attempt = 0; attempt < kNameTries && f_Kept.empty(); ++attempt) {
      const std::string kept = KeptHead(f_Base) + "." + Sys(MakeOwnedUniquePart());
      if (f_Eventer) f_Eventer->EventRename(Path(), Shown(kept));
      // A second link to exactly the file opened.
      if (::linkat(AT_FDCWD, old.c_str(), f_DirFd, kept.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        f_Kept = kept;
      } else if (errno != EEXIST) {
        CheckFileRenameError(Err(), Path(), Shown(kept));
      }
    }
    if (f_Kept.empty()) CheckFileRenameError(EEXIST, Path(), Path());
  });
}

void TFileReplaceTarget::PutInPlace(bool aKeepOld) {
  if (aKeepOld) KeepOld();
  AsStep([&] {
    if (f_NewFd < 0 || f_InPlace) throw Exception("Nothing of \"" + FileNameShown(Path()) + "\" is staged to put in place");
    struct stat st {};
    const bool there = ::fstatat(f_DirFd, f_Base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    // Whether the file opened is the one replaced, for the notice below.
    const bool replacesOpened = f_Exists && there && SameFile(st, f_St);
    if (f_Mode == frm_Change) {
      if (!there && errno != ENOENT) CheckFileGetAttrError(Err(), Path());
      if (f_Exists ? !replacesOpened : there)
        throw EFileChangedMeanwhile("file \"" + FileNameShown(Path()) +
                                        "\" was changed by another program while this change was being made; "
                                        "nothing was written",
                                    ESTALE, Path());
    }
    if (f_Eventer) f_Eventer->EventRename(Shown(f_Staged), Path());
    // A file that was not there must not take the place of one made meanwhile.
    const unsigned flags = f_Mode == frm_Change && !f_Exists ? RENAME_NOREPLACE : 0;
    int rc = ::renameat2(f_DirFd, f_Staged.c_str(), f_DirFd, f_Base.c_str(), flags);
    // A file system that cannot refuse atomically: the check above stands.
    if (rc != 0 && flags != 0 && errno == EINVAL)
      rc = ::renameat(f_DirFd, f_Staged.c_str(), f_DirFd, f_Base.c_str());
    if (rc != 0) CheckFileRenameError(Err(), Shown(f_Staged), Path());
    f_InPlace = true;
    SyncDirectory();
    // The old file's names now, but the copy kept here: a leftover swept
    // since the open, or our own kept link, is no name of the user's.
    struct stat now {};
    if (replacesOpened && ::fstat(f_Fd, &now) == 0) {
      const nlink_t others = now.st_nlink - (f_Kept.empty() ? 0 : 1);
      if (others > 0)
        Notice("file \"" + FileNameShown(f_Name) + "\" was replaced under this name only: its " + std::to_string(others) +
               " other name" + (others > 1 ? "s" : "") + " (hard links) still show the old content");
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

bool TFileReplaceTarget::NameIs(const std::string& aName, dev_t aDev, ino_t aIno) const {
  struct stat st {};
  return ::fstatat(f_DirFd, aName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == aDev &&
         st.st_ino == aIno;
}

void TFileReplaceTarget::RemoveIfStill(const std::string& aName, dev_t aDev, ino_t aIno) const noexcept {
  if (NameIs(aName, aDev, aIno)) ::unlinkat(f_DirFd, aName.c_str(), 0);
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
    if (!f_Kept.empty()) {
      if (f_Eventer) {
        try {
          f_Eventer->EventFileDelete(Shown(f_Kept));
        } catch (...) {
          // The replacement is final whatever an observer says.
        }
      }
      RemoveIfStill(f_Kept, f_St.st_dev, f_St.st_ino);
    }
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
          if (::renameat(f_DirFd, f_Kept.c_str(), f_DirFd, f_Base.c_str()) == 0) f_Kept.clear();
        } else if (!f_Exists) {
          ::unlinkat(f_DirFd, f_Base.c_str(), 0);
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
