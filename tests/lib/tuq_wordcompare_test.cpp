#include "lib/tuq_wordcompare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace qev {
namespace {

int Sign(int32_t v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

TEST(WordCompare, UnsignedAndSignedTable) {
  struct Case {
    std::string a, b;
    int32_t unsignedResult;
    int signedSign;
  } const cases[] = {
      {"abcdX", "abcdY", 0, 0},  // the bytes after the last whole word are not compared
      {"abcd", "abce", -1, -1},
      {"abcd", "abcdefgh", -4, -1},
      {"abcdefgh", "abcd", 4, 1},
      {"", "", 0, 0},
      {"abc", "xyz", 0, 0},
      {std::string("\0\0\0\x70", 4), std::string("\0\0\0\x90", 4), -1, 1},
      {std::string("\0\0\0\x20", 4), std::string("\0\0\0\xD0", 4), -1, 1},
      // Little-endian words: the last byte of a word weighs most.
      {std::string("\x02\0\0\0", 4), std::string("\x01\0\0\x01", 4), -1, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareAnsiWordsUnsigned(c.a, c.b), c.unsignedResult) << c.a << " / " << c.b;
    EXPECT_EQ(Sign(CompareAnsiWordsSigned(c.a, c.b)), c.signedSign) << c.a << " / " << c.b;
  }
}

TEST(WordCompare, GivesPaddedKeysAConsistentOrder) {
  // Zero-padded keys as a sorted list keeps them: sorting with either order
  // and searching back finds every key.
  std::vector<std::string> keys;
  for (const char* k : {"DL1ABC", "R3A", "\xd0\x9f\xd1\x80", "K1", "ZZZZZZZZ", "a", "DL1ABD", "\x80\x80"}) {
    std::string s = k;
    s.resize((s.size() + 3) / 4 * 4, '\0');
    keys.push_back(s);
  }
  for (auto cmp : {&CompareAnsiWordsUnsigned, &CompareAnsiWordsSigned}) {
    auto less = [cmp](const std::string& x, const std::string& y) { return cmp(x, y) < 0; };
    std::vector<std::string> sorted = keys;
    std::sort(sorted.begin(), sorted.end(), less);
    for (size_t i = 1; i < sorted.size(); ++i) EXPECT_LT(cmp(sorted[i - 1], sorted[i]), 0);
    for (const auto& k : keys) EXPECT_TRUE(std::binary_search(sorted.begin(), sorted.end(), k, less));
  }
}

}  // namespace
}  // namespace qev
