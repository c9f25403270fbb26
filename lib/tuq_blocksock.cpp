/*
 * Wraps a POSIX socket handle with name resolution, options queued until a handle exists, reads
 * that collect bytes ahead in FBuffer, and errors kept in FLastError, which ExceptCheck turns into
 * an HR_Error status and, when FRaiseExcept is set, an exception. TSocksBlockSocket adds
 * SOCKS4/SOCKS5 negotiation on top of the same send and read calls. TTCPBlockSocket sends Connect
 * through a SOCKS proxy or an HTTP CONNECT tunnel when one is configured. It also offers a connect
 * done in steps: Start, then Process or CheckTime on each wake, then End or Error, with the phase
 * kept in status fields and FOnStatus swapped for a proxy hook meanwhile.
 */
#include "lib/tuq_blocksock.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <istream>
#include <ostream>

namespace qev {

namespace {

// Longest block RecvBlock accepts from a peer.
constexpr uint32_t kMaxBlockLength = 16u * 1024u * 1024u;
// Purge drops at most this much, so a flooding peer cannot hold a close.
constexpr int kMaxPurgeBytes = 256 * 1024;

using Clock = std::chrono::steady_clock;

// Milliseconds since aStart on the steady clock, so a change of the wall clock neither shortens
// nor lengthens a wait.
int ElapsedMs(Clock::time_point aStart) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - aStart).count());
}

// Strips every byte from 0 to 32 (controls and the space) at both ends, e.g. "  200 OK\r" becomes
// "200 OK"; text made only of such bytes gives an empty string.
std::string TrimControls(const std::string& aText) {
  size_t b = 0, e = aText.size();
  while (b < e && static_cast<uint8_t>(aText[b]) <= 32) ++b;
  while (e > b && static_cast<uint8_t>(aText[e - 1]) <= 32) --e;
  return aText.substr(b, e - b);
}

// Two bytes, most significant first: port 1080 (0x0438) gives the bytes 0x04 then 0x38.
std::string Port16ToText(uint16_t aPort) {
  std::string s(2, '\0');
  s[0] = static_cast<char>(aPort >> 8);
  s[1] = static_cast<char>(aPort & 0xFF);
  return s;
}

// Reads two bytes at aPos, most significant first; a byte past the end counts as 0, so a short
// reply never reads out of range.
uint16_t Port16FromText(const std::string& aText, size_t aPos) {
  const auto at = [&](size_t i) { return i < aText.size() ? static_cast<uint8_t>(aText[i]) : 0; };
  return static_cast<uint16_t>((at(aPos) << 8) | at(aPos + 1));
}

std::string FormatDottedBytes(const std::string& aBytes, size_t aPos) {
  const auto at = [&](size_t i) { return i < aBytes.size() ? static_cast<uint8_t>(aBytes[i]) : 0; };
  return std::to_string(at(aPos)) + "." + std::to_string(at(aPos + 1)) + "." + std::to_string(at(aPos + 2)) + "." +
         std::to_string(at(aPos + 3));
}

// SF_Any and any other value map to AF_UNSPEC, which leaves the choice of family to the resolver.
int SysFamily(TSocketFamily aFamily) {
  switch (aFamily) {
    case SF_IP4:
      return AF_INET;
    case SF_IP6:
      return AF_INET6;
    default:
      return AF_UNSPEC;
  }
}

// Restores a value on every way out of a scope.
template <typename T>
class TRestore {
 public:
  // Remembers the current value and sets the new one; the destructor writes the old value back,
  // also when an exception leaves the scope. Copying is forbidden so that the value is restored
  // only once.
  TRestore(T& aRef, T aNew) : f_Ref(aRef), f_Old(aRef) { f_Ref = aNew; }
  ~TRestore() { f_Ref = f_Old; }
  TRestore(const TRestore&) = delete;
  TRestore& operator=(const TRestore&) = delete;

 private:
  T& f_Ref;
  T f_Old;
};

}  // namespace

// ---------------------------------------------------------------------------
// TBlockSocket: life, options, errors

TBlockSocket::TBlockSocket() = default;

// FOnStatus is cleared first, so the HR_SocketClose status raised by AbortSocket reaches no hook
// of an owner that may already be gone. The qualified call names the base version explicitly, and
// every exception is swallowed because a destructor must not throw.
TBlockSocket::~TBlockSocket() {
  try {
    FOnStatus = nullptr;
    TBlockSocket::AbortSocket();
  } catch (...) {
  }
}

void TBlockSocket::DoStatus(THookSocketReason aReason, const std::string& aValue) {
  // A copy, so a hook that replaces the hooks does not destroy itself.
  if (THookSocketStatus hook = FOnStatus) hook(this, aReason, aValue);
}

void TBlockSocket::DoMonitor(bool aWriting, const void* aBuffer, int aLength) {
  if (THookMonitor hook = FOnMonitor) hook(this, aWriting, aBuffer, aLength);
}

// Also clears FResolveStopped, so the mark of a stopped resolution lasts only until the next
// operation begins.
void TBlockSocket::ResetLastError() {
  FLastError = 0;
  FLastErrorDesc.clear();
  FResolveStopped = false;
}

// Only SOCKET_ERROR records the system error and its text; any other result leaves FLastError at
// 0. The code is returned so that callers can test it directly.
int TBlockSocket::SockCheck(int aSockResult) {
  ResetLastError();
  if (aSockResult == SOCKET_ERROR) {
    FLastError = SocketLastError();
    FLastErrorDesc = GetErrorDescEx();
  }
  return FLastError;
}

// Would-block and in-progress are not treated as errors, because non-blocking calls report them in
// normal use. Code and text are copied before the hook runs, since the hook may change the
// socket's fields; a stopped resolution raises no HR_Error status, and the exception comes only
// with FRaiseExcept.
void TBlockSocket::ExceptCheck() {
  FLastErrorDesc = GetErrorDescEx();
  if (FLastError != 0 && FLastError != WSAEWOULDBLOCK && FLastError != WSAEINPROGRESS) {
    const int code = FLastError;
    const std::string desc = FLastErrorDesc;
    if (!FResolveStopped) DoStatus(HR_Error, FormatSocketError(code, desc));
    if (FRaiseExcept) throw EBlockSocketError(code, FormatSocketError(code, desc), desc);
  }
}

std::string TBlockSocket::GetErrorDesc(int aErrorCode) { return SocketErrorDescription(aErrorCode); }

std::string TBlockSocket::GetErrorDescEx() { return GetErrorDesc(FLastError); }

void TBlockSocket::SetFamily(TSocketFamily aValue) {
  FFamily = aValue;
  FFamilySave = aValue;
}

// Without a handle the option is queued and applied by ProcessDelayedOptions just after
// InternalCreateSocket creates one; with a handle it takes effect at once. AbortSocket and
// SetSocket drop the queue.
void TBlockSocket::DelayedOption(const TSynaOption& aOption) {
  if (FSocket == INVALID_SOCKET) {
    FDelayedOptions.push_back(aOption);
  } else {
    ApplyOption(aOption);
  }
}

void TBlockSocket::ProcessDelayedOptions() {
  // The queue is moved into a local and then cleared, because a moved-from vector has no
  // guaranteed contents.
  const std::vector<TSynaOption> options = std::move(FDelayedOptions);
  FDelayedOptions.clear();
  for (const auto& o : options) ApplyOption(o);
}

// Each case maps one option onto setsockopt; a failing setsockopt does not change FLastError. The
// TTL, multicast and IPv6-only cases pick the IPv6 or IPv4 level from FIP6used, which
// InternalCreateSocket and SetSocket set.
void TBlockSocket::ApplyOption(const TSynaOption& aOption) {
  int value = aOption.Value;
  const int on = aOption.Enabled ? 1 : 0;
  switch (aOption.Option) {
    case SOT_Linger: {
      // The value is in milliseconds but SO_LINGER takes whole seconds: 2500 ms becomes 2 s.
      linger lg{on, aOption.Value / 1000};
      setsockopt(FSocket, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
      break;
    }
    case SOT_RecvBuff:
      setsockopt(FSocket, SOL_SOCKET, SO_RCVBUF, &value, sizeof(value));
      break;
    case SOT_SendBuff:
      setsockopt(FSocket, SOL_SOCKET, SO_SNDBUF, &value, sizeof(value));
      break;
    case SOT_NonBlock:
      FNonBlockMode = aOption.Enabled;
      SocketSetNonBlocking(FSocket, aOption.Enabled);
      break;
    case SOT_RecvTimeout:
    case SOT_SendTimeout: {
      // Milliseconds split into seconds and microseconds: 1500 ms becomes 1 s and 500000 µs.
      timeval tv{aOption.Value / 1000, (aOption.Value % 1000) * 1000};
      setsockopt(FSocket, SOL_SOCKET, aOption.Option == SOT_RecvTimeout ? SO_RCVTIMEO : SO_SNDTIMEO, &tv,
                 sizeof(tv));
      break;
    }
    case SOT_NoDelay:
      FTcpNoDelay = aOption.Enabled;
      setsockopt(FSocket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      break;
    case SOT_Reuse:
      setsockopt(FSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
      break;
    case SOT_TTL:
      if (FIP6used)
        setsockopt(FSocket, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &value, sizeof(value));
      else
        setsockopt(FSocket, IPPROTO_IP, IP_TTL, &value, sizeof(value));
      break;
    case SOT_Broadcast:
      setsockopt(FSocket, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
      break;
    case SOT_MulticastTTL:
      if (FIP6used)
        setsockopt(FSocket, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &value, sizeof(value));
      else
        setsockopt(FSocket, IPPROTO_IP, IP_MULTICAST_TTL, &value, sizeof(value));
      break;
    case SOT_MulticastLoop:
      if (FIP6used)
        setsockopt(FSocket, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &on, sizeof(on));
      else
        setsockopt(FSocket, IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof(on));
      break;
    case SOT_Ip6Only:
      // Lets "::1" and "127.0.0.1" be bound apart on one port.
      if (FIP6used) setsockopt(FSocket, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
      break;
    case SOT_TOS:
      if (!FIP6used) setsockopt(FSocket, IPPROTO_IP, IP_TOS, &value, sizeof(value));
      break;
  }
}

// The flag is stored at once, so PlainConnect and ConnectAsyncStart see the mode even before the
// handle exists.
void TBlockSocket::SetNonBlockMode(bool aValue) {
  FNonBlockMode = aValue;
  DelayedOption({SOT_NonBlock, aValue, 0});
}

void TBlockSocket::SetTcpNoDelay(bool aValue) {
  FTcpNoDelay = aValue;
  DelayedOption({SOT_NoDelay, aValue, 0});
}

void TBlockSocket::SetIp6Only(bool aValue) { DelayedOption({SOT_Ip6Only, aValue, 0}); }

void TBlockSocket::SetTOS(int aValue) { DelayedOption({SOT_TOS, false, aValue}); }

void TBlockSocket::SetLinger(bool aEnable, int aLingerMs) { DelayedOption({SOT_Linger, aEnable, aLingerMs}); }

void TBlockSocket::Reuse(bool aValue) { DelayedOption({SOT_Reuse, aValue, 0}); }

// One value for both directions, each going through the option queue.
void TBlockSocket::SetTimeout(int aTimeoutMs) {
  SetSendTimeout(aTimeoutMs);
  SetRecvTimeout(aTimeoutMs);
}

void TBlockSocket::SetSendTimeout(int aTimeoutMs) { DelayedOption({SOT_SendTimeout, false, aTimeoutMs}); }

void TBlockSocket::SetRecvTimeout(int aTimeoutMs) { DelayedOption({SOT_RecvTimeout, false, aTimeoutMs}); }

void TBlockSocket::SetMaxBandwidth(int aValue) {
  FMaxSendBandwidth = aValue;
  FMaxRecvBandwidth = aValue;
}

// 1024 when there is no handle or the query fails.
int TBlockSocket::SizeRecvBuffer() const {
  int value = 0;
  socklen_t len = sizeof(value);
  if (FSocket == INVALID_SOCKET || getsockopt(FSocket, SOL_SOCKET, SO_RCVBUF, &value, &len) != 0) return 1024;
  return value;
}

void TBlockSocket::SetSizeRecvBuffer(int aValue) { DelayedOption({SOT_RecvBuff, false, aValue}); }

int TBlockSocket::SizeSendBuffer() const {
  int value = 0;
  socklen_t len = sizeof(value);
  if (FSocket == INVALID_SOCKET || getsockopt(FSocket, SOL_SOCKET, SO_SNDBUF, &value, &len) != 0) return 1024;
  return value;
}

void TBlockSocket::SetSizeSendBuffer(int aValue) { DelayedOption({SOT_SendBuff, false, aValue}); }

// -1 without a handle; -1 is also kept when getsockopt fails, since value is not changed then.
int TBlockSocket::TTL() const {
  int value = -1;
  socklen_t len = sizeof(value);
  if (FSocket == INVALID_SOCKET) return -1;
  if (FIP6used)
    getsockopt(FSocket, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &value, &len);
  else
    getsockopt(FSocket, IPPROTO_IP, IP_TTL, &value, &len);
  return value;
}

void TBlockSocket::SetTTL(int aValue) { DelayedOption({SOT_TTL, false, aValue}); }

// ---------------------------------------------------------------------------
// Creation, closing, addresses

void TBlockSocket::ResolveInto(TVarSin& aAddr, const std::string& aIP, const std::string& aPort) {
  // The family is chosen in order: an open handle fixes it to its own; with SF_Any a literal IPv4
  // or IPv6 address picks its family; otherwise SysFamily(FFamily), which for names under SF_Any
  // leaves it open. A socket type or protocol of 0 means TCP stream, and the resolver polls
  // ResolveStopped so a stop request can end a slow lookup.
  DoStatus(HR_ResolvingBegin, aIP + ":" + aPort);
  ResetLastError();
  int family = SysFamily(FFamily);
  if (FSocket != INVALID_SOCKET) {
    family = FIP6used ? AF_INET6 : AF_INET;
  } else if (FFamily == SF_Any) {
    if (IsIPv4Text(aIP))
      family = AF_INET;
    else if (IsIPv6Text(aIP))
      family = AF_INET6;
  }
  FLastError = SockAddrFromText(aAddr, aIP, aPort, family, GetSocketProtocol() ? GetSocketProtocol() : IPPROTO_TCP,
                                GetSocketType() ? GetSocketType() : SOCK_STREAM, FPreferIP4,
                                [this] { return ResolveStopped(); });
  if (FLastError == WSAECONNABORTED) {
    FStopFlag = false;  // taken, as a send or receive takes it
    // FResolveStopped makes ExceptCheck skip the HR_Error status for this failure, while
    // FLastError still carries the abort code.
    FResolveStopped = true;
  }
  // The end status shows the resolved address and port, not the text the caller gave.
  if (FLastError == 0) DoStatus(HR_ResolvingEnd, SockAddrToIPText(aAddr) + ":" + std::to_string(SockAddrGetPort(aAddr)));
}

// Resets the counters, read buffer and bound flag for a fresh handle. SOCK_CLOEXEC keeps the
// handle out of programs started by exec. The external hook sees the raw handle before any option
// is applied; queued options and FOnCreateSocket follow only when creation succeeded.
void TBlockSocket::InternalCreateSocket(int aAddressFamily) {
  FStopFlag = false;
  FRecvCounter = 0;
  FSendCounter = 0;
  ResetLastError();
  FBuffer.clear();
  FBinded = false;
  FIP6used = aAddressFamily == AF_INET6;
  const int type = GetSocketType() ? GetSocketType() : SOCK_STREAM;
  FSocket = socket(aAddressFamily, type | SOCK_CLOEXEC, GetSocketProtocol());
  if (FSocket == INVALID_SOCKET) {
    FLastError = SocketLastError();
  } else if (THookExtSocketCreated hook = f_OnExtSocketCreated) {
    hook(this, FSocket);
  }
  ExceptCheck();
  if (FLastError == 0) {
    DoStatus(HR_SocketCreate, FIP6used ? "IPv6" : "IPv4");
    ProcessDelayedOptions();
    if (THookCreateSocket hook = FOnCreateSocket) hook(this);
  }
}

void TBlockSocket::CreateSocket() {
  // Under SF_Any nothing is created here: Bind, Connect or CreateSocketByName creates the socket
  // once an address decides the family.
  if (FFamily != SF_Any && FSocket == INVALID_SOCKET) InternalCreateSocket(SysFamily(FFamily));
}

void TBlockSocket::CreateSocketByName(const std::string& aValue) {
  TVarSin sin;
  // Port "0" because only the family of the resolved address is needed.
  ResolveInto(sin, aValue, "0");
  if (FLastError == 0 && FSocket == INVALID_SOCKET) InternalCreateSocket(sin.Family());
  ExceptCheck();
}

// Adopts a handle made elsewhere, e.g. by Accept. Queued options belonged to no handle and are
// dropped, the read state starts empty, and IPv6 is taken from the family of the handle's local
// address.
void TBlockSocket::SetSocket(TSocket aHandle) {
  FDelayedOptions.clear();
  FSocket = aHandle;
  FRecvCounter = 0;
  FSendCounter = 0;
  FBuffer.clear();
  FLastCR = FLastLF = false;
  ResetLastError();
  GetSins();
  FIP6used = FLocalSin.Family() == AF_INET6;
}

void TBlockSocket::CloseSocket() { AbortSocket(); }

// Closes without a shutdown, returns FFamily to the value last set by SetFamily, and reports
// HR_SocketClose even when no handle was open.
void TBlockSocket::AbortSocket() {
  if (FSocket != INVALID_SOCKET) close(FSocket);
  FSocket = INVALID_SOCKET;
  FDelayedOptions.clear();
  FFamily = FFamilySave;
  DoStatus(HR_SocketClose, "");
}

void TBlockSocket::GetSinLocal() {
  if (FSocket != INVALID_SOCKET) SocketGetLocalAddr(FSocket, FLocalSin);
}

void TBlockSocket::GetSinRemote() {
  if (FSocket != INVALID_SOCKET) SocketGetPeerAddr(FSocket, FRemoteSin);
}

void TBlockSocket::GetSins() {
  GetSinLocal();
  GetSinRemote();
}

void TBlockSocket::SetRemoteSin(const std::string& aIP, const std::string& aPort) { ResolveInto(FRemoteSin, aIP, aPort); }

std::string TBlockSocket::GetLocalSinIP() { return SockAddrToIPText(FLocalSin); }

std::string TBlockSocket::GetRemoteSinIP() { return SockAddrToIPText(FRemoteSin); }

std::string TBlockSocket::GetRemoteSinIPA() { return GetRemoteSinIP(); }

int TBlockSocket::GetLocalSinPort() { return SockAddrGetPort(FLocalSin); }

int TBlockSocket::GetRemoteSinPort() { return SockAddrGetPort(FRemoteSin); }

std::string TBlockSocket::LocalName() {
  const std::string name = qev::LocalHostName();
  // Falls back to the loopback address text when the host name is empty.
  return name.empty() ? "127.0.0.1" : name;
}

// Reads the stop flag without clearing it, so a lookup stopped this way leaves the flag for its
// caller to take; the external hook can stop a lookup too.
bool TBlockSocket::ResolveStopped() {
  if (FStopFlag.load()) return true;
  return f_OnExtResolveStop && f_OnExtResolveStop();
}

int TBlockSocket::ResolveNameToIPm(const std::string& aName, std::vector<std::string>& aList) {
  const int rc = ResolveNameToIPList(aName, SysFamily(FFamily), IPPROTO_TCP, SOCK_STREAM, aList,
                                     [this] { return ResolveStopped(); });
  // A stopped lookup takes the stop flag, as ResolveInto does, so the next send or receive is not
  // aborted by it.
  if (rc == WSAECONNABORTED) FStopFlag = false;
  return rc;
}

std::string TBlockSocket::mResolveName(const std::string& aName) {
  std::vector<std::string> list;
  const int rc = ResolveNameToIPm(aName, list);
  if (rc != 0 || list.empty()) {
    FLastError = rc ? rc : WSAHOST_NOT_FOUND;
    FResolveStopped = rc == WSAECONNABORTED;
    return std::string();
  }
  // With the family open, an IPv4 address first when that is preferred.
  if (FPreferIP4)
    for (const auto& ip : list)
      if (IsIPv4Text(ip)) return ip;
  return list.front();
}

// Turns a port number or service name into a number through the system's service lookup.
uint16_t TBlockSocket::ResolvePort(const std::string& aPort) {
  return ResolvePortNumber(aPort, SysFamily(FFamily), IPPROTO_TCP, SOCK_STREAM);
}

std::string TBlockSocket::ResolveIPToName(const std::string& aIP) {
  return ResolveIPToHostName(aIP, SysFamily(FFamily), IPPROTO_TCP, SOCK_STREAM);
}

void TBlockSocket::Bind(const std::string& aIP, const std::string& aPort) {
  // The wildcard address with port 0 under SF_Any returns without creating a socket; the family is
  // then chosen by the later connect.
  if (FSocket == INVALID_SOCKET && FFamily == SF_Any && (aIP == "0.0.0.0" || aIP == "::0") && aPort == "0") return;
  ResolveInto(FLocalSin, aIP, aPort);
  if (FLastError == 0) {
    if (FSocket == INVALID_SOCKET) InternalCreateSocket(FLocalSin.Family());
    if (FLastError == 0) {
      // The local address is read back after bind, so a port of 0 shows the one the system chose.
      SockCheck(bind(FSocket, &FLocalSin.sa, static_cast<socklen_t>(SockAddrSize(FLocalSin))));
      GetSinLocal();
      FBuffer.clear();
      FBinded = true;
    }
  }
  ExceptCheck();
  if (FLastError == 0) DoStatus(HR_Bind, aIP + ":" + aPort);
}

void TBlockSocket::PlainConnect(const std::string& aIP, const std::string& aPort) {
  // Does not run ExceptCheck; Connect and the proxy connects check afterwards, which lets them
  // report proxy failures their own way.
  ResolveInto(FRemoteSin, aIP, aPort);
  if (FLastError == 0 && FSocket == INVALID_SOCKET) InternalCreateSocket(FRemoteSin.Family());
  if (FLastError == 0) {
    const socklen_t len = static_cast<socklen_t>(SockAddrSize(FRemoteSin));
    // A timeout below 1 means a plain blocking connect, repeated while a signal interrupts it.
    if (FConnectionTimeout < 1) {
      int rc;
      do {
        rc = connect(FSocket, &FRemoteSin.sa, len);
      } while (rc != 0 && errno == EINTR);
      SockCheck(rc);
    } else {
      // With a timeout the handle is made non-blocking for the connect only, the wait runs through
      // CanConnect, the outcome is read from the socket's pending error, and the mode the caller
      // had set is restored at the end.
      const bool savedMode = FNonBlockMode;
      SocketSetNonBlocking(FSocket, true);
      SockCheck(connect(FSocket, &FRemoteSin.sa, len));
      if (FLastError == WSAEWOULDBLOCK || FLastError == WSAEINPROGRESS) {
        ResetLastError();
        if (CanConnect(FConnectionTimeout)) {
          int pending = 0;
          const int rc = SocketGetPendingError(FSocket, pending);
          FLastError = rc ? rc : pending;
        } else if (FLastError == 0) {
          FLastError = WSAETIMEDOUT;
        }
      }
      SocketSetNonBlocking(FSocket, savedMode);
    }
    if (FLastError == 0) GetSins();
  }
  // Bytes read ahead and the line-end state of an earlier connection must not show up on this one.
  FBuffer.clear();
  FLastCR = FLastLF = false;
}

void TBlockSocket::Connect(const std::string& aIP, const std::string& aPort) {
  PlainConnect(aIP, aPort);
  ExceptCheck();
  // HR_Connect carries the text the caller passed, not the resolved address.
  if (FLastError == 0) DoStatus(HR_Connect, aIP + ":" + aPort);
}

void TBlockSocket::Listen(int /*aMaxWaitConn*/) {
  // The system's largest backlog whatever the caller asks for.
  SockCheck(listen(FSocket, 0x7FFFFFFF));
  GetSins();
  ExceptCheck();
  if (FLastError == 0) DoStatus(HR_Listen, "");
}

// FRemoteSin receives the peer's address; the returned handle belongs to the caller, made with
// SOCK_CLOEXEC, and accept is repeated while a signal interrupts it.
TSocket TBlockSocket::Accept() {
  FRemoteSin = TVarSin();
  socklen_t len = sizeof(FRemoteSin);
  TSocket result;
  do {
    result = accept4(FSocket, &FRemoteSin.sa, &len, SOCK_CLOEXEC);
  } while (result == INVALID_SOCKET && errno == EINTR);
  SockCheck(result == INVALID_SOCKET ? SOCKET_ERROR : 0);
  ExceptCheck();
  if (FLastError == 0) DoStatus(HR_Accept, "");
  return result;
}

// ---------------------------------------------------------------------------
// Step-by-step direct connect

TSocketAsyncResult TBlockSocket::ConnectAsyncStart(const std::string& aIP, const std::string& aPort) {
  // Needs non-blocking mode and throws otherwise. A timeout of 0 or less fails at once with
  // WSAETIMEDOUT. A connect still in progress records its start tick and wait, marks the status
  // Connecting and returns sar_Wait; the caller then waits on the socket and calls
  // ConnectAsyncProcess* or ConnectAsyncCheckTime*. A connect that completes at once returns
  // sar_Ready.
  ResolveInto(FRemoteSin, aIP, aPort);
  if (FLastError == 0 && FSocket == INVALID_SOCKET) InternalCreateSocket(FRemoteSin.Family());
  if (FLastError == 0) {
    if (!FNonBlockMode) throw Exception("Async connect not allowed with blocking mode");
    if (FConnectionTimeout <= 0) {
      FLastError = WSAETIMEDOUT;
    } else {
      SocketSetNonBlocking(FSocket, true);
      SockCheck(connect(FSocket, &FRemoteSin.sa, static_cast<socklen_t>(SockAddrSize(FRemoteSin))));
      if (FLastError == WSAEWOULDBLOCK || FLastError == WSAEINPROGRESS) {
        ResetLastError();
        f_AsyncConnectStartTick = GetTickCount32();
        f_AsyncConnectWaitTicks = static_cast<TTuqTick32>(FConnectionTimeout);
        f_ConnectAsyncWaitFlags = 8;
        f_AsyncDirectStatus = sads_AsyncDirect_Connecting;
        return sar_Wait;
      }
      if (FLastError == 0) GetSins();
    }
  }
  // Reached on immediate success or failure: the read state is reset as in PlainConnect before the
  // result is reported.
  FBuffer.clear();
  FLastCR = FLastLF = false;
  ExceptCheck();
  if (FLastError != 0) {
    if (!FResolveStopped) DoStatus(HR_Error, FormatSocketError(FLastError, GetErrorDesc(FLastError)));
    return sar_Error;
  }
  DoStatus(HR_Connect, aIP + ":" + aPort);
  return sar_Ready;
}

TSocketAsyncResult TBlockSocket::ConnectAsyncProcessForNow() { return ConnectAsyncProcessForTick(GetTickCount32()); }

TSocketAsyncResult TBlockSocket::ConnectAsyncProcessForTick(TTuqTick32 aTick) {
  // Only valid after ConnectAsyncStart returned sar_Wait; any other phase throws.
  if (f_AsyncDirectStatus != sads_AsyncDirect_Connecting)
    throw Exception("Invalid mode for direct async connection");
  // The time limit is judged first: once the ticks passed since the start reach
  // FConnectionTimeout, the connect fails even if the socket has become ready meanwhile.
  if (TickDiff(f_AsyncConnectStartTick, aTick) >= static_cast<TTuqTick32>(FConnectionTimeout)) {
    FLastError = WSAETIMEDOUT;
    return sar_Error;
  }
  int pending = 0;
  const int rc = SocketGetPendingError(FSocket, pending);
  // The socket's pending error holds the outcome of a non-blocking connect; the phase ends
  // whatever it holds.
  FLastError = rc ? rc : pending;
  f_AsyncDirectStatus = sads_AsyncDirect_NO;
  if (FLastError != 0) return sar_Error;
  TVarSin peer;
  const int peerRc = SocketGetPeerAddr(FSocket, peer);
  if (peerRc != 0) {
    // Woken before the connect finished: not connected is an error here.
    FLastError = peerRc;
    return sar_Error;
  }
  GetSins();
  return sar_Ready;
}

TSocketAsyncResult TBlockSocket::ConnectAsyncCheckTimeForNow() { return ConnectAsyncCheckTimeForTick(GetTickCount32()); }

// For a wake without readiness: the wait still left is recomputed, e.g. a timeout of 5000 with
// 1200 ticks passed asks for 3800 more; a timeout of 0 or less, or one used up, fails with
// WSAETIMEDOUT.
TSocketAsyncResult TBlockSocket::ConnectAsyncCheckTimeForTick(TTuqTick32 aTick) {
  if (f_AsyncDirectStatus != sads_AsyncDirect_Connecting)
    throw Exception("Invalid mode for direct async connection");
  const TTuqTick32 passed = TickDiff(f_AsyncConnectStartTick, aTick);
  if (FConnectionTimeout > 0 && passed < static_cast<TTuqTick32>(FConnectionTimeout)) {
    f_AsyncConnectWaitTicks = static_cast<TTuqTick32>(FConnectionTimeout) - passed;
    f_ConnectAsyncWaitFlags = 8;
    return sar_Wait;
  }
  FLastError = WSAETIMEDOUT;
  return sar_Error;
}

// Only ends the phase; success is not reported here.
void TBlockSocket::ConnectAsyncEnd() { f_AsyncDirectStatus = sads_AsyncDirect_NO; }

// Ends the phase and reports the given code as an HR_Error status.
void TBlockSocket::ConnectAsyncError(int aErrorCode) {
  f_AsyncDirectStatus = sads_AsyncDirect_NO;
  DoStatus(HR_Error, FormatSocketError(aErrorCode, GetErrorDesc(aErrorCode)));
}

// ---------------------------------------------------------------------------
// Sending

bool TBlockSocket::TestStopFlag() {
  // The heartbeat hook runs once for each send or receive when a rate is set. exchange(false)
  // takes the stop request, so it aborts one operation only; ExceptCheck may throw.
  if (FHeartbeatRate > 0)
    if (THookHeartbeat hook = FOnHeartbeat) hook(this);
  if (FStopFlag.exchange(false)) {
    FLastError = WSAECONNABORTED;
    ExceptCheck();
    return true;
  }
  return false;
}

// aNext is the earliest tick for the next transfer in this direction. A wait still ahead is slept
// in one remainder step and then 250 ms steps, stopping early on a stop request: 620 ms ahead
// sleeps 120, then 250 twice. The tick difference is taken as signed so a wrapped counter still
// compares right.
void TBlockSocket::LimitBandwidth(int aLength, int32_t aLimit, TTuqTick32& aNext) {
  if (aLimit <= 0) return;
  const TTuqTick32 now = GetTickCount32();
  const auto ahead = static_cast<int32_t>(aNext - now);
  if (ahead > 0) {
    DoStatus(HR_Wait, std::to_string(ahead));
    uint32_t wait = static_cast<uint32_t>(ahead);
    SleepMs(wait % 250);
    wait -= wait % 250;
    while (wait > 0 && !FStopFlag) {
      SleepMs(250);
      wait -= 250;
    }
  }
  // The next allowed tick follows from length and limit: 500 bytes at 1000 bytes/s puts it 500 ms
  // ahead. The product is computed in 64 bits so a large chunk cannot overflow.
  aNext = GetTickCount32() + static_cast<TTuqTick32>(static_cast<uint64_t>(aLength) * 1000u / aLimit);
}

// Sends in chunks of FSendMaxChunk (64 KiB when unset), each passing the bandwidth limit.
// MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE. The monitor hook sees the
// whole buffer before anything is sent, and the bytes sent so far are returned also on failure.
int TBlockSocket::SendBuffer(const void* aBuffer, int aLength) {
  if (TestStopFlag()) return 0;
  ResetLastError();
  DoMonitor(true, aBuffer, aLength);
  const char* p = static_cast<const char*>(aBuffer);
  int result = 0;
  while (result < aLength && FLastError == 0) {
    const int chunk = std::min(aLength - result, FSendMaxChunk > 0 ? FSendMaxChunk : 65536);
    LimitBandwidth(chunk, FMaxSendBandwidth, FNextSend);
    const ssize_t n = send(FSocket, p + result, static_cast<size_t>(chunk), MSG_NOSIGNAL);
    if (n < 0) {
      const int code = SocketLastError();
      // An interrupted send is simply repeated.
      if (code == WSAEINTR) continue;
      if (code == WSAEWOULDBLOCK) {
        // A full send buffer on a non-blocking socket waits up to FNonblockSendTimeout for room
        // and then tries again; no room in time counts as WSAETIMEDOUT.
        if (CanWrite(FNonblockSendTimeout)) continue;
        if (FLastError == 0) FLastError = WSAETIMEDOUT;
        break;
      }
      FLastError = code;
      break;
    }
    result += static_cast<int>(n);
    FSendCounter += static_cast<uint32_t>(n);
    DoStatus(HR_WriteCount, std::to_string(n));
  }
  ExceptCheck();
  return result;
}

void TBlockSocket::SendByte(uint8_t aData) { SendBuffer(&aData, 1); }

void TBlockSocket::SendString(const std::string& aData) { SendBuffer(aData.data(), static_cast<int>(aData.size())); }

// Four bytes in host byte order, the order RecvInteger reads them back.
void TBlockSocket::SendInteger(int32_t aData) { SendBuffer(&aData, 4); }

// A four-byte length, least significant byte first, then the data, all in one send: 300 bytes of
// data give the head 2C 01 00 00. RecvBlock reads this framing.
void TBlockSocket::SendBlock(const std::string& aData) {
  const uint32_t len = static_cast<uint32_t>(aData.size());
  const std::string head{static_cast<char>(len & 0xFF), static_cast<char>((len >> 8) & 0xFF),
                         static_cast<char>((len >> 16) & 0xFF), static_cast<char>(len >> 24)};
  SendString(head + aData);
}

// Reads until the stream ends or a send fails; a last partial read is still sent, since gcount
// counts it.
void TBlockSocket::SendStreamRaw(std::istream& aStream) {
  std::vector<char> chunk(static_cast<size_t>(FSendMaxChunk > 0 ? FSendMaxChunk : 65536));
  ResetLastError();
  while (FLastError == 0 && aStream) {
    aStream.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto n = static_cast<int>(aStream.gcount());
    if (n <= 0) break;
    SendBuffer(chunk.data(), n);
  }
}

// The length covers the stream from its current position to its end, and the position is put back
// before sending. aMostSignificantFirst picks the byte order of the head: 258 gives 00 00 01 02
// with it and 02 01 00 00 without.
void TBlockSocket::SendStreamWithLength(std::istream& aStream, bool aMostSignificantFirst) {
  const std::streampos here = aStream.tellg();
  aStream.seekg(0, std::ios::end);
  const std::streampos end = aStream.tellg();
  aStream.seekg(here);
  const auto len = static_cast<uint32_t>(end - here);
  std::string head(4, '\0');
  for (int i = 0; i < 4; ++i) {
    const auto byte = static_cast<char>((len >> (8 * i)) & 0xFF);
    head[aMostSignificantFirst ? 3 - i : i] = byte;
  }
  SendString(head);
  if (FLastError == 0) SendStreamRaw(aStream);
}

void TBlockSocket::SendStream(std::istream& aStream) { SendStreamWithLength(aStream, false); }

void TBlockSocket::SendStreamIndy(std::istream& aStream) { SendStreamWithLength(aStream, true); }

int TBlockSocket::SendBufferTo(const void* /*aBuffer*/, int /*aLength*/) {
  FLastError = WSAEOPNOTSUPP;  // datagrams are not used by this system
  ExceptCheck();
  return 0;
}

// ---------------------------------------------------------------------------
// Receiving

int TBlockSocket::RawRecv(void* aBuffer, int aLength) {
  // The bandwidth limit is charged for the length asked, not the length received; a
  // signal-interrupted recv is repeated.
  if (TestStopFlag()) return 0;
  LimitBandwidth(aLength, FMaxRecvBandwidth, FNextRecv);
  ssize_t n;
  do {
    n = recv(FSocket, aBuffer, aLength > 0 ? static_cast<size_t>(aLength) : 0, 0);
  } while (n < 0 && errno == EINTR);
  ResetLastError();
  // A recv of 0 bytes means the peer closed, reported as WSAECONNRESET.
  if (n == 0)
    FLastError = WSAECONNRESET;
  else if (n < 0)
    FLastError = SocketLastError();
  ExceptCheck();
  if (n <= 0) return 0;
  FRecvCounter += static_cast<uint32_t>(n);
  DoStatus(HR_ReadCount, std::to_string(n));
  DoMonitor(false, aBuffer, static_cast<int>(n));
  if (THookDataFilter hook = FOnReadFilter) {
    std::string data(static_cast<const char*>(aBuffer), static_cast<size_t>(n));
    hook(this, data);
    // A filter may shorten what came, never lengthen it.
    if (data.size() < static_cast<size_t>(n)) n = static_cast<ssize_t>(data.size());
    std::memcpy(aBuffer, data.data(), static_cast<size_t>(n));
  }
  return static_cast<int>(n);
}

// Bytes already collected in FBuffer are handed out first without touching the socket, so the
// result can be shorter than aLength even when more waits in the socket.
int TBlockSocket::RecvBuffer(void* aBuffer, int aLength) {
  if (!FBuffer.empty() && aLength > 0) {
    const size_t n = std::min(FBuffer.size(), static_cast<size_t>(aLength));
    std::memcpy(aBuffer, FBuffer.data(), n);
    FBuffer.erase(0, n);
    ResetLastError();
    return static_cast<int>(n);
  }
  return RawRecv(aBuffer, aLength);
}

// The system's count of readable bytes, capped at 64 KiB; 0 without a handle or when the query
// fails.
int TBlockSocket::WaitingData() {
  int n = 0;
  if (FSocket == INVALID_SOCKET || ioctl(FSocket, FIONREAD, &n) != 0) return 0;
  return std::min(n, 65536);
}

// With bytes in FBuffer only those are counted, not what waits in the socket as well.
int TBlockSocket::WaitingDataEx() { return FBuffer.empty() ? WaitingData() : static_cast<int>(FBuffer.size()); }

// Wraps the unchecked read with ExceptCheck; FillBuffer and RecvTerminated use the unchecked read
// so they can judge a time-out themselves first.
std::string TBlockSocket::ReadPacket(int aTimeout) {
  std::string result = ReadPacketUnchecked(aTimeout);
  ExceptCheck();
  return result;
}

// Reads what is pending in one recv, waiting up to aTimeout when nothing is. A result of 0 bytes
// ready still forces x to 1 so that the recv runs and reports the close or error.
std::string TBlockSocket::ReadPacketUnchecked(int aTimeout) {
  std::string result;
  ResetLastError();
  sched_yield();
  int x = WaitingData();
  int probed = 0;
  if (x == 0 && FSocket != INVALID_SOCKET && SocketRecvNonBlocking(FSocket, nullptr, 0, probed, 0) != 0) {
    // The peer closed (or an error waits): an earlier wait of the owner's
    // waiter may have taken that report, so a wait now would only time out.
    x = 1;
  } else if (x == 0) {
    if (CanRead(aTimeout)) {
      x = WaitingData();
      // Ready with nothing to read: the peer closed (or an error waits,
      // which the receive below reports).
      if (x == 0) x = 1;
    } else if (FLastError == 0) {
      FLastError = WSAETIMEDOUT;
    }
  }
  if (FLastError == 0 && x > 0) {
    result.resize(static_cast<size_t>(x));
    const int n = RawRecv(result.data(), x);
    result.resize(static_cast<size_t>(n));
    // With line-end conversion, the second byte of a CR LF or LF CR pair that RecvTerminated left
    // pending at the end of the previous packet is dropped here; either way the pending state ends
    // with this packet.
    if (FConvertLineEnd && !result.empty()) {
      if (FLastCR && result[0] == '\n') result.erase(0, 1);
      if (FLastLF && !result.empty() && result[0] == '\r') result.erase(0, 1);
      FLastCR = FLastLF = false;
    }
  }
  return result;
}

// With bytes in FBuffer, all of them are returned at once and the socket is not read.
std::string TBlockSocket::RecvPacket(int aTimeout) {
  if (!FBuffer.empty()) {
    std::string result;
    result.swap(FBuffer);
    ResetLastError();
    return result;
  }
  return ReadPacket(aTimeout);
}

// The limit counts only the time this thread watched the peer (TPeerWatch):
// after a pause of the whole process (a stop signal, a suspended machine) the
// peer has its time still. Each wait is one slice at most, with a heartbeat
// too: a longer wait would look like such a pause and never count. The read
// calls the heartbeat itself, each FHeartbeatRate ms of its waits, as CanRead
// does between its slices. Once the limit has run out, one more look that
// does not wait (rTo = 0) still takes what arrived meanwhile.
bool TBlockSocket::ReadTimeLeft(int aTimeout, TReadClock& rClock, int& rTo) {
  rTo = aTimeout;
  // A negative timeout waits without limit and never runs out.
  if (aTimeout < 0) return true;
  const TTuqTick32 left = rClock.Watch.LeftAt(static_cast<TTuqTick32>(aTimeout), GetTickCount32());
  if (left > 0) {
    rTo = static_cast<int>(TPeerWatch::Slice(left));
    // The slice is clipped so the next heartbeat is not late: with a rate of 1000 and 700 ms since
    // the last beat, the slice is at most 300 ms.
    if (FHeartbeatRate > 0) rTo = std::min(rTo, FHeartbeatRate - rClock.SinceBeat);
    return true;
  }
  if (!rClock.LookedLast) {
    rClock.LookedLast = true;
    rTo = 0;
    return true;
  }
  FLastError = WSAETIMEDOUT;
  ExceptCheck();
  return false;
}

// True when only a slice timed out and the read should go on: the error is cleared and the slice's
// time added to SinceBeat. Reaching the rate runs the heartbeat hook, and a stop request taken
// there ends the read with WSAECONNABORTED.
bool TBlockSocket::ReadSliceRanOut(int aTimeout, TReadClock& rClock, int aWaited) {
  // Only the last look's time-out is the peer's; the limit is judged again
  // before the next slice.
  if (FLastError != WSAETIMEDOUT || aTimeout < 0 || rClock.LookedLast) return false;
  ResetLastError();
  if (FHeartbeatRate > 0 && (rClock.SinceBeat += aWaited) >= FHeartbeatRate) {
    rClock.SinceBeat = 0;
    if (THookHeartbeat hook = FOnHeartbeat) hook(this);
    if (FStopFlag.exchange(false)) {
      FLastError = WSAECONNABORTED;
      return false;
    }
  }
  return true;
}

// Reads packets into FBuffer until it holds aLen bytes, one slice at a time under ReadTimeLeft.
// With FInterPacketTimeout each arrival is passed to the watch through Heard; without it the limit
// is one time limit for the whole read.
bool TBlockSocket::FillBuffer(size_t aLen, int aTimeout) {
  ResetLastError();
  TReadClock clock(GetTickCount32());
  while (FBuffer.size() < aLen) {
    int to = 0;
    if (!ReadTimeLeft(aTimeout, clock, to)) return false;
    const std::string s = ReadPacketUnchecked(to);
    if (ReadSliceRanOut(aTimeout, clock, to)) continue;
    ExceptCheck();
    if (FLastError != 0) return false;
    if (FInterPacketTimeout && !s.empty()) clock.Watch.Heard(GetTickCount32());
    FBuffer += s;
  }
  return true;
}

// All or nothing: on failure 0 is returned and the bytes already read stay in FBuffer for the next
// read.
int TBlockSocket::RecvBufferEx(void* aBuffer, int aLen, int aTimeout) {
  if (aLen <= 0) return 0;
  if (!FillBuffer(static_cast<size_t>(aLen), aTimeout)) return 0;
  std::memcpy(aBuffer, FBuffer.data(), static_cast<size_t>(aLen));
  FBuffer.erase(0, static_cast<size_t>(aLen));
  return aLen;
}

std::string TBlockSocket::RecvBufferStr(int aLen, int aTimeout) {
  if (aLen <= 0 || !FillBuffer(static_cast<size_t>(aLen), aTimeout)) return std::string();
  std::string result = FBuffer.substr(0, static_cast<size_t>(aLen));
  FBuffer.erase(0, static_cast<size_t>(aLen));
  return result;
}

uint8_t TBlockSocket::RecvByte(int aTimeout) {
  if (!FillBuffer(1, aTimeout)) return 0;
  const auto b = static_cast<uint8_t>(FBuffer[0]);
  FBuffer.erase(0, 1);
  return b;
}

// Host byte order, as SendInteger writes it; 0 when four bytes do not come.
int32_t TBlockSocket::RecvInteger(int aTimeout) {
  int32_t value = 0;
  const std::string s = RecvBufferStr(4, aTimeout);
  if (s.size() == 4) std::memcpy(&value, s.data(), 4);
  return value;
}

// Reads the four-byte little-endian length written by SendBlock, then the data. A length above 16
// MiB fails with WSAENOBUFS and leaves the data unread. A length of 0 returns an empty string, as
// a failure does; FLastError tells them apart.
std::string TBlockSocket::RecvBlock(int aTimeout) {
  const std::string head = RecvBufferStr(4, aTimeout);
  if (head.size() != 4) return std::string();
  const auto b = [&](int i) { return static_cast<uint32_t>(static_cast<uint8_t>(head[i])); };
  const uint32_t len = b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
  if (len > kMaxBlockLength) {
    FLastError = WSAENOBUFS;
    ExceptCheck();
    return std::string();
  }
  return RecvBufferStr(static_cast<int>(len), aTimeout);
}

// An empty terminator returns an empty string at once. scanned keeps the search from starting over
// on each new packet. With line-end conversion and a CRLF terminator, any of CR, LF, CR LF or LF
// CR ends the line.
std::string TBlockSocket::RecvTerminated(int aTimeout, const std::string& aTerminator) {
  ResetLastError();
  if (aTerminator.empty()) return std::string();
  const bool anyLineEnd = FConvertLineEnd && aTerminator == CRLF;
  TReadClock clock(GetTickCount32());
  size_t scanned = 0;
  while (true) {
    if (anyLineEnd) {
      const size_t pos = FBuffer.find_first_of("\r\n", scanned);
      if (pos != std::string::npos) {
        const char c = FBuffer[pos];
        const char other = c == '\r' ? '\n' : '\r';
        std::string result = FBuffer.substr(0, pos);
        // Example: buffer "ab\r\ncd" returns "ab" and keeps "cd"; buffer "ab\r" returns "ab", and
        // FLastCR lets ReadPacketUnchecked drop an LF that starts the next packet.
        if (pos + 1 < FBuffer.size()) {
          FBuffer.erase(0, pos + (FBuffer[pos + 1] == other ? 2 : 1));
        } else {
          // The pair may complete in the next packet: drop it there.
          FBuffer.erase(0, pos + 1);
          FLastCR = c == '\r';
          FLastLF = c == '\n';
        }
        return result;
      }
    } else {
      // The search starts one byte short of a whole terminator before the unscanned part, so a
      // terminator split across packets is found: with "\r\n" and 10 bytes scanned it starts at 9.
      const size_t from = scanned >= aTerminator.size() ? scanned - aTerminator.size() + 1 : 0;
      const size_t pos = FBuffer.find(aTerminator, from);
      if (pos != std::string::npos) {
        std::string result = FBuffer.substr(0, pos);
        FBuffer.erase(0, pos + aTerminator.size());
        return result;
      }
    }
    scanned = FBuffer.size();
    // Checked only after no terminator was found, so a line may be as long as FMaxLineLength; a
    // longer one fails with WSAENOBUFS and stays in FBuffer.
    if (FMaxLineLength > 0 && FBuffer.size() > static_cast<size_t>(FMaxLineLength)) {
      FLastError = WSAENOBUFS;
      ExceptCheck();
      return std::string();
    }
    int to = 0;
    if (!ReadTimeLeft(aTimeout, clock, to)) return std::string();
    const std::string s = ReadPacketUnchecked(to);
    if (ReadSliceRanOut(aTimeout, clock, to)) continue;
    ExceptCheck();
    if (FLastError != 0) return std::string();
    if (FInterPacketTimeout && !s.empty()) clock.Watch.Heard(GetTickCount32());
    FBuffer += s;
  }
}

std::string TBlockSocket::RecvString(int aTimeout) { return RecvTerminated(aTimeout, CRLF); }

// Writes packets until any error; the peer closing, seen as WSAECONNRESET, is the normal end and
// is cleared.
void TBlockSocket::RecvStreamRaw(std::ostream& aStream, int aTimeout) {
  while (true) {
    const std::string s = RecvPacket(aTimeout);
    if (FLastError != 0) break;
    aStream.write(s.data(), static_cast<std::streamsize>(s.size()));
  }
  if (FLastError == WSAECONNRESET) ResetLastError();
}

// Reads in pieces of at most 64 KiB; on the first error it stops, leaving the pieces already
// written in the stream.
void TBlockSocket::RecvStreamSize(std::ostream& aStream, int aTimeout, int64_t aSize) {
  ResetLastError();
  while (aSize > 0) {
    const int piece = static_cast<int>(std::min<int64_t>(aSize, 65536));
    const std::string s = RecvBufferStr(piece, aTimeout);
    if (FLastError != 0) return;
    aStream.write(s.data(), static_cast<std::streamsize>(s.size()));
    aSize -= piece;
  }
}

// The four-byte length, in the order aMostSignificantFirst chooses, gives how many bytes follow;
// without a complete head nothing is written.
void TBlockSocket::RecvStreamWithLength(std::ostream& aStream, int aTimeout, bool aMostSignificantFirst) {
  const std::string head = RecvBufferStr(4, aTimeout);
  if (head.size() != 4) return;
  uint32_t len = 0;
  for (int i = 0; i < 4; ++i)
    len |= static_cast<uint32_t>(static_cast<uint8_t>(head[aMostSignificantFirst ? 3 - i : i])) << (8 * i);
  RecvStreamSize(aStream, aTimeout, len);
}

void TBlockSocket::RecvStream(std::ostream& aStream, int aTimeout) { RecvStreamWithLength(aStream, aTimeout, false); }

void TBlockSocket::RecvStreamIndy(std::ostream& aStream, int aTimeout) {
  RecvStreamWithLength(aStream, aTimeout, true);
}

// MSG_PEEK leaves the bytes in the socket; FBuffer is not looked at.
int TBlockSocket::PeekBuffer(void* aBuffer, int aLength) {
  const ssize_t n = recv(FSocket, aBuffer, aLength > 0 ? static_cast<size_t>(aLength) : 0, MSG_PEEK);
  SockCheck(n < 0 ? SOCKET_ERROR : 0);
  ExceptCheck();
  return n < 0 ? 0 : static_cast<int>(n);
}

// A byte in FBuffer is returned without touching the socket. Readable with zero bytes to peek and
// no error means the peer closed, reported as WSAECONNRESET.
uint8_t TBlockSocket::PeekByte(int aTimeout) {
  if (!FBuffer.empty()) return static_cast<uint8_t>(FBuffer[0]);
  uint8_t b = 0;
  if (CanRead(aTimeout)) {
    if (PeekBuffer(&b, 1) == 0 && FLastError == 0) {
      FLastError = WSAECONNRESET;
      ExceptCheck();
    }
  } else if (FLastError == 0) {
    FLastError = WSAETIMEDOUT;
    ExceptCheck();
  }
  return b;
}

int TBlockSocket::RecvBufferFrom(void* /*aBuffer*/, int /*aLength*/) {
  FLastError = WSAEOPNOTSUPP;  // datagrams are not used by this system
  ExceptCheck();
  return 0;
}

// Discards FBuffer and whatever is already in the socket without waiting, after a 1 ms sleep;
// errors met while discarding are cleared.
void TBlockSocket::Purge() {
  SleepMs(1);
  FBuffer.clear();
  int dropped = 0;
  char scratch[4096];
  while (FSocket != INVALID_SOCKET && dropped < kMaxPurgeBytes) {
    const ssize_t n = recv(FSocket, scratch, sizeof(scratch), MSG_DONTWAIT);
    if (n <= 0) break;
    dropped += static_cast<int>(n);
  }
  ResetLastError();
}

// ---------------------------------------------------------------------------
// Readiness

bool TBlockSocket::SystemWait(short aEvents, int aTimeout) {
  // Any event, errors and hang-ups included, counts as ready. After an interruption the wait goes
  // on with the time left: a 1000 ms timeout interrupted after 300 ms polls for 700 more. A
  // negative timeout waits without limit.
  if (FSocket == INVALID_SOCKET) {
    FLastError = WSAENOTSOCK;
    return false;
  }
  const auto start = Clock::now();
  while (true) {
    int to = aTimeout;
    if (aTimeout >= 0) to = std::max(0, aTimeout - ElapsedMs(start));
    pollfd p{FSocket, aEvents, 0};
    const int rc = poll(&p, 1, aTimeout < 0 ? -1 : to);
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) {
      FLastError = SocketLastError();
      return false;
    }
  }
}

// An external wait hook replaces poll entirely; when it reports not ready, its code becomes
// FLastError.
bool TBlockSocket::CanReadWait(int aTimeout) {
  if (THookExtWaitFor hook = FOnExtCanRead) {
    int code = 0;
    const bool ready = hook(this, aTimeout, code);
    FLastError = ready ? 0 : code;
    return ready;
  }
  return SystemWait(POLLIN, aTimeout);
}

// With a heartbeat rate, the wait is split into slices with a heartbeat between them. The first
// slice is the remainder, so the rest divide evenly: 2500 ms at a rate of 1000 waits 500, then
// 1000, then 1000. A negative timeout keeps slicing until ready, an error or a stop request; a
// stop taken here returns false without an error.
bool TBlockSocket::CanRead(int aTimeout) {
  ResetLastError();
  bool ready = false;
  if (FHeartbeatRate > 0 && aTimeout != 0) {
    int left = aTimeout;
    int slice = aTimeout > 0 ? aTimeout % FHeartbeatRate : FHeartbeatRate;
    if (slice == 0) slice = FHeartbeatRate;
    while (true) {
      ready = CanReadWait(slice);
      if (ready || FLastError != 0) break;
      if (aTimeout > 0) {
        left -= slice;
        if (left <= 0) break;
      }
      if (THookHeartbeat hook = FOnHeartbeat) hook(this);
      if (FStopFlag.exchange(false)) break;
      slice = FHeartbeatRate;
    }
  } else {
    ready = CanReadWait(aTimeout);
    // Without heartbeats, a wait that ran out gets one more look without waiting, so data that
    // arrived just at the end is still seen.
    if (!ready && FLastError == 0 && !FStopFlag) ready = CanReadWait(0);
  }
  ExceptCheck();
  if (ready) DoStatus(HR_CanRead, "");
  return ready;
}

bool TBlockSocket::CanReadEx(int aTimeout) {
  if (!FBuffer.empty()) return true;
  return CanRead(aTimeout);
}

// A hook result skips ExceptCheck and the HR_CanWrite status, which only the poll path raises.
bool TBlockSocket::CanWrite(int aTimeout) {
  ResetLastError();
  if (THookExtWaitFor hook = FOnExtCanWrite) {
    int code = 0;
    const bool ready = hook(this, aTimeout, code);
    FLastError = ready ? 0 : code;
    return ready;
  }
  const bool ready = SystemWait(POLLOUT, aTimeout);
  ExceptCheck();
  if (ready) DoStatus(HR_CanWrite, "");
  return ready;
}

// Used to wait for a non-blocking connect to finish; unlike CanWrite, the hook path also fills the
// error text.
bool TBlockSocket::CanConnect(int aTimeout) {
  ResetLastError();
  if (THookExtWaitFor hook = FOnExtCanConnect) {
    int code = 0;
    const bool ready = hook(this, aTimeout, code);
    FLastError = ready ? 0 : code;
    if (FLastError) FLastErrorDesc = GetErrorDescEx();
    return ready;
  }
  const bool ready = SystemWait(POLLOUT, aTimeout);
  ExceptCheck();
  if (ready) DoStatus(HR_CanWrite, "");
  return ready;
}

// Sockets with bytes in FBuffer are returned at once without polling. Otherwise one poll covers
// all of them; any returned event, errors included, marks a socket, and a negative timeout waits
// without limit. An interrupted poll starts again with the full timeout.
bool TBlockSocket::GroupCanRead(const std::vector<TBlockSocket*>& aList, int aTimeout,
                                std::vector<TBlockSocket*>& aCanReadList) {
  aCanReadList.clear();
  for (TBlockSocket* s : aList)
    if (!s->FBuffer.empty()) aCanReadList.push_back(s);
  if (!aCanReadList.empty()) return true;
  std::vector<pollfd> fds;
  for (TBlockSocket* s : aList) fds.push_back(pollfd{s->FSocket, POLLIN, 0});
  int rc;
  do {
    rc = poll(fds.data(), fds.size(), aTimeout < 0 ? -1 : aTimeout);
  } while (rc < 0 && errno == EINTR);
  for (size_t i = 0; rc > 0 && i < fds.size(); ++i)
    if (fds[i].revents) aCanReadList.push_back(aList[i]);
  return !aCanReadList.empty();
}

// ---------------------------------------------------------------------------
// TSocksBlockSocket

TSocksBlockSocket::TSocksBlockSocket() = default;

// Success means the whole send left no error.
bool TSocksBlockSocket::SocksSend(const std::string& aData) {
  SendString(aData);
  return FLastError == 0;
}

// Within the stepped connect the read is bounded by what is left of the deadline: a limit of 5000
// with 3200 ticks passed leaves 1800 ms; a deadline already used up fails with WSAETIMEDOUT before
// reading.
bool TSocksBlockSocket::SocksRead(size_t aLen, std::string& aData) {
  int timeout = FSocksTimeout;
  if (f_SocksDeadlineSet) {
    const TTuqTick32 passed = TickDiff(f_SocksDeadlineStart, GetTickCount32());
    if (passed >= f_SocksDeadlineLimit) {
      FLastError = WSAETIMEDOUT;
      ExceptCheck();
      return false;
    }
    timeout = static_cast<int>(std::min<TTuqTick32>(f_SocksDeadlineLimit - passed, 0x7FFFFFFF));
  }
  // One time limit for the whole read, however the bytes trickle in.
  TRestore<bool> perRead(FInterPacketTimeout, false);
  aData = RecvBufferStr(static_cast<int>(aLen), timeout);
  // Success needs exactly aLen bytes, so callers can index the answer once this returns true.
  return FLastError == 0 && aData.size() == aLen;
}

// The SOCKS username/password exchange carries each value behind a one-byte length, so neither may
// exceed 255 bytes.
bool TSocksBlockSocket::SocksCredentialsValid() {
  if (FSocksUsername.size() > 255 || FSocksPassword.size() > 255) {
    FLastError = WSAEINVAL;
    return false;
  }
  return true;
}

// Sends the SOCKS5 method offer: without a username only the method without authentication is
// offered; with one, the username/password method is offered as well.
bool TSocksBlockSocket::SocksGreeting() {
  if (!SocksCredentialsValid()) return false;
  const std::string greeting = FSocksUsername.empty() ? std::string("\x05\x01\x00", 3) : std::string("\x05\x02\x02\x00", 4);
  return SocksSend(greeting);
}

// The username/password exchange: a version byte, then the username and the password, each behind
// its one-byte length.
bool TSocksBlockSocket::SocksAuthenticate() {
  std::string msg("\x01", 1);
  msg += static_cast<char>(FSocksUsername.size());
  msg += FSocksUsername;
  msg += static_cast<char>(FSocksPassword.size());
  msg += FSocksPassword;
  return SocksSend(msg);
}

// SOCKS4 has no negotiation, since the user name travels in the request itself; for SOCKS5,
// FUsingSocks becomes true only once the proxy has accepted a method and, where asked, the
// credentials.
bool TSocksBlockSocket::SocksOpen() {
  FUsingSocks = false;
  if (FSocksType == ST_Socks4) {
    FUsingSocks = true;
    return true;
  }
  if (!SocksGreeting()) return false;
  std::string answer;
  if (!SocksRead(2, answer) || answer[0] != 0x05) return false;
  if (answer[1] == 0x00) {
    FUsingSocks = true;
    return true;
  }
  // The password method only when it was offered.
  if (answer[1] != 0x02 || FSocksUsername.empty()) return false;
  if (!SocksAuthenticate()) return false;
  if (!SocksRead(2, answer) || answer[1] != 0x00) return false;
  FUsingSocks = true;
  return true;
}

// Brackets around an IPv6 literal are removed and any byte up to 32 or DEL rejects the host. When
// the proxy is not to resolve names (FSocksResolver false), a name is resolved here first. SOCKS4
// sends an IPv4 address, or for a name the SOCKS4a form with a placeholder address and the name
// after the user. SOCKS5 chooses its address type from the form of the host.
bool TSocksBlockSocket::SocksBuildRequest(uint8_t aCmd, const std::string& aIP, uint16_t aPort,
                                          std::string& aRequest) {
  std::string host = aIP;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  for (char c : host)
    if (static_cast<uint8_t>(c) <= 32 || c == 0x7F) {
      FLastError = WSAEINVAL;
      return false;
    }
  if (host.empty() || host.size() > 255 || !SocksCredentialsValid()) {
    FLastError = WSAEINVAL;
    return false;
  }
  if (!FSocksResolver && !IsIPv4Text(host) && !IsIPv6Text(host)) {
    host = mResolveName(host);
    if (host.empty()) return false;
  }
  aRequest.clear();
  if (FSocksType == ST_Socks4) {
    aRequest += '\x04';
    aRequest += static_cast<char>(aCmd);
    aRequest += Port16ToText(aPort);
    if (IsIPv4Text(host)) {
      aRequest += IPv4TextToBytes(host);
      aRequest += FSocksUsername;
      aRequest += '\0';
    } else {
      aRequest += std::string("\x00\x00\x00\x01", 4);
      aRequest += FSocksUsername;
      aRequest += '\0';
      aRequest += host;
      aRequest += '\0';
    }
  } else {
    aRequest += '\x05';
    aRequest += static_cast<char>(aCmd);
    aRequest += '\0';
    if (IsIPv4Text(host)) {
      aRequest += '\x01';
      aRequest += IPv4TextToBytes(host);
    } else if (IsIPv6Text(host)) {
      aRequest += '\x04';
      aRequest += IPv6TextToBytes(host);
    } else {
      aRequest += '\x03';
      aRequest += static_cast<char>(host.size());
      aRequest += host;
    }
    aRequest += Port16ToText(aPort);
  }
  return true;
}

// ResolvePort turns a service name into the port number the request needs.
bool TSocksBlockSocket::SocksRequest(uint8_t aCmd, const std::string& aIP, const std::string& aPort) {
  std::string request;
  if (!SocksBuildRequest(aCmd, aIP, ResolvePort(aPort), request)) return false;
  return SocksSend(request);
}

// FSocksLastError stays -1 until a reply code has been read. A SOCKS5 reply is read to the end of
// its address and port before its status is judged, so none of its bytes is left to be taken as
// data.
bool TSocksBlockSocket::SocksResponse() {
  FSocksResponseIP.clear();
  FSocksResponsePort.clear();
  FSocksLastError = -1;
  std::string head;
  if (FSocksType == ST_Socks4) {
    if (!SocksRead(8, head) || head[0] != 0x00) return false;
    FSocksLastError = static_cast<uint8_t>(head[1]);
    // Only "granted" of the negotiated version is success.
    if (FSocksLastError != 90) return false;
    FSocksResponsePort = std::to_string(Port16FromText(head, 2));
    FSocksResponseIP = FormatDottedBytes(head, 4);
    return true;
  }
  if (!SocksRead(4, head) || head[0] != 0x05) return false;
  std::string addr, port;
  switch (head[3]) {
    case 0x01: {
      if (!SocksRead(4, addr)) return false;
      FSocksResponseIP = FormatDottedBytes(addr, 0);
      break;
    }
    case 0x03: {
      std::string len;
      if (!SocksRead(1, len)) return false;
      const auto n = static_cast<uint8_t>(len[0]);
      // A name of length 0 is not read at all.
      if (n > 0 && !SocksRead(n, addr)) return false;
      FSocksResponseIP = addr;
      break;
    }
    case 0x04:
      if (!SocksRead(16, addr)) return false;
      FSocksResponseIP = IPv6BytesToText(addr);
      break;
    default:
      return false;
  }
  if (!SocksRead(2, port)) return false;
  FSocksLastError = static_cast<uint8_t>(head[1]);
  if (FSocksLastError != 0) {
    FSocksResponseIP.clear();
    return false;
  }
  FSocksResponsePort = std::to_string(Port16FromText(port, 0));
  return true;
}

// ---------------------------------------------------------------------------
// TTCPBlockSocket

TTCPBlockSocket::TTCPBlockSocket() : FSSL(std::make_unique<TSSLNone>(this)) {}

// The async state is put back first, so FOnStatus holds the owner's hook again before it is
// cleared; the qualified close runs this class's graceful close.
TTCPBlockSocket::~TTCPBlockSocket() {
  try {
    RestoreAsyncProxyState();
    FOnStatus = nullptr;
    TTCPBlockSocket::CloseSocket();
  } catch (...) {
  }
}

// When the socket is open and no error is pending, the write side is shut down and what the peer
// still sends is discarded before the close; after an error the socket is aborted straight away.
void TTCPBlockSocket::CloseSocket() {
  if (FSocket != INVALID_SOCKET && FLastError == 0) {
    shutdown(FSocket, SHUT_WR);
    Purge();
  }
  AbortSocket();
}

// The proxy flags are cleared, so the address getters report the socket's own addresses again.
void TTCPBlockSocket::AbortSocket() {
  RestoreAsyncProxyState();
  FUsingSocks = false;
  FHTTPTunnel = false;
  TBlockSocket::AbortSocket();
}

// SOCKS wins when both proxies are set.
TSocketProxyType TTCPBlockSocket::ActiveProxyType() const {
  if (!FSocksIP.empty()) return spt_SocksProxy;
  if (!FHTTPTunnelIP.empty()) return spt_HttpProxy;
  return spt_NoProxy;
}

void TTCPBlockSocket::DoProxyStatus(TSocketProxyType aType, THookSocketReason aReason, const std::string& aValue) {
  if (THookSocketProxyStatus hook = FOnProxyStatus) hook(this, aType, aReason, aValue);
}

void TTCPBlockSocket::ReportToSavedHook(THookSocketReason aReason, const std::string& aValue) {
  if (THookSocketStatus hook = f_AsyncPrevOnStatus) hook(this, aReason, aValue);
}

// While installed in FOnStatus, statuses of the connect to the proxy are reported as proxy
// statuses naming the proxy; other reasons are dropped. An error goes to the proxy hook when there
// is one, else to the owner's saved hook.
void TTCPBlockSocket::ProxyStatusHook(TBlockSocket* /*aSender*/, THookSocketReason aReason,
                                      const std::string& aValue) {
  const TSocketProxyType type = ActiveProxyType();
  if (type == spt_NoProxy) throw Exception("Proxy handlers can not be called on direct connections");
  const std::string proxy =
      type == spt_SocksProxy ? JoinHostPort(FSocksIP, FSocksPort) : JoinHostPort(FHTTPTunnelIP, FHTTPTunnelPort);
  switch (aReason) {
    case HR_ResolvingBegin:
    case HR_Connect:
      DoProxyStatus(type, aReason, proxy);
      break;
    case HR_Error:
      if (FOnProxyStatus)
        DoProxyStatus(type, aReason, aValue);
      else
        ReportToSavedHook(aReason, aValue);
      break;
    default:
      break;
  }
}

// Installing twice does nothing, so the saved hook can never be the proxy hook itself.
void TTCPBlockSocket::InstallProxyHook() {
  if (f_AsyncHookSwapped) return;
  f_AsyncPrevOnStatus = FOnStatus;
  FOnStatus = [this](TBlockSocket* s, THookSocketReason r, const std::string& v) { ProxyStatusHook(s, r, v); };
  f_AsyncHookSwapped = true;
}

void TTCPBlockSocket::RestoreProxyHook() {
  if (!f_AsyncHookSwapped) return;
  FOnStatus = f_AsyncPrevOnStatus;
  f_AsyncPrevOnStatus = nullptr;
  f_AsyncHookSwapped = false;
}

// noexcept because the destructors and the catch blocks of the stepped connect call it.
void TTCPBlockSocket::RestoreAsyncProxyState() noexcept {
  RestoreProxyHook();
  if (f_AsyncTimeoutSaved) {
    FConnectionTimeout = f_AsyncSavedConnectionTimeout;
    f_AsyncTimeoutSaved = false;
  }
  f_AsyncHttpStatus = sahs_AsyncHttp_No;
  f_AsyncSocksStatus = sas_NoSocksAsync;
  f_SocksDeadlineSet = false;
}

std::string TTCPBlockSocket::TargetText() const { return f_AsyncTargetIP + ":" + std::to_string(f_AsyncTargetPort); }

bool TTCPBlockSocket::ProxyTargetValid(const std::string& aTarget) {
  // Nothing from outside may add words or lines to what a proxy is told.
  bool ok = !aTarget.empty() && aTarget.size() <= 255;
  for (char c : aTarget)
    if (static_cast<uint8_t>(c) <= 32 || c == 0x7F) ok = false;
  if (!ok) FLastError = WSAEINVAL;
  return ok;
}

// -- synchronous connects ---------------------------------------------------

void TTCPBlockSocket::Connect(const std::string& aIP, const std::string& aPort) {
  // Both flags start cleared, so a failed connect never reports the addresses of an earlier
  // tunnel.
  FUsingSocks = false;
  FHTTPTunnel = false;
  if (!FSocksIP.empty())
    SocksDoConnect(aIP, aPort);
  else if (!FHTTPTunnelIP.empty())
    HTTPTunnelDoConnect(aIP, aPort);
  else
    TBlockSocket::Connect(aIP, aPort);
  if (FLastError == 0)
    if (THookAfterConnect hook = FOnAfterConnect) hook(this);
}

// Sends the request line, an optional Basic credentials line, and the empty line, each in its own
// send; an IPv6 target is bracketed, e.g. "CONNECT [::1]:443 HTTP/1.0".
bool TTCPBlockSocket::HTTPTunnelSendRequest(const std::string& aTarget, uint16_t aPort) {
  const std::string target = IsIPv6Text(aTarget) ? "[" + aTarget + "]" : aTarget;
  SendString("CONNECT " + target + ":" + std::to_string(aPort) + " HTTP/1.0" + CRLF);
  if (FLastError != 0) return false;
  if (!FHTTPTunnelUser.empty()) {
    SendString("Proxy-Authorization: Basic " + Base64Encode(FHTTPTunnelUser + ":" + FHTTPTunnelPass) + CRLF);
    if (FLastError != 0) return false;
  }
  SendString(CRLF);
  return FLastError == 0;
}

// For one answer line: the line length is capped, the timeout covers the whole line, line-end
// conversion is off so only LF ends the line (the CR is trimmed), and the owner hears no status.
// Everything returns to its value when the method returns.
bool TTCPBlockSocket::HTTPTunnelReadLine(int aTimeout, std::string& aLine) {
  // How much of a line too long is kept: its status code and some words.
  constexpr size_t kLineStartShown = 200;
  TRestore<int32_t> cap(FMaxLineLength, PROXY_MAX_LINE_LENGTH);
  TRestore<bool> total(FInterPacketTimeout, false);
  TRestore<bool> convert(FConvertLineEnd, false);
  TRestore<THookSocketStatus> quiet(FOnStatus, THookSocketStatus());
  aLine = TrimControls(RecvTerminated(aTimeout, "\n"));
  // A line over the cap keeps only its start, enough for the status code to be judged.
  if (FLastError == WSAENOBUFS) aLine = TrimControls(FBuffer.substr(0, kLineStartShown));
  return FLastError == 0;
}

// Builds the proxy error text from FLastError and clears FHTTPTunnel before reporting it.
void TTCPBlockSocket::HTTPTunnelAnswerFailed(bool aStatusLine) {
  const int code = FLastError;
  const std::string what = aStatusLine ? "HTTP proxy status line" : "HTTP proxy answer headers";
  std::string text;
  if (code == WSAENOBUFS)
    text = what + ": a line is longer than " + std::to_string(PROXY_MAX_LINE_LENGTH) + " bytes";
  else if (code == WSAETIMEDOUT)
    text = what + ": not complete in time";
  else if (code == WSAECONNRESET)
    text = what + ": the proxy closed the connection before its end";
  else
    text = what + ": " + SocketErrorToText(code);
  FHTTPTunnel = false;
  DoProxyStatus(spt_HttpProxy, HR_Error, text);
}

// Example: "HTTP/1.1 200 Connection established" gives the digits "200" at offsets 9 to 11, and
// the hook gets the text after offset 12. A line of 11 bytes or fewer gives code -1 and is
// refused. A 2xx line that was cut short fails with WSAENOBUFS; a refused 504 goes through
// DoStatus, any other refusal to the proxy status hook.
bool TTCPBlockSocket::HTTPTunnelTreatAnswer(const std::string& aLine, bool aCut) {
  int code = -1;
  if (aLine.size() > 11 && aLine.compare(0, 5, "HTTP/") == 0) {
    const std::string digits = aLine.substr(9, 3);
    if (digits.size() == 3 && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      code = std::stoi(digits);
  }
  if (THookHTTPTunnelConnectAnswer hook = FOnHTTPTunnelConnectAnswer)
    hook(this, code, TrimControls(aLine.size() > 12 ? aLine.substr(12) : std::string()));
  if (code >= 200 && code <= 299 && !aCut) {
    FHTTPTunnel = true;
    return true;
  }
  if (code >= 200 && code <= 299) {
    FLastError = WSAENOBUFS;
    HTTPTunnelAnswerFailed(true);
    return false;
  }
  FLastError = WSAECONNREFUSED;
  const std::string text = SocketErrorToText(FLastError);
  if (code == 504)
    DoStatus(HR_Error, text);
  else
    DoProxyStatus(spt_HttpProxy, HR_Error, text);
  return false;
}

// The proxy hook is installed only for the TCP connect to the proxy, and the guard removes it
// however that part ends. After a 2xx status line, header lines are read until the empty line, all
// within FHTTPTunnelTimeout counted from before the status line.
void TTCPBlockSocket::HTTPTunnelDoConnect(const std::string& aIP, const std::string& aPort) {
  ResetLastError();
  if (!ProxyTargetValid(aIP) || !ProxyTargetValid(aPort)) {
    ExceptCheck();
    return;
  }
  {
    // The previous hook comes back however the connect ends.
    struct THookGuard {
      TTCPBlockSocket& s;
      ~THookGuard() { s.RestoreProxyHook(); }
    } guard{*this};
    InstallProxyHook();
    PlainConnect(FHTTPTunnelIP, FHTTPTunnelPort);
    ExceptCheck();
    if (FLastError == 0) DoStatus(HR_Connect, FHTTPTunnelIP + ":" + FHTTPTunnelPort);
  }
  if (FLastError == 0) {
    FHTTPTunnel = false;
    const uint16_t port = ResolvePort(aPort);
    const std::string target = (IsIPv6Text(aIP) ? "[" + aIP + "]" : aIP) + ":" + std::to_string(port);
    DoStatus(HR_ResolvingBegin, target);
    if (HTTPTunnelSendRequest(aIP, port)) {
      // One time limit for the whole answer, so a proxy cannot hold the
      // connect with an endless trickle of header lines.
      const auto start = Clock::now();
      std::string line;
      const bool whole = HTTPTunnelReadLine(FHTTPTunnelTimeout, line);
      if (whole || FLastError == WSAENOBUFS) {
        DoStatus(HR_ResolvingEnd, target);
        if (HTTPTunnelTreatAnswer(line, !whole)) {
          while (true) {
            const int rest = FHTTPTunnelTimeout - ElapsedMs(start);
            if (rest <= 0) {
              FLastError = WSAETIMEDOUT;
              break;
            }
            if (!HTTPTunnelReadLine(rest, line) || line.empty()) break;
          }
          if (FLastError == 0) {
            FHTTPTunnelRemoteIP = aIP;
            FHTTPTunnelRemotePort = aPort;
          } else {
            HTTPTunnelAnswerFailed(false);
          }
        }
      } else {
        HTTPTunnelAnswerFailed(true);
      }
    }
    ExceptCheck();
    if (FLastError == 0) DoStatus(HR_Connect, target);
  }
}

// Connects to the proxy, then runs greeting, request and reply; FBypassFlag is true during that
// exchange and returns to its value after. A failed exchange without an error code becomes
// WSASYSNOTREADY.
void TTCPBlockSocket::SocksDoConnect(const std::string& aIP, const std::string& aPort) {
  ResetLastError();
  if (!ProxyTargetValid(aIP) || !ProxyTargetValid(aPort) || !SocksCredentialsValid()) {
    FLastError = WSAEINVAL;
    ExceptCheck();
    return;
  }
  PlainConnect(FSocksIP, FSocksPort);
  if (FLastError == 0) {
    TRestore<bool> bypass(FBypassFlag, true);
    const bool ok = SocksOpen() && SocksRequest(1, aIP, aPort) && SocksResponse();
    if (!ok && FLastError == 0) FLastError = WSASYSNOTREADY;
    if (ok) {
      FSocksLocalIP = FSocksResponseIP;
      FSocksLocalPort = FSocksResponsePort;
      FSocksRemoteIP = aIP;
      FSocksRemotePort = aPort;
    } else {
      FUsingSocks = false;
    }
  }
  ExceptCheck();
  if (FLastError == 0) DoStatus(HR_Connect, aIP + ":" + aPort);
}

void TTCPBlockSocket::Listen(int aMaxWaitConn) {
  if (!FSocksIP.empty()) {
    FLastError = WSAEOPNOTSUPP;  // a SOCKS bind is not used by this system
    ExceptCheck();
    return;
  }
  TBlockSocket::Listen(aMaxWaitConn);
}

TSocket TTCPBlockSocket::Accept() {
  if (FUsingSocks) {
    FLastError = WSAEOPNOTSUPP;
    ExceptCheck();
    return INVALID_SOCKET;
  }
  return TBlockSocket::Accept();
}

// Over SOCKS the local address is the one the proxy reported, not the socket's own.
std::string TTCPBlockSocket::GetLocalSinIP() {
  if (FUsingSocks) return FSocksLocalIP;
  return TBlockSocket::GetLocalSinIP();
}

std::string TTCPBlockSocket::GetRemoteSinIP() {
  if (FUsingSocks) return FSocksRemoteIP;
  if (FHTTPTunnel) return FHTTPTunnelRemoteIP;
  return TBlockSocket::GetRemoteSinIP();
}

int TTCPBlockSocket::GetLocalSinPort() {
  // The port text comes from the proxy's reply, as FSocksResponsePort holds it.
  if (FUsingSocks) return std::atoi(FSocksLocalPort.c_str());
  return TBlockSocket::GetLocalSinPort();
}

int TTCPBlockSocket::GetRemoteSinPort() {
  if (FUsingSocks) return ResolvePort(FSocksRemotePort);
  return TBlockSocket::GetRemoteSinPort();
}

// When WSASYSNOTREADY coincides with an error of the TLS layer, that layer's description is the
// one shown.
std::string TTCPBlockSocket::GetErrorDescEx() {
  if (FLastError == WSASYSNOTREADY && FSSL && FSSL->LastError() != 0) return FSSL->LastErrorDesc();
  return TBlockSocket::GetErrorDescEx();
}

// -- step-by-step connects through proxies ------------------------------------

TSocketAsyncResult TTCPBlockSocket::AsyncFail(int aCode) {
  // Clears both proxy flags, keeps an already set error when aCode is 0, and uses WSASYSNOTREADY
  // when there is none. The async proxy state is not restored here; ConnectAsyncError or
  // ConnectAsyncEnd does that.
  FUsingSocks = false;
  FHTTPTunnel = false;
  if (aCode != 0) FLastError = aCode;
  if (FLastError == 0) FLastError = WSASYSNOTREADY;
  ExceptCheck();
  return sar_Error;
}

TSocketAsyncResult TTCPBlockSocket::AsyncWaitRead(TTuqTick32 aRest) {
  // Asks the caller to wait on the socket for up to aRest ticks, then call Process or CheckTime
  // again.
  f_ConnectAsyncWaitFlags = 1;
  f_AsyncConnectWaitTicks = aRest;
  return sar_Wait;
}

TSocketAsyncResult TTCPBlockSocket::AsyncProxyStart(const std::string& aIP, const std::string& aPort, bool aSocks) {
  // Any state left from an earlier attempt is restored first. The own FConnectionTimeout is saved
  // and replaced by the proxy's timeout for the connect to the proxy; RestoreAsyncProxyState puts
  // it back. Validation runs after the hook is in place, so a failure here is still reported
  // through the proxy hook.
  RestoreAsyncProxyState();
  FUsingSocks = false;
  FHTTPTunnel = false;
  f_AsyncTargetIP = aIP;
  f_AsyncSavedConnectionTimeout = FConnectionTimeout;
  f_AsyncTimeoutSaved = true;
  InstallProxyHook();
  f_AsyncTargetPort = ResolvePort(aPort);
  if (aSocks) {
    f_AsyncSocksStatus = sas_SocksAsyncConnectingToTunnel;
    FConnectionTimeout = FSocksTimeout;
  } else {
    f_AsyncHttpStatus = sahs_AsyncHttp_ConnectingToTunnel;
    FConnectionTimeout = FHTTPTunnelTimeout;
  }
  if (!ProxyTargetValid(aIP) || !ProxyTargetValid(aPort) || (aSocks && !SocksCredentialsValid()))
    return AsyncFail(WSAEINVAL);
  const TSocketAsyncResult r =
      TBlockSocket::ConnectAsyncStart(aSocks ? FSocksIP : FHTTPTunnelIP, aSocks ? FSocksPort : FHTTPTunnelPort);
  if (r == sar_Ready) {
    // The proxy answered the connect at once: the exchange still has to
    // run, so the caller waits for the (already signalled) connect event.
    f_AsyncConnectStartTick = GetTickCount32();
    f_AsyncDirectStatus = sads_AsyncDirect_Connecting;
    f_ConnectAsyncWaitFlags = 8;
    f_AsyncConnectWaitTicks = static_cast<TTuqTick32>(std::max(FConnectionTimeout, 1));
    return sar_Wait;
  }
  return r;
}

bool TTCPBlockSocket::AsyncProxyConnected() {
  // The connect to the proxy may have failed: read its result first.
  int pending = 0;
  const int rc = SocketGetPendingError(FSocket, pending);
  FLastError = rc ? rc : pending;
  f_AsyncDirectStatus = sads_AsyncDirect_NO;
  if (FLastError == 0) {
    TVarSin peer;
    FLastError = SocketGetPeerAddr(FSocket, peer);
  }
  if (FLastError != 0) {
    ExceptCheck();
    return false;
  }
  GetSins();
  return true;
}

TSocketAsyncResult TTCPBlockSocket::ConnectAsyncStart(const std::string& aIP, const std::string& aPort) {
  // Any exception puts the async proxy state back before it leaves, so FOnStatus never stays on
  // the proxy hook.
  try {
    if (!FSocksIP.empty()) return AsyncProxyStart(aIP, aPort, true);
    if (!FHTTPTunnelIP.empty()) return AsyncProxyStart(aIP, aPort, false);
    return TBlockSocket::ConnectAsyncStart(aIP, aPort);
  } catch (...) {
    RestoreAsyncProxyState();
    throw;
  }
}

TSocketAsyncResult TTCPBlockSocket::ConnectAsyncProcessForNow() {
  try {
    if (!FSocksIP.empty()) {
      TSocketAsyncResult r = AsyncSocksProcess();
      // A proxy may send answers ahead: bytes already read are no socket
      // event, so a wait for them would only time out.
      while (r == sar_Wait && f_ConnectAsyncWaitFlags == 1 && !FBuffer.empty()) r = AsyncSocksProcess();
      return r;
    }
    if (!FHTTPTunnelIP.empty()) return AsyncHttpProcess();
    return TBlockSocket::ConnectAsyncProcessForNow();
  } catch (...) {
    RestoreAsyncProxyState();
    throw;
  }
}

TSocketAsyncResult TTCPBlockSocket::ConnectAsyncCheckTimeForNow() {
  // The SOCKS phases are timed through ConnectAsyncCheckTimeForTick; this variant throws for
  // SOCKS.
  if (!FSocksIP.empty()) throw Exception("Not implemented");
  return ConnectAsyncCheckTimeForTick(GetTickCount32());
}

TSocketAsyncResult TTCPBlockSocket::ConnectAsyncCheckTimeForTick(TTuqTick32 aTick) {
  try {
    if (!FSocksIP.empty()) return AsyncSocksCheckTime(aTick);
    if (!FHTTPTunnelIP.empty()) return AsyncHttpCheckTime(aTick);
    return TBlockSocket::ConnectAsyncCheckTimeForTick(aTick);
  } catch (...) {
    RestoreAsyncProxyState();
    throw;
  }
}

void TTCPBlockSocket::ConnectAsyncEnd() {
  // State is restored before the after-connect hook runs, so the hook sees the owner's own
  // FOnStatus and timeout.
  RestoreAsyncProxyState();
  TBlockSocket::ConnectAsyncEnd();
  if (FLastError == 0)
    if (THookAfterConnect hook = FOnAfterConnect) hook(this);
}

void TTCPBlockSocket::ConnectAsyncError(int aErrorCode) {
  const TSocketProxyType type = ActiveProxyType();
  if (type != spt_NoProxy) {
    // Read before RestoreAsyncProxyState, which clears f_AsyncHookSwapped.
    const bool report = f_AsyncHookSwapped && FOnProxyStatus;
    FUsingSocks = false;
    FHTTPTunnel = false;
    // Put everything back first: the owner's hook may raise.
    RestoreAsyncProxyState();
    f_AsyncDirectStatus = sads_AsyncDirect_NO;
    if (report) DoProxyStatus(type, HR_Error, SocketErrorToText(aErrorCode));
    return;
  }
  TBlockSocket::ConnectAsyncError(aErrorCode);
}

// HTTP

TSocketAsyncResult TTCPBlockSocket::AsyncHttpCheckTime(TTuqTick32 aTick) {
  // While the proxy's answer is awaited, the limit is FHTTPTunnelTimeout plus the connect timeout,
  // counted from the start of the connect to the proxy: 10000 + 5000 with 12000 passed waits 3000
  // more.
  switch (f_AsyncHttpStatus) {
    case sahs_AsyncHttp_ConnectingToTunnel: {
      const TSocketAsyncResult r = TBlockSocket::ConnectAsyncCheckTimeForTick(aTick);
      if (r == sar_Error) ExceptCheck();
      return r;
    }
    case sahs_AsyncHttp_ReceivingTunnelAnswer: {
      const auto limit = static_cast<TTuqTick32>(FHTTPTunnelTimeout) + static_cast<TTuqTick32>(FConnectionTimeout);
      const TTuqTick32 passed = TickDiff(f_AsyncConnectStartTick, aTick);
      if (passed < limit) return AsyncWaitRead(limit - passed);
      FLastError = WSAETIMEDOUT;
      HTTPTunnelAnswerFailed(true);
      return AsyncFail(0);
    }
    default:
      throw Exception("Invalid http proxy async status");
  }
}

TSocketAsyncResult TTCPBlockSocket::AsyncHttpProcess() {
  switch (f_AsyncHttpStatus) {
    case sahs_AsyncHttp_ConnectingToTunnel: {
      // First wake: the connect to the proxy has finished, so the CONNECT request is sent and the
      // phase moves on to the answer.
      if (f_AsyncDirectStatus != sads_AsyncDirect_Connecting)
        throw Exception("Invalid mode for direct async connection");
      if (TickDiff(f_AsyncConnectStartTick, GetTickCount32()) >= static_cast<TTuqTick32>(FHTTPTunnelTimeout))
        return AsyncFail(WSAETIMEDOUT);
      if (!AsyncProxyConnected()) return sar_Error;
      // f_AsyncTargetIP keeps the bracketed form for the status texts, and the request gets the
      // address without brackets.
      if (IsIPv6Text(f_AsyncTargetIP)) f_AsyncTargetIP = "[" + f_AsyncTargetIP + "]";
      DoProxyStatus(spt_HttpProxy, HR_Connect, TargetText());
      std::string bare = f_AsyncTargetIP;
      if (bare.size() >= 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
      if (!HTTPTunnelSendRequest(bare, f_AsyncTargetPort)) return sar_Error;
      const TTuqTick32 passed = TickDiff(f_AsyncConnectStartTick, GetTickCount32());
      if (passed >= static_cast<TTuqTick32>(FHTTPTunnelTimeout)) return AsyncFail(WSAETIMEDOUT);
      ReportToSavedHook(HR_ResolvingBegin, TargetText());
      f_AsyncHttpStatus = sahs_AsyncHttp_ReceivingTunnelAnswer;
      return AsyncWaitRead(static_cast<TTuqTick32>(FHTTPTunnelTimeout) - passed);
    }
    case sahs_AsyncHttp_ReceivingTunnelAnswer: {
      // The answer is read with bounded waits inside this one call, each taking what is left of
      // the same limit that CheckTime uses.
      const auto limit = static_cast<TTuqTick32>(FHTTPTunnelTimeout) + static_cast<TTuqTick32>(FConnectionTimeout);
      const auto rest = [&]() -> int {
        const TTuqTick32 passed = TickDiff(f_AsyncConnectStartTick, GetTickCount32());
        return passed >= limit ? 0 : static_cast<int>(std::min<TTuqTick32>(limit - passed, 0x7FFFFFFF));
      };
      if (rest() == 0) {
        ReportToSavedHook(HR_ResolvingEnd, TargetText());
        return AsyncFail(WSAETIMEDOUT);
      }
      // Every failure from here on is the proxy's, said as such while its
      // hook is still in place.
      std::string line;
      const bool whole = HTTPTunnelReadLine(rest(), line);
      if (!whole && FLastError != WSAENOBUFS) {
        HTTPTunnelAnswerFailed(true);
        const TSocketAsyncResult r = AsyncFail(0);
        RestoreProxyHook();
        return r;
      }
      ReportToSavedHook(HR_ResolvingEnd, TargetText());
      if (!HTTPTunnelTreatAnswer(line, !whole)) {
        RestoreProxyHook();
        return sar_Error;
      }
      while (true) {
        const int left = rest();
        if (left == 0) FLastError = WSAETIMEDOUT;
        if (left == 0 || !HTTPTunnelReadLine(left, line)) {
          HTTPTunnelAnswerFailed(false);
          const TSocketAsyncResult r = AsyncFail(0);
          RestoreProxyHook();
          return r;
        }
        if (line.empty()) break;
      }
      DoStatus(HR_Connect, TargetText());
      RestoreProxyHook();
      FHTTPTunnelRemoteIP = f_AsyncTargetIP;
      FHTTPTunnelRemotePort = std::to_string(f_AsyncTargetPort);
      return sar_Ready;
    }
    default:
      throw Exception("Invalid http proxy async status");
  }
}

// SOCKS

TSocketAsyncResult TTCPBlockSocket::AsyncSocksCheckTime(TTuqTick32 aTick) {
  // The negotiation phases are limited by FSocksTimeout counted from the start of the connect to
  // the proxy; once the request is sent, the restored connect timeout counts from the moment it
  // was sent.
  TTuqTick32 limit;
  switch (f_AsyncSocksStatus) {
    case sas_SocksAsyncConnectingToTunnel: {
      const TSocketAsyncResult r = TBlockSocket::ConnectAsyncCheckTimeForTick(aTick);
      if (r == sar_Error) ExceptCheck();
      return r;
    }
    case sas_SocksAsyncOpenReceiving1:
    case sas_SocksAsyncOpenReceiving2:
      limit = static_cast<TTuqTick32>(FSocksTimeout);
      break;
    case sas_SocksAsyncWaitResponse:
      limit = static_cast<TTuqTick32>(FConnectionTimeout);
      break;
    default:
      throw Exception("Invalid http proxy async status");
  }
  const TTuqTick32 passed = TickDiff(f_AsyncConnectStartTick, aTick);
  if (passed < limit) return AsyncWaitRead(limit - passed);
  return AsyncFail(WSAETIMEDOUT);
}

// After the request the clock restarts and FConnectionTimeout returns to the caller's value, which
// now limits the wait for the reply.
TSocketAsyncResult TTCPBlockSocket::AsyncSocksRequestStep() {
  if (!SocksRequest(1, f_AsyncTargetIP, std::to_string(f_AsyncTargetPort))) return AsyncFail(0);
  if (TickDiff(f_AsyncConnectStartTick, GetTickCount32()) >= static_cast<TTuqTick32>(FSocksTimeout))
    return AsyncFail(WSAETIMEDOUT);
  FConnectionTimeout = f_AsyncSavedConnectionTimeout;
  f_AsyncSocksStatus = sas_SocksAsyncWaitResponse;
  f_AsyncConnectStartTick = GetTickCount32();
  return AsyncWaitRead(static_cast<TTuqTick32>(std::max(FConnectionTimeout, 1)));
}

TSocketAsyncResult TTCPBlockSocket::AsyncSocksProcess() {
  if (f_AsyncSocksStatus == sas_NoSocksAsync) throw Exception("Invalid http proxy async status");
  const TTuqTick32 now = GetTickCount32();
  const TTuqTick32 passed = TickDiff(f_AsyncConnectStartTick, now);
  const TTuqTick32 socksLimit = static_cast<TTuqTick32>(FSocksTimeout);
  // The guard clears the deadline on every return, so SOCKS reads outside the stepped connect are
  // not bound by it.
  struct TDeadlineGuard {
    bool& flag;
    ~TDeadlineGuard() { flag = false; }
  } deadlineGuard{f_SocksDeadlineSet};
  // In the negotiation phases, every read is bounded by the SOCKS time-out counted from the start
  // of the connect to the proxy.
  if (f_AsyncSocksStatus != sas_SocksAsyncWaitResponse) {
    if (passed >= socksLimit) return AsyncFail(WSAETIMEDOUT);
    // Reads of the negotiation never outlast the SOCKS time-out.
    f_SocksDeadlineSet = true;
    f_SocksDeadlineStart = f_AsyncConnectStartTick;
    f_SocksDeadlineLimit = socksLimit;
  }
  switch (f_AsyncSocksStatus) {
    case sas_SocksAsyncConnectingToTunnel: {
      if (f_AsyncDirectStatus != sads_AsyncDirect_Connecting)
        throw Exception("Invalid mode for direct async connection");
      if (!AsyncProxyConnected()) return sar_Error;
      DoProxyStatus(spt_SocksProxy, HR_Connect, TargetText());
      FUsingSocks = false;
      // SOCKS4 has no greeting: the request goes out straight after the connect.
      if (FSocksType == ST_Socks4) {
        // Told as the other proxies tell it: the target is being reached.
        ReportToSavedHook(HR_ResolvingBegin, TargetText());
        FUsingSocks = true;
        return AsyncSocksRequestStep();
      }
      if (!SocksGreeting()) return AsyncFail(0);
      ReportToSavedHook(HR_ResolvingBegin, TargetText());
      f_AsyncSocksStatus = sas_SocksAsyncOpenReceiving1;
      return AsyncWaitRead(socksLimit - passed);
    }
    case sas_SocksAsyncOpenReceiving1: {
      std::string answer;
      // A read that fails without an error code becomes WSASYSNOTREADY, and an existing code is
      // kept.
      if (!SocksRead(2, answer)) return AsyncFail(FLastError == 0 ? WSASYSNOTREADY : 0);
      if (answer[0] == 0x05 && answer[1] == 0x00) {
        FUsingSocks = true;
        return AsyncSocksRequestStep();
      }
      if (answer[0] == 0x05 && answer[1] == 0x02 && !FSocksUsername.empty()) {
        if (!SocksAuthenticate()) return AsyncFail(0);
        f_AsyncSocksStatus = sas_SocksAsyncOpenReceiving2;
        return AsyncWaitRead(socksLimit - passed);
      }
      return AsyncFail(WSASYSNOTREADY);
    }
    case sas_SocksAsyncOpenReceiving2: {
      std::string answer;
      if (!SocksRead(2, answer)) return AsyncFail(FLastError == 0 ? WSASYSNOTREADY : 0);
      if (answer[1] != 0x00) return AsyncFail(WSASYSNOTREADY);
      FUsingSocks = true;
      return AsyncSocksRequestStep();
    }
    case sas_SocksAsyncWaitResponse: {
      // The reply read has its own deadline: the connect timeout from the moment the request was
      // sent.
      f_SocksDeadlineSet = true;
      f_SocksDeadlineStart = f_AsyncConnectStartTick;
      f_SocksDeadlineLimit = static_cast<TTuqTick32>(FConnectionTimeout);
      const bool ok = SocksResponse();
      if (!ok) {
        FUsingSocks = false;
        return AsyncFail(FLastError == 0 ? WSASYSNOTREADY : 0);
      }
      FSocksLocalIP = FSocksResponseIP;
      FSocksLocalPort = FSocksResponsePort;
      FSocksRemoteIP = f_AsyncTargetIP;
      FSocksRemotePort = std::to_string(f_AsyncTargetPort);
      return sar_Ready;
    }
    default:
      throw Exception("Invalid http proxy async status");
  }
}

}  // namespace qev
