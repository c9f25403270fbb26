// The protocol unit, sound: the own transmission with its sending clock, the
// reception of the server's sound and the recorder's share of both.
#include "net/tuq_qev_cli_proto.h"

#include <chrono>
#include <cstring>
#include <string>

#include "lib/tuq_convert.h"
#include "lib/tuq_pool_buffers.h"
#include "net/tuq_gsmprocessor.h"
#include "net/tuq_qev_classes.h"
#include "net/tuq_qev_cli_proto_clients.h"
#include "net/tuq_qev_cli_proto_impl.h"
#include "net/tuq_qev_cli_proto_req.h"
#include "net/tuq_qev_gsm_pass_codec.h"
#include "net/tuq_qev_link_attr.h"
#include "net/tuq_qev_logininfo.h"
#include "net/tuq_qev_qflat.h"

namespace qev {

using namespace cli_proto;

// Own sound is recorded only with a writer that allows radio. The server's sound is recorded only
// with one that allows the server.
bool TQEVProtocol::WriterRecordsOwn() const { return e_Writer && e_Writer->AllowRadio(); }
bool TQEVProtocol::WriterRecordsServer() const { return e_Writer && e_Writer->AllowServer(); }

void TQEVProtocol::CloseWriter() {
  if (e_Writer) e_Writer->WriterClose();
}

// ---- transmission ----

void TQEVProtocol::TxPrepare() {
  // While this lock is set, SendingClock neither runs its clock nor sends anything until captured
  // data is there.
  f_WaitTxFirstFrameLock = true;
  ResetStatistic(Now());
  f_TxWaitsEndStatus = ptwes_NONE;
  // The writer is prepared only when login info is available. It takes its band, description,
  // callsign and place fields from it.
  if (WriterRecordsOwn() && e_Attr) {
    if (const auto li = e_Attr->LoginInfo())
      e_Writer->WriterPrepare(fsd_fromRadio, li->li_BandChannel(), li->li_Description(), li->li_CallsignOpname(),
                              li->li_CityCityPart(), li->li_Country());
  }
}

// Sends TX0 again and stamps the request tick when idle or still waiting for approval. It does
// nothing while transmitting. In any other state, such as login or reception, it refuses, which
// calls OnTxRejected.
void TQEVProtocol::TxRequest(bool aReset) {
  const TQEVProtocolState st = f_State.load();
  switch (st) {
    case PROTO_STATE_IDLE:
    case PROTO_STATE_TX_REQ_WAITS_APPROVE:
      // aReset clears the encode buffers only from idle, so a repeated request while waiting for
      // approval keeps what was taken.
      if (aReset && st == PROTO_STATE_IDLE) {
        ReturnEncodeBuffers();
        f_EncodedGSMFrames = 0;
      }
      TxPrepare();
      f_State = PROTO_STATE_TX_REQ_WAITS_APPROVE;
      WriteRequest(ReqTransmit());
      f_Last_TxRequest = f_LastLoopTick;
      break;
    case PROTO_STATE_TX:
      break;
    default:
      TxRefuse();
      break;
  }
}

void TQEVProtocol::TxRefuse() {
  // A refusal ends an own transmission in the making, never a reception or a login.
  const TQEVProtocolState st = f_State.load();
  if (st == PROTO_STATE_TX_REQ_WAITS_APPROVE || st == PROTO_STATE_TX) f_State = PROTO_STATE_IDLE;
  // Buffers are dropped and OnTxRejected fires in every state, even where the state is left
  // unchanged.
  DropTxBuffers();
  if (WriterRecordsOwn()) CloseWriter();
  if (OnTxRejected) OnTxRejected();
}

// Both counters go to 0, so SendingClock's check "encoded >= to encode" holds and its next block
// comes from TakeTxBlocks.
void TQEVProtocol::ReturnEncodeBuffers() {
  if (!f_EncBufs.empty() && e_Pool)
    e_Pool->ReturnBufferArrayToPool(f_EncBufs.data(), static_cast<int32_t>(f_EncBufs.size()));
  f_EncBufs.clear();
  f_EncBlocksToEncode = 0;
  f_EncBlocksEncoded = 0;
}

// Start and end both become aStart, so a statistic read before the end shows a zero span.
void TQEVProtocol::ResetStatistic(TTuqTick32 aStart) {
  f_StatStartTick = aStart;
  f_StatEndTick = aStart;
  f_StatBlocks = 0;
  f_Stat_Loops = 0;
  f_Stat_Waits = 0;
}

// Setting FIXED keeps SendingClock from reporting the end a second time.
void TQEVProtocol::ReportTxDataEnded() {
  f_TxWaitsEndStatus = ptwes_FIXED;
  f_StatEndTick = Now();
  if (OnTxDataEnded) OnTxDataEnded();
}

// Clears the partial frame count, the pass-mode extractor and the capture queue, and releases the
// first-frame lock.
void TQEVProtocol::DropTxBuffers() {
  ReturnEncodeBuffers();
  f_EncodedGSMFrames = 0;
  f_WaitTxFirstFrameLock = false;
  if (f_GsmPassExtractor) f_GsmPassExtractor->Reset();
  if (e_TxPtrs) e_TxPtrs->Clear();
}

// Returns the previous batch first, then pulls up to kTxTakeBatch pointers. It loops because one
// pull may return fewer than asked, and stops at the first pull of 0 or less. Returns true when at
// least one block was taken.
bool TQEVProtocol::TakeTxBlocks() {
  ReturnEncodeBuffers();
  void* taken[kTxTakeBatch];
  int32_t total = 0;
  while (total < kTxTakeBatch) {
    const int32_t got = e_TxPtrs->PullDataArray(taken + total, kTxTakeBatch - total);
    if (got <= 0) break;
    total += got;
  }
  f_EncBufs.assign(taken, taken + total);
  f_EncBlocksToEncode = total;
  return total > 0;
}

// Sends the frame from the start of f_GSMDataTx, whose first 5 bytes come before the slots that
// SendingClock fills: 70 bytes for a short frame, 330 for a full one.
void TQEVProtocol::WriteTxSlot(bool aShort) {
  if (aShort) {
    WriteRequest(RawByteString(reinterpret_cast<const char*>(f_GSMDataTx.data()), 70));
  } else {
    WriteRequest(RawByteString(reinterpret_cast<const char*>(f_GSMDataTx.data()), 330));
  }
  // Only without QEV_EXT_SOUND_ACK does a send itself refresh f_Last_ServerActivity.
  if (!(f_ExtProtoFlagsWork.load() & QEV_EXT_SOUND_ACK)) f_Last_ServerActivity = f_LastLoopTick;
  if (OnTxSentFullFrame) OnTxSentFullFrame();
  f_EncodedGSMFrames = 0;
}

// Paces sending by the loop tick. Each kBlockTicks elapsed since f_LastTxTick lets one block be
// handled, and f_LastTxTick then advances by the blocks handled, so a late loop catches up on its
// next call. Full frames gather five blocks before a write; short frames write each block. A
// handled block may place nothing, as in pass mode.
void TQEVProtocol::SendingClock() {
  const bool shortFrames = (f_ExtProtoFlagsWork.load() & QEV_EXT_SHORT_FRAMES) != 0;
  if (f_WaitTxFirstFrameLock) {
    if (f_EncBlocksEncoded >= f_EncBlocksToEncode && e_TxPtrs->Count() == 0) {
      // Asked to end before anything was captured: there is nothing to
      // wait for, and the manager waits for this report.
      if (f_TxWaitsEndStatus.load() == ptwes_WAITING) ReportTxDataEnded();
      return;
    }
    f_WaitTxFirstFrameLock = false;
    // The clock is set back by one frame's worth, one block for short frames and five for full
    // ones, so the first frame goes out at once. With full frames and loop tick T, f_LastTxTick
    // becomes T-5k for a block of k ticks, d is 5k and n is 5.
    f_LastTxTick = f_LastLoopTick - (shortFrames ? kBlockTicks : 5 * kBlockTicks);
  }
  const int32_t d = static_cast<int32_t>(f_LastLoopTick - f_LastTxTick);
  // A negative difference means no block is due yet.
  if (d < 0) return;
  const int32_t n = d / static_cast<int32_t>(kBlockTicks);
  int32_t handled = 0;
  bool dataLeft = true;
  while (handled < n) {
    if (f_EncBlocksEncoded >= f_EncBlocksToEncode && !TakeTxBlocks()) {
      dataLeft = false;
      break;
    }
    auto* pcm = static_cast<int16_t*>(f_EncBufs[static_cast<size_t>(f_EncBlocksEncoded)]);
    // Full frames place the block at slot f_EncodedGSMFrames after the 5-byte head. Short frames
    // always use the first slot.
    uint8_t* slot = f_GSMDataTx.data() + 5 + (shortFrames ? 0 : f_EncodedGSMFrames * QEV_GSM_BLOCK_BYTES);
    bool placed = false;
    // The extractor may take PCM without giving back a GSM block yet, or the reverse. That tick
    // then places nothing, but it still counts toward n, so time advances.
    if (f_GsmPassMode) {
      if (f_GsmPassExtractor->CanPut()) {
        f_GsmPassExtractor->Put(pcm);
        ++f_EncBlocksEncoded;
      }
      if (const TQEVGSMBlock* g = f_GsmPassExtractor->GetGsm()) {
        std::memcpy(slot, g->data(), QEV_GSM_BLOCK_BYTES);
        placed = true;
      }
    } else {
      f_GSM->EncodeBlock49(pcm, slot);
      if (WriterRecordsOwn()) e_Writer->WriterData(pcm, QEV_PCM_BLOCK_BYTES);
      ++f_EncBlocksEncoded;
      placed = true;
    }
    ++handled;
    if (!placed) continue;
    ++f_EncodedGSMFrames;
    ++f_StatBlocks;
    if (shortFrames || f_EncodedGSMFrames == 5) WriteTxSlot(shortFrames);
  }
  // Once capture has run dry and the end was asked for, a partly filled full frame is padded with
  // the filler to five blocks and sent, as far as due ticks remain. Short frames and pass mode
  // drop a partial frame instead. The end is reported only when no frame is left part-filled,
  // otherwise on a later call.
  if (!dataLeft && f_TxWaitsEndStatus.load() == ptwes_WAITING) {
    if (!shortFrames && !f_GsmPassMode) {
      while (f_EncodedGSMFrames > 0 && handled < n) {
        std::memcpy(f_GSMDataTx.data() + 5 + f_EncodedGSMFrames * QEV_GSM_BLOCK_BYTES,
                    QEV_GSM_END_OF_DATA_FILLER.data(), QEV_GSM_BLOCK_BYTES);
        ++f_EncodedGSMFrames;
        ++f_StatBlocks;
        ++handled;
        if (f_EncodedGSMFrames == 5) WriteTxSlot(false);
      }
    } else {
      f_EncodedGSMFrames = 0;
    }
    if (f_EncodedGSMFrames == 0) ReportTxDataEnded();
  }
  f_LastTxTick += kBlockTicks * static_cast<TTuqTick32>(handled);
}

// Time until the next block is due. It is a whole block when not transmitting or still locked.
// Otherwise it is what is left of the current block: with a block of k ticks and d = 3k+10, the
// wait is k-10. A negative d waits until the clock catches up.
TTuqTick32 TQEVProtocol::SendingClockWait() const {
  if (f_WaitTxFirstFrameLock || f_State.load() != PROTO_STATE_TX) return kBlockTicks;
  const int32_t d = static_cast<int32_t>(f_LastLoopTick - f_LastTxTick);
  return d >= 0 ? kBlockTicks - static_cast<TTuqTick32>(d % static_cast<int32_t>(kBlockTicks))
                : static_cast<TTuqTick32>(-d);
}

// Buffers and own recording are dropped in any state. The state goes to idle and a receive request
// is sent only when a transmission was requested or running.
void TQEVProtocol::TxStopOwn() {
  const TQEVProtocolState st = f_State.load();
  DropTxBuffers();
  if (WriterRecordsOwn()) CloseWriter();
  if (st != PROTO_STATE_TX_REQ_WAITS_APPROVE && st != PROTO_STATE_TX) return;
  f_State = PROTO_STATE_IDLE;
  SendReceiveRequest();
}

// MarkerSound calls this when server sound arrives during TX. A receive request is queued, the end
// tick is the server's last activity, and the writer is closed whatever it was recording.
void TQEVProtocol::TxEndByServer() {
  ProtoQueue_RxRequest();
  f_State = PROTO_STATE_IDLE;
  f_StatEndTick = f_Last_ServerActivity;
  DropTxBuffers();
  CloseWriter();
  if (OnTxAbortedByServer) OnTxAbortedByServer();
}

// ---- reception ----

TQEVClientRec TQEVProtocol::SpeakerRecord(int32_t aIndex) {
  const TQEVProtoListFormat form = ListFormat();
  if (form == fplf_QEV || form == fplf_DIFF) {
    const TQEVClientListEditor& list = ClientsWork();
    if (aIndex >= 0 && static_cast<size_t>(aIndex) < list.size()) return list.At(static_cast<size_t>(aIndex));
  } else if ((f_ExtProtoFlagsWork.load() & (QEV_EXT_SPEAKER_INFO | QEV_EXT_CACHE_LIST)) && f_SpeakerInfoIsSet) {
    return f_SpeakerInfoRec;
  }
  TQEVClientRec unknown;
  unknown.cr_ClientIdU = u"-";
  return unknown;
}

bool TQEVProtocol::SpeakerListed(const UnicodeString& aId) {
  const TQEVProtoListFormat form = ListFormat();
  const bool lists = form == fplf_QEV || form == fplf_DIFF ||
                     (f_ExtProtoFlagsWork.load() & (QEV_EXT_SPEAKER_INFO | QEV_EXT_CACHE_LIST)) != 0;
  // An empty id or an empty list returns false before the id is converted for the exact search.
  if (!lists || aId.empty() || f_NoSoundIdList->Count() == 0) return false;
  return f_NoSoundIdList->FindExact(PadAnsiTo4(UnicodeStrToUtf8(aId))) >= 0;
}

void TQEVProtocol::RxStart(int32_t aIndex) {
  // The record is read before the state changes. The statistic starts at the packet's frame tick,
  // so its span counts from that packet.
  const TQEVClientRec rec = SpeakerRecord(aIndex);
  f_State = PROTO_STATE_RX;
  f_RxAlign = TQEVRxAlignState{};
  ResetStatistic(f_CurFrameTick);
  f_RxActiveClientIdU = rec.cr_ClientIdU;
  // A speaker's encoder starts from rest: so does the decoder of their sound.
  f_GSMRx->Reopen();
  // A listed speaker is still recorded, because the list check comes after this.
  if (WriterRecordsServer()) {
    e_Writer->SetWriterClientIdU_WO(rec.cr_ClientIdU);
    e_Writer->WriterPrepare(fsd_fromServer, rec.cr_BandChannel, rec.cr_Description, rec.cr_CallsignOpname,
                            rec.cr_CityCityPart, rec.cr_Country);
    e_Writer->WriterApprove();
  }
  // A listed speaker's reception still enters RX and is recorded, but nothing is queued or
  // announced. RxStop checks this flag.
  if (SpeakerListed(rec.cr_ClientIdU)) {
    f_RxActiveBlackListed = true;
    return;
  }
  // A queue that cannot take the start with room for its stop (one member
  // keying up and down faster than the sound is played) loses the whole
  // reception, counted; the receptions it holds keep their order and ends.
  if (e_Flat && !e_Flat->AddRxStarted(rec)) {
    f_RxNotQueued = true;
    ++f_RxDroppedUnsaid;
    return;
  }
  // A drop warning is tried only when a queued reception starts, so a pending one waits for the
  // next start.
  SayRxDropped();
  if (OnRxStart) OnRxStart();
}

// State and writer are handled for every reception. The queue's stop and OnRxStop happen only for
// one RxStart queued, because a listed or unqueued one put no start in the queue.
void TQEVProtocol::RxStop() {
  f_State = PROTO_STATE_IDLE;
  f_RxActiveClientIdU.clear();
  if (WriterRecordsServer()) CloseWriter();
  if (f_RxActiveBlackListed) {
    f_RxActiveBlackListed = false;
    return;
  }
  if (f_RxNotQueued) {
    f_RxNotQueued = false;
    return;
  }
  f_StatEndTick = Now();
  TQEVProtocolStatistic s;
  GetStatistic(s);
  // The queue kept room for it when it took the start.
  if (e_Flat) {
    e_Flat->AddRxStop(s.prstat_TotalTicks, s.prstat_SoundTicks, s.prstat_Loops, s.prstat_Waits);
    // Whole receptions pile up only when members key up and down faster
    // than they are played: at real pace, when a talk ends the one before
    // it has played out but for the device's lead, so the sound waiting
    // whole is less than that lead, however many short talks it holds.
    // Past the bound the backlog is stale: the oldest receptions are
    // dropped whole (counted), so what is played, and the radio's PTT,
    // follows the server within that much sound. Sound rather than a count
    // of receptions: a burst of short real talks inside the lead is kept;
    // sound rather than an age: it needs no clock.
    f_RxDroppedUnsaid += e_Flat->DropStaleReceptions(kRxWaitingSoundMaxBlocks);
  }
  if (OnRxStop) OnRxStop();
}

// Warns at most once per kRxDroppedSayMs, with the count gathered since the last warning, then
// clears it.
void TQEVProtocol::SayRxDropped() {
  if (f_RxDroppedUnsaid == 0 || TickDiff(f_RxDroppedSaidAt, f_LastLoopTick) < kRxDroppedSayMs) return;
  Warning(IntToUnicodeStr(f_RxDroppedUnsaid) + u" receptions dropped: they came faster than they are played");
  f_RxDroppedUnsaid = 0;
  f_RxDroppedSaidAt = f_LastLoopTick;
}

void TQEVProtocol::MarkerSound(bool aShort) {
  const int32_t blocks = aShort ? 1 : 5;
  // The packet is read before the enabled and state checks, so the stream stays in step even when
  // its sound is ignored.
  ReadExact(f_GSMDataRx.data(), 2 + blocks * QEV_GSM_BLOCK_BYTES);
  const int32_t index = ReadIndex16(f_GSMDataRx.data());
  f_CurFrameTick = f_LastLoopTick;
  // The whole packet shares this one arrival time, which is passed along with each of its blocks.
  f_CurFrameArrivalNs = std::chrono::steady_clock::now().time_since_epoch().count();
  if (!f_RxEffEnabled) return;
  const TQEVProtocolState st = f_State.load();
  switch (st) {
    case PROTO_STATE_LOGIN_SEQ:
      return;
    case PROTO_STATE_IDLE:
      RxStart(index);
      break;
    case PROTO_STATE_RX:
      // A different speaker id, not a different index, ends one reception and starts the next. The
      // same id at another index continues it.
      if (SpeakerRecord(index).cr_ClientIdU != f_RxActiveClientIdU) {
        RxStop();
        RxStart(index);
      }
      break;
    case PROTO_STATE_TX_REQ_WAITS_APPROVE:
      TxRefuse();
      RxStart(index);
      break;
    case PROTO_STATE_TX:
      TxEndByServer();
      RxStart(index);
      break;
    default:
      Warning(U(std::string(aShort ? "Got marker SOUND_SHORT(81H) in state " : "Got marker SOUND(2) in state ") +
                ProtocolStateName(st)));
      return;
  }
  // Blocks are counted before alignment drops any, so the statistic includes skipped ones.
  f_StatBlocks += static_cast<uint32_t>(blocks);
  int32_t skipped = 0;
  // RxAlignPacket is given the ticks since the reception started and may drop leading blocks of
  // this packet. When it drops them all, nothing is decoded.
  if (f_RxAlignEnabled) {
    const int64_t real = static_cast<int64_t>(f_CurFrameTick - f_StatStartTick.load());
    const TQEVRxAlignStep step = RxAlignPacket(f_RxAlign, real, blocks, f_RxAlignTime);
    if (step.SkipMs > 0 && OnRxSkipTime) OnRxSkipTime(step.SkipMs);
    skipped = step.DropBlocks;
    if (skipped >= blocks) return;
  }
  // Listed and unqueued receptions still go through counting and alignment but are never decoded.
  if (f_RxActiveBlackListed || f_RxNotQueued) return;
  DecodePacket(f_GSMDataRx.data() + 2 + skipped * QEV_GSM_BLOCK_BYTES, blocks - skipped);
}

// Buffers for all blocks are taken before any decoding. If the pool gives fewer, those are
// returned and the whole packet is lost, with OnBufferPoolUnderflow.
void TQEVProtocol::DecodePacket(const uint8_t* aGsm, int32_t aBlocks) {
  void* taken[5];
  const int32_t got = e_Pool->GetBufferArrayFromPool(taken, aBlocks);
  if (got < aBlocks) {
    if (got > 0) e_Pool->ReturnBufferArrayToPool(taken, got);
    if (OnBufferPoolUnderflow) OnBufferPoolUnderflow();
    return;
  }
  TTuqPoolBlock handles[5];
  for (int32_t i = 0; i < aBlocks; ++i) handles[i] = e_Pool->AdoptBlock(taken[i]);
  bool failed = false;
  for (int32_t i = 0; i < aBlocks; ++i) {
    const uint8_t* gsm = aGsm + i * QEV_GSM_BLOCK_BYTES;
    int16_t* pcm = handles[i].Samples();
    if (f_GsmPassMode) {
      TQEVGSMBlock b;
      std::memcpy(b.data(), gsm, QEV_GSM_BLOCK_BYTES);
      GsmPassEmbed(b, pcm);
    } else if (f_GSMRx->DecodeBlock49(gsm, pcm) != 0) {
      // A block that fails to decode is released and the decoder reset. The later blocks of the
      // packet still go on, and one warning covers all failures.
      handles[i].Reset();
      f_GSMRx->Reset49();
      failed = true;
      continue;
    }
    if (WriterRecordsServer()) e_Writer->WriterData(pcm, QEV_PCM_BLOCK_BYTES);
    if (e_Flat) e_Flat->AddRxData(std::move(handles[i]), f_CurFrameArrivalNs);
    if (OnRxData) OnRxData();
  }
  if (failed) Warning(u"Bad GSM blocks");
}

}  // namespace qev
