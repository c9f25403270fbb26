#include "lib/tuq_filemover.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/tuq_strutils.h"

namespace qev {

namespace {

const char16_t kMasterDir[] = u"M";
const char16_t kSlaveDir[] = u"S";
const char16_t kOldMasterDir[] = u"OM";
const char16_t kOldSlaveDir[] = u"OS";

void CheckMover(PFileMoverData Mover) {
  if (Mover == nullptr) throw Exception("Mover=NIL");
  if (Mover->MSign != kFileMoverSign) throw Exception("Invalid mover context");
}

void CheckSync(PFileMoverSync Sync) {
  if (Sync == nullptr) throw Exception("Syncro=NIL");
  if (Sync->SSing != kFileMoverSyncSign) throw Exception("Invalid syncro context");
  CheckMover(Sync->Mover);
}

UnicodeString TmpTree(const TFileMoverSync& s) { return s.Mover->BaseTmpDir + s.Identity; }
UnicodeString DstTree(const TFileMoverSync& s) { return s.DstDir + s.Identity; }

// Cleanup never raises; an observer that throws only skips one try.
template <class F>
int Quietly(F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    return -1;
  }
}

void DeleteTreeQuietly(const UnicodeString& aDir, TFileEventer* Eventer) noexcept {
  if (!DirectoryExists(aDir)) return;
  // A second try for a transient failure; what is left after that stays.
  if (Quietly([&] { return DeleteDirTree(aDir, Eventer); }) != 0) {
    Quietly([&] { return DeleteDirTree(aDir, Eventer); });
  }
}

void CleanupGroup(TFileMoverSync& s) noexcept {
  TFileEventer* ev = s.Mover->Eventer;
  for (auto* list : {&s.NewObjsSlaves, &s.NewObjsMaster}) {
    for (const auto& o : *list) {
      if (!o.ResName.empty() && FileExists(o.ResName)) Quietly([&] { return EraseFileEvented(o.ResName, ev); });
    }
  }
  if (!s.Identity.empty()) {
    // A directory of that name beside the destination is ours only once CopyUp made it.
    if (s.CopiedUp) DeleteTreeQuietly(DstTree(s), ev);
    DeleteTreeQuietly(TmpTree(s), ev);
  }
}

// Names this mover's prefix gives: transaction trees (head + owned part) and
// the files kept or staged beside a destination that a link leads elsewhere
// ("." + head + owned part + ".new." / ".old." + name).
bool IsMoverLeftover(const UnicodeString& aHead, const UnicodeString& aName, pid_t& aPid) {
  if (aName.compare(0, aHead.size(), aHead) == 0) {
    const size_t n = ParseOwnedUniquePart(aName, aHead.size(), aPid);
    return n > 0 && aHead.size() + n == aName.size();
  }
  if (aName.size() <= aHead.size() || aName[0] != u'.' || aName.compare(1, aHead.size(), aHead) != 0) return false;
  const size_t n = ParseOwnedUniquePart(aName, aHead.size() + 1, aPid);
  if (n == 0) return false;
  const UnicodeString rest = aName.substr(aHead.size() + 1 + n);
  return rest.size() > 5 && (rest.compare(0, 5, u".new.") == 0 || rest.compare(0, 5, u".old.") == 0);
}

// Removes from aDir what replacements of a process that is gone left there.
void SweepMoverLeftovers(const TFileMoverData& aMover, const UnicodeString& aDir) noexcept {
  const UnicodeString head = TempSubdirHead(aMover.TempPrefix);
  SweepLeftovers(
      aDir, [&](const UnicodeString& aName, pid_t& aPid) { return IsMoverLeftover(head, aName, aPid); },
      aMover.Eventer);
}

int RenameReplacing(const UnicodeString& aOld, const UnicodeString& aNew, TFileEventer* Eventer) {
  if (Eventer) Eventer->EventRename(aOld, aNew);
  return ::rename(FileNameToSys(aOld).c_str(), FileNameToSys(aNew).c_str()) != 0 ? errno : 0;
}

// Gives the new file, open as aFd, the old one's owner, group and mode and
// makes it durable before it takes the old one's place.
void PrepareNewFd(int aFd, const UnicodeString& aPath, const TFileMoverObjectRec& aObj, TFileEventer* Eventer) {
  KeepReplacedFileAttrs(aFd, aPath, aObj.Replaced, Eventer);
  if (Eventer) Eventer->EventFlush(aPath);
  if (::fsync(aFd) != 0) CheckFileWriteError(errno, aPath);
}

void PrepareNewFile(const UnicodeString& aPath, const TFileMoverObjectRec& aObj, TFileEventer* Eventer) {
  const int fd = ::open(FileNameToSys(aPath).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) CheckFileOpenError(errno, aPath);
  try {
    PrepareNewFd(fd, aPath, aObj, Eventer);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

// A new name next to aPath for this transaction. The directory there may be
// open to others, who see the transaction's own name: each such name gets a
// part of its own that nobody can predict.
UnicodeString SiblingOf(const UnicodeString& aPath, const TFileMoverSync& s, const char16_t* aWhat) {
  return ExtractFilePath(aPath) + u"." + TempSubdirHead(s.Mover->TempPrefix) + MakeOwnedUniquePart() + u"." +
         aWhat + u"." + ExtractFileName(aPath);
}

// Puts the prepared file aSrc in the place of aDst in one atomic step. A
// destination on another file system (a link may lead there) first gets a
// durable copy next to it.
void PutInPlace(const UnicodeString& aSrc, const TFileMoverObjectRec& aObj, const TFileMoverSync& s,
                TFileEventer* Eventer) {
  const int rc = RenameReplacing(aSrc, aObj.NewName, Eventer);
  if (rc != EXDEV) {
    CheckFileRenameError(rc, aSrc, aObj.NewName);
    return;
  }
  const UnicodeString staged = SiblingOf(aObj.NewName, s, u"new");
  bool created = false;
  try {
    TBinFile out;
    CheckFileCreateError(CreateNewFileCode(out, staged, Eventer), staged);
    created = true;
    CheckFileCreateError(CopyFileIntoCode(aSrc, out, Eventer), staged);
    PrepareNewFd(out.Handle(), staged, aObj, Eventer);
    CheckFileWriteError(CloseFileEvented(out, Eventer), staged);
    CheckFileRenameError(RenameReplacing(staged, aObj.NewName, Eventer), staged, aObj.NewName);
  } catch (...) {
    // Only a file this transaction made: a name already there was never ours.
    if (created) Quietly([&] { return EraseFileEvented(staged, nullptr); });
    throw;
  }
}

// Keeps the old file under aKeep: a second hard link when the file system
// has them, so the destination name never goes missing; else a rename.
void KeepOldFile(const UnicodeString& aDst, const UnicodeString& aKeep, TFileEventer* Eventer) {
  if (Eventer) Eventer->EventRename(aDst, aKeep);
  const std::string d = FileNameToSys(aDst), k = FileNameToSys(aKeep);
  if (::link(d.c_str(), k.c_str()) == 0) return;
  const int e = errno;
  if (e != EPERM && e != EXDEV && e != ENOTSUP && e != EMLINK && e != ENOSYS) CheckFileRenameError(e, aDst, aKeep);
  RenameFileChecked(aDst, aKeep, nullptr);
}

void AddFile(PFileMoverSync Sync, const UnicodeString& aFileName, bool aMaster, UnicodeString& aTempPath) {
  CheckSync(Sync);
  PFileMoverData mo = Sync->Mover;
  if (mo->Status != ms_Origin) throw Exception("Unable add file");
  if (aMaster && Sync->MasterFile) {
    throw Exception("Master file is already set for Syncro=\"" + FileNameToSys(Sync->DstDir) + "\"");
  }
  if (aFileName.empty() || aFileName[0] == u'/') {
    throw Exception("Relative path is not allowed: \"" + FileNameToSys(aFileName) + "\"");
  }
  FileMoverCheckPath(Sync->DstDir + aFileName);
  const UnicodeString tmp = TmpTree(*Sync) + u"/" + (aMaster ? kMasterDir : kSlaveDir) + u"/" + aFileName;
  FileMoverCheckPath(tmp);
  ForceDirectoriesChecked(ExtractFileDir(tmp), mo->Eventer);
  TFileMoverFileRec rec;
  rec.DstFileName = aFileName;
  if (aMaster) {
    Sync->MasterFile = std::make_unique<TFileMoverFileRec>(rec);
  } else {
    Sync->SlaveFilesList.push_back(rec);
  }
  aTempPath = tmp;
}

void CopyUpGroup(TFileMoverSync& s) {
  TFileEventer* ev = s.Mover->Eventer;
  ForceDirectoriesChecked(s.DstDir, ev);
  const UnicodeString src = TmpTree(s), dst = DstTree(s);
  if (!DirectoryExists(src) || ExpandFileName(src) == ExpandFileName(dst)) {
    s.CopiedUp = ExpandFileName(src) == ExpandFileName(dst) || s.CopiedUp;
    return;
  }
  const int rc = RenameFileCode(src, dst, ev);
  if (rc == 0) {
    s.CopiedUp = true;
    return;
  }
  if (rc != EXDEV) CheckFileRenameError(rc, src, dst);
  // Another file system: copy the tree into a new private directory, then
  // drop the source.
  if (ev) ev->EventDirectoryCreate(dst);
  if (::mkdir(FileNameToSys(dst).c_str(), 0700) != 0) CheckDirectoryCreateError(errno, dst);
  int crc = 0;
  try {
    crc = CopyDirTree(src, dst, ev);
  } catch (...) {
    DeleteTreeQuietly(dst, ev);
    throw;
  }
  if (crc != 0) {
    DeleteTreeQuietly(dst, ev);
    DeleteTreeQuietly(src, ev);
    throw Exception("Unable copy directory \"" + FileNameToSys(src) + "\" into \"" + FileNameToSys(dst) +
                    "\": " + SystemErrorText(crc));
  }
  s.CopiedUp = true;
  DeleteTreeQuietly(src, ev);
}

void MoveUpGroup(TFileMoverSync& s) {
  TFileEventer* ev = s.Mover->Eventer;
  const UnicodeString tree = DstTree(s);
  struct Item {
    TFileMoverFileRec* File;
    bool Master;
  };
  std::vector<Item> items;
  for (auto& f : s.SlaveFilesList) items.push_back({&f, false});
  if (s.MasterFile) items.push_back({s.MasterFile.get(), true});

  // First give each new file what it must keep and keep the old files.
  for (const Item& it : items) {
    TFileMoverObjectRec obj;
    obj.Syncro = &s;
    GetReplacedFileChecked(s.DstDir + it.File->DstFileName, obj.Replaced, ev);
    obj.NewName = obj.Replaced.Path;
    const UnicodeString src = tree + u"/" + (it.Master ? kMasterDir : kSlaveDir) + u"/" + it.File->DstFileName;
    PrepareNewFile(src, obj, ev);
    if (obj.Replaced.Exists) {
      uint32_t attr = 0;
      CheckFileGetAttrError(GetFileAttrCode(obj.NewName, attr, ev), obj.NewName);
      // Kept in the group's tree, or next to a file that a link leads
      // elsewhere (a hard link cannot leave its file system).
      const bool near = ExtractFilePath(obj.NewName) == s.DstDir + ExtractFilePath(it.File->DstFileName);
      if (!near) SweepMoverLeftovers(*s.Mover, ExtractFilePath(obj.NewName));
      const UnicodeString keep =
          near ? tree + u"/" + (it.Master ? kOldMasterDir : kOldSlaveDir) + u"/" + it.File->DstFileName
               : SiblingOf(obj.NewName, s, u"old");
      ForceDirectoriesChecked(ExtractFileDir(keep), ev);
      KeepOldFile(obj.NewName, keep, ev);
      obj.ResName = keep;
      obj.ResAttr = static_cast<int32_t>(attr);
    }
    (it.Master ? s.NewObjsMaster : s.NewObjsSlaves).push_back(obj);
  }
  // Then put the new ones in place, each by one atomic rename.
  size_t slaveIndex = 0;
  for (const Item& it : items) {
    TFileMoverObjectRec& obj = it.Master ? s.NewObjsMaster.back() : s.NewObjsSlaves[slaveIndex++];
    const UnicodeString src = tree + u"/" + (it.Master ? kMasterDir : kSlaveDir) + u"/" + it.File->DstFileName;
    if (!obj.Replaced.Exists) ForceDirectoriesChecked(ExtractFileDir(obj.NewName), ev);
    PutInPlace(src, obj, s, ev);
    obj.MovedUp = true;
    it.File->MovedUp = true;
    SyncDirectoryOf(obj.NewName);
  }
  SyncDirectoryOf(s.DstDir + u"x");
}

void RestoreGroup(TFileMoverSync& s) noexcept {
  TFileEventer* ev = s.Mover->Eventer;
  for (auto* list : {&s.NewObjsSlaves, &s.NewObjsMaster}) {
    for (const auto& o : *list) {
      if (!o.ResName.empty()) {
        struct stat kept {}, there {};
        const bool keptThere = ::lstat(FileNameToSys(o.ResName).c_str(), &kept) == 0;
        if (keptThere && ::lstat(FileNameToSys(o.NewName).c_str(), &there) == 0 && kept.st_dev == there.st_dev &&
            kept.st_ino == there.st_ino) {
          // Kept as a second link and never replaced: the old file is in
          // place, and a rename between two links of one file does nothing.
          Quietly([&] { return EraseFileEvented(o.ResName, ev); });
        } else if (keptThere) {
          // The kept old file goes back over whatever is there, in one step.
          Quietly([&] { return RenameReplacing(o.ResName, o.NewName, ev); });
        }
      } else if (o.MovedUp) {
        Quietly([&] { return EraseFileEvented(o.NewName, ev); });
      }
    }
  }
  s.NewObjsSlaves.clear();
  s.NewObjsMaster.clear();
  if (!s.DstDir.empty()) SyncDirectoryOf(s.DstDir + u"x");
}

}  // namespace

void FileMoverCheckPath(const UnicodeString& aPath) {
  if (!IsPathWithoutDotSegments(aPath)) {
    throw Exception("Relative path is not allowed: \"" + FileNameToSys(aPath) + "\"");
  }
}

TFileMoverData::~TFileMoverData() {
  if (MSign != kFileMoverSign) return;
  if (Status != ms_Rolled && Status != ms_Commited) {
    try {
      FileMoverRollback(this);
    } catch (...) {
    }
  }
  MSign = 0;
}

TFileMoverHandle FileMoverCreate(const UnicodeString& aTempPrefix, TFileEventer* aEventer,
                                 const UnicodeString& aTempDir) {
  const UnicodeString dir = TrimWhiteSpace(aTempDir);
  if (dir.empty()) throw Exception("Temp directory must be specified");
  FileMoverCheckPath(dir);
  auto mo = std::make_unique<TFileMoverData>();
  mo->TempPrefix = aTempPrefix;
  mo->Eventer = aEventer;
  mo->BaseTmpDir = PathAddBackslash(ExpandFileName(dir));
  return mo;
}

PFileMoverSync FileMoverAddSyncro(PFileMoverData Mover, const UnicodeString& aDstDir) {
  CheckMover(Mover);
  if (Mover->Status != ms_Origin) throw Exception("Unable add synchro");
  if (TrimWhiteSpace(aDstDir).empty()) throw Exception("Relative path is not allowed: \"\"");
  FileMoverCheckPath(aDstDir);
  auto s = std::make_unique<TFileMoverSync>();
  s->Mover = Mover;
  s->DstDir = PathAddBackslash(ExpandFileName(aDstDir));
  SweepMoverLeftovers(*Mover, Mover->BaseTmpDir);
  if (s->DstDir != Mover->BaseTmpDir) SweepMoverLeftovers(*Mover, s->DstDir);
  UnicodeString identity;
  MakeUniqueTempSubdir(Mover->BaseTmpDir, Mover->TempPrefix, Mover->Cnt, identity, Mover->Eventer);
  s->Identity = identity;
  PFileMoverSync res = s.get();
  // Registered at once so that a failure below still removes the directory.
  Mover->Syncros.push_back(std::move(s));
  const UnicodeString tree = TmpTree(*res);
  for (const char16_t* sub : {kMasterDir, kSlaveDir, kOldMasterDir, kOldSlaveDir}) {
    CreateDirectoryChecked(tree + u"/" + sub, Mover->Eventer);
  }
  return res;
}

void FileMoverAddMasterFile(PFileMoverSync Sync, const UnicodeString& aFileName, UnicodeString& aTempPath) {
  AddFile(Sync, aFileName, true, aTempPath);
}

void FileMoverAddSlaveFile(PFileMoverSync Sync, const UnicodeString& aFileName, UnicodeString& aTempPath) {
  AddFile(Sync, aFileName, false, aTempPath);
}

void FileMoverCopyUp(PFileMoverData Mover) {
  CheckMover(Mover);
  if (Mover->Status != ms_Origin) throw Exception("Unable do CopyUp procedure");
  for (auto& s : Mover->Syncros) CopyUpGroup(*s);
  Mover->Status = ms_Copied;
}

void FileMoverMoveUp(PFileMoverData Mover) {
  CheckMover(Mover);
  if (Mover->Status != ms_Copied) throw Exception("Unable fullfil MoveUp without previous CopyUp");
  for (auto& s : Mover->Syncros) MoveUpGroup(*s);
  Mover->Status = ms_Moved;
}

void FileMoverCommit(PFileMoverData Mover) {
  CheckMover(Mover);
  switch (Mover->Status) {
    case ms_Commited:
      return;
    case ms_Rolled:
      throw Exception("Unable perform Commit after Rollback");
    case ms_Origin:
    case ms_Copied:
      throw Exception("Unable perform Commit without MoveUp");
    case ms_Moved:
      break;
  }
  Mover->Status = ms_Commited;
  for (auto& s : Mover->Syncros) CleanupGroup(*s);
}

void FileMoverRollback(PFileMoverData Mover) {
  CheckMover(Mover);
  if (Mover->Status == ms_Rolled) return;
  if (Mover->Status == ms_Commited) throw Exception("File mover data are already commited");
  if (Mover->Status == ms_Copied || Mover->Status == ms_Moved || Mover->Status == ms_Origin) {
    // A MoveUp that failed halfway has left records while the status is
    // still ms_Copied; an origin mover has none.
    for (auto& s : Mover->Syncros) RestoreGroup(*s);
  }
  for (auto& s : Mover->Syncros) CleanupGroup(*s);
  Mover->Status = ms_Rolled;
}

void FileMoverCopyMoveCommit(PFileMoverData Mover) {
  FileMoverCopyUp(Mover);
  FileMoverMoveUp(Mover);
  FileMoverCommit(Mover);
}

void FileMoverFree(TFileMoverHandle& Mover) noexcept { Mover.reset(); }

// ---------------------------------------------------------------------------

TFileRewriteProtector::TFileRewriteProtector(const UnicodeString& aProtectedFileName, const UnicodeString& aTempDir,
                                             TFileEventer* aEventer) {
  f_FileName = ExpandFileNameAsOpened(aProtectedFileName);
  f_Mo = FileMoverCreate(u"tmp", aEventer, aTempDir);
  f_Sy = FileMoverAddSyncro(f_Mo.get(), ExtractFilePath(f_FileName));
  FileMoverAddMasterFile(f_Sy, ExtractFileName(f_FileName), f_TmpFileName);
}

TFileRewriteProtector::~TFileRewriteProtector() { FileMoverFree(f_Mo); }

void TFileRewriteProtector::Update() {
  FileMoverCopyUp(f_Mo.get());
  FileMoverMoveUp(f_Mo.get());
  FileMoverCommit(f_Mo.get());
}

void RewriteFileProtected(const UnicodeString& FileName, std::string_view Content, TFileEventer* Eventer) {
  const UnicodeString full = ExpandFileNameAsOpened(FileName);
  TFileRewriteProtector protector(full, ExtractFileDir(full), Eventer);
  TBinFile out;
  CreateFileChecked(out, protector.TmpFileName(), Eventer);
  out.WriteChecked(Content.data(), Content.size(), Eventer);
  CheckFileWriteError(out.Sync(Eventer), out.Name());
  CheckFileWriteError(CloseFileEvented(out, Eventer), out.Name());
  protector.Update();
}

}  // namespace qev
