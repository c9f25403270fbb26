/*
 * Runs a TTCPBlockSocket through HTTP CONNECT, SOCKS4 and SOCKS5 proxies and checks that its
 * connect ends in success or a precise error code. The proxies are real servers or scripted peers
 * started by test::TProxyPeer. Scripted peers log each request they get as hex text, so the tests
 * can compare bytes. UseProxy fills in the socket's proxy fields and ConnectVia performs the
 * connect, which runs either synchronously or step by step through a test::TWaitedSocket depending
 * on the bool test parameter. Tests that swap the tick source for FakeTick put the real source
 * back with SetTickSourceForTests(nullptr) before they end.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "lib/tuq_blocksock.h"
#include "tests/support/loopback.h"
#include "tests/support/proxy_peers.h"
#include "tests/support/wait_until.h"
#include "tests/support/waited_socket.h"

namespace qev {
namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds on the steady clock since aStart, rounded down by duration_cast.
long long MsSince(Clock::time_point aStart) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - aStart).count();
}

// Selects which group of proxy fields UseProxy fills: the HTTP tunnel fields for kHttp, the SOCKS
// fields with the matching ST_ type for the other two.
enum TKind { kHttp, kSocks4, kSocks5 };

// Suffix for the ProxyConnect instances: true runs the step-by-step connect, false the synchronous
// one.
std::string CaseName(const testing::TestParamInfo<bool>& aInfo) { return aInfo.param ? "StepByStep" : "Synchronous"; }

void UseProxy(TTCPBlockSocket& aSock, TKind aKind, int aPort, const std::string& aUser = std::string(),
              const std::string& aPass = std::string(), int aTimeout = 5000) {
  if (aKind == kHttp) {
    aSock.FHTTPTunnelIP = "127.0.0.1";
    aSock.FHTTPTunnelPort = std::to_string(aPort);
    aSock.FHTTPTunnelUser = aUser;
    aSock.FHTTPTunnelPass = aPass;
    aSock.FHTTPTunnelTimeout = aTimeout;
  } else {
    aSock.FSocksIP = "127.0.0.1";
    aSock.FSocksPort = std::to_string(aPort);
    aSock.FSocksType = aKind == kSocks4 ? ST_Socks4 : ST_Socks5;
    aSock.FSocksUsername = aUser;
    aSock.FSocksPassword = aPass;
    aSock.FSocksTimeout = aTimeout;
  }
}

// Connects the owner's way; the result is 0 or the error code.
int ConnectVia(test::TWaitedSocket& aWs, bool aAsync, const std::string& aHost, const std::string& aPort,
               int aTimeout = 5000) {
  TTCPBlockSocket& s = aWs.Sock();
  if (aAsync) {
    aWs.f_AsyncError = 0;
    // f_AsyncError is cleared first so a code left by an earlier connect on the same socket cannot
    // be returned. Anything but sar_Ready returns the error the waited socket recorded.
    return aWs.ConnectAsync(aHost, aPort, aTimeout) == sar_Ready ? 0 : aWs.f_AsyncError;
  }
  // The synchronous path still uses non-blocking mode and the given time-out. Connect reports its
  // outcome only through LastError, so the tests need FRaiseExcept off or an owner that expects a
  // throw.
  s.SetNonBlockMode(true);
  s.FConnectionTimeout = aTimeout;
  s.Connect(aHost, aPort);
  return s.LastError();
}

// Sends one line and expects the echo server to return it. This proves bytes pass through the
// tunnel after the handshake. RecvTerminated drops the "\n".
void ExpectEcho(TTCPBlockSocket& aSock) {
  aSock.SendString("through the proxy\n");
  EXPECT_EQ(aSock.RecvTerminated(3000, "\n"), "through the proxy");
  EXPECT_EQ(aSock.LastError(), 0);
}

// Each TEST_P below runs twice, once per value of GetParam(), and passes that value to ConnectVia
// as aAsync.
class ProxyConnect : public testing::TestWithParam<bool> {};

TEST_P(ProxyConnect, TinyproxyTunnel) {
  test::TProxyPeer proxy;
  ASSERT_TRUE(proxy.StartTinyproxy());
  test::TEchoServer echo;
  test::TWaitedSocket ws;
  UseProxy(ws.Sock(), kHttp, proxy.Port());
  int answerCode = 0;
  std::string answerText;
  ws.Sock().FOnHTTPTunnelConnectAnswer = [&](TBlockSocket*, int c, const std::string& t) {
    answerCode = c;
    answerText = t;
  };
  std::vector<std::pair<THookSocketReason, std::string>> proxyReports;
  ws.Sock().FOnProxyStatus = [&](TBlockSocket*, TSocketProxyType t, THookSocketReason r, const std::string& v) {
    EXPECT_EQ(t, spt_HttpProxy);
    proxyReports.emplace_back(r, v);
  };
  ASSERT_EQ(ConnectVia(ws, GetParam(), "127.0.0.1", echo.PortText()), 0);
  EXPECT_EQ(answerCode, 200);
  EXPECT_EQ(answerText, "Connection established");
  EXPECT_TRUE(ws.Sock().HTTPTunnel());
  EXPECT_EQ(ws.Sock().GetRemoteSinIP(), "127.0.0.1");
  ASSERT_FALSE(proxyReports.empty());
  // The first proxy report names the proxy's own address and port, not the target's. Resolving the
  // proxy comes before anything else.
  EXPECT_EQ(proxyReports.front(), std::make_pair(HR_ResolvingBegin, "127.0.0.1:" + proxy.PortText()));
  ExpectEcho(ws.Sock());
}

// One proxy serves three clients in turn: correct credentials, a wrong password, then no user at
// all.
TEST_P(ProxyConnect, TinyproxyBasicAuthentication) {
  test::TProxyPeer proxy;
  ASSERT_TRUE(proxy.StartTinyproxy("alice", "s3cret"));
  test::TEchoServer echo;
  {
    test::TWaitedSocket ws;
    UseProxy(ws.Sock(), kHttp, proxy.Port(), "alice", "s3cret");
    ASSERT_EQ(ConnectVia(ws, GetParam(), "127.0.0.1", echo.PortText()), 0);
    ExpectEcho(ws.Sock());
  }
  test::TWaitedSocket ws;
  UseProxy(ws.Sock(), kHttp, proxy.Port(), "alice", "wrong");
  int answerCode = 0;
  ws.Sock().FOnHTTPTunnelConnectAnswer = [&](TBlockSocket*, int c, const std::string&) { answerCode = c; };
  std::string proxyError;
  ws.Sock().FOnProxyStatus = [&](TBlockSocket*, TSocketProxyType, THookSocketReason r, const std::string& v) {
    if (r == HR_Error) proxyError = v;
  };
  // A rejection by the proxy arrives as 10061 even though the proxy did answer. The HTTP code is
  // available only through FOnHTTPTunnelConnectAnswer.
  EXPECT_EQ(ConnectVia(ws, GetParam(), "127.0.0.1", echo.PortText()), 10061);
  EXPECT_TRUE(answerCode == 401 || answerCode == 407) << answerCode;
  EXPECT_EQ(proxyError, "Socket error (10061): Connection refused");
  EXPECT_FALSE(ws.Sock().HTTPTunnel());
  // Without credentials the proxy asks for them.
  ws.Sock().CloseSocket();
  ws.Sock().FHTTPTunnelUser.clear();
  EXPECT_EQ(ConnectVia(ws, GetParam(), "127.0.0.1", echo.PortText()), 10061);
  EXPECT_EQ(answerCode, 407);
}

TEST_P(ProxyConnect, MicrosocksWithAndWithoutPassword) {
  test::TEchoServer echo;
  {
    test::TProxyPeer proxy;
    ASSERT_TRUE(proxy.StartMicrosocks());
    test::TWaitedSocket ws;
    UseProxy(ws.Sock(), kSocks5, proxy.Port());
    ASSERT_EQ(ConnectVia(ws, GetParam(), "127.0.0.1", echo.PortText()), 0);
    EXPECT_TRUE(ws.Sock().UsingSocks());
    EXPECT_EQ(ws.Sock().GetRemoteSinIP(), "127.0.0.1");
    EXPECT_EQ(ws.Sock().GetRemoteSinPort(), echo.Port());
    ExpectEcho(ws.Sock());
  }
  test::TProxyPeer proxy;
  ASSERT_TRUE(proxy.StartMicrosocks("bob", "pa55"));
  {
    test::TWaitedSocket ws;
    UseProxy(ws.Sock(), kSocks5, proxy.Port(), "bob", "pa55");
    // Here the target is given by name, not by address, unlike the other connects in this test.
    ASSERT_EQ(ConnectVia(ws, GetParam(), "localhost", echo.PortText()), 0);
    ExpectEcho(ws.Sock());
  }
  test::TWaitedSocket ws;
  UseProxy(ws.Sock(), kSocks5, proxy.Port(), "bob", "wrong");
  // A wrong SOCKS5 password fails with 10091 and leaves UsingSocks false, so no half-built tunnel
  // is reported.
  EXPECT_EQ(ConnectVia(ws, GetParam(), "127.0.0.1", echo.PortText()), 10091);
  EXPECT_FALSE(ws.Sock().UsingSocks());
}

TEST_P(ProxyConnect, DanteBothVersions) {
  test::TProxyPeer proxy;
  ASSERT_TRUE(proxy.StartDanted());
  test::TEchoServer echo;
  // The same running Dante server answers both SOCKS versions. The kind is streamed into the
  // message so a failure shows which one broke.
  for (TKind kind : {kSocks4, kSocks5}) {
    test::TWaitedSocket ws;
    UseProxy(ws.Sock(), kind, proxy.Port());
    ASSERT_EQ(ConnectVia(ws, GetParam(), "127.0.0.1", echo.PortText()), 0) << kind;
    ExpectEcho(ws.Sock());
  }
}

TEST_P(ProxyConnect, Socks4aCarriesTheHostName) {
  test::TProxyPeer proxy;
  ASSERT_TRUE(proxy.StartScripted("socks4"));
  test::TEchoServer echo;
  char port[5];
  // The peer logs requests as hex, so the expected port is built the same way: four hex digits,
  // with room for the terminator in port[5]. For example, port 4000 gives "0fa0".
  snprintf(port, sizeof(port), "%04x", echo.Port());
  {
    test::TWaitedSocket ws;
    UseProxy(ws.Sock(), kSocks4, proxy.Port(), "u1");
    ASSERT_EQ(ConnectVia(ws, GetParam(), "localhost", echo.PortText()), 0);
    ExpectEcho(ws.Sock());
    EXPECT_EQ(ws.Sock().GetLocalSinIP(), "127.0.0.1");
  }
  {
    // With local resolution the proxy gets the address.
    test::TWaitedSocket ws;
    UseProxy(ws.Sock(), kSocks4, proxy.Port(), "u1");
    // With FSocksResolver off the socket resolves "localhost" itself, so the second logged request
    // carries an address and no name after the user field.
    ws.Sock().FSocksResolver = false;
    ASSERT_EQ(ConnectVia(ws, GetParam(), "localhost", echo.PortText()), 0);
  }
  const auto requests = proxy.LoggedRequests();
  ASSERT_EQ(requests.size(), 2u);
  // 04 01 port 00 00 00 01 "u1" 00 "localhost" 00
  EXPECT_EQ(requests[0], std::string("0401") + port + "00000001" + "7531" + "00" + "6c6f63616c686f7374" + "00");
  EXPECT_EQ(requests[1], std::string("0401") + port + "7f000001" + "7531" + "00");
}

TEST_P(ProxyConnect, Socks5ReplyWithABoundName) {
  test::TProxyPeer proxy;
  ASSERT_TRUE(proxy.StartScripted("socks5-name-reply"));
  test::TWaitedSocket ws;
  UseProxy(ws.Sock(), kSocks5, proxy.Port());
  ASSERT_EQ(ConnectVia(ws, GetParam(), "::1", "4000"), 0);
  // The bound address in the proxy's reply is a name, and GetLocalSinIP returns that name as
  // given. The port 0x1234 also comes from the reply.
  EXPECT_EQ(ws.Sock().GetLocalSinIP(), "localhost");
  EXPECT_EQ(ws.Sock().GetLocalSinPort(), 0x1234);
  EXPECT_EQ(ws.Sock().GetRemoteSinIP(), "::1");
  const auto requests = proxy.LoggedRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], "050100");
  // The second request is the CONNECT for "::1". Thirty zeros plus "01" make 32 hex digits, the 16
  // bytes of an IPv6 address, and "0fa0" is port 4000.
  EXPECT_EQ(requests[1], "05010004" + std::string(30, '0') + "01" + "0fa0");
}

// A proxy that sends its answers ahead, in one packet: the bytes read
// ahead must be used, not waited for.
TEST_P(ProxyConnect, Socks5AnswersInOnePacket) {
  // Both peers send every reply at once. The run with credentials needs one more exchange than the
  // run without.
  for (const bool auth : {false, true}) {
    test::TProxyPeer proxy;
    ASSERT_TRUE(proxy.StartScripted(auth ? "socks5-one-packet-auth" : "socks5-one-packet"));
    test::TWaitedSocket ws;
    // The long limits keep the clock from deciding on a slow machine. Only the use of the bytes
    // that were read ahead lets the connect finish.
    UseProxy(ws.Sock(), kSocks5, proxy.Port(), auth ? "bob" : "", auth ? "pa55" : "", 20000);
    ASSERT_EQ(ConnectVia(ws, GetParam(), "127.0.0.1", "4000", 20000), 0) << auth;
    EXPECT_EQ(ws.Sock().GetLocalSinIP(), "127.0.0.1");
    EXPECT_EQ(ws.Sock().GetLocalSinPort(), 0x1234);
    // The peer may log its last request after the connect has already returned, so the count is
    // polled: 3 requests with authentication, 2 without.
    ASSERT_TRUE(test::WaitUntil([&] { return proxy.LoggedRequests().size() == (auth ? 3u : 2u); }));
    EXPECT_EQ(proxy.LoggedRequests().back(), "050100017f0000010fa0");
  }
}

// One scripted proxy behaviour: mode names the peer's script, kind the protocol the socket speaks
// to it, and code the error ConnectVia must return.
struct THostileCase {
  const char* mode;
  TKind kind;
  int code;
};

// The parameter pairs a hostile case with the step-by-step flag.
class HostileProxy : public testing::TestWithParam<std::tuple<THostileCase, bool>> {};

TEST_P(HostileProxy, EndsInAClearErrorWithinItsTimeout) {
  const THostileCase c = std::get<0>(GetParam());
  const bool async = std::get<1>(GetParam());
  test::TProxyPeer proxy;
  ASSERT_TRUE(proxy.StartScripted(c.mode));
  test::TWaitedSocket ws;
  // Only the cases that end in the time-out get a short one; where the
  // proxy's answer decides, a loaded machine must not let the clock win.
  const int timeout = c.code == 10060 ? 300 : 20000;
  UseProxy(ws.Sock(), c.kind, proxy.Port(), "", "", timeout);
  // The peers never end on their own (silent, trickling): a connect that
  // waits on them past its time-out would run into the shared deadline.
  const auto start = Clock::now();
  EXPECT_EQ(ConnectVia(ws, async, "127.0.0.1", "4000", timeout), c.code) << c.mode;
  // The elapsed time must stay under test::kWaitDeadline, so a connect that ignores its own limit
  // fails here rather than hanging.
  EXPECT_LT(MsSince(start), test::kWaitDeadline.count()) << c.mode;
  // Whatever the failure, neither kind of tunnel may be marked as established.
  EXPECT_FALSE(ws.Sock().UsingSocks());
  EXPECT_FALSE(ws.Sock().HTTPTunnel());
}

// 19 cases in all. "silent" appears once for each of the three kinds, and only the 10060 cases get
// the short 300 ms limit in the test above.
const THostileCase kHostile[] = {
    {"http-504", kHttp, 10061},        {"http-407", kHttp, 10061},         {"http-short", kHttp, 10061},
    {"http-garbage", kHttp, 10061},    {"http-longline", kHttp, 10055},    {"http-trickle", kHttp, 10060},
    {"silent", kHttp, 10060},          {"close", kHttp, 10054},            {"silent", kSocks5, 10060},
    {"close", kSocks5, 10054},         {"socks5-method-ff", kSocks5, 10091}, {"socks5-method-02", kSocks5, 10091},
    {"socks5-code90", kSocks5, 10091}, {"socks5-badatyp", kSocks5, 10091}, {"socks5-silent-reply", kSocks5, 10060},
    {"socks4-reject", kSocks4, 10091}, {"socks4-v5code", kSocks4, 10091},  {"socks4-badversion", kSocks4, 10091},
    {"silent", kSocks4, 10060},
};

// Combine runs each of the 19 cases in both modes, 38 instances. The name generator replaces '-'
// with '_' because test names allow only letters, digits and underscores. For example,
// {"http-504", kHttp} with true gives "http_504_http_StepByStep".
INSTANTIATE_TEST_SUITE_P(Cases, HostileProxy, testing::Combine(testing::ValuesIn(kHostile), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<THostileCase, bool>>& i) {
                           std::string n = std::get<0>(i.param).mode;
                           for (char& ch : n)
                             if (ch == '-') ch = '_';
                           const TKind k = std::get<0>(i.param).kind;
                           return n + (k == kHttp ? "_http" : k == kSocks4 ? "_socks4" : "_socks5") +
                                  (std::get<1>(i.param) ? "_StepByStep" : "_Synchronous");
                         });

TEST_P(ProxyConnect, AnswerCodesAndReports) {
  test::TProxyPeer proxy;
  ASSERT_TRUE(proxy.StartScripted("http-504"));
  test::TWaitedSocket ws;
  UseProxy(ws.Sock(), kHttp, proxy.Port(), "", "", 2000);
  int code = 0;
  ws.Sock().FOnHTTPTunnelConnectAnswer = [&](TBlockSocket*, int c, const std::string&) { code = c; };
  std::vector<std::string> errors;
  ws.Sock().FOnStatus = [&](TBlockSocket*, THookSocketReason r, const std::string& v) {
    if (r == HR_Error) errors.push_back(v);
  };
  // The 504 answer becomes 10061 for the caller, while its code still reaches the answer hook and
  // FOnStatus gets at least one HR_Error report.
  EXPECT_EQ(ConnectVia(ws, GetParam(), "::1", "4000"), 10061);
  EXPECT_EQ(code, 504);
  EXPECT_FALSE(errors.empty());
  const auto requests = proxy.LoggedRequests();
  ASSERT_EQ(requests.size(), 1u);
  // The request as text: an IPv6 target stands in brackets.
  std::string text;
  // Turns the logged hex back into text, two digits per byte. The condition i + 1 < size skips a
  // lone trailing digit rather than reading past the end.
  for (size_t i = 0; i + 1 < requests[0].size(); i += 2)
    text += static_cast<char>(std::stoi(requests[0].substr(i, 2), nullptr, 16));
  EXPECT_EQ(text, "CONNECT [::1]:4000 HTTP/1.0\r\n\r\n");
}

TEST_P(ProxyConnect, TargetsAndFieldsAProxyMustNotGet) {
  test::TProxyPeer proxy;
  ASSERT_TRUE(proxy.StartScripted("http-200"));
  {
    test::TWaitedSocket ws;
    UseProxy(ws.Sock(), kHttp, proxy.Port());
    // A CR LF in the host, a space in the port and a space in the host name are all refused with
    // 10022 before the socket sends anything.
    EXPECT_EQ(ConnectVia(ws, GetParam(), "127.0.0.1\r\nX-Evil: 1", "4000"), 10022);
    EXPECT_EQ(ConnectVia(ws, GetParam(), "127.0.0.1", "40 00"), 10022);
    EXPECT_EQ(ConnectVia(ws, GetParam(), "a b", "4000"), 10022);
  }
  {
    test::TWaitedSocket ws;
    // 256 is one more than a one-byte SOCKS5 length field can hold, for the user name here and for
    // the host name below. UseProxy is called again to reset the user and password.
    UseProxy(ws.Sock(), kSocks5, proxy.Port(), std::string(256, 'u'), "p");
    EXPECT_EQ(ConnectVia(ws, GetParam(), "127.0.0.1", "4000"), 10022);
    UseProxy(ws.Sock(), kSocks5, proxy.Port());
    EXPECT_EQ(ConnectVia(ws, GetParam(), std::string(256, 'h'), "4000"), 10022);
  }
  // None of the five refused connects reached the proxy.
  EXPECT_TRUE(proxy.LoggedRequests().empty());
  // A name the socket must resolve itself and cannot (without asking a name
  // server): an error, no request sent.
  test::TProxyPeer socks;
  ASSERT_TRUE(socks.StartScripted("socks5-name-reply"));
  test::TWaitedSocket ws;
  UseProxy(ws.Sock(), kSocks5, socks.Port(), "", "", 2000);
  ws.Sock().FSocksResolver = false;
  // The invalid name fails inside the local resolver. 11001 and 11002 are both accepted, and only
  // the SOCKS greeting was sent before it.
  const int rc = ConnectVia(ws, GetParam(), "no-such-host..invalid", "4000");
  EXPECT_TRUE(rc == 11001 || rc == 11002) << rc;
  EXPECT_EQ(socks.LoggedRequests().size(), 1u);  // the greeting only
}

TEST_P(ProxyConnect, UnreachableProxyFailsWithItsConnectError) {
  test::TWaitedSocket ws;
  // The proxy's port has no listener, so the connect to the proxy itself fails and its own error,
  // 10061, is returned for both protocols.
  UseProxy(ws.Sock(), kHttp, test::UnusedLoopbackPort());
  EXPECT_EQ(ConnectVia(ws, GetParam(), "127.0.0.1", "4000"), 10061);
  test::TWaitedSocket socks;
  UseProxy(socks.Sock(), kSocks5, test::UnusedLoopbackPort());
  EXPECT_EQ(ConnectVia(socks, GetParam(), "127.0.0.1", "4000"), 10061);
}

TEST_P(ProxyConnect, InterruptCutsAProxyExchangeShort) {
  for (TKind kind : {kHttp, kSocks5}) {
    test::TProxyPeer proxy;
    ASSERT_TRUE(proxy.StartScripted("silent"));
    test::TWaitedSocket ws;
    // A 60 s limit means only the interrupt can end the wait on the silent peer within the test's
    // time.
    UseProxy(ws.Sock(), kind, proxy.Port(), "", "", 60000);
    std::thread cut([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      ws.Waiter().SetInterrupt();
    });
    EXPECT_EQ(ConnectVia(ws, GetParam(), "127.0.0.1", "4000", 60000), 10004);  // cut, not timed out
    // The thread captures ws by reference, so it is joined before ws leaves the loop body.
    cut.join();
  }
}

TEST(ProxyHooks, StatusHookAndTimeoutComeBackOnEveryPath) {
  test::TProxyPeer proxy;
  ASSERT_TRUE(proxy.StartScripted("http-407"));
  test::TProxyPeer socks;
  ASSERT_TRUE(socks.StartScripted("socks5-method-ff"));
  test::TEchoServer echo;
  // Variant 0 is HTTP with a proxy hook that does not throw, variant 1 is HTTP with a hook that
  // throws, and variant 2 is SOCKS5 with a hook that throws.
  for (int variant = 0; variant < 3; ++variant) {
    test::TWaitedSocket ws;
    TTCPBlockSocket& s = ws.Sock();
    int ownerCalls = 0;
    s.FOnStatus = [&](TBlockSocket*, THookSocketReason, const std::string&) { ++ownerCalls; };
    if (variant == 2)
      UseProxy(s, kSocks5, socks.Port(), "", "", 1000);
    else
      UseProxy(s, kHttp, proxy.Port(), "", "", 1000);
    if (variant >= 1) {
      // An owner whose proxy hook raises, as the server connection's does.
      s.FOnProxyStatus = [](TBlockSocket*, TSocketProxyType, THookSocketReason r, const std::string& v) {
        // Throwing on HR_Error makes the exception leave the connect while the proxy exchange has
        // the socket's hooks and time-out swapped.
        if (r == HR_Error) throw Exception("proxy failed: " + v);
      };
    }
    bool raised = false;
    try {
      EXPECT_NE(ConnectVia(ws, true, "127.0.0.1", echo.PortText(), 1234), 0);
    } catch (const Exception&) {
      raised = true;
    }
    EXPECT_EQ(raised, variant >= 1) << variant;
    // The proxy exchange runs on the 1000 ms proxy limit. Afterwards FConnectionTimeout must hold
    // the connect's own 1234 again, with or without the throw.
    EXPECT_EQ(s.FConnectionTimeout, 1234) << variant;
    EXPECT_EQ(s.AsyncHttpStatus(), sahs_AsyncHttp_No);
    EXPECT_EQ(s.AsyncSocksStatus(), sas_NoSocksAsync);
    ownerCalls = 0;
    // Exactly one call to the owner's counter after reset shows FOnStatus is the owner's hook
    // again and not one left from the proxy exchange.
    s.CloseSocket();  // the close report reaches the owner's own hook again
    EXPECT_EQ(ownerCalls, 1) << variant;
  }
  // A synchronous connect whose proxy hook raises puts the hook back too.
  test::TWaitedSocket ws;
  TTCPBlockSocket& s = ws.Sock();
  int ownerCalls = 0;
  s.FOnStatus = [&](TBlockSocket*, THookSocketReason, const std::string&) { ++ownerCalls; };
  UseProxy(s, kHttp, test::UnusedLoopbackPort(), "", "", 1000);
  s.FOnProxyStatus = [](TBlockSocket*, TSocketProxyType, THookSocketReason r, const std::string&) {
    if (r == HR_Error) throw Exception("proxy failed");
  };
  // The synchronous path, with an unreachable proxy: the hook throws on the connect error, and the
  // close that follows must reach the owner's hook once.
  EXPECT_THROW(ConnectVia(ws, false, "127.0.0.1", "4000", 1000), Exception);
  ownerCalls = 0;
  s.CloseSocket();
  EXPECT_EQ(ownerCalls, 1);
}

// Test tick counter read by FakeTick once it is installed with SetTickSourceForTests; tests move
// it by hand.
TTuqTick32 g_Tick = 1000;
TTuqTick32 FakeTick() {
  return g_Tick;
}

// The tick stands still while the request goes out; then only the tick
// decides when the silent proxy's answer is given up.
TEST(ProxyHooks, SilentHttpProxyTimesOutAfterTheRequestWithinTwiceTheTunnelTime) {
  test::TProxyPeer proxy;
  ASSERT_TRUE(proxy.StartScripted("silent"));
  test::TWaitedSocket ws;
  TTCPBlockSocket& s = ws.Sock();
  UseProxy(s, kHttp, proxy.Port(), "", "", 300);
  s.SetNonBlockMode(true);
  s.FConnectionTimeout = 300;
  g_Tick = 1000;
  SetTickSourceForTests(&FakeTick);
  // The destructor runs on every exit, including an early return from a failed ASSERT, so the real
  // tick source always comes back.
  struct TTickBack {
    ~TTickBack() { SetTickSourceForTests(nullptr); }
  } tickBack;
  TSocketAsyncResult r = s.ConnectAsyncStart("127.0.0.1", "4000");
  // Steps the connect until it sent the CONNECT and waits for the answer. The tick stays at 1000
  // throughout, so that moment is tick 1000.
  while (r == sar_Wait && s.AsyncHttpStatus() != sahs_AsyncHttp_ReceivingTunnelAnswer) {
    int err = 0;
    ASSERT_TRUE(ws.WaitFor(s.ConnectAsyncWaitFlags(), 20000, err)) << err;
    r = s.ConnectAsyncProcessForNow();
  }
  ASSERT_EQ(r, sar_Wait);
  // With 300 as both tunnel and connection limit, the check still waits at 599 ticks after the
  // request and fails with 10060 at 600, twice 300.
  g_Tick += 599;
  EXPECT_EQ(s.ConnectAsyncCheckTimeForTick(g_Tick), sar_Wait);
  g_Tick += 1;
  EXPECT_EQ(s.ConnectAsyncCheckTimeForTick(g_Tick), sar_Error);
  EXPECT_EQ(s.LastError(), 10060);
  // Hands the error to ConnectAsyncError to end the step-by-step connect, as the tick test in the
  // other file does.
  s.ConnectAsyncError(s.LastError());
}

// The instance names end in /StepByStep or /Synchronous, from CaseName.
INSTANTIATE_TEST_SUITE_P(Modes, ProxyConnect, testing::Bool(), CaseName);

}  // namespace
}  // namespace qev
