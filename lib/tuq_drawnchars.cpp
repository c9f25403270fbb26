#include "lib/tuq_drawnchars.h"

#include <algorithm>
#include <iterator>

namespace qev {

namespace {

struct TDrawnRange {
  char32_t First;
  char32_t Last;
};

#include "lib/tuq_drawnchars_table.inc"

static_assert(std::size(kDrawnRanges) > 0 && kDrawnRanges[0].First == 0, "the table starts with the controls");

bool IsHighSurrogate(char32_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLowSurrogate(char32_t c) {
  return c >= 0xDC00 && c <= 0xDFFF;
}

}  // namespace

char32_t CodePointAt(const UnicodeString& aText, size_t aAt, size_t& aUnits) {
  const char32_t c = aText[aAt];
  if (IsHighSurrogate(c) && aAt + 1 < aText.size() && IsLowSurrogate(aText[aAt + 1])) {
    aUnits = 2;
    return 0x10000 + ((c - 0xD800) << 10) + (aText[aAt + 1] - 0xDC00);
  }
  aUnits = 1;
  return c;
}

bool DrawsAsNothingOrAnother(char32_t aChar) {
  // Printable ASCII is by far the most of any text.
  if (aChar >= 0x20 && aChar < 0x7F) return false;
  if (aChar > 0x10FFFF) return true;
  // The last range that starts at or before aChar.
  const auto* it = std::upper_bound(std::begin(kDrawnRanges), std::end(kDrawnRanges), aChar,
                                    [](char32_t c, const TDrawnRange& r) { return c < r.First; });
  return aChar <= std::prev(it)->Last;
}

const char* DrawnCharsUnicodeVersion() {
  return kDrawnUnicodeVersion;
}

const char* DirectionControlName(char32_t aChar) {
  switch (aChar) {
    case 0x202A:
      return "LRE";
    case 0x202B:
      return "RLE";
    case 0x202C:
      return "PDF";
    case 0x202D:
      return "LRO";
    case 0x202E:
      return "RLO";
    case 0x2066:
      return "LRI";
    case 0x2067:
      return "RLI";
    case 0x2068:
      return "FSI";
    case 0x2069:
      return "PDI";
    case 0x200E:
      return "LRM";
    case 0x200F:
      return "RLM";
    case 0x061C:
      return "ALM";
    default:
      return nullptr;
  }
}

bool ImitatesMarkBracket(char32_t aChar) {
  switch (aChar) {
    case 0x2039:  // the brackets themselves
    case 0x203A:
    case 0x02C2:  // modifier letter left and right arrowheads
    case 0x02C3:
    case 0x1433:  // Canadian syllabics PO and PA
    case 0x1438:
    case 0x16B2:  // runic letter kauna
    case 0x276E:  // heavy angle quotation mark ornaments
    case 0x276F:
    case 0x16F3F:  // Miao letter archaic zza
    case 0x1D236:  // Greek instrumental notation symbols 40 and 42
    case 0x1D237:
      return true;
    default:
      return false;
  }
}

bool ImitatesBackslash(char32_t aChar) {
  switch (aChar) {
    case 0x2216:   // set minus
    case 0x2572:   // box drawings light diagonal
    case 0x27CD:   // mathematical falling diagonal
    case 0x29F5:   // reverse solidus operator
    case 0x29F9:   // big reverse solidus
    case 0xFE68:   // small reverse solidus
    case 0xFF3C:   // fullwidth reverse solidus
    case 0x1D20F:  // Greek vocal notation symbol 16
    case 0x1D23B:  // Greek instrumental notation symbol 48
      return true;
    default:
      return false;
  }
}

}  // namespace qev
