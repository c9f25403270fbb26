// Every window the program can open, used with the keyboard alone: Tab and
// Shift+Tab reach each control that takes the keyboard once per round, in
// both directions, never leave the focus where nothing shows it, and Return
// presses the focused button. The windows are found as the user finds them:
// the main window, what each item of its menus and of its grid's popup
// opens, and what the buttons of those windows open in turn; every grid in
// them holds rows (a grid without rows lets Tab pass anyway).
#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProxyStyle>
#include <QPushButton>
#include <QRadioButton>
#include <QStyleFactory>
#include <QStyleOptionMenuItem>
#include <QTableView>
#include <QtTest>
#include <functional>
#include <map>
#include <set>

#include "gui/Ovimar_Unit1.h"
#include "gui/tuq_qev_accounts.h"
#include "gui/tuq_qev_gui_client_model.h"
#include "gui/tuq_qev_gui_controls.h"
#include "gui/tuq_qev_gui_setup.h"
#include "gui/tuq_qev_gui_windows.h"
#include "lib/tuq_convert.h"
#include "net/tuq_qev_funcs.h"
#include "tests/gui/gui_dialog_util.h"
#include "tests/gui/gui_e2e_util.h"

namespace qev {

using namespace guitest;

namespace {

// Network owner: every administrator item and the temporary actions.
constexpr int kOwnerFlags = 15 | 0x100 | 0x400;

// Buttons that open further windows, by the window they sit in.
const std::map<QString, QStringList> kOpeners = {
    {QStringLiteral("TQEV_Accounts_Form"), {QStringLiteral("btn_Add"), QStringLiteral("btn_Edit")}},
};

QString NameOf(const QWidget* w) {
  if (!w) return QStringLiteral("(nothing)");
  const QString cls = QString::fromLatin1(w->metaObject()->className());
  return w->objectName().isEmpty() ? cls : cls + QLatin1Char('/') + w->objectName();
}

// The widget that shows the keyboard for aWidget: a focus proxy passes it on.
QWidget* Shown(QWidget* aWidget) {
  while (aWidget && aWidget->focusProxy()) aWidget = aWidget->focusProxy();
  return aWidget;
}

// The control that has the keyboard, as the Tab stop it belongs to: a widget
// whose focus proxy it is (a spin box's edit) counts as that widget.
QWidget* StopOf(QWidget* aFocus, QWidget& aWindow) {
  for (QWidget* w = aFocus; w && w != &aWindow; w = w->parentWidget())
    if (w->focusProxy() && Shown(w) == aFocus) return w;
  return aFocus;
}

// The buttons that act as one with aButton: its exclusive group, or the
// radio buttons beside it that exclude each other.
QList<QAbstractButton*> ExclusiveSet(QAbstractButton& aButton) {
  if (aButton.group()) return aButton.group()->exclusive() ? aButton.group()->buttons() : QList<QAbstractButton*>();
  QList<QAbstractButton*> set;
  if (!qobject_cast<QRadioButton*>(&aButton) || !aButton.autoExclusive() || !aButton.parentWidget()) return set;
  for (QRadioButton* r : aButton.parentWidget()->findChildren<QRadioButton*>(Qt::FindDirectChildrenOnly))
    if (r->autoExclusive() && !r->group()) set << r;
  return set;
}

// Tab reaches an exclusive set of radio buttons at its checked one (the
// arrows move within the set).
bool TabPassesOver(QWidget& aWidget) {
  auto* button = qobject_cast<QRadioButton*>(&aWidget);
  if (!button || button->isChecked()) return false;
  for (QAbstractButton* b : ExclusiveSet(*button))
    if (b->isChecked()) return true;
  return false;
}

// The controls of aWindow that Tab stops at: they take the keyboard by Tab,
// are shown and enabled; one with a focus proxy stands for it.
std::vector<QWidget*> TabStops(QWidget& aWindow) {
  std::vector<QWidget*> stops;
  for (QWidget* w = aWindow.nextInFocusChain(); w && w != &aWindow; w = w->nextInFocusChain()) {
    if (w->window() != &aWindow || !w->isVisibleTo(&aWindow) || !w->isEnabled()) continue;
    if ((w->focusPolicy() & Qt::TabFocus) != Qt::TabFocus) continue;
    if (w->focusProxy() || TabPassesOver(*w)) continue;
    QWidget* stop = StopOf(w, aWindow);
    if (std::find(stops.begin(), stops.end(), stop) == stops.end()) stops.push_back(stop);
  }
  return stops;
}

// One row in every empty grid of aWindow that shows plain rows, the first
// row current.
void FillGrids(QWidget& aWindow) {
  for (QTableView* t : aWindow.findChildren<QTableView*>()) {
    auto* rows = qobject_cast<TQEVRowsModel*>(t->model());
    if (rows && rows->rowCount() == 0) {
      TQEVRowsModel::TRow row;
      for (int c = 0; c < rows->columnCount(); ++c) row.push_back(QStringLiteral("x%1").arg(c));
      rows->SetRows({row});
    }
    if (t->model() && t->model()->rowCount() > 0 && !t->currentIndex().isValid())
      t->setCurrentIndex(t->model()->index(0, 0));
  }
}

// The top-level windows shown now.
std::set<QWidget*> ShownWindows() {
  std::set<QWidget*> shown;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && !qobject_cast<QMenu*>(w)) shown.insert(w);
  return shown;
}

void TypeKey(Qt::Key aKey, Qt::KeyboardModifiers aModifiers = Qt::NoModifier) {
  QWidget* target = QApplication::focusWidget();
  if (!target) target = QApplication::activeWindow();
  if (target) QTest::keyClick(target, aKey, aModifiers);
}

}  // namespace

class GuiKeyboardWalkTest : public QObject {
  Q_OBJECT

 private:
  TE2EFixture fx;
  TTestTempDir home;
  // Every window walked, by name, for the check that all were found.
  QStringList f_Walked;

  // Tab aCount times (Shift+Tab when !aForward), keeping each control the
  // focus lands on; fails when the focus leaves aWindow or rests on a
  // control that is not shown.
  bool Round(QWidget& aWindow, bool aForward, size_t aCount, std::vector<QWidget*>& aSeen, QString& aWhy) {
    for (size_t i = 0; i < aCount; ++i) {
      if (aForward)
        TypeKey(Qt::Key_Tab);
      else
        TypeKey(Qt::Key_Backtab, Qt::ShiftModifier);
      QWidget* f = QApplication::focusWidget();
      if (!f || f->window() != &aWindow || !f->isVisible()) {
        aWhy = QStringLiteral("%1 press %2: the focus is on %3")
                   .arg(aForward ? "Tab" : "Shift+Tab")
                   .arg(i + 1)
                   .arg(NameOf(f));
        return false;
      }
      aSeen.push_back(StopOf(f, aWindow));
    }
    return true;
  }

  static QString Names(const std::vector<QWidget*>& aList) {
    QStringList n;
    for (QWidget* w : aList) n << NameOf(w);
    return n.join(QStringLiteral(", "));
  }

  // Walks aWindow both ways from its first stop, then presses Return on each
  // of its buttons (their own actions taken off, so nothing else happens).
  void Walk(QWidget& aWindow) {
    const QString name = NameOf(&aWindow);
    f_Walked << name;
    FillGrids(aWindow);
    aWindow.activateWindow();
    QVERIFY2(QTest::qWaitForWindowActive(&aWindow), qPrintable(name + " never became active"));
    const std::vector<QWidget*> stops = TabStops(aWindow);
    QVERIFY2(!stops.empty(), qPrintable(name + " has no control for the keyboard"));
    // A control that holds other Tab stops shows no focus of its own (a
    // scroll area around controls): the keyboard would seem gone.
    for (QWidget* a : stops)
      for (QWidget* b : stops)
        QVERIFY2(a == b || !a->isAncestorOf(b),
                 qPrintable(QStringLiteral("%1: %2 takes the keyboard around %3").arg(name, NameOf(a), NameOf(b))));
    stops.front()->setFocus(Qt::TabFocusReason);
    QVERIFY2(QTest::qWaitFor([&] { return StopOf(QApplication::focusWidget(), aWindow) == stops.front(); }, kWaitMs),
             qPrintable(name + ": the first control did not take the focus"));

    for (const bool forward : {true, false}) {
      std::vector<QWidget*> seen;
      QString why;
      QVERIFY2(Round(aWindow, forward, stops.size(), seen, why), qPrintable(name + ": " + why));
      const std::set<QWidget*> distinct(seen.begin(), seen.end());
      const std::set<QWidget*> all(stops.begin(), stops.end());
      QVERIFY2(distinct == all && seen.back() == stops.front(),
               qPrintable(QStringLiteral("%1, %2: reached %3\n  of %4")
                              .arg(name, forward ? "Tab" : "Shift+Tab", Names(seen), Names(stops))));
    }

    // Return on a focused button presses it.
    for (QWidget* s : stops) {
      auto* button = qobject_cast<QPushButton*>(s);
      if (!button) continue;
      QObject::disconnect(button, &QAbstractButton::clicked, nullptr, nullptr);
      QSignalSpy clicked(button, &QAbstractButton::clicked);
      button->setFocus(Qt::TabFocusReason);
      QVERIFY(QTest::qWaitFor([&] { return QApplication::focusWidget() == button; }, kWaitMs));
      TypeKey(Qt::Key_Return);
      QVERIFY2(clicked.count() == 1,
               qPrintable(QStringLiteral("%1: Return on %2 did not press it").arg(name, NameOf(button))));
    }
  }

  // Walks aWindow and what its buttons open, then puts it away.
  void WalkAndOpen(QWidget& aWindow) {
    const auto openers = kOpeners.find(aWindow.objectName());
    if (openers != kOpeners.end()) {
      FillGrids(aWindow);
      for (const QString& opener : openers->second) {
        auto* b = aWindow.findChild<QPushButton*>(opener);
        QVERIFY2(b && b->isEnabled(), qPrintable(aWindow.objectName() + "/" + opener + " cannot be pressed"));
        Open([b] { b->click(); }, aWindow.objectName() + "/" + opener);
        if (QTest::currentTestFailed()) return;
      }
    }
    Walk(aWindow);
  }

  // Runs aOpen and walks whatever window it opens (a modal one while it is
  // up); false when it opened none (a failure when aMust).
  bool Open(const std::function<void()>& aOpen, const QString& aWhat, bool aMust = true) {
    const std::set<QWidget*> before = ShownWindows();
    QWidget* const outer = QApplication::activeModalWidget();
    bool modalWalked = false;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
      QWidget* m = QApplication::activeModalWidget();
      if (!m || m == outer || !m->isVisible() || modalWalked) return;
      modalWalked = true;
      poll.stop();
      QPointer<QWidget> guard(m);
      WalkAndOpen(*m);
      if (!guard) return;
      if (auto* d = qobject_cast<QDialog*>(guard.data()))
        d->reject();
      else
        guard->close();
    });
    poll.start();
    aOpen();
    poll.stop();
    if (modalWalked) return true;
    // A window that is no dialog is up as soon as it has been opened.
    std::set<QWidget*> opened;
    for (QWidget* w : ShownWindows())
      if (!before.count(w)) opened.insert(w);
    if (aMust && opened.empty()) QTest::qFail(qPrintable(aWhat + " opened no window"), __FILE__, __LINE__);
    for (QWidget* w : opened) {
      WalkAndOpen(*w);
      if (QTest::currentTestFailed()) return true;
      w->close();
    }
    return !opened.empty();
  }

 private slots:
  void initTestCase() { UseNullSoundDevices(home); }
  void init() {
    fx.Init();
    f_Walked.clear();
  }
  void cleanup() { fx.Cleanup(); }

  void tabAndShiftTabReachEveryControlOfEveryWindow() {
    TQEVAccount account;
    ClearAccount(account);
    account.acc_OperatorName = u"Ivan";
    account.acc_Callsign = u"R1ABC";
    account.acc_EMailAddress = u"ivan@example.org";
    SaveAccountsProtected(GetAccountsFileName(), {account});
    TScriptedServer server;
    QVERIFY(server.Start(
        fx.Dir(), Login("NETOWNER", kOwnerFlags) + "," + kTwoClients + ",{\"op\":\"wait_close\",\"timeout\":120}"));
    auto w = StartedWindow();
    QVERIFY(w);
    Connect(*w, server.Port());
    QTRY_COMPARE_WITH_TIMEOUT(w->ClientModel()->rowCount(), 2, kWaitMs);
    QVERIFY(WaitLog(*w, "QEV protocol is initiated"));
    w->ClientGrid()->setCurrentIndex(w->ClientModel()->index(0, 0));

    // What the menu bar's items open, their menus' items included.
    std::vector<QAction*> items;
    std::function<void(const QList<QAction*>&)> collect = [&](const QList<QAction*>& aList) {
      for (QAction* a : aList) {
        if (a->isSeparator() || !a->isVisible()) continue;
        if (a->menu())
          collect(a->menu()->actions());
        else
          items.push_back(a);
      }
    };
    collect(w->menuBar()->actions());
    // Some items only tell the server (the status items); the windows that
    // must have been walked are named at the end.
    for (QAction* a : items) {
      if (!a->isEnabled()) continue;
      Open([a] { a->trigger(); }, QStringLiteral("the menu item \"%1\"").arg(a->text()), false);
      if (QTest::currentTestFailed()) return;
    }

    // What the grid's popup opens for a client.
    emit w->ClientGrid()->customContextMenuRequested(QPoint(5, 5));
    QTRY_VERIFY(w->PopupIsOpen());
    w->GridPopup()->close();
    for (QAction* a : w->GridPopup()->actions()) {
      if (a->isSeparator() || !a->isVisible() || !a->isEnabled()) continue;
      const QString n = a->objectName();
      Open([a] { a->trigger(); }, n, false);
      if (QTest::currentTestFailed()) return;
    }

    Walk(*w);
    if (QTest::currentTestFailed()) return;
    for (const char* expected : {"TAudioSelectForm", "TInternetConnectionOptionsForm", "TQEV_Radio_Options_Form",
                                 "TSystemManagerForm", "TQEV_Accounts_Form", "TFormAccountEdit", "TAbout_Form",
                                 "TMessagesForm", "Tfrm_Mutes_List", "Tfrm_Blocks_List", "Tfrm_Admins_List",
                                 "TAccessControlForm", "TQEV_TempMuteBlock_Form", "TQEV_MoveClient_Form", "TForm1"}) {
      bool found = false;
      for (const QString& n : f_Walked) found = found || n.startsWith(QLatin1String("qev::") + QLatin1String(expected));
      QVERIFY2(found, qPrintable(QStringLiteral("%1 was never walked; walked: %2").arg(expected, f_Walked.join(", "))));
    }
    w->close();
    QVERIFY(QTest::qWaitFor([&] { return w->ManagerTerminated() && !w->isVisible(); }, kWaitMs));
  }

  // Return that a grid passes on presses the list window's default button
  // (Close), as in a dialog; a text field keeps it.
  void returnInAListWindowPressesItsDefault_data() {
    QTest::addColumn<QString>("window");
    QTest::addColumn<QString>("from");
    QTest::addColumn<bool>("closes");
    for (const char* window : {"mutes", "blocks", "admins"}) {
      QTest::newRow(qPrintable(QStringLiteral("%1, grid").arg(window))) << window << "grid" << true;
      QTest::newRow(qPrintable(QStringLiteral("%1, action button").arg(window))) << window << "action" << false;
    }
    QTest::newRow("messages, text") << "messages"
                                    << "edt_Text" << false;
  }
  void returnInAListWindowPressesItsDefault() {
    QFETCH(QString, window);
    QFETCH(QString, from);
    QFETCH(bool, closes);
    std::unique_ptr<QWidget> w;
    QTableView* grid = nullptr;
    QPushButton* action = nullptr;
    if (window == "admins") {
      auto* admins = new Tfrm_Admins_List(nullptr);
      w.reset(admins);
      TQEVAdminRec r;
      r.ar_ClientIdU = u"a";
      r.ar_CallsignOpname = u"Anna";
      admins->PutAdminsArray({r});
      grid = admins->Grid();
      action = admins->findChild<QPushButton*>(QStringLiteral("btn_Delete"));
    } else if (window == "messages") {
      w = std::make_unique<TMessagesForm>(nullptr);
    } else {
      Tfrm_BlockMute_Custom* list = nullptr;
      if (window == "mutes")
        list = new Tfrm_Mutes_List(nullptr);
      else
        list = new Tfrm_Blocks_List(nullptr);
      w.reset(list);
      TQEVBlockMuteRec r;
      r.bmr_ClientID = "a";
      r.bmr_CallsignOpname = u"Anna";
      list->PutBMData({r});
      grid = list->Grid();
      action = list->findChild<QPushButton*>(QStringLiteral("btn_Un"));
    }
    w->show();
    w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    QWidget* focus = from == "grid"     ? static_cast<QWidget*>(grid)
                     : from == "action" ? static_cast<QWidget*>(action)
                                        : w->findChild<QWidget*>(from);
    QVERIFY(focus && focus->isEnabled());
    if (action) QObject::disconnect(action, &QAbstractButton::clicked, nullptr, nullptr);
    focus->setFocus(Qt::TabFocusReason);
    QTRY_COMPARE(QApplication::focusWidget(), focus);
    QTest::keyClick(focus, Qt::Key_Return);
    QCOMPARE(!w->isVisible(), closes);
  }

  // Alt pressed and let go alone gives the bar the keyboard: the item it is
  // on is drawn lit as an open one is, not left as every other item.
  void altAloneLightsTheItemTheKeyboardIsOn() {
    auto w = StartedWindow();
    QVERIFY(w);
    w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    QMenuBar* bar = w->menuBar();
    QVERIFY2(bar->style()->styleHint(QStyle::SH_MenuBar_AltKeyNavigation, nullptr, bar),
             "the style gives the bar no keyboard after Alt alone");

    // What the bar asks its style to draw, item by item.
    struct TItem {
      QString Text;
      QStyle::State State;
    };
    class TDrawn : public QProxyStyle {
     public:
      explicit TDrawn(std::vector<TItem>& aItems)
          : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))), f_Items(aItems) {}
      void drawControl(ControlElement aElement, const QStyleOption* aOption, QPainter* aPainter,
                       const QWidget* aWidget) const override {
        if (const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(aOption);
            item && aElement == CE_MenuBarItem)
          f_Items.push_back({item->text, item->state});
        QProxyStyle::drawControl(aElement, aOption, aPainter, aWidget);
      }

     private:
      std::vector<TItem>& f_Items;
    };
    std::vector<TItem> drawn;
    auto* own = qobject_cast<QProxyStyle*>(bar->style());
    QVERIFY2(own, "the bar draws with the application's style alone");
    own->setBaseStyle(new TDrawn(drawn));

    auto lit = [&](const QString& aText) {
      drawn.clear();
      bar->grab();
      for (const TItem& i : drawn)
        if (i.Text == aText) return (i.State & QStyle::State_Selected) && (i.State & QStyle::State_Sunken);
      return false;
    };
    QWidget* had = QApplication::focusWidget();
    QTest::keyPress(had ? had : w.get(), Qt::Key_Alt, Qt::AltModifier);
    QTest::keyRelease(had ? had : w.get(), Qt::Key_Alt, Qt::NoModifier);
    QTRY_VERIFY(bar->activeAction() != nullptr);
    QVERIFY(bar->hasFocus());
    QVERIFY(!QApplication::activePopupWidget());
    const QString on = bar->activeAction()->text();
    QVERIFY2(lit(on), qPrintable("the item \"" + on + "\" the keyboard is on is drawn as every other"));
    for (const TItem& i : drawn)
      QVERIFY2(i.Text == on || !(i.State & QStyle::State_Sunken), qPrintable("\"" + i.Text + "\" is lit as well"));
    // Escape gives the keyboard back: nothing is lit any more.
    QTest::keyClick(bar, Qt::Key_Escape);
    QTRY_VERIFY(!bar->hasFocus());
    QVERIFY(!lit(on));
    QVERIFY(CloseAndWait(*w));
  }
};

}  // namespace qev

QTEST_MAIN(qev::GuiKeyboardWalkTest)
#include "gui_keyboard_walk_test.moc"
