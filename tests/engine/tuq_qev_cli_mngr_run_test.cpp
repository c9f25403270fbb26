// The manager end to end: the test sound devices, a scripted QEV server on
// loopback, and the test thread as the owner. Every event must arrive in the
// owner's thread, and the stop must leave no thread, descriptor or pool
// block behind, whatever state the manager was in.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "net/tuq_qev_logininfo.h"
#include "net/tuq_qev_server.h"
#include "tests/audio/alsa_test_env.h"
#include "tests/engine/mngr_test_util.h"
#include "tests/support/qev_peers.h"
#include "tests/support/test_tools.h"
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

// A GSM tone the server sends as speaker 1, in packets of five blocks.
std::string SoundOfSpeaker1(int aPackets) {
  return R"({"op":"sound","index":1,"packets":)" + std::to_string(aPackets) + R"(,"file":"@TONE@"})";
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
    // The longest the watchdog allows: a loaded machine must not make the sound engine look dead.
    s.Audio.aud_AudioDeadTimeout = 10;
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
    m->OnConnectError = [this](const UnicodeString&) { Seen("ConnectError"); };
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
    // A slow machine may take long to end the sound engine's thread; only a hung one counts as dead here.
    if (TQEVAudioPA* audio = P::Audio(*m)) audio->SetDestroyWaitMs(kWaitMs);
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
    // Stopped by the manager, not left to its own read time-out.
    EXPECT_TRUE(P::Proto(*m).Join(0));
    std::shared_ptr<TTuqPoolBuffers> pool = P::Pool(*m);
    m.reset();
    // Whether the sound engine was marked dead is not checked here: its device requests have time-outs sized for
    // real time, which a loaded machine can exceed during a stop while playing. The stop must end cleanly anyway.
    for (const auto& t : threads) EXPECT_EQ(std::this_thread::get_id(), t);
    EXPECT_EQ(pool->Count(), pool->CanGetBuffersFromPool());
    // At most what was there before: threads and descriptors a sound library
    // start before the count still held may end meanwhile.
    EXPECT_TRUE(test::WaitUntil([&] { return CountEntries("/proc/self/task") <= aTasks; }))
        << CountEntries("/proc/self/task") << " threads, " << aTasks << " before";
    EXPECT_TRUE(test::WaitUntil([&] { return CountEntries("/proc/self/fd") <= aFds; }))
        << CountEntries("/proc/self/fd") << " descriptors, " << aFds << " before";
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
  test::TTestTempDir dir;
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
  // The server's client list reached the owner.
  ASSERT_TRUE(Wait([&] { return clients.size() == 2; })) << clients.size();
  EXPECT_EQ(u"17", clients[0].cr_ClientIdU);
  EXPECT_EQ(u"23", clients[1].cr_ClientIdU);
  for (const char* e : {"WorkMode", "Connecting", "Connected", "Handshaking", "Handshaked", "LoggedIn1", "Networks"})
    EXPECT_EQ(1, Count(e)) << e;
  m->SetWorkMode(false);
  ASSERT_TRUE(Wait([&] { return Count("Disconnected") == 1; }));
  EXPECT_FALSE(m->IsConnected());
  EXPECT_FALSE(m->ConnectLineStatus());
  StopAndCheck(fds, tasks);
}

// The server reads the login line and never answers: the user's disconnect
// comes at once, and the hung handshake ends without a late connect error.
TEST_F(ManagerRun, DisconnectDuringAHungHandshakeIsAtOnceAndQuiet) {
  test::TQEVMultiServer srv;
  ASSERT_TRUE(srv.Start(OneConnection("")));
  const int fds = CountEntries("/proc/self/fd");
  const int tasks = CountEntries("/proc/self/task");
  Make(srv.Port());
  m->StartQEV();
  m->SetWorkMode(true);
  ASSERT_TRUE(Wait([&] { return Count("Handshaking") == 1 && !srv.RecordedLines().empty(); }));
  m->SetWorkMode(false);
  ASSERT_TRUE(Wait([&] { return Count("Disconnected") == 1; }));
  EXPECT_EQ(MGR_STATE_DISCONNECTED, m->State());
  ASSERT_TRUE(Wait([&] { return P::Proto(*m).State() == PROTO_STATE_DISCONNECTED; }));
  StopAndCheck(fds, tasks);
  EXPECT_EQ(0, Count("ConnectError"));
  EXPECT_EQ(1, Count("Connected"));
}

// The stop from each state the connection can be in.
struct StopCase {
  const char* name;
  std::string script;  // empty: no server is asked; "@TONE@" is a GSM tone file
  TQEVManagerState state;
  // Once logged in: what brings the manager into the state.
  std::function<void(TQEVManager&)> act;
};

// Test listings show the case by its name, not as bytes.
void PrintTo(const StopCase& aCase, std::ostream* aOut) {
  *aOut << aCase.name;
}

class ManagerRunStop : public ManagerRun, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ManagerRunStop, FromEveryStateTheStopEnds) {
  const StopCase& c = GetParam();
  std::string script = c.script;
  if (const size_t at = script.find("@TONE@"); at != std::string::npos) {
    const std::string pcm = dir.File("tone.wav"), gsm = dir.File("tone_gsm.wav");
    ASSERT_EQ(0, test::RunProgram({"sox", "-n", "-r", "8000", "-c", "1", "-b", "16", pcm, "synth", "60", "sine", "1000",
                                   "vol", "0.3"})
                     .ExitCode)
        << "sox failed (is sox installed?)";
    ASSERT_EQ(0, test::RunProgram({"sox", pcm, "-e", "gsm-full-rate", gsm}).ExitCode);
    script.replace(at, 6, gsm);
  }
  test::TQEVMultiServer srv;
  ASSERT_TRUE(srv.Start(OneConnection(script)));
  const int fds = CountEntries("/proc/self/fd");
  const int tasks = CountEntries("/proc/self/task");
  Make(srv.Port());
  m->StartQEV();
  if (c.state != MGR_STATE_DISCONNECTED) {
    m->SetWorkMode(true);
    if (c.act) {
      ASSERT_TRUE(Wait([&] { return Count("Initiated") == 1; }));
      c.act(*m);
    }
    // CONNECTING is held by a server that reads the login line and says nothing.
    ASSERT_TRUE(Wait([&] {
      return m->State() == c.state &&
             (c.state != MGR_STATE_CONNECTING || test::WaitUntil([&] { return !srv.RecordedLines().empty(); }));
    })) << "state "
        << m->State();
    // The audio watchdog's seconds are not what this test is about: a loaded
    // machine must not make the engine look dead during the stop.
    const TTuqTick32 frozen = GetTickCount32();
    m->SetTickSourceForTests([frozen] { return frozen; });
  }
  StopAndCheck(fds, tasks);
}

// The server approves a transmission and then takes what comes; it speaks
// long after the client's probe, so the reception is still playing.
const std::string kApproveAndListen = R"({"op":"expect","match":"TX0","timeout":120},{"op":"own_index","index":1},)"
                                      R"({"op":"expect_sound","count":100000,"timeout":120})";
const std::string kSpeakLong = R"({"op":"expect_unknown","timeout":120},)" + SoundOfSpeaker1(300) + KeepAlives(100);

INSTANTIATE_TEST_SUITE_P(States, ManagerRunStop,
                         ::testing::Values(StopCase{"Disconnected", "", MGR_STATE_DISCONNECTED, nullptr},
                                           StopCase{"Connecting", "", MGR_STATE_CONNECTING, nullptr},
                                           StopCase{"Connected", kLogin + KeepAlives(100), MGR_STATE_CONNECTED,
                                                    nullptr},
                                           StopCase{"Tx", kLogin + "," + kApproveAndListen, MGR_STATE_TX,
                                                    [](TQEVManager& m) {
                                                      m.SetCarrierEmulationMode(true);
                                                      m.CarrierOn();
                                                    }},
                                           StopCase{"Rx", kLogin + "," + kSpeakLong, MGR_STATE_RX,
                                                    [](TQEVManager& m) { m.SendUnknownCommand(); }}),
                         [](const auto& aInfo) { return std::string(aInfo.param.name); });

}  // namespace
}  // namespace qev
