#include "gui/tuq_qev_gui_controls.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QBoxLayout>
#include <QComboBox>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QHeaderView>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QStyle>
#include <QTabBar>
#include <QTableView>
#include <QTextCursor>
#include <algorithm>
#include <cmath>

#include "gui/tuq_qev_gui_watch.h"

namespace qev {

void BindEscapeTo(QWidget* aWindow, QAbstractButton* aButton) {
  // The watch keeps an Escape pressed elsewhere (on an open list, in a
  // dialog now closed) and its repeats from the shortcut.
  WatchProgramWindows();
  auto* esc = new QShortcut(QKeySequence(Qt::Key_Escape), aWindow);
  esc->setContext(Qt::WindowShortcut);
  QObject::connect(esc, &QShortcut::activated, aButton, [aWindow, aButton] {
    if (QApplication::activePopupWidget() || !KeyPressBelongsTo(*aWindow)) return;
    aButton->click();
  });
}

bool IsPlainReturn(const QKeyEvent& aKey) {
  return (aKey.key() == Qt::Key_Return || aKey.key() == Qt::Key_Enter) &&
         (aKey.modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

namespace {

// A field the user types text into, which keeps Return to end its entry.
bool IsTextField(const QWidget* aWidget) {
  if (qobject_cast<const QLineEdit*>(aWidget) || qobject_cast<const QAbstractSpinBox*>(aWidget)) return true;
  const auto* box = qobject_cast<const QComboBox*>(aWidget);
  return box && box->isEditable();
}

// Presses the button Return stands for on a Return nothing under it took,
// and draws that button, and no other, as the window's default.
class TReturnAnswer : public QObject {
 public:
  TReturnAnswer(QWidget& aWindow, QPushButton* aDefault, std::vector<std::pair<QLineEdit*, QPushButton*>> aFields)
      : QObject(&aWindow), f_Window(&aWindow), f_Default(aDefault) {
    for (const auto& [field, button] : aFields) f_Fields.emplace_back(field, button);
    // A focused button takes the default's look when it gets the focus and
    // gives it up when it loses it; what Return presses from the new place
    // is known only then.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* aNow) {
      if (aNow && aNow->window() == f_Window) ShowDefault(aNow);
    });
  }

  // The button Return presses where aFocus is, or nullptr.
  QPushButton* Target(QWidget* aFocus) const {
    if (auto* button = qobject_cast<QPushButton*>(aFocus)) return button;
    for (const auto& [field, button] : f_Fields)
      if (field && field == aFocus) return button;
    return IsTextField(aFocus) ? nullptr : f_Default.data();
  }

  void ShowDefault(QWidget* aFocus) {
    QPushButton* target = Target(aFocus);
    for (QPushButton* b : f_Window->findChildren<QPushButton*>())
      if (b->window() == f_Window) b->setDefault(b == target);
  }

  bool eventFilter(QObject*, QEvent* aEvent) override {
    if (aEvent->type() != QEvent::KeyPress || !IsPlainReturn(*static_cast<QKeyEvent*>(aEvent))) return false;
    QWidget* focus = QApplication::focusWidget();
    // A focused button answers Return itself.
    if (qobject_cast<QPushButton*>(focus)) return false;
    QPushButton* target = Target(focus);
    if (!target || !target->isVisible() || !target->isEnabled()) return false;
    target->click();
    return true;
  }

 private:
  QWidget* f_Window;
  QPointer<QPushButton> f_Default;
  std::vector<std::pair<QPointer<QLineEdit>, QPointer<QPushButton>>> f_Fields;
};

}  // namespace

void AnswerReturn(QWidget& aWindow, QPushButton* aDefault,
                  std::vector<std::pair<QLineEdit*, QPushButton*>> aFieldButtons) {
  // A focused button answers Return only where it is told to, outside dialogs.
  for (QPushButton* b : aWindow.findChildren<QPushButton*>())
    if (b->window() == &aWindow) b->setAutoDefault(true);
  auto* answer = new TReturnAnswer(aWindow, aDefault, std::move(aFieldButtons));
  aWindow.installEventFilter(answer);
  answer->ShowDefault(aWindow.focusWidget());
}

void ShowWithKeyboard(QWidget& aWindow) {
  if (aWindow.isMinimized())
    aWindow.showNormal();
  else
    aWindow.show();
  aWindow.raise();
  // On X without a window manager this sets the X focus itself once the
  // window is mapped; with one, it asks the manager to.
  aWindow.activateWindow();
}

int TitleBarWidth(const QWidget& aWindow) {
  QFont bold = aWindow.font();
  bold.setBold(true);
  const QFontMetrics fm(bold);
  const int bar = fm.height() * 3 / 2;
  // Icon, minimise, maximise, close, and half a bar at each end.
  return fm.horizontalAdvance(aWindow.windowTitle()) + 5 * bar;
}

void ReserveTitleWidth(const QWidget& aWindow, QBoxLayout& aLayout) {
  const QMargins m = aLayout.contentsMargins();
  aLayout.addItem(
      new QSpacerItem(TitleBarWidth(aWindow) - m.left() - m.right(), 0, QSizePolicy::Fixed, QSizePolicy::Fixed));
}

int HeaderTitleWidth(const QHeaderView& aHeader, const QString& aTitle) {
  QFont bold = aHeader.font();
  bold.setBold(true);
  const int margin = aHeader.style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, &aHeader);
  return QFontMetrics(bold).size(0, aTitle).width() + 2 * margin;
}

void WidenSectionsToTitles(QTableView& aGrid) {
  QAbstractItemModel* model = aGrid.model();
  QHeaderView* h = aGrid.horizontalHeader();
  if (!model) return;
  for (int c = 0; c < model->columnCount(); ++c) {
    const int need = HeaderTitleWidth(*h, model->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString());
    if (h->sectionSize(c) < need) h->resizeSection(c, need);
  }
}

namespace {

// A grid that shows it has the keyboard by a mark of its own, whatever the
// style draws and whatever the rows look like: its whole area framed in the
// selection colour, and the current row, selected or not, framed in the
// text colour, which stands out on the selection colour and on the base
// alike. The style's mark alone is a thin line inside one cell of the
// current row, in nearly that row's colour.
class TRowsGrid : public QTableView {
 public:
  using QTableView::QTableView;

 protected:
  void paintEvent(QPaintEvent* aEvent) override {
    QTableView::paintEvent(aEvent);
    if (!hasFocus()) return;
    QPainter painter(viewport());
    const int width = FocusLineWidth();
    const QRect area = viewport()->rect();
    QPen pen(palette().color(QPalette::Active, QPalette::Highlight), width);
    pen.setJoinStyle(Qt::MiterJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // A pen of even width straddles the rectangle's edge: inset by half.
    painter.drawRect(QRectF(area).adjusted(width / 2.0, width / 2.0, -width / 2.0, -width / 2.0));
    const QRect row = CurrentRowRect();
    if (row.isEmpty()) return;
    pen.setColor(palette().color(QPalette::Active, QPalette::Text));
    painter.setPen(pen);
    painter.drawRect(QRectF(row).adjusted(width / 2.0, width / 2.0, -width / 2.0, -width / 2.0));
  }
  void focusInEvent(QFocusEvent* aEvent) override {
    QTableView::focusInEvent(aEvent);
    viewport()->update();
  }
  void focusOutEvent(QFocusEvent* aEvent) override {
    QTableView::focusOutEvent(aEvent);
    viewport()->update();
  }
  void currentChanged(const QModelIndex& aCurrent, const QModelIndex& aPrevious) override {
    QTableView::currentChanged(aCurrent, aPrevious);
    // The frame spans the whole row, beyond the cells the view repaints.
    viewport()->update();
  }

 private:
  // Two pixels at the usual font size, more for a larger one (a larger
  // scale).
  int FocusLineWidth() const { return std::max(2, fontMetrics().height() / 8); }

  // The current row across the whole width of the area, where it is shown.
  QRect CurrentRowRect() const {
    const QModelIndex current = currentIndex();
    if (!current.isValid() || isRowHidden(current.row())) return {};
    const int y = rowViewportPosition(current.row());
    const int h = rowHeight(current.row());
    const QRect row(0, y, viewport()->width(), h);
    return row.intersects(viewport()->rect()) ? row : QRect();
  }
};

// Keeps the caret of a read-only text where the user sees it: a view that
// takes the keyboard with its caret out of sight gets it at the end when it
// shows the end (new lines then carry it along), else on the first line it
// shows.
class TCaretInView : public QObject {
 public:
  using QObject::QObject;

  bool eventFilter(QObject* aWatched, QEvent* aEvent) override {
    if (aEvent->type() != QEvent::FocusIn) return false;
    auto* view = static_cast<QPlainTextEdit*>(aWatched);
    if (view->viewport()->rect().contains(view->cursorRect())) return false;
    const QScrollBar* bar = view->verticalScrollBar();
    QTextCursor caret = view->textCursor();
    if (bar->value() >= bar->maximum())
      caret.movePosition(QTextCursor::End);
    else
      caret = view->cursorForPosition(QPoint(0, 0));
    view->setTextCursor(caret);
    return false;
  }
};

}  // namespace

namespace {

class TFirstKeyChoosesFirst : public QObject {
 public:
  using QObject::QObject;

  bool eventFilter(QObject* aWatched, QEvent* aEvent) override {
    if (aEvent->type() != QEvent::KeyPress) return false;
    auto* box = static_cast<QComboBox*>(aWatched);
    const auto* key = static_cast<QKeyEvent*>(aEvent);
    const bool step = key->key() == Qt::Key_Down || key->key() == Qt::Key_Up || key->key() == Qt::Key_PageDown ||
                      key->key() == Qt::Key_PageUp;
    if (!step || (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier || box->currentIndex() >= 0) return false;
    const QAbstractItemModel* model = box->model();
    for (int i = 0; i < box->count(); ++i) {
      if (!(model->index(i, box->modelColumn(), box->rootModelIndex()).flags() & Qt::ItemIsEnabled)) continue;
      box->setCurrentIndex(i);
      // As a choice by the keyboard is told.
      emit box->activated(i);
      return true;
    }
    return false;
  }
};

}  // namespace

void FirstKeyChoosesFirst(QComboBox& aBox) {
  aBox.installEventFilter(new TFirstKeyChoosesFirst(&aBox));
}

void MakeReadOnlyText(QPlainTextEdit& aView) {
  aView.setReadOnly(true);
  aView.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  aView.installEventFilter(new TCaretInView(&aView));
}

QTabBar* MakeTabBar(QWidget& aWindow, const char* aName, QTabBar* aBar) {
  QTabBar* bar = aBar ? aBar : new QTabBar(&aWindow);
  bar->setObjectName(QLatin1String(aName));
  bar->setFocusPolicy(Qt::NoFocus);
  auto keys = [&aWindow, bar](const QList<QKeySequence>& aKeys, int aStep) {
    auto* shortcut = new QShortcut(&aWindow);
    shortcut->setKeys(aKeys);
    shortcut->setContext(Qt::WindowShortcut);
    QObject::connect(shortcut, &QShortcut::activated, bar, [&aWindow, bar, aStep] {
      const int count = bar->count();
      if (count < 2 || QApplication::activePopupWidget() || !KeyPressBelongsTo(aWindow)) return;
      bar->setCurrentIndex((bar->currentIndex() + aStep + count) % count);
    });
  };
  keys({QKeySequence(Qt::CTRL | Qt::Key_Tab), QKeySequence(Qt::CTRL | Qt::Key_PageDown)}, 1);
  // Shift+Tab comes as Backtab from most keyboards.
  keys({QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Tab),
        QKeySequence(Qt::CTRL | Qt::Key_PageUp)},
       -1);
  return bar;
}

QTableView* MakeRowsGrid(QWidget* aParent, QAbstractItemModel* aModel, const char* aName) {
  auto* g = new TRowsGrid(aParent);
  g->setObjectName(QLatin1String(aName));
  g->setModel(aModel);
  g->setSelectionBehavior(QAbstractItemView::SelectRows);
  g->setSelectionMode(QAbstractItemView::SingleSelection);
  g->setEditTriggers(QAbstractItemView::NoEditTriggers);
  g->setWordWrap(false);
  // Tab goes on to the next control; the arrow keys move within the grid.
  g->setTabKeyNavigation(false);
  g->verticalHeader()->hide();
  g->verticalHeader()->setDefaultSectionSize(g->fontMetrics().height() + 4);
  return g;
}

namespace {

// What a number edit holds without prefix, suffix and blanks.
QString Bare(const QString& aText, const QString& aPrefix, const QString& aSuffix) {
  QString t = aText;
  if (!aPrefix.isEmpty() && t.startsWith(aPrefix)) t.remove(0, aPrefix.size());
  if (!aSuffix.isEmpty() && t.endsWith(aSuffix)) t.chop(aSuffix.size());
  return t.trimmed();
}

bool IsSignOnly(const QString& aText) {
  return aText.isEmpty() || aText == QLatin1String("-") || aText == QLatin1String("+");
}

// The numbers are read and shown alike in every locale: the C locale's
// forms, whatever the user's locale makes of '.' and ','.
QLocale NumberLocale(bool aGrouped) {
  QLocale c = QLocale::c();
  c.setNumberOptions(aGrouped ? QLocale::DefaultNumberOptions : QLocale::OmitGroupSeparator);
  return c;
}

// A whole number has no decimals, so either separator can only group.
QString WithoutGrouping(QString aText) {
  aText.remove(QLatin1Char(','));
  aText.remove(QLatin1Char('.'));
  return aText;
}

}  // namespace

TQEVClampSpinBox::TQEVClampSpinBox(QWidget* aParent) : QSpinBox(aParent) {
  setLocale(QLocale::c());
  setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
  setKeyboardTracking(false);
}

QValidator::State TQEVClampSpinBox::validate(QString& aText, int&) const {
  const QString t = WithoutGrouping(Bare(aText, prefix(), suffix()));
  if (IsSignOnly(t)) return QValidator::Intermediate;
  bool ok = false;
  t.toLongLong(&ok);
  return ok ? QValidator::Acceptable : QValidator::Invalid;
}

int TQEVClampSpinBox::valueFromText(const QString& aText) const {
  bool ok = false;
  const long long v = WithoutGrouping(Bare(aText, prefix(), suffix())).toLongLong(&ok);
  if (!ok) return value();
  return static_cast<int>(std::clamp<long long>(v, minimum(), maximum()));
}

QString TQEVClampSpinBox::textFromValue(int aValue) const {
  return NumberLocale(isGroupSeparatorShown()).toString(aValue);
}

void TQEVClampSpinBox::fixup(QString& aText) const {
  aText = textFromValue(valueFromText(aText));
}

TQEVClampDoubleSpinBox::TQEVClampDoubleSpinBox(QWidget* aParent) : QDoubleSpinBox(aParent) {
  setLocale(QLocale::c());
  setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
  setKeyboardTracking(false);
}

namespace {

// '.' is the decimal point; a ',' typed is taken as one too (never as
// grouping, which made 1,5 into 15).
bool ParseDecimal(QString aText, double& aValue) {
  aText.replace(QLatin1Char(','), QLatin1Char('.'));
  bool ok = false;
  aValue = NumberLocale(false).toDouble(aText, &ok);
  return ok && std::isfinite(aValue);
}

bool IsPartialDecimal(const QString& aText) {
  // "1." or "-," while the number is being typed.
  QString t = aText;
  if (t.startsWith(QLatin1Char('-')) || t.startsWith(QLatin1Char('+'))) t.remove(0, 1);
  if (t.endsWith(QLatin1Char('.')) || t.endsWith(QLatin1Char(','))) t.chop(1);
  bool ok = false;
  if (t.isEmpty()) return true;
  t.toLongLong(&ok);
  return ok;
}

}  // namespace

QValidator::State TQEVClampDoubleSpinBox::validate(QString& aText, int&) const {
  const QString t = Bare(aText, prefix(), suffix());
  if (IsSignOnly(t)) return QValidator::Intermediate;
  double v = 0;
  if (ParseDecimal(t, v)) return QValidator::Acceptable;
  return IsPartialDecimal(t) ? QValidator::Intermediate : QValidator::Invalid;
}

double TQEVClampDoubleSpinBox::valueFromText(const QString& aText) const {
  double v = 0;
  if (!ParseDecimal(Bare(aText, prefix(), suffix()), v)) return value();
  // To the decimals shown, as a value set from elsewhere is.
  v = NumberLocale(false).toDouble(NumberLocale(false).toString(v, 'f', decimals()));
  return std::clamp(v, minimum(), maximum());
}

QString TQEVClampDoubleSpinBox::textFromValue(double aValue) const {
  return NumberLocale(false).toString(aValue, 'f', decimals());
}

void TQEVClampDoubleSpinBox::fixup(QString& aText) const {
  aText = textFromValue(valueFromText(aText));
}

// ---- rows model

TQEVRowsModel::TQEVRowsModel(const QStringList& aTitles, QObject* aParent)
    : QAbstractTableModel(aParent), f_Titles(aTitles) {}

int TQEVRowsModel::rowCount(const QModelIndex& aParent) const {
  return aParent.isValid() ? 0 : static_cast<int>(f_Rows.size());
}

int TQEVRowsModel::columnCount(const QModelIndex& aParent) const {
  return aParent.isValid() ? 0 : static_cast<int>(f_Titles.size());
}

QVariant TQEVRowsModel::data(const QModelIndex& aIndex, int aRole) const {
  if (!aIndex.isValid() || aIndex.row() >= rowCount() || aIndex.column() >= columnCount()) return {};
  const QVariant& v = Cell(aIndex.row(), aIndex.column());
  const bool isBool = v.typeId() == QMetaType::Bool;
  if (aRole == Qt::CheckStateRole && isBool) return v.toBool() ? Qt::Checked : Qt::Unchecked;
  if (aRole == Qt::DisplayRole && !isBool) return v;
  return {};
}

QVariant TQEVRowsModel::headerData(int aSection, Qt::Orientation aOrientation, int aRole) const {
  if (aRole != Qt::DisplayRole || aOrientation != Qt::Horizontal || aSection < 0 || aSection >= f_Titles.size())
    return {};
  return f_Titles[aSection];
}

Qt::ItemFlags TQEVRowsModel::flags(const QModelIndex& aIndex) const {
  Qt::ItemFlags f = QAbstractTableModel::flags(aIndex);
  if (aIndex.isValid() && aIndex.column() == f_CheckableColumn) f |= Qt::ItemIsUserCheckable;
  return f;
}

bool TQEVRowsModel::setData(const QModelIndex& aIndex, const QVariant& aValue, int aRole) {
  if (!aIndex.isValid() || aRole != Qt::CheckStateRole || aIndex.column() != f_CheckableColumn) return false;
  const bool on = aValue.toInt() == Qt::Checked;
  if (Cell(aIndex.row(), aIndex.column()).toBool() == on) return false;
  if (CheckToggled && !CheckToggled(aIndex.row(), on)) return false;
  SetCell(aIndex.row(), aIndex.column(), on);
  return true;
}

void TQEVRowsModel::SetTitles(const QStringList& aTitles) {
  beginResetModel();
  f_Titles = aTitles;
  endResetModel();
}

void TQEVRowsModel::SetRows(std::vector<TRow> aRows) {
  beginResetModel();
  f_Rows = std::move(aRows);
  for (TRow& r : f_Rows) r.resize(static_cast<size_t>(f_Titles.size()));
  endResetModel();
}

const QVariant& TQEVRowsModel::Cell(int aRow, int aColumn) const {
  return f_Rows.at(static_cast<size_t>(aRow)).at(static_cast<size_t>(aColumn));
}

void TQEVRowsModel::SetCell(int aRow, int aColumn, const QVariant& aValue) {
  f_Rows.at(static_cast<size_t>(aRow)).at(static_cast<size_t>(aColumn)) = aValue;
  const QModelIndex i = index(aRow, aColumn);
  emit dataChanged(i, i);
}

int TQEVRowsModel::FindRow(int aColumn, const QVariant& aValue) const {
  for (size_t r = 0; r < f_Rows.size(); ++r)
    if (f_Rows[r].at(static_cast<size_t>(aColumn)) == aValue) return static_cast<int>(r);
  return -1;
}

}  // namespace qev
