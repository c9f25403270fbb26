// The main-server checker against the scripted QEV server.
#include "net/tuq_qev_cli_checkmain.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/tuq_codepages.h"
#include "net/tuq_qev_conn_mk.h"
#include "net/tuq_qev_link_attr.h"
#include "net/tuq_qev_logininfo.h"
#include "net/tuq_qev_server.h"
#include "tests/support/loopback.h"
#include "tests/support/qev_peers.h"
#include "tests/support/slow_resolver.h"
#include "tests/support/wait_until.h"

namespace qev {
namespace {

using Clock = std::chrono::steady_clock;

// One OnServerVerify report. The text is kept as UTF-8 so it can be compared with narrow literals.
struct Verify {
  TQEVCheckedServerType type;
  UnicodeString address;
  int32_t port;
  bool ok;
  std::string text;
};

// Each test calls Start after any changes to the server, because Start sets the main port,
// attaches the server to attr and only then creates the checker.
class CheckerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    charsets = CreateCharsetsCodeList();
    inet.int_ServerActivityTimeout = 8;
    maker = std::make_unique<TQEVConnectionMaker>(inet, charsets.get());
    server = std::make_shared<TQEVServer>();
    server->SetMainServerAddress(u"127.0.0.1");
    TQEVAccount account;
    account.acc_CharsetName = u"UTF-8";
    // ProbeSendsANeutralLoginLine checks that this callsign never appears in a probe.
    account.acc_Callsign = u"SECRET";
    attr.SetLoginInfo(TQEVLoginInfo(account));
    attr.SetClientVersion(2014004);
  }
  // The callbacks lock and fill lock, cv and verifies, which are declared after checker and would
  // be destroyed first. Resetting the checker here ends its work while they still exist.
  void TearDown() override { checker.reset(); }

  void Start(int aMainPort) {
    server->SetMainServerPort(aMainPort);
    attr.SetServer(server);
    checker = std::make_unique<TQEVCheckMain>(10, *maker);
    checker->SetAttr(&attr);
    // Short test waits keep the probes within the deadline; the 150 ms is the long wait that
    // StopsAtOnceDuringASilentProbe refers to.
    checker->SetWaitTicksForTests(20, 150);
    // The callbacks run on the checker's thread; each appends under the lock and wakes any
    // WaitFor.
    checker->OnServerVerify = [this](TQEVCheckedServerType t, const UnicodeString& a, int32_t p, bool ok,
                                     const UnicodeString& text) {
      std::lock_guard<std::mutex> g(lock);
      verifies.push_back({t, a, p, ok, UnicodeStrToUtf8(text)});
      cv.notify_all();
    };
    checker->OnServerIsActive = [this](TQEVCheckedServerType t) {
      std::lock_guard<std::mutex> g(lock);
      // Stores how many verifies had arrived when the active report came, so a test can tell which
      // probe triggered it.
      actives.push_back({t, verifies.size()});
      cv.notify_all();
    };
    checker->Start();
  }

  bool WaitFor(size_t aVerifies) {
    std::unique_lock<std::mutex> g(lock);
    // Returns false at the deadline, and ASSERT_TRUE then stops a test before it indexes reports
    // that never came.
    return cv.wait_for(g, test::kWaitDeadline, [&] { return verifies.size() >= aVerifies; });
  }

  std::unique_ptr<TCharsetList> charsets;
  TQEVInternetParameters inet;
  std::unique_ptr<TQEVConnectionMaker> maker;
  TQEVServerRef server;
  TQEVLinkAttr attr;
  std::unique_ptr<TQEVCheckMain> checker;

  std::mutex lock;
  std::condition_variable cv;
  std::vector<Verify> verifies;
  std::vector<std::pair<TQEVCheckedServerType, size_t>> actives;  // after how many verifies
};

TEST_F(CheckerFixture, ThreeGoodProbesInARowReportTheServerActive) {
  test::TQEVServerStub stub;
  // One script step per probe: good, a reply whose version is not a number, then good answers.
  // Probes 3, 4 and 5 are three good in a row, so the first active report comes after verify 5,
  // and the next good probe reports again.
  ASSERT_TRUE(stub.Start("ok,notnum,ok,ok,ok"));
  Start(stub.Port());
  checker->StartCheckingMAIN(true);
  std::unique_lock<std::mutex> g(lock);
  // Two active reports mean at least six verifies have been seen.
  ASSERT_TRUE(cv.wait_for(g, test::kWaitDeadline, [&] { return actives.size() >= 2; }));
  checker->StopChecking();
  ASSERT_GE(verifies.size(), 6u);
  const bool expected[] = {true, false, true, true, true, true};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(verifies[i].ok, expected[i]) << i << ": " << verifies[i].text;
    EXPECT_EQ(verifies[i].type, fcst_MAIN);
    EXPECT_EQ(verifies[i].address, u"127.0.0.1");
    EXPECT_EQ(verifies[i].port, stub.Port());
    if (expected[i]) {
      EXPECT_EQ(verifies[i].text, "OK");
    }
  }
  // This is the text produced by the "notnum" step.
  EXPECT_EQ(verifies[1].text, "Invalid server response: Invalid last client version: \"QEV server ready\"");
  // The failure put the count back to three; once reached it stays reached.
  ASSERT_GE(actives.size(), 2u);
  EXPECT_EQ(actives[0].first, fcst_MAIN);
  EXPECT_EQ(actives[0].second, 5u);
  EXPECT_EQ(actives[1].second, 6u);
}

TEST_F(CheckerFixture, AnswersThatAreNotAQevServerFail) {
  struct Case {
    const char* step;
    const char* text;
  } cases[] = {
      {"notags", "Invalid server response: Could be not QEV server: \"welcome, stranger\""},
      {"noal", "Invalid server response: Could be not QEV server: \"<SV>3</SV><ID>17</ID>\""},
      {"nosv", "Invalid server response: Could be not QEV server: \"<AL>OK</AL><ID>17</ID>\""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.step);
    verifies.clear();
    test::TQEVServerStub stub;
    ASSERT_TRUE(stub.Start(k.step));
    Start(stub.Port());
    checker->StartCheckingMAIN(false);
    ASSERT_TRUE(WaitFor(1));
    // Destroying the checker before the vector is read means no callback can still be writing to
    // it.
    checker.reset();
    EXPECT_FALSE(verifies[0].ok);
    EXPECT_EQ(verifies[0].text, k.text);
  }
  // None of the three non-QEV answers led to an active report.
  EXPECT_TRUE(actives.empty());
}

TEST_F(CheckerFixture, ProbeSendsANeutralLoginLine) {
  test::TQEVServerStub stub;
  ASSERT_TRUE(stub.Start("ok"));
  Start(stub.Port());
  checker->StartCheckingMAIN(false);
  ASSERT_TRUE(WaitFor(1));
  checker.reset();
  const auto lines = stub.RecordedLines();
  ASSERT_FALSE(lines.empty());
  // A prefix test: the line starts with the configured client version, an "@" address and an empty
  // password.
  EXPECT_EQ(lines[0].rfind("CT:<VX>2014004</VX><EA>@</EA><PW></PW><ON>", 0), 0u) << lines[0];
  // Nothing of the configured account goes out with a probe.
  EXPECT_EQ(lines[0].find("SECRET"), std::string::npos);
}

TEST_F(CheckerFixture, RefusedConnectIsAFailedProbe) {
  Start(test::UnusedLoopbackPort());
  checker->StartCheckingMAIN(false);
  // Waiting for two reports shows the checker goes on probing after a refused connect.
  ASSERT_TRUE(WaitFor(2));
  checker.reset();
  EXPECT_FALSE(verifies[0].ok);
  EXPECT_EQ(verifies[0].text.rfind("Socket error (10061): ", 0), 0u) << verifies[0].text;
}

TEST_F(CheckerFixture, BothServersAlternateAfterEachFailure) {
  test::TQEVServerStub stub;
  ASSERT_TRUE(stub.Start("ok"));
  server->SetBackupServerAddress(u"127.0.0.1");
  server->SetBackupServerPort(test::UnusedLoopbackPort());
  // Main and backup both point at ports with no listener, so every probe fails and the reports
  // show the order the checker takes.
  Start(test::UnusedLoopbackPort());
  checker->StartCheckingBOTH();
  ASSERT_TRUE(WaitFor(4));
  checker.reset();
  EXPECT_EQ(verifies[0].type, fcst_MAIN);
  EXPECT_EQ(verifies[1].type, fcst_BACKUP);
  EXPECT_EQ(verifies[2].type, fcst_MAIN);
  EXPECT_EQ(verifies[3].type, fcst_BACKUP);
}

TEST_F(CheckerFixture, StopsAtOnceDuringASilentProbe) {
  test::TQEVServerStub stub;
  ASSERT_TRUE(stub.Start("silent"));
  // The read time-out (30 s) is beyond the deadline: only a stop ends the probe.
  maker->SetServerActivityTimeout(30);
  Start(stub.Port());
  checker->StartCheckingMAIN(false);
  // Once the login line is recorded, the probe is waiting on the silent server's reply.
  ASSERT_TRUE(test::WaitUntil([&] { return !stub.RecordedLines().empty(); }));

  // A stop request cuts the probe short and no probe follows, not even after
  // many of the long waits (150 ms here).
  checker->StopChecking();
  ASSERT_TRUE(WaitFor(1));
  EXPECT_FALSE(verifies[0].ok);
  // This wait is expected to time out: in 1.5 s no second login line arrives.
  EXPECT_FALSE(test::WaitUntil([&] { return stub.RecordedLines().size() > 1; }, std::chrono::milliseconds(1500)));

  // The end of the thread does not wait for the server either.
  checker->StartCheckingMAIN(false);
  ASSERT_TRUE(test::WaitUntil([&] { return stub.RecordedLines().size() >= 2; }));
  // Aborting the thread and destroying the checker must return within the test's time limit,
  // although the server never answers.
  EXPECT_TRUE(test::EndsInTime([&] {
    checker->ForceAbortThread();
    checker.reset();
  }));
}

TEST_F(CheckerFixture, ThreadReportsStartAndStop) {
  Start(test::UnusedLoopbackPort());
  EXPECT_TRUE(test::WaitUntil([&] { return checker->CheckerThreadIsStarted(); }));
  EXPECT_FALSE(checker->CheckerThreadIsStopped());
  checker->ForceAbortThread();
  EXPECT_TRUE(test::WaitUntil([&] { return checker->CheckerThreadIsStopped(); }));
}

// A probe of a main server whose name the resolver answers only after a
// minute: freeing the checker does not wait for the resolver.
TEST_F(CheckerFixture, AStopWhileTheNameResolvesEndsAtOnce) {
  test::TSlowResolver slow("slow.resolver.test");
  server->SetMainServerAddress(u"slow.resolver.test");
  // The port does not matter because the name is never resolved in time.
  Start(1);
  checker->StartCheckingMAIN(false);
  // The probe is known to be inside the resolver before the checker is freed.
  ASSERT_TRUE(test::WaitUntil([&] { return slow.Entered() > 0; }));
  EXPECT_TRUE(test::EndsInTime([&] { checker.reset(); }));
}

TEST(CheckerSettings, CheckIntervalIsClamped) {
  auto charsets = CreateCharsetsCodeList();
  TQEVInternetParameters inet;
  TQEVConnectionMaker maker(inet, charsets.get());
  TQEVCheckMain checker(-1, maker);
  EXPECT_EQ(checker.CheckInterval(), 10);  // the setting's -1 default
  // 0 maps to the default 10, 2 is raised to the lower bound 3, 45 is kept, and 1000 is held to
  // 300.
  for (auto [in, out] : {std::pair{0, 10}, {2, 3}, {45, 45}, {1000, 300}}) {
    checker.SetCheckInterval(in);
    EXPECT_EQ(checker.CheckInterval(), out);
  }
}

}  // namespace
}  // namespace qev
