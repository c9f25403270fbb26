// The worker contract: no thread before Start, a stop that reaches a waiting
// body, a bounded join, and a thread left behind on what it co-owns; and a
// single call that its waiter may leave behind.
#include "lib/tuq_worker_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tests/support/wait_until.h"

namespace qev {
namespace {

// A body that waits until it is woken, as the workers wait on their waiters.
struct TSleeper {
  std::mutex Lock;
  std::condition_variable Wake;
  bool Woken = false;
  std::atomic<int> Passes{0};

  void WakeUp() {
    std::lock_guard<std::mutex> l(Lock);
    Woken = true;
    Wake.notify_all();
  }
  void Run(const TTuqWorkerThread& aWorker) {
    while (!aWorker.StopRequested()) {
      ++Passes;
      std::unique_lock<std::mutex> l(Lock);
      Wake.wait(l, [this] { return Woken; });
      Woken = false;
    }
  }
};

TEST(WorkerThread, NothingRunsBeforeStartAndAStopEndsAWaitingBody) {
  TSleeper s;
  TTuqWorkerThread w([&] { s.Run(w); }, [&] { s.WakeUp(); });
  EXPECT_FALSE(w.Started());
  EXPECT_EQ(s.Passes.load(), 0);
  EXPECT_TRUE(w.Join(0));  // nothing to wait for

  w.Start();
  ASSERT_TRUE(test::WaitUntil([&] { return s.Passes.load() == 1; }));
  EXPECT_TRUE(w.Started());
  EXPECT_TRUE(w.Running());
  EXPECT_FALSE(w.Stopped());
  EXPECT_FALSE(w.Join(1));  // still waiting: the join gives up

  w.RequestStop();
  EXPECT_TRUE(w.StopRequested());
  EXPECT_TRUE(w.Join(TTuqWorkerThread::kNoLimit));
  EXPECT_TRUE(w.Started());
  EXPECT_FALSE(w.Running());
  EXPECT_TRUE(w.Stopped());
  EXPECT_THROW(w.Start(), std::logic_error);
}

TEST(WorkerThread, AStopBeforeStartEndsTheBodyAtOnce) {
  TSleeper s;
  TTuqWorkerThread w([&] { s.Run(w); }, [&] { s.WakeUp(); });
  w.RequestStop();
  w.Start();
  EXPECT_TRUE(w.Join(TTuqWorkerThread::kNoLimit));
  EXPECT_EQ(s.Passes.load(), 0);
}

TEST(WorkerThread, TheDestructorStopsAndJoinsAndAnEscapingExceptionEndsTheThread) {
  TSleeper s;
  {
    TTuqWorkerThread w([&] { s.Run(w); }, [&] { s.WakeUp(); });
    w.Start();
    ASSERT_TRUE(test::WaitUntil([&] { return s.Passes.load() == 1; }));
  }
  EXPECT_EQ(s.Passes.load(), 1);

  TTuqWorkerThread failing([] { throw std::runtime_error("body failed"); }, nullptr);
  failing.Start();
  EXPECT_TRUE(failing.Join(TTuqWorkerThread::kNoLimit));
  EXPECT_TRUE(failing.Stopped());
}

TEST(WorkerThread, AnAbandonedThreadRunsOnWhatItCoOwns) {
  auto sleeper = std::make_shared<TSleeper>();
  const std::weak_ptr<TSleeper> left = sleeper;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  {
    TTuqWorkerThread w(
        [sleeper, stop] {
          while (!stop->load()) {
            ++sleeper->Passes;
            std::unique_lock<std::mutex> l(sleeper->Lock);
            sleeper->Wake.wait(l, [&] { return sleeper->Woken; });
            sleeper->Woken = false;
          }
        },
        nullptr);  // deaf to stop requests: it hangs
    w.Start();
    ASSERT_TRUE(test::WaitUntil([&] { return sleeper->Passes.load() == 1; }));
    w.RequestStop();
    EXPECT_FALSE(w.Join(10));
    w.Abandon();
  }
  auto s = left.lock();
  ASSERT_TRUE(s);
  sleeper.reset();
  stop->store(true);
  s->WakeUp();
  s.reset();
  EXPECT_TRUE(test::WaitUntil([&] { return left.expired(); }));
}

// A call that blocks for good (a device that does not answer): its waiter
// gives up at its limit or when its own stop comes, the destruction leaves
// the call behind on what it co-owns, and the call ends on its own once it
// can. A call that ended has what it raised raised again.
TEST(LeavableCall, AWaiterGivesUpAndLeavesTheCallBehindOnWhatItCoOwns) {
  auto sleeper = std::make_shared<TSleeper>();
  const std::weak_ptr<TSleeper> left = sleeper;
  {
    TTuqLeavableCall call([sleeper] {
      std::unique_lock<std::mutex> l(sleeper->Lock);
      ++sleeper->Passes;
      sleeper->Wake.wait(l, [&] { return sleeper->Woken; });
    });
    ASSERT_TRUE(test::WaitUntil([&] { return sleeper->Passes.load() == 1; }));
    EXPECT_FALSE(call.Wait(20));
    std::atomic<bool> stop{false};
    std::thread stopper([&] { stop = true; });
    EXPECT_FALSE(call.Wait(TTuqWorkerThread::kNoLimit, [&] { return stop.load(); }));
    stopper.join();
  }
  auto s = left.lock();
  ASSERT_TRUE(s);
  sleeper.reset();
  s->WakeUp();
  s.reset();
  EXPECT_TRUE(test::WaitUntil([&] { return left.expired(); }));

  TTuqLeavableCall failing([] { throw std::runtime_error("device gone"); });
  ASSERT_TRUE(failing.Wait(TTuqWorkerThread::kNoLimit));
  try {
    failing.RethrowFailure();
    ADD_FAILURE() << "no failure raised";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "device gone");
  }
  int ran = 0;
  TTuqLeavableCall fine([&ran] { ++ran; });
  EXPECT_TRUE(fine.Wait(TTuqWorkerThread::kNoLimit));
  EXPECT_TRUE(fine.Wait(0));
  EXPECT_NO_THROW(fine.RethrowFailure());
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace qev
