/*
 * Derives a server id from an e-mail address: the MD5 digest of the address's bytes, encoded as
 * Base64, cut to 22 characters and followed by two check characters taken from a 16-bit checksum.
 * Md5Digest runs Md5Block over each full 64-byte block and then over the padded tail.
 * AddSourceIdCheck works on any text of at least 22 characters. Cmd_ServerId prints MakeServerId's
 * result for the command's second positional word.
 */
#include "console/tuq_qev_hash.h"

#include <cstring>

#include "lib/tuq_codepages.h"
#include "lib/tuq_sockapi.h"

namespace qev {

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kSourceIdBodyLength = 22;

// Per-round left-rotation amounts of MD5: four values repeated within each 16-round stage. All lie
// between 4 and 23, which keeps RotateLeft's right shift below 32.
constexpr uint32_t kMd5Shift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// floor(abs(sin(i + 1)) x 2^32)
constexpr uint32_t kMd5Sine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

inline uint32_t RotateLeft(uint32_t x, uint32_t c) {
  return (x << c) | (x >> (32 - c));
}

// One MD5 compression step. It reads the block as sixteen little-endian 32-bit words, runs 64
// rounds on a copy of the state and adds the result back into h, so h carries the chain from block
// to block.
void Md5Block(uint32_t (&h)[4], const uint8_t* block) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i)
    m[i] = uint32_t(block[i * 4]) | uint32_t(block[i * 4 + 1]) << 8 | uint32_t(block[i * 4 + 2]) << 16 |
           uint32_t(block[i * 4 + 3]) << 24;
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
  for (uint32_t i = 0; i < 64; ++i) {
    uint32_t f;
    uint32_t g;
    // Each 16-round stage has its own mixing function and its own order of message words; round
    // 17, for example, uses g = (5*17+1)%16 = 6.
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    const uint32_t next = b + RotateLeft(a + f + kMd5Sine[i] + m[g], kMd5Shift[i]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
}

}  // namespace

std::array<uint8_t, 16> Md5Digest(const void* aData, size_t aLen) {
  uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  const auto* p = static_cast<const uint8_t*>(aData);
  size_t full = aLen / 64;
  for (size_t i = 0; i < full; ++i) Md5Block(h, p + i * 64);
  // The tail, the 0x80 marker and the bit length fill one or two blocks.
  uint8_t tail[128] = {};
  // rest is 0..63, so the 0x80 marker always fits in the first tail block. The 8-byte bit length
  // needs a second block once rest is 56 or more. A 60-byte input puts the marker at byte 60 and
  // the length 480 at bytes 120..127, while a 3-byte input fits in one block with 24 at bytes
  // 56..63.
  const size_t rest = aLen - full * 64;
  if (rest > 0) std::memcpy(tail, p + full * 64, rest);
  tail[rest] = 0x80;
  const size_t tailLen = rest < 56 ? 64 : 128;
  const uint64_t bits = static_cast<uint64_t>(aLen) * 8;
  for (int i = 0; i < 8; ++i) tail[tailLen - 8 + static_cast<size_t>(i)] = static_cast<uint8_t>(bits >> (8 * i));
  Md5Block(h, tail);
  if (tailLen == 128) Md5Block(h, tail + 64);
  std::array<uint8_t, 16> out{};
  // The digest is the four state words in order, each written low byte first.
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) out[static_cast<size_t>(i * 4 + k)] = static_cast<uint8_t>(h[i] >> (8 * k));
  return out;
}

// A reflected 16-bit CRC: each byte is XORed into the low end and shifted out bit by bit, folding
// in 0xA001 whenever a 1 bit leaves. Null data or a length of 0 or less returns aSeed unchanged.
uint16_t SourceIdChecksum(uint16_t aSeed, const void* aBytes, int32_t aLength) {
  uint16_t crc = aSeed;
  if (aBytes == nullptr || aLength <= 0) return crc;
  const auto* p = static_cast<const uint8_t*>(aBytes);
  for (int32_t i = 0; i < aLength; ++i) {
    crc ^= p[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

AnsiString AddSourceIdCheck(const AnsiString& aText) {
  // Texts shorter than 22 characters throw. Longer ones are cut to 22 before the checksum, so any
  // characters after those are dropped and never checked.
  if (aText.size() < kSourceIdBodyLength) throw EQEVHashException("Invalid source id length");
  AnsiString r = aText.substr(0, kSourceIdBodyLength);
  const uint16_t c = SourceIdChecksum(QEVSourceIdChecksumSeed, r.data(), static_cast<int32_t>(r.size()));
  // The two check characters are the Base64 letters for checksum bits 8..13 and 0..5, so bits 6,
  // 7, 14 and 15 are not kept. A checksum of 0x1234 gives 'S' (18) and '0' (52), making a
  // 24-character id.
  r.push_back(kBase64Alphabet[(c >> 8) & 63]);
  r.push_back(kBase64Alphabet[c & 63]);
  return r;
}

AnsiString MakeServerId(const AnsiString& aEMail) {
  const std::array<uint8_t, 16> digest = Md5Digest(aEMail.data(), aEMail.size());
  // Base64 of the 16-byte digest carries 22 significant characters, which is enough for
  // AddSourceIdCheck's length check; it keeps exactly those 22.
  return AddSourceIdCheck(Base64Encode(std::string(reinterpret_cast<const char*>(digest.data()), digest.size())));
}

int Cmd_ServerId(TQEVConsoleContext& Ctx) {
  // Word(2) is the address after the command word. It is narrowed to an AnsiString before hashing,
  // so the id depends on the bytes that conversion produces. Output is flushed before the success
  // exit code is returned.
  Ctx.Out->WriteLine(MakeServerId(UnicodeStrToAnsiStr(Ctx.Word(2))));
  Ctx.Out->Flush();
  return 0;
}

}  // namespace qev
