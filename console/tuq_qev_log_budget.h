// A bound on the log output that a remote party drives (members' messages,
// the client list of a server): a bucket of bytes that fills at a steady
// rate up to its size.
#pragma once

#include <cstdint>

#include "lib/tuq_types.h"

namespace qev {

// A record is written while the bucket is not empty and takes its length
// from it, so that a record longer than the bucket still goes whole once and
// the next waits the longer. Ticks come from the caller. Not thread-safe:
// one owner.
class TLogBudget {
 public:
  // Starts full at the first tick it is given.
  TLogBudget(int64_t aBurstBytes, int64_t aBytesPerSecond) : f_Burst(aBurstBytes), f_Rate(aBytesPerSecond) {}

  // Whether a record may be written at aNow.
  bool Open(TTuqTick32 aNow);
  // Whether a record of aBytes may be written at aNow; if so, its bytes are taken.
  bool Take(int64_t aBytes, TTuqTick32 aNow);
  // Takes aBytes whether the bucket is open or not: a record written anyway
  // (the note of what was held back) makes the next ones wait as long.
  void Charge(int64_t aBytes, TTuqTick32 aNow);

 private:
  void Fill(TTuqTick32 aNow);

  const int64_t f_Burst;
  const int64_t f_Rate;
  int64_t f_Level = 0;
  TTuqTick32 f_Filled = 0;
  bool f_Started = false;
};

}  // namespace qev
