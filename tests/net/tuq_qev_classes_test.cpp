#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <random>
#include <set>

#include "lib/tuq_fileutils.h"
#include "net/tuq_qev_classes.h"
#include "tests/support/test_tools.h"

namespace qev {
namespace {

TEST(SortedAnsiStringList, AddFindDelete) {
  // Keys order as 32-bit words: "cc" padded is a smaller word than "aaaa".
  TQEVSortedAnsiStringList list(true);
  EXPECT_EQ(list.Capacity(), 64);
  EXPECT_EQ(list.AddObject(PadAnsiTo4("bbbb")), 0);
  EXPECT_EQ(list.AddObject(PadAnsiTo4("aaaa")), 0);
  EXPECT_EQ(list.AddObject(PadAnsiTo4("cc")), 0);
  try {
    list.AddObject(PadAnsiTo4("aaaa"));
    FAIL();
  } catch (const ETuqObjectDuplicateString& e) {
    EXPECT_STREQ(e.what(), "Duplicate string");
  }
  EXPECT_EQ(list.AddObjectIfNotExist(PadAnsiTo4("bbbb")), -3);
  EXPECT_EQ(list.Count(), 3);
  int32_t index = -1;
  EXPECT_FALSE(list.Find(PadAnsiTo4("bbbc"), index));
  EXPECT_EQ(index, 3);
  EXPECT_EQ(list.FindExact(PadAnsiTo4("aaaa")), 1);
  EXPECT_EQ(list.FindExact(PadAnsiTo4("zz")), -1);
  auto obj = std::make_shared<int>(5);
  list.PutObject(2, obj);
  EXPECT_EQ(list.FindObjectObj(PadAnsiTo4("bbbb")).get(), obj.get());
  EXPECT_EQ(list.IndexOfObject(obj.get()), 2);
  auto copy = list.Copy();
  list.Delete(0);
  EXPECT_EQ(list.Get(0), PadAnsiTo4("aaaa"));
  EXPECT_EQ(copy->Count(), 3);
  list.FreeObjects();
  EXPECT_EQ(list.GetObject(1), nullptr);
  EXPECT_EQ(copy->GetObject(2).get(), obj.get());
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Capacity(), 8);
}

TEST(SortedAnsiStringList, Padding) {
  EXPECT_EQ(PadAnsiTo4(""), "");
  EXPECT_EQ(PadAnsiTo4("abcd"), "abcd");
  EXPECT_EQ(PadAnsiTo4("abcde"), std::string("abcde\0\0\0", 8));
  EXPECT_EQ(PadBufTo4("xy", 0), "");
  EXPECT_EQ(PadBufTo4("xy", 2), std::string("xy\0\0", 4));
}

// Many random keys under both orders: the list stays sorted by its own
// comparison, holds each key once and grows past its first capacity.
TEST(SortedAnsiStringList, RandomKeysStayOrderedAndUnique) {
  for (const bool text : {true, false}) {
    TQEVSortedAnsiStringList list(text);
    std::mt19937 rng(7);
    std::set<std::string> keys;
    for (int i = 0; i < 2000; ++i) {
      std::string k(1 + rng() % 9, '\0');
      for (auto& c : k) c = static_cast<char>(rng() % 4 == 0 ? 0xF0 + rng() % 16 : 'a' + rng() % 3);
      k = PadAnsiTo4(k);
      const bool fresh = keys.insert(k).second;
      EXPECT_EQ(list.AddObjectIfNotExist(k) >= 0, fresh);
    }
    ASSERT_EQ(list.Count(), static_cast<int32_t>(keys.size()));
    for (const auto& k : keys) EXPECT_GE(list.FindExact(k), 0);
    for (int32_t i = 1; i < list.Count(); ++i) {
      int32_t at = -1;
      ASSERT_TRUE(list.Find(list.Get(i), at));
      EXPECT_EQ(at, i);
    }
  }
}

TEST(SortedAnsiStringList, LoadFile) {
  test::TTestTempDir dir;
  const std::string path = dir.File("ids.txt");
  test::WriteWholeFile(path, "\xEF\xBB\xBF" "first\r\n#x\r\n;x\r\n\r\n  second  \r\nsecond\r\nthird");
  TQEVSortedAnsiStringList list(true);
  FastStringA line;
  LoadSortedStringListFile(UnicodeString(path.begin(), path.end()), line, list);
  EXPECT_EQ(list.Count(), 3);
  EXPECT_GE(list.FindExact(PadAnsiTo4("first")), 0);
  EXPECT_GE(list.FindExact(PadAnsiTo4("second")), 0);
  EXPECT_GE(list.FindExact(PadAnsiTo4("third")), 0);

  // A control byte inside a line stops the reading; what came before stays.
  test::WriteWholeFile(path, "one\ntw\x01o\nthree\n");
  LoadSortedStringListFile(UnicodeString(path.begin(), path.end()), line, list);
  EXPECT_EQ(list.Count(), 1);

  const std::string missing = dir.File("none.txt");
  LoadSortedStringListFile(UnicodeString(missing.begin(), missing.end()), line, list);
  EXPECT_EQ(list.Count(), 0);

  // What stands there but cannot be read as a list raises (its caller
  // leaves it unused and says why), and leaves the list empty.
  test::WriteWholeFile(path, "one\n");
  LoadSortedStringListFile(UnicodeString(path.begin(), path.end()), line, list);
  EXPECT_EQ(list.Count(), 1);
  const std::string sub = dir.File("sub");
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  EXPECT_THROW(LoadSortedStringListFile(UnicodeString(sub.begin(), sub.end()), line, list), EFileException);
  EXPECT_EQ(list.Count(), 0);
}

}  // namespace
}  // namespace qev
