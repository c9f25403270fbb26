/*
 * Serialises use of the PortAudio library and wraps its calls in checked forms that throw
 * EPortAudioException. PaMutex guards single calls, while PaLibraryMutex is shared by TPaListLock
 * readers of the device list and taken whole by TPaLibraryLock; per-thread counts let both locks
 * nest on one thread. A waiter for the whole lock watches the current holder through WholeHolder
 * and keeps waiting while that holder takes new turns or uses CPU time. The remaining routines
 * turn library codes into texts and copy library records into separate out-values.
 */
#include "audio/tuq_portaudio.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace qev {

// The library's locks are never destroyed: a start or a call left behind on a
// device that does not answer may still take them while the program's
// statics are torn down at its end.
std::recursive_mutex& PaMutex() {
  static std::recursive_mutex& m = *new std::recursive_mutex;
  return m;
}

std::shared_timed_mutex& PaLibraryMutex() {
  static std::shared_timed_mutex& m = *new std::shared_timed_mutex;
  return m;
}

namespace {
// This thread's holds of PaLibraryMutex.
thread_local int t_ListHolds = 0;
thread_local int t_LibraryHolds = 0;

// The thread that holds PaLibraryMutex whole, as its waiters see it; any
// thread, under Lock. The holder clears it before it lets go, so its clock
// is read only while the thread lives.
struct TWholeHolder {
  std::mutex Lock;
  bool Held = false;
  clockid_t Clock{};
  uint64_t Takes = 0;
};
TWholeHolder& WholeHolder() {
  static TWholeHolder& h = *new TWholeHolder;  // never destroyed, as the locks
  return h;
}

// What changes while the library is worked on: a new whole holder, or the
// CPU time its thread has used.
struct THolderSign {
  uint64_t Takes = 0;
  int64_t CpuNs = -1;
  bool operator==(const THolderSign&) const = default;
};

THolderSign HolderSign() {
  TWholeHolder& h = WholeHolder();
  std::lock_guard<std::mutex> g(h.Lock);
  THolderSign sign{h.Takes, -1};
  timespec t{};
  // This is CPU time in nanoseconds; it stays -1 when no holder is noted or its clock cannot be
  // read.
  if (h.Held && ::clock_gettime(h.Clock, &t) == 0) sign.CpuNs = int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
  return sign;
}

void NoteWholeHolder(bool aHeld) {
  TWholeHolder& h = WholeHolder();
  std::lock_guard<std::mutex> g(h.Lock);
  // Held is set only if the thread's CPU clock is found; Takes grows with each new holder, so two
  // holders with equal CPU times still differ.
  h.Held = aHeld && ::pthread_getcpuclockid(::pthread_self(), &h.Clock) == 0;
  if (aHeld) ++h.Takes;
}

// How often a waiter looks whether the holder moved on.
constexpr std::chrono::milliseconds kHolderLookMs{20};

bool TakeWhole(uint32_t aWaitMs, TPaLibraryWait aWait) {
  std::shared_timed_mutex& m = PaLibraryMutex();
  const std::chrono::milliseconds wait(aWaitMs);
  // A bounded wait is one plain timed try.
  if (aWait == lw_Bounded) return m.try_lock_for(wait);
  const auto start = std::chrono::steady_clock::now();
  auto moved = start;
  THolderSign seen = HolderSign();
  for (;;) {
    // Tries run in slices of at most 20 ms, shorter when aWaitMs is smaller, so the holder's
    // progress is looked at between tries.
    if (m.try_lock_for(std::min(wait, kHolderLookMs))) return true;
    const auto now = std::chrono::steady_clock::now();
    const THolderSign sign = HolderSign();
    if (sign != seen) {
      seen = sign;
      moved = now;
    }
    // Example: with aWaitMs at 500, a holder that keeps using CPU time keeps the waiter going up
    // to kPaLibraryWaitWorkingMaxMs, while a holder stuck without CPU time makes it give up about
    // 500 ms after its last change.
    if (now - moved >= wait || now - start >= std::chrono::milliseconds(kPaLibraryWaitWorkingMaxMs)) return false;
  }
}
}  // namespace

// Only the thread's first hold takes the shared lock; a list lock inside another list lock, or
// inside a library lock, only counts.
TPaListLock::TPaListLock() : f_Took(t_ListHolds == 0 && t_LibraryHolds == 0) {
  if (f_Took) PaLibraryMutex().lock_shared();
  ++t_ListHolds;
}

TPaListLock::~TPaListLock() {
  --t_ListHolds;
  if (f_Took) PaLibraryMutex().unlock_shared();
}

TPaLibraryLock::TPaLibraryLock(uint32_t aWaitMs, TPaLibraryWait aWait) {
  // A nested library lock only counts. A thread that holds only a list lock takes nothing here,
  // since taking the whole lock over its own shared hold would wait on itself; in that case this
  // constructor sets neither flag.
  if (t_LibraryHolds > 0) {
    f_Owns = true;
  } else if (t_ListHolds == 0) {
    f_Owns = f_Took = TakeWhole(aWaitMs, aWait);
    if (f_Took) NoteWholeHolder(true);
  }
  if (f_Owns) ++t_LibraryHolds;
}

TPaLibraryLock::~TPaLibraryLock() {
  if (f_Owns) --t_LibraryHolds;
  // Only the outermost hold that took the mutex unlocks it, and it clears the holder note first.
  if (!f_Took) return;
  NoteWholeHolder(false);
  PaLibraryMutex().unlock();
}

// The library's texts are constant: no lock.
std::string PaErrorText(PaError aCode) {
  const char* t = Pa_GetErrorText(aCode);
  return t ? std::string(t) : std::string();
}

std::string PaSampleRateText(double aSampleRate) {
  char buf[64];
  // to_chars with no format gives the shortest text that reads back as the same value: 44100.0
  // gives "44100" and 22050.5 gives "22050.5".
  const auto r = std::to_chars(buf, buf + sizeof buf, aSampleRate);
  return std::string(buf, r.ptr);
}

std::string PaOpenStreamErrorMessage(PaError aCode, double aSampleRate) {
  std::string msg = PaErrorText(aCode);
  // A host error gains the host API name, its error code and its text, all read under PaMutex; an
  // invalid rate gains the rate that was asked for, as in "...: 44100".
  if (aCode == paUnanticipatedHostError) {
    TPaLock lock(PaMutex());
    const PaHostErrorInfo* e = Pa_GetLastHostErrorInfo();
    std::string apiName;
    long hostCode = 0;
    const char* hostText = nullptr;
    if (e) {
      hostCode = e->errorCode;
      hostText = e->errorText;
      // Read as a plain number: the library leaves -1 there when no host error happened.
      int type = -1;
      std::memcpy(&type, &e->hostApiType, sizeof type);
      const PaHostApiIndex api = type >= 0 ? Pa_HostApiTypeIdToHostApiIndex(static_cast<PaHostApiTypeId>(type)) : -1;
      const PaHostApiInfo* info = api >= 0 ? Pa_GetHostApiInfo(api) : nullptr;
      // An unknown or missing API leaves the name empty in the message.
      if (info && info->name) apiName = info->name;
    }
    msg += "; " + apiName + ": error " + std::to_string(hostCode);
    if (hostText && *hostText) msg += std::string(": ") + hostText;
  } else if (aCode == paInvalidSampleRate) {
    msg += ": " + PaSampleRateText(aSampleRate);
  }
  return msg;
}

const PaDeviceInfo* PaGetDeviceInfoChecked(PaDeviceIndex aDevice) {
  // This takes the shared list lock, not PaMutex.
  TPaListLock lock;
  const PaDeviceInfo* info = Pa_GetDeviceInfo(aDevice);
  if (!info) throw EPortAudioException("invalid device index");
  return info;
}

void PaOpenStreamChecked(PPaStream& aStream, const TPaStreamParameters* aInput, const TPaStreamParameters* aOutput,
                         double aSampleRate, unsigned long aFramesPerBuffer, PaStreamFlags aFlags,
                         PaStreamCallback* aCallback, void* aUserData) {
  TPaLock lock(PaMutex());
  const PaError r =
      Pa_OpenStream(&aStream, aInput, aOutput, aSampleRate, aFramesPerBuffer, aFlags, aCallback, aUserData);
  if (r != paNoError) {
    // The stream is nulled so that a caller never keeps a handle from a failed open.
    aStream = nullptr;
    throw EPortAudioException(PaOpenStreamErrorMessage(r, aSampleRate));
  }
}

void PaStartStreamChecked(PPaStream aStream) {
  TPaLock lock(PaMutex());
  const PaError r = Pa_StartStream(aStream);
  if (r != paNoError) throw EPortAudioException(PaErrorText(r));
}

const PaStreamInfo* PaGetStreamInfoChecked(PPaStream aStream) {
  TPaLock lock(PaMutex());
  const PaStreamInfo* info = Pa_GetStreamInfo(aStream);
  if (!info) throw EPortAudioException("Invalid PA stream");
  return info;
}

void Pa_tuq_ExtractDeviceInfo(const PaDeviceInfo* aInfo, int32_t& aStructVersion, const char*& aName,
                              PaHostApiIndex& aHostApi, int32_t& aMaxInputChannels, int32_t& aMaxOutputChannels,
                              double& aDefaultLowInputLatency, double& aDefaultLowOutputLatency,
                              double& aDefaultHighInputLatency, double& aDefaultHighOutputLatency,
                              double& aDefaultSampleRate) {
  // aInfo must be non-null; aName is the library's own pointer, not a copy.
  aStructVersion = aInfo->structVersion;
  aName = aInfo->name;
  aHostApi = aInfo->hostApi;
  aMaxInputChannels = aInfo->maxInputChannels;
  aMaxOutputChannels = aInfo->maxOutputChannels;
  aDefaultLowInputLatency = aInfo->defaultLowInputLatency;
  aDefaultLowOutputLatency = aInfo->defaultLowOutputLatency;
  aDefaultHighInputLatency = aInfo->defaultHighInputLatency;
  aDefaultHighOutputLatency = aInfo->defaultHighOutputLatency;
  aDefaultSampleRate = aInfo->defaultSampleRate;
}

void Pa_tuq_ExtractStreamInfo(const PaStreamInfo* aInfo, int32_t& aStructVersion, double& aInputLatency,
                              double& aOutputLatency, double& aSampleRate) {
  aStructVersion = aInfo->structVersion;
  aInputLatency = aInfo->inputLatency;
  aOutputLatency = aInfo->outputLatency;
  aSampleRate = aInfo->sampleRate;
}

void Pa_tuq_PopulateStreamParameters(TPaStreamParameters& aParams, PaDeviceIndex aDevice, int32_t aChannelCount,
                                     PaSampleFormat aSampleFormat, double aSuggestedLatency,
                                     void* aHostApiSpecificStreamInfo) {
  aParams.device = aDevice;
  aParams.channelCount = aChannelCount;
  aParams.sampleFormat = aSampleFormat;
  aParams.suggestedLatency = aSuggestedLatency;
  aParams.hostApiSpecificStreamInfo = aHostApiSpecificStreamInfo;
}

int32_t Pa_tuq_Revision_1002() { return 1002; }

}  // namespace qev
