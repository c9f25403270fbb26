// The main window used from the keyboard alone, on a real X server (Xvfb,
// the xcb platform) with keys typed as a keyboard types them (XTEST), with a
// window manager (openbox) and without one: the menu bar (F10, Alt alone,
// the arrows within and between menus, Return), Tab between the controls
// and the arrows within the client grid; the boxes Connect shows, centred on
// the main window; the server and port fields at the window's smallest size.
//
// QEV_XVFB_SCREEN names the screen's size ("1280x1024" when not set);
// QEV_XVFB_NO_WM=1 runs it without a window manager.
#include <QAbstractItemView>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QStyleOptionFrame>
#include <QTabBar>
#include <QTableView>
#include <QtTest>
#include <cstdio>
#include <memory>
#include <string>

#include "gui/tuq_qev_gui_client_model.h"
#include "gui/tuq_qev_gui_controls.h"
#include "gui/tuq_qev_gui_messages.h"
#include "gui/tuq_qev_gui_setup.h"
#include "gui/tuq_qev_gui_windows.h"
#include "tests/gui/gui_dialog_util.h"
#include "tests/gui/gui_e2e_util.h"
#include "tests/gui/gui_focus_util.h"
#include "tests/gui/gui_xvfb_keys.h"
#include "tests/gui/gui_xvfb_util.h"

namespace qev {

using namespace guitest;

namespace {

QString ScreenSize() {
  const QByteArray s = qgetenv("QEV_XVFB_SCREEN");
  return s.isEmpty() ? QStringLiteral("1280x1024") : QString::fromLatin1(s);
}

QAction* BarAction(QMenuBar& aBar, const QString& aText) {
  for (QAction* a : aBar.actions())
    if (a->text() == aText) return a;
  return nullptr;
}

// A list of 30 clients, as the server sends it.
std::string ThirtyClients() {
  std::string lines;
  for (int i = 0; i < 30; ++i) {
    if (i) lines += ",";
    lines += "{\"status\":\"80\",\"fields\":[[\"8\",\"c" + std::to_string(i) + "\"],[\"2\",\"Client " +
             std::to_string(i) + "\"]]}";
  }
  return "{\"op\":\"clients3\",\"clients\":[" + lines + "]}";
}

// The width the text of aEdit has for its characters.
int TextRoom(const QLineEdit& aEdit) {
  QStyleOptionFrame opt;
  opt.initFrom(&aEdit);
  opt.rect = aEdit.rect();
  opt.lineWidth = aEdit.style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, &aEdit);
  opt.midLineWidth = 0;
  opt.state |= QStyle::State_Sunken;
  opt.features = QStyleOptionFrame::None;
  QRect r = aEdit.style()->subElementRect(QStyle::SE_LineEditContents, &opt, &aEdit);
  r = r.marginsRemoved(aEdit.textMargins());
  // The edit keeps a margin of its own at each end of the text.
  constexpr int kEditMargin = 2;
  return r.width() - 2 * kEditMargin;
}

}  // namespace

class GuiXvfbKeyboardTest : public QObject {
  Q_OBJECT

 public:
  explicit GuiXvfbKeyboardTest(std::string aDisplay) : f_Display(std::move(aDisplay)) {}

 private:
  std::string f_Display;
  TE2EFixture fx;
  TTestTempDir home;

  bool Keyboard(QWidget& aWindow) { return HasKeyboard(aWindow, f_Display); }

  std::unique_ptr<TForm1> FocusedWindow() { return FocusedStartedWindow(f_Display); }

  // The window connected as aPrivilege, with the clients of aClients listed.
  std::unique_ptr<TForm1> ConnectedWindow(TScriptedServer& aServer, const std::string& aPrivilege,
                                          const std::string& aClients, int aRows) {
    if (!aServer.Start(fx.Dir(), Login(aPrivilege, 15) + "," + aClients + ",{\"op\":\"wait_close\",\"timeout\":120}"))
      return nullptr;
    auto w = FocusedWindow();
    if (!w) return nullptr;
    Connect(*w, aServer.Port());
    if (!WaitLog(*w, "QEV protocol is initiated")) return nullptr;
    if (!WaitForState(
            QStringLiteral("%1 clients listed").arg(aRows), [&] { return w->ClientModel()->rowCount() == aRows; },
            [&] { return QStringLiteral("%1 rows").arg(w->ClientModel()->rowCount()); }))
      return nullptr;
    return w;
  }

  // The menu open now, if any.
  static QMenu* OpenMenu() { return qobject_cast<QMenu*>(QApplication::activePopupWidget()); }

  // Types one key and waits until aDone holds; false when it never did.
  bool TypeUntil(TKeyboard& aKeys, uint32_t aKey, const std::function<bool()>& aDone) {
    return aKeys.X.PressKey(aKey) &&
           WaitForState(QStringLiteral("key 0x%1 to act").arg(aKey, 0, 16), aDone, KeyboardState) && aKeys.Settle();
  }

  // Where the X server has aWindow, with the window manager's frame.
  QRect FrameOf(TXClient& aX, QWidget& aWindow) {
    QRect frame, client;
    if (!aX.Placement(static_cast<xcb_window_t>(aWindow.winId()), frame, client)) return {};
    return frame;
  }

  // The box is centred on the main window within a few pixels (what
  // halving odd sizes and the screen's pixels may leave), as the X server
  // has them; the box's text in *aText.
  void CheckCentred(TForm1& w, const std::function<void()>& aOpen, QString* aText) {
    TXClient x(f_Display);
    QVERIFY2(x.Ok(), "cannot connect to the X server");
    QString where;
    bool centred = false;
    auto box = WhenModal<QMessageBox>([&](QMessageBox& b) {
      if (aText) *aText = b.text();
      constexpr int kSlack = 3;
      // The box settles once the window manager has framed it and it has
      // been fitted with that frame.
      centred = QTest::qWaitFor(
          [&] {
            const QRect main = FrameOf(x, w), own = FrameOf(x, b);
            const QPoint off = own.center() - main.center();
            where = QStringLiteral("box %1, main window %2").arg(Describe(own), Describe(main));
            return !own.isEmpty() && !main.isEmpty() && std::abs(off.x()) <= kSlack && std::abs(off.y()) <= kSlack;
          },
          kWaitMs);
      SaveShot(b, QStringLiteral("centred_box_%1").arg(ScreenSize()));
      b.close();
    });
    aOpen();
    QVERIFY(QTest::qWaitFor([&] { return box->Ran || box->TimedOut; }, kWaitMs));
    QVERIFY2(box->Ran, "no box came up");
    QVERIFY2(centred, qPrintable(where));
  }

 private slots:
  void initTestCase() {
    QCOMPARE(QGuiApplication::platformName(), QString("xcb"));
    UseNullSoundDevices(home);
  }
  void init() { fx.Init(); }
  void cleanup() {
    SetGuiFileEventerForTests(nullptr);
    fx.Cleanup();
  }

  // A menu opened by a click: Right and Left move to the next and the
  // previous menu of the bar, which opens in its place.
  void aMenuOpenedByAClickWalksTheBarWithTheArrows() {
    TScriptedServer server;
    auto w = ConnectedWindow(server, "ADMIN", kTwoClients, 2);
    QVERIFY(w);
    TKeyboard keys(f_Display);
    QVERIFY2(keys.X.Ok(), "cannot connect to the X server");
    QMenuBar& bar = *w->menuBar();
    QAction* status = BarAction(bar, "Status");
    QAction* admin = BarAction(bar, "Administrator");
    QAction* options = BarAction(bar, "Options");
    QVERIFY(status && admin && options);
    QVERIFY(admin->isEnabled());
    const QPoint at = bar.mapToGlobal(bar.actionGeometry(status).center());
    keys.X.Click(at.x(), at.y());
    QVERIFY2(QTest::qWaitFor([&] { return OpenMenu() == status->menu(); }, kWaitMs), "the click opened no menu");
    QVERIFY2(TypeUntil(keys, kKeyRight, [&] { return OpenMenu() == admin->menu(); }), "Right did not move on");
    QVERIFY2(TypeUntil(keys, kKeyRight, [&] { return OpenMenu() == options->menu(); }), "Right did not move on");
    QVERIFY2(TypeUntil(keys, kKeyLeft, [&] { return OpenMenu() == admin->menu(); }), "Left did not move back");
    // Escape closes the menu and nothing else.
    QVERIFY(TypeUntil(keys, kKeyEscape, [&] { return !OpenMenu(); }));
    QVERIFY(TypeUntil(keys, kKeyEscape, [&] { return !bar.hasFocus(); }));
    QVERIFY2(!w->CloseSignaled(), "Escape in the menus closed the window");
    QVERIFY(CloseAndWait(*w));
  }

  // F10 opens the first menu; Down and Return choose in it; Left and Right
  // walk the bar, past items that are no menus, and Return runs such an item.
  void f10OpensTheFirstMenuAndTheArrowsWalkTheBar() {
    TScriptedServer server;
    auto w = ConnectedWindow(server, "OK", kTwoClients, 2);
    QVERIFY(w);
    TKeyboard keys(f_Display);
    QVERIFY2(keys.X.Ok(), "cannot connect to the X server");
    QMenuBar& bar = *w->menuBar();
    QAction* status = BarAction(bar, "Status");
    QAction* messages = BarAction(bar, "Messages");
    QVERIFY(status && messages);
    QCOMPARE(w->Manager()->VisibleStatus(), vs_Available);

    QVERIFY2(TypeUntil(keys, kKeyF10, [&] { return OpenMenu() == status->menu(); }), "F10 opened no menu");
    QVERIFY(TypeUntil(keys, kKeyDown, [&] { return status->menu()->activeAction() != nullptr; }));
    QVERIFY(TypeUntil(keys, kKeyDown, [&] { return status->menu()->activeAction() == status->menu()->actions()[1]; }));
    QVERIFY2(TypeUntil(keys, kKeyReturn, [&] { return !OpenMenu(); }), "Return did not choose");
    QTRY_COMPARE_WITH_TIMEOUT(w->Manager()->VisibleStatus(), vs_NotAvailable, kWaitMs);

    // Left from the first menu reaches the item before it, which Return runs.
    QVERIFY(TypeUntil(keys, kKeyF10, [&] { return OpenMenu() == status->menu(); }));
    QVERIFY2(TypeUntil(keys, kKeyLeft, [&] { return !OpenMenu() && bar.activeAction() == messages; }),
             "Left did not reach Messages");
    QVERIFY2(TypeUntil(keys, kKeyRight, [&] { return bar.activeAction() == status; }), "Right did not walk the bar");
    QVERIFY(TypeUntil(keys, kKeyLeft, [&] { return bar.activeAction() == messages; }));
    QVERIFY2(TypeUntil(keys, kKeyReturn, [&] { return w->MessagesWindow()->isVisible(); }),
             "Return on Messages did not open the messages window");
    w->MessagesWindow()->close();
    QVERIFY(!w->CloseSignaled());
    QVERIFY(CloseAndWait(*w));
  }

  // Alt pressed and let go alone puts the bar in the keyboard's hands, where
  // the style allows it: the first item lights up, Right walks to a menu and
  // Down opens it; Escape twice gives the keyboard back to the grid.
  void altAloneHighlightsTheBar() {
    QVERIFY2(QApplication::style()->styleHint(QStyle::SH_MenuBar_AltKeyNavigation, nullptr, nullptr),
             "the style in use does not light the menu bar on Alt alone");
    TScriptedServer server;
    auto w = ConnectedWindow(server, "OK", kTwoClients, 2);
    QVERIFY(w);
    TKeyboard keys(f_Display);
    QVERIFY2(keys.X.Ok(), "cannot connect to the X server");
    QMenuBar& bar = *w->menuBar();
    QAction* status = BarAction(bar, "Status");
    QVERIFY(status);
    QVERIFY2(w->ClientGrid()->hasFocus(),
             QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "none");
    QVERIFY2(TypeUntil(keys, kKeyAltL, [&] { return bar.hasFocus() && bar.activeAction() == bar.actions().first(); }),
             "Alt alone did not light the menu bar");
    QVERIFY(TypeUntil(keys, kKeyRight, [&] { return bar.activeAction() == status; }));
    QVERIFY2(TypeUntil(keys, kKeyDown, [&] { return OpenMenu() == status->menu(); }), "Down opened no menu");
    QVERIFY(TypeUntil(keys, kKeyEscape, [&] { return !OpenMenu(); }));
    QVERIFY(TypeUntil(keys, kKeyEscape, [&] { return w->ClientGrid()->hasFocus(); }));
    QVERIFY2(!w->CloseSignaled(), "Escape in the menus closed the window");
    QVERIFY(CloseAndWait(*w));
  }

  // After Connect the keyboard is in the client grid: the arrows move its
  // current row, Tab goes on to the next control and Shift+Tab comes back.
  void tabLeavesTheClientGrid() {
    TScriptedServer server;
    auto w = ConnectedWindow(server, "OK", ThirtyClients(), 30);
    QVERIFY(w);
    TKeyboard keys(f_Display);
    QVERIFY2(keys.X.Ok(), "cannot connect to the X server");
    QTableView* grid = w->ClientGrid();
    QTRY_VERIFY_WITH_TIMEOUT(grid->hasFocus(), kWaitMs);
    const int row = grid->currentIndex().row();
    QVERIFY(TypeUntil(keys, kKeyDown, [&] { return grid->currentIndex().row() == row + 1; }));
    QVERIFY(TypeUntil(keys, kKeyUp, [&] { return grid->currentIndex().row() == row; }));

    QWidget* after = nullptr;
    int inGrid = 0;
    for (int i = 0; i < 12; ++i) {
      QVERIFY(keys.Type(kKeyTab));
      QWidget* focus = QApplication::focusWidget();
      if (!after) after = focus;
      if (focus == grid) ++inGrid;
    }
    QVERIFY2(after && after != grid, "Tab stayed in the grid");
    // Twelve Tabs may come round to the grid once, no more.
    QVERIFY2(inGrid <= 1, qPrintable(QStringLiteral("the grid had the keyboard after %1 of 12 Tabs").arg(inGrid)));
    QCOMPARE(grid->currentIndex().row(), row);

    grid->setFocus();
    QVERIFY(TypeUntil(keys, kKeyTab, [&] { return QApplication::focusWidget() == after; }));
    QVERIFY2(TypeUntil(keys, kKeyTab, [&] { return QApplication::focusWidget() != after; }), "Tab went nowhere");
    QVERIFY(keys.X.PressKey(kKeyTab, {kKeyShiftL}));
    QVERIFY2(QTest::qWaitFor([&] { return QApplication::focusWidget() == after; }, kWaitMs),
             "Shift+Tab did not come back");
    QVERIFY(keys.X.PressKey(kKeyTab, {kKeyShiftL}));
    QVERIFY2(QTest::qWaitFor([&] { return grid->hasFocus(); }, kWaitMs), "Shift+Tab did not come back to the grid");
    QVERIFY(!w->CloseSignaled());
    QVERIFY(CloseAndWait(*w));
  }

  // After Connect the client grid shows that it has the keyboard by a mark
  // a user sees, with its current row selected and with it not selected,
  // after the arrows have moved it; Shift+F10 opens the menu of the
  // current client (the Menu key's), and Escape closes it with the keyboard
  // back in the grid.
  void theClientGridShowsTheKeyboardAndShiftF10OpensItsMenu() {
    TScriptedServer server;
    auto w = ConnectedWindow(server, "OK", ThirtyClients(), 30);
    QVERIFY(w);
    TKeyboard keys(f_Display);
    QVERIFY2(keys.X.Ok(), "cannot connect to the X server");
    QTableView* grid = w->ClientGrid();
    QTRY_VERIFY_WITH_TIMEOUT(grid->hasFocus(), kWaitMs);
    QString why;
    QVERIFY2(GridMarkShown(*grid, why), qPrintable("after Connect: " + why));
    const int row = grid->currentIndex().row();
    QVERIFY(TypeUntil(keys, kKeyDown, [&] { return grid->currentIndex().row() == row + 1; }));
    QVERIFY(grid->selectionModel()->isRowSelected(row + 1, QModelIndex()));
    QVERIFY2(GridMarkShown(*grid, why), qPrintable("on a selected row: " + why));
    grid->selectionModel()->clearSelection();
    QCOMPARE(grid->currentIndex().row(), row + 1);
    QVERIFY2(GridMarkShown(*grid, why), qPrintable("on a row not selected: " + why));

    QVERIFY(TypeUntil(keys, kKeyDown, [&] { return grid->currentIndex().row() == row + 2; }));
    QVERIFY(keys.X.PressKey(kKeyF10, {kKeyShiftL}));
    QVERIFY2(WaitForState(QStringLiteral("the grid's menu to open"), [&] { return w->PopupIsOpen(); }, KeyboardState),
             "Shift+F10 opened no menu");
    QCOMPARE(Q(w->PopupRec().cr_ClientIdU), QStringLiteral("c%1").arg(row + 2));
    QVERIFY(!w->menuBar()->activeAction());
    QVERIFY(TypeUntil(keys, kKeyEscape, [&] { return !w->PopupIsOpen() && grid->hasFocus(); }));
    QVERIFY(!w->CloseSignaled());
    QVERIFY(CloseAndWait(*w));
  }

  // The conversations of the messages window are switched by the keys
  // desktop programs switch tabs with, typed as a keyboard types them, from
  // the text field and from the next control; Tab never stops on the tabs.
  void theMessagesTabsSwitchFromTheKeyboard() {
    auto w = FocusedWindow();
    QVERIFY(w);
    TKeyboard keys(f_Display);
    QVERIFY2(keys.X.Ok(), "cannot connect to the X server");
    TMessagesForm& messages = *w->MessagesWindow();
    messages.Wake(u"Anna", u"a");
    messages.Wake(u"Boris", u"b");
    QCOMPARE(messages.TabCount(), 3);
    QCOMPARE(messages.ActiveTab(), 2);
    ShowWithKeyboard(messages);
    QVERIFY(HasKeyboard(messages, f_Display));
    struct TStep {
      uint32_t Key;
      std::vector<uint32_t> Modifiers;
      int Tab;
      const char* Name;
    };
    const TStep steps[] = {{kKeyTab, {kKeyControlL}, 0, "Ctrl+Tab from the last tab"},
                           {kKeyTab, {kKeyControlL}, 1, "Ctrl+Tab"},
                           {kKeyTab, {kKeyControlL, kKeyShiftL}, 0, "Ctrl+Shift+Tab"},
                           {kKeyTab, {kKeyControlL, kKeyShiftL}, 2, "Ctrl+Shift+Tab from the first tab"},
                           {kKeyPageUp, {kKeyControlL}, 1, "Ctrl+PgUp"},
                           {kKeyPageDown, {kKeyControlL}, 2, "Ctrl+PgDown"},
                           {kKeyPageDown, {kKeyControlL}, 0, "Ctrl+PgDown from the last tab"}};
    // From the text field, and from the control Tab reaches next (a tab
    // brought forward gives the text field the keyboard).
    for (const bool fromText : {true, false}) {
      messages.SetActiveTab(2);
      QTRY_COMPARE(QApplication::focusWidget(), messages.TextEdit());
      if (!fromText) {
        QVERIFY(TypeUntil(keys, kKeyTab, [&] { return QApplication::focusWidget() != messages.TextEdit(); }));
        QVERIFY2(!qobject_cast<QTabBar*>(QApplication::focusWidget()), "Tab stopped on the tabs");
      }
      for (const TStep& step : steps) {
        QVERIFY(keys.X.PressKey(step.Key, step.Modifiers));
        QVERIFY2(WaitForState(
                     QString::fromLatin1(step.Name),
                     [&] { return messages.ActiveTab() == step.Tab; },
                     [&] { return QStringLiteral("tab %1 current; ").arg(messages.ActiveTab() + 1) + KeyboardState(); }),
                 step.Name);
        QVERIFY(keys.Settle());
      }
    }
    messages.close();
    QVERIFY(!w->CloseSignaled());
    QVERIFY(CloseAndWait(*w));
  }

  // The box Connect shows without an account, and the one a refused save of
  // the settings shows, each centred on the main window.
  void boxesAreCentredOnTheMainWindow() {
    WriteWholeFile(fx.Dir().File("Ovimar.ini"),
                   "\xEF\xBB\xBF[Audio]\r\nInDevice=ALSA:qevtestnull\r\nOutDevice=ALSA:qevtestnull\r\n"
                   "[Manager]\r\nDynamicPasswordMode=NO\r\n");
    auto w = FocusedWindow();
    QVERIFY(w);
    QString text;
    CheckCentred(
        *w, [&] { Connect(*w, 38013); }, &text);
    if (QTest::currentTestFailed()) return;
    QVERIFY2(text.contains("No account"), qPrintable(text));

    TFailingEventer failing(feet_Rename);
    SetGuiFileEventerForTests(&failing);
    auto apply = WhenModal<QDialog>([](QDialog& d) { d.accept(); });
    auto box = [&] {
      for (QAction* a : w->findChildren<QAction*>())
        if (a->text() == "Radio") a->trigger();
    };
    CheckCentred(*w, box, &text);
    SetGuiFileEventerForTests(nullptr);
    QVERIFY(apply->Ran);
    QVERIFY(CloseAndWait(*w));
  }

  // At its smallest the main window shows a five-digit port and the server's
  // address whole.
  void theSmallestWindowShowsThePortAndTheServerWhole() {
    auto w = FocusedWindow();
    QVERIFY(w);
    w->ServerBox()->setEditText("127.0.0.1");
    w->PortBox()->setText("38013");
    w->resize(w->minimumSize());
    QTRY_COMPARE_WITH_TIMEOUT(w->size(), w->minimumSize(), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(w->PortBox()->width() > 0, kWaitMs);
    SaveShot(*w, "main_window_smallest");
    const QFontMetrics fm(w->PortBox()->font());
    for (QLineEdit* edit : {w->PortBox(), w->ServerBox()->lineEdit()}) {
      const int needs = fm.horizontalAdvance(edit->text());
      QVERIFY2(TextRoom(*edit) >= needs, qPrintable(QStringLiteral("\"%1\" needs %2 pixels, the field (%3 wide) has %4")
                                                        .arg(edit->text())
                                                        .arg(needs)
                                                        .arg(edit->width())
                                                        .arg(TextRoom(*edit))));
    }
    QVERIFY(CloseAndWait(*w));
  }
};

}  // namespace qev

// The X server must run before the application object picks its platform.
int main(int argc, char** argv) {
  qev::guitest::TXvfb xvfb;
  std::string error;
  if (!xvfb.Start(error, qev::ScreenSize().toStdString())) {
    std::fprintf(stderr, "FAIL: %s\n", error.c_str());
    return 1;
  }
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
    qev::GuiXvfbKeyboardTest test(xvfb.Display());
    result = QTest::qExec(&test, argc, argv);
  }
  return result;
}

#include "gui_xvfb_keyboard_test.moc"
