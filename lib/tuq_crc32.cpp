/*
 * Computes the reflected CRC-32 one byte at a time through a 256-entry table built at compile
 * time. Each update inverts the running value on entry and on exit, so a result can be passed back
 * in to continue over more data.
 */
#include "lib/tuq_crc32.h"

#include <array>

namespace qev {

namespace {

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

// The low byte of the running value, mixed with the input byte, picks the table entry; the other
// 24 bits shift down by 8.
inline uint32_t Step(uint32_t c, uint8_t b) { return kTable[(c ^ b) & 0xFF] ^ (c >> 8); }

}  // namespace

TCRC32 Crc32Update(TCRC32 Crc, const void* Buf, int32_t Len) {
  // An empty or null buffer returns Crc unchanged.
  if (Len < 1 || !Buf) return Crc;
  const auto* p = static_cast<const uint8_t*>(Buf);
  uint32_t c = ~Crc;
  for (int32_t i = 0; i < Len; ++i) c = Step(c, p[i]);
  return ~c;
}

TCRC32 Crc32UpdateUnicode(TCRC32 Crc, const UnicodeString& S) {
  if (S.empty()) return Crc;
  uint32_t c = ~Crc;
  for (const char16_t u : S) {
    c = Step(c, static_cast<uint8_t>(u & 0xFF));
    // The high byte comes second, so each unit is hashed low byte first.
    c = Step(c, static_cast<uint8_t>(u >> 8));
  }
  return ~c;
}

TCRC32 Crc32UpdateUnicodeText(TCRC32 Crc, const UnicodeString& S) { return Crc32UpdateUnicode(Crc, S); }

void Crc32BuildTable() {}

}  // namespace qev
