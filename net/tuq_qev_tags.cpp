/*
 * Builds and scans the angle-bracket tags of the tagged fields, and cleans text for their values.
 * BuildTagA wraps a value in an opener and a closer. ScanTags walks a buffer of back-to-back
 * elements and records pointers into that buffer rather than copies; FindScannedTag then looks
 * those records up. The MakeTagValue and AccountTagValue functions strip control units and any
 * closer that could end a field early, cut to the field's length without splitting a surrogate
 * pair, and trim. The Ansi helpers fit text to a converter and a byte limit.
 */
#include "net/tuq_qev_tags.h"

#include <cstring>
#include <initializer_list>

#include "lib/tuq_codepages.h"
#include "lib/tuq_strutils.h"

namespace qev {

namespace {

// Control units are those below space, plus DEL; a tab counts as one here.
bool IsControlUnit(char16_t Ch) { return Ch < 0x20 || Ch == 0x7F; }

// Removes every closer, again and again: dropping one occurrence may join
// the text around it into a new one ("<</DS>/DS>").
UnicodeString StripClosers(const UnicodeString& Text, std::initializer_list<const char16_t*> Closers) {
  UnicodeString s = StripControlChars(Text);
  bool changed = true;
  // Stops only after a full pass finds no closer, so the result holds none; each removal shortens
  // the text, so the loop ends.
  while (changed) {
    changed = false;
    for (const char16_t* closer : Closers) {
      if (s.find(closer) == UnicodeString::npos) continue;
      s = ReplaceSubstring(s, closer, u"", rfReplaceAll);
      changed = true;
    }
  }
  return s;
}

// Blank or empty parts add no separator: (" City ", "") gives "City", and ("A", "B") with " - "
// gives "A - B".
UnicodeString JoinNonEmpty(const UnicodeString& A, const UnicodeString& B, const char16_t* Sep) {
  const UnicodeString a = TrimWhiteSpace(A);
  const UnicodeString b = TrimWhiteSpace(B);
  if (!a.empty() && !b.empty()) return a + Sep + b;
  return a.empty() ? b : a;
}

}  // namespace

AnsiString BuildTagA(const AnsiString& Tag, const AnsiString& Value) {
  // An empty tag gives an empty string rather than "<></>"; the value is inserted as it is.
  if (Tag.empty()) return AnsiString();
  AnsiString out;
  // Twice the tag, plus the value, plus the five characters '<', '>', '<', '/', '>'.
  out.reserve(2 * Tag.size() + Value.size() + 5);
  out += '<';
  out += Tag;
  out += '>';
  out += Value;
  out += "</";
  out += Tag;
  out += '>';
  return out;
}

AnsiString BuildCharTagA(const AnsiString& Tag, char Char) { return BuildTagA(Tag, AnsiString(1, Char)); }

// Returns the number of stored elements, 0 for an empty or null buffer, or -1 when anything but
// blanks and complete <tag>value</tag> elements appears. Past tscr_MaxElements, or with no array,
// elements are still checked but not stored, so the result stays at the stored count.
int32_t ScanTags(TTagScanCtlRecord& Ctl, const char* Buf, int32_t Len) {
  Ctl.tscr_SrcPtr = Buf;
  Ctl.tscr_SrcLen = Len;
  Ctl.tscr_FactElements = 0;
  if (Len < 1 || Buf == nullptr) return 0;
  const char* p = Buf;
  const char* const end = Buf + Len;
  for (;;) {
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    if (p == end) return Ctl.tscr_FactElements;
    // "<a></a>" is the shortest element at seven bytes; a closer where an opener should be is an
    // error.
    if (end - p < 7 || p[0] != '<' || p[1] == '/') return -1;
    const char* tag = p + 1;
    const char* q = tag;
    while (q < end && *q != '>') {
      // A tag name holds no blanks, so "<a b>x</a b>" fails.
      if (*q == ' ' || *q == '\t') return -1;
      ++q;
    }
    // Rejects an empty name "<>" and a '>' that ends the buffer.
    if (q == end || q == tag || q + 1 == end) return -1;
    const int32_t tagLen = static_cast<int32_t>(q - tag);
    const char* val = q + 1;
    const int32_t closerLen = tagLen + 3;
    const char* v = val;
    const char* closer = nullptr;
    // The value runs to the first closer with the same name: "<a>x</a>" gives the value "x".
    while (end - v >= closerLen) {
      if (v[0] == '<' && v[1] == '/' && std::memcmp(v + 2, tag, static_cast<size_t>(tagLen)) == 0 &&
          v[2 + tagLen] == '>') {
        closer = v;
        break;
      }
      ++v;
    }
    if (closer == nullptr) return -1;
    if (Ctl.tscr_FactElements < Ctl.tscr_MaxElements && Ctl.tscr_Array != nullptr) {
      TTagScanDataRecord& e = Ctl.tscr_Array[Ctl.tscr_FactElements];
      e.tsdr_TagPtr = tag;
      e.tsdr_ValPtr = val;
      e.tsdr_TagLen = tagLen;
      e.tsdr_ValLen = static_cast<int32_t>(closer - val);
      ++Ctl.tscr_FactElements;
    }
    // Scanning resumes right after the closer, so the next element may follow without a blank.
    p = closer + closerLen;
  }
}

// Matches the name's bytes exactly, case included, and returns the first of duplicate tags; the
// record points into the scanned buffer, so that buffer must still exist.
const TTagScanDataRecord* FindScannedTag(const TTagScanCtlRecord& Ctl, const char* Tag, int32_t TagLen) {
  for (int32_t i = 0; i < Ctl.tscr_FactElements; ++i) {
    const TTagScanDataRecord& e = Ctl.tscr_Array[i];
    if (e.tsdr_TagLen == TagLen && std::memcmp(e.tsdr_TagPtr, Tag, static_cast<size_t>(TagLen)) == 0) return &e;
  }
  return nullptr;
}

// Only a-z change; every other byte, including those of multi-byte characters, is left as it is.
void UpperCaseAsciiBuf(char* Buf, int32_t Len) {
  for (int32_t i = 0; i < Len; ++i)
    if (Buf[i] >= 'a' && Buf[i] <= 'z') Buf[i] = static_cast<char>(Buf[i] - 32);
}

UnicodeString StripControlChars(const UnicodeString& Text) {
  UnicodeString out;
  out.reserve(Text.size());
  for (const char16_t ch : Text)
    if (!IsControlUnit(ch)) out += ch;
  return out;
}

UnicodeString CutUnicode(const UnicodeString& Text, int32_t MaxLen) {
  if (MaxLen < 0) MaxLen = 0;
  if (Text.size() <= static_cast<size_t>(MaxLen)) return Text;
  size_t n = static_cast<size_t>(MaxLen);
  // A cut that would keep a high surrogate without its low half drops it too: MaxLen 3 on a text
  // whose third unit starts a pair keeps 2 units.
  if (n > 0 && Text[n - 1] >= 0xD800 && Text[n - 1] <= 0xDBFF) --n;
  return Text.substr(0, n);
}

UnicodeString TrimAndCut(const UnicodeString& Text, int32_t MaxLen) {
  // Trims before the cut so leading blanks take no length, and after it so the cut leaves no
  // trailing blank.
  return TrimWhiteSpace(CutUnicode(TrimWhiteSpace(Text), MaxLen));
}

// Each field drops its own closer and </U8TF>; EA and NT also drop their U-suffixed closers. A
// field outside the switch only loses control units.
UnicodeString StripFieldClosers(TQEVLoginField Field, const UnicodeString& Text) {
  switch (Field) {
    case qlf_DS: return StripClosers(Text, {u"</DS>", u"</U8TF>"});
    case qlf_PW: return StripClosers(Text, {u"</PW>", u"</U8TF>"});
    case qlf_BC: return StripClosers(Text, {u"</BC>", u"</U8TF>"});
    case qlf_CT: return StripClosers(Text, {u"</CT>", u"</U8TF>"});
    case qlf_EA: return StripClosers(Text, {u"</EAU>", u"</EA>", u"</U8TF>"});
    case qlf_ON: return StripClosers(Text, {u"</ON>", u"</U8TF>"});
    case qlf_NN: return StripClosers(Text, {u"</NN>", u"</U8TF>"});
    case qlf_NT: return StripClosers(Text, {u"</NTU>", u"</NT>", u"</U8TF>"});
  }
  return StripControlChars(Text);
}

UnicodeString MakeTagValueDS(const UnicodeString& Text) {
  return TrimWhiteSpace(CutUnicode(StripFieldClosers(qlf_DS, Text), 70));
}

// The password is neither cut nor trimmed, so its blanks and length are kept.
UnicodeString MakeTagValuePW(const UnicodeString& Text) { return StripFieldClosers(qlf_PW, Text); }

UnicodeString MakeTagValueBC(const UnicodeString& Text) {
  return TrimWhiteSpace(CutUnicode(StripFieldClosers(qlf_BC, Text), 36));
}

UnicodeString MakeTagValueCT(const UnicodeString& City, const UnicodeString& CityPart) {
  // City and part are trimmed, joined with " - ", stripped, cut to 64 units and trimmed again.
  return TrimWhiteSpace(CutUnicode(StripFieldClosers(qlf_CT, JoinNonEmpty(City, CityPart, u" - ")), 64));
}

UnicodeString MakeTagValueEA(const UnicodeString& Text) {
  return TrimWhiteSpace(CutUnicode(StripFieldClosers(qlf_EA, Text), 64));
}

UnicodeString MakeTagValueEAWhole(const UnicodeString& Text) {
  // Works like MakeTagValueEA but without the 64-unit cut.
  return TrimWhiteSpace(StripClosers(Text, {u"</EAU>", u"</EA>", u"</U8TF>"}));
}

UnicodeString MakeTagValueON(const UnicodeString& Callsign, const UnicodeString& OperatorName) {
  // Not cut or trimmed after stripping; JoinNonEmpty has already trimmed each part.
  return StripFieldClosers(qlf_ON, JoinNonEmpty(Callsign, OperatorName, u", "));
}

UnicodeString MakeTagValueNN(const UnicodeString& Text) {
  return TrimWhiteSpace(CutUnicode(StripFieldClosers(qlf_NN, Text), 64));
}

UnicodeString MakeTagValueNT(const UnicodeString& Text) {
  return TrimWhiteSpace(CutUnicode(StripFieldClosers(qlf_NT, Text), 32));
}

UnicodeString AccountTagValueDS(const TQEVAccount& Account) { return MakeTagValueDS(Account.acc_Description); }
UnicodeString AccountTagValuePW(const TQEVAccount& Account) { return MakeTagValuePW(Account.acc_PasswordStatic); }

UnicodeString AccountTagValueBC(const TQEVAccount& Account) {
  switch (Account.acc_ClientType) {
    case clt_CROSSLINK:
      return u"Crosslink";
    case clt_PC:
      return u"PC Only";
    case clt_GATEWAY: {
      UnicodeString v = MakeTagValueBC(Account.acc_BandChannel);
      // A gateway's band text that equals another client type's fixed value is replaced, so it
      // never reads as that type.
      if (v == u"Crosslink" || v == u"PC Only") v = u"000.000FM #00";
      return v;
    }
  }
  // Reached for any acc_ClientType outside the three cases.
  throw Exception("Unknown Account.ClientType");
}

UnicodeString AccountTagValueCT(const TQEVAccount& Account) {
  return MakeTagValueCT(Account.acc_City, Account.acc_CityPart);
}
UnicodeString AccountTagValueEA(const TQEVAccount& Account) { return MakeTagValueEA(Account.acc_EMailAddress); }
UnicodeString AccountTagValueON(const TQEVAccount& Account) {
  return MakeTagValueON(Account.acc_Callsign, Account.acc_OperatorName);
}
UnicodeString AccountTagValueNN(const TQEVAccount& Account) { return MakeTagValueNN(Account.acc_Country); }

UnicodeString TextForConverter(const TAnsiUnicodeConverter& Converter, const UnicodeString& Text) {
  // With a binary converter, every unit above 0xFF becomes '?'; any other converter gets the text
  // unchanged.
  if (!Converter.IsBin()) return Text;
  UnicodeString s = Text;
  for (char16_t& ch : s)
    if (ch > 0xFF) ch = u'?';
  return s;
}

AnsiString UnicodeToAnsiMaxBytes(TAnsiUnicodeConverter& Converter, int32_t MaxBytes, const UnicodeString& Text) {
  if (MaxBytes < 1) return AnsiString();
  // Every character takes at least one byte (a pair at least one), so
  // nothing past 2 x MaxBytes units can ever fit.
  UnicodeString s = CutUnicode(TextForConverter(Converter, Text), 2 * MaxBytes);
  AnsiString out = Converter.UnicodeToAnsi(s);
  // Drops trailing units one at a time, a surrogate pair as one, and converts again until the
  // bytes fit. For example, MaxBytes 3 with 2 bytes per character: the text is cut to 6 units (12
  // bytes), and the loop ends at 1 character (2 bytes).
  while (out.size() > static_cast<size_t>(MaxBytes) && !s.empty()) {
    size_t n = s.size() - 1;
    if (n > 0 && s[n] >= 0xDC00 && s[n] <= 0xDFFF && s[n - 1] >= 0xD800 && s[n - 1] <= 0xDBFF) --n;
    s.resize(n);
    out = Converter.UnicodeToAnsi(s);
  }
  return out;
}

AnsiString RemoveAnsiControlChars(const UnicodeString& Text, TAnsiUnicodeConverter& Converter) {
  UnicodeString kept;
  kept.reserve(Text.size());
  for (const char16_t ch : Text)
    if (ch == u'\t' || ch >= 32) kept += ch;
  return Converter.UnicodeToAnsi(TextForConverter(Converter, kept));
}

}  // namespace qev
