// One table of the classes of characters that draw as nothing, as a space
// or as another, with what each place that shows outside text makes of
// them: the window's mark and the console's escape (the log, the terminal,
// the command channel, the console's lists). The lib, console and window
// tests all run it, so that the two programs judge a text alike.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qev::test {

struct TDrawnCharRow {
  const char* Kind;
  char32_t Char;
  // UTF-8: what the window draws for the character ("" for the character
  // itself) and what a console line shows of it in UTF-8 ("" for the same).
  const char* Mark;
  const char* Escape;
  // Whether a server can send it inside a line (no line feed, no lone
  // surrogate, which UTF-8 cannot carry).
  bool InLine = true;
};

// The character as UTF-16 units (a pair beyond U+FFFF; a surrogate alone).
inline std::u16string DrawnCharUnits(char32_t aChar) {
  if (aChar < 0x10000) return std::u16string(1, static_cast<char16_t>(aChar));
  aChar -= 0x10000;
  return {static_cast<char16_t>(0xD800 + (aChar >> 10)), static_cast<char16_t>(0xDC00 + (aChar & 0x3FF))};
}

// The code points judged to draw as nothing or as another beyond the general
// categories that do (controls, format, surrogates, private use, unassigned,
// the separators but U+0020): letters, marks and symbols that draw as
// nothing or a blank, and the object replacement character. {first, last}.
inline const std::vector<std::pair<char32_t, char32_t>>& DrawnBeyondCategories() {
  static const std::vector<std::pair<char32_t, char32_t>> ranges = {
      {0x034F, 0x034F}, {0x115F, 0x1160}, {0x17B4, 0x17B5}, {0x180B, 0x180F},   {0x2800, 0x2800},  {0x3164, 0x3164},
      {0xFE00, 0xFE0F}, {0xFFA0, 0xFFA0}, {0xFFFC, 0xFFFC}, {0x16FE4, 0x16FE4}, {0xE0100, 0xE01EF}};
  return ranges;
}

inline bool IsDrawnBeyondCategories(char32_t aChar) {
  for (const auto& [first, last] : DrawnBeyondCategories())
    if (aChar >= first && aChar <= last) return true;
  return false;
}

inline const std::vector<TDrawnCharRow>& DrawnCharRows() {
  static const std::vector<TDrawnCharRow> rows = {
      // Format characters, direction controls among them.
      {"zero width space", 0x200B, "‹U+200B›", "\\u200B"},
      {"zero width non-joiner", 0x200C, "‹U+200C›", "\\u200C"},
      {"zero width joiner", 0x200D, "‹U+200D›", "\\u200D"},
      {"word joiner", 0x2060, "‹U+2060›", "\\u2060"},
      {"zero width no-break space (byte-order mark)", 0xFEFF, "‹U+FEFF›", "\\uFEFF"},
      {"soft hyphen", 0x00AD, "‹U+00AD›", "\\u00AD"},
      {"Mongolian vowel separator", 0x180E, "‹U+180E›", "\\u180E"},
      {"invisible times", 0x2062, "‹U+2062›", "\\u2062"},
      {"inhibit symmetric swapping", 0x206A, "‹U+206A›", "\\u206A"},
      {"interlinear annotation anchor", 0xFFF9, "‹U+FFF9›", "\\uFFF9"},
      {"interlinear annotation separator", 0xFFFA, "‹U+FFFA›", "\\uFFFA"},
      {"interlinear annotation terminator", 0xFFFB, "‹U+FFFB›", "\\uFFFB"},
      {"right-to-left override", 0x202E, "‹RLO›", "\\u202E"},
      {"first strong isolate", 0x2068, "‹FSI›", "\\u2068"},
      {"Arabic letter mark", 0x061C, "‹ALM›", "\\u061C"},
      // Format characters beyond U+FFFF (surrogate pairs).
      {"tag latin capital A", 0xE0041, "‹U+E0041›", "\\U000E0041"},
      {"language tag", 0xE0001, "‹U+E0001›", "\\U000E0001"},
      {"cancel tag", 0xE007F, "‹U+E007F›", "\\U000E007F"},
      {"shorthand format letter overlap", 0x1BCA0, "‹U+1BCA0›", "\\U0001BCA0"},
      {"musical symbol begin beam", 0x1D173, "‹U+1D173›", "\\U0001D173"},
      // Invisible marks, fillers, variation selectors.
      {"combining grapheme joiner", 0x034F, "‹U+034F›", "\\u034F"},
      {"variation selector 16", 0xFE0F, "‹U+FE0F›", "\\uFE0F"},
      {"variation selector 17", 0xE0100, "‹U+E0100›", "\\U000E0100"},
      {"variation selector 256", 0xE01EF, "‹U+E01EF›", "\\U000E01EF"},
      {"Mongolian free variation selector", 0x180B, "‹U+180B›", "\\u180B"},
      {"Mongolian free variation selector four", 0x180F, "‹U+180F›", "\\u180F"},
      {"Khmer inherent vowel", 0x17B4, "‹U+17B4›", "\\u17B4"},
      {"Hangul filler", 0x3164, "‹U+3164›", "\\u3164"},
      {"Hangul choseong filler", 0x115F, "‹U+115F›", "\\u115F"},
      {"Hangul jungseong filler", 0x1160, "‹U+1160›", "\\u1160"},
      {"halfwidth Hangul filler", 0xFFA0, "‹U+FFA0›", "\\uFFA0"},
      {"Khitan small script filler", 0x16FE4, "‹U+16FE4›", "\\U00016FE4"},
      {"Braille blank", 0x2800, "‹U+2800›", "\\u2800"},
      {"object replacement character", 0xFFFC, "‹U+FFFC›", "\\uFFFC"},
      // Controls, which draw as one box or act on a terminal.
      {"null", 0x0000, "‹U+0000›", "\\x00"},
      {"start of heading", 0x0001, "‹U+0001›", "\\x01"},
      {"escape", 0x001B, "‹U+001B›", "\\x1B"},
      {"delete", 0x007F, "‹U+007F›", "\\x7F"},
      {"control sequence introducer", 0x009B, "‹U+009B›", "\\u009B"},
      // Boxes of another kind.
      {"private use", 0xE000, "‹U+E000›", "\\uE000"},
      {"supplementary private use", 0xF0000, "‹U+F0000›", "\\U000F0000"},
      {"unassigned", 0x0378, "‹U+0378›", "\\u0378"},
      {"unassigned among the invisible operators", 0x2065, "‹U+2065›", "\\u2065"},
      {"unassigned before the interlinear annotations", 0xFFF0, "‹U+FFF0›", "\\uFFF0"},
      {"not a character (swapped byte-order mark)", 0xFFFE, "‹U+FFFE›", "\\uFFFE"},
      {"the last code point (not a character)", 0x10FFFF, "‹U+10FFFF›", "\\U0010FFFF"},
      {"lone high surrogate", 0xD800, "‹U+D800›", "\\uD800", false},
      {"lone low surrogate", 0xDC00, "‹U+DC00›", "\\uDC00", false},
      // White space other than the blank, and breaks of the line.
      {"no-break space", 0x00A0, "‹U+00A0›", "\\u00A0"},
      {"em space", 0x2003, "‹U+2003›", "\\u2003"},
      {"Ogham space mark", 0x1680, "‹U+1680›", "\\u1680"},
      {"narrow no-break space", 0x202F, "‹U+202F›", "\\u202F"},
      {"ideographic space", 0x3000, "‹U+3000›", "\\u3000"},
      {"tab", 0x0009, "‹U+0009›", "\\x09"},
      {"line feed", 0x000A, "‹U+000A›", "\\x0A", false},
      {"carriage return", 0x000D, "‹U+000D›", "\\x0D"},
      {"next line", 0x0085, "‹U+0085›", "\\u0085"},
      {"line separator", 0x2028, "‹U+2028›", "\\u2028"},
      {"paragraph separator", 0x2029, "‹U+2029›", "\\u2029"},
      // What passes for the brackets of the window's marks: marks themselves
      // there, so that no text forges a mark; plain text in a console line.
      {"single left angle quotation mark", 0x2039, "‹U+2039›", ""},
      {"single right angle quotation mark", 0x203A, "‹U+203A›", ""},
      {"modifier letter left arrowhead", 0x02C2, "‹U+02C2›", ""},
      {"modifier letter right arrowhead", 0x02C3, "‹U+02C3›", ""},
      {"Canadian syllabics PA", 0x1438, "‹U+1438›", ""},
      {"Canadian syllabics PO", 0x1433, "‹U+1433›", ""},
      {"heavy left angle quotation mark ornament", 0x276E, "‹U+276E›", ""},
      // What passes for the backslash of a console's escapes: escaped there,
      // so that no text forges an escape; plain text in the window.
      {"reverse solidus operator", 0x29F5, "", "\\u29F5"},
      {"small reverse solidus", 0xFE68, "", "\\uFE68"},
      {"fullwidth reverse solidus", 0xFF3C, "", "\\uFF3C"},
      {"set minus", 0x2216, "", "\\u2216"},
      // Letters drawn as they are everywhere.
      {"Cyrillic letter", 0x0416, "", ""},
      {"Latin letter with acute", 0x00E9, "", ""},
      {"emoji (a surrogate pair)", 0x1F600, "", ""},
  };
  return rows;
}

}  // namespace qev::test
