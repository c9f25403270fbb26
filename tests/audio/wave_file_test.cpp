/*
 * Checks the WAVE readers against RIFF files built by hand in memory and against files written by
 * sox. Fmt and GsmFmt lay out a format chunk, Riff wraps chunks with their sizes and padding, and
 * Samples16 packs little-endian samples; the bytes then reach a reader through a string stream. A
 * reader must be opened on a stream before its accessors or ReadBlocks are used, and ReadAllPcm
 * drains a PCM reader in fixed-size reads. Tests that need sox or python3 fail when the tool is
 * not installed, and they write their files into a temporary directory.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "audio/tuq_wave_file.h"
#include "audio/tuq_wave_file_gsm.h"
#include "audio/tuq_wave_file_pcm.h"
#include "tests/support/audio_test_util.h"

namespace qev {
namespace {

using audiotest::PutLE16;
using audiotest::PutLE32;
using audiotest::PutTag;

// One chunk for Riff: a four-character id and a body whose size Riff writes in front of it.
struct Chunk {
  std::string id;
  std::vector<uint8_t> body;
  bool pad = true;  // write the RIFF padding byte after an odd body
};

// Builds a 16-byte PCM format chunk: format, channels, rate, byte rate, block align and bits per
// sample. For example, 2 channels of 16 bits at 8000 Hz give an align of 4 and a byte rate of
// 32000.
std::vector<uint8_t> Fmt(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits,
                         uint16_t align = 0) {
  std::vector<uint8_t> b;
  // Only an align of 0 is replaced by the computed one, so the bad-header cases that need a wrong
  // align pass it explicitly.
  if (align == 0) align = uint16_t(channels * bits / 8);
  PutLE16(b, format);
  PutLE16(b, channels);
  PutLE32(b, rate);
  PutLE32(b, rate * align);
  PutLE16(b, align);
  PutLE16(b, bits);
  return b;
}

// Wraps the chunks in a RIFF file: the form tag, then each chunk's id, unpadded size and body. One
// 3-byte chunk gives a RIFF size of 4 + 8 + 3 + 1 = 16, counting the pad byte.
std::vector<uint8_t> Riff(const std::vector<Chunk>& chunks, const char* form = "WAVE") {
  std::vector<uint8_t> body;
  PutTag(body, form);
  for (const auto& c : chunks) {
    PutTag(body, c.id.c_str());
    PutLE32(body, uint32_t(c.body.size()));
    body.insert(body.end(), c.body.begin(), c.body.end());
    if ((c.body.size() & 1) && c.pad) body.push_back(0);
  }
  std::vector<uint8_t> f;
  PutTag(f, "RIFF");
  // The RIFF size counts the form tag and every chunk, but not the 8 bytes of "RIFF" and the size
  // field itself.
  PutLE32(f, uint32_t(body.size()));
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

std::vector<uint8_t> Samples16(const std::vector<int16_t>& s) {
  std::vector<uint8_t> b;
  for (int16_t v : s) PutLE16(b, uint16_t(v));
  return b;
}

std::string AsString(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Reads `chunk` blocks at a time until one read returns fewer. A length that is an exact multiple
// of `chunk` ends with one extra read that returns 0.
std::vector<int16_t> ReadAllPcm(TWaveFilePcm& r, int chunk = 1000) {
  std::vector<int16_t> all, buf(chunk);
  for (;;) {
    const int n = r.ReadBlocks(buf.data(), chunk);
    all.insert(all.end(), buf.begin(), buf.begin() + n);
    if (n < chunk) break;
  }
  return all;
}

TEST(WaveFilePcm, ReadsEveryLayoutAtTheNetworkRate) {
  // 8-bit 128 -> 0, 255 -> 32512; stereo frames are the average of both sides.
  struct Case {
    uint16_t bits, channels;
    std::vector<uint8_t> data;
    std::vector<int16_t> want;
  };
  // The 24- and 32-bit rows hold little-endian signed samples reduced to 16 bits. For example,
  // 24-bit 00 01 00 is 256 and comes out as 1, and the 32-bit frame 0x00010000 with 0x00030000
  // gives 1 and 3, averaged to 2. Stereo 16-bit frames show the rounding: (100 + 201) / 2 gives
  // 150 and (-3 + 0) / 2 gives -1.
  std::vector<Case> cases = {
      {8, 1, {128, 255, 0, 1}, {0, 32512, -32767, -32512}},
      {16, 1, Samples16({100, -32768, 32767}), {100, -32768, 32767}},  // straight copy
      {16, 2, Samples16({100, 201, -32768, -32768, 32767, 32767, -3, 0}), {150, -32767, 32767, -1}},
      {24, 1, {0x00, 0x01, 0x00, 0xFF, 0xFE, 0xFF, 0x00, 0x00, 0x80}, {1, -1, -32768 + 1}},
      {32, 2, {0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0, 0x80, 0, 0, 0, 0x80}, {2, -32767}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, " << c.channels << " channels");
    std::istringstream in(AsString(Riff({{"fmt ", Fmt(1, c.channels, 8000, c.bits)}, {"data", c.data}})));
    TWaveFilePcm r(8000);
    r.Open(in);
    EXPECT_EQ(r.Channels(), c.channels);
    EXPECT_EQ(r.BytesPerChannelSample(), c.bits / 8);
    EXPECT_EQ(r.SampleRate(), 8000);
    // For PCM a block is one frame, so its size is channels times bytes per sample, and
    // SamplesPerBlock stays 1.
    EXPECT_EQ(r.BytesPerBlock(), c.channels * c.bits / 8);
    EXPECT_EQ(r.SamplesPerBlock(), 1);
    EXPECT_EQ(ReadAllPcm(r), c.want);
  }
}

// Every PCM variant sox writes reads as sox itself reads it (within one step of
// rounding: sox mixes channels and reduces widths its own way).
TEST(WaveFilePcm, ReadsSoxFilesLikeSox) {
  ASSERT_TRUE(test::Installed("sox"));
  audiotest::TempDir dir;
  for (int bits : {8, 16, 24, 32}) {
    for (int channels : {1, 2}) {
      SCOPED_TRACE(testing::Message() << bits << " bits, " << channels << " channels");
      const std::string wav = dir.File("v.wav"), raw = dir.File("v.raw");
      // Writes half a second of two sine tones at 0.7 volume in the given width and channel count.
      // 8-bit WAVE is unsigned, so that width is written with "unsigned" and the others with
      // "signed".
      ASSERT_EQ(audiotest::Run({"sox", "-D", "-n", "-r", "8000", "-c", std::to_string(channels), "-b",
                                std::to_string(bits), "-e", bits == 8 ? "unsigned" : "signed", wav, "synth",
                                "0.5", "sine", "440", "sine", "1000", "vol", "0.7"}),
                0);
      // Lets sox make the reference: 16-bit little-endian mono, with stereo mixed as half of each
      // side. -D turns dithering off in both runs, so the reference stays fixed from run to run.
      ASSERT_EQ(audiotest::Run({"sox", "-D", wav, "-t", "raw", "-e", "signed", "-b", "16", "-L", "-c", "1", raw,
                                "remix", channels == 2 ? "1v0.5,2v0.5" : "1"}),
                0);
      const auto expected = audiotest::ReadRawS16(raw);
      std::ifstream in(wav, std::ios::binary);
      TWaveFilePcm r(8000);
      r.Open(in);
      const auto got = ReadAllPcm(r);
      ASSERT_EQ(got.size(), expected.size());
      int worst = 0;
      // Keeps the largest per-sample difference, which must be at most one step.
      for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - expected[i]));
      EXPECT_LE(worst, 1);
    }
  }
}

// A stereo 44.1 kHz file comes out as mono 8000 Hz with the tone intact.
TEST(WaveFilePcm, ConvertsSoxFilesToTheNetworkRate) {
  ASSERT_TRUE(test::Installed("sox"));
  audiotest::TempDir dir;
  // Covers downsampling from three rates and upsampling from 6000 Hz.
  for (int rate : {44100, 48000, 16000, 6000}) {
    SCOPED_TRACE(rate);
    const std::string wav = dir.File("c.wav");
    // Left and right differ; their average is a 0.4 full-scale 700 Hz tone.
    ASSERT_EQ(audiotest::Run({"sox", "-D", "-n", "-r", std::to_string(rate), "-c", "2", "-b", "16", wav, "synth",
                              "2", "sine", "700", "sine", "700", "remix", "1v0.5", "2v0.3"}),
              0);
    std::ifstream in(wav, std::ios::binary);
    TWaveFilePcm r(8000);
    r.Open(in);
    const auto got = ReadAllPcm(r, 777);
    // Two seconds at 8000 Hz is 16000 samples; the resampler may add or drop a few.
    EXPECT_NEAR(double(got.size()), 16000.0, 40.0);
    // Drops 2000 samples at each end, so only the middle of the tone is measured.
    const int n = int(got.size()) - 4000;
    ASSERT_GT(n, 8000);
    EXPECT_NEAR(audiotest::PeakFrequency(&got[2000], n, 8000, 700, 5), 700.0, 1.0);
    // The amplitude must be within 2% of the 0.4 full-scale average of the two sides.
    EXPECT_NEAR(audiotest::ToneAmplitude(&got[2000], n, 700, 8000), 0.4 * 32767, 0.02 * 0.4 * 32767);
  }
}

TEST(WaveFileGsm, ReadsSoxGsmFilesExactlyAsSoxDecodesThem) {
  ASSERT_TRUE(test::Installed("sox"));
  audiotest::TempDir dir;
  const std::string wav = dir.File("g.wav"), raw = dir.File("g.raw");
  // 31 seconds of a 300 to 2500 Hz sweep at half volume, encoded as GSM full rate at 8000 Hz mono.
  ASSERT_EQ(audiotest::Run({"sox", "-n", "-r", "8000", "-c", "1", "-e", "gsm-full-rate", wav, "synth", "31", "sine",
                            "300-2500", "vol", "0.5"}),
            0);
  ASSERT_EQ(audiotest::Run({"sox", wav, "-t", "raw", "-e", "signed", "-b", "16", "-L", raw}), 0);
  const auto expected = audiotest::ReadRawS16(raw);
  TWaveFileGsm r;
  // The second pass reuses the same reader after Close, so a decoder state left over from the
  // first pass would change its samples.
  for (int pass = 0; pass < 2; ++pass) {  // a reopened reader starts a fresh stream
    std::ifstream in(wav, std::ios::binary);
    r.Open(in);
    EXPECT_EQ(r.SamplesPerBlock(), 320);
    // A decoded block is 320 16-bit samples, which is 640 bytes.
    EXPECT_EQ(r.BytesPerBlock(), 640);
    int callbacks = 0;
    // The callback fires once for each block read; the check below ties the number of calls to the
    // samples returned.
    r.f_OnGSM49Block = [&](const uint8_t*) { ++callbacks; };
    std::vector<int16_t> got, buf(320 * 7);
    int n;
    while ((n = r.ReadBlocks(buf.data(), 7)) > 0) got.insert(got.end(), buf.begin(), buf.begin() + n * 320);
    EXPECT_EQ(callbacks * 320, int(got.size()));
    // Only whole blocks of 320 samples come out, so the reference is cut to a multiple of 320
    // before the two are compared.
    ASSERT_EQ(got.size(), expected.size() / 320 * 320);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin()));
    r.Close();
  }
}

// Builds a GSM format chunk; with the defaults it passes every check in the bad-header table.
// Format 49 is the code the GSM reader accepts (format 1 gives "Not GSM format"). 1625 is the byte
// rate: 8000 / 320 = 25 blocks a second, times 65 bytes.
std::vector<uint8_t> GsmFmt(uint16_t format = 49, uint16_t channels = 1, uint32_t rate = 8000,
                            uint16_t align = 65, uint16_t extra = 2, uint16_t spb = 320) {
  std::vector<uint8_t> b;
  PutLE16(b, format);
  PutLE16(b, channels);
  PutLE32(b, rate);
  PutLE32(b, 1625);
  PutLE16(b, align);
  // Bits per sample is 0, followed by a 2-byte extension holding the samples per block.
  PutLE16(b, 0);
  PutLE16(b, extra);
  PutLE16(b, spb);
  return b;
}

TEST(WaveFileGsm, RawBlocksAndOddData) {
  // Three blocks of the 65-byte align, filled with a pattern so that any shifted or reordered byte
  // shows.
  std::vector<uint8_t> blocks(65 * 3);
  for (size_t i = 0; i < blocks.size(); ++i) blocks[i] = uint8_t(i * 7);
  auto data = blocks;
  data.push_back(0x55);  // a stray odd byte at the end of the data
  std::vector<uint8_t> fact;
  // The fact chunk gives 960 samples, which is 3 blocks of 320.
  PutLE32(fact, 960);
  std::istringstream in(AsString(Riff({{"fmt ", GsmFmt()}, {"fact", fact}, {"data", data}})));
  TWaveFileGsm r;
  r.Open(in);
  std::vector<uint8_t> out(65 * 5);
  // Five blocks are asked for but only three exist; the stray byte after them does not form a
  // fourth.
  EXPECT_EQ(r.ReadBlocksGSMRaw(out.data(), 5), 3);
  EXPECT_TRUE(std::equal(blocks.begin(), blocks.end(), out.begin()));
}

TEST(WaveFile, OddChunksAndForeignChunksAreSkipped) {
  // 3001 and 3 are odd sizes, so each of these chunks is followed by a pad byte that the reader
  // must step over.
  std::vector<uint8_t> list(3001, 'x');
  std::vector<uint8_t> odd(3, 'y');
  const auto samples = Samples16({1, 2, 3, -4});
  // Odd-sized chunks are followed by their padding byte.
  std::istringstream in(AsString(
      Riff({{"fmt ", Fmt(1, 1, 8000, 16)}, {"LIST", list}, {"junk", odd}, {"data", samples}})));
  TWaveFilePcm r(8000);
  r.Open(in);
  EXPECT_EQ(ReadAllPcm(r), (std::vector<int16_t>{1, 2, 3, -4}));
}

TEST(WaveFile, BadHeadersRaiseTheirMessages) {
  const auto pcm = Fmt(1, 1, 8000, 16);
  const auto data = Samples16({1, 2});
  std::vector<uint8_t> fact;
  PutLE32(fact, 320);
  // An extensible format chunk: extension size 22, 32 valid bits, channel mask 4, then a 16-byte
  // sub-format that is not PCM.
  std::vector<uint8_t> extensibleFloat = Fmt(65534, 1, 8000, 32);
  PutLE16(extensibleFloat, 22);
  PutLE16(extensibleFloat, 32);
  PutLE32(extensibleFloat, 4);
  const uint8_t floatGuid[16] = {3, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
  extensibleFloat.insert(extensibleFloat.end(), floatGuid, floatGuid + 16);
  auto truncated = Riff({{"fmt ", pcm}, {"data", data}});
  // 30 bytes end inside the format chunk, since the 12-byte RIFF header and the 8-byte fmt header
  // alone take 20.
  truncated.resize(30);
  auto notRiff = Riff({{"fmt ", pcm}, {"data", data}});
  notRiff[0] = 'X';
  auto hugeData = Riff({{"fmt ", pcm}, {"data", data}});
  // The last 4 bytes are the two samples, so the data size field sits just before them. Index size
  // - 5 is its most significant byte, because the field is little-endian.
  hugeData[hugeData.size() - 4 - 1] = 0x80;  // top bit of the data size

  // Each case names the reader to use (gsm) and the exact text that what() must return.
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    bool gsm;
    const char* message;
  } cases[] = {
      {"not RIFF", notRiff, false, "File is not RIFF"},
      {"not WAVE", Riff({{"fmt ", pcm}, {"data", data}}, "AVI "), false, "File is not WAVE"},
      {"data first", Riff({{"data", data}, {"fmt ", pcm}}), false, "WAVE file is corrupted"},
      {"no data", Riff({{"fmt ", pcm}}), false, "WAVE file is corrupted"},
      {"truncated", truncated, false, "WAVE file is corrupted"},
      {"two fmt", Riff({{"fmt ", pcm}, {"fmt ", pcm}, {"data", data}}), false, "WAVE file is corrupted"},
      {"long fmt", Riff({{"fmt ", std::vector<uint8_t>(130, 1)}, {"data", data}}), false,
       "WAVE file header is too long"},
      {"huge data", hugeData, false, "WAVE file data is too long"},
      {"short fmt", Riff({{"fmt ", std::vector<uint8_t>(pcm.begin(), pcm.begin() + 14)}, {"data", data}}), false,
       "Header of wave file is corrupted"},
      {"float", Riff({{"fmt ", Fmt(3, 1, 8000, 32)}, {"data", data}}), false, "Not PCM wave"},
      {"extensible float", Riff({{"fmt ", extensibleFloat}, {"fact", fact}, {"data", data}}), false,
       "Not PCM wave"},
      {"extensible too short", Riff({{"fmt ", Fmt(65534, 1, 8000, 16)}, {"data", data}}), false,
       "Header of wave file is corrupted"},
      {"no channels", Riff({{"fmt ", Fmt(1, 0, 8000, 16, 2)}, {"data", data}}), false,
       "Header of wave file is corrupted"},
      {"zero align", Riff({{"fmt ", Fmt(1, 1, 8000, 16, 0xFFFF)}, {"data", data}}), false,
       "Header of wave file is corrupted"},
      {"12 bits", Riff({{"fmt ", Fmt(1, 1, 8000, 12, 2)}, {"data", data}}), false,
       "Header of wave file is corrupted"},
      {"zero rate", Riff({{"fmt ", Fmt(1, 1, 0, 16)}, {"data", data}}), false, "Header of wave file is corrupted"},
      {"gsm fmt 16", Riff({{"fmt ", pcm}, {"fact", fact}, {"data", data}}), true,
       "Header of wave gsm 610 file is corrupted"},
      {"gsm not 49", Riff({{"fmt ", GsmFmt(1)}, {"fact", fact}, {"data", data}}), true, "Not GSM format"},
      {"gsm stereo", Riff({{"fmt ", GsmFmt(49, 2)}, {"fact", fact}, {"data", data}}), true, "Not mono sound"},
      {"gsm rate", Riff({{"fmt ", GsmFmt(49, 1, 16000)}, {"fact", fact}, {"data", data}}), true,
       "Sample rate is not 8000 Hz"},
      {"gsm align", Riff({{"fmt ", GsmFmt(49, 1, 8000, 33)}, {"fact", fact}, {"data", data}}), true,
       "Not GSM format"},
      {"gsm extra", Riff({{"fmt ", GsmFmt(49, 1, 8000, 65, 0)}, {"fact", fact}, {"data", data}}), true,
       "Unknown format of header of wave gsm 610 file"},
      {"gsm spb", Riff({{"fmt ", GsmFmt(49, 1, 8000, 65, 2, 160)}, {"fact", fact}, {"data", data}}), true,
       "Unknown format of header of wave gsm 610 file"},
      {"gsm no fact", Riff({{"fmt ", GsmFmt()}, {"data", data}}), true, "No \"fact\" chunk in wave"},
  };
  // Every case must throw EWaveFileError from Open and leave the reader not opened. Any other
  // exception type propagates out of the loop and fails the test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::istringstream in(AsString(c.file));
    std::unique_ptr<TWaveFile> r;
    if (c.gsm)
      r = std::make_unique<TWaveFileGsm>();
    else
      r = std::make_unique<TWaveFilePcm>(8000);
    try {
      r->Open(in);
      ADD_FAILURE() << "opened";
    } catch (const EWaveFileError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_FALSE(r->Opened());
  }
}

TEST(WaveFile, StateErrorsAndTermination) {
  const auto file = AsString(Riff({{"fmt ", Fmt(1, 1, 8000, 16)}, {"data", Samples16(std::vector<int16_t>(5000, 7))}}));
  // The base reader can parse a header but does not know a block, so BytesPerBlock throws even
  // once it is open.
  TWaveFile base;
  // Accessors throw until Open succeeds.
  EXPECT_THROW(base.Channels(), EWaveFileError);
  std::istringstream in0(file);
  base.Open(in0);
  try {
    base.BytesPerBlock();
    FAIL();
  } catch (const EWaveFileError& e) {
    EXPECT_STREQ(e.what(), "TWaveFile._get_BytesPerBlock: no implementation");
  }
  // A second Open on an opened reader is refused.
  try {
    std::istringstream again(file);
    base.Open(again);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "already opened");
  }
  std::istringstream in(file);
  TWaveFilePcm r(0);
  r.Open(in);
  std::vector<int16_t> buf(5000);
  // The file holds 5000 samples, so 100 are there to read.
  EXPECT_EQ(r.ReadBlocks(buf.data(), 100), 100);
  r.TerminateRead();
  // After TerminateRead, reads return 0 even though 4900 samples remain.
  EXPECT_EQ(r.ReadBlocks(buf.data(), 100), 0);
  r.Close();
  try {
    r.SampleRate();
    FAIL();
  } catch (const EWaveFileError& e) {
    EXPECT_STREQ(e.what(), "File is not opened");
  }
}

// The header check alone (as used to sniff outside files) reads a short "fmt "
// chunk as what it holds, never the chunk that follows it.
TEST(WaveFile, ShortFormatChunkReadsNoFurther) {
  std::vector<uint8_t> fmt;
  PutLE16(fmt, 1);
  PutLE16(fmt, 1);  // 4 bytes: no rate, align or width
  std::istringstream in(AsString(Riff({{"fmt ", fmt}, {"data", Samples16({1, 2})}})));
  TWaveFile header;
  header.Open(in);
  // The 4-byte format chunk supplies only the format and the channel count; the fields it lacks
  // read as 0.
  EXPECT_EQ(header.AudioFormat(), 1);
  EXPECT_EQ(header.Channels(), 1);
  EXPECT_EQ(header.SampleRate(), 0);
  EXPECT_EQ(header.Align(), 0);
  EXPECT_EQ(header.BytesPerChannelSample(), 0);
}

// The header of a recording opens in sox and in Python's wave module.
TEST(WaveFile, RecordingHeaderOpensInOtherTools) {
  // The header's sizes start at 0 and are filled in by SetRecordingWaveSizes.
  auto h = MakeRecordingWaveHeader();
  EXPECT_EQ(h.RiffSize, 0u);
  EXPECT_EQ(h.DataSize, 0u);
  const auto tone = audiotest::Tone(1000, 9000, 8000, 8000);
  // 8000 16-bit samples make 16000 bytes of data.
  SetRecordingWaveSizes(h, uint32_t(tone.size() * 2));
  const auto bytes = WaveHeaderBytes(h);
  std::vector<uint8_t> file(bytes.begin(), bytes.end());
  const auto pcm = Samples16(tone);
  file.insert(file.end(), pcm.begin(), pcm.end());
  EXPECT_EQ(audiotest::FindChunk(file, "data", nullptr), 44);
  audiotest::TempDir dir;
  const std::string wav = dir.File("rec.wav");
  audiotest::WriteBytes(wav, file);
  ASSERT_TRUE(qev::test::Installed("python3"));
  ASSERT_TRUE(qev::test::Installed("sox"));
  {
    const auto r = qev::test::RunProgram(
        {"python3", "-c",
         "import sys,wave\nw=wave.open(sys.argv[1])\n"
         "print(w.getnchannels(),w.getsampwidth(),w.getframerate(),w.getnframes(),w.getcomptype())",
         wav});
    EXPECT_EQ(r.ExitCode, 0);
    // Mono, 2-byte samples, 8000 Hz, 8000 frames, and no compression.
    EXPECT_EQ(r.Output, "1 2 8000 8000 NONE\n");
  }
  {
    const auto r = qev::test::RunProgram({"sox", "--i", "-s", wav});
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Output, "8000\n");
    const std::string raw = dir.File("rec.raw");
    ASSERT_EQ(audiotest::Run({"sox", wav, "-t", "raw", "-e", "signed", "-b", "16", "-L", raw}), 0);
    // Reading the file back through sox must give exactly the samples that were written.
    EXPECT_EQ(audiotest::ReadRawS16(raw), tone);
  }
}

}  // namespace
}  // namespace qev
