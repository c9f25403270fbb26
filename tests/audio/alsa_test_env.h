// The test-only sound devices: HOME points at a private directory whose
// .asoundrc defines a null device and a file device (capture reads in.raw,
// playback writes out.raw, raw 16-bit samples at the stream's rate). Neither
// is paced by a clock, so tests bound their loops by counts, never by time;
// they serve tests that only need a device to exist. The library reads
// capture data well ahead: give in.raw several seconds of sound.
// Tests that make or measure sound use the paced device: it runs at real
// time, captures paced_in.raw and records what is played, with its time, in
// paced.rec (tests/support/paced_device.h reads it); its frozen twin's clock
// never moves once started, so its playback fills up and stays full. A third device fails mid-stream: it writes into a pipe whose reader
// stops after 20000 bytes (SIGPIPE is ignored so that this is a write error).
// A fourth captures from a FIFO that nobody writes to: its reads block (and
// without the FIFO's writer, which this object holds, its opening, so the
// library's start, blocks). A fifth plays into a FIFO that nobody reads:
// opening its stream blocks.
#pragma once

#include <string>

#include "tests/support/audio_test_util.h"

namespace qev::audiotest {

class TAlsaTestEnv {
 public:
  // Installed once per process before the first use of the sound library.
  static TAlsaTestEnv& Get();

  const std::string& Dir() const { return f_Dir.Path(); }
  std::string InFile() const { return f_Dir.File("in.raw"); }
  std::string OutFile() const { return f_Dir.File("out.raw"); }
  std::string PacedInFile() const { return f_Dir.File("paced_in.raw"); }
  std::string PacedRecord() const { return f_Dir.File("paced.rec"); }
  // What the frozen paced device (its clock never moves) recorded.
  std::string FrozenRecord() const { return f_Dir.File("frozen.rec"); }
  // What makes the paced device's capture clock leap (PacedLeapText); empty: no leap.
  std::string PacedLeapFile() const { return f_Dir.File("paced.leap"); }
  // Empties the paced device's recording.
  void ResetPacedRecord() const;
  // The capture FIFO of the hung device.
  std::string HungFifo() const { return f_Dir.File("hung.fifo"); }
  // Fills the FIFO as far as it takes without blocking, so that a read
  // blocked on the hung device goes on.
  void FeedHungDevice();
  // Takes back what a feed left in the FIFO, so that the next read blocks.
  void EmptyHungDevice();
  // Without a writer the FIFO cannot be opened for reading: the library's
  // start, which opens every device (the hung one too), blocks until
  // AnswerLibraryStarts gives it its writer again.
  void HangLibraryStarts();
  void AnswerLibraryStarts();

  // The FIFO the blocking device plays into.
  std::string BlockOpenFifo() const { return f_Dir.File("blockopen.fifo"); }
  // Gives the FIFO a reader that takes what comes, so that an open blocked
  // on it ends and its stream plays; call again to take what came since.
  void ReleaseBlockedOpen();
  // Without a reader again: the next open blocks.
  void BlockOpenAgain();

  static constexpr const char* kNullDevice = "qevtestnull";
  static constexpr const char* kFileDevice = "qevtestfile";
  static constexpr const char* kPacedDevice = "qevtestpaced";
  // The names as the device lists show them.
  static constexpr const char16_t* kNullName = u"ALSA:qevtestnull";
  static constexpr const char16_t* kFileName = u"ALSA:qevtestfile";
  static constexpr const char16_t* kPacedName = u"ALSA:qevtestpaced";
  static constexpr const char16_t* kBrokenName = u"ALSA:qevtestbroken";
  static constexpr const char16_t* kHungName = u"ALSA:qevtesthung";
  // Playback whose opening blocks until ReleaseBlockedOpen.
  static constexpr const char16_t* kBlockOpenName = u"ALSA:qevtestblockopen";
  // The paced device that fails when asked (SetFault): what it played, and
  // what it refused (tags of 4 bytes, counted by FaultCalls).
  std::string FaultRecord() const { return f_Dir.File("fault.rec"); }
  std::string FaultFile() const { return f_Dir.File("fault.mode"); }
  std::string FaultCallsFile() const { return f_Dir.File("fault.calls"); }
  // "hang", "die", "failopen", or "" for a device that works.
  void SetFault(const std::string& aFault) const;
  // How often the device refused or held with aTag ("DEAD", "NOPN", "HANG", "HOPN") since
  // the last ResetFaultCalls.
  int FaultCalls(const std::string& aTag) const;
  void ResetFaultCalls() const;
  static constexpr const char* kFaultDevice = "qevtestfault";
  static constexpr const char16_t* kFaultName = u"ALSA:qevtestfault";
  static constexpr const char* kFrozenDevice = "qevtestfrozen";
  static constexpr const char16_t* kFrozenName = u"ALSA:qevtestfrozen";

 private:
  TAlsaTestEnv();
  TempDir f_Dir;
  int f_HungWriter = -1;
  int f_BlockOpenReader = -1;
};

}  // namespace qev::audiotest
