// What the log says when the server or the system-manager service refuses:
// each error once, no empty answer line, and no reconnect pause where no
// reconnect follows.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tests/console/ovicon_run_fixture.h"

namespace qev::test {
namespace {

// A login refused with the access level aLevel and, when not empty, the
// server's text aText.
std::string RefusedWith(const std::string& aLevel, const std::string& aText) {
  std::string tags = R"(["SV","2014004"],["AL",")" + aLevel + R"("])";
  if (!aText.empty()) tags += R"(,["MT",")" + aText + R"("])";
  return R"([{"op":"login","tags":[)" + tags + "]}]";
}

// A refused login (static password only, so one answer makes the round) is
// reported once: the server's text when it gave one, then its error, then
// the pause before the next attempt.
TEST_F(OviconRun, ARefusedLoginIsReportedOnce) {
  struct TCase {
    const char* Level;
    const char* Error;   // the protocol error's text
    const char* Answer;  // the answer line's text before the server's own, if any
  };
  const TCase cases[] = {
      {"BLOCK", "ACCOUNT IS BLOCKED", ""},
      {"DUPL", "ACCOUNT IS ALREADY CONNECTED", ""},
      {"ERROR", "UNKNOWN SERVER ERROR", ""},
      {"WRONG", "WRONG AUTH DATA OR PASSWORD: Static", "WRONG AUTH DATA OR PASSWORD: Static"},
  };
  for (const TCase& c : cases) {
    for (const std::string serverText : {"", "Go away"}) {
      SCOPED_TRACE(std::string(c.Level) + " \"" + serverText + "\"");
      ::unlink(LogFile().c_str());
      TQEVMultiServer server;
      ASSERT_TRUE(server.Start(R"({"probe":[],"connections":[)" + RefusedWith(c.Level, serverText) + "," +
                               Connection("") + "]}"))
          << "qev_multi_server.py did not start";
      Set("Server.ServerPort", std::to_string(server.Port()));
      StartClient();
      ASSERT_TRUE(WaitLog("Reconnect pause (ms): ")) << Log();
      const TOviconEnd end = Stop(SIGINT);
      EXPECT_EQ(end.ExitCode, 0) << end.Out << end.Err;
      const std::vector<std::string> t = Texts(Log());
      EXPECT_EQ(Count(t, std::string("QEV server protocol error: ") + c.Error), 1) << Log();
      int answers = 0;
      for (const std::string& l : t) {
        if (l.rfind("QEV server answer", 0) != 0) continue;
        ++answers;
        EXPECT_NE(l, "QEV server answer:");
        EXPECT_NE(l, "QEV server answer: ");
      }
      // The wrong password's answer line is always there; the others only
      // with the server's text.
      const bool wrong = std::string(c.Level) == "WRONG";
      EXPECT_EQ(answers, wrong || !serverText.empty() ? 1 : 0) << Log();
      if (wrong) {
        EXPECT_EQ(Count(t, std::string("QEV server answer: ") + c.Answer), 1) << Log();
      } else if (!serverText.empty()) {
        EXPECT_EQ(Count(t, "QEV server answer: " + serverText), 1) << Log();
      }
    }
  }
}

// The password commands ask the service once and end: whatever it answers,
// with dynamic passwords on or off, no reconnect pause is said, since no
// reconnect follows.
TEST_F(OviconRun, PasswordCommandsSayNoReconnectPause) {
  struct TCase {
    const char* Command;
    const char* Answer;
    int ExitCode;
  };
  const TCase cases[] = {
      {"register", "NU", 13}, {"register", "NOK", 14}, {"register", "WHAT", 12},
      {"register", "@close", 11}, {"register", "OK", 0}, {"dynpass", "@close", 11},
      {"dynpass", "NewDyn77", 0},
  };
  Set("Server.ServerPort", "10024");
  // One service per mode answers the cases in turn, one connection each: the
  // test's time goes to the runs, not to starting services.
  std::string answers;
  for (const TCase& c : cases) answers += (answers.empty() ? "" : ",") + std::string(c.Answer);
  for (const char* mode : {"YES", "SOFT", "NO"}) {
    TSysMgrStub service;
    ASSERT_TRUE(service.Start(answers)) << "sysmgr_stub.py did not start";
    Set("Manager.DynamicPasswordMode", mode);
    Set("Manager.ManagerAddress", "127.0.0.1");
    Set("Manager.ManagerPort", std::to_string(service.Port()));
    WriteConfig();
    size_t asked = 0;
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(mode) + " " + c.Command + " " + c.Answer);
      const TOviconResult r = RunOvicon({c.Command, Config()}, Env());
      EXPECT_EQ(r.ExitCode, c.ExitCode) << r.Out << r.Err;
      EXPECT_EQ(r.Out.find("Reconnect pause"), std::string::npos) << r.Out;
      // Exactly one request, or the answers that follow would go to the wrong case.
      ASSERT_EQ(service.RecordedLines().size(), ++asked);
    }
  }
}

}  // namespace
}  // namespace qev::test
