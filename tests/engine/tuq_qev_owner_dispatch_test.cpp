/*
 * Checks the owner-thread dispatcher. Synchronize from another thread queues the call, signals the
 * event descriptor and blocks until the owner runs it with Pump or WaitServing. From the owner
 * thread the call runs inline. An exception thrown by the call is carried back to the caller, and
 * Close releases waiting callers and refuses later ones with EOwnerDispatcherClosed.
 */
#include "engine/tuq_qev_owner_dispatch.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "tests/support/wait_until.h"

namespace qev {
namespace {

TEST(OwnerDispatcher, CallRunsInOwnerThreadWhileCallerWaits) {
  TQEVConsoleOwnerDispatcher d;
  const auto owner = std::this_thread::get_id();
  std::thread::id ranIn;
  std::atomic<bool> returned{false};
  std::thread worker([&] {
    d.Synchronize([&] { ranIn = std::this_thread::get_id(); });
    returned = true;
  });
  // The caller stays blocked until the owner pumps.
  pollfd p{d.EventFd(), POLLIN, 0};
  ASSERT_EQ(1, ::poll(&p, 1, 20000));
  EXPECT_FALSE(returned.load());
  // Pump returns the number of calls it ran: here the one queued call.
  EXPECT_EQ(1, d.Pump());
  worker.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(owner, ranIn);
}

TEST(OwnerDispatcher, OwnerThreadCallRunsInline) {
  TQEVConsoleOwnerDispatcher d;
  int n = 0;
  d.Synchronize([&] { ++n; });
  EXPECT_EQ(1, n);
  EXPECT_TRUE(d.InOwnerThread());
}

TEST(OwnerDispatcher, ExceptionOfTheCallReachesTheCaller) {
  TQEVConsoleOwnerDispatcher d;
  std::atomic<bool> caught{false};
  std::thread worker([&] {
    try {
      // The lambda throws in the owner thread, and Synchronize rethrows the exception in the
      // worker thread.
      d.Synchronize([] { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      caught = std::string(e.what()) == "boom";
    }
  });
  // The worker is blocked until its call runs, so the owner must serve calls while it waits for
  // the flag; the limit is 20000.
  ASSERT_TRUE(d.WaitServing([&] { return caught.load(); }, 20000));
  worker.join();
}

TEST(OwnerDispatcher, CloseReleasesWaitingCallersAndRefusesNewOnes) {
  TQEVConsoleOwnerDispatcher d;
  std::atomic<int> refused{0};
  std::thread worker([&] {
    try {
      d.Synchronize([] {});
    } catch (const EOwnerDispatcherClosed&) {
      ++refused;
    }
    try {
      d.Synchronize([] {});
    } catch (const EOwnerDispatcherClosed&) {
      ++refused;
    }
  });
  pollfd p{d.EventFd(), POLLIN, 0};
  ASSERT_EQ(1, ::poll(&p, 1, 20000));
  // Close releases the call already waiting with the exception, and the second Synchronize is
  // refused at once, giving two refusals.
  d.Close();
  worker.join();
  EXPECT_EQ(2, refused.load());
}

TEST(OwnerDispatcher, WaitServingRunsCallsUntilTheConditionHolds) {
  TQEVConsoleOwnerDispatcher d;
  std::atomic<int> ran{0};
  std::atomic<bool> done{false};
  std::thread worker([&] {
    for (int i = 0; i < 50; ++i) d.Synchronize([&] { ++ran; });
    done = true;
  });
  EXPECT_TRUE(d.WaitServing([&] { return done.load(); }, 20000));
  worker.join();
  EXPECT_EQ(50, ran.load());
  // With a condition that never holds, WaitServing gives up after the 10 given and returns false.
  EXPECT_FALSE(d.WaitServing([] { return false; }, 10));
}

}  // namespace
}  // namespace qev
