// File names are bytes: carried in text without loss, so the bytes given are
// the bytes the system call gets, and the configuration keeps its bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/tuq_bytenames.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_fileutils.h"
#include "lib/tuq_filewriterule.h"
#include "lib/tuq_inifile_utf8.h"
#include "tests/support/test_tools.h"

namespace qev {
namespace {

// Every byte string comes back as itself, and no two byte strings share a
// text: a byte that is not UTF-8 never becomes U+FFFD.
TEST(ByteNames, EveryByteStringSurvivesTheText) {
  const std::vector<std::string> names{
      "caf\xE9",              // Latin-1
      "caf\xC3\xA9",          // UTF-8
      "caf\xEF\xBF\xBD",      // U+FFFD itself
      "\xED\xA0\x80",         // an encoded surrogate
      "\xED\xB3\xA9",         // the encoded escape unit of \xE9
      "\xC0\xAF",             // overlong
      "\xF4\x90\x80\x80",     // above U+10FFFF
      "a\xC3",                // cut short
      "\xE2\x82",             // cut short, two bytes
      "\xF0\x9F\x98\x80x",    // four bytes, then ASCII
      "\x80\xBF\xFE\xFF",     // lone continuation bytes and never-bytes
      "\xE9\xF0\x9F\x98\x80", // an escape before a pair
  };
  std::vector<UnicodeString> texts;
  for (const std::string& n : names) {
    SCOPED_TRACE(FileNameShown(FileNameFromSys(n)));
    const UnicodeString t = FileNameFromSys(n);
    EXPECT_EQ(FileNameToSys(t), n);
    for (const UnicodeString& other : texts) EXPECT_NE(t, other);
    texts.push_back(t);
  }
  // UTF-8 reads as its characters.
  EXPECT_EQ(FileNameFromSys("caf\xC3\xA9"), u"caf\u00E9");
  // Text that holds no bytes names no file.
  EXPECT_EQ(FileNameToSys(UnicodeString(u"a") + char16_t(0xD800)), "");
  EXPECT_EQ(FileNameToSys(UnicodeString(u"a") + char16_t(0xDC41)), "");
  EXPECT_EQ(FileNameToSys(UnicodeString(u"a\0b", 3)), "");
  // Messages show the bytes escaped, as UTF-8, and a backslash doubled:
  // the byte E9 and the four characters "\xE9" never read the same.
  EXPECT_EQ(FileNameShown(FileNameFromSys("caf\xE9 caf\xC3\xA9")), "caf\\xE9 caf\xC3\xA9");
  EXPECT_EQ(FileNameShown(FileNameFromSys("caf\\xE9")), "caf\\\\xE9");
  EXPECT_EQ(FileNameShown(FileNameFromSys("a\\\xE9")), "a\\\\\\xE9");
  EXPECT_NE(FileNameShown(FileNameFromSys("caf\\xE9")), FileNameShown(FileNameFromSys("caf\xE9")));
  // The text that other texts are decoded to is unchanged.
  EXPECT_EQ(Utf8BufToUnicodeStr("caf\xE9", 4), u"caf\uFFFD");
}

// A file named by bytes that are not UTF-8 is made, found, read and removed
// under that name, never under its look-alike.
TEST(ByteNames, TheFileOperationsUseTheBytes) {
  test::TTestTempDir t;
  const std::string name = t.File("caf\xE9.txt"), lossy = t.File("caf\xEF\xBF\xBD.txt");
  test::WriteWholeFile(lossy, "look-alike");
  const UnicodeString u = FileNameFromSys(name);
  const int fd = OpenTruncatingFile(u, O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "own", 3), 3);
  ::close(fd);
  EXPECT_EQ(test::ReadWholeFile(name), "own");
  EXPECT_TRUE(FileExists(u));
  std::vector<UnicodeString> found;
  ListFilesToStrings(FileNameFromSys(t.Path()), u"caf*", 0, found);
  EXPECT_EQ(found.size(), 2u);
  EXPECT_NE(std::find(found.begin(), found.end(), u), found.end());
  const int rfd = OpenReadingFile(u);
  ASSERT_GE(rfd, 0);
  char buf[8] = {};
  EXPECT_EQ(::read(rfd, buf, sizeof buf), 3);
  ::close(rfd);
  EXPECT_EQ(RemoveFileEntry(u), 0);
  EXPECT_FALSE(test::PathExists(name));
  EXPECT_EQ(test::ReadWholeFile(lossy), "look-alike");
}

// The configuration is UTF-8 text, but a value's bytes that are not UTF-8
// are kept: read as the name they spell, and written back as they were, with
// every other line, when another key is changed.
TEST(ByteNames, TheConfigurationKeepsItsBytes) {
  test::TTestTempDir t;
  const std::string cfg = t.File("q.cfg");
  test::WriteWholeFile(cfg, "\xEF\xBB\xBF[System]\r\nLogFile=log\xE9.txt\r\nNote=x\xFFy\r\n");
  {
    TIniFileUTF8 ini(FileNameFromSys(cfg));
    EXPECT_EQ(FileNameToSys(ini.ReadString(u"System", u"LogFile", u"")), "log\xE9.txt");
    ini.WriteString(u"System", u"Other", FileNameFromSys("v\xE9"));
    ini.Save();
  }
  EXPECT_EQ(test::ReadWholeFile(cfg),
            "\xEF\xBB\xBF[System]\r\nLogFile=log\xE9.txt\r\nNote=x\xFFy\r\nOther=v\xE9\r\n");
}

}  // namespace
}  // namespace qev

namespace qev {
namespace {

// Outside text as a log or terminal line shows it: each control, separator
// and direction control as an escape that reads back without doubt (the
// backslash escaped too), a byte that is not UTF-8 as \xHH, and everything
// else as it came. The line's last guard does the same but leaves the
// backslash, which the program's own parts of a line may hold. (Every class
// of character that draws as nothing or as another: tuq_drawnchars_test.)
TEST(ByteNames, OutsideTextIsShownWithItsControlsAsEscapes) {
  const struct {
    UnicodeString In;
    std::string Shown, LineGuard;
  } rows[] = {
      {u"plain Ж é 😀", "plain \xD0\x96 \xC3\xA9 \xF0\x9F\x98\x80", "plain \xD0\x96 \xC3\xA9 \xF0\x9F\x98\x80"},
      {u"a\nb\rc", "a\\x0Ab\\x0Dc", "a\\x0Ab\\x0Dc"},
      {UnicodeString(u"n\0l", 3), "n\\x00l", "n\\x00l"},
      {u"\x1B]0;t\x07\x7F", "\\x1B]0;t\\x07\\x7F", "\\x1B]0;t\\x07\\x7F"},
      {u"\x80\x9B\x9F\xA0", "\\u0080\\u009B\\u009F\\u00A0", "\\u0080\\u009B\\u009F\\u00A0"},
      // Characters that draw as nothing or as a space: a name ending in one
      // does not read as the name without it, or as one ending in a space.
      {u"n\u00A0 n\u3000n\u200Bn\uFEFFn\u00AD", "n\\u00A0 n\\u3000n\\u200Bn\\uFEFFn\\u00AD",
       "n\\u00A0 n\\u3000n\\u200Bn\\uFEFFn\\u00AD"},
      {u"\u2028\u2029", "\\u2028\\u2029", "\\u2028\\u2029"},
      {u"\u061C\u200E\u200F\u202A\u202E\u2066\u2069", "\\u061C\\u200E\\u200F\\u202A\\u202E\\u2066\\u2069",
       "\\u061C\\u200E\\u200F\\u202A\\u202E\\u2066\\u2069"},
      {u"back\\slash \\x41", "back\\\\slash \\\\x41", "back\\slash \\x41"},
      {BytesToUnicodeEscaped("caf\xE9"), "caf\\xE9", "caf\\xE9"},
      {UnicodeString(1, char16_t(0xD800)) + u"x" + UnicodeString(1, char16_t(0xDFFF)), "\\uD800x\\uDFFF",
       "\\uD800x\\uDFFF"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Shown);
    EXPECT_EQ(UnicodeStrToUtf8(OutsideTextShown(r.In)), r.Shown);
    EXPECT_EQ(UnicodeStrToUtf8(LineControlsShown(r.In)), r.LineGuard);
  }
}

}  // namespace
}  // namespace qev
