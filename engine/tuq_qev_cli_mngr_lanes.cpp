/*
 * Sorts manager queue records into two FIFO lanes: owner-lane commands go to one queue and
 * everything else to a worker queue. For codes with a merge rule, Post keeps at most one record
 * per code waiting in the worker lane. Later reports of that code are folded into a per-code slot
 * guarded by f_SlotLock. PullWorker copies the slot's value and report count into that record as
 * it leaves the lane, then frees the slot. High-water marks and a merged count live in relaxed
 * atomics that Stats reads.
 */
#include "engine/tuq_qev_cli_mngr_lanes.h"

#include <algorithm>
#include <limits>

namespace qev {

// Post checks this before any merge rule, so a code accepted here always goes to the owner lane
// and is never merged.
bool IsOwnerLaneCommand(uint32_t aCode) {
  if (IsProtocolChannelRequest(aCode)) return true;
  switch (aCode) {
    case mqc_ProtoIn_TxStop:
    case mqc_TxRequest:
    case mqc_Disconnect:
    case mqc_ChannelThreadTerminated:
    case mqc_ChannelThreadError:
    case mqc_AnswerToChannelWithCode:
    case mqc_AnswerToChannelWithText:
    case mqc_ChannelCarrier:
    case mqc_ReopenLog:
    case mqc_AcceptPeerAmplitude:
    case mqc_AcceptPeerCommand:
    case mqc_ChannelRadioControl:
    case mqc_ChannelNetwork:
    case mqc_ChannelNetworks:
    case mqc_ChannelWorkStatus:
    case mqc_ChannelBuffers:
    case mqc_Emu_FastCarrier:
    case mqc_Cmd_CosEnableDisable:
    case mqc_Cmd_LocalMute:
    case mqc_Cmd_RadioMode:
    case mqc_Cmd_WorkMode:
    case mqc_Cmd_RegisterExternalFileForPlay:
    case mqc_Cmd_PlayExternalFiles:
    case mqc_Cmd_Hour:
      return true;
    default:
      return false;
  }
}

// mqm_Latest keeps the newest mqr_Int1, mqm_Sum adds the values up, and mqm_None queues every
// record on its own.
TQEVQueueMerge ManagerQueueMerge(uint32_t aCode) {
  switch (aCode) {
    // Each handler acts on the state as it is when it runs (the latest list,
    // every line waiting, every message waiting), so one record does for all.
    case mqc_Info:
    case mqc_ProtoOut_RxQueue:
    case mqc_ProtoOut_KeepAlive:
    case mqc_ProtoOut_MessageFromServer:
    case mqc_ProtoOut_TxDataWritten:
    case mqc_ProtoOut_TxNotApproved:
    case mqc_ProtoOut_BlocksArray:
    case mqc_ProtoOut_MutesArray:
    case mqc_ProtoOut_AdminsArray:
    case mqc_ProtoOut_RightsArray:
    case mqc_ProtoOut_ModesArray:
    case mqc_ProtoOut_NoticesArray:
    case mqc_ProtoOut_NetworksArray:
    // Said once with how often they came.
    case mqc_ProtoOut_BufferPoolUnderflow:
    case mqc_Audio_PoolUnderflow:
    case mqc_Audio_SkippedBlocksPlay:
      return mqm_Latest;
    case mqc_ProtoOut_RxSkipTime:
      return mqm_Sum;
    default:
      return mqm_None;
  }
}

TQEVCLIManagerLanes::TQEVCLIManagerLanes()
    : f_Owner(QEV_MANAGER_QUEUE_BLOCK_CAPACITY), f_Worker(QEV_MANAGER_QUEUE_BLOCK_CAPACITY) {}

// A failed compare_exchange reloads seen, so the loop also ends once another thread has stored a
// depth at least as large.
void TQEVCLIManagerLanes::NoteDepth(std::atomic<int32_t>& aHigh, int32_t aDepth) {
  int32_t seen = aHigh.load(std::memory_order_relaxed);
  while (aDepth > seen && !aHigh.compare_exchange_weak(seen, aDepth, std::memory_order_relaxed)) {
  }
}

bool TQEVCLIManagerLanes::Post(TQEVCLIManagerQueueRecordPtr aRecord) {
  if (!aRecord) return false;
  const uint32_t code = aRecord->mqr_Cmd;
  if (IsOwnerLaneCommand(code)) {
    f_Owner.PushData(std::move(aRecord));
    NoteDepth(f_OwnerHigh, f_Owner.Count());
    return true;
  }
  const TQEVQueueMerge merge = ManagerQueueMerge(code);
  if (merge == mqm_None) {
    f_Worker.PushData(std::move(aRecord));
    NoteDepth(f_WorkerHigh, f_Worker.Count());
    return true;
  }
  {
    std::lock_guard<std::mutex> g(f_SlotLock);
    TSlot& slot = f_Slots[code];
    if (slot.Waiting) {
      if (merge == mqm_Sum) {
        // The sum is widened to 64 bits and clamped, so a slot at 2,000,000,000 plus 500,000,000
        // stores INT32_MAX rather than wrapping negative.
        const int64_t sum = int64_t{slot.Int1} + aRecord->mqr_Int1;
        slot.Int1 = static_cast<int32_t>(
            std::clamp<int64_t>(sum, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
      } else {
        slot.Int1 = aRecord->mqr_Int1;
      }
      ++slot.Reports;
      f_Merged.fetch_add(1, std::memory_order_relaxed);
      // False tells the caller that the record was folded into the one already waiting and was not
      // queued.
      return false;
    }
    slot.Waiting = true;
    slot.Int1 = aRecord->mqr_Int1;
    slot.Reports = 1;
    // Queued under the slot's lock: a pull that frees the slot finds the record.
    f_Worker.PushData(std::move(aRecord));
  }
  NoteDepth(f_WorkerHigh, f_Worker.Count());
  return true;
}

int32_t TQEVCLIManagerLanes::Pull(TQEVCLIManagerQueue& aLane, TQEVCLIManagerQueueRecordPtr* aBatch, int32_t aMax) {
  int32_t n = 0;
  // A pull stops at the end of the FIFO's first block; pull again for the rest.
  while (n < aMax) {
    // The pointer is advanced past the entries already filled, so later blocks append to the batch
    // instead of overwriting it.
    const int32_t got = aLane.PullDataArray(aBatch + n, aMax - n);
    // An empty lane ends the loop, so the result may be less than aMax, or 0.
    if (got == 0) break;
    n += got;
  }
  return n;
}

int32_t TQEVCLIManagerLanes::PullOwner(TQEVCLIManagerQueueRecordPtr* aBatch, int32_t aMax) {
  return Pull(f_Owner, aBatch, aMax);
}

int32_t TQEVCLIManagerLanes::PullWorker(TQEVCLIManagerQueueRecordPtr* aBatch, int32_t aMax) {
  const int32_t n = Pull(f_Worker, aBatch, aMax);
  std::lock_guard<std::mutex> g(f_SlotLock);
  for (int32_t i = 0; i < n; ++i) {
    TQEVCLIManagerQueueRecord& r = *aBatch[i];
    // Records with no merge rule, or whose slot is no longer waiting, keep the values they were
    // posted with.
    if (ManagerQueueMerge(r.mqr_Cmd) == mqm_None) continue;
    TSlot& slot = f_Slots[r.mqr_Cmd];
    if (!slot.Waiting) continue;
    r.mqr_Int1 = slot.Int1;
    // The report count is capped at INT32_MAX when it is narrowed to the record's field.
    r.mqr_Reports = static_cast<int32_t>(std::min<int64_t>(slot.Reports, std::numeric_limits<int32_t>::max()));
    // Resetting the slot lets the next Post of this code queue a fresh record instead of merging.
    slot = TSlot{};
  }
  return n;
}

TQEVCLIManagerLanes::TStats TQEVCLIManagerLanes::Stats() const {
  TStats s;
  s.OwnerHighWater = f_OwnerHigh.load(std::memory_order_relaxed);
  s.WorkerHighWater = f_WorkerHigh.load(std::memory_order_relaxed);
  s.Merged = f_Merged.load(std::memory_order_relaxed);
  return s;
}

void TQEVCLIManagerLanes::Clear() {
  // Holding the slot lock stops a concurrent Post from marking a slot as waiting for a record that
  // is about to be cleared.
  std::lock_guard<std::mutex> g(f_SlotLock);
  f_Owner.Clear();
  f_Worker.Clear();
  f_Slots.fill(TSlot{});
}

}  // namespace qev
