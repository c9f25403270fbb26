/*
 * Checks the two sound tables read from text files: connect sounds matched by server, port and
 * network in pipe-separated lines, and roger sounds matched by identifier. Each test writes a
 * table file into a temp folder, builds the table from that path and looks names up, so each
 * lookup is what reads or rereads the file. The tests cover field trimming, skipped lines,
 * case-insensitive matching, port parsing, rereading only when size or time stamp change, keeping
 * or emptying the table on failures, and errors passed to OnError.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

#include "audio/tuq_qev_sound_tables.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_fileutils.h"
#include "tests/support/test_tools.h"

namespace qev {
namespace {

UnicodeString U(const std::string& s) { return Utf8StrToUnicodeStr(s); }

// One table file in its own temp folder, plus the errors passed to OnError.
struct TableFile {
  qev::test::TTestTempDir dir;
  std::string path = dir.File("table.cfg");
  std::vector<UnicodeString> errors;
  void Write(const std::string& s) { qev::test::WriteWholeFile(path, s); }
  // Sets both access and modification time to t whole seconds, so a rewrite of equal size can be
  // made to look unchanged or changed.
  void SetMTime(time_t t) {
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  }
  // The lambda keeps this, so the TableFile must outlive any table using it.
  auto Collector() {
    return [this](const UnicodeString& e) { errors.push_back(e); };
  }
};

// The leading UTF-8 byte-order mark must not spoil the first line; rules are tried in file order,
// and the first one that matches wins.
TEST(ConnectSounds, MatchingRulesInFileOrder) {
  TableFile f;
  f.Write(
      "\xEF\xBB\xBF*|*|*|a.wav\n"
      "*|*||b.wav\n");
  TQEVConnectSounds t(U(f.path));
  t.OnError = f.Collector();
  UnicodeString file;
  ASSERT_TRUE(t.FindConnectSoundFileName(u"any.host", 1, u"Net", file));
  // The first rule's "*" network matches only a literal "*", so the empty network field of the
  // second rule is what matches "Net".
  EXPECT_EQ(file, u"b.wav");  // a star in the network field is taken literally
  ASSERT_TRUE(t.FindConnectSoundFileName(u"any.host", 1, u"*", file));
  EXPECT_EQ(file, u"a.wav");
  EXPECT_TRUE(f.errors.empty());
}

// Comments, blank lines, bad ports, empty or missing file fields and control characters are
// skipped without reporting an error; fields are trimmed, and anything after the fourth field is
// ignored.
TEST(ConnectSounds, FieldsAndSkippedLines) {
  TableFile f;
  f.Write(
      "# comment\n"
      "; another\n"
      "   \n"
      "Srv.Example| 10024 |Net A| c.wav |ignored|fields\n"
      "srv.example|0|Net A|zero.wav\n"
      "srv.example|70000|Net A|big.wav\n"
      "srv.example|12x|Net A|bad.wav\n"
      "srv.example|10025|Net A|\n"
      "srv.example|10025|Net A\n"
      "srv.example|10025|Net\x01 A|ctl.wav\n"
      "xn--e1afmkfd.com|*|*|puny.wav\n"
      "\xD0\x9F\xD1\x80\xD0\xB8\xD0\x9C\xD0\xB5\xD1\x80.ORG||x|utf8.wav\n");
  TQEVConnectSounds t(U(f.path));
  t.OnError = f.Collector();
  UnicodeString file;
  ASSERT_TRUE(t.FindConnectSoundFileName(u"srv.example", 10024, u"net a", file));
  EXPECT_EQ(file, u"c.wav");
  EXPECT_TRUE(t.FindConnectSoundFileName(u"SRV.EXAMPLE", 10024, u"Net A", file));
  // Every 10025 line was skipped, so nothing matches that port.
  EXPECT_FALSE(t.FindConnectSoundFileName(u"srv.example", 10025, u"Net A", file));
  EXPECT_FALSE(t.FindConnectSoundFileName(u"srv.example", 10024, u"Net B", file));
  ASSERT_EQ(t.List().size(), 3u);
  EXPECT_EQ(t.List()[1].fcsr_Server, u"\u043f\u0440\u0438\u043c\u0435\u0440.com");
  // A "*" port is kept as 0, and the lookup with port 1 below still matches it.
  EXPECT_EQ(t.List()[1].fcsr_Port, 0);
  EXPECT_EQ(t.List()[2].fcsr_Server, u"\u041f\u0440\u0438\u041c\u0435\u0440.org");
  ASSERT_TRUE(t.FindConnectSoundFileName(u"\u043f\u0440\u0438\u043c\u0435\u0440.com", 1, u"*", file));
  EXPECT_EQ(file, u"puny.wav");
  EXPECT_TRUE(f.errors.empty());
}

// The file is reread on a lookup only when its size or time stamp differs from the last read;
// "one" and "two" have the same length, so only the time stamp tells them apart.
TEST(ConnectSounds, ReReadOnlyWhenSizeOrTimeChanges) {
  TableFile f;
  f.Write("*|*||one.wav\n");
  f.SetMTime(1000000);
  TQEVConnectSounds t(U(f.path));
  UnicodeString file;
  ASSERT_TRUE(t.FindConnectSoundFileName(u"h", 1, u"n", file));
  EXPECT_EQ(file, u"one.wav");
  // Same size, same time stamp: not read again.
  f.Write("*|*||two.wav\n");
  f.SetMTime(1000000);
  ASSERT_TRUE(t.FindConnectSoundFileName(u"h", 1, u"n", file));
  EXPECT_EQ(file, u"one.wav");
  f.SetMTime(1000005);
  ASSERT_TRUE(t.FindConnectSoundFileName(u"h", 1, u"n", file));
  EXPECT_EQ(file, u"two.wav");
  // A new name is read at once.
  TableFile g;
  g.Write("*|*||three.wav\n");
  // Setting a new file name reads that file immediately, without waiting for a lookup.
  t.SetConnectSoundConfigFileName(U(g.path));
  EXPECT_EQ(t.List().size(), 1u);
  EXPECT_EQ(t.List()[0].fcsr_SoundFileName, u"three.wav");
}

// Once the file is gone, each lookup reports the open failure again and keeps matching against the
// table read before; error 2 is ENOENT.
TEST(ConnectSounds, MissingFileReportsEveryLookupAndKeepsTable) {
  TableFile f;
  f.Write("*|*||one.wav\n");
  TQEVConnectSounds t(U(f.path));
  t.OnError = f.Collector();
  UnicodeString file;
  ASSERT_TRUE(t.FindConnectSoundFileName(u"h", 1, u"n", file));
  std::remove(f.path.c_str());
  EXPECT_TRUE(t.FindConnectSoundFileName(u"h", 1, u"n", file));
  EXPECT_TRUE(t.FindConnectSoundFileName(u"h", 1, u"n", file));
  ASSERT_EQ(f.errors.size(), 2u);
  EXPECT_EQ(f.errors[0].rfind(u"error [2] of opening file", 0), 0u);
  // A directory counts as missing.
  TQEVConnectSounds d(U(f.dir.Path()));
  d.OnError = f.Collector();
  EXPECT_FALSE(d.FindConnectSoundFileName(u"h", 1, u"n", file));
  EXPECT_EQ(f.errors.size(), 3u);
}

// Ports must be plain decimal digits, and leading zeros are allowed; zero, values above 65535, a
// sign or an inner space skip the line.
TEST(ConnectSounds, PortIsADecimalNumberFrom1To65535) {
  const struct {
    const char* port;
    int32_t want;  // -1: the line is skipped
  } rows[] = {{"80", 80},   {"000080", 80}, {"00000000000000065535", 65535}, {"65536", -1},
              {"0000", -1}, {"99999999999", -1}, {"+80", -1}, {"8 0", -1}};
  for (const auto& r : rows) {
    TableFile f;
    f.Write(std::string("h|") + r.port + "|n|x.wav\n");
    TQEVConnectSounds t(U(f.path));
    UnicodeString file;
    // A skipped row is looked up with port -1, so both checks expect false or zero entries.
    EXPECT_EQ(t.FindConnectSoundFileName(u"h", r.want, u"n", file), r.want > 0) << r.port;
    EXPECT_EQ(t.List().size(), r.want > 0 ? 1u : 0u) << r.port;
  }
}

// Fails every read after the first.
struct TFailingReads : TFileEventer {
  int reads = 0;
  void EventRead(const UnicodeString&, int32_t) override {
    if (++reads > 1) throw EFileException("read failed");
  }
};

TEST(ConnectSounds, TableIsEmptyAfterAFailedRead) {
  TableFile f;
  std::string text;
  // 2000 lines are more than one read buffer, so EventRead is called at least twice.
  for (int i = 0; i < 2000; ++i) text += "*|*||x" + std::to_string(i) + ".wav\n";  // more than one buffer
  f.Write(text);
  TQEVConnectSounds t(U(f.path));
  TFailingReads eventer;
  t.FileEventer = &eventer;
  t.OnError = f.Collector();
  UnicodeString file;
  EXPECT_FALSE(t.FindConnectSoundFileName(u"h", 1, u"n", file));
  EXPECT_GT(eventer.reads, 1);
  // A failed read leaves no partial table: the entries from the first buffer are dropped too, and
  // the exception text becomes the error.
  EXPECT_TRUE(t.List().empty());
  ASSERT_EQ(f.errors.size(), 1u);
  EXPECT_EQ(f.errors[0], u"read failed");
}

// Spaces or tabs separate identifier and file; trailing words and text after ';' or '#' are
// ignored; matching ignores case, non-ASCII letters included; the first of equal identifiers wins,
// so the table holds 3 entries.
TEST(RogerSounds, FirstOfEqualIdentifiersWinsCaseIgnored) {
  TableFile f;
  f.Write(
      "# who  sound\n"
      "Alice\ta.wav  trailing words\n"
      "ALICE b.wav\n"
      "bob   \t bob.wav;comment\n"
      "\xC3\x89mile e.wav#x\n");
  TQEVRogerSounds t(U(f.path));
  t.OnError = f.Collector();
  UnicodeString file;
  ASSERT_TRUE(t.FindRogerSoundFileName(u"alice", file));
  EXPECT_EQ(file, u"a.wav");
  ASSERT_TRUE(t.FindRogerSoundFileName(u"BOB", file));
  EXPECT_EQ(file, u"bob.wav");
  ASSERT_TRUE(t.FindRogerSoundFileName(u"\u00c9mile", file));
  EXPECT_EQ(file, u"e.wav");
  EXPECT_FALSE(t.FindRogerSoundFileName(u"carol", file));
  EXPECT_EQ(t.List().Count(), 3);
  EXPECT_TRUE(f.errors.empty());
}

// A bad line stops parsing and empties the whole table, earlier good lines included; blank lines
// still count toward the reported line number.
TEST(RogerSounds, BadLinesStopParsingWithLineNumber) {
  struct Case {
    const char* content;
    const char16_t* error;
  } cases[] = {
      {"a a.wav\n\nalice\n", u"line 3: Invalid format"},
      {"alice#x\n", u"line 1: Invalid format"},
      {"alice ;x\n", u"line 1: Invalid format"},
      {"ok ok.wav\nal\x02ice a.wav\n", u"line 2: Invalid characters"},
  };
  for (const Case& c : cases) {
    TableFile f;
    f.Write(c.content);
    TQEVRogerSounds t(U(f.path));
    t.OnError = f.Collector();
    UnicodeString file;
    EXPECT_FALSE(t.FindRogerSoundFileName(u"a", file));
    EXPECT_FALSE(t.FindRogerSoundFileName(u"ok", file));
    EXPECT_EQ(t.List().Count(), 0);
    // The second lookup does not report again, because the file has not changed since the failed
    // read.
    ASSERT_EQ(f.errors.size(), 1u) << c.content;  // not read again until the file changes
    EXPECT_EQ(f.errors[0], c.error);
  }
}

// Clear empties the list and forgets the file's size and time stamp, so the next lookup rereads
// the unchanged file.
TEST(RogerSounds, ClearForgetsFileState) {
  TableFile f;
  f.Write("a a.wav\n");
  TQEVRogerSounds t(U(f.path));
  UnicodeString file;
  ASSERT_TRUE(t.FindRogerSoundFileName(u"A", file));
  t.Clear();
  EXPECT_EQ(t.List().Count(), 0);
  ASSERT_TRUE(t.FindRogerSoundFileName(u"a", file));
  EXPECT_EQ(file, u"a.wav");
}

}  // namespace
}  // namespace qev
