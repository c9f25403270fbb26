// The command thread of the local command channel: it serves at most one
// connection on the command port and one on the amplitude port, reads and
// checks request lines, carries out at once what needs no server, hands the
// rest to its host (the manager) as queue records, and writes the answers
// that come back. It also writes every level sample it is given to the
// amplitude connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/tuq_qev_command_common.h"
#include "lib/tuq_collector_socket.h"
#include "lib/tuq_sockapi.h"
#include "lib/tuq_types.h"
#include "lib/tuq_waiter2_socket.h"
#include "lib/tuq_worker_thread.h"
#include "net/tuq_qev_cli_mngr_queue.h"

namespace qev {

class TQEVMessage;

// What the command thread needs of the manager that drives it. The manager
// implements the pure virtual part; the non-virtual posters build the records
// of the channel's requests and hand them to MngrQueuePushRecord.
// Thread contract: the command thread calls every method while the manager
// thread runs, so implementations only push onto locked queues, read or set
// atomic fields and wake the manager's waiter.
class TQEVCLICommandHost {
 public:
  virtual ~TQEVCLICommandHost() = default;

  // Pushes the record onto the manager's queue, then wakes the manager.
  virtual void MngrQueuePushRecord(TQEVCLIManagerQueueRecordPtr aRecord) = 0;
  // A log line: onto the log FIFO, then an mqc_Info record.
  virtual void PutInfo(const UnicodeString& aText) = 0;
  // Work mode on or off (posts mqc_Cmd_WorkMode).
  virtual void SetWorkMode(bool aOn) = 0;
  // Posts mqc_ReopenLog.
  virtual void SignalToReopenLog() = 0;
  // Asks the manager to end; the first non-empty cause is kept.
  virtual void SignalToAbort(const UnicodeString& aAbortCause) = 0;
  // Seconds since the manager started.
  virtual int64_t ClientUptime() const = 0;
  // The channel-command logging switch (System section).
  virtual bool LogCommands() const = 0;
  // Records waiting in the manager's queue.
  virtual int32_t MngrQueueCount() = 0;
  // A radio line reads the carrier flag that the carrier request sets (a
  // CTRL line); without one the request would have no effect.
  virtual bool ChannelCarrierIsRead() const = 0;
  // The audio engine stopped answering and its devices are not open again:
  // a transmission would send no sound.
  virtual bool AudioCannotSend() const { return false; }

  // The posters; aThread and aUniq go into mqr_Obj2 and mqr_Int2 so that
  // the answer finds its request.
  void MngrQueue_ChannelCarrier(TQEVCLICommandThread* aThread, int32_t aUniq, bool aOn);
  void MngrQueue_SendMessageToServerFromChannel(TQEVCLICommandThread* aThread, int32_t aUniq,
                                                std::unique_ptr<TQEVMessage> aMessage);
  void MngrQueue_ChannelMoveClient(TQEVCLICommandThread* aThread, int32_t aUniq, int32_t aTime,
                                   const UnicodeString& aNetwork, const UnicodeString& aClientId);
  // Posts mqc_Disconnect: disconnect and a reconnect pause; never answered.
  void MngrQueue_ChannelDisconnect(TQEVCLICommandThread* aThread, int32_t aUniq);
  void MngrQueue_ChannelNetworks(TQEVCLICommandThread* aThread, int32_t aUniq);
  void MngrQueue_WorkStatus(TQEVCLICommandThread* aThread, int32_t aUniq);
  void MngrQueue_ChannelBuffers(TQEVCLICommandThread* aThread, int32_t aUniq);
  void MngrQueue_RadioControl(TQEVCLICommandThread* aThread, int32_t aUniq, int32_t aAction);
  void MngrQueue_ChannelNetwork(TQEVCLICommandThread* aThread, int32_t aUniq);
  // aAction: 0 disable, 1 enable, -1 status.
  void MngrQueue_ChannelModeTalk(TQEVCLICommandThread* aThread, int32_t aUniq, int32_t aAction);
  void MngrQueue_ChannelModeConn(TQEVCLICommandThread* aThread, int32_t aUniq, int32_t aAction);
  // An empty text clears the notice.
  void MngrQueue_ChannelNotice(TQEVCLICommandThread* aThread, int32_t aUniq, const UnicodeString& aText);
  void MngrQueue_ChannelRightMarkUnmark(TQEVCLICommandThread* aThread, int32_t aUniq, const UnicodeString& aEmail,
                                        bool aMark);
  void MngrQueue_ChannelRightAddDel(TQEVCLICommandThread* aThread, int32_t aUniq, const UnicodeString& aEmail,
                                    bool aAdd);
  void MngrQueue_ChannelAdmin(TQEVCLICommandThread* aThread, int32_t aUniq, const UnicodeString& aClientId, bool aAdd);
  void MngrQueue_ChannelBlockUnblock(TQEVCLICommandThread* aThread, int32_t aUniq, int32_t aTime,
                                     const UnicodeString& aClientId, bool aBlock);
  void MngrQueue_ChannelMute(TQEVCLICommandThread* aThread, int32_t aUniq, int32_t aTime,
                             const UnicodeString& aClientId, bool aMute);
  void MngrQueue_ChannelGetList(TQEVCLICommandThread* aThread, int32_t aUniq);
  void MngrQueue_ChannelThreadError(TQEVCLICommandThread* aThread, const UnicodeString& aText);
  void MngrQueue_ChannelThreadTerminated(TQEVCLICommandThread* aThread);
};

enum TQEVCLICommandThreadStage { STAGE_START, STAGE_WAIT, STAGE_IDLE };

QEV_DECLARE_EXCEPTION(EQEVCommandThreadError, Exception);

// Longest request line kept, and the size of the line buffer.
constexpr uint32_t QEV_CHANNEL_MAX_LINE = 2300;
constexpr uint32_t QEV_CHANNEL_COLLECTOR_SIZE = 4000;
// Records handled per pass, and the block size of the thread's queue.
constexpr int32_t QEV_CHANNEL_QUEUE_BATCH = 32;
// While the manager's queue holds this many records the thread takes no
// further request line: one connection cannot bury the manager in work.
constexpr int32_t QEV_CHANNEL_MANAGER_BACKLOG = 64;
// The abort cause of the stop request.
extern const char16_t* const QEVChannelStopCause;

// Thread contract: the owner constructs it, calls Start, RequestStop and
// Join; ChannelQueuePush, AnswerWithCode and Amplitude may be called from
// any thread (the manager's); the state getters are safe from any thread;
// everything else runs in the thread itself, the only one that touches the
// sockets.
class TQEVCLICommandThread {
 public:
  // aHost must outlive the object; the settings are copied. No thread runs
  // until Start.
  TQEVCLICommandThread(TQEVCLICommandHost& aHost, const TQEVCommandChannelParams& aConfig);
  // Stops and joins the thread when it runs; closes both connections.
  ~TQEVCLICommandThread();
  TQEVCLICommandThread(const TQEVCLICommandThread&) = delete;
  TQEVCLICommandThread& operator=(const TQEVCLICommandThread&) = delete;

  // The worker contract (lib/tuq_worker_thread.h); RequestStop wakes the
  // thread, ForceAbortThread is its name in the manager's shutdown.
  void Start() { f_Worker.Start(); }
  void RequestStop() { f_Worker.RequestStop(); }
  void ForceAbortThread() { RequestStop(); }
  bool Join(uint32_t aTimeoutMs) { return f_Worker.Join(aTimeoutMs); }

  // Hands a record over (accepted connections, answers) and wakes the thread.
  void ChannelQueuePush(TQEVCLIManagerQueueRecordPtr aRecord);
  // The answer word of aCode for the request aUniq; an answer for a request
  // that is no longer current is dropped by the thread.
  void AnswerWithCode(TQEVChannelCommandAnswer aCode, int32_t aUniq);
  // One level sample for the amplitude connection.
  void Amplitude(char aChar, int32_t aValue);

  // The request id of the current command connection; -1 when there is none
  // (also from the moment HasCommandConnection turns false).
  int32_t UniqCommand() const { return f_UniqCommand.load(); }
  // A connection is open and not refused or ended (one that is, no longer
  // counts, though its socket closes only at the end of the pass).
  bool HasCommandConnection() const { return f_HasCommand.load(); }
  bool HasAmplitudeConnection() const { return f_HasAmplitude.load(); }
  // The command connection's lines wait until the manager has room.
  bool CommandLinesHeld() const { return f_HoldCommand.load(); }
  bool CommandThreadIsStarted() const { return f_Worker.Started(); }
  bool CommandThreadIsStopped() const { return f_Worker.Stopped(); }

  // Tests drive the time-outs through this tick source; set it before Start.
  void SetTickSourceForTests(std::function<TTuqTick32()> aTicks);

  // The thread's own queue (answers and accepted connections) and waiter.
  std::unique_ptr<TQEVCLIManagerQueue> f_Queue;
  std::unique_ptr<TWaiter2Socket> f_Waiter;

 private:
  friend struct TQEVCLICommandThreadTestPeer;
  void Execute();
  void Pass();
  TTuqTick32 Now() const;
  void HandleQueue();
  void HandleRecord(TQEVCLIManagerQueueRecord& aRecord);
  void AcceptCommand(TQEVCLIManagerQueueRecord& aRecord);
  void AcceptAmplitude(TQEVCLIManagerQueueRecord& aRecord);
  // aCheckForm: the text comes from elsewhere and must be one whole answer.
  void AnswerCommand(const RawByteString& aText, int32_t aUniq, bool aCheckForm);
  void WriteAmplitude(int32_t aChar, int32_t aValue);
  void OnSocketEvent(TWaiter2HandlerParams& aParams);
  void CollectCommandLines();
  bool ManagerIsBusy();
  // Takes the lines of a connection held back for a busy manager once the
  // manager has room again.
  void ResumeCommandWhenManagerHasRoom();
  // Before a new connection is judged busy: the command connection is
  // closed when its client has ended it, whether its lines are taken now or
  // held back for a busy manager.
  void ReleaseEndedCommand();
  // The client has closed (or reset) the held connection and left no
  // request unread.
  bool CommandClientHasLeft();
  // Handles one request line; false when it is refused (the connection is
  // then closed without an answer).
  bool HandleLine(const RawByteString& aLine);
  bool HandleRequest(const RawByteString& aLine);
  bool WriteCommand(const RawByteString& aText);
  void LogCommand(const UnicodeString& aText);
  void WaitForManager();
  // A connection closed because its client sent no command in time.
  void CountSilentCut();
  // Ms until the cuts counted since the last line may be said (0: now).
  TTuqTick32 SilentCutsSaidLeft() const;
  void SaySilentCuts();
  // Answers the argument error word and closes the connection.
  void RefuseArguments();
  // The connection is closed at the end of the pass; it no longer counts
  // as open from now on.
  void MarkCommandForClosing();
  void MarkAmplitudeForClosing();
  void CloseCommand() noexcept;
  void CloseAmplitude() noexcept;
  void CloseMarked();

  TQEVCLICommandHost* e_Manager;
  std::unique_ptr<TCollectorSocket> f_CollCommand;
  TQEVCLICommandThreadStage f_Stage = STAGE_START;
  std::atomic<int32_t> f_UniqCommand{-1};
  int32_t f_UniqAmplitude = -1;
  TSocket f_SocketCommand = INVALID_SOCKET;
  TSocket f_SocketAmplitude = INVALID_SOCKET;
  PWaiter2Resource f_ResourceCommand = nullptr;
  PWaiter2Resource f_ResourceAmplitude = nullptr;
  bool f_CloseCommand = false;
  bool f_CloseAmplitude = false;
  // The command connection's lines wait for room in the manager's queue.
  std::atomic<bool> f_HoldCommand{false};
  TTuqTick32 f_TimeoutStart;
  TTuqTick32 f_TimeoutIdle;
  TTuqTick32 f_IterTick = 0;
  TTuqTick32 f_PrevIterTick = 0;
  std::atomic<bool> f_HasCommand{false};
  std::atomic<bool> f_HasAmplitude{false};
  bool f_WaitFailed = false;
  // A whole request line has come on the current command connection.
  bool f_CommandHeard = false;
  int64_t f_SilentCutsUnsaid = 0;
  bool f_SilentCutsSaid = false;
  TTuqTick32 f_SilentCutsSaidTick = 0;
  std::function<TTuqTick32()> f_Ticks;
  // Last: joined before the rest goes.
  TTuqWorkerThread f_Worker{[this] { Execute(); }, [this] { f_Waiter->SetInterrupt(); }};
};

}  // namespace qev
