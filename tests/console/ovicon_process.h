// Runs the built Ovicon as a process with its own environment and collects
// its exit code, standard output and standard error.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace qev::test {

struct TOviconResult {
  int ExitCode = -1;  // -1 when it could not be started or ended by a signal
  std::string Out;
  std::string Err;
  std::vector<std::string> OutLines() const;
  std::vector<std::string> ErrLines() const;
};

// Environment entries in aEnv replace (or add to) the test's own.
TOviconResult RunOvicon(const std::vector<std::string>& aArgs, const std::map<std::string, std::string>& aEnv = {});

}  // namespace qev::test
