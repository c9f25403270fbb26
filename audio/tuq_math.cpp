/*
 * Small level helpers: powers through exp and log, decibels turned into a linear gain, and the
 * peak of a block.
 */
#include "audio/tuq_math.h"

#include <cmath>
#include <cstdlib>

namespace qev {

double MathPower(double x, double y) { return std::exp(y * std::log(x)); }

// Example: -20 dB gives 10^-1 = 0.1, and 6 dB gives about 1.995.
double DbToLinear(double aDb) { return MathPower(10.0, aDb / 20.0); }

int32_t PeakOf(const int16_t* aSamples, int32_t aCount) {
  int32_t peak = 0;
  for (int32_t i = 0; i < aCount; ++i) {
    const int32_t a = aSamples[i] == -32768 ? 32767 : std::abs(static_cast<int32_t>(aSamples[i]));
    if (a > peak) peak = a;
  }
  return peak;
}

}  // namespace qev
