#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace qev
