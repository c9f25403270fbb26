// Helpers of the sound tests (audio and GSM codec): the sox peer, small WAV builders and tone analysis.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/test_tools.h"

namespace qev::audiotest {

using TempDir = qev::test::TTestTempDir;

// Runs a program with arguments (no shell); its exit code, -1 if it did not run.
int Run(const std::vector<std::string>& aArgv);

std::vector<uint8_t> ReadBytes(const std::string& aPath);
void WriteBytes(const std::string& aPath, const std::vector<uint8_t>& aBytes);
std::vector<int16_t> ReadRawS16(const std::string& aPath);
void WriteRawS16(const std::string& aPath, const std::vector<int16_t>& aSamples);

void PutLE16(std::vector<uint8_t>& aOut, uint32_t aValue);
void PutLE32(std::vector<uint8_t>& aOut, uint32_t aValue);
void PutTag(std::vector<uint8_t>& aOut, const char* aTag);

// Offset and size of the first chunk with this id in a RIFF file (-1 if none).
long FindChunk(const std::vector<uint8_t>& aFile, const char* aTag, uint32_t* aSize);

// A GSM WAV49 file around raw 65-byte blocks.
std::vector<uint8_t> MakeGsmWav(const std::vector<uint8_t>& aBlocks);

std::vector<int16_t> Tone(double aFrequency, double aAmplitude, int aRate, int aCount, double aPhase = 0.0);
// Amplitude of the component at aFrequency (least-squares fit of sine and cosine).
double ToneAmplitude(const int16_t* aSamples, int aCount, double aFrequency, int aRate);
double ToneAmplitude(const float* aSamples, int aCount, double aFrequency, int aRate);
double Rms(const int16_t* aSamples, int aCount);
// Frequency of the strongest component, searched in 1 Hz steps around aGuess +- aSpan.
double PeakFrequency(const int16_t* aSamples, int aCount, int aRate, double aGuess, double aSpan);

}  // namespace qev::audiotest
