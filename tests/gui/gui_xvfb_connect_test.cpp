// The main window on a real X server (Xvfb, the xcb platform) with a real
// window manager, in this process: it connects to the scripted QEV server,
// fills its client list, takes the keys a keyboard sends, and ends cleanly,
// once, when the window manager protocol asks it to close while it is
// connected.
#include <QAbstractItemView>
#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QPushButton>
#include <QTableView>
#include <QtTest>
#include <cstdio>
#include <string>

#include "gui/tuq_qev_gui_audio.h"
#include "gui/tuq_qev_gui_client_model.h"
#include "tests/gui/gui_dialog_util.h"
#include "tests/gui/gui_e2e_util.h"
#include "tests/gui/gui_xvfb_util.h"

namespace qev {

using namespace guitest;

namespace {

constexpr uint32_t kKeyEscape = 0xff1b;
constexpr uint32_t kKeyShiftL = 0xffe1;

// Counts the releases of the Shift key that reach the program from the X
// server, whichever of its windows has the focus: a Shift pressed after
// other keys marks the moment all of them have come in.
class TShiftSeen : public QAbstractNativeEventFilter {
 public:
  explicit TShiftSeen(xcb_keycode_t aShift) : f_Shift(aShift) {}
  int Count = 0;

  bool nativeEventFilter(const QByteArray& aType, void* aMessage, qintptr*) override {
    if (aType != "xcb_generic_event_t") return false;
    const auto* ev = static_cast<const xcb_generic_event_t*>(aMessage);
    if ((ev->response_type & 0x7f) == XCB_KEY_RELEASE &&
        reinterpret_cast<const xcb_key_release_event_t*>(ev)->detail == f_Shift)
      ++Count;
    return false;
  }

 private:
  xcb_keycode_t f_Shift;
};

}  // namespace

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

  // Escape on an open drop-down closes that list and nothing else: the
  // window stays, still connected. Escape with no list open presses Close.
  void escapeClosesOnlyAnOpenDropDown() {
    TScriptedServer server;
    QVERIFY(server.Start(fx.Dir(), Login("OK", 15) + "," + kTwoClients + ",{\"op\":\"wait_close\",\"timeout\":120}"));
    auto w = StartedWindow();
    QVERIFY(w);
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    Connect(*w, server.Port());
    QVERIFY(WaitLog(*w, "QEV protocol is initiated"));
    QTRY_VERIFY_WITH_TIMEOUT(w->NetworkBox()->count() >= 2 && w->ServerBox()->count() >= 1, kWaitMs);

    TXClient x(f_Display);
    QVERIFY2(x.Ok(), "cannot connect to the X server");
    TShiftSeen seen(x.KeyCode(kKeyShiftL));
    qApp->installNativeEventFilter(&seen);
    // Every key sent so far has come in once a Shift sent after them has;
    // one more pass of the event loop hands them to the windows.
    auto settle = [&] {
      const int before = seen.Count;
      const bool in = x.PressKey(kKeyShiftL) && QTest::qWaitFor([&] { return seen.Count > before; }, kWaitMs);
      QCoreApplication::processEvents();
      return in;
    };
    for (QComboBox* box : {w->ServerBox(), w->NetworkBox()}) {
      QVERIFY(QTest::qWaitForWindowActive(w.get()));
      box->showPopup();
      QTRY_VERIFY_WITH_TIMEOUT(box->view()->isVisible() && QApplication::activePopupWidget(), kWaitMs);
      SaveShot(*box->view()->window(), QStringLiteral("dropdown_%1").arg(box == w->ServerBox() ? "server" : "network"));
      QVERIFY(x.PressKey(kKeyEscape));
      QTRY_VERIFY_WITH_TIMEOUT(!box->view()->isVisible(), kWaitMs);
      QVERIFY(settle());
      QVERIFY2(!w->CloseSignaled(), "Escape on an open list closed the window");
      QVERIFY(w->isVisible());
      QVERIFY(w->Manager()->WorkMode());
      QCOMPARE(w->btn_ConnectButton()->text(), QString("Disconnect"));
    }

    // The same in a dialog, whose own Escape is its Cancel: Escape on its
    // open list closes the list and leaves the dialog open.
    bool dialogStayed = false;
    auto dialog = WhenModal<TAudioSelectForm>([&](TAudioSelectForm& f) {
      auto* box = f.findChild<QComboBox*>(QStringLiteral("cbx_DevCapt"));
      QVERIFY(box);
      QVERIFY(QTest::qWaitForWindowActive(&f));
      box->showPopup();
      QTRY_VERIFY_WITH_TIMEOUT(box->view()->isVisible() && QApplication::activePopupWidget(), kWaitMs);
      QVERIFY(x.PressKey(kKeyEscape));
      QTRY_VERIFY_WITH_TIMEOUT(!box->view()->isVisible(), kWaitMs);
      QVERIFY(settle());
      dialogStayed = f.isVisible();
      f.findChild<QPushButton*>(QStringLiteral("btn_Cancel"))->click();
    });
    ExecuteAudioSelectForm(w.get(), *w->Manager());
    QVERIFY(dialog->Ran);
    QVERIFY2(dialogStayed, "Escape on an open list closed the dialog");
    QVERIFY(!w->CloseSignaled());

    // Nothing open: Escape presses Close, which stops the engine and closes.
    // Where the focus goes after a modal dialog is the window manager's
    // choice: the main window asks for it back.
    w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    QVERIFY(x.PressKey(kKeyEscape));
    QTRY_VERIFY_WITH_TIMEOUT(w->CloseSignaled(), kWaitMs);
    QVERIFY(QTest::qWaitFor([&] { return w->ManagerTerminated() && !w->isVisible(); }, kWaitMs));
    qApp->removeNativeEventFilter(&seen);
    QTRY_VERIFY_WITH_TIMEOUT(server.Logged("EOF"), kWaitMs);
  }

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
  qev::guitest::TOpenbox openbox;
  if (!openbox.Start(xvfb.Display(), error)) {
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
