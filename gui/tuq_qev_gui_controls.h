// Pieces the windowed program's dialogs and list windows share: text
// conversions, number edits that clamp what is typed into their range, the
// Escape key bound to a button, and a table model of plain rows.
//
// Thread contract: GUI thread only.
#pragma once

#include <QAbstractTableModel>
#include <QDoubleSpinBox>
#include <QSpinBox>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <utility>
#include <vector>

#include "lib/tuq_types.h"

class QAbstractButton;
class QAbstractItemModel;
class QBoxLayout;
class QComboBox;
class QHeaderView;
class QKeyEvent;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTabBar;
class QTableView;
class QWidget;

namespace qev {

// The one conversion between the system's strings and the toolkit's, unit
// for unit both ways. The toolkit's own conversion from UTF-16 takes a
// leading U+FEFF or U+FFFE for a byte-order mark (dropping it, or swapping
// every byte of the text), so a name that begins with one would be drawn,
// stored and sent back as another.
inline QString ToQ(const UnicodeString& s) {
  static_assert(sizeof(QChar) == sizeof(char16_t));
  return QString(reinterpret_cast<const QChar*>(s.data()), static_cast<qsizetype>(s.size()));
}
inline UnicodeString FromQ(const QString& s) {
  return UnicodeString(reinterpret_cast<const char16_t*>(s.constData()), static_cast<size_t>(s.size()));
}
// A text from elsewhere as a menu item's or tab's caption: '&' is no mnemonic.
inline QString NoMnemonic(const UnicodeString& s) {
  return ToQ(s).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// Escape pressed in aWindow clicks aButton, unless a drop-down list or a
// menu is open: then Escape closes only that. An Escape pressed elsewhere
// (on an open list, in a dialog that has closed since) and its repeats while
// the key is held down never click it (see tuq_qev_gui_watch.h).
void BindEscapeTo(QWidget* aWindow, QAbstractButton* aButton);

// Return in a window that is no dialog, as a dialog answers it: it presses
// the focused button; in a text field of aFieldButtons, the button given
// with it; in any other text field nothing (Return ends the entry there);
// from any other control aDefault (when given). Wherever the keyboard is,
// the one button Return would press there, and no other, is drawn as the
// default. Call it once the window's buttons exist.
void AnswerReturn(QWidget& aWindow, QPushButton* aDefault,
                  std::vector<std::pair<QLineEdit*, QPushButton*>> aFieldButtons = {});

// Return or Enter without a modifier (the keypad's aside).
bool IsPlainReturn(const QKeyEvent& aKey);

// Shows aWindow, in front, with the keyboard, with a window manager and
// without one (nobody else would give it the keyboard then).
void ShowWithKeyboard(QWidget& aWindow);

// The width a title bar needs to show aWindow's title whole: the text in
// the bold form of the window's font, beside the window's icon and its
// buttons (each as wide as the bar is high), with room at both ends.
int TitleBarWidth(const QWidget& aWindow);
// Makes aLayout, the whole of aWindow, at least as wide as its title bar
// needs; call it once the title is set.
void ReserveTitleWidth(const QWidget& aWindow, QBoxLayout& aLayout);

// The width a grid's header section needs to show aTitle whole; a selected
// row draws every header in bold, so the bold width counts.
int HeaderTitleWidth(const QHeaderView& aHeader, const QString& aTitle);
// Widens every section of aGrid's header that is narrower than its title.
void WidenSectionsToTitles(QTableView& aGrid);

// A read-only grid of whole rows, one selected at a time, as every window
// of the program shows its lists: the arrow keys move within it, Tab and
// Shift+Tab leave it for the window's other controls, and it shows that it
// has the keyboard even when it has no row to show it on. Every window
// makes its grids here, so that one rule holds for all of them.
QTableView* MakeRowsGrid(QWidget* aParent, QAbstractItemModel* aModel, const char* aName);

// A drop-down list that holds no choice yet (its text empty or a
// placeholder) takes the first entry at the first Down, Up, PgDown or PgUp,
// as a desktop user expects, not the one after it.
void FirstKeyChoosesFirst(QComboBox& aBox);

// Text the user reads but does not change (a log, a conversation): it takes
// the keyboard as any control does and shows where it is with a caret,
// which the arrow keys move, so that text can be selected and copied.
void MakeReadOnlyText(QPlainTextEdit& aView);

// A row of tabs in aWindow, outside the Tab chain as desktop programs keep
// theirs: Ctrl+Tab and Ctrl+PgDown bring the next tab forward, Ctrl+Shift+Tab
// and Ctrl+PgUp the one before (round at either end), wherever the keyboard
// is in the window. Every set of tabs of the program is made here; aBar, when
// given, is a bar of a class of the caller's, made with aWindow as parent.
QTabBar* MakeTabBar(QWidget& aWindow, const char* aName, QTabBar* aBar = nullptr);

// Number edits read and show their numbers alike in every locale: '.' is
// the decimal point, ',' groups thousands where grouping is shown.
//
// A whole-number edit that takes any number typed and brings it into its
// range when the edit is left (120 in 50..95 becomes 95); '.' or ',' typed
// in it can only group thousands.
class TQEVClampSpinBox : public QSpinBox {
  Q_OBJECT

 public:
  explicit TQEVClampSpinBox(QWidget* aParent = nullptr);

 protected:
  QValidator::State validate(QString& aText, int& aPos) const override;
  int valueFromText(const QString& aText) const override;
  QString textFromValue(int aValue) const override;
  void fixup(QString& aText) const override;
};

// The same for decimal numbers, shown without grouping; a ',' typed is taken
// as the decimal point as well.
class TQEVClampDoubleSpinBox : public QDoubleSpinBox {
  Q_OBJECT

 public:
  explicit TQEVClampDoubleSpinBox(QWidget* aParent = nullptr);

 protected:
  QValidator::State validate(QString& aText, int& aPos) const override;
  double valueFromText(const QString& aText) const override;
  QString textFromValue(double aValue) const override;
  void fixup(QString& aText) const override;
};

// Rows of cells under column titles. A cell is a text, a number or a
// Boolean; a Boolean cell shows as a check box, which the user may toggle
// only in the column made checkable (CheckToggled then asks whether to take
// the change).
class TQEVRowsModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  using TRow = std::vector<QVariant>;

  explicit TQEVRowsModel(const QStringList& aTitles, QObject* aParent = nullptr);

  int rowCount(const QModelIndex& aParent = QModelIndex()) const override;
  int columnCount(const QModelIndex& aParent = QModelIndex()) const override;
  QVariant data(const QModelIndex& aIndex, int aRole = Qt::DisplayRole) const override;
  QVariant headerData(int aSection, Qt::Orientation aOrientation, int aRole = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& aIndex) const override;
  bool setData(const QModelIndex& aIndex, const QVariant& aValue, int aRole = Qt::EditRole) override;

  void SetTitles(const QStringList& aTitles);
  void SetRows(std::vector<TRow> aRows);
  const QVariant& Cell(int aRow, int aColumn) const;
  void SetCell(int aRow, int aColumn, const QVariant& aValue);
  // -1 when no row holds aValue in aColumn.
  int FindRow(int aColumn, const QVariant& aValue) const;
  void SetCheckableColumn(int aColumn) { f_CheckableColumn = aColumn; }

  // Asked before the user's toggle of a check box is taken; false refuses it.
  std::function<bool(int aRow, bool aValue)> CheckToggled;

 private:
  QStringList f_Titles;
  std::vector<TRow> f_Rows;
  int f_CheckableColumn = -1;
};

}  // namespace qev
