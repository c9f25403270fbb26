/*
 * Designs and runs a cascade of second-order high-pass sections at a fixed 8000 Hz sample rate.
 * HpfInit resets the whole struct, clamps the order and computes three coefficients for each
 * section from the pre-warped cutoff. HpfProcessBlock passes each sample through every section in
 * turn using the w1/w2 delay state, then applies the gain and clamps to 16-bit range.
 * HpfClearState zeroes the delays but keeps the coefficients, and HpfFree empties everything, so
 * later blocks pass through unfiltered.
 */
#include "audio/tuq_qev_hpf.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace qev {

namespace {
constexpr double kSampleRate = 8000.0;
}

void HpfInit(THPFData& aData, int32_t aOrder, double aCutoffHz, float aGain) {
  aData = THPFData{};
  aData.hpf_Gain = aGain;
  // A gain of exactly 1 skips the multiply for every sample.
  aData.hpf_Gained = aGain != 1.0f;
  // For example, order 7 gives 3 sections, 3 is raised to 5 and gives 2, and 60 is cut to 50 and
  // gives 25.
  aData.order = std::clamp<int32_t>(aOrder, 5, 50);
  const int32_t n = aData.order / 2;
  aData.bias = n;
  aData.hpf_A.assign(n, 0.0f);
  aData.hpf_d1.assign(n, 0.0f);
  aData.hpf_d2.assign(n, 0.0f);
  aData.hpf_w0.assign(n, 0.0f);
  aData.hpf_w1.assign(n, 0.0f);
  aData.hpf_w2.assign(n, 0.0f);
  // Bilinear pre-warp: a cutoff of 300 Hz gives a = tan(pi*300/8000) ≈ 0.118.
  const double a = std::tan(std::numbers::pi * aCutoffHz / kSampleRate);
  const double a2 = a * a;
  for (int32_t k = 0; k < n; ++k) {
    // The section's pole angle term: with n = 2, k = 0 gives sin(pi/8) ≈ 0.383 and k = 1 gives
    // sin(3pi/8) ≈ 0.924.
    const double r = std::sin(std::numbers::pi * (2.0 * k + 1.0) / (4.0 * n));
    const double s = 2.0 * a * r;
    const double A = 1.0 / (a2 + s + 1.0);
    aData.hpf_A[k] = static_cast<float>(A);
    aData.hpf_d1[k] = static_cast<float>(2.0 * (1.0 - a2) * A);
    aData.hpf_d2[k] = static_cast<float>(-(a2 - s + 1.0) * A);
  }
}

void HpfFree(THPFData& aData) {
  aData.hpf_A.clear();
  aData.hpf_d1.clear();
  aData.hpf_d2.clear();
  aData.hpf_w0.clear();
  aData.hpf_w1.clear();
  aData.hpf_w2.clear();
  aData.bias = 0;
}

void HpfClearState(THPFData& aData) {
  std::fill(aData.hpf_w0.begin(), aData.hpf_w0.end(), 0.0f);
  std::fill(aData.hpf_w1.begin(), aData.hpf_w1.end(), 0.0f);
  std::fill(aData.hpf_w2.begin(), aData.hpf_w2.end(), 0.0f);
}

void HpfProcessBlock(THPFData& aData, int16_t* aInput, float* aOutput, int32_t aCount, bool aOutputIsFloat) {
  // A count of zero or less leaves both buffers untouched.
  if (aCount < 1) return;
  // Sections actually present (a freed filter passes the sound through).
  const size_t n = std::min({aData.hpf_A.size(), aData.hpf_d1.size(), aData.hpf_d2.size(),
                             aData.hpf_w0.size(), aData.hpf_w1.size(), aData.hpf_w2.size()});
  float* A = aData.hpf_A.data();
  float* d1 = aData.hpf_d1.data();
  float* d2 = aData.hpf_d2.data();
  float* w0s = aData.hpf_w0.data();
  float* w1 = aData.hpf_w1.data();
  float* w2 = aData.hpf_w2.data();
  for (int32_t i = 0; i < aCount; ++i) {
    float x = static_cast<float>(aInput[i]);
    for (size_t k = 0; k < n; ++k) {
      // Direct form II recursion on the section's own two delays, fed by the previous section's
      // output.
      const float w0 = d1[k] * w1[k] + d2[k] * w2[k] + x;
      // The numerator 1, -2, 1 puts a double zero at DC, which is what makes the section
      // high-pass.
      x = A[k] * (w0 - 2.0f * w1[k] + w2[k]);
      w2[k] = w1[k];
      w1[k] = w0;
      // w0 is only recorded here; processing reads w1 and w2 alone.
      w0s[k] = w0;
    }
    if (aData.hpf_Gained) x *= aData.hpf_Gain;
    // The clamp is symmetric at 32767, so -32768 is never produced.
    if (x < -32767.0f)
      x = -32767.0f;
    else if (x > 32767.0f)
      x = 32767.0f;
    if (aOutputIsFloat)
      aOutput[i] = x;
    else
      aInput[i] = static_cast<int16_t>(std::lrint(x));
  }
}

}  // namespace qev
