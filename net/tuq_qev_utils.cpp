/*
 * Converts durations between text, parts and seconds, scales level-meter values, formats
 * client-list entries from a letter pattern, edits client and network arrays, strips message
 * closing tags, and clamps numeric settings. ParseDuration fills TQEVDurationParts and
 * DurationToSeconds turns the parts into seconds. The formatters go the other way through
 * SecondsToDuration, which fills only days down to seconds. No state is shared; each function
 * works on its arguments alone.
 */
#include "net/tuq_qev_utils.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "lib/tuq_bytenames.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_strutils.h"

namespace qev {

namespace {

// The enumerators index seen[6] in ParseDuration, so du_None must stay last and outside that
// range.
enum DurationUnit { du_Years, du_Months, du_Days, du_Hours, du_Minutes, du_Seconds, du_None };

DurationUnit UnitOf(char16_t Ch) {
  switch (Ch) {
    case u'y': case u'Y': return du_Years;
    case u'o': case u'O': return du_Months;
    case u'd': case u'D': return du_Days;
    case u'h': case u'H': return du_Hours;
    case u'm': case u'M': return du_Minutes;
    // A blank counts as the seconds unit, but ParseDuration skips blanks that come before any
    // digits. Only a blank that ends a number acts as a unit: in "30 5m" the blank makes 30
    // seconds.
    case u's': case u'S': case u' ': return du_Seconds;
    default: return du_None;
  }
}

// du_None never reaches this switch, because ParseDuration rejects it first. Any other unit not
// listed falls to Seconds.
int32_t& PartOf(TQEVDurationParts& Parts, DurationUnit Unit) {
  switch (Unit) {
    case du_Years: return Parts.Years;
    case du_Months: return Parts.Months;
    case du_Days: return Parts.Days;
    case du_Hours: return Parts.Hours;
    case du_Minutes: return Parts.Minutes;
    default: return Parts.Seconds;
  }
}

// The first part written is plain, later ones have at least two digits.
void AppendDurationPart(std::string& Out, int64_t Value, bool First, const char* Suffix) {
  char buf[48];
  // The precision 2 pads later parts with zeros: 7 becomes "07". The first part is written plain,
  // so 7 stays "7".
  std::snprintf(buf, sizeof buf, First ? "%lld%s" : "%2.2lld%s", static_cast<long long>(Value), Suffix);
  Out += buf;
}

// Widens each char to one UTF-16 unit, which suits only the ASCII text that FormatDuration
// produces.
UnicodeString AsciiToUnicode(const std::string& S) { return UnicodeString(S.begin(), S.end()); }

// Once a larger unit appears, every smaller one is written. For example, 3661 gives "1h01m01s" and
// 86400 gives "1d00h00m00s". Seconds are always written, so 0 gives "0s".
std::string FormatDuration(int64_t Seconds, const char* DaySep, const char* HourSep, const char* MinSep,
                           const char* SecSuffix) {
  TQEVDurationParts p;
  SecondsToDuration(Seconds, p);
  std::string out;
  bool first = true;
  if (p.Days != 0) {
    AppendDurationPart(out, p.Days, first, DaySep);
    first = false;
  }
  if (p.Hours != 0 || p.Days != 0) {
    AppendDurationPart(out, p.Hours, first, HourSep);
    first = false;
  }
  if (p.Minutes != 0 || p.Hours != 0 || p.Days != 0) {
    AppendDurationPart(out, p.Minutes, first, MinSep);
    first = false;
  }
  AppendDurationPart(out, p.Seconds, first, SecSuffix);
  return out;
}

// Assumes Low <= High, which every caller here passes as constants.
int32_t ClampRange(int32_t Value, int32_t Low, int32_t High) { return std::min(std::max(Value, Low), High); }

}  // namespace

// For example, "1h30m" gives Hours=1 and Minutes=30, and "90" gives Seconds=90. A repeated unit
// ("1h2h"), a unit with no number ("h"), or an unknown letter ("5x") fails. An empty or all-blank
// text also fails. Parts is reset first, so after a failure it may hold the units read so far.
bool ParseDuration(const UnicodeString& Text, TQEVDurationParts& Parts) {
  Parts = TQEVDurationParts{};
  bool seen[6] = {};
  bool anyUnit = false;
  int32_t pending = 0;
  int digits = 0;
  for (const char16_t ch : Text) {
    if (ch >= u'0' && ch <= u'9') {
      // Allowing at most 9 digits keeps pending below 10^9, inside int32_t.
      if (++digits > 9) return false;
      pending = pending * 10 + (ch - u'0');
      continue;
    }
    // Control characters and blanks between parts are skipped only while no number is pending.
    if (digits == 0 && ch < 33) continue;
    const DurationUnit unit = UnitOf(ch);
    if (unit == du_None || digits == 0 || seen[unit]) return false;
    PartOf(Parts, unit) = pending;
    seen[unit] = true;
    anyUnit = true;
    pending = 0;
    digits = 0;
  }
  // A trailing bare number means seconds, unless seconds were already given: "5s10" fails.
  if (digits > 0) {
    if (seen[du_Seconds]) return false;
    Parts.Seconds = pending;
    anyUnit = true;
  }
  return anyUnit;
}

// A year is 365.24 × 86400 = 31556736 s and a month is a twelfth of that, 2629728 s. Parts that
// are zero or negative add nothing. For example, 1h30m gives 5400.
int64_t DurationToSeconds(const TQEVDurationParts& Parts) {
  int64_t total = 0;
  if (Parts.Years > 0) total += int64_t{Parts.Years} * 31556736;
  if (Parts.Months > 0) total += int64_t{Parts.Months} * 2629728;
  if (Parts.Days > 0) total += int64_t{Parts.Days} * 86400;
  if (Parts.Hours > 0) total += int64_t{Parts.Hours} * 3600;
  if (Parts.Minutes > 0) total += int64_t{Parts.Minutes} * 60;
  if (Parts.Seconds > 0) total += Parts.Seconds;
  return total;
}

// Years and Months always come out zero, and Days is clamped to int32_t. Division truncates toward
// zero, so -90 gives Minutes=-1 and Seconds=-30.
void SecondsToDuration(int64_t Seconds, TQEVDurationParts& Parts) {
  Parts.Years = 0;
  Parts.Months = 0;
  const int64_t days = Seconds / 86400;
  Parts.Days = static_cast<int32_t>(std::clamp<int64_t>(days, INT32_MIN, INT32_MAX));
  Parts.Hours = static_cast<int32_t>((Seconds % 86400) / 3600);
  Parts.Minutes = static_cast<int32_t>((Seconds % 3600) / 60);
  Parts.Seconds = static_cast<int32_t>(Seconds % 60);
}

UnicodeString FormatDurationUnits(int64_t Seconds) {
  return AsciiToUnicode(FormatDuration(Seconds, "d", "h", "m", "s"));
}

// Days also end in a colon. For example, 3661 gives "1:01:01" and 93784 gives "1:02:03:04".
UnicodeString FormatDurationClock(int64_t Seconds) {
  return AsciiToUnicode(FormatDuration(Seconds, ":", ":", ":", ""));
}

// The scale is 2.5·log10(32768/Range) and the level is Value divided by its square. For example,
// Range 3277 gives a divisor of about 6.25, so Value 100 gives 16. A Range of exactly 32768 makes
// the divisor 0, which returns 0. Ranges above 32768 still scale, because the negative log is
// squared.
int32_t HumanScaleLevel(double Value, int32_t Range) {
  if (Range < 1) return 0;
  const double scale = 2.5 * std::log10(32768.0 / Range);
  const double denominator = scale * scale;
  // A range of full scale gives no scale at all.
  if (!(denominator > 0.0)) return 0;
  const double r = std::nearbyint(Value / denominator);
  // Quotients beyond int32_t saturate at its limits instead of overflowing the cast.
  if (!(r > INT32_MIN)) return INT32_MIN;
  if (!(r < INT32_MAX)) return INT32_MAX;
  return static_cast<int32_t>(r);
}

namespace {

// Takes the appending step as a callable, so both builder overloads share one walk over Format.
template <typename Append>
void AppendRecFields(Append&& Add, const TQEVClientRec& Rec, char16_t Delimiter, const AnsiString& Format) {
  for (size_t i = 0; i < Format.size(); ++i) {
    // Folds ASCII lowercase to uppercase by subtracting 32. Other characters pass unchanged.
    const char letter = static_cast<char>(Format[i] >= 'a' && Format[i] <= 'z' ? Format[i] - 32 : Format[i]);
    switch (letter) {
      case 'I': Add(Rec.cr_ClientIdU); break;
      case 'O': Add(Rec.cr_CallsignOpname); break;
      case 'N': Add(Rec.cr_Country); break;
      case 'C': Add(Rec.cr_CityCityPart); break;
      case 'B': Add(Rec.cr_BandChannel); break;
      case 'D': Add(Rec.cr_Description); break;
      // T, V, L and M may append nothing (an out-of-range enum or a false flag), yet they still
      // fall through to the delimiter. For a client that is neither listen-only nor muted, "LM"
      // yields just the delimiter.
      case 'T':
        if (Rec.cr_ClientType >= clt_CROSSLINK && Rec.cr_ClientType <= clt_PC)
          Add(UnicodeString(ClientTypeShortNames[static_cast<size_t>(Rec.cr_ClientType)]));
        break;
      case 'V':
        if (Rec.cr_Status >= vs_Available && Rec.cr_Status <= vs_Absent)
          Add(UnicodeString(VisibleStatusShortNames[static_cast<size_t>(Rec.cr_Status)]));
        break;
      case 'L':
        if (Rec.cr_ListenOnly) Add(u"LO");
        break;
      case 'M':
        if (Rec.cr_Muted) Add(u"M");
        break;
      // A blank and any unknown character skip the delimiter through continue. Only a blank adds
      // text.
      case ' ':
        Add(u" ");
        continue;
      default:
        continue;
    }
    // The test is against the end of Format, not the next lettered field. So "I?" writes the id
    // followed by the delimiter.
    if (i + 1 < Format.size()) Add(UnicodeString(1, Delimiter));
  }
}

}  // namespace

void AppendClientRecFields(UnicodeString& Builder, const TQEVClientRec& Rec, char16_t Delimiter,
                           const AnsiString& Format) {
  AppendRecFields([&Builder](const UnicodeString& S) { Builder += S; }, Rec, Delimiter, Format);
}

void AppendClientRecFields(TStringBldU& Builder, const TQEVClientRec& Rec, char16_t Delimiter,
                           const AnsiString& Format) {
  AppendRecFields([&Builder](const UnicodeString& S) { StrBldUAddStr(Builder, S); }, Rec, Delimiter, Format);
}

// Works on a copy. Only the six text fields pass through Show; counter, status, flags and type are
// unchanged.
TQEVClientRec ClientRecTextsThrough(const TQEVClientRec& Rec, UnicodeString (*Show)(const UnicodeString&)) {
  TQEVClientRec r = Rec;
  for (UnicodeString* field : {&r.cr_ClientIdU, &r.cr_CallsignOpname, &r.cr_Country, &r.cr_CityCityPart,
                               &r.cr_BandChannel, &r.cr_Description})
    *field = Show(*field);
  return r;
}

TQEVClientRec ClientRecShown(const TQEVClientRec& Rec) { return ClientRecTextsThrough(Rec, OutsideTextShown); }

UnicodeString StripClosingTagsMS(const UnicodeString& Text) {
  return ReplaceSubstring(Text, u"</MS>", u"", rfReplaceAll);
}

UnicodeString StripClosingTagsMT(const UnicodeString& Text) {
  // Again until none is left: dropping one closer may join the text around
  // it into another ("<</MT>/MT>").
  UnicodeString s = Text;
  for (;;) {
    UnicodeString t = ReplaceSubstring(s, u"</SMS>", u"", rfReplaceAll);
    t = ReplaceSubstring(t, u"</MTU>", u"", rfReplaceAll);
    t = ReplaceSubstring(t, u"</MT>", u"", rfReplaceAll);
    // Each pass that changes the text also shortens it, so the loop ends.
    if (t == s) return t;
    s = std::move(t);
  }
}

// Index must name an existing entry even when Count is 0, so any call on an empty array throws.
// The result is built aside and assigned only at the end, so Clients is left untouched on a throw.
// For example, with size 5, Index 3 and Count 2 succeed, but Count 3 throws.
void DeleteClients(TQEVClientsArray& Clients, int32_t Index, int32_t Count) {
  const int64_t length = static_cast<int64_t>(Clients.size());
  if (Index < 0 || Index >= length) throw Exception("Invalid index");
  if (Count < 0 || int64_t{Index} + Count > length) throw Exception("Invalid delete count");
  TQEVClientsArray rebuilt;
  rebuilt.reserve(static_cast<size_t>(length - Count));
  rebuilt.insert(rebuilt.end(), Clients.begin(), Clients.begin() + Index);
  rebuilt.insert(rebuilt.end(), Clients.begin() + Index + Count, Clients.end());
  Clients = std::move(rebuilt);
}

// Index may equal the size, which appends. Anything beyond that throws before Clients changes.
void InsertClient(TQEVClientsArray& Clients, const TQEVClientRec& Rec, int32_t Index) {
  if (Index < 0 || static_cast<size_t>(Index) > Clients.size()) throw Exception("Invalid index");
  TQEVClientsArray rebuilt;
  rebuilt.reserve(Clients.size() + 1);
  rebuilt.insert(rebuilt.end(), Clients.begin(), Clients.begin() + Index);
  rebuilt.push_back(Rec);
  rebuilt.insert(rebuilt.end(), Clients.begin() + Index, Clients.end());
  Clients = std::move(rebuilt);
}

void FillStringsWithNetworks(const TQEVNetworksArray& Networks, std::vector<UnicodeString>& Strings) {
  Strings.clear();
  for (const auto& n : Networks) Strings.push_back(n.nr_NetworkName);
}

// Unlike DeleteClients, bad arguments do nothing here and Count is cut at the end. For example,
// with size 4, Index 2 and Count 10 remove 2 entries.
void DeleteNetworks(TQEVNetworksArray& Networks, int32_t Index, int32_t Count) {
  const int32_t length = static_cast<int32_t>(Networks.size());
  if (length == 0 || Count < 1 || Index < 0 || Index >= length) return;
  Count = std::min(Count, length - Index);
  Networks.erase(Networks.begin() + Index, Networks.begin() + Index + Count);
}

// Compares after ASCII upper-casing both sides, returns the first match, and returns -1 when none
// matches.
int32_t FindNetworkIndex(const TQEVNetworksArray& Networks, const UnicodeString& Name) {
  const UnicodeString wanted = AsciiUpperCaseUnicode(Name);
  for (size_t i = 0; i < Networks.size(); ++i)
    if (AsciiUpperCaseUnicode(Networks[i].nr_NetworkName) == wanted) return static_cast<int32_t>(i);
  return -1;
}

// Zero or negative means the default of 10. Otherwise the value is held to 3..300.
int32_t ClampCheckServerInterval(int32_t Value) { return Value < 1 ? 10 : ClampRange(Value, 3, 300); }

// The unsigned cast turns negative values huge, so they clamp to 300000, not 3000: -1 gives
// 300000, while 0 gives 3000.
int32_t ClampServerReconnectInterval(int32_t Value) {
  const uint32_t v = static_cast<uint32_t>(Value);
  return static_cast<int32_t>(std::clamp<uint32_t>(v, 3000u, 300000u));
}

int32_t ClampActivityTimeout(int32_t Value) { return Value < 1 ? 8 : ClampRange(Value, 3, 30); }
int32_t ClampAudioDeadTimeout(int32_t Value) { return Value < 1 ? 5 : ClampRange(Value, 2, 10); }
int32_t ClampAudioDeadInterval(int32_t Value) { return Value < 1 ? 25 : ClampRange(Value, 10, 600); }
int32_t ClampCarrierTime(int32_t Value) { return Value < 1 ? 0 : std::min(Value, 5000); }
int32_t ClampDynamicPasswordLatency(int32_t Value) { return ClampRange(Value, 0, 60000); }

// Clamps the value, then rounds to the nearest multiple of 40. For example, 59 gives 40, 60 gives
// 80, and 5000 stays 5000.
int32_t ClampSkipShortTime(int32_t Value) {
  const int32_t v = ClampRange(Value, 0, 5000);
  return (v + 20) / 40 * 40;
}

int32_t ClampSquelchSettlingTime(int32_t Value) { return Value < 1 ? 1 : std::min(Value, 10000); }

// The unsigned cast makes any negative value exceed 1000, so negatives become 1000 as well.
int32_t ClampCtcssWakeTime(int32_t Value) {
  return static_cast<uint32_t>(Value) > 1000u ? 1000 : Value;
}

int32_t ClampPreCapturedTime(int32_t Value) { return ClampRange(Value, 0, 1000); }
// Only negatives take the default of 15. Zero is raised to 1 by the clamp.
int32_t ClampDtmfTimeout(int32_t Value) { return Value < 0 ? 15 : ClampRange(Value, 1, 60); }

int32_t ClampDtmfCommandReconnectInterval(int32_t Value) {
  return Value < 0 ? 2000 : ClampRange(Value, 500, 300000);
}

int32_t ClampHoursIntervalMinutes(int32_t Value) { return Value < 1 ? 60 : ClampRange(Value, 2, 1440); }

// Text that does not parse gives 60. Parsed values go through the clamp, so 0 gives 60 and 1 gives
// 2.
int32_t HoursIntervalFromText(const UnicodeString& Text) {
  int32_t v = 0;
  if (!TryStrToInt32W(TrimWhiteSpace(Text), v)) return 60;
  return ClampHoursIntervalMinutes(v);
}

int32_t ClampMaxRecordTime(int32_t Value) { return Value < 1 ? 3600 : ClampRange(Value, 60, 86400); }

}  // namespace qev
