// The audio engine thread: captures from the input device, converts to
// 8000 Hz, measures the level, feeds the DTMF detector and hands 640-byte
// pool blocks to the manager; plays the manager's decoded blocks at the
// output device's rate. One stream at a time, driven by blocking commands.
//
// Everything the engine thread touches lives in a shared state that the
// thread co-owns, so a thread that does not stop in time never runs on freed
// memory. Every call into the sound library that may block on a device (its
// start and restart, a stream's open, start, stop and close) runs in the
// engine thread (its first start on a thread of its own); the commands wait
// for it a bounded time, and a call that does not answer in it makes the
// engine dead rather than holding the caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "audio/tuq_qev_paudio_mode.h"
#include "audio/tuq_qev_paudio_rt.h"
#include "audio/tuq_qev_paudio_t.h"
#include "lib/tuq_pool_buffers.h"
#include "lib/tuq_types.h"
#include "lib/tuq_worker_thread.h"

namespace qev {

QEV_DECLARE_EXCEPTION(EQEVAudioPAException, Exception);

// Received blocks queued for playback: when their message was read (steady
// clock, ns) and which reception they belong to (a number that changes with
// each reception; 0 for sound of the client's own, such as service sounds).
struct TQEVPlayArrival {
  int64_t ArrivalNs = 0;
  uint32_t Reception = 0;
};

struct TQEVAudioPASkippedBlocksInfo {
  int32_t SkippedWithLimit = 0;
  int32_t SkippedWithOverflow = 0;
};

// Level and flags of OnCaptMax / OnPlayMax.
constexpr int32_t QEV_AMAX_SENT = 0x1000000;
constexpr int32_t QEV_AMAX_SILENCE = 0x4000000;
constexpr int32_t QEV_AMAX_SOUNDING = 0x20000000;
constexpr int32_t QEV_AMAX_EMPTY = 0x21000000;

// The 14 device rates the engine opens streams at.
extern const int32_t QEVAudioAllowedRates[14];
bool IsAllowedAudioRate(int32_t aRate);

// The engine's events: assigned before Start(). All but OnDead run in the
// engine thread or in the thread that issued a command.
struct TQEVAudioPAEvents {
  std::function<void(const UnicodeString&)> OnError;  // none: a command raises, the engine thread drops it
  std::function<void(const UnicodeString&)> OnWarning;
  std::function<void()> OnAudioAlive;
  std::function<void(const UnicodeString&)> OnInfo;
  std::function<void(const UnicodeString&)> OnDebug;
  std::function<void(char16_t)> OnDtmfTone;
  std::function<void(int32_t aFlags, TQEVAudioMode aMode)> OnPlayMax;
  std::function<void(int32_t aFlags, TQEVAudioMode aMode)> OnCaptMax;
  std::function<void(bool aCapture, TQEVAudioMode aMode)> OnStreamStarted;
  std::function<void(TQEVAudioMode aMode)> OnStreamStopped;
  std::function<void(int32_t aCount)> OnPlayedBlocks;
  std::function<void()> OnPlayFactorChanged;
  std::function<void()> OnBufferPoolUnderflow;
  std::function<void()> OnSkippedBlocksPlay;
  std::function<void()> OnWarnUnderflow;
  std::function<void()> OnWarnOverflow;
  std::function<void()> OnDead;                // destruction found the thread hung or dead
  std::function<void()> OnReinitAudioLibrary;  // the PortAudio holder was recreated
};

struct TQEVAudioPAState;

// A worker (lib/tuq_worker_thread.h) whose thread may be left behind: the
// engine thread runs only on a state it co-owns, pool included. The manager's
// thread issues the commands, changes the settings and drains Ptrs; the
// device lists and their readings may be asked for from any thread.
// Tests: how long a start (and the library's start) is waited for, in ms;
// 0 gives the engine's own 1500.
void SetAudioStartWaitForTests(int32_t aMs);

class TQEVAudioPA : public TQEVAudioPAEvents {
 public:
  // No thread yet; Start() runs it. aAudioFlags bit 0: the DTMF detector
  // stays off. The engine co-owns the pool and the catch file of the sound
  // library's start-up output (null: dropped); pParams is read here only.
  // Starts the sound library and waits 1500 ms for it: a start that fails
  // in that time raises its failure; one that does not end in it is left to
  // the engine thread, and the engine counts as dead until it answers.
  TQEVAudioPA(int32_t aAudioFlags, TStderrCatchTarget aCatch, std::shared_ptr<TTuqPoolBuffers> aPool,
              const TQEVAudioParams* pParams);
  // Stops the thread and waits for it at most DestroyWaitMs (250 ms once
  // given up); a thread that does not end in time, or a dead engine, fires
  // OnDead and is left behind.
  ~TQEVAudioPA();
  TQEVAudioPA(const TQEVAudioPA&) = delete;
  TQEVAudioPA& operator=(const TQEVAudioPA&) = delete;

  // The worker contract; the events take effect at Start(). ForceAbortThread
  // is the stop's name in the shutdown.
  void Start();
  void RequestStop() { f_Worker.RequestStop(); }
  bool Join(uint32_t aTimeoutMs) { return f_Worker.Join(aTimeoutMs); }
  void ForceAbortThread() { RequestStop(); }
  // How long destruction waits for the thread (2000 ms; tests shorten it).
  void SetDestroyWaitMs(uint32_t aMs) { f_DestroyWaitMs = aMs; }

  // Commands: aTime is -1 when the call acted or tried to, else 0. A start
  // has the engine thread look its device up (restarting the library first
  // with ReinitAudioEngine) and open it; a device not found is told after.
  void CaptStart(int32_t& aTime);
  void CaptStartBack(int32_t& aTime);
  void CaptStop(int32_t& aTime);
  // aQueueFirst, when given, runs in the caller's thread once the engine is in
  // PLAY and before the stream opens: the blocks it queues (PlayPCMArray) are
  // the stream's first after its leading silence, so sound that is already
  // waiting never queues behind silence written while the stream opened.
  void PlayStart(int32_t aSilenceTime, int32_t aPlayBuffer_LimitTime, bool aMuted, int32_t& aTime,
                 const std::function<void()>& aQueueFirst = {});
  void PlayStop(int32_t& aTime);
  void Stop_Audio(int32_t& aTime);
  void ClearBuf();
  // After the engine was marked dead: the stream its mode asks for opened
  // again, the device looked up anew (STOP has none: the engine need only
  // answer). True when the engine answered and has that stream; that ends
  // Dead. A hung engine thread costs the caller the start time-out.
  bool Reopen();

  // Data. The engine owns the queued blocks from then on. Received sound
  // gives aArrival: a reception's first sample is played a lead after its
  // first message arrived, whatever was queued or played before it; without
  // it the blocks count as arrived now and belong to no reception.
  void PlayPCMArray(void* const* aArray, int32_t aCount, const TQEVPlayArrival* aArrival = nullptr);
  TTuqPoolFifo& Ptrs();
  int32_t CanGetBlocks();
  int32_t CanPutBlocks() const { return 2147483647; }
  void SkipExtraBlocks();
  void GetSkippedBlocksInfo(TQEVAudioPASkippedBlocksInfo& aSkippedBlocksInfo);
  void PutDtmfTone(char16_t aDtmf);
  // Asks the engine thread to read the device lists as a start of the
  // library finds them now: it starts the library again first unless a
  // stream is open (that takes as long as a start, which opens every device
  // to list it). Never waits; returns the number of that reading.
  uint64_t RefreshDevicesNamesList();
  // Whether the reading numbered aReading has been done; waits for it at
  // most aWaitMs (0: only looks).
  bool DevicesNamesListRead(uint64_t aReading, uint32_t aWaitMs = 0);
  // The lists as the engine thread read them last (at each device lookup as
  // well).
  void GetDevicesNamesListIn(TDeviceNamesList& aList);
  void GetDevicesNamesListOut(TDeviceNamesList& aList);

  // Settings.
  void CaptParams(const TQEVAudioParams* pParams);
  void PlayParams(const TQEVAudioParams* pParams);
  void SetCaptDeviceName(const UnicodeString& aValue);
  void SetCaptSampleRate(int32_t aValue);
  void SetCaptFactor(int32_t aValue);
  void SetCaptQuality(TQEVAudioConvertQuality aValue);
  void SetPlayDeviceName(const UnicodeString& aValue);
  void SetPlaySampleRate(int32_t aValue);
  void SetPlayQuality(TQEVAudioConvertQuality aValue);
  void SetPlayFactor(int32_t aValue);
  void SetCaptGainK(float aValue);
  void SetPlayGainK(float aValue);
  void SetMuted(bool aValue);
  void SetCaptDTMFEnabled(bool aValue);
  void SetCaptDtmfSilenceThreshold(int32_t aValue);
  void SetCaptDtmfQualityThreshold(int32_t aValue);
  void SetCaptDtmfFactor(int32_t aValue);
  void SetPreCapturedTime(int32_t aMs);
  void SetCaptMaxTime(int32_t aMs);
  void SetPlayBufferLimitTime(int32_t aMs);
  void SetThreadPriority(int32_t aValue);
  void SetDead(bool aValue);

  UnicodeString CaptDeviceName() const;
  UnicodeString PlayDeviceName() const;
  int32_t CaptSampleRate() const;
  int32_t PlaySampleRate() const;
  int32_t CaptFactor() const;
  int32_t PlayFactor() const;
  TQEVAudioConvertQuality CaptQuality() const;
  TQEVAudioConvertQuality PlayQuality() const;
  float CaptGainK() const;
  float PlayGainK() const;
  bool Muted() const;
  bool CaptDTMFEnabled() const;
  // What the detector works with (the setters' clamped values).
  int32_t CaptDtmfSilenceThreshold() const;
  int32_t CaptDtmfQualityThreshold() const;
  int32_t CaptDtmfFactor() const;
  int32_t PreCaptureBlocks() const;
  int32_t CaptMaxTime() const;
  int32_t PlayBufferLimitBlocks() const;
  // The lead the next reception gets at the current play factor: one write
  // plus one block, and one block more for each of the last receptions that
  // ran dry or underran (a margin that shrinks again after clean ones).
  int32_t PlayLeadMs() const;
  bool Dead() const;
  // Any thread, for a stop that must not wait: a request under way fails at
  // once, as does every later one (neither is said), and the destructor
  // waits for the thread no longer than one that answers needs to end.
  void GiveUp();
  bool GivenUp() const;
  // The device the mode asks for does not answer (not found, not opened, its
  // calls fail): the engine tries it again by itself, and sends no report
  // for it meanwhile.
  bool NotAnswering() const;
  // The device of that direction failed, or was in use when the engine was
  // judged dead, and has not answered since: a stream of it opened, or a
  // reading of the lists made afresh found it. Any thread.
  bool DeviceDown(bool aCapture) const;
  int32_t DeviceIdx() const;
  TQEVAudioMode Mode() const;

  // Queries.
  bool IsOpened() const;
  bool IsCapt() const;
  bool IsCaptBack() const;
  bool IsStop() const;
  bool IsCaptOrCaptBack() const;
  bool IsPlay() const;
  bool IsPlayingSound();
  bool AudioThreadIsRunning() const;
  bool AudioThreadIsStopped() const;

  // Block arithmetic with T = factor x 40 ms of the direction.
  uint32_t BlocksFactorCapt(uint32_t aMs) const;
  uint32_t BlocksFactorPlaySCBlocks(uint32_t aMs) const;
  uint32_t BlocksFactorPlaySCTime(uint32_t aMs) const;
  uint32_t BlocksTimeFactorPlaySC(uint32_t aBlocks) const;
  uint32_t BlocksTimeFactorCaptSC(uint32_t aBlocks) const;

 private:
  void RestartCapture(const std::function<void()>& aApply);
  void RestartPlay(const std::function<void()>& aApply, bool aOnlyWithStream);

  std::shared_ptr<TQEVAudioPAState> f_S;
  uint32_t f_DestroyWaitMs = 2000;
  TTuqWorkerThread f_Worker;  // last: stopped before the rest goes
};

}  // namespace qev
