/*
 * Tests TTuqBufferThreadUnSafe, a fixed-capacity byte ring. It checks how the asked size is
 * rounded, how writes and fills wrap past the physical end, and that peeks, scans and counts work
 * at offsets from the oldest unread byte. Failing calls must throw their own exception type and
 * leave the contents unchanged. When the buffer is emptied by reading all of it or by Clean, both
 * head and tail offsets are back at 0.
 */
#include "lib/tuq_ringbuf.h"

#include <gtest/gtest.h>

#include <string>

namespace qev {
namespace {

// Reads exactly n bytes into a string; a shortage raises the not-enough-data exception.
std::string Get(TTuqBufferThreadUnSafe& b, int32_t n) {
  std::string out(static_cast<size_t>(n), '\0');
  b.GetFromBuffer(out.data(), n);
  return out;
}

TEST(ByteRing, CapacityIsAtLeast8AndAMultipleOf8) {
  struct Case {
    int32_t asked, capacity;
  } const cases[] = {{5, 8}, {9, 16}, {8, 8}, {0, 8}, {-4, 8}, {16, 16}, {1281, 1288}};
  for (const auto& c : cases) {
    TTuqBufferThreadUnSafe b(c.asked);
    EXPECT_EQ(b.Capacity(), c.capacity) << c.asked;
    EXPECT_EQ(b.CanPutToBuffer(), c.capacity);
    EXPECT_EQ(b.Size(), 0);
  }
}

TEST(ByteRing, WrappedPutPeekScanAndGet) {
  TTuqBufferThreadUnSafe b(8);
  b.PutToBuffer("ABCDEF", 6);
  EXPECT_EQ(Get(b, 4), "ABCD");
  // After "ABCDEF" and four reads, head is 4 and tail 6; five bytes fill offsets 6 and 7, then 0
  // to 2, leaving tail at 3 and one free byte.
  b.PutToBuffer("ghijk", 5);  // 2 bytes to the end, 3 wrapped to the start
  EXPECT_EQ(b.Size(), 7);
  EXPECT_EQ(b.CanPutToBuffer(), 1);
  EXPECT_EQ(b.TailOffset(), 3);
  // Offset 0 is the oldest unread byte, stored physically at 4.
  EXPECT_EQ(b.PeekByte(0), 'E');
  EXPECT_EQ(b.PeekByte(6), 'k');
  EXPECT_EQ(b.ScanChar('j'), 5);  // written by the wrapped part
  EXPECT_EQ(b.ScanChar('E'), 0);
  // 'A' still sits in memory but was consumed, so the scan must not find it.
  EXPECT_EQ(b.ScanChar('A'), -1);  // consumed
  EXPECT_EQ(Get(b, 7), "EFghijk");
  EXPECT_EQ(b.Size(), 0);
  EXPECT_EQ(b.HeadOffset(), 0);
  EXPECT_EQ(b.TailOffset(), 0);
  EXPECT_EQ(b.ScanChar('E'), -1);
}

TEST(ByteRing, FullBufferAndErrorsChangeNothing) {
  TTuqBufferThreadUnSafe b(8);
  b.PutToBuffer("12345678", 8);
  EXPECT_EQ(b.CanPutToBuffer(), 0);
  try {
    b.PutToBuffer("x", 1);
    FAIL();
  } catch (const ETuqBufferNotEnoughtFreeSpace& e) {
    EXPECT_STREQ(e.what(), "Not enough free space in buffer");
  }
  // A fill that does not fit throws too, and the size stays 8.
  EXPECT_THROW(b.InsertFill(1, 0), ETuqBufferNotEnought);
  EXPECT_EQ(b.Size(), 8);
  EXPECT_THROW(b.GetFromBuffer(nullptr, 9), ETuqBufferNotEnoughtData);
  EXPECT_THROW(b.Skip(9), ETuqBufferNotEnoughtData);
  EXPECT_EQ(b.Size(), 8);
  try {
    // A negative offset is an invalid offset, whereas an offset equal to the size (8) is reported
    // as missing data.
    b.PeekByte(-1);
    FAIL();
  } catch (const ETuqBufferInvalidOffset& e) {
    EXPECT_STREQ(e.what(), "Invalid offset");
  }
  EXPECT_THROW(b.PeekByte(8), ETuqBufferNotEnoughtData);
  EXPECT_EQ(Get(b, 8), "12345678");

  try {
    Get(b, 1);
    FAIL();
  } catch (const ETuqBufferException& e) {
    EXPECT_STREQ(e.what(), "Not enough data in buffer");
  }
  // Zero or negative counts do nothing and throw nothing, even with a null pointer.
  b.PutToBuffer("x", 0);
  b.PutToBuffer(nullptr, -1);
  b.GetFromBuffer(nullptr, 0);
  EXPECT_EQ(b.Size(), 0);
}

TEST(ByteRing, FillSkipCountAndClean) {
  TTuqBufferThreadUnSafe b(16);
  b.PutToBuffer("abcdefghij", 10);
  // Skipping 8 moves head to 8; tail is 10.
  b.Skip(8);
  // Six newlines go to offsets 10–15 and four wrap to 0–3; the 'z' then lands at 4, for a size of
  // 2 + 10 + 1 = 13.
  b.InsertFill(10, '\n');  // wraps
  b.PutToBuffer("z", 1);
  EXPECT_EQ(b.Size(), 13);
  EXPECT_EQ(b.CountChar('\n'), 10);
  EXPECT_EQ(b.ScanChar('\n'), 2);
  EXPECT_EQ(b.ScanChar('z'), 12);
  EXPECT_EQ(b.CountChar('q'), 0);
  EXPECT_EQ(Get(b, 13), "ij" + std::string(10, '\n') + "z");
  b.PutToBuffer("abc", 3);
  b.Skip(1);
  b.Clean();
  EXPECT_EQ(b.Size(), 0);
  EXPECT_EQ(b.HeadOffset(), 0);
  EXPECT_EQ(b.TailOffset(), 0);
  EXPECT_EQ(b.ScanChar('b'), -1);
  uint8_t* where = nullptr;
  // With nothing stored, the pointer stays null.
  b.PreFetchFromBuffer(where, 4);
  EXPECT_EQ(where, nullptr);
}

}  // namespace
}  // namespace qev
