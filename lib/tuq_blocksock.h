// The system's TCP socket: one class family holding a socket handle with
// resolution, options, connect, bind, listen, accept, sending, buffered and
// raw receiving, readiness waits that an owner can take over through hooks,
// SOCKS 4/4a/5 and HTTP CONNECT proxies, and a step-by-step connect.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "lib/tuq_sock_type.h"
#include "lib/tuq_sockapi.h"
#include "lib/tuq_types.h"

namespace qev {

enum TSocketFamily { SF_Any, SF_IP4, SF_IP6 };
enum TSocketProxyType { spt_NoProxy, spt_HttpProxy, spt_SocksProxy };
enum TSocksType { ST_Socks5, ST_Socks4 };
enum TSSLType { LT_all, LT_SSLv2, LT_SSLv3, LT_TLSv1, LT_TLSv1_1, LT_TLSv1_2, LT_SSHv2 };

enum THookSocketReason {
  HR_ResolvingBegin,
  HR_ResolvingEnd,
  HR_SocketCreate,
  HR_SocketClose,
  HR_Bind,
  HR_Connect,
  HR_CanRead,
  HR_CanWrite,
  HR_Listen,
  HR_Accept,
  HR_ReadCount,
  HR_WriteCount,
  HR_Wait,
  HR_Error
};

enum TSynaOptionType {
  SOT_Linger,
  SOT_RecvBuff,
  SOT_SendBuff,
  SOT_NonBlock,
  SOT_RecvTimeout,
  SOT_SendTimeout,
  SOT_Reuse,
  SOT_TTL,
  SOT_Broadcast,
  SOT_MulticastTTL,
  SOT_MulticastLoop,
  SOT_NoDelay,
  SOT_Ip6Only,
  SOT_TOS
};

struct TSynaOption {
  TSynaOptionType Option;
  bool Enabled;
  int32_t Value;
};

enum TSocketAsyncDirectStatus { sads_AsyncDirect_NO, sads_AsyncDirect_Connecting };
enum TSocketAsyncHttpStatus {
  sahs_AsyncHttp_No,
  sahs_AsyncHttp_ConnectingToTunnel,
  sahs_AsyncHttp_ReceivingTunnelAnswer
};
enum TSocketAsyncSocksStatus {
  sas_NoSocksAsync,
  sas_SocksAsyncConnectingToTunnel,
  sas_SocksAsyncOpenReceiving1,
  sas_SocksAsyncOpenReceiving2,
  sas_SocksAsyncWaitResponse
};

class TBlockSocket;

using THookSocketStatus = std::function<void(TBlockSocket* Sender, THookSocketReason Reason, const std::string& Value)>;
using THookSocketProxyStatus = std::function<void(TBlockSocket* Sender, TSocketProxyType ProxyType,
                                                  THookSocketReason Reason, const std::string& Value)>;
using THookHTTPTunnelConnectAnswer = std::function<void(TBlockSocket* Sender, int Code, const std::string& Text)>;
// Returns true when ready; otherwise ErrorCode says why (10060 time-out, 10004 interrupt, ...).
using THookExtWaitFor = std::function<bool(TBlockSocket* Sender, int Timeout, int& ErrorCode)>;
using THookExtSocketCreated = std::function<void(TBlockSocket* Sender, TSocket Handle)>;
using THookExtSocketClosed = std::function<void(TBlockSocket* Sender)>;
using THookDataFilter = std::function<void(TBlockSocket* Sender, std::string& Value)>;
using THookCreateSocket = std::function<void(TBlockSocket* Sender)>;
using THookMonitor = std::function<void(TBlockSocket* Sender, bool Writing, const void* Buffer, int Length)>;
using THookAfterConnect = std::function<void(TBlockSocket* Sender)>;
using THookHeartbeat = std::function<void(TBlockSocket* Sender)>;

constexpr char CRLF[] = "\r\n";
// Longest proxy answer or header line taken from a proxy.
constexpr int PROXY_MAX_LINE_LENGTH = 8192;

class TBlockSocket {
 public:
  TBlockSocket();
  virtual ~TBlockSocket();
  TBlockSocket(const TBlockSocket&) = delete;
  TBlockSocket& operator=(const TBlockSocket&) = delete;

  // Hooks.
  THookSocketStatus FOnStatus;
  THookExtWaitFor FOnExtCanRead;
  THookExtWaitFor FOnExtCanAccept;  // kept for owners; the socket never calls it
  THookExtWaitFor FOnExtCanWrite;
  THookExtWaitFor FOnExtCanConnect;
  THookExtSocketCreated f_OnExtSocketCreated;
  THookExtSocketClosed f_OnExtSocketClosed;  // kept for owners; the socket never calls it
  THookDataFilter FOnReadFilter;
  THookCreateSocket FOnCreateSocket;
  THookMonitor FOnMonitor;
  THookHeartbeat FOnHeartbeat;
  // Asked, besides the stop flag, while a host name is looked up: true gives
  // the lookup up (10053). The owner's own stop request goes here.
  std::function<bool()> f_OnExtResolveStop;

  // Plain settings and state the owner reads and writes.
  int32_t FTag = 0;
  bool FRaiseExcept = true;
  int32_t FMaxLineLength = 0;
  int32_t FMaxSendBandwidth = 0;
  int32_t FMaxRecvBandwidth = 0;
  bool FConvertLineEnd = false;
  bool FPreferIP4 = true;
  bool FInterPacketTimeout = true;
  int32_t FSendMaxChunk = 65536;
  // Another thread may set it: the next send or receive gives up with 10053.
  std::atomic<bool> FStopFlag{false};
  // The last error is a host-name look-up that a stop ended: the call fails,
  // but a stop that was asked for raises no error status.
  bool FResolveStopped = false;
  int32_t FNonblockSendTimeout = 15000;
  int32_t FHeartbeatRate = 0;
  int32_t FConnectionTimeout = 0;
  void* FOwner = nullptr;

  // Read-only state.
  TSocket Socket() const { return FSocket; }
  int LastError() const { return FLastError; }
  const std::string& LastErrorDesc() const { return FLastErrorDesc; }
  const std::string& LineBuffer() const { return FBuffer; }
  std::string& LineBuffer() { return FBuffer; }
  const TVarSin& LocalSin() const { return FLocalSin; }
  const TVarSin& RemoteSin() const { return FRemoteSin; }
  bool IP6used() const { return FIP6used; }
  uint32_t RecvCounter() const { return FRecvCounter; }
  uint32_t SendCounter() const { return FSendCounter; }
  uint8_t ConnectAsyncWaitFlags() const { return f_ConnectAsyncWaitFlags; }
  TTuqTick32 ConnectAsyncWaitTicks() const { return f_AsyncConnectWaitTicks; }
  TSocketAsyncDirectStatus AsyncDirectStatus() const { return f_AsyncDirectStatus; }

  // Options (queued until a socket exists).
  TSocketFamily Family() const { return FFamily; }
  virtual void SetFamily(TSocketFamily aValue);
  bool NonBlockMode() const { return FNonBlockMode; }
  void SetNonBlockMode(bool aValue);
  bool TcpNoDelay() const { return FTcpNoDelay; }
  void SetTcpNoDelay(bool aValue);
  void SetIp6Only(bool aValue);
  void SetTOS(int aValue);
  void SetLinger(bool aEnable, int aLingerMs);
  void Reuse(bool aValue);
  void SetTimeout(int aTimeoutMs);
  void SetSendTimeout(int aTimeoutMs);
  void SetRecvTimeout(int aTimeoutMs);
  void SetMaxBandwidth(int aValue);
  int SizeRecvBuffer() const;
  void SetSizeRecvBuffer(int aValue);
  int SizeSendBuffer() const;
  void SetSizeSendBuffer(int aValue);
  int TTL() const;
  void SetTTL(int aValue);

  // Adopts an existing handle (an accepted connection).
  virtual void SetSocket(TSocket aHandle);
  void CreateSocket();
  void CreateSocketByName(const std::string& aValue);
  virtual void CloseSocket();
  virtual void AbortSocket();

  void Bind(const std::string& aIP, const std::string& aPort);
  virtual void Connect(const std::string& aIP, const std::string& aPort);
  virtual void Listen(int aMaxWaitConn = 0x7FFFFFFF);
  virtual TSocket Accept();

  // Step-by-step connect (see the calling protocol in the implementation).
  virtual TSocketAsyncResult ConnectAsyncStart(const std::string& aIP, const std::string& aPort);
  virtual TSocketAsyncResult ConnectAsyncProcessForNow();
  virtual TSocketAsyncResult ConnectAsyncProcessForTick(TTuqTick32 aTick);
  virtual TSocketAsyncResult ConnectAsyncCheckTimeForNow();
  virtual TSocketAsyncResult ConnectAsyncCheckTimeForTick(TTuqTick32 aTick);
  virtual void ConnectAsyncEnd();
  virtual void ConnectAsyncError(int aErrorCode);

  // Sending.
  virtual int SendBuffer(const void* aBuffer, int aLength);
  void SendByte(uint8_t aData);
  void SendString(const std::string& aData);
  void SendInteger(int32_t aData);
  void SendBlock(const std::string& aData);
  int SendBufferTo(const void* aBuffer, int aLength);
  // The rest of a stream as it is / after its length (4 bytes, least or
  // most significant byte first).
  void SendStreamRaw(std::istream& aStream);
  void SendStream(std::istream& aStream);
  void SendStreamIndy(std::istream& aStream);

  // Receiving. RecvBuffer hands out what the buffered receives left first.
  virtual int RecvBuffer(void* aBuffer, int aLength);
  std::string RecvPacket(int aTimeout);
  int RecvBufferEx(void* aBuffer, int aLen, int aTimeout);
  std::string RecvBufferStr(int aLen, int aTimeout);
  uint8_t RecvByte(int aTimeout);
  int32_t RecvInteger(int aTimeout);
  std::string RecvTerminated(int aTimeout, const std::string& aTerminator);
  std::string RecvString(int aTimeout);
  std::string RecvBlock(int aTimeout);
  // Everything until the peer closes (its close is the normal end).
  void RecvStreamRaw(std::ostream& aStream, int aTimeout);
  void RecvStreamSize(std::ostream& aStream, int aTimeout, int64_t aSize);
  void RecvStream(std::ostream& aStream, int aTimeout);
  void RecvStreamIndy(std::ostream& aStream, int aTimeout);
  int PeekBuffer(void* aBuffer, int aLength);
  uint8_t PeekByte(int aTimeout);
  int RecvBufferFrom(void* aBuffer, int aLength);
  virtual int WaitingData();
  int WaitingDataEx();
  void Purge();

  // Readiness; a time-out of -1 waits without end.
  bool CanRead(int aTimeout);
  bool CanReadEx(int aTimeout);
  bool CanWrite(int aTimeout);
  bool CanConnect(int aTimeout);
  // The sockets of aList that can be read within aTimeout (data waiting in
  // a read-ahead buffer counts at once).
  static bool GroupCanRead(const std::vector<TBlockSocket*>& aList, int aTimeout,
                           std::vector<TBlockSocket*>& aCanReadList);

  // Addresses.
  void GetSinLocal();
  void GetSinRemote();
  void GetSins();
  void SetRemoteSin(const std::string& aIP, const std::string& aPort);
  virtual std::string GetLocalSinIP();
  virtual std::string GetRemoteSinIP();
  std::string GetRemoteSinIPA();
  virtual int GetLocalSinPort();
  virtual int GetRemoteSinPort();
  std::string LocalName();
  // 0 or the resolver's error; a failed lookup adds nothing to the list.
  int ResolveNameToIPm(const std::string& aName, std::vector<std::string>& aList);
  // The first address of the name; empty (with the error in LastError) when
  // the name cannot be resolved.
  std::string mResolveName(const std::string& aName);
  uint16_t ResolvePort(const std::string& aPort);
  std::string ResolveIPToName(const std::string& aIP);
  virtual int GetSocketType() const { return 0; }
  virtual int GetSocketProtocol() const { return 0; }

  // Errors.
  void ResetLastError();
  int SockCheck(int aSockResult);
  void ExceptCheck();
  static std::string GetErrorDesc(int aErrorCode);
  virtual std::string GetErrorDescEx();

 protected:
  void SendStreamWithLength(std::istream& aStream, bool aMostSignificantFirst);
  void RecvStreamWithLength(std::ostream& aStream, int aTimeout, bool aMostSignificantFirst);
  void DoStatus(THookSocketReason aReason, const std::string& aValue);
  void DoMonitor(bool aWriting, const void* aBuffer, int aLength);
  // Resolves into aAddr with the socket's family rules; reports the two
  // resolving reasons. Leaves the result in FLastError.
  void ResolveInto(TVarSin& aAddr, const std::string& aIP, const std::string& aPort);
  // True once a stop was asked for: the flag or the owner's hook.
  bool ResolveStopped();
  void InternalCreateSocket(int aAddressFamily);
  void DelayedOption(const TSynaOption& aOption);
  void ProcessDelayedOptions();
  void ApplyOption(const TSynaOption& aOption);
  bool TestStopFlag();
  void LimitBandwidth(int aLength, int32_t aLimit, TTuqTick32& aNext);
  virtual bool CanReadWait(int aTimeout);
  bool SystemWait(short aEvents, int aTimeout);
  int RawRecv(void* aBuffer, int aLength);
  // Reads one packet from the system (never from the read-ahead buffer).
  std::string ReadPacket(int aTimeout);
  // ReadPacket without reporting its error (a read's slice that ran out).
  std::string ReadPacketUnchecked(int aTimeout);
  // What a read limited in time keeps between its waits: the time it
  // watched the peer, whether its last look (a wait of 0) is made, and how
  // long it waited since its last heartbeat.
  struct TReadClock {
    explicit TReadClock(TTuqTick32 aNow) : Watch(aNow) {}
    TPeerWatch Watch;
    bool LookedLast = false;
    int SinceBeat = 0;
  };
  // The next wait of a read limited to aTimeout ms (rTo); false, with the
  // time-out reported, once the peer is judged silent.
  bool ReadTimeLeft(int aTimeout, TReadClock& rClock, int& rTo);
  // True when the last wait (aWaited ms) was a slice that ran out: the read
  // goes on, after the heartbeat when one is due.
  bool ReadSliceRanOut(int aTimeout, TReadClock& rClock, int aWaited);
  // Appends packets to the read-ahead buffer until it holds aLen bytes.
  bool FillBuffer(size_t aLen, int aTimeout);
  // The plain connect to a resolved address with FConnectionTimeout.
  void PlainConnect(const std::string& aIP, const std::string& aPort);

  TVarSin FLocalSin;
  TVarSin FRemoteSin;
  std::string FBuffer;
  bool FNonBlockMode = false;
  bool FTcpNoDelay = false;
  bool FLastCR = false;
  bool FLastLF = false;
  bool FBinded = false;
  TSocketFamily FFamily = SF_Any;
  TSocketFamily FFamilySave = SF_Any;
  bool FIP6used = false;
  std::vector<TSynaOption> FDelayedOptions;
  TTuqTick32 FNextSend = 0;
  TTuqTick32 FNextRecv = 0;
  uint32_t FRecvCounter = 0;
  uint32_t FSendCounter = 0;
  TSocket FSocket = INVALID_SOCKET;
  int FLastError = 0;
  std::string FLastErrorDesc;
  uint8_t f_ConnectAsyncWaitFlags = 0;
  TTuqTick32 f_AsyncConnectStartTick = 0;
  TTuqTick32 f_AsyncConnectWaitTicks = 0;
  TSocketAsyncDirectStatus f_AsyncDirectStatus = sads_AsyncDirect_NO;
};

class TSocksBlockSocket : public TBlockSocket {
 public:
  TSocksBlockSocket();

  std::string FSocksIP;
  std::string FSocksPort = "1080";
  int32_t FSocksTimeout = 60000;
  std::string FSocksUsername;
  std::string FSocksPassword;
  bool FSocksResolver = true;
  TSocksType FSocksType = ST_Socks5;

  bool UsingSocks() const { return FUsingSocks; }
  int SocksLastError() const { return FSocksLastError; }
  const std::string& SocksResponseIP() const { return FSocksResponseIP; }
  const std::string& SocksResponsePort() const { return FSocksResponsePort; }

  bool SocksOpen();
  bool SocksRequest(uint8_t aCmd, const std::string& aIP, const std::string& aPort);
  bool SocksResponse();

 protected:
  // Each read of an exchange waits at most FSocksTimeout, and never past
  // the deadline when one is set.
  bool SocksRead(size_t aLen, std::string& aData);
  bool SocksSend(const std::string& aData);
  bool SocksGreeting();
  bool SocksAuthenticate();
  // Builds the request; false (10022) for a target a proxy must not get.
  bool SocksBuildRequest(uint8_t aCmd, const std::string& aIP, uint16_t aPort, std::string& aRequest);
  bool SocksCredentialsValid();

  bool FUsingSocks = false;
  int FSocksLastError = 0;
  std::string FSocksResponseIP;
  std::string FSocksResponsePort;
  std::string FSocksLocalIP;
  std::string FSocksLocalPort;
  std::string FSocksRemoteIP;
  std::string FSocksRemotePort;
  bool FBypassFlag = false;
  bool f_SocksDeadlineSet = false;
  TTuqTick32 f_SocksDeadlineStart = 0;
  TTuqTick32 f_SocksDeadlineLimit = 0;
};

class TTCPBlockSocket;

// The TLS plug-in point of the TCP socket. This system speaks plain TCP only:
// every operation of the plug-in refuses, and it is never enabled.
class TCustomSSL {
 public:
  explicit TCustomSSL(TTCPBlockSocket* aSocket) : FSocket(aSocket) {}
  virtual ~TCustomSSL() = default;
  TCustomSSL(const TCustomSSL&) = delete;
  TCustomSSL& operator=(const TCustomSSL&) = delete;

  virtual std::string LibVersion() const { return std::string(); }
  virtual std::string LibName() const { return std::string(); }
  bool Connect() { return Refuse(false); }
  bool Accept() { return Refuse(false); }
  bool Shutdown() { return Refuse(false); }
  bool BiShutdown() { return Refuse(false); }
  int SendBuffer(const void* /*aBuffer*/, int /*aLength*/) { return Refuse(-1); }
  int RecvBuffer(void* /*aBuffer*/, int /*aLength*/) { return Refuse(-1); }
  int WaitingData() { return Refuse(0); }
  std::string GetPeerSubject() { return std::string(); }
  std::string GetPeerIssuer() { return std::string(); }
  int GetVerifyCert() { return -1; }
  int GetCertInfo() { return 0; }

  TTCPBlockSocket* Socket() const { return FSocket; }
  bool SSLEnabled() const { return FSSLEnabled; }
  int LastError() const { return FLastError; }
  const std::string& LastErrorDesc() const { return FLastErrorDesc; }

  TSSLType FSSLType = LT_all;
  std::string FCertificateFile;
  std::string FPrivateKeyFile;
  std::string FCiphers;
  std::string FUsername;
  std::string FPassword;
  std::string FSSHChannelType;
  std::string FSNIHost;

 private:
  template <typename T>
  T Refuse(T aResult) {
    FLastError = -1;
    FLastErrorDesc = "SSL/TLS support is not compiled!";
    return aResult;
  }

  TTCPBlockSocket* FSocket;
  bool FSSLEnabled = false;
  int FLastError = 0;
  std::string FLastErrorDesc;
};

// The plug-in every TCP socket gets.
class TSSLNone : public TCustomSSL {
 public:
  using TCustomSSL::TCustomSSL;
  std::string LibVersion() const override { return "Without SSL support"; }
  std::string LibName() const override { return "ssl_none"; }
};

class TTCPBlockSocket : public TSocksBlockSocket {
 public:
  TTCPBlockSocket();
  ~TTCPBlockSocket() override;

  THookAfterConnect FOnAfterConnect;
  THookSocketProxyStatus FOnProxyStatus;
  THookHTTPTunnelConnectAnswer FOnHTTPTunnelConnectAnswer;

  std::string FHTTPTunnelIP;
  std::string FHTTPTunnelPort;
  std::string FHTTPTunnelUser;
  std::string FHTTPTunnelPass;
  int32_t FHTTPTunnelTimeout = 30000;

  bool HTTPTunnel() const { return FHTTPTunnel; }
  const std::string& HTTPTunnelRemoteIP() const { return FHTTPTunnelRemoteIP; }
  const std::string& HTTPTunnelRemotePort() const { return FHTTPTunnelRemotePort; }
  TSocketAsyncHttpStatus AsyncHttpStatus() const { return f_AsyncHttpStatus; }
  TSocketAsyncSocksStatus AsyncSocksStatus() const { return f_AsyncSocksStatus; }
  TCustomSSL& SSL() { return *FSSL; }

  void CloseSocket() override;
  void AbortSocket() override;
  void Connect(const std::string& aIP, const std::string& aPort) override;
  void Listen(int aMaxWaitConn = 0x7FFFFFFF) override;
  TSocket Accept() override;

  TSocketAsyncResult ConnectAsyncStart(const std::string& aIP, const std::string& aPort) override;
  TSocketAsyncResult ConnectAsyncProcessForNow() override;
  TSocketAsyncResult ConnectAsyncCheckTimeForNow() override;
  TSocketAsyncResult ConnectAsyncCheckTimeForTick(TTuqTick32 aTick) override;
  void ConnectAsyncEnd() override;
  void ConnectAsyncError(int aErrorCode) override;

  std::string GetLocalSinIP() override;
  std::string GetRemoteSinIP() override;
  int GetLocalSinPort() override;
  int GetRemoteSinPort() override;
  int GetSocketType() const override { return SOCK_STREAM; }
  int GetSocketProtocol() const override { return IPPROTO_TCP; }
  std::string GetErrorDescEx() override;

 private:
  TSocketProxyType ActiveProxyType() const;
  void ProxyStatusHook(TBlockSocket* aSender, THookSocketReason aReason, const std::string& aValue);
  void InstallProxyHook();
  void RestoreProxyHook();
  // Puts back every setting a proxy connect changed; safe to call twice.
  void RestoreAsyncProxyState() noexcept;
  void DoProxyStatus(TSocketProxyType aType, THookSocketReason aReason, const std::string& aValue);
  void ReportToSavedHook(THookSocketReason aReason, const std::string& aValue);
  std::string TargetText() const;

  // HTTP tunnel.
  void HTTPTunnelDoConnect(const std::string& aIP, const std::string& aPort);
  bool HTTPTunnelSendRequest(const std::string& aTarget, uint16_t aPort);
  // Reads one trimmed line of at most PROXY_MAX_LINE_LENGTH bytes; a longer
  // one fails (10055) with its start in aLine, so that a status line's code
  // is still known. A failed read reports nothing itself: the caller says
  // what failed (HTTPTunnelAnswerFailed).
  bool HTTPTunnelReadLine(int aTimeout, std::string& aLine);
  // Treats the status line (aCut: only the start of one too long); false
  // (with FLastError 10061) for anything but 2xx, and for a status line too long.
  bool HTTPTunnelTreatAnswer(const std::string& aLine, bool aCut = false);
  // A read of the proxy's answer that failed with FLastError, reported as the
  // proxy's failure with what it was.
  void HTTPTunnelAnswerFailed(bool aStatusLine);
  void SocksDoConnect(const std::string& aIP, const std::string& aPort);

  // Step-by-step proxy connects.
  bool ProxyTargetValid(const std::string& aTarget);
  TSocketAsyncResult AsyncProxyStart(const std::string& aIP, const std::string& aPort, bool aSocks);
  // After the connect to the proxy finished: its result, read before
  // anything is said to the proxy.
  bool AsyncProxyConnected();
  TSocketAsyncResult AsyncHttpProcess();
  TSocketAsyncResult AsyncHttpCheckTime(TTuqTick32 aTick);
  TSocketAsyncResult AsyncSocksProcess();
  TSocketAsyncResult AsyncSocksCheckTime(TTuqTick32 aTick);
  TSocketAsyncResult AsyncSocksRequestStep();
  TSocketAsyncResult AsyncFail(int aCode);
  TSocketAsyncResult AsyncWaitRead(TTuqTick32 aRest);

  std::unique_ptr<TCustomSSL> FSSL;
  bool FHTTPTunnel = false;
  std::string FHTTPTunnelRemoteIP;
  std::string FHTTPTunnelRemotePort;

  std::string f_AsyncTargetIP;
  uint16_t f_AsyncTargetPort = 0;
  THookSocketStatus f_AsyncPrevOnStatus;
  bool f_AsyncHookSwapped = false;
  bool f_AsyncTimeoutSaved = false;
  TSocketAsyncHttpStatus f_AsyncHttpStatus = sahs_AsyncHttp_No;
  TSocketAsyncSocksStatus f_AsyncSocksStatus = sas_NoSocksAsync;
  int32_t f_AsyncSavedConnectionTimeout = 0;
};

}  // namespace qev
