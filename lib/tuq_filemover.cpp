#include "lib/tuq_filemover.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "lib/tuq_bytenames.h"
#include "lib/tuq_filewriterule.h"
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

// The tree's name as the user would find it, for messages and the observer.
UnicodeString TmpTree(const TFileMoverSync& s) { return s.Mover->BaseTmpDir + s.Identity; }

// Where a file of the group is written, relative to its tree.
UnicodeString InTree(const TFileMoverFileRec& f, bool aMaster) {
  return UnicodeString(aMaster ? kMasterDir : kSlaveDir) + u"/" + f.DstFileName;
}

template <class F>
void Quietly(F&& f) noexcept {
  try {
    f();
  } catch (...) {
  }
}

// The files of a group, slaves first, each with whether it is the master.
template <class F>
void ForEachFile(TFileMoverSync& s, F&& f) {
  for (auto& rec : s.SlaveFilesList) f(rec, false);
  if (s.MasterFile) f(*s.MasterFile, true);
}

// A tree a replacement of ours made: a private directory holding nothing
// but the four subdirectories of the layout.
bool LooksLikeOurTree(int aBaseFd, const std::string& aName, const struct stat& aSt) {
  if (!S_ISDIR(aSt.st_mode) || (aSt.st_mode & 07777) != 0700) return false;
  const int fd = ::openat(aBaseFd, aName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return false;
  }
  static const std::set<std::string> kLayout{".", "..", "M", "S", "OM", "OS"};
  bool ours = true;
  while (const dirent* e = ::readdir(d)) ours = ours && kLayout.count(e->d_name) > 0;
  ::closedir(d);
  return ours;
}

// A directory just made by this process: this user's, 0700, and empty.
bool IsFreshTree(int aFd, const struct stat& aSt) {
  if (!S_ISDIR(aSt.st_mode) || aSt.st_uid != ::geteuid() || (aSt.st_mode & 07777) != 0700)
    return false;
  const int listFd = ::dup(aFd);
  if (listFd < 0) return false;
  DIR* d = ::fdopendir(listFd);
  if (!d) {
    ::close(listFd);
    return false;
  }
  bool empty = true;
  while (const dirent* e = ::readdir(d))
    empty = empty && (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0);
  ::closedir(d);
  return empty;
}

std::mutex g_SeamLock;
TFileMoverTreeSeam g_TreeSeam;

TFileMoverTreeSeam TreeSeam() {
  std::lock_guard<std::mutex> lock(g_SeamLock);
  return g_TreeSeam;
}

// Removes the tree aName (only when it still is the directory aSt
// describes: a name others may rename in its directory can lead elsewhere
// by now); what it holds is removed through the descriptor opened.
void RemoveTreeAt(int aBaseFd, const std::string& aName, const struct stat& aSt, TFileEventer* Eventer) noexcept {
  const int fd = ::openat(aBaseFd, aName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_dev != aSt.st_dev || st.st_ino != aSt.st_ino) {
    ::close(fd);
    return;
  }
  // An observer that throws gets a second try without it.
  int rc = -1;
  Quietly([&] { rc = DeleteDirContentsAt(fd, FileNameFromSys(aName), Eventer); });
  if (rc != 0) DeleteDirContentsAt(fd, FileNameFromSys(aName), nullptr);
  ::close(fd);
  ::unlinkat(aBaseFd, aName.c_str(), AT_REMOVEDIR);
}

// Removes from the directory open as aBaseFd the trees of replacements
// whose process is gone that this user made (see SweepLeftovers).
void SweepTrees(int aBaseFd, const UnicodeString& aTempPrefix) noexcept {
  const UnicodeString head = TempSubdirHead(aTempPrefix);
  SweepLeftovers(
      aBaseFd,
      [&](const std::string& aEntry, pid_t& aPid) {
        const UnicodeString aName = FileNameFromSys(aEntry);
        return aName.compare(0, head.size(), head) == 0 &&
               ParseOwnedUniquePart(aName, head.size(), aPid) == aName.size() - head.size() && aName.size() > head.size();
      },
      [](int aDirFd, const std::string& aName, const struct stat& aSt) {
        if (LooksLikeOurTree(aDirFd, aName, aSt)) RemoveTreeAt(aDirFd, aName, aSt, nullptr);
      });
}

// The tree's entry in the base directory: under its name, or wherever in
// that directory someone renamed it (found by the inode we hold).
void RemoveTreeEntry(const TFileMoverSync& s) noexcept {
  const int base = s.Mover->BaseFd;
  struct stat st {};
  const std::string name = FileNameToSys(s.Identity);
  if (::fstatat(base, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == s.TreeDev &&
      st.st_ino == s.TreeIno) {
    ::unlinkat(base, name.c_str(), AT_REMOVEDIR);
    return;
  }
  const int listFd = ::openat(base, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return;
  DIR* d = ::fdopendir(listFd);
  if (!d) {
    ::close(listFd);
    return;
  }
  std::string found;
  while (const dirent* e = ::readdir(d)) {
    if (::fstatat(base, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == s.TreeDev &&
        st.st_ino == s.TreeIno) {
      found = e->d_name;
      break;
    }
  }
  ::closedir(d);
  if (!found.empty()) ::unlinkat(base, found.c_str(), AT_REMOVEDIR);
}

// Empties and removes the group's tree, through its descriptor: only the
// entries it made (the four subdirectories and what was put in them), and
// the tree itself only when it then holds nothing else.
void CleanupGroup(TFileMoverSync& s) noexcept {
  if (s.TreeFd < 0) return;
  TFileEventer* ev = s.Mover->Eventer;
  for (const char16_t* sub : {kMasterDir, kSlaveDir, kOldMasterDir, kOldSlaveDir}) {
    const std::string name = FileNameToSys(sub);
    const int fd = ::openat(s.TreeFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    const UnicodeString shown = TmpTree(s) + u"/" + sub;
    int rc = -1;
    Quietly([&] { rc = DeleteDirContentsAt(fd, shown, ev); });
    if (rc != 0) DeleteDirContentsAt(fd, shown, nullptr);
    ::close(fd);
    ::unlinkat(s.TreeFd, name.c_str(), AT_REMOVEDIR);
  }
  Quietly([&] {
    if (ev) ev->EventDirectoryDelete(TmpTree(s));
  });
  RemoveTreeEntry(s);
  ::close(s.TreeFd);
  s.TreeFd = -1;
}

void AddFile(PFileMoverSync Sync, const UnicodeString& aFileName, bool aMaster, UnicodeString& aTempPath,
             TFileReplaceTarget* aTarget) {
  CheckSync(Sync);
  PFileMoverData mo = Sync->Mover;
  if (mo->Status != ms_Origin) throw Exception("Unable add file");
  if (aMaster && Sync->MasterFile) {
    throw Exception("Master file is already set for Syncro=\"" + FileNameShown(Sync->DstDir) + "\"");
  }
  if (aFileName.empty() || aFileName[0] == u'/') {
    throw Exception("Relative path is not allowed: \"" + FileNameShown(aFileName) + "\"");
  }
  FileMoverCheckPath(Sync->DstDir + aFileName);
  if (Sync->TreeFd < 0) throw Exception("Invalid syncro context");
  TFileMoverFileRec rec;
  rec.DstFileName = aFileName;
  rec.Target = aTarget;
  const UnicodeString tmp = DescriptorPath(Sync->TreeFd) + u"/" + InTree(rec, aMaster);
  FileMoverCheckPath(tmp);
  ForceDirectoriesChecked(ExtractFileDir(tmp), mo->Eventer);
  if (aMaster) {
    Sync->MasterFile = std::make_unique<TFileMoverFileRec>(std::move(rec));
  } else {
    Sync->SlaveFilesList.push_back(std::move(rec));
  }
  aTempPath = tmp;
}

void CopyUpGroup(TFileMoverSync& s) {
  TFileEventer* ev = s.Mover->Eventer;
  ForEachFile(s, [&](TFileMoverFileRec& f, bool aMaster) {
    if (!f.Target) {
      // A new file may lie in a subdirectory that is not there yet (made
      // through the resolver; a file handed over already holds its own
      // directory, whose name is never looked up again).
      ForceDirectoriesChecked(ExtractFileDir(s.DstDir + f.DstFileName), ev);
      f.OwnTarget =
          std::make_unique<TFileReplaceTarget>(s.DstDir + f.DstFileName, frm_Rewrite, ev, s.Mover->Content);
      f.Target = f.OwnTarget.get();
    }
    f.Target->StageFrom(s.TreeFd, InTree(f, aMaster), TmpTree(s) + u"/" + InTree(f, aMaster));
  });
}

void MoveUpGroup(TFileMoverSync& s, bool aKeepOld) {
  ForEachFile(s, [&](TFileMoverFileRec& f, bool aMaster) {
    TFileMoverObjectRec obj;
    obj.Syncro = &s;
    obj.NewName = f.Target->Path();
    f.Target->PutInPlace(aKeepOld);
    obj.MovedUp = true;
    f.MovedUp = true;
    (aMaster ? s.NewObjsMaster : s.NewObjsSlaves).push_back(obj);
  });
}

}  // namespace

TFileMoverSync::~TFileMoverSync() {
  if (TreeFd >= 0) ::close(TreeFd);
  SSing = 0;
}

void SetFileMoverTreeSeamForTests(TFileMoverTreeSeam aSeam) {
  std::lock_guard<std::mutex> lock(g_SeamLock);
  g_TreeSeam = std::move(aSeam);
}

void FileMoverSweepLeftovers(int aDirFd, const UnicodeString& aTempPrefix) noexcept {
  const int listFd = ::openat(aDirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return;
  SweepTrees(listFd, aTempPrefix);
  ::close(listFd);
}

void FileMoverCheckPath(const UnicodeString& aPath) {
  if (!IsPathWithoutDotSegments(aPath)) {
    throw Exception("Relative path is not allowed: \"" + FileNameShown(aPath) + "\"");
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
  Syncros.clear();
  if (BaseFd >= 0) ::close(BaseFd);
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
  if (Mover->BaseFd < 0) {
    // Resolved once (every link on the way judged by the write rule): from
    // here on the base is this directory wherever it goes.
    int path = -1;
    try {
      path = ResolveDirectory(FileNameToSys(Mover->BaseTmpDir), 0, fu_Write, Mover->BaseTmpDir);
    } catch (const EFileWriteRefused&) {
      throw;
    } catch (const EFileException& e) {
      CheckDirectoryCreateError(e.Code() != 0 ? e.Code() : EIO, Mover->BaseTmpDir);
    }
    int fd = ::openat(path, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      ::close(path);
    } else {
      fd = path;  // may be written but not listed: no sweep then
    }
    Mover->BaseFd = fd;
  }
  SweepTrees(Mover->BaseFd, Mover->TempPrefix);
  UnicodeString identity;
  MakeUniqueTempSubdirAt(Mover->BaseFd, Mover->BaseTmpDir, Mover->TempPrefix, Mover->Cnt, identity, Mover->Eventer);
  s->Identity = identity;
  PFileMoverSync res = s.get();
  // Registered at once so that a failure below still removes the directory.
  Mover->Syncros.push_back(std::move(s));
  const std::string name = FileNameToSys(identity);
  if (const TFileMoverTreeSeam seam = TreeSeam()) seam(Mover->BaseFd, name);
  // Proven to be the directory just made before any use: another user who
  // can rename entries of the base may have put one of theirs, or one of
  // ours, at its name meanwhile. Nothing that fails the proof is touched.
  const int tree = ::openat(Mover->BaseFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (tree < 0 || ::fstat(tree, &st) != 0 || !IsFreshTree(tree, st)) {
    const int e = tree < 0 ? errno : EEXIST;
    if (tree >= 0) ::close(tree);
    throw EFileException("error [" + std::to_string(e) + "] of creating directory \"" +
                             FileNameShown(TmpTree(*res)) +
                             "\": another program put something else at its name before it was used; nothing "
                             "there was touched",
                         e, TmpTree(*res));
  }
  res->TreeFd = tree;
  res->TreeDev = st.st_dev;
  res->TreeIno = st.st_ino;
  for (const char16_t* sub : {kMasterDir, kSlaveDir, kOldMasterDir, kOldSlaveDir}) {
    const UnicodeString shown = TmpTree(*res) + u"/" + sub;
    if (Mover->Eventer) Mover->Eventer->EventDirectoryCreate(shown);
    if (::mkdirat(tree, FileNameToSys(sub).c_str(), 0700) != 0) CheckDirectoryCreateError(errno, shown);
  }
  return res;
}

void FileMoverAddMasterFile(PFileMoverSync Sync, const UnicodeString& aFileName, UnicodeString& aTempPath) {
  AddFile(Sync, aFileName, true, aTempPath, nullptr);
}

void FileMoverAddMasterFile(PFileMoverSync Sync, TFileReplaceTarget& aTarget, UnicodeString& aTempPath) {
  CheckSync(Sync);
  if (PathAddBackslash(aTarget.DirPath()) != Sync->DstDir) {
    throw Exception("Master file \"" + FileNameShown(aTarget.Path()) + "\" is not in Syncro=\"" +
                    FileNameShown(Sync->DstDir) + "\"");
  }
  AddFile(Sync, aTarget.FileName(), true, aTempPath, &aTarget);
}

void FileMoverAddSlaveFile(PFileMoverSync Sync, const UnicodeString& aFileName, UnicodeString& aTempPath) {
  AddFile(Sync, aFileName, false, aTempPath, nullptr);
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
  // With more than one file, each old file is kept until Commit, so that a
  // failure at a later one can put the earlier ones back.
  size_t files = 0;
  for (auto& s : Mover->Syncros) ForEachFile(*s, [&](TFileMoverFileRec&, bool) { ++files; });
  for (auto& s : Mover->Syncros) MoveUpGroup(*s, files > 1);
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
  for (auto& s : Mover->Syncros) {
    ForEachFile(*s, [](TFileMoverFileRec& f, bool) {
      if (f.Target) f.Target->Finish();
    });
    CleanupGroup(*s);
  }
}

void FileMoverRollback(PFileMoverData Mover) {
  CheckMover(Mover);
  if (Mover->Status == ms_Rolled) return;
  if (Mover->Status == ms_Commited) throw Exception("File mover data are already commited");
  // Later groups first, each file back as it was (or its staged copy gone).
  for (auto it = Mover->Syncros.rbegin(); it != Mover->Syncros.rend(); ++it) {
    TFileMoverSync& s = **it;
    if (s.MasterFile && s.MasterFile->Target) s.MasterFile->Target->Restore();
    for (auto f = s.SlaveFilesList.rbegin(); f != s.SlaveFilesList.rend(); ++f)
      if (f->Target) f->Target->Restore();
    s.NewObjsSlaves.clear();
    s.NewObjsMaster.clear();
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
  f_OwnTarget = std::make_unique<TFileReplaceTarget>(aProtectedFileName, frm_Rewrite, aEventer);
  Prepare(*f_OwnTarget, aTempDir, aEventer);
}

TFileRewriteProtector::TFileRewriteProtector(TFileReplaceTarget& aTarget, const UnicodeString& aTempDir,
                                             TFileEventer* aEventer) {
  Prepare(aTarget, aTempDir, aEventer);
}

void TFileRewriteProtector::Prepare(TFileReplaceTarget& aTarget, const UnicodeString& aTempDir,
                                    TFileEventer* aEventer) {
  f_FileName = aTarget.Path();
  f_Mo = FileMoverCreate(u"tmp", aEventer, aTempDir);
  f_Sy = FileMoverAddSyncro(f_Mo.get(), aTarget.DirPath());
  FileMoverAddMasterFile(f_Sy, aTarget, f_TmpFileName);
}

TFileRewriteProtector::~TFileRewriteProtector() { FileMoverFree(f_Mo); }

void TFileRewriteProtector::Update() {
  FileMoverCopyUp(f_Mo.get());
  FileMoverMoveUp(f_Mo.get());
  FileMoverCommit(f_Mo.get());
}

void RewriteFileProtected(const UnicodeString& FileName, std::string_view Content, TFileEventer* Eventer,
                          TWrittenContent aContent) {
  // One file: staged beside itself, no directory of its own.
  TFileReplaceTarget target(FileName, frm_Rewrite, Eventer, aContent);
  FileMoverSweepLeftovers(target.DirFd(), u"tmp");
  target.Replace(Content);
}

}  // namespace qev
