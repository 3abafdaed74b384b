#pragma once

namespace Corvane
{
// Hyperbolic tangents of whole arrays, several values at a time, with exactly the results of the
// C library's single-precision std::tanh: the same argument reduction, polynomial and operation
// order, evaluated in the same single-precision arithmetic on vector registers. Replacing a loop
// of std::tanh calls with these leaves every result bit for bit as it was.
namespace VectorMath
{
// out[i] = std::tanh (in[i]) for i < n; in and out may be the same array.
void tanh (const float* in, float* out, int n) noexcept;

// out[i] = std::tanh (in[i] * scale + offset), the argument rounded to float first as in
// std::tanh (in[i] * scale + offset).
void tanhAffine (const float* in, float* out, int n, float scale, float offset) noexcept;

// out[i] = std::tanh (in[i] * scale).
void tanhScaled (const float* in, float* out, int n, float scale) noexcept;
} // namespace VectorMath
} // namespace Corvane
