// Parameter clamps that send NaN to the lower bound.
#pragma once

#include <algorithm>

namespace planeseg {

inline float at_least(float value, float lo) { return value >= lo ? value : lo; }
inline float within(float value, float lo, float hi) { return value >= lo ? std::min(value, hi) : lo; }

}  // namespace planeseg
