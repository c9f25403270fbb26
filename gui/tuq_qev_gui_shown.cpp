#include "gui/tuq_qev_gui_shown.h"

#include <algorithm>
#include <limits>

#include "net/tuq_qev_texts.h"

namespace qev {

namespace {

constexpr char16_t kEllipsis = u'\u2026';
constexpr char16_t kFirstStrongIsolate = u'\u2068';
constexpr char16_t kPopDirectionalIsolate = u'\u2069';

// The visible mark of a direction control; nullptr for any other character.
const char16_t* DirectionMark(char16_t aChar) {
  switch (aChar) {
    case u'\u202A': return u"\u2039LRE\u203A";
    case u'\u202B': return u"\u2039RLE\u203A";
    case u'\u202C': return u"\u2039PDF\u203A";
    case u'\u202D': return u"\u2039LRO\u203A";
    case u'\u202E': return u"\u2039RLO\u203A";
    case u'\u2066': return u"\u2039LRI\u203A";
    case u'\u2067': return u"\u2039RLI\u203A";
    case u'\u2068': return u"\u2039FSI\u203A";
    case u'\u2069': return u"\u2039PDI\u203A";
    case u'\u200E': return u"\u2039LRM\u203A";
    case u'\u200F': return u"\u2039RLM\u203A";
    case u'\u061C': return u"\u2039ALM\u203A";
    default: return nullptr;
  }
}

// Characters that end a paragraph or a segment for the bidirectional
// algorithm (and so an isolate), or break a line where they are drawn.
bool IsBreak(char16_t aChar) {
  switch (aChar) {
    case u'\t': case u'\n': case u'\v': case u'\f': case u'\r':
    case u'\u001C': case u'\u001D': case u'\u001E': case u'\u001F':
    case u'\u0085': case u'\u2028': case u'\u2029':
      return true;
    default:
      return false;
  }
}

bool IsWhite(char16_t aChar) {
  return aChar < 0x21 || aChar == 0x85 || aChar == 0xA0 || aChar == 0x3000;
}

bool IsBlank(const UnicodeString& aText) {
  for (char16_t c : aText)
    if (!IsWhite(c)) return false;
  return true;
}

// Appends the drawn form of aText[aAt] (two units for a surrogate pair) to
// aOut when it fits within aLimit units; returns the units of aText taken,
// 0 when it does not fit.
size_t AppendShown(QString& aOut, const UnicodeString& aText, size_t aAt, bool aBreaksAsBlanks, qsizetype aLimit) {
  const char16_t c = aText[aAt];
  if (const char16_t* mark = DirectionMark(c)) {
    const QString m = QString::fromUtf16(mark);
    if (aOut.size() + m.size() > aLimit) return 0;
    aOut += m;
    return 1;
  }
  const size_t units =
      QChar::isHighSurrogate(c) && aAt + 1 < aText.size() && QChar::isLowSurrogate(aText[aAt + 1]) ? 2 : 1;
  if (aOut.size() + static_cast<qsizetype>(units) > aLimit) return 0;
  if (aBreaksAsBlanks && IsBreak(c))
    aOut += QLatin1Char(' ');
  else
    aOut += QStringView(aText.data() + aAt, static_cast<qsizetype>(units));
  return units;
}

struct TShown {
  QString Text;
  bool Shortened = false;
};

// Only the characters that are drawn are looked at: the cost does not grow
// with the name's length.
TShown ShownPrefix(const UnicodeString& aName) {
  TShown r;
  r.Text.reserve(std::min<qsizetype>(static_cast<qsizetype>(aName.size()), kShownNameMaxChars) + 1);
  for (size_t i = 0; i < aName.size();) {
    const size_t taken = AppendShown(r.Text, aName, i, true, kShownNameMaxChars);
    if (taken == 0) {
      r.Shortened = true;
      r.Text += QChar(kEllipsis);
      break;
    }
    i += taken;
  }
  return r;
}

}  // namespace

QString ShownText(const UnicodeString& aText) {
  QString out;
  out.reserve(static_cast<qsizetype>(aText.size()));
  for (size_t i = 0; i < aText.size();)
    i += AppendShown(out, aText, i, false, std::numeric_limits<qsizetype>::max());
  return out;
}

QString ShownNameAlone(const UnicodeString& aName, const UnicodeString& aId) {
  if (IsBlank(aName)) return aId.empty() ? QString() : ShownPrefix(aId).Text;
  return ShownPrefix(aName).Text;
}

QString ShownName(const UnicodeString& aName, const UnicodeString& aId) {
  const QString alone = ShownNameAlone(aName, aId);
  if (alone.isEmpty()) return alone;
  return QChar(kFirstStrongIsolate) + alone + QChar(kPopDirectionalIsolate);
}

UnicodeString ShownNameU(const UnicodeString& aName, const UnicodeString& aId) {
  return ShownName(aName, aId).toStdU16String();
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
  QString out;
  QString line;
  for (size_t i = 0; i < aName.size();) {
    const size_t taken = AppendShown(line, aName, i, true, kShownToolTipLineChars);
    if (taken == 0) {
      out += line + QLatin1Char('\n');
      line.clear();
      continue;
    }
    i += taken;
  }
  return out + line;
}

namespace {

constexpr char kRawText[] = "qevRawText";
constexpr char kShownText[] = "qevShownText";

}  // namespace

void AddShownItem(QComboBox& aBox, const UnicodeString& aName) {
  aBox.addItem(ShownNameAlone(aName), QString::fromStdU16String(aName));
}

void SetShownEditText(QComboBox& aBox, const UnicodeString& aName) {
  const QString shown = ShownNameAlone(aName);
  aBox.setProperty(kRawText, QString::fromStdU16String(aName));
  aBox.setProperty(kShownText, shown);
  aBox.setEditText(shown);
}

UnicodeString BoxName(const QComboBox& aBox) {
  const QString text = aBox.currentText();
  const int index = aBox.currentIndex();
  if (index >= 0 && aBox.itemText(index) == text) {
    const QVariant raw = aBox.itemData(index);
    if (raw.typeId() == QMetaType::QString) return raw.toString().toStdU16String();
  }
  if (!text.isEmpty() && aBox.property(kShownText).toString() == text)
    return aBox.property(kRawText).toString().toStdU16String();
  return text.toStdU16String();
}

TQEVShownNamesModel::TQEVShownNamesModel(QAbstractItemModel* aSource, QObject* aParent)
    : QIdentityProxyModel(aParent) {
  setSourceModel(aSource);
}

QVariant TQEVShownNamesModel::data(const QModelIndex& aIndex, int aRole) const {
  if (aRole != Qt::DisplayRole && aRole != Qt::ToolTipRole) return QIdentityProxyModel::data(aIndex, aRole);
  const QVariant value = QIdentityProxyModel::data(aIndex, Qt::DisplayRole);
  if (value.typeId() != QMetaType::QString) return QIdentityProxyModel::data(aIndex, aRole);
  const UnicodeString text = value.toString().toStdU16String();
  if (aRole == Qt::DisplayRole) return ShownNameAlone(text);
  const QVariant own = QIdentityProxyModel::data(aIndex, Qt::ToolTipRole);
  if (own.isValid()) return own;
  const QString tip = NameToolTip(text);
  return tip.isEmpty() ? QVariant() : QVariant(tip);
}

}  // namespace qev
