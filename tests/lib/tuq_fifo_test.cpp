/*
 * Tests the pointer FIFOs, which store elements in chained blocks of a fixed capacity and release
 * a block once it is emptied. The typed suite runs the shared behaviour on both the locked and the
 * unlocked class: order across blocks, array pulls, Clear and the deleter. Further tests cover
 * capacity limits, memory accounting, the locked class's KeepLast, Skip and PushDataArray, and a
 * DeleteData that calls back into its FIFO. The unique_ptr and string wrappers are tested for
 * ownership. A multithreaded stress test checks per-producer order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "lib/tuq_fifo_ts.h"
#include "lib/tuq_fifo_unsafe.h"

namespace qev {
namespace {

// Small integers pass as pointers so that distinct non-null tags can be pushed without allocating;
// they are never dereferenced.
void* P(uintptr_t v) { return reinterpret_cast<void*>(v); }
uintptr_t V(void* p) { return reinterpret_cast<uintptr_t>(p); }

// Records every element that reaches DeleteData, in order.
template <class Base>
class TRecordingFifo : public Base {
 public:
  // The sink is not owned and must outlive the FIFO, because destruction still calls DeleteData.
  explicit TRecordingFifo(int32_t capacity, std::vector<uintptr_t>* sink) : Base(capacity), f_Sink(sink) {}
  // Clear runs here while the object is still the derived type. Once the base destructor runs, a
  // virtual call would no longer reach this DeleteData.
  ~TRecordingFifo() override { this->Clear(); }
  void DeleteData(void* aData) override { f_Sink->push_back(V(aData)); }

 private:
  std::vector<uintptr_t>* f_Sink;
};

template <class Fifo>
class FifoBoth : public ::testing::Test {};
using FifoTypes = ::testing::Types<TFifoThreadSafe, TFifoThreadUnSafe>;
TYPED_TEST_SUITE(FifoBoth, FifoTypes);

TYPED_TEST(FifoBoth, ChainsBlocksAndKeepsOrder) {
  // Any requested capacity below 16 is raised to 16; 5, 0 and -1 all become 16.
  TypeParam fifo(5);
  EXPECT_EQ(fifo.BlockCapacity(), 16);
  // The 17th element does not fit in a 16-slot block, so a second block is chained.
  for (uintptr_t i = 1; i <= 17; ++i) fifo.PushData(P(i));
  EXPECT_EQ(fifo.Count(), 17);
  EXPECT_EQ(fifo.BlockCount(), 2);
  EXPECT_EQ(V(fifo.PeekData()), 1u);
  for (uintptr_t i = 1; i <= 17; ++i) {
    void* p = nullptr;
    ASSERT_TRUE(fifo.PullData(p));
    EXPECT_EQ(V(p), i);
    if (i == 16) {
      EXPECT_EQ(fifo.BlockCount(), 1);  // the emptied first block is gone
    }
  }
  // A failed pull leaves the out value as it was, and an empty FIFO still keeps one block.
  void* untouched = P(99);
  EXPECT_FALSE(fifo.PullData(untouched));
  EXPECT_EQ(V(untouched), 99u);
  EXPECT_EQ(fifo.PeekData(), nullptr);
  EXPECT_EQ(fifo.BlockCount(), 1);
  EXPECT_EQ(fifo.Count(), 0);
}

TYPED_TEST(FifoBoth, RingWrapsInsideOneBlock) {
  TypeParam fifo(16);
  uintptr_t next = 1, expected = 1;
  // Each round pushes 11 and pulls 9, so the count rises by 2 per round and 20 are left after 10
  // rounds. The final drain ending at next shows that every value came out once, in push order.
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 11; ++i) fifo.PushData(P(next++));
    for (int i = 0; i < 9; ++i) {
      void* p = nullptr;
      ASSERT_TRUE(fifo.PullData(p));
      ASSERT_EQ(V(p), expected++);
    }
  }
  void* p = nullptr;
  while (fifo.PullData(p)) ASSERT_EQ(V(p), expected++);
  EXPECT_EQ(expected, next);
}

TYPED_TEST(FifoBoth, PullArrayTakesFromTheFirstBlockOnly) {
  TypeParam fifo(16);
  for (uintptr_t i = 1; i <= 20; ++i) fifo.PushData(P(i));
  void* out[32] = {};
  EXPECT_EQ(fifo.PullDataArray(out, 0), 0);
  EXPECT_EQ(fifo.Count(), 20);
  // Although 32 slots are offered, only the 16 in the first block come back; the next call gets
  // the 4 from the second block.
  EXPECT_EQ(fifo.PullDataArray(out, 32), 16);
  EXPECT_EQ(V(out[0]), 1u);
  EXPECT_EQ(V(out[15]), 16u);
  EXPECT_EQ(fifo.PullDataArray(out, 32), 4);
  EXPECT_EQ(V(out[3]), 20u);
  EXPECT_EQ(fifo.PullDataArray(out, 32), 0);
}

TYPED_TEST(FifoBoth, ClearPassesEveryElementToDeleteDataOldestFirst) {
  std::vector<uintptr_t> deleted;
  {
    TRecordingFifo<TypeParam> fifo(16, &deleted);
    // 150 elements fill ten 16-slot blocks. Clear hands them all to DeleteData oldest first and
    // keeps one empty block, and the FIFO stays usable afterwards.
    for (uintptr_t i = 1; i <= 150; ++i) fifo.PushData(P(i));
    fifo.Clear();
    ASSERT_EQ(deleted.size(), 150u);
    for (uintptr_t i = 0; i < 150; ++i) EXPECT_EQ(deleted[i], i + 1);
    EXPECT_EQ(fifo.Count(), 0);
    EXPECT_EQ(fifo.BlockCount(), 1);
    for (uintptr_t i = 1; i <= 3; ++i) fifo.PushData(P(1000 + i));
  }
  // What was left at destruction reached the derived DeleteData as well.
  ASSERT_EQ(deleted.size(), 153u);
  // The three elements pushed after Clear were released at destruction, ending with 1003.
  EXPECT_EQ(deleted.back(), 1003u);
}

TYPED_TEST(FifoBoth, DeleterPolicyReleasesAtDestruction) {
  std::vector<uintptr_t> deleted;
  {
    // The deleter sees only what is still queued at destruction, so element 1, which was pulled,
    // is not passed. That leaves 39 values, from 2 to 40.
    TypeParam fifo(16, [&](void* p) { deleted.push_back(V(p)); });
    for (uintptr_t i = 1; i <= 40; ++i) fifo.PushData(P(i));
    void* p = nullptr;
    ASSERT_TRUE(fifo.PullData(p));  // a pulled element passes to the caller
  }
  ASSERT_EQ(deleted.size(), 39u);
  EXPECT_EQ(deleted.front(), 2u);
  EXPECT_EQ(deleted.back(), 40u);
}

TEST(FifoCapacity, LockedClampsUnlockedHasNoUpperBound) {
  // The locked class clamps capacity to between 16 and 4096, while the unlocked class keeps
  // 100000.
  EXPECT_EQ(TFifoThreadSafe(100000).BlockCapacity(), 4096);
  EXPECT_EQ(TFifoThreadSafe(-1).BlockCapacity(), 16);
  EXPECT_EQ(TFifoThreadSafe(128).BlockCapacity(), 128);
  EXPECT_EQ(TFifoThreadUnSafe(100000).BlockCapacity(), 100000);
  EXPECT_EQ(TFifoThreadUnSafe(0).BlockCapacity(), 16);
  TFifoThreadSafe fifo(16);
  const int64_t one = fifo.GetBlocksMemory();
  EXPECT_GT(one, 16 * static_cast<int64_t>(sizeof(void*)) - 1);
  for (uintptr_t i = 1; i <= 17; ++i) fifo.PushData(P(i));
  // Seventeen elements need a second block, which doubles the reported memory.
  EXPECT_EQ(fifo.GetBlocksMemory(), 2 * one);
}

// The unlocked FIFO tells its blocks' memory as 24 + 4 x capacity bytes each.
TEST(FifoCapacity, UnlockedMemoryUsageCountsEachBlock) {
  TFifoThreadUnSafe fifo(20);
  EXPECT_EQ(fifo.GetFifoMemoryUsage(), 24 + 4 * 20);
  // 41 elements need three 20-slot blocks (20 + 20 + 1). Pulling 20 frees the first block, and
  // Clear keeps one.
  for (uintptr_t i = 1; i <= 41; ++i) fifo.PushData(P(i));
  EXPECT_EQ(fifo.GetFifoMemoryUsage(), 3 * (24 + 4 * 20));
  void* p = nullptr;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(fifo.PullData(p));
  EXPECT_EQ(fifo.GetFifoMemoryUsage(), 2 * (24 + 4 * 20));
  fifo.Clear();
  EXPECT_EQ(fifo.GetFifoMemoryUsage(), 24 + 4 * 20);
}

TEST(FifoLocked, KeepLastAndSkipDiscardOldestFirst) {
  std::vector<uintptr_t> deleted;
  TRecordingFifo<TFifoThreadSafe> fifo(16, &deleted);
  // 40 elements fill three blocks (16 + 16 + 8). KeepLast(5) releases the 35 oldest through
  // DeleteData, so values 36 to 40 remain in one block.
  for (uintptr_t i = 1; i <= 40; ++i) fifo.PushData(P(i));
  EXPECT_EQ(fifo.BlockCount(), 3);
  fifo.KeepLast(5);
  EXPECT_EQ(fifo.Count(), 5);
  EXPECT_EQ(fifo.BlockCount(), 1);
  ASSERT_EQ(deleted.size(), 35u);
  for (uintptr_t i = 0; i < 35; ++i) EXPECT_EQ(deleted[i], i + 1);
  void* out[8];
  ASSERT_EQ(fifo.PullDataArray(out, 8), 5);
  EXPECT_EQ(V(out[0]), 36u);
  EXPECT_EQ(V(out[4]), 40u);

  deleted.clear();
  for (uintptr_t i = 1; i <= 40; ++i) fifo.PushData(P(i));
  // A zero or negative count discards nothing.
  fifo.Skip(0);
  fifo.Skip(-3);
  EXPECT_EQ(fifo.Count(), 40);
  // Skip releases 1 to 30 through DeleteData, leaving 31 at the head.
  fifo.Skip(30);
  EXPECT_EQ(fifo.Count(), 10);
  ASSERT_EQ(deleted.size(), 30u);
  EXPECT_EQ(deleted.back(), 30u);
  EXPECT_EQ(V(fifo.PeekData()), 31u);
  fifo.Skip(100);  // stops when empty
  EXPECT_EQ(fifo.Count(), 0);
  EXPECT_EQ(deleted.size(), 40u);
  // With nothing queued there is nothing to release.
  fifo.KeepLast(3);
  EXPECT_EQ(deleted.size(), 40u);
}

TEST(FifoLocked, PushArrayChainsBlocksInOrder) {
  TFifoThreadSafe fifo(16);
  std::vector<void*> in;
  for (uintptr_t i = 1; i <= 50; ++i) in.push_back(P(i));
  fifo.PushDataArray(in.data(), 0);
  EXPECT_EQ(fifo.Count(), 0);
  // 50 elements in 16-slot blocks make 16 + 16 + 16 + 2, so four blocks.
  fifo.PushDataArray(in.data(), 50);
  EXPECT_EQ(fifo.Count(), 50);
  EXPECT_EQ(fifo.BlockCount(), 4);
  void* p = nullptr;
  for (uintptr_t i = 1; i <= 50; ++i) {
    ASSERT_TRUE(fifo.PullData(p));
    EXPECT_EQ(V(p), i);
  }
}

// A DeleteData that calls back into its own FIFO must not deadlock.
class TReentrantFifo : public TFifoThreadSafe {
 public:
  TReentrantFifo() : TFifoThreadSafe(16) {}
  // Clear is called here for the same reason as in TRecordingFifo: the override must still be
  // reachable.
  ~TReentrantFifo() override { Clear(); }
  // Records Count at each call. Skip(2) on three elements yields {2, 1}, so each element is
  // already out of the FIFO when DeleteData sees it.
  void DeleteData(void*) override { counts.push_back(Count()); }
  std::vector<int32_t> counts;
};

TEST(FifoLocked, DeleteDataMayCallTheSameFifo) {
  TReentrantFifo fifo;
  for (uintptr_t i = 1; i <= 3; ++i) fifo.PushData(P(i));
  fifo.Skip(2);
  EXPECT_EQ(fifo.counts, (std::vector<int32_t>{2, 1}));
}

struct TCounted {
  // Counts live instances across the whole test, so leaks and early destruction both show.
  static inline std::atomic<int> alive{0};
  explicit TCounted(int v) : value(v) { ++alive; }
  ~TCounted() { --alive; }
  int value;
};

TEST(FifoTyped, OwnsItsElementsUntilPulled) {
  {
    TFifoThreadSafeOf<TCounted> fifo(16);
    for (int i = 0; i < 40; ++i) fifo.PushData(std::make_unique<TCounted>(i));
    EXPECT_EQ(TCounted::alive, 40);
    std::unique_ptr<TCounted> one;
    ASSERT_TRUE(fifo.PullData(one));
    EXPECT_EQ(one->value, 0);
    EXPECT_EQ(fifo.PeekData()->value, 1);
    std::unique_ptr<TCounted> batch[20];
    // After one pull, the first block holds values 1 to 15, and the array pull stops at that
    // block's end.
    EXPECT_EQ(fifo.PullDataArray(batch, 20), 15);  // rest of the first block
    EXPECT_EQ(batch[14]->value, 15);
    fifo.Skip(4);
    // Skip destroys values 16 to 19. The 16 pulled objects stay alive in one and batch.
    EXPECT_EQ(TCounted::alive, 40 - 4);
    // Values 20 to 39 remain, and keeping the last 10 leaves 30 at the head.
    fifo.KeepLast(10);
    EXPECT_EQ(fifo.Count(), 10);
    EXPECT_EQ(fifo.PeekData()->value, 30);
  }
  // Leaving the scope destroys the FIFO's leftovers and the pulled objects in one and batch.
  EXPECT_EQ(TCounted::alive, 0);
  {
    TFifoThreadUnSafeOf<TCounted> fifo(16);
    for (int i = 0; i < 20; ++i) fifo.PushData(std::make_unique<TCounted>(i));
    std::unique_ptr<TCounted> first;
    ASSERT_TRUE(fifo.PullData(first));
    EXPECT_EQ(fifo.PeekData()->value, 1);
  }
  EXPECT_EQ(TCounted::alive, 0);
}

TEST(FifoStrings, KeepsItsOwnCopyAndReleasesLeftovers) {
  TFifoStringThreadSafeU fifo(16);
  UnicodeString s = u"first line";
  fifo.PushData(s);
  // The FIFO stored its own copy, so changing s afterwards does not reach the queued text.
  s[0] = u'F';
  fifo.PushData(u"second \u0436");
  for (int i = 0; i < 30; ++i) fifo.PushData(UnicodeString(100, u'x'));  // released at destruction (ASan)
  UnicodeString out = u"unchanged";
  ASSERT_TRUE(fifo.PullData(out));
  EXPECT_EQ(out, u"first line");
  ASSERT_TRUE(fifo.PullData(out));
  EXPECT_EQ(out, u"second \u0436");
  fifo.Skip(10);
  // 32 strings were pushed and 2 pulled; skipping 10 of the remaining 30 leaves 20.
  EXPECT_EQ(fifo.Count(), 20);
  fifo.Clear();
  EXPECT_FALSE(fifo.PullData(out));
  // A failed pull leaves the out string as it was.
  EXPECT_EQ(out, u"second \u0436");
  // A string still queued at destruction must be released with the FIFO.
  fifo.PushData(u"left behind");
}

TEST(FifoStress, ManyProducersTwoConsumersKeepPerProducerOrder) {
  constexpr int kProducers = 4;
  constexpr uintptr_t kPerProducer = 20000;
  TFifoThreadSafe fifo(64);
  std::atomic<int> producersLeft{kProducers};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      // The producer number goes in bits 24 and up, and the sequence number in the low 24 bits,
      // which hold 20000.
      const uintptr_t tag = static_cast<uintptr_t>(p + 1) << 24;
      for (uintptr_t i = 1; i <= kPerProducer;) {
        // A batch of 5 is pushed when i is a multiple of 3 and at least five values remain.
        // Otherwise a single value is pushed.
        if (i % 3 == 0 && i + 4 <= kPerProducer) {
          void* batch[5];
          for (int k = 0; k < 5; ++k) batch[k] = P(tag | (i + k));
          fifo.PushDataArray(batch, 5);
          i += 5;
        } else {
          fifo.PushData(P(tag | i));
          ++i;
        }
      }
      --producersLeft;
    });
  }
  std::atomic<uint64_t> received{0};
  std::atomic<bool> orderOk{true};
  auto consume = [&](bool useArray) {
    // Each consumer keeps the last sequence it saw per producer. Since both consumers pull in FIFO
    // order, each one's sequence per producer must strictly rise, even though the other consumer
    // takes some values.
    uintptr_t last[kProducers + 1] = {};
    auto take = [&](void* p) {
      const uintptr_t v = V(p);
      const uintptr_t who = v >> 24, seq = v & 0xFFFFFF;
      if (who < 1 || who > kProducers || seq <= last[who]) orderOk = false;
      if (who >= 1 && who <= kProducers) last[who] = seq;
      ++received;
    };
    for (;;) {
      // done is read before pulling. An empty pull after producers had finished means nothing more
      // can arrive. Reading done after the pull could instead exit while a last push was still
      // unseen.
      const bool done = producersLeft == 0;
      bool any = false;
      if (useArray) {
        void* batch[32];
        const int32_t n = fifo.PullDataArray(batch, 32);
        for (int32_t i = 0; i < n; ++i) take(batch[i]);
        any = n > 0;
      } else {
        void* p = nullptr;
        any = fifo.PullData(p);
        if (any) take(p);
      }
      if (!any) {
        if (done) break;
        std::this_thread::yield();
      }
    }
  };
  std::thread c1(consume, false), c2(consume, true);
  for (auto& t : threads) t.join();
  c1.join();
  c2.join();
  EXPECT_TRUE(orderOk);
  // All 80000 values arrived, nothing is left, and the emptied FIFO keeps one block.
  EXPECT_EQ(received.load(), kProducers * kPerProducer);
  EXPECT_EQ(fifo.Count(), 0);
  EXPECT_EQ(fifo.BlockCount(), 1);
}

}  // namespace
}  // namespace qev
