// Every window and dialog of the program, at its own size and the default
// font, shows each of its labels, buttons, group titles and grid headers
// whole: the width (and height) a text needs is compared with the room its
// control has on screen. Each fits the screen with its frame, shows every
// control (or lets it be scrolled to), and is wide enough for its title.
// The test runs on the platform's own screen and again on a small one
// (800x600) and a dense one (1280x1024 at 144 dpi).
#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QScreen>
#include <QStyle>
#include <QTableView>
#include <QtTest>
#include <climits>

#include "engine/tuq_qev_cli_mngr.h"
#include "gui/tuq_qev_gui_windows.h"
#include "lib/tuq_codepages.h"
#include "tests/gui/gui_dialog_util.h"
#include "tests/gui/gui_e2e_util.h"

namespace qev {

using namespace guitest;

namespace {

QString Where(const QWidget& aWindow, const QWidget& aControl) {
  const QString name =
      aControl.objectName().isEmpty() ? QString::fromLatin1(aControl.metaObject()->className()) : aControl.objectName();
  return aWindow.objectName() + QLatin1Char('/') + name;
}

// What does not show whole in aWindow, one line each.
QStringList CutTexts(QWidget& aWindow) {
  QStringList cut;
  auto report = [&](const QWidget& c, const QString& aText, const QSize& aNeeded, const QSize& aShown) {
    cut << QStringLiteral("%1: \"%2\" needs %3x%4, has %5x%6")
               .arg(Where(aWindow, c), aText)
               .arg(aNeeded.width())
               .arg(aNeeded.height())
               .arg(aShown.width())
               .arg(aShown.height());
  };
  for (QLabel* l : aWindow.findChildren<QLabel*>()) {
    if (!l->isVisibleTo(&aWindow) || l->text().isEmpty() || l->window() != &aWindow) continue;
    const QRect room = l->contentsRect().adjusted(l->margin(), l->margin(), -l->margin(), -l->margin());
    const int flags = l->wordWrap() ? Qt::TextWordWrap : 0;
    QString text = l->text();
    if (l->buddy()) text.remove(QLatin1Char('&'));
    const QSize needed = l->fontMetrics().boundingRect(QRect(0, 0, room.width(), INT_MAX / 2), flags, text).size();
    if (needed.width() > room.width() || needed.height() > room.height()) report(*l, text, needed, room.size());
  }
  for (QAbstractButton* b : aWindow.findChildren<QAbstractButton*>()) {
    if (!b->isVisibleTo(&aWindow) || b->text().isEmpty() || b->window() != &aWindow) continue;
    const QSize needed = b->minimumSizeHint();
    if (needed.width() > b->width()) report(*b, b->text(), needed, b->size());
  }
  for (QGroupBox* g : aWindow.findChildren<QGroupBox*>()) {
    if (!g->isVisibleTo(&aWindow) || g->title().isEmpty() || g->window() != &aWindow) continue;
    const QSize needed = g->minimumSizeHint();
    if (needed.width() > g->width()) report(*g, g->title(), needed, g->size());
  }
  for (QTableView* t : aWindow.findChildren<QTableView*>()) {
    if (!t->isVisibleTo(&aWindow) || !t->model() || t->window() != &aWindow) continue;
    QHeaderView* h = t->horizontalHeader();
    if (h->isHidden()) continue;
    // A row selected draws every header of the grid in bold.
    QFont bold = h->font();
    bold.setBold(true);
    const QFontMetrics fm(bold);
    const int margin = h->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, h);
    for (int i = 0; i < t->model()->columnCount(); ++i) {
      if (h->isSectionHidden(i)) continue;
      const QString title = t->model()->headerData(i, Qt::Horizontal, Qt::DisplayRole).toString();
      if (title.isEmpty()) continue;
      const QSize needed(fm.size(0, title).width() + 2 * margin, fm.height() + 2 * margin);
      const QSize shown(h->sectionSize(i), h->height());
      if (needed.width() > shown.width() || needed.height() > shown.height())
        report(*t, QStringLiteral("[%1] %2").arg(i).arg(title), needed, shown);
    }
  }
  return cut;
}

// The width a title bar needs for aWindow's title: the text in the bold
// form of the program's font, beside the window's icon and its three
// buttons, each as wide as the bar is high (the text and a margin of a
// quarter of its height above and below), and as much again at the ends.
int TitleBarNeed(const QWidget& aWindow) {
  QFont bold = QApplication::font(&aWindow);
  bold.setBold(true);
  const QFontMetrics fm(bold);
  const int bar = fm.height() * 3 / 2;
  return fm.horizontalAdvance(aWindow.windowTitle()) + 5 * bar;
}

// What of aWindow lies off the screen or out of sight, one line each: the
// window with its frame beyond the screen's available area, a control cut
// by the window or by the widget it sits in (one in a scroll area can be
// scrolled to), a title wider than the window.
QStringList OutOfReach(QWidget& aWindow) {
  QStringList out;
  const QRect screen = aWindow.screen()->availableGeometry();
  const QRect frame = aWindow.frameGeometry();
  if (!screen.contains(frame))
    out << QStringLiteral("%1: the window (%2x%3 at %4,%5 with its frame) is not within the screen (%6x%7)")
               .arg(aWindow.objectName())
               .arg(frame.width())
               .arg(frame.height())
               .arg(frame.x())
               .arg(frame.y())
               .arg(screen.width())
               .arg(screen.height());
  const int title = TitleBarNeed(aWindow);
  if (aWindow.width() < title)
    out << QStringLiteral("%1: the title \"%2\" needs %3 px, the window is %4 px wide")
               .arg(aWindow.objectName(), aWindow.windowTitle())
               .arg(title)
               .arg(aWindow.width());
  for (QWidget* c : aWindow.findChildren<QWidget*>()) {
    if (!c->isVisibleTo(&aWindow) || c->window() != &aWindow || c->focusPolicy() == Qt::NoFocus) continue;
    QRect seen(c->mapTo(&aWindow, QPoint(0, 0)), c->size());
    bool scrolls = false;
    for (QWidget* a = c->parentWidget(); a && a != &aWindow && !scrolls; a = a->parentWidget()) {
      const auto* area = qobject_cast<QAbstractScrollArea*>(a->parentWidget());
      scrolls = area && a == area->viewport();
      if (!scrolls) seen &= QRect(a->mapTo(&aWindow, QPoint(0, 0)), a->size());
    }
    if (!scrolls) seen &= aWindow.rect();
    if (seen.size() != c->size())
      out << QStringLiteral("%1: shows %2x%3 of %4x%5").arg(Where(aWindow, *c))
                 .arg(seen.width())
                 .arg(seen.height())
                 .arg(c->width())
                 .arg(c->height());
  }
  return out;
}

// Shows aWindow as the program does and checks it.
void CheckWindow(QWidget& aWindow, const QString& aShot) {
  aWindow.show();
  QVERIFY(QTest::qWaitForWindowExposed(&aWindow));
  // Layouts and grids settle in the events that follow the show.
  QCoreApplication::processEvents();
  const QByteArray screen = qgetenv("QEV_TEST_SCREEN");
  SaveShot(aWindow, QStringLiteral("fit_") + aShot + (screen.isEmpty() ? QString() : QLatin1Char('_') + screen));
  const QStringList cut = CutTexts(aWindow);
  QVERIFY2(cut.isEmpty(), qPrintable(QStringLiteral("texts cut off:\n") + cut.join(QLatin1Char('\n'))));
  const QStringList out = OutOfReach(aWindow);
  QVERIFY2(out.isEmpty(), qPrintable(QStringLiteral("out of reach:\n") + out.join(QLatin1Char('\n'))));
}

// The screen named by QEV_TEST_SCREEN ("800x600", "1280x1024_144dpi") is
// the one in use: an empty text, else why not.
QString TestScreenProblem() {
  const QString want = QString::fromLatin1(qgetenv("QEV_TEST_SCREEN"));
  if (want.isEmpty()) return {};
  const QScreen* s = QGuiApplication::primaryScreen();
  const QString have = QStringLiteral("%1x%2").arg(s->geometry().width()).arg(s->geometry().height()) +
                       (qRound(s->logicalDotsPerInch()) == 96 ? QString()
                                                              : QStringLiteral("_%1dpi").arg(qRound(s->logicalDotsPerInch())));
  return have == want ? QString() : QStringLiteral("the screen is %1, not %2").arg(have, want);
}

// A caption as the client grid's popup makes it for a gateway.
const UnicodeString kCaption = u"\"R1ABC Ivan Petrov; 145.500 MHz FM; Moscow, Khamovniki; Russian Federation\"";

}  // namespace

class GuiTextFitTest : public QObject {
  Q_OBJECT

 private:
  TE2EFixture fx;
  TTestTempDir home;

 private slots:
  void initTestCase() {
    const QString screen = TestScreenProblem();
    QVERIFY2(screen.isEmpty(), qPrintable(screen));
    UseNullSoundDevices(home);
  }
  void init() { fx.Init(); }
  void cleanup() { fx.Cleanup(); }

  void mainWindow_data() {
    QTest::addColumn<bool>("debug");
    QTest::newRow("normal") << false;
    QTest::newRow("debug") << true;
  }
  void mainWindow() {
    QFETCH(bool, debug);
    if (debug) WriteWholeFile(fx.Dir().File(".debug"), "");
    auto w = StartedWindow();
    QVERIFY(w);
    QCOMPARE(w->DebugMode(), debug);
    w->setObjectName(QStringLiteral("TForm1"));
    CheckWindow(*w, debug ? QStringLiteral("main_debug") : QStringLiteral("main"));
    QVERIFY(CloseAndWait(*w));
  }

  void otherWindows() {
    auto w = StartedWindow();
    QVERIFY(w);
    for (QWidget* other : w->SecondaryWindows()) {
      CheckWindow(*other, other->objectName());
      other->hide();
    }
    QVERIFY(CloseAndWait(*w));
  }

  void dialogs() {
    auto w = StartedWindow();
    QVERIFY(w);
    TQEVManager& m = *w->Manager();
    {
      TQEV_TempMuteBlock_Form mute(w.get(), false, kCaption);
      CheckWindow(mute, QStringLiteral("temp_mute"));
      mute.hide();
      TQEV_TempMuteBlock_Form block(w.get(), true, kCaption);
      block.findChild<QLineEdit*>(QStringLiteral("edt_Time"))->setText(QStringLiteral("1d"));
      CheckWindow(block, QStringLiteral("temp_block"));
      block.hide();
    }
    for (const bool temporary : {false, true}) {
      TQEVMoveClientData data;
      data.mcd_Networks.resize(3);
      data.mcd_Networks[0].nr_NetworkName = u"Main";
      data.mcd_Networks[1].nr_NetworkName = u"Second network";
      data.mcd_Networks[2].nr_NetworkName = u"Third";
      data.mcd_CurrentNetwork = u"Main";
      data.mcd_ClientCaption = kCaption;
      data.mcd_ClientId = u"a";
      data.mcd_Temporary = temporary;
      TQEV_MoveClient_Form move(w.get(), data);
      if (temporary) move.findChild<QLineEdit*>(QStringLiteral("edt_Time"))->setText(QStringLiteral("2h"));
      CheckWindow(move, temporary ? QStringLiteral("move_temporary") : QStringLiteral("move"));
      move.hide();
    }
    {
      TAudioSelectForm audio(w.get(), m);
      CheckWindow(audio, QStringLiteral("audio"));
      audio.hide();
    }
    {
      TInternetConnectionOptionsForm inet(w.get());
      CheckWindow(inet, QStringLiteral("internet"));
      inet.hide();
    }
    {
      TQEV_Radio_Options_Form radio(w.get());
      CheckWindow(radio, QStringLiteral("radio"));
      radio.hide();
    }
    {
      TSystemManagerForm manager(w.get(), m);
      CheckWindow(manager, QStringLiteral("system_manager"));
      manager.hide();
    }
    TLangInfoArray langs;
    GetCodePageList(langs);
    {
      TQEV_Accounts_Form accounts(w.get(), &m, langs, FileNameFromSys(fx.Dir().File("accounts.ini")));
      CheckWindow(accounts, QStringLiteral("accounts"));
      accounts.hide();
    }
    {
      TFormAccountEdit edit(w.get(), &m, langs, [](bool, const TQEVAccount&) { return true; });
      CheckWindow(edit, QStringLiteral("account_edit"));
      edit.hide();
    }
    QVERIFY(CloseAndWait(*w));
  }
};

}  // namespace qev

QTEST_MAIN(qev::GuiTextFitTest)
#include "gui_text_fit_test.moc"
