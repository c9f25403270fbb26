#include "gui/tuq_qev_gui_toolkit.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <cstdlib>

#include "lib/tuq_bytenames.h"
#include "lib/tuq_filewriterule.h"

namespace qev {

namespace {

// Closes a descriptor it holds.
struct TFd {
  int Fd = -1;
  explicit TFd(int aFd) : Fd(aFd) {}
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  ~TFd() {
    if (Fd >= 0) ::close(Fd);
  }
};

std::string ShownPath(int aFd) {
  std::string path;
  return KernelPathOf(aFd, path) ? path : std::string("(a folder without a name)");
}

// Judges the folder open as aFd and every folder above it up to the root.
bool FolderOrAboveOthersChange(int aFd, std::string* aWhy) {
  const TWriteDirectory own = WriteDirectoryOf(aFd, UnicodeString());
  if (own.OthersChange) {
    if (aWhy) *aWhy = ShownPath(aFd) + " " + own.Why;
    return true;
  }
  // Above it, what counts is whether the folder below can be renamed away
  // and another put in its place.
  TFd at(::fcntl(aFd, F_DUPFD_CLOEXEC, 0));
  for (int depth = 0; depth < 4096 && at.Fd >= 0; ++depth) {
    TFd up(::openat(at.Fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat here {}, above {};
    if (up.Fd < 0 || ::fstat(at.Fd, &here) != 0 || ::fstat(up.Fd, &above) != 0) break;
    if (here.st_dev == above.st_dev && here.st_ino == above.st_ino) return false;  // the root
    if (DirectoryLetsOthersRename(up.Fd)) {
      if (aWhy) *aWhy = ShownPath(up.Fd) + " lets others rename the folders in it";
      return true;
    }
    std::swap(at.Fd, up.Fd);
  }
  if (aWhy) *aWhy = "the folders above " + ShownPath(aFd) + " cannot be examined";
  return true;
}

// The toolkit takes a plugin from any folder in the program's folder
// (platforms, platformthemes, styles...): each one it could enter is judged
// as every folder of a read is, links on its way included.
bool PluginFolderOthersChange(const std::string& aDir, std::string* aWhy) {
  DIR* const d = ::opendir(aDir.c_str());
  if (!d) {
    if (aWhy) *aWhy = aDir + " cannot be listed";
    return true;
  }
  bool othersChange = false;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    struct stat st {};
    const std::string path = aDir + "/" + name;
    if (name == "." || name == ".." || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    TWriteDirectory rule;
    try {
      TFd fd(ResolveDirectory(path, 0, fu_Read, FileNameFromSys(path), &rule));
    } catch (const EFileException& x) {
      if (aWhy) *aWhy = x.what();
      othersChange = true;
      break;
    }
    if (rule.OthersChange) {
      if (aWhy) *aWhy = FileNameShown(rule.Shown) + " " + rule.Why;
      othersChange = true;
      break;
    }
  }
  ::closedir(d);
  return othersChange;
}

struct TProgramFolder {
  bool OthersChange = true;
  std::string Why;
  QString AsQtNamesIt;  // the folder as the toolkit adds it to its plugin paths
};

const TProgramFolder& ProgramFolder() {
  static const TProgramFolder folder = [] {
    TProgramFolder f;
    std::string exe(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
    if (n <= 0 || static_cast<size_t>(n) >= exe.size()) {
      f.Why = "the program's own name cannot be read";
    } else {
      exe.resize(static_cast<size_t>(n));
      const std::string dir = exe.substr(0, std::max<size_t>(exe.rfind('/'), 1));
      TFd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (fd.Fd < 0)
        f.Why = dir + " cannot be opened";
      else
        f.OthersChange = FolderOrAboveOthersChange(fd.Fd, &f.Why) || PluginFolderOthersChange(dir, &f.Why);
    }
    // The toolkit's own reading of the same link, so the names compare.
    const QString file = QFileInfo(QStringLiteral("/proc/%1/exe").arg(::getpid())).canonicalFilePath();
    f.AsQtNamesIt = QDir(file.left(file.lastIndexOf(u'/'))).canonicalPath();
    return f;
  }();
  return folder;
}

}  // namespace

bool ProgramFolderOthersChange(std::string* aWhy) {
  const TProgramFolder& f = ProgramFolder();
  if (aWhy) *aWhy = f.Why;
  return f.OthersChange;
}

void KeepToolkitPluginsOutOfProgramFolder() {
  const TProgramFolder& f = ProgramFolder();
  if (!f.OthersChange || f.AsQtNamesIt.isEmpty()) return;
  const char* const given = std::getenv("QT_PLUGIN_PATH");
  const std::string kept = given ? given : "";
  const QByteArray offered = QFile::encodeName(f.AsQtNamesIt) + (given ? ":" + QByteArray(given) : QByteArray());
  ::setenv("QT_PLUGIN_PATH", offered.constData(), 1);
  QStringList paths = QCoreApplication::libraryPaths();
  paths.removeAll(f.AsQtNamesIt);
  QCoreApplication::setLibraryPaths(paths);
  if (given)
    ::setenv("QT_PLUGIN_PATH", kept.c_str(), 1);
  else
    ::unsetenv("QT_PLUGIN_PATH");
}

void CheckToolkitPluginPaths() {
  const TProgramFolder& f = ProgramFolder();
  if (!f.OthersChange) return;
  QStringList paths = QCoreApplication::libraryPaths();
  if (paths.removeAll(f.AsQtNamesIt) > 0) QCoreApplication::setLibraryPaths(paths);
}

}  // namespace qev
