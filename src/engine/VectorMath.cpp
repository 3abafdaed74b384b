#include "engine/VectorMath.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace Corvane
{
namespace VectorMath
{
namespace
{
// Four lanes; the compiler maps these onto the target's vector registers (SSE2 on x86-64) and
// keeps to IEEE single precision, so each lane rounds exactly as scalar code does.
typedef float F4 __attribute__ ((vector_size (16)));
typedef std::int32_t I4 __attribute__ ((vector_size (16)));
// Bit patterns are worked as unsigned words, so that exponent arithmetic in lanes whose result is
// not chosen wraps instead of overflowing.
typedef std::uint32_t U4 __attribute__ ((vector_size (16)));

constexpr int lanes = 4;

inline F4 splat (float v) noexcept { return F4 { v, v, v, v }; }
inline I4 splat (std::int32_t v) noexcept { return I4 { v, v, v, v }; }
inline U4 splat (std::uint32_t v) noexcept { return U4 { v, v, v, v }; }

inline U4 bitsOf (F4 v) noexcept
{
    U4 r;
    std::memcpy (&r, &v, sizeof r);
    return r;
}

inline F4 floatsOf (U4 v) noexcept
{
    F4 r;
    std::memcpy (&r, &v, sizeof r);
    return r;
}

// e^a - 1 for lanes with -2 < a < 0 or 2 <= a < 44, the only arguments tanh4 passes. The
// reduction a = k ln2 + r (r split into a head and a tail), the rational approximation on r and
// the reassembly for each range of k follow the library's single-precision routine step by step.
inline F4 expm1ForTanh (F4 a) noexcept
{
    // The routine's constants, written exactly (their bit patterns 0x3f317180, 0x3717f7d1,
    // 0x3fb8aa3b and 0xbd088889, 0x3ad00d01, 0xb8a670cd, 0x36867e54, 0xb457edbb).
    const F4 ln2Hi = splat (0x1.62e3p-1f);
    const F4 ln2Lo = splat (0x1.2fefa2p-17f);
    const F4 invLn2 = splat (0x1.715476p+0f);
    const F4 q1 = splat (-0x1.111112p-5f), q2 = splat (0x1.a01a02p-10f), q3 = splat (-0x1.4ce19ap-14f),
             q4 = splat (0x1.0cfca8p-18f), q5 = splat (-0x1.afdb76p-23f);
    const F4 one = splat (1.0f), half = splat (0.5f), zero = splat (0.0f);

    const U4 ha = bitsOf (a) & splat (0x7fffffffu);
    const I4 negative = a < zero;

    // k: 0 up to ln2 / 2, +-1 up to 1.5 ln2, otherwise the nearest integer of a / ln2.
    const I4 reduced = ha > splat (0x3eb17218u);
    const I4 nearOne = ha < splat (0x3f851592u);
    const I4 rounded = __builtin_convertvector (invLn2 * a + (negative ? -half : half), I4);
    const I4 k = reduced ? (nearOne ? (negative ? splat (-1) : splat (1)) : rounded) : splat (0);
    const F4 kf = __builtin_convertvector (k, F4);

    const F4 hi = a - kf * ln2Hi;
    const F4 lo = kf * ln2Lo;
    const F4 r = reduced ? hi - lo : a;
    const F4 c = reduced ? (hi - r) - lo : zero;

    const F4 hfx = half * r;
    const F4 hxs = r * hfx;
    const F4 r1 = one + hxs * (q1 + hxs * (q2 + hxs * (q3 + hxs * (q4 + hxs * q5))));
    const F4 t = splat (3.0f) - r1 * hfx;
    F4 e = hxs * ((r1 - t) / (splat (6.0f) - r * t));

    const F4 whenZero = r - (r * e - hxs);

    e = r * (e - c) - c;
    e -= hxs;

    const F4 whenMinusOne = half * (r - e) - half;
    const F4 whenOne = r < splat (-0.25f) ? splat (-2.0f) * (e - (r + half)) : one + splat (2.0f) * (r - e);

    const U4 exponentShift = (U4) k << 23;
    // k <= -2 or k > 56.
    const F4 farY = floatsOf (bitsOf (one - (e - r)) + exponentShift) - one;
    // 2 <= k < 23: 1 - 2^-k is exact in single precision.
    const F4 twoToMinusK = floatsOf ((splat (0x7fu) - (U4) k) << 23);
    const F4 midY = floatsOf (bitsOf ((one - twoToMinusK) - (e - r)) + exponentShift);
    // 23 <= k <= 56.
    const F4 highY = floatsOf (bitsOf ((r - (e + twoToMinusK)) + one) + exponentShift);

    F4 y = k < splat (23) ? midY : highY;
    y = (k <= splat (-2) || k > splat (56)) ? farY : y;
    y = k == splat (1) ? whenOne : y;
    y = k == splat (-1) ? whenMinusOne : y;
    y = k == splat (0) ? whenZero : y;

    // Below 2^-25 the routine returns its argument.
    return ha < splat (0x33000000u) ? a : y;
}

inline F4 tanh4 (F4 x) noexcept
{
    const F4 one = splat (1.0f), two = splat (2.0f);
    const U4 bits = bitsOf (x);
    const U4 ix = bits & splat (0x7fffffffu);
    const F4 ax = floatsOf (ix);

    const I4 large = ix >= splat (0x3f800000u); // |x| >= 1
    const F4 t = expm1ForTanh (large ? two * ax : -two * ax);
    F4 z = large ? one - two / (t + two) : -t / (t + two);
    z = ix >= splat (0x41b00000u) ? one : z; // |x| >= 22, infinities included

    const F4 signedZ = floatsOf (bitsOf (z) ^ (bits & splat (0x80000000u)));
    F4 result = ix < splat (0x24000000u) ? x * (one + x) : signedZ; // tiny, zeros
    return ix > splat (0x7f800000u) ? x + x : result;                // NaN
}

template <typename Argument>
inline void tanhArray (const float* in, float* out, int n, Argument argument) noexcept
{
    int i = 0;
    for (; i + lanes <= n; i += lanes)
    {
        F4 x;
        std::memcpy (&x, in + i, sizeof x);
        const F4 y = tanh4 (argument (x));
        std::memcpy (out + i, &y, sizeof y);
    }

    if (i < n)
    {
        float tail[lanes] = {};
        std::memcpy (tail, in + i, sizeof (float) * (size_t) (n - i));
        F4 x;
        std::memcpy (&x, tail, sizeof x);
        const F4 y = tanh4 (argument (x));
        std::memcpy (tail, &y, sizeof y);
        std::memcpy (out + i, tail, sizeof (float) * (size_t) (n - i));
    }
}
} // namespace

void tanh (const float* in, float* out, int n) noexcept
{
    tanhArray (in, out, n, [] (F4 x) noexcept { return x; });
}

void tanhAffine (const float* in, float* out, int n, float scale, float offset) noexcept
{
    const F4 s = splat (scale), o = splat (offset);
    tanhArray (in, out, n, [s, o] (F4 x) noexcept { return x * s + o; });
}

void tanhScaled (const float* in, float* out, int n, float scale) noexcept
{
    const F4 s = splat (scale);
    tanhArray (in, out, n, [s] (F4 x) noexcept { return x * s; });
}
} // namespace VectorMath
} // namespace Corvane
