#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/tuq_qev_mq.h"

namespace qev {
namespace {

std::unique_ptr<TQEVMessage> Numbered(int producer, int seq) {
  auto m = std::make_unique<TQEVMessage>(fms_In);
  m->ClientFromRec.cr_CacheCounter = static_cast<uint32_t>(producer);
  m->AddLine(UnicodeString(u"m") + static_cast<char16_t>(u'0' + producer));
  m->AddOriginal(std::to_string(seq));
  return m;
}

TEST(MessageQueue, HandsOverInOrderAndOwnsWhatItHolds) {
  TQEVMessageQueue q(16);
  EXPECT_EQ(q.GetMessage(), nullptr);
  q.PutMessage(nullptr);
  EXPECT_EQ(q.Count(), 0);
  for (int i = 0; i < 40; ++i) q.PutMessage(Numbered(0, i));
  for (int i = 0; i < 20; ++i) {
    auto m = q.GetMessage();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->OriginalRaw(), std::to_string(i));
  }
  // The rest is freed by the queue (a leak would fail under the sanitizer).
  q.Clear();
  EXPECT_EQ(q.Count(), 0);
  for (int i = 0; i < 5; ++i) q.PutMessage(Numbered(0, i));
}

TEST(MessageQueue, SeveralProducersOneConsumer) {
  constexpr int Producers = 4;
  constexpr int PerProducer = 3000;
  TQEVMessageQueue q(16);
  std::atomic<bool> go{false};
  std::vector<std::thread> producers;
  for (int p = 0; p < Producers; ++p)
    producers.emplace_back([&, p] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < PerProducer; ++i) q.PutMessage(Numbered(p, i));
    });
  std::vector<int> next(Producers, 0);
  int received = 0;
  go = true;
  while (received < Producers * PerProducer) {
    auto m = q.GetMessage();
    if (!m) {
      std::this_thread::yield();
      continue;
    }
    const int p = static_cast<int>(m->ClientFromRec.cr_CacheCounter);
    ASSERT_GE(p, 0);
    ASSERT_LT(p, Producers);
    // Each producer's messages arrive in the order it put them.
    ASSERT_EQ(m->OriginalRaw(), std::to_string(next[p])) << "producer " << p;
    ++next[p];
    ++received;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(q.GetMessage(), nullptr);
}

TEST(MessageQueue, MessagesLeftAtDestructionAreFreed) {
  std::vector<std::thread> producers;
  {
    TQEVMessageQueue q(16);
    for (int p = 0; p < 3; ++p)
      producers.emplace_back([&q, p] {
        for (int i = 0; i < 500; ++i) q.PutMessage(Numbered(p, i));
      });
    for (auto& t : producers) t.join();
    EXPECT_EQ(q.Count(), 1500);
  }
}

std::unique_ptr<TQEVMessage> WithText(int seq, size_t aChars) {
  auto m = Numbered(0, seq);
  m->putLine(0, UnicodeString(aChars, u'x'));
  return m;
}

// Each bound drops the oldest messages, counts them, and keeps the newest;
// memory held follows what is held.
TEST(MessageQueue, BoundsDropTheOldestAndSaySo) {
  struct TCase {
    const char* Name;
    int32_t MaxMessages;
    int64_t MaxChars;
    size_t Chars;  // of each message
    int Put;
    int Kept;
  };
  const int64_t one = TQEVMessageQueue::MessageChars(*WithText(0, 1000));
  const TCase cases[] = {
      {"count", 10, 0, 5, 25, 10},
      {"characters", 0, 3 * one, 1000, 25, 3},
      {"both, count first", 4, 100 * one, 1000, 9, 4},
      {"both, characters first", 100, 2 * one, 1000, 9, 2},
      // A message over the character bound alone is still shown.
      {"one huge message", 0, 100, 5000, 3, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TQEVMessageQueue q(16, c.MaxMessages, c.MaxChars);
    for (int i = 0; i < c.Put; ++i) q.PutMessage(WithText(i, c.Chars));
    EXPECT_EQ(q.Count(), c.Kept);
    EXPECT_EQ(q.TakeDropped(), c.Put - c.Kept);
    EXPECT_EQ(q.TakeDropped(), 0);
    if (c.MaxChars > 0 && c.Kept > 1) {
      EXPECT_LE(q.Chars(), c.MaxChars);
    }
    for (int i = c.Put - c.Kept; i < c.Put; ++i) {
      auto m = q.GetMessage();
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->OriginalRaw(), std::to_string(i));
    }
    EXPECT_EQ(q.GetMessage(), nullptr);
    EXPECT_EQ(q.Chars(), 0);
  }
}

// Each message holds a copy of its sender's record: the character bound
// counts it, so a sender with long fields cannot multiply memory past the
// bound however short its messages are.
TEST(MessageQueue, TheSendersRecordCountsAgainstTheBound) {
  struct TCase {
    const char* Name;
    size_t IdUnits;
    size_t NameUnits;
  };
  const TCase cases[] = {{"a huge id", 65520, 0}, {"a huge name", 0, 65520}, {"both", 30000, 30000}};
  // 30 messages of such a sender are three times the units.
  constexpr int64_t kMaxChars = 640 * 1024;
  constexpr int kPut = 30;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TQEVMessageQueue q(16, 1000, kMaxChars);
    int64_t held = 0;  // the units the kept messages really hold
    std::vector<int64_t> sizes;
    for (int i = 0; i < kPut; ++i) {
      auto m = Numbered(0, i);
      m->ClientFromRec.cr_ClientIdU = UnicodeString(c.IdUnits, u'i');
      m->ClientFromRec.cr_CallsignOpname = UnicodeString(c.NameUnits, u'n');
      sizes.push_back(static_cast<int64_t>(c.IdUnits + c.NameUnits + m->getLine(0).size()));
      EXPECT_GE(TQEVMessageQueue::MessageChars(*m), sizes.back());
      q.PutMessage(std::move(m));
    }
    for (int i = kPut - q.Count(); i < kPut; ++i) held += sizes[static_cast<size_t>(i)];
    EXPECT_LE(held, kMaxChars);
    EXPECT_LE(q.Chars(), kMaxChars);
    EXPECT_LE(q.Count(), 10);
    EXPECT_EQ(q.TakeDropped(), kPut - q.Count());
  }
}

// The consumer is told once per batch: again only after it has found the
// queue empty, and never left with a message it was not told about.
TEST(MessageQueue, TellsOncePerBatch) {
  TQEVMessageQueue q(16, 100, 0);
  EXPECT_FALSE(q.PutMessage(nullptr));
  EXPECT_TRUE(q.PutMessage(Numbered(0, 0)));
  EXPECT_FALSE(q.PutMessage(Numbered(0, 1)));
  EXPECT_NE(q.GetMessage(), nullptr);
  // Taken but not yet found empty: still told.
  EXPECT_FALSE(q.PutMessage(Numbered(0, 2)));
  EXPECT_NE(q.GetMessage(), nullptr);
  EXPECT_NE(q.GetMessage(), nullptr);
  EXPECT_EQ(q.GetMessage(), nullptr);
  EXPECT_TRUE(q.PutMessage(Numbered(0, 3)));
  // Dropping keeps the notice owed.
  for (int i = 4; i < 300; ++i) EXPECT_FALSE(q.PutMessage(Numbered(0, i)));
  q.Clear();
  EXPECT_TRUE(q.PutMessage(Numbered(0, 300)));
}

// An owner that takes a share (TQEVMessageShare) and finds nothing left
// waiting does not ask for another turn: the queue owes it a notice for the
// next message, though it never saw nil.
TEST(MessageQueue, AShareThatTakesTheLastMessageIsToldOfTheNext) {
  TQEVMessageQueue q(16, 100, 0);
  EXPECT_TRUE(q.PutMessage(Numbered(0, 0)));
  EXPECT_FALSE(q.PutMessage(Numbered(0, 1)));
  EXPECT_NE(q.GetMessage(), nullptr);
  EXPECT_NE(q.GetMessage(), nullptr);
  ASSERT_EQ(q.Count(), 0);
  EXPECT_TRUE(q.PutMessage(Numbered(0, 2)));
  // The same after drops: the newest message is still owed its notice.
  for (int i = 3; i < 300; ++i) EXPECT_FALSE(q.PutMessage(Numbered(0, i)));
  while (q.Count() > 0) ASSERT_NE(q.GetMessage(), nullptr);
  EXPECT_TRUE(q.PutMessage(Numbered(0, 300)));
}

// A flood's drops are said once a second while it goes on, and all of them
// as soon as the consumer has caught up; ticks wrap.
TEST(MessageQueue, DropsAreSaidOnceASecondWhileTheFloodGoesOn) {
  TQEVMessageQueue q(16, 2, 0);
  const TTuqTick32 t = 0xFFFFFC00u;
  for (int i = 0; i < 5; ++i) q.PutMessage(Numbered(0, i));
  EXPECT_EQ(q.TakeDroppedToSay(t), 3);
  EXPECT_EQ(q.TakeDroppedToSay(t), 0);
  for (int i = 5; i < 7; ++i) q.PutMessage(Numbered(0, i));
  EXPECT_EQ(q.TakeDroppedToSay(t + 999), 0);
  EXPECT_EQ(q.TakeDroppedToSay(t + 1000), 2);
  q.PutMessage(Numbered(0, 7));
  while (q.GetMessage()) {
  }
  EXPECT_EQ(q.TakeDroppedToSay(t + 1001), 1);
}

TEST(MessageQueue, AConsumerThatIsToldSeesEveryMessage) {
  constexpr int Total = 20000;
  TQEVMessageQueue q(16);
  std::mutex lock;
  std::condition_variable told;
  int notices = 0;
  std::thread producer([&] {
    for (int i = 0; i < Total; ++i)
      if (q.PutMessage(Numbered(0, i))) {
        std::lock_guard<std::mutex> l(lock);
        ++notices;
        told.notify_one();
      }
  });
  int received = 0;
  int handled = 0;
  while (received < Total) {
    {
      std::unique_lock<std::mutex> l(lock);
      // Only a notice wakes the consumer: a lost one would hang here.
      ASSERT_TRUE(told.wait_for(l, std::chrono::seconds(60), [&] { return notices > handled; }))
          << "received " << received;
      handled = notices;
    }
    while (auto m = q.GetMessage()) {
      ASSERT_EQ(m->OriginalRaw(), std::to_string(received));
      ++received;
    }
  }
  producer.join();
  EXPECT_EQ(q.GetMessage(), nullptr);
  EXPECT_LT(notices, Total + 1);
}

// The owner as the windowed program is: a share per notice, and another turn
// asked for only while it took some and more wait. Every message arrives
// whatever the share, with bursts that the owner takes in whole shares, in
// part, or catches up with.
TEST(MessageQueue, AnOwnerTakingSharesSeesEveryMessage) {
  constexpr int Total = 5000;
  for (const int shareMessages : {1, 2, 7, 32}) {
    SCOPED_TRACE(shareMessages);
    TQEVMessageQueue q(16);
    std::mutex lock;
    std::condition_variable told;
    int notices = 0;
    std::atomic<bool> stop{false};
    std::thread producer([&] {
      int burst = 1;
      for (int i = 0; i < Total && !stop;) {
        for (const int end = std::min(Total, i + burst); i < end; ++i)
          if (q.PutMessage(Numbered(0, i))) {
            std::lock_guard<std::mutex> l(lock);
            ++notices;
            told.notify_one();
          }
        burst = burst % (2 * shareMessages + 1) + 1;
        // Every other burst lands on a caught-up owner.
        if (burst % 2 == 0)
          while (q.Count() > 0 && !stop) std::this_thread::yield();
      }
    });
    int received = 0;
    int outOfOrder = 0;
    int handled = 0;
    while (received < Total) {
      {
        std::unique_lock<std::mutex> l(lock);
        // A lost notice leaves messages waiting that nobody takes.
        const bool woken = told.wait_for(l, std::chrono::seconds(60), [&] { return notices > handled; });
        if (!woken) {
          l.unlock();
          stop = true;
          producer.join();
          FAIL() << "received " << received << ", " << q.Count() << " waiting untold";
        }
        ++handled;
      }
      const uint64_t before = q.Taken();
      for (int n = 0; n < shareMessages; ++n) {
        auto m = q.GetMessage();
        if (!m) break;
        if (m->OriginalRaw() != std::to_string(received)) ++outOfOrder;
        ++received;
      }
      if (q.Taken() != before && q.Count() > 0) {
        std::lock_guard<std::mutex> l(lock);
        ++notices;
      }
    }
    producer.join();
    EXPECT_EQ(outOfOrder, 0);
  }
}

}  // namespace
}  // namespace qev
