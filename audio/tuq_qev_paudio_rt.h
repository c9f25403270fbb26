// The PortAudio holder: initialises the library, lists the capture and
// playback devices users choose from and finds a device again by a stored name.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "audio/tuq_portaudio.h"
#include "audio/tuq_qev_paudio_rttypes.h"
#include "lib/tuq_types.h"
#include "lib/tuq_worker_thread.h"

namespace qev {

// Host APIs whose devices are listed. Constant, never destroyed: a library
// start left running when the program ends may still read it.
inline constexpr std::array<std::u16string_view, 1> QEVAllowedHostApis = {u"ALSA"};

// The ways a stored name is matched against a list (the engine tries them in
// this order).
enum TQEVDeviceLookup {
  dl_Exact,         // the visual name
  dl_Trimmed,       // the trimmed api:device name
  dl_Dupl,          // the visual name, runs of spaces reduced on both sides
  dl_TrimmedDupl,   // the name trimmed, runs of spaces reduced, against the trimmed api:device name
  dl_Dash,          // "  " in the name read as " - ", against the api:device name
};
// The device index of the first match, or -1.
int32_t FindDeviceIndex(const TPaRTNamesArr& aList, TQEVDeviceLookup aKind, const UnicodeString& aName);
// The names a list shows its user, in its order (aNames is replaced).
void VisualNames(const TPaRTNamesArr& aList, TDeviceNamesList& aNames);

// The file that the sound library's start-up output is appended to. It is
// opened once, as the log is (under the write rule), and every later start
// of the library writes to that same open file: what was judged is what is
// written. Immutable once made, so any thread may use it.
class TStderrCatchFile {
 public:
  // Raises EFileException (the write rule's text for a refusal) when the
  // file cannot be opened for appending.
  explicit TStderrCatchFile(const UnicodeString& aFileName);
  ~TStderrCatchFile();
  TStderrCatchFile(const TStderrCatchFile&) = delete;
  TStderrCatchFile& operator=(const TStderrCatchFile&) = delete;
  int Fd() const { return f_Fd; }

 private:
  int f_Fd = -1;
};
// Where the start-up output goes; null: it is dropped.
using TStderrCatchTarget = std::shared_ptr<const TStderrCatchFile>;

// The holder's life is its thread's: a thread that may be left behind (an
// audio engine's, a TQEVAudioRTStart's) creates it, and it is used and freed
// where no stop, command or reconnect waits for it. Thread contract: one
// thread at a time.
class TQEVAudioRT {
 public:
  // Initialises the library with its start-up noise on standard error caught
  // into aCatch (dropped when null), then lists the devices.
  // The library's start opens every device of the user's sound configuration
  // to list it, so one device that does not answer blocks it for good.
  // Raises kPaLibraryBusyText when a call blocked on a device holds the library.
  explicit TQEVAudioRT(const TStderrCatchTarget& aCatch);
  ~TQEVAudioRT();
  TQEVAudioRT(const TQEVAudioRT&) = delete;
  TQEVAudioRT& operator=(const TQEVAudioRT&) = delete;

  void RefreshDevicesNamesList();
  void DevicesNamesListIn(TDeviceNamesList& aInDevices) const;
  void DevicesNamesListOut(TDeviceNamesList& aOutDevices) const;

  // Each returns the device index of the first match, or -1.
  int32_t DeviceIndexIn(const UnicodeString& aName) const;
  int32_t DeviceIndexOut(const UnicodeString& aName) const;
  int32_t DeviceIndexInTrimmed(const UnicodeString& aName) const;
  int32_t DeviceIndexOutTrimmed(const UnicodeString& aName) const;
  int32_t DeviceIndexInDupl(const UnicodeString& aName) const;
  int32_t DeviceIndexOutDupl(const UnicodeString& aName) const;
  int32_t DeviceIndexInTrimmedDupl(const UnicodeString& aName) const;
  int32_t DeviceIndexOutTrimmedDupl(const UnicodeString& aName) const;
  int32_t DeviceIndexInDash(const UnicodeString& aName) const;
  int32_t DeviceIndexOutDash(const UnicodeString& aName) const;

  const TPaRTNamesArr& In() const { return f_In; }
  const TPaRTNamesArr& Out() const { return f_Out; }
  int32_t PaInitResult() const { return f_PaInitResult; }

  // The list building itself, for host API and device records from any source.
  struct TSourceDevice {
    int32_t HostApiIndex;
    int32_t HostApiDeviceIndex;
    int32_t DeviceIndex;
    UnicodeString ApiName;
    UnicodeString DevName;
    int32_t MaxInputChannels;
    int32_t MaxOutputChannels;
  };
  static void BuildLists(const std::vector<TSourceDevice>& aDevices, TPaRTNamesArr& aIn, TPaRTNamesArr& aOut);

 private:
  void Terminate();
  int32_t f_PaInitResult = -10000;
  TPaRTNamesArr f_In;
  TPaRTNamesArr f_Out;
};

// Waits for a call into the library run on a thread of its own (see
// TTuqLeavableCall::Wait). A call left behind keeps standard error caught
// while it lives (lib/tuq_stderr_catch.h); the program's own error output
// goes past the catch.
bool WaitForLibraryCall(TTuqLeavableCall& aCall, uint32_t aTimeoutMs, const std::function<bool()>& aGiveUp = {});

// A holder created on a thread that the waiting side may leave behind: the
// library's start begins at construction; a start left behind frees its
// holder itself when it ends; the start co-owns aCatch until then. Thread
// contract: one owner thread.
class TQEVAudioRTStart {
 public:
  explicit TQEVAudioRTStart(TStderrCatchTarget aCatch);
  bool Wait(uint32_t aTimeoutMs, const std::function<bool()>& aGiveUp = {}) {
    return WaitForLibraryCall(f_Call, aTimeoutMs, aGiveUp);
  }
  // Once Wait was true: the holder, or the start's failure raised.
  std::unique_ptr<TQEVAudioRT> Take();

 private:
  std::shared_ptr<std::unique_ptr<TQEVAudioRT>> f_Holder;  // shared with the start
  TTuqLeavableCall f_Call;
};

}  // namespace qev
