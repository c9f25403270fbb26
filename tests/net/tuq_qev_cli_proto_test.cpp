// The protocol thread against a scripted QEV server on a free loopback port.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/tuq_pool_buffers.h"
#include "engine/tuq_qev_cli_setup.h"
#include "engine/tuq_qev_command_common.h"
#include "lib/tuq_codepages.h"
#include "lib/tuq_convert.h"
#include "net/tuq_qev_cli_proto.h"
#include "net/tuq_qev_conn_mk.h"
#include "net/tuq_qev_exception.h"
#include "net/tuq_qev_link_attr.h"
#include "net/tuq_qev_message.h"
#include "net/tuq_qev_qflat.h"
#include "net/tuq_qev_server.h"
#include "tests/support/proxy_peers.h"
#include "tests/support/test_tools.h"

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
  bool WaitFor(const std::string& e, std::chrono::milliseconds t = 5000ms) {
    std::unique_lock<std::mutex> l(f_Lock);
    return f_Cond.wait_for(l, t, [&] {
      for (const auto& x : f_Events)
        if (x == e) return true;
      return false;
    });
  }
  bool WaitPrefix(const std::string& p, std::string* found = nullptr, std::chrono::milliseconds t = 5000ms) {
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
    f_Pool = std::make_unique<TTuqPoolBuffers>(640, 300);
    f_TxPtrs = std::make_unique<TTuqPoolFifo>(*f_Pool, 250);
    f_Flat = std::make_unique<TQEVQueueFlat>(1500, *f_Pool);
    f_Linker.Server = &f_ServerCfg;
    f_Linker.cln_Message = &f_Msg;
    f_Linker.Audio = &f_Audio;
    f_Linker.Startup = &f_Startup;
    f_Linker.System = &f_System;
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
    f_Proto = std::make_unique<TQEVProtocol>(&f_Answers, f_TxPtrs.get(), f_Pool.get(), f_Flat.get(), f_Linker,
                                             f_Maker.get(), f_NoSoundFile, &f_Attr, nullptr);
    Bind();
    if (f_ReadTimeout) f_Proto->SetReadTimeoutForTests(f_ReadTimeout);
    f_Proto->Connect();
  }

  void Bind() {
    TQEVProtocol& p = *f_Proto;
    auto ev = [this](const char* n) { return [this, n] { f_Log.Add(n); }; };
    auto evText = [this](const char* n) {
      return [this, n](const UnicodeString& t) { f_Log.Add(std::string(n) + " " + Utf8(t)); };
    };
    p.OnError = evText("Error");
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
    p.OnHandshaking = [this](int32_t v, const UnicodeString& line) {
      f_Log.Add("Handshaking " + std::to_string(v) + " " + Utf8(line));
    };
    p.OnHandshaked = [this](int32_t last, int32_t sv, const UnicodeString&) {
      f_Log.Add("Handshaked " + std::to_string(last) + " " + std::to_string(sv));
    };
    p.OnLoggedIn1 = [this](TQEVClientPrivilege pr) { f_Log.Add("LoggedIn1 " + std::to_string(pr)); };
    p.OnLogged3 = ev("Logged3");
    p.OnProtocolInitiated = ev("Initiated");
    p.OnNetChanged = ev("NetChanged");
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
  bool WaitServer(const std::string& aRecord, std::chrono::milliseconds t = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& l : ServerLog())
        if (l == aRecord) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  static std::string L(const std::string& aLine) { return "L " + Hex(aLine); }

  bool WaitState(TQEVProtocolState s, std::chrono::milliseconds t = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < end) {
      if (f_Proto->State() == s) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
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
  std::unique_ptr<TTuqPoolBuffers> f_Pool;
  std::unique_ptr<TTuqPoolFifo> f_TxPtrs;
  std::unique_ptr<TQEVQueueFlat> f_Flat;
  TQEVServerParameters f_ServerCfg;
  TSection_Message f_Msg;
  TQEVAudioParams f_Audio;
  TQEVStartupParameters f_Startup;
  TQEVSystemParameters f_System;
  TQEVConfigLinker f_Linker;
  UnicodeString f_NoSoundFile;
  TTuqTick32 f_ReadTimeout = 0;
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
