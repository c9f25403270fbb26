/*
 * Implements the connection over the socket library's TCP block socket. The constructor routes the
 * socket's status, proxy, tunnel-answer, handle-creation and wait hooks back into this object, so
 * every wait inside a connect or proxy handshake runs on the one socket waiter that TransportStop
 * and TransportSetInterrupt can wake. Connect and ConnectAsyncStart first call PrepareConnect,
 * which clears the per-connect state and copies the parameter record onto the socket. Hooks only
 * note a proxy failure while the socket call runs; RaisePendingProxyError raises it once the call
 * has returned. Reads and writes are non-blocking and hand over bytes left by the proxy handshake
 * first.
 */
#include "net/tuq_qev_conn_sock.h"

#include <cstring>

#include "lib/tuq_codepages.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_punycode.h"
#include "lib/tuq_sockapi.h"
#include "net/tuq_qev_exception.h"

namespace qev {

namespace {

// Host names go to the resolver and to proxies in their ASCII form; a name
// that has none fails the connect, naming the server or the proxy.
std::string HostText(const UnicodeString& aHost) {
  // A name with no ASCII form fails here, before any socket work, and the conversion's own message
  // becomes the connect error's text.
  try {
    return HostToPunycode(aHost);
  } catch (const EPunycodeHostError& e) {
    RaiseConnectError(std::string(e.what()));
  }
}

std::string ProxyHostText(TQEVProxyType aType, const UnicodeString& aHost) {
  // Same conversion as HostText, but the failure is raised as a proxy error carrying the proxy
  // type, so callers report the proxy, not the server.
  try {
    return HostToPunycode(aHost);
  } catch (const EPunycodeHostError& e) {
    RaiseProxyConnectError(aType, std::string(e.what()));
  }
}

}  // namespace

TQEVConnSNPS::TQEVConnSNPS(bool aFastEOF)
    : TQEVConnection(aFastEOF),
      f_SynaSock(std::make_unique<TTCPBlockSocket>()),
      f_Waiter2(std::make_unique<TWaiter2Socket>(2)) {
  TTCPBlockSocket& s = *f_SynaSock;
  s.FOwner = this;
  // With exceptions off, the socket reports failures only through LastError, which Connect and the
  // transport calls check after each socket call.
  s.FRaiseExcept = false;
  // The hooks capture this; the socket is a member owned through f_SynaSock, so it goes away
  // together with the object the hooks point to.
  s.FOnStatus = [this](TBlockSocket*, THookSocketReason r, const std::string& v) { OnSockStatus(r, v); };
  s.FOnProxyStatus = [this](TBlockSocket*, TSocketProxyType t, THookSocketReason r, const std::string& v) {
    OnSockProxyStatus(t, r, v);
  };
  s.FOnHTTPTunnelConnectAnswer = [this](TBlockSocket*, int c, const std::string& t) { OnSockTunnelAnswer(c, t); };
  // The socket's internal waits for read, write and connect all go through ExtWait, so the same
  // waiter interrupt cuts a proxy handshake or a connect short.
  s.FOnExtCanRead = [this](TBlockSocket*, int t, int& e) { return ExtWait(t, WAITER_FLAG_READ, e); };
  s.FOnExtCanWrite = [this](TBlockSocket*, int t, int& e) { return ExtWait(t, WAITER_FLAG_WRITE, e); };
  s.FOnExtCanConnect = [this](TBlockSocket*, int t, int& e) { return ExtWait(t, WAITER_FLAG_CONNECT, e); };
  // Each new socket handle is registered with the waiter through OnSockCreated, replacing any
  // earlier registration.
  s.f_OnExtSocketCreated = [this](TBlockSocket*, TSocket h) { OnSockCreated(h); };
  // A stop of the owner ends a host-name lookup too, however slow the resolver.
  s.f_OnExtResolveStop = [this] { return StopRequested(); };
}

TQEVConnSNPS::~TQEVConnSNPS() {
  // Exceptions are swallowed because a destructor must not throw.
  try {
    CloseSocket();
  } catch (...) {
  }
}

void TQEVConnSNPS::SetConnectionParams(const TQEVConnectionParams& aConnParams) {
  // The base class stores the record in f_ConnectionParams; PrepareConnect copies it onto the
  // socket again before each connect.
  TQEVConnection::SetConnectionParams(aConnParams);
  ApplyConnectionParamsToSocket(*f_SynaSock, f_ConnectionParams);
}

void TQEVConnSNPS::ApplyConnectionParamsToSocket(TTCPBlockSocket& aSocket, const TQEVConnectionParams& aParams) {
  aSocket.FPreferIP4 = aParams.PreferIPv4;
  aSocket.FConnectionTimeout = static_cast<int32_t>(aParams.ServerConnectTimeoutTicks);
  // All proxy fields are cleared first, so a record without a proxy leaves no tunnel or SOCKS
  // address from an earlier record; DirectConnection relies on those fields being empty.
  aSocket.FRaiseExcept = false;
  aSocket.FStopFlag = false;
  aSocket.FHTTPTunnelIP.clear();
  aSocket.FHTTPTunnelUser.clear();
  aSocket.FHTTPTunnelPass.clear();
  aSocket.FSocksIP.clear();
  aSocket.FSocksUsername.clear();
  aSocket.FSocksPassword.clear();
  // Credentials are set only when a username is given: a password with an empty username is not
  // sent.
  const bool withUser = !aParams.ProxyUsername.empty();
  switch (aParams.ProxyType) {
    case QEV_PROXY_TYPE_HTTP:
      aSocket.FHTTPTunnelIP = ProxyHostText(aParams.ProxyType, aParams.ProxyAddress);
      // The port goes to the socket as decimal text, e.g. 8080 becomes "8080"; the tick time-outs
      // are narrowed to int32 the same way for both proxy kinds.
      aSocket.FHTTPTunnelPort = std::to_string(aParams.ProxyPort);
      if (withUser) {
        aSocket.FHTTPTunnelUser = UnicodeStrToUtf8(aParams.ProxyUsername);
        aSocket.FHTTPTunnelPass = UnicodeStrToUtf8(aParams.ProxyPassword);
      }
      aSocket.FHTTPTunnelTimeout = static_cast<int32_t>(aParams.ProxyConnectTimeoutTicks);
      break;
    case QEV_PROXY_TYPE_SOCKS4:
    case QEV_PROXY_TYPE_SOCKS5:
      aSocket.FSocksIP = ProxyHostText(aParams.ProxyType, aParams.ProxyAddress);
      aSocket.FSocksType = aParams.ProxyType == QEV_PROXY_TYPE_SOCKS4 ? ST_Socks4 : ST_Socks5;
      aSocket.FSocksPort = std::to_string(aParams.ProxyPort);
      if (withUser) {
        aSocket.FSocksUsername = UnicodeStrToUtf8(aParams.ProxyUsername);
        aSocket.FSocksPassword = UnicodeStrToUtf8(aParams.ProxyPassword);
      }
      aSocket.FSocksTimeout = static_cast<int32_t>(aParams.ProxyConnectTimeoutTicks);
      aSocket.FSocksResolver = true;
      break;
    default:
      break;
  }
}

// True when neither proxy address is set, which ApplyConnectionParamsToSocket does only for the
// HTTP and SOCKS proxy types.
bool TQEVConnSNPS::DirectConnection() const { return f_SynaSock->FHTTPTunnelIP.empty() && f_SynaSock->FSocksIP.empty(); }

void TQEVConnSNPS::CloseSocket() {
  // The handle leaves the waiter before the socket closes it; a second call finds nothing
  // registered and no open handle, so it does nothing.
  if (f_Resource2) {
    f_Waiter2->UnregisterResource(f_Resource2);
    f_Resource2 = nullptr;
  }
  if (f_SynaSock->Socket() != INVALID_SOCKET) f_SynaSock->CloseSocket();
}

void TQEVConnSNPS::OnSockCreated(TSocket aHandle) {
  // A new handle replaces the old registration; INVALID_SOCKET leaves none, after which ExtWait
  // answers WSAENOTSOCK and WaitMode waits on the waiter alone.
  if (f_Resource2) {
    f_Waiter2->UnregisterResource(f_Resource2);
    f_Resource2 = nullptr;
  }
  if (aHandle != INVALID_SOCKET) f_Resource2 = f_Waiter2->RegisterResource(this, aHandle);
}

void TQEVConnSNPS::PrepareConnect() {
  // Clears everything left by the previous attempt (pending proxy error, interrupt mark, resolved
  // address, proxy-up note) so none of it is taken for this connect.
  CloseSocket();
  ResetState();
  CloseSocket();
  f_ConnectInterrupted = false;
  f_PendingKind = ppe_None;
  f_PendingText.clear();
  f_ResolvedAddress.clear();
  f_ProxyConnectedSaid = false;
  ApplyConnectionParamsToSocket(*f_SynaSock, f_ConnectionParams);
  f_SynaSock->SetNonBlockMode(true);
}

void TQEVConnSNPS::RaisePendingProxyError() {
  const TPendingProxyError kind = f_PendingKind;
  f_PendingKind = ppe_None;
  if (kind == ppe_None) return;
  CloseSocket();
  if (kind == ppe_Connect) RaiseConnectError(f_PendingText);
  RaiseProxyConnectError(f_PendingProxyType, f_PendingText);
}

bool TQEVConnSNPS::Connect() {
  PrepareConnect();
  // The host is converted before f_Connecting is set, so a bad name raises at once and is never
  // treated as an interrupt.
  const std::string host = HostText(f_ConnectAddress);
  // From here on an interrupt also raises the socket's stop flag.
  f_Connecting = true;
  if (StopRequested()) {
    // A stop that came just before the connect.
    f_Connecting = false;
    f_ConnectInterrupted = true;
    CloseSocket();
    return false;
  }
  // The socket's own SOCKS connect reports no proxy progress: tell it here.
  const bool socks = !f_SynaSock->FSocksIP.empty();
  const TQEVProxyType socksType = f_ConnectionParams.ProxyType;
  // Reset so that, after the socket call, Connect can tell whether the proxy hooks already
  // reported progress.
  f_ProxyEventsSeen = false;
  if (socks && f_OnProxyConnecting)
    f_OnProxyConnecting(socksType, f_ConnectionParams.ProxyAddress, f_ConnectionParams.ProxyPort);
  f_SynaSock->Connect(host, std::to_string(f_ConnectPort));
  f_Connecting = false;
  // The stop flag is lowered so a stop aimed at this connect does not cut the next socket call
  // short.
  f_SynaSock->FStopFlag = false;
  const int error = f_SynaSock->LastError();
  // An interrupt is checked before any noted proxy failure, which is dropped: a stopped connect
  // reports no error, only false.
  if (error == WSAEINTR || StopRequested()) {
    // Cut short on purpose: no error to report, and not connected either.
    f_ConnectInterrupted = true;
    f_PendingKind = ppe_None;
    CloseSocket();
    return false;
  }
  // A failure noted by a proxy hook outranks the socket's plain error code, which would only
  // describe the symptom.
  RaisePendingProxyError();
  if (error != 0) {
    CloseSocket();
    // A failed SOCKS exchange is the proxy's failure, not the server's.
    if (socks && error == WSASYSNOTREADY) RaiseProxyConnectError(socksType, SocketErrorToText(error));
    RaiseConnectError(SocketErrorToText(error));
  }
  // Announces the proxy leg once when the socket gave no proxy events of its own, as with its
  // SOCKS connect.
  if (socks && !f_ProxyEventsSeen && !f_ProxyConnectedSaid && f_OnProxyConnected) f_OnProxyConnected();
  f_SynaSock->SetTcpNoDelay(true);
  // A failure to set no-delay closes the socket and fails the connect with a prefixed message
  // rather than leaving a half-set connection open.
  if (f_SynaSock->LastError() != 0) {
    const int code = f_SynaSock->LastError();
    CloseSocket();
    RaiseConnectError("SynaSock.TcpNoDelay: " + SocketErrorToText(code));
  }
  if (f_OnConnected) f_OnConnected();
  return true;
}

// Both only test for an open handle; neither checks that the peer is still there.
bool TQEVConnSNPS::ConnectedPhisical() { return f_SynaSock->Socket() != INVALID_SOCKET; }
bool TQEVConnSNPS::Connected() { return f_SynaSock->Socket() != INVALID_SOCKET; }

int TQEVConnSNPS::GetLastError() {
  // After an interrupted connect this reports WSAEINTR until the next PrepareConnect, whatever the
  // socket's own error code is.
  if (f_ConnectInterrupted) return WSAEINTR;
  return f_SynaSock->LastError();
}

UnicodeString TQEVConnSNPS::GetServerIP() {
  // Through a proxy the socket's peer is the proxy, so no address is given then.
  if (!DirectConnection() || !ConnectedPhisical()) return {};
  return Utf8StrToUnicodeStr(f_SynaSock->GetRemoteSinIP());
}

std::string TQEVConnSNPS::GetReadErrorText() { return SocketErrorToText(f_LastReadErrorCode); }
std::string TQEVConnSNPS::GetWriteErrorText() { return SocketErrorToText(f_LastWriteErrorCode); }
std::string TQEVConnSNPS::GetWaitErrorText() { return SocketErrorToText(f_Waiter2->LastWaitErrorCode()); }

TQEVConnectionOperationResult TQEVConnSNPS::TransportRead(void* aBuf, int32_t aCount, int32_t& aRead) {
  // Example: with 10 bytes left from the handshake and aCount 4, 4 are copied and 6 stay; the
  // socket is read only once that buffer is empty.
  aRead = 0;
  // What the proxy handshake read past its answer belongs to the server.
  std::string& ahead = f_SynaSock->LineBuffer();
  if (!ahead.empty() && aCount > 0) {
    const size_t n = ahead.size() < static_cast<size_t>(aCount) ? ahead.size() : static_cast<size_t>(aCount);
    std::memcpy(aBuf, ahead.data(), n);
    ahead.erase(0, n);
    aRead = static_cast<int32_t>(n);
    f_LastReadErrorCode = 0;
    return cor_OK;
  }
  const TSocket s = f_SynaSock->Socket();
  int got = 0;
  f_LastReadErrorCode = s == INVALID_SOCKET ? WSAENOTSOCK : SocketRecvNonBlocking(s, aBuf, aCount, got, 0);
  // WSAEWOULDBLOCK is not an error: the read returns OK with aRead 0, and the caller waits for
  // readability.
  if (f_LastReadErrorCode == WSAEWOULDBLOCK) f_LastReadErrorCode = 0;
  aRead = got;
  if (f_LastReadErrorCode == 0) return cor_OK;
  if (f_LastReadErrorCode == WSAECONNRESET) return cor_EOF;
  return cor_ERROR;
}

// Counts only bytes buffered from the proxy handshake, not data waiting in the system socket.
int32_t TQEVConnSNPS::TransportPending() { return static_cast<int32_t>(f_SynaSock->LineBuffer().size()); }

TQEVConnectionOperationResult TQEVConnSNPS::TransportWrite(const void* aBuf, int32_t aCount, int32_t& aWritten) {
  aWritten = 0;
  // A zero or negative count returns at once and leaves the last write error code as it was.
  if (aCount <= 0) return cor_OK;
  const TSocket s = f_SynaSock->Socket();
  int sent = 0;
  f_LastWriteErrorCode = s == INVALID_SOCKET ? WSAENOTSOCK : SocketSendNonBlocking(s, aBuf, aCount, sent, 0);
  if (f_LastWriteErrorCode == WSAEWOULDBLOCK) f_LastWriteErrorCode = 0;
  aWritten = sent;
  if (f_LastWriteErrorCode == 0) return cor_OK;
  if (f_LastWriteErrorCode == WSAECONNRESET) return cor_EOF;
  return cor_ERROR;
}

void TQEVConnSNPS::TransportClose() {
  CloseSocket();
  ResetState();
}

void TQEVConnSNPS::TransportStop() {
  // Another thread may call this: it only raises flags and wakes the owner,
  // which closes the socket itself when its operation gives up.
  f_SynaSock->FStopFlag = true;
  f_Waiter2->SetInterrupt();
}

TWaiterResult TQEVConnSNPS::WaitMode(TTuqTick32 aTimeout, uint8_t aFlags) {
  // Without a registered handle there is no descriptor to watch, so the wait ends only on
  // interrupt or time-out.
  if (!f_Resource2) return f_Waiter2->WaitFor(aTimeout);
  f_Waiter2->SetWaitMode(f_Resource2, aFlags);
  TWaiter2WaitParams p;
  p.w2wp_TimeoutTicks = aTimeout;
  p.w2wp_PassTotal = 1;
  return f_Waiter2->WaitForHandler(p);
}

TWaiterResult TQEVConnSNPS::TransportWait(TTuqTick32 aTimeout) { return WaitMode(aTimeout, 0); }
TWaiterResult TQEVConnSNPS::TransportWaitRead(TTuqTick32 aTimeout) { return WaitMode(aTimeout, WAITER_FLAG_READ); }
// Writability only: data coming in meanwhile must not wake a blocked write
// again and again.
TWaiterResult TQEVConnSNPS::TransportWaitWrite(TTuqTick32 aTimeout) { return WaitMode(aTimeout, WAITER_FLAG_WRITE); }
TWaiterResult TQEVConnSNPS::TransportWaitFlags(TTuqTick32 aTimeout, uint8_t aFlags) { return WaitMode(aTimeout, aFlags); }

void TQEVConnSNPS::TransportSetInterrupt() {
  // The socket's stop flag is raised only during a synchronous connect, where it cuts the socket's
  // own calls short; otherwise waking the waiter is enough.
  if (f_Connecting) f_SynaSock->FStopFlag = true;
  f_Waiter2->SetInterrupt();
}

void TQEVConnSNPS::TransportResetInterrupt() { f_Waiter2->Reset(); }

bool TQEVConnSNPS::ExtWait(int aTimeout, uint8_t aFlags, int& aErrorCode) {
  aErrorCode = 0;
  if (!f_Resource2) {
    aErrorCode = WSAENOTSOCK;
    return false;
  }
  // A negative time-out from the socket means wait without end; larger ones are capped at
  // WAITER_MAX_TIMEOUT.
  TTuqTick32 timeout = aTimeout < 0 ? WAITER_INFINITE : static_cast<TTuqTick32>(aTimeout);
  if (timeout != WAITER_INFINITE && timeout > WAITER_MAX_TIMEOUT) timeout = WAITER_MAX_TIMEOUT;
  switch (WaitMode(timeout, aFlags)) {
    case wr_Descriptor:
      return true;
    case wr_Timeout:
      aErrorCode = WSAETIMEDOUT;
      return false;
    case wr_Interrupt:
      aErrorCode = WSAEINTR;
      return false;
    // A waiter error without a code becomes WSAEINVAL, so false always comes with a nonzero
    // aErrorCode.
    case wr_Error:
      aErrorCode = f_Waiter2->LastWaitErrorCode();
      if (aErrorCode == 0) aErrorCode = WSAEINVAL;
      return false;
  }
  // Any other waiter result is treated as an invalid wait.
  aErrorCode = WSAEINVAL;
  return false;
}

void TQEVConnSNPS::OnSockStatus(THookSocketReason aReason, const std::string& aValue) {
  switch (aReason) {
    // The start of resolution is when the server connect is announced; the resolved address is
    // kept only for direct connections.
    case HR_ResolvingBegin:
      f_ResolvedAddress.clear();
      if (f_OnConnecting) f_OnConnecting(f_ConnectAddress, f_ConnectPort);
      break;
    case HR_ResolvingEnd:
      f_ResolvedAddress.clear();
      if (DirectConnection()) f_ResolvedAddress = aValue;
      break;
    case HR_Error:
      // During a connect, errors surface as exceptions from Connect, so the callback fires only
      // outside one.
      if (!f_Connecting && f_OnConnectError) f_OnConnectError(Utf8StrToUnicodeStr(aValue));
      break;
    default:
      break;
  }
}

void TQEVConnSNPS::OnSockProxyStatus(TSocketProxyType aProxyType, THookSocketReason aReason,
                                     const std::string& aValue) {
  TQEVProxyType type = QEV_PROXY_TYPE_NONE;
  UnicodeString address;
  int32_t port = 0;
  const TTCPBlockSocket& s = *f_SynaSock;
  // The proxy's type, address and port are read back from the socket fields set by
  // ApplyConnectionParamsToSocket.
  if (aProxyType == spt_HttpProxy) {
    type = QEV_PROXY_TYPE_HTTP;
    address = Utf8StrToUnicodeStr(s.FHTTPTunnelIP);
    TryStrToInt32A(s.FHTTPTunnelPort, port);
  } else if (aProxyType == spt_SocksProxy) {
    type = s.FSocksType == ST_Socks4 ? QEV_PROXY_TYPE_SOCKS4 : QEV_PROXY_TYPE_SOCKS5;
    address = Utf8StrToUnicodeStr(s.FSocksIP);
    TryStrToInt32A(s.FSocksPort, port);
  }
  // Tells Connect that the socket reported proxy progress itself, so it does not announce the
  // proxy leg a second time.
  f_ProxyEventsSeen = true;
  switch (aReason) {
    case HR_ResolvingBegin:
      if (f_OnProxyConnecting) f_OnProxyConnecting(type, address, port);
      break;
    case HR_Connect:
      if (!f_ProxyConnectedSaid && f_OnProxyConnected) f_OnProxyConnected();
      f_ProxyConnectedSaid = true;
      break;
    case HR_Error:
      // Raised once the socket call has returned, so the socket can tidy up
      // its own state first; an HTTP refusal already noted stays the reason.
      if (f_PendingKind == ppe_None) {
        f_PendingKind = ppe_Proxy;
        f_PendingProxyType = type;
        f_PendingText = aValue;
      }
      break;
    default:
      break;
  }
}

void TQEVConnSNPS::OnSockTunnelAnswer(int aCode, const std::string& aText) {
  // Any 2xx answer opens the tunnel. Example: 407 notes a proxy error "HTTP Proxy error 407: …",
  // while 503 or 504 note a connect error, the proxy having answered but not reached the server.
  if (aCode >= 200 && aCode <= 299) return;
  // The answer text is decoded with the proxy's charset converter.
  const UnicodeString text = f_ProxyCharsetConverter->AnsiToUnicode(aText);
  f_PendingText = "HTTP Proxy error " + std::to_string(aCode) + ": " + UnicodeStrToUtf8(text);
  f_PendingProxyType = QEV_PROXY_TYPE_HTTP;
  f_PendingKind = (aCode == 503 || aCode == 504) ? ppe_Connect : ppe_Proxy;
}

TSocketAsyncResult TQEVConnSNPS::ConnectAsyncStart() {
  // Any earlier asynchronous connect is ended before the state is reset for the new one.
  f_SynaSock->ConnectAsyncEnd();
  PrepareConnect();
  const std::string host = HostText(f_ConnectAddress);
  if (StopRequested()) {
    f_ConnectInterrupted = true;
    CloseSocket();
    return sar_Error;
  }
  const TSocketAsyncResult r = f_SynaSock->ConnectAsyncStart(host, std::to_string(f_ConnectPort));
  // f_Connecting stays false here, so an interrupt wakes only the waiter; an error during a stop
  // is taken as that stop.
  if (r == sar_Error && StopRequested()) {
    // A look-up cut short on purpose: no error to report.
    f_ConnectInterrupted = true;
    f_PendingKind = ppe_None;
    CloseSocket();
    return sar_Error;
  }
  if (r == sar_Error) RaisePendingProxyError();
  return r;
}

TSocketAsyncResult TQEVConnSNPS::ConnectAsyncStep(TTuqTick32 aTick) {
  // The base class's next-action field picks whether the socket advances the connect or only
  // checks its time-out.
  const TSocketAsyncResult r = f_AsyncConnectNextAction == fcansa_DoProcess
                                   ? f_SynaSock->ConnectAsyncProcessForNow()
                                   : f_SynaSock->ConnectAsyncCheckTimeForTick(aTick);
  if (r == sar_Error) RaisePendingProxyError();
  return r;
}

TSocketAsyncResult TQEVConnSNPS::ConnectAsyncCheckTimeout(TTuqTick32 aTick) {
  // Checks only the time limit and raises no pending proxy failure.
  return f_SynaSock->ConnectAsyncCheckTimeForTick(aTick);
}

void TQEVConnSNPS::ConnectAsyncEnd() { f_SynaSock->ConnectAsyncEnd(); }
void TQEVConnSNPS::ConnectAsyncError(int aErrorCode) { f_SynaSock->ConnectAsyncError(aErrorCode); }
TTuqTick32 TQEVConnSNPS::ConnectAsyncWaitTicks() { return f_SynaSock->ConnectAsyncWaitTicks(); }
uint8_t TQEVConnSNPS::ConnectAsyncWaitFlags() { return f_SynaSock->ConnectAsyncWaitFlags(); }

}  // namespace qev
