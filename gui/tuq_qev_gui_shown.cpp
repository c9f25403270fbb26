#include "gui/tuq_qev_gui_shown.h"

#include <algorithm>
#include <limits>

#include <QStringList>

#include "gui/tuq_qev_gui_controls.h"
#include "net/tuq_qev_texts.h"

namespace qev {

namespace {

constexpr char16_t kEllipsis = u'\u2026';
constexpr char16_t kFirstStrongIsolate = u'\u2068';
constexpr char16_t kPopDirectionalIsolate = u'\u2069';
constexpr char16_t kMarkOpen = u'\u2039';
constexpr char16_t kMarkClose = u'\u203A';

// The short name of a direction control's mark; nullptr for any other
// character.
const char* DirectionName(char32_t aChar) {
  switch (aChar) {
    case 0x202A: return "LRE";
    case 0x202B: return "RLE";
    case 0x202C: return "PDF";
    case 0x202D: return "LRO";
    case 0x202E: return "RLO";
    case 0x2066: return "LRI";
    case 0x2067: return "RLI";
    case 0x2068: return "FSI";
    case 0x2069: return "PDI";
    case 0x200E: return "LRM";
    case 0x200F: return "RLM";
    case 0x061C: return "ALM";
    default: return nullptr;
  }
}

// Whether aChar draws as nothing, as white space, as a break of the line or
// as a glyph that others of its kind share (a box), so that a text holding
// it could pass for another.
bool DrawsAsNothingOrAnother(char32_t aChar) {
  if (aChar == u' ') return false;
  switch (QChar::category(aChar)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Other_PrivateUse:
    case QChar::Other_NotAssigned:
    case QChar::Separator_Space:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
      return true;
    default:
      break;
  }
  // Letters, marks and symbols that draw as nothing or as a blank: the
  // combining grapheme joiner, the Hangul fillers, the Khmer inherent vowels,
  // the Mongolian and the general variation selectors, the blank Braille
  // pattern.
  return aChar == 0x034F || aChar == 0x115F || aChar == 0x1160 || aChar == 0x17B4 || aChar == 0x17B5 ||
         (aChar >= 0x180B && aChar <= 0x180F) || aChar == 0x2800 || aChar == 0x3164 ||
         (aChar >= 0xFE00 && aChar <= 0xFE0F) || aChar == 0xFFA0 || (aChar >= 0xE0100 && aChar <= 0xE01EF);
}

bool NeedsMark(char32_t aChar) {
  return aChar == kMarkOpen || aChar == kMarkClose || DirectionName(aChar) || DrawsAsNothingOrAnother(aChar);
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

// The code point at aText[aAt] and the units it takes (two for a surrogate
// pair; a lone surrogate is a code point of its own).
char32_t CodePointAt(const UnicodeString& aText, size_t aAt, size_t& aUnits) {
  const char16_t c = aText[aAt];
  if (QChar::isHighSurrogate(c) && aAt + 1 < aText.size() && QChar::isLowSurrogate(aText[aAt + 1])) {
    aUnits = 2;
    return QChar::surrogateToUcs4(c, aText[aAt + 1]);
  }
  aUnits = 1;
  return c;
}

QString MarkOf(char32_t aChar) {
  QString inner;
  if (const char* name = DirectionName(aChar))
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
    if (c != u' ' && !DirectionName(c) && !DrawsAsNothingOrAnother(c) && !IsCombiningMark(c)) return false;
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

QString NameToolTip(const UnicodeString& aName) {
  if (!NameIsShortened(aName)) return {};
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

namespace {

constexpr char kRawText[] = "qevRawText";
constexpr char kShownText[] = "qevShownText";

}  // namespace

void AddShownItem(QComboBox& aBox, const UnicodeString& aName) {
  aBox.addItem(ShownNameAlone(aName), ToQ(aName));
}

void SetShownEditText(QComboBox& aBox, const UnicodeString& aName) {
  const QString shown = ShownNameAlone(aName);
  aBox.setProperty(kRawText, ToQ(aName));
  aBox.setProperty(kShownText, shown);
  aBox.setEditText(shown);
}

UnicodeString BoxName(const QComboBox& aBox) {
  const QString text = aBox.currentText();
  const int index = aBox.currentIndex();
  if (index >= 0 && aBox.itemText(index) == text) {
    const QVariant raw = aBox.itemData(index);
    if (raw.typeId() == QMetaType::QString) return FromQ(raw.toString());
  }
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
