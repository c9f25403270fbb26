// The client of the system-manager service: on request it fetches a dynamic
// password for a QEV server ("DP:" dialogue) or asks for a new static
// password to be mailed to the account ("IG:" dialogue), one short
// connection each, on its own thread. Results arrive by events fired on
// that thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "lib/tuq_types.h"
#include "lib/tuq_worker_thread.h"
#include "net/tuq_qev_conn.h"
#include "net/tuq_qev_dyn_pass_types.h"
#include "net/tuq_qev_types.h"

namespace qev {

class TAnsiUnicodeConverter;
class TQEVConnectionMaker;

// Exit codes of refused or missing answers.
constexpr int32_t QEV_DYNPASS_EXIT_NO_ANSWER = 11;
constexpr int32_t QEV_DYNPASS_EXIT_UNKNOWN_ANSWER = 12;
constexpr int32_t QEV_DYNPASS_EXIT_NAME_IN_USE = 13;
constexpr int32_t QEV_DYNPASS_EXIT_WRONG_AUTH = 14;

using TQEVEventProtocolError =
    std::function<void(int32_t aExitCode, const UnicodeString& aText, const UnicodeString& aDebugText)>;
using TQEVEventPasswordText = std::function<void(const UnicodeString& aText)>;

// Everything one request needs; the worker works on a copy taken when the
// request starts, so the owner may change the fields at any time.
struct TQEVDynPassRequest {
  TTuqTick32 DynPassLatency = 0;
  UnicodeString EMail;
  UnicodeString CallsignOpname;
  UnicodeString BandChannel;
  UnicodeString Description;
  UnicodeString Country;
  UnicodeString CityCityPart;
  UnicodeString AuthCharsetName;
  UnicodeString StaticPassword;
  UnicodeString ManagerAddress;
  int32_t ClientVersion = 0;
  TQEVUseProxyFlag ManagerProxyFlag = fupf_DEFAULT;
  int32_t ManagerPort = 0;
  UnicodeString dp_ServerAddress;
  int32_t dp_ServerPort = 0;
};

QEV_DECLARE_EXCEPTION(EQEVDynPassBusy, Exception);

// A worker (lib/tuq_worker_thread.h): the owner's thread sets the fields and
// calls the requests, the dialogues and all events run on the worker's thread.
class TQEVDynamicPassword {
 public:
  // No thread yet; Start() runs it, idle. aMaker must outlive the object.
  explicit TQEVDynamicPassword(TQEVConnectionMaker& aMaker);
  ~TQEVDynamicPassword();
  TQEVDynamicPassword(const TQEVDynamicPassword&) = delete;
  TQEVDynamicPassword& operator=(const TQEVDynamicPassword&) = delete;

  // The worker contract; ForceAbortThread is the stop's name in the shutdown.
  void Start() { f_Worker.Start(); }
  void RequestStop() { f_Worker.RequestStop(); }
  bool Join(uint32_t aTimeoutMs) { return f_Worker.Join(aTimeoutMs); }
  void ForceAbortThread() { RequestStop(); }

  // Raise "busy" unless idle.
  void StartDynPass();
  void StartStaticPass();
  // Ends a running request at once; nothing when idle.
  void StopWork();

  TQEVDynPassStatus Status() const { return f_Status; }
  bool DynPassThreadIsRunnig() const { return f_Worker.Running(); }
  bool DynPassThreadIsStopped() const { return f_Worker.Stopped(); }

  // The request's fields (any thread).
  TQEVDynPassRequest Request() const;
  void SetRequest(const TQEVDynPassRequest& aRequest);
  void SetManagerProxyFlag(TQEVUseProxyFlag aValue);
  void SetManagerAddress(const UnicodeString& aValue);
  void SetManagerPort(int32_t aValue);
  void SetDynPassLatency(TTuqTick32 aValue);
  void SetClientVersion(int32_t aValue);
  void SetEMail(const UnicodeString& aValue);
  void SetCallsignOpname(const UnicodeString& aValue);
  void SetBandChannel(const UnicodeString& aValue);
  void SetDescription(const UnicodeString& aValue);
  void SetCountry(const UnicodeString& aValue);
  void SetCityCityPart(const UnicodeString& aValue);
  // Raises for a charset the list does not know.
  void SetAuthCharsetName(const UnicodeString& aValue);
  void SetStaticPassword(const UnicodeString& aValue);
  void SetDynPassServer(const UnicodeString& aAddress, int32_t aPort);
  // The last password received.
  UnicodeString DynamicPassword() const;

  // Events: assigned before Start(), run on the worker's thread.
  TQEVEventProxyConnecting OnProxyConnecting;
  TQEVEventProxyConnectError OnProxyError;
  TQEVEventNotify OnProxyConnected;
  TQEVEventConnecting OnConnecting;
  TQEVEventText OnConnectError;
  TQEVEventNotify OnConnected;
  TQEVEventPasswordText OnGotDynamicPassword;
  // The request line with its passwords masked.
  TQEVEventText OnRequestDynamicPass;
  TQEVEventText OnStaticPasswordRequested;
  TQEVEventNotify OnStaticPasswordOK;
  TQEVEventPasswordText OnInvalidStaticPassword;
  TQEVEventProtocolError OnProtocolError;
  TQEVEventText OnError;

  // The pause before a failed request is tried again (product: 3 s).
  void SetRetryDelayForTests(TTuqTick32 aTicks) { f_RetryDelayTicks = aTicks; }

  // The request lines as sent, and as shown (passwords masked).
  static RawByteString BuildDPLine(const TQEVDynPassRequest& aRequest, TAnsiUnicodeConverter& aConverter);
  static RawByteString BuildIGLine(const TQEVDynPassRequest& aRequest, TAnsiUnicodeConverter& aConverter);
  static TQEVDynPassRequest Masked(const TQEVDynPassRequest& aRequest);

 private:
  void Execute();
  void StopSteps() noexcept;
  bool StopAsked() const { return f_Worker.StopRequested() || f_FlagStop; }
  // False when the dialogue cannot go on (events already fired).
  bool ConnectToManager(const TQEVDynPassRequest& aRequest);
  void RunDP();
  void RunIG();
  void SafeDisconnect() noexcept;
  void StartRequest(std::atomic<bool>& aFlag);

  TQEVConnectionMaker* e_Maker;
  std::unique_ptr<TAnsiUnicodeConverter> f_Converter;
  std::unique_ptr<TQEVConnection> f_Comm;

  mutable std::mutex f_Lock;
  TQEVDynPassRequest f_Request;
  UnicodeString f_DynamicPassword;

  std::atomic<TQEVDynPassStatus> f_Status{dps_Idle};
  std::atomic<bool> f_FlagStop{false};
  std::atomic<bool> f_FlagStartDynPass{false};
  std::atomic<bool> f_FlagStartStaticPass{false};
  std::atomic<TTuqTick32> f_RetryDelayTicks{3000};
  TTuqWorkerThread f_Worker;  // last: joined before the rest goes
};

}  // namespace qev
