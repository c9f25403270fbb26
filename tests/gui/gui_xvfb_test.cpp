// The program itself on a real X server (Xvfb, the xcb platform): it starts,
// maps its main window, and ends cleanly when the window manager protocol
// asks the window to close.
#include <sys/stat.h>
#include <xcb/xcb.h>

#include <QProcess>
#include <QtTest>
#include <memory>
#include <string>
#include <vector>

#include "tests/gui/gui_xvfb_util.h"
#include "tests/support/test_tools.h"

namespace qev {
namespace {

using guitest::TXClient;
using guitest::TXvfb;
using test::TTestTempDir;
using test::WriteWholeFile;

}  // namespace

class GuiXvfbTest : public QObject {
  Q_OBJECT

 private slots:
  void startsShowsItsWindowAndClosesThroughTheWindowManagerProtocol() {
    TXvfb xvfb;
    std::string error;
    QVERIFY2(xvfb.Start(error), error.c_str());

    // The program runs from a directory of its own, so its settings, server
    // list and start-up files are the test's; the sound goes to the test's
    // null device.
    TTestTempDir dir;
    const QString exe = QString::fromStdString(dir.File("Ovimar"));
    QVERIFY(QFile::copy(QStringLiteral(QEV_OVIMAR_PATH), exe));
    QVERIFY(QFile::setPermissions(exe, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    WriteWholeFile(dir.File(".asoundrc"), "pcm.qevtestnull {\n  type null\n}\n");
    WriteWholeFile(dir.File("Ovimar.ini"),
                   "\xEF\xBB\xBF[Audio]\r\nInDevice=ALSA:qevtestnull\r\nOutDevice=ALSA:qevtestnull\r\n");

    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(xvfb.Display()));
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("HOME", QString::fromStdString(dir.Path()));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(dir.Path()));
    // The X keyboard library hands strndup a buffer that is bounded but not
    // zero-terminated, which is allowed; the strict string check would stop
    // the program in that library before any code of ours runs.
    if (env.contains("ASAN_OPTIONS")) env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":strict_string_checks=0");
    // Likewise a buffer the session bus library keeps for the process's life.
    env.insert("LSAN_OPTIONS", "suppressions=" QEV_SOURCE_DIR "/tests/gui/lsan_third_party.supp");
    program.setProcessEnvironment(env);
    program.setWorkingDirectory(QString::fromStdString(dir.Path()));
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(exe, {});
    QVERIFY2(program.waitForStarted(30000), qPrintable(program.errorString()));

    TXClient x(xvfb.Display());
    QVERIFY2(x.Ok(), "cannot connect to the X server");
    xcb_window_t window = XCB_WINDOW_NONE;
    std::string title;
    const bool mapped = QTest::qWaitFor(
        [&] {
          window = x.FindWindowOf(program.processId(), title);
          return window != XCB_WINDOW_NONE || program.state() == QProcess::NotRunning;
        },
        60000);
    QVERIFY2(mapped && window != XCB_WINDOW_NONE, program.readAll().constData());
    QCOMPARE(QString::fromStdString(title), QString("QEV"));

    x.SendDeleteWindow(window);
    const bool ended = program.waitForFinished(120000);
    const QByteArray output = program.readAll();
    QVERIFY2(ended, output.constData());
    QVERIFY2(program.exitStatus() == QProcess::NormalExit, output.constData());
    QVERIFY2(program.exitCode() == 0, output.constData());
  }
};

}  // namespace qev

QTEST_GUILESS_MAIN(qev::GuiXvfbTest)
#include "gui_xvfb_test.moc"
