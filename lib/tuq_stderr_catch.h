// Standard error caught around calls into a library that prints its noise
// there (the sound system probing its devices). The catch lasts as long as
// any such call lives, also one that its caller has left behind blocked on a
// device: descriptor 2 points at the catch while any holder exists, and the
// program's own error output goes to the standard error it had before.
#pragma once

#include <string_view>

namespace qev {

// One live call's share of the catch. The first holder redirects descriptor
// 2 to aTarget (not owned; it must stay open while any holder lives), or to
// nowhere for -1; the last one gives the program's standard error back.
// Thread contract: any thread; holders may begin and end concurrently.
class TStderrCatchHold {
 public:
  explicit TStderrCatchHold(int aTarget);
  ~TStderrCatchHold();
  TStderrCatchHold(const TStderrCatchHold&) = delete;
  TStderrCatchHold& operator=(const TStderrCatchHold&) = delete;

 private:
  bool f_Held = false;
};

// Writes all of aBytes to the program's standard error (past a catch that
// runs); false with the errno value in aError when the write failed. Any
// thread.
bool WriteProgramStderr(std::string_view aBytes, int& aError);

// True while a catch runs.
bool StderrCaught();

}  // namespace qev
