#include "gui/tuq_qev_gui_controls.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QBoxLayout>
#include <QFontMetrics>
#include <QHeaderView>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QStyle>
#include <QTableView>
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

namespace {

// Presses the window's default button on a Return nothing under it took.
class TReturnAnswer : public QObject {
 public:
  TReturnAnswer(QWidget& aWindow, QPushButton* aDefault) : QObject(&aWindow), f_Default(aDefault) {}

  bool eventFilter(QObject*, QEvent* aEvent) override {
    if (aEvent->type() != QEvent::KeyPress || !f_Default) return false;
    const auto* key = static_cast<QKeyEvent*>(aEvent);
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
    if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
    QWidget* focus = QApplication::focusWidget();
    if (qobject_cast<QLineEdit*>(focus) || qobject_cast<QAbstractSpinBox*>(focus)) return false;
    if (!f_Default->isVisible() || !f_Default->isEnabled()) return false;
    f_Default->click();
    return true;
  }

 private:
  QPointer<QPushButton> f_Default;
};

}  // namespace

void AnswerReturn(QWidget& aWindow, QPushButton* aDefault) {
  // A focused button answers Return only where it is told to, outside dialogs.
  for (QPushButton* b : aWindow.findChildren<QPushButton*>())
    if (b->window() == &aWindow) b->setAutoDefault(true);
  if (!aDefault) return;
  aDefault->setDefault(true);
  aWindow.installEventFilter(new TReturnAnswer(aWindow, aDefault));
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

void HoldControlsIn(QScrollArea& aArea, QWidget* aContent) {
  aArea.setFrameShape(QFrame::NoFrame);
  aArea.setWidgetResizable(true);
  // A Tab stop on the area itself would show no focus anywhere.
  aArea.setFocusPolicy(Qt::NoFocus);
  aArea.setWidget(aContent);
}

TQEVFitScrollArea::TQEVFitScrollArea(QWidget* aContent, QWidget* aParent) : QScrollArea(aParent) {
  HoldControlsIn(*this, aContent);
}

QSize TQEVFitScrollArea::Whole() const {
  const QMargins m = contentsMargins();
  const QSize content = widget() ? widget()->minimumSizeHint().expandedTo(widget()->minimumSize()) : QSize(0, 0);
  return content.grownBy(m);
}

QSize TQEVFitScrollArea::sizeHint() const {
  const QMargins m = contentsMargins();
  return (widget() ? widget()->sizeHint() : QSize(0, 0)).grownBy(m).expandedTo(Whole());
}

QSize TQEVFitScrollArea::minimumSizeHint() const {
  return f_Shrunk ? QScrollArea::minimumSizeHint() : Whole();
}

void TQEVFitScrollArea::Shrink() {
  if (f_Shrunk) return;
  f_Shrunk = true;
  updateGeometry();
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

QTableView* MakeRowsGrid(QWidget* aParent, QAbstractItemModel* aModel, const char* aName) {
  auto* g = new QTableView(aParent);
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
