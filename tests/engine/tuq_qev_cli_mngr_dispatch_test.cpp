// The manager's queue dispatcher, run in the test thread (the owner's), so
// every event it raises runs inline.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/engine/mngr_test_util.h"

namespace qev {
namespace {

using mngrtest::MakeManager;
using mngrtest::TConfig;
using P = TQEVManagerTestPeer;

// Each test gets a fresh manager without audio whose OnInfo and OnServerVerify handlers only count
// and collect, so the assertions read what the dispatcher delivered and how many times it called
// out.
class ManagerDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    m = MakeManager(MNGR_FLAG_NO_AUDIO, cfg, owner);
    // The handler drains every waiting line with GetInfo in one call, so infoCalls counts wake-ups
    // while lines counts lines; the merge test below depends on that difference.
    m->OnInfo = [this] {
      ++infoCalls;
      UnicodeString s;
      while (m->GetInfo(s)) lines.push_back(s);
    };
    // Arguments are ignored: each report only bumps the count, which the batch tests use to see
    // how far a pass got.
    m->OnServerVerify = [this](TQEVCheckedServerType, const UnicodeString&, int32_t, bool, const UnicodeString&) {
      ++verifyCalls;
    };
  }
  // Posts through the public MngrQueue_Info entry, the path on which lines posted back to back can
  // be merged into one record.
  void PostInfo(int aCount) {
    for (int i = 0; i < aCount; ++i) m->MngrQueue_Info(u"line");
  }
  // Reports that each stand on their own (none is merged into another).
  void PostVerify(int aCount) {
    // Each record is queued directly through the test peer, so every one of them counts against
    // the per-call batch limit.
    for (int i = 0; i < aCount; ++i) P::Post(*m, NewManagerQueueRecord(mqc_Checker_Verify));
  }

  TQEVConsoleOwnerDispatcher owner;
  TConfig cfg;
  std::unique_ptr<TQEVManager> m;
  int infoCalls = 0;
  int verifyCalls = 0;
  // Collects the handed-over log lines, including the error lines the dispatcher writes for
  // records that raise.
  std::vector<UnicodeString> lines;
};

// With 40 records queued, the first call handles 32 and the second the remaining 8; a call on the
// emptied queue returns false.
TEST_F(ManagerDispatch, TakesThirtyTwoRecordsACall) {
  PostVerify(40);
  EXPECT_TRUE(P::ProcessQueue(*m));
  EXPECT_EQ(32, verifyCalls);
  EXPECT_TRUE(P::ProcessQueue(*m));
  EXPECT_EQ(40, verifyCalls);
  EXPECT_FALSE(P::ProcessQueue(*m));
}

// Log lines that come together are one wake-up: every line is handed over
// at the first, and nothing is lost.
TEST_F(ManagerDispatch, LogLinesThatComeTogetherAreHandedOverAtOnce) {
  // Forty lines posted back to back arrive in one OnInfo call: 39 of them were merged into the
  // first record, as the stats confirm, and the single pass leaves nothing for a second one.
  PostInfo(40);
  EXPECT_TRUE(P::ProcessQueue(*m));
  EXPECT_EQ(1, infoCalls);
  EXPECT_EQ(40u, lines.size());
  EXPECT_FALSE(P::ProcessQueue(*m));
  EXPECT_EQ(39, m->QueueStats().Merged);
}

// Records left behind by a full batch have already woken the manager once:
// the next pass comes at once instead of after the pass's longest sleep.
TEST_F(ManagerDispatch, RecordsLeftByAFullBatchAreTakenWithoutASleep) {
  PostVerify(40);
  P::WaitAfterPass(*m);  // woken by the posts
  EXPECT_FALSE(P::WaitTimedOut(*m));
  EXPECT_TRUE(P::ProcessQueue(*m));
  EXPECT_EQ(32, verifyCalls);
  P::WaitAfterPass(*m);  // the wake-up is used up; eight records wait
  EXPECT_FALSE(P::WaitTimedOut(*m));
  EXPECT_TRUE(P::ProcessQueue(*m));
  EXPECT_EQ(40, verifyCalls);
}

// The two raising records sit between 4 and 34 reports, 38 in all; the counts of 31 and then 38
// show that the reports queued behind a failure are still dispatched.
TEST_F(ManagerDispatch, ARaisingRecordIsLoggedAndTheRestOfItsBatchStillRuns) {
  int fds[2];
  // fds[0] goes to the manager as the accepted connection; the test keeps fds[1] to read what the
  // manager wrote before it closed its end.
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  PostVerify(4);
  auto accept = NewManagerQueueRecord(mqc_AcceptPeerCommand);
  accept->mqr_Sock1 = fds[0];
  P::Post(*m, std::move(accept));                     // no command thread exists: raises
  P::Post(*m, NewManagerQueueRecord(mqc_RxRequest));  // a protocol-queue code: raises
  PostVerify(34);

  P::ProcessQueue(*m);
  // The accepted connection (the owner's) first, then 4 + 27 reports; one
  // log line for each raising record.
  EXPECT_EQ(31, verifyCalls);
  P::ProcessQueue(*m);
  EXPECT_EQ(38, verifyCalls);
  // The two error lines come in the order the raising records were posted, each naming its own
  // reason.
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(u"ERROR: QEV main loop: Command thread does not exist", lines[0]);
  EXPECT_EQ(u"ERROR: QEV main loop: Unknown manager queue command: 5", lines[1]);

  // The accepted connection was answered busy and closed.
  char buf[32];
  std::string got;
  // Reads until read returns 0, which on this stream socket happens once the manager has closed
  // fds[0]; a connection left open would block here.
  for (ssize_t n; (n = ::read(fds[1], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ("-BUSY\r\n", got);
  ::close(fds[1]);
}

TEST_F(ManagerDispatch, CodesWithoutAHandlerRaise) {
  // Each code is posted and dispatched on its own, with lines cleared first, so exactly one error
  // line carrying that code's number is expected per code.
  for (int code : {0, 2, 5, 21, 39, 52, 128}) {
    lines.clear();
    P::Post(*m, NewManagerQueueRecord(static_cast<TQEVCLIManagerQueueCommand>(code)));
    P::ProcessQueue(*m);
    ASSERT_EQ(1u, lines.size()) << code;
    EXPECT_EQ(u"ERROR: QEV main loop: Unknown manager queue command: " + IntToUnicodeStr(code), lines[0]);
  }
}

TEST_F(ManagerDispatch, WithoutAnInfoHandlerLinesDoNotPileUp) {
  // With no handler installed, lines posted through MngrQueue_Info must not stay queued for
  // GetInfo.
  m->OnInfo = nullptr;
  PostInfo(10);
  P::ProcessQueue(*m);
  EXPECT_FALSE(m->HasInfo());
}

TEST_F(ManagerDispatch, AnInfoRecordWithoutALineIsHarmless) {
  // A bare mqc_Info record has no text: OnInfo still fires once, and GetInfo yields nothing.
  P::Post(*m, NewManagerQueueRecord(mqc_Info));
  P::ProcessQueue(*m);
  EXPECT_EQ(1, infoCalls);
  EXPECT_TRUE(lines.empty());
}

TEST_F(ManagerDispatch, ChannelRadioControlChangesTheSwitches) {
  struct Case {
    int action;
    bool pttBefore, cosDisabledBefore;
    bool ptt, cosDisabled;
  };
  // Each row gives the action placed in mqr_Int1, the switch states before it and the expected
  // states after; actions 1 and 99 leave the switches as they were, for example 99 keeps both
  // false.
  const Case cases[] = {
      {65, false, false, true, false},  {66, true, true, true, false},    {67, false, true, true, false},
      {129, true, false, false, false}, {130, true, false, true, true},   {131, true, false, false, true},
      {1, true, true, true, true},      {99, false, false, false, false},
  };
  for (const Case& c : cases) {
    // Both switches are set afresh for each row, so no case depends on what the previous action
    // left behind.
    m->SetPttEnabled(c.pttBefore);
    m->SetCosDisabled(c.cosDisabledBefore);
    auto r = NewManagerQueueRecord(mqc_ChannelRadioControl);
    r->mqr_Int1 = c.action;
    P::Post(*m, std::move(r));
    P::ProcessQueue(*m);
    EXPECT_EQ(c.ptt, m->PttEnabled()) << c.action;
    EXPECT_EQ(c.cosDisabled, m->CosDisabled()) << c.action;
  }
}

TEST_F(ManagerDispatch, SimpleDeliveriesCarryTheirValues) {
  std::vector<std::string> got;
  m->OnManagerConnecting = [&](const UnicodeString& a, int32_t p) {
    got.push_back("mc " + UnicodeStrToUtf8(a) + ":" + std::to_string(p));
  };
  m->OnProxyConnecting = [&](TQEVProxyType t, const UnicodeString& a, int32_t p) {
    got.push_back("pc " + std::to_string(t) + " " + UnicodeStrToUtf8(a) + ":" + std::to_string(p));
  };
  m->OnServerVerify = [&](TQEVCheckedServerType t, const UnicodeString& a, int32_t p, bool ok, const UnicodeString& d) {
    got.push_back("sv " + std::to_string(t) + " " + UnicodeStrToUtf8(a) + ":" + std::to_string(p) + " " +
                  (ok ? "ok " : "bad ") + UnicodeStrToUtf8(d));
  };
  m->OnManagerStaticPassRequested = [&](const UnicodeString& t) { got.push_back("static " + UnicodeStrToUtf8(t)); };
  m->OnManagerDynamicPassRequested = [&](const UnicodeString& t) { got.push_back("dyn " + UnicodeStrToUtf8(t)); };
  m->OnLoggedIn1 = [&](TQEVClientPrivilege p) { got.push_back("li1 " + std::to_string(p)); };
  m->OnUnknownMarker = [&](uint8_t b) { got.push_back("um " + std::to_string(b)); };
  m->OnNetworksArray = [&](TTuqTick32 t) { got.push_back("nets " + std::to_string(t)); };
  m->OnPlayedBlocks = [&](int32_t n) { got.push_back("played " + std::to_string(n)); };

  // Fills every field a handler might read, so each delivery below shows which of them its handler
  // takes.
  auto post = [&](TQEVCLIManagerQueueCommand c, int32_t i1, int32_t i2, const char16_t* u1, const char16_t* u2,
                  bool b) {
    auto r = NewManagerQueueRecord(c);
    r->mqr_Int1 = i1;
    r->mqr_Int2 = i2;
    r->mqr_Uni1 = u1;
    r->mqr_Uni2 = u2;
    r->mqr_Bool1 = b;
    P::Post(*m, std::move(r));
  };
  post(mqc_DynPass_ManagerConnecting, 10025, 0, u"sm.example", u"", false);
  post(mqc_ProtoOut_ProxyConnecting, QEV_PROXY_TYPE_SOCKS5, 1080, u"proxy", u"", false);
  post(mqc_Checker_Verify, fcst_MAIN, 7000, u"main", u"dbg", true);
  // Same record code, two handlers: mqr_Bool1 true reaches OnManagerStaticPassRequested and false
  // reaches OnManagerDynamicPassRequested.
  post(mqc_DynPass_PasswordRequested, 0, 0, u"IG:x", u"", true);
  post(mqc_DynPass_PasswordRequested, 0, 0, u"DP:y", u"", false);
  post(mqc_ProtoOut_LoggedIn1, clpr_ADMIN, 0, u"", u"", false);
  post(mqc_ProtoOut_UnknownMarker, 0x99, 0, u"", u"", false);
  post(mqc_ProtoOut_NetworksArray, 1234, 0, u"", u"", false);
  post(mqc_Audio_PlayedBlocks, 17, 0, u"", u"", false);
  // The manager is not connected in this fixture, so this record must add nothing to got.
  post(mqc_ProtoOut_Handshaked, 1, 2, u"not while disconnected", u"", false);
  P::ProcessQueue(*m);
  // One pass delivers the records in posting order; the marker byte 0x99 arrives as 153.
  const std::vector<std::string> want = {"mc sm.example:10025",
                                         "pc " + std::to_string(QEV_PROXY_TYPE_SOCKS5) + " proxy:1080",
                                         "sv 0 main:7000 ok dbg",
                                         "static IG:x",
                                         "dyn DP:y",
                                         "li1 " + std::to_string(clpr_ADMIN),
                                         "um 153",
                                         "nets 1234",
                                         "played 17"};
  EXPECT_EQ(want, got);
}

TEST_F(ManagerDispatch, ChannelRequestsNeedingTheServerNeverReachItWhileDisconnected) {
  // No command thread here: the answer is dropped, and nothing is queued for
  // the protocol or left behind.
  for (auto c : {mqc_GetListOfClientsToChannel, mqc_ChannelNotice, mqc_ChannelModeTalk}) {
    P::Post(*m, NewManagerQueueRecord(c));
    P::ProcessQueue(*m);
  }
  // The queue exposed by the test peer is empty after the three requests, and no error line was
  // logged for any of them.
  EXPECT_EQ(0, P::Queue(*m).Count());
  EXPECT_TRUE(lines.empty());
}

// Non-empty passwords reach both handlers as "***", while an empty one is passed on empty.
TEST_F(ManagerDispatch, PasswordsReachTheOwnerMasked) {
  std::vector<UnicodeString> shown;
  m->OnServerAnswerWrong = [&](TQEVPasswordCycle c, const UnicodeString& pw, const UnicodeString& text) {
    EXPECT_EQ(dpc_DynEMailOnly, c);
    EXPECT_EQ(u"bad", text);
    shown.push_back(pw);
  };
  m->OnManagerWrongStaticPassword = [&](const UnicodeString& pw) { shown.push_back(pw); };
  P::DeliverServerAnswerWrong(*m, u"s3cret");
  P::DeliverManagerWrongStaticPassword(*m, u"0ther");
  P::DeliverServerAnswerWrong(*m, u"");
  EXPECT_EQ((std::vector<UnicodeString>{u"***", u"***", u""}), shown);
}

}  // namespace
}  // namespace qev
