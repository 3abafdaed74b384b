/*
 * Times one 128-sample block of the echo and reverb send processor on fixed stereo noise, and
 * reports how many seconds of audio it handles per second of wall time.
 */
#include "engine/EchoSendProcessor.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <random>

namespace
{
// The live case: 48 kHz, stereo send and return, 128-sample blocks, echo and reverb both heard.
void EchoSendProcessorBlock (benchmark::State& state)
{
    constexpr double sampleRate = 48000.0;
    constexpr int blockSize = 128;

    auto processor = std::make_unique<Corvane::EchoSendProcessor>();
    processor->prepare (sampleRate, blockSize);

    juce::AudioBuffer<float> send (2, blockSize), output (2, blockSize);
    // A fixed seed gives the same noise block on every run, so results can be compared.
    std::mt19937 rng (3);
    std::uniform_real_distribution<float> dist (-0.5f, 0.5f);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < blockSize; ++i)
            send.setSample (ch, i, dist (rng));

    for (auto _ : state)
    {
        // Clears the output so every call starts from the same silent buffer.
        output.clear();
        processor->process (send, output, blockSize, 0.2f, 0.7f, 0.3f, 0.6f, 0.5f, 6, 0.5f, -0.3f, 0.5f, 1.0f);
        benchmark::DoNotOptimize (output.getReadPointer (0));
        benchmark::ClobberMemory();
    }

    // For example, 100000 iterations × 128 / 48000 gives about 266.7 s of audio.
    const double audioSeconds = (double) state.iterations() * blockSize / sampleRate;
    state.counters["x_realtime"] = benchmark::Counter (audioSeconds, benchmark::Counter::kIsRate);
}
} // namespace

BENCHMARK (EchoSendProcessorBlock);
