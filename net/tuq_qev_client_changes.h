// What changed between two client lists the protocol published, change by
// change, so that a reader that shows one list (the window's grid) follows
// to the next with work in proportion to the changes, not to the list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "net/tuq_qev_types.h"

namespace qev {

// One change of a client list, at a place of the list as it stood just
// before it: Count entries inserted at Index, Count entries erased from
// Index on, or the entries from Index on changed in place.
struct TQEVClientListOp {
  enum TKind : uint8_t { Insert, Erase, Change };
  TKind Kind = Change;
  uint32_t Index = 0;
  uint32_t Count = 0;
  bool operator==(const TQEVClientListOp&) const = default;
};
using TQEVClientListOps = std::vector<TQEVClientListOp>;

// Appends a change, merged into the last one where they make one (rows
// inserted one after the other, erased at one place, changed twice).
void AppendClientListOp(TQEVClientListOps& aOps, const TQEVClientListOp& aOp);

// The changes between the lists published last. Lists are told apart by
// their owner (a reader holds the list it shows, so it is never mistaken
// for a later one).
// Thread contract: one thread adds (the protocol's); any thread asks.
class TQEVClientListJournal {
 public:
  // Entries and changes kept; beyond them the oldest are forgotten, and a
  // reader that far behind takes the whole list.
  static constexpr size_t kMaxEntries = 64;
  static constexpr size_t kMaxOps = 16384;

  // aTo was published after aFrom; aWhole: it is a list of its own (no
  // changes lead to it).
  void Add(const TQEVClientsSnapshot& aFrom, const TQEVClientsSnapshot& aTo, TQEVClientListOps aOps, bool aWhole);
  // The changes from aFrom to aTo in order; false when they are not known.
  bool Changes(const TQEVClientsSnapshot& aFrom, const TQEVClientsSnapshot& aTo, TQEVClientListOps& aOps) const;
  void Clear();

 private:
  struct TEntry {
    std::weak_ptr<const TQEVClientsArray> From;
    std::weak_ptr<const TQEVClientsArray> To;
    TQEVClientListOps Ops;
    bool Whole = false;
  };
  mutable std::mutex f_Lock;  // guards the fields below
  std::deque<TEntry> f_Entries;
  size_t f_Ops = 0;
};

}  // namespace qev
