// The server's tagged text format: building and scanning "<TAG>value</TAG>"
// elements in 8-bit text, and cleaning, limiting and converting the values
// of the login fields.
#pragma once

#include <cstdint>
#include <string>

#include "lib/tuq_types.h"
#include "net/tuq_qev_types.h"

namespace qev {

class TAnsiUnicodeConverter;

// One scanned element; the pointers point into the caller's buffer.
struct TTagScanDataRecord {
  const char* tsdr_TagPtr = nullptr;
  const char* tsdr_ValPtr = nullptr;
  int32_t tsdr_TagLen = 0;
  int32_t tsdr_ValLen = 0;
};

struct TTagScanCtlRecord {
  TTagScanDataRecord* tscr_Array = nullptr;
  const char* tscr_SrcPtr = nullptr;
  int32_t tscr_SrcLen = 0;
  uint32_t tscr_Flags = 0;
  int32_t tscr_MaxElements = 0;
  int32_t tscr_FactElements = 0;
  int32_t tscr_InvalidIndex = 0;
};

// "<" Tag ">" Value "</" Tag ">"; empty for an empty tag.
AnsiString BuildTagA(const AnsiString& Tag, const AnsiString& Value);
AnsiString BuildCharTagA(const AnsiString& Tag, char Char);

// Parses consecutive elements separated by blanks or TABs; returns the
// number stored, or -1 for malformed text (elements found so far stay).
// Elements beyond tscr_MaxElements are parsed and dropped.
int32_t ScanTags(TTagScanCtlRecord& Ctl, const char* Buf, int32_t Len);
const TTagScanDataRecord* FindScannedTag(const TTagScanCtlRecord& Ctl, const char* Tag, int32_t TagLen);
void UpperCaseAsciiBuf(char* Buf, int32_t Len);

// The login fields whose values travel inside their own tag.
enum TQEVLoginField { qlf_DS, qlf_PW, qlf_BC, qlf_CT, qlf_EA, qlf_ON, qlf_NN, qlf_NT };

// Field values: control characters and the field's closers removed, cut
// to the field's number of characters (UTF-16 units) and trimmed.
UnicodeString StripControlChars(const UnicodeString& Text);
// Only the removal, neither cut nor trimmed: what an edit box may keep.
UnicodeString StripFieldClosers(TQEVLoginField Field, const UnicodeString& Text);
UnicodeString MakeTagValueDS(const UnicodeString& Text);
UnicodeString MakeTagValuePW(const UnicodeString& Text);
UnicodeString MakeTagValueBC(const UnicodeString& Text);
UnicodeString MakeTagValueCT(const UnicodeString& City, const UnicodeString& CityPart);
UnicodeString MakeTagValueEA(const UnicodeString& Text);
// The e-mail cleaned as MakeTagValueEA cleans it, but not cut: for the
// fields that carry it whole.
UnicodeString MakeTagValueEAWhole(const UnicodeString& Text);
UnicodeString MakeTagValueON(const UnicodeString& Callsign, const UnicodeString& OperatorName);
UnicodeString MakeTagValueNN(const UnicodeString& Text);
UnicodeString MakeTagValueNT(const UnicodeString& Text);

UnicodeString AccountTagValueDS(const TQEVAccount& Account);
UnicodeString AccountTagValuePW(const TQEVAccount& Account);
// "Crosslink" / "PC Only" by type; a gateway may not pose as either.
UnicodeString AccountTagValueBC(const TQEVAccount& Account);
UnicodeString AccountTagValueCT(const TQEVAccount& Account);
UnicodeString AccountTagValueEA(const TQEVAccount& Account);
UnicodeString AccountTagValueON(const TQEVAccount& Account);
UnicodeString AccountTagValueNN(const TQEVAccount& Account);

// Through the byte-for-character charset ("BIN") a character above U+00FF
// would go out as its low byte (a line end, a tag bracket ...); it becomes
// '?', as any character a code page cannot take. Other charsets: unchanged.
UnicodeString TextForConverter(const TAnsiUnicodeConverter& Converter, const UnicodeString& Text);
// Converts, dropping characters from the end until the bytes fit; a
// double-byte character is never split.
AnsiString UnicodeToAnsiMaxBytes(TAnsiUnicodeConverter& Converter, int32_t MaxBytes, const UnicodeString& Text);
// Converts the text without its control characters (TAB kept).
AnsiString RemoveAnsiControlChars(const UnicodeString& Text, TAnsiUnicodeConverter& Converter);
UnicodeString TrimAndCut(const UnicodeString& Text, int32_t MaxLen);
// The first MaxLen UTF-16 units, never ending inside a surrogate pair.
UnicodeString CutUnicode(const UnicodeString& Text, int32_t MaxLen);

}  // namespace qev
