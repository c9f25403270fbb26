// The manager's public interface: the setters' clamps, the owner's flags, the
// device, sample-rate and statistics routines.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/engine/mngr_test_util.h"

namespace qev {
namespace {

using mngrtest::MakeManager;
using mngrtest::TConfig;
using P = TQEVManagerTestPeer;

// Make binds each manager to this fixture's cfg and owner, so tests can read cfg afterwards to see
// what the setters wrote back.
class ManagerInterface : public ::testing::Test {
 protected:
  std::unique_ptr<TQEVManager> Make(int32_t aFlags) { return MakeManager(aFlags, cfg, owner); }
  TQEVConsoleOwnerDispatcher owner;
  TConfig cfg;
};

// Pairs a setter and a getter given as member-function pointers; the getter's result is widened to
// int64_t so signed and unsigned properties compare against one expected type.
struct ClampCase {
  const char* name;
  std::function<void(TQEVManager&, int32_t)> set;
  std::function<int64_t(TQEVManager&)> get;
  int32_t in;
  int64_t out;
};

TEST_F(ManagerInterface, SettersClampTheirValues) {
  auto m = Make(MNGR_FLAG_NO_AUDIO);
  // Out-of-range input does not always land on the nearest bound: for several properties zero or a
  // negative gives a default, for example CTCSSWakeTime -1 gives 1000 and ServerReconnectInterval
  // -1 gives 300000, while InvalidStaticPasswordGuardTime 0 gives 20 but 1 gives 2. SkipShortTime
  // rounds to a multiple of 40: 130 goes down to 120, and 140, exactly halfway, goes up to 160.
  const ClampCase cases[] = {
      {"CourtesyDelay", &TQEVManager::SetCourtesyDelay, &TQEVManager::CourtesyDelay, 5000, 2000},
      {"CourtesyDelay", &TQEVManager::SetCourtesyDelay, &TQEVManager::CourtesyDelay, -5, 0},
      {"CourtesyDelay", &TQEVManager::SetCourtesyDelay, &TQEVManager::CourtesyDelay, 700, 700},
      {"CTCSSWakeTime", &TQEVManager::SetCTCSSWakeTime, &TQEVManager::CTCSSWakeTime, 1500, 1000},
      {"CTCSSWakeTime", &TQEVManager::SetCTCSSWakeTime, &TQEVManager::CTCSSWakeTime, -1, 1000},
      {"CTCSSWakeTime", &TQEVManager::SetCTCSSWakeTime, &TQEVManager::CTCSSWakeTime, 250, 250},
      {"SquelchSettlingTime", &TQEVManager::SetSquelchSettlingTime, &TQEVManager::SquelchSettlingTime, 0, 1},
      {"SquelchSettlingTime", &TQEVManager::SetSquelchSettlingTime, &TQEVManager::SquelchSettlingTime, 20000, 10000},
      {"SkipShortTime", &TQEVManager::SetSkipShortTime, &TQEVManager::SkipShortTime, 130, 120},
      {"SkipShortTime", &TQEVManager::SetSkipShortTime, &TQEVManager::SkipShortTime, 140, 160},
      {"SkipShortTime", &TQEVManager::SetSkipShortTime, &TQEVManager::SkipShortTime, 9000, 5000},
      {"SkipShortTime", &TQEVManager::SetSkipShortTime, &TQEVManager::SkipShortTime, -3, 0},
      {"CarrierCatchTime", &TQEVManager::SetCarrierCatchTime, &TQEVManager::CarrierCatchTime, 0, 0},
      {"CarrierCatchTime", &TQEVManager::SetCarrierCatchTime, &TQEVManager::CarrierCatchTime, 6000, 5000},
      {"CarrierLostTime", &TQEVManager::SetCarrierLostTime, &TQEVManager::CarrierLostTime, -7, 0},
      {"CarrierLostTime", &TQEVManager::SetCarrierLostTime, &TQEVManager::CarrierLostTime, 300, 300},
      {"ServerReconnectCount", &TQEVManager::SetServerReconnectCount, &TQEVManager::ServerReconnectCount, 1, 2},
      {"ServerReconnectCount", &TQEVManager::SetServerReconnectCount, &TQEVManager::ServerReconnectCount, 11, 10},
      {"ServerReconnectInterval", &TQEVManager::SetServerReconnectInterval, &TQEVManager::ServerReconnectInterval, 100,
       3000},
      {"ServerReconnectInterval", &TQEVManager::SetServerReconnectInterval, &TQEVManager::ServerReconnectInterval, -1,
       300000},
      {"InvalidStaticPasswordGuardTime", &TQEVManager::SetInvalidStaticPasswordGuardTime,
       &TQEVManager::InvalidStaticPasswordGuardTime, 0, 20},
      {"InvalidStaticPasswordGuardTime", &TQEVManager::SetInvalidStaticPasswordGuardTime,
       &TQEVManager::InvalidStaticPasswordGuardTime, 1, 2},
      {"InvalidStaticPasswordGuardTime", &TQEVManager::SetInvalidStaticPasswordGuardTime,
       &TQEVManager::InvalidStaticPasswordGuardTime, 500, 120},
      {"AudioDeadTimeout", &TQEVManager::SetAudioDeadTimeout, &TQEVManager::AudioDeadTimeout, 0, 5},
      {"AudioDeadTimeout", &TQEVManager::SetAudioDeadTimeout, &TQEVManager::AudioDeadTimeout, 1, 2},
      {"AudioDeadTimeout", &TQEVManager::SetAudioDeadTimeout, &TQEVManager::AudioDeadTimeout, 99, 10},
      {"AudioDeadInterval", &TQEVManager::SetAudioDeadInterval, &TQEVManager::AudioDeadInterval, -4, 25},
      {"AudioDeadInterval", &TQEVManager::SetAudioDeadInterval, &TQEVManager::AudioDeadInterval, 5, 10},
      {"AudioDeadInterval", &TQEVManager::SetAudioDeadInterval, &TQEVManager::AudioDeadInterval, 900, 600},
      {"HourInterval", &TQEVManager::SetHourInterval, &TQEVManager::HourInterval, 0, 60},
      {"HourInterval", &TQEVManager::SetHourInterval, &TQEVManager::HourInterval, 1, 2},
      {"HourInterval", &TQEVManager::SetHourInterval, &TQEVManager::HourInterval, 2000, 1440},
      {"DtmfCommandTimeout", &TQEVManager::SetDtmfCommandTimeout, &TQEVManager::DtmfCommandTimeout, -1, 15},
      {"DtmfCommandTimeout", &TQEVManager::SetDtmfCommandTimeout, &TQEVManager::DtmfCommandTimeout, 0, 1},
      {"DtmfCommandTimeout", &TQEVManager::SetDtmfCommandTimeout, &TQEVManager::DtmfCommandTimeout, 61, 60},
      {"DtmfCommandReconnectInterval", &TQEVManager::SetDtmfCommandReconnectInterval,
       &TQEVManager::DtmfCommandReconnectInterval, -1, 2000},
      {"DtmfCommandReconnectInterval", &TQEVManager::SetDtmfCommandReconnectInterval,
       &TQEVManager::DtmfCommandReconnectInterval, 100, 500},
      {"DtmfCommandReconnectInterval", &TQEVManager::SetDtmfCommandReconnectInterval,
       &TQEVManager::DtmfCommandReconnectInterval, 400000, 300000},
      {"CaptAGCLevel", &TQEVManager::SetCaptAGCLevel, &TQEVManager::CaptAGCLevel, -1, 90},
      {"CaptAGCLevel", &TQEVManager::SetCaptAGCLevel, &TQEVManager::CaptAGCLevel, 10, 50},
      {"PlayAGCLevel", &TQEVManager::SetPlayAGCLevel, &TQEVManager::PlayAGCLevel, 99, 95},
      {"CaptHPFOrder", &TQEVManager::SetCaptHPFOrder, &TQEVManager::CaptHPFOrder, -1, 50},
      {"CaptHPFOrder", &TQEVManager::SetCaptHPFOrder, &TQEVManager::CaptHPFOrder, 2, 5},
      {"PlayHPFOrder", &TQEVManager::SetPlayHPFOrder, &TQEVManager::PlayHPFOrder, 80, 50},
      {"CaptHPFFreq", &TQEVManager::SetCaptHPFFreq, &TQEVManager::CaptHPFFreq, -1, 300},
      {"CaptHPFFreq", &TQEVManager::SetCaptHPFFreq, &TQEVManager::CaptHPFFreq, 800, 500},
      {"ProxyConnectTimeout", &TQEVManager::SetProxyConnectTimeout, &TQEVManager::ProxyConnectTimeout, 0, 5},
      {"ProxyConnectTimeout", &TQEVManager::SetProxyConnectTimeout, &TQEVManager::ProxyConnectTimeout, 50, 20},
      {"ServerConnectTimeout", &TQEVManager::SetServerConnectTimeout, &TQEVManager::ServerConnectTimeout, 0, 10},
      {"ServerConnectTimeout", &TQEVManager::SetServerConnectTimeout, &TQEVManager::ServerConnectTimeout, 50, 30},
  };
  // All rows run on one manager in order; the failure message names the property and the input.
  for (const ClampCase& c : cases) {
    c.set(*m, c.in);
    EXPECT_EQ(c.out, c.get(*m)) << c.name << " := " << c.in;
  }
  // 130 is stored as 120, and 120 / 40 gives the 3 blocks reported.
  m->SetSkipShortTime(130);
  EXPECT_EQ(3, m->SkipShortBlocks());
}

TEST_F(ManagerInterface, AgcGainAndHpfGainKeepTheirRanges) {
  auto m = Make(MNGR_FLAG_NO_AUDIO);
  // A negative maximum gain falls to 30, anything above 60 is capped at 60, and 12.5 is kept.
  const std::pair<float, float> gains[] = {{-1.0f, 30.0f}, {75.0f, 60.0f}, {12.5f, 12.5f}};
  for (auto [in, out] : gains) {
    m->SetCaptAGCMaxGain(in);
    EXPECT_FLOAT_EQ(out, m->CaptAGCMaxGain()) << in;
  }
  // An HPF gain at or below zero becomes 1, a tiny positive value is raised to 0.01, and 500 is
  // capped at 100.
  const std::pair<float, float> hpf[] = {{0.0f, 1.0f}, {-3.0f, 1.0f}, {0.001f, 0.01f}, {500.0f, 100.0f}};
  for (auto [in, out] : hpf) {
    m->SetCaptHPFGain(in);
    EXPECT_FLOAT_EQ(out, m->CaptHPFGain()) << in;
  }
}

// NO_AGC and NO_HPF override every enabling setter, for capture and for playback.
TEST_F(ManagerInterface, OwnerFlagsKeepAgcAndHpfOff) {
  auto m = Make(MNGR_FLAG_NO_AUDIO | MNGR_FLAG_NO_AGC | MNGR_FLAG_NO_HPF);
  m->SetCaptAGCEnabled(true);
  m->SetPlayAGCEnabled(true);
  m->SetCaptHPFEnabled(true);
  m->SetPlayHPFEnabled(true);
  EXPECT_FALSE(m->CaptAGCEnabled());
  EXPECT_FALSE(m->PlayAGCEnabled());
  EXPECT_FALSE(m->CaptHPFEnabled());
  EXPECT_FALSE(m->PlayHPFEnabled());
  // The configuration tries as well.
  cfg.Setup.Audio.CaptAGC.agcpcfg_Enabled = 1;
  cfg.Setup.Audio.aud_CaptHpfEnabled = true;
  // Enabling through the audio parameters is overridden by the flags as well.
  m->CaptParams(cfg.Setup.Audio);
  EXPECT_FALSE(m->CaptAGCEnabled());
  EXPECT_FALSE(m->CaptHPFEnabled());

  // A manager built without those flags accepts the same setters, showing that the flags are what
  // kept the switches off.
  auto free = Make(MNGR_FLAG_NO_AUDIO);
  free->SetCaptAGCEnabled(true);
  free->SetCaptHPFEnabled(true);
  EXPECT_TRUE(free->CaptAGCEnabled());
  EXPECT_TRUE(free->CaptHPFEnabled());
}

// Setters write into the owner's configuration at once, while the manager's working copy changes
// only when TakeOwnerSettings runs.
TEST_F(ManagerInterface, AnAgcChangeIsWrittenBackAndStopsTheWorkingAgc) {
  auto m = Make(MNGR_FLAG_NO_AUDIO);
  m->SetCaptAGCEnabled(true);
  m->SetCaptAGCLevel(70);
  EXPECT_EQ(1, cfg.Setup.Audio.CaptAGC.agcpcfg_Enabled);
  EXPECT_EQ(70, cfg.Setup.Audio.CaptAGC.agcpcfg_Level);
  // The manager thread takes the change at its next pass.
  P::TakeOwnerSettings(*m);
  EXPECT_TRUE(P::CaptAGC(*m).agcpw_Enabled);
  EXPECT_EQ(70, P::CaptAGC(*m).agcpw_AGCParams.agcp_Level);
  // Taking the new settings leaves agcpw_Working false even though the AGC is enabled.
  EXPECT_FALSE(P::CaptAGC(*m).agcpw_Working);
  m->SetPlayAGCMaxGain(20.0f);
  // The playback maximum gain is written to PlayAGC_c in the configuration.
  EXPECT_FLOAT_EQ(20.0f, cfg.Setup.Audio.PlayAGC_c.agcpcfg_MaxGain);
}

// The audio parameters set the AGC switch, level and maximum gain and the
// filter; the AGC's mode, threshold and time constant stay as the owner set
// them, the time constant without a clamp.
TEST_F(ManagerInterface, AudioParametersLeaveTheAgcModeThresholdAndTimeConstant) {
  // Set before Make, so the manager's first take of the owner settings sees 40.
  cfg.Setup.Audio.CaptAGC.agcpcfg_TimeConst = 40;
  cfg.Setup.Audio.PlayAGC_c.agcpcfg_TimeConst = 40;
  auto m = Make(MNGR_FLAG_NO_AUDIO);
  P::TakeOwnerSettings(*m);
  const TQEVAGCParams captBefore = P::CaptAGC(*m).agcpw_AGCParams;
  const TQEVAGCParams playBefore = P::PlayAGC(*m).agcpw_AGCParams;
  EXPECT_EQ(40, captBefore.agcp_TimeConst);
  // 1000 and 1 come back unchanged, as the time-constant setters have no clamp.
  m->SetCaptAGCTimeConst(1000);
  m->SetPlayAGCTimeConst(1);
  EXPECT_EQ(1000, m->CaptAGCTimeConst());
  EXPECT_EQ(1, m->PlayAGCTimeConst());
  // A copy whose mode, threshold and time constant all differ from the working values, plus new
  // levels; only the levels are expected to arrive.
  TQEVAudioParams a = cfg.Setup.Audio;
  a.CaptAGC.agcpcfg_TimeConst = a.PlayAGC_c.agcpcfg_TimeConst = 60;
  a.CaptAGC.agcpcfg_Mode = captBefore.agcp_Mode + 1;
  a.PlayAGC_c.agcpcfg_Mode = playBefore.agcp_Mode + 1;
  a.CaptAGC.agcpcfg_Threshhold = a.PlayAGC_c.agcpcfg_Threshhold = 30.0f;
  a.CaptAGC.agcpcfg_Level = 70;
  a.PlayAGC_c.agcpcfg_Level = 60;
  m->CaptParams(a);
  m->PlayParams(a);
  P::TakeOwnerSettings(*m);
  // CaptParams and PlayParams left the time constants that were set just before, not the 60
  // carried in the parameters.
  EXPECT_EQ(1000, m->CaptAGCTimeConst());
  EXPECT_EQ(1, m->PlayAGCTimeConst());
  EXPECT_EQ(captBefore.agcp_Mode, P::CaptAGC(*m).agcpw_AGCParams.agcp_Mode);
  EXPECT_EQ(playBefore.agcp_Mode, P::PlayAGC(*m).agcpw_AGCParams.agcp_Mode);
  EXPECT_FLOAT_EQ(captBefore.agcp_Threshhold, P::CaptAGC(*m).agcpw_AGCParams.agcp_Threshhold);
  EXPECT_FLOAT_EQ(playBefore.agcp_Threshhold, P::PlayAGC(*m).agcpw_AGCParams.agcp_Threshhold);
  // What the parameters do set arrived.
  EXPECT_EQ(70, m->CaptAGCLevel());
  EXPECT_EQ(60, m->PlayAGCLevel());
}

// With no audio engine the device lists are empty, the DTMF figures read -1, the device name is
// empty, and SetCaptSampleRate has no effect.
TEST_F(ManagerInterface, WithoutAnAudioEngineAudioPropertiesAreNeutral) {
  auto m = Make(MNGR_FLAG_NO_AUDIO);
  EXPECT_EQ(nullptr, P::Audio(*m));
  EXPECT_TRUE(m->AudioDevicesNamesListIn().empty());
  EXPECT_TRUE(m->AudioDevicesNamesListOut().empty());
  EXPECT_EQ(-1, m->CaptDtmfSilenceThreshold());
  EXPECT_EQ(-1, m->CaptDtmfQualityThreshold());
  EXPECT_EQ(-1, m->CaptDtmfFactor());
  EXPECT_EQ(u"", m->CaptDeviceName());
  EXPECT_FALSE(m->CaptDTMFEnabled());
  m->SetCaptSampleRate(48000);  // ignored
  m->StopAudio();
  EXPECT_EQ(0, m->CaptSampleRate());
  // The buffer pool count does not depend on an engine; it reads 750 here.
  EXPECT_EQ(750u, m->BufferPoolCount());
}

TEST_F(ManagerInterface, RegisterExternalFileRefusesWhatCannotBePlayed) {
  auto m = Make(MNGR_FLAG_NO_AUDIO);
  // Both refusals raise EQEVManagerException; FAIL runs only if the call returned without
  // throwing.
  try {
    m->RegisterExternalFile(u"");
    FAIL();
  } catch (const EQEVManagerException& e) {
    EXPECT_STREQ("Empty external file name", e.what());
  }
  try {
    m->RegisterExternalFile(u"/nonexistent/x.wav");
    FAIL();
  } catch (const EQEVManagerException& e) {
    EXPECT_STREQ("File does not exist: \"/nonexistent/x.wav\"", e.what());
  }
}

TEST(ManagerRoutines, SampleRateTable) {
  const int32_t rates[] = {8000,  11025, 12000, 16000, 22050, 24000,  32000,
                           36000, 44100, 48000, 88200, 96000, 176400, 192000};
  // Index and rate map both ways across the 14 entries; 44000 is not in the table, and indexes 14
  // and -1 are out of range, so all three give -1.
  for (int32_t i = 0; i < 14; ++i) {
    EXPECT_EQ(rates[i], IndexToSampleRate(i));
    EXPECT_EQ(i, SampleRateToIndex(rates[i]));
  }
  EXPECT_EQ(8, SampleRateToIndex(44100));
  EXPECT_EQ(-1, SampleRateToIndex(44000));
  EXPECT_EQ(-1, IndexToSampleRate(14));
  EXPECT_EQ(-1, IndexToSampleRate(-1));
  // SampleRatesToStrings replaces the list's contents: "old" is gone and exactly 14 rate strings
  // remain.
  TStringList l = {u"old"};
  SampleRatesToStrings(l);
  ASSERT_EQ(14u, l.size());
  EXPECT_EQ(u"8000", l[0]);
  EXPECT_EQ(u"192000", l[13]);
}

TEST(ManagerRoutines, DeviceNames) {
  const TDeviceNamesList names = {u"ALSA:default", u"ALSA:hw", u"ALSA:default"};
  TStringList l = {u"old"};
  // Names are copied in order with duplicates kept, replacing "old".
  DeviceNamesToStrings(names, l);
  EXPECT_EQ(names, l);
  // The search returns the first match, so the repeated "ALSA:default" gives 0, and it is
  // case-sensitive, so "alsa:hw" gives -1.
  EXPECT_EQ(0, IndexOfDeviceName(names, u"ALSA:default"));
  EXPECT_EQ(1, IndexOfDeviceName(names, u"ALSA:hw"));
  EXPECT_EQ(-1, IndexOfDeviceName(names, u"alsa:hw"));
}

TEST(ManagerRoutines, StatisticTexts) {
  struct Case {
    uint32_t total, sound, loops, waits;
    const char16_t* text;
  };
  // Loops and waits are counted per thousand of total: 2000 total, 400 loops and 10 waits give
  // LP=400/2=200.0 and WT=10/2=5.0, with PT=2000/1000 and ST=1500/1000. A zero total prints INF,
  // and a sound count of -1000 stored as unsigned still prints ST=1.00.
  const Case cases[] = {
      {2000, 1500, 400, 10, u"LP=200.0; WT=5.0; PT=2.000; ST=1.50"},
      {0, 0, 5, 5, u"LP=INF; WT=INF; PT=0.000; ST=0.00"},
      {1, 40, 1, 0, u"LP=1000.0; WT=0.0; PT=0.001; ST=0.04"},
      {3000, static_cast<uint32_t>(-1000), 3, 0, u"LP=1.0; WT=0.0; PT=3.000; ST=1.00"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, FormatProtocolStatistic(c.total, c.sound, c.loops, c.waits));
}

}  // namespace
}  // namespace qev
