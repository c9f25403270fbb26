// The manager's life: start, events in the owner's thread, the stop of every
// worker from any situation, and nothing left behind.
#include "engine/tuq_qev_cli_mngr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <utility>
#include <thread>
#include <vector>

#include "tests/audio/alsa_test_env.h"
#include "tests/engine/mngr_test_util.h"
#include "tests/support/wait_until.h"

namespace qev {
namespace {

using audiotest::TAlsaTestEnv;
using mngrtest::CountEntries;
using mngrtest::MakeManager;
using mngrtest::TConfig;
using P = TQEVManagerTestPeer;

constexpr uint32_t kWaitMs = 20000;

class ManagerLife : public ::testing::Test {
 protected:
  void SetUp() override {
    TAlsaTestEnv::Get();
    UseDevices(TAlsaTestEnv::kNullName, TAlsaTestEnv::kNullName);
    // A sanitizer may add a helper thread at the first thread start: let it
    // come before the threads are counted.
    std::thread([] {}).join();
  }
  void UseDevices(const char16_t* aCapture, const char16_t* aPlay) {
    cfg.Setup.Audio.CaptDeviceName = aCapture;
    cfg.Setup.Audio.PlayDeviceName = aPlay;
    cfg.Setup.Audio.CaptSampleRate = 8000;
    cfg.Setup.Audio.PlaySampleRate = 8000;
    cfg.Setup.System.sys_LogAudioStreamStartStop = true;
  }
  // Every event records its thread; each must be the test's.
  void Watch(TQEVManager& m) {
    m.OnInfo = [&] {
      threads.push_back(std::this_thread::get_id());
      UnicodeString s;
      while (m.GetInfo(s)) lines.push_back(s);
    };
    m.OnThreadTerminated = [&] {
      threads.push_back(std::this_thread::get_id());
      terminated = true;
    };
    m.OnAudioDead = [&] {
      threads.push_back(std::this_thread::get_id());
      audioDead = true;
    };
    m.OnAudioHardwareTimeout = [&] {
      threads.push_back(std::this_thread::get_id());
      hardwareTimeout = true;
    };
  }
  bool HasLine(const UnicodeString& aLine) const {
    for (const UnicodeString& l : lines)
      if (l == aLine) return true;
    return false;
  }
  void ExpectAllInOwnerThread() const {
    for (const auto& t : threads) EXPECT_EQ(std::this_thread::get_id(), t);
  }

  TQEVConsoleOwnerDispatcher owner;
  TConfig cfg;
  std::vector<std::thread::id> threads;
  std::vector<UnicodeString> lines;
  bool terminated = false;
  bool audioDead = false;
  bool hardwareTimeout = false;
};

TEST_F(ManagerLife, RunsAndLeavesNothingBehind) {
  {
    // The sound library keeps a few descriptors of its own from its first use on.
    auto warm = MakeManager(0, cfg, owner);
  }
  const int fds = CountEntries("/proc/self/fd");
  const int tasks = CountEntries("/proc/self/task");

  auto m = MakeManager(0, cfg, owner);
  Watch(*m);
  m->StartQEV();
  m->WaitForAllThreadsAreStarted();
  ASSERT_TRUE(owner.WaitServing([&] { return HasLine(u"Audio stream started: CAPT_BACK"); }, kWaitMs));
  m->SignalToAbort(u"test");
  ASSERT_TRUE(m->WaitForThreadEnd(kWaitMs));
  EXPECT_TRUE(terminated);
  EXPECT_TRUE(HasLine(u"Aborting ..."));
  std::shared_ptr<TTuqPoolBuffers> pool = P::Pool(*m);
  m.reset();
  EXPECT_FALSE(audioDead);
  ExpectAllInOwnerThread();
  EXPECT_EQ(pool->Count(), pool->CanGetBuffersFromPool());
  // At most what was there before: the warm-up's own threads and descriptors
  // may still have been ending when they were counted.
  EXPECT_TRUE(test::WaitUntil([&] { return CountEntries("/proc/self/task") <= tasks; }))
      << CountEntries("/proc/self/task") << " threads, " << tasks << " before";
  EXPECT_TRUE(test::WaitUntil([&] { return CountEntries("/proc/self/fd") <= fds; }))
      << CountEntries("/proc/self/fd") << " descriptors, " << fds << " before";
}

// An owner that notes how each of its waits ended: by its condition (true)
// or by its time limit (false).
class TNotingOwner : public TQEVConsoleOwnerDispatcher {
 public:
  bool WaitServing(const std::function<bool()>& aDone, uint32_t aTimeoutMs) override {
    if (BeforeWait) std::exchange(BeforeWait, nullptr)();
    const bool done = TQEVConsoleOwnerDispatcher::WaitServing(aDone, aTimeoutMs);
    Ends.push_back(done);
    return done;
  }
  std::function<void()> BeforeWait;
  std::vector<bool> Ends;
};

// A stop asked for at any step of the start (before the workers start,
// after, or from another thread while the owner waits for them to report)
// ends the wait for the start by itself, never by its time limit; the
// engine then ends.
TEST_F(ManagerLife, AnAbortEndsTheWaitForTheStartAtOnce) {
  enum TStep { kBeforeStart, kBeforeWait, kDuringWait };
  for (TStep step : {kBeforeStart, kBeforeWait, kDuringWait}) {
    SCOPED_TRACE(static_cast<int>(step));
    TNotingOwner noting;
    auto m = MakeManager(0, cfg, noting);
    m->OnThreadTerminated = [&] { terminated = true; };
    terminated = false;
    if (step == kBeforeStart) m->SignalToAbort(u"test");
    m->StartQEV();
    if (step == kBeforeWait) m->SignalToAbort(u"test");
    std::thread other;
    if (step == kDuringWait) noting.BeforeWait = [&] { other = std::thread([&] { m->SignalToAbort(u"test"); }); };
    try {
      m->WaitForAllThreadsAreStarted();
    } catch (const EQEVManagerException& e) {
      // All may have reported before the abort was seen; if not, that is said.
      EXPECT_STREQ(e.what(), "Threads are not started: the engine is stopping");
    }
    if (other.joinable()) other.join();
    ASSERT_EQ(noting.Ends.size(), 1u);
    EXPECT_TRUE(noting.Ends[0]) << "the wait ran out its time limit";
    ASSERT_TRUE(m->WaitForThreadEnd(kWaitMs));
    EXPECT_EQ(m->AbortCause(), u"test");
  }
}

TEST_F(ManagerLife, StopsWithoutAudioAndWithoutTheAbortingLine) {
  auto m = MakeManager(MNGR_FLAG_NO_AUDIO | MNGR_FLAG_NO_ABORTING_LINE, cfg, owner);
  Watch(*m);
  m->StartQEV();
  m->WaitForAllThreadsAreStarted();
  m->MngrQueue_Info(u"hello");
  ASSERT_TRUE(owner.WaitServing([&] { return HasLine(u"hello"); }, kWaitMs));
  m->FatalAbort();
  EXPECT_TRUE(terminated);
  EXPECT_FALSE(HasLine(u"Aborting ..."));
  ExpectAllInOwnerThread();
}

TEST_F(ManagerLife, AnOwnerThatStoppedServingDoesNotHoldTheStop) {
  auto m = MakeManager(MNGR_FLAG_NO_AUDIO, cfg, owner);
  Watch(*m);
  m->StartQEV();
  m->WaitForAllThreadsAreStarted();
  owner.Close();
  m->MngrQueue_Info(u"never shown");
  m->SignalToAbort(u"test");
  ASSERT_TRUE(m->WaitForThreadEnd(kWaitMs));
  EXPECT_FALSE(terminated);
  EXPECT_FALSE(HasLine(u"never shown"));
}

TEST_F(ManagerLife, AManagerNeverStartedStopsItsWorkers) {
  const int tasks = CountEntries("/proc/self/task");
  auto m = MakeManager(MNGR_FLAG_NO_AUDIO, cfg, owner);
  m.reset();
  EXPECT_TRUE(test::WaitUntil([&] { return CountEntries("/proc/self/task") == tasks; }));
}

TEST_F(ManagerLife, AHungAudioEngineDoesNotHoldTheStop) {
  UseDevices(TAlsaTestEnv::kHungName, TAlsaTestEnv::kNullName);
  TAlsaTestEnv::Get().EmptyHungDevice();
  const int tasks = CountEntries("/proc/self/task");
  auto m = MakeManager(0, cfg, owner);
  Watch(*m);
  m->StartQEV();
  ASSERT_TRUE(owner.WaitServing([&] { return HasLine(u"Audio stream started: CAPT_BACK"); }, kWaitMs));
  m->SignalToAbort(u"test");
  ASSERT_TRUE(m->WaitForThreadEnd(kWaitMs));
  EXPECT_TRUE(terminated);
  m.reset();
  EXPECT_TRUE(audioDead);
  ExpectAllInOwnerThread();
  // The engine's thread, once its read returns, ends on its own.
  EXPECT_TRUE(test::WaitUntil([&] {
    TAlsaTestEnv::Get().FeedHungDevice();
    return CountEntries("/proc/self/task") == tasks;
  }));
}

// A capture device that cannot be opened: the engine reports its error and
// the stop still ends with nothing left behind.
TEST_F(ManagerLife, AnAudioDeviceThatFailsDoesNotHoldTheStop) {
  UseDevices(u"ALSA:qevtestnosuchdevice", TAlsaTestEnv::kNullName);
  const int tasks = CountEntries("/proc/self/task");
  auto m = MakeManager(0, cfg, owner);
  std::shared_ptr<TTuqPoolBuffers> pool = P::Pool(*m);
  Watch(*m);
  m->StartQEV();
  ASSERT_TRUE(owner.WaitServing(
      [&] {
        for (const UnicodeString& l : lines)
          if (l.rfind(u"ERROR: ", 0) == 0) return true;
        return false;
      },
      kWaitMs));
  m->SignalToAbort(u"test");
  ASSERT_TRUE(m->WaitForThreadEnd(kWaitMs));
  EXPECT_TRUE(terminated);
  m.reset();
  ExpectAllInOwnerThread();
  EXPECT_EQ(pool->Count(), pool->CanGetBuffersFromPool());
  EXPECT_TRUE(test::WaitUntil([&] { return CountEntries("/proc/self/task") == tasks; }));
}

// The manager's passes on a driven tick: each step of the tick is seen by a
// whole pass (its watchdog included) before the next.
// Made before the manager, so that it outlives the manager's thread.
class DrivenTicks {
 public:
  explicit DrivenTicks(TQEVConsoleOwnerDispatcher& aOwner) : f_Owner(aOwner) {}
  void Drive(TQEVManager& aManager) {
    f_M = &aManager;
    aManager.SetTickSourceForTests([this] {
      ++f_Reads;
      f_Owner.Wake();
      return f_Now.load();
    });
  }
  // aTotalMs in steps of aStepMs.
  bool Advance(TTuqTick32 aTotalMs, TTuqTick32 aStepMs) {
    for (TTuqTick32 done = 0; done < aTotalMs; done += aStepMs) {
      f_Now += aStepMs;
      const int reads = f_Reads.load();
      f_M->WakeUp();
      if (!f_Owner.WaitServing([&] { return f_Reads.load() >= reads + 3; }, kWaitMs)) return false;
    }
    return true;
  }

 private:
  TQEVManager* f_M = nullptr;
  TQEVConsoleOwnerDispatcher& f_Owner;
  std::atomic<TTuqTick32> f_Now{GetTickCount32()};
  std::atomic<int> f_Reads{0};
};

// A stop of the whole process is no audio fault; an engine that alone stays
// silent is marked dead, a carrier request then fails, and the engine's
// next sign of life reopens its device.
TEST_F(ManagerLife, ThePauseOfTheProcessIsNoAudioFaultAHungEngineIs) {
  UseDevices(TAlsaTestEnv::kHungName, TAlsaTestEnv::kNullName);
  TAlsaTestEnv::Get().EmptyHungDevice();
  const int tasks = CountEntries("/proc/self/task");
  DrivenTicks ticks(owner);
  auto m = MakeManager(0, cfg, owner);
  ticks.Drive(*m);
  Watch(*m);
  m->StartQEV();
  ASSERT_TRUE(owner.WaitServing([&] { return HasLine(u"Audio stream started: CAPT_BACK"); }, kWaitMs));
  // The manager stopped as long as the engine: 8 s in one gap.
  ASSERT_TRUE(ticks.Advance(8000, 8000));
  ASSERT_TRUE(ticks.Advance(1000, 100));
  EXPECT_FALSE(hardwareTimeout);
  EXPECT_FALSE(m->AudioCannotSend());
  // The engine alone stays silent while the manager runs.
  ASSERT_TRUE(ticks.Advance(5000, 100));
  EXPECT_TRUE(hardwareTimeout);
  EXPECT_TRUE(m->AudioCannotSend());
  EXPECT_TRUE(P::Audio(*m)->Dead());
  // Its read goes on: it answers, and its device is opened again.
  TAlsaTestEnv::Get().FeedHungDevice();
  ASSERT_TRUE(owner.WaitServing([&] { return HasLine(u"Audio is responding again: its devices are reopened"); },
                                kWaitMs));
  EXPECT_FALSE(m->AudioCannotSend());
  EXPECT_FALSE(P::Audio(*m)->Dead());
  m->SignalToAbort(u"test");
  ASSERT_TRUE(m->WaitForThreadEnd(kWaitMs));
  m.reset();
  ExpectAllInOwnerThread();
  EXPECT_TRUE(test::WaitUntil([&] {
    TAlsaTestEnv::Get().FeedHungDevice();
    return CountEntries("/proc/self/task") == tasks;
  }));
}

TEST_F(ManagerLife, TheAudioWatchdogMarksAHungEngineDead) {
  UseDevices(TAlsaTestEnv::kHungName, TAlsaTestEnv::kNullName);
  TAlsaTestEnv::Get().EmptyHungDevice();
  const int tasks = CountEntries("/proc/self/task");
  DrivenTicks ticks(owner);
  auto m = MakeManager(0, cfg, owner);
  ticks.Drive(*m);
  Watch(*m);
  m->StartQEV();
  ASSERT_TRUE(owner.WaitServing([&] { return HasLine(u"Audio stream started: CAPT_BACK"); }, kWaitMs));
  ASSERT_TRUE(ticks.Advance(6000, 200));
  ASSERT_TRUE(owner.WaitServing([&] { return hardwareTimeout; }, kWaitMs));
  m->SignalToAbort(u"test");
  ASSERT_TRUE(m->WaitForThreadEnd(kWaitMs));
  m.reset();
  EXPECT_TRUE(audioDead);
  ExpectAllInOwnerThread();
  EXPECT_TRUE(test::WaitUntil([&] {
    TAlsaTestEnv::Get().FeedHungDevice();
    return CountEntries("/proc/self/task") == tasks;
  }));
}

}  // namespace
}  // namespace qev
