/*
 * Tests the console diagnostic helpers: the level meter and sample-rate formatters, the charset
 * listing, the radio interface listing, input-wire checks, turning radio outputs off, and
 * write-permission probes. Each test gives a helper known input and compares the exact text it
 * produces or the files it leaves behind. TCapture collects output through the TQEVDiagOutput
 * callbacks. The CheckInput fixture points COM port access at fake ports for the length of each
 * test. Tests that need a second user run only as root and skip otherwise.
 */
#include "console/tuq_qev_cli_diag.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "audio/tuq_comport_win.h"
#include "console/tuq_qev_cli_probe.h"
#include "lib/tuq_codepages.h"
#include "lib/tuq_convert.h"
#include "tests/audio/radio_fakes.h"
#include "tests/support/test_tools.h"

namespace qev {
namespace {

// Turns UTF-8 test text, mostly paths built as std::string, into the UnicodeString the helpers
// take.
UnicodeString U(const std::string& s) {
  return Utf8StrToUnicodeStr(s);
}

// Line and Utf8Line both go into lines as UTF-8, and Log goes into logs, so tests compare plain
// string vectors. The lambdas capture this, so a returned TQEVDiagOutput must not outlive its
// TCapture.
struct TCapture {
  std::vector<std::string> lines, logs;
  TQEVDiagOutput Out() {
    TQEVDiagOutput o;
    o.Line = [this](const UnicodeString& t) { lines.push_back(UnicodeStrToUtf8(t)); };
    o.Utf8Line = [this](const std::string& t) { lines.push_back(t); };
    o.Log = [this](const UnicodeString& t) { logs.push_back(UnicodeStrToUtf8(t)); };
    return o;
  }
};

// Each row gives a level, a width, a mode and the expected counts of X and dots. In linear mode
// 16384 fills half of 66 (33), 248 draws nothing and 249 draws one. Negative levels draw empty and
// levels above 32767 draw full. Human mode fills more at low levels: 100 gives 2, 1000 gives 5,
// and 16384 is already full.
TEST(LevelMeter, LinesAtKnownLevels) {
  struct Row {
    int32_t level, width;
    TQEVAudioScaleMode mode;
    int xs, dots;
  };
  const Row rows[] = {
      {16384, 66, fasm_Linear, 33, 33}, {0, 66, fasm_Linear, 0, 66},     {32767, 66, fasm_Linear, 66, 0},
      {32768, 66, fasm_Linear, 66, 0},  {40000, 66, fasm_Linear, 66, 0}, {-5, 66, fasm_Linear, 0, 66},
      {248, 66, fasm_Linear, 0, 66},    {249, 66, fasm_Linear, 1, 65},   {16384, 1, fasm_Linear, 1, 0},
      {0, 66, fasm_Human, 0, 66},       {32767, 66, fasm_Human, 66, 0},  {32768, 66, fasm_Human, 66, 0},
      {-1, 66, fasm_Human, 0, 66},      {16384, 66, fasm_Human, 66, 0},  {1000, 66, fasm_Human, 5, 61},
      {100, 66, fasm_Human, 2, 64},
  };
  for (const Row& r : rows) {
    char head[16];
    // The level is right-aligned in seven columns, then two blanks and the opening bar, so the
    // head is always 10 characters. That is the 10 in the width-limit check below.
    std::snprintf(head, sizeof head, "%7d  |", r.level);
    const std::string want =
        head + std::string(static_cast<size_t>(r.xs), 'X') + std::string(static_cast<size_t>(r.dots), '.') + "|";
    EXPECT_EQ(FormatLevelMeterLine(r.level, r.width, r.mode), want) << r.level << " " << r.mode;
  }
  EXPECT_EQ(FormatLevelMeterLine(16384, 66, fasm_Linear),
            "  16384  |" + std::string(33, 'X') + std::string(33, '.') + "|");
  // A width beyond what a console can show is drawn at the limit, never overflowing.
  EXPECT_EQ(FormatLevelMeterLine(16384, 2147483647, fasm_Linear).size(), 10u + QEVMaxMeterWidth + 1);
}

// One blank always comes first and short rates are padded to five digits: 8000 gets two blanks,
// while 44100 and 192000 get one.
TEST(SampleRateColumn, RightAlignedAfterOneBlank) {
  EXPECT_EQ(FormatSampleRateColumn(8000), u"  8000");
  EXPECT_EQ(FormatSampleRateColumn(44100), u" 44100");
  EXPECT_EQ(FormatSampleRateColumn(192000), u" 192000");
}

TEST(Charsets, ListLabelsAndSingleNames) {
  // Fixes the system ANSI and OEM code pages so the default names printed below are known. The
  // reset at the end restores the real ones for later tests.
  SetSystemCodePagesForTests(1251, 866);
  const auto list = CreateCharsetsCodeList();
  std::vector<std::string> out;
  const auto write = [&out](const std::string& l) { out.push_back(l); };
  // With the list and labels flags every line except the last starts with " - ", and the last is
  // the labelled ANSI default. No line mentions OEM because the OEM flag is absent. With a single
  // flag and no labels, only the bare name is printed.
  PrintCharsets(QEVCharsetsAnsi | QEVCharsetsList | QEVCharsetsLabels, ccc_UTF8, list.get(), u"CP866", write);
  ASSERT_GT(out.size(), 2u);
  EXPECT_EQ(out.back(), "Default Windows ANSI charset name: WINDOWS-1251");
  for (size_t i = 0; i + 1 < out.size(); ++i) EXPECT_EQ(out[i].rfind(" - ", 0), 0u) << out[i];
  for (const std::string& l : out) EXPECT_EQ(l.find("OEM"), std::string::npos);
  out.clear();
  PrintCharsets(QEVCharsetsOem, ccc_Default, list.get(), u"CP866", write);
  EXPECT_EQ(out, std::vector<std::string>{"CP866"});
  out.clear();
  PrintCharsets(QEVCharsetsAnsi, ccc_OEM, list.get(), u"CP866", write);
  EXPECT_EQ(out, std::vector<std::string>{"WINDOWS-1251"});
  ResetSystemCodePages();
}

// The vector comparison also fixes the order: each type name, then its wires indented two blanks
// with their direction.
TEST(RadioInterfaces, TypesWithTheirWires) {
  TCapture c;
  ShowInterfaces(c.Out());
  const std::vector<std::string> want = {"Names of radio interface types and names of their wires for config:",
                                         "COM",
                                         "  CTS - Input",
                                         "  DSR - Input",
                                         "  RING - Input",
                                         "  DCD - Input",
                                         "  DTR - Output",
                                         "  RTS - Output",
                                         "VOX",
                                         "  VOX - Input",
                                         "FILE",
                                         "  FILE - Input/Output",
                                         "CTRL",
                                         "  CTRL - Input"};
  EXPECT_EQ(c.lines, want);
}

// SetUp installs f_Ports as the COM port system and TearDown removes it, so port access goes to
// the fakes and never to real devices.
class CheckInput : public ::testing::Test {
 protected:
  void SetUp() override { SetComPortSystemForTests(&f_Ports); }
  void TearDown() override { SetComPortSystemForTests(nullptr); }
  test::TFakeComPorts f_Ports;
  TQEVRadioIfcOwner f_Owner;
  test::TTestTempDir f_Dir;
};

TEST_F(CheckInput, ComOneWireShowsItsNameOrUnderscores) {
  // These tests pair COM8 with /dev/ttyS7 and COM1 with /dev/ttyS0. An inactive wire is shown as
  // underscores of its name's length: "___" for CTS.
  f_Ports.At("/dev/ttyS7");
  TQEVRunCheckInput check(&f_Owner, u"COM:COM8:CTS");
  EXPECT_EQ(check.Check(100), u"___");
  f_Ports.At("/dev/ttyS7").Inputs = kModemLineCTS;
  EXPECT_EQ(check.Check(100), u"CTS");
}

// With no wire given, the readable wires appear in the order CTS, DSR, RING, DCD, with inactive
// ones as underscores. A failing port read surfaces as EQEVRunError.
TEST_F(CheckInput, ComAllReadableWires) {
  f_Ports.At("/dev/ttyS0").Inputs = kModemLineDSR | kModemLineDCD;
  TQEVRunCheckInput check(&f_Owner, u"COM:COM1");
  EXPECT_EQ(check.Check(0), u"___ DSR ____ DCD");
  f_Ports.At("/dev/ttyS0").FailIo = EIO;
  EXPECT_THROW(check.Check(0), EQEVRunError);
}

// A FILE input is active while its file exists. VOX compares the level passed to Check with the
// threshold: 249 stays inactive and 250 is active.
TEST_F(CheckInput, FileAndVox) {
  const std::string flag = f_Dir.File("cos.flag");
  TQEVRunCheckInput file(&f_Owner, U("FILE:" + flag));
  EXPECT_EQ(file.Check(0), u"____");
  test::WriteWholeFile(flag, "");
  EXPECT_EQ(file.Check(0), u"FILE");

  TQEVRunCheckInput vox(&f_Owner, u"VOX:250");
  EXPECT_EQ(vox.Check(249), u"___");
  EXPECT_EQ(vox.Check(250), u"VOX");
}

// Every bad spec throws from the constructor. rfind(want, 0) checks only the message's start, so
// the COM9 row can ignore the system text that follows. DTR is refused as an output wire, and
// 32768 is outside the 0..32767 threshold range.
TEST_F(CheckInput, RefusalsCarryTheRadioPrefix) {
  const std::pair<UnicodeString, std::string> rows[] = {
      {u"COM:COM8:DTR", "RADIO: Invalid access to wire on the device: DTR"},
      {u"COM:COM8:XYZ", "RADIO: Wire not found on the device: XYZ"},
      {u"COM:COM9", "RADIO: OPEN DEVICE: "},  // no such port
      {u"VOX:abc", "RADIO: Invalid VOX threshold (a whole number from 0 to 32767): \"VOX:abc\""},
      {u"VOX:32768", "RADIO: Invalid VOX threshold (a whole number from 0 to 32767): \"VOX:32768\""},
      {u"FILE:", "RADIO: Invalid radio interface device (the file is not named): \"FILE:\""},
  };
  f_Ports.At("/dev/ttyS7");
  for (const auto& [text, want] : rows) {
    try {
      TQEVRunCheckInput check(&f_Owner, text);
      ADD_FAILURE() << "no exception for " << UnicodeStrToUtf8(text);
    } catch (const EQEVRunError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(want, 0), 0u) << e.what();
    }
  }
  EXPECT_THROW(TQEVRunCheckInput(&f_Owner, u"NOPE:1"), EQEVRunError);
}

// The file outputs (PTT, light and both static files) go off by removal, while the COS input file
// is left. Only the COM entry logs an error, numbered STATIC[3] by its place in the list.
TEST(DownRadio, OutputsGoOffAndCosIsLeftAlone) {
  test::TTestTempDir dir;
  TQEVCfgSection_Radio cfg;
  cfg.PTTCfg = U("FILE:" + dir.File("ptt"));
  cfg.rad_LightCfg = U("FILE:" + dir.File("light"));
  cfg.COSCfg = U("FILE:" + dir.File("cos"));
  cfg.rad_StaticCfg = U("FILE:" + dir.File("s1") + ";FILE:" + dir.File("s2") + ";COM:COM1:CTS");
  for (const char* f : {"ptt", "light", "cos", "s1", "s2"}) test::WriteWholeFile(dir.File(f), "");
  TCapture c;
  DownRadio(c.Out(), cfg);
  EXPECT_FALSE(test::PathExists(dir.File("ptt")));
  EXPECT_FALSE(test::PathExists(dir.File("light")));
  EXPECT_FALSE(test::PathExists(dir.File("s1")));
  EXPECT_FALSE(test::PathExists(dir.File("s2")));
  EXPECT_TRUE(test::PathExists(dir.File("cos")));
  ASSERT_EQ(c.logs.size(), 1u);
  EXPECT_EQ(c.logs[0].rfind("ERROR: Radio: STATIC[3]: ", 0), 0u) << c.logs[0];
}

// Both probes must leave nothing behind: the listing includes hidden entries and directories and
// is empty.
TEST(WriteProbes, WritableAndNot) {
  test::TTestTempDir dir;
  std::string err;
  EXPECT_TRUE(ProbeFileWrite(U(dir.File("checking_write_permissinos")), err)) << err;
  EXPECT_TRUE(ProbeDirectoryWrite(U(dir.Path()), err)) << err;
  std::vector<UnicodeString> left;
  ListFilesToStrings(U(dir.Path()), u"*", faHidden | faDirectory, left);
  EXPECT_TRUE(left.empty());
  // A link planted at the old fixed name is neither followed nor touched.
  const std::string victim = dir.File("victim");
  test::WriteWholeFile(victim, "keep");
  ASSERT_EQ(::symlink(victim.c_str(), dir.File("probe.$tmp$").c_str()), 0);
  EXPECT_TRUE(ProbeFileWrite(U(dir.File("probe")), err)) << err;
  EXPECT_EQ(test::ReadWholeFile(victim), "keep");
  // A missing parent makes the file probe fail and fill err. The directory probe fails on a
  // missing directory.
  EXPECT_FALSE(ProbeFileWrite(U(dir.File("missing/x")), err));
  EXPECT_FALSE(err.empty());
  EXPECT_FALSE(ProbeDirectoryWrite(U(dir.File("missing")), err));
}

// A probe killed between its make and its removal leaves its entry; the next
// probe of the same kind sweeps it, in a directory others change too. What
// is not such a leftover stays: another user's entry, one of a process that
// still runs, a second name of some file, a link, a directory that is not
// empty, and a name of another probe.
TEST(WriteProbes, TheLeftoversOfKilledProbesAreSweptAndNothingElse) {
  // Root is needed to chown to nobody and to show that entries of another user stay.
  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root; this run is not root";
  test::TTestTempDir t;
  ASSERT_EQ(::chmod(t.Path().c_str(), 0755), 0);
  const std::string dir = t.File("shared"), vault = t.File("vault");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(vault.c_str(), 0700), 0);
  const std::string head = "checking_write_permissinos.$tmp$";
  // Probes killed before their removal: made by a process that is gone.
  const test::TChildResult killed = test::RunInChild([&](std::string& aNames) {
    const std::string file = head + UnicodeStrToUtf8(MakeOwnedUniquePart());
    const std::string sub = "CCD" + UnicodeStrToUtf8(MakeOwnedUniquePart());
    const std::string full = "CCD" + UnicodeStrToUtf8(MakeOwnedUniquePart());
    const std::string hard = head + UnicodeStrToUtf8(MakeOwnedUniquePart());
    const std::string link = head + UnicodeStrToUtf8(MakeOwnedUniquePart());
    const std::string theirs = head + UnicodeStrToUtf8(MakeOwnedUniquePart());
    const std::string other = "other.$tmp$" + UnicodeStrToUtf8(MakeOwnedUniquePart());
    test::WriteWholeFile(dir + "/" + file, "x");
    if (::mkdir((dir + "/" + sub).c_str(), 0700) != 0 || ::mkdir((dir + "/" + full).c_str(), 0700) != 0) return 1;
    test::WriteWholeFile(dir + "/" + full + "/inside", "x");
    test::WriteWholeFile(vault + "/victim", "root's");
    if (::link((vault + "/victim").c_str(), (dir + "/" + hard).c_str()) != 0) return 2;
    if (::symlink((vault + "/victim").c_str(), (dir + "/" + link).c_str()) != 0) return 3;
    test::WriteWholeFile(dir + "/" + theirs, "x");
    if (::chown((dir + "/" + theirs).c_str(), test::kNobodyUid, test::kNobodyGid) != 0) return 4;
    test::WriteWholeFile(dir + "/" + other, "x");
    aNames = file + "/" + sub + "/" + full + "/" + hard + "/" + link + "/" + theirs + "/" + other;
    return 0;
  });
  ASSERT_EQ(killed.ExitCode, 0) << killed.Message;
  std::vector<std::string> names;
  // b <= size lets the segment after the last '/' be taken too. When no '/' remains, e becomes the
  // size and the loop ends.
  for (size_t b = 0, e; b <= killed.Message.size(); b = e + 1) {
    e = killed.Message.find('/', b);
    if (e == std::string::npos) e = killed.Message.size();
    names.push_back(killed.Message.substr(b, e - b));
  }
  ASSERT_EQ(names.size(), 7u);
  // One of a probe that still runs (this process).
  const std::string running = head + UnicodeStrToUtf8(MakeOwnedUniquePart());
  test::WriteWholeFile(dir + "/" + running, "x");
  // Only now is the directory opened to everyone with the sticky bit, so the probes run where
  // others may add entries.
  ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
  std::string err;
  ASSERT_TRUE(ProbeFileWrite(U(dir + "/checking_write_permissinos"), err)) << err;
  ASSERT_TRUE(ProbeDirectoryWrite(U(dir), err)) << err;
  const std::vector<std::string> left = test::EntriesOf(dir);
  auto there = [&left](const std::string& aName) {
    return std::find(left.begin(), left.end(), aName) != left.end();
  };
  // Only the plain file and the empty CCD directory are swept. The five kept names plus running
  // make the 6 entries, which also shows that neither probe left its own entry. The victim's
  // unchanged content shows that no link was written through.
  EXPECT_FALSE(there(names[0])) << "the killed file probe's file";
  EXPECT_FALSE(there(names[1])) << "the killed directory probe's directory";
  for (size_t i = 2; i < names.size(); ++i) EXPECT_TRUE(there(names[i])) << names[i];
  EXPECT_TRUE(there(running));
  EXPECT_EQ(left.size(), 6u);
  EXPECT_EQ(test::ReadWholeFile(vault + "/victim"), "root's");
}

}  // namespace
}  // namespace qev
