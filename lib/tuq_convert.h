// Locale-free conversions between numbers, truth values, bytes, UTF-8, hex,
// dates and text. Nothing here depends on the user's regional settings.
#pragma once

#include <cstdint>
#include <ctime>
#include <iosfwd>

#include "lib/tuq_types.h"

namespace qev {

// The platform's conversion error and the hex errors under it.
QEV_DECLARE_EXCEPTION(EConvertError, Exception);
QEV_DECLARE_EXCEPTION(EInvalidHexError, EConvertError);
QEV_DECLARE_EXCEPTION(EInvalidHexCharacterError, EInvalidHexError);
QEV_DECLARE_EXCEPTION(EInvalidHexLengthError, EInvalidHexError);

// ---- Decimal writers ----
// Writes |Value| as exactly N digits (zero-padded, higher digits dropped);
// returns the pointer after them. N below 1 writes nothing.
char* PutFixedDigitsA(char* Dst, int64_t Value, int32_t N);
char16_t* PutFixedDigitsW(char16_t* Dst, int64_t Value, int32_t N);
UnicodeString IntToFixedDigitsStr(int64_t Value, int32_t N);

// Buffers of this many elements hold every Int32/Int64 text with its terminator.
constexpr int32_t DecBufSize = 32;

// Writes the decimal text right-aligned before a terminating 0 in the last of
// Size elements; returns its first character and sets Size to its length.
// A buffer too small for text and terminator raises "Buffer too small" from the
// 32-bit writers and "Buffer length too short" from the 64-bit ones.
char* Int32ToDecBufA(int32_t Value, char* Buf, int32_t& Size);
char16_t* Int32ToDecBufW(int32_t Value, char16_t* Buf, int32_t& Size);
char* Int64ToDecBufA(char* Buf, int32_t& Size, int64_t Value);
char16_t* Int64ToDecBufW(char16_t* Buf, int32_t& Size, int64_t Value);
// The decimal text of a number, locale-free.
UnicodeString IntToUnicodeStr(int64_t Value);
AnsiString IntToAnsiStr(int64_t Value);

// ---- Strict parsers: leading blanks (units up to 32) skipped, optional sign,
// then digits only up to the end; overflow fails. ----
bool TryStrToInt32A(const char* S, int32_t& Value);       // zero-terminated
bool TryStrToInt32W(const char16_t* S, int32_t& Value);   // zero-terminated
bool TryStrToInt64W(const char16_t* S, int64_t& Value);   // zero-terminated
bool TryBufToInt32A(const char* Buf, int32_t Len, int32_t& Value);
bool TryBufToInt64A(const char* Buf, int32_t Len, int64_t& Value);
// Whole-string forms: an embedded 0 is an invalid character, not an end.
bool TryStrToInt32A(const AnsiString& S, int32_t& Value);
bool TryStrToInt32W(const UnicodeString& S, int32_t& Value);
bool TryStrToInt64W(const UnicodeString& S, int64_t& Value);
// Every byte must be a digit ("Not digit character") and the value must fit
// 32 bits unsigned ("Number too large"); returns the pointer after the range.
const char* DigitsBufToUInt32A(const char* Buf, int32_t Len, uint32_t& Value);

// A number (non-zero is true) or TRUE/YES/ON/T/Y, FALSE/NO/OFF/F/N in any
// ASCII case; anything else fails and leaves Value unchanged.
bool TryStrToBool(const UnicodeString& Text, bool& Value);

// ---- Byte and range helpers ----
bool HasControlChars(const void* Buf, int32_t Len);
bool IsBufferNonZero(const void* Buf, int32_t Len);
AnsiString TrimAnsi(const AnsiString& S);
UnicodeString TrimLeftW(const UnicodeString& S);
int32_t TrimBufferRange(const char*& Ptr, int32_t& Len);
int32_t TrimLeftBufferRange(const char*& Ptr, int32_t& Len);
AnsiString CStrToAnsiStr(const char* P);
inline bool SystemSupportsIPv6() { return true; }

// ---- UTF-8 ----
// Decoding never truncates: each ill-formed piece becomes U+FFFD and code
// points above U+FFFF become surrogate pairs.
UnicodeString Utf8StrToUnicodeStr(const std::string& S);
UnicodeString Utf8BufToUnicodeStr(const void* Buf, int32_t Len);
UnicodeString Utf8RawToUnicodeStr(const RawByteString& S);
// Encodes UTF-16 into UTF-8; a lone surrogate becomes U+FFFD.
std::string UnicodeStrToUtf8(const UnicodeString& S);
// Bytes S takes when every UTF-16 unit is encoded alone (1, 2 or 3 bytes);
// never less than the real UTF-8 length.
int32_t Utf8LengthOfUnicode(const UnicodeString& S);
// Byte length of the first N characters of UTF-8 bytes.
int32_t Utf8PrefixByteLength(const void* Buf, int32_t Len, int32_t N);

// ---- Hex (upper-case out, either case in) ----
char* BytesToHexBufA(char* Dst, const void* Src, int32_t Len);
AnsiString BytesToHexA(const void* Buf, int32_t Len);
inline AnsiString BytesToHexA(const RawByteString& S) { return BytesToHexA(S.data(), static_cast<int32_t>(S.size())); }
uint8_t* HexToBytesBuf(uint8_t* Dst, const char16_t* Src, int32_t Len);
AnsiString HexBufToAnsi(const char16_t* Src, int32_t Len);
AnsiString HexToAnsi(const UnicodeString& S);
void HexToStream(const char16_t* Src, int32_t Len, std::ostream& Stream);
char16_t* RemoveWhiteSpaceBufW(char16_t* Dst, const char16_t* Src, int32_t Len);
int32_t NormalizeHexBufW(char16_t* Dst, const char16_t* Src, int32_t Len);
void HexTextToStream(const char16_t* Src, int32_t Len, std::ostream& Stream);
bool TryHexToUInt32W(const UnicodeString& S, uint32_t& Value);

// ---- Dates and times ----
// Days since 1899-12-30; the fraction is the time of day.
using TDateTime = double;
constexpr double UnixDateDelta = 25569.0;
constexpr double MSecsPerDay = 86400000.0;

bool TryEncodeDate(int32_t Year, int32_t Month, int32_t Day, TDateTime& Date);
bool TryEncodeTime(int32_t Hour, int32_t Min, int32_t Sec, int32_t MSec, TDateTime& Time);
// Splits a date-time into its fields (milliseconds rounded).
void DecodeDateTime(TDateTime DT, int32_t& Year, int32_t& Month, int32_t& Day, int32_t& Hour, int32_t& Min,
                    int32_t& Sec, int32_t& MSec);
// The local date-time now, with milliseconds.
TDateTime NowLocalDateTime();

// UTC = local + bias. These give the bias in force now.
int32_t GetTimeZoneBiasSeconds();
double GetTimeZoneBiasDays();
// The bias in force at the given moment (daylight saving included).
int32_t GetTimeZoneBiasSecondsAt(std::time_t UnixSeconds);
TDateTime UnixTimeToLocalDateTime(double BiasDays, int64_t UnixSeconds);
// Converts with the bias of that very moment.
TDateTime UnixTimeToLocalDateTime(int64_t UnixSeconds);

UnicodeString FormatTimeHMSZ(TDateTime DT);             // hh:mm:ss.zzz
UnicodeString FormatDateTimeCompactW(TDateTime DT);     // YYYYMMDDhhmmss
AnsiString FormatDateTimeCompactA(TDateTime DT);
UnicodeString FormatDateTimeCompactMsW(TDateTime DT);   // YYYYMMDDhhmmsszzz
AnsiString FormatDateTimeCompactMsA(TDateTime DT);
UnicodeString FormatDateTimeDashedW(TDateTime DT);      // YYYY-MM-DD hh:mm:ss

// Tolerant parser: six digit groups 4-2-2-2-2-2 with any non-digits between,
// an optional fraction of a second, trailing non-digit text ignored.
// ErrorPosition is 0 on success, else the 1-based offset of the fault.
void ParseDateTimeBufA(const char* Buf, int32_t Len, TDateTime& DateTime, int32_t& ErrorPosition);
bool TryParseDateTimeBufA(const char* Buf, int32_t Len, TDateTime& DateTime);
bool TryParseDateTimeA(const AnsiString& S, TDateTime& DateTime);

}  // namespace qev
