#include "gui/tuq_qev_gui_shown.h"

#include <algorithm>
#include <limits>

#include <QHash>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QStringList>

#include "gui/tuq_qev_gui_controls.h"
#include "lib/tuq_drawnchars.h"
#include "net/tuq_qev_texts.h"

namespace qev {

namespace {

constexpr char16_t kEllipsis = u'\u2026';
constexpr char16_t kFirstStrongIsolate = u'\u2068';
constexpr char16_t kPopDirectionalIsolate = u'\u2069';
constexpr char16_t kMarkOpen = u'\u2039';
constexpr char16_t kMarkClose = u'\u203A';

// A character that draws as nothing or as another, a direction control, or
// one a reader takes for a mark's bracket is drawn as a mark.
bool NeedsMark(char32_t aChar) {
  return ImitatesMarkBracket(aChar) || DirectionControlName(aChar) || DrawsAsNothingOrAnother(aChar);
}

bool IsCombiningMark(char32_t aChar) {
  switch (QChar::category(aChar)) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
      return !NeedsMark(aChar);
    default:
      return false;
  }
}

QString MarkOf(char32_t aChar) {
  QString inner;
  if (const char* name = DirectionControlName(aChar))
    inner = QLatin1String(name);
  else
    inner = QStringLiteral("U+%1").arg(static_cast<uint>(aChar), 4, 16, QLatin1Char('0')).toUpper();
  return QChar(kMarkOpen) + inner + QChar(kMarkClose);
}

// A name of nothing that draws but marks has no face of its own; nor has one
// of combining marks with no letter to sit on (an accent or two alone).
bool IsBlank(const UnicodeString& aText) {
  for (size_t i = 0; i < aText.size();) {
    size_t units = 0;
    const char32_t c = CodePointAt(aText, i, units);
    if (c != u' ' && !DirectionControlName(c) && !DrawsAsNothingOrAnother(c) && !IsCombiningMark(c)) return false;
    i += units;
  }
  return true;
}

bool IsPrintableAscii(char16_t aChar) {
  return aChar >= 0x20 && aChar < 0x7F;
}

// Walks a text as it is drawn, one piece at a time: characters as they
// came, a character's mark, or the mark of the combining marks past the cap.
class TShownWalk {
 public:
  explicit TShownWalk(const UnicodeString& aText) : f_Text(aText) {}

  bool AtEnd() const { return f_At >= f_Text.size(); }

  // Appends the next piece to aOut when it fits within aLimit units; false
  // (and nothing taken) when it does not.
  bool AppendNext(QString& aOut, qsizetype aLimit) {
    if (IsPrintableAscii(f_Text[f_At])) {
      // A run of plain letters is taken as far as it fits, in one go.
      const size_t room = aLimit > aOut.size() ? static_cast<size_t>(aLimit - aOut.size()) : 0;
      size_t end = f_At;
      while (end < f_Text.size() && end - f_At < room && IsPrintableAscii(f_Text[end])) ++end;
      if (end == f_At) return false;
      aOut += QStringView(f_Text.data() + f_At, static_cast<qsizetype>(end - f_At));
      f_At = end;
      f_Marks = 0;
      return true;
    }
    size_t units = 0;
    const char32_t c = CodePointAt(f_Text, f_At, units);
    if (!IsCombiningMark(c)) {
      const bool fits = NeedsMark(c) ? Append(aOut, MarkOf(c), aLimit)
                                     : Append(aOut, QStringView(f_Text.data() + f_At, static_cast<qsizetype>(units)),
                                              aLimit);
      if (!fits) return false;
      f_At += units;
      f_Marks = 0;
      return true;
    }
    if (f_Marks < kShownMarksPerChar) {
      if (!Append(aOut, QStringView(f_Text.data() + f_At, static_cast<qsizetype>(units)), aLimit)) return false;
      f_At += units;
      ++f_Marks;
      return true;
    }
    // The rest of the run, however long, as one mark.
    size_t end = f_At;
    size_t count = 0;
    while (end < f_Text.size()) {
      size_t u = 0;
      if (!IsCombiningMark(CodePointAt(f_Text, end, u))) break;
      end += u;
      ++count;
    }
    const QString mark = QChar(kMarkOpen) + QLatin1Char('+') + QString::number(count) + QChar(kMarkClose);
    if (!Append(aOut, mark, aLimit)) return false;
    f_At = end;
    f_Marks = 0;
    return true;
  }

 private:
  static bool Append(QString& aOut, QStringView aPiece, qsizetype aLimit) {
    if (aOut.size() + aPiece.size() > aLimit) return false;
    aOut += aPiece;
    return true;
  }

  const UnicodeString& f_Text;
  size_t f_At = 0;
  int f_Marks = 0;
};

struct TShown {
  QString Text;
  bool Shortened = false;
};

// Only the characters that are drawn are looked at (and a run of surplus
// combining marks): the cost does not grow with the name's length.
TShown ShownPrefix(const UnicodeString& aName) {
  TShown r;
  r.Text.reserve(std::min<qsizetype>(static_cast<qsizetype>(aName.size()), kShownNameMaxChars) + 1);
  TShownWalk walk(aName);
  while (!walk.AtEnd()) {
    if (!walk.AppendNext(r.Text, kShownNameMaxChars)) {
      r.Shortened = true;
      r.Text += QChar(kEllipsis);
      break;
    }
  }
  return r;
}

}  // namespace

QString ShownText(const UnicodeString& aText) {
  QString out;
  out.reserve(static_cast<qsizetype>(aText.size()));
  TShownWalk walk(aText);
  while (!walk.AtEnd()) walk.AppendNext(out, std::numeric_limits<qsizetype>::max());
  return out;
}

QString ShownNameAlone(const UnicodeString& aName, const UnicodeString& aId) {
  // Without an id, such a name is shown by its marks.
  if (!aId.empty() && IsBlank(aName)) return ShownPrefix(aId).Text;
  return ShownPrefix(aName).Text;
}

QString ShownName(const UnicodeString& aName, const UnicodeString& aId) {
  const QString alone = ShownNameAlone(aName, aId);
  if (alone.isEmpty()) return alone;
  return QChar(kFirstStrongIsolate) + alone + QChar(kPopDirectionalIsolate);
}

UnicodeString ShownNameU(const UnicodeString& aName, const UnicodeString& aId) {
  return FromQ(ShownName(aName, aId));
}

UnicodeString ShownClientCaption(const TQEVClientRec& aRec) {
  TQEVClientRec shown = aRec;
  shown.cr_CallsignOpname = ShownNameU(aRec.cr_CallsignOpname, aRec.cr_ClientIdU);
  shown.cr_BandChannel = ShownNameU(aRec.cr_BandChannel);
  shown.cr_CityCityPart = ShownNameU(aRec.cr_CityCityPart);
  shown.cr_Country = ShownNameU(aRec.cr_Country);
  return ClientRecCaption(shown);
}

bool NameIsShortened(const UnicodeString& aName) {
  return !IsBlank(aName) && ShownPrefix(aName).Shortened;
}

namespace {

QString WholeNameToolTip(const UnicodeString& aName) {
  QStringList lines(QString{});
  TShownWalk walk(aName);
  while (!walk.AtEnd()) {
    if (walk.AppendNext(lines.back(), kShownToolTipLineChars)) continue;
    if (lines.back().isEmpty())
      // A piece longer than a whole line (none is) on a line of its own.
      walk.AppendNext(lines.back(), std::numeric_limits<qsizetype>::max());
    else
      lines.append(QString());
  }
  for (QString& line : lines) line = line.toHtmlEscaped();
  // Markup that a tooltip takes for markup, whose text is the name's.
  return QStringLiteral("<p style=\"white-space:pre\">") + lines.join(QStringLiteral("<br>")) +
         QStringLiteral("</p>");
}

}  // namespace

QString NameToolTip(const UnicodeString& aName) {
  return NameIsShortened(aName) ? WholeNameToolTip(aName) : QString();
}

namespace {

// What the box holds as chosen: the value as it came and the text drawn for
// it. An item chosen, or a name the program puts in, sets it; a key the
// user types clears it.
constexpr char kRawText[] = "qevRawText";
constexpr char kShownText[] = "qevShownText";
constexpr char kWatched[] = "qevShownWatched";

// The whole of a name the box draws shortened: a name of marks alone has no
// id to be shown by, so it gets one too.
QString BoxToolTip(const UnicodeString& aName) {
  return ShownPrefix(aName).Shortened ? WholeNameToolTip(aName) : QString();
}

void HoldChoice(QComboBox& aBox, const QString& aRaw, const QString& aShown) {
  aBox.setProperty(kRawText, aRaw);
  aBox.setProperty(kShownText, aShown);
  aBox.setToolTip(BoxToolTip(FromQ(aRaw)));
}

void HoldItem(QComboBox& aBox, int aIndex) {
  if (aIndex < 0 || aIndex >= aBox.count()) return;
  HoldChoice(aBox, aBox.itemData(aIndex).toString(), aBox.itemText(aIndex));
}

// The box follows the user's choice, even of the item already current.
void WatchChoice(QComboBox& aBox) {
  if (aBox.property(kWatched).toBool()) return;
  aBox.setProperty(kWatched, true);
  QComboBox* box = &aBox;
  QObject::connect(box, &QComboBox::activated, box, [box](int aIndex) { HoldItem(*box, aIndex); });
  QObject::connect(box, &QComboBox::currentIndexChanged, box, [box](int aIndex) { HoldItem(*box, aIndex); });
  if (QLineEdit* edit = aBox.lineEdit())
    QObject::connect(edit, &QLineEdit::textEdited, box, [box] { HoldChoice(*box, QString(), QString()); });
}

// The item becomes the choice, drawn in the box even when it was current.
void ChooseItem(QComboBox& aBox, int aIndex) {
  aBox.setCurrentIndex(aIndex);
  if (aBox.isEditable()) aBox.setEditText(aBox.itemText(aIndex));
  HoldItem(aBox, aIndex);
}

int FindItemOf(const QComboBox& aBox, const QString& aRaw) {
  for (int i = 0; i < aBox.count(); ++i) {
    const QVariant raw = aBox.itemData(i);
    if (raw.typeId() == QMetaType::QString && raw.toString() == aRaw) return i;
  }
  return -1;
}

}  // namespace

void FillShownItems(QComboBox& aBox, const std::vector<UnicodeString>& aNames) {
  WatchChoice(aBox);
  const QSignalBlocker block(&aBox);
  const bool held = !aBox.property(kShownText).toString().isEmpty();
  const QString raw = aBox.property(kRawText).toString();
  const QString text = aBox.currentText();
  aBox.clear();
  QHash<QString, int> drawn;
  std::vector<QString> shown;
  shown.reserve(aNames.size());
  for (const UnicodeString& name : aNames) {
    shown.push_back(ShownNameAlone(name));
    ++drawn[shown.back()];
  }
  // Names drawn alike are told apart by their places among them, in a form
  // no name can take (a name's own "‹" is drawn as a mark).
  QHash<QString, int> seen;
  for (size_t i = 0; i < aNames.size(); ++i) {
    QString item = shown[i];
    if (drawn.value(shown[i]) > 1) item += QStringLiteral(" \u2039#%1\u203A").arg(++seen[shown[i]]);
    aBox.addItem(item, ToQ(aNames[i]));
    const QString tip = BoxToolTip(aNames[i]);
    if (!tip.isEmpty()) aBox.setItemData(aBox.count() - 1, tip, Qt::ToolTipRole);
  }
  // The choice stays what it was: its item when the list still has it.
  const int index = held ? FindItemOf(aBox, raw) : -1;
  if (index >= 0) {
    ChooseItem(aBox, index);
    return;
  }
  // No item is chosen (so that choosing the first is a choice too); an
  // editable box keeps its text.
  aBox.setCurrentIndex(-1);
  if (!aBox.isEditable()) return;
  aBox.setEditText(text);
  if (held) HoldChoice(aBox, raw, text);
}

void SetShownEditText(QComboBox& aBox, const UnicodeString& aName) {
  WatchChoice(aBox);
  const int index = FindItemOf(aBox, ToQ(aName));
  if (index >= 0) {
    ChooseItem(aBox, index);
    return;
  }
  const QString shown = ShownNameAlone(aName);
  HoldChoice(aBox, ToQ(aName), shown);
  aBox.setEditText(shown);
}

UnicodeString BoxName(const QComboBox& aBox) {
  const QString text = aBox.currentText();
  if (!text.isEmpty() && aBox.property(kShownText).toString() == text)
    return FromQ(aBox.property(kRawText).toString());
  return FromQ(text);
}

TQEVShownNamesModel::TQEVShownNamesModel(QAbstractItemModel* aSource, QObject* aParent)
    : QIdentityProxyModel(aParent) {
  setSourceModel(aSource);
}

QVariant TQEVShownNamesModel::data(const QModelIndex& aIndex, int aRole) const {
  if (aRole != Qt::DisplayRole && aRole != Qt::ToolTipRole) return QIdentityProxyModel::data(aIndex, aRole);
  const QVariant value = QIdentityProxyModel::data(aIndex, Qt::DisplayRole);
  if (value.typeId() != QMetaType::QString) return QIdentityProxyModel::data(aIndex, aRole);
  const UnicodeString text = FromQ(value.toString());
  if (aRole == Qt::DisplayRole) return ShownNameAlone(text);
  const QVariant own = QIdentityProxyModel::data(aIndex, Qt::ToolTipRole);
  if (own.isValid()) return own;
  const QString tip = NameToolTip(text);
  return tip.isEmpty() ? QVariant() : QVariant(tip);
}

}  // namespace qev
