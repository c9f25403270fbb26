#include "audio/tuq_math.h"

#include <cmath>

namespace qev {

double MathPower(double x, double y) { return std::exp(y * std::log(x)); }

double DbToLinear(double aDb) { return MathPower(10.0, aDb / 20.0); }

}  // namespace qev
