/*
 * Checks the growable char buffer record. An empty record reads as an empty C string. Capacity
 * grows by a fixed rule in multiples of 16 and always leaves room for the terminator. The append
 * helpers write hex bytes, integers, tags and length-prefixed fields as text.
 */
#include "lib/tuq_faststr.h"

#include <gtest/gtest.h>

#include <string>

namespace qev {
namespace {

TEST(FastStringA, EmptyRecordIsValidAndTerminated) {
  FastStringA fs;
  EXPECT_EQ(fs.fs_Str, nullptr);
  EXPECT_STREQ(fs.c_str(), "");
  FastStrAddStr(fs, "");
  ASSERT_NE(fs.fs_Str, nullptr);
  EXPECT_EQ(fs.fs_Len, 0);
  EXPECT_EQ(fs.fs_Str[0], 0);
}

TEST(FastStringA, GrowthFollowsRuleAndKeepsContentAndTerminator) {
  FastStringA fs;
  std::string expect;
  for (int i = 0; i < 3000; ++i) {
    const int32_t before = fs.fs_All;
    const char c = static_cast<char>('a' + i % 26);
    FastStrAddChar(fs, c);
    expect.push_back(c);
    const int32_t n = fs.fs_Len;
    if (fs.fs_All != before) {
      // On growth, capacity becomes n + n/4 + 31 rounded down to a multiple of 16. The first char
      // gives (1 + 0 + 31) & ~15 = 32, and length 32 gives (32 + 8 + 31) & ~15 = 64.
      EXPECT_EQ(fs.fs_All, (n + n / 4 + 31) & ~15) << "at length " << n;
    }
    EXPECT_EQ(fs.fs_All % 16, 0);
    ASSERT_GE(fs.fs_All, n + 1);
    ASSERT_EQ(fs.fs_Str[n], 0);
  }
  EXPECT_EQ(fs.str(), expect);
  FastStrClear(fs);
  EXPECT_EQ(fs.view(), "");
  FastStrFree(fs);
  EXPECT_EQ(fs.fs_All, 0);
}

TEST(FastStringA, AppendsNumbersHexAndTags) {
  FastStringA fs;
  FastStrAddHexByte(fs, 0x0A);
  FastStrAddHexByte(fs, 0xFF);
  FastStrAddInt(fs, -2147483647 - 1);
  FastStrAddChar(fs, ' ');
  FastStrAddInt(fs, 0);
  FastStrAddTag(fs, "IP", "1.2.3.4");
  // Two- and three-letter tags are packed low byte first, so 'N' | 'T' << 8 writes NT. An empty
  // value still gets both the open and the close tag.
  FastStrAddTag2(fs, 'N' | ('T' << 8), "x");
  FastStrAddTag3(fs, 'A' | ('V' << 8) | ('R' << 16), "");
  EXPECT_EQ(fs.str(), "0AFF-2147483648 0<IP>1.2.3.4</IP><NT>x</NT><AVR></AVR>");
}

TEST(FastStringA, LengthPrefixedFieldsAtEveryLengthBoundary) {
  struct Case {
    size_t len;
    std::string prefix;
  } cases[] = {
      {0, "A00"},       {127, "A7F"},         {128, "A8180"},         {255, "A81FF"},
      {256, "A820100"}, {300, "A82012C"},     {65535, "A82FFFF"},     {65536, "A83010000"},
      {16777215, "A83FFFFFF"}, {16777216, "A8401000000"},
  };
  // A length below 128 is written as two hex digits. A longer length is written as 8 plus the
  // count of length bytes, followed by those bytes high first: 300 is 0x012C, so it becomes 82 01
  // 2C.
  for (const auto& c : cases) {
    FastStringA fs;
    const std::string value(c.len, 'v');
    FastStrAddLengthPrefixed(fs, 'A', value);
    ASSERT_EQ(static_cast<size_t>(fs.fs_Len), c.prefix.size() + c.len) << c.len;
    EXPECT_EQ(std::string(fs.c_str(), c.prefix.size()), c.prefix) << c.len;
    EXPECT_EQ(fs.view().substr(c.prefix.size()), value) << c.len;
  }
}

TEST(FastStringA, AppendOfItsOwnContentIsSafe) {
  FastStringA fs;
  FastStrAddStr(fs, "abc");
  // Each pass appends a view into the same buffer that the append may grow, doubling 3 up to 192.
  for (int i = 0; i < 6; ++i) FastStrAddStr(fs, fs.view());
  EXPECT_EQ(fs.fs_Len, 3 * 64);
  EXPECT_EQ(fs.view().substr(0, 6), "abcabc");
}

}  // namespace
}  // namespace qev
