// Butterworth high-pass filter (cascade of second-order sections) at 8000 Hz.
#pragma once

#include <cstdint>
#include <vector>

namespace qev {

struct THPFData {
  float hpf_Gain = 1.0f;
  bool hpf_Gained = false;
  std::vector<float> hpf_A;
  std::vector<float> hpf_d1;
  std::vector<float> hpf_d2;
  std::vector<float> hpf_w0;
  std::vector<float> hpf_w1;
  std::vector<float> hpf_w2;
  int32_t bias = 0;   // number of sections
  int32_t order = 0;
};

// The order is limited to 5..50; an odd order loses one (order div 2 sections).
void HpfInit(THPFData& aData, int32_t aOrder, double aCutoffHz, float aGain);
void HpfFree(THPFData& aData);
void HpfClearState(THPFData& aData);
// Without aOutputIsFloat the result replaces aInput and aOutput is not touched.
void HpfProcessBlock(THPFData& aData, int16_t* aInput, float* aOutput, int32_t aCount, bool aOutputIsFloat);

}  // namespace qev
