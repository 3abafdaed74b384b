#include "engine/BounceEngine.h"

#include <benchmark/benchmark.h>

#include <cmath>

// The framework's own step of its message loop; the benchmark's thread is the message thread and
// turns it by hand to receive the render's completion.
namespace juce::detail
{
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace
{
constexpr double benchRate = 48000.0;
constexpr int takeSeconds = 60;

juce::File writeTake (const juce::File& folder, int index)
{
    const auto file = folder.getChildFile ("take" + juce::String (index) + ".wav");
    const int length = (int) benchRate * takeSeconds;
    juce::AudioBuffer<float> tone (1, length);
    const float f = 110.0f * (float) (index + 1);
    for (int i = 0; i < length; ++i)
        tone.setSample (0, i, 0.3f * std::sin (juce::MathConstants<float>::twoPi * f * (float) i / (float) benchRate)
                                  + 0.1f * std::sin (0.013f * (float) i));
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (file.createOutputStream().release(), benchRate, 1, 24, {}, 0));
    writer->writeFromAudioSampleBuffer (tone, 0, length);
    return file;
}
} // namespace

// An eight-track mix of 60-second takes at 48 kHz with every track stage on (high-pass, EQ,
// compressor, tape drive, wow and flutter), bleed, the master bus, written to disk in 512-sample
// blocks. "x_realtime" is seconds of audio rendered per second of wall-clock time.
static void bounceEightTrackMix (benchmark::State& state)
{
    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getNonexistentChildFile ("lumbrel-bounce-bench", "", false);
    folder.createDirectory();

    {
        Corvane::AudioEngine engine;
        engine.sampleRate = benchRate;
        engine.blockSize = 512;

        for (int i = 0; i < 8; ++i)
        {
            auto& t = *engine.tracks[(size_t) i];
            t.loadFileAsTake (writeTake (folder, i), 0);
            t.hpfCutoff = 60.0f;
            t.hpfDirty = true;
            t.eqLow = 2.0f;
            t.eqMid = -2.5f;
            t.eqHigh = 1.5f;
            t.eqDirty = true;
            t.compAmount = 0.5f;
            t.tapeDrive = 0.5f;
            t.harmColor = 0.4f;
            t.wowEnabled = true;
            t.flutterDepth = 0.3f;
            t.gain = 0.6f;
            t.pan = -0.7f + 0.2f * (float) i;
        }

        // Loading a take starts its waveform overview on a background thread that reads the whole
        // file; let it finish so that it does not compete with the timed renders.
        for (int spins = 0; spins < 120000; ++spins)
        {
            bool pending = false;
            for (auto& t : engine.tracks)
                pending = pending || ! t->takes[0]->thumbnail.isFullyLoaded();
            if (! pending)
                break;
            if (! juce::detail::dispatchNextMessageOnSystemQueue (true))
                juce::Thread::sleep (1);
        }

        Corvane::BounceEngine bouncer (engine);
        juce::int64 audioSeconds = 0;

        for (auto _ : state)
        {
            // The chain takes a filter design whenever its change flag is up; raise them again so
            // that every render designs its filters as the first one did.
            for (auto& t : engine.tracks)
            {
                t->hpfDirty = true;
                t->eqDirty = true;
            }

            Corvane::BounceEngine::BounceSpec spec;
            spec.trackIndices = { 0, 1, 2, 3, 4, 5, 6, 7 };
            spec.outputFile = folder.getChildFile ("mix.wav");
            spec.sampleRate = benchRate;

            bool done = false, ok = false;
            if (! bouncer.startBounce (std::move (spec), [&] (bool success, const juce::File&) { ok = success; done = true; }))
            {
                state.SkipWithError ("the render did not start");
                break;
            }
            while (! done)
                if (! juce::detail::dispatchNextMessageOnSystemQueue (true))
                    juce::Thread::sleep (1);

            if (! ok)
            {
                state.SkipWithError ("the render failed");
                break;
            }
            audioSeconds += takeSeconds;
        }

        state.counters["x_realtime"] = benchmark::Counter ((double) audioSeconds, benchmark::Counter::kIsRate);
    }

    folder.deleteRecursively();
}
BENCHMARK (bounceEightTrackMix)->Unit (benchmark::kSecond)->UseRealTime()->Iterations (3);
