/*
 * Keeps a fixed ring of commands in f_Cmds, guarded by f_Crit, with f_Head at the oldest, f_Tail
 * at the next free slot and f_Used slots taken. Each add asks TailSlotLocked for the tail slot
 * under a reserve, fills it and moves on with AdvanceTailLocked; takes move the head's payload out
 * through TakeHeadLocked. The per-code counters follow every add, take and drop. While f_StopOwed
 * is set, adds other than the stop leave one slot free for it. The drop paths move pool blocks
 * into locals so that they go back to the pool after the lock is released.
 */
#include "net/tuq_qev_qflat.h"

#include <algorithm>

namespace qev {

// The vector is sized once and never grows, so pointers handed out by the peek calls keep pointing
// at the same slots.
TQEVQueueFlat::TQEVQueueFlat(int32_t aCapacity, TTuqPoolBuffers& aPool)
    : f_Capacity(std::max(aCapacity, 0)), f_Cmds(static_cast<size_t>(std::max(aCapacity, 0))), e_Pool(&aPool) {}

// Blocks still queued go back to the pool with their slots.
TQEVQueueFlat::~TQEVQueueFlat() = default;

TQEVQueueFlatCmd* TQEVQueueFlat::TailSlotLocked(int32_t aReserve) {
  // The slot itself and aReserve more must fit: with capacity 8 and 6 used, a reserve of 1 is
  // accepted (7 < 8), and with 7 used it is refused. A capacity of 0 refuses every add before the
  // empty vector is indexed.
  if (f_Used + aReserve >= f_Capacity) return nullptr;
  return &f_Cmds[f_Tail];
}

void TQEVQueueFlat::AdvanceTailLocked() {
  if (++f_Tail == f_Capacity) f_Tail = 0;
  ++f_Used;
}

bool TQEVQueueFlat::AddRxStarted(const TQEVClientRec& aClientRec) {
  std::lock_guard lock(f_Crit);
  // Room for the start and its stop.
  TQEVQueueFlatCmd* slot = TailSlotLocked(StopReserveLocked() + 1);
  if (slot == nullptr) return false;
  // This is set only after room was found, so a refused start leaves no slot held back.
  f_StopOwed = true;
  slot->CommandCode = QCMD_PLAY_START;
  slot->RxStartedRec = aClientRec;
  slot->RxStartedRec.cr_CacheCounter = 0;  // the cache counter does not travel
  ++f_PlayStartCnt;
  AdvanceTailLocked();
  return true;
}

bool TQEVQueueFlat::AddRxStop(uint32_t aTicks, uint32_t aSound, uint32_t aLoops, uint32_t aWaits) {
  std::lock_guard lock(f_Crit);
  TQEVQueueFlatCmd* slot = TailSlotLocked();
  if (slot == nullptr) return false;
  // The stop asks for no reserve, so it may take the very slot that was kept free for it.
  f_StopOwed = false;
  slot->CommandCode = QCMD_PLAY_STOP;
  slot->RxStopped = TQEVProtocolStatistic{aTicks, aSound, aLoops, aWaits};
  ++f_PlayStopCnt;
  AdvanceTailLocked();
  return true;
}

bool TQEVQueueFlat::AddRxData(TTuqPoolBlock&& aData, int64_t aArrivalNs) {
  std::lock_guard lock(f_Crit);
  TQEVQueueFlatCmd* slot = TailSlotLocked(StopReserveLocked());
  if (slot == nullptr) return false;
  slot->CommandCode = QCMD_PLAY_DATA;
  slot->RxData.Data = std::move(aData);
  slot->RxData.ArrivalNs = aArrivalNs;
  AdvanceTailLocked();
  return true;
}

bool TQEVQueueFlat::AddRxData(void* aData) {
  // The raw pointer becomes a pool block here; on failure it is released so that its destructor
  // does not give the caller's buffer back to the pool.
  TTuqPoolBlock block = e_Pool->AdoptBlock(aData);
  if (AddRxData(std::move(block))) return true;
  (void)block.Release();  // stays with the caller
  return false;
}

bool TQEVQueueFlat::AddClients(TQEVClientsSnapshot aClients) {
  std::lock_guard lock(f_Crit);
  // The scan runs only while the counter says a list is queued. Replacing it in place keeps its
  // older position and needs no free slot, so this succeeds even when the ring is full.
  for (int32_t i = 0; f_ClientsCnt > 0 && i < f_Used; ++i) {
    TQEVQueueFlatCmd& queued = f_Cmds[Index(i)];
    if (queued.CommandCode == QCMD_CLIENTSLIST) {
      queued.List.Clients = std::move(aClients);
      return true;
    }
  }
  TQEVQueueFlatCmd* slot = TailSlotLocked(StopReserveLocked());
  if (slot == nullptr) return false;
  slot->CommandCode = QCMD_CLIENTSLIST;
  slot->List.Clients = std::move(aClients);
  ++f_ClientsCnt;
  AdvanceTailLocked();
  return true;
}

const TQEVQueueFlatCmd* TQEVQueueFlat::PeekCommand(int32_t& aContinuosCount) {
  std::lock_guard lock(f_Crit);
  aContinuosCount = 0;
  if (f_Used == 0) return nullptr;
  const TQEVQueueFlatCmd* first = &f_Cmds[f_Head];
  int32_t run = 1;
  while (run < f_Used && f_Cmds[Index(run)].CommandCode == first->CommandCode) ++run;
  aContinuosCount = run;
  return first;
}

int32_t TQEVQueueFlat::PeekCommands(const TQEVQueueFlatCmd** aArray, int32_t aCount) {
  std::lock_guard lock(f_Crit);
  // aArray must have room for aCount pointers; at most f_Used are written, oldest first.
  const int32_t n = std::clamp(aCount, 0, f_Used);
  for (int32_t i = 0; i < n; ++i) aArray[i] = &f_Cmds[Index(i)];
  return n;
}

// The caller holds the lock. The record and the snapshot are reset in the slot so that it lets go
// of them now and not only when it is next overwritten.
void TQEVQueueFlat::TakeHeadLocked(TQEVQueueFlatCmd& aCmd) {
  TQEVQueueFlatCmd& slot = f_Cmds[f_Head];
  aCmd.CommandCode = slot.CommandCode;
  switch (slot.CommandCode) {
    case QCMD_PLAY_START:
      aCmd.RxStartedRec = std::move(slot.RxStartedRec);
      slot.RxStartedRec = TQEVClientRec{};
      --f_PlayStartCnt;
      break;
    case QCMD_PLAY_DATA:
      aCmd.RxData.Data = std::move(slot.RxData.Data);
      aCmd.RxData.ArrivalNs = slot.RxData.ArrivalNs;
      break;
    case QCMD_CLIENTSLIST:
      aCmd.List.Clients = std::move(slot.List.Clients);
      slot.List.Clients.reset();
      --f_ClientsCnt;
      break;
    case QCMD_PLAY_STOP:
      aCmd.RxStopped = slot.RxStopped;
      --f_PlayStopCnt;
      break;
    default:
      break;
  }
  slot.CommandCode = QCMD_NONE;
  if (++f_Head == f_Capacity) f_Head = 0;
  --f_Used;
}

bool TQEVQueueFlat::GetCommand(TQEVQueueFlatCmd& aCmd) {
  std::lock_guard lock(f_Crit);
  if (f_Used == 0) return false;
  TakeHeadLocked(aCmd);
  return true;
}

// aCmdPtr must have room for aMaxCommands commands; they are filled oldest first.
int32_t TQEVQueueFlat::GetCommands(TQEVQueueFlatCmd* aCmdPtr, int32_t aMaxCommands) {
  std::lock_guard lock(f_Crit);
  const int32_t n = std::clamp(aMaxCommands, 0, f_Used);
  for (int32_t i = 0; i < n; ++i) TakeHeadLocked(aCmdPtr[i]);
  return n;
}

void TQEVQueueFlat::DropSlotLocked(TQEVQueueFlatCmd& aSlot, TTuqPoolBlock& aBlock) {
  switch (aSlot.CommandCode) {
    case QCMD_PLAY_START:
      aSlot.RxStartedRec = TQEVClientRec{};
      --f_PlayStartCnt;
      break;
    case QCMD_PLAY_STOP:
      --f_PlayStopCnt;
      break;
    case QCMD_PLAY_DATA:
      aBlock = std::move(aSlot.RxData.Data);
      break;
    case QCMD_CLIENTSLIST:
      aSlot.List.Clients.reset();
      --f_ClientsCnt;
      break;
    default:
      break;
  }
  aSlot.CommandCode = QCMD_NONE;
}

void TQEVQueueFlat::SkipCommands(int32_t aCount) {
  int32_t left = aCount;
  while (left > 0) {
    // The array lives inside the loop, so its blocks are destroyed at the end of each round, after
    // the lock's scope has closed.
    TTuqPoolBlock blocks[kSkipBatch];
    int32_t collected = 0;
    {
      std::lock_guard lock(f_Crit);
      if (f_Used == 0) return;
      while (left > 0 && f_Used > 0 && collected < kSkipBatch) {
        DropSlotLocked(f_Cmds[f_Head], blocks[collected]);
        // Only slots that yielded a block use up an array entry, so a round ends after 128 data
        // blocks however many other commands it drops.
        if (blocks[collected]) ++collected;
        if (++f_Head == f_Capacity) f_Head = 0;
        --f_Used;
        --left;
      }
    }
    // The blocks go back to the pool here, with the queue's lock released.
  }
}

const TQEVQueueFlatCmd* TQEVQueueFlat::PeekFirstRxStart() {
  std::lock_guard lock(f_Crit);
  for (int32_t i = 0; i < f_Used; ++i)
    if (f_Cmds[Index(i)].CommandCode == QCMD_PLAY_START) return &f_Cmds[Index(i)];
  return nullptr;
}

bool TQEVQueueFlat::GetFirstPlayStopStat(TQEVProtocolStatistic& aStat) {
  std::lock_guard lock(f_Crit);
  for (int32_t i = 0; i < f_Used; ++i) {
    const TQEVQueueFlatCmd& c = f_Cmds[Index(i)];
    if (c.CommandCode == QCMD_PLAY_STOP) {
      aStat = c.RxStopped;
      return true;
    }
  }
  return false;
}

// The neutralised slots stay counted in f_Used until they are taken or skipped.
void TQEVQueueFlat::ClearFirstPlayInfo() {
  std::lock_guard lock(f_Crit);
  for (int32_t i = 0; i < f_Used; ++i) {
    TQEVQueueFlatCmd& c = f_Cmds[Index(i)];
    const TQEVQueueCommandType code = c.CommandCode;
    if (code == QCMD_CLIENTSLIST) continue;
    TTuqPoolBlock block;
    DropSlotLocked(c, block);
    if (code == QCMD_PLAY_STOP) break;
  }
}

int32_t TQEVQueueFlat::DropStaleReceptions(int32_t aMaxBlocks) {
  // Declared before the guard, the vector is destroyed after it, so the blocks go back to the pool
  // once the lock has been released.
  std::vector<TTuqPoolBlock> blocks;  // back to the pool once the lock is released
  std::lock_guard lock(f_Crit);
  // Fewer slots than the bound cannot hold more sound than it.
  if (f_Used <= std::max(aMaxBlocks, 0)) return 0;
  // The oldest start past the head; every start from there on has its stop
  // queued, but the last one while its stop is owed.
  int32_t first = 1;
  while (first < f_Used && f_Cmds[Index(first)].CommandCode != QCMD_PLAY_START) ++first;
  // whole counts the complete receptions from first on, and sound counts their data blocks. open
  // is cleared at each start, so the data of a reception still without its stop is never added:
  // for START D D STOP START D D D STOP START D this gives whole 2 and sound 5.
  int32_t whole = 0, sound = 0, open = 0;
  for (int32_t i = first; i < f_Used; ++i) {
    switch (f_Cmds[Index(i)].CommandCode) {
      case QCMD_PLAY_START: open = 0; break;
      case QCMD_PLAY_DATA: ++open; break;
      case QCMD_PLAY_STOP:
        ++whole;
        sound += open;
        open = 0;
        break;
      default: break;
    }
  }
  // With fewer than two whole receptions there is nothing to drop, because the newest whole one is
  // always kept.
  if (whole < 2 || sound <= aMaxBlocks) return 0;
  // The slots left close up behind the last one before the first dropped,
  // so the room is free at once; what the taking thread may hold (the head
  // and the run of commands behind it) lies before and does not move.
  int32_t kept = first, dropped = 0;
  bool inDropped = false;
  for (int32_t i = first; i < f_Used; ++i) {
    TQEVQueueFlatCmd& c = f_Cmds[Index(i)];
    const TQEVQueueCommandType code = c.CommandCode;
    // A reception is chosen at its start while the remaining sound is still over the bound and at
    // least one whole one will remain. With a bound of 4 and two receptions of 3 blocks each,
    // sound is 6, so the first is dropped and sound falls to 3; the second is then kept.
    if (code == QCMD_PLAY_START && sound > aMaxBlocks && dropped < whole - 1) inDropped = true;
    if (inDropped && code != QCMD_CLIENTSLIST) {
      TTuqPoolBlock block;
      DropSlotLocked(c, block);
      if (code == QCMD_PLAY_DATA) --sound;
      if (block) blocks.push_back(std::move(block));
      if (code == QCMD_PLAY_STOP) {
        inDropped = false;
        ++dropped;
      }
      continue;
    }
    // Kept slots, client lists from dropped receptions among them, slide down to the first free
    // index, and the slot left behind is reset to an empty command.
    if (kept != i) {
      f_Cmds[Index(kept)] = std::move(c);
      c = TQEVQueueFlatCmd{};
    }
    ++kept;
  }
  // The head does not move; only the used count and the tail shrink to the compacted length.
  f_Used = kept;
  f_Tail = Index(kept);
  return dropped;
}

void TQEVQueueFlat::Clear() {
  for (;;) {
    // One slot is freed per locking, so each block goes back to the pool right after its lock
    // scope closes.
    TTuqPoolBlock block;
    {
      std::lock_guard lock(f_Crit);
      if (f_Used == 0) return;
      DropSlotLocked(f_Cmds[f_Head], block);
      if (++f_Head == f_Capacity) f_Head = 0;
      --f_Used;
    }
  }
}

int32_t TQEVQueueFlat::UsedCount() {
  std::lock_guard lock(f_Crit);
  return f_Used;
}

int32_t TQEVQueueFlat::FreeCount() {
  std::lock_guard lock(f_Crit);
  // The slot held back for an owed stop counts as free here.
  return f_Capacity - f_Used;
}

int32_t TQEVQueueFlat::PlayStartCnt() {
  std::lock_guard lock(f_Crit);
  return f_PlayStartCnt;
}

bool TQEVQueueFlat::HoldsClientsList() {
  std::lock_guard lock(f_Crit);
  return f_ClientsCnt > 0;
}

int32_t TQEVQueueFlat::PlayStopCnt() {
  std::lock_guard lock(f_Crit);
  return f_PlayStopCnt;
}

}  // namespace qev
