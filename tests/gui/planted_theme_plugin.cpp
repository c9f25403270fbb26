// A plugin another user could build from the toolkit's public headers and
// plant where a program might search for platform themes. Its metadata
// claims the theme key "qevplanted"; when the toolkit loads it, it appends
// its own file name to the file QEV_PLANTED_MARKER names, before the toolkit
// ever looks at what it holds.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <QObject>
#include <QtPlugin>
#include <cstdlib>
#include <string>

namespace {

__attribute__((constructor)) void TellLoaded() {
  const char* marker = std::getenv("QEV_PLANTED_MARKER");
  Dl_info info{};
  if (!marker || ::dladdr(reinterpret_cast<void*>(&TellLoaded), &info) == 0 || !info.dli_fname) return;
  const int fd = ::open(marker, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = std::string(info.dli_fname) + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace

class PlantedTheme : public QObject {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QPA.QPlatformThemeFactoryInterface.5.1" FILE "planted_theme_plugin.json")
};

#include "planted_theme_plugin.moc"
