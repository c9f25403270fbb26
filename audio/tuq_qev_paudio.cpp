#include "audio/tuq_qev_paudio.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <numeric>

#include "audio/tuq_dsp_dtmf.h"
#include "audio/tuq_math.h"
#include "audio/tuq_portaudio.h"
#include "audio/tuq_qev_audio_norm.h"
#include "audio/tuq_qev_paudio_rt.h"
#include "audio/tuq_qev_resampler.h"
#include "audio/tuq_qev_stream_pacer.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_strutils.h"
#include "lib/tuq_waiter2_win.h"

namespace qev {

const int32_t QEVAudioAllowedRates[14] = {8000,  11025, 12000, 16000, 22050,  24000,  32000,
                                          36000, 44100, 48000, 88200, 96000, 176400, 192000};

bool IsAllowedAudioRate(int32_t aRate) {
  return std::find(std::begin(QEVAudioAllowedRates), std::end(QEVAudioAllowedRates), aRate) !=
         std::end(QEVAudioAllowedRates);
}

const char* AudioModeName(TQEVAudioMode aMode) {
  switch (aMode) {
    case AMODE_STOP: return "STOP";
    case AMODE_CAPT_BACK: return "CAPT_BACK";
    case AMODE_CAPT: return "CAPT";
    case AMODE_PLAY: return "PLAY";
  }
  return "?";
}

namespace {

constexpr int32_t kMaxCaptFifoBlocks = 25;
constexpr int32_t kStartWaitMs = 1500;
// How long the destruction of a given-up engine waits for its thread.
constexpr uint32_t kGivenUpJoinMs = 250;
// A test's own start wait (0: the engine's), so that a loaded machine never
// turns a start into a time-out where that is not what a test is about.
std::atomic<int32_t> g_StartWaitMsForTests{0};
int32_t StartWaitMs() {
  const int32_t v = g_StartWaitMsForTests.load();
  return v > 0 ? v : kStartWaitMs;
}
constexpr int32_t kIdleStopPeriodMs = 150;
constexpr double kCaptLatencyBlocks = 3.0;
// Playback asks for at least this much of the device's buffer: sound already
// queued goes into the device at once (its lead was counted from its arrival,
// so that adds no delay) and the device rides out a late pass, which on a
// loaded virtual machine can come 50-90 ms late even at real-time priority;
// with the 80 ms a device gives by default at factor 1 it underran.
constexpr double kPlayMinLatencySeconds = 0.160;
// A device that does not answer (not found, its open failed, a read or write
// or the question how much it holds failed) is tried again after a pause
// that starts at the first and doubles up to the last, so that a device that
// keeps failing costs neither CPU nor log.
constexpr uint32_t kRetryFirstMs = 250;
constexpr uint32_t kRetryMaxMs = 2000;
// Received sound: the device counts as running dry once it holds no more than
// this (time enough to be woken and write); until then a write waits for its
// factor of blocks.
constexpr int64_t kDryMs = 20;
// The lead between a run's first message arriving and its play: one write
// plus one block. Of it, kDryMs is the time to be woken and write, one block
// covers a message arriving up to 40 ms late, the rest of the write lets the
// odd block of a 5-block message wait for the next message's first to fill
// its write, and what is left is spare for a loaded machine (with 20 ms less
// a late message at factor 1 became a gap). A reception that ran dry (a
// message came later than that) or underran adds one block of margin to the
// lead of the next ones, up to kMaxMarginBlocks; a clean one takes one back.
constexpr int32_t kMaxMarginBlocks = 3;
int64_t PlayLeadMs(int32_t aFactor, int32_t aMarginBlocks) {
  return int64_t{aFactor} * 40 + 40 + int64_t{aMarginBlocks} * 40;
}
// What the engine tells once when the system refuses real-time scheduling.
constexpr const char16_t* kRealTimeRefused = u"real-time priority refused (";

int64_t MsBetween(std::chrono::steady_clock::time_point aFrom, std::chrono::steady_clock::time_point aTo) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(aTo - aFrom).count();
}

UnicodeString W(const std::string& s) { return Utf8StrToUnicodeStr(s); }
UnicodeString W(const char* s) { return Utf8StrToUnicodeStr(std::string(s)); }
UnicodeString Num(int64_t v) { return W(std::to_string(v)); }

UnicodeString QuotedDeviceName(const UnicodeString& aName) {
  if (aName.empty()) return u"\"\"";
  if (std::any_of(aName.begin(), aName.end(), IsWhiteSpaceChar)) return u"\"" + aName + u"\"";
  return aName;
}

UnicodeString TrimControl(const UnicodeString& s) {
  size_t a = 0, b = s.size();
  while (a < b && s[a] <= 32) ++a;
  while (b > a && s[b - 1] <= 32) --b;
  return s.substr(a, b - a);
}

}  // namespace

struct TQEVAudioPAState {
  struct TGeometry {
    int32_t R = 8000;
    int32_t F = 1;
    int32_t DevSamples = 320;
    int32_t Samples8k = 320;
  };

  explicit TQEVAudioPAState(std::shared_ptr<TTuqPoolBuffers> aPool) : e_Pool(std::move(aPool)), f_Ptrs(*e_Pool, 250) {}

  std::shared_ptr<TTuqPoolBuffers> e_Pool;  // before f_Ptrs, which returns its blocks to it
  TTuqPoolFifo f_Ptrs;
  TQEVAudioPAEvents ev;

  // Every call into the library that may block on a device (its start and
  // restart, which open every device to list it, and a stream's open, start,
  // stop and close) runs in the engine thread, where only a bounded request
  // waits for it: the holder belongs to that thread (to construction before
  // Start, to destruction once the thread has ended). A start that
  // construction did not see end is finished there first.
  std::unique_ptr<TQEVAudioRT> f_ART;
  std::unique_ptr<TQEVAudioRTStart> f_PendingStart;
  TStderrCatchTarget f_CatchStderr;
  // The device lists as the engine thread last read them, and the names to
  // look up, for every thread; never held over a library call.
  std::mutex f_NamesLock;
  TPaRTNamesArr f_InNames, f_OutNames;
  // Readings of the lists asked for (RefreshDevicesNamesList) and done, by
  // number; guarded by f_NamesLock, f_ListsReadCv tells each one done.
  uint64_t f_ListsAsked = 0, f_ListsRead = 0;
  std::condition_variable f_ListsReadCv;
  UnicodeString f_CaptDeviceName, f_PlayDeviceName;
  // A reading of the lists is asked for (RefreshDevicesNamesList).
  std::atomic<bool> f_ListsWanted{false};

  TQEVResampler f_Conv;
  TGeometry f_Geo;
  std::mutex f_DtmfLock;
  TDspDTMFDecoder f_Dtmf;

  TWaiter2Win f_WWake{1};
  TWaiter2Win f_WRet{1};

  std::atomic<int32_t> f_StartSilentSCBlocks{0};
  int32_t f_WorkStartSilentSCBlocks = 0;
  int32_t f_PlayedBlocksCounter = 0;
  std::atomic<int32_t> f_PlayBufferLimitBlocks{0};
  std::atomic<int32_t> f_PlayBufferLimitCorrectionBlocks{0};
  std::atomic<int32_t> f_SkipBlocksCounter{0};
  std::atomic<int32_t> f_SkippedWithLimit{0};
  std::atomic<int32_t> f_SkippedWithOverflow{0};
  std::atomic<int32_t> f_PreCapturedBlocks{0};
  TTuqTick32 f_LastPlayBlock = 0;
  std::atomic<int32_t> f_LatencyTicks{0};
  int32_t f_DetectorTicks = 0;
  TTuqTick32 f_AudioStartCommandTick = 0;
  TPaStreamParameters f_Params{};
  std::atomic<PaStream*> f_Handle{nullptr};
  std::atomic<int32_t> f_DeviceIdx{-1};
  // What the last lookup found (a stream that then failed to open leaves
  // f_DeviceIdx at -1 but was found).
  std::atomic<int32_t> f_FoundIdx{-1};
  int32_t f_OverflowedCounter = 0;
  TQEVStreamPacer f_Pacer;
  // The device took or gave the pass's sound at once (engine thread).
  bool f_PassInstant = false;

  int32_t f_AudioFlags = 0;
  std::atomic<bool> f_CaptDtmfEnabled{false};
  std::atomic<int32_t> f_CaptFactor{2}, f_PlayFactor{2};
  std::atomic<float> f_CaptGainK{1.0f}, f_PlayGainK{1.0f};
  std::atomic<int32_t> f_CaptSampleRate{8000}, f_PlaySampleRate{8000};
  std::atomic<TQEVAudioConvertQuality> f_CaptQuality{acq_SUPER}, f_PlayQuality{acq_SUPER};
  std::atomic<int32_t> f_CaptMaxTime_Blocks{0};
  std::atomic<bool> f_OutDelayLatency{true};
  std::atomic<int32_t> f_OutDelayConst{1};
  std::atomic<bool> f_ReinitAudioEngine{false};
  std::atomic<int32_t> f_ThreadPriority{0};
  std::atomic<bool> f_PriorityChanged{false};
  bool f_RealTimeRefusalTold = false;  // engine thread

  std::array<std::atomic<bool>, QEVAudioWakeFlagCount> f_Flags{};
  // A request's number and the number last answered per flag: a late answer
  // to a request that timed out never satisfies a newer request.
  std::array<std::atomic<uint64_t>, QEVAudioWakeFlagCount> f_FlagSeq{};
  std::array<std::atomic<uint64_t>, QEVAudioWakeFlagCount> f_AnsSeq{};
  std::atomic<uint64_t> f_SeqCounter{0};
  // One request at a time: the manager's thread and the owner's (a device
  // chosen in a dialog) both ask, and the answer waiter serves one caller.
  std::mutex f_RequestLock;

  std::atomic<bool> f_PlayBufferEmpty{true};
  // PlayStart is queueing blocks ahead of the stream it is about to ask for.
  std::atomic<bool> f_PlayOpening{false};
  // The playback stream has written nothing yet (engine thread).
  bool f_PlayAwaitsFirstWrite = false;
  std::chrono::steady_clock::time_point f_PlayOpenedAt{};
  // The next sound starts a run and builds its lead first (engine thread).
  bool f_PlayLeadPending = false;
  // The device's buffer in frames, 0 when unknown (engine thread).
  int64_t f_PlayDeviceFrames = 0;
  // When the device should run dry by the clock (engine thread).
  std::chrono::steady_clock::time_point f_PlayDryAt{};
  bool f_PlayDryAtSet = false;
  // Silence written since the last sound because the device ran dry (engine thread).
  int64_t f_DrySilenceMs = 0;
  // Sound written by the current pass, in ms (engine thread).
  int32_t f_PassSoundMs = 0;
  // When the message of the oldest queued playback block arrived (when it was
  // queued into an empty FIFO, or started a run).
  std::atomic<std::chrono::steady_clock::rep> f_PlayArrival{0};
  // Runs of queued sound: the reception number of the last blocks queued
  // (commanding thread), and what the engine thread is still to take note
  // of: a reception's first blocks, or sound of the client's own after them.
  enum TRunStart : int { rs_None, rs_Reception, rs_Own };
  std::atomic<uint32_t> f_QueuedReception{0};
  std::atomic<int> f_RunPending{rs_None};
  // The reception being played and how it went (engine thread); the margin
  // in blocks is read by PlayLeadMs from any thread.
  bool f_InReception = false;
  bool f_ReceptionWritten = false;  // some of its sound went to the device
  bool f_ReceptionDried = false;
  bool f_ReceptionTrouble = false;
  std::atomic<int32_t> f_MarginBlocks{0};
  std::chrono::steady_clock::time_point ArrivalTime() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(f_PlayArrival.load()));
  }
  std::atomic<TQEVAudioMode> f_Mode{AMODE_STOP};
  // The device the mode asks for does not answer: not found, not opened, or
  // its calls fail. Written by the engine thread, read by any.
  std::atomic<bool> f_NotAnswering{false};
  // Per direction: its device failed, or was in use when the engine was
  // judged dead, and has not answered since (a stream of it opened, or a
  // fresh reading of the lists found it). Read by any thread.
  std::atomic<bool> f_CaptDown{false}, f_PlayDown{false};
  std::atomic<bool>& Down(bool aCapture) { return aCapture ? f_CaptDown : f_PlayDown; }
  // The outage has been said; the pause before the next try and when that
  // try is due (engine thread).
  bool f_FailureTold = false;
  uint32_t f_RetryPauseMs = kRetryFirstMs;
  std::chrono::steady_clock::time_point f_RetryAt{};
  std::atomic<bool> f_Muted{false};
  std::atomic<bool> f_StartPlay_Muted{false};
  std::atomic<bool> f_Dead{false};
  // A stop that cannot wait gave the engine up (GiveUp): no request waits
  // for it any more.
  std::atomic<bool> f_GivenUp{false};
  std::atomic<bool> f_Terminated{false};
  std::atomic<bool> f_AbortRequested{false};
  std::atomic<std::thread::id> f_ThreadId{};

  int16_t f_Buf8k[1600] = {};
  int16_t f_BufDev[38400] = {};
  int16_t f_Zeros[38400] = {};

  // ---- reports ----
  bool InEngineThread() const { return std::this_thread::get_id() == f_ThreadId.load(); }
  void Error(const UnicodeString& aText) {
    if (InEngineThread()) {
      // The engine thread never lets a report escape.
      try {
        if (ev.OnError) ev.OnError(aText);
      } catch (...) {
      }
      return;
    }
    if (ev.OnError) {
      ev.OnError(aText);
      return;
    }
    throw EQEVAudioPAException(UnicodeStrToUtf8(aText));
  }
  void Warning(const UnicodeString& aText) {
    if (ev.OnWarning) ev.OnWarning(aText);
  }
  void PlayMax(int32_t aFlags, TQEVAudioMode aMode) {
    if (ev.OnPlayMax) ev.OnPlayMax(aFlags, aMode);
  }
  void CaptMax(int32_t aFlags, TQEVAudioMode aMode) {
    if (ev.OnCaptMax) ev.OnCaptMax(aFlags, aMode);
  }

  // Every queued block back to the pool, a few at a time, so that the FIFO's
  // lock, which the engine thread takes at each write, is held only for a copy.
  void DropQueued() {
    void* p[64];
    for (int32_t n; (n = f_Ptrs.PullDataArray(p, 64)) > 0;) e_Pool->ReturnBufferArrayToPool(p, n);
  }

  void ClearBuf() {
    DropQueued();
    f_PlayBufferEmpty = true;
  }

  // ---- devices (engine thread) ----
  void PublishLists() {
    std::lock_guard<std::mutex> lock(f_NamesLock);
    f_InNames = f_ART ? f_ART->In() : TPaRTNamesArr();
    f_OutNames = f_ART ? f_ART->Out() : TPaRTNamesArr();
  }

  // The holder made again, the library terminated and initialised, so that
  // its lists show the devices as they are now (it finds devices only when
  // it starts). Terminating the library frees every open stream, so the
  // caller makes sure none is open; a call of another holder that is
  // blocked on its device keeps the library as it is (a dead engine does
  // not wait for it at all), and without a holder that is an error. A start
  // or end of another holder is waited for as long as it works.
  void RemakeHolder() {
    TPaLibraryLock library(f_Dead ? 0 : kPaLibraryWaitMs, lw_WhileHolderWorks);
    if (library.Owns()) {
      f_ART.reset();
      f_ART = std::make_unique<TQEVAudioRT>(f_CatchStderr);
      if (ev.OnReinitAudioLibrary) ev.OnReinitAudioLibrary();
    } else if (!f_ART) {
      throw EPortAudioException(kPaLibraryBusyText);
    }
  }

  // A reading asked for: the devices as a start of the library finds them
  // now (a device or a sound configuration added since, as the console's
  // device listing shows them), the library started again first unless a
  // stream is open; then every reading asked for until now counts as done.
  void RefreshLists() {
    uint64_t asked;
    {
      std::lock_guard<std::mutex> lock(f_NamesLock);
      asked = f_ListsAsked;
    }
    try {
      if (!f_Handle.load() || !f_ART) RemakeHolder();
      f_ART->RefreshDevicesNamesList();
    } catch (const std::exception& e) {
      Error(u"DEVICES: " + W(e.what()));
    }
    PublishLists();
    {
      std::lock_guard<std::mutex> lock(f_NamesLock);
      f_ListsRead = std::max(f_ListsRead, asked);
    }
    f_ListsReadCv.notify_all();
  }

  // The configured device of a direction in the holder's lists, tried by
  // name in the fixed order; its index, or -1.
  int32_t FindConfigured(bool aCapture) {
    UnicodeString name;
    {
      std::lock_guard<std::mutex> lock(f_NamesLock);
      name = aCapture ? f_CaptDeviceName : f_PlayDeviceName;
    }
    const TPaRTNamesArr& list = aCapture ? f_ART->In() : f_ART->Out();
    int32_t idx = FindDeviceIndex(list, dl_Exact, name);
    if (idx < 0) idx = FindDeviceIndex(list, dl_Trimmed, aCapture ? TrimControl(name) : TrimWhiteSpace(name));
    if (idx < 0) idx = FindDeviceIndex(list, dl_Dupl, name);
    if (idx < 0) idx = FindDeviceIndex(list, dl_TrimmedDupl, name);
    if (idx < 0) idx = FindDeviceIndex(list, dl_Dash, name);
    return idx;
  }

  // The library restarted first where that is asked for (or not started
  // yet), the lists read again and the stored name looked up; the device
  // index, or -1.
  // The library finds devices only when it starts, so after an outage
  // (after a failure, or while a direction has not answered since one) the
  // device is looked for in the library started anew whatever
  // ReinitAudioEngine says, and so is one the lists do not hold: a device
  // plugged in again, or one whose failed open left it out of a reading made
  // while it was dead, is found only that way. Such a reading also tells
  // whether the other direction's device is there again.
  int32_t LookupDevice(bool aCapture, bool aAfterFailure = false) {
    int32_t idx = -1;
    try {
      // Terminating the library frees every open stream: a stream that a
      // timed-out stop left to this thread keeps the library as it is.
      const bool outage = aAfterFailure || f_CaptDown || f_PlayDown;
      bool fresh = ((f_ReinitAudioEngine || outage) && !f_Handle.load()) || !f_ART;
      if (fresh) RemakeHolder();
      f_ART->RefreshDevicesNamesList();
      PublishLists();
      idx = FindConfigured(aCapture);
      if (idx < 0 && !fresh && !f_Handle.load()) {
        RemakeHolder();
        fresh = true;
        f_ART->RefreshDevicesNamesList();
        PublishLists();
        idx = FindConfigured(aCapture);
      }
      // The device being opened answers by its stream; the other one by
      // being found (the library's start opened it to list it).
      if (fresh && FindConfigured(!aCapture) >= 0) Down(!aCapture) = false;
    } catch (const std::exception& e) {
      f_DeviceIdx = f_FoundIdx = -1;
      PublishLists();
      DeviceFailed(aCapture, (aCapture ? u"CAPT: " : u"PLAY: ") + W(e.what()));
      return -1;
    }
    f_DeviceIdx = f_FoundIdx = idx;
    return idx;
  }

  // A start that construction left to this thread: waited for until it ends
  // or the thread is to end (it is then left behind).
  void FinishPendingStart() {
    if (!f_PendingStart) return;
    Error(u"Sound library start: timeout: " + Num(StartWaitMs()));
    if (!f_PendingStart->Wait(TTuqWorkerThread::kNoLimit, [this] { return f_Terminated.load(); })) return;
    try {
      f_ART = f_PendingStart->Take();
    } catch (const std::exception& e) {
      Error(u"Sound library start: " + W(e.what()));
    }
    f_PendingStart.reset();
    PublishLists();
  }

  // What a start whose lookup found no device tells (any thread).
  UnicodeString DeviceErrorText(bool aCapture) {
    std::lock_guard<std::mutex> lock(f_NamesLock);
    const bool none = aCapture ? f_InNames.empty() : f_OutNames.empty();
    const UnicodeString name = aCapture ? f_CaptDeviceName : f_PlayDeviceName;
    if (aCapture) {
      if (none) return u"No any available input (capture) audio devices";
      if (!name.empty()) return u"Input (capture) audio device not found: " + QuotedDeviceName(name);
      return u"No audio input (capture) device specified.";
    }
    if (none) return u"No any available output (playback) audio devices";
    if (!name.empty()) return u"Output (playback) audio device not found: " + QuotedDeviceName(name);
    return u"No audio output (playback) device specified";
  }

  // ---- requests ----
  bool Request(TQEVAudioWakeFlagTypes aFlag, uint32_t aTimeoutMs, const char16_t* aName) {
    const std::lock_guard<std::mutex> one(f_RequestLock);
    // Failed, and not said: the stop that gave the engine up says why.
    if (f_GivenUp) return false;
    const uint64_t seq = ++f_SeqCounter;
    f_FlagSeq[aFlag] = seq;
    f_Flags[aFlag] = true;
    f_WWake.SetInterrupt();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
    for (;;) {
      if (f_GivenUp) return false;
      if (f_AnsSeq[aFlag].load() >= seq) {
        f_Dead = false;
        return true;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      f_WRet.WaitFor(static_cast<TTuqTick32>(left.count()));
    }
    SetDead(true);
    Error(UnicodeString(aName) + u": timeout: " + Num(aTimeoutMs));
    return false;
  }

  // A start: the engine thread looks the device up and opens its stream
  // (none without a device, which it tells). True when the engine answered
  // in time.
  bool StartAndLookUp(TQEVAudioWakeFlagTypes aFlag, const char16_t* aName) {
    return Request(aFlag, static_cast<uint32_t>(StartWaitMs()), aName);
  }

  uint32_t StopTimeout(bool aCapture) const {
    const int32_t f = aCapture ? f_CaptFactor.load() : f_PlayFactor.load();
    return static_cast<uint32_t>(f * 40 * 3 + StartWaitMs() + std::max(0, f_LatencyTicks.load()));
  }

  void GiveUp() {
    f_GivenUp = true;
    // A request under way wakes at once; the engine thread, if it still
    // runs, aborts its stream at its next pass.
    f_WRet.SetInterrupt();
    f_AbortRequested = true;
    f_WWake.SetInterrupt();
  }

  void SetDead(bool aValue) {
    f_Dead = aValue;
    if (aValue) {
      // The device in use is judged with the engine.
      const TQEVAudioMode mode = f_Mode;
      if (mode != AMODE_STOP) Down(mode != AMODE_PLAY) = true;
      DropQueued();
      // The stream belongs to the engine thread: it aborts it at its next pass.
      f_AbortRequested = true;
      f_WWake.SetInterrupt();
    }
  }

  template <class F>
  void Serve(TQEVAudioWakeFlagTypes aFlag, F aAction) {
    if (!f_Flags[aFlag].exchange(false)) return;
    const uint64_t seq = f_FlagSeq[aFlag].load();
    try {
      aAction();
    } catch (...) {
      f_AnsSeq[aFlag] = seq;
      f_WRet.SetInterrupt();
      throw;
    }
    f_AnsSeq[aFlag] = seq;
    f_WRet.SetInterrupt();
  }

  bool AnyFlag() const {
    for (const auto& f : f_Flags)
      if (f.load()) return true;
    return false;
  }

  // ---- streams (engine thread) ----
  void OpenStream(bool aCapture, TQEVAudioMode aMode, bool aMuted) {
    if (f_Handle.load()) AbortStream();
    f_AudioStartCommandTick = GetTickCount32();
    f_Mode = aMode;
    const int32_t idx = f_DeviceIdx.load();
    if (idx < 0) {
      // Why comes first: a device not set or not found is said before that
      // it is tried again (a lookup that failed has said its own error).
      DeviceFailed(aCapture, DeviceErrorText(aCapture));
      return;
    }
    try {
      f_SkippedWithLimit = 0;
      f_SkippedWithOverflow = 0;
      f_OverflowedCounter = 0;
      f_Muted = aMuted;
      {
        std::lock_guard<std::mutex> l(f_DtmfLock);
        f_Dtmf.ResetDTMF();
      }
      const PaDeviceInfo* info = PaGetDeviceInfoChecked(idx);
      double latency = aCapture ? info->defaultLowInputLatency : info->defaultHighOutputLatency;
      if (latency < 0) latency = 0;
      f_LatencyTicks = static_cast<int32_t>(std::lround(1000.0 * latency));
      Pa_tuq_PopulateStreamParameters(f_Params, idx, 1, paInt16, latency, nullptr);
      const int32_t rate = aCapture ? f_CaptSampleRate.load() : f_PlaySampleRate.load();
      if (!IsAllowedAudioRate(rate))
        throw EPortAudioException(PaErrorText(paInvalidSampleRate) + ": " + std::to_string(rate));
      TGeometry g;
      g.R = rate;
      g.F = aCapture ? f_CaptFactor.load() : f_PlayFactor.load();
      g.DevSamples = (rate / 25) * g.F;
      g.Samples8k = g.F * 320;
      f_Geo = g;
      // A capture pass reads a block once it is whole. With the device's low
      // latency alone the ring holds two blocks, so a pass more than one
      // block late (a loaded machine) overran it and the whole ring was lost.
      // Three blocks of latency ask for a ring of four one-block periods: a
      // pass may then be up to three blocks late, and each block is still
      // read as soon as it is whole.
      if (aCapture) f_Params.suggestedLatency = std::max(latency, kCaptLatencyBlocks * g.F * 0.040);
      else f_Params.suggestedLatency = std::max(latency, kPlayMinLatencySeconds);
      PPaStream s = nullptr;
      PaOpenStreamChecked(s, aCapture ? &f_Params : nullptr, aCapture ? nullptr : &f_Params, rate,
                          static_cast<unsigned long>(g.DevSamples), paClipOff | paDitherOff, nullptr, nullptr);
      try {
        const PaStreamInfo* si = PaGetStreamInfoChecked(s);
        const double l = aCapture ? si->inputLatency : si->outputLatency;
        f_LatencyTicks = l < 0 ? 0 : static_cast<int32_t>(std::lround(1000.0 * l));
        f_DetectorTicks = 0;
        if (!aCapture) {
          if (f_OutDelayLatency) f_DetectorTicks += f_LatencyTicks;
          if (f_OutDelayConst > 1) f_DetectorTicks += f_OutDelayConst;
        }
        f_Conv.Close();
        if (rate != 8000) f_Conv.Open(aCapture, aCapture ? f_CaptQuality.load() : f_PlayQuality.load(), rate);
        PaStartStreamChecked(s);
      } catch (...) {
        f_Conv.Close();
        TPaLock lock(PaMutex());
        Pa_CloseStream(s);
        throw;
      }
      f_Handle = s;
      // No device with a clock runs further ahead of real time than what its
      // buffer holds and one block; once it has, the stream is fed at real
      // time. A late pass makes up no more than the buffer would have held.
      {
        const int64_t bufferMs = aCapture ? static_cast<int64_t>((kCaptLatencyBlocks + 1) * g.F * 40)
                                          : std::max<int64_t>(f_LatencyTicks, g.F * 40);
        f_Pacer.Reset(GetTickCount32(), bufferMs + g.F * 40, bufferMs);
      }
      if (aCapture) {
        f_WorkStartSilentSCBlocks = 0;
      } else {
        f_WorkStartSilentSCBlocks = f_StartSilentSCBlocks;
        f_PlayAwaitsFirstWrite = true;
        f_PlayOpenedAt = std::chrono::steady_clock::now();
        f_PlayLeadPending = true;
        f_DrySilenceMs = 0;
        // Nothing written yet: what the device can take is its whole buffer.
        const signed long avail = Pa_GetStreamWriteAvailable(s);
        f_PlayDeviceFrames = avail > 0 ? avail : 0;
        // Blocks queued before the opening are still to be played.
        if (f_WorkStartSilentSCBlocks == 0 && f_Ptrs.Count() == 0) f_PlayBufferEmpty = true;
      }
      f_NotAnswering = false;
      Down(aCapture) = false;
      if (ev.OnStreamStarted) ev.OnStreamStarted(aCapture, aMode);
    } catch (const std::exception& e) {
      f_DeviceIdx = -1;
      DeviceFailed(aCapture, (aCapture ? u"CAPT: " : u"PLAY: ") + W(e.what()));
    }
  }

  // A device call failed: said once per outage (the first error and that the
  // device is tried again), never stood in for by a report of its own.
  void DeviceFailed(bool aCapture, const UnicodeString& aError) {
    f_NotAnswering = true;
    Down(aCapture) = true;
    // The next try waits its pause, whoever made this one.
    f_RetryAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(f_RetryPauseMs);
    if (f_FailureTold) return;
    f_FailureTold = true;
    if (!aError.empty()) Error(aError);
    Warning(UnicodeString(aCapture ? u"CAPT" : u"PLAY") +
            u": the sound device does not answer: it is tried again every " + Num(kRetryMaxMs / 1000) +
            u" s until it does");
  }

  // The device read or took sound: the outage, if any, is over.
  void DeviceWorks(bool aCapture) {
    f_NotAnswering = false;
    Down(aCapture) = false;
    f_FailureTold = false;
    f_RetryPauseMs = kRetryFirstMs;
  }

  void CloseStreamNormally() {
    f_PlayBufferEmpty = true;
    f_AudioStartCommandTick = GetTickCount32();
    f_Conv.Close();
    PaStream* s = f_Handle.exchange(nullptr);
    if (!s) return;
    PaError stop, close;
    {
      TPaLock lock(PaMutex());
      stop = Pa_StopStream(s);
      close = Pa_CloseStream(s);
    }
    if (stop != paNoError) Error(u"Pa_StopStream: " + W(PaErrorText(stop)));
    if (close != paNoError) Error(u"Pa_CloseStream: " + W(PaErrorText(close)));
    if (ev.OnStreamStopped) ev.OnStreamStopped(f_Mode);
  }

  void AbortStream() {
    ClearBuf();
    f_Conv.Close();
    PaStream* s = f_Handle.exchange(nullptr);
    if (!s) return;
    {
      TPaLock lock(PaMutex());
      Pa_AbortStream(s);
      Pa_CloseStream(s);
    }
    if (ev.OnStreamStopped) ev.OnStreamStopped(f_Mode);
  }

  // A converter failure is reported once per kind of pass until that kind
  // converts a block again, so a lasting failure cannot flood the log.
  enum TConvKind { ck_Capture, ck_Play, ck_Silence, ck_Count };
  bool f_ConvErrorShown[ck_Count] = {};
  void ConvResult(TConvKind aKind, bool aOk, const AnsiString& aError) {
    if (aOk) {
      f_ConvErrorShown[aKind] = false;
    } else if (!f_ConvErrorShown[aKind]) {
      f_ConvErrorShown[aKind] = true;
      Error(W(aError));
    }
  }

  void CountFlowProblem(const char16_t* aWarning) {
    if (++f_OverflowedCounter >= 2) {
      f_OverflowedCounter = 0;
      Warning(aWarning);
    }
  }

  // ---- capture ----
  // Waits until the device holds a whole block, on the wake waiter, so that a
  // command (a stop before playback above all) is served at once instead of
  // after a read that may block for a whole block. False when a command or
  // the end of the thread came first. A device that cannot tell, or that stays
  // short for longer than two blocks, is left to the blocking read. A device
  // that fails the question fails the pass (aError): a blocking read on it
  // would only fail in turn, or spin in the library.
  bool WaitForCaptureBlock(PaStream* aStream, const TGeometry& aGeo, PaError& aError) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(aGeo.F * 80);
    for (;;) {
      if (f_Terminated || AnyFlag() || f_AbortRequested) return false;
      const signed long avail = Pa_GetStreamReadAvailable(aStream);
      if (avail < 0) aError = static_cast<PaError>(avail);
      if (avail < 0 || avail >= aGeo.DevSamples || std::chrono::steady_clock::now() >= giveUp) return true;
      const int64_t missing = aGeo.DevSamples - avail;
      f_WWake.WaitFor(static_cast<TTuqTick32>((missing * 1000 + aGeo.R - 1) / aGeo.R));
    }
  }

  void CaptureBlock() {
    PaStream* s = f_Handle.load();
    if (f_Ptrs.Count() > kMaxCaptFifoBlocks) f_Ptrs.KeepLast(kMaxCaptFifoBlocks);
    const TGeometry g = f_Geo;
    PaError r = paNoError;
    if (!WaitForCaptureBlock(s, g, r)) return;
    const float gain = f_CaptGainK.load();
    if (r != paNoError) {
    } else if (g.R == 8000 && gain == 1.0f) {
      r = Pa_ReadStream(s, f_Buf8k, static_cast<unsigned long>(g.Samples8k));
    } else {
      r = Pa_ReadStream(s, f_BufDev, static_cast<unsigned long>(g.DevSamples));
      if (r == paNoError || r == paInputOverflowed) {
        if (g.R == 8000) {
          for (int32_t i = 0; i < g.Samples8k; ++i) {
            const float v = std::clamp(f_BufDev[i] * gain, -32767.0f, 32767.0f);
            f_Buf8k[i] = static_cast<int16_t>(std::lrint(v));
          }
        } else {
          AnsiString err;
          const bool ok = f_Conv.ConvertCapture(f_BufDev, g.DevSamples, f_Buf8k, g.Samples8k, gain, err);
          ConvResult(ck_Capture, ok, err);
        }
      }
    }
    const TQEVAudioMode mode = f_Mode;
    if (r != paNoError && r != paInputOverflowed) {
      // The mode stays: the pass without a stream tries the device again
      // after its pause.
      DeviceFailed(true, u"Pa_ReadStream: " + W(PaErrorText(r)));
      AbortStream();
      return;
    }
    DeviceWorks(true);
    if (r == paInputOverflowed) {
      f_Pacer.KeepsTime(GetTickCount32());
      CountFlowProblem(u"read overflowed (system too slow?)");
    }
    f_PassSoundMs = g.F * 40;
    // A device that has the next block ready right after this one keeps no
    // time of its own, or the pass is behind.
    f_PassInstant = Pa_GetStreamReadAvailable(s) >= g.DevSamples;
    int32_t level = PeakOf(f_Buf8k, g.Samples8k);
    if (f_CaptDtmfEnabled) {
      std::lock_guard<std::mutex> l(f_DtmfLock);
      int32_t i = 0;
      for (; i + 320 <= g.Samples8k; i += 320) f_Dtmf.WriteI(f_Buf8k + i, 320);
      if (i < g.Samples8k) Warning(u"dtmf samples count: " + Num(g.Samples8k - i));
    }
    TTuqPoolBlock blocks[5];
    void* raw[5];
    const int32_t got = e_Pool->GetBufferArrayFromPool(raw, g.F);
    for (int32_t i = 0; i < got; ++i) blocks[i] = e_Pool->AdoptBlock(raw[i]);
    if (got < g.F && ev.OnBufferPoolUnderflow) ev.OnBufferPoolUnderflow();
    for (int32_t i = 0; i < got; ++i) {
      std::memcpy(blocks[i].Get(), f_Buf8k + i * 320, 640);
      f_Ptrs.PushBlock(std::move(blocks[i]));
    }
    if (mode == AMODE_CAPT)
      level |= QEV_AMAX_SENT;
    else
      f_Ptrs.KeepLast(kMaxCaptFifoBlocks);
    CaptMax(level, mode);
  }

  // ---- playback ----
  // The queued sound is lost with the stream; the pass without a stream
  // tries the device again after its pause, and the stream then opened tells
  // the buffer empty by its own writes.
  void WriteError(PaError aCode) {
    DeviceFailed(false, u"Pa_WriteStream: " + W(PaErrorText(aCode)));
    AbortStream();
  }

  // ---- received sound: lead and dry rule ----
  // How much sound the device still holds, in ms; 0 when it cannot tell.
  int64_t DeviceHeldMs(PaStream* aStream, const TGeometry& aGeo) const {
    if (f_PlayDeviceFrames <= 0) return 0;
    const signed long avail = Pa_GetStreamWriteAvailable(aStream);
    if (avail < 0) return 0;
    const int64_t held = std::max<int64_t>(0, f_PlayDeviceFrames - avail);
    return held * 1000 / aGeo.R;
  }

  int64_t LeadMs(int32_t aFactor) const { return PlayLeadMs(aFactor, f_MarginBlocks.load()); }

  // Milliseconds until the device runs dry, 0 when it does. By the clock as
  // well: a device that does not drain as it should (one with no clock)
  // counts as dry once the time it should have taken has passed.
  int64_t UntilDryMs(int64_t aHeldMs, std::chrono::steady_clock::time_point aNow) {
    const int64_t byDevice = aHeldMs - kDryMs;
    if (byDevice <= 0) return 0;
    if (!f_PlayDryAtSet) {
      f_PlayDryAt = aNow + std::chrono::milliseconds(byDevice);
      f_PlayDryAtSet = true;
    }
    return std::max<int64_t>(0, std::min(byDevice, MsBetween(aNow, f_PlayDryAt)));
  }

  // Waits on the wake waiter (queued sound, a command, the end of the thread).
  void PlayWait(int64_t aMs) {
    if (f_Terminated || AnyFlag()) return;
    f_WWake.WaitFor(static_cast<TTuqTick32>(std::clamp<int64_t>(aMs, 1, 1000)));
  }

  // Waits until the device has room for aFrames, on the wake waiter, so that
  // the engine never sits in a write while a command waits. False when a
  // command, an abort or the end of the thread came first. A device that
  // cannot tell is left to the write.
  bool WaitForPlayRoom(PaStream* aStream, const TGeometry& aGeo, int64_t aFrames, PaError& aError) {
    for (;;) {
      if (f_Terminated || AnyFlag() || f_AbortRequested) return false;
      const signed long avail = Pa_GetStreamWriteAvailable(aStream);
      if (avail < 0) aError = static_cast<PaError>(avail);
      if (avail < 0 || avail >= aFrames) return true;
      const int64_t missing = aFrames - avail;
      f_WWake.WaitFor(static_cast<TTuqTick32>(std::clamp<int64_t>((missing * 1000 + aGeo.R - 1) / aGeo.R, 1, 1000)));
    }
  }

  // Writes n8k samples at 8000 Hz of f_Buf8k (zeros when aSilence), converted
  // to the device's rate; false when nothing was written: a command came
  // first, or a write error (handled).
  bool WritePlay(int32_t aSamples8k, bool aSilence) {
    PaStream* s = f_Handle.load();
    const TGeometry g = f_Geo;
    const int32_t n8k = aSamples8k;
    const int32_t nDev = static_cast<int32_t>(int64_t{n8k} * g.R / 8000);
    PaError r = paNoError;
    if (!WaitForPlayRoom(s, g, nDev, r)) return false;
    if (r != paNoError) {
      // A device that fails the question fails the write too, or spins in it.
      f_WorkStartSilentSCBlocks = 0;
      WriteError(r);
      return false;
    }
    if (g.R == 8000) {
      r = Pa_WriteStream(s, (aSilence || f_Muted) ? f_Zeros : f_Buf8k, static_cast<unsigned long>(n8k));
    } else if (aSilence) {
      AnsiString err;
      const bool ok = f_Conv.ConvertSilence(n8k, f_BufDev, nDev, err);
      ConvResult(ck_Silence, ok, err);
      if (!ok) std::memset(f_BufDev, 0, sizeof(int16_t) * static_cast<size_t>(nDev));
      r = Pa_WriteStream(s, f_BufDev, static_cast<unsigned long>(nDev));
    } else {
      AnsiString err;
      const bool ok = f_Conv.ConvertPlay(f_Buf8k, n8k, f_BufDev, nDev, err);
      ConvResult(ck_Play, ok, err);
      r = Pa_WriteStream(s, (f_Muted || !ok) ? f_Zeros : f_BufDev, static_cast<unsigned long>(nDev));
    }
    f_PlayAwaitsFirstWrite = false;
    f_PlayDryAtSet = false;
    const int64_t ms = int64_t{n8k} / 8;
    f_PassSoundMs += static_cast<int32_t>(ms);
    if (r != paNoError && r != paOutputUnderflowed) {
      // The reopened stream plays its own leading silence.
      f_WorkStartSilentSCBlocks = 0;
      WriteError(r);
      return false;
    }
    DeviceWorks(false);
    // A device that holds next to nothing right after a write took it at once:
    // it keeps no time of its own.
    f_PassInstant = DeviceHeldMs(s, g) * 2 < ms;
    if (r == paOutputUnderflowed) {
      f_Pacer.KeepsTime(GetTickCount32());
      if (f_InReception) f_ReceptionTrouble = true;
      CountFlowProblem(u"write underflowed (system too slow?)");
    }
    return true;
  }

  // A reception's first blocks are queued (or, with aOwn, sound of the
  // client's own after one): the reception before it is over, and the margin
  // follows how it went.
  void StartRun(bool aReception) {
    if (f_InReception) {
      if (f_ReceptionTrouble)
        f_MarginBlocks = std::min(f_MarginBlocks.load() + 1, kMaxMarginBlocks);
      else if (f_MarginBlocks.load() > 0)
        --f_MarginBlocks;
    }
    f_InReception = aReception;
    f_ReceptionWritten = false;
    f_ReceptionDried = false;
    f_ReceptionTrouble = false;
    // A reception builds its lead from its first message's arrival, whatever
    // the device still holds of the sound before it.
    if (aReception) f_PlayLeadPending = true;
  }

  // One block of silence because nothing is left to play (the device is dry).
  void WriteDrySilence(int64_t aLead) {
    if (!WritePlay(320, true)) return;
    // Silence longer than the lead is a pause, not a late message: the sound
    // after it builds its lead again.
    f_DrySilenceMs += 40;
    if (f_DrySilenceMs >= aLead) f_PlayLeadPending = true;
    if (f_ReceptionWritten) f_ReceptionDried = true;
    if (f_Ptrs.Count() >= f_Geo.F) {
      PlayMax(QEV_AMAX_SOUNDING, AMODE_PLAY);
    } else if (static_cast<uint32_t>(std::max(0, f_DetectorTicks)) > TickDiff(f_LastPlayBlock, GetTickCount32())) {
      PlayMax(QEV_AMAX_SOUNDING, AMODE_PLAY);
    } else {
      f_PlayBufferEmpty = true;
      PlayMax(QEV_AMAX_EMPTY, AMODE_PLAY);
    }
  }

  // Silence in front of a run that fills its lead: aMs, rounded up to what
  // converts to whole frames at the device's rate.
  void WriteLeadSilence(int64_t aMs) {
    const int32_t unit = 8000 / std::gcd(f_Geo.R, 8000);
    const int64_t samples = (aMs * 8 + unit - 1) / unit * unit;
    if (!WritePlay(static_cast<int32_t>(std::min<int64_t>(samples, f_Geo.Samples8k)), true)) return;
    PlayMax(QEV_AMAX_SOUNDING, AMODE_PLAY);
  }

  // Up to factor blocks of the queue played as one write.
  void WriteQueued(int32_t aMax) {
    int32_t n = 0;
    {
      // Handles give every block back, also on an exception.
      TTuqPoolBlock blocks[5];
      while (n < aMax) {
        TTuqPoolBlock b = f_Ptrs.PullBlock();
        if (!b) break;
        blocks[n++] = std::move(b);
      }
      if (n == 0) return;
      f_PlayedBlocksCounter += n;
      for (int32_t i = 0; i < n; ++i) std::memcpy(f_Buf8k + i * 320, blocks[i].Get(), 640);
    }
    const int32_t level = PeakOf(f_Buf8k, n * 320);
    if (f_Flags[awf_StopPlay].load()) return;
    f_PlayLeadPending = false;
    f_DrySilenceMs = 0;
    // Sound of the reception after the device ran dry inside it: a message
    // came late.
    if (f_ReceptionDried) {
      f_ReceptionTrouble = true;
      f_ReceptionDried = false;
    }
    if (!WritePlay(n * 320, false)) return;
    f_ReceptionWritten = f_InReception;
    f_LastPlayBlock = GetTickCount32();
    PlayMax(level, AMODE_PLAY);
  }

  // One playback pass. Received sound keeps a lead between its arrival and
  // its play, built once when a run of sound starts (a reception, a new
  // stream, or sound after a pause longer than the lead): the run's first
  // sample is played a lead after its first message arrived, silence making
  // up what the device does not hold. From then on a write takes factor
  // blocks; with fewer queued the pass waits for the rest while the device
  // still holds more than the dry mark, and only a device that is really
  // running dry gets what is queued (fewer blocks, never padded) or, with
  // nothing queued, one block of silence, after which the next block follows
  // at once.
  void PlayBlock() {
    const TGeometry g = f_Geo;
    PaStream* s = f_Handle.load();
    // Read before the run marks: blocks counted here were queued after theirs.
    const int32_t queued = f_Ptrs.Count();
    if (const int run = f_RunPending.exchange(rs_None); run != rs_None) StartRun(run == rs_Reception);
    const auto now = std::chrono::steady_clock::now();
    const int64_t lead = LeadMs(g.F);
    if (f_PlayAwaitsFirstWrite) {
      // The device starts with the first write. A new stream with nothing to
      // play waits up to one block for its first sound (a wake that brought
      // none does not end the wait); sound that came starts the stream with
      // its leading silence once the lead has been built.
      if (queued == 0) {
        const int64_t left = g.F * 40 - MsBetween(f_PlayOpenedAt, now);
        if (left > 0) {
          PlayWait(left);
          return;
        }
      } else {
        const int64_t silenceMs = int64_t{f_WorkStartSilentSCBlocks} * g.F * 40;
        const int64_t left = lead - silenceMs - MsBetween(ArrivalTime(), now);
        if (left > 0) {
          PlayWait(left);
          return;
        }
        // The leading silence and the wait are the lead in front of the run.
        f_PlayLeadPending = false;
      }
    }
    if (f_WorkStartSilentSCBlocks > 0) {
      if (!WritePlay(g.Samples8k, true)) return;
      f_LastPlayBlock = GetTickCount32();
      --f_WorkStartSilentSCBlocks;
      PlayMax(QEV_AMAX_SILENCE, AMODE_PLAY);
      return;
    }
    const int64_t held = f_PlayAwaitsFirstWrite ? 0 : DeviceHeldMs(s, g);
    if (queued > 0 && f_PlayLeadPending && !f_PlayAwaitsFirstWrite) {
      // A run starting on a running stream: its first sample plays after what
      // the device holds, and silence makes up the rest of the lead.
      const int64_t need = lead - held - MsBetween(ArrivalTime(), now);
      if (need > 0) {
        WriteLeadSilence(need);
        return;
      }
    }
    if (queued >= g.F) {
      WriteQueued(g.F);
      return;
    }
    if (const int64_t dry = UntilDryMs(held, now); dry > 0) {
      PlayWait(dry);
      return;
    }
    if (queued > 0)
      WriteQueued(queued);
    else
      WriteDrySilence(lead);
  }

  // ---- idle (no stream) ----
  int32_t PullUpTo(void** aArray, int32_t aCount) {
    int32_t total = 0;
    while (total < aCount) {
      const int32_t n = f_Ptrs.PullDataArray(aArray + total, aCount - total);
      if (n == 0) break;
      total += n;
    }
    return total;
  }

  // Sound for a playback device that does not answer goes back to the pool
  // at the pace it would have played, so that the queue stays bounded. No
  // report stands in for the device's: the manager judges the device by
  // their absence.
  void IdleConsume(uint32_t aElapsed) {
    int64_t n = aElapsed / 40;
    bool dry = false;
    while (n > 0) {
      void* p[64];
      const int32_t ask = static_cast<int32_t>(std::min<int64_t>(n, 64));
      const int32_t got = PullUpTo(p, ask);
      e_Pool->ReturnBufferArrayToPool(p, got);
      f_AudioStartCommandTick += 40u * static_cast<uint32_t>(got);
      n -= got;
      if (got < ask) {
        dry = true;
        break;
      }
    }
    // Time with nothing to play earns no credit for blocks queued later.
    if (dry) f_AudioStartCommandTick += 40u * static_cast<uint32_t>(n);
    if (f_Ptrs.Count() == 0) f_PlayBufferEmpty = true;
  }

  // A mode that asks for a stream has none: its device was not found, did
  // not open or failed. It is tried again once its pause is over.
  void RetryDevice() {
    f_RetryAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(f_RetryPauseMs);
    f_RetryPauseMs = std::min(f_RetryPauseMs * 2, kRetryMaxMs);
    const TQEVAudioMode m = f_Mode;
    if (m == AMODE_STOP) return;
    const bool capture = m != AMODE_PLAY;
    LookupDevice(capture, true);
    if (f_Terminated || AnyFlag() || f_Mode != m) return;
    OpenStream(capture, m, capture ? false : f_Muted.load());
  }

  void IdleWait() {
    while (!f_Terminated) {
      const TQEVAudioMode mode = f_Mode;
      if (mode == AMODE_STOP) f_NotAnswering = false;
      if (AnyFlag()) return;
      // Only a device that failed is tried here; a mode just set waits for
      // its command.
      const bool retrying = mode != AMODE_STOP && f_NotAnswering && !f_PlayOpening;
      const int64_t untilRetry =
          std::chrono::ceil<std::chrono::milliseconds>(f_RetryAt - std::chrono::steady_clock::now()).count();
      if (retrying && untilRetry <= 0) {
        RetryDevice();
        return;
      }
      const uint32_t period = mode == AMODE_STOP   ? kIdleStopPeriodMs
                              : mode == AMODE_PLAY ? static_cast<uint32_t>(f_PlayFactor * 40)
                                                   : static_cast<uint32_t>(f_CaptFactor * 40);
      const bool capture = mode == AMODE_CAPT || mode == AMODE_CAPT_BACK;
      uint32_t wait = period - TickDiff(f_AudioStartCommandTick, GetTickCount32()) % period;
      // Capture without a stream has nothing to do until its next try.
      if (retrying) wait = capture ? static_cast<uint32_t>(untilRetry) : std::min<uint32_t>(wait, untilRetry);
      if (f_WWake.WaitFor(wait) == wr_Interrupt) return;
      if (f_Handle.load() || f_Terminated) return;
      if (capture) continue;
      const uint32_t now = TickDiff(f_AudioStartCommandTick, GetTickCount32());
      if (now < period) continue;
      const TQEVAudioMode m = f_Mode;
      if (m == AMODE_PLAY) {
        // Blocks queued ahead of a stream that is being asked for wait for it.
        if (!f_PlayOpening) IdleConsume(now);
      } else {
        // Nothing is asked of a device in STOP: the engine itself answers.
        if (m == AMODE_STOP && ev.OnAudioAlive) ev.OnAudioAlive();
        f_AudioStartCommandTick += (now / period) * period;
      }
    }
  }

  // ---- thread ----
  void ApplyPriority() {
    const int32_t p = f_ThreadPriority;
    if (p == 3) {
      sched_param sp{};
      sp.sched_priority = sched_get_priority_min(SCHED_FIFO) + 9;
      // Refused for an ordinary user: the engine runs on at normal priority,
      // and says so once.
      const int e = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
      if (e != 0 && !f_RealTimeRefusalTold) {
        f_RealTimeRefusalTold = true;
        Warning(kRealTimeRefused + W(std::strerror(e)) + u"): the audio engine runs at normal priority");
      }
    } else {
      sched_param sp{};
      pthread_setschedparam(pthread_self(), SCHED_OTHER, &sp);
      setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), p == 0 ? 0 : -5 * p);
    }
  }

  void Pass() {
    if (f_PriorityChanged.exchange(false)) ApplyPriority();
    if (f_AbortRequested.exchange(false)) {
      const bool had = f_Handle.load() != nullptr;
      AbortStream();
      // A stream dropped because the engine was judged dead is opened again
      // after a pause: its own reports are what tells the device answers.
      if (had && f_Mode != AMODE_STOP) DeviceFailed(f_Mode != AMODE_PLAY, u"");
    }
    if (f_ListsWanted.exchange(false)) RefreshLists();
    Serve(awf_StopPlay, [this] {
      PlayMax(QEV_AMAX_SILENCE, f_Mode);
      if (ev.OnPlayedBlocks) ev.OnPlayedBlocks(f_PlayedBlocksCounter);
      f_PlayedBlocksCounter = 0;
      AbortStream();
    });
    Serve(awf_StopCapt, [this] { CloseStreamNormally(); });
    // A start looks its device up first, here: with the library restarted
    // before each lookup, that may block on a device too.
    Serve(awf_StartCapt, [this] {
      LookupDevice(true);
      OpenStream(true, AMODE_CAPT, false);
    });
    Serve(awf_StartCaptBack, [this] {
      LookupDevice(true);
      OpenStream(true, AMODE_CAPT_BACK, false);
    });
    Serve(awf_StartPlay, [this] {
      LookupDevice(false);
      OpenStream(false, AMODE_PLAY, f_StartPlay_Muted);
    });
    if (!f_Handle.load()) {
      if (!AnyFlag()) IdleWait();
      return;
    }
    const TQEVAudioMode mode = f_Mode;
    if (mode == AMODE_STOP) {
      AbortStream();
      return;
    }
    // A device without a clock is fed at real time.
    if (const int64_t wait = f_Pacer.WaitMs(GetTickCount32()); wait > 0) {
      if (!f_Terminated && !AnyFlag()) f_WWake.WaitFor(static_cast<TTuqTick32>(std::min<int64_t>(wait, 1000)));
      return;
    }
    f_PassSoundMs = 0;
    f_PassInstant = false;
    if (mode == AMODE_PLAY)
      PlayBlock();
    else
      CaptureBlock();
    if (f_Handle.load() && f_PassSoundMs > 0) f_Pacer.Passed(f_PassSoundMs, f_PassInstant, GetTickCount32());
  }

  void Execute() {
    f_ThreadId = std::this_thread::get_id();
    ApplyPriority();
    try {
      FinishPendingStart();
      IdleWait();
    } catch (const std::exception& e) {
      Error(u"thread loop: " + W(e.what()));
    }
    while (!f_Terminated) {
      try {
        Pass();
      } catch (const std::exception& e) {
        Error(u"thread loop: " + W(e.what()));
      } catch (...) {
        Error(u"thread loop: unknown exception");
      }
    }
    PaStream* s = f_Handle.exchange(nullptr);
    if (s) {
      TPaLock lock(PaMutex());
      Pa_AbortStream(s);
      Pa_CloseStream(s);
    }
    f_Conv.Close();
    f_ART.reset();
  }
};

// ---- TQEVAudioPA ----

void SetAudioStartWaitForTests(int32_t aMs) { g_StartWaitMsForTests = aMs; }

TQEVAudioPA::TQEVAudioPA(int32_t aAudioFlags, TStderrCatchTarget aCatch,
                         std::shared_ptr<TTuqPoolBuffers> aPool, const TQEVAudioParams* pParams)
    : f_S(std::make_shared<TQEVAudioPAState>(std::move(aPool))),
      f_Worker([st = f_S] { st->Execute(); },
               [st = f_S] {
                 st->f_Terminated = true;
                 st->f_WWake.SetInterrupt();
               }) {
  TQEVAudioPAState& s = *f_S;
  s.f_AudioFlags = aAudioFlags;
  s.f_CatchStderr = std::move(aCatch);
  {
    // A start that fails in its time fails the construction; one that does
    // not end in it (a device that does not answer) is the engine thread's,
    // and the engine counts as dead until it answers.
    auto start = std::make_unique<TQEVAudioRTStart>(s.f_CatchStderr);
    if (start->Wait(StartWaitMs())) {
      s.f_ART = start->Take();
      s.PublishLists();
    } else {
      s.f_PendingStart = std::move(start);
      s.f_Dead = true;
    }
  }
  s.f_ThreadPriority = NormalizeThreadPriority(pParams->aud_ThreadPriority);
  {
    std::lock_guard<std::mutex> l(s.f_DtmfLock);
    s.f_Dtmf.setFormat(8000, 16, 1);
    std::weak_ptr<TQEVAudioPAState> weak = f_S;
    s.f_Dtmf.SetOnDTMFCodeDetected([weak](char code, float) {
      if (auto st = weak.lock())
        if (st->ev.OnDtmfTone) st->ev.OnDtmfTone(static_cast<char16_t>(static_cast<unsigned char>(code)));
    });
    s.f_Dtmf.SetOnDebug([weak](const UnicodeString& text) {
      if (auto st = weak.lock())
        if (st->ev.OnDebug) st->ev.OnDebug(u"DTMF debug: " + text);
    });
  }
  {
    std::lock_guard<std::mutex> l(s.f_NamesLock);
    s.f_CaptDeviceName = pParams->CaptDeviceName;
    s.f_PlayDeviceName = pParams->PlayDeviceName;
  }
  s.f_CaptSampleRate = pParams->CaptSampleRate;
  s.f_CaptQuality = pParams->CaptQuality;
  s.f_CaptFactor = NormalizeAudioFactor(pParams->aud_CaptFactor);
  s.f_CaptGainK = pParams->aud_CaptGainK;
  SetCaptDTMFEnabled(pParams->aud_CaptDTMFEnabled);
  SetCaptDtmfSilenceThreshold(pParams->CaptDTMFSilenceThreshold);
  SetCaptDtmfQualityThreshold(pParams->CaptDTMFQualityThreshold);
  SetCaptDtmfFactor(pParams->CaptDTMFFactor);
  SetPreCapturedTime(pParams->aud_CaptPreCapturedTime);
  SetCaptMaxTime(pParams->CaptMaxTime);
  s.f_PlaySampleRate = pParams->PlaySampleRate;
  s.f_PlayQuality = pParams->PlayQuality;
  s.f_PlayFactor = NormalizeAudioFactor(pParams->aud_PlayFactor);
  s.f_PlayGainK = pParams->aud_PlayGainK;
  SetPlayBufferLimitTime(NormalizePlayBufferLimitTime(pParams->aud_PlayBufferLimitTime));
  s.f_OutDelayLatency = pParams->aud_OutDelayLatency;
  s.f_OutDelayConst = pParams->aud_OutDelayConst;
  s.f_ReinitAudioEngine = pParams->aud_ReinitAudioEngine;
}

TQEVAudioPA::~TQEVAudioPA() {
  TQEVAudioPAState& s = *f_S;
  RequestStop();
  // A given-up engine is waited for only as long as a thread that answers
  // takes to end after a stop (one pass), so that an engine given up while
  // it works is not taken for dead.
  const bool ended = !s.f_Dead && f_Worker.Join(s.f_GivenUp ? kGivenUpJoinMs : f_DestroyWaitMs);
  s.DropQueued();
  if (!ended) {
    if (OnDead) {
      try {
        OnDead();
      } catch (...) {
      }
    }
    // The thread keeps its share of the state, pool included, and frees it
    // when it ends.
    f_Worker.Abandon();
    return;
  }
  // A thread that never ran leaves the holder of construction.
  s.f_ART.reset();
}

void TQEVAudioPA::Start() {
  // The engine thread and the commands read the events from the state.
  f_S->ev = static_cast<const TQEVAudioPAEvents&>(*this);
  f_Worker.Start();
}

// ---- commands ----

void TQEVAudioPA::CaptStart(int32_t& aTime) {
  TQEVAudioPAState& s = *f_S;
  aTime = -1;
  const TQEVAudioMode mode = s.f_Mode;
  if (mode == AMODE_CAPT) return;
  if (mode == AMODE_PLAY) {
    s.Error(u"CaptStart: mode is PLAY; must be STOP or CAPT_BACK");
    return;
  }
  if (mode == AMODE_CAPT_BACK) {
    s.f_Mode = AMODE_CAPT;
    s.f_WWake.SetInterrupt();
    return;
  }
  s.f_Mode = AMODE_CAPT;
  s.StartAndLookUp(awf_StartCapt, u"HW_START_CAPT");
}

void TQEVAudioPA::CaptStartBack(int32_t& aTime) {
  TQEVAudioPAState& s = *f_S;
  aTime = 0;
  const TQEVAudioMode mode = s.f_Mode;
  if (mode == AMODE_CAPT_BACK) return;
  aTime = -1;
  s.DropQueued();
  if (mode == AMODE_PLAY) {
    s.Error(u"CaptStartBack: mode is PLAY; must be STOP or CAPT");
    return;
  }
  if (mode == AMODE_CAPT) {
    s.f_Mode = AMODE_CAPT_BACK;
    return;
  }
  s.ClearBuf();
  s.f_Mode = AMODE_CAPT_BACK;
  s.StartAndLookUp(awf_StartCaptBack, u"HW_START_CAPT_BACK");
}

void TQEVAudioPA::CaptStop(int32_t& aTime) {
  TQEVAudioPAState& s = *f_S;
  aTime = 0;
  s.ClearBuf();
  const TQEVAudioMode mode = s.f_Mode;
  if (mode == AMODE_STOP) return;
  if (mode == AMODE_PLAY) {
    s.Error(u"CaptStop: mode is PLAY; must be CAPT or CAPT_BACK");
    return;
  }
  aTime = -1;
  if (s.f_DeviceIdx >= 0 && s.f_Handle.load()) s.Request(awf_StopCapt, s.StopTimeout(true), u"HW_STOP_CAPT");
  s.f_Mode = AMODE_STOP;
  s.DropQueued();
}

void TQEVAudioPA::PlayStart(int32_t aSilenceTime, int32_t aPlayBuffer_LimitTime, bool aMuted, int32_t& aTime,
                            const std::function<void()>& aQueueFirst) {
  TQEVAudioPAState& s = *f_S;
  aTime = -1;
  s.f_PlayBufferEmpty = true;
  const TQEVAudioMode mode = s.f_Mode;
  if (mode != AMODE_STOP) {
    s.Error(u"PlayStart: mode is " + W(AudioModeName(mode)) + u"; must be STOP");
    return;
  }
  s.f_SkipBlocksCounter = 0;
  s.f_PlayOpening = true;
  s.f_Mode = AMODE_PLAY;
  const int32_t silence = static_cast<int32_t>(BlocksFactorPlaySCBlocks(static_cast<uint32_t>(std::max(0, aSilenceTime))));
  s.f_StartSilentSCBlocks = silence;
  s.f_PlayBufferLimitCorrectionBlocks = silence * s.f_PlayFactor;
  SetPlayBufferLimitTime(aPlayBuffer_LimitTime);
  s.f_StartPlay_Muted = aMuted;
  // A failing hand-over still leaves the playback started, as without it.
  std::exception_ptr queueError;
  if (aQueueFirst) {
    try {
      aQueueFirst();
    } catch (...) {
      queueError = std::current_exception();
    }
  }
  s.StartAndLookUp(awf_StartPlay, u"HW_START_PLAY");
  s.f_PlayOpening = false;
  s.f_WWake.SetInterrupt();
  if (queueError) std::rethrow_exception(queueError);
}

void TQEVAudioPA::PlayStop(int32_t& aTime) {
  TQEVAudioPAState& s = *f_S;
  aTime = 0;
  s.ClearBuf();
  const TQEVAudioMode mode = s.f_Mode;
  if (mode == AMODE_STOP) return;
  if (mode != AMODE_PLAY) {
    s.Error(u"PlayStop: mode is " + W(AudioModeName(mode)) + u"; must be PLAY");
    return;
  }
  aTime = -1;
  s.Request(awf_StopPlay, s.StopTimeout(false), u"HW_STOP_PLAY");
  s.f_Mode = AMODE_STOP;
  s.DropQueued();
}

void TQEVAudioPA::Stop_Audio(int32_t& aTime) {
  aTime = 0;
  const TQEVAudioMode mode = f_S->f_Mode;
  if (mode == AMODE_CAPT || mode == AMODE_CAPT_BACK)
    CaptStop(aTime);
  else if (mode == AMODE_PLAY)
    PlayStop(aTime);
}

void TQEVAudioPA::ClearBuf() { f_S->ClearBuf(); }

bool TQEVAudioPA::Reopen() {
  TQEVAudioPAState& s = *f_S;
  const TQEVAudioMode mode = s.f_Mode;
  if (mode == AMODE_STOP) return s.Request(awf_StopCapt, s.StopTimeout(true), u"HW_STOP_CAPT");
  s.ClearBuf();
  bool answered;
  if (mode == AMODE_CAPT) {
    answered = s.StartAndLookUp(awf_StartCapt, u"HW_START_CAPT");
  } else if (mode == AMODE_CAPT_BACK) {
    answered = s.StartAndLookUp(awf_StartCaptBack, u"HW_START_CAPT_BACK");
  } else {
    s.f_StartPlay_Muted = s.f_Muted.load();
    answered = s.StartAndLookUp(awf_StartPlay, u"HW_START_PLAY");
    s.f_WWake.SetInterrupt();
  }
  return answered && s.f_Handle.load() != nullptr;
}

// ---- data ----

void TQEVAudioPA::PlayPCMArray(void* const* aArray, int32_t aCount, const TQEVPlayArrival* aArrival) {
  TQEVAudioPAState& s = *f_S;
  if (aCount <= 0) return;
  if (s.f_Dead) {
    s.e_Pool->ReturnBufferArrayToPool(aArray, aCount);
    return;
  }
  const TQEVAudioMode mode = s.f_Mode;
  if (mode != AMODE_PLAY) {
    s.e_Pool->ReturnBufferArrayToPool(aArray, aCount);
    s.Error(u"PlayPCMArray: mode is " + W(AudioModeName(mode)) + u"; must be PLAY");
    return;
  }
  int32_t i = 0;
  int32_t dropped = 0;
  if (s.f_PlayBufferLimitBlocks >= 1) {
    int32_t skip = s.f_SkipBlocksCounter;
    const int32_t first = std::min(skip, aCount);
    s.e_Pool->ReturnBufferArrayToPool(aArray, first);
    i = first;
    skip -= first;
    dropped += first;
    const int32_t left = aCount - i;
    const int32_t n = s.f_Ptrs.Count() + left;
    const int32_t limit = s.f_PlayBufferLimitBlocks + s.f_PlayBufferLimitCorrectionBlocks + 2;
    if (n > limit) {
      const int32_t excess = ((n - limit + 4) / 5) * 5;
      const int32_t now = std::min(excess, left);
      s.e_Pool->ReturnBufferArrayToPool(aArray + i, now);
      i += now;
      dropped += now;
      skip += excess - now;
    }
    s.f_SkipBlocksCounter = skip;
  }
  if (i < aCount) {
    const int64_t arrival = aArrival && aArrival->ArrivalNs != 0
                                ? aArrival->ArrivalNs
                                : std::chrono::steady_clock::now().time_since_epoch().count();
    const uint32_t reception = aArrival ? aArrival->Reception : 0;
    // Marked before the blocks are queued: the engine thread that counts them
    // also sees where their run starts.
    if (s.f_QueuedReception.exchange(reception) != reception) {
      s.f_PlayArrival = arrival;
      s.f_RunPending = reception != 0 ? TQEVAudioPAState::rs_Reception : TQEVAudioPAState::rs_Own;
    } else if (s.f_Ptrs.Count() == 0) {
      s.f_PlayArrival = arrival;
    }
    s.f_Ptrs.PushDataArray(aArray + i, aCount - i);
  }
  s.f_PlayBufferEmpty = false;
  s.f_WWake.SetInterrupt();
  if (dropped > 0) {
    s.f_SkippedWithLimit += dropped;
    if (s.ev.OnSkippedBlocksPlay) s.ev.OnSkippedBlocksPlay();
  }
}

TTuqPoolFifo& TQEVAudioPA::Ptrs() { return f_S->f_Ptrs; }
int32_t TQEVAudioPA::CanGetBlocks() { return f_S->f_Ptrs.Count(); }

void TQEVAudioPA::SkipExtraBlocks() {
  const int32_t keep = f_S->f_PreCapturedBlocks;
  if (keep < 1)
    f_S->DropQueued();
  else
    f_S->f_Ptrs.KeepLast(keep);
}

void TQEVAudioPA::GetSkippedBlocksInfo(TQEVAudioPASkippedBlocksInfo& aInfo) {
  aInfo.SkippedWithLimit = f_S->f_SkippedWithLimit.exchange(0);
  aInfo.SkippedWithOverflow = f_S->f_SkippedWithOverflow.exchange(0);
}

void TQEVAudioPA::PutDtmfTone(char16_t aDtmf) {
  if (f_S->ev.OnDtmfTone) f_S->ev.OnDtmfTone(aDtmf);
}

uint64_t TQEVAudioPA::RefreshDevicesNamesList() {
  TQEVAudioPAState& s = *f_S;
  uint64_t reading;
  {
    std::lock_guard<std::mutex> l(s.f_NamesLock);
    reading = ++s.f_ListsAsked;
  }
  s.f_ListsWanted = true;
  s.f_WWake.SetInterrupt();
  return reading;
}
bool TQEVAudioPA::DevicesNamesListRead(uint64_t aReading, uint32_t aWaitMs) {
  TQEVAudioPAState& s = *f_S;
  std::unique_lock<std::mutex> l(s.f_NamesLock);
  return s.f_ListsReadCv.wait_for(l, std::chrono::milliseconds(aWaitMs),
                                  [&s, aReading] { return s.f_ListsRead >= aReading; });
}
void TQEVAudioPA::GetDevicesNamesListIn(TDeviceNamesList& aList) {
  std::lock_guard<std::mutex> l(f_S->f_NamesLock);
  VisualNames(f_S->f_InNames, aList);
}
void TQEVAudioPA::GetDevicesNamesListOut(TDeviceNamesList& aList) {
  std::lock_guard<std::mutex> l(f_S->f_NamesLock);
  VisualNames(f_S->f_OutNames, aList);
}

// ---- settings ----

void TQEVAudioPA::RestartCapture(const std::function<void()>& aApply) {
  TQEVAudioPAState& s = *f_S;
  const TQEVAudioMode mode = s.f_Mode;
  if (mode != AMODE_CAPT && mode != AMODE_CAPT_BACK) {
    aApply();
    return;
  }
  if (s.f_DeviceIdx >= 0 && s.f_Handle.load()) s.Request(awf_StopCapt, s.StopTimeout(true), u"HW_STOP_CAPT");
  aApply();
  s.f_Mode = mode;
  if (mode == AMODE_CAPT)
    s.StartAndLookUp(awf_StartCapt, u"HW_START_CAPT");
  else
    s.StartAndLookUp(awf_StartCaptBack, u"HW_START_CAPT_BACK");
  if (s.f_FoundIdx < 0) s.ClearBuf();
}

void TQEVAudioPA::RestartPlay(const std::function<void()>& aApply, bool aOnlyWithStream) {
  TQEVAudioPAState& s = *f_S;
  if (s.f_Mode != AMODE_PLAY || (aOnlyWithStream && !s.f_Handle.load())) {
    aApply();
    return;
  }
  s.PlayMax(QEV_AMAX_SENT, AMODE_PLAY);
  s.Request(awf_StopPlay, s.StopTimeout(false), u"HW_STOP_PLAY");
  aApply();
  s.f_StartPlay_Muted = s.f_Muted.load();
  s.StartAndLookUp(awf_StartPlay, u"HW_START_PLAY");
  s.f_WWake.SetInterrupt();
}

void TQEVAudioPA::CaptParams(const TQEVAudioParams* p) {
  TQEVAudioPAState& s = *f_S;
  {
    std::lock_guard<std::mutex> l(s.f_NamesLock);
    if (s.f_CaptDeviceName == p->CaptDeviceName && s.f_CaptSampleRate == p->CaptSampleRate &&
        s.f_CaptQuality == p->CaptQuality && s.f_CaptFactor == NormalizeAudioFactor(p->aud_CaptFactor) &&
        s.f_CaptGainK == p->aud_CaptGainK)
      return;
  }
  RestartCapture([this, &s, p] {
    {
      std::lock_guard<std::mutex> l(s.f_NamesLock);
      s.f_CaptDeviceName = p->CaptDeviceName;
    }
    s.f_CaptSampleRate = p->CaptSampleRate;
    s.f_CaptQuality = p->CaptQuality;
    s.f_CaptFactor = NormalizeAudioFactor(p->aud_CaptFactor);
    s.f_CaptGainK = p->aud_CaptGainK;
    SetCaptDTMFEnabled(p->aud_CaptDTMFEnabled);
    SetCaptDtmfSilenceThreshold(p->CaptDTMFSilenceThreshold);
    SetCaptDtmfQualityThreshold(p->CaptDTMFQualityThreshold);
    SetCaptDtmfFactor(p->CaptDTMFFactor);
    SetPreCapturedTime(p->aud_CaptPreCapturedTime);
  });
}

void TQEVAudioPA::PlayParams(const TQEVAudioParams* p) {
  TQEVAudioPAState& s = *f_S;
  {
    std::lock_guard<std::mutex> l(s.f_NamesLock);
    if (s.f_PlayDeviceName == p->PlayDeviceName && s.f_PlaySampleRate == p->PlaySampleRate &&
        s.f_PlayQuality == p->PlayQuality && s.f_PlayFactor == NormalizeAudioFactor(p->aud_PlayFactor) &&
        s.f_PlayGainK == p->aud_PlayGainK)
      return;
  }
  RestartPlay(
      [&s, p] {
        {
          std::lock_guard<std::mutex> l(s.f_NamesLock);
          s.f_PlayDeviceName = p->PlayDeviceName;
        }
        s.f_PlaySampleRate = p->PlaySampleRate;
        s.f_PlayQuality = p->PlayQuality;
        s.f_PlayFactor = NormalizeAudioFactor(p->aud_PlayFactor);
        s.f_PlayGainK = p->aud_PlayGainK;
      },
      false);
}

void TQEVAudioPA::SetCaptDeviceName(const UnicodeString& aValue) {
  TQEVAudioPAState& s = *f_S;
  if (CaptDeviceName() == aValue) return;
  RestartCapture([&s, &aValue] {
    std::lock_guard<std::mutex> l(s.f_NamesLock);
    s.f_CaptDeviceName = aValue;
  });
}
void TQEVAudioPA::SetCaptSampleRate(int32_t aValue) {
  if (f_S->f_CaptSampleRate == aValue) return;
  RestartCapture([this, aValue] { f_S->f_CaptSampleRate = aValue; });
}
void TQEVAudioPA::SetCaptFactor(int32_t aValue) {
  const int32_t v = NormalizeAudioFactor(aValue);
  if (f_S->f_CaptFactor == v) return;
  RestartCapture([this, v] { f_S->f_CaptFactor = v; });
}
void TQEVAudioPA::SetCaptQuality(TQEVAudioConvertQuality aValue) {
  if (f_S->f_CaptQuality == aValue) return;
  if (f_S->f_CaptSampleRate == 8000) {
    f_S->f_CaptQuality = aValue;
    return;
  }
  RestartCapture([this, aValue] { f_S->f_CaptQuality = aValue; });
}
void TQEVAudioPA::SetPlayDeviceName(const UnicodeString& aValue) {
  TQEVAudioPAState& s = *f_S;
  if (PlayDeviceName() == aValue) return;
  RestartPlay(
      [&s, &aValue] {
        std::lock_guard<std::mutex> l(s.f_NamesLock);
        s.f_PlayDeviceName = aValue;
      },
      false);
}
void TQEVAudioPA::SetPlaySampleRate(int32_t aValue) {
  if (f_S->f_PlaySampleRate == aValue) return;
  RestartPlay([this, aValue] { f_S->f_PlaySampleRate = aValue; }, false);
}
void TQEVAudioPA::SetPlayQuality(TQEVAudioConvertQuality aValue) {
  if (f_S->f_PlayQuality == aValue) return;
  if (f_S->f_PlaySampleRate == 8000) {
    f_S->f_PlayQuality = aValue;
    return;
  }
  RestartPlay([this, aValue] { f_S->f_PlayQuality = aValue; }, true);
}
void TQEVAudioPA::SetPlayFactor(int32_t aValue) {
  const int32_t v = NormalizeAudioFactor(aValue);
  if (f_S->f_PlayFactor != v) RestartPlay([this, v] { f_S->f_PlayFactor = v; }, true);
  if (f_S->ev.OnPlayFactorChanged) f_S->ev.OnPlayFactorChanged();
}
void TQEVAudioPA::SetCaptGainK(float aValue) { f_S->f_CaptGainK = aValue; }
void TQEVAudioPA::SetPlayGainK(float aValue) { f_S->f_PlayGainK = aValue; }
void TQEVAudioPA::SetMuted(bool aValue) { f_S->f_Muted = aValue; }
void TQEVAudioPA::SetCaptDTMFEnabled(bool aValue) {
  const bool v = aValue && (f_S->f_AudioFlags & 1) == 0;
  if (f_S->f_CaptDtmfEnabled.exchange(v) != v) {
    std::lock_guard<std::mutex> l(f_S->f_DtmfLock);
    f_S->f_Dtmf.ResetDTMF();
  }
}
void TQEVAudioPA::SetCaptDtmfSilenceThreshold(int32_t aValue) {
  std::lock_guard<std::mutex> l(f_S->f_DtmfLock);
  f_S->f_Dtmf.SetSilenceThreshold(NormalizeDtmfSilenceThreshold(aValue));
}
void TQEVAudioPA::SetCaptDtmfQualityThreshold(int32_t aValue) {
  std::lock_guard<std::mutex> l(f_S->f_DtmfLock);
  f_S->f_Dtmf.SetQualityThreshold(NormalizeDtmfQualityThreshold(aValue));
}
void TQEVAudioPA::SetCaptDtmfFactor(int32_t aValue) {
  std::lock_guard<std::mutex> l(f_S->f_DtmfLock);
  f_S->f_Dtmf.SetFactor(NormalizeDtmfFactor(aValue));
}
void TQEVAudioPA::SetPreCapturedTime(int32_t aMs) {
  f_S->f_PreCapturedBlocks = (std::clamp(aMs, 0, 1000) + 20) / 40;
}
void TQEVAudioPA::SetCaptMaxTime(int32_t aMs) {
  const int32_t ms = std::clamp(aMs, 0, 3000);
  f_S->f_CaptMaxTime_Blocks = ms == 0 ? 0 : (ms + 20) / 40;
}
void TQEVAudioPA::SetPlayBufferLimitTime(int32_t aMs) {
  f_S->f_PlayBufferLimitBlocks = aMs <= 0 ? 0 : (aMs + 20) / 40;
}
void TQEVAudioPA::SetThreadPriority(int32_t aValue) {
  f_S->f_ThreadPriority = NormalizeThreadPriority(aValue);
  // The thread applies it itself at its next pass, the same way as at start.
  f_S->f_PriorityChanged = true;
  f_S->f_WWake.SetInterrupt();
}
void TQEVAudioPA::SetDead(bool aValue) { f_S->SetDead(aValue); }

UnicodeString TQEVAudioPA::CaptDeviceName() const {
  std::lock_guard<std::mutex> l(f_S->f_NamesLock);
  return f_S->f_CaptDeviceName;
}
UnicodeString TQEVAudioPA::PlayDeviceName() const {
  std::lock_guard<std::mutex> l(f_S->f_NamesLock);
  return f_S->f_PlayDeviceName;
}
int32_t TQEVAudioPA::CaptSampleRate() const { return f_S->f_CaptSampleRate; }
int32_t TQEVAudioPA::PlaySampleRate() const { return f_S->f_PlaySampleRate; }
int32_t TQEVAudioPA::CaptFactor() const { return f_S->f_CaptFactor; }
int32_t TQEVAudioPA::PlayFactor() const { return f_S->f_PlayFactor; }
TQEVAudioConvertQuality TQEVAudioPA::CaptQuality() const { return f_S->f_CaptQuality; }
TQEVAudioConvertQuality TQEVAudioPA::PlayQuality() const { return f_S->f_PlayQuality; }
float TQEVAudioPA::CaptGainK() const { return f_S->f_CaptGainK; }
float TQEVAudioPA::PlayGainK() const { return f_S->f_PlayGainK; }
bool TQEVAudioPA::Muted() const { return f_S->f_Muted; }
bool TQEVAudioPA::CaptDTMFEnabled() const { return f_S->f_CaptDtmfEnabled; }
int32_t TQEVAudioPA::CaptDtmfSilenceThreshold() const { return f_S->f_Dtmf.SilenceThreshold(); }
int32_t TQEVAudioPA::CaptDtmfQualityThreshold() const { return f_S->f_Dtmf.QualityThreshold(); }
int32_t TQEVAudioPA::CaptDtmfFactor() const { return f_S->f_Dtmf.Factor(); }
int32_t TQEVAudioPA::PreCaptureBlocks() const { return f_S->f_PreCapturedBlocks; }
int32_t TQEVAudioPA::CaptMaxTime() const { return f_S->f_CaptMaxTime_Blocks * 40; }
int32_t TQEVAudioPA::PlayBufferLimitBlocks() const { return f_S->f_PlayBufferLimitBlocks; }
int32_t TQEVAudioPA::PlayLeadMs() const {
  return static_cast<int32_t>(qev::PlayLeadMs(f_S->f_PlayFactor, f_S->f_MarginBlocks));
}
bool TQEVAudioPA::Dead() const { return f_S->f_Dead; }
void TQEVAudioPA::GiveUp() { f_S->GiveUp(); }
bool TQEVAudioPA::GivenUp() const { return f_S->f_GivenUp; }
bool TQEVAudioPA::NotAnswering() const { return f_S->f_NotAnswering; }
bool TQEVAudioPA::DeviceDown(bool aCapture) const { return f_S->Down(aCapture); }
int32_t TQEVAudioPA::DeviceIdx() const { return f_S->f_DeviceIdx; }
TQEVAudioMode TQEVAudioPA::Mode() const { return f_S->f_Mode; }

bool TQEVAudioPA::IsOpened() const { return f_S->f_Handle.load() != nullptr; }
bool TQEVAudioPA::IsCapt() const { return f_S->f_Mode == AMODE_CAPT && f_S->f_DeviceIdx >= 0; }
bool TQEVAudioPA::IsCaptBack() const { return f_S->f_Mode == AMODE_CAPT_BACK && f_S->f_DeviceIdx >= 0; }
bool TQEVAudioPA::IsStop() const { return f_S->f_Mode == AMODE_STOP || f_S->f_DeviceIdx < 0; }
bool TQEVAudioPA::IsCaptOrCaptBack() const {
  return f_S->f_Mode == AMODE_CAPT || f_S->f_Mode == AMODE_CAPT_BACK;
}
bool TQEVAudioPA::IsPlay() const { return f_S->f_Mode == AMODE_PLAY; }
bool TQEVAudioPA::IsPlayingSound() { return f_S->f_Ptrs.Count() > 0 || !f_S->f_PlayBufferEmpty; }
bool TQEVAudioPA::AudioThreadIsRunning() const { return f_Worker.Running(); }
bool TQEVAudioPA::AudioThreadIsStopped() const { return f_Worker.Stopped(); }

uint32_t TQEVAudioPA::BlocksFactorCapt(uint32_t aMs) const {
  const uint32_t t = static_cast<uint32_t>(f_S->f_CaptFactor) * 40u;
  return (t / 2 + aMs) / t;
}
uint32_t TQEVAudioPA::BlocksFactorPlaySCBlocks(uint32_t aMs) const {
  const uint32_t t = static_cast<uint32_t>(f_S->f_PlayFactor) * 40u;
  return (t / 2 + aMs) / t;
}
uint32_t TQEVAudioPA::BlocksFactorPlaySCTime(uint32_t aMs) const {
  return BlocksFactorPlaySCBlocks(aMs) * static_cast<uint32_t>(f_S->f_PlayFactor) * 40u;
}
uint32_t TQEVAudioPA::BlocksTimeFactorPlaySC(uint32_t aBlocks) const {
  return aBlocks * static_cast<uint32_t>(f_S->f_PlayFactor) * 40u;
}
uint32_t TQEVAudioPA::BlocksTimeFactorCaptSC(uint32_t aBlocks) const {
  return aBlocks * static_cast<uint32_t>(f_S->f_CaptFactor) * 40u;
}

}  // namespace qev
