/*
 * Parses configuration words and numbers into the client's enums and values, and formats accounts
 * and protocol flags back into text. Most parsers go through MatchRules, which ASCII upper-cases
 * the text and accepts it when it matches a prefix of a keyword at least MinLen characters long;
 * MatchExact requires the whole word instead. A failed FromText parse never writes Value, and the
 * FromTextDef variants return their default on failure. The remaining helpers check ports, parse
 * escapes, compare and print accounts, normalize protocol flags, round with clamping and expand
 * relative paths.
 */
#include "net/tuq_qev_funcs.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <initializer_list>

#include "lib/tuq_convert.h"
#include "lib/tuq_fileutils.h"
#include "lib/tuq_inifile_utf8.h"
#include "lib/tuq_strutils.h"

namespace qev {

namespace {

// A keyword, the fewest of its characters the text must give, and the enum value it stands for.
struct KeywordRule {
  const char16_t* Word;
  int32_t MinLen;
  int Value;
};

// Tries the words in order; the text is ASCII upper-cased (and trimmed
// when asked) first.
bool MatchRules(const UnicodeString& Text, bool Trim, std::initializer_list<KeywordRule> Rules, int& Value) {
  // Rules are tried in list order and the first match wins, so a short text that fits several
  // keywords takes the earliest one.
  const UnicodeString t = AsciiUpperCaseUnicode(Trim ? TrimWhiteSpace(Text) : Text);
  for (const auto& r : Rules) {
    if (MatchKeywordPrefix(r.Word, t, r.MinLen)) {
      Value = r.Value;
      return true;
    }
  }
  return false;
}

template <typename E>
bool MatchEnum(const UnicodeString& Text, bool Trim, std::initializer_list<KeywordRule> Rules, E& Value) {
  // Matching runs on a plain int, and the result is cast to the enum only on success, so Value
  // stays untouched when nothing matches.
  int v = 0;
  if (!MatchRules(Text, Trim, Rules, v)) return false;
  Value = static_cast<E>(v);
  return true;
}

template <typename E>
bool MatchExact(const UnicodeString& Text, bool Trim, std::initializer_list<std::pair<const char16_t*, E>> Words,
                E& Value) {
  // Upper-casing happens even when Trim is false, so exact matching is case-insensitive for ASCII
  // letters but still sensitive to spaces.
  const UnicodeString t = AsciiUpperCaseUnicode(Trim ? TrimWhiteSpace(Text) : Text);
  for (const auto& w : Words) {
    if (t == w.first) {
      Value = w.second;
      return true;
    }
  }
  return false;
}

}  // namespace

// Compares only the shorter of the two lengths, so the text may be a prefix of the keyword, or the
// keyword a prefix of the text: Keyword "HTTP" with Text "HTTPS" compares 4 characters and
// succeeds. MinLen below 1 is raised to 1, so empty text never matches.
bool MatchKeywordPrefix(const UnicodeString& Keyword, const UnicodeString& Text, int32_t MinLen) {
  if (MinLen < 1) MinLen = 1;
  const size_t n = std::min(Keyword.size(), Text.size());
  if (n < static_cast<size_t>(MinLen)) return false;
  return Keyword.compare(0, n, Text, 0, n) == 0;
}

bool ClientTypeFromText(const UnicodeString& Text, TQEVClientType& Value) {
  // With MinLen 1, "C" and "CL" both hit the first rule and give clt_CROSSLINK, and "P" gives
  // clt_PC. The text is not trimmed, so " GW" matches nothing.
  return MatchEnum(Text, false,
                   {{u"CROSSLINK", 1, clt_CROSSLINK},
                    {u"CL", 1, clt_CROSSLINK},
                    {u"PCONLY", 1, clt_PC},
                    {u"GATEWAY", 1, clt_GATEWAY},
                    {u"GW", 1, clt_GATEWAY}},
                   Value);
}

bool ProxyTypeFromText(const UnicodeString& Text, TQEVProxyType& Value) {
  // "SOCKS" is refused because both SOCKS rules need 6 characters. "S" alone is refused as well,
  // since SYSTEM, S4 and S5 each need 2.
  return MatchEnum(Text, true,
                   {{u"NONE", 1, QEV_PROXY_TYPE_NONE},
                    {u"SYSTEM", 2, QEV_PROXY_TYPE_SYSTEM},
                    {u"HTTP", 1, QEV_PROXY_TYPE_HTTP},
                    {u"SOCKS4", 6, QEV_PROXY_TYPE_SOCKS4},
                    {u"S4", 2, QEV_PROXY_TYPE_SOCKS4},
                    {u"SOCKS5", 6, QEV_PROXY_TYPE_SOCKS5},
                    {u"S5", 2, QEV_PROXY_TYPE_SOCKS5}},
                   Value);
}

bool IpVersionFromText(const UnicodeString& Text, TListenerIPVersions& Value) {
  // Only whole words count; "46" and "64" both give ipver_46.
  return MatchExact<TListenerIPVersions>(
      Text, true, {{u"46", ipver_46}, {u"64", ipver_46}, {u"4", ipver_4}, {u"6", ipver_6}}, Value);
}

bool ReopenLogSignalFromText(const UnicodeString& Text, TQEVReopenLogSignal& Value) {
  int32_t n = 0;
  // A number is tried before any word. Only 0 and 1 are accepted and cast straight to the enum;
  // any other number fails without the words being tried.
  if (TryStrToInt32W(TrimWhiteSpace(Text), n)) {
    if (n != 0 && n != 1) return false;
    Value = static_cast<TQEVReopenLogSignal>(n);
    return true;
  }
  return MatchEnum(Text, true,
                   {{u"SIGUSR1", 7, rls_SIGUSR1},
                    {u"USR1", 4, rls_SIGUSR1},
                    {u"U1", 2, rls_SIGUSR1},
                    {u"SIGUSR2", 7, rls_SIGUSR2},
                    {u"USR2", 4, rls_SIGUSR2},
                    {u"U2", 2, rls_SIGUSR2}},
                   Value);
}

TQEVReopenLogSignal ReopenLogSignalFromTextDef(const UnicodeString& Text) {
  TQEVReopenLogSignal v = rls_SIGUSR1;
  return ReopenLogSignalFromText(Text, v) ? v : rls_SIGUSR1;
}

bool ConvertQualityFromText(const UnicodeString& Text, TQEVAudioConvertQuality& Value) {
  int32_t n = 0;
  if (TryStrToInt32W(TrimWhiteSpace(Text), n)) {
    // Numbers are clamped into 0..4 rather than refused, so "7" gives the same as "4" and "-2" the
    // same as "0".
    Value = static_cast<TQEVAudioConvertQuality>(std::min(std::max(n, 0), 4));
    return true;
  }
  return MatchEnum(Text, true,
                   {{u"NONE", 1, acq_NO},
                    {u"LOW", 1, acq_LOW},
                    {u"MEDIUM", 1, acq_MEDIUM},
                    {u"HIGH", 1, acq_HIGH},
                    {u"SUPER", 1, acq_SUPER}},
                   Value);
}

TQEVAudioConvertQuality ConvertQualityFromTextDef(const UnicodeString& Text, TQEVAudioConvertQuality Default) {
  TQEVAudioConvertQuality v = Default;
  return ConvertQualityFromText(Text, v) ? v : Default;
}

bool BackupServerModeFromText(const UnicodeString& Text, TQEVBackupServerMode& Value) {
  return MatchEnum(Text, true, {{u"YES", 1, bsm_YES}, {u"NONE", 1, bsm_NO}, {u"FORCED", 1, bsm_FORCED}}, Value);
}

TQEVBackupServerMode BackupServerModeFromTextDef(const UnicodeString& Text, TQEVBackupServerMode Default) {
  TQEVBackupServerMode v = Default;
  return BackupServerModeFromText(Text, v) ? v : Default;
}

bool ProtoListFormatFromText(const UnicodeString& Text, TQEVProtoListFormat& Value) {
  int32_t n = 0;
  if (TryStrToInt32W(TrimWhiteSpace(Text), n)) {
    // Unlike quality, numbers outside 0..3 are refused rather than clamped.
    if (n < 0 || n > 3) return false;
    Value = static_cast<TQEVProtoListFormat>(n);
    return true;
  }
  // "NOLIST" is the word the configuration writer uses for this format.
  return MatchEnum(Text, true,
                   {{u"NONE", 1, fplf_NOLIST},
                    {u"NOLIST", 3, fplf_NOLIST},
                    {u"COUNTER", 1, fplf_COUNT},
                    {u"CNTR", 2, fplf_COUNT},
                    {u"DIFFERENCIAL", 1, fplf_DIFF},
                    {u"QEV", 1, fplf_QEV},
                    {u"ORIGINAL", 1, fplf_QEV}},
                   Value);
}

bool WriterFileNameFormatFromText(const UnicodeString& Text, TQEVWriterFileNameFormat& Value) {
  return MatchEnum(Text, true, {{u"LONG", 1, fwff_LONG}, {u"SHORT", 1, fwff_SHORT}}, Value);
}

TQEVWriterFileNameFormat WriterFileNameFormatFromTextDef(const UnicodeString& Text) {
  TQEVWriterFileNameFormat v = fwff_LONG;
  return WriterFileNameFormatFromText(Text, v) ? v : fwff_LONG;
}

bool WireInvertedModeFromText(const UnicodeString& Text, TQEVWireInvertedMode& Value) {
  int64_t n = 0;
  if (TryStrToInt64W(TrimWhiteSpace(Text), n)) {
    // Any integer other than 0 means inverted, so "-5" gives wim_INVERTED; only 0 gives
    // wim_NORMAL.
    Value = n == 0 ? wim_NORMAL : wim_INVERTED;
    return true;
  }
  return MatchEnum(Text, true, {{u"INVERTED", 1, wim_INVERTED}, {u"NORMAL", 1, wim_NORMAL}}, Value);
}

bool DynamicPasswordModeFromText(const UnicodeString& Text, TQEVDynamicPasswordMode& Value) {
  // Not trimmed, unlike most parsers here, so surrounding spaces make the text fail.
  return MatchEnum(Text, false, {{u"YES", 1, dpm_YES}, {u"NO", 1, dpm_NO}, {u"SOFT", 1, dpm_SOFT}}, Value);
}

bool InformerModeFromText(const UnicodeString& Text, TQEVCLIInformerMode& Value) {
  return MatchEnum(Text, true, {{u"SEQUENCE", 1, infm_Sequence}, {u"RANDOM", 1, infm_Random}}, Value);
}

bool ClientListShowModeFromText(const UnicodeString& Text, TQEVClientListShowMode& Value) {
  // NONE, OFF, ON and NUMBER each need 2 characters, so "O" and "N" alone are refused, while "OF"
  // gives clsm_NONE and "ON" gives clsm_NUMBER.
  return MatchEnum(Text, true,
                   {{u"NONE", 2, clsm_NONE},
                    {u"OFF", 2, clsm_NONE},
                    {u"ON", 2, clsm_NUMBER},
                    {u"YES", 1, clsm_NUMBER},
                    {u"NUMBER", 2, clsm_NUMBER},
                    {u"FULL", 1, clsm_FULL},
                    {u"ID", 1, clsm_ID}},
                   Value);
}

bool RadioIfcTypeFromText(const UnicodeString& Text, TQEVRadioIfcType& Value) {
  return MatchExact<TQEVRadioIfcType>(
      Text, true, {{u"COM", rit_COM}, {u"VOX", rit_VOX}, {u"FILE", rit_FILE}, {u"CTRL", rit_CTRL}}, Value);
}

bool WriterSubdirModeFromText(const UnicodeString& Text, TQEVWriterSubdirMode& Value) {
  // Not trimmed, so " Y-M-D" fails, while the upper-casing lets "y-m-d" match "Y-M-D".
  return MatchExact<TQEVWriterSubdirMode>(Text, false,
                                          {{u"NONE", fwsm_NONE},
                                           {u"NO", fwsm_NONE},
                                           {u"N", fwsm_NONE},
                                           {u"YYYY_MM_DD", fwsm_YYYY_MM_DD},
                                           {u"YYYY-MM-DD", fwsm_YYYY_MM_DD},
                                           {u"YYYY/MM/DD", fwsm_YYYY_MM_DD},
                                           {u"Y_M_D", fwsm_YYYY_MM_DD},
                                           {u"Y-M-D", fwsm_YYYY_MM_DD},
                                           {u"Y/M/D", fwsm_YYYY_MM_DD},
                                           {u"YYYYMM_DD", fwsm_YYYYMM_DD},
                                           {u"YYYYMM-DD", fwsm_YYYYMM_DD},
                                           {u"YYYYMM/DD", fwsm_YYYYMM_DD},
                                           {u"YM_D", fwsm_YYYYMM_DD},
                                           {u"YM-D", fwsm_YYYYMM_DD},
                                           {u"YM/D", fwsm_YYYYMM_DD},
                                           {u"YYYYMMDD", fwsm_YYYYMMDD},
                                           {u"YMD", fwsm_YYYYMMDD},
                                           {u"YYYY_MMDD", fwsm_YYYY_MMDD},
                                           {u"YYYY-MMDD", fwsm_YYYY_MMDD},
                                           {u"YYYY/MMDD", fwsm_YYYY_MMDD},
                                           {u"Y_MD", fwsm_YYYY_MMDD},
                                           {u"Y-MD", fwsm_YYYY_MMDD},
                                           {u"Y/MD", fwsm_YYYY_MMDD}},
                                          Value);
}

TQEVWriterSubdirMode WriterSubdirModeFromTextDef(const UnicodeString& Text) {
  TQEVWriterSubdirMode v = fwsm_YYYY_MM_DD;
  return WriterSubdirModeFromText(Text, v) ? v : fwsm_YYYY_MM_DD;
}

TQEVClientType ClientTypeFromBandBytes(const void* Buf, int32_t Len) {
  // A negative Len is treated as 0, giving an empty view. Any text other than the three known
  // names, empty included, gives clt_GATEWAY.
  const std::string_view s(static_cast<const char*>(Buf), Len > 0 ? static_cast<size_t>(Len) : 0);
  if (s == "PC Only" || s == "Parrot") return clt_PC;
  if (s == "Crosslink") return clt_CROSSLINK;
  return clt_GATEWAY;
}

TQEVClientType ClientTypeFromBandText(const UnicodeString& Text) {
  if (Text == u"PC Only" || Text == u"Parrot") return clt_PC;
  if (Text == u"Crosslink") return clt_CROSSLINK;
  return clt_GATEWAY;
}

// Valid ports are 1..65535; 0 is refused.
bool IsValidPortNumber(int64_t Value) { return Value >= 1 && Value <= 65535; }

bool PortFromText(const UnicodeString& Text, int32_t& Port) {
  int32_t v = 0;
  if (!TryStrToInt32W(TrimWhiteSpace(Text), v) || !IsValidPortNumber(v)) return false;
  Port = v;
  return true;
}

bool PortFromBytes(const void* Buf, int32_t Len, int32_t& Port) {
  int32_t v = 0;
  // Len is checked first, so an empty or negative length fails before the buffer is read.
  if (Len < 1 || !TryBufToInt32A(static_cast<const char*>(Buf), Len, v) || !IsValidPortNumber(v)) return false;
  Port = v;
  return true;
}

int32_t IniReadPort(const TIniFileUTF8& Ini, const UnicodeString& Section, const UnicodeString& Key,
                    int32_t Default) {
  int32_t port = 0;
  return PortFromText(Ini.ReadString(Section, Key, UnicodeString()), port) ? port : Default;
}

char16_t ParseEscapedChar(const UnicodeString& Text, char16_t Default) {
  if (Text.empty()) return Default;
  if (Text.compare(0, 2, u"\\t") == 0) return u'\t';
  const UnicodeString upper = AsciiUpperCaseUnicode(Text.substr(0, 3));
  uint32_t hex = 0;
  if (upper.compare(0, 3, u"\\UX") == 0 || upper.compare(0, 2, u"\\X") == 0) {
    const UnicodeString digits = Text.substr(upper.compare(0, 3, u"\\UX") == 0 ? 3 : 2);
    if (digits.empty() || !TryHexToUInt32W(digits, hex) || hex >= 65536) return Default;
    return static_cast<char16_t>(hex);
  }
  if (Text.compare(0, 2, u"\\\\") == 0) return u'\\';
  if (Text[0] != u'\\') return Text[0];
  int32_t n = 0;
  if (!TryStrToInt32W(Text.substr(1), n) || n < 0 || n >= 65536) return Default;
  return static_cast<char16_t>(n);
}

// The escapes are "\\" (backslash), "\s" (space), "\t" (tab) and "\g" (character 7). An unknown
// escape is dropped together with its backslash, and a lone trailing backslash ends the text.
UnicodeString UnescapeDeviceName(const UnicodeString& Text) {
  UnicodeString out;
  out.reserve(Text.size());
  for (size_t i = 0; i < Text.size(); ++i) {
    if (Text[i] != u'\\') {
      out += Text[i];
      continue;
    }
    if (++i == Text.size()) break;
    switch (Text[i]) {
      case u'\\': out += u'\\'; break;
      case u's': out += u' '; break;
      case u't': out += u'\t'; break;
      case u'g': out += char16_t(7); break;
      default: break;
    }
  }
  return out;
}

UnicodeString QuoteIfHasSpaces(const UnicodeString& Text) {
  // Empty text becomes a pair of quote marks, and text with any whitespace is wrapped in quotes;
  // other text is returned as it is.
  if (Text.empty()) return u"\"\"";
  for (const char16_t ch : Text)
    if (IsWhiteSpaceChar(ch)) return u"\"" + Text + u"\"";
  return Text;
}

void ClearAccount(TQEVAccount& Account) { Account = TQEVAccount{}; }

void CopyAccount(const TQEVAccount& Source, TQEVAccount& Dest) { Dest = Source; }

bool SameAccount(const TQEVAccount& A, const TQEVAccount& B) {
  // Every field except the band channel must match first. The band channel then counts only when
  // both accounts are gateways, since ClientType is already known to be equal.
  if (A.acc_Callsign != B.acc_Callsign || A.acc_OperatorName != B.acc_OperatorName ||
      A.acc_EMailAddress != B.acc_EMailAddress || A.acc_City != B.acc_City || A.acc_CityPart != B.acc_CityPart ||
      A.acc_Country != B.acc_Country || A.acc_Description != B.acc_Description ||
      A.acc_ClientType != B.acc_ClientType || A.acc_CharsetName != B.acc_CharsetName)
    return false;
  return A.acc_ClientType != clt_GATEWAY || A.acc_BandChannel == B.acc_BandChannel;
}

UnicodeString AccountToText(const TQEVAccount& Account) {
  UnicodeString s;
  s += u"OperatorName=" + Account.acc_OperatorName + u";";
  s += u"Callsign=" + Account.acc_Callsign + u";";
  s += u"EMailAddress=" + Account.acc_EMailAddress + u";";
  s += u"Country=" + Account.acc_Country + u";";
  s += u"City=" + Account.acc_City + u";";
  s += u"CityPart=" + Account.acc_CityPart + u";";
  s += u"ClientType=";
  // A type outside clt_CROSSLINK..clt_PC writes nothing after "ClientType=", so the name table is
  // indexed only within that range.
  if (Account.acc_ClientType >= clt_CROSSLINK && Account.acc_ClientType <= clt_PC)
    s += ClientTypeNames[static_cast<size_t>(Account.acc_ClientType)];
  s += u";";
  s += u"Description=" + Account.acc_Description + u";";
  s += u"CharsetName=" + Account.acc_CharsetName + u";";
  s += u"BandChannel=";
  // Like SameAccount, the band channel is written only for gateways; other types get an empty
  // value.
  if (Account.acc_ClientType == clt_GATEWAY) s += Account.acc_BandChannel;
  s += u";";
  return s;
}

void FillClientTypeWords(std::vector<UnicodeString>& Strings) {
  Strings.clear();
  for (const auto w : ClientTypeNames) Strings.emplace_back(w);
}

void ClearClientRec(TQEVClientRec& Rec) {
  // Only cr_CacheCounter survives the reset; every other field goes back to its default.
  const uint32_t counter = Rec.cr_CacheCounter;
  Rec = TQEVClientRec{};
  Rec.cr_CacheCounter = counter;
}

UnicodeString ProtoExtFlagsToText(uint32_t Flags) {
  UnicodeString out;
  auto add = [&out](std::u16string_view word) {
    if (!out.empty()) out += u", ";
    out += word;
  };
  // The bits under QEV_EXT_LIST_FORMAT_MASK hold a list format, and the other bits are single
  // flags. The default fplf_QEV format is left unnamed, so flags of fplf_QEV plus QEV_EXT_UTF8
  // print just "UTF8".
  const uint32_t format = Flags & QEV_EXT_LIST_FORMAT_MASK;
  if (format != fplf_QEV) add(ProtoListFormatNames[format]);
  const struct {
    uint32_t bit;
    const char16_t* word;
  } words[] = {{QEV_EXT_UTF8, u"UTF8"},
               {QEV_EXT_SOUND_ACK, u"SoundAck"},
               {QEV_EXT_SHORT_FRAMES, u"ShortFrames"},
               {QEV_EXT_NO_MESSAGES_FROM_SERVER, u"NoMessagesFromServer"},
               {QEV_EXT_SPEAKER_INFO, u"SpeakerInfo"},
               {QEV_EXT_TEMP_MUTE_BLOCK, u"TempMuteBlock"},
               {QEV_EXT_NET_CHANGE_INFO, u"NetChangeInfo"},
               {QEV_EXT_MOVE_CLIENT, u"MoveClient"},
               {QEV_EXT_CACHE_LIST, u"CacheList"},
               {QEV_EXT_EXTENDER1, u"Extender1"}};
  for (const auto& w : words)
    if (Flags & w.bit) add(w.word);
  return out;
}

uint32_t NormalizeProtoExtFlags(uint32_t Flags) {
  constexpr uint32_t kNeedUtf8 = QEV_EXT_SPEAKER_INFO | QEV_EXT_NET_CHANGE_INFO | QEV_EXT_CACHE_LIST;
  const uint32_t format = Flags & QEV_EXT_LIST_FORMAT_MASK;
  // With the fplf_QEV format only the NoMessagesFromServer bit survives. With UTF8 set, everything
  // is kept. Without UTF8, a differential format falls back to NOLIST and the kNeedUtf8 bits are
  // cleared.
  if (format == fplf_QEV) return Flags & QEV_EXT_NO_MESSAGES_FROM_SERVER;
  if (Flags & QEV_EXT_UTF8) return Flags;
  if (format == fplf_DIFF) Flags = (Flags & ~QEV_EXT_LIST_FORMAT_MASK) | fplf_NOLIST;
  return Flags & ~kNeedUtf8;
}

// Negative values are refused; larger ones are clamped in place, so 5000000000 becomes 2147483647
// and the call returns true.
bool ClampInt64ToMaxInt(int64_t& Value) {
  if (Value < 0) return false;
  if (Value > 2147483647) Value = 2147483647;
  return true;
}

uint32_t RoundToCardinalClamped(double X) {
  // The !(X > 0) test is also true for NaN, so NaN and non-positive values give 0. nearbyint
  // follows the current rounding mode, and under the default mode 2.5 gives 2.
  if (!(X > 0.0)) return 0;
  const double r = std::nearbyint(X);
  if (r >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(r);
}

int32_t RoundToIntegerClamped(double X) {
  // NaN gives 0, and values beyond the int32 range clamp to INT32_MIN or INT32_MAX rather than
  // overflow the cast.
  if (std::isnan(X)) return 0;
  const double r = std::nearbyint(X);
  if (r <= -2147483648.0) return INT32_MIN;
  if (r >= 2147483647.0) return INT32_MAX;
  return static_cast<int32_t>(r);
}

UnicodeString ExpandPathFromBase(const UnicodeString& Path, const UnicodeString& Base) {
  namespace fs = std::filesystem;
  // Names are bytes: taken and given back without loss. What holds no
  // bytes stays as it is, for the file operations to refuse.
  const std::string path = FileNameToSys(Path);
  // A name with no system bytes converts to an empty path and is returned unchanged.
  if (path.empty()) return Path;
  const fs::path p(path);
  if (p.is_absolute()) return Path;
  // A path with a root name or root directory that is still not absolute, such as "\dir" or
  // "C:dir" on Windows, is refused rather than resolved.
  if (p.has_root_name() || p.has_root_directory()) throw Exception("Unknown relative path");
  std::error_code ec;
  // The base is made absolute against the current directory. If that fails, the call throws the
  // same message, so callers see one error for both cases.
  fs::path base = fs::absolute(fs::path(FileNameToSys(Base)), ec);
  if (ec) throw Exception("Unknown relative path");
  // ".." is left to the system, which follows it as it does in any name.
  return ExpandFileName(PathAddBackslash(FileNameFromSys(base.string())) + Path);
}

}  // namespace qev
