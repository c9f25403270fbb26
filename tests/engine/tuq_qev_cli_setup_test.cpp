/*
 * Unit tests for the setup helpers. They check how time ranges are parsed, tested and printed, how
 * informer and audio settings are turned into their working form, how write and temp directories
 * are resolved, what the config linker points at, and how radio sections are copied. Each test
 * builds its own records, so the tests do not depend on one another or on the order they run in.
 */
#include "engine/tuq_qev_cli_setup.h"

#include <gtest/gtest.h>

#include <cmath>

#include "lib/tuq_fileutils.h"

namespace qev {
namespace {

// A range whose start is later than its end wraps past midnight. Both ends count as inside: 06:30
// is in and 06:31 is out. The range is stored as HHMM numbers, so 22:00 is stored as 2200.
TEST(TimeRange, ParsesWithBlanksAndColonsAndCrossesMidnight) {
  TQEVTimeRange r;
  ReadTimeRange(u" 22:00 - 06:30 ", r);
  ASSERT_TRUE(r.rng_Enabled);
  EXPECT_EQ(r.rng_Min, 2200);
  EXPECT_EQ(r.rng_Max, 630);
  EXPECT_TRUE(TimeInRange(23, 15, r));
  EXPECT_TRUE(TimeInRange(5, 0, r));
  EXPECT_TRUE(TimeInRange(6, 30, r));
  EXPECT_FALSE(TimeInRange(12, 0, r));
  EXPECT_FALSE(TimeInRange(6, 31, r));
  EXPECT_EQ(TimeRangeToText(r), u"2200-0630");

  // A three-digit start such as 800 is read as 0800, and it prints back zero-padded to four
  // digits.
  ReadTimeRange(u"800-2030", r);
  ASSERT_TRUE(r.rng_Enabled);
  EXPECT_EQ(TimeRangeToText(r), u"0800-2030");
  EXPECT_TRUE(TimeInRange(8, 0, r));
  EXPECT_FALSE(TimeInRange(7, 59, r));
  EXPECT_FALSE(TimeInRange(20, 31, r));

  // A part is read as a number first, so leading zeros do not matter.
  ReadTimeRange(u"00800-0000000930", r);
  EXPECT_TRUE(r.rng_Enabled);
  EXPECT_EQ(r.rng_Min, 800);
  EXPECT_EQ(r.rng_Max, 930);

  // These inputs are rejected. They cover an hour of 24, a minute of 60, a missing side, trailing
  // junk, extra dashes, and numbers too long to fit.
  for (const char16_t* bad : {u"abc", u"", u"2400-0100", u"0860-0900", u"0800", u"08:00-", u"-0900", u"0800-0900x",
                              u"0800-09-00", u"0800--900", u"0800--0900", u"99999999999-0100", u"02359-2360"}) {
    ReadTimeRange(bad, r);
    EXPECT_FALSE(r.rng_Enabled) << std::string(bad, bad + std::char_traits<char16_t>::length(bad));
    // The variable r still holds the last valid range, so these checks prove that a failed parse
    // clears it. A disabled range lets every time through and prints as empty text.
    EXPECT_TRUE(TimeInRange(12, 0, r));
    EXPECT_EQ(TimeRangeToText(r), u"");
  }
}

// Both intervals are given in seconds and become ticks at 1000 per second. They are held between
// 20 and 7200 seconds: 10 becomes 20000, 21 becomes 21000, and 9000 becomes 7200000.
TEST(Informer, WorkingFormOfTheSettings) {
  TQEVInformerCfgParams c;
  InitInformerCfgParams(c);
  TQEVInformerWorkParams w = InformerWorkParamsFromCfg(c);
  EXPECT_FALSE(w.winf_Enabled);
  EXPECT_EQ(w.winf_IntervalTicks, 900000u);
  EXPECT_EQ(w.SilenceIntervalTicks, 300000u);
  EXPECT_EQ(w.SilenceTime, 2000u);
  EXPECT_EQ(w.winf_Directory, u"informer");
  const struct {
    int32_t s;
    uint32_t ticks;
  } rows[] = {{0, 20000}, {10, 20000}, {19, 20000}, {20, 20000}, {21, 21000}, {7200, 7200000}, {9000, 7200000}};
  for (const auto& r : rows) {
    c.InformerInterval = r.s;
    c.SilenceInterval = r.s;
    w = InformerWorkParamsFromCfg(c);
    EXPECT_EQ(w.winf_IntervalTicks, r.ticks) << r.s;
    EXPECT_EQ(w.SilenceIntervalTicks, r.ticks) << r.s;
  }
  // SilenceTime is held between 100 and 5000, so 50 becomes 100.
  c.SilenceTime = 50;
  EXPECT_EQ(InformerWorkParamsFromCfg(c).SilenceTime, 100u);
  c.SilenceTime = 9000;
  EXPECT_EQ(InformerWorkParamsFromCfg(c).SilenceTime, 5000u);
  c.InformerEnabled = 1;
  c.SilenceEnabled = 0;
  // Any nonzero flag counts as enabled, which is why 2 turns ExtEnabled on.
  c.ExtEnabled = 2;
  // The script and directory strings are trimmed of blanks at both ends.
  c.ExtScript = u"  run.sh ";
  c.ExtDir = u" ext ";
  w = InformerWorkParamsFromCfg(c);
  EXPECT_TRUE(w.winf_Enabled);
  EXPECT_FALSE(w.SilenceEnabled);
  EXPECT_TRUE(w.ExtEnabled);
  EXPECT_EQ(w.ExtScript, u"run.sh");
  EXPECT_EQ(w.ExtDir, u"ext");
}

// Numbers 1 and 2 and their word forms map to their own statuses. Other numbers, unmatched words
// and empty text fall back to vs_Available.
TEST(VisibleStatus, WordsAndNumbers) {
  const struct {
    const char16_t* in;
    TQEVVisibleStatus out;
  } rows[] = {{u"7", vs_Available},        {u"2", vs_Absent},      {u" 1 ", vs_NotAvailable}, {u"-1", vs_Available},
              {u"as", vs_Absent},          {u"AB", vs_Absent},     {u"absent", vs_Absent},    {u"na", vs_NotAvailable},
              {u"NotAvailable", vs_NotAvailable}, {u"av", vs_Available}, {u"away", vs_Available}, {u"", vs_Available}};
  for (const auto& r : rows) EXPECT_EQ(StrToVisibleStatus(r.in), r.out);
}

// Out-of-range values go either to a default or to the nearest bound, and the tables show which
// one applies. AgcLevel -1 becomes the default 90, while 10 and 99 become the bounds 50 and 95.
TEST(AudioNormalisers, Tables) {
  EXPECT_EQ(NormalizeThreadPriority(-1), 3);
  EXPECT_EQ(NormalizeThreadPriority(2), 2);
  EXPECT_EQ(NormalizeThreadPriority(9), 3);
  EXPECT_EQ(NormalizeAudioFactor(-1), 2);
  EXPECT_EQ(NormalizeAudioFactor(0), 1);
  EXPECT_EQ(NormalizeAudioFactor(9), 5);
  EXPECT_EQ(NormalizeAgcLevel(-1), 90);
  EXPECT_EQ(NormalizeAgcLevel(10), 50);
  EXPECT_EQ(NormalizeAgcLevel(99), 95);
  // NaN is handled like an out-of-range value and gets the default.
  EXPECT_EQ(NormalizeAgcMaxGain(-1.0f), 30.0f);
  EXPECT_EQ(NormalizeAgcMaxGain(NAN), 30.0f);
  EXPECT_EQ(NormalizeAgcMaxGain(61.0f), 60.0f);
  // Zero is a legal max gain, but for the threshold on the next lines zero becomes the default 72,
  // while -5 is raised to the floor of 20.
  EXPECT_EQ(NormalizeAgcMaxGain(0.0f), 0.0f);
  EXPECT_EQ(NormalizeAgcMode(-3), 2);
  EXPECT_EQ(NormalizeAgcMode(8), 7);
  EXPECT_EQ(NormalizeAgcTimeConst(-1), 50);
  EXPECT_EQ(NormalizeAgcTimeConst(1), 5);
  EXPECT_EQ(NormalizeAgcTimeConst(501), 500);
  EXPECT_EQ(NormalizeAgcThreshold(0.0f), 72.0f);
  EXPECT_EQ(NormalizeAgcThreshold(NAN), 72.0f);
  EXPECT_EQ(NormalizeAgcThreshold(10.0f), 20.0f);
  EXPECT_EQ(NormalizeAgcThreshold(-5.0f), 20.0f);
  EXPECT_EQ(NormalizeAgcThreshold(80.0f), 72.0f);
  EXPECT_EQ(NormalizeHpfOrder(-1), 50);
  EXPECT_EQ(NormalizeHpfOrder(1), 5);
  EXPECT_EQ(NormalizeHpfFreq(-1), 300);
  EXPECT_EQ(NormalizeHpfFreq(600), 500);
  EXPECT_EQ(NormalizeHpfGain(0.0f), 1.0f);
  EXPECT_EQ(NormalizeHpfGain(0.001f), 0.01f);
  EXPECT_EQ(NormalizeHpfGain(1000.0f), 100.0f);
  EXPECT_EQ(NormalizePlayBufferLimitTime(-1), 1200);
  EXPECT_EQ(NormalizePlayBufferLimitTime(100), 400);
  EXPECT_EQ(NormalizePlayBufferLimitTime(5000), 3000);

  TQEVAGCParamsCfg cfg;
  // AGC is enabled only when the config flag is set and the second argument is true.
  EXPECT_FALSE(AgcWorkParamsFromCfg(cfg, true).agcpw_Enabled);
  cfg.agcpcfg_Enabled = 1;
  EXPECT_TRUE(AgcWorkParamsFromCfg(cfg, true).agcpw_Enabled);
  EXPECT_FALSE(AgcWorkParamsFromCfg(cfg, false).agcpw_Enabled);
  EXPECT_EQ(AgcWorkParamsFromCfg(cfg, true).agcpw_AGCParams.agcp_Level, 90);
}

// A relative directory is joined onto ExeDir, and trailing slashes are dropped. An absolute path
// is used as given.
TEST(SetupDirectories, WriteAndTempDirectoriesAreAbsolute) {
  TQEVSystemParameters s;
  s.ExeDir = u"/opt/qev";
  EXPECT_EQ(ResolveWriteDir(s), u"/opt/qev");
  s.sys_WriteDir = u"state/";
  EXPECT_EQ(ResolveWriteDir(s), u"/opt/qev/state");
  s.sys_WriteDir = u"/var/lib/qev//";
  EXPECT_EQ(ResolveWriteDir(s), u"/var/lib/qev");
  EXPECT_EQ(ResolveWriteDirFile(s, u"dynpass1.dat"), u"/var/lib/qev/dynpass1.dat");
  EXPECT_EQ(ResolveWriteDirFile(s, u"/etc/x.dat"), u"/etc/x.dat");
  // An empty file name throws an ESetupException rather than resolving to the directory itself.
  EXPECT_THROW(ResolveWriteDirFile(s, u""), ESetupException);
  s.sys_TempDir = u"tmp/";
  EXPECT_EQ(ResolveTempDir(s), u"/opt/qev/tmp");
  s.sys_TempDir.clear();
  // An empty temp directory falls back to some absolute path, which must also have no trailing
  // slash.
  EXPECT_FALSE(ResolveTempDir(s).empty());
  EXPECT_NE(ResolveTempDir(s).back(), u'/');
}

TEST(ConfigLinker, PointsIntoTheRecord) {
  TQEVSetupData d;
  TQEVStartupParameters sp;
  // The linker holds pointers into d and sp, not copies, so both must outlive l.
  const TQEVConfigLinker l = MakeConfigLinker(d, &sp);
  EXPECT_EQ(l.Audio, &d.Audio);
  EXPECT_EQ(l.Inet, &d.Internet);
  EXPECT_EQ(l.Server, &d.Server);
  EXPECT_EQ(l.System, &d.System);
  EXPECT_EQ(l.Sounds, &d.Sounds);
  EXPECT_EQ(l.Hours, &d.Hours);
  EXPECT_EQ(l.Informer, &d.Informer);
  EXPECT_EQ(l.cln_Message, &d.Msg);
  EXPECT_EQ(l.cln_Recorder, &d.stp_Recorder);
  EXPECT_EQ(l.cln_Channel, &d.stp_Channel);
  EXPECT_EQ(l.Manager, &d.Manager);
  EXPECT_EQ(l.Startup, &sp);
}

TEST(RadioCopy, CopiesAllButTheNoSoundListOfTheTarget) {
  TQEVCfgSection_Radio a, b;
  a.PTTCfg = u"COM:/dev/ttyUSB0:RTS";
  a.COSCfg = u"COM:/dev/ttyUSB0:CTS";
  a.rad_CarrierCatchTime = 120;
  a.rad_PTTEnabled = false;
  a.rad_DtmfCommands = u"1:connect";
  a.rad_IdNoSoundListFileName = u"a.lst";
  b.rad_IdNoSoundListFileName = u"b.lst";
  // Every field is copied except the target's own rad_IdNoSoundListFileName. That field is aligned
  // by hand before the equality check so that == compares all the rest.
  CopyCfgSectionRadio(a, b);
  EXPECT_EQ(b.rad_IdNoSoundListFileName, u"b.lst");
  b.rad_IdNoSoundListFileName = a.rad_IdNoSoundListFileName;
  EXPECT_TRUE(b == a);
}

}  // namespace
}  // namespace qev
