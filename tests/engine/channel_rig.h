// A command channel as the manager runs it, for tests: the channel's
// listener on free loopback ports, the command thread, and a host that
// records what the thread asks of the manager and answers like the manager.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/tuq_qev_cli_cmd_thread.h"
#include "engine/tuq_qev_cli_listener.h"

namespace qev::test {

// The bounded join of the channel's threads in tests.
constexpr uint32_t kJoinLimitMs = 20000;

// What the host saw of one posted record.
struct TSeenRecord {
  TQEVCLIManagerQueueCommand Cmd = mqc_Info;
  UnicodeString Uni1, Uni2;
  int32_t Int1 = 0, Int2 = 0;
  bool Bool1 = false;
  TQEVCLICommandThread* Obj2 = nullptr;
  // The handed-over channel message: receiver, private flag, text.
  bool HasMessage = false;
  UnicodeString MsgTo, MsgText;
  bool MsgPrivate = false;
};

class TTestCommandHost : public TQEVCLICommandHost {
 public:
  void MngrQueuePushRecord(TQEVCLIManagerQueueRecordPtr aRecord) override;
  void PutInfo(const UnicodeString& aText) override;
  void SetWorkMode(bool aOn) override;
  void SignalToReopenLog() override { ++ReopenLogCalls; }
  void SignalToAbort(const UnicodeString& aAbortCause) override;
  int64_t ClientUptime() const override { return 3723; }
  bool LogCommands() const override { return LogOn.load(); }
  int32_t MngrQueueCount() override { return QueueCount.load(); }
  bool ChannelCarrierIsRead() const override { return CarrierRead.load(); }
  bool AudioCannotSend() const override { return AudioLost.load(); }

  std::vector<TSeenRecord> Records();
  size_t RecordCount();
  std::vector<UnicodeString> Lines();
  std::vector<int> WorkModes();
  UnicodeString AbortCause();

  // Answers a request like the manager (when it is still current); the
  // answer text of the mqc code, or the code fsca_OK when there is none.
  void Answer(const TSeenRecord& aRequest);
  // Answer texts by request code; requests without one get fsca_OK.
  std::function<RawByteString(const TSeenRecord&)> AnswerText;

  TQEVCLICommandThread* Thread = nullptr;
  std::atomic<bool> AutoAnswer{true};
  std::atomic<bool> LogOn{true};
  // What the host tells of the manager's queue.
  std::atomic<int32_t> QueueCount{0};
  std::atomic<int> ReopenLogCalls{0};
  // Whether a radio line reads the channel's carrier flag.
  std::atomic<bool> CarrierRead{true};
  // Whether the audio engine stopped answering.
  std::atomic<bool> AudioLost{false};

 private:
  std::mutex f_Lock;
  std::vector<TSeenRecord> f_Records;
  std::vector<UnicodeString> f_Lines;
  std::vector<int> f_WorkModes;
  UnicodeString f_AbortCause;
};

struct TRigOptions {
  TListenerIPVersions IPVersion = ipver_46;
  // 0 chooses a free port.
  int CommandPort = 0;
  bool Amplitude = true;
  bool FakeTicks = false;
  // The tables the same-user check reads; empty for the system's.
  std::string ProcNetDir;
  // The clock of the listener's refusal reports; empty for the real one.
  std::function<std::chrono::steady_clock::time_point()> RefusalClock;
};

class TChannelRig {
 public:
  explicit TChannelRig(const TRigOptions& aOptions = TRigOptions());
  ~TChannelRig();

  // Waits until both bindings of the command port listen (or the one the
  // IP version asks for); false when that did not happen.
  bool WaitListening(size_t aBindings);
  // A connected client on the command (or amplitude) port; -1 on failure.
  int Connect(bool aIPv6 = false, bool aAmplitude = false);
  // Sends the line with CR LF.
  static bool SendLine(int aFd, const std::string& aLine);
  // Reads until aCount bytes, the end or the time-out.
  static std::string Read(int aFd, size_t aCount);
  // Reads until the peer closes; true when it did.
  static bool ReadToEnd(int aFd, std::string& rData);
  // Waits until the thread serves a command connection.
  bool WaitCommandConnection();
  // Advances the fake clock through aMs, each step read by the thread.
  void AdvanceTicks(TTuqTick32 aMs);
  std::vector<std::string> ListenerErrors();
  std::vector<std::string> BindingErrors();

  int CommandPort = 0;
  int AmplitudePort = 0;
  TTestCommandHost Host;
  std::unique_ptr<TQEVCLICommandThread> Thread;
  std::unique_ptr<TQEVCLIListenerSNPS> Listener;
  std::atomic<int> Started{0};
  std::atomic<TTuqTick32> Ticks{1000};
  std::atomic<int> Reads{0};  // of the fake clock, by the thread
  // Connections handed to the thread on the command port.
  std::atomic<int> CommandHandovers{0};

 private:
  void Accept(TSocket aSocket, bool aAmplitude);

  std::mutex f_Lock;
  std::vector<std::string> f_ListenerErrors;
  std::vector<std::string> f_BindingErrors;
  int32_t f_Uniq = 0;
};

}  // namespace qev::test
