#include "../tests/VirtualAudioDevice.h"
#include "engine/AudioEngine.h"
#include "engine/FileHelpers.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>

// The stop of a record pass on eight armed tracks that each hold a five-minute take (48 kHz): the
// console waits while every recording is worked into its take. One pass plays six seconds
// straight; the other is moved 100 times while it records, as a drag of the scrub bar does, so
// its recordings hold 101 stretches each. Reported in milliseconds per stop, and the ratio of the
// two, which must stay small: the take is rewritten once whatever the number of stretches.
namespace
{
constexpr double rate = 48000.0;
constexpr int block = 512;
constexpr int takeSeconds = 300;
constexpr int passBlocks = (int) (6 * rate) / block;

// A home folder of its own for the run, so the project lands nowhere near the user's documents.
struct TemporaryHome
{
    TemporaryHome()
    {
        if (const char* old = std::getenv ("HOME"))
            previous = old;
        folder = juce::File::createTempFile ("lumbrel-bench-home");
        folder.createDirectory();
        setenv ("HOME", folder.getFullPathName().toRawUTF8(), 1);
    }

    ~TemporaryHome()
    {
        if (previous.isNotEmpty())
            setenv ("HOME", previous.toRawUTF8(), 1);
        folder.deleteRecursively();
    }

    juce::File folder;
    juce::String previous;
};

bool writeTake (const juce::File& file, int track)
{
    auto writer = Corvane::FileHelpers::createWavWriter (file, rate, 1);
    if (writer == nullptr)
        return false;
    juce::AudioBuffer<float> chunk (1, 48000);
    for (int second = 0; second < takeSeconds; ++second)
    {
        for (int i = 0; i < chunk.getNumSamples(); ++i)
            chunk.setSample (0, i, 0.2f * std::sin (0.01f * (float) (i + 7 * track)));
        if (! writer->writeFromAudioSampleBuffer (chunk, 0, chunk.getNumSamples()))
            return false;
    }
    return true;
}

// Plays one pass on every armed track, moving the playhead `seeks` times, and answers how long the
// stop took in milliseconds.
double passAndStop (Corvane::AudioEngine& engine, TestKit::VirtualAudioDevice& device, int seeks, juce::Random& random)
{
    engine.setPlayheadSeconds (10.0);
    engine.setRecording (true);
    engine.play();

    std::vector<std::vector<float>> input (8, std::vector<float> ((size_t) block));
    for (int b = 0; b < passBlocks; ++b)
    {
        for (auto& channel : input)
            for (auto& x : channel)
                x = 0.1f * (random.nextFloat() - 0.5f);
        device.runBlock (block, input);
        if (seeks > 0 && b % (passBlocks / seeks) == passBlocks / seeks - 1)
            engine.setPlayheadSeconds (10.0 + random.nextDouble() * (takeSeconds - 20));
    }

    const auto start = juce::Time::getMillisecondCounterHiRes();
    engine.stop();
    const auto elapsed = juce::Time::getMillisecondCounterHiRes() - start;
    device.runBlock (block); // the audio thread finishes the stop
    return elapsed;
}
} // namespace

static void recordingStop (benchmark::State& state)
{
    TemporaryHome home;
    Corvane::AudioEngine engine;
    TestKit::VirtualAudioDevice device ("bench", 8, 2, 0);
    device.open (255, 3, rate, block);
    device.start (&engine);

    if (! engine.newProject ("Bench"))
    {
        state.SkipWithError ("could not create the project");
        return;
    }
    for (int t = 0; t < 8; ++t)
    {
        auto& track = *engine.tracks[(size_t) t];
        const auto file = engine.project.newTakeFile (t);
        if (! writeTake (file, t))
        {
            state.SkipWithError ("could not write the takes");
            return;
        }
        track.loadFileAsTake (file, 0);
        track.inputCh = t;
        track.armed = true; // directly: the virtual device is not the device manager's
    }
    engine.prepareTracksForPlayback();

    juce::Random random (11);
    double straight = 0.0, moved = 0.0;
    for (auto _ : state)
    {
        const double a = passAndStop (engine, device, 0, random);
        const double b = passAndStop (engine, device, 100, random);
        straight += a;
        moved += b;
        state.SetIterationTime ((a + b) / 1000.0);
    }

    const auto n = (double) state.iterations();
    state.counters["stop_ms"] = straight / n;
    state.counters["stop_100_seeks_ms"] = moved / n;
    state.counters["ratio"] = straight > 0.0 ? moved / straight : 0.0;
    if (! engine.keptRecordings.empty())
        state.SkipWithError (engine.lastRecordingError.toRawUTF8());

    device.close();
}
BENCHMARK (recordingStop)->Unit (benchmark::kMillisecond)->UseManualTime()->Iterations (3);
