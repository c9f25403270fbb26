// Hex-length framing of byte strings and numbers inside 8-bit protocol
// lines: a value as two hex digits, or a marker 0x80+n followed by n value
// bytes (two digits each) for values of 128 and more.
#pragma once

#include <cstdint>
#include <string>

#include "lib/tuq_types.h"

namespace qev {

QEV_DECLARE_EXCEPTION(EIntOverflow, Exception);

// Writers. Digits are upper case; the shortest form is always used.
RawByteString HexLenPrefix(uint32_t Value);
RawByteString EncodeHexLenString(const RawByteString& Data);
// Code character, hex-coded length, data; nothing at all for empty data.
RawByteString EncodeHexLenField(char Code, const RawByteString& Data);
RawByteString EncodeHexLenUtf8Field(char Code, const UnicodeString& Text);

// Readers advance P past what they consumed; on failure P and the counters
// are left where the failure was found. None reads at or beyond End, and
// none accepts a value that does not fit 32 bits.
bool DecodeHexLenPrefix(const char*& P, const char* End, uint32_t& Len);
// The length must fit in what remains after the prefix.
bool ReadHexLenPrefix(const char*& P, int32_t& Remaining, uint32_t& Len);
bool ReadHexVarNumber(const char*& P, int32_t& Remaining, uint32_t& Value);
bool ReadHexVarNumberCmd(const char*& P, int32_t& Remaining, uint32_t& Value);

// Plain hex digits to a value; an empty buffer gives 0. Raises EIntOverflow
// ("Integer overflow") when the digits do not fit 32 bits.
bool HexBytesToUInt32(const void* Buf, int32_t Len, uint32_t& Value);

}  // namespace qev
