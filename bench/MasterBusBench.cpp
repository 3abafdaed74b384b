#include "engine/MasterBus.h"

#include <benchmark/benchmark.h>

#include <cmath>

// The master bus with its running settings on a stereo programme (two tones and some noise at a
// level that keeps the drive, compressor and low end busy), 48 kHz in 128-sample blocks.
static void masterBusProcess (benchmark::State& state)
{
    constexpr double rate = 48000.0;
    constexpr int block = 128;
    constexpr int sourceLength = 48000;

    juce::AudioBuffer<float> source (2, sourceLength);
    juce::Random noise (1);
    for (int i = 0; i < sourceLength; ++i)
    {
        const float t = (float) i / (float) rate;
        const float low = 0.4f * std::sin (juce::MathConstants<float>::twoPi * 55.0f * t);
        source.setSample (0, i, low + 0.2f * std::sin (juce::MathConstants<float>::twoPi * 440.0f * t) + 0.05f * (noise.nextFloat() - 0.5f));
        source.setSample (1, i, low + 0.2f * std::sin (juce::MathConstants<float>::twoPi * 660.0f * t) + 0.05f * (noise.nextFloat() - 0.5f));
    }

    Corvane::MasterBus bus;
    bus.prepare (rate, block, 2, Corvane::MasterBus::Settings {});

    juce::AudioBuffer<float> buffer (2, block);
    juce::int64 samples = 0;
    int position = 0;
    for (auto _ : state)
    {
        for (int ch = 0; ch < 2; ++ch)
            buffer.copyFrom (ch, 0, source, ch, position, block);
        position = (position + block) % (sourceLength - block);

        bus.process (buffer);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
        samples += block;
    }

    state.counters["x_realtime"] = benchmark::Counter ((double) samples / rate, benchmark::Counter::kIsRate);
}
BENCHMARK (masterBusProcess);
