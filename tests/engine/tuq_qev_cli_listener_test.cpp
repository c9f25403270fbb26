// The channel's listener: its bindings, who may connect, and what it
// survives.
#include "engine/tuq_qev_cli_listener.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <new>
#include <random>
#include <thread>

#include "channel_rig.h"
#include "tests/support/loopback.h"
#include "tests/support/test_tools.h"
#include "tests/support/wait_until.h"

namespace qev::test {
namespace {

bool Contains(const std::vector<std::string>& aList, const std::string& aPart) {
  for (const std::string& s : aList)
    if (s.find(aPart) != std::string::npos) return true;
  return false;
}

// One request from a child process, optionally under another user, through
// bash's /dev/tcp; the child prints what it got back: the first aBytes
// bytes, or (0) everything until the client closes the connection.
TRunResult RequestFromChild(int aPort, bool aIPv6, const std::vector<std::string>& aAsUser, int aBytes = 5) {
  const std::string host = aIPv6 ? "::1" : "127.0.0.1";
  const std::string read = aBytes > 0 ? "head -c " + std::to_string(aBytes) : std::string("cat");
  const std::string script = "exec 3<>/dev/tcp/" + host + "/" + std::to_string(aPort) +
                             " || exit 3; printf '00h:01\\r\\n' >&3; timeout 20 " + read + " <&3; exit 0";
  std::vector<std::string> argv = aAsUser;
  for (const char* a : {"bash", "-c"}) argv.push_back(a);
  argv.push_back(script);
  return RunProgram(argv);
}

TEST(ChannelListener, ServesProcessesOfItsOwnUser) {
  TChannelRig rig;
  ASSERT_TRUE(rig.WaitListening(4));
  for (bool ipv6 : {false, true}) {
    const TRunResult r = RequestFromChild(rig.CommandPort, ipv6, {});
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Output, "+OK\r\n");
    ASSERT_TRUE(WaitUntil([&] { return !rig.Thread->HasCommandConnection(); }));
  }
  EXPECT_TRUE(rig.ListenerErrors().empty());
}

TEST(ChannelListener, RefusesProcessesOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root; this run is not root";
  ASSERT_TRUE(ProgramAvailable("setpriv")) << "setpriv (util-linux) is needed";
  TChannelRig rig;
  ASSERT_TRUE(rig.WaitListening(4));
  const std::vector<std::string> nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  for (bool ipv6 : {false, true}) {
    const TRunResult r = RequestFromChild(rig.CommandPort, ipv6, nobody, 0);
    // Connected (exit code 3 otherwise), told why, and closed: the request
    // itself is not served.
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Output, "-DENIED\r\n");
  }
  ASSERT_TRUE(WaitUntil([&] { return rig.ListenerErrors().size() >= 2; }));
  for (const std::string& e : rig.ListenerErrors())
    EXPECT_NE(e.find("belongs to another user (uid 65534)"), std::string::npos) << e;
  EXPECT_EQ(rig.Host.RecordCount(), 0u);
  EXPECT_TRUE(rig.Host.WorkModes().empty());
}

// A peer whose owner cannot be found is refused too.
TEST(ChannelListener, RefusesPeersWhoseOwnerIsUnknown) {
  TTestTempDir dir;
  WriteWholeFile(dir.File("tcp"), "  sl  local_address rem_address   st\n");
  WriteWholeFile(dir.File("tcp6"), "  sl  local_address rem_address   st\n");
  TRigOptions o;
  o.Amplitude = false;
  o.ProcNetDir = dir.Path();
  TChannelRig rig(o);
  ASSERT_TRUE(rig.WaitListening(2));
  int fd = rig.Connect();
  ASSERT_GE(fd, 0);
  std::string data;
  EXPECT_TRUE(TChannelRig::ReadToEnd(fd, data));
  EXPECT_EQ(data, "-DENIED\r\n");
  CloseFd(fd);
  ASSERT_TRUE(WaitUntil([&] { return Contains(rig.ListenerErrors(), "its owner cannot be found"); }));
}

// The channel's decision on one accepted connection, without its thread.
class TChannelPeerCheck : public TQEVCLIListenerSNPS {
 public:
  TChannelPeerCheck() : TQEVCLIListenerSNPS(false) {}
  using TQEVCLIListenerSNPS::PeerAllowed;
  using TQEVCLIListenerSNPS::PeerBatchEnded;
};

// A peer that cannot be found is refused. When its end of the connection
// has ended, it is a closed connection (which is not answered): the system
// drops the socket of a peer that closed at once when its table of closing
// connections is full, as it is in a long connect flood. One whose request
// is still waiting is not taken for closed.
TEST(ChannelListener, APeerThatIsNowhereAndHasClosedIsAClosedConnection) {
  TTestTempDir dir;
  WriteWholeFile(dir.File("tcp"), "  sl  local_address rem_address   st\n");
  WriteWholeFile(dir.File("tcp6"), "  sl  local_address rem_address   st\n");
  TChannelPeerCheck check;
  check.SetPeerCheckForTests(dir.Path(), static_cast<uint32_t>(geteuid()));
  enum TPeerEnd { pe_Open, pe_Closed, pe_Reset, pe_SentAndClosed };
  struct TCase {
    const char* name;
    TPeerEnd end;
    bool closed;
  };
  const TCase cases[] = {
      {"open", pe_Open, false},
      {"closed", pe_Closed, true},
      {"reset", pe_Reset, true},
      {"request sent, then closed", pe_SentAndClosed, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TLoopbackPair pair(false, false);
    ASSERT_GE(pair.Client, 0);
    ASSERT_GE(pair.Served, 0);
    if (c.end == pe_SentAndClosed) {
      ASSERT_TRUE(WriteAll(pair.Client, "00X:00\r\n"));
    }
    if (c.end == pe_Reset) {
      const linger reset{1, 0};
      setsockopt(pair.Client, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    }
    if (c.end != pe_Open) {
      CloseFd(pair.Client);
      pollfd p{pair.Served, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 5000), 1);
    }
    const std::string peer = "127.0.0.1:" + std::to_string(SockAddrGetPort(pair.Remote));
    std::string reason;
    EXPECT_FALSE(check.PeerAllowed(pair.Served, pair.Local, pair.Remote, reason));
    EXPECT_EQ(reason, c.closed ? "got already closed connection from " + peer
                               : "refused connection from " + peer + ": its owner cannot be found");
  }
}

// Another user's connection can wait to be accepted after its client's
// socket was destroyed (at once when the system's table of closing
// connections is full), and the owner's next connect can take the freed
// port. The owner's socket at the connection's ends does not make it the
// owner's: while it connects it is not connected, and once it is, the
// connection has been reset. Through the kernel and through the tables.
TEST(ChannelListener, TheOwnersSocketAtTheEndsOfAnotherConnectionIsNotItsPeer) {
  enum TSituation { os_Own, os_ConnectingAtAClosedOne, os_ConnectingAtAnOpenOne, os_ConnectedAtAResetOne };
  struct TCase {
    const char* name;
    TSituation situation;
    bool allowed;
    bool closed;
  };
  const TCase cases[] = {
      {"the owner's own connection", os_Own, true, false},
      {"the owner connects at the ends of a closed connection", os_ConnectingAtAClosedOne, false, true},
      {"the owner connects at the ends of an open connection", os_ConnectingAtAnOpenOne, false, false},
      {"the owner is connected at the ends of a reset connection", os_ConnectedAtAResetOne, false, true},
  };
  for (const bool kernel : {true, false}) {
    TChannelPeerCheck check;
    if (!kernel) check.SetPeerCheckForTests("/proc/net", static_cast<uint32_t>(geteuid()));
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(kernel ? "kernel: " : "tables: ") + c.name);
      TLoopbackPair pair(false, false), owners(false, false);
      ASSERT_GE(pair.Client, 0);
      ASSERT_GE(pair.Served, 0);
      ASSERT_GE(owners.Served, 0);
      std::unique_ptr<TPendingConnect> connecting;
      TVarSin local = pair.Local, remote = pair.Remote;
      if (c.situation == os_ConnectingAtAClosedOne) {
        CloseFd(pair.Client);
        ASSERT_TRUE(WaitReadable(pair.Served));
      }
      if (c.situation == os_ConnectingAtAClosedOne || c.situation == os_ConnectingAtAnOpenOne) {
        connecting = std::make_unique<TPendingConnect>(false, false);
        local = connecting->Local;
        remote = connecting->Remote;
      }
      if (c.situation == os_ConnectedAtAResetOne) {
        const linger reset{1, 0};
        setsockopt(pair.Client, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        CloseFd(pair.Client);
        ASSERT_TRUE(WaitReadable(pair.Served));
        local = owners.Local;
        remote = owners.Remote;
      }
      const std::string peer = "127.0.0.1:" + std::to_string(SockAddrGetPort(remote));
      std::string reason;
      EXPECT_EQ(check.PeerAllowed(pair.Served, local, remote, reason), c.allowed);
      if (!c.allowed) {
        EXPECT_EQ(reason, c.closed ? "got already closed connection from " + peer
                                   : "refused connection from " + peer + ": its owner cannot be found");
      }
      check.PeerBatchEnded();
    }
  }
}

TEST(ChannelListener, APortAlreadyTakenIsReportedAndTheOtherAddressServes) {
  TLoopbackListener taken;  // 127.0.0.1 only
  TRigOptions o;
  o.CommandPort = taken.Port();
  o.Amplitude = false;
  TChannelRig rig(o);
  ASSERT_TRUE(rig.WaitListening(1));
  ASSERT_TRUE(WaitUntil([&] { return !rig.BindingErrors().empty(); }));
  const auto errors = rig.BindingErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Command 127.0.0.1 " + taken.PortText() + ": Bind: Socket error (10048)"), std::string::npos)
      << errors[0];
  int fd = rig.Connect(true);
  ASSERT_TRUE(TChannelRig::SendLine(fd, "00h:01"));
  EXPECT_EQ(TChannelRig::Read(fd, 5), "+OK\r\n");
  CloseFd(fd);
}

TEST(ChannelListener, WithEveryAddressTakenTheClientRunsOnWithoutTheChannel) {
  TLoopbackListener taken;
  TRigOptions o;
  o.CommandPort = taken.Port();
  o.IPVersion = ipver_4;
  o.Amplitude = false;
  TChannelRig rig(o);
  ASSERT_TRUE(WaitUntil([&] { return rig.BindingErrors().size() == 1; }));
  EXPECT_FALSE(rig.Listener->Listening());
  EXPECT_FALSE(rig.Listener->ThreadIsStopped());
  EXPECT_FALSE(rig.Thread->CommandThreadIsStopped());
}

TEST(ChannelListener, ClientsThatCloseBeforeTheyAreServedDoNotStopIt) {
  TChannelRig rig;
  ASSERT_TRUE(rig.WaitListening(4));
  for (int i = 0; i < 50; ++i) {
    int fd = rig.Connect(i % 2 == 1);
    ASSERT_GE(fd, 0);
    if (i % 3 == 0) {
      const linger reset{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    }
    CloseFd(fd);
  }
  int fd = -1;
  std::string answer;
  // The last of them may still hold the command connection for a moment.
  ASSERT_TRUE(WaitUntil([&] {
    CloseFd(fd);
    fd = rig.Connect();
    if (!TChannelRig::SendLine(fd, "00h:01")) return false;
    answer = TChannelRig::Read(fd, 5);
    return answer == "+OK\r\n";
  }));
  CloseFd(fd);
  EXPECT_TRUE(rig.Listener->Listening());
}

// Child processes of another user that connect to a port over and over,
// closing each connection at once, until stopped; half of them over IPv6.
class TForeignFlood {
 public:
  TForeignFlood(int aPort, uid_t aUid, gid_t aGid, int aProcesses) {
    void* shared = mmap(nullptr, sizeof(TShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return;
    f_Shared = new (shared) TShared();
    for (int i = 0; i < aProcesses; ++i) {
      const pid_t pid = fork();
      if (pid == 0) Child(aPort, aUid, aGid, i % 2 == 1);
      if (pid > 0) f_Children.push_back(pid);
    }
  }
  ~TForeignFlood() {
    Stop();
    if (f_Shared) munmap(f_Shared, sizeof(TShared));
  }
  TForeignFlood(const TForeignFlood&) = delete;
  TForeignFlood& operator=(const TForeignFlood&) = delete;

  bool Running() const { return f_Shared && !f_Children.empty(); }
  // Connections the other user made (each accepted by the system).
  uint64_t Connects() const { return f_Shared ? f_Shared->connects.load() : 0; }
  // Children that could not become the other user.
  int Failed() const { return f_Shared ? f_Shared->failed.load() : 0; }
  // Ends the children after their current connect and reaps them.
  void Stop() {
    if (f_Shared) f_Shared->stop = true;
    for (const pid_t pid : f_Children) {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    f_Children.clear();
  }

 private:
  struct TShared {
    std::atomic<uint64_t> connects{0};
    std::atomic<int> failed{0};
    std::atomic<bool> stop{false};
  };

  // Only system calls from here: the child of a process with threads.
  [[noreturn]] void Child(int aPort, uid_t aUid, gid_t aGid, bool aIPv6) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (setgroups(0, nullptr) != 0 || setgid(aGid) != 0 || setuid(aUid) != 0) {
      f_Shared->failed.fetch_add(1);
      _exit(2);
    }
    // A connect that the full queue holds up ends, so that a stop is seen.
    while (!f_Shared->stop.load()) {
      int fd = ConnectLoopback(aPort, aIPv6, 1000);
      if (fd >= 0) f_Shared->connects.fetch_add(1);
      CloseFd(fd);
    }
    _exit(0);
  }

  TShared* f_Shared = nullptr;
  std::vector<pid_t> f_Children;
};

// One request of the owner as the console program makes it: `Ovicon dpid`
// with a configuration that names the channel's port and IP version; what
// it printed (standard error too), its exit code and how long it took.
struct TOwnerRequest {
  TRunResult Result;
  std::chrono::milliseconds Took{0};
};
TOwnerRequest OwnerRequest(const std::string& aDir, int aPort, bool aIPv6) {
  const std::string cfg = aDir + (aIPv6 ? "/owner6.cfg" : "/owner4.cfg");
  WriteWholeFile(cfg, "[Command]\nCommandEnabled=yes\nCommandPort=" + std::to_string(aPort) +
                          "\nCommandIPVersion=" + (aIPv6 ? "6" : "4") + "\n[System]\nWriteDir=" + aDir + "\n");
  const auto start = std::chrono::steady_clock::now();
  TOwnerRequest r;
  r.Result = RunProgram({"sh", "-c", std::string("exec \"$0\" -c \"$1\" dpid 2>&1"), QEV_OVICON_PATH, cfg});
  r.Took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return r;
}

// The refusals a listener's reports stand for: one a line, or the count of
// a line that sums up an interval's further ones.
uint64_t RefusalsReported(const std::vector<std::string>& aReports) {
  uint64_t total = 0;
  for (const std::string& r : aReports) {
    unsigned long long more = 0;
    if (std::sscanf(r.c_str(), "refused %llu more connection", &more) == 1)
      total += more;
    else
      ++total;
  }
  return total;
}

// Another local user floods the channel with connections: every request of
// the owner's console program succeeds while it goes on (how fast is for the
// `listen` benchmark; the limit here is far beyond what the program itself
// waits, so only a hang reaches it); a refusal costs no read of the kernel's
// tables of its own, and the log holds a count of them, not a line each. The
// report interval stands still here, so the lines in full and the one count
// do not depend on how long a busy machine takes for the whole.
TEST(ChannelListener, TheOwnerIsAnsweredWhileAnotherUserFloods) {
  if (geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root; this run is not root";
  TRigOptions o;
  o.Amplitude = false;
  const auto stillClock = std::chrono::steady_clock::now();
  o.RefusalClock = [stillClock] { return stillClock; };
  TChannelRig rig(o);
  ASSERT_TRUE(rig.WaitListening(2));
  TTestTempDir dir;
  TForeignFlood flood(rig.CommandPort, 65534, 65534, 8);
  ASSERT_TRUE(flood.Running());
  // The flood has filled the kernel's tables before the owner asks.
  ASSERT_TRUE(WaitUntil([&] { return flood.Connects() >= 3000 || flood.Failed() > 0; }, std::chrono::seconds(120)));
  ASSERT_EQ(flood.Failed(), 0);
  const std::string pid = std::to_string(getpid()) + "\n";
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const TOwnerRequest r = OwnerRequest(dir.Path(), rig.CommandPort, i % 2 == 1);
    EXPECT_EQ(r.Result.ExitCode, 0) << r.Result.Output;
    EXPECT_EQ(r.Result.Output, pid);
    EXPECT_LT(r.Took, std::chrono::seconds(150)) << "after " << flood.Connects() << " connections of the other user";
    ASSERT_TRUE(WaitUntil([&] { return !rig.Thread->HasCommandConnection(); }));
  }
  flood.Stop();
  const uint64_t connects = flood.Connects();
  EXPECT_GT(connects, 3000u);
  // Every connection of the other user is taken and refused.
  ASSERT_TRUE(WaitUntil([&] { return rig.Listener->RefusedConnections() >= connects; }))
      << rig.Listener->RefusedConnections() << " of " << connects << " refused; " << rig.CommandHandovers.load()
      << " connections handed over for 6 requests";
  const TLoopbackPeerOwnerFinder& owners = rig.Listener->PeerOwners();
  EXPECT_LE(owners.TableReads(), rig.Listener->PeerBatches());
  // The count of the interval is reported when listening stops.
  rig.Listener->StopListen();
  ASSERT_TRUE(WaitUntil([&] { return !rig.Listener->Listening(); }));
  const std::vector<std::string> reports = rig.ListenerErrors();
  EXPECT_EQ(RefusalsReported(reports), rig.Listener->RefusedConnections());
  // The first few of the interval in full, then one count for the rest.
  EXPECT_LE(reports.size(), static_cast<size_t>(LISTENER_REFUSALS_REPORTED_IN_FULL) + 1);
  EXPECT_TRUE(Contains(reports, "more connections in"));
  // Each line in full is a refusal of the other user's connection, which
  // its process may have closed already.
  for (const std::string& r : reports)
    EXPECT_TRUE(r.find("more connection") != std::string::npos ||
                r.find("belongs to another user (uid 65534)") != std::string::npos ||
                r.rfind("got already closed connection from ", 0) == 0)
        << r;
}

// Many clients at once, saying nothing, garbage, NULs or endless lines:
// the channel serves on, and every descriptor comes back.
TEST(ChannelListener, AFloodOfConnectionsAndGarbageLeaksNothing) {
  const int before = OpenDescriptorCount();
  {
    TChannelRig rig;
    ASSERT_TRUE(rig.WaitListening(4));
    const int withRig = OpenDescriptorCount();
    std::mt19937 rng(12345);
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t) {
      clients.emplace_back([&rig, t, seed = rng()] {
        std::mt19937 r(seed);
        for (int i = 0; i < 40; ++i) {
          int fd = rig.Connect((i + t) % 2 == 1, i % 5 == 0);
          if (fd < 0) continue;
          std::string junk;
          switch (i % 4) {
            case 0:
              for (int k = 0; k < 200; ++k) junk.push_back(static_cast<char>(r()));
              break;
            case 1:
              junk.assign(5000, 'A');
              break;
            case 2:
              junk = std::string("00h:01\0\0\0\r\n", 11);
              break;
            default:
              junk = "00C:00\r\n00C:00\r\n";
          }
          WriteAll(fd, junk);
          CloseFd(fd);
        }
      });
    }
    for (auto& c : clients) c.join();
    int fd = -1;
    ASSERT_TRUE(WaitUntil([&] {
      CloseFd(fd);
      fd = rig.Connect();
      return TChannelRig::SendLine(fd, "00h:01") && TChannelRig::Read(fd, 5) == "+OK\r\n";
    }));
    CloseFd(fd);
    ASSERT_TRUE(
        WaitUntil([&] { return !rig.Thread->HasCommandConnection() && !rig.Thread->HasAmplitudeConnection(); }));
    EXPECT_TRUE(WaitUntil([&] { return OpenDescriptorCount() == withRig; }))
        << OpenDescriptorCount() << " open, " << withRig << " before the flood";
    EXPECT_TRUE(rig.Listener->Listening());
  }
  EXPECT_EQ(OpenDescriptorCount(), before);
}

}  // namespace
}  // namespace qev::test
