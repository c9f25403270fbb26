// A started Ovicon process that a test can signal while it runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qev::test {

struct TOviconEnd {
  int ExitCode = -1;  // -1 when it did not exit normally
  int Signal = 0;     // the signal that ended it, 0 when it exited
  std::string Out;
  std::string Err;
};

// The directory of the binary, with a trailing '/': relative configuration
// and log names are resolved against it.
std::string OviconDir();

// Starts Ovicon with Args (not including the program) with the default
// signal mask and dispositions; its outputs go to files in Dir. Entries of
// Env replace (or add to) the test's environment; Program names another copy
// of the binary (a program's directory decides what it reads).
class TOviconProcess {
 public:
  TOviconProcess(const std::vector<std::string>& Args, const std::string& Dir,
                 const std::map<std::string, std::string>& Env = {}, const std::string& Program = QEV_OVICON_PATH);
  ~TOviconProcess();
  TOviconProcess(const TOviconProcess&) = delete;
  TOviconProcess& operator=(const TOviconProcess&) = delete;

  pid_t Pid() const { return f_Pid; }
  void Kill(int Signal);
  std::string OutSoFar() const;
  std::string ErrSoFar() const;
  TOviconEnd Wait();
  // The end, when the process ends within aLimit; nothing otherwise (it runs on).
  std::optional<TOviconEnd> WaitFor(std::chrono::milliseconds aLimit);

 private:
  TOviconEnd Ended(int Status);
  pid_t f_Pid = -1;
  std::string f_OutFile, f_ErrFile;
  bool f_Waited = false;
};

}  // namespace qev::test
