#pragma once

// Builds a function for a wider x86 instruction set, to be called only when bestIsa() says the
// processor runs it. Elsewhere (an ARM processor, for one) there is one set, the build's own, and
// the wider versions are plain copies that are never chosen.
#if defined(__x86_64__) || defined(__i386__)
 #define CORVANE_TARGET_AVX2 __attribute__ ((target ("avx2")))
 #define CORVANE_TARGET_AVX512 __attribute__ ((target ("avx512f,avx512dq,avx512bw,avx512vl")))
#else
 #define CORVANE_TARGET_AVX2
 #define CORVANE_TARGET_AVX512
#endif

namespace Corvane
{
// Hyperbolic tangents of whole arrays, several values at a time, with exactly the results of the
// C library's single-precision std::tanh: the same argument reduction, polynomial and operation
// order, evaluated in the same single-precision arithmetic on vector registers. Replacing a loop
// of std::tanh calls with these leaves every result bit for bit as it was.
//
// The work runs on the widest vector instruction set that the processor offers (chosen once, at
// start-up); every set gives the same bits, since each lane rounds exactly as scalar code does.
namespace VectorMath
{
// The instruction sets the kernels are built for: four lanes (SSE2, every x86-64), eight (AVX2)
// and sixteen (AVX-512). On other processors only the first is chosen: the build's own set.
enum class Isa
{
    sse2,
    avx2,
    avx512
};

// The widest set that this processor runs.
Isa bestIsa() noexcept;

// out[i] = std::tanh (in[i]) for i < n; in and out may be the same array.
void tanh (const float* in, float* out, int n) noexcept;

// out[i] = std::tanh (in[i] * scale + offset), the argument rounded to float first as in
// std::tanh (in[i] * scale + offset).
void tanhAffine (const float* in, float* out, int n, float scale, float offset) noexcept;

// out[i] = std::tanh (in[i] * scale).
void tanhScaled (const float* in, float* out, int n, float scale) noexcept;

// The same on a given instruction set, which the processor must run (bestIsa() or narrower):
// lets the tests hold every set to the library's results.
void tanh (Isa isa, const float* in, float* out, int n) noexcept;
void tanhAffine (Isa isa, const float* in, float* out, int n, float scale, float offset) noexcept;
} // namespace VectorMath
} // namespace Corvane
