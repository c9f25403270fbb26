/*
 * Tests the TTCPBlockSocket directly, without a proxy: connecting and its status reports, error
 * codes and texts, time-outs, buffered and line-based reads and their limits, the stop flag, large
 * and rate-limited sends, resets, binding both address families, bounded purging on close, streams
 * and group readiness. It also covers interrupting a test::TWaitedSocket's waiter and the
 * step-by-step connect. TStatusLog records the reports a socket sends to FOnStatus,
 * TConnectedSocket gives a socket already connected to a loopback listener, and TDelayedInterrupt
 * fires a waiter's interrupt from another thread. Tests that install FakeTick restore the real
 * tick source with SetTickSourceForTests(nullptr).
 */
#include "lib/tuq_blocksock.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/loopback.h"
#include "tests/support/proxy_peers.h"
#include "tests/support/wait_until.h"
#include "tests/support/waited_socket.h"

namespace qev {
namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds on the steady clock since aStart.
long long MsSince(Clock::time_point aStart) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - aStart).count();
}

// Collects (reason, value) reports in arrival order.
struct TStatusLog {
  std::vector<std::pair<THookSocketReason, std::string>> entries;
  // The returned hook captures this, so the log must outlive every report the socket sends through
  // it.
  THookSocketStatus Hook() {
    return [this](TBlockSocket*, THookSocketReason r, const std::string& v) { entries.emplace_back(r, v); };
  }
  // True only for an entry whose reason and text both match exactly.
  bool Has(THookSocketReason aReason, const std::string& aValue) const {
    for (const auto& e : entries)
      if (e.first == aReason && e.second == aValue) return true;
    return false;
  }
  // Matches on the reason alone, for reports whose text the test does not fix.
  bool HasReason(THookSocketReason aReason) const {
    for (const auto& e : entries)
      if (e.first == aReason) return true;
    return false;
  }
};

// A client socket connected to a loopback listener, and the end it accepted
// (-1 when none came), closed at the end.
struct TConnectedSocket {
  // The members are built in declaration order, so the listener exists before this body connects
  // to it. With FRaiseExcept off, a failed connect leaves its error in LastError instead of
  // throwing.
  TConnectedSocket() {
    Sock.FRaiseExcept = false;
    Sock.Connect("127.0.0.1", Listener.PortText());
    Server = Listener.Accept();
  }
  // Runs before the members are destroyed, so the accepted end closes before the client socket and
  // the listener.
  ~TConnectedSocket() {
    if (Server >= 0) test::CloseFd(Server);
  }
  test::TLoopbackListener Listener;
  TTCPBlockSocket Sock;
  int Server = -1;
};

// Cuts the waiter's wait short after a pause, from another thread.
class TDelayedInterrupt {
 public:
  // The thread starts at once and holds aWaiter by reference, so the waiter must outlive this
  // object.
  TDelayedInterrupt(TWaiter2Base& aWaiter, int aDelayMs)
      : f_Thread([&aWaiter, aDelayMs] {
          std::this_thread::sleep_for(std::chrono::milliseconds(aDelayMs));
          aWaiter.SetInterrupt();
        }) {}
  // Joining makes the end of the enclosing scope wait until the interrupt has been set.
  ~TDelayedInterrupt() { f_Thread.join(); }

 private:
  std::thread f_Thread;
};

TEST(BlockSocket, ConnectSendReceiveAndReports) {
  test::TEchoServer echo;
  TTCPBlockSocket sock;
  TStatusLog log;
  sock.FOnStatus = log.Hook();
  sock.FConnectionTimeout = 2000;
  sock.Connect("127.0.0.1", echo.PortText());
  ASSERT_EQ(sock.LastError(), 0);
  // Resolving, creation of an IPv4 socket and the connect are each reported with their values.
  EXPECT_TRUE(log.Has(HR_ResolvingBegin, "127.0.0.1:" + echo.PortText()));
  EXPECT_TRUE(log.Has(HR_ResolvingEnd, "127.0.0.1:" + echo.PortText()));
  EXPECT_TRUE(log.Has(HR_SocketCreate, "IPv4"));
  EXPECT_TRUE(log.Has(HR_Connect, "127.0.0.1:" + echo.PortText()));
  EXPECT_EQ(sock.GetRemoteSinIP(), "127.0.0.1");
  EXPECT_EQ(sock.GetRemoteSinPort(), echo.Port());
  EXPECT_EQ(sock.GetSocketType(), SOCK_STREAM);
  sock.SendString("one\r\ntwo\n");
  // RecvString ends at the line end and removes the CR LF, and RecvTerminated removes its "\n".
  EXPECT_EQ(sock.RecvString(2000), "one");
  EXPECT_EQ(sock.RecvTerminated(2000, "\n"), "two");
  // The counter holds the bytes sent: "one\r\ntwo\n" is 3 + 2 + 3 + 1 = 9.
  EXPECT_EQ(sock.SendCounter(), 9u);
  sock.CloseSocket();
  EXPECT_TRUE(log.HasReason(HR_SocketClose));
  EXPECT_EQ(sock.Socket(), INVALID_SOCKET);
  // The object can connect again.
  sock.Connect("127.0.0.1", echo.PortText());
  EXPECT_EQ(sock.LastError(), 0);
}

// By default a failed connect throws an EBlockSocketError carrying the code, the bare message and
// what(), which joins both.
TEST(BlockSocket, RefusedConnectRaisesOrReports) {
  const std::string port = std::to_string(test::UnusedLoopbackPort());
  TTCPBlockSocket sock;
  try {
    sock.Connect("127.0.0.1", port);
    FAIL();
  } catch (const EBlockSocketError& e) {
    EXPECT_EQ(e.FErrorCode, 10061);
    EXPECT_STREQ(e.what(), "Socket error (10061): Connection refused");
    EXPECT_EQ(e.FErrorMessage, "Connection refused");
  }
  // The socket is closed before it is reused for the non-throwing attempt.
  sock.CloseSocket();
  sock.FRaiseExcept = false;
  TStatusLog log;
  sock.FOnStatus = log.Hook();
  sock.FConnectionTimeout = 1000;
  sock.Connect("127.0.0.1", port);
  EXPECT_EQ(sock.LastError(), 10061);
  EXPECT_TRUE(log.Has(HR_Error, "Socket error (10061): Connection refused"));
  // A name that does not resolve is an error, never a connect to 0.0.0.0
  // (its empty label fails inside the resolver: no name server is asked).
  sock.CloseSocket();
  sock.Connect("no-such-host..invalid", "80");
  // Either resolver code is accepted. The socket must not exist afterwards.
  EXPECT_TRUE(sock.LastError() == 11001 || sock.LastError() == 11002) << sock.LastError();
  EXPECT_EQ(sock.Socket(), INVALID_SOCKET);
}

// The listener's full backlog means the connect is never answered, so only the 300 ms limit ends
// it.
TEST(BlockSocket, ConnectTimesOutOnFullBacklogAndRestoresMode) {
  test::TFullBacklogListener full;
  TTCPBlockSocket sock;
  sock.FRaiseExcept = false;
  sock.FConnectionTimeout = 300;
  sock.SetTcpNoDelay(true);
  const auto start = Clock::now();
  sock.Connect("127.0.0.1", full.PortText());
  EXPECT_EQ(sock.LastError(), 10060);
  EXPECT_EQ(sock.LastErrorDesc(), "Connection timed out");
  // The connect must take at least 280 of its 300 ms.
  EXPECT_GE(MsSince(start), 280);  // not before its time-out
  // After the timed connect the socket is back in blocking mode.
  EXPECT_EQ(fcntl(sock.Socket(), F_GETFL) & O_NONBLOCK, 0);
  int nodelay = 0;
  socklen_t len = sizeof(nodelay);
  getsockopt(sock.Socket(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
  // TCP_NODELAY was requested before the socket existed and must have been applied when it was
  // created.
  EXPECT_EQ(nodelay, 1);  // set before the socket existed
}

TEST(BlockSocket, ErrorTexts) {
  // Code 0 gives an empty text. Unknown codes, including negative ones, get the generic text with
  // their number.
  EXPECT_EQ(TBlockSocket::GetErrorDesc(0), "");
  EXPECT_EQ(TBlockSocket::GetErrorDesc(12345), "Other socket error (12345)");
  EXPECT_EQ(TBlockSocket::GetErrorDesc(-1), "Other socket error (-1)");
  EXPECT_EQ(TBlockSocket::GetErrorDesc(10053), "Software caused connection abort");
}

// The plain TCP socket's TLS plugin refuses everything: Connect is false, buffer calls return -1,
// and enabling is never reported.
TEST(BlockSocket, TcpSocketIsPlainTcpAndItsTlsPluginRefuses) {
  TTCPBlockSocket sock;
  TCustomSSL& ssl = sock.SSL();
  EXPECT_EQ(ssl.Socket(), &sock);
  EXPECT_EQ(ssl.LibVersion(), "Without SSL support");
  EXPECT_EQ(ssl.LibName(), "ssl_none");
  EXPECT_FALSE(ssl.SSLEnabled());
  EXPECT_FALSE(ssl.Connect());
  EXPECT_EQ(ssl.LastError(), -1);
  EXPECT_EQ(ssl.LastErrorDesc(), "SSL/TLS support is not compiled!");
  char b[4];
  EXPECT_EQ(ssl.SendBuffer(b, 4), -1);
  EXPECT_EQ(ssl.RecvBuffer(b, 4), -1);
  EXPECT_EQ(ssl.WaitingData(), 0);
  EXPECT_FALSE(ssl.SSLEnabled());
}

TEST(BlockSocket, ClosedPeerGives10054WithoutRaising) {
  test::TLoopbackListener listener;
  TTCPBlockSocket sock;
  sock.FRaiseExcept = false;
  TStatusLog log;
  sock.FOnStatus = log.Hook();
  sock.Connect("127.0.0.1", listener.PortText());
  int server = listener.Accept();
  test::CloseFd(server);
  char buf[16];
  // The peer's orderly close gives 0 bytes with 10054, reported through HR_Error and not thrown.
  EXPECT_EQ(sock.RecvBuffer(buf, sizeof(buf)), 0);
  EXPECT_EQ(sock.LastError(), 10054);
  EXPECT_TRUE(log.Has(HR_Error, "Socket error (10054): Connection reset by peer"));
  // The error stays: a later line read returns empty at once with the same code.
  EXPECT_EQ(sock.RecvString(1000), "");
  EXPECT_EQ(sock.LastError(), 10054);
}

// A read whose time limit has already run out when it looks (a pause of
// the whole process, a limit of 0) still takes what the peer sent; only a
// peer that sent nothing has timed out. Every reader with a time limit.
TEST(BlockSocket, AReadPastItsLimitTakesWhatCameBeforeTimingOut) {
  struct TCase {
    const char* name;
    std::function<std::string(TTCPBlockSocket&)> read;
    const char* sent;
    const char* got;
  };
  // Each case first reads with a limit of 0 on an idle socket and must time out. After the bytes
  // are in the kernel, the same 0-limit read must return them with error 0.
  const TCase cases[] = {
      {"line", [](TTCPBlockSocket& s) { return s.RecvString(0); }, "one\r\n", "one"},
      {"terminated", [](TTCPBlockSocket& s) { return s.RecvTerminated(0, "|"); }, "two|", "two"},
      {"buffer", [](TTCPBlockSocket& s) { return s.RecvBufferStr(5, 0); }, "three", "three"},
      {"buffer of a raw buffer",
       [](TTCPBlockSocket& s) {
         char b[4] = {};
         // The count RecvBufferEx returns sets how much of b forms the string.
         return std::string(b, static_cast<size_t>(s.RecvBufferEx(b, 4, 0)));
       },
       "four", "four"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TConnectedSocket pair;
    ASSERT_GE(pair.Server, 0);
    TTCPBlockSocket& sock = pair.Sock;
    EXPECT_EQ(c.read(sock), "");
    EXPECT_EQ(sock.LastError(), WSAETIMEDOUT);
    ASSERT_TRUE(test::WriteAll(pair.Server, c.sent));
    // Polls until every sent byte is readable, so the second read does not depend on timing.
    ASSERT_TRUE(test::WaitUntil([&] { return sock.WaitingData() >= static_cast<int>(std::strlen(c.sent)); }));
    EXPECT_EQ(c.read(sock), c.got);
    EXPECT_EQ(sock.LastError(), 0);
  }
}

TEST(BlockSocket, BufferedReceivesKeepTheRestForRecvBuffer) {
  test::TLoopbackListener listener;
  TTCPBlockSocket sock;
  sock.FRaiseExcept = false;
  sock.Connect("127.0.0.1", listener.PortText());
  int server = listener.Accept();
  ASSERT_TRUE(test::WriteAll(server, "first\nsecond\n"));
  EXPECT_EQ(sock.RecvTerminated(2000, "\n"), "first");
  // The bytes after the first terminator stay in LineBuffer.
  EXPECT_EQ(sock.LineBuffer(), "second\n");
  char buf[64] = {};
  // RecvBuffer serves those 7 buffered bytes before touching the socket.
  EXPECT_EQ(sock.RecvBuffer(buf, sizeof(buf)), 7);
  EXPECT_EQ(std::string(buf, 7), "second\n");
  // An empty terminator returns an empty string.
  EXPECT_EQ(sock.RecvTerminated(2000, ""), "");
  // Line ends of every kind with the conversion on; a CR LF split across
  // packets is one line end.
  sock.FConvertLineEnd = true;
  // With conversion on, a lone CR, a lone LF and CR LF each end a line. The "\r" after c and the
  // "\n" at the start of the next write form one line end, so the next line is "d" and not an
  // empty one.
  ASSERT_TRUE(test::WriteAll(server, "a\rb\n\rc\r"));
  EXPECT_EQ(sock.RecvString(2000), "a");
  EXPECT_EQ(sock.RecvString(2000), "b");
  EXPECT_EQ(sock.RecvString(2000), "c");
  ASSERT_TRUE(test::WriteAll(server, "\nd\r\n"));
  EXPECT_EQ(sock.RecvString(2000), "d");
  sock.FConvertLineEnd = false;
  // Lines longer than the limit end with 10055.
  sock.FMaxLineLength = 100;
  ASSERT_TRUE(test::WriteAll(server, std::string(500, 'x')));
  // With FMaxLineLength set to 100, 500 bytes without a line end fail with 10055 instead of
  // growing the buffer.
  EXPECT_EQ(sock.RecvString(2000), "");
  EXPECT_EQ(sock.LastError(), 10055);
  // Purge drops the unread x's so the next read starts clean, and the limit of 0 turns the line
  // limit off again.
  sock.Purge();
  sock.FMaxLineLength = 0;
  // Blocks and integers.
  ASSERT_TRUE(test::WriteAll(server, std::string("\x03\x00\x00\x00xyz\x2a\x00\x00\x00", 11)));
  EXPECT_EQ(sock.RecvBlock(2000), "xyz");
  EXPECT_EQ(sock.RecvInteger(2000), 42);
  ASSERT_TRUE(test::WriteAll(server, std::string("\xff\xff\xff\x7f", 4)));
  // A length that large from the peer is refused with 10055 and not waited for.
  EXPECT_EQ(sock.RecvBlock(2000), "");  // a length from the peer is bounded
  EXPECT_EQ(sock.LastError(), 10055);
  // A read that gets nothing times out.
  const auto start = Clock::now();
  // Nothing was sent, so the read ends with 10060 after at least 90 of its 100 ms.
  EXPECT_EQ(sock.RecvPacket(100), "");
  EXPECT_EQ(sock.LastError(), 10060);
  EXPECT_GE(MsSince(start), 90);
  test::CloseFd(server);
}

TEST(BlockSocket, StopFlagEndsSendAndReceive) {
  test::TEchoServer echo;
  TTCPBlockSocket sock;
  sock.FRaiseExcept = false;
  sock.Connect("127.0.0.1", echo.PortText());
  sock.FStopFlag = true;
  // A set stop flag ends the send at once with 0 bytes and 10053.
  EXPECT_EQ(sock.SendBuffer("x", 1), 0);
  EXPECT_EQ(sock.LastError(), 10053);
  // The flag is cleared by the call that honoured it, so it is set again before the receive.
  EXPECT_FALSE(sock.FStopFlag);
  sock.FStopFlag = true;
  char c;
  EXPECT_EQ(sock.RecvBuffer(&c, 1), 0);
  EXPECT_EQ(sock.LastError(), 10053);
}

TEST(BlockSocket, LargeSendToSlowReaderInChunks) {
  test::TLoopbackListener listener;
  test::TWaitedSocket ws;
  TTCPBlockSocket& sock = ws.Sock();
  // The small send buffer and the slow reader make the 200000 bytes go out in several writes, each
  // reported as HR_WriteCount.
  sock.SetSizeSendBuffer(16384);
  sock.SetTcpNoDelay(true);
  sock.SetNonBlockMode(true);
  std::vector<int> pieces;
  sock.FOnStatus = [&](TBlockSocket*, THookSocketReason r, const std::string& v) {
    if (r == HR_WriteCount) pieces.push_back(std::stoi(v));
  };
  sock.FConnectionTimeout = 2000;
  sock.Connect("127.0.0.1", listener.PortText());
  ASSERT_EQ(sock.LastError(), 0);
  int server = listener.Accept();
  std::string received;
  // The reader pauses 1 ms before each recv to stay slow, and stops once it has all the bytes or
  // the connection ends.
  std::thread reader([&] {
    char buf[8192];
    while (received.size() < 200000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const ssize_t n = recv(server, buf, sizeof(buf), 0);
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
    }
  });
  std::string data(200000, '\0');
  // The byte pattern i * 7 lets a lost or reordered piece show up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  EXPECT_EQ(sock.SendBuffer(data.data(), static_cast<int>(data.size())), 200000);
  EXPECT_EQ(sock.LastError(), 0);
  reader.join();
  EXPECT_EQ(received, data);
  // More than three reported writes, none above 65536 bytes.
  EXPECT_GT(pieces.size(), 3u);
  for (int p : pieces) EXPECT_LE(p, 65536);
  test::CloseFd(server);
}

TEST(BlockSocket, SendToResetPeerIs10054NotASignal) {
  test::TLoopbackListener listener;
  TTCPBlockSocket sock;
  sock.FRaiseExcept = false;
  sock.Connect("127.0.0.1", listener.PortText());
  int server = listener.Accept();
  // Linger on with a zero timeout makes the close send a reset instead of an orderly end.
  linger lg{1, 0};
  setsockopt(server, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  test::CloseFd(server);
  ASSERT_TRUE(test::WaitReadable(sock.Socket()));  // the reset has arrived
  const std::string data(100000, 'x');
  // At most three sends, stopping at the first error. The test reaches its check only if no send
  // killed the process with SIGPIPE.
  for (int i = 0; i < 3 && sock.LastError() == 0; ++i) sock.SendString(data);
  EXPECT_EQ(sock.LastError(), 10054);
}

TEST(BlockSocket, BindsLoopbackOfBothFamiliesApartOnOnePort) {
  TTCPBlockSocket v4, v6;
  v4.FRaiseExcept = v6.FRaiseExcept = false;
  // Port "0" lets the system pick a free port, which the IPv6 socket then reuses.
  v4.Bind("127.0.0.1", "0");
  ASSERT_EQ(v4.LastError(), 0);
  v4.Listen();
  const std::string port = std::to_string(v4.GetLocalSinPort());
  // IPv6-only mode together with Reuse lets "::1" bind the same port number as the IPv4 listener.
  v6.SetIp6Only(true);
  v6.Reuse(true);
  v6.Bind("::1", port);
  ASSERT_EQ(v6.LastError(), 0) << v6.LastErrorDesc();
  v6.Listen();
  EXPECT_TRUE(v6.IP6used());
  EXPECT_EQ(v6.GetLocalSinIP(), "::1");
  int client = test::ConnectLoopback(std::stoi(port), true);
  ASSERT_GE(client, 0);
  // The client's connection must arrive at the IPv6 listener, with "::1" as its remote address.
  ASSERT_TRUE(v6.CanRead(2000));
  TSocket accepted = v6.Accept();
  ASSERT_NE(accepted, INVALID_SOCKET);
  EXPECT_EQ(v6.GetRemoteSinIP(), "::1");
  TTCPBlockSocket peer;
  // SetSocket wraps the accepted handle, whose local port is the shared listening port.
  peer.SetSocket(accepted);
  EXPECT_EQ(peer.GetLocalSinPort(), std::stoi(port));
  test::CloseFd(client);
}

TEST(BlockSocket, PurgeOnCloseIsBoundedAgainstAFloodingPeer) {
  test::TLoopbackListener listener;
  TTCPBlockSocket sock;
  sock.FRaiseExcept = false;
  sock.Connect("127.0.0.1", listener.PortText());
  int server = listener.Accept();
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    const std::string chunk(65536, 'f');
    // Sends 64 KiB chunks until stopped or until a send fails. MSG_NOSIGNAL keeps a failed send
    // from raising SIGPIPE.
    while (!stop && send(server, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  ASSERT_TRUE(test::WaitUntil([&] { return sock.WaitingData() > 0; }));
  // The flood never ends on its own: only a bounded purge lets the close return.
  EXPECT_TRUE(test::EndsInTime([&] { sock.CloseSocket(); }));
  stop = true;
  // The shutdown wakes a send blocked on a full buffer, so the join returns.
  shutdown(server, SHUT_RDWR);
  flood.join();
  test::CloseFd(server);
}

TEST(BlockSocket, BandwidthLimitAndHeartbeat) {
  test::TEchoServer echo;
  TTCPBlockSocket sock;
  sock.FRaiseExcept = false;
  sock.Connect("127.0.0.1", echo.PortText());
  std::vector<std::string> waits;
  sock.FOnStatus = [&](TBlockSocket*, THookSocketReason r, const std::string& v) {
    if (r == HR_Wait) waits.push_back(v);
  };
  // At 10000 bytes per second, the first 1000 bytes take 100 ms of budget, so the second send must
  // wait. The test expects one HR_Wait report above 50 ms and at least 80 ms in total.
  sock.FMaxSendBandwidth = 10000;  // bytes per second
  const auto start = Clock::now();
  sock.SendString(std::string(1000, 'a'));
  sock.SendString(std::string(1000, 'b'));
  EXPECT_GE(MsSince(start), 80);
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_GT(std::stoi(waits[0]), 50);
  sock.FMaxSendBandwidth = 0;
  // The limit is off again, and all 2000 echoed bytes come back in one read.
  EXPECT_EQ(sock.RecvBufferStr(2000, 2000).size(), 2000u);

  // A sliced readability wait calls the heartbeat and gives up on the stop flag.
  int beats = 0;
  // Every 20 ms of waiting calls the heartbeat. The third beat sets the stop flag, which ends
  // CanRead with false and no fourth beat.
  sock.FHeartbeatRate = 20;
  sock.FOnHeartbeat = [&](TBlockSocket* s) {
    if (++beats == 3) s->FStopFlag = true;
  };
  EXPECT_FALSE(sock.CanRead(5000));
  EXPECT_EQ(beats, 3);  // no beat after the stop: the wait ended there
}

TEST(BlockSocket, StreamsAndGroupReadiness) {
  test::TLoopbackListener listener;
  TTCPBlockSocket a, b;
  a.FRaiseExcept = b.FRaiseExcept = false;
  a.Connect("127.0.0.1", listener.PortText());
  TTCPBlockSocket server;
  server.FRaiseExcept = false;
  server.SetSocket(listener.Accept());
  b.Connect("127.0.0.1", listener.PortText());
  int other = listener.Accept();
  std::istringstream in(std::string(100000, 'q') + "end");
  // SendStream and RecvStream share their own framing, so the receiver gets exactly the 100003
  // bytes.
  server.SendStream(in);
  // "\x00\x00\x00\x02" is the length 2 read by RecvStreamIndy, which then returns "hi".
  server.SendString(std::string("\x00\x00\x00\x02hi", 6));
  std::ostringstream out, outIndy;
  a.RecvStream(out, 2000);
  EXPECT_EQ(out.str(), std::string(100000, 'q') + "end");
  a.RecvStreamIndy(outIndy, 2000);
  EXPECT_EQ(outIndy.str(), "hi");
  std::vector<TBlockSocket*> ready;
  // Neither socket has data, so the 20 ms group wait fails.
  EXPECT_FALSE(TBlockSocket::GroupCanRead({&a, &b}, 20, ready));
  ASSERT_TRUE(test::WriteAll(other, "x"));
  // Only b's accepted end wrote, so ready holds only b.
  EXPECT_TRUE(TBlockSocket::GroupCanRead({&a, &b}, 2000, ready));
  EXPECT_EQ(ready, std::vector<TBlockSocket*>{&b});
  std::istringstream raw("raw bytes");
  server.SendStreamRaw(raw);
  // RecvStreamRaw reads until the peer's close, which ends it with error 0.
  server.CloseSocket();
  std::ostringstream all;
  a.RecvStreamRaw(all, 2000);
  EXPECT_EQ(all.str(), "raw bytes");
  EXPECT_EQ(a.LastError(), 0);
  test::CloseFd(other);
}

TEST(WaitedSocket, InterruptCutsAReadShort) {
  test::TLoopbackListener listener;
  test::TWaitedSocket ws;
  ws.Sock().FConnectionTimeout = 2000;
  ws.Sock().Connect("127.0.0.1", listener.PortText());
  ASSERT_EQ(ws.Sock().LastError(), 0);
  int server = listener.Accept();
  {
    TDelayedInterrupt cut(ws.Waiter(), 50);
    EXPECT_EQ(ws.Sock().RecvString(60000), "");
  }
  // The interrupt after 50 ms ends the 60 s read with 10004.
  EXPECT_EQ(ws.Sock().LastError(), 10004);  // cut, not timed out (10060)
  test::CloseFd(server);
}

// An owner's wait that saw the peer's close takes the report; the read that
// follows must still find the close at once, not wait out its time.
TEST(WaitedSocket, CloseSeenByAnEarlierWaitEndsTheNextReadAtOnce) {
  test::TLoopbackListener listener;
  test::TWaitedSocket ws;
  ws.Sock().FConnectionTimeout = 2000;
  ws.Sock().Connect("127.0.0.1", listener.PortText());
  ASSERT_EQ(ws.Sock().LastError(), 0);
  int server = listener.Accept();
  test::CloseFd(server);
  int error = 0;
  // The owner's own wait sees the close first and takes the report; the read after it must still
  // end with 10054 at once.
  ASSERT_TRUE(ws.WaitFor(1, 20000, error));
  EXPECT_EQ(ws.Sock().RecvBufferStr(2, 60000), "");
  EXPECT_EQ(ws.Sock().LastError(), 10054);  // the close, not a time-out (10060)
}

TEST(WaitedSocket, InterruptCutsAConnectShort) {
  test::TFullBacklogListener full;
  test::TWaitedSocket ws;
  ws.Sock().FConnectionTimeout = 60000;
  {
    TDelayedInterrupt cut(ws.Waiter(), 50);
    // The interrupt ends a connect to the never-answering listener long before its 60 s limit.
    ws.Sock().Connect("127.0.0.1", full.PortText());
  }
  EXPECT_EQ(ws.Sock().LastError(), 10004);  // cut, not timed out (10060)
}

TEST(AsyncConnect, DirectStepsAndMisuse) {
  test::TEchoServer echo;
  test::TWaitedSocket ws;
  EXPECT_EQ(ws.ConnectAsync("127.0.0.1", echo.PortText(), 2000), sar_Ready);
  EXPECT_EQ(ws.Sock().LastError(), 0);
  EXPECT_EQ(ws.Sock().GetRemoteSinPort(), echo.Port());
  // Once the connect is ready, stepping it further is a misuse that throws.
  EXPECT_THROW(ws.Sock().ConnectAsyncProcessForNow(), Exception);
  try {
    ws.Sock().ConnectAsyncCheckTimeForNow();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid mode for direct async connection");
  }
  ws.Sock().SendString("ping\n");
  EXPECT_EQ(ws.Sock().RecvTerminated(2000, "\n"), "ping");
  ws.Sock().CloseSocket();

  // A time-out of 0 fails at once.
  ws.Sock().FConnectionTimeout = 0;
  // A limit of 0 fails at start with 10060 instead of waiting.
  EXPECT_EQ(ws.Sock().ConnectAsyncStart("127.0.0.1", echo.PortText()), sar_Error);
  EXPECT_EQ(ws.Sock().LastError(), 10060);
  ws.Sock().CloseSocket();

  // A socket left in blocking mode may not start a step-by-step connect and throws.
  TTCPBlockSocket blocking;
  blocking.FConnectionTimeout = 1000;
  try {
    blocking.ConnectAsyncStart("127.0.0.1", echo.PortText());
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Async connect not allowed with blocking mode");
  }
}

TEST(AsyncConnect, RefusedAndTimedOut) {
  test::TWaitedSocket ws;
  TStatusLog log;
  ws.Sock().FOnStatus = log.Hook();
  // The refusal is stored in f_AsyncError and also reported as HR_Error.
  EXPECT_EQ(ws.ConnectAsync("127.0.0.1", std::to_string(test::UnusedLoopbackPort()), 2000), sar_Error);
  EXPECT_EQ(ws.f_AsyncError, 10061);
  EXPECT_TRUE(log.Has(HR_Error, "Socket error (10061): Connection refused"));
  ws.Sock().CloseSocket();

  test::TFullBacklogListener full;
  const auto start = Clock::now();
  EXPECT_EQ(ws.ConnectAsync("127.0.0.1", full.PortText(), 200), sar_Error);
  EXPECT_EQ(ws.f_AsyncError, 10060);
  // The timed-out connect must take at least 190 of its 200 ms.
  EXPECT_GE(MsSince(start), 190);  // not before its time-out
  ws.Sock().CloseSocket();

  {
    TDelayedInterrupt cut(ws.Waiter(), 50);
    // The same socket, closed in between, is reused for the interrupted connect, which ends with
    // 10004.
    EXPECT_EQ(ws.ConnectAsync("127.0.0.1", full.PortText(), 60000), sar_Error);
  }
  EXPECT_EQ(ws.f_AsyncError, 10004);  // cut, not timed out (10060)
}

// Test tick counter read by FakeTick while it is installed as the tick source.
TTuqTick32 g_Tick = 1000;
TTuqTick32 FakeTick() { return g_Tick; }

TEST(AsyncConnect, TimeChecksFollowTheTick) {
  test::TFullBacklogListener full;
  TTCPBlockSocket sock;
  sock.FRaiseExcept = false;
  sock.SetNonBlockMode(true);
  sock.FConnectionTimeout = 5000;
  // 0xFFFFF000 is 4096 ticks before the 32-bit wrap. The 5000-tick limit ends past it, at 904, so
  // the time check must hold across the wrap.
  g_Tick = 0xFFFFF000u;  // across the wrap
  SetTickSourceForTests(&FakeTick);
  ASSERT_EQ(sock.ConnectAsyncStart("127.0.0.1", full.PortText()), sar_Wait);
  EXPECT_EQ(sock.ConnectAsyncWaitFlags(), 8);
  EXPECT_EQ(sock.ConnectAsyncWaitTicks(), 5000u);
  // 4000 ticks on, the check still waits and 1000 of the 5000 remain.
  g_Tick += 4000;
  EXPECT_EQ(sock.ConnectAsyncCheckTimeForNow(), sar_Wait);
  EXPECT_EQ(sock.ConnectAsyncWaitTicks(), 1000u);
  // The remaining 1000 ticks cross the wrap, and the check then fails with 10060.
  g_Tick += 1000;
  EXPECT_EQ(sock.ConnectAsyncCheckTimeForNow(), sar_Error);
  EXPECT_EQ(sock.LastError(), 10060);
  // The real tick source is restored before the connect is ended through ConnectAsyncError.
  SetTickSourceForTests(nullptr);
  sock.ConnectAsyncError(sock.LastError());
}

// A read with a heartbeat and a limit of a second or more times out once the
// whole limit has passed on the clock it watches: it waits in slices (a
// single wait of the whole rest would look like a pause of the process, which
// is no silence of the peer) and calls the heartbeat itself, each rate's
// worth of waiting; a stop that the heartbeat sets ends the read as a stop.
// The heartbeat moves the test clock on by five times the waiting it stands
// for, so a limit passes in a fifth of its time.
TEST(BlockSocket, AReadWithAHeartbeatTimesOutAfterItsWholeWatchedLimit) {
  struct TCase {
    const char* name;
    std::function<std::string(TTCPBlockSocket&)> read;
    // The beat on which the heartbeat sets the stop flag.
    int stopAtBeat;  // 0: never
    int error;
    int beats;
  };
  // 20 ms of waiting per beat, with each beat moving the clock 100 ticks, five times the waiting
  // it stands for.
  constexpr int kRate = 20;
  constexpr TTuqTick32 kStepPerBeat = 100;
  // Each limit is reached after limit / 100 beats: 1000 gives 10, 2500 gives 25 and 1500 gives 15.
  // The stopped read ends on beat 3 with WSAECONNABORTED.
  const TCase cases[] = {
      {"line, 1000 ms", [](TTCPBlockSocket& s) { return s.RecvString(1000); }, 0, WSAETIMEDOUT, 10},
      {"terminated, 2500 ms", [](TTCPBlockSocket& s) { return s.RecvTerminated(2500, "|"); }, 0, WSAETIMEDOUT, 25},
      {"buffer, 1500 ms", [](TTCPBlockSocket& s) { return s.RecvBufferStr(5, 1500); }, 0, WSAETIMEDOUT, 15},
      {"line stopped by its heartbeat", [](TTCPBlockSocket& s) { return s.RecvString(5000); }, 3, WSAECONNABORTED, 3},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TConnectedSocket pair;
    ASSERT_GE(pair.Server, 0);
    TTCPBlockSocket& sock = pair.Sock;
    // 0xFFFFFC00 is 1024 ticks before the wrap. The 1500 and 2500 limits end past it, and the 1000
    // limit ends just before it.
    g_Tick = 0xFFFFFC00u;  // across the wrap
    SetTickSourceForTests(&FakeTick);
    int beats = 0;
    sock.FHeartbeatRate = kRate;
    sock.FOnHeartbeat = [&](TBlockSocket* s) {
      ++beats;
      g_Tick += kStepPerBeat;
      if (beats == c.stopAtBeat) s->FStopFlag = true;
      // A read that never times out gets an answer, so that it ends.
      if (beats == 200) {
        ASSERT_TRUE(test::WriteAll(pair.Server, "late\r\n|"));
      }
    };
    EXPECT_EQ(c.read(sock), "");
    // The real tick source is restored before the checks, so the next case starts from the real
    // clock.
    SetTickSourceForTests(nullptr);
    EXPECT_EQ(sock.LastError(), c.error);
    EXPECT_EQ(beats, c.beats);
  }
}

}  // namespace
}  // namespace qev
