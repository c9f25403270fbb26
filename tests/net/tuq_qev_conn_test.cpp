// The reading and writing rules of a connection, over a socket pair.
#include "net/tuq_qev_conn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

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
