/*
 * Checks the sound reader, which turns built-in service sounds, configured sound files and a queue
 * of external files into 320-sample blocks taken from a shared buffer pool. The fixture builds the
 * reader over a pool of 750 buffers of 1281 bytes and records each callback under one mutex,
 * notifying a condition variable. DrainUntilEof takes blocks as a consumer would, hands them back
 * to the pool, and stops once enough end events have arrived and the ring is empty. Tests check
 * block counts, error texts, fallback to built-in sounds, refusal of files in folders others may
 * write, and that every buffer comes back. Stream tests check the built-in GSM WAV data and the
 * file stream class.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "audio/tuq_qev_builtin_sounds.h"
#include "audio/tuq_qev_sound_reader.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_fileutils.h"
#include "tests/support/audio_test_util.h"
#include "tests/support/wait_until.h"

namespace qev {
namespace {

using namespace std::chrono_literals;
using audiotest::TempDir;

// Converts UTF-8 test text to the reader's string type.
UnicodeString U(const std::string& s) { return Utf8StrToUnicodeStr(s); }

// A reader with a consumer that takes every block as the manager would.
class ReaderFixture : public ::testing::Test {
 protected:
  // ExeDir is the temp folder, so relative sound names resolve under it; the missing-file message
  // later shows "<dir>/sounds/<name>" when SoundsDir is unset.
  void SetUp() override {
    sys.ExeDir = U(dir.Path());
    // Conversion is on, so the 16000 Hz extra roger file is accepted; the external queue test
    // turns it off to see the refusal.
    sys.AudioFilesConvert = true;
    Make();
  }
  // The old reader is destroyed before the new one is built on the same pool, parameters and
  // counters; the handlers are set before Start, so events from the first sound are caught.
  void Make() {
    reader.reset();
    reader = std::make_unique<TQEVSoundReader>(pool, sys, &snd);
    reader->OnData = [this] { Note([this] { ++data; }); };
    reader->OnEOF = [this] { Note([this] { ++eofs; }); };
    // The inner lambda can capture by reference because Note runs it at once, while the handler's
    // argument is still alive.
    reader->OnError = [this](const UnicodeString& t) { Note([&] { errors.push_back(t); }); };
    reader->OnServiceSound = [this](TQEVServiceSound s) { Note([&] { sounds.push_back(s); }); };
    reader->OnFile = [this] { Note([this] { ++files; }); };
    reader->Start();
  }
  // Every counter update runs under the fixture mutex and then wakes all waiters, so DrainUntilEof
  // and the stop test see it without a race.
  template <class F>
  void Note(F f) {
    std::lock_guard<std::mutex> l(m);
    f();
    cv.notify_all();
  }
  // Takes blocks until the end of the sound; a generous guard only against hangs.
  std::vector<std::vector<int16_t>> DrainUntilEof(int aEofs = 1) {
    std::vector<std::vector<int16_t>> out;
    const auto guard = std::chrono::steady_clock::now() + test::kWaitDeadline;
    for (;;) {
      void* p[16];
      int32_t n;
      // Takes up to 16 ready buffers per call; 0 means the ring is empty for now.
      while ((n = reader->GetDataArray(p, 16)) > 0) {
        for (int32_t i = 0; i < n; ++i) {
          const int16_t* s = static_cast<const int16_t*>(p[i]);
          out.emplace_back(s, s + 320);
          // Byte 1280, the last byte of each 1281-byte pool buffer, must still be zero after the
          // reader filled the block.
          EXPECT_EQ(static_cast<uint8_t*>(p[i])[1280], 0);
        }
        // Handing every buffer back is what lets the later checks find all 750 in the pool.
        pool->ReturnBufferArrayToPool(p, n);
        // Largest ring fill seen while draining, checked against kRingCapacity in the long-file
        // test.
        maxRing = std::max(maxRing, reader->CanGetBlocks());
      }
      std::unique_lock<std::mutex> l(m);
      // Both conditions are needed: blocks may still be queued after OnEOF has fired.
      if (eofs >= aEofs && reader->CanGetBlocks() == 0) break;
      if (std::chrono::steady_clock::now() > guard) {
        ADD_FAILURE() << "no end of sound";
        break;
      }
      // The timed wait re-polls the ring at least every 20 ms, even without a callback.
      cv.wait_for(l, 20ms);
    }
    return out;
  }
  TempDir dir;
  // 750 buffers of 1281 bytes each; several tests expect all 750 back at the end.
  std::shared_ptr<TTuqPoolBuffers> pool = std::make_shared<TTuqPoolBuffers>(1281, 750);
  TQEVSoundReaderSystem sys;
  TQEVSoundParameters snd;
  std::unique_ptr<TQEVSoundReader> reader;
  std::mutex m;
  std::condition_variable cv;
  // Counts of OnData, OnEOF and OnFile calls, read and written only under m.
  int data = 0, eofs = 0, files = 0;
  int32_t maxRing = 0;
  std::vector<UnicodeString> errors;
  std::vector<TQEVServiceSound> sounds;
};

// A 16-bit mono PCM file at 8000 Hz.
std::vector<uint8_t> PcmWav(const std::vector<int16_t>& aSamples) {
  // Builds the 44-byte canonical header followed by the samples; for 1000 samples, bytes = 2000
  // and the RIFF size is 2036.
  const uint32_t bytes = static_cast<uint32_t>(aSamples.size() * 2);
  std::vector<uint8_t> wav;
  audiotest::PutTag(wav, "RIFF");
  // The RIFF size counts everything after its own 8-byte header: 36 header bytes plus the data.
  audiotest::PutLE32(wav, 36 + bytes);
  audiotest::PutTag(wav, "WAVE");
  audiotest::PutTag(wav, "fmt ");
  audiotest::PutLE32(wav, 16);
  // Format 1 (PCM), then 1 channel.
  audiotest::PutLE16(wav, 1);
  audiotest::PutLE16(wav, 1);
  audiotest::PutLE32(wav, 8000);
  // Byte rate 16000 = 8000 Hz × 2 bytes; block align 2 and 16 bits follow.
  audiotest::PutLE32(wav, 16000);
  audiotest::PutLE16(wav, 2);
  audiotest::PutLE16(wav, 16);
  audiotest::PutTag(wav, "data");
  audiotest::PutLE32(wav, bytes);
  for (int16_t s : aSamples) audiotest::PutLE16(wav, static_cast<uint16_t>(s));
  return wav;
}

// sox makes the test files: rate, encoding, seconds, tone.
std::string MakeTone(const TempDir& d, const std::string& name, const std::vector<std::string>& format, double seconds,
                     int freq) {
  // sox with "-n" takes no input, writes the given format to the file and synthesises a
  // half-volume sine; the path is returned even if sox failed, and only the EXPECT records that.
  std::vector<std::string> argv{"sox", "-n"};
  argv.insert(argv.end(), format.begin(), format.end());
  argv.push_back(d.File(name));
  argv.insert(argv.end(), {"synth", std::to_string(seconds), "sine", std::to_string(freq), "vol", "0.5"});
  EXPECT_EQ(audiotest::Run(argv), 0);
  return d.File(name);
}

// A block of 320 samples lasts 40 ms at 8000 Hz, so counts round built-in lengths up to whole
// blocks: 2883 wake samples give 10 blocks, 1784 over samples give 6, and 9600 error samples give
// exactly 30.
TEST_F(ReaderFixture, UnconfiguredServiceSoundPlaysBuiltInSilently) {
  struct Case {
    TQEVServiceSound sound;
    size_t blocks;
  } cases[] = {{csnd_Connect, 10}, {csnd_RadioEOT, 6}, {csnd_Error, 30}, {csnd_Courtesy, 6}};
  for (const Case& c : cases) {
    // Reset per case so DrainUntilEof waits for this sound's own end and not one already counted.
    eofs = 0;
    reader->ReaderStartServiceSound(c.sound, false);
    const auto blocks = DrainUntilEof();
    EXPECT_EQ(blocks.size(), c.blocks);
    double peak = 0;
    for (auto& b : blocks) peak = std::max(peak, audiotest::Rms(b.data(), 320));
    // The RMS peak above 1000 shows real sound was delivered, not padding.
    EXPECT_GT(peak, 1000.0);
  }
  EXPECT_TRUE(errors.empty());
  // Each start raises exactly one OnServiceSound, in call order.
  EXPECT_EQ(sounds, (std::vector<TQEVServiceSound>{csnd_Connect, csnd_RadioEOT, csnd_Error, csnd_Courtesy}));
  EXPECT_EQ(pool->CanGetBuffersFromPool(), 750u);
}

// The first start reports the missing file once and falls back to the built-in sound; the quiet
// start still falls back but adds neither an error nor a sound event.
TEST_F(ReaderFixture, MissingConfiguredFileFallsBackWithMessageUnlessQuiet) {
  snd.ServiceSoundFileNames[csnd_RadioEOT] = u"roger.wav";
  reader->ReaderStartServiceSound(csnd_RadioEOT, false);
  EXPECT_EQ(DrainUntilEof().size(), 6u);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], u"external file \"" + U(dir.Path()) + u"/sounds/roger.wav\" not found: use [INTERNAL]");
  // An empty name means the built-in sound was used.
  EXPECT_EQ(reader->GetSoundFileName(csnd_RadioEOT), u"");
  eofs = 0;
  reader->ReaderStartServiceSound(csnd_RadioEOT, true);
  EXPECT_EQ(DrainUntilEof().size(), 6u);
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_EQ(sounds.size(), 1u);  // the quiet reading raises no sound event
}

// The middle of the message is system error text, so only its prefix and its 16-character ending
// ": use [INTERNAL]" are compared.
TEST_F(ReaderFixture, ConfiguredFileThatCannotBeOpenedFallsBackAndEnds) {
  // A socket is there for stat but refuses open, also for root.
  const std::string path = dir.File("sock.wav");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The socket path must fit sun_path including its terminating zero, which the memcpy copies.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  // An absolute SoundsDir makes the configured name resolve directly in the temp folder, matching
  // the path in the message.
  snd.SoundsDir = U(dir.Path());
  snd.ServiceSoundFileNames[csnd_RadioEOT] = u"sock.wav";
  reader->ReaderStartServiceSound(csnd_RadioEOT, false);
  EXPECT_EQ(DrainUntilEof().size(), 6u);  // the built-in over sound
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind(u"external file \"" + U(path) + u"\": ", 0), 0u) << UnicodeStrToUtf8(errors[0]);
  EXPECT_EQ(errors[0].substr(errors[0].size() - 16), u": use [INTERNAL]");
  EXPECT_EQ(reader->GetSoundFileName(csnd_RadioEOT), u"");
  ::close(fd);
}

// The reader reads a FIFO without waiting for a writer, sees no valid WAVE data, and reports it
// the same way for a service sound (with fallback) and for an external file (no blocks).
TEST_F(ReaderFixture, NamedPipeNeverBlocksTheReader) {
  // Opening a pipe that nobody writes to would wait for a writer forever.
  const std::string pipe = dir.File("pipe.wav");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  snd.SoundsDir = U(dir.Path());
  snd.ServiceSoundFileNames[csnd_Connect] = u"pipe.wav";
  reader->ReaderStartServiceSound(csnd_Connect, false);
  EXPECT_EQ(DrainUntilEof().size(), 10u);  // the built-in wake sound
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0],
            u"external file \"" + U(pipe) + u"\" has unknown audio format: WAVE file is corrupted: use [INTERNAL]");
  errors.clear();
  eofs = 0;
  reader->RegisterFileToRead(U(pipe));
  reader->StartReadFiles();
  // No blocks are delivered, yet the drain ends, so the failed external queue still raises an end
  // event.
  EXPECT_TRUE(DrainUntilEof().empty());
  EXPECT_EQ(errors, (std::vector<UnicodeString>{u"external file \"" + U(pipe) +
                                                u"\": unknown format: WAVE file is corrupted"}));
}

// A header the parser refuses keeps its reason in the report.
TEST_F(ReaderFixture, RefusedHeaderReportsWhyTheParserRefusedIt) {
  // A 12-byte RIFF header whose form type is "AVI " instead of "WAVE".
  const std::string bad = dir.File("bad.wav");
  audiotest::WriteBytes(bad, std::vector<uint8_t>{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'A', 'V', 'I', ' '});
  snd.SoundsDir = U(dir.Path());
  snd.ServiceSoundFileNames[csnd_Connect] = u"bad.wav";
  reader->ReaderStartServiceSound(csnd_Connect, false);
  EXPECT_EQ(DrainUntilEof().size(), 10u);  // the built-in wake sound
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], u"external file \"" + U(bad) + u"\" has unknown audio format: File is not WAVE: use [INTERNAL]");
  errors.clear();
  eofs = 0;
  reader->RegisterFileToRead(U(bad));
  reader->StartReadFiles();
  EXPECT_TRUE(DrainUntilEof().empty());
  EXPECT_EQ(errors,
            (std::vector<UnicodeString>{u"external file \"" + U(bad) + u"\": unknown format: File is not WAVE"}));
}

// SoundsDir "snd" is relative, so it resolves under ExeDir; the GSM file is 0.4 s at 8000 Hz =
// 3200 samples = exactly 10 blocks.
TEST_F(ReaderFixture, ConfiguredFilesAndTheRogerExtraFile) {
  ASSERT_TRUE(test::Installed("sox"));
  audiotest::Run({"mkdir", "-p", dir.File("snd")});
  snd.SoundsDir = u"snd";
  MakeTone(dir, "snd/conn.wav", {"-r", "8000", "-c", "1", "-e", "gsm-full-rate"}, 0.4, 700);
  MakeTone(dir, "snd/extra.wav", {"-r", "16000", "-c", "1", "-b", "16"}, 0.2, 1500);
  snd.ServiceSoundFileNames[csnd_Connect] = u"conn.wav";
  snd.ServiceSoundFileNames[csnd_RadioEOT] = u"bad.txt";
  audiotest::WriteBytes(dir.File("snd/bad.txt"), {'n', 'o', 't', ' ', 'w', 'a', 'v'});

  reader->ReaderStartServiceSound(csnd_Connect, false);
  auto blocks = DrainUntilEof();
  ASSERT_EQ(blocks.size(), 10u);
  // Block 4 lies in the middle of the tone, away from its edges.
  EXPECT_NEAR(audiotest::PeakFrequency(blocks[4].data(), 320, 8000, 700, 100), 700, 30);
  EXPECT_EQ(reader->GetSoundFileName(csnd_Connect), U(dir.File("snd/conn.wav")));

  eofs = 0;
  // bad.txt is not a WAV file, so the built-in 6-block over sound plays and the reason is
  // reported.
  reader->ReaderStartServiceSound(csnd_RadioEOT, false);
  EXPECT_EQ(DrainUntilEof().size(), 6u);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], u"external file \"" + U(dir.File("snd/bad.txt")) +
                           u"\" has unknown audio format: WAVE file is corrupted: use [INTERNAL]");

  // The extra roger file replaces the configured one, converted from 16000 Hz.
  reader->RogerSoundExtraFileName = u"extra.wav";
  eofs = 0;
  reader->ReaderStartServiceSound(csnd_RadioEOT, false);
  blocks = DrainUntilEof();
  // 0.2 s at 16000 Hz, converted to 8000 Hz, is 1600 samples, or 5 blocks.
  ASSERT_EQ(blocks.size(), 5u);
  EXPECT_NEAR(audiotest::PeakFrequency(blocks[2].data(), 320, 8000, 1500, 100), 1500, 30);
  EXPECT_EQ(reader->GetSoundFileName(csnd_RadioEOT), U(dir.File("snd/extra.wav")));
}

// 1000 samples = 3 full blocks (960) plus 40 samples, so the fourth block holds samples at indices
// 0..39 and zero padding at 40..319.
TEST_F(ReaderFixture, PcmFileOfThousandSamplesGivesFourPaddedBlocks) {
  audiotest::WriteBytes(dir.File("k.wav"), PcmWav(std::vector<int16_t>(1000, 1234)));
  reader->RegisterFileToRead(U(dir.File("k.wav")));
  EXPECT_EQ(reader->ExtFilesCount(), 1);
  reader->StartReadFiles();
  const auto blocks = DrainUntilEof();
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[3][39], 1234);
  for (int i = 40; i < 320; ++i) ASSERT_EQ(blocks[3][i], 0) << i;
  EXPECT_GE(data, 1);
  EXPECT_EQ(eofs, 1);
  // One file opened and one end event for the whole queue.
  EXPECT_EQ(files, 1);
  UnicodeString opened;
  EXPECT_TRUE(reader->GetOpenedFileName(opened));
  EXPECT_EQ(opened, U(dir.File("k.wav")));
}

// A sound found where another user may add entries (here a sticky folder
// that everyone may write) may have been renamed there by them, whoever
// owns it: neither a service sound nor an external one (an informer file)
// is played from there, and the refusal is said once however often the
// sound is asked for.
TEST_F(ReaderFixture, ASoundWhereOthersAddEntriesIsNeverPlayedAndSaidOnce) {
  // The folder is made 0700 and then chmod'ed, because mkdir's mode passes through the umask and
  // would not keep the sticky and world bits.
  const std::string shared = dir.File("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string wav = shared + "/roger.wav";
  // The file itself is a valid PCM WAV, so any refusal comes from where it lies.
  audiotest::WriteBytes(wav, PcmWav(std::vector<int16_t>(1000, 8000)));
  snd.SoundsDir = U(shared);
  snd.ServiceSoundFileNames[csnd_RadioEOT] = u"roger.wav";
  // Three requests for the same sound must still give only one message.
  for (int i = 0; i < 3; ++i) {
    eofs = 0;
    reader->ReaderStartServiceSound(csnd_RadioEOT, false);
    EXPECT_EQ(DrainUntilEof().size(), 6u);  // the built-in over sound
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind(u"external file \"" + U(wav) + u"\": file \"" + U(wav) +
                                u"\" is not read: another user may have put it there",
                            0),
            0u)
      << UnicodeStrToUtf8(errors[0]);
  EXPECT_EQ(errors[0].substr(errors[0].size() - 16), u": use [INTERNAL]");
  errors.clear();
  for (int i = 0; i < 3; ++i) {
    eofs = 0;
    reader->RegisterFileToRead(U(wav));
    reader->StartReadFiles();
    EXPECT_TRUE(DrainUntilEof().empty());
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind(u"external file \"" + U(wav) + u"\": file \"" + U(wav) + u"\" is not read: ", 0), 0u)
      << UnicodeStrToUtf8(errors[0]);
  // OnFile is not raised for a refused external file.
  EXPECT_EQ(files, 0);
}

TEST_F(ReaderFixture, ExternalFileQueueSkipsUnusableFiles) {
  ASSERT_TRUE(test::Installed("sox"));
  // With conversion off, the 16000 Hz file is refused instead of converted.
  sys.AudioFilesConvert = false;
  Make();  // the reader takes its system values when it is made
  const std::string hi = MakeTone(dir, "hi.wav", {"-r", "16000", "-c", "1", "-b", "16"}, 0.2, 1000);
  const std::string gsm = MakeTone(dir, "g.wav", {"-r", "8000", "-c", "1", "-e", "gsm-full-rate"}, 0.4, 500);
  const std::string pcm = MakeTone(dir, "p.wav", {"-r", "8000", "-c", "1", "-b", "16"}, 0.2, 1200);
  const std::string empty = dir.File("e.wav");
  audiotest::WriteBytes(empty, PcmWav({}));
  // Queue: refused rate, missing file, 0.4 s GSM (10 blocks), empty data (refused), 0.2 s PCM (5
  // blocks); blocks 0..9 come from the GSM file and 10..14 from the PCM one.
  for (const std::string& f : {hi, dir.File("none.wav"), gsm, empty, pcm}) reader->RegisterFileToRead(U(f));
  reader->StartReadFiles();
  const auto blocks = DrainUntilEof();
  ASSERT_EQ(blocks.size(), 10u + 5u);
  EXPECT_NEAR(audiotest::PeakFrequency(blocks[3].data(), 320, 8000, 500, 100), 500, 30);
  EXPECT_NEAR(audiotest::PeakFrequency(blocks[12].data(), 320, 8000, 1200, 100), 1200, 30);
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0], u"external file \"" + U(hi) + u"\" has sample rate not 8000 hz");
  EXPECT_EQ(errors[1], u"external file \"" + U(dir.File("none.wav")) + u"\": " + U(SystemErrorText(ENOENT)));
  EXPECT_EQ(errors[2], u"external file \"" + U(empty) + u"\": unknown format");
  // Only the GSM and PCM files count as opened, and the whole queue ends with one end event.
  EXPECT_EQ(files, 2);
  EXPECT_EQ(eofs, 1);
}

TEST_F(ReaderFixture, LongFileKeepsRingBoundedAndPoolReserve) {
  ASSERT_TRUE(test::Installed("sox"));
  // 12 s × 8000 Hz = 96000 samples = 300 blocks, more than the ring can hold at once, so the
  // reader must wait for the consumer.
  const std::string f = MakeTone(dir, "long.wav", {"-r", "8000", "-c", "1", "-b", "16"}, 12, 800);
  reader->RegisterFileToRead(U(f));
  reader->StartReadFiles();
  const auto blocks = DrainUntilEof();
  EXPECT_EQ(blocks.size(), 300u);
  EXPECT_LE(maxRing, TQEVSoundReader::kRingCapacity);
  EXPECT_EQ(pool->CanGetBuffersFromPool(), 750u);
}

// Two 12 s files are queued so that a lot is still pending when the stop comes.
TEST_F(ReaderFixture, StopAbandonsEverythingAndAcknowledges) {
  ASSERT_TRUE(test::Installed("sox"));
  const std::string f = MakeTone(dir, "long.wav", {"-r", "8000", "-c", "1", "-b", "16"}, 12, 800);
  reader->RegisterFileToRead(U(f));
  reader->RegisterFileToRead(U(f));
  reader->StartReadFiles();
  {
    std::unique_lock<std::mutex> l(m);
    // Waits under the fixture lock until the first OnData has been counted.
    ASSERT_TRUE(cv.wait_for(l, test::kWaitDeadline, [this] { return data > 0; }));
  }
  // Acknowledged: all of this holds as soon as the stop returns.
  reader->ReaderStop();
  EXPECT_EQ(reader->CanGetBlocks(), 0);
  EXPECT_EQ(reader->ExtFilesCount(), 0);
  EXPECT_EQ(reader->Status(), srs_Sleep);
  EXPECT_EQ(pool->CanGetBuffersFromPool(), 750u);
  // A stopped reading raises no end event.
  EXPECT_EQ(eofs, 0);
}

TEST_F(ReaderFixture, ReaderWithoutHandlersRunsAndEndsCleanly) {
  // The reader built in SetUp is destroyed here; the new one has no handlers, so its events go
  // nowhere.
  reader = std::make_unique<TQEVSoundReader>(pool, sys, &snd);
  reader->Start();
  snd.ServiceSoundFileNames[csnd_Error] = u"missing.wav";
  reader->ReaderStartServiceSound(csnd_Error, false);
  // Ends once the 30 blocks of the built-in error sound are queued; none are taken by a consumer.
  EXPECT_TRUE(test::WaitUntil([&] { return reader->CanGetBlocks() >= 30; }));
  // Destroying the reader with a full ring must still hand every buffer back to the pool.
  reader.reset();
  EXPECT_EQ(pool->CanGetBuffersFromPool(), 750u);
}

// Each built-in sound must open as an 8000 Hz mono WAV with format tag 49 (GSM 6.10), and the
// first three little-endian bytes of its fact chunk must give its sample count.
TEST(SoundReaderStreams, BuiltInSoundsAreGsmWavOfTheirLengths) {
  struct Case {
    const TQEVBuiltinSound* s;
    int64_t samples;
  } cases[] = {{&QEVBuiltinSoundWake, 2883},
               {&QEVBuiltinSoundCourtesy, 7120},
               {&QEVBuiltinSoundOver, 1784},
               {&QEVBuiltinSoundError, 9600}};
  for (const Case& c : cases) {
    TMappedMemoryStream st(c.s->Data, c.s->Size);
    TWaveFileGsm g;
    g.Open(st);
    EXPECT_EQ(g.SampleRate(), 8000);
    EXPECT_EQ(g.Channels(), 1);
    EXPECT_EQ(g.AudioFormat(), 49);
    const std::vector<uint8_t> bytes(c.s->Data, c.s->Data + c.s->Size);
    uint32_t size = 0;
    // FindChunk gives the offset of the chunk's data, used directly as an index below; a negative
    // result means no fact chunk.
    const long fact = audiotest::FindChunk(bytes, "fact", &size);
    ASSERT_GE(fact, 0);
    // Only 24 bits are compared, enough for counts below 16777216.
    EXPECT_EQ(bytes[fact] | (bytes[fact + 1] << 8) | (bytes[fact + 2] << 16), c.samples);
  }
}

TEST(SoundReaderStreams, FileStreamRaisesFileErrors) {
  TempDir d;
  TQEVFileStream s;
  // Opening a missing file for reading throws instead of returning a status.
  EXPECT_THROW(s.Open(U(d.File("missing")), TQEVFileStream::kModeReadDenyWrite), EFileException);
  s.Open(U(d.File("new")), TQEVFileStream::kModeCreateExclusive);
  EXPECT_EQ(s.Write("abcdef", 6), 6);
  s.Seek(2, SEEK_SET);
  // The zeroed 8-byte buffer leaves a terminator after the 4 bytes read, so STREQ can compare it.
  char buf[8] = {};
  // After seeking to offset 2 of 6 bytes, only 4 are left, so a read of 8 returns 4.
  EXPECT_EQ(s.Read(buf, 8), 4);
  EXPECT_STREQ(buf, "cdef");
  s.Close();
  // Reading a closed stream throws.
  EXPECT_THROW(s.Read(buf, 1), EFileException);
  s.Open(U(d.File("new")), TQEVFileStream::kModeReadDenyWrite);
  std::string all;
  // The stream also works as a std::istream; getline stops at end of file, since no newline was
  // written.
  std::getline(s, all);
  EXPECT_EQ(all, "abcdef");
  // clear resets the end-of-file state left by getline before the seek.
  s.clear();
  s.seekg(3);
  EXPECT_EQ(s.get(), 'd');
}

}  // namespace
}  // namespace qev
