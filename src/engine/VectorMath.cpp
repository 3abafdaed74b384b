#include "engine/VectorMath.h"

#include <cstdint>
#include <cstring>

namespace Corvane
{
namespace VectorMath
{
namespace
{
// The kernels are written once for W lanes and compiled for each instruction set by the entry
// points at the end, into which they are always inlined. The compiler keeps to IEEE single
// precision in every lane, and the build forbids fused multiply-adds (-ffp-contract=off), so each
// lane rounds exactly as scalar code does whatever the width.
//
// The kernels return whole vectors; they never exist as functions of their own (always inlined
// into code built for their width), so the warning about the calling convention of wide vectors
// on narrower targets does not apply. (The compiler gives it at the end of the file, so it is off
// for the rest of the file.)
#if defined(__GNUC__) && ! defined(__clang__)
 #pragma GCC diagnostic ignored "-Wpsabi"
#endif

#define CORVANE_KERNEL inline __attribute__ ((always_inline))

template <int W>
struct Lanes
{
    typedef float F __attribute__ ((vector_size (4 * W)));
    typedef std::int32_t I __attribute__ ((vector_size (4 * W)));
    // Bit patterns are worked as unsigned words, so that exponent arithmetic in lanes whose
    // result is not chosen wraps instead of overflowing.
    typedef std::uint32_t U __attribute__ ((vector_size (4 * W)));
};

template <typename V, typename S>
CORVANE_KERNEL V splat (S v) noexcept
{
    return V {} + v;
}

template <typename To, typename From>
CORVANE_KERNEL To bitCast (const From& v) noexcept
{
    static_assert (sizeof (To) == sizeof (From));
    To r;
    std::memcpy (&r, &v, sizeof r);
    return r;
}

// True when every lane of a comparison result is set.
template <typename I>
CORVANE_KERNEL bool allSet (const I& mask) noexcept
{
    std::uint64_t words[sizeof (I) / 8];
    std::memcpy (words, &mask, sizeof words);
    std::uint64_t all = ~std::uint64_t (0);
    for (auto w : words)
        all &= w;
    return all == ~std::uint64_t (0);
}

// Which arguments a group of lanes holds: only |x| < 1, only |x| >= 1, or either. A group of one
// kind leaves out the other kind's branches, which its lanes would not choose anyway.
enum Span
{
    below1,
    from1,
    anyArgument
};

// e^a - 1 for lanes with -2 < a < 0 (span below1) or 2 <= a < 44 (span from1), the only
// arguments tanhLanes passes. The reduction a = k ln2 + r (r split into a head and a tail), the
// rational approximation on r and the reassembly for each range of k follow the library's
// single-precision routine step by step.
template <int W, Span span>
CORVANE_KERNEL typename Lanes<W>::F expm1ForTanh (const typename Lanes<W>::F& a) noexcept
{
    using F = typename Lanes<W>::F;
    using I = typename Lanes<W>::I;
    using U = typename Lanes<W>::U;

    // The routine's constants, written exactly (their bit patterns 0x3f317180, 0x3717f7d1,
    // 0x3fb8aa3b and 0xbd088889, 0x3ad00d01, 0xb8a670cd, 0x36867e54, 0xb457edbb).
    const F ln2Hi = splat<F> (0x1.62e3p-1f);
    const F ln2Lo = splat<F> (0x1.2fefa2p-17f);
    const F invLn2 = splat<F> (0x1.715476p+0f);
    const F q1 = splat<F> (-0x1.111112p-5f), q2 = splat<F> (0x1.a01a02p-10f), q3 = splat<F> (-0x1.4ce19ap-14f),
            q4 = splat<F> (0x1.0cfca8p-18f), q5 = splat<F> (-0x1.afdb76p-23f);
    const F one = splat<F> (1.0f), half = splat<F> (0.5f), zero = splat<F> (0.0f);

    const U ha = bitCast<U> (a) & splat<U> (0x7fffffffu);
    const I negative = a < zero;

    // k: 0 up to ln2 / 2, +-1 up to 1.5 ln2, otherwise the nearest integer of a / ln2.
    const I reduced = ha > splat<U> (0x3eb17218u);
    const I nearOne = ha < splat<U> (0x3f851592u);
    const I rounded = __builtin_convertvector (invLn2 * a + (negative ? -half : half), I);
    const I k = reduced ? (nearOne ? (negative ? splat<I> (-1) : splat<I> (1)) : rounded) : splat<I> (0);
    const F kf = __builtin_convertvector (k, F);

    const F hi = a - kf * ln2Hi;
    const F lo = kf * ln2Lo;
    const F r = reduced ? hi - lo : a;
    const F c = reduced ? (hi - r) - lo : zero;

    const F hfx = half * r;
    const F hxs = r * hfx;
    const F r1 = one + hxs * (q1 + hxs * (q2 + hxs * (q3 + hxs * (q4 + hxs * q5))));
    const F t = splat<F> (3.0f) - r1 * hfx;
    F e = hxs * ((r1 - t) / (splat<F> (6.0f) - r * t));

    const F whenZero = r - (r * e - hxs);

    e = r * (e - c) - c;
    e -= hxs;

    const U exponentShift = (U) k << 23;
    // k <= -2 or k > 56.
    const F farY = bitCast<F> (bitCast<U> (one - (e - r)) + exponentShift) - one;

    F y;
    if constexpr (span == below1)
    {
        // k is 0, -1, -2 or -3.
        const F whenMinusOne = half * (r - e) - half;
        y = k == splat<I> (-1) ? whenMinusOne : farY;
    }
    else
    {
        // 2 <= k < 23: 1 - 2^-k is exact in single precision.
        const F twoToMinusK = bitCast<F> ((splat<U> (0x7fu) - (U) k) << 23);
        const F midY = bitCast<F> (bitCast<U> ((one - twoToMinusK) - (e - r)) + exponentShift);
        // 23 <= k <= 56.
        const F highY = bitCast<F> (bitCast<U> ((r - (e + twoToMinusK)) + one) + exponentShift);

        y = k < splat<I> (23) ? midY : highY;
        y = (k <= splat<I> (-2) || k > splat<I> (56)) ? farY : y;
        if constexpr (span == anyArgument)
        {
            const F whenMinusOne = half * (r - e) - half;
            const F whenOne = r < splat<F> (-0.25f) ? splat<F> (-2.0f) * (e - (r + half)) : one + splat<F> (2.0f) * (r - e);
            y = k == splat<I> (1) ? whenOne : y;
            y = k == splat<I> (-1) ? whenMinusOne : y;
        }
    }
    y = k == splat<I> (0) ? whenZero : y;

    // Below 2^-25 the routine returns its argument.
    return ha < splat<U> (0x33000000u) ? a : y;
}

template <int W, Span span>
CORVANE_KERNEL typename Lanes<W>::F tanhSpan (const typename Lanes<W>::F& x, const typename Lanes<W>::U& bits,
                                              const typename Lanes<W>::U& ix) noexcept
{
    using F = typename Lanes<W>::F;
    using I = typename Lanes<W>::I;
    using U = typename Lanes<W>::U;

    const F one = splat<F> (1.0f), two = splat<F> (2.0f);
    const F ax = bitCast<F> (ix);

    F z;
    if constexpr (span == below1)
    {
        const F t = expm1ForTanh<W, below1> (-two * ax);
        z = -t / (t + two);
    }
    else if constexpr (span == from1)
    {
        const F t = expm1ForTanh<W, from1> (two * ax);
        z = one - two / (t + two);
    }
    else
    {
        const I large = ix >= splat<U> (0x3f800000u); // |x| >= 1
        const F t = expm1ForTanh<W, anyArgument> (large ? two * ax : -two * ax);
        z = large ? one - two / (t + two) : -t / (t + two);
    }
    if constexpr (span != below1)
        z = ix >= splat<U> (0x41b00000u) ? one : z; // |x| >= 22, infinities included

    const F signedZ = bitCast<F> (bitCast<U> (z) ^ (bits & splat<U> (0x80000000u)));
    F result = signedZ;
    if constexpr (span != from1)
        result = ix < splat<U> (0x24000000u) ? x * (one + x) : result; // tiny, zeros
    if constexpr (span != below1)
        result = ix > splat<U> (0x7f800000u) ? x + x : result; // NaN
    return result;
}

template <int W>
CORVANE_KERNEL typename Lanes<W>::F tanhLanes (const typename Lanes<W>::F& x) noexcept
{
    using U = typename Lanes<W>::U;

    const U bits = bitCast<U> (x);
    const U ix = bits & splat<U> (0x7fffffffu);

    // Audio mostly sits below 1, driven stages often above: a group all on one side leaves out
    // the other side's work.
    if (allSet (ix < splat<U> (0x3f800000u)))
        return tanhSpan<W, below1> (x, bits, ix);
    if (allSet (ix >= splat<U> (0x3f800000u)))
        return tanhSpan<W, from1> (x, bits, ix);
    return tanhSpan<W, anyArgument> (x, bits, ix);
}

// How the argument of each tangent is formed from the input: as it is, in * scale + offset, or
// in * scale (each operation rounded, as in the scalar expressions).
enum Form
{
    plain,
    affine,
    scaled
};

template <int W, Form form>
CORVANE_KERNEL typename Lanes<W>::F argumentOf (const typename Lanes<W>::F& x, float scale, float offset) noexcept
{
    using F = typename Lanes<W>::F;
    if constexpr (form == affine)
        return x * splat<F> (scale) + splat<F> (offset);
    else if constexpr (form == scaled)
        return x * splat<F> (scale);
    else
        return x;
}

template <int W, Form form>
CORVANE_KERNEL void tanhArray (const float* in, float* out, int n, float scale, float offset) noexcept
{
    using F = typename Lanes<W>::F;

    int i = 0;
    for (; i + W <= n; i += W)
    {
        F x;
        std::memcpy (&x, in + i, sizeof x);
        const F y = tanhLanes<W> (argumentOf<W, form> (x, scale, offset));
        std::memcpy (out + i, &y, sizeof y);
    }

    if (i < n)
    {
        float tail[W] = {};
        std::memcpy (tail, in + i, sizeof (float) * (size_t) (n - i));
        F x;
        std::memcpy (&x, tail, sizeof x);
        const F y = tanhLanes<W> (argumentOf<W, form> (x, scale, offset));
        std::memcpy (tail, &y, sizeof y);
        std::memcpy (out + i, tail, sizeof (float) * (size_t) (n - i));
    }
}

#undef CORVANE_KERNEL

// --- the kernels built for each instruction set -------------------------------------------------
#define CORVANE_AVX2 CORVANE_TARGET_AVX2
#define CORVANE_AVX512 CORVANE_TARGET_AVX512

void tanhSse2 (const float* in, float* out, int n) noexcept { tanhArray<4, plain> (in, out, n, 1.0f, 0.0f); }
CORVANE_AVX2 void tanhAvx2 (const float* in, float* out, int n) noexcept { tanhArray<8, plain> (in, out, n, 1.0f, 0.0f); }
CORVANE_AVX512 void tanhAvx512 (const float* in, float* out, int n) noexcept { tanhArray<16, plain> (in, out, n, 1.0f, 0.0f); }

void tanhAffineSse2 (const float* in, float* out, int n, float s, float o) noexcept { tanhArray<4, affine> (in, out, n, s, o); }
CORVANE_AVX2 void tanhAffineAvx2 (const float* in, float* out, int n, float s, float o) noexcept { tanhArray<8, affine> (in, out, n, s, o); }
CORVANE_AVX512 void tanhAffineAvx512 (const float* in, float* out, int n, float s, float o) noexcept { tanhArray<16, affine> (in, out, n, s, o); }

void tanhScaledSse2 (const float* in, float* out, int n, float s) noexcept { tanhArray<4, scaled> (in, out, n, s, 0.0f); }
CORVANE_AVX2 void tanhScaledAvx2 (const float* in, float* out, int n, float s) noexcept { tanhArray<8, scaled> (in, out, n, s, 0.0f); }
CORVANE_AVX512 void tanhScaledAvx512 (const float* in, float* out, int n, float s) noexcept { tanhArray<16, scaled> (in, out, n, s, 0.0f); }

#undef CORVANE_AVX2
#undef CORVANE_AVX512

Isa detectIsa() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports ("avx512f") && __builtin_cpu_supports ("avx512dq") && __builtin_cpu_supports ("avx512bw")
        && __builtin_cpu_supports ("avx512vl"))
        return Isa::avx512;
    if (__builtin_cpu_supports ("avx2"))
        return Isa::avx2;
#endif
    return Isa::sse2;
}

// Chosen during static initialisation, before any audio runs, so no call ever waits for it.
const Isa chosenIsa = detectIsa();
} // namespace

Isa bestIsa() noexcept
{
    return chosenIsa;
}

void tanh (Isa isa, const float* in, float* out, int n) noexcept
{
    switch (isa)
    {
        case Isa::avx512: tanhAvx512 (in, out, n); break;
        case Isa::avx2: tanhAvx2 (in, out, n); break;
        case Isa::sse2: tanhSse2 (in, out, n); break;
    }
}

void tanhAffine (Isa isa, const float* in, float* out, int n, float scale, float offset) noexcept
{
    switch (isa)
    {
        case Isa::avx512: tanhAffineAvx512 (in, out, n, scale, offset); break;
        case Isa::avx2: tanhAffineAvx2 (in, out, n, scale, offset); break;
        case Isa::sse2: tanhAffineSse2 (in, out, n, scale, offset); break;
    }
}

void tanh (const float* in, float* out, int n) noexcept
{
    tanh (chosenIsa, in, out, n);
}

void tanhAffine (const float* in, float* out, int n, float scale, float offset) noexcept
{
    tanhAffine (chosenIsa, in, out, n, scale, offset);
}

void tanhScaled (const float* in, float* out, int n, float scale) noexcept
{
    switch (chosenIsa)
    {
        case Isa::avx512: tanhScaledAvx512 (in, out, n, scale); break;
        case Isa::avx2: tanhScaledAvx2 (in, out, n, scale); break;
        case Isa::sse2: tanhScaledSse2 (in, out, n, scale); break;
    }
}
} // namespace VectorMath
} // namespace Corvane
