// Small maths used by the level and gain code.
#pragma once

namespace qev {

// exp(y * ln x).
double MathPower(double x, double y);
double DbToLinear(double aDb);

}  // namespace qev
