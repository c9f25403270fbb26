// Receive and play path: the flat receive queue drained, received sound
// filtered and played, PTT keyed while the network speaks, the end of play
// and the local mute mode. Runs in the manager thread.
#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "lib/tuq_pool_buffers.h"
#include "audio/tuq_qev_agc.h"
#include "audio/tuq_qev_audio_norm.h"
#include "audio/tuq_qev_sound_reader.h"
#include "audio/tuq_qev_sound_tables.h"
#include "engine/tuq_qev_cli_mngr.h"
#include "lib/tuq_convert.h"
#include "net/tuq_qev_cli_const.h"
#include "net/tuq_qev_cli_proto.h"
#include "net/tuq_qev_clq.h"
#include "net/tuq_qev_qflat.h"

namespace qev {

namespace {

// Client lists moved from the flat queue in one go.
constexpr int32_t kClientListBatch = 16;
// Flags of the engine's playback report: the play buffer ran empty; a silent
// block was written while the playback still counts as sounding.
constexpr int32_t kPlayBufferEmpty = 0x1000000;
constexpr int32_t kSilentBlock = 0x20000000;

// A client list as the shared snapshot the client-list queue hands out.
[[maybe_unused]] TQEVClientsSnapshot ToSnapshot(TQEVClientsArray&& aClients) {
  return std::make_shared<const TQEVClientsArray>(std::move(aClients));
}
[[maybe_unused]] TQEVClientsSnapshot ToSnapshot(TQEVClientsSnapshot&& aClients) {
  return std::move(aClients);
}

bool IsFileSoundMode(TQEVSoundMode aMode) {
  return aMode >= msm_Hour && aMode <= msm_ExtFile;
}

}  // namespace

// ---- the flat queue

// Client lists first, then play commands while the state and sound mode allow.
void TQEVManager::DrainFlatQueue() {
  MoveClientLists();
  HandOverToWaitingSpeaker();
  while (f_State != MGR_STATE_RX_WAITS_PLAY_STOP &&
         (f_Sound_Mode == msm_Normal || f_Sound_Mode == msm_RadioEOT || IsFileSoundMode(f_Sound_Mode))) {
    if (!ProcessOneFlatCommand()) break;
  }
}

// One command of the flat queue; false when nothing was there.
bool TQEVManager::ProcessOneFlatCommand() {
  for (;;) {
    int32_t run = 0;
    const TQEVQueueFlatCmd* head = f_Flat->PeekCommand(run);
    if (!head) return false;
    switch (head->CommandCode) {
      case QCMD_CLIENTSLIST:
        MoveClientLists();
        continue;
      case QCMD_NONE:
        f_Flat->SkipCommands(run);
        return true;
      case QCMD_PLAY_START:
        f_Flat->GetCommand(f_LastQCmd);
        StartOfPlay();
        return true;
      case QCMD_PLAY_STOP: {
        TQEVQueueFlatCmd cmd;
        f_Flat->GetCommand(cmd);
        TQEVProtocolStatistic& sum = f_OnRxStop_Statistics;
        sum.prstat_TotalTicks += cmd.RxStopped.prstat_TotalTicks;
        sum.prstat_SoundTicks += cmd.RxStopped.prstat_SoundTicks;
        sum.prstat_Loops += cmd.RxStopped.prstat_Loops;
        sum.prstat_Waits += cmd.RxStopped.prstat_Waits;
        if (f_Infrmr.SilenceEnabled && f_Infrmr.SilenceTime <= cmd.RxStopped.prstat_SoundTicks)
          f_Infrmr_LastSilence = f_IterTick;
        EndOfPlay();
        if (f_State != MGR_STATE_RX_WAITS_PLAY_STOP && f_Flat->PlayStartCnt() > 0) continue;
        return true;
      }
      case QCMD_PLAY_DATA:
        PlayData();
        return true;
      default:
        throw EQEVManagerException("unknown queue cmd");
    }
  }
}

// Client lists from the head of the flat queue to the owner.
void TQEVManager::MoveClientLists() {
  for (;;) {
    int32_t run = 0;
    const TQEVQueueFlatCmd* head = f_Flat->PeekCommand(run);
    if (!head || head->CommandCode != QCMD_CLIENTSLIST) break;
    const int32_t n = std::min(run, kClientListBatch);
    for (int32_t i = 0; i < n; ++i) {
      TQEVQueueFlatCmd cmd;
      if (!f_Flat->GetCommand(cmd) || cmd.CommandCode != QCMD_CLIENTSLIST)
        throw EQEVManagerException("didnt get command (4)");
      TQEVClientsSnapshot list = ToSnapshot(std::move(cmd.List.Clients));
      f_ClientsCount = list ? static_cast<int32_t>(list->size()) : 0;
      if (OnClientsArray) f_CLQ->PushData(std::move(list));
    }
  }
  if (f_CLQ->Count() == 0) return;
  if (OnClientsArray)
    Deliver(OnClientsArray);
  else
    f_CLQ->Clear();
}

// A speaker starts: RX, BOT sound or playback with PTT by the muting decision.
void TQEVManager::StartOfPlay() {
  ++f_RxReceptionNo;
  if (f_RxReceptionNo == 0) ++f_RxReceptionNo;  // 0 is sound of our own
  if (f_State == MGR_STATE_TX_REQUESTED) f_Proto->ProtoQueue_TxStop();
  f_SqlSettlingTime_WorkTicks = 0;
  // The network speaks: a feedback sound still waiting for its delay is dropped.
  f_CourtesyPending = false;
  if (f_Audio) f_Audio->ClearBuf();
  if (f_Sound_Mode != msm_Normal) {
    f_SoundReader->ReaderStop();
    if (f_Audio) f_Audio->ClearBuf();
    f_Sound_Mode = msm_Normal;
    Deliver(OnExternalSoundAborted);
  }
  if (StateFlags() & MGR_SF_RECEIVING) {
    SetState(MGR_STATE_RX);
    ResetCarrierDetector();
    StartPlayback(true, f_PttLineStatus, MutingDecision());
    return;
  }
  f_RxStartTick = f_IterTick;
  f_Audio_CaptAGC.agcpw_Working = false;
  f_Audio_PlayAGC.agcpw_Working = false;
  StopAudioEngine();
  SetState(MGR_STATE_RX);
  ResetCarrierDetector();
  if (StartServiceSound(msm_RadioBOT, csnd_RadioBOT)) return;
  const bool prevPtt = f_PttLineStatus;
  const bool muted = MutingDecision();
  // A device that does not answer plays nothing: the radio is not keyed for
  // it until it does.
  if (muted || AudioCannotPlay())
    DropPtt();
  else
    RaisePtt();
  DropLight();
  StartPlayback(false, prevPtt, muted);
  PttFollowsPlayback();
}

// True when received sound must not key the transmitter.
bool TQEVManager::MutingDecision() const {
  switch (f_LocalMuteMode.load()) {
    case flmm_MuteAll:
      return true;
    case flmm_MuteServer:
      return (StateFlags() & MGR_SF_RECEIVING) || f_Sound_Mode == msm_RadioBOT || f_Sound_Mode == msm_RadioEOT;
    case flmm_MuteNo:
    default:
      return false;
  }
}

// ---- lines

bool TQEVManager::PlaysToRadio() const {
  if (!f_Audio || !f_Audio->IsPlay()) return false;
  const TQEVManagerState st = f_State;
  if (st == MGR_STATE_RX || st == MGR_STATE_RX_WAITS_PLAY_STOP) return true;
  return f_Sound_Mode_Ack && f_Sound_Mode != msm_Normal && f_Sound_Mode != msm_Transit;
}

// PTT follows what plays to the radio: down while the playback device does
// not answer, up (as the muting decision allows) once it does, so that a
// reception or sound that began during an outage keys the radio when its
// sound reaches the device.
void TQEVManager::PttFollowsPlayback() {
  if (!PlaysToRadio()) return;
  if (AudioCannotPlay())
    DropPtt();
  else if (!MutingDecision())
    RaisePtt();
}

// PTT up: status, OnPttStatusChanged, the PTT signal in radio mode.
void TQEVManager::RaisePtt() {
  if (f_PttLineStatus) return;
  f_PttLineStatus = true;
  Deliver(OnPttStatusChanged);
  if (!f_RadioMode) return;
  SignalSet(ist_PTT, f_PttEnabled);
  f_LastPushPttTick = f_IterTick;
}

// PTT down.
void TQEVManager::DropPtt() {
  if (!f_PttLineStatus) return;
  f_PttLineStatus = false;
  Deliver(OnPttStatusChanged);
  if (!f_RadioMode) return;
  SignalSet(ist_PTT, false);
  f_LastPushPttTick = f_IterTick;
}

// LIGHT up; the LIGHT signal follows whatever the radio mode.
void TQEVManager::RaiseLight() {
  if (f_LightLineStatus) return;
  f_LightLineStatus = true;
  Deliver(OnLightStatusChanged);
  SignalSet(ist_LIGHT, true);
  f_LastPushLightTick = f_IterTick;
}

// LIGHT down.
void TQEVManager::DropLight() {
  if (!f_LightLineStatus) return;
  f_LightLineStatus = false;
  Deliver(OnLightStatusChanged);
  SignalSet(ist_LIGHT, false);
  f_LastPushLightTick = f_IterTick;
}

// ---- playback

// Playback started or continued with filter, AGC, limit and leading silence.
void TQEVManager::StartPlayback(bool aContinuation, bool aPrevPttStatus, bool aMuted) {
  f_Sound_Mode = msm_Normal;
  PreparePlaybackFilter();
  if (f_Audio_PlayAGC.agcpw_Enabled) {
    AgcInit(f_AGC, f_Audio_PlayAGC.agcpw_AGCParams);
    f_Audio_PlayAGC.agcpw_Working = true;
    f_Audio_CaptAGC.agcpw_Working = false;
  } else {
    f_Audio_PlayAGC.agcpw_Working = false;
  }
  // What arrived while the reception was already running is not counted as excess.
  const int64_t limit = int64_t{NormalizePlayBufferLimitTime(f_CL.Audio->aud_PlayBufferLimitTime)} +
                        TickDiff(f_RxStartTick, f_IterTick);
  const int32_t limitMs = static_cast<int32_t>(std::min<int64_t>(limit, 0x7FFFFFFF));
  if (f_Audio) {
    if (aContinuation) {
      f_Audio->SetPlayBufferLimitTime(limitMs);
    } else {
      const int32_t silence = (f_RadioMode && !aPrevPttStatus) ? static_cast<int32_t>(f_CTCSS_WakeTime.load()) : 0;
      int32_t t = 0;
      // What the speaker sent so far goes in before the stream opens, so no
      // silence written while it opens stands in front of it.
      f_Audio->PlayStart(silence, limitMs, aMuted, t, [this] {
        int32_t run = 0;
        for (const TQEVQueueFlatCmd* head = f_Flat->PeekCommand(run); head && head->CommandCode == QCMD_PLAY_DATA;
             head = f_Flat->PeekCommand(run))
          PlayData();
      });
    }
  }
  f_sync_OnRxStarted = f_LastQCmd.RxStartedRec;
  if (f_sync_OnRxStarted.cr_ClientIdU != f_Last_ClientIdU) {
    f_Last_ClientIdU = f_sync_OnRxStarted.cr_ClientIdU;
    f_OnRxStop_Statistics = TQEVProtocolStatistic{};
    Deliver(OnRxStarted, f_sync_OnRxStarted);
  }
}

void TQEVManager::ProcessPlaybackBlock(int16_t* aSamples) {
  const bool hpf = f_AudioProcSeen.PlayHPF_Enabled;
  const bool agc = f_Audio_PlayAGC.agcpw_Enabled;
  if (hpf) PreparePlaybackFilter();
  if (agc && !f_Audio_PlayAGC.agcpw_Working) {
    AgcInit(f_AGC, f_Audio_PlayAGC.agcpw_AGCParams);
    f_Audio_PlayAGC.agcpw_Working = true;
    f_Audio_CaptAGC.agcpw_Working = false;
  }
  if (hpf && agc) {
    std::array<float, kBlockSamples> work;
    HpfProcessBlock(f_HPF, aSamples, work.data(), kBlockSamples, true);
    AgcProcessBlock(work.data(), aSamples, kBlockSamples, true, false, f_AGC);
  } else if (hpf) {
    HpfProcessBlock(f_HPF, aSamples, nullptr, kBlockSamples, false);
  } else if (agc) {
    AgcProcessBlock(aSamples, kBlockSamples, f_AGC);
  }
}

// Up to 64 data blocks filtered and handed to the audio engine.
void TQEVManager::PlayData() {
  int32_t run = 0;
  const TQEVQueueFlatCmd* head = f_Flat->PeekCommand(run);
  if (!head || head->CommandCode != QCMD_PLAY_DATA) return;
  if (f_State != MGR_STATE_RX && f_State != MGR_STATE_RX_WAITS_PLAY_STOP) {
    // No start was seen: the blocks go back to the pool unplayed.
    f_Flat->SkipCommands(run);
    return;
  }
  const int32_t want = std::min(run, kPumpBatch);
  // Each command owns its block, so every error path below returns them.
  std::array<TQEVQueueFlatCmd, kPumpBatch> cmds;
  const int32_t got = f_Flat->GetCommands(cmds.data(), want);
  if (got < want) throw EQEVManagerException("Got unsynchonous command queue");
  for (int32_t i = 0; i < got; ++i) {
    if (cmds[i].CommandCode != QCMD_PLAY_DATA)
      throw EQEVManagerException(std::string("Got ") + QueueCommandName(cmds[i].CommandCode) +
                                 " queue command instead of " + QueueCommandName(QCMD_PLAY_DATA));
  }
  for (int32_t i = 0; i < got; ++i) ProcessPlaybackBlock(cmds[i].RxData.Data.Samples());
  if (!f_Audio) return;
  std::array<void*, kPumpBatch> raw{};
  for (int32_t i = 0; i < got; ++i) raw[i] = cmds[i].RxData.Data.Release();
  // The lead of a reception counts from when its first message arrived.
  const TQEVPlayArrival arrival{cmds[0].RxData.ArrivalNs, f_RxReceptionNo};
  f_Audio->PlayPCMArray(raw.data(), got, &arrival);  // the engine returns them to the pool
}

// The speaker stopped: wait for the output, or roger sound, or stop playback.
// A speaker already waiting also waits until the engine has taken every block
// of this one: starting at once would clear what it has still to play.
// A device that does not answer plays nothing: there is no play-out to wait for.
void TQEVManager::EndOfPlay() {
  const bool waiting = f_Flat->PlayStartCnt() > 0;
  const bool cannotPlay = AudioCannotPlay();
  if (!cannotPlay && OutputStillPlays() && !(waiting && EngineTookEverything())) {
    SetState(MGR_STATE_RX_WAITS_PLAY_STOP);
    return;
  }
  if (waiting) return;
  // A device that does not answer played nothing: no roger either.
  if (cannotPlay) {
    tr_PlayStop();
    return;
  }
  // Without an audio engine nothing plays, so there is no roger to wait for.
  if (f_Audio && f_SoundReader->SoundEnabled(csnd_RadioEOT)) {
    EndOfReception();
    ChooseRogerFile();
    StartServiceSound(msm_RadioEOT, csnd_RadioEOT);
    return;
  }
  tr_PlayStop();
}

bool TQEVManager::HandOverToWaitingSpeaker() {
  if (f_State != MGR_STATE_RX_WAITS_PLAY_STOP || f_Flat->PlayStartCnt() == 0 || !EngineTookEverything())
    return false;
  SetState(MGR_STATE_RX);
  return true;
}

bool TQEVManager::EngineTookEverything() const {
  return !f_Audio || !f_Audio->IsPlay() || f_Audio->CanGetBlocks() == 0;
}

// The reception is over: OnRxStopped with its statistics.
void TQEVManager::EndOfReception() {
  f_Last_ClientIdU.clear();
  {
    std::lock_guard<std::recursive_mutex> g(f_SignalerLock);
    f_Signaler->ResetEmulatedSignal(ist_COS);
  }
  const TQEVProtocolStatistic s = f_OnRxStop_Statistics;
  Deliver(OnRxStopped, s.prstat_TotalTicks, s.prstat_SoundTicks, s.prstat_Loops, s.prstat_Waits);
  f_OnRxStop_Statistics = TQEVProtocolStatistic{};
}

// The reader's roger file for the last speaker.
void TQEVManager::ChooseRogerFile() {
  UnicodeString file;
  // The last speaker's record stays after the reception has ended.
  const UnicodeString& id = f_sync_OnRxStarted.cr_ClientIdU;
  if (f_RogerSounds && !id.empty() && !f_RogerSounds->FindRogerSoundFileName(id, file)) file.clear();
  f_SoundReader->RogerSoundExtraFileName = file;
}

// Playback level: amplitude, OnPlayMax, end of playback when the buffer ran empty.
void TQEVManager::Handle_PlayMax(int32_t aLevel, int32_t /*aAudioMode*/) {
  const int32_t level = aLevel & 0xFFFFFF;
  f_LastLevel = level;
  const TQEVManagerState st = f_State;
  ChannelAmplitude(st == MGR_STATE_RX || st == MGR_STATE_RX_WAITS_PLAY_STOP ? 'R' : 'P', level);
  if ((aLevel & kSilentBlock) && f_CL.System->sys_LogSilentBlocks) Deliver(OnSilentBlockInserted);
  Deliver(OnPlayMax, level);
  PttFollowsPlayback();
  // Each write is reported: the next speaker starts as soon as the one before
  // is all in the device, so that its lead is not spent waiting.
  if (HandOverToWaitingSpeaker()) DrainFlatQueue();
  if (!(aLevel & kPlayBufferEmpty)) {
    f_Audio_IgnoreEmptyBufferUntilFirstNotEmpty = false;
    return;
  }
  Deliver(OnPlayBufferIsEmpty);
  // A report from before the last blocks were queued is out of date: the
  // engine's own state says whether it still has sound to play.
  if (!f_Audio_IgnoreEmptyBufferUntilFirstNotEmpty && !OutputStillPlays()) EndOfPlayback();
}

bool TQEVManager::OutputStillPlays() const {
  return f_Audio && f_Audio->IsPlay() && f_Audio->IsPlayingSound();
}

// The play buffer ran empty: what follows by sound mode.
void TQEVManager::EndOfPlayback() {
  switch (f_Sound_Mode) {
    case msm_Normal:
      if (f_State != MGR_STATE_RX_WAITS_PLAY_STOP) return;
      if (f_Flat->PlayStartCnt() > 0) {
        SetState(MGR_STATE_RX);
        DrainFlatQueue();
        return;
      }
      SetState(MGR_STATE_CONNECTED);
      EndOfReception();
      if (f_SoundReader->SoundEnabled(csnd_RadioEOT)) {
        ChooseRogerFile();
        StartServiceSound(msm_RadioEOT, csnd_RadioEOT);
      } else {
        FinishSound();
      }
      return;
    case msm_Service:
    case msm_RadioEOT:
    case msm_Hour:
    case msm_HourExt:
    case msm_Annon:
    case msm_AnnonExt:
    case msm_ExtFile:
      if (f_ReaderEOF) FinishSound();
      return;
    case msm_RadioBOT:
      if (!f_ReaderEOF) return;
      if (f_Sound_Mode_Ack) Deliver(OnServiceSoundStopped, f_LastServiceSoundStarted);
      StartPlayback(true, f_PttLineStatus, MutingDecision());
      return;
    case msm_Conn:
      if (!f_ReaderEOF) return;
      FinishSound();
      f_Proto->ProtoQueue_RxEnable();
      return;
    case msm_ConnExt:
      if (f_ReaderEOF) FinishSound();
      f_Proto->ProtoQueue_RxEnable();
      return;
    case msm_Transit:
      f_Sound_Mode = msm_Normal;
      return;
  }
  throw EQEVManagerException("Unknown sound mode (3)");
}

// The playback device does not answer (every pass): the radio is not keyed;
// a reception whose talk has ended is over without its roger, and one that
// waits behind its beginning sound goes on without it (what waits for a
// play-out would wait for good). A reception still running plays on once
// the device answers; its end stops the playback. Other sounds end once the
// watchdog has found the engine silent.
void TQEVManager::EndPlaybackWithoutAudio() {
  if (!f_Audio || !f_Audio->IsPlay() || !AudioCannotPlay()) return;
  if (PlaysToRadio()) DropPtt();
  switch (f_Sound_Mode) {
    case msm_Normal:
      if (f_State == MGR_STATE_RX_WAITS_PLAY_STOP && f_Flat->PlayStartCnt() == 0) {
        Log(u"RX playback is ended: the sound device does not answer");
        tr_PlayStop();
      }
      return;
    case msm_Transit:
      return;
    case msm_RadioBOT:
      SkipBeginOfReceptionSound();
      return;
    default: {
      if (!f_AudioLost) return;
      const TQEVSoundMode mode = f_Sound_Mode;
      Log(u"Sound is ended: the sound device does not answer");
      f_SoundReader->ReaderStop();
      f_ReaderEOF = true;
      FinishSound();
      if (mode == msm_Conn || mode == msm_ConnExt) f_Proto->ProtoQueue_RxEnable();
      return;
    }
  }
}

// The beginning-of-reception sound cannot play: the reception goes on
// without it. When its talk has ended meanwhile, nothing of it was played:
// it ends without being said to start (and so without being said to stop).
void TQEVManager::SkipBeginOfReceptionSound() {
  Log(u"Sound is ended: the sound device does not answer");
  f_SoundReader->ReaderStop();
  if (f_Sound_Mode_Ack) Deliver(OnServiceSoundStopped, f_LastServiceSoundStarted);
  f_Sound_Mode_Ack = false;
  f_ReaderEOF = false;
  if (f_Flat->PlayStopCnt() == 0) {
    StartPlayback(true, f_PttLineStatus, MutingDecision());
    DrainFlatQueue();
    return;
  }
  Log(u"RX is ended unplayed: the sound device does not answer");
  for (;;) {
    int32_t run = 0;
    const TQEVQueueFlatCmd* head = f_Flat->PeekCommand(run);
    if (!head || head->CommandCode == QCMD_PLAY_START) break;
    if (head->CommandCode == QCMD_CLIENTSLIST) {
      MoveClientLists();
      continue;
    }
    const bool stop = head->CommandCode == QCMD_PLAY_STOP;
    f_Flat->SkipCommands(stop ? 1 : run);
    if (stop) break;
  }
  f_OnRxStop_Statistics = TQEVProtocolStatistic{};
  tr_PlayStop();
  f_Sound_Mode = msm_Normal;
  DrainFlatQueue();
}

// A sound ended: report it and go on with the next start, or stop playback.
void TQEVManager::FinishSound() {
  const TQEVSoundMode mode = f_Sound_Mode;
  if (mode == msm_Transit) throw EQEVManagerException("Unknown sound mode (2)");
  if (f_Flat->PlayStartCnt() > 0) {
    if (mode != msm_Normal && mode != msm_RadioBOT) {
      if (f_Sound_Mode_Ack) {
        if (mode == msm_Service || mode == msm_RadioEOT || mode == msm_Conn)
          Deliver(OnServiceSoundStopped, f_LastServiceSoundStarted);
        else
          Deliver(OnExternalSoundStop);
      }
      f_Sound_Mode = msm_Normal;
      f_Sound_Mode_Ack = false;
      f_ReaderEOF = false;
    }
    if (!ProcessOneFlatCommand()) throw EQEVManagerException("No commands{1}");
    return;
  }
  if (f_Audio && f_Audio->IsPlay()) {
    f_Audio_IgnoreEmptyBufferUntilFirstNotEmpty = true;
    tr_PlayStop();
  } else if (!f_Audio) {
    tr_PlayStop();
  }
  f_Sound_Mode = msm_Normal;
  f_Sound_Mode_Ack = false;
}

// Stop playback: lines down, sound mode reset, background capture, CONNECTED.
void TQEVManager::tr_PlayStop() {
  f_Audio_CaptAGC.agcpw_Working = false;
  f_Audio_PlayAGC.agcpw_Working = false;
  if (f_Audio) {
    int32_t t = 0;
    f_Audio->PlayStop(t);
  }
  DropPtt();
  DropLight();
  const bool receiving = f_State == MGR_STATE_RX || f_State == MGR_STATE_RX_WAITS_PLAY_STOP;
  const bool ack = f_Sound_Mode_Ack;
  switch (f_Sound_Mode) {
    case msm_Normal:
      if (receiving) EndOfReception();
      break;
    case msm_Service:
    case msm_RadioEOT:
      f_Sound_Mode = msm_Normal;
      f_ReaderEOF = false;
      if (ack) Deliver(OnServiceSoundStopped, f_LastServiceSoundStarted);
      RunDeferredDtmfCommand();
      break;
    case msm_RadioBOT:
      break;
    case msm_Hour:
    case msm_HourExt:
    case msm_Annon:
    case msm_AnnonExt:
    case msm_ExtFile:
    case msm_ConnExt:
      f_Audio_IgnoreEmptyBufferUntilFirstNotEmpty = true;
      f_Sound_Mode = msm_Normal;
      f_ReaderEOF = false;
      if (ack) Deliver(OnExternalSoundStop);
      break;
    case msm_Conn:
      f_Sound_Mode = msm_Normal;
      f_ReaderEOF = false;
      if (ack) Deliver(OnServiceSoundStopped, f_LastServiceSoundStarted);
      break;
    case msm_Transit:
      throw EQEVManagerException("TQEVManager.tr_PlayStop: f_Sound_Mode=" +
                                 UnicodeStrToUtf8(UnicodeString(SoundModeNames[msm_Transit])));
    default:
      throw EQEVManagerException("Unknown sound mode (1)");
  }
  f_Sound_Mode_Ack = false;
  RestartSquelchSettling();
  RestartBackgroundCapture();
  const TQEVManagerState st = f_State;
  if (st == MGR_STATE_RX || st == MGR_STATE_RX_WAITS_PLAY_STOP) SetState(MGR_STATE_CONNECTED);
}

// After a lost connection or an aborted sound: audio back to background capture.
void TQEVManager::ReturnToBackgroundCapture() {
  if (f_Audio && f_Audio->IsPlay()) {
    f_Audio_CaptAGC.agcpw_Working = false;
    f_Audio_PlayAGC.agcpw_Working = false;
    StopAudioEngine();
  }
  DropPtt();
  DropLight();
  RestartSquelchSettling();
  f_Sound_Mode = msm_Normal;
  RestartBackgroundCapture();
  f_Flat->Clear();
}

// The server aborted a reception: the flat queue skipped to its stop.
void TQEVManager::Handle_RxAborted() {
  for (;;) {
    int32_t run = 0;
    const TQEVQueueFlatCmd* head = f_Flat->PeekCommand(run);
    if (!head) break;
    const TQEVQueueCommandType code = head->CommandCode;
    if (code == QCMD_NONE || code == QCMD_PLAY_DATA) {
      f_Flat->SkipCommands(run);
      continue;
    }
    if (code == QCMD_CLIENTSLIST) {
      MoveClientLists();
      continue;
    }
    if (code == QCMD_PLAY_STOP) ProcessOneFlatCommand();
    // A start that follows belongs to the next reception.
    break;
  }
  if (f_CL.System->LogRx) Deliver(OnRxAborted);
  f_OnRxStop_Statistics = TQEVProtocolStatistic{};
}

// The owner's local mute mode, applied on a change.
void TQEVManager::ApplyLocalMuteMode(TQEVLocalMuteMode aMode) {
  if (aMode == f_LocalMuteMode) return;
  f_LocalMuteMode = aMode;
  const bool playing = OutputStillPlays();
  switch (aMode) {
    case flmm_MuteAll:
      if (f_Audio) f_Audio->SetMuted(true);
      DropPtt();
      DropLight();
      break;
    case flmm_MuteServer:
      if (!playing) break;
      if (MutingDecision()) {
        f_Audio->SetMuted(true);
        DropPtt();
      } else {
        RaisePtt();
        f_Audio->SetMuted(false);
      }
      break;
    case flmm_MuteNo:
      if (playing) RaisePtt();
      if (f_Audio) f_Audio->SetMuted(false);
      break;
  }
}

// The squelch-settling time starts again.
void TQEVManager::RestartSquelchSettling() {
  f_SqlSettlingTime_WorkTicks = f_SquelchSettlingTicks;
  f_SqlSettlingTime_StartTick = f_IterTick;
}

// The filter re-initialised for playback when it is not in playback mode.
void TQEVManager::PreparePlaybackFilter() {
  const TAudioProcSettings& s = f_AudioProcSeen;
  if (!s.PlayHPF_Enabled || f_Audio_HPF_Working == fchwm_Playback) return;
  HpfInit(f_HPF, s.PlayHPFOrder, s.PlayHPFFreq, 1.0f);
  f_Audio_HPF_Working = fchwm_Playback;
}

}  // namespace qev
