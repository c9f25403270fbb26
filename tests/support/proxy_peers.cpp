/*
 * Runs test peers as child processes, plus an in-process echo server. TChildProcess forks and
 * execs a program in a process group of its own, with /dev/null as input. It can read the
 * program's first output line through a pipe, and it stops the program with SIGTERM, then SIGKILL.
 * TProxyPeer writes each proxy's configuration into a fresh temporary directory and starts the
 * proxy on an unused loopback port through StartProgram; it counts the proxy as up once a connect
 * succeeds, and its destructor stops the child before removing the directory. TEchoServer accepts
 * on f_Listener in one thread and echoes each client on a thread of its own until f_Stop is set.
 */
#include "tests/support/proxy_peers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/test_tools.h"
#include "tests/support/wait_until.h"

#ifndef QEV_TEST_SUPPORT_DIR
#define QEV_TEST_SUPPORT_DIR "tests/support"
#endif

namespace qev::test {

namespace {

void WriteFile(const std::string& aPath, const std::string& aText) {
  std::ofstream f(aPath);
  f << aText;
}

}  // namespace

TChildProcess::~TChildProcess() { Stop(); }

bool TChildProcess::Start(const std::vector<std::string>& aArgv, bool aReadFirstLine, std::string* aFirstLine,
                          const std::string& aLogFile, std::chrono::milliseconds aFirstLineWithin) {
  if (aArgv.empty()) return false;
  const std::string program = SystemProgram(aArgv[0]);
  int pipeFd[2] = {-1, -1};
  // The pipe is made only when the first line is wanted. O_CLOEXEC keeps the parent's ends out of
  // the new program, while the copy dup2 puts on the child's stdout stays open across exec.
  if (aReadFirstLine && pipe2(pipeFd, O_CLOEXEC) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    setpgid(0, 0);
    // A peer takes signals as a program started from a shell does, whatever
    // its parent blocks.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    // Without a log file, stderr (and stdout when no first line is read) goes to /dev/null. The
    // log is opened for append, so each attempt in StartProgram adds to the same out.log.
    const int log = aLogFile.empty() ? devnull : open(aLogFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(aReadFirstLine ? pipeFd[1] : log, 1);
    dup2(log, 2);
    std::vector<char*> argv;
    for (const auto& a : aArgv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(program.c_str(), argv.data());
    // Exit status 127 reports a failed exec, and the child never returns into the parent's code.
    _exit(127);
  }
  f_Pid = pid;
  if (!aReadFirstLine) return true;
  // Closing the parent's write end lets read return 0 once the child exits, which ends the loop
  // before the deadline.
  close(pipeFd[1]);
  std::string line;
  // A peer started on a loaded machine may take long to print its first line.
  const auto deadline = std::chrono::steady_clock::now() + aFirstLineWithin;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{pipeFd[0], POLLIN, 0};
    // The 100 ms poll rechecks the deadline. Reading one byte at a time takes nothing past the
    // first newline out of the pipe.
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    if (read(pipeFd[0], &c, 1) != 1) break;
    if (c == '\n') {
      if (aFirstLine) *aFirstLine = line;
      close(pipeFd[0]);
      return true;
    }
    line += c;
  }
  close(pipeFd[0]);
  // f_Pid is already set, so Stop reaches a child that timed out or closed its output without a
  // newline.
  Stop();
  return false;
}

bool TChildProcess::Alive() {
  if (f_Pid <= 0) return false;
  // Only a result equal to f_Pid (the child exited and is now reaped) counts as gone; 0 and errors
  // count as alive.
  if (waitpid(f_Pid, nullptr, WNOHANG) != f_Pid) return true;
  f_Pid = -1;
  return false;
}

void TChildProcess::Stop() {
  if (f_Pid <= 0) return;
  kill(f_Pid, SIGTERM);
  // The child gets 200 × 10 ms = 2 s to exit after SIGTERM before SIGKILL; the final blocking
  // waitpid reaps it either way.
  for (int i = 0; i < 200; ++i) {
    if (waitpid(f_Pid, nullptr, WNOHANG) == f_Pid) {
      f_Pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(f_Pid, SIGKILL);
  waitpid(f_Pid, nullptr, 0);
  f_Pid = -1;
}

TProxyPeer::~TProxyPeer() {
  f_Child.Stop();
  if (!f_Dir.empty()) RemoveTree(f_Dir);
}

bool TProxyPeer::WaitListening() {
  bool listening = false;
  // A program that could not take its port has ended.
  WaitUntil(
      [&] {
        // A child that already ended stops the wait at once, with listening still false.
        if (!f_Child.Alive()) return true;
        int fd = ConnectLoopback(f_Port);
        if (fd < 0) return false;
        CloseFd(fd);
        listening = true;
        return true;
      },
      kWaitDeadline, std::chrono::milliseconds(20));
  return listening;
}

bool TProxyPeer::StartProgram(const std::string& aName, const std::string& aDirPrefix,
                              const std::function<std::vector<std::string>()>& aPrepare) {
  if (const auto installed = Installed(aName); !installed) {
    ADD_FAILURE() << installed.message();
    return false;
  }
  f_Dir = MakeTempDir(aDirPrefix);
  // A port taken meanwhile by someone else makes the program end: try another.
  for (int attempt = 0; attempt < 3; ++attempt) {
    f_Port = UnusedLoopbackPort();
    if (f_Child.Start(aPrepare(), false, nullptr, f_Dir + "/out.log") && WaitListening()) return true;
    f_Child.Stop();
  }
  // Not coming up is a fault of the test set-up, not a reason to skip what
  // the peer is there to test.
  std::ifstream log(f_Dir + "/out.log");
  std::stringstream text;
  text << log.rdbuf();
  ADD_FAILURE() << aName << " is installed but did not come up: " << text.str();
  return false;
}

bool TProxyPeer::StartTinyproxy(const std::string& aUser, const std::string& aPass) {
  return StartProgram("tinyproxy", "qev-tinyproxy-", [&] {
    std::string conf = "Port " + std::to_string(f_Port) +
                       "\nListen 127.0.0.1\nTimeout 60\nMaxClients 32\nAllow 127.0.0.1\nLogLevel Info\n"
                       "LogFile \"" + f_Dir + "/tinyproxy.log\"\nPidFile \"" + f_Dir + "/tinyproxy.pid\"\n";
    if (!aUser.empty()) conf += "BasicAuth " + aUser + " " + aPass + "\n";
    WriteFile(f_Dir + "/tinyproxy.conf", conf);
    return std::vector<std::string>{SystemProgram("tinyproxy"), "-d", "-c", f_Dir + "/tinyproxy.conf"};
  });
}

bool TProxyPeer::StartMicrosocks(const std::string& aUser, const std::string& aPass) {
  return StartProgram("microsocks", "qev-microsocks-", [&] {
    std::vector<std::string> argv{SystemProgram("microsocks"), "-i", "127.0.0.1", "-p", std::to_string(f_Port)};
    if (!aUser.empty()) argv.insert(argv.end(), {"-u", aUser, "-P", aPass});
    return argv;
  });
}

bool TProxyPeer::StartDanted() {
  return StartProgram("danted", "qev-danted-", [&] {
    std::string conf = "logoutput: " + f_Dir + "/danted.log\ninternal: 127.0.0.1 port = " +
                       std::to_string(f_Port) + "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n";
    if (geteuid() == 0) conf += "user.privileged: root\nuser.unprivileged: nobody\n";
    conf +=
        "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
        "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect }\n"
        "socks block { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n";
    WriteFile(f_Dir + "/danted.conf", conf);
    return std::vector<std::string>{SystemProgram("danted"), "-f", f_Dir + "/danted.conf", "-p",
                                    f_Dir + "/danted.pid", "-N", "1"};
  });
}

bool TProxyPeer::StartScripted(const std::string& aMode) {
  f_Dir = MakeTempDir("qev-scripted-");
  std::string line;
  if (!f_Child.Start({"python3", std::string(QEV_TEST_SUPPORT_DIR) + "/scripted_proxy.py", aMode,
                      f_Dir + "/requests.log"},
                     true, &line, f_Dir + "/err.log"))
    return false;
  // The scripted proxy's first line is its port; atoi gives 0 for anything non-numeric, which
  // makes the start fail.
  f_Port = std::atoi(line.c_str());
  return f_Port > 0;
}

std::vector<std::string> TProxyPeer::LoggedRequests() const {
  std::vector<std::string> out;
  std::ifstream f(f_Dir + "/requests.log");
  std::string line;
  while (std::getline(f, line)) out.push_back(line);
  return out;
}

TEchoServer::TEchoServer() {
  f_Thread = std::thread([this] {
    std::vector<std::thread> clients;
    while (!f_Stop) {
      // The 50 ms accept timeout lets the loop notice f_Stop.
      int fd = f_Listener.Accept(50);
      if (fd < 0) continue;
      clients.emplace_back([this, fd]() mutable {
        char buf[65536];
        while (!f_Stop) {
          pollfd p{fd, POLLIN, 0};
          // Polling in 50 ms steps lets each client thread see f_Stop while its peer is idle.
          if (poll(&p, 1, 50) <= 0) continue;
          const ssize_t n = recv(fd, buf, sizeof(buf), 0);
          // A closed connection, a recv error or a failed write ends this client.
          if (n <= 0 || !WriteAll(fd, std::string(buf, static_cast<size_t>(n)))) break;
        }
        CloseFd(fd);
      });
    }
    // Client threads are joined only once f_Stop is set; each leaves within one poll interval.
    for (auto& t : clients) t.join();
  });
}

TEchoServer::~TEchoServer() {
  // f_Stop must be set before the join, or the accept loop would never end.
  f_Stop = true;
  f_Thread.join();
}

}  // namespace qev::test
