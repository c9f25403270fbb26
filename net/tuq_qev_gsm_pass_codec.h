// Pass mode: GSM blocks carried unchanged inside PCM sound. A received block
// is embedded into a PCM block as a framed, checksummed run of samples; the
// extractor finds such frames again in captured PCM blocks.
#pragma once

#include <array>
#include <cstdint>

#include "lib/tuq_types.h"
#include "net/tuq_qev_types.h"

namespace qev {

QEV_DECLARE_EXCEPTION(EGsmPassError, Exception);

inline constexpr int32_t QEV_PASS_FRAME_BYTES = 77;
inline constexpr int32_t QEV_PASS_FIRST_SAMPLE = 120;
inline constexpr uint32_t QEV_PASS_CRC_SEED = 0x51455650u;

// The silent GSM block that fills the last packet of a transmission.
extern const TQEVGSMBlock QEV_GSM_END_OF_DATA_FILLER;

// The 77-byte frame of a block: header words, the block, the checksum.
std::array<uint8_t, QEV_PASS_FRAME_BYTES> GsmPassFrame(const TQEVGSMBlock& aGsm);
// Writes the frame into a 320-sample PCM block (the other samples 0).
void GsmPassEmbed(const TQEVGSMBlock& aGsm, int16_t* aPcm320);

class TGsmPassExtractor {
 public:
  TGsmPassExtractor() { Reset(); }

  void Reset();
  // Appends the bytes carried by 320 samples; "GSM extractor overflow" when
  // a block is already waiting to be searched.
  void Put(const int16_t* aPcm320);
  // The next complete frame's block, or nullptr when none is held yet.
  const TQEVGSMBlock* GetGsm();
  bool CanPut() const { return f_CanPut; }
  int32_t Busy() const { return f_Busy; }

 private:
  void Keep(int32_t aFrom);

  TQEVGSMBlock f_Gsm{};
  std::array<uint8_t, 1283> f_Buf{};
  int32_t f_Busy = 0;
  bool f_CanPut = true;
};

}  // namespace qev
