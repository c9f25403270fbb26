// The manager end to end: the test sound devices, a scripted QEV server on
// loopback, and the test thread as the owner. Every event must arrive in the
// owner's thread, and the stop must leave no thread, descriptor or pool
// block behind, whatever state the manager was in.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "net/tuq_qev_logininfo.h"
#include "net/tuq_qev_server.h"
#include "tests/audio/alsa_test_env.h"
#include "tests/engine/mngr_test_util.h"
#include "tests/support/qev_peers.h"
#include "tests/support/wait_until.h"

namespace qev {
namespace {

using audiotest::TAlsaTestEnv;
using mngrtest::CountEntries;
using mngrtest::MakeManager;
using mngrtest::TConfig;
using P = TQEVManagerTestPeer;

constexpr uint32_t kWaitMs = 20000;

const std::string kLogin =
    R"({"op":"login","version":"2014004","tags":[["SV","2014004"],["AL","OK"],["ID","17"],["NT","Main"]]},)"
    R"({"op":"expect","match":"RX0"},{"op":"networks","names":["Main"]},)"
    R"({"op":"clients3","clients":[{"fields":[["2","R1ABC Ivan"],["8","17"]]},)"
    R"({"fields":[["2","UA9XYZ Petr"],["8","23"]]}]})";

// Keep-alive markers for a while, so that an idle session stays up.
std::string KeepAlives(int aCount) {
  std::string s;
  for (int i = 0; i < aCount; ++i) s += R"(,{"op":"keepalive"},{"op":"sleep","ms":200})";
  return s;
}

std::string OneConnection(const std::string& aSteps) {
  return R"({"connections":[[)" + aSteps + "]]}";
}

class ManagerRun : public ::testing::Test {
 protected:
  void SetUp() override {
    TAlsaTestEnv::Get();
    TQEVSetupData& s = cfg.Setup;
    s.Audio.CaptDeviceName = s.Audio.PlayDeviceName = TAlsaTestEnv::kNullName;
    s.Audio.CaptSampleRate = s.Audio.PlaySampleRate = 8000;
    s.Manager.DynPassMode = dpm_NO;
    s.Internet.int_ServerActivityTimeout = 30;
    account.acc_Callsign = u"R1ABC";
    account.acc_OperatorName = u"Ivan";
    account.acc_EMailAddress = u"ivan@example.org";
    account.acc_PasswordStatic = u"stat";
    account.acc_CharsetName = u"WINDOWS-1251";
    server = std::make_shared<TQEVServer>();
    server->SetMainServerAddress(u"127.0.0.1");
    {
      // The sound library keeps descriptors of its own from its first use
      // on, and a sanitizer may add a helper thread at the first thread start.
      auto warm = MakeManager(MNGR_FLAG_NO_SCHEDULER, cfg, owner);
      std::thread([] {}).join();
    }
  }

  // The manager, wired so that each event writes down its name and thread.
  void Make(int aServerPort) {
    server->SetMainServerPort(aServerPort);
    m = MakeManager(MNGR_FLAG_NO_SCHEDULER, cfg, owner);
    auto ev = [this](const char* aName) { return [this, aName] { Seen(aName); }; };
    m->OnInfo = [this] {
      Seen("Info");
      UnicodeString s;
      while (m->GetInfo(s)) lines.push_back(s);
    };
    m->OnConnecting = [this](const UnicodeString&, int32_t) { Seen("Connecting"); };
    m->OnConnected = ev("Connected");
    m->OnHandshaking = [this](int32_t, const UnicodeString&) { Seen("Handshaking"); };
    m->OnHandshaked = [this](int32_t, int32_t, const UnicodeString&) { Seen("Handshaked"); };
    m->OnLoggedIn1 = [this](TQEVClientPrivilege) { Seen("LoggedIn1"); };
    m->OnProtocolInitiated = ev("Initiated");
    m->OnNetworksArray = [this](TTuqTick32) { Seen("Networks"); };
    m->OnClientsArray = [this] {
      Seen("Clients");
      if (auto c = m->GetClients()) clients = *c;
    };
    m->OnKeepalive = ev("Keepalive");
    m->OnWorkModeChanged = [this](bool) { Seen("WorkMode"); };
    m->OnConnectStatusChanged = ev("ConnectLine");
    m->OnDisconnecting = ev("Disconnecting");
    m->OnDisconnected = ev("Disconnected");
    m->OnPeerDisconnected = ev("PeerDisconnected");
    m->OnThreadTerminated = ev("ThreadTerminated");
    m->OnAudioDead = ev("AudioDead");
    m->SetServer(server);
    m->SetLoginInfo(TQEVLoginInfo(account));
    m->SetNetworkName(u"Main");
    P::Proto(*m).SetReadTimeoutForTests(60000);
  }
  void Seen(const char* aName) {
    names.push_back(aName);
    threads.push_back(std::this_thread::get_id());
  }
  int Count(const std::string& aName) const {
    int n = 0;
    for (const auto& s : names) n += s == aName;
    return n;
  }
  bool Wait(const std::function<bool()>& aDone) { return owner.WaitServing(aDone, kWaitMs); }
  // Aborts, waits for the end, frees the manager; true when all went well.
  void StopAndCheck(int aFds, int aTasks) {
    m->SignalToAbort(u"test");
    ASSERT_TRUE(m->WaitForThreadEnd(kWaitMs));
    EXPECT_EQ(1, Count("ThreadTerminated"));
    std::shared_ptr<TTuqPoolBuffers> pool = P::Pool(*m);
    m.reset();
    EXPECT_EQ(0, Count("AudioDead"));
    for (const auto& t : threads) EXPECT_EQ(std::this_thread::get_id(), t);
    EXPECT_EQ(pool->Count(), pool->CanGetBuffersFromPool());
    EXPECT_TRUE(test::WaitUntil([&] { return CountEntries("/proc/self/task") == aTasks; }));
    EXPECT_TRUE(test::WaitUntil([&] { return CountEntries("/proc/self/fd") == aFds; }));
  }

  TQEVConsoleOwnerDispatcher owner;
  TConfig cfg;
  TQEVAccount account;
  TQEVServerRef server;
  std::unique_ptr<TQEVManager> m;
  std::vector<std::string> names;
  std::vector<std::thread::id> threads;
  std::vector<UnicodeString> lines;
  TQEVClientsArray clients;
};

TEST_F(ManagerRun, ConnectsLogsInAndStopsInTheOwnersThread) {
  test::TQEVMultiServer srv;
  ASSERT_TRUE(srv.Start(OneConnection(kLogin + KeepAlives(100))));
  const int fds = CountEntries("/proc/self/fd");
  const int tasks = CountEntries("/proc/self/task");
  Make(srv.Port());
  m->StartQEV();
  m->WaitForAllThreadsAreStarted();
  m->SetWorkMode(true);
  ASSERT_TRUE(Wait([&] { return Count("Initiated") == 1 && Count("Keepalive") > 0; }));
  EXPECT_TRUE(m->IsConnected());
  EXPECT_EQ(MGR_STATE_CONNECTED, m->State());
  EXPECT_TRUE(m->ConnectLineStatus());
  for (const char* e : {"WorkMode", "Connecting", "Handshaking", "Handshaked", "LoggedIn1", "Networks"})
    EXPECT_EQ(1, Count(e)) << e;
  m->SetWorkMode(false);
  ASSERT_TRUE(Wait([&] { return Count("Disconnected") == 1; }));
  EXPECT_FALSE(m->IsConnected());
  EXPECT_FALSE(m->ConnectLineStatus());
  StopAndCheck(fds, tasks);
}

// The stop from each state the connection can be in.
struct StopCase {
  const char* name;
  std::string script;  // empty: no server is asked
  TQEVManagerState state;
};

class ManagerRunStop : public ManagerRun, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ManagerRunStop, FromEveryStateTheStopEnds) {
  const StopCase& c = GetParam();
  test::TQEVMultiServer srv;
  ASSERT_TRUE(srv.Start(OneConnection(c.script)));
  const int fds = CountEntries("/proc/self/fd");
  const int tasks = CountEntries("/proc/self/task");
  Make(srv.Port());
  m->StartQEV();
  if (c.state != MGR_STATE_DISCONNECTED) {
    m->SetWorkMode(true);
    // CONNECTING is held by a server that reads the login line and says nothing.
    ASSERT_TRUE(Wait([&] {
      return m->State() == c.state &&
             (c.state != MGR_STATE_CONNECTING || test::WaitUntil([&] { return !srv.RecordedLines().empty(); }));
    }));
  }
  StopAndCheck(fds, tasks);
}

INSTANTIATE_TEST_SUITE_P(States, ManagerRunStop,
                         ::testing::Values(StopCase{"Disconnected", "", MGR_STATE_DISCONNECTED},
                                           StopCase{"Connecting", "", MGR_STATE_CONNECTING},
                                           StopCase{"Connected", kLogin + KeepAlives(100), MGR_STATE_CONNECTED}),
                         [](const auto& aInfo) { return std::string(aInfo.param.name); });

}  // namespace
}  // namespace qev
