// The reading and writing rules of a connection, over a socket pair.
#include "net/tuq_qev_conn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "lib/tuq_sockapi.h"
#include "lib/tuq_waiter2_socket.h"
#include "net/tuq_qev_exception.h"
#include "tests/support/wait_until.h"

namespace qev {
namespace {

// A transport over one end of a socket pair, waiting on a socket waiter.
class PairConnection : public TQEVConnection {
 public:
  PairConnection(int aFd, bool aFastEOF) : TQEVConnection(aFastEOF), f_Waiter(4), f_Fd(aFd) {
    SocketSetNonBlocking(f_Fd, true);
    f_Res = f_Waiter.RegisterResource(this, f_Fd);
  }
  ~PairConnection() override { Close(); }
  void Close() {
    if (f_Fd < 0) return;
    f_Waiter.UnregisterResource(f_Res);
    f_Res = nullptr;
    close(f_Fd);
    f_Fd = -1;
  }
  bool ConnectedPhisical() override { return f_Fd >= 0; }
  TSocketAsyncResult ConnectAsyncStart() override { return sar_Error; }
  TSocketAsyncResult ConnectAsyncStep(TTuqTick32) override { return sar_Error; }
  TSocketAsyncResult ConnectAsyncCheckTimeout(TTuqTick32) override { return sar_Error; }
  void ConnectAsyncEnd() override {}
  void ConnectAsyncError(int) override {}
  bool Connected() override { return f_Fd >= 0; }
  TTuqTick32 ConnectAsyncWaitTicks() override { return 0; }
  uint8_t ConnectAsyncWaitFlags() override { return 0; }

 protected:
  TQEVConnectionOperationResult TransportRead(void* aBuf, int32_t aCount, int32_t& aRead) override {
    int got = 0;
    const int rc = f_Fd < 0 ? WSAENOTSOCK : SocketRecvNonBlocking(f_Fd, aBuf, aCount, got, 0);
    aRead = got;
    return rc == 0 ? cor_OK : rc == WSAECONNRESET ? cor_EOF : cor_ERROR;
  }
  TQEVConnectionOperationResult TransportWrite(const void* aBuf, int32_t aCount, int32_t& aWritten) override {
    int sent = 0;
    const int rc = f_Fd < 0 ? WSAENOTSOCK : SocketSendNonBlocking(f_Fd, aBuf, aCount, sent, 0);
    aWritten = sent;
    return rc == 0 ? cor_OK : rc == WSAECONNRESET ? cor_EOF : cor_ERROR;
  }
  void TransportClose() override {
    Close();
    ResetState();
  }
  TWaiterResult Wait(TTuqTick32 aTimeout, uint8_t aFlags) {
    if (!f_Res) return f_Waiter.WaitFor(aTimeout);
    f_Waiter.SetWaitMode(f_Res, aFlags);
    TWaiter2WaitParams p;
    p.w2wp_TimeoutTicks = aTimeout;
    return f_Waiter.WaitForHandler(p);
  }
  TWaiterResult TransportWait(TTuqTick32 aTimeout) override { return Wait(aTimeout, 0); }
  TWaiterResult TransportWaitRead(TTuqTick32 aTimeout) override { return Wait(aTimeout, WAITER_FLAG_READ); }
  TWaiterResult TransportWaitWrite(TTuqTick32 aTimeout) override { return Wait(aTimeout, WAITER_FLAG_WRITE); }
  TWaiterResult TransportWaitFlags(TTuqTick32 aTimeout, uint8_t aFlags) override { return Wait(aTimeout, aFlags); }
  void TransportSetInterrupt() override { f_Waiter.SetInterrupt(); }
  void TransportResetInterrupt() override {
    ++f_InterruptsTaken;
    f_Waiter.Reset();
  }
  int GetLastError() override { return 0; }

 public:
  // Interrupts the connection took and then went on waiting.
  std::atomic<int> f_InterruptsTaken{0};

 private:
  TWaiter2Socket f_Waiter;
  PWaiter2Resource f_Res = nullptr;
  int f_Fd;
};

class ConnFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    peer = fds[1];
    conn = std::make_unique<PairConnection>(fds[0], false);
  }
  void TearDown() override {
    if (peer >= 0) close(peer);
    SetTickSourceForTests(nullptr);
  }
  void Send(const std::string& aData) { ASSERT_EQ(write(peer, aData.data(), aData.size()), (ssize_t)aData.size()); }
  void ClosePeer() {
    close(peer);
    peer = -1;
  }
  // With fast EOF: a line and a piece of the next, then the close; the line
  // is read and the piece found buffered.
  void LineAndPieceThenClose() {
    conn->SetFastEOF(true);
    conn->SetReadTimeoutTicks(60000);
    Send("AB\r\nCD");
    ClosePeer();
    EXPECT_EQ(conn->ReadLnAnsi(2300), "AB");
    EXPECT_EQ(conn->CanReadBytes(), 2);
  }
  int peer = -1;
  std::unique_ptr<PairConnection> conn;
};


// Each reading of the clock is ten seconds after the one before: any wait
// under a time-out is over at its first check.
std::atomic<TTuqTick32> g_FakeTick{1000};
// Moves on by nearly a second at each reading: time the reader watched
// (a longer step would be a stall of its own, which is not counted).
TTuqTick32 JumpingTick() { return g_FakeTick.fetch_add(kOwnStallMs - 100); }

TEST_F(ConnFixture, LinesEndWithCrLfOrBareLfAndLongLinesAreCut) {
  Send("ABC\r\n\nxyz\n0123456789ABCDEF\r\nnext\r\r\n");
  EXPECT_EQ(conn->ReadLnAnsi(2300), "ABC");
  EXPECT_EQ(conn->ReadLnAnsi(2300), "");
  EXPECT_EQ(conn->ReadLnAnsi(2300), "xyz");
  // The first 10 bytes; the rest of that line is consumed and dropped.
  EXPECT_EQ(conn->ReadLnAnsi(10), "0123456789");
  FastStringA fast;
  ASSERT_TRUE(conn->ReadLnFast(fast, 2300));
  EXPECT_EQ(fast.str(), "next\r");  // only one CR goes with the line end
}

TEST_F(ConnFixture, LineSplitAcrossPacketsAndLongerThanTheBuffer) {
  std::thread writer([&] {
    Send("he");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Send("llo\r");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Send("\n" + std::string(40000, 'x') + "\nend\n");
  });
  EXPECT_EQ(conn->ReadLnAnsi(2300), "hello");
  EXPECT_EQ(conn->ReadLnAnsi(100000), std::string(40000, 'x'));
  EXPECT_EQ(conn->ReadLnAnsi(2300), "end");
  writer.join();
}

TEST_F(ConnFixture, PeerCloseMidLineGivesTheLastLineThenFailsAtOnce) {
  conn->SetReadTimeoutTicks(60000);
  Send("AB");
  ClosePeer();
  EXPECT_EQ(conn->ReadLnAnsi(2300), "AB");
  // The read time-out is beyond the deadline: only the close can end the read.
  EXPECT_TRUE(test::EndsInTime([&] { EXPECT_THROW(conn->ReadLnAnsi(2300), EQEVErrorPeerDisconnected); }));
  EXPECT_FALSE(conn->ConnectedPhisical());
}

TEST_F(ConnFixture, PeerCloseOnAnEmptyBufferIsSeenAtOnce) {
  conn->SetReadTimeoutTicks(60000);
  ClosePeer();
  EXPECT_TRUE(test::EndsInTime([&] {
    EXPECT_THROW(conn->ReadLnAnsi(2300), EQEVErrorPeerDisconnected);
    FastStringA fast;
    EXPECT_THROW(conn->ReadLnFast(fast, 2300), Exception);
  }));
}

TEST_F(ConnFixture, FastEOFRaisesOnACloseMidLine) {
  conn->SetFastEOF(true);
  conn->SetReadTimeoutTicks(60000);
  Send("AB");
  ClosePeer();
  EXPECT_THROW(conn->ReadLnAnsi(2300), EQEVErrorPeerDisconnected);
  EXPECT_FALSE(conn->ConnectedPhisical());
}

// What the peer sent before it closed is all delivered before the close is.
TEST_F(ConnFixture, FastEOFDeliversBufferedBytesBeforeTheClose) {
  LineAndPieceThenClose();
  EXPECT_EQ(conn->CanReadBytes(), 2);
  char block[2];
  ASSERT_TRUE(conn->Read(block, 2));
  EXPECT_EQ(std::string(block, 2), "CD");
  EXPECT_THROW(conn->CanReadBytes(), EQEVErrorPeerDisconnected);
  EXPECT_FALSE(conn->ConnectedPhisical());
}

TEST_F(ConnFixture, FastEOFStillRaisesOnALineTheCloseCutShort) {
  LineAndPieceThenClose();
  EXPECT_THROW(conn->ReadLnAnsi(2300), EQEVErrorPeerDisconnected);
  EXPECT_FALSE(conn->ConnectedPhisical());
}

TEST_F(ConnFixture, SilentPeerTimesOutAndPartialLineIsNotALine) {
  SetTickSourceForTests(&JumpingTick);
  Send("partial");
  EXPECT_THROW(conn->ReadLnAnsi(2300), EQEVErrorReadTimedout);
  EXPECT_TRUE(conn->ReadTimedout());

  int events = 0;
  conn->SetOnReadTimedout([&] { ++events; });
  Send("more");
  EXPECT_EQ(conn->ReadLnAnsi(2300), "");
  EXPECT_TRUE(conn->ReadTimedout());
  EXPECT_EQ(events, 1);
  EXPECT_THROW(conn->CheckReadTimeout(), EQEVErrorReadTimedout);
  char block[8];
  EXPECT_FALSE(conn->Read(block, sizeof(block)));
  EXPECT_EQ(events, 2);
}

// A peer that sends its data slowly: each reading of the clock moves it on
// by kStep ms and hands the peer's next piece to the socket, until the peer
// falls silent (or for ever, for a line that never ends).
struct TSlowPeer {
  static constexpr TTuqTick32 kStep = 300;
  int Fd = -1;
  std::string Data;      // what the peer has to send
  size_t Piece = 1000;   // bytes per reading
  size_t SilentAt = 0;   // it sends nothing from here on (0: never silent)
  bool Endless = false;  // after Data, "x" for ever
  size_t Sent = 0;
  TTuqTick32 Now = 5000;
  TTuqTick32 LastSentAt = 5000;
};
TSlowPeer g_Slow;
TTuqTick32 SlowPeerTick() {
  TSlowPeer& p = g_Slow;
  p.Now += TSlowPeer::kStep;
  const bool silent = p.SilentAt > 0 && p.Sent >= p.SilentAt;
  if (!silent && (p.Endless || p.Sent < p.Data.size())) {
    std::string piece = p.Sent < p.Data.size() ? p.Data.substr(p.Sent, p.Piece) : std::string();
    piece.resize(p.Piece, 'x');
    if (!p.Endless) piece.resize(std::min(piece.size(), p.Data.size() - std::min(p.Sent, p.Data.size())));
    if (p.SilentAt > 0) piece.resize(std::min(piece.size(), p.SilentAt - p.Sent));
    if (write(p.Fd, piece.data(), piece.size()) == static_cast<ssize_t>(piece.size())) {
      p.Sent += piece.size();
      p.LastSentAt = p.Now;
    }
  }
  return p.Now;
}

// Data that keeps arriving is activity inside a line and a block as between
// them: a line of 60 000 bytes coming 1000 bytes a look (far longer than
// the time-out in all) is read whole; a peer that falls silent is cut once
// the time-out has passed since its last byte; a line that never ends is
// cut the time-out after it has filled its length, its rest arriving or not.
TEST_F(ConnFixture, DataArrivingIsActivityAndSilenceIsStillCut) {
  enum TWhat { Line, Block };
  struct TCase {
    const char* name;
    TWhat what;
    size_t dataBytes;
    size_t silentAt;
    bool endless;
    int32_t maxLen;
    bool whole;
  };
  const TCase cases[] = {
      {"a long line, steadily", Line, 60000, 0, false, 65536, true},
      // Its rest (past its length) comes within the time-out.
      {"a line a little longer than its length, steadily", Line, 5500, 0, false, 5000, true},
      {"a long line, silent midway", Line, 60000, 10000, false, 65536, false},
      {"a line that never ends", Line, 0, 0, true, 5000, false},
      {"a block, steadily", Block, 20000, 0, false, 0, true},
      {"a block, silent midway", Block, 20000, 7000, false, 0, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    conn->SetReadTimeoutTicks(1000);
    g_Slow = TSlowPeer{};
    g_Slow.Fd = peer;
    g_Slow.Data = c.what == Line && !c.endless ? std::string(c.dataBytes, 'a') + "\r\n" : std::string(c.dataBytes, 'b');
    g_Slow.SilentAt = c.silentAt;
    g_Slow.Endless = c.endless;
    SetTickSourceForTests(&SlowPeerTick);
    if (c.whole) {
      if (c.what == Line) {
        const AnsiString line = conn->ReadLnAnsi(c.maxLen);
        EXPECT_EQ(line.size(), std::min<size_t>(c.dataBytes, static_cast<size_t>(c.maxLen)));
        EXPECT_EQ(conn->LastLineCut(), c.dataBytes > static_cast<size_t>(c.maxLen));
      } else {
        std::string block(c.dataBytes, '\0');
        ASSERT_TRUE(conn->Read(block.data(), static_cast<int32_t>(block.size())));
        EXPECT_EQ(block, g_Slow.Data);
      }
      // Many times the time-out went by while a long one came.
      if (c.dataBytes >= 20000) {
        EXPECT_GT(g_Slow.Now - 5000, 5000u);
      }
      continue;
    }
    if (c.what == Line) {
      EXPECT_THROW(conn->ReadLnAnsi(c.maxLen), EQEVErrorReadTimedout);
    } else {
      std::string block(c.dataBytes, '\0');
      EXPECT_THROW(conn->Read(block.data(), static_cast<int32_t>(block.size())), EQEVErrorReadTimedout);
    }
    if (c.endless) {
      // Its bytes stopped counting once the line had filled its length: cut
      // one time-out later, with the peer still sending.
      EXPECT_GE(g_Slow.Sent, static_cast<size_t>(c.maxLen));
      EXPECT_LE(g_Slow.Sent, static_cast<size_t>(c.maxLen) + 10 * g_Slow.Piece);
      EXPECT_EQ(g_Slow.LastSentAt, g_Slow.Now);
    } else {
      // Cut only once the whole time-out had passed since the last byte.
      EXPECT_EQ(g_Slow.Sent, c.silentAt);
      EXPECT_GE(g_Slow.Now - g_Slow.LastSentAt, 1000u);
      EXPECT_LE(g_Slow.Now - g_Slow.LastSentAt, 1000u + 2 * TSlowPeer::kStep);
    }
  }
}

TEST_F(ConnFixture, InterruptsDoNotExtendTheReadTimeout) {
  conn->SetReadTimeoutTicks(1000);
  std::atomic<bool> done{false};
  std::atomic<bool> gaveUp{false};
  // Knocks until the read ends: a read that every knock prolonged would
  // outlast the deadline.
  std::thread knocker([&] {
    gaveUp = !test::WaitUntil(
        [&] {
          conn->WaitSetInterrupt();
          return done.load();
        },
        test::kWaitDeadline, std::chrono::milliseconds(15));
  });
  EXPECT_THROW(conn->ReadLnAnsi(2300), EQEVErrorReadTimedout);
  done = true;
  knocker.join();
  EXPECT_FALSE(gaveUp);
  EXPECT_GT(conn->f_InterruptsTaken.load(), 0);  // knocks came and did not end the read
}

// A read that waits for the rest of a line lets its owner in before every
// wait: the owner may write meanwhile, and may end the read by raising.
TEST_F(ConnFixture, AWaitingReadLetsItsOwnerWriteAndEndIt) {
  conn->SetReadTimeoutTicks(60000);
  std::atomic<int> looks{0};
  std::atomic<bool> serve{false};
  std::atomic<bool> refuse{false};
  conn->SetReadWaitHook([&] {
    ++looks;
    if (serve.exchange(false)) conn->Write("served\n", 7);
    if (refuse) throw EQEVErrorReadTimedout("refused");
    return kWatchSliceMs;
  });
  Send("half");
  std::string line;
  std::thread reader([&] { line = conn->ReadLnAnsi(2300); });
  ASSERT_TRUE(test::WaitUntil([&] { return looks.load() > 0; }));
  serve = true;
  conn->WaitSetInterrupt();  // as a request queued for the owner does
  std::string got;
  ASSERT_TRUE(test::WaitUntil([&] {
    char buf[16];
    const ssize_t n = recv(peer, buf, sizeof(buf), MSG_DONTWAIT);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    return got == "served\n";
  }));
  Send(" line\n");
  reader.join();
  EXPECT_EQ(line, "half line");
  refuse = true;
  Send("next");
  EXPECT_THROW(conn->ReadLnAnsi(2300), EQEVErrorReadTimedout);
}

TEST_F(ConnFixture, InterruptEndsAPendingWait) {
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    conn->WaitSetInterrupt();
  });
  EXPECT_EQ(conn->WaitForRead(60000), wr_Interrupt);  // cut, not timed out
  other.join();
  // An interrupt withdrawn before any wait took it is gone.
  conn->WaitSetInterrupt();
  conn->WaitResetInterrupt();
  EXPECT_EQ(conn->WaitForRead(20), wr_Timeout);
}

TEST_F(ConnFixture, TerminateFromAnotherThreadFailsTheReadAndLaterOnesUntilConnect) {
  conn->SetReadTimeoutTicks(60000);
  Send("half a line");
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    conn->Terminate();
  });
  EXPECT_THROW(conn->ReadLnAnsi(2300), EQEVErrorRead);  // a time-out would be EQEVErrorReadTimedout
  stopper.join();
  EXPECT_TRUE(conn->WaitInterrupted());
  char b;
  EXPECT_THROW(conn->Read(&b, 1), EQEVErrorRead);
  EXPECT_THROW(conn->Write("x", 1), EQEVErrorWrite);
  EXPECT_TRUE(conn->Connect());
  EXPECT_FALSE(conn->WaitInterrupted());
}

TEST_F(ConnFixture, AbortCheckCutsAConnectShort) {
  bool stopping = true;
  conn->SetAbortCheck([&] { return stopping; });
  EXPECT_FALSE(conn->Connect());
  stopping = false;
  EXPECT_TRUE(conn->Connect());
}

TEST_F(ConnFixture, BlockReadsExactCountsAndFailsOnAShortClose) {
  conn->SetReadTimeoutTicks(60000);
  std::thread writer([&] {
    Send("0123");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Send("456789abc");
  });
  char block[10];
  ASSERT_TRUE(conn->Read(block, 10));
  EXPECT_EQ(std::string(block, 10), "0123456789");
  writer.join();
  ClosePeer();
  EXPECT_THROW(conn->Read(block, 10), EQEVErrorPeerDisconnected);
}

TEST_F(ConnFixture, WritesEverythingAndTimesOutOnAPeerThatDoesNotRead) {
  const std::string big(1 << 20, 'q');
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    while (got.size() < big.size()) {
      const ssize_t n = read(peer, buf, sizeof(buf));
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  EXPECT_TRUE(conn->Write(big));
  reader.join();
  EXPECT_EQ(got, big);

  SetTickSourceForTests(&JumpingTick);
  EXPECT_THROW(conn->Write(big), EQEVErrorWriteTimedout);
  EXPECT_TRUE(conn->WriteTimedout());
  bool fired = false;
  conn->SetOnWriteTimedout([&] { fired = true; });
  EXPECT_FALSE(conn->Write(big));
  EXPECT_TRUE(fired);
}

TEST_F(ConnFixture, WriteToAClosedPeerFailsAndCloses) {
  ClosePeer();
  EXPECT_THROW(
      {
        for (int i = 0; i < 100; ++i) conn->Write(std::string(65536, 'z'));
      },
      EQEVErrorConnection);
  EXPECT_FALSE(conn->ConnectedPhisical());
}

}  // namespace
}  // namespace qev
