// Text basics: ASCII tests and case maps that ignore locale and code page,
// byte <-> UTF-16 copies without a code page, fast searches in memory, the
// white-space class used by every trim, substring replacement and field
// splitting. Positions returned are 1-based; lengths count elements.
#pragma once

#include <cstdint>

#include "lib/tuq_types.h"

namespace qev {

// ---- ASCII tests (empty input gives true) ----
bool IsAsciiAnsi(const AnsiString& S);
bool IsAsciiRaw(const RawByteString& S);
bool IsAsciiBuffer(const void* Buf, int32_t Len);
// True when every unit is below U+0402 (Latin-1 and U+0400/U+0401 pass).
bool IsUnicodeBelow0402(const UnicodeString& S);

// ---- Case maps: only the 26 ASCII letters change ----
AnsiString AsciiLowerCaseAnsi(const AnsiString& S);
AnsiString AsciiUpperCaseAnsi(const AnsiString& S);
UnicodeString AsciiLowerCaseUnicode(const UnicodeString& S);
UnicodeString AsciiUpperCaseUnicode(const UnicodeString& S);

inline char16_t AsciiUpperChar(char16_t Ch) { return (Ch >= u'a' && Ch <= u'z') ? char16_t(Ch - 32) : Ch; }
inline char16_t AsciiLowerChar(char16_t Ch) { return (Ch >= u'A' && Ch <= u'Z') ? char16_t(Ch + 32) : Ch; }

// ---- Copies between bytes and UTF-16 without a code page ----
// A unit keeps only its low byte; a byte b becomes U+00bb.
AnsiString NarrowUnicodeToAnsi(const UnicodeString& S);
char* NarrowCopyBuffer(char* Dst, const char16_t* Src, int32_t Count);
UnicodeString WidenAnsiToUnicode(const AnsiString& S);
UnicodeString WidenRawToUnicode(const RawByteString& S);
UnicodeString WidenBufferToUnicode(const void* Buf, int32_t Len);
char16_t* WidenCopyBuffer(char16_t* Dst, const void* Src, int32_t Count);

// ---- Searches and counts in memory (nothing found: nullptr) ----
const uint8_t* FindByteInBuffer(uint8_t Byte, const void* Buf, int32_t Len);
inline const char* FindByteInBuffer(uint8_t Byte, const char* Buf, int32_t Len) {
  return reinterpret_cast<const char*>(FindByteInBuffer(Byte, static_cast<const void*>(Buf), Len));
}
inline const uint8_t* FindByteInBuffer(uint8_t Byte, const uint8_t* Buf, int32_t Len) {
  return FindByteInBuffer(Byte, static_cast<const void*>(Buf), Len);
}
const uint8_t* FindLineFeed(const void* Buf, int32_t Len);
inline const char* FindLineFeed(const char* Buf, int32_t Len) {
  return reinterpret_cast<const char*>(FindLineFeed(static_cast<const void*>(Buf), Len));
}
inline const uint8_t* FindLineFeed(const uint8_t* Buf, int32_t Len) {
  return FindLineFeed(static_cast<const void*>(Buf), Len);
}
const char16_t* FindWideCharInBuffer(const char16_t* Buf, char16_t Ch, int32_t Len);
const char16_t* FindWideCharInBuffer(char16_t Ch, const char16_t* Buf, int32_t Len);
// Searches a zero-terminated text; a search for unit 0 finds nothing.
const char16_t* FindWideCharZ(const char16_t* S, char16_t Ch);
int32_t CountByteInBuffer(const void* Buf, int32_t Len, uint8_t Byte);
int32_t CountWideCharInBuffer(const char16_t* Buf, int32_t Len, char16_t Ch);
// -1, 0 or +1, bytes compared unsigned.
int32_t CompareBytes(const void* P1, const void* P2, int32_t Len);
// -1, 0 or +1 over the common length, then the shorter is smaller.
int32_t CompareBytesLen(const void* P1, int32_t Len1, const void* P2, int32_t Len2);

// ---- UnicodeString helpers ----
UnicodeString CollapseDoubleSpaces(const UnicodeString& S);
int32_t PosOfChar(char16_t Ch, const UnicodeString& S);
int32_t PosOfSubstring(const UnicodeString& Pattern, const UnicodeString& S);
// Flags bit 0 set: replace every occurrence, else only the first.
constexpr uint32_t rfReplaceAll = 1;
UnicodeString ReplaceSubstring(const UnicodeString& Source, const UnicodeString& Find,
                               const UnicodeString& Replacement, uint32_t Flags);
// ASCII digits and letters, and units from U+0402 up except U+3000.
int32_t CountWordChars(const UnicodeString& S);
// Below U+0021, U+0085, U+00A0 and U+3000.
inline bool IsWhiteSpaceChar(char16_t Ch) { return Ch < 0x21 || Ch == 0x85 || Ch == 0xA0 || Ch == 0x3000; }
UnicodeString TrimWhiteSpace(const UnicodeString& S);
UnicodeString TrimWhiteSpaceRight(const UnicodeString& S);
UnicodeString TrimWhiteSpaceLeft(const UnicodeString& S);

// ---- Fields at a separator (numbered from 1) ----
bool ExtractFieldA(const AnsiString& S, char Sep, int32_t Index, AnsiString& Field);
bool ExtractFieldW(const UnicodeString& S, char16_t Sep, int32_t Index, UnicodeString& Field);
int32_t CountFieldsA(const AnsiString& S, char Sep);
int32_t CountFieldsW(const UnicodeString& S, char16_t Sep);
// A separator right after Esc does not split; Field keeps the escapes.
bool ExtractEscapedField(const UnicodeString& S, char16_t Sep, char16_t Esc, UnicodeString& Field, int32_t Index);
int32_t CountEscapedFields(const UnicodeString& S, char16_t Sep, char16_t Esc);
UnicodeString RemoveEscapeChars(const UnicodeString& S, char16_t Esc);
AnsiString AnsiRightStr(const AnsiString& S, int32_t N);
UnicodeString CopyFromIndex(const UnicodeString& S, int32_t Index);

}  // namespace qev
