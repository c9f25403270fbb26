/*
 * Tests the socket helper layer. Error numbers from errno and getaddrinfo are mapped to
 * Winsock-style codes and texts. Other checks cover the counted interface loads, host:port joining
 * with IPv6 brackets, lenient address-text checks, normalization and byte conversion, and Base64.
 * Resolution is tried on loopback and on a name that can never resolve. The non-blocking send and
 * receive primitives run over a real loopback connection, where a peer reset must come back as
 * code 10054.
 */
#include "lib/tuq_sockapi.h"

#include <errno.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/loopback.h"

namespace qev {
namespace {

TEST(SocketErrors, FixedTextsAndNumbers) {
  EXPECT_EQ(SocketErrorToText(10060), "Socket error (10060): Connection timed out");
  EXPECT_EQ(SocketErrorToText(10091), "Socket error (10091): Network subsystem is unusable");
  // Code 0 gives an empty text, while unknown and negative codes get a generic text carrying the
  // number.
  EXPECT_EQ(SocketErrorDescription(0), "");
  EXPECT_EQ(SocketErrorDescription(12345), "Other socket error (12345)");
  EXPECT_EQ(SocketErrorDescription(-3), "Other socket error (-3)");
  EXPECT_EQ(SocketErrorDescription(11004), "Valid name, no data record of requested type");
  EXPECT_EQ(FormatSocketError(7, "x"), "Socket error (7): x");
  const struct {
    int err, code;
  } errnos[] = {{ECONNRESET, 10054}, {EPIPE, 10054},        {ETIMEDOUT, 10060}, {ECONNREFUSED, 10061},
                {EAGAIN, 10035},     {EINPROGRESS, 10036}, {EINTR, 10004},     {0, 0}};
  for (const auto& e : errnos) EXPECT_EQ(SocketErrnoToCode(e.err), e.code) << e.err;
  EXPECT_EQ(AddrInfoErrorToCode(EAI_NONAME, 0), 11001);
  EXPECT_EQ(AddrInfoErrorToCode(EAI_AGAIN, 0), 11002);
  // With EAI_SYSTEM the second argument, an errno value, decides the code.
  EXPECT_EQ(AddrInfoErrorToCode(EAI_SYSTEM, ECONNREFUSED), 10061);
}

TEST(SocketInterface, LoadsAreCounted) {
  // Counts are compared against the starting value, so loads made elsewhere in the process do not
  // matter; each load must be matched by one release.
  const int before = WinsockInterfaceLoadCount();
  EXPECT_TRUE(LoadWinsockInterface(""));
  EXPECT_TRUE(LoadWinsockInterface(""));
  EXPECT_EQ(WinsockInterfaceLoadCount(), before + 2);
  ReleaseWinsockInterface();
  ReleaseWinsockInterface();
  EXPECT_EQ(WinsockInterfaceLoadCount(), before);
  TVarSin none;
  // A default TVarSin holds no address, so its size is 0.
  EXPECT_EQ(SockAddrSize(none), 0);
}

TEST(HostPortText, JoinsAndBrackets) {
  // IPv6 text is bracketed once, never twice, and "::0" comes out as "::"; a plain name gets no
  // brackets.
  EXPECT_EQ(JoinHostPort("::0", "80"), "[::]:80");
  EXPECT_EQ(JoinHostPort("[::1]", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("[::0]", "80"), "[::]:80");
  EXPECT_EQ(JoinHostPort("h", "80"), "h:80");
  EXPECT_EQ(JoinHostPort("fe80::1", "8"), "[fe80::1]:8");
  // The UnicodeString overload behaves the same way.
  EXPECT_EQ(JoinHostPort(u"::0", u"80"), u"[::]:80");
  TStringBldU b;
  StrBldUAddStr(b, u"to ");
  StrBldUAddHostPort(b, u"::1", u"10022");
  EXPECT_EQ(StrBldUGetText(b), u"to [::1]:10022");
}

TEST(AddressText, LenientChecks) {
  const struct {
    const char* text;
    bool v4, v6;
  } cases[] = {
      {"1.2.3.4", true, false},   {" 1.2.3.4", true, false}, {"1. 2 .3.4", true, false}, {"1.2.3", false, false},
      {"1.2.3.4.5", false, false}, {"256.1.1.1", false, false}, {"1.2.3.x", false, false}, {"::", false, true},
      {"::1", false, true},        {"fe80::1%4", false, true},  {"fe80::1%eth0", false, false},
      {"1:2:3:4:5:6:7:8", false, true}, {"1:2:3:4:5:6:7:8:9", false, false}, {"1::2::3", false, false},
      {"12345::", false, false},   {"host", false, false},      {"beef", false, false},   {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsIPv4Text(c.text), c.v4) << c.text;
    EXPECT_EQ(IsIPv6Text(c.text), c.v6) << c.text;
  }
}

TEST(AddressText, NormalizeIPTextTable) {
  const struct {
    const char* text;
    bool keepMapped;
    int kind;
    const char* result;
  } cases[] = {
      {"010.001.0.1", false, 4, "10.1.0.1"},
      {"::FFFF:10.1.2.3", false, 4, "10.1.2.3"},
      {"::FFFF:10.1.2.3", true, 6, "::ffff:a01:203"},
      {"::ffff:a01:203", false, 4, "10.1.2.3"},
      {"2001:DB8:0:0:1:0:0:1", false, 6, "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", false, 6, "2001:db8:0:1:1:1:1:1"},
      {"0:0:0:0:0:0:0:1", false, 6, "::1"},
      {"::", false, 6, "::"},
      {"1::", false, 6, "1::"},
      {"fe80::1%4", false, 0, "fe80::1%4"},
      {"256.1.1.1", false, 0, "256.1.1.1"},
      {"1.2.3.4 ", false, 0, "1.2.3.4 "},
      {"1:2:3:4:5:6:7", false, 0, "1:2:3:4:5:6:7"},
      {"1:2:3:4::5:6:7:8", false, 0, "1:2:3:4::5:6:7:8"},
      {"::1:ffff:1.2.3.4", false, 0, "::1:ffff:1.2.3.4"},
      {"::1.2.3.4", false, 0, "::1.2.3.4"},
      {"1::ffff:1.2.3.4", false, 0, "1::ffff:1.2.3.4"},
      {"0:0:0:0:0::ffff:1.2.3.4", false, 0, "0:0:0:0:0::ffff:1.2.3.4"},
      {"0:0::ffff:1.2.3.4", false, 4, "1.2.3.4"},
      {"host.example", false, 0, "host.example"},
      {"", false, 0, ""},
  };
  for (const auto& c : cases) {
    int kind = -1;
    std::string result;
    // kind is 4 or 6 for a recognized address and 0 otherwise; with kind 0 the result is the input
    // unchanged. keepMapped decides whether a ::ffff: address stays IPv6, written in hex groups,
    // or becomes IPv4.
    NormalizeIPText(c.text, c.keepMapped, kind, result);
    EXPECT_EQ(kind, c.kind) << c.text;
    EXPECT_EQ(result, c.result) << c.text;
  }
  int kind = -1;
  UnicodeString wide;
  NormalizeIPText(UnicodeString(u"010.001.0.1"), false, kind, wide);
  EXPECT_EQ(wide, u"10.1.0.1");
  // Text outside ASCII passes through unchanged with kind 0.
  NormalizeIPText(UnicodeString(u"h\u00e9st"), false, kind, wide);
  EXPECT_EQ(kind, 0);
  EXPECT_EQ(wide, u"h\u00e9st");
}

TEST(AddressText, BytesBothWays) {
  EXPECT_EQ(IPv4TextToBytes("10.1.2.255"), std::string("\x0a\x01\x02\xff", 4));
  // The result is 16 bytes in network order; unparsable text gives 16 zero bytes rather than an
  // error.
  EXPECT_EQ(IPv6TextToBytes("::1"), std::string(15, '\0') + "\x01");
  EXPECT_EQ(IPv6TextToBytes("2001:db8::"), std::string("\x20\x01\x0d\xb8", 4) + std::string(12, '\0'));
  EXPECT_EQ(IPv6TextToBytes("1:2:3:4:5:6:7:8:9"), std::string(16, '\0'));
  EXPECT_EQ(IPv6TextToBytes("g::1"), std::string(16, '\0'));
  // All-zero bytes are written as "::0", unlike the "::" that NormalizeIPText gives.
  EXPECT_EQ(IPv6BytesToText(std::string(16, '\0')), "::0");
  EXPECT_EQ(IPv6BytesToText(IPv6TextToBytes("2001:db8::1")), "2001:db8::1");
  uint16_t g[8] = {0, 1, 0, 0, 1, 0, 0, 0};
  // The longest zero run, words 5 to 7, is compressed; the two-word run at 2 and 3 stays.
  EXPECT_EQ(FormatIPv6Words(g), "0:1:0:0:1::");
  uint16_t h[8] = {1, 0, 2, 0, 3, 0, 4, 0};
  // Zero runs of a single word are never compressed.
  EXPECT_EQ(FormatIPv6Words(h), "1:0:2:0:3:0:4:0");
}

TEST(Base64, StandardAlphabetWithPadding) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("f"), "Zg==");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64Encode("foo"), "Zm9v");
  // Bytes from 0x80 up are encoded as raw bytes, padded to whole groups of four.
  EXPECT_EQ(Base64Encode("user:pa\xffss"), "dXNlcjpwYf9zcw==");
}

TEST(Resolution, LoopbackAndFailures) {
  TVarSin sin;
  ASSERT_EQ(SockAddrFromText(sin, "127.0.0.1", "80", AF_UNSPEC, IPPROTO_TCP, SOCK_STREAM, true), 0);
  EXPECT_EQ(sin.Family(), AF_INET);
  EXPECT_EQ(SockAddrToIPText(sin), "127.0.0.1");
  EXPECT_EQ(SockAddrGetPort(sin), 80);
  // The size is 16 for an IPv4 address and 28 for IPv6.
  EXPECT_EQ(SockAddrSize(sin), 16);
  EXPECT_EQ(SockAddrToRawIP(sin, false), std::string("\x7f\0\0\x01", 4));
  ASSERT_EQ(SockAddrFromText(sin, "::1", "81", AF_INET6, IPPROTO_TCP, SOCK_STREAM, true), 0);
  EXPECT_EQ(SockAddrToIPText(sin), "::1");
  EXPECT_EQ(SockAddrSize(sin), 28);
  ASSERT_EQ(SockAddrFromText(sin, "0.0.0.0", "0", AF_INET, IPPROTO_TCP, SOCK_STREAM, true), 0);
  EXPECT_EQ(SockAddrToIPText(sin), "0.0.0.0");
  // A name with an empty label fails inside the resolver: no name server is asked.
  EXPECT_NE(SockAddrFromText(sin, "no-such-host..invalid", "80", AF_UNSPEC, IPPROTO_TCP, SOCK_STREAM, true), 0);
  std::vector<std::string> list;
  EXPECT_NE(ResolveNameToIPList("no-such-host..invalid", AF_UNSPEC, IPPROTO_TCP, SOCK_STREAM, list), 0);
  EXPECT_TRUE(list.empty());  // never "0.0.0.0"
  EXPECT_EQ(ResolveNameToIPList("127.0.0.1", AF_INET, IPPROTO_TCP, SOCK_STREAM, list), 0);
  EXPECT_EQ(list, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(ResolvePortNumber("8080", AF_INET, IPPROTO_TCP, SOCK_STREAM), 8080);
  EXPECT_EQ(ResolvePortNumber("no-such-service-x", AF_INET, IPPROTO_TCP, SOCK_STREAM), 0);
  // When the reverse lookup fails, the input text comes back as it was.
  EXPECT_EQ(ResolveIPToHostName("no-such-host..invalid", AF_INET, IPPROTO_TCP, SOCK_STREAM), "no-such-host..invalid");
}

TEST(Primitives, ClosedPeerAndResetNeverSignal) {
  test::TLoopbackListener listener;
  int client = test::ConnectLoopback(listener.Port());
  int server = listener.Accept();
  ASSERT_GE(server, 0);
  char buf[16];
  int received = -1;
  // Nothing has been sent yet: a would-block read returns 0 with 0 bytes received.
  EXPECT_EQ(SocketRecvNonBlocking(client, buf, sizeof(buf), received, 0), 0);
  EXPECT_EQ(received, 0);  // would block
  ASSERT_TRUE(test::WriteAll(server, "hi"));
  ASSERT_TRUE(test::WaitReadable(client));
  // A zero-length read only probes; the two bytes stay queued for the next call.
  EXPECT_EQ(SocketRecvNonBlocking(client, buf, 0, received, 0), 0);  // a probe consumes nothing
  EXPECT_EQ(SocketRecvNonBlocking(client, buf, sizeof(buf), received, 0), 0);
  EXPECT_EQ(received, 2);
  // A reset by the peer: linger 0 then close.
  linger lg{1, 0};
  // Linger enabled with a zero timeout makes close send a TCP reset instead of the usual orderly
  // shutdown.
  setsockopt(server, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  test::CloseFd(server);
  ASSERT_TRUE(test::WaitReadable(client));  // the reset has arrived
  int sent = -1;
  int rc = SocketSendNonBlocking(client, "x", 1, sent, 0);
  // A first send may still return 0; the second one must then report the reset.
  if (rc == 0) rc = SocketSendNonBlocking(client, "x", 1, sent, 0);
  // The send must return 10054 rather than raise SIGPIPE, which would end the test process.
  EXPECT_EQ(rc, 10054);
  EXPECT_EQ(SocketRecvNonBlocking(client, buf, sizeof(buf), received, 0), 10054);
  EXPECT_EQ(received, 0);
  int pending = -1;
  EXPECT_EQ(SocketGetPendingError(client, pending), 0);
  EXPECT_EQ(SocketCloseAndInvalidate(client), 0);
  // Closing sets the handle to INVALID_SOCKET, and closing that handle again still returns 0.
  EXPECT_EQ(client, INVALID_SOCKET);
  EXPECT_EQ(SocketCloseAndInvalidate(client), 0);
}

}  // namespace
}  // namespace qev
