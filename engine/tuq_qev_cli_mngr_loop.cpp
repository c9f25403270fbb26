// The manager's main loop: one pass at least every 130 ms until it is told to
// abort, then the stop of every worker.
#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <functional>

#include "audio/tuq_qev_sound_reader.h"
#include "engine/tuq_qev_cli_mngr.h"
#include "lib/tuq_waiter2_win.h"
#include "net/tuq_qev_conn_mk.h"
#include "net/tuq_qev_qflat.h"

namespace qev {

namespace {

constexpr TTuqTick32 kPassWaitMs = 130;
constexpr TTuqTick32 kLineRefreshMs = 500;
// How long the stop gives the radio lines, counted from its start, to put
// their outputs off and close; each at least the last share of it.
constexpr std::chrono::milliseconds kLineStopWait{3000};
constexpr std::chrono::milliseconds kLineStopLastShare{500};

constexpr std::array<const char*, QEVManagerStateCount> kStateNames = {"MGR_STATE_ABORTING",
                                                                       "MGR_STATE_DISCONNECTED",
                                                                       "MGR_STATE_DISCONNECTING",
                                                                       "MGR_STATE_DYN_PASS",
                                                                       "MGR_STATE_CONNECTING",
                                                                       "MGR_STATE_CONNECTED",
                                                                       "MGR_STATE_TX",
                                                                       "MGR_STATE_TX_WAITS_END_DATA",
                                                                       "MGR_STATE_TX_REQUESTED",
                                                                       "MGR_STATE_RX_WAITS_PLAY_STOP",
                                                                       "MGR_STATE_RX"};

}  // namespace

const char* ManagerStateName(uint32_t aState) {
  return aState < kStateNames.size() ? kStateNames[aState] : "MGR_STATE_?";
}

void TQEVManager::LogLoopError(const char* aWhat) {
  // Logging the failure must not fail the loop in turn (an owner that stopped
  // serving, a handler that raises).
  try {
    Log(u"ERROR: QEV main loop: " + Utf8StrToUnicodeStr(aWhat));
  } catch (...) {
  }
}

void TQEVManager::MainLoop() {
  try {
    BeforeFirstPass();
  } catch (const std::exception& e) {
    LogLoopError(e.what());
  }
  while (!Terminated()) {
    try {
      Pass();
    } catch (const std::exception& e) {
      LogLoopError(e.what());
    } catch (...) {
      LogLoopError("unknown exception");
    }
    // A step that keeps failing cannot spin the thread: only a pass that
    // took records from the queue may leave the wait out.
    WaitAfterPass();
    try {
      if (f_Sound_Mode != msm_Normal && f_SoundReader->CanGetBlocks() > 0) MoveReaderBlocks();
    } catch (const std::exception& e) {
      LogLoopError(e.what());
    }
    MirrorToPostTarget(false);
  }
  MirrorToPostTarget(true);
  AfterLoop();
}

void TQEVManager::WaitAfterPass() {
  const bool took = f_QueueTakenThisPass;
  f_QueueTakenThisPass = false;
  // Records left by a full batch have already used up their wake-up: go
  // round again at once instead of sleeping on them.
  if (took && f_Queue->Count() > 0) {
    f_WaitTimedOut = false;
    return;
  }
  f_WaitTimedOut = f_Wait->WaitFor(kPassWaitMs) == wr_Timeout;
}

void TQEVManager::BeforeFirstPass() {
  f_IterTick = Now();
  if (f_Proto && !f_Proto->NoSoundIdListWarning().empty()) Log(u"WARNING: " + f_Proto->NoSoundIdListWarning());
  if (f_Hour_Enabled) ComputeHourInterval();
  f_Dtmf_Flag = false;
  f_Audio_LastAliveTick = f_PrevPassTick = f_LastUptimeTick = f_Dtmf_Start_Tick = f_IterTick;
  f_LastPushPttTick = f_LastPushLightTick = f_LastPushStaticTick = f_LastPushConnectTick = f_IterTick;
  f_SqlSettlingTime_WorkTicks = f_SquelchSettlingTicks;
  f_SqlSettlingTime_StartTick = f_IterTick;
  f_TxLastTick = f_IterTick;
  if (f_Audio) {
    int32_t t = 0;
    f_Audio->CaptStartBack(t);
  }
  if (f_Listener) f_Listener->StartListen();
  f_WaitTimedOut = false;
}

void TQEVManager::Pass() {
  f_IterTick = Now();
  DiscountOwnStall();
  TakeOwnerSettings();

  if (f_Dtmf_Flag && TickDiff(f_Dtmf_Start_Tick, f_IterTick) >= f_DtmfCommandTimeoutTicks) f_Dtmf_Flag = false;

  const TTuqTick32 d = TickDiff(f_LastUptimeTick, f_IterTick);
  if (d >= 1000) {
    f_ClientUptime += d / 1000;
    f_LastUptimeTick += (d / 1000) * 1000;
  }

  // The records first: what the protocol reported before it queued received
  // commands (a login step before a client list) is handled, and said, first.
  // Each batch of received commands posts its own record, which drains them
  // in turn; the drain here takes up what a state held back.
  ProcessQueue();
  if (f_Queue->Count() == 0 && f_Flat->UsedCount() > 0) DrainFlatQueue();
  if (f_WaitTimedOut) ResendDueLines();
  if (!(f_MngrFlags & MNGR_FLAG_NO_SCHEDULER)) HourScheduler();
  {
    std::lock_guard<std::recursive_mutex> g(f_SignalerLock);
    f_Signaler->PingAll(f_IterTick);
  }
  if (f_WorkMode) {
    if (f_State != MGR_STATE_DISCONNECTED) {
      ServerActivityCheck();
    } else {
      if (f_ReconnectPause &&
          TickDiff(f_ReconnectPauseTick, f_IterTick) >= static_cast<TTuqTick32>(f_Reconnect_WorkPauseInterval))
        f_ReconnectPause = false;
      if (!f_ReconnectPause) ConnectFromWorkMode();
    }
  }
  TxTimers();
  ConnectionTimers();
  if (!(f_MngrFlags & MNGR_FLAG_NO_AUDIO)) {
    CarrierWhileAudioLost();
    AudioWatchdog();
  }
  SessionTimer();
}

// Any data that arrives counts, also in the middle of one long marker (a
// list sent slowly but steadily). Progress counts only when its count climbs
// past the highest seen: a keep-alive looked at before the protocol handled
// it lifts the count once, and the next ones find it as high.
void TQEVManager::NoteServerHeard() {
  const uint64_t progress = f_Proto->ServerProgressRead();
  if (progress > f_ServerProgressSeen) {
    f_ServerProgressSeen = progress;
    f_ServerProgressTick = f_IterTick;
  }
  const uint64_t heard = f_Proto->ServerBytesRead();
  if (heard == f_ServerBytesSeen) return;
  f_ServerBytesSeen = heard;
  f_ServerHeardTick = f_IterTick;
}

// The link is judged dead only when neither side has used it for the
// activity time-out: the client's own writes, or what the server sent (a
// server that keeps sending while the client has nothing to write, as while
// its request to talk waits, is alive).
void TQEVManager::ServerActivityCheck() {
  NoteServerHeard();
  if (!(StateFlags() & MGR_SF_ONLINE)) return;
  const TTuqTick32 timeout = f_Maker->ServerActivityTimeoutTicks();
  if (TickDiff(f_TxLastTick, f_IterTick) < timeout || TickDiff(f_ServerHeardTick, f_IterTick) < timeout) return;
  f_TxLastTick = f_IterTick;
  Deliver(OnServerTimeoutHard);
  f_Proto->ForceDisconnect();
  _tr_Timeout();
  StartReconnectPause(f_Reconnect_Interval);
}

// A pause of the whole process (a stop signal, a suspended machine) stops the
// manager as long as the engine and the protocol thread: that silence is no
// fault of the sound device or of the server, and what the server sent
// meanwhile waits in the socket. Each peer is judged on the time the manager
// watched it.
void TQEVManager::DiscountOwnStall() {
  const TTuqTick32 managerGap = TickDiff(f_PrevPassTick, f_IterTick);
  f_PrevPassTick = f_IterTick;
  for (TTuqTick32* since :
       {&f_Audio_LastAliveTick, &f_TxLastTick, &f_ServerHeardTick, &f_ServerProgressTick, &f_ConnectStartTick,
        &f_DynPassStartTick})
    *since = f_IterTick - SilenceOfPeer(TickDiff(*since, f_IterTick), managerGap);
}

// One outage is handled once: the flag is cleared once the devices are
// reopened, so that every later outage ends the transmission after the dead
// time again. What plays to the radio is looked at every pass: a reception
// or sound that comes while the playback device does not answer ends too.
void TQEVManager::AudioWatchdog() {
  EndPlaybackWithoutAudio();
  if (f_Audio_DeadInterval_Flag) return;
  if (TickDiff(f_Audio_LastAliveTick, f_IterTick) < f_Audio_DeadTimeoutTicks) return;
  DropPtt();
  if (f_Audio) f_Audio->SetDead(true);
  f_Audio_DeadInterval_Flag = true;
  // Until its devices are open again nothing could be sent; the engine's
  // next sign of life reopens them.
  if (f_Audio) {
    f_AudioLost = true;
    f_AudioReopenTried = false;
    f_AudioRecoveryUntold = false;
  }
  Deliver(OnAudioHardwareTimeout);
  if (f_Audio) {
    EndTransmissionWithoutAudio();
    EndPlaybackWithoutAudio();
  }
}

bool TQEVManager::AudioCannotSend() const { return f_AudioLost.load() || (f_Audio && f_Audio->NotAnswering()); }
bool TQEVManager::AudioCannotPlay() const { return f_AudioLost.load() || (f_Audio && f_Audio->DeviceDown(false)); }

void TQEVManager::AudioAnswered() {
  f_Audio_LastAliveTick = f_IterTick;
  if (!f_Audio) return;
  // Said once every device answers: the one the engine's mode uses opened
  // again, the other found again or used since.
  auto tell = [this] {
    if (!f_AudioRecoveryUntold || f_Audio->DeviceDown(true) || f_Audio->DeviceDown(false)) return;
    f_AudioRecoveryUntold = false;
    Log(u"Audio is responding again: its devices are reopened");
  };
  tell();
  // Marked dead by the watchdog, or by a command it did not answer in time
  // (a pause of the whole process may also do that).
  if (!(f_AudioLost.load() || f_Audio->Dead())) return;
  if (!f_AudioLost.exchange(true)) f_AudioReopenTried = false;
  // A device that cannot be opened is tried again after a dead time-out,
  // so that its errors do not flood the log.
  if (f_AudioReopenTried && TickDiff(f_AudioReopenTick, f_IterTick) < f_Audio_DeadTimeoutTicks) return;
  f_AudioReopenTried = true;
  f_AudioReopenTick = f_IterTick;
  if (!f_Audio->Reopen()) return;
  f_AudioLost = false;
  f_Audio_DeadInterval_Flag = false;
  // Sound handed over while the engine was dead was thrown away: a play
  // buffer that stays empty now ends the sound instead of being waited on.
  f_Audio_IgnoreEmptyBufferUntilFirstNotEmpty = false;
  f_AudioRecoveryUntold = true;
  tell();
}

void TQEVManager::SessionTimer() {
  if (!f_Initiated || f_SessionTimeCountDown < 1) return;
  const TTuqTick32 d = TickDiff(f_SessionStartTick, f_IterTick);
  if (d < 1000) return;
  const TTuqTick32 s = d / 1000;
  f_SessionStartTick += s * 1000;
  f_SessionTimeCountDown -= static_cast<int32_t>(std::min<TTuqTick32>(s, 0x7FFFFFFF));
  if (f_SessionTimeCountDown >= 1) return;
  _tr_SessionExpired();
  StartReconnectPause(f_Reconnect_Interval);
}

// Every pause ends the password round: the attempt after it starts again
// with the static password. A pause while work mode is off holds back no
// connect (switching work on ends it), so it is not said: the password
// commands and a stopped client never reconnect.
void TQEVManager::StartReconnectPause(int32_t aInterval) {
  StartPasswordRound();
  f_ReconnectPauseTick = f_IterTick;
  f_ReconnectPause = true;
  f_Reconnect_WorkPauseInterval = aInterval;
  if (f_WorkMode && f_CL.System->sys_LogReconnectPause) Log(u"Reconnect pause (ms): " + IntToUnicodeStr(aInterval));
}

void TQEVManager::ResendDueLines() {
  auto due = [this](TTuqTick32& aTick) {
    if (TickDiff(aTick, f_IterTick) < kLineRefreshMs) return false;
    aTick += kLineRefreshMs;
    return true;
  };
  std::lock_guard<std::recursive_mutex> g(f_SignalerLock);
  if (due(f_LastPushStaticTick)) f_Signaler->PushStaticLines();
  if (due(f_LastPushPttTick)) f_Signaler->PushSignalValue(ist_PTT);
  if (due(f_LastPushLightTick)) f_Signaler->PushSignalValue(ist_LIGHT);
  if (due(f_LastPushConnectTick)) f_Signaler->PushSignalValue(ist_CONNECT);
}

void TQEVManager::TakeOwnerSettings() {
  TakeAudioProcSettings();
  if (f_Hour_RecomputeRequested.exchange(false) && f_Hour_Enabled) ComputeHourInterval();
}

void TQEVManager::AfterLoop() {
  f_AfterLoopRan = true;
  // The lines' outputs go off from the first step on, each on its own
  // thread, while the server is told and the workers end.
  const auto stopStart = std::chrono::steady_clock::now();
  // Every step runs whatever an earlier one raised, so the workers are
  // always stopped; the first failure then ends the thread as fatal.
  std::exception_ptr first;
  auto step = [&first](const std::function<void()>& aStep) {
    try {
      aStep();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  };
  step([this] {
    if (f_PttLineStatus) DropPtt();
  });
  if (!(f_MngrFlags & MNGR_FLAG_NO_ABORTING_LINE)) step([this] { Log(QEV_TEXT_ABORTING); });
  step([this] { SignalDownAll(); });
  StopAllThreads();
  step([this] {
    SignalDownAll();
    std::lock_guard<std::recursive_mutex> g(f_SignalerLock);
    f_Signaler->UnregisterAll();
  });
  step([&] { StopRadioLines(stopStart); });
  if (first) std::rethrow_exception(first);
}

void TQEVManager::StopRadioLines(std::chrono::steady_clock::time_point aStopStart) {
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - aStopStart);
  const std::chrono::milliseconds wait = std::max(kLineStopWait - spent, kLineStopLastShare);
  std::vector<TQEVRadioIfcReport> reports;
  std::vector<UnicodeString> left;
  {
    std::lock_guard<std::recursive_mutex> g(f_SignalerLock);
    left = f_Signaler->StopLineThreads(static_cast<uint32_t>(wait.count()), [this] { return f_LinesGiveUp.load(); },
                                       reports);
  }
  for (const TQEVRadioIfcReport& r : reports) Log((r.Error ? u"ERROR: RADIO: " : u"RADIO: ") + r.Text);
  for (const UnicodeString& device : left)
    Log(u"ERROR: RADIO: Device does not answer, given up at the stop: " + device +
        u" (its outputs may stay as they were)");
  if (!left.empty()) f_LinesGivenUp = true;
}

}  // namespace qev
