/*
 * Times one full audio callback of the engine, driven by hand through a virtual device so no sound
 * hardware is needed. Eight mono 24-bit sine takes are written to a temporary folder, loaded onto
 * the tracks and given active settings, with change flags raised so the filters are designed. The
 * loop then calls the callback, moving the playhead back to zero before any block would run past
 * the end of the takes. The result is reported as a real-time multiple.
 */
#include "../tests/VirtualAudioDevice.h"
#include "engine/AudioEngine.h"

#include <benchmark/benchmark.h>

#include <cmath>

// The whole block callback at 48 kHz in 128-sample blocks: eight tracks playing 24-bit takes
// through every stage (high-pass, EQ, compressor, drive, wow), bleed on, the echo return fed by
// the seven other tracks, the click and the master bus.
static void engineCallback (benchmark::State& state)
{
    constexpr double rate = 48000.0;
    constexpr int block = 128;
    // Twenty seconds of audio: 48000 × 20 = 960000 samples per take.
    constexpr int takeLength = 48000 * 20;

    auto folder = juce::File::createTempFile ("bench");
    folder.createDirectory();

    Corvane::AudioEngine engine;
    TestKit::VirtualAudioDevice device ("bench", 2, 2, 0);
    device.open (3, 3, rate, block);
    engine.audioDeviceAboutToStart (&device);

    for (int t = 0; t < 8; ++t)
    {
        auto file = folder.getChildFile ("t" + juce::String (t) + ".wav");
        juce::AudioBuffer<float> tone (1, takeLength);
        for (int i = 0; i < takeLength; ++i)
            tone.setSample (0, i, 0.4f * std::sin (2.0f * juce::MathConstants<float>::pi * (110.0f + 55.0f * (float) t) * (float) i / (float) rate));
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (file.createOutputStream().release(), rate, 1, 24, {}, 0));
        writer->writeFromAudioSampleBuffer (tone, 0, takeLength);
        // Destroying the writer finishes the WAV file before the track opens it.
        writer.reset();

        auto& track = *engine.tracks[(size_t) t];
        track.loadFileAsTake (file, 0);
        track.hpfCutoff = 60.0f;
        track.hpfDirty = true;
        track.eqLow = 1.5f;
        track.eqMid = -2.0f;
        track.eqHigh = 2.0f;
        track.eqDirty = true;
        track.compAmount = 0.5f;
        track.tapeDrive = 0.4f;
        track.harmColor = 0.3f;
        track.wowEnabled = true;
        track.flutterDepth = 0.2f;
        track.echoSendLevel = 0.3f;
        // Spreads the tracks across the stereo field: track 0 sits at -0.8 and track 7 at 0.6.
        track.pan = -0.8f + 0.2f * (float) t;
    }
    engine.setEchoSendTrack (7, true);
    engine.tracks[7]->reverbVol = 0.5f;
    engine.clickEnabled = true;
    engine.play();

    std::vector<float> in (block, 0.0f), left (block), right (block);
    const float* inputs[] = { in.data(), in.data() };
    float* outputs[] = { left.data(), right.data() };
    juce::int64 samples = 0;
    for (auto _ : state)
    {
        // With 128-sample blocks, a playhead at 959900 would read past 960000, so it is set back
        // to the start first. Every timed block then reads take audio.
        if (engine.playheadSamples.load() + block > takeLength)
        {
            engine.setPlayheadSeconds (0.0);
        }
        engine.audioDeviceIOCallbackWithContext (inputs, 2, outputs, 2, block, {});
        samples += block;
        benchmark::DoNotOptimize (left.data());
    }
    // kIsRate divides the audio seconds by the elapsed seconds, so 10 s of audio rendered in 0.5 s
    // reads as 20.
    state.counters["x_realtime"] = benchmark::Counter ((double) samples / rate, benchmark::Counter::kIsRate);

    engine.audioDeviceStopped();
    folder.deleteRecursively();
}
BENCHMARK (engineCallback)->Unit (benchmark::kMicrosecond);
