#include "net/tuq_qev_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <random>

#include "lib/tuq_convert.h"
#include "tests/support/test_tools.h"

namespace qev {
namespace {

UnicodeString U(const std::string& s) { return UnicodeString(s.begin(), s.end()); }
std::string U8(const UnicodeString& s) { return UnicodeStrToUtf8(s); }

// The list read from aPath, checked and saved, aRounds times: what a save
// writes reads back the same.
void ReadCheckSaveRounds(const std::string& aPath, int aRounds,
                         const std::function<void(const TQEVServerList&)>& aCheck) {
  for (int round = 0; round < aRounds; ++round) {
    SCOPED_TRACE(round);
    TQEVServerList list(U(aPath));
    list.ReadListFromFile();
    aCheck(list);
    if (::testing::Test::HasFatalFailure()) return;
    list.WriteListToFile();
  }
}

// An entry with a main address that has been connected on aNetwork.
TQEVServerRef ConnectedServer(const UnicodeString& aAddress, const UnicodeString& aNetwork) {
  auto s = std::make_shared<TQEVServer>();
  s->SetMainServerAddress(aAddress);
  s->ConnectedSuccessfully(aNetwork);
  return s;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(ServerList, ReadsTheFileFormat) {
  test::TTestTempDir dir;
  const std::string path = dir.File("servers.ini");
  test::WriteWholeFile(path,
                       "\xEF\xBB\xBF#comment|1|b|2|n|20240101000000000||p\r\n"
                       "old.example|10024|bk.example|10025|Net1|20200101120000000||QEV\r\n"
                       "seven|1|2|3|4|5|6\r\n"
                       "; also a comment\r\n"
                       "\r\n"
                       "  new.example|abc||0|N\xC3\xA6t|20240102030405678||  \r\n"
                       "OLD.example|1|||x|20250101000000000||\r\n");
  TQEVServerList list(U(path));
  list.ReadListFromFile();
  ASSERT_EQ(list.Count(), 2);
  const TQEVServerRef newest = list.GetServer(0);
  EXPECT_EQ(newest->MainServerAddress(), u"new.example");
  EXPECT_EQ(newest->MainServerPort(), 0);  // not a port, entry kept
  EXPECT_EQ(newest->NetworkName(), u"N\u00e6t");
  EXPECT_TRUE(newest->WasConnected());
  const TQEVServerRef old = list.GetServer(1);
  EXPECT_EQ(old->MainServerAddress(), u"old.example");
  EXPECT_EQ(old->BackupServerAddress(), u"bk.example");
  EXPECT_EQ(old->BackupServerPort(), 10025);
  EXPECT_EQ(old->ProtocolName(), u"QEV");
  EXPECT_EQ(list.IndexByAddress(u"old.example"), 1);
  EXPECT_EQ(list.IndexByAddress(u"OLD.EXAMPLE"), -1);
  EXPECT_EQ(list.FindByAddress(u"old.example"), old);
  EXPECT_EQ(list.IndexByServer(old.get()), 1);
  EXPECT_EQ(list.FindByAddress(u"seven"), nullptr);

  // The newest connection moves to the front.
  old->ConnectedSuccessfully(u"Net2");
  EXPECT_EQ(list.GetServer(0), old);
  EXPECT_EQ(old->NetworkName(), u"Net2");
}

// Control bytes are cleaned on reading as on writing, so what is used is
// what the next save keeps.
TEST(ServerList, ControlBytesAreCleanedOnReading) {
  test::TTestTempDir dir;
  const std::string path = dir.File("servers.ini");
  test::WriteWholeFile(path, "ma\x01in.example|10024|back\x7fup|10025|Ne\tt|20240102030405000||Pro\x1bto\r\n"
                             "\x02\x03|1|b|2|n|20240102030405000||p\r\n");
  TQEVServerList list(U(path));
  list.ReadListFromFile();
  ASSERT_EQ(list.Count(), 1);
  const TQEVServerRef s = list.GetServer(0);
  EXPECT_EQ(s->MainServerAddress(), u"main.example");
  EXPECT_EQ(s->BackupServerAddress(), u"backup");
  EXPECT_EQ(s->NetworkName(), u"Net");
  EXPECT_EQ(s->ProtocolName(), u"Proto");
  EXPECT_EQ(list.FindByAddress(u"main.example"), s);
  list.WriteListToFile();
  TQEVServerList again(U(path));
  again.ReadListFromFile();
  ASSERT_EQ(again.Count(), 1);
  EXPECT_EQ(again.GetServer(0)->MainServerAddress(), u"main.example");
  EXPECT_EQ(again.GetServer(0)->BackupServerAddress(), u"backup");
}

// A byte-order mark inside the file (at the start of a later line, or within
// a field) is no part of an address: dropped on reading as on writing, so the
// file written first reads back the same after any number of saves.
TEST(ServerList, AByteOrderMarkIsNeverPartOfAnAddress) {
  test::TTestTempDir dir;
  const std::string path = dir.File("servers.ini");
  test::WriteWholeFile(path,
                       "\xEF\xBB\xBFold.example|1|||n|20200101000000000||\r\n"
                       "\xEF\xBB\xBFnew.example|2|\xEF\xBB\xBF" "bk.example|3|n|20250101000000000||p\r\n"
                       "mid\xEF\xBB\xBF" "dle.example|4|||n\xEF\xBB\xBF" "et|20220101000000000||\r\n");
  const std::vector<UnicodeString> expected = {u"new.example", u"middle.example", u"old.example"};
  ReadCheckSaveRounds(path, 3, [&](const TQEVServerList& list) {
    ASSERT_EQ(list.Count(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(list.GetServer(i)->MainServerAddress(), expected[i]);
    EXPECT_EQ(list.GetServer(0)->BackupServerAddress(), u"bk.example");
    EXPECT_EQ(list.GetServer(1)->NetworkName(), u"net");
    EXPECT_NE(list.FindByAddress(u"new.example"), nullptr);
  });
}

TEST(ServerList, WriteReadRoundTripAndMode) {
  test::TTestTempDir dir;
  const std::string path = dir.File("servers.ini");
  {
    TQEVServerList list(U(path));
    auto s = std::make_shared<TQEVServer>();
    s->SetMainServerAddress(u"a.example");
    s->SetMainServerPort(10024);
    s->SetProtocolName(u"QEV");
    s->SetBackupServer(u"b.example", 10026);
    s->ConnectedSuccessfully(u"N|et\r\nx");
    list.AddServer(s);
    list.WriteListToFile();
  }
  EXPECT_EQ(ModeOf(path), 0600u);
  const std::string text = test::ReadWholeFile(path);
  EXPECT_EQ(text.substr(0, 37), "a.example|10024|b.example|10026|Netx|");
  EXPECT_EQ(text.substr(text.size() - 7), "||QEV\r\n");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);

  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  TQEVServerList again(U(path));
  again.ReadListFromFile();
  ASSERT_EQ(again.Count(), 1);
  const TQEVServerRef s = again.GetServer(0);
  EXPECT_EQ(s->MainServerPort(), 10024);
  EXPECT_EQ(s->BackupServerAddress(), u"b.example");
  EXPECT_EQ(s->NetworkName(), u"Netx");
  again.WriteListToFile();
  EXPECT_EQ(ModeOf(path), 0640u);  // a rewrite keeps the file's mode
  EXPECT_EQ(test::ReadWholeFile(path), text);
}

// Each entry written reads back with the same texts, and the file it reads
// back from is written again byte for byte: blanks at the end of the last
// field and at the start of the first one do not meet the reader's trimming
// of the line.
TEST(ServerList, WhatIsWrittenReadsBackTheSame) {
  const struct {
    UnicodeString main, network, protocol;
    UnicodeString readMain;  // what reading gives of the main address
  } cases[] = {
      {u"a.example", u"Net", u"QEV ", u"a.example"},
      {u"a.example", u"Net", u"QEV\u00a0\u3000", u"a.example"},
      {u"a.example", u"Net", u"\u0085", u"a.example"},
      {u"a.example", u"Net ", u" QEV", u"a.example"},
      {u"a.example", u" ", u"", u"a.example"},
      {u"a.example ", u"Net", u"QEV", u"a.example "},
      // A line's leading blanks never reach the reader: the address is
      // written as it will be read.
      {u" \u00a0a.example", u"Net", u"QEV", u"a.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(U8(u"[" + c.main + u"][" + c.network + u"][" + c.protocol + u"]"));
    test::TTestTempDir dir;
    const std::string path = dir.File("servers.ini");
    {
      TQEVServerList list(U(path));
      auto s = std::make_shared<TQEVServer>();
      s->SetMainServerAddress(c.main);
      s->SetMainServerPort(10024);
      s->SetProtocolName(c.protocol);
      s->SetBackupServer(u"b.example", 10025);
      s->ConnectedSuccessfully(c.network);
      list.AddServer(s);
      list.WriteListToFile();
    }
    const std::string written = test::ReadWholeFile(path);
    TQEVServerList again(U(path));
    again.ReadListFromFile();
    ASSERT_EQ(again.Count(), 1);
    const TQEVServerRef s = again.GetServer(0);
    EXPECT_EQ(s->MainServerAddress(), c.readMain);
    EXPECT_EQ(s->MainServerPort(), 10024);
    EXPECT_EQ(s->BackupServerAddress(), u"b.example");
    EXPECT_EQ(s->BackupServerPort(), 10025);
    EXPECT_EQ(s->NetworkName(), c.network);
    EXPECT_EQ(s->ProtocolName(), c.protocol);
    again.WriteListToFile();
    EXPECT_EQ(test::ReadWholeFile(path), written);
  }
}

// Whether a line is a comment is decided on the text that is used: a DEL
// byte, a control byte or a byte-order mark before '#' or ';' leaves it a
// comment, not an entry that the next save would write as one.
TEST(ServerList, ACommentIsDecidedOnTheCleanedLine) {
  test::TTestTempDir dir;
  const std::string path = dir.File("servers.ini");
  test::WriteWholeFile(path,
                       "a.example|1|||n|20200101000000000||p\r\n"
                       "\x7f#del.example|2|||n|20200101000000000||p\r\n"
                       "\xEF\xBB\xBF;bom.example|3|||n|20200101000000000||p\r\n"
                       " \x01 \xEF\xBB\xBF #ctl.example|4|||n|20200101000000000||p\r\n"
                       "\x7f\x7f|5|||n|20200101000000000||p\r\n");
  ReadCheckSaveRounds(path, 2, [](const TQEVServerList& list) {
    ASSERT_EQ(list.Count(), 1);
    EXPECT_EQ(list.GetServer(0)->MainServerAddress(), u"a.example");
  });
}

// An address whose line would read back as a comment (or as nothing) cannot
// be kept in the file: the list refuses the entry, and a save refuses to
// write while an entry holds such an address, leaving the file as it was.
TEST(ServerList, AnAddressThatWouldNotReadBackIsRefused) {
  test::TTestTempDir dir;
  const std::string path = dir.File("servers.ini");
  TQEVServerList list(U(path));
  const TQEVServerRef good = ConnectedServer(u"a.example", u"Net");
  list.AddServer(good);
  list.WriteListToFile();
  const std::string before = test::ReadWholeFile(path);
  for (const UnicodeString& address :
       {UnicodeString(u"#x.example"), UnicodeString(u";x.example"), UnicodeString(u" \u00a0#x.example"),
        UnicodeString(u"\x7f;x"), UnicodeString(u""), UnicodeString(u"\x01 ")}) {
    SCOPED_TRACE(U8(u"[" + address + u"]"));
    try {
      list.AddServer(ConnectedServer(address, u"Net"));
      ADD_FAILURE() << "added";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind("add server to list: the server address", 0), 0u) << e.what();
    }
    EXPECT_EQ(list.Count(), 1);
    // An entry of the list that connects again under such an address.
    good->SetMainServerAddress(address);
    good->ConnectedSuccessfully(u"Net");
    EXPECT_THROW(list.WriteListToFile(), Exception);
    EXPECT_EQ(test::ReadWholeFile(path), before);
    good->SetMainServerAddress(u"a.example");
    good->ConnectedSuccessfully(u"Net");
  }
  // Further in, the characters are kept.
  list.AddServer(ConnectedServer(u"b#;.example", u"#Net"));
  list.WriteListToFile();
  TQEVServerList again(U(path));
  again.ReadListFromFile();
  ASSERT_EQ(again.Count(), 2);
  EXPECT_NE(again.FindByAddress(u"b#;.example"), nullptr);
}

// Two addresses that differ only in what the file cannot carry (dropped
// characters, blanks a line starts with, a lone surrogate written as U+FFFD)
// are one entry: the second is refused as a duplicate and found as the first,
// so the list never holds two entries that the next read would make one.
// Differences the file keeps stay two entries.
TEST(ServerList, AddressesThatReadBackAsOneAreOneEntry) {
  const struct {
    UnicodeString first, second;
    bool one;
  } cases[] = {
      {u"a.example",
       u"a.ex\x01"
       u"ample",
       true},
      {u"a.example", u"a.example\x1f", true},
      {u"a.example", u"a.exa\x7fmple", true},
      {u"a.example", u"\ufeffa.example", true},
      {u"a.example", u"a.exa|mple", true},
      {u"a.example", u" \u00a0\u3000a.example", true},
      {u"a.example", u"A.EXAMPLE\ufeff", true},
      {u"a\ufffd.example", u"a\xd800.example", true},
      {u"a\xdc00.example", u"a\xd800.example", true},
      {u"a.example", u"a.example ", false},
      {u"\u00e9.example", u"\u00c9.example", false},
      {u"\U0001F600.example", u"\xd83d.example", false},
  };
  // Each case on its own: one that stops early does not hide the next.
  const auto check = [](const auto& c) {
    test::TTestTempDir dir;
    const std::string path = dir.File("servers.ini");
    TQEVServerList list(U(path));
    const TQEVServerRef first = ConnectedServer(c.first, u"Net");
    list.AddServer(first);
    const TQEVServerRef second = ConnectedServer(c.second, u"Net");
    if (c.one) {
      EXPECT_EQ(list.FindByAddress(c.second), first);
      try {
        list.AddServer(second);
        ADD_FAILURE() << "added twice";
      } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "String list does not allow duplicates");
      }
    } else {
      EXPECT_EQ(list.FindByAddress(c.second), nullptr);
      list.AddServer(second);
    }
    list.WriteListToFile();
    TQEVServerList again(U(path));
    again.ReadListFromFile();
    ASSERT_EQ(again.Count(), list.Count());
    EXPECT_NE(again.FindByAddress(c.first), nullptr);
    EXPECT_EQ(again.FindByAddress(c.second) == again.FindByAddress(c.first), c.one);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(U8(u"[" + c.first + u"] [" + c.second + u"]"));
    check(c);
  }
}

// Random lists from the pieces the file treats specially: whatever the list
// takes, a save and a read give back entry for entry, each found under the
// address it was added with, and a second save writes the same bytes.
TEST(ServerList, WhatTheListHoldsReadsBackEntryForEntry) {
  static const UnicodeString kPieces[] = {
      u"a", u"A", u"b",      u".",      u" ",      u"\t",     u"\x01",   u"\x7f",   u"\ufeff",    u"|",
      u"#", u";", u"\xd800", u"\xdc00", u"\ufffd", u"\u00a0", u"\u00e9", u"\u00c9", u"\U0001F600"};
  std::mt19937 rnd(46);
  test::TTestTempDir dir;
  const std::string path = dir.File("servers.ini");
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    TQEVServerList list(U(path));
    for (int i = 0; i < 10; ++i) {
      UnicodeString address;
      for (int n = static_cast<int>(rnd() % 4); n >= 0; --n) address += kPieces[rnd() % std::size(kPieces)];
      auto s = std::make_shared<TQEVServer>();
      s->SetMainServerAddress(address);
      s->SetMainServerPort(10000 + i);
      s->ConnectedSuccessfully(u"Net");
      s->SetLastDateTime(45000.0 + i);
      try {
        list.AddServer(s);
      } catch (const Exception&) {
        // a duplicate, or an address that would not read back
      }
    }
    list.WriteListToFile();
    const std::string written = test::ReadWholeFile(path);
    TQEVServerList again(U(path));
    again.ReadListFromFile();
    ASSERT_EQ(again.Count(), list.Count()) << written;
    for (int i = 0; i < list.Count(); ++i) {
      const TQEVServerRef held = list.GetServer(i);
      EXPECT_EQ(again.FindByAddress(held->MainServerAddress()), again.GetServer(i)) << written;
      EXPECT_EQ(again.GetServer(i)->MainServerPort(), held->MainServerPort());
    }
    again.WriteListToFile();
    EXPECT_EQ(test::ReadWholeFile(path), written);
  }
}

TEST(ServerList, AddServerErrorsAndExclusion) {
  TQEVServerList list(u"");
  try {
    list.AddServer(nullptr);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "add server to list: server=NULL");
  }
  auto s = std::make_shared<TQEVServer>();
  s->SetMainServerAddress(u"x");
  EXPECT_THROW(list.AddServer(s), Exception);
  s->ConnectedSuccessfully(u"");
  list.AddServer(s);
  auto twin = std::make_shared<TQEVServer>();
  twin->SetMainServerAddress(u"X");
  twin->ConnectedSuccessfully(u"");
  EXPECT_THROW(list.AddServer(twin), Exception);
  EXPECT_EQ(list.Count(), 1);
  try {
    list.SuccessfullConnected(twin.get());
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "server not found in list");
  }
  list.ExcludeNotConnected();
  EXPECT_EQ(list.Count(), 1);
  list.WriteListToFile();  // no file name: nothing to do
}

TEST(ServerList, AFailedRebuildKeepsEveryEntry) {
  TQEVServerList list(u"");
  auto a = std::make_shared<TQEVServer>();
  a->SetMainServerAddress(u"a.example");
  a->ConnectedSuccessfully(u"");
  list.AddServer(a);
  auto b = std::make_shared<TQEVServer>();
  b->SetMainServerAddress(u"b.example");
  b->ConnectedSuccessfully(u"");
  list.AddServer(b);
  // An entry renamed to another entry's address cannot be indexed twice.
  b->SetMainServerAddress(u"A.example");
  EXPECT_THROW(b->ConnectedSuccessfully(u""), Exception);
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list.IndexByServer(a.get()) + list.IndexByServer(b.get()), 1);
  EXPECT_EQ(list.FindByAddress(u"b.example"), b);
  EXPECT_EQ(list.FindByAddress(u"a.example"), a);
}

// An entry that connects again under another address is re-keyed: to a
// free address it moves there; to another entry's (as the file would write
// it) it is refused and keeps its key and every value, the list unchanged;
// to its own it stays. Saved and read back, every entry is there under the
// key the list held it by, and the other entry still connects.
TEST(ServerList, AFailedReKeyChangesNothingAndASaveLosesNoEntry) {
  const struct {
    const char* What;
    UnicodeString NewAddress;
    bool Refused;
    UnicodeString HeldAfter;  // the entry's last address afterwards
  } cases[] = {
      {"to a free address", u"c.example", false, u"c.example"},
      {"to another entry's", u"a.example", true, u"b.example"},
      {"to another entry's in other letters", u"A.EXAMPLE", true, u"b.example"},
      {"to another entry's with a control character", u"a.exa\x01mple", true, u"b.example"},
      {"to itself", u"b.example", false, u"b.example"},
      {"to itself in other letters", u"B.Example", false, u"B.Example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    test::TTestTempDir dir;
    const std::string path = dir.File("servers.ini");
    TQEVServerList list(U(path));
    const TQEVServerRef a = ConnectedServer(u"a.example", u"NetA");
    a->SetLastDateTime(45000.25);
    list.AddServer(a);
    auto b = std::make_shared<TQEVServer>();
    b->SetMainServerAddress(u"b.example");
    b->SetMainServerPort(10024);
    b->SetProtocolName(u"QEV");
    b->ConnectedSuccessfully(u"NetB");
    list.AddServer(b);
    const TQEVServerLastValues before = b->LastValues();
    const auto order = [&list] {
      std::vector<TQEVServerRef> entries;
      for (int i = 0; i < list.Count(); ++i) entries.push_back(list.GetServer(i));
      return entries;
    };
    const std::vector<TQEVServerRef> orderBefore = order();

    b->SetMainServerAddress(c.NewAddress);
    b->SetMainServerPort(10026);
    b->SetProtocolName(u"QEV2");
    if (c.Refused) {
      try {
        b->ConnectedSuccessfully(u"NetB2");
        ADD_FAILURE() << "re-keyed onto another entry";
      } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "String list does not allow duplicates");
      }
      const TQEVServerLastValues after = b->LastValues();
      EXPECT_EQ(after.MainServerAddress, before.MainServerAddress);
      EXPECT_EQ(after.MainServerPort, before.MainServerPort);
      EXPECT_EQ(after.ProtocolName, before.ProtocolName);
      EXPECT_EQ(after.NetworkName, before.NetworkName);
      EXPECT_EQ(after.LastDateTime, before.LastDateTime);
      EXPECT_EQ(b->NetworkName(), u"NetB");
      EXPECT_EQ(order(), orderBefore);
    } else {
      b->ConnectedSuccessfully(u"NetB2");
      EXPECT_EQ(b->LastValues().MainServerAddress, c.HeldAfter);
      EXPECT_EQ(list.GetServer(0), b);
    }
    EXPECT_EQ(list.Count(), 2);
    EXPECT_EQ(list.FindByAddress(c.HeldAfter), b);
    EXPECT_EQ(list.FindByAddress(u"a.example"), a);
    // The entry's address in use is no key: the other entry connects again.
    EXPECT_NO_THROW(a->ConnectedSuccessfully(u"NetA"));

    list.WriteListToFile();
    TQEVServerList again(U(path));
    again.ReadListFromFile();
    ASSERT_EQ(again.Count(), 2) << test::ReadWholeFile(path);
    ASSERT_NE(again.FindByAddress(u"a.example"), nullptr);
    EXPECT_EQ(again.FindByAddress(u"a.example")->MainServerAddress(), u"a.example");
    const TQEVServerRef b2 = again.FindByAddress(c.HeldAfter);
    ASSERT_NE(b2, nullptr);
    EXPECT_EQ(b2->MainServerAddress(), c.HeldAfter);
    EXPECT_EQ(b2->MainServerPort(), c.Refused ? 10024 : 10026);
    EXPECT_EQ(b2->ProtocolName(), c.Refused ? u"QEV" : u"QEV2");
  }
}

// What an entry holds is what the file gets and gives back: each text that
// comes in with control characters, separators, byte-order marks or lone
// surrogates is held as the file carries it (so is the time, to the
// millisecond), written so, and read back so.
TEST(ServerList, WhatAnEntryHoldsIsWhatTheFileGetsAndGivesBack) {
  enum TField { kMain, kBackup, kBackupFromServer, kNetwork, kProtocol };
  const struct {
    TField Field;
    UnicodeString Given;
    UnicodeString Held;
    std::string Written;  // the field's bytes in the file
  } cases[] = {
      {kMain, u"ma\x01in.example", u"main.example", "main.example"},
      {kMain, u" \tmain\r\n.example", u"main.example", "main.example"},
      {kMain, u"\ufeffma|in.exa\x7fmple", u"main.example", "main.example"},
      {kMain, u"m\xd800.example", u"m\ufffd.example", "m\xEF\xBF\xBD.example"},
      {kMain, u"m\U0001F600.example ", u"m\U0001F600.example ", "m\xF0\x9F\x98\x80.example "},
      {kBackup, u"bk\r\n|1|||20990101000000000||.example", u"bk120990101000000000.example",
       "bk120990101000000000.example"},
      {kBackup, u"b\xdc00k", u"b\ufffdk", "b\xEF\xBF\xBDk"},
      {kBackupFromServer, u"b\xd800k.example", u"b\ufffdk.example", "b\xEF\xBF\xBDk.example"},
      {kNetwork, u"N|et\r\nx", u"Netx", "Netx"},
      {kNetwork, u" Ne\x7ft\ufeff ", u" Net ", " Net "},
      {kNetwork, u"N\xd83d", u"N\ufffd", "N\xEF\xBF\xBD"},
      {kProtocol, u"QEV\x1b[2J", u"QEV[2J", "QEV[2J"},
      {kProtocol, u"QEV\xdfff ", u"QEV\ufffd ", "QEV\xEF\xBF\xBD "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(U8(u"[" + c.Given + u"]"));
    test::TTestTempDir dir;
    const std::string path = dir.File("servers.ini");
    TQEVServerList list(U(path));
    auto s = std::make_shared<TQEVServer>();
    s->SetMainServerAddress(c.Field == kMain ? c.Given : u"m.example");
    s->SetMainServerPort(10024);
    s->SetBackupServerAddress(c.Field == kBackup ? c.Given : u"b.example");
    s->SetBackupServerPort(10025);
    if (c.Field == kBackupFromServer) s->SetBackupServer(c.Given, 10025);
    s->SetProtocolName(c.Field == kProtocol ? c.Given : u"QEV");
    s->ConnectedSuccessfully(c.Field == kNetwork ? c.Given : u"Net");
    list.AddServer(s);

    const auto held = [&c](const TQEVServer& e) {
      switch (c.Field) {
        case kMain: return e.MainServerAddress();
        case kBackup:
        case kBackupFromServer: return e.BackupServerAddress();
        case kNetwork: return e.NetworkName();
        case kProtocol: return e.ProtocolName();
      }
      return UnicodeString();
    };
    const TQEVServerLastValues last = s->LastValues();
    const UnicodeString heldLast = c.Field == kMain                                         ? last.MainServerAddress
                                   : c.Field == kBackup || c.Field == kBackupFromServer ? last.BackupServerAddress
                                   : c.Field == kNetwork                                    ? last.NetworkName
                                                                                            : last.ProtocolName;
    EXPECT_EQ(U8(held(*s)), U8(c.Held));
    EXPECT_EQ(U8(heldLast), U8(c.Held));

    list.WriteListToFile();
    const std::string text = test::ReadWholeFile(path);
    std::vector<std::string> fields;
    for (size_t start = 0;;) {
      const size_t bar = text.find_first_of("|\r", start);
      fields.push_back(text.substr(start, bar - start));
      if (bar == std::string::npos || text[bar] == '\r') break;
      start = bar + 1;
    }
    ASSERT_GE(fields.size(), 8u) << text;
    const size_t at = c.Field == kMain ? 0 : c.Field == kNetwork ? 4 : c.Field == kProtocol ? 7 : 2;
    EXPECT_EQ(fields[at], c.Written) << text;

    TQEVServerList again(U(path));
    again.ReadListFromFile();
    ASSERT_EQ(again.Count(), 1) << text;
    const TQEVServerRef read = again.GetServer(0);
    EXPECT_EQ(U8(held(*read)), U8(c.Held));
    EXPECT_EQ(read->LastDateTime(), s->LastDateTime());
    EXPECT_EQ(read->MainServerPort(), 10024);
    EXPECT_EQ(read->BackupServerPort(), 10025);
  }
}

TEST(ServerEntry, SetBackupServerEvents) {
  TQEVServer s;
  s.SetMainServerAddress(u"m");
  s.SetMainServerPort(1);
  int fired = 0;
  UnicodeString lastBackup;
  int32_t lastPort = -1;
  s.SetOnChangeBackupServer([&](const UnicodeString&, const UnicodeString& b, int32_t, int32_t bp) {
    ++fired;
    lastBackup = b;
    lastPort = bp;
  });
  s.SetBackupServer(u"b", 5);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(lastBackup, u"b");
  s.SetBackupServer(u"b", 5);
  EXPECT_EQ(fired, 1);
  s.SetBackupServer(u"", 7);
  EXPECT_EQ(fired, 2);
  EXPECT_EQ(s.BackupServerPort(), 0);
  EXPECT_EQ(lastPort, 0);
  s.SetBackupServer(u"", 0);
  EXPECT_EQ(fired, 2);

  // A host text that could break the file, or is no host, is refused.
  for (const UnicodeString& bad : {UnicodeString(u"evil|1|x"), UnicodeString(u"a\r\nb"), UnicodeString(u"a b"),
                                    UnicodeString(300, u'a')}) {
    s.SetBackupServer(bad, 10024);
    EXPECT_EQ(fired, 2);
    EXPECT_EQ(s.BackupServerAddress(), u"");
  }
  s.SetBackupServer(u"ok.example", 70000);
  EXPECT_EQ(fired, 2);

  s.BackupMode = true;
  s.SetBackupServer(u"c", 3);
  EXPECT_EQ(fired, 2);
}

TEST(ServerList, BackupHostFromAServerMustBeAHostName) {
  for (const char16_t* good : {u"", u"backup.example", u"b\u00fccher.example", u"::1", u"10.0.0.1"})
    EXPECT_TRUE(TQEVServer::IsValidBackupHost(good)) << U8(good);
  for (const char16_t* bad : {u";\u00fc", u"a#b", u"a b", u"a\tb", u"a|b", u"a\x7f", u"a\u0085b", u"a\u0090b",
                              u"a\u00a0b", u"a\u3000b"})
    EXPECT_FALSE(TQEVServer::IsValidBackupHost(bad)) << U8(bad);
}

TEST(ServerList, InjectedBackupHostNeverReachesTheFile) {
  test::TTestTempDir dir;
  const std::string path = dir.File("servers.ini");
  TQEVServerList list(U(path));
  auto s = std::make_shared<TQEVServer>();
  s->SetMainServerAddress(u"main.example");
  s->SetMainServerPort(10024);
  s->SetBackupServer(u"x|1|||20990101000000000||\r\nevil.example", 10024);
  s->ConnectedSuccessfully(u"n");
  list.AddServer(s);
  list.WriteListToFile();
  TQEVServerList again(U(path));
  again.ReadListFromFile();
  ASSERT_EQ(again.Count(), 1);
  EXPECT_EQ(again.GetServer(0)->BackupServerAddress(), u"");
}

}  // namespace
}  // namespace qev
