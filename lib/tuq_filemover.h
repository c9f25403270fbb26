// Transactional replacement of files. The new content is prepared in a
// private hidden directory, brought next to its destination (CopyUp), put in
// place by atomic renames while the old files are kept (MoveUp), and the old
// files and temporary directories are finally discarded (Commit). Until
// Commit the old state can be restored (Rollback); freeing an unfinished
// mover rolls it back. At every moment each destination name holds either
// its complete old file or its complete new file.
//
// A new file takes the owner, group and mode of the file it replaces; where
// they cannot be kept, MoveUp raises before anything is exchanged. A
// destination that is a symbolic link stays one: the file it leads to is
// replaced, wherever it lies.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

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
};

// One destination file exchanged by MoveUp.
struct TFileMoverObjectRec {
  UnicodeString NewName;   // the destination path (for a link: the file it leads to)
  UnicodeString ResName;   // where the old file is kept; empty when there was none
  int32_t ResAttr = 0;     // the old file's attributes
  TReplacedFile Replaced;  // the old file's owner, group and mode, given to the new file
  bool MovedUp = false;    // the new file is in place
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
  bool CopiedUp = false;   // the temporary tree lies in DstDir now

  ~TFileMoverSync() { SSing = 0; }
};

struct TFileMoverData {
  int32_t MSign = kFileMoverSign;
  std::vector<std::unique_ptr<TFileMoverSync>> Syncros;  // in creation order
  UnicodeString TempPrefix;
  int32_t Cnt = 0;
  UnicodeString BaseTmpDir;  // absolute, with a trailing '/'
  TFileMoverStatus Status = ms_Origin;
  TFileEventer* Eventer = nullptr;  // optional observer, not owned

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
void FileMoverAddSlaveFile(PFileMoverSync Sync, const UnicodeString& aFileName, UnicodeString& aTempPath);
void FileMoverCopyUp(PFileMoverData Mover);
void FileMoverMoveUp(PFileMoverData Mover);
void FileMoverCommit(PFileMoverData Mover);
void FileMoverRollback(PFileMoverData Mover);
void FileMoverCopyMoveCommit(PFileMoverData Mover);
void FileMoverFree(TFileMoverHandle& Mover) noexcept;

// Raises "Relative path is not allowed" for a path with "/../" or "/./".
void FileMoverCheckPath(const UnicodeString& aPath);

// Replaces one file as a transaction: create, write the complete new
// content to TmpFileName(), Update, free. Freed without a successful
// Update, it leaves the file untouched and removes its temporary directory.
class TFileRewriteProtector {
 public:
  TFileRewriteProtector(const UnicodeString& aProtectedFileName, const UnicodeString& aTempDir,
                        TFileEventer* aEventer = nullptr);
  TFileRewriteProtector(const TFileRewriteProtector&) = delete;
  TFileRewriteProtector& operator=(const TFileRewriteProtector&) = delete;
  ~TFileRewriteProtector();

  const UnicodeString& FileName() const { return f_FileName; }
  const UnicodeString& TmpFileName() const { return f_TmpFileName; }
  void Update();

 private:
  UnicodeString f_FileName;
  UnicodeString f_TmpFileName;
  TFileMoverHandle f_Mo;
  PFileMoverSync f_Sy = nullptr;
};

// Replaces the whole content of FileName through a TFileRewriteProtector in
// the file's own directory: written, made durable, then exchanged. A replaced
// file keeps its owner, group and mode (a link stays a link), a new one is
// owner-only (0600); any failure leaves the old file as it was, removes the
// temporary directory and raises.
void RewriteFileProtected(const UnicodeString& FileName, std::string_view Content, TFileEventer* Eventer = nullptr);

}  // namespace qev
