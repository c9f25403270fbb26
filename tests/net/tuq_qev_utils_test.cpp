/*
 * Tests of the protocol utilities: duration parsing and formatting, the level scale, client field
 * lists and client arrays, closer stripping, network arrays, and the clamps of configured times
 * and intervals.
 */
#include <gtest/gtest.h>

#include "net/tuq_qev_utils.h"

namespace qev {
namespace {

// A duration is a sequence of number and unit groups, and a bare number counts as seconds. A
// repeated unit, a unit without a number, an unknown unit, two bare numbers and empty or blank
// text are rejected. A ten-digit number fails while nine digits pass, and the unit letter is
// case-insensitive.
TEST(QevDurations, Parse) {
  const struct {
    const char16_t* text;
    bool ok;
    int32_t d, h, m, s;
  } cases[] = {
      {u"1h30m", true, 0, 1, 30, 0},    {u"1h 30", true, 0, 1, 0, 30},  {u"90", true, 0, 0, 0, 90},
      {u"2d 3h", true, 2, 3, 0, 0},     {u"1h1h", false, 0, 0, 0, 0},   {u"h", false, 0, 0, 0, 0},
      {u"1x", false, 0, 0, 0, 0},       {u"5 6", false, 0, 0, 0, 0},    {u"", false, 0, 0, 0, 0},
      {u"   ", false, 0, 0, 0, 0},      {u"1234567890s", false, 0, 0, 0, 0},
      {u"123456789s", true, 0, 0, 0, 123456789},                        {u" 7S", true, 0, 0, 0, 7},
  };
  for (const auto& c : cases) {
    TQEVDurationParts p;
    EXPECT_EQ(ParseDuration(c.text, p), c.ok) << std::u16string(c.text).size();
    if (c.ok) {
      EXPECT_EQ(p.Days, c.d);
      EXPECT_EQ(p.Hours, c.h);
      EXPECT_EQ(p.Minutes, c.m);
      EXPECT_EQ(p.Seconds, c.s);
    }
  }
  // "y" sets years and "o" months. A month counts 2629728 s, one twelfth of the 31556736 s year,
  // so 1y2o is 36816192 s.
  TQEVDurationParts p;
  ASSERT_TRUE(ParseDuration(u"1y2o", p));
  EXPECT_EQ(p.Years, 1);
  EXPECT_EQ(p.Months, 2);
  EXPECT_EQ(DurationToSeconds(p), 31556736 + 2 * 2629728);
}

TEST(QevDurations, SecondsAndTexts) {
  TQEVDurationParts p;
  // 30000 days are 2592000000 s, beyond the int32 range, so the total must be 64-bit.
  p.Days = 30000;
  EXPECT_EQ(DurationToSeconds(p), 2592000000LL);
  p = TQEVDurationParts{};
  // The negative hours add nothing: -5h with 2m gives only the 120 s of the minutes.
  p.Hours = -5;
  p.Minutes = 2;
  EXPECT_EQ(DurationToSeconds(p), 120);

  // The unit form pads every unit after the largest to two digits (3723 becomes 1h02m03s). The
  // clock form joins the same parts with colons.
  const struct {
    int64_t s;
    const char16_t* units;
    const char16_t* clock;
  } cases[] = {
      {42, u"42s", u"42"},          {307, u"5m07s", u"5:07"},           {3723, u"1h02m03s", u"1:02:03"},
      {86400, u"1d00h00m00s", u"1:00:00:00"}, {0, u"0s", u"0"},          {3600, u"1h00m00s", u"1:00:00"},
      {60, u"1m00s", u"1:00"},      {187, u"3m07s", u"3:07"},           {93784, u"1d02h03m04s", u"1:02:03:04"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDurationUnits(c.s), c.units) << c.s;
    EXPECT_EQ(FormatDurationClock(c.s), c.clock) << c.s;
  }
}

TEST(QevUtils, HumanScaleLevel) {
  // A zero value gives level 0.
  EXPECT_EQ(HumanScaleLevel(100, 0), 0);
  EXPECT_EQ(HumanScaleLevel(100, 32768), 0);  // no scale, no division by zero
  // log10(32768/3276.8) = 1, so the divisor is 6.25.
  EXPECT_EQ(HumanScaleLevel(625, 3277), 100);
  EXPECT_GT(HumanScaleLevel(100, 65536), 0);
}

// Each format letter picks one field. An empty field still gets its separator, as "||" and the
// trailing '|' show, and a single field gets no separator. With "O B" the separator is followed by
// a blank.
TEST(QevUtils, AppendClientRecFields) {
  TQEVClientRec r;
  r.cr_CallsignOpname = u"CALL, Name";
  r.cr_BandChannel = u"145.500";
  r.cr_ClientType = clt_GATEWAY;
  r.cr_Status = vs_NotAvailable;
  r.cr_Muted = true;
  UnicodeString s;
  AppendClientRecFields(s, r, u';', "O B");
  EXPECT_EQ(s, u"CALL, Name; 145.500");
  s.clear();
  AppendClientRecFields(s, r, u'|', "tvlmx");
  EXPECT_EQ(s, u"GW|NA||M|");
  s.clear();
  AppendClientRecFields(s, r, u'|', "m");
  EXPECT_EQ(s, u"M");
}

TEST(QevUtils, ClosingTagStrippers) {
  // Stripping is case-sensitive: "</ms>" survives.
  EXPECT_EQ(StripClosingTagsMS(u"a</MS>b</ms>"), u"ab</ms>");
  EXPECT_EQ(StripClosingTagsMT(u"x</SMS>y</MTU>z</MT>"), u"xyz");
  // Closers that are formed again by a removal are removed as well, so nested fragments leave only
  // "ab".
  EXPECT_EQ(StripClosingTagsMT(u"a<</MT>/MT>b<</S</MTU>MS>/MTU>"), u"ab");
}

// Deleting from index 3 of three clients throws, and so does a count past the end, with "Invalid
// delete count". Inserting at index size appends, while one past that throws "Invalid index".
TEST(QevUtils, ClientAndNetworkArrays) {
  TQEVClientsArray a(3);
  a[0].cr_ClientIdU = u"0";
  a[1].cr_ClientIdU = u"1";
  a[2].cr_ClientIdU = u"2";
  EXPECT_THROW(DeleteClients(a, 3, 0), Exception);
  try {
    DeleteClients(a, 1, 3);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid delete count");
  }
  DeleteClients(a, 1, 1);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[1].cr_ClientIdU, u"2");
  TQEVClientRec r;
  r.cr_ClientIdU = u"x";
  InsertClient(a, r, 2);
  EXPECT_EQ(a[2].cr_ClientIdU, u"x");
  try {
    InsertClient(a, r, 4);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid index");
  }

  TQEVNetworksArray n{{u"Alpha"}, {u"beta"}, {u"Gamma"}, {u"delta"}};
  // Network names are found case-insensitively, and a missing name gives -1.
  EXPECT_EQ(FindNetworkIndex(n, u"BETA"), 1);
  EXPECT_EQ(FindNetworkIndex(n, u"zeta"), -1);
  std::vector<UnicodeString> names;
  FillStringsWithNetworks(n, names);
  EXPECT_EQ(names.size(), 4u);
  // A count past the end is cut to what remains. A start beyond the end or a zero count deletes
  // nothing.
  DeleteNetworks(n, 2, 10);
  EXPECT_EQ(n.size(), 2u);
  DeleteNetworks(n, 5, 1);
  DeleteNetworks(n, 0, 0);
  EXPECT_EQ(n.size(), 2u);
}

// SkipShortTime: values below 20 and negatives give 0, 20 is raised to 40, and 5000 passes. Other
// clamps turn -1 into a default (1000, 300000, 15, 2000) and raise small values to a minimum.
// HoursIntervalFromText trims " 1 " and yields 2, and text that is not a number gives 60.
TEST(QevUtils, Clamps) {
  EXPECT_EQ(ClampSkipShortTime(19), 0);
  EXPECT_EQ(ClampSkipShortTime(20), 40);
  EXPECT_EQ(ClampSkipShortTime(5000), 5000);
  EXPECT_EQ(ClampSkipShortTime(-7), 0);
  EXPECT_EQ(ClampCtcssWakeTime(-1), 1000);
  EXPECT_EQ(ClampCtcssWakeTime(500), 500);
  EXPECT_EQ(ClampServerReconnectInterval(-1), 300000);
  EXPECT_EQ(ClampServerReconnectInterval(10), 3000);
  EXPECT_EQ(ClampCheckServerInterval(0), 10);
  EXPECT_EQ(ClampCheckServerInterval(1), 3);
  EXPECT_EQ(ClampActivityTimeout(100), 30);
  EXPECT_EQ(ClampAudioDeadTimeout(0), 5);
  EXPECT_EQ(ClampAudioDeadInterval(5), 10);
  EXPECT_EQ(ClampCarrierTime(-5), 0);
  EXPECT_EQ(ClampSquelchSettlingTime(0), 1);
  EXPECT_EQ(ClampPreCapturedTime(2000), 1000);
  EXPECT_EQ(ClampDtmfTimeout(-1), 15);
  EXPECT_EQ(ClampDtmfTimeout(0), 1);
  EXPECT_EQ(ClampDtmfCommandReconnectInterval(-1), 2000);
  EXPECT_EQ(ClampDtmfCommandReconnectInterval(0), 500);
  EXPECT_EQ(ClampHoursIntervalMinutes(0), 60);
  EXPECT_EQ(HoursIntervalFromText(u" 1 "), 2);
  EXPECT_EQ(HoursIntervalFromText(u"abc"), 60);
  EXPECT_EQ(ClampMaxRecordTime(10), 60);
}

}  // namespace
}  // namespace qev

namespace qev {
namespace {

// The string-builder overload writes the same fields as the string overload.
TEST(QevUtils, AppendClientRecFieldsToStringBuilder) {
  TQEVClientRec r;
  r.cr_ClientIdU = u"7";
  r.cr_ListenOnly = true;
  TStringBldU b;
  AppendClientRecFields(b, r, u',', "iL");
  EXPECT_EQ(StrBldUGetText(b), u"7,LO");
}

}  // namespace
}  // namespace qev
