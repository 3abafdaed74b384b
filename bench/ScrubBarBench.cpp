#include "engine/AudioEngine.h"
#include "ui/ScrubBar.h"

#include <benchmark/benchmark.h>

namespace
{
// An engine whose eight tracks each have an active take on a real one-second file.
struct EightTakes
{
    EightTakes()
    {
        folder.createDirectory();
        juce::WavAudioFormat wav;
        for (int i = 0; i < Corvane::AudioEngine::numTracks; ++i)
        {
            const auto file = folder.getChildFile ("take" + juce::String (i) + ".wav");
            juce::AudioBuffer<float> silence (1, 48000);
            silence.clear();
            std::unique_ptr<juce::AudioFormatWriter> writer (
                wav.createWriterFor (file.createOutputStream().release(), 48000.0, 1, 24, {}, 0));
            writer->writeFromAudioSampleBuffer (silence, 0, silence.getNumSamples());
            writer.reset();
            engine.tracks[(size_t) i]->loadFileAsTake (file, 0);
        }
    }

    ~EightTakes()
    {
        for (auto& t : engine.tracks)
            for (auto& take : t->takes)
                take.reset();
        folder.deleteRecursively();
    }

    juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getNonexistentChildFile ("scrubbench", "", false);
    Corvane::AudioEngine engine;
};

// The share of a 60 Hz frame (16.7 ms) that one tick takes on the message thread, from the wall
// time of the whole loop.
void reportFrameShare (benchmark::State& state, double startMs)
{
    const double msPerTick = (juce::Time::getMillisecondCounterHiRes() - startMs) / (double) state.iterations();
    state.counters["frame_share_60Hz"] = msPerTick / (1000.0 / 60.0);
}
} // namespace

// One tick of the scrub bar's 60 Hz timer with eight active takes, the take lengths cached.
static void scrubBarTick (benchmark::State& state)
{
    EightTakes fixture;
    Corvane::ScrubBar bar (fixture.engine);
    bar.stopTimer();
    bar.setSize (854, 20);

    juce::int64 position = 0;
    const double start = juce::Time::getMillisecondCounterHiRes();
    for (auto _ : state)
    {
        fixture.engine.playheadSamples = (position += 800);
        bar.timerCallback();
        benchmark::DoNotOptimize (bar.playheadFraction);
    }
    reportFrameShare (state, start);
}
BENCHMARK (scrubBarTick)->Unit (benchmark::kMicrosecond)->UseRealTime();

// The same length read without the cache: every active take's file opened on every tick.
static void timelineReadFromFilesEveryTick (benchmark::State& state)
{
    EightTakes fixture;
    const double start = juce::Time::getMillisecondCounterHiRes();
    for (auto _ : state)
    {
        double longest = 300.0;
        for (auto& t : fixture.engine.tracks)
            if (auto* take = t->takes[0].get())
                longest = juce::jmax (longest, take->getDurationSeconds());
        benchmark::DoNotOptimize (longest);
    }
    reportFrameShare (state, start);
}
BENCHMARK (timelineReadFromFilesEveryTick)->Unit (benchmark::kMicrosecond)->UseRealTime();
