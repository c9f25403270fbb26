// The system-manager client against the scripted system-manager service.
#include "net/tuq_qev_dyn_pass.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/tuq_codepages.h"
#include "lib/tuq_convert.h"
#include "net/tuq_qev_conn_mk.h"
#include "tests/support/loopback.h"
#include "tests/support/proxy_peers.h"
#include "tests/support/qev_peers.h"
#include "tests/support/wait_until.h"

namespace qev {
namespace {

using Clock = std::chrono::steady_clock;

// One callback as the test saw it: kind names the callback, code, text and debug hold its
// arguments in UTF-8, and at is stamped when the Event is built inside the callback, so gaps
// between events time the client's own pauses and delays.
struct Event {
  std::string kind;
  int32_t code = 0;
  std::string text;
  std::string debug;
  Clock::time_point at = Clock::now();
};

// Callbacks fire on the client's side while the test thread reads events, so every touch of events
// goes through lock, and each addition wakes cv for WaitResult.
class DynPassFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    charsets = CreateCharsetsCodeList();
    // Tests that need another value set it before Make, as StopWorkEndsASilentRequestAtOnce does
    // with 30.
    inet.int_ServerActivityTimeout = 8;
  }
  // lock, cv and events are declared after client and so would be destroyed before it; resetting
  // client first keeps a late callback from reaching them.
  void TearDown() override { client.reset(); }

  // Each call builds a fresh maker and client, so the case loops get a new client per case; the
  // previous client is replaced by the assignment.
  void Make(int aPort, const UnicodeString& aServer = u"127.0.0.1", const UnicodeString& aManager = u"127.0.0.1") {
    maker = std::make_unique<TQEVConnectionMaker>(inet, charsets.get());
    client = std::make_unique<TQEVDynamicPassword>(*maker);
    // A short retry pause keeps failing cases quick; FailuresAreRetriedWithAPause sets its own.
    client->SetRetryDelayForTests(100);
    TQEVDynPassRequest r;
    r.ManagerAddress = aManager;
    r.ManagerPort = aPort;
    r.ManagerProxyFlag = fupf_DEFAULT;
    r.AuthCharsetName = u"UTF-8";
    r.EMail = u"me@example.org";
    r.StaticPassword = u"Secret1";
    r.CallsignOpname = u"CALL1, Name";
    r.BandChannel = u"PC Only";
    r.Description = u"Test station";
    r.Country = u"Norway";
    r.CityCityPart = u"Oslo";
    r.dp_ServerAddress = aServer;
    r.dp_ServerPort = 10024;
    client->SetRequest(r);
    // Appends and notifies under the same lock that WaitResult waits on, so no notification can
    // fall between its check and its sleep.
    auto add = [this](Event e) {
      std::lock_guard<std::mutex> g(lock);
      events.push_back(std::move(e));
      cv.notify_all();
    };
    auto u8 = [](const UnicodeString& s) { return UnicodeStrToUtf8(s); };
    client->OnGotDynamicPassword = [=](const UnicodeString& p) { add({"got", 0, u8(p), ""}); };
    client->OnInvalidStaticPassword = [=](const UnicodeString& p) { add({"invalid", 0, u8(p), ""}); };
    client->OnProtocolError = [=](int32_t c, const UnicodeString& t, const UnicodeString& d) {
      add({"protocol", c, u8(t), u8(d)});
    };
    client->OnError = [=](const UnicodeString& t) { add({"error", 0, u8(t), ""}); };
    client->OnConnectError = [=](const UnicodeString& t) { add({"connecterror", 0, u8(t), ""}); };
    client->OnProxyError = [=](TQEVProxyType, const UnicodeString& t) { add({"proxyerror", 0, u8(t), ""}); };
    client->OnStaticPasswordOK = [=] { add({"staticok", 0, "", ""}); };
    client->OnRequestDynamicPass = [=](const UnicodeString& l) { add({"dprequest", 0, u8(l), ""}); };
    client->OnStaticPasswordRequested = [=](const UnicodeString& l) { add({"igrequest", 0, u8(l), ""}); };
    client->OnProxyConnected = [=] { add({"proxyconnected", 0, "", ""}); };
    client->OnConnected = [=] { add({"connected", 0, "", ""}); };
    // Start comes after every callback is set, so no event of this client can go unrecorded.
    client->Start();
  }

  // The first event of one of the final kinds.
  Event WaitResult(int aSeconds = 20) {
    // The predicate rescans the whole list from the start on each wake, so events left from an
    // earlier case would be found again; the loops clear events before each case.
    std::unique_lock<std::mutex> g(lock);
    Event found;
    cv.wait_for(g, std::chrono::seconds(aSeconds), [&] {
      for (const Event& e : events)
        if (e.kind != "dprequest" && e.kind != "igrequest" && e.kind != "connected" && e.kind != "proxyconnected") {
          found = e;
          return true;
        }
      return false;
    });
    // On a time-out found stays default with an empty kind, so the caller's check on kind fails
    // instead of the test hanging.
    return found;
  }
  bool WaitIdle() {
    // Polls Status until the client reports dps_Idle, bounded by the deadline of test::WaitUntil.
    return test::WaitUntil([&] { return client->Status() == dps_Idle; });
  }
  std::string EventOf(const std::string& aKind) {
    std::lock_guard<std::mutex> g(lock);
    for (const Event& e : events)
      if (e.kind == aKind) return e.text;
    return "<none>";
  }

  std::unique_ptr<TCharsetList> charsets;
  TQEVInternetParameters inet;
  std::unique_ptr<TQEVConnectionMaker> maker;
  std::unique_ptr<TQEVDynamicPassword> client;
  std::mutex lock;
  std::condition_variable cv;
  std::vector<Event> events;
};

// Traced cases: "  Xy9  " comes back as "Xy9", so blanks around the answer are dropped; "-" and ""
// both give protocol code 11; "A", "pw with blanks" and "p@ss" are reported as an invalid static
// password, with Secret1 as the text.
TEST_F(DynPassFixture, DynamicPasswordAnswers) {
  struct Case {
    const char* answer;
    const char* kind;
    int32_t code;
    const char* text;
  } cases[] = {
      {"Pw123abc", "got", 0, "Pw123abc"},  {"  Xy9  ", "got", 0, "Xy9"},
      {"-", "protocol", 11, "no answer"},  {"", "protocol", 11, "no answer"},
      {"@close", "error", 0, ""},
      {"A", "invalid", 0, "Secret1"},      {"pw with blanks", "invalid", 0, "Secret1"},
      {"p@ss", "invalid", 0, "Secret1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.answer);
    events.clear();
    test::TSysMgrStub stub;
    ASSERT_TRUE(stub.Start(k.answer));
    Make(stub.Port());
    client->StartDynPass();
    const Event e = WaitResult();
    EXPECT_EQ(e.kind, k.kind) << e.text;
    // An error is not followed here by idle: FailuresAreRetriedWithAPause shows the same answer
    // being tried again.
    if (e.kind != "error") {
      EXPECT_EQ(e.code, k.code);
      EXPECT_EQ(e.text, k.text);
      EXPECT_TRUE(WaitIdle());
    }
    if (e.kind == "got") {
      EXPECT_EQ(UnicodeStrToUtf8(client->DynamicPassword()), k.text);
    }
    // The client goes before the stub's lines are read; rfind with position 0 equal to 0 is a
    // starts-with test on the first line sent.
    client.reset();
    const auto lines = stub.RecordedLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("DP:<EA>me@example.org</EA><PW>Secret1</PW><Sr>127.0.0.1</Sr><Pt>10024</Pt><U8TF>", 0),
              0u)
        << lines[0];
  }
}

// The UTF-8 block carries the e-mail whole; only the EA tag has its byte limit.
TEST_F(DynPassFixture, TheEMailGoesWholeIntoTheUtf8Block) {
  TAnsiUnicodeConverter conv;
  conv.SetCharsetsCodeList(charsets.get());
  conv.SetCharsetName(u"UTF-8");
  TQEVDynPassRequest r;
  // The leading blank and the trailing "</EA>", CR and blank are dropped: 58 letters plus
  // "@example.org" leave the 70 characters checked below.
  r.EMail = u" " + UnicodeString(58, u'a') + u"@example.org</EA>\r ";  // 70 characters kept
  r.StaticPassword = u"pw";
  r.dp_ServerAddress = u"srv";
  r.dp_ServerPort = 1;
  const std::string email = std::string(58, 'a') + "@example.org";
  ASSERT_EQ(email.size(), 70u);
  // Both the dynamic-password and the static-password lines are checked: the full address follows
  // the U8TF tag, while the EA tag holds only its first 50 bytes.
  for (const RawByteString& line : {TQEVDynamicPassword::BuildDPLine(r, conv), TQEVDynamicPassword::BuildIGLine(r, conv)}) {
    EXPECT_NE(line.find("<U8TF>046" + email), std::string::npos) << line;
    EXPECT_NE(line.find("<EA>" + email.substr(0, 50) + "</EA>"), std::string::npos) << line;
  }
}

TEST_F(DynPassFixture, TheRequestLineIsShownWithoutThePassword) {
  test::TSysMgrStub stub;
  ASSERT_TRUE(stub.Start("Pw123abc"));
  Make(stub.Port());
  client->StartDynPass();
  EXPECT_EQ(WaitResult().kind, "got");
  const std::string shown = EventOf("dprequest");
  EXPECT_EQ(shown.find("Secret1"), std::string::npos) << shown;
  // The line handed to the dprequest callback has the password replaced by three asterisks.
  EXPECT_NE(shown.find("<PW>***</PW>"), std::string::npos) << shown;
}

// A server or service host with a label that has no ASCII form is refused
// with the reason; its low bytes never split the request line.
TEST_F(DynPassFixture, AHostWithoutAsciiFormIsRefusedNotSent) {
  struct Case {
    UnicodeString server;
    UnicodeString manager;
    const char* kind;
  } cases[] = {
      {u"radio\u4E0A.cn", u"127.0.0.1", "error"},
      {u"abc\uAC00.org", u"127.0.0.1", "error"},
      {u"127.0.0.1", u"radio\u4E0A.cn", "connecterror"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(UnicodeStrToUtf8(k.server + u" " + k.manager));
    events.clear();
    test::TSysMgrStub stub;
    ASSERT_TRUE(stub.Start("Pw123abc"));
    Make(stub.Port(), k.server, k.manager);
    client->StartDynPass();
    const Event e = WaitResult();
    EXPECT_EQ(e.kind, k.kind);
    EXPECT_NE(e.text.find("has no ASCII form"), std::string::npos) << e.text;
    client.reset();
    // The service saw at most a connection that closed without a byte.
    for (const std::string& line : stub.RecordedLines()) EXPECT_EQ(line, "");
  }
}

TEST_F(DynPassFixture, StaticPasswordAnswers) {
  struct Case {
    const char* answer;
    const char* kind;
    int32_t code;
    const char* text;
    const char* debug;
  } cases[] = {
      {"OK", "staticok", 0, "", ""},
      {"NU", "protocol", 13, "Callsign/User \"CALL1, Name\" already in use by someone else", "NU"},
      {"NOK", "protocol", 14, "Wrong auth value(s) or user is online", "NOK"},
      {"WHAT", "protocol", 12, "got unknown answer", "\"WHAT\""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.answer);
    events.clear();
    test::TSysMgrStub stub;
    ASSERT_TRUE(stub.Start(k.answer));
    Make(stub.Port());
    client->StartStaticPass();
    const Event e = WaitResult();
    EXPECT_EQ(e.kind, k.kind);
    EXPECT_EQ(e.code, k.code);
    EXPECT_EQ(e.text, k.text);
    EXPECT_EQ(e.debug, k.debug);
    EXPECT_TRUE(WaitIdle());
    client.reset();
    const auto lines = stub.RecordedLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("IG:<ON>CALL1, Name</ON><EA>me@example.org</EA><BC>PC Only</BC><DS>Test station</DS>"
                             "<NN>Norway</NN><CT>Oslo</CT><U8TF>",
                             0),
              0u)
        << lines[0];
    // Unlike the dynamic-password request, the static-password request line is shown exactly as
    // sent.
    EXPECT_EQ(EventOf("igrequest"), lines[0]);
  }
}

TEST_F(DynPassFixture, LatencyDelaysThePasswordAndAnAbortSuppressesIt) {
  test::TSysMgrStub stub;
  ASSERT_TRUE(stub.Start("Pw123abc"));
  Make(stub.Port());
  client->SetDynPassLatency(300);
  const auto start = Clock::now();
  client->StartDynPass();
  const Event e = WaitResult();
  EXPECT_EQ(e.kind, "got");
  // The waiter's own clock times the latency: no sooner than that.
  EXPECT_GE(e.at - start, std::chrono::milliseconds(300));
  ASSERT_TRUE(WaitIdle());

  // A latency far beyond the deadline: only the abort can end the wait.
  {
    std::lock_guard<std::mutex> g(lock);
    events.clear();
  }
  client->SetDynPassLatency(60000);
  client->StartDynPass();
  // A second recorded line means the second request reached the stub and the client now sits in
  // its 60-second latency.
  ASSERT_TRUE(test::WaitUntil([&] { return stub.RecordedLines().size() >= 2; }));
  EXPECT_TRUE(test::EndsInTime([&] {
    client->ForceAbortThread();
    client.reset();
  }));
  // Nothing reports the password the stub had already sent once the abort ended the wait.
  EXPECT_EQ(EventOf("got"), "<none>");
}

TEST_F(DynPassFixture, BusyWhileARequestRuns) {
  test::TSysMgrStub stub;
  ASSERT_TRUE(stub.Start("@silent"));
  Make(stub.Port());
  client->StartDynPass();
  ASSERT_TRUE(test::WaitUntil([&] { return !stub.RecordedLines().empty(); }));
  // A stub told to stay silent keeps the request running, so the status is still dps_DynamicPass
  // when the second start comes.
  EXPECT_EQ(client->Status(), dps_DynamicPass);
  try {
    client->StartStaticPass();
    FAIL() << "a second request was taken";
  } catch (const Exception& e) {
    // The refusal is an Exception whose message is just "busy".
    EXPECT_STREQ(e.what(), "busy");
  }
}

TEST_F(DynPassFixture, StopWorkEndsASilentRequestAtOnce) {
  test::TSysMgrStub stub;
  ASSERT_TRUE(stub.Start("@silent"));
  // The read time-out (30 s) is beyond the deadline: only the stop ends the read.
  inet.int_ServerActivityTimeout = 30;
  Make(stub.Port());
  client->StartDynPass();
  ASSERT_TRUE(test::WaitUntil([&] { return !stub.RecordedLines().empty(); }));
  client->StopWork();
  EXPECT_TRUE(WaitIdle());
  // Idle comes after the cut read was handled: it was not taken for an
  // error, and the request was not tried again.
  {
    std::lock_guard<std::mutex> g(lock);
    for (const Event& e : events) EXPECT_NE(e.kind, "error") << e.text;
  }
  // A single recorded line: the stopped request was not sent again.
  EXPECT_EQ(stub.RecordedLines().size(), 1u);

  // And the thread ends as quickly in the middle of a request.
  client->StartDynPass();
  ASSERT_TRUE(test::WaitUntil([&] { return stub.RecordedLines().size() >= 2; }));
  EXPECT_TRUE(test::EndsInTime([&] {
    client->ForceAbortThread();
    client.reset();
  }));
}

TEST_F(DynPassFixture, AStartAfterAStopIsNotLost) {
  test::TSysMgrStub stub;
  ASSERT_TRUE(stub.Start("Pw123abc"));
  Make(stub.Port());
  client->StartDynPass();
  client->StopWork();
  // Depending on timing the start after StopWork is either taken at once or refused as busy; both
  // ways must end with the password delivered.
  try {
    client->StartDynPass();
  } catch (const EQEVDynPassBusy&) {
    // The first request was already under way: start again once it stopped.
    ASSERT_TRUE(WaitIdle());
    client->StartDynPass();
  }
  EXPECT_EQ(WaitResult().kind, "got");
}

TEST_F(DynPassFixture, FailuresAreRetriedWithAPause) {
  test::TSysMgrStub stub;
  ASSERT_TRUE(stub.Start("@close"));
  Make(stub.Port());
  client->SetRetryDelayForTests(150);
  client->StartDynPass();
  // Every try fails with an error; the next one follows the pause.
  ASSERT_TRUE(test::WaitUntil([&] {
    std::lock_guard<std::mutex> g(lock);
    int n = 0;
    for (const Event& e : events) n += e.kind == "error";
    return n >= 3;
  }));
  client->StopWork();
  EXPECT_TRUE(WaitIdle());
  std::vector<Clock::time_point> failures;
  {
    std::lock_guard<std::mutex> g(lock);
    for (const Event& e : events)
      if (e.kind == "error") failures.push_back(e.at);
  }
  // Each failure followed a request that reached the stub, so there are at least as many recorded
  // lines as failures.
  EXPECT_GE(stub.RecordedLines().size(), failures.size());
  // The waiter's own clock times the pause: never sooner than it.
  for (size_t i = 1; i < failures.size(); ++i)
    EXPECT_GE(failures[i] - failures[i - 1], std::chrono::milliseconds(150)) << i;
}

TEST_F(DynPassFixture, RefusedConnectEndsTheRequest) {
  // Nothing listens on this port, so the connect itself fails and the error text begins with the
  // socket error code.
  Make(test::UnusedLoopbackPort());
  client->StartDynPass();
  const Event e = WaitResult();
  EXPECT_EQ(e.kind, "connecterror");
  EXPECT_EQ(e.text.rfind("Socket error (10061): ", 0), 0u) << e.text;
  EXPECT_TRUE(WaitIdle());
}

TEST_F(DynPassFixture, ThroughASocksProxy) {
  test::TProxyPeer proxy;
  ASSERT_TRUE(proxy.StartMicrosocks());
  test::TSysMgrStub stub;
  ASSERT_TRUE(stub.Start("Pw123abc"));
  inet.int_ProxyType = QEV_PROXY_TYPE_SOCKS5;
  inet.int_ProxyAddress = u"127.0.0.1";
  inet.int_ProxyPort = proxy.Port();
  Make(stub.Port());
  client->StartDynPass();
  const Event e = WaitResult();
  EXPECT_EQ(e.kind, "got");
  // The proxyconnected callback fired, so the request went through the SOCKS5 proxy and not
  // straight to the stub.
  EXPECT_NE(EventOf("proxyconnected"), "<none>");
}

}  // namespace
}  // namespace qev
