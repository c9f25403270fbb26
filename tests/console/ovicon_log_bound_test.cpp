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
  const int64_t counted = SumOf(t, std::regex(R"(Client list: (\d+) changes not logged in full.*)"));
  const int notes = CountStarting(t, "Client list: ");
  int latest = 0;
  for (const std::string& l : t) latest += l.rfind("Client list: ", 0) == 0 && l.find("; the latest list:") != l.npos;
  std::string summary;
  for (const std::string& l : t)
    if (l.rfind("Client: ", 0) != 0) summary += l + "\n";
  // How many changes reach the client apart depends on its speed (changes
  // that come together are one), so whether a list was held back is not
  // asked; what was held back is accounted for, and the bytes are bounded.
  EXPECT_EQ(CountStarting(t, full + ": the list changes faster than the log takes it"), notes) << summary;
  EXPECT_LE(Count(t, full) - latest + counted, 1 + 2 * kChangePairs) << summary;
  // Every list in full would have been some 5 MB.
  const double bound = kListBurst + kListRate * seconds + 96 * 1024;
  EXPECT_LT(static_cast<double>(log.size()), bound) << "in " << seconds << " s";
}

}  // namespace
}  // namespace qev::test
