/*
 * Keeps a bounded, locked history of published client lists. Each entry links the list it came
 * from to the list it made, with the changes between them. AppendClientListOp merges neighbouring
 * changes as they are recorded. Changes walks back from the reader's target list to the list it
 * holds and joins the changes in order. Lists are matched by owner through weak pointers, so an
 * entry can outlive its list without keeping it alive.
 */
#include "net/tuq_qev_client_changes.h"

#include <algorithm>

namespace qev {

namespace {

// The same list: the same owner, whatever has become of the list itself.
template <class A, class B>
bool SameList(const A& aA, const B& aB) {
  // Neither owner ordering before the other means both share one control block, which still holds
  // after the list has expired.
  return !aA.owner_before(aB) && !aB.owner_before(aA);
}

}  // namespace

void AppendClientListOp(TQEVClientListOps& aOps, const TQEVClientListOp& aOp) {
  if (aOp.Count == 0) return;
  if (!aOps.empty()) {
    TQEVClientListOp& last = aOps.back();
    if (last.Kind == aOp.Kind) {
      switch (aOp.Kind) {
        case TQEVClientListOp::Insert:
          // Inserted right behind (or before) the rows inserted last.
          if (aOp.Index >= last.Index && aOp.Index <= last.Index + last.Count) {
            last.Count += aOp.Count;
            return;
          }
          break;
        case TQEVClientListOp::Erase:
          // An erase at the same index takes the rows that moved up. One ending where the last
          // began comes just before it: erasing 2 at 8 after 3 at 10 gives 5 at 8.
          if (aOp.Index == last.Index) {
            last.Count += aOp.Count;
            return;
          }
          if (aOp.Index + aOp.Count == last.Index) {
            last.Index = aOp.Index;
            last.Count += aOp.Count;
            return;
          }
          break;
        case TQEVClientListOp::Change:
          // A change inside the last changed range is already covered, and one starting right
          // after it extends it.
          if (aOp.Index >= last.Index && aOp.Index + aOp.Count <= last.Index + last.Count) return;
          if (aOp.Index == last.Index + last.Count) {
            last.Count += aOp.Count;
            return;
          }
          break;
      }
    }
  }
  aOps.push_back(aOp);
}

void TQEVClientListJournal::Add(const TQEVClientsSnapshot& aFrom, const TQEVClientsSnapshot& aTo,
                                TQEVClientListOps aOps, bool aWhole) {
  std::lock_guard<std::mutex> l(f_Lock);
  TEntry e;
  e.From = aFrom;
  e.To = aTo;
  // An entry without a source list counts as whole, and a whole entry keeps no changes.
  e.Whole = aWhole || !aFrom;
  if (!e.Whole) e.Ops = std::move(aOps);
  f_Ops += e.Ops.size();
  f_Entries.push_back(std::move(e));
  // The newest entry is always kept, even when its changes alone pass kMaxOps.
  while (f_Entries.size() > 1 && (f_Entries.size() > kMaxEntries || f_Ops > kMaxOps)) {
    f_Ops -= f_Entries.front().Ops.size();
    f_Entries.pop_front();
  }
}

bool TQEVClientListJournal::Changes(const TQEVClientsSnapshot& aFrom, const TQEVClientsSnapshot& aTo,
                                    TQEVClientListOps& aOps) const {
  aOps.clear();
  if (!aFrom || !aTo) return false;
  if (aFrom == aTo) return true;
  std::lock_guard<std::mutex> l(f_Lock);
  // From the newest back to the list the reader holds.
  size_t end = f_Entries.size();
  while (end > 0 && !SameList(f_Entries[end - 1].To, aTo)) --end;
  if (end == 0) return false;
  size_t first = end;
  while (first > 0) {
    const TEntry& e = f_Entries[first - 1];
    // A whole entry on the way back breaks the chain, so the reader must take the full list.
    if (e.Whole) return false;
    --first;
    if (SameList(e.From, aFrom)) {
      size_t n = 0;
      for (size_t i = first; i < end; ++i) n += f_Entries[i].Ops.size();
      aOps.reserve(n);
      for (size_t i = first; i < end; ++i) aOps.insert(aOps.end(), f_Entries[i].Ops.begin(), f_Entries[i].Ops.end());
      return true;
    }
  }
  return false;
}

void TQEVClientListJournal::Clear() {
  std::lock_guard<std::mutex> l(f_Lock);
  f_Entries.clear();
  f_Ops = 0;
}

}  // namespace qev
