/*
 * Checks the conversion helpers against tables of inputs. They cover fixed-width and right-aligned
 * decimal writers, strict integer, boolean and hex parsers, byte and trim helpers, UTF-8 decoding
 * and encoding, and date encoding, formatting and parsing. Time-zone tests wrap their bodies in
 * TimeZoneScope, which sets TZ, calls tzset, and restores both on exit, so the results do not
 * depend on the host's zone. Most tests compare each result and thrown message with an expected
 * value, and check output parameters only when a call succeeds.
 */
#include "lib/tuq_convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>

#include "lib/tuq_strutils.h"

namespace qev {
namespace {

TEST(FixedDigits, PadsDropsHighDigitsAndIgnoresSign) {
  // Writes the magnitude only and keeps the low digits: -7 at width 3 is "007", and 12345 at width
  // 3 is "345".
  EXPECT_EQ(IntToFixedDigitsStr(-7, 3), u"007");
  EXPECT_EQ(IntToFixedDigitsStr(12345, 3), u"345");
  EXPECT_EQ(IntToFixedDigitsStr(0, 2), u"00");
  EXPECT_EQ(IntToFixedDigitsStr(5, 0), u"");
  // The magnitude of the int64 minimum is one more than int64 max, yet it is still written
  // correctly.
  EXPECT_EQ(IntToFixedDigitsStr(std::numeric_limits<int64_t>::min(), 19), u"9223372036854775808");
  char buf[8] = "zzzzzzz";
  // Writes exactly four characters with no terminator and returns the end; buf[4] keeps its 'z'.
  EXPECT_EQ(PutFixedDigitsA(buf, 42, 4), buf + 4);
  EXPECT_EQ(std::string(buf, 5), "0042z");
  // Widths of zero or below write nothing and return the start.
  EXPECT_EQ(PutFixedDigitsA(buf, 42, 0), buf);
  EXPECT_EQ(PutFixedDigitsA(buf, 42, -1), buf);
  char16_t w[3] = {u'z', u'z', u'z'};
  EXPECT_EQ(PutFixedDigitsW(w, 9, 2), w + 2);
  EXPECT_EQ(UnicodeString(w, 3), u"09z");
}

TEST(DecimalWriters, RightAlignedBeforeTerminator) {
  struct Case {
    int64_t value;
    const char* text;
  } const cases[] = {
      {0, "0"},
      {-1, "-1"},
      {2147483647, "2147483647"},
      {-2147483648LL, "-2147483648"},
      {1LL << 40, "1099511627776"},
      {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    char buf[DecBufSize];
    int32_t size = DecBufSize;
    // size passes in the capacity and comes back as the digit count; digits are right-aligned so
    // they end just before the '\0' in the last slot.
    const char* p = Int64ToDecBufA(buf, size, c.value);
    EXPECT_EQ(std::string(p, size), c.text);
    EXPECT_EQ(p + size, buf + DecBufSize - 1);
    EXPECT_EQ(buf[DecBufSize - 1], '\0');

    char16_t wbuf[DecBufSize];
    size = DecBufSize;
    const char16_t* wp = Int64ToDecBufW(wbuf, size, c.value);
    EXPECT_EQ(UnicodeString(wp, size), WidenAnsiToUnicode(c.text));
    EXPECT_EQ(wbuf[DecBufSize - 1], u'\0');

    // The 32-bit writers take the value before the buffer, and run only for values that fit in
    // int32.
    if (c.value >= std::numeric_limits<int32_t>::min() && c.value <= std::numeric_limits<int32_t>::max()) {
      size = DecBufSize;
      p = Int32ToDecBufA(static_cast<int32_t>(c.value), buf, size);
      EXPECT_EQ(std::string(p, size), c.text);
      size = DecBufSize;
      wp = Int32ToDecBufW(static_cast<int32_t>(c.value), wbuf, size);
      EXPECT_EQ(UnicodeString(wp, size), WidenAnsiToUnicode(c.text));
    }
  }
}

TEST(DecimalWriters, TooSmallBufferRaisesAndWritesNothing) {
  char buf[21];
  std::memset(buf, 'x', sizeof buf);
  // "-9223372036854775808" is 20 characters, and a 21st slot is needed for the terminator.
  int32_t size = 20;  // the minimum needs 20 characters and the terminator
  try {
    Int64ToDecBufA(buf, size, std::numeric_limits<int64_t>::min());
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Buffer length too short");
  }
  // The check happens before any write, so size and all 21 bytes are untouched.
  EXPECT_EQ(size, 20);
  EXPECT_EQ(std::string(buf, 21), std::string(21, 'x'));
  size = 21;
  EXPECT_NO_THROW(Int64ToDecBufA(buf, size, std::numeric_limits<int64_t>::min()));
  // On success size is rewritten to the written length, 20.
  EXPECT_EQ(size, 20);

  // The 32-bit writers say it their own way.
  const auto expectTooSmall = [](auto&& aWrite) {
    try {
      aWrite();
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Buffer too small");
    }
  };
  char16_t w[3];
  size = 3;
  // "123" plus its terminator needs 4 slots, so 3 is too small; likewise 11 slots cannot hold the
  // 11 characters of the int32 minimum plus the '\0'.
  expectTooSmall([&] { Int32ToDecBufW(123, w, size); });
  size = 4;
  char16_t w4[4];
  EXPECT_EQ(UnicodeString(Int32ToDecBufW(123, w4, size)), u"123");
  size = 0;
  expectTooSmall([&] { Int32ToDecBufA(0, buf, size); });
  size = 11;
  expectTooSmall([&] { Int32ToDecBufA(std::numeric_limits<int32_t>::min(), buf, size); });
}

struct IntCase {
  const char16_t* text;
  bool ok;
  int64_t value;
};

// Leading white space (space, tab, CR, LF) is skipped but trailing text is not, a lone or doubled
// sign fails, any number of leading zeros is accepted, values outside int32 fail, and only ASCII
// digits count.
TEST(StrictParsers, Int32Table) {
  const IntCase cases[] = {
      {u" 42", true, 42},
      {u"42 ", false, 0},
      {u"+", false, 0},
      {u"-", false, 0},
      {u"", false, 0},
      {u"   ", false, 0},
      {u"-2147483648", true, -2147483648LL},
      {u"2147483647", true, 2147483647},
      {u"2147483648", false, 0},
      {u"-2147483649", false, 0},
      {u"-0", true, 0},
      {u"+17", true, 17},
      {u"0x10", false, 0},
      {u"1,000", false, 0},
      {u"+-1", false, 0},
      {u"\t\r\n7", true, 7},
      {u"00000000000000000012", true, 12},
      {u"99999999999999999999", false, 0},
      {u"\uff11", false, 0},  // full-width digit
  };
  for (const auto& c : cases) {
    const UnicodeString text = c.text;
    // -99 marks the output, which is checked only when parsing succeeds.
    int32_t v = -99;
    EXPECT_EQ(TryStrToInt32W(text.c_str(), v), c.ok) << NarrowUnicodeToAnsi(text);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
    v = -99;
    EXPECT_EQ(TryStrToInt32W(text, v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
    // The Ansi forms are run only for text that IsUnicodeBelow0402 accepts and that has no
    // full-width digit.
    if (IsUnicodeBelow0402(text) && text.find(u'\uff11') == UnicodeString::npos) {
      const AnsiString a = NarrowUnicodeToAnsi(text);
      v = -99;
      EXPECT_EQ(TryStrToInt32A(a.c_str(), v), c.ok) << a;
      if (c.ok) {
        EXPECT_EQ(v, c.value);
      }
      v = -99;
      // The length is explicit here, so the parser stops at a.size() rather than at a terminator.
      EXPECT_EQ(TryBufToInt32A(a.data(), static_cast<int32_t>(a.size()), v), c.ok) << a;
      if (c.ok) {
        EXPECT_EQ(v, c.value);
      }
    }
  }
}

// The same rules at 64-bit range: one past either limit fails, and any non-digit after the digits
// fails.
TEST(StrictParsers, Int64Table) {
  const IntCase cases[] = {
      {u"9223372036854775807", true, std::numeric_limits<int64_t>::max()},
      {u"-9223372036854775808", true, std::numeric_limits<int64_t>::min()},
      {u"9223372036854775808", false, 0},
      {u"-9223372036854775809", false, 0},
      {u" 1099511627776", true, 1LL << 40},
      {u"12a", false, 0},
  };
  for (const auto& c : cases) {
    const UnicodeString text = c.text;
    int64_t v = -99;
    EXPECT_EQ(TryStrToInt64W(text.c_str(), v), c.ok) << NarrowUnicodeToAnsi(text);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
    const AnsiString a = NarrowUnicodeToAnsi(text);
    v = -99;
    EXPECT_EQ(TryBufToInt64A(a.data(), static_cast<int32_t>(a.size()), v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
}

TEST(StrictParsers, BufferRangeEndsTheNumberAndEmbeddedZeroIsNotAnEnd) {
  int32_t v = 0;
  // Only the first 2 of 4 bytes are read, giving 12.
  EXPECT_TRUE(TryBufToInt32A("1234", 2, v));
  EXPECT_EQ(v, 12);
  EXPECT_FALSE(TryBufToInt32A("12", 0, v));
  // The embedded zero is read as a character inside the four-byte string, so the parse fails
  // instead of stopping at 12.
  EXPECT_FALSE(TryStrToInt32A(std::string("12\0" "3", 4), v));
  EXPECT_TRUE(TryStrToInt32A("12", v));
  EXPECT_EQ(v, 12);
}

TEST(StrictParsers, DigitsToUnsigned) {
  uint32_t v = 1;
  const char* text = "4294967295";
  // Returns a pointer just past the digits it read.
  EXPECT_EQ(DigitsBufToUInt32A(text, 10, v), text + 10);
  EXPECT_EQ(v, 4294967295u);
  DigitsBufToUInt32A("0007", 4, v);
  EXPECT_EQ(v, 7u);
  try {
    DigitsBufToUInt32A("12a", 3, v);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "Not digit character");
  }
  // No sign, space or letter is allowed; 4294967296 and 11 digits overflow uint32 and throw.
  EXPECT_THROW(DigitsBufToUInt32A(" 1", 2, v), EConvertError);
  EXPECT_THROW(DigitsBufToUInt32A("4294967296", 10, v), EConvertError);
  EXPECT_THROW(DigitsBufToUInt32A("99999999999", 11, v), EConvertError);
  v = 5;
  // An empty range yields 0.
  DigitsBufToUInt32A("", 0, v);
  EXPECT_EQ(v, 0u);
}

// Words are matched without regard to case (yes/on/t/true/y versus no/off/f/false/n); integers map
// to true when non-zero; surrounding spaces and prefixes such as "tru" fail.
TEST(Booleans, WordsAndNumbers) {
  struct Case {
    const char16_t* text;
    bool ok;
    bool value;
  } const cases[] = {
      {u"yes", true, true},  {u"On", true, true},     {u"t", true, true},     {u"TRUE", true, true},
      {u"y", true, true},    {u"0", true, false},     {u"2", true, true},     {u"-1", true, true},
      {u"no", true, false},  {u"Off", true, false},   {u"f", true, false},    {u"FALSE", true, false},
      {u"N", true, false},   {u" yes", false, false}, {u"yes ", false, false}, {u"", false, false},
      {u"maybe", false, false}, {u"tru", false, false},
  };
  for (const auto& c : cases) {
    // Starting from the opposite value proves the parser wrote the result.
    bool v = !c.value;
    EXPECT_EQ(TryStrToBool(c.text, v), c.ok) << NarrowUnicodeToAnsi(c.text);
    if (c.ok) {
      EXPECT_EQ(v, c.value) << NarrowUnicodeToAnsi(c.text);
    }
  }
  bool untouched = true;
  EXPECT_FALSE(TryStrToBool(u"junk", untouched));
  // On failure the output keeps its previous value.
  EXPECT_TRUE(untouched);
}

TEST(ByteHelpers, ControlCharsAndNonZero) {
  // Tab, DEL and 0x80 are not counted as control characters, but CR, NUL and 0x1F are; a length of
  // 0 checks nothing.
  EXPECT_FALSE(HasControlChars("a\tb\x7f\x80", 5));
  EXPECT_TRUE(HasControlChars("a\rb", 3));
  EXPECT_TRUE(HasControlChars(std::string("a\0", 2).data(), 2));
  EXPECT_TRUE(HasControlChars("\x1f", 1));
  EXPECT_FALSE(HasControlChars("\n", 0));
  const char zeros[9] = {};
  EXPECT_FALSE(IsBufferNonZero(zeros, 9));
  for (int i = 0; i < 9; ++i) {
    char b[9] = {};
    b[i] = 1;
    EXPECT_TRUE(IsBufferNonZero(b, 9)) << i;
    // A length of i stops just before the set byte, so the range is all zero.
    EXPECT_EQ(IsBufferNonZero(b, i), false);
  }
}

TEST(ByteHelpers, Trims) {
  EXPECT_EQ(TrimAnsi(" \t x y \r\n"), "x y");
  // Only bytes up to space are trimmed; 0xA0 counts as text, and the same holds for U+00A0 in
  // TrimLeftW.
  EXPECT_EQ(TrimAnsi("\xa0x\xa0"), "\xa0x\xa0");  // bytes above 32 are text
  EXPECT_EQ(TrimAnsi("   "), "");
  EXPECT_EQ(TrimLeftW(u"\t x \u00a0"), u"x \u00a0");
  EXPECT_EQ(TrimLeftW(u"\u00a0x"), u"\u00a0x");
  const char* text = "  ab  ";
  const char* p = text;
  int32_t len = 6;
  // Moves p past the two leading spaces and returns the new length, 2; the left-only trim keeps
  // the two trailing spaces, giving 4.
  EXPECT_EQ(TrimBufferRange(p, len), 2);
  EXPECT_EQ(p, text + 2);
  p = text;
  len = 6;
  EXPECT_EQ(TrimLeftBufferRange(p, len), 4);
  EXPECT_EQ(p, text + 2);
  p = text;
  len = 2;
  // A range of only spaces trims to length 0.
  EXPECT_EQ(TrimBufferRange(p, len), 0);
  EXPECT_EQ(CStrToAnsiStr("abc"), "abc");
  EXPECT_EQ(CStrToAnsiStr(nullptr), "");
  // Expects the host running the tests to support IPv6.
  EXPECT_TRUE(SystemSupportsIPv6());
}

struct Utf8Case {
  std::string bytes;
  UnicodeString text;
};

TEST(Utf8, DecodingReplacesInvalidPiecesAndBuildsSurrogatePairs) {
  const Utf8Case cases[] = {
      {"A\xff" "B", u"A\ufffdB"},
      {"caf\xc3\xa9", u"caf\u00e9"},
      {"\xe2\x82\xac", u"\u20ac"},
      {"\xf0\x9f\x98\x80", u"\U0001F600"},
      {"\xf4\x8f\xbf\xbf", u"\U0010FFFF"},
      {"\xf4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"},  // above U+10FFFF
      {"\xc0\xaf", u"\ufffd\ufffd"},                      // overlong
      {"\xe0\x80\xaf", u"\ufffd\ufffd\ufffd"},
      {"\xed\xa0\x80", u"\ufffd\ufffd\ufffd"},            // encoded surrogate
      {"\xe2\x82", u"\ufffd"},                            // cut at the end
      {"\xe2\x82" "A", u"\ufffdA"},
      {"\x80\x80", u"\ufffd\ufffd"},
      {"\xf0\x9f\x98" "\xe2\x82\xac", u"\ufffd\u20ac"},
      {std::string("a\0b", 3), UnicodeString(u"a\0b", 3)},
      {"", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8BufToUnicodeStr(c.bytes.data(), static_cast<int32_t>(c.bytes.size())), c.text)
        << BytesToHexA(c.bytes);
    EXPECT_EQ(Utf8StrToUnicodeStr(c.bytes), c.text);
    // All three decoders are expected to give the same result for every case.
    EXPECT_EQ(Utf8RawToUnicodeStr(c.bytes), c.text);
  }
}

TEST(Utf8, EncodingRoundTripsAndReplacesLoneSurrogates) {
  const UnicodeString text = u"a\u00e9\u20ac\U0001F600z";
  EXPECT_EQ(UnicodeStrToUtf8(text), "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z");
  EXPECT_EQ(Utf8StrToUnicodeStr(UnicodeStrToUtf8(text)), text);
  // A lone high or low surrogate is encoded as EF BF BD, the UTF-8 form of U+FFFD.
  EXPECT_EQ(UnicodeStrToUtf8(UnicodeString(1, char16_t(0xD800)) + u"x"), "\xef\xbf\xbdx");
  EXPECT_EQ(UnicodeStrToUtf8(UnicodeString(1, char16_t(0xDC00))), "\xef\xbf\xbd");
}

TEST(Utf8, LengthsAndPrefixes) {
  // Counted per UTF-16 unit: 1 + 2 + 3 = 6.
  EXPECT_EQ(Utf8LengthOfUnicode(u"a\u00e9\u20ac"), 6);
  EXPECT_EQ(Utf8LengthOfUnicode(u""), 0);
  // Each surrogate counted alone: never below the real length.
  EXPECT_GE(Utf8LengthOfUnicode(u"\U0001F600"), static_cast<int32_t>(UnicodeStrToUtf8(u"\U0001F600").size()));
  const std::string s = "a\xc3\xa9\xe2\x82\xac" "b";
  const int32_t len = static_cast<int32_t>(s.size());
  EXPECT_EQ(Utf8PrefixByteLength(s.data(), len, 0), 0);
  EXPECT_EQ(Utf8PrefixByteLength(s.data(), len, 1), 1);
  // Byte length of the first n characters: 'a' is 1, adding "é" gives 3, adding "€" gives 6, and
  // adding 'b' gives 7.
  EXPECT_EQ(Utf8PrefixByteLength(s.data(), len, 2), 3);
  EXPECT_EQ(Utf8PrefixByteLength(s.data(), len, 3), 6);
  EXPECT_EQ(Utf8PrefixByteLength(s.data(), len, 4), 7);
  // Counts past the end are capped at the buffer length; negative counts give 0.
  EXPECT_EQ(Utf8PrefixByteLength(s.data(), len, 500), 7);
  EXPECT_EQ(Utf8PrefixByteLength(s.data(), len, -1), 0);
}

TEST(Hex, EncodeUpperCase) {
  // Upper-case digits; a null pointer or a zero length gives an empty string.
  EXPECT_EQ(BytesToHexA("\x00\x4a\xff\x10", 4), "004AFF10");
  EXPECT_EQ(BytesToHexA("x", 0), "");
  EXPECT_EQ(BytesToHexA(nullptr, 3), "");
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  const AnsiString hex = BytesToHexA(all);
  ASSERT_EQ(hex.size(), 512u);
  EXPECT_EQ(hex.substr(0x9b * 2, 2), "9B");
  EXPECT_EQ(HexToAnsi(WidenAnsiToUnicode(hex)), all);
  // The decoder also accepts lower-case digits, so both forms round-trip all 256 byte values.
  EXPECT_EQ(HexToAnsi(WidenAnsiToUnicode(AsciiLowerCaseAnsi(hex))), all);
}

TEST(Hex, DecodeErrors) {
  EXPECT_EQ(HexToAnsi(u"4a4B"), "\x4a\x4b");
  EXPECT_EQ(HexToAnsi(u""), "");
  try {
    // Three digits cannot form whole bytes.
    HexToAnsi(u"ABC");
    FAIL();
  } catch (const EInvalidHexLengthError& e) {
    EXPECT_STREQ(e.what(), "Invalid HEX length");
  }
  // The ASCII neighbours just outside the digit and letter ranges ('/', ':', '@', '`'), letters
  // past F, a space and a non-ASCII digit are all rejected.
  for (const char16_t* bad : {u"0G", u"g0", u" 0", u"0\u0660", u"/0", u":0", u"@0", u"`0"}) {
    try {
      HexToAnsi(bad);
      FAIL() << NarrowUnicodeToAnsi(bad);
    } catch (const EInvalidHexCharacterError& e) {
      EXPECT_STREQ(e.what(), "Invalid HEX character");
    }
  }
  EXPECT_THROW(HexToAnsi(u"zz"), EConvertError);  // the hex errors are conversion errors
}

TEST(Hex, TryHexToUInt32Table) {
  struct Case {
    const char16_t* text;
    bool ok;
    uint32_t value;
  } const cases[] = {
      {u"FFFFFFFF", true, 0xFFFFFFFFu}, {u"100000000", false, 0}, {u"0000000012", true, 0x12},
      {u"  1a", true, 0x1A},           {u"1a ", false, 0},       {u"", false, 0},
      {u"  ", false, 0},               {u"0x1", false, 0},       {u"fffffff", true, 0x0FFFFFFF},
  };
  for (const auto& c : cases) {
    uint32_t v = 77;
    EXPECT_EQ(TryHexToUInt32W(c.text, v), c.ok) << NarrowUnicodeToAnsi(c.text);
    // The output changes only on success.
    EXPECT_EQ(v, c.ok ? c.value : 77u);
  }
}

TEST(Hex, StreamsDecodeLongTextInPieces) {
  // Long enough to cross both the 32768-digit and the 8192-digit piece sizes.
  std::string bytes;
  // 40000 bytes give 80000 hex digits.
  for (int i = 0; i < 40000; ++i) bytes.push_back(static_cast<char>((i * 7 + i / 256) & 0xFF));
  const UnicodeString hex = WidenAnsiToUnicode(BytesToHexA(bytes));
  std::ostringstream plain;
  HexToStream(hex.data(), static_cast<int32_t>(hex.size()), plain);
  EXPECT_EQ(plain.str(), bytes);

  UnicodeString spaced;
  for (size_t i = 0; i < hex.size(); ++i) {
    spaced.push_back(i % 3 == 0 ? AsciiLowerChar(hex[i]) : hex[i]);
    if (i % 64 == 63) spaced += u"\r\n";
    if (i % 7 == 0) spaced += u" \t";
  }
  std::ostringstream text;
  // The text decoder skips spaces, tabs and line breaks and accepts mixed case.
  HexTextToStream(spaced.data(), static_cast<int32_t>(spaced.size()), text);
  EXPECT_EQ(text.str(), bytes);

  std::ostringstream bad;
  // After the space is skipped, "4A4" leaves three digits; U+00A0 is not skipped and counts as a
  // bad character.
  EXPECT_THROW(HexTextToStream(u"4A 4", 4, bad), EInvalidHexLengthError);
  EXPECT_THROW(HexTextToStream(u"4A\u00a04B", 5, bad), EInvalidHexCharacterError);
  EXPECT_THROW(HexToStream(u"4A4", 3, bad), EInvalidHexLengthError);
}

TEST(Hex, NormalizeAndRemoveWhiteSpace) {
  const UnicodeString src = u" a\tb\r\nC1\u00a0";
  char16_t dst[16];
  // Removes space, tab, CR, LF and also U+00A0, and returns the end of the output.
  EXPECT_EQ(RemoveWhiteSpaceBufW(dst, src.data(), static_cast<int32_t>(src.size())), dst + 4);
  EXPECT_EQ(UnicodeString(dst, 4), u"abC1");
  const UnicodeString hex = u" a\tb\r\nC1";
  // Removes white space, upper-cases the digits and returns the count; U+00A0 is not removed here,
  // so it throws.
  EXPECT_EQ(NormalizeHexBufW(dst, hex.data(), static_cast<int32_t>(hex.size())), 4);
  EXPECT_EQ(UnicodeString(dst, 4), u"ABC1");
  EXPECT_THROW(NormalizeHexBufW(dst, src.data(), static_cast<int32_t>(src.size())), EInvalidHexCharacterError);
}

// Runs the body with TZ set to Zone and restores the previous zone.
class TimeZoneScope {
 public:
  explicit TimeZoneScope(const char* Zone) {
    // Remembers whether TZ was set and its value, so the destructor can restore or unset it.
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", Zone, 1);
    // tzset is needed so the C time functions read the changed TZ.
    tzset();
  }
  ~TimeZoneScope() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(Dates, EncodeDecodeAndFormats) {
  TDateTime d = 0, t = 0;
  ASSERT_TRUE(TryEncodeDate(1970, 1, 1, d));
  // TDateTime counts days from 1899-12-30, so 1970-01-01 is day 25569.
  EXPECT_EQ(d, 25569.0);
  ASSERT_TRUE(TryEncodeDate(1899, 12, 30, d));
  EXPECT_EQ(d, 0.0);
  EXPECT_TRUE(TryEncodeDate(2024, 2, 29, d));
  EXPECT_FALSE(TryEncodeDate(2023, 2, 29, d));
  // 1900 is not a leap year and 2000 is.
  EXPECT_FALSE(TryEncodeDate(1900, 2, 29, d));
  EXPECT_TRUE(TryEncodeDate(2000, 2, 29, d));
  EXPECT_FALSE(TryEncodeDate(2022, 13, 1, d));
  // Year 0, hour 24 and minute 60 are out of range.
  EXPECT_FALSE(TryEncodeDate(0, 1, 1, d));
  EXPECT_FALSE(TryEncodeTime(24, 0, 0, 0, t));
  EXPECT_FALSE(TryEncodeTime(0, 60, 0, 0, t));

  ASSERT_TRUE(TryEncodeDate(2022, 11, 9, d));
  ASSERT_TRUE(TryEncodeTime(7, 5, 3, 9, t));
  const TDateTime dt = d + t;
  EXPECT_EQ(FormatTimeHMSZ(dt), u"07:05:03.009");
  EXPECT_EQ(FormatDateTimeCompactW(dt), u"20221109070503");
  EXPECT_EQ(FormatDateTimeCompactA(dt), "20221109070503");
  EXPECT_EQ(FormatDateTimeCompactMsW(dt), u"20221109070503009");
  EXPECT_EQ(FormatDateTimeCompactMsA(dt), "20221109070503009");
  EXPECT_EQ(FormatDateTimeDashedW(dt), u"2022-11-09 07:05:03");
  // A time a hair before midnight rounds to the next day, not to 24:00.
  ASSERT_TRUE(TryEncodeTime(23, 59, 59, 999, t));
  // 999.4 ms rounds down to 999 and stays on the same day.
  EXPECT_EQ(FormatDateTimeCompactMsA(d + t + 0.4 / MSecsPerDay), "20221109235959999");
  // 0.2 ms before midnight rounds up to the next day.
  EXPECT_EQ(FormatDateTimeCompactA(d + 1.0 - 0.2 / MSecsPerDay), "20221110000000");
}

TEST(Dates, CompactStampsOrderAsText) {
  TDateTime a = 0, b = 0, t = 0;
  ASSERT_TRUE(TryEncodeDate(2022, 9, 30, a));
  ASSERT_TRUE(TryEncodeTime(23, 0, 0, 0, t));
  a += t;
  ASSERT_TRUE(TryEncodeDate(2022, 10, 1, b));
  // Compact stamps are zero-padded, so text order matches time order: "20220930230000" sorts
  // before "20221001000000".
  EXPECT_LT(FormatDateTimeCompactA(a), FormatDateTimeCompactA(b));
}

TEST(Dates, ParserTable) {
  struct Case {
    const char* text;
    int32_t error;
    // Accepted cases expect error 0 and give this stamp; rejected cases expect the listed error
    // code.
    const char* stampMs;  // expected YYYYMMDDhhmmsszzz when accepted
  } const cases[] = {
      {"20221111102030", 0, "20221111102030000"},
      {"2022-11-11 10:20:30", 0, "20221111102030000"},
      {"2022.11.11T10:20:30.250Z", 0, "20221111102030250"},
      {"x2022/11/11-10:20:30 trailing text", 0, "20221111102030000"},
      {"2022-11-11 10:20:30.1234567890123456", 0, "20221111102030123"},
      {"2022-13-01 00:00:00", 1, nullptr},
      {"2022-11-11 25:00:00", 12, nullptr},
      {"2022-02-30 00:00:00", 1, nullptr},
      {"2022-11-11 10:20", 17, nullptr},
      {"2022-1-11 10:20:30", 6, nullptr},
      {"", 1, nullptr},
      {"2022-11-11 10:20:30.5 7", 23, nullptr},
  };
  for (const auto& c : cases) {
    TDateTime dt = -1;
    int32_t err = -1;
    ParseDateTimeBufA(c.text, static_cast<int32_t>(std::strlen(c.text)), dt, err);
    EXPECT_EQ(err, c.error) << c.text;
    if (c.stampMs) {
      EXPECT_EQ(FormatDateTimeCompactMsA(dt), c.stampMs) << c.text;
    }
    TDateTime viaTry = -1;
    // The Try form succeeds exactly when the buffer parser reports error 0.
    EXPECT_EQ(TryParseDateTimeA(c.text, viaTry), c.error == 0) << c.text;
  }
}

TEST(TimeZone, BiasIsThatOfTheMomentConverted) {
  // Central European time: one hour east of UTC in winter, two in summer.
  TimeZoneScope zone("CET-1CEST,M3.5.0,M10.5.0/3");
  // 2022-01-15 12:00:00 UTC (winter) and 2022-07-15 12:00:00 UTC (summer).
  const int64_t winter = 1642248000, summer = 1657886400;
  // The bias is UTC minus local time, so zones east of UTC are negative, and it follows the moment
  // given, not the current date.
  EXPECT_EQ(GetTimeZoneBiasSecondsAt(winter), -3600);
  EXPECT_EQ(GetTimeZoneBiasSecondsAt(summer), -7200);
  EXPECT_EQ(FormatDateTimeDashedW(UnixTimeToLocalDateTime(winter)), u"2022-01-15 13:00:00");
  EXPECT_EQ(FormatDateTimeDashedW(UnixTimeToLocalDateTime(summer)), u"2022-07-15 14:00:00");
  // This form applies the given bias in days (-3600 / 86400) to the Unix time.
  EXPECT_EQ(FormatDateTimeDashedW(UnixTimeToLocalDateTime(-3600 / 86400.0, winter)), u"2022-01-15 13:00:00");
  const int32_t now = GetTimeZoneBiasSeconds();
  EXPECT_TRUE(now == -3600 || now == -7200);
  // The day and second forms of the bias are expected to agree.
  EXPECT_DOUBLE_EQ(GetTimeZoneBiasDays() * 86400.0, GetTimeZoneBiasSeconds());
}

TEST(TimeZone, NowIsLocalTime) {
  TimeZoneScope zone("UTC0");
  const TDateTime now = NowLocalDateTime();
  // Under UTC, local time is Unix seconds / 86400 plus UnixDateDelta; 5 seconds are allowed for
  // the two clock reads.
  const double expected = static_cast<double>(std::time(nullptr)) / 86400.0 + UnixDateDelta;
  EXPECT_NEAR(now, expected, 5.0 / 86400.0);
}

}  // namespace
}  // namespace qev
