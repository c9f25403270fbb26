/*
 * Carries GSM blocks unchanged through PCM sound. GsmPassEmbed writes a block's checksummed frame
 * as one byte per sample. TGsmPassExtractor turns captured samples back into bytes with Put, and
 * GetGsm searches those bytes for a header whose checksum holds. GetGsm drops what it has searched
 * past, so Put and GetGsm are meant to alternate.
 */
#include "net/tuq_qev_gsm_pass_codec.h"

#include <cstring>

#include "lib/tuq_crc32.h"

namespace qev {

const TQEVGSMBlock QEV_GSM_END_OF_DATA_FILLER = {
    0x20, 0x48, 0x17, 0xD6, 0x84, 0x02, 0x80, 0x24, 0x49, 0x92, 0x24, 0x89, 0x02, 0x80, 0x24, 0x49, 0x92,
    0x24, 0x89, 0x02, 0x80, 0x24, 0x49, 0x92, 0x24, 0x89, 0x02, 0x80, 0x24, 0x49, 0x92, 0x24, 0x09, 0x82,
    0x74, 0x61, 0x4D, 0x28, 0x00, 0x48, 0x92, 0x24, 0x49, 0x92, 0x28, 0x00, 0x48, 0x92, 0x24, 0x49, 0x92,
    0x28, 0x00, 0x48, 0x92, 0x24, 0x49, 0x92, 0x28, 0x00, 0x48, 0x92, 0x24, 0x49, 0x92};

namespace {

constexpr uint8_t kHeader[8] = {0x0A, 0x00, 0xFE, 0x00, 0x87, 0x00, 0x12, 0x00};

uint32_t FrameCrc(const uint8_t* aFrame) { return Crc32Update(QEV_PASS_CRC_SEED, aFrame, 73); }

}  // namespace

std::array<uint8_t, QEV_PASS_FRAME_BYTES> GsmPassFrame(const TQEVGSMBlock& aGsm) {
  std::array<uint8_t, QEV_PASS_FRAME_BYTES> f{};
  std::memcpy(f.data(), kHeader, 8);
  std::memcpy(f.data() + 8, aGsm.data(), QEV_GSM_BLOCK_BYTES);
  const uint32_t crc = FrameCrc(f.data());
  // The CRC of header and block (bytes 0 to 72) goes into bytes 73 to 76, lowest byte first, and
  // GetGsm reassembles it in the same order.
  for (int i = 0; i < 4; ++i) f[73 + i] = static_cast<uint8_t>(crc >> (8 * i));
  return f;
}

void GsmPassEmbed(const TQEVGSMBlock& aGsm, int16_t* aPcm320) {
  const auto frame = GsmPassFrame(aGsm);
  std::memset(aPcm320, 0, QEV_PCM_BLOCK_SAMPLES * sizeof(int16_t));
  for (int k = 0; k < QEV_PASS_FRAME_BYTES; ++k) {
    // Each byte sits in bits 5 to 12, and the top bits alternate between 0xE000 and 0x2000 by
    // sample index. Example: byte 0x0A at an even k gives 0xE140, read as -7872; Put computes
    // (-7872 - 16) / 32 = -246, whose low 8 bits are 0x0A again.
    const uint16_t v = static_cast<uint16_t>((frame[k] << 5) | ((k % 2 == 0) ? 0xE000 : 0x2000));
    aPcm320[QEV_PASS_FIRST_SAMPLE + k] = static_cast<int16_t>(v);
  }
}

void TGsmPassExtractor::Reset() {
  f_Busy = 0;
  f_CanPut = true;
}

void TGsmPassExtractor::Put(const int16_t* aPcm320) {
  // A block is refused once more than 320 bytes wait, so at most 640 bytes of the buffer are ever
  // used.
  if (f_Busy >= 321) throw EGsmPassError("GSM extractor overflow");
  for (int i = 0; i < QEV_PCM_BLOCK_SAMPLES; ++i) {
    int32_t s = aPcm320[i];
    if (s < -32751) s = -32751;
    if (s > 32750) s = 32750;
    // Rounds s / 32 half away from zero after clamping, and keeps only the low 8 bits.
    const int32_t v = s >= 0 ? (s + 16) / 32 : (s - 16) / 32;
    f_Buf[static_cast<size_t>(f_Busy + i)] = static_cast<uint8_t>(v & 0xFF);
  }
  f_Busy += QEV_PCM_BLOCK_SAMPLES;
  f_CanPut = f_Busy <= 320;
}

void TGsmPassExtractor::Keep(int32_t aFrom) {
  const int32_t n = f_Busy - aFrom;
  if (n > 0 && aFrom > 0) std::memmove(f_Buf.data(), f_Buf.data() + aFrom, static_cast<size_t>(n));
  f_Busy = n > 0 ? n : 0;
  f_CanPut = f_Busy <= 320;
}

const TQEVGSMBlock* TGsmPassExtractor::GetGsm() {
  int32_t pos = 0;
  for (;;) {
    while (pos < f_Busy && f_Buf[static_cast<size_t>(pos)] != 0x0A) ++pos;
    // No header start byte is left, so nothing held can begin a frame and every byte is dropped.
    if (pos >= f_Busy) {
      Keep(f_Busy);
      return nullptr;
    }
    const int32_t remain = f_Busy - pos;
    // An incomplete header, like an incomplete frame below, is kept for a later Put to complete.
    if (remain < 8) {
      Keep(pos);
      return nullptr;
    }
    if (std::memcmp(f_Buf.data() + pos, kHeader, 8) == 0) {
      if (remain < QEV_PASS_FRAME_BYTES) {
        Keep(pos);
        return nullptr;
      }
      const uint8_t* f = f_Buf.data() + pos;
      const uint32_t crc = static_cast<uint32_t>(f[73]) | (static_cast<uint32_t>(f[74]) << 8) |
                           (static_cast<uint32_t>(f[75]) << 16) | (static_cast<uint32_t>(f[76]) << 24);
      if (crc == FrameCrc(f)) {
        std::memcpy(f_Gsm.data(), f + 8, QEV_GSM_BLOCK_BYTES);
        Keep(pos + QEV_PASS_FRAME_BYTES);
        return &f_Gsm;
      }
    }
    // A header or checksum mismatch moves the search on by one byte only.
    ++pos;
  }
}

}  // namespace qev
