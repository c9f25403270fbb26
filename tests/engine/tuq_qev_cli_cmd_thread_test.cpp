// The command thread with its listener, driven by real clients over
// loopback and a host that stands in for the manager.
#include "engine/tuq_qev_cli_cmd_thread.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <random>
#include <thread>

#include "channel_rig.h"
#include "lib/tuq_convert.h"
#include "net/tuq_qev_hexlen.h"
#include "tests/support/loopback.h"
#include "tests/support/wait_until.h"

namespace qev::test {
namespace {

// A text argument: the hex-coded length and the UTF-8 bytes.
std::string T(const std::string& aUtf8) {
  return EncodeHexLenString(aUtf8);
}

std::string U8(const UnicodeString& aText) {
  return UnicodeStrToUtf8(aText);
}

// What one request line must produce.
struct TRequestCase {
  std::string line;
  // The record the manager gets; nullopt for none.
  std::optional<TQEVCLIManagerQueueCommand> cmd;
  std::function<void(const TSeenRecord&)> checkRecord;
  // The bytes the client reads before the thread is done with the line.
  std::string answer;
  // The log line while command logging is on; empty for none.
  std::string log;
  // The connection stays open for further lines.
  bool staysOpen;
};

auto Fields(int32_t aInt1, bool aBool1, const std::string& aUni1 = "", const std::string& aUni2 = "") {
  return [=](const TSeenRecord& r) {
    EXPECT_EQ(r.Int1, aInt1);
    EXPECT_EQ(r.Bool1, aBool1);
    EXPECT_EQ(U8(r.Uni1), aUni1);
    EXPECT_EQ(U8(r.Uni2), aUni2);
  };
}

const auto kNoCheck = [](const TSeenRecord&) {};

std::vector<TRequestCase> RequestTable() {
  const std::string ok = "+OK\r\n";
  const std::string pid = "+1\r\n" + std::to_string(getpid()) + "\r\n";
  const std::string g = "Got channel command: ";
  return {
      {"00a:01", mqc_ChannelCarrier, Fields(0, true), ok, g + "CarrierOn", true},
      {"00a:00", mqc_ChannelCarrier, Fields(0, false), ok, g + "CarrierOff", true},
      {"00U:" + T("") + T("ID7") + T("Hello there"), mqc_MessageToServerFromChannel,
       [](const TSeenRecord& r) {
         ASSERT_TRUE(r.HasMessage);
         EXPECT_TRUE(r.MsgPrivate);
         EXPECT_EQ(U8(r.MsgTo), "ID7");
         EXPECT_EQ(U8(r.MsgText), "Hello there");
       },
       ok, g + "Private (send private message), to=ID7, text=\"Hello there\"", false},
      {"00U:" + T("") + T("") + T("Hi all"), mqc_MessageToServerFromChannel,
       [](const TSeenRecord& r) {
         ASSERT_TRUE(r.HasMessage);
         EXPECT_FALSE(r.MsgPrivate);
         EXPECT_EQ(U8(r.MsgText), "Hi all");
       },
       ok, g + "Public (send public message), text=\"Hi all\"", false},
      {"00W:" + T("a line for the log"), std::nullopt, kNoCheck, ok, "Got command: LogText", true},
      {"00X:00", std::nullopt, kNoCheck, pid, g + "DPid", true},
      {"00S:" + T("C1") + T("") + T("Net2") + HexLenPrefix(900), mqc_ChannelMoveClient,
       Fields(900, false, "C1", "Net2"), ok, g + "MoveTemp, clientid=C1, time=900", false},
      {"00S:" + T("C1") + T("") + T("Net2"), mqc_ChannelMoveClient, Fields(0, false, "C1", "Net2"), ok,
       g + "Move, clientid=C1", false},
      {"00T:0000", mqc_Disconnect, kNoCheck, ok, g + "Disconnect", true},
      {"00g:00", mqc_ChannelNetworks, kNoCheck, "+2\r\nNet1\r\nNet2\r\n", g + "Get last list of networks(rooms)",
       false},
      {"00h:00", std::nullopt, kNoCheck, ok, g + "Work stop", true},
      {"00h:01", std::nullopt, kNoCheck, ok, g + "Work start", true},
      {"00h:02", mqc_ChannelWorkStatus, kNoCheck, "+1\r\nWork: Started\r\n", g + "Work status", false},
      {"00n:00", mqc_ChannelBuffers, kNoCheck, "+1\r\n750\r\n", g + "Get free audio buffers", false},
      {"00e:41", mqc_ChannelRadioControl, Fields(65, false), ok, g + "PttEnable", true},
      {"00e:81", mqc_ChannelRadioControl, Fields(129, false), ok, g + "PttDisable", true},
      {"00e:42", mqc_ChannelRadioControl, Fields(66, false), ok, g + "CosEnable", true},
      {"00e:82", mqc_ChannelRadioControl, Fields(130, false), ok, g + "CosDisable", true},
      {"00e:43", mqc_ChannelRadioControl, Fields(67, false), ok, g + "RadioEnable", true},
      {"00e:83", mqc_ChannelRadioControl, Fields(131, false), ok, g + "RadioDisable", true},
      {"00e:01", mqc_ChannelRadioControl, Fields(1, false), "+1\r\nPTT: Enabled\r\n", g + "PttStatus", false},
      {"00e:02", mqc_ChannelRadioControl, Fields(2, false), "+1\r\nCOS: Enabled\r\n", g + "CosStatus", false},
      {"00e:03", mqc_ChannelRadioControl, Fields(3, false), "+2\r\nCOS: Enabled\r\nPTT: Enabled\r\n", g + "RadioStatus",
       false},
      {"00f:00", mqc_ChannelNetwork, kNoCheck, "+1\r\nNet1\r\n", g + "Get active network name", false},
      {"00R:00", std::nullopt, kNoCheck, "+1\r\nClient uptime: 1h02m03s / 3723 seconds\r\n", g + "Uptime", true},
      {"00M:00", std::nullopt, kNoCheck, ok, g + "DReopenLog", true},
      {"00L:" + T("") + "0", mqc_ChannelModeTalk, Fields(0, false), ok, g + "TalkDisable", false},
      {"00L:" + T("") + "1", mqc_ChannelModeTalk, Fields(1, false), ok, g + "TalkEnable", false},
      {"00L:" + T("") + "?", mqc_ChannelModeTalk, Fields(-1, false), "+1\r\n1\r\n", g + "TalkStatus", false},
      {"00K:" + T("") + "0", mqc_ChannelModeConn, Fields(0, false), ok, g + "ConnDisable", false},
      {"00K:" + T("") + "1", mqc_ChannelModeConn, Fields(1, false), ok, g + "ConnEnable", false},
      {"00K:" + T("") + "?", mqc_ChannelModeConn, Fields(-1, false), "+1\r\n1\r\n", g + "ConnStatus", false},
      {"00I:" + T("") + T("Net is \xC3\xBC ok"), mqc_ChannelNotice, Fields(0, false, "Net is \xC3\xBC ok"), ok,
       g + "NoticeSet, text=\"Net is \xC3\xBC ok\"", false},
      {"00J:00", mqc_ChannelNotice, Fields(0, false), ok, g + "NoticeClear", false},
      {"00H:" + T("") + T("a@b.c") + "1", mqc_ChannelRightMarkUnmark, Fields(0, true, "a@b.c"), ok,
       g + "RightMark, email=a@b.c", false},
      {"00H:" + T("") + T("a@b.c") + "0", mqc_ChannelRightMarkUnmark, Fields(0, false, "a@b.c"), ok,
       g + "RigthUnmark, email=a@b.c", false},
      {"00G:" + T("") + T("a@b.c") + "1", mqc_ChannelRightAddDel, Fields(0, true, "a@b.c"), ok,
       g + "RightAdd: email=a@b.c", false},
      {"00G:" + T("") + T("a@b.c") + "0", mqc_ChannelRightAddDel, Fields(0, false, "a@b.c"), ok,
       g + "RightDel: email=a@b.c", false},
      {"00F:" + T("") + T("C5") + "1", mqc_ChannelAdminAddDel, Fields(0, true, "C5"), ok, g + "AdminAdd, clientid=C5",
       false},
      {"00F:" + T("") + T("C5") + "0", mqc_ChannelAdminAddDel, Fields(0, false, "C5"), ok, g + "AdminDel, clientid=C5",
       false},
      {"00E:" + T("") + T("600") + T("C9") + "1", mqc_ChannelClientBlockUnblock, Fields(600, true, "C9"), ok,
       g + "BlockTemp, clientid=C9, time=600", false},
      {"00E:" + T("") + T("") + T("C9") + "1", mqc_ChannelClientBlockUnblock, Fields(0, true, "C9"), ok,
       g + "Block, clientid=C9", false},
      {"00E:" + T("") + T("") + T("C9") + "0", mqc_ChannelClientBlockUnblock, Fields(0, false, "C9"), ok,
       g + "Unblock, clientid=C9", false},
      {"00D:" + T("") + T("60") + T("C9") + "1", mqc_ChannelClientMuteUnmute, Fields(60, true, "C9"), ok,
       g + "MuteTemp, clientid=C9, time=60", false},
      {"00D:" + T("") + T("0") + T("C9") + "1", mqc_ChannelClientMuteUnmute, Fields(0, true, "C9"), ok,
       g + "Mute, clientid=C9", false},
      {"00D:" + T("") + T("") + T("C9") + "0", mqc_ChannelClientMuteUnmute, Fields(0, false, "C9"), ok,
       g + "Unmute, clientid=C9", false},
      {"00C:00", mqc_GetListOfClientsToChannel, kNoCheck, "+1\r\n80500600300208C10400\r\n", g + "List", false},
  };
}

class CommandThreadTable : public ::testing::TestWithParam<bool> {};

// Every request word over a real connection, on IPv4 and IPv6: the record
// the manager gets, the answer the client reads, the log line.
TEST_P(CommandThreadTable, EveryRequestProducesItsRecordAnswerAndLogLine) {
  const bool ipv6 = GetParam();
  TChannelRig rig;
  ASSERT_TRUE(rig.WaitListening(4));
  for (const TRequestCase& c : RequestTable()) {
    SCOPED_TRACE(c.line);
    const size_t recordsBefore = rig.Host.RecordCount();
    const size_t linesBefore = rig.Host.Lines().size();
    int fd = rig.Connect(ipv6);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(TChannelRig::SendLine(fd, c.line));
    EXPECT_EQ(TChannelRig::Read(fd, c.answer.size()), c.answer);
    const auto records = rig.Host.Records();
    if (c.cmd) {
      ASSERT_EQ(records.size(), recordsBefore + 1);
      const TSeenRecord& r = records.back();
      EXPECT_EQ(r.Cmd, *c.cmd) << ManagerQueueCommandName(r.Cmd);
      EXPECT_EQ(r.Obj2, rig.Thread.get());
      EXPECT_EQ(r.Int2, rig.Thread->UniqCommand());
      c.checkRecord(r);
    } else {
      EXPECT_EQ(records.size(), recordsBefore);
    }
    const auto lines = rig.Host.Lines();
    ASSERT_GE(lines.size(), linesBefore + 1);
    EXPECT_EQ(U8(lines[linesBefore]), c.log);
    if (c.staysOpen) {
      // A request answered at once leaves room for the next one.
      ASSERT_TRUE(TChannelRig::SendLine(fd, "00h:01"));
      EXPECT_EQ(TChannelRig::Read(fd, 5), "+OK\r\n");
    } else {
      // One request per connection that the manager answers: a further
      // line ends the connection without a word.
      ASSERT_TRUE(TChannelRig::SendLine(fd, "00h:01"));
      std::string rest;
      EXPECT_TRUE(TChannelRig::ReadToEnd(fd, rest));
      EXPECT_EQ(rest, "");
    }
    CloseFd(fd);
    ASSERT_TRUE(WaitUntil([&] { return !rig.Thread->HasCommandConnection(); }));
  }
  // The log text follows its command's own line.
  const auto lines = rig.Host.Lines();
  const auto at = std::find(lines.begin(), lines.end(), u"Got command: LogText");
  ASSERT_NE(at, lines.end());
  ASSERT_NE(at + 1, lines.end());
  EXPECT_EQ(U8(*(at + 1)), "a line for the log");
  const auto modes = rig.Host.WorkModes();
  EXPECT_EQ(std::count(modes.begin(), modes.end(), 0), 1);
  EXPECT_EQ(rig.Host.ReopenLogCalls.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(IPv4AndIPv6, CommandThreadTable, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "IPv6" : "IPv4"; });

TEST(CommandThread, StopRequestAnswersClosesAndAsksTheManagerToEnd) {
  TChannelRig rig;
  ASSERT_TRUE(rig.WaitListening(4));
  int fd = rig.Connect();
  ASSERT_TRUE(TChannelRig::SendLine(fd, "00B:00"));
  std::string data;
  EXPECT_TRUE(TChannelRig::ReadToEnd(fd, data));
  EXPECT_EQ(data, "+OK\r\n");
  EXPECT_EQ(U8(rig.Host.AbortCause()), "STOP COMMAND");
  EXPECT_EQ(U8(rig.Host.Lines().back()), "Got channel command: DStop");
  CloseFd(fd);
}

// Without a radio line that reads it, a carrier request would change
// nothing: it is answered "-NOSUPPORT", the flag is left alone and the
// connection serves on.
TEST(CommandThread, ACarrierRequestThatNoLineReadsIsNotSupported) {
  TChannelRig rig;
  rig.Host.CarrierRead = false;
  ASSERT_TRUE(rig.WaitListening(4));
  int fd = rig.Connect();
  ASSERT_TRUE(TChannelRig::SendLine(fd, "00a:01"));
  ASSERT_TRUE(TChannelRig::SendLine(fd, "00a:00"));
  ASSERT_TRUE(TChannelRig::SendLine(fd, "00h:01"));
  EXPECT_EQ(TChannelRig::Read(fd, 29), "-NOSUPPORT\r\n-NOSUPPORT\r\n+OK\r\n");
  EXPECT_EQ(rig.Host.RecordCount(), 0u);
  CloseFd(fd);
}

// While the audio engine does not answer, a transmission would carry no
// sound: a carrier request fails with "-ERROR" and says why in the log. The
// carrier going off still takes effect, so none is left on.
TEST(CommandThread, ACarrierRequestFailsWhileAudioCannotSend) {
  TChannelRig rig;
  rig.Host.AudioLost = true;
  ASSERT_TRUE(rig.WaitListening(4));
  int fd = rig.Connect();
  ASSERT_TRUE(TChannelRig::SendLine(fd, "00a:01"));
  ASSERT_TRUE(TChannelRig::SendLine(fd, "00a:00"));
  ASSERT_TRUE(TChannelRig::SendLine(fd, "00h:01"));
  EXPECT_EQ(TChannelRig::Read(fd, 21), "-ERROR\r\n-ERROR\r\n+OK\r\n");
  const std::vector<TSeenRecord> seen = rig.Host.Records();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Cmd, mqc_ChannelCarrier);
  EXPECT_FALSE(seen[0].Bool1);
  int failures = 0;
  for (const UnicodeString& l : rig.Host.Lines())
    failures += U8(l) == "ERROR: Carrier request failed: audio is not responding";
  EXPECT_EQ(failures, 2);
  CloseFd(fd);
}

TEST(CommandThread, WithoutCommandLoggingOnlyTheLogTextReachesTheLog) {
  TChannelRig rig;
  rig.Host.LogOn = false;
  ASSERT_TRUE(rig.WaitListening(4));
  int fd = rig.Connect();
  ASSERT_TRUE(TChannelRig::SendLine(fd, "00h:01"));
  ASSERT_TRUE(TChannelRig::SendLine(fd, "00W:" + T("  spaced text  ")));
  EXPECT_EQ(TChannelRig::Read(fd, 10), "+OK\r\n+OK\r\n");
  ASSERT_EQ(rig.Host.Lines().size(), 1u);
  EXPECT_EQ(U8(rig.Host.Lines()[0]), "spaced text");
  CloseFd(fd);
}

// Lines that do not match their request's form are refused: no record, no
// answer, the connection closed.
TEST(CommandThread, MalformedLinesAreRefusedWithoutAWord) {
  const std::vector<std::string> lines = {
      "00C:01",                         // not exactly "00"
      "00C:00x",                        // trailing byte
      "00h:03",                         // no such work request
      "00h:0",                          // shorter than 6
      "00a:02",                         // carrier flag 02
      "00e:44",                         // no such radio action
      "00Z:00",                         // no such request
      std::string("00h:0\0", 6) + "1",  // a NUL
      "00h:\x01"
      "01",                                                // a control byte
      "00L:" + T(""),                                      // flag missing
      "00L:" + T("") + "2",                                // no such flag
      "00L:" + T("x") + "1",                               // network argument not empty
      "00L:" + T("") + "11",                               // more than the flag
      "00F:" + T("") + T("C5"),                            // flag missing
      "00F:" + T("") + T("C5") + "x",                      // not 0 or 1
      "00S:" + T("C1") + T("") + T(""),                    // network empty
      "00S:" + T("") + T("") + T("Net"),                   // client empty
      "00S:" + T("C1") + T("") + T("Net") + "05Z",         // bytes after the time
      "00S:" + T("C1") + T("") + T("Net") + "84FFFFFFFF",  // a negative time
      "00I:" + T("") + T("text") + "1",                    // bytes after the text
      "00E:" + T("") + T("12a") + T("C9") + "1",           // time not decimal
      "00E:" + T("") + T("99999999999") + T("C9") + "1",   // time beyond 32 bits
      "00D:" + T("") + T("3000000000") + T("C9") + "1",    // time beyond a signed 32-bit number
      "00U:" + T("N") + T("") + T("text"),                 // network argument not empty
      "00U:" + T("") + T("") + "03\xC3(x",                 // not UTF-8
      "00U:" + T("") + T("") + "04\xF0\x9F\x98\x80",       // a four-byte sequence
      "00W:" + std::string("90") + "abc",                  // claims 0x90 bytes
      "00W:" + std::string("8F") + "abc",                  // a length prefix of 15 more bytes
      "00h:01\r",                                          // a CR before the line end
      "00h:01\r\r",                                        // two of them
  };
  TChannelRig rig;
  ASSERT_TRUE(rig.WaitListening(4));
  for (const std::string& line : lines) {
    SCOPED_TRACE(testing::PrintToString(line));
    const size_t before = rig.Host.RecordCount();
    int fd = rig.Connect();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(TChannelRig::SendLine(fd, line));
    std::string data;
    EXPECT_TRUE(TChannelRig::ReadToEnd(fd, data));
    EXPECT_EQ(data, "");
    EXPECT_EQ(rig.Host.RecordCount(), before);
    CloseFd(fd);
    ASSERT_TRUE(WaitUntil([&] { return !rig.Thread->HasCommandConnection(); }));
  }
  EXPECT_TRUE(rig.Host.Lines().empty());
}

// A message asked for as private never goes out as public: a receiver that
// is only white space or control characters, in the argument reader's or the
// message unit's own reading, is refused with the argument error word, and
// nothing is sent.
TEST(CommandThread, APrivateMessageWithABlankReceiverIsRefused) {
  const std::vector<std::string> receivers = {
      " ",                         // ASCII blanks, trimmed by the argument reader
      "   ",
      "\t",
      " \t  \t",
      "\xC2\xA0",                  // U+00A0
      "\xC2\x85",                  // U+0085
      "\xE3\x80\x80",              // U+3000
      " \xC2\xA0\t\xC2\x85 ",      // a mix of blanks
      "\x7F",                      // DEL, dropped from the request
      "\xC2\xA0\x7F\xE3\x80\x80",  // both
  };
  TChannelRig rig;
  ASSERT_TRUE(rig.WaitListening(4));
  for (const std::string& to : receivers) {
    SCOPED_TRACE(testing::PrintToString(to));
    int fd = rig.Connect();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(TChannelRig::SendLine(fd, "00U:" + T("") + T(to) + T("for one only")));
    std::string data;
    EXPECT_TRUE(TChannelRig::ReadToEnd(fd, data));
    EXPECT_EQ(data, "-WRONGTEXT\r\n");
    CloseFd(fd);
    ASSERT_TRUE(WaitUntil([&] { return !rig.Thread->HasCommandConnection(); }));
  }
  EXPECT_EQ(rig.Host.RecordCount(), 0u);
  EXPECT_TRUE(rig.Host.Lines().empty());
}

// A connection the thread has refused no longer counts as the open one:
// once its client has the refusal (the argument error word, or the closed
// connection) it is not the channel's connection any more, and the next
// request at once is served, never answered "-BUSY".
TEST(CommandThread, ARefusedConnectionNoLongerHoldsTheChannel) {
  TRigOptions o;
  o.Amplitude = false;
  TChannelRig rig(o);
  ASSERT_TRUE(rig.WaitListening(2));
  const struct {
    std::string line;
    std::string answer;  // read before the check; empty: read to the end
  } refused[] = {
      {"00U:" + T("") + T("\xC2\xA0") + T("x"), "-WRONGTEXT\r\n"},
      {"garbage line", ""},
      {"00a:02", ""},
  };
  for (int round = 0; round < 60; ++round) {
    const auto& r = refused[round % std::size(refused)];
    SCOPED_TRACE(r.line + " round " + std::to_string(round));
    int fd = rig.Connect();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(TChannelRig::SendLine(fd, r.line));
    if (r.answer.empty()) {
      std::string data;
      ASSERT_TRUE(TChannelRig::ReadToEnd(fd, data));
      EXPECT_EQ(data, "");
    } else {
      ASSERT_EQ(TChannelRig::Read(fd, r.answer.size()), r.answer);
    }
    EXPECT_FALSE(rig.Thread->HasCommandConnection());
    int next = rig.Connect();
    ASSERT_GE(next, 0);
    ASSERT_TRUE(TChannelRig::SendLine(next, "00h:01"));
    ASSERT_EQ(TChannelRig::Read(next, 5), "+OK\r\n");
    CloseFd(next);
    CloseFd(fd);
    ASSERT_TRUE(WaitUntil([&] { return !rig.Thread->HasCommandConnection(); }));
  }
}

// Records queued faster than the thread takes them, while no command
// connection is open: the thread takes them all before it sleeps, so a
// connection handed over behind a long row of level samples is served.
TEST(CommandThread, EveryQueuedRecordIsTakenBeforeTheThreadSleeps) {
  TRigOptions o;
  o.Amplitude = false;
  TChannelRig rig(o);
  ASSERT_TRUE(rig.WaitListening(2));
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // Pushed without waking the thread, then one wake-up for them all: a
  // thread that took one batch per wake-up would never reach the connection.
  for (int i = 0; i < 4 * QEV_CHANNEL_QUEUE_BATCH; ++i) {
    auto level = NewManagerQueueRecord(mqc_ChannelAmplitude);
    level->mqr_Int1 = 'C';
    level->mqr_Int2 = i;
    rig.Thread->f_Queue->PushData(std::move(level));
  }
  auto accept = NewManagerQueueRecord(mqc_AcceptPeerCommand);
  accept->mqr_Sock1 = pair[0];
  accept->mqr_Int2 = 77;
  rig.Thread->f_Queue->PushData(std::move(accept));
  rig.Thread->f_Waiter->SetInterrupt();
  EXPECT_TRUE(WaitUntil([&] { return rig.Thread->HasCommandConnection(); }));
  ASSERT_TRUE(TChannelRig::SendLine(pair[1], "00h:01"));
  EXPECT_EQ(ReadSome(pair[1], 5, 5000), "+OK\r\n");
  EXPECT_EQ(rig.Thread->UniqCommand(), 77);
  CloseFd(pair[1]);
}

// While the manager's queue is long the connection's lines wait where they
// are; the time they wait is not counted against the client.
TEST(CommandThread, LinesWaitWhileTheManagerIsBusy) {
  TRigOptions o;
  o.FakeTicks = true;
  o.Amplitude = false;
  TChannelRig rig(o);
  ASSERT_TRUE(rig.WaitListening(2));
  rig.Host.QueueCount = QEV_CHANNEL_MANAGER_BACKLOG;
  int fd = rig.Connect();
  ASSERT_TRUE(rig.WaitCommandConnection());
  ASSERT_TRUE(TChannelRig::SendLine(fd, "00h:01"));
  ASSERT_TRUE(WaitUntil([&] { return rig.Thread->CommandLinesHeld(); }));
  rig.AdvanceTicks(5000);
  EXPECT_EQ(ReadSome(fd, 5, 200), "");
  EXPECT_TRUE(rig.Host.WorkModes().empty());
  rig.Host.QueueCount = QEV_CHANNEL_MANAGER_BACKLOG - 1;
  EXPECT_EQ(TChannelRig::Read(fd, 5), "+OK\r\n");
  // Still open: the next line has Timeout2 from now.
  ASSERT_TRUE(TChannelRig::SendLine(fd, "00h:00"));
  EXPECT_EQ(TChannelRig::Read(fd, 5), "+OK\r\n");
  EXPECT_EQ(rig.Host.WorkModes(), (std::vector<int>{1, 0}));
  CloseFd(fd);
}

TEST(CommandThread, LinesSentTogetherAreAllAnswered) {
  TChannelRig rig;
  ASSERT_TRUE(rig.WaitListening(4));
  int fd = rig.Connect();
  ASSERT_TRUE(WriteAll(fd, "00h:01\r\n00h:01\r\n00X:00\r\n"));
  const std::string pid = "+1\r\n" + std::to_string(getpid()) + "\r\n";
  EXPECT_EQ(TChannelRig::Read(fd, 10 + pid.size()), "+OK\r\n+OK\r\n" + pid);
  CloseFd(fd);
}

TEST(CommandThread, ASecondConnectionGetsBusyAndTheFirstKeepsWorking) {
  TChannelRig rig;
  ASSERT_TRUE(rig.WaitListening(4));
  int first = rig.Connect();
  ASSERT_TRUE(rig.WaitCommandConnection());
  for (bool ipv6 : {false, true}) {
    int second = rig.Connect(ipv6);
    std::string data;
    EXPECT_TRUE(TChannelRig::ReadToEnd(second, data));
    EXPECT_EQ(data, "-BUSY\r\n");
    CloseFd(second);
  }
  ASSERT_TRUE(TChannelRig::SendLine(first, "00h:01"));
  EXPECT_EQ(TChannelRig::Read(first, 5), "+OK\r\n");
  CloseFd(first);
}

}  // namespace
}  // namespace qev::test

namespace qev {
// One pass of the command thread in the test's thread (the thread not started).
struct TQEVCLICommandThreadTestPeer {
  static void Pass(TQEVCLICommandThread& t) { t.Pass(); }
  // The next wait of a pass ends at once.
  static void Interrupt(TQEVCLICommandThread& t) { t.f_Waiter->SetInterrupt(); }
};
}  // namespace qev

namespace qev::test {
namespace {

// The thread is handed a new connection before it has seen that the client
// of the one it holds has read its answer and closed (the order a loaded
// machine gives): that connection has ended and the new one is served, on
// the command port as on the amplitude port. Each pass below has something
// to do, so none of them waits.
TEST(CommandThread, ANewConnectionAfterTheLastOneClosedIsNeverBusy) {
  using PP = TQEVCLICommandThreadTestPeer;
  TTestCommandHost host;
  TQEVCommandChannelParams params;
  TQEVCLICommandThread thread(host, params);
  host.Thread = &thread;
  // The time limits never run out between the passes.
  thread.SetTickSourceForTests([] { return TTuqTick32{1000}; });
  TLoopbackListener listener;
  int uniq = 0;
  auto hand = [&](int aServed, bool aAmplitude) {
    auto r = NewManagerQueueRecord(aAmplitude ? mqc_AcceptPeerAmplitude : mqc_AcceptPeerCommand);
    r->mqr_Sock1 = aServed;
    r->mqr_Int2 = ++uniq;
    thread.ChannelQueuePush(std::move(r));
  };
  auto connect = [&](int& rServed) {
    int fd = ConnectLoopback(listener.Port());
    rServed = listener.Accept();
    return fd;
  };

  int served = -1;
  int first = connect(served);
  ASSERT_GE(first, 0);
  ASSERT_GE(served, 0);
  ASSERT_TRUE(WriteAll(first, "00h:02\r\n"));
  hand(served, false);
  PP::Pass(thread);  // takes the connection
  ASSERT_TRUE(thread.HasCommandConnection());
  PP::Pass(thread);  // takes the request; the host answers at once
  ASSERT_EQ(host.RecordCount(), 1u);
  PP::Pass(thread);  // writes the answer
  EXPECT_EQ(ReadSome(first, 19, 5000), "+1\r\nWork: Started\r\n");
  CloseFd(first);

  int second = connect(served);
  ASSERT_GE(second, 0);
  hand(served, false);
  PP::Pass(thread);  // the new connection, before the end of the old one was seen
  ASSERT_EQ(thread.UniqCommand(), uniq) << ReadSome(second, 7, 1000);
  ASSERT_TRUE(WriteAll(second, "00f:00\r\n"));
  PP::Pass(thread);
  PP::Pass(thread);
  EXPECT_EQ(ReadSome(second, 10, 5000), "+1\r\nNet1\r\n");
  CloseFd(second);

  int level = connect(served);
  ASSERT_GE(level, 0);
  hand(served, true);
  PP::Pass(thread);
  ASSERT_TRUE(thread.HasAmplitudeConnection());
  CloseFd(level);
  level = connect(served);
  ASSERT_GE(level, 0);
  hand(served, true);
  PP::Pass(thread);
  thread.Amplitude('C', 42);
  PP::Pass(thread);
  EXPECT_EQ(ReadSome(level, 5, 5000), "C42\r\n");
  CloseFd(level);
}

// The whole process stops for longer than the connection's time limit (1 s):
// a client whose request came meanwhile is served; one that sent nothing is
// closed once it has been silent for the limit while the thread watched.
TEST(CommandThread, APauseOfTheProcessIsNoSilenceOfTheClient) {
  using PP = TQEVCLICommandThreadTestPeer;
  for (const bool sends : {true, false}) {
    SCOPED_TRACE(sends ? "the request came during the pause" : "nothing came");
    TTestCommandHost host;
    TQEVCommandChannelParams params;
    TQEVCLICommandThread thread(host, params);
    host.Thread = &thread;
    std::atomic<TTuqTick32> now{1000};
    thread.SetTickSourceForTests([&now] { return now.load(); });
    TLoopbackListener listener;
    int fd = ConnectLoopback(listener.Port());
    ASSERT_GE(fd, 0);
    const int served = listener.Accept();
    ASSERT_GE(served, 0);
    auto r = NewManagerQueueRecord(mqc_AcceptPeerCommand);
    r->mqr_Sock1 = served;
    r->mqr_Int2 = 1;
    thread.ChannelQueuePush(std::move(r));
    PP::Pass(thread);  // takes the connection: its time limit starts
    ASSERT_TRUE(thread.HasCommandConnection());
    if (sends) {
      ASSERT_TRUE(WriteAll(fd, "00h:02\r\n"));
    }
    now += 60000;
    if (!sends) PP::Interrupt(thread);
    PP::Pass(thread);
    if (sends) {
      EXPECT_EQ(host.RecordCount(), 1u);
      PP::Pass(thread);  // writes the answer
      EXPECT_EQ(ReadSome(fd, 19, 5000), "+1\r\nWork: Started\r\n");
    } else {
      EXPECT_TRUE(thread.HasCommandConnection());
      TTuqTick32 watched = 0;
      while (thread.HasCommandConnection() && watched < 5000) {
        now += 100;
        watched += 100;
        PP::Interrupt(thread);
        PP::Pass(thread);
      }
      EXPECT_EQ(host.RecordCount(), 0u);
      EXPECT_FALSE(thread.HasCommandConnection());
      EXPECT_GE(watched, 900u);
      EXPECT_LE(watched, 1100u);
    }
    CloseFd(fd);
  }
}

// Connections that send nothing hold the port for everybody else: each is
// closed once its time limit (1 s) has passed while the thread watched, the
// next client is served, and the log gets the first cut at once and the ones
// after it as one count a minute later, not a line each. A client that has
// had its answer and then stays silent is closed without a word.
TEST(CommandThread, SilentConnectionsAreClosedInTimeAndSaidOnceAMinute) {
  using PP = TQEVCLICommandThreadTestPeer;
  TTestCommandHost host;
  host.LogOn = false;  // only the cuts are logged
  TQEVCommandChannelParams params;
  TQEVCLICommandThread thread(host, params);
  host.Thread = &thread;
  std::atomic<TTuqTick32> now{1000};
  thread.SetTickSourceForTests([&now] { return now.load(); });
  TLoopbackListener listener;
  int uniq = 0;
  // A client connects and its connection is taken; aRequest, when given,
  // is sent and served.
  auto connect = [&](const std::string& aRequest) {
    const int fd = ConnectLoopback(listener.Port());
    EXPECT_GE(fd, 0);
    const int served = listener.Accept();
    EXPECT_GE(served, 0);
    auto r = NewManagerQueueRecord(mqc_AcceptPeerCommand);
    r->mqr_Sock1 = served;
    r->mqr_Int2 = ++uniq;
    thread.ChannelQueuePush(std::move(r));
    PP::Pass(thread);
    EXPECT_TRUE(thread.HasCommandConnection());
    if (!aRequest.empty()) {
      const size_t before = host.RecordCount();
      EXPECT_TRUE(WriteAll(fd, aRequest));
      while (host.RecordCount() == before) PP::Pass(thread);
      PP::Pass(thread);  // writes the answer
      EXPECT_EQ(ReadSome(fd, 19, 5000), "+1\r\nWork: Started\r\n");
    }
    return fd;
  };
  // Watches the connection until it is closed; the ms it took.
  auto watchUntilClosed = [&](int aFd) {
    TTuqTick32 watched = 0;
    while (thread.HasCommandConnection() && watched < 10000) {
      now += 100;
      watched += 100;
      PP::Interrupt(thread);
      PP::Pass(thread);
    }
    EXPECT_FALSE(thread.HasCommandConnection());
    EXPECT_EQ(ReadSome(aFd, 1, 5000), "") << "the client is told nothing";
    CloseFd(aFd);
    return watched;
  };
  const std::u16string first = u"Command channel: closed a connection that sent no command in 1 s";

  const TTuqTick32 watched = watchUntilClosed(connect(""));
  EXPECT_GE(watched, 900u);
  EXPECT_LE(watched, 1100u);
  EXPECT_EQ(host.Lines(), std::vector<UnicodeString>{first});

  // A flood of them within the minute: nothing more is logged yet.
  for (int i = 0; i < 5; ++i) watchUntilClosed(connect(""));
  // One that asked and had its answer is no silent peer.
  const int asked = connect("00h:02\r\n");
  EXPECT_LE(watchUntilClosed(asked), 2100u);
  EXPECT_EQ(host.Lines().size(), 1u);

  // The minute ends while nobody is connected: the count is said by itself.
  now += 60000;
  PP::Interrupt(thread);
  PP::Pass(thread);
  EXPECT_EQ(host.Lines(), (std::vector<UnicodeString>{
                              first, u"Command channel: closed 5 connections that sent no command in 1 s"}));
  // And the next client is served as ever.
  int served = connect("00h:02\r\n");
  CloseFd(served);
  EXPECT_EQ(host.Lines().size(), 2u);
}

// A host whose queue goes over its limit as soon as the first request is
// handed over: a flood of server messages keeps the manager busy from then on.
class TFloodedHost : public TTestCommandHost {
 public:
  void SetWorkMode(bool aOn) override {
    TTestCommandHost::SetWorkMode(aOn);
    QueueCount = QEV_CHANNEL_MANAGER_BACKLOG + 36;
  }
};

// Requests one after another while the manager's queue is over its limit:
// the thread holds the connection after answering (its further lines wait
// for the manager), its client reads the answer and closes. That connection
// has ended and the next request is served, never answered "-BUSY"; the
// thread also lets such a connection go in its own pass. Only a client still
// there (waiting, or with a request not yet taken) makes the next one busy.
// Each pass below has something to do, so none of them waits.
TEST(CommandThread, AHeldConnectionWhoseClientHasGoneDoesNotMakeTheNextBusy) {
  using PP = TQEVCLICommandThreadTestPeer;
  TFloodedHost host;
  TQEVCommandChannelParams params;
  TQEVCLICommandThread thread(host, params);
  host.Thread = &thread;
  thread.SetTickSourceForTests([] { return TTuqTick32{1000}; });
  TLoopbackListener listener;
  int uniq = 0;
  // A client sends aRequest; the connection is handed over and taken (one
  // pass), then its request read (a second pass).
  auto connect = [&](const std::string& aRequest) {
    int fd = ConnectLoopback(listener.Port());
    EXPECT_GE(fd, 0);
    int served = listener.Accept();
    EXPECT_GE(served, 0);
    if (!aRequest.empty()) {
      EXPECT_TRUE(WriteAll(fd, aRequest));
    }
    auto r = NewManagerQueueRecord(mqc_AcceptPeerCommand);
    r->mqr_Sock1 = served;
    r->mqr_Int2 = ++uniq;
    thread.ChannelQueuePush(std::move(r));
    PP::Pass(thread);
    if (!aRequest.empty()) PP::Pass(thread);
    return fd;
  };

  // Taken, answered, then held: the manager is flooded from here on.
  int first = connect("00h:01\r\n");
  ASSERT_EQ(ReadSome(first, 5, 5000), "+OK\r\n");
  ASSERT_TRUE(thread.CommandLinesHeld());
  CloseFd(first);
  // The next request, before the thread has looked at the held one again.
  int second = connect("00h:00\r\n");
  ASSERT_EQ(thread.UniqCommand(), uniq) << ReadSome(second, 7, 1000);
  EXPECT_TRUE(thread.CommandLinesHeld());
  EXPECT_EQ(host.WorkModes(), (std::vector<int>{1}));
  // Its line waits for the manager, then is served.
  host.QueueCount = 0;
  PP::Pass(thread);
  EXPECT_EQ(ReadSome(second, 5, 5000), "+OK\r\n");
  EXPECT_EQ(host.WorkModes(), (std::vector<int>{1, 0}));
  CloseFd(second);

  // Held, and its client goes: the thread's own pass lets it go.
  host.QueueCount = 0;
  int third = connect("00h:01\r\n");
  ASSERT_EQ(ReadSome(third, 5, 5000), "+OK\r\n");
  ASSERT_TRUE(thread.CommandLinesHeld());
  CloseFd(third);
  // A record for the thread, so that the pass does not wait once the
  // connection is gone.
  thread.Amplitude('C', 0);
  PP::Pass(thread);
  EXPECT_FALSE(thread.HasCommandConnection());
  EXPECT_EQ(thread.UniqCommand(), -1);

  // A held client still there, and one whose request waits unread behind
  // the hold: each is still served, so the newcomer is busy.
  for (const std::string pending : {"", "00X:00\r\n"}) {
    SCOPED_TRACE("pending \"" + pending + "\"");
    host.QueueCount = 0;
    int held = connect("00h:01\r\n");
    ASSERT_EQ(ReadSome(held, 5, 5000), "+OK\r\n");
    ASSERT_TRUE(thread.CommandLinesHeld());
    const int32_t heldUniq = thread.UniqCommand();
    if (!pending.empty()) {
      ASSERT_TRUE(WriteAll(held, pending));
      ::shutdown(held, SHUT_WR);
    }
    int late = connect("");
    EXPECT_EQ(ReadSome(late, 7, 5000), "-BUSY\r\n");
    EXPECT_EQ(thread.UniqCommand(), heldUniq);
    CloseFd(late);
    // The manager has room again: the held client's request is served, and
    // its end closes the connection.
    if (pending.empty()) CloseFd(held);
    host.QueueCount = 0;
    thread.Amplitude('C', 0);
    PP::Pass(thread);
    if (!pending.empty()) {
      EXPECT_EQ(ReadSome(held, 4, 5000), "+1\r\n");
    }
    CloseFd(held);
    EXPECT_FALSE(thread.HasCommandConnection());
  }
}

// Requests sent one after another without waiting, then a line the thread
// refuses (a NUL byte, a line beyond the limit) and more behind it: every
// answer written before the refusal reaches the client, then the connection
// ends cleanly, never reset. The client reads slowly (a small receive
// buffer), so answers still wait in the thread's socket when it closes.
TEST(CommandThread, AnswersToPipelinedRequestsSurviveARefusedLine) {
  TRigOptions o;
  o.Amplitude = false;
  TChannelRig rig(o);
  ASSERT_TRUE(rig.WaitListening(2));
  const int kRequests = 200;
  std::string requests;
  for (int i = 0; i < kRequests; ++i) requests += "00R:00\r\n";
  // More than the thread reads ahead, less than it drains.
  std::string afterLines;
  for (int i = 0; i < 750; ++i) afterLines += "00h:01\r\n";
  const struct {
    const char* name;
    std::string bad;
  } cases[] = {
      {"NUL byte", std::string("00h:\0" "1\r\n", 8)},
      {"oversize line", "00W:" + std::string(QEV_CHANNEL_MAX_LINE + 100, 'A') + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    const int small = 2048;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(rig.CommandPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_TRUE(WriteAll(fd, requests + c.bad + afterLines));
    std::string data;
    bool clean = false;
    char buf[4096];
    while (WaitReadable(fd)) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        clean = n == 0;
        break;
      }
      data.append(buf, static_cast<size_t>(n));
    }
    EXPECT_TRUE(clean) << "the connection was reset";
    int answers = 0;
    for (size_t pos = 0; (pos = data.find("+1\r\nClient uptime: ", pos)) != std::string::npos; ++pos) ++answers;
    EXPECT_EQ(answers, kRequests);
    EXPECT_TRUE(rig.Host.WorkModes().empty());
    CloseFd(fd);
    ASSERT_TRUE(WaitUntil([&] { return !rig.Thread->HasCommandConnection(); }));
  }
}

TEST(CommandThread, TheAmplitudePortCarriesLevelsToOneListener) {
  TChannelRig rig;
  ASSERT_TRUE(rig.WaitListening(4));
  int amp = rig.Connect(false, true);
  ASSERT_TRUE(WaitUntil([&] { return rig.Thread->HasAmplitudeConnection(); }));
  int second = rig.Connect(true, true);
  std::string data;
  EXPECT_TRUE(TChannelRig::ReadToEnd(second, data));
  EXPECT_EQ(data, "-BUSY\r\n");
  CloseFd(second);
  rig.Thread->Amplitude('C', 1234);
  rig.Thread->Amplitude('P', -1);
  EXPECT_EQ(TChannelRig::Read(amp, 12), "C1234\r\nP-1\r\n");
  // Anything the listener says ends its connection.
  ASSERT_TRUE(WriteAll(amp, "x"));
  data.clear();
  EXPECT_TRUE(TChannelRig::ReadToEnd(amp, data));
  EXPECT_EQ(data, "");
  CloseFd(amp);
  ASSERT_TRUE(WaitUntil([&] { return !rig.Thread->HasAmplitudeConnection(); }));
}

// ---------------------------------------------------------------------------
// Time-outs, driven by the fake clock

TEST(CommandThread, NoFirstLineWithinTimeout1ClosesTheConnection) {
  TRigOptions o;
  o.FakeTicks = true;
  TChannelRig rig(o);
  ASSERT_TRUE(rig.WaitListening(4));
  int fd = rig.Connect();
  ASSERT_TRUE(rig.WaitCommandConnection());
  rig.AdvanceTicks(999);
  // Still open one millisecond before the limit.
  ASSERT_TRUE(TChannelRig::SendLine(fd, "00h:01"));
  EXPECT_EQ(TChannelRig::Read(fd, 5), "+OK\r\n");
  CloseFd(fd);
  ASSERT_TRUE(WaitUntil([&] { return !rig.Thread->HasCommandConnection(); }));

  fd = rig.Connect();
  ASSERT_TRUE(rig.WaitCommandConnection());
  rig.AdvanceTicks(1000);
  std::string data;
  EXPECT_TRUE(TChannelRig::ReadToEnd(fd, data));
  EXPECT_EQ(data, "");
  CloseFd(fd);
}

TEST(CommandThread, AfterALineTheNextMustComeWithinTimeout2) {
  TRigOptions o;
  o.FakeTicks = true;
  TChannelRig rig(o);
  ASSERT_TRUE(rig.WaitListening(4));
  int fd = rig.Connect();
  ASSERT_TRUE(rig.WaitCommandConnection());
  ASSERT_TRUE(TChannelRig::SendLine(fd, "00h:01"));
  EXPECT_EQ(TChannelRig::Read(fd, 5), "+OK\r\n");
  rig.AdvanceTicks(1999);
  ASSERT_TRUE(TChannelRig::SendLine(fd, "00h:00"));
  EXPECT_EQ(TChannelRig::Read(fd, 5), "+OK\r\n");
  rig.AdvanceTicks(2000);
  std::string data;
  EXPECT_TRUE(TChannelRig::ReadToEnd(fd, data));
  EXPECT_EQ(data, "");
  CloseFd(fd);
}

// A list answer slower than Timeout2: the connection goes first, and the
// late answer finds nothing to answer, not even the next connection.
TEST(CommandThread, ALateAnswerIsDroppedAndLeavesTheNextConnectionAlone) {
  TRigOptions o;
  o.FakeTicks = true;
  TChannelRig rig(o);
  rig.Host.AutoAnswer = false;
  ASSERT_TRUE(rig.WaitListening(4));
  int fd = rig.Connect();
  ASSERT_TRUE(rig.WaitCommandConnection());
  ASSERT_TRUE(TChannelRig::SendLine(fd, "00C:00"));
  ASSERT_TRUE(WaitUntil([&] { return rig.Host.RecordCount() == 1; }));
  const TSeenRecord request = rig.Host.Records()[0];
  rig.AdvanceTicks(2000);
  std::string data;
  EXPECT_TRUE(TChannelRig::ReadToEnd(fd, data));
  EXPECT_EQ(data, "");
  CloseFd(fd);
  ASSERT_TRUE(WaitUntil([&] { return !rig.Thread->HasCommandConnection(); }));

  int next = rig.Connect();
  ASSERT_TRUE(rig.WaitCommandConnection());
  rig.Thread->AnswerWithCode(fsca_OK, request.Int2);
  auto text = NewManagerQueueRecord(mqc_AnswerToChannelWithText);
  text->mqr_Raw1 = "+0\r\n";
  text->mqr_Obj2 = rig.Thread.get();
  text->mqr_Int2 = request.Int2;
  rig.Thread->ChannelQueuePush(std::move(text));
  ASSERT_TRUE(TChannelRig::SendLine(next, "00h:01"));
  EXPECT_EQ(TChannelRig::Read(next, 5), "+OK\r\n");
  CloseFd(next);
  for (const TSeenRecord& r : rig.Host.Records()) EXPECT_NE(r.Cmd, mqc_ChannelThreadError);
}

TEST(CommandThread, ASecondRequestWhileWaitingClosesTheConnection) {
  TChannelRig rig;
  rig.Host.AutoAnswer = false;
  ASSERT_TRUE(rig.WaitListening(4));
  int fd = rig.Connect();
  ASSERT_TRUE(TChannelRig::SendLine(fd, "00C:00"));
  ASSERT_TRUE(WaitUntil([&] { return rig.Host.RecordCount() == 1; }));
  const TSeenRecord request = rig.Host.Records()[0];
  ASSERT_TRUE(TChannelRig::SendLine(fd, "00C:00"));
  std::string data;
  EXPECT_TRUE(TChannelRig::ReadToEnd(fd, data));
  EXPECT_EQ(data, "");
  EXPECT_EQ(rig.Host.RecordCount(), 1u);
  CloseFd(fd);
  ASSERT_TRUE(WaitUntil([&] { return !rig.Thread->HasCommandConnection(); }));
  rig.Host.Answer(request);
  EXPECT_EQ(rig.Host.RecordCount(), 1u);
}

// The answer codes without a word write nothing; every other code writes its
// word.
TEST(CommandThread, AnswerCodesWriteTheirWords) {
  TChannelRig rig;
  rig.Host.AutoAnswer = false;
  ASSERT_TRUE(rig.WaitListening(4));
  for (int code = 0; code < QEVChannelCommandAnswerCount; ++code) {
    const std::string word = QEVChannelCommandAnswerLines[static_cast<size_t>(code)];
    if (word.empty()) continue;
    SCOPED_TRACE(word);
    const size_t seen = rig.Host.RecordCount();
    int fd = rig.Connect();
    ASSERT_TRUE(TChannelRig::SendLine(fd, "00f:00"));
    // The request's own record, answered with its own id: the one before
    // it belonged to the connection that has gone.
    ASSERT_TRUE(WaitUntil([&] { return rig.Host.RecordCount() > seen; }));
    rig.Thread->AnswerWithCode(static_cast<TQEVChannelCommandAnswer>(code), rig.Host.Records().back().Int2);
    EXPECT_EQ(TChannelRig::Read(fd, word.size()), word);
    CloseFd(fd);
    ASSERT_TRUE(WaitUntil([&] { return !rig.Thread->HasCommandConnection(); }));
    EXPECT_EQ(rig.Thread->UniqCommand(), -1);
  }
}

// A text answer whose content would split into further lines is refused as
// a whole, so nothing inside it can pass for an answer line.
TEST(CommandThread, AnswerTextsThatCouldBeSplitAreRefused) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"+1\r\nNet1\r\n", "+1\r\nNet1\r\n"},
      {"+1\r\nNet\tTab\r\n", "+1\r\nNet\tTab\r\n"},
      {"+0\r\n", "+0\r\n"},
      {"-NOTCONNECTED\r\n", "-NOTCONNECTED\r\n"},
      {"+1\r\nNet1\r\n+OK\r\n", "-ERROR\r\n"},
      {"+1\r\nNet\rX\r\n", "-ERROR\r\n"},
      {"+1\r\nNet\nX\r\n", "-ERROR\r\n"},
      {"+2\r\nNet1\r\n", "-ERROR\r\n"},
      {"+1\r\nNet1", "-ERROR\r\n"},
      {"+99999999\r\n", "-ERROR\r\n"},
      {"hello\r\n", "-ERROR\r\n"},
  };
  TChannelRig rig;
  ASSERT_TRUE(rig.WaitListening(4));
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    rig.Host.AnswerText = [t = text](const TSeenRecord&) { return t; };
    int fd = rig.Connect();
    ASSERT_TRUE(TChannelRig::SendLine(fd, "00g:00"));
    EXPECT_EQ(TChannelRig::Read(fd, expected.size()), expected);
    CloseFd(fd);
    ASSERT_TRUE(WaitUntil([&] { return !rig.Thread->HasCommandConnection(); }));
  }
}

TEST(CommandThread, AnAnswerOutsideWaitIsReportedAndBothConnectionsClose) {
  TChannelRig rig;
  ASSERT_TRUE(rig.WaitListening(4));
  int amp = rig.Connect(false, true);
  int fd = rig.Connect();
  ASSERT_TRUE(WaitUntil([&] { return rig.Thread->HasAmplitudeConnection() && rig.Thread->HasCommandConnection(); }));
  rig.Thread->AnswerWithCode(fsca_OK, rig.Thread->UniqCommand());
  std::string data;
  EXPECT_TRUE(TChannelRig::ReadToEnd(fd, data));
  EXPECT_TRUE(TChannelRig::ReadToEnd(amp, data));
  EXPECT_EQ(data, "");
  ASSERT_TRUE(WaitUntil([&] {
    for (const TSeenRecord& r : rig.Host.Records())
      if (r.Cmd == mqc_ChannelThreadError) return true;
    return false;
  }));
  for (const TSeenRecord& r : rig.Host.Records())
    if (r.Cmd == mqc_ChannelThreadError) {
      EXPECT_EQ(U8(r.Uni1), "EQEVCommandThreadError: Got answer not on WAIT stage");
    }
  CloseFd(fd);
  CloseFd(amp);
  // The thread serves on.
  fd = rig.Connect();
  ASSERT_TRUE(TChannelRig::SendLine(fd, "00h:01"));
  EXPECT_EQ(TChannelRig::Read(fd, 5), "+OK\r\n");
  CloseFd(fd);
}

TEST(CommandThread, TheEndOfTheThreadIsReportedToTheManager) {
  TRigOptions o;
  o.Amplitude = false;
  TChannelRig rig(o);
  ASSERT_TRUE(rig.WaitListening(2));
  rig.Thread->RequestStop();
  ASSERT_TRUE(rig.Thread->Join(kJoinLimitMs));
  EXPECT_TRUE(rig.Thread->CommandThreadIsStopped());
  const auto records = rig.Host.Records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().Cmd, mqc_ChannelThreadTerminated);
  EXPECT_EQ(records.back().Obj2, rig.Thread.get());
}

// A client that fires many lines and resets the connection without reading
// makes the thread write to a dead peer: the process must live on.
TEST(CommandThread, WritingToAResetPeerDoesNotEndTheProcess) {
  TChannelRig rig;
  ASSERT_TRUE(rig.WaitListening(4));
  for (int round = 0; round < 5; ++round) {
    int fd = rig.Connect();
    std::string many;
    for (int i = 0; i < 300; ++i) many += "00X:00\r\n";
    ASSERT_TRUE(WriteAll(fd, many));
    const linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    CloseFd(fd);
    ASSERT_TRUE(WaitUntil([&] { return !rig.Thread->HasCommandConnection(); }));
  }
  // A reset connection may still be taken down when the next one arrives, and that one is then
  // told the channel is busy; the thread must serve a later one.
  std::string answer;
  EXPECT_TRUE(WaitUntil([&] {
    int fd = rig.Connect();
    answer = TChannelRig::SendLine(fd, "00h:01") ? TChannelRig::Read(fd, 5) : std::string("(send failed)");
    CloseFd(fd);
    return answer != "-BUSY";
  }));
  EXPECT_EQ(answer, "+OK\r\n");
}

}  // namespace
}  // namespace qev::test
