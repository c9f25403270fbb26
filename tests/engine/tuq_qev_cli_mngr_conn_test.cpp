// Connection control: how each ending of a session leads to the next
// attempt, the main, backup and forced servers, the password cycle with the
// system-manager service, and the session limit. The manager runs against
// scripted QEV servers and a scripted system-manager service on loopback;
// its tick seam drives every pause, so no test waits for one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "lib/tuq_convert.h"
#include "net/tuq_qev_cli_proto_clients.h"
#include "net/tuq_qev_logininfo.h"
#include "net/tuq_qev_server.h"
#include "tests/engine/mngr_event_log.h"
#include "tests/engine/mngr_test_util.h"
#include "tests/support/loopback.h"
#include "tests/support/qev_peers.h"
#include "tests/support/wait_until.h"

namespace qev {
namespace {

using mngrtest::MakeManager;
using mngrtest::TConfig;
using mngrtest::TEventLog;
using P = TQEVManagerTestPeer;

// ---- scripts of the QEV server

const std::string kFullLogin =
    R"({"op":"expect","match":"CT:.*"},{"op":"login","version":"2014004","tags":[["SV","2014004"],["AL","OK"],)"
    R"(["ID","17"],["NT","Main"]]},{"op":"expect","match":"RX0"},{"op":"networks","names":["Main"]})";

std::string Conn(const std::string& aSteps) {
  return "[" + aSteps + "]";
}
std::string Refuse(const std::string& aAccessLevel) {
  return Conn(R"({"op":"login","tags":[["SV","2014004"],["AL",")" + aAccessLevel + R"("]]})");
}
const std::string kLoggedIn = Conn(kFullLogin);
// A client list whose count is not a number: the protocol gives the session up.
const std::string kBrokenList = R"(,{"op":"send","hex":"03000041420D0A"})";
const std::string kClose = Conn(R"({"op":"close"})");
const std::string kSilent = Conn("");
// The checker's probe answered as by a QEV server, a little late.
const std::string kProbe = R"([{"op":"sleep","ms":300},{"op":"login","tags":[["SV","2014004"],["AL","OK"]]}])";

std::string Script(const std::vector<std::string>& aConnections, const std::string& aProbe = "[]") {
  std::string s = R"({"connections":[)";
  for (size_t i = 0; i < aConnections.size(); ++i) s += (i ? "," : "") + aConnections[i];
  return s + R"(],"probe":)" + aProbe + "}";
}

// The records of a server's log that start with aPrefix.
int CountRecords(const std::vector<std::string>& aLog, const std::string& aPrefix) {
  int n = 0;
  for (const auto& l : aLog) n += l.rfind(aPrefix, 0) == 0;
  return n;
}

// The passwords of the login lines a server received, in order.
std::vector<std::string> LoginPasswords(const std::vector<std::string>& aLog) {
  std::vector<std::string> r;
  for (const auto& l : aLog) {
    if (l.rfind("L ", 0) != 0) continue;
    const std::string line = HexToAnsi(Utf8StrToUnicodeStr(l.substr(2)));
    if (line.rfind("CT:", 0) != 0) continue;
    const size_t a = line.find("<PW>");
    const size_t b = line.find("</PW>");
    r.push_back(a == std::string::npos || b == std::string::npos ? "" : line.substr(a + 4, b - a - 4));
  }
  return r;
}

class ManagerConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    TQEVSetupData& s = cfg.Setup;
    s.Server.Conn.ReconnectCount = 3;
    s.Server.Conn.ReconnectInterval = 5000;
    s.Internet.int_ServerActivityTimeout = 30;
    s.Manager.DynPassMode = dpm_NO;
    s.Manager.mng_ManagerAddress = u"127.0.0.1";
    account.acc_Callsign = u"R1ABC";
    account.acc_OperatorName = u"Ivan";
    account.acc_EMailAddress = u"ivan@example.org";
    account.acc_PasswordStatic = u"stat";
    account.acc_CharsetName = u"WINDOWS-1251";
    account.acc_ClientType = clt_PC;
    server = std::make_shared<TQEVServer>();
    server->SetMainServerAddress(u"127.0.0.1");
  }

  void TearDown() override {
    if (!m) return;
    m->SignalToAbort();
    EXPECT_TRUE(m->WaitForThreadEnd(60000));
    m.reset();
  }

  void Start() {
    m = MakeManager(MNGR_FLAG_NO_AUDIO | MNGR_FLAG_NO_SCHEDULER, cfg, owner);
    events.Bind(*m);
    if (bindMore) bindMore(*m);
    m->SetTickSourceForTests([this] { return tick.load(); });
    P::Proto(*m).SetReadTimeoutForTests(readTimeout);
    P::Checker(*m).SetWaitTicksForTests(50, 200);
    m->SetServer(server);
    m->SetLoginInfo(TQEVLoginInfo(account));
    m->StartQEV();
    m->WaitForAllThreadsAreStarted();
  }

  // The main server serves these connections; the client works on it.
  bool StartWorking(const std::vector<std::string>& aConnections) {
    if (!srv.Start(Script(aConnections))) return false;
    server->SetMainServerPort(srv.Port());
    Start();
    m->SetWorkMode(true);
    return true;
  }

  bool Wait(const std::function<bool()>& aDone) { return owner.WaitServing(aDone, 20000); }
  bool WaitEvent(const std::string& aLine, int aCount = 1) {
    return Wait([&] { return events.Count(aLine) >= aCount; });
  }
  bool WaitPrefix(const std::string& aPrefix, int aCount = 1) {
    return Wait([&] { return events.CountPrefix(aPrefix) >= aCount; });
  }
  bool WaitPauses(int aCount) {
    return Wait([&] { return events.Pauses >= aCount; });
  }
  // A log line posted and delivered back: the manager has run a pass since.
  bool Settle() {
    const std::string text = "settle " + std::to_string(++settles);
    m->MngrQueue_Info(Utf8StrToUnicodeStr(text));
    return Wait([&] { return events.HasInfo(text); });
  }
  // aMs of the manager's running time, in steps shorter than a stall: the
  // ticks move on, and two log lines, the second posted once the first came
  // back, make sure a pass has run on them.
  void RunFor(TTuqTick32 aMs) {
    for (TTuqTick32 done = 0; done < aMs; done += 500) {
      tick += 500;
      ASSERT_TRUE(Settle());
      ASSERT_TRUE(Settle());
    }
  }
  // The pause runs on the manager's ticks: this ends it.
  void EndPause() {
    tick += cfg.Setup.Server.Conn.ReconnectInterval;
    m->WakeUp();
  }

  TQEVConsoleOwnerDispatcher owner;
  TConfig cfg;
  TQEVAccount account;
  TQEVServerRef server;
  test::TQEVMultiServer srv;
  std::unique_ptr<TQEVManager> m;
  TEventLog events;
  std::atomic<TTuqTick32> tick{1000000};
  TTuqTick32 readTimeout = 3000;
  // Binds further events before the manager starts.
  std::function<void(TQEVManager&)> bindMore;
  int settles = 0;
};

std::string Connecting(int aPort) {
  return "Connecting 127.0.0.1:" + std::to_string(aPort);
}

// A refused login, a closed connection and a silent server each count
// against the main server; after three the backup server is taken, and the
// checker brings the client back once the main server answers again.
TEST_F(ManagerConnection, FailuresLeadToTheBackupServerAndTheCheckerBackToTheMain) {
  test::TQEVMultiServer mainSrv, backupSrv;
  ASSERT_TRUE(mainSrv.Start(Script({Refuse("ERROR"), kClose, kSilent, kLoggedIn}, kProbe)));
  ASSERT_TRUE(backupSrv.Start(Script({kLoggedIn})));
  server->SetMainServerPort(mainSrv.Port());
  server->SetBackupServerAddress(u"127.0.0.1");
  server->SetBackupServerPort(backupSrv.Port());
  Start();
  m->SetWorkMode(true);

  ASSERT_TRUE(WaitPauses(1)) << events.All();
  EXPECT_EQ(1, events.CountPrefix("AnswerError"));
  // The round's summary does not repeat what the answer's report just said.
  EXPECT_EQ(1, events.Count("ServerProtocolError -1 UNKNOWN SERVER ERROR")) << events.All();
  EndPause();
  ASSERT_TRUE(WaitPrefix("ConnectError")) << events.All();  // closed
  ASSERT_TRUE(WaitPauses(2)) << events.All();
  EndPause();
  ASSERT_TRUE(WaitPrefix("ConnectError", 2)) << events.All();  // silent: the read times out
  ASSERT_TRUE(WaitPauses(3)) << events.All();
  EXPECT_EQ(0, events.CountPrefix("BackupMode"));
  EndPause();

  // The fourth attempt goes to the backup server, and the checker starts.
  ASSERT_TRUE(WaitEvent("Initiated")) << events.All();
  ASSERT_TRUE(WaitEvent("BackupMode 0")) << events.All();
  ASSERT_TRUE(WaitEvent("Disconnected")) << events.All();
  ASSERT_TRUE(WaitPauses(4)) << events.All();
  EndPause();
  ASSERT_TRUE(WaitEvent("Initiated", 2)) << events.All();

  const std::vector<std::string> expected = {Connecting(mainSrv.Port()),
                                             Connecting(mainSrv.Port()),
                                             Connecting(mainSrv.Port()),
                                             "BackupMode 1",
                                             Connecting(backupSrv.Port()),
                                             "Initiated",
                                             "BackupMode 0",
                                             Connecting(mainSrv.Port()),
                                             "Initiated"};
  std::vector<std::string> seen;
  for (const auto& l : events.Lines)
    if (l.rfind("Connecting", 0) == 0 || l.rfind("BackupMode", 0) == 0 || l == "Initiated") seen.push_back(l);
  EXPECT_EQ(expected, seen) << events.All();

  const auto mainLog = mainSrv.RecordedLines();
  EXPECT_EQ(4, CountRecords(mainLog, "CONN "));
  EXPECT_GE(CountRecords(mainLog, "PROBE "), 3);
  EXPECT_EQ(1, CountRecords(backupSrv.RecordedLines(), "CONN "));
}

// Each ending of a session is final and leads to exactly one new attempt,
// after a pause: the server's silence (its time-out, then the protocol's
// disconnect), the server closing the line, and a broken marker (the
// protocol's disconnect alone).
TEST_F(ManagerConnection, EverySessionEndingLeadsToOneNewAttempt) {
  readTimeout = 700;
  ASSERT_TRUE(StartWorking({Conn(kFullLogin), Conn(kFullLogin + R"(,{"op":"close"})"), Conn(kFullLogin + kBrokenList),
                            Conn(kFullLogin + R"(,{"op":"keepalive"})")}));

  ASSERT_TRUE(WaitEvent("ServerTimeout")) << events.All();
  ASSERT_TRUE(WaitPauses(1)) << events.All();
  EndPause();
  ASSERT_TRUE(WaitEvent("PeerDisconnected")) << events.All();
  ASSERT_TRUE(WaitPauses(2)) << events.All();
  EndPause();
  ASSERT_TRUE(WaitEvent("Disconnected")) << events.All();
  ASSERT_TRUE(WaitPauses(3)) << events.All();
  ASSERT_TRUE(Settle());
  EXPECT_EQ(3, CountRecords(srv.RecordedLines(), "CONN "));
  EndPause();
  ASSERT_TRUE(WaitEvent("Initiated", 4)) << events.All();
  EXPECT_EQ(3, events.Pauses) << events.All();
  EXPECT_EQ(4, CountRecords(srv.RecordedLines(), "CONN "));
  EXPECT_EQ(1, events.Count("ServerTimeout"));
  EXPECT_EQ(1, events.Count("PeerDisconnected"));
}

// A server that breaks every session right after the login gets one new
// attempt per pause and no more, however long the manager runs meanwhile.
TEST_F(ManagerConnection, ASessionBrokenAfterEveryLoginIsTriedAgainOnlyAfterEachPause) {
  readTimeout = 20000;
  ASSERT_TRUE(StartWorking({Conn(kFullLogin + kBrokenList)}));
  for (int attempt = 1; attempt <= 4; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(WaitEvent("Initiated", attempt)) << events.All();
    ASSERT_TRUE(WaitEvent("Disconnected", attempt)) << events.All();
    ASSERT_TRUE(WaitPauses(attempt)) << events.All();
    // The manager's clock stands still: however many passes it makes, the
    // pause holds the next attempt back.
    ASSERT_TRUE(Settle());
    ASSERT_TRUE(Settle());
    EXPECT_EQ(attempt, CountRecords(srv.RecordedLines(), "CONN "));
    EXPECT_EQ(attempt, events.Pauses) << events.All();
    EndPause();
  }
  ASSERT_TRUE(WaitEvent("Initiated", 5)) << events.All();
  EXPECT_EQ(5, CountRecords(srv.RecordedLines(), "CONN "));
}

// A session broken before its login completes counts against the server like
// a connect error: after the counted failures the backup server is taken.
TEST_F(ManagerConnection, ASessionBrokenInTheLoginCountsTowardTheBackupServer) {
  readTimeout = 20000;
  test::TQEVMultiServer mainSrv, backupSrv;
  ASSERT_TRUE(mainSrv.Start(
      Script({Conn(R"({"op":"login","version":"2014004","tags":[["SV","2014004"],["AL","OK"],["ID","17"]]},)"
                   R"({"op":"expect","match":"RX0"})" +
                   kBrokenList)})));
  ASSERT_TRUE(backupSrv.Start(Script({kLoggedIn})));
  server->SetMainServerPort(mainSrv.Port());
  server->SetBackupServerAddress(u"127.0.0.1");
  server->SetBackupServerPort(backupSrv.Port());
  Start();
  m->SetWorkMode(true);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(WaitPauses(attempt)) << events.All();
    ASSERT_TRUE(Settle());
    EXPECT_EQ(attempt, CountRecords(mainSrv.RecordedLines(), "CONN "));
    EXPECT_EQ(0, events.CountPrefix("BackupMode")) << events.All();
    EndPause();
  }
  ASSERT_TRUE(WaitEvent("Initiated")) << events.All();
  EXPECT_EQ(1, events.Count("BackupMode 1")) << events.All();
  EXPECT_EQ(3, CountRecords(mainSrv.RecordedLines(), "CONN "));
  EXPECT_EQ(1, CountRecords(backupSrv.RecordedLines(), "CONN "));
}

// A login that completes while the user is switching work off: the report
// of that session comes after the stop and must not bring the session back.
TEST_F(ManagerConnection, ALoginCompletedAfterTheUserStoppedDoesNotComeBack) {
  readTimeout = 600000;
  // The networks list, which completes the login, comes a little late.
  const std::string lateLogin =
      R"({"op":"login","version":"2014004","tags":[["SV","2014004"],["AL","OK"],["ID","17"],["NT","Main"]]},)"
      R"({"op":"expect","match":"RX0"},{"op":"sleep","ms":300},{"op":"networks","names":["Main"]})";
  bool stopped = false;
  bool loggedInAtStop = true;
  bool loginCompleted = false;
  bindMore = [&](TQEVManager& aM) {
    // A slow owner: work is switched off while the login still runs, and the
    // handler returns only once the protocol has completed it.
    aM.OnConnected = [&] {
      if (stopped) return;
      stopped = true;
      loggedInAtStop = P::Proto(*m).Connected();
      m->SetWorkMode(false);
      loginCompleted = test::WaitUntil([&] { return P::Proto(*m).Connected(); });
    };
  };
  ASSERT_TRUE(StartWorking({Conn(lateLogin), kLoggedIn}));
  ASSERT_TRUE(WaitEvent("WorkMode 0")) << events.All();
  ASSERT_TRUE(stopped);
  ASSERT_FALSE(loggedInAtStop);
  ASSERT_TRUE(loginCompleted);
  // The stopped session is closed, and every report of it has been handled.
  ASSERT_TRUE(Wait([&] { return CountRecords(srv.RecordedLines(), "EOF") == 1; })) << events.All();
  ASSERT_TRUE(Wait([&] { return P::Proto(*m).State() == PROTO_STATE_DISCONNECTED; }));
  ASSERT_TRUE(Settle());
  EXPECT_EQ(MGR_STATE_DISCONNECTED, m->State());
  EXPECT_FALSE(m->ConnectLineStatus());
  EXPECT_EQ(0, events.Count("Initiated")) << events.All();
  EXPECT_EQ(0, events.Count("ConnectLine 1")) << events.All();

  m->SetWorkMode(true);
  ASSERT_TRUE(WaitEvent("Initiated")) << events.All();
  ASSERT_TRUE(Settle());
  EXPECT_EQ(MGR_STATE_CONNECTED, m->State());
  EXPECT_EQ(1, events.Count("ConnectLine 1")) << events.All();
}

// Every report that ends a session may come late: after the manager has ended
// that session (the user's stop, or an earlier report of its end) and the
// next connect has begun. It belongs to a session the manager has ended and
// changes nothing, whether it comes while the next login runs or after that
// login completed: the session that runs stays up in the manager as in the
// protocol, and nothing is reported for the old one.
TEST_F(ManagerConnection, LateEndingsOfAnEndedSessionLeaveTheNextOneAlone) {
  readTimeout = 600000;
  struct Late {
    const char* name;
    TQEVCLIManagerQueueCommand cmd;
    int32_t int1;
  };
  const Late lates[] = {
      {"peer closed", mqc_ProtoOut_PeerDisconnected, 0},
      {"connect error", mqc_ProtoOut_ServerConnectError, 0},
      {"proxy error", mqc_ProtoOut_ProxyConnectError, QEV_PROXY_TYPE_HTTP},
      {"protocol error", mqc_ProtoOut_ProtocolError, -1},
      {"wrong password", mqc_ProtoOut_AnswerWrong, 0},
      {"blocked", mqc_ProtoOut_AnswerBlock, 0},
      {"refused", mqc_ProtoOut_AnswerError, 0},
      {"already connected", mqc_ProtoOut_AnswerDupl, 0},
      {"server time-out", mqc_ProtoOut_ServerTimedout, 0},
      {"disconnecting", mqc_ProtoOut_Disconnecting, 0},
      {"disconnected", mqc_ProtoOut_Disconnected, 0},
  };
  auto post = [&](TQEVCLIManagerQueueCommand aCmd, int32_t aInt1, uint32_t aSession) {
    auto r = NewManagerQueueRecord(aCmd);
    r->mqr_Int1 = aInt1;
    r->mqr_Uni1 = u"late";
    r->mqr_Session = aSession;
    P::Post(*m, std::move(r));
  };
  // Armed by a case that delivers its report while the next login runs.
  const Late* lateAtConnect = nullptr;
  uint32_t endedSession = 0;
  TQEVManagerState stateAtConnect = MGR_STATE_DISCONNECTED;
  bindMore = [&](TQEVManager& aM) {
    aM.OnConnecting = [&, log = aM.OnConnecting](const UnicodeString& a, int32_t p) {
      log(a, p);
      if (!lateAtConnect) return;
      stateAtConnect = m->State();
      post(lateAtConnect->cmd, lateAtConnect->int1, endedSession);
      lateAtConnect = nullptr;
    };
  };
  std::vector<std::string> script(50, kLoggedIn);
  ASSERT_TRUE(StartWorking(script));
  ASSERT_TRUE(WaitEvent("Initiated")) << events.All();
  int logins = 1;

  for (const bool byUser : {true, false}) {
    for (const bool whileConnecting : {true, false}) {
      for (const Late& late : lates) {
        SCOPED_TRACE(std::string(late.name) + (byUser ? ", ended by the user" : ", ended by a time-out") +
                     (whileConnecting ? ", while connecting" : ", after the login"));
        endedSession = P::Proto(*m).SessionNumber();
        ASSERT_NE(0u, endedSession);
        const size_t from = events.Lines.size();
        if (whileConnecting) lateAtConnect = &late;
        if (byUser) {
          m->SetWorkMode(false);
          m->SetWorkMode(true);
        } else {
          // The protocol's report of its own time-out ends the session.
          const int pauses = events.Pauses;
          post(mqc_ProtoOut_ServerTimedout, 0, endedSession);
          ASSERT_TRUE(WaitPauses(pauses + 1)) << events.All();
          EndPause();
        }
        ASSERT_TRUE(WaitEvent("Initiated", ++logins)) << events.All();
        if (whileConnecting) {
          EXPECT_EQ(nullptr, lateAtConnect);
          EXPECT_EQ(MGR_STATE_CONNECTING, stateAtConnect);
        } else {
          post(late.cmd, late.int1, endedSession);
        }
        ASSERT_TRUE(Settle());
        EXPECT_EQ(MGR_STATE_CONNECTED, m->State()) << events.From(from);
        EXPECT_TRUE(m->ConnectLineStatus());
        EXPECT_TRUE(P::Proto(*m).Connected());
        EXPECT_NE(endedSession, P::Proto(*m).SessionNumber());
        for (const char* report : {"PeerDisconnected", "ConnectError", "ProxyConnectError", "ServerProtocolError",
                                   "AnswerWrong", "AnswerBlock", "AnswerError", "AnswerDupl"})
          EXPECT_EQ(std::string::npos, events.From(from).find(report)) << events.From(from);
        if (HasFailure()) return;
      }
    }
  }
}

// Transmit requests of the owner without a carrier: an approval is taken
// back and the client is idle again, and a request the owner stops before
// the answer is withdrawn; each time a new request is sent.
TEST_F(ManagerConnection, OwnersTransmitRequestsWithoutACarrierReturnToIdle) {
  readTimeout = 600000;
  cfg.Setup.System.LogTx = true;
  bindMore = [&](TQEVManager& aM) {
    aM.OnTxRequested = [&] { events.Add("TxRequested"); };
    aM.OnTxRequestDiscarded = [&] { events.Add("TxRequestDiscarded"); };
  };
  ASSERT_TRUE(StartWorking({Conn(kFullLogin + R"(,{"op":"expect","match":"TX0","timeout":120},)"
                                              R"({"op":"own_index","index":1},{"op":"keepalive"})")}));
  ASSERT_TRUE(WaitEvent("Initiated")) << events.All();
  auto sent = [&](const std::string& aLine) {
    int n = 0;
    for (const auto& l : srv.RecordedLines())
      n += l.rfind("L ", 0) == 0 && HexToAnsi(Utf8StrToUnicodeStr(l.substr(2))) == aLine;
    return n;
  };
  const int rx0 = sent("RX0");

  // Approved without a carrier: withdrawn, idle again.
  m->TxRequest();
  ASSERT_TRUE(WaitEvent("TxRequestDiscarded")) << events.All();
  ASSERT_TRUE(Settle());
  EXPECT_EQ(MGR_STATE_CONNECTED, m->State());
  ASSERT_TRUE(Wait([&] { return sent("RX0") == rx0 + 1; }));

  // The next request goes out; the owner stops it before any answer.
  m->TxRequest();
  ASSERT_TRUE(WaitEvent("TxRequested", 2)) << events.All();
  ASSERT_TRUE(Wait([&] { return sent("TX0") == 2; })) << events.All();
  EXPECT_EQ(MGR_STATE_TX_REQUESTED, m->State());
  m->TxStop();
  ASSERT_TRUE(Settle());
  EXPECT_EQ(MGR_STATE_CONNECTED, m->State());
  ASSERT_TRUE(Wait([&] { return sent("RX0") == rx0 + 2; }));
  m->TxRequest();
  ASSERT_TRUE(Wait([&] { return sent("TX0") == 3; })) << events.All();
}

// The session maximum time ends a session on the manager's clock; the client
// reconnects after the pause.
TEST_F(ManagerConnection, SessionMaximumTimeDisconnectsAndTheClientReconnects) {
  cfg.Setup.Server.Conn.ser_SessionMaxTime = 10;
  readTimeout = 20000;
  ASSERT_TRUE(StartWorking({kLoggedIn}));
  ASSERT_TRUE(WaitEvent("Initiated")) << events.All();
  EXPECT_EQ(0, events.Count("SessionExpired"));
  tick += 10000;
  m->WakeUp();
  ASSERT_TRUE(WaitEvent("SessionExpired")) << events.All();
  ASSERT_TRUE(WaitEvent("Disconnected")) << events.All();
  ASSERT_TRUE(WaitPauses(1)) << events.All();
  EndPause();
  ASSERT_TRUE(WaitEvent("Initiated", 2)) << events.All();
  EXPECT_EQ(2, CountRecords(srv.RecordedLines(), "CONN "));
}

// A user who stops while the handshake hangs hears of the disconnect at
// once; the hanging connection is let go at once too, without a late connect
// error, and switching on again connects anew.
TEST_F(ManagerConnection, StopDuringAHangingHandshakeEndsItAtOnceAndQuietly) {
  readTimeout = 600000;
  ASSERT_TRUE(StartWorking({kSilent, kLoggedIn}));
  ASSERT_TRUE(Wait([&] { return CountRecords(srv.RecordedLines(), "L ") >= 1; }));
  m->SetWorkMode(false);
  ASSERT_TRUE(WaitEvent("Disconnected")) << events.All();
  // Far sooner than the read time-out.
  ASSERT_TRUE(Wait([&] { return CountRecords(srv.RecordedLines(), "EOF") == 1; })) << events.All();

  m->SetWorkMode(true);
  ASSERT_TRUE(WaitEvent("Initiated")) << events.All();
  std::vector<std::string> seen;
  for (const auto& l : events.Lines)
    if (l.rfind("Connecting", 0) == 0 || l.rfind("ConnectError", 0) == 0) seen.push_back(l.substr(0, 10));
  EXPECT_EQ((std::vector<std::string>{"Connecting", "Connecting"}), seen) << events.All();
  EXPECT_EQ(2, CountRecords(srv.RecordedLines(), "CONN "));
}

// A slow list is a server that sends: each line is activity, before and
// after the login alike. The manager's clock moves on by a step only once
// data has arrived since the last step, so the list, which takes far longer
// than the time-out on that clock, is flowing all the while; the session
// stays, and the list arrives whole with its long member.
TEST_F(ManagerConnection, ASlowListIsActivityBeforeAndAfterTheLogin) {
  const std::string slowList =
      R"({"op":"clients3","clients":[{"status":"80","fields":[["2",")" + std::string(3000, 'N') +
      R"("],["8","long1"]]}],"generate":100,"gap_ms":60})";
  const std::string keepAlive = R"({"op":"expect","match":"NEVER","timeout":60,"beat_ms":100,"beat_byte":0})";
  const std::string loginAnswer =
      R"({"op":"expect","match":"CT:.*"},{"op":"login","version":"2014004","tags":[["SV","2014004"],["AL","OK"],)"
      R"(["ID","17"],["NT","Main"]]},{"op":"expect","match":"RX0"})";
  struct TCase {
    const char* name;
    std::string connection;
    // The time-out that a list judged by its markers alone would break.
    std::function<TTuqTick32(TQEVManager&)> bound;
  };
  const TCase cases[] = {
      {"after the login", Conn(kFullLogin + "," + slowList + "," + keepAlive),
       [](TQEVManager& aM) { return aM.ConnectionMaker().ServerActivityTimeoutTicks(); }},
      {"at the login", Conn(loginAnswer + "," + slowList + R"(,{"op":"networks","names":["Main"]},)" + keepAlive),
       [](TQEVManager& aM) { return P::LoginDeadlineTicks(aM); }},
  };
  cfg.Setup.Internet.int_ServerActivityTimeout = 3;
  cfg.Setup.Internet.int_ServerConnectTimeout = 1;
  cfg.Setup.Internet.int_ProxyConnectTimeout = 1;
  readTimeout = 5000;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    events = TEventLog();
    test::TQEVMultiServer list;
    ASSERT_TRUE(list.Start(Script({c.connection})));
    server->SetMainServerPort(list.Port());
    std::atomic<size_t> listed{0};
    std::shared_ptr<const TQEVClientsArray> clients;  // the owner's thread
    bindMore = [&](TQEVManager& aM) {
      aM.OnClientsArray = [&] {
        if (auto l = m->GetClients()) {
          clients = l;
          listed = l->size();
        }
      };
    };
    Start();
    m->SetWorkMode(true);
    const TTuqTick32 bound = c.bound(*m);
    TTuqTick32 advanced = 0;
    uint64_t seen = P::Proto(*m).ServerBytesRead();
    while (listed.load() == 0) {
      ASSERT_TRUE(Wait([&] { return P::Proto(*m).ServerBytesRead() != seen || listed.load() != 0; }))
          << events.All();
      seen = P::Proto(*m).ServerBytesRead();
      ASSERT_TRUE(Settle());
      // 1 s (the manager may have seen the data a step before: 2 s at most
      // since, shorter than any time-out here), in steps shorter than a stall.
      for (int i = 0; i < 2; ++i) {
        tick += 500;
        advanced += 500;
        ASSERT_TRUE(Settle());
      }
    }
    ASSERT_TRUE(WaitEvent("Initiated")) << events.All();
    // The list took longer than the time-out on the manager's clock.
    EXPECT_GT(advanced, bound);
    EXPECT_EQ(101u, listed.load());
    RunFor(1000);
    for (const char* ending : {"ServerTimeout", "ConnectError", "Disconnected", "PeerDisconnected"})
      EXPECT_EQ(0, events.CountPrefix(ending)) << events.All();
    EXPECT_EQ(MGR_STATE_CONNECTED, m->State());
    EXPECT_EQ(1, CountRecords(list.RecordedLines(), "CONN "));
    ASSERT_TRUE(clients);
    EXPECT_EQ(u"long1", (*clients)[0].cr_ClientIdU);
    EXPECT_EQ(QEV_MAX_CLIENT_TEXT, (*clients)[0].cr_CallsignOpname.size());
    std::string infos;
    int said = 0;
    for (const auto& l : events.Info) {
      infos += l + "\n";
      said += l.find("Client list: a member's texts are longer") != std::string::npos;
    }
    EXPECT_EQ(1, said) << infos;
  }
}

// A server that answers the first phases of the login and then only keeps
// the link alive never completes it: keep-alives are no progress, so the
// attempt is cut at the login's bound on the manager's clock, however
// steadily they come, and exactly one new attempt follows the pause.
TEST_F(ManagerConnection, ALoginThatOnlyKeepsTheLinkAliveIsCutAtItsBound) {
  const std::string halfLogin =
      R"({"op":"expect","match":"CT:.*"},{"op":"login","version":"2014004","tags":[["SV","2014004"],["AL","OK"],)"
      R"(["ID","17"],["NT","Main"]]},{"op":"expect","match":"RX0"},)"
      R"({"op":"expect","match":"NEVER","timeout":120,"beat_ms":100,"beat_byte":0})";
  cfg.Setup.Internet.int_ServerActivityTimeout = 3;
  cfg.Setup.Internet.int_ServerConnectTimeout = 1;
  cfg.Setup.Internet.int_ProxyConnectTimeout = 1;
  readTimeout = 5000;
  ASSERT_TRUE(StartWorking({Conn(halfLogin), kLoggedIn}));
  const TTuqTick32 bound = P::LoginDeadlineTicks(*m);
  const std::string cut = "ConnectError Login timed out: no progress from the server in " + std::to_string(bound) + " ms";
  // The manager's clock moves on by a step only once keep-alives have come
  // since the last step: to the manager the server is never silent.
  TTuqTick32 advanced = 0;
  uint64_t seen = 0;
  // The cut is reported after the pass's own settle line: looked for while
  // waiting for the next keep-alive, which the cut connection never gives.
  const auto wasCut = [&] { return events.Count(cut) != 0; };
  while (advanced <= 3 * bound) {
    ASSERT_TRUE(Wait([&] { return P::Proto(*m).ServerKeepAlivesRead() > seen || wasCut(); })) << events.All();
    if (wasCut()) break;
    seen = P::Proto(*m).ServerKeepAlivesRead();
    ASSERT_TRUE(Settle());
    EXPECT_EQ(0, events.CountPrefix("Initiated")) << events.All();
    for (int i = 0; i < 2; ++i) {
      tick += 500;
      advanced += 500;
      ASSERT_TRUE(Settle());
    }
  }
  ASSERT_EQ(1, events.Count(cut)) << events.All();
  EXPECT_GE(advanced, bound);
  // A keep-alive seen before the protocol took it may lift the count once.
  EXPECT_LE(advanced, 2 * bound + 1000);
  EXPECT_EQ(1, events.CountPrefix("ConnectError")) << events.All();
  EndPause();
  ASSERT_TRUE(WaitEvent("Initiated")) << events.All();
  RunFor(1000);
  EXPECT_EQ(1, events.CountPrefix("ConnectError")) << events.All();
  EXPECT_EQ(1, events.CountPrefix("Initiated")) << events.All();
  EXPECT_EQ(MGR_STATE_CONNECTED, m->State());
  EXPECT_EQ(2, CountRecords(srv.RecordedLines(), "CONN "));
}

// What the manager gives up it ends at once, also in the middle of a list
// that is still being read: the connection closes long before the list
// would end, without an error of its own, and exactly one new login
// follows the pause.
TEST_F(ManagerConnection, ASessionGivenUpInTheMiddleOfAListEndsAtOnceAndOneLoginFollows) {
  struct TCase {
    const char* name;
    std::string connection;
    int32_t activityTimeout;
    std::function<void(test::TQEVMultiServer&)> giveUp;
    const char* said;
  };
  const TCase cases[] = {
      {"session limit during a slow list",
       Conn(kFullLogin + R"(,{"op":"clients3","generate":1000,"gap_ms":50,"stamp":true})"), 30,
       [this](test::TQEVMultiServer& aSrv) {
         ASSERT_TRUE(Wait([&] { return CountRecords(aSrv.RecordedLines(), "LINE ") >= 3; }));
         tick += 10000;
         m->WakeUp();
       },
       "SessionExpired"},
      {"server silent in the middle of a list",
       // A count of 100, one line, then nothing.
       Conn(kFullLogin + R"(,{"op":"send","hex":"8300003130300D0A383038303261310D0A"},{"op":"sleep","ms":60000})"),
       3,
       [this](test::TQEVMultiServer&) {
         // The networks, then the list: its reading has begun.
         ASSERT_TRUE(Wait([&] { return P::Proto(*m).ServerMarkersRead() >= 2; }));
         // The manager may see the last data on the first step only.
         RunFor(m->ConnectionMaker().ServerActivityTimeoutTicks() + 1000);
       },
       "ServerTimeoutHard"},
  };
  cfg.Setup.Server.Conn.ser_SessionMaxTime = 10;
  // Only the manager's decision ends the read, never its own time-out.
  readTimeout = 600000;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    events = TEventLog();
    cfg.Setup.Internet.int_ServerActivityTimeout = c.activityTimeout;
    test::TQEVMultiServer list;
    ASSERT_TRUE(list.Start(Script({c.connection, kLoggedIn})));
    server->SetMainServerPort(list.Port());
    Start();
    m->SetWorkMode(true);
    ASSERT_TRUE(WaitEvent("Initiated")) << events.All();
    ASSERT_NO_FATAL_FAILURE(c.giveUp(list));
    ASSERT_TRUE(WaitEvent(c.said)) << events.All();
    ASSERT_TRUE(Wait([&] { return CountRecords(list.RecordedLines(), "EOF") == 1; })) << events.All();
    EXPECT_EQ(0, CountRecords(list.RecordedLines(), "LINE 999"));
    ASSERT_TRUE(WaitPauses(1)) << events.All();
    EndPause();
    ASSERT_TRUE(WaitEvent("Initiated", 2)) << events.All();
    RunFor(1000);
    EXPECT_EQ(2, CountRecords(list.RecordedLines(), "CONN "));
    EXPECT_EQ(2u, LoginPasswords(list.RecordedLines()).size());
    EXPECT_EQ(2, events.Count("Initiated"));
    EXPECT_EQ(0, events.CountPrefix("ConnectError")) << events.All();
    EXPECT_EQ(MGR_STATE_CONNECTED, m->State());
  }
}

// With bsm_NO the client never leaves the main server; with bsm_YES the
// attempt after the counted failures goes to the backup server.
TEST_F(ManagerConnection, BackupModeDecidesWhereTheAttemptAfterTheCountedFailuresGoes) {
  struct Row {
    TQEVBackupServerMode mode;
    bool backupTaken;
  };
  for (const Row row : {Row{bsm_NO, false}, Row{bsm_YES, true}}) {
    SCOPED_TRACE(row.mode);
    TearDown();
    events = TEventLog();
    cfg.Setup.Server.Conn.ReconnectCount = 2;
    cfg.Setup.Server.Conn.BackupServerMode = row.mode;
    const int refusing = test::UnusedLoopbackPort();
    test::TQEVMultiServer backupSrv;
    ASSERT_TRUE(backupSrv.Start(Script({kLoggedIn})));
    server = std::make_shared<TQEVServer>();
    server->SetMainServerAddress(u"127.0.0.1");
    server->SetMainServerPort(refusing);
    server->SetBackupServerAddress(u"127.0.0.1");
    server->SetBackupServerPort(backupSrv.Port());
    Start();
    m->SetWorkMode(true);
    for (int i = 1; i <= 2; ++i) {
      ASSERT_TRUE(WaitPauses(i)) << events.All();
      EndPause();
    }
    if (row.backupTaken) {
      ASSERT_TRUE(WaitEvent("Initiated")) << events.All();
      EXPECT_EQ(1, events.Count("BackupMode 1"));
      EXPECT_EQ(1, CountRecords(backupSrv.RecordedLines(), "CONN "));
    } else {
      for (int i = 3; i <= 6; ++i) {
        ASSERT_TRUE(WaitPauses(i)) << events.All();
        EndPause();
      }
      EXPECT_EQ(0, events.CountPrefix("BackupMode"));
      EXPECT_EQ(0, CountRecords(backupSrv.RecordedLines(), "CONN "));
      EXPECT_EQ(events.CountPrefix("Connecting"), events.Count(Connecting(refusing))) << events.All();
    }
  }
}

// ---- passwords

class ManagerPasswords : public ManagerConnection {
 protected:
  void SetUp() override {
    ManagerConnection::SetUp();
    cfg.Setup.Manager.DynPassMode = dpm_YES;
    events.StoredEMailOnly = u"dynA";
    events.StoredEMailServer = u"dynB";
  }
  void StartService(const std::string& aAnswers) {
    ASSERT_TRUE(sysmgr.Start(aAnswers));
    cfg.Setup.Manager.mng_ManagerPort = sysmgr.Port();
  }
  test::TSysMgrStub sysmgr;
};

// The three passwords of the cycle are tried one after the other without a
// pause: static, e-mail-only dynamic, e-mail-and-server dynamic; only when
// all three are refused does the pause start. The owner sees no password.
TEST_F(ManagerPasswords, AllThreePasswordsAreTriedBeforeThePause) {
  StartService("Ab12");
  ASSERT_TRUE(StartWorking({Refuse("WRONG")}));
  ASSERT_TRUE(WaitPauses(1)) << events.All();
  EXPECT_EQ((std::vector<std::string>{"stat", "dynA", "dynB"}), LoginPasswords(srv.RecordedLines()));
  EXPECT_EQ(1, events.Count("AnswerWrong 0 ***"));
  EXPECT_EQ(1, events.Count("AnswerWrong 1 ***"));
  EXPECT_EQ(1, events.Count("AnswerWrong 2 ***"));
  EXPECT_EQ(1, events.Count("ServerProtocolError -1 WRONG AUTH DATA OR PASSWORD: Static & Dynamic"));
  EXPECT_EQ(1, events.Count("ReadDynPass ivan@example.org 127.0.0.1")) << events.All();
  EXPECT_TRUE(sysmgr.RecordedLines().empty());
  for (const auto& l : events.Lines) EXPECT_EQ(std::string::npos, l.find("stat")) << l;
}

// A round in which every password was refused ends in a pause; the round
// after it starts again with the static password, so an account that has
// been put right meanwhile logs in again.
TEST_F(ManagerPasswords, EveryRoundAfterAPauseStartsWithTheStaticPassword) {
  StartService("Ab12");
  const std::string wrong = Refuse("WRONG");
  ASSERT_TRUE(StartWorking({wrong, wrong, wrong, wrong, wrong, wrong, kLoggedIn}));
  ASSERT_TRUE(WaitPauses(1)) << events.All();
  EndPause();
  ASSERT_TRUE(WaitPauses(2)) << events.All();
  EXPECT_EQ((std::vector<std::string>{"stat", "dynA", "dynB", "stat", "dynA", "dynB"}),
            LoginPasswords(srv.RecordedLines()));
  EXPECT_EQ(2, events.Count("ServerProtocolError -1 WRONG AUTH DATA OR PASSWORD: Static & Dynamic")) << events.All();
  EndPause();
  ASSERT_TRUE(WaitEvent("Initiated")) << events.All();
  EXPECT_EQ((std::vector<std::string>{"stat", "dynA", "dynB", "stat", "dynA", "dynB", "stat"}),
            LoginPasswords(srv.RecordedLines()));
  EXPECT_TRUE(sysmgr.RecordedLines().empty());
}

// When only the dynamic passwords are refused, a new one is asked of the
// system-manager service and the client logs in with it.
TEST_F(ManagerPasswords, RefusedDynamicPasswordsAreRenewedByTheService) {
  StartService("Ab12");
  ASSERT_TRUE(StartWorking({Refuse("ERROR"), Refuse("WRONG"), Refuse("WRONG"), kLoggedIn}));
  ASSERT_TRUE(WaitEvent("Initiated")) << events.All();
  EXPECT_EQ(0, events.Pauses) << events.All();
  EXPECT_EQ(1, events.Count("ServerProtocolError -1 WRONG AUTH DATA OR PASSWORD: Dynamic"));
  EXPECT_EQ(1, events.Count("ManagerStart"));
  EXPECT_EQ(1, events.Count("GotDynamicPassword Ab12"));
  EXPECT_EQ(1, events.Count("GotNewDynamicPassword ivan@example.org 127.0.0.1 Ab12")) << events.All();
  EXPECT_EQ((std::vector<std::string>{"stat", "dynA", "dynB", "Ab12"}), LoginPasswords(srv.RecordedLines()));
  const auto dp = sysmgr.RecordedLines();
  ASSERT_EQ(1u, dp.size());
  EXPECT_EQ(0u, dp[0].find("DP:"));
  EXPECT_NE(std::string::npos, dp[0].find("<EA>ivan@example.org</EA>")) << dp[0];
  EXPECT_NE(std::string::npos, dp[0].find("<Pt>" + std::to_string(srv.Port()) + "</Pt>")) << dp[0];
}

// Without dynamic passwords a refused static password ends the cycle at
// once: one report, a counted failure, a pause; the service is never asked.
TEST_F(ManagerPasswords, WithoutDynamicPasswordsTheStaticOneIsTheWholeCycle) {
  cfg.Setup.Manager.DynPassMode = dpm_NO;
  StartService("Ab12");
  ASSERT_TRUE(StartWorking({Refuse("WRONG")}));
  ASSERT_TRUE(WaitPauses(1)) << events.All();
  EXPECT_EQ((std::vector<std::string>{"stat"}), LoginPasswords(srv.RecordedLines()));
  EXPECT_EQ(1, events.Count("ServerProtocolError -1 WRONG AUTH DATA OR PASSWORD: Static"));
  EXPECT_EQ(0, events.CountPrefix("ReadDynPass"));
  EndPause();
  ASSERT_TRUE(WaitPauses(2)) << events.All();
  EXPECT_EQ(2u, LoginPasswords(srv.RecordedLines()).size());
  EXPECT_TRUE(sysmgr.RecordedLines().empty());
}

// With dynamic passwords on (the default) but none stored, the static
// password is the whole round: a refusal pauses, the next round tries it
// again, and the service is never asked.
TEST_F(ManagerPasswords, WithNoDynamicPasswordStoredTheServiceIsNotAsked) {
  events.StoredEMailOnly.clear();
  events.StoredEMailServer.clear();
  StartService("Ab12");
  ASSERT_TRUE(StartWorking({Refuse("WRONG")}));
  ASSERT_TRUE(WaitPauses(1)) << events.All();
  EXPECT_EQ((std::vector<std::string>{"stat"}), LoginPasswords(srv.RecordedLines()));
  EXPECT_EQ(1, events.Count("ServerProtocolError -1 WRONG AUTH DATA OR PASSWORD: Static")) << events.All();
  EndPause();
  ASSERT_TRUE(WaitPauses(2)) << events.All();
  EXPECT_EQ((std::vector<std::string>{"stat", "stat"}), LoginPasswords(srv.RecordedLines()));
  EXPECT_EQ(0, events.Count("ManagerStart")) << events.All();
  EXPECT_TRUE(sysmgr.RecordedLines().empty());
}

// A service that never answers does not hold the client in the request: the
// manager gives up after one attempt's worth of its own time, reports it,
// and goes on with the password it knows.
TEST_F(ManagerPasswords, ASilentServiceIsGivenUp) {
  StartService("@silent");
  ASSERT_TRUE(StartWorking({Refuse("ERROR"), Refuse("WRONG"), Refuse("WRONG"), kLoggedIn}));
  ASSERT_TRUE(WaitEvent("ManagerStart")) << events.All();
  ASSERT_TRUE(Wait([&] { return !sysmgr.RecordedLines().empty(); }));
  EXPECT_EQ(0, events.CountPrefix("ManagerError"));
  // One connect and one read time-out of the service, and a margin, of the
  // manager's running time.
  ASSERT_NO_FATAL_FAILURE(RunFor(10000 + 30000 + 5000));
  ASSERT_TRUE(WaitEvent("ManagerError 11 PROTOCOL: no answer")) << events.All();
  ASSERT_TRUE(WaitEvent("Initiated")) << events.All();
  EXPECT_EQ(4u, LoginPasswords(srv.RecordedLines()).size());
}

// A static password that the service rejects is reported masked.
TEST_F(ManagerPasswords, ARejectedStaticPasswordIsReportedMasked) {
  StartService("A");
  ASSERT_TRUE(StartWorking({Refuse("ERROR"), Refuse("WRONG"), Refuse("WRONG")}));
  ASSERT_TRUE(WaitEvent("WrongStaticPassword ***")) << events.All();
  ASSERT_TRUE(WaitPauses(1)) << events.All();
}

// The owner's own requests (a new static password, a new dynamic one) end
// at the first failure of a service that stays silent or closes at once:
// the failure reaches the owner with its text, and the request is not sent
// again behind the owner's back.
TEST_F(ManagerPasswords, AnOwnersRequestEndsAtTheFirstFailureOfTheService) {
  cfg.Setup.Manager.DynPassMode = dpm_NO;
  cfg.Setup.Internet.int_ServerActivityTimeout = 3;  // the service's read time-out
  for (const bool dynamic : {false, true}) {
    for (const char* answer : {"@silent", "@close"}) {
      SCOPED_TRACE(std::string(dynamic ? "dynamic " : "static ") + answer);
      TearDown();
      events = TEventLog();
      test::TSysMgrStub service;
      ASSERT_TRUE(service.Start(answer)) << "sysmgr_stub.py did not start";
      cfg.Setup.Manager.mng_ManagerPort = service.Port();
      Start();
      TQEVDynamicPassword& dp = P::DynPass(*m);
      dp.SetRetryDelayForTests(20);
      if (dynamic)
        m->GetNewDynamicPassword(account, u"127.0.0.1", 10024);
      else
        m->GetNewStaticPassword(account);
      ASSERT_TRUE(WaitPrefix("ManagerError")) << events.All();
      ASSERT_TRUE(Wait([&] { return dp.Status() == dps_Idle; }));
      ASSERT_TRUE(Settle());
      EXPECT_EQ(1, events.CountPrefix("ManagerError 11 PROTOCOL: ")) << events.All();
      EXPECT_EQ(1u, service.RecordedLines().size());
      EXPECT_EQ(0, events.Pauses) << events.All();
    }
  }
}

// ---- the reactions one by one, run by the dispatcher in the test thread

// A manager whose threads are not started, with its events written down, a
// main server that is never reached and an account.
std::unique_ptr<TQEVManager> StepManager(int32_t aFlags, TConfig& aCfg, TQEVOwnerDispatcher& aOwner, TEventLog& aEvents,
                                         TQEVServerRef& rServer) {
  auto m = MakeManager(aFlags, aCfg, aOwner);
  aEvents.Bind(*m);
  rServer = std::make_shared<TQEVServer>();
  rServer->SetMainServerAddress(u"main.example");
  rServer->SetMainServerPort(10024);
  m->SetServer(rServer);
  TQEVAccount a;
  a.acc_EMailAddress = u"ivan@example.org";
  a.acc_PasswordStatic = u"stat";
  m->SetLoginInfo(TQEVLoginInfo(a));
  return m;
}

class ManagerConnectionSteps : public ::testing::Test {
 protected:
  void SetUp() override { m = StepManager(MNGR_FLAG_NO_AUDIO, cfg, owner, events, server); }
  void Run(TQEVCLIManagerQueueCommand aCmd, int32_t aInt1 = 0, const UnicodeString& aUni1 = {}) {
    auto r = NewManagerQueueRecord(aCmd);
    r->mqr_Int1 = aInt1;
    r->mqr_Uni1 = aUni1;
    P::Post(*m, std::move(r));
    P::ProcessQueue(*m);
  }

  TQEVConsoleOwnerDispatcher owner;
  TConfig cfg;
  std::unique_ptr<TQEVManager> m;
  TEventLog events;
  TQEVServerRef server;
};

TEST_F(ManagerConnectionSteps, HowEachReportEndsASession) {
  struct Row {
    const char* name;
    TQEVManagerState from;
    TQEVCLIManagerQueueCommand cmd;
    TQEVManagerState to;
    bool pause;
    int counted;  // failures counted against the server
    const char* events;
  };
  const Row rows[] = {
      // The protocol gave the session up on its own (a broken marker, a reset).
      {"disconnected", MGR_STATE_CONNECTED, mqc_ProtoOut_Disconnected, MGR_STATE_DISCONNECTED, true, 1,
       "Disconnected\n"},
      {"disconnected in the login", MGR_STATE_CONNECTING, mqc_ProtoOut_Disconnected, MGR_STATE_DISCONNECTED, true, 1,
       "Disconnected\n"},
      {"peer closed", MGR_STATE_CONNECTED, mqc_ProtoOut_PeerDisconnected, MGR_STATE_DISCONNECTED, true, 0,
       "PeerDisconnected\n"},
      {"peer closed while disconnecting", MGR_STATE_DISCONNECTING, mqc_ProtoOut_PeerDisconnected,
       MGR_STATE_DISCONNECTED, true, 0, "Disconnected\n"},
      {"server time-out online", MGR_STATE_CONNECTED, mqc_ProtoOut_ServerTimedout, MGR_STATE_DISCONNECTED, true, 0,
       "ServerTimeout\n"},
      {"server time-out in the login", MGR_STATE_CONNECTING, mqc_ProtoOut_ServerTimedout, MGR_STATE_CONNECTING, false,
       0, ""},
      {"disconnecting in the login", MGR_STATE_CONNECTING, mqc_ProtoOut_Disconnecting, MGR_STATE_CONNECTING, false, 0,
       "Disconnecting\n"},
      {"connect error", MGR_STATE_CONNECTING, mqc_ProtoOut_ServerConnectError, MGR_STATE_DISCONNECTED, true, 1,
       "ConnectError x\n"},
      {"late connect error", MGR_STATE_DISCONNECTED, mqc_ProtoOut_ServerConnectError, MGR_STATE_DISCONNECTED, false, 0,
       "ConnectError x\n"},
      {"protocol error online", MGR_STATE_CONNECTED, mqc_ProtoOut_ProtocolError, MGR_STATE_DISCONNECTED, true, 0,
       "ServerProtocolError -1 x\n"},
      {"protocol error in the login", MGR_STATE_CONNECTING, mqc_ProtoOut_ProtocolError, MGR_STATE_DISCONNECTED, true, 1,
       "ConnectError x\n"},
      {"proxy error", MGR_STATE_CONNECTING, mqc_ProtoOut_ProxyConnectError, MGR_STATE_DISCONNECTED, true, 0,
       "ProxyConnectError x\n"},
      {"refused login (work off)", MGR_STATE_CONNECTING, mqc_ProtoOut_AnswerError, MGR_STATE_DISCONNECTED, false, 0,
       "AnswerError \nServerProtocolError -1 UNKNOWN SERVER ERROR\n"},
      {"disconnected while asking the service", MGR_STATE_DYN_PASS, mqc_ProtoOut_Disconnected, MGR_STATE_DYN_PASS,
       false, 0, ""},
      {"peer closed while asking the service", MGR_STATE_DYN_PASS, mqc_ProtoOut_PeerDisconnected, MGR_STATE_DYN_PASS,
       false, 0, ""},
      {"login complete", MGR_STATE_CONNECTING, mqc_ProtoOut_QEVProtocolInitiated, MGR_STATE_CONNECTED, false, 0,
       "ConnectLine 1\nInitiated\n"},
      // The report of a login that the user's stop has overtaken.
      {"login complete after the stop", MGR_STATE_DISCONNECTED, mqc_ProtoOut_QEVProtocolInitiated,
       MGR_STATE_DISCONNECTED, false, 0, ""},
      {"channel disconnect", MGR_STATE_CONNECTED, mqc_Disconnect, MGR_STATE_DISCONNECTED, true, 0,
       "ConnectLine 0\nDisconnecting\nDisconnected\n"},
      {"service rejects the static password", MGR_STATE_DYN_PASS, mqc_DynPass_InvalidStaticPassword,
       MGR_STATE_DISCONNECTED, true, 0, "WrongStaticPassword ***\n"},
      {"service error", MGR_STATE_DYN_PASS, mqc_DynPass_ManagerError, MGR_STATE_DISCONNECTED, true, 0,
       "ManagerError 19 x\n"},
      {"service proxy error", MGR_STATE_DYN_PASS, mqc_DynPass_ProxyConnectError, MGR_STATE_DISCONNECTED, true, 0,
       "ProxyConnectError x\n"},
      // A late answer of the service leaves a running session alone.
      {"service rejects while connected", MGR_STATE_CONNECTED, mqc_DynPass_InvalidStaticPassword, MGR_STATE_CONNECTED,
       false, 0, "WrongStaticPassword ***\n"},
      {"service error while connected", MGR_STATE_CONNECTED, mqc_DynPass_ManagerError, MGR_STATE_CONNECTED, false, 0,
       "ManagerError 19 x\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.from >= MGR_STATE_CONNECTED && row.cmd != mqc_ProtoOut_QEVProtocolInitiated) {
      P::SetState(*m, MGR_STATE_CONNECTING);
      Run(mqc_ProtoOut_QEVProtocolInitiated);  // a session that had been initiated, with its CONNECT line up
    }
    P::SetState(*m, row.from);
    P::ReconnectCounter(*m) = 3;
    P::ReconnectPause(*m) = false;
    const size_t from = events.Lines.size();
    const int pauses = events.Pauses;
    Run(row.cmd, row.cmd == mqc_DynPass_ManagerError ? 19 : (row.cmd == mqc_ProtoOut_ProtocolError ? -1 : 0), u"x");
    EXPECT_EQ(row.to, m->State());
    EXPECT_EQ(row.pause, P::ReconnectPause(*m));
    // Work mode is off: the pause holds back no connect, and is not logged.
    EXPECT_EQ(pauses, events.Pauses) << events.All();
    EXPECT_EQ(3 - row.counted, P::ReconnectCounter(*m));
    std::string got = events.From(from);
    if (row.cmd == mqc_ProtoOut_PeerDisconnected || row.cmd == mqc_ProtoOut_Disconnected ||
        row.cmd == mqc_ProtoOut_ServerTimedout || row.cmd == mqc_ProtoOut_ProtocolError) {
      // The CONNECT line of the initiated session goes down first.
      const std::string line = "ConnectLine 0\n";
      if (got.rfind(line, 0) == 0) got = got.substr(line.size());
    }
    EXPECT_EQ(row.events, got);
  }
}

// A refused login reports each answer once: the report of a round's last
// answer is not repeated by the round's summary right after it, and a
// summary that says something else still comes.
TEST_F(ManagerConnectionSteps, ARefusedRoundReportsEachErrorOnce) {
  struct Row {
    const char* name;
    bool dynamic;  // a round of three passwords, else the static one alone
    std::vector<TQEVCLIManagerQueueCommand> answers;
    const char* events;
  };
  const Row rows[] = {
      {"blocked", false, {mqc_ProtoOut_AnswerBlock},
       "AnswerBlock no\nServerProtocolError -1 ACCOUNT IS BLOCKED\n"},
      {"already connected", false, {mqc_ProtoOut_AnswerDupl},
       "AnswerDupl no\nServerProtocolError -1 ACCOUNT IS ALREADY CONNECTED\n"},
      {"error", false, {mqc_ProtoOut_AnswerError},
       "AnswerError no\nServerProtocolError -1 UNKNOWN SERVER ERROR\n"},
      {"wrong", false, {mqc_ProtoOut_AnswerWrong},
       "AnswerWrong 0 ***\nServerProtocolError -1 WRONG AUTH DATA OR PASSWORD: Static\n"},
      {"blocked last of three", true, {mqc_ProtoOut_AnswerError, mqc_ProtoOut_AnswerError, mqc_ProtoOut_AnswerBlock},
       "AnswerError no\nServerProtocolError -1 UNKNOWN SERVER ERROR\n"
       "AnswerError no\nServerProtocolError -1 UNKNOWN SERVER ERROR\n"
       "AnswerBlock no\nServerProtocolError -1 ACCOUNT IS BLOCKED\n"},
      {"blocked first of three", true, {mqc_ProtoOut_AnswerBlock, mqc_ProtoOut_AnswerError, mqc_ProtoOut_AnswerError},
       "AnswerBlock no\nServerProtocolError -1 ACCOUNT IS BLOCKED\n"
       "AnswerError no\nServerProtocolError -1 UNKNOWN SERVER ERROR\n"
       "AnswerError no\nServerProtocolError -1 UNKNOWN SERVER ERROR\n"
       "ServerProtocolError -1 ACCOUNT IS BLOCKED\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    m->SetDynamicPasswordMode(row.dynamic ? dpm_YES : dpm_NO);
    TQEVAccount a;
    a.acc_EMailAddress = u"ivan@example.org";
    a.acc_PasswordStatic = u"stat";
    TQEVLoginInfo li(a);
    li.f_PassDynEMailOnly = u"dynA";
    li.f_PassDynEMailServer = u"dynB";
    m->SetLoginInfo(li);
    // Work mode is off: no pause ends the round, so each row starts its own.
    P::PasswordCycle(*m) = dpc_Static;
    const size_t from = events.Lines.size();
    for (const TQEVCLIManagerQueueCommand answer : row.answers) {
      P::SetState(*m, MGR_STATE_CONNECTING);
      auto r = NewManagerQueueRecord(answer);
      r->mqr_Uni1 = u"stat";
      r->mqr_Uni2 = u"no";  // the server's text
      P::Post(*m, std::move(r));
      P::ProcessQueue(*m);
    }
    EXPECT_EQ(row.events, events.From(from));
  }
}

// Without dynamic passwords the service is asked only for the owner (a new
// static or dynamic password on request): its failure is reported and
// leaves the connection alone, without a pause.
TEST_F(ManagerConnectionSteps, AServiceErrorWithoutDynamicPasswordsStartsNoPause) {
  m->SetDynamicPasswordMode(dpm_NO);
  Run(mqc_DynPass_ManagerError, 11, u"PROTOCOL: no answer");
  EXPECT_EQ("ManagerError 11 PROTOCOL: no answer\n", events.From(0));
  EXPECT_EQ(0, events.Pauses) << events.All();
  EXPECT_FALSE(P::ReconnectPause(*m));
  EXPECT_EQ(MGR_STATE_DISCONNECTED, m->State());
}

// The counter never runs below zero: with a non-positive count per server
// every connect changes the server.
TEST_F(ManagerConnectionSteps, ACounterAtOrBelowZeroChangesTheServerInsteadOfWrapping) {
  server->SetBackupServerAddress(u"127.0.0.1");
  server->SetBackupServerPort(test::UnusedLoopbackPort());
  server->SetMainServerAddress(u"127.0.0.1");
  server->SetMainServerPort(test::UnusedLoopbackPort());
  P::ReconnectCounter(*m) = -5;
  P::DoConnect(*m);
  EXPECT_TRUE(server->BackupMode.load());
  EXPECT_EQ(1, events.Count("BackupMode 1"));
  EXPECT_GT(P::ReconnectCounter(*m), 0);
  EXPECT_EQ(MGR_STATE_CONNECTING, m->State());
}

TEST_F(ManagerConnectionSteps, TheServerChosenByTheBackupMode) {
  struct Row {
    const char* name;
    TQEVBackupServerMode mode;
    bool backupFlag;
    const char16_t* backup;
    const char16_t* forced;
    int32_t forcedPort;
    const char16_t* forcedNet;
    const char16_t* address;
    int32_t port;
    bool flagAfter;
  };
  const Row rows[] = {
      {"main", bsm_YES, false, u"b.example", u"", -1, u"", u"main.example", 10024, false},
      {"backup", bsm_YES, true, u"b.example", u"", -1, u"", u"b.example", 10025, true},
      {"backup without address", bsm_YES, true, u"", u"", -1, u"", u"main.example", 10024, false},
      {"no backup mode", bsm_NO, true, u"b.example", u"", -1, u"", u"main.example", 10024, true},
      {"forced, main port", bsm_FORCED, true, u"b.example", u"f.example", 0, u"", u"f.example", 10024, true},
      {"forced with port", bsm_FORCED, true, u"b.example", u"f.example", 7000, u"NetF", u"f.example", 7000, true},
      {"forced without address", bsm_FORCED, true, u"b.example", u"", 7000, u"NetF", u"main.example", 10024, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    m->SetBackupServerMode(row.mode);
    server->SetBackupServerAddress(row.backup);
    server->SetBackupServerPort(10025);
    server->BackupMode = row.backupFlag;
    m->SetForcedBackupServerAddress(row.forced);
    m->SetForcedBackupServerPort(row.forcedPort);
    m->SetForcedBackupServerNetwork(row.forcedNet);
    m->SetNetworkName(u"Main");
    P::ChooseServer(*m);
    EXPECT_EQ(UnicodeString(row.address), P::Proto(*m).ServerAddress());
    EXPECT_EQ(row.port, P::Proto(*m).ServerPort());
    EXPECT_EQ(row.flagAfter, server->BackupMode.load());
  }
}

// ---- stop and start: every order of the requests and reports they make

// The owner's work switches, the manager's passes and the protocol's passes,
// each run by the test's thread in an order the test chooses. A schedule is
// the list of who acts at each step; every schedule is run on a manager of
// its own.
class ManagerStopStart : public ::testing::Test {
 protected:
  enum TActor { act_Owner, act_Manager, act_Protocol };
  // Where the owner's switches find the client.
  enum TStart {
    st_LoggedIn,       // a session is logged in
    st_ConnectQueued,  // the manager has asked for a session the protocol has not taken yet
    st_ConnectTaken,   // the protocol has taken the connect and is about to begin it
  };
  using PP = TQEVProtocolTestPeer;

  struct TRun {
    TQEVConsoleOwnerDispatcher owner;
    TConfig cfg;
    TEventLog events;
    TQEVServerRef server;
    std::unique_ptr<TQEVManager> m;
    std::atomic<TTuqTick32> tick{1000000};

    TRun() {
      cfg.Setup.Manager.DynPassMode = dpm_NO;
      m = StepManager(MNGR_FLAG_NO_AUDIO | MNGR_FLAG_NO_SCHEDULER, cfg, owner, events, server);
      m->SetTickSourceForTests([this] { return tick.load(); });
      P::BeforeFirstPass(*m);
    }
    TQEVProtocol& Proto() { return P::Proto(*m); }
    // aMs of the manager's running time, a pass every 100 ms as its loop makes them.
    void PassesFor(TTuqTick32 aMs) {
      for (TTuqTick32 done = 0; done < aMs;) {
        const TTuqTick32 step = std::min<TTuqTick32>(100, aMs - done);
        tick += step;
        done += step;
        P::Pass(*m);
      }
    }
    // A pass would connect with nothing queued.
    bool ManagerWouldConnect() {
      return m->WorkMode() && m->State() == MGR_STATE_DISCONNECTED && !P::ReconnectPause(*m);
    }
    // The session the manager waits for has logged in (its lines written).
    void CompleteLogin() {
      PP::LogIn(Proto());
      P::Post(*m, NewManagerQueueRecord(mqc_ProtoOut_TxDataWritten));
      auto r = NewManagerQueueRecord(mqc_ProtoOut_QEVProtocolInitiated);
      r->mqr_Session = Proto().SessionNumber();
      P::Post(*m, std::move(r));
      P::Pass(*m);
    }
    void Reach(TStart aStart) {
      m->SetWorkMode(true);
      P::Pass(*m);
      if (aStart == st_ConnectQueued) return;
      PP::RunPass(Proto());
      if (aStart == st_ConnectTaken) return;
      CompleteLogin();
    }
  };

  // Runs aStart, then the schedule aPrefix and, past its end, the first actor
  // that can act at each step; each other actor that could act there is a
  // schedule still to run (added to rMore). Returns the schedule taken.
  std::vector<TActor> RunSchedule(TRun& r, TStart aStart, const std::vector<bool>& aSwitches,
                                  const std::vector<TActor>& aPrefix, std::vector<std::vector<TActor>>& rMore) {
    r.Reach(aStart);
    size_t switches = 0;
    std::vector<TActor> taken;
    // A manager that waits for something else to happen first has nothing
    // to do until another actor has acted.
    bool managerWaits = false;
    auto look = [&r] {
      return std::make_tuple(r.m->State(), P::ProtoSessionAsked(*r.m), r.events.Lines.size(), P::Queue(*r.m).Count(),
                             P::ReconnectPause(*r.m));
    };
    for (;;) {
      std::vector<TActor> able;
      if (switches < aSwitches.size()) able.push_back(act_Owner);
      if (P::Queue(*r.m).Count() > 0 || (!managerWaits && r.ManagerWouldConnect())) able.push_back(act_Manager);
      if (PP::HasWork(r.Proto())) able.push_back(act_Protocol);
      if (able.empty()) return taken;
      TActor next = able.front();
      if (taken.size() < aPrefix.size()) {
        next = aPrefix[taken.size()];
        if (std::find(able.begin(), able.end(), next) == able.end()) {
          ADD_FAILURE() << "the schedule cannot be run again";
          return taken;
        }
      } else {
        for (size_t i = 1; i < able.size(); ++i) {
          std::vector<TActor> other = taken;
          other.push_back(able[i]);
          rMore.push_back(other);
        }
      }
      taken.push_back(next);
      switch (next) {
        case act_Owner:
          r.m->SetWorkMode(aSwitches[switches++]);
          managerWaits = false;
          break;
        case act_Manager: {
          const auto before = look();
          P::Pass(*r.m);
          managerWaits = look() == before;
          break;
        }
        case act_Protocol:
          PP::RunPass(r.Proto());
          managerWaits = false;
          break;
      }
      if (taken.size() > 200) {
        ADD_FAILURE() << "the schedule does not end";
        return taken;
      }
    }
  }

  static std::string Describe(const std::vector<TActor>& aSchedule) {
    std::string s;
    for (const TActor a : aSchedule) s += a == act_Owner ? 'O' : a == act_Manager ? 'M' : 'P';
    return s;
  }
};

// One stop-and-start sequence a test: how many orders it can come in grows
// fast with its switches.
class ManagerStopStartOrders : public ManagerStopStart, public ::testing::WithParamInterface<int> {
 public:
  static int CaseCount() { return static_cast<int>(Cases().size()); }
  static const char* CaseId(int aCase) { return Cases().at(static_cast<size_t>(aCase)).id; }

 protected:
  struct TCase {
    const char* id;
    const char* name;
    TStart start;
    std::vector<bool> switches;
  };
  static const std::vector<TCase>& Cases() {
    static const std::vector<TCase> cases = {
        {"LoggedIn", "logged in, stop, start", st_LoggedIn, {false, true}},
        {"ConnectQueued", "connect queued, stop, start", st_ConnectQueued, {false, true}},
        {"ConnectTaken", "connect taken, stop, start", st_ConnectTaken, {false, true}},
        {"LoggedInTwice", "logged in, stop, start twice", st_LoggedIn, {false, true, false, true}},
        {"ConnectQueuedTwice", "connect queued, stop, start twice", st_ConnectQueued, {false, true, false, true}},
    };
    return cases;
  }
};

// A stop and a start in quick succession, in every order in which the owner's
// switches, the manager's passes (with the connect, the disconnect and the
// reports of the cut session they carry) and the protocol's passes can come:
// the manager ends up waiting for exactly the session the protocol is
// connecting, so the last start ends in a login; nothing is reported as a
// failure and no pause starts.
TEST_P(ManagerStopStartOrders, TheLastStartAlwaysConnectsTheSessionTheManagerWaitsFor) {
  const TCase& c = Cases().at(static_cast<size_t>(GetParam()));
  SCOPED_TRACE(c.name);
  std::vector<std::vector<TActor>> todo{{}};
  int schedules = 0;
  while (!todo.empty()) {
    const std::vector<TActor> prefix = todo.back();
    todo.pop_back();
    TRun r;
    const std::vector<TActor> schedule = RunSchedule(r, c.start, c.switches, prefix, todo);
    ++schedules;
    SCOPED_TRACE(Describe(schedule));
    ASSERT_FALSE(HasFailure());
    ASSERT_STREQ(ManagerStateName(MGR_STATE_CONNECTING), ManagerStateName(r.m->State())) << r.events.All();
    ASSERT_STREQ(ProtocolStateName(PROTO_STATE_CONNECTING), ProtocolStateName(r.Proto().State())) << r.events.All();
    ASSERT_EQ(P::ProtoSessionAsked(*r.m), r.Proto().SessionNumber()) << r.events.All();
    EXPECT_FALSE(P::ReconnectPause(*r.m));
    for (const char* failure : {"ConnectError", "PeerDisconnected", "ServerProtocolError", "ServerTimeout"})
      EXPECT_EQ(std::string::npos, r.events.All().find(failure)) << r.events.All();
    r.CompleteLogin();
    ASSERT_STREQ(ManagerStateName(MGR_STATE_CONNECTED), ManagerStateName(r.m->State())) << r.events.All();
    EXPECT_TRUE(r.m->ConnectLineStatus());
  }
  EXPECT_GT(schedules, 1);
}

INSTANTIATE_TEST_SUITE_P(Sequences, ManagerStopStartOrders, ::testing::Range(0, ManagerStopStartOrders::CaseCount()),
                         [](const ::testing::TestParamInfo<int>& aInfo) {
                           return std::string(ManagerStopStartOrders::CaseId(aInfo.param));
                         });

// An attempt that nothing ends (the protocol never reports on it) is cut
// once a login can no longer come: reported as a failure, followed by the
// reconnect pause and a new attempt; what the cut attempt reports later
// changes nothing.
TEST_F(ManagerStopStart, AnAttemptThatNothingEndsIsGivenUp) {
  TRun r;
  r.Reach(st_ConnectTaken);
  const uint32_t first = r.Proto().SessionNumber();
  ASSERT_EQ(MGR_STATE_CONNECTING, r.m->State());
  const TTuqTick32 bound = P::LoginDeadlineTicks(*r.m);
  r.PassesFor(bound - 1);
  EXPECT_EQ(MGR_STATE_CONNECTING, r.m->State());
  EXPECT_EQ(0, r.events.CountPrefix("ConnectError")) << r.events.All();

  r.PassesFor(1);
  EXPECT_EQ(MGR_STATE_DISCONNECTED, r.m->State());
  EXPECT_EQ(1, r.events.Count("ConnectError Login timed out: no progress from the server in " + std::to_string(bound) + " ms"))
      << r.events.All();
  EXPECT_TRUE(P::ReconnectPause(*r.m));
  // The protocol closes the cut attempt; its reports find it ended.
  PP::RunPass(r.Proto());
  EXPECT_EQ(PROTO_STATE_DISCONNECTED, r.Proto().State());
  const size_t from = r.events.Lines.size();
  P::Pass(*r.m);
  EXPECT_EQ("", r.events.From(from));
  EXPECT_EQ(MGR_STATE_DISCONNECTED, r.m->State());

  r.tick += r.cfg.Setup.Server.Conn.ReconnectInterval;
  P::Pass(*r.m);
  PP::RunPass(r.Proto());
  EXPECT_EQ(MGR_STATE_CONNECTING, r.m->State());
  EXPECT_EQ(PROTO_STATE_CONNECTING, r.Proto().State());
  EXPECT_EQ(first + 1, r.Proto().SessionNumber());
  r.CompleteLogin();
  EXPECT_EQ(MGR_STATE_CONNECTED, r.m->State());
}

// Every time-out of the manager that judges a peer silent (the server's
// activity, a login that nothing ends, the password service; the audio
// watchdog has its own test) counts only the time the manager ran: a pause of
// the whole process longer than the time-out, seen as one gap between two
// passes, ends none of them, since what the peer sent meanwhile has not been
// handed over yet; the peer's silence while the manager runs still ends each
// at its time-out.
TEST_F(ManagerStopStart, APauseOfTheProcessEndsNoTimeOutASilentPeerStillDoes) {
  struct TCase {
    const char* name;
    std::function<void(TRun&)> reach;
    std::function<TTuqTick32(TRun&)> bound;
    const char* ended;  // the event that ends the wait
  };
  const TCase cases[] = {
      {"server activity", [](TRun& r) { r.Reach(st_LoggedIn); },
       [](TRun& r) { return r.m->ConnectionMaker().ServerActivityTimeoutTicks(); }, "ServerTimeoutHard"},
      {"login that nothing ends", [](TRun& r) { r.Reach(st_ConnectTaken); },
       [](TRun& r) { return P::LoginDeadlineTicks(*r.m); }, "ConnectError Login timed out"},
      {"password service",
       [](TRun& r) {
         P::StartDynamicPassword(*r.m);
         ASSERT_EQ(MGR_STATE_DYN_PASS, r.m->State());
       },
       [](TRun& r) { return P::DynPassDeadlineTicks(*r.m); },
       "ManagerError 11 PROTOCOL: no answer"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TRun r;
    ASSERT_NO_FATAL_FAILURE(c.reach(r));
    P::Pass(*r.m);
    const TTuqTick32 bound = c.bound(r);
    // Stopped for longer than the time-out and a half.
    r.tick += bound + bound / 2;
    P::Pass(*r.m);
    EXPECT_EQ(0, r.events.CountPrefix(c.ended)) << r.events.All();
    r.PassesFor(bound - 100);
    EXPECT_EQ(0, r.events.CountPrefix(c.ended)) << r.events.All();
    r.PassesFor(100);
    EXPECT_EQ(1, r.events.CountPrefix(c.ended)) << r.events.All();
  }
}

}  // namespace
}  // namespace qev
