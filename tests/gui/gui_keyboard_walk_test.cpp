// Every window the program can open, used with the keyboard alone: Tab and
// Shift+Tab reach each control that takes the keyboard once per round, in
// both directions, and the control that has the keyboard shows it, when the
// window opens and at every stop; Return presses the focused button, and
// wherever the keyboard is, the one button Return presses there, and no
// other, is drawn as the default; Ctrl+Tab, Ctrl+Shift+Tab, Ctrl+PgDown and
// Ctrl+PgUp switch every set of tabs from every stop, the tabs themselves
// being no stop. The windows are found as the user finds them: the main
// window, what each item of its menus and of its grid's popup opens, and
// what the buttons of those windows open in turn; once on a fresh start,
// with every list empty, and once connected, with a row in every grid.
#include <QAbstractProxyModel>
#include <QAbstractButton>
#include <QAbstractItemView>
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
#include <QPlainTextEdit>
#include <QStyleOptionButton>
#include <QStyleOptionMenuItem>
#include <QTabBar>
#include <QTableView>
#include <QtTest>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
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
#include "tests/gui/gui_focus_util.h"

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
    // The grid may show its rows through a model that draws them.
    auto* proxy = qobject_cast<QAbstractProxyModel*>(t->model());
    auto* rows = qobject_cast<TQEVRowsModel*>(proxy ? proxy->sourceModel() : t->model());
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

// What the style was asked to draw, and for which widget and in which state.
struct TDrawn {
  const QWidget* Widget;
  bool Complex;
  int Element;
  QStyle::State State;
  bool DefaultButton;
};

// The application's style, telling what it draws while Into is set.
class TDrawRecorder : public QProxyStyle {
 public:
  TDrawRecorder() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}
  std::vector<TDrawn>* Into = nullptr;

  void drawPrimitive(PrimitiveElement aElement, const QStyleOption* aOption, QPainter* aPainter,
                     const QWidget* aWidget) const override {
    Keep(false, aElement, aOption, aWidget);
    QProxyStyle::drawPrimitive(aElement, aOption, aPainter, aWidget);
  }
  void drawControl(ControlElement aElement, const QStyleOption* aOption, QPainter* aPainter,
                   const QWidget* aWidget) const override {
    Keep(false, static_cast<int>(aElement) + kControlBase, aOption, aWidget);
    QProxyStyle::drawControl(aElement, aOption, aPainter, aWidget);
  }
  void drawComplexControl(ComplexControl aControl, const QStyleOptionComplex* aOption, QPainter* aPainter,
                          const QWidget* aWidget) const override {
    Keep(true, aControl, aOption, aWidget);
    QProxyStyle::drawComplexControl(aControl, aOption, aPainter, aWidget);
  }

  // Primitive and control elements share one number space here.
  static constexpr int kControlBase = 0x10000;

 private:
  void Keep(bool aComplex, int aElement, const QStyleOption* aOption, const QWidget* aWidget) const {
    if (!Into || !aOption) return;
    const auto* button = qstyleoption_cast<const QStyleOptionButton*>(aOption);
    Into->push_back({aWidget, aComplex, aElement, aOption->state,
                     button && (button->features & QStyleOptionButton::DefaultButton)});
  }
};

TDrawRecorder* g_Recorder = nullptr;

// What drawing aWidget asks of the style.
std::vector<TDrawn> DrawnFor(QWidget& aWidget) {
  std::vector<TDrawn> drawn;
  g_Recorder->Into = &drawn;
  aWidget.grab();
  g_Recorder->Into = nullptr;
  return drawn;
}

bool Within(const QWidget* aWidget, const QWidget& aStop) {
  return aWidget && (aWidget == &aStop || aStop.isAncestorOf(aWidget));
}

// Whether aStop, which has the keyboard, shows it; why not in aWhy. A grid
// shows it by a mark of its own (above), a text
// shows its caret where the view shows the text; any other control asks the
// style for a focus indication of a kind the style draws in that state: a
// focus frame (the style draws it once the keyboard has moved in the
// window), or the frame of a field, a button or a box in its focused state.
bool FocusShown(QWidget& aStop, QString& aWhy) {
  if (auto* grid = qobject_cast<QAbstractItemView*>(&aStop)) return GridMarkShown(*grid, aWhy);
  if (auto* text = qobject_cast<QPlainTextEdit*>(&aStop)) {
    const bool caret = text->textInteractionFlags() & (Qt::TextEditable | Qt::TextSelectableByKeyboard);
    const bool inView = text->viewport()->rect().intersects(text->cursorRect()) && text->cursorWidth() > 0;
    if (caret && inView) return true;
    aWhy = caret ? QStringLiteral("its caret is out of view") : QStringLiteral("it has no caret");
    return false;
  }
  const QStyle::State focus = QStyle::State_HasFocus, moved = QStyle::State_KeyboardFocusChange;
  for (const TDrawn& d : DrawnFor(aStop)) {
    if (!Within(d.Widget, aStop)) continue;
    const bool framed = !d.Complex && d.Element == QStyle::PE_FrameFocusRect && (d.State & moved);
    const bool field = !d.Complex && (d.Element == QStyle::PE_FrameLineEdit || d.Element == QStyle::PE_PanelLineEdit) &&
                       (d.State & focus);
    const bool spin = d.Complex && d.Element == QStyle::CC_SpinBox && (d.State & focus);
    const bool lit = ((!d.Complex && d.Element == QStyle::PE_PanelButtonCommand) ||
                      (d.Complex && d.Element == QStyle::CC_ComboBox)) &&
                     (d.State & focus) && (d.State & moved);
    if (framed || field || spin || lit) return true;
  }
  aWhy = QStringLiteral("nothing drawn shows the keyboard");
  return false;
}

// The buttons of aWindow drawn as its default (a disabled one is not).
std::set<QPushButton*> DrawnAsDefault(QWidget& aWindow) {
  std::set<QPushButton*> framed;
  for (const TDrawn& d : DrawnFor(aWindow)) {
    auto* button = qobject_cast<QPushButton*>(const_cast<QWidget*>(d.Widget));
    if (button && button->window() == &aWindow && d.DefaultButton && (d.State & QStyle::State_Enabled))
      framed.insert(button);
  }
  return framed;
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
  // Whether the walk puts a row into every empty grid.
  bool f_Fill = true;
  // Every set of tabs switched from the keyboard.
  std::set<QTabBar*> f_Switched;

  // Tab aCount times (Shift+Tab when !aForward), keeping each control the
  // focus lands on; fails when the focus leaves aWindow, rests on a control
  // that is not shown, or rests where nothing shows it.
  bool Round(QWidget& aWindow, bool aForward, size_t aCount, std::vector<QWidget*>& aSeen, QString& aWhy) {
    for (size_t i = 0; i < aCount; ++i) {
      if (aForward)
        TypeKey(Qt::Key_Tab);
      else
        TypeKey(Qt::Key_Backtab, Qt::ShiftModifier);
      QWidget* f = QApplication::focusWidget();
      const QString press = QStringLiteral("%1 press %2").arg(aForward ? "Tab" : "Shift+Tab").arg(i + 1);
      if (!f || f->window() != &aWindow || !f->isVisible()) {
        aWhy = QStringLiteral("%1: the focus is on %2").arg(press, NameOf(f));
        return false;
      }
      QWidget* stop = StopOf(f, aWindow);
      QString hidden;
      if (!FocusShown(*stop, hidden)) {
        aWhy = QStringLiteral("%1: %2 has the keyboard, but %3").arg(press, NameOf(stop), hidden);
        return false;
      }
      aSeen.push_back(stop);
    }
    return true;
  }

  static QString Names(const std::vector<QWidget*>& aList) {
    QStringList n;
    for (QWidget* w : aList) n << NameOf(w);
    return n.join(QStringLiteral(", "));
  }
  static QString Names(const std::set<QPushButton*>& aList) {
    return Names(std::vector<QWidget*>(aList.begin(), aList.end()));
  }

  // Every grid of aWindow with rows shows that it has the keyboard with its
  // current row selected and with it not selected, on the first row and on
  // the last; the current row is put back as it was.
  void GridStates(QWidget& aWindow) {
    const QString name = NameOf(&aWindow);
    for (QTableView* grid : aWindow.findChildren<QTableView*>()) {
      if (grid->window() != &aWindow || !grid->isVisible() || !grid->isEnabled() || !grid->model() ||
          grid->model()->rowCount() == 0)
        continue;
      const QModelIndex was = grid->currentIndex();
      grid->setFocus(Qt::TabFocusReason);
      QVERIFY(QTest::qWaitFor([&] { return grid->hasFocus(); }, kWaitMs));
      for (const int row : {0, grid->model()->rowCount() - 1}) {
        for (const bool selected : {true, false}) {
          const QModelIndex at = grid->model()->index(row, 0);
          grid->selectionModel()->setCurrentIndex(
              at, selected ? QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows
                           : QItemSelectionModel::Clear);
          QCOMPARE(grid->currentIndex().row(), row);
          QCOMPARE(grid->selectionModel()->isRowSelected(row, QModelIndex()), selected);
          QString why;
          QVERIFY2(GridMarkShown(*grid, why),
                   qPrintable(QStringLiteral("%1: %2 with row %3 current, %4: %5")
                                  .arg(name, NameOf(grid))
                                  .arg(row + 1)
                                  .arg(selected ? "selected" : "not selected", why)));
        }
      }
      if (was.isValid()) grid->setCurrentIndex(was);
    }
  }

  // From every stop of aWindow, the four keys switch each of its sets of tabs.
  void SwitchTabs(QWidget& aWindow) {
    const QString name = NameOf(&aWindow);
    for (QTabBar* bar : aWindow.findChildren<QTabBar*>()) {
      if (bar->window() != &aWindow || !bar->isVisible() || bar->count() < 2) continue;
      const int n = bar->count();
      const int was = bar->currentIndex();
      struct TKey {
        Qt::Key Key;
        Qt::KeyboardModifiers Modifiers;
        int Step;
        const char* Name;
      };
      const TKey keys[] = {{Qt::Key_Tab, Qt::ControlModifier, 1, "Ctrl+Tab"},
                           {Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier, -1, "Ctrl+Shift+Tab"},
                           {Qt::Key_PageDown, Qt::ControlModifier, 1, "Ctrl+PgDown"},
                           {Qt::Key_PageUp, Qt::ControlModifier, -1, "Ctrl+PgUp"}};
      // From the last tab forward and the first back as well: round at either end.
      for (const int from : {0, n - 1}) {
        // What a tab shows belongs to the stops while it is current.
        bar->setCurrentIndex(from);
        for (QWidget* stop : TabStops(aWindow)) {
          for (const TKey& k : keys) {
            bar->setCurrentIndex(from);
            stop->setFocus(Qt::TabFocusReason);
            QVERIFY(QTest::qWaitFor([&] { return StopOf(QApplication::focusWidget(), aWindow) == stop; }, kWaitMs));
            TypeKey(k.Key, k.Modifiers);
            const int expected = (from + k.Step + n) % n;
            QVERIFY2(bar->currentIndex() == expected,
                     qPrintable(QStringLiteral("%1: %2 on %3 left tab %4 of %5 current (tab %6 expected)")
                                    .arg(name, k.Name, NameOf(stop))
                                    .arg(bar->currentIndex() + 1)
                                    .arg(n)
                                    .arg(expected + 1)));
          }
        }
      }
      bar->setCurrentIndex(was);
      f_Switched.insert(bar);
    }
  }

  // Walks aWindow both ways from its first stop, then presses Return at each
  // stop (every button's own action taken off, so nothing else happens).
  void Walk(QWidget& aWindow) {
    const QString name = NameOf(&aWindow);
    f_Walked << name;
    if (f_Fill) FillGrids(aWindow);
    aWindow.activateWindow();
    QVERIFY2(QTest::qWaitFor([&] { return QApplication::activeWindow() == &aWindow; }, kWaitMs),
             qPrintable(name + " never became active"));
    // The control the window gave the keyboard shows it before any key.
    QString why;
    QWidget* first = QApplication::focusWidget();
    QVERIFY2(first && first->window() == &aWindow, qPrintable(name + ": no control has the keyboard as it opens " + NameOf(first) + " / " + NameOf(aWindow.focusWidget()) + " / " + NameOf(QApplication::activeWindow())));
    QVERIFY2(FocusShown(*StopOf(first, aWindow), why),
             qPrintable(QStringLiteral("%1 opens with the keyboard on %2, but %3").arg(name, NameOf(first), why)));

    const std::vector<QWidget*> stops = TabStops(aWindow);
    QVERIFY2(!stops.empty(), qPrintable(name + " has no control for the keyboard"));
    // A control that holds other Tab stops shows no focus of its own (a
    // scroll area around controls): the keyboard would seem gone.
    for (QWidget* a : stops) {
      QVERIFY2(!qobject_cast<QTabBar*>(a), qPrintable(name + ": the tabs are a Tab stop"));
      for (QWidget* b : stops)
        QVERIFY2(a == b || !a->isAncestorOf(b),
                 qPrintable(QStringLiteral("%1: %2 takes the keyboard around %3").arg(name, NameOf(a), NameOf(b))));
    }
    stops.front()->setFocus(Qt::TabFocusReason);
    QVERIFY2(QTest::qWaitFor([&] { return StopOf(QApplication::focusWidget(), aWindow) == stops.front(); }, kWaitMs),
             qPrintable(name + ": the first control did not take the focus"));

    for (const bool forward : {true, false}) {
      std::vector<QWidget*> seen;
      QVERIFY2(Round(aWindow, forward, stops.size(), seen, why), qPrintable(name + ": " + why));
      const std::set<QWidget*> distinct(seen.begin(), seen.end());
      const std::set<QWidget*> all(stops.begin(), stops.end());
      QVERIFY2(distinct == all && seen.back() == stops.front(),
               qPrintable(QStringLiteral("%1, %2: reached %3\n  of %4")
                              .arg(name, forward ? "Tab" : "Shift+Tab", Names(seen), Names(stops))));
    }

    GridStates(aWindow);
    if (QTest::currentTestFailed()) return;

    SwitchTabs(aWindow);
    if (QTest::currentTestFailed()) return;

    // Return presses the button drawn as the default where the keyboard is,
    // and a focused button itself.
    std::vector<std::pair<QPushButton*, std::unique_ptr<QSignalSpy>>> spies;
    for (QPushButton* b : aWindow.findChildren<QPushButton*>()) {
      if (b->window() != &aWindow) continue;
      QObject::disconnect(b, &QAbstractButton::clicked, nullptr, nullptr);
      spies.emplace_back(b, std::make_unique<QSignalSpy>(b, &QAbstractButton::clicked));
    }
    for (QWidget* s : stops) {
      s->setFocus(Qt::TabFocusReason);
      QVERIFY(QTest::qWaitFor([&] { return StopOf(QApplication::focusWidget(), aWindow) == s; }, kWaitMs));
      const std::set<QPushButton*> framed = DrawnAsDefault(aWindow);
      for (auto& [b, spy] : spies) spy->clear();
      TypeKey(Qt::Key_Return);
      std::set<QPushButton*> pressed;
      for (auto& [b, spy] : spies)
        if (!spy->isEmpty()) pressed.insert(b);
      auto* button = qobject_cast<QPushButton*>(s);
      QVERIFY2(!button || pressed == std::set<QPushButton*>{button},
               qPrintable(QStringLiteral("%1: Return on %2 pressed %3").arg(name, NameOf(button), Names(pressed))));
      QVERIFY2(framed == pressed && framed.size() <= 1,
               qPrintable(QStringLiteral("%1: with the keyboard on %2 the default drawn is %3, Return pressed %4")
                              .arg(name, NameOf(s), Names(framed), Names(pressed))));
    }
  }

  // Walks aWindow and what its buttons open, then puts it away.
  void WalkAndOpen(QWidget& aWindow) {
    const auto openers = kOpeners.find(aWindow.objectName());
    if (openers != kOpeners.end()) {
      if (f_Fill) FillGrids(aWindow);
      for (const QString& opener : openers->second) {
        auto* b = aWindow.findChild<QPushButton*>(opener);
        QVERIFY2(b, qPrintable(aWindow.objectName() + "/" + opener + " is missing"));
        // With an empty list there is nothing to edit.
        if (!f_Fill && !b->isEnabled()) continue;
        QVERIFY2(b->isEnabled(), qPrintable(aWindow.objectName() + "/" + opener + " cannot be pressed"));
        Open([b] { b->click(); }, aWindow.objectName() + "/" + opener);
        if (QTest::currentTestFailed()) return;
      }
    }
    Walk(aWindow);
  }

  // Runs aOpen and walks whatever window it opens (a modal one while it is
  // up); false when it opened none (a failure when aMust). The look-out for
  // modal windows stays on for as long as aOpen runs: a window that comes up
  // besides the one expected (a box the program shows meanwhile) is walked and
  // put away as well, and named in a failure, instead of taking the look-out
  // and leaving the expected one open for ever.
  bool Open(const std::function<void()>& aOpen, const QString& aWhat, bool aMust = true) {
    const std::set<QWidget*> before = ShownWindows();
    const QPointer<QWidget> outer = QApplication::activeModalWidget();
    std::vector<QPointer<QWidget>> modals;
    QStringList modalNames;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
      QWidget* m = QApplication::activeModalWidget();
      if (!m || m == outer || !m->isVisible()) return;
      QPointer<QWidget> guard(m);
      // One still up after it was put away is put away again, not walked twice.
      if (std::find(modals.begin(), modals.end(), guard) == modals.end()) {
        modals.push_back(guard);
        // A box is named by what it says.
        const auto* box = qobject_cast<QMessageBox*>(m);
        modalNames << (box ? NameOf(m) + QStringLiteral(" \"%1\"").arg(box->text()) : NameOf(m));
        WalkAndOpen(*m);
      }
      if (!guard) return;
      if (auto* d = qobject_cast<QDialog*>(guard.data()))
        d->reject();
      else
        guard->close();
    });
    poll.start();
    aOpen();
    poll.stop();
    // A box may come up meanwhile on its own: the answer to an earlier
    // request that a loaded machine delivers late. It is walked and put away
    // as any window is; two dialogs of the program's own are a fault.
    int dialogs = 0;
    for (const QString& n : modalNames)
      if (!n.startsWith(QStringLiteral("QMessageBox"))) ++dialogs;
    if (modalNames.size() > 1)
      qWarning("%s opened %lld modal windows: %s", qPrintable(aWhat), static_cast<long long>(modalNames.size()),
               qPrintable(modalNames.join(QStringLiteral(", "))));
    if (dialogs > 1 && !QTest::currentTestFailed())
      QTest::qFail(qPrintable(QStringLiteral("%1 opened %2 dialogs: %3")
                                  .arg(aWhat)
                                  .arg(dialogs)
                                  .arg(modalNames.join(QStringLiteral(", ")))),
                   __FILE__, __LINE__);
    const bool modalWalked = !modalNames.isEmpty();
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

  // Walks what every usable item of the main window's menus opens; some
  // items only tell the server (the status items).
  void OpenEveryMenuItem(TForm1& w) {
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
    collect(w.menuBar()->actions());
    for (QAction* a : items) {
      if (!a->isEnabled()) continue;
      Open([a] { a->trigger(); }, QStringLiteral("the menu item \"%1\"").arg(a->text()), false);
      if (QTest::currentTestFailed()) return;
    }
  }

  void CheckWalked(const std::vector<const char*>& aExpected) {
    for (const char* expected : aExpected) {
      bool found = false;
      for (const QString& n : f_Walked) found = found || n.startsWith(QLatin1String("qev::") + QLatin1String(expected));
      QVERIFY2(found, qPrintable(QStringLiteral("%1 was never walked; walked: %2").arg(expected, f_Walked.join(", "))));
    }
  }

 private slots:
  void initTestCase() {
    UseNullSoundDevices(home);
    g_Recorder = new TDrawRecorder;
    QApplication::setStyle(g_Recorder);
  }
  void init() {
    fx.Init();
    f_Walked.clear();
    f_Switched.clear();
    f_Fill = true;
  }
  void cleanup() { fx.Cleanup(); }

  // A fresh start: no settings, no account, no server; every list empty.
  void aFreshStartIsWalkedWithEveryListEmpty() {
    f_Fill = false;
    std::remove(fx.Dir().File("Ovimar.ini").c_str());
    auto w = StartedWindow();
    QVERIFY(w);
    QCOMPARE(w->ClientModel()->rowCount(), 0);
    OpenEveryMenuItem(*w);
    if (QTest::currentTestFailed()) return;
    Walk(*w);
    if (QTest::currentTestFailed()) return;
    CheckWalked({"TAudioSelectForm", "TInternetConnectionOptionsForm", "TQEV_Radio_Options_Form", "TSystemManagerForm",
                 "TQEV_Accounts_Form", "TFormAccountEdit", "TAbout_Form", "TMessagesForm", "TForm1"});
    QVERIFY(CloseAndWait(*w));
  }

  void tabAndShiftTabReachEveryControlOfEveryWindow() {
    TQEVAccount account;
    ClearAccount(account);
    account.acc_OperatorName = u"Ivan";
    account.acc_Callsign = u"R1ABC";
    account.acc_EMailAddress = u"ivan@example.org";
    SaveAccountsProtected(GetAccountsFileName(), {account});
    TScriptedServer server;
    QVERIFY(server.Start(
        fx.Dir(), Login("NETOWNER", kOwnerFlags) + "," + kTwoClients + ",{\"op\":\"wait_close\",\"timeout\":120,\"beat_ms\":5000}"));
    auto w = StartedWindow();
    QVERIFY(w);
    Connect(*w, server.Port());
    QTRY_COMPARE_WITH_TIMEOUT(w->ClientModel()->rowCount(), 2, kWaitMs);
    QVERIFY(WaitLog(*w, "QEV protocol is initiated"));
    w->ClientGrid()->setCurrentIndex(w->ClientModel()->index(0, 0));

    OpenEveryMenuItem(*w);
    if (QTest::currentTestFailed()) return;

    // What the grid's popup opens for a client (a conversation among them,
    // so the messages window has a second tab).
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
    CheckWalked({"TAudioSelectForm", "TInternetConnectionOptionsForm", "TQEV_Radio_Options_Form", "TSystemManagerForm",
                 "TQEV_Accounts_Form", "TFormAccountEdit", "TAbout_Form", "TMessagesForm", "Tfrm_Mutes_List",
                 "Tfrm_Blocks_List", "Tfrm_Admins_List", "TAccessControlForm", "TQEV_TempMuteBlock_Form",
                 "TQEV_MoveClient_Form", "TForm1"});
    // Every set of tabs the program has was switched.
    for (QWidget* top : QApplication::topLevelWidgets())
      for (QTabBar* bar : top->findChildren<QTabBar*>())
        QVERIFY2(f_Switched.count(bar), qPrintable(NameOf(bar) + " in " + NameOf(top) + " was never switched"));
    QVERIFY(!f_Switched.empty());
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

  // Shift+F10 opens the menu the menu key opens, wherever that is: the
  // client grid's menu on its current client, a list window's menu on its
  // current row, a log's own menu; F10 alone still opens the menu bar.
  void shiftF10OpensTheMenuTheMenuKeyOpens() {
    TScriptedServer server;
    QVERIFY(server.Start(
        fx.Dir(), Login("NETOWNER", kOwnerFlags) + "," + kTwoClients + ",{\"op\":\"wait_close\",\"timeout\":120,\"beat_ms\":5000}"));
    auto w = StartedWindow();
    QVERIFY(w);
    Connect(*w, server.Port());
    QTRY_COMPARE_WITH_TIMEOUT(w->ClientModel()->rowCount(), 2, kWaitMs);
    QVERIFY(WaitLog(*w, "QEV protocol is initiated"));
    w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    QTableView* grid = w->ClientGrid();
    grid->setCurrentIndex(w->ClientModel()->index(1, 0));
    grid->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(grid->hasFocus());
    QTest::keyClick(grid, Qt::Key_F10, Qt::ShiftModifier);
    QTRY_VERIFY(w->PopupIsOpen());
    // The menu is for the current client.
    QVERIFY2(w->PopupItem("mnu_Grid_SendMessage")->text().contains(QLatin1String("Boris")),
             qPrintable(w->PopupItem("mnu_Grid_SendMessage")->text()));
    w->GridPopup()->close();
    QTRY_VERIFY(!w->PopupIsOpen());
    QTRY_VERIFY(grid->hasFocus());

    // The log's own menu (copy, select all).
    QPlainTextEdit* log = w->LogView();
    log->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(log->hasFocus());
    QTest::keyClick(log, Qt::Key_F10, Qt::ShiftModifier);
    QTRY_VERIFY(qobject_cast<QMenu*>(QApplication::activePopupWidget()));
    QApplication::activePopupWidget()->close();
    QTRY_VERIFY(!QApplication::activePopupWidget());

    // F10 alone still opens the menu bar, not a popup.
    grid->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(grid->hasFocus());
    QTest::keyClick(grid, Qt::Key_F10);
    QTRY_VERIFY(w->menuBar()->activeAction() != nullptr);
    QVERIFY(!w->PopupIsOpen());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    QTRY_VERIFY(!QApplication::activePopupWidget());

    // A list window's menu on its current row.
    Tfrm_Mutes_List mutes(nullptr);
    TQEVBlockMuteRec r;
    r.bmr_ClientID = "a";
    r.bmr_CallsignOpname = u"Anna";
    mutes.PutBMData({r});
    mutes.show();
    mutes.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&mutes));
    mutes.Grid()->setCurrentIndex(mutes.Grid()->model()->index(0, 0));
    mutes.Grid()->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(mutes.Grid()->hasFocus());
    QTest::keyClick(mutes.Grid(), Qt::Key_F10, Qt::ShiftModifier);
    QTRY_VERIFY(qobject_cast<QMenu*>(QApplication::activePopupWidget()));
    QApplication::activePopupWidget()->close();
    mutes.close();
    QVERIFY(CloseAndWait(*w));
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
