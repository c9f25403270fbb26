// Small maths used by the level and gain code.
#pragma once

#include <cstdint>

namespace qev {

// exp(y * ln x).
double MathPower(double x, double y);
double DbToLinear(double aDb);
// The largest absolute sample of a block; -32768 counts as 32767.
int32_t PeakOf(const int16_t* aSamples, int32_t aCount);

}  // namespace qev
