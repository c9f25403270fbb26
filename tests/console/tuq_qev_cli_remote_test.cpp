/*
 * Tests the remote-command reporting: how a channel answer or socket error becomes an exit code
 * and an error line, how list answers are printed with a chosen delimiter, and whole requests sent
 * to a scripted peer. TCapture stands in for the output: each test hands ReportChannelAnswer,
 * PrintChannelList or RunRemoteRequest the callbacks from Out(), then compares the lines it
 * collected.
 */
#include "console/tuq_qev_cli_remote.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/tuq_convert.h"
#include "lib/tuq_sockapi.h"
#include "tests/support/loopback.h"
#include "tests/support/qev_peers.h"

namespace qev {
namespace {

// Collects every line the code under test writes. OutLine converts its text to UTF-8 and ErrLine
// keeps the bytes as given. The lambdas capture this, so a TCapture must outlive any
// TQEVRemoteOutput it returns.
struct TCapture {
  std::vector<std::string> out, err;
  TQEVRemoteOutput Out() {
    TQEVRemoteOutput o;
    o.OutLine = [this](const UnicodeString& t) { out.push_back(UnicodeStrToUtf8(t)); };
    o.ErrLine = [this](const std::string& t) { err.push_back(t); };
    return o;
  }
};

TEST(RemoteAnswers, ExitCodesAndErrorLines) {
  struct Row {
    TQEVChannelCommandAnswer answer;
    int32_t code;
    const char* text;
  };
  // Only fsca_OK gives 0 with no error line. Some codes are shared: fsca_Denied, fsca_NotAdmin and
  // fsca_NotOwner all give 18, and fsca_Unknown and fsca_OperationError both give 3.
  const Row rows[] = {
      {fsca_OK, 0, nullptr},
      {fsca_NoAnswer, 24, "No answer"},
      {fsca_Unknown, 3, "Unknown answer"},
      {fsca_NoNetwork, 25, "Wrong network"},
      {fsca_InvalidParameter, 1, "Wrong parameter(s)"},
      {fsca_NotSupported, 20, "Not supported"},
      {fsca_NoClientOnline, 27, "No client online"},
      {fsca_Fake, 26, "Fake"},
      {fsca_Denied, 18, "Operation denied"},
      {fsca_Busy, 21, "Busy"},
      {fsca_NotConnectedToServer, 19, "Not connected"},
      {fsca_AnswerTimeout, 28, "Answer timed out"},
      {fsca_NotAdmin, 18, "Not admin"},
      {fsca_NotOwner, 18, "Not owner"},
      {fsca_NoListMode, 29, "No clients list mode"},
      {fsca_OperationError, 3, "Operation error"},
      {fsca_NoManager, 30, "QEV System Manager not found"},
      {fsca_TooManyManagers, 31, "Found too many QEV System Managers"},
      {fsca_WrongText, 32, "Wrong command parameters or text"},
      {fsca_WrongEmail, 33, "Wrong email"},
      {fsca_NotRegistered, 34, "Not registered"},
      {fsca_NoSpeaker, 36, "No speaker"},
  };
  for (const Row& r : rows) {
    TCapture c;
    // With socket error 0 the answer alone sets the code, and the error line is the prefix, then
    // ": ", then the answer's text.
    EXPECT_EQ(ReportChannelAnswer("ERROR: mute", 0, r.answer, c.Out()), r.code) << r.answer;
    if (r.text) {
      EXPECT_EQ(c.err, std::vector<std::string>{std::string("ERROR: mute: ") + r.text});
    } else {
      EXPECT_TRUE(c.err.empty());
    }
  }
  TCapture c;
  // A nonzero socket error takes precedence over the answer: even with fsca_OK the result is 16,
  // and the line carries the socket error's text.
  EXPECT_EQ(ReportChannelAnswer("ERROR: stop", WSAECONNREFUSED, fsca_OK, c.Out()), 16);
  EXPECT_EQ(c.err, std::vector<std::string>{"ERROR: stop: " + SocketErrorToText(WSAECONNREFUSED)});
}

// Two client lines of the channel's list, spelled out byte by byte.
const char kClientLine1[] = "89" "502RU" "606Moscow" "3042m/1" "20BR1ABC, Ivan" "80512345" "404test";
const char kClientLine2[] = "84" "500" "600" "300" "206UA1XYZ" "8017" "400";

TEST(RemoteLists, ClientLinesWithTheDelimiter) {
  TCapture c;
  // Fields come out in a fixed order, not the order they were sent in, and a missing field still
  // takes its place as an empty slot between delimiters.
  EXPECT_EQ(PrintChannelList(rlk_Clients, {kClientLine1, kClientLine2}, u';', c.Out()), 0);
  EXPECT_EQ(c.out, (std::vector<std::string>{"NA;M;;R1ABC, Ivan;Moscow;2m/1;test;RU;12345", "AV;;LO;UA1XYZ;;;;;7"}));
  TCapture bad;
  // One line that does not parse makes the whole call return 17 and write exactly one error line
  // with the "ERROR: list: " prefix.
  EXPECT_EQ(PrintChannelList(rlk_Clients, {kClientLine1, "zz"}, u';', bad.Out()), 17);
  ASSERT_EQ(bad.err.size(), 1u);
  EXPECT_EQ(bad.err[0].rfind("ERROR: list: ", 0), 0u);
  TCapture status;
  // Status lines pass through unchanged, including a multibyte UTF-8 character.
  EXPECT_EQ(PrintChannelList(rlk_Status, {"Client uptime: 5m07s / 307 seconds", "\xD0\x96"}, u';', status.Out()), 0);
  EXPECT_EQ(status.out, (std::vector<std::string>{"Client uptime: 5m07s / 307 seconds", "\xD0\x96"}));
}

TEST(RemoteRequests, AgainstAScriptedPeer) {
  test::TChannelPeer peer;
  // The peer gives its scripted answers in order, one per connection, so the four requests below
  // must run in this order.
  ASSERT_TRUE(peer.Start({std::string("+2\\r\\n") + kClientLine1 + "\\r\\n" + kClientLine2 + "\\r\\n", "+0\\r\\n",
                          "-NOTADMIN\\r\\n", "+OK\\r\\n"}));
  TQEVCommandChannelParams setup;
  setup.cfg_CmdPort = peer.Port();
  setup.cfg_CmdIPVersion = ipver_4;
  TCapture c;
  EXPECT_EQ(RunRemoteRequest(setup, {ChannelLineList(), rlk_Clients, "ERROR: list of clients"}, u'|', c.Out()), 0);
  EXPECT_EQ(c.out, (std::vector<std::string>{"NA|M||R1ABC, Ivan|Moscow|2m/1|test|RU|12345", "AV||LO|UA1XYZ|||||7"}));
  TCapture empty;
  // The "+0" answer is an empty list: code 0, and nothing on either output.
  EXPECT_EQ(RunRemoteRequest(setup, {ChannelLineList(), rlk_Clients, "ERROR: list of clients"}, u'|', empty.Out()), 0);
  EXPECT_TRUE(empty.out.empty());
  EXPECT_TRUE(empty.err.empty());
  TCapture denied;
  // "-NOTADMIN" from the peer maps to 18 and to the same "Not admin" text as fsca_NotAdmin in the
  // table above.
  EXPECT_EQ(RunRemoteRequest(setup, {ChannelLineAdmin(u"", u"5", true), rlk_None, "ERROR: admin add"}, u'|',
                             denied.Out()),
            18);
  EXPECT_EQ(denied.err, std::vector<std::string>{"ERROR: admin add: Not admin"});
  // "+OK" is no list.
  TCapture notList;
  EXPECT_EQ(RunRemoteRequest(setup, {ChannelLineNetworks(), rlk_Status, "ERROR: networks"}, u'|', notList.Out()), 3);
  // The peer records each request once, without its line ending, so the two list requests show up
  // as two identical lines.
  EXPECT_EQ(peer.RecordedLines(), (std::vector<std::string>{"00C:00", "00C:00", "00F:00015" "1", "00g:00"}));
}

}  // namespace
}  // namespace qev
