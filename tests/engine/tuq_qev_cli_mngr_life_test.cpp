// The manager's life at its edges: a construction that fails at any step, an
// exception that ends the manager thread, and the audio values the owner
// reads back.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tests/audio/alsa_test_env.h"
#include "tests/engine/mngr_test_util.h"
#include "tests/support/wait_until.h"

namespace qev {
namespace {

using audiotest::TAlsaTestEnv;
using mngrtest::MakeManager;
using mngrtest::TConfig;
struct ProbeFailure : std::runtime_error {
  explicit ProbeFailure(int aStep) : std::runtime_error("construction step " + std::to_string(aStep)) {}
};

class ManagerEdges : public ::testing::Test {
 protected:
  void TearDown() override { TQEVManager::SetConstructionProbeForTests({}); }
  TQEVConsoleOwnerDispatcher owner;
  TConfig cfg;
};

// Every object the constructor makes (the sound engine, the command channel
// and both sound tables included) fails in turn; each failure comes out of
// the constructor as it was raised, and what was built before it is freed
// without touching anything already gone (the sanitizer watches).
TEST_F(ManagerEdges, AConstructionThatFailsAtAnyStepUnwindsCleanly) {
  TAlsaTestEnv::Get();
  TQEVSetupData& s = cfg.Setup;
  s.Audio.CaptDeviceName = s.Audio.PlayDeviceName = TAlsaTestEnv::kNullName;
  s.stp_Channel.cfg_CmdEnabled = true;
  s.stp_Channel.cfg_AmpEnabled = true;
  s.Sounds.snd_ConnectSoundCfgEnabled = true;
  s.Sounds.snd_RogerSoundCfgEnabled = true;
  int failed = 0;
  for (int step = 1; step < 100; ++step) {
    TQEVManager::SetConstructionProbeForTests([step](int aStep) {
      if (aStep == step) throw ProbeFailure(aStep);
    });
    try {
      auto m = MakeManager(MNGR_FLAG_NO_SCHEDULER, cfg, owner);
      break;  // past the last step: built whole
    } catch (const ProbeFailure& e) {
      EXPECT_EQ("construction step " + std::to_string(step), std::string(e.what()));
      ++failed;
    }
  }
  // The queue, the pool, every worker, the channel, the tables and the sound
  // engine each had their turn.
  EXPECT_GE(failed, 20);
  EXPECT_LT(failed, 99);
}

// What ends the manager thread is kept for the owner, and every worker is
// stopped all the same.
TEST_F(ManagerEdges, AnExceptionThatEndsTheThreadIsKept) {
  auto m = MakeManager(MNGR_FLAG_NO_AUDIO | MNGR_FLAG_NO_SCHEDULER, cfg, owner);
  int terminated = 0;
  m->OnThreadTerminated = [&] { ++terminated; };
  auto broken = std::make_shared<std::atomic<bool>>(false);
  m->SetTickSourceForTests([broken]() -> TTuqTick32 {
    if (broken->load()) throw std::runtime_error("tick source failed");
    return GetTickCount32();
  });
  m->StartQEV();
  m->WaitForAllThreadsAreStarted();
  EXPECT_EQ(u"", m->FatalExceptionMessage());
  *broken = true;
  m->SignalToAbort(u"test");
  ASSERT_TRUE(m->WaitForThreadEnd(60000));
  EXPECT_EQ(u"tick source failed", m->FatalExceptionMessage());
  EXPECT_EQ(1, terminated);
  EXPECT_TRUE(TQEVManagerTestPeer::Proto(*m).Join(0));
  EXPECT_TRUE(TQEVManagerTestPeer::Checker(*m).Join(0));
}

// The DTMF thresholds read back as the detector uses them.
TEST_F(ManagerEdges, DtmfThresholdsReadBackAsTheDetectorUsesThem) {
  TAlsaTestEnv::Get();
  cfg.Setup.Audio.CaptDeviceName = cfg.Setup.Audio.PlayDeviceName = TAlsaTestEnv::kNullName;
  auto m = MakeManager(MNGR_FLAG_NO_SCHEDULER, cfg, owner);
  const struct {
    int32_t silence, quality, factor;
    int32_t silenceUsed, qualityUsed, factorUsed;
  } cases[] = {{-5, 1000, -3, 800, 100, 1}, {40000, 2, 99, 32767, 5, 20}, {300, 40, 7, 300, 40, 7}};
  for (const auto& c : cases) {
    m->SetCaptDtmfSilenceThreshold(c.silence);
    m->SetCaptDtmfQualityThreshold(c.quality);
    m->SetCaptDtmfFactor(c.factor);
    EXPECT_EQ(c.silenceUsed, m->CaptDtmfSilenceThreshold()) << c.silence;
    EXPECT_EQ(c.qualityUsed, m->CaptDtmfQualityThreshold()) << c.quality;
    EXPECT_EQ(c.factorUsed, m->CaptDtmfFactor()) << c.factor;
  }
  // The configuration's values go the same way (the engine takes a record
  // whose device values changed).
  cfg.Setup.Audio.CaptSampleRate = 16000;
  cfg.Setup.Audio.CaptDTMFSilenceThreshold = -1;
  cfg.Setup.Audio.CaptDTMFQualityThreshold = 1;
  cfg.Setup.Audio.CaptDTMFFactor = 50;
  m->CaptParams(cfg.Setup.Audio);
  EXPECT_EQ(800, m->CaptDtmfSilenceThreshold());
  EXPECT_EQ(5, m->CaptDtmfQualityThreshold());
  EXPECT_EQ(20, m->CaptDtmfFactor());
}

}  // namespace
}  // namespace qev
