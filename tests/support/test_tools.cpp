/*
 * Implements the test helpers: temporary directories, file owner and ACL checks, and child
 * processes that run programs, run code as nobody, hold a flock lock or hand back a message.
 * Helpers that fork or spawn reap their children, the short-lived ones before returning and
 * TNobodyLoop and TLockHolder when destroyed or released. RunProgram and RunInChild read their
 * pipe to end of file before waiting, and TLockHolder passes the holder's pid back through one
 * pipe and signals release by closing another.
 */
#include "tests/support/test_tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <acl/libacl.h>
#include <sys/acl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace qev::test {

TTestTempDir::TTestTempDir() {
  const char* base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/qevtest.XXXXXX";
  // mkdtemp creates the directory by replacing the X's in templ, which then holds the final path.
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  f_Path = templ;
}

TTestTempDir::TTestTempDir(const std::string& base) {
  std::string templ = base + "/qevtest.XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed under " + base);
  f_Path = templ;
}

void WriteWholeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << content;
}

std::ostream& operator<<(std::ostream& os, const TOwner& o) {
  // The mode is printed in octal, e.g. "1000:1000 644"; std::dec restores the stream's base for
  // later output.
  return os << o.Uid << ":" << o.Gid << " " << std::oct << o.Mode << std::dec;
}

TOwner OwnerOf(const std::string& path) {
  struct stat st {};
  // EXPECT rather than ASSERT: a failed stat records the failure and the result comes back as
  // zeros.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type bits.
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

std::string AccessAclOf(const std::string& path) {
  acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (acl == nullptr) return "error: " + std::string(strerror(errno));
  char* text = acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
  std::string res = text ? text : "error: " + std::string(strerror(errno));
  acl_free(text);
  acl_free(acl);
  return res;
}

::testing::AssertionResult SetAcl(const std::string& path, const std::string& text, bool aDefault) {
  acl_t acl = acl_from_text(text.c_str());
  if (acl == nullptr) return ::testing::AssertionFailure() << "not an ACL: " << text;
  const int rc = acl_set_file(path.c_str(), aDefault ? ACL_TYPE_DEFAULT : ACL_TYPE_ACCESS, acl);
  // errno is saved before acl_free so the reported reason is that of acl_set_file.
  const int e = errno;
  acl_free(acl);
  if (rc == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "cannot set the ACL \"" << text << "\" on " << path << ": " << strerror(e)
                                       << (e == ENOTSUP ? " (the test file system keeps no ACLs)" : "");
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> EntriesOf(const std::string& dir) {
  std::vector<std::string> res;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return res;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") res.push_back(n);
  }
  ::closedir(d);
  // Sorted because readdir gives no defined order.
  std::sort(res.begin(), res.end());
  return res;
}

pid_t GonePid() {
  // The child exits at once and is reaped, so its number no longer names any child of this
  // process.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return pid;
}

TTestTempDir::~TTestTempDir() {
  std::error_code ec;
  std::filesystem::remove_all(f_Path, ec);
}

std::string SystemProgram(const std::string& aName) {
  // Example: "python3" becomes "/usr/bin/python3" when neither sbin directory has it; "./x" and ""
  // come back unchanged.
  if (aName.empty() || aName.find('/') != std::string::npos) return aName;
  for (const char* d : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"})
    if (access((std::string(d) + aName).c_str(), X_OK) == 0) return std::string(d) + aName;
  return aName;
}

TRunResult RunProgram(const std::vector<std::string>& argv) {
  TRunResult result;
  if (argv.empty()) return result;
  const std::string program = SystemProgram(argv[0]);
  int pipeFd[2];
  // O_CLOEXEC keeps both ends out of the program; the write end duplicated onto its stdout is
  // kept, since dup2 does not copy the flag.
  if (pipe2(pipeFd, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFd[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must close, or the read loop below would never see end of file.
  close(pipeFd[1]);
  if (rc != 0) {
    close(pipeFd[0]);
    return result;
  }
  char buf[4096];
  // All output is read before waitpid so a program writing much cannot block on a full pipe; EINTR
  // retries, other errors stop reading.
  for (;;) {
    const ssize_t n = read(pipeFd[0], buf, sizeof buf);
    if (n > 0) {
      result.Output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(pipeFd[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program ended by a signal reports -1, as one that could not be started does.
  result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool ProgramAvailable(const std::string& name) {
  const char* path = getenv("PATH");
  // With PATH unset only /usr/bin and /bin are searched before the sbin directories below; empty
  // PATH entries are skipped.
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  // Daemons such as danted live in sbin, which a user's PATH may lack.
  for (const char* d : {"/usr/sbin/", "/sbin/"})
    if (access((std::string(d) + name).c_str(), X_OK) == 0) return true;
  return false;
}

::testing::AssertionResult Installed(const std::string& name) {
  if (ProgramAvailable(name)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << name << " is not installed (scripts/setup.sh installs it)";
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int OpenDescriptorCount() {
  int count = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++count;
    closedir(d);
  }
  // The directory's own descriptor was counted while it was open.
  return count - 1;
}

int RunAsNobody(const std::function<int()>& aBody) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int rc = 255;
    // Groups, then gid, then uid: once the uid is nobody the process may no longer change its
    // groups or gid.
    if (::setgroups(0, nullptr) == 0 && ::setresgid(kNobodyGid, kNobodyGid, kNobodyGid) == 0 &&
        ::setresuid(kNobodyUid, kNobodyUid, kNobodyUid) == 0) {
      try {
        rc = aBody();
      } catch (...) {
        rc = 254;
      }
    }
    ::_exit(rc);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // 255 marks a failed switch to nobody (254 an exception), so a body that itself returns 255 also
  // reads as -1.
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
  return WEXITSTATUS(status);
}

TNobodyLoop::TNobodyLoop(const std::function<bool()>& aStep) {
  // A shared anonymous mapping stays the same memory after fork, so the parent sees the child's
  // counts.
  void* shared = ::mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return;
  f_Count = static_cast<long*>(shared);
  *f_Count = 0;
  const pid_t pid = ::fork();
  if (pid < 0) return;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobodyGid, kNobodyGid, kNobodyGid) != 0 ||
        ::setresuid(kNobodyUid, kNobodyUid, kNobodyUid) != 0)
      ::_exit(255);
    for (;;) {
      // Endless: the child runs until the destructor kills it.
      if (aStep()) __atomic_add_fetch(f_Count, 1, __ATOMIC_RELAXED);
    }
  }
  f_Pid = pid;
}

TNobodyLoop::~TNobodyLoop() {
  // Killed and then reaped, so no zombie is left.
  if (f_Pid > 0) {
    ::kill(f_Pid, SIGKILL);
    int status = 0;
    while (::waitpid(f_Pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (f_Count) ::munmap(f_Count, sizeof(long));
}

void TNobodyLoop::Pause() {
  if (f_Pid <= 0) return;
  ::kill(f_Pid, SIGSTOP);
  int status = 0;
  pid_t got;
  // WUNTRACED makes waitpid return once the child has stopped, so Pause returns only when no more
  // steps run.
  while ((got = ::waitpid(f_Pid, &status, WUNTRACED)) < 0 && errno == EINTR) {
  }
  // Ended (it could not become nobody): reaped, so its number is no longer ours.
  if (got == f_Pid && (WIFEXITED(status) || WIFSIGNALED(status))) f_Pid = -1;
}

void TNobodyLoop::Resume() {
  if (f_Pid > 0) ::kill(f_Pid, SIGCONT);
}

long TNobodyLoop::Count() const { return f_Count ? __atomic_load_n(f_Count, __ATOMIC_RELAXED) : 0; }

TChildResult RunInChild(const std::function<int(std::string& aMessage)>& aBody) {
  TChildResult r;
  int fds[2];
  if (::pipe(fds) != 0) return r;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return r;
  }
  if (pid == 0) {
    ::close(fds[0]);
    std::string m;
    int rc = 255;
    try {
      rc = aBody(m);
    } catch (...) {
      rc = 254;
    }
    // A short write of the message turns the exit code into 253, so a lost message is not taken
    // for success.
    if (::write(fds[1], m.data(), m.size()) != static_cast<ssize_t>(m.size())) rc = 253;
    ::_exit(rc);
  }
  ::close(fds[1]);
  char buf[512];
  // End of file comes when the child exits; reading before waitpid keeps a long message from
  // blocking the child on a full pipe.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) r.Message.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return r;
  }
  if (WIFEXITED(status)) r.ExitCode = WEXITSTATUS(status);
  return r;
}

TLockHolder::TLockHolder(const std::string& aPath, const char* aName, bool aTakerEnds) : f_TakerEnds(aTakerEnds) {
  int ready[2], release[2];
  // Not inherited by a program the test starts meanwhile: the holder lets
  // the lock go once this end alone is closed.
  if (::pipe2(ready, O_CLOEXEC) != 0) return;
  if (::pipe2(release, O_CLOEXEC) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return;
  }
  f_Taker = ::fork();
  if (f_Taker == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    // PR_SET_NAME sets the name tools such as ps show, of at most 15 characters; exit codes 3 to 6
    // tell which step failed.
    if (::prctl(PR_SET_NAME, aName) != 0) ::_exit(3);
    const int fd = ::open(aPath.c_str(), O_RDONLY);
    if (fd < 0 || ::flock(fd, LOCK_SH) != 0) ::_exit(4);
    if (aTakerEnds) {
      const pid_t child = ::fork();
      if (child < 0) ::_exit(5);
      if (child > 0) ::_exit(0);  // the child keeps the descriptor, and the lock with it
    }
    // The holder sends its own pid, which with aTakerEnds is the grandchild's and not f_Taker.
    const int32_t holder = ::getpid();
    if (::write(ready[1], &holder, sizeof holder) != sizeof holder) ::_exit(6);
    char b = 0;
    // Blocks until every write end of release is closed; end of file then lets the process exit,
    // and the lock goes with its descriptor.
    while (::read(release[0], &b, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  f_Release = release[1];
  int32_t holder = 0;
  // If the taker failed before writing, the read sees end of file and f_Holder stays 0.
  if (f_Taker > 0 && ::read(ready[0], &holder, sizeof holder) == static_cast<ssize_t>(sizeof holder)) f_Holder = holder;
  ::close(ready[0]);
  // The taker exits as soon as it has forked the holder, so it is reaped here; the holder is then
  // no child of ours and is never waited for.
  if (f_Taker > 0 && aTakerEnds) {
    ::waitpid(f_Taker, nullptr, 0);
    f_Taker = -1;
  }
}

TLockHolder::~TLockHolder() { Release(); }

void TLockHolder::Release() {
  // Closing the only write end gives the holder end of file, so it exits and drops the lock; with
  // aTakerEnds f_Taker is already -1 and nothing is waited for.
  if (f_Release >= 0) ::close(f_Release);
  f_Release = -1;
  if (f_Taker > 0) ::waitpid(f_Taker, nullptr, 0);
  f_Taker = -1;
}

}  // namespace qev::test
