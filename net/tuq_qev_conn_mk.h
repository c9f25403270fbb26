// The client's internet settings and the connections made with them. The
// owner's thread writes the settings while workers build connections, so
// every read hands out one consistent snapshot.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "lib/tuq_types.h"
#include "net/tuq_qev_conn.h"
#include "net/tuq_qev_types.h"

namespace qev {

class TQEVServer;

// The Internet section of the configuration (read and written by the
// configuration unit in the engine); the connection maker is what uses it.
struct TQEVInternetParameters {
  UnicodeString int_ProxyAddress;
  UnicodeString int_ProxyCharsetName = u"UTF-8";
  UnicodeString ProxyUsername;
  UnicodeString ProxyPassword;
  uint32_t RxDelay = 40;
  uint32_t TxDelay = 60;
  int32_t int_ServerConnectTimeout = -1;
  int32_t int_ProxyConnectTimeout = -1;
  int32_t int_ServerActivityTimeout = -1;
  int32_t int_ProxyPort = -1;
  TQEVProxyType int_ProxyType = QEV_PROXY_TYPE_NONE;
  bool PreferIPv4 = true;

  bool operator==(const TQEVInternetParameters&) const = default;
};

// Server connect time-out in seconds: below 1 gives 10, else within 1..30.
int32_t ClampServerConnectTimeout(int32_t aSeconds);
// Proxy connect time-out in seconds: below 1 gives 5, else within 1..20.
int32_t ClampProxyConnectTimeout(int32_t aSeconds);

class TQEVConnectionMaker {
 public:
  TQEVConnectionMaker(const TQEVInternetParameters& aInetParams, const TCharsetList* aCharsetList);
  TQEVConnectionMaker(const TQEVConnectionMaker&) = delete;
  TQEVConnectionMaker& operator=(const TQEVConnectionMaker&) = delete;

  // The parameters a connection gets for this proxy flag. aTargetHost, when
  // given, lets the system proxy's exceptions send that host direct.
  void GetConnectionParams(TQEVConnectionParams& aConnParams, TQEVUseProxyFlag aUseProxyFlag,
                           const UnicodeString& aTargetHost = UnicodeString()) const;

  // The caller owns the connections.
  std::unique_ptr<TQEVConnection> CreateEmptyConnection(bool aFastEOF) const;
  std::unique_ptr<TQEVConnection> CreateConnection(const UnicodeString& aServerAddress, int32_t aServerPort,
                                                   TQEVUseProxyFlag aUseProxyFlag, bool aFastEOF) const;
  std::unique_ptr<TQEVConnection> CreateMainConnection(const TQEVServer& aServer) const;
  // Nothing when the server has no backup address or port.
  std::unique_ptr<TQEVConnection> CreateBackupConnection(const TQEVServer& aServer) const;

  const TCharsetList* CharsetsCodeList() const;
  void SetCharsetsCodeList(const TCharsetList* aValue);
  TQEVProxyType ProxyType() const;
  void SetProxyType(TQEVProxyType aValue);
  UnicodeString ProxyAddress() const;
  void SetProxyAddress(const UnicodeString& aValue);
  UnicodeString ProxyCharsetName() const;
  void SetProxyCharsetName(const UnicodeString& aValue);
  UnicodeString ProxyUsername() const;
  void SetProxyUsername(const UnicodeString& aValue);
  UnicodeString ProxyPassword() const;
  void SetProxyPassword(const UnicodeString& aValue);
  int32_t ProxyPort() const;
  void SetProxyPort(int32_t aValue);
  TTuqTick32 ServerConnectTimeoutTicks() const;
  void SetServerConnectTimeoutTicks(TTuqTick32 aValue);
  TTuqTick32 ProxyConnectTimeoutTicks() const;
  void SetProxyConnectTimeoutTicks(TTuqTick32 aValue);
  bool PreferIPv4() const;
  void SetPreferIPv4(bool aValue);
  int32_t ServerActivityTimeout() const;
  // Seconds below 1 give 8, else held within 3..30; also the read and write
  // time-out of every connection made.
  void SetServerActivityTimeout(int32_t aSeconds);
  TTuqTick32 ServerActivityTimeoutTicks() const;

 private:
  mutable std::mutex f_Lock;
  const TCharsetList* e_CharsetsCodeList = nullptr;
  TQEVProxyType f_ProxyType = QEV_PROXY_TYPE_NONE;
  UnicodeString f_ProxyAddress;
  UnicodeString f_ProxyCharsetName;
  UnicodeString f_ProxyUsername;
  UnicodeString f_ProxyPassword;
  int32_t f_ProxyPort = 0;
  TTuqTick32 f_ServerConnectTimeoutTicks = 10000;
  TTuqTick32 f_ProxyConnectTimeoutTicks = 5000;
  bool f_PreferIPv4 = true;
  int32_t f_ServerActivityTimeout = 8;
  TTuqTick32 f_ServerActivityTimeoutTicks = 8000;
};

}  // namespace qev
