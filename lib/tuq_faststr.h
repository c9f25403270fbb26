// FastStringA: a growable, always zero-terminated byte string with cheap
// appenders for the pieces protocol lines are made of (hex bytes, decimal
// numbers, tagged fields, length-prefixed fields).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/tuq_fileutils.h"
#include "lib/tuq_types.h"

namespace qev {

struct FastStringA {
  std::unique_ptr<char[]> fs_Str;  // null while nothing was ever allocated
  int32_t fs_All = 0;              // bytes allocated (terminator included)
  int32_t fs_Len = 0;              // bytes used (terminator excluded)

  const char* c_str() const noexcept { return fs_Str ? fs_Str.get() : ""; }
  const char* data() const noexcept { return c_str(); }
  int32_t size() const noexcept { return fs_Len; }
  bool empty() const noexcept { return fs_Len == 0; }
  std::string_view view() const noexcept { return std::string_view(c_str(), static_cast<size_t>(fs_Len)); }
  std::string str() const { return std::string(view()); }
};
using PFastStringA = FastStringA*;

// Makes room for aNeed used bytes plus the terminator, growing by the
// usual rule (n + n/4 + 31, rounded down to 16) and keeping the content.
void FastStrReserve(FastStringA& FS, int32_t aNeed);
// Sets the used length (growing when needed); new bytes are unspecified.
void FastStrSetLength(FastStringA& FS, int32_t aLen);
void FastStrClear(FastStringA& FS) noexcept;
// Frees the buffer: the record is empty and unallocated again.
void FastStrFree(FastStringA& FS) noexcept;

void FastStrAddBuf(FastStringA& FS, const void* aBuf, int32_t aLen);
void FastStrAddStr(FastStringA& FS, std::string_view aStr);
void FastStrAddChar(FastStringA& FS, char aChar);

// Two upper-case hex digits.
void FastStrAddHexByte(FastStringA& FS, uint8_t aByte);
// Decimal text of a 32-bit signed integer.
void FastStrAddInt(FastStringA& FS, int32_t aValue);
// "<" Tag ">" Value "</" Tag ">".
void FastStrAddTag(FastStringA& FS, std::string_view aTag, std::string_view aValue);
// The same for a two- or three-letter tag packed into an integer, first
// letter in the lowest byte.
void FastStrAddTag2(FastStringA& FS, uint32_t aTag2, std::string_view aValue);
void FastStrAddTag3(FastStringA& FS, uint32_t aTag3, std::string_view aValue);
// Code byte, the length as hex (two digits below 128, else '8', the count n
// of length bytes and 2n digits), then the bytes of aValue.
void FastStrAddLengthPrefixed(FastStringA& FS, char aCode, std::string_view aValue);

// ---- Line readers over a text file opened for input ----

// Reads one line of any length into FS (its length set to the line): up to
// the next LF, which is consumed; CR bytes directly before the LF are
// dropped; at the end of the file the line ends without LF (and keeps its
// bytes as they are). Returns 0 or
// the file's error code.
int FastStrReadLn(TTextFile& aFile, FastStringA& FS);
// The same, raising the read exception of the file layer on a failure.
void FastStrReadLnChecked(TTextFile& aFile, FastStringA& FS);
// Reads one line of at most aMaxLen bytes (one trailing CR dropped). A
// longer line raises ELineLengthTooLong when aRaiseIfLong is 1, otherwise
// keeps its first aMaxLen bytes and discards the rest. Returns 0 or the
// file's error code.
int FastStrReadLnLimited(TTextFile& aFile, FastStringA& FS, int32_t aMaxLen, int aRaiseIfLong);

}  // namespace qev
