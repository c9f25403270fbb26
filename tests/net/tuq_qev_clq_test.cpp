/*
 * Tests a queue of shared client-list snapshots moving from a producer to a consumer. The queue
 * keeps only the newest pending list, so older lists are released once nothing else holds them.
 * Pulling empties the queue, and a failed pull leaves the target unchanged.
 */
#include <gtest/gtest.h>

#include <thread>

#include "net/tuq_qev_clq.h"

namespace qev {
namespace {

// Builds a list of n empty entries; the tests check only its size, as a marker of push order.
TQEVClientsSnapshot MakeList(int n) {
  auto a = std::make_shared<TQEVClientsArray>(static_cast<size_t>(n));
  return a;
}

TEST(ClientListQueue, PullLastKeepsNewestAndReleasesOlder) {
  TQEVClientListQueue q(16);
  TQEVClientsSnapshot s1 = MakeList(1), s2 = MakeList(2), s3 = MakeList(3);
  std::weak_ptr<const TQEVClientsArray> w1 = s1, w2 = s2;
  q.PushData(s1);
  q.PushData(s2);
  q.PushData(s3);
  s1.reset();
  s2.reset();
  TQEVClientsSnapshot got = MakeList(9);
  ASSERT_TRUE(q.PullLastData(got));
  EXPECT_EQ(got.get(), s3.get());
  EXPECT_EQ(q.Count(), 0);
  // The weak pointers expire only if the queue has dropped its own references to s1 and s2.
  EXPECT_TRUE(w1.expired());
  EXPECT_TRUE(w2.expired());
  EXPECT_FALSE(q.PullLastData(got));
  EXPECT_EQ(got.get(), s3.get());  // an empty queue leaves the target alone
  EXPECT_FALSE(q.PullData(got));
}

TEST(ClientListQueue, QueuedSnapshotsAreReleasedWithTheQueue) {
  TQEVClientsSnapshot s = MakeList(4);
  std::weak_ptr<const TQEVClientsArray> w = s;
  {
    TQEVClientListQueue q(16);
    q.PushData(std::move(s));
  }
  EXPECT_TRUE(w.expired());
}

// A queue nobody pulls holds the newest list only.
TEST(ClientListQueue, OnlyTheNewestListIsKept) {
  TQEVClientListQueue q(16);
  TQEVClientsSnapshot first = MakeList(1);
  std::weak_ptr<const TQEVClientsArray> w = first;
  q.PushData(std::move(first));
  for (int i = 2; i <= 50; ++i) q.PushData(MakeList(i));
  EXPECT_TRUE(w.expired());
  EXPECT_EQ(q.Count(), 1);
  TQEVClientsSnapshot got;
  ASSERT_TRUE(q.PullData(got));
  EXPECT_EQ(got->size(), 50u);
}

TEST(ClientListQueue, ProducerAndConsumerThreads) {
  TQEVClientListQueue q(16);
  constexpr int kCount = 2000;
  std::thread producer([&q] {
    for (int i = 1; i <= kCount; ++i) q.PushData(MakeList(i));
  });
  // Lists arrive newest-first-wins: never an older one after a newer one.
  size_t last = 0;
  TQEVClientsSnapshot s;
  while (last < static_cast<size_t>(kCount)) {
    // PullData returns false while the queue is empty, so this loop spins until the producer
    // pushes again.
    if (!q.PullData(s)) continue;
    // Sizes must strictly grow, because each push is one larger and the queue drops older lists.
    EXPECT_GT(s->size(), last);
    last = s->size();
  }
  producer.join();
  EXPECT_EQ(q.Count(), 0);
}

}  // namespace
}  // namespace qev
