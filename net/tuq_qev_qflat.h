// The fixed ring of commands from the protocol thread (the only one that adds)
// to the manager thread (the only one that takes). Every slot access and every
// counter read holds the one lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "lib/tuq_pool_buffers.h"
#include "net/tuq_qev_queue_cmd.h"

namespace qev {

// The sound that whole receptions may hold waiting behind the one playing,
// in queued blocks (40 ms each): 6 s. At real pace a talk waits whole only
// while the one before plays out its lead, which the play buffer's limit
// keeps to 3 s at most (1.2 s by default, 0.3-0.7 s measured), so real talks,
// bursts of short ones and members in turn stay well below it. Only members
// keying up and down faster than they are played go past it, and the tail
// such a flood leaves after the server's end is this much sound instead of
// the whole queue (about 30 s).
inline constexpr int32_t kRxWaitingSoundMaxBlocks = 6000 / 40;

class TQEVQueueFlat {
 public:
  // A negative capacity counts as 0 (a queue that refuses every add). Blocks
  // still queued go back to aPool when the queue goes, so the pool must outlive it.
  TQEVQueueFlat(int32_t aCapacity, TTuqPoolBuffers& aPool);
  ~TQEVQueueFlat();
  TQEVQueueFlat(const TQEVQueueFlat&) = delete;
  TQEVQueueFlat& operator=(const TQEVQueueFlat&) = delete;

  // Adding: false when full, and the caller keeps what it offered. A start
  // is taken only with room for its stop too, and until that stop comes
  // one slot stays free for it: every start taken has its stop, in order,
  // however full the queue is (one talker can never make another's end
  // undeliverable). A start refused is the whole reception's: the caller
  // adds neither its data nor its stop.
  bool AddRxStarted(const TQEVClientRec& aClientRec);
  // Always taken after a start that was taken (but for a queue of no room).
  bool AddRxStop(uint32_t aTicks, uint32_t aSound, uint32_t aLoops, uint32_t aWaits);
  // The block moves into the queue only on success. aArrivalNs: when its
  // message was read (steady clock), 0 when not known.
  bool AddRxData(TTuqPoolBlock&& aData, int64_t aArrivalNs = 0);
  // Raw form: on success the queue owns the block, on failure the caller still does.
  bool AddRxData(void* aData);
  // The manager needs only the newest list: a client list still queued is
  // replaced in its place, so the queue holds one list at most. Read a
  // client list only after taking it.
  bool AddClients(TQEVClientsSnapshot aClients);

  // The oldest command (nullptr when empty) and how many in a row from the
  // head share its code. The command stays queued; only the taking thread
  // may use the pointer.
  const TQEVQueueFlatCmd* PeekCommand(int32_t& aContinuosCount);
  int32_t PeekCommands(const TQEVQueueFlatCmd** aArray, int32_t aCount);
  bool GetCommand(TQEVQueueFlatCmd& aCmd);
  int32_t GetCommands(TQEVQueueFlatCmd* aCmdPtr, int32_t aMaxCommands);
  // Drops up to aCount commands from the head; blocks go back to the pool
  // outside the lock, at most 128 collected per round.
  void SkipCommands(int32_t aCount);
  const TQEVQueueFlatCmd* PeekFirstRxStart();
  bool GetFirstPlayStopStat(TQEVProtocolStatistic& aStat);
  // Neutralises (QCMD_NONE) everything from the head up to and including the
  // first PLAY_STOP, except client lists; the slots stay queued.
  void ClearFirstPlayInfo();
  // Drops whole receptions that wait complete (start, sound and stop all
  // queued, the manager not yet at them) while the sound they hold together
  // is more than aMaxBlocks blocks: the oldest first, but never one whose
  // start is at the head (the taking thread may be looking at it), never
  // the newest whole one (the freshest sound, whatever its length) and never
  // one still open. Their room is free at once (client lists among them
  // stay), their blocks go back to the pool, and what is left keeps its
  // order. Returns how many.
  int32_t DropStaleReceptions(int32_t aMaxBlocks);
  void Clear();

  int32_t UsedCount();
  int32_t FreeCount();
  int32_t PlayStartCnt();
  int32_t PlayStopCnt();
  // A client list waits to be taken.
  bool HoldsClientsList();
  int32_t Capacity() const { return f_Capacity; }

 private:
  static constexpr int32_t kSkipBatch = 128;

  // Under the lock. aReserve: slots that must stay free after this one.
  TQEVQueueFlatCmd* TailSlotLocked(int32_t aReserve = 0);
  // The slot kept for the stop of a start taken.
  int32_t StopReserveLocked() const { return f_StopOwed ? 1 : 0; }
  void AdvanceTailLocked();
  void TakeHeadLocked(TQEVQueueFlatCmd& aCmd);
  // Empties a slot; its block, if any, moves to aBlock.
  void DropSlotLocked(TQEVQueueFlatCmd& aSlot, TTuqPoolBlock& aBlock);
  int32_t Index(int32_t aOffset) const { return (f_Head + aOffset) % f_Capacity; }

  int32_t f_PlayStartCnt = 0;
  int32_t f_PlayStopCnt = 0;
  // A start was taken whose stop has not come yet.
  bool f_StopOwed = false;
  int32_t f_ClientsCnt = 0;  // client lists queued (0 or 1)
  const int32_t f_Capacity;
  std::vector<TQEVQueueFlatCmd> f_Cmds;
  int32_t f_Head = 0;  // oldest
  int32_t f_Tail = 0;  // next free
  int32_t f_Used = 0;
  TTuqPoolBuffers* e_Pool;
  std::mutex f_Crit;
};

}  // namespace qev
