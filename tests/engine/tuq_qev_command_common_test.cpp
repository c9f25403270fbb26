/*
 * Checks the shared command-channel pieces byte for byte: the answer tables and word parsing, list
 * and busy answers, request-line checks, the hex length prefix of text arguments, the UTF-8
 * decoder, and the argument parsers. The parsers take a moving pointer and a remaining count,
 * advancing both as they consume arguments, so several tests also check what is left for the
 * caller. The length prefix is two hex digits below 0x80; above that, 0x80 plus the number of
 * length bytes comes first, then those bytes.
 */
#include "engine/tuq_qev_command_common.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace qev {
namespace {

TEST(ChannelAnswers, WordsLinesAndTextsByteForByte) {
  struct Row {
    TQEVChannelCommandAnswer a;
    const char* word;
    const char* text;
  };
  // The rows follow the enum order; 424 checks each answer's value against its index, so the
  // tables can be indexed by answer.
  const Row rows[] = {
      {fsca_OK, "+OK", "OK"},
      {fsca_NoAnswer, "", "No answer"},
      {fsca_Unknown, "", "Unknown answer"},
      {fsca_NoNetwork, "-NONET", "Wrong network"},
      {fsca_InvalidParameter, "", "Wrong parameter(s)"},
      {fsca_NotSupported, "-NOSUPPORT", "Not supported"},
      {fsca_NoClientOnline, "-NOCLIENT", "No client online"},
      {fsca_Fake, "-FAKE", "Fake"},
      {fsca_Denied, "-DENIED", "Operation denied"},
      {fsca_Busy, "-BUSY", "Busy"},
      {fsca_NotConnectedToServer, "-NOTCONNECTED", "Not connected"},
      {fsca_AnswerTimeout, "", "Answer timed out"},
      {fsca_NotAdmin, "-NOTADMIN", "Not admin"},
      {fsca_NotOwner, "-NOTOWNER", "Not owner"},
      {fsca_NoListMode, "-NOLIST", "No clients list mode"},
      {fsca_OperationError, "-ERROR", "Operation error"},
      {fsca_NoManager, "-NOMANAGER", "QEV System Manager not found"},
      {fsca_TooManyManagers, "-TOOMANYMANAGERS", "Found too many QEV System Managers"},
      {fsca_WrongText, "-WRONGTEXT", "Wrong command parameters or text"},
      {fsca_WrongEmail, "-WRONGEMAIL", "Wrong email"},
      {fsca_NotRegistered, "-NOTREGISTERED", "Not registered"},
      {fsca_NoSpeaker, "-NOSPEAKER", "No speaker"},
  };
  // The table must be as long as the answer count, so adding an answer fails here until its row is
  // added.
  ASSERT_EQ(std::size(rows), static_cast<size_t>(QEVChannelCommandAnswerCount));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.text);
    EXPECT_EQ(static_cast<size_t>(r.a), i);
    EXPECT_STREQ(QEVChannelCommandAnswerWords[i], r.word);
    // The Lines table holds the word plus CRLF, and an empty string for the answers that have no
    // word.
    EXPECT_EQ(std::string(QEVChannelCommandAnswerLines[i]), *r.word ? std::string(r.word) + "\r\n" : std::string());
    EXPECT_STREQ(QEVChannelCommandAnswerTexts[i], r.text);
    // Answers without a word (NoAnswer, Unknown, InvalidParameter, AnswerTimeout) are never parsed
    // from text, so only the others are looked up.
    if (*r.word) {
      EXPECT_EQ(ChannelAnswerFromWord(r.word), r.a);
    }
  }
  EXPECT_EQ(ChannelAnswerFromWord(""), fsca_NoAnswer);
  EXPECT_EQ(ChannelAnswerFromWord("-WHATEVER"), fsca_Unknown);
  // Word matching is case-sensitive, so "+ok" is Unknown.
  EXPECT_EQ(ChannelAnswerFromWord("+ok"), fsca_Unknown);
}

// A control byte left in a line is shown, never dropped: the line stays
// one line and says what it held.
TEST(ChannelAnswers, ListAnswerCountsLinesAndKeepsThemWhole) {
  EXPECT_EQ(FormatChannelListAnswer({}), "+0\r\n");
  // The empty line counts toward "+3". CR, LF and tab inside a line are written as \x0D, \x0A and
  // \x09, so "c\r\nd\t" stays one line.
  EXPECT_EQ(FormatChannelListAnswer({"a b", "", "c\r\nd\t"}), "+3\r\na b\r\n\r\nc\\x0D\\x0Ad\\x09\r\n");
}

TEST(ChannelAnswers, BusyIsSevenBytesAndClosesTheSocket) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // One end of the connected pair is handed to the function; the test reads from the other end.
  TSocket s = sv[0];
  AnswerBusyAndClose(s);
  // The function closes the socket and sets the caller's handle to INVALID_SOCKET.
  EXPECT_EQ(s, INVALID_SOCKET);
  char buf[32];
  std::string got;
  // Reading until read returns 0 proves the peer end was closed, and what it gathers must be
  // exactly the seven bytes.
  for (ssize_t n; (n = read(sv[1], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(got, "-BUSY\r\n");
  close(sv[1]);
}

TEST(ChannelRequest, LineFormatAndChecks) {
  // Arguments are appended after "00", the letter and ':' without change, and CRLF ends the line.
  EXPECT_EQ(BuildChannelRequestLine('M', "03abc"), "00M:03abc\r\n");
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  } cases[] = {
      {"00M:03abc\r\n", true, "00M:03abc"},
      {"00S:\t1\n", true, "00S:\t1"},
      {"00S:\r\n", false, ""},
      {"00S:0\x01\r\n", false, ""},
      {"00S:0\r1\r\n", false, ""},
      {"00S:0\x1F""1\r\n", false, ""},
      // Only the one line end goes: a CR before it is a control byte.
      {"00h:01\r\r\n", false, ""},
      {"00h:01\r\r\r\n", false, ""},
      {"00h:01\r", false, ""},
      {"00h:01\n\n", false, ""},
      {"00h:01\r\n\r\n", false, ""},
      {"00h:01\n", true, "00h:01"},
  };
  for (auto& c : cases) {
    std::string line = c.in;
    EXPECT_EQ(CheckChannelRequestLine(line), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(line, c.out);
    }
  }
}

TEST(ChannelRequest, TextArgumentsAtTheHexLengthBoundaries) {
  // The prefix counts UTF-8 bytes after control bytes are dropped: é is two bytes, and "a\r\nb\tc"
  // keeps four.
  EXPECT_EQ(EncodeChannelTextArg(u""), "00");
  EXPECT_EQ(EncodeChannelTextArg(u"abc"), "03abc");
  EXPECT_EQ(EncodeChannelTextArg(u"\u00e9"), "02\xC3\xA9");
  EXPECT_EQ(EncodeChannelTextArg(u"a\r\nb\tc"), "04ab\tc");
  const struct {
    size_t n;
    const char* prefix;
  } sizes[] = {{127, "7F"}, {128, "8180"}, {255, "81FF"}, {256, "820100"}, {65536, "83010000"}};
  for (const auto& s : sizes) {
    const std::string data(s.n, 'x');
    const std::string arg = EncodeChannelTextArgUtf8(data);
    EXPECT_EQ(arg, s.prefix + data) << s.n;
    const char* p = arg.data();
    // The parser moves p forward and lowers rem, so a rem of 0 afterwards means the whole
    // argument, prefix included, was consumed.
    int32_t rem = static_cast<int32_t>(arg.size());
    TCommandParse_Str out;
    ASSERT_TRUE(ParseCommand_Str(p, rem, out)) << s.n;
    EXPECT_EQ(rem, 0);
    EXPECT_EQ(out.cpn_Str1UTF8, data);
    EXPECT_EQ(out.cpn_Str1UCS2.size(), s.n);
  }
}

// The decoder takes only one- to three-byte sequences. It refuses overlong forms and U+D800 to
// U+DFFF, and it has no four-byte form, so the decoded text never goes past U+FFFF.
TEST(ChannelUtf8, RefusesEverythingButOneToThreeByteSequences) {
  const struct {
    const char* bytes;
    bool ok;
    std::u16string text;
  } cases[] = {
      {"plain", true, u"plain"},
      {"\xC3\xA9t\xC3\xA9", true, u"\u00e9t\u00e9"},
      {"\xE2\x82\xAC", true, u"\u20ac"},
      {"\xEF\xBF\xBF", true, u"\uffff"},
      {"\xE0\xA0\x80", true, u"\u0800"},
      {"\xED\x9F\xBF", true, u"\ud7ff"},
      {"\xEE\x80\x80", true, u"\ue000"},
      {"\x80", false, u""},
      {"a\xBF", false, u""},
      {"\xC3", false, u""},
      {"\xC3(", false, u""},
      {"\xC0\xAF", false, u""},        // overlong '/'
      {"\xC1\xBF", false, u""},        // overlong
      {"\xE0\x80\xAF", false, u""},    // overlong '/'
      {"\xE0\x9F\xBF", false, u""},    // overlong U+07FF
      {"\xED\xA0\x80", false, u""},    // high surrogate
      {"\xED\xBF\xBF", false, u""},    // low surrogate
      {"\xE2\x82", false, u""},        // truncated
      {"\xF0\x9F\x98\x80", false, u""},  // four bytes
      {"\xF8\x88\x80\x80\x80", false, u""},
      {"\xFF", false, u""},
  };
  for (const auto& c : cases) {
    std::u16string out;
    const std::string b = c.bytes;
    EXPECT_EQ(DecodeChannelUtf8(b.data(), static_cast<int32_t>(b.size()), out), c.ok) << b;
    if (c.ok) {
      EXPECT_EQ(out, c.text) << b;
    }
    // Inside an argument the same bytes fail the whole request.
    const std::string arg = EncodeChannelTextArgUtf8(b);
    const char* p = arg.data();
    int32_t rem = static_cast<int32_t>(arg.size());
    TCommandParse_Str s;
    EXPECT_EQ(ParseCommand_Str(p, rem, s), c.ok) << b;
  }
}

TEST(ChannelParsers, ArgumentsAreTrimmedOfBlanks) {
  // Traced: "03" claims " x ", which trims to "x" at line+3 with length 1; then "00" is an empty
  // second text, leaving rem at 0.
  const std::string line = "03 x 00";
  const char* p = line.data();
  int32_t rem = static_cast<int32_t>(line.size());
  TCommandParse_StrStr out;
  ASSERT_TRUE(ParseCommand_StrStr(p, rem, out));
  EXPECT_EQ(out.cpne_Str1UCS2, u"x");
  EXPECT_EQ(out.cpne_Str1UTF8, "x");
  EXPECT_EQ(out.cpne_str1_len, 1);
  EXPECT_EQ(out.cpne_str1_ptr, line.data() + 3);
  EXPECT_EQ(out.cpne_Str2UCS2, u"");
  EXPECT_EQ(out.cpne_str2_len, 0);
  EXPECT_EQ(rem, 0);
}

TEST(ChannelParsers, ClaimedLengthBeyondTheLineFails) {
  // "8190" claims 0x90 bytes but only 10 follow; "05abc" is two bytes short; "0" is half a prefix;
  // "zz" is not hex; "80" is a long prefix with no length bytes.
  for (const std::string& line : {std::string("8190") + std::string(10, 'a'), std::string("05abc"),
                                 std::string("0"), std::string("zz"), std::string("80")}) {
    const char* p = line.data();
    int32_t rem = static_cast<int32_t>(line.size());
    TCommandParse_Str out;
    EXPECT_FALSE(ParseCommand_Str(p, rem, out)) << line;
  }
  // The second argument missing fails the two-text form.
  const std::string line = "01a";
  const char* p = line.data();
  // Only the first argument fits in the three bytes, so the two-text parser must fail.
  int32_t rem = 3;
  TCommandParse_StrStr two;
  EXPECT_FALSE(ParseCommand_StrStr(p, rem, two));
}

TEST(ChannelParsers, DecimalMiddleArgument) {
  const struct {
    std::string num;
    bool ok;
    uint32_t value;
  } cases[] = {{"", true, 0},           {"0", true, 0},          {" 42 ", true, 42},
               {"4294967295", true, 4294967295u}, {"4294967296", false, 0}, {"-1", false, 0},
               {"1a", false, 0},        {"+5", false, 0}};
  for (const auto& c : cases) {
    const std::string line = EncodeChannelTextArg(u"call") + EncodeChannelTextArgUtf8(c.num) +
                             EncodeChannelTextArg(u"why not") + "F";
    const char* p = line.data();
    int32_t rem = static_cast<int32_t>(line.size());
    TCommandParse_StrUInt32Str out;
    ASSERT_EQ(ParseCommand_StrUInt32Str(p, rem, out), c.ok) << c.num;
    if (!c.ok) continue;
    EXPECT_EQ(out.cpntc_int32, c.value);
    EXPECT_EQ(out.cpntc_Str1UCS2, u"call");
    EXPECT_EQ(out.cpntc_Str2UCS2, u"why not");
    EXPECT_EQ(rem, 1);  // the flag character stays for the caller
    EXPECT_EQ(*p, 'F');
  }
}

TEST(ChannelParsers, ThreeTextsAndAHexNumber) {
  const std::string texts = EncodeChannelTextArg(u"a") + EncodeChannelTextArg(u"bb") + EncodeChannelTextArg(u"ccc");
  const struct {
    std::string tail;
    bool ok;
    int32_t value;
    int32_t left;
  } cases[] = {{"", true, 0, 0},        {"X", true, 0, 1},       {"7F", true, 127, 0},
               {"82012C", true, 300, 0}, {"84FFFFFFFF", true, -1, 0}, {"83FF", false, 0, 0},
               {"GG", false, 0, 0}};
  for (const auto& c : cases) {
    const std::string line = texts + c.tail;
    const char* p = line.data();
    int32_t rem = static_cast<int32_t>(line.size());
    TCommandParse_StrStrStrInt32 out;
    ASSERT_EQ(ParseCommand_StrStrStrInt32(p, rem, out), c.ok) << c.tail;
    if (!c.ok) continue;
    EXPECT_EQ(out.cpcnn_Str3UCS2, u"ccc");
    EXPECT_EQ(out.cpcnn_int32, c.value) << c.tail;
    EXPECT_EQ(rem, c.left);
  }
}

TEST(ChannelAnswers, ListCountsAreBoundedBeforeAnythingIsSized) {
  struct {
    const char* line;
    bool ok;
    int32_t count;
  } const cases[] = {
      {"+0", true, 0},          {"+3", true, 3},         {"+65536", true, 65536}, {"+007", true, 7},
      {"+65537", false, 0},     {"+2147483648", false, 0}, {"+99999999999999999999", false, 0},
      {"+", false, 0},          {"+OK", false, 0},       {"+-1", false, 0},       {"+ 1", false, 0},
      {"+1 ", false, 0},        {"-1", false, 0},        {"", false, 0},
  };
  for (const auto& c : cases) {
    // n starts at -5 so a failed read is seen to leave it untouched. The count must be plain
    // digits, leading zeros allowed, up to 65536.
    int32_t n = -5;
    EXPECT_EQ(ReadChannelListCount(c.line, n), c.ok) << c.line;
    EXPECT_EQ(n, c.ok ? c.count : -5) << c.line;
  }
}

}  // namespace
}  // namespace qev
