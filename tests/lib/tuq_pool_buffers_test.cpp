/*
 * Exercises the pointer ring TTuqBufferPtr, the block pool TTuqPoolBuffers, the handles the pool
 * hands out and the TTuqPoolFifo queue of handles. Ring tests check first-in-first-out order,
 * wraparound, over- and underflow exceptions, partial array transfers and fill-level warnings that
 * fire once per crossing. Pool tests check block size rounding, fill bytes and address order, and
 * the ownership check against double, foreign and interior-pointer returns. They also check that a
 * failing batch return loses no block. The last test passes blocks from two producers through the
 * FIFO and the ring to two consumers, and every block must end up free again.
 */
#include "lib/tuq_pool_buffers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qev {
namespace {

TEST(BufferPtr, KeepsOrderAndRefusesOverAndUnderflow) {
  // Capacity 3: after a, b, get a, c, d the ring holds b, c, d and is full, so the next put
  // throws.
  TTuqBufferPtr r(3, 4);
  int a, b, c, d;
  r.PutPointerToBuffer(&a);
  r.PutPointerToBuffer(&b);
  EXPECT_EQ(r.GetPointerFromBuffer(), &a);
  r.PutPointerToBuffer(&c);
  r.PutPointerToBuffer(&d);  // wraps
  try {
    r.PutPointerToBuffer(&a);
    FAIL();
  } catch (const EPtrBufferErrorOverflow& e) {
    EXPECT_STREQ(e.what(), "pointer buffer overflow");
  }
  void* all[5];
  // Asking for 5 yields only the 3 stored pointers, oldest first; the empty ring then gives
  // nullptr from the NOBUFFER getter but throws from the plain one.
  EXPECT_EQ(r.GetPointerArrayFromBuffer(all, 5), 3);
  EXPECT_EQ(all[0], &b);
  EXPECT_EQ(all[1], &c);
  EXPECT_EQ(all[2], &d);
  EXPECT_EQ(r.GetPointerFromBufferNOBUFFER(), nullptr);
  try {
    r.GetPointerFromBuffer();
    FAIL();
  } catch (const EPtrBufferErrorUnderflow& e) {
    EXPECT_STREQ(e.what(), "pointer buffer underflow");
  }
  void* four[] = {&a, &b, &c, &d};
  // Array puts store only what fits and report that count: 3 of 4 into an empty ring, then 0 into
  // a full one.
  EXPECT_EQ(r.PutPointerArrayToBuffer(four, 4), 3);
  EXPECT_EQ(r.PutPointerArrayToBuffer(four, 1), 0);
  // Asking for 2 of the 3 stored leaves CanGetMoreElements at 1, so status shows 1 to get and 2
  // free slots.
  TTuqBufferGetParams params{2};
  r.GetArrayFromBuffer(all, params);
  EXPECT_EQ(params.GotElements, 2);
  EXPECT_EQ(params.CanGetMoreElements, 1);
  TTuqBufferStatus st;
  r.GetStatus(st);
  EXPECT_EQ(st.Capacity, 3);
  EXPECT_EQ(st.CanGetFromBuffer, 1);
  EXPECT_EQ(st.CanPutToBuffer, 2);
  r.Clean();
  EXPECT_EQ(r.CanGetCount(), 0);
  // On an empty ring an array get is not an error: both counts come back 0.
  params = {5};
  r.GetArrayFromBuffer(all, params);
  EXPECT_EQ(params.GotElements, 0);
  EXPECT_EQ(params.CanGetMoreElements, 0);
  try {
    TTuqBufferPtr bad(0, 4);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Capacity can not be 0");
  }
}

TEST(BufferPtr, WarningsFireOnceWhenTheFillCrossesALevel) {
  TTuqBufferPtr r(750, 4);
  // 188 and 562 are 187.5 and 562.5 (a quarter and three quarters of 750) rounded half to even,
  // matching the two small cases at the end.
  EXPECT_EQ(r.ThresholdUnderflow(), 188);
  EXPECT_EQ(r.ThresholdOverflow(), 562);
  int over = 0, under = 0;
  r.SetOnOverflowWarning([&] { ++over; });
  r.SetOnUnderflowWarning([&] { ++under; });
  static char cells[750];
  for (int i = 0; i < 561; ++i) r.PutPointerToBuffer(&cells[i]);
  EXPECT_EQ(over, 0);
  // The 562nd put brings the fill to the overflow threshold and fires once; later puts up to 600
  // stay above it and fire nothing.
  r.PutPointerToBuffer(&cells[561]);
  EXPECT_EQ(over, 1);
  for (int i = 562; i < 600; ++i) r.PutPointerToBuffer(&cells[i]);
  EXPECT_EQ(over, 1);
  void* out[600];
  EXPECT_EQ(r.GetPointerArrayFromBuffer(out, 100), 100);  // 500 left
  void* more[] = {&cells[0], &cells[1]};
  // 100 gets leave 500, below the threshold, and 2 puts make 502, which has not reached it again,
  // so the count stays 1.
  EXPECT_EQ(r.PutPointerArrayToBuffer(more, 2), 2);
  EXPECT_EQ(over, 1);
  EXPECT_EQ(r.GetPointerArrayFromBuffer(out, 313), 313);  // 189 left
  EXPECT_EQ(under, 0);
  // 189 - 1 = 188 reaches the underflow threshold and fires; going on to 187 does not fire again.
  r.GetPointerFromBuffer();  // 188
  EXPECT_EQ(under, 1);
  r.GetPointerFromBufferNOBUFFER();
  EXPECT_EQ(under, 1);
  // A callback may use the ring: it runs after the lock is released.
  r.SetOnOverflowWarning([&] { EXPECT_GE(r.CanPutCount(), 0); });
  EXPECT_EQ(TTuqBufferPtr(5, 2).ThresholdUnderflow(), 2);  // 2.5 rounds to even
  EXPECT_EQ(TTuqBufferPtr(7, 2).ThresholdOverflow(), 4);   // 3.5 rounds to even
}

TEST(BufferPtr, MovesBetweenRingsInSteps) {
  TTuqBufferPtr src(2000, 4), dst(2000, 4);
  static char cells[600];
  for (auto& c : cells) src.PutPointerToBuffer(&c);
  // A move of 0 is allowed and moves nothing; PutAll then takes the remaining 597, and dst yields
  // all 600 in the order src got them.
  EXPECT_EQ(dst.PutCountFromOtherBuffer(src, 3), 3);
  EXPECT_EQ(dst.PutCountFromOtherBuffer(src, 0), 0);
  EXPECT_EQ(dst.PutAllFromOtherBuffer(src), 597);
  EXPECT_EQ(src.CanGetCount(), 0);
  for (auto& c : cells) EXPECT_EQ(dst.GetPointerFromBuffer(), &c);
  TTuqBufferPtr small(10, 4);
  for (auto& c : cells) src.PutPointerToBuffer(&c);
  // The move stops when the target is full: 10 go across and 590 stay in src.
  EXPECT_EQ(small.PutAllFromOtherBuffer(src), 10);
  EXPECT_EQ(src.CanGetCount(), 590);
}

TEST(PoolBuffers, BlocksAreRoundedFilledAndHandedOutInAddressOrder) {
  TTuqPoolBuffers pool(1281, 750);
  // 1281 is rounded up to the next multiple of 8, 1288, and blocks sit back to back at that
  // stride, so each one stays 8-byte aligned.
  EXPECT_EQ(pool.Size(), 1288u);
  EXPECT_EQ(pool.CanGetBuffersFromPool(), 750u);
  EXPECT_EQ(pool.CanReturnBuffersIntoPool(), 0u);
  auto* first = static_cast<uint8_t*>(pool.GetBufferFromPool());
  auto* second = static_cast<uint8_t*>(pool.GetBufferFromPool());
  EXPECT_EQ(first, pool.Memory());
  EXPECT_EQ(second - first, 1288);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(second) % 8, 0u);
  // Fresh blocks are filled with 0xFF over the whole rounded size, not just the 1281 bytes asked
  // for.
  for (int i = 0; i < 1288; ++i) ASSERT_EQ(first[i], 0xFF);
  // CanReturnBuffersIntoPool counts blocks handed out and not yet returned.
  EXPECT_EQ(pool.CanReturnBuffersIntoPool(), 2u);
  pool.ReturnBufferToPool(first);
  pool.ReturnBufferToPool(second);
  EXPECT_EQ(pool.CanGetBuffersFromPool(), 750u);
}

TEST(PoolBuffers, EmptyPoolAndOverReturn) {
  TTuqPoolBuffers pool(640, 4);
  void* all[8];
  EXPECT_EQ(pool.GetBufferArrayFromPool(all, 8), 4);
  EXPECT_EQ(pool.GetBufferFromPoolNOBUFFER(), nullptr);
  EXPECT_FALSE(pool.TryAcquireBlock());
  // Once the pool is empty, each way of taking a block reports it differently: nullptr, an empty
  // handle, or the ring's underflow exception.
  EXPECT_THROW(pool.GetBufferFromPool(), EPtrBufferErrorUnderflow);
  EXPECT_EQ(pool.ReturnBufferArrayToPool(all, 4), 4);
  // Without the ownership check the ring is the only guard.
  pool.SetOwnershipCheck(false);
  try {
    pool.ReturnBufferToPool(all[0]);
    FAIL();
  } catch (const EPtrBufferErrorOverflow& e) {
    EXPECT_STREQ(e.what(), "pointer buffer overflow");
  }
  void* two[2];
  EXPECT_EQ(pool.GetBufferArrayFromPool(two, 2), 2);
  // With 2 slots free, 2 of the 4 pointers are stored and the call returns 2 instead of throwing.
  EXPECT_EQ(pool.ReturnBufferArrayToPool(all, 4), 2);  // stores only what fits
  try {
    TTuqPoolBuffers::ExcUnderflow();
  } catch (const EPoolBufferException& e) {
    EXPECT_STREQ(e.what(), "pool of buffers is underflow");
  }
}

TEST(PoolBuffers, OwnershipCheckCatchesDoubleAndForeignReturns) {
  TTuqPoolBuffers pool(640, 4);
  pool.SetOwnershipCheck(true);
  void* a = pool.GetBufferFromPool();
  void* b = pool.GetBufferFromPool();
  pool.ReturnBufferToPool(a);
  EXPECT_THROW(pool.ReturnBufferToPool(a), EPoolBufferException);
  int foreign;
  EXPECT_THROW(pool.ReturnBufferToPool(&foreign), EPoolBufferException);
  // b + 8 lies inside a pool block but not at its start, so it is refused like a foreign address.
  EXPECT_THROW(pool.ReturnBufferToPool(static_cast<uint8_t*>(b) + 8), EPoolBufferException);
  // A failing array return gives back nothing, so the caller still owns b.
  void* pair[] = {b, a};
  // The array return is refused because a is already free, and b is not taken either, so 3 blocks
  // remain free.
  EXPECT_THROW(pool.ReturnBufferArrayToPool(pair, 2), EPoolBufferException);
  EXPECT_EQ(pool.CanGetBuffersFromPool(), 3u);
  pool.ReturnBufferToPool(b);
  EXPECT_EQ(pool.CanGetBuffersFromPool(), 4u);
  EXPECT_FALSE(pool.ReturnBufferToPoolNoThrow(b));
  // Only the failed no-throw return is counted; the throwing refusals above leave BadReturns
  // unchanged.
  EXPECT_EQ(pool.BadReturns(), 1u);
}

// A ring holding a pointer the pool refuses: the move raises, and the good
// blocks of that batch stay in the ring instead of being lost.
TEST(PoolBuffers, RefusedMoveFromARingLosesNoBlock) {
  TTuqPoolBuffers pool(640, 8);
  pool.SetOwnershipCheck(true);
  TTuqBufferPtr ring(8, 4);
  int foreign = 0;
  void* a = pool.GetBufferFromPool();
  void* b = pool.GetBufferFromPool();
  void* batch[] = {a, &foreign, b};
  ASSERT_EQ(ring.PutPointerArrayToBuffer(batch, 3), 3);
  EXPECT_THROW(pool.ReturnBuffers(ring), EPoolBufferException);
  // No block of the refused batch reaches the pool: 8 - 2 = 6 are still free.
  EXPECT_EQ(pool.CanGetBuffersFromPool(), 6u);
  ASSERT_EQ(ring.CanGetCount(), 3);
  void* back[3];
  ASSERT_EQ(ring.GetPointerArrayFromBuffer(back, 3), 3);
  // The ring keeps all three pointers, but their order after the failed move is not fixed, so they
  // are compared as a set.
  EXPECT_EQ(std::set<void*>(back, back + 3), (std::set<void*>{a, &foreign, b}));
  pool.ReturnBufferToPool(a);
  pool.ReturnBufferToPool(b);
  EXPECT_EQ(pool.CanGetBuffersFromPool(), 8u);
}

TEST(PoolBlock, HandlesReturnTheirBlockOnEveryPath) {
  TTuqPoolBuffers pool(640, 8);
  pool.SetOwnershipCheck(true);
  {
    auto a = pool.AcquireBlock();
    auto b = pool.TryAcquireBlock();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(pool.CanGetBuffersFromPool(), 6u);
    auto c = std::move(a);
    EXPECT_FALSE(a);
    // Assigning over a live handle returns its old block first: 6 free become 7.
    b = std::move(c);  // the old b goes back at once
    EXPECT_EQ(pool.CanGetBuffersFromPool(), 7u);
  }
  EXPECT_EQ(pool.CanGetBuffersFromPool(), 8u);
  auto work = [&] {
    auto block = pool.AcquireBlock();
    std::memset(block.Bytes(), 0, 640);
    throw std::runtime_error("failure while holding a block");
  };
  // The handle gives its block back while the exception unwinds the lambda, so all 8 are free
  // afterwards.
  EXPECT_THROW(work(), std::runtime_error);
  EXPECT_EQ(pool.CanGetBuffersFromPool(), 8u);
  // Released blocks belong to whoever took them.
  auto d = pool.AcquireBlock();
  // After Release the handle no longer owns the block, so 7 stay free until AdoptBlock wraps the
  // pointer again and Reset returns it.
  void* raw = d.Release();
  EXPECT_EQ(pool.CanGetBuffersFromPool(), 7u);
  pool.AdoptBlock(raw).Reset();
  EXPECT_EQ(pool.CanGetBuffersFromPool(), 8u);
  EXPECT_EQ(pool.BadReturns(), 0u);
}

TEST(PoolFifo, DroppedBlocksGoBackToThePool) {
  TTuqPoolBuffers pool(640, 750);
  {
    TTuqPoolFifo fifo(pool, 250);
    for (int i = 0; i < 10; ++i) fifo.PushBlock(pool.AcquireBlock());
    EXPECT_EQ(pool.CanGetBuffersFromPool(), 740u);
    fifo.Clear();
    EXPECT_EQ(pool.CanGetBuffersFromPool(), 750u);
    for (int i = 0; i < 20; ++i) fifo.PushBlock(pool.AcquireBlock());
    // 20 pushes leave 730 free; dropping the oldest 15 gives 745, and Skip(2) returns two more,
    // giving 747 with 3 queued.
    fifo.KeepLast(5);
    EXPECT_EQ(pool.CanGetBuffersFromPool(), 745u);
    fifo.Skip(2);
    EXPECT_EQ(pool.CanGetBuffersFromPool(), 747u);
    {
      // A pulled handle owns its block: the FIFO drops to 2, and the block returns when the handle
      // leaves the scope, giving 748.
      auto b = fifo.PullBlock();
      EXPECT_TRUE(b);
      EXPECT_EQ(fifo.Count(), 2);
    }
    EXPECT_EQ(pool.CanGetBuffersFromPool(), 748u);
    TTuqPoolBuffers other(640, 1);
    // A block from another pool is refused, and the handle still returns it to its own pool.
    EXPECT_THROW(fifo.PushBlock(other.AcquireBlock()), EPoolBufferException);
    EXPECT_EQ(other.CanGetBuffersFromPool(), 1u);
  }  // destruction returns the last two
  EXPECT_EQ(pool.CanGetBuffersFromPool(), 750u);
  EXPECT_EQ(pool.BadReturns(), 0u);
}

TEST(PoolFifo, PushFromBufferMovesAtMostTheCount) {
  TTuqPoolBuffers pool(640, 750);
  TTuqBufferPtr ring(750, 4);
  void* blocks[600];
  ASSERT_EQ(pool.GetBufferArrayFromPool(blocks, 600), 600);
  ASSERT_EQ(ring.PutPointerArrayToBuffer(blocks, 600), 600);
  TTuqPoolFifo fifo(pool, 250);
  EXPECT_EQ(fifo.PushFromBuffer(ring, 3), 3);
  EXPECT_EQ(fifo.PushFromBuffer(ring, 0), 0);
  // A count larger than the ring holds moves only the 597 left.
  EXPECT_EQ(fifo.PushFromBuffer(ring, 2000), 597);
  EXPECT_EQ(ring.CanGetCount(), 0);
  void* p = nullptr;
  // PullData hands out a raw pointer in push order, so the caller must return it; Clear returns
  // the other 599.
  ASSERT_TRUE(fifo.PullData(p));
  EXPECT_EQ(p, blocks[0]);
  pool.ReturnBufferToPool(p);
  fifo.Clear();
  EXPECT_EQ(pool.CanGetBuffersFromPool(), 750u);
  // And back from a ring into the pool.
  ASSERT_EQ(pool.GetBufferArrayFromPool(blocks, 600), 600);
  ring.PutPointerArrayToBuffer(blocks, 600);
  EXPECT_EQ(pool.ReturnBuffersCount(ring, 100), 100);
  EXPECT_EQ(pool.ReturnBuffers(ring), 500);
  EXPECT_EQ(pool.CanGetBuffersFromPool(), 750u);
}

// Producers take blocks, pass them through a FIFO and a ring to consumers who
// return them; afterwards every block is free again and none came back twice.
TEST(PoolThreads, BlocksSurviveManyHandOvers) {
  TTuqPoolBuffers pool(640, 64);
  pool.SetOwnershipCheck(true);
  TTuqPoolFifo fifo(pool, 16);
  TTuqBufferPtr ring(64, 4);
  std::atomic<int> produced{0}, consumed{0};
  constexpr int kPerProducer = 3000;
  std::atomic<bool> producersDone{false};
  auto producer = [&] {
    // i advances only after a block was pushed, so each producer pushes exactly kPerProducer
    // blocks, yielding while the pool is empty.
    for (int i = 0; i < kPerProducer;) {
      auto b = pool.TryAcquireBlock();
      if (!b) {
        std::this_thread::yield();
        continue;
      }
      // Writing a sample touches the block's memory while this thread owns it.
      b.Samples()[0] = static_cast<int16_t>(i);
      fifo.PushBlock(std::move(b));
      ++produced;
      ++i;
    }
  };
  auto mover = [&] {
    while (!producersDone || fifo.Count() > 0) {
      auto b = fifo.PullBlock();
      if (!b) {
        std::this_thread::yield();
        continue;
      }
      // The pointer enters the ring before the handle lets go; if the ring is full the handle
      // still owns the block, returns it as it leaves scope and counts it consumed.
      void* raw = b.Get();
      try {
        ring.PutPointerToBuffer(raw);
        (void)b.Release();
      } catch (const EPtrBufferErrorOverflow&) {
        // the handle still owns it and returns it
        ++consumed;
      }
    }
  };
  auto consumer = [&] {
    void* got[8];
    // A consumer may exit while the mover still holds a pulled block it is about to put into the
    // ring, so leftovers are returned after the joins.
    while (!producersDone || fifo.Count() > 0 || ring.CanGetCount() > 0) {
      const int n = ring.GetPointerArrayFromBuffer(got, 8);
      if (n == 0) {
        std::this_thread::yield();
        continue;
      }
      EXPECT_EQ(pool.ReturnBufferArrayToPool(got, n), n);
      consumed += n;
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(producer);
  threads.emplace_back(producer);
  std::thread m(mover), c1(consumer), c2(consumer);
  for (auto& t : threads) t.join();
  // The flag is set only after both producers have joined, so once it is true no more blocks can
  // enter the FIFO.
  producersDone = true;
  m.join();
  c1.join();
  c2.join();
  pool.ReturnBuffers(ring);
  EXPECT_EQ(produced.load(), 2 * kPerProducer);
  // All 64 blocks are free and none came back twice, even though 6000 passed through.
  EXPECT_EQ(pool.CanGetBuffersFromPool(), 64u);
  EXPECT_EQ(pool.BadReturns(), 0u);
}

}  // namespace
}  // namespace qev
