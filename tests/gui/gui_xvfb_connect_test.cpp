// The main window on a real X server (Xvfb, the xcb platform) in this
// process: it connects to the scripted QEV server, fills its client list,
// and ends cleanly, once, when the window manager protocol asks it to close
// while it is connected.
#include <QApplication>
#include <QPushButton>
#include <QTableView>
#include <QtTest>
#include <cstdio>
#include <string>

#include "gui/tuq_qev_gui_client_model.h"
#include "tests/gui/gui_dialog_util.h"
#include "tests/gui/gui_e2e_util.h"
#include "tests/gui/gui_xvfb_util.h"

namespace qev {

using namespace guitest;

class GuiXvfbConnectTest : public QObject {
  Q_OBJECT

 public:
  explicit GuiXvfbConnectTest(std::string aDisplay) : f_Display(std::move(aDisplay)) {}

 private:
  std::string f_Display;
  TE2EFixture fx;
  TTestTempDir home;

 private slots:
  void initTestCase() {
    QCOMPARE(QGuiApplication::platformName(), QString("xcb"));
    UseNullSoundDevices(home);
  }
  void init() { fx.Init(); }
  void cleanup() { fx.Cleanup(); }

  void connectsShowsItsClientsAndClosesThroughTheWindowManagerProtocol() {
    TScriptedServer server;
    QVERIFY(server.Start(fx.Dir(), Login("OK", 15) + "," + kTwoClients + ",{\"op\":\"wait_close\",\"timeout\":120}"));
    auto w = StartedWindow();
    QVERIFY(w);
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    Connect(*w, server.Port());
    QTRY_COMPARE_WITH_TIMEOUT(w->ClientModel()->rowCount(), 2, kWaitMs);
    QVERIFY(WaitLog(*w, "QEV protocol is initiated"));
    QCOMPARE(w->btn_ConnectButton()->text(), QString("Disconnect"));
    w->ClientGrid()->setCurrentIndex(w->ClientModel()->index(1, 0));
    SaveShot(*w, "main_window_xcb");

    TXClient x(f_Display);
    QVERIFY2(x.Ok(), "cannot connect to the X server");
    const xcb_window_t window = static_cast<xcb_window_t>(w->winId());
    // The first request only signals the engine to stop; the window stays
    // until the engine has ended, then closes itself.
    x.SendDeleteWindow(window);
    QTRY_VERIFY_WITH_TIMEOUT(w->CloseSignaled(), kWaitMs);
    x.SendDeleteWindow(window);
    QVERIFY(QTest::qWaitFor([&] { return w->ManagerTerminated() && !w->isVisible(); }, kWaitMs));
    QTRY_VERIFY_WITH_TIMEOUT(server.Logged("EOF"), kWaitMs);
    QVERIFY(w->Manager()->MngrThreadIsStopped());
  }
};

}  // namespace qev

// The X server must run before the application object picks its platform.
int main(int argc, char** argv) {
  qev::guitest::TXvfb xvfb;
  std::string error;
  if (!xvfb.Start(error)) {
    std::fprintf(stderr, "FAIL: %s\n", error.c_str());
    return 1;
  }
  qputenv("DISPLAY", QByteArray::fromStdString(xvfb.Display()));
  qputenv("QT_QPA_PLATFORM", "xcb");
  int result = 0;
  {
    QApplication app(argc, argv);
    qev::GuiXvfbConnectTest test(xvfb.Display());
    result = QTest::qExec(&test, argc, argv);
  }
  return result;
}

#include "gui_xvfb_connect_test.moc"
