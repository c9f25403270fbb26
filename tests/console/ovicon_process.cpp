/*
 * Starts the program under test as a child with posix_spawn, reading /dev/null and writing its
 * standard output and error to two files in a caller-given directory, so a test can read what it
 * printed while it runs and again after it ends. The object keeps the child's pid and a flag that
 * is set once the child is reaped; Kill and the destructor check that flag and leave a reaped pid
 * alone. Wait and WaitFor both finish through Ended, which decodes the wait status and reads the
 * two files.
 */
#include "tests/console/ovicon_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <thread>

#include "tests/console/console_test_tools.h"
#include "tests/support/test_tools.h"

namespace qev::test {

// Keeps the path up to and including its last '/': "/a/b/Ovicon" gives "/a/b/". A path with no '/'
// gives an empty string, because rfind returns npos and npos + 1 wraps to 0.
std::string OviconDir() {
  const std::string Path = QEV_OVICON_PATH;
  return Path.substr(0, Path.rfind('/') + 1);
}

TOviconProcess::TOviconProcess(const std::vector<std::string>& Args, const std::string& Dir,
                               const std::map<std::string, std::string>& Env, const std::string& Program) {
  // Shared by every construction and atomic, so processes started together, even from several
  // threads, get distinct output file names in one Dir: the first gets tag 0, the next 1.
  static std::atomic<int> Counter{0};
  const std::string Tag = std::to_string(Counter++);
  f_OutFile = Dir + "/ovicon-out-" + Tag;
  f_ErrFile = Dir + "/ovicon-err-" + Tag;
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_addopen(&Actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // O_TRUNC empties a file left by an earlier run with the same tag; mode 0600 applies only when
  // the file is created.
  posix_spawn_file_actions_addopen(&Actions, STDOUT_FILENO, f_OutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&Actions, STDERR_FILENO, f_ErrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The child starts with the default signal mask and dispositions whatever
  // the test process has.
  posix_spawnattr_t Attr;
  posix_spawnattr_init(&Attr);
  sigset_t Empty, All;
  sigemptyset(&Empty);
  sigfillset(&All);
  posix_spawnattr_setsigmask(&Attr, &Empty);
  posix_spawnattr_setsigdefault(&Attr, &All);
  posix_spawnattr_setflags(&Attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // argv[0] is Program itself, then Args; P points into Argv's strings, so Argv must stay alive
  // and unchanged until posix_spawn returns.
  std::vector<std::string> Argv{Program};
  Argv.insert(Argv.end(), Args.begin(), Args.end());
  std::vector<char*> P;
  for (std::string& A : Argv) P.push_back(A.data());
  P.push_back(nullptr);
  // EnvP points into EnvStrings the same way.
  std::vector<std::string> EnvStrings = EnvironmentWith(Env);
  std::vector<char*> EnvP;
  for (std::string& E : EnvStrings) EnvP.push_back(E.data());
  EnvP.push_back(nullptr);
  // posix_spawn returns an error number rather than setting errno; the actions and attributes are
  // destroyed before the throw so neither path leaks them.
  const int Rc = posix_spawn(&f_Pid, Program.c_str(), &Actions, &Attr, P.data(), EnvP.data());
  posix_spawn_file_actions_destroy(&Actions);
  posix_spawnattr_destroy(&Attr);
  if (Rc != 0) throw std::runtime_error("cannot start " + Program);
}

// A child that was never reaped is killed with SIGKILL and then reaped, so no zombie outlives the
// object.
TOviconProcess::~TOviconProcess() {
  if (!f_Waited && f_Pid > 0) {
    ::kill(f_Pid, SIGKILL);
    int Status = 0;
    waitpid(f_Pid, &Status, 0);
  }
}

void TOviconProcess::Kill(int Signal) {
  // Once reaped, its pid may already be another process's (pids wrap soon
  // where they are few).
  if (f_Waited || f_Pid <= 0) return;
  ::kill(f_Pid, Signal);
}

std::string TOviconProcess::OutSoFar() const {
  return ReadWholeFile(f_OutFile);
}

std::string TOviconProcess::ErrSoFar() const {
  return ReadWholeFile(f_ErrFile);
}

// Blocks until the child ends; a signal that interrupts waitpid with EINTR only restarts the wait.
TOviconEnd TOviconProcess::Wait() {
  int Status = 0;
  while (waitpid(f_Pid, &Status, 0) < 0) {
    if (errno != EINTR) break;
  }
  return Ended(Status);
}

// Polls with WNOHANG every 20 ms, since waitpid returns 0 while the child still runs; with a zero
// limit it checks once and returns nothing if the child is alive.
std::optional<TOviconEnd> TOviconProcess::WaitFor(std::chrono::milliseconds aLimit) {
  const auto end = std::chrono::steady_clock::now() + aLimit;
  for (;;) {
    int Status = 0;
    const pid_t r = waitpid(f_Pid, &Status, WNOHANG);
    if (r == f_Pid || (r < 0 && errno != EINTR)) return Ended(Status);
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Sets f_Waited first so Kill and the destructor no longer touch the pid; ExitCode stays -1 after
// a signal and Signal stays 0 after a normal exit. The files are read after the end, so they hold
// all the child wrote.
TOviconEnd TOviconProcess::Ended(int Status) {
  TOviconEnd R;
  f_Waited = true;
  if (WIFEXITED(Status)) R.ExitCode = WEXITSTATUS(Status);
  if (WIFSIGNALED(Status)) R.Signal = WTERMSIG(Status);
  R.Out = ReadWholeFile(f_OutFile);
  R.Err = ReadWholeFile(f_ErrFile);
  return R;
}

}  // namespace qev::test
