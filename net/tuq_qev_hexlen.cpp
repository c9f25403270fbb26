/*
 * Writes and reads the hex-length form: a value below 128 as two hex digits, otherwise the marker
 * digits "8n" followed by n value bytes of two digits each. The writers build a prefix and put it
 * before data, or before data behind a code character. The readers parse a prefix or number at a
 * character pointer and move the pointer only when they succeed.
 */
#include "net/tuq_qev_hexlen.h"

#include "lib/tuq_convert.h"

namespace qev {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Accepts both letter cases, while the writers emit only upper case.
int HexValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  return -1;
}

bool HexByteAt(const char* P, uint32_t& Byte) {
  const int hi = HexValue(P[0]);
  // The second digit is read only when the first one is valid.
  const int lo = hi < 0 ? -1 : HexValue(P[1]);
  if (lo < 0) return false;
  Byte = static_cast<uint32_t>(hi * 16 + lo);
  return true;
}

// n value bytes as 2n digits, refusing anything that does not fit 32 bits.
bool HexValueBytes(const char* P, uint32_t n, uint32_t& Value) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t b = 0;
    if (!HexByteAt(P + 2 * i, b)) return false;
    v = (v << 8) | b;
    // The check runs after each byte, so a run is refused as soon as it passes 32 bits; leading
    // zero bytes still pass.
    if (v > 0xFFFFFFFFu) return false;
  }
  Value = static_cast<uint32_t>(v);
  return true;
}

// Shared by the two bounded number readers. Markers up to 0x80 stand for
// themselves; above it, b - 128 value bytes follow.
bool ReadVarNumber(const char*& P, int32_t& Remaining, uint32_t& Value) {
  if (Remaining < 2) return false;
  uint32_t b = 0;
  if (!HexByteAt(P, b)) return false;
  int32_t rest = Remaining - 2;
  // Here 0x80 is the value 128 itself, not a marker.
  if (b <= 128) {
    P += 2;
    Remaining = rest;
    Value = b;
    return true;
  }
  const uint32_t n = b - 128;
  if (static_cast<int64_t>(2) * n > rest) return false;
  uint32_t v = 0;
  if (!HexValueBytes(P + 2, n, v)) return false;
  P += 2 + 2 * n;
  Remaining = rest - static_cast<int32_t>(2 * n);
  Value = v;
  return true;
}

}  // namespace

RawByteString HexLenPrefix(uint32_t Value) {
  RawByteString out;
  int n = 0;
  if (Value < 128) {
    n = 1;
  } else {
    // Examples: 100 gives "64", 200 gives "81C8" and 300 gives "82012C"; 128 is written as "8180",
    // never as "80".
    n = Value <= 0xFF ? 1 : Value <= 0xFFFF ? 2 : Value <= 0xFFFFFF ? 3 : 4;
    out += kHexDigits[8];
    out += kHexDigits[n];
  }
  for (int i = n - 1; i >= 0; --i) {
    const uint32_t b = (Value >> (8 * i)) & 0xFF;
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 15];
  }
  return out;
}

// Data of 3 bytes gets the prefix "03" before it.
RawByteString EncodeHexLenString(const RawByteString& Data) {
  return HexLenPrefix(static_cast<uint32_t>(Data.size())) + Data;
}

RawByteString EncodeHexLenField(char Code, const RawByteString& Data) {
  if (Data.empty()) return RawByteString();
  return Code + EncodeHexLenString(Data);
}

RawByteString EncodeHexLenUtf8Field(char Code, const UnicodeString& Text) {
  if (Text.empty()) return RawByteString();
  return EncodeHexLenField(Code, UnicodeStrToUtf8(Text));
}

bool DecodeHexLenPrefix(const char*& P, const char* End, uint32_t& Len) {
  if (End - P < 2) return false;
  uint32_t b = 0;
  if (!HexByteAt(P, b)) return false;
  // As in the shared number reader, 0x80 is read as the value 128.
  if (b < 129) {
    P += 2;
    Len = b;
    return true;
  }
  const uint32_t n = b - 128;
  if ((End - P - 2) < static_cast<ptrdiff_t>(2 * n)) return false;
  uint32_t v = 0;
  if (!HexValueBytes(P + 2, n, v)) return false;
  P += 2 + 2 * n;
  Len = v;
  return true;
}

bool ReadHexLenPrefix(const char*& P, int32_t& Remaining, uint32_t& Len) {
  if (Remaining < 2) return false;
  uint32_t b = 0;
  if (!HexByteAt(P, b)) return false;
  int32_t rest = Remaining - 2;
  uint32_t v = b;
  int32_t used = 2;
  if (b >= 128) {
    const uint32_t n = b - 128;
    // Unlike the other readers, this one refuses 0x80. The length read must also not exceed the
    // digits left after the prefix.
    if (n < 1 || static_cast<int64_t>(2) * n > rest) return false;
    if (!HexValueBytes(P + 2, n, v)) return false;
    rest -= static_cast<int32_t>(2 * n);
    used += static_cast<int32_t>(2 * n);
  }
  if (v > static_cast<uint32_t>(rest)) return false;
  P += used;
  Remaining = rest;
  Len = v;
  return true;
}

bool ReadHexVarNumber(const char*& P, int32_t& Remaining, uint32_t& Value) {
  return ReadVarNumber(P, Remaining, Value);
}

bool ReadHexVarNumberCmd(const char*& P, int32_t& Remaining, uint32_t& Value) {
  return ReadVarNumber(P, Remaining, Value);
}

bool HexBytesToUInt32(const void* Buf, int32_t Len, uint32_t& Value) {
  const char* p = static_cast<const char*>(Buf);
  uint32_t v = 0;
  for (int32_t i = 0; i < Len; ++i) {
    const int d = HexValue(p[i]);
    if (d < 0) return false;
    // The test comes before the shift, so up to eight significant digits fit; leading zeros never
    // raise.
    if (v > 0x0FFFFFFFu) throw EIntOverflow("Integer overflow");
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  Value = v;
  return true;
}

}  // namespace qev
