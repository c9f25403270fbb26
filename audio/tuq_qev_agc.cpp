/*
 * Automatic gain control over blocks of 16-bit samples, or float samples in the same range.
 * AgcInit clamps the parameters into a TQEVAGCState and must run before the first block, since the
 * state holds the derived divisor, multiplier and limits. AgcProcessBlock measures each block and
 * works out a target gain, then either jumps to it or ramps towards it across the block. Between
 * calls the state keeps the gain, the last loud level (agcs_ffix) and a count of blocks since the
 * level last rose. Blocks below kQuietLevel pass through and leave the state as it was.
 */
#include "audio/tuq_qev_agc.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "audio/tuq_math.h"

namespace qev {

namespace {

// A measured peak or RMS below this, in sample units, counts as silence; the counts below are
// blocks since the level last rose.
constexpr float kQuietLevel = 8.0f;
constexpr int32_t kQuietBlocks = 64;
constexpr int32_t kLongQuietBlocks = 128;

inline float SampleAt(const void* aArray, bool aIsFloat, int32_t i) {
  return aIsFloat ? static_cast<const float*>(aArray)[i]
                  : static_cast<float>(static_cast<const int16_t*>(aArray)[i]);
}

// Both output kinds are clamped to ±32767, so float output stays in the 16-bit range too; lrint
// rounds to the nearest integer.
inline void StoreSample(void* aArray, bool aIsFloat, int32_t i, float y) {
  if (y >= 32767.0f)
    y = 32767.0f;
  else if (y < -32767.0f)
    y = -32767.0f;
  if (aIsFloat)
    static_cast<float*>(aArray)[i] = y;
  else
    static_cast<int16_t*>(aArray)[i] = static_cast<int16_t>(std::lrint(y));
}

}  // namespace

void AgcInit(TQEVAGCState& aState, const TQEVAGCParams& aParams) {
  // Percent of full scale; e.g. 80 gives a target peak of 80 * 327.67 = 26213.6.
  const int32_t level = std::clamp<int32_t>(aParams.agcp_Level, 50, 95);
  aState.agcs_fpeak = static_cast<float>(level * 327.67);
  double maxGain = aParams.agcp_MaxGain;
  if (std::isnan(maxGain)) maxGain = 60.0;
  maxGain = std::clamp(maxGain, 0.0, 60.0);
  aState.agcs_fmaxgain = static_cast<float>(DbToLinear(maxGain));
  int32_t mode = aParams.agcp_Mode;
  // A measuring mode above 7 becomes 7 and the flag bits are kept; e.g. 0x19 becomes 0x17.
  if ((mode & AGC_MODE_MEASURE_MASK) > 7) mode = (mode & ~AGC_MODE_MEASURE_MASK) | 7;
  aState.agcs_mode = mode;
  const int32_t timeConst = std::clamp<int32_t>(aParams.agcp_TimeConst, 5, 500);
  // E.g. a time constant of 100 gives a divisor of about 368.4 and a decay multiplier of about
  // 0.99729.
  aState.agcs_fdivisor = static_cast<float>(timeConst * 3.684454148);
  aState.agcs_fmultimlicator = 1.0f - 1.0f / aState.agcs_fdivisor;
  // The sign of the threshold is ignored, and NaN falls back to 20 dB.
  double threshold = std::fabs(static_cast<double>(aParams.agcp_Threshhold));
  if (std::isnan(threshold)) threshold = 20.0;
  threshold = std::clamp(threshold, 20.0, 72.0);
  aState.agcs_ithreashold = static_cast<int32_t>(std::lrint(32767.0 / DbToLinear(threshold)));
  aState.agcs_fgain = 1.0f;
  aState.agcs_ffix = 1.0f;
  // Starting at kLongQuietBlocks means the first rise with fixed divisors uses 16, and the quiet
  // rule already applies.
  aState.agcs_counter = kLongQuietBlocks;
}

void AgcProcessBlock(const void* aInput, void* aOutput, int32_t aCount, bool aInputIsFloat,
                     bool aOutputIsFloat, TQEVAGCState& aState) {
  if (aCount < 1) return;
  const int32_t measure = aState.agcs_mode & AGC_MODE_MEASURE_MASK;
  if (measure > 7) throw EQEVAGCError("Unknown AGC mode");

  // 1-2. Measure.
  float peak = 1.0f;
  double sumSquares = 0.0;
  double sumAbs = 0.0;
  for (int32_t i = 0; i < aCount; ++i) {
    const float x = SampleAt(aInput, aInputIsFloat, i);
    if (measure == 0) {
      peak = std::max(peak, std::fabs(x));
    } else {
      sumSquares += double(x) * x;
      // Only modes 3 to 5 use the mean absolute value, so only they sum it.
      if (measure >= 3 && measure <= 5) sumAbs += std::fabs(x);
    }
  }
  double rms = 0.0;
  if (measure != 0) {
    const double mean = sumSquares / aCount;
    rms = mean > 0.0 ? std::sqrt(mean) : 0.0;
  }
  const double raw = measure == 0 ? peak : rms;
  if (raw < kQuietLevel) {
    // Too quiet to measure: pass the block through unchanged, state untouched.
    if (aInput != aOutput || aInputIsFloat != aOutputIsFloat)
      for (int32_t i = 0; i < aCount; ++i) StoreSample(aOutput, aOutputIsFloat, i, SampleAt(aInput, aInputIsFloat, i));
    return;
  }

  // 3. Level by mode.
  const double m = sumAbs / aCount;
  double level = 0.0;
  switch (measure) {
    case 0: level = peak; break;
    // For a sine of amplitude A the RMS is A/√2, so mode 1 gives A and mode 2 gives 2A.
    case 1: level = std::sqrt(2.0) * rms; break;
    case 2: level = 2.0 * std::sqrt(2.0) * rms; break;
    case 3: level = (m + rms) * std::sqrt(2.0); break;
    case 4: level = m + std::sqrt(2.0) * rms; break;
    case 5: level = m + rms; break;
    case 6: level = 2.0 * rms; break;
    default: level = 2.6 * rms; break;
  }
  // The floor of 1 keeps the division for the target finite.
  const float L = static_cast<float>(std::max(level, 1.0));

  // 4. Target and current gain.
  float target = aState.agcs_fpeak / L;
  if ((aState.agcs_mode & AGC_FLAG_UNLIMITED_GAIN) == 0) target = std::min(target, aState.agcs_fmaxgain);
  float g = aState.agcs_fgain;
  float step = 0.0f;

  // Attack: the current gain would drive the level past the target peak. Step stays 0, so the
  // whole block gets the target gain.
  if (g * L > aState.agcs_fpeak) {
    // 5. Attack: the new gain holds from the first sample.
    g = target;
    aState.agcs_ffix = L;
    aState.agcs_counter = 0;
  } else {
    // 6. Ramp to a new gain over the block.
    const bool fixedDivisors = (aState.agcs_mode & AGC_FLAG_FIXED_DIVISORS) != 0;
    float newGain;
    if (L > aState.agcs_ffix) {
      // Within 128 blocks of the last rise the divisor is 32, after a longer quiet 16; e.g. g 1,
      // target 5, divisor 16 gives 1.25.
      const float d = fixedDivisors ? (aState.agcs_counter < kLongQuietBlocks ? 32.0f : 16.0f)
                                    : aState.agcs_fdivisor;
      newGain = g + (target - g) / d;
      aState.agcs_counter = 0;
      aState.agcs_ffix = L;
    } else {
      // Saturates instead of overflowing on very long quiet stretches.
      if (aState.agcs_counter < std::numeric_limits<int32_t>::max()) ++aState.agcs_counter;
      if (aState.agcs_counter < kQuietBlocks || (aState.agcs_mode & AGC_FLAG_NO_QUIET_RULE) != 0) {
        newGain = g + (target - g) / (fixedDivisors ? 128.0f : aState.agcs_fdivisor);
      } else if (g > 1.0f && (aState.agcs_mode & AGC_FLAG_DECAY_WHEN_QUIET) != 0) {
        const float factor = (aState.agcs_mode & AGC_FLAG_FIXED_DECAY) != 0 ? 0.975f : aState.agcs_fmultimlicator;
        g *= factor;
        aState.agcs_ffix *= factor;
        newGain = g;
      } else {
        newGain = g + (target - g) / 64.0f;
      }
    }
    // Gain is added before each sample, so the last sample gets newGain; e.g. 1 to 1.25 over 320
    // samples is 0.00078125 per sample.
    step = (newGain - g) / static_cast<float>(aCount);
  }

  // 7. Apply.
  float gain = g;
  for (int32_t i = 0; i < aCount; ++i) {
    gain += step;
    StoreSample(aOutput, aOutputIsFloat, i, SampleAt(aInput, aInputIsFloat, i) * gain);
  }
  // The last sample's gain carries into the next block.
  aState.agcs_fgain = gain;
}

}  // namespace qev
