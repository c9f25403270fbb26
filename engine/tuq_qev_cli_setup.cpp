/*
 * Reads and writes each section of the client's ini configuration, turns configured values into
 * working parameters, and handles time ranges and directory paths. Readers fall back to a default
 * when a key is missing or holds text they cannot use, and they clamp numbers into fixed ranges.
 * Negative or empty values often stand for "not set". Writers mostly skip such values and values
 * equal to the reader's default. Charset names are validated against a charset list, with a
 * warning and a fallback for the account and proxy charsets, and an exception for the system
 * charset. Every text value reaches the file through IniValueText.
 */
#include "engine/tuq_qev_cli_setup.h"

#include <algorithm>
#include <cmath>

#include "lib/tuq_codepages.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_inifile_utf8.h"
#include "lib/tuq_fileutils.h"
#include "lib/tuq_sockapi.h"
#include "lib/tuq_strutils.h"
#include "net/tuq_qev_cli_const.h"
#include "net/tuq_qev_funcs.h"
#include "net/tuq_qev_utils.h"

namespace qev {

// Section names passed as the first argument to every read and write of the matching section
// below.
const char16_t* const cfgsec_Auth = u"Auth";
const char16_t* const cfgsec_Audio = u"Audio";
const char16_t* const cfgsec_Internet = u"Internet";
const char16_t* const cfgsec_Manager = u"Manager";
const char16_t* const cfgsec_Server = u"Server";
const char16_t* const cfgsec_Radio = u"Radio";
const char16_t* const cfgsec_Message = u"Message";
const char16_t* const cfgsec_System = u"System";
const char16_t* const cfgsec_Hours = u"Hours";
const char16_t* const cfgsec_Informer = u"Informer";
const char16_t* const cfgsec_Recorder = u"Recorder";
const char16_t* const cfgsec_Sounds = u"Sounds";
const char16_t* const cfgsec_Command = u"Command";

// Used by ReadSetupManager when [Manager] has no ManagerAddress.
const char16_t* const QEVDefaultManagerAddress = u"manager.qev.local";
// WriteSetupInformer compares the three Ext values with this marker and writes none that equals
// it.
const char16_t* const QEVInformerDefaultMarker = u"[({<:;DEFAULT;:>})]";

// The ini format has no escapes: a line break or other control character
// in a value would split the line, so such characters are dropped.
UnicodeString IniValueText(const UnicodeString& Value) {
  UnicodeString v;
  v.reserve(Value.size());
  // Tab and every code unit from 32 up are kept. For example "a\r\nb" is stored as "ab".
  for (const char16_t c : Value)
    if (c >= 32 || c == u'\t') v.push_back(c);
  return v;
}

namespace {

using U = UnicodeString;

// Lets keyword comparisons such as those in StrToVisibleStatus ignore the case of ASCII letters in
// the file.
U Upper(const U& s) { return AsciiUpperCaseUnicode(s); }

// Expects lo <= hi. Clamp(7, 300, 500) gives 300 and Clamp(600, 400, 1000) gives 600.
int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }
// Every text write below goes through here, so no value can break a line of the file.
void WriteText(TIniFileUTF8& Ini, const U& Sec, const U& Key, const U& Value) {
  Ini.WriteString(Sec, Key, IniValueText(Value));
}

// Wraps a name in double quotes for the warning texts.
U Quoted(const U& s) { return u"\"" + s + u"\""; }
U AnsiNameU(const AnsiString& s) { return WidenAnsiToUnicode(s); }

// Decimal text from std::to_string; each char is widened on its own, which holds because digits
// and '-' are ASCII.
U IntText(int64_t v) {
  const std::string s = std::to_string(v);
  return U(s.begin(), s.end());
}



// Turns a failed validation into false; exception types other than EAnsiUnicodeConverterError are
// not caught here.
bool CharsetKnown(const U& Name, const TCharsetList* Charsets) {
  try {
    TAnsiUnicodeConverter::ValidateCharsetName(Name, Charsets);
    return true;
  } catch (const EAnsiUnicodeConverterError&) {
    return false;
  }
}



// An IPv4 or IPv6 address in its canonical text; any other name unchanged.
U CanonicalHost(const U& s) {
  // Only the text output r is used; the detected address kind is discarded.
  int kind = 0;
  U r;
  NormalizeIPText(s, false, kind, r);
  return r;
}

// Turns an entry of one of the name tables into a UnicodeString for writing or comparing.
U W(std::u16string_view v) { return U(v); }


// Device names may hold blanks at the start and backslashes; the reader
// unescapes them, so the writer escapes what the reader would change.
U EscapeDeviceName(const U& Name) {
  U r;
  // Only the run of spaces at the start is escaped. The continue keeps leading set, so "  a b"
  // becomes "\s\sa b", while any other character clears it, so later spaces are copied as they
  // are.
  bool leading = true;
  for (const char16_t c : Name) {
    if (c == u'\\') {
      r += u"\\\\";
    } else if (c == u'\t') {
      r += u"\\t";
    } else if (c == 7) {
      r += u"\\g";
    } else if (leading && c == u' ') {
      r += u"\\s";
      continue;
    } else {
      r.push_back(c);
    }
    leading = false;
  }
  return r;
}



uint32_t ReadUnsigned(TIniFileUTF8& Ini, const U& Sec, const U& Key, uint32_t Def) {
  // Read as 64 bits so values above the int32 range up to 4294967295 are accepted. A negative or
  // larger value gives Def instead of wrapping, so "-1" reads as Def.
  const int64_t v = Ini.ReadInt64(Sec, Key, Def);
  if (v < 0 || v > 4294967295LL) return Def;
  return static_cast<uint32_t>(v);
}

TQEVUseProxyFlag ReadUseProxyFlag(TIniFileUTF8& Ini, const U& Sec, const U& Key) {
  // A tri-state: -1 (missing or not a logical) gives fupf_DEFAULT, 0 gives fupf_NOPROXY, and
  // anything positive gives fupf_PROXY.
  const int32_t v = Ini.ReadLogicalInt(Sec, Key, -1);
  if (v < 0) return fupf_DEFAULT;
  return v ? fupf_PROXY : fupf_NOPROXY;
}

void WriteUseProxyFlag(TIniFileUTF8& Ini, const U& Sec, const U& Key, TQEVUseProxyFlag F) {
  // DEFAULT writes nothing, so a file written fresh has no key and reads back as DEFAULT.
  if (F == fupf_DEFAULT) return;
  Ini.WriteLogicalYN(Sec, Key, F == fupf_PROXY);
}

void WriteSingleValue(TIniFileUTF8& Ini, const U& Sec, const U& Key, float v) { Ini.WriteSingle(Sec, Key, v); }

float ReadSingleValue(TIniFileUTF8& Ini, const U& Sec, const U& Key, float Def) { return Ini.ReadSingle(Sec, Key, Def); }


// Keys are the prefix plus a fixed name, e.g. "InAGCLevel". -1, or 0.0 for the threshold, marks a
// value as not set, and AgcWorkParamsFromCfg replaces it with the working default.
void ReadAgc(TIniFileUTF8& Ini, const U& sec, const U& prefix, TQEVAGCParamsCfg& A) {
  A.agcpcfg_Enabled = Ini.ReadLogicalInt(sec, prefix + u"AGCEnabled", -1);
  A.agcpcfg_Level = Ini.ReadInteger(sec, prefix + u"AGCLevel", -1);
  A.agcpcfg_MaxGain = ReadSingleValue(Ini, sec, prefix + u"AGCMaxGain", -1.0f);
  A.agcpcfg_Mode = Ini.ReadInteger(sec, prefix + u"AGCMode", -1);
  A.agcpcfg_TimeConst = Ini.ReadInteger(sec, prefix + u"AGCTimeConst", -1);
  A.agcpcfg_Threshhold = ReadSingleValue(Ini, sec, prefix + u"AGCThreshold", 0.0f);
}

void WriteAgc(TIniFileUTF8& Ini, const U& sec, const U& prefix, const TQEVAGCParamsCfg& A) {
  // Each value is skipped while it still holds its not-set marker, except the level, which is
  // written even at -1.
  if (A.agcpcfg_Enabled >= 0) Ini.WriteLogicalYN(sec, prefix + u"AGCEnabled", A.agcpcfg_Enabled >= 1);
  Ini.WriteInteger(sec, prefix + u"AGCLevel", A.agcpcfg_Level);
  if (A.agcpcfg_MaxGain >= 0) WriteSingleValue(Ini, sec, prefix + u"AGCMaxGain", A.agcpcfg_MaxGain);
  if (A.agcpcfg_Mode >= 0) Ini.WriteInteger(sec, prefix + u"AGCMode", A.agcpcfg_Mode);
  if (A.agcpcfg_TimeConst >= 0) Ini.WriteInteger(sec, prefix + u"AGCTimeConst", A.agcpcfg_TimeConst);
  if (A.agcpcfg_Threshhold != 0.0f) WriteSingleValue(Ini, sec, prefix + u"AGCThreshold", A.agcpcfg_Threshhold);
}

TQEVAudioConvertQuality ReadQuality(TIniFileUTF8& Ini, const U& sec, const U& key) {
  // A missing key reads as "SUPER", and acq_SUPER is passed as the value for text the converter
  // does not know.
  return ConvertQualityFromTextDef(Ini.ReadString(sec, key, u"SUPER"), acq_SUPER);
}
}  // namespace

// Every pointer points into Setup, so the linker is only usable while Setup lives; Startup is
// stored as passed.
TQEVConfigLinker MakeConfigLinker(TQEVSetupData& Setup, TQEVStartupParameters* Startup) {
  TQEVConfigLinker l;
  l.Audio = &Setup.Audio;
  l.Inet = &Setup.Internet;
  l.Server = &Setup.Server;
  l.System = &Setup.System;
  l.Sounds = &Setup.Sounds;
  l.Hours = &Setup.Hours;
  l.Informer = &Setup.Informer;
  l.cln_Message = &Setup.Msg;
  l.cln_Recorder = &Setup.stp_Recorder;
  l.cln_Channel = &Setup.stp_Channel;
  l.Manager = &Setup.Manager;
  l.Startup = Startup;
  return l;
}


// ---------------------------------------------------------------- Auth





// ---------------------------------------------------------------- Internet



// ---------------------------------------------------------------- Manager



// ---------------------------------------------------------------- Server

TQEVVisibleStatus StrToVisibleStatus(const U& Text) {
  // Text is trimmed and upper-cased first, so " na " matches "NA". A number from 0 to 2 is cast
  // straight to the enum. Any other number, like "5", and any unknown word give vs_Available.
  const U s = Upper(TrimWhiteSpace(Text));
  int32_t n = 0;
  if (TryStrToInt32W(s, n)) return (n >= 0 && n <= 2) ? static_cast<TQEVVisibleStatus>(n) : vs_Available;
  if (s == u"AVAILABLE" || s == u"AV") return vs_Available;
  if (s == u"NOTAVAILABLE" || s == u"NA") return vs_NotAvailable;
  if (s == u"ABSENT" || s == u"AB" || s == u"AS") return vs_Absent;
  return vs_Available;
}



// ---------------------------------------------------------------- Audio

int32_t NormalizeAgcLevel(int32_t v) { return v < 0 ? 90 : Clamp(v, 50, 95); }
// NaN or a negative value (-1 is the not-set marker) gives 30; values above 60 are capped at 60,
// and 0 stays 0.
float NormalizeAgcMaxGain(float v) {
  if (std::isnan(v) || v < 0) return 30.0f;
  return v > 60.0f ? 60.0f : v;
}
// Negative gives 2; anything else is capped at 7 with no lower bound needed.
int32_t NormalizeAgcMode(int32_t v) { return v < 0 ? 2 : std::min(v, 7); }
// Negative gives 50; otherwise limited to 5..500, so 3 becomes 5.
int32_t NormalizeAgcTimeConst(int32_t v) { return v < 0 ? 50 : Clamp(v, 5, 500); }
float NormalizeAgcThreshold(float v) {
  // Zero is the not-set marker written by ReadAgc and gives 72. Other values are limited to
  // 20..72, so 10 becomes 20 and -5 becomes 20 too.
  if (std::isnan(v) || v == 0.0f) return 72.0f;
  return std::clamp(v, 20.0f, 72.0f);
}
// Negative gives 50; otherwise limited to 5..50.
int32_t NormalizeHpfOrder(int32_t v) { return v < 0 ? 50 : Clamp(v, 5, 50); }
// Negative gives 300; otherwise limited to 300..500, so 0 also becomes 300.
int32_t NormalizeHpfFreq(int32_t v) { return v < 0 ? 300 : Clamp(v, 300, 500); }
float NormalizeHpfGain(float v) {
  // Zero, negative or NaN gives 1; otherwise limited to 0.01..100.
  if (std::isnan(v) || v <= 0.0f) return 1.0f;
  return std::clamp(v, 0.01f, 100.0f);
}

TQEVAGCParamsWork AgcWorkParamsFromCfg(const TQEVAGCParamsCfg& Cfg, bool EngineAllowsAgc) {
  TQEVAGCParamsWork w;
  // On only when the engine allows it and the file said yes. A not-set -1 or a 0 leaves AGC off,
  // though the parameters below are still normalized.
  w.agcpw_Enabled = EngineAllowsAgc && Cfg.agcpcfg_Enabled > 0;
  w.agcpw_AGCParams.agcp_Level = NormalizeAgcLevel(Cfg.agcpcfg_Level);
  w.agcpw_AGCParams.agcp_MaxGain = NormalizeAgcMaxGain(Cfg.agcpcfg_MaxGain);
  w.agcpw_AGCParams.agcp_Mode = NormalizeAgcMode(Cfg.agcpcfg_Mode);
  w.agcpw_AGCParams.agcp_TimeConst = NormalizeAgcTimeConst(Cfg.agcpcfg_TimeConst);
  w.agcpw_AGCParams.agcp_Threshhold = NormalizeAgcThreshold(Cfg.agcpcfg_Threshhold);
  return w;
}

namespace {




}  // namespace



// ---------------------------------------------------------------- Radio



void CopyCfgSectionRadio(const TQEVCfgSection_Radio& Src, TQEVCfgSection_Radio& Dst) {
  // The list file name is saved before the assignment overwrites it, so Dst keeps its own name and
  // takes every other field from Src.
  const UnicodeString keep = Dst.rad_IdNoSoundListFileName;
  Dst = Src;
  Dst.rad_IdNoSoundListFileName = keep;
}

// ---------------------------------------------------------------- System



UnicodeString ResolveWriteDir(const TQEVSystemParameters& P) {
  // An empty WriteDir falls back to ExeDir. Trailing slashes are dropped but a lone "/" is kept,
  // so "logs//" becomes "logs" before it is taken relative to ExeDir.
  U d = P.sys_WriteDir.empty() ? P.ExeDir : P.sys_WriteDir;
  while (d.size() > 1 && d.back() == u'/') d.pop_back();
  return ExpandPathFromBase(d, P.ExeDir);
}

UnicodeString ResolveTempDir(const TQEVSystemParameters& P) {
  // An empty TempDir means the system temp base directory; a set one is trimmed and made relative
  // to ExeDir like WriteDir.
  if (P.sys_TempDir.empty()) return DirRemoveBackslashes(GetTempBaseDir());
  U d = P.sys_TempDir;
  while (d.size() > 1 && d.back() == u'/') d.pop_back();
  return ExpandPathFromBase(d, P.ExeDir);
}

UnicodeString ResolveWriteDirFile(const TQEVSystemParameters& P, const U& Name) {
  // An empty name throws ESetupException instead of resolving to the write directory itself.
  if (Name.empty()) throw ESetupException("no file name");
  // A relative name is taken against the resolved write directory, not against ExeDir.
  return ExpandPathFromBase(Name, ResolveWriteDir(P));
}

// ---------------------------------------------------------------- Message



// ---------------------------------------------------------------- Sounds




// ---------------------------------------------------------------- time ranges

bool ParseTimeRange(const U& Text, TQEVTimeRange& Range) {
  // Reset first, so any failed parse leaves the range disabled.
  Range = TQEVTimeRange{};
  U s;
  for (const char16_t c : TrimWhiteSpace(Text)) {
    // Whitespace and colons are dropped, so "08:00 - 17:30" is reduced to "0800-1730".
    if (c <= 32 || c == u':') continue;
    // Any other character than digits and '-' rejects the whole text.
    if ((c < u'0' || c > u'9') && c != u'-') return false;
    s.push_back(c);
  }
  // Only the first dash splits. With a second one the upper part still holds a '-', and part()
  // rejects it.
  const size_t dash = s.find(u'-');
  if (dash == U::npos) return false;
  // Each part is the number hour x 100 + minute, however many digits it is written with.
  auto part = [](const U& t, int32_t& v) {
    if (t.empty() || t.find(u'-') != U::npos) return false;
    if (!TryStrToInt32W(t, v)) return false;
    // Examples: "0860" gives 860 and 860 % 100 = 60 > 59, so it fails. "2400" fails on hour 24.
    // "7" is read as 00:07.
    return v >= 0 && v / 100 <= 23 && v % 100 <= 59;
  };
  int32_t lo = 0, hi = 0;
  if (!part(s.substr(0, dash), lo) || !part(s.substr(dash + 1), hi)) return false;
  // lo greater than hi is accepted; TimeInRange treats such a range as running past midnight.
  Range.rng_Enabled = true;
  Range.rng_Min = lo;
  Range.rng_Max = hi;
  return true;
}


// The parse result is dropped; bad text leaves the range disabled because ParseTimeRange resets it
// first.
void ReadTimeRange(const U& Text, TQEVTimeRange& Range) { ParseTimeRange(Text, Range); }

UnicodeString TimeRangeToText(const TQEVTimeRange& Range) {
  if (!Range.rng_Enabled) return U();
  // Both ends are padded to four digits, so a range of 800 to 1730 is written as "0800-1730",
  // which ParseTimeRange reads back the same.
  return IntToFixedDigitsStr(Range.rng_Min, 4) + u"-" + IntToFixedDigitsStr(Range.rng_Max, 4);
}


void CopyTimeRange(const TQEVTimeRange& Src, TQEVTimeRange& Dst) { Dst = Src; }

bool TimeInRange(int Hour, int Minute, const TQEVTimeRange& Range) {
  // A disabled range lets every time through.
  if (!Range.rng_Enabled) return true;
  const int t = Hour * 100 + Minute;
  // Both ends are inclusive: 0800-1730 contains 08:00 and 17:30.
  if (Range.rng_Min <= Range.rng_Max) return t >= Range.rng_Min && t <= Range.rng_Max;
  // A wrapped range such as 2200-0600 contains 23:15 (2315 >= 2200) and 05:00 (500 <= 600) but not
  // 12:00.
  return (t >= Range.rng_Min && t <= 2359) || (t >= 0 && t <= Range.rng_Max);
}

// ---------------------------------------------------------------- Hours



// ---------------------------------------------------------------- Informer

void InitInformerCfgParams(TQEVInformerCfgParams& P) {
  // -1 marks enable and interval as not set; InformerWorkParamsFromCfg turns that into its
  // defaults, and WriteSetupInformer writes neither.
  P.InformerEnabled = -1;
  P.InformerInterval = -1;
  P.Directory = u"informer";
  P.ExtDir = u"informer";
  P.inf_Mode = infm_Sequence;
  P.inf_TimeRange = TQEVTimeRange{};
}



namespace {

// Converts seconds to milliseconds. Negative gives IfNotSet, values below 20 are raised to 20 s
// and values above 7200 are capped at 7200 s. So 5 gives 20000 and 300 gives 300000.
uint32_t InformerIntervalTicks(int32_t Seconds, uint32_t IfNotSet) {
  if (Seconds < 0) return IfNotSet;
  if (Seconds < 20) return 20000;
  if (Seconds <= 7200) return static_cast<uint32_t>(Seconds) * 1000u;
  return 7200000;
}

}  // namespace

TQEVInformerWorkParams InformerWorkParamsFromCfg(const TQEVInformerCfgParams& P) {
  TQEVInformerWorkParams w;
  // Only a value above zero enables; not-set -1 and 0 both leave it off.
  w.winf_Enabled = P.InformerEnabled > 0;
  // A not-set interval gives 900000 ms; the silence interval below gives 300000 ms.
  w.winf_IntervalTicks = InformerIntervalTicks(P.InformerInterval, 900000);
  w.winf_Directory = TrimWhiteSpace(P.Directory);
  w.winf_Mode = P.inf_Mode;
  w.SilenceEnabled = P.SilenceEnabled > 0;
  w.SilenceIntervalTicks = InformerIntervalTicks(P.SilenceInterval, 300000);
  // Negative gives 2000 ms; otherwise limited to 100..5000.
  w.SilenceTime = P.SilenceTime < 0 ? 2000u : static_cast<uint32_t>(Clamp(P.SilenceTime, 100, 5000));
  w.ExtEnabled = P.ExtEnabled > 0;
  w.ExtScript = TrimWhiteSpace(P.ExtScript);
  w.ExtDir = TrimWhiteSpace(P.ExtDir);
  w.ExtTempDir = TrimWhiteSpace(P.ExtTempDir);
  w.winf_TimeRange = P.inf_TimeRange;
  return w;
}

// ---------------------------------------------------------------- Recorder

void InitWriterCfgParams(TQEVWriterCfgParams& P) {
  // These are the same values the recorder reader uses as defaults, so a fresh setup and an empty
  // [Recorder] section agree.
  P.wrc_Enabled = false;
  P.wrc_Directory = u"recorder";
  P.wrc_Direction = frd_BOTH;
  P.wrc_FileNameFormat = fwff_LONG;
  P.wrc_SubdirMode = fwsm_YYYY_MM_DD;
  P.wrc_MaxRecordTime = 3600;
}



void InitSetupData(TQEVSetupData& Setup, TQEVClientType DefaultClientType) {
  // The whole setup is value-initialized first, so every field not set below starts from its
  // type's default.
  Setup = TQEVSetupData{};
  ClearAccount(Setup.Auth);
  // The account charset starts as the system ANSI charset and the client type as the caller's
  // default, the same fallbacks ReadAccountSection uses.
  Setup.Auth.acc_CharsetName = AnsiNameU(SystemAnsiCharsetName());
  Setup.Auth.acc_ClientType = DefaultClientType;
  Setup.stp_Channel = QEVCommandChannelDefaults.Params;
}

namespace {

// Holds the ini key for one service sound's file, the key for its enable flag, and the enable
// value used when that key is missing.
struct TServiceSoundKeys {
  const char16_t* File;
  const char16_t* Enable;
  bool Default;
};

// Entries are looked up by position, so their order must follow the csnd_ indices that
// ReadSetupSounds also uses to index the same arrays.
const std::array<TServiceSoundKeys, QEVServiceSoundCount> kServiceSoundKeys{{
    {u"SoundCourtesy", u"EnableCourtesy", true},
    {u"SoundCourtesyEmptyNet", u"EnableCourtesyEmptyNet", false},
    {u"SoundRoger", u"EnableRoger", true},
    {u"SoundNoConnection", u"EnableNoConnection", true},
    {u"SoundReject", u"EnableReject", true},
    {u"SoundConnect", u"EnableConnect", false},
    {u"SoundError", u"EnableError", true},
    {u"SoundRadioBOT", u"EnableRadioBOT", false},
    {u"SoundServerBOT", u"EnableServerBOT", false},
    {u"SoundServerEOT", u"EnableServerEOT", false},
    {u"SoundDisconnect", u"EnableDisconnect", false},
}};

}  // namespace

void ReadAccountSection(TIniFileUTF8& Ini, const U& Sec, TQEVAccount& Acc, uint32_t Flags,
                        const TCharsetList* Charsets, TSetupWarningsArray& Warnings,
                        TQEVClientType DefaultClientType) {
  // Plain text fields: a missing key reads as empty.
  Acc.acc_Callsign = Ini.ReadString(Sec, u"Callsign", u"");
  Acc.acc_OperatorName = Ini.ReadString(Sec, u"OperatorName", u"");
  Acc.acc_EMailAddress = Ini.ReadString(Sec, u"EMailAddress", u"");
  Acc.acc_City = Ini.ReadString(Sec, u"City", u"");
  Acc.acc_CityPart = Ini.ReadString(Sec, u"CityPart", u"");
  Acc.acc_Country = Ini.ReadString(Sec, u"Country", u"");
  Acc.acc_PasswordStatic = Ini.ReadString(Sec, u"Password", u"");
  Acc.acc_PasswordDynamic = Ini.ReadString(Sec, u"DynamicPassword", u"");
  Acc.acc_Description = Ini.ReadString(Sec, u"Description", u"");
  Acc.acc_BandChannel = Ini.ReadString(Sec, u"BandChannel", u"");

  const U ansi = AnsiNameU(SystemAnsiCharsetName());
  // A missing CharsetName means the system ANSI charset; the name is upper-cased before it is
  // checked.
  U cs = Upper(Ini.ReadString(Sec, u"CharsetName", ansi));
  // With SETUP_SKIP_AUTH_CHARSET the name is kept unchecked.
  if (!(Flags & SETUP_SKIP_AUTH_CHARSET) && !CharsetKnown(cs, Charsets)) {
    const U head = u"Unknown charset " + Quoted(cs) + u" for parameter [" + Sec + u"].CharsetName";
    // The fallback is the system ANSI charset if known, otherwise "BIN". One warning naming both
    // the rejected and the chosen charset is added either way.
    if (!ansi.empty() && CharsetKnown(ansi, Charsets)) {
      Warnings.push_back(head + u" replaced with charset " + Quoted(ansi));
      cs = ansi;
    } else {
      Warnings.push_back(head + u" replaced with direct binary conversion");
      cs = u"BIN";
    }
  }
  Acc.acc_CharsetName = cs;

  TQEVClientType ct = DefaultClientType;
  // On failure the default is put back explicitly, whatever the parser left in ct.
  if (!ClientTypeFromText(Ini.ReadString(Sec, u"ClientType", W(ClientTypeNames[DefaultClientType])), ct))
    ct = DefaultClientType;
  Acc.acc_ClientType = ct;
}

void WriteAccountSection(TIniFileUTF8& Ini, const U& Sec, const TQEVAccount& Acc) {
  // Every field is written, empty ones included, so the section always has each key.
  WriteText(Ini, Sec, u"Callsign", Acc.acc_Callsign);
  WriteText(Ini, Sec, u"OperatorName", Acc.acc_OperatorName);
  WriteText(Ini, Sec, u"EMailAddress", Acc.acc_EMailAddress);
  WriteText(Ini, Sec, u"City", Acc.acc_City);
  WriteText(Ini, Sec, u"CityPart", Acc.acc_CityPart);
  WriteText(Ini, Sec, u"Country", Acc.acc_Country);
  WriteText(Ini, Sec, u"Password", Acc.acc_PasswordStatic);
  WriteText(Ini, Sec, u"DynamicPassword", Acc.acc_PasswordDynamic);
  WriteText(Ini, Sec, u"Description", Acc.acc_Description);
  WriteText(Ini, Sec, u"BandChannel", Acc.acc_BandChannel);
  WriteText(Ini, Sec, u"CharsetName", Acc.acc_CharsetName);
  // The client type is written by its name from ClientTypeNames, which ClientTypeFromText reads
  // back.
  WriteText(Ini, Sec, u"ClientType", W(ClientTypeNames[Acc.acc_ClientType]));
}

void ReadSetupAuth(TIniFileUTF8& Ini, TQEVAccount& Acc, uint32_t Flags, const TCharsetList* Charsets,
                   TSetupWarningsArray& Warnings, TQEVClientType DefaultClientType) {
  // [Auth] is read with the shared account reader; ReadAccountSection can take another section
  // name.
  ReadAccountSection(Ini, cfgsec_Auth, Acc, Flags, Charsets, Warnings, DefaultClientType);
}

void WriteSetupAuth(TIniFileUTF8& Ini, const TQEVAccount& Acc) { WriteAccountSection(Ini, cfgsec_Auth, Acc); }

void ReadSetupInternet(TIniFileUTF8& Ini, TQEVInternetParameters& P, uint32_t Flags,
                       const TCharsetList* Charsets, TSetupWarningsArray& Warnings) {
  const U sec = cfgsec_Internet;
  TQEVProxyType pt = QEV_PROXY_TYPE_NONE;
  // Unknown text falls back to no proxy.
  if (!ProxyTypeFromText(Ini.ReadString(sec, QEV_KEY_ProxyType, u"NONE"), pt)) pt = QEV_PROXY_TYPE_NONE;
  // The proxy type only counts when the logical key "Pelmark" is true; otherwise the proxy is off
  // whatever ProxyType says.
  if (!Ini.ReadLogical(sec, u"Pelmark", false)) pt = QEV_PROXY_TYPE_NONE;
  P.int_ProxyType = pt;
  // The proxy address is canonicalized the same way as the server addresses.
  P.int_ProxyAddress = CanonicalHost(Ini.ReadString(sec, QEV_KEY_ProxyAddress, u""));
  P.int_ProxyPort = IniReadPort(Ini, sec, QEV_KEY_ProxyPort, -1);

  U cs = Upper(Ini.ReadString(sec, u"ProxyCharsetName", u"UTF-8"));
  // The fallback order differs from the account charset: UTF-8 first, then the system ANSI
  // charset, then "BIN", each with its own warning.
  if (!(Flags & SETUP_SKIP_PROXY_CHARSET) && !CharsetKnown(cs, Charsets)) {
    const U head = u"Unknown charset " + Quoted(cs) + u" for [" + sec + u"].ProxyCharsetName";
    const U ansi = AnsiNameU(SystemAnsiCharsetName());
    if (CharsetKnown(u"UTF-8", Charsets)) {
      cs = u"UTF-8";
      Warnings.push_back(head + u" replaced with " + Quoted(cs));
    } else if (!ansi.empty() && CharsetKnown(ansi, Charsets)) {
      cs = ansi;
      Warnings.push_back(head + u" replaced with " + Quoted(cs));
    } else {
      cs = u"BIN";
      Warnings.push_back(head + u" replaced with direct binary conversion");
    }
  }
  P.int_ProxyCharsetName = cs;

  // Defaults are 40 and 60, and both are capped at 200.
  P.RxDelay = std::min<uint32_t>(ReadUnsigned(Ini, sec, u"RxDelay", 40), 200);
  P.TxDelay = std::min<uint32_t>(ReadUnsigned(Ini, sec, u"TxDelay", 60), 200);
  int32_t t = Ini.ReadInteger(sec, QEV_KEY_ConnectTimeout, -1);
  // Below 1, which includes a missing key read as -1, gives 10; otherwise capped at 30, so 45
  // becomes 30.
  P.int_ServerConnectTimeout = t < 1 ? 10 : std::min(t, 30);
  P.PreferIPv4 = Ini.ReadLogical(sec, u"PreferIPV4", true);
  t = Ini.ReadInteger(sec, QEV_KEY_ProxyConnectTimeout, -1);
  // Below 1 gives 5; otherwise capped at 20.
  P.int_ProxyConnectTimeout = t < 1 ? 5 : std::min(t, 20);
  P.ProxyUsername = Ini.ReadString(sec, u"ProxyUsername", u"");
  P.ProxyPassword = Ini.ReadString(sec, u"ProxyPassword", u"");
  P.int_ServerActivityTimeout = ClampActivityTimeout(Ini.ReadInteger(sec, QEV_KEY_ActivityTimeout, -1));
}

void WriteSetupInternet(TIniFileUTF8& Ini, const TQEVInternetParameters& P) {
  const U sec = cfgsec_Internet;
  WriteText(Ini, sec, QEV_KEY_ProxyType, W(ProxyTypeNames[P.int_ProxyType]));
  WriteText(Ini, sec, QEV_KEY_ProxyAddress, P.int_ProxyAddress);
  Ini.WriteInteger(sec, QEV_KEY_ProxyPort, P.int_ProxyPort);
  WriteText(Ini, sec, u"ProxyCharsetName", P.int_ProxyCharsetName);
  // Delays, the IPv4 preference and the proxy credentials are written only when they differ from
  // the reader's defaults or are set.
  if (P.RxDelay != 40) Ini.WriteInt64(sec, u"RxDelay", P.RxDelay);
  if (P.TxDelay != 60) Ini.WriteInt64(sec, u"TxDelay", P.TxDelay);
  if (!P.PreferIPv4) Ini.WriteLogicalYN(sec, u"PreferIPV4", false);
  if (!P.ProxyUsername.empty()) WriteText(Ini, sec, u"ProxyUsername", P.ProxyUsername);
  if (!P.ProxyPassword.empty()) WriteText(Ini, sec, u"ProxyPassword", P.ProxyPassword);
}

void ReadSetupManager(TIniFileUTF8& Ini, TSection_Manager& P) {
  const U sec = cfgsec_Manager;
  // The address text is kept as read; unlike the server addresses it is not canonicalized.
  P.mng_ManagerAddress = Ini.ReadString(sec, QEV_KEY_ManagerAddress, QEVDefaultManagerAddress);
  P.mng_ManagerPort = IniReadPort(Ini, sec, QEV_KEY_ManagerPort, QEVDefaultManagerPort);
  TQEVDynamicPasswordMode m = dpm_YES;
  // Unknown mode text falls back to dpm_YES, the same as a missing key.
  if (!DynamicPasswordModeFromText(Ini.ReadString(sec, u"DynamicPasswordMode", u"YES"), m)) m = dpm_YES;
  P.DynPassMode = m;
  // Read as unsigned, so a negative Interval gives the default 1000.
  P.DynPassInterval = ReadUnsigned(Ini, sec, u"Interval", 1000);
  // -1 marks latency as not set; WriteSetupManager only writes it when it is zero or more.
  P.DynPassLatency = Ini.ReadInteger(sec, u"Latency", -1);
}

void WriteSetupManager(TIniFileUTF8& Ini, const TSection_Manager& P) {
  const U sec = cfgsec_Manager;
  WriteText(Ini, sec, QEV_KEY_ManagerAddress, P.mng_ManagerAddress);
  Ini.WriteInteger(sec, QEV_KEY_ManagerPort, P.mng_ManagerPort);
  WriteText(Ini, sec, u"DynamicPasswordMode", W(DynamicPasswordModeNames[P.DynPassMode]));
  Ini.WriteInt64(sec, u"Interval", P.DynPassInterval);
  if (P.DynPassLatency >= 0) Ini.WriteInteger(sec, u"Latency", P.DynPassLatency);
}

void ReadSetupServer(TIniFileUTF8& Ini, TQEVServerParameters& SP, bool ReadWorkPart) {
  const U sec = cfgsec_Server;
  TQEVServerParametersConn& P = SP.Conn;
  // Default 3, limited to 2..10.
  P.ReconnectCount = static_cast<uint32_t>(Clamp(Ini.ReadInteger(sec, u"ServerReconnectCount", 3), 2, 10));
  // Taken unsigned: a negative value is a huge interval, clamped to the top.
  P.ReconnectInterval = ClampServerReconnectInterval(Ini.ReadInteger(sec, u"ServerReconnectInterval", 5000));
  P.PretendAsVersion = Ini.ReadInteger(sec, u"PretendAsVersion", 2014004);
  P.VisibleStatus = StrToVisibleStatus(Ini.ReadString(sec, u"VisibleStatus", u"AVAILABLE"));
  P.MainServerUseProxyFlag = ReadUseProxyFlag(Ini, sec, u"MainServerUseProxy");
  P.BackupServerUseProxyFlag = ReadUseProxyFlag(Ini, sec, u"BackupServerUseProxy");
  // A missing key reads as "YES", and bsm_YES is passed as the value for text the converter does
  // not know.
  P.BackupServerMode = BackupServerModeFromTextDef(Ini.ReadString(sec, u"BackupServerMode", u"YES"), bsm_YES);
  // Canonicalized like the other host names, so an empty key stays empty.
  P.ForcedBackupServerAddress = CanonicalHost(Ini.ReadString(sec, u"ForcedBackupServerAddress", u""));
  P.ForcedBackupServerPort = IniReadPort(Ini, sec, u"ForcedBackupServerPort", -1);
  P.ForcedBackupServerNetwork = Ini.ReadString(sec, u"ForcedBackupServerNetwork", u"");
  P.ForcedBackupServerProxyUseFlag = ReadUseProxyFlag(Ini, sec, u"ForcedBackupServerUseProxy");
  // Unknown format text falls back to fplf_DIFF, which is also the only format the writer leaves
  // out.
  TQEVProtoListFormat lf = fplf_DIFF;
  if (!ProtoListFormatFromText(Ini.ReadString(sec, u"ProtoListFormat", u"DIFF"), lf)) lf = fplf_DIFF;
  P.ser_ProtoListFormat = lf;
  // Both protocol options are fixed on and not read from the file.
  P.ser_ProtoSoundAck = true;
  P.ser_ProtoUnicode = true;
  // Both keys are read whatever the list format: the reader reads every key
  // of its section, and the format decides what they count for.
  const bool shortFrames = Ini.ReadLogical(sec, u"ProtoShortFrames", false);
  // Short frames are never used with the QEV list format, whatever the key says.
  P.ser_ProtoShortFrames = lf != fplf_QEV && shortFrames;
  P.ser_ProtoMessagesFromServer = Ini.ReadLogical(sec, u"ProtoMessagesFromServer", true);
  const bool speakerInfo = Ini.ReadLogical(sec, u"ProtoSpeakerInfo", false);
  // Speaker info needs the NOLIST or COUNT list format; with any other format it stays off.
  P.ser_ProtoSpeakerInfo = (lf == fplf_NOLIST || lf == fplf_COUNT) && speakerInfo;
  P.ser_CheckServerInterval = Ini.ReadInteger(sec, u"CheckServerInterval", -1);
  P.ser_InvalidStaticPasswordScript = Ini.ReadString(sec, u"InvalidStaticPasswordScript", u"");
  const int32_t g = Ini.ReadInteger(sec, u"InvalidStaticPasswordGuardTime", 20);
  // Below 1 gives 20; otherwise limited to 2..120, so 1 is raised to 2.
  P.ser_InvalidStaticPasswordGuardTime = g < 1 ? 20 : Clamp(g, 2, 120);
  P.ser_Zadrot = Ini.ReadLogical(sec, u"Zadrot", false);
  P.ser_SessionMaxTime = 0;
  const U smt = Ini.ReadString(sec, u"SessionMaxTime", u"");
  TQEVDurationParts parts{};
  // Stays 0 when the key is missing, does not parse as a duration, or ClampInt64ToMaxInt returns
  // false.
  if (!smt.empty() && ParseDuration(smt, parts)) {
    int64_t secs = DurationToSeconds(parts);
    if (ClampInt64ToMaxInt(secs)) P.ser_SessionMaxTime = static_cast<int32_t>(secs);
  }

  // The work part (address, port and timing) is read only on request; otherwise SP.Work is left as
  // it was.
  if (!ReadWorkPart) return;
  TQEVServerParametersWork& Wk = SP.Work;
  // The server address is canonicalized, so an IP address is stored in one standard text form.
  Wk.spw_ServerAddress = CanonicalHost(Ini.ReadString(sec, u"ServerAddress", u""));
  Wk.spw_ServerPort = IniReadPort(Ini, sec, u"ServerPort", -1);
  Wk.spw_ServerNetwork = Ini.ReadString(sec, u"Network", u"");
  // Limited to 0..2000, and RxAlignTime below to 400..1000 with 600 as default.
  Wk.TxStartGap = Clamp(Ini.ReadInteger(sec, u"TxStartGap", 0), 0, 2000);
  Wk.RxAlignEnabled = Ini.ReadLogical(sec, u"RxAlignEnabled", false);
  Wk.RxAlignTime = Clamp(Ini.ReadInteger(sec, u"RxAlignTime", 600), 400, 1000);
  Wk.spw_RxTxHookScript = Ini.ReadString(sec, u"RxTxHookScript", u"");
  Wk.spw_ConnectOnStart = Ini.ReadLogical(sec, u"ConnectOnStart", true);
}

void WriteSetupServer(TIniFileUTF8& Ini, const TQEVServerParameters& SP) {
  const U sec = cfgsec_Server;
  const TQEVServerParametersConn& P = SP.Conn;
  // Only the connection part is written; the work part read by ReadSetupServer never is.
  Ini.WriteInt64(sec, u"ServerReconnectCount", P.ReconnectCount);
  Ini.WriteInt64(sec, u"ServerReconnectInterval", P.ReconnectInterval);
  Ini.WriteInteger(sec, u"PretendAsVersion", P.PretendAsVersion);
  WriteText(Ini, sec, u"VisibleStatus", W(VisibleStatusNames[P.VisibleStatus]));
  WriteUseProxyFlag(Ini, sec, u"MainServerUseProxy", P.MainServerUseProxyFlag);
  WriteUseProxyFlag(Ini, sec, u"BackupServerUseProxy", P.BackupServerUseProxyFlag);
  WriteText(Ini, sec, u"BackupServerMode", W(BackupServerModeNames[P.BackupServerMode]));
  WriteText(Ini, sec, u"ForcedBackupServerAddress", P.ForcedBackupServerAddress);
  // A port below 1 is written as an empty value instead of a number.
  WriteText(Ini, sec, u"ForcedBackupServerPort", P.ForcedBackupServerPort < 1 ? U() : IntText(P.ForcedBackupServerPort));
  if (!P.ForcedBackupServerNetwork.empty())
    WriteText(Ini, sec, u"ForcedBackupServerNetwork", P.ForcedBackupServerNetwork);
  WriteUseProxyFlag(Ini, sec, u"ForcedBackupServerUseProxy", P.ForcedBackupServerProxyUseFlag);
  // The list format and the protocol options are written only when they differ from the reader's
  // defaults.
  if (P.ser_ProtoListFormat != fplf_DIFF)
    WriteText(Ini, sec, u"ProtoListFormat", W(ProtoListFormatNames[P.ser_ProtoListFormat]));
  if (!P.ser_ProtoSoundAck) Ini.WriteLogicalYN(sec, u"ProtoSoundAck", false);
  if (!P.ser_ProtoUnicode) Ini.WriteLogicalYN(sec, u"ProtoUnicode", false);
  if (P.ser_ProtoShortFrames) Ini.WriteLogicalYN(sec, u"ProtoShortFrames", true);
  if (!P.ser_ProtoMessagesFromServer) Ini.WriteLogicalYN(sec, u"ProtoMessagesFromServer", false);
  if (P.ser_ProtoSpeakerInfo) Ini.WriteLogicalYN(sec, u"ProtoSpeakerInfo", true);
  if (!P.ser_InvalidStaticPasswordScript.empty())
    WriteText(Ini, sec, u"InvalidStaticPasswordScript", P.ser_InvalidStaticPasswordScript);
  if (P.ser_InvalidStaticPasswordGuardTime != 20)
    Ini.WriteInteger(sec, u"InvalidStaticPasswordGuardTime", P.ser_InvalidStaticPasswordGuardTime);
}




void ReadSetupAudio(TIniFileUTF8& Ini, TQEVAudioParams& P) {
  const U sec = cfgsec_Audio;
  P.aud_ThreadPriority = Ini.ReadInteger(sec, u"ThreadPriority", -1);
  // The input device name is unescaped on read and escaped by WriteSetupAudio. OutDevice is read
  // and written without that escaping.
  P.CaptDeviceName = UnescapeDeviceName(Ini.ReadStringTrimLeft(sec, u"InDevice", u""));
  P.CaptSampleRate = Ini.ReadInteger(sec, u"InSampleRate", 44100);
  P.CaptQuality = ReadQuality(Ini, sec, u"InQuality");
  P.aud_CaptFactor = Ini.ReadInteger(sec, u"InFactor", 2);
  P.aud_CaptGainK = ReadSingleValue(Ini, sec, u"InGainK", 1.0f);
  // Capped at 3000 with no lower bound applied here.
  P.CaptMaxTime = std::min(Ini.ReadInteger(sec, u"InMaxTime", 0), 3000);
  P.aud_CaptPreCapturedTime = ClampPreCapturedTime(Ini.ReadInteger(sec, u"InPreCapturedTime", -1));
  P.CaptAfterApproval = Ini.ReadLogical(sec, u"InCaptureAfterApproval", false);
  ReadAgc(Ini, sec, u"In", P.CaptAGC);
  P.aud_CaptHpfEnabled = Ini.ReadLogical(sec, u"InHpfEnabled", false);
  P.aud_CaptHpfEngine = Ini.ReadLogical(sec, u"InHpfEngine", false);
  P.aud_CaptHpfOrder = Ini.ReadInteger(sec, u"InHpfOrder", -1);
  P.aud_CaptHpfFreq = Ini.ReadInteger(sec, u"InHpfFreq", -1);
  P.aud_CaptHpfGain = ReadSingleValue(Ini, sec, u"InHpfGain", 1.0f);
  P.aud_CaptDTMFEnabled = Ini.ReadLogical(sec, u"InDtmfEnabled", false);
  // The DTMF thresholds and factor are normalized on read; WriteSetupAudio writes only the DTMF
  // enable flag.
  P.CaptDTMFSilenceThreshold = NormalizeDtmfSilenceThreshold(Ini.ReadInteger(sec, u"InDtmfSilenceThreshold", 800));
  P.CaptDTMFQualityThreshold = NormalizeDtmfQualityThreshold(Ini.ReadInteger(sec, u"InDtmfQualityThreshold", 25));
  P.CaptDTMFFactor = NormalizeDtmfFactor(Ini.ReadInteger(sec, u"InDtmfFactor", 1));

  P.PlayDeviceName = Ini.ReadStringTrimLeft(sec, u"OutDevice", u"");
  P.PlaySampleRate = Ini.ReadInteger(sec, u"OutSampleRate", 44100);
  P.PlayQuality = ReadQuality(Ini, sec, u"OutQuality");
  P.aud_PlayFactor = Ini.ReadInteger(sec, u"OutFactor", 2);
  P.aud_PlayGainK = ReadSingleValue(Ini, sec, u"OutGainK", 1.0f);
  ReadAgc(Ini, sec, u"Out", P.PlayAGC_c);
  P.aud_PlayBufferLimitTime = Ini.ReadInteger(sec, u"OutBufferLimitTime", -1);
  P.aud_PlayHpfEnabled = Ini.ReadLogical(sec, u"OutHpfEnabled", false);
  P.aud_PlayHpfEngine = Ini.ReadLogical(sec, u"OutHpfEngine", false);
  P.aud_PlayHpfOrder = Ini.ReadInteger(sec, u"OutHpfOrder", -1);
  P.aud_PlayHpfFreq = Ini.ReadInteger(sec, u"OutHpfFreq", -1);
  P.aud_OutDelayLatency = Ini.ReadLogical(sec, u"OutDelayLatency", true);
  int32_t v = Ini.ReadInteger(sec, u"OutDelayConst", 1);
  // Negative gives 1; otherwise capped at 1000.
  P.aud_OutDelayConst = v < 0 ? 1 : std::min(v, 1000);

  // The scripts are read with ReadStringOriginal, unlike most text keys of this section.
  P.aud_AudioDeadScript = Ini.ReadStringOriginal(sec, u"AudioDeadScript", u"");
  P.aud_AudioDeadTimeout = ClampAudioDeadTimeout(Ini.ReadInteger(sec, u"AudioDeadTimeout", 5));
  P.aud_AudioDeadInterval = ClampAudioDeadInterval(Ini.ReadInteger(sec, u"AudioDeadInterval", 25));
  P.aud_AudioNotFoundScript = Ini.ReadStringOriginal(sec, u"AudioNotFoundScript", u"");
  v = Ini.ReadInteger(sec, u"AudioNotFoundGuardTime", 5000);
  // Below 1 gives 5000; otherwise limited to 1000..60000.
  P.aud_AudioNotFoundGuardTime = v < 1 ? 5000 : Clamp(v, 1000, 60000);
  P.aud_GsmPassMode = Ini.ReadLogical(sec, u"GsmPassMode", false);
  P.aud_ReinitAudioEngine = Ini.ReadLogical(sec, u"ReinitAudioEngine", false);

  // Applied after every key is read so it overrides them. It turns off AGC, high-pass filters and
  // DTMF, sets the output gain to 1 and both sample rates to 8000.
  if (P.aud_GsmPassMode) {
    P.CaptAGC.agcpcfg_Enabled = 0;
    P.PlayAGC_c.agcpcfg_Enabled = 0;
    P.aud_CaptHpfEnabled = P.aud_CaptHpfEngine = false;
    P.aud_PlayHpfEnabled = P.aud_PlayHpfEngine = false;
    P.aud_CaptDTMFEnabled = false;
    P.aud_PlayGainK = 1.0f;
    P.CaptSampleRate = 8000;
    P.PlaySampleRate = 8000;
  }
}

void WriteSetupAudio(TIniFileUTF8& Ini, const TQEVAudioParams& P) {
  const U sec = cfgsec_Audio;
  // Negative priorities, factors, times and HPF values are left out, keeping the reader's not-set
  // markers out of the file.
  if (P.aud_ThreadPriority >= 0) Ini.WriteInteger(sec, u"ThreadPriority", P.aud_ThreadPriority);
  WriteText(Ini, sec, u"InDevice", EscapeDeviceName(P.CaptDeviceName));
  Ini.WriteInteger(sec, u"InSampleRate", P.CaptSampleRate);
  WriteText(Ini, sec, u"InQuality", W(AudioConvertQualityNames[P.CaptQuality]));
  if (P.aud_CaptFactor != 2) Ini.WriteInteger(sec, u"InFactor", P.aud_CaptFactor);
  if (P.aud_CaptGainK != 1.0f) WriteSingleValue(Ini, sec, u"InGainK", P.aud_CaptGainK);
  if (P.aud_CaptPreCapturedTime >= 0) Ini.WriteInteger(sec, u"InPreCapturedTime", P.aud_CaptPreCapturedTime);
  Ini.WriteLogicalYN(sec, u"InCaptureAfterApproval", P.CaptAfterApproval);
  // The AGC values go through WriteAgc, which skips those still at their not-set markers.
  WriteAgc(Ini, sec, u"In", P.CaptAGC);
  Ini.WriteLogicalYN(sec, u"InHpfEnabled", P.aud_CaptHpfEnabled);
  Ini.WriteLogicalYN(sec, u"InHpfEngine", P.aud_CaptHpfEngine);
  if (P.aud_CaptHpfOrder >= 0) Ini.WriteInteger(sec, u"InHpfOrder", P.aud_CaptHpfOrder);
  if (P.aud_CaptHpfFreq >= 0) Ini.WriteInteger(sec, u"InHpfFreq", P.aud_CaptHpfFreq);
  if (P.aud_CaptHpfGain != 1.0f) WriteSingleValue(Ini, sec, u"InHpfGain", P.aud_CaptHpfGain);
  Ini.WriteLogicalYN(sec, u"InDtmfEnabled", P.aud_CaptDTMFEnabled);

  WriteText(Ini, sec, u"OutDevice", P.PlayDeviceName);
  Ini.WriteInteger(sec, u"OutSampleRate", P.PlaySampleRate);
  WriteText(Ini, sec, u"OutQuality", W(AudioConvertQualityNames[P.PlayQuality]));
  Ini.WriteInteger(sec, u"OutFactor", P.aud_PlayFactor);
  if (P.aud_PlayGainK != 1.0f) WriteSingleValue(Ini, sec, u"OutGainK", P.aud_PlayGainK);
  WriteAgc(Ini, sec, u"Out", P.PlayAGC_c);
  if (P.aud_PlayBufferLimitTime >= 0) Ini.WriteInteger(sec, u"OutBufferLimitTime", P.aud_PlayBufferLimitTime);
  Ini.WriteLogicalYN(sec, u"OutHpfEnabled", P.aud_PlayHpfEnabled);
  Ini.WriteLogicalYN(sec, u"OutHpfEngine", P.aud_PlayHpfEngine);
  if (P.aud_PlayHpfOrder >= 0) Ini.WriteInteger(sec, u"OutHpfOrder", P.aud_PlayHpfOrder);
  if (P.aud_PlayHpfFreq >= 0) Ini.WriteInteger(sec, u"OutHpfFreq", P.aud_PlayHpfFreq);

  if (!P.aud_AudioDeadScript.empty()) WriteText(Ini, sec, u"AudioDeadScript", P.aud_AudioDeadScript);
  if (P.aud_AudioDeadTimeout != 5) Ini.WriteInteger(sec, u"AudioDeadTimeout", P.aud_AudioDeadTimeout);
  if (P.aud_AudioDeadInterval != 25) Ini.WriteInteger(sec, u"AudioDeadInterval", P.aud_AudioDeadInterval);
  // A re-initialisation is asked for once; it is switched off in the file.
  if (P.aud_ReinitAudioEngine) Ini.WriteLogicalYN(sec, u"ReinitAudioEngine", false);
}

void ReadSetupRadio(TIniFileUTF8& Ini, TQEVCfgSection_Radio& P) {
  const U sec = cfgsec_Radio;
  // An empty signal setting means the line is unused; RegisterRadioLines skips it.
  P.PTTCfg = Ini.ReadString(sec, u"PTT", u"");
  P.COSCfg = Ini.ReadString(sec, u"COS", u"");
  P.rad_LightCfg = Ini.ReadString(sec, u"LIGHT", u"");
  P.rad_StaticCfg = Ini.ReadString(sec, u"STATIC", u"");
  P.rad_ConnectCfg = Ini.ReadString(sec, u"CONNECT", u"");
  P.rad_PTTEnabled = Ini.ReadLogical(sec, u"PttEnabled", true);
  P.rad_CosEnabled = Ini.ReadLogical(sec, u"CosEnabled", true);
  P.rad_ResetCosDetectorOnTxRejectEnabled = Ini.ReadLogical(sec, u"ResetCosDetectorOnTxReject", false);
  P.rad_ResetCosDetectorOnTxRejectDelay = Ini.ReadInteger(sec, u"ResetCosDetectorOnTxRejectDelay", 500);
  // Read as unsigned and capped at 1000, so a negative value gives 0.
  P.rad_CTCSSWakeTime = std::min<uint32_t>(ReadUnsigned(Ini, sec, u"CTCSSWakeTime", 0), 1000);
  P.rad_CarrierCatchTime = ReadUnsigned(Ini, sec, u"CarrierCatchTime", 0);
  P.rad_CarrierLostTime = ReadUnsigned(Ini, sec, u"CarrierLostTime", 0);
  P.rad_CourtesyDelay = Ini.ReadInteger(sec, u"CourtesyDelay", -1);
  P.rad_SquelchSettlingTime = ClampSquelchSettlingTime(Ini.ReadInteger(sec, u"SquelchSettlingTime", 1));
  P.rad_DtmfCommands = Ini.ReadString(sec, u"DtmfCommands", u"");
  P.rad_DtmfCommandTimeout = ClampDtmfTimeout(Ini.ReadInteger(sec, u"DtmfTimeout", 15));
  P.rad_DtmfCommandReconnectInterval =
      ClampDtmfCommandReconnectInterval(Ini.ReadInteger(sec, u"DtmfCommandReconnectInterval", 2000));
  P.rad_SkipShortTime = ClampSkipShortTime(Ini.ReadInteger(sec, u"SkipShortTime", 0));
  // CopyCfgSectionRadio keeps the destination's copy of this name when it copies a whole section.
  P.rad_IdNoSoundListFileName = Ini.ReadNameString(sec, u"IdNoSoundListFileName", u"");
}

void WriteSetupRadio(TIniFileUTF8& Ini, const TQEVCfgSection_Radio& P) {
  const U sec = cfgsec_Radio;
  // Empty line settings are left out rather than written as empty keys.
  if (!P.PTTCfg.empty()) WriteText(Ini, sec, u"PTT", P.PTTCfg);
  if (!P.COSCfg.empty()) WriteText(Ini, sec, u"COS", P.COSCfg);
  if (!P.rad_LightCfg.empty()) WriteText(Ini, sec, u"LIGHT", P.rad_LightCfg);
  if (!P.rad_StaticCfg.empty()) WriteText(Ini, sec, u"STATIC", P.rad_StaticCfg);
  if (!P.rad_ConnectCfg.empty()) WriteText(Ini, sec, u"CONNECT", P.rad_ConnectCfg);
  if (!P.rad_PTTEnabled) Ini.WriteLogicalYN(sec, u"PttEnabled", false);
  if (P.rad_ResetCosDetectorOnTxRejectEnabled) Ini.WriteLogicalYN(sec, u"ResetCosDetectorOnTxReject", true);
  if (P.rad_ResetCosDetectorOnTxRejectDelay != 500)
    Ini.WriteInteger(sec, u"ResetCosDetectorOnTxRejectDelay", P.rad_ResetCosDetectorOnTxRejectDelay);
  // The three timing values are always written, even at 0.
  Ini.WriteInt64(sec, u"CTCSSWakeTime", P.rad_CTCSSWakeTime);
  Ini.WriteInt64(sec, u"CarrierCatchTime", P.rad_CarrierCatchTime);
  Ini.WriteInt64(sec, u"CarrierLostTime", P.rad_CarrierLostTime);
  if (P.rad_CourtesyDelay >= 0) Ini.WriteInteger(sec, u"CourtesyDelay", P.rad_CourtesyDelay);
  if (P.rad_SquelchSettlingTime != 1) Ini.WriteInteger(sec, u"SquelchSettlingTime", P.rad_SquelchSettlingTime);
  if (!P.rad_DtmfCommands.empty()) WriteText(Ini, sec, u"DtmfCommands", P.rad_DtmfCommands);
  if (P.rad_DtmfCommandTimeout != 15) Ini.WriteInteger(sec, u"DtmfTimeout", P.rad_DtmfCommandTimeout);
  if (P.rad_DtmfCommandReconnectInterval != 2000)
    Ini.WriteInteger(sec, u"DtmfCommandReconnectInterval", P.rad_DtmfCommandReconnectInterval);
}

void ReadSetupSystem(TIniFileUTF8& Ini, TQEVSystemParameters& P, const U& StartDir, const U& ExeDir,
                     const U& ConfigDir, uint32_t Flags, const TCharsetList* Charsets) {
  const U sec = cfgsec_System;
  P.StartDir = StartDir;
  P.ExeDir = ExeDir;
  P.ConfigDir = ConfigDir;

  U cs = Upper(Ini.ReadString(sec, u"CharsetName", u""));
  U source = u"parameter [" + sec + u"].CharsetName";
  // An empty CharsetName falls back to the console charset, and the error source then names the
  // LANG variable instead of the key.
  if (cs.empty()) {
    cs = AnsiNameU(ConsoleCharsetName());
    source = u"environment variable LANG";
  }
  // Unlike the account and proxy charsets this is fatal. The validation error is rethrown with its
  // source appended, e.g. "... (parameter [System].CharsetName)". Other exception types pass
  // through unchanged.
  if (!(Flags & SETUP_SKIP_SYSTEM_CHARSET)) {
    try {
      TAnsiUnicodeConverter::ValidateCharsetName(cs, Charsets);
    } catch (const EAnsiUnicodeConverterInvalidCharsetName& e) {
      throw EAnsiUnicodeConverterInvalidCharsetName(std::string(e.what()) + " (" + UnicodeStrToUtf8(source) + ")");
    }
  }
  P.SystemCharsetName = cs;

  // Paths are read as name strings; ResolveWriteDir and ResolveTempDir make them absolute later.
  P.sys_WriteDir = Ini.ReadNameString(sec, u"WriteDir", u"");
  P.sys_TempDir = Ini.ReadNameString(sec, u"TempDir", u"");
  P.LogFile = Ini.ReadNameString(sec, u"LogFile", u"");
  P.PidFile = Ini.ReadNameString(sec, u"PidFile", u"");
  P.LogKeepAlive = Ini.ReadLogical(sec, u"LogKeepalive", false);
  P.sys_LogSilentBlocks = Ini.ReadLogical(sec, u"LogSilentBlocks", false);
  P.sys_LogSkippedBlocks = Ini.ReadLogical(sec, u"LogSkippedBlocks", false);
  P.LogGotEmptyBuffer = Ini.ReadLogical(sec, u"LogGotEmptyBuffer", false);
  P.sys_LogServiceSound = Ini.ReadLogical(sec, u"LogControlSound", true);
  P.LogExternalSound = Ini.ReadLogical(sec, u"LogExternalSound", true);
  TQEVClientListShowMode lm = clsm_NUMBER;
  if (!ClientListShowModeFromText(Ini.ReadString(sec, u"LogClientList", u"NUMBER"), lm)) lm = clsm_NUMBER;
  P.sys_LogClientListMode = lm;
  // The delimiters are single characters parsed from possibly escaped text, with ';' as the
  // fallback.
  P.sys_LogClientListDelimiter = ParseEscapedChar(Ini.ReadString(sec, u"LogClientListDelimiter", u";"), u';');
  P.LogRxDelimiter = ParseEscapedChar(Ini.ReadString(sec, u"LogRxDelimiter", u";"), u';');
  P.LogRxLong = Ini.ReadLogical(sec, u"LogRxLong", true);
  P.LogCarrier = Ini.ReadLogical(sec, u"LogCarrier", true);
  P.LogRx = Ini.ReadLogical(sec, u"LogRx", true);
  P.LogTx = Ini.ReadLogical(sec, u"LogTx", true);
  P.LogRxWaitsPlayStop = Ini.ReadLogical(sec, u"LogRxWaitsPlayStop", false);
  P.LogTxStartedWaitDataEnded = Ini.ReadLogical(sec, u"LogTxWaitsDataEnded", false);
  P.LogTxSentFullFrame = Ini.ReadLogical(sec, u"LogTxSentFullFrame", false);
  P.LogTxDataEnded = Ini.ReadLogical(sec, u"LogTxDataEnded", false);
  P.LogTiming = Ini.ReadLogical(sec, u"LogTiming", false);
  P.LogBackupServerMode = Ini.ReadLogical(sec, u"LogBackupServerMode", true);
  P.LogCheckMainServer = Ini.ReadLogical(sec, u"LogCheckServer", true);
  P.sys_LogRecorder = Ini.ReadLogical(sec, u"LogRecorder", true);
  P.LogDtmfTones = Ini.ReadLogical(sec, u"LogDtmfTones", true);
  P.LogDtmfCommands = Ini.ReadLogical(sec, u"LogDtmfCommands", true);
  P.LogAudioErrors = Ini.ReadLogical(sec, u"LogAudioErrors", true);
  P.AudioFilesConvert = Ini.ReadLogical(sec, u"AudioFilesConvert", true);
  P.sys_BackupServersFileName = Ini.ReadStringOriginal(sec, u"BackupServersFileName", u"backupserver1.dat");
  P.sys_DynamicPasswordFileName = Ini.ReadStringOriginal(sec, u"DynamicPasswordFileName", u"dynpass1.dat");
  P.sys_LogPtt = Ini.ReadLogical(sec, u"LogPtt", false);
  P.LogReaderSound = Ini.ReadLogical(sec, u"LogReaderSound", false);
  P.LogPlayedSound = Ini.ReadLogical(sec, u"LogPlayedSound", false);
  P.sys_LogExec = Ini.ReadLogical(sec, u"LogExec", true);
  P.sys_LogReopenLog = Ini.ReadLogical(sec, QEV_KEY_LogReopenLog, true);
  // A missing key reads as "SIGUSR1" and is converted with the converter's own fallback.
  P.sys_ReopenLogSignal = ReopenLogSignalFromTextDef(Ini.ReadString(sec, QEV_KEY_ReopenLogSignal, u"SIGUSR1"));
  P.sys_GuardTimeFileName = Ini.ReadStringOriginal(sec, u"GuardTimeFileName", u"guardtime.dat");
  P.sys_LogCache = Ini.ReadLogical(sec, u"LogCache", false);
  P.sys_LogListener = Ini.ReadLogical(sec, u"LogListener", true);
  P.sys_LogChannelCommands = Ini.ReadLogical(sec, QEV_KEY_LogChannelCommands, false);
  P.sys_LogReconnectPause = Ini.ReadLogical(sec, u"LogReconnectPause", true);
  P.sys_LogReinitAudioEngine = Ini.ReadLogical(sec, u"LogReinitAudioEngine", false);
  P.sys_LogAudioStreamStartStop = Ini.ReadLogical(sec, u"LogAudioStreamStartStop", false);
}

void WriteSetupSystem(TIniFileUTF8& Ini, const TQEVSystemParameters& P) {
  const U sec = cfgsec_System;
  // The system charset is always written, so the file holds the resolved name even when it came
  // from the environment.
  WriteText(Ini, sec, u"CharsetName", P.SystemCharsetName);
  Ini.WriteLogicalYN(sec, u"LogKeepalive", P.LogKeepAlive);
  Ini.WriteLogicalYN(sec, u"LogSilentBlocks", P.sys_LogSilentBlocks);
  Ini.WriteLogicalYN(sec, u"LogSkippedBlocks", P.sys_LogSkippedBlocks);
  Ini.WriteLogicalYN(sec, u"LogGotEmptyBuffer", P.LogGotEmptyBuffer);
  Ini.WriteLogicalYN(sec, u"LogControlSound", P.sys_LogServiceSound);
  Ini.WriteLogicalYN(sec, u"LogExternalSound", P.LogExternalSound);
  WriteText(Ini, sec, u"LogClientList", W(ClientListShowModeNames[P.sys_LogClientListMode]));
  Ini.WriteLogicalYN(sec, u"LogCarrier", P.LogCarrier);
  Ini.WriteLogicalYN(sec, u"LogRx", P.LogRx);
  Ini.WriteLogicalYN(sec, u"LogTx", P.LogTx);
  Ini.WriteLogicalYN(sec, u"LogRxWaitsPlayStop", P.LogRxWaitsPlayStop);
  Ini.WriteLogicalYN(sec, u"LogTxDataEnded", P.LogTxDataEnded);
  Ini.WriteLogicalYN(sec, u"LogTiming", P.LogTiming);
  // These later keys are written only when they differ from the reader's defaults.
  if (!P.sys_LogExec) Ini.WriteLogicalYN(sec, u"LogExec", false);
  if (!P.sys_LogReopenLog) Ini.WriteLogicalYN(sec, QEV_KEY_LogReopenLog, false);
  if (P.sys_GuardTimeFileName != u"guardtime.dat") WriteText(Ini, sec, u"GuardTimeFileName", P.sys_GuardTimeFileName);
  if (P.sys_LogChannelCommands) Ini.WriteLogicalYN(sec, QEV_KEY_LogChannelCommands, true);
  if (!P.sys_LogReconnectPause) Ini.WriteLogicalYN(sec, u"LogReconnectPause", false);
  if (P.sys_LogReinitAudioEngine) Ini.WriteLogicalYN(sec, u"LogReinitAudioEngine", true);
}

void ReadSetupMessage(TIniFileUTF8& Ini, TSection_Message& P) {
  const U sec = cfgsec_Message;
  P.msg_AutoReply = Ini.ReadString(sec, u"PrivateAutoResponse", u"");
  P.msg_HookScript = Ini.ReadString(sec, u"MessageHookScript", u"");
  P.msg_LoopProtection = Ini.ReadLogical(sec, u"LoopProtection", true);
  TQEVDurationParts parts{};
  // The defaults are set before parsing, so a missing or unparsable value keeps 60 seconds and
  // OnlySeconds false.
  P.msg_LoopProtectionTime = 60;
  P.msg_LoopProtectionTime_OnlySeconds = false;
  if (ParseDuration(Ini.ReadString(sec, u"LoopProtectionTime", u"60"), parts)) {
    const int64_t s = DurationToSeconds(parts);
    // Limited to 10..86400 seconds; OnlySeconds is true only when no part above seconds is set.
    P.msg_LoopProtectionTime = static_cast<int32_t>(std::clamp<int64_t>(s, 10, 86400));
    P.msg_LoopProtectionTime_OnlySeconds =
        parts.Years <= 0 && parts.Months <= 0 && parts.Days <= 0 && parts.Hours <= 0 && parts.Minutes <= 0;
  }
  // The default is 6; a parsed duration is limited to 1..120 seconds.
  P.msg_LoopDetectionTime = 6;
  parts = {};
  if (ParseDuration(Ini.ReadString(sec, u"LoopDetectionTime", u"6"), parts))
    P.msg_LoopDetectionTime = static_cast<int32_t>(std::clamp<int64_t>(DurationToSeconds(parts), 1, 120));
  const int32_t c = Ini.ReadInteger(sec, u"LoopDetectionCount", 3);
  // Negative gives 3; otherwise limited to 2..120.
  P.msg_LoopDetectionCount = c < 0 ? 3 : Clamp(c, 2, 120);
}

void WriteSetupMessage(TIniFileUTF8& Ini, const TSection_Message& P) {
  const U sec = cfgsec_Message;
  // Only the two texts are written, each only when set; the loop settings are never written.
  if (!P.msg_AutoReply.empty()) WriteText(Ini, sec, u"PrivateAutoResponse", P.msg_AutoReply);
  if (!P.msg_HookScript.empty()) WriteText(Ini, sec, u"MessageHookScript", P.msg_HookScript);
}

void ReadSetupSounds(TIniFileUTF8& Ini, TQEVSoundParameters& P) {
  const U sec = cfgsec_Sounds;
  // File names default to empty, and enables take the per-sound default from kServiceSoundKeys.
  for (int i = 0; i < QEVServiceSoundCount; ++i) {
    const auto& k = kServiceSoundKeys[static_cast<size_t>(i)];
    P.ServiceSoundFileNames[static_cast<size_t>(i)] = Ini.ReadNameString(sec, k.File, u"");
    P.ServiceSoundEnables[static_cast<size_t>(i)] = Ini.ReadLogical(sec, k.Enable, k.Default);
  }
  // Done after the loop because it needs both sounds read. The empty-net courtesy sound borrows
  // the courtesy file when its own is empty and both are enabled.
  if (P.ServiceSoundFileNames[csnd_CourtesyEmptyNet].empty() && P.ServiceSoundEnables[csnd_Courtesy] &&
      P.ServiceSoundEnables[csnd_CourtesyEmptyNet])
    P.ServiceSoundFileNames[csnd_CourtesyEmptyNet] = P.ServiceSoundFileNames[csnd_Courtesy];
  P.SoundsDir = Ini.ReadNameString(sec, u"SoundsDir", u"");
  P.snd_ConnectSoundCfgEnabled = Ini.ReadLogical(sec, u"ConnectSoundCfgEnabled", false);
  P.ConnectSoundCfgFileName = Ini.ReadNameString(sec, u"ConnectSoundCfgFileName", u"connsounds.cfg");
  P.ConnectSoundSupremacy = Ini.ReadLogical(sec, u"ConnectSoundSupremacy", true);
  P.ConnectSoundExtEnabled = Ini.ReadLogical(sec, u"ConnectSoundExtEnabled", false);
  P.snd_ConnectSoundExtScript = Ini.ReadString(sec, u"ConnectSoundExtScript", u"");
  P.ConnectSoundExtDir = Ini.ReadNameString(sec, u"ConnectSoundExtDir", u"");
  P.snd_RogerSoundCfgEnabled = Ini.ReadLogical(sec, u"RogerSoundCfgEnabled", false);
  P.snd_RogerSoundCfgFileName = Ini.ReadNameString(sec, u"RogerSoundCfgFileName", u"rogersounds.cfg");
}

void WriteSetupSounds(TIniFileUTF8& Ini, const TQEVSoundParameters& P) {
  const U sec = cfgsec_Sounds;
  WriteText(Ini, sec, u"SoundsDir", P.SoundsDir);
  // Debug is always written as "no"; no reader of this section reads it.
  Ini.WriteLogicalYN(sec, u"Debug", false);
  // Every service sound's file and enable are written, empty or default ones included.
  for (int i = 0; i < QEVServiceSoundCount; ++i) {
    const auto& k = kServiceSoundKeys[static_cast<size_t>(i)];
    WriteText(Ini, sec, k.File, P.ServiceSoundFileNames[static_cast<size_t>(i)]);
    Ini.WriteLogicalYN(sec, k.Enable, P.ServiceSoundEnables[static_cast<size_t>(i)]);
  }
  if (P.snd_ConnectSoundCfgEnabled) Ini.WriteLogicalYN(sec, u"ConnectSoundCfgEnabled", true);
  if (P.ConnectSoundCfgFileName != u"connsounds.cfg")
    WriteText(Ini, sec, u"ConnectSoundCfgFileName", P.ConnectSoundCfgFileName);
  if (!P.ConnectSoundSupremacy) Ini.WriteLogicalYN(sec, u"ConnectSoundSupremacy", false);
  if (P.ConnectSoundExtEnabled) Ini.WriteLogicalYN(sec, u"ConnectSoundExtEnabled", true);
  if (!P.snd_ConnectSoundExtScript.empty()) WriteText(Ini, sec, u"ConnectSoundExtScript", P.snd_ConnectSoundExtScript);
  if (!P.ConnectSoundExtDir.empty()) WriteText(Ini, sec, u"ConnectSoundExtDir", P.ConnectSoundExtDir);
  if (P.snd_RogerSoundCfgEnabled) Ini.WriteLogicalYN(sec, u"RogerSoundCfgEnabled", true);
}


void WriteTimeRange(TIniFileUTF8& Ini, const U& Section, const U& Key, const TQEVTimeRange& Range) {
  // A disabled range writes nothing, so the key is absent or keeps no range text.
  if (Range.rng_Enabled) WriteText(Ini, Section, Key, TimeRangeToText(Range));
}

void ReadSetupHours(TIniFileUTF8& Ini, TQEVHoursParameters& P) {
  const U sec = cfgsec_Hours;
  P.HoursDir = Ini.ReadNameString(sec, u"Dir", u"");
  P.hrs_Enabled = Ini.ReadLogical(sec, u"Enabled", false);
  P.Correction = Ini.ReadInteger(sec, u"Correction", 0);
  P.hrs_IntervalStr = Ini.ReadStringOriginal(sec, u"Interval", u"60");
  // Missing or unreadable: -1, never written, so the file keeps what it has;
  // present but empty: -2, written back empty.
  P.GuardTime = Ini.ReadIntegerDef3(sec, u"GuardTime", -1, -2, -1);
  // Any other negative value is folded into -1, leaving -1 and -2 as the only markers below zero.
  if (P.GuardTime < -2) P.GuardTime = -1;
  P.Debug = Ini.ReadLogical(sec, u"Debug", false);
  P.ExtEnabled = Ini.ReadLogical(sec, u"ExtEnabled", false);
  P.hrs_ExtScript = Ini.ReadString(sec, u"ExtScript", u"");
  P.ExtHoursDir = Ini.ReadNameString(sec, u"ExtDir", u"");
  P.ExtTempDir = Ini.ReadNameString(sec, u"ExtTempDir", u"");
  // A tri-state: -1 when missing, written back only when zero or more.
  P.ExtKeepEnabled = Ini.ReadLogicalInt(sec, u"ExtKeepEnabled", -1);
  P.ExtKeepTime = Ini.ReadInteger(sec, u"ExtKeepTime", -1);
  // Text that does not parse leaves the range disabled.
  ReadTimeRange(Ini.ReadString(sec, u"TimeRange", u""), P.hrs_TimeRange);
}

void WriteSetupHours(TIniFileUTF8& Ini, const TQEVHoursParameters& P) {
  const U sec = cfgsec_Hours;
  WriteText(Ini, sec, u"Dir", P.HoursDir);
  Ini.WriteLogicalYN(sec, u"Enabled", P.hrs_Enabled);
  Ini.WriteInteger(sec, u"Correction", P.Correction);
  WriteText(Ini, sec, u"Interval", P.hrs_IntervalStr);
  // A value of zero or more is written as a number, -2 as an empty value, and -1 not at all.
  if (P.GuardTime >= 0)
    Ini.WriteInteger(sec, u"GuardTime", P.GuardTime);
  else if (P.GuardTime == -2)
    WriteText(Ini, sec, u"GuardTime", U());
  Ini.WriteLogicalYN(sec, u"Debug", P.Debug);
  Ini.WriteLogicalYN(sec, u"ExtEnabled", P.ExtEnabled);
  WriteText(Ini, sec, u"ExtScript", P.hrs_ExtScript);
  WriteText(Ini, sec, u"ExtDir", P.ExtHoursDir);
  WriteText(Ini, sec, u"ExtTempDir", P.ExtTempDir);
  // ExtKeepEnabled and ExtKeepTime are written only when set.
  if (P.ExtKeepEnabled >= 0) Ini.WriteLogicalYN(sec, u"ExtKeepEnabled", P.ExtKeepEnabled != 0);
  if (P.ExtKeepTime >= 0) Ini.WriteInteger(sec, u"ExtKeepTime", P.ExtKeepTime);
  WriteTimeRange(Ini, sec, u"TimeRange", P.hrs_TimeRange);
}

void ReadSetupInformer(TIniFileUTF8& Ini, TQEVInformerCfgParams& P) {
  const U sec = cfgsec_Informer;
  // -1 marks enable, interval and the silence values as not set, so InformerWorkParamsFromCfg
  // picks its defaults.
  P.InformerEnabled = Ini.ReadLogicalInt(sec, u"Enabled", -1);
  P.InformerInterval = Ini.ReadInteger(sec, u"Interval", -1);
  P.Directory = Ini.ReadStringOriginal(sec, u"Dir", u"informer");
  TQEVCLIInformerMode m = infm_Sequence;
  // Unknown mode text falls back to infm_Sequence.
  if (!InformerModeFromText(Ini.ReadString(sec, u"Mode", u"SEQUENCE"), m)) m = infm_Sequence;
  P.inf_Mode = m;
  P.SilenceEnabled = Ini.ReadLogicalInt(sec, u"SilenceEnabled", -1);
  P.SilenceInterval = Ini.ReadInteger(sec, u"SilenceInterval", -1);
  P.SilenceTime = Ini.ReadInteger(sec, u"SilenceTime", -1);
  P.ExtEnabled = Ini.ReadLogicalInt(sec, u"ExtEnabled", -1);
  P.ExtScript = Ini.ReadStringOriginal(sec, u"ExtScript", u"");
  P.ExtDir = Ini.ReadStringOriginal(sec, u"ExtDir", u"");
  P.ExtTempDir = Ini.ReadStringOriginal(sec, u"ExtTempDir", u"");
  ReadTimeRange(Ini.ReadString(sec, u"TimeRange", u""), P.inf_TimeRange);
}

void WriteSetupInformer(TIniFileUTF8& Ini, const TQEVInformerCfgParams& P) {
  const U sec = cfgsec_Informer;
  if (P.InformerEnabled >= 0) Ini.WriteLogicalYN(sec, u"Enabled", P.InformerEnabled != 0);
  if (P.InformerInterval >= 0) Ini.WriteInteger(sec, u"Interval", P.InformerInterval);
  WriteText(Ini, sec, u"Dir", P.Directory);
  // Only the random mode is written; the sequence mode is left out and read back as the default.
  if (P.inf_Mode == infm_Random) WriteText(Ini, sec, u"Mode", W(InformerModeNames[infm_Random]));
  if (P.SilenceEnabled >= 0) Ini.WriteLogicalYN(sec, u"SilenceEnabled", P.SilenceEnabled != 0);
  if (P.SilenceInterval >= 0) Ini.WriteInteger(sec, u"SilenceInterval", P.SilenceInterval);
  if (P.SilenceTime >= 0) Ini.WriteInteger(sec, u"SilenceTime", P.SilenceTime);
  if (P.ExtEnabled >= 0) Ini.WriteLogicalYN(sec, u"ExtEnabled", P.ExtEnabled != 0);
  // A value equal to the default marker is not written.
  if (P.ExtScript != QEVInformerDefaultMarker) WriteText(Ini, sec, u"ExtScript", P.ExtScript);
  if (P.ExtDir != QEVInformerDefaultMarker) WriteText(Ini, sec, u"ExtDir", P.ExtDir);
  if (P.ExtTempDir != QEVInformerDefaultMarker) WriteText(Ini, sec, u"ExtTempDir", P.ExtTempDir);
  WriteTimeRange(Ini, sec, u"TimeRange", P.inf_TimeRange);
}

void ReadSetupRecorder(TIniFileUTF8& Ini, TQEVWriterCfgParams& P) {
  const U sec = cfgsec_Recorder;
  P.wrc_Enabled = Ini.ReadLogical(sec, u"Enabled", false);
  P.wrc_Directory = Ini.ReadStringOriginal(sec, u"Dir", u"recorder");
  // Compared in upper case against each table entry; no match keeps BOTH, and a later matching
  // entry would overwrite an earlier one.
  const U dir = Upper(Ini.ReadString(sec, u"Direction", u"BOTH"));
  P.wrc_Direction = frd_BOTH;
  for (size_t i = 0; i < RecorderDirectionNames.size(); ++i)
    if (dir == RecorderDirectionNames[i]) P.wrc_Direction = static_cast<TQEVRecorderDirection>(i);
  P.wrc_FileNameFormat = WriterFileNameFormatFromTextDef(Ini.ReadString(sec, u"FileNameFormat", u"LONG"));
  // A missing key reads as "Y/M/D", the text for the default subdirectory mode.
  P.wrc_SubdirMode = WriterSubdirModeFromTextDef(Ini.ReadString(sec, u"SubdirMode", u"Y/M/D"));
  P.wrc_RecorderScript = Ini.ReadString(sec, u"Script", u"");
  // The maximum record time is clamped by ClampMaxRecordTime; the default read is 3600.
  P.wrc_MaxRecordTime = ClampMaxRecordTime(Ini.ReadInteger(sec, u"MaxRecordTime", 3600));
}

void WriteSetupRecorder(TIniFileUTF8& Ini, const TQEVWriterCfgParams& P) {
  const U sec = cfgsec_Recorder;
  // Each value is written only when it differs from the reader's default, so an all-default
  // recorder leaves the section empty.
  if (P.wrc_Enabled) Ini.WriteLogicalYN(sec, u"Enabled", true);
  if (P.wrc_Directory != u"recorder") WriteText(Ini, sec, u"Dir", P.wrc_Directory);
  if (P.wrc_Direction != frd_BOTH) WriteText(Ini, sec, u"Direction", W(RecorderDirectionNames[P.wrc_Direction]));
  if (P.wrc_FileNameFormat != fwff_LONG)
    WriteText(Ini, sec, u"FileNameFormat", W(WriterFileNameFormatNames[P.wrc_FileNameFormat]));
  if (P.wrc_SubdirMode != fwsm_YYYY_MM_DD) WriteText(Ini, sec, u"SubdirMode", W(WriterSubdirModeNames[P.wrc_SubdirMode]));
  if (!P.wrc_RecorderScript.empty()) WriteText(Ini, sec, u"Script", P.wrc_RecorderScript);
  if (P.wrc_MaxRecordTime != 3600) Ini.WriteInteger(sec, u"MaxRecordTime", P.wrc_MaxRecordTime);
}

}  // namespace qev
