// The protocol thread against a scripted QEV server on a free loopback port.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/tuq_codepages.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_pool_buffers.h"
#include "net/tuq_gsmprocessor.h"
#include "net/tuq_qev_cli_proto.h"
#include "net/tuq_qev_cli_proto_clients.h"
#include "net/tuq_qev_cli_types.h"
#include "net/tuq_qev_conn_mk.h"
#include "net/tuq_qev_exception.h"
#include "net/tuq_qev_gsm_pass_codec.h"
#include "net/tuq_qev_link_attr.h"
#include "net/tuq_qev_message.h"
#include "net/tuq_qev_qflat.h"
#include "net/tuq_qev_server.h"
#include "tests/support/audio_test_util.h"
#include "tests/support/proxy_peers.h"
#include "tests/support/test_tools.h"
#include "tests/support/wait_until.h"

namespace qev {
namespace {

using namespace std::chrono_literals;

std::string Utf8(const UnicodeString& s) { return UnicodeStrToUtf8(s); }

std::string Hex(const std::string& s) { return BytesToHexA(s); }

[[maybe_unused]] std::string JsonText(const std::string& s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      o += b;
    } else {
      o += static_cast<char>(c);
    }
  }
  return o + "\"";
}

// Events as text lines, waited for by the test.
class TEventLog {
 public:
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> l(f_Lock);
    f_Events.push_back(e);
    f_Cond.notify_all();
  }
  bool WaitFor(const std::string& e, std::chrono::milliseconds t = test::kWaitDeadline) {
    std::unique_lock<std::mutex> l(f_Lock);
    return f_Cond.wait_for(l, t, [&] {
      for (const auto& x : f_Events)
        if (x == e) return true;
      return false;
    });
  }
  bool WaitPrefix(const std::string& p, std::string* found = nullptr,
                  std::chrono::milliseconds t = test::kWaitDeadline) {
    std::unique_lock<std::mutex> l(f_Lock);
    return f_Cond.wait_for(l, t, [&] {
      for (const auto& x : f_Events)
        if (x.rfind(p, 0) == 0) {
          if (found) *found = x;
          return true;
        }
      return false;
    });
  }
  int Count(const std::string& e) {
    std::lock_guard<std::mutex> l(f_Lock);
    int n = 0;
    for (const auto& x : f_Events) n += x == e;
    return n;
  }
  int CountPrefix(const std::string& p) {
    std::lock_guard<std::mutex> l(f_Lock);
    int n = 0;
    for (const auto& x : f_Events) n += x.rfind(p, 0) == 0;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(f_Lock);
    f_Events.clear();
  }
  std::string All() {
    std::lock_guard<std::mutex> l(f_Lock);
    std::string s;
    for (const auto& x : f_Events) s += x + "\n";
    return s;
  }

 private:
  std::mutex f_Lock;
  std::condition_variable f_Cond;
  std::vector<std::string> f_Events;
};

class TAnswers : public TQEVProtoChannelAnswers {
 public:
  explicit TAnswers(TEventLog& log) : f_Log(log) {}
  void MngrQueue_AnswerToChannelWithCodeOnly(int32_t aCode, TQEVCLICommandThread*, int32_t aUniq) override {
    f_Log.Add("Answer " + std::to_string(aUniq) + " " + std::to_string(aCode));
  }
  void MngrQueue_AnswerToChannelWithText(const RawByteString& aText, TQEVCLICommandThread*, int32_t aUniq) override {
    f_Log.Add("AnswerText " + std::to_string(aUniq) + " " + aText);
  }

 private:
  TEventLog& f_Log;
};

class ProtoThread : public ::testing::Test {
 protected:
  void SetUp() override {
    f_Charsets = CreateCharsetsCodeList();
    TQEVInternetParameters inet;
    f_Maker = std::make_unique<TQEVConnectionMaker>(inet, f_Charsets.get());
    f_Server = std::make_shared<TQEVServer>();
    f_Server->SetMainServerAddress(u"127.0.0.1");
    TQEVAccount acc;
    acc.acc_Callsign = u"R1ABC";
    acc.acc_OperatorName = u"Ivan";
    acc.acc_EMailAddress = u"ivan@example.org";
    acc.acc_Country = u"Russia";
    acc.acc_City = u"Moscow";
    acc.acc_CharsetName = u"WINDOWS-1251";
    acc.acc_ClientType = clt_PC;
    TQEVLoginInfo li(acc);
    li.li_PasswordToConnect = u"s3cret";
    f_Attr.SetLoginInfo(li);
    f_Attr.SetServer(f_Server);
    f_Attr.SetCharsetsCodeList(std::shared_ptr<const TCharsetList>(f_Charsets.get(), [](const TCharsetList*) {}));
    f_Pool = std::make_shared<TTuqPoolBuffers>(640, 300);
    f_TxPtrs = std::make_shared<TTuqPoolFifo>(*f_Pool, 250);
    f_Flat = std::make_shared<TQEVQueueFlat>(1500, *f_Pool);
  }

  void TearDown() override {
    f_Proto.reset();
    f_Peer.Stop();
  }

  // Starts the server with the steps (a JSON array body) and the protocol.
  void Start(const std::string& aSteps) {
    const std::string script = f_Dir.File("script.json");
    test::WriteWholeFile(script, "[" + aSteps + "]");
    std::string first;
    ASSERT_TRUE(f_Peer.Start({"python3", std::string(QEV_TEST_SUPPORT_DIR) + "/qev_proto_server.py", script,
                              f_Dir.File("log.txt")},
                             true, &first, f_Dir.File("err.txt")));
    ASSERT_EQ(first.rfind("PORT ", 0), 0u) << first;
    f_Server->SetMainServerPort(std::atoi(first.c_str() + 5));
    Make(f_Writer.get());
    f_Proto->Start();
    if (f_ReadTimeout) f_Proto->SetReadTimeoutForTests(f_ReadTimeout);
    if (f_TickSource) f_Proto->SetTickSourceForTests(f_TickSource);
    f_Proto->Connect();
  }

  // A protocol with every event wired, not started yet.
  void Make(TQEVSoundWriterIntf* aWriter) {
    f_Proto = std::make_unique<TQEVProtocol>(&f_Answers, f_TxPtrs, f_Pool, f_Flat, f_Params, f_Maker.get(),
                                             f_NoSoundFile, &f_Attr, aWriter);
    Bind();
  }

  void Bind() {
    TQEVProtocol& p = *f_Proto;
    auto ev = [this](const char* n) { return [this, n] { f_Log.Add(n); }; };
    auto evText = [this](const char* n) {
      return [this, n](const UnicodeString& t) { f_Log.Add(std::string(n) + " " + Utf8(t)); };
    };
    p.OnError = evText("Error");
    p.OnProxyConnectError = [this](TQEVProxyType t, const UnicodeString&) {
      f_Log.Add("ProxyError " + std::to_string(t));
    };
    p.ProtoOnConnectError = evText("ConnectError");
    p.OnProtocolError = [this](int32_t c, const UnicodeString& t, const UnicodeString&) {
      f_Log.Add("ProtocolError " + std::to_string(c) + " " + Utf8(t));
    };
    p.OnProtocolAnswerWrong = [this](const UnicodeString& pw, const UnicodeString& m) {
      f_Log.Add("AnswerWrong " + Utf8(pw) + " " + Utf8(m));
    };
    p.OnProtocolAnswerBlock = evText("AnswerBlock");
    p.OnProtocolAnswerError = evText("AnswerError");
    p.OnProtocolAnswerDupl = evText("AnswerDupl");
    p.OnPeerDisconnected = ev("PeerDisconnected");
    p.OnDisconnected = ev("Disconnected");
    p.OnConnected = ev("Connected");
    p.OnHandshaking = [this](int32_t v, const UnicodeString& line) {
      f_Log.Add("Handshaking " + std::to_string(v) + " " + Utf8(line));
    };
    p.OnHandshaked = [this](int32_t last, int32_t sv, const UnicodeString&) {
      f_Log.Add("Handshaked " + std::to_string(last) + " " + std::to_string(sv));
    };
    p.OnLoggedIn1 = [this](TQEVClientPrivilege pr) { f_Log.Add("LoggedIn1 " + std::to_string(pr)); };
    p.OnLogged3 = ev("Logged3");
    p.OnProtocolInitiated = ev("Initiated");
    // The manager reads the new facts when this event's record reaches it:
    // they are in place before the event.
    p.OnNetChanged = [this] {
      f_Log.Add("NetChanged " + Utf8(f_Proto->FactNetworkName()) + " " + std::to_string(f_Proto->Privilege()));
    };
    p.OnUnknownMarker = [this](uint8_t m) { f_Log.Add("UnknownMarker " + std::to_string(m)); };
    p.OnClientsArray = ev("Clients");
    auto evTick = [this](const char* n) { return [this, n](TTuqTick32) { f_Log.Add(n); }; };
    p.OnBlocksArray = evTick("Blocks");
    p.OnMutesArray = evTick("Mutes");
    p.OnAdminsArray = evTick("Admins");
    p.OnRightsArray = evTick("Rights");
    p.OnModesArray = evTick("Modes");
    p.OnNoticesArray = evTick("Notices");
    p.OnNetworksArray = evTick("Networks");
    p.OnKeepalive = ev("Keepalive");
    p.OnRxStart = ev("RxStart");
    p.OnRxStop = ev("RxStop");
    p.OnRxSkipTime = [this](int32_t ms) { f_Log.Add("RxSkip " + std::to_string(ms)); };
    p.OnTxApproved = ev("TxApproved");
    p.OnTxRejected = ev("TxRejected");
    p.OnTxNotApproved = ev("TxNotApproved");
    p.OnTxAbortedByServer = ev("TxAbortedByServer");
    p.OnTxDataEnded = ev("TxDataEnded");
    p.OnMessageFromServer = ev("Message");
    p.OnServerTimeout = ev("ServerTimeout");
    p.OnBufferPoolUnderflow = ev("PoolUnderflow");
    p.OnWarning = evText("Warning");
    p.OnChannelMessageBack = [this](std::unique_ptr<TQEVMessage> m) { f_Log.Add("MessageBack " + Utf8(m->getLine(0))); };
  }

  // What the server logged from the client.
  std::vector<std::string> ServerLog() {
    std::vector<std::string> out;
    std::ifstream f(f_Dir.File("log.txt"));
    std::string line;
    while (std::getline(f, line)) out.push_back(line);
    return out;
  }
  bool WaitServer(const std::string& aRecord) {
    return test::WaitUntil([&] {
      for (const auto& l : ServerLog())
        if (l == aRecord) return true;
      return false;
    });
  }
  static std::string L(const std::string& aLine) { return "L " + Hex(aLine); }
  // The server's log with its text lines readable, for failure messages.
  std::string ServerText() {
    std::string out;
    for (const auto& l : ServerLog()) {
      if (l.rfind("L ", 0) == 0) {
        std::string bytes;
        for (size_t i = 2; i + 1 < l.size(); i += 2) bytes += static_cast<char>(std::stoi(l.substr(i, 2), nullptr, 16));
        out += "L " + bytes + "\n";
      } else {
        out += l.substr(0, 40) + "\n";
      }
    }
    return out;
  }

  bool WaitState(TQEVProtocolState s) {
    return test::WaitUntil([&] { return f_Proto->State() == s; });
  }

  // A complete login on a server of version SV with the given tags.
  static std::string Login(const std::string& aTags, const std::string& aNetworks = R"("Main")") {
    return R"({"op":"expect","match":"CT:.*"},{"op":"login","version":"2014004","tags":[)" + aTags +
           R"(]},{"op":"expect","match":"RX0"},{"op":"networks","names":[)" + aNetworks + "]}";
  }

  test::TTestTempDir f_Dir;
  test::TChildProcess f_Peer;
  TEventLog f_Log;
  TAnswers f_Answers{f_Log};
  std::unique_ptr<TCharsetList> f_Charsets;
  std::unique_ptr<TQEVConnectionMaker> f_Maker;
  TQEVServerRef f_Server;
  TQEVLinkAttr f_Attr;
  std::shared_ptr<TTuqPoolBuffers> f_Pool;
  std::shared_ptr<TTuqPoolFifo> f_TxPtrs;
  std::shared_ptr<TQEVQueueFlat> f_Flat;
  TQEVProtocolParams f_Params;
  UnicodeString f_NoSoundFile;
  TTuqTick32 f_ReadTimeout = 0;
  TQEVProtocol::TTickFunc f_TickSource;
  std::unique_ptr<TQEVSoundWriterIntf> f_Writer;
  std::unique_ptr<TQEVProtocol> f_Proto;
};

TEST_F(ProtoThread, LoginOnACurrentServer) {
  Start(Login(R"(["SV","2014004"],["SEF","3"],["AL","admin"],["NT","Main"],["ID","me1"],["MT","Welcome"],)"
              R"(["TT","120"],["AVR","srv 1.0"],["EM","Full"],["UT","3600"],["BN","backup.example.org"],["BP","10024"])"));
  ASSERT_TRUE(f_Log.WaitFor("Initiated")) << f_Log.All();
  EXPECT_EQ(f_Proto->State(), PROTO_STATE_IDLE);
  EXPECT_TRUE(f_Proto->Connected());
  EXPECT_EQ(f_Proto->Privilege(), clpr_ADMIN);
  EXPECT_EQ(f_Proto->ProtoExtFlagsWork(), 3u);
  EXPECT_EQ(f_Proto->FactClientIdU(), u"me1");
  EXPECT_EQ(f_Proto->FactNetworkName(), u"Main");
  EXPECT_EQ(f_Proto->AccessInfo(), u"Welcome");
  EXPECT_EQ(f_Proto->ProtoMaxSpeechLimitTime(), 120);
  EXPECT_EQ(f_Proto->VesqaServerInfo(), u"srv 1.0");
  EXPECT_EQ(f_Proto->FactManagerMode(), 3);
  EXPECT_EQ(f_Proto->FactServerUptime(), 3600);
  EXPECT_EQ(f_Proto->ProtoCacheSize(), 32);
  EXPECT_STREQ(f_Proto->HandlerClassName(), "TQevProto2012000");
  EXPECT_EQ(f_Server->BackupServerAddress(), u"backup.example.org");
  EXPECT_EQ(f_Server->BackupServerPort(), 10024);
  EXPECT_EQ(f_Proto->NetworksArray()->size(), 1u);
  // The password never reaches an event.
  std::string hs;
  ASSERT_TRUE(f_Log.WaitPrefix("Handshaking ", &hs));
  EXPECT_EQ(hs.find("s3cret"), std::string::npos) << hs;
  EXPECT_NE(hs.find("<PW>***</PW>"), std::string::npos) << hs;
  // ... but it went to the server in the login line.
  bool sawPassword = false;
  for (const auto& l : ServerLog())
    if (l.rfind("L ", 0) == 0 && l.find(Hex("<PW>s3cret</PW>")) != std::string::npos) sawPassword = true;
  EXPECT_TRUE(sawPassword);
}

}  // namespace
}  // namespace qev

namespace qev {
namespace {

struct VersionCase {
  const char* sv;
  bool older;
  const char* handler;
};

class ProtoVersions : public ProtoThread, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(ProtoVersions, LoginCompletesWithTheMatchingHandler) {
  const VersionCase c = GetParam();
  std::string steps = R"({"op":"expect","match":"CT:.*"},{"op":"login","version":"abc","tags":[["SV",")" +
                      std::string(c.sv) + R"("],["AL","ok"],["KP"," 123456 "]]},)";
  if (c.older) steps += R"({"op":"expect","match":")" + DefaultControlValueAnswer("123456") + R"("},)";
  steps += R"({"op":"expect","match":"RX0"},{"op":"networks","names":["Alpha","Main"]})";
  f_Proto.reset();
  Start(steps);
  ASSERT_TRUE(f_Log.WaitFor("Initiated")) << f_Log.All();
  EXPECT_STREQ(f_Proto->HandlerClassName(), c.handler);
  EXPECT_EQ(f_Proto->LastClientVersion(), 9999999);
  EXPECT_EQ(f_Proto->Privilege(), clpr_USER);
  // Without NT in the answer the first network is taken.
  EXPECT_EQ(f_Proto->FactNetworkName(), u"Alpha");
  EXPECT_TRUE(f_Server->WasConnected());
}

INSTANTIATE_TEST_SUITE_P(All, ProtoVersions,
                         ::testing::Values(VersionCase{"2012000", false, "TQevProto2012000"},
                                           VersionCase{"2013002", false, "TQevProto2012000"},
                                           VersionCase{"2014000", false, "TQevProto2012000"},
                                           VersionCase{"2015000", false, "TQevProto2012000"},
                                           VersionCase{"2010002", true, "TQevProto2010002"},
                                           VersionCase{"2013999", true, "TQevProto2010002"}));

TEST(ProtoHandlers, ChoiceByVersions) {
  EXPECT_STREQ(CreateLoginHandler(2013002, 2011002, nullptr)->ClassName(), "TQevProto2010002");
  EXPECT_STREQ(CreateLoginHandler(2013002, 2014004, nullptr)->ClassName(), "TQevProto2012000");
  EXPECT_STREQ(CreateLoginHandler(2012000, 2011002, nullptr)->ClassName(), "TQevProto2012000");
  EXPECT_STREQ(CreateLoginHandler(100, 2014004, nullptr)->ClassName(), "TQevProto2010002");
  const RawByteString a = DefaultControlValueAnswer("000000");
  EXPECT_EQ(a.size(), 5u);
  EXPECT_EQ(MaskLoginLine("CT:<EA>x</EA><PW>pw</PW><U8TF>0101x</U8TF>\r\n"),
            "CT:<EA>x</EA><PW>***</PW><U8TF>***</U8TF>\r\n");
}

struct RefusalCase {
  const char* tags;
  const char* event;
};

class ProtoRefusals : public ProtoThread, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ProtoRefusals, EndInACleanState) {
  const RefusalCase c = GetParam();
  Start(std::string(R"({"op":"expect","match":"CT:.*"},{"op":"login","tags":[)") + c.tags +
        R"(]},{"op":"wait_close"})");
  ASSERT_TRUE(f_Log.WaitFor(c.event)) << f_Log.All();
  ASSERT_TRUE(WaitState(PROTO_STATE_DISCONNECTED));
  EXPECT_FALSE(f_Proto->Connected());
  EXPECT_TRUE(WaitServer("EOF"));
}

INSTANTIATE_TEST_SUITE_P(
    All, ProtoRefusals,
    ::testing::Values(
        RefusalCase{R"(["SV","2014004"],["AL","WRONG"],["MT","bad password"])", "AnswerWrong s3cret bad password"},
        RefusalCase{R"(["SV","2014004"],["AL","BLOCK"],["MT","go away"])", "AnswerBlock go away"},
        RefusalCase{R"(["SV","2014004"],["AL","DUPL"])", "AnswerDupl "},
        RefusalCase{R"(["SV","2014004"],["AL","ERROR"])", "AnswerError "},
        RefusalCase{R"(["SV","2014004"])",
                    "ProtocolError -1 Invalid server response: No access level tag: \"<SV>2014004</SV>\""},
        RefusalCase{R"(["AL","OK"])", "ProtocolError -1 Invalid server response: No server version tag: \"<AL>OK</AL>\""},
        RefusalCase{R"(["SV","x1"],["AL","OK"])", "ProtocolError -1 Invalid server version: \"x1\""},
        RefusalCase{R"(["SV","2010002"],["AL","OK"],["KP","12345"])",
                    "ProtocolError -1 Invalid server response: Invalid control value: \"12345\""},
        RefusalCase{R"(["SV","2010002"],["AL","OK"],["KP","12a456"])",
                    "ProtocolError -1 Invalid server response: Invalid control value: \"12a456\""},
        RefusalCase{R"(["SV","2010002"],["AL","OK"])",
                    "ProtocolError -1 Invalid server response: No control value tag: \"<SV>2010002</SV><AL>OK</AL>\""}));

TEST_F(ProtoThread, ServerClosingDuringHandshakeIsAConnectError) {
  Start(R"({"op":"expect","match":"CT:.*"},{"op":"close"})");
  ASSERT_TRUE(f_Log.WaitPrefix("ConnectError ")) << f_Log.All();
  EXPECT_TRUE(WaitState(PROTO_STATE_DISCONNECTED));
  EXPECT_EQ(f_Log.Count("Disconnected"), 0);
}

TEST_F(ProtoThread, TheServerLegUpIsReportedOnceBeforeTheHandshake) {
  Start(Login(R"(["SV","2014004"],["AL","OK"])"));
  ASSERT_TRUE(f_Log.WaitFor("Initiated")) << f_Log.All();
  EXPECT_EQ(f_Log.Count("Connected"), 1) << f_Log.All();
  const std::string all = f_Log.All();
  EXPECT_LT(all.find("Connected"), all.find("Handshaking ")) << all;
}

// The server takes the login line and never answers; the read waits far
// longer than any of these tests.
class ProtoHungHandshake : public ProtoThread {
 protected:
  void StartHung() {
    f_ReadTimeout = 600000;
    Start(R"({"op":"expect","match":"CT:.*"},{"op":"sleep","ms":600000})");
    ASSERT_TRUE(f_Log.WaitPrefix("Handshaking ")) << f_Log.All();
    ASSERT_TRUE(WaitState(PROTO_STATE_HANDSHAKING));
  }
};

TEST_F(ProtoHungHandshake, AStopEndsTheThreadWithoutAnError) {
  StartHung();
  f_Proto->RequestStop();
  EXPECT_TRUE(f_Proto->Join(static_cast<uint32_t>(test::kWaitDeadline.count())));
  EXPECT_EQ(f_Log.Count("Initiated"), 0);
  EXPECT_EQ(f_Log.All().find("ConnectError"), std::string::npos) << f_Log.All();
  EXPECT_EQ(f_Log.All().find("ProtocolError"), std::string::npos) << f_Log.All();
}

TEST_F(ProtoHungHandshake, AForcedDisconnectEndsTheLinkWithoutAnError) {
  StartHung();
  f_Proto->ForceDisconnect();
  ASSERT_TRUE(f_Log.WaitFor("Disconnected", test::kWaitDeadline)) << f_Log.All();
  EXPECT_TRUE(WaitState(PROTO_STATE_DISCONNECTED));
  EXPECT_EQ(f_Log.All().find("ConnectError"), std::string::npos) << f_Log.All();
}

TEST_F(ProtoThread, SilentServerTimesOutAfterLogin) {
  f_ReadTimeout = 300;
  // The server stays silent beyond the deadline: only the time-out ends it.
  Start(Login(R"(["SV","2014004"],["AL","OK"])") + R"(,{"op":"sleep","ms":60000})");
  ASSERT_TRUE(f_Log.WaitFor("Initiated")) << f_Log.All();
  ASSERT_TRUE(f_Log.WaitFor("ServerTimeout")) << f_Log.All();
  ASSERT_TRUE(f_Log.WaitFor("Disconnected")) << f_Log.All();
  EXPECT_EQ(f_Proto->State(), PROTO_STATE_DISCONNECTED);
}

TEST_F(ProtoThread, ConnectRefusedIsReportedOnce) {
  int port = 0;
  {
    test::TLoopbackListener gone;
    port = gone.Port();
  }
  f_Server->SetMainServerPort(port);
  Make(nullptr);
  f_Proto->Start();
  f_Proto->Connect();
  ASSERT_TRUE(f_Log.WaitPrefix("ConnectError ")) << f_Log.All();
  const auto reports = [&] {
    int n = 0;
    for (std::string all = f_Log.All(); all.find("ConnectError") != std::string::npos;
         all = all.substr(all.find("ConnectError") + 1))
      ++n;
    return n;
  };
  // No second report follows, not even after a while.
  EXPECT_FALSE(test::WaitUntil([&] { return reports() > 1; }, 300ms)) << f_Log.All();
  EXPECT_EQ(f_Proto->State(), PROTO_STATE_DISCONNECTED);
}

}  // namespace
}  // namespace qev

namespace qev {
namespace {

const char* kLoginDiff = R"(["SV","2014004"],["AL","OWNER"],["SEF","15"],["NT","Main"],["ID","me"])";

TEST_F(ProtoThread, FullListsAndChangesKeepTheListExact) {
  Start(Login(kLoginDiff) + R"(,
    {"op":"clients3","clients":[{"status":"80","fields":[["8","a"],["2","Anna"]]},
                                {"status":"91","fields":[["8","b"],["5","RU"]]},
                                {"status":"A6","fields":[["8","c"],["4","desc"]]}]},
    {"op":"delta","lines":[{"index":1,"cmd":"-","count":1},
                           {"index":2,"cmd":"+","client":{"status":"80","fields":[["8","d"],["2","\u0414\u0438\u043c\u0430"]]}},
                           {"index":0,"cmd":"=","client":{"status":"81","fields":[["8","A"]]}},
                           {"index":1,"cmd":"*","status":"88"}]},
    {"op":"sleep","ms":600},{"op":"keepalive"},{"op":"expect","match":"P"})");
  ASSERT_TRUE(f_Log.WaitFor("Initiated")) << f_Log.All();
  ASSERT_TRUE(WaitServer("DONE")) << f_Log.All() << ServerText();
  const auto list = f_Proto->ClientsArray();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].cr_ClientIdU, u"A");
  EXPECT_EQ((*list)[0].cr_Status, vs_NotAvailable);
  EXPECT_EQ((*list)[1].cr_ClientIdU, u"c");
  EXPECT_TRUE((*list)[1].cr_Muted);
  EXPECT_EQ((*list)[1].cr_Description, u"desc");
  EXPECT_EQ((*list)[2].cr_ClientIdU, u"d");
  EXPECT_EQ((*list)[2].cr_CallsignOpname, u"\u0414\u0438\u043c\u0430");
  EXPECT_EQ(f_Log.Count("Clients"), 2);
  // The manager's queue holds the newest list, the protocol's own, uncopied.
  TQEVQueueFlatCmd cmd;
  ASSERT_TRUE(f_Flat->GetCommand(cmd));
  EXPECT_EQ(cmd.CommandCode, QCMD_CLIENTSLIST);
  EXPECT_EQ(cmd.List.Clients, list);
  EXPECT_FALSE(f_Flat->GetCommand(cmd));
}

TEST_F(ProtoThread, ChangesNeverAlterAListAlreadyHandedOver) {
  Start(Login(kLoginDiff) + R"(,
    {"op":"clients3","clients":[{"status":"80","fields":[["8","a"]]},{"status":"80","fields":[["8","b"]]}]},
    {"op":"sleep","ms":300},
    {"op":"delta","lines":[{"index":0,"cmd":"*","status":"88"},{"index":0,"cmd":"=","client":{"status":"80","fields":[["8","z"]]}}]},
    {"op":"sleep","ms":600},{"op":"keepalive"},{"op":"expect","match":"P"})");
  ASSERT_TRUE(f_Log.WaitFor("Clients")) << f_Log.All();
  const auto before = f_Proto->ClientsArray();
  ASSERT_TRUE(WaitServer("DONE")) << f_Log.All() << ServerText();
  ASSERT_EQ(f_Log.Count("Clients"), 2);
  EXPECT_EQ((*before)[0].cr_ClientIdU, u"a");
  EXPECT_FALSE((*before)[0].cr_Muted);
  EXPECT_EQ((*f_Proto->ClientsArray())[0].cr_ClientIdU, u"z");
}

// The manager needs only the newest list: a list that is still queued is
// replaced, so a server sending list after list cannot fill the memory; and
// lists that come together are published as the newest of them, not one by one.
TEST_F(ProtoThread, AListStillQueuedIsReplacedByTheNewest) {
  std::string steps;
  for (int i = 1; i <= 50; ++i) steps += R"(,{"op":"count","count":)" + std::to_string(i * 100) + "}";
  Start(Login(kLoginDiff) + steps + R"(,{"op":"sleep","ms":600},{"op":"keepalive"},{"op":"expect","match":"P"})");
  ASSERT_TRUE(test::WaitUntil([&] { return f_Proto->ClientsArray()->size() == 5000u; })) << f_Log.All() << ServerText();
  EXPECT_GE(f_Log.Count("Clients"), 1);
  EXPECT_LT(f_Log.Count("Clients"), 50);
  EXPECT_EQ(f_Flat->UsedCount(), 1);
  TQEVQueueFlatCmd cmd;
  ASSERT_TRUE(f_Flat->GetCommand(cmd));
  EXPECT_EQ(cmd.CommandCode, QCMD_CLIENTSLIST);
  EXPECT_EQ(cmd.List.Clients->size(), 5000u);
}

// One member's name, however long, never costs the others their list or
// the session: in every list form the member is kept with its id, its
// texts shortened, and that is said once a connection; a line longer still
// than a list line may be keeps what it holds.
TEST_F(ProtoThread, AMemberWithALongNameKeepsTheListAndTheSession) {
  std::string cjk;  // 770 characters
  for (int i = 0; i < 770; ++i) cjk += "\\u4e00";
  const std::string ascii(3000, 'N');
  const std::string huge(70000, 'N');
  auto binary = [](const std::string& aFields) {
    return R"({"status":"80","fields":[)" + aFields + "]}";
  };
  const std::string around3 = binary(R"(["8","a"])") + ",%s," + binary(R"(["8","b"])");
  auto list3 = [&](const std::string& aLong) {
    std::string l = around3;
    return R"({"op":"clients3","clients":[)" + l.replace(l.find("%s"), 2, aLong) + "]}";
  };
  struct TCase {
    const char* name;
    std::string list;
  };
  const TCase cases[] = {
      {"binary, 3000 bytes", list3(binary(R"(["2",")" + ascii + R"("],["8","long1"])"))},
      {"binary, 770 CJK characters", list3(binary(R"(["2",")" + cjk + R"("],["8","long1"])"))},
      {"binary, past the line limit, id first", list3(binary(R"(["8","long1"],["2",")" + huge + R"("])"))},
      {"tagged, 3000 bytes",
       R"({"op":"clients0","clients":[[["ID","a"]],[["ON",")" + ascii + R"("],["ID","long1"]],[["ID","b"]]]})"},
      {"change line, 770 CJK characters",
       list3(binary(R"(["8","x"])")) + R"(,{"op":"delta","lines":[{"index":1,"cmd":"-","count":1},)" +
           R"({"index":1,"cmd":"+","client":)" + binary(R"(["2",")" + cjk + R"("],["8","long1"])") + "}]}"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    f_Log.Clear();
    std::remove(f_Dir.File("log.txt").c_str());
    // Twice, to see it said once.
    Start(Login(kLoginDiff) + "," + c.list + "," + c.list +
          R"(,{"op":"sleep","ms":600},{"op":"keepalive"},{"op":"expect","match":"P"})");
    ASSERT_TRUE(WaitServer("DONE")) << f_Log.All() << ServerText();
    EXPECT_EQ(f_Proto->State(), PROTO_STATE_IDLE);
    for (const char* ending : {"Error", "Disconnected", "ServerTimeout"})
      EXPECT_EQ(f_Log.All().find(ending), std::string::npos) << f_Log.All();
    const auto list = f_Proto->ClientsArray();
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].cr_ClientIdU, u"a");
    EXPECT_EQ((*list)[1].cr_ClientIdU, u"long1");
    EXPECT_EQ((*list)[2].cr_ClientIdU, u"b");
    EXPECT_FALSE((*list)[1].cr_CallsignOpname.empty());
    EXPECT_LE((*list)[1].cr_CallsignOpname.size(), QEV_MAX_CLIENT_TEXT);
    EXPECT_EQ(f_Log.CountPrefix("Warning Client list: a member's texts are longer than 256 characters"), 1)
        << f_Log.All();
    EXPECT_NE(f_Log.All().find("(client id \"long1\")"), std::string::npos) << f_Log.All();
  }
}

// A forced disconnect in the middle of a slow list ends the connection at
// once, as an ordinary disconnect, not at the list's end.
TEST_F(ProtoThread, AForcedDisconnectCutsASlowListAtOnce) {
  f_ReadTimeout = 600000;
  Start(Login(kLoginDiff) + R"(,{"op":"clients3","generate":1000,"gap_ms":50,"stamp":true})");
  ASSERT_TRUE(f_Log.WaitFor("Initiated")) << f_Log.All();
  ASSERT_TRUE(WaitServer("LINE 3")) << f_Log.All() << ServerText();
  f_Proto->ForceDisconnect();
  ASSERT_TRUE(f_Log.WaitFor("Disconnected")) << f_Log.All();
  ASSERT_TRUE(WaitServer("EOF")) << ServerText();
  EXPECT_TRUE(WaitState(PROTO_STATE_DISCONNECTED));
  for (const auto& l : ServerLog()) EXPECT_NE(l, "LINE 999");
  EXPECT_EQ(f_Log.All().find("Error"), std::string::npos) << f_Log.All();
  EXPECT_EQ(f_Log.Count("Clients"), 0);
  EXPECT_EQ(f_Log.Count("Disconnected"), 1);
}

TEST_F(ProtoThread, TaggedListsAndCountForm) {
  f_Params.Zadrot = true;
  Start(Login(R"(["SV","2014004"],["AL","OK"])") + R"(,
    {"op":"clients0","clients":[[["S","6"],["ID","x"],["ON","Petr"],["BC","Crosslink"]],[["M","1"],["ID","y"]]]},
    {"op":"expect","match":"ST:1"},
    {"op":"count","count":4},
    {"op":"sleep","ms":600},{"op":"keepalive"},{"op":"expect","match":"P"})");
  ASSERT_TRUE(WaitServer("DONE")) << f_Log.All() << ServerText();
  ASSERT_EQ(f_Log.Count("Clients"), 2);
  EXPECT_EQ(f_Proto->ClientsArray()->size(), 4u);
  EXPECT_EQ(f_Proto->VisibleStatus(), vs_NotAvailable);
}

TEST_F(ProtoThread, AdministrativeLists) {
  Start(Login(kLoginDiff) + R"(,
    {"op":"list","marker":134,"lines":["10203abc802idB0A1700000000"]},
    {"op":"list","marker":9,"lines":["<ID>m1</ID><RT>5</RT>","<ID>m2</ID>"]},
    {"op":"list","marker":6,"lines":["<ID>adm</ID><BC>Crosslink</BC>"]},
    {"op":"list","marker":136,"lines":["11802x2","00802x3"]},
    {"op":"list","marker":139,"lines":["00003a@b"]},
    {"op":"list","marker":7,"lines":["<AI>1</AI><ID>c@d</ID>","<ID>e@f</ID>"]},
    {"op":"list","marker":10,"lines":["1","0"]},
    {"op":"list","marker":11,"lines":["first","second"]},
    {"op":"list","marker":138,"lines":["\u0442\u0435\u0441\u0442"],"utf8":true},
    {"op":"marker","byte":137},
    {"op":"sleep","ms":600},{"op":"keepalive"},{"op":"expect","match":"P"})");
  ASSERT_TRUE(WaitServer("DONE")) << f_Log.All() << ServerText();
  ASSERT_TRUE(f_Log.WaitFor("Keepalive")) << f_Log.All();
  ASSERT_EQ(f_Proto->BlocksArray()->size(), 1u);
  EXPECT_EQ((*f_Proto->BlocksArray())[0].bmr_ClientID, "id");
  EXPECT_EQ((*f_Proto->BlocksArray())[0].bmr_ReleaseEpoch, 1700000000);
  ASSERT_EQ(f_Proto->MutesArray()->size(), 2u);
  EXPECT_EQ((*f_Proto->MutesArray())[0].bmr_ReleaseEpoch, 5);
  ASSERT_EQ(f_Proto->AdminsArray()->size(), 2u);  // the binary list replaced the tagged one
  EXPECT_EQ((*f_Proto->AdminsArray())[1].ar_ClientIdU, u"x3");
  ASSERT_EQ(f_Proto->RightsArray()->size(), 2u);
  EXPECT_FALSE((*f_Proto->RightsArray())[0].rr_Mark);
  EXPECT_TRUE((*f_Proto->RightsArray())[1].rr_Mark);
  EXPECT_TRUE(f_Proto->ModeConnOnlyMarked());
  EXPECT_FALSE(f_Proto->ModeTalkOnlyMarked());
  ASSERT_EQ(f_Proto->NoticesArray()->size(), 1u);
  EXPECT_EQ((*f_Proto->NoticesArray())[0], u"\u0442\u0435\u0441\u0442");
  for (const char* e : {"Blocks", "Mutes", "Admins", "Rights", "Modes", "Notices"}) EXPECT_GE(f_Log.Count(e), 1) << e;
  EXPECT_EQ(f_Proto->State(), PROTO_STATE_IDLE);
}

struct HostileCase {
  const char* name;
  const char* steps;
  const char* error;
};

class ProtoHostile : public ProtoThread, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(ProtoHostile, EndsInACleanProtocolError) {
  const HostileCase c = GetParam();
  Start(Login(R"(["SV","2014004"],["AL","OK"],["SEF","3"])") + "," + c.steps + R"(,{"op":"wait_close"})");
  ASSERT_TRUE(f_Log.WaitFor("Initiated")) << f_Log.All();
  if (std::string(c.error) == "@") {
    // Data cut short by a close: either the read of the marker's data or
    // the next look for a marker finds the end.
    ASSERT_TRUE(WaitState(PROTO_STATE_DISCONNECTED)) << f_Log.All();
    ASSERT_TRUE(test::WaitUntil([&] { return f_Log.Count("PeerDisconnected") + f_Log.Count("Disconnected") > 0; }))
        << f_Log.All();
  } else {
    ASSERT_TRUE(f_Log.WaitFor(std::string("Error ") + c.error)) << f_Log.All();
    ASSERT_TRUE(f_Log.WaitFor("Disconnected")) << f_Log.All();
  }
  EXPECT_EQ(f_Proto->State(), PROTO_STATE_DISCONNECTED);
  EXPECT_TRUE(WaitServer("EOF"));
}

INSTANTIATE_TEST_SUITE_P(
    All, ProtoHostile,
    ::testing::Values(
        HostileCase{"UnknownMarker", R"({"op":"marker","byte":119})", "Unknown marker: 119"},
        HostileCase{"DisabledMarker", R"({"op":"marker","byte":136,"hex":"300D0A"})", "Unknown marker: 136"},
        HostileCase{"HugeCount", R"({"op":"send","hex":"830000"},{"op":"send","text":"99999999\r\n"})",
                    "invalid number of lines at list of client"},
        HostileCase{"NegativeCount", R"({"op":"send","hex":"82"},{"op":"send","text":"-5\r\n"})",
                    "invalid number of lines at list of client"},
        HostileCase{"GarbageCount", R"({"op":"send","hex":"09"},{"op":"send","text":"\u00ff\u0001zz\r\n"})",
                    "invalid number of lines at list of bans"},
        HostileCase{"TruncatedList",
                    R"({"op":"send","hex":"830000"},{"op":"send","text":"3\r\n80801a\r\n"},{"op":"close"})",
                    "@"},
        HostileCase{"BadClientLine", R"({"op":"send","hex":"830000"},{"op":"send","text":"1\r\n83\r\n"})",
                    "Invalid status"},
        HostileCase{"BadChangeLine", R"({"op":"delta","lines":["0009-1"]})",
                    "Unknown client list format: Wrong index: 0009-1"},
        HostileCase{"NoNetworks", R"({"op":"send","hex":"05"},{"op":"send","text":"x\r\n"})",
                    "Invalid server response: networks: \"x\""},
        HostileCase{"BadMessageFlag",
                    R"({"op":"message","sender":"a","lines":["hi"],"flag":"Q"})", "Invalid message's private flag"},
        HostileCase{"BadMode", R"({"op":"list","marker":10,"lines":["one"]})", "invalid access mode(s)"},
        HostileCase{"KeepAliveMidSound", R"({"op":"send","hex":"02"},{"op":"close"})", "@"}),
    [](const ::testing::TestParamInfo<HostileCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace qev

namespace qev {
namespace {

// Captured blocks: a ramp, so every block is different.
void PushBlocks(TTuqPoolBuffers& aPool, TTuqPoolFifo& aFifo, int aCount) {
  for (int b = 0; b < aCount; ++b) {
    TTuqPoolBlock block = aPool.AcquireBlock();
    for (int i = 0; i < 320; ++i) block.Samples()[i] = static_cast<int16_t>(((b * 320 + i) % 200) * 100 - 10000);
    aFifo.PushBlock(std::move(block));
  }
}

int CountRecords(const std::vector<std::string>& aLog, const std::string& aPrefix) {
  int n = 0;
  for (const auto& l : aLog) n += l.rfind(aPrefix, 0) == 0;
  return n;
}

TEST_F(ProtoThread, TransmitApprovedSentAndEndedByServer) {
  Start(Login(kLoginDiff) + R"(,
    {"op":"expect","match":"TX0"},{"op":"sleep","ms":300},{"op":"own_index","index":1},
    {"op":"expect_sound","count":2},{"op":"keepalive"},{"op":"expect","match":"RX0"})");
  ASSERT_TRUE(f_Log.WaitFor("Initiated")) << f_Log.All();
  PushBlocks(*f_Pool, *f_TxPtrs, 10);
  f_Proto->ProtoQueue_TxRequest(false);
  f_Proto->TxData();
  ASSERT_TRUE(f_Log.WaitFor("TxApproved")) << f_Log.All();
  // The manager reads the time since the approval while the thread sends.
  for (int i = 0; i < 20; ++i) {
    EXPECT_LT(f_Proto->TxTicks(), 60000u);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(f_Log.WaitFor("TxAbortedByServer")) << f_Log.All();
  ASSERT_TRUE(WaitServer("DONE")) << f_Log.All() << ServerText();
  EXPECT_EQ(f_Proto->State(), PROTO_STATE_IDLE);
  const auto log = ServerLog();
  // Nothing went out before the approval: the ten blocks make exactly two packets after it.
  EXPECT_EQ(CountRecords(log, "S1 "), 2);
  for (const auto& l : log) {
    if (l.rfind("S1 ", 0) == 0) {
      EXPECT_EQ(l.size(), 3u + 325u * 2u);
    }
  }
  EXPECT_EQ(f_Proto->FactClientIdU(), u"me");
}

TEST_F(ProtoThread, EndOfDataFillsTheLastPacket) {
  Start(Login(kLoginDiff) + R"(,
    {"op":"expect","match":"TX0"},{"op":"own_index","index":1},
    {"op":"expect_sound","count":2},{"op":"expect","match":"RX0"})");
  ASSERT_TRUE(f_Log.WaitFor("Initiated")) << f_Log.All();
  f_Proto->ProtoQueue_TxRequest(true);
  ASSERT_TRUE(f_Log.WaitFor("TxApproved")) << f_Log.All();
  PushBlocks(*f_Pool, *f_TxPtrs, 7);
  f_Proto->TxWaitForEndOfTxData();
  ASSERT_TRUE(f_Log.WaitFor("TxDataEnded")) << f_Log.All();
  f_Proto->ProtoQueue_TxStop();
  ASSERT_TRUE(WaitServer("DONE")) << f_Log.All() << ServerText();
  std::vector<std::string> packets;
  for (const auto& l : ServerLog())
    if (l.rfind("S1 ", 0) == 0) packets.push_back(l.substr(3));
  ASSERT_EQ(packets.size(), 2u);
  const std::string filler = BytesToHexA(QEV_GSM_END_OF_DATA_FILLER.data(), QEV_GSM_BLOCK_BYTES);
  for (int b = 2; b < 5; ++b) EXPECT_EQ(packets[1].substr(b * 130, 130), filler) << b;
  EXPECT_NE(packets[1].substr(0, 130), filler);
  TQEVProtocolStatistic st;
  f_Proto->GetStatistic(st);
  EXPECT_EQ(st.prstat_SoundTicks, 10u * 40u);
  EXPECT_EQ(f_Pool->CanGetBuffersFromPool(), f_Pool->Count());
}

TEST_F(ProtoThread, ShortFramesGoOutOneBlockAtATime) {
  Start(Login(R"(["SV","2014004"],["AL","OK"],["SEF","19"])") + R"(,
    {"op":"expect","match":"TX0"},{"op":"own_index","index":1},{"op":"expect_sound","count":3})");
  ASSERT_TRUE(f_Log.WaitFor("Initiated")) << f_Log.All();
  f_Proto->ProtoQueue_TxRequest(false);
  ASSERT_TRUE(f_Log.WaitFor("TxApproved")) << f_Log.All();
  PushBlocks(*f_Pool, *f_TxPtrs, 3);
  f_Proto->TxData();
  ASSERT_TRUE(WaitServer("DONE")) << f_Log.All() << ServerText();
  EXPECT_EQ(CountRecords(ServerLog(), "S8 "), 3);
}

TEST_F(ProtoThread, TransmitNotApprovedThenRefusedBySound) {
  const std::string wav = f_Dir.File("t49.wav");
  ASSERT_TRUE(test::Installed("sox"));
  ASSERT_EQ(test::RunProgram({"sox", "-n", "-r", "8000", "-c", "1", "-b", "16", f_Dir.File("t.wav"), "synth", "1",
                              "sine", "1000"}).ExitCode, 0);
  ASSERT_EQ(test::RunProgram({"sox", f_Dir.File("t.wav"), "-e", "gsm-full-rate", wav}).ExitCode, 0);
  Start(Login(kLoginDiff) + R"(,
    {"op":"clients3","clients":[{"status":"80","fields":[["8","spk"]]}]},
    {"op":"expect","match":"TX0"},{"op":"keepalive"},{"op":"sleep","ms":200},
    {"op":"sound","index":1,"packets":1,"file":")" + wav + R"("},{"op":"sleep","ms":200},{"op":"keepalive"})");
  ASSERT_TRUE(f_Log.WaitFor("Clients")) << f_Log.All();
  f_Proto->ProtoQueue_RxEnable();
  f_Proto->ProtoQueue_TxRequest(false);
  ASSERT_TRUE(f_Log.WaitFor("TxNotApproved")) << f_Log.All();
  EXPECT_EQ(f_Proto->State(), PROTO_STATE_TX_REQ_WAITS_APPROVE);
  ASSERT_TRUE(f_Log.WaitFor("TxRejected")) << f_Log.All();
  ASSERT_TRUE(f_Log.WaitFor("RxStart")) << f_Log.All();
  ASSERT_TRUE(f_Log.WaitFor("RxStop")) << f_Log.All();
  EXPECT_EQ(f_Proto->State(), PROTO_STATE_IDLE);
}

TEST_F(ProtoThread, TransmitRequestOutsideTheLinkIsRefusedAndChangesNoState) {
  Make(nullptr);
  f_Proto->Start();
  PushBlocks(*f_Pool, *f_TxPtrs, 4);
  f_Proto->ProtoQueue_TxRequest(false);
  ASSERT_TRUE(f_Log.WaitFor("TxRejected")) << f_Log.All();
  EXPECT_EQ(f_Proto->State(), PROTO_STATE_DISCONNECTED);
  EXPECT_EQ(f_TxPtrs->Count(), 0);
  EXPECT_EQ(f_Pool->CanGetBuffersFromPool(), f_Pool->Count());
  // Requests that need a login are refused at once in the caller's thread.
  try {
    f_Proto->ProtoQueue_ClientMute(u"x", 0);
    FAIL();
  } catch (const EQEVError& e) {
    EXPECT_STREQ(e.what(), "Not connected to server");
  }
}

// Received sound: decoded into pool blocks and handed over in order.
class ProtoSound : public ProtoThread {
 protected:
  void MakeTone() {
    ASSERT_TRUE(test::Installed("sox"));
    ASSERT_EQ(test::RunProgram({"sox", "-n", "-r", "8000", "-c", "1", "-b", "16", f_Dir.File("t.wav"), "synth",
                                "1", "sine", "1000"}).ExitCode, 0);
    ASSERT_EQ(test::RunProgram({"sox", f_Dir.File("t.wav"), "-e", "gsm-full-rate", f_Dir.File("t49.wav")}).ExitCode,
              0);
  }
  std::string Steps(int aPackets, bool aShort) {
    return Login(kLoginDiff) + R"(,
      {"op":"clients3","clients":[{"status":"80","fields":[["8","spk"],["2","Speaker"]]}]},{"op":"sleep","ms":300},
      {"op":"sound","index":1,"packets":)" + std::to_string(aPackets) + (aShort ? R"(,"short":true)" : "") +
           R"(,"file":")" + f_Dir.File("t49.wav") + R"("},{"op":"keepalive"},
      {"op":"sleep","ms":600},{"op":"keepalive"},{"op":"expect","match":"P"})";
  }
};

TEST_F(ProtoSound, ReceivedSoundIsDecodedToTheTone) {
  MakeTone();
  Start(Steps(5, false));
  ASSERT_TRUE(f_Log.WaitFor("Clients")) << f_Log.All();
  f_Proto->ProtoQueue_RxEnable();
  ASSERT_TRUE(f_Log.WaitFor("RxStop")) << f_Log.All();
  TQEVQueueFlatCmd cmd;
  ASSERT_TRUE(f_Flat->GetCommand(cmd));
  ASSERT_EQ(cmd.CommandCode, QCMD_CLIENTSLIST);
  ASSERT_TRUE(f_Flat->GetCommand(cmd));
  ASSERT_EQ(cmd.CommandCode, QCMD_PLAY_START);
  EXPECT_EQ(cmd.RxStartedRec.cr_ClientIdU, u"spk");
  std::vector<int16_t> pcm;
  int blocks = 0;
  while (f_Flat->GetCommand(cmd) && cmd.CommandCode == QCMD_PLAY_DATA) {
    pcm.insert(pcm.end(), cmd.RxData.Data.Samples(), cmd.RxData.Data.Samples() + 320);
    ++blocks;
  }
  EXPECT_EQ(blocks, 25);
  ASSERT_EQ(cmd.CommandCode, QCMD_PLAY_STOP);
  EXPECT_EQ(cmd.RxStopped.prstat_SoundTicks, 25u * 40u);
  // 1000 Hz: two zero crossings per millisecond (8 samples).
  int crossings = 0;
  for (size_t i = 1600; i + 1 < pcm.size(); ++i) crossings += (pcm[i] < 0) != (pcm[i + 1] < 0);
  const double perMs = crossings / ((pcm.size() - 1601) / 8.0);
  EXPECT_NEAR(perMs, 2.0, 0.2);
  EXPECT_EQ(f_Proto->State(), PROTO_STATE_IDLE);
}

// A speaker's encoder starts from rest, and so does the decoder of each
// reception: the second speaker's sound is exactly what a fresh decoder makes
// of their blocks, whatever the speaker before left in the client's.
TEST_F(ProtoSound, EachReceptionIsDecodedFromRest) {
  MakeTone();
  ASSERT_EQ(test::RunProgram({"sox", "-n", "-r", "8000", "-c", "1", "-b", "16", f_Dir.File("sweep.wav"), "synth",
                              "1", "sine", "300-3000", "vol", "0.4"}).ExitCode, 0);
  ASSERT_EQ(test::RunProgram({"sox", f_Dir.File("sweep.wav"), "-e", "gsm-full-rate", f_Dir.File("sweep49.wav")})
                .ExitCode, 0);
  Start(Login(kLoginDiff) + R"(,
      {"op":"clients3","clients":[{"status":"80","fields":[["8","spk"]]},{"status":"80","fields":[["8","oth"]]}]},
      {"op":"sleep","ms":300},
      {"op":"sound","index":1,"packets":3,"file":")" + f_Dir.File("t49.wav") + R"("},{"op":"keepalive"},
      {"op":"sound","index":2,"packets":3,"file":")" + f_Dir.File("sweep49.wav") + R"("},{"op":"keepalive"},
      {"op":"sleep","ms":600},{"op":"keepalive"},{"op":"expect","match":"P"})");
  ASSERT_TRUE(f_Log.WaitFor("Clients")) << f_Log.All();
  f_Proto->ProtoQueue_RxEnable();
  ASSERT_TRUE(test::WaitUntil([&] { return f_Log.Count("RxStop") >= 2; })) << f_Log.All();
  std::vector<std::vector<int16_t>> receptions;
  TQEVQueueFlatCmd cmd;
  while (f_Flat->GetCommand(cmd)) {
    if (cmd.CommandCode == QCMD_PLAY_START) receptions.emplace_back();
    if (cmd.CommandCode == QCMD_PLAY_DATA) {
      ASSERT_FALSE(receptions.empty());
      EXPECT_GT(cmd.RxData.ArrivalNs, 0) << "a block without the time its message arrived";
      receptions.back().insert(receptions.back().end(), cmd.RxData.Data.Samples(), cmd.RxData.Data.Samples() + 320);
    }
  }
  ASSERT_EQ(receptions.size(), 2u);
  const std::vector<uint8_t> wav = audiotest::ReadBytes(f_Dir.File("sweep49.wav"));
  uint32_t size = 0;
  const long data = audiotest::FindChunk(wav, "data", &size);
  ASSERT_GE(data, 0);
  ASSERT_GE(size, 15u * 65u);
  TGSM49Processor fresh;
  std::vector<int16_t> expected(15 * 320);
  for (int b = 0; b < 15; ++b)
    ASSERT_EQ(fresh.DecodeBlock49(wav.data() + data + b * 65, expected.data() + b * 320), 0);
  ASSERT_EQ(receptions[1].size(), expected.size());
  const auto diff = std::mismatch(receptions[1].begin(), receptions[1].end(), expected.begin());
  EXPECT_TRUE(diff.first == receptions[1].end())
      << "first difference at sample " << (diff.first - receptions[1].begin()) << " of the second reception";
}

TEST_F(ProtoSound, ShortPacketsAndDisabledReception) {
  MakeTone();
  Start(Steps(3, true));
  ASSERT_TRUE(f_Log.WaitFor("Clients")) << f_Log.All();
  ASSERT_TRUE(WaitServer("DONE")) << f_Log.All() << ServerText();
  // Reception was never enabled: nothing was played.
  EXPECT_EQ(f_Log.Count("RxStart"), 0);
  EXPECT_EQ(f_Proto->State(), PROTO_STATE_IDLE);
}

TEST_F(ProtoSound, ListedSpeakerIsNotPlayed) {
  MakeTone();
  f_NoSoundFile = Utf8StrToUnicodeStr(f_Dir.File("nosound.txt"));
  test::WriteWholeFile(f_Dir.File("nosound.txt"), "; quiet ones\nspk\n");
  Start(Steps(5, false));
  ASSERT_TRUE(f_Log.WaitFor("Clients")) << f_Log.All();
  f_Proto->ProtoQueue_RxEnable();
  ASSERT_TRUE(WaitServer("DONE")) << f_Log.All() << ServerText();
  EXPECT_EQ(f_Log.Count("RxStart"), 0);
  EXPECT_EQ(f_Log.Count("RxStop"), 0);
  TQEVQueueFlatCmd cmd;
  ASSERT_TRUE(f_Flat->GetCommand(cmd));
  EXPECT_EQ(cmd.CommandCode, QCMD_CLIENTSLIST);
  EXPECT_FALSE(f_Flat->GetCommand(cmd));
}

TEST_F(ProtoThread, MessagesBothWays) {
  Start(Login(kLoginDiff) + R"(,
    {"op":"clients3","clients":[{"status":"80","fields":[["8","a"],["2","Anna"]]}]},
    {"op":"message","utf8":true,"sender":"a","lines":["hello","\u043c\u0438\u0440"],"flag":"P"},
    {"op":"message","sender":"zz","lines":["x"],"flag":"A"},
    {"op":"send","hex":"04"},{"op":"send","text":"1\r\n"},
    {"op":"expect","match":"TME:01b0Bhi there\u00c6{3}0Ehi there(\u00d0\u0096){3}"})");
  ASSERT_TRUE(f_Log.WaitFor("Message")) << f_Log.All();
  ASSERT_TRUE(WaitServer("L " + Hex("RX0"))) << f_Log.All();
  // The owner is told once and takes every message waiting; told again only
  // once it has found the queue empty.
  std::vector<std::unique_ptr<TQEVMessage>> got;
  ASSERT_TRUE(test::WaitUntil([&] {
    while (auto next = f_Proto->GetMessage()) got.push_back(std::move(next));
    return got.size() >= 2;
  })) << f_Log.All();
  EXPECT_LE(f_Log.Count("Message"), 2);
  auto m = std::move(got[0]);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->PrivateMessage);
  EXPECT_EQ(m->ClientFromRec.cr_CallsignOpname, u"Anna");
  ASSERT_EQ(m->Count(), 2);
  EXPECT_EQ(m->getLine(1), u"\u043c\u0438\u0440");
  EXPECT_EQ(m->OriginalRaw(), "hello\xD0\xBC\xD0\xB8\xD1\x80");
  auto m2 = std::move(got[1]);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(m2->PrivateMessage);
  EXPECT_EQ(m2->ClientFromRec.cr_ClientIdU, u"zz");
  f_Proto->ProtoQueue_SendMessageFromGUI(CreateOutgoingMessage(fms_OutGUI, u" b ", u"hi there\u0416\u0416\u0416"));
  ASSERT_TRUE(WaitServer("DONE")) << f_Log.All() << ServerText();
  // A message whose count says 1 gave nothing and broke nothing.
  EXPECT_FALSE(f_Proto->GetMessage());
  EXPECT_EQ(f_Proto->State(), PROTO_STATE_IDLE);
}

TEST_F(ProtoThread, AdministrativeRequestsAreCheckedAndCleaned) {
  Start(Login(R"(["SV","2014004"],["AL","ADMIN"],["SEF","259"])") + R"(,
    {"op":"expect","match":"MC:<IP>idBC:x</IP><TI>30</TI>"},
    {"op":"expect","match":"UC:<IP>id</IP>"},
    {"op":"expect","match":"ST:2"},
    {"op":"expect","match":"TM:<ID>Hr5mTw8KdLq3VnXc7PsZb2Gy</ID><MS></MS>"})");
  ASSERT_TRUE(f_Log.WaitFor("Initiated")) << f_Log.All();
  f_Proto->ProtoQueue_ClientMute(u"id\r\nBC:x", 30);
  f_Proto->ProtoQueue_ClientUnblock(u"id");
  f_Proto->SetVisibleStatus(vs_Absent);
  f_Proto->ProtoQueue_SendUnknownCommand();
  f_Proto->ProtoQueue_SendEmptyMessage();
  for (auto call : std::vector<std::function<void()>>{[&] { f_Proto->ProtoQueue_NoticeSet(u"n"); },
                                                      [&] { f_Proto->ProtoQueue_AdminAdd(u"x"); },
                                                      [&] { f_Proto->ProtoQueue_MoveClient(u"x", u"n", 1); }}) {
    try {
      call();
      ADD_FAILURE();
    } catch (const EQEVErrorNoRights& e) {
      EXPECT_STREQ(e.what(), "No rights to perform operation");
    }
  }
  auto bad = NewManagerQueueRecord(mqc_Info);
  f_Proto->ProtoQueuePush(std::move(bad));
  ASSERT_TRUE(f_Log.WaitFor("Error Unknown protocol queue command")) << f_Log.All();
  ASSERT_TRUE(WaitServer("DONE")) << f_Log.All() << ServerText();
  EXPECT_EQ(CountRecords(ServerLog(), "U"), 1);
  EXPECT_EQ(f_Proto->State(), PROTO_STATE_IDLE);
}

TEST_F(ProtoThread, CommandChannelRequestsAreAllAnswered) {
  Start(Login(R"(["SV","2014004"],["AL","NETOWNER"],["SEF","11"])") + R"(,
    {"op":"clients3","clients":[{"status":"8C","fields":[["8","a"],["5","RU"]]}]},
    {"op":"list","marker":10,"lines":["1","0"]},
    {"op":"expect","match":"UM:<IP>a</IP>"},{"op":"expect","match":"AIU:01a01a"})");
  ASSERT_TRUE(f_Log.WaitFor("Modes")) << f_Log.All();
  auto rec = [](TQEVCLIManagerQueueCommand c, int32_t uniq, int32_t i1, bool b) {
    auto r = NewManagerQueueRecord(c);
    r->mqr_Int2 = uniq;
    r->mqr_Int1 = i1;
    r->mqr_Bool1 = b;
    r->mqr_Uni1 = u"a";
    return r;
  };
  f_Proto->ProtoQueuePush(rec(mqc_ChannelClientMuteUnmute, 1, 60, true));  // timed, not offered
  f_Proto->ProtoQueuePush(rec(mqc_ChannelClientMuteUnmute, 2, 0, false));
  f_Proto->ProtoQueuePush(rec(mqc_ChannelNotice, 3, 0, false));
  f_Proto->ProtoQueuePush(rec(mqc_ChannelModeConn, 4, -1, false));
  f_Proto->ProtoQueue_GetClientsList(nullptr, 5);
  f_Proto->ProtoQueuePush(rec(mqc_ChannelMoveClient, 6, 0, false));
  ASSERT_TRUE(f_Log.WaitFor("Answer 1 " + std::to_string(fsca_NotSupported))) << f_Log.All();
  ASSERT_TRUE(f_Log.WaitFor("Answer 2 " + std::to_string(fsca_OK))) << f_Log.All();
  ASSERT_TRUE(f_Log.WaitFor("Answer 3 " + std::to_string(fsca_OK))) << f_Log.All();
  ASSERT_TRUE(f_Log.WaitFor("AnswerText 4 +1\r\n1\r\n")) << f_Log.All();
  ASSERT_TRUE(f_Log.WaitFor("AnswerText 5 +1\r\n8C502RU600300200801a400\r\n")) << f_Log.All();
  ASSERT_TRUE(f_Log.WaitFor("Answer 6 " + std::to_string(fsca_NotSupported))) << f_Log.All();
  ASSERT_TRUE(WaitServer("DONE")) << f_Log.All() << ServerText();
  f_Proto->ProtoQueue_Disconnect();
  ASSERT_TRUE(f_Log.WaitFor("Disconnected")) << f_Log.All();
  f_Proto->ProtoQueuePush(rec(mqc_ChannelAdminAddDel, 7, 0, true));
  ASSERT_TRUE(f_Log.WaitFor("Answer 7 " + std::to_string(fsca_NotConnectedToServer))) << f_Log.All();
}

TEST_F(ProtoThread, StatusChosenBeforeLoginGoesWithTheFirstReceiveRequest) {
  f_Params.VisibleStatus = vs_NotAvailable;
  Start(R"({"op":"expect","match":"CT:.*"},{"op":"login","tags":[["SV","2014004"],["AL","OK"]]},
           {"op":"expect","match":"ST:1"},{"op":"expect","match":"RX0"},{"op":"networks","names":["N"]})");
  ASSERT_TRUE(f_Log.WaitFor("Initiated")) << f_Log.All();
  ASSERT_TRUE(WaitServer("DONE")) << f_Log.All() << ServerText();
}

}  // namespace
}  // namespace qev

namespace qev {
namespace {

TEST_F(ProtoSound, LateReceptionIsRealigned) {
  MakeTone();
  f_Params.RxAlignEnabled = true;
  f_Params.RxAlignTime = 1000;
  std::atomic<TTuqTick32> clock{100000};
  f_TickSource = [&clock] { return clock.load(); };
  const std::string wav = f_Dir.File("t49.wav");
  Start(Login(kLoginDiff) + R"(,
      {"op":"clients3","clients":[{"status":"80","fields":[["8","spk"]]}]},{"op":"sleep","ms":300},
      {"op":"sound","index":1,"packets":1,"file":")" + wav + R"("},{"op":"sleep","ms":400},
      {"op":"sound","index":1,"packets":8,"file":")" + wav + R"("},{"op":"keepalive"},
      {"op":"sleep","ms":600},{"op":"keepalive"},{"op":"expect","match":"P"})");
  ASSERT_TRUE(f_Log.WaitFor("Clients")) << f_Log.All();
  f_Proto->ProtoQueue_RxEnable();
  ASSERT_TRUE(f_Log.WaitFor("RxStart")) << f_Log.All();
  clock += 1400;  // the next packets arrive 1200 ms later than their sound
  ASSERT_TRUE(f_Log.WaitFor("RxStop")) << f_Log.All();
  EXPECT_EQ(f_Log.Count("RxSkip 1200"), 1) << f_Log.All();
  int data = 0;
  TQEVQueueFlatCmd cmd;
  while (f_Flat->GetCommand(cmd)) data += cmd.CommandCode == QCMD_PLAY_DATA;
  // 9 packets of 5 blocks; 30 blocks (six packets) skipped.
  EXPECT_EQ(data, 15);
  f_Proto.reset();  // it reads the clock of this test
}

TEST_F(ProtoSound, PassModeCarriesBlocksUnchangedBothWays) {
  MakeTone();
  f_Params.GsmPassMode = true;
  const std::string wav = f_Dir.File("t49.wav");
  Start(Login(kLoginDiff) + R"(,
      {"op":"clients3","clients":[{"status":"80","fields":[["8","spk"]]}]},{"op":"sleep","ms":300},
      {"op":"sound","index":1,"packets":1,"file":")" + wav + R"("},{"op":"keepalive"},
      {"op":"expect","match":"TX0"},{"op":"own_index","index":1},{"op":"expect_sound","count":1})");
  ASSERT_TRUE(f_Log.WaitFor("Clients")) << f_Log.All();
  f_Proto->ProtoQueue_RxEnable();
  ASSERT_TRUE(f_Log.WaitFor("RxStop")) << f_Log.All();
  // The received blocks come out embedded in PCM; the extractor finds them again.
  std::vector<TQEVGSMBlock> blocks;
  TQEVQueueFlatCmd cmd;
  std::vector<TTuqPoolBlock> pcm;
  TGsmPassExtractor x;
  while (f_Flat->GetCommand(cmd)) {
    if (cmd.CommandCode != QCMD_PLAY_DATA) continue;
    x.Put(cmd.RxData.Data.Samples());
    const TQEVGSMBlock* g = x.GetGsm();
    ASSERT_NE(g, nullptr);
    blocks.push_back(*g);
    pcm.push_back(std::move(cmd.RxData.Data));
  }
  ASSERT_EQ(blocks.size(), 5u);
  // Sent back as captured sound, the same blocks go out to the server.
  f_Proto->ProtoQueue_TxRequest(false);
  ASSERT_TRUE(f_Log.WaitFor("TxApproved")) << f_Log.All();
  for (auto& b : pcm) f_TxPtrs->PushBlock(std::move(b));
  f_Proto->TxData();
  ASSERT_TRUE(WaitServer("DONE")) << f_Log.All() << ServerText();
  std::string sent;
  for (const auto& l : ServerLog())
    if (l.rfind("S1 ", 0) == 0) sent = l.substr(3);
  std::string expected;
  for (const auto& b : blocks) expected += BytesToHexA(b.data(), QEV_GSM_BLOCK_BYTES);
  EXPECT_EQ(sent, expected);
}

TEST_F(ProtoThread, CacheInfoAndNetworkChangeMarkers) {
  // 0x800 cache, 0x200 network change, 0x80 speaker information, UTF-8, list form 1.
  Start(Login(R"(["SV","2014004"],["AL","OK"],["SEF","2697"],["NT","Main"])") + R"(,
    {"op":"marker","byte":145,"hex":"30353830383031780D0A"},
    {"op":"marker","byte":146,"hex":"30350D0A"},
    {"op":"marker","byte":143,"hex":"3830383031790D0A"},
    {"op":"marker","byte":144},{"op":"send","text":"<SEF>2697</SEF><AL>ADMIN</AL><NT>Other</NT><ID>me2</ID>\r\n"},
    {"op":"networks","names":["Main","Other"]},{"op":"expect","match":"TM:.*"},
    {"op":"marker","byte":146,"hex":"30360D0A"},{"op":"wait_close"})");
  ASSERT_TRUE(f_Log.WaitFor("NetChanged Other " + std::to_string(clpr_ADMIN))) << f_Log.All();
  EXPECT_EQ(f_Proto->SpeakerInfoRec().cr_ClientIdU, u"x");
  EXPECT_EQ(f_Proto->MessengerInfoRec().cr_ClientIdU, u"y");
  EXPECT_EQ(f_Proto->FactNetworkName(), u"Other");
  EXPECT_EQ(f_Proto->Privilege(), clpr_ADMIN);
  f_Proto->ProtoQueue_SendEmptyMessage();  // lets the server go on
  // The network change emptied the cache: entry 6 was never set.
  ASSERT_TRUE(f_Log.WaitFor("Error Cache value is not set")) << f_Log.All();
  ASSERT_TRUE(f_Log.WaitFor("Disconnected")) << f_Log.All();
}

TEST_F(ProtoThread, CacheIndexOutOfRangeIsRefused) {
  Start(Login(R"(["SV","2014004"],["AL","OK"],["SEF","2049"])") + R"(,
    {"op":"marker","byte":145,"hex":"3230383038303178"},{"op":"send","text":"\r\n"},{"op":"wait_close"})");
  ASSERT_TRUE(f_Log.WaitFor("Error Cache index is out of cache range")) << f_Log.All();
  ASSERT_TRUE(f_Log.WaitFor("Disconnected")) << f_Log.All();
}

}  // namespace
}  // namespace qev

namespace qev {
namespace {

TEST_F(ProtoThread, IndexesFromTheServerNeverReachPastTheList) {
  Start(Login(R"(["SV","2014004"],["AL","OK"],["SEF","3"],["BN","bad host|x"],["BP","10024"])") + R"(,
    {"op":"clients3","clients":[{"status":"80","fields":[["8","a"]]}]},
    {"op":"own_index","index":0},{"op":"own_index","index":2},{"op":"own_index","index":65535},
    {"op":"expect","match":"RX0"},{"op":"expect","match":"RX0"},{"op":"expect","match":"RX0"},
    {"op":"own_index","index":1},{"op":"expect","match":"RX0"})");
  ASSERT_TRUE(WaitServer("DONE")) << f_Log.All() << ServerText();
  EXPECT_EQ(f_Proto->FactClientIdU(), u"a");
  // A backup host that is not a plain host text is not taken.
  EXPECT_TRUE(f_Server->BackupServerAddress().empty());
  EXPECT_EQ(f_Proto->State(), PROTO_STATE_IDLE);
}

}  // namespace
}  // namespace qev

namespace qev {
namespace {

// The recorder as the protocol sees it: keeps each recording's direction,
// sound bytes and end. The recorder's own tests cover the files.
class TRecordingWriter : public TQEVSoundWriterIntf {
 public:
  struct TRecording {
    TQEVSoundDirection Direction;
    UnicodeString ClientId;
    size_t Bytes = 0;
    bool Approved = false;
    bool Closed = false;
  };
  void WriterPrepare(TQEVSoundDirection aDirection, const UnicodeString&, const UnicodeString&,
                     const UnicodeString&, const UnicodeString&, const UnicodeString&) override {
    std::lock_guard<std::mutex> l(f_Lock);
    f_Recordings.push_back({aDirection, f_ClientId});
  }
  void WriterApprove() override { Last([](TRecording& r) { r.Approved = true; }); }
  void WriterData(const void*, int32_t aLen) override {
    Last([aLen](TRecording& r) { r.Bytes += static_cast<size_t>(aLen); });
  }
  void WriterClose() override { Last([](TRecording& r) { r.Closed = true; }); }
  bool AllowServer() const override { return true; }
  bool AllowRadio() const override { return true; }
  void SetWriterClientIdU_WO(const UnicodeString& aId) override {
    std::lock_guard<std::mutex> l(f_Lock);
    f_ClientId = aId;
  }
  std::vector<TRecording> Recordings() {
    std::lock_guard<std::mutex> l(f_Lock);
    return f_Recordings;
  }

 private:
  template <class F>
  void Last(F f) {
    std::lock_guard<std::mutex> l(f_Lock);
    if (!f_Recordings.empty() && !f_Recordings.back().Closed) f(f_Recordings.back());
  }
  std::mutex f_Lock;
  UnicodeString f_ClientId;
  std::vector<TRecording> f_Recordings;
};

TEST_F(ProtoSound, ReceivedAndOwnSoundAreRecorded) {
  MakeTone();
  auto writer = std::make_unique<TRecordingWriter>();
  TRecordingWriter& rec = *writer;
  f_Writer = std::move(writer);
  const std::string wav = f_Dir.File("t49.wav");
  Start(Login(kLoginDiff) + R"(,
      {"op":"clients3","clients":[{"status":"80","fields":[["8","spk"]]}]},{"op":"sleep","ms":300},
      {"op":"sound","index":1,"packets":2,"file":")" + wav + R"("},{"op":"keepalive"},
      {"op":"expect","match":"TX0"},{"op":"own_index","index":1},{"op":"expect_sound","count":1},
      {"op":"expect","match":"RX0"})");
  ASSERT_TRUE(f_Log.WaitFor("Clients")) << f_Log.All();
  f_Proto->ProtoQueue_RxEnable();
  ASSERT_TRUE(f_Log.WaitFor("RxStop")) << f_Log.All();
  f_Proto->ProtoQueue_TxRequest(false);
  ASSERT_TRUE(f_Log.WaitFor("TxApproved")) << f_Log.All();
  PushBlocks(*f_Pool, *f_TxPtrs, 5);
  f_Proto->TxWaitForEndOfTxData();
  ASSERT_TRUE(f_Log.WaitFor("TxDataEnded")) << f_Log.All();
  f_Proto->ProtoQueue_TxStop();
  ASSERT_TRUE(WaitServer("DONE")) << f_Log.All() << ServerText();
  ASSERT_TRUE(test::WaitUntil([&] {
    const auto r = rec.Recordings();
    return r.size() == 2 && r[1].Closed;
  }));
  // The server's sound first (10 blocks of 640 bytes, approved by the
  // protocol), then the own sound (5 blocks; the manager approves it).
  const auto r = rec.Recordings();
  EXPECT_EQ(r[0].Direction, fsd_fromServer);
  EXPECT_EQ(r[0].ClientId, u"spk");
  EXPECT_TRUE(r[0].Approved);
  EXPECT_EQ(r[0].Bytes, 10u * 640u);
  EXPECT_TRUE(r[0].Closed);
  EXPECT_EQ(r[1].Direction, fsd_fromRadio);
  EXPECT_FALSE(r[1].Approved);
  EXPECT_EQ(r[1].Bytes, 5u * 640u);
}

}  // namespace
}  // namespace qev

namespace qev {
namespace {

TEST_F(ProtoThread, DestroyingCutsABlockedReadShort) {
  Start(Login(kLoginDiff) + R"(,{"op":"send","hex":"830000"},{"op":"send","text":"3\r\n80801a\r\n"},
                               {"op":"sleep","ms":60000})");
  ASSERT_TRUE(f_Log.WaitFor("Initiated")) << f_Log.All();
  ASSERT_TRUE(WaitServer("L " + Hex("RX0")));
  // Whether the thread still waits for the list's marker or is inside the
  // list, its read blocks; the server stays silent beyond the deadline.
  EXPECT_TRUE(test::EndsInTime([&] { f_Proto.reset(); }));
}

}  // namespace
}  // namespace qev

namespace qev {
namespace {

TEST_F(ProtoThread, SendingClockFollowsTheTickAndCatchesUp) {
  std::atomic<TTuqTick32> clock{5000};
  f_TickSource = [&clock] { return clock.load(); };
  Start(Login(kLoginDiff) + R"(,
    {"op":"expect","match":"TX0"},{"op":"own_index","index":1},{"op":"expect_sound","count":3,"timeout":10})");
  ASSERT_TRUE(f_Log.WaitFor("Initiated")) << f_Log.All();
  f_Proto->ProtoQueue_TxRequest(false);
  ASSERT_TRUE(f_Log.WaitFor("TxApproved")) << f_Log.All();
  PushBlocks(*f_Pool, *f_TxPtrs, 15);
  f_Proto->TxData();
  // The clock starts with five blocks due; while it stands still nothing more goes.
  ASSERT_TRUE(test::WaitUntil([&] { return CountRecords(ServerLog(), "S1 ") >= 1; })) << ServerText();
  EXPECT_FALSE(test::WaitUntil([&] { return CountRecords(ServerLog(), "S1 ") > 1; }, 300ms)) << ServerText();
  // 400 ms later ten more blocks are due and go out at once.
  clock += 400;
  f_Proto->TxData();
  ASSERT_TRUE(WaitServer("DONE")) << f_Log.All() << ServerText();
  EXPECT_EQ(CountRecords(ServerLog(), "S1 "), 3);
  f_Proto.reset();  // it reads the clock of this test
}

TEST_F(ProtoThread, ConnectsToTheAddressItIsGiven) {
  Start(Login(R"(["SV","2014004"],["AL","OK"])"));
  ASSERT_TRUE(f_Log.WaitFor("Initiated")) << f_Log.All();
  const int32_t port = f_Server->MainServerPort();
  f_Proto->ProtoQueue_Disconnect();
  ASSERT_TRUE(f_Log.WaitFor("Disconnected")) << f_Log.All();
  // A second attempt, aimed elsewhere than the entry's main server, fails there.
  int other = 0;
  {
    test::TLoopbackListener gone;
    other = gone.Port();
  }
  f_Proto->SetServerAddress(u"127.0.0.1");
  f_Proto->SetServerPort(other);
  f_Proto->Connect();
  ASSERT_TRUE(f_Log.WaitPrefix("ConnectError ")) << f_Log.All();
  EXPECT_EQ(f_Server->MainServerPort(), port);
  EXPECT_EQ(f_Proto->ServerPort(), other);
}

}  // namespace
}  // namespace qev

namespace qev {
namespace {

TEST_F(ProtoThread, LogsInThroughAnHttpProxy) {
  test::TProxyPeer proxy;
  ASSERT_TRUE(proxy.StartTinyproxy());
  TQEVInternetParameters inet;
  inet.int_ProxyType = QEV_PROXY_TYPE_HTTP;
  inet.int_ProxyAddress = u"127.0.0.1";
  inet.int_ProxyPort = proxy.Port();
  f_Maker = std::make_unique<TQEVConnectionMaker>(inet, f_Charsets.get());
  Start(Login(R"(["SV","2014004"],["AL","OK"])"));
  ASSERT_TRUE(f_Log.WaitFor("Initiated")) << f_Log.All();
  EXPECT_EQ(f_Proto->State(), PROTO_STATE_IDLE);
}

TEST_F(ProtoThread, ProxyThatRefusesIsAProxyError) {
  int dead = 0;
  {
    test::TLoopbackListener gone;
    dead = gone.Port();
  }
  TQEVInternetParameters inet;
  inet.int_ProxyType = QEV_PROXY_TYPE_SOCKS5;
  inet.int_ProxyAddress = u"127.0.0.1";
  inet.int_ProxyPort = dead;
  f_Maker = std::make_unique<TQEVConnectionMaker>(inet, f_Charsets.get());
  Start(R"({"op":"sleep","ms":2000})");
  ASSERT_TRUE(f_Log.WaitFor("ProxyError 4")) << f_Log.All();
  EXPECT_TRUE(WaitState(PROTO_STATE_DISCONNECTED));
}

}  // namespace
}  // namespace qev

namespace qev {
namespace {

// With the byte-for-character charset a character above U+00FF would go
// out as its low byte: U+010A as LF, U+013C as '<'. Every request built
// from local text turns it into '?' instead.
TEST_F(ProtoThread, HighCharactersNeverBecomeControlBytesOrTagOpeners) {
  TQEVAccount acc;
  acc.acc_Callsign = u"R1ABC";
  acc.acc_EMailAddress = u"ivan@example.org";
  acc.acc_CharsetName = u"BIN";
  acc.acc_ClientType = clt_PC;
  TQEVLoginInfo li(acc);
  li.li_PasswordToConnect = u"s3cret";
  f_Attr.SetLoginInfo(li);
  Start(Login(R"(["SV","2014004"],["AL","OWNER"],["SEF","1027"])") + R"(,
    {"op":"expect","match":"AI:<SMS>a\\?b\\?/SMS>c</SMS>"},
    {"op":"expect","match":"AT:<EA>x\\?@y</EA>"},
    {"op":"expect","match":"MC:<IP>i\\?/IP>d</IP>"},
    {"op":"expect","match":"MVU:01\\?01n00"},
    {"op":"expect","match":"TM:<ID>\\?</ID><MS>t\\?</MS>"})");
  ASSERT_TRUE(f_Log.WaitFor("Initiated")) << f_Log.All();
  f_Proto->ProtoQueue_NoticeSet(u"a\u010Ab\u013C/SMS>c");
  f_Proto->ProtoQueue_AccessAddEMail(u"x\u010D@y");
  f_Proto->ProtoQueue_ClientMute(u"i\u013C/IP>d", 0);
  f_Proto->ProtoQueue_MoveClient(u"\u010A", u"n", 0);
  f_Proto->ProtoQueue_SendMessageFromGUI(CreateOutgoingMessage(fms_OutGUI, u"\u013C", u"t\u010D"));
  ASSERT_TRUE(WaitServer("DONE")) << f_Log.All() << ServerText();
}

}  // namespace
}  // namespace qev

namespace qev {
namespace {

// A carrier released before the first block was captured: nothing is left
// to send, and the end of the data is reported at once.
TEST_F(ProtoThread, EndOfDataWithNothingCapturedIsReported) {
  Start(Login(kLoginDiff) + R"(,
    {"op":"expect","match":"TX0"},{"op":"own_index","index":1},{"op":"expect","match":"RX0"})");
  ASSERT_TRUE(f_Log.WaitFor("Initiated")) << f_Log.All();
  f_Proto->ProtoQueue_TxRequest(true);
  ASSERT_TRUE(f_Log.WaitFor("TxApproved")) << f_Log.All();
  f_Proto->TxWaitForEndOfTxData();
  ASSERT_TRUE(f_Log.WaitFor("TxDataEnded")) << f_Log.All();
  f_Proto->ProtoQueue_TxStop();
  ASSERT_TRUE(WaitServer("DONE")) << f_Log.All() << ServerText();
  EXPECT_EQ(CountRecords(ServerLog(), "S1 "), 0);
  EXPECT_EQ(f_Proto->State(), PROTO_STATE_IDLE);
}

}  // namespace
}  // namespace qev

namespace qev {
namespace {

// The tick seam may be changed while the thread runs: the next pass takes
// the new source.
TEST_F(ProtoThread, TickSourceChangedWhileRunningIsTaken) {
  Start(Login(R"(["SV","2014004"],["AL","OK"])") + R"(,{"op":"wait_close","timeout":10})");
  ASSERT_TRUE(f_Log.WaitFor("Initiated")) << f_Log.All();
  // A clock that runs ahead of the real one, a quarter of a second at each
  // reading (a jump in one step would be a stall of the thread's own).
  auto later = std::make_shared<std::atomic<TTuqTick32>>(GetTickCount32());
  f_Proto->SetTickSourceForTests([later] { return later->fetch_add(250); });
  f_Proto->WakeUp();
  // The server's activity time-out has passed for the thread by that clock.
  ASSERT_TRUE(f_Log.WaitFor("ServerTimeout")) << f_Log.All();
  ASSERT_TRUE(f_Log.WaitFor("Disconnected")) << f_Log.All();
}

}  // namespace
}  // namespace qev

namespace qev {
namespace {

// More requests than one dispatch takes: the rest go out at once too, not
// when the server next says something.
TEST_F(ProtoThread, ALongBatchOfRequestsIsServedWithoutWaiting) {
  Start(Login(R"(["SV","2014004"],["AL","OK"])") + R"(,
    {"op":"expect","match":"ST:1","timeout":30},{"op":"wait_close","timeout":30})");
  ASSERT_TRUE(f_Log.WaitFor("Initiated")) << f_Log.All();
  ASSERT_TRUE(WaitServer("L " + Hex("RX0")));
  std::this_thread::sleep_for(100ms);  // the thread waits for the server now
  for (int i = 0; i < 80; ++i) f_Proto->SetVisibleStatus(vs_Absent);
  f_Proto->SetVisibleStatus(vs_NotAvailable);
  ASSERT_TRUE(WaitServer("L " + Hex("ST:1"))) << f_Log.All() << ServerText();
}

}  // namespace
}  // namespace qev

namespace qev {
namespace {

// A request that fails in the thread does not take the requests taken with
// it down unanswered.
TEST_F(ProtoThread, AFailingRequestLeavesTheRestOfItsBatchAnswered) {
  Make(nullptr);
  std::mutex lock;
  std::condition_variable cond;
  bool release = false;
  std::atomic<int> calls{0};
  f_Proto->OnTxRejected = [&] {
    if (calls++ == 0) {
      // Holds the thread, so that the next requests are taken as one batch.
      std::unique_lock<std::mutex> l(lock);
      cond.wait(l, [&] { return release; });
      return;
    }
    throw Exception("rejected badly");
  };
  f_Proto->Start();
  f_Proto->ProtoQueue_TxRequest(false);
  ASSERT_TRUE(test::WaitUntil([&] { return calls.load() > 0; }));
  ASSERT_EQ(calls.load(), 1);
  f_Proto->ProtoQueue_TxRequest(false);
  auto r = NewManagerQueueRecord(mqc_ChannelAdminAddDel);
  r->mqr_Int2 = 9;
  f_Proto->ProtoQueuePush(std::move(r));
  {
    std::lock_guard<std::mutex> l(lock);
    release = true;
  }
  cond.notify_all();
  ASSERT_TRUE(f_Log.WaitFor("Answer 9 " + std::to_string(fsca_NotConnectedToServer))) << f_Log.All();
  ASSERT_TRUE(f_Log.WaitPrefix("Error Proto thread execute: ")) << f_Log.All();
  EXPECT_EQ(calls.load(), 2);
  f_Proto.reset();  // its event handler uses this test's locals
}

}  // namespace
}  // namespace qev

namespace qev {
namespace {

// A link that holds the server's sound three times and then delivers what it
// held at once: each hold is skipped in whole packets, and what the skips
// announce is exactly what goes missing.
TEST_F(ProtoSound, HoldsOfTheLinkSkipExactlyWhatTheAlignmentAccounts) {
  MakeTone();
  f_Params.RxAlignEnabled = true;
  f_Params.RxAlignTime = 400;
  const std::string wav = f_Dir.File("t49.wav");
  // Each part: 20 packets 200 ms apart, those from the fifth on held until
  // 700 ms after it was due (the next four come with it).
  std::string parts;
  constexpr int kParts = 3;
  constexpr int kPacketsPerPart = 20;
  for (int i = 0; i < kParts; ++i)
    parts += R"({"op":"sound","index":1,"packets":20,"gap_ms":200,"jitter_ms":0,"stall_at":5,"stall_ms":700,)"
             R"("file":")" + wav + R"("},{"op":"sleep","ms":200},)";
  Start(Login(kLoginDiff) + R"(,
      {"op":"clients3","clients":[{"status":"80","fields":[["8","spk"]]}]},{"op":"sleep","ms":300},)" +
        parts + R"({"op":"keepalive"},{"op":"sleep","ms":600},{"op":"keepalive"},{"op":"expect","match":"P"})");
  ASSERT_TRUE(f_Log.WaitFor("Clients")) << f_Log.All();
  f_Proto->ProtoQueue_RxEnable();
  ASSERT_TRUE(f_Log.WaitFor("RxStop")) << f_Log.All();
  int skippedMs = 0;
  int skips = 0;
  std::istringstream events(f_Log.All());
  for (std::string e; std::getline(events, e);) {
    if (e.rfind("RxSkip ", 0) != 0) continue;
    ++skips;
    const int ms = std::stoi(e.substr(7));
    EXPECT_EQ(ms % 200, 0) << "a skip of whole packets: " << e;
    skippedMs += ms;
  }
  int data = 0;
  TQEVQueueFlatCmd cmd;
  while (f_Flat->GetCommand(cmd)) data += cmd.CommandCode == QCMD_PLAY_DATA;
  const int sentBlocks = kParts * kPacketsPerPart * 5;
  EXPECT_GE(skips, kParts) << f_Log.All();
  EXPECT_EQ(data + skippedMs / 40, sentBlocks) << f_Log.All();
  f_Proto.reset();
}

}  // namespace
}  // namespace qev

namespace qev {
namespace {

// The protocol thread's clock, with a gate that holds the thread at its next
// reading as a stop of the whole process would, and a jump of its time.
struct TPausingTicks {
  std::mutex Lock;
  std::condition_variable Cond;
  bool Closed = false;
  bool Entered = false;
  TTuqTick32 Offset = 0;
  TTuqTick32 Read() {
    std::unique_lock<std::mutex> l(Lock);
    if (Closed) {
      Entered = true;
      Cond.notify_all();
      Cond.wait(l, [this] { return !Closed; });
    }
    return GetTickCount32() + Offset;
  }
};

// The thread stops for longer than the server's activity time-out while the
// server does (or does not) send a keep-alive: what it sent is read first,
// and a server that said nothing is judged silent only once the thread has
// watched it for the whole time-out.
class ProtoThreadPause : public ProtoThread, public ::testing::WithParamInterface<bool> {};

TEST_P(ProtoThreadPause, OnlyAServerSilentDuringAPauseTimesOut) {
  const bool sends = GetParam();
  auto ticks = std::make_shared<TPausingTicks>();
  f_TickSource = [ticks] { return ticks->Read(); };
  f_ReadTimeout = 8000;
  const auto begun = std::chrono::steady_clock::now();
  // The keep-alive comes a second after the request's line, by when the
  // thread is held (stamped once it is in the socket).
  Start(Login(R"(["SV","2014004"],["AL","OK"])") + R"(,{"op":"expect","match":"ST:1","timeout":30},)" +
        (sends ? R"({"op":"sleep","ms":1000},{"op":"keepalive","stamp":true},)" : "") +
        R"({"op":"expect","match":"ST:2","timeout":60},{"op":"wait_close","timeout":60})");
  ASSERT_TRUE(f_Log.WaitFor("Initiated")) << f_Log.All();
  f_Proto->SetVisibleStatus(vs_NotAvailable);
  ASSERT_TRUE(WaitServer(L("ST:1"))) << ServerText();
  {
    std::lock_guard<std::mutex> l(ticks->Lock);
    ticks->Closed = true;
  }
  f_Proto->WakeUp();
  {
    std::unique_lock<std::mutex> l(ticks->Lock);
    ASSERT_TRUE(ticks->Cond.wait_for(l, std::chrono::seconds(30), [&] { return ticks->Entered; }));
  }
  auto sent = [&] {
    for (const auto& l : ServerLog())
      if (l.rfind("SENT ", 0) == 0) return true;
    return false;
  };
  ASSERT_FALSE(sent()) << "the keep-alive came before the thread was held: the machine is too slow for this case";
  if (sends) {
    ASSERT_TRUE(test::WaitUntil(sent)) << ServerText();
  }
  {
    std::lock_guard<std::mutex> l(ticks->Lock);
    ticks->Offset = 9000;  // 9 s stopped
    ticks->Closed = false;
  }
  ticks->Cond.notify_all();
  if (!sends) {
    ASSERT_TRUE(f_Log.WaitFor("ServerTimeout")) << f_Log.All();
    // The 9 s the clock jumped were not watched: the time-out came no sooner
    // than 8 s (less a slice) of this test's own time, all of the silence
    // watched before the stop included.
    EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(8000 - kWatchSliceMs));
    return;
  }
  // Still logged in: its next request is served.
  f_Proto->SetVisibleStatus(vs_Absent);
  ASSERT_TRUE(WaitServer(L("ST:2"))) << ServerText() << f_Log.All();
  EXPECT_EQ(std::string::npos, f_Log.All().find("ServerTimeout")) << f_Log.All();
  EXPECT_EQ(f_Proto->State(), PROTO_STATE_IDLE);
}

INSTANTIATE_TEST_SUITE_P(ServerSpeaks, ProtoThreadPause, ::testing::Bool());

}  // namespace
}  // namespace qev

namespace qev {
namespace {

// A clock that stands still until the test moves it, read by the protocol
// thread and its connection alike: time passes exactly as the test says,
// whatever the load, and a slow server is slow only in that time.
std::atomic<TTuqTick32> g_DrivenNow{100000};
std::atomic<uint64_t> g_DrivenReads{0};
TTuqTick32 DrivenTick() {
  ++g_DrivenReads;
  return g_DrivenNow.load();
}

// What a remote party sends, when in its data, and at what rate: a long
// line that comes slowly is read whole on one link, silence is still cut
// (inside a line and between markers), a line that never ends is still cut
// once it has filled its length, a marker trickled slower than the least
// rate is cut as a silent one is, and a pause of the client itself is no
// silence of the server. Fields a member controls are kept within their
// bounds: an id too long to keep whole is dropped, so nothing can name that
// member, and that is said once a connection; list texts are shortened as a
// member's are.
class ProtoRemoteParty : public ProtoThread {
 protected:
  static constexpr TTuqTick32 kTimeout = 1000;
  // Below the time-out, and below a stall of the client's own (1 s).
  static constexpr TTuqTick32 kStep = 600;

  void TearDown() override {
    ProtoThread::TearDown();
    SetTickSourceForTests(nullptr);
  }

  void StartDriven(const std::string& aSteps) {
    SetTickSourceForTests(&DrivenTick);
    f_TickSource = [] { return DrivenTick(); };
    f_ReadTimeout = kTimeout;
    Start(Login(kLoginDiff) + "," + aSteps);
    ASSERT_TRUE(f_Log.WaitFor("Initiated")) << f_Log.All() << ServerText();
    // The server now waits at the first gate: every byte before it is in.
    f_Base = f_Proto->ServerBytesRead();
  }

  std::string Gate() const { return f_Dir.File("gate"); }

  // The pieces the server cut its step into, and their bytes.
  void Pieces(int& aCount, int64_t& aBytes) {
    ASSERT_TRUE(test::WaitUntil([&] {
      for (const auto& l : ServerLog())
        if (std::sscanf(l.c_str(), "PIECES %d %ld", &aCount, &aBytes) == 2) return true;
      return false;
    })) << ServerText();
  }

  bool Ended() { return f_Log.CountPrefix("Error") + f_Log.Count("Disconnected") + f_Log.Count("ServerTimeout") > 0; }

  // Lets piece n go and waits until the client has it (or the link ended).
  bool Release(int n, int64_t aUpTo) {
    test::WriteWholeFile(Gate() + std::to_string(n), "");
    const uint64_t want = f_Base + static_cast<uint64_t>(aUpTo);
    return test::WaitUntil([&] { return f_Proto->ServerBytesRead() >= want || Ended(); }) && !Ended();
  }

  // Moves the clock on and waits until the client has looked at it (or the
  // link ended, after which it looks no more), so that two moves are never
  // taken for one stall of its own.
  void Advance(TTuqTick32 aMs) {
    const uint64_t reads = g_DrivenReads.load();
    g_DrivenNow += aMs;
    ASSERT_TRUE(test::WaitUntil([&] { return g_DrivenReads.load() > reads + 1 || Ended(); }));
  }

  uint64_t f_Base = 0;
};

TEST_F(ProtoRemoteParty, PartyMomentAndRate) {
  enum TRate { Steady, Silent, FullSpeed };
  enum TOutcome { ReadWhole, CutInTheLine, TooSlow, ServerSilent, Bounded };
  struct TCase {
    const char* party;
    const char* moment;
    TRate rate;
    std::string steps;
    TOutcome outcome;
    int chunk = 0;          // the bytes of each piece of a step sent slowly
    int silentAfter = -1;   // the pieces sent before the server goes silent
    int stallAtPiece = -1;  // the client itself stalls (9 s) before this piece
    std::function<void()> check;
  };
  const std::string gate = Gate();
  auto slow = [&](const std::string& aStep, int aChunk, int aSilentAfter = -1) {
    std::string more = R"(,"chunk":)" + std::to_string(aChunk) + R"(,"gate":")" + gate + "\"";
    if (aSilentAfter >= 0) more += R"(,"silent_after":)" + std::to_string(aSilentAfter);
    return aStep.substr(0, aStep.size() - 1) + more + R"(},{"op":"wait_close","timeout":60})";
  };
  auto member = [](const std::string& aId, const std::string& aName, size_t aDescription = 0) {
    return R"({"status":"80","fields":[["8",")" + aId + R"("],["2",")" + aName + R"("],["4",")" +
           std::string(aDescription, 'D') + R"("]]})";
  };
  const std::string longLine =
      R"({"op":"clients3","clients":[)" + member("a", "Anna") + "," + member("slow1", "Slow", 60000) + "]}";
  // 3000 bytes of a line: 20 a step (33 bytes a second) is below the least
  // rate of a marker (256), 200 a step (333) above it.
  const std::string trickled =
      R"({"op":"clients3","clients":[)" + member("a", "Anna") + "," + member("t1", "Trickle", 3000) + "]}";
  const std::string endless =
      R"({"op":"clients3","clients":[)" + member("a", "Anna") + "," + member("big", "Big", 200000) + "]}";
  // Full-speed steps end with a network list: its event says all before it is in.
  const std::string done = R"(,{"op":"networks","names":["Main"]})";
  const std::string idMembers =
      R"({"op":"clients3","clients":[)" + member("a", "Anna") + R"(],"generate":2,"id_bytes":60000})";
  const std::string idSteps = idMembers + R"(,{"op":"delta","lines":[{"index":3,"cmd":"+","client":)" +
                              member(std::string(60000, 'x'), "Huge") + "}]}," + idMembers + done;
  const std::string longText(2200, 'N');
  const std::string bans = R"({"op":"list","marker":8,"lines":["<ON>)" + longText + R"(</ON><ID>b1</ID>","<ID>)" +
                           std::string(1000, 'y') + R"(</ID><ON>Bob</ON>"]})";
  const std::string mutes = R"({"op":"list","marker":9,"lines":["<AI>)" + longText + R"(</AI><ID>m1</ID>"]})";
  auto message = [](const std::string& aSender) {
    return R"({"op":"message","utf8":true,"sender":")" + aSender + R"(","lines":["hi"],"flag":"P"})";
  };
  // A sender id within the line, and one past the line's limit (cut).
  const std::string senders = R"({"op":"clients3","clients":[)" + member("a", "Anna") + "]}," +
                              message(std::string(2000, 's')) + "," + message(std::string(3000, 's')) + "," +
                              message("a") + done;

  const TCase cases[] = {
      {"server: a 60 KB list line", "inside the line", Steady, slow(longLine, 4000), ReadWhole, 4000, -1, -1,
       [&] {
         const auto list = f_Proto->ClientsArray();
         ASSERT_EQ(list->size(), 2u);
         EXPECT_EQ((*list)[1].cr_ClientIdU, u"slow1");
         EXPECT_EQ((*list)[1].cr_Description.size(), QEV_MAX_CLIENT_TEXT);
       }},
      {"server: 400 short list lines", "between and inside lines", Steady,
       slow(R"({"op":"clients3","generate":400})", 500), ReadWhole, 500, -1, -1,
       [&] { EXPECT_EQ(f_Proto->ClientsArray()->size(), 400u); }},
      {"server: a 60 KB list line", "the client stalls inside the line", Steady, slow(longLine, 4000), ReadWhole,
       4000, -1, 5, [&] { EXPECT_EQ(f_Proto->ClientsArray()->size(), 2u); }},
      {"server: a 60 KB list line", "inside the line", Silent, slow(longLine, 4000, 5), CutInTheLine, 4000, 5, -1,
       nullptr},
      {"server: a 3 KB list line, 20 bytes a step", "inside the line", Steady, slow(trickled, 20), TooSlow, 20, -1,
       -1, [&] { EXPECT_EQ(f_Log.Count("Clients"), 0); }},
      {"server: a 3 KB list line, 200 bytes a step", "inside the line", Steady, slow(trickled, 200), ReadWhole, 200,
       -1, -1, [&] { EXPECT_EQ(f_Proto->ClientsArray()->size(), 2u); }},
      {"server: a 200 KB list line", "past the line's length", Steady, slow(endless, 8192), CutInTheLine, 8192, -1,
       -1, [&] { EXPECT_EQ(f_Log.Count("Clients"), 0); }},
      {"server: nothing", "between markers", Silent, R"({"op":"wait_close","timeout":60})", ServerSilent, 0, -1, -1,
       nullptr},
      {"member: ids of 60 000 bytes", "a full list and a change", FullSpeed, idSteps, Bounded, 0, -1, -1,
       [&] {
         const auto list = f_Proto->ClientsArray();
         ASSERT_EQ(list->size(), 3u);
         EXPECT_EQ((*list)[0].cr_ClientIdU, u"a");
         for (size_t i = 1; i < 3; ++i) {
           // Kept with its name, and with nothing that could name it.
           EXPECT_TRUE((*list)[i].cr_ClientIdU.empty());
           EXPECT_EQ((*list)[i].cr_CallsignOpname.substr(0, 7), u"Member ");
           // The command channel's list gives it an empty id: "8", length 0.
           const std::string line = ChannelClientLine((*list)[i]);
           EXPECT_EQ(line.substr(line.size() - 6), "800400") << line;
         }
         EXPECT_EQ(f_Log.CountPrefix("Warning A member's id is longer than 256 characters and is not kept"), 1)
             << f_Log.All();
         EXPECT_NE(f_Log.All().find("(name \"Member 0\")"), std::string::npos) << f_Log.All();
       }},
      {"server: ban and mute lists", "entries of 2200 characters", FullSpeed, bans + "," + mutes + "," + bans + done,
       Bounded, 0, -1, -1,
       [&] {
         const auto blocks = f_Proto->BlocksArray();
         ASSERT_EQ(blocks->size(), 2u);
         EXPECT_EQ((*blocks)[0].bmr_CallsignOpname.size(), QEV_MAX_CLIENT_TEXT);
         EXPECT_EQ((*blocks)[0].bmr_ClientID, "b1");
         EXPECT_TRUE((*blocks)[1].bmr_ClientID.empty());
         EXPECT_EQ((*blocks)[1].bmr_CallsignOpname, u"Bob");
         const auto mutesList = f_Proto->MutesArray();
         ASSERT_EQ(mutesList->size(), 1u);
         EXPECT_EQ((*mutesList)[0].bmr_ByAdmin.size(), QEV_MAX_CLIENT_TEXT);
         EXPECT_EQ((*mutesList)[0].bmr_ClientID, "m1");
         EXPECT_EQ(f_Log.CountPrefix("Warning Lists: an entry's texts are longer than 256 characters"), 1)
             << f_Log.All();
         EXPECT_EQ(f_Log.CountPrefix("Warning A member's id is longer than 256 characters"), 1) << f_Log.All();
       }},
      {"member: senders of 2000 and 3000 bytes", "private messages", FullSpeed, senders, Bounded, 0, -1, -1,
       [&] {
         std::vector<std::unique_ptr<TQEVMessage>> got;
         ASSERT_TRUE(test::WaitUntil([&] {
           while (auto next = f_Proto->GetMessage()) got.push_back(std::move(next));
           return got.size() >= 3;
         })) << f_Log.All();
         for (size_t i = 0; i < 2; ++i) {
           // Shown, with nobody to answer: no reply can reach another member.
           EXPECT_TRUE(got[i]->ClientFromRec.cr_ClientIdU.empty());
           EXPECT_TRUE(got[i]->PrivateMessage);
           EXPECT_FALSE(got[i]->AutoReplyEnabled);
           EXPECT_EQ(got[i]->getLine(0), u"hi");
         }
         EXPECT_EQ(got[2]->ClientFromRec.cr_CallsignOpname, u"Anna");
         EXPECT_TRUE(got[2]->AutoReplyEnabled);
         EXPECT_EQ(f_Log.CountPrefix("Warning A member's id is longer than 256 characters"), 1) << f_Log.All();
       }},
  };
  f_Params.AutoReplyLoopLockerEnabled = true;
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.party) + ", " + c.moment + ", " +
                 (c.rate == Steady ? "steady" : c.rate == Silent ? "silent" : "full speed"));
    TearDown();
    f_Log.Clear();
    std::remove(f_Dir.File("log.txt").c_str());
    for (int n = 0; n < 64; ++n) std::remove((gate + std::to_string(n)).c_str());
    StartDriven(c.steps);
    if (HasFatalFailure()) return;
    const TTuqTick32 begun = g_DrivenNow.load();
    int pieces = 0;
    int64_t bytes = 0;
    if (c.chunk > 0) Pieces(pieces, bytes);
    const int released = c.silentAfter >= 0 ? c.silentAfter : pieces;
    int cutAt = -1;
    for (int n = 0; n < released; ++n) {
      if (n == c.stallAtPiece) Advance(9000);
      if (!Release(n, std::min<int64_t>(bytes, int64_t{c.chunk} * (n + 1)))) {
        cutAt = n;
        break;
      }
      // The next piece comes later than the time-out after the line began;
      // its arrival is the client's next look at the clock.
      if (c.rate == Steady) g_DrivenNow += kStep;
    }
    switch (c.outcome) {
      case ReadWhole:
        ASSERT_TRUE(f_Log.WaitFor("Clients")) << f_Log.All() << ServerText();
        EXPECT_GT(g_DrivenNow.load() - begun, 5 * kTimeout);
        EXPECT_FALSE(Ended()) << f_Log.All();
        EXPECT_EQ(f_Proto->State(), PROTO_STATE_IDLE);
        break;
      case CutInTheLine:
        if (c.rate == Silent) {
          // Watched silence short of the time-out does not cut; past it, it does.
          Advance(kStep);
          EXPECT_FALSE(Ended()) << f_Log.All();
          Advance(kStep);
        } else {
          // Cut once its length was full and silence went on, not before;
          // long before the line's end (25 pieces). The client may look at
          // the clock for a piece before or after the step that follows it,
          // and the cut may reach the server a piece later: two steps' play.
          EXPECT_GE(cutAt, 9) << f_Log.All();
          EXPECT_LE(cutAt, 14) << f_Log.All();
        }
        ASSERT_TRUE(f_Log.WaitFor("Error Read timed out")) << f_Log.All();
        EXPECT_TRUE(f_Log.WaitFor("Disconnected")) << f_Log.All();
        break;
      case TooSlow: {
        // Bytes kept coming, each within the silence allowed, yet the marker
        // fell behind its least rate once a time-out had passed: cut within
        // a few steps (after 40 to 80 bytes, as the marker's first look fell),
        // far from the minute and a half the line would take at this pace.
        EXPECT_GE(cutAt, 2) << f_Log.All();
        EXPECT_LE(cutAt, 5) << f_Log.All();
        std::string error;
        ASSERT_TRUE(f_Log.WaitPrefix("Error Read timed out: the server sent ", &error)) << f_Log.All();
        unsigned long sent = 0, ms = 0;
        ASSERT_EQ(std::sscanf(error.c_str(), "Error Read timed out: the server sent %lu bytes of a marker in %lu ms",
                              &sent, &ms),
                  2)
            << error;
        EXPECT_GT(ms, kTimeout + sent * 1000 / 256) << error;
        EXPECT_NE(error.find(" ms, less than 256 bytes a second"), std::string::npos) << error;
        EXPECT_TRUE(f_Log.WaitFor("Disconnected")) << f_Log.All();
        break;
      }
      case ServerSilent:
        Advance(kStep);
        EXPECT_FALSE(Ended()) << f_Log.All();
        Advance(kStep);
        ASSERT_TRUE(f_Log.WaitFor("ServerTimeout")) << f_Log.All();
        break;
      case Bounded:
        ASSERT_TRUE(test::WaitUntil([&] { return f_Log.Count("Networks") >= 2; })) << f_Log.All() << ServerText();
        EXPECT_FALSE(Ended()) << f_Log.All();
        break;
    }
    if (c.check) c.check();
  }
}

}  // namespace
}  // namespace qev

namespace qev {
namespace {

// The owner first while a marker's data is awaited: the server holds its
// marker half-sent (the test opens each piece's gate), and meanwhile the
// owner's requests that only write reach the server, the own sound keeps
// going out, and a disconnect asked for or a stop ends the read at once.
// Once let go, the marker is handled in the state the owner's request left.
class ProtoOwnerFirst : public ProtoRemoteParty {
 protected:
  // The server's records after the held marker's first piece, that start with aPrefix.
  int AfterHold(const std::string& aPrefix) {
    int n = 0;
    bool held = false;
    for (const auto& l : ServerLog()) {
      if (l == "PIECE 0") held = true;
      if (held && l.rfind(aPrefix, 0) == 0) ++n;
    }
    return n;
  }
  bool WaitAfterHold(const std::string& aPrefix, int aCount = 1) {
    return test::WaitUntil([&] { return AfterHold(aPrefix) >= aCount; });
  }
};

TEST_F(ProtoOwnerFirst, MomentAndRequest) {
  enum TMoment { InALine, BetweenLines, InASoundPacket };
  enum TRequest { EndTx, TxSound, Message, Mute, DisconnectAsked, Stop };
  struct TCase {
    TMoment moment;
    TRequest request;
  };
  const TCase cases[] = {{InALine, EndTx},         {InALine, TxSound}, {InALine, Message},
                         {InALine, Mute},          {InALine, DisconnectAsked}, {InALine, Stop},
                         {BetweenLines, EndTx},    {InASoundPacket, EndTx}};
  const char* const momentName[] = {"inside a 60 KB list line", "between the lines of a list",
                                    "inside a sound packet"};
  const char* const requestName[] = {"end of the transmission", "own sound", "text message", "mute",
                                     "disconnect asked", "stop"};
  auto member = [](const std::string& aId, size_t aDescription) {
    return R"({"status":"80","fields":[["8",")" + aId + R"("],["4",")" + std::string(aDescription, 'D') + R"("]]})";
  };
  std::string packet = "0001";  // speaker 1, then five blocks of silence
  for (int b = 0; b < 5; ++b) packet += BytesToHexA(QEV_GSM_END_OF_DATA_FILLER.data(), QEV_GSM_BLOCK_BYTES);
  const std::string gate = Gate();
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(momentName[c.moment]) + ", " + requestName[c.request]);
    TearDown();
    f_Log.Clear();
    std::remove(f_Dir.File("log.txt").c_str());
    for (int n = 0; n < 16; ++n) std::remove((gate + std::to_string(n)).c_str());
    std::string held;
    int chunk = 0;
    switch (c.moment) {
      case InALine:
        held = R"({"op":"clients3","clients":[)" + member("a", 10) + "," + member("b", 60000) + "]";
        chunk = 30000;
        break;
      case BetweenLines:
        // The first piece is the marker, its two bytes and the count line.
        held = R"({"op":"clients3","clients":[)" + member("a", 10) + "," + member("b", 10) + "]";
        chunk = 6;
        break;
      case InASoundPacket:
        held = R"({"op":"marker","byte":2,"hex":")" + packet + "\"";
        chunk = 100;
        break;
    }
    held += R"(,"chunk":)" + std::to_string(chunk) + R"(,"gate":")" + gate + "\"}";
    const bool tx = c.request == EndTx || c.request == TxSound;
    f_ReadTimeout = 600000;  // the hold lasts as long as the test wants
    Start(Login(kLoginDiff) + "," + (tx ? R"({"op":"expect","match":"TX0"},{"op":"own_index","index":1},)" : "") +
          held + R"(,{"op":"networks","names":["Main"]},{"op":"wait_close","timeout":60})");
    ASSERT_TRUE(f_Log.WaitFor("Initiated")) << f_Log.All() << ServerText();
    f_Proto->ProtoQueue_RxEnable();
    if (tx) {
      f_Proto->ProtoQueue_TxRequest(false);
      ASSERT_TRUE(f_Log.WaitFor("TxApproved")) << f_Log.All() << ServerText();
    }
    // Every byte before the held marker is in; the server waits at its first gate.
    f_Base = f_Proto->ServerBytesRead();
    int pieces = 0;
    int64_t bytes = 0;
    Pieces(pieces, bytes);
    ASSERT_GT(pieces, 2);
    ASSERT_TRUE(Release(0, chunk)) << f_Log.All();
    ASSERT_TRUE(WaitServer("PIECE 0")) << ServerText();
    // The client is inside the marker until the next gate opens.
    switch (c.request) {
      case EndTx:
        PushBlocks(*f_Pool, *f_TxPtrs, 7);
        f_Proto->TxData();
        f_Proto->TxWaitForEndOfTxData();
        ASSERT_TRUE(f_Log.WaitFor("TxDataEnded")) << f_Log.All() << ServerText();
        f_Proto->ProtoQueue_TxStop();
        ASSERT_TRUE(WaitAfterHold(L("RX0"))) << f_Log.All() << ServerText();
        EXPECT_EQ(AfterHold("S1 "), 2);
        break;
      case TxSound:
        PushBlocks(*f_Pool, *f_TxPtrs, 10);
        f_Proto->TxData();
        ASSERT_TRUE(WaitAfterHold("S1 ", 2)) << f_Log.All() << ServerText();
        break;
      case Message:
        f_Proto->ProtoQueue_SendMessageFromGUI(CreateOutgoingMessage(fms_OutGUI, u"a", u"held"));
        ASSERT_TRUE(WaitAfterHold(L("TME:01a04held04held"))) << f_Log.All() << ServerText();
        break;
      case Mute:
        f_Proto->ProtoQueue_ClientMute(u"a", 0);
        ASSERT_TRUE(WaitAfterHold(L("MC:<IP>a</IP>"))) << f_Log.All() << ServerText();
        break;
      case DisconnectAsked:
      case Stop:
        if (c.request == Stop) {
          f_Proto->RequestStop();
          EXPECT_TRUE(f_Proto->Join(static_cast<uint32_t>(test::kWaitDeadline.count())));
        } else {
          f_Proto->ProtoQueue_Disconnect();
        }
        ASSERT_TRUE(f_Log.WaitFor("Disconnected")) << f_Log.All();
        ASSERT_TRUE(WaitServer("EOF")) << ServerText();
        EXPECT_EQ(f_Log.All().find("Error"), std::string::npos) << f_Log.All();
        EXPECT_EQ(f_Log.Count("Clients") + f_Log.Count("RxStart"), 0);
        EXPECT_EQ(AfterHold("PIECE 1"), 0);
        continue;
    }
    // Served while the marker was held, not after it.
    EXPECT_EQ(AfterHold("PIECE 1"), 0);
    EXPECT_EQ(f_Log.Count("Networks"), 1);
    for (int n = 1; n < pieces; ++n) ASSERT_TRUE(Release(n, std::min<int64_t>(bytes, int64_t{chunk} * (n + 1))));
    ASSERT_TRUE(test::WaitUntil([&] { return f_Log.Count("Networks") >= 2; })) << f_Log.All() << ServerText();
    EXPECT_FALSE(Ended()) << f_Log.All();
    if (c.moment == InASoundPacket) {
      // Heard as a reception: the transmission had ended before the packet.
      EXPECT_EQ(f_Proto->State(), PROTO_STATE_RX);
      EXPECT_EQ(f_Log.Count("RxStart"), 1) << f_Log.All();
      EXPECT_EQ(f_Log.Count("TxAbortedByServer"), 0) << f_Log.All();
    } else {
      EXPECT_EQ(f_Proto->State(), c.request == TxSound ? PROTO_STATE_TX : PROTO_STATE_IDLE);
      EXPECT_EQ(f_Log.Count("Clients"), 1) << f_Log.All();
      EXPECT_EQ(f_Proto->ClientsArray()->size(), 2u);
    }
  }
}

}  // namespace
}  // namespace qev
