/*
 * Tests the command client: printing list answers, showing control and invisible characters in
 * answer text as escapes, turning each command's words into its request line and list kind, and
 * cleaning the texts that are sent. TCapture gathers the OutLine and ErrLine output that each
 * check compares.
 */
#include "console/tuq_qev_command_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/tuq_qev_command_line.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_sockapi.h"

namespace qev {
namespace {

// The same capture as in the remote tests: OutLine converts to UTF-8 and ErrLine keeps bytes. The
// captured this means the TCapture must outlive what Out() returns.
struct TCapture {
  std::vector<std::string> out, err;
  TQEVRemoteOutput Out() {
    TQEVRemoteOutput o;
    o.OutLine = [this](const UnicodeString& t) { out.push_back(UnicodeStrToUtf8(t)); };
    o.ErrLine = [this](const std::string& t) { err.push_back(t); };
    return o;
  }
};

// Two client lines of the channel's list, spelled out byte by byte.
const char kClientLine1[] =
    "89"
    "502RU"
    "606Moscow"
    "3042m/1"
    "20BR1ABC, Ivan"
    "80512345"
    "404test";
const char kClientLine2[] =
    "84"
    "500"
    "600"
    "300"
    "206UA1XYZ"
    "8017"
    "400";

TEST(RemoteLists, ClientLinesWithTheDelimiter) {
  TCapture c;
  EXPECT_EQ(PrintChannelList(rlk_Clients, {kClientLine1, kClientLine2}, u';', c.Out()), 0);
  EXPECT_EQ(c.out, (std::vector<std::string>{"NA;M;;R1ABC, Ivan;Moscow;2m/1;test;RU;12345", "AV;;LO;UA1XYZ;;;;;7"}));
  TCapture bad;
  EXPECT_EQ(PrintChannelList(rlk_Clients, {kClientLine1, "zz"}, u';', bad.Out()), 17);
  ASSERT_EQ(bad.err.size(), 1u);
  EXPECT_EQ(bad.err[0].rfind("ERROR: list: ", 0), 0u);
  TCapture status;
  EXPECT_EQ(PrintChannelList(rlk_Status, {"Client uptime: 5m07s / 307 seconds", "\xD0\x96"}, u';', status.Out()), 0);
  EXPECT_EQ(status.out, (std::vector<std::string>{"Client uptime: 5m07s / 307 seconds", "\xD0\x96"}));
}

// Each answer line is one line of output, whatever it holds: the running
// client shows the texts of its answers as outside text is shown (its own
// escapes and doubled backslashes pass as they are), and whatever is left
// that would break the line or command the terminal is shown as an escape,
// a byte that is not UTF-8 as itself, so that different answers never
// print alike.
TEST(RemoteLists, ControlsInsideAnAnswerLineAreShownAsEscapes) {
  const struct {
    std::string in, out;
  } status[] = {
      {"a\rb", "a\\x0Db"},
      {"a\nb", "a\\x0Ab"},
      {"a\r\nb\r", "a\\x0D\\x0Ab\\x0D"},
      {"\x0B\x0C", "\\x0B\\x0C"},
      {"x\xC2\x85y\xE2\x80\xA8z\xE2\x80\xA9", "x\\u0085y\\u2028z\\u2029"},  // NEL, LINE and PARAGRAPH SEPARATOR
      {"\x1B]0;title\x07\x1B[2J", "\\x1B]0;title\\x07\\x1B[2J"},
      {"\xC2\x9B" "2J", "\\u009B2J"},                                     // the 8-bit CSI
      {"\xE2\x80\xAE" "evil", "\\u202Eevil"},                            // RIGHT-TO-LEFT OVERRIDE
      {"back\\\\x41slash \\u200B", "back\\\\x41slash \\u200B"},
      {"caf\xE9 \xFF\xFE", "caf\\xE9 \\xFF\\xFE"},
      {"\xE2\x80\x8B\xF3\xA0\x81\x81", "\\u200B\\U000E0041"},  // ZERO WIDTH SPACE, TAG LATIN CAPITAL A
      {"tab\tshown", "tab\\x09shown"},
      {"\xD0\x96", "\xD0\x96"},
  };
  for (const auto& row : status) {
    // The trace names the failing input, since one test covers every row.
    SCOPED_TRACE(testing::PrintToString(row.in));
    TCapture c;
    EXPECT_EQ(PrintChannelList(rlk_Status, {row.in}, u';', c.Out()), 0);
    EXPECT_EQ(c.out, std::vector<std::string>{row.out});
  }
  // A client whose city and description carry line breaks and a terminal's
  // escape sequence: each field is shown, the delimiter stays itself.
  const char kBroken[] =
      "89"
      "502RU"
      "606Mo\nsco"
      "3042m/1"
      "20BR1ABC, Ivan"
      "80512345"
      "405\x1B[2Jt";
  TCapture c;
  // With a tab as the delimiter, the tab between fields stays raw, while a line break or ESC
  // inside a field is escaped. A tab inside answer text also becomes \x09, so fields can always be
  // split.
  EXPECT_EQ(PrintChannelList(rlk_Clients, {kBroken}, u'\t', c.Out()), 0);
  EXPECT_EQ(c.out, std::vector<std::string>{"NA\tM\t\tR1ABC, Ivan\tMo\\x0Asco\t2m/1\t\\x1B[2Jt\tRU\t12345"});
}

TEST(RemoteRequests, WordsBecomeTheirRequestLines) {
  // Entry 1 is the command word, and entries 2 to 4 are its arguments.
  const std::vector<UnicodeString> words = {u"", u"cmd", u"w2", u"w3", u"w4", u""};
  // word(n) has no range check, so BuildRemoteRequest may ask only for indices 0 to 5 here.
  const auto word = [&words](int32_t n) -> const UnicodeString& { return words[static_cast<size_t>(n)]; };
  struct Row {
    TQEVCommandLineCommand cmd;
    const char* line;
    TQEVRemoteListKind list;
  };
  const Row rows[] = {
      {rrc_PUBLIC, "00U:000002w2\r\n", rlk_None},
      {rrc_PRIVATE, "00U:0002w202w3\r\n", rlk_None},
      {rrc_DAEMON_LOGTEXT, "00W:02w2\r\n", rlk_None},
      {rrc_CARRIER_ON, "00a:01\r\n", rlk_None},
      {rrc_CARRIER_OFF, "00a:00\r\n", rlk_None},
      {rrc_DAEMON_PTT_ON, "00e:41\r\n", rlk_None},
      {rrc_DAEMON_PTT_OFF, "00e:81\r\n", rlk_None},
      {rrc_DAEMON_PTT_STATUS, "00e:01\r\n", rlk_Status},
      {rrc_DAEMON_COS_ON, "00e:42\r\n", rlk_None},
      {rrc_DAEMON_COS_OFF, "00e:82\r\n", rlk_None},
      {rrc_DAEMON_COS_STATUS, "00e:02\r\n", rlk_Status},
      {rrc_DAEMON_RADIO_ON, "00e:43\r\n", rlk_None},
      {rrc_DAEMON_RADIO_OFF, "00e:83\r\n", rlk_None},
      {rrc_DAEMON_RADIO_STATUS, "00e:03\r\n", rlk_Status},
      {rrc_DAEMON_BUFFERS, "00n:00\r\n", rlk_Status},
      {rrc_DAEMON_DISCONNECT_ALL, "00T:0000\r\n", rlk_None},
      {rrc_DAEMON_WORK_START, "00h:01\r\n", rlk_None},
      {rrc_DAEMON_WORK_STOP, "00h:00\r\n", rlk_None},
      {rrc_DAEMON_WORK_STATUS, "00h:02\r\n", rlk_Status},
      {rrc_DAEMON_MODE_CONN_ENABLE, "00K:001\r\n", rlk_None},
      {rrc_DAEMON_MODE_CONN_DISABLE, "00K:000\r\n", rlk_None},
      {rrc_DAEMON_MODE_CONN_STATUS, "00K:00?\r\n", rlk_Status},
      {rrc_DAEMON_MODE_TALK_ENABLE, "00L:001\r\n", rlk_None},
      {rrc_DAEMON_MODE_TALK_DISABLE, "00L:000\r\n", rlk_None},
      {rrc_DAEMON_MODE_TALK_STATUS, "00L:00?\r\n", rlk_Status},
      {rrc_DAEMON_MOVE_CLIENT, "00S:02w20002w300\r\n", rlk_None},
      {rrc_DAEMON_MOVE_CLIENT_TEMP, "00S:02w30002w4820E10\r\n", rlk_None},
      {rrc_DAEMON_RIGHT_ADD, "00G:0002w21\r\n", rlk_None},
      {rrc_DAEMON_RIGHT_DEL, "00G:0002w20\r\n", rlk_None},
      {rrc_DAEMON_RIGHT_MARK, "00H:0002w21\r\n", rlk_None},
      {rrc_DAEMON_RIGHT_UNMARK, "00H:0002w20\r\n", rlk_None},
      {rrc_DAEMON_ADMIN_ADD, "00F:0002w21\r\n", rlk_None},
      {rrc_DAEMON_ADMIN_DEL, "00F:0002w20\r\n", rlk_None},
      {rrc_DAEMON_MUTE, "00D:000002w21\r\n", rlk_None},
      {rrc_DAEMON_MUTE_TEMP, "00D:0004360002w31\r\n", rlk_None},
      {rrc_DAEMON_UNMUTE, "00D:000002w20\r\n", rlk_None},
      {rrc_DAEMON_BLOCK, "00E:000002w21\r\n", rlk_None},
      {rrc_DAEMON_BLOCK_TEMP, "00E:0004360002w31\r\n", rlk_None},
      {rrc_DAEMON_UNBLOCK, "00E:000002w20\r\n", rlk_None},
      {rrc_DAEMON_NOTICE_SET, "00I:0002w2\r\n", rlk_None},
      {rrc_DAEMON_NOTICE_CLEAR, "00J:00\r\n", rlk_None},
      {rrc_DAEMON_LISTALL, "00C:00\r\n", rlk_Clients},
      {rrc_DAEMON_REOPENLOG, "00M:00\r\n", rlk_None},
      {rrc_DAEMON_STOP, "00B:00\r\n", rlk_None},
      {rrc_DAEMON_UPTIME, "00R:00\r\n", rlk_Status},
      {rrc_DAEMON_PID, "00X:00\r\n", rlk_Status},
      {rrc_DAEMON_NETWORKS, "00g:00\r\n", rlk_Status},
      {rrc_DAEMON_NETWORK, "00f:00\r\n", rlk_Status},
  };
  for (const Row& r : rows) {
    TQEVRemoteRequest req;
    // The third argument, 3600, is used only by the _TEMP commands. Their lines differ from those
    // of their permanent twins.
    EXPECT_TRUE(BuildRemoteRequest(r.cmd, word, 3600, req)) << r.cmd;
    EXPECT_EQ(req.Line, r.line) << r.cmd;
    EXPECT_EQ(req.List, r.list) << r.cmd;
    // Every listed command has a non-empty label, which is used as the prefix of its error lines.
    EXPECT_NE(RemoteCommandLabel(r.cmd)[0], '\0') << r.cmd;
  }
  TQEVRemoteRequest req;
  // RUN and SERVERID have no request line, so BuildRemoteRequest reports false for them.
  EXPECT_FALSE(BuildRemoteRequest(rrc_RUN, word, 0, req));
  EXPECT_FALSE(BuildRemoteRequest(rrc_SERVERID, word, 0, req));
}

TEST(RemoteRequests, SentTextsAreCleaned) {
  const std::vector<UnicodeString> words = {u"", u"public", u"  line one\r\n00B:00\x7F  ", u"", u"", u""};
  const auto word = [&words](int32_t n) -> const UnicodeString& { return words[static_cast<size_t>(n)]; };
  TQEVRemoteRequest req;
  // For PUBLIC, word 2 is the text. Leading and trailing spaces are trimmed and CR and LF are
  // removed, so the text cannot end the line early and start a second "00B:00" request. The DEL
  // byte is kept.
  ASSERT_TRUE(BuildRemoteRequest(rrc_PUBLIC, word, 0, req));
  EXPECT_EQ(req.Line,
            "00U:0000"
            "0Fline one00B:00\x7F\r\n");
}

}  // namespace
}  // namespace qev
