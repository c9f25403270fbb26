/*
 * Sound test helpers: raw 16-bit little-endian sample files, byte writers for RIFF/WAV headers, a
 * chunk finder, a GSM WAV49 builder and tone analysis. ToneAmplitude and PeakFrequency both rest
 * on one least-squares fit of a sine and a cosine at a given frequency.
 */
#include "tests/support/audio_test_util.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>

namespace qev::audiotest {

// Only the exit code of the run is passed on.
int Run(const std::vector<std::string>& aArgv) { return qev::test::RunProgram(aArgv).ExitCode; }

std::vector<uint8_t> ReadBytes(const std::string& aPath) {
  std::ifstream f(aPath, std::ios::binary);
  // A file that does not open gives an empty vector.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& aPath, const std::vector<uint8_t>& aBytes) {
  std::ofstream f(aPath, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(aBytes.data()), static_cast<std::streamsize>(aBytes.size()));
}

std::vector<int16_t> ReadRawS16(const std::string& aPath) {
  const auto bytes = ReadBytes(aPath);
  // An odd trailing byte is ignored.
  std::vector<int16_t> out(bytes.size() / 2);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return out;
}

void WriteRawS16(const std::string& aPath, const std::vector<int16_t>& aSamples) {
  std::vector<uint8_t> bytes;
  // The cast keeps the two's complement bits, so -1 is written as FF FF.
  for (int16_t s : aSamples) PutLE16(bytes, static_cast<uint16_t>(s));
  WriteBytes(aPath, bytes);
}

void PutLE16(std::vector<uint8_t>& aOut, uint32_t aValue) {
  aOut.push_back(aValue & 0xFF);
  aOut.push_back((aValue >> 8) & 0xFF);
}

void PutLE32(std::vector<uint8_t>& aOut, uint32_t aValue) {
  PutLE16(aOut, aValue & 0xFFFF);
  PutLE16(aOut, aValue >> 16);
}

void PutTag(std::vector<uint8_t>& aOut, const char* aTag) {
  for (int i = 0; i < 4; ++i) aOut.push_back(static_cast<uint8_t>(aTag[i]));
}

long FindChunk(const std::vector<uint8_t>& aFile, const char* aTag, uint32_t* aSize) {
  // Skips the 12-byte RIFF header (id, size, "WAVE") to reach the first chunk.
  size_t pos = 12;
  while (pos + 8 <= aFile.size()) {
    const uint32_t size = aFile[pos + 4] | (aFile[pos + 5] << 8) | (aFile[pos + 6] << 16) |
                          (uint32_t(aFile[pos + 7]) << 24);
    if (std::memcmp(&aFile[pos], aTag, 4) == 0) {
      if (aSize != nullptr) *aSize = size;
      // The offset returned is that of the chunk's data, just past its 8-byte header.
      return static_cast<long>(pos + 8);
    }
    // Chunks are padded to an even size: a 5-byte chunk takes 8 + 5 + 1 = 14 bytes.
    pos += 8 + size + (size & 1);
  }
  return -1;
}

// Each 65-byte block stands for 320 samples, so 8000 Hz needs 8000 / 320 * 65 = 1625 bytes per
// second. A size that is not a multiple of 65 counts only its whole blocks in the fact chunk.
std::vector<uint8_t> MakeGsmWav(const std::vector<uint8_t>& aBlocks) {
  const uint32_t blocks = static_cast<uint32_t>(aBlocks.size() / 65);
  std::vector<uint8_t> f;
  PutTag(f, "RIFF");
  // RIFF size: "WAVE" (4), fmt header and body (8 + 20), fact chunk (12), data header (8) and the
  // data.
  PutLE32(f, 4 + 28 + 12 + 8 + static_cast<uint32_t>(aBlocks.size()));
  PutTag(f, "WAVE");
  PutTag(f, "fmt ");
  PutLE32(f, 20);
  PutLE16(f, 49);
  PutLE16(f, 1);
  PutLE32(f, 8000);
  PutLE32(f, 1625);
  PutLE16(f, 65);
  PutLE16(f, 0);
  // The fmt extension is 2 bytes long and holds the 320 samples per block.
  PutLE16(f, 2);
  PutLE16(f, 320);
  PutTag(f, "fact");
  PutLE32(f, 4);
  PutLE32(f, blocks * 320);
  PutTag(f, "data");
  PutLE32(f, static_cast<uint32_t>(aBlocks.size()));
  f.insert(f.end(), aBlocks.begin(), aBlocks.end());
  // The pad byte keeps the chunk size even, as FindChunk's stepping expects.
  if (aBlocks.size() & 1) f.push_back(0);
  return f;
}

// Sample i is the sine at phase 2πfi/rate + aPhase, rounded to the nearest integer.
std::vector<int16_t> Tone(double aFrequency, double aAmplitude, int aRate, int aCount, double aPhase) {
  std::vector<int16_t> out(aCount);
  for (int i = 0; i < aCount; ++i)
    out[i] = static_cast<int16_t>(
        std::lrint(aAmplitude * std::sin(2.0 * std::numbers::pi * aFrequency * i / aRate + aPhase)));
  return out;
}

// Fits x ≈ a·sin + b·cos by solving the 2×2 normal equations with Cramer's rule, and returns the
// amplitude sqrt(a² + b²), whatever the phase of the tone.
template <typename T>
static double FitAmplitude(const T* aSamples, int aCount, double aFrequency, int aRate) {
  double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
  for (int i = 0; i < aCount; ++i) {
    const double w = 2.0 * std::numbers::pi * aFrequency * i / aRate;
    const double s = std::sin(w), c = std::cos(w), x = aSamples[i];
    ss += s * s;
    cc += c * c;
    sc += s * c;
    xs += x * s;
    xc += x * c;
  }
  const double det = ss * cc - sc * sc;
  const double a = (xs * cc - xc * sc) / det;
  const double b = (xc * ss - xs * sc) / det;
  return std::sqrt(a * a + b * b);
}

double ToneAmplitude(const int16_t* aSamples, int aCount, double aFrequency, int aRate) {
  return FitAmplitude(aSamples, aCount, aFrequency, aRate);
}

double ToneAmplitude(const float* aSamples, int aCount, double aFrequency, int aRate) {
  return FitAmplitude(aSamples, aCount, aFrequency, aRate);
}

// A count of zero gives 0.
double Rms(const int16_t* aSamples, int aCount) {
  double sum = 0;
  for (int i = 0; i < aCount; ++i) sum += double(aSamples[i]) * aSamples[i];
  return aCount > 0 ? std::sqrt(sum / aCount) : 0.0;
}

// Tries every whole-hertz offset from aGuess - aSpan to aGuess + aSpan, e.g. 995 to 1005 Hz for
// 1000 ± 5, and keeps the first frequency with the highest fit.
double PeakFrequency(const int16_t* aSamples, int aCount, int aRate, double aGuess, double aSpan) {
  double best = aGuess, bestAmp = -1;
  for (double f = aGuess - aSpan; f <= aGuess + aSpan; f += 1.0) {
    const double amp = FitAmplitude(aSamples, aCount, f, aRate);
    if (amp > bestAmp) {
      bestAmp = amp;
      best = f;
    }
  }
  return best;
}

}  // namespace qev::audiotest
