// A stop of the manager while one of its workers waits for a slow resolver.
#include <gtest/gtest.h>

#include <chrono>

#include "net/tuq_qev_logininfo.h"
#include "net/tuq_qev_server.h"
#include "tests/engine/mngr_event_log.h"
#include "tests/engine/mngr_test_util.h"
#include "tests/support/qev_peers.h"
#include "tests/support/slow_resolver.h"
#include "tests/support/wait_until.h"

namespace qev {
namespace {

using mngrtest::MakeManager;
using mngrtest::TConfig;
using mngrtest::TEventLog;
using Clock = std::chrono::steady_clock;

constexpr const char* kSlowName = "slow.resolver.test";

// The manager with a main server whose name the resolver answers only after
// a minute. The stop must end long before that: it leaves the lookup behind.
class ManagerSlowResolver : public ::testing::Test {
 protected:
  void Make() {
    auto server = std::make_shared<TQEVServer>();
    server->SetMainServerAddress(u"slow.resolver.test");
    server->SetMainServerPort(1);
    TQEVAccount account;
    account.acc_Callsign = u"R1ABC";
    account.acc_EMailAddress = u"ivan@example.org";
    account.acc_PasswordStatic = u"stat";
    account.acc_CharsetName = u"UTF-8";
    m = MakeManager(MNGR_FLAG_NO_AUDIO | MNGR_FLAG_NO_SCHEDULER, cfg, owner);
    events.Bind(*m);
    m->SetServer(server);
    m->SetLoginInfo(TQEVLoginInfo(account));
    m->StartQEV();
    m->WaitForAllThreadsAreStarted();
  }
  // Stops the manager and frees it; the time that took.
  std::chrono::milliseconds StopAndFree() {
    const auto start = Clock::now();
    m->SignalToAbort(u"test");
    EXPECT_TRUE(m->WaitForThreadEnd(60000));
    m.reset();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  }
  TQEVConsoleOwnerDispatcher owner;
  TConfig cfg;
  std::unique_ptr<TQEVManager> m;
  TEventLog events;
};

TEST_F(ManagerSlowResolver, AStopWhileTheServerNameResolvesEndsAtOnce) {
  test::TSlowResolver slow(kSlowName);
  cfg.Setup.Manager.DynPassMode = dpm_NO;
  Make();
  m->SetWorkMode(true);
  ASSERT_TRUE(owner.WaitServing([&] { return slow.Entered() > 0; }, 20000));
  EXPECT_LT(StopAndFree(), test::kWaitDeadline);
}

// The system-manager service under a slow name: the owner's request for a
// new static password is under way when the stop comes.
TEST_F(ManagerSlowResolver, AStopWhileTheSystemManagerNameResolvesEndsAtOnce) {
  test::TSlowResolver slow(kSlowName);
  cfg.Setup.Manager.mng_ManagerAddress = u"slow.resolver.test";
  Make();
  TQEVAccount account;
  account.acc_Callsign = u"R1ABC";
  account.acc_EMailAddress = u"ivan@example.org";
  account.acc_CharsetName = u"UTF-8";
  m->GetNewStaticPassword(account);
  ASSERT_TRUE(owner.WaitServing([&] { return slow.Entered() > 0; }, 20000));
  EXPECT_LT(StopAndFree(), test::kWaitDeadline);
}

// A stop while the name of the server, or of the proxy, resolves is asked
// for: no connect error is reported for it and no reconnect pause starts.
TEST_F(ManagerSlowResolver, AStopWhileANameResolvesReportsNoErrorAndStartsNoPause) {
  for (const bool proxy : {false, true}) {
    SCOPED_TRACE(proxy ? "the proxy's name" : "the server's name");
    test::TSlowResolver slow(kSlowName);
    cfg.Setup.Manager.DynPassMode = dpm_NO;
    cfg.Setup.System.sys_LogReconnectPause = true;
    if (proxy) {
      cfg.Setup.Internet.int_ProxyType = QEV_PROXY_TYPE_HTTP;
      cfg.Setup.Internet.int_ProxyAddress = u"slow.resolver.test";
      cfg.Setup.Internet.int_ProxyPort = 3128;
    }
    events = TEventLog();
    Make();
    if (proxy) m->Server()->SetMainServerAddress(u"127.0.0.1");
    m->SetWorkMode(true);
    ASSERT_TRUE(owner.WaitServing([&] { return slow.Entered() > 0; }, 20000));
    EXPECT_LT(StopAndFree(), test::kWaitDeadline);
    EXPECT_EQ(0, events.CountPrefix("ConnectError")) << events.All();
    EXPECT_EQ(0, events.CountPrefix("ProxyConnectError")) << events.All();
    EXPECT_EQ(0, events.Pauses) << events.All();
    EXPECT_TRUE(events.HasInfo("Aborting ...")) << events.All();
  }
}

// The user disconnects while the server's name resolves and connects to
// another server: the look-up that never answers is left at once, and the
// login at the second server follows without waiting for it.
TEST_F(ManagerSlowResolver, ADisconnectEndsTheLookUpAndTheNextServerLogsIn) {
  test::TSlowResolver slow(kSlowName);
  test::TQEVMultiServer second;
  ASSERT_TRUE(second.Start(
      R"({"connections":[[{"op":"expect","match":"CT:.*"},{"op":"login","version":"2014004","tags":[["SV","2014004"],)"
      R"(["AL","OK"],["ID","17"],["NT","Main"]]},{"op":"expect","match":"RX0"},{"op":"networks","names":["Main"]}]],)"
      R"("probe":[]})"));
  cfg.Setup.Manager.DynPassMode = dpm_NO;
  Make();
  m->SetWorkMode(true);
  ASSERT_TRUE(owner.WaitServing([&] { return slow.Entered() > 0; }, 20000));
  m->SetWorkMode(false);
  ASSERT_TRUE(owner.WaitServing([&] { return events.Count("Disconnected") > 0; }, 20000)) << events.All();

  auto next = std::make_shared<TQEVServer>();
  next->SetMainServerAddress(u"127.0.0.1");
  next->SetMainServerPort(second.Port());
  m->SetServer(next);
  m->SetWorkMode(true);
  EXPECT_TRUE(owner.WaitServing([&] { return events.Count("Initiated") > 0; }, 20000)) << events.All();
  EXPECT_EQ(MGR_STATE_CONNECTED, m->State());
  // The name server has still not answered: nobody waited for it.
  EXPECT_EQ(1, slow.Running());
  EXPECT_EQ(0, events.CountPrefix("ConnectError")) << events.All();
  EXPECT_LT(StopAndFree(), test::kWaitDeadline);
}

}  // namespace
}  // namespace qev
