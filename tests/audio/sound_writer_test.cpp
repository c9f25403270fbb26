/*
 * Checks the sound recorder, which handles Prepare, Data, Approve, Discard and Close commands on
 * its own thread and writes 8000 Hz 16-bit mono WAV files. The Recorder fixture points it at a
 * "rec" folder under a temp ExeDir and collects the OnError, OnRecorded and OnExec texts under one
 * mutex. Sync sends an Approve with no pending Prepare as a marker: once its error arrives, every
 * earlier command has been handled. Tests cover holding data until approval, cutting long
 * transmissions, folder and name formats, folder modes and ownership checks, the script command
 * line, direction rules and flush failures. Further tests check the direction and quoting helpers,
 * command disposal and the buffered file writer.
 */
#include "audio/tuq_qev_sound_writer.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "lib/tuq_convert.h"
#include "tests/support/audio_test_util.h"
#include "tests/support/test_tools.h"
#include "tests/support/wait_until.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

std::string U8(const UnicodeString& s) { return UnicodeStrToUtf8(s); }
UnicodeString U16(const std::string& s) { return Utf8StrToUnicodeStr(s); }

// tm_isdst = -1 lets mktime decide whether daylight saving applies, so the fake clock gives the
// wall-clock digits expected in file names.
Clock::time_point LocalTime(int y, int mo, int d, int h, int mi, int s, int ms) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms);
}

class Recorder : public testing::Test {
 protected:
  audiotest::TempDir dir;
  TQEVSoundWriterParams cfg;
  std::mutex lock;
  std::vector<std::string> errors, recorded, execs;

  // ExeDir ends in "/", so the relative "rec" resolves to "<dir>/rec".
  void SetUp() override {
    cfg.wrc_Enabled = true;
    cfg.wrc_Directory = u"rec";
    cfg.wrc_SubdirMode = fwsm_NONE;
    cfg.wrc_FileNameFormat = fwff_LONG;
    cfg.ExeDir = U16(dir.Path() + "/");
  }

  // Handlers are set before Start, so no report is missed; configName only shows up in the script
  // command line.
  std::unique_ptr<TQEVSoundWriter> Make(UnicodeString configName = u"qev.cfg") {
    auto w = std::make_unique<TQEVSoundWriter>(cfg, configName);
    w->OnError = [this](const UnicodeString& t) { std::lock_guard g(lock); errors.push_back(U8(t)); };
    w->OnRecorded = [this](const UnicodeString& t) { std::lock_guard g(lock); recorded.push_back(U8(t)); };
    w->OnExec = [this](const UnicodeString& t) { std::lock_guard g(lock); execs.push_back(U8(t)); };
    w->Start();
    return w;
  }

  // Waits (briefly) until the recorder thread has handled everything before a
  // marker: an Approve without Prepare, which always reports an error.
  void Sync(TQEVSoundWriter& w) {
    size_t before;
    {
      std::lock_guard g(lock);
      before = errors.size();
    }
    w.WriterApprove();
    ASSERT_TRUE(WaitFor([&] { return errors.size() > before; })) << "recorder did not answer";
    std::lock_guard g(lock);
    EXPECT_EQ(errors.back(), "Approve: state is not PREPARED");
    errors.pop_back();
  }

  // Polls the predicate under the fixture lock every 1 ms until it holds or the deadline passes.
  template <class F>
  bool WaitFor(F pred) {
    return qev::test::WaitUntil(
        [&] {
          std::lock_guard g(lock);
          return pred();
        },
        qev::test::kWaitDeadline, std::chrono::milliseconds(1));
  }

  // Sorted paths of the regular files under rec, or empty if rec does not exist.
  std::vector<std::string> Files() {
    std::vector<std::string> out;
    if (!fs::exists(dir.File("rec"))) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir.File("rec")))
      if (e.is_regular_file()) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // 320 samples (640 bytes, 40 ms at 8000 Hz) counting up from base, so misplaced or lost samples
  // show.
  static std::vector<int16_t> Block(int16_t base) {
    std::vector<int16_t> b(320);
    for (int i = 0; i < 320; ++i) b[i] = static_cast<int16_t>(base + i);
    return b;
  }

  // Expects a 44-byte header with RIFF size = data + 36 at offset 4 and the data size at offset
  // 40; the sample bytes are compared as raw memory, which assumes a little-endian host.
  static void CheckWav(const std::string& path, const std::vector<int16_t>& samples) {
    const auto bytes = audiotest::ReadBytes(path);
    ASSERT_EQ(bytes.size(), 44 + samples.size() * 2) << path;
    EXPECT_EQ(ReadLE32(&bytes[4]), samples.size() * 2 + 36);
    EXPECT_EQ(ReadLE32(&bytes[40]), samples.size() * 2);
    EXPECT_EQ(std::memcmp(&bytes[44], samples.data(), samples.size() * 2), 0);
  }
};

// The three blocks are sent before Approve, so they are held and then written once approved: 960
// samples in all.
TEST_F(Recorder, HeldSoundIsWrittenOnceApproved) {
  auto w = Make();
  w->WriterPrepare(fsd_fromServer, u"145.500", u"Desc", u"R1ABC Op", u"City", u"RU");
  std::vector<int16_t> all;
  for (int16_t b : {100, 2000, -3000}) {
    const auto blk = Block(b);
    w->WriterData(blk.data(), 640);
    all.insert(all.end(), blk.begin(), blk.end());
  }
  w->WriterApprove();
  w->WriterClose();
  ASSERT_TRUE(WaitFor([&] { return !recorded.empty(); }));
  const auto files = Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(recorded[0], files[0]);
  // A long name is 17 time digits plus a direction letter, "S" for sound from the server, plus
  // ".wav".
  EXPECT_EQ(fs::path(files[0]).filename().string().size(), 17 + 1 + 4);  // digits, "S", ".wav"
  EXPECT_EQ(files[0].substr(files[0].size() - 5), "S.wav");
  CheckWav(files[0], all);
  // Other tools open it.
  ASSERT_TRUE(qev::test::Installed("sox"));
  {
    const auto r = qev::test::RunProgram({"sox", "--i", "-s", files[0]});
    EXPECT_EQ(r.Output, "960\n");
  }
  const auto py = qev::test::RunProgram(
      {"python3", "-c",
       "import sys,wave\nw=wave.open(sys.argv[1])\nprint(w.getnchannels(),w.getsampwidth(),w.getframerate(),"
       "w.getnframes())",
       files[0]});
  EXPECT_EQ(py.Output, "1 2 8000 960\n");
  Sync(*w);
  EXPECT_TRUE(errors.empty());
}

// Discard drops the held first block but keeps the recording prepared, so the later Approve
// succeeds and only the second block reaches the "R" file.
TEST_F(Recorder, DiscardDropsOnlyTheHeldSound) {
  auto w = Make();
  w->WriterPrepare(fsd_fromRadio, u"", u"", u"", u"", u"");
  const auto first = Block(1), second = Block(5000);
  w->WriterData(first.data(), 640);
  w->WriterDiscard();
  w->WriterApprove();
  w->WriterData(second.data(), 640);
  w->WriterClose();
  ASSERT_TRUE(WaitFor([&] { return !recorded.empty(); }));
  const auto files = Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].substr(files[0].size() - 5), "R.wav");
  CheckWav(files[0], second);
}

// Closing without an Approve writes no file and reports nothing.
TEST_F(Recorder, NoFileWithoutApproveAndStateErrors) {
  auto w = Make();
  w->WriterPrepare(fsd_fromServer, u"", u"", u"", u"", u"");
  const auto blk = Block(9);
  w->WriterData(blk.data(), 640);
  w->WriterClose();
  Sync(*w);
  EXPECT_TRUE(Files().empty());
  EXPECT_TRUE(errors.empty());

  // A Prepare while APPROVED and a Discard after approval are both refused with a state error, and
  // the approved recording "a" is still written on Close.
  w->WriterPrepare(fsd_fromServer, u"a", u"", u"", u"", u"");
  w->WriterApprove();
  w->WriterPrepare(fsd_fromServer, u"b", u"", u"", u"", u"");
  w->WriterDiscard();
  ASSERT_TRUE(WaitFor([&] { return errors.size() >= 2; }));
  EXPECT_EQ(errors[0], "Prepare: state is APPROVED");
  EXPECT_EQ(errors[1], "Discard: state is not PREPARED");
  w->WriterClose();
  ASSERT_TRUE(WaitFor([&] { return recorded.size() == 1; }));
}

TEST_F(Recorder, LongTransmissionsAreCutAndNoRecordingIsOverwritten) {
  cfg.wrc_FileNameFormat = fwff_SHORT;
  auto w = Make();
  // The limit defaults to 3600 s; 0 leaves it unchanged, and other values are clamped to the range
  // 60..86400.
  EXPECT_EQ(w->MaxRecordTime(), 3600);
  w->SetMaxRecordTime(0);
  EXPECT_EQ(w->MaxRecordTime(), 3600);
  w->SetMaxRecordTime(100000);
  EXPECT_EQ(w->MaxRecordTime(), 86400);
  w->SetMaxRecordTime(30);
  EXPECT_EQ(w->MaxRecordTime(), 60);
  // Every file of this test starts in the same second.
  w->SetClockForTests([] { return LocalTime(2026, 3, 7, 8, 9, 10, 500); });
  w->WriterPrepare(fsd_fromServer, u"", u"", u"", u"", u"");
  w->WriterApprove();
  // 16000 bytes make one second, so 750 chunks of 3200 bytes give 150 s: two full 60 s files and
  // one of 30 s.
  std::vector<int16_t> chunk(1600);  // 3200 bytes = 0.2 s
  for (int i = 0; i < 750; ++i) {     // 150 s
    std::fill(chunk.begin(), chunk.end(), static_cast<int16_t>(i));
    w->WriterData(chunk.data(), 3200);
  }
  w->WriterClose();
  ASSERT_TRUE(WaitFor([&] { return recorded.size() == 3; }));
  const auto files = Files();
  ASSERT_EQ(files.size(), 3u);
  // All three files start in the same second, so later names get "_2" and "_3" instead of
  // overwriting.
  EXPECT_EQ(fs::path(files[0]).filename().string(), "20260307080910S.wav");
  EXPECT_EQ(fs::path(files[1]).filename().string(), "20260307080910S_2.wav");
  EXPECT_EQ(fs::path(files[2]).filename().string(), "20260307080910S_3.wav");
  EXPECT_EQ(fs::file_size(files[0]), 44u + 60 * 16000);
  EXPECT_EQ(fs::file_size(files[1]), 44u + 60 * 16000);
  EXPECT_EQ(fs::file_size(files[2]), 44u + 30 * 16000);
  const auto last = audiotest::ReadBytes(files[2]);
  EXPECT_EQ(ReadLE32(&last[40]), 30u * 16000);
  // Chunks 0..299 fill the first file and 300..599 the second, so the third starts with the value
  // 600.
  EXPECT_EQ(static_cast<int16_t>(ReadLE16(&last[44])), 600);  // the 601st chunk opens the third file
  Sync(*w);
  EXPECT_TRUE(errors.empty());
}

// A recording with no data is just its 44-byte header; LONG names add the milliseconds "042" after
// the seconds.
TEST_F(Recorder, SubdirectoriesAndNameFormats) {
  struct Case {
    TQEVWriterSubdirMode mode;
    TQEVWriterFileNameFormat format;
    const char* path;
  } cases[] = {
      {fwsm_NONE, fwff_LONG, "rec/20261105074208042S.wav"},
      {fwsm_YYYY_MM_DD, fwff_SHORT, "rec/2026/11/05/20261105074208S.wav"},
      {fwsm_YYYYMM_DD, fwff_SHORT, "rec/202611/05/20261105074208S.wav"},
      {fwsm_YYYYMMDD, fwff_SHORT, "rec/20261105/20261105074208S.wav"},
      {fwsm_YYYY_MMDD, fwff_LONG, "rec/2026/1105/20261105074208042S.wav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    fs::remove_all(dir.File("rec"));
    recorded.clear();
    cfg.wrc_SubdirMode = c.mode;
    cfg.wrc_FileNameFormat = c.format;
    auto w = Make();
    w->SetClockForTests([] { return LocalTime(2026, 11, 5, 7, 42, 8, 42); });
    w->WriterPrepare(fsd_fromServer, u"", u"", u"", u"", u"");
    w->WriterApprove();
    w->WriterClose();
    ASSERT_TRUE(WaitFor([&] { return recorded.size() == 1; }));
    EXPECT_EQ(recorded[0], dir.File(c.path));
    EXPECT_EQ(fs::file_size(dir.File(c.path)), 44u);
  }
}

// With no umask at all, the recorder's folder and its day folders still
// let nobody but their owner add, rename or remove recordings.
TEST_F(Recorder, DayFoldersAreNeverWritableByOthersWhateverTheUmask) {
  cfg.wrc_SubdirMode = fwsm_YYYY_MM_DD;
  // umask 0 leaves mkdir modes unmasked, so any group or world write bit asked for would show; the
  // umask is restored before the assertion, so a failure cannot leave it at 0.
  const mode_t old = ::umask(0);
  auto w = Make();
  w->SetClockForTests([] { return LocalTime(2026, 11, 5, 7, 42, 8, 42); });
  w->WriterPrepare(fsd_fromServer, u"", u"", u"", u"", u"");
  w->WriterApprove();
  w->WriterClose();
  const bool done = WaitFor([&] { return recorded.size() == 1; });
  ::umask(old);
  ASSERT_TRUE(done);
  for (const char* folder : {"rec", "rec/2026", "rec/2026/11", "rec/2026/11/05"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.File(folder).c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
  }
}

TEST_F(Recorder, ScriptCommandLineIsReportedNotRun) {
  // The script path has an inner and a trailing space, so the command line quotes it.
  cfg.wrc_RecorderScript = u"scripts/on rec ";
  cfg.wrc_FileNameFormat = fwff_SHORT;
  auto w = Make(u"/etc/qev console.cfg");
  w->SetWriterClientIdU_WO(u"ID7");
  w->SetClockForTests([] { return LocalTime(2026, 1, 2, 3, 4, 5, 0); });
  w->WriterPrepare(fsd_fromRadio, u"145.500", u"", u"R1ABC Op", u"Town", u"RU");
  const auto blk = Block(1);
  for (int i = 0; i < 25; ++i) w->WriterData(blk.data(), 640);  // 1 s
  w->WriterApprove();
  w->WriterClose();
  ASSERT_TRUE(WaitFor([&] { return execs.size() == 1; }));
  const std::string file = dir.File("rec/20260102030405R.wav");
  // Arguments: quoted script under ExeDir, file, direction letter, frequency, empty description as
  // "", quoted callsign, city, country, client id, 1000 (25 blocks × 40 ms), quoted config name,
  // process id.
  const std::string expected = "\"" + dir.Path() + "/scripts/on rec \" " + file +
                               " R 145.500 \"\" \"R1ABC Op\" Town RU ID7 1000 \"/etc/qev console.cfg\" " +
                               std::to_string(::getpid());
  EXPECT_EQ(execs[0], expected);
  EXPECT_TRUE(fs::exists(file));
}

// Only server recordings are allowed, yet a radio Prepare made while disabled is kept and replayed
// with its direction when recording is enabled.
TEST_F(Recorder, DirectionRulesAndDisabledReplay) {
  cfg.wrc_Direction = frd_SERVER;
  cfg.wrc_Enabled = false;
  auto w = Make();
  EXPECT_TRUE(w->AllowServer());
  EXPECT_FALSE(w->AllowRadio());
  // Disabled: remembered, not refused.
  EXPECT_NO_THROW(w->WriterPrepare(fsd_fromRadio, u"", u"", u"", u"", u""));
  w->WriterApprove();
  const auto lost = Block(7);
  // Data sent while disabled is lost, not held.
  w->WriterData(lost.data(), 640);  // nothing while disabled
  w->SetEnabled(true);               // replays Prepare and Approve
  const auto kept = Block(300);
  w->WriterData(kept.data(), 640);
  try {
    // An enabled Prepare in a forbidden direction throws at the call itself and does not disturb
    // the replayed recording.
    w->WriterPrepare(fsd_fromRadio, u"", u"", u"", u"", u"");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Recording direction not allowed");
  }
  w->SetEnabled(false);  // queues a Close
  ASSERT_TRUE(WaitFor([&] { return recorded.size() == 1; }));
  const auto files = Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].substr(files[0].size() - 5), "R.wav");  // the replayed Prepare kept its direction
  CheckWav(files[0], kept);
}

// 3350 samples (6700 bytes) in one call must all reach the file; the values i × 3 stay within
// int16 range.
TEST_F(Recorder, OversizedDataIsSplitNotTruncated) {
  auto w = Make();
  std::vector<int16_t> big(3350);  // 6700 bytes in one call
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<int16_t>(i * 3);
  w->WriterPrepare(fsd_fromServer, u"", u"", u"", u"", u"");
  w->WriterApprove();
  w->WriterData(big.data(), 6700);
  w->WriterClose();
  ASSERT_TRUE(WaitFor([&] { return recorded.size() == 1; }));
  CheckWav(Files()[0], big);
}

// Sync makes sure the data was handled and the file exists before the writer is destroyed;
// destruction finishes the file and reports it as recorded.
TEST_F(Recorder, TerminationFinishesTheOpenFile) {
  std::string path;
  {
    auto w = Make();
    w->WriterPrepare(fsd_fromServer, u"", u"", u"", u"", u"");
    w->WriterApprove();
    const auto blk = Block(42);
    w->WriterData(blk.data(), 640);
    Sync(*w);
    ASSERT_EQ(Files().size(), 1u);
    path = Files()[0];
  }
  ASSERT_EQ(recorded.size(), 1u);
  CheckWav(path, Block(42));
}

// A regular file named rec makes the folder impossible to create, so Approve reports an error and
// no recording is made.
TEST_F(Recorder, UnwritableDirectoryIsReported) {
  audiotest::WriteBytes(dir.File("rec"), {1, 2, 3});  // a file where the directory should be
  auto w = Make();
  w->WriterPrepare(fsd_fromServer, u"", u"", u"", u"", u"");
  w->WriterApprove();
  ASSERT_TRUE(WaitFor([&] { return !errors.empty(); }));
  w->WriterClose();
  Sync(*w);
  EXPECT_TRUE(recorded.empty());
}

// A file that cannot take its last bytes: the failed final flush is reported,
// and the header tells only what reached the disk.
TEST_F(Recorder, FailedFinalFlushIsReported) {
  // The soft file-size limit is set after Sync, once the file is already open.
  constexpr rlim_t kLimit = 32768 + 100;
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  if (old.rlim_max != RLIM_INFINITY && old.rlim_max < kLimit)
    GTEST_SKIP() << "the hard file-size limit of this machine is below " << kLimit << " bytes";
  // SIGXFSZ is ignored so that passing the limit fails the write with an error instead of ending
  // the test process.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  auto w = Make();
  w->WriterPrepare(fsd_fromServer, u"", u"", u"", u"", u"");
  w->WriterApprove();
  Sync(*w);
  rlimit small = old;
  small.rlim_cur = kLimit;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::vector<int16_t> data(16600, 5);  // 33200 bytes: the last flush passes the limit
  w->WriterData(data.data(), 33200);
  w->WriterClose();
  const bool got = WaitFor([&] { return !errors.empty(); });
  // Limit and handler are restored before the assertion, so a failure cannot leave them changed.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  ASSERT_TRUE(got);
  EXPECT_NE(errors[0].find("rec/"), std::string::npos) << errors[0];
  ASSERT_EQ(recorded.size(), 1u);
  const auto bytes = audiotest::ReadBytes(recorded[0]);
  // The file stops exactly at the limit, and its header sizes describe only those bytes: data
  // kLimit - 44 and RIFF kLimit - 8.
  EXPECT_EQ(bytes.size(), kLimit);
  EXPECT_EQ(ReadLE32(&bytes[40]), kLimit - 44);
  EXPECT_EQ(ReadLE32(&bytes[4]), kLimit - 44 + 36);
}

// A cut whose next file cannot be opened drops the rest of that transmission;
// none of its held sound may turn up in the next recording.
TEST_F(Recorder, FailedCutLeavesNoSoundForTheNextRecording) {
  cfg.wrc_SubdirMode = fwsm_YYYYMMDD;
  cfg.wrc_FileNameFormat = fwff_SHORT;
  auto w = Make();
  w->SetMaxRecordTime(60);
  // The fake clock is called from the recorder thread, so the counter is atomic; only its second
  // call returns May 2, and every other call returns May 1.
  std::atomic<int> opens{0};
  // The second file (the cut) falls on a day whose directory cannot be made.
  w->SetClockForTests([&opens] { return LocalTime(2026, 5, opens++ == 1 ? 2 : 1, 10, 0, 0, 0); });
  fs::create_directories(dir.File("rec"));
  // A regular file named rec/20260502 blocks the day folder of the cut.
  audiotest::WriteBytes(dir.File("rec/20260502"), {1});
  w->WriterPrepare(fsd_fromServer, u"", u"", u"", u"", u"");
  // 600 chunks of 0.2 s = 120 s, all held until Approve; the first 60 s go to the first file, and
  // the rest is dropped when the cut fails.
  std::vector<int16_t> chunk(1600);  // 0.2 s each, all held until the approval
  for (int i = 0; i < 600; ++i) {
    std::fill(chunk.begin(), chunk.end(), static_cast<int16_t>(i));
    w->WriterData(chunk.data(), 3200);
  }
  w->WriterApprove();
  w->WriterClose();
  ASSERT_TRUE(WaitFor([&] { return recorded.size() == 1 && !errors.empty(); }));
  w->WriterPrepare(fsd_fromServer, u"", u"", u"", u"", u"");
  const auto blk = Block(7777);
  w->WriterData(blk.data(), 640);
  w->WriterApprove();
  w->WriterClose();
  ASSERT_TRUE(WaitFor([&] { return recorded.size() == 2; }));
  EXPECT_EQ(fs::file_size(recorded[0]), 44u + 60 * 16000);
  // The second recording holds only its own block, so nothing held from the failed cut carried
  // over.
  CheckWav(recorded[1], blk);
}

// Recording into a folder another user owns: while the transmission
// lasts, that user renames the recording away and puts a link to a root-only
// file at its name. The header is written through the recording's own
// descriptor: the root-only file keeps its first bytes, and the recording
// (where that user put it) is whole.
TEST_F(Recorder, TheHeaderIsWrittenToTheRecordingWhateverItsNameLeadsToByThen) {
  // nobody owns rec, and root's vault holds a 100-byte file; after the first file appears, nobody
  // renames it and puts a link to the vault file at its name, so the later header write must go to
  // the moved recording and leave the vault file unchanged.
  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root; this run is not root";
  // 0755 lets nobody pass through the temp folder to rec.
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  const std::string vault = dir.File("vault"), victim = vault + "/victim";
  ASSERT_EQ(::mkdir(vault.c_str(), 0700), 0);
  const std::vector<uint8_t> secret(100, 's');
  audiotest::WriteBytes(victim, secret);
  const std::string rec = dir.File("rec");
  ASSERT_EQ(::mkdir(rec.c_str(), 0755), 0);
  ASSERT_EQ(::chown(rec.c_str(), qev::test::kNobodyUid, qev::test::kNobodyGid), 0);
  auto w = Make();
  w->WriterPrepare(fsd_fromServer, u"", u"", u"", u"", u"");
  const auto first = Block(100), second = Block(-200);
  w->WriterData(first.data(), 640);
  w->WriterApprove();
  std::vector<std::string> files;
  ASSERT_TRUE(WaitFor([&] { return (files = Files()).size() == 1; }));
  const std::string name = files[0], moved = rec + "/moved.wav";
  // The other user's move, done as that user.
  ASSERT_EQ(qev::test::RunAsNobody([&] {
              return ::rename(name.c_str(), moved.c_str()) == 0 && ::symlink(victim.c_str(), name.c_str()) == 0 ? 0
                                                                                                                 : 1;
            }),
            0);
  w->WriterData(second.data(), 640);
  w->WriterClose();
  ASSERT_TRUE(WaitFor([&] { return !recorded.empty(); }));
  EXPECT_EQ(audiotest::ReadBytes(victim), secret);
  std::vector<int16_t> all(first);
  all.insert(all.end(), second.begin(), second.end());
  CheckWav(moved, all);
}

// Day folders another user made beforehand, or could change, where others
// change the recorder's folder: no recording is made in them (nor through
// them), and the refusal says which and why. Folders of root's own made
// beforehand are used.
TEST_F(Recorder, ADayFolderAnotherUserMadeOrCanChangeIsNotUsed) {
  // Each case builds rec and plants day folders or links before the recorder starts, then checks
  // that a refusal names the folder and the reason, and that no file is ever written into the
  // vault.
  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root; this run is not root";
  struct TCase {
    const char* Name;
    // The comments after each field explain its meaning; a null Refused means the folders must be
    // used.
    bool RecTheirs;        // the recorder's folder is another user's (else root's, sticky, 1777)
    const char* Refused;   // the day folder refused and why; nullptr: used
    std::function<void(const std::string& aRec, const std::string& aVault)> Plant;
  };
  const auto asNobody = [](const std::function<bool()>& aBody) {
    ASSERT_EQ(qev::test::RunAsNobody([&] { return aBody() ? 0 : 1; }), 0);
  };
  const TCase cases[] = {
      {"another user's day folders (mkdir -p)", false, "/2026\" is not used: it belongs to user nobody",
       [&](const std::string& aRec, const std::string&) {
         asNobody([&] {
           return ::mkdir((aRec + "/2026").c_str(), 0755) == 0 && ::mkdir((aRec + "/2026/11").c_str(), 0755) == 0 &&
                  ::mkdir((aRec + "/2026/11/05").c_str(), 0777) == 0;
         });
       }},
      {"another user's link to root's private directory", false, "/2026\" is not used: it is a link",
       [&](const std::string& aRec, const std::string& aVault) {
         asNobody([&] { return ::symlink(aVault.c_str(), (aRec + "/2026").c_str()) == 0; });
       }},
      {"another user's folder in root's folder that others may write", false,
       "/2026/11/05\" is not used: it belongs to user nobody",
       [&](const std::string& aRec, const std::string&) {
         ASSERT_EQ(::mkdir((aRec + "/2026").c_str(), 0755), 0);
         // mkdir's mode is cut by the umask, so chmod sets 0777 explicitly.
         ASSERT_EQ(::mkdir((aRec + "/2026/11").c_str(), 0777), 0);
         ASSERT_EQ(::chmod((aRec + "/2026/11").c_str(), 0777), 0);
         asNobody([&] { return ::mkdir((aRec + "/2026/11/05").c_str(), 0755) == 0; });
       }},
      {"root's day folder that others may write", false, "/2026\" is not used: it is writable by others",
       [&](const std::string& aRec, const std::string&) {
         ASSERT_EQ(::mkdir((aRec + "/2026").c_str(), 0777), 0);
         ASSERT_EQ(::chmod((aRec + "/2026").c_str(), 0777), 0);
       }},
      {"another user's link in their recorder folder", true, "/2026\" is not used: it is a link",
       [&](const std::string& aRec, const std::string& aVault) {
         asNobody([&] { return ::symlink(aVault.c_str(), (aRec + "/2026").c_str()) == 0; });
       }},
      {"root's own day folders made beforehand", false, nullptr,
       [&](const std::string& aRec, const std::string&) {
         ASSERT_EQ(::mkdir((aRec + "/2026").c_str(), 0755), 0);
         ASSERT_EQ(::mkdir((aRec + "/2026/11").c_str(), 0700), 0);
       }},
  };
  cfg.wrc_SubdirMode = fwsm_YYYY_MM_DD;
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  const std::string vault = dir.File("vault");
  ASSERT_EQ(::mkdir(vault.c_str(), 0700), 0);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string rec = dir.File("rec");
    std::filesystem::remove_all(rec);
    ASSERT_EQ(::mkdir(rec.c_str(), 0755), 0);
    if (c.RecTheirs) {
      ASSERT_EQ(::chown(rec.c_str(), qev::test::kNobodyUid, qev::test::kNobodyGid), 0);
    } else {
      ASSERT_EQ(::chmod(rec.c_str(), 01777), 0);
    }
    ASSERT_NO_FATAL_FAILURE(c.Plant(rec, vault));
    {
      std::lock_guard g(lock);
      errors.clear();
      recorded.clear();
    }
    auto w = Make();
    w->SetClockForTests([] { return LocalTime(2026, 11, 5, 7, 42, 8, 42); });
    w->WriterPrepare(fsd_fromServer, u"", u"", u"", u"", u"");
    w->WriterApprove();
    if (c.Refused) {
      ASSERT_TRUE(WaitFor([&] { return !errors.empty(); }));
    }
    const std::vector<int16_t> block = Block(7);
    w->WriterData(block.data(), 640);
    w->WriterClose();
    Sync(*w);
    // Destroying the writer ends its thread before the files and error lists are checked.
    w.reset();
    EXPECT_TRUE(fs::is_empty(vault));
    std::lock_guard g(lock);
    if (c.Refused) {
      EXPECT_TRUE(recorded.empty());
      EXPECT_TRUE(Files().empty());
      ASSERT_FALSE(errors.empty());
      EXPECT_NE(errors[0].find("directory \"" + rec + c.Refused), std::string::npos) << errors[0];
      // The error also names rec after ", and directory".
      EXPECT_NE(errors[0].find(", and directory " + rec), std::string::npos) << errors[0];
    } else {
      EXPECT_TRUE(errors.empty()) << errors[0];
      ASSERT_EQ(recorded.size(), 1u);
      EXPECT_EQ(Files(), std::vector<std::string>{rec + "/2026/11/05/20261105074208042S.wav"});
    }
  }
}

TEST(RecorderTexts, DirectionWordsAndQuoting) {
  struct Case {
    const char16_t* text;
    bool ok;
    TQEVRecorderDirection dir;
  } cases[] = {{u"s", true, frd_SERVER}, {u"Both", true, frd_BOTH}, {u"radio", true, frd_RADIO},
               {u"x", false, frd_BOTH}, {u"", false, frd_BOTH}};
  // A valid text sets the direction, first letter and any case accepted; for an invalid or empty
  // text, FromText leaves frd_BOTH whatever Parse did.
  for (const auto& c : cases) {
    TQEVRecorderDirection d = frd_RADIO;
    EXPECT_EQ(ParseRecorderDirection(c.text, d), c.ok) << U8(c.text);
    RecorderDirectionFromText(c.text, d);
    EXPECT_EQ(d, c.dir) << U8(c.text);
  }
  // An empty argument becomes "", text with a space is quoted, and a quote alone does not cause
  // quoting.
  EXPECT_EQ(QuoteArgIfSpaced(u""), u"\"\"");
  EXPECT_EQ(QuoteArgIfSpaced(u"a b"), u"\"a b\"");
  EXPECT_EQ(QuoteArgIfSpaced(u"end "), u"\"end \"");
  EXPECT_EQ(QuoteArgIfSpaced(u"x\"y"), u"x\"y");
  // Code 9 is no known command; the test relies on the throw leaving the object allocated, since
  // it reuses and disposes of it as a Close command.
  TQEVSoundWriterCommandCommon* bad = new TQEVSoundWriterCommandCommon;
  bad->swcc_Code = 9;
  try {
    DisposeCmd(bad);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "SoundWriter: Dispose: Unknown command");
  }
  bad->swcc_Code = fswcc_Close;
  DisposeCmd(bad);
}

// The buffered writer reports every failure, the last flush included.
int g_FlushCalls = 0;
int g_FailAt = 0;
// Fails with 28 (no space left) on call number g_FailAt; a negative g_FailAt makes each call write
// only half of its bytes.
int FakeFlush(int, const void*, int32_t aCount, int32_t& aWritten) {
  ++g_FlushCalls;
  if (g_FlushCalls == g_FailAt) {
    aWritten = 0;
    return 28;  // no space left
  }
  aWritten = g_FailAt < 0 ? aCount / 2 : aCount;
  return 0;
}
void FakeClose(int) {}

// With an 8-byte buffer, a 20-byte write flushes two full buffers and keeps 4 bytes; a flush with
// no handle does nothing and returns 0.
TEST(FileBuffered, WritesWholeBuffersAndReportsFailures) {
  uint8_t buf[8];
  TTuqFileBufferedRecord r;
  FileBufferedInit(r, buf, 8);
  EXPECT_EQ(r.sfbr_Handle, -1);
  r.sfbr_InternalFlush = &FakeFlush;
  r.sfbr_InternalClose = &FakeClose;
  EXPECT_EQ(FileBufferedFlush(r), 0);  // no file: nothing to do
  FileBufferedSetHandle(r, 5);
  g_FlushCalls = 0;
  g_FailAt = 0;
  const uint8_t data[20] = {};
  EXPECT_EQ(FileBufferedWrite(r, data, 20), 0);
  EXPECT_EQ(g_FlushCalls, 2);
  EXPECT_EQ(r.sfbr_Used, 4);
  EXPECT_EQ(FileBufferedWrite(r, data, 0), 0);
  // The third flush is the one done by Close, so Close returns its 28 and still drops the handle.
  g_FailAt = 3;
  EXPECT_EQ(FileBufferedClose(r), 28);  // the final flush fails and says so
  EXPECT_EQ(r.sfbr_Handle, -1);
  FileBufferedSetHandle(r, 5);
  g_FlushCalls = 0;
  g_FailAt = -1;  // short writes
  // 8 bytes fill the buffer and trigger a flush that writes only 4, which Write and then Close
  // each report as -1.
  EXPECT_EQ(FileBufferedWrite(r, data, 8), -1);
  EXPECT_EQ(FileBufferedClose(r), -1);
}

}  // namespace
}  // namespace qev
