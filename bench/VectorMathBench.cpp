/*
 * Compares the engine's vector tanh on each instruction set with a scalar loop over std::tanh on
 * the same 128 sine-shaped values. Each variant is run once for the quiet input and once for the
 * driven input. Instruction sets the processor lacks are skipped, and every variant reports time
 * per value.
 */
#include "engine/VectorMath.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace
{
// Hyperbolic tangents of a 128-value block, in nanoseconds per value, on each instruction set
// this processor runs and with the C library one at a time. Argument 0: values below 1 (quiet
// programme), 1: values from 0 to 4 (a driven stage).
std::vector<float> blockOf (int kind)
{
    std::vector<float> v (128);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = (kind == 0 ? 0.9f : 4.0f) * std::sin (0.37f * (float) i);
    return v;
}

void vectorTanh (benchmark::State& state, Corvane::VectorMath::Isa isa)
{
    // Relies on the Isa values being ordered: any set above the best one reported for this
    // processor is skipped, not run.
    if (isa > Corvane::VectorMath::bestIsa())
    {
        state.SkipWithError ("instruction set not available");
        return;
    }
    const auto in = blockOf ((int) state.range (0));
    std::vector<float> out (in.size());
    for (auto _ : state)
    {
        Corvane::VectorMath::tanh (isa, in.data(), out.data(), (int) in.size());
        benchmark::DoNotOptimize (out.data());
        benchmark::ClobberMemory();
    }
    // Values per second, inverted, gives seconds per value. For example, 128 values × 1000000
    // iterations in 0.5 s is 2.56e8 values/s, or about 3.9 ns per value.
    state.counters["ns_per_value"] = benchmark::Counter ((double) in.size() * (double) state.iterations(),
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void libraryTanh (benchmark::State& state)
{
    const auto in = blockOf ((int) state.range (0));
    std::vector<float> out (in.size());
    for (auto _ : state)
    {
        // The scalar baseline: one library call per value, on the same block and with the same
        // optimisation guards.
        for (size_t i = 0; i < in.size(); ++i)
            out[i] = std::tanh (in[i]);
        benchmark::DoNotOptimize (out.data());
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_value"] = benchmark::Counter ((double) in.size() * (double) state.iterations(),
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
} // namespace

// Each capture passes its Isa to vectorTanh under its own name, and each variant runs with input
// kinds 0 and 1.
BENCHMARK_CAPTURE (vectorTanh, sse2, Corvane::VectorMath::Isa::sse2)->Arg (0)->Arg (1);
BENCHMARK_CAPTURE (vectorTanh, avx2, Corvane::VectorMath::Isa::avx2)->Arg (0)->Arg (1);
BENCHMARK_CAPTURE (vectorTanh, avx512, Corvane::VectorMath::Isa::avx512)->Arg (0)->Arg (1);
BENCHMARK (libraryTanh)->Arg (0)->Arg (1);
