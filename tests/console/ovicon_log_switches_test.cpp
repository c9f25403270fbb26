// `Ovicon run` against the scripted QEV server: what the log switches of
// [System] add to the log, and the PTT lines said only for a PTT line in use.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/console/ovicon_run_fixture.h"

namespace qev::test {
namespace {

// One run per case, each against a server of its own.
class OviconLogSwitches : public OviconRun {
 protected:
  void StartOwnServer(const std::string& aConnection) {
    f_Own = std::make_unique<TQEVMultiServer>();
    ASSERT_TRUE(f_Own->Start(R"({"probe":[],"connections":[)" + aConnection + "]}"))
        << "qev_multi_server.py did not start";
    Set("Server.ServerPort", std::to_string(f_Own->Port()));
    if (PathExists(LogFile())) {
      ASSERT_EQ(::unlink(LogFile().c_str()), 0);
    }
  }
  std::unique_ptr<TQEVMultiServer> f_Own;
};

// Every keep-alive of the server (one a second here) is one log line with
// LogKeepalive=yes, and none without it; the client's answers ("P") show
// that keep-alives came.
TEST_F(OviconLogSwitches, LogKeepaliveLogsEachKeepaliveOfTheServer) {
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "LogKeepalive=yes" : "LogKeepalive missing");
    if (on)
      Set("System.LogKeepalive", "yes");
    else
      f_Values["System"].erase("LogKeepalive");
    ASSERT_NO_FATAL_FAILURE(StartOwnServer(Connection("")));
    StartClient();
    ASSERT_TRUE(WaitLoggedIn()) << Log();
    // Three answers after the login: three keep-alives have been handled.
    ASSERT_TRUE(WaitUntil([&] { return Count(ReceivedLines(f_Own->RecordedLines()), "P") >= 3; },
                          std::chrono::seconds(60)))
        << Log();
    if (on) {
      ASSERT_TRUE(WaitUntil([&] { return Count(Texts(Log()), "Keep-alive from server") >= 3; })) << Log();
    }
    const TOviconEnd end = Stop(SIGINT);
    EXPECT_EQ(end.ExitCode, 0) << end.Out << end.Err;
    const int logged = Count(Texts(Log()), "Keep-alive from server");
    if (on)
      EXPECT_GE(logged, 3) << Log();
    else
      EXPECT_EQ(logged, 0) << Log();
  }
}

// LogPtt=yes with a received transmission and its roger sound: "PTT: ON" and
// "PTT: OFF" take turns when a PTT line is set and enabled; with
// PttEnabled=no, or no PTT line, the log says no PTT line and the radio
// interface status says the PTT is not used (and the marker file is never
// made).
TEST_F(OviconLogSwitches, PttLinesAreSaidOnlyForAPttInUse) {
  const std::string wav = VoiceWav();
  struct TCase {
    const char* Name;
    bool Line;     // [Radio] PTT is set
    bool Enabled;  // [Radio] PttEnabled
    std::string Status;
    bool Said;
  };
  const std::string ptt = f_Dir.File("ptt.on");
  const std::vector<TCase> cases = {
      {"a PTT line in use", true, true, "  PTT: FILE:" + ptt + ":" + ptt + ":NORMAL: ON", true},
      {"PttEnabled=no", true, false, "  PTT: not used (PttEnabled=no)", false},
      {"no PTT line", false, true, "  PTT: not used", false},
  };
  Set("System.LogPtt", "yes");
  Set("System.LogControlSound", "yes");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Line)
      Set("Radio.PTT", "FILE:" + ptt);
    else
      f_Values["Radio"].erase("PTT");
    Set("Radio.PttEnabled", c.Enabled ? "yes" : "no");
    ::unlink(ptt.c_str());
    ASSERT_NO_FATAL_FAILURE(StartOwnServer(Connection(std::string(kTwoClients) +
                                                      R"(,{"op":"sleep","ms":300},{"op":"sound","packets":10,)"
                                                      R"("index":2,"file":")" +
                                                      wav + R"(","gap_ms":100},{"op":"keepalive"})")));
    StartClient();
    ASSERT_TRUE(WaitLog(": RX is stopped\n")) << Log();
    // The roger sound after the reception is the last thing keyed.
    ASSERT_TRUE(WaitLog(": Service sound is stopped\n")) << Log();
    const TOviconEnd end = Stop(SIGINT);
    EXPECT_EQ(end.ExitCode, 0) << end.Out << end.Err;
    const std::vector<std::string> t = Texts(Log());
    EXPECT_EQ(Count(t, c.Status), 1) << Log();
    std::vector<std::string> said;
    for (const std::string& l : t)
      if (l.rfind("PTT: ", 0) == 0) said.push_back(l);
    if (!c.Said) {
      EXPECT_TRUE(said.empty()) << Log();
      EXPECT_FALSE(PathExists(ptt));
      continue;
    }
    ASSERT_GE(said.size(), 2u) << Log();
    EXPECT_EQ(said.size() % 2, 0u) << Log();
    for (size_t i = 0; i < said.size(); ++i) EXPECT_EQ(said[i], i % 2 == 0 ? "PTT: ON" : "PTT: OFF") << Log();
  }
}

}  // namespace
}  // namespace qev::test
