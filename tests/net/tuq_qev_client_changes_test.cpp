// The changes between published client lists: merged as they are noted,
// and handed to a reader from the list it holds to a later one.
#include "net/tuq_qev_client_changes.h"

#include <gtest/gtest.h>

namespace qev {
namespace {

using Op = TQEVClientListOp;

TQEVClientsSnapshot List(size_t aSize) {
  return std::make_shared<const TQEVClientsArray>(aSize);
}

TEST(ClientListChanges, ChangesThatMakeOneAreMerged) {
  struct TCase {
    const char* name;
    TQEVClientListOps ops;
    TQEVClientListOps merged;
  };
  const TCase cases[] = {
      {"rows inserted one after the other",
       {{Op::Insert, 5, 1}, {Op::Insert, 6, 1}, {Op::Insert, 5, 1}},
       {{Op::Insert, 5, 3}}},
      {"rows erased at one place", {{Op::Erase, 5, 1}, {Op::Erase, 5, 2}}, {{Op::Erase, 5, 3}}},
      {"rows erased backwards", {{Op::Erase, 5, 1}, {Op::Erase, 4, 1}}, {{Op::Erase, 4, 2}}},
      {"a row changed twice", {{Op::Change, 3, 1}, {Op::Change, 3, 1}, {Op::Change, 4, 1}}, {{Op::Change, 3, 2}}},
      {"apart",
       {{Op::Insert, 5, 1}, {Op::Insert, 9, 1}, {Op::Erase, 0, 1}},
       {{Op::Insert, 5, 1}, {Op::Insert, 9, 1}, {Op::Erase, 0, 1}}},
      {"nothing", {{Op::Erase, 5, 0}}, {}},
  };
  for (const TCase& c : cases) {
    TQEVClientListOps ops;
    for (const Op& o : c.ops) AppendClientListOp(ops, o);
    EXPECT_EQ(ops, c.merged) << c.name;
  }
}

TEST(ClientListChanges, AReaderFollowsFromTheListItHolds) {
  TQEVClientListJournal j;
  const auto a = List(3), b = List(4), c = List(3), d = List(10);
  j.Add(nullptr, a, {}, false);  // the first list has nothing before it
  j.Add(a, b, {{Op::Insert, 0, 1}}, false);
  j.Add(b, c, {{Op::Erase, 3, 1}}, false);
  TQEVClientListOps ops;
  EXPECT_TRUE(j.Changes(a, c, ops));
  EXPECT_EQ(ops, (TQEVClientListOps{{Op::Insert, 0, 1}, {Op::Erase, 3, 1}}));
  EXPECT_TRUE(j.Changes(b, c, ops));
  EXPECT_EQ(ops, (TQEVClientListOps{{Op::Erase, 3, 1}}));
  EXPECT_TRUE(j.Changes(c, c, ops));
  EXPECT_TRUE(ops.empty());
  EXPECT_FALSE(j.Changes(nullptr, a, ops));
  EXPECT_FALSE(j.Changes(c, a, ops));  // backwards
  // A list of its own ends every chain through it.
  j.Add(c, d, {}, true);
  EXPECT_FALSE(j.Changes(c, d, ops));
  EXPECT_FALSE(j.Changes(a, d, ops));
  // Lists after it are followed again.
  const auto e = List(10);
  j.Add(d, e, {{Op::Change, 0, 1}}, false);
  EXPECT_TRUE(j.Changes(d, e, ops));
}

TEST(ClientListChanges, AReaderTooFarBehindTakesTheWholeList) {
  TQEVClientListJournal j;
  std::vector<TQEVClientsSnapshot> lists{List(1)};
  j.Add(nullptr, lists[0], {}, false);
  for (size_t i = 1; i <= TQEVClientListJournal::kMaxEntries + 1; ++i) {
    lists.push_back(List(1));
    j.Add(lists[i - 1], lists[i], {{Op::Change, 0, 1}}, false);
  }
  TQEVClientListOps ops;
  EXPECT_FALSE(j.Changes(lists[0], lists.back(), ops));
  EXPECT_TRUE(j.Changes(lists[lists.size() - 10], lists.back(), ops));
  EXPECT_EQ(ops.size(), 9u);
  // So are changes past what the journal keeps.
  const auto big = List(1);
  j.Add(lists.back(), big, TQEVClientListOps(TQEVClientListJournal::kMaxOps + 1, {Op::Change, 0, 1}), false);
  EXPECT_FALSE(j.Changes(lists[lists.size() - 2], big, ops));
  EXPECT_TRUE(j.Changes(lists.back(), big, ops));
}

}  // namespace
}  // namespace qev
