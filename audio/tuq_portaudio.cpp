#include "audio/tuq_portaudio.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace qev {

std::recursive_mutex& PaMutex() {
  static std::recursive_mutex m;
  return m;
}

std::shared_timed_mutex& PaLibraryMutex() {
  static std::shared_timed_mutex m;
  return m;
}

namespace {
// This thread's holds of PaLibraryMutex.
thread_local int t_ListHolds = 0;
thread_local int t_LibraryHolds = 0;
}  // namespace

TPaListLock::TPaListLock() : f_Took(t_ListHolds == 0 && t_LibraryHolds == 0) {
  if (f_Took) PaLibraryMutex().lock_shared();
  ++t_ListHolds;
}

TPaListLock::~TPaListLock() {
  --t_ListHolds;
  if (f_Took) PaLibraryMutex().unlock_shared();
}

TPaLibraryLock::TPaLibraryLock(uint32_t aWaitMs) {
  if (t_LibraryHolds > 0) {
    f_Owns = true;
  } else if (t_ListHolds == 0) {
    f_Owns = f_Took = PaLibraryMutex().try_lock_for(std::chrono::milliseconds(aWaitMs));
  }
  if (f_Owns) ++t_LibraryHolds;
}

TPaLibraryLock::~TPaLibraryLock() {
  if (f_Owns) --t_LibraryHolds;
  if (f_Took) PaLibraryMutex().unlock();
}

// The library's texts are constant: no lock.
std::string PaErrorText(PaError aCode) {
  const char* t = Pa_GetErrorText(aCode);
  return t ? std::string(t) : std::string();
}

std::string PaSampleRateText(double aSampleRate) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, aSampleRate);
  return std::string(buf, r.ptr);
}

std::string PaOpenStreamErrorMessage(PaError aCode, double aSampleRate) {
  std::string msg = PaErrorText(aCode);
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
