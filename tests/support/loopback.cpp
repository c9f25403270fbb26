/*
 * Sets up loopback TCP situations for socket tests: a listener on a port the system picks, a
 * connected pair, a connect held in SYN_SENT by a full queue, and a listener run as another user
 * in a forked process. It also provides small helpers for ports, reads, writes and cleanup.
 * TNobodyListener shares one anonymous MAP_SHARED page with its child. The child fills the page
 * and publishes Ready with a release store; the parent waits for Ready and then reads the page
 * with atomic loads. Its destructor kills and reaps the child. UnusedLoopbackPort probes random
 * ports below the automatic range by binding to them.
 */
#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>

#include "tests/support/test_tools.h"
#include "tests/support/wait_until.h"

namespace qev::test {

namespace {

// Zeroing first leaves the fields that are not set (flow info, scope id, sin_zero) at zero. aLen
// is the size of the concrete address type, and port 0 lets bind choose a free port.
void FillAddr(sockaddr_storage& aAddr, socklen_t& aLen, bool aIPv6, int aPort) {
  std::memset(&aAddr, 0, sizeof(aAddr));
  if (aIPv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&aAddr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(aPort));
    a->sin6_addr = in6addr_loopback;
    aLen = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&aAddr);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(aPort));
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    aLen = sizeof(*a);
  }
}

}  // namespace

TLoopbackListener::TLoopbackListener(bool aIPv6, int aBacklog) {
  f_Fd = socket(aIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (f_Fd < 0) throw std::runtime_error("socket failed");
  sockaddr_storage addr;
  socklen_t len;
  FillAddr(addr, len, aIPv6, 0);
  if (bind(f_Fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(f_Fd, aBacklog) != 0)
    throw std::runtime_error("bind/listen failed");
  len = sizeof(addr);
  // The socket was bound to port 0, so the port the system chose can only be read back here.
  getsockname(f_Fd, reinterpret_cast<sockaddr*>(&addr), &len);
  f_Port = aIPv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                 : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

TLoopbackListener::~TLoopbackListener() { CloseFd(f_Fd); }

// Polling first means no waiting connection gives -1 after aTimeoutMs instead of blocking in
// accept. A poll error also gives -1.
int TLoopbackListener::Accept(int aTimeoutMs) {
  pollfd p{f_Fd, POLLIN, 0};
  if (poll(&p, 1, aTimeoutMs) <= 0) return -1;
  return accept4(f_Fd, nullptr, nullptr, SOCK_CLOEXEC);
}

// The backlog is 0, and each filler is non-blocking. Every filler stays open in f_Fillers, so the
// queue stays full until the destructor closes them.
TFullBacklogListener::TFullBacklogListener() : f_Listener(false, 0) {
  // Queue connections until one no longer completes: from then on every
  // further connect stays in progress.
  for (int i = 0; i < 64; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_storage addr;
    socklen_t len;
    FillAddr(addr, len, false, f_Listener.Port());
    connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
    f_Fillers.push_back(fd);
    pollfd p{fd, POLLOUT, 0};
    // No POLLOUT within 200 ms means this connect did not complete, so the queue is full. After 64
    // connects that all completed, the constructor throws.
    if (poll(&p, 1, 200) == 0) return;
  }
  throw std::runtime_error("could not fill the backlog");
}

TFullBacklogListener::~TFullBacklogListener() {
  for (int& fd : f_Fillers) CloseFd(fd);
}

int ConnectLoopback(int aPort, bool aIPv6, int aLimitMs) {
  int fd = socket(aIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (aLimitMs > 0) {
    // For example, aLimitMs 1500 gives {1 s, 500000 µs}. Zero or a negative value sets no limit.
    const timeval limit{aLimitMs / 1000, (aLimitMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  }
  sockaddr_storage addr;
  socklen_t len;
  FillAddr(addr, len, aIPv6, aPort);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    CloseFd(fd);
    return -1;
  }
  return fd;
}

namespace {

// A socket connecting from an IPv6 socket to 127.0.0.1:aPort; -1 on failure
// (and when a blocking connect fails).
int ConnectMapped(int aPort, bool aNonBlocking) {
  // IPV6_V6ONLY is turned off so that this IPv6 socket may reach the IPv4-mapped address. CloseFd
  // sets fd to -1, so a failed connect returns -1. A non-blocking EINPROGRESS counts as started.
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | (aNonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  const int off = 0;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(static_cast<uint16_t>(aPort));
  inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0 && !(aNonBlocking && errno == EINPROGRESS))
    CloseFd(fd);
  return fd;
}

// A connect to aPort that is not waited for; -1 on failure.
int StartConnect(int aPort, bool aIPv6, bool aMapped) {
  if (aMapped) return ConnectMapped(aPort, true);
  int fd = socket(aIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_storage addr;
  socklen_t len;
  FillAddr(addr, len, aIPv6, aPort);
  // EINPROGRESS is the normal result of a non-blocking connect, so only other errors close the
  // socket.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 && errno != EINPROGRESS) CloseFd(fd);
  return fd;
}

}  // namespace

// Local and Remote are filled only when accept succeeded, so a failed Client or Served leaves them
// empty.
TLoopbackPair::TLoopbackPair(bool aIPv6, bool aMapped) : listener(aIPv6) {
  Client = aMapped ? ConnectMapped(listener.Port(), false) : ConnectLoopback(listener.Port(), aIPv6);
  Served = listener.Accept();
  if (Served >= 0) {
    SocketGetLocalAddr(Served, Local);
    SocketGetPeerAddr(Served, Remote);
  }
}

// The Filler must both complete (POLLOUT) and appear in the listener's queue (POLLIN) before
// Client starts. Otherwise Client could take the only slot, and its connect would finish instead
// of hanging.
TPendingConnect::TPendingConnect(bool aIPv6, bool aMapped) : listener(aIPv6, 0) {
  // The one connection the queue holds: connected, and queued.
  Filler = StartConnect(listener.Port(), aIPv6, aMapped);
  pollfd connected{Filler, POLLOUT, 0};
  pollfd queued{listener.Fd(), POLLIN, 0};
  const int limit = static_cast<int>(kWaitDeadline.count());
  if (Filler < 0 || poll(&connected, 1, limit) != 1 || poll(&queued, 1, limit) != 1)
    throw std::runtime_error("the listener's queue could not be filled");
  // The system drops the SYN of the next one while the queue is full.
  Client = StartConnect(listener.Port(), aIPv6, aMapped);
  if (Client < 0 || TcpState(Client) != TCP_SYN_SENT) throw std::runtime_error("no connect in progress");
  sockaddr_storage addr;
  socklen_t len = sizeof(addr);
  getsockname(Client, reinterpret_cast<sockaddr*>(&addr), &len);
  // With aMapped and aIPv6 false, the socket is AF_INET6 even though the target is IPv4. So the
  // family is read from the address rather than taken from aIPv6.
  const int port = ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                                    : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  const std::string ip = aIPv6 ? "::1" : "127.0.0.1";
  const int family = aIPv6 ? AF_INET6 : AF_INET;
  // There is no served socket to ask, so both addresses are built from text: the listener's port
  // on one side, and the client's local port on the other.
  SockAddrFromText(Local, ip, listener.PortText(), family, IPPROTO_TCP, SOCK_STREAM, true);
  SockAddrFromText(Remote, ip, std::to_string(port), family, IPPROTO_TCP, SOCK_STREAM, true);
}

// Both client sockets close in the body, before the listener member is destroyed.
TPendingConnect::~TPendingConnect() {
  CloseFd(Client);
  CloseFd(Filler);
}

TLoopbackPair::~TLoopbackPair() {
  CloseFd(Client);
  CloseFd(Served);
}

namespace {

bool PortFree(int aPort) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_storage addr;
  socklen_t len;
  FillAddr(addr, len, false, aPort);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  CloseFd(fd);
  return ok;
}

}  // namespace

// The struct lives in the shared mapping, so the child's writes reach the parent. Connections and
// Bytes are only incremented by the child, with relaxed atomics.
struct TNobodyListener::TShared {
  int Port;
  int Ready;  // 1: listening on both; -1: failed (Error says why)
  long Connections;
  long Bytes;
  char Error[128];
};

// The parent waits until Ready is no longer 0. If WaitUntil gives up, Ready stays 0, and Failure
// reports that the listener did not start in time. The child never returns from this constructor:
// it either exits or loops for ever.
TNobodyListener::TNobodyListener(bool aAccept, const std::string& aAnswer) {
  void* shared = ::mmap(nullptr, sizeof(TShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) throw std::runtime_error("mmap failed");
  f_Shared = new (shared) TShared{};
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid > 0) {
    f_Pid = pid;
    WaitUntil([this] { return __atomic_load_n(&f_Shared->Ready, __ATOMIC_ACQUIRE) != 0; });
    return;
  }
  TShared& sh = *f_Shared;
  // Error is written before the release store of -1, so the parent's acquire load of Ready sees
  // the finished text. _exit skips the destructors and atexit handlers of the copied parent state.
  const auto fail = [&sh](const char* aWhat) {
    std::snprintf(sh.Error, sizeof sh.Error, "%s: %s", aWhat, std::strerror(errno));
    __atomic_store_n(&sh.Ready, -1, __ATOMIC_RELEASE);
    ::_exit(1);
  };
  // Groups, then gid, then uid: once the uid is dropped, the process can no longer change its
  // groups or gid.
  if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobodyGid, kNobodyGid, kNobodyGid) != 0 ||
      ::setresuid(kNobodyUid, kNobodyUid, kNobodyUid) != 0)
    fail("becoming nobody");
  // One port free on both addresses.
  int fds[2] = {-1, -1};
  // Up to 50 ports are tried. fds[1] is set only after fds[0] succeeded on the same port, because
  // the first failure breaks out. Each attempt first closes what the previous one left open.
  for (int attempt = 0; attempt < 50 && fds[1] < 0; ++attempt) {
    for (int& fd : fds)
      if (fd >= 0) ::close(fd), fd = -1;
    const int port = UnusedLoopbackPort();
    for (int i = 0; i < 2; ++i) {
      const bool v6 = i == 1;
      fds[i] = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int on = 1;
      if (v6) ::setsockopt(fds[i], IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
      sockaddr_storage addr;
      socklen_t len;
      FillAddr(addr, len, v6, port);
      if (::bind(fds[i], reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fds[i], 16) != 0) {
        ::close(fds[i]);
        fds[i] = -1;
        break;
      }
      sh.Port = port;
    }
  }
  if (fds[1] < 0) fail("listening on 127.0.0.1 and ::1");
  // Ready becomes 1 only once both sockets are bound and listening.
  __atomic_store_n(&sh.Ready, 1, __ATOMIC_RELEASE);
  pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
  for (;;) {
    // A failed poll, such as one interrupted by a signal, is simply retried.
    if (::poll(p, 2, -1) < 0) continue;
    for (const pollfd& q : p) {
      if (!(q.revents & POLLIN)) continue;
      __atomic_add_fetch(&sh.Connections, 1, __ATOMIC_RELAXED);
      // pause blocks until a signal arrives. From then on, further connections wait in the queue,
      // neither accepted nor counted.
      if (!aAccept) {
        ::pause();
        continue;
      }
      const int c = ::accept4(q.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // What it was sent, for as long as the client keeps sending.
      for (;;) {
        pollfd r{c, POLLIN, 0};
        // Reading stops after 300 ms without data or at end of stream. Only then is the answer
        // written, so a client that keeps sending never gets it.
        if (::poll(&r, 1, 300) <= 0) break;
        char buf[512];
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        __atomic_add_fetch(&sh.Bytes, static_cast<long>(n), __ATOMIC_RELAXED);
      }
      (void)!::write(c, aAnswer.data(), aAnswer.size());
      ::close(c);
    }
  }
}

// f_Pid is positive only in the parent. The child is killed, and waitpid is retried on EINTR so
// the child is reaped.
TNobodyListener::~TNobodyListener() {
  if (f_Pid > 0) {
    ::kill(f_Pid, SIGKILL);
    int status = 0;
    while (::waitpid(f_Pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (f_Shared) ::munmap(f_Shared, sizeof(TShared));
}

std::string TNobodyListener::Failure() const {
  switch (__atomic_load_n(&f_Shared->Ready, __ATOMIC_ACQUIRE)) {
    case 1:
      return std::string();
    case 0:
      return "the listener did not start in time";
    default:
      return "the listener could not start: " + std::string(f_Shared->Error);
  }
}

int TNobodyListener::Port() const {
  return f_Shared->Port;
}
long TNobodyListener::Connections() const {
  return __atomic_load_n(&f_Shared->Connections, __ATOMIC_RELAXED);
}
long TNobodyListener::BytesReceived() const {
  return __atomic_load_n(&f_Shared->Bytes, __ATOMIC_RELAXED);
}

// The range's low bound defaults to 32768. With low 32768, ports come from 1024 to 32767. The
// mutex guards the shared generator across threads, and mixing in the pid spreads the choices of
// parallel test processes. If the low bound is 2048 or less, or 100 probes find no free port, a
// port the system picks is used instead.
int UnusedLoopbackPort() {
  // Below the system's range of automatic ports: a socket of a test that
  // runs in parallel never gets this port by chance while a program is
  // being started on it, and no client can connect to itself on it.
  int low = 32768, high = 60999;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    // If the file does not hold two numbers, the default low bound is restored.
    if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768;
    std::fclose(f);
  }
  if (low > 2048) {
    static std::mutex lock;
    static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(getpid()));
    for (int attempt = 0; attempt < 100; ++attempt) {
      int port;
      {
        std::lock_guard<std::mutex> guard(lock);
        port = 1024 + static_cast<int>(rng() % static_cast<unsigned>(low - 1024));
      }
      if (PortFree(port)) return port;
    }
  }
  TLoopbackListener l;
  return l.Port();
}

// The deadline is fixed once, and each poll waits only for the time left. Each recv asks for no
// more than is still missing: with aCount 10 and 4 bytes read, it asks for at most 6. End of
// stream, an error or the time-out ends the loop early.
std::string ReadSome(int aFd, size_t aCount, int aTimeoutMs) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
  while (out.size() < aCount) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{aFd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[65536];
    const ssize_t n = recv(aFd, buf, std::min(sizeof(buf), aCount - out.size()), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

int TcpState(int aFd) {
  tcp_info info{};
  socklen_t len = sizeof(info);
  // TCP_INFO is Linux-specific, and tcpi_state holds values such as TCP_ESTABLISHED or
  // TCP_SYN_SENT.
  if (getsockopt(aFd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
  return info.tcpi_state;
}

bool WaitReadable(int aFd) {
  pollfd p{aFd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(kWaitDeadline.count())) == 1;
}

bool WriteAll(int aFd, const std::string& aData) {
  size_t done = 0;
  while (done < aData.size()) {
    // MSG_NOSIGNAL makes a closed peer show up as an error rather than SIGPIPE. A result of 0 also
    // counts as failure, so the loop cannot spin.
    const ssize_t n = send(aFd, aData.data() + done, aData.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Resetting to -1 makes a second call do nothing, which the destructors rely on.
void CloseFd(int& aFd) {
  if (aFd >= 0) close(aFd);
  aFd = -1;
}

std::string MakeTempDir(const std::string& aPrefix) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + aPrefix + "XXXXXX";
  // mkdtemp replaces the XXXXXX in place inside tmpl's buffer. An unset or empty TMPDIR falls back
  // to /tmp.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

void RemoveTree(const std::string& aPath) {
  std::error_code ec;
  // The error_code overload makes a failed removal silent instead of throwing.
  std::filesystem::remove_all(aPath, ec);
}

}  // namespace qev::test
