/*
 * Tests TWaiter2Socket, which watches registered socket descriptors for read, write, connect,
 * accept or close events and also ends a wait on an interrupt or a time-out. Each test registers
 * resources, sets a wait mode on each, and then waits through WaitFor or WaitForHandler, whose
 * iteration handler receives the signalled resource and its event flags. Every registered resource
 * is unregistered before its waiter goes out of scope, and VerifyAllReleased checks this. TPair
 * supplies connected loopback sockets, and WaitOnce records a single wait.
 */
#include "lib/tuq_waiter2_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/loopback.h"
#include "tests/support/wait_until.h"

namespace qev {
namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so the elapsed-time checks are not disturbed if the wall clock is
// changed.
long long MsSince(Clock::time_point aStart) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - aStart).count();
}

// A connected pair of loopback sockets, closed at the end.
struct TPair {
  // Default member initializers run in declaration order, so the listener exists before the client
  // connects to its port, and the connection is pending before Accept is called.
  test::TLoopbackListener listener;
  int client = test::ConnectLoopback(listener.Port());
  int server = listener.Accept();
  // Closes both ends even when an ASSERT returns early from a test, because the destructor still
  // runs.
  ~TPair() {
    test::CloseFd(client);
    test::CloseFd(server);
  }
};

// Holds what one wait produced: the result, the flags of the last handler call, and how many times
// the handler ran.
struct TWait {
  TWaiterResult result;
  uint8_t flags = 0;
  int calls = 0;
};

// The handler captures w by reference and overwrites the flags on each call, so only the last
// event's flags are kept, while calls counts every event.
TWait WaitOnce(TWaiter2Base& aWaiter, TTuqTick32 aTimeout) {
  TWait w;
  TWaiter2WaitParams params;
  params.w2wp_TimeoutTicks = aTimeout;
  params.w2wp_IterHandler = [&](TWaiter2HandlerParams& hp) {
    w.flags = hp.w2hp_EventFlags;
    ++w.calls;
  };
  w.result = aWaiter.WaitForHandler(params);
  return w;
}

// Two interrupts set before any wait still end only one wait. The next 30 ms wait runs to its
// time-out; the 25 ms bound leaves room for timer slack. Reset drops an interrupt that is still
// pending, so a zero wait then times out at once.
TEST(Waiter, InterruptSetBeforeEndsExactlyOneWait) {
  TWaiter2Socket waiter(0);
  waiter.SetInterrupt();
  waiter.SetInterrupt();
  EXPECT_EQ(waiter.WaitFor(5000), wr_Interrupt);
  const auto start = Clock::now();
  EXPECT_EQ(waiter.WaitFor(30), wr_Timeout);
  EXPECT_GE(MsSince(start), 25);
  waiter.SetInterrupt();
  waiter.Reset();
  EXPECT_EQ(waiter.WaitFor(0), wr_Timeout);
}

// No data is ever written to the socket, so only the other thread's interrupt, sent after 50 ms,
// can end the endless wait. The thread is joined before the resource is unregistered.
TEST(Waiter, InterruptFromAnotherThreadCutsAnEndlessWait) {
  TWaiter2Socket waiter(1);
  TPair pair;
  PWaiter2Resource res = waiter.RegisterResource(nullptr, pair.client);
  waiter.SetWaitMode(res, WAITER_FLAG_READ);
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    waiter.SetInterrupt();
  });
  EXPECT_EQ(WaitOnce(waiter, WAITER_INFINITE).result, wr_Interrupt);
  other.join();
  waiter.UnregisterResource(res);
}

// 86390000 is the largest timeout accepted, and one more throws with the value in the message.
// WAITER_INFINITE is still accepted.
TEST(Waiter, TimeoutLimits) {
  TWaiter2Socket waiter(0);
  waiter.SetInterrupt();
  EXPECT_EQ(waiter.WaitFor(86390000u), wr_Interrupt);
  try {
    waiter.WaitFor(86390001u);
    FAIL();
  } catch (const EWaiterTooLargeTime& e) {
    EXPECT_STREQ(e.what(), "Timeout is too large: 86390001");
  }
  waiter.SetInterrupt();
  EXPECT_EQ(waiter.WaitFor(WAITER_INFINITE), wr_Interrupt);
}

// A waiter with no slots refuses every registration, and a request for 100 slots is capped at 63.
// After three registrations, the test expects memory use to be four times that of the empty
// waiter.
TEST(Waiter, RegistrationRules) {
  TWaiter2Socket none(0);
  EXPECT_THROW(none.RegisterResource(nullptr, 0), EWaiterNoFreeResources);
  TWaiter2Socket big(100);
  EXPECT_EQ(big.Capacity(), 63);

  TPair a, b, c;
  TWaiter2Socket waiter(3);
  const size_t base = waiter.GetMemoryUsage();
  PWaiter2Resource ra = waiter.RegisterResource(&a, a.client);
  PWaiter2Resource rb = waiter.RegisterResource(&b, b.client);
  PWaiter2Resource rc = waiter.RegisterResource(&c, c.client);
  EXPECT_EQ(waiter.GetMemoryUsage(), base * 4);
  try {
    waiter.RegisterResource(nullptr, 0);
    FAIL();
  } catch (const EWaiterNoFreeResources& e) {
    EXPECT_STREQ(e.what(), "No free wait resources");
  }
  // With all three slots filled, the test expects a plain WaitFor to throw
  // EWaiterTooManyResources.
  EXPECT_THROW(waiter.WaitFor(0), EWaiterTooManyResources);
  waiter.SetWaitMode(rb, WAITER_FLAG_READ);
  waiter.SetWaitMode(rc, WAITER_FLAG_WRITE);
  // Once ra is removed, GetResource(0) returns rb, while rb and rc report internal indices 1 and
  // 2. The test pins both this numbering and the selected masks that follow.
  waiter.UnregisterResource(ra);
  EXPECT_EQ(rb->wtr_InternalIndex, 1);
  EXPECT_EQ(rc->wtr_InternalIndex, 2);
  EXPECT_EQ(waiter.GetResource(0), rb);
  EXPECT_EQ(waiter.SelectedMask(rb), 33u);
  EXPECT_EQ(waiter.SelectedMask(rc), 34u);
  // Checks run in this order: a null pointer is rejected first; an index in range that points at a
  // slot holding another resource gives a mismatch; index 7 is past the two registered resources.
  EXPECT_THROW(waiter.VerifyResource(nullptr), EWaiterResourceIsNULL);
  TWaiter2Resource stray;
  stray.wtr_InternalIndex = 1;
  EXPECT_THROW(waiter.VerifyResource(&stray), EWaiterResourcesNotMatch);
  stray.wtr_InternalIndex = 7;
  EXPECT_THROW(waiter.VerifyResource(&stray), EWaiterIndexOutOfRange);
  // The moved resource still reports its own socket.
  ASSERT_TRUE(test::WriteAll(c.server, "x"));
  waiter.SetWaitMode(rc, WAITER_FLAG_READ);
  waiter.SetWaitMode(rb, 0);
  TWait w = WaitOnce(waiter, 2000);
  EXPECT_EQ(w.result, wr_Descriptor);
  EXPECT_EQ(w.flags, WAITER_FLAG_READ);
  // Throws while any resource is still registered, and the message gives how many remain.
  EXPECT_THROW(waiter.VerifyAllReleased(), Exception);
  try {
    waiter.VerifyAllReleased();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Resource count: 2");
  }
  // Slot 0 holds rb at this point, so removing by index and then removing rc leaves nothing
  // registered.
  waiter.UnregisterResourceByIdx(0);
  waiter.UnregisterResource(rc);
  EXPECT_NO_THROW(waiter.VerifyAllReleased());
}

// The flag value 5 is rejected, and the message prints it as two digits. Setting the same mode
// again, or 0x11, which differs only in bits the mask ignores, causes no new select call.
TEST(Waiter, WaitFlagsAreCheckedAndSelectedOnce) {
  TPair pair;
  TWaiter2Socket waiter(1);
  PWaiter2Resource res = waiter.RegisterResource(nullptr, pair.client);
  try {
    waiter.SetWaitMode(res, 5);
    FAIL();
  } catch (const EWaiterInvalidWaitFlags& e) {
    EXPECT_STREQ(e.what(), "Invalid wait flags: 05");
  }
  waiter.SetWaitMode(res, WAITER_FLAG_READ);
  const int calls = waiter.SelectCalls();
  waiter.SetWaitMode(res, WAITER_FLAG_READ);
  EXPECT_EQ(waiter.SelectCalls(), calls);
  waiter.SetWaitMode(res, 0x11);  // high bits are not looked at for the mask
  EXPECT_EQ(waiter.SelectCalls(), calls);
  waiter.UnregisterResource(res);
}

// A write mode on a connected socket is ready at once. With w2wp_PassTotal set to 2, the handler
// runs twice, and w2wp_PassNumber counts down 1 then 0. Each attempt to register inside the
// handler is refused.
TEST(Waiter, RegisterRefusedInsideHandlers) {
  TPair pair;
  TWaiter2Socket waiter(2);
  PWaiter2Resource res = waiter.RegisterResource(nullptr, pair.client);
  waiter.SetWaitMode(res, WAITER_FLAG_WRITE);
  bool refused = false;
  TWaiter2WaitParams params;
  params.w2wp_TimeoutTicks = 1000;
  params.w2wp_PassTotal = 2;
  int passes = 0;
  params.w2wp_IterHandler = [&](TWaiter2HandlerParams& hp) {
    EXPECT_EQ(hp.w2hp_PassNumber, 1 - passes);
    ++passes;
    try {
      waiter.RegisterResource(nullptr, pair.server);
    } catch (const EWaiterRegisterNotAllowed&) {
      refused = true;
    }
  };
  EXPECT_EQ(waiter.WaitForHandler(params), wr_Descriptor);
  EXPECT_TRUE(refused);
  EXPECT_EQ(passes, 2);
  // A bad marker consumes the event without calling the handler.
  res->wtr_BadMarker = 1;
  passes = 0;
  EXPECT_EQ(waiter.WaitForHandler(params), wr_Descriptor);
  EXPECT_EQ(passes, 0);
  waiter.UnregisterResource(res);
}

// A marked resource ends one wait and is then left out until it is re-armed
// or unmarked, so unread data on it cannot starve the resources after it.
TEST(Waiter, BadMarkerReportIsConsumedOnce) {
  // Two readable sockets, and the marked one has the lower index.
  TPair a, b;
  TWaiter2Socket waiter(2);
  PWaiter2Resource ra = waiter.RegisterResource(&a, a.client);
  PWaiter2Resource rb = waiter.RegisterResource(&b, b.client);
  waiter.SetWaitMode(ra, WAITER_FLAG_READ);
  waiter.SetWaitMode(rb, WAITER_FLAG_READ);
  ra->wtr_BadMarker = 1;
  ASSERT_TRUE(test::WriteAll(a.server, "a"));
  ASSERT_TRUE(test::WriteAll(b.server, "b"));
  void* seen = nullptr;
  TWaiter2WaitParams params;
  params.w2wp_TimeoutTicks = 2000;
  params.w2wp_IterHandler = [&](TWaiter2HandlerParams& hp) { seen = hp.w2hp_Resource->wtr_Context; };
  // Peeking without blocking leaves b's byte unread. It only ensures both sockets are ready before
  // the first wait, so the order of the reports is decided by the waiter and not by timing.
  ASSERT_TRUE(test::WaitUntil([&] {
    char c;
    return recv(b.client, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
  }));
  // The first wait reports the marked ra without calling the handler, which is why seen stays
  // null. The second wait reaches b.
  EXPECT_EQ(waiter.WaitForHandler(params), wr_Descriptor);
  EXPECT_EQ(seen, nullptr);
  EXPECT_EQ(waiter.WaitForHandler(params), wr_Descriptor);
  EXPECT_EQ(seen, &b);
  char c;
  // Reads b's byte, so that only ra's unread data is left. The marked ra then stays quiet until
  // the time-out.
  ASSERT_EQ(recv(b.client, &c, 1, 0), 1);
  params.w2wp_TimeoutTicks = 50;
  seen = nullptr;
  EXPECT_EQ(waiter.WaitForHandler(params), wr_Timeout);
  // Unmarked, the data still waiting is served.
  ra->wtr_BadMarker = 0;
  EXPECT_EQ(waiter.WaitForHandler(params), wr_Descriptor);
  EXPECT_EQ(seen, &a);
  // Marked again: one report, then quiet until a new wait mode re-arms it.
  ra->wtr_BadMarker = 1;
  seen = nullptr;
  EXPECT_EQ(waiter.WaitForHandler(params), wr_Descriptor);
  EXPECT_EQ(waiter.WaitForHandler(params), wr_Timeout);
  // Setting a new wait mode re-arms the marked resource for one more report, again without the
  // handler.
  waiter.SetWaitMode(ra, WAITER_FLAG_READ | WAITER_FLAG_WRITE);
  EXPECT_EQ(waiter.WaitForHandler(params), wr_Descriptor);
  EXPECT_EQ(seen, nullptr);
  waiter.UnregisterResource(ra);
  waiter.UnregisterResource(rb);
}

TEST(Waiter, RefusedConnectReportsConnectFinishedOnce) {
  // Nothing listens on this port, so the non-blocking connect is refused.
  const int port = test::UnusedLoopbackPort();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  TVarSin sin;
  ASSERT_EQ(SockAddrFromText(sin, "127.0.0.1", std::to_string(port), AF_INET, IPPROTO_TCP, SOCK_STREAM, true), 0);
  connect(fd, &sin.sa, SockAddrSize(sin));
  TWaiter2Socket waiter(1);
  PWaiter2Resource res = waiter.RegisterResource(nullptr, fd);
  waiter.SetWaitMode(res, WAITER_FLAG_CONNECT);
  // The refusal is reported once with the CONNECT flag. The pending error is pinned to 10061, and
  // the next wait times out instead of reporting again.
  TWait w = WaitOnce(waiter, 2000);
  EXPECT_EQ(w.result, wr_Descriptor);
  EXPECT_EQ(w.flags, WAITER_FLAG_CONNECT);
  int pending = 0;
  EXPECT_EQ(SocketGetPendingError(fd, pending), 0);
  EXPECT_EQ(pending, 10061);
  EXPECT_EQ(WaitOnce(waiter, 30).result, wr_Timeout);
  waiter.UnregisterResource(res);
  close(fd);
}

// The peer writes two bytes and closes. The first wait reports the data, and the second reports
// the close itself. A third wait must then sleep for most of its 100 ms, which shows that the
// close is not reported over and over.
TEST(Waiter, ClosedPeerWakesOnceThenNoBusyLoop) {
  TPair pair;
  TWaiter2Socket waiter(1);
  PWaiter2Resource res = waiter.RegisterResource(nullptr, pair.client);
  waiter.SetWaitMode(res, WAITER_FLAG_READ);
  ASSERT_TRUE(test::WriteAll(pair.server, "ab"));
  test::CloseFd(pair.server);
  TWait w = WaitOnce(waiter, 2000);
  EXPECT_EQ(w.result, wr_Descriptor);
  EXPECT_EQ(w.flags, WAITER_FLAG_READ);
  char buf[8];
  EXPECT_EQ(recv(pair.client, buf, sizeof(buf), 0), 2);
  w = WaitOnce(waiter, 2000);  // the close itself
  EXPECT_EQ(w.result, wr_Descriptor);
  const auto start = Clock::now();
  w = WaitOnce(waiter, 100);
  EXPECT_EQ(w.result, wr_Timeout);
  EXPECT_GE(MsSince(start), 90);
  waiter.UnregisterResource(res);
}

// A close taken by a wait for something else (a write, or the close alone)
// must still wake the next wait for reading, or a reader would sleep on a
// dead connection until its time-out.
TEST(Waiter, CloseSeenInOneModeIsReportedAgainInTheNext) {
  // The close happens while the mode is 0 or WRITE. Switching back to READ must report it again,
  // once, with the READ flag.
  for (uint8_t first : {uint8_t{0}, WAITER_FLAG_WRITE}) {
    TPair pair;
    TWaiter2Socket waiter(1);
    PWaiter2Resource res = waiter.RegisterResource(nullptr, pair.client);
    waiter.SetWaitMode(res, WAITER_FLAG_READ);
    waiter.SetWaitMode(res, first);
    test::CloseFd(pair.server);
    TWait w = WaitOnce(waiter, 2000);
    EXPECT_EQ(w.result, wr_Descriptor) << int(first);
    waiter.SetWaitMode(res, WAITER_FLAG_READ);
    w = WaitOnce(waiter, 2000);
    EXPECT_EQ(w.result, wr_Descriptor) << int(first);
    EXPECT_EQ(w.flags, WAITER_FLAG_READ) << int(first);
    // Still once per mode: no busy loop.
    EXPECT_EQ(WaitOnce(waiter, 50).result, wr_Timeout) << int(first);
    waiter.UnregisterResource(res);
  }
}

// b's peer writes first, yet a, which was registered earlier, is reported first. Later, the
// listener, registered before both, outranks them once a connection is pending, even though their
// data is still unread.
TEST(Waiter, AcceptAndTheLowestSignalledIndexFirst) {
  test::TLoopbackListener listener;
  TPair a, b;
  TWaiter2Socket waiter(60);
  PWaiter2Resource rl = waiter.RegisterResource(nullptr, listener.Fd());
  PWaiter2Resource ra = waiter.RegisterResource(&a, a.client);
  PWaiter2Resource rb = waiter.RegisterResource(&b, b.client);
  waiter.SetWaitMode(rl, WAITER_FLAG_ACCEPT);
  waiter.SetWaitMode(ra, WAITER_FLAG_READ);
  waiter.SetWaitMode(rb, WAITER_FLAG_READ);
  ASSERT_TRUE(test::WriteAll(b.server, "b"));
  ASSERT_TRUE(test::WriteAll(a.server, "a"));
  // Waits until both clients are readable, so the first wait sees two ready sockets at once.
  ASSERT_TRUE(test::WaitReadable(a.client));
  ASSERT_TRUE(test::WaitReadable(b.client));
  void* seen = nullptr;
  TWaiter2WaitParams params;
  params.w2wp_TimeoutTicks = 1000;
  params.w2wp_IterHandler = [&](TWaiter2HandlerParams& hp) { seen = hp.w2hp_Resource->wtr_Context; };
  EXPECT_EQ(waiter.WaitForHandler(params), wr_Descriptor);
  EXPECT_EQ(seen, &a);
  int client = test::ConnectLoopback(listener.Port());
  uint8_t flags = 0;
  params.w2wp_IterHandler = [&](TWaiter2HandlerParams& hp) { flags = hp.w2hp_EventFlags; };
  EXPECT_EQ(waiter.WaitForHandler(params), wr_Descriptor);
  EXPECT_EQ(flags, WAITER_FLAG_ACCEPT);
  waiter.UnregisterResource(rl);
  waiter.UnregisterResource(ra);
  waiter.UnregisterResource(rb);
  test::CloseFd(client);
}

// A read mode on a socket nobody writes to must last the full 60 ms; the bound of 55 allows for
// timer slack.
TEST(Waiter, TimesOutWithoutEvents) {
  TPair pair;
  TWaiter2Socket waiter(1);
  PWaiter2Resource res = waiter.RegisterResource(nullptr, pair.client);
  waiter.SetWaitMode(res, WAITER_FLAG_READ);
  const auto start = Clock::now();
  EXPECT_EQ(WaitOnce(waiter, 60).result, wr_Timeout);
  EXPECT_GE(MsSince(start), 55);
  waiter.UnregisterResource(res);
}

// Callers compute what is left of their time in whole milliseconds of the
// tick and wait for it: a wait that ends even a fraction of a millisecond
// early makes them wait again with nothing left, over and over.
TEST(Waiter, AWaitNeverEndsBeforeItsDeadline) {
  // A waiter with no resources and one with an idle socket are each waited on for 0 to 20 ms, ten
  // rounds each. Every wait must last at least its time on both the steady clock and the tick, and
  // must count exactly one system wait, including the zero wait.
  TPair pair;
  TWaiter2Socket plain(0);
  TWaiter2Socket withSocket(1);
  PWaiter2Resource res = withSocket.RegisterResource(nullptr, pair.client);
  withSocket.SetWaitMode(res, WAITER_FLAG_READ);
  for (TTuqTick32 ms : {0u, 1u, 2u, 3u, 7u, 20u}) {
    for (int round = 0; round < 10; ++round) {
      for (TWaiter2Socket* w : {&plain, &withSocket}) {
        const int before = w->SystemWaits();
        const TTuqTick32 tick0 = GetTickCount32();
        const auto start = Clock::now();
        EXPECT_EQ(WaitOnce(*w, ms).result, wr_Timeout);
        const auto took = Clock::now() - start;
        EXPECT_GE(took, std::chrono::milliseconds(ms)) << ms << " ms, round " << round;
        EXPECT_GE(TickDiff(tick0, GetTickCount32()), ms) << ms << " ms, round " << round;
        // A time-out is one sleep in the system, not a sleep and a spin.
        EXPECT_EQ(w->SystemWaits() - before, 1) << ms << " ms, round " << round;
      }
    }
  }
  withSocket.UnregisterResource(res);
}

}  // namespace
}  // namespace qev
