#include "net/tuq_qev_qflat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "lib/tuq_convert.h"

namespace qev {
namespace {

class FlatQueue : public testing::Test {
 protected:
  TTuqPoolBuffers pool{640, 64};
  void SetUp() override { pool.SetOwnershipCheck(true); }
  void TearDown() override {
    EXPECT_EQ(pool.CanGetBuffersFromPool(), 64u) << "a block leaked";
    EXPECT_EQ(pool.BadReturns(), 0u);
  }
  static TQEVClientRec Talker(const char16_t* aId) {
    TQEVClientRec r;
    r.cr_ClientIdU = aId;
    r.cr_CallsignOpname = u"R1ABC Op";
    r.cr_CacheCounter = 77;
    r.cr_Muted = true;
    return r;
  }
};

TEST_F(FlatQueue, CapacityZeroRefusesEverything) {
  TQEVQueueFlat q(-5, pool);
  EXPECT_EQ(q.Capacity(), 0);
  EXPECT_FALSE(q.AddRxStarted(Talker(u"1")));
  EXPECT_FALSE(q.AddRxStop(1, 2, 3, 4));
  auto block = pool.AcquireBlock();
  EXPECT_FALSE(q.AddRxData(std::move(block)));
  EXPECT_TRUE(block);  // still the caller's
  EXPECT_FALSE(q.AddClients(std::make_shared<const TQEVClientsArray>(2)));
  int32_t run = -1;
  EXPECT_EQ(q.PeekCommand(run), nullptr);
  EXPECT_EQ(run, 0);
  q.SkipCommands(3);
  q.ClearFirstPlayInfo();
}

TEST_F(FlatQueue, PeekRunsAndTakingHandsOverOwnership) {
  TQEVQueueFlat q(8, pool);
  ASSERT_TRUE(q.AddRxStarted(Talker(u"42")));
  ASSERT_TRUE(q.AddRxData(pool.AcquireBlock()));
  ASSERT_TRUE(q.AddRxData(pool.AcquireBlock()));
  ASSERT_TRUE(q.AddRxStop(1000, 960, 50, 49));
  EXPECT_EQ(q.UsedCount(), 4);
  EXPECT_EQ(q.FreeCount(), 4);
  EXPECT_EQ(q.PlayStartCnt(), 1);
  EXPECT_EQ(q.PlayStopCnt(), 1);
  EXPECT_EQ(pool.CanGetBuffersFromPool(), 62u);

  int32_t run = 0;
  const TQEVQueueFlatCmd* head = q.PeekCommand(run);
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->CommandCode, QCMD_PLAY_START);
  EXPECT_EQ(run, 1);
  EXPECT_EQ(q.PeekFirstRxStart(), head);
  TQEVProtocolStatistic stat;
  ASSERT_TRUE(q.GetFirstPlayStopStat(stat));
  EXPECT_EQ(stat.prstat_TotalTicks, 1000u);
  EXPECT_EQ(stat.prstat_Waits, 49u);

  TQEVQueueFlatCmd cmd;
  ASSERT_TRUE(q.GetCommand(cmd));
  EXPECT_EQ(cmd.CommandCode, QCMD_PLAY_START);
  EXPECT_EQ(cmd.RxStartedRec.cr_ClientIdU, u"42");
  EXPECT_TRUE(cmd.RxStartedRec.cr_Muted);
  EXPECT_EQ(cmd.RxStartedRec.cr_CacheCounter, 0u);
  EXPECT_EQ(q.PlayStartCnt(), 0);
  head = q.PeekCommand(run);
  EXPECT_EQ(head->CommandCode, QCMD_PLAY_DATA);
  EXPECT_EQ(run, 2);

  TQEVQueueFlatCmd two[2];
  EXPECT_EQ(q.GetCommands(two, 2), 2);
  EXPECT_TRUE(two[0].RxData.Data && two[1].RxData.Data);
  EXPECT_EQ(pool.CanGetBuffersFromPool(), 62u);  // now owned by the taker
  two[0] = TQEVQueueFlatCmd{};
  two[1] = TQEVQueueFlatCmd{};
  EXPECT_EQ(pool.CanGetBuffersFromPool(), 64u);
  ASSERT_TRUE(q.GetCommand(cmd));
  EXPECT_EQ(cmd.CommandCode, QCMD_PLAY_STOP);
  EXPECT_EQ(q.PlayStopCnt(), 0);
  EXPECT_FALSE(q.GetCommand(cmd));
  EXPECT_STREQ(QueueCommandName(QCMD_CLIENTSLIST), "CLIENT_LIST");
  EXPECT_STREQ(QueueCommandName(QCMD_NONE), "NONE");
}

TEST_F(FlatQueue, FullRingLeavesTheBlockWithTheCallerAndWraps) {
  TQEVQueueFlat q(3, pool);
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(q.AddRxData(pool.AcquireBlock()));
    ASSERT_TRUE(q.AddClients(std::make_shared<const TQEVClientsArray>(TQEVClientsArray{Talker(u"a"), Talker(u"b")})));
    ASSERT_TRUE(q.AddRxData(pool.AcquireBlock()));
    auto extra = pool.AcquireBlock();
    EXPECT_FALSE(q.AddRxData(std::move(extra)));
    EXPECT_TRUE(extra);
    void* raw = extra.Release();
    EXPECT_FALSE(q.AddRxData(raw));  // the raw form keeps it with the caller too
    pool.ReturnBufferToPool(raw);
    TQEVQueueFlatCmd cmd;
    ASSERT_TRUE(q.GetCommand(cmd));
    ASSERT_TRUE(q.GetCommand(cmd));
    EXPECT_EQ(cmd.CommandCode, QCMD_CLIENTSLIST);
    EXPECT_EQ(cmd.List.Clients->size(), 2u);
    q.SkipCommands(1);
  }
}

// Only the newest list matters: one still queued is replaced in its place,
// a taken one is not, and no list is copied.
TEST_F(FlatQueue, AQueuedClientListIsReplacedNotAddedTo) {
  TQEVQueueFlat q(8, pool);
  TQEVClientsSnapshot first = std::make_shared<const TQEVClientsArray>(1);
  const std::weak_ptr<const TQEVClientsArray> gone = first;
  ASSERT_TRUE(q.AddRxData(pool.AcquireBlock()));
  ASSERT_TRUE(q.AddClients(std::move(first)));
  ASSERT_TRUE(q.AddRxStop(1, 2, 3, 4));
  const TQEVClientsSnapshot newest = std::make_shared<const TQEVClientsArray>(2);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(q.AddClients(std::make_shared<const TQEVClientsArray>(3)));
  ASSERT_TRUE(q.AddClients(newest));
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(q.UsedCount(), 3);
  TQEVQueueFlatCmd cmd[3];
  ASSERT_EQ(q.GetCommands(cmd, 3), 3);
  EXPECT_EQ(cmd[0].CommandCode, QCMD_PLAY_DATA);
  EXPECT_EQ(cmd[1].CommandCode, QCMD_CLIENTSLIST);
  EXPECT_EQ(cmd[1].List.Clients, newest);
  EXPECT_EQ(cmd[2].CommandCode, QCMD_PLAY_STOP);
  // Taken, it is no longer replaced: the next list is a command of its own.
  ASSERT_TRUE(q.AddClients(std::make_shared<const TQEVClientsArray>(4)));
  EXPECT_EQ(cmd[1].List.Clients, newest);
  EXPECT_EQ(q.UsedCount(), 1);
  q.Clear();
}

TEST_F(FlatQueue, ClearFirstPlayInfoNeutralisesUpToTheFirstStop) {
  TQEVQueueFlat q(10, pool);
  q.AddRxData(pool.AcquireBlock());
  q.AddClients(std::make_shared<const TQEVClientsArray>(1));
  q.AddRxStop(1, 2, 3, 4);
  q.AddRxStarted(Talker(u"7"));
  q.AddRxData(pool.AcquireBlock());
  q.ClearFirstPlayInfo();
  EXPECT_EQ(q.UsedCount(), 5);
  EXPECT_EQ(q.PlayStopCnt(), 0);
  EXPECT_EQ(q.PlayStartCnt(), 1);
  EXPECT_EQ(pool.CanGetBuffersFromPool(), 63u);
  const TQEVQueueFlatCmd* view[5];
  ASSERT_EQ(q.PeekCommands(view, 9), 5);
  EXPECT_EQ(view[0]->CommandCode, QCMD_NONE);
  EXPECT_EQ(view[1]->CommandCode, QCMD_CLIENTSLIST);
  EXPECT_EQ(view[2]->CommandCode, QCMD_NONE);
  EXPECT_EQ(view[3]->CommandCode, QCMD_PLAY_START);
  EXPECT_EQ(view[3]->RxStartedRec.cr_ClientIdU, u"7");
  TQEVQueueFlatCmd cmd;
  ASSERT_TRUE(q.GetCommand(cmd));
  EXPECT_EQ(cmd.CommandCode, QCMD_NONE);
  // Skipping never drops more than is queued.
  q.SkipCommands(50);
  EXPECT_EQ(q.UsedCount(), 0);
  EXPECT_EQ(q.PlayStartCnt(), 0);
}

TEST_F(FlatQueue, SkipClearAndDestructionReturnEveryBlock) {
  {
    TQEVQueueFlat q(1500, pool);
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(q.AddRxData(pool.AcquireBlock()));
    q.AddRxStop(0, 0, 0, 0);
    EXPECT_EQ(pool.CanGetBuffersFromPool(), 4u);
    q.SkipCommands(3);
    EXPECT_EQ(pool.CanGetBuffersFromPool(), 7u);
    q.Clear();
    EXPECT_EQ(pool.CanGetBuffersFromPool(), 64u);
    EXPECT_EQ(q.PlayStopCnt(), 0);
    for (int i = 0; i < 10; ++i) q.AddRxData(pool.AcquireBlock());
  }
}

// One member keying up and down faster than anything is taken: a start is
// taken only with room for its stop, so every start in the queue has its
// stop behind it, in order, and the receptions that do not fit are refused
// whole (their data and stop are not offered).
TEST_F(FlatQueue, KeyFlipsNeverLeaveAStartWithoutItsStop) {
  TQEVQueueFlat q(10, pool);
  int refused = 0;
  for (int cycle = 0; cycle < 20; ++cycle) {
    if (!q.AddRxStarted(Talker(u"k"))) {
      ++refused;
      continue;
    }
    q.AddRxData(pool.AcquireBlock());  // may be refused: the stop's room stays
    ASSERT_TRUE(q.AddRxStop(1, 2, 3, 4)) << cycle;
  }
  EXPECT_GT(refused, 0);
  EXPECT_EQ(q.PlayStartCnt(), q.PlayStopCnt());
  TQEVQueueFlatCmd cmd;
  bool open = false;
  while (q.GetCommand(cmd)) {
    if (cmd.CommandCode == QCMD_PLAY_START) {
      EXPECT_FALSE(open);
      open = true;
    } else if (cmd.CommandCode == QCMD_PLAY_STOP) {
      EXPECT_TRUE(open);
      open = false;
    }
    cmd = TQEVQueueFlatCmd{};
  }
  EXPECT_FALSE(open);
  // A client list never takes the stop's room either.
  ASSERT_TRUE(q.AddRxStarted(Talker(u"k")));
  for (int i = 0; i < 8; ++i) q.AddRxData(pool.AcquireBlock());
  EXPECT_FALSE(q.AddClients(std::make_shared<const TQEVClientsArray>(1)));
  EXPECT_TRUE(q.AddRxStop(0, 0, 0, 0));
  EXPECT_EQ(q.FreeCount(), 0);
}

// Members keying up and down faster than real time: whole receptions pile
// up behind the one playing. While the sound they hold is past the bound,
// the oldest are dropped whole, counted; what real talks leave waiting (the
// lead's worth, however many short ones), the newest whole one, a reception
// still open, the start the manager may be looking at (the head), client
// lists and the order of what is left stay. Sent as receptions "<id><blocks>":
// "p" one whose start the manager took, "o" one still open, "L" a client
// list inside the next one; what is left as "<id" a start, "." a block,
// ">" a stop.
TEST_F(FlatQueue, StaleWholeReceptionsAreDroppedOldestFirst) {
  constexpr int32_t kMaxBlocks = 4;
  struct TCase {
    const char* Name;
    const char* Sent;
    int Dropped;
    const char* Left;
  };
  const TCase cases[] = {
      {"talks in turn at real time", "p3a2b2", 0, "...><a..><b..>"},
      {"short talks within the bound all stay", "p2a1b1c1e1", 0, "..><a.><b.><c.><e.>"},
      {"a backlog just over the bound loses its oldest", "p2a1b1c1e1f1", 1, "..><b.><c.><e.><f.>"},
      {"key flips behind one playing", "p1a1b1c1e1f1g1h1i1", 4, ".><f.><g.><h.><i.>"},
      {"short ones go for a longer newest", "p1a1b1c1e3", 2, ".><c.><e...>"},
      {"the newest stays however long", "p1a1b9", 1, ".><b.........>"},
      {"nothing playing: the head is kept", "a3b3c3", 1, "<a...><c...>"},
      {"a talk still open is neither counted nor dropped", "p1a2b2c2o5", 1, ".><b..><c..><o....."},
      {"a client list stays in place", "p1La2b2c2", 1, ".>L<b..><c..>"},
      {"one waiting is never dropped", "a9", 0, "<a.........>"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // A ring whose head has moved on, so what is kept wraps round.
    TQEVQueueFlat q(32, pool);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(q.AddRxData(pool.AcquireBlock()));
    q.SkipCommands(20);
    int dropped = 0;
    bool list = false;
    for (const char* k = c.Sent; *k; ++k) {
      if (*k == 'L') {
        list = true;
        continue;
      }
      const char16_t id[2] = {static_cast<char16_t>(*k), 0};
      const int blocks = *++k - '0';
      ASSERT_TRUE(q.AddRxStarted(Talker(id)));
      if (*id == u'p') {
        TQEVQueueFlatCmd taken;
        ASSERT_TRUE(q.GetCommand(taken));
      }
      for (int b = 0; b < blocks; ++b) {
        ASSERT_TRUE(q.AddRxData(pool.AcquireBlock()));
        if (list) {
          ASSERT_TRUE(q.AddClients(std::make_shared<const TQEVClientsArray>(1)));
          list = false;
        }
      }
      if (*id == u'o') {
        EXPECT_EQ(q.DropStaleReceptions(kMaxBlocks), 0);  // only a stop drops
        continue;
      }
      ASSERT_TRUE(q.AddRxStop(1, 2, 3, 4));
      dropped += q.DropStaleReceptions(kMaxBlocks);
    }
    EXPECT_EQ(dropped, c.Dropped);
    std::string left;
    TQEVQueueFlatCmd cmd;
    while (q.GetCommand(cmd)) {
      switch (cmd.CommandCode) {
        case QCMD_PLAY_START: left += "<" + UnicodeStrToUtf8(cmd.RxStartedRec.cr_ClientIdU); break;
        case QCMD_PLAY_DATA: left += "."; break;
        case QCMD_PLAY_STOP: left += ">"; break;
        case QCMD_CLIENTSLIST: left += "L"; break;
        default: break;
      }
      cmd = TQEVQueueFlatCmd{};
    }
    EXPECT_EQ(left, c.Left);
    EXPECT_EQ(q.PlayStartCnt(), 0);
    EXPECT_EQ(q.PlayStopCnt(), 0);
    EXPECT_EQ(pool.CanGetBuffersFromPool(), 64u) << "a dropped block was not returned";
  }
}

// Key flips dropped while the manager takes, as the two threads do in the
// client: the head the manager looks at, and the run it counted behind it,
// are what it then takes; every reception arrives whole and in order or
// not at all.
TEST_F(FlatQueue, StaleReceptionsDroppedWhileTheManagerTakes) {
  TQEVQueueFlat q(16, pool);
  constexpr int kFlips = 3000;
  std::atomic<bool> done{false};
  std::atomic<int> dropped{0};
  int refused = 0;
  std::thread producer([&] {
    for (int t = 0; t < kFlips; ++t) {
      const char16_t id[2] = {static_cast<char16_t>(u'a' + t % 26), 0};
      if (!q.AddRxStarted(Talker(id))) {
        ++refused;
        continue;
      }
      auto block = pool.TryAcquireBlock();
      if (block) {
        block.Samples()[0] = static_cast<int16_t>(t % 26);
        q.AddRxData(std::move(block));
      }
      EXPECT_TRUE(q.AddRxStop(1, 0, 0, 0));
      dropped += q.DropStaleReceptions(2);  // blocks: a few flips wait
    }
    done = true;
  });
  int starts = 0, stops = 0;
  int16_t open = -1;
  while (!done || q.UsedCount() > 0) {
    // Now and then the manager is busy until the flips pile up.
    if (open == -1 && starts % 100 == 99) {
      const int before = dropped;
      while (!done && dropped == before) std::this_thread::yield();
    }
    int32_t run = 0;
    const TQEVQueueFlatCmd* head = q.PeekCommand(run);
    if (!head) {
      std::this_thread::yield();
      continue;
    }
    const TQEVQueueCommandType code = head->CommandCode;
    TQEVQueueFlatCmd cmd[8];
    const int n = q.GetCommands(cmd, std::min(run, 8));
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(cmd[i].CommandCode, code) << "the run changed under the taker";
      switch (code) {
        case QCMD_PLAY_START:
          ASSERT_EQ(open, -1) << "a start before the last one's stop";
          open = static_cast<int16_t>(cmd[i].RxStartedRec.cr_ClientIdU[0] - u'a');
          ++starts;
          break;
        case QCMD_PLAY_DATA: ASSERT_EQ(cmd[i].RxData.Data.Samples()[0], open); break;
        case QCMD_PLAY_STOP:
          ASSERT_NE(open, -1) << "a stop without its start";
          open = -1;
          ++stops;
          break;
        default: break;
      }
    }
  }
  producer.join();
  EXPECT_EQ(starts, stops);
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(starts + dropped + refused, kFlips);
}

// One producer (the protocol) and one consumer (the manager), as in the client.
TEST_F(FlatQueue, ProducerAndConsumerThreads) {
  TQEVQueueFlat q(16, pool);
  constexpr int kTransmissions = 200, kBlocks = 20;
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (int t = 0; t < kTransmissions; ++t) {
      while (!q.AddRxStarted(Talker(u"x"))) std::this_thread::yield();
      for (int b = 0; b < kBlocks; ++b) {
        auto block = pool.TryAcquireBlock();
        while (!block) {
          std::this_thread::yield();
          block = pool.TryAcquireBlock();
        }
        block.Samples()[0] = static_cast<int16_t>(b);
        while (!q.AddRxData(std::move(block))) std::this_thread::yield();
      }
      while (!q.AddRxStop(t, 0, 0, 0)) std::this_thread::yield();
    }
    done = true;
  });
  int starts = 0, stops = 0, data = 0, expectNext = 0;
  TQEVQueueFlatCmd cmd[8];
  while (!done || q.UsedCount() > 0) {
    if (q.PlayStopCnt() > 3) q.ClearFirstPlayInfo();  // the manager's overload path
    const int n = q.GetCommands(cmd, 8);
    for (int i = 0; i < n; ++i) {
      switch (cmd[i].CommandCode) {
        case QCMD_PLAY_START: ++starts; expectNext = 0; break;
        case QCMD_PLAY_STOP: ++stops; break;
        case QCMD_PLAY_DATA:
          EXPECT_EQ(cmd[i].RxData.Data.Samples()[0], expectNext++);
          ++data;
          break;
        default: break;
      }
      cmd[i] = TQEVQueueFlatCmd{};
    }
    if (n == 0) std::this_thread::yield();
  }
  producer.join();
  EXPECT_LE(starts, kTransmissions);
  EXPECT_LE(stops, kTransmissions);
  EXPECT_LE(data, kTransmissions * kBlocks);
  EXPECT_EQ(q.PlayStartCnt(), 0);
  EXPECT_EQ(q.PlayStopCnt(), 0);
}

}  // namespace
}  // namespace qev
