// The waiter that socket owners create; it behaves as its base.
#pragma once

#include "lib/tuq_waiter2_win.h"

namespace qev {

class TWaiter2Socket : public TWaiter2Win {
 public:
  using TWaiter2Win::TWaiter2Win;
};

}  // namespace qev
