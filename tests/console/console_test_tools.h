// Tools of the console tests: running the built Ovicon as a process, and
// reading an ini file back through Python's configparser.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/support/test_tools.h"

namespace qev::test {

struct TOviconResult {
  int ExitCode = -1;  // -1 when it could not be started or ended by a signal
  std::string Out;
  std::string Err;
  std::vector<std::string> OutLines() const;
  std::vector<std::string> ErrLines() const;
};

// The test's environment as "name=value" entries, with those of aEnv
// replacing (or added to) its own.
std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string>& aEnv);

// Environment entries in aEnv replace (or add to) the test's own. A prefix
// runs the program through another one (e.g. setpriv, as another user).
TOviconResult RunOvicon(const std::vector<std::string>& aArgs, const std::map<std::string, std::string>& aEnv = {},
                        const std::vector<std::string>& aPrefix = {});
// The prefix that runs a program as the user nobody (65534), for tests that run as root.
inline const std::vector<std::string> kAsNobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};

// A private HOME whose ALSA configuration offers a null device only
// ("ALSA:qevconnull"); Env() points a started program at it.
class TPrivateAlsa {
 public:
  TPrivateAlsa();
  std::map<std::string, std::string> Env() const { return {{"HOME", f_Dir.Path()}, {"JACK_NO_START_SERVER", "1"}}; }
  const TTestTempDir& Dir() const { return f_Dir; }

 private:
  TTestTempDir f_Dir;
};

// True when the process blocks every one of aSignals (its SigBlk in /proc).
bool ProcessBlocksSignals(int aPid, const std::vector<int>& aSignals);

// True while the process has aPath open (one of its descriptors leads to
// exactly that name, as the kernel gives it).
bool ProcessHoldsOpen(int aPid, const std::string& aPath);
// True once the process is gone or a zombie.
bool ProcessEnded(int aPid);
// The process's command line as other users read it: arguments separated by
// zero bytes.
std::string ProcessCmdline(int aPid);

// The file as Python's configparser reads it: "[Section]" and "key=value"
// lines in file order.
std::string DumpIniWithConfigparser(const std::string& aPath);

}  // namespace qev::test
