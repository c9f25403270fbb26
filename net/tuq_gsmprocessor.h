// One GSM 06.10 full-rate coder context that turns 320-sample PCM blocks into
// 65-byte blocks of two frames in the WAV49 packing and back.
#pragma once

#include <array>
#include <cstdint>

#include "lib/tuq_types.h"
#include "net/tuq_qev_types.h"

struct gsm_state;

namespace qev {

// The block sizes and block types are the network layer's (tuq_qev_types).
constexpr int QEV_PCM_BLOCK_BYTES = QEV_PCM_BLOCK_SAMPLES * 2;
constexpr int QEV_GSM_FRAME_BLOCKS = 5;
static_assert(QEV_GSM_FRAME_BYTES == QEV_GSM_FRAME_BLOCKS * QEV_GSM_BLOCK_BYTES);
using TGsmHandle = gsm_state*;

static_assert(sizeof(TQEVGSMBlock) == 65);
static_assert(sizeof(TQEVPCMBlock) == 640);
static_assert(sizeof(TQEVGSMFrame) == 325);

QEV_DECLARE_EXCEPTION(EGSMProcessorError, Exception);
QEV_DECLARE_EXCEPTION(EGSMProcessorInvalidOperation, EGSMProcessorError);
QEV_DECLARE_EXCEPTION(EGSMProcessorCanNotCreateContext, EGSMProcessorError);
QEV_DECLARE_EXCEPTION(EGSMProcessorDecodeError, EGSMProcessorError);

// Keeps the state of exactly one sound stream; never share it between streams
// or threads. Encoding and decoding allocate nothing.
class TGSM49Processor {
 public:
  TGSM49Processor();
  ~TGSM49Processor();
  TGSM49Processor(const TGSM49Processor&) = delete;
  TGSM49Processor& operator=(const TGSM49Processor&) = delete;

  // Starts encoder and decoder again from their initial state.
  void Reopen();
  // Re-arms the frame chaining after a block failed to decode.
  void Reset49();

  // With f_Encode8Bit the caller's samples are reduced to 8-bit precision in place.
  void EncodeBlock49(int16_t* aSourcePCMBlock49, uint8_t* aTargetGSMBlock49);
  void EncodeBlock49(TQEVPCMBlock& aSource, TQEVGSMBlock& aTarget) {
    EncodeBlock49(aSource.data(), aTarget.data());
  }
  // 0 on success, else the library's code of the first failing half.
  int32_t DecodeBlock49(const uint8_t* aSourceGSMBlock49, int16_t* aTargetPCMBlock49);
  int32_t DecodeBlock49(const TQEVGSMBlock& aSource, TQEVPCMBlock& aTarget) {
    return DecodeBlock49(aSource.data(), aTarget.data());
  }
  void DecodeBlock49Exc(const uint8_t* aSourceGSMBlock49, int16_t* aTargetPCMBlock49);
  // Runs the real decoder into a scratch block, so it advances the decoder as a
  // decode of this block does.
  bool VerifyBlock49(const uint8_t* aSourceGSMBlock49);

  bool f_Encode8Bit = false;

 private:
  void OpenContext();
  void CloseContext() noexcept;
  void SetOption(int aOption, int aValue);

  TGsmHandle f_Handle = nullptr;
};

}  // namespace qev
