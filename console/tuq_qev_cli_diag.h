// The console's diagnostic commands that need no running engine: device and
// rate listings, audio start-up times, radio interface types, switching the
// radio outputs off, character sets; and the pieces of the live ones (the
// level meter line and the input-wire checker) and the write probes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "audio/tuq_qev_cli_ifc.h"
#include "engine/tuq_qev_cli_setup.h"
#include "lib/tuq_types.h"

namespace qev {

class TCharsetList;

QEV_DECLARE_EXCEPTION(EQEVRunError, Exception);

// Where a command's lines go: console lines through the output converter,
// lines already encoded as UTF-8, and time-stamped log lines.
struct TQEVDiagOutput {
  std::function<void(const UnicodeString&)> Line;
  std::function<void(const std::string&)> Utf8Line;
  std::function<void(const UnicodeString&)> Log;
};

// The sample rates the rate check tries, in this order.
extern const int32_t QEVCheckSampleRates[14];

enum TQEVAudioListKind { alk_All, alk_In, alk_Out, alk_Config };

void ShowAudioDevices(const TQEVDiagOutput& aOut, const UnicodeString& aCatchFileName, TQEVAudioListKind aKind);
// Nothing is checked for an empty name.
void CheckSampleRate(const TQEVDiagOutput& aOut, const UnicodeString& aCatchFileName,
                     const UnicodeString& aInputDevice, const UnicodeString& aOutputDevice);
// "  8000": the number right-aligned in at least 5 characters after one blank.
UnicodeString FormatSampleRateColumn(int32_t aRate);
void CheckAudioSpeed(const TQEVDiagOutput& aOut, const UnicodeString& aCatchFileName, const TQEVAudioParams& aCfg);

// Interface types with their wires and access.
void ShowInterfaces(const TQEVDiagOutput& aOut);
// Sets PTT, LIGHT, CONNECT and the static lines off; COS is not touched.
void DownRadio(const TQEVDiagOutput& aOut, const TQEVCfgSection_Radio& aCfg);

// Character sets: flag 1 the ANSI name, 2 the OEM name, 4 the list, 8 the
// labels. aCharsetOption: "" (aDefaultName), "UTF-8", "ANSI" or "OEM".
constexpr uint32_t QEVCharsetsAnsi = 1;
constexpr uint32_t QEVCharsetsOem = 2;
constexpr uint32_t QEVCharsetsList = 4;
constexpr uint32_t QEVCharsetsLabels = 8;
enum TQEVCharsetChoice { ccc_Default, ccc_UTF8, ccc_ANSI, ccc_OEM };
void PrintCharsets(uint32_t aFlags, TQEVCharsetChoice aChoice, const TCharsetList* aList,
                   const UnicodeString& aDefaultName, const std::function<void(const std::string&)>& aWriteLine);

// ---- level meter

enum TQEVAudioScaleMode { fasm_Linear, fasm_Human };
// The most characters a meter draws; wider widths are drawn this wide.
constexpr int32_t QEVMaxMeterWidth = 4096;
// "%7d  |XXX...|": the level, then n "X" and width - n "." where n is the
// level on the chosen scale, held within 0 .. width.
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

// ---- write probes

// Creates a new file named Path + ".$tmp$" and six unique characters
// (never through a link), writes one byte, removes it. False with the
// system's text on failure.
bool ProbeFileWrite(const UnicodeString& aPath, std::string& aError);
// Makes and removes a fresh private directory inside aDir.
bool ProbeDirectoryWrite(const UnicodeString& aDir, std::string& aError);

}  // namespace qev
