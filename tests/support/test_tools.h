// Small tools for tests: a private temporary directory and running a peer
// program (sox, multimon-ng, espeak-ng ...) with its output captured.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace qev::test {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TTestTempDir {
 public:
  TTestTempDir();
  // The same under another base directory (e.g. a second file system).
  explicit TTestTempDir(const std::string& base);
  ~TTestTempDir();
  TTestTempDir(const TTestTempDir&) = delete;
  TTestTempDir& operator=(const TTestTempDir&) = delete;

  const std::string& Path() const { return f_Path; }
  std::string File(const std::string& name) const { return f_Path + "/" + name; }

 private:
  std::string f_Path;
};

struct TRunResult {
  int ExitCode = -1;       // -1 when the program could not be started or was killed
  std::string Output;      // standard output
};

// Runs argv[0] (a bare name as SystemProgram finds it) with no shell;
// standard error is discarded.
TRunResult RunProgram(const std::vector<std::string>& argv);

// A program scripts/setup.sh installs, by its bare name: from the system's
// directories (sbin included), where the setup puts it, before PATH. A
// wrapper earlier in PATH (a version manager's shim for python3, say) may
// take seconds to start on a loaded machine, and a test would wait on it
// rather than on its peer. A name with a '/', or found nowhere, stays as it is.
std::string SystemProgram(const std::string& aName);

// True when the program can be found in PATH.
bool ProgramAvailable(const std::string& name);
// For ASSERT_TRUE: every peer program the tests use is installed by
// scripts/setup.sh, so a missing one fails the test with this reason; it is
// never a reason to skip.
::testing::AssertionResult Installed(const std::string& name);

std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& content);
// True when something (a link included) exists at path.
bool PathExists(const std::string& path);
// The names in a directory but "." and "..", sorted; empty when it cannot be read.
std::vector<std::string> EntriesOf(const std::string& dir);
// A process number no process has any more.
pid_t GonePid();

// A child process named aName that holds a shared flock lock on aPath: the
// child itself, or (aTakerEnds) a child of its own that keeps the descriptor
// after the taker has ended. The lock is let go by Release or at the end.
class TLockHolder {
 public:
  TLockHolder(const std::string& aPath, const char* aName, bool aTakerEnds = false);
  ~TLockHolder();
  TLockHolder(const TLockHolder&) = delete;
  TLockHolder& operator=(const TLockHolder&) = delete;
  // The process that holds the lock; 0 when none could take it.
  pid_t Holder() const { return f_Holder; }
  // Lets the lock go and reaps the taker; a child that kept the lock after
  // its taker ended is not ours to wait for, and the lock goes with it.
  void Release();

 private:
  pid_t f_Taker = -1;
  pid_t f_Holder = 0;
  int f_Release = -1;
  bool f_TakerEnds = false;
};

// Owner, group and permission bits of a file (a link is followed).
struct TOwner {
  uid_t Uid = 0;
  gid_t Gid = 0;
  mode_t Mode = 0;
  bool operator==(const TOwner&) const = default;
};
std::ostream& operator<<(std::ostream& os, const TOwner& o);
TOwner OwnerOf(const std::string& path);

// The access ACL of a file (a link is followed) in its text form with
// numeric ids, entries separated by ',' ("user::rw-,user:65534:rw-,..."),
// or "error: ..." with the reason.
std::string AccessAclOf(const std::string& path);
// Sets the access (or a directory's default) ACL from its text form; a
// failure says why, e.g. a file system that keeps no ACLs.
::testing::AssertionResult SetAcl(const std::string& path, const std::string& text, bool aDefault = false);

// Number of descriptors this process holds open (for leak checks).
int OpenDescriptorCount();

// The user and group `nobody`, which every test machine has.
constexpr uid_t kNobodyUid = 65534;
constexpr gid_t kNobodyGid = 65534;
// Runs aBody in a child process that has become `nobody` (no supplementary
// groups) and returns its result; -1 when the child could not become
// `nobody` or did not end normally. Needs root.
int RunAsNobody(const std::function<int()>& aBody);

// A child process that has become `nobody` (no supplementary groups) and
// runs aStep over and over until the object goes (killed by its own pid,
// then reaped). Pause stops it (returning once it is stopped) and Resume lets
// it go on; Count says how many steps returned true. Needs root.
class TNobodyLoop {
 public:
  explicit TNobodyLoop(const std::function<bool()>& aStep);
  ~TNobodyLoop();
  TNobodyLoop(const TNobodyLoop&) = delete;
  TNobodyLoop& operator=(const TNobodyLoop&) = delete;
  bool Running() const { return f_Pid > 0; }
  void Pause();
  void Resume();
  long Count() const;

 private:
  pid_t f_Pid = -1;
  long* f_Count = nullptr;  // shared with the child
};

// What a child process ended with: its exit code (-1 when it did not exit
// normally) and the text it handed back.
struct TChildResult {
  int ExitCode = -1;
  std::string Message;
};
// Runs aBody in a forked child, which may fill in a message; the child exits
// with aBody's result. For steps that change the process itself (its user,
// its mount namespace).
TChildResult RunInChild(const std::function<int(std::string& aMessage)>& aBody);

}  // namespace qev::test
