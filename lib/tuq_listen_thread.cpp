#include "lib/tuq_listen_thread.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>
#include <utility>

namespace qev {

namespace {

// Errors of accept that leave the listening socket sound: the connection in
// front went away before it was taken.
bool IsGoneBeforeAccept(int aCode) {
  return aCode == WSAECONNABORTED || aCode == WSAECONNRESET || aCode == WSAENETDOWN || aCode == WSAENETUNREACH ||
         aCode == WSAEHOSTUNREACH || aCode == WSAEHOSTDOWN || aCode == SocketErrnoToCode(EPROTO);
}

// Out of descriptors or memory: waiting helps, reopening the sockets does not.
bool IsResourceShortage(int aCode) {
  return aCode == WSAEMFILE || aCode == WSAENOBUFS;
}

[[noreturn]] void RaiseStep(const char* aStep, int aCode) {
  throw EListenerError(std::string(aStep) + ": " + SocketErrorToText(aCode));
}

void SetIntOption(TSocket aSocket, int aLevel, int aName, int aValue, const char* aStep) {
  if (setsockopt(aSocket, aLevel, aName, &aValue, sizeof(aValue)) != 0) RaiseStep(aStep, SocketLastError());
}

}  // namespace

// ---------------------------------------------------------------------------
// Binding

TListenerBinding::TListenerBinding(const std::string& aName, const std::string& aAddress, const std::string& aPort,
                                   bool aIP6, bool aIP6Only, TListenerAcceptPeerEvent aOnAcceptPeer)
    : f_BindingName(aName),
      f_Address(aAddress),
      f_Port(aPort),
      f_IP6(aIP6),
      f_IP6Only(aIP6Only),
      f_OnBindingAcceptPeer(std::move(aOnAcceptPeer)) {}

TListenerBinding::~TListenerBinding() = default;

// ---------------------------------------------------------------------------
// Listener

namespace {

// An accepted connection that is not handed over: the reuse option that the
// general close sets first only matters to a socket that was bound, and in a
// flood of connections every system call counts.
void CloseAccepted(TSocket& aSocket) noexcept {
  if (aSocket == INVALID_SOCKET) return;
  ::close(aSocket);
  aSocket = INVALID_SOCKET;
}

}  // namespace

// One accepted connection while its batch is decided; owns the socket until
// it is handed over or closed.
struct TSocketListenerThread::TAcceptedPeer {
  enum TState { ap_Serve, ap_Refuse, ap_Invalid, ap_Failed };

  explicit TAcceptedPeer(TSocket aSocket) : Socket(aSocket) {}
  TAcceptedPeer(TAcceptedPeer&& aOther) noexcept
      : Socket(std::exchange(aOther.Socket, INVALID_SOCKET)),
        Local(aOther.Local),
        Remote(aOther.Remote),
        State(aOther.State),
        Reason(std::move(aOther.Reason)) {}
  TAcceptedPeer& operator=(TAcceptedPeer&&) = delete;
  ~TAcceptedPeer() { CloseAccepted(Socket); }

  TSocket Socket;
  TVarSin Local, Remote;
  TState State = ap_Failed;
  std::string Reason;
};

TSocketListenerThread::TSocketListenerThread(uint32_t aListenerFlags)
    : f_Waiter(std::make_unique<TWaiter2Socket>(60)), f_ListenerFlags(aListenerFlags) {}

TSocketListenerThread::~TSocketListenerThread() {
  f_Worker.StopAndJoin();
  for (TListenerBinding* b : f_WorkBindings) CloseBinding(*b);
  f_WorkBindings.clear();
}

void TSocketListenerThread::AddBinding1(std::unique_ptr<TListenerBinding> aBinding) {
  if (f_Started.load()) throw EListenerError("Already listening");
  std::lock_guard<std::mutex> lock(f_BindingsLock);
  f_RegisteredBindings.push_back(std::move(aBinding));
}

void TSocketListenerThread::AddBinding2(const std::string& aName, const std::string& aAddress, const std::string& aPort,
                                        bool aIP6, bool aIP6Only, TListenerAcceptPeerEvent aOnAcceptPeer) {
  AddBinding1(std::make_unique<TListenerBinding>(aName, aAddress, aPort, aIP6, aIP6Only, std::move(aOnAcceptPeer)));
}

void TSocketListenerThread::AddPortForLocalhost(const std::string& aName, int aPort, TListenerIPVersions aVersions,
                                                TListenerAcceptPeerEvent aOnAcceptPeer) {
  const std::string port = std::to_string(aPort);
  if (aVersions == ipver_46 || aVersions == ipver_6) AddBinding2(aName, "::1", port, true, true, aOnAcceptPeer);
  if (aVersions == ipver_46 || aVersions == ipver_4) AddBinding2(aName, "127.0.0.1", port, false, false, aOnAcceptPeer);
}

void TSocketListenerThread::AddPortForAny(const std::string& aName, int aPort, TListenerIPVersions aVersions,
                                          TListenerAcceptPeerEvent aOnAcceptPeer) {
  const std::string port = std::to_string(aPort);
  if (aVersions == ipver_46 || aVersions == ipver_6) AddBinding2(aName, "::0", port, true, true, aOnAcceptPeer);
  if (aVersions == ipver_46 || aVersions == ipver_4) AddBinding2(aName, "0.0.0.0", port, false, false, aOnAcceptPeer);
}

void TSocketListenerThread::SetRestartBackoffForTests(std::chrono::milliseconds aFirst,
                                                      std::chrono::milliseconds aMax) {
  f_BackoffFirst = aFirst;
  f_BackoffMax = aMax;
}

void TSocketListenerThread::SetRefusalClockForTests(std::function<std::chrono::steady_clock::time_point()> aClock) {
  f_RefusalClock = std::move(aClock);
}

std::chrono::steady_clock::time_point TSocketListenerThread::RefusalClock() const {
  return f_RefusalClock ? f_RefusalClock() : std::chrono::steady_clock::now();
}

void TSocketListenerThread::StartListen() {
  f_ToStart = true;
  f_Waiter->SetInterrupt();
}

void TSocketListenerThread::StopListen() {
  f_ToStart = false;
  f_Waiter->SetInterrupt();
}

bool TSocketListenerThread::PeerAllowed(TSocket /*aSocket*/, const TVarSin& /*aLocal*/, const TVarSin& /*aRemote*/,
                                        std::string& /*rReason*/) {
  return true;
}

void TSocketListenerThread::AnswerRefused(TSocket /*aSocket*/) {}

void TSocketListenerThread::ReportError(const std::string& aText) {
  if (OnError) OnError(this, aText);
}

void TSocketListenerThread::ReportRefusal(const std::string& aReason) {
  ++f_RefusedTotal;
  // Another user can make connections as fast as the system takes them:
  // past the first few of an interval, a refusal costs a count, not a line.
  if (f_RefusalsInInterval == 0) f_RefusalIntervalEnd = RefusalClock() + LISTENER_REFUSAL_REPORT_INTERVAL;
  ++f_RefusalsInInterval;
  if (f_RefusalsInInterval <= static_cast<uint64_t>(LISTENER_REFUSALS_REPORTED_IN_FULL)) {
    ReportError(aReason);
    return;
  }
  f_LastRefusal = aReason;
}

void TSocketListenerThread::ReportRefusalCount(bool aNow) {
  if (f_RefusalsInInterval == 0) return;
  const auto now = RefusalClock();
  if (!aNow && now < f_RefusalIntervalEnd) return;
  const uint64_t inFull = LISTENER_REFUSALS_REPORTED_IN_FULL;
  const uint64_t more = f_RefusalsInInterval > inFull ? f_RefusalsInInterval - inFull : 0;
  const auto started = f_RefusalIntervalEnd - LISTENER_REFUSAL_REPORT_INTERVAL;
  const auto seconds = std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(now - started).count());
  f_RefusalsInInterval = 0;
  const std::string last = std::move(f_LastRefusal);
  f_LastRefusal.clear();
  if (more == 0) return;
  ReportError("refused " + std::to_string(more) + " more connection" + (more == 1 ? "" : "s") + " in " +
              std::to_string(seconds) + " s; the last: " + last);
}

std::chrono::milliseconds TSocketListenerThread::NextBackoff() {
  f_Backoff = f_Backoff.count() == 0 ? f_BackoffFirst : std::min(f_Backoff * 2, f_BackoffMax);
  return f_Backoff;
}

void TSocketListenerThread::Execute() {
  while (!f_Worker.StopRequested()) {
    try {
      Pass();
    } catch (const std::exception& e) {
      try {
        ReportError(e.what());
      } catch (...) {
        // The report failed too; the restart below still happens.
      }
      f_ToStart = false;
      f_NeedRestart = true;
    }
  }
  try {
    if (f_Started.load()) StopListening();
  } catch (...) {
    // The sockets are closed whatever the events did.
  }
  for (TListenerBinding* b : f_WorkBindings) CloseBinding(*b);
  f_WorkBindings.clear();
  if (OnThreadExecuteStopped) OnThreadExecuteStopped(this);
}

void TSocketListenerThread::Pass() {
  const auto now = std::chrono::steady_clock::now();
  if (!f_Started.load()) {
    if (f_NeedRestart) {
      f_NeedRestart = false;
      f_ToStart = true;
      f_RestartAt = now + NextBackoff();
    }
    if (!f_ToStart.load()) {
      f_Waiter->WaitFor(WAITER_INFINITE);
      return;
    }
    if (now < f_RestartAt) {
      // Back off before opening the sockets again, so a failure that
      // persists cannot make the thread spin.
      const auto rest = std::chrono::ceil<std::chrono::milliseconds>(f_RestartAt - now).count();
      f_Waiter->WaitFor(static_cast<TTuqTick32>(std::max<int64_t>(rest, 1)));
      return;
    }
    StartListening();
    return;
  }
  if (!f_ToStart.load() || f_NeedRestart) {
    StopListening();
    return;
  }
  WaitForConnections();
}

void TSocketListenerThread::StartListening() {
  const bool restarting = f_RestartAt != std::chrono::steady_clock::time_point();
  f_RestartAt = std::chrono::steady_clock::time_point();
  // Left over when an earlier start was cut short.
  for (TListenerBinding* b : f_WorkBindings) CloseBinding(*b);
  f_WorkBindings.clear();
  std::vector<TListenerBinding*> registered;
  {
    std::lock_guard<std::mutex> lock(f_BindingsLock);
    for (const auto& b : f_RegisteredBindings) registered.push_back(b.get());
  }
  for (TListenerBinding* b : registered) {
    try {
      OpenBinding(*b);
    } catch (const std::exception& e) {
      CloseBinding(*b);
      if (OnBindingError) OnBindingError(this, b, e);
      continue;
    }
    f_WorkBindings.push_back(b);
    if ((f_ListenerFlags & LISTENER_FLAG_LOG_START_STOP) && !NoStartStopEvents && OnStartListeningBinding)
      OnStartListeningBinding(this, b);
  }
  for (TListenerBinding* b : f_WorkBindings) {
    b->WaiterResource = f_Waiter->RegisterResource(b, b->ListenedSocket->Socket());
    b->WaiterFlag = false;
    f_Waiter->SetWaitMode(b->WaiterResource, WAITER_FLAG_ACCEPT);
  }
  f_AcceptPausedUntil = std::chrono::steady_clock::time_point();
  if (!f_WorkBindings.empty()) {
    f_Started = true;
    if (OnStartListenAll) OnStartListenAll(this);
  } else if (restarting) {
    // What made the restart necessary may also have made the bindings
    // fail for now: try again later rather than fall silent.
    f_NeedRestart = true;
  } else {
    f_ToStart = false;
  }
}

void TSocketListenerThread::OpenBinding(TListenerBinding& aBinding) {
  aBinding.ListenedSocket = std::make_unique<TTCPBlockSocket>();
  TTCPBlockSocket& sock = *aBinding.ListenedSocket;
  sock.FRaiseExcept = true;
  sock.SetFamily(aBinding.f_IP6 ? SF_IP6 : SF_IP4);
  sock.CreateSocket();
  const TSocket s = sock.Socket();
  if (aBinding.f_IP6 && aBinding.f_IP6Only) SetIntOption(s, IPPROTO_IPV6, IPV6_V6ONLY, 1, "IPv6 only");
  if (const int rc = SocketSetNonBlocking(s, true)) RaiseStep("Setting nonblocking mode", rc);
  SetIntOption(s, SOL_SOCKET, SO_REUSEADDR, 1, "Reuse");
  try {
    sock.Bind(aBinding.f_Address, aBinding.f_Port);
  } catch (const EBlockSocketError& e) {
    RaiseStep("Bind", e.FErrorCode);
  }
  const linger off{0, 0};
  if (setsockopt(s, SOL_SOCKET, SO_LINGER, &off, sizeof(off)) != 0) RaiseStep("Linger", SocketLastError());
  SetIntOption(s, SOL_SOCKET, SO_REUSEADDR, 1, "Reuse");
  try {
    sock.Listen(f_MaxWaitConn);
  } catch (const EBlockSocketError& e) {
    RaiseStep("Listen", e.FErrorCode);
  }
  // Accept failures are read from the result, not raised.
  sock.FRaiseExcept = false;
}

void TSocketListenerThread::CloseBinding(TListenerBinding& aBinding) noexcept {
  if (aBinding.WaiterResource) {
    try {
      f_Waiter->UnregisterResource(aBinding.WaiterResource);
    } catch (...) {
      // Only refused during a wait, which never runs here.
    }
    aBinding.WaiterResource = nullptr;
  }
  aBinding.WaiterFlag = false;
  aBinding.ListenedSocket.reset();
}

void TSocketListenerThread::StopListening() {
  try {
    ReportRefusalCount(true);
  } catch (...) {
    // The sockets are closed whatever the report did.
  }
  const std::vector<TListenerBinding*> working = std::move(f_WorkBindings);
  f_WorkBindings.clear();
  for (TListenerBinding* b : working) {
    CloseBinding(*b);
    if ((f_ListenerFlags & LISTENER_FLAG_LOG_START_STOP) && !NoStartStopEvents && OnStopListeningBinding)
      OnStopListeningBinding(this, b);
  }
  f_Started = false;
  if (!f_NeedRestart && OnStopListenAll) OnStopListenAll(this);
}

void TSocketListenerThread::WaitForConnections() {
  const auto now = std::chrono::steady_clock::now();
  const bool paused = now < f_AcceptPausedUntil;
  for (TListenerBinding* b : f_WorkBindings)
    f_Waiter->SetWaitMode(b->WaiterResource, paused ? uint8_t{0} : WAITER_FLAG_ACCEPT);
  TWaiter2WaitParams params;
  params.w2wp_IterHandler = [](TWaiter2HandlerParams& aParams) {
    static_cast<TListenerBinding*>(aParams.w2hp_Resource->wtr_Context)->WaiterFlag = true;
  };
  params.w2wp_TimeoutTicks = WAITER_MAX_TIMEOUT;
  if (paused) {
    const auto rest = std::chrono::ceil<std::chrono::milliseconds>(f_AcceptPausedUntil - now).count();
    params.w2wp_TimeoutTicks = static_cast<TTuqTick32>(std::max<int64_t>(rest, 1));
  }
  if (f_RefusalsInInterval > static_cast<uint64_t>(LISTENER_REFUSALS_REPORTED_IN_FULL)) {
    // The count of the refusals is due when the interval ends.
    const auto rest = std::chrono::ceil<std::chrono::milliseconds>(f_RefusalIntervalEnd - RefusalClock()).count();
    params.w2wp_TimeoutTicks =
        std::min(params.w2wp_TimeoutTicks, static_cast<TTuqTick32>(std::clamp<int64_t>(rest, 1, WAITER_MAX_TIMEOUT)));
  }
  const TWaiterResult result = f_Waiter->WaitForHandler(params);
  if (result == wr_Error) {
    ReportError("wait: " + SocketErrorToText(f_Waiter->LastWaitErrorCode()));
    f_NeedRestart = true;
    return;
  }
  // The waiter tells only the first ready socket of a wait: a binding whose
  // queue never runs dry (another user's connect flood on "::1") would keep
  // every binding after it waiting, the owner's connection in its full queue
  // with it. So each binding takes its turn after a wake-up; one with nothing
  // waiting costs an accept that finds nothing.
  if (result == wr_Descriptor)
    for (TListenerBinding* b : f_WorkBindings) b->WaiterFlag = true;
  for (TListenerBinding* b : f_WorkBindings) {
    if (!b->WaiterFlag) continue;
    b->WaiterFlag = false;
    std::vector<TAcceptedPeer> batch;
    for (int i = 0; i < LISTENER_ACCEPTS_PER_PASS && !f_Worker.StopRequested(); ++i)
      if (!AcceptOne(*b, batch)) break;
    ServeBatch(*b, batch);
    if (f_NeedRestart || std::chrono::steady_clock::now() < f_AcceptPausedUntil) break;
  }
  ReportRefusalCount(false);
}

bool TSocketListenerThread::AcceptOne(TListenerBinding& aBinding, std::vector<TAcceptedPeer>& rBatch) {
  TTCPBlockSocket& sock = *aBinding.ListenedSocket;
  const TSocket s = sock.Accept();
  const int code = sock.LastError();
  if (s != INVALID_SOCKET) {
    f_Backoff = std::chrono::milliseconds(0);
    rBatch.emplace_back(s);
    // The accept gave the peer's address: no further call for it.
    rBatch.back().Remote = sock.RemoteSin();
    return true;
  }
  if (code == 0 || code == WSAEWOULDBLOCK) return false;
  if (IsGoneBeforeAccept(code)) {
    ReportRefusal("accept: got already closed connection: " + SocketErrorToText(code));
    return true;
  }
  ReportError("accept: " + SocketErrorToText(code));
  if (IsResourceShortage(code)) {
    // The connection stays queued; accepting again at once would only
    // fail again.
    f_AcceptPausedUntil = std::chrono::steady_clock::now() + NextBackoff();
  } else {
    f_NeedRestart = true;
  }
  return false;
}

namespace {

// A listening address that stands for every address of its family: the
// local end of a connection accepted on it must be asked for.
bool IsWildcard(const TVarSin& aAddr) {
  if (aAddr.Family() == AF_INET) return aAddr.sin.sin_addr.s_addr == htonl(INADDR_ANY);
  if (aAddr.Family() == AF_INET6) return IN6_IS_ADDR_UNSPECIFIED(&aAddr.sin6.sin6_addr);
  return true;
}

}  // namespace

// Each system call counts in a flood of connections: the local end of a
// binding on one address is that address, and the peer's was given by the
// accept; only what is not known is asked for.
void TSocketListenerThread::Decide(const TListenerBinding& aBinding, TAcceptedPeer& aPeer) {
  const TVarSin& bound = aBinding.ListenedSocket->LocalSin();
  if (!IsWildcard(bound)) {
    aPeer.Local = bound;
  } else if (const int rc = SocketGetLocalAddr(aPeer.Socket, aPeer.Local)) {
    aPeer.State = TAcceptedPeer::ap_Failed;
    aPeer.Reason = "getsockname: " + SocketErrorToText(rc);
    return;
  }
  const int family = aPeer.Remote.Family();
  if (family != AF_INET && family != AF_INET6) {
    if (const int rc = SocketGetPeerAddr(aPeer.Socket, aPeer.Remote)) {
      aPeer.State = TAcceptedPeer::ap_Failed;
      aPeer.Reason = "getpeername: " + SocketErrorToText(rc);
      return;
    }
  }
  const TVarSin& remote = aPeer.Remote;
  const bool valid = (remote.Family() == AF_INET || remote.Family() == AF_INET6) && SockAddrGetPort(remote) >= 1;
  if (!valid) {
    aPeer.State = TAcceptedPeer::ap_Invalid;
    return;
  }
  aPeer.State = PeerAllowed(aPeer.Socket, aPeer.Local, remote, aPeer.Reason) ? TAcceptedPeer::ap_Serve
                                                                              : TAcceptedPeer::ap_Refuse;
}

void TSocketListenerThread::ServeBatch(TListenerBinding& aBinding, std::vector<TAcceptedPeer>& aBatch) {
  if (aBatch.empty()) return;
  {
    // Whatever the decisions raise, what was learnt for this batch is not
    // taken for the next one.
    struct TBatchEnd {
      TSocketListenerThread* self;
      ~TBatchEnd() {
        ++self->f_Batches;
        try {
          self->PeerBatchEnded();
        } catch (...) {
          // Nothing to report it to here; the next batch starts afresh.
        }
      }
    } end{this};
    for (TAcceptedPeer& peer : aBatch) Decide(aBinding, peer);
  }
  // The peers that may be served first: refusing the others never delays them.
  for (TAcceptedPeer& peer : aBatch) {
    if (peer.State != TAcceptedPeer::ap_Serve) continue;
    TSocket s = std::exchange(peer.Socket, INVALID_SOCKET);
    if (!aBinding.f_OnBindingAcceptPeer) {
      SocketCloseAndInvalidate(s);
      continue;
    }
    aBinding.f_OnBindingAcceptPeer(s, SockAddrToRawIP(peer.Remote, false), SockAddrGetPort(peer.Remote),
                                   SockAddrToRawIP(peer.Local, false), SockAddrGetPort(peer.Local),
                                   aBinding.f_BindingName);
  }
  for (TAcceptedPeer& peer : aBatch) {
    if (peer.Socket == INVALID_SOCKET) continue;
    if (peer.State == TAcceptedPeer::ap_Refuse) AnswerRefused(peer.Socket);
    CloseAccepted(peer.Socket);
    if (peer.State == TAcceptedPeer::ap_Invalid) {
      if (OnInvalidPeer) OnInvalidPeer();
    } else {
      ReportRefusal(peer.Reason);
    }
  }
}

// ---------------------------------------------------------------------------
// Owner of a loopback peer

namespace {

// The kernel's text of an address in its TCP tables: each 32-bit word of the
// address as it lies in memory, in hex, then ":" and the port in hex.
std::string ProcNetText(const uint8_t* aBytes, size_t aLen, uint16_t aPort) {
  std::string out;
  char buf[16];
  for (size_t i = 0; i + 4 <= aLen; i += 4) {
    uint32_t word;
    std::memcpy(&word, aBytes + i, 4);
    std::snprintf(buf, sizeof(buf), "%08X", word);
    out += buf;
  }
  std::snprintf(buf, sizeof(buf), ":%04X", aPort);
  return out + buf;
}

struct TProcNetKey {
  std::string file;
  std::string local;   // the peer's end
  std::string remote;  // our end
};

// IPv4 addresses may show in "tcp" or, taken by an IPv6 socket, as mapped
// addresses in "tcp6".
void AddKeys(const TVarSin& aPeer, const TVarSin& aOurs, std::vector<TProcNetKey>& rKeys) {
  auto v4 = [](const TVarSin& a, uint8_t(&b)[4]) {
    if (a.Family() == AF_INET) {
      std::memcpy(b, &a.sin.sin_addr, 4);
      return true;
    }
    if (a.Family() == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&a.sin6.sin6_addr)) {
      std::memcpy(b, reinterpret_cast<const uint8_t*>(&a.sin6.sin6_addr) + 12, 4);
      return true;
    }
    return false;
  };
  const auto peerPort = static_cast<uint16_t>(SockAddrGetPort(aPeer));
  const auto ourPort = static_cast<uint16_t>(SockAddrGetPort(aOurs));
  uint8_t p4[4], o4[4];
  if (v4(aPeer, p4) && v4(aOurs, o4)) {
    rKeys.push_back({"tcp", ProcNetText(p4, 4, peerPort), ProcNetText(o4, 4, ourPort)});
    uint8_t p6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, o6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    std::memcpy(p6 + 12, p4, 4);
    std::memcpy(o6 + 12, o4, 4);
    rKeys.push_back({"tcp6", ProcNetText(p6, 16, peerPort), ProcNetText(o6, 16, ourPort)});
  } else if (aPeer.Family() == AF_INET6 && aOurs.Family() == AF_INET6) {
    rKeys.push_back({"tcp6", ProcNetText(reinterpret_cast<const uint8_t*>(&aPeer.sin6.sin6_addr), 16, peerPort),
                     ProcNetText(reinterpret_cast<const uint8_t*>(&aOurs.sin6.sin6_addr), 16, ourPort)});
  }
}

std::string UpperText(std::string aText) {
  for (char& c : aText) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return aText;
}

}  // namespace

// One socket found with the peer's two ends: its state (the kernel's
// numbers), its inode (0 once its process has closed it, or before one has
// accepted it) and its owner.
struct TLoopbackSocketEnd {
  int state = 0;
  uint64_t inode = 0;
  bool uidValid = false;
  uint32_t uid = 0;
};

namespace {

// The states of a client's end whose connection our accepted end, never
// shut down by us, still holds: open, or closed (or shut down) for sending,
// its FIN on the way or acknowledged. CLOSE_WAIT, LAST_ACK, CLOSING and
// TIME_WAIT follow a FIN from the server's end, which ours never sent;
// SYN_SENT and SYN_RECV are not connected yet, LISTEN and CLOSE not at all.
bool IsConnectedPeerState(int aState) {
  return aState == TCP_ESTABLISHED || aState == TCP_FIN_WAIT1 || aState == TCP_FIN_WAIT2;
}

// Who holds the peer's end, from every socket found with its two ends: the
// one connected socket among them. Two connected ones at once cannot both be
// the peer (a table read while it changed); neither is believed.
TLoopbackPeerOwner JudgePeerEnds(const std::vector<TLoopbackSocketEnd>& aFound, uint32_t& rUid) {
  const TLoopbackSocketEnd* peer = nullptr;
  for (const TLoopbackSocketEnd& e : aFound) {
    if (!IsConnectedPeerState(e.state)) continue;
    // The same open socket read twice is one.
    if (peer && !(e.inode != 0 && e.inode == peer->inode && e.uid == peer->uid)) return lpo_NotFound;
    peer = &e;
  }
  if (!peer) return lpo_NotFound;
  // A socket its process has closed has no inode any more, and its uid no
  // longer tells who made it.
  if (peer->inode == 0) return lpo_Closed;
  if (!peer->uidValid) return lpo_NotFound;
  rUid = peer->uid;
  return lpo_Owned;
}

// Who holds the listeners found at one address: one owner, whose sockets
// are held by a process (several only where they share the port, which the
// system allows only to sockets of one user).
TLoopbackPeerOwner JudgeListeners(const std::vector<TLoopbackSocketEnd>& aFound, uint32_t& rUid) {
  if (aFound.empty()) return lpo_NotFound;
  for (const TLoopbackSocketEnd& e : aFound)
    if (e.state != TCP_LISTEN || e.inode == 0 || !e.uidValid || e.uid != aFound.front().uid) return lpo_NotFound;
  rUid = aFound.front().uid;
  return lpo_Owned;
}

// The server's end of a connection this process made, once found: accepted
// by a process (its socket's owner), or waiting in the listener's queue
// (held by no process yet, whose owner its uid may not tell).
TLoopbackPeerOwner JudgeServerEnd(const TLoopbackSocketEnd& aEnd, uint32_t& rUid, bool& rQueued) {
  rQueued = false;
  if (!IsConnectedPeerState(aEnd.state)) return lpo_NotFound;
  if (aEnd.inode == 0) {
    rQueued = true;
    return lpo_NotFound;
  }
  if (!aEnd.uidValid) return lpo_NotFound;
  rUid = aEnd.uid;
  return lpo_Owned;
}

// Our accepted end is still a live connection: open, or its peer has closed
// for sending. A reset one is closed.
bool OurEndIsLive(TSocket aOurs) {
  tcp_info info{};
  socklen_t len = sizeof(info);
  if (getsockopt(aOurs, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || len < sizeof(info.tcpi_state)) return false;
  return info.tcpi_state == TCP_ESTABLISHED || info.tcpi_state == TCP_CLOSE_WAIT;
}

}  // namespace

// The kernel's "tcp" and "tcp6" tables as read once: the entries by their two ends.
class TProcNetTcpTables {
 public:
  // A table that cannot be read is empty.
  explicit TProcNetTcpTables(const std::string& aProcNetDir) {
    Read(aProcNetDir + "/tcp", f_Entries[0], f_Listeners[0]);
    Read(aProcNetDir + "/tcp6", f_Entries[1], f_Listeners[1]);
  }

  // Every entry with the peer's two ends, in both tables: an IPv4 peer may
  // be an IPv6 socket.
  TLoopbackPeerOwner Find(const TVarSin& aLocal, const TVarSin& aRemote, uint32_t& rUid) const {
    return JudgePeerEnds(Ends(aLocal, aRemote), rUid);
  }
  std::vector<TLoopbackSocketEnd> Ends(const TVarSin& aLocal, const TVarSin& aRemote) const {
    std::vector<TProcNetKey> keys;
    AddKeys(aRemote, aLocal, keys);
    std::vector<TLoopbackSocketEnd> found;
    for (const TProcNetKey& key : keys) {
      const auto& entries = f_Entries[key.file == "tcp" ? 0 : 1];
      const auto range = entries.equal_range(key.local + ' ' + key.remote);
      for (auto at = range.first; at != range.second; ++at) found.push_back(at->second);
    }
    return found;
  }

  // The listeners that take connections to aAddress: those bound to it
  // exactly (an IPv4 one also as an IPv6 socket's mapped address), else
  // those bound to every address of its kind (an IPv6 one may take IPv4).
  std::vector<TLoopbackSocketEnd> Listeners(const TVarSin& aAddress) const {
    TVarSin any;  // all zero
    any.sa.sa_family = static_cast<sa_family_t>(aAddress.Family());
    if (aAddress.Family() == AF_INET) any.sin.sin_port = aAddress.sin.sin_port;
    if (aAddress.Family() == AF_INET6) any.sin6.sin6_port = aAddress.sin6.sin6_port;
    std::vector<TProcNetKey> exact, wild;
    AddKeys(aAddress, aAddress, exact);
    AddKeys(any, any, wild);
    if (aAddress.Family() == AF_INET) {
      TVarSin any6;
      any6.sa.sa_family = AF_INET6;
      any6.sin6.sin6_port = aAddress.sin.sin_port;
      AddKeys(any6, any6, wild);
    }
    for (const std::vector<TProcNetKey>* keys : {&exact, &wild}) {
      std::vector<TLoopbackSocketEnd> found;
      for (const TProcNetKey& key : *keys) {
        const auto range = f_Listeners[key.file == "tcp" ? 0 : 1].equal_range(key.local);
        for (auto at = range.first; at != range.second; ++at) found.push_back(at->second);
      }
      if (!found.empty()) return found;
    }
    return {};
  }

 private:
  static bool ParseNumber(const std::string& aText, int aBase, uint64_t aMax, uint64_t& rValue) {
    if (aText.empty() || aText.size() > 20) return false;
    for (char c : aText)
      if (!(aBase == 16 ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c))))
        return false;
    errno = 0;
    const unsigned long long value = std::strtoull(aText.c_str(), nullptr, aBase);
    if (errno != 0 || value > aMax) return false;
    rValue = value;
    return true;
  }

  static void Read(const std::string& aFile, std::unordered_multimap<std::string, TLoopbackSocketEnd>& rEntries,
                   std::unordered_multimap<std::string, TLoopbackSocketEnd>& rListeners) {
    std::ifstream in(aFile);
    if (!in) return;
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
      if (!(fields >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
      TLoopbackSocketEnd e;
      uint64_t state = 0, value = 0;
      // An entry whose state or inode cannot be read tells nothing.
      if (!ParseNumber(st, 16, 0xFF, state) || !ParseNumber(inode, 10, UINT64_MAX, e.inode)) continue;
      e.state = static_cast<int>(state);
      e.uidValid = ParseNumber(uid, 10, UINT32_MAX, value);
      e.uid = static_cast<uint32_t>(value);
      if (e.state == TCP_LISTEN)
        rListeners.emplace(UpperText(local), e);
      else
        rEntries.emplace(UpperText(local) + ' ' + UpperText(remote), e);
    }
  }

  std::unordered_multimap<std::string, TLoopbackSocketEnd> f_Entries[2];
  // By the address they listen on.
  std::unordered_multimap<std::string, TLoopbackSocketEnd> f_Listeners[2];
};

// ---------------------------------------------------------------------------
// Owner of a loopback peer, cheaply

namespace {

enum TDiagAnswer { da_Found, da_NotFound, da_Failed };

// How long the kernel may take to answer.
constexpr int kDiagAnswerMs = 1000;

// Copies the address of aAddr in the kernel's form of the diagnostics.
void DiagAddress(const TVarSin& aAddr, __be32 (&rOut)[4]) {
  std::memset(rOut, 0, sizeof(rOut));
  if (aAddr.Family() == AF_INET)
    std::memcpy(rOut, &aAddr.sin.sin_addr, 4);
  else
    std::memcpy(rOut, &aAddr.sin6.sin6_addr, 16);
}

// Asks the kernel for the TCP socket whose local end is aEnd and whose
// remote end is aOther (the first one it finds: its state, inode and owner).
// With aListener, aOther is no address (all zero) and only the listener
// that takes connections to aEnd counts, as the kernel finds it for one.
TDiagAnswer AskSocketDiag(int aNetlink, uint32_t aSequence, const TVarSin& aEnd, const TVarSin& aOther,
                          TLoopbackSocketEnd& rFound, bool aListener = false) {
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } request{};
  request.nlh.nlmsg_len = sizeof(request);
  request.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.nlh.nlmsg_flags = NLM_F_REQUEST;
  request.nlh.nlmsg_seq = aSequence;
  request.req.sdiag_family = static_cast<uint8_t>(aEnd.Family());
  request.req.sdiag_protocol = IPPROTO_TCP;
  request.req.idiag_states = ~0u;
  request.req.id.idiag_sport = htons(static_cast<uint16_t>(SockAddrGetPort(aEnd)));
  request.req.id.idiag_dport = htons(static_cast<uint16_t>(SockAddrGetPort(aOther)));
  DiagAddress(aEnd, request.req.id.idiag_src);
  DiagAddress(aOther, request.req.id.idiag_dst);
  request.req.id.idiag_cookie[0] = request.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(aNetlink, &request, sizeof(request), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) !=
      static_cast<ssize_t>(sizeof(request)))
    return da_Failed;
  alignas(nlmsghdr) char buf[8192];
  // The kernel answers while it takes the request, so the answer is
  // normally there at once: it is read first and waited for only when not.
  bool wait = false;
  for (;;) {
    if (wait) {
      pollfd p{aNetlink, POLLIN, 0};
      const int ready = poll(&p, 1, kDiagAnswerMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return da_Failed;
    }
    const ssize_t got = recv(aNetlink, buf, sizeof(buf), MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
      wait = errno == EAGAIN;
      continue;
    }
    wait = false;
    if (got <= 0) return da_Failed;
    int left = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      // An answer to an earlier question that came too late is passed over.
      if (h->nlmsg_seq != aSequence) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return da_Failed;
        const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        return error == ENOENT ? da_NotFound : da_Failed;
      }
      if (h->nlmsg_type == NLMSG_DONE) return da_NotFound;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return da_Failed;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // Only a socket with the two ends: not a listener on the port (or,
      // when a listener is asked for, only that).
      if ((m->idiag_state == TCP_LISTEN) != aListener || m->id.idiag_sport != request.req.id.idiag_sport ||
          (!aListener && m->id.idiag_dport != request.req.id.idiag_dport))
        return da_NotFound;
      rFound.state = m->idiag_state;
      rFound.inode = m->idiag_inode;
      rFound.uidValid = true;
      rFound.uid = m->idiag_uid;
      return da_Found;
    }
  }
}

}  // namespace

TLoopbackPeerOwnerFinder::TLoopbackPeerOwnerFinder(const std::string& aProcNetDir) : f_ProcNetDir(aProcNetDir) {
  // Opened once here: the descriptor is the finder's for its whole life.
  f_Netlink = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (f_Netlink < 0) f_Kernel = ks_Unusable;
}

TLoopbackPeerOwnerFinder::~TLoopbackPeerOwnerFinder() {
  if (f_Netlink >= 0) close(f_Netlink);
}

void TLoopbackPeerOwnerFinder::UseTablesOnlyForTests(const std::string& aProcNetDir) {
  f_ProcNetDir = aProcNetDir;
  f_Kernel = ks_Unusable;
  f_Tables.reset();
}

void TLoopbackPeerOwnerFinder::EndBatch() {
  f_Tables.reset();
}

bool TLoopbackPeerOwnerFinder::AskKernel(const TVarSin& aLocal, const TVarSin& aRemote, TLoopbackPeerOwner& rOwner,
                                         uint32_t& rUid) {
  if (!KernelUsable(aLocal, aRemote)) return false;
  TLoopbackSocketEnd found;
  ++f_KernelQueries;
  switch (AskSocketDiag(f_Netlink, ++f_Sequence, aRemote, aLocal, found)) {
    case da_Found:
      rOwner = JudgePeerEnds({found}, rUid);
      return true;
    case da_NotFound:
      rOwner = lpo_NotFound;
      return true;
    case da_Failed:
      break;
  }
  return false;
}

// Another user's connection may be found under the owner's socket: once
// its client's socket is destroyed (at once when the system's table of
// closing connections is full), its port is free and a new socket of the
// owner can take it while our end of the old connection still waits to be
// accepted. So the peer's socket counts only in a connected state, and our
// own end must still live after the lookup. That is sound because an address
// pair has at most one connected client socket on the host, and a new one
// cannot connect while ours lives: its SYN reaches our socket, which answers
// with a challenge ACK, and the client's reset ends ours. A socket found
// connected at the peer's ends while ours still lives afterwards was
// connected before ours ended, so it is our peer; the new client's socket
// shows as SYN_SENT until ours is gone.
TLoopbackPeerOwner TLoopbackPeerOwnerFinder::Find(TSocket aOurs, const TVarSin& aLocal, const TVarSin& aRemote,
                                                  uint32_t& rUid) {
  TLoopbackPeerOwner owner = lpo_NotFound;
  uint32_t uid = 0;
  if (!AskKernel(aLocal, aRemote, owner, uid)) {
    // The connections of a batch are all accepted before the first is
    // looked up, so one read of the tables holds every one of them (and
    // comes before each check of our end).
    if (!f_Tables) {
      f_Tables = std::make_unique<TProcNetTcpTables>(f_ProcNetDir);
      ++f_TableReads;
    }
    owner = f_Tables->Find(aLocal, aRemote, uid);
  }
  if (!OurEndIsLive(aOurs)) return lpo_Closed;
  if (owner == lpo_Owned) rUid = uid;
  return owner;
}

TLoopbackPeerOwner TLoopbackPeerOwnerFinder::FindServer(TSocket aOurs, const TVarSin& aLocal, const TVarSin& aRemote,
                                                        uint32_t& rUid, bool& rQueued) {
  TLoopbackPeerOwner owner = lpo_NotFound;
  uint32_t uid = 0;
  rQueued = false;
  bool asked = false;
  TLoopbackSocketEnd found;
  if (KernelUsable(aLocal, aRemote)) {
    ++f_KernelQueries;
    switch (AskSocketDiag(f_Netlink, ++f_Sequence, aRemote, aLocal, found)) {
      case da_Found:
        owner = JudgeServerEnd(found, uid, rQueued);
        asked = true;
        break;
      case da_NotFound:
        asked = true;
        break;
      case da_Failed:
        break;
    }
  }
  if (!asked) {
    // One connection: the tables are read for it alone.
    ++f_TableReads;
    const std::vector<TLoopbackSocketEnd> ends = TProcNetTcpTables(f_ProcNetDir).Ends(aLocal, aRemote);
    // Two connected ones at once cannot both be the server's end.
    std::vector<TLoopbackSocketEnd> connected;
    for (const TLoopbackSocketEnd& e : ends)
      if (IsConnectedPeerState(e.state)) connected.push_back(e);
    if (connected.size() == 1) owner = JudgeServerEnd(connected.front(), uid, rQueued);
  }
  // Still in the queue: judged by the listener that queued it.
  if (rQueued) owner = FindListener(aRemote, uid);
  if (!OurEndIsLive(aOurs)) return lpo_Closed;
  if (owner == lpo_Owned) rUid = uid;
  return owner;
}

TLoopbackPeerOwner TLoopbackPeerOwnerFinder::FindListener(const TVarSin& aAddress, uint32_t& rUid) {
  if (f_Netlink >= 0 && f_Kernel != ks_Unusable) {
    TVarSin none;  // all zero
    none.sa.sa_family = static_cast<sa_family_t>(aAddress.Family());
    TLoopbackSocketEnd found;
    ++f_KernelQueries;
    // Only a listener the kernel finds is believed; a kernel that finds
    // none is asked no more than one that cannot answer.
    if (AskSocketDiag(f_Netlink, ++f_Sequence, aAddress, none, found, /*aListener=*/true) == da_Found)
      return JudgeListeners({found}, rUid);
  }
  ++f_TableReads;
  return JudgeListeners(TProcNetTcpTables(f_ProcNetDir).Listeners(aAddress), rUid);
}

bool TLoopbackPeerOwnerFinder::KernelUsable(const TVarSin& aLocal, const TVarSin& aRemote) {
  if (f_Kernel == ks_Unusable) return false;
  const bool inet = (aLocal.Family() == AF_INET || aLocal.Family() == AF_INET6) && aLocal.Family() == aRemote.Family();
  if (!inet) return false;
  if (f_Kernel == ks_Unknown) {
    // "No such socket" is believed only from a kernel that finds our own end.
    TLoopbackSocketEnd found;
    ++f_KernelQueries;
    if (AskSocketDiag(f_Netlink, ++f_Sequence, aLocal, aRemote, found) != da_Found) {
      f_Kernel = ks_Unusable;
      return false;
    }
    f_Kernel = ks_Usable;
  }
  return true;
}

}  // namespace qev
