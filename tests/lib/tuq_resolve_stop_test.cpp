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
