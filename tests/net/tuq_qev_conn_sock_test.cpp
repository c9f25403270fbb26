// The socket connection against a scripted QEV server, directly and through
// real and scripted proxies.
#include "net/tuq_qev_conn_sock.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "lib/tuq_blocksock.h"
#include "lib/tuq_codepages.h"
#include "lib/tuq_sockapi.h"
#include "net/tuq_qev_exception.h"
#include "tests/support/loopback.h"
#include "tests/support/proxy_peers.h"
#include "tests/support/qev_peers.h"
#include "tests/support/wait_until.h"

namespace qev {
namespace {

using test::TProxyPeer;
using test::TQEVServerStub;
// Counts each event and keeps the last address, port and proxy type it reported, so tests can
// check both how many times an event fired and what values it carried.
struct EventLog {
  int connecting = 0, connected = 0, proxyConnecting = 0, proxyConnected = 0;
  UnicodeString connectingAddress;
  int32_t connectingPort = 0;
  TQEVProxyType proxyType = QEV_PROXY_TYPE_NONE;
  void Attach(TQEVConnection& c) {
    // Each callback captures this log, so the counters change in place when the connection fires
    // its events.
    c.SetOnConnecting([this](const UnicodeString& a, int32_t p) {
      ++connecting;
      connectingAddress = a;
      connectingPort = p;
    });
    c.SetOnConnected([this] { ++connected; });
    c.SetOnProxyConnecting([this](TQEVProxyType t, const UnicodeString&, int32_t) {
      ++proxyConnecting;
      proxyType = t;
    });
    c.SetOnProxyConnected([this] { ++proxyConnected; });
  }
};

// Sets every timeout to 5000 ticks. The proxy address and port are filled in only for a proxy
// type, so a direct connection keeps empty proxy fields.
TQEVConnectionParams Params(TQEVProxyType aType = QEV_PROXY_TYPE_NONE, int aProxyPort = 0) {
  TQEVConnectionParams p;
  p.ServerConnectTimeoutTicks = 5000;
  p.ProxyConnectTimeoutTicks = 5000;
  p.ReadTimeoutTicks = 5000;
  p.WriteTimeoutTicks = 5000;
  p.ProxyType = aType;
  if (aType != QEV_PROXY_TYPE_NONE) {
    p.ProxyAddress = u"127.0.0.1";
    p.ProxyPort = aProxyPort;
  }
  return p;
}

// Sends a probe login line and checks the stub's two answer lines.
void Handshake(TQEVConnection& c) {
  // The line is written with CRLF; ReadLnAnsi returns each answer without its line ending.
  ASSERT_TRUE(c.Write(std::string("CT:<VX>1</VX>\r\n")));
  EXPECT_EQ(c.ReadLnAnsi(2300), "2014004");
  EXPECT_EQ(c.ReadLnAnsi(2300), "<SV>3</SV><AL>OK</AL><ID>17</ID><NT>Main</NT>");
}

TEST(SocketConnection, DirectConnectReadsLinesAndKnowsThePeer) {
  TQEVServerStub server;
  ASSERT_TRUE(server.Start("ok"));
  TQEVConnSNPS c(true);
  EventLog log;
  log.Attach(c);
  c.SetConnectionParams(Params());
  c.SetConnectAddress(u"127.0.0.1");
  c.SetConnectPort(server.Port());
  // On a direct connect, connecting and connected fire once each, the connecting event carries the
  // target address and port, and no proxy event fires.
  ASSERT_TRUE(c.Connect());
  EXPECT_EQ(log.connecting, 1);
  EXPECT_EQ(log.connectingAddress, u"127.0.0.1");
  EXPECT_EQ(log.connectingPort, server.Port());
  EXPECT_EQ(log.connected, 1);
  EXPECT_EQ(log.proxyConnecting, 0);
  EXPECT_EQ(c.ServerIP(), u"127.0.0.1");
  Handshake(c);
  // After Disconnect the same object connects again without being given its settings a second
  // time.
  c.Disconnect();
  EXPECT_FALSE(c.ConnectedPhisical());
  // Reusable after a disconnect.
  ASSERT_TRUE(c.Connect());
  Handshake(c);
  // The stub records lines without their CRLF and keeps them across both connections, so two
  // handshakes give two lines.
  ASSERT_EQ(server.RecordedLines().size(), 2u);
  EXPECT_EQ(server.RecordedLines()[0], "CT:<VX>1</VX>");
}

// In "close" mode the stub closes the connection after it gets a line.
TEST(SocketConnection, ServerClosingIsSeenAtOnce) {
  TQEVServerStub server;
  ASSERT_TRUE(server.Start("close"));
  TQEVConnSNPS c(true);
  TQEVConnectionParams p = Params();
  p.ReadTimeoutTicks = 60000;
  c.SetConnectionParams(p);
  c.SetConnectAddress(u"127.0.0.1");
  c.SetConnectPort(server.Port());
  ASSERT_TRUE(c.Connect());
  // The 60000-tick read timeout set above is what makes the close, not a timeout, the only thing
  // that can end this read.
  ASSERT_TRUE(c.Write(std::string("CT:\r\n")));
  // The read time-out is beyond the deadline: only the close can end the read.
  EXPECT_TRUE(test::EndsInTime([&] { EXPECT_THROW(c.ReadLnAnsi(2300), EQEVErrorPeerDisconnected); }));
  // After the peer's close is seen, the connection no longer counts as physically connected.
  EXPECT_FALSE(c.ConnectedPhisical());
}

// No server listens on the port, so Connect throws EQEVErrorConnectError, and its message starts
// with the socket error text and code.
TEST(SocketConnection, RefusedConnectRaisesTheSocketError) {
  TQEVConnSNPS c(true);
  c.SetConnectionParams(Params());
  c.SetConnectAddress(u"127.0.0.1");
  c.SetConnectPort(test::UnusedLoopbackPort());
  int connected = 0;
  c.SetOnConnected([&] { ++connected; });
  try {
    c.Connect();
    FAIL() << "connected to a closed port";
  } catch (const EQEVErrorConnectError& e) {
    // rfind with a start position of 0 can only match at the beginning, so this checks that the
    // message starts with the prefix.
    EXPECT_EQ(std::string(e.what()).rfind("Socket error (10061): ", 0), 0u) << e.what();
  }
  EXPECT_EQ(connected, 0);
  EXPECT_FALSE(c.ConnectedPhisical());
}

// The peer is expected to keep the connect pending, and the 30000-tick connect timeout is far
// longer than the 100 ms before the interrupt, so only the interrupt can end Connect.
TEST(SocketConnection, InterruptCutsASynchronousConnectWithoutConnectedEvent) {
  test::TFullBacklogListener hang;
  TQEVConnSNPS c(true);
  TQEVConnectionParams p = Params();
  p.ServerConnectTimeoutTicks = 30000;
  c.SetConnectionParams(p);
  c.SetConnectAddress(u"127.0.0.1");
  c.SetConnectPort(hang.Port());
  int connected = 0;
  c.SetOnConnected([&] { ++connected; });
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c.WaitSetInterrupt();
  });
  // An interrupted synchronous connect returns false and does not throw; LastError tells it apart
  // from a timeout.
  EXPECT_FALSE(c.Connect());
  other.join();
  EXPECT_EQ(connected, 0);
  EXPECT_EQ(c.LastError(), WSAEINTR);  // cut, not timed out
  EXPECT_FALSE(c.ConnectedPhisical());
}

TEST(SocketConnection, StopRequestedJustBeforeAConnectIsNotLost) {
  TQEVServerStub server;
  ASSERT_TRUE(server.Start("ok"));
  TQEVConnSNPS c(true);
  c.SetConnectionParams(Params());
  c.SetConnectAddress(u"127.0.0.1");
  c.SetConnectPort(server.Port());
  std::atomic<bool> stopping{true};
  // The abort check already returns true before Connect is called, so the connect must fail at
  // once with WSAEINTR and without a connected event.
  c.SetAbortCheck([&] { return stopping.load(); });
  int connected = 0;
  c.SetOnConnected([&] { ++connected; });
  EXPECT_FALSE(c.Connect());
  EXPECT_EQ(connected, 0);
  EXPECT_EQ(c.LastError(), WSAEINTR);
  // Once the flag clears, the same object connects normally, so a stop that was honoured leaves
  // nothing behind.
  stopping = false;
  EXPECT_TRUE(c.Connect());
  EXPECT_EQ(connected, 1);
}

// In "silent" mode the stub sends nothing, so only StopOperations from the other thread can end
// the read before its 60000 ticks.
TEST(SocketConnection, StopOperationsFromAnotherThreadEndsAPendingRead) {
  TQEVServerStub server;
  ASSERT_TRUE(server.Start("silent"));
  TQEVConnSNPS c(true);
  TQEVConnectionParams p = Params();
  p.ReadTimeoutTicks = 60000;
  c.SetConnectionParams(p);
  c.SetConnectAddress(u"127.0.0.1");
  c.SetConnectPort(server.Port());
  ASSERT_TRUE(c.Connect());
  ASSERT_TRUE(c.Write(std::string("CT:\r\n")));
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c.StopOperations();
  });
  EXPECT_THROW(c.ReadLnAnsi(2300), EQEVErrorRead);  // a time-out would be EQEVErrorReadTimedout
  other.join();
  // StopOperations also drops the physical connection, and later reads fail the same way and do
  // not block.
  EXPECT_FALSE(c.ConnectedPhisical());
  EXPECT_THROW(c.ReadLnAnsi(2300), EQEVErrorRead);
}

TEST(SocketConnection, ThroughTinyproxy) {
  TProxyPeer proxy;
  ASSERT_TRUE(proxy.StartTinyproxy());
  TQEVServerStub server;
  ASSERT_TRUE(server.Start("ok"));
  TQEVConnSNPS c(true);
  EventLog log;
  log.Attach(c);
  c.SetConnectionParams(Params(QEV_PROXY_TYPE_HTTP, proxy.Port()));
  c.SetConnectAddress(u"127.0.0.1");
  c.SetConnectPort(server.Port());
  ASSERT_TRUE(c.Connect());
  // Through an HTTP proxy, each proxy event fires once and carries the HTTP type, followed by the
  // normal connected event.
  EXPECT_EQ(log.proxyConnecting, 1);
  EXPECT_EQ(log.proxyType, QEV_PROXY_TYPE_HTTP);
  EXPECT_EQ(log.proxyConnected, 1);
  EXPECT_EQ(log.connected, 1);
  EXPECT_EQ(c.ServerIP(), u"");
  Handshake(c);
}

TEST(SocketConnection, ThroughMicrosocksWithAndWithoutUser) {
  // Each pass starts its own proxy and server, so the run with a user does not reuse the run
  // without one.
  for (bool withUser : {false, true}) {
    SCOPED_TRACE(withUser);
    TProxyPeer proxy;
    const bool up = withUser ? proxy.StartMicrosocks("alice", "s3cret") : proxy.StartMicrosocks();
    ASSERT_TRUE(up);
    TQEVServerStub server;
    ASSERT_TRUE(server.Start("ok"));
    TQEVConnSNPS c(true);
    EventLog log;
    log.Attach(c);
    TQEVConnectionParams p = Params(QEV_PROXY_TYPE_SOCKS5, proxy.Port());
    if (withUser) {
      p.ProxyUsername = u"alice";
      p.ProxyPassword = u"s3cret";
    }
    c.SetConnectionParams(p);
    c.SetConnectAddress(u"127.0.0.1");
    c.SetConnectPort(server.Port());
    ASSERT_TRUE(c.Connect());
    EXPECT_EQ(log.proxyType, QEV_PROXY_TYPE_SOCKS5);
    EXPECT_EQ(log.proxyConnected, 1);
    EXPECT_EQ(c.ServerIP(), u"");
    Handshake(c);
  }
}

TEST(SocketConnection, WrongSocksPasswordIsAProxyError) {
  TProxyPeer proxy;
  ASSERT_TRUE(proxy.StartMicrosocks("alice", "s3cret"));
  TQEVConnSNPS c(true);
  TQEVConnectionParams p = Params(QEV_PROXY_TYPE_SOCKS5, proxy.Port());
  p.ProxyUsername = u"alice";
  p.ProxyPassword = u"wrong";
  c.SetConnectionParams(p);
  c.SetConnectAddress(u"127.0.0.1");
  // The target port is unused; the test expects the failure to be the proxy's, with its type, and
  // not a failure to reach the target.
  c.SetConnectPort(test::UnusedLoopbackPort());
  try {
    c.Connect();
    FAIL() << "connected with a wrong password";
  } catch (const EQEVErrorProxyConnectError& e) {
    EXPECT_EQ(e.ProxyType, QEV_PROXY_TYPE_SOCKS5);
  }
  EXPECT_FALSE(c.ConnectedPhisical());
}

TEST(SocketConnection, HttpProxyRefusalsCarryTheStatus) {
  // One charset list serves every case; the params hold only its pointer, so it must outlive each
  // connection.
  auto charsets = CreateCharsetsCodeList();
  struct Case {
    const char* mode;
    int code;
    bool connectError;
  } cases[] = {{"http-407", 407, false}, {"http-504", 504, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.mode);
    TProxyPeer proxy;
    ASSERT_TRUE(proxy.StartScripted(k.mode));
    TQEVConnSNPS c(true);
    TQEVConnectionParams p = Params(QEV_PROXY_TYPE_HTTP, proxy.Port());
    p.CharsetsCodeList = charsets.get();
    p.ProxyCharsetname = u"UTF-8";
    c.SetConnectionParams(p);
    c.SetConnectAddress(u"127.0.0.1");
    c.SetConnectPort(test::UnusedLoopbackPort());
    const std::string prefix = "HTTP Proxy error " + std::to_string(k.code) + ": ";
    try {
      c.Connect();
      FAIL() << "connected through a refusing proxy";
    } catch (const EQEVErrorProxyConnectError& e) {
      EXPECT_FALSE(k.connectError);
      EXPECT_EQ(e.ProxyType, QEV_PROXY_TYPE_HTTP);
      EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
    } catch (const EQEVErrorConnectError& e) {
      EXPECT_TRUE(k.connectError);
      EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
    }
    EXPECT_FALSE(c.ConnectedPhisical());
  }
}

// However an HTTP proxy's answer fails - a line too long, headers that never
// end or that the proxy cuts off - the failure is the proxy's, says what it
// was, and keeps a refusal's status code.
TEST(SocketConnection, AFailedHttpProxyAnswerIsTheProxysFailureAndSaysWhy) {
  // Each proxy mode is paired with the start of the message it must produce. Lines longer than
  // 8192 bytes are refused, whether in the status line or in the headers.
  const struct {
    const char* mode;
    std::string text;
  } cases[] = {
      {"http-403-longline", "HTTP Proxy error 403: Forbidden xxx"},
      {"http-longline", "HTTP proxy status line: a line is longer than 8192 bytes"},
      {"http-longheader", "HTTP proxy answer headers: a line is longer than 8192 bytes"},
      {"http-trickle", "HTTP proxy answer headers: not complete in time"},
      {"http-close-headers", "HTTP proxy answer headers: the proxy closed the connection before its end"},
  };
  auto charsets = CreateCharsetsCodeList();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.mode);
    TProxyPeer proxy;
    ASSERT_TRUE(proxy.StartScripted(k.mode));
    TQEVConnSNPS c(true);
    TQEVConnectionParams p = Params(QEV_PROXY_TYPE_HTTP, proxy.Port());
    // Only the endless headers end by the clock.
    if (std::string(k.mode) == "http-trickle") p.ProxyConnectTimeoutTicks = 500;
    // A 500-tick proxy timeout is set only for the trickle case above; every other case keeps 5000
    // ticks and ends by what the proxy sends or closes.
    p.CharsetsCodeList = charsets.get();
    p.ProxyCharsetname = u"UTF-8";
    c.SetConnectionParams(p);
    c.SetConnectAddress(u"127.0.0.1");
    c.SetConnectPort(test::UnusedLoopbackPort());
    try {
      c.Connect();
      // ADD_FAILURE is used, not FAIL, so the check below and the remaining cases still run after
      // a wrong success.
      ADD_FAILURE() << "connected through a failing proxy";
    } catch (const EQEVErrorProxyConnectError& e) {
      EXPECT_EQ(e.ProxyType, QEV_PROXY_TYPE_HTTP);
      EXPECT_EQ(std::string(e.what()).rfind(k.text, 0), 0u) << e.what();
      // The message stays under 400 bytes even when the proxy sent an overlong line, so that line
      // is not copied whole into it.
      EXPECT_LT(std::string(e.what()).size(), 400u);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not the proxy's failure: " << e.what();
    }
    EXPECT_FALSE(c.ConnectedPhisical());
  }
}

TEST(SocketConnection, ApplyParamsSetsOnlyTheChosenProxy) {
  TTCPBlockSocket s;
  TQEVConnectionParams p = Params(QEV_PROXY_TYPE_SOCKS4, 1080);
  p.ProxyUsername = u"bob";
  p.ProxyPassword = u"pw";
  // ApplyConnectionParamsToSocket is static and writes straight into the socket's fields; ports
  // are stored as text, for example 1080 becomes "1080".
  TQEVConnSNPS::ApplyConnectionParamsToSocket(s, p);
  EXPECT_EQ(s.FSocksIP, "127.0.0.1");
  EXPECT_EQ(s.FSocksPort, "1080");
  EXPECT_EQ(s.FSocksType, ST_Socks4);
  EXPECT_EQ(s.FSocksUsername, "bob");
  EXPECT_TRUE(s.FHTTPTunnelIP.empty());

  p = Params(QEV_PROXY_TYPE_HTTP, 3128);
  TQEVConnSNPS::ApplyConnectionParamsToSocket(s, p);
  // Switching the same socket to HTTP clears the SOCKS address and user, so only the chosen kind
  // of proxy stays set.
  EXPECT_TRUE(s.FSocksIP.empty());
  EXPECT_TRUE(s.FSocksUsername.empty());
  EXPECT_EQ(s.FHTTPTunnelIP, "127.0.0.1");
  EXPECT_EQ(s.FHTTPTunnelPort, "3128");
  // The HTTP tunnel user is empty because Params sets no credentials for this call.
  EXPECT_TRUE(s.FHTTPTunnelUser.empty());

  // A direct connection clears both kinds of proxy fields.
  TQEVConnSNPS::ApplyConnectionParamsToSocket(s, Params());
  EXPECT_TRUE(s.FSocksIP.empty());
  EXPECT_TRUE(s.FHTTPTunnelIP.empty());
}

}  // namespace
}  // namespace qev

namespace qev {
namespace {

// Drives a step-by-step connect the way the protocol thread does.
TSocketAsyncResult ConnectStepByStep(TQEVConnection& c) {
  // Runs the connect as separate steps. While a step answers sar_Wait, it waits on the descriptor
  // with the ticks and flags the connection asks for. A ready descriptor means the next step
  // processes, a timeout means the next step checks the deadline, and any other wait result ends
  // the connect with WSAEINTR. ConnectAsyncEnd is called only after sar_Ready.
  TSocketAsyncResult r = c.ConnectAsyncStart();
  while (r == sar_Wait) {
    switch (c.WaitForFlags(c.ConnectAsyncWaitTicks(), c.ConnectAsyncWaitFlags())) {
      case wr_Descriptor:
        c.ConnectAsyncActionOnNextStep(fcansa_DoProcess);
        break;
      case wr_Timeout:
        c.ConnectAsyncActionOnNextStep(fcansa_DoCheckTimeOut);
        break;
      default:
        c.ConnectAsyncError(WSAEINTR);
        return sar_Error;
    }
    // Each step is given the current tick so it can compare that tick with its own deadline.
    r = c.ConnectAsyncStep(GetTickCount32());
  }
  if (r == sar_Ready) c.ConnectAsyncEnd();
  return r;
}

TEST(SocketConnectionAsync, DirectAndThroughProxies) {
  TQEVServerStub server;
  ASSERT_TRUE(server.Start("ok"));
  {
    TQEVConnSNPS c(true);
    c.SetConnectionParams(Params());
    c.SetConnectAddress(u"127.0.0.1");
    c.SetConnectPort(server.Port());
    ASSERT_EQ(ConnectStepByStep(c), sar_Ready);
    EXPECT_TRUE(c.Connected());
    Handshake(c);
  }
  TProxyPeer http;
  // The proxy parts run only if the proxy starts, so a proxy that cannot start skips its part
  // instead of failing the test.
  if (http.StartTinyproxy()) {
    TQEVConnSNPS c(true);
    EventLog log;
    log.Attach(c);
    c.SetConnectionParams(Params(QEV_PROXY_TYPE_HTTP, http.Port()));
    c.SetConnectAddress(u"127.0.0.1");
    c.SetConnectPort(server.Port());
    ASSERT_EQ(ConnectStepByStep(c), sar_Ready);
    EXPECT_EQ(log.proxyConnecting, 1);
    Handshake(c);
  }
  TProxyPeer socks;
  if (socks.StartMicrosocks()) {
    TQEVConnSNPS c(true);
    c.SetConnectionParams(Params(QEV_PROXY_TYPE_SOCKS5, socks.Port()));
    c.SetConnectAddress(u"127.0.0.1");
    c.SetConnectPort(server.Port());
    ASSERT_EQ(ConnectStepByStep(c), sar_Ready);
    Handshake(c);
  }
}

// Every kind of proxy tells once that the server is being reached, with the
// server's address and port, as a direct connection does.
TEST(SocketConnectionAsync, EveryProxyTellsItIsConnectingToTheServer) {
  TQEVServerStub server;
  ASSERT_TRUE(server.Start("ok"));
  struct Case {
    const char* What;
    TQEVProxyType Type;
    std::function<bool(TProxyPeer&)> Start;
  };
  // Each kind of proxy has its own start function, so one loop checks all three kinds the same
  // way.
  const Case cases[] = {
      {"HTTP", QEV_PROXY_TYPE_HTTP, [](TProxyPeer& p) { return p.StartTinyproxy(); }},
      {"SOCKS4", QEV_PROXY_TYPE_SOCKS4, [](TProxyPeer& p) { return p.StartDanted(); }},
      {"SOCKS5", QEV_PROXY_TYPE_SOCKS5, [](TProxyPeer& p) { return p.StartMicrosocks(); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.What);
    TProxyPeer proxy;
    ASSERT_TRUE(k.Start(proxy)) << "the proxy did not start";
    TQEVConnSNPS c(true);
    EventLog log;
    log.Attach(c);
    c.SetConnectionParams(Params(k.Type, proxy.Port()));
    c.SetConnectAddress(u"127.0.0.1");
    c.SetConnectPort(server.Port());
    ASSERT_EQ(ConnectStepByStep(c), sar_Ready);
    // The connecting event carries the server's address and port, not the proxy's.
    EXPECT_EQ(log.connecting, 1);
    EXPECT_EQ(log.connectingAddress, u"127.0.0.1");
    EXPECT_EQ(log.connectingPort, server.Port());
    Handshake(c);
  }
}

TEST(SocketConnectionAsync, RefusalsAndStops) {
  {
    TQEVConnSNPS c(true);
    c.SetConnectionParams(Params());
    c.SetConnectAddress(u"127.0.0.1");
    c.SetConnectPort(test::UnusedLoopbackPort());
    // A refused direct connect returns sar_Error with the refusal in LastError and does not throw.
    EXPECT_EQ(ConnectStepByStep(c), sar_Error);
    EXPECT_EQ(c.LastError(), WSAECONNREFUSED);
  }
  {
    TProxyPeer proxy;
    ASSERT_TRUE(proxy.StartScripted("http-407"));
    TQEVConnSNPS c(true);
    c.SetConnectionParams(Params(QEV_PROXY_TYPE_HTTP, proxy.Port()));
    c.SetConnectAddress(u"127.0.0.1");
    c.SetConnectPort(test::UnusedLoopbackPort());
    // A proxy's refusal does throw, right out of the step loop, so its status is not lost in a
    // return code.
    EXPECT_THROW(ConnectStepByStep(c), EQEVErrorProxyConnectError);
    EXPECT_FALSE(c.Connected());
  }
  {
    // A stop that came before the start is not lost.
    TQEVServerStub server;
    ASSERT_TRUE(server.Start("ok"));
    TQEVConnSNPS c(true);
    c.SetConnectionParams(Params());
    c.SetConnectAddress(u"127.0.0.1");
    c.SetConnectPort(server.Port());
    c.SetAbortCheck([] { return true; });
    // ConnectAsyncStart checks the abort callback itself and fails at once with WSAEINTR.
    EXPECT_EQ(c.ConnectAsyncStart(), sar_Error);
    EXPECT_EQ(c.LastError(), WSAEINTR);
  }
}

// The proxy sends the server's first lines in the same packet as its answer,
// then nothing more: the reads must find them without waiting for more data.
// A host name with a label that has no ASCII form never reaches the resolver
// or a proxy cut down to its low bytes (U+4E0A would end the CONNECT line).
TEST(SocketConnection, AHostWithoutAsciiFormIsRefusedBeforeAnythingIsSent) {
  // One scripted proxy serves every case, and at the end its request log must still be empty.
  TProxyPeer proxy;
  ASSERT_TRUE(proxy.StartScripted("http-200"));
  // Each case names a server and, when a proxy is used, a proxy host; exactly one of these holds a
  // label that is not ASCII. The async flag chooses the stepwise start over Connect.
  struct Case {
    const char* name;
    TQEVProxyType proxyType;
    UnicodeString server;
    UnicodeString proxyHost;
    bool async;
    bool proxyError;
  } cases[] = {
      {"direct", QEV_PROXY_TYPE_NONE, u"radio\u4E0A.cn", u"", false, false},
      {"direct, step by step", QEV_PROXY_TYPE_NONE, u"abc\uAC00.org", u"", true, false},
      {"target of an HTTP proxy", QEV_PROXY_TYPE_HTTP, u"radio\u4E0A.cn", u"127.0.0.1", false, false},
      {"target of an HTTP proxy, step by step", QEV_PROXY_TYPE_HTTP, u"radio\u4E0A.cn", u"127.0.0.1", true, false},
      {"target of a SOCKS proxy", QEV_PROXY_TYPE_SOCKS5, u"abc\uAC00.org", u"127.0.0.1", false, false},
      {"the proxy itself", QEV_PROXY_TYPE_HTTP, u"127.0.0.1", u"proxy\u4E0A.cn", false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TQEVConnSNPS c(true);
    EventLog log;
    log.Attach(c);
    TQEVConnectionParams p = Params(k.proxyType, proxy.Port());
    // For a proxy case, the proxy's own address is replaced; in the "the proxy itself" case that
    // address is the non-ASCII host name.
    if (k.proxyType != QEV_PROXY_TYPE_NONE) p.ProxyAddress = k.proxyHost;
    std::string text;
    bool proxyError = false;
    try {
      // The setters are inside the try as well, so a refusal raised while a setter runs is caught
      // the same way as one from the connect.
      c.SetConnectionParams(p);
      c.SetConnectAddress(k.server);
      c.SetConnectPort(10024);
      if (k.async)
        (void)c.ConnectAsyncStart();
      else
        (void)c.Connect();
      ADD_FAILURE() << "connected";
    } catch (const EQEVErrorProxyConnectError& e) {
      proxyError = true;
      text = e.what();
    } catch (const EQEVErrorConnectError& e) {
      text = e.what();
    }
    // Only the case where the proxy's own host is bad is a proxy error; every other case is a
    // connect error. All of them name the cause in the message.
    EXPECT_EQ(proxyError, k.proxyError);
    EXPECT_NE(text.find("has no ASCII form"), std::string::npos) << text;
    EXPECT_EQ(log.connected, 0);
    EXPECT_EQ(log.proxyConnected, 0);
    EXPECT_FALSE(c.Connected());
  }
  EXPECT_TRUE(proxy.LoggedRequests().empty());
}

TEST(SocketConnection, BytesThatCameWithTheProxyAnswerAreReadAtOnce) {
  TProxyPeer proxy;
  // In "http-200-greet" mode the proxy's answer and the server's first lines arrive together, and
  // nothing follows.
  ASSERT_TRUE(proxy.StartScripted("http-200-greet"));
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "step by step" : "synchronous");
    TQEVConnSNPS c(true);
    TQEVConnectionParams p = Params(QEV_PROXY_TYPE_HTTP, proxy.Port());
    p.ReadTimeoutTicks = 3000;
    c.SetConnectionParams(p);
    c.SetConnectAddress(u"127.0.0.1");
    c.SetConnectPort(test::UnusedLoopbackPort());
    if (async)
      ASSERT_EQ(ConnectStepByStep(c), sar_Ready);
    else
      ASSERT_TRUE(c.Connect());
    // The peer sends nothing after this packet: lines lost from it would
    // end in a read time-out.
    if (async) {
      // Nine bytes are exactly the first line plus its CRLF, read as raw bytes to check that Read,
      // like ReadLnAnsi, finds data already buffered.
      char head[9];
      ASSERT_TRUE(c.Read(head, sizeof(head)));
      EXPECT_EQ(std::string(head, sizeof(head)), "2014004\r\n");
    } else {
      EXPECT_EQ(c.ReadLnAnsi(2300), "2014004");
    }
    EXPECT_EQ(c.ReadLnAnsi(2300), "<SV>3</SV><AL>OK</AL>");
  }
}

// A proxy that closes right after the connect: the read sees the close at
// once, also when a wait before it (here the owner's) took the one report of
// that close.
TEST(SocketConnectionAsync, ProxyClosingAfterTheConnectIsSeenAtOnce) {
  for (const char* mode : {"http-200-close", "socks5-reply-close"}) {
    SCOPED_TRACE(mode);
    TProxyPeer proxy;
    ASSERT_TRUE(proxy.StartScripted(mode));
    TQEVConnSNPS c(true);
    // The first letter of the mode picks the proxy type: 'h' means HTTP, and anything else means
    // SOCKS5.
    TQEVConnectionParams p = Params(mode[0] == 'h' ? QEV_PROXY_TYPE_HTTP : QEV_PROXY_TYPE_SOCKS5, proxy.Port());
    p.ReadTimeoutTicks = 60000;  // well past the wait's deadline
    c.SetConnectionParams(p);
    c.SetConnectAddress(u"127.0.0.1");
    c.SetConnectPort(test::UnusedLoopbackPort());
    ASSERT_EQ(ConnectStepByStep(c), sar_Ready);
    // This wait takes the readiness that reports the close; the read after it must still find the
    // close at once and not wait its 60000 ticks.
    EXPECT_EQ(c.WaitForRead(5000), wr_Descriptor);
    EXPECT_TRUE(test::EndsInTime([&] { EXPECT_THROW(c.ReadLnAnsi(2300), EQEVErrorPeerDisconnected); }));
  }
}

}  // namespace
}  // namespace qev

namespace qev {
namespace {

// Milliseconds from the steady clock. Parent and child read the same clock, so times measured on
// each side of the fork can be compared.
int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The state is the character two places after the last ')' in /proc/<pid>/stat; the last one is
// used because the command name in parentheses may itself hold ')'. For "12 (a b) S 1", the result
// is 'S'. A missing or short line gives '?'.
char ProcessState(pid_t aPid) {
  std::ifstream f("/proc/" + std::to_string(aPid) + "/stat");
  std::string line;
  std::getline(f, line);
  const size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// One waiter on a peer, run in a child process: it connects to aPort, says
// so on the pipe with the time it starts to wait, and waits on the peer
// with a limit of kLimitMs. Its result: "data" or "timeout".
struct TPeerWaiter {
  const char* Name;
  bool Writes;  // waits for room to write rather than for data
  // Run connects, calls the callback right before it starts waiting, and returns "data", "other"
  // or "timeout".
  std::function<std::string(int aPort, const std::function<void()>& aWaiting)> Run;
};

// The flood is 32 MiB, so a writer fills the socket buffers and blocks long before it has sent
// everything.
constexpr int kLimitMs = 1500;
constexpr size_t kFlood = 32u << 20;

// The whole process of a waiter stops for longer than the waiter's limit,
// as Ctrl-Z and fg or a suspended machine stop it. A peer that sent (or read)
// meanwhile was not silent: the wait takes what came. A peer that said
// nothing is judged silent only once the waiter has watched it for the whole
// limit. Every wait on a peer with a time limit.
TEST(PeerWaits, APauseOfTheProcessIsNoSilenceOfThePeer) {
  auto qevConnection = [](int aPort) {
    auto c = std::make_unique<TQEVConnSNPS>(true);
    TQEVConnectionParams p = Params();
    // Both the read and the write timeout are kLimitMs, so every connection waiter has the same
    // limit.
    p.ReadTimeoutTicks = p.WriteTimeoutTicks = kLimitMs;
    c->SetConnectionParams(p);
    c->SetConnectAddress(u"127.0.0.1");
    c->SetConnectPort(aPort);
    if (!c->Connect()) throw std::runtime_error("no connection");
    return c;
  };
  auto blockSocket = [](int aPort) {
    auto s = std::make_unique<TTCPBlockSocket>();
    // With exceptions off, a block socket's timeout shows only in LastError, which the waiters
    // below check.
    s->FRaiseExcept = false;
    s->Connect("127.0.0.1", std::to_string(aPort));
    return s;
  };
  const TPeerWaiter waiters[] = {
      {"connection line", false,
       [&](int aPort, const std::function<void()>& aWaiting) -> std::string {
         auto c = qevConnection(aPort);
         aWaiting();
         try {
           return c->ReadLnAnsi(100) == "hello" ? "data" : "other";
         } catch (const EQEVErrorReadTimedout&) {
           return "timeout";
         }
       }},
      {"connection bytes", false,
       [&](int aPort, const std::function<void()>& aWaiting) -> std::string {
         auto c = qevConnection(aPort);
         aWaiting();
         char b[5];
         try {
           c->Read(b, 5);
           return std::string(b, 5) == "hello" ? "data" : "other";
         } catch (const EQEVErrorReadTimedout&) {
           return "timeout";
         }
       }},
      {"connection write", true,
       [&](int aPort, const std::function<void()>& aWaiting) -> std::string {
         auto c = qevConnection(aPort);
         aWaiting();
         try {
           return c->Write(std::string(kFlood, 'x')) ? "data" : "other";
         } catch (const EQEVErrorWriteTimedout&) {
           return "timeout";
         }
       }},
      {"block socket line", false,
       [&](int aPort, const std::function<void()>& aWaiting) -> std::string {
         auto s = blockSocket(aPort);
         aWaiting();
         const std::string l = s->RecvString(kLimitMs);
         return s->LastError() == WSAETIMEDOUT ? "timeout" : l == "hello" ? "data" : "other";
       }},
      {"block socket bytes", false,
       [&](int aPort, const std::function<void()>& aWaiting) -> std::string {
         auto s = blockSocket(aPort);
         aWaiting();
         const std::string b = s->RecvBufferStr(5, kLimitMs);
         return s->LastError() == WSAETIMEDOUT ? "timeout" : b == "hello" ? "data" : "other";
       }},
  };
  // Every waiter runs twice, once with a peer that acts during the pause and once with a silent
  // peer: ten runs in all.
  for (const TPeerWaiter& w : waiters) {
    for (const bool peerActs : {true, false}) {
      SCOPED_TRACE(std::string(w.Name) + (peerActs ? ": the peer acts during the pause" : ": the peer is silent"));
      test::TLoopbackListener listener;
      int pipeFds[2];
      ASSERT_EQ(pipe(pipeFds), 0);
      // The child is the waiter and the parent plays the peer, so the parent can stop and resume
      // the waiter's whole process.
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      // A child left behind by a failed step is ended, never left stopped.
      struct TReaper {
        pid_t Pid;
        ~TReaper() {
          if (Pid <= 0) return;
          kill(Pid, SIGKILL);
          waitpid(Pid, nullptr, 0);
        }
      } reaper{pid};
      if (pid == 0) {
        close(pipeFds[0]);
        // A hang-up, seen once on a loaded machine, says who sent it.
        static int s_Pipe = -1;
        s_Pipe = pipeFds[1];
        struct sigaction hup {};
        hup.sa_flags = SA_SIGINFO;
        hup.sa_sigaction = [](int, siginfo_t* aInfo, void*) {
          // Only what a signal handler may call: the number by hand.
          char digits[16];
          int n = 0;
          // The digits are collected starting from the last one and written out in reverse; the n
          // == 0 test makes a pid of 0 still give "0". For 305, digits holds "503" and the line
          // gets "305".
          for (unsigned v = static_cast<unsigned>(aInfo->si_pid); n == 0 || v > 0; v /= 10) digits[n++] = char('0' + v % 10);
          char line[48] = "hangup-from-pid-";
          // 16 is the length of "hangup-from-pid-", where the digits start.
          size_t len = 16;
          while (n > 0) line[len++] = digits[--n];
          line[len++] = '\n';
          (void)!write(s_Pipe, line, len);
          _exit(3);
        };
        sigaction(SIGHUP, &hup, nullptr);
        auto say = [&](const std::string& aText) {
          const std::string line = aText + "\n";
          (void)!write(pipeFds[1], line.data(), line.size());
        };
        std::string result;
        try {
          // The callback writes the wait's start time on the pipe. The last line is the result
          // followed by the end time, and an exception becomes an "error ..." result.
          result = w.Run(listener.Port(), [&] { say(std::to_string(MonotonicMs())); });
        } catch (const std::exception& e) {
          result = std::string("error ") + e.what();
        }
        say(result + " " + std::to_string(MonotonicMs()));
        // _exit leaves the child without running the destructors and exit handlers it copied from
        // the parent.
        _exit(0);
      }
      close(pipeFds[1]);
      FILE* fromChild = fdopen(pipeFds[0], "r");
      // A read cut by a signal is retried; end of file or any other error gives an empty string.
      auto readLine = [&] {
        char buf[256] = {};
        for (;;) {
          if (fgets(buf, sizeof buf, fromChild)) return std::string(buf);
          if (!ferror(fromChild) || errno != EINTR) return std::string();
          clearerr(fromChild);
        }
      };
      // The accept and the start line are both waited for before either is asserted, so a failure
      // does not leave the other pending.
      const int peer = listener.Accept(60000);
      const std::string started = readLine();
      ASSERT_GE(peer, 0);
      ASSERT_FALSE(started.empty());
      const int64_t waitBegan = std::stoll(started);
      // In its wait (a writer once its flood fills the socket), then stopped.
      ASSERT_TRUE(test::WaitUntil([&] { return ProcessState(pid) == 'S'; }, std::chrono::seconds(60)));
      // The stop time is taken before SIGSTOP so that watchedBefore includes everything the waiter
      // watched.
      const int64_t stopped = MonotonicMs();
      ASSERT_EQ(kill(pid, SIGSTOP), 0);
      ASSERT_TRUE(test::WaitUntil([&] { return ProcessState(pid) == 'T'; }, std::chrono::seconds(60)));
      // The pause is the case itself: longer than the limit and a stall.
      std::this_thread::sleep_for(std::chrono::milliseconds(kLimitMs + 1500));
      std::thread drain;
      std::atomic<size_t> drained{0};
      // For a writer, acting means reading its flood on another thread; the thread stops once it
      // has read kFlood bytes or the read fails or ends.
      if (peerActs && w.Writes) {
        drain = std::thread([peer, &drained] {
          std::vector<char> b(1 << 16);
          while (drained < kFlood) {
            const ssize_t n = read(peer, b.data(), b.size());
            if (n <= 0) break;
            drained += static_cast<size_t>(n);
          }
        });
        // Part of the flood is read while the waiter is stopped.
        EXPECT_TRUE(test::WaitUntil([&] { return drained > 0; }, std::chrono::seconds(60)));
      } else if (peerActs) {
        // For a reader, acting means sending the 7-byte line "hello\r\n" while the waiter is
        // stopped.
        ASSERT_EQ(write(peer, "hello\r\n", 7), 7);
      }
      const int64_t resumed = MonotonicMs();
      EXPECT_EQ(kill(pid, SIGCONT), 0);
      const std::string ended = readLine();
      // errno is saved right after the read, so the message below can explain an empty line.
      const int readError = errno;
      int status = 0;
      waitpid(pid, &status, 0);
      // The child has been collected here, so the reaper must not kill that pid again.
      reaper.Pid = 0;
      const std::string how = "the waiter said \"" + ended + "\" and " +
                              (WIFEXITED(status)     ? "exited with " + std::to_string(WEXITSTATUS(status))
                               : WIFSIGNALED(status) ? "was killed by signal " + std::to_string(WTERMSIG(status))
                                                     : "ended otherwise") +
                              (ended.empty() ? ", the pipe's read: " + std::string(strerror(readError)) : "");
      if (drain.joinable()) drain.join();
      fclose(fromChild);
      close(peer);
      std::istringstream in(ended);
      std::string result;
      int64_t endedAt = 0;
      in >> result >> endedAt;
      // A peer that acted during the pause must count as data, however long the pause lasted.
      if (peerActs) {
        EXPECT_EQ(result, "data") << how;
        continue;
      }
      EXPECT_EQ(result, "timeout") << how;
      // What the waiter watched before the stop counts; the stop does not.
      const int64_t watchedBefore = stopped - waitBegan;
      if (result == "timeout") {
        // The wait must go on after the resume for the rest of the limit, less the kWatchSliceMs
        // margin. For example, with 200 ms watched before the stop, it must last at least 1300 ms
        // minus that margin.
        EXPECT_GE(endedAt - resumed, kLimitMs - watchedBefore - static_cast<int64_t>(kWatchSliceMs)) << how;
      }
    }
  }
}

}  // namespace
}  // namespace qev
