// Real and scripted proxies for socket tests, each started on a free
// loopback port with its own configuration in a private directory and
// stopped when the object goes.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"
#include "tests/support/wait_until.h"

namespace qev::test {

// A program run by a test; stopped (by its own process id) at the end.
class TChildProcess {
 public:
  TChildProcess() = default;
  ~TChildProcess();
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;
  // Starts argv; with aReadFirstLine the first line of its output is returned,
  // once it has come within aFirstLineWithin.
  bool Start(const std::vector<std::string>& aArgv, bool aReadFirstLine, std::string* aFirstLine = nullptr,
             const std::string& aLogFile = std::string(),
             std::chrono::milliseconds aFirstLineWithin = kWaitDeadline);
  void Stop();
  bool Running() const { return f_Pid > 0; }
  // False once the program has ended (it is reaped then).
  bool Alive();

 private:
  int f_Pid = -1;
};

// One proxy peer on 127.0.0.1.
class TProxyPeer {
 public:
  ~TProxyPeer();
  // False, with a failure that says why, when the program is missing or does
  // not come up: scripts/setup.sh installs every one of them.
  bool StartTinyproxy(const std::string& aUser = std::string(), const std::string& aPass = std::string());
  bool StartMicrosocks(const std::string& aUser = std::string(), const std::string& aPass = std::string());
  bool StartDanted();
  // Modes of tests/support/scripted_proxy.py.
  bool StartScripted(const std::string& aMode);
  int Port() const { return f_Port; }
  std::string PortText() const { return std::to_string(f_Port); }
  // Requests the scripted proxy received, hex-encoded, one per line.
  std::vector<std::string> LoggedRequests() const;
  const std::string& Dir() const { return f_Dir; }

 private:
  bool WaitListening();
  bool StartProgram(const std::string& aName, const std::string& aDirPrefix,
                    const std::function<std::vector<std::string>()>& aPrepare);
  std::string f_Dir;
  int f_Port = 0;
  TChildProcess f_Child;
};

// Echoes every byte back on every connection until stopped.
class TEchoServer {
 public:
  TEchoServer();
  ~TEchoServer();
  int Port() const { return f_Listener.Port(); }
  std::string PortText() const { return f_Listener.PortText(); }

 private:
  TLoopbackListener f_Listener;
  std::atomic<bool> f_Stop{false};
  std::thread f_Thread;
};

}  // namespace qev::test
