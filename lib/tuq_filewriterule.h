// The one rule for every file the programs write, create, remove or trust
// when they read it (configuration, state files, accounts and settings, the
// log, radio flag files, recordings and their day folders), and the one
// resolver every such name goes through.
//
// ResolveName walks a name component by component from a directory
// descriptor (openat with O_PATH|O_NOFOLLOW, which opens nothing), judging
// each step on the descriptor it got (fstat):
// - in a directory another user can change (it belongs to another user than
//   this one and root, or its group or others may write it, sticky or not;
//   an ACL entry that lets someone write shows in the group bits, its mask),
//   no link is followed, at any component: theirs leads where they chose,
//   and one of this user or root may have been renamed there (a rename
//   keeps its owner); elsewhere links are followed as the kernel follows
//   them (the kernel's own links of /proc, which name descriptors,
//   included), their text read from the very descriptor judged
//   (readlinkat(fd, "")) and resolved on from the link's own directory, at
//   most 40 links;
// - what is not a directory where one is needed ends the walk (ENOTDIR);
// - every step before the last component (each directory passed through,
//   each link followed, a name missing on the way, ".." as the kernel
//   follows it) is asked whether another user may rename or remove that
//   entry (it lies in a directory they change without the sticky bit, or
//   is theirs in a sticky one): then what lies beyond may be anything of
//   their choosing, or nothing. A read (a presence test too) and a write
//   stop there with a refusal. (A directory of this user or root that
//   others may not write cannot be moved into another directory by them.)
// It hands back the directory the last entry lies in and that entry, both
// held open, with the last name as bytes: every later step (openat with
// O_CREAT|O_EXCL|O_NOFOLLOW, a reopen of the entry's own descriptor,
// renameat, unlinkat, mkdirat, fchown, fsync) works on those, so no name is
// looked up twice by text and no name is turned into text and back.
//
// On what it found, where the directory lets another user change it (add,
// rename or remove entries, sticky or not): nothing found there is taken as
// placed by this user, since another user may rename any file they can
// reach (this user's or root's included) onto the name, and a rename keeps
// the owner and the links:
// - nothing found there is read, and no presence or absence counts;
// - a file found there is not appended to, emptied or written in place; an
//   output is made new (O_EXCL) or put in place by a rename, and an
//   existing file of another owner, or one with other names (hard links),
//   is not replaced and not removed;
// - a file written there is never left writable by its group or others.
// A file holding secrets ends owner-only (0600) wherever it is written.
// A refusal names the file, the directory, why, and what to do; nothing is
// written or read. What is not a regular file is refused everywhere before
// anything is opened that could act on it.
//
// Thread contract: the functions keep no state; any thread may call them.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "lib/tuq_fileutils.h"

namespace qev {

// A write the rule refuses. Code() is EACCES; the message says which file,
// which directory, why, and what to do.
QEV_DECLARE_EXCEPTION(EFileWriteRefused, EFileExceptionOpenError);
// A read the rule refuses (a file another user could have planted). Code()
// is EACCES; the message says which file, whose, which directory, and what
// to do.
QEV_DECLARE_EXCEPTION(EFileReadRefused, EFileExceptionOpenError);

// What a file holds: secrets (passwords, dynamic passwords, accounts) end
// owner-only where others can change the directory.
enum TWrittenContent { wcn_Plain, wcn_Secret };

// What a name is resolved for: the rule that judges what is found, and the
// words of a refusal.
enum TFileUse { fu_Write, fu_Read };

// Who may change the entries of a directory.
// A directory reached through a step another user could have changed (an
// entry on the way they may rename or remove) is judged as one they change.
struct TWriteDirectory {
  bool OthersChange = true;  // someone but this user and root may add, rename or remove entries
  bool OthersRename = true;  // someone else may rename its entries onto a name or away
  std::string Why;           // why, as "is writable by others"; empty when only we change it
  UnicodeString Shown;       // the directory, for messages only (never opened again)
};

// The directory open as aDirFd (any access, O_PATH will do); aGiven names it
// where /proc cannot.
TWriteDirectory WriteDirectoryOf(int aDirFd, const UnicodeString& aGiven);

// The rule for the entry aSt found at aFile in aDir: the lstat of the name
// (a link: may it be followed?) or the fstat of what was opened (may it be
// written?). Raises EFileWriteRefused, EFileNotRegular, or the open error
// EISDIR; returns when it may go on.
void CheckWriteEntry(const TWriteDirectory& aDir, const struct stat& aSt, const UnicodeString& aFile);
// The same for reading: where others change the directory, anything
// (another owner's file or link first, with that reason) raises
// EFileReadRefused; what is not a regular file EFileNotRegular, a
// directory the open error EISDIR.
void CheckReadEntry(const TWriteDirectory& aDir, const struct stat& aSt, const UnicodeString& aFile);

// True when someone other than this user (and root) may rename or remove
// entries of the directory open as aDirFd: it is not ours (or root's), or it
// is writable by its group or others (or through its ACL) without the sticky
// bit. Only where this is false is a fixed name (one with no owner's process
// in it) trusted to be ours.
bool DirectoryLetsOthersRename(int aDirFd);

// The mode a file holding aContent gets when written with aMode in aDir: a
// secret owner-only wherever it is; where others change the directory,
// without write access for group and others.
mode_t WrittenMode(const TWriteDirectory& aDir, TWrittenContent aContent, mode_t aMode);

// ---- The resolver ----

// True when the directory open as aFd is the kernel's process file system
// (/proc): its links stand for descriptors, not for names.
bool OnProcfs(int aFd);

// How ResolveName walks.
enum : unsigned {
  rsv_FollowLast = 1,  // a link at the last component is followed too (else it is the entry handed back)
  rsv_MakeDirs = 2,    // missing directories on the way are made (mkdirat, kNewDirMode less the umask)
};

// A name resolved: the directory its last entry lies in and that entry,
// both held open, the last name as bytes. Closes what it holds.
// Thread contract: one thread at a time.
class TResolvedName {
 public:
  TResolvedName() = default;
  TResolvedName(const TResolvedName&) = delete;
  TResolvedName& operator=(const TResolvedName&) = delete;
  TResolvedName(TResolvedName&& aOther) noexcept;
  TResolvedName& operator=(TResolvedName&& aOther) noexcept;
  ~TResolvedName();

  int DirFd() const { return f_DirFd; }          // O_PATH|O_DIRECTORY
  const std::string& Last() const { return f_Last; }
  int EntryFd() const { return f_EntryFd; }      // O_PATH|O_NOFOLLOW; -1 when nothing is there
  bool Exists() const { return f_EntryFd >= 0; }
  const struct stat& St() const { return f_St; }  // the entry's fstat
  const TWriteDirectory& Rule() const { return f_Rule; }
  // The directory and the entry as the user would find them, for messages
  // only (a byte that is not UTF-8 shows as its escape unit).
  UnicodeString ShownDir() const { return f_Rule.Shown; }
  UnicodeString Shown() const;
  // Takes the entry's fstat again (its links may have changed meanwhile);
  // false when it cannot.
  bool Refresh();
  // Hands over the descriptors (the caller closes them).
  int ReleaseDir();
  int ReleaseEntry();

 private:
  friend void ResolveName(const std::string&, unsigned, TFileUse, const UnicodeString&, TResolvedName&);
  void Close() noexcept;
  int f_DirFd = -1;
  std::string f_Last;
  int f_EntryFd = -1;
  struct stat f_St {};
  TWriteDirectory f_Rule;
};

// Resolves aName (bytes as the system takes them; a relative name from the
// current directory) as the header says: its last component must be a name
// (not "", "." or ".."). aFile names it in messages. Raises
// EFileWriteRefused or EFileReadRefused (by aUse) for a link the rule does
// not follow, and EFileExceptionOpenError with the errno for what cannot be
// walked (ENOENT for a missing directory, ENOTDIR, ELOOP past 40 links,
// EISDIR for a name that ends in a directory).
void ResolveName(const std::string& aName, unsigned aFlags, TFileUse aUse, const UnicodeString& aFile,
                 TResolvedName& aOut);
// The directory aName, resolved the same way to its end (every link on it
// followed under the rule; with rsv_MakeDirs what is missing made): an
// O_PATH descriptor the caller owns, with its rule in aRule when given.
int ResolveDirectory(const std::string& aName, unsigned aFlags, TFileUse aUse, const UnicodeString& aFile,
                     TWriteDirectory* aRule = nullptr);

// The subdirectory aName (one component, as bytes) of the directory open as
// aDirFd, whose rule is aRule, for files this user makes there (recordings
// in their day folders): made (kNewDirMode) when missing. Where others
// change aDirFd one found there is used only when it is as this user's own
// folders are: a directory (not a link) of this user or root that nobody
// else may write; elsewhere a link is followed as the kernel follows it.
// aShown names it in messages. Returns an O_PATH descriptor the caller owns
// and puts its rule in aRule; raises EFileWriteRefused (whose it is, or who
// may write it, and what to do) or EFileException with the error.
int OpenOwnSubdirectory(int aDirFd, const std::string& aName, const UnicodeString& aShown, TWriteDirectory& aRule);

// A new descriptor of what the O_PATH descriptor aPathFd is open on, with
// aFlags (no name is looked up again); -1 with errno when it cannot be.
int ReopenDescriptor(int aPathFd, int aFlags);

// ---- Writing and reading through it ----

// Opens aName for appending, as the log is: made new (0600, O_EXCL) when
// missing, else only a regular file the rule accepts, reopened through the
// descriptor that was judged. A link is followed only where the rule allows.
// Where another user may add entries to its directory, a file found there
// is refused (a new one is made once it is gone), unless it is the very
// file aHeldFd is open on (a reopen of the file in use, which this process
// made or judged before). Returns the descriptor; raises EFileException
// (with the rule's text for a refusal).
int OpenAppendingFile(const UnicodeString& aName, int aHeldFd = -1);

// Opens aName as a file made anew is (aAccess: O_WRONLY or O_RDWR): made
// new (0600, O_EXCL) when missing, else emptied, but only a regular file the
// rule accepts, as OpenAppendingFile does (none where others may add
// entries).
int OpenTruncatingFile(const UnicodeString& aName, int aAccess);
// Either of them by flags (O_APPEND or O_TRUNC with the access; neither: an
// existing file only, as it is) as a code: the descriptor, or -errno
// (-EACCES for the rule's refusal, -EINVAL for what is not a regular file).
int OpenWritingFileCode(const UnicodeString& aName, int aFlags);

// Opens the existing file aName for reading (O_RDONLY, non-blocking,
// close-on-exec), under the read rule: the descriptor, or -errno (-ENOENT:
// nothing there, -EISDIR: a directory); a refusal raises EFileReadRefused,
// what is not a regular file EFileNotRegular (with aFifoToo a named pipe is
// opened as a file is, reading as empty while nobody writes to it).
int OpenReadingFile(const UnicodeString& aName, bool aFifoToo = false);

// Whether something stands at aName, judged as reading it would be (a
// presence is a read: a radio FILE input, ".debug" beside the program): a
// link is followed where the read rule follows it. Where another user may
// add, rename or remove entries, in the directory (sticky or not) or at any
// step on the way to it, nothing is judged: a refusal, whatever stands
// there or is missing. A directory or a named pipe counts as any entry
// does. False when nothing is there, the name cannot be walked, or the rule
// refuses; aRefusal gets the rule's text for that last case and is emptied
// otherwise. aError gets the system's code when the name could not be
// walked for another reason than a missing entry on the way (a folder that
// cannot be read, an I/O error), else 0.
bool EntryPresentAsRead(const UnicodeString& aName, std::string* aRefusal = nullptr, int* aError = nullptr);

// Puts a new empty file at aName (a radio flag file): made beside it
// O_EXCL and renamed over whatever the name holds, so nothing found there is
// ever opened or truncated; in a directory others change, what stands there
// must pass the rule first. Raises EFileException.
void ReplaceWithEmptyFile(const UnicodeString& aName);
// Whether ReplaceWithEmptyFile could put a file at aName now: a staged file is
// made beside it as there and removed again, the name itself untouched. 0 or
// the system's code (EACCES for a refusal of the rule).
int ProbeFileBeside(const UnicodeString& aName);
// Removes the entry aName (a link itself, never what it leads to), judged
// as writing is: where others change the directory, only this user's
// regular file with one name (or this user's or root's link). 0, ENOENT
// when nothing is there, or the error; aRefusal gets the rule's text.
int RemoveFileEntry(const UnicodeString& aName, std::string* aRefusal = nullptr);

// Where the kernel finds what aFd is open on now (/proc/self/fd), as text,
// for messages only; false when it has no reachable name (removed
// meanwhile, or outside this process's root).
bool KernelPathOf(int aFd, std::string& aPath);

// The directory and the last component of a name as given ("." for none).
void SplitName(const UnicodeString& aName, UnicodeString& aDir, UnicodeString& aLast);

// Creates the new file aName (O_CREAT|O_EXCL|O_NOFOLLOW in the directory
// resolved: never through a link, never anything that stands there) with
// aAccess (O_WRONLY or O_RDWR) and aMode. -errno when it cannot (-EEXIST:
// the name is taken, -EACCES: the rule refused a link on the way).
int CreateNewFile(const UnicodeString& aName, int aAccess, mode_t aMode);
// The same in the directory open as aDirFd, the name as bytes.
int CreateNewFileAt(int aDirFd, const std::string& aName, int aAccess, mode_t aMode);

}  // namespace qev
