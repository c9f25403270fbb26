// Transmit path: carrier detection, the request for the right to talk,
// captured sound pumped to the protocol, the end of a transmission and its
// feedback sound. Runs in the manager thread.
#include <algorithm>
#include <array>

#include "audio/tuq_math.h"
#include "audio/tuq_qev_agc.h"
#include "audio/tuq_qev_sound_reader.h"
#include "audio/tuq_qev_sound_writer.h"
#include "engine/tuq_qev_cli_mngr.h"
#include "lib/tuq_pool_buffers.h"
#include "net/tuq_qev_cli_proto.h"

namespace qev {

namespace {

// Level bits of the engine's capture report.
constexpr int32_t kLevelMask = 0xFFFFFF;
// A control sound sent to the server is cut after this many blocks (5 s).
constexpr int32_t kControlSoundBlocks = 125;

// The service sound that tells how the last transmit request ended; aOk for one that went through.
TQEVServiceSound SoundForTxRequest(TQEVTxRequestError aError, TQEVServiceSound aOk) {
  switch (aError) {
    case tre_NoConnection:
      return csnd_NoConnection;
    case tre_Error:
      return csnd_Error;
    case tre_Rejected:
      return csnd_Reject;
    case tre_OK:
      break;
  }
  return aOk;
}

}  // namespace

// ---- carrier

void TQEVManager::SetCarrierDetected(bool aValue) {
  f_CarrierDetected = aValue;
  f_CarrierDetectedShown = aValue;
}

void TQEVManager::RestartBackgroundCapture() {
  if (!f_Audio) return;
  int32_t t = 0;
  f_Audio->CaptStartBack(t);
}

// Capture level: carrier check, transmit pump, meter, amplitude, OnCaptMax.
bool TQEVManager::CarrierReadable() {
  if ((StateFlags() & MGR_SF_NO_CARRIER_DETECT) || (f_Sound_Mode != msm_Normal && f_Sound_Mode != msm_Transit))
    return false;
  if (f_RadioMode && f_SqlSettlingTime_WorkTicks > 0) {
    if (TickDiff(f_SqlSettlingTime_StartTick, f_IterTick) < static_cast<TTuqTick32>(f_SqlSettlingTime_WorkTicks))
      return false;
    f_SqlSettlingTime_WorkTicks = 0;
  }
  return true;
}

void TQEVManager::Handle_CaptMax(int32_t aLevel, int32_t /*aAudioMode*/) {
  f_LastLevel = aLevel & kLevelMask;
  f_LastCaptureLevel = f_LastLevel;
  if (CarrierReadable())
    CheckCos(f_LastLevel);
  else
    ResetCarrierDetector();
  const bool queued = (aLevel & QEV_AMAX_SENT) != 0;
  if (queued && (StateFlags() & MGR_SF_PUMP_CAPTURE) && f_Sound_Mode != msm_Transit) PumpToProtocol();
  if (f_InputAudioMeterMode == fcmimm_ServerLevel) PumpToMeter();
  ChannelAmplitude(queued ? 'C' : 'B', f_LastLevel);
  Deliver(OnCaptMax, f_LastLevel);
}

void TQEVManager::SetCarrierSwitch(bool aOn) {
  f_CarrierEmulated = aOn;
  // Read at the manager's next pass, before the reports that wait.
  if (f_Wait) f_Wait->SetInterrupt();
}

// The owner's switch (or the channel's carrier, a CTRL line) read at once:
// a capture level may wait behind the network's reports, the owner does not.
// Where the carrier is not read now, the next capture level takes it.
void TQEVManager::CheckOwnerCarrier() {
  if (!CarrierReadable()) return;
  CheckCos(f_LastCaptureLevel);
}

// The carrier is read at each capture level; while the engine does not
// answer none comes, so a carrier that ends meanwhile is read at each pass
// instead: the transmission ends then, and what the device captures once it
// answers again is never sent for it. Only its end is taken here: no
// transmission starts while the sound device does not answer.
void TQEVManager::CarrierWhileAudioLost() {
  if (!AudioCannotSend() || !f_CarrierDetected) return;
  if ((StateFlags() & MGR_SF_NO_CARRIER_DETECT) || (f_Sound_Mode != msm_Normal && f_Sound_Mode != msm_Transit)) return;
  CheckCos(0);
}

// The debounced carrier from COS or the emulated carrier, with catch and lost times.
void TQEVManager::CheckCos(int32_t aLevel) {
  bool raw = false;
  // A COS line that does not answer gives no carrier, and no lost time
  // keeps one that came from it: that is no flutter of the squelch.
  bool cosSilent = false;
  if (!f_CosDisabled) {
    if (f_RadioMode && !f_CarrierEmulationMode) {
      std::lock_guard<std::recursive_mutex> g(f_SignalerLock);
      raw = f_Signaler->GetSignal(ist_COS, aLevel, f_IterTick);
      cosSilent = !f_Signaler->SignalAnswering(ist_COS);
    } else {
      raw = f_CarrierEmulated;
    }
  }

  if (f_CarrierDetected && f_ResetCosDetectorOnTxRejectEnabled && f_ResetCosDetectorOnTxRejectDelayStarted &&
      TickDiff(f_ResetCosDetectorOnTxRejectDelayTick, f_IterTick) >=
          static_cast<TTuqTick32>(std::max(0, f_ResetCosDetectorOnTxRejectDelay.load()))) {
    f_CarrierCatchFlag = false;
    f_ResetCosDetectorOnTxRejectDelayStarted = false;
    CarrierOnAction();
    return;
  }

  const bool radio = f_RadioMode;
  if (raw != f_CarrierPrev) {
    f_CarrierPrev = raw;
    if (!raw) {
      f_CarrierCatchFlag = false;
      f_CarrierDroppedTick = f_IterTick;
      if (!f_CarrierDetected) {
        RestartBackgroundCapture();
        return;
      }
      if (radio && f_CarrierLostTime > 0 && !cosSilent) {
        f_CarrierLostTick = f_IterTick;
        f_CarrierLostFlag = true;
        return;
      }
      SetCarrierDetected(false);
      f_ResetCosDetectorOnTxRejectDelayStarted = false;
      CarrierOffAction();
      return;
    }
    f_CarrierLostFlag = false;
    if (f_CarrierDetected) return;
    if (f_Audio) {
      try {
        int32_t t = 0;
        f_Audio->CaptStart(t);
      } catch (const std::exception& e) {
        throw EQEVManagerException(std::string("_CheckCos: ") + e.what());
      }
    }
    if (radio && f_CarrierCatchTime > 0) {
      f_CarrierCatchTick = f_IterTick;
      f_CarrierCatchFlag = true;
      return;
    }
    SetCarrierDetected(true);
    f_ResetCosDetectorOnTxRejectDelayStarted = false;
    CarrierOnAction();
    return;
  }

  if (!raw) {
    if (f_CarrierDetected && f_CarrierLostFlag &&
        (cosSilent || TickDiff(f_CarrierLostTick, f_IterTick) >= static_cast<TTuqTick32>(f_CarrierLostTime.load()))) {
      f_CarrierLostFlag = false;
      f_ResetCosDetectorOnTxRejectDelayStarted = false;
      SetCarrierDetected(false);
      CarrierOffAction();
    }
  } else if (!f_CarrierDetected && f_CarrierCatchFlag &&
             TickDiff(f_CarrierCatchTick, f_IterTick) >= static_cast<TTuqTick32>(f_CarrierCatchTime.load())) {
    f_CarrierCatchFlag = false;
    f_ResetCosDetectorOnTxRejectDelayStarted = false;
    SetCarrierDetected(true);
    CarrierOnAction();
  }
}

// Forget the carrier: retry mark, detected, previous value, catch and lost flags, request error.
void TQEVManager::ResetCarrierDetector() {
  f_ResetCosDetectorOnTxRejectDelayStarted = false;
  SetCarrierDetected(false);
  f_CarrierPrev = false;
  f_CarrierCatchFlag = false;
  f_CarrierLostFlag = false;
  f_TxRequestError = tre_OK;
}

// Carrier detected: OnCarrierOn, then a transmit request when connected.
void TQEVManager::CarrierOnAction() {
  Deliver(OnCarrierOn);
  if ((StateFlags() & MGR_SF_IDLE_ONLINE) && f_Initiated) {
    f_TxRequestNotApproved = false;
    TxRequestAction(false);
    return;
  }
  f_TxRequestError = tre_NoConnection;
  RestartBackgroundCapture();
}

// Carrier lost: OnCarrierOff, end of transmission or withdrawal, feedback sound.
void TQEVManager::CarrierOffAction() {
  Deliver(OnCarrierOff);
  switch (f_State.load()) {
    case MGR_STATE_TX:
    case MGR_STATE_TX_WAITS_END_DATA:
      EndOwnTransmission();
      return;
    case MGR_STATE_TX_REQUESTED:
      WithdrawTxRequest();
      if (f_TxRequestNotApproved) {
        PlayLocalServiceSound(csnd_Reject);
        return;
      }
      if (f_CL.System->LogTx) Deliver(OnTxRequestDiscarded);
      RestartBackgroundCapture();
      return;
    default:
      break;
  }
  const TQEVServiceSound sound =
      (StateFlags() & MGR_SF_ONLINE) ? SoundForTxRequest(f_TxRequestError, csnd_RadioEOT) : csnd_NoConnection;
  if (sound == csnd_RadioEOT && f_SoundReader->SoundEnabled(csnd_RadioEOT)) ChooseRogerFile();
  if (!PlayLocalServiceSound(sound)) RunDeferredDtmfCommand();
}

// ---- request and answers

// Ask the server for the right to talk (forced or not).
void TQEVManager::TxRequestAction(bool aForced) {
  const TQEVManagerState previous = f_State;
  if (!(StateFlags() & MGR_SF_ONLINE)) {
    f_TxRequestError = tre_NoConnection;
    return;
  }
  if (!aForced && !(StateFlags() & MGR_SF_IDLE_ONLINE)) {
    f_TxRequestError = tre_Rejected;
    return;
  }
  // Nothing could be sent: the channel is not taken from the others for it.
  if (AudioCannotSend()) {
    f_TxRequestError = tre_Error;
    Log(u"TX is not requested: the sound device does not answer");
    return;
  }
  // The own request supersedes a feedback sound still waiting for its delay.
  f_CourtesyPending = false;
  f_TxRequestError = tre_Error;
  f_Dtmf_Flag = false;
  if (f_SoundReader->SoundEnabled(csnd_ServerBOT)) {
    if (aForced) f_TxProtoBuf->Clear();
    f_Sound_Mode = msm_Transit;
    f_TxControlSoundBlocksCountRemain = kControlSoundBlocks;
    f_Sound_Mode_Ack = false;
    f_SoundReader->ReaderStartServiceSound(csnd_ServerBOT, previous == MGR_STATE_TX_REQUESTED);
  } else if (f_Audio) {
    const int32_t keep = f_Audio->PreCaptureBlocks();
    if (keep > 0) f_TxProtoBuf->KeepLast(keep);
  }
  SetState(MGR_STATE_TX_REQUESTED);
  f_Proto->ProtoQueue_TxRequest(aForced);
  f_Audio_HPF_Working = fchwm_None;
  f_Audio_CaptAGC.agcpw_Working = false;
  if (f_Audio) {
    f_Audio->SkipExtraBlocks();
    if (f_Sound_Mode != msm_Transit) PumpToProtocol();
  }
  if (previous != MGR_STATE_TX_REQUESTED && f_CL.System->LogTx) Deliver(OnTxRequested);
}

// The request is taken back: CONNECTED, the protocol told.
void TQEVManager::WithdrawTxRequest() {
  SetState(MGR_STATE_CONNECTED);
  f_Proto->ProtoQueue_TxStop();
}

// The owner's TxRequest: clear the not-approved mark, request without forcing.
void TQEVManager::Handle_TxRequestFromOwner() {
  f_TxRequestNotApproved = false;
  TxRequestAction(false);
}

// The owner's TxStop: end the own transmission as the carrier's end does.
void TQEVManager::Handle_TxStopFromOwner() {
  const bool requested = f_State == MGR_STATE_TX_REQUESTED;
  EndOwnTransmission();
  if (requested) RestartBackgroundCapture();
}

// The server approved: TX, LIGHT up, capture started.
void TQEVManager::Handle_TxApproved() {
  {
    const UnicodeString id = f_Proto->FactClientIdU();
    std::lock_guard<std::mutex> g(f_TextLock);
    if (f_FactClientIdU.empty()) f_FactClientIdU = id;
  }
  if (!f_CarrierDetected) {
    // Nobody to talk (the owner's own request without a carrier): the request
    // is taken back and the client is idle again.
    if (f_State == MGR_STATE_TX_REQUESTED)
      WithdrawTxRequest();
    else
      f_Proto->ProtoQueue_TxStop();
    if (f_CL.System->LogTx) Deliver(OnTxRequestDiscarded);
    RestartBackgroundCapture();
    return;
  }
  switch (f_State.load()) {
    case MGR_STATE_TX_REQUESTED: {
      f_TxRequestError = tre_OK;
      if (f_Writer->AllowRadio()) f_Writer->WriterApprove();
      SetState(MGR_STATE_TX);
      // Own sound goes to the server, never to the local transmitter.
      DropPtt();
      RaiseLight();
      if (f_Audio) {
        if (f_CL.Audio->CaptAfterApproval) f_Audio->ClearBuf();
        int32_t t = 0;
        f_Audio->CaptStart(t);
      }
      if (f_CL.System->LogTx) Deliver(OnTxApproved);
      break;
    }
    case MGR_STATE_TX:
      break;
    default:
      f_Proto->ProtoQueue_TxStop();
      if (f_CL.System->LogTx) Deliver(OnTxRequestDiscarded);
      break;
  }
}

// With the retry option a refused request is asked again while the carrier
// stays: after its delay, or at once through a carrier detected anew.
void TQEVManager::StartTxRetry() {
  if (!f_ResetCosDetectorOnTxRejectEnabled) return;
  if (f_ResetCosDetectorOnTxRejectDelay > 0) {
    f_ResetCosDetectorOnTxRejectDelayStarted = true;
    f_ResetCosDetectorOnTxRejectDelayTick = f_IterTick;
  } else {
    ResetCarrierDetector();
  }
}

// The server rejected: CONNECTED, retry option, reject sound.
void TQEVManager::Handle_TxRejected() {
  if (f_State != MGR_STATE_TX_REQUESTED) return;
  SetState(MGR_STATE_CONNECTED);
  f_TxRequestError = tre_Rejected;
  StartTxRetry();
  if (f_CL.System->LogTx) Deliver(OnTxRejected);
  if (!PlayLocalServiceSound(csnd_Reject)) {
    RestartSquelchSettling();
    RestartBackgroundCapture();
  }
}

// The request is not approved. While the carrier stays the request ends as a
// rejected one does: the protocol no longer waits for an answer (so it
// answers the server's keep-alives again), the refusal is said, and the
// request is asked again only as the retry option allows; the reject sound
// follows the carrier's end.
void TQEVManager::Handle_TxNotApproved() {
  if (f_State != MGR_STATE_TX_REQUESTED) return;
  f_TxRequestNotApproved = true;
  if (f_CarrierDetected) {
    if (f_SoundReader->SoundEnabled(csnd_ServerBOT)) {
      f_SoundReader->ReaderStop();
      if (f_Sound_Mode == msm_Transit) f_Sound_Mode = msm_Normal;
    }
    if (f_Audio) f_Audio->SkipExtraBlocks();
    if (f_Writer->AllowRadio()) f_Writer->WriterDiscard();
    WithdrawTxRequest();
    f_TxRequestError = tre_Rejected;
    StartTxRetry();
    if (f_CL.System->LogTx) Deliver(OnTxRejected);
    RestartSquelchSettling();
    RestartBackgroundCapture();
    return;
  }
  f_Audio_HPF_Working = fchwm_None;
  f_Audio_CaptAGC.agcpw_Working = false;
  if (f_Audio) {
    f_Audio->SkipExtraBlocks();
    if (f_Sound_Mode != msm_Transit) PumpToProtocol();
  }
}

// The server aborted the own transmission: CONNECTED, statistics, background capture.
void TQEVManager::Handle_TxAbortedByServer() {
  f_TxRequestError = tre_Rejected;
  if (!(StateFlags() & MGR_SF_TX_ABORT_TO_CONNECTED)) return;
  SetState(MGR_STATE_CONNECTED);
  f_TxDataEndedInTransit = false;
  f_Proto->GetStatistic(f_OnTxStop_Statistic);
  f_Writer->WriterClose();
  if (f_Sound_Mode == msm_Normal || f_Sound_Mode == msm_Transit) ReturnToBackgroundCapture();
  if (f_CL.System->LogTx) {
    const TQEVProtocolStatistic s = f_OnTxStop_Statistic;
    Deliver(OnTxAbortedByServer, s.prstat_TotalTicks, s.prstat_SoundTicks, s.prstat_Loops, s.prstat_Waits);
  }
}

// The protocol sent the last data: CONNECTED, statistics, courtesy sound after the delay.
void TQEVManager::Handle_TxDataEnded() {
  if (f_CL.System->LogTxDataEnded) Deliver(OnTxDataEnded);
  if (f_State != MGR_STATE_TX_WAITS_END_DATA) return;
  switch (f_Sound_Mode) {
    case msm_Normal:
      break;
    case msm_Transit:
      // The end-of-transmission sound is still on its way: the protocol is
      // asked again for the end once that sound has been handed over.
      f_TxDataEndedInTransit = true;
      return;
    case msm_Service:
    case msm_RadioBOT:
    case msm_RadioEOT:
    case msm_Hour:
    case msm_HourExt:
    case msm_Annon:
    case msm_AnnonExt:
    case msm_ExtFile:
    case msm_Conn:
    case msm_ConnExt:
      return;
    default:
      throw EQEVManagerException("Unknown sound mode (4)");
  }
  f_TxDataEndedInTransit = false;
  SetState(MGR_STATE_CONNECTED);
  f_Proto->ProtoQueue_TxStop();
  DropLight();
  RestartSquelchSettling();

  f_Proto->GetStatistic(f_OnTxStop_Statistic);
  const TQEVProtocolStatistic s = f_OnTxStop_Statistic;
  if (f_Infrmr.SilenceEnabled && s.prstat_SoundTicks >= f_Infrmr.SilenceTime) f_Infrmr_LastSilence = f_IterTick;
  if (f_CL.System->LogTx)
    Deliver(OnTxStopped, s.prstat_TotalTicks, s.prstat_SoundTicks, s.prstat_Loops, s.prstat_Waits);

  const TQEVServiceSound sound =
      SoundForTxRequest(f_TxRequestError, (f_ClientsCount < 2 && f_SoundReader->SoundEnabled(csnd_CourtesyEmptyNet))
                                              ? csnd_CourtesyEmptyNet
                                              : csnd_Courtesy);
  // A sound device that does not answer plays nothing, and waiting on it
  // would hold this thread.
  if (f_SoundReader->SoundDisabled(sound) || AudioCannotSend()) {
    RestartSquelchSettling();
    RestartBackgroundCapture();
    RunDeferredDtmfCommand();
    return;
  }
  StopAudioEngine();
  // The delay is a timer of the loop: the thread keeps serving its queue.
  f_CourtesySound = sound;
  f_CourtesyStartTick = f_IterTick;
  f_CourtesyPending = true;
  TxTimers();
}

// The feedback sound once its delay has passed, unless something else
// happened meanwhile.
void TQEVManager::StartCourtesySound() {
  f_CourtesyPending = false;
  if (f_State != MGR_STATE_CONNECTED || f_Sound_Mode != msm_Normal) return;
  StopAudioEngine();
  if (!StartServiceSound(msm_Service, f_CourtesySound)) {
    RestartSquelchSettling();
    RestartBackgroundCapture();
    RunDeferredDtmfCommand();
  }
}

void TQEVManager::StopAudioEngine() {
  if (!f_Audio) return;
  int32_t t = 0;
  f_Audio->Stop_Audio(t);
}

// End the own transmission: remaining sound pumped, end sound, wait for the end of data.
void TQEVManager::EndOwnTransmission() {
  switch (f_State.load()) {
    case MGR_STATE_TX:
      if (f_Sound_Mode != msm_Transit) PumpToProtocol();
      if (f_SoundReader->SoundEnabled(csnd_ServerEOT)) {
        f_Sound_Mode = msm_Transit;
        f_TxControlSoundBlocksCountRemain = kControlSoundBlocks;
        f_Sound_Mode_Ack = false;
        f_SoundReader->ReaderStartServiceSound(csnd_ServerEOT, false);
      }
      f_TxDataEndedInTransit = false;
      f_Proto->TxWaitForEndOfTxData();
      RestartBackgroundCapture();
      SetState(MGR_STATE_TX_WAITS_END_DATA);
      if (f_CL.System->LogTx && f_CL.System->LogTxStartedWaitDataEnded) Log(u"TX started wait end of TX data");
      break;
    case MGR_STATE_TX_REQUESTED:
      WithdrawTxRequest();
      break;
    default:
      break;
  }
}

// A short sound to the radio side; false when it is disabled.
bool TQEVManager::PlayLocalServiceSound(TQEVServiceSound aSound) {
  RestartSquelchSettling();
  // Without an audio engine that answers nothing reaches the radio, so nothing keys it.
  if (!f_Audio || AudioCannotSend() || f_SoundReader->SoundDisabled(aSound)) {
    RestartBackgroundCapture();
    return false;
  }
  StopAudioEngine();
  RestartSquelchSettling();
  if (MutingDecision())
    DropPtt();
  else
    RaisePtt();
  DropLight();
  StopAudioEngine();
  StartServiceSound(msm_Service, aSound);
  return true;
}

// ---- captured sound

int32_t TQEVManager::TakeCapturedBlocks(TCapturedBlocks& aBlocks) {
  if (!f_Audio) return 0;
  std::array<void*, kPumpBatch> raw{};
  TTuqPoolFifo& fifo = f_Audio->Ptrs();
  int32_t n = 0;
  // A pull stops at the end of the FIFO's first chain block; pull again for the rest.
  while (n < kPumpBatch) {
    const int32_t got = fifo.PullDataArray(raw.data() + n, kPumpBatch - n);
    if (got == 0) break;
    // Owned by handles at once, so no path loses a block.
    for (int32_t i = n; i < n + got; ++i) aBlocks[i] = f_Pool->AdoptBlock(raw[i]);
    n += got;
  }
  return n;
}

int32_t TQEVManager::ProcessCapturedBlocks(TCapturedBlocks& aBlocks, int32_t aCount) {
  const TAudioProcSettings& s = f_AudioProcSeen;
  const bool hpf = s.CaptHPF_Enabled;
  const bool agc = f_Audio_CaptAGC.agcpw_Enabled;
  if (!hpf && !agc) return -1;
  if (hpf && f_Audio_HPF_Working != fchwm_Capture) {
    HpfInit(f_HPF, s.CaptHPFOrder, s.CaptHPFFreq, s.CaptHPFGain);
    f_Audio_HPF_Working = fchwm_Capture;
  }
  if (agc && !f_Audio_CaptAGC.agcpw_Working) {
    AgcInit(f_AGC, f_Audio_CaptAGC.agcpw_AGCParams);
    f_Audio_CaptAGC.agcpw_Working = true;
    f_Audio_PlayAGC.agcpw_Working = false;
  }
  int32_t peak = 0;
  std::array<float, kBlockSamples> work;
  for (int32_t i = 0; i < aCount; ++i) {
    int16_t* samples = aBlocks[i].Samples();
    if (hpf && agc) {
      HpfProcessBlock(f_HPF, samples, work.data(), kBlockSamples, true);
      AgcProcessBlock(work.data(), samples, kBlockSamples, true, false, f_AGC);
    } else if (hpf) {
      HpfProcessBlock(f_HPF, samples, nullptr, kBlockSamples, false);
    } else {
      AgcProcessBlock(samples, kBlockSamples, f_AGC);
    }
    peak = std::max(peak, PeakOf(samples, kBlockSamples));
  }
  return peak;
}

// Up to 64 captured blocks filtered and handed to the protocol.
void TQEVManager::PumpToProtocol() {
  TCapturedBlocks blocks;
  const int32_t n = TakeCapturedBlocks(blocks);
  if (n == 0) return;
  const int32_t peak = ProcessCapturedBlocks(blocks, n);
  for (int32_t i = 0; i < n; ++i) f_TxProtoBuf->PushBlock(std::move(blocks[i]));
  f_Proto->TxData();
  if (peak >= 0) f_LastLevel = peak;
}

// Captured blocks filtered and measured for the meter, then returned to the pool.
void TQEVManager::PumpToMeter() {
  TCapturedBlocks blocks;
  const int32_t n = TakeCapturedBlocks(blocks);
  if (n == 0) return;
  const int32_t peak = ProcessCapturedBlocks(blocks, n);
  if (peak >= 0) f_LastLevel = peak;
}

// The sound device stopped answering: an own transmission, which could send
// nothing more, ends (a request in the making is withdrawn) while the link
// stays. The carrier is forgotten: one still there once the device answers
// again is taken anew and asks again, so the talk resumes with its sound.
void TQEVManager::EndTransmissionWithoutAudio() {
  switch (f_State.load()) {
    case MGR_STATE_TX:
      Log(u"TX is ended: the sound device does not answer");
      EndOwnTransmission();
      break;
    case MGR_STATE_TX_REQUESTED:
      Log(u"TX request is withdrawn: the sound device does not answer");
      WithdrawTxRequest();
      break;
    default:
      return;
  }
  ResetCarrierDetector();
  f_TxRequestError = tre_Error;
}

// One carrier-on then carrier-off cycle.
void TQEVManager::EmuFastCarrier() {
  CarrierOnAction();
  CarrierOffAction();
}

// Timers of the transmit path, checked every pass.
void TQEVManager::TxTimers() {
  if (f_CourtesyPending &&
      TickDiff(f_CourtesyStartTick, f_IterTick) >= static_cast<TTuqTick32>(std::clamp(f_CourtesyDelay.load(), 0, 2000)))
    StartCourtesySound();
  if (f_TxDataEndedInTransit && f_Sound_Mode != msm_Transit) {
    f_TxDataEndedInTransit = false;
    if (f_State == MGR_STATE_TX_WAITS_END_DATA) f_Proto->TxWaitForEndOfTxData();
  }
}

}  // namespace qev
