// Replacing a whole file: the one way the system puts new content under a
// file's name (the ini save, the file mover and rewrite protector, and
// through them every state, settings and configuration file).
//
// Contract: a name goes in once, the resolver of lib/tuq_filewriterule.h
// walks it once, descriptors do the rest, and names stay bytes.
// - TFileReplaceTarget resolves the name component by component (links on
//   the way and at the name followed only as the write rule allows, their
//   text read from the descriptor judged), and holds the directory the file
//   really lies in and the file found there (or nothing). Every later step
//   is relative to that directory or on a descriptor; its name there is
//   kept as bytes (a link whose target is not UTF-8 replaces that target).
// - The write rule applies to every step of the name and to the file in its
//   real directory: where others change the directory, no link is followed,
//   only this user's files with one name are replaced, a change (which reads
//   the file) is refused as a read there is, and the new file gets the
//   program's own attributes (owner-only), not those of the file found; a
//   file holding secrets (aContent) ends owner-only wherever it is.
// - Opening never blocks and never acts on a device: a name is located with
//   O_PATH, and what is not a regular file (a FIFO, a socket, a device) is
//   refused on that (EFileNotRegular) before it is opened.
// - One file needs no directory of its own; several files are replaced as
//   one transaction by ReplaceTogether, each staged beside itself.
// - The new content is staged in that directory (so on the file's own file
//   system): a new file (openat O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600) named
//   "." + name + ".$new." + an owned unique part. It gets the owner and group,
//   then the access ACL, then the mode of the file that was opened (the ACL
//   is set before the mode widens, so a default ACL of the directory never
//   opens it to anyone), is made durable, and is renamed over the name; the
//   directory is made durable after. Any failure removes the staged copy and
//   leaves the file as it was.
// - A change (frm_Change: read, changed, written back) holds flock(LOCK_EX)
//   on the file from the open to the end, and the rename happens only while
//   the name in that directory still is the file read (or, for a file that
//   was not there, still nothing): otherwise nothing is written and
//   EFileChangedMeanwhile is raised. A lock not granted in time is refused
//   naming its holders (process, program, user). A rewrite (frm_Rewrite: all new content)
//   takes its attributes from the file opened and replaces whatever the name
//   holds at the end.
// - Extended attributes come along. A file with other names (hard links)
//   gets its new content under this name only, and a notice says so.
// - Leftovers of killed replacements (staged copies and kept old files of
//   this name whose process is gone) are swept from the directory before
//   staging: see SweepLeftovers for which entries, in which directories.
// - Several files replaced together are all new or all old, even when the
//   process is killed at any step: see ReplaceTogether.
//
// Thread contract: an object belongs to one thread at a time.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/tuq_fileutils.h"
#include "lib/tuq_filewriterule.h"
#include "lib/tuq_types.h"

namespace qev {

// A change refused because the file's name no longer leads to the file that
// was read (another program replaced, moved or removed it meanwhile). Its
// Code() is ESTALE.
QEV_DECLARE_EXCEPTION(EFileChangedMeanwhile, EFileException);

// A change refused because another program held a lock on the file for
// longer than a change waits. Code() is EWOULDBLOCK; Holders() says who, as
// LockHoldersText does.
class EFileLockedByOther : public EFileException {
 public:
  EFileLockedByOther(const std::string& aMessage, int aCode, UnicodeString aFile, std::string aHolders)
      : EFileException(aMessage, aCode, std::move(aFile)), f_Holders(std::move(aHolders)) {}
  const char* className() const noexcept override { return "EFileLockedByOther"; }
  const std::string& Holders() const noexcept { return f_Holders; }

 private:
  std::string f_Holders;
};

enum TFileReplaceMode {
  frm_Rewrite,  // all the content is new
  frm_Change,   // read, changed and written back: locked, and refused when the file changed
};

// A file to be replaced, opened once. The steps are public so that the file
// mover can run them for several files as one transaction: Stage, then
// PutInPlace, then Finish (or Restore to go back); Replace runs them for one.
class TFileReplaceTarget {
 public:
  // Opens aName (as given; a relative name is relative to the current
  // directory). A file that is not there is no error when its directory
  // opens; a dangling link the write rule lets be followed is followed as
  // open(2) with O_CREAT follows it, which makes an empty file where it leads. Other failures raise
  // EFileExceptionOpenError with the errno (EACCES for a name the kernel
  // or the write rule refuses, EISDIR for a directory). What a killed
  // ReplaceTogether left in the directory is settled first
  // (RecoverTransactions), so the file read is whole. aEventer (not owned)
  // must outlive the object.
  TFileReplaceTarget(const UnicodeString& aName, TFileReplaceMode aMode, TFileEventer* aEventer = nullptr,
                     TWrittenContent aContent = wcn_Plain);
  TFileReplaceTarget(const TFileReplaceTarget&) = delete;
  TFileReplaceTarget& operator=(const TFileReplaceTarget&) = delete;
  // Goes back from whatever was not finished (Restore); never throws.
  ~TFileReplaceTarget();

  bool Exists() const { return f_Exists; }
  const UnicodeString& Name() const { return f_Name; }        // as given
  // The real directory, no trailing '/', for messages only: it is never
  // opened again (a byte that is not UTF-8 shows as its escape unit).
  const UnicodeString& DirPath() const { return f_DirPath; }
  // The name in that directory: as bytes (what every step uses), and as
  // text for messages.
  const std::string& BaseName() const { return f_Base; }
  UnicodeString FileName() const { return FileNameFromSys(f_Base); }
  UnicodeString Path() const;                                  // DirPath() + '/' + FileName()
  // The file opened (read access, or located only when it may not be read);
  // -1 when there is none.
  int Fd() const { return f_Fd; }
  int DirFd() const { return f_DirFd; }

  // The whole content of the file opened; empty when there is none.
  RawByteString ReadContent() const;
  // A new descriptor of the file opened (a duplicate: no name is opened
  // again), for reading from its start; the caller owns it. The open error
  // when there is none.
  int OpenForReading() const;

  // Replaces the file with aContent in one go.
  void Replace(std::string_view aContent);

  // The steps. Stage the new content, either given or taken from a file
  // aName inside the directory open as aFromDirFd (moved when it lies on the
  // same file system, copied otherwise; aShownFrom names it for the observer).
  void Stage(std::string_view aContent);
  void StageFrom(int aFromDirFd, const UnicodeString& aName, const UnicodeString& aShownFrom);
  // Keeps a second link to the old file beside it ("." + name + ".$old." +
  // an owned unique part), so that Restore can put it back; nothing where
  // there is no old file or one is kept already.
  void KeepOld();
  // Renames the staged copy over the name. aKeepOld keeps the old file as
  // KeepOld does first.
  void PutInPlace(bool aKeepOld);
  // Drops the kept old file: the replacement is final.
  void Finish() noexcept;
  // Puts the old file back if the name still holds the new one (or removes
  // the new one where there was none), or drops the staged copy.
  void Restore() noexcept;

 private:
  void Open();
  void Lock();
  void CloseAll() noexcept;
  void Sweep() const noexcept;
  void CreateStaged();
  void TookStaged(int aFd, const std::string& aName);
  void KeepAttributes();
  void SyncDirectory() const noexcept;
  bool NameIs(const std::string& aName, dev_t aDev, ino_t aIno) const;
  void RemoveIfStill(const std::string& aName, dev_t aDev, ino_t aIno) const noexcept;
  UnicodeString Shown(const std::string& aName) const;
  template <class F>
  void AsStep(F&& aStep);
  friend class TReplaceTogetherJournal;

  UnicodeString f_Name;
  TFileReplaceMode f_Mode;
  TFileEventer* f_Eventer;
  TWrittenContent f_Content;
  TWriteDirectory f_Rule;  // of the directory the file really lies in
  bool f_Exists = false;
  int f_Fd = -1;
  int f_DirFd = -1;
  struct stat f_St {};
  UnicodeString f_DirPath;
  std::string f_Base;  // bytes, never turned into text and back
  // The staged copy, then the new file in place.
  int f_NewFd = -1;
  std::string f_Staged;
  struct stat f_NewSt {};
  bool f_InPlace = false;
  std::string f_Kept;  // the old file's second link, while one is kept
};

// Replaces several files as one transaction, each with its content: all are
// staged beside their files, then put in place; a failure puts back the ones
// already in place and raises. No directory of its own is made.
//
// A kill at any step leaves all old or all new for the next use: each old
// file is kept as a second link beside it, then a journal naming every file
// (its directory, name, staged and kept copies, by name and by device,
// inode and birth time) is written and made durable in the first file's directory (the
// anchor) and, where files lie elsewhere, in each of their directories, all
// under one name ("." + first name + ".$txn." + an owned unique part). Only
// then are the new files renamed into place. Removing the anchor's journal
// is the commit; the other journals and the kept copies go after it. The
// next open of a file in any of those directories (and every ini load) runs
// RecoverTransactions there first.
void ReplaceTogether(const std::vector<std::pair<TFileReplaceTarget*, std::string_view>>& aFiles);

// Settles the transactions of ReplaceTogether whose process is gone and that
// left a journal in the directory open as aDirFd: a journal not written to
// its end is removed (nothing had been put in place); one whose anchor
// journal is still there is undone in every directory it names (each name
// that provably still holds its new file gets its kept old file back, or is
// removed where there was none; a name someone else changed meanwhile
// stays); one whose anchor journal is gone had committed and is removed.
// "Provably" is by device, inode and birth time: a file made after the kill
// under a reused inode number is never renamed over or removed, and where
// the file system keeps no birth time (or the journal, of an earlier build,
// recorded none) a file of the recorded inode cannot be told from a later
// one, so the journal stays. Only journals this user made (its own, one
// link, a plain file of the journal's name) are read; another directory a
// journal names is reached through the resolver and used only when it
// still is the directory recorded (device, inode, birth). A journal that cannot be settled
// stays, and the names it lists are added to aKeep (when given) so that no
// sweep takes them. True when a name was changed. Never raises.
bool RecoverTransactions(int aDirFd, std::vector<std::string>* aKeep = nullptr) noexcept;

// Where notices of a replacement go (a file with other names keeps the old
// content under them); standard error until set. Set it before threads
// replace files.
using TFileReplaceNotice = std::function<void(const std::string& aText)>;
void SetFileReplaceNotice(TFileReplaceNotice aSink);

// How long a change waits for a lock held by another program (10 s); a
// negative wait sets it back.
void SetFileLockWaitForTests(std::chrono::milliseconds aWait);

// The holders of locks on the file aDev/aIno other than aSelf, as "it is
// locked by process N (program, user U) holding a shared flock lock": the
// processes whose open descriptors hold it now (/proc/<pid>/fdinfo), not the
// one that took it (which may have ended, its number reused); /proc/locks
// names those whose descriptors may not be looked at. Names another user
// chose come with control bytes, backslashes and non-ASCII bytes escaped
// (\x1b).

std::string LockHoldersText(dev_t aDev, ino_t aIno, pid_t aSelf);

// True when only this user can make entries in the directory open as
// aDirFd: it is this user's and writable by nobody else.
bool DirectoryOnlyThisUserCreatesIn(int aDirFd);

// Hands aRemove each entry of the directory open as aDirFd (read access)
// that aIsLeftover recognises as made by a process that is gone (aPid: that
// process, or 0 for a name no process uses any more), that this user owns
// (or, with aAnyOwner, anyone where DirectoryOnlyThisUserCreatesIn) and that
// is a directory or has no other name (or is one more name of the file
// aNamesOf describes, when given: the old file a killed change kept beside
// it), with its lstat. Never raises.
//
// This runs in any directory, those where other users may rename entries
// too (0777, sticky, another user's): an entry of our name pattern that this
// user owns with one link is a leftover of ours, and removing our own entry
// harms no one; another user's entry is never taken for ours. Between the
// look and the removal someone who may rename entries there can put another
// entry at the name: a remover looks again right before (SweepLeftoverFiles
// removes only while the name still is the file looked at, by device and
// inode), so what may still go in that instant is an entry that user could
// have removed there alike (in a sticky directory only the owner of an
// entry can move it, and none can move one onto ours).
void SweepLeftovers(int aDirFd, const std::function<bool(const std::string& aName, pid_t& aPid)>& aIsLeftover,
                    const std::function<void(int aDirFd, const std::string& aName, const struct stat& aSt)>& aRemove,
                    bool aAnyOwner = false, const struct stat* aNamesOf = nullptr) noexcept;
// Removes the entries of the directory open as aDirFd (read access) that
// aIsLeftover recognises as made by a process that is gone (aPid: that
// process, or 0 for a name no process uses any more), that this user owns
// (see SweepLeftovers) and that are plain files with one link (or names of
// aNamesOf). Never raises, never follows a link.
void SweepLeftoverFiles(int aDirFd, const std::function<bool(const std::string& aName, pid_t& aPid)>& aIsLeftover,
                        bool aAnyOwner = false, const struct stat* aNamesOf = nullptr) noexcept;

// Sweeps what probes killed before their removal left: entries named aHead
// followed directly by an owned unique part (MakeOwnedUniquePart) in the
// directory open as aDirFd (any access), whose process is gone, that this
// user owns: plain files with one name, and empty directories. Each is
// removed only while its name still is the entry looked at (see
// SweepLeftovers). Never raises.
void SweepProbeLeftovers(int aDirFd, const std::string& aHead) noexcept;

// A save of an earlier build that stopped between setting the file aside as
// "." + name + ".$old" and putting the new one in place left the last whole
// content there: it becomes the file again when the file is missing, and is
// removed when the file is there. Only a plain file of this user with no
// other name (never another user's link to some file), and only where no
// other user can rename entries. The transactions of ReplaceTogether left in
// that directory are settled first (RecoverTransactions). Never raises.
void RecoverSetAsideFile(const UnicodeString& aFileName, TFileEventer* aEventer) noexcept;

// "/proc/self/fd/N": a name the kernel resolves to exactly the file or
// directory open as aFd, wherever it is now.
UnicodeString DescriptorPath(int aFd);

}  // namespace qev
