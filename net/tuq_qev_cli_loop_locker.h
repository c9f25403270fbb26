// Keeps two clients with automatic replies from answering each other
// endlessly: per sender and text, it decides whether a private message may
// still be answered automatically. Used by the protocol thread only.
#pragma once

#include <cstdint>

#include "lib/tuq_types.h"
#include "net/tuq_qev_classes.h"

namespace qev {

class TQEVCLILoopLocker;

struct TQEVCLILoopLockerData {
  TQEVCLILoopLocker* e_Locker = nullptr;
  bool f_Locked = false;
  TTuqTick32 f_StartTick = 0;
};

// Entries kept at most. Each distinct sender and text takes one until the
// housekeeping drops it, so a flood of senders must not grow the table
// without limit; while it is full a new sender gets no automatic reply.
constexpr int32_t QEVLoopLockerMaxEntries = 1024;

class TQEVCLILoopLocker {
 public:
  // Times in seconds (the loop detection and protection times of the message
  // section); negative counts as 0.
  TQEVCLILoopLocker(int32_t aDetectionSeconds, int32_t aProtectionSeconds,
                    int32_t aMaxEntries = QEVLoopLockerMaxEntries);

  // True when an automatic reply to this message is allowed; aText is the
  // message's raw text.
  bool Check(const UnicodeString& aClientIdU, const RawByteString& aText, TTuqTick32 aTick);
  // Housekeeping: drops unlocked entries older than the detection time and
  // unlocks locked ones older than the protection time.
  void ClearCache(TTuqTick32 aTick);

  int32_t Count() const { return f_SortList.Count(); }
  TTuqTick32 DetectionTicks() const { return f_DetectionTicks; }
  TTuqTick32 ProtectionTicks() const { return f_ProtectionTicks; }

  // Sender id as UTF-16 bytes (low byte first), byte 3, the raw text, padded
  // with zero bytes to whole 32-bit words.
  static RawByteString MakeKey(const UnicodeString& aClientIdU, const RawByteString& aText);

 private:
  TQEVSortedAnsiStringList f_SortList{false};
  TTuqTick32 f_DetectionTicks;
  TTuqTick32 f_ProtectionTicks;
  int32_t f_MaxEntries;
};

}  // namespace qev
