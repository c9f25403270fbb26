// The TCP connection to a server as the protocol, the main-server checker and
// the system-manager client see it: a receive buffer with line and block
// reads under a read time-out, a write loop under a write time-out, waits
// that another thread can interrupt, and a synchronous and a step-by-step
// connect. The transport is a subclass.
//
// One worker thread owns a connection. Other threads may only call
// WaitSetInterrupt, Terminate and StopOperations.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lib/tuq_faststr.h"
#include "lib/tuq_sock_type.h"
#include "lib/tuq_types.h"
#include "net/tuq_qev_types.h"

namespace qev {

class TAnsiUnicodeConverter;
class TCharsetList;

enum TQEVConnectionOperationResult { cor_OK, cor_EOF, cor_ERROR };
enum TQEVConnectionAsyncNextStepAction { fcansa_DoCheckTimeOut, fcansa_DoProcess };

// Everything that configures one connection; copied whole, so a worker
// always works on one consistent snapshot.
struct TQEVConnectionParams {
  TTuqTick32 ServerConnectTimeoutTicks = 10000;
  TTuqTick32 ProxyConnectTimeoutTicks = 5000;
  TTuqTick32 ReadTimeoutTicks = 8000;
  TTuqTick32 WriteTimeoutTicks = 8000;
  TQEVProxyType ProxyType = QEV_PROXY_TYPE_NONE;
  int32_t ProxyPort = 0;
  UnicodeString ProxyAddress;
  UnicodeString ProxyUsername;
  UnicodeString ProxyPassword;
  UnicodeString ProxyCharsetname;
  const TCharsetList* CharsetsCodeList = nullptr;  // not owned
  bool PreferIPv4 = true;
};

using TQEVEventNotify = std::function<void()>;
using TQEVEventText = std::function<void(const UnicodeString& aText)>;
using TQEVEventConnecting = std::function<void(const UnicodeString& aAddress, int32_t aPort)>;
using TQEVEventProxyConnecting =
    std::function<void(TQEVProxyType aProxyType, const UnicodeString& aAddress, int32_t aPort)>;
using TQEVEventProxyConnectError = std::function<void(TQEVProxyType aProxyType, const UnicodeString& aText)>;
// Asked at the start of a connect: true when the owner is being stopped.
using TQEVAbortCheck = std::function<bool()>;
// Called by a read on its own thread before each wait for the peer (so also
// after each interrupt and each slice): the owner serves there what must not
// wait for the read's end. Returns the longest the coming wait may last (0:
// look again at once). It must not read from the connection; it may write
// to it, and it may raise to end the read.
using TQEVReadWaitHook = std::function<TTuqTick32()>;

constexpr int32_t QEV_CONN_BUFFER_SIZE = 16384;

class TQEVConnection {
 public:
  explicit TQEVConnection(bool aFastEOF);
  virtual ~TQEVConnection();
  TQEVConnection(const TQEVConnection&) = delete;
  TQEVConnection& operator=(const TQEVConnection&) = delete;

  virtual void SetConnectionParams(const TQEVConnectionParams& aConnParams);
  const TQEVConnectionParams& ConnectionParams() const { return f_ConnectionParams; }

  // Opens the connection. False when it was cut short by a stop or an
  // interrupt (the socket is closed then, LastError is 10004); failures raise.
  virtual bool Connect();
  virtual bool ConnectedPhisical() = 0;

  void ResetState();
  void DiscardAll() { ResetState(); }

  // Fills the buffer once and returns the bytes not yet read.
  int32_t CanReadBytes();

  // One line without its LF (and CR), at most aMaxLen bytes kept; the rest of
  // a longer line is dropped. The read time-out counts the peer's silence:
  // bytes that arrive while the line is within aMaxLen start it afresh, the
  // dropped rest of a longer line does not. False only when the read timed
  // out and an OnReadTimedout handler took it (aFast is then empty). A
  // stopped connection raises a read error; a peer that closed with nothing
  // of a line left raises "Peer disconnected".
  bool ReadLnFast(FastStringA& aFast, int32_t aMaxLen);
  AnsiString ReadLnAnsi(int32_t aMaxLen);
  // True when the last line read was longer than its limit and cut.
  bool LastLineCut() const { return f_LastLineCut; }
  // Bytes received since the connection was made (from any session): a
  // count that moves tells another thread that the peer is sending. Any thread.
  uint64_t BytesReceived() const { return f_BytesReceived.load(std::memory_order_relaxed); }
  // Exactly aCount bytes; false only on a time-out taken by OnReadTimedout.
  // Each arrival of bytes starts the read time-out afresh.
  bool Read(void* aBuffer, int32_t aCount);
  // Every byte; false only on a time-out taken by OnWriteTimedout.
  bool Write(const void* aBuffer, int32_t aCount);
  bool Write(const std::string& aData) { return Write(aData.data(), static_cast<int32_t>(aData.size())); }
  void Flush() { TransportFlush(); }

  TWaiterResult WaitFor(TTuqTick32 aTimeout) { return TransportWait(aTimeout); }
  TWaiterResult WaitForRead(TTuqTick32 aTimeout) { return TransportWaitRead(aTimeout); }
  TWaiterResult WaitForWrite(TTuqTick32 aTimeout) { return TransportWaitWrite(aTimeout); }
  TWaiterResult WaitForFlags(TTuqTick32 aTimeout, uint8_t aFlags) { return TransportWaitFlags(aTimeout, aFlags); }

  // Any thread.
  void WaitSetInterrupt() { TransportSetInterrupt(); }
  void WaitResetInterrupt() { TransportResetInterrupt(); }
  void Terminate();
  void StopOperations();

  // Owner thread.
  void Disconnect();

  void CheckReadTimeout() const;
  void CheckWriteTimeout() const;

  // Step-by-step connect, driven by the protocol thread.
  virtual TSocketAsyncResult ConnectAsyncStart() = 0;
  virtual TSocketAsyncResult ConnectAsyncStep(TTuqTick32 aTick) = 0;
  virtual TSocketAsyncResult ConnectAsyncCheckTimeout(TTuqTick32 aTick) = 0;
  virtual void ConnectAsyncEnd() = 0;
  virtual void ConnectAsyncError(int aErrorCode) = 0;
  virtual bool Connected() = 0;
  virtual TTuqTick32 ConnectAsyncWaitTicks() = 0;
  virtual uint8_t ConnectAsyncWaitFlags() = 0;
  void ConnectAsyncActionOnNextStep(TQEVConnectionAsyncNextStepAction aAction) { f_AsyncConnectNextAction = aAction; }

  int LastError() { return GetLastError(); }
  UnicodeString ServerIP() { return GetServerIP(); }

  // Settings.
  TQEVProxyType ProxyType() const { return f_ConnectionParams.ProxyType; }
  void SetProxyType(TQEVProxyType aValue) { f_ConnectionParams.ProxyType = aValue; }
  const UnicodeString& ProxyAddress() const { return f_ConnectionParams.ProxyAddress; }
  void SetProxyAddress(const UnicodeString& aValue) { f_ConnectionParams.ProxyAddress = aValue; }
  int32_t ProxyPort() const { return f_ConnectionParams.ProxyPort; }
  void SetProxyPort(int32_t aValue) { f_ConnectionParams.ProxyPort = aValue; }
  const UnicodeString& ProxyUsername() const { return f_ConnectionParams.ProxyUsername; }
  void SetProxyUsername(const UnicodeString& aValue) { f_ConnectionParams.ProxyUsername = aValue; }
  const UnicodeString& ProxyPassword() const { return f_ConnectionParams.ProxyPassword; }
  void SetProxyPassword(const UnicodeString& aValue) { f_ConnectionParams.ProxyPassword = aValue; }
  UnicodeString ProxyCharsetName() const;
  void SetProxyCharsetName(const UnicodeString& aValue);
  void SetProxyCharsetsCodeList(const TCharsetList* aList);
  bool ReadTimedout() const { return f_ReadTimedout; }
  bool WriteTimedout() const { return f_WriteTimedout; }
  bool WaitInterrupted() const { return f_Terminated.load(); }
  bool FastEOF() const { return f_FastEOF; }
  void SetFastEOF(bool aValue) { f_FastEOF = aValue; }
  TTuqTick32 ReadTimeoutTicks() const { return f_ConnectionParams.ReadTimeoutTicks; }
  void SetReadTimeoutTicks(TTuqTick32 aValue) { f_ConnectionParams.ReadTimeoutTicks = aValue; }
  TTuqTick32 WriteTimeoutTicks() const { return f_ConnectionParams.WriteTimeoutTicks; }
  void SetWriteTimeoutTicks(TTuqTick32 aValue) { f_ConnectionParams.WriteTimeoutTicks = aValue; }
  TTuqTick32 ServerConnectTimeoutTicks() const { return f_ConnectionParams.ServerConnectTimeoutTicks; }
  void SetServerConnectTimeoutTicks(TTuqTick32 aValue) { f_ConnectionParams.ServerConnectTimeoutTicks = aValue; }
  TTuqTick32 ProxyConnectTimeout() const { return f_ConnectionParams.ProxyConnectTimeoutTicks; }
  void SetProxyConnectTimeout(TTuqTick32 aValue) { f_ConnectionParams.ProxyConnectTimeoutTicks = aValue; }
  bool PreferIPv4() const { return f_ConnectionParams.PreferIPv4; }
  void SetPreferIPv4(bool aValue) { f_ConnectionParams.PreferIPv4 = aValue; }
  const UnicodeString& ConnectAddress() const { return f_ConnectAddress; }
  virtual void SetConnectAddress(const UnicodeString& aValue) { f_ConnectAddress = aValue; }
  int32_t ConnectPort() const { return f_ConnectPort; }
  virtual void SetConnectPort(int32_t aValue) { f_ConnectPort = aValue; }

  // Events, fired on the thread that runs the operation.
  void SetOnConnecting(TQEVEventConnecting aHandler) { f_OnConnecting = std::move(aHandler); }
  void SetOnConnected(TQEVEventNotify aHandler) { f_OnConnected = std::move(aHandler); }
  void SetOnConnectError(TQEVEventText aHandler) { f_OnConnectError = std::move(aHandler); }
  void SetOnProxyConnecting(TQEVEventProxyConnecting aHandler) { f_OnProxyConnecting = std::move(aHandler); }
  void SetOnProxyConnected(TQEVEventNotify aHandler) { f_OnProxyConnected = std::move(aHandler); }
  void SetOnProxyConnectError(TQEVEventProxyConnectError aHandler) { f_OnProxyConnectError = std::move(aHandler); }
  void SetOnReadTimedout(TQEVEventNotify aHandler) { f_OnReadTimedout = std::move(aHandler); }
  void SetOnWriteTimedout(TQEVEventNotify aHandler) { f_OnWriteTimedout = std::move(aHandler); }
  void SetOnReadError(TQEVEventText aHandler) { f_OnReadError = std::move(aHandler); }
  void SetOnWriteError(TQEVEventText aHandler) { f_OnWriteError = std::move(aHandler); }
  void SetOnPeerDisconnected(TQEVEventNotify aHandler) { f_OnPeerDisconnected = std::move(aHandler); }
  void SetOnDisconnected(TQEVEventNotify aHandler) { f_OnDisconnected = std::move(aHandler); }
  void SetOnFatalError(TQEVEventText aHandler) { f_OnFatalError = std::move(aHandler); }
  // A connect started while the check says "stop" is given up at once, so a
  // stop that came just before the connect is not lost.
  void SetAbortCheck(TQEVAbortCheck aCheck) { f_AbortCheck = std::move(aCheck); }
  // Set by the owner before the connection is used.
  void SetReadWaitHook(TQEVReadWaitHook aHook) { f_ReadWaitHook = std::move(aHook); }

 protected:
  static std::string IntToText(int32_t aValue) { return std::to_string(aValue); }

  virtual std::string GetWriteErrorText() { return {}; }
  virtual std::string GetReadErrorText() { return {}; }
  // Why the last wait on the transport failed.
  virtual std::string GetWaitErrorText() { return "Wait error"; }
  virtual TQEVConnectionOperationResult TransportRead(void* aBuf, int32_t aCount, int32_t& aRead) = 0;
  virtual TQEVConnectionOperationResult TransportWrite(const void* aBuf, int32_t aCount, int32_t& aWritten) = 0;
  // Bytes the transport already holds that a wait on it would not see (read
  // past a proxy's answer); the reads take them before waiting.
  virtual int32_t TransportPending() { return 0; }
  virtual void TransportClose() = 0;
  virtual void TransportStop() {}
  virtual void TransportFlush() {}
  virtual UnicodeString GetServerIP() { return u"not detected"; }
  virtual TWaiterResult TransportWait(TTuqTick32 aTimeout) = 0;
  virtual TWaiterResult TransportWaitRead(TTuqTick32 aTimeout) = 0;
  virtual TWaiterResult TransportWaitWrite(TTuqTick32 aTimeout) = 0;
  virtual TWaiterResult TransportWaitFlags(TTuqTick32 aTimeout, uint8_t aFlags) = 0;
  virtual void TransportSetInterrupt() = 0;
  virtual void TransportResetInterrupt() = 0;
  virtual int GetLastError() = 0;

  // True when the owner asked to stop (connection terminated or the abort check).
  bool StopRequested();

  std::atomic<bool> f_Terminated{false};
  TQEVConnectionOperationResult f_LastReadResult = cor_OK;
  bool f_ReadTimedout = false;
  bool f_WriteTimedout = false;
  TQEVConnectionAsyncNextStepAction f_AsyncConnectNextAction = fcansa_DoCheckTimeOut;
  std::unique_ptr<TAnsiUnicodeConverter> f_ProxyCharsetConverter;
  UnicodeString f_ConnectAddress;
  int32_t f_ConnectPort = 0;
  bool f_FastEOF = false;
  TQEVConnectionParams f_ConnectionParams;

  TQEVEventConnecting f_OnConnecting;
  TQEVEventNotify f_OnConnected;
  TQEVEventText f_OnConnectError;
  TQEVEventProxyConnecting f_OnProxyConnecting;
  TQEVEventNotify f_OnProxyConnected;
  TQEVEventProxyConnectError f_OnProxyConnectError;
  TQEVEventNotify f_OnReadTimedout;
  TQEVEventNotify f_OnWriteTimedout;
  TQEVEventText f_OnReadError;
  TQEVEventText f_OnWriteError;
  TQEVEventNotify f_OnPeerDisconnected;
  TQEVEventNotify f_OnDisconnected;
  TQEVEventText f_OnFatalError;
  TQEVAbortCheck f_AbortCheck;
  TQEVReadWaitHook f_ReadWaitHook;

 private:
  void FillBuffer();
  int32_t Unread() const { return f_FBTotal - f_FBUsed; }
  [[noreturn]] void RaiseStopped(bool aWriting);
  // Waits for data; false when the read timed out and the handler took it.
  bool WaitForReadData(TPeerWatch& rWatch);
  bool ReadLine(FastStringA& aResult, int32_t aMaxLen);

  bool f_LastLineCut = false;
  std::atomic<uint64_t> f_BytesReceived{0};
  char f_FlatBuf[QEV_CONN_BUFFER_SIZE];
  int32_t f_FBTotal = 0;
  int32_t f_FBUsed = 0;
};

}  // namespace qev
