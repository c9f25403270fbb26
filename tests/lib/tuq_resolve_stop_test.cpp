// Host-name lookups against a resolver that takes its time: a stop ends the
// wait for the answer at once, and the answer still arrives when nobody stops.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lib/tuq_blocksock.h"
#include "lib/tuq_sockapi.h"
#include "tests/support/loopback.h"
#include "tests/support/slow_resolver.h"
#include "tests/support/wait_until.h"

namespace qev {
namespace {

constexpr const char* kSlowName = "slow.resolver.test";

// Connect runs on a thread of its own; each case stops it its own way while
// the name is being looked up. The lookup itself lasts 60 s.
TEST(ResolveStop, AStopEndsTheWaitForTheResolver) {
  const struct {
    const char* name;
    bool byFlag;
  } cases[] = {{"the socket's stop flag", true}, {"the owner's stop hook", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TSlowResolver slow(kSlowName);
    TTCPBlockSocket s;
    s.FRaiseExcept = false;
    std::atomic<bool> ownerStop{false};
    s.f_OnExtResolveStop = [&] { return ownerStop.load(); };
    std::atomic<bool> back{false};
    int error = 0;
    std::thread t([&] {
      s.Connect(kSlowName, "80");
      error = s.LastError();
      back = true;
    });
    ASSERT_TRUE(test::WaitUntil([&] { return slow.Entered() > 0; }));
    if (c.byFlag)
      s.FStopFlag = true;
    else
      ownerStop = true;
    EXPECT_TRUE(test::WaitUntil([&] { return back.load(); }));
    t.join();
    EXPECT_EQ(WSAECONNABORTED, error);
    // One family only: the other is not tried after a stop.
    EXPECT_EQ(1, slow.Entered());
    EXPECT_FALSE(s.FStopFlag.load());
  }
}

// A stop that was asked for is no error: the call it ended fails with 10053,
// but neither the socket's status hook nor the proxy's hears of an error,
// whether the name of the server or of the proxy was being looked up, and
// whether the connect is the blocking or the step-by-step one.
TEST(ResolveStop, AStopIsNoErrorToTheStatusHooks) {
  const struct {
    const char* name;
    bool proxy;
    bool async;
  } cases[] = {{"server, blocking", false, false},
               {"server, step by step", false, true},
               {"HTTP proxy, step by step", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TSlowResolver slow(kSlowName);
    TTCPBlockSocket s;
    s.FRaiseExcept = false;
    s.FConnectionTimeout = 5000;
    std::atomic<int> errors{0};
    s.FOnStatus = [&](TBlockSocket*, THookSocketReason r, const std::string&) { errors += r == HR_Error; };
    s.FOnProxyStatus = [&](TBlockSocket*, TSocketProxyType, THookSocketReason r, const std::string&) {
      errors += r == HR_Error;
    };
    if (c.proxy) {
      s.FHTTPTunnelIP = kSlowName;
      s.FHTTPTunnelPort = "3128";
    }
    if (c.async) s.SetNonBlockMode(true);
    std::atomic<bool> back{false};
    int error = 0;
    std::thread t([&] {
      const std::string host = c.proxy ? "127.0.0.1" : kSlowName;
      if (c.async)
        EXPECT_EQ(sar_Error, s.ConnectAsyncStart(host, "80"));
      else
        s.Connect(host, "80");
      error = s.LastError();
      back = true;
    });
    ASSERT_TRUE(test::WaitUntil([&] { return slow.Entered() > 0; }));
    s.FStopFlag = true;
    EXPECT_TRUE(test::WaitUntil([&] { return back.load(); }));
    t.join();
    EXPECT_EQ(WSAECONNABORTED, error);
    EXPECT_EQ(0, errors.load());
  }
}

TEST(ResolveStop, AnAnswerThatComesIsUsed) {
  test::TSlowResolver slow(kSlowName);
  TVarSin addr;
  std::vector<std::string> list;
  int rc = -1, listRc = -1;
  std::thread t([&] {
    rc = SockAddrFromText(addr, kSlowName, "4321", AF_INET, IPPROTO_TCP, SOCK_STREAM, true, [] { return false; });
    listRc = ResolveNameToIPList(kSlowName, AF_INET, IPPROTO_TCP, SOCK_STREAM, list, [] { return false; });
  });
  ASSERT_TRUE(test::WaitUntil([&] { return slow.Entered() > 0; }));
  slow.Release();
  t.join();
  EXPECT_EQ(0, rc);
  EXPECT_EQ("127.0.0.1", SockAddrToIPText(addr));
  EXPECT_EQ(4321, SockAddrGetPort(addr));
  EXPECT_EQ(0, listRc);
  EXPECT_EQ(std::vector<std::string>{"127.0.0.1"}, list);
}

}  // namespace
}  // namespace qev
