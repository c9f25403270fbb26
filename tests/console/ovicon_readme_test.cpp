// The README's configuration for a real server, as written there, against the
// scripted QEV server: the commands the README shows with it work. Only the
// values a user fills in (server, port, sound devices, command port) are
// replaced, so the README and this test cannot drift apart.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tests/console/ovicon_run_fixture.h"

namespace qev::test {
namespace {

// The first indented block of README.md that begins with "[Auth]", without
// its indent.
std::vector<std::string> ReadmeConfiguration() {
  const std::vector<std::string> lines = Lines(ReadWholeFile(std::string(QEV_SOURCE_DIR) + "/README.md"));
  std::vector<std::string> block;
  bool in = false;
  for (const std::string& l : lines) {
    if (!in && l == "    [Auth]") in = true;
    if (!in) continue;
    if (l.rfind("    ", 0) != 0) break;
    block.push_back(l.substr(4));
  }
  return block;
}

TEST(OviconReadme, TheConfigurationForARealServerRunsTheCommandsItShows) {
  std::vector<std::string> block = ReadmeConfiguration();
  ASSERT_FALSE(block.empty()) << "no configuration block in README.md";

  TQEVMultiServer server;
  ASSERT_TRUE(server.Start(R"({"probe":[],"connections":[)" + Connection(kTwoClients) + "]}"))
      << "qev_multi_server.py did not start";
  TPrivateAlsa alsa;
  const std::map<std::string, std::string> filled = {{"ServerAddress", "127.0.0.1"},
                                                     {"ServerPort", std::to_string(server.Port())},
                                                     {"InDevice", "ALSA:qevconnull"},
                                                     {"OutDevice", "ALSA:qevconnull"},
                                                     {"CommandPort", std::to_string(UnusedLoopbackPort())}};
  std::map<std::string, int> found;
  std::string text;
  for (std::string& l : block) {
    const size_t eq = l.find('=');
    if (eq != std::string::npos) {
      const auto f = filled.find(l.substr(0, eq));
      if (f != filled.end()) {
        l = f->first + "=" + f->second;
        ++found[f->first];
      }
    }
    text += l + "\n";
  }
  for (const auto& [key, value] : filled) EXPECT_EQ(found[key], 1) << key << " in the README's configuration";
  EXPECT_NE(text.find("[Command]\nCommandEnabled=yes\n"), std::string::npos) << text;

  // The program in a directory of its own: the configuration leaves the log
  // and the state files beside it.
  TTestTempDir programDir(OviconDir());
  const std::string program = programDir.File("Ovicon");
  ASSERT_EQ(::link(QEV_OVICON_PATH, program.c_str()), 0);
  TTestTempDir dir;
  const std::string cfg = dir.File("my.cfg");
  WriteWholeFile(cfg, text);
  TOviconProcess client({"run", cfg}, dir.Path(), alsa.Env(), program);
  const std::string log = programDir.File("qevclient.log");
  ASSERT_TRUE(WaitUntil(
      [&] { return ReadWholeFile(log).find(": QEV protocol is initiated: MAIN SERVER: ") != std::string::npos; },
      std::chrono::seconds(60)))
      << ReadWholeFile(log) << client.ErrSoFar();

  TOviconResult r;
  ASSERT_TRUE(WaitUntil([&] { return (r = RunOvicon({"list", cfg})).OutLines().size() == 2; })) << r.Out << r.Err;
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  for (const char* word : {"carrieron", "carrieroff"}) {
    r = RunOvicon({word, cfg});
    EXPECT_EQ(r.ExitCode, 0) << word << ": " << r.Err;
  }
  r = RunOvicon({"dstop", cfg});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  const TOviconEnd end = client.Wait();
  EXPECT_EQ(end.ExitCode, 7) << end.Out << end.Err;
  EXPECT_EQ(Texts(ReadWholeFile(log)).back(), "Aborted [STOP COMMAND]");
}

}  // namespace
}  // namespace qev::test
