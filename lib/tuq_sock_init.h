// Socket start-up of the programs: one start-up matched by one clean-up.
#pragma once

namespace qev {

// Starts sockets for the lifetime of the object (the programs keep one for
// their whole run).
class TSockInit {
 public:
  TSockInit();
  ~TSockInit();
  TSockInit(const TSockInit&) = delete;
  TSockInit& operator=(const TSockInit&) = delete;
};

}  // namespace qev
