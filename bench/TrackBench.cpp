/*
 * Times one track's playback chain reading a ten-second 220 Hz take from a temporary WAV file, 128
 * samples at a time, with every processing stage set to a non-neutral value. A local counter
 * follows the read position so the track can be moved back to the start before a block would pass
 * the end. The result is reported as a real-time multiple.
 */
#include "engine/Track.h"

#include <benchmark/benchmark.h>

#include <cmath>

// One track's playback chain with every stage on (high-pass, EQ, compressor, fader, tape, wow and
// flutter, pan), reading a take from disk at 48 kHz in 128-sample blocks.
static void trackPlaybackChain (benchmark::State& state)
{
    constexpr double rate = 48000.0;
    constexpr int block = 128;
    constexpr int takeLength = 48000 * 10;

    // The argument is the file suffix, so the take is a uniquely named temporary .wav file.
    const auto file = juce::File::createTempFile (".wav");
    {
        juce::AudioBuffer<float> tone (1, takeLength);
        for (int i = 0; i < takeLength; ++i)
            tone.setSample (0, i, 0.5f * std::sin (2.0f * juce::MathConstants<float>::pi * 220.0f * (float) i / (float) rate));
        juce::WavAudioFormat wav;
        // The writer is scoped to this block, so it is destroyed and the file is finished before
        // the track loads it.
        std::unique_ptr<juce::AudioFormatWriter> writer (
            wav.createWriterFor (file.createOutputStream().release(), rate, 1, 24, {}, 0));
        writer->writeFromAudioSampleBuffer (tone, 0, takeLength);
    }

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    juce::AudioThumbnailCache cache (4);
    Corvane::Track track (1, cache, formats);
    track.loadFileAsTake (file, 0);
    // Prepared before the settings are written. The raised dirty flags below make the first block
    // design the high-pass and EQ filters.
    track.prepareForPlayback (rate, block);
    track.hpfCutoff = 80.0f;
    track.hpfDirty = true;
    track.eqLow = 2.0f;
    track.eqMid = -3.0f;
    track.eqHigh = 1.5f;
    track.eqDirty = true;
    track.compAmount = 0.6f;
    track.gain = 0.8f;
    track.tapeDrive = 0.5f;
    track.harmColor = 0.5f;
    track.wowEnabled = true;
    track.flutterDepth = 0.3f;
    track.pan = 0.2f;

    juce::AudioBuffer<float> out (2, block);
    juce::int64 samples = 0, position = 0;
    for (auto _ : state)
    {
        out.clear();
        // 480000 is exactly 3750 blocks of 128. After the 3750th block the position equals 480000,
        // so the next block rewinds both the track and the counter, and no block crosses the end.
        if (position + block > takeLength)
        {
            track.setReadPosition (0);
            position = 0;
        }
        track.readNextBlock (out, 0, block);
        position += block;
        samples += block;
        benchmark::DoNotOptimize (out.getReadPointer (0));
    }

    // Seconds of audio read over elapsed seconds. For example, 100 s of audio in 1 s reports 100.
    state.counters["x_realtime"] = benchmark::Counter ((double) samples / rate, benchmark::Counter::kIsRate);
    file.deleteFile();
}
BENCHMARK (trackPlaybackChain);
