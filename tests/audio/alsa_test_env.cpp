#include "tests/audio/alsa_test_env.h"

#include "tests/support/paced_device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace qev::audiotest {

TAlsaTestEnv::TAlsaTestEnv() {
  const std::string conf =
      "pcm.qevtestnull {\n  type null\n}\n"
      "pcm.qevtestfile {\n  type file\n  slave.pcm \"null\"\n  file \"" +
      f_Dir.File("out.raw") + "\"\n  infile \"" + f_Dir.File("in.raw") +
      "\"\n  format \"raw\"\n  perm 0600\n}\n"
      // Fails mid-stream: the pipe's reader goes away after 20000 bytes.
      "pcm.qevtestbroken {\n  type file\n  slave.pcm \"null\"\n  file \"|head -c 20000 >/dev/null\"\n"
      "  format \"raw\"\n}\n"
      // Capture reads a FIFO whose writing end this object holds and writes
      // only when asked: a read blocks until FeedHungDevice.
      "pcm.qevtesthung {\n  type file\n  slave.pcm \"null\"\n  file \"" +
      f_Dir.File("hung.out") + "\"\n  infile \"" + HungFifo() + "\"\n  format \"raw\"\n}\n" +
      // Playback into a FIFO that nobody reads: opening the stream waits for
      // a reader (the library's probing does not open the file).
      "pcm.qevtestblockopen {\n  type file\n  slave.pcm \"null\"\n  file \"" + BlockOpenFifo() +
      "\"\n  format \"raw\"\n}\n" +
      qev::test::PacedDeviceTypeConf() +
      qev::test::PacedDeviceConf(kPacedDevice, PacedRecord(), PacedInFile(), PacedLeapFile()) +
      qev::test::PacedFrozenDeviceConf(kFrozenDevice, FrozenRecord()) +
      qev::test::PacedFaultDeviceConf(kFaultDevice, FaultRecord(), PacedInFile(), FaultFile(), FaultCallsFile());
  qev::test::WriteWholeFile(f_Dir.File(".asoundrc"), conf);
  WriteBytes(f_Dir.File("in.raw"), std::vector<uint8_t>(64000, 0));
  ::mkfifo(HungFifo().c_str(), 0600);
  ::mkfifo(BlockOpenFifo().c_str(), 0600);
  // Held open so that opening the device (the library probes every device)
  // never waits for a writer.
  f_HungWriter = ::open(HungFifo().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ::setenv("HOME", f_Dir.Path().c_str(), 1);
  // A broken pipe must reach the sound library as a write error.
  ::signal(SIGPIPE, SIG_IGN);
  // Keep the library to the test devices and away from sound servers.
  ::setenv("JACK_NO_START_SERVER", "1", 1);
}

void TAlsaTestEnv::FeedHungDevice() {
  static const std::vector<uint8_t> chunk(16384, 0);
  while (::write(f_HungWriter, chunk.data(), chunk.size()) > 0) {
  }
}

void TAlsaTestEnv::EmptyHungDevice() {
  const int fd = ::open(HungFifo().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  char buf[16384];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
}

void TAlsaTestEnv::HangLibraryStarts() {
  if (f_HungWriter >= 0) ::close(f_HungWriter);
  f_HungWriter = -1;
}

void TAlsaTestEnv::AnswerLibraryStarts() {
  if (f_HungWriter < 0) f_HungWriter = ::open(HungFifo().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
}

void TAlsaTestEnv::ReleaseBlockedOpen() {
  if (f_BlockOpenReader < 0) f_BlockOpenReader = ::open(BlockOpenFifo().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  char buf[16384];
  while (::read(f_BlockOpenReader, buf, sizeof buf) > 0) {
  }
}

void TAlsaTestEnv::BlockOpenAgain() {
  if (f_BlockOpenReader >= 0) ::close(f_BlockOpenReader);
  f_BlockOpenReader = -1;
}

void TAlsaTestEnv::SetFault(const std::string& aFault) const {
  // Written whole under another name and renamed, so that the device never
  // reads half of it.
  qev::test::WriteWholeFile(FaultFile() + ".new", aFault);
  ::rename((FaultFile() + ".new").c_str(), FaultFile().c_str());
}

int TAlsaTestEnv::FaultCalls(const std::string& aTag) const {
  const std::string all = qev::test::ReadWholeFile(FaultCallsFile());
  int n = 0;
  for (size_t i = 0; i + 4 <= all.size(); i += 4) n += all.compare(i, 4, aTag) == 0;
  return n;
}

void TAlsaTestEnv::ResetFaultCalls() const {
  [[maybe_unused]] const int r = ::truncate(FaultCallsFile().c_str(), 0);
}

void TAlsaTestEnv::ResetPacedRecord() const {
  [[maybe_unused]] const int r = ::truncate(PacedRecord().c_str(), 0);
}

TAlsaTestEnv& TAlsaTestEnv::Get() {
  static TAlsaTestEnv env;
  return env;
}

}  // namespace qev::audiotest
