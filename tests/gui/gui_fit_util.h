// What the tests of windows on small and dense screens share: what of a
// window is cut off or out of reach, and every dialog of the program built
// over a running main window, each handed to a check in turn.
#pragma once

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QStyle>
#include <QTableView>
#include <QWindow>
#include <QtTest>
#include <climits>
#include <functional>

#include "engine/tuq_qev_cli_mngr.h"
#include "gui/Ovimar_Unit1.h"
#include "gui/tuq_qev_gui_windows.h"
#include "lib/tuq_codepages.h"
#include "tests/gui/gui_e2e_util.h"
#include "tests/support/test_tools.h"

namespace qev::guitest {

inline QString Where(const QWidget& aWindow, const QWidget& aControl) {
  const QString name =
      aControl.objectName().isEmpty() ? QString::fromLatin1(aControl.metaObject()->className()) : aControl.objectName();
  return aWindow.objectName() + QLatin1Char('/') + name;
}

// What does not show whole in aWindow, one line each.
inline QStringList CutTexts(QWidget& aWindow) {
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
inline int TitleBarNeed(const QWidget& aWindow) {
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
inline QStringList OutOfReach(QWidget& aWindow) {
  QStringList out;
  const QRect screen = aWindow.screen()->availableGeometry();
  // The frame as the platform has it now: what the widget keeps is renewed
  // only when the window moves, and a frame may come later.
  const QRect frame = aWindow.windowHandle()
                          ? aWindow.geometry().marginsAdded(aWindow.windowHandle()->frameMargins())
                          : aWindow.frameGeometry();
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

// The main window as the program starts it, with its debug controls when
// aDebug (a ".debug" file beside it), named for the checks' messages;
// nullptr when it did not start.
inline std::unique_ptr<TForm1> MainWindowToCheck(const test::TTestTempDir& aDir, bool aDebug) {
  if (aDebug) test::WriteWholeFile(aDir.File(".debug"), "");
  auto w = StartedWindow();
  if (!w || w->DebugMode() != aDebug) return nullptr;
  w->setObjectName(QStringLiteral("TForm1"));
  return w;
}

// A caption as the client grid's popup makes it for a gateway.
inline const UnicodeString kGatewayCaption =
    u"\"R1ABC Ivan Petrov; 145.500 MHz FM; Moscow, Khamovniki; Russian Federation\"";

// Every dialog of the program over aMain (whose engine runs), each built as
// its routine builds it and handed to aCheck with a name for its
// screenshot; aCheck shows it and leaves it shown or hidden. aDir holds the
// accounts file.
inline void ForEachDialog(TForm1& aMain, const test::TTestTempDir& aDir,
                          const std::function<void(QWidget& aDialog, const QString& aName)>& aCheck) {
  TQEVManager& m = *aMain.Manager();
  {
    TQEV_TempMuteBlock_Form mute(&aMain, false, kGatewayCaption);
    aCheck(mute, QStringLiteral("temp_mute"));
  }
  {
    TQEV_TempMuteBlock_Form block(&aMain, true, kGatewayCaption);
    block.findChild<QLineEdit*>(QStringLiteral("edt_Time"))->setText(QStringLiteral("1d"));
    aCheck(block, QStringLiteral("temp_block"));
  }
  for (const bool temporary : {false, true}) {
    TQEVMoveClientData data;
    data.mcd_Networks.resize(3);
    data.mcd_Networks[0].nr_NetworkName = u"Main";
    data.mcd_Networks[1].nr_NetworkName = u"Second network";
    data.mcd_Networks[2].nr_NetworkName = u"Third";
    data.mcd_CurrentNetwork = u"Main";
    data.mcd_ClientCaption = kGatewayCaption;
    data.mcd_ClientId = u"a";
    data.mcd_Temporary = temporary;
    TQEV_MoveClient_Form move(&aMain, data);
    if (temporary) move.findChild<QLineEdit*>(QStringLiteral("edt_Time"))->setText(QStringLiteral("2h"));
    aCheck(move, temporary ? QStringLiteral("move_temporary") : QStringLiteral("move"));
  }
  {
    TAudioSelectForm audio(&aMain, m);
    audio.Fill();
    aCheck(audio, QStringLiteral("audio"));
  }
  {
    TInternetConnectionOptionsForm inet(&aMain);
    aCheck(inet, QStringLiteral("internet"));
  }
  {
    TQEV_Radio_Options_Form radio(&aMain);
    aCheck(radio, QStringLiteral("radio"));
  }
  {
    TSystemManagerForm manager(&aMain, m);
    aCheck(manager, QStringLiteral("system_manager"));
  }
  TLangInfoArray langs;
  GetCodePageList(langs);
  {
    TQEV_Accounts_Form accounts(&aMain, &m, langs, FileNameFromSys(aDir.File("accounts.ini")));
    aCheck(accounts, QStringLiteral("accounts"));
  }
  {
    TFormAccountEdit edit(&aMain, &m, langs, [](bool, const TQEVAccount&) { return true; });
    aCheck(edit, QStringLiteral("account_edit"));
  }
  {
    // As the program shows an error: the whole text, which may be long.
    QMessageBox box(QMessageBox::Critical, aMain.windowTitle(),
                    QStringLiteral("Settings are not saved: the section [System] of the settings file "
                                   "/home/someone/programs/qev/Ovimar.ini could not be read: Invalid or unknown "
                                   "charset name: NO-SUCH-CHARSET. Correct the section and restart the program, "
                                   "then make the change again."),
                    QMessageBox::Ok, &aMain);
    box.setTextFormat(Qt::PlainText);
    box.setObjectName(QStringLiteral("QMessageBox"));
    aCheck(box, QStringLiteral("error_box"));
  }
}

}  // namespace qev::guitest
