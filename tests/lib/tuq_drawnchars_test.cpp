// One judgement of the characters that draw as nothing, as a space or as
// another, by code point: every class of them is shown by its escape in a
// log or terminal line, the escapes read back without doubt (a shell reads
// them back too), and the judgement holds the general categories of the
// Unicode database it was made from.
#include "lib/tuq_drawnchars.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "lib/tuq_bytenames.h"
#include "lib/tuq_convert.h"
#include "tests/support/drawn_chars.h"
#include "tests/support/test_tools.h"

namespace qev {
namespace {

using test::DrawnCharRows;
using test::DrawnCharUnits;
using test::TDrawnCharRow;

std::string Utf8Of(const TDrawnCharRow& aRow) {
  return UnicodeStrToUtf8(DrawnCharUnits(aRow.Char));
}

// A reader of the escapes that knows only their forms: "\\", \xHH (a byte
// that was not UTF-8 beyond 0x7F), \uHHHH and \UHHHHHHHH.
UnicodeString ReadBack(const UnicodeString& aShown) {
  UnicodeString r;
  auto hex = [&](size_t aAt, size_t aDigits) {
    char32_t v = 0;
    for (size_t i = 0; i < aDigits; ++i) {
      const char16_t c = aShown.at(aAt + i);
      v = v * 16 + static_cast<char32_t>(c <= u'9' ? c - u'0' : c - u'A' + 10);
    }
    return v;
  };
  for (size_t i = 0; i < aShown.size(); ++i) {
    if (aShown[i] != u'\\') {
      r += aShown[i];
      continue;
    }
    const char16_t kind = aShown.at(++i);
    if (kind == u'\\') {
      r += u'\\';
    } else if (kind == u'x') {
      const char32_t b = hex(i + 1, 2);
      r += static_cast<char16_t>(b < 0x80 ? b : kByteEscapeBase + b);
      i += 2;
    } else if (kind == u'u') {
      r += static_cast<char16_t>(hex(i + 1, 4));
      i += 4;
    } else {
      EXPECT_EQ(kind, u'U');
      r += DrawnCharUnits(hex(i + 1, 8));
      i += 8;
    }
  }
  return r;
}

// Nothing in a shown text draws as nothing or as another, or passes for the
// backslash that starts an escape.
void ExpectOnlyDrawnChars(const UnicodeString& aShown) {
  for (size_t i = 0; i < aShown.size();) {
    size_t units = 0;
    const char32_t c = CodePointAt(aShown, i, units);
    EXPECT_FALSE(DrawsAsNothingOrAnother(c) || ImitatesBackslash(c)) << std::hex << static_cast<uint32_t>(c);
    i += units;
  }
}

TEST(DrawnChars, EachClassIsShownByItsEscapeInALogLine) {
  for (const TDrawnCharRow& r : DrawnCharRows()) {
    SCOPED_TRACE(r.Kind);
    const UnicodeString text = u"a" + DrawnCharUnits(r.Char) + u"b";
    const std::string shown = "a" + (*r.Escape ? std::string(r.Escape) : Utf8Of(r)) + "b";
    EXPECT_EQ(UnicodeStrToUtf8(OutsideTextShown(text)), shown);
    EXPECT_EQ(UnicodeStrToUtf8(LineControlsShown(text)), shown);
    // The name without it, or with a blank for it, reads otherwise.
    EXPECT_NE(OutsideTextShown(text), OutsideTextShown(u"ab"));
    EXPECT_NE(OutsideTextShown(text), OutsideTextShown(u"a b"));
    // The table says what the judgement says.
    EXPECT_EQ(*r.Escape != 0, DrawsAsNothingOrAnother(r.Char) || ImitatesBackslash(r.Char));
    EXPECT_EQ(*r.Mark != 0,
              DrawsAsNothingOrAnother(r.Char) || DirectionControlName(r.Char) || ImitatesMarkBracket(r.Char));
  }
}

// Whatever a text holds, its shown form holds nothing that draws as nothing
// or as another and reads back as the very text: two texts never read the
// same. Texts are made of every class, backslashes, escapes written as
// text, bytes that are not UTF-8 and halves of pairs.
TEST(DrawnChars, EveryShownTextReadsBackAsItsText) {
  std::vector<UnicodeString> pieces = {u"\\",
                                       u"\\u200B",
                                       u"\\U000E0041",
                                       u"\\x41",
                                       u"x",
                                       u"\u0416",
                                       BytesToUnicodeEscaped("\xE9"),
                                       BytesToUnicodeEscaped("\xFF")};
  for (const TDrawnCharRow& r : DrawnCharRows()) {
    pieces.push_back(DrawnCharUnits(r.Char));
    // A pair's halves apart, each a lone surrogate.
    if (r.Char > 0xFFFF)
      for (const char16_t unit : DrawnCharUnits(r.Char)) pieces.push_back(UnicodeString(1, unit));
  }
  std::mt19937 random(80);
  std::set<UnicodeString> shownTexts;
  std::set<UnicodeString> texts;
  for (int i = 0; i < 3000; ++i) {
    UnicodeString text;
    const int n = static_cast<int>(random() % 6);
    for (int k = 0; k < n; ++k) text += pieces[random() % pieces.size()];
    const UnicodeString shown = OutsideTextShown(text);
    ASSERT_EQ(ReadBack(shown), text) << UnicodeStrToUtf8(shown);
    ExpectOnlyDrawnChars(shown);
    ExpectOnlyDrawnChars(LineControlsShown(text));
    texts.insert(text);
    shownTexts.insert(shown);
  }
  EXPECT_EQ(shownTexts.size(), texts.size());
}

// The escapes are those a shell's $'...' reads: bash gives back the UTF-8
// of the text (without NUL and lone surrogates, which a shell has not).
TEST(DrawnChars, AShellReadsTheEscapesBack) {
  UnicodeString text = u"back\\slash ";
  for (const TDrawnCharRow& r : DrawnCharRows())
    if (r.Char != 0 && (r.Char < 0xD800 || r.Char > 0xDFFF)) text += DrawnCharUnits(r.Char);
  const std::string shown = UnicodeStrToUtf8(OutsideTextShown(text));
  ASSERT_EQ(shown.find('\''), std::string::npos);
  const test::TRunResult r = test::RunProgram({"bash", "-c", "printf '%s' $'" + shown + "'"});
  ASSERT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Output, UnicodeStrToUtf8(text));
}

// The judgement holds every code point of the general categories its table
// is made of (controls, format, surrogates, private use, unassigned, the
// separators but U+0020) in the Unicode database of the Python at hand,
// and beyond them only the letters, marks and symbols its header names: the
// table is the one scripts/gen_drawnchars_table.py makes.
TEST(DrawnChars, TheJudgementHoldsTheCategoriesOfTheUnicodeDatabase) {
  const test::TRunResult db = test::RunProgram(
      {"python3", "-c",
       "import unicodedata as u\n"
       "print(u.unidata_version)\n"
       "cats = {'Cc', 'Cf', 'Cs', 'Co', 'Cn', 'Zs', 'Zl', 'Zp'}\n"
       "print(''.join('1' if c != 0x20 and u.category(chr(c)) in cats else '0' for c in range(0x110000)))\n"});
  ASSERT_EQ(db.ExitCode, 0);
  const size_t eol = db.Output.find('\n');
  ASSERT_NE(eol, std::string::npos);
  EXPECT_EQ(db.Output.substr(0, eol), DrawnCharsUnicodeVersion());
  const std::string inCategory = db.Output.substr(eol + 1, 0x110000);
  ASSERT_EQ(inCategory.size(), 0x110000u);
  int wrong = 0;
  for (char32_t c = 0; c < 0x110000 && wrong < 10; ++c) {
    const bool expected = inCategory[c] == '1' || test::IsDrawnBeyondCategories(c);
    if (DrawsAsNothingOrAnother(c) != expected) {
      ++wrong;
      ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(c) << " judged " << !expected;
    }
  }
  EXPECT_TRUE(DrawsAsNothingOrAnother(0x110000));
}

}  // namespace
}  // namespace qev
