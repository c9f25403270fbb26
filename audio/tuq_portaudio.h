// Checked calls into PortAudio that turn its failures into exceptions with
// readable texts, plus the lock that serialises every call into the library
// (it is not thread-safe).
#pragma once

#include <portaudio.h>

#include <cstdint>
#include <mutex>
#include <shared_mutex>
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

// The library's lists of host APIs and devices change only while it is
// initialised or terminated: reading them takes this lock shared, and
// initialising or terminating takes it whole. So an open, start, stop or
// close that blocks on its device (a sound server that does not answer, a
// device going away) never holds up a reader of the lists.
std::shared_timed_mutex& PaLibraryMutex();

// Shared hold of PaLibraryMutex for reading the device lists; re-entrant
// within a thread, and nothing inside a TPaLibraryLock of the same thread.
class TPaListLock {
 public:
  TPaListLock();
  ~TPaListLock();
  TPaListLock(const TPaListLock&) = delete;
  TPaListLock& operator=(const TPaListLock&) = delete;

 private:
  bool f_Took;
};

// How a whole hold waits while another thread holds the library.
enum TPaLibraryWait {
  // At most the wait in all: a stop never waits longer on the library.
  lw_Bounded,
  // As long as another thread holding it whole goes on working (its CPU
  // time moves on: a start enumerating devices, however slowly a loaded
  // machine lets it), and the wait once it stands still (a call blocked on a
  // device uses none), up to kPaLibraryWaitWorkingMaxMs in all. Holders of
  // a TPaListLock are waited for as with lw_Bounded.
  lw_WhileHolderWorks,
};
// Bounds a wait on a holder that keeps working and never ends.
constexpr uint32_t kPaLibraryWaitWorkingMaxMs = 60000;

// Whole hold of PaLibraryMutex for initialising or terminating the library,
// waited for as aWait says: a call that blocks on a device keeps it from
// ever being granted. Re-entrant within a thread; never granted to a thread
// that holds a TPaListLock.
class TPaLibraryLock {
 public:
  explicit TPaLibraryLock(uint32_t aWaitMs, TPaLibraryWait aWait = lw_Bounded);
  ~TPaLibraryLock();
  TPaLibraryLock(const TPaLibraryLock&) = delete;
  TPaLibraryLock& operator=(const TPaLibraryLock&) = delete;
  bool Owns() const { return f_Owns; }

 private:
  bool f_Owns = false;
  bool f_Took = false;
};
// How long initialising or terminating waits for calls under way (for a
// start: how long it waits for a whole holder that stands still).
constexpr uint32_t kPaLibraryWaitMs = 500;
// What initialising raises when it was not granted.
constexpr const char* kPaLibraryBusyText = "Sound library busy: a sound device does not answer";

// Every other call into the library holds this lock as well (on top of a
// TPaListLock), except the blocking read and write of a stream: a stream
// belongs to one thread, and holding the lock for a whole block time would
// stall the other stream calls.
std::recursive_mutex& PaMutex();
class TPaLock {
 public:
  explicit TPaLock(std::recursive_mutex& aMutex) : f_Lock(aMutex) {}

 private:
  TPaListLock f_List;  // taken first: the library lock comes before PaMutex
  std::lock_guard<std::recursive_mutex> f_Lock;
};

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
