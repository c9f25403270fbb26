// A radio device whose calls may block (a serial port's modem lines, a flag
// file on a file system that may stop answering) driven from a thread of its
// own: a call that never returns costs that device, never the thread that
// serves the owner, the network or the stop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/tuq_qev_cli_ifc.h"

namespace qev {

// One message of a device, said by the signaler's side.
struct TQEVRadioIfcReport {
  bool Error = false;
  UnicodeString Text;
};

// A line registered on the thread, as the signaler's side knows it.
struct TQEVRadioIfcRemoteWire {
  uint32_t Id = 0;
  int32_t WireIdx = -1;
  TQEVWireInvertedMode Inverted = wim_NORMAL;
  UnicodeString ActualName;
};

// The signaler's side posts what it wants, coalesced to the latest per line
// (a value to write, a read, a ping), and reads the thread's last report. A
// write is waited for at most kRequestWaitMs, and not at all while the
// device is judged not to answer or has not answered the previous wait, so
// that a healthy line keeps the order of what is done to it and a stuck one
// holds nobody. The device does not answer once a call has been under way
// for kAnswerLimitMs of the watcher's own time (a stall of the whole process
// is not counted), and for at least kAnswerFloorMs of real time (a thread
// the machine has not run yet is not a device that does not answer); what
// it reads then is "off".
// Thread contract: every public method is called from the signaler's side,
// one call at a time (under the signaler's lock); the thread it runs is the
// device's only caller.
class TQEVRadioIfcThread {
 public:
  static constexpr TTuqTick32 kRequestWaitMs = 500;
  static constexpr TTuqTick32 kRegisterWaitMs = 1000;
  static constexpr TTuqTick32 kAnswerLimitMs = 2000;
  static constexpr TTuqTick32 kAnswerFloorMs = 1000;

  // Takes shared ownership of aDevice, which has no line yet: from now on
  // only the thread calls into it, and its messages become reports.
  explicit TQEVRadioIfcThread(std::shared_ptr<TQEVRadioIfc> aDevice);
  // Asks the thread to end, waits for it a moment unless it is known not to
  // answer, and leaves one still in a call behind with what it holds.
  ~TQEVRadioIfcThread();
  TQEVRadioIfcThread(const TQEVRadioIfcThread&) = delete;
  TQEVRadioIfcThread& operator=(const TQEVRadioIfcThread&) = delete;

  // The device's type and names, which never change; nothing else of it.
  const TQEVRadioIfc& Device() const { return *e_Device; }

  // Registers a wire and a line of the thread's own for it. False when the
  // thread did not take the request within kRegisterWaitMs (aRes unset).
  bool RegisterWire(TQEVIfcSignalType aSignal, TQEVWireAccessMode aAccess, const UnicodeString& aWireName,
                    TQEVWireInvertedMode aInverted, const UnicodeString& aOption1, const UnicodeString& aOption2,
                    TQEVIfcWireRegisterError& aRes, TQEVRadioIfcRemoteWire& aWire);
  // The line goes there (its output is left off, the device closes with
  // its last line). Never waits.
  void UnregisterLine(uint32_t aId);
  void Write(uint32_t aId, bool aValue, TTuqTick32 aTick);
  // The line's value as last read (false while the device does not answer);
  // a fresh read is asked for, never waited for.
  bool Read(uint32_t aId, int32_t aLevel, TTuqTick32 aTick);
  // Writes the saved value again. Never waits.
  void Push(uint32_t aId);
  void ResetEmulated(uint32_t aId);
  void OpenLine(uint32_t aId, bool aOpen, TTuqTick32 aTick);
  // Pings the device and tries a reopen that is due. Never waits.
  void Ping(TTuqTick32 aTick);
  // The device was open when the thread last reported.
  bool Opened() const;

  // Looks at the thread once a pass: judges whether the device answers and
  // takes its reports, the judgement's own ("does not answer", "answers
  // again") among them.
  void Watch(TTuqTick32 aTick, std::vector<TQEVRadioIfcReport>& aReports);
  bool Answering() const { return !f_Silent; }
  // Takes the device's reports only.
  void TakeReports(std::vector<TQEVRadioIfcReport>& aReports);

  // Asks the thread to end: it does what was asked before, lets every line
  // go (each output off) and closes the device. Never waits.
  void RequestStop();
  // The thread has ended its work (it then returns at once).
  bool Stopped() const;
  // The stop did not wait for this thread: it is not waited for again.
  void GiveUp() { f_GivenUp = true; }

  // Device threads not yet returned, left behind ones included (tests wait
  // for none before they remove a fake device).
  static int32_t ThreadsRunning();
  // The real-time floor of the judgement, for tests that drive the caller's
  // ticks faster than real time; 0 restores kAnswerFloorMs. Process-wide.
  static void SetAnswerFloorForTests(TTuqTick32 aMs);

 private:
  struct TState;
  struct TJob;
  static void Run(const std::shared_ptr<TState>& aState);
  static void RunBatch(TState& aState, std::unique_lock<std::mutex>& aLock);
  // Posts a request (the caller holds the lock): its sequence number.
  uint64_t Posted(std::unique_lock<std::mutex>& aLock);
  // Waits for request aSeq while the device is thought to answer.
  void WaitDone(std::unique_lock<std::mutex>& aLock, uint64_t aSeq);

  std::shared_ptr<TState> f_State;
  const TQEVRadioIfc* e_Device;  // the state's, alive as long as it
  std::thread f_Thread;
  TPeerWatch f_Watch;
  uint64_t f_WatchBatch = 0;  // the batch under way at the last look
  bool f_Silent = false;
  bool f_SaidSilent = false;
  // The request wait that timed out, at this count of finished requests:
  // no wait again until the thread has finished more.
  bool f_WaitTimedOut = false;
  uint64_t f_TimedOutAtDone = 0;
  std::atomic<bool> f_GivenUp{false};
};

}  // namespace qev
