/*
 * Tests byte and UTF-16 string helpers: ASCII checks, case mapping that touches only ASCII
 * letters, narrowing and widening by low byte, word-wise memory search, and byte comparison. Also
 * covered are 1-based substring positions, replacement, whitespace classes and trimming, and
 * splitting delimited fields, with and without escape characters. Zero or negative lengths are
 * accepted throughout and treated as empty input.
 */
#include "lib/tuq_strutils.h"

#include <gtest/gtest.h>

#include <cstring>

namespace qev {
namespace {

TEST(AsciiTests, EmptyIsAsciiAndBytesFrom0x80AreNot) {
  EXPECT_TRUE(IsAsciiAnsi(""));
  EXPECT_TRUE(IsAsciiRaw(""));
  // A zero or negative length is ASCII whatever the pointer holds.
  EXPECT_TRUE(IsAsciiBuffer("x\x80", 0));
  EXPECT_TRUE(IsAsciiBuffer(nullptr, -3));
  // An embedded NUL and 0x7F both count as ASCII.
  EXPECT_TRUE(IsAsciiAnsi(std::string("a\x7f\0b", 4)));
  EXPECT_FALSE(IsAsciiAnsi("abc\x80"));
  EXPECT_FALSE(IsAsciiRaw("\xff"));
  EXPECT_FALSE(IsAsciiBuffer("ab\xc3\xa9", 4));
}

TEST(AsciiTests, Below0402BoundIsU0402) {
  EXPECT_TRUE(IsUnicodeBelow0402(u""));
  EXPECT_TRUE(IsUnicodeBelow0402(u"caf\u00e9"));
  // U+0400 and U+0401 pass and U+0402 is the first unit that fails, so the bound is not the
  // Latin-1 one.
  EXPECT_TRUE(IsUnicodeBelow0402(u"\u0400\u0401"));
  EXPECT_FALSE(IsUnicodeBelow0402(u"ab\u0402"));
  EXPECT_FALSE(IsUnicodeBelow0402(u"\u0436"));
}

TEST(CaseMaps, OnlyAsciiLettersChange) {
  // Only a–z and A–Z change; their neighbours @ [ ` { and the high bytes stay as they are.
  EXPECT_EQ(AsciiUpperCaseAnsi("azAZ09@[`{\xe4\xff"), "AZAZ09@[`{\xe4\xff");
  EXPECT_EQ(AsciiLowerCaseAnsi("AZaz09@[`{\xc4"), "azaz09@[`{\xc4");
  EXPECT_EQ(AsciiUpperCaseUnicode(u"utf-8 \u00e4\u0436"), u"UTF-8 \u00e4\u0436");
  EXPECT_EQ(AsciiLowerCaseUnicode(u"KOI8-R \u00c4\u0416"), u"koi8-r \u00c4\u0416");
  EXPECT_EQ(AsciiUpperCaseUnicode(u""), u"");
}

TEST(NarrowWiden, LowByteAndU00xxWithoutCodePage) {
  // Narrowing keeps the low byte alone: U+0436 becomes 0x36 and U+FF41 becomes 0x41.
  EXPECT_EQ(NarrowUnicodeToAnsi(u"A\u00e9\u0436\uff41"), std::string("A\xe9\x36\x41"));
  // Widening maps each byte b to U+00b, including NUL.
  EXPECT_EQ(WidenAnsiToUnicode(std::string("A\xe9\0\xff", 4)), UnicodeString(u"A\u00e9\0\u00ff", 4));
  EXPECT_EQ(WidenRawToUnicode("\x80"), u"\u0080");
  EXPECT_EQ(WidenBufferToUnicode("abc", 0), u"");
  EXPECT_EQ(WidenBufferToUnicode("abc", 2), u"ab");

  char bytes[4] = {'x', 'x', 'x', 'x'};
  const char16_t src[] = u"\u0141b";
  // Returns the position just past the last byte written and leaves the rest of the buffer alone;
  // U+0141 becomes 0x41.
  EXPECT_EQ(NarrowCopyBuffer(bytes, src, 2), bytes + 2);
  EXPECT_EQ(bytes[0], '\x41');
  EXPECT_EQ(bytes[1], 'b');
  EXPECT_EQ(bytes[2], 'x');
  EXPECT_EQ(NarrowCopyBuffer(bytes, src, 0), bytes);
  // A zero or negative count writes nothing and returns the start of the buffer.
  EXPECT_EQ(NarrowCopyBuffer(bytes, src, -1), bytes);

  char16_t units[3] = {u'-', u'-', u'-'};
  // The literal is split so that 'a' is not read as a further hex digit of the \xfe escape.
  EXPECT_EQ(WidenCopyBuffer(units, "\xfe" "a", 2), units + 2);
  EXPECT_EQ(units[0], u'\u00fe');
  EXPECT_EQ(units[1], u'a');
  EXPECT_EQ(units[2], u'-');
}

TEST(MemorySearch, FindsFirstByteAcrossWordsAndTail) {
  // Positions at every offset of a buffer longer than a few words, so both the
  // word-wise part and the tail of a scan are reached.
  char buf[23];
  for (int len = 0; len <= 23; ++len) {
    for (int at = 0; at < len; ++at) {
      std::memset(buf, 'a', sizeof buf);
      buf[at] = '\n';
      // A second line feed two bytes later checks that the first one is returned.
      if (at + 2 < len) buf[at + 2] = '\n';
      EXPECT_EQ(FindLineFeed(buf, len), buf + at) << len << " " << at;
      EXPECT_EQ(FindByteInBuffer('\n', buf, len), buf + at);
    }
  }
  std::memset(buf, 'a', sizeof buf);
  EXPECT_EQ(FindLineFeed(buf, 23), nullptr);
  buf[5] = '\n';
  // The line feed at index 5 lies outside the 5-byte range.
  EXPECT_EQ(FindLineFeed(buf, 5), nullptr);  // outside the range
  EXPECT_EQ(FindLineFeed(buf, 0), nullptr);
  EXPECT_EQ(FindLineFeed(buf, -1), nullptr);
  const uint8_t raw[] = {1, 0xFF, 3};
  // A byte of 0xFF is found, so the comparison is on unsigned values.
  EXPECT_EQ(FindByteInBuffer(0xFF, raw, 3), raw + 1);
}

TEST(MemorySearch, WideCharsAndCounts) {
  const char16_t text[] = u"ab\u0436cb";
  EXPECT_EQ(FindWideCharInBuffer(text, u'b', 5), text + 1);
  // Both argument orders are offered: buffer first, or the character first.
  EXPECT_EQ(FindWideCharInBuffer(u'\u0436', text, 5), text + 2);
  EXPECT_EQ(FindWideCharInBuffer(text, u'b', 1), nullptr);
  EXPECT_EQ(FindWideCharInBuffer(text, u'a', 0), nullptr);
  EXPECT_EQ(FindWideCharZ(text, u'c'), text + 3);
  EXPECT_EQ(FindWideCharZ(text, u'z'), nullptr);
  // Searching for 0 returns nullptr, not the terminator.
  EXPECT_EQ(FindWideCharZ(text, 0), nullptr);
  EXPECT_EQ(CountWideCharInBuffer(text, 5, u'b'), 2);
  EXPECT_EQ(CountWideCharInBuffer(text, 0, u'b'), 0);
  EXPECT_EQ(CountByteInBuffer("a|b||c", 6, '|'), 3);
  // A null buffer or a negative length counts 0.
  EXPECT_EQ(CountByteInBuffer(nullptr, 6, '|'), 0);
  EXPECT_EQ(CountByteInBuffer("||", -1, '|'), 0);
}

struct CompareCase {
  const char* a;
  int32_t la;
  const char* b;
  int32_t lb;
  int32_t expected;
};

TEST(MemoryCompare, CompareBytesLenTable) {
  // Results are only -1, 0 or 1, with bytes compared as unsigned (0x80 > 0x7F). A proper prefix
  // sorts first: the last case compares "abc" with "ab" and returns 1.
  const CompareCase cases[] = {
      {"ab", 2, "abc", 3, -1},      {"b", 1, "abc", 3, 1},      {"abc", 3, "abc", 3, 0},
      {"\x80", 1, "\x7f", 1, 1},    {"", 0, "a", 1, -1},        {"a", 1, "", 0, 1},
      {"", 0, "", 0, 0},            {"abd", 3, "abc", 3, 1},    {"abc", 3, "abd", 2, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CompareBytesLen(c.a, c.la, c.b, c.lb), c.expected) << c.a << " vs " << c.b;
  const char* same = "xyz";
  EXPECT_EQ(CompareBytesLen(same, 3, same, 3), 0);
  // CompareBytes is unsigned too, and with a count of 0 it always returns 0.
  EXPECT_EQ(CompareBytes("\x01\xff", "\x01\x00", 2), 1);
  EXPECT_EQ(CompareBytes("ab", "ac", 2), -1);
  EXPECT_EQ(CompareBytes("ab", "ac", 1), 0);
  EXPECT_EQ(CompareBytes("ab", "ac", 0), 0);
}

TEST(UnicodeHelpers, CollapseAndPositions) {
  // Runs of two or more spaces become one space, and tabs stay: "  a\t\tb " gives " a\t\tb ".
  EXPECT_EQ(CollapseDoubleSpaces(u"a   b  c"), u"a b c");
  EXPECT_EQ(CollapseDoubleSpaces(u"  a\t\tb "), u" a\t\tb ");
  // Positions are 1-based, and 0 means not found.
  EXPECT_EQ(PosOfChar(u'b', u"abcb"), 2);
  EXPECT_EQ(PosOfChar(u'z', u"abc"), 0);
  EXPECT_EQ(PosOfChar(u'a', u""), 0);
  EXPECT_EQ(PosOfSubstring(u"cd", u"abcdcd"), 3);
  // After a false start at position 1 the search resumes at 2, so "aab" is found inside "aaab".
  EXPECT_EQ(PosOfSubstring(u"aab", u"aaab"), 2);
  EXPECT_EQ(PosOfSubstring(u"Cd", u"abcd"), 0);
  EXPECT_EQ(PosOfSubstring(u"de", u"abcd"), 0);  // would run past the end
  EXPECT_EQ(PosOfSubstring(u"", u"abcd"), 0);
  EXPECT_EQ(PosOfSubstring(u"a", u""), 0);
}

struct ReplaceCase {
  const char16_t* source;
  const char16_t* find;
  const char16_t* replacement;
  uint32_t flags;
  const char16_t* expected;
};

TEST(UnicodeHelpers, ReplaceSubstringTable) {
  // Matches are found left to right without overlap, and the inserted text is not searched again;
  // flags of 0 replace only the first match. Matching is case-sensitive, and an empty search
  // string changes nothing.
  const ReplaceCase cases[] = {
      {u"aaa", u"aa", u"b", rfReplaceAll, u"ba"},
      {u"a-b-c", u"-", u"--", rfReplaceAll, u"a--b--c"},  // replacement text is not searched again
      {u"a-b-c", u"-", u"+", 0, u"a+b-c"},
      {u"abc", u"", u"x", rfReplaceAll, u"abc"},
      {u"", u"a", u"x", rfReplaceAll, u""},
      {u"abc", u"abc", u"", rfReplaceAll, u""},
      {u"xAx", u"a", u"b", rfReplaceAll, u"xAx"},
      {u"abab", u"ab", u"ba", rfReplaceAll, u"baba"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ReplaceSubstring(c.source, c.find, c.replacement, c.flags), c.expected);
}

TEST(UnicodeHelpers, WordCharsAndWhiteSpaceClass) {
  EXPECT_EQ(CountWordChars(u"Ab1 \u0436\u0401"), 4);
  EXPECT_EQ(CountWordChars(u"\u3000\u00e9.\u0402\u4e2d"), 2);
  // White space covers the control units shown plus U+0085, U+00A0 and U+3000; U+007F, U+0086 and
  // U+2003 are not white space.
  for (char16_t c : {u'\0', u'\t', u'\n', u' ', u'\u001f', u'\u0085', u'\u00a0', u'\u3000'})
    EXPECT_TRUE(IsWhiteSpaceChar(c)) << int(c);
  for (char16_t c : {u'!', u'\u007f', u'\u2003', u'\u0086', u'a'}) EXPECT_FALSE(IsWhiteSpaceChar(c)) << int(c);
  EXPECT_EQ(TrimWhiteSpace(u"\u00a0 x y\u3000"), u"x y");
  // Trimming uses the same class, so U+2003 is kept at both ends.
  EXPECT_EQ(TrimWhiteSpace(u"\u2003x\u2003"), u"\u2003x\u2003");
  EXPECT_EQ(TrimWhiteSpace(u" \t\r\n"), u"");
  EXPECT_EQ(TrimWhiteSpace(u""), u"");
  // Only the right end is trimmed, and U+0085 counts as white space there.
  EXPECT_EQ(TrimWhiteSpaceRight(u"  x \u0085"), u"  x");
}

TEST(Fields, PlainSplitTable) {
  struct Case {
    const char* s;
    int32_t index;
    bool ok;
    const char* field;
  } const cases[] = {
      {"a|", 2, true, ""},  {"a", 2, false, ""},     {"", 1, false, ""},   {"a|b|c", 3, true, "c"},
      {"a|b|c", 0, false, ""}, {"|x", 1, true, ""}, {"a||c", 2, true, ""}, {"a|b", 1, true, "a"},
  };
  // Field indexes are 1-based; index 0 or one past the last field fails and sets the field to "".
  // A trailing separator adds an empty last field.
  for (const auto& c : cases) {
    AnsiString field = "junk";
    EXPECT_EQ(ExtractFieldA(c.s, '|', c.index, field), c.ok) << c.s << " #" << c.index;
    EXPECT_EQ(field, c.field) << c.s << " #" << c.index;
    UnicodeString wide = u"junk";
    // The wide variant must give the same result as the byte variant on the widened text.
    EXPECT_EQ(ExtractFieldW(WidenAnsiToUnicode(c.s), u'|', c.index, wide), c.ok);
    EXPECT_EQ(wide, WidenAnsiToUnicode(c.field));
  }
  // An empty string has 0 plain fields, whereas CountEscapedFields gives 1 for it.
  EXPECT_EQ(CountFieldsA("", '|'), 0);
  EXPECT_EQ(CountFieldsA("a", '|'), 1);
  EXPECT_EQ(CountFieldsA("a|", '|'), 2);
  EXPECT_EQ(CountFieldsW(u"|a|", u'|'), 3);
}

TEST(Fields, EscapedSplit) {
  UnicodeString f;
  // The returned field keeps its escapes; RemoveEscapeChars strips them afterwards.
  EXPECT_TRUE(ExtractEscapedField(u"x\\:y:z", u':', u'\\', f, 1));
  EXPECT_EQ(f, u"x\\:y");
  EXPECT_EQ(RemoveEscapeChars(f, u'\\'), u"x:y");
  EXPECT_TRUE(ExtractEscapedField(u"x\\:y:z", u':', u'\\', f, 2));
  EXPECT_EQ(f, u"z");
  EXPECT_FALSE(ExtractEscapedField(u"x\\:y:z", u':', u'\\', f, 3));
  EXPECT_FALSE(ExtractEscapedField(u"x", u':', u'\\', f, 0));
  // A doubled escape is one literal escape, so the separator after it splits.
  EXPECT_TRUE(ExtractEscapedField(u"a\\\\:b", u':', u'\\', f, 1));
  EXPECT_EQ(f, u"a\\\\");
  EXPECT_EQ(RemoveEscapeChars(f, u'\\'), u"a\\");
  // A trailing lone escape is dropped.
  EXPECT_TRUE(ExtractEscapedField(u"a:b\\", u':', u'\\', f, 2));
  EXPECT_EQ(f, u"b");
  EXPECT_EQ(CountEscapedFields(u"", u':', u'\\'), 1);
  // Only the given separator splits: the ';' is part of the second field.
  EXPECT_EQ(CountEscapedFields(u"a\\:b:c;d", u':', u'\\'), 2);
  // The doubled escape is literal, so the ':' after it splits, and the trailing ':' adds an empty
  // third field.
  EXPECT_EQ(CountEscapedFields(u"a\\\\:b:", u':', u'\\'), 3);
  // A lone escape is dropped, a doubled one leaves one escape, and the trailing one is dropped.
  EXPECT_EQ(RemoveEscapeChars(u"\\a\\\\b\\", u'\\'), u"a\\b");
}

TEST(Fields, RightStrAndCopyFromIndex) {
  EXPECT_EQ(AnsiRightStr("abcdef", 2), "ef");
  // Counts past the length are clamped, and zero or negative counts give "".
  EXPECT_EQ(AnsiRightStr("abc", 10), "abc");
  EXPECT_EQ(AnsiRightStr("abc", 0), "");
  EXPECT_EQ(AnsiRightStr("abc", -2), "");
  // The index is 1-based, so 3 starts at 'c'. An index of 0 copies from the start, and one past
  // the end gives "".
  EXPECT_EQ(CopyFromIndex(u"abcdef", 3), u"cdef");
  EXPECT_EQ(CopyFromIndex(u"abc", 0), u"abc");
  EXPECT_EQ(CopyFromIndex(u"abc", 3), u"c");
  EXPECT_EQ(CopyFromIndex(u"abc", 4), u"");
}

}  // namespace
}  // namespace qev
