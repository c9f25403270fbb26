/*
 * For each key of sender and text, keeps an entry in a sorted list; the entry's object records
 * whether the key is locked and since which tick. Check decides and locks, and ClearCache ages
 * entries on the housekeeping pass.
 */
#include "net/tuq_qev_cli_loop_locker.h"

#include <memory>


namespace qev {

namespace {

// Caps the seconds so the product fits 32 bits: at most 4294967 seconds, giving 4294967000 ticks.
// Zero or a negative value gives 0.
TTuqTick32 SecondsToTicks(int32_t Seconds) {
  constexpr int32_t MaxSeconds = static_cast<int32_t>(UINT32_MAX / 1000);
  if (Seconds <= 0) return 0;
  if (Seconds > MaxSeconds) Seconds = MaxSeconds;
  return static_cast<TTuqTick32>(Seconds) * 1000;
}

bool Elapsed(TTuqTick32 Start, TTuqTick32 Now, TTuqTick32 Interval) { return TickDiff(Start, Now) >= Interval; }

}  // namespace

// A maximum below 1 becomes 1, so at least one sender can always be stored.
TQEVCLILoopLocker::TQEVCLILoopLocker(int32_t aDetectionSeconds, int32_t aProtectionSeconds, int32_t aMaxEntries)
    : f_DetectionTicks(SecondsToTicks(aDetectionSeconds)),
      f_ProtectionTicks(SecondsToTicks(aProtectionSeconds)),
      f_MaxEntries(aMaxEntries < 1 ? 1 : aMaxEntries) {}


RawByteString TQEVCLILoopLocker::MakeKey(const UnicodeString& aClientIdU, const RawByteString& aText) {
  RawByteString key;
  // Example: id "AB" and text "hi" make 'A',0,'B',0, byte 3, 'h','i', which is 7 bytes and is
  // padded to 8.
  key.reserve(aClientIdU.size() * 2 + 1 + aText.size() + 3);
  for (const char16_t ch : aClientIdU) {
    key += static_cast<char>(ch & 0xFF);
    key += static_cast<char>(ch >> 8);
  }
  key += '\x03';
  key += aText;
  return PadAnsiTo4(key);
}

bool TQEVCLILoopLocker::Check(const UnicodeString& aClientIdU, const RawByteString& aText, TTuqTick32 aTick) {
  const RawByteString key = MakeKey(aClientIdU, aText);
  int32_t index = 0;
  // When the key is missing, index is its insert position, so the new entry keeps the list sorted.
  if (!f_SortList.Find(key, index)) {
    // With the table full, an unknown sender is refused.
    if (f_SortList.Count() >= f_MaxEntries) return false;
    auto entry = std::make_shared<TQEVCLILoopLockerData>();
    entry->e_Locker = this;
    entry->f_Locked = true;
    entry->f_StartTick = aTick;
    f_SortList.InsertItem(index, key, std::move(entry));
    return true;
  }
  auto* entry = static_cast<TQEVCLILoopLockerData*>(f_SortList.GetObject(index).get());
  // An entry that ClearCache unlocked is allowed again and locked afresh.
  if (!entry->f_Locked) {
    entry->f_Locked = true;
    entry->f_StartTick = aTick;
    return true;
  }
  // Locked and still within the protection time: refused. Once that time has passed, the message
  // is allowed and the time restarts.
  if (Elapsed(entry->f_StartTick, aTick, f_ProtectionTicks)) {
    entry->f_StartTick = aTick;
    return true;
  }
  return false;
}

void TQEVCLILoopLocker::ClearCache(TTuqTick32 aTick) {
  // Walks backward so Delete does not shift entries not yet visited.
  for (int32_t i = f_SortList.Count() - 1; i >= 0; --i) {
    auto* entry = static_cast<TQEVCLILoopLockerData*>(f_SortList.GetObject(i).get());
    if (!entry->f_Locked) {
      if (Elapsed(entry->f_StartTick, aTick, f_DetectionTicks)) f_SortList.Delete(i);
    } else if (Elapsed(entry->f_StartTick, aTick, f_ProtectionTicks)) {
      entry->f_Locked = false;
      entry->f_StartTick = aTick;
    }
  }
}

}  // namespace qev
