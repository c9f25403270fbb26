/*
 * Builds growable zero-terminated byte strings: fs_Str owns the buffer, fs_All is its capacity and
 * fs_Len the used length, with a 0 kept just after the text. Appends of bytes, text, hex,
 * decimals, tagged fields and length-prefixed fields all go through FastStrAddBuf, which grows the
 * buffer with FastStrReserve. The line readers pull bytes from a TTextFile through Fill, Pending,
 * PendingCount and Consume up to a line feed.
 */
#include "lib/tuq_faststr.h"

#include <charconv>
#include <cstring>
#include <algorithm>
#include <functional>
#include <limits>
#include <new>

namespace qev {

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

// Throws std::bad_alloc when a + b would pass the int32 maximum less 64; for example 10 + 5
// returns 15.
int32_t CheckedSum(int32_t a, size_t b) {
  if (b > static_cast<size_t>(std::numeric_limits<int32_t>::max() - 64 - a)) throw std::bad_alloc();
  return a + static_cast<int32_t>(b);
}

}  // namespace

void FastStrReserve(FastStringA& FS, int32_t aNeed) {
  if (aNeed < 0) aNeed = 0;
  // The capacity must hold aNeed bytes plus the terminator; a buffer that already does is kept.
  if (FS.fs_Str && aNeed + 1 <= FS.fs_All) return;
  const int64_t n = aNeed;
  // Adds a quarter plus 31, rounded down to a multiple of 16, which always leaves at least 16
  // spare bytes: aNeed 100 gives 156, rounded down to 144.
  int64_t all = (n + n / 4 + 31) & ~int64_t{15};
  // Near the int32 limit the growth is dropped and the exact size is taken.
  if (all > std::numeric_limits<int32_t>::max()) all = static_cast<int64_t>(aNeed) + 1;
  std::unique_ptr<char[]> buf(new char[static_cast<size_t>(all)]);
  if (FS.fs_Str && FS.fs_Len > 0) std::memcpy(buf.get(), FS.fs_Str.get(), static_cast<size_t>(FS.fs_Len));
  const int32_t keep = FS.fs_Str ? FS.fs_Len : 0;
  buf[static_cast<size_t>(keep)] = 0;
  FS.fs_Str = std::move(buf);
  FS.fs_All = static_cast<int32_t>(all);
  FS.fs_Len = keep;
}

void FastStrSetLength(FastStringA& FS, int32_t aLen) {
  if (aLen < 0) aLen = 0;
  FastStrReserve(FS, aLen);
  FS.fs_Len = aLen;
  // Bytes between the old and the new length are not cleared.
  FS.fs_Str[static_cast<size_t>(aLen)] = 0;
}

void FastStrClear(FastStringA& FS) noexcept {
  FS.fs_Len = 0;
  if (FS.fs_Str) FS.fs_Str[0] = 0;
}

void FastStrFree(FastStringA& FS) noexcept {
  FS.fs_Str.reset();
  FS.fs_All = 0;
  FS.fs_Len = 0;
}

void FastStrAddBuf(FastStringA& FS, const void* aBuf, int32_t aLen) {
  if (aLen <= 0) {
    // An empty append still makes sure a terminated buffer exists.
    FastStrReserve(FS, FS.fs_Len);
    return;
  }
  const int32_t n = CheckedSum(FS.fs_Len, static_cast<size_t>(aLen));
  // The source may be our own buffer, which a reallocation moves.
  const char* src = static_cast<const char*>(aBuf);
  const char* old = FS.fs_Str.get();
  // std::less gives a total order even for pointers into unrelated objects.
  const bool inside = old && std::less_equal<const char*>()(old, src) &&
                      std::less<const char*>()(src, old + FS.fs_All);
  const size_t offset = inside ? static_cast<size_t>(src - old) : 0;
  FastStrReserve(FS, n);
  // Re-points the source at the same offset in the new buffer; memmove then covers any overlap.
  if (inside) src = FS.fs_Str.get() + offset;
  std::memmove(FS.fs_Str.get() + FS.fs_Len, src, static_cast<size_t>(aLen));
  FS.fs_Len = n;
  FS.fs_Str[static_cast<size_t>(n)] = 0;
}

void FastStrAddStr(FastStringA& FS, std::string_view aStr) {
  // Throws for views too long to fit int32 before the narrowing cast.
  CheckedSum(0, aStr.size());
  FastStrAddBuf(FS, aStr.data(), static_cast<int32_t>(aStr.size()));
}

void FastStrAddChar(FastStringA& FS, char aChar) { FastStrAddBuf(FS, &aChar, 1); }

void FastStrAddHexByte(FastStringA& FS, uint8_t aByte) {
  // High nibble first, upper-case digits.
  const char hex[2] = {kHexDigits[aByte >> 4], kHexDigits[aByte & 15]};
  FastStrAddBuf(FS, hex, 2);
}

void FastStrAddInt(FastStringA& FS, int32_t aValue) {
  char buf[16];
  // Sixteen bytes hold any int32 with its sign.
  const auto res = std::to_chars(buf, buf + sizeof buf, aValue);
  FastStrAddBuf(FS, buf, static_cast<int32_t>(res.ptr - buf));
}

void FastStrAddTag(FastStringA& FS, std::string_view aTag, std::string_view aValue) {
  // One reservation for the whole field.
  FastStrReserve(FS, CheckedSum(FS.fs_Len, aTag.size() * 2 + aValue.size() + 5));
  // The reservation counts the tag twice plus the five bytes of the angle brackets and the slash:
  // tag "ab", value "xyz" gives "<ab>xyz</ab>", 12 bytes.
  FastStrAddChar(FS, '<');
  FastStrAddStr(FS, aTag);
  FastStrAddChar(FS, '>');
  FastStrAddStr(FS, aValue);
  FastStrAddStr(FS, "</");
  FastStrAddStr(FS, aTag);
  FastStrAddChar(FS, '>');
}

void FastStrAddTag2(FastStringA& FS, uint32_t aTag2, std::string_view aValue) {
  // The low byte of aTag2 is the first character of the tag.
  const char tag[2] = {static_cast<char>(aTag2 & 0xFF), static_cast<char>((aTag2 >> 8) & 0xFF)};
  FastStrAddTag(FS, std::string_view(tag, 2), aValue);
}

void FastStrAddTag3(FastStringA& FS, uint32_t aTag3, std::string_view aValue) {
  const char tag[3] = {static_cast<char>(aTag3 & 0xFF), static_cast<char>((aTag3 >> 8) & 0xFF),
                       static_cast<char>((aTag3 >> 16) & 0xFF)};
  FastStrAddTag(FS, std::string_view(tag, 3), aValue);
}

void FastStrAddLengthPrefixed(FastStringA& FS, char aCode, std::string_view aValue) {
  const size_t len = aValue.size();
  if (len > 0xFFFFFFFFu) throw std::bad_alloc();
  FastStrReserve(FS, CheckedSum(FS.fs_Len, len + 11));
  FastStrAddChar(FS, aCode);
  const uint32_t l = static_cast<uint32_t>(len);
  // Lengths under 128 are two hex digits; longer ones are '8', the count of length bytes, then
  // those bytes big-endian in hex: 300 gives "82012C". Eleven bytes cover the code, the '8', the
  // count digit and eight hex digits.
  if (l < 128) {
    FastStrAddHexByte(FS, static_cast<uint8_t>(l));
  } else {
    const int n = l <= 0xFFu ? 1 : l <= 0xFFFFu ? 2 : l <= 0xFFFFFFu ? 3 : 4;
    FastStrAddChar(FS, '8');
    FastStrAddChar(FS, static_cast<char>('0' + n));
    for (int i = n - 1; i >= 0; --i) FastStrAddHexByte(FS, static_cast<uint8_t>(l >> (8 * i)));
  }
  FastStrAddStr(FS, aValue);
}

namespace {

// Growth for lines: at least 1024, then 8192, then an eighth more.
void ReserveForLine(FastStringA& FS, int32_t aNeed) {
  if (FS.fs_Str && aNeed + 1 <= FS.fs_All) return;
  int64_t want = aNeed;
  if (want < 1024) want = 1024;
  else if (want < 8192) want = 8192;
  else want += want / 8;
  if (want > std::numeric_limits<int32_t>::max() - 64) throw std::bad_alloc();
  FastStrReserve(FS, static_cast<int32_t>(want));
}

}  // namespace

// Returns a nonzero Fill code unchanged, with FS holding only what was read before it. Otherwise
// it returns 0; the line excludes the LF and, only when an LF ended it, every CR before it
// ("ab\r\r\n" gives "ab"). With no data left it returns 0 and an empty line.
int FastStrReadLn(TTextFile& aFile, FastStringA& FS) {
  FastStrClear(FS);
  ReserveForLine(FS, 0);
  bool sawLf = false;
  for (;;) {
    if (aFile.PendingCount() == 0) {
      const int rc = aFile.Fill();
      if (rc != 0) return rc;
      // A Fill that adds nothing marks the end of the data.
      if (aFile.PendingCount() == 0) break;
    }
    const char* p = aFile.Pending();
    const size_t n = aFile.PendingCount();
    const void* lf = std::memchr(p, '\n', n);
    const size_t take = lf ? static_cast<size_t>(static_cast<const char*>(lf) - p) : n;
    const int32_t need = CheckedSum(FS.fs_Len, take);
    ReserveForLine(FS, need);
    std::memcpy(FS.fs_Str.get() + FS.fs_Len, p, take);
    FS.fs_Len = need;
    if (lf) {
      // Also consumes the LF itself.
      aFile.Consume(take + 1);
      sawLf = true;
      break;
    }
    aFile.Consume(take);
  }
  while (sawLf && FS.fs_Len > 0 && FS.fs_Str[static_cast<size_t>(FS.fs_Len - 1)] == '\r') --FS.fs_Len;
  FS.fs_Str[static_cast<size_t>(FS.fs_Len)] = 0;
  return 0;
}

void FastStrReadLnChecked(TTextFile& aFile, FastStringA& FS) {
  const int rc = FastStrReadLn(aFile, FS);
  if (rc != 0) RaiseFileReadError(rc, aFile.Name());
}

// Consumes the whole line but keeps at most aMaxLen + 1 bytes, while total counts its full length.
// Only one final CR is dropped, even without a line feed.
int FastStrReadLnLimited(TTextFile& aFile, FastStringA& FS, int32_t aMaxLen, int aRaiseIfLong) {
  if (aMaxLen < 0) aMaxLen = 0;
  FastStrClear(FS);
  // One byte beyond the limit is kept so that a final CR can still be dropped.
  const int64_t keepMax = static_cast<int64_t>(aMaxLen) + 1;
  FastStrReserve(FS, static_cast<int32_t>(std::min<int64_t>(keepMax, 1024)));
  int64_t total = 0;
  char last = 0;
  for (;;) {
    if (aFile.PendingCount() == 0) {
      const int rc = aFile.Fill();
      if (rc != 0) return rc;
      if (aFile.PendingCount() == 0) break;
    }
    const char* p = aFile.Pending();
    const size_t n = aFile.PendingCount();
    const void* lf = std::memchr(p, '\n', n);
    const size_t take = lf ? static_cast<size_t>(static_cast<const char*>(lf) - p) : n;
    if (take > 0) {
      const int64_t room = keepMax - FS.fs_Len;
      if (room > 0) FastStrAddBuf(FS, p, static_cast<int32_t>(std::min<int64_t>(room, static_cast<int64_t>(take))));
      total += static_cast<int64_t>(take);
      last = p[take - 1];
    }
    aFile.Consume(lf ? take + 1 : take);
    if (lf) break;
  }
  if (total > 0 && last == '\r') {
    --total;
    if (FS.fs_Len > total) FS.fs_Len = static_cast<int32_t>(total);
  }
  // Limit 3, "abc\r\n": keeps "abc\r", total drops to 3 and the line is not too long. With
  // "abcd\r\n" total is 4, so the call raises when aRaiseIfLong is 1 and otherwise cuts the line
  // to "abc".
  if (total > aMaxLen) {
    if (aRaiseIfLong == 1) RaiseLineTooLong();
    FS.fs_Len = aMaxLen;
  }
  FS.fs_Str[static_cast<size_t>(FS.fs_Len)] = 0;
  return 0;
}

}  // namespace qev
