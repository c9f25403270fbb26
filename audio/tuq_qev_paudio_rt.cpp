/*
 * Starts PortAudio and lists the capture and playback devices that can be chosen. The constructor
 * runs Pa_Initialize under the library lock and PaMutex. While it runs, the library's standard
 * error goes to the given catch file, or to an in-memory file when there is none, so a failed
 * start can report what the library printed. It then reads every host API's devices into input and
 * output lists, keeping only allowed host APIs and giving each entry a unique visual name. The
 * FindDeviceIndex variants match a stored name against these lists. TQEVAudioRTStart runs the same
 * construction as a leavable call that fills a shared holder, and Take hands the result over.
 */
#include "audio/tuq_qev_paudio_rt.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "audio/tuq_device_names.h"
#include "lib/tuq_filewriterule.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_fileutils.h"
#include "lib/tuq_stderr_catch.h"
#include "lib/tuq_strutils.h"

namespace qev {

namespace {

UnicodeString FromLibraryText(const char* aText) {
  return aText ? Utf8StrToUnicodeStr(std::string(aText)) : UnicodeString();
}

bool IsSpace(char16_t c) { return c == u' '; }

// Collapses each run of plain spaces (U+0020) to a single space, so "a   b" becomes "a b"; tabs
// and other whitespace are left alone.
UnicodeString ReduceSpaceRuns(const UnicodeString& aText) {
  UnicodeString r;
  r.reserve(aText.size());
  for (char16_t c : aText) {
    if (IsSpace(c) && !r.empty() && IsSpace(r.back())) continue;
    r.push_back(c);
  }
  return r;
}

// Expects MakeDeviceNamesUnique to return one name per input name, in the same order, because the
// loop below copies them back by index.
void MakeVisualNames(TPaRTNamesArr& aList) {
  TDeviceNamesList names;
  names.reserve(aList.size());
  for (const TPaRTNameRec& r : aList) names.push_back(r.nr_ApiDevName);
  TDeviceNamesList unique;
  MakeDeviceNamesUnique(names, unique);
  for (size_t i = 0; i < aList.size(); ++i) aList[i].nr_VisualName = unique[i];
}

}  // namespace

bool WaitForLibraryCall(TTuqLeavableCall& aCall, uint32_t aTimeoutMs, const std::function<bool()>& aGiveUp) {
  return aCall.Wait(aTimeoutMs, aGiveUp);
}

// The lambda holds its own copy of the shared holder and takes over the catch target, so a start
// that is left behind can still store its result and write its output.
TQEVAudioRTStart::TQEVAudioRTStart(TStderrCatchTarget aCatch)
    : f_Holder(std::make_shared<std::unique_ptr<TQEVAudioRT>>()),
      f_Call([holder = f_Holder, target = std::move(aCatch)] { *holder = std::make_unique<TQEVAudioRT>(target); }) {}

std::unique_ptr<TQEVAudioRT> TQEVAudioRTStart::Take() {
  // A failed start raises here instead of returning an empty pointer. After the move the holder is
  // empty, so a second Take returns null.
  f_Call.RethrowFailure();
  return std::move(*f_Holder);
}

int32_t FindDeviceIndex(const TPaRTNamesArr& aList, TQEVDeviceLookup aKind, const UnicodeString& aName) {
  // The stored name is normalised once, according to the lookup kind, and then compared with the
  // matching field of each record in list order. For dl_Dash, "ALSA:Card  USB" becomes "ALSA:Card
  // - USB" and is compared with nr_ApiDevName.
  UnicodeString name = aName;
  if (aKind == dl_Dupl) name = ReduceSpaceRuns(aName);
  if (aKind == dl_TrimmedDupl) name = ReduceSpaceRuns(TrimWhiteSpace(aName));
  if (aKind == dl_Dash) name = ReplaceSubstring(aName, u"  ", u" - ", rfReplaceAll);
  for (const TPaRTNameRec& r : aList) {
    bool match = false;
    switch (aKind) {
      case dl_Exact: match = r.nr_VisualName == name; break;
      case dl_Trimmed: match = r.nr_ApiDevNameTrimmed == name; break;
      case dl_Dupl: match = ReduceSpaceRuns(r.nr_VisualName) == name; break;
      case dl_TrimmedDupl: match = ReduceSpaceRuns(r.nr_ApiDevNameTrimmed) == name; break;
      case dl_Dash: match = r.nr_ApiDevName == name; break;
    }
    if (match) return r.nr_DeviceIndex;
  }
  return -1;
}

TStderrCatchFile::TStderrCatchFile(const UnicodeString& aFileName) : f_Fd(OpenAppendingFile(aFileName)) {}

TStderrCatchFile::~TStderrCatchFile() {
  if (f_Fd >= 0) ::close(f_Fd);
}

namespace {

// Without a file to catch it in, what the library says while it starts is
// kept in memory, so a start that fails can tell why.
constexpr size_t kLibrarySaysMax = 600;

// What the library wrote to aFd: its first lines, control characters
// escaped, on one line; empty when it said nothing.
std::string LibrarySays(int aFd) {
  if (aFd < 0) return {};
  char buf[4096];
  // pread from offset 0 reads the start of what was written, even though the file position is at
  // its end. Only the first 4096 bytes are read, and the loop stops once about 600 characters have
  // been built.
  const ssize_t n = ::pread(aFd, buf, sizeof buf, 0);
  std::string said;
  for (ssize_t i = 0; i < n && said.size() < kLibrarySaysMax; ++i) {
    const unsigned char c = static_cast<unsigned char>(buf[i]);
    if (c == '\n') {
      // A newline becomes " / " only between pieces of text, so "a\nb\n" gives "a / b".
      if (!said.empty() && i + 1 < n) said += " / ";
    } else if (c < 32 || c == 127 || c == '\\') {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02X", c);
      said += esc;
    } else {
      said += static_cast<char>(c);
    }
  }
  return said;
}

}  // namespace

TQEVAudioRT::TQEVAudioRT(const TStderrCatchTarget& aCatch) {
  PaError r;
  // Without a catch file, an anonymous in-memory file collects the start-up output; with one,
  // heard stays -1 and the output goes to the catch file.
  const int heard = aCatch ? -1 : ::memfd_create("qev-audio-start", MFD_CLOEXEC);
  // Every exit path below calls this, so the in-memory file is closed whether the start succeeds
  // or throws.
  const auto closeHeard = [heard] {
    if (heard >= 0) ::close(heard);
  };
  {
    // Another start that is still at work (a loaded machine makes one slow)
    // is waited for; one that stands still is not.
    TPaLibraryLock library(kPaLibraryWaitMs, lw_WhileHolderWorks);
    if (!library.Owns()) {
      closeHeard();
      throw EPortAudioException(kPaLibraryBusyText);
    }
    TPaLock lock(PaMutex());
    try {
      // Held as long as the start runs, also when its caller has left it.
      TStderrCatchHold catcher(aCatch ? aCatch->Fd() : heard);
      r = Pa_Initialize();
    } catch (const std::exception&) {
      closeHeard();
      throw EPortAudioException(
          "Here could be PulseAudio problem: you have to disable PulseAudio in /usr/share/alsa/alsa.conf.d");
    }
    f_PaInitResult = r;
  }
  // The result is reset so that the destructor skips Terminate. The in-memory file is read before
  // it is closed, so the message can include what the library said.
  if (r != paNoError) {
    f_PaInitResult = -10000;
    const std::string said = LibrarySays(heard);
    closeHeard();
    throw EPortAudioException(PaErrorText(r) +
                              (said.empty() ? std::string() : " (the sound library says: " + said + ")"));
  }
  closeHeard();
  // A constructor that throws never runs its destructor, so the library is terminated here before
  // the listing error is passed on.
  try {
    RefreshDevicesNamesList();
  } catch (...) {
    Terminate();
    throw;
  }
}

TQEVAudioRT::~TQEVAudioRT() {
  f_In.clear();
  f_Out.clear();
  // Only a result of 0 (paNoError) leads to termination; every failure path sets -10000 first.
  if (f_PaInitResult == 0) Terminate();
}

void TQEVAudioRT::Terminate() {
  // A call blocked on a device would hold the termination for good: the
  // library then stays initialised, which costs nothing but its memory.
  TPaLibraryLock library(kPaLibraryWaitMs);
  // This waits without lw_WhileHolderWorks, unlike the start. The result is marked terminated even
  // when the lock was not obtained, so Terminate is never attempted twice.
  if (library.Owns()) {
    TPaLock lock(PaMutex());
    Pa_Terminate();
  }
  f_PaInitResult = -10000;
}

void TQEVAudioRT::BuildLists(const std::vector<TSourceDevice>& aDevices, TPaRTNamesArr& aIn, TPaRTNamesArr& aOut) {
  aIn.clear();
  aOut.clear();
  // A device with both input and output channels goes into both lists. Each list is made unique on
  // its own, so its visual name may differ between the two lists.
  for (const TSourceDevice& d : aDevices) {
    bool allowed = false;
    for (const std::u16string_view a : QEVAllowedHostApis) allowed = allowed || a == d.ApiName;
    if (!allowed) continue;
    TPaRTNameRec r;
    r.nr_HostApiIndex = d.HostApiIndex;
    r.nr_HostApiDeviceIndex = d.HostApiDeviceIndex;
    r.nr_DeviceIndex = d.DeviceIndex;
    r.nr_ApiName = d.ApiName;
    r.nr_DevName = d.DevName;
    r.nr_DevNameTrimmed = TrimWhiteSpace(d.DevName);
    r.nr_ApiDevName = d.ApiName + u":" + d.DevName;
    // With DevName " USB ", nr_ApiDevName is "ALSA: USB " and the trimmed form is "ALSA:USB".
    r.nr_ApiDevNameTrimmed = d.ApiName + u":" + r.nr_DevNameTrimmed;
    if (d.MaxInputChannels > 0) aIn.push_back(r);
    if (d.MaxOutputChannels > 0) aOut.push_back(r);
  }
  MakeVisualNames(aIn);
  MakeVisualNames(aOut);
}

void TQEVAudioRT::RefreshDevicesNamesList() {
  // The lists are cleared first, so a throw during enumeration leaves them empty rather than
  // stale. The library queries run under TPaListLock, and the lists are built after it is
  // released.
  f_In.clear();
  f_Out.clear();
  std::vector<TSourceDevice> devices;
  {
    TPaListLock lock;
    const PaHostApiIndex apis = Pa_GetHostApiCount();
    for (PaHostApiIndex h = 0; h < apis; ++h) {
      const PaHostApiInfo* api = Pa_GetHostApiInfo(h);
      if (!api) continue;
      const UnicodeString apiName = FromLibraryText(api->name);
      for (int d = 0; d < api->deviceCount; ++d) {
        const PaDeviceIndex idx = Pa_HostApiDeviceIndexToDeviceIndex(h, d);
        // Devices whose global index cannot be resolved are skipped.
        if (idx < 0) continue;
        const PaDeviceInfo* info = PaGetDeviceInfoChecked(idx);
        devices.push_back({h, d, idx, apiName, FromLibraryText(info->name), info->maxInputChannels,
                           info->maxOutputChannels});
      }
    }
  }
  BuildLists(devices, f_In, f_Out);
}

void VisualNames(const TPaRTNamesArr& aList, TDeviceNamesList& aNames) {
  aNames.clear();
  for (const TPaRTNameRec& r : aList) aNames.push_back(r.nr_VisualName);
}

void TQEVAudioRT::DevicesNamesListIn(TDeviceNamesList& aInDevices) const { VisualNames(f_In, aInDevices); }
void TQEVAudioRT::DevicesNamesListOut(TDeviceNamesList& aOutDevices) const { VisualNames(f_Out, aOutDevices); }

int32_t TQEVAudioRT::DeviceIndexIn(const UnicodeString& n) const { return FindDeviceIndex(f_In, dl_Exact, n); }
int32_t TQEVAudioRT::DeviceIndexOut(const UnicodeString& n) const { return FindDeviceIndex(f_Out, dl_Exact, n); }
int32_t TQEVAudioRT::DeviceIndexInTrimmed(const UnicodeString& n) const {
  return FindDeviceIndex(f_In, dl_Trimmed, n);
}
int32_t TQEVAudioRT::DeviceIndexOutTrimmed(const UnicodeString& n) const {
  return FindDeviceIndex(f_Out, dl_Trimmed, n);
}
int32_t TQEVAudioRT::DeviceIndexInDupl(const UnicodeString& n) const { return FindDeviceIndex(f_In, dl_Dupl, n); }
int32_t TQEVAudioRT::DeviceIndexOutDupl(const UnicodeString& n) const { return FindDeviceIndex(f_Out, dl_Dupl, n); }
int32_t TQEVAudioRT::DeviceIndexInTrimmedDupl(const UnicodeString& n) const {
  return FindDeviceIndex(f_In, dl_TrimmedDupl, n);
}
int32_t TQEVAudioRT::DeviceIndexOutTrimmedDupl(const UnicodeString& n) const {
  return FindDeviceIndex(f_Out, dl_TrimmedDupl, n);
}
int32_t TQEVAudioRT::DeviceIndexInDash(const UnicodeString& n) const { return FindDeviceIndex(f_In, dl_Dash, n); }
int32_t TQEVAudioRT::DeviceIndexOutDash(const UnicodeString& n) const { return FindDeviceIndex(f_Out, dl_Dash, n); }

// Called once when the program loads, as the library's additions expect.
[[maybe_unused]] static const int32_t kPaTuqRevision = Pa_tuq_Revision_1002();

}  // namespace qev
