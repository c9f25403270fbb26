/*
 * Helps the console tests run the built Ovicon and look at processes from outside. RunOvicon
 * starts the program with pipes on its output and error and collects both until they close;
 * EnvironmentWith builds the environment it is given. The Process* functions read a process's
 * state from /proc by pid. TPrivateAlsa writes an ALSA configuration into a private temporary
 * home, and DumpIniWithConfigparser turns an ini file, as read by a Python script, back into text.
 */
#include "tests/console/console_test_tools.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/support/test_tools.h"

extern char** environ;

namespace qev::test {

namespace {

// Splits on newlines and drops a trailing carriage return, so CRLF output compares like LF. A last
// line without a newline is kept; empty text gives no lines.
std::vector<std::string> SplitLines(const std::string& aText) {
  std::vector<std::string> lines;
  std::istringstream in(aText);
  std::string l;
  while (std::getline(in, l)) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    lines.push_back(l);
  }
  return lines;
}

}  // namespace

bool ProcessBlocksSignals(int aPid, const std::vector<int>& aSignals) {
  std::ifstream In("/proc/" + std::to_string(aPid) + "/status");
  std::string Line;
  while (std::getline(In, Line)) {
    if (Line.rfind("SigBlk:", 0) != 0) continue;
    // SigBlk is a hex mask in which signal S is bit S - 1; SIGINT (2), for example, is 0x2.
    const unsigned long long Mask = std::stoull(Line.substr(7), nullptr, 16);
    for (int S : aSignals)
      if ((Mask & (1ull << (S - 1))) == 0) return false;
    return true;
  }
  // No SigBlk line, as when the status file can't be read, counts as not blocking.
  return false;
}

bool ProcessHoldsOpen(int aPid, const std::string& aPath) {
  const std::string fds = "/proc/" + std::to_string(aPid) + "/fd";
  for (const std::string& n : EntriesOf(fds)) {
    char buf[4096];
    // readlink does not end the name with a zero byte, so only len bytes are compared. A name of
    // 4096 bytes or more is cut short and never matches.
    const ssize_t len = ::readlink((fds + "/" + n).c_str(), buf, sizeof buf);
    if (len > 0 && std::string(buf, static_cast<size_t>(len)) == aPath) return true;
  }
  return false;
}

bool ProcessEnded(int aPid) {
  const std::string stat = ReadWholeFile("/proc/" + std::to_string(aPid) + "/stat");
  // The command name in parentheses may itself hold spaces or ')', so the state is found two
  // characters after the last ')'. When the stat file reads as nothing, no ')' is found and the
  // process counts as ended.
  const size_t p = stat.rfind(')');
  return p == std::string::npos || stat.substr(p + 2, 1) == "Z";
}

std::string ProcessCmdline(int aPid) {
  return ReadWholeFile("/proc/" + std::to_string(aPid) + "/cmdline");
}

std::vector<std::string> TOviconResult::OutLines() const {
  return SplitLines(Out);
}
std::vector<std::string> TOviconResult::ErrLines() const {
  return SplitLines(Err);
}

TPrivateAlsa::TPrivateAlsa() {
  WriteWholeFile(f_Dir.File(".asoundrc"), "pcm.qevconnull {\n  type null\n}\n");
}

std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string>& aEnv) {
  std::map<std::string, std::string> env;
  // Entries without '=' are dropped, and a name that appears twice keeps its last value. The
  // result is sorted by name.
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq != nullptr) env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
  for (const auto& [k, v] : aEnv) env[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  return envStrings;
}

TOviconResult RunOvicon(const std::vector<std::string>& aArgs, const std::map<std::string, std::string>& aEnv,
                        const std::vector<std::string>& aPrefix) {
  TOviconResult result;
  // envp and args point into these strings, so the strings must outlive the spawn.
  std::vector<std::string> envStrings = EnvironmentWith(aEnv);
  std::vector<char*> envp;
  for (std::string& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv = aPrefix;
  argv.push_back(QEV_OVICON_PATH);
  argv.insert(argv.end(), aArgs.begin(), aArgs.end());
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  int outPipe[2], errPipe[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. dup2 onto the standard
  // descriptors clears that flag, so only those copies survive the exec.
  if (pipe2(outPipe, O_CLOEXEC) != 0) return result;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  // posix_spawnp looks up args[0] on PATH, which with a prefix is the prefix program.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copies of the write ends must be closed, or the pipes would never report end of
  // file.
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc == 0) {
    // Polls both pipes together, so a child that fills one pipe while the parent waits on the
    // other cannot block forever.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.Out, &result.Err};
    int open = 2;
    while (open > 0) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        const ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          // A descriptor of -1 is ignored by poll; at end of file or on an error other than EINTR
          // the pipe leaves the loop.
          fds[i].fd = -1;
          --open;
        }
      }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The exit code stays -1 when the program ended by a signal.
    if (WIFEXITED(status)) result.ExitCode = WEXITSTATUS(status);
  }
  close(outPipe[0]);
  close(errPipe[0]);
  return result;
}

std::string DumpIniWithConfigparser(const std::string& aPath) {
  const TRunResult r =
      RunProgram({"python3", std::string(QEV_TEST_SUPPORT_DIR) + "/ini_configparser.py", "dump", aPath});
  EXPECT_EQ(r.ExitCode, 0) << "configparser could not read " << aPath;
  std::istringstream in(r.Output);
  std::string out, l;
  // Decodes two hex digits per character; a lone trailing digit is dropped.
  const auto unhex = [](const std::string& h) {
    std::string s;
    for (size_t i = 0; i + 1 < h.size(); i += 2) s.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return s;
  };
  while (std::getline(in, l)) {
    // The script prints "S <hex>" for a section and "K <hex key> <hex value>" for a key; any other
    // line is ignored.
    if (l.rfind("S ", 0) == 0) {
      // In steps: GCC 12 warns falsely about one concatenated expression here.
      out += '[';
      out += unhex(l.substr(2));
      out += "]\n";
    } else if (l.rfind("K ", 0) == 0) {
      const size_t sp = l.find(' ', 2);
      out += unhex(l.substr(2, sp - 2));
      out += '=';
      out += unhex(l.substr(sp + 1));
      out += '\n';
    }
  }
  return out;
}

}  // namespace qev::test
