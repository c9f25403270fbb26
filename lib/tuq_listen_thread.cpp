#include "lib/tuq_listen_thread.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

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

void TSocketListenerThread::ReportError(const std::string& aText) {
  if (OnError) OnError(this, aText);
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
  if (f_Waiter->WaitForHandler(params) == wr_Error) {
    ReportError("wait: " + SocketErrorToText(f_Waiter->LastWaitErrorCode()));
    f_NeedRestart = true;
    return;
  }
  for (TListenerBinding* b : f_WorkBindings) {
    if (!b->WaiterFlag) continue;
    b->WaiterFlag = false;
    for (int i = 0; i < LISTENER_ACCEPTS_PER_PASS && !f_Worker.StopRequested(); ++i)
      if (!AcceptOne(*b)) break;
    if (f_NeedRestart || std::chrono::steady_clock::now() < f_AcceptPausedUntil) break;
  }
}

bool TSocketListenerThread::AcceptOne(TListenerBinding& aBinding) {
  TTCPBlockSocket& sock = *aBinding.ListenedSocket;
  const TSocket s = sock.Accept();
  const int code = sock.LastError();
  if (s != INVALID_SOCKET) {
    f_Backoff = std::chrono::milliseconds(0);
    HandOver(aBinding, s);
    return true;
  }
  if (code == 0 || code == WSAEWOULDBLOCK) return false;
  if (IsGoneBeforeAccept(code)) {
    ReportError("accept: got already closed connection: " + SocketErrorToText(code));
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

void TSocketListenerThread::HandOver(TListenerBinding& aBinding, TSocket aSocket) {
  TVarSin local, remote;
  if (const int rc = SocketGetLocalAddr(aSocket, local)) {
    SocketCloseAndInvalidate(aSocket);
    ReportError("getsockname: " + SocketErrorToText(rc));
    return;
  }
  if (const int rc = SocketGetPeerAddr(aSocket, remote)) {
    SocketCloseAndInvalidate(aSocket);
    ReportError("getpeername: " + SocketErrorToText(rc));
    return;
  }
  const bool valid = (remote.Family() == AF_INET || remote.Family() == AF_INET6) && SockAddrGetPort(remote) >= 1;
  if (!valid) {
    SocketCloseAndInvalidate(aSocket);
    if (OnInvalidPeer) OnInvalidPeer();
    return;
  }
  std::string reason;
  if (!PeerAllowed(aSocket, local, remote, reason)) {
    SocketCloseAndInvalidate(aSocket);
    ReportError(reason);
    return;
  }
  if (!aBinding.f_OnBindingAcceptPeer) {
    SocketCloseAndInvalidate(aSocket);
    return;
  }
  aBinding.f_OnBindingAcceptPeer(aSocket, SockAddrToRawIP(remote, false), SockAddrGetPort(remote),
                                 SockAddrToRawIP(local, false), SockAddrGetPort(local), aBinding.f_BindingName);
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

bool SameTextNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

}  // namespace

TLoopbackPeerOwner FindLoopbackPeerOwner(const TVarSin& aLocal, const TVarSin& aRemote, uint32_t& rUid,
                                         const std::string& aProcNetDir) {
  std::vector<TProcNetKey> keys;
  AddKeys(aRemote, aLocal, keys);
  for (const TProcNetKey& key : keys) {
    std::ifstream in(aProcNetDir + "/" + key.file);
    if (!in) continue;
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
      if (!(fields >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
      if (!SameTextNoCase(local, key.local) || !SameTextNoCase(remote, key.remote)) continue;
      // A socket its process has closed has no inode any more, and its
      // uid no longer tells who made it.
      if (inode == "0") return lpo_Closed;
      if (uid.empty() || uid.size() > 10 || !std::all_of(uid.begin(), uid.end(), ::isdigit)) return lpo_NotFound;
      const unsigned long long value = std::stoull(uid);
      if (value > UINT32_MAX) return lpo_NotFound;
      rUid = static_cast<uint32_t>(value);
      return lpo_Owned;
    }
  }
  return lpo_NotFound;
}

}  // namespace qev
