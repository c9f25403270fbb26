// The general listener: bindings, events, the hand-over of accepted
// sockets, its back-off when the system runs short, and the lookup of a
// loopback peer's owner.
#include "lib/tuq_listen_thread.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "tests/support/loopback.h"
#include "tests/support/test_tools.h"
#include "tests/support/wait_until.h"

namespace qev::test {
namespace {

TVarSin Addr(const std::string& aIP, int aPort) {
  TVarSin a;
  const int family = aIP.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  EXPECT_EQ(SockAddrFromText(a, aIP, std::to_string(aPort), family, IPPROTO_TCP, SOCK_STREAM, true), 0);
  return a;
}

// The kernel's tables, as "tcp" and "tcp6" files; the lines are the peer's
// end (local) and ours (remote) in the kernel's form.
constexpr char kHeader[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// A finder that reads only the tables of aDir, and a live accepted socket
// to stand for our end of the connections the tables describe.
struct TTablesFinder {
  explicit TTablesFinder(const std::string& aDir) : ours(false, false) { finder.UseTablesOnlyForTests(aDir); }
  TLoopbackPeerOwner Find(const TVarSin& aLocal, const TVarSin& aRemote, uint32_t& rUid) {
    finder.EndBatch();
    return finder.Find(ours.Served, aLocal, aRemote, rUid);
  }
  TLoopbackPeerOwnerFinder finder;
  TLoopbackPair ours;
};

TEST(LoopbackPeerOwner, FindsTheEntryWhoseEndsAreOursTheOtherWayRound) {
  TTestTempDir dir;
  // 127.0.0.1:40000 -> 127.0.0.1:10022 owned by 1000; our own end (10022 ->
  // 40000) is owned by 0 and must not be taken for the peer's; 40004 was
  // closed by its process (no inode, uid 0).
  WriteWholeFile(dir.File("tcp"), std::string(kHeader) +
                                      "   0: 0100007F:2726 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     "
                                      "0        0 111 1 0000000000000000 20 4 30 10 -1\n"
                                      "   1: 0100007F:9C40 0100007F:2726 01 00000000:00000000 00:00000000 00000000  "
                                      "1000        0 222 1 0000000000000000 20 4 30 10 -1\n"
                                      "   2: 0100007F:9C44 0100007F:2726 05 00000000:00000000 03:00000F9E 00000000     "
                                      "0        0 0 3 0000000000000000\n");
  // ::1:40001 -> ::1:10022 owned by 1001, in lower case; an IPv6 socket
  // that reached 127.0.0.1:10022 from port 40002 as a mapped address, owned
  // by 1002.
  WriteWholeFile(dir.File("tcp6"),
                 std::string(kHeader) +
                     "   0: 00000000000000000000000001000000:9c41 00000000000000000000000001000000:2726 01 "
                     "00000000:00000000 00:00000000 00000000  1001        0 333 1 0000000000000000 20 4 30 10 -1\n"
                     "   1: 0000000000000000FFFF00000100007F:9C42 0000000000000000FFFF00000100007F:2726 01 "
                     "00000000:00000000 00:00000000 00000000  1002        0 444 1 0000000000000000 20 4 30 10 -1\n");
  struct TCase {
    std::string ip;
    int peerPort;
    TLoopbackPeerOwner owner;
    uint32_t uid;
  };
  const TCase cases[] = {
      {"127.0.0.1", 40000, lpo_Owned, 1000}, {"::1", 40001, lpo_Owned, 1001}, {"127.0.0.1", 40002, lpo_Owned, 1002},
      {"127.0.0.1", 40003, lpo_NotFound, 0}, {"::1", 40000, lpo_NotFound, 0}, {"127.0.0.1", 40004, lpo_Closed, 0},
  };
  TTablesFinder tables(dir.Path());
  ASSERT_GE(tables.ours.Served, 0);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.ip + " " + std::to_string(c.peerPort));
    uint32_t uid = 77;
    EXPECT_EQ(tables.Find(Addr(c.ip, 10022), Addr(c.ip, c.peerPort), uid), c.owner);
    if (c.owner == lpo_Owned) {
      EXPECT_EQ(uid, c.uid);
    }
  }
}

TEST(LoopbackPeerOwner, BrokenOrMissingTablesFindNothing) {
  TTestTempDir dir;
  TTablesFinder tables(dir.Path());
  ASSERT_GE(tables.ours.Served, 0);
  uint32_t uid = 0;
  EXPECT_EQ(tables.Find(Addr("127.0.0.1", 10022), Addr("127.0.0.1", 40000), uid), lpo_NotFound);
  WriteWholeFile(dir.File("tcp"), std::string(kHeader) +
                                      "   1: 0100007F:9C40 0100007F:2726 01 00000000:00000000 00:00000000 00000000  "
                                      "12x4        0 222\n"
                                      "   2: 0100007F:9C40\n"
                                      "   3: 0100007F:9C40 0100007F:2726 0x 00000000:00000000 00:00000000 00000000  "
                                      "1000        0 223\n");
  EXPECT_EQ(tables.Find(Addr("127.0.0.1", 10022), Addr("127.0.0.1", 40000), uid), lpo_NotFound);
}

// One table line: the peer's end at 127.0.0.1:aPeerPort (in "tcp6" as a
// mapped address) and ours at 127.0.0.1:10022.
std::string PeerLine(bool aTcp6, int aPeerPort, const char* aState, uint32_t aUid, uint64_t aInode) {
  char line[256];
  const char* ip = aTcp6 ? "0000000000000000FFFF00000100007F" : "0100007F";
  std::snprintf(line, sizeof(line),
                "   0: %s:%04X %s:2726 %s 00000000:00000000 00:00000000 00000000 %5u        0 %llu 1 0 20 4 30 10 -1\n",
                ip, aPeerPort, ip, aState, aUid, static_cast<unsigned long long>(aInode));
  return line;
}

// Only a socket in a state that a connected client's end can be in is the
// peer: another socket with the peer's two ends (the owner's new connect on
// a port freed while another user's connection still waited to be
// accepted, an old connection's TIME_WAIT, ...) owns nothing of ours. Of
// several sockets with the two ends, the one connected among them counts;
// two connected ones at once are believed neither.
TEST(LoopbackPeerOwner, OnlyAConnectedSocketAtThePeersEndsIsThePeer) {
  struct TRow {
    bool tcp6;
    const char* state;
    uint32_t uid;
    uint64_t inode;
  };
  struct TCase {
    const char* name;
    std::vector<TRow> rows;
    TLoopbackPeerOwner owner;
    uint32_t uid;
  };
  const TCase cases[] = {
      {"open", {{false, "01", 1000, 5}}, lpo_Owned, 1000},
      {"closing for sending, its FIN not yet acknowledged", {{false, "04", 1000, 6}}, lpo_Owned, 1000},
      {"shut down for sending", {{false, "05", 1000, 7}}, lpo_Owned, 1000},
      {"closed, its FIN not yet acknowledged", {{false, "04", 1000, 0}}, lpo_Closed, 0},
      {"closed", {{false, "05", 0, 0}}, lpo_Closed, 0},
      {"a new connect on the freed port", {{false, "02", 0, 8}}, lpo_NotFound, 0},
      {"a connection still being opened", {{false, "03", 0, 0}}, lpo_NotFound, 0},
      {"TIME_WAIT", {{false, "06", 0, 0}}, lpo_NotFound, 0},
      {"reset and still held", {{false, "07", 0, 9}}, lpo_NotFound, 0},
      {"CLOSE_WAIT", {{false, "08", 0, 10}}, lpo_NotFound, 0},
      {"LAST_ACK", {{false, "09", 0, 11}}, lpo_NotFound, 0},
      {"listening", {{false, "0A", 0, 12}}, lpo_NotFound, 0},
      {"CLOSING", {{false, "0B", 0, 13}}, lpo_NotFound, 0},
      {"a new connect beside the closed peer", {{false, "02", 0, 14}, {false, "05", 0, 0}}, lpo_Closed, 0},
      {"an old TIME_WAIT beside the open peer", {{false, "06", 0, 0}, {false, "01", 1000, 15}}, lpo_Owned, 1000},
      {"two open ones", {{false, "01", 1000, 16}, {false, "01", 0, 17}}, lpo_NotFound, 0},
      {"the same open one read twice", {{false, "01", 1000, 18}, {false, "01", 1000, 18}}, lpo_Owned, 1000},
      {"open in both tables", {{false, "01", 1000, 19}, {true, "01", 0, 20}}, lpo_NotFound, 0},
      {"a new connect in one table, the open peer in the other",
       {{false, "02", 0, 21}, {true, "01", 1000, 22}},
       lpo_Owned,
       1000},
  };
  int peerPort = 41000;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TTestTempDir dir;
    std::string tcp = kHeader, tcp6 = kHeader;
    // Other connections of the same ports around it.
    tcp += PeerLine(false, peerPort + 1, "01", 0, 100);
    tcp6 += PeerLine(true, peerPort - 1, "02", 0, 101);
    for (const TRow& r : c.rows) (r.tcp6 ? tcp6 : tcp) += PeerLine(r.tcp6, peerPort, r.state, r.uid, r.inode);
    WriteWholeFile(dir.File("tcp"), tcp);
    WriteWholeFile(dir.File("tcp6"), tcp6);
    TTablesFinder tables(dir.Path());
    ASSERT_GE(tables.ours.Served, 0);
    uint32_t uid = 77;
    EXPECT_EQ(tables.Find(Addr("127.0.0.1", 10022), Addr("127.0.0.1", peerPort), uid), c.owner);
    if (c.owner == lpo_Owned) {
      EXPECT_EQ(uid, c.uid);
    }
    peerPort += 10;
  }
}

TEST(LoopbackPeerOwner, ARealLoopbackPeerIsOurs) {
  TTablesFinder tables("/proc/net");
  for (bool ipv6 : {false, true}) {
    TLoopbackListener listener(ipv6);
    int client = ConnectLoopback(listener.Port(), ipv6);
    ASSERT_GE(client, 0);
    int served = listener.Accept();
    ASSERT_GE(served, 0);
    TVarSin local, remote;
    ASSERT_EQ(SocketGetLocalAddr(served, local), 0);
    ASSERT_EQ(SocketGetPeerAddr(served, remote), 0);
    uint32_t uid = 12345;
    tables.finder.EndBatch();
    EXPECT_EQ(tables.finder.Find(served, local, remote, uid), lpo_Owned);
    EXPECT_EQ(uid, static_cast<uint32_t>(geteuid()));
    CloseFd(client);
    CloseFd(served);
  }
}

// The kernel is asked for the one socket with the exact address pair: the
// peer's owner over IPv4, IPv6 and from an IPv6 socket that reached an IPv4
// address; a peer that has closed its end is told apart; no table is read.
TEST(LoopbackPeerOwnerFinder, AsksTheKernelForTheExactPair) {
  TLoopbackPeerOwnerFinder finder("/nonexistent");
  const struct {
    bool ipv6, mapped;
  } cases[] = {{false, false}, {true, false}, {false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.ipv6) + std::to_string(c.mapped));
    TLoopbackPair pair(c.ipv6, c.mapped);
    ASSERT_GE(pair.Client, 0);
    ASSERT_GE(pair.Served, 0);
    uint32_t uid = 12345;
    EXPECT_EQ(finder.Find(pair.Served, pair.Local, pair.Remote, uid), lpo_Owned);
    EXPECT_EQ(uid, static_cast<uint32_t>(geteuid()));
    // The peer closes: its socket lingers without a process.
    CloseFd(pair.Client);
    EXPECT_EQ(finder.Find(pair.Served, pair.Local, pair.Remote, uid), lpo_Closed);
    finder.EndBatch();
  }
  // Reset by its peer, the socket is gone altogether: no socket has the
  // pair, and our end of it has ended.
  TLoopbackPair alive(false, false), gone(false, false);
  ASSERT_GE(alive.Served, 0);
  ASSERT_GE(gone.Client, 0);
  const linger reset{1, 0};
  setsockopt(gone.Client, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  CloseFd(gone.Client);
  ASSERT_TRUE(WaitReadable(gone.Served));
  uint32_t uid = 0;
  EXPECT_EQ(finder.Find(alive.Served, gone.Local, gone.Remote, uid), lpo_NotFound);
  EXPECT_EQ(finder.Find(gone.Served, gone.Local, gone.Remote, uid), lpo_Closed);
  EXPECT_GT(finder.KernelQueries(), 0u);
  EXPECT_EQ(finder.TableReads(), 0u);
}

// Who holds the peer's end, through the kernel and through the tables, of
// real sockets in each state a socket at the peer's two ends can be in;
// over IPv4, IPv6 and from an IPv6 socket to an IPv4 address. Only a
// connected client's end counts, and only while our own end lives: a
// socket of ours at the two ends that is not connected (a connect in
// progress, one whose server end has closed, a TIME_WAIT) is nobody's
// peer, and a connection of ours that was reset is closed whoever holds a
// socket at its ends.
TEST(LoopbackPeerOwnerFinder, OnlyAConnectedClientsEndWhileOursLivesIsThePeer) {
  enum TSituation {
    ps_Open,
    ps_ShutForSending,
    ps_Closed,
    ps_Reset,
    ps_OursResetTheirsOpen,
    ps_ConnectInProgress,
    ps_ServerEndClosed,
    ps_TimeWait,
    ps_Listening,
  };
  struct TCase {
    const char* name;
    TSituation situation;
    TLoopbackPeerOwner owner;
  };
  const TCase cases[] = {
      {"open", ps_Open, lpo_Owned},
      {"shut down for sending", ps_ShutForSending, lpo_Owned},
      {"closed", ps_Closed, lpo_Closed},
      {"reset", ps_Reset, lpo_Closed},
      {"ours reset, a connected socket at its ends", ps_OursResetTheirsOpen, lpo_Closed},
      {"a connect in progress at the ends", ps_ConnectInProgress, lpo_NotFound},
      {"the server's end closed first (CLOSE_WAIT)", ps_ServerEndClosed, lpo_NotFound},
      {"TIME_WAIT at the ends", ps_TimeWait, lpo_NotFound},
      {"a listener at the peer's port", ps_Listening, lpo_NotFound},
  };
  const struct {
    const char* name;
    bool ipv6, mapped;
  } families[] = {{"IPv4", false, false}, {"IPv6", true, false}, {"IPv6 to IPv4", false, true}};
  const uint32_t me = static_cast<uint32_t>(geteuid());
  for (const bool kernel : {true, false}) {
    for (const auto& f : families) {
      TLoopbackPeerOwnerFinder finder("/proc/net");
      if (!kernel) finder.UseTablesOnlyForTests("/proc/net");
      // A live connection: our end for the situations that have none of
      // their own alive, and the first question to the kernel.
      TLoopbackPair alive(f.ipv6, f.mapped);
      ASSERT_GE(alive.Served, 0);
      uint32_t uid = 0;
      ASSERT_EQ(finder.Find(alive.Served, alive.Local, alive.Remote, uid), lpo_Owned);
      int finds = 1;
      for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(kernel ? "kernel, " : "tables, ") + f.name + ", " + c.name);
        TLoopbackPair pair(f.ipv6, f.mapped);
        ASSERT_GE(pair.Client, 0);
        ASSERT_GE(pair.Served, 0);
        std::unique_ptr<TPendingConnect> pending;
        std::unique_ptr<TLoopbackListener> listening;
        int ours = pair.Served;
        TVarSin local = pair.Local, remote = pair.Remote;
        const linger reset{1, 0};
        switch (c.situation) {
          case ps_Open:
            break;
          case ps_ShutForSending:
            ASSERT_EQ(shutdown(pair.Client, SHUT_WR), 0);
            ASSERT_TRUE(WaitReadable(pair.Served));
            break;
          case ps_Closed:
            CloseFd(pair.Client);
            ASSERT_TRUE(WaitReadable(pair.Served));
            break;
          case ps_Reset:
          case ps_OursResetTheirsOpen:
            setsockopt(pair.Client, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
            CloseFd(pair.Client);
            ASSERT_TRUE(WaitReadable(pair.Served));
            ASSERT_EQ(TcpState(pair.Served), TCP_CLOSE);
            if (c.situation == ps_OursResetTheirsOpen) {
              local = alive.Local;
              remote = alive.Remote;
            }
            break;
          case ps_ConnectInProgress:
            pending = std::make_unique<TPendingConnect>(f.ipv6, f.mapped);
            ours = alive.Served;
            local = pending->Local;
            remote = pending->Remote;
            break;
          case ps_ServerEndClosed:
            // Our end's FIN acknowledged: the client's end is in CLOSE_WAIT.
            ASSERT_EQ(shutdown(pair.Served, SHUT_WR), 0);
            ASSERT_TRUE(WaitUntil([&] { return TcpState(pair.Served) == TCP_FIN_WAIT2; }));
            ours = alive.Served;
            break;
          case ps_TimeWait:
            // The client closes first; our end's FIN acknowledged, the
            // client's end is in TIME_WAIT.
            CloseFd(pair.Client);
            ASSERT_TRUE(WaitReadable(pair.Served));
            ASSERT_EQ(shutdown(pair.Served, SHUT_WR), 0);
            ASSERT_TRUE(WaitUntil([&] { return TcpState(pair.Served) == TCP_CLOSE; }));
            ours = alive.Served;
            break;
          case ps_Listening:
            listening = std::make_unique<TLoopbackListener>(f.ipv6);
            ASSERT_EQ(SockAddrFromText(remote, f.ipv6 ? "::1" : "127.0.0.1", listening->PortText(),
                                       f.ipv6 ? AF_INET6 : AF_INET, IPPROTO_TCP, SOCK_STREAM, true),
                      0);
            ours = alive.Served;
            break;
        }
        uid = 12345;
        finder.EndBatch();
        EXPECT_EQ(finder.Find(ours, local, remote, uid), c.owner);
        ++finds;
        if (c.owner == lpo_Owned) {
          EXPECT_EQ(uid, me);
        }
      }
      if (kernel) {
        EXPECT_EQ(finder.TableReads(), 0u);
      } else {
        EXPECT_EQ(finder.TableReads(), static_cast<uint64_t>(finds));
        EXPECT_EQ(finder.KernelQueries(), 0u);
      }
    }
  }
}

// Where the kernel cannot be asked, the tables are read once for all the
// connections of a batch, and again only for the next batch.
TEST(LoopbackPeerOwnerFinder, WithoutTheKernelTheTablesAreReadOncePerBatch) {
  TLoopbackPeerOwnerFinder finder;
  finder.UseTablesOnlyForTests("/proc/net");
  TLoopbackListener listener;
  std::vector<int> clients, served;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(ConnectLoopback(listener.Port(), false));
    served.push_back(listener.Accept());
    ASSERT_GE(served.back(), 0);
  }
  auto find = [&](int aServed) {
    TVarSin local, remote;
    EXPECT_EQ(SocketGetLocalAddr(aServed, local), 0);
    EXPECT_EQ(SocketGetPeerAddr(aServed, remote), 0);
    uint32_t uid = 12345;
    const TLoopbackPeerOwner owner = finder.Find(aServed, local, remote, uid);
    return owner == lpo_Owned && uid == static_cast<uint32_t>(geteuid());
  };
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(find(served[i])) << i;
  EXPECT_EQ(finder.TableReads(), 1u);
  finder.EndBatch();
  EXPECT_TRUE(find(served[5]));
  EXPECT_EQ(finder.TableReads(), 2u);
  EXPECT_EQ(finder.KernelQueries(), 0u);
  for (int fd : clients) CloseFd(fd);
  for (int fd : served) CloseFd(fd);
}

// Records what a listener reports.
struct TListenerLog {
  std::mutex lock;
  std::vector<std::string> errors, events;
  std::vector<std::chrono::steady_clock::time_point> errorTimes;
  std::vector<int> accepted;

  void Wire(TSocketListenerThread& aListener) {
    aListener.OnError = [this](TSocketListenerThread*, const std::string& t) {
      std::lock_guard<std::mutex> l(lock);
      errorTimes.push_back(std::chrono::steady_clock::now());
      errors.push_back(t);
    };
    aListener.OnBindingError = [this](TSocketListenerThread*, TListenerBinding* b, const std::exception& e) {
      Add(events, "error " + b->f_Address + " " + e.what());
    };
    aListener.OnStartListeningBinding = [this](TSocketListenerThread*, TListenerBinding* b) {
      Add(events, "start " + b->f_Address);
    };
    aListener.OnStopListeningBinding = [this](TSocketListenerThread*, TListenerBinding* b) {
      Add(events, "stop " + b->f_Address);
    };
    aListener.OnStartListenAll = [this](TSocketListenerThread*) { Add(events, "all started"); };
    aListener.OnStopListenAll = [this](TSocketListenerThread*) { Add(events, "all stopped"); };
  }
  TListenerAcceptPeerEvent Accept() {
    return [this](TSocket s, const std::string& remote, int remotePort, const std::string& local, int,
                  const std::string& name) {
      EXPECT_EQ(name, "Test");
      EXPECT_TRUE(remote.size() == 4 || remote.size() == 16);
      EXPECT_EQ(remote, local);
      EXPECT_GT(remotePort, 0);
      std::lock_guard<std::mutex> l(lock);
      accepted.push_back(s);
    };
  }
  void Add(std::vector<std::string>& v, const std::string& t) {
    std::lock_guard<std::mutex> l(lock);
    v.push_back(t);
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> l(lock);
    return events;
  }
  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> l(lock);
    return errors;
  }
  std::chrono::milliseconds ErrorSpan(size_t aFirst, size_t aLast) {
    std::lock_guard<std::mutex> l(lock);
    return std::chrono::duration_cast<std::chrono::milliseconds>(errorTimes.at(aLast) - errorTimes.at(aFirst));
  }
  size_t AcceptedCount() {
    std::lock_guard<std::mutex> l(lock);
    return accepted.size();
  }
  ~TListenerLog() {
    for (int fd : accepted) close(fd);
  }
};

// A client's side: who serves the connection it made, by the kernel and by
// the tables, on both loopback addresses: a listener of this user (once it
// has taken the connection, and while the connection waits in its queue),
// another user's (taking it or not), and the listener of a port alone.
TEST(LoopbackPeerOwnerFinder, AClientFindsWhoServesItsConnection) {
  const uint32_t me = static_cast<uint32_t>(geteuid());
  const bool root = me == 0;
  std::unique_ptr<TNobodyListener> theirs, theirsQueuing;
  if (root) {
    theirs = std::make_unique<TNobodyListener>(true);
    theirsQueuing = std::make_unique<TNobodyListener>(false);
    ASSERT_EQ(theirs->Failure(), "");
    ASSERT_EQ(theirsQueuing->Failure(), "");
  }
  for (const bool kernel : {true, false}) {
    for (const bool ipv6 : {false, true}) {
      SCOPED_TRACE(std::string(kernel ? "kernel" : "tables") + (ipv6 ? ", ::1" : ", 127.0.0.1"));
      TLoopbackPeerOwnerFinder finder;
      if (!kernel) finder.UseTablesOnlyForTests("/proc/net");
      const auto serving = [&](int aPort, bool& rQueued, uint32_t& rUid) {
        const int fd = ConnectLoopback(aPort, ipv6);
        EXPECT_GE(fd, 0);
        TVarSin local, remote;
        SocketGetLocalAddr(fd, local);
        SocketGetPeerAddr(fd, remote);
        // The handshake's last step may still be on its way to the listener.
        TLoopbackPeerOwner owner = lpo_NotFound;
        WaitUntil([&] { return (owner = finder.FindServer(fd, local, remote, rUid, rQueued)) != lpo_NotFound; });
        int closing = fd;
        CloseFd(closing);
        return owner;
      };
      // Ours: waiting in the queue first, then taken.
      TLoopbackListener ours(ipv6);
      uint32_t uid = 77;
      bool queued = false;
      const int fd = ConnectLoopback(ours.Port(), ipv6);
      ASSERT_GE(fd, 0);
      TVarSin local, remote;
      ASSERT_EQ(SocketGetLocalAddr(fd, local), 0);
      ASSERT_EQ(SocketGetPeerAddr(fd, remote), 0);
      EXPECT_TRUE(WaitUntil([&] { return finder.FindServer(fd, local, remote, uid, queued) == lpo_Owned; }));
      EXPECT_TRUE(queued);
      EXPECT_EQ(uid, me);
      int served = ours.Accept();
      ASSERT_GE(served, 0);
      uid = 77;
      EXPECT_EQ(finder.FindServer(fd, local, remote, uid, queued), lpo_Owned);
      EXPECT_FALSE(queued);
      EXPECT_EQ(uid, me);
      EXPECT_EQ(finder.FindListener(remote, uid), lpo_Owned);
      EXPECT_EQ(uid, me);
      // Once our end has ended, nothing is believed.
      const linger reset{1, 0};
      int closing = served;
      setsockopt(closing, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
      CloseFd(closing);
      ASSERT_TRUE(WaitReadable(fd));
      EXPECT_EQ(finder.FindServer(fd, local, remote, uid, queued), lpo_Closed);
      int own = fd;
      CloseFd(own);
      // A port nobody listens on.
      EXPECT_EQ(finder.FindListener(Addr(ipv6 ? "::1" : "127.0.0.1", UnusedLoopbackPort()), uid), lpo_NotFound);
      if (!root) continue;
      for (TNobodyListener* other : {theirs.get(), theirsQueuing.get()}) {
        SCOPED_TRACE(other == theirs.get() ? "another user's listener" : "another user's listener that takes nothing");
        uid = 77;
        const TLoopbackPeerOwner owner = serving(other->Port(), queued, uid);
        EXPECT_EQ(owner, lpo_Owned);
        EXPECT_EQ(uid, kNobodyUid);
        if (other == theirsQueuing.get()) {
          EXPECT_TRUE(queued);
        }
        uid = 77;
        EXPECT_EQ(finder.FindListener(Addr(ipv6 ? "::1" : "127.0.0.1", other->Port()), uid), lpo_Owned);
        EXPECT_EQ(uid, kNobodyUid);
      }
    }
  }
}

TEST(SocketListenerThread, ListensOnBothLoopbackAddressesAndReportsStartAndStop) {
  const int port = UnusedLoopbackPort();
  TListenerLog log;
  TSocketListenerThread listener(LISTENER_FLAG_LOG_START_STOP);
  log.Wire(listener);
  listener.AddPortForLocalhost("Test", port, ipver_46, log.Accept());
  listener.Start();
  listener.StartListen();
  ASSERT_TRUE(WaitUntil([&] { return listener.Listening(); }));
  EXPECT_THROW(listener.AddBinding2("Late", "127.0.0.1", "1", false, false, nullptr), EListenerError);
  for (bool ipv6 : {false, true}) {
    int fd = ConnectLoopback(port, ipv6);
    ASSERT_GE(fd, 0);
    CloseFd(fd);
  }
  ASSERT_TRUE(WaitUntil([&] { return log.AcceptedCount() == 2; }));
  listener.StopListen();
  ASSERT_TRUE(WaitUntil([&] { return !listener.Listening() && log.Events().size() == 6; }));
  EXPECT_EQ(log.Events(), (std::vector<std::string>{"start ::1", "start 127.0.0.1", "all started", "stop ::1",
                                                    "stop 127.0.0.1", "all stopped"}));
  EXPECT_LT(ConnectLoopback(port, false), 0);
  listener.RequestStop();
  EXPECT_TRUE(listener.Join(static_cast<uint32_t>(kWaitDeadline.count())));
  EXPECT_TRUE(listener.ThreadIsStopped());
}

TEST(SocketListenerThread, WithoutTheLogFlagBindingsAreNotReported) {
  TListenerLog log;
  TSocketListenerThread listener(0);
  log.Wire(listener);
  listener.AddPortForLocalhost("Test", UnusedLoopbackPort(), ipver_4, log.Accept());
  listener.Start();
  listener.StartListen();
  // Listening() turns true just before the thread reports the whole start.
  ASSERT_TRUE(WaitUntil([&] { return listener.Listening() && !log.Events().empty(); }));
  EXPECT_EQ(log.Events(), (std::vector<std::string>{"all started"}));
}

// Out of descriptors, accept fails as long as the shortage lasts: the
// listener reports it and waits between tries instead of spinning, and
// takes the waiting connection once descriptors are free again.
TEST(SocketListenerThread, BacksOffWhileOutOfDescriptorsAndRecovers) {
  TListenerLog log;
  TSocketListenerThread listener(0);
  listener.SetRestartBackoffForTests(std::chrono::milliseconds(10), std::chrono::milliseconds(100));
  log.Wire(listener);
  const int port = UnusedLoopbackPort();
  listener.AddPortForLocalhost("Test", port, ipver_4, log.Accept());
  listener.Start();
  listener.StartListen();
  ASSERT_TRUE(WaitUntil([&] { return listener.Listening(); }));
  // One connection served first: the accept path has run once before the
  // shortage, as in a client that has been up for a while (the sanitizers'
  // runtime also needs descriptors the first time it checks a path).
  int first = ConnectLoopback(port, false);
  ASSERT_TRUE(WaitUntil([&] { return log.AcceptedCount() == 1; }));
  CloseFd(first);

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Take every free descriptor but one, which the client's socket uses.
  std::vector<int> fillers;
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(OpenDescriptorCount() + 8);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  for (;;) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fillers.push_back(fd);
  }
  close(fillers.back());
  fillers.pop_back();
  int client = ConnectLoopback(port, false);
  // Five failed tries; spinning would make them in microseconds, the
  // back-off (10, 20, 40, 80 ms) spreads them over 150 ms at least.
  const bool failed = client >= 0 && WaitUntil([&] { return log.Errors().size() >= 5; });
  for (int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_GE(client, 0);
  ASSERT_TRUE(failed);
  EXPECT_GE(log.ErrorSpan(0, 4).count(), 100);
  EXPECT_NE(log.Errors()[0].find("accept: Socket error (10024)"), std::string::npos) << log.Errors()[0];
  EXPECT_TRUE(WaitUntil([&] { return log.AcceptedCount() == 2; }));
  EXPECT_TRUE(listener.Listening());
  CloseFd(client);
}

// A binding whose queue never runs dry holds up none of the others: the
// waiter tells only the first of several ready sockets, so a connect flood on
// "::1" kept the owner's connection to "127.0.0.1" queued for as long as the
// flood lasted. Here the first binding's queue is filled while the listener
// is held in an accept event; the connection to the second one is taken in
// the next pass, not after the first binding's whole queue.
TEST(SocketListenerThread, AFullQueueOnOneBindingHoldsUpNoOther) {
  const int busyPort = UnusedLoopbackPort();
  int quietPort = 0;
  do {
    quietPort = UnusedLoopbackPort();
  } while (quietPort == busyPort);
  std::atomic<int> busyAccepts{0};
  std::atomic<bool> hold{true};
  std::atomic<int> busyAcceptsWhenQuietServed{-1};
  TSocketListenerThread listener(0);
  listener.AddBinding2("Busy", "127.0.0.1", std::to_string(busyPort), false, false,
                       [&](TSocket s, const std::string&, int, const std::string&, int, const std::string&) {
                         close(s);
                         if (busyAccepts++ > 0) return;
                         while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                       });
  listener.AddBinding2("Quiet", "127.0.0.1", std::to_string(quietPort), false, false,
                       [&](TSocket s, const std::string&, int, const std::string&, int, const std::string&) {
                         close(s);
                         busyAcceptsWhenQuietServed = busyAccepts.load();
                       });
  listener.Start();
  listener.StartListen();
  ASSERT_TRUE(WaitUntil([&] { return listener.Listening(); }));
  int first = ConnectLoopback(busyPort, false);
  ASSERT_GE(first, 0);
  CloseFd(first);
  ASSERT_TRUE(WaitUntil([&] { return busyAccepts.load() == 1; }));
  // Four passes' worth behind the first binding, then one on the second.
  constexpr int kQueued = 4 * LISTENER_ACCEPTS_PER_PASS;
  for (int i = 0; i < kQueued; ++i) {
    int fd = ConnectLoopback(busyPort, false);
    ASSERT_GE(fd, 0) << i;
    CloseFd(fd);
  }
  int quiet = ConnectLoopback(quietPort, false);
  ASSERT_GE(quiet, 0);
  hold = false;
  ASSERT_TRUE(WaitUntil([&] { return busyAcceptsWhenQuietServed.load() >= 0 && busyAccepts.load() == kQueued + 1; }));
  EXPECT_LE(busyAcceptsWhenQuietServed.load(), 1 + LISTENER_ACCEPTS_PER_PASS);
  CloseFd(quiet);
  listener.StopListen();
  ASSERT_TRUE(WaitUntil([&] { return !listener.Listening(); }));
}

// Refuses every peer and tells it "NO".
class TRefusingListener : public TSocketListenerThread {
 public:
  TRefusingListener() : TSocketListenerThread(0) {}

 protected:
  bool PeerAllowed(TSocket, const TVarSin&, const TVarSin& aRemote, std::string& rReason) override {
    rReason = "refused port " + std::to_string(SockAddrGetPort(aRemote));
    return false;
  }
  void AnswerRefused(TSocket aSocket) override { send(aSocket, "NO", 2, MSG_NOSIGNAL); }
};

// Refusals past the first few of an interval cost a count, not a line: the
// count comes when the interval is over, and the next interval begins with
// lines again.
TEST(SocketListenerThread, RefusalsPastTheFirstFewAreReportedAsACount) {
  TListenerLog log;
  TRefusingListener listener;
  std::atomic<int64_t> elapsedMs{0};
  const auto base = std::chrono::steady_clock::now();
  listener.SetRefusalClockForTests([&] { return base + std::chrono::milliseconds(elapsedMs.load()); });
  log.Wire(listener);
  const int port = UnusedLoopbackPort();
  listener.AddPortForLocalhost("Test", port, ipver_4, log.Accept());
  listener.Start();
  listener.StartListen();
  ASSERT_TRUE(WaitUntil([&] { return listener.Listening(); }));
  auto refused = [&] {
    int fd = ConnectLoopback(port, false);
    EXPECT_EQ(ReadSome(fd, 2), "NO");
    CloseFd(fd);
  };
  for (int i = 0; i < 20; ++i) refused();
  ASSERT_TRUE(WaitUntil([&] { return listener.RefusedConnections() == 20; }));
  std::vector<std::string> errors = log.Errors();
  ASSERT_EQ(errors.size(), static_cast<size_t>(LISTENER_REFUSALS_REPORTED_IN_FULL));
  for (const std::string& e : errors) EXPECT_EQ(e.rfind("refused port ", 0), 0u) << e;
  elapsedMs += LISTENER_REFUSAL_REPORT_INTERVAL.count();
  listener.StartListen();  // wakes it
  ASSERT_TRUE(WaitUntil([&] { return log.Errors().size() == errors.size() + 1; }));
  errors = log.Errors();
  EXPECT_EQ(errors.back().rfind("refused 17 more connections in 10 s; the last: refused port ", 0), 0u)
      << errors.back();
  refused();
  ASSERT_TRUE(WaitUntil([&] { return log.Errors().size() == errors.size() + 1; }));
  EXPECT_EQ(log.Errors().back().rfind("refused port ", 0), 0u);
  EXPECT_EQ(log.AcceptedCount(), 0u);
  listener.StopListen();
  ASSERT_TRUE(WaitUntil([&] { return !listener.Listening(); }));
}

}  // namespace
}  // namespace qev::test
