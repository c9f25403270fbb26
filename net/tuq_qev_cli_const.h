// Words by which the engine's enumerations are written in configuration
// files, logs and lists; each table is indexed by its enumeration.
#pragma once

#include <array>
#include <string_view>

#include "net/tuq_qev_cli_types.h"
#include "net/tuq_qev_sound_writer_t.h"

namespace qev {

// Positions follow the enumeration's values. A new mode needs its word at the matching position
// and a larger size; a missing initializer would leave an empty view in the last slot.
inline constexpr std::array<std::u16string_view, 12> SoundModeNames = {
    u"NORMAL", u"SERVICE", u"RADIO_BOT",   u"RADIO_EOT", u"HOUR",        u"HOUR_EXT",
    u"ANNONCE", u"ANNONCE_EXT", u"EXT_FILE", u"CONNECT", u"CONNECT_EXT", u"TRANSIT"};
// Also the source of the names in RadioIfcTypeNameEnabled, which indexes this table by the rit_
// values.
inline constexpr std::array<std::u16string_view, 5> RadioIfcTypeNames = {u"UNKNOWN", u"COM", u"VOX", u"FILE",
                                                                         u"CTRL"};
inline constexpr std::array<std::u16string_view, 2> WireInvertedModeNames = {u"NORMAL", u"INVERTED"};
inline constexpr std::array<std::u16string_view, 11> ServiceSoundNames = {
    u"COURTESY", u"COURTESY EMPTY NETWORK", u"ROGER (RADIO EOT)", u"NO CONNECTION", u"REJECT", u"CONNECT",
    u"ERROR",    u"RADIO BOT",              u"SERVER BOT",        u"SERVER EOT",    u"DISCONNECT"};
inline constexpr std::array<std::u16string_view, 5> IfcSignalTypeNames = {u"PTT", u"COS", u"LIGHT", u"CONNECT",
                                                                          u"STATIC"};
inline constexpr std::array<std::u16string_view, 3> DynamicPasswordModeNames = {u"NO", u"SOFT", u"YES"};
inline constexpr std::array<std::u16string_view, 5> AudioConvertQualityNames = {u"NONE", u"LOW", u"MEDIUM", u"HIGH",
                                                                                u"SUPER"};
inline constexpr std::array<std::u16string_view, 2> InformerModeNames = {u"SEQUENCE", u"RANDOM"};
inline constexpr std::array<std::u16string_view, 4> ClientListShowModeNames = {u"NO", u"NUMBER", u"FULL", u"ID"};
inline constexpr std::array<std::u16string_view, 3> BackupServerModeNames = {u"YES", u"NO", u"FORCED"};
inline constexpr std::array<std::u16string_view, 3> BackupModeNames = {u"MAIN SERVER", u"BACKUP SERVER",
                                                                       u"FORCED SERVER"};
inline constexpr std::array<std::u16string_view, 5> WriterSubdirModeNames = {u"NO", u"Y/M/D", u"YM/D", u"YMD",
                                                                             u"Y/MD"};
inline constexpr std::array<std::u16string_view, 3> RecorderDirectionNames = {u"BOTH", u"SERVER", u"RADIO"};
inline constexpr std::array<std::u16string_view, 2> WriterFileNameFormatNames = {u"LONG", u"SHORT"};

// Whether a radio-interface type can be used in this build.
using TRadioIfcTypeEnabledProc = bool (*)();
// The check is a plain function pointer, not a stored flag, so whether a type is usable is decided
// by a call each time it is asked. One entry pairs a name from RadioIfcTypeNames with that check.
struct TRadioIfcTypeNameEnabledRec {
  // Views into a constexpr table of static storage, so the view stays valid for the whole program.
  std::u16string_view ritner_Name;
  TRadioIfcTypeEnabledProc ritner_Enabled;
};
// Defined in the source file with one entry per radio-interface type, in the order of
// RadioIfcTypeNames.
extern const std::array<TRadioIfcTypeNameEnabledRec, 5> RadioIfcTypeNameEnabled;

}  // namespace qev
