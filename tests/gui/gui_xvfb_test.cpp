// The program itself on a real X server (Xvfb, the xcb platform) with a real
// window manager (openbox): it starts, maps its main window, and ends cleanly
// when the window manager protocol asks that window to close, also while
// another window of it is open.
#include <signal.h>
#include <sys/stat.h>
#include <xcb/xcb.h>

#include <QProcess>
#include <QtTest>
#include <memory>
#include <string>
#include <vector>

#include "tests/gui/gui_e2e_util.h"
#include "tests/gui/gui_xvfb_util.h"
#include "tests/support/test_tools.h"

namespace qev {
namespace {

using guitest::TOpenbox;
using guitest::TXClient;
using guitest::TXvfb;
using test::TTestTempDir;
using test::WriteWholeFile;

constexpr int kWaitMs = 60000;
constexpr uint32_t kKeyControlL = 0xffe3;
constexpr uint32_t kKeyShiftL = 0xffe1;
constexpr uint32_t kKeyM = 0x006d;
constexpr uint32_t kKeyTab = 0xff09;
constexpr uint32_t kKeySpace = 0x0020;

// Settings that only point the sound at the null device.
const char* const kNullSoundSettings =
    "\xEF\xBB\xBF[Audio]\r\nInDevice=ALSA:qevtestnull\r\nOutDevice=ALSA:qevtestnull\r\n";

// The program, run from a directory of its own so that its settings, server
// list and start-up files are the test's; the sound goes to a null device.
class TProgram {
 public:
  // aSettings: the settings file; aServers: the server list file, if any.
  bool Start(const std::string& aDisplay, std::string& aError, const std::string& aSettings = kNullSoundSettings,
             const std::string& aServers = std::string()) {
    const QString exe = QString::fromStdString(f_Dir.File("Ovimar"));
    if (!QFile::copy(QStringLiteral(QEV_OVIMAR_PATH), exe) ||
        !QFile::setPermissions(exe, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
      aError = "cannot copy the program";
      return false;
    }
    WriteWholeFile(f_Dir.File(".asoundrc"), "pcm.qevtestnull {\n  type null\n}\n");
    WriteWholeFile(f_Dir.File("Ovimar.ini"), aSettings);
    if (!aServers.empty()) WriteWholeFile(f_Dir.File("servers.ini"), aServers);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(aDisplay));
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("HOME", QString::fromStdString(f_Dir.Path()));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(f_Dir.Path()));
    // The X keyboard library hands strndup a buffer that is bounded but not
    // zero-terminated, which is allowed; the strict string check would stop
    // the program in that library before any code of ours runs.
    if (env.contains("ASAN_OPTIONS")) env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":strict_string_checks=0");
    // Likewise a buffer the session bus library keeps for the process's life.
    env.insert("LSAN_OPTIONS", "suppressions=" QEV_SOURCE_DIR "/tests/gui/lsan_third_party.supp");
    Process.setProcessEnvironment(env);
    Process.setWorkingDirectory(QString::fromStdString(f_Dir.Path()));
    Process.setProcessChannelMode(QProcess::MergedChannels);
    Process.start(exe, {});
    if (!Process.waitForStarted(30000)) {
      aError = Process.errorString().toStdString();
      return false;
    }
    return true;
  }
  // Reads what the program printed so far.
  const QByteArray& Output() {
    f_Output += Process.readAll();
    return f_Output;
  }
  QProcess Process;

 private:
  TTestTempDir f_Dir;
  QByteArray f_Output;
};

}  // namespace

class GuiXvfbTest : public QObject {
  Q_OBJECT

 private:
  TXvfb xvfb;
  TOpenbox openbox;

  // The main window once it is mapped (none when the program ended first);
  // aTitle: the title it has then.
  xcb_window_t WaitMainWindow(TXClient& x, TProgram& p, const std::string& aTitle = "QEV") {
    xcb_window_t window = XCB_WINDOW_NONE;
    std::string title;
    // Whether it came is told by the window found.
    (void)QTest::qWaitFor(
        [&] {
          window = x.FindWindowOf(p.Process.processId(), title);
          return (window != XCB_WINDOW_NONE && title == aTitle) || p.Process.state() == QProcess::NotRunning;
        },
        kWaitMs);
    if (window != XCB_WINDOW_NONE && title != aTitle) {
      qWarning("the main window is called \"%s\"", title.c_str());
      return XCB_WINDOW_NONE;
    }
    return window;
  }

  static bool Ends(TProgram& p) {
    const bool ended = p.Process.waitForFinished(kWaitMs);
    if (!ended) {
      p.Process.kill();
      p.Process.waitForFinished(kWaitMs);
    }
    return ended;
  }

 private slots:
  void initTestCase() {
    std::string error;
    QVERIFY2(xvfb.Start(error), error.c_str());
    QVERIFY2(openbox.Start(xvfb.Display(), error), error.c_str());
  }

  void startsShowsItsWindowAndClosesThroughTheWindowManagerProtocol() {
    TProgram program;
    std::string error;
    QVERIFY2(program.Start(xvfb.Display(), error), error.c_str());
    TXClient x(xvfb.Display());
    QVERIFY2(x.Ok(), "cannot connect to the X server");
    const xcb_window_t window = WaitMainWindow(x, program);
    QVERIFY2(window != XCB_WINDOW_NONE, program.Output().constData());

    x.SendDeleteWindow(window);
    QVERIFY2(Ends(program), program.Output().constData());
    QVERIFY2(program.Process.exitStatus() == QProcess::NormalExit, program.Output().constData());
    QVERIFY2(program.Process.exitCode() == 0, program.Output().constData());
  }

  // SIGINT, SIGTERM and SIGHUP end the connected program as its Close
  // button does: the engine ends the link (the server sees it closed) and
  // the program exits with 0.
  void aSignalEndsTheConnectedProgramAsTheCloseButtonDoes_data() {
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGINT") << SIGINT;
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGHUP") << SIGHUP;
  }
  void aSignalEndsTheConnectedProgramAsTheCloseButtonDoes() {
    QFETCH(int, signal);
    TTestTempDir serverDir;
    guitest::TScriptedServer server;
    QVERIFY(server.Start(serverDir, guitest::Login("OK", 15) + ",{\"op\":\"wait_close\",\"timeout\":120}"));
    TProgram program;
    std::string error;
    const std::string settings =
        "\xEF\xBB\xBF[Auth]\r\nCallsign=R1ABC\r\nOperatorName=Ivan\r\nEMailAddress=ivan@example.org\r\n"
        "Country=Russia\r\nCity=Moscow\r\nPassword=s3cret\r\n"
        "[Audio]\r\nInDevice=ALSA:qevtestnull\r\nOutDevice=ALSA:qevtestnull\r\n"
        "[Internet]\r\nActivityTimeout=30\r\n[Manager]\r\nDynamicPasswordMode=NO\r\n";
    QVERIFY2(program.Start(xvfb.Display(), error, settings,
                           "127.0.0.1|" + std::to_string(server.Port()) + "||0|Main|||\r\n"),
             error.c_str());
    TXClient x(xvfb.Display());
    QVERIFY2(x.Ok(), "cannot connect to the X server");
    // The title names the account once the engine is being built; the
    // keys sent from then on are taken after it has given the client grid
    // the keyboard.
    const xcb_window_t window = WaitMainWindow(x, program, "R1ABC, Ivan; Moscow");
    QVERIFY2(window != XCB_WINDOW_NONE, program.Output().constData());
    QVERIFY2(QTest::qWaitFor([&] { return x.InputFocus() == window; }, kWaitMs), "the main window has no keyboard");
    // Connect as a user does: it comes two Shift+Tabs before the grid.
    QVERIFY(x.PressKey(kKeyTab, {kKeyShiftL}));
    QVERIFY(x.PressKey(kKeyTab, {kKeyShiftL}));
    QVERIFY(x.PressKey(kKeySpace));
    QVERIFY2(QTest::qWaitFor([&] { return server.Logged("RX0"); }, kWaitMs),
             ("the program did not log in\n" + program.Output().toStdString()).c_str());

    QVERIFY(::kill(static_cast<pid_t>(program.Process.processId()), signal) == 0);
    QVERIFY2(Ends(program), ("the program kept running after the signal\n" + program.Output().toStdString()).c_str());
    QVERIFY2(program.Process.exitStatus() == QProcess::NormalExit, program.Output().constData());
    QCOMPARE(program.Process.exitCode(), 0);
    QVERIFY2(QTest::qWaitFor([&] { return server.Logged("EOF"); }, kWaitMs), "the server did not see the link end");
  }

  // The messages window is opened as the user does (Ctrl+M); closing the
  // main window still ends the program, and its other window goes with it.
  void endsWhenTheMainWindowClosesWithTheMessagesWindowOpen() {
    TProgram program;
    std::string error;
    QVERIFY2(program.Start(xvfb.Display(), error), error.c_str());
    TXClient x(xvfb.Display());
    QVERIFY2(x.Ok(), "cannot connect to the X server");
    const xcb_window_t window = WaitMainWindow(x, program);
    QVERIFY2(window != XCB_WINDOW_NONE, program.Output().constData());

    bool messages = false;
    QElapsedTimer sent;
    QVERIFY(QTest::qWaitFor(
        [&] {
          // The main window takes the focus once the window manager has
          // framed it; keys sent before then go nowhere, so they are sent again.
          if (!sent.isValid() || sent.elapsed() > 1000) {
            sent.start();
            if (!x.PressKey(kKeyM, {kKeyControlL})) return false;
          }
          for (const TXClient::TFoundWindow& f : x.FindWindowsOf(program.Process.processId()))
            messages = messages || f.Title.find("Messages") != std::string::npos;
          return messages;
        },
        kWaitMs));

    x.SendDeleteWindow(window);
    QVERIFY2(Ends(program),
             ("the program kept running after its main window had closed\n" + program.Output().toStdString()).c_str());
    QVERIFY2(program.Process.exitStatus() == QProcess::NormalExit, program.Output().constData());
    QVERIFY2(program.Process.exitCode() == 0, program.Output().constData());
  }
};

}  // namespace qev

QTEST_GUILESS_MAIN(qev::GuiXvfbTest)
#include "gui_xvfb_test.moc"
