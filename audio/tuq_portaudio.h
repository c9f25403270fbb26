// Checked calls into PortAudio that turn its failures into exceptions with
// readable texts, plus the lock that serialises every call into the library
// (it is not thread-safe).
#pragma once

#include <portaudio.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "lib/tuq_types.h"

namespace qev {

QEV_DECLARE_EXCEPTION(EPortAudioException, Exception);

using TPaStreamParameters = PaStreamParameters;
using PPaStream = PaStream*;

constexpr PaError PA_ERR_UNANTICIPATED_HOST = paUnanticipatedHostError;  // -9999
constexpr PaError PA_ERR_INVALID_SAMPLE_RATE = paInvalidSampleRate;      // -9997
constexpr PaError PA_ERR_INPUT_OVERFLOWED = paInputOverflowed;           // -9981
constexpr PaError PA_ERR_OUTPUT_UNDERFLOWED = paOutputUnderflowed;       // -9980
static_assert(paUnanticipatedHostError == -9999 && paInvalidSampleRate == -9997);
static_assert(paInputOverflowed == -9981 && paOutputUnderflowed == -9980);

// Every call into the library holds this lock, except the blocking read and
// write of a stream: a stream belongs to one thread, and holding the lock for
// a whole block time would stall device listing.
std::recursive_mutex& PaMutex();
using TPaLock = std::lock_guard<std::recursive_mutex>;

// The library's text for a code.
std::string PaErrorText(PaError aCode);
// A sample rate as the messages show it: no trailing zeros ("12345", "44100.5").
std::string PaSampleRateText(double aSampleRate);
// The message of a failed open (see PaOpenStreamChecked).
std::string PaOpenStreamErrorMessage(PaError aCode, double aSampleRate);

// Raises "invalid device index" when the library knows no such device.
const PaDeviceInfo* PaGetDeviceInfoChecked(PaDeviceIndex aDevice);
// On failure aStream becomes nullptr and the error is raised.
void PaOpenStreamChecked(PPaStream& aStream, const TPaStreamParameters* aInput, const TPaStreamParameters* aOutput,
                         double aSampleRate, unsigned long aFramesPerBuffer, PaStreamFlags aFlags,
                         PaStreamCallback* aCallback, void* aUserData);
void PaStartStreamChecked(PPaStream aStream);
// Raises "Invalid PA stream" when the stream has no information.
const PaStreamInfo* PaGetStreamInfoChecked(PPaStream aStream);

// Field copies of the library's records, with the standard library build.
void Pa_tuq_ExtractDeviceInfo(const PaDeviceInfo* aInfo, int32_t& aStructVersion, const char*& aName,
                              PaHostApiIndex& aHostApi, int32_t& aMaxInputChannels, int32_t& aMaxOutputChannels,
                              double& aDefaultLowInputLatency, double& aDefaultLowOutputLatency,
                              double& aDefaultHighInputLatency, double& aDefaultHighOutputLatency,
                              double& aDefaultSampleRate);
void Pa_tuq_ExtractStreamInfo(const PaStreamInfo* aInfo, int32_t& aStructVersion, double& aInputLatency,
                              double& aOutputLatency, double& aSampleRate);
void Pa_tuq_PopulateStreamParameters(TPaStreamParameters& aParams, PaDeviceIndex aDevice, int32_t aChannelCount,
                                     PaSampleFormat aSampleFormat, double aSuggestedLatency,
                                     void* aHostApiSpecificStreamInfo);
// The revision of these additions.
int32_t Pa_tuq_Revision_1002();

}  // namespace qev
