// The diagnostic and password commands: audio device and radio interface
// listings, sample-rate and start-up-time checks, level meters, input-wire
// checks, switching the radio output lines off, new static and dynamic
// passwords, and the character-set listings.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "audio/tuq_qev_cli_ifc.h"
#include "audio/tuq_qev_paudio_rt.h"
#include "console/tuq_qev_cli_console.h"
#include "engine/tuq_qev_cli_setup.h"
#include "lib/tuq_types.h"

namespace qev {

class TCharsetList;

QEV_DECLARE_EXCEPTION(EQEVRunError, Exception);

// Where a command's lines go: console lines through the output converter,
// lines already encoded as UTF-8, and time-stamped log lines; and whether
// the command was asked to stop (a control event), for the waits below.
struct TQEVDiagOutput {
  std::function<void(const UnicodeString&)> Line;
  std::function<void(const std::string&)> Utf8Line;
  std::function<void(const UnicodeString&)> Log;
  // A line for the user's terminal (standard error) while the command waits.
  std::function<void(const std::string&)> Notice;
  std::function<bool()> Stopped;
};

// The sample rates the rate check tries, in this order.
extern const int32_t QEVCheckSampleRates[14];

enum TQEVAudioListKind { alk_All, alk_In, alk_Out, alk_Config };

// The listings and checks below run the sound library on a thread of their
// own (its start opens every device to list it, a rate check opens streams):
// a call that has not ended after kDeviceWaitNoticeMs is told through
// Notice (kDeviceWaitNoticeText) and waited for on; a stop while a device
// does not answer leaves it behind and raises EPortAudioException with
// kPaLibraryBusyText.
inline constexpr TTuqTick32 kDeviceWaitNoticeMs = 1000;
inline constexpr const char* kDeviceWaitNoticeText =
    "Waiting for a sound device that does not answer (Ctrl-C stops the command)";
void ShowAudioDevices(const TQEVDiagOutput& aOut, const TStderrCatchTarget& aCatch, TQEVAudioListKind aKind);
// Nothing is checked for an empty name. Returns how many of the named
// devices were not found (0, 1 or 2).
int32_t CheckSampleRate(const TQEVDiagOutput& aOut, const TStderrCatchTarget& aCatch,
                        const UnicodeString& aInputDevice, const UnicodeString& aOutputDevice);
// "  8000": the number right-aligned in at least 5 characters after one blank.
UnicodeString FormatSampleRateColumn(int32_t aRate);
void CheckAudioSpeed(const TQEVDiagOutput& aOut, const TStderrCatchTarget& aCatch, const TQEVAudioParams& aCfg);

// Interface types with their wires and access.
void ShowInterfaces(const TQEVDiagOutput& aOut);
// Sets PTT, LIGHT, CONNECT and the static lines off; COS is not touched.
// A device that does not answer within kDownWaitMs is given up and said:
// false.
inline constexpr uint32_t kDownWaitMs = 3000;
bool DownRadio(const TQEVDiagOutput& aOut, const TQEVCfgSection_Radio& aCfg);

// Character sets: flag 1 the ANSI name, 2 the OEM name, 4 the list, 8 the
// labels. aDefaultName is the console's "OEM" charset (the locale's character
// set), which the default choice and the OEM choice convert to.
constexpr uint32_t QEVCharsetsAnsi = 1;
constexpr uint32_t QEVCharsetsOem = 2;
constexpr uint32_t QEVCharsetsList = 4;
constexpr uint32_t QEVCharsetsLabels = 8;
enum TQEVCharsetChoice { ccc_Default, ccc_UTF8, ccc_ANSI, ccc_OEM };
void PrintCharsets(uint32_t aFlags, TQEVCharsetChoice aChoice, const TCharsetList* aList,
                   const UnicodeString& aDefaultName, const std::function<void(const std::string&)>& aWriteLine);

// ---- level meter

// "%7d  |XXX...|": the level, then n "X" and width - n "." where n is the
// level on the chosen scale, held within 0 .. width; the width is held
// within 0 .. QEVMaxMeterWidth.
std::string FormatLevelMeterLine(int32_t aLevel, int32_t aWidth, TQEVAudioScaleMode aScaleMode);

// ---- input-wire check

// Reads the wires of one radio interface on every capture level.
// Used from one thread.
class TQEVRunCheckInput {
 public:
  // aParamText: "type:device[:wire]". aOwner must outlive the checker.
  // Raises EQEVRunError with "RADIO: " in front of the reason.
  TQEVRunCheckInput(TQEVRadioIfcOwner* aOwner, const UnicodeString& aParamText);
  ~TQEVRunCheckInput();
  TQEVRunCheckInput(const TQEVRunCheckInput&) = delete;
  TQEVRunCheckInput& operator=(const TQEVRunCheckInput&) = delete;

  void Open();
  void Close();
  // " CTS ___ ..." for the wires read at this level, trimmed.
  UnicodeString Check(int32_t aLevel);

  UnicodeString DeviceName;
  TQEVWireName WireName;
  UnicodeString WireOpt1, WireOpt2;
  std::function<void(const UnicodeString&)> OnInfo;
  std::function<void(const UnicodeString&)> OnError;

 private:
  TQEVRadioIfcType f_IfcType = rit_UNKNOWN;
  std::unique_ptr<TQEVRadioIfc> f_Ifc;
  TQEVIfcWires f_WiresList;
  int32_t f_CertainWireIdx = -1;
  TQEVIfcWireRegisterError iwre = iwre_OK;
  TQEVWireInvertedMode f_WireInvertedMode = wim_NORMAL;
};

// ---- the commands

// Each returns the exit code, or -1 to leave it undecided. Ctx.Runner is set
// for every command that runs through a runner (all but the charset ones).
int Cmd_Audio(TQEVConsoleContext& Ctx);           // audio
int Cmd_InputAudio(TQEVConsoleContext& Ctx);      // inaudio
int Cmd_OutputAudio(TQEVConsoleContext& Ctx);     // outaudio
int Cmd_AudioConfig(TQEVConsoleContext& Ctx);     // audioconfig
int Cmd_Radio(TQEVConsoleContext& Ctx);           // radio
int Cmd_CheckRate(TQEVConsoleContext& Ctx);       // checkrate
int Cmd_CheckRateCfg(TQEVConsoleContext& Ctx);    // checkrateconfig
int Cmd_AudioSpeedCfg(TQEVConsoleContext& Ctx);   // audiospeedconfig
int Cmd_AudioLevel(TQEVConsoleContext& Ctx);      // audiolevel
int Cmd_AudioLevelGain(TQEVConsoleContext& Ctx);  // audiolevelgain
int Cmd_ServerLevel(TQEVConsoleContext& Ctx);     // serverlevel
int Cmd_CheckInput(TQEVConsoleContext& Ctx);      // checkinput
int Cmd_Down(TQEVConsoleContext& Ctx);            // down
int Cmd_Register(TQEVConsoleContext& Ctx);        // register
int Cmd_DynPass(TQEVConsoleContext& Ctx);         // dynpass
// charsets, ansi and oem (they run before the configuration is read).
int Cmd_Charsets(TQEVConsoleContext& Ctx);

}  // namespace qev
