// The windowed program started from a folder another user can change, with a
// platform-theme plugin planted beside it (or in a plugin folder in it that
// she can change) and a qt.conf there naming a plugin folder of hers: the
// toolkit loads nothing of them, and searches neither folder. Where only this user can change the program's folder and
// every folder above it, the plugin beside it is loaded as the toolkit does
// by default, which shows the plant is one the toolkit would take.
#include <signal.h>
#include <sys/stat.h>

#include <QFile>
#include <QProcess>
#include <QtTest>
#include <string>

#include "tests/support/test_tools.h"

namespace qev {
namespace {

using test::TTestTempDir;
using test::WriteWholeFile;

constexpr int kWaitMs = 60000;

std::string ReadFile(const std::string& aName) {
  QFile f(QString::fromStdString(aName));
  return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
}

// True once the process blocks SIGTERM: from then on a SIGTERM waits for
// the program's own handling, which begins once its window exists.
bool BlocksSigterm(qint64 aPid) {
  const std::string status = ReadFile("/proc/" + std::to_string(aPid) + "/status");
  const size_t at = status.find("SigBlk:");
  if (at == std::string::npos) return false;
  const unsigned long long mask = std::strtoull(status.c_str() + at + 7, nullptr, 16);
  return (mask >> (SIGTERM - 1)) & 1;
}

}  // namespace

class GuiToolkitPluginsTest : public QObject {
  Q_OBJECT

 private:
  TTestTempDir root;  // only ours
  std::string Above() const { return root.File("above"); }
  std::string Folder() const { return root.File("above/bin"); }
  std::string Planted() const { return root.File("planted"); }
  std::string Marker() const { return root.File("marker"); }

 private slots:
  void initTestCase() {
    for (const std::string& d : {Above(), Folder(), Folder() + "/platformthemes", Planted(),
                                 Planted() + "/platformthemes"})
      QVERIFY2(::mkdir(d.c_str(), 0755) == 0, d.c_str());
    const QString exe = QString::fromStdString(Folder() + "/Ovimar");
    QVERIFY(QFile::copy(QStringLiteral(QEV_OVIMAR_PATH), exe));
    QVERIFY(QFile::setPermissions(exe, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    for (const std::string& d : {Folder(), Planted()})
      QVERIFY(QFile::copy(QStringLiteral(QEV_PLANTED_THEME_PATH),
                          QString::fromStdString(d + "/platformthemes/libplanted.so")));
    WriteWholeFile(Folder() + "/qt.conf", "[Paths]\nPrefix=" + Planted() + "\nPlugins=" + Planted() + "\n");
    WriteWholeFile(Folder() + "/Ovimar.ini",
                   "[Audio]\nInDevice=ALSA:qevtestnull\nOutDevice=ALSA:qevtestnull\n");
    WriteWholeFile(root.File(".asoundrc"), "pcm.qevtestnull {\n  type null\n}\n");
  }

  void nothingPlantedIsLoaded_data() {
    QTest::addColumn<int>("folderMode");
    QTest::addColumn<int>("aboveMode");
    QTest::addColumn<int>("pluginsMode");  // the plugin folder in the program's folder
    QTest::addColumn<bool>("folderSearched");
    QTest::newRow("program folder writable by others") << 0777 << 0755 << 0755 << false;
    QTest::newRow("program folder writable by others, sticky") << 01777 << 0755 << 0755 << false;
    QTest::newRow("program folder writable by its group") << 0775 << 0755 << 0755 << false;
    QTest::newRow("folder above lets others rename") << 0755 << 0777 << 0755 << false;
    QTest::newRow("folder above lets its group rename") << 0755 << 0775 << 0755 << false;
    QTest::newRow("plugin folder in it writable by others") << 0755 << 0755 << 0777 << false;
    QTest::newRow("plugin folder in it writable by others, sticky") << 0755 << 0755 << 01777 << false;
    QTest::newRow("only ours all the way up") << 0755 << 01777 << 0755 << true;
  }
  void nothingPlantedIsLoaded() {
    QFETCH(int, folderMode);
    QFETCH(int, aboveMode);
    QFETCH(int, pluginsMode);
    QFETCH(bool, folderSearched);
    QVERIFY(::chmod(Folder().c_str(), static_cast<mode_t>(folderMode)) == 0);
    QVERIFY(::chmod(Above().c_str(), static_cast<mode_t>(aboveMode)) == 0);
    QVERIFY(::chmod((Folder() + "/platformthemes").c_str(), static_cast<mode_t>(pluginsMode)) == 0);
    ::unlink(Marker().c_str());

    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("QT_QPA_PLATFORMTHEME", "qevplanted");  // the key the plant claims
    env.insert("QT_DEBUG_PLUGINS", "1");
    env.insert("QEV_PLANTED_MARKER", QString::fromStdString(Marker()));
    env.insert("HOME", QString::fromStdString(root.Path()));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(root.Path()));
    env.remove("QT_PLUGIN_PATH");
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(QString::fromStdString(Folder()));
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QString::fromStdString(Folder() + "/Ovimar"), {});
    QVERIFY2(p.waitForStarted(kWaitMs), qPrintable(p.errorString()));
    QVERIFY2(QTest::qWaitFor([&] { return BlocksSigterm(p.processId()) || p.state() == QProcess::NotRunning; },
                             kWaitMs),
             "the program never blocked its close signals");
    QVERIFY2(p.state() == QProcess::Running, p.readAll().constData());
    // Taken once its window exists: a clean end shows it got that far.
    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    if (!p.waitForFinished(kWaitMs)) {
      p.kill();
      p.waitForFinished(kWaitMs);
      QFAIL("the program did not end on SIGTERM");
    }
    const std::string output = p.readAll().toStdString();
    QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0, output.c_str());

    const std::string loaded = ReadFile(Marker());
    QVERIFY2(loaded.find(Planted()) == std::string::npos, loaded.c_str());
    // The toolkit's own account of the folders it searched (its system
    // folder among them shows it gave one at all).
    const std::string checking = "checking directory path \"";
    QVERIFY2(output.find(checking + QT_PLUGIN_SYSTEM_DIR) != std::string::npos, output.c_str());
    QVERIFY2(output.find(checking + Planted()) == std::string::npos, "the qt.conf beside the program was read");
    if (folderSearched) {
      QCOMPARE(loaded, Folder() + "/platformthemes/libplanted.so\n");
      QVERIFY2(output.find(checking + Folder() + "/platformthemes\"") != std::string::npos, output.c_str());
    } else {
      QVERIFY2(loaded.empty(), loaded.c_str());
      QVERIFY2(output.find(checking + Folder()) == std::string::npos, output.c_str());
    }
  }
};

}  // namespace qev

QTEST_GUILESS_MAIN(qev::GuiToolkitPluginsTest)
#include "gui_toolkit_plugins_test.moc"
