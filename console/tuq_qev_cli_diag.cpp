/*
 * Carries out the console program's diagnostic commands: it lists audio devices, probes the sample
 * rates a device opens at, times how fast the audio engine starts and stops, lists radio interface
 * wires, sets the configured radio outputs to off, prints charsets, draws level meter lines and
 * checks input wires. Results go out through the callbacks of a TQEVDiagOutput, and RunnerOutput
 * binds them to the command's runner. Sound library calls that may block on a device run on a
 * thread of their own through RunLibraryCall. What such a call fills is held by a shared_ptr, so a
 * call that is left behind still writes into live storage. Each Cmd_ function takes the context
 * and returns an exit code, or -1 when the engine run decides it.
 */
#include "console/tuq_qev_cli_diag.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

#include "lib/tuq_pool_buffers.h"
#include "audio/tuq_portaudio.h"
#include "audio/tuq_qev_cli_signaler.h"
#include "audio/tuq_qev_ifc_line.h"
#include "audio/tuq_qev_paudio.h"
#include "audio/tuq_qev_paudio_rt.h"
#include "console/tuq_qev_cli_run.h"
#include "console/tuq_qev_command_line.h"
#include "lib/tuq_codepages.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_fileutils.h"
#include "lib/tuq_strutils.h"
#include "net/tuq_qev_cli_const.h"
#include "net/tuq_qev_utils.h"

namespace qev {

// Probed in this order, and each rate that opens is printed, so the printed list is ascending too.
const int32_t QEVCheckSampleRates[14] = {8000,  11025, 12000, 16000, 22050, 24000,  32000,
                                         36000, 44100, 48000, 88200, 96000, 176400, 192000};

namespace {

// Decimal text through std::to_string, e.g. -5 gives "-5".
UnicodeString Num(int64_t v) {
  return Utf8StrToUnicodeStr(std::to_string(v));
}

// A callback that is not set is skipped without a word, so a TQEVDiagOutput that sets only Line,
// as the gathering one in CheckSampleRate does, is enough.
void Line(const TQEVDiagOutput& aOut, const UnicodeString& aText) {
  if (aOut.Line) aOut.Line(aText);
}
void Log(const TQEVDiagOutput& aOut, const UnicodeString& aText) {
  if (aOut.Log) aOut.Log(aText);
}

// Whole milliseconds on the steady clock, truncated and then narrowed to int32_t.
int32_t ElapsedMs(std::chrono::steady_clock::time_point aFrom) {
  return static_cast<int32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - aFrom).count());
}

// The device the engine would open for a stored name.
int32_t FindDevice(const TPaRTNamesArr& aList, const UnicodeString& aName) {
  // The lookups run from the strictest to the loosest and the first hit wins, so an exact name is
  // found before a trimmed or duplicate match.
  for (const TQEVDeviceLookup kind : {dl_Exact, dl_Trimmed, dl_Dupl, dl_TrimmedDupl, dl_Dash}) {
    const int32_t idx = FindDeviceIndex(aList, kind, aName);
    if (idx >= 0) return idx;
  }
  return -1;
}

// False when a name was given and no device has it.
bool CheckRatesOfDevice(const TQEVDiagOutput& aOut, const TPaRTNamesArr& aList, const UnicodeString& aName,
                        bool aInput) {
  // An empty name asks for no device, so it counts as found and adds nothing to NotFound.
  if (aName.empty()) return true;
  const int32_t device = FindDevice(aList, aName);
  if (device < 0) {
    Line(aOut, (aInput ? u"ERROR: Input audio device not found: " : u"ERROR: Output audio device not found: ") + aName);
    return false;
  }
  Line(aOut, (aInput ? u"Input sample rates for: " : u"Output sample rates for: ") + aName);
  // The latency stays 0 when the library gives no info for the device.
  double latency = 0.0;
  {
    TPaListLock lock;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    if (info) latency = aInput ? info->defaultLowInputLatency : info->defaultLowOutputLatency;
  }
  // Every rate is tried with a mono 16-bit stream whose buffer is rate / 25 frames, i.e. 40 ms
  // (48000 gives 1920 frames). The stream is closed again under the library mutex. A rate that
  // fails prints nothing.
  for (const int32_t rate : QEVCheckSampleRates) {
    TPaStreamParameters params{};
    Pa_tuq_PopulateStreamParameters(params, device, 1, paInt16, latency, nullptr);
    PaStream* stream = nullptr;
    PaError err;
    {
      TPaLock lock(PaMutex());
      // Only one side gets parameters, chosen by aInput, and the other side is nullptr.
      err = Pa_OpenStream(&stream, aInput ? &params : nullptr, aInput ? nullptr : &params, rate,
                          static_cast<unsigned long>(rate / 25), paNoFlag, nullptr, nullptr);
      if (err == paNoError) Pa_CloseStream(stream);
    }
    if (err == paNoError) Line(aOut, FormatSampleRateColumn(rate));
  }
  return true;
}

// Lines that the audio engine reports from its own thread, printed by the
// thread that runs the command.
class TEventLines {
 public:
  // Called from the engine's thread, so the mutex guards the vector.
  void Add(const UnicodeString& aText) {
    std::lock_guard<std::mutex> lock(f_Mutex);
    f_Lines.push_back(aText);
  }
  // The lines are swapped out under the lock and printed after it is released, so the engine
  // thread can keep adding lines while printing goes on. The lines keep the order in which they
  // were added.
  void Flush(const TQEVDiagOutput& aOut) {
    std::vector<UnicodeString> lines;
    {
      std::lock_guard<std::mutex> lock(f_Mutex);
      lines.swap(f_Lines);
    }
    for (const UnicodeString& l : lines) Line(aOut, l);
  }

 private:
  std::mutex f_Mutex;
  std::vector<UnicodeString> f_Lines;
};

// Runs aCall, which owns what it touches, on a thread of its own and waits
// for it until it ends or the command is stopped (aCall is then left behind);
// what it raised is raised again. A call that takes longer than a device
// that answers ever lets it is said once, and waited for on.
void RunLibraryCall(std::function<void()> aCall, const TQEVDiagOutput& aOut) {
  TTuqLeavableCall call(std::move(aCall));
  // Only the time this process ran counts (a stopped process is no device
  // that does not answer).
  TPeerWatch watch(GetTickCount32());
  // Waits in slices while the notice time of process run time is left. A call that ends returns
  // here, or raises its failure again. A stop request breaks out early.
  for (TTuqTick32 left; (left = watch.LeftAt(kDeviceWaitNoticeMs, GetTickCount32())) > 0;) {
    if (call.Wait(TPeerWatch::Slice(left), aOut.Stopped)) {
      call.RethrowFailure();
      return;
    }
    if (aOut.Stopped && aOut.Stopped()) break;
  }
  // The notice comes only when nothing was stopped. After it the wait has no time limit and can
  // still be stopped. When WaitForLibraryCall returns false, the call is left behind and
  // EPortAudioException with kPaLibraryBusyText is raised.
  if (aOut.Notice && !(aOut.Stopped && aOut.Stopped())) aOut.Notice(kDeviceWaitNoticeText);
  if (!WaitForLibraryCall(call, TTuqWorkerThread::kNoLimit, aOut.Stopped))
    throw EPortAudioException(kPaLibraryBusyText);
  call.RethrowFailure();
}

// The device lists as a holder of their own reads them.
struct TDeviceLists {
  TPaRTNamesArr In, Out;
};
TDeviceLists ReadDeviceLists(const TQEVDiagOutput& aOut, const TStderrCatchTarget& aCatch) {
  // The shared_ptr keeps the lists alive for a call that is left behind. The caller gets a copy.
  auto lists = std::make_shared<TDeviceLists>();
  // The call co-owns the catch file, which a call left behind may still use.
  RunLibraryCall(
      [lists, aCatch] {
        // Building TQEVAudioRT is what reads the device lists. aCatch is captured by value, so the
        // call co-owns it.
        const TQEVAudioRT rt(aCatch);
        lists->In = rt.In();
        lists->Out = rt.Out();
      },
      aOut);
  return *lists;
}

// Checks aDone before each sleep, so it returns true at once when aDone already holds. The waited
// count adds up steps and does not measure real time. With a step of 20 and a limit of 10000 there
// are at most 500 sleeps, and then it returns false.
template <class TPred>
bool WaitFor(TPred aDone, uint32_t aStepMs, uint32_t aLimitMs) {
  for (uint32_t waited = 0; !aDone(); waited += aStepMs) {
    if (waited >= aLimitMs) return false;
    SleepMs(aStepMs);
  }
  return true;
}

constexpr uint32_t kEngineWaitLimitMs = 10000;

// The whole flag value is matched, so any other value, 0 included, reads "no access".
UnicodeString WireAccessWord(uint8_t aFlags) {
  switch (aFlags) {
    case kWireCanRead | kWireCanWrite:
      return u"Input/Output";
    case kWireCanRead:
      return u"Input";
    case kWireCanWrite:
      return u"Output";
    default:
      return u"no access";
  }
}

}  // namespace

// Pads to five characters and puts a space in front, e.g. 8000 gives "  8000". A six-digit rate
// such as 176400 is not padded and gives " 176400".
UnicodeString FormatSampleRateColumn(int32_t aRate) {
  UnicodeString n = Num(aRate);
  if (n.size() < 5) n.insert(0, 5 - n.size(), u' ');
  return u" " + n;
}

// The lists are read on a library thread first, and VisualNames turns them into the names shown.
// alk_Config writes only through Utf8Line, in the form of the configuration file.
void ShowAudioDevices(const TQEVDiagOutput& aOut, const TStderrCatchTarget& aCatch, TQEVAudioListKind aKind) {
  const TDeviceLists lists = ReadDeviceLists(aOut, aCatch);
  TDeviceNamesList in, out;
  VisualNames(lists.In, in);
  VisualNames(lists.Out, out);
  switch (aKind) {
    case alk_All:
      Line(aOut, u"[AUDIO INPUT DEVICES]");
      for (const UnicodeString& n : in) Line(aOut, n);
      Line(aOut, u"");
      Line(aOut, u"[AUDIO OUTPUT DEVICES]");
      for (const UnicodeString& n : out) Line(aOut, n);
      break;
    case alk_In:
      for (const UnicodeString& n : in) Line(aOut, n);
      break;
    case alk_Out:
      for (const UnicodeString& n : out) Line(aOut, n);
      break;
    case alk_Config: {
      // Writes a header between "#" lines, then each name with its key in front, e.g. "InDevice="
      // followed by the name. An empty list, or no Utf8Line, writes nothing for that group.
      const auto group = [&](const TDeviceNamesList& aNames, const char* aHeader, const char* aKey) {
        if (aNames.empty() || !aOut.Utf8Line) return;
        aOut.Utf8Line("#");
        aOut.Utf8Line("#");
        aOut.Utf8Line(aHeader);
        for (const UnicodeString& n : aNames) aOut.Utf8Line(aKey + UnicodeStrToUtf8(n));
        aOut.Utf8Line("#");
      };
      group(in, "[INPUT_AUDIO_DEVICES_LIST]", "InDevice=");
      group(out, "[OUTPUT_AUDIO_DEVICES_LIST]", "OutDevice=");
      break;
    }
  }
}

int32_t CheckSampleRate(const TQEVDiagOutput& aOut, const TStderrCatchTarget& aCatch,
                        const UnicodeString& aInputDevice, const UnicodeString& aOutputDevice) {
  // The opening of a stream may block on its device as well: the lines are
  // gathered there and printed here.
  struct TResult {
    std::vector<UnicodeString> Lines;
    int32_t NotFound = 0;
  };
  // The call may be left behind, so its lines and count live in this shared struct and are printed
  // only after the call has ended.
  auto result = std::make_shared<TResult>();
  RunLibraryCall(
      [result, aCatch, aInputDevice, aOutputDevice] {
        TQEVDiagOutput gather;
        gather.Line = [&result](const UnicodeString& aText) { result->Lines.push_back(aText); };
        const TQEVAudioRT rt(aCatch);
        // NotFound ends up 0, 1 or 2: one for each direction whose named device was not found.
        if (!CheckRatesOfDevice(gather, rt.In(), aInputDevice, true)) ++result->NotFound;
        if (!CheckRatesOfDevice(gather, rt.Out(), aOutputDevice, false)) ++result->NotFound;
      },
      aOut);
  for (const UnicodeString& l : result->Lines) Line(aOut, l);
  return result->NotFound;
}

void CheckAudioSpeed(const TQEVDiagOutput& aOut, const TStderrCatchTarget& aCatch, const TQEVAudioParams& aCfg) {
  int32_t firstInit = 0;
  // The engine is built twice: the first time is printed as the init time and the second as the
  // reinit time.
  for (int pass = 0; pass < 2; ++pass) {
    const auto t0 = std::chrono::steady_clock::now();
    RunLibraryCall([aCatch] { const TQEVAudioRT rt(aCatch); }, aOut);
    const int32_t ms = ElapsedMs(t0);
    if (pass == 0) {
      firstInit = ms;
    } else {
      Line(aOut, u"Audio engine init time (ms): " + Num(firstInit));
      Line(aOut, u"Audio engine reinit time (ms): " + Num(ms));
    }
  }

  constexpr uint32_t kPoolBlocks = 100;
  constexpr uint32_t kPoolBlockSize = 1281;
  // The buffer pool is shared with the engine for its run.
  auto pool = std::make_shared<TTuqPoolBuffers>(kPoolBlockSize, kPoolBlocks);
  TEventLines lines;
  TQEVAudioPA engine(0, aCatch, pool, &aCfg);
  // These callbacks run on the engine's thread and only queue lines. The lines are printed at the
  // Flush after each step.
  engine.OnBufferPoolUnderflow = [&lines] { lines.Add(u"WARNING: Audio underflow"); };
  engine.OnWarnOverflow = [&lines] { lines.Add(u"WARNING: Audio overflow"); };
  engine.OnWarnUnderflow = [&lines] { lines.Add(u"WARNING: Audio underflow"); };
  engine.OnError = [&lines](const UnicodeString& t) { lines.Add(u"ERROR: " + t); };
  engine.OnWarning = [&lines](const UnicodeString& t) { lines.Add(u"WARNING: " + t); };
  engine.OnInfo = [&lines](const UnicodeString& t) { lines.Add(t); };
  engine.OnDebug = [&lines](const UnicodeString& t) { lines.Add(u"DEBUG: " + t); };
  engine.Start();
  // Waits for the audio thread for at most kEngineWaitLimitMs, in steps of 20 ms, and then goes on
  // either way.
  WaitFor([&] { return engine.AudioThreadIsRunning(); }, 20, kEngineWaitLimitMs);
  lines.Flush(aOut);

  int32_t t = 0;
  auto t0 = std::chrono::steady_clock::now();
  // The same t is handed by reference to every capture and playback call.
  engine.CaptStartBack(t);
  int32_t startMs = ElapsedMs(t0);
  lines.Flush(aOut);
  // Stopped also when the device did not open, so that playback can start.
  bool opened = engine.IsOpened();
  if (opened) {
    Line(aOut, u"Capture device name: " + engine.CaptDeviceName());
    Line(aOut, u" Capture start time (ms): " + Num(startMs));
  }
  t0 = std::chrono::steady_clock::now();
  engine.CaptStop(t);
  if (opened) Line(aOut, u" Capture stop time (ms): " + Num(ElapsedMs(t0)));
  lines.Flush(aOut);

  SleepMs(10);
  t0 = std::chrono::steady_clock::now();
  // Playback starts with the play buffer limit taken from the configuration.
  engine.PlayStart(0, aCfg.aud_PlayBufferLimitTime, false, t);
  startMs = ElapsedMs(t0);
  lines.Flush(aOut);
  opened = engine.IsOpened();
  if (opened) {
    Line(aOut, u"Playback device name: " + engine.PlayDeviceName());
    Line(aOut, u" Playback start time (ms): " + Num(startMs));
  }
  t0 = std::chrono::steady_clock::now();
  engine.PlayStop(t);
  if (opened) Line(aOut, u" Playback stop time (ms): " + Num(ElapsedMs(t0)));
  lines.Flush(aOut);

  // The thread is aborted, then awaited and joined, each within kEngineWaitLimitMs.
  engine.ForceAbortThread();
  // An engine whose device call never returned is left behind by its
  // destructor; a stop then ends the command as a stop of the listings does.
  if (!engine.Dead()) {
    WaitFor([&] { return engine.AudioThreadIsStopped(); }, 10, kEngineWaitLimitMs);
    engine.Join(kEngineWaitLimitMs);
  }
  lines.Flush(aOut);
  // A dead engine together with a stop request is raised as the library-busy failure.
  if (engine.Dead() && aOut.Stopped && aOut.Stopped()) throw EPortAudioException(kPaLibraryBusyText);
}

void ShowInterfaces(const TQEVDiagOutput& aOut) {
  Line(aOut, u"Names of radio interface types and names of their wires for config:");
  TQEVRadioIfcOwner owner;
  // Each enabled type prints its name. A probe device built with "0" for both names supplies the
  // wires. When the probe cannot be made, only the name is printed.
  for (size_t t = 0; t < RadioIfcTypeNameEnabled.size(); ++t) {
    const TRadioIfcTypeNameEnabledRec& rec = RadioIfcTypeNameEnabled[t];
    if (!rec.ritner_Enabled || !rec.ritner_Enabled()) continue;
    Line(aOut, UnicodeString(rec.ritner_Name));
    std::unique_ptr<TQEVRadioIfc> probe = CreateRadioIfcDevice(&owner, static_cast<TQEVRadioIfcType>(t), u"0", u"0");
    if (!probe) continue;
    TQEVIfcWires wires;
    probe->GetWiresList(wires);
    for (const TQEVIfcWireRecord& w : wires) Line(aOut, u"  " + w.WireName + u" - " + WireAccessWord(w.RWFlag));
  }
}

bool DownRadio(const TQEVDiagOutput& aOut, const TQEVCfgSection_Radio& aCfg) {
  TQEVRadioIfcOwner owner;
  TQEVSignaler signaler;
  // A serial port or a flag file that does not answer holds the command
  // only for the stop's bound below.
  signaler.SetLineThreads(true);
  signaler.OnDeviceInfo = [&aOut](const UnicodeString& t) { Log(aOut, t); };
  signaler.OnDeviceError = [&aOut](const UnicodeString& t) { Log(aOut, u"ERROR: Radio: " + t); };
  // One tick is used for every value that is set.
  const TTuqTick32 tick = GetTickCount32();
  struct TOutput {
    TQEVIfcSignalType Signal;
    const UnicodeString* Cfg;
    const char16_t* Name;
  };
  const TOutput outputs[] = {{ist_PTT, &aCfg.PTTCfg, u"PTT"},
                             {ist_LIGHT, &aCfg.rad_LightCfg, u"LIGHT"},
                             {ist_CONNECT, &aCfg.rad_ConnectCfg, u"CONNECT"}};
  // Each configured output is registered, set to off and unregistered on its own. A failure or
  // exception there is logged with the output's name, and the others still run.
  for (const TOutput& o : outputs) {
    if (o.Cfg->empty()) continue;
    const UnicodeString prefix = u"ERROR: Radio: " + UnicodeString(o.Name) + u": ";
    try {
      UnicodeString error;
      if (signaler.RegisterSignalInterface(&owner, o.Signal, *o.Cfg, error)) {
        signaler.SignalSetValue(o.Signal, false, tick);
        signaler.UnRegisterSignalInterface(o.Signal);
      } else {
        Log(aOut, prefix + error);
      }
    } catch (const std::exception& e) {
      Log(aOut, prefix + Utf8StrToUnicodeStr(e.what()));
    }
  }
  try {
    TQEVIfcErrorList errors;
    signaler.RegisterStaticInterfaces(&owner, aCfg.rad_StaticCfg, errors);
    // The static interfaces are numbered from 1 in the log, and only those with an error text
    // appear.
    for (size_t i = 0; i < errors.size(); ++i)
      if (!errors[i].Error.empty())
        Log(aOut, u"ERROR: Radio: STATIC[" + Num(static_cast<int64_t>(i) + 1) + u"]: " + errors[i].Error);
    signaler.StaticSignalSetValue(false, tick);
    signaler.UnregisterStaticInterfaces();
  } catch (const std::exception& e) {
    Log(aOut, u"ERROR: Radio: STATIC: " + Utf8StrToUnicodeStr(e.what()));
  }
  std::vector<TQEVRadioIfcReport> reports;
  // The line threads get kDownWaitMs to stop. Devices that did not answer by then are named, and
  // only when there are none does the result become true.
  const std::vector<UnicodeString> left = signaler.StopLineThreads(kDownWaitMs, nullptr, reports);
  for (const TQEVRadioIfcReport& r : reports) Log(aOut, (r.Error ? u"ERROR: Radio: " : u"") + r.Text);
  for (const UnicodeString& device : left)
    Log(aOut, u"ERROR: Radio: Device does not answer, given up: " + device + u" (its outputs may stay as they were)");
  return left.empty();
}

// The converter's charset follows aChoice. ccc_ANSI uses the system ANSI page's charset when the
// list has it, and aDefaultName when it does not.
void PrintCharsets(uint32_t aFlags, TQEVCharsetChoice aChoice, const TCharsetList* aList,
                   const UnicodeString& aDefaultName, const std::function<void(const std::string&)>& aWriteLine) {
  TLangInfoArray pages;
  GetCodePageList(pages);
  const int ansi = FindCodePageIndex(pages, SystemAnsiCodePage());
  TAnsiUnicodeConverter conv;
  conv.SetCharsetsCodeList(aList);
  switch (aChoice) {
    case ccc_UTF8:
      conv.SetCharsetName(UnicodeString(u"UTF-8"));
      break;
    case ccc_ANSI:
      conv.SetCharsetName(ansi >= 0 ? pages[static_cast<size_t>(ansi)].li_Charset : aDefaultName);
      break;
    case ccc_OEM:
      conv.SetCharsetName(aDefaultName);
      break;
    case ccc_Default:
      conv.SetCharsetName(aDefaultName);
      break;
  }
  // Every line passes through the converter before aWriteLine gets it.
  const auto write = [&](const UnicodeString& aText) { aWriteLine(conv.UnicodeToAnsi(aText)); };
  if (aFlags & QEVCharsetsList) {
    for (const TLangInfo& p : pages) {
      UnicodeString l = u" - " + p.li_Charset;
      if (!p.li_Description.empty()) l += u" / " + p.li_Description;
      write(l);
    }
  }
  const bool labels = (aFlags & QEVCharsetsLabels) != 0;
  // The ANSI line is written only when the system page was found. The OEM line below is written
  // only for a non-empty default name.
  if ((aFlags & QEVCharsetsAnsi) && ansi >= 0)
    write(UnicodeString(labels ? u"Default Windows ANSI charset name: " : u"") +
          pages[static_cast<size_t>(ansi)].li_Charset);
  if ((aFlags & QEVCharsetsOem) && !aDefaultName.empty())
    write(UnicodeString(labels ? u"Default Windows OEM charset name: " : u"") + aDefaultName);
}

// The linear scale rounds to the nearest step. With width 66 and level 16384:
// (16384*66+16384)/32768 = 33.5, which gives 33 'X' and 33 '.'. The head shows aLevel as given,
// before clamping.
std::string FormatLevelMeterLine(int32_t aLevel, int32_t aWidth, TQEVAudioScaleMode aScaleMode) {
  const int32_t width = std::clamp(aWidth, 0, QEVMaxMeterWidth);
  // A sample's magnitude is at most 32768; the human scale has no step at full scale.
  const int32_t level = std::clamp(aLevel, 0, 32767);
  int64_t n;
  if (aScaleMode == fasm_Linear)
    n = (int64_t{level} * width + 16384) / 32768;
  else
    n = HumanScaleLevel(width, level);
  // Keeps a human-scale result inside 0..width as well.
  n = std::clamp<int64_t>(n, 0, width);
  // "%7d  |" for any int32_t needs at most 14 characters plus the terminating NUL, so 16 is
  // enough.
  char head[16];
  std::snprintf(head, sizeof head, "%7d  |", aLevel);
  std::string r(head);
  r.append(static_cast<size_t>(n), 'X');
  r.append(static_cast<size_t>(width - n), '.');
  r.push_back('|');
  return r;
}

// ---- input-wire check

TQEVRunCheckInput::TQEVRunCheckInput(TQEVRadioIfcOwner* aOwner, const UnicodeString& aParamText) {
  // Every exception here, this block's own EQEVRunError included, is raised again with "RADIO: "
  // in front.
  try {
    const TQEVRadioIfcConfig cfg = ParseRadioIfcConfig(aParamText);
    const UnicodeString badDevice = RadioIfcDeviceArgumentError(aParamText);
    if (!badDevice.empty()) throw EQEVRunError(UnicodeStrToUtf8(badDevice));
    f_IfcType = cfg.IfcType;
    RadioIfcDeviceNames(cfg, DeviceName, WireName);
    // With an unknown type there is no wire name, so Check reads every readable wire.
    if (cfg.IfcType == rit_UNKNOWN) WireName.clear();
    WireOpt1 = cfg.WireOption1;
    WireOpt2 = cfg.WireOption2;
    f_WireInvertedMode = cfg.InvertedMode;
    f_Ifc = CreateRadioIfcDevice(aOwner, f_IfcType, DeviceName, DeviceName);
    if (!f_Ifc) throw EQEVRunError("Can not create the interface");
    // The callbacks look up OnError and OnInfo when they fire, so those can be set after
    // construction.
    f_Ifc->f_OnError = [this](const UnicodeString& t) {
      if (OnError) OnError(t);
    };
    f_Ifc->f_OnInfo = [this](const UnicodeString& t) {
      if (OnInfo) OnInfo(t);
    };
    if (!WireName.empty()) {
      // A named wire is registered for reading and its index recorded. On failure the index goes
      // back to -1 before the throw.
      iwre = f_Ifc->RegisterWire(wam_READ, WireName, f_WireInvertedMode, WireOpt1, WireOpt2, f_CertainWireIdx);
      if (iwre != iwre_OK) {
        f_CertainWireIdx = -1;
        throw EQEVRunError(UnicodeStrToUtf8(WireRegisterErrorText(iwre) + u": " + WireName));
      }
    }
    // The list is taken after the registration. Open throws when the device did not become active.
    f_Ifc->GetWiresList(f_WiresList);
    Open();
  } catch (const std::exception& e) {
    throw EQEVRunError(std::string("RADIO: ") + e.what());
  }
}

TQEVRunCheckInput::~TQEVRunCheckInput() {
  Close();
}

void TQEVRunCheckInput::Open() {
  if (!f_Ifc) return;
  f_Ifc->Open(GetTickCount32());
  if (!f_Ifc->IsActive()) throw EQEVRunError(UnicodeStrToUtf8(f_Ifc->OpenDeviceErrorText()));
}

void TQEVRunCheckInput::Close() {
  if (f_Ifc) f_Ifc->Close();
}

UnicodeString TQEVRunCheckInput::Check(int32_t aLevel) {
  if (!f_Ifc) throw EQEVRunError("Device not specified");
  if (!f_Ifc->IsActive()) throw EQEVRunError("Device not opened");
  UnicodeString r;
  for (size_t i = 0; i < f_WiresList.size(); ++i) {
    const int32_t idx = static_cast<int32_t>(i);
    // Reads only the registered wire when there is one, and otherwise every wire that can be read.
    if (f_CertainWireIdx >= 0 ? idx != f_CertainWireIdx : (f_WiresList[i].RWFlag & kWireCanRead) == 0) continue;
    bool value = false;
    const int32_t code = f_Ifc->GetWireValue(idx, aLevel, value);
    if (code != 0) throw EQEVRunError(UnicodeStrToUtf8(f_Ifc->GetErrorText(code)));
    const UnicodeString& name = f_WiresList[i].WireName;
    r += u" ";
    // A wire that reads true shows its name in upper case, and one that reads false shows
    // underscores of the same length. Wires "ptt" high and "sq" low give "PTT __" once the leading
    // space is trimmed.
    r += value ? AsciiUpperCaseUnicode(name) : UnicodeString(name.size(), u'_');
  }
  return TrimWhiteSpace(r);
}

// ---- the commands

namespace {

TQEVDiagOutput RunnerOutput(TQEVRun& aRunner) {
  TQEVDiagOutput o;
  // The lambdas hold the runner by reference, so the output must not outlive it. Notice skips the
  // runner and goes straight to standard error.
  o.Line = [&aRunner](const UnicodeString& t) { aRunner.ConsoleLine(t); };
  o.Utf8Line = [&aRunner](const std::string& t) { aRunner.ConsoleLineUtf8(Utf8StrToUnicodeStr(t)); };
  o.Log = [&aRunner](const UnicodeString& t) { aRunner.LogLine(t); };
  o.Stopped = [&aRunner] { return aRunner.AbortRequested(); };
  o.Notice = [](const std::string& t) { WriteStdErrLine(t); };
  return o;
}

int ListDevices(TQEVConsoleContext& Ctx, TQEVAudioListKind aKind) {
  ShowAudioDevices(RunnerOutput(*Ctx.Runner), Ctx.Runner->CatchAudioInit(), aKind);
  return 0;
}

}  // namespace

int Cmd_Audio(TQEVConsoleContext& Ctx) {
  return ListDevices(Ctx, alk_All);
}
int Cmd_InputAudio(TQEVConsoleContext& Ctx) {
  return ListDevices(Ctx, alk_In);
}
int Cmd_OutputAudio(TQEVConsoleContext& Ctx) {
  return ListDevices(Ctx, alk_Out);
}
int Cmd_AudioConfig(TQEVConsoleContext& Ctx) {
  return ListDevices(Ctx, alk_Config);
}

int Cmd_Radio(TQEVConsoleContext& Ctx) {
  ShowInterfaces(RunnerOutput(*Ctx.Runner));
  return 0;
}

// A device that only captures or only plays is found in one direction:
// the word names no device only when neither knows it.
int Cmd_CheckRate(TQEVConsoleContext& Ctx) {
  // Word 2 is passed as both the input and the output name, so a count of 2 means neither
  // direction knows it.
  const int32_t notFound =
      CheckSampleRate(RunnerOutput(*Ctx.Runner), Ctx.Runner->CatchAudioInit(), Ctx.Word(2), Ctx.Word(2));
  return notFound == 2 ? QEV_EXIT_USAGE : 0;
}

// Each configured device must exist.
int Cmd_CheckRateCfg(TQEVConsoleContext& Ctx) {
  // Empty configured names are not counted, so only a named device that is missing gives
  // QEV_EXIT_CONFIG.
  const int32_t notFound = CheckSampleRate(RunnerOutput(*Ctx.Runner), Ctx.Runner->CatchAudioInit(),
                                           Ctx.Cfg.Audio.CaptDeviceName, Ctx.Cfg.Audio.PlayDeviceName);
  return notFound > 0 ? QEV_EXIT_CONFIG : 0;
}

int Cmd_AudioSpeedCfg(TQEVConsoleContext& Ctx) {
  CheckAudioSpeed(RunnerOutput(*Ctx.Runner), Ctx.Runner->CatchAudioInit(), Ctx.Cfg.Audio);
  return 0;
}

int Cmd_Down(TQEVConsoleContext& Ctx) {
  // QEV_EXIT_ENGINE_ENDED comes when some radio device did not answer and was given up.
  return DownRadio(RunnerOutput(*Ctx.Runner), Ctx.Cfg.Radio) ? 0 : QEV_EXIT_ENGINE_ENDED;
}

// These run on the engine until it ends.
int Cmd_AudioLevel(TQEVConsoleContext& Ctx) {
  // -1 leaves the exit code to the engine run, which goes on until it ends.
  Ctx.Runner->CheckAudioLevel(Ctx.Options.cclo_Width, Ctx.Options.cclo_MeterMode, false);
  return -1;
}
int Cmd_AudioLevelGain(TQEVConsoleContext& Ctx) {
  Ctx.Runner->CheckAudioLevel(Ctx.Options.cclo_Width, Ctx.Options.cclo_MeterMode, true);
  return -1;
}
int Cmd_ServerLevel(TQEVConsoleContext& Ctx) {
  Ctx.Runner->CheckServerLevel(Ctx.Options.cclo_Width, Ctx.Options.cclo_MeterMode);
  return -1;
}
int Cmd_CheckInput(TQEVConsoleContext& Ctx) {
  Ctx.Runner->CheckInput(Ctx.Word(2));
  return -1;
}
int Cmd_Register(TQEVConsoleContext& Ctx) {
  Ctx.Runner->RunGetStaticPassword(Ctx.Cfg);
  return -1;
}
int Cmd_DynPass(TQEVConsoleContext& Ctx) {
  Ctx.Runner->RunGetDynamicPassword(Ctx.Cfg);
  return -1;
}

int Cmd_Charsets(TQEVConsoleContext& Ctx) {
  uint32_t flags = QEVCharsetsAnsi | QEVCharsetsList | QEVCharsetsLabels;
  // rrc_ANSI and rrc_OEM print just the one name, without labels. Every other command prints the
  // list and the ANSI name with labels.
  if (Ctx.Command == rrc_ANSI) flags = QEVCharsetsAnsi;
  if (Ctx.Command == rrc_OEM) flags = QEVCharsetsOem;
  TQEVCharsetChoice choice = ccc_Default;
  switch (Ctx.Options.cclo_Charset) {
    case ccs_UTF8:
      choice = ccc_UTF8;
      break;
    case ccs_ANSI:
      choice = ccc_ANSI;
      break;
    case ccs_OEM:
      choice = ccc_OEM;
      break;
    case ccs_UNKNOWN:
      break;
  }
  // The default name comes from ConsoleCharsetName. The lines go to Out, which is flushed after
  // the last one.
  PrintCharsets(flags, choice, Ctx.Charsets, Utf8StrToUnicodeStr(ConsoleCharsetName()),
                [&Ctx](const std::string& aLine) { Ctx.Out->WriteLine(aLine); });
  Ctx.Out->Flush();
  return 0;
}

}  // namespace qev
