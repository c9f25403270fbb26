#include "tests/audio/alsa_test_env.h"

#include <csignal>
#include <cstdlib>

namespace qev::audiotest {

TAlsaTestEnv::TAlsaTestEnv() {
  const std::string conf =
      "pcm.qevtestnull {\n  type null\n}\n"
      "pcm.qevtestfile {\n  type file\n  slave.pcm \"null\"\n  file \"" +
      f_Dir.File("out.raw") + "\"\n  infile \"" + f_Dir.File("in.raw") + "\"\n  format \"raw\"\n  perm 0600\n}\n"
      // Fails mid-stream: the pipe's reader goes away after 20000 bytes.
      "pcm.qevtestbroken {\n  type file\n  slave.pcm \"null\"\n  file \"|head -c 20000 >/dev/null\"\n"
      "  format \"raw\"\n}\n";
  qev::test::WriteWholeFile(f_Dir.File(".asoundrc"), conf);
  WriteBytes(f_Dir.File("in.raw"), std::vector<uint8_t>(64000, 0));
  ::setenv("HOME", f_Dir.Path().c_str(), 1);
  // A broken pipe must reach the sound library as a write error.
  ::signal(SIGPIPE, SIG_IGN);
  // Keep the library to the test devices and away from sound servers.
  ::setenv("JACK_NO_START_SERVER", "1", 1);
}

TAlsaTestEnv& TAlsaTestEnv::Get() {
  static TAlsaTestEnv env;
  return env;
}

}  // namespace qev::audiotest
