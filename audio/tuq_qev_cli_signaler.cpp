/*
 * Keeps one radio line for each of the four fixed signals (PTT, COS, LIGHT, CONNECT) in an array
 * indexed by the signal's enum value, plus a list of STATIC lines parsed from one
 * separator-delimited configuration string. Every line is built by BuildRadioIfcLine over the
 * shared device pool f_IfcPool and is handed the device info and error events; fixed lines also
 * get OnSetSavedSignal. Action calls go through Line(), so an empty or out-of-range slot makes
 * them do nothing (GetSignal returns false), while the name and info getters go through
 * AssignedSignalExc and throw instead. PingAll and StopLineThreads gather the reports of the
 * pool's device threads.
 */
#include "audio/tuq_qev_cli_signaler.h"

#include <algorithm>
#include <chrono>

#include "lib/tuq_convert.h"
#include "lib/tuq_types.h"
#include "lib/tuq_strutils.h"
#include "net/tuq_qev_cli_const.h"

namespace qev {

// The destructor is implicitly noexcept, so an exception escaping UnregisterAll would terminate
// the program; it is swallowed instead.
TQEVSignaler::~TQEVSignaler() {
  try {
    UnregisterAll();
  } catch (...) {
  }
}

TQEVRadioIfcLine* TQEVSignaler::Line(TQEVIfcSignalType aSignal) const {
  const size_t i = static_cast<size_t>(aSignal);
  // Any enum value of kSignalSlots (4) or more has no slot here and yields null, which callers
  // treat as "not configured".
  return i < kSignalSlots ? e_SignalLines[i].get() : nullptr;
}

bool TQEVSignaler::RegisterSignalInterface(TQEVRadioIfcOwner* aManager, TQEVIfcSignalType aSignal,
                                           const UnicodeString& aConfigStr, UnicodeString& aError) {
  const size_t slot = static_cast<size_t>(aSignal);
  // An out-of-range signal is a caller error and throws, unlike a bad configuration, which returns
  // false with aError set.
  if (slot >= kSignalSlots) throw ERadioIfcError("signal STATIC has no single line");
  std::unique_ptr<TQEVRadioIfcLine> line =
      BuildRadioIfcLine(aManager, aSignal, aConfigStr, aError, OnDeviceError, OnDeviceInfo, f_IfcPool);
  // On failure the slot keeps whatever line it held before.
  if (!line) return false;
  line->f_OnSetSavedSignal = OnSetSavedSignal;
  // Assigning over the slot destroys the previous line, which unregisters it from its device in
  // the pool.
  e_SignalLines[slot] = std::move(line);
  return true;
}

void TQEVSignaler::UnRegisterSignalInterface(TQEVIfcSignalType aSignal) {
  const size_t slot = static_cast<size_t>(aSignal);
  if (slot < kSignalSlots) e_SignalLines[slot].reset();
}

void TQEVSignaler::RegisterStaticInterfaces(TQEVRadioIfcOwner* aManager, const UnicodeString& aConfigStr,
                                            TQEVIfcErrorList& aErrors) {
  // Records describe only this call, but the new lines are appended to any static lines already
  // held.
  aErrors.clear();
  const int32_t count = CountEscapedFields(aConfigStr, kRadioCfgItemSep, kRadioCfgEscape);
  // Fields are numbered from 1, so the loop runs 1..count inclusive.
  for (int32_t i = 1; i <= count; ++i) {
    UnicodeString item;
    ExtractEscapedField(aConfigStr, kRadioCfgItemSep, kRadioCfgEscape, item, i);
    item = TrimWhiteSpace(item);
    // Blank items, for example between two separators in a row, are skipped without a record.
    if (item.empty()) continue;
    TQEVIfcErrorRec rec;
    rec.Cfg = item;
    std::unique_ptr<TQEVRadioIfcLine> line =
        BuildRadioIfcLine(aManager, ist_STATIC, item, rec.Error, OnDeviceError, OnDeviceInfo, f_IfcPool);
    if (line) {
      // An accepted item always ends with an empty Error, whatever the builder left in it.
      rec.Error.clear();
      e_StaticSignals.push_back(std::move(line));
    }
    // Every non-blank item gets a record, accepted or not, in configuration order.
    aErrors.push_back(std::move(rec));
  }
}

void TQEVSignaler::UnregisterStaticInterfaces() { e_StaticSignals.clear(); }

void TQEVSignaler::UnregisterAll() {
  // The fixed slots are emptied before the static list; each line is destroyed in turn, which
  // releases its wire.
  for (auto& line : e_SignalLines) line.reset();
  UnregisterStaticInterfaces();
}

bool TQEVSignaler::GetSignal(TQEVIfcSignalType aSignal, int32_t aLevel, TTuqTick32 aTick) {
  TQEVRadioIfcLine* line = Line(aSignal);
  bool value = false;
  // The value stays false when there is no line.
  if (line) line->GetLineValue(aLevel, value, aTick);
  return value;
}

void TQEVSignaler::SignalSetValue(TQEVIfcSignalType aSignal, bool aOn, TTuqTick32 aTick) {
  if (TQEVRadioIfcLine* line = Line(aSignal)) line->SetLineValue(aOn, aTick);
}

void TQEVSignaler::StaticSignalSetValue(bool aValue, TTuqTick32 aTick) {
  for (auto& line : e_StaticSignals) line->SetLineValue(aValue, aTick);
}

void TQEVSignaler::ResetEmulatedSignal(TQEVIfcSignalType aSignal) {
  if (TQEVRadioIfcLine* line = Line(aSignal)) line->ResetEmulatedSignal();
}

void TQEVSignaler::PushSignalValue(TQEVIfcSignalType aSignal) {
  if (TQEVRadioIfcLine* line = Line(aSignal)) line->DoSetSavedSignal();
}

void TQEVSignaler::PushStaticLines() {
  for (auto& line : e_StaticSignals) line->DoSetSavedSignal();
}

void TQEVSignaler::PingSignal(TQEVIfcSignalType aSignal, TTuqTick32 aTick) {
  if (TQEVRadioIfcLine* line = Line(aSignal)) line->PingLine(aTick);
}

void TQEVSignaler::PingStaticInterfaces(TTuqTick32 aTick) {
  for (auto& line : e_StaticSignals) line->PingLine(aTick);
}

void TQEVSignaler::PingAll(TTuqTick32 aTick) {
  // Pings run in the order PTT, COS, LIGHT, CONNECT, then the static lines, and only then are the
  // threads watched, so reports caused by these pings can be seen in the same call.
  for (TQEVIfcSignalType s : {ist_PTT, ist_COS, ist_LIGHT, ist_CONNECT}) PingSignal(s, aTick);
  PingStaticInterfaces(aTick);
  std::vector<TQEVRadioIfcReport> reports;
  for (const std::shared_ptr<TQEVRadioIfcThread>& thread : f_IfcPool.Threads()) thread->Watch(aTick, reports);
  SayReports(reports);
}

void TQEVSignaler::SayReports(const std::vector<TQEVRadioIfcReport>& aReports) const {
  for (const TQEVRadioIfcReport& r : aReports) {
    // The report's Error flag picks the event; if that event is unset, the text is dropped.
    const TQEVRadioIfcTextEvent& say = r.Error ? OnDeviceError : OnDeviceInfo;
    if (say) say(r.Text);
  }
}

bool TQEVSignaler::SignalAnswering(TQEVIfcSignalType aSignal) const {
  const TQEVRadioIfcLine* line = Line(aSignal);
  // A signal without a line counts as answering, so only a configured device can be reported as
  // silent.
  return !line || line->Answering();
}

std::vector<UnicodeString> TQEVSignaler::StopLineThreads(uint32_t aWaitMs, const std::function<bool()>& aGiveUp,
                                                         std::vector<TQEVRadioIfcReport>& aReports) {
  // The thread list is copied once, so the set that is stopped, waited on and reported stays fixed
  // for the whole call.
  const std::vector<std::shared_ptr<TQEVRadioIfcThread>> threads = f_IfcPool.Threads();
  // Every thread is asked to stop before any waiting, so they all wind down in parallel.
  for (const std::shared_ptr<TQEVRadioIfcThread>& thread : threads) thread->RequestStop();
  const auto ended = [&] {
    for (const std::shared_ptr<TQEVRadioIfcThread>& thread : threads)
      if (thread->Answering() && !thread->Stopped()) return false;
    return true;
  };
  // Short steps, so that a second stop cuts the wait short at once: the
  // lines that answer get a moment still to put their outputs off.
  constexpr std::chrono::milliseconds kGiveUpGrace{1000};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aWaitMs);
  bool givingUp = false;
  while (!ended() && std::chrono::steady_clock::now() < deadline) {
    // aGiveUp is asked only until it first says yes; an empty function is never called.
    if (!givingUp && aGiveUp && aGiveUp()) {
      givingUp = true;
      // For example, with aWaitMs 5000 and a give-up at 1200 ms, the deadline moves to about 2200
      // ms; a give-up at 4500 ms leaves it at 5000, because min never extends it.
      deadline = std::min(deadline, std::chrono::steady_clock::now() + kGiveUpGrace);
    }
    // The 10 ms polling step bounds how late an ended thread or a give-up is noticed.
    SleepMs(10);
  }
  std::vector<UnicodeString> left;
  for (const std::shared_ptr<TQEVRadioIfcThread>& thread : threads) {
    // Reports are taken from every thread, whether it stopped or not.
    thread->TakeReports(aReports);
    if (thread->Stopped()) continue;
    // A thread still running is given up and its device's open name goes into the result.
    thread->GiveUp();
    left.push_back(thread->Device().DeviceNameOpen());
  }
  return left;
}

void TQEVSignaler::SignalOpen(TQEVIfcSignalType aSignal, bool aOpen, TTuqTick32 aTick) {
  TQEVRadioIfcLine* line = Line(aSignal);
  if (!line) return;
  if (aOpen)
    line->OpenLine(aTick);
  else
    line->CloseLine(aTick);
}

void TQEVSignaler::StaticSignalOpen(bool aOpen, TTuqTick32 aTick) {
  for (auto& line : e_StaticSignals) {
    if (aOpen)
      line->OpenLine(aTick);
    else
      line->CloseLine(aTick);
  }
}

void TQEVSignaler::OpenAll(bool aOpen, TTuqTick32 aTick) {
  // Opening and closing both use the order LIGHT, PTT, CONNECT, COS, then the static lines.
  for (TQEVIfcSignalType s : {ist_LIGHT, ist_PTT, ist_CONNECT, ist_COS}) SignalOpen(s, aOpen, aTick);
  StaticSignalOpen(aOpen, aTick);
}

void TQEVSignaler::DownAll(TTuqTick32 aTick) {
  // Static outputs drop first, then PTT, LIGHT and CONNECT; COS is not written here.
  StaticSignalSetValue(false, aTick);
  for (TQEVIfcSignalType s : {ist_PTT, ist_LIGHT, ist_CONNECT}) SignalSetValue(s, false, aTick);
}

bool TQEVSignaler::AssignedSignal(TQEVIfcSignalType aSignal) const {
  const TQEVRadioIfcLine* line = Line(aSignal);
  // A line without a device does not count as assigned.
  return line != nullptr && line->HasDevice();
}

void TQEVSignaler::AssignedSignalExc(TQEVIfcSignalType aSignal) const {
  if (AssignedSignal(aSignal)) return;
  const size_t i = static_cast<size_t>(aSignal);
  // An enum value beyond the names table is shown as "?".
  const UnicodeString name = i < IfcSignalTypeNames.size() ? UnicodeString(IfcSignalTypeNames[i]) : u"?";
  throw ERadioIfcError(UnicodeStrToUtf8(u"signal \"" + name + u"\" not assigned"));
}

TQEVSignalInfo TQEVSignaler::ConfiguredInfo(TQEVIfcSignalType aSignal) const {
  // Throws before Line() is dereferenced below, so the pointer there is never null.
  AssignedSignalExc(aSignal);
  TQEVSignalInfo info;
  Line(aSignal)->GetSignalInfo(info);
  return info;
}

const TQEVRadioIfcLine& TQEVSignaler::StaticLine(size_t aIndex) const {
  // Throws rather than indexing past the list; every static getter relies on this check.
  if (aIndex >= e_StaticSignals.size()) throw ERadioIfcError("static signal index out of range");
  return *e_StaticSignals[aIndex];
}

UnicodeString TQEVSignaler::SignalDeviceNameOpen(TQEVIfcSignalType aSignal) const {
  return ConfiguredInfo(aSignal).DeviceNameOpen;
}
UnicodeString TQEVSignaler::SignalDeviceNameShow(TQEVIfcSignalType aSignal) const {
  return ConfiguredInfo(aSignal).DeviceNameShow;
}
UnicodeString TQEVSignaler::SignalDeviceNameCfg(TQEVIfcSignalType aSignal) const {
  return ConfiguredInfo(aSignal).DeviceNameCfg;
}
UnicodeString TQEVSignaler::SignalWireName(TQEVIfcSignalType aSignal) const {
  return ConfiguredInfo(aSignal).WireName;
}
TQEVRadioIfcType TQEVSignaler::SignalInterfaceType(TQEVIfcSignalType aSignal) const {
  return ConfiguredInfo(aSignal).IfcType;
}
TQEVWireInvertedMode TQEVSignaler::SignalInvertedMode(TQEVIfcSignalType aSignal) const {
  return ConfiguredInfo(aSignal).WireInvertedMode;
}
bool TQEVSignaler::SignalIsOpened(TQEVIfcSignalType aSignal) const {
  AssignedSignalExc(aSignal);
  // Throws for an unassigned signal instead of answering false.
  return Line(aSignal)->IsActive();
}

// Each static getter fills a fresh info record and returns just one of its fields.
UnicodeString TQEVSignaler::StaticSignalDeviceNameCfg(size_t aIndex) const {
  TQEVSignalInfo info;
  StaticLine(aIndex).GetSignalInfo(info);
  return info.DeviceNameCfg;
}
UnicodeString TQEVSignaler::StaticSignalDeviceNameShow(size_t aIndex) const {
  TQEVSignalInfo info;
  StaticLine(aIndex).GetSignalInfo(info);
  return info.DeviceNameShow;
}
UnicodeString TQEVSignaler::StaticSignalWireName(size_t aIndex) const {
  TQEVSignalInfo info;
  StaticLine(aIndex).GetSignalInfo(info);
  return info.WireName;
}
TQEVRadioIfcType TQEVSignaler::StaticSignalInterfaceType(size_t aIndex) const {
  TQEVSignalInfo info;
  StaticLine(aIndex).GetSignalInfo(info);
  return info.IfcType;
}
TQEVWireInvertedMode TQEVSignaler::StaticSignalInvertedMode(size_t aIndex) const {
  TQEVSignalInfo info;
  StaticLine(aIndex).GetSignalInfo(info);
  return info.WireInvertedMode;
}
bool TQEVSignaler::StaticSignalIsOpened(size_t aIndex) const { return StaticLine(aIndex).IsActive(); }

void TQEVSignaler::SignalInfo(TQEVIfcSignalType aSignal, TQEVSignalInfo& aInfo) const {
  // Unlike ConfiguredInfo, an unassigned signal yields a default-constructed info instead of
  // throwing.
  if (const TQEVRadioIfcLine* line = Line(aSignal))
    line->GetSignalInfo(aInfo);
  else
    aInfo = TQEVSignalInfo{};
}

void TQEVSignaler::StaticSignalInfo(size_t aIndex, TQEVSignalInfo& aInfo) const {
  StaticLine(aIndex).GetSignalInfo(aInfo);
}

}  // namespace qev
