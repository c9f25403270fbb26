// What members and servers write reaches the operator as text: `Ovicon run`
// against the scripted QEV server, whose members carry in their names and
// messages, and whose networks in their names, every kind of control a
// terminal or a log reader would act on and every class of character that
// draws as nothing, as a space or as another (tests/support/drawn_chars.h).
// Each sink - the log file, the terminal of `debug`, the command channel's
// answers, `Ovicon list` and `Ovicon networks` - keeps one record on one
// line and shows each such character by the same escape, which reads back
// without doubt; in a single-byte locale a character the terminal cannot
// show is an escape too, never a '?' that another text could share.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "lib/tuq_convert.h"
#include "tests/console/ovicon_run_fixture.h"
#include "tests/support/drawn_chars.h"

namespace qev::test {
namespace {

using namespace std::string_literals;

struct TOutsideRow {
  std::string Kind;
  std::u16string Text;  // what the member writes, between "a" and "b"
  std::string Shown;    // what every console sink shows of it, in UTF-8
};

// Sequences a terminal acts on, then one row for each class of character
// that draws as nothing or as another (those a server can send in a line).
const std::vector<TOutsideRow>& OutsideRows() {
  static const std::vector<TOutsideRow> rows = [] {
    std::vector<TOutsideRow> r = {
        {"window title", u"\x1B]0;owned\x07"s, "\\x1B]0;owned\\x07"},
        {"clear screen", u"\x1B[2J\x1B[H"s, "\\x1B[2J\\x1B[H"},
        {"carriage return and a forged line", u"\r2026-01-01 00:00:00.000: Disconnected OK"s,
         "\\x0D2026-01-01 00:00:00.000: Disconnected OK"},
        {"8-bit CSI", u"\x9B" u"2J"s, "\\u009B2J"},
        {"right-to-left override", u"\u202E" u"fdp.exe"s, "\\u202Efdp.exe"},
        {"backslash written as an escape", u"\\x1B\\u200B"s, "\\\\x1B\\\\u200B"},
    };
    for (const TDrawnCharRow& d : DrawnCharRows()) {
      if (!d.InLine) continue;
      const std::u16string units = DrawnCharUnits(d.Char);
      r.push_back({d.Kind, units, *d.Escape ? std::string(d.Escape) : UnicodeStrToUtf8(units)});
    }
    return r;
  }();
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

// One member per row, its description the row's text; one message from the
// first of them holding a line per row; then the networks, one per row.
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
         R"(","lines":[)" + lines + R"(],"flag":"A"},{"op":"networks","utf8":true,"names":[)" + lines + "]}";
}

// What a sink shows of a row, between "a" and "b", in the bytes of the
// output charset.
using TShownOf = std::function<std::string(size_t)>;

TShownOf InUtf8() {
  return [](size_t aRow) { return "a" + OutsideRows()[aRow].Shown + "b"; };
}

// The same in KOI8-R, as Python's codecs write it when a character that
// KOI8-R has no place for is written as its escape.
TShownOf InKoi8r() {
  std::vector<std::string> args = {
      "python3", "-c",
      "import codecs, sys\n"
      "def shown(e):\n"
      "    c = ord(e.object[e.start])\n"
      "    return ('\\\\u%04X' % c if c < 0x10000 else '\\\\U%08X' % c, e.start + 1)\n"
      "codecs.register_error('shown', shown)\n"
      "for h in sys.argv[1:]:\n"
      "    print(bytes.fromhex(h).decode('utf-8').encode('koi8_r', 'shown').hex())\n"};
  for (size_t i = 0; i < OutsideRows().size(); ++i) args.push_back(BytesToHexA(InUtf8()(i)));
  const TRunResult r = RunProgram(args);
  EXPECT_EQ(r.ExitCode, 0);
  std::vector<std::string> koi8;
  for (const std::string& l : Lines(r.Output)) koi8.push_back(DecodeHex(l));
  EXPECT_EQ(koi8.size(), OutsideRows().size());
  return [koi8](size_t aRow) { return aRow < koi8.size() ? koi8[aRow] : std::string(); };
}

// The full client list line of the log and the terminal (VMLBDOCN).
std::string LoggedClient(const TShownOf& aShown, size_t aRow) {
  return "Client: AV;;;;" + aShown(aRow) + ";" + MemberName(aRow) + ";;";
}

// Nothing a terminal or a log reader acts on is left in aText: no control
// byte but the line ends, none of the controls beyond ASCII in UTF-8.
void ExpectNoControls(const std::string& aText) {
  for (size_t i = 0; i < aText.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(aText[i]);
    EXPECT_TRUE(c >= 0x20 ? c != 0x7F : c == '\n') << "byte " << static_cast<int>(c) << " at " << i;
  }
  for (const char* seq : {"\xC2\x85", "\xC2\x9B", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAE", "\xE2\x80\x8B"})
    EXPECT_EQ(aText.find(seq), std::string::npos) << testing::PrintToString(std::string(seq));
}

// The lines of the running client's command channel's list answer to
// aRequest as they come over the wire, without their CR LF.
std::vector<std::string> ChannelAnswer(int aPort, const std::string& aRequest) {
  std::vector<std::string> lines;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(aPort));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::send(fd, aRequest.data(), aRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(aRequest.size())) {
    if (fd >= 0) ::close(fd);
    ADD_FAILURE() << "the command channel took no request";
    return lines;
  }
  std::string in;
  size_t want = 1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (lines.size() < want && std::chrono::steady_clock::now() < until) {
    const size_t eol = in.find("\r\n");
    if (eol != std::string::npos) {
      lines.push_back(in.substr(0, eol));
      in.erase(0, eol + 2);
      if (lines.size() == 1 && lines[0].rfind("+", 0) == 0) want = 1 + std::stoul(lines[0].substr(1));
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  EXPECT_EQ(lines.size(), want);
  if (!lines.empty()) lines.erase(lines.begin());
  return lines;
}

class OviconOutsideText : public OviconRun {
 protected:
  void SetUp() override {
    OviconRun::SetUp();
    Set("Message.LoopProtection", "no");
    ASSERT_NO_FATAL_FAILURE(StartServer({Connection(OutsideSteps())}));
  }

  std::string LastMessageLine(const TShownOf& aShown) { return "> " + aShown(OutsideRows().size() - 1); }

  // The log of a run: every record whole, every row shown as aShown says.
  void ExpectLogShows(const TShownOf& aShown) {
    ExpectWholeLines();
    const std::string log = Log();
    ExpectNoControls(log);
    const std::vector<std::string> t = Texts(log);
    for (size_t i = 0; i < OutsideRows().size(); ++i) {
      SCOPED_TRACE(OutsideRows()[i].Kind);
      EXPECT_EQ(Count(t, LoggedClient(aShown, i)), 1) << log;
      EXPECT_EQ(Count(t, "> " + aShown(i)), 1);
    }
    EXPECT_EQ(Count(t, "Public message from: " + MemberName(0) + "; ; ; " + aShown(0) + "; ; " + MemberId(0)), 1)
        << log;
  }

  // `Ovicon list` and `Ovicon networks` of the running client.
  void ExpectListsShow(const TShownOf& aShown) {
    TOviconResult list;
    ASSERT_TRUE(WaitUntil([&] {
      list = Remote({"list"});
      return list.OutLines().size() == OutsideRows().size();
    })) << list.Out
        << list.Err;
    EXPECT_EQ(list.ExitCode, 0) << list.Err;
    ExpectNoControls(list.Out);
    TOviconResult networks;
    ASSERT_TRUE(WaitUntil([&] {
      networks = Remote({"networks"});
      return networks.OutLines().size() == OutsideRows().size();
    })) << networks.Out
        << networks.Err;
    EXPECT_EQ(networks.ExitCode, 0) << networks.Err;
    ExpectNoControls(networks.Out);
    for (size_t i = 0; i < OutsideRows().size(); ++i) {
      SCOPED_TRACE(OutsideRows()[i].Kind);
      EXPECT_EQ(list.OutLines()[i], "AV;;;" + MemberName(i) + ";;;" + aShown(i) + ";;" + MemberId(i));
      EXPECT_EQ(networks.OutLines()[i], aShown(i));
    }
  }
};

TEST_F(OviconOutsideText, TheLogShowsEveryCharacterThatDrawsAsNothingOrAnotherAsAnEscape) {
  StartClient();
  ASSERT_TRUE(WaitLog(LastMessageLine(InUtf8()))) << Log();
  const TOviconEnd end = Stop(SIGINT);
  EXPECT_EQ(end.ExitCode, 0) << end.Err;
  ExpectLogShows(InUtf8());
}

TEST_F(OviconOutsideText, TheTerminalOfDebugShowsEveryCharacterThatDrawsAsNothingOrAnotherAsAnEscape) {
  Set("System.LogFile", "");
  StartClient({"debug"});
  const std::string lastLine = LastMessageLine(InUtf8());
  ASSERT_TRUE(WaitUntil([&] { return f_Client->OutSoFar().find(lastLine) != std::string::npos; },
                        std::chrono::seconds(60)))
      << f_Client->OutSoFar();
  const TOviconEnd end = Stop(SIGINT);
  EXPECT_EQ(end.ExitCode, 0) << end.Err;
  ExpectNoControls(end.Out);
  const std::vector<std::string> t = Texts(end.Out);
  for (size_t i = 0; i < OutsideRows().size(); ++i) {
    SCOPED_TRACE(OutsideRows()[i].Kind);
    EXPECT_EQ(Count(t, LoggedClient(InUtf8(), i)), 1) << end.Out;
    EXPECT_EQ(Count(t, "> " + InUtf8()(i)), 1);
  }
}

// The channel's answers carry the texts shown as the log shows them (in
// UTF-8, whatever the locale), and the console prints them as they are:
// nothing dropped, nothing changed.
TEST_F(OviconOutsideText, TheCommandChannelAndItsListsShowWhatTheLogShows) {
  StartClient();
  ASSERT_TRUE(WaitLog(LastMessageLine(InUtf8()))) << Log();
  ASSERT_NO_FATAL_FAILURE(ExpectListsShow(InUtf8()));
  const std::vector<std::string> networks = ChannelAnswer(f_CommandPort, "00g:00\r\n");
  ASSERT_EQ(networks.size(), OutsideRows().size());
  for (size_t i = 0; i < networks.size(); ++i) EXPECT_EQ(networks[i], InUtf8()(i)) << OutsideRows()[i].Kind;
  const std::vector<std::string> clients = ChannelAnswer(f_CommandPort, "00C:00\r\n");
  ASSERT_EQ(clients.size(), OutsideRows().size());
  for (size_t i = 0; i < clients.size(); ++i)
    EXPECT_NE(clients[i].find(InUtf8()(i)), std::string::npos) << OutsideRows()[i].Kind << ": " << clients[i];
  const TOviconEnd end = Stop(SIGINT);
  EXPECT_EQ(end.ExitCode, 0) << end.Err;
}

// In a KOI8-R locale with a KOI8-R log, each sink shows the same escapes, a
// letter KOI8-R has as its byte, and a character it has no place for as its
// escape.
TEST_F(OviconOutsideText, InASingleByteLocaleWhatTheTerminalCannotShowIsAnEscapeToo) {
  Set("System.CharsetName", "KOI8-R");
  f_ExtraEnv["LC_ALL"] = "ru_RU.KOI8-R";
  const TShownOf koi8 = InKoi8r();
  StartClient();
  ASSERT_TRUE(WaitLog(LastMessageLine(koi8))) << Log();
  ASSERT_NO_FATAL_FAILURE(ExpectListsShow(koi8));
  const TOviconEnd end = Stop(SIGINT);
  EXPECT_EQ(end.ExitCode, 0) << end.Err;
  ExpectLogShows(koi8);
}

}  // namespace
}  // namespace qev::test
