#include "audio/tuq_qev_ifc_thread.h"

#include <chrono>
#include <map>
#include <utility>

#include "audio/tuq_qev_ifc_line.h"
#include "lib/tuq_convert.h"

namespace qev {

namespace {

// Reports kept for the signaler's side; a device says each fault once, so
// only a device that says many different things reaches it.
constexpr size_t kMaxReports = 64;

std::atomic<int32_t> g_ThreadsRunning{0};
std::atomic<TTuqTick32> g_AnswerFloorMs{0};

}  // namespace

struct TQEVRadioIfcThread::TJob {
  enum TStage { js_Waiting, js_Running, js_Done, js_Abandoned };
  TQEVIfcSignalType Signal = ist_PTT;
  TQEVWireAccessMode Access = wam_READ;
  UnicodeString WireName, Option1, Option2;
  TQEVWireInvertedMode Inverted = wim_NORMAL;
  TStage Stage = js_Waiting;
  TQEVIfcWireRegisterError Res = iwre_OK;
  TQEVRadioIfcRemoteWire Wire;
};

struct TQEVRadioIfcThread::TState {
  // One line of the thread's own and what is asked of it, coalesced.
  struct TLine {
    std::unique_ptr<TQEVRadioIfcLine> Line;  // the thread's only
    bool Write = false;
    bool Value = false;
    bool Push = false;
    bool Reset = false;
    bool Read = false;
    int32_t Level = 0;
    int8_t Open = 0;  // 1 open, -1 close
    bool Gone = false;
    bool ReadValue = false;  // the last read
  };

  std::mutex Lock;
  std::condition_variable Cv;
  // Declared before the lines, so that they go first.
  std::shared_ptr<TQEVRadioIfc> Device;
  std::map<uint32_t, TLine> Lines;
  uint32_t NextId = 1;
  std::vector<std::shared_ptr<TJob>> Jobs;
  bool PingAsked = false;
  TTuqTick32 Tick = 0;
  // Requests posted, and finished: every request up to Done is.
  uint64_t PostedCount = 0;
  uint64_t Done = 0;
  bool Busy = false;
  // Batches begun, and when the one under way began.
  uint64_t Batches = 0;
  std::chrono::steady_clock::time_point BatchStart;
  bool Stop = false;
  bool Stopped = false;
  bool Opened = false;
  bool Healthy = true;  // open, and no fault said since it last opened
  std::vector<TQEVRadioIfcReport> Reports;
  size_t ReportsDropped = 0;

  void Report(bool aError, const UnicodeString& aText) {
    std::lock_guard<std::mutex> g(Lock);
    if (Reports.size() >= kMaxReports) {
      ++ReportsDropped;
      return;
    }
    Reports.push_back({aError, aText});
  }
};

TQEVRadioIfcThread::TQEVRadioIfcThread(std::shared_ptr<TQEVRadioIfc> aDevice)
    : f_State(std::make_shared<TState>()), e_Device(aDevice.get()) {
  f_State->Device = std::move(aDevice);
  // The device may outlive the state (the pool holds it too): its messages
  // reach the state only while there is one.
  const std::weak_ptr<TState> weak = f_State;
  f_State->Device->f_OnError = [weak](const UnicodeString& aText) {
    if (const std::shared_ptr<TState> s = weak.lock()) s->Report(true, aText);
  };
  f_State->Device->f_OnInfo = [weak](const UnicodeString& aText) {
    if (const std::shared_ptr<TState> s = weak.lock()) s->Report(false, aText);
  };
  ++g_ThreadsRunning;
  f_Thread = std::thread([state = f_State] {
    Run(state);
    --g_ThreadsRunning;
  });
}

TQEVRadioIfcThread::~TQEVRadioIfcThread() {
  RequestStop();
  std::unique_lock<std::mutex> g(f_State->Lock);
  if (!f_GivenUp && !f_Silent)
    f_State->Cv.wait_for(g, std::chrono::milliseconds(kRequestWaitMs), [this] { return f_State->Stopped; });
  const bool stopped = f_State->Stopped;
  g.unlock();
  // The thread holds the state and the device: one still in a call is left
  // behind with them.
  if (stopped)
    f_Thread.join();
  else
    f_Thread.detach();
}

int32_t TQEVRadioIfcThread::ThreadsRunning() { return g_ThreadsRunning.load(); }

void TQEVRadioIfcThread::SetAnswerFloorForTests(TTuqTick32 aMs) { g_AnswerFloorMs = aMs; }

// ---- the signaler's side

uint64_t TQEVRadioIfcThread::Posted(std::unique_lock<std::mutex>&) {
  const uint64_t seq = ++f_State->PostedCount;
  f_State->Cv.notify_all();
  return seq;
}

void TQEVRadioIfcThread::WaitDone(std::unique_lock<std::mutex>& aLock, uint64_t aSeq) {
  TState& s = *f_State;
  if (f_Silent || f_GivenUp) return;
  if (f_WaitTimedOut) {
    if (s.Done == f_TimedOutAtDone) return;
    f_WaitTimedOut = false;
  }
  if (s.Cv.wait_for(aLock, std::chrono::milliseconds(kRequestWaitMs), [&] { return s.Done >= aSeq || s.Stopped; }))
    return;
  f_WaitTimedOut = true;
  f_TimedOutAtDone = s.Done;
}

bool TQEVRadioIfcThread::RegisterWire(TQEVIfcSignalType aSignal, TQEVWireAccessMode aAccess,
                                      const UnicodeString& aWireName, TQEVWireInvertedMode aInverted,
                                      const UnicodeString& aOption1, const UnicodeString& aOption2,
                                      TQEVIfcWireRegisterError& aRes, TQEVRadioIfcRemoteWire& aWire) {
  if (f_Silent || f_GivenUp) return false;
  auto job = std::make_shared<TJob>();
  job->Signal = aSignal;
  job->Access = aAccess;
  job->WireName = aWireName;
  job->Inverted = aInverted;
  job->Option1 = aOption1;
  job->Option2 = aOption2;
  TState& s = *f_State;
  std::unique_lock<std::mutex> g(s.Lock);
  if (s.Stop) return false;
  s.Jobs.push_back(job);
  Posted(g);
  // Registering is bookkeeping: a thread that takes the job at all finishes
  // it at once.
  s.Cv.wait_for(g, std::chrono::milliseconds(kRegisterWaitMs),
                [&] { return job->Stage == TJob::js_Done || s.Stopped; });
  if (job->Stage == TJob::js_Done) {
    aRes = job->Res;
    aWire = job->Wire;
    return true;
  }
  // Not taken in time: it is not made later, or undone if it is.
  if (job->Stage == TJob::js_Waiting) {
    for (auto it = s.Jobs.begin(); it != s.Jobs.end(); ++it)
      if (*it == job) {
        s.Jobs.erase(it);
        break;
      }
  }
  job->Stage = TJob::js_Abandoned;
  return false;
}

void TQEVRadioIfcThread::UnregisterLine(uint32_t aId) {
  std::unique_lock<std::mutex> g(f_State->Lock);
  const auto it = f_State->Lines.find(aId);
  if (it == f_State->Lines.end()) return;
  it->second.Gone = true;
  Posted(g);
}

void TQEVRadioIfcThread::Write(uint32_t aId, bool aValue, TTuqTick32 aTick) {
  std::unique_lock<std::mutex> g(f_State->Lock);
  const auto it = f_State->Lines.find(aId);
  if (it == f_State->Lines.end()) return;
  it->second.Write = true;
  it->second.Value = aValue;
  f_State->Tick = aTick;
  WaitDone(g, Posted(g));
}

bool TQEVRadioIfcThread::Read(uint32_t aId, int32_t aLevel, TTuqTick32 aTick) {
  std::unique_lock<std::mutex> g(f_State->Lock);
  const auto it = f_State->Lines.find(aId);
  if (it == f_State->Lines.end()) return false;
  it->second.Read = true;
  it->second.Level = aLevel;
  f_State->Tick = aTick;
  // Not waited for: the caller reads again soon, and decides from what is
  // known now.
  Posted(g);
  // No carrier from a device that does not answer.
  return !f_Silent && it->second.ReadValue;
}

void TQEVRadioIfcThread::Push(uint32_t aId) {
  std::unique_lock<std::mutex> g(f_State->Lock);
  const auto it = f_State->Lines.find(aId);
  if (it == f_State->Lines.end()) return;
  it->second.Push = true;
  Posted(g);
}

void TQEVRadioIfcThread::ResetEmulated(uint32_t aId) {
  std::unique_lock<std::mutex> g(f_State->Lock);
  const auto it = f_State->Lines.find(aId);
  if (it == f_State->Lines.end()) return;
  it->second.Reset = true;
  WaitDone(g, Posted(g));
}

void TQEVRadioIfcThread::OpenLine(uint32_t aId, bool aOpen, TTuqTick32 aTick) {
  std::unique_lock<std::mutex> g(f_State->Lock);
  const auto it = f_State->Lines.find(aId);
  if (it == f_State->Lines.end()) return;
  it->second.Open = aOpen ? 1 : -1;
  f_State->Tick = aTick;
  WaitDone(g, Posted(g));
}

void TQEVRadioIfcThread::Ping(TTuqTick32 aTick) {
  std::unique_lock<std::mutex> g(f_State->Lock);
  f_State->PingAsked = true;
  f_State->Tick = aTick;
  Posted(g);
}

bool TQEVRadioIfcThread::Opened() const {
  std::lock_guard<std::mutex> g(f_State->Lock);
  return f_State->Opened;
}

void TQEVRadioIfcThread::TakeReports(std::vector<TQEVRadioIfcReport>& aReports) {
  TState& s = *f_State;
  std::lock_guard<std::mutex> g(s.Lock);
  for (TQEVRadioIfcReport& r : s.Reports) aReports.push_back(std::move(r));
  s.Reports.clear();
  if (s.ReportsDropped != 0) {
    aReports.push_back({true, IntToUnicodeStr(static_cast<int64_t>(s.ReportsDropped)) +
                                  u" more messages of the device not said: " + e_Device->DeviceNameOpen()});
    s.ReportsDropped = 0;
  }
}

void TQEVRadioIfcThread::Watch(TTuqTick32 aTick, std::vector<TQEVRadioIfcReport>& aReports) {
  TakeReports(aReports);
  TState& s = *f_State;
  bool busy, healthy;
  uint64_t batch;
  std::chrono::steady_clock::time_point batchStart;
  {
    std::lock_guard<std::mutex> g(s.Lock);
    busy = s.Busy;
    batch = s.Batches;
    batchStart = s.BatchStart;
    healthy = s.Healthy;
  }
  // Heard while it is not in a call, and each time it begins new ones.
  if (!busy || batch != f_WatchBatch) {
    f_Watch.Heard(aTick);
    f_WatchBatch = batch;
  }
  const TTuqTick32 floor = g_AnswerFloorMs.load() != 0 ? g_AnswerFloorMs.load() : kAnswerFloorMs;
  f_Silent = f_Watch.LeftAt(kAnswerLimitMs, aTick) == 0 &&
             std::chrono::steady_clock::now() - batchStart >= std::chrono::milliseconds(floor);
  if (f_Silent && !f_SaidSilent) {
    f_SaidSilent = true;
    aReports.push_back({true, u"Device does not answer: " + e_Device->DeviceNameOpen() + u" (a call has not returned in " +
                                  IntToUnicodeStr(static_cast<int64_t>(kAnswerLimitMs / 1000)) +
                                  u" s; it reads as off and is written once it answers)"});
  } else if (!f_Silent && f_SaidSilent && healthy) {
    // Said once it works again, not while it answers only with failures.
    f_SaidSilent = false;
    aReports.push_back({false, u"Device answers again: " + e_Device->DeviceNameOpen()});
  }
}

void TQEVRadioIfcThread::RequestStop() {
  std::lock_guard<std::mutex> g(f_State->Lock);
  f_State->Stop = true;
  f_State->Cv.notify_all();
}

bool TQEVRadioIfcThread::Stopped() const {
  std::lock_guard<std::mutex> g(f_State->Lock);
  return f_State->Stopped;
}

// ---- the thread

void TQEVRadioIfcThread::Run(const std::shared_ptr<TState>& aState) {
  TState& s = *aState;
  std::unique_lock<std::mutex> g(s.Lock);
  for (;;) {
    s.Cv.wait(g, [&] { return s.Stop || s.PostedCount != s.Done; });
    if (s.PostedCount != s.Done) {
      RunBatch(s, g);
      continue;
    }
    break;
  }
  // The end: every line goes (each output off; the device closes with its
  // last line), then the device, whatever is left of it.
  std::vector<std::unique_ptr<TQEVRadioIfcLine>> lines;
  for (auto& [id, line] : s.Lines)
    if (line.Line) lines.push_back(std::move(line.Line));
  s.Lines.clear();
  s.Busy = true;
  ++s.Batches;
  s.BatchStart = std::chrono::steady_clock::now();
  g.unlock();
  lines.clear();
  s.Device->Close();
  g.lock();
  s.Busy = false;
  s.Opened = false;
  s.Stopped = true;
  s.Cv.notify_all();
}

void TQEVRadioIfcThread::RunBatch(TState& s, std::unique_lock<std::mutex>& g) {
  struct TWork {
    uint32_t Id;
    TQEVRadioIfcLine* Line;
    TState::TLine Asked;  // the requests, without the line
  };
  const uint64_t upTo = s.PostedCount;
  const TTuqTick32 tick = s.Tick;
  std::vector<std::shared_ptr<TJob>> jobs;
  jobs.swap(s.Jobs);
  for (const std::shared_ptr<TJob>& j : jobs) j->Stage = TJob::js_Running;
  std::vector<std::unique_ptr<TQEVRadioIfcLine>> gone;
  std::vector<TWork> work;
  for (auto it = s.Lines.begin(); it != s.Lines.end();) {
    TState::TLine& l = it->second;
    if (l.Gone) {
      gone.push_back(std::move(l.Line));
      it = s.Lines.erase(it);
      continue;
    }
    if (l.Write || l.Push || l.Reset || l.Read || l.Open != 0) {
      TWork w{it->first, l.Line.get(), {}};
      w.Asked.Write = l.Write;
      w.Asked.Value = l.Value;
      w.Asked.Push = l.Push;
      w.Asked.Reset = l.Reset;
      w.Asked.Read = l.Read;
      w.Asked.Level = l.Level;
      w.Asked.Open = l.Open;
      work.push_back(std::move(w));
      l.Write = l.Push = l.Reset = l.Read = false;
      l.Open = 0;
    }
    ++it;
  }
  const bool ping = std::exchange(s.PingAsked, false);
  s.Busy = true;
  ++s.Batches;
  s.BatchStart = std::chrono::steady_clock::now();
  g.unlock();

  TQEVRadioIfc& device = *s.Device;
  // In the order asked: a line that went frees its wire for one registered
  // after it; then the registrations, for which an owner waits, before
  // anything else.
  gone.clear();
  std::vector<std::unique_ptr<TQEVRadioIfcLine>> made(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) {
    TJob& j = *jobs[i];
    int32_t idx = -1;
    j.Res = device.RegisterWire(j.Access, j.WireName, j.Inverted, j.Option1, j.Option2, idx);
    if (j.Res != iwre_OK) continue;
    made[i] = std::make_unique<TQEVRadioIfcLine>(j.Signal, &device, idx);
    j.Wire.WireIdx = idx;
    j.Wire.Inverted = device.GetWireInvertedMode(idx);
    j.Wire.ActualName = device.GetWireActualName(idx);
  }
  if (!jobs.empty()) {
    g.lock();
    for (size_t i = 0; i < jobs.size(); ++i) {
      TJob& j = *jobs[i];
      if (j.Stage == TJob::js_Abandoned) {
        if (made[i]) gone.push_back(std::move(made[i]));
        continue;
      }
      if (made[i]) {
        j.Wire.Id = s.NextId++;
        s.Lines[j.Wire.Id].Line = std::move(made[i]);
      }
      j.Stage = TJob::js_Done;
    }
    s.Cv.notify_all();
    g.unlock();
  }

  gone.clear();  // registrations the owner no longer waited for
  for (TWork& w : work) {
    if (w.Asked.Open > 0) w.Line->OpenLine(tick);
    if (w.Asked.Open < 0) w.Line->CloseLine(tick);
    if (w.Asked.Write) w.Line->SetLineValue(w.Asked.Value, tick);
    if (w.Asked.Push) w.Line->DoSetSavedSignal();
    if (w.Asked.Reset) w.Line->ResetEmulatedSignal();
  }
  if (ping) device.PingDeviceOK(tick);
  for (TWork& w : work)
    if (w.Asked.Read) w.Line->GetLineValue(w.Asked.Level, w.Asked.ReadValue, tick);
  const bool opened = device.IsActive();
  const bool healthy = opened && !device.FaultSaid();

  g.lock();
  for (const TWork& w : work) {
    if (!w.Asked.Read) continue;
    const auto it = s.Lines.find(w.Id);
    if (it != s.Lines.end()) it->second.ReadValue = w.Asked.ReadValue;
  }
  s.Opened = opened;
  s.Healthy = healthy;
  s.Busy = false;
  s.Done = upTo;
  s.Cv.notify_all();
}

}  // namespace qev
