#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include "engine/tuq_qev_backup_servers.h"
#include "engine/tuq_qev_cli_setup.h"
#include "engine/tuq_qev_dyn_pass_file.h"
#include "engine/tuq_qev_state_file.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_fileutils.h"
#include "lib/tuq_punycode.h"
#include "lib/tuq_strutils.h"
#include "tests/support/test_tools.h"

namespace qev {
namespace {

using test::ReadWholeFile;
using test::TTestTempDir;

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary);
  f << content;
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TQEVSystemParameters SystemIn(const TTestTempDir& dir) {
  TQEVSystemParameters s;
  s.ExeDir = FileNameFromSys(dir.Path());
  return s;
}

const std::string kHeader = "\xEF\xBB\xBF# This file was created automatically.\r\n# DO NOT EDIT !!!!\r\n#\r\n\r\n";

// ---------------------------------------------------------------- splitting

TEST(SepArray, SplitsCountsAndRefusesControlBytes) {
  TSepArrayField f[4];
  const std::string a = "a|bb||";
  EXPECT_EQ(SplitToSepArray(a.data(), 6, f, 4, '|'), 4);
  EXPECT_EQ(std::string(f[1].Ptr, f[1].Len), "bb");
  EXPECT_EQ(f[2].Len, 0);
  EXPECT_EQ(f[3].Len, 0);
  const std::string b = "x|y";
  EXPECT_EQ(SplitToSepArray(b.data(), 3, f, 4, '|'), 2);
  EXPECT_EQ(f[2].Ptr, nullptr);
  EXPECT_EQ(f[3].Len, 0);
  const std::string c = "1|2|3|4|5";
  EXPECT_EQ(SplitToSepArray(c.data(), 9, f, 3, '|'), 3);
  EXPECT_EQ(std::string(f[2].Ptr, f[2].Len), "3|4|5");
  const std::string d = "a\tb|c";
  EXPECT_EQ(SplitToSepArray(d.data(), 5, f, 4, '|'), 2);
  const std::string e = "a\x01|c";
  EXPECT_EQ(SplitToSepArray(e.data(), 4, f, 4, '|'), -2);
}

// ---------------------------------------------------------------- backup servers

TEST(BackupServerFile, RoundTripIsExactAndNeedsNoRewrite) {
  TTestTempDir dir;
  const UnicodeString name = FileNameFromSys(dir.File("bs.dat"));
  TBackupServerArray in{{u"main.example", u"backup.example", "20240101120000", 10024, 10025},
                        {u"b\u00fccher.example", u"2001:db8::1", "20231231235959", 1, 65535}};
  WriteBackupServerFile(name, in);
  EXPECT_EQ(ReadWholeFile(dir.File("bs.dat")),
            kHeader + "main.example|10024|backup.example|10025|20240101120000\r\n"
                      "b\xC3\xBC" "cher.example|1|2001:db8::1|65535|20231231235959\r\n");
  EXPECT_EQ(ModeOf(dir.File("bs.dat")), 0600u);
  TBackupServerArray out;
  bool rewrite = true;
  ReadBackupServerFile(name, out, rewrite);
  EXPECT_FALSE(rewrite);
  ASSERT_EQ(out.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(out[i].bsr_Server, in[i].bsr_Server);
    EXPECT_EQ(out[i].bsr_BackupServer, in[i].bsr_BackupServer);
    EXPECT_EQ(out[i].bsr_Port, in[i].bsr_Port);
    EXPECT_EQ(out[i].bsr_BackupPort, in[i].bsr_BackupPort);
    EXPECT_EQ(out[i].bsr_Timing, in[i].bsr_Timing);
  }
}

TEST(BackupServerFile, MissingFileIsNoError) {
  TTestTempDir dir;
  TBackupServerArray out{{}};
  bool rewrite = true;
  ReadBackupServerFile(FileNameFromSys(dir.File("none.dat")), out, rewrite);
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(rewrite);
}

TEST(BackupServerFile, BadLinesAreDroppedAndAskForARewrite) {
  const struct {
    std::string line;
    bool kept;
    bool rewrite;
  } cases[] = {
      {"Main.Example|10024|backup|10025|20240102030405", true, false},
      {"  # comment", false, false},
      {"; comment", false, false},
      {"   ", false, false},
      {"main|10024|backup", false, true},
      {"main|0|backup|10025|20240102030405", false, true},
      {"main|70000|backup|10025|20240102030405", false, true},
      {"main|10024|backup|x|20240102030405", false, true},
      {"main| |backup|10025|20240102030405", false, true},
      {"ma\tin|10024|backup|10025|20240102030405", false, true},
      {"main|10024|back\x01up|10025|20240102030405", false, true},
      {"main|10024|backup|10025", true, true},
      {"main|10024|backup|10025|2024", true, true},
      {"main|10024|backup|10025|20241399000000", true, true},
      {"xn--bcher-kva.example|10024|backup|10025|20240102030405", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TTestTempDir dir;
    WriteFile(dir.File("bs.dat"), "\xEF\xBB\xBF" + c.line + "\n");
    TBackupServerArray out;
    bool rewrite = false;
    ReadBackupServerFile(FileNameFromSys(dir.File("bs.dat")), out, rewrite);
    EXPECT_EQ(out.size(), c.kept ? 1u : 0u);
    EXPECT_EQ(rewrite, c.rewrite);
  }
}

TEST(BackupServerFile, HostsAreLowerCasedAndPunycodeDecoded) {
  TTestTempDir dir;
  WriteFile(dir.File("bs.dat"),
            "Main.Example|10024|BACKUP|10025|20240102030405\r\nxn--bcher-kva.Example|1|b|2|20240102030405\r\n");
  TBackupServerArray out;
  bool rewrite = false;
  ReadBackupServerFile(FileNameFromSys(dir.File("bs.dat")), out, rewrite);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].bsr_Server, u"main.example");
  EXPECT_EQ(out[0].bsr_BackupServer, u"backup");
  EXPECT_EQ(out[1].bsr_Server, u"b\u00fccher.example");
  EXPECT_TRUE(rewrite);
}

TEST(BackupServerLookup, ExactPortFirstThenNewestStampOfTheHost) {
  TTestTempDir dir;
  TQEVSystemParameters sys = SystemIn(dir);
  WriteFile(dir.File("backupserver1.dat"),
            kHeader +
                "main.example|1000|old.example|1|20200101000000\r\n"
                "main.example|2000|new.example|2|20230101000000\r\n"
                "main.example|3000|same.example|3|20230101000000\r\n"
                "other.example|1000|o.example|4|20250101000000\r\n");
  UnicodeString host = u"unchanged";
  int32_t port = -7;
  ASSERT_TRUE(LookupBackupServer(sys, u"MAIN.example", 1000, port, host));
  EXPECT_EQ(host, u"old.example");
  EXPECT_EQ(port, 1);
  ASSERT_TRUE(LookupBackupServer(sys, u"main.EXAMPLE", 9999, port, host));
  EXPECT_EQ(host, u"new.example");  // newest; the first of equal stamps wins
  EXPECT_EQ(port, 2);
  host = u"unchanged";
  port = -7;
  EXPECT_FALSE(LookupBackupServer(sys, u"nowhere.example", 1000, port, host));
  EXPECT_EQ(host, u"unchanged");
  EXPECT_EQ(port, -7);
  sys.sys_BackupServersFileName.clear();
  EXPECT_FALSE(LookupBackupServer(sys, u"main.example", 1000, port, host));
}

// Random lines from the pieces that matter to the format: whatever the
// reader keeps, the writer takes and the reader gives back unchanged.
TEST(BackupServerFile, WhateverIsReadSurvivesASave) {
  static const char* const kPieces[] = {"xn--", "XN--", ";",    "#",    "-",        "eha",  "bcher", "kva", "ab", ".",
                                        " ",    "\t",   "\x01", "\x7f", "\xc3\xbc", "\x80", "|",     "0",   "9"};
  std::mt19937 rnd(15);
  auto host = [&] {
    std::string h;
    for (int i = static_cast<int>(rnd() % 6); i >= 0; --i) h += kPieces[rnd() % std::size(kPieces)];
    return h;
  };
  TTestTempDir dir;
  const UnicodeString name = FileNameFromSys(dir.File("bs.dat"));
  for (int round = 0; round < 100; ++round) {
    std::string text;
    for (int line = 0; line < 8; ++line)
      text += host() + "|10024|" + host() + "|10025|20240102030405" + (rnd() % 4 ? "" : host()) + "\r\n";
    WriteFile(dir.File("bs.dat"), text);
    TBackupServerArray first, second;
    bool rewrite = false;
    ReadBackupServerFile(name, first, rewrite);
    ASSERT_NO_THROW(WriteBackupServerFile(name, first)) << text;
    ReadBackupServerFile(name, second, rewrite);
    ASSERT_EQ(second.size(), first.size()) << text;
    for (size_t i = 0; i < first.size(); ++i) {
      ASSERT_EQ(second[i].bsr_Server, first[i].bsr_Server) << text;
      ASSERT_EQ(second[i].bsr_BackupServer, first[i].bsr_BackupServer) << text;
      ASSERT_EQ(second[i].bsr_Port, first[i].bsr_Port) << text;
      ASSERT_EQ(second[i].bsr_BackupPort, first[i].bsr_BackupPort) << text;
    }
  }
}

TEST(BackupServerLookup, RewritesANormalisedFile) {
  TTestTempDir dir;
  TQEVSystemParameters sys = SystemIn(dir);
  WriteFile(dir.File("backupserver1.dat"), "main|10024|backup|10025\nmain|0|bad|1|20240101000000\n");
  UnicodeString host;
  int32_t port = 0;
  ASSERT_TRUE(LookupBackupServer(sys, u"main", 10024, port, host));
  const std::string now = ReadWholeFile(dir.File("backupserver1.dat"));
  ASSERT_EQ(now.rfind(kHeader, 0), 0u);
  const std::string body = now.substr(kHeader.size());
  EXPECT_EQ(body.rfind("main|10024|backup|10025|", 0), 0u);
  EXPECT_EQ(body.size(), std::string("main|10024|backup|10025|").size() + 14 + 2);
}

// Every entry reads back the same after a save: a label that decodes to no
// host name stays as written, and an upper-case "XN--" label is decoded as a
// lower-case one would be.
TEST(BackupServerFile, HostsKeepTheirFormAcrossASave) {
  TTestTempDir dir;
  const UnicodeString name = FileNameFromSys(dir.File("bs.dat"));
  WriteFile(dir.File("bs.dat"),
            "xn--;-eha|10024|xn--#-eha|10025|20240102030405\r\n"
            "XN--BCHER-KVA.Example|1|b|2|20240102030405\r\n");
  TBackupServerArray first;
  bool rewrite = false;
  ReadBackupServerFile(name, first, rewrite);
  EXPECT_TRUE(rewrite);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].bsr_Server, u"xn--;-eha");
  EXPECT_EQ(first[0].bsr_BackupServer, u"xn--#-eha");
  EXPECT_EQ(first[1].bsr_Server, u"b\u00fccher.example");
  WriteBackupServerFile(name, first);
  TBackupServerArray second;
  ReadBackupServerFile(name, second, rewrite);
  EXPECT_FALSE(rewrite);
  ASSERT_EQ(second.size(), first.size());
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(second[i].bsr_Server, first[i].bsr_Server);
    EXPECT_EQ(second[i].bsr_BackupServer, first[i].bsr_BackupServer);
  }
}

// What the writer puts in the file reads back as the same entries, and the
// next read asks for no rewrite: a host whose decoded form would not read
// back as itself (it decodes again, or holds what UTF-8 cannot carry) stays
// as written.
TEST(BackupServerFile, WhatIsWrittenReadsBackTheSame) {
  AnsiString surrogate;
  ASSERT_EQ(PunycodeEncode(u"\xD800", 1, surrogate), TPunycodeStatus::Success);
  const struct {
    std::string host;      // as the file holds it first
    UnicodeString read;    // the host every read gives
  } cases[] = {
      {"xn--xn--bcher-.example", u"xn--xn--bcher-.example"},          // decodes to xn--bcher, which decodes again
      {"XN--XN--BCHER-KVA-.Example", u"xn--xn--bcher-kva-.example"},  // decodes to xn--bcher-kva (= b\u00fccher)
      {"xn--" + surrogate + ".example", UnicodeString(u"xn--") + WidenAnsiToUnicode(surrogate) + u".example"},
      {"xn--bcher-kva.example", u"b\u00fccher.example"},
      {"xn--abc-.example", u"abc.example"},
      {"a.xn--xn--bcher-.xn--bcher-kva", u"a.xn--bcher.b\u00fccher"},  // not ASCII any more: read as UTF-8
      {"plain.example", u"plain.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    TTestTempDir dir;
    const UnicodeString name = FileNameFromSys(dir.File("bs.dat"));
    WriteFile(dir.File("bs.dat"), c.host + "|10024|" + c.host + "|10025|20240102030405\r\n");
    TBackupServerArray first;
    bool rewrite = false;
    ReadBackupServerFile(name, first, rewrite);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].bsr_Server, c.read);
    EXPECT_EQ(first[0].bsr_BackupServer, c.read);
    WriteBackupServerFile(name, first);
    const std::string written = ReadWholeFile(dir.File("bs.dat"));
    for (int round = 0; round < 2; ++round) {
      TBackupServerArray again;
      ReadBackupServerFile(name, again, rewrite);
      EXPECT_FALSE(rewrite);
      ASSERT_EQ(again.size(), 1u);
      EXPECT_EQ(again[0].bsr_Server, c.read);
      EXPECT_EQ(again[0].bsr_BackupServer, c.read);
      WriteBackupServerFile(name, again);
      EXPECT_EQ(ReadWholeFile(dir.File("bs.dat")), written);
    }
  }
}

// A pair stored from outside is kept in the form the file gives back, and a
// look-up by the host as it was given finds it.
TEST(BackupServerStore, WhatIsStoredReadsBackAndIsFound) {
  const struct {
    UnicodeString main, backup;  // as given
    UnicodeString read;          // the backup host the file gives back
  } cases[] = {
      {u"xn--bcher-kva.example", u"xn--bcher-kva.example", u"b\u00fccher.example"},
      {u"B\u00fccher.Example", u"xn--xn--bcher-.example", u"xn--xn--bcher-.example"},
      {u"Main.Example", u"xn--bcher.example", u"\u2246\u224e\u2248.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(UnicodeStrToUtf8(c.main + u" " + c.backup));
    TTestTempDir dir;
    const TQEVSystemParameters sys = SystemIn(dir);
    StoreBackupServer(sys, c.main, 10024, c.backup, 10025);
    TBackupServerArray out;
    bool rewrite = true;
    ReadBackupServerFile(FileNameFromSys(dir.File("backupserver1.dat")), out, rewrite);
    EXPECT_FALSE(rewrite);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bsr_BackupServer, c.read);
    UnicodeString host;
    int32_t port = 0;
    ASSERT_TRUE(LookupBackupServer(sys, c.main, 10024, port, host));
    EXPECT_EQ(host, c.read);
    EXPECT_EQ(port, 10025);
    // Stored again: the pair is replaced, not added.
    StoreBackupServer(sys, c.main, 10024, c.backup, 10026);
    ReadBackupServerFile(FileNameFromSys(dir.File("backupserver1.dat")), out, rewrite);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bsr_BackupPort, 10026);
  }
}

TEST(BackupServerStore, UpdatesThePairOrAppendsAndRefusesBadValues) {
  TTestTempDir dir;
  TQEVSystemParameters sys = SystemIn(dir);
  StoreBackupServer(sys, u"Main.Example", 10024, u"B1.example", 10025);
  StoreBackupServer(sys, u"main.example", 10024, u"b2.example", 10026);
  StoreBackupServer(sys, u"main.example", 10030, u"b3.example", 10027);
  TBackupServerArray out;
  bool rewrite = false;
  ReadBackupServerFile(FileNameFromSys(dir.File("backupserver1.dat")), out, rewrite);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].bsr_BackupServer, u"b2.example");
  EXPECT_EQ(out[0].bsr_BackupPort, 10026);
  EXPECT_EQ(out[1].bsr_Port, 10030);
  const std::string before = ReadWholeFile(dir.File("backupserver1.dat"));
  EXPECT_THROW(StoreBackupServer(sys, u"main.example", 10024, u"evil|1|x", 10025), EBackupServerFileError);
  EXPECT_THROW(StoreBackupServer(sys, u"main\r\n.example", 10024, u"b", 10025), EBackupServerFileError);
  EXPECT_THROW(StoreBackupServer(sys, u"main.example", 10024, u"", 10025), EBackupServerFileError);
  EXPECT_THROW(StoreBackupServer(sys, u"main.example", 10024, u"b", 0), EBackupServerFileError);
  // A main host the file would read back as a comment.
  EXPECT_THROW(StoreBackupServer(sys, u";main", 10024, u"b", 10025), EBackupServerFileError);
  EXPECT_THROW(StoreBackupServer(sys, u"#main", 10024, u"b", 10025), EBackupServerFileError);
  EXPECT_EQ(ReadWholeFile(dir.File("backupserver1.dat")), before);
}

// Blanks at either end of a host never reach the file: the reader trims
// them, so a pair is stored with its hosts trimmed and found by the host as
// given; a host that is nothing but blanks (or whose line would be a comment
// once trimmed) is refused and the file is left as it was. The written pair
// is the one the next read gives back, with no rewrite asked for.
TEST(BackupServerStore, BlanksAroundAHostAreTrimmedOrRefused) {
  const struct {
    UnicodeString main, backup;
    std::string line;  // the pair as written; empty: refused
  } cases[] = {
      {u" main.example", u"b.example", "main.example|10024|b.example|10025|"},
      {u"main.example  ", u"b.example", "main.example|10024|b.example|10025|"},
      {u"\tMain.Example \t", u"b.example", "main.example|10024|b.example|10025|"},
      {u"main.example", u" b.example", "main.example|10024|b.example|10025|"},
      {u"main.example", u"B.example\t ", "main.example|10024|b.example|10025|"},
      {u"main.example", u"   ", ""},
      {u"main.example", u" \t ", ""},
      {u"   ", u"b.example", ""},
      {u" #main.example", u"b.example", ""},
      {u"\t;main.example", u"b.example", ""},
      {u"main.example\x01", u"b.example", ""},
  };
  // Each case on its own: one that stops early does not hide the next.
  const auto check = [](const auto& c) {
    TTestTempDir dir;
    const TQEVSystemParameters sys = SystemIn(dir);
    StoreBackupServer(sys, u"other.example", 1, u"o.example", 2);
    const std::string before = ReadWholeFile(dir.File("backupserver1.dat"));
    if (c.line.empty()) {
      EXPECT_THROW(StoreBackupServer(sys, c.main, 10024, c.backup, 10025), EBackupServerFileError);
      EXPECT_EQ(ReadWholeFile(dir.File("backupserver1.dat")), before);
      return;
    }
    ASSERT_NO_THROW(StoreBackupServer(sys, c.main, 10024, c.backup, 10025));
    const std::string after = ReadWholeFile(dir.File("backupserver1.dat"));
    ASSERT_EQ(after.rfind(before, 0), 0u);
    EXPECT_EQ(after.substr(before.size(), c.line.size()), c.line);
    TBackupServerArray out;
    bool rewrite = true;
    ReadBackupServerFile(FileNameFromSys(dir.File("backupserver1.dat")), out, rewrite);
    EXPECT_FALSE(rewrite);
    EXPECT_EQ(out.size(), 2u);
    UnicodeString host;
    int32_t port = 0;
    ASSERT_TRUE(LookupBackupServer(sys, c.main, 10024, port, host));
    EXPECT_EQ(host, u"b.example");
    EXPECT_EQ(port, 10025);
    ASSERT_TRUE(LookupBackupServer(sys, u"main.example", 10024, port, host));
    EXPECT_EQ(host, u"b.example");
    // Stored again under the host as given: the pair is replaced, not added.
    StoreBackupServer(sys, c.main, 10024, c.backup, 10026);
    ReadBackupServerFile(FileNameFromSys(dir.File("backupserver1.dat")), out, rewrite);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].bsr_BackupPort, 10026);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(UnicodeStrToUtf8(u"[" + c.main + u"] [" + c.backup + u"]"));
    check(c);
  }
}

// The writer refuses an entry whose host the reader would trim, so what is
// written is what is read.
TEST(BackupServerFile, AHostWithABlankAtAnEndIsNotWritten) {
  TTestTempDir dir;
  const UnicodeString name = FileNameFromSys(dir.File("bs.dat"));
  for (const TBackupServerArrayRecord& e : {TBackupServerArrayRecord{u" main", u"backup", "20240101120000", 1, 2},
                                            TBackupServerArrayRecord{u"main", u"backup ", "20240101120000", 1, 2},
                                            TBackupServerArrayRecord{u"main", u" ", "20240101120000", 1, 2}}) {
    SCOPED_TRACE(UnicodeStrToUtf8(u"[" + e.bsr_Server + u"] [" + e.bsr_BackupServer + u"]"));
    EXPECT_THROW(WriteBackupServerFile(name, {e}), EBackupServerFileError);
    EXPECT_FALSE(std::filesystem::exists(dir.File("bs.dat")));
  }
}

// ---------------------------------------------------------------- crash-safe replace

class StateFileFaults : public ::testing::TestWithParam<int> {
 protected:
  void TearDown() override { SetStateFileFaultHookForTests(nullptr); }
};

TEST_P(StateFileFaults, AFailedStepLeavesTheOldFileAndNoLeftovers) {
  const int failing = GetParam();
  TTestTempDir dir;
  TQEVSystemParameters sys = SystemIn(dir);
  SaveDynPass(sys, u"a@example.org", u"server", u"first");
  StoreBackupServer(sys, u"main", 1, u"backup", 2);
  const std::string dp = ReadWholeFile(dir.File("dynpass1.dat"));
  const std::string bs = ReadWholeFile(dir.File("backupserver1.dat"));
  SetStateFileFaultHookForTests([failing](int step) {
    if (step == failing) throw std::runtime_error("injected");
  });
  EXPECT_THROW(SaveDynPass(sys, u"a@example.org", u"server", u"second"), std::runtime_error);
  EXPECT_THROW(StoreBackupServer(sys, u"main", 1, u"other", 3), std::runtime_error);
  SetStateFileFaultHookForTests(nullptr);
  EXPECT_EQ(ReadWholeFile(dir.File("dynpass1.dat")), dp);
  EXPECT_EQ(ReadWholeFile(dir.File("backupserver1.dat")), bs);
  const auto r = test::RunProgram({"ls", "-A", dir.Path()});
  EXPECT_EQ(r.Output, "backupserver1.dat\ndynpass1.dat\n");
}

INSTANTIATE_TEST_SUITE_P(EachStep, StateFileFaults, ::testing::Values(1, 2, 3, 4, 5));

TEST(StateFile, AFailureInsideTheExchangeRestoresTheOldFile) {
  TTestTempDir dir;
  TQEVSystemParameters sys = SystemIn(dir);
  SaveDynPass(sys, u"a@example.org", u"server", u"first");
  const std::string before = ReadWholeFile(dir.File("dynpass1.dat"));
  // The new file vanishes from where it is staged (beside the file) just
  // before the exchange, so the exchange itself fails.
  const std::string base = dir.Path();
  SetStateFileFaultHookForTests([base](int step) {
    if (step != 5) return;
    for (const auto& e : std::filesystem::recursive_directory_iterator(base))
      if (e.is_regular_file() && e.path().filename().string().find(".$new.") != std::string::npos)
        std::filesystem::remove(e.path());
  });
  EXPECT_THROW(SaveDynPass(sys, u"a@example.org", u"server", u"second"), EFileException);
  SetStateFileFaultHookForTests(nullptr);
  EXPECT_EQ(ReadWholeFile(dir.File("dynpass1.dat")), before);
  const auto r = test::RunProgram({"ls", "-A", dir.Path()});
  EXPECT_EQ(r.Output, "dynpass1.dat\n");
}

TEST(StateFile, ANewFileIsOwnerOnlyAndARewriteKeepsTheMode) {
  TTestTempDir dir;
  ReplaceStateFile(FileNameFromSys(dir.File("f")), "first");
  EXPECT_EQ(ReadWholeFile(dir.File("f")), "first");
  EXPECT_EQ(ModeOf(dir.File("f")), 0600u);
  ::chmod(dir.File("f").c_str(), 0640);
  ReplaceStateFile(FileNameFromSys(dir.File("f")), "second");
  EXPECT_EQ(ReadWholeFile(dir.File("f")), "second");
  EXPECT_EQ(ModeOf(dir.File("f")), 0640u);
}

// Root storing a password in a user's file leaves it the user's.
TEST(StateFile, ARewriteKeepsTheOwnerOfAnotherUsersFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a file of another user needs root; this run is not root";
  TTestTempDir dir;
  const TQEVSystemParameters sys = SystemIn(dir);
  SaveDynPass(sys, u"a@example.org", u"server", u"first");
  const std::string f = dir.File("dynpass1.dat");
  ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
  SaveDynPass(sys, u"a@example.org", u"server", u"second");
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  UnicodeString password, latest;
  FindDynPass(sys, u"a@example.org", u"server", password, latest);
  EXPECT_EQ(password, u"second");
}

// ---------------------------------------------------------------- dynamic passwords

TEST(DynPassFile, SaveAppendsThenReplacesCaseInsensitively) {
  TTestTempDir dir;
  TQEVSystemParameters sys = SystemIn(dir);
  SaveDynPass(sys, u"Op@Example.org", u"Srv.Example", u"p1");
  SaveDynPass(sys, u"other@example.org", u"srv.example", u"p2");
  SaveDynPass(sys, u"op@example.ORG", u"SRV.example", u"p3");
  TDynPassArray e;
  EXPECT_FALSE(ReadDynPassFile(FileNameFromSys(dir.File("dynpass1.dat")), e));
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].EMail, u"Op@Example.org");  // the first spelling stays
  EXPECT_EQ(e[0].Server, u"Srv.Example");
  EXPECT_EQ(e[0].DynPass, u"p3");
  EXPECT_EQ(e[0].Timing.size(), 14u);
  EXPECT_EQ(ModeOf(dir.File("dynpass1.dat")), 0600u);
  const std::string text = ReadWholeFile(dir.File("dynpass1.dat"));
  EXPECT_EQ(text.rfind("Op@Example.org|Srv.Example|p3|", 0), 0u);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
}

TEST(DynPassFile, FindGivesTheServersAndTheNewestPassword) {
  TTestTempDir dir;
  TQEVSystemParameters sys = SystemIn(dir);
  WriteFile(dir.File("dynpass1.dat"),
            "# passwords\r\n"
            "op@example.org|A|pa|20200101000000\r\n"
            "op@example.org|B|pb|20230101000000\r\n"
            "op@example.org|C|pc|20230101000000\r\n"
            "x@example.org|A|px|20250101000000\r\n");
  UnicodeString pw = u"junk", latest = u"junk";
  FindDynPass(sys, u"OP@example.org", u"a", pw, latest);
  EXPECT_EQ(pw, u"pa");
  EXPECT_EQ(latest, u"pb");
  FindDynPass(sys, u"op@example.org", u"Z", pw, latest);
  EXPECT_EQ(pw, u"");
  EXPECT_EQ(latest, u"pb");
  FindDynPass(sys, u"nobody@example.org", u"A", pw, latest);
  EXPECT_EQ(pw, u"");
  EXPECT_EQ(latest, u"");
}

TEST(DynPassFile, MissingStampIsMadeUpAndWrittenBack) {
  TTestTempDir dir;
  TQEVSystemParameters sys = SystemIn(dir);
  WriteFile(dir.File("dynpass1.dat"),
            "  op@example.org | A | pa \n\nbad@example.org|A||20200101000000\nctl@example.org|A|p\tw|20200101000000\n");
  UnicodeString pw, latest;
  FindDynPass(sys, u"op@example.org", u"A", pw, latest);
  EXPECT_EQ(pw, u"pa");
  const std::string text = ReadWholeFile(dir.File("dynpass1.dat"));
  ASSERT_EQ(text.size(), std::string("op@example.org|A|pa|").size() + 14 + 2);
  EXPECT_EQ(text.rfind("op@example.org|A|pa|", 0), 0u);
}

TEST(DynPassFile, TabsAroundFieldsAreTrimmedAndTheEntryKept) {
  TTestTempDir dir;
  TQEVSystemParameters sys = SystemIn(dir);
  WriteFile(dir.File("dynpass1.dat"), "op@example.org\t|\tA\t|\tpa\t|\t20200101000000\t\r\n");
  UnicodeString pw, latest;
  FindDynPass(sys, u"op@example.org", u"A", pw, latest);
  EXPECT_EQ(pw, u"pa");
  SaveDynPass(sys, u"new@example.org", u"B", u"pb");
  EXPECT_EQ(ReadWholeFile(dir.File("dynpass1.dat")).rfind("op@example.org|A|pa|20200101000000\r\n", 0), 0u);
}

TEST(DynPassFile, AStampHoldingASeparatorIsMadeUpAndDoesNotBlockSaving) {
  TTestTempDir dir;
  TQEVSystemParameters sys = SystemIn(dir);
  // 14 characters, but the last one is a further separator.
  WriteFile(dir.File("dynpass1.dat"), "op@example.org|A|pa|2020010100000|\r\n");
  SaveDynPass(sys, u"new@example.org", u"B", u"pb");
  TDynPassArray e;
  EXPECT_FALSE(ReadDynPassFile(FileNameFromSys(dir.File("dynpass1.dat")), e));
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].DynPass, u"pa");
  EXPECT_EQ(e[0].Timing.find('|'), std::string::npos);
  EXPECT_EQ(e[1].DynPass, u"pb");
}

TEST(DynPassFile, ValuesThatWouldBreakTheLineAreRefused) {
  TTestTempDir dir;
  TQEVSystemParameters sys = SystemIn(dir);
  SaveDynPass(sys, u"op@example.org", u"A", u"good");
  const std::string before = ReadWholeFile(dir.File("dynpass1.dat"));
  for (const UnicodeString& bad : {UnicodeString(u"p|w"), UnicodeString(u"p\r\nx@y|A|evil|20990101000000"),
                                  UnicodeString(u"\tp")}) {
    EXPECT_THROW(SaveDynPass(sys, u"op@example.org", u"A", bad), EDynPassFileError);
    EXPECT_THROW(SaveDynPass(sys, bad, u"A", u"pw"), EDynPassFileError);
  }
  EXPECT_EQ(ReadWholeFile(dir.File("dynpass1.dat")), before);
}

// The file has no escapes: an entry whose line would read back as a
// comment, or without a value the reader trims or drops, is refused with its
// reason and the file stays as it was; a '#' or ';' further in is kept.
TEST(DynPassFile, EntriesThatWouldNotReadBackAreRefused) {
  TTestTempDir dir;
  TQEVSystemParameters sys = SystemIn(dir);
  SaveDynPass(sys, u"op@example.org", u"A", u"good");
  const std::string before = ReadWholeFile(dir.File("dynpass1.dat"));
  const struct {
    const char16_t* email;
    const char16_t* server;
    const char16_t* password;
    const char* why;
  } refused[] = {
      {u"#op@example.org", u"A", u"pw", "begins with '#' or ';'"},
      {u";op@example.org", u"A", u"pw", "begins with '#' or ';'"},
      {u" op@example.org", u"A", u"pw", "e-mail address begins or ends with a blank"},
      {u"op@example.org ", u"A", u"pw", "e-mail address begins or ends with a blank"},
      {u"", u"A", u"pw", "e-mail address is empty"},
      {u"op@example.org", u" A", u"pw", "server begins or ends with a blank"},
      {u"op@example.org", u"A", u"pw ", "password begins or ends with a blank"},
      {u"op@example.org", u"A", u"", "password is empty"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(UnicodeStrToUtf8(UnicodeString(u"[") + r.email + u"][" + r.server + u"][" + r.password + u"]"));
    try {
      SaveDynPass(sys, r.email, r.server, r.password);
      ADD_FAILURE() << "stored";
    } catch (const EDynPassFileError& e) {
      EXPECT_NE(std::string(e.what()).find(r.why), std::string::npos) << e.what();
    }
    const TDynPassArray entries = {{r.email, r.server, r.password, "20240102030405"}};
    EXPECT_THROW(WriteDynPassFile(FileNameFromSys(dir.File("dynpass1.dat")), entries), EDynPassFileError);
    EXPECT_EQ(ReadWholeFile(dir.File("dynpass1.dat")), before);
  }
  // The characters are fine anywhere else.
  SaveDynPass(sys, u"o#p;@example.org", u"#A;", u"#pw;");
  UnicodeString password, latest;
  FindDynPass(sys, u"o#p;@example.org", u"#A;", password, latest);
  EXPECT_EQ(password, u"#pw;");
}

TEST(DynPassFile, NamesAndKeys) {
  TTestTempDir dir;
  TQEVSystemParameters sys = SystemIn(dir);
  UnicodeString name;
  sys.sys_DynamicPasswordFileName.clear();
  GetDynPassFileName(sys, name);
  EXPECT_EQ(name, FileNameFromSys(dir.File("dynpass1.dat")));
  sys.sys_DynamicPasswordFileName = u"sub/dp.dat";
  GetDynPassFileName(sys, name);
  EXPECT_EQ(name, FileNameFromSys(dir.File("sub/dp.dat")));
  EXPECT_EQ(FormatDynPassKey(u"a@b", u"srv"), u"[a@b/srv]");
}

}  // namespace
}  // namespace qev
