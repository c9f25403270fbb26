/*
 * Implements locale-free text helpers over byte strings and UTF-16 strings: ASCII tests and case
 * maps, low-byte narrowing and zero-extending widening, memory searches and comparisons, trims,
 * substring replacement and field splitting. Shared templates serve both the AnsiString and
 * UnicodeString forms. The escaped-field functions share one scanner, so counting and extraction
 * agree on where fields break. Positions handed back are 1-based with 0 for not found, and a null
 * buffer or a non-positive length is treated as empty.
 */
#include "lib/tuq_strutils.h"

#include <algorithm>
#include <cstring>

namespace qev {

namespace {

bool AllBelow0x80(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] >= 0x80) return false;
  return true;
}

template <class Str>
Str MapAscii(const Str& S, bool upper) {
  Str r(S);
  for (auto& c : r) {
    if (upper) {
      // 32 is the gap between the ASCII cases: 'a' (97) - 32 = 'A' (65); every other unit is left
      // as it is.
      if (c >= 'a' && c <= 'z') c = static_cast<typename Str::value_type>(c - 32);
    } else {
      if (c >= 'A' && c <= 'Z') c = static_cast<typename Str::value_type>(c + 32);
    }
  }
  return r;
}

template <class Str>
bool ExtractFieldT(const Str& S, typename Str::value_type Sep, int32_t Index, Str& Field) {
  // Cleared first, so a false result always leaves Field empty.
  Field.clear();
  if (S.empty() || Index < 1) return false;
  size_t start = 0;
  // Skips Index-1 separators: for "a,b,c" and Index 3, start ends at 4 and Field is "c"; Index 4
  // fails on the third search and returns false. For "a,,c" and Index 2, Field is empty but the
  // result is true.
  for (int32_t n = 1; n < Index; ++n) {
    const size_t p = S.find(Sep, start);
    if (p == Str::npos) return false;
    start = p + 1;
  }
  const size_t end = S.find(Sep, start);
  Field = S.substr(start, end == Str::npos ? Str::npos : end - start);
  return true;
}

template <class Str>
int32_t CountFieldsT(const Str& S, typename Str::value_type Sep) {
  if (S.empty()) return 0;
  // Separators plus one, so a trailing separator adds an empty field: "a,b," counts 3.
  return static_cast<int32_t>(std::count(S.begin(), S.end(), Sep)) + 1;
}

// Walks S field by field honouring escapes; calls onUnit(field, text) for each
// kept piece of text and returns the number of fields.
template <class F>
int32_t ScanEscaped(const UnicodeString& S, char16_t Sep, char16_t Esc, F&& onPiece) {
  // Starts at 1, so an empty S counts one field here while CountFieldsW counts 0 for it.
  int32_t field = 1;
  const size_t n = S.size();
  for (size_t i = 0; i < n; ++i) {
    const char16_t c = S[i];
    if (c == Esc) {
      // The escape and the unit after it go to the field as one 2-unit piece and the index skips
      // past both, so an escaped Sep never splits. A lone escape at the very end is dropped.
      // Example: "a\,b,c" with Esc '\' and Sep ',' gives field 1 "a\,b", field 2 "c" and a count
      // of 2.
      if (i + 1 < n) {
        onPiece(field, &S[i], 2);
        ++i;
      }
    } else if (c == Sep) {
      ++field;
    } else {
      onPiece(field, &S[i], 1);
    }
  }
  return field;
}

}  // namespace

bool IsAsciiAnsi(const AnsiString& S) { return IsAsciiBuffer(S.data(), static_cast<int32_t>(S.size())); }
bool IsAsciiRaw(const RawByteString& S) { return IsAsciiBuffer(S.data(), static_cast<int32_t>(S.size())); }

bool IsAsciiBuffer(const void* Buf, int32_t Len) {
  // A null Buf is also reported as ASCII.
  if (Len < 1 || !Buf) return true;
  return AllBelow0x80(static_cast<const uint8_t*>(Buf), static_cast<size_t>(Len));
}

bool IsUnicodeBelow0402(const UnicodeString& S) {
  return std::all_of(S.begin(), S.end(), [](char16_t c) { return c < 0x0402; });
}

AnsiString AsciiLowerCaseAnsi(const AnsiString& S) { return MapAscii(S, false); }
AnsiString AsciiUpperCaseAnsi(const AnsiString& S) { return MapAscii(S, true); }
UnicodeString AsciiLowerCaseUnicode(const UnicodeString& S) { return MapAscii(S, false); }
UnicodeString AsciiUpperCaseUnicode(const UnicodeString& S) { return MapAscii(S, true); }

AnsiString NarrowUnicodeToAnsi(const UnicodeString& S) {
  AnsiString r(S.size(), '\0');
  // Each unit keeps only its low byte, so 0x0141 becomes 0x41.
  NarrowCopyBuffer(r.data(), S.data(), static_cast<int32_t>(S.size()));
  return r;
}

char* NarrowCopyBuffer(char* Dst, const char16_t* Src, int32_t Count) {
  // Returns the position just past the last written byte, so copies can be chained.
  for (int32_t i = 0; i < Count; ++i) *Dst++ = static_cast<char>(Src[i] & 0xFF);
  return Dst;
}

UnicodeString WidenAnsiToUnicode(const AnsiString& S) {
  return WidenBufferToUnicode(S.data(), static_cast<int32_t>(S.size()));
}
UnicodeString WidenRawToUnicode(const RawByteString& S) {
  return WidenBufferToUnicode(S.data(), static_cast<int32_t>(S.size()));
}

UnicodeString WidenBufferToUnicode(const void* Buf, int32_t Len) {
  if (Len < 1 || !Buf) return UnicodeString();
  UnicodeString r(static_cast<size_t>(Len), u'\0');
  WidenCopyBuffer(r.data(), Buf, Len);
  return r;
}

char16_t* WidenCopyBuffer(char16_t* Dst, const void* Src, int32_t Count) {
  const auto* s = static_cast<const uint8_t*>(Src);
  for (int32_t i = 0; i < Count; ++i) *Dst++ = s[i];
  return Dst;
}

const uint8_t* FindByteInBuffer(uint8_t Byte, const void* Buf, int32_t Len) {
  if (Len < 1 || !Buf) return nullptr;
  return static_cast<const uint8_t*>(std::memchr(Buf, Byte, static_cast<size_t>(Len)));
}

const uint8_t* FindLineFeed(const void* Buf, int32_t Len) { return FindByteInBuffer(10, Buf, Len); }

const char16_t* FindWideCharInBuffer(const char16_t* Buf, char16_t Ch, int32_t Len) {
  if (Len < 1 || !Buf) return nullptr;
  const char16_t* end = Buf + Len;
  const char16_t* p = std::find(Buf, end, Ch);
  // std::find gives end on a miss, which is turned into nullptr.
  return p == end ? nullptr : p;
}

const char16_t* FindWideCharInBuffer(char16_t Ch, const char16_t* Buf, int32_t Len) {
  // Same search with the arguments in the other order.
  return FindWideCharInBuffer(Buf, Ch, Len);
}

const char16_t* FindWideCharZ(const char16_t* S, char16_t Ch) {
  if (!S || Ch == 0) return nullptr;
  for (; *S; ++S)
    if (*S == Ch) return S;
  return nullptr;
}

int32_t CountByteInBuffer(const void* Buf, int32_t Len, uint8_t Byte) {
  if (Len < 1 || !Buf) return 0;
  const auto* p = static_cast<const uint8_t*>(Buf);
  return static_cast<int32_t>(std::count(p, p + Len, Byte));
}

int32_t CountWideCharInBuffer(const char16_t* Buf, int32_t Len, char16_t Ch) {
  if (Len < 1 || !Buf) return 0;
  return static_cast<int32_t>(std::count(Buf, Buf + Len, Ch));
}

int32_t CompareBytes(const void* P1, const void* P2, int32_t Len) {
  // The same pointer compares equal without reading any memory.
  if (Len < 1 || P1 == P2) return 0;
  const int r = std::memcmp(P1, P2, static_cast<size_t>(Len));
  // memcmp's result is reduced to its sign.
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int32_t CompareBytesLen(const void* P1, int32_t Len1, const void* P2, int32_t Len2) {
  // Negative lengths count as 0, and a zero length never touches its pointer. Example: "abc"
  // against "ab" is equal over the common 2 bytes, then the longer one gives 1.
  if (Len1 < 0) Len1 = 0;
  if (Len2 < 0) Len2 = 0;
  if (Len1 > 0 && Len2 > 0) {
    const int32_t r = CompareBytes(P1, P2, std::min(Len1, Len2));
    if (r != 0) return r;
  }
  return Len1 < Len2 ? -1 : (Len1 > Len2 ? 1 : 0);
}

UnicodeString CollapseDoubleSpaces(const UnicodeString& S) {
  UnicodeString r;
  r.reserve(S.size());
  for (size_t i = 0; i < S.size(); ++i) {
    // Keeps only the first space of a run: "a   b" becomes "a b". Only U+0020 is collapsed, not
    // other white space.
    if (S[i] == u' ' && i > 0 && S[i - 1] == u' ') continue;
    r.push_back(S[i]);
  }
  return r;
}

int32_t PosOfChar(char16_t Ch, const UnicodeString& S) {
  const size_t p = S.find(Ch);
  // Turns the 0-based find into a 1-based position: 'c' in "abc" is found at 2 and reported as 3.
  return p == UnicodeString::npos ? 0 : static_cast<int32_t>(p) + 1;
}

int32_t PosOfSubstring(const UnicodeString& Pattern, const UnicodeString& S) {
  // An empty pattern gives 0, not 1.
  if (Pattern.empty() || S.empty()) return 0;
  const size_t p = S.find(Pattern);
  return p == UnicodeString::npos ? 0 : static_cast<int32_t>(p) + 1;
}

UnicodeString ReplaceSubstring(const UnicodeString& Source, const UnicodeString& Find,
                               const UnicodeString& Replacement, uint32_t Flags) {
  // An empty Find would match again at every position, so the text is returned unchanged.
  if (Source.empty() || Find.empty()) return Source;
  UnicodeString r;
  size_t from = 0;
  for (;;) {
    const size_t p = Source.find(Find, from);
    if (p == UnicodeString::npos) break;
    r.append(Source, from, p - from);
    r.append(Replacement);
    // The search resumes after the replaced text, so Replacement is never rescanned: with every
    // occurrence replaced, "aa" with "a"->"aa" gives "aaaa".
    from = p + Find.size();
    if (!(Flags & rfReplaceAll)) break;
  }
  r.append(Source, from, UnicodeString::npos);
  return r;
}

int32_t CountWordChars(const UnicodeString& S) {
  int32_t n = 0;
  for (const char16_t c : S) {
    if ((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') ||
        (c >= 0x0402 && c != 0x3000))
      ++n;
  }
  return n;
}

UnicodeString TrimWhiteSpace(const UnicodeString& S) {
  size_t b = 0, e = S.size();
  while (b < e && IsWhiteSpaceChar(S[b])) ++b;
  while (e > b && IsWhiteSpaceChar(S[e - 1])) --e;
  if (b == 0 && e == S.size()) return S;
  return S.substr(b, e - b);
}

UnicodeString TrimWhiteSpaceRight(const UnicodeString& S) {
  size_t e = S.size();
  while (e > 0 && IsWhiteSpaceChar(S[e - 1])) --e;
  return e == S.size() ? S : S.substr(0, e);
}

UnicodeString TrimWhiteSpaceLeft(const UnicodeString& S) {
  size_t b = 0;
  while (b < S.size() && IsWhiteSpaceChar(S[b])) ++b;
  return b == 0 ? S : S.substr(b);
}

bool ExtractFieldA(const AnsiString& S, char Sep, int32_t Index, AnsiString& Field) {
  return ExtractFieldT(S, Sep, Index, Field);
}
bool ExtractFieldW(const UnicodeString& S, char16_t Sep, int32_t Index, UnicodeString& Field) {
  return ExtractFieldT(S, Sep, Index, Field);
}
int32_t CountFieldsA(const AnsiString& S, char Sep) { return CountFieldsT(S, Sep); }
int32_t CountFieldsW(const UnicodeString& S, char16_t Sep) { return CountFieldsT(S, Sep); }

bool ExtractEscapedField(const UnicodeString& S, char16_t Sep, char16_t Esc, UnicodeString& Field, int32_t Index) {
  Field.clear();
  if (Index < 1) return false;
  // Only pieces of the requested field are appended, with their escapes kept.
  const int32_t count = ScanEscaped(S, Sep, Esc, [&](int32_t field, const char16_t* p, size_t n) {
    if (field == Index) Field.append(p, n);
  });
  // An Index beyond the counted fields gives false. A field that exists but is empty gives true
  // with an empty Field.
  return Index <= count;
}

int32_t CountEscapedFields(const UnicodeString& S, char16_t Sep, char16_t Esc) {
  return ScanEscaped(S, Sep, Esc, [](int32_t, const char16_t*, size_t) {});
}

UnicodeString RemoveEscapeChars(const UnicodeString& S, char16_t Esc) {
  UnicodeString r;
  r.reserve(S.size());
  for (size_t i = 0; i < S.size(); ++i) {
    if (S[i] == Esc) {
      // The escape is dropped and the unit after it is kept whatever it is, so a doubled escape
      // leaves one. A trailing lone escape disappears.
      if (i + 1 < S.size()) r.push_back(S[++i]);
    } else {
      r.push_back(S[i]);
    }
  }
  return r;
}

AnsiString AnsiRightStr(const AnsiString& S, int32_t N) {
  if (N < 1) return AnsiString();
  // When N is at least the length, the whole string is returned.
  if (static_cast<size_t>(N) >= S.size()) return S;
  return S.substr(S.size() - static_cast<size_t>(N));
}

UnicodeString CopyFromIndex(const UnicodeString& S, int32_t Index) {
  // Index is 1-based: "hello" from 2 gives "ello", from 5 gives "o", and from 6 gives an empty
  // string. Below 1 gives the whole string.
  if (Index < 1) return S;
  if (static_cast<size_t>(Index) > S.size()) return UnicodeString();
  return S.substr(static_cast<size_t>(Index) - 1);
}

}  // namespace qev
