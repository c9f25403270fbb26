// The one rule for every file the programs write, append to or create
// (configuration, state files, accounts and settings, the log, radio flag
// files, recordings). Every writer enters it once, before anything is opened
// for writing.
//
// Where the directory a file lies in lets another user change its entries
// (it belongs to another user than this one and root, or its group or others
// may write it, sticky or not), the protections the kernel may or may not
// apply are applied here, whatever the system's settings:
// - a link is followed only when it belongs to this user or to root;
// - an existing file of another owner, or one with other names (hard links),
//   is not written;
// - a file holding secrets ends owner-only (0600), the caller's.
// A refusal names the file, the directory, why, and what to do; nothing is
// written. In a directory only this user (or root) can change, links are
// followed as open(2) follows them.
//
// What is not a regular file is refused everywhere before any open that could
// act on it: a name is first located with O_PATH (which opens nothing), its
// fstat checked, and only then opened through that descriptor.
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

// What a file holds: secrets (passwords, dynamic passwords, accounts) end
// owner-only where others can change the directory.
enum TWrittenContent { wcn_Plain, wcn_Secret };

// Who may change the entries of a directory.
struct TWriteDirectory {
  bool OthersChange = true;  // someone but this user and root may add, rename or remove entries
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

// The mode a file holding aContent gets when written with aMode in aDir.
mode_t WrittenMode(const TWriteDirectory& aDir, TWrittenContent aContent, mode_t aMode);

// Opens the file aDirFd/aName with aFlags (O_RDONLY, O_WRONLY|O_APPEND, ...)
// once the rule has accepted it: located with O_PATH (following a link only
// with aFollow), checked on its fstat, then opened through that descriptor,
// which is exactly the file checked. aSt gets its fstat. -errno when it
// cannot be located or opened (-ENOENT: nothing there); raises what
// CheckWriteEntry raises.
int OpenCheckedAt(int aDirFd, const std::string& aName, int aFlags, bool aFollow, const TWriteDirectory& aDir,
                  const UnicodeString& aFile, struct stat& aSt);

// The directory the file open as aFd (fstat aSt) really lies in, open
// O_PATH (the caller owns it), and the file's name there in aBase; -1 when
// it has no name now or moved meanwhile (try again). The kernel's own name of
// the file (/proc/self/fd) is the one text looked up, and the directory found
// must hold that very file, so a rename in between is seen; no link is read.
int RealDirectoryOf(int aFd, const struct stat& aSt, std::string& aBase);

// A new descriptor of what the O_PATH descriptor aPathFd is open on, with
// aFlags (no name is looked up again); -1 with errno when it cannot be.
int ReopenDescriptor(int aPathFd, int aFlags);

// Opens aName for appending, as the log is: made new (0600, O_EXCL) when
// missing, else only a regular file the rule accepts, opened
// O_NOFOLLOW|O_NONBLOCK and checked again on its descriptor. A link is
// followed only where the rule allows, and the file it leads to is checked
// in its own directory. Returns the descriptor; raises EFileException (with
// the rule's text for a refusal).
int OpenAppendingFile(const UnicodeString& aName);

// Opens aName as a file made anew is (aAccess: O_WRONLY or O_RDWR): made
// new (0600, O_EXCL) when missing, else emptied, but only a regular file the
// rule accepts, as OpenAppendingFile does.
int OpenTruncatingFile(const UnicodeString& aName, int aAccess);
// Either of them by flags (O_APPEND or O_TRUNC with the access) as a code:
// the descriptor, or -errno (-EACCES for the rule's refusal, -EINVAL for
// what is not a regular file).
int OpenWritingFileCode(const UnicodeString& aName, int aFlags);

// Puts a new empty file at aName (a radio flag file): made beside it
// O_EXCL and renamed over whatever the name holds, so nothing found there is
// ever opened or truncated; in a directory others change, what stands there
// must pass the rule first. Raises EFileException.
void ReplaceWithEmptyFile(const UnicodeString& aName);

// Where the kernel finds what aFd is open on now (/proc/self/fd), as text:
// for messages, and for the one lookup RealDirectoryOf makes; false when it
// has no reachable name (removed meanwhile, or outside this process's root).
bool KernelPathOf(int aFd, std::string& aPath);

// The directory and the last component of a name as given ("." for none).
void SplitName(const UnicodeString& aName, UnicodeString& aDir, UnicodeString& aLast);

// Creates the new file aName (O_CREAT|O_EXCL|O_NOFOLLOW: never through a
// link, never anything that stands there) with aAccess (O_WRONLY or O_RDWR)
// and aMode: a recording. -errno when it cannot (-EEXIST: the name is taken).
int CreateNewFile(const UnicodeString& aName, int aAccess, mode_t aMode);

}  // namespace qev
