// What a server or its members can make `Ovicon run` write to its log is
// bounded, and what was held back is said: a flood of messages, a client
// list that changes again and again. The bounds are checked in bytes against
// the time the run took, never against a time the test expects.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "tests/console/ovicon_run_fixture.h"

namespace qev::test {
namespace {

// The log's bounds: bytes in a burst and per second (messages, lists).
constexpr double kMessageBurst = 64 * 1024, kMessageRate = 2 * 1024;
constexpr double kListBurst = 512 * 1024, kListRate = 8 * 1024;

double SecondsSince(std::chrono::steady_clock::time_point aStart) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - aStart).count();
}

// The counts that lines matching aPattern (its first group a number) hold, summed.
int64_t SumOf(const std::vector<std::string>& aTexts, const std::regex& aPattern) {
  int64_t n = 0;
  std::smatch m;
  for (const std::string& t : aTexts)
    if (std::regex_match(t, m, aPattern)) n += std::stoll(m[1]);
  return n;
}

int CountStarting(const std::vector<std::string>& aTexts, const std::string& aPrefix) {
  int n = 0;
  for (const std::string& t : aTexts) n += t.rfind(aPrefix, 0) == 0;
  return n;
}

TEST_F(OviconRun, AMessageFloodLeavesABoundedLogThatSaysWhatItDropped) {
  constexpr int kMessages = 4000;
  const std::string filler(400, 'x');
  const std::string flood = std::string(kTwoClients) + R"(,{"op":"repeat","count":)" + std::to_string(kMessages) +
                            R"(,"steps":[{"op":"message","sender":"42","lines":["flood {n} )" + filler +
                            R"("],"flag":"A"}]})";
  ASSERT_NO_FATAL_FAILURE(StartServer({Connection(flood)}));
  Set("Message.LoopProtection", "no");
  const auto start = std::chrono::steady_clock::now();
  StartClient();
  const std::regex notLogged(R"((\d+) messages not logged: they came faster than the log takes messages)");
  // Messages the receive queue let go under the flood, said as such.
  const std::regex dropped(R"((\d+) messages dropped)");
  // Each message is logged, counted as not logged, or counted as dropped.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::vector<std::string> t = Texts(Log());
        return CountStarting(t, "> flood ") + SumOf(t, notLogged) + SumOf(t, dropped) == kMessages;
      },
      std::chrono::seconds(120)))
      << "logged " << CountStarting(Texts(Log()), "> flood ") << ", said not logged "
      << SumOf(Texts(Log()), notLogged) << ", said dropped " << SumOf(Texts(Log()), dropped);
  const TOviconEnd end = Stop(SIGINT);
  const double seconds = SecondsSince(start);
  EXPECT_EQ(end.ExitCode, 0) << end.Err;
  ExpectWholeLines();
  const std::string log = Log();
  const std::vector<std::string> t = Texts(log);
  EXPECT_GE(SumOf(t, notLogged), 1);
  EXPECT_EQ(CountStarting(t, "> flood "), Count(t, "Public message from: R1ABC, Ivan; Moscow; ; ; RU; 42"));
  // Everything would have been some 1.8 MB; the rest of the log is a few KB.
  const double bound = kMessageBurst + kMessageRate * seconds + 32 * 1024;
  EXPECT_LT(static_cast<double>(log.size()), bound) << "in " << seconds << " s";
}

TEST_F(OviconRun, AClientListThatKeepsChangingIsLoggedBoundedAndTheRestCounted) {
  constexpr int kMembers = 1000;
  constexpr int kChangePairs = 50;
  std::string clients;
  for (int i = 0; i < kMembers; ++i)
    clients += std::string(i ? "," : "") + R"({"status":"80","fields":[["8",")" + std::to_string(1000 + i) +
               R"("],["2","MEMBER)" + std::to_string(i) + R"("]]})";
  const std::string steps = R"({"op":"clients3","clients":[)" + clients + R"(]},{"op":"repeat","count":)" +
                            std::to_string(kChangePairs) +
                            R"(,"steps":[{"op":"delta","lines":[{"index":0,"cmd":"*","status":"88"}]},)"
                            R"({"op":"delta","lines":[{"index":0,"cmd":"*","status":"80"}]}]},)"
                            R"({"op":"message","sender":"1001","lines":["the end"],"flag":"A"})";
  ASSERT_NO_FATAL_FAILURE(StartServer({Connection(steps)}));
  Set("System.LogClientList", "ID");
  const auto start = std::chrono::steady_clock::now();
  StartClient();
  ASSERT_TRUE(WaitLog("> the end")) << Log().substr(0, 4096);
  const TOviconEnd end = Stop(SIGINT);
  const double seconds = SecondsSince(start);
  EXPECT_EQ(end.ExitCode, 0) << end.Err;
  ExpectWholeLines();
  const std::string log = Log();
  const std::vector<std::string> t = Texts(log);
  // Each change was logged in full or counted (changes that come together
  // may reach the log as one); each time the list was held back ends with
  // one note, and a list logged after a note is the latest one, not a change
  // of its own.
  const std::string full = "Clients: " + std::to_string(kMembers);
  const std::regex held(R"(Client list: (\d+) changes not logged in full.*)");
  const int64_t counted = SumOf(t, held);
  int notes = 0;
  for (const std::string& l : t) notes += std::regex_match(l, held);
  // A list that came back to the one logged last (a change and its undoing
  // reaching the client together) is counted as sent again.
  const int64_t again = SumOf(t, std::regex(R"(Client list: (\d+) more with \d+ clients not logged: as the list logged last .*)"));
  int latest = 0;
  for (const std::string& l : t) latest += l.rfind("Client list: ", 0) == 0 && l.find("; the latest list:") != l.npos;
  std::string summary;
  for (const std::string& l : t)
    if (l.rfind("Client: ", 0) != 0) summary += l + "\n";
  // How many changes reach the client apart depends on its speed (changes
  // that come together are one), so whether a list was held back is not
  // asked; what was held back is accounted for, and the bytes are bounded.
  EXPECT_EQ(CountStarting(t, full + ": the list changes faster than the log takes it"), notes) << summary;
  EXPECT_LE(Count(t, full) - latest + counted + again, 1 + 2 * kChangePairs) << summary;
  // Every list in full would have been some 5 MB.
  const double bound = kListBurst + kListRate * seconds + 96 * 1024;
  EXPECT_LT(static_cast<double>(log.size()), bound) << "in " << seconds << " s";
}


// A client list logging mode and what it says of the lists it counts.
struct TListMode {
  const char* Mode;    // LogClientList
  const char* Reason;  // the end of the note on lists not logged, as a pattern
};

class OviconListRepeats : public OviconRun, public ::testing::WithParamInterface<TListMode> {};

// A server that sends client lists again and again: a changed list is said
// each time it changes and only then (its count, or the list in full); lists
// the same as the one said last are counted and said once they pause (or
// before the next change, or at the end). Rows are lists in the order sent; a
// row with an awaited text holds the server until the log has it.
TEST_P(OviconListRepeats, ChangesAreSaidAndRepeatsAreCounted) {
  const TListMode& mode = GetParam();
  struct TLists {
    int Members;
    int Times;            // sent this often in a row
    const char* Awaited;  // held until the log has a line starting so, or nullptr
  };
  const std::vector<TLists> rows = {
      {2, 1, "Clients: 2"},
      {2, 40, "Client list: "},  // only repeats: counted, said once they pause
      {3, 20, nullptr},          // a change, then its repeats
      {2, 1, nullptr},           // back to the count said before: a change again
      {2, 30, nullptr},          // repeats at the end of the run
  };
  std::string steps;
  std::vector<std::string> gates;
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string list = R"({"op":"clients3","generate":)" + std::to_string(rows[i].Members) + "}";
    steps += (i ? "," : "") + std::string(R"({"op":"repeat","count":)") + std::to_string(rows[i].Times) +
             R"(,"steps":[)" + list + "]}";
    if (rows[i].Awaited == nullptr) continue;
    gates.push_back(f_Dir.File("go" + std::to_string(i)));
    steps += R"(,{"op":"wait_file","timeout":120,"path":")" + gates.back() + R"("})";
  }
  ASSERT_NO_FATAL_FAILURE(StartServer({Connection(steps)}));
  Set("System.LogClientList", mode.Mode);
  StartClient();
  size_t gate = 0;
  for (const TLists& r : rows) {
    if (r.Awaited == nullptr) continue;
    ASSERT_TRUE(WaitUntil([&] { return CountStarting(Texts(Log()), r.Awaited) > 0; }, std::chrono::seconds(120)))
        << r.Awaited << "\n" << Log();
    WriteWholeFile(gates[gate++], "");
  }
  // Each change said once, in the order sent; lists with the count last said
  // counted (lists that come together may reach the log as one), never more
  // than were sent.
  std::vector<int> expected;
  int last = -1;
  for (const TLists& r : rows) {
    if (r.Members != last) expected.push_back(r.Members);
    last = r.Members;
  }
  const std::regex count(R"(Clients: (\d+))");
  const auto counts = [&count](const std::vector<std::string>& aTexts) {
    std::vector<int> c;
    std::smatch m;
    for (const std::string& l : aTexts)
      if (std::regex_match(l, m, count)) c.push_back(std::stoi(m[1]));
    return c;
  };
  ASSERT_TRUE(WaitUntil([&] { return counts(Texts(Log())).size() >= expected.size(); }, std::chrono::seconds(120)))
      << Log();
  const TOviconEnd end = Stop(SIGINT);
  EXPECT_EQ(end.ExitCode, 0) << end.Err;
  ExpectWholeLines();
  const std::vector<std::string> t = Texts(Log());
  std::string summary;
  for (const std::string& l : t)
    if (l.rfind("Client", 0) == 0) summary += l + "\n";
  std::vector<int> said;
  const std::regex note(R"(Client list: (\d+) more with (\d+) clients not logged: )" + std::string(mode.Reason));
  std::smatch m;
  int notes = 0;
  int64_t counted = 0;
  for (const std::string& l : t) {
    if (std::regex_match(l, m, count)) said.push_back(std::stoi(m[1]));
    if (std::regex_match(l, m, note)) {
      ++notes;
      counted += std::stoll(m[1]);
      EXPECT_FALSE(said.empty()) << summary;
      if (!said.empty()) {
        EXPECT_EQ(std::stoi(m[2]), said.back()) << "a note names the count said last\n" << summary;
      }
    }
  }
  EXPECT_EQ(said, expected) << summary;
  int64_t repeatsSent = 0;
  last = -1;
  for (const TLists& r : rows) {
    repeatsSent += r.Times - (r.Members != last ? 1 : 0);
    last = r.Members;
  }
  // The pause after the second row makes at least its note certain.
  EXPECT_GE(notes, 1) << summary;
  EXPECT_GE(counted, 1) << summary;
  EXPECT_LE(counted, repeatsSent) << summary;
  EXPECT_EQ(CountStarting(t, "Client list: "), notes) << summary;
  for (const std::string& l : t) EXPECT_EQ(l.find("log lines held back"), std::string::npos) << l;
  // A list in full is logged with each change only.
  int members = 0;
  for (const int n : said) members += n;
  const bool full = std::string(mode.Mode) != "NUMBER";
  EXPECT_EQ(CountStarting(t, "Client: "), full ? members : 0) << summary;
}

INSTANTIATE_TEST_SUITE_P(Modes, OviconListRepeats,
                         ::testing::Values(TListMode{"NUMBER", "only a changed count is logged"},
                                           TListMode{"FULL", R"(as the list logged last \(a change undone within 0\.1 s is not seen\))"},
                                           TListMode{"ID", R"(as the list logged last \(a change undone within 0\.1 s is not seen\))"}),
                         [](const ::testing::TestParamInfo<TListMode>& aInfo) { return std::string(aInfo.param.Mode); });

}  // namespace
}  // namespace qev::test
