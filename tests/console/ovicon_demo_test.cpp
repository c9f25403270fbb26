// The README's demonstration (scripts/demo.sh) as a user runs it: the
// scripted server, `Ovicon run` against it, SIGINT, exit code 0.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_tools.h"

namespace qev::test {
namespace {

TEST(OviconDemo, ShowsTheLoginTheClientListAndAReceivedTransmissionAndEndsWithExitCode0) {
  const TRunResult r = RunProgram({"bash", QEV_SOURCE_DIR "/scripts/demo.sh", QEV_OVICON_PATH});
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  for (const char* text :
       {": Logged in at phase 1 as USER\n", ": QEV protocol is initiated: MAIN SERVER: 127.0.0.1:", ": Clients: 2\n",
        ": Client: AV;;;;;R1ABC, Ivan;Moscow;RU\n", ": RX is started: R1ABC, Ivan; Moscow", ": RX is stopped\n",
        ": Aborted [CTRL-C]\n", "== Ovicon stopped with SIGINT; exit code 0\n"})
    EXPECT_NE(r.Output.find(text), std::string::npos) << text << "\n" << r.Output;
}

}  // namespace
}  // namespace qev::test
