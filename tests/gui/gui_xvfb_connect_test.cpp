// The main window on a real X server (Xvfb, the xcb platform) with a real
// window manager, and again without one, in this process: it connects to the scripted QEV server,
// fills its client list, takes the keys a keyboard sends, and ends cleanly,
// once, when the window manager protocol asks it to close while it is
// connected.
#include <QAbstractItemView>
#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTableView>
#include <QtTest>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "gui/tuq_qev_gui_audio.h"
#include "gui/tuq_qev_gui_client_model.h"
#include "gui/tuq_qev_gui_windows.h"
#include "tests/gui/gui_dialog_util.h"
#include "tests/gui/gui_e2e_util.h"
#include "tests/gui/gui_xvfb_keys.h"
#include "tests/gui/gui_xvfb_util.h"

namespace qev {

using namespace guitest;

namespace {

// Repeats of a key held down for about a second (the X server's delay and
// rate); a hold of 0.9 s was seen to end the program.
constexpr int kRepeats = 10;

QAction* MenuAction(QWidget& w, const QString& aText) {
  for (QAction* a : w.findChildren<QAction*>())
    if (a->text() == aText) return a;
  return nullptr;
}

// Counts the Escape presses the program was handed as repeats of a key
// held down (a window's shortcuts are asked first, so the key press itself
// may never come).
class TRepeatsSeen : public QObject {
 public:
  int Count = 0;

 protected:
  bool eventFilter(QObject*, QEvent* aEvent) override {
    if (aEvent->type() == QEvent::KeyPress || aEvent->type() == QEvent::ShortcutOverride) {
      const auto* k = static_cast<QKeyEvent*>(aEvent);
      if (k->key() == Qt::Key_Escape && k->isAutoRepeat()) ++Count;
    }
    return false;
  }
};

// Every Escape event the program is handed while installed, and the window
// it was for: what a key that was not acted on became.
class TEscapeTrail : public QObject {
 public:
  QStringList Seen;

 protected:
  bool eventFilter(QObject* aObject, QEvent* aEvent) override {
    const QEvent::Type t = aEvent->type();
    if (t != QEvent::KeyPress && t != QEvent::KeyRelease && t != QEvent::ShortcutOverride) return false;
    const auto* k = static_cast<QKeyEvent*>(aEvent);
    if (k->key() != Qt::Key_Escape) return false;
    const auto* widget = qobject_cast<QWidget*>(aObject);
    const QWidget* window = widget ? widget->window() : nullptr;
    Seen << QStringLiteral("%1 to %2 in %3 at %4%5")
                .arg(t == QEvent::KeyPress ? "press" : t == QEvent::KeyRelease ? "release" : "override")
                .arg(QString::fromLatin1(aObject->metaObject()->className()))
                .arg(window ? QString::fromLatin1(window->metaObject()->className()) : QStringLiteral("-"))
                .arg(k->timestamp())
                .arg(k->isAutoRepeat() ? " (repeat)" : "");
    return false;
  }
};

// The presses and releases of one key that reach the program from the X
// server, with their times.
class TKeyTimes : public QAbstractNativeEventFilter {
 public:
  explicit TKeyTimes(xcb_keycode_t aCode) : f_Code(aCode) {}
  struct TEvent {
    bool Press;
    xcb_timestamp_t Time;
  };
  std::vector<TEvent> Seen;

  bool nativeEventFilter(const QByteArray& aType, void* aMessage, qintptr*) override {
    if (aType != "xcb_generic_event_t") return false;
    const auto* ev = static_cast<const xcb_generic_event_t*>(aMessage);
    const uint8_t type = ev->response_type & 0x7f;
    const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(ev);
    if ((type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) && key->detail == f_Code)
      Seen.push_back({type == XCB_KEY_PRESS, key->time});
    return false;
  }

 private:
  xcb_keycode_t f_Code;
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

  bool Keyboard(QWidget& aWindow) { return HasKeyboard(aWindow, f_Display); }

  std::unique_ptr<TForm1> FocusedWindow() { return FocusedStartedWindow(f_Display); }

  // The window connected to a server that keeps the connection open, with
  // its server and network boxes filled (nullptr when it did not get there).
  std::unique_ptr<TForm1> ConnectedWindow(TScriptedServer& aServer) {
    if (!aServer.Start(fx.Dir(), Login("OK", 15) + "," + kTwoClients + ",{\"op\":\"wait_close\",\"timeout\":120}"))
      return nullptr;
    auto w = FocusedWindow();
    if (!w) return nullptr;
    Connect(*w, aServer.Port());
    if (!WaitLog(*w, "QEV protocol is initiated")) return nullptr;
    if (!WaitForState(
            QStringLiteral("the server and network boxes filled"),
            [&] { return w->NetworkBox()->count() >= 2 && w->ServerBox()->count() >= 1; },
            [&] {
              return QStringLiteral("%1 networks, %2 servers").arg(w->NetworkBox()->count()).arg(w->ServerBox()->count());
            }))
      return nullptr;
    return w;
  }

  // Opens aBox's list in its active window and waits until it is up.
  bool OpenList(QComboBox& aBox) {
    if (!Keyboard(*aBox.window())) return false;
    aBox.showPopup();
    return WaitForState(
        QStringLiteral("the list of %1 to open").arg(NameOf(&aBox)),
        [&] { return aBox.view()->isVisible() && QApplication::activePopupWidget(); }, KeyboardState);
  }

  static bool StillConnected(TForm1& w) {
    return !w.CloseSignaled() && w.isVisible() && w.Manager()->WorkMode() &&
           w.btn_ConnectButton()->text() == QString("Disconnect");
  }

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
    auto w = ConnectedWindow(server);
    QVERIFY(w);
    TKeyboard keys(f_Display);
    QVERIFY2(keys.X.Ok(), "cannot connect to the X server");
    for (QComboBox* box : {w->ServerBox(), w->NetworkBox()}) {
      QVERIFY(OpenList(*box));
      SaveShot(*box->view()->window(), QStringLiteral("dropdown_%1").arg(box == w->ServerBox() ? "server" : "network"));
      QVERIFY(keys.X.PressKey(kKeyEscape));
      QTRY_VERIFY_WITH_TIMEOUT(!box->view()->isVisible(), kWaitMs);
      QVERIFY(keys.Settle());
      QVERIFY2(StillConnected(*w), "Escape on an open list closed the window");
    }

    // The same in a dialog, whose own Escape is its Cancel: Escape on its
    // open list closes the list and leaves the dialog open.
    bool dialogStayed = false;
    auto dialog = WhenModal<TAudioSelectForm>([&](TAudioSelectForm& f) {
      auto* box = f.findChild<QComboBox*>(QStringLiteral("cbx_DevCapt"));
      QVERIFY(box);
      // A list without devices does not drop down: the user waits for them.
      QVERIFY2(QTest::qWaitFor([&] { return f.DevicesListsFresh(); }, kWaitMs), "the engine never read the device lists");
      QVERIFY(box->count() > 0);
      QVERIFY(OpenList(*box));
      QVERIFY(keys.X.PressKey(kKeyEscape));
      QTRY_VERIFY_WITH_TIMEOUT(!box->view()->isVisible(), kWaitMs);
      QVERIFY(keys.Settle());
      dialogStayed = f.isVisible();
      f.findChild<QPushButton*>(QStringLiteral("btn_Cancel"))->click();
    });
    ExecuteAudioSelectForm(w.get(), *w->Manager());
    QVERIFY(dialog->Ran);
    QVERIFY2(dialogStayed, "Escape on an open list closed the dialog");
    QVERIFY(!w->CloseSignaled());

    // Nothing open: Escape presses Close, which stops the engine and closes.
    // The window that opened the dialog has the keyboard again, with or
    // without a window manager to give it back.
    QVERIFY2(Keyboard(*w),
             "the main window did not get the focus back after the dialog");
    QVERIFY(keys.X.PressKey(kKeyEscape));
    QTRY_VERIFY_WITH_TIMEOUT(w->CloseSignaled(), kWaitMs);
    QVERIFY(QTest::qWaitFor([&] { return w->ManagerTerminated() && !w->isVisible(); }, kWaitMs));
    QTRY_VERIFY_WITH_TIMEOUT(server.Logged("EOF"), kWaitMs);
  }

  // Escape held down on an open list, as a user who keeps the key pressed
  // for a second: the first press closes the list, and the repeats that
  // follow, and the release, reach no window, neither the main window nor a
  // dialog.
  void heldEscapeOnAnOpenListClosesOnlyTheList() {
    TScriptedServer server;
    auto w = ConnectedWindow(server);
    QVERIFY(w);
    TKeyboard keys(f_Display);
    QVERIFY2(keys.X.Ok(), "cannot connect to the X server");
    TRepeatsSeen repeats;
    qApp->installEventFilter(&repeats);
    std::string why;
    for (QComboBox* box : {w->ServerBox(), w->NetworkBox()}) {
      QVERIFY(OpenList(*box));
      const int before = repeats.Count;
      QVERIFY2(keys.Hold(kKeyEscape, kRepeats, why), why.c_str());
      QVERIFY2(repeats.Count > before, "the program was handed no repeated Escape");
      QVERIFY(!box->view()->isVisible());
      QVERIFY2(StillConnected(*w), "Escape held on an open list closed the window");
    }

    bool dialogStayed = false;
    auto dialog = WhenModal<TAudioSelectForm>([&](TAudioSelectForm& f) {
      auto* box = f.findChild<QComboBox*>(QStringLiteral("cbx_DevCapt"));
      QVERIFY(box);
      // A list without devices does not drop down: the user waits for them.
      QVERIFY2(QTest::qWaitFor([&] { return f.DevicesListsFresh(); }, kWaitMs), "the engine never read the device lists");
      QVERIFY(box->count() > 0);
      QVERIFY(OpenList(*box));
      QVERIFY2(keys.Hold(kKeyEscape, kRepeats, why), why.c_str());
      QVERIFY(!box->view()->isVisible());
      dialogStayed = f.isVisible();
      if (dialogStayed) f.findChild<QPushButton*>(QStringLiteral("btn_Cancel"))->click();
    });
    ExecuteAudioSelectForm(w.get(), *w->Manager());
    qApp->removeEventFilter(&repeats);
    QVERIFY(dialog->Ran);
    QVERIFY2(dialogStayed, "Escape held on an open list closed the dialog");
    QVERIFY2(StillConnected(*w), "Escape held on an open list in the dialog closed the main window");
    QVERIFY(CloseAndWait(*w));
    QTRY_VERIFY_WITH_TIMEOUT(server.Logged("EOF"), kWaitMs);
  }

  // Escape held down in a dialog with no list open, as a user who keeps the
  // key pressed for a second: the first press cancels the dialog, and the
  // repeats that follow never reach the main window, which stays open and
  // still closes on a fresh Escape.
  void heldEscapeInADialogLeavesTheMainWindowOpen_data() {
    QTest::addColumn<QString>("dialog");
    for (const char* d : {"Audio", "Internet", "Radio", "QEV System Manager", "QEV Accounts", "temporary mute", "move",
                          "About", "refused save"})
      QTest::newRow(d) << QString::fromLatin1(d);
  }
  void heldEscapeInADialogLeavesTheMainWindowOpen() {
    QFETCH(QString, dialog);
    auto w = FocusedWindow();
    QVERIFY(w);
    TKeyboard keys(f_Display);
    QVERIFY2(keys.X.Ok(), "cannot connect to the X server");
    TRepeatsSeen repeats;
    qApp->installEventFilter(&repeats);
    std::string why = "the dialog did not get the keyboard";
    bool held = false, cancelled = false;
    // Once the dialog has the keyboard.
    // A box the program deletes once it is answered may be gone after the keys.
    auto hold = [&](QWidget& d) {
      const QPointer<QWidget> guard(&d);
      if (Keyboard(d)) {
        held = keys.Hold(kKeyEscape, kRepeats, why);
        cancelled = !guard || !guard->isVisible();
      }
      // Never left standing in the way of the test.
      if (guard && guard->isVisible()) guard->close();
    };
    if (dialog == "About") {
      QAction* about = MenuAction(*w, "About");
      QVERIFY(about);
      about->trigger();
      QWidget* box = w->SecondaryWindows()[1];
      QTRY_VERIFY_WITH_TIMEOUT(box->isVisible(), kWaitMs);
      hold(*box);
    } else if (dialog == "refused save") {
      // The box a refused save of the settings shows.
      TFailingEventer failing(feet_Rename);
      SetGuiFileEventerForTests(&failing);
      // Applied as a user does, so that the box that follows may take the
      // keyboard (a window manager gives it to a window the user asked for).
      auto apply = WhenModal<QDialog>([&](QDialog& d) {
        // Whether Return closed it shows in what follows.
        if (Keyboard(d) && keys.X.PressKey(kKeyReturn))
          (void)QTest::qWaitFor([&] { return !d.isVisible(); }, kWaitMs);
        if (d.isVisible()) d.close();
      });
      MenuAction(*w, "Radio")->trigger();
      SetGuiFileEventerForTests(nullptr);
      QVERIFY(apply->Ran);
      auto box = WhenModal<QMessageBox>([&](QMessageBox& b) { hold(b); });
      QVERIFY(QTest::qWaitFor([&] { return box->Ran || box->TimedOut; }, kWaitMs));
      QVERIFY(box->Ran);
    } else {
      auto run = WhenModal<QDialog>([&](QDialog& d) { hold(d); });
      if (dialog == "temporary mute") {
        ExecuteTempMuteBlockForm(w.get(), false, u"R1ABC");
      } else if (dialog == "move") {
        TQEVMoveClientData data;
        data.mcd_Networks.resize(2);
        data.mcd_Networks[0].nr_NetworkName = u"Main";
        data.mcd_Networks[1].nr_NetworkName = u"Second";
        data.mcd_CurrentNetwork = u"Main";
        data.mcd_ClientId = u"a";
        ExecuteMoveClientForm(w.get(), data);
      } else {
        QAction* a = MenuAction(*w, dialog);
        QVERIFY(a);
        a->trigger();
      }
      QVERIFY(run->Ran);
    }
    qApp->removeEventFilter(&repeats);
    QVERIFY2(held, why.c_str());
    QVERIFY2(cancelled, "the first Escape did not close the dialog");
    QVERIFY2(repeats.Count > 0, "the program was handed no repeated Escape");
    QVERIFY2(!w->CloseSignaled() && w->isVisible(), "Escape held in the dialog closed the main window");
    // A fresh Escape in the main window still closes it.
    QVERIFY2(Keyboard(*w), "the main window did not get the keyboard back");
    TEscapeTrail trail;
    qApp->installEventFilter(&trail);
    QVERIFY(keys.X.PressKey(kKeyEscape));
    const bool closed = QTest::qWaitFor([&] { return w->CloseSignaled(); }, kWaitMs);
    qApp->removeEventFilter(&trail);
    QVERIFY2(closed, qPrintable(QStringLiteral("a fresh Escape did not close the main window (window %1, X focus %2); "
                                               "Escape events: %3")
                                    .arg(w->winId())
                                    .arg(keys.X.InputFocus())
                                    .arg(trail.Seen.isEmpty() ? QStringLiteral("none") : trail.Seen.join("; "))));
    QVERIFY(QTest::qWaitFor([&] { return w->ManagerTerminated() && !w->isVisible(); }, kWaitMs));
  }

  // The test keyboard types as a real one does: a key let go and typed
  // again at once comes at a later time than its release. A repeat of a
  // held key does not (the X server sends it as a release and a press at
  // one time), so a program may take such a press for one.
  void aKeyTypedAgainComesLaterThanItsRelease() {
    auto w = FocusedWindow();
    QVERIFY(w);
    TKeyboard keys(f_Display);
    QVERIFY2(keys.X.Ok(), "cannot connect to the X server");
    // A key that does nothing alone (the keyboard's Settle uses Shift).
    TKeyTimes times(keys.X.KeyCode(kKeyControlL));
    qApp->installNativeEventFilter(&times);
    constexpr int kTaps = 8;
    for (int i = 0; i < kTaps; ++i) QVERIFY(keys.X.PressKey(kKeyControlL));
    QVERIFY(keys.Settle());
    qApp->removeNativeEventFilter(&times);
    QStringList seen;
    for (const TKeyTimes::TEvent& e : times.Seen) seen << QStringLiteral("%1 %2").arg(e.Press ? "press" : "release").arg(e.Time);
    QVERIFY2(times.Seen.size() == 2 * kTaps, qPrintable(seen.join("; ")));
    for (int i = 1; i < 2 * kTaps; ++i) {
      QVERIFY2(times.Seen[i].Press == (i % 2 == 0), qPrintable(seen.join("; ")));
      if (times.Seen[i].Press)
        QVERIFY2(static_cast<int32_t>(times.Seen[i].Time - times.Seen[i - 1].Time) > 0,
                 qPrintable(QStringLiteral("a press at the time of the release before it: ") + seen.join("; ")));
    }
    QVERIFY(!w->CloseSignaled());
    QVERIFY(CloseAndWait(*w));
  }

  // A window that is not modal (messages, about) gives the keyboard back to
  // the main window when it closes, with or without a window manager: its
  // Ctrl+M still opens the messages window.
  void closingANonModalWindowGivesTheKeyboardBack() {
    auto w = FocusedWindow();
    QVERIFY(w);
    TKeyboard keys(f_Display);
    QVERIFY2(keys.X.Ok(), "cannot connect to the X server");
    QWidget* messages = w->MessagesWindow();
    QWidget* about = w->SecondaryWindows()[1];

    for (const char* closing : {"messages", "about"}) {
      QWidget* window = closing == std::string("messages") ? messages : about;
      if (window == messages)
        QVERIFY(keys.X.PressKey(kKeyM, {kKeyControlL}));
      else
        MenuAction(*w, "About")->trigger();
      QVERIFY2(Keyboard(*window), closing);
      QVERIFY(keys.X.PressKey(kKeyEscape));
      QTRY_VERIFY_WITH_TIMEOUT(!window->isVisible(), kWaitMs);
      QVERIFY2(Keyboard(*w), qPrintable(QStringLiteral("the main window did not get the keyboard back after the %1 window")
                                                .arg(QString::fromLatin1(closing))));
      QVERIFY(keys.X.PressKey(kKeyM, {kKeyControlL}));
      QVERIFY2(Keyboard(*messages), "Ctrl+M did not open the messages window");
      QVERIFY(keys.X.PressKey(kKeyEscape));
      QTRY_VERIFY_WITH_TIMEOUT(!messages->isVisible(), kWaitMs);
      QVERIFY(Keyboard(*w));
    }
    QVERIFY(!w->CloseSignaled());
    QVERIFY(CloseAndWait(*w));
  }

  void connectsShowsItsClientsAndClosesThroughTheWindowManagerProtocol() {
    TScriptedServer server;
    QVERIFY(server.Start(fx.Dir(), Login("OK", 15) + "," + kTwoClients + ",{\"op\":\"wait_close\",\"timeout\":120}"));
    auto w = StartedWindow();
    QVERIFY(w);
    QVERIFY(WaitExposed(*w));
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
  // A second run goes without a window manager (QEV_XVFB_NO_WM=1): the
  // program itself then decides where the keyboard goes.
  qev::guitest::TOpenbox openbox;
  if (qgetenv("QEV_XVFB_NO_WM") != "1" && !openbox.Start(xvfb.Display(), error)) {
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
