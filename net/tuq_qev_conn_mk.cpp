/*
 * Builds server connections from one shared set of internet settings. The constructor copies the
 * settings and clamps the two connect time-outs. Every getter and setter takes f_Lock.
 * GetConnectionParams copies the fields under that lock into a TQEVConnectionParams, then resolves
 * the proxy after releasing it. The create methods make a TQEVConnSNPS, set its target and give it
 * those parameters; the main and backup variants take address, port and proxy choice from a
 * TQEVServer and ask for fast EOF.
 */
#include "net/tuq_qev_conn_mk.h"

#include "net/tuq_qev_conn_sock.h"
#include "net/tuq_qev_exception.h"
#include "net/tuq_qev_server.h"
#include "net/tuq_qev_utils.h"
#include "net/tuq_system_proxy.h"

namespace qev {

// Values below 1 fall back to 10 and values above 30 are capped at 30: 0 gives 10, 45 gives 30,
// and 12 stays 12.
int32_t ClampServerConnectTimeout(int32_t aSeconds) {
  if (aSeconds < 1) return 10;
  return aSeconds > 30 ? 30 : aSeconds;
}

// Follows the same rule with a default of 5 and a cap of 20: -3 gives 5, 25 gives 20.
int32_t ClampProxyConnectTimeout(int32_t aSeconds) {
  if (aSeconds < 1) return 5;
  return aSeconds > 20 ? 20 : aSeconds;
}

// Both connect time-outs are clamped in seconds and stored in ticks: a server time-out of 45
// becomes 30 seconds, which is 30000 ticks.
TQEVConnectionMaker::TQEVConnectionMaker(const TQEVInternetParameters& aInetParams,
                                         const TCharsetList* aCharsetList)
    : e_CharsetsCodeList(aCharsetList),
      f_ProxyType(aInetParams.int_ProxyType),
      f_ProxyAddress(aInetParams.int_ProxyAddress),
      f_ProxyCharsetName(aInetParams.int_ProxyCharsetName),
      f_ProxyUsername(aInetParams.ProxyUsername),
      f_ProxyPassword(aInetParams.ProxyPassword),
      f_ProxyPort(aInetParams.int_ProxyPort),
      f_ServerConnectTimeoutTicks(static_cast<TTuqTick32>(ClampServerConnectTimeout(aInetParams.int_ServerConnectTimeout)) * 1000),
      f_ProxyConnectTimeoutTicks(static_cast<TTuqTick32>(ClampProxyConnectTimeout(aInetParams.int_ProxyConnectTimeout)) * 1000),
      f_PreferIPv4(aInetParams.PreferIPv4) {
  // Goes through the setter so the activity time-out gets the same clamp and the same conversion
  // to ticks as any later change.
  SetServerActivityTimeout(aInetParams.int_ServerActivityTimeout);
}

// aTargetHost is read only for a system proxy, where it decides whether the bypass check applies.
void TQEVConnectionMaker::GetConnectionParams(TQEVConnectionParams& aConnParams, TQEVUseProxyFlag aUseProxyFlag,
                                              const UnicodeString& aTargetHost) const {
  TQEVConnectionParams p;
  TQEVProxyType kind;
  UnicodeString address;
  int32_t port;
  {
    // Only copying from the fields happens under the lock, so the lock is not held across the
    // system proxy lookup below.
    std::lock_guard<std::mutex> guard(f_Lock);
    p.ServerConnectTimeoutTicks = f_ServerConnectTimeoutTicks;
    p.ProxyConnectTimeoutTicks = f_ProxyConnectTimeoutTicks;
    // One activity time-out serves as both the read time-out and the write time-out.
    p.ReadTimeoutTicks = f_ServerActivityTimeoutTicks;
    p.WriteTimeoutTicks = f_ServerActivityTimeoutTicks;
    p.PreferIPv4 = f_PreferIPv4;
    p.CharsetsCodeList = e_CharsetsCodeList;
    p.ProxyCharsetname = f_ProxyCharsetName;
    // The default flag and the explicit proxy flag both take the configured type; any other flag,
    // such as fupf_NOPROXY, gives a direct connection.
    switch (aUseProxyFlag) {
      case fupf_DEFAULT:
      case fupf_PROXY:
        kind = f_ProxyType;
        break;
      default:
        kind = QEV_PROXY_TYPE_NONE;
        break;
    }
    // Address and port go into locals rather than into p because a system proxy may replace them.
    address = f_ProxyAddress;
    port = f_ProxyPort;
    p.ProxyUsername = f_ProxyUsername;
    p.ProxyPassword = f_ProxyPassword;
  }
  // A system proxy becomes an HTTP proxy at the address and port the system reports. If the target
  // is bypassed or no proxy is reported, the connection goes direct. A reported proxy with an
  // empty address or a port outside 1..65535 raises.
  if (kind == QEV_PROXY_TYPE_SYSTEM) {
    if (!SystemProxyBypassed(aTargetHost) && GetSystemProxy(address, port)) {
      kind = QEV_PROXY_TYPE_HTTP;
      if (address.empty() || port < 1 || port > 65535) RaiseInvalidDefaultProxy();
    } else {
      kind = QEV_PROXY_TYPE_NONE;
    }
  }
  p.ProxyType = kind;
  // For a direct connection the proxy fields, credentials included, are blanked so no proxy
  // setting reaches the connection. Any other type raises and leaves aConnParams untouched.
  switch (kind) {
    case QEV_PROXY_TYPE_HTTP:
    case QEV_PROXY_TYPE_SOCKS4:
    case QEV_PROXY_TYPE_SOCKS5:
      p.ProxyAddress = address;
      p.ProxyPort = port;
      break;
    case QEV_PROXY_TYPE_NONE:
      p.ProxyAddress.clear();
      p.ProxyPort = 0;
      p.ProxyUsername.clear();
      p.ProxyPassword.clear();
      break;
    default:
      RaiseInvalidProxyType();
  }
  // aConnParams is written only here, after resolution has succeeded.
  aConnParams = std::move(p);
}

std::unique_ptr<TQEVConnection> TQEVConnectionMaker::CreateEmptyConnection(bool aFastEOF) const {
  auto conn = std::make_unique<TQEVConnSNPS>(aFastEOF);
  TQEVConnectionParams p;
  try {
    GetConnectionParams(p, fupf_DEFAULT);
  } catch (const EQEVError&) {
    // A bad proxy setting must not stop a worker from being made: its
    // parameters are taken again before every connect, which then fails.
    GetConnectionParams(p, fupf_NOPROXY);
  }
  // SetConnectionParams also passes the charset list and the proxy charset name to the
  // connection's converter.
  conn->SetConnectionParams(p);
  return conn;
}

// The server address also serves as the target host for the system proxy's bypass check.
std::unique_ptr<TQEVConnection> TQEVConnectionMaker::CreateConnection(const UnicodeString& aServerAddress,
                                                                      int32_t aServerPort,
                                                                      TQEVUseProxyFlag aUseProxyFlag,
                                                                      bool aFastEOF) const {
  auto conn = std::make_unique<TQEVConnSNPS>(aFastEOF);
  conn->SetConnectAddress(aServerAddress);
  conn->SetConnectPort(aServerPort);
  TQEVConnectionParams p;
  GetConnectionParams(p, aUseProxyFlag, aServerAddress);
  conn->SetConnectionParams(p);
  return conn;
}

// Fast EOF means a peer that closes in the middle of a line raises at once instead of delivering
// that partial line.
std::unique_ptr<TQEVConnection> TQEVConnectionMaker::CreateMainConnection(const TQEVServer& aServer) const {
  return CreateConnection(aServer.MainServerAddress(), aServer.MainServerPort(), aServer.MainServerUseProxy(), true);
}

std::unique_ptr<TQEVConnection> TQEVConnectionMaker::CreateBackupConnection(const TQEVServer& aServer) const {
  const UnicodeString address = aServer.BackupServerAddress();
  const int32_t port = aServer.BackupServerPort();
  // Without a backup (an empty address or port 0) this returns nullptr, so callers must check the
  // result.
  if (address.empty() || port == 0) return nullptr;
  return CreateConnection(address, port, aServer.BackupServerUseProxy(), true);
}

// Each generated accessor takes f_Lock, so the accessors and GetConnectionParams each see every
// field whole.
#define QEV_MAKER_PROPERTY(Type, Name, Field)                   \
  Type TQEVConnectionMaker::Name() const {                      \
    std::lock_guard<std::mutex> guard(f_Lock);                  \
    return Field;                                               \
  }                                                             \
  void TQEVConnectionMaker::Set##Name(Type aValue) {            \
    std::lock_guard<std::mutex> guard(f_Lock);                  \
    Field = aValue;                                             \
  }

QEV_MAKER_PROPERTY(const TCharsetList*, CharsetsCodeList, e_CharsetsCodeList)
QEV_MAKER_PROPERTY(TQEVProxyType, ProxyType, f_ProxyType)
QEV_MAKER_PROPERTY(int32_t, ProxyPort, f_ProxyPort)
QEV_MAKER_PROPERTY(TTuqTick32, ServerConnectTimeoutTicks, f_ServerConnectTimeoutTicks)
QEV_MAKER_PROPERTY(TTuqTick32, ProxyConnectTimeoutTicks, f_ProxyConnectTimeoutTicks)
QEV_MAKER_PROPERTY(bool, PreferIPv4, f_PreferIPv4)

#undef QEV_MAKER_PROPERTY

#define QEV_MAKER_TEXT_PROPERTY(Name, Field)                           \
  UnicodeString TQEVConnectionMaker::Name() const {                    \
    std::lock_guard<std::mutex> guard(f_Lock);                         \
    return Field;                                                      \
  }                                                                    \
  void TQEVConnectionMaker::Set##Name(const UnicodeString& aValue) {   \
    std::lock_guard<std::mutex> guard(f_Lock);                         \
    Field = aValue;                                                    \
  }

QEV_MAKER_TEXT_PROPERTY(ProxyAddress, f_ProxyAddress)
QEV_MAKER_TEXT_PROPERTY(ProxyCharsetName, f_ProxyCharsetName)
QEV_MAKER_TEXT_PROPERTY(ProxyUsername, f_ProxyUsername)
QEV_MAKER_TEXT_PROPERTY(ProxyPassword, f_ProxyPassword)

#undef QEV_MAKER_TEXT_PROPERTY

int32_t TQEVConnectionMaker::ServerActivityTimeout() const {
  std::lock_guard<std::mutex> guard(f_Lock);
  return f_ServerActivityTimeout;
}

// Clamps first, then stores seconds and ticks together under one lock so the two always agree: if
// the clamp keeps 20 seconds, the ticks are 20000.
void TQEVConnectionMaker::SetServerActivityTimeout(int32_t aSeconds) {
  const int32_t seconds = ClampActivityTimeout(aSeconds);
  std::lock_guard<std::mutex> guard(f_Lock);
  f_ServerActivityTimeout = seconds;
  f_ServerActivityTimeoutTicks = static_cast<TTuqTick32>(seconds) * 1000;
}

// These ticks are what GetConnectionParams copies into both the read time-out and the write
// time-out.
TTuqTick32 TQEVConnectionMaker::ServerActivityTimeoutTicks() const {
  std::lock_guard<std::mutex> guard(f_Lock);
  return f_ServerActivityTimeoutTicks;
}

}  // namespace qev
