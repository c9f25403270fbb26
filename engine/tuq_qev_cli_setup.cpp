#include "engine/tuq_qev_cli_setup.h"

#include <algorithm>
#include <cmath>

#include "lib/tuq_convert.h"
#include "lib/tuq_fileutils.h"
#include "lib/tuq_sockapi.h"
#include "lib/tuq_strutils.h"
#include "net/tuq_qev_cli_const.h"
#include "net/tuq_qev_funcs.h"
#include "net/tuq_qev_utils.h"

namespace qev {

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

const char16_t* const QEVDefaultManagerAddress = u"manager.qev.local";
const char16_t* const QEVInformerDefaultMarker = u"[({<:;DEFAULT;:>})]";

namespace {

using U = UnicodeString;

U Upper(const U& s) { return AsciiUpperCaseUnicode(s); }

int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }
}  // namespace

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
  const U s = Upper(TrimWhiteSpace(Text));
  int32_t n = 0;
  if (TryStrToInt32W(s, n)) return (n >= 0 && n <= 2) ? static_cast<TQEVVisibleStatus>(n) : vs_Available;
  if (s == u"AVAILABLE" || s == u"AV") return vs_Available;
  if (s == u"NOTAVAILABLE" || s == u"NA") return vs_NotAvailable;
  if (s == u"ABSENT" || s == u"AB" || s == u"AS") return vs_Absent;
  return vs_Available;
}



// ---------------------------------------------------------------- Audio

int32_t NormalizeThreadPriority(int32_t v) { return (v < 0 || v > 3) ? 3 : v; }
int32_t NormalizeAudioFactor(int32_t v) { return v < 0 ? 2 : Clamp(v, 1, 5); }
int32_t NormalizeAgcLevel(int32_t v) { return v < 0 ? 90 : Clamp(v, 50, 95); }
float NormalizeAgcMaxGain(float v) {
  if (std::isnan(v) || v < 0) return 30.0f;
  return v > 60.0f ? 60.0f : v;
}
int32_t NormalizeAgcMode(int32_t v) { return v < 0 ? 2 : std::min(v, 7); }
int32_t NormalizeAgcTimeConst(int32_t v) { return v < 0 ? 50 : Clamp(v, 5, 500); }
float NormalizeAgcThreshold(float v) {
  if (std::isnan(v) || v == 0.0f) return 72.0f;
  return std::clamp(v, 20.0f, 72.0f);
}
int32_t NormalizeHpfOrder(int32_t v) { return v < 0 ? 50 : Clamp(v, 5, 50); }
int32_t NormalizeHpfFreq(int32_t v) { return v < 0 ? 300 : Clamp(v, 300, 500); }
float NormalizeHpfGain(float v) {
  if (std::isnan(v) || v <= 0.0f) return 1.0f;
  return std::clamp(v, 0.01f, 100.0f);
}
int32_t NormalizePlayBufferLimitTime(int32_t v) { return v < 0 ? 1200 : Clamp(v, 400, 3000); }

TQEVAGCParamsWork AgcWorkParamsFromCfg(const TQEVAGCParamsCfg& Cfg, bool EngineAllowsAgc) {
  TQEVAGCParamsWork w;
  w.agcpw_Enabled = EngineAllowsAgc && Cfg.agcpcfg_Enabled > 0;
  w.agcpw_AGCParams.Level = NormalizeAgcLevel(Cfg.agcpcfg_Level);
  w.agcpw_AGCParams.MaxGain = NormalizeAgcMaxGain(Cfg.agcpcfg_MaxGain);
  w.agcpw_AGCParams.Mode = NormalizeAgcMode(Cfg.agcpcfg_Mode);
  w.agcpw_AGCParams.TimeConst = NormalizeAgcTimeConst(Cfg.agcpcfg_TimeConst);
  w.agcpw_AGCParams.Threshold = NormalizeAgcThreshold(Cfg.agcpcfg_Threshhold);
  return w;
}

namespace {




}  // namespace



// ---------------------------------------------------------------- Radio



void CopyCfgSectionRadio(const TQEVCfgSection_Radio& Src, TQEVCfgSection_Radio& Dst) {
  const UnicodeString keep = Dst.rad_IdNoSoundListFileName;
  Dst = Src;
  Dst.rad_IdNoSoundListFileName = keep;
}

// ---------------------------------------------------------------- System



UnicodeString ResolveWriteDir(const TQEVSystemParameters& P) {
  U d = P.sys_WriteDir.empty() ? P.ExeDir : P.sys_WriteDir;
  while (d.size() > 1 && d.back() == u'/') d.pop_back();
  return ExpandPathFromBase(d, P.ExeDir);
}

UnicodeString ResolveTempDir(const TQEVSystemParameters& P) {
  if (P.sys_TempDir.empty()) return DirRemoveBackslashes(GetTempBaseDir());
  U d = P.sys_TempDir;
  while (d.size() > 1 && d.back() == u'/') d.pop_back();
  return ExpandPathFromBase(d, P.ExeDir);
}

UnicodeString ResolveWriteDirFile(const TQEVSystemParameters& P, const U& Name) {
  if (Name.empty()) throw ESetupException("no file name");
  return ExpandPathFromBase(Name, ResolveWriteDir(P));
}

// ---------------------------------------------------------------- Message



// ---------------------------------------------------------------- Sounds




// ---------------------------------------------------------------- time ranges

bool ParseTimeRange(const U& Text, TQEVTimeRange& Range) {
  Range = TQEVTimeRange{};
  U s;
  for (const char16_t c : TrimWhiteSpace(Text)) {
    if (c <= 32 || c == u':') continue;
    if ((c < u'0' || c > u'9') && c != u'-') return false;
    s.push_back(c);
  }
  const size_t dash = s.find(u'-');
  if (dash == U::npos) return false;
  auto part = [](const U& t, int32_t& v) {
    if (t.empty() || t.size() > 4) return false;
    if (!TryStrToInt32W(t, v)) return false;
    return v / 100 <= 23 && v % 100 <= 59;
  };
  int32_t lo = 0, hi = 0;
  if (!part(s.substr(0, dash), lo) || !part(s.substr(dash + 1), hi)) return false;
  Range.rng_Enabled = true;
  Range.rng_Min = lo;
  Range.rng_Max = hi;
  return true;
}


void ReadTimeRange(const U& Text, TQEVTimeRange& Range) { ParseTimeRange(Text, Range); }

UnicodeString TimeRangeToText(const TQEVTimeRange& Range) {
  if (!Range.rng_Enabled) return U();
  return IntToFixedDigitsStr(Range.rng_Min, 4) + u"-" + IntToFixedDigitsStr(Range.rng_Max, 4);
}


void CopyTimeRange(const TQEVTimeRange& Src, TQEVTimeRange& Dst) { Dst = Src; }

bool TimeInRange(int Hour, int Minute, const TQEVTimeRange& Range) {
  if (!Range.rng_Enabled) return true;
  const int t = Hour * 100 + Minute;
  if (Range.rng_Min <= Range.rng_Max) return t >= Range.rng_Min && t <= Range.rng_Max;
  return (t >= Range.rng_Min && t <= 2359) || (t >= 0 && t <= Range.rng_Max);
}

// ---------------------------------------------------------------- Hours



// ---------------------------------------------------------------- Informer

void InitInformerCfgParams(TQEVInformerCfgParams& P) {
  P.InformerEnabled = -1;
  P.InformerInterval = -1;
  P.Directory = u"informer";
  P.ExtDir = u"informer";
  P.inf_Mode = infm_Sequence;
  P.inf_TimeRange = TQEVTimeRange{};
}



namespace {

uint32_t InformerIntervalTicks(int32_t Seconds, uint32_t IfNotSet) {
  if (Seconds < 0) return IfNotSet;
  if (Seconds < 20) return 20000;
  if (Seconds <= 7200) return static_cast<uint32_t>(Seconds) * 1000u;
  return 7200000;
}

U InformerText(const U& v, const U& Default) { return v == QEVInformerDefaultMarker ? Default : TrimWhiteSpace(v); }

}  // namespace

TQEVInformerWorkParams InformerWorkParamsFromCfg(const TQEVInformerCfgParams& P) {
  TQEVInformerWorkParams w;
  w.winf_Enabled = P.InformerEnabled > 0;
  w.winf_IntervalTicks = InformerIntervalTicks(P.InformerInterval, 900000);
  w.winf_Directory = TrimWhiteSpace(P.Directory);
  w.winf_Mode = P.inf_Mode;
  w.SilenceEnabled = P.SilenceEnabled > 0;
  w.SilenceIntervalTicks = InformerIntervalTicks(P.SilenceInterval, 300000);
  w.SilenceTime = P.SilenceTime < 0 ? 2000u : static_cast<uint32_t>(Clamp(P.SilenceTime, 100, 5000));
  w.ExtEnabled = P.ExtEnabled > 0;
  w.ExtScript = InformerText(P.ExtScript, U());
  w.ExtDir = InformerText(P.ExtDir, u"informer");
  w.ExtTempDir = InformerText(P.ExtTempDir, U());
  w.winf_TimeRange = P.inf_TimeRange;
  return w;
}

// ---------------------------------------------------------------- Recorder

void InitWriterCfgParams(TQEVWriterCfgParams& P) {
  P.wrc_Enabled = false;
  P.wrc_Directory = u"recorder";
  P.wrc_Direction = frd_BOTH;
  P.wrc_FileNameFormat = fwff_LONG;
  P.wrc_SubdirMode = fwsm_YYYY_MM_DD;
  P.wrc_MaxRecordTime = 3600;
}



}  // namespace qev
