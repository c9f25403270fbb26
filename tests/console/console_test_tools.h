// Tools of the console tests: running the built Ovicon as a process, and
// reading an ini file back through Python's configparser.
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

// The file as Python's configparser reads it: "[Section]" and "key=value"
// lines in file order.
std::string DumpIniWithConfigparser(const std::string& aPath);

}  // namespace qev::test
