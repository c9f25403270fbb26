/*
 * Tests TIniFileUTF8, a UTF-8 ini file reader and writer, and the case-insensitive
 * TUnicodeStringList it rests on. Most tests write raw bytes with WriteWholeFile, load them
 * through the constructor, change them with the Write and Delete calls, then save, either by
 * calling Save or by letting the destructor save, and compare the exact bytes, the mode and the
 * directory listing. Saves work through twin files named ".<name>.$new" and ".<name>.$old" in the
 * same directory. The tests check that a load recovers these twins and a save removes them. A
 * TFileEventer set with SetEventer is called at each reported step of a save, and the tests count
 * those calls, throw from them, or start another save inside them.
 */
#include "lib/tuq_inifile_utf8.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "lib/tuq_convert.h"
#include "lib/tuq_filewriterule.h"
#include "lib/tuq_strutils.h"
#include "tests/support/test_tools.h"

namespace qev {
namespace {

using test::EntriesOf;
using test::PathExists;
using test::ReadWholeFile;
using test::WriteWholeFile;
using TempDir = test::TTestTempDir;

// U turns UTF-8 bytes into the class's UnicodeString, and S turns them back so that names and
// values can be compared or printed as bytes.
UnicodeString U(const std::string& s) { return Utf8StrToUnicodeStr(s); }
std::string S(const UnicodeString& s) { return UnicodeStrToUtf8(s); }

// Uses stat, not lstat, so for a link it reports the target's mode. Masking with 07777 keeps the
// permission, setuid, setgid and sticky bits, so a file written 0600 compares equal to 0600u. If
// stat fails, the failed expectation is recorded and the zeroed struct gives 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The UTF-8 byte-order mark, which the loader skips and which a file written new starts with.
const std::string kBom = "\xEF\xBB\xBF";

// Loading a file that must fail: the exception and its message.
template <class E>
void ExpectLoadError(const std::string& content, const std::string& message) {
  // Each call gets its own temporary directory, so a file left by one failing case cannot affect
  // the next. The load must throw E with exactly the given message. An exception of any other type
  // leaves the function and fails the test.
  TempDir t;
  WriteWholeFile(t.File("x.ini"), content);
  try {
    TIniFileUTF8 ini(U(t.File("x.ini")));
    ADD_FAILURE() << "loaded: " << message;
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
  // A failed load must leave the file byte for byte as it was written.
  EXPECT_EQ(ReadWholeFile(t.File("x.ini")), content);  // nothing saved
}

TEST(IniFileUTF8, ParserRules) {
  TempDir t;
  // The mark, the CR CR LF ending, an empty key ("=x"), a line with no "=", an unclosed "[open",
  // comments starting with ";" or "#" after blanks, text after "]", a repeated section "[ a ]" and
  // a last line with no line end are all in one file, to show how each is read or skipped.
  WriteWholeFile(t.File("a.ini"), kBom + "[Main]\r\n"
                                         "  key \t= value  \r\r\n"
                                         "=x\n"
                                         "justtext\n"
                                         "[open\n"
                                         "; comment=1\n"
                                         "  # comment=2\n"
                                         "tab=a\tb\n"
                                         "\n"
                                         "[A] trailing text\n"
                                         "k=1\n"
                                         "[ a ]\n"
                                         "K=2\n"
                                         "eq=a=b\n"
                                         "[\xD0\x81\xD0\xBB\xD0\xBA\xD0\xB0]\n"
                                         "\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87=\xD0\xB7\xD0\xBD\xD0\xB0\xD1\x87\n"
                                         "last=no newline");
  // The true argument requires the file to exist. MissingFile shows that it throws otherwise.
  TIniFileUTF8 ini(U(t.File("a.ini")), true);
  EXPECT_TRUE(ini.Exists());
  EXPECT_FALSE(ini.Modified());
  // Sections are listed in file order under their first spelling. "[ a ]" joins "[A]", and "[open"
  // makes no section.
  EXPECT_EQ(ini.SectionNames(), (std::vector<UnicodeString>{u"Main", u"A", u"\u0401\u043b\u043a\u0430"}));
  // The section lookup ignores case. Of the lines in Main, only key and tab give keys: "=x",
  // "justtext" and the comment lines are dropped.
  EXPECT_EQ(ini.KeyNames(u"main"), (std::vector<UnicodeString>{u"key", u"tab"}));
  // The key is trimmed of blanks, tab included. ReadStringOriginal keeps the blanks after "=" and
  // before the line end, and drops both CRs. ReadString trims them.
  EXPECT_EQ(ini.ReadStringOriginal(u"Main", u"key", u"-"), u" value  ");
  EXPECT_EQ(ini.ReadString(u"MAIN", u"KEY", u"-"), u"value");
  EXPECT_EQ(ini.ReadString(u"Main", u"tab", u"-"), u"a\tb");
  EXPECT_EQ(ini.KeyNames(u"a"), (std::vector<UnicodeString>{u"k", u"eq"}));
  // The two A sections merge. The later "K=2" replaces "k=1" but keeps the first spelling "k" in
  // KeyNames.
  EXPECT_EQ(ini.ReadString(u"A", u"k", u"-"), u"2");
  EXPECT_EQ(ini.ReadString(u"A", u"eq", u"-"), u"a=b");
  // Section and key are given in a different letter case from the file, so the case-insensitive
  // lookup works beyond ASCII.
  EXPECT_EQ(ini.ReadString(u"\u0451\u041b\u041a\u0410", u"\u041a\u041b\u042e\u0427", u"-"), u"\u0437\u043d\u0430\u0447");
  EXPECT_EQ(ini.ReadString(u"\u0401\u043b\u043a\u0430", u"last", u"-"), u"no newline");
  EXPECT_FALSE(ini.SectionExists(u"open"));
}

TEST(IniFileUTF8, ParserErrorsNameTheLine) {
  // Line numbers count text lines from 1. A section name made only of blanks is a format error,
  // not a skipped line.
  ExpectLoadError<EIniFileUTF8ExceptionWrongFormat>("[S]\nk=v\n[ ]\n", "Wrong format on text line 3");
  ExpectLoadError<EIniFileUTF8ExceptionWrongFormat>(kBom + "[\t]\n", "Wrong format on text line 1");
  ExpectLoadError<EIniFileUTF8ExceptionInvalidCharacters>("[S]\nk=v\x01\n", "Invalid characters on text line 2");
  ExpectLoadError<EIniFileUTF8ExceptionInvalidCharacters>("[S]\r\n\r\nk=a\rb\r\n",
                                                          "Invalid characters on text line 3");
  // The explicit length of 6 keeps the NUL in the string. Even inside a comment line the NUL is
  // refused.
  ExpectLoadError<EIniFileUTF8ExceptionInvalidCharacters>(std::string("; x\0y\n", 6),
                                                          "Invalid characters on text line 1");
  // A CR at the very end, with no LF after it, is refused as well.
  ExpectLoadError<EIniFileUTF8ExceptionInvalidCharacters>("[S]\nk=v\r", "Invalid characters on text line 2");
}

// A missing file loads as empty and gives defaults. The destructor writes nothing for an object
// that was never modified.
TEST(IniFileUTF8, MissingFile) {
  TempDir t;
  {
    TIniFileUTF8 ini(U(t.File("none.ini")));
    EXPECT_FALSE(ini.Exists());
    EXPECT_EQ(ini.ReadString(u"S", u"k", u"def"), u"def");
  }
  EXPECT_FALSE(PathExists(t.File("none.ini")));  // unmodified: not written
  EXPECT_THROW(TIniFileUTF8(U(t.File("none.ini")), true), EFileExceptionOpenError);
}

// blank holds only spaces, big does not fit in 32 bits, fc uses a comma as decimal point, and
// several values have blanks around them, so the trimming and the choice of defaults can be
// traced.
TEST(IniFileUTF8, TypedReads) {
  TempDir t;
  WriteWholeFile(t.File("r.ini"), "[S]\nblank=   \nabc=abc\nn= 42 \nbig=9000000000\nyes=Yes\nzero=0\n"
                                  "maybe=maybe\nsp= no \nnum= -7 \nf= 2.5 \nfc=2,5\ntrue= true\n");
  TIniFileUTF8 ini(U(t.File("r.ini")));
  struct Def3 {
    const char16_t* key;
    int32_t expect;
  } def3[] = {{u"missing", 1}, {u"blank", 2}, {u"abc", 3}, {u"n", 42}};
  for (const auto& c : def3) EXPECT_EQ(ini.ReadIntegerDef3(u"S", c.key, 1, 2, 3), c.expect) << S(c.key);
  // 9000000000 overflows int32, so ReadInteger returns its default, while ReadInt64 reads the
  // value.
  EXPECT_EQ(ini.ReadInteger(u"S", u"big", -1), -1);
  EXPECT_EQ(ini.ReadInt64(u"S", u"big", -1), 9000000000);
  // "Yes" is true and "0" is false. "maybe" is not a logical word, so the default true comes back.
  // " no " is trimmed and read as false.
  EXPECT_TRUE(ini.ReadLogical(u"S", u"yes", false));
  EXPECT_FALSE(ini.ReadLogical(u"S", u"zero", true));
  EXPECT_TRUE(ini.ReadLogical(u"S", u"maybe", true));
  EXPECT_FALSE(ini.ReadLogical(u"S", u"sp", true));
  struct LogicalInt {
    const char16_t* key;
    int32_t expect;
  } li[] = {{u"missing", -1}, {u"sp", 0}, {u"num", 1}, {u"zero", 0}, {u"yes", 1}, {u"maybe", -1}, {u"blank", -1}};
  for (const auto& c : li) EXPECT_EQ(ini.ReadLogicalInt(u"S", c.key, -1), c.expect) << S(c.key);
  // ReadLogicalInt2 and ReadStringDef2 take separate defaults for a missing key (7, "ne") and a
  // blank value (8, "em"). A recognised value still wins: " no " gives 0.
  EXPECT_EQ(ini.ReadLogicalInt2(u"S", u"missing", 7, 8), 7);
  EXPECT_EQ(ini.ReadLogicalInt2(u"S", u"blank", 7, 8), 8);
  EXPECT_EQ(ini.ReadLogicalInt2(u"S", u"sp", 7, 8), 0);
  EXPECT_EQ(ini.ReadStringDef2(u"S", u"missing", u"ne", u"em"), u"ne");
  EXPECT_EQ(ini.ReadStringDef2(u"S", u"blank", u"ne", u"em"), u"em");
  // ReadString treats a blank value as missing. ReadStringTrimLeft strips only leading blanks, so
  // " no " becomes "no ".
  EXPECT_EQ(ini.ReadString(u"S", u"blank", u"d"), u"d");
  EXPECT_EQ(ini.ReadStringTrimLeft(u"S", u"sp", u"d"), u"no ");
  // ReadBool accepts " true" after trimming and "0" as false. The default comes back for "Yes",
  // whichever default is given.
  EXPECT_TRUE(ini.ReadBool(u"S", u"true", false));
  EXPECT_TRUE(ini.ReadBool(u"S", u"yes", true));  // not the platform's word: default
  EXPECT_FALSE(ini.ReadBool(u"S", u"yes", false));
  EXPECT_FALSE(ini.ReadBool(u"S", u"zero", true));
  // The last argument is the decimal separator, '.' unless given. A value written with the other
  // separator, or one that is not a number, gives the default.
  EXPECT_FLOAT_EQ(ini.ReadSingle(u"S", u"f", -1), 2.5f);
  EXPECT_FLOAT_EQ(ini.ReadSingle(u"S", u"fc", -1), -1);
  EXPECT_FLOAT_EQ(ini.ReadSingle(u"S", u"fc", -1, u','), 2.5f);
  EXPECT_FLOAT_EQ(ini.ReadSingle(u"S", u"f", -1, u','), -1);
  EXPECT_FLOAT_EQ(ini.ReadSingle(u"S", u"abc", -1), -1);
}

TEST(IniFileUTF8, WrittenFormatIsExact) {
  TempDir t;
  const std::string f = t.File("w.ini");
  {
    TIniFileUTF8 ini(U(f));
    // With WriteEmptySections false, the section Empty, whose only key is deleted before the save,
    // is not written at all.
    ini.WriteEmptySections = false;
    ini.WriteString(u"Empty", u"gone", u"x");
    EXPECT_TRUE(ini.DeleteParameter(u"EMPTY", u"GONE"));
    ini.WriteInteger(u"Second", u"Int", -5);
    ini.WriteInt64(u"Second", u"Big", 9000000000);
    ini.WriteLogicalYN(u"Second", u"Yes", true);
    // Both lookups ignore case: "second" writes into Second, and "third"/"key" replaces the value
    // of Key while keeping its first spelling.
    ini.WriteLogicalYN(u"second", u"No", false);
    ini.WriteBool(u"Second", u"B", true);
    ini.WriteSingle(u"Second", u"F", 0.1f);
    ini.WriteSingle(u"Second", u"Huge", 1e20f);
    ini.WriteSingle(u"Second", u"Comma", 2.5f, u',');
    ini.WriteString(u"Third", u"Key", u" spaced\tvalue ");
    ini.WriteString(u"third", u"key", u"replaced");
    ini.WriteString(u"Third", u"\u0416", u"\u00e9\U0001F600");
    ini.Save();
    EXPECT_FALSE(ini.Modified());
  }
  // A file made new has the mark, CR LF line ends and a blank line between sections. Logical
  // values are written as "yes" and "no", and a bool as "TRUE". A single is printed as a double
  // with 15 significant digits, for example 0.1f as 0.100000001490116 and 1e20f as
  // 1.00000002004088E20. A non-BMP character takes its 4 UTF-8 bytes.
  EXPECT_EQ(ReadWholeFile(f), kBom +
                                  "[Second]\r\nInt=-5\r\nBig=9000000000\r\nYes=yes\r\nNo=no\r\nB=TRUE\r\n"
                                  "F=0.100000001490116\r\nHuge=1.00000002004088E20\r\nComma=2,5\r\n"
                                  "\r\n[Third]\r\nKey=replaced\r\n\xD0\x96=\xC3\xA9\xF0\x9F\x98\x80\r\n");
  EXPECT_EQ(ModeOf(f), 0600u);
  {
    TIniFileUTF8 ini(U(f));
    ini.WriteEmptySections = true;
    // Deleting what is absent returns false and leaves the object unmodified, so nothing would be
    // saved.
    EXPECT_FALSE(ini.DeleteSection(u"nothing"));
    EXPECT_FALSE(ini.DeleteParameter(u"Third", u"nothing"));
    EXPECT_FALSE(ini.Modified());
    EXPECT_TRUE(ini.DeleteParameter(u"Second", u"Int"));
    EXPECT_TRUE(ini.DeleteSection(u"THIRD"));
    // Third is deleted, made again and emptied. With WriteEmptySections now true, its header is
    // still written.
    ini.WriteString(u"Third", u"k", u"v");
    EXPECT_TRUE(ini.DeleteParameter(u"Third", u"k"));
  }  // the destructor saves
  const std::string got = ReadWholeFile(f);
  // The 16 bytes are the 3 of the mark, the 10 of "[Second]\r\n" and "Big": Int was deleted, so
  // Big now follows the header.
  EXPECT_EQ(got.substr(0, 16), kBom + "[Second]\r\nBig");
  // The 13 bytes are the CR LF ending Second's last line, the blank line, and the header
  // "[Third]\r\n" with no keys, written at the end because Third was made again.
  EXPECT_EQ(got.substr(got.size() - 13), "\r\n\r\n[Third]\r\n");
}

TEST(IniFileUTF8, RefusesWhatTheFormatCannotCarry) {
  TempDir t;
  TIniFileUTF8 ini(U(t.File("v.ini")));
  // The explicit length 3 keeps the NUL inside the name. Names that are empty, hold "]", have
  // blanks at either edge or hold control characters cannot be written back and read as the same
  // section.
  const UnicodeString badSections[] = {u"", u"a]b", u" a", u"a\t", u"a\nb", UnicodeString(u"a\0b", 3)};
  for (const auto& s : badSections) EXPECT_THROW(ini.WriteString(s, u"k", u"v"), EIniFileUTF8Exception) << S(s);
  // A key must not be empty or contain "=", must not have blanks at its edges, and must not start
  // as a comment or a section line.
  const UnicodeString badKeys[] = {u"", u"a=b", u" a", u"a ", u";x", u"#x", u"[x", u"k\r"};
  for (const auto& k : badKeys) EXPECT_THROW(ini.WriteString(u"S", k, u"v"), EIniFileUTF8Exception) << S(k);
  const UnicodeString badValues[] = {u"a\nb", u"a\rb", u"\x01", u"\x1b[31m"};
  for (const auto& v : badValues) EXPECT_THROW(ini.WriteString(u"S", u"k", v), EIniFileUTF8Exception) << S(v);
  // Every refused write left the object unmodified.
  EXPECT_FALSE(ini.Modified());
  // The same characters are accepted where the loader cannot misread them: "[" inside a section
  // name, "]" in a key, and a value with a leading tab, ";#=[]" and a trailing blank, which
  // ReadStringOriginal returns unchanged.
  ini.WriteString(u"a[b", u"k]", u"\t;#=[x] ");
  EXPECT_EQ(ini.ReadStringOriginal(u"A[B", u"K]", u""), u"\t;#=[x] ");
}

// The loader takes DEL (0x7F) in names and values; the writer must take back
// whatever was loaded, or a loaded file could never be saved again.
TEST(IniFileUTF8, WhatLoadsCanBeSavedAgain) {
  TempDir t;
  const std::string f = t.File("del.ini");
  // "\177" is the octal form of the same DEL byte as "\x7F". With the mark and CR LF, the rewrite
  // must reproduce the file byte for byte.
  const std::string content = kBom + "[S\x7F]\r\nk\x7F=a\177b\r\n";
  WriteWholeFile(f, content);
  {
    TIniFileUTF8 ini(U(f));
    EXPECT_EQ(ini.ReadStringOriginal(u"S\x7f", u"k\x7f", u""), u"a\177b");
    ini.WriteString(u"S\x7f", u"k\x7f", ini.ReadStringOriginal(u"S\x7f", u"k\x7f", u""));
    ini.Save();
  }
  EXPECT_EQ(ReadWholeFile(f), content);
}

// The ini files of the system hold passwords: a save leaves the file to its
// owner alone, whatever mode it had.
TEST(IniFileUTF8, SaveMakesTheFileItReplacesOwnerOnly) {
  TempDir t;
  const std::string f = t.File("m.ini");
  WriteWholeFile(f, "[S]\nk=old\n");
  ::chmod(f.c_str(), 0644);
  TIniFileUTF8 ini(U(f));
  ini.WriteString(u"S", u"k", u"new");
  ini.Save();
  EXPECT_EQ(ModeOf(f), 0600u);
  // The only entry left is the file itself: no twin stays behind.
  EXPECT_EQ(EntriesOf(t.Path()), std::vector<std::string>{"m.ini"});
}

// A save keeps a link a link (its target gets the content) and keeps the
// owner and group of another user's file (readable by its owner alone).
TEST(IniFileUTF8, SaveKeepsALinkAndTheOwnerOfTheFileItReplaces) {
  TempDir t;
  ASSERT_EQ(::mkdir(t.File("real").c_str(), 0700), 0);
  const std::string real = t.File("real/m.ini");
  WriteWholeFile(real, "[S]\nk=old\n");
  ::chmod(real.c_str(), 0640);
  // The owner can be changed only when running as root. Otherwise only the link and the mode are
  // checked.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(real.c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::symlink("real/m.ini", t.File("m.ini").c_str()), 0);
  {
    TIniFileUTF8 ini(U(t.File("m.ini")));
    ini.WriteString(u"S", u"k", u"new");
    ini.Save();
  }
  struct stat st {};
  ASSERT_EQ(::lstat(t.File("m.ini").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // The new content is read through the target's own path: it reached the file behind the link.
  EXPECT_EQ(TIniFileUTF8(U(real)).ReadString(u"S", u"k", u""), u"new");
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  // The target's 0640 became 0600. When running as root, the owner and group set above are kept.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  if (root) {
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
  // No twin is left beside the link or beside the target.
  EXPECT_EQ(EntriesOf(t.Path()), (std::vector<std::string>{"m.ini", "real"}));
  EXPECT_EQ(EntriesOf(t.File("real")), std::vector<std::string>{"m.ini"});
}

// A twin left behind with a wider mode must not hand that mode to the file.
TEST(IniFileUTF8, StaleNewTwinDoesNotWidenTheMode) {
  // A stale "$new" twin with mode 0666 is planted both beside an existing 0600 file and where no
  // file exists. In both cases the result is 0600, and the twin is gone.
  for (const bool existed : {true, false}) {
    TempDir t;
    const std::string f = t.File("s.ini");
    if (existed) {
      WriteWholeFile(f, "[S]\nk=old\n");
      ::chmod(f.c_str(), 0600);
    }
    WriteWholeFile(t.File(".s.ini.$new"), "stale");
    ::chmod(t.File(".s.ini.$new").c_str(), 0666);
    TIniFileUTF8 ini(U(f));
    ini.WriteString(u"S", u"k", u"secret");
    ini.Save();
    EXPECT_EQ(ModeOf(f), 0600u) << existed;
    EXPECT_EQ(EntriesOf(t.Path()), std::vector<std::string>{"s.ini"});
  }
}

// A read error while loading is an error, not the end of the file: a
// partly read ini would be saved back without the rest of its content.
TEST(IniFileUTF8, ReadErrorWhileLoadingRaises) {
  struct stat st {};
  // The test is skipped where /proc/self/mem does not exist.
  if (::stat("/proc/self/mem", &st) != 0) GTEST_SKIP() << "no /proc/self/mem";
  // Reading it at offset 0 fails with EIO.
  EXPECT_THROW(TIniFileUTF8 ini(u"/proc/self/mem"), EFileException);
}

TEST(IniFileUTF8, FailedSaveRaisesFromSaveButNotFromTheDestructor) {
  TempDir t;
  // The file's directory does not exist, so every save fails.
  const std::string f = t.File("nodir/x.ini");
  {
    TIniFileUTF8 ini(U(f));
    ini.WriteString(u"S", u"k", u"v");
    // Save reports the failure, and the object stays modified. The destructor then tries again and
    // must not throw, since a throwing destructor would end the test program.
    EXPECT_THROW(ini.Save(), EFileException);
    EXPECT_TRUE(ini.Modified());
  }
  EXPECT_FALSE(PathExists(f));
}

// Every reported step of a save fails in turn: the file holds exactly its
// old or its new content with its mode, no twin is left, and the object
// stays modified so that a later save still writes.
TEST(IniFileUTF8, FaultAtEveryStepOfASave) {
  const std::string oldContent = kBom + "[S]\r\nk=old\r\n";
  const std::string newContent = kBom + "[S]\r\nk=new\r\n";
  // The first pass makes one clean save only to count the eventer calls. The loop then injects a
  // throw at each of these steps in turn.
  int steps = 0;
  {
    TempDir t;
    WriteWholeFile(t.File("f.ini"), oldContent);
    TFileEventer ev;
    TIniFileUTF8 ini(U(t.File("f.ini")));
    ini.SetEventer(&ev);
    ev.f_OnFileEvent = [&](TFileEventer&, TFileEventerEventData&) { ++steps; };
    ini.WriteString(u"S", u"k", u"new");
    ini.Save();
  }
  ASSERT_GE(steps, 5);
  for (int k = 1; k <= steps; ++k) {
    TempDir t;
    const std::string f = t.File("f.ini");
    WriteWholeFile(f, oldContent);
    ::chmod(f.c_str(), 0640);
    TFileEventer ev;
    int count = 0;
    ev.f_OnFileEvent = [&](TFileEventer&, TFileEventerEventData&) {
      if (++count == k) throw std::runtime_error("injected");
    };
    TIniFileUTF8 ini(U(f));
    ini.SetEventer(&ev);
    ini.WriteString(u"S", u"k", u"new");
    EXPECT_THROW(ini.Save(), std::runtime_error) << "step " << k;
    EXPECT_TRUE(ini.Modified());
    EXPECT_EQ(ReadWholeFile(f), oldContent) << "step " << k;
    EXPECT_EQ(ModeOf(f), 0640u);
    // After any failed step, the file has its old bytes and mode, and no twin remains.
    EXPECT_EQ(EntriesOf(t.Path()), std::vector<std::string>{"f.ini"}) << "step " << k;
    ini.Save();  // the fault is gone
    EXPECT_EQ(ReadWholeFile(f), newContent);
    EXPECT_EQ(ModeOf(f), 0600u);
    EXPECT_EQ(EntriesOf(t.Path()), std::vector<std::string>{"f.ini"});
  }
}

// Before every operation of a save the name holds a complete file.
TEST(IniFileUTF8, NameNeverMissingOrPartialDuringASave) {
  TempDir t;
  const std::string f = t.File("f.ini");
  WriteWholeFile(f, kBom + "[S]\r\nk=old\r\n");
  TFileEventer ev;
  int checks = 0;
  ev.f_OnFileEvent = [&](TFileEventer&, TFileEventerEventData&) {
    ++checks;
    // At each step, the file must exist and hold either the whole old content or the whole
    // 100000-character new one. A failing ASSERT here returns only from the callback.
    ASSERT_TRUE(PathExists(f));
    const std::string got = ReadWholeFile(f);
    EXPECT_TRUE(got == kBom + "[S]\r\nk=old\r\n" || got == kBom + "[S]\r\nk=" + std::string(100000, 'n') + "\r\n");
  };
  TIniFileUTF8 ini(U(f));
  ini.SetEventer(&ev);
  ini.WriteString(u"S", u"k", UnicodeString(100000, u'n'));
  ini.Save();
  EXPECT_GT(checks, 4);
}

TEST(IniFileUTF8, TwinsLeftByAnInterruptedSaveAreRecoveredAtLoad) {
  TempDir t;
  const std::string f = t.File("c.ini"), oldTwin = t.File(".c.ini.$old"), newTwin = t.File(".c.ini.$new");
  // Stopped after moving the file aside: the twin holds the last content.
  WriteWholeFile(oldTwin, "[S]\nk=kept\n");
  WriteWholeFile(newTwin, "[S]\nk=partial");
  {
    TIniFileUTF8 ini(U(f));
    EXPECT_EQ(S(ini.OldTwinName()), oldTwin);
    EXPECT_EQ(S(ini.NewTwinName()), newTwin);
    // The load takes the "$old" twin, and Exists is true even though only the twin was there.
    EXPECT_EQ(ini.ReadString(u"S", u"k", u""), u"kept");
    EXPECT_TRUE(ini.Exists());
    ini.WriteString(u"S", u"k", u"next");
    ini.Save();
  }
  EXPECT_EQ(EntriesOf(t.Path()), std::vector<std::string>{"c.ini"});
  // Stopped after the new file was in place: the twin is stale.
  WriteWholeFile(oldTwin, "[S]\nk=stale\n");
  TIniFileUTF8 ini(U(f));
  EXPECT_EQ(ini.ReadString(u"S", u"k", u""), u"next");
  EXPECT_EQ(EntriesOf(t.Path()), std::vector<std::string>{"c.ini"});
}

// A rewrite keeps the file's form: its byte-order mark or none, and CR LF
// or LF line ends as its first line has them; a file made new has both.
TEST(IniFileUTF8, ARewriteKeepsTheFilesForm) {
  TempDir t;
  const struct {
    const char* What;
    std::string Before, After;
  } cases[] = {
      {"LF", "[S]\nk=a\n", "[S]\nk=b\n"},
      {"CR LF", "[S]\r\nk=a\r\n", "[S]\r\nk=b\r\n"},
      {"mark, LF", kBom + "[S]\nk=a\n", kBom + "[S]\nk=b\n"},
      {"mark, CR LF", kBom + "[S]\r\nk=a\r\n", kBom + "[S]\r\nk=b\r\n"},
      {"one line, no end", "[S]", "[S]\r\nk=b\r\n"},
      {"new", "", kBom + "[S]\r\nk=b\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    const std::string f = t.File("form.ini");
    ::unlink(f.c_str());
    if (!c.Before.empty()) WriteWholeFile(f, c.Before);
    {
      TIniFileUTF8 ini(U(f));
      ini.WriteString(u"S", u"k", u"b");
      ini.Save();
    }
    EXPECT_EQ(ReadWholeFile(f), c.After);
  }
}

// Two saves of one file at once: each writes its own whole file, so the
// file always holds one of them complete, never a mixture or nothing.
TEST(IniFileUTF8, TwoSavesAtOnceEachPutAWholeFileInPlace) {
  TempDir t;
  const std::string f = t.File("two.ini");
  WriteWholeFile(f, "[S]\nk=old\n");
  const UnicodeString longA(50000, u'a'), longB(40000, u'b');
  // Both objects load the old content before either saves, so each one holds its own whole copy.
  TIniFileUTF8 a(U(f)), b(U(f));
  a.WriteString(u"S", u"k", longA);
  b.WriteString(u"S", u"k", longB);
  b.WriteString(u"S", u"only-b", u"1");
  TFileEventer ev;
  bool nested = false;
  ev.f_OnFileEvent = [&](TFileEventer&, TFileEventerEventData& d) {
    // The second save runs whole while the first is halfway through its writing.
    if (d.EventType != feet_Write || nested) return;
    nested = true;
    b.Save();
    TIniFileUTF8 reader(U(f));
    EXPECT_EQ(reader.ReadString(u"S", u"k", u""), longB);
    EXPECT_EQ(reader.ReadString(u"S", u"only-b", u""), u"1");
  };
  a.SetEventer(&ev);
  a.Save();
  ASSERT_TRUE(nested);
  // a finishes last, so its content replaces b's whole, without only-b, in the LF form without a
  // mark that the file had when a loaded it.
  EXPECT_EQ(ReadWholeFile(f), "[S]\nk=" + S(longA) + "\n");  // in the file's own form
  EXPECT_EQ(EntriesOf(t.Path()), std::vector<std::string>{"two.ini"});
}

// Another user who may write the file's directory plants a link at a twin
// name; neither a load nor a save takes it for the file or writes through
// it, and the file stays a plain file.
TEST(IniFileUTF8, AnotherUsersLinkAtATwinNameIsNeverFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root; this run is not root";
  struct Case {
    const char* Twin;
    bool Existed;
  };
  for (const Case c : {Case{".s.ini.$new", true}, Case{".s.ini.$new", false}, Case{".s.ini.$old", true},
                       Case{".s.ini.$old", false}}) {
    const char* twin = c.Twin;
    const bool existed = c.Existed;
    SCOPED_TRACE(std::string(twin) + (existed ? " existed" : " missing"));
    TempDir t;
    // The directory is made writable by everyone, so that another user can plant entries in it.
    ASSERT_EQ(::chmod(t.Path().c_str(), 0777), 0);
    const std::string f = t.File("s.ini"), victim = t.File("victim");
    if (existed) {
      WriteWholeFile(f, "[S]\nk=old\n");
      ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
    }
    WriteWholeFile(victim, "[S]\nk=victim\n");
    // RunAsNobody's result is 0 only if the link was made. The link sits at a twin name, belongs
    // to the other user and leads to victim.
    ASSERT_EQ(test::RunAsNobody([&] { return ::symlink(victim.c_str(), t.File(twin).c_str()) == 0 ? 0 : 1; }), 0);
    if (existed) {
      // A file found there is not read (another user may have put it there).
      EXPECT_THROW(TIniFileUTF8 ini(U(f)), EFileReadRefused);
    } else {
      TIniFileUTF8 ini(U(f));
      EXPECT_EQ(ini.ReadString(u"S", u"k", u""), u"");
      ini.WriteString(u"S", u"k", u"secret");
      ini.Save();
    }
    // victim is untouched, and the file is a regular 0600 file with the old or the new content.
    EXPECT_EQ(ReadWholeFile(victim), "[S]\nk=victim\n");
    struct stat st {};
    ASSERT_EQ(::lstat(f.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(ReadWholeFile(f).find(existed ? "k=old" : "k=secret"), std::string::npos);
  }
}

// A save killed while it writes leaves its twin; the next save of a file in
// that directory removes it.
TEST(IniFileUTF8, NextSaveSweepsTheTwinOfAKilledOne) {
  TempDir t;
  const std::string f = t.File("k.ini");
  WriteWholeFile(f, "[S]\nk=old\n");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child saves with an eventer that, at its first write step, tells the parent through the
  // pipe and then waits. If that write fails, it exits with 3 instead.
  if (pid == 0) {
    ::close(ready[0]);
    TFileEventer ev;
    ev.f_OnFileEvent = [&](TFileEventer&, TFileEventerEventData& d) {
      if (d.EventType != feet_Write) return;
      const char c = 'r';
      if (::write(ready[1], &c, 1) == 1) ::pause();
      ::_exit(3);
    };
    TIniFileUTF8 ini(U(f));
    ini.SetEventer(&ev);
    ini.WriteString(u"S", u"k", UnicodeString(40000, u'x'));
    ini.Save();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::kill(pid, SIGKILL);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  // More than the file is present: the killed save's twin is left behind.
  EXPECT_GT(EntriesOf(t.Path()).size(), 1u);
  {
    TIniFileUTF8 ini(U(f));
    // The load still reads the old content, not the twin left by the killed save.
    EXPECT_EQ(ini.ReadString(u"S", u"k", u""), u"old");
    ini.WriteString(u"S", u"k", u"next");
    ini.Save();
  }
  EXPECT_EQ(EntriesOf(t.Path()), std::vector<std::string>{"k.ini"});
}

// What we write, Python's configparser reads as the same sections, keys
// and (blank-trimmed) values; and what it writes, we read.
TEST(IniFileUTF8, InteroperatesWithPythonConfigparser) {
  ASSERT_TRUE(test::Installed("python3"));
  // QEV_TEST_SUPPORT_DIR comes from the build. The script's "dump" prints the sections and keys it
  // reads, and "write" makes a file of its own.
  const std::string script = std::string(QEV_TEST_SUPPORT_DIR) + "/ini_configparser.py";
  TempDir t;
  const std::string f = t.File("py.ini");
  struct KV {
    UnicodeString sec, key, value;
  } kvs[] = {
      {u"Main", u"Name", u"\u0401\u043b\u043a\u0430 100% $(x) %(y)s"},
      {u"Main", u"Empty", u""},
      {u"Main", u"Semi", u"a;b #c"},
      {u"Main", u"Spaced Key", u"  inner  spaces  "},
      {u"\u041f\u0443\u0441\u0442\u043e \U0001F600", u"Tab", u"x\ty"},
      {u"Other", u"Brackets", u"[not a section]"},
      {u"Other", u"Eq", u"a=b=c"},
  };
  {
    TIniFileUTF8 ini(U(f));
    for (const auto& kv : kvs) ini.WriteString(kv.sec, kv.key, kv.value);
    ini.Save();
  }
  // Section names, keys and values are compared as hex of their UTF-8 bytes, so blanks, tabs and
  // non-ASCII characters survive the text exchange with the script.
  auto hex = [](const UnicodeString& s) {
    static const char digits[] = "0123456789abcdef";
    std::string res;
    for (unsigned char c : S(s)) {
      res += digits[c >> 4];
      res += digits[c & 15];
    }
    return res;
  };
  std::string expect;
  UnicodeString lastSec;
  for (const auto& kv : kvs) {
    // An "S" line is printed only when the section changes, following kvs, which lists each
    // section's keys together. Values are trimmed of blanks, as configparser reads them.
    if (kv.sec != lastSec) expect += "S " + hex(kv.sec) + "\n";
    lastSec = kv.sec;
    expect += "K " + hex(kv.key) + " " + hex(TrimWhiteSpace(kv.value)) + "\n";
  }
  const auto dump = test::RunProgram({"python3", script, "dump", f});
  ASSERT_EQ(dump.ExitCode, 0);
  EXPECT_EQ(dump.Output, expect);

  const std::string g = t.File("from-python.ini");
  ASSERT_EQ(test::RunProgram({"python3", script, "write", g}).ExitCode, 0);
  TIniFileUTF8 ini(U(g), true);
  EXPECT_EQ(ini.ReadString(u"Main", u"Name", u""), u"\u0401\u043b\u043a\u0430 100%");
  EXPECT_EQ(ini.ReadInteger(u"main", u"port", 0), 10022);
  EXPECT_TRUE(ini.ReadLogical(u"Main", u"Flag", false));
  EXPECT_TRUE(ini.SectionExists(u"\u043f\u0443\u0441\u0442\u043e"));
  // Lookups with different case in the key find the values written by Python, and ";" and "#"
  // inside a value stay part of it.
  EXPECT_EQ(ini.ReadString(u"Other", u"semi", u""), u"a;b #c");
  EXPECT_FLOAT_EQ(ini.ReadSingle(u"Other", u"float", 0), 1.5f);
}

TEST(UnicodeStringList, CaseInsensitiveLookupsAndSortedInsert) {
  TUnicodeStringList<int> list;
  // Before SetSorted, entries keep their insertion order, and IndexOf ignores case, returning -1
  // when nothing matches.
  list.AddObject(u"\u0401\u043b\u043a\u0430", std::make_unique<int>(1));
  list.AddObject(u"b", std::make_unique<int>(2));
  list.AddObject(u"B", std::make_unique<int>(3));
  EXPECT_EQ(list.IndexOf(u"\u0451\u041b\u041a\u0410"), 0);
  EXPECT_EQ(list.IndexOf(u"b"), 1);
  EXPECT_EQ(list.IndexOf(u"c"), -1);
  // Sorting is stable: "b" (2) stays before "B" (3).
  list.SetSorted(true);
  EXPECT_EQ(list.Strings(0), u"b");
  EXPECT_EQ(*list.Objects(1), 3);  // stable: duplicates keep their order
  // In a sorted list, AddObject inserts each entry at its place: "A" comes first.
  list.AddObject(u"A", std::make_unique<int>(4));
  list.AddObject(u"\u00c9t\u00e9", std::make_unique<int>(5));
  int32_t index = -1;
  EXPECT_TRUE(list.Find(u"a", index));
  EXPECT_EQ(index, 0);
  EXPECT_TRUE(list.Find(u"\u00e9T\u00c9", index));
  EXPECT_EQ(*list.Objects(index), 5);
  // When Find fails, it still sets index to where the name would go: 3, after A, b and B.
  EXPECT_FALSE(list.Find(u"c", index));
  EXPECT_EQ(index, 3);
  // UnicodeCompareText ignores case, so "abc" is less than "ABD" and gives -1.
  EXPECT_EQ(UnicodeCompareText(u"abc", u"ABD"), -1);
  EXPECT_TRUE(UnicodeSameText(u"\u0416\u0401", u"\u0436\u0451"));
}

}  // namespace
}  // namespace qev
