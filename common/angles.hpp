// Angle conversions: parameters come in degrees, the geometry works in radians.
#pragma once

namespace planeseg {

constexpr float kPiF = 3.1415927f;
constexpr double kPi = 3.14159265358979323846;

/// Degrees to radians in single precision, multiplying first.
inline float degrees_to_radians(float degrees) { return degrees * kPiF / 180.0f; }
inline float radians_to_degrees(float radians) { return radians * 180.0f / kPiF; }
/// The same in double precision, for steps that work in double.
inline double degrees_to_radians(double degrees) { return degrees * kPi / 180.0; }

}  // namespace planeseg
