// Transactional replacement of files. The new content is prepared in a
// private hidden directory, brought next to its destination (CopyUp), put in
// place by atomic renames while the old files are kept (MoveUp), and the old
// files and temporary directories are finally discarded (Commit). Until
// Commit the old state can be restored (Rollback); freeing an unfinished
// mover rolls it back. At every moment each destination name holds either
// its complete old file or its complete new file.
//
// Each destination is replaced through a TFileReplaceTarget (see
// tuq_filereplace.h for what that guarantees: the kernel resolves the name
// once, a link stays a link and the file it leads to is replaced, owner,
// group, ACL and mode are kept or the replacement is refused). The private
// directory is made with mkdirat and, before any use, proven to be the one
// made (opened O_DIRECTORY|O_NOFOLLOW from the base's descriptor: this
// user's, 0700, empty); from then on it is used only through its descriptor
// (the paths handed to callers, "/proc/self/fd/N/M/name", reach it wherever
// it is). Cleanup removes only the entries it made. One file, or several
// files each replaced beside itself, need none of this: see
// TFileReplaceTarget and ReplaceTogether.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/tuq_filereplace.h"
#include "lib/tuq_fileutils.h"
#include "lib/tuq_types.h"

namespace qev {

enum TFileMoverStatus { ms_Origin, ms_Copied, ms_Moved, ms_Rolled, ms_Commited };

struct TFileMoverData;
struct TFileMoverSync;
using PFileMoverData = TFileMoverData*;
using PFileMoverSync = TFileMoverSync*;

constexpr int32_t kFileMoverSign = static_cast<int32_t>(0x88AA5566u);
constexpr int32_t kFileMoverSyncSign = 0x668855AA;

struct TFileMoverFileRec {
  UnicodeString DstFileName;  // relative to the group's DstDir, may hold subdirectories
  bool MovedUp = false;
  // The file it replaces: opened by CopyUp, or handed over by the caller
  // (then not owned).
  TFileReplaceTarget* Target = nullptr;
  std::unique_ptr<TFileReplaceTarget> OwnTarget;
};

// One destination file exchanged by MoveUp.
struct TFileMoverObjectRec {
  UnicodeString NewName;  // the destination path (for a link: the file it leads to)
  bool MovedUp = false;   // the new file is in place
  PFileMoverSync Syncro = nullptr;
};

// One destination directory with its files.
struct TFileMoverSync {
  int32_t SSing = kFileMoverSyncSign;
  PFileMoverData Mover = nullptr;
  std::vector<TFileMoverFileRec> SlaveFilesList;
  std::unique_ptr<TFileMoverFileRec> MasterFile;
  UnicodeString Identity;  // name of the group's temporary directory
  UnicodeString DstDir;    // absolute, with a trailing '/'
  std::vector<TFileMoverObjectRec> NewObjsMaster;
  std::vector<TFileMoverObjectRec> NewObjsSlaves;
  int TreeFd = -1;         // the group's temporary directory, once made
  dev_t TreeDev = 0;
  ino_t TreeIno = 0;

  TFileMoverSync() = default;
  TFileMoverSync(const TFileMoverSync&) = delete;
  TFileMoverSync& operator=(const TFileMoverSync&) = delete;
  ~TFileMoverSync();
};

struct TFileMoverData {
  int32_t MSign = kFileMoverSign;
  std::vector<std::unique_ptr<TFileMoverSync>> Syncros;  // in creation order
  UnicodeString TempPrefix;
  int32_t Cnt = 0;
  UnicodeString BaseTmpDir;  // absolute, with a trailing '/'
  TFileMoverStatus Status = ms_Origin;
  TFileEventer* Eventer = nullptr;  // optional observer, not owned
  TWrittenContent Content = wcn_Plain;  // what the destination files hold
  int BaseFd = -1;                  // BaseTmpDir, opened by the first group

  TFileMoverData() = default;
  TFileMoverData(const TFileMoverData&) = delete;
  TFileMoverData& operator=(const TFileMoverData&) = delete;
  // Rolls back an unfinished transaction; never throws.
  ~TFileMoverData();
};

using TFileMoverHandle = std::unique_ptr<TFileMoverData>;

TFileMoverHandle FileMoverCreate(const UnicodeString& aTempPrefix, TFileEventer* aEventer,
                                 const UnicodeString& aTempDir);
PFileMoverSync FileMoverAddSyncro(PFileMoverData Mover, const UnicodeString& aDstDir);
void FileMoverAddMasterFile(PFileMoverSync Sync, const UnicodeString& aFileName, UnicodeString& aTempPath);
// The master file is the file open as aTarget (which must lie in the group's
// directory and outlive the mover): MoveUp replaces exactly it, as its mode
// says (a change is refused when its name no longer leads to it).
void FileMoverAddMasterFile(PFileMoverSync Sync, TFileReplaceTarget& aTarget, UnicodeString& aTempPath);
void FileMoverAddSlaveFile(PFileMoverSync Sync, const UnicodeString& aFileName, UnicodeString& aTempPath);
void FileMoverCopyUp(PFileMoverData Mover);
void FileMoverMoveUp(PFileMoverData Mover);
void FileMoverCommit(PFileMoverData Mover);
void FileMoverRollback(PFileMoverData Mover);
void FileMoverCopyMoveCommit(PFileMoverData Mover);
void FileMoverFree(TFileMoverHandle& Mover) noexcept;

// Called between making a group's temporary directory (aName in the base
// directory open as aBaseFd) and its first use; for tests of what another
// program may do there. Set it while no mover runs.
using TFileMoverTreeSeam = std::function<void(int aBaseFd, const std::string& aName)>;
void SetFileMoverTreeSeamForTests(TFileMoverTreeSeam aSeam);

// Removes from the directory open as aDirFd the temporary directories of
// movers of aTempPrefix that a killed process left (as a mover does before
// making its own). Never raises.
void FileMoverSweepLeftovers(int aDirFd, const UnicodeString& aTempPrefix) noexcept;

// Raises "Relative path is not allowed" for a path with "/../" or "/./".
void FileMoverCheckPath(const UnicodeString& aPath);

// Replaces one file as a transaction: create, write the complete new
// content to TmpFileName(), Update, free. Freed without a successful
// Update, it leaves the file untouched and removes its temporary directory.
class TFileRewriteProtector {
 public:
  // Opens the file (a rewrite: its attributes are kept, its content is all
  // new). aEventer (not owned) must outlive the object.
  TFileRewriteProtector(const UnicodeString& aProtectedFileName, const UnicodeString& aTempDir,
                        TFileEventer* aEventer = nullptr);
  // Replaces exactly the file open as aTarget, which must outlive the object.
  TFileRewriteProtector(TFileReplaceTarget& aTarget, const UnicodeString& aTempDir, TFileEventer* aEventer = nullptr);
  TFileRewriteProtector(const TFileRewriteProtector&) = delete;
  TFileRewriteProtector& operator=(const TFileRewriteProtector&) = delete;
  ~TFileRewriteProtector();

  const UnicodeString& FileName() const { return f_FileName; }
  const UnicodeString& TmpFileName() const { return f_TmpFileName; }
  void Update();

 private:
  void Prepare(TFileReplaceTarget& aTarget, const UnicodeString& aTempDir, TFileEventer* aEventer);

  std::unique_ptr<TFileReplaceTarget> f_OwnTarget;
  UnicodeString f_FileName;
  UnicodeString f_TmpFileName;
  TFileMoverHandle f_Mo;
  PFileMoverSync f_Sy = nullptr;
};

// Replaces the whole content of FileName through a TFileReplaceTarget: staged
// beside the file in its own (real) directory, made durable, then renamed over
// it; no directory is made. A replaced file keeps its owner, group, ACL,
// extended attributes and mode (a link stays a link), a new one is owner-only
// (0600); any failure leaves the old file as it was, removes the staged copy
// and raises.
void RewriteFileProtected(const UnicodeString& FileName, std::string_view Content, TFileEventer* Eventer = nullptr,
                          TWrittenContent aContent = wcn_Plain);

}  // namespace qev
