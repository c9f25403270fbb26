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
// Accepts taken from one binding before the thread looks at its requests
// again; the peers of one such batch are decided together.
constexpr int LISTENER_ACCEPTS_PER_PASS = 64;
// Refused connections reported one by one in each report interval; the rest
// of the interval's refusals are reported as one count when it ends.
constexpr int LISTENER_REFUSALS_REPORTED_IN_FULL = 3;
constexpr std::chrono::milliseconds LISTENER_REFUSAL_REPORT_INTERVAL{10000};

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
  // Connections refused since the start, and the accept batches decided.
  uint64_t RefusedConnections() const { return f_RefusedTotal.load(); }
  uint64_t PeerBatches() const { return f_Batches.load(); }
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
  // The clock of the refusal reports; set it before Start. A test moves it
  // on and wakes the thread with StartListen.
  void SetRefusalClockForTests(std::function<std::chrono::steady_clock::time_point()> aClock);

 protected:
  // Decides whether an accepted peer may be served; false refuses it: the
  // peer is told (AnswerRefused) once every peer of its batch that may be
  // served has been handed over, its socket is closed, and rReason is
  // reported through OnError, or counted into the interval's report. Runs in
  // the listener thread.
  virtual bool PeerAllowed(TSocket aSocket, const TVarSin& aLocal, const TVarSin& aRemote, std::string& rReason);
  // What a refused peer is told before its socket is closed; nothing here.
  virtual void AnswerRefused(TSocket aSocket);
  // Every peer of one accept batch has been decided.
  virtual void PeerBatchEnded() {}

 private:
  struct TAcceptedPeer;
  void Execute();
  void Pass();
  void StartListening();
  void OpenBinding(TListenerBinding& aBinding);
  void StopListening();
  void CloseBinding(TListenerBinding& aBinding) noexcept;
  void WaitForConnections();
  // One batch of accepted connections: decided first, the ones served
  // handed over next, the refused ones told and closed last.
  void ServeBatch(TListenerBinding& aBinding, std::vector<TAcceptedPeer>& aBatch);
  // False when the accept loop must end.
  bool AcceptOne(TListenerBinding& aBinding, std::vector<TAcceptedPeer>& rBatch);
  void Decide(const TListenerBinding& aBinding, TAcceptedPeer& aPeer);
  std::chrono::milliseconds NextBackoff();
  void ReportError(const std::string& aText);
  std::chrono::steady_clock::time_point RefusalClock() const;
  // Reports a refusal at once, or counts it into the interval's report.
  void ReportRefusal(const std::string& aReason);
  // Reports the count of the interval when it is over (or aNow, at a stop).
  void ReportRefusalCount(bool aNow);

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
  // The refusals of the current report interval.
  std::function<std::chrono::steady_clock::time_point()> f_RefusalClock;
  std::chrono::steady_clock::time_point f_RefusalIntervalEnd;
  uint64_t f_RefusalsInInterval = 0;
  std::string f_LastRefusal;
  std::atomic<uint64_t> f_RefusedTotal{0};
  std::atomic<uint64_t> f_Batches{0};
  // Last: joined before the rest goes.
  TTuqWorkerThread f_Worker{[this] { Execute(); }, [this] { f_Waiter->SetInterrupt(); }};
};

enum TLoopbackPeerOwner {
  lpo_NotFound,  // no connected socket has the peer's two ends, or none can be told apart
  lpo_Owned,     // a process holds the peer's socket; its uid is given
  lpo_Closed,    // the peer's socket is closed already and belongs to nobody, or our end has ended
};

class TProcNetTcpTables;

// Finds who holds the peer's end of accepted loopback connections, cheaply
// enough for a flood of them: the kernel is asked for the one socket with
// the exact address pair (netlink socket diagnostics); where it cannot be
// asked, the TCP tables ("tcp" and "tcp6") are read once for a whole batch
// of connections. The peer's socket is the one whose local address is our
// remote one and whose remote address is our local one, in a state a
// connected client's end can be in.
// Thread contract: used by one thread at a time; the counters may be read
// from any thread.
class TLoopbackPeerOwnerFinder {
 public:
  // aProcNetDir: the tables read where the kernel cannot be asked.
  explicit TLoopbackPeerOwnerFinder(const std::string& aProcNetDir = "/proc/net");
  ~TLoopbackPeerOwnerFinder();
  TLoopbackPeerOwnerFinder(const TLoopbackPeerOwnerFinder&) = delete;
  TLoopbackPeerOwnerFinder& operator=(const TLoopbackPeerOwnerFinder&) = delete;

  // aOurs: our accepted socket; aLocal and aRemote: its end and the
  // peer's, of a connection accepted before the batch ends. Our end is
  // looked at after the peer's: one that has ended (reset) is closed.
  TLoopbackPeerOwner Find(TSocket aOurs, const TVarSin& aLocal, const TVarSin& aRemote, uint32_t& rUid);
  // The connections of the batch are decided: tables read for them are stale.
  void EndBatch();

  // The client's side: who serves a connection this process made to a
  // loopback listener. aOurs is our connected socket, aLocal its end and
  // aRemote the listener's address. The server's end is found by the exact
  // address pair, as Find finds a peer: once a process has accepted it,
  // lpo_Owned with its socket's uid; while it waits in the listener's queue
  // (no process holds it yet, and its uid may not tell whose it is), the
  // owner of the listener that takes connections there, with rQueued set.
  // lpo_NotFound while neither can be told; lpo_Closed once our end has
  // ended. Each call looks afresh.
  TLoopbackPeerOwner FindServer(TSocket aOurs, const TVarSin& aLocal, const TVarSin& aRemote, uint32_t& rUid,
                                bool& rQueued);
  // The owner of the listener that takes connections to aAddress now (one
  // bound to it, else one bound to every address): lpo_Owned with its uid,
  // or lpo_NotFound.
  TLoopbackPeerOwner FindListener(const TVarSin& aAddress, uint32_t& rUid);
  // Tests: read the tables of aProcNetDir only, as where the kernel cannot be asked.
  void UseTablesOnlyForTests(const std::string& aProcNetDir);

  uint64_t KernelQueries() const { return f_KernelQueries.load(); }
  uint64_t TableReads() const { return f_TableReads.load(); }

 private:
  enum TKernelState { ks_Unknown, ks_Usable, ks_Unusable };
  // Asks the kernel; false when it gave no usable answer.
  bool AskKernel(const TVarSin& aLocal, const TVarSin& aRemote, TLoopbackPeerOwner& rOwner, uint32_t& rUid);
  // Whether the kernel answers for the ends of connections like this one
  // (learnt once, from a question about our own end).
  bool KernelUsable(const TVarSin& aLocal, const TVarSin& aRemote);

  std::string f_ProcNetDir;
  int f_Netlink = -1;
  uint32_t f_Sequence = 0;
  TKernelState f_Kernel = ks_Unknown;
  // The tables read for the current batch.
  std::unique_ptr<TProcNetTcpTables> f_Tables;
  std::atomic<uint64_t> f_KernelQueries{0};
  std::atomic<uint64_t> f_TableReads{0};
};

}  // namespace qev
