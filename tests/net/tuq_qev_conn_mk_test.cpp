// The connection maker's settings, the system proxy taken from the
// environment, and connections made through it.
#include "net/tuq_qev_conn_mk.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "lib/tuq_codepages.h"
#include "net/tuq_qev_exception.h"
#include "net/tuq_qev_server.h"
#include "net/tuq_system_proxy.h"
#include "tests/support/proxy_peers.h"
#include "tests/support/qev_peers.h"

namespace qev {
namespace {

// Sets (or, with nullptr, removes) the proxy variables for one test and puts
// back what was there.
class TProxyEnv {
 public:
  // Each of the four names is saved and then unset before anything is set, so a proxy value the
  // test process already had cannot leak into a case; a null argument leaves that name unset.
  TProxyEnv(const char* aHttpProxy, const char* aNoProxy = nullptr) {
    for (const char* n : kNames) {
      const char* v = std::getenv(n);
      // f_Saved is filled in the same order as kNames, and the destructor uses that order to put
      // each value back under its own name.
      f_Saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(n);
    }
    // Only the lower-case names are ever set here; the upper-case ones stay unset unless a test
    // sets them itself with setenv.
    if (aHttpProxy) setenv("http_proxy", aHttpProxy, 1);
    if (aNoProxy) setenv("no_proxy", aNoProxy, 1);
  }
  // All four names are restored, or unset if they had no value before. This also undoes values a
  // test set directly with setenv while this object was alive.
  ~TProxyEnv() {
    for (size_t i = 0; i < std::size(kNames); ++i) {
      if (f_Saved[i]) setenv(kNames[i], f_Saved[i]->c_str(), 1);
      else unsetenv(kNames[i]);
    }
  }

 private:
  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"};
  std::vector<std::optional<std::string>> f_Saved;
};

// Fills every proxy field with a value that is not empty, so a test can see whether the maker
// copies these fields or clears them. Only the proxy type differs between callers.
TQEVInternetParameters Inet(TQEVProxyType aType) {
  TQEVInternetParameters p;
  p.int_ProxyType = aType;
  p.int_ProxyAddress = u"socks.example";
  p.int_ProxyPort = 1080;
  p.ProxyUsername = u"user";
  p.ProxyPassword = u"pass";
  return p;
}

// Each row gives the input seconds and then the expected activity, server-connect and
// proxy-connect seconds. An input of 0 or -1 falls back to 8, 10 and 5. An input of 2 gives 3 for
// activity but 2 for the other two, so activity alone has a floor of 3. An input of 25 stays 25,
// except that the proxy timeout is capped at 20. An input of 60 is capped at 30, 30 and 20.
TEST(ConnectionMaker, TimeoutsAreClamped) {
  struct Case {
    int32_t in, activity, server, proxy;
  } cases[] = {{0, 8, 10, 5}, {-1, 8, 10, 5}, {2, 3, 2, 2}, {25, 25, 25, 20}, {60, 30, 30, 20}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.in);
    TQEVInternetParameters p;
    p.int_ServerActivityTimeout = k.in;
    p.int_ServerConnectTimeout = k.in;
    p.int_ProxyConnectTimeout = k.in;
    TQEVConnectionMaker m(p, nullptr);
    EXPECT_EQ(m.ServerActivityTimeout(), k.activity);
    // Tick values are the clamped seconds times 1000; for example, an input of 60 gives 30000
    // activity ticks.
    EXPECT_EQ(m.ServerActivityTimeoutTicks(), static_cast<TTuqTick32>(k.activity) * 1000);
    EXPECT_EQ(m.ServerConnectTimeoutTicks(), static_cast<TTuqTick32>(k.server) * 1000);
    EXPECT_EQ(m.ProxyConnectTimeoutTicks(), static_cast<TTuqTick32>(k.proxy) * 1000);
    TQEVConnectionParams cp;
    // Both the read and the write timeout in the params come from the clamped activity value, not
    // from the raw input.
    m.GetConnectionParams(cp, fupf_DEFAULT);
    EXPECT_EQ(cp.ReadTimeoutTicks, m.ServerActivityTimeoutTicks());
    EXPECT_EQ(cp.WriteTimeoutTicks, m.ServerActivityTimeoutTicks());
  }
}

TEST(ConnectionMaker, ProxyFlagChoosesTheProxy) {
  TQEVConnectionMaker m(Inet(QEV_PROXY_TYPE_SOCKS5), nullptr);
  TQEVConnectionParams p;
  // With fupf_DEFAULT the configured proxy type, address, port and user are copied into the params
  // unchanged.
  m.GetConnectionParams(p, fupf_DEFAULT);
  EXPECT_EQ(p.ProxyType, QEV_PROXY_TYPE_SOCKS5);
  EXPECT_EQ(p.ProxyAddress, u"socks.example");
  EXPECT_EQ(p.ProxyPort, 1080);
  EXPECT_EQ(p.ProxyUsername, u"user");
  m.GetConnectionParams(p, fupf_PROXY);
  EXPECT_EQ(p.ProxyType, QEV_PROXY_TYPE_SOCKS5);
  // fupf_NOPROXY forces a direct connection and also clears the address and credentials that the
  // previous call filled into the same params object.
  m.GetConnectionParams(p, fupf_NOPROXY);
  EXPECT_EQ(p.ProxyType, QEV_PROXY_TYPE_NONE);
  EXPECT_TRUE(p.ProxyAddress.empty());
  EXPECT_TRUE(p.ProxyUsername.empty());
  EXPECT_TRUE(p.ProxyPassword.empty());

  // A proxy type that the maker does not handle makes GetConnectionParams throw, instead of
  // falling back to a direct connection.
  m.SetProxyType(static_cast<TQEVProxyType>(7));
  EXPECT_THROW(m.GetConnectionParams(p, fupf_DEFAULT), EQEVErrorInvalidProxyType);
}

// The accepted forms are an optional scheme in either letter case, a host or a bracketed IPv6
// literal, a numeric port and an optional trailing slash; the address comes back without its
// brackets. A port that is not a number, a missing port, a list of entries per scheme, or an empty
// value all make GetSystemProxy return false.
TEST(SystemProxy, EnvironmentValues) {
  struct Case {
    const char* value;
    bool ok;
    const char16_t* address;
    int32_t port;
  } cases[] = {
      {"http://127.0.0.1:3128", true, u"127.0.0.1", 3128},
      {"HTTP://proxy.lan:8080/", true, u"proxy.lan", 8080},
      {"proxy.lan:80", true, u"proxy.lan", 80},
      {"http://[::1]:3128/", true, u"::1", 3128},
      {"http://proxy.lan:port", false, u"", 0},
      {"proxy.lan", false, u"", 0},
      {"http=proxy:80;https=proxy:443", false, u"", 0},
      {"", false, u"", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.value);
    TProxyEnv env(k.value);
    UnicodeString address;
    int32_t port = -1;
    // On failure only the return value is checked, not what address and port hold afterwards.
    EXPECT_EQ(GetSystemProxy(address, port), k.ok);
    if (k.ok) {
      EXPECT_EQ(address, k.address);
      EXPECT_EQ(port, k.port);
    }
  }
  {
    // The upper-case name is read when the lower-case one is missing.
    TProxyEnv env(nullptr);
    // This value is set after env was built, so env's destructor still removes it at the end of
    // this block.
    setenv("HTTP_PROXY", "127.0.0.1:3129", 1);
    UnicodeString address;
    int32_t port = 0;
    EXPECT_TRUE(GetSystemProxy(address, port));
    EXPECT_EQ(port, 3129);
  }
}

TEST(SystemProxy, MakerTurnsItIntoAnHttpTunnelOrGoesDirect) {
  // One maker is used under several environments, and its results follow each one. This shows that
  // the system proxy is read from the environment at each GetConnectionParams call, not when the
  // maker is built.
  TQEVConnectionMaker m(Inet(QEV_PROXY_TYPE_SYSTEM), nullptr);
  TQEVConnectionParams p;
  {
    TProxyEnv env("http://127.0.0.1:3128");
    m.GetConnectionParams(p, fupf_DEFAULT);
    // A system proxy that can be used becomes an HTTP tunnel, with the host and port parsed from
    // the variable.
    EXPECT_EQ(p.ProxyType, QEV_PROXY_TYPE_HTTP);
    EXPECT_EQ(p.ProxyAddress, u"127.0.0.1");
    EXPECT_EQ(p.ProxyPort, 3128);
    m.GetConnectionParams(p, fupf_NOPROXY);
    EXPECT_EQ(p.ProxyType, QEV_PROXY_TYPE_NONE);
  }
  // A value that does not parse, an empty value, or no variable at all all mean a direct
  // connection, not an error.
  for (const char* direct : {"http://127.0.0.1:http", "", static_cast<const char*>(nullptr)}) {
    TProxyEnv env(direct);
    m.GetConnectionParams(p, fupf_DEFAULT);
    EXPECT_EQ(p.ProxyType, QEV_PROXY_TYPE_NONE);
  }
  // These values parse but hold a port of 0, a port above 65535, or an empty host. They throw,
  // unlike the values above that fail to parse.
  for (const char* bad : {"http://127.0.0.1:0", "http://127.0.0.1:65536", "http://:3128"}) {
    SCOPED_TRACE(bad);
    TProxyEnv env(bad);
    EXPECT_THROW(m.GetConnectionParams(p, fupf_DEFAULT), EQEVErrorInvalidDefaultProxy);
  }
  {
    // no_proxy entries are separated by a comma and optional spaces. ".lan" matches server.lan as
    // a suffix, "localhost" matches LOCALHOST regardless of case, and any other host still goes
    // through the proxy.
    TProxyEnv env("http://127.0.0.1:3128", "localhost, .lan");
    m.GetConnectionParams(p, fupf_DEFAULT, u"server.lan");
    EXPECT_EQ(p.ProxyType, QEV_PROXY_TYPE_NONE);
    m.GetConnectionParams(p, fupf_DEFAULT, u"LOCALHOST");
    EXPECT_EQ(p.ProxyType, QEV_PROXY_TYPE_NONE);
    m.GetConnectionParams(p, fupf_DEFAULT, u"planet.org");
    EXPECT_EQ(p.ProxyType, QEV_PROXY_TYPE_HTTP);
  }
  {
    // A no_proxy value of "*" sends every host direct.
    TProxyEnv env("http://127.0.0.1:3128", "*");
    m.GetConnectionParams(p, fupf_DEFAULT, u"anything");
    EXPECT_EQ(p.ProxyType, QEV_PROXY_TYPE_NONE);
  }
}

TEST(ConnectionMaker, MainAndBackupConnections) {
  TQEVConnectionMaker m(Inet(QEV_PROXY_TYPE_NONE), nullptr);
  TQEVServer server;
  server.SetMainServerAddress(u"127.0.0.1");
  server.SetMainServerPort(10024);
  auto main = m.CreateMainConnection(server);
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->ConnectAddress(), u"127.0.0.1");
  EXPECT_EQ(main->ConnectPort(), 10024);
  // The main connection is created with FastEOF on.
  EXPECT_TRUE(main->FastEOF());
  // A backup connection is made only once the server has both a backup address and a backup port;
  // until then the result is nullptr.
  EXPECT_EQ(m.CreateBackupConnection(server), nullptr);
  server.SetBackupServerAddress(u"127.0.0.2");
  EXPECT_EQ(m.CreateBackupConnection(server), nullptr);  // still no port
  server.SetBackupServerPort(10025);
  auto backup = m.CreateBackupConnection(server);
  ASSERT_NE(backup, nullptr);
  EXPECT_EQ(backup->ConnectPort(), 10025);

  auto empty = m.CreateEmptyConnection(false);
  EXPECT_FALSE(empty->FastEOF());
  EXPECT_EQ(empty->ReadTimeoutTicks(), m.ServerActivityTimeoutTicks());
}

// The empty connection is created even though the system proxy value is bad; the error shows up
// only when CreateConnection is given a target.
TEST(ConnectionMaker, BadSystemProxyDoesNotStopAnEmptyConnection) {
  TProxyEnv env("http://127.0.0.1:0");
  TQEVConnectionMaker m(Inet(QEV_PROXY_TYPE_SYSTEM), nullptr);
  EXPECT_NE(m.CreateEmptyConnection(true), nullptr);
  EXPECT_THROW(m.CreateConnection(u"127.0.0.1", 1, fupf_DEFAULT, true), EQEVErrorInvalidDefaultProxy);
}

TEST(ConnectionMaker, SystemProxyThroughTinyproxy) {
  test::TProxyPeer proxy;
  ASSERT_TRUE(proxy.StartTinyproxy());
  test::TQEVServerStub server;
  ASSERT_TRUE(server.Start("ok"));
  // The variable carries the scheme and a trailing slash, which the parsing tests show are
  // accepted.
  const std::string value = "http://127.0.0.1:" + proxy.PortText() + "/";
  TProxyEnv env(value.c_str());
  TQEVConnectionMaker m(Inet(QEV_PROXY_TYPE_SYSTEM), nullptr);
  auto c = m.CreateConnection(u"127.0.0.1", server.Port(), fupf_DEFAULT, true);
  int proxyConnected = 0;
  // The callback is set after the connection is created but before Connect, so it sees the one
  // proxy connect.
  c->SetOnProxyConnected([&] { ++proxyConnected; });
  ASSERT_TRUE(c->Connect());
  EXPECT_EQ(proxyConnected, 1);
  // Through a proxy ServerIP is empty, while a direct connection reports the server's address.
  EXPECT_EQ(c->ServerIP(), u"");
  ASSERT_TRUE(c->Write(std::string("CT:\r\n")));
  EXPECT_EQ(c->ReadLnAnsi(2300), "2014004");
}

}  // namespace
}  // namespace qev
