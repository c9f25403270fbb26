// The hour announcements and the informer on a driven clock: which slot is
// announced and when, what is skipped while the client is busy, and which
// file of the informer's directory plays next. The scheduler runs in the test
// thread (the owner's); the sound reader opens the chosen files for real.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lib/tuq_convert.h"
#include "tests/engine/mngr_event_log.h"
#include "tests/engine/mngr_test_util.h"
#include "tests/support/test_tools.h"
#include "tests/support/wait_until.h"

namespace qev {
namespace {

using mngrtest::MakeManager;
using mngrtest::TConfig;
using mngrtest::TEventLog;
using P = TQEVManagerTestPeer;

// A short PCM WAV file (8000 Hz, mono, 16 bits) of silence.
void WriteWav(const std::string& aPath) {
  const uint32_t samples = 800;
  const uint32_t data = samples * 2;
  std::string w = "RIFF";
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) w += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto u16 = [&](uint16_t v) {
    w += static_cast<char>(v & 0xFF);
    w += static_cast<char>(v >> 8);
  };
  u32(36 + data);
  w += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(8000);
  u32(16000);
  u16(2);
  u16(16);
  w += "data";
  u32(data);
  w.append(data, '\0');
  test::WriteWholeFile(aPath, w);
}

TDateTime At(int32_t aHour, int32_t aMinute, int32_t aSecond, int32_t aMs) {
  TDateTime d = 0, t = 0;
  TryEncodeDate(2026, 12, 13, d);
  TryEncodeTime(aHour, aMinute, aSecond, aMs, t);
  return d + t;
}

class ManagerTimedSounds : public ::testing::Test {
 protected:
  void Make() {
    m = MakeManager(MNGR_FLAG_NO_AUDIO, cfg, owner);
    events.Bind(*m);
    m->SetClockForTests([this] { return now; });
    // The manager's thread does not run here; its reader does.
    P::Reader(*m).Start();
    P::SetState(*m, MGR_STATE_CONNECTED);
  }
  void TearDown() override { m.reset(); }

  // The file the scheduler started, or "" when it started none.
  std::string Run(TDateTime aNow) {
    now = aNow;
    const int before = events.Count("ExternalSoundStart");
    P::HourScheduler(*m);
    return Played(before);
  }
  std::string Played(int aBefore) {
    if (P::SoundMode(*m) == msm_Normal) return "";
    const bool opened = test::WaitUntil([&] {
      P::ProcessQueue(*m);
      return events.Count("ExternalSoundStart") > aBefore;
    });
    if (!opened) return "(not opened)";
    UnicodeString name;
    std::string file;
    while (m->GetOpenedFileName(name)) file = UnicodeStrToUtf8(ExtractFileName(name));
    // The sound is over as far as the scheduler is concerned.
    P::Reader(*m).ReaderStop();
    while (P::ProcessQueue(*m)) {
    }
    P::SoundMode(*m) = msm_Normal;
    return file;
  }

  TQEVConsoleOwnerDispatcher owner;
  TConfig cfg;
  test::TTestTempDir dir;
  std::unique_ptr<TQEVManager> m;
  TEventLog events;
  TDateTime now = 0;
};

TEST_F(ManagerTimedSounds, HourSlotsAreAnnouncedOnlyAsTheyBegin) {
  for (const char* n : {"10_00", "10_30", "11_00", "11_30", "12_00", "12_30", "13_00"})
    WriteWav(dir.File(std::string(n) + ".wav"));
  cfg.Setup.Hours.hrs_Enabled = true;
  cfg.Setup.Hours.HoursDir = Utf8StrToUnicodeStr(dir.Path());
  cfg.Setup.Hours.hrs_IntervalStr = u"30";
  Make();
  now = At(10, 10, 0, 0);  // the client starts in the middle of a slot
  P::ComputeHourInterval(*m);

  struct Row {
    int h, mi, s, ms;
    TQEVManagerState state;
    const char* played;
  };
  const Row rows[] = {
      {10, 10, 0, 0, MGR_STATE_CONNECTED, ""},     // no announcement for the slot already begun
      {10, 29, 59, 900, MGR_STATE_CONNECTED, ""},  //
      {10, 30, 0, 150, MGR_STATE_CONNECTED, "10_30.wav"},
      {10, 30, 0, 190, MGR_STATE_CONNECTED, ""},  // once per slot
      {11, 0, 0, 250, MGR_STATE_CONNECTED, ""},   // seen too late: skipped
      {11, 30, 0, 0, MGR_STATE_RX, ""},           // busy: the network speaks
      {11, 30, 0, 150, MGR_STATE_TX, ""},         // busy: the client speaks
      {11, 30, 0, 300, MGR_STATE_CONNECTED, ""},  // the slot has passed meanwhile
      {12, 0, 0, 0, MGR_STATE_DISCONNECTED, "12_00.wav"},
      {12, 30, 0, 200, MGR_STATE_CONNECTED, "12_30.wav"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.h) + ":" + std::to_string(r.mi) + ":" + std::to_string(r.s) + "." +
                 std::to_string(r.ms));
    P::SetState(*m, r.state);
    EXPECT_EQ(r.played, Run(At(r.h, r.mi, r.s, r.ms)));
  }

  // A negative correction announces the slot that much earlier.
  m->SetHourCorrection(-2000);
  now = At(12, 45, 0, 0);
  P::ComputeHourInterval(*m);
  EXPECT_EQ("", Run(At(12, 59, 57, 900)));
  EXPECT_EQ("13_00.wav", Run(At(12, 59, 58, 50)));
}

TEST_F(ManagerTimedSounds, HoursOutsideTheirTimeRangeAreSilent) {
  WriteWav(dir.File("21_00.wav"));
  WriteWav(dir.File("08_00.wav"));
  cfg.Setup.Hours.hrs_Enabled = true;
  cfg.Setup.Hours.HoursDir = Utf8StrToUnicodeStr(dir.Path());
  cfg.Setup.Hours.hrs_TimeRange = TQEVTimeRange{true, 800, 2000};
  Make();
  now = At(20, 30, 0, 0);
  P::ComputeHourInterval(*m);
  EXPECT_EQ("", Run(At(21, 0, 0, 0)));
  EXPECT_EQ("08_00.wav", Run(At(8, 0, 0, 100)));
}

// Files the owner registers, and the hour it asks for, never start over a
// conversation; once it is over they do.
TEST_F(ManagerTimedSounds, TheOwnersFilesAndHoursWaitWhileBusy) {
  WriteWav(dir.File("ext.wav"));
  WriteWav(dir.File("07_15.wav"));
  cfg.Setup.Hours.HoursDir = Utf8StrToUnicodeStr(dir.Path());
  Make();
  auto handle = [&] {
    while (P::ProcessQueue(*m)) {
    }
  };
  m->RegisterExternalFile(Utf8StrToUnicodeStr(dir.File("ext.wav")));
  for (TQEVManagerState busy : {MGR_STATE_RX, MGR_STATE_RX_WAITS_PLAY_STOP, MGR_STATE_TX, MGR_STATE_TX_REQUESTED,
                                MGR_STATE_TX_WAITS_END_DATA}) {
    SCOPED_TRACE(ManagerStateName(busy));
    P::SetState(*m, busy);
    m->PlayExternalFiles();
    m->PlayTheHour(7, 15);
    handle();
    EXPECT_EQ(msm_Normal, P::SoundMode(*m));
  }
  P::SetState(*m, MGR_STATE_CONNECTED);
  int before = events.Count("ExternalSoundStart");
  m->PlayExternalFiles();
  handle();
  EXPECT_EQ("ext.wav", Played(before));
  before = events.Count("ExternalSoundStart");
  m->PlayTheHour(7, 15);
  handle();
  EXPECT_EQ("07_15.wav", Played(before));
}

class ManagerInformer : public ManagerTimedSounds {
 protected:
  void SetUp() override {
    cfg.Setup.Informer.InformerEnabled = 1;
    cfg.Setup.Informer.InformerInterval = 20;  // seconds
    cfg.Setup.Informer.Directory = Utf8StrToUnicodeStr(dir.Path());
  }
  std::string Next() {
    const int before = events.Count("ExternalSoundStart");
    P::PlayInformer(*m);
    return Played(before);
  }
  std::vector<std::string> Sequence(int aCount) {
    std::vector<std::string> r;
    for (int i = 0; i < aCount; ++i) r.push_back(Next());
    return r;
  }
};

// The directory is read in sorted order whatever order the files were made
// in, and names are told apart by letter case.
TEST_F(ManagerInformer, FilesPlayInSortedSequence) {
  for (const char* n : {"d.wav", "B.wav", "c.wav", "a.wav"}) WriteWav(dir.File(n));
  Make();
  EXPECT_EQ((std::vector<std::string>{"B.wav", "a.wav", "c.wav", "d.wav", "B.wav"}), Sequence(5));
}

TEST_F(ManagerInformer, OneFilePlaysEveryTime) {
  WriteWav(dir.File("only.wav"));
  cfg.Setup.Informer.inf_Mode = infm_Random;
  Make();
  EXPECT_EQ((std::vector<std::string>{"only.wav", "only.wav", "only.wav"}), Sequence(3));
}

TEST_F(ManagerInformer, TwoFilesInRandomModeAlternate) {
  WriteWav(dir.File("one.wav"));
  WriteWav(dir.File("two.wav"));
  cfg.Setup.Informer.inf_Mode = infm_Random;
  Make();
  EXPECT_EQ((std::vector<std::string>{"one.wav", "two.wav", "one.wav", "two.wav"}), Sequence(4));
}

TEST_F(ManagerInformer, RandomModeNeverRepeatsTheLastFile) {
  for (const char* n : {"a.wav", "b.wav", "c.wav", "d.wav"}) WriteWav(dir.File(n));
  cfg.Setup.Informer.inf_Mode = infm_Random;
  Make();
  const auto seq = Sequence(12);
  for (size_t i = 1; i < seq.size(); ++i) EXPECT_NE(seq[i - 1], seq[i]) << i;
}

// The informer comes at its interval on the manager's ticks, but not while
// the next hour announcement is near (its guard time), nor while busy.
TEST_F(ManagerInformer, TheIntervalTheHourGuardTimeAndBusyStatesDecide) {
  test::TTestTempDir hours;
  WriteWav(dir.File("info.wav"));
  WriteWav(hours.File("11_00.wav"));
  cfg.Setup.Hours.hrs_Enabled = true;
  cfg.Setup.Hours.HoursDir = Utf8StrToUnicodeStr(hours.Path());
  cfg.Setup.Hours.GuardTime = 120;
  Make();
  // The informer's timers start with the manager, on the system's tick.
  const TTuqTick32 base = GetTickCount32();
  now = At(10, 0, 30, 0);
  P::ComputeHourInterval(*m);
  struct Row {
    int h, mi, s, ms;
    TTuqTick32 tick;  // after base
    TQEVManagerState state;
    const char* played;
  };
  const Row rows[] = {
      {10, 10, 0, 0, 10000, MGR_STATE_CONNECTED, ""},  // not yet due
      {10, 10, 0, 0, 30000, MGR_STATE_CONNECTED, "info.wav"},
      {10, 58, 30, 0, 60000, MGR_STATE_CONNECTED, ""},  // due, but the hour is near: skipped
      {10, 58, 40, 0, 70000, MGR_STATE_CONNECTED, ""},  // the skipped turn counted
      {11, 0, 0, 100, 75000, MGR_STATE_CONNECTED, "11_00.wav"},
      {11, 10, 0, 0, 90000, MGR_STATE_CONNECTED, ""},  // the hour restarted the interval
      {11, 10, 0, 0, 95000, MGR_STATE_CONNECTED, "info.wav"},
      {11, 20, 0, 0, 200000, MGR_STATE_TX_REQUESTED, ""},  // busy
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.h) + ":" + std::to_string(r.mi) + " +" + std::to_string(r.tick));
    P::SetState(*m, r.state);
    P::SetIterTick(*m, base + r.tick);
    EXPECT_EQ(r.played, Run(At(r.h, r.mi, r.s, r.ms)));
  }
}

}  // namespace
}  // namespace qev
