// The manager's queue in lanes: the owner's requests apart and served first,
// the network's repeated reports merged into the one that waits.
#include "engine/tuq_qev_cli_mngr_lanes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/mngr_test_util.h"

namespace qev {
namespace {

using mngrtest::MakeManager;
using mngrtest::TConfig;
using P = TQEVManagerTestPeer;

TQEVCLIManagerQueueRecordPtr Record(TQEVCLIManagerQueueCommand aCmd, int32_t aInt1 = 0) {
  auto r = NewManagerQueueRecord(aCmd);
  r->mqr_Int1 = aInt1;
  return r;
}

TEST(ManagerLanes, EachCodeHasItsLaneAndItsMerging) {
  struct TCase {
    TQEVCLIManagerQueueCommand code;
    bool owner;
    TQEVQueueMerge merge;
  };
  const TCase cases[] = {
      // The owner's requests and the command channel's.
      {mqc_TxRequest, true, mqm_None},
      {mqc_ProtoIn_TxStop, true, mqm_None},
      {mqc_Cmd_WorkMode, true, mqm_None},
      {mqc_Cmd_LocalMute, true, mqm_None},
      {mqc_ChannelCarrier, true, mqm_None},
      {mqc_ChannelNetworks, true, mqm_None},
      {mqc_GetListOfClientsToChannel, true, mqm_None},
      {mqc_AnswerToChannelWithText, true, mqm_None},
      {mqc_AcceptPeerCommand, true, mqm_None},
      {mqc_ReopenLog, true, mqm_None},
      // Reports of a session's steps each stand.
      {mqc_ProtoOut_Disconnected, false, mqm_None},
      {mqc_ProtoOut_TxApproved, false, mqm_None},
      {mqc_Audio_CaptMax, false, mqm_None},
      {mqc_ProtoOut_MessageFromServer, false, mqm_Latest},
      // What a remote party repeats at its own pace.
      {mqc_ProtoOut_RxQueue, false, mqm_Latest},
      {mqc_ProtoOut_BlocksArray, false, mqm_Latest},
      {mqc_ProtoOut_NetworksArray, false, mqm_Latest},
      {mqc_ProtoOut_NoticesArray, false, mqm_Latest},
      {mqc_ProtoOut_ModesArray, false, mqm_Latest},
      {mqc_ProtoOut_KeepAlive, false, mqm_Latest},
      {mqc_ProtoOut_BufferPoolUnderflow, false, mqm_Latest},
      {mqc_Audio_PoolUnderflow, false, mqm_Latest},
      {mqc_ProtoOut_TxNotApproved, false, mqm_Latest},
      {mqc_Info, false, mqm_Latest},
      {mqc_ProtoOut_RxSkipTime, false, mqm_Sum},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(ManagerQueueCommandName(c.code));
    EXPECT_EQ(c.owner, IsOwnerLaneCommand(c.code));
    EXPECT_EQ(c.merge, ManagerQueueMerge(c.code));
  }
}

// However many reports of one kind come while one waits, the queue holds
// one record that says the latest value and how many it stands for; the
// next report after it was taken queues again.
TEST(ManagerLanes, RepeatedReportsWaitOnceAndCountTheRest) {
  TQEVCLIManagerLanes q;
  EXPECT_TRUE(q.Post(Record(mqc_ProtoOut_BlocksArray, 0)));
  for (int i = 1; i < 100000; ++i) EXPECT_FALSE(q.Post(Record(mqc_ProtoOut_BlocksArray, i)));
  EXPECT_TRUE(q.Post(Record(mqc_ProtoOut_RxSkipTime, 40)));
  for (int i = 0; i < 9; ++i) q.Post(Record(mqc_ProtoOut_RxSkipTime, 40));
  EXPECT_EQ(2, q.WorkerCount());
  TQEVCLIManagerQueueRecordPtr got[4];
  ASSERT_EQ(2, q.PullWorker(got, 4));
  EXPECT_EQ(mqc_ProtoOut_BlocksArray, got[0]->mqr_Cmd);
  EXPECT_EQ(99999, got[0]->mqr_Int1);
  EXPECT_EQ(100000, got[0]->mqr_Reports);
  EXPECT_EQ(400, got[1]->mqr_Int1);  // the skipped times added up
  EXPECT_EQ(10, got[1]->mqr_Reports);
  EXPECT_TRUE(q.Post(Record(mqc_ProtoOut_BlocksArray, 7)));
  ASSERT_EQ(1, q.PullWorker(got, 4));
  EXPECT_EQ(1, got[0]->mqr_Reports);
  const TQEVCLIManagerLanes::TStats s = q.Stats();
  EXPECT_EQ(99999 + 9, s.Merged);
  EXPECT_EQ(2, s.WorkerHighWater);
  EXPECT_EQ(0, s.OwnerHighWater);
}

// Producers on many threads, one consumer: every record that stands on its
// own arrives once, and the merged ones account for every report.
TEST(ManagerLanes, ThreadsPostWhileTheManagerPulls) {
  TQEVCLIManagerLanes q;
  constexpr int kThreads = 4, kEach = 20000;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        q.Post(Record(i % 2 ? mqc_ProtoOut_RxQueue : mqc_Checker_Verify, t));
        if (i % 1000 == 0) q.Post(Record(mqc_Cmd_Hour));
      }
      --running;
    });
  int64_t plain = 0, reports = 0, owner = 0;
  TQEVCLIManagerQueueRecordPtr batch[32];
  for (;;) {
    const bool last = running.load() == 0;
    const int32_t o = q.PullOwner(batch, 32);
    owner += o;
    for (int32_t i = 0; i < o; ++i) batch[i].reset();
    const int32_t n = q.PullWorker(batch, 32);
    for (int32_t i = 0; i < n; ++i) {
      if (batch[i]->mqr_Cmd == mqc_Checker_Verify)
        ++plain;
      else
        reports += batch[i]->mqr_Reports;
      batch[i].reset();
    }
    if (last && n == 0 && o == 0) break;
    if (n == 0) std::this_thread::yield();
  }
  for (auto& t : posters) t.join();
  EXPECT_EQ(kThreads * kEach / 2, plain);
  EXPECT_EQ(kThreads * kEach / 2, reports);
  EXPECT_EQ(kThreads * kEach / 1000, owner);
  EXPECT_EQ(0, q.Count());
}

class ManagerOwnerFirst : public ::testing::Test {
 protected:
  void SetUp() override {
    m = MakeManager(MNGR_FLAG_NO_AUDIO, cfg, owner);
    m->OnServerVerify = [this](TQEVCheckedServerType, const UnicodeString&, int32_t, bool, const UnicodeString&) {
      order += 'v';
      if (++reports == 3) m->SetWorkMode(true);  // asked while the reports are handled
    };
    m->OnWorkModeChanged = [this](bool) { order += 'w'; };
  }

  TQEVConsoleOwnerDispatcher owner;
  TConfig cfg;
  std::unique_ptr<TQEVManager> m;
  std::string order;
  int reports = 0;
};

// A request of the owner goes before every report waiting, and one made
// while a batch of reports is handled goes before the next report.
TEST_F(ManagerOwnerFirst, TheOwnersRequestGoesBeforeTheBacklog) {
  for (int i = 0; i < 1000; ++i) P::Post(*m, NewManagerQueueRecord(mqc_Checker_Verify));
  m->SetLocalMuteMode(flmm_MuteAll);
  m->SetWorkMode(false);
  m->SetWorkMode(true);
  m->SetWorkMode(false);
  P::ProcessQueue(*m);
  // Two changes of work mode from the first requests (the first asked for
  // no change), the reports, the one asked in between.
  ASSERT_GE(order.size(), 5u);
  EXPECT_EQ("wwvvv", order.substr(0, 5));
  EXPECT_EQ('w', order[5]) << order.substr(0, 10);
  EXPECT_EQ(flmm_MuteAll, m->LocalMuteMode());
  while (P::ProcessQueue(*m)) {
  }
  EXPECT_EQ(1000 + 3, static_cast<int>(order.size()));
  EXPECT_LE(m->QueueStats().OwnerHighWater, 4);
}

}  // namespace
}  // namespace qev
