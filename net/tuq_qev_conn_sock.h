// The connection over the system's TCP socket: direct, through an HTTP
// CONNECT tunnel or through SOCKS 4/5, with every wait (its own and those
// of the socket's connect and proxy handshakes) on one socket waiter, so
// that another thread can cut any of them short.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "lib/tuq_blocksock.h"
#include "lib/tuq_waiter2_socket.h"
#include "net/tuq_qev_conn.h"

namespace qev {

class TQEVConnSNPS : public TQEVConnection {
 public:
  explicit TQEVConnSNPS(bool aFastEOF);
  ~TQEVConnSNPS() override;

  void SetConnectionParams(const TQEVConnectionParams& aConnParams) override;
  bool Connect() override;
  bool ConnectedPhisical() override;
  bool Connected() override;

  TSocketAsyncResult ConnectAsyncStart() override;
  TSocketAsyncResult ConnectAsyncStep(TTuqTick32 aTick) override;
  TSocketAsyncResult ConnectAsyncCheckTimeout(TTuqTick32 aTick) override;
  void ConnectAsyncEnd() override;
  void ConnectAsyncError(int aErrorCode) override;
  TTuqTick32 ConnectAsyncWaitTicks() override;
  uint8_t ConnectAsyncWaitFlags() override;

  // Copies the record onto the socket; called before every connect.
  static void ApplyConnectionParamsToSocket(TTCPBlockSocket& aSocket, const TQEVConnectionParams& aParams);

  // The numeric address the server name resolved to (direct connections).
  const std::string& ResolvedAddress() const { return f_ResolvedAddress; }

 protected:
  std::string GetWriteErrorText() override;
  std::string GetReadErrorText() override;
  std::string GetWaitErrorText() override;
  TQEVConnectionOperationResult TransportRead(void* aBuf, int32_t aCount, int32_t& aRead) override;
  TQEVConnectionOperationResult TransportWrite(const void* aBuf, int32_t aCount, int32_t& aWritten) override;
  int32_t TransportPending() override;
  void TransportClose() override;
  void TransportStop() override;
  UnicodeString GetServerIP() override;
  TWaiterResult TransportWait(TTuqTick32 aTimeout) override;
  TWaiterResult TransportWaitRead(TTuqTick32 aTimeout) override;
  TWaiterResult TransportWaitWrite(TTuqTick32 aTimeout) override;
  TWaiterResult TransportWaitFlags(TTuqTick32 aTimeout, uint8_t aFlags) override;
  void TransportSetInterrupt() override;
  void TransportResetInterrupt() override;
  int GetLastError() override;

 private:
  void CloseSocket();
  void PrepareConnect();
  bool DirectConnection() const;
  TWaiterResult WaitMode(TTuqTick32 aTimeout, uint8_t aFlags);
  bool ExtWait(int aTimeout, uint8_t aFlags, int& aErrorCode);
  // Raises a proxy refusal that a hook noted during the last socket call.
  void RaisePendingProxyError();

  void OnSockStatus(THookSocketReason aReason, const std::string& aValue);
  void OnSockProxyStatus(TSocketProxyType aProxyType, THookSocketReason aReason, const std::string& aValue);
  void OnSockTunnelAnswer(int aCode, const std::string& aText);
  void OnSockCreated(TSocket aHandle);

  std::atomic<bool> f_Connecting{false};
  bool f_ConnectInterrupted = false;
  bool f_ProxyEventsSeen = false;
  // The proxy leg is said to be up once per connect (the TCP connect to an
  // HTTP proxy and its tunnel request both report it).
  bool f_ProxyConnectedSaid = false;
  std::unique_ptr<TTCPBlockSocket> f_SynaSock;
  std::string f_ResolvedAddress;
  int f_LastReadErrorCode = 0;
  int f_LastWriteErrorCode = 0;
  std::unique_ptr<TWaiter2Socket> f_Waiter2;
  PWaiter2Resource f_Resource2 = nullptr;

  enum TPendingProxyError { ppe_None, ppe_Proxy, ppe_Connect };
  TPendingProxyError f_PendingKind = ppe_None;
  TQEVProxyType f_PendingProxyType = QEV_PROXY_TYPE_NONE;
  std::string f_PendingText;
};

}  // namespace qev
