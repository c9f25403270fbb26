// What a hostile server or one misbehaving member can send again and again
// at full speed, against `Ovicon run` as a process: the owner's requests on
// the command channel are answered during the flood, the engine's queue
// stays bounded (what it held at most, from the run's last lines), the log
// grows by its budget and says what it held back, and the link stays the
// one it was (no session is ended for another member's doing).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "net/tuq_qev_qflat.h"
#include "tests/console/ovicon_run_fixture.h"

namespace qev::test {
namespace {

// The log's bound for what a remote party drives (the event budget: a burst
// and a rate), and the lines of a run that are not the flood's.
constexpr double kEventBurst = 16 * 1024, kEventRate = 1024, kOwnLines = 48 * 1024;
// Most reports the engine's queue may hold: each kind that a server can
// repeat waits once; what is left are the steps of one session and the
// sound engine's level reports.
constexpr int kQueueBound = 64;

std::string Repeat(const std::string& aHex, int aTimes) {
  std::string s;
  for (int i = 0; i < aTimes; ++i) s += aHex;
  return s;
}

// A sound packet of speaker index 2 (member "42"): 2 bytes of index, five
// GSM blocks of silence (200 ms).
const std::string kSoundPacket = "020002" + Repeat("00", 325);
constexpr int kSoundPacketBlocks = 5;
// The same of index 3 (member "77") and of index 1 (member "17").
const std::string kSoundPacket3 = "020003" + Repeat("00", 325);
const std::string kSoundPacket1 = "020001" + Repeat("00", 325);
// The talk end (a keep-alive ends a reception).
const std::string kTalkEnd = "00";

const std::string kThreeClients =
    R"({"op":"clients3","clients":[{"status":"80","fields":[["8","17"],["2","LA1TST, Tester"],["5","NO"]]},)"
    R"({"status":"80","fields":[["8","42"],["2","R1ABC, Ivan"],["6","Moscow"],["5","RU"]]},)"
    R"({"status":"80","fields":[["8","77"],["2","SP9XYZ, Ewa"],["5","PL"]]}]})";

// After a keying flood: member 17 talks 1 s at real time.
const std::string kRealTalk = R"({"op":"repeat","count":5,"steps":[{"op":"send","hex":")" + kSoundPacket1 +
                              R"("},{"op":"sleep","ms":200}]},{"op":"send","hex":")" + kTalkEnd + R"("})";
const char* const kRealTalkLine = "RX is started: LA1TST, Tester";

struct TFlood {
  const char* Name;
  std::string Before;    // steps before the flood
  std::string Unit;      // "blast": one unit of bytes; empty for the storm
  int Members;           // what `list` answers
  std::string Repeated;  // the log line the flood would repeat (its start)
  int PerUnit = 1;       // such lines a unit can make at most
  std::string After;     // steps after the flood's end marker (a talk)
};

void PrintTo(const TFlood& aFlood, std::ostream* aOut) {
  *aOut << aFlood.Name;
}

std::string PrintName(const ::testing::TestParamInfo<TFlood>& aInfo) {
  return aInfo.param.Name;
}

const std::vector<TFlood>& Floods() {
  static const std::vector<TFlood> floods = {
      {"EmptyBlockLists", kTwoClients, "08300D0A", 2, "Blocked clients: 0", 1, ""},
      {"NetworkLists", kTwoClients, "05310D0A4D61696E0D0A", 2, "Networks: 1", 1, ""},
      {"Notices", kTwoClients, "0B300D0A", 2, "Notices: 0", 1, ""},
      {"Modes", kTwoClients, "0A320D0A300D0A300D0A", 2, "Modes: 2", 1, ""},
      // One member faster than real time.
      {"FastSound", kTwoClients, kSoundPacket, 2, "RX is started", 1, ""},
      // One member keying up and down: talk start, one packet, talk end;
      // a real talk follows.
      {"KeyFlips", kTwoClients, kSoundPacket + kTalkEnd, 2, "RX is started", 1, kRealTalk},
      // Two members keying up and down in turn (each reception is said).
      {"KeyFlipsInTurn", kThreeClients, kSoundPacket + kTalkEnd + kSoundPacket3 + kTalkEnd, 3, "RX is started", 2,
       kRealTalk},
      // Members joining and leaving a large list.
      {"ChangeStorm", R"({"op":"clients3","generate":2000})", "", 2000, "Clients: 2000", 2, ""},
  };
  return floods;
}

class OviconFlood : public OviconRun, public ::testing::WithParamInterface<TFlood> {
 protected:
  std::vector<std::string> Records() const { return f_Server.RecordedLines(); }
  bool ServerSaid(const std::string& aPrefix) {
    return WaitUntil(
        [&] {
          for (const std::string& l : Records())
            if (l.rfind(aPrefix, 0) == 0) return true;
          return false;
        },
        std::chrono::seconds(120));
  }
  int64_t ServerCount(const std::string& aWord) {
    const std::regex r(aWord + R"( (\d+) \d+)");
    std::smatch m;
    for (const std::string& l : Records())
      if (std::regex_match(l, m, r)) return std::stoll(m[1]);
    return -1;
  }
};

TEST_P(OviconFlood, TheOwnerIsAnsweredAndEverythingStaysBounded) {
  const TFlood& f = GetParam();
  const std::string stop = f_Dir.File("stop.flood");
  const std::string flood =
      f.Unit.empty() ? R"({"op":"storm","size":2000,"until_file":")" + stop + R"(","seconds":120,"sndbuf":16384})"
                     : R"({"op":"blast","hex":")" + f.Unit + R"(","until_file":")" + stop + R"(","seconds":120,"sndbuf":16384})";
  ASSERT_NO_FATAL_FAILURE(StartServer(
      {Connection(f.Before + "," + flood + R"(,{"op":"message","sender":"42","lines":["the end"],"flag":"A"})" +
                  (f.After.empty() ? "" : "," + f.After))}));
  Set("System.LogClientList", "NUMBER");
  const auto start = std::chrono::steady_clock::now();
  StartClient();
  ASSERT_TRUE(WaitLoggedIn()) << Log();
  ASSERT_TRUE(ServerSaid(f.Unit.empty() ? "STORMING" : "BLASTING")) << Log();

  // The owner's requests while the flood goes on: each answered at once
  // (the command client gives up after its own time-out).
  const TOviconResult list = Remote({"list"});
  EXPECT_EQ(list.ExitCode, 0) << list.Err;
  // A storm's join may be in before its leave.
  const int members = static_cast<int>(list.OutLines().size());
  EXPECT_TRUE(members == f.Members || (f.Unit.empty() && members == f.Members + 1)) << members << list.Err;
  const TOviconResult networks = Remote({"networks"});
  EXPECT_EQ(networks.ExitCode, 0) << networks.Err;
  EXPECT_FALSE(networks.OutLines().empty()) << networks.Err;
  EXPECT_LT(ServerCount(f.Unit.empty() ? "STORM" : "BLAST"), 0) << "the flood ended before the requests";

  WriteWholeFile(stop, "");
  ASSERT_TRUE(ServerSaid(f.Unit.empty() ? "STORM " : "BLAST ")) << Log();
  ASSERT_TRUE(WaitLog("> the end")) << Log().substr(0, 8192);
  if (!f.After.empty()) {
    // The talk after the flood is played and ends, behind no backlog.
    ASSERT_TRUE(WaitUntil(
        [&] {
          const std::string l = Log();
          const size_t talk = l.find(kRealTalkLine);
          return talk != std::string::npos && l.find("RX is stopped", talk) != std::string::npos;
        },
        std::chrono::seconds(60)))
        << Log().substr(0, 16384);
  }
  const int64_t sent = ServerCount(f.Unit.empty() ? "STORM" : "BLAST");
  const TOviconEnd end = Stop(SIGINT);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(end.ExitCode, 0) << end.Err;
  ExpectWholeLines();
  const std::string log = Log();
  const std::vector<std::string> t = Texts(log);
  std::string summary;  // the log without the flood's own lines
  int repeated = 0;
  for (const std::string& l : t) {
    if (l.rfind(f.Repeated, 0) == 0) {
      ++repeated;
      continue;
    }
    if (summary.size() < 16384) summary += l + "\n";
  }
  EXPECT_GT(sent, 0);
  EXPECT_GE(repeated, 1) << summary;
  // One link all along.
  int links = 0;
  for (const std::string& l : Records()) links += l.rfind("CONN ", 0) == 0;
  EXPECT_EQ(links, 1) << summary;
  EXPECT_EQ(log.find("Command queue overflowed"), std::string::npos);
  // No error, but a sound library that starts slowly on a loaded machine
  // (said, then waited for).
  for (const std::string& l : t) {
    if (l.rfind("ERROR: AUDIO: Sound library start: timeout: ", 0) == 0) continue;
    EXPECT_EQ(l.find("ERROR"), std::string::npos) << l;
  }
  // What was held back is said: the lines logged and held back never exceed
  // what came, and past the budget the rest is counted.
  const std::regex heldBack(R"((\d+) log lines held back: events came faster than the log takes them)");
  int64_t held = 0;
  std::smatch m;
  for (const std::string& l : t)
    if (std::regex_match(l, m, heldBack)) held += std::stoll(m[1]);
  EXPECT_LE(repeated + held, f.PerUnit * sent + 16) << summary;
  EXPECT_LT(static_cast<double>(log.size()), kEventBurst + kEventRate * seconds + kOwnLines)
      << "in " << seconds << " s: " << summary;
  // The engine's queue held a bounded number of records however many came.
  const std::regex queue(R"(Engine queue: at most (\d+) requests of the owner and (\d+) reports waited; (\d+) .*)");
  bool said = false;
  for (const std::string& l : t)
    if (std::regex_match(l, m, queue)) {
      said = true;
      EXPECT_LE(std::stoi(m[1]), 8) << l;
      EXPECT_LE(std::stoi(m[2]), kQueueBound) << l;
    }
  EXPECT_TRUE(said) << summary;
  if (f.After.empty()) return;
  // Once the server has ended the flood (its end marker read), what is
  // still played of it is the sound of the one playing, of the start the
  // manager holds, and of whole receptions waiting up to the queue's bound;
  // the stale ones are dropped whole and said with a count. (A member's
  // receptions played in a row are said once: the count is exact for two
  // members in turn, a floor for one.)
  size_t endAt = t.size(), talkAt = t.size();
  int afterEnd = 0, droppedSaid = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if (endAt == t.size() && t[i].find("> the end") != std::string::npos) endAt = i;
    if (t[i].rfind(kRealTalkLine, 0) == 0) {
      talkAt = i;
      break;
    }
    if (endAt < i && t[i].rfind("RX is started: ", 0) == 0) ++afterEnd;
    droppedSaid += t[i].find(" receptions dropped: they came faster than they are played") != std::string::npos;
  }
  ASSERT_LT(endAt, talkAt) << summary;
  EXPECT_LE(afterEnd * kSoundPacketBlocks, kRxWaitingSoundMaxBlocks + 2 * kSoundPacketBlocks)
      << afterEnd << " flood receptions played after the end: " << summary;
  EXPECT_GE(droppedSaid, 1) << summary;
  EXPECT_LE(droppedSaid, seconds + 2) << "said once a second at most: " << summary;
}

INSTANTIATE_TEST_SUITE_P(Floods, OviconFlood, ::testing::ValuesIn(Floods()), PrintName);

}  // namespace
}  // namespace qev::test
