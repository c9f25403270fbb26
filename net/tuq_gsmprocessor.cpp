/*
 * Wraps one libgsm context configured for WAV49 packing and frame chaining; each 320-sample PCM
 * block is coded as two 160-sample frames packed into one 65-byte block, and decoding reverses it.
 * Every coding call raises while the handle is null, which is the state after a failed open.
 */
#include "net/tuq_gsmprocessor.h"

#include <gsm.h>

#include <string>

namespace qev {

namespace {
constexpr int kFrameSamples = 160;
constexpr int kSecondEncodeOffset = 32;  // the two frames share byte 32
constexpr int kSecondDecodeOffset = 33;
}  // namespace

TGSM49Processor::TGSM49Processor() { OpenContext(); }

TGSM49Processor::~TGSM49Processor() { CloseContext(); }

void TGSM49Processor::OpenContext() {
  f_Handle = gsm_create();
  if (f_Handle == nullptr) throw EGSMProcessorCanNotCreateContext("Could not create GSM context");
  // A throwing constructor does not run the destructor, so the context is destroyed here before
  // the exception leaves.
  try {
    SetOption(GSM_OPT_WAV49, 1);
    SetOption(GSM_OPT_FRAME_CHAIN, 1);
  } catch (...) {
    CloseContext();
    throw;
  }
}

void TGSM49Processor::CloseContext() noexcept {
  if (f_Handle != nullptr) {
    gsm_destroy(f_Handle);
    f_Handle = nullptr;
  }
}

void TGSM49Processor::SetOption(int aOption, int aValue) {
  if (f_Handle == nullptr || gsm_option(f_Handle, aOption, &aValue) < 0)
    throw EGSMProcessorInvalidOperation("Invalid GSM operation");
}

// If OpenContext raises here, the handle stays null and later calls raise
// EGSMProcessorInvalidOperation.
void TGSM49Processor::Reopen() {
  CloseContext();
  OpenContext();
}

// Only the chaining option is set again; the rest of the coder state is kept.
void TGSM49Processor::Reset49() { SetOption(GSM_OPT_FRAME_CHAIN, 1); }

void TGSM49Processor::EncodeBlock49(int16_t* aSourcePCMBlock49, uint8_t* aTargetGSMBlock49) {
  if (f_Handle == nullptr) throw EGSMProcessorInvalidOperation("Invalid GSM operation");
  if (f_Encode8Bit) {
    // Clears the low byte of each sample, so 0x1234 becomes 0x1200 and -1 becomes -256.
    for (int i = 0; i < QEV_PCM_BLOCK_SAMPLES; ++i)
      aSourcePCMBlock49[i] = static_cast<int16_t>(static_cast<uint16_t>(aSourcePCMBlock49[i]) & 0xFF00u);
  }
  gsm_encode(f_Handle, aSourcePCMBlock49, aTargetGSMBlock49);
  // The second frame begins at offset 32, so its first byte fills the half-used byte 32.
  gsm_encode(f_Handle, aSourcePCMBlock49 + kFrameSamples, aTargetGSMBlock49 + kSecondEncodeOffset);
}

int32_t TGSM49Processor::DecodeBlock49(const uint8_t* aSourceGSMBlock49, int16_t* aTargetPCMBlock49) {
  if (f_Handle == nullptr) throw EGSMProcessorInvalidOperation("Invalid GSM operation");
  // The library only reads the source, its prototype just lacks the const.
  auto* src = const_cast<uint8_t*>(aSourceGSMBlock49);
  const int r = gsm_decode(f_Handle, src, aTargetPCMBlock49);
  // A failing first half returns its code without decoding the second, which leaves the second PCM
  // half untouched.
  if (r != 0) return r;
  // The decoder reads the second frame from offset 33, one byte after where the encoder began
  // writing it.
  return gsm_decode(f_Handle, src + kSecondDecodeOffset, aTargetPCMBlock49 + kFrameSamples);
}

void TGSM49Processor::DecodeBlock49Exc(const uint8_t* aSourceGSMBlock49, int16_t* aTargetPCMBlock49) {
  const int32_t r = DecodeBlock49(aSourceGSMBlock49, aTargetPCMBlock49);
  if (r != 0) throw EGSMProcessorDecodeError("GSM decode error: " + std::to_string(r));
}

bool TGSM49Processor::VerifyBlock49(const uint8_t* aSourceGSMBlock49) {
  // Decodes into a local block, so a successful verify advances the decoder state exactly as a
  // real decode would.
  TQEVPCMBlock scratch;
  return DecodeBlock49(aSourceGSMBlock49, scratch.data()) == 0;
}

}  // namespace qev
