// What members write reaches the operator as text: `Ovicon run` against the
// scripted QEV server, whose members carry in their names and messages every
// kind of control a terminal or a log reader would act on. Each sink - the
// log file, the terminal of `debug`, the command channel as `Ovicon list`
// prints it - keeps one record on one line and shows the controls as escapes
// that read back unambiguously.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/console/ovicon_run_fixture.h"

namespace qev::test {
namespace {

using namespace std::string_literals;

struct TOutsideRow {
  const char* Kind;
  std::u16string Text;  // what the member writes, between "a" and "b"
  std::string Shown;    // what the log and the terminal show of it
  std::string Channel;  // what `Ovicon list` shows: the channel drops C0 controls
};

const std::vector<TOutsideRow>& OutsideRows() {
  static const std::vector<TOutsideRow> rows = {
      {"window title", u"\x1B]0;owned\x07"s, "\\x1B]0;owned\\x07", "]0;owned"},
      {"clear screen", u"\x1B[2J\x1B[H"s, "\\x1B[2J\\x1B[H", "[2J[H"},
      {"carriage return", u"\r2026-01-01 00:00:00.000: Disconnected OK"s, "\\x0D2026-01-01 00:00:00.000: Disconnected OK",
       "2026-01-01 00:00:00.000: Disconnected OK"},
      {"NUL", u"x\0y"s, "x\\x00y", "xy"},
      {"DEL and vertical tab", u"\x7F\x0B"s, "\\x7F\\x0B", ""},
      {"8-bit CSI", u"\x9B" u"2J"s, "\\u009B2J", "\\u009B2J"},
      {"next line", u"\x85"s, "\\u0085", "\\u0085"},
      {"line separator", u"\u2028"s, "\\u2028", "\\u2028"},
      {"paragraph separator", u"\u2029"s, "\\u2029", "\\u2029"},
      {"right-to-left override", u"\u202E" u"fdp.exe"s, "\\u202Efdp.exe", "\\u202Efdp.exe"},
      {"backslash written as an escape", u"\\x1B"s, "\\\\x1B", "\\\\x1B"},
      {"plain text beyond ASCII", u"\u0416\u00E9"s, "\xD0\x96\xC3\xA9", "\xD0\x96\xC3\xA9"},
  };
  return rows;
}

// A JSON string of the text: every unit outside printable ASCII as \uXXXX.
std::string Json(const std::u16string& aText) {
  std::string r = "\"";
  for (const char16_t c : aText) {
    if (c >= 0x20 && c < 0x7F && c != u'"' && c != u'\\') {
      r += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
      r += buf;
    }
  }
  return r + "\"";
}

std::u16string Written(const TOutsideRow& aRow) { return u"a" + aRow.Text + u"b"; }
std::string MemberName(size_t aRow) { return "M" + std::to_string(aRow); }
std::string MemberId(size_t aRow) { return std::to_string(100 + aRow); }

// One member per row, its description the row's text, then one message from
// the first of them holding a line per row.
std::string OutsideSteps() {
  std::string clients;
  std::string lines;
  for (size_t i = 0; i < OutsideRows().size(); ++i) {
    const std::u16string text = Written(OutsideRows()[i]);
    clients += std::string(i ? "," : "") + R"({"status":"80","fields":[["8",")" + MemberId(i) + R"("],["2",")" +
               MemberName(i) + R"("],["4",)" + Json(text) + "]]}";
    lines += std::string(i ? "," : "") + Json(text);
  }
  return R"({"op":"clients3","clients":[)" + clients + R"(]},{"op":"message","utf8":true,"sender":")" + MemberId(0) +
         R"(","lines":[)" + lines + R"(],"flag":"A"})";
}

// The full client list line of the log and the terminal (VMLBDOCN).
std::string LoggedClient(size_t aRow) {
  return "Client: AV;;;;a" + OutsideRows()[aRow].Shown + "b;" + MemberName(aRow) + ";;";
}

// Nothing a terminal or a log reader acts on is left in aText: no control
// byte but the line ends, none of the controls beyond ASCII in UTF-8.
void ExpectNoControls(const std::string& aText) {
  for (size_t i = 0; i < aText.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(aText[i]);
    EXPECT_TRUE(c >= 0x20 ? c != 0x7F : c == '\n') << "byte " << static_cast<int>(c) << " at " << i;
  }
  for (const char* seq : {"\xC2\x85", "\xC2\x9B", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAE"})
    EXPECT_EQ(aText.find(seq), std::string::npos) << testing::PrintToString(std::string(seq));
}

class OviconOutsideText : public OviconRun {
 protected:
  void SetUp() override {
    OviconRun::SetUp();
    Set("Message.LoopProtection", "no");
    ASSERT_NO_FATAL_FAILURE(StartServer({Connection(OutsideSteps())}));
  }
};

TEST_F(OviconOutsideText, TheLogShowsEveryControlAsAnEscape) {
  StartClient();
  const std::string lastLine = "> a" + OutsideRows().back().Shown + "b";
  ASSERT_TRUE(WaitLog(lastLine)) << Log();
  const TOviconEnd end = Stop(SIGINT);
  EXPECT_EQ(end.ExitCode, 0) << end.Err;
  ExpectWholeLines();
  const std::string log = Log();
  ExpectNoControls(log);
  const std::vector<std::string> t = Texts(log);
  for (size_t i = 0; i < OutsideRows().size(); ++i) {
    SCOPED_TRACE(OutsideRows()[i].Kind);
    EXPECT_EQ(Count(t, LoggedClient(i)), 1) << log;
    EXPECT_EQ(Count(t, "> a" + OutsideRows()[i].Shown + "b"), 1);
  }
  EXPECT_EQ(Count(t, "Public message from: " + MemberName(0) + "; ; ; a" + OutsideRows()[0].Shown + "b; ; " +
                         MemberId(0)),
            1)
      << log;
}

TEST_F(OviconOutsideText, TheTerminalOfDebugShowsEveryControlAsAnEscape) {
  Set("System.LogFile", "");
  StartClient({"debug"});
  const std::string lastLine = "> a" + OutsideRows().back().Shown + "b";
  ASSERT_TRUE(WaitUntil([&] { return f_Client->OutSoFar().find(lastLine) != std::string::npos; },
                        std::chrono::seconds(60)))
      << f_Client->OutSoFar();
  const TOviconEnd end = Stop(SIGINT);
  EXPECT_EQ(end.ExitCode, 0) << end.Err;
  ExpectNoControls(end.Out);
  const std::vector<std::string> t = Texts(end.Out);
  for (size_t i = 0; i < OutsideRows().size(); ++i) {
    SCOPED_TRACE(OutsideRows()[i].Kind);
    EXPECT_EQ(Count(t, LoggedClient(i)), 1) << end.Out;
    EXPECT_EQ(Count(t, "> a" + OutsideRows()[i].Shown + "b"), 1);
  }
}

TEST_F(OviconOutsideText, TheCommandChannelListShowsEveryControlAsAnEscape) {
  StartClient();
  ASSERT_TRUE(WaitLoggedIn()) << Log();
  TOviconResult list;
  ASSERT_TRUE(WaitUntil([&] {
    list = Remote({"list"});
    return list.OutLines().size() == OutsideRows().size();
  })) << list.Out
      << list.Err;
  EXPECT_EQ(list.ExitCode, 0) << list.Err;
  ExpectNoControls(list.Out);
  const std::vector<std::string> lines = list.OutLines();
  for (size_t i = 0; i < OutsideRows().size(); ++i) {
    SCOPED_TRACE(OutsideRows()[i].Kind);
    EXPECT_EQ(lines[i], "AV;;;" + MemberName(i) + ";;;a" + OutsideRows()[i].Channel + "b;;" + MemberId(i));
  }
  const TOviconEnd end = Stop(SIGINT);
  EXPECT_EQ(end.ExitCode, 0) << end.Err;
}

}  // namespace
}  // namespace qev::test
