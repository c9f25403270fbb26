// A thread that owns listening TCP sockets ("bindings"), accepts incoming
// connections and hands each accepted socket to its binding's accept event.
// A failure of a binding leaves that binding out; an unexpected accept or wait
// failure restarts the listening sockets after a back-off.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/tuq_blocksock.h"
#include "lib/tuq_sock_types.h"
#include "lib/tuq_sockapi.h"
#include "lib/tuq_types.h"
#include "lib/tuq_waiter2_socket.h"
#include "lib/tuq_worker_thread.h"

namespace qev {

class TSocketListenerThread;

QEV_DECLARE_EXCEPTION(EListenerError, Exception);

// The handler owns aSocket from the call on. Addresses are the raw bytes of
// the IP address (4 or 16).
using TListenerAcceptPeerEvent =
    std::function<void(TSocket aSocket, const std::string& aRemoteAddrBin, int aRemotePort,
                       const std::string& aLocalAddrBin, int aLocalPort, const std::string& aBindingName)>;

// One address and port to listen on. The listener thread alone touches the
// socket and the waiter fields.
class TListenerBinding {
 public:
  TListenerBinding(const std::string& aName, const std::string& aAddress, const std::string& aPort, bool aIP6,
                   bool aIP6Only, TListenerAcceptPeerEvent aOnAcceptPeer);
  ~TListenerBinding();
  TListenerBinding(const TListenerBinding&) = delete;
  TListenerBinding& operator=(const TListenerBinding&) = delete;

  std::string f_BindingName;
  std::string f_Address;
  std::string f_Port;
  bool f_IP6;
  bool f_IP6Only;
  TListenerAcceptPeerEvent f_OnBindingAcceptPeer;
  std::unique_ptr<TTCPBlockSocket> ListenedSocket;
  PWaiter2Resource WaiterResource = nullptr;
  bool WaiterFlag = false;
};

// Flag bit 0: report the start and stop of each binding.
constexpr uint32_t LISTENER_FLAG_LOG_START_STOP = 1;
// Accepts taken from one binding before the thread looks at its requests again.
constexpr int LISTENER_ACCEPTS_PER_PASS = 64;

// Thread contract: the owner constructs it, assigns the events, adds the
// bindings and calls Start; StartListen, StopListen, RequestStop and the
// state getters may then be called from any thread; the events run in the
// listener thread.
class TSocketListenerThread {
 public:
  using TEvSender = std::function<void(TSocketListenerThread* Sender)>;
  using TEvText = std::function<void(TSocketListenerThread* Sender, const std::string& Text)>;
  using TEvBinding = std::function<void(TSocketListenerThread* Sender, TListenerBinding* Binding)>;
  using TEvBindingError =
      std::function<void(TSocketListenerThread* Sender, TListenerBinding* Binding, const std::exception& E)>;

  // No thread runs until Start.
  explicit TSocketListenerThread(uint32_t aListenerFlags);
  // Stops and joins the thread when it runs; closes every listening socket.
  virtual ~TSocketListenerThread();
  TSocketListenerThread(const TSocketListenerThread&) = delete;
  TSocketListenerThread& operator=(const TSocketListenerThread&) = delete;

  // Raise "Already listening" while listening.
  void AddBinding1(std::unique_ptr<TListenerBinding> aBinding);
  void AddBinding2(const std::string& aName, const std::string& aAddress, const std::string& aPort, bool aIP6,
                   bool aIP6Only, TListenerAcceptPeerEvent aOnAcceptPeer);
  // "::1" (IPv6 only) for ipver_46 and ipver_6, "127.0.0.1" for ipver_46 and ipver_4.
  void AddPortForLocalhost(const std::string& aName, int aPort, TListenerIPVersions aVersions,
                           TListenerAcceptPeerEvent aOnAcceptPeer);
  // The same on "::0" and "0.0.0.0".
  void AddPortForAny(const std::string& aName, int aPort, TListenerIPVersions aVersions,
                     TListenerAcceptPeerEvent aOnAcceptPeer);

  // The worker contract (lib/tuq_worker_thread.h); RequestStop wakes the
  // thread, ListenerAbortThread is its name in the manager's shutdown.
  void Start() { f_Worker.Start(); }
  void RequestStop() { f_Worker.RequestStop(); }
  void ListenerAbortThread() { RequestStop(); }
  bool Join(uint32_t aTimeoutMs) { return f_Worker.Join(aTimeoutMs); }
  void StartListen();
  void StopListen();

  bool ThreadIsStarted() const { return f_Worker.Started(); }
  bool ThreadIsStopped() const { return f_Worker.Stopped(); }
  bool Listening() const { return f_Started.load(); }
  // The listen backlog.
  int32_t f_MaxWaitConn = 0x7FFFFFFF;

  // Events; assign them before Start.
  std::function<void()> OnInvalidPeer;
  TEvBindingError OnBindingError;
  TEvBinding OnStartListeningBinding;
  TEvBinding OnStopListeningBinding;
  TEvText OnError;
  TEvSender OnThreadExecuteStopped;
  TEvSender OnStopListenAll;
  TEvSender OnStartListenAll;
  TEvText OnListenerInfo;
  bool NoStartStopEvents = false;

  // The pause after an unexpected failure before the sockets are opened
  // again; it doubles up to the upper bound and drops back after a good
  // accept. Tests shorten it; set it before Start.
  void SetRestartBackoffForTests(std::chrono::milliseconds aFirst, std::chrono::milliseconds aMax);

 protected:
  // Decides whether an accepted peer may be served; false closes the socket
  // without a word and reports rReason through OnError. Runs in the listener
  // thread.
  virtual bool PeerAllowed(TSocket aSocket, const TVarSin& aLocal, const TVarSin& aRemote, std::string& rReason);

 private:
  void Execute();
  void Pass();
  void StartListening();
  void OpenBinding(TListenerBinding& aBinding);
  void StopListening();
  void CloseBinding(TListenerBinding& aBinding) noexcept;
  void WaitForConnections();
  // False when the accept loop must end.
  bool AcceptOne(TListenerBinding& aBinding);
  void HandOver(TListenerBinding& aBinding, TSocket aSocket);
  std::chrono::milliseconds NextBackoff();
  void ReportError(const std::string& aText);

  std::atomic<bool> f_Started{false};
  std::atomic<bool> f_ToStart{false};
  bool f_NeedRestart = false;
  std::mutex f_BindingsLock;
  std::vector<std::unique_ptr<TListenerBinding>> f_RegisteredBindings;  // guarded by f_BindingsLock
  std::vector<TListenerBinding*> f_WorkBindings;
  std::unique_ptr<TWaiter2Socket> f_Waiter;
  uint32_t f_ListenerFlags;
  std::chrono::milliseconds f_BackoffFirst{100};
  std::chrono::milliseconds f_BackoffMax{5000};
  std::chrono::milliseconds f_Backoff{0};
  // Set while a restart waits out its back-off.
  std::chrono::steady_clock::time_point f_RestartAt;
  // Accepting rests until then after the system ran short of descriptors.
  std::chrono::steady_clock::time_point f_AcceptPausedUntil;
  // Last: joined before the rest goes.
  TTuqWorkerThread f_Worker{[this] { Execute(); }, [this] { f_Waiter->SetInterrupt(); }};
};

enum TLoopbackPeerOwner {
  lpo_NotFound,  // no entry has the two ends
  lpo_Owned,     // a process holds the peer's socket; its uid is given
  lpo_Closed,    // the peer's socket is closed already and belongs to nobody
};

// Who holds the peer's end of a loopback TCP connection, from aProcNetDir's
// "tcp" and "tcp6" tables: the peer's socket is the entry whose local
// address is our remote one and whose remote address is our local one.
TLoopbackPeerOwner FindLoopbackPeerOwner(const TVarSin& aLocal, const TVarSin& aRemote, uint32_t& rUid,
                                         const std::string& aProcNetDir = "/proc/net");

}  // namespace qev
