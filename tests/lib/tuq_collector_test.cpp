/*
 * Tests the line, block and wait collectors built on TCollectorBase, driving them with scripted,
 * flooding and loopback-socket sources. Each test starts one unit with a Start… call, then polls
 * CheckCollectorWithTick (or …WithNow) until it stops returning colr_NotReady. Between those calls
 * a source's public fields are changed to script what the next ReadData returns. Ticks are passed
 * explicitly, so time limits and counter wrap can be checked without waiting.
 */
#include "lib/tuq_collector_base.h"
#include "lib/tuq_collector_socket.h"

#include <sys/socket.h>

#include <unistd.h>

#include <cstring>
#include <deque>

#include <gtest/gtest.h>

#include "tests/support/loopback.h"
#include "tests/support/wait_until.h"

namespace qev {
namespace {

// A source fed by the test: chunks come out in order, then nothing, end
// of data or an error.
class TScriptedCollector : public TCollectorBase {
 public:
  using TCollectorBase::TCollectorBase;
  // Pending data, handed out front first; a chunk longer than the read buffer is spread over
  // several reads.
  std::deque<std::string> chunks;
  bool eof = false;
  bool error = false;
  // When non-zero, returned as the raw read result, ahead of everything else.
  int weird = 0;
  int reads = 0;

 protected:
  // Result precedence is: weird, then queued data, then end of data, then error; with none of them
  // set it reports a successful read of 0 bytes.
  int ReadData(uint8_t* aBuf, uint32_t aLen, uint32_t& aRead) override {
    ++reads;
    aRead = 0;
    if (weird) return weird;
    if (!chunks.empty()) {
      // A zero-length request reads nothing but still reports OK, leaving the chunk queued.
      if (aLen == 0) return COLLECTOR_READ_OK;
      std::string& c = chunks.front();
      aRead = static_cast<uint32_t>(std::min<size_t>(c.size(), aLen));
      std::memcpy(aBuf, c.data(), aRead);
      // Only the copied part is removed, so the tail of a chunk stays for the next read.
      c.erase(0, aRead);
      if (c.empty()) chunks.pop_front();
      return COLLECTOR_READ_OK;
    }
    if (eof) return COLLECTOR_READ_EOF;
    if (error) {
      // Records the code and text on the collector so ErrorCode() can report them after the read
      // fails.
      SetError(10053, "Software caused connection abort");
      return COLLECTOR_READ_ERROR;
    }
    return COLLECTOR_READ_OK;
  }
};

TEST(Collector, LinesAcrossReadsAndTheRestKept) {
  TScriptedCollector c(100);
  // A buffer of 100 is expected to be rounded up to 128 bytes.
  EXPECT_EQ(c.BufSize(), 128u);
  c.Timeout = COLLECTOR_NO_LIMIT;
  // The CR LF ends the first line at "AB"; "CD" stays in the buffer and starts the next line.
  c.chunks = {std::string("AB\r\nCD")};
  c.StartStringFromTick(0, 255);
  EXPECT_EQ(c.CheckCollectorWithTick(0), colr_Ready);
  EXPECT_EQ(c.f_String, "AB");
  EXPECT_EQ(c.Mode(), colm_None);
  c.StartStringFromTick(0, 255);
  EXPECT_EQ(c.CheckCollectorWithTick(0), colr_NotReady);
  // With COLLECTOR_NO_LIMIT, even a tick far past the start gives no timeout.
  EXPECT_EQ(c.CheckCollectorWithTick(999999), colr_NotReady);  // no limit
  // A unit is still running, so a second start is refused.
  EXPECT_THROW(c.StartStringFromTick(0, 255), ECollectorBusy);
  c.chunks = {"E", "F\nGH"};
  EXPECT_EQ(c.CheckCollectorWithTick(0), colr_Ready);
  // "CD" was kept, then "E" and "F" arrive in two reads; the bare LF ends the line and leaves
  // "GH".
  EXPECT_EQ(c.f_String, "CDEF");
  EXPECT_EQ(c.RemainNonCollectedBytesInLinearBuffer(), 2u);
  c.StartStringFromTick(0, 255);
  c.eof = true;
  // At end of data, a last line with no terminator is still handed out.
  EXPECT_EQ(c.CheckCollectorWithTick(0), colr_Ready);  // the unterminated last line
  EXPECT_EQ(c.f_String, "GH");
  EXPECT_TRUE(c.Eof());
  c.StartStringFromTick(0, 255);
  // Only after the last line has been consumed does end of data show as colr_EOF.
  EXPECT_EQ(c.CheckCollectorWithTick(0), colr_EOF);
  EXPECT_EQ(c.CollectorReadCounter, 11u);
}

TEST(Collector, TooLongLinesByMode) {
  // 300 characters, well over the 255 limit used below, then a short line that must survive
  // intact.
  const std::string line = std::string(300, 'x') + "\r\nnext\n";
  {
    TScriptedCollector c(1000);
    c.chunks = {line};
    c.StringExceededLengthMode = ceslm_Result;
    c.StartStringFromTick(0, 255);
    // In ceslm_Result mode the overflow is reported as a result, and the unit keeps running.
    EXPECT_EQ(c.CheckCollectorWithTick(0), colr_ExceededStringLength);
    EXPECT_EQ(c.Mode(), colm_String);  // still running
  }
  {
    TScriptedCollector c(128);  // the line arrives in several reads
    c.chunks = {line};
    c.StartStringFromTick(0, 255);
    // In the default mode the line is cut to 255 characters and flagged, and its excess up to the
    // terminator is dropped, so the next line comes out whole.
    EXPECT_EQ(c.CheckCollectorWithTick(0), colr_Ready);
    EXPECT_EQ(c.f_String, std::string(255, 'x'));
    EXPECT_TRUE(c.StringLengthExceeded());
    c.StartStringFromTick(0, 255);
    EXPECT_EQ(c.CheckCollectorWithTick(0), colr_Ready);
    EXPECT_EQ(c.f_String, "next");
    // The flag describes only the last line, so it is clear again for "next".
    EXPECT_FALSE(c.StringLengthExceeded());
  }
  {
    TScriptedCollector c(1000);
    c.chunks = {line};
    c.StringExceededLengthMode = ceslm_Exception;
    c.StartStringFromTick(0, 255);
    EXPECT_THROW(c.CheckCollectorWithTick(0), ECollectorExceededStringLength);
  }
  for (auto mode : {ceslm_Flag, ceslm_Result}) {
    TScriptedCollector c(256);
    c.StringExceededLengthMode = mode;
    // 400 'y's across two reads in a 256-byte buffer, then "ok"; the limit of 100 forces the
    // overflow path for a buffered string.
    c.chunks = {std::string(200, 'y'), std::string(200, 'y') + "\nok\r\n"};
    c.StartBufStringFromTick(100, 0);
    const auto r = c.CheckCollectorWithTick(0);
    if (mode == ceslm_Result) {
      EXPECT_EQ(r, colr_ExceededStringLength);
      continue;
    }
    ASSERT_EQ(r, colr_Ready);
    EXPECT_EQ(c.BufData(), std::string(100, 'y'));
    EXPECT_TRUE(c.StringLengthExceeded());
    // Starts and checks in one call; the dropped excess does not leak into "ok".
    EXPECT_EQ(c.StartBufStringAndCheck(100, 0), colr_Ready);
    EXPECT_EQ(c.BufData(), "ok");
  }
}

TEST(Collector, BlocksAndBufferedBlocks) {
  TScriptedCollector c(128);
  c.Timeout = COLLECTOR_NO_LIMIT;
  c.chunks = {"0123", "456789abc"};
  char block[8] = {};
  // Six bytes are copied into the caller's array across both chunks, leaving "6789abc" buffered.
  c.StartBinaryFromTick(block, 6, 0);
  EXPECT_EQ(c.CheckCollectorWithTick(0), colr_Ready);
  EXPECT_EQ(c.BinSize(), 6u);
  EXPECT_EQ(std::string(block, 6), "012345");
  c.StartBufBinaryFromTick(3, 0);
  EXPECT_EQ(c.CheckCollectorWithTick(0), colr_Ready);
  EXPECT_EQ(c.BufData(), "678");
  // Only "9abc" (4 bytes) remains, so a 5-byte block cannot finish yet.
  c.NextBufBinary(5);
  EXPECT_EQ(c.CheckCollectorWithTick(0), colr_NotReady);
  c.eof = true;
  // A buffered block cut short by end of data ends as colr_EOF, whereas the unbuffered block below
  // returns Ready with its shorter length.
  EXPECT_EQ(c.CheckCollectorWithTick(0), colr_EOF);
  // 129 exceeds the 128-byte buffer.
  EXPECT_THROW(c.StartBufBinaryFromNow(129), ECollectorSizeTooBig);
  try {
    // A 127-character buffered string is also refused with a 128-byte buffer.
    c.StartBufStringFromNow(127);
    FAIL();
  } catch (const ECollectorSizeTooBig& e) {
    EXPECT_STREQ(e.what(), "Size too big");
  }
  // A partial block at the end of data is handed out with its length.
  TScriptedCollector d(128);
  d.chunks = {"xy"};
  d.eof = true;
  d.StartBinaryFromTick(block, 6, 0);
  EXPECT_EQ(d.CheckCollectorWithTick(0), colr_Ready);
  EXPECT_EQ(d.BinSize(), 2u);
}

TEST(Collector, FastStringGrowsAndEndsWithZero) {
  TScriptedCollector c(128);
  FastStringA fs;
  const std::string longLine(1000, 'z');
  c.chunks = {longLine.substr(0, 500), longLine.substr(500) + "\r\n"};
  // The 1000-character line is larger than the 128-byte buffer, so the fast string must grow to
  // take it.
  c.StartFastStringFromTick(fs, 5000, 0);
  EXPECT_EQ(c.CheckCollectorWithTick(0), colr_Ready);
  EXPECT_EQ(fs.str(), longLine);
  // The text is kept zero-terminated, so capacity has room for one more character than the length.
  EXPECT_EQ(fs.fs_Str[fs.fs_Len], 0);
  EXPECT_GE(fs.fs_All, fs.fs_Len + 1);
}

TEST(Collector, TimeLimitsAndErrors) {
  TScriptedCollector c(128);
  c.Timeout = 5000;
  c.StartStringFromTick(1000, 100);
  EXPECT_EQ(c.CheckCollectorWithTick(1000), colr_NotReady);
  // The limit ends at 1000 + 5000 = 6000, so 3000 ticks remain at tick 3000.
  EXPECT_EQ(c.RemainWaitFromTheTick(3000), 3000);
  EXPECT_FALSE(c.IsTimeout(5999));
  EXPECT_EQ(c.CheckCollectorWithTick(5999), colr_NotReady);
  // Timing out ends the unit, so Mode() drops back to colm_None.
  EXPECT_EQ(c.CheckCollectorWithTick(6000), colr_Timeout);
  EXPECT_EQ(c.Mode(), colm_None);
  EXPECT_EQ(c.RemainWaitFromTheTick(6000), 0);
  EXPECT_TRUE(c.IsTimeout(6000));
  // A series of units shares one limit.
  c.StartStringFromTick(0xFFFFFF00u, 100);  // across the wrap
  c.chunks = {"a\n"};
  EXPECT_EQ(c.CheckCollectorWithTick(0xFFFFFF00u), colr_Ready);
  // NextString keeps the first start tick, so the whole series shares one limit.
  c.NextString(100);
  // Unsigned wrap: 0x1000 − 0xFFFFFF00 = 0x1100 = 4352 ticks, under 5000; at 0x1400 it is 0x1500 =
  // 5376, which is over.
  EXPECT_EQ(c.CheckCollectorWithTick(0x1000u), colr_NotReady);
  EXPECT_EQ(c.CheckCollectorWithTick(0x1400u), colr_Timeout);
  // With a limit of 0 a check that cannot finish at once times out.
  c.Timeout = 0;
  c.StartWaitFromTick(0);
  EXPECT_EQ(c.CheckCollectorWithTick(0), colr_Timeout);
  c.Timeout = COLLECTOR_NO_LIMIT;
  c.StartWaitFromTick(0);
  // Without a limit, the remaining wait is reported as -1.
  EXPECT_EQ(c.RemainWaitFromTheTick(12345), -1);
  c.error = true;
  EXPECT_EQ(c.CheckCollectorWithTick(0), colr_Error);
  c.StartStringFromTick(0, 10);
  // The error recorded by the earlier read persists, so a new unit also fails at once, with the
  // stored code.
  EXPECT_EQ(c.CheckCollectorWithTick(0), colr_Error);
  EXPECT_EQ(c.ErrorCode(), 10053);
  EXPECT_EQ(c.LastCheckResult(), colr_Error);
  c.error = false;
  c.weird = 7;
  c.StartStringFromTick(0, 10);
  try {
    // A read result outside the known codes raises a plain Exception.
    c.CheckCollectorWithTick(0);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Unknown collector read result {1}");
  }
  c.Clear();
  char b[4];
  c.StartBinaryFromTick(b, 4, 0);
  // Clear() does not reset the source's weird field, so a binary read hits the same unknown
  // result.
  EXPECT_THROW(c.CheckCollectorWithTick(0), Exception);
}

// A source that never runs dry: a peer flooding one endless line.
class TFloodCollector : public TCollectorBase {
 public:
  using TCollectorBase::TCollectorBase;
  // 16 MiB of 'x' with no line terminator; at 128 bytes per read, draining it all would take
  // 131072 reads.
  uint64_t budget = 16u * 1024u * 1024u;
  int reads = 0;

 protected:
  int ReadData(uint8_t* aBuf, uint32_t aLen, uint32_t& aRead) override {
    ++reads;
    aRead = static_cast<uint32_t>(std::min<uint64_t>(aLen, budget));
    std::memset(aBuf, 'x', aRead);
    budget -= aRead;
    return COLLECTOR_READ_OK;
  }
};

TEST(Collector, FloodedLineBeingDroppedStillEndsByTheTimeLimit) {
  for (TCollectorMode mode : {colm_String, colm_FastStr, colm_BufString}) {
    TFloodCollector c(128);
    c.Timeout = 5000;
    FastStringA fs;
    if (mode == colm_String) c.StartStringFromTick(1000, 100);
    if (mode == colm_FastStr) c.StartFastStringFromTick(fs, 100, 1000);
    if (mode == colm_BufString) c.StartBufStringFromTick(100, 1000);
    EXPECT_EQ(c.CheckCollectorWithTick(1000), colr_NotReady) << mode;
    // Staying under 1000 reads shows that the check returned before the 16 MiB source ran dry.
    EXPECT_LT(c.reads, 1000) << mode;  // the check came back while data kept coming
    EXPECT_TRUE(c.StringLengthExceeded()) << mode;
    // The line that is being dropped still obeys the time limit: 1000 + 5000 = 6000.
    EXPECT_EQ(c.CheckCollectorWithTick(6000), colr_Timeout) << mode;
    EXPECT_EQ(c.Mode(), colm_None) << mode;
  }
}

TEST(CollectorSocket, ReadsLinesAndSeesThePeerClose) {
  test::TLoopbackListener listener;
  int client = test::ConnectLoopback(listener.Port());
  int server = listener.Accept();
  // The collector reads from the accepted server end of a loopback TCP pair, and the test writes
  // from the client end.
  TCollectorSocket c(4000);
  c.f_Socket = server;
  c.Timeout = COLLECTOR_NO_LIMIT;
  c.StartWaitFromNow();
  // No data has been sent, so a wait cannot finish.
  EXPECT_EQ(c.CheckCollectorWithNow(), colr_NotReady);
  ASSERT_TRUE(test::WriteAll(client, "00A:hello\r\ntail"));
  c.StartBufStringFromNow(255);
  TCollectorCheckResult r = colr_NotReady;
  // Polled by WaitUntil; the last result is stored in r so that it can be checked after the loop
  // ends.
  const auto checked = [&] { return (r = c.CheckCollectorWithNow()) != colr_NotReady; };
  ASSERT_TRUE(test::WaitUntil(checked));
  ASSERT_EQ(r, colr_Ready);
  EXPECT_EQ(c.BufData(), "00A:hello");
  // Closing the client lets the unterminated "tail" come out as a last line, and then end of data.
  test::CloseFd(client);
  c.StartStringFromNow(255);
  ASSERT_TRUE(test::WaitUntil(checked));
  EXPECT_EQ(r, colr_Ready);
  EXPECT_EQ(c.f_String, "tail");
  c.StartWaitFromNow();
  ASSERT_TRUE(test::WaitUntil(checked));
  EXPECT_EQ(r, colr_EOF);
  test::CloseFd(server);
}

}  // namespace
}  // namespace qev
