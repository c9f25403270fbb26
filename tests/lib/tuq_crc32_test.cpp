/*
 * Checks the CRC-32 routines against the standard check value and against zlib's crc32, both from
 * zero and from a nonzero seed. It also checks that a checksum can be continued across pieces, and
 * that UTF-16 text is hashed one unit at a time, low byte before high byte.
 */
#include "lib/tuq_crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

namespace qev {
namespace {

TEST(Crc32, StandardCheckValue) {
  Crc32BuildTable();
  EXPECT_EQ(Crc32Update(0, "123456789", 9), 0xCBF43926u);
  EXPECT_EQ(Crc32Update(0, "", 0), 0u);
  // A zero or negative length, or a null pointer, returns the running value unchanged.
  EXPECT_EQ(Crc32Update(0x1234u, "abc", 0), 0x1234u);
  EXPECT_EQ(Crc32Update(0x1234u, "abc", -1), 0x1234u);
  EXPECT_EQ(Crc32Update(0x1234u, nullptr, 5), 0x1234u);
}

TEST(Crc32, MatchesZlibAndContinuesAcrossPieces) {
  std::mt19937 rng(20221111);
  for (int len : {1, 3, 4, 7, 64, 65, 1000, 4097}) {
    std::string data(static_cast<size_t>(len), '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    const auto* bytes = reinterpret_cast<const Bytef*>(data.data());
    const uint32_t expected = static_cast<uint32_t>(crc32(0L, bytes, static_cast<uInt>(len)));
    EXPECT_EQ(Crc32Update(0, data.data(), len), expected) << len;
    const int cut = len / 3;
    // Passing the first piece's result as the seed for the second piece gives the whole-buffer
    // value. For len 1 the cut is 0, so the first piece is empty.
    EXPECT_EQ(Crc32Update(Crc32Update(0, data.data(), cut), data.data() + cut, len - cut), expected) << len;
    const uint32_t seeded = static_cast<uint32_t>(crc32(0xDEADBEEFL, bytes, static_cast<uInt>(len)));
    EXPECT_EQ(Crc32Update(0xDEADBEEFu, data.data(), len), seeded) << len;
  }
}

TEST(Crc32, UnicodeRunsOverLowThenHighByte) {
  const UnicodeString s = u"A\u0436\uFFFE";
  // Each UTF-16 unit contributes its low byte and then its high byte, so U+0436 becomes 36 04 and
  // U+FFFE becomes FE FF.
  const unsigned char bytes[] = {0x41, 0x00, 0x36, 0x04, 0xFE, 0xFF};
  const uint32_t expected = static_cast<uint32_t>(crc32(0L, bytes, sizeof bytes));
  EXPECT_EQ(Crc32UpdateUnicode(0, s), expected);
  EXPECT_EQ(Crc32UpdateUnicodeText(0, s), expected);
  EXPECT_EQ(Crc32UpdateUnicode(7, u""), 7u);
  EXPECT_EQ(Crc32UpdateUnicode(Crc32UpdateUnicode(0, u"A"), u"\u0436\uFFFE"), expected);
}

}  // namespace
}  // namespace qev
