// The manager's queue in two lanes. The owner's requests (its methods, the
// command channel and the answers to it) go in a lane of their own that the
// manager serves first, so no backlog of the network's reports holds them.
// A report that a remote party can repeat (list markers, keep-alives, pool
// underflows, the wake-ups for received commands, log lines) waits in the
// workers' lane at most once: while one waits, later ones are merged into it
// (the latest value or the sum) and counted, so the queue stays bounded
// however fast the server sends.
//
// Thread contract: any thread posts; only the manager thread pulls.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "net/tuq_qev_cli_mngr_queue.h"

namespace qev {

// How a report merges into one of its kind that still waits.
enum TQEVQueueMerge : uint8_t {
  mqm_None,    // every record stands
  mqm_Latest,  // the latest mqr_Int1 stands
  mqm_Sum,     // the mqr_Int1 are added up
};

// The records the owner's lane carries: requests of the owner and of the
// command channel, and the channel's answers.
bool IsOwnerLaneCommand(uint32_t aCode);
// How the workers' lane merges a report of this code.
TQEVQueueMerge ManagerQueueMerge(uint32_t aCode);

class TQEVCLIManagerLanes {
 public:
  struct TStats {
    int32_t OwnerHighWater = 0;   // most records the owner's lane held
    int32_t WorkerHighWater = 0;  // most records the workers' lane held
    int64_t Merged = 0;           // reports merged into one that waited
  };

  TQEVCLIManagerLanes();
  TQEVCLIManagerLanes(const TQEVCLIManagerLanes&) = delete;
  TQEVCLIManagerLanes& operator=(const TQEVCLIManagerLanes&) = delete;

  // Takes the record into its lane, or merges it into the one of its code
  // that waits (the record is freed then). True when a record was queued.
  bool Post(TQEVCLIManagerQueueRecordPtr aRecord);

  // Up to aMax of the oldest records of one lane. A merged record leaves
  // with what was merged into it (mqr_Int1, mqr_Reports), and the next
  // report of its code queues again.
  int32_t PullOwner(TQEVCLIManagerQueueRecordPtr* aBatch, int32_t aMax);
  int32_t PullWorker(TQEVCLIManagerQueueRecordPtr* aBatch, int32_t aMax);

  int32_t OwnerCount() { return f_Owner.Count(); }
  int32_t WorkerCount() { return f_Worker.Count(); }
  int32_t Count() { return f_Owner.Count() + f_Worker.Count(); }
  TStats Stats() const;
  void Clear();

 private:
  static int32_t Pull(TQEVCLIManagerQueue& aLane, TQEVCLIManagerQueueRecordPtr* aBatch, int32_t aMax);
  void NoteDepth(std::atomic<int32_t>& aHigh, int32_t aDepth);

  struct TSlot {
    bool Waiting = false;
    int32_t Int1 = 0;
    int64_t Reports = 0;
  };

  TQEVCLIManagerQueue f_Owner;
  TQEVCLIManagerQueue f_Worker;
  std::mutex f_SlotLock;  // guards f_Slots; taken before a lane's own lock
  std::array<TSlot, QEV_MANAGER_QUEUE_COMMAND_COUNT> f_Slots{};
  std::atomic<int32_t> f_OwnerHigh{0};
  std::atomic<int32_t> f_WorkerHigh{0};
  std::atomic<int64_t> f_Merged{0};
};

}  // namespace qev
