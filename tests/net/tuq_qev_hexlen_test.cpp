/*
 * Tests the hex length prefix encoding. A value of 0..127 is two hex digits, and a larger value is
 * a marker byte 0x80+n followed by n value bytes, all in hex. DecodeHexLenPrefix reads up to an
 * end pointer, ReadHexVarNumber reads against a remaining count, and ReadHexLenPrefix also
 * requires the announced length to fit in what remains. A random test feeds truncated heap buffers
 * to all three readers to check that they stay in bounds.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "net/tuq_qev_hexlen.h"

namespace qev {
namespace {

// For example, 300 is 0x12C and needs two bytes, so it becomes marker 82 followed by 012C. The
// two-digit form ends at 127.
TEST(HexLen, PrefixBoundaries) {
  const struct {
    uint32_t value;
    const char* text;
  } cases[] = {
      {0, "00"},           {127, "7F"},         {128, "8180"},           {255, "81FF"},
      {256, "820100"},     {300, "82012C"},     {65535, "82FFFF"},       {65536, "83010000"},
      {70000, "83011170"}, {16777215, "83FFFFFF"}, {16777216, "8401000000"}, {4294967295u, "84FFFFFFFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HexLenPrefix(c.value), c.text) << c.value;
    // Every written form reads back through both number readers.
    const std::string s = c.text;
    const char* p = s.data();
    uint32_t v = 0;
    ASSERT_TRUE(DecodeHexLenPrefix(p, s.data() + s.size(), v)) << c.text;
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(p, s.data() + s.size());
    p = s.data();
    // ReadHexVarNumber counts down the remaining bytes, so a full read leaves 0.
    int32_t rem = static_cast<int32_t>(s.size());
    ASSERT_TRUE(ReadHexVarNumber(p, rem, v)) << c.text;
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(rem, 0);
  }
}

TEST(HexLen, Fields) {
  // A field is the tag character, the length prefix and the bytes. An empty value gives no field
  // at all.
  EXPECT_EQ(EncodeHexLenField('0', "abc"), "003abc");
  EXPECT_EQ(EncodeHexLenField('0', ""), "");
  EXPECT_EQ(EncodeHexLenUtf8Field('5', u""), "");
  // The length counts UTF-8 bytes: U+00E9 takes two, so the prefix is 02.
  EXPECT_EQ(EncodeHexLenUtf8Field('5', u"\u00e9"), "502\xC3\xA9");
  EXPECT_EQ(EncodeHexLenString(std::string(128, 'x')), "8180" + std::string(128, 'x'));
}

// On a refusal the pointer must not move. On success, rem is what follows the prefix, for example
// 3 after "03" in "03abc".
TEST(HexLen, LengthReaderBounds) {
  const struct {
    const char* text;
    bool ok;
    uint32_t len;
    int32_t remainingAfter;
  } cases[] = {
      {"03abc", true, 3, 3},
      {"05abc", false, 0, 0},  // announced more than present
      {"80", false, 0, 0},     // marker without value bytes
      {"8180", false, 0, 0},   // 128 announced, nothing present
      {"81", false, 0, 0},     // value bytes missing
      {"0", false, 0, 0},
      {"", false, 0, 0},
      {"zz", false, 0, 0},
      {"00", true, 0, 0},
      {"8201", false, 0, 0},
      {"85FFFFFFFFFF", false, 0, 0},  // does not fit 32 bits
      {"0a0123456789", true, 10, 10},
  };
  for (const auto& c : cases) {
    const std::string s = c.text;
    const char* p = s.data();
    int32_t rem = static_cast<int32_t>(s.size());
    uint32_t len = 0;
    EXPECT_EQ(ReadHexLenPrefix(p, rem, len), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(len, c.len) << c.text;
      EXPECT_EQ(rem, c.remainingAfter) << c.text;
    } else {
      EXPECT_EQ(p, s.data()) << c.text;
    }
  }
}

// As a plain number, a bare 80 marker with no value bytes reads as 128, although ReadHexLenPrefix
// refuses it as a length.
TEST(HexLen, NumberReadersTake80AsValue) {
  const std::string s = "80";
  const char* p = s.data();
  uint32_t v = 0;
  ASSERT_TRUE(DecodeHexLenPrefix(p, s.data() + 2, v));
  EXPECT_EQ(v, 128u);
  p = s.data();
  int32_t rem = 2;
  ASSERT_TRUE(ReadHexVarNumberCmd(p, rem, v));
  EXPECT_EQ(v, 128u);
  // The bounded decoder refuses a marker whose bytes lie past the end.
  const std::string t = "83FFFF";
  p = t.data();
  EXPECT_FALSE(DecodeHexLenPrefix(p, t.data() + t.size(), v));
  p = t.data();
  rem = 6;
  EXPECT_FALSE(ReadHexVarNumber(p, rem, v));
  // Leading zero bytes are accepted; a fifth significant byte is refused.
  const std::string u = "850000000001";
  p = u.data();
  rem = static_cast<int32_t>(u.size());
  ASSERT_TRUE(ReadHexVarNumber(p, rem, v));
  EXPECT_EQ(v, 1u);
  const std::string w = "850100000000";
  p = w.data();
  rem = static_cast<int32_t>(w.size());
  EXPECT_FALSE(ReadHexVarNumber(p, rem, v));
}

// Empty input gives 0, either letter case is accepted, and leading zeros may go past eight digits.
// A non-hex digit returns false, but overflow throws EIntOverflow instead.
TEST(HexLen, HexBytesToUInt32) {
  uint32_t v = 7;
  EXPECT_TRUE(HexBytesToUInt32("", 0, v));
  EXPECT_EQ(v, 0u);
  EXPECT_TRUE(HexBytesToUInt32("FFFFffff", 8, v));
  EXPECT_EQ(v, 4294967295u);
  EXPECT_TRUE(HexBytesToUInt32("000000001", 9, v));
  EXPECT_EQ(v, 1u);
  EXPECT_FALSE(HexBytesToUInt32("1g", 2, v));
  try {
    HexBytesToUInt32("100000000", 9, v);
    FAIL();
  } catch (const EIntOverflow& e) {
    EXPECT_STREQ(e.what(), "Integer overflow");
  }
}

// Random and truncated input: each reader stays inside its buffer (ASan
// watches the heap copy) and never claims more than was there.
TEST(HexLen, RandomInputStaysInBounds) {
  std::mt19937 rng(12345);
  const char alphabet[] = "0123456789ABCDEFabcdef8x";
  for (int iter = 0; iter < 20000; ++iter) {
    const size_t n = rng() % 14;
    // The buffer is at least one byte so that n of 0 still gives a valid pointer. It is otherwise
    // exactly n bytes so that ASan can catch any read past the end.
    std::unique_ptr<char[]> buf(new char[n ? n : 1]);
    for (size_t i = 0; i < n; ++i) buf[i] = alphabet[rng() % (sizeof(alphabet) - 1)];
    const char* end = buf.get() + n;
    uint32_t v = 0;
    const char* p = buf.get();
    if (DecodeHexLenPrefix(p, end, v)) {
      EXPECT_LE(p, end);
    }
    p = buf.get();
    int32_t rem = static_cast<int32_t>(n);
    if (ReadHexLenPrefix(p, rem, v)) {
      EXPECT_GE(rem, 0);
      // A length that is accepted never exceeds the bytes left after the prefix.
      EXPECT_LE(v, static_cast<uint32_t>(rem));
      EXPECT_EQ(p + rem, end);
    }
    p = buf.get();
    rem = static_cast<int32_t>(n);
    if (ReadHexVarNumber(p, rem, v)) {
      EXPECT_GE(rem, 0);
      EXPECT_EQ(p + rem, end);
    }
  }
}

}  // namespace
}  // namespace qev
