// The manager behind the local command channel: requests that the manager
// answers itself, over real loopback connections.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tests/engine/mngr_test_util.h"
#include "tests/support/loopback.h"

namespace qev {
namespace {

using mngrtest::MakeManager;
using mngrtest::TConfig;

constexpr uint32_t kWaitMs = 20000;

// True once aText holds one whole answer: a word line, or "+N" and N lines.
bool WholeAnswer(const std::string& aText) {
  const size_t eol = aText.find("\r\n");
  if (eol == std::string::npos) return false;
  const std::string first = aText.substr(0, eol);
  if (first.size() < 2 || first[0] != '+' || first[1] < '0' || first[1] > '9') return true;
  size_t lines = 0;
  for (size_t p = eol + 2; (p = aText.find("\r\n", p)) != std::string::npos; p += 2) ++lines;
  return lines >= std::stoul(first.substr(1));
}

// Reads until one whole answer came, the peer closed or the time ran out.
std::string ReadAnswer(int aFd) {
  std::string got;
  while (!WholeAnswer(got)) {
    const std::string more = test::ReadSome(aFd, 1, 10000);
    if (more.empty()) break;
    got += more;
  }
  return got;
}

class ManagerChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    cmdPort = test::UnusedLoopbackPort();
    TQEVCommandChannelParams& ch = cfg.Setup.stp_Channel;
    ch.cfg_CmdEnabled = true;
    ch.cfg_CmdPort = cmdPort;
    ch.cfg_CmdIPVersion = ipver_4;
    ch.cfg_AmpEnabled = false;
    m = MakeManager(MNGR_FLAG_NO_AUDIO, cfg, owner);
    m->OnInfo = [this] {
      UnicodeString s;
      while (m->GetInfo(s)) lines.push_back(s);
    };
    m->StartQEV();
    const UnicodeString listening = u"Start listening: Command: 127.0.0.1:" + IntToUnicodeStr(cmdPort);
    ASSERT_TRUE(owner.WaitServing([&] { return HasLine(listening); }, kWaitMs));
  }
  void TearDown() override {
    m->SignalToAbort(u"test");
    EXPECT_TRUE(m->WaitForThreadEnd(kWaitMs));
  }
  bool HasLine(const UnicodeString& aLine) const {
    for (const UnicodeString& l : lines)
      if (l == aLine) return true;
    return false;
  }
  // One request on its own connection; its whole answer. The test thread
  // serves the manager's events while the client waits.
  std::string Ask(const std::string& aLine) {
    std::string answer;
    std::atomic<bool> done{false};
    std::thread client([&] {
      int fd = test::ConnectLoopback(cmdPort);
      if (fd >= 0 && test::WriteAll(fd, aLine + "\r\n")) answer = ReadAnswer(fd);
      test::CloseFd(fd);
      done = true;
    });
    owner.WaitServing([&] { return done.load(); }, kWaitMs);
    client.join();
    return answer;
  }

  TQEVConsoleOwnerDispatcher owner;
  TConfig cfg;
  int cmdPort = 0;
  std::unique_ptr<TQEVManager> m;
  std::vector<UnicodeString> lines;
};

TEST_F(ManagerChannel, AnswersWhatTheManagerKnows) {
  EXPECT_EQ("+1\r\nWork: Stopped\r\n", Ask("00h:02"));
  EXPECT_EQ("+2\r\nCOS: Enabled\r\nPTT: Enabled\r\n", Ask("00e:03"));
  EXPECT_EQ("+OK\r\n", Ask("00e:82"));  // COS off, answered by the command thread
  EXPECT_TRUE(owner.WaitServing([&] { return m->CosDisabled(); }, kWaitMs));
  EXPECT_EQ("+1\r\nCOS: Disabled\r\n", Ask("00e:02"));
  EXPECT_EQ("+0\r\n", Ask("00g:00"));
  const std::string buffers = Ask("00n:00");
  EXPECT_EQ(0u, buffers.rfind("+1\r\n", 0)) << buffers;
  EXPECT_EQ("\r\n", buffers.substr(buffers.size() - 2));
}

TEST_F(ManagerChannel, RequestsForTheServerAreRefusedWhileDisconnected) {
  EXPECT_EQ("-NOTCONNECTED\r\n", Ask("00f:00"));
  EXPECT_EQ("-NOTCONNECTED\r\n", Ask("00C:00"));
}

// A client that has read its whole answer and closed, then connects again
// at once, is served: only a connection still open makes the port busy.
TEST_F(ManagerChannel, RequestsOneAfterAnotherAreNeverBusy) {
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ("+1\r\nWork: Stopped\r\n", Ask("00h:02"));
    ASSERT_EQ("-NOTCONNECTED\r\n", Ask("00f:00"));
  }
}

TEST_F(ManagerChannel, ASecondConnectionIsBusyAndTheFirstKeepsWorking) {
  int first = test::ConnectLoopback(cmdPort);
  ASSERT_GE(first, 0);
  // The first connection is the command connection once the thread has it.
  ASSERT_TRUE(owner.WaitServing(
      [&] {
        int second = test::ConnectLoopback(cmdPort);
        std::string got = test::ReadSome(second, 64, 200);
        test::CloseFd(second);
        return got == "-BUSY\r\n";
      },
      kWaitMs));
  std::string answer;
  std::atomic<bool> done{false};
  std::thread client([&] {
    test::WriteAll(first, "00h:02\r\n");
    answer = ReadAnswer(first);
    done = true;
  });
  owner.WaitServing([&] { return done.load(); }, kWaitMs);
  client.join();
  test::CloseFd(first);
  EXPECT_EQ("+1\r\nWork: Stopped\r\n", answer);
}

// One connection that pipelines a flood of requests answered at once: what
// it hands the manager stays within a bound, every request is carried out in
// order, and the client keeps serving.
TEST_F(ManagerChannel, AFloodOfRequestsOnOneConnectionKeepsTheManagerQueueBounded) {
  constexpr int kRequests = 20000;
  // As a CTRL line registered for reading does: carrier requests are taken.
  ++m->f_ChannelCarrierReaders;
  int fd = test::ConnectLoopback(cmdPort);
  ASSERT_GE(fd, 0);
  std::string all;
  for (int i = 0; i < kRequests - 1; ++i) all += i % 2 ? "00a:00\r\n" : "00a:01\r\n";
  all += "00W:" + EncodeChannelTextArg(u"end of the flood") + "\r\n";
  std::atomic<bool> written{false};
  std::thread writer([&] { written = test::WriteAll(fd, all); });
  std::atomic<int> answers{0};
  std::thread reader([&] {
    const std::string got = test::ReadSome(fd, 5u * kRequests, static_cast<int>(kWaitMs));
    int n = 0;
    for (size_t p = 0; (p = got.find("+OK\r\n", p)) != std::string::npos; p += 5) ++n;
    answers = n;
  });
  std::atomic<bool> sampling{true};
  std::atomic<int32_t> most{0};
  std::thread sampler([&] {
    while (sampling) {
      most = std::max(most.load(), TQEVManagerTestPeer::Queue(*m).Count());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const bool done = owner.WaitServing([&] { return HasLine(u"end of the flood"); }, kWaitMs);
  EXPECT_TRUE(done);
  // A client left waiting is cut off, so the test ends.
  if (!done) ::shutdown(fd, SHUT_RDWR);
  sampling = false;
  sampler.join();
  writer.join();
  reader.join();
  test::CloseFd(fd);
  EXPECT_TRUE(written);
  EXPECT_EQ(answers, kRequests);
  // The bound, a request's own records and what other workers post meanwhile.
  EXPECT_LE(most, 2 * QEV_CHANNEL_MANAGER_BACKLOG);
  EXPECT_EQ("+1\r\nWork: Stopped\r\n", Ask("00h:02"));
}

}  // namespace
}  // namespace qev
