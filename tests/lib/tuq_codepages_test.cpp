/*
 * Checks TAnsiUnicodeConverter and the system code page helpers against outside references: the
 * iconv command decides what each single-byte charset maps, and a python3 codecs error handler
 * decides the escaped "shown" output. A converter takes a charset list with SetCharsetsCodeList
 * before a list charset can be named with SetCharsetName; only "BIN" needs no list, and an unnamed
 * converter follows the system ANSI code page. Tests that change the system pages, through
 * SetSystemCodePagesForTests or through locale variables and ResetSystemCodePages, rely on the
 * CodePages fixture to restore them afterwards. Copies and threads each get their own converter
 * state.
 */
#include "lib/tuq_codepages.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>

#include <fstream>
#include <thread>
#include <vector>

#include "lib/tuq_convert.h"
#include "lib/tuq_strutils.h"
#include "tests/support/test_tools.h"

namespace qev {
namespace {

// Runs the iconv command over Input with unconvertible characters omitted (-c).
std::string IconvCommand(const std::string& from, const std::string& to, const std::string& input) {
  // The temporary directory and its input file last only for this call. That is enough because
  // iconv reads the file while RunProgram runs and its output is returned as a string. Only a
  // failure to start iconv is flagged; any other exit code still returns the output, so callers
  // judge the bytes themselves.
  const test::TTestTempDir dir;
  const std::string path = dir.File("input");
  std::ofstream(path, std::ios::binary) << input;
  const auto result = test::RunProgram({"iconv", "-c", "-f", from, "-t", to, path});
  EXPECT_NE(result.ExitCode, -1) << "iconv did not run";
  return result.Output;
}

// Only text ended by '\n' becomes a line, so a tail without a newline is dropped. Empty lines are
// kept, and the tests rely on them to spot what iconv -c left out: for example "x\n\ny\n" gives
// {"x", "", "y"}.
std::vector<std::string> SplitLines(const std::string& s) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(s.substr(start, nl - start));
  return lines;
}

// Restores the system code pages of the locale when a test ends.
class CodePages : public ::testing::Test {
 protected:
  // Without this reset, a code page pair set by one test, such as 1251/866, would stay in force
  // for every later test.
  void TearDown() override { ResetSystemCodePages(); }
};

struct SingleByteCase {
  const char* listName;   // as the configuration names it
  const char* iconvName;  // as the iconv command knows it
};
// The list names are spelled in mixed case on purpose, so the converter must find them regardless
// of case; the iconv names are only ever handed to the command.
const SingleByteCase kSingleByte[] = {
    {"WINDOWS-1251", "CP1251"}, {"cp866", "CP866"}, {"Koi8-R", "KOI8-R"}, {"windows-1252", "CP1252"}};

// Each of the 256 byte values except '\n' goes on its own line. iconv decodes every line, and the
// converter must produce the same character, or '?' wherever iconv dropped the byte and left the
// line empty.
TEST_F(CodePages, EveryByteDecodesAsTheIconvCommandSaysOrBecomesQuestionMark) {
  const auto list = CreateCharsetsCodeList();
  for (const auto& c : kSingleByte) {
    // One byte a line; a byte that iconv cannot convert leaves its line empty.
    std::string input;
    for (int b = 0; b < 256; ++b) {
      // Byte 10 is the line separator, so it is left out; this is why 255 lines are expected, not
      // 256.
      if (b == '\n') continue;
      input.push_back(static_cast<char>(b));
      input.push_back('\n');
    }
    const auto lines = SplitLines(IconvCommand(c.iconvName, "UTF-8", input));
    ASSERT_EQ(lines.size(), 255u) << c.iconvName;
    UnicodeString expected;
    int unconvertible = 0;
    for (const auto& line : lines) {
      const UnicodeString ch = Utf8StrToUnicodeStr(line);
      // A single-byte charset decodes each byte to at most one UTF-16 unit; a longer line would
      // mean the expected string was built wrongly.
      ASSERT_LE(ch.size(), 1u);
      expected += ch.empty() ? u"?" : ch;
      unconvertible += ch.empty();
      expected += u"\n";
    }
    TAnsiUnicodeConverter conv;
    conv.SetCharsetsCodeList(list.get());
    conv.SetCharsetName(UnicodeString(c.listName, c.listName + strlen(c.listName)));
    EXPECT_EQ(conv.AnsiToUnicode(input), expected) << c.iconvName;
    // For these two charsets the check confirms that the '?' path is actually exercised; the other
    // two may define every byte.
    if (std::string(c.iconvName) == "CP1251" || std::string(c.iconvName) == "CP1252") {
      EXPECT_GT(unconvertible, 0) << c.iconvName << " has undefined bytes";
    }
  }
}

TEST_F(CodePages, UnicodeEncodesAsTheIconvCommandSaysOrBecomesQuestionMark) {
  UnicodeString chars;
  for (char16_t c = 0x20; c < 0x500; ++c) chars.push_back(c);
  for (char16_t c = 0x2000; c < 0x2700; ++c) chars.push_back(c);
  // These single units lie outside both ranges. Tab and CR stay inside their lines because the
  // lines are split on '\n' only.
  for (const char16_t c : {0x0009, 0x000D, 0x3000, 0x4E2D, 0xAC00, 0xFB01, 0xFFFD, 0xFFFF}) chars.push_back(c);
  const auto list = CreateCharsetsCodeList();
  for (const auto& c : kSingleByte) {
    UnicodeString input;
    for (const char16_t ch : chars) {
      input.push_back(ch);
      input.push_back(u'\n');
    }
    input += u"\U0001F600\n";  // a surrogate pair: one character, one '?'
    const auto lines = SplitLines(IconvCommand("UTF-8", c.iconvName, UnicodeStrToUtf8(input)));
    // One line per character in chars, plus one for the surrogate pair added above.
    ASSERT_EQ(lines.size(), chars.size() + 1) << c.iconvName;
    std::string expected;
    for (const auto& line : lines) {
      // Each line holds at most one byte, because a single-byte charset writes each character as
      // one byte or, under -c, as nothing.
      ASSERT_LE(line.size(), 1u);
      expected += line.empty() ? "?" : line;
      expected += "\n";
    }
    TAnsiUnicodeConverter conv;
    conv.SetCharsetsCodeList(list.get());
    conv.SetCharsetName(UnicodeString(c.listName, c.listName + strlen(c.listName)));
    EXPECT_EQ(conv.UnicodeToAnsi(input), expected) << c.iconvName;
  }
}

TEST_F(CodePages, LoneSurrogatesAndCutCharactersBecomeOneQuestionMarkEach) {
  const auto list = CreateCharsetsCodeList();
  TAnsiUnicodeConverter conv;
  conv.SetCharsetsCodeList(list.get());
  conv.SetCharsetName(u"WINDOWS-1251");
  const struct {
    UnicodeString in;
    const char* out;
  } encode[] = {
      {u"a\xD800", "a?"},
      {u"\xDC00"
       u"b",
       "?b"},
      {u"\xD800"
       u"b\xD800",
       "?b?"},
      {u"\U0001F600\U0001F600", "??"},
      {u"\u0416\u20AC\u2116", "\xC6\x88\xB9"},
  };
  // A lone high or low surrogate becomes one '?', and a valid pair becomes one '?' in total, not
  // one per unit. The last row checks that characters WINDOWS-1251 can hold are still written as
  // their own bytes.
  for (const auto& c : encode) EXPECT_EQ(conv.UnicodeToAnsi(c.in), c.out);

  conv.SetCharsetName(u"SHIFT_JIS");
  EXPECT_EQ(conv.AnsiToUnicode("\x82\xA0"), u"\u3042");
  EXPECT_EQ(conv.AnsiToUnicode("a\x82"), u"a?");  // lead byte without its trail byte
  // U+0100 has no SHIFT_JIS encoding, so it becomes a single '?' between the two characters that
  // convert.
  EXPECT_EQ(conv.UnicodeToAnsi(u"\u3042\u0100x"), "\x82\xA0?x");
}

// What a console prints: a character the code page cannot hold is its
// escape, as Python's codecs write it with such a handler, so that no two
// texts print alike; what it can hold is its byte.
TEST_F(CodePages, ShownConversionEscapesWhatTheCodePageCannotHold) {
  const auto list = CreateCharsetsCodeList();
  TAnsiUnicodeConverter conv;
  conv.SetCharsetsCodeList(list.get());
  const UnicodeString text = u"\u0416\u00E9?\U0001F600\u2039\u20AC" + UnicodeString(1, char16_t(0xD800)) + u"x";
  const test::TRunResult python = test::RunProgram(
      {"python3", "-c",
       "import codecs, sys\n"
       "def shown(e):\n"
       "    c = ord(e.object[e.start])\n"
       "    return ('\\\\u%04X' % c if c < 0x10000 else '\\\\U%08X' % c, e.start + 1)\n"
       "codecs.register_error('shown', shown)\n"
       "t = '\\u0416\\u00e9?\\U0001F600\\u2039\\u20ac\\ud800x'\n"
       "for cs in sys.argv[1:]:\n"
       "    print(t.encode(cs, 'shown').hex())\n",
       "koi8_r", "cp1251", "cp866", "shift_jis"});
  ASSERT_EQ(python.ExitCode, 0);
  // The four output lines match names[] position by position: koi8_r to KOI8-R, cp1251 to
  // WINDOWS-1251, and so on.
  const std::vector<std::string> expected = SplitLines(python.Output);
  ASSERT_EQ(expected.size(), 4u);
  const char16_t* names[] = {u"KOI8-R", u"WINDOWS-1251", u"CP866", u"SHIFT_JIS"};
  for (size_t i = 0; i < 4; ++i) {
    conv.SetCharsetName(UnicodeString(names[i]));
    // Python prints lowercase hex, so its line is upper-cased before it is compared with
    // BytesToHexA.
    EXPECT_EQ(BytesToHexA(conv.UnicodeToAnsiShown(text)), AsciiUpperCaseAnsi(expected[i])) << expected[i];
  }
  conv.SetCharsetName(u"UTF-8");
  // UTF-8 can hold every character, so nothing is escaped and the pair is written as its four
  // bytes.
  EXPECT_EQ(conv.UnicodeToAnsiShown(u"\u0416\U0001F600"), "\xD0\x96\xF0\x9F\x98\x80");
  conv.SetCharsetName(u"BIN");
  // Under BIN a unit up to 0xFF is written as its byte. Anything larger is escaped rather than cut
  // to its low byte as UnicodeToAnsi does, and the surrogate pair becomes a single \U escape.
  EXPECT_EQ(conv.UnicodeToAnsiShown(u"\u00E9\u20AC\U0001F600"), "\xE9\\u20AC\\U0001F600");
  EXPECT_EQ(conv.UnicodeToAnsiShown(u""), "");
}

// ISO-2022-JP switches modes with escape sequences, so a substituted '?' must sit in ASCII mode
// between the kanji runs for decoders to read the bytes back correctly.
TEST_F(CodePages, StatefulEncodingStaysReadableAroundSubstitutions) {
  const auto list = CreateCharsetsCodeList();
  TAnsiUnicodeConverter conv;
  conv.SetCharsetsCodeList(list.get());
  conv.SetCharsetName(u"ISO-2022-JP");
  // U+00E9 has no place in ISO-2022-JP: the '?' must be written in ASCII mode.
  const std::string bytes = conv.UnicodeToAnsi(u"\u65E5\u00E9\u672C\u8A9E");
  // iconv is the independent judge that the byte stream is well formed, not just readable by this
  // converter.
  EXPECT_EQ(Utf8StrToUnicodeStr(IconvCommand("ISO-2022-JP", "UTF-8", bytes)), u"\u65E5?\u672C\u8A9E");
  EXPECT_EQ(conv.AnsiToUnicode(bytes), u"\u65E5?\u672C\u8A9E");
  // Every conversion starts from the initial state.
  EXPECT_EQ(conv.UnicodeToAnsi(u"\u65E5"), conv.UnicodeToAnsi(u"\u65E5"));
}

// The text is 30000 repeats of six UTF-16 units, 180000 in total. Several of its characters take
// more than one byte in GB18030, so the encoder must enlarge its output past its first guess.
// GB18030 can hold every character, so the round trip must be exact.
TEST_F(CodePages, LongTextsGrowTheOutput) {
  const auto list = CreateCharsetsCodeList();
  TAnsiUnicodeConverter conv;
  conv.SetCharsetsCodeList(list.get());
  conv.SetCharsetName(u"GB18030");
  UnicodeString text;
  for (int i = 0; i < 30000; ++i) text += u"\u00E9\u20AC\u4E2Dx\U0001F600";
  const std::string bytes = conv.UnicodeToAnsi(text);
  EXPECT_GT(bytes.size(), text.size() + 32);  // past the first guess of the room needed
  EXPECT_EQ(conv.AnsiToUnicode(bytes), text);

  conv.SetCharsetName(u"KOI8-R");
  // In KOI8-R each of the 100000 U+0416 units is the single byte 0xF6, and the output has to keep
  // growing through the whole input.
  const UnicodeString cyr(100000, u'\u0416');
  EXPECT_EQ(conv.UnicodeToAnsi(cyr), std::string(100000, '\xF6'));
  EXPECT_EQ(conv.AnsiToUnicode(std::string(100000, '\xF6')), cyr);
}

TEST_F(CodePages, Utf8GoesThroughTheProjectDecoder) {
  const auto list = CreateCharsetsCodeList();
  TAnsiUnicodeConverter conv;
  conv.SetCharsetsCodeList(list.get());
  // The lowercase name must resolve to CodePageUtf8, the project's own decoder, rather than an
  // iconv conversion.
  conv.SetCharsetName(u"utf-8");
  EXPECT_EQ(conv.CodePage(), CodePageUtf8);
  EXPECT_EQ(conv.UnicodeToAnsi(u"\u0416x\U0001F600"), "\xD0\x96x\xF0\x9F\x98\x80");
  EXPECT_EQ(conv.AnsiToUnicode("\xD0\x96x\xF0\x9F\x98\x80"), u"\u0416x\U0001F600");
  // Unlike the single-byte charsets, which give '?', invalid UTF-8 decodes to U+FFFD, one for the
  // single bad byte.
  EXPECT_EQ(conv.AnsiToUnicode("a\xFF"
                               "b"),
            u"a\uFFFDb");
  EXPECT_EQ(Utf8BufToUnicode("\xD0\x96", 2), u"\u0416");
  EXPECT_EQ(Utf8BufToUnicode("\xD0\x96", 0), u"");
  // A null buffer gives an empty string even with a nonzero length.
  EXPECT_EQ(Utf8BufToUnicode(nullptr, 5), u"");
  EXPECT_EQ(UnicodeToUtf8(u""), "");
  EXPECT_EQ(UnicodeToUtf8(u"\u00E9"), "\xC3\xA9");
}

// BIN maps each byte to the unit of the same value and back. When encoding, only the low byte of a
// unit is kept, so U+0416 becomes 0x16. The name is trimmed and upper-cased.
TEST_F(CodePages, BinMapsBytesToUnitsBothWays) {
  TAnsiUnicodeConverter conv;  // "BIN" needs no list
  conv.SetCharsetName(u" bin ");
  EXPECT_TRUE(conv.IsBin());
  EXPECT_EQ(conv.CharsetName(), u"BIN");
  EXPECT_EQ(conv.CharsetNameA(), "BIN");
  EXPECT_EQ(conv.UnicodeToAnsi(u"\u00E9A\u0416"),
            "\xE9"
            "A\x16");
  EXPECT_EQ(conv.AnsiToUnicode("\xE9\x80"), u"\u00E9\u0080");
  // The lengths are given explicitly so the embedded NUL is carried through in both directions.
  EXPECT_EQ(conv.AnsiToUnicode(std::string("\xE9\x80\x00x", 4)), UnicodeString(u"\u00E9\u0080\u0000x", 4));
  EXPECT_EQ(conv.AnsiBufToUnicode("\xFF", 1), u"\u00FF");
  EXPECT_EQ(conv.AnsiBufToUnicode("\xFF", 0), u"");
  EXPECT_EQ(conv.UnicodeToAnsi(u""), "");
  EXPECT_EQ(conv.AnsiToUnicode(""), u"");

  // Naming a charset of the list leaves "BIN".
  const auto list = CreateCharsetsCodeList();
  conv.SetCharsetsCodeList(list.get());
  // Naming by AnsiString finds the entry case-insensitively, and afterwards CharsetName reports
  // the list's own spelling. Since 1251 has no é, U+00E9 becomes '?'.
  conv.SetCharsetName(AnsiString("windows-1251"));
  EXPECT_FALSE(conv.IsBin());
  EXPECT_EQ(conv.CodePage(), 1251u);
  EXPECT_EQ(conv.CharsetName(), u"WINDOWS-1251");
  EXPECT_EQ(conv.UnicodeToAnsi(u"\u00E9\u0416"), "?\xC6");
}

TEST_F(CodePages, BadNamesAndListsRaiseWithTheGivenName) {
  const auto list = CreateCharsetsCodeList();
  TAnsiUnicodeConverter conv;
  // After a rejected name the converter is left unnamed, with an empty name, NoCodePage and not
  // BIN. The message repeats the given name untrimmed, as UTF-8.
  auto expectInvalid = [&](const UnicodeString& value, const std::string& message) {
    try {
      conv.SetCharsetName(value);
      ADD_FAILURE() << "no error for " << message;
    } catch (const EAnsiUnicodeConverterInvalidCharsetName& e) {
      EXPECT_EQ(std::string(e.what()), message);
      EXPECT_STREQ(e.className(), "EAnsiUnicodeConverterInvalidCharsetName");
    }
    EXPECT_EQ(conv.CharsetName(), u"");
    EXPECT_EQ(conv.CodePage(), NoCodePage);
    EXPECT_FALSE(conv.IsBin());
  };
  // Without a list only "BIN" can be named.
  EXPECT_THROW(conv.SetCharsetName(u"KOI8-R"), EAnsiUnicodeConverterEmptyCharsetList);
  // Both a null list and an empty list are refused with the same exception type.
  EXPECT_THROW(conv.SetCharsetsCodeList(nullptr), EAnsiUnicodeConverterEmptyCharsetList);
  const TCharsetList empty;
  EXPECT_THROW(conv.SetCharsetsCodeList(&empty), EAnsiUnicodeConverterEmptyCharsetList);
  // The base class EAnsiUnicodeConverterError catches the specific exception and carries the fixed
  // message.
  try {
    conv.SetCharsetsCodeList(&empty);
  } catch (const EAnsiUnicodeConverterError& e) {
    EXPECT_STREQ(e.what(), "Empty charset list");
  }

  conv.SetCharsetsCodeList(list.get());
  expectInvalid(u"", "Invalid or unknown charset name: ");
  expectInvalid(u"  ", "Invalid or unknown charset name:   ");
  expectInvalid(u" koi9-r ", "Invalid or unknown charset name:  koi9-r ");
  expectInvalid(u"\u0416", "Invalid or unknown charset name: \xD0\x96");

  // A named charset is looked up again in a new list.
  conv.SetCharsetName(u"KOI8-R");
  // The current name, KOI8-R, is missing from this list, so the list is refused and the converter
  // keeps its old list, as checked below.
  TCharsetList small;
  small.Add(u"", NoCodePage);
  small.Add(u"ISO-8859-5", 28595);
  EXPECT_THROW(conv.SetCharsetsCodeList(&small), EAnsiUnicodeConverterInvalidCharsetName);
  EXPECT_EQ(conv.CharsetsCodeList(), list.get());
  TCharsetList renumbered;
  renumbered.Add(u"", NoCodePage);
  renumbered.Add(u"koi8-r", 21866);
  // The name is looked up again case-insensitively in the new list, and the code page is taken
  // from that list's entry.
  conv.SetCharsetsCodeList(&renumbered);
  EXPECT_EQ(conv.CodePage(), 21866u);
  EXPECT_EQ(conv.CharsetsCodeList(), &renumbered);

  // The static check trims the name and accepts "BIN". A null list is refused even when the name
  // would otherwise be known.
  EXPECT_NO_THROW(TAnsiUnicodeConverter::ValidateCharsetName(u" cp866", list.get()));
  EXPECT_NO_THROW(TAnsiUnicodeConverter::ValidateCharsetName(u"BIN", list.get()));
  EXPECT_THROW(TAnsiUnicodeConverter::ValidateCharsetName(u"CP1251X", list.get()),
               EAnsiUnicodeConverterInvalidCharsetName);
  EXPECT_THROW(TAnsiUnicodeConverter::ValidateCharsetName(u"CP866", nullptr), EAnsiUnicodeConverterEmptyCharsetList);
}

// The converter is built once, yet after the second SetSystemCodePagesForTests it follows the new
// page. So an unnamed converter consults the system ANSI page on each call rather than at
// construction.
TEST_F(CodePages, UnnamedConverterFollowsTheSystemAnsiCodePage) {
  SetSystemCodePagesForTests(1251, 866);
  TAnsiUnicodeConverter conv;
  EXPECT_EQ(conv.UnicodeToAnsi(u"\u0416\u00E9"), "\xC6?");
  EXPECT_EQ(conv.AnsiToUnicode("\xC6"), u"\u0416");
  EXPECT_EQ(UnicodeStrToAnsiStr(u"\u0416"), "\xC6");
  EXPECT_EQ(AnsiStrToUnicodeStr("\xC6"), u"\u0416");

  SetSystemCodePagesForTests(1252, 437);
  EXPECT_EQ(conv.UnicodeToAnsi(u"\u0416\u00E9"), "?\xE9");
  EXPECT_EQ(conv.AnsiToUnicode("\xC6"), u"\u00C6");
  EXPECT_EQ(UnicodeStrToAnsiStr(u"\u20AC"), "\x80");
  EXPECT_EQ(AnsiStrToUnicodeStr("\x80"), u"\u20AC");
}

TEST_F(CodePages, SystemCharsetNamesAndAddedEntries) {
  SetSystemCodePagesForTests(1251, 866);
  EXPECT_EQ(SystemAnsiCodePage(), 1251u);
  EXPECT_EQ(SystemOemCodePage(), 866u);
  EXPECT_EQ(SystemAnsiCharsetName(), "WINDOWS-1251");
  EXPECT_EQ(SystemOemCharsetName(), "CP866");

  // No built-in entry for 437: the list gains "CP437" with nothing but its number and name.
  SetSystemCodePagesForTests(1252, 437);
  EXPECT_EQ(SystemAnsiCharsetName(), "WINDOWS-1252");
  EXPECT_EQ(SystemOemCharsetName(), "CP437");
  TLangInfoArray array;
  GetCodePageList(array);
  const int i437 = FindCodePageIndex(array, 437);
  // An added system page is appended after the built-in entries, with only its number and CP name.
  ASSERT_EQ(i437, static_cast<int>(array.size()) - 1);
  EXPECT_EQ(array[i437].li_Charset, u"CP437");
  EXPECT_EQ(array[i437].li_Description, u"");
  EXPECT_EQ(array[i437].li_FamilyCodePage, 0u);
  const auto list = CreateCharsetsCodeList();
  TAnsiUnicodeConverter conv;
  conv.SetCharsetsCodeList(list.get());
  conv.SetCharsetName(u"cp437");
  EXPECT_EQ(conv.UnicodeToAnsi(u"\u2554\u00E9"), "\xC9\x82");

  // Both added when neither is known; one entry when they are the same.
  SetSystemCodePagesForTests(1234, 4321);
  array.clear();
  GetCodePageList(array);
  ASSERT_GE(array.size(), 2u);
  // The OEM page is added before the ANSI page.
  EXPECT_EQ(array[array.size() - 2].li_Charset, u"CP4321");
  EXPECT_EQ(array[array.size() - 1].li_Charset, u"CP1234");
  SetSystemCodePagesForTests(932, 932);
  TLangInfoArray jp;
  GetCodePageList(jp);
  int count932 = 0;
  // When the ANSI and OEM pages are the same, the page appears only once.
  for (const auto& info : jp) count932 += info.li_CodePage == 932;
  EXPECT_EQ(count932, 1);
  EXPECT_EQ(SystemOemCharsetName(), "SHIFT_JIS");

  // A code page iconv does not know converts as ASCII.
  SetSystemCodePagesForTests(1256, 720);
  EXPECT_EQ(SystemOemCharsetName(), "CP720");
  const auto arabic = CreateCharsetsCodeList();
  TAnsiUnicodeConverter oem;
  oem.SetCharsetsCodeList(arabic.get());
  oem.SetCharsetName(u"CP720");
  // CP720 is not known to iconv, so the non-ASCII character becomes '?' in both directions while
  // ASCII passes through.
  EXPECT_EQ(oem.UnicodeToAnsi(u"ab\u0627"), "ab?");
  EXPECT_EQ(oem.AnsiToUnicode("ab\xC7"), u"ab?");
}

TEST_F(CodePages, CharsetListAndDisplayTexts) {
  SetSystemCodePagesForTests(1251, 866);
  TLangInfoArray array;
  GetCodePageList(array);
  const auto list = CodePageListToStrings(array);
  // The charset list has one extra leading entry, an empty name with NoCodePage, followed by the
  // array in order; that is why each index is shifted by one.
  ASSERT_EQ(list->Count(), static_cast<int>(array.size()) + 1);
  EXPECT_EQ((*list)[0].Name, u"");
  EXPECT_EQ((*list)[0].CodePage, NoCodePage);
  for (size_t i = 0; i < array.size(); ++i) {
    EXPECT_EQ((*list)[static_cast<int>(i) + 1].Name, array[i].li_Charset);
    EXPECT_EQ((*list)[static_cast<int>(i) + 1].CodePage, array[i].li_CodePage);
  }
  // The names the accounts and the configuration use.
  for (const char16_t* name : {u"WINDOWS-1251", u"WINDOWS-1252", u"WINDOWS-1250", u"CP866", u"KOI8-R", u"KOI8-U",
                               u"ISO-8859-1", u"ISO-8859-5", u"UTF-8", u"IBM852", u"SHIFT_JIS", u"GB2312", u"BIG5"})
    EXPECT_GT(list->IndexOf(name), 0) << UnicodeStrToUtf8(name);
  // IndexOf ignores case but needs the whole name, and "BIN" is not a list entry.
  EXPECT_EQ(list->IndexOf(u"koi8-r"), list->IndexOf(u"KOI8-R"));
  EXPECT_EQ(list->IndexOf(u"KOI8"), -1);
  EXPECT_EQ(list->IndexOf(u"BIN"), -1);

  std::vector<TCodePageDisplayItem> display;
  // The stale item confirms that CodePageListToDisplayStrings replaces the vector's contents
  // rather than appending to them.
  display.push_back({u"stale", nullptr});
  CodePageListToDisplayStrings(array, display);
  ASSERT_EQ(display.size(), array.size() + 1);
  EXPECT_EQ(display[0].Text, u"");
  EXPECT_EQ(display[0].Info, nullptr);
  const int i1251 = FindCodePageIndex(array, 1251);
  ASSERT_GE(i1251, 0);
  EXPECT_EQ(display[i1251 + 1].Text, u"WINDOWS-1251: Cyrillic (Windows)");
  // Info points into array itself, so the display items stay valid only while array is neither
  // changed nor destroyed.
  EXPECT_EQ(display[i1251 + 1].Info, &array[i1251]);

  EXPECT_EQ(FindCodePageByDisplayText(array, u"windows-1251"), i1251);
  // A display text matches case-insensitively either on the charset name alone or on the full
  // "name: description"; a partial text such as "WINDOWS-1251:" matches nothing.
  EXPECT_EQ(FindCodePageByDisplayText(array, u"Windows-1251: CYRILLIC (windows)"), i1251);
  EXPECT_EQ(FindCodePageByDisplayText(array, u"WINDOWS-1251:"), -1);
  EXPECT_EQ(FindCodePageByDisplayText(array, u""), -1);
  EXPECT_EQ(FindCodePageIndex(array, 12345), -1);
  EXPECT_EQ(IconvNameOfCodePage(932), "CP932");
  EXPECT_EQ(IconvNameOfCodePage(38598), "ISO-8859-8");
  EXPECT_EQ(IconvNameOfCodePage(437), "CP437");
}

// The case table shows the lookup keying on the language before '_', '.' or '@',
// case-insensitively ("RU_ru" and "ru" both give 1251). An unmatched language, such as "rus",
// falls back to 1252/437, as do C, POSIX and an empty name.
TEST(CodePagesOfLocale, LanguagesMapToTheirWindowsPairs) {
  const struct {
    const char* locale;
    uint32_t ansi, oem;
  } cases[] = {
      {"ru_RU.UTF-8", 1251, 866},
      {"uk_UA.UTF-8", 1251, 866},
      {"be_BY", 1251, 866},
      {"bg_BG", 1251, 866},
      {"sr_RS@latin", 1251, 866},
      {"mk_MK", 1251, 866},
      {"pl_PL.ISO-8859-2", 1250, 852},
      {"cs_CZ", 1250, 852},
      {"sk_SK", 1250, 852},
      {"hu_HU", 1250, 852},
      {"ro_RO", 1250, 852},
      {"hr_HR", 1250, 852},
      {"sl_SI", 1250, 852},
      {"el_GR.UTF-8", 1253, 737},
      {"tr_TR", 1254, 857},
      {"he_IL", 1255, 862},
      {"ar_EG.UTF-8", 1256, 720},
      {"lt_LT", 1257, 775},
      {"lv_LV", 1257, 775},
      {"et_EE", 1257, 775},
      {"vi_VN", 1258, 1258},
      {"th_TH", 874, 874},
      {"ja_JP.eucJP", 932, 932},
      {"zh_CN.GB18030", 936, 936},
      {"zh_SG", 936, 936},
      {"zh_TW.Big5", 950, 950},
      {"zh_HK.UTF-8", 950, 950},
      {"ko_KR.EUC-KR", 949, 949},
      {"en_US.UTF-8", 1252, 437},
      {"de_DE@euro", 1252, 437},
      {"C", 1252, 437},
      {"C.UTF-8", 1252, 437},
      {"POSIX", 1252, 437},
      {"", 1252, 437},
      {"RU_ru", 1251, 866},
      {"ru", 1251, 866},
      {"rus_RU", 1252, 437},
  };
  for (const auto& c : cases) {
    const TSystemCodePages pages = CodePagesOfLocale(c.locale);
    EXPECT_EQ(pages.Ansi, c.ansi) << c.locale;
    EXPECT_EQ(pages.Oem, c.oem) << c.locale;
  }
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // The previous value is saved only when the variable was set, so the destructor can tell
  // restoring a value apart from unsetting. A null value unsets the variable for the scope.
  ScopedEnv(const char* name, const char* value) : f_Name(name) {
    const char* old = getenv(name);
    f_Had = old != nullptr;
    if (f_Had) f_Old = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (f_Had)
      setenv(f_Name.c_str(), f_Old.c_str(), 1);
    else
      unsetenv(f_Name.c_str());
  }

 private:
  std::string f_Name, f_Old;
  bool f_Had = false;
};

// A variable that is set but empty counts as absent, so LC_CTYPE set to "" falls through to LANG,
// and LC_ALL set to "" falls through to LC_CTYPE.
TEST_F(CodePages, LocaleComesFromLcAllThenLcCtypeThenLang) {
  {
    ScopedEnv all("LC_ALL", nullptr), ctype("LC_CTYPE", ""), lang("LANG", "ru_RU.UTF-8");
    EXPECT_EQ(LocaleNameFromEnvironment(), "ru_RU.UTF-8");
    // ResetSystemCodePages makes the pages be read again from the environment just set; without it
    // the earlier pages would stay in force.
    ResetSystemCodePages();
    EXPECT_EQ(SystemAnsiCodePage(), 1251u);
    EXPECT_EQ(SystemOemCharsetName(), "CP866");
  }
  {
    ScopedEnv all("LC_ALL", ""), ctype("LC_CTYPE", "el_GR.UTF-8"), lang("LANG", "ru_RU.UTF-8");
    EXPECT_EQ(LocaleNameFromEnvironment(), "el_GR.UTF-8");
  }
  {
    ScopedEnv all("LC_ALL", "pl_PL"), ctype("LC_CTYPE", "el_GR.UTF-8"), lang("LANG", "ru_RU.UTF-8");
    EXPECT_EQ(LocaleNameFromEnvironment(), "pl_PL");
    ResetSystemCodePages();
    EXPECT_EQ(SystemAnsiCharsetName(), "WINDOWS-1250");
    EXPECT_EQ(SystemOemCharsetName(), "IBM852");
  }
  {
    ScopedEnv all("LC_ALL", nullptr), ctype("LC_CTYPE", nullptr), lang("LANG", nullptr);
    EXPECT_EQ(LocaleNameFromEnvironment(), "");
    ResetSystemCodePages();
    EXPECT_EQ(SystemAnsiCodePage(), 1252u);
    EXPECT_EQ(SystemOemCodePage(), 437u);
  }
}

// The console's charset is the locale's character set by its name in the
// table, whatever the language; a locale that is not installed is taken by
// its name; a character set the table lacks is taken under its own name when
// iconv knows it, and a name nobody knows gives US-ASCII.
TEST_F(CodePages, ConsoleCharsetIsTheCharacterSetOfTheLocale) {
  const struct {
    const char* Locale;
    const char* Charset;
  } cases[] = {
      {"ru_RU.UTF-8", "UTF-8"},   {"ru_RU.KOI8-R", "KOI8-R"},        {"ru_RU.utf8", "UTF-8"},
      {"C", "US-ASCII"},          {"C.UTF-8", "UTF-8"},              {"de_DE.ISO-8859-15@euro", "ISO-8859-15"},
      {"xx_YY.KOI8-U", "KOI8-U"}, {"ru_RU.NO-SUCH-SET", "US-ASCII"}, {"pl_PL", "US-ASCII"},
      {"hy_AM.ARMSCII-8", "ARMSCII-8"},
  };
  for (const auto& c : cases) {
    ScopedEnv all("LC_ALL", c.Locale);
    // Each case resets the pages so that ConsoleCharsetName reads the LC_ALL just set.
    ResetSystemCodePages();
    EXPECT_EQ(ConsoleCharsetName(), c.Charset) << c.Locale;
  }
  // The ScopedEnv restores LC_ALL only at the end of each iteration, so this reset keeps the last
  // case's locale from leaking into later tests.
  ResetSystemCodePages();
}

// What the console prints in a locale whose character set has no Windows
// code page: that character set when iconv knows it (the locale generated
// by scripts/setup.sh), else US-ASCII with '?' for every other character;
// never a DOS page, whose letters are control bytes on such a terminal.
TEST_F(CodePages, AConsoleCharsetOutsideTheTableConvertsAsItselfOrAsAscii) {
  // This only checks that the locale is installed; the locale object itself is freed at once.
  const locale_t armenian = newlocale(LC_CTYPE_MASK, "hy_AM.ARMSCII-8", static_cast<locale_t>(0));
  ASSERT_NE(armenian, static_cast<locale_t>(0)) << "the locale hy_AM.ARMSCII-8 is missing; scripts/setup.sh makes it";
  freelocale(armenian);
  const std::string letters = "\xD5\x80\xD5\xA1\xD5\xB5";  // Armenian, in UTF-8
  const std::string armscii = IconvCommand("UTF-8", "ARMSCII-8", letters);
  // The three Armenian letters must each become one ARMSCII-8 byte, or the expected bytes below
  // would be wrong.
  ASSERT_EQ(armscii.size(), 3u);
  const UnicodeString text = u"A\u00fc" + Utf8StrToUnicodeStr(letters);
  const struct {
    const char* Locale;
    const char* Charset;
    std::string Bytes;
  } cases[] = {
      {"hy_AM.ARMSCII-8", "ARMSCII-8", "A?" + armscii},
      {"hy_AM.NO-SUCH-SET", "US-ASCII", "A????"},
      {"de_DE.NO-SUCH-SET", "US-ASCII", "A????"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Locale);
    ScopedEnv all("LC_ALL", c.Locale);
    ResetSystemCodePages();
    const auto list = CreateCharsetsCodeList();
    EXPECT_EQ(ConsoleCharsetName(), c.Charset);
    TAnsiUnicodeConverter conv;
    conv.SetCharsetsCodeList(list.get());
    // The console name must be accepted by the list, including ARMSCII-8, which comes from no
    // Windows code page.
    ASSERT_NO_THROW(conv.SetCharsetName(ConsoleCharsetName()));
    EXPECT_EQ(conv.UnicodeToAnsi(text), c.Bytes);
    const bool ascii = std::string(c.Charset) == "US-ASCII";
    // Decoding gives the letters back under ARMSCII-8. Under US-ASCII the bytes were already '?',
    // so they stay '?'.
    EXPECT_EQ(conv.AnsiToUnicode(c.Bytes), u"A?" + (ascii ? UnicodeString(u"???") : text.substr(2)));
  }
  ResetSystemCodePages();
}

// A copy or an assignment gets its own conversion state: closing koi leaves assigned working, and
// koi itself converts again after Close.
TEST_F(CodePages, CopiesAndThreadsEachUseTheirOwnHandles) {
  SetSystemCodePagesForTests(1251, 866);
  const auto list = CreateCharsetsCodeList();
  TAnsiUnicodeConverter koi;
  koi.SetCharsetsCodeList(list.get());
  koi.SetCharsetName(u"KOI8-R");
  TAnsiUnicodeConverter copy(koi);
  EXPECT_EQ(copy.CharsetName(), u"KOI8-R");
  EXPECT_EQ(copy.UnicodeToAnsi(u"\u0416"), "\xF6");
  TAnsiUnicodeConverter assigned;
  assigned = koi;
  koi.Close();
  EXPECT_EQ(assigned.AnsiToUnicode("\xF6"), u"\u0416");
  EXPECT_EQ(koi.AnsiToUnicode("\xF6"), u"\u0416");  // opens again after Close

  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    // Each thread converts with its own copy and also through the global system-page functions set
    // to 1251. The Cyrillic text fits both KOI8-R and 1251, so any mismatch is a failure. Each
    // thread writes only its own failures slot, so no counter is shared.
    threads.emplace_back([&, t] {
      TAnsiUnicodeConverter own(koi);
      const UnicodeString text = u"\u041F\u0440\u0438\u0432\u0435\u0442 " + UnicodeString(1, u'0' + t);
      for (int i = 0; i < 500; ++i) {
        if (own.AnsiToUnicode(own.UnicodeToAnsi(text)) != text) ++failures[t];
        if (AnsiStrToUnicodeStr(UnicodeStrToAnsiStr(text)) != text) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << t;
}

}  // namespace
}  // namespace qev
