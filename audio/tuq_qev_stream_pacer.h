// Real time for a sound device that keeps none: ALSA's null device (and any
// setup without a card) takes every write and gives every read at once, so
// the stream passes would run as fast as the processor goes. The pacer
// counts the sound a stream moved against the clock; once the device has
// shown that it took or gave sound at once while the stream was already
// ahead of the clock, the passes wait so that one second of sound goes
// through a second. A device with a clock of its own never makes the pacer
// wait: it is followed, its drift included.
#pragma once

#include <cstdint>

#include "lib/tuq_types.h"

namespace qev {

// Used by one thread (the audio engine's); the clock is the caller's.
class TQEVStreamPacer {
 public:
  // A new stream at aNow. aAheadMs: how far the stream may run ahead of the
  // clock before a device that takes or gives sound at once counts as having
  // no clock: more than a device with a clock can hold (its buffer and one
  // block); aBacklogMs: how much time a late pass may make up at once (older
  // backlog is forgotten, as a device would have lost it).
  void Reset(TTuqTick32 aNow, int64_t aAheadMs, int64_t aBacklogMs);
  // aMs of sound went through the device. aInstant: the device took it (or
  // had the next block ready) at once, as no device with a clock does once
  // the stream is ahead of the clock.
  void Passed(int64_t aMs, bool aInstant, TTuqTick32 aNow);
  // The device overran or underran: it keeps time itself, and is followed.
  void KeepsTime(TTuqTick32 aNow);
  // Milliseconds the next pass must wait; 0 when it may go on.
  int64_t WaitMs(TTuqTick32 aNow) const;
  // The device has shown that it keeps no time.
  bool Clockless() const { return f_Clockless; }

 private:
  int64_t ElapsedMs(TTuqTick32 aNow) const { return static_cast<int64_t>(TickDiff(f_Start, aNow)) + f_Shift; }

  TTuqTick32 f_Start = 0;
  int64_t f_Shift = 0;    // ms added to the clock's count: the backlog forgotten, a device's drift followed
  int64_t f_SoundMs = 0;  // sound moved since the start
  int64_t f_AheadMs = 0;
  int64_t f_BacklogMs = 0;
  bool f_Clockless = false;
};

}  // namespace qev
