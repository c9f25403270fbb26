/*
 * Checks the command-channel client. Each request builder must yield the exact bytes of a request
 * line, and the communicator, run against a scripted local peer, must map every answer form to an
 * answer code and a socket error. A request line is "00", a command letter, ':', the arguments and
 * CRLF; a text argument is a hex length of its UTF-8 bytes followed by those bytes. Each exchange
 * test starts one peer holding all its rows' scripts and makes a new communicator per row, so the
 * rows run in order. The last tests cover a port nobody listens on and a listener of another user,
 * which must be sent nothing.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/tuq_qev_command_common.h"
#include "lib/tuq_sockapi.h"
#include "tests/support/loopback.h"
#include "tests/support/qev_peers.h"

namespace qev {
namespace {

TEST(ChannelRequestLines, EachRequestByteForByte) {
  RawByteString radio;
  // A table row pairs the bytes a builder produced with the bytes expected, so each builder is
  // compared byte for byte.
  struct Row {
    RawByteString got;
    const char* want;
  };
  const Row rows[] = {
      {ChannelLineLogText(u"hello"), "00W:05hello\r\n"},
      {ChannelLineLogText(u""), "00W:00\r\n"},
      {ChannelLineDisconnect(), "00T:0000\r\n"},
      {ChannelLineDisconnect(u"net", u"42"), "00T:03net0242\r\n"},
      {ChannelLineMute(u"", 0, u"12345", true), "00D:000005123451\r\n"},
      {ChannelLineMute(u"", 5400, u"12345", true), "00D:000454000512345" "1\r\n"},
      {ChannelLineMute(u"", 5400, u"12345", false), "00D:00000512345" "0\r\n"},
      {ChannelLineBlock(u"", 60, u"7", true), "00E:000260017" "1\r\n"},
      {ChannelLineBlock(u"", 0, u"7", false), "00E:0000017" "0\r\n"},
      {ChannelLineAdmin(u"", u"99", true), "00F:000299" "1\r\n"},
      {ChannelLineAdmin(u"", u"99", false), "00F:000299" "0\r\n"},
      {ChannelLineRightAddDel(u"", u"a@b.c", true), "00G:0005a@b.c1\r\n"},
      {ChannelLineRightAddDel(u"", u"a@b.c", false), "00G:0005a@b.c0\r\n"},
      {ChannelLineRightMark(u"", u"a@b.c", true), "00H:0005a@b.c1\r\n"},
      {ChannelLineRightMark(u"", u"a@b.c", false), "00H:0005a@b.c0\r\n"},
      {ChannelLineModeConn(u"", '1'), "00K:001\r\n"},
      {ChannelLineModeConn(u"", '?'), "00K:00?\r\n"},
      {ChannelLineModeTalk(u"", '0'), "00L:000\r\n"},
      {ChannelLineModeTalk(u"", '?'), "00L:00?\r\n"},
      {ChannelLineMove(u"12", u"", u"Room", 0), "00S:0212" "0004Room00\r\n"},
      {ChannelLineMove(u"12", u"", u"Room", 3600), "00S:0212" "0004Room820E10\r\n"},
      {ChannelLineMove(u"12", u"", u"Room", 100), "00S:0212" "0004Room64\r\n"},
      {ChannelLineMove(u"12", u"", u"Room", -5), "00S:0212" "0004Room00\r\n"},
      {ChannelLineNoticeSet(u"Open"), "00I:0004Open\r\n"},
      {ChannelLineNoticeSet(u"  Open ", u"net"), "00I:03net04Open\r\n"},
      {ChannelLineNoticeClear(), "00J:00\r\n"},
      {ChannelLineNoticeClear(u"net"), "00J:03net\r\n"},
      {ChannelLinePid(), "00X:00\r\n"},
      {ChannelLineUptime(), "00R:00\r\n"},
      {ChannelLineList(), "00C:00\r\n"},
      {ChannelLineReopenLog(), "00M:00\r\n"},
      {ChannelLineStop(), "00B:00\r\n"},
      {ChannelLineBuffers(), "00n:00\r\n"},
      {ChannelLineNetwork(), "00f:00\r\n"},
      {ChannelLineNetworks(), "00g:00\r\n"},
      {ChannelLineWork(true), "00h:01\r\n"},
      {ChannelLineWork(false), "00h:00\r\n"},
      {ChannelLineWorkStatus(), "00h:02\r\n"},
      {ChannelLineMessage(u"", u"", u"Hi all"), "00U:000006Hi all\r\n"},
      {ChannelLineMessage(u"", u"123", u"\u0416"), "00U:000312302\xD0\x96\r\n"},
      {ChannelLineCarrier(true), "00a:01\r\n"},
      {ChannelLineCarrier(false), "00a:00\r\n"},
  };
  // got is a RawByteString compared with a C string, so any extra or missing byte, including the
  // CRLF, fails the row.
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want);

  // Actions below 4 go to the status builder and the others to the control builder; the accepted
  // codes are written as two hex digits.
  const std::pair<int32_t, const char*> radioRows[] = {{1, "00e:01\r\n"},  {2, "00e:02\r\n"},  {3, "00e:03\r\n"},
                                                       {0x41, "00e:41\r\n"}, {0x43, "00e:43\r\n"}, {0x81, "00e:81\r\n"},
                                                       {0x83, "00e:83\r\n"}};
  for (const auto& [action, want] : radioRows) {
    RawByteString line;
    const bool ok = action < 4 ? ChannelLineRadioStatus(action, line) : ChannelLineRadioControl(action, line);
    EXPECT_TRUE(ok) << action;
    EXPECT_EQ(line, want);
  }
  // The status builder takes only 1 to 3, and the control builder refuses every neighbour of the
  // accepted codes, 1 included. The output line is reused for these calls because only the result
  // is checked.
  for (const int32_t bad : {0, 4, 0x41 + 0x40}) EXPECT_FALSE(ChannelLineRadioStatus(bad, radio)) << bad;
  for (const int32_t bad : {0, 1, 0x40, 0x44, 0x80, 0x84}) EXPECT_FALSE(ChannelLineRadioControl(bad, radio)) << bad;
}

// Text is cut to 500 units. 500 = 0x1F4 needs two length bytes, so the prefix is "82" then "01F4".
TEST(ChannelRequestLines, LongTextsAreCutAndLengthsUseTheLongPrefix) {
  const UnicodeString long600(600, u'a');
  const RawByteString line = ChannelLineLogText(long600);
  EXPECT_EQ(line, "00W:8201F4" + std::string(500, 'a') + "\r\n");
  // A character of two units is never cut in half.
  UnicodeString pair(499, u'b');
  // The 500th and 501st units would be the two halves of the emoji, so the cut drops the whole
  // pair and 499 units are left.
  pair += u"\U0001F600";
  EXPECT_EQ(ChannelCleanText(pair, 500), UnicodeString(499, u'b'));
}

TEST(ChannelRequestLines, CleanTextDropsControlsKeepsTabAndTrims) {
  // Blanks at both ends are trimmed; CR, LF and \x01 are dropped, and the tab is kept.
  EXPECT_EQ(ChannelCleanText(u"  a\r\nb\tc\x01 ", 500), u"ab\tc");
  // A text can never carry a line end into the request line.
  const RawByteString line = ChannelLineMessage(u"", u"1\r\n00B:00", u"x\ny");
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(line.find('\r'), line.size() - 2);
}

// A peer that never answers ends by the time-out whatever its length; every
// other answer must arrive well within it, even on a loaded machine. The
// list announced longer than it is needs its first line in time.
TTuqTick32 ReadTimeoutFor(const std::string& aScript) {
  if (aScript == "@silent") return 300;
  // rfind(..., 0) == 0 is a prefix test. Only the "+3" list row starts this way, and it must end
  // by the answer wait, so it gets 5000 instead of 30000.
  if (aScript.rfind("+3", 0) == 0) return 5000;
  return 30000;
}

// The fixture starts the scripted peer and points the channel parameters at its port over IPv4;
// each test then creates its communicators from f_Setup.
class ChannelExchange : public ::testing::Test {
 protected:
  void StartPeer(const std::vector<std::string>& aAnswers) {
    ASSERT_TRUE(f_Peer.Start(aAnswers)) << "channel_peer.py did not start";
    f_Setup.cfg_CmdPort = f_Peer.Port();
    f_Setup.cfg_CmdIPVersion = ipver_4;
  }
  test::TChannelPeer f_Peer;
  TQEVCommandChannelParams f_Setup;
};

TEST_F(ChannelExchange, ShortFormAnswers) {
  struct Row {
    std::string script;
    TQEVChannelCommandAnswer answer;
  };
  // The scripts hold backslash escapes as text for the peer to turn into bytes; "@close" and
  // "@silent" are peer directives. "+1" with a line after it still counts as OK in the short form.
  // Leading and trailing blanks around a word are ignored, a word without a sign is Unknown, and
  // an empty line is NoAnswer.
  const Row rows[] = {
      {"+OK\\r\\n", fsca_OK},
      {"+1\\r\\n4242\\r\\n", fsca_OK},
      {"  -NONET \\r\\n", fsca_NoNetwork},
      {"-BUSY\\r\\n", fsca_Busy},
      {"-NOTCONNECTED\\r\\n", fsca_NotConnectedToServer},
      {"-NOSPEAKER\\r\\n", fsca_NoSpeaker},
      {"-ERROR\\r\\n", fsca_OperationError},
      {"-WHATEVER\\r\\n", fsca_Unknown},
      {"OK\\r\\n", fsca_Unknown},
      {"\\r\\n", fsca_NoAnswer},
      {"@close", fsca_NoAnswer},
      {"@silent", fsca_NoAnswer},
  };
  std::vector<std::string> script;
  for (const Row& r : rows) script.push_back(r.script);
  ASSERT_NO_FATAL_FAILURE(StartPeer(script));
  for (const Row& r : rows) {
    TQEVCommandCommunicator c(f_Setup);
    // The read time-out and the answer wait get the same value, so a silent peer ends at the
    // shorter time and does not hold up the whole test.
    c.ConnectionParams().ReadTimeoutTicks = c.AnswerWaitTicks() = ReadTimeoutFor(r.script);
    // The answer starts as fsca_Fake, which no row expects, so an answer the call never set would
    // show up as a failure.
    TQEVChannelCommandAnswer a = fsca_Fake;
    // A return of 0 means no socket error; even the NoAnswer rows, closed or silent, give 0 here,
    // unlike the cut lines in the test below.
    EXPECT_EQ(c.SendCommandAndGetAnswer(ChannelLineCarrier(true), a), 0) << r.script;
    EXPECT_EQ(a, r.answer) << r.script;
  }
  const std::vector<std::string> lines = f_Peer.RecordedLines();
  ASSERT_EQ(lines.size(), std::size(rows));
  // The peer records each request without its line end, and one line per row proves every row used
  // its own connection.
  for (const std::string& l : lines) EXPECT_EQ(l, "00a:01");
}

TEST_F(ChannelExchange, ListFormAnswers) {
  struct Row {
    std::string script;
    TQEVChannelCommandAnswer answer;
    std::vector<std::string> lines;
  };
  // Only "+<count>" starts a list. "+OK", "+x", "*2" and an overflowing count are Unknown.
  // "+65537" goes past the 65536 limit and is refused before any line is read. "+3" with two lines
  // waits out the 5000 ticks and gives AnswerTimeout.
  const Row rows[] = {
      {"+2\\r\\nfirst\\r\\nsecond line\\r\\n", fsca_OK, {"first", "second line"}},
      {"+0\\r\\n", fsca_OK, {}},
      {"+OK\\r\\n", fsca_Unknown, {}},
      {"+x\\r\\n", fsca_Unknown, {}},
      {"-NOTCONNECTED\\r\\n", fsca_NotConnectedToServer, {}},
      {"-NOLIST\\r\\n", fsca_NoListMode, {}},
      {"*2\\r\\n", fsca_Unknown, {}},
      {"+3\\r\\na\\r\\nb\\r\\n", fsca_AnswerTimeout, {}},  // the third line never comes
      {"+4294967296\\r\\n", fsca_Unknown, {}},
      {"+65537\\r\\n", fsca_Unknown, {}},  // more than a list can hold: refused unread
      {"@silent", fsca_NoAnswer, {}},
      {"@close", fsca_NoAnswer, {}},
  };
  std::vector<std::string> script;
  for (const Row& r : rows) script.push_back(r.script);
  ASSERT_NO_FATAL_FAILURE(StartPeer(script));
  for (const Row& r : rows) {
    TQEVCommandCommunicator c(f_Setup);
    c.ConnectionParams().ReadTimeoutTicks = c.AnswerWaitTicks() = ReadTimeoutFor(r.script);
    TQEVChannelCommandAnswer a = fsca_Fake;
    // The list starts with a stale entry, so every row, the failing ones included, proves the list
    // is cleared.
    TQEVChannelCommandAnswerList list{"stale"};
    EXPECT_EQ(c.SendCommandAndGetAnswerList(ChannelLineNetworks(), a, list), 0) << r.script;
    EXPECT_EQ(a, r.answer) << r.script;
    EXPECT_EQ(list, r.lines) << r.script;
  }
}

// Only a line with its line end is an answer: a first line cut by the
// closing peer or by the read time-out is a read failure, in both forms.
TEST_F(ChannelExchange, AnAnswerWithoutItsLineEndIsAReadFailure) {
  struct Row {
    std::string script;
    bool list;
    int error;
  };
  const Row rows[] = {
      {"+OK@close", false, WSAECONNRESET},          {"+OK", false, WSAETIMEDOUT},
      {"-BUSY@close", false, WSAECONNRESET},        {"+1\\r@close", false, WSAECONNRESET},
      {"+2@close", true, WSAECONNRESET},            {"+0", true, WSAETIMEDOUT},
      {"-NOTCONNECTED@close", true, WSAECONNRESET}, {"-NOLIST", true, WSAETIMEDOUT},
  };
  std::vector<std::string> script;
  for (const Row& r : rows) script.push_back(r.script);
  ASSERT_NO_FATAL_FAILURE(StartPeer(script));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.script);
    TQEVCommandCommunicator c(f_Setup);
    // Nothing more comes after the cut line: a short wait is enough.
    c.ConnectionParams().ReadTimeoutTicks = c.AnswerWaitTicks() = 300;
    TQEVChannelCommandAnswer a = fsca_Fake;
    TQEVChannelCommandAnswerList list{"stale"};
    // A cut made by a close gives WSAECONNRESET, and a cut made by the time-out gives
    // WSAETIMEDOUT; in both forms the answer stays NoAnswer.
    const int err = r.list ? c.SendCommandAndGetAnswerList(ChannelLineNetworks(), a, list)
                           : c.SendCommandAndGetAnswer(ChannelLineCarrier(true), a);
    EXPECT_EQ(err, r.error);
    EXPECT_EQ(a, fsca_NoAnswer);
    if (r.list) {
      EXPECT_TRUE(list.empty());
    }
  }
}

TEST_F(ChannelExchange, AListCutByTheClosingPeerIsAReadFailure) {
  // Only one of the three announced lines arrives before the close, and the list must be left
  // empty, never partly filled.
  ASSERT_NO_FATAL_FAILURE(StartPeer({"+3\\r\\na\\r\\n@close"}));
  TQEVChannelCommandAnswer a = fsca_Fake;
  TQEVChannelCommandAnswerList list;
  TQEVCommandCommunicator c(f_Setup);
  EXPECT_EQ(c.SendCommandAndGetAnswerList(ChannelLineList(), a, list), WSAECONNRESET);
  EXPECT_TRUE(list.empty());
}

TEST(ChannelExchangeNoPeer, NobodyListeningIsASocketError) {
  int port = 0;
  {
    test::TLoopbackListener l;
    port = l.Port();
  }
  TQEVCommandChannelParams setup;
  setup.cfg_CmdPort = port;
  setup.cfg_CmdIPVersion = ipver_4;
  TQEVChannelCommandAnswer a = fsca_OK;
  // Both helpers open their own connection, so each must report the refusal as WSAECONNREFUSED.
  EXPECT_EQ(ChannelSendCommand(setup, ChannelLineStop(), a), WSAECONNREFUSED);
  TQEVChannelCommandAnswerList list;
  EXPECT_EQ(ChannelSendCommandList(setup, ChannelLinePid(), a, list), WSAECONNREFUSED);
}

// The client speaks only to a client of its own user: another user's
// listener on the port (one that takes the connection, and one that leaves
// it in its queue) is sent nothing, on either loopback address, and its
// forged answer is never read.
TEST(ChannelExchangeOtherUser, AnotherUsersListenerIsSentNothing) {
  // Making a listener owned by user nobody needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root; this run is not root";
  for (const bool takes : {true, false}) {
    SCOPED_TRACE(takes ? "a listener that takes the connection" : "a listener that leaves it queued");
    // The argument chooses whether the listener accepts the connection or leaves it in its queue;
    // Failure() is empty when it is set up.
    test::TNobodyListener other(takes);
    ASSERT_EQ(other.Failure(), "");
    for (const TListenerIPVersions version : {ipver_4, ipver_6}) {
      for (const bool list : {false, true}) {
        SCOPED_TRACE(std::string(version == ipver_4 ? "IPv4" : "IPv6") + (list ? ", list" : ""));
        TQEVCommandChannelParams setup;
        setup.cfg_CmdPort = other.Port();
        setup.cfg_CmdIPVersion = version;
        TQEVChannelCommandAnswer a = fsca_Fake;
        TQEVChannelCommandAnswerList lines{"stale"};
        std::string refusal;
        const int err = list ? ChannelSendCommandList(setup, ChannelLinePid(), a, lines, &refusal)
                             : ChannelSendCommand(setup, ChannelLineStop(), a, &refusal);
        // The refusal is WSAEACCES with a message naming the port and its owner; the answer stays
        // NoAnswer and the list is emptied.
        EXPECT_EQ(err, WSAEACCES);
        EXPECT_EQ(a, fsca_NoAnswer);
        EXPECT_TRUE(list ? lines.empty() : true);
        // (The loopback name leads where the system's resolver says.)
        EXPECT_EQ(refusal.rfind("port " + other.PortText() + " of ", 0), 0u) << refusal;
        EXPECT_NE(refusal.find(" of user nobody, not by a client of this user: nothing was sent to it"),
                  std::string::npos)
            << refusal;
      }
    }
    // A connection was made at least once, yet not a byte reached the listener.
    EXPECT_GE(other.Connections(), 1);
    EXPECT_EQ(other.BytesReceived(), 0);
  }
}

}  // namespace
}  // namespace qev
