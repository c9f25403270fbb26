/*
 * Converts between numbers, text and bytes: strict decimal and hex parsers, fixed-width and
 * right-aligned decimal writers, trimming, UTF-8 and UTF-16 conversion, hex to bytes and streams,
 * and dates and times held as TDateTime. Every signed parser of every width runs through one
 * template. The UTF-8 pair can carry undecodable bytes through UTF-16 as units U+DC80..U+DCFF and
 * turn them back into bytes. Dates go through a day count from the Unix epoch shifted by
 * UnixDateDelta.
 */
#include "lib/tuq_convert.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <type_traits>
#include <time.h>

#include "lib/tuq_bytenames.h"
#include "lib/tuq_drawnchars.h"
#include "lib/tuq_strutils.h"

namespace qev {

namespace {

// A null pointer counts as empty, so the C-string parsers fail on null through the empty-input
// rule.
template <class Ch>
size_t ZLength(const Ch* S) {
  size_t n = 0;
  if (S)
    while (S[n]) ++n;
  return n;
}

inline bool IsDigitUnit(uint32_t c) { return c >= '0' && c <= '9'; }

// The strict signed parser shared by every width of text and number.
template <class Int, class Ch>
bool TryParseSigned(const Ch* p, size_t n, Int& Value) {
  using U = std::make_unsigned_t<Int>;
  const Ch* end = p + n;
  // Widens through the unsigned type of Ch, so a char byte of 0x80 or above is neither blank nor
  // digit.
  auto unit = [](Ch c) { return static_cast<uint32_t>(static_cast<std::make_unsigned_t<Ch>>(c)); };
  while (p < end && unit(*p) < 33) ++p;
  // Empty and all-blank input fails here and sign-only input just below; blanks are skipped only
  // in front, so a trailing or inner blank fails the digit check.
  if (p == end) return false;
  bool negative = false;
  if (*p == Ch('+') || *p == Ch('-')) {
    negative = *p == Ch('-');
    ++p;
  }
  if (p == end) return false;
  // A negative result may reach one past the maximum: for int32_t the limit is 2147483648 with a
  // minus and 2147483647 without.
  const U limit = negative ? U(U(std::numeric_limits<Int>::max()) + 1u) : U(std::numeric_limits<Int>::max());
  U acc = 0;
  for (; p < end; ++p) {
    const uint32_t c = unit(*p);
    if (!IsDigitUnit(c)) return false;
    const U d = c - '0';
    // Exact overflow test before multiplying: on 2147483648 for int32_t the last step compares acc
    // 214748364 against (2147483647-8)/10 = 214748363 and fails, while with a minus it compares
    // against 214748364 and passes.
    if (acc > (limit - d) / 10u) return false;
    acc = acc * 10u + d;
  }
  Value = negative ? static_cast<Int>(U(0) - acc) : static_cast<Int>(acc);
  return true;
}

// Writes exactly N digits right to left and no terminator: the sign is dropped and higher digits
// are lost, so 7 with N=3 gives 007 and 12345 with N=2 gives 45.
template <class Ch>
Ch* PutFixedDigits(Ch* Dst, int64_t Value, int32_t N) {
  if (N < 1) return Dst;
  uint64_t v = Value < 0 ? uint64_t(0) - static_cast<uint64_t>(Value) : static_cast<uint64_t>(Value);
  for (int32_t i = N - 1; i >= 0; --i) {
    Dst[i] = static_cast<Ch>('0' + v % 10u);
    v /= 10u;
  }
  return Dst + N;
}

// The 32-bit and the 64-bit writers name a buffer that is too small each their own way.
template <class Ch, class TInt>
Ch* IntToDecBuf(TInt Value, Ch* Buf, int32_t& Size) {
  char text[DecBufSize];
  const auto res = std::to_chars(text, text + sizeof text, Value);
  const int32_t len = static_cast<int32_t>(res.ptr - text);
  // Buf must hold the digits plus a terminator; a null Buf throws the same way.
  if (!Buf || Size < len + 1) {
    throw Exception(sizeof(TInt) == sizeof(int32_t) ? "Buffer too small" : "Buffer length too short");
  }
  // Right-aligns the digits before a terminator in the last slot: with Size 12 and Value -45, the
  // text goes to Buf[8..10], Buf[11] is 0, Size becomes 3 and Buf+8 is returned.
  Ch* const first = Buf + (Size - 1 - len);
  for (int32_t i = 0; i < len; ++i) first[i] = static_cast<Ch>(text[i]);
  Buf[Size - 1] = 0;
  Size = len;
  return first;
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

[[noreturn]] void RaiseHexCharacter() { throw EInvalidHexCharacterError("Invalid HEX character"); }
[[noreturn]] void RaiseHexLength() { throw EInvalidHexLengthError("Invalid HEX length"); }

void WriteBytes(std::ostream& Stream, const uint8_t* p, size_t n) {
  Stream.write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(n));
}

// Days from 1970-01-01 of a proleptic Gregorian date and back.
int64_t DaysFromCivil(int64_t y, int32_t m, int32_t d) {
  // Counts years from March so the leap day is the last day of its year; January and February
  // belong to the year before.
  y -= m <= 2;
  // Floor division, so years before 0 land in the right 400-year era of 146097 days.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Subtracting 719468 makes the day named in the comment above come out as 0.
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int32_t& y, int32_t& m, int32_t& d) {
  z += 719468;
  // Inverse of DaysFromCivil: the origin moves back by 719468 and the era is floored so negative
  // counts work.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int32_t>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts months from March, so 10 and 11 are January and February, which is why the year
  // gains one when m <= 2.
  m = static_cast<int32_t>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int32_t>(yoe + era * 400 + (m <= 2));
}

bool IsLeapYear(int32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Dashed gives YYYY-MM-DD HH:MM:SS, otherwise YYYYMMDDHHMMSS; withMs appends three millisecond
// digits with no separator.
template <class Ch>
void PutDateTime(Ch* p, TDateTime DT, bool dashed, bool withMs) {
  int32_t y, mo, d, h, mi, s, ms;
  DecodeDateTime(DT, y, mo, d, h, mi, s, ms);
  p = PutFixedDigits(p, y, 4);
  if (dashed) *p++ = Ch('-');
  p = PutFixedDigits(p, mo, 2);
  if (dashed) *p++ = Ch('-');
  p = PutFixedDigits(p, d, 2);
  if (dashed) *p++ = Ch(' ');
  p = PutFixedDigits(p, h, 2);
  if (dashed) *p++ = Ch(':');
  p = PutFixedDigits(p, mi, 2);
  if (dashed) *p++ = Ch(':');
  p = PutFixedDigits(p, s, 2);
  if (withMs) PutFixedDigits(p, ms, 3);
}

template <class Str>
Str FormatDateTime(TDateTime DT, bool dashed, bool withMs) {
  // Sized to what PutDateTime writes: 19 units dashed, 17 compact with milliseconds, 14 compact; a
  // year above 9999 keeps only its last four digits.
  Str r(dashed ? 19 : (withMs ? 17 : 14), typename Str::value_type('0'));
  PutDateTime(r.data(), DT, dashed, withMs);
  return r;
}

}  // namespace

// ---- Decimal writers ----

char* PutFixedDigitsA(char* Dst, int64_t Value, int32_t N) { return PutFixedDigits(Dst, Value, N); }
char16_t* PutFixedDigitsW(char16_t* Dst, int64_t Value, int32_t N) { return PutFixedDigits(Dst, Value, N); }

UnicodeString IntToFixedDigitsStr(int64_t Value, int32_t N) {
  if (N < 1) return UnicodeString();
  UnicodeString r(static_cast<size_t>(N), u'0');
  PutFixedDigits(r.data(), Value, N);
  return r;
}

char* Int32ToDecBufA(int32_t Value, char* Buf, int32_t& Size) { return IntToDecBuf(Value, Buf, Size); }
char16_t* Int32ToDecBufW(int32_t Value, char16_t* Buf, int32_t& Size) { return IntToDecBuf(Value, Buf, Size); }

UnicodeString IntToUnicodeStr(int64_t Value) {
  char16_t buf[DecBufSize];
  int32_t size = DecBufSize;
  const char16_t* p = Int64ToDecBufW(buf, size, Value);
  return UnicodeString(p, static_cast<size_t>(size));
}

AnsiString IntToAnsiStr(int64_t Value) {
  char buf[DecBufSize];
  int32_t size = DecBufSize;
  const char* p = Int64ToDecBufA(buf, size, Value);
  return AnsiString(p, static_cast<size_t>(size));
}
char* Int64ToDecBufA(char* Buf, int32_t& Size, int64_t Value) { return IntToDecBuf(Value, Buf, Size); }
char16_t* Int64ToDecBufW(char16_t* Buf, int32_t& Size, int64_t Value) { return IntToDecBuf(Value, Buf, Size); }

// ---- Parsers ----

bool TryStrToInt32A(const char* S, int32_t& Value) { return TryParseSigned(S, ZLength(S), Value); }
bool TryStrToInt32W(const char16_t* S, int32_t& Value) { return TryParseSigned(S, ZLength(S), Value); }
bool TryStrToInt64W(const char16_t* S, int64_t& Value) { return TryParseSigned(S, ZLength(S), Value); }

// Parses exactly Len units, no terminator needed; a null Buf or Len below 1 fails.
bool TryBufToInt32A(const char* Buf, int32_t Len, int32_t& Value) {
  return Len > 0 && Buf && TryParseSigned(Buf, static_cast<size_t>(Len), Value);
}
bool TryBufToInt64A(const char* Buf, int32_t Len, int64_t& Value) {
  return Len > 0 && Buf && TryParseSigned(Buf, static_cast<size_t>(Len), Value);
}

bool TryStrToInt32A(const AnsiString& S, int32_t& Value) { return TryParseSigned(S.data(), S.size(), Value); }
bool TryStrToInt32W(const UnicodeString& S, int32_t& Value) { return TryParseSigned(S.data(), S.size(), Value); }
bool TryStrToInt64W(const UnicodeString& S, int64_t& Value) { return TryParseSigned(S.data(), S.size(), Value); }

// Digits only, no blanks or sign: any other byte or a value above 4294967295 throws; returns the
// end of the digits, or Buf with Value 0 when Len is below 1.
const char* DigitsBufToUInt32A(const char* Buf, int32_t Len, uint32_t& Value) {
  uint32_t acc = 0;
  for (int32_t i = 0; i < Len; ++i) {
    const auto c = static_cast<uint8_t>(Buf[i]);
    if (!IsDigitUnit(c)) throw EConvertError("Not digit character");
    const uint32_t d = c - '0';
    if (acc > (std::numeric_limits<uint32_t>::max() - d) / 10u) throw EConvertError("Number too large");
    acc = acc * 10u + d;
  }
  Value = acc;
  return Len > 0 ? Buf + Len : Buf;
}

bool TryStrToBool(const UnicodeString& Text, bool& Value) {
  int64_t number = 0;
  // Any integer the strict parser accepts counts, nonzero as true, so -3 is true and 0 false.
  if (TryStrToInt64W(Text, number)) {
    Value = number != 0;
    return true;
  }
  // Words match whole against the upper-cased text, so yes and Y pass while yess fails.
  const UnicodeString up = AsciiUpperCaseUnicode(Text);
  for (const char16_t* word : {u"TRUE", u"YES", u"ON", u"T", u"Y"}) {
    if (up == word) {
      Value = true;
      return true;
    }
  }
  for (const char16_t* word : {u"FALSE", u"NO", u"OFF", u"F", u"N"}) {
    if (up == word) {
      Value = false;
      return true;
    }
  }
  return false;
}

// ---- Byte and range helpers ----

bool HasControlChars(const void* Buf, int32_t Len) {
  // Control means a byte below 32 other than tab; 127 does not count.
  if (Len < 1 || !Buf) return false;
  const auto* p = static_cast<const uint8_t*>(Buf);
  for (int32_t i = 0; i < Len; ++i)
    if (p[i] < 32 && p[i] != 9) return true;
  return false;
}

bool IsBufferNonZero(const void* Buf, int32_t Len) {
  if (Len < 1 || !Buf) return false;
  const auto* p = static_cast<const uint8_t*>(Buf);
  for (int32_t i = 0; i < Len; ++i)
    if (p[i]) return true;
  return false;
}

// Trimming only shortens, so an unchanged length means nothing was cut and S itself is returned.
AnsiString TrimAnsi(const AnsiString& S) {
  const char* p = S.data();
  int32_t len = static_cast<int32_t>(S.size());
  TrimBufferRange(p, len);
  if (len == static_cast<int32_t>(S.size())) return S;
  return AnsiString(p, static_cast<size_t>(len));
}

UnicodeString TrimLeftW(const UnicodeString& S) {
  size_t b = 0;
  while (b < S.size() && S[b] < 33) ++b;
  return b == 0 ? S : S.substr(b);
}

// Moves Ptr past leading bytes up to 32 and shortens Len past trailing ones; bytes 0x80 and above
// stay since each is read unsigned.
int32_t TrimBufferRange(const char*& Ptr, int32_t& Len) {
  TrimLeftBufferRange(Ptr, Len);
  while (Len > 0 && static_cast<uint8_t>(Ptr[Len - 1]) <= 32) --Len;
  return Len;
}

int32_t TrimLeftBufferRange(const char*& Ptr, int32_t& Len) {
  if (Len < 1) {
    Len = 0;
    return 0;
  }
  while (Len > 0 && static_cast<uint8_t>(*Ptr) <= 32) {
    ++Ptr;
    --Len;
  }
  return Len;
}

AnsiString CStrToAnsiStr(const char* P) { return P ? AnsiString(P) : AnsiString(); }

// ---- UTF-8 ----

namespace {

// The UTF-8 decoder of both forms: each ill-formed piece becomes U+FFFD, or
// with aEscape each of its bytes its own unit U+DC80..U+DCFF.
UnicodeString DecodeUtf8(const void* Buf, size_t Len, bool aEscape) {
  UnicodeString r;
  if (Len < 1 || !Buf) return r;
  const auto* s = static_cast<const uint8_t*>(Buf);
  const size_t n = Len;
  // Each input byte yields at most one unit (a 4-byte sequence gives a pair), so n units suffice.
  r.reserve(n);
  size_t i = 0;
  while (i < n) {
    const uint8_t b = s[i];
    const size_t start = i;
    if (b < 0x80) {
      r.push_back(b);
      ++i;
      continue;
    }
    int need;
    uint32_t cp;
    uint8_t lo = 0x80, hi = 0xBF;  // range of the next continuation byte
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      cp = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;   // no overlong forms
      if (b == 0xED) hi = 0x9F;   // no encoded surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      cp = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;   // nothing above U+10FFFF
    } else {
      // Reached for C0, C1, F5..FF and a stray continuation byte: each is an ill-formed piece of
      // one byte.
      r.push_back(aEscape ? static_cast<char16_t>(kByteEscapeBase + b) : char16_t(0xFFFD));
      ++i;
      continue;
    }
    ++i;
    bool ok = true;
    for (int k = 0; k < need; ++k) {
      // With E2 82 41 the 41 fails: one U+FFFD (or escaped units for E2 and 82) stands for E2 82,
      // and 41 is decoded next as A.
      if (i >= n || s[i] < lo || s[i] > hi) {
        ok = false;  // the maximal ill-formed piece ends here; resume at this byte
        break;
      }
      cp = (cp << 6) | (s[i] & 0x3F);
      ++i;
      lo = 0x80;
      hi = 0xBF;
    }
    if (!ok) {
      if (aEscape) {
        for (size_t k = start; k < i; ++k) r.push_back(static_cast<char16_t>(kByteEscapeBase + s[k]));
      } else {
        r.push_back(0xFFFD);
      }
    } else if (cp >= 0x10000) {
      // U+1F600 minus 0x10000 is 0xF600, giving the pair 0xD83D and 0xDE00.
      cp -= 0x10000;
      r.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      r.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      r.push_back(static_cast<char16_t>(cp));
    }
  }
  return r;
}

// UTF-16 into UTF-8; a lone surrogate becomes U+FFFD, or with aEscape an
// escaped byte (U+DC80..U+DCFF) that byte. aLossless turns false when
// anything became U+FFFD.
std::string EncodeUtf8(const UnicodeString& S, bool aEscape, bool* aLossless) {
  std::string r;
  r.reserve(S.size());
  for (size_t i = 0; i < S.size(); ++i) {
    uint32_t cp = S[i];
    // A high surrogate joins the next unit only when that unit is a low surrogate; otherwise it
    // falls to the lone-surrogate case.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < S.size() && S[i + 1] >= 0xDC00 && S[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (S[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      // An escaped unit turns back into the single byte DecodeUtf8 took it from, so undecodable
      // bytes survive the round trip.
      if (aEscape && cp >= kByteEscapeBase + 0x80 && cp <= kByteEscapeBase + 0xFF) {
        r.push_back(static_cast<char>(cp - kByteEscapeBase));
        continue;
      }
      if (aLossless) *aLossless = false;
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      r.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      r.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      r.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      r.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      r.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      r.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      r.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      r.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      r.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      r.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return r;
}

}  // namespace

UnicodeString Utf8BufToUnicodeStr(const void* Buf, int32_t Len) {
  return Len < 1 ? UnicodeString() : DecodeUtf8(Buf, static_cast<size_t>(Len), false);
}

UnicodeString BytesToUnicodeEscaped(std::string_view S) { return DecodeUtf8(S.data(), S.size(), true); }

UnicodeString CodePointEscape(char32_t aChar) {
  static const char16_t kHex[] = u"0123456789ABCDEF";
  const bool wide = aChar > 0xFFFF;
  UnicodeString r(wide ? u"\\U" : u"\\u");
  for (int shift = wide ? 28 : 12; shift >= 0; shift -= 4) r += kHex[(aChar >> shift) & 15];
  return r;
}

namespace {

// With aBackslash a backslash is doubled so written escapes stay unambiguous; controls, DEL and
// escaped bytes become \xHH; code points flagged by DrawsAsNothingOrAnother or ImitatesBackslash
// become CodePointEscape text.
UnicodeString ControlsShown(const UnicodeString& aText, bool aBackslash) {
  static const char16_t kHex[] = u"0123456789ABCDEF";
  UnicodeString r;
  r.reserve(aText.size());
  for (size_t i = 0; i < aText.size();) {
    size_t units = 1;
    const char16_t c = aText[i];
    if (c == u'\\' && aBackslash) {
      r += u"\\\\";
    } else if (c < 0x20 || c == 0x7F || IsEscapedByteAt(aText, i)) {
      // For an escaped unit, subtracting kByteEscapeBase gives the byte it stands for.
      const unsigned b = c < 0x80 ? c : c - kByteEscapeBase;
      r += u"\\x";
      r += kHex[b >> 4];
      r += kHex[b & 15];
    } else if (const char32_t cp = CodePointAt(aText, i, units); DrawsAsNothingOrAnother(cp) || ImitatesBackslash(cp)) {
      r += CodePointEscape(cp);
    } else {
      r.append(aText, i, units);
    }
    i += units;
  }
  return r;
}

}  // namespace

UnicodeString OutsideTextShown(const UnicodeString& aText) { return ControlsShown(aText, true); }
UnicodeString LineControlsShown(const UnicodeString& aText) { return ControlsShown(aText, false); }

// Starts aLossless at true; the encoder only ever clears it.
std::string UnicodeEscapedToBytes(const UnicodeString& S, bool* aLossless) {
  if (aLossless) *aLossless = true;
  return EncodeUtf8(S, true, aLossless);
}

UnicodeString Utf8StrToUnicodeStr(const std::string& S) {
  return Utf8BufToUnicodeStr(S.data(), static_cast<int32_t>(S.size()));
}
UnicodeString Utf8RawToUnicodeStr(const RawByteString& S) {
  return Utf8BufToUnicodeStr(S.data(), static_cast<int32_t>(S.size()));
}

std::string UnicodeStrToUtf8(const UnicodeString& S) { return EncodeUtf8(S, false, nullptr); }

int32_t Utf8LengthOfUnicode(const UnicodeString& S) {
  int32_t n = 0;
  for (const char16_t c : S) n += c < 0x80 ? 1 : (c < 0x800 ? 2 : 3);
  return n;
}

// Counts each non-continuation byte as a character start: for 61 C3 A9 62 with N=2 it stops at the
// third start and returns 3; fewer characters return Len.
int32_t Utf8PrefixByteLength(const void* Buf, int32_t Len, int32_t N) {
  if (N < 1 || Len < 1 || !Buf) return 0;
  const auto* s = static_cast<const uint8_t*>(Buf);
  int32_t chars = 0;
  for (int32_t i = 0; i < Len; ++i) {
    if ((s[i] & 0xC0) != 0x80) {
      if (chars == N) return i;
      ++chars;
    }
  }
  return Len;
}

// ---- Hex ----

char* BytesToHexBufA(char* Dst, const void* Src, int32_t Len) {
  // Writes 2*Len upper-case digits and no terminator, returning the end; the caller sizes Dst.
  const auto* s = static_cast<const uint8_t*>(Src);
  for (int32_t i = 0; i < Len; ++i) {
    *Dst++ = kHexDigits[s[i] >> 4];
    *Dst++ = kHexDigits[s[i] & 15];
  }
  return Dst;
}

AnsiString BytesToHexA(const void* Buf, int32_t Len) {
  if (Len < 1 || !Buf) return AnsiString();
  AnsiString r(static_cast<size_t>(Len) * 2, '0');
  BytesToHexBufA(r.data(), Buf, Len);
  return r;
}

// An odd Len throws before any write; a bad digit throws after the bytes before it were written.
uint8_t* HexToBytesBuf(uint8_t* Dst, const char16_t* Src, int32_t Len) {
  if (Len < 1) return Dst;
  if (Len % 2) RaiseHexLength();
  for (int32_t i = 0; i < Len; i += 2) {
    const int h = HexValue(Src[i]);
    const int l = HexValue(Src[i + 1]);
    if (h < 0 || l < 0) RaiseHexCharacter();
    *Dst++ = static_cast<uint8_t>(h * 16 + l);
  }
  return Dst;
}

AnsiString HexBufToAnsi(const char16_t* Src, int32_t Len) {
  if (Len < 1) return AnsiString();
  if (Len % 2) RaiseHexLength();
  AnsiString r(static_cast<size_t>(Len / 2), '\0');
  HexToBytesBuf(reinterpret_cast<uint8_t*>(r.data()), Src, Len);
  return r;
}

AnsiString HexToAnsi(const UnicodeString& S) { return HexBufToAnsi(S.data(), static_cast<int32_t>(S.size())); }

void HexToStream(const char16_t* Src, int32_t Len, std::ostream& Stream) {
  if (Len < 1) return;
  if (Len % 2) RaiseHexLength();
  // kPiece and Len are both even, so each slice holds whole pairs; a bad digit still throws after
  // earlier pieces reached the stream.
  constexpr int32_t kPiece = 32768;
  uint8_t bytes[kPiece / 2];
  for (int32_t done = 0; done < Len;) {
    const int32_t n = std::min(kPiece, Len - done);
    uint8_t* end = HexToBytesBuf(bytes, Src + done, n);
    WriteBytes(Stream, bytes, static_cast<size_t>(end - bytes));
    done += n;
  }
}

char16_t* RemoveWhiteSpaceBufW(char16_t* Dst, const char16_t* Src, int32_t Len) {
  for (int32_t i = 0; i < Len; ++i)
    if (!IsWhiteSpaceChar(Src[i])) *Dst++ = Src[i];
  return Dst;
}

// Drops units below 33, throws on other non-hex units and upper-cases the rest; never writes more
// than Len.
int32_t NormalizeHexBufW(char16_t* Dst, const char16_t* Src, int32_t Len) {
  int32_t n = 0;
  for (int32_t i = 0; i < Len; ++i) {
    const char16_t c = Src[i];
    if (c < 33) continue;
    if (HexValue(c) < 0) RaiseHexCharacter();
    Dst[n++] = AsciiUpperChar(c);
  }
  return n;
}

void HexTextToStream(const char16_t* Src, int32_t Len, std::ostream& Stream) {
  constexpr int32_t kDigits = 8192;
  char16_t digits[kDigits];
  uint8_t bytes[kDigits / 2];
  // Digits carry over between slices, so blanks or a slice boundary may split a pair: 1f 0A and 1
  // F0A both give bytes 1F 0A.
  int32_t fill = 0;
  auto flush = [&] {
    uint8_t* end = HexToBytesBuf(bytes, digits, fill);
    WriteBytes(Stream, bytes, static_cast<size_t>(end - bytes));
    fill = 0;
  };
  for (int32_t done = 0; done < Len;) {
    // Normalising never yields more digits than it reads, so a slice the size
    // of the free space cannot overflow the buffer.
    const int32_t take = std::min(kDigits - fill, Len - done);
    fill += NormalizeHexBufW(digits + fill, Src + done, take);
    done += take;
    if (fill == kDigits) flush();
  }
  // An odd total digit count throws here, after the earlier bytes were written; an empty rest
  // writes nothing.
  flush();
}

bool TryHexToUInt32W(const UnicodeString& S, uint32_t& Value) {
  size_t i = 0;
  while (i < S.size() && S[i] < 33) ++i;
  if (i == S.size()) return false;
  uint32_t acc = 0;
  for (; i < S.size(); ++i) {
    const int d = HexValue(S[i]);
    // Refusing another digit once acc exceeds 0x0FFFFFFF keeps 32 bits: FFFFFFFF passes, 100000000
    // fails, and leading zeros never raise acc.
    if (d < 0 || acc > 0x0FFFFFFFu) return false;
    acc = (acc << 4) | static_cast<uint32_t>(d);
  }
  Value = acc;
  return true;
}

// ---- Dates and times ----

bool TryEncodeDate(int32_t Year, int32_t Month, int32_t Day, TDateTime& Date) {
  static constexpr int32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February gets 29 days in leap years, so 1900 fails on day 29 and 2000 passes.
  if (Year < 1 || Year > 9999 || Month < 1 || Month > 12 || Day < 1) return false;
  const int32_t dim = kDays[Month - 1] + (Month == 2 && IsLeapYear(Year) ? 1 : 0);
  if (Day > dim) return false;
  Date = static_cast<double>(DaysFromCivil(Year, Month, Day)) + UnixDateDelta;
  return true;
}

bool TryEncodeTime(int32_t Hour, int32_t Min, int32_t Sec, int32_t MSec, TDateTime& Time) {
  if (Hour < 0 || Hour > 23 || Min < 0 || Min > 59 || Sec < 0 || Sec > 59 || MSec < 0 || MSec > 999) return false;
  Time = ((Hour * 3600.0 + Min * 60.0 + Sec) * 1000.0 + MSec) / MSecsPerDay;
  return true;
}

void DecodeDateTime(TDateTime DT, int32_t& Year, int32_t& Month, int32_t& Day, int32_t& Hour, int32_t& Min,
                    int32_t& Sec, int32_t& MSec) {
  // Rounds to the nearest millisecond first, so a value within half a millisecond of midnight
  // rolls into the next day.
  const int64_t total = std::llround(DT * MSecsPerDay);
  constexpr int64_t kMsDay = 86400000;
  int64_t days = total / kMsDay;
  int64_t ms = total % kMsDay;
  // Division truncates toward zero, so a negative remainder moves into the previous day: -1 ms
  // gives 23:59:59.999 of day -1.
  if (ms < 0) {
    ms += kMsDay;
    --days;
  }
  CivilFromDays(days - static_cast<int64_t>(UnixDateDelta), Year, Month, Day);
  Hour = static_cast<int32_t>(ms / 3600000);
  Min = static_cast<int32_t>(ms / 60000 % 60);
  Sec = static_cast<int32_t>(ms / 1000 % 60);
  MSec = static_cast<int32_t>(ms % 1000);
}

TDateTime NowLocalDateTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Local seconds are UTC seconds minus the bias; milliseconds are truncated from the nanoseconds.
  const double local = static_cast<double>(ts.tv_sec - GetTimeZoneBiasSecondsAt(ts.tv_sec)) +
                       static_cast<double>(ts.tv_nsec / 1000000) / 1000.0;
  return local / 86400.0 + UnixDateDelta;
}

int32_t GetTimeZoneBiasSecondsAt(std::time_t UnixSeconds) {
  tm local{};
  if (!localtime_r(&UnixSeconds, &local)) return 0;
  // The bias is the negative of the zone offset, so zones east of UTC give a negative bias; a
  // failing localtime_r gives 0.
  return static_cast<int32_t>(-local.tm_gmtoff);
}

int32_t GetTimeZoneBiasSeconds() { return GetTimeZoneBiasSecondsAt(std::time(nullptr)); }
double GetTimeZoneBiasDays() { return GetTimeZoneBiasSeconds() / 86400.0; }

TDateTime UnixTimeToLocalDateTime(double BiasDays, int64_t UnixSeconds) {
  return static_cast<double>(UnixSeconds) / 86400.0 + UnixDateDelta - BiasDays;
}

TDateTime UnixTimeToLocalDateTime(int64_t UnixSeconds) {
  // Takes the bias at the timestamp itself, so the offset in effect at that instant applies.
  return UnixTimeToLocalDateTime(GetTimeZoneBiasSecondsAt(static_cast<std::time_t>(UnixSeconds)) / 86400.0,
                                 UnixSeconds);
}

UnicodeString FormatTimeHMSZ(TDateTime DT) {
  int32_t y, mo, d, h, mi, s, ms;
  DecodeDateTime(DT, y, mo, d, h, mi, s, ms);
  UnicodeString r(12, u'0');
  char16_t* p = PutFixedDigits(r.data(), h, 2);
  *p++ = u':';
  p = PutFixedDigits(p, mi, 2);
  *p++ = u':';
  p = PutFixedDigits(p, s, 2);
  *p++ = u'.';
  PutFixedDigits(p, ms, 3);
  return r;
}

UnicodeString FormatDateTimeCompactW(TDateTime DT) { return FormatDateTime<UnicodeString>(DT, false, false); }
AnsiString FormatDateTimeCompactA(TDateTime DT) { return FormatDateTime<AnsiString>(DT, false, false); }
UnicodeString FormatDateTimeCompactMsW(TDateTime DT) { return FormatDateTime<UnicodeString>(DT, false, true); }
AnsiString FormatDateTimeCompactMsA(TDateTime DT) { return FormatDateTime<AnsiString>(DT, false, true); }
UnicodeString FormatDateTimeDashedW(TDateTime DT) { return FormatDateTime<UnicodeString>(DT, true, false); }

// Reads six fixed-width digit groups (year 4, then month, day, hour, minute, second 2 each), each
// after any run of non-digits, then an optional fraction of a second. ErrorPosition is 1-based, 0
// on success, and DateTime is written only on success.
void ParseDateTimeBufA(const char* Buf, int32_t Len, TDateTime& DateTime, int32_t& ErrorPosition) {
  // Null Buf or negative Len reads as empty, failing the year group with ErrorPosition 1.
  if (Len < 0 || !Buf) Len = 0;
  auto digitAt = [&](int32_t i) { return i < Len && IsDigitUnit(static_cast<uint8_t>(Buf[i])); };
  auto skipNonDigits = [&](int32_t& i) {
    while (i < Len && !digitAt(i)) ++i;
  };
  static constexpr int32_t kWidths[6] = {4, 2, 2, 2, 2, 2};
  int32_t values[6];
  int32_t starts[6];
  int32_t i = 0;
  for (int g = 0; g < 6; ++g) {
    skipNonDigits(i);
    starts[g] = i;
    int32_t v = 0;
    for (int32_t k = 0; k < kWidths[g]; ++k, ++i) {
      if (!digitAt(i)) {
        // A short group reports where it started, or Len+1 when only non-digits remained.
        ErrorPosition = starts[g] + 1;
        return;
      }
      v = v * 10 + (Buf[i] - '0');
    }
    values[g] = v;
  }
  skipNonDigits(i);
  double fraction = 0, scale = 1;
  // Up to 12 fraction digits count, and they may follow the seconds directly; further digits are
  // skipped.
  for (int k = 0; k < 12 && digitAt(i); ++k, ++i) {
    fraction = fraction * 10 + (Buf[i] - '0');
    scale *= 10;
  }
  while (digitAt(i)) ++i;
  skipNonDigits(i);
  // Another digit group after the trailing non-digits is an error at its first digit.
  if (i < Len) {
    ErrorPosition = i + 1;
    return;
  }
  TDateTime date = 0, time = 0;
  // Out-of-range date values point at the year group, out-of-range time values at the hour group.
  if (!TryEncodeDate(values[0], values[1], values[2], date)) {
    ErrorPosition = starts[0] + 1;
    return;
  }
  if (!TryEncodeTime(values[3], values[4], values[5], 0, time)) {
    ErrorPosition = starts[3] + 1;
    return;
  }
  // The fraction is in seconds, so .5 adds 0.5/86400 of a day.
  DateTime = date + time + fraction / scale / 86400.0;
  ErrorPosition = 0;
}

bool TryParseDateTimeBufA(const char* Buf, int32_t Len, TDateTime& DateTime) {
  int32_t err = 0;
  TDateTime dt = 0;
  ParseDateTimeBufA(Buf, Len, dt, err);
  if (err != 0) return false;
  DateTime = dt;
  return true;
}

bool TryParseDateTimeA(const AnsiString& S, TDateTime& DateTime) {
  if (S.empty()) return false;
  return TryParseDateTimeBufA(S.data(), static_cast<int32_t>(S.size()), DateTime);
}

}  // namespace qev
