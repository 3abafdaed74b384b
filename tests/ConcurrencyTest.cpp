// The engine's commands issued on the test thread (standing in for the message thread) while the
// device callback runs without pause on a thread of its own, as a sound card's thread would. In
// the ThreadSanitizer build these tests are the ones that show data races between the two.

#include "EngineTestKit.h"

#include <cmath>
#include <map>
#include <string>
#include <thread>

using TestKit::EngineTest;

namespace
{
constexpr int block = 128;

// The counting input: sample n of the input carries counted (n), 1 to 65536 in steps that 24
// bits hold exactly (so it runs from 2^-17 to 0.5 and then starts again).
constexpr float countStep = 1.0f / 131072.0f;
constexpr int countPeriod = 65536;

float counted (juce::int64 n)
{
    return (float) (n % countPeriod + 1) * countStep;
}

// Runs the device callback in a loop, feeding both inputs a quiet sine (or, counting, the
// counting input) so that armed tracks monitor and record something, and keeps what the tests
// check afterwards.
class CallbackThread
{
public:
    explicit CallbackThread (TestKit::VirtualAudioDevice& d, bool countingInput = false)
        : device (d), counting (countingInput)
    {
        const auto tone = TestKit::sine (block * 8, 750.0, 48000.0, 0.25f);
        for (int i = 0; i < 8; ++i)
            pieces.push_back ({ std::vector<float> (tone.begin() + i * block, tone.begin() + (i + 1) * block),
                                std::vector<float> (tone.begin() + i * block, tone.begin() + (i + 1) * block) });
        thread = std::thread ([this] { run(); });
    }

    ~CallbackThread() { stop(); }

    void stop()
    {
        running = false;
        if (thread.joinable())
            thread.join();
    }

    // Waits until the callback has run n more blocks, so that each command overlaps real blocks.
    bool waitForBlocks (long n)
    {
        const long target = blocks.load() + n;
        return TestKit::waitFor ([&] { return blocks.load() >= target; });
    }

    std::atomic<long> blocks { 0 };
    std::atomic<bool> outputFinite { true };
    std::atomic<float> outputPeak { 0.0f };

    // While keeping is set, each block's output is kept with its number (the count of blocks
    // before it); read them once the thread has stopped.
    struct KeptBlock
    {
        long index;
        std::vector<std::vector<float>> output;
    };
    std::atomic<bool> keeping { false };
    std::vector<KeptBlock> kept;

private:
    void run()
    {
        size_t piece = 0;
        std::vector<std::vector<float>> countingPiece (2, std::vector<float> ((size_t) block));
        while (running.load())
        {
            if (counting)
            {
                const juce::int64 first = (juce::int64) blocks.load() * block;
                for (auto& channel : countingPiece)
                    for (int s = 0; s < block; ++s)
                        channel[(size_t) s] = counted (first + s);
            }
            const auto out = device.runBlock (block, counting ? countingPiece : pieces[piece]);
            piece = (piece + 1) % pieces.size();
            if (keeping.load())
                kept.push_back ({ blocks.load(), out });
            float p = outputPeak.load();
            for (auto& channel : out)
                for (float s : channel)
                {
                    if (! std::isfinite (s))
                        outputFinite = false;
                    p = std::max (p, std::abs (s));
                }
            outputPeak = p;
            ++blocks;
        }
    }

    TestKit::VirtualAudioDevice& device;
    const bool counting;
    std::vector<std::vector<std::vector<float>>> pieces;
    std::atomic<bool> running { true };
    std::thread thread;
};

class ConcurrencyTest : public EngineTest
{
protected:
    // A 128-sample device: arming keeps the size, so the device is never reopened under the
    // callback thread (reopening it is the device's business, not the engine's).
    TestKit::VirtualAudioDevice& openSmallBlockDevice() { return openDevice (2, 0, 48000.0, block); }

    void stopAndWait (CallbackThread& audio)
    {
        engine->stop();
        ASSERT_TRUE (TestKit::waitFor ([&] { return ! engine->playing.load(); })) << "the faded stop never completed";
        ASSERT_TRUE (audio.waitForBlocks (1));
    }

    void expectCleanOutput (const CallbackThread& audio)
    {
        EXPECT_TRUE (audio.outputFinite.load());
        EXPECT_LE (audio.outputPeak.load(), 1.0f); // the master soft clip's ceiling
    }
};
} // namespace

TEST_F (ConcurrencyTest, TransportMixerAndEchoCommandsWhileTheCallbackRuns)
{
    auto& device = openSmallBlockDevice();
    for (int t = 0; t < 4; ++t)
        giveTake (t, TestKit::sine (24000, 220.0 * (t + 1), 48000.0, 0.5f));

    CallbackThread audio (device);
    juce::Random random (7);

    for (int round = 0; round < 24; ++round)
    {
        engine->play();
        ASSERT_TRUE (audio.waitForBlocks (2));

        engine->setPlayheadSeconds (random.nextDouble() * 0.4);
        for (auto& track : engine->tracks)
        {
            auto& t = *track;
            t.gain = random.nextFloat() * 2.0f;
            t.pan = random.nextFloat() * 2.0f - 1.0f;
            t.muted = random.nextInt (6) == 0;
            t.soloed = random.nextInt (8) == 0;
            t.compAmount = random.nextFloat();
            t.tapeDrive = random.nextFloat();
            t.harmColor = random.nextFloat();
            t.wowEnabled = random.nextBool();
            t.flutterDepth = random.nextFloat();
            t.echoSendLevel = random.nextFloat();
            t.hpfCutoff = random.nextFloat() * 300.0f;
            t.hpfDirty = true;
            t.eqLow = random.nextFloat() * 24.0f - 12.0f;
            t.eqMid = random.nextFloat() * 24.0f - 12.0f;
            t.eqMidFreq = 200.0f + random.nextFloat() * 5000.0f;
            t.eqHigh = random.nextFloat() * 24.0f - 12.0f;
            t.eqDirty = true;
        }
        engine->masterGain = 0.5f + random.nextFloat();
        engine->masterTrim = 0.5f + random.nextFloat();
        engine->clickEnabled = random.nextBool();
        engine->clickBpm = 60.0f + random.nextFloat() * 180.0f;
        engine->bleedAmount = random.nextFloat() * 0.05f;

        // While playing, arming changes only the flag; the echo return comes and goes.
        engine->setTrackArmed (random.nextInt (8), random.nextBool());
        engine->setEchoSendTrack (5, round % 2 == 0);
        ASSERT_TRUE (audio.waitForBlocks (2));

        stopAndWait (audio);

        // Stopped: a seek moves the tracks from this thread while armed tracks keep monitoring.
        engine->setPlayheadSeconds (random.nextDouble() * 0.4);
        engine->setTrackArmed (random.nextInt (8), random.nextBool());
        ASSERT_TRUE (audio.waitForBlocks (2));
    }

    audio.stop();
    expectCleanOutput (audio);
    EXPECT_FALSE (engine->playing.load());
    EXPECT_FALSE (engine->stopRequested.load());
    EXPECT_EQ (engine->pendingSeek.load(), -1);
}

TEST_F (ConcurrencyTest, CaptureStartAndStopWhileTheCallbackRuns)
{
    auto& device = openSmallBlockDevice();
    giveTake (0, TestKit::sine (48000, 440.0, 48000.0, 0.5f));
    engine->play();

    // Block numbers around each capture: the first block may have run before it started (those
    // before `from` had ended by then), those from startedBy + 1 on began after it had started,
    // those before stoppedBy had ended before it stopped, and the last may have run until
    // lastBy, after which none can have reached it.
    struct Window
    {
        long from, startedBy, stoppedBy, lastBy;
    };
    std::vector<Window> windows;

    CallbackThread audio (device);
    constexpr int captures = 8, blocksEach = 16;
    for (int i = 0; i < captures; ++i)
    {
        Window w {};
        audio.keeping = true;
        w.from = audio.blocks.load();
        ASSERT_TRUE (engine->startCapture (home.getChildFile ("capture" + juce::String (i) + ".wav")));
        w.startedBy = audio.blocks.load() + 1;
        ASSERT_TRUE (audio.waitForBlocks (blocksEach));
        w.stoppedBy = audio.blocks.load();
        engine->stopCapture();
        w.lastBy = audio.blocks.load();
        EXPECT_FALSE (engine->captureActive.load());
        ASSERT_TRUE (audio.waitForBlocks (2)); // what ran meanwhile is kept whole
        audio.keeping = false;
        windows.push_back (w);
    }
    audio.stop();
    expectCleanOutput (audio);

    std::map<long, const std::vector<std::vector<float>>*> output;
    for (const auto& k : audio.kept)
        output[k.index] = &k.output;

    // Every block that began after the capture started reached the file, whole and in order: the
    // file is the output of consecutive blocks, sample for sample (to 24 bits).
    for (int i = 0; i < captures; ++i)
    {
        SCOPED_TRACE ("capture " + std::to_string (i));
        const auto& w = windows[(size_t) i];
        const auto wav = TestKit::readWav (home.getChildFile ("capture" + juce::String (i) + ".wav"));
        ASSERT_EQ (wav.numChannels(), 2);
        ASSERT_EQ (wav.numSamples() % block, 0);
        const long length = (long) (wav.numSamples() / block);

        const auto blockMatches = [&] (long index, long fileBlock) {
            const auto found = output.find (index);
            if (found == output.end())
                return false;
            for (size_t c = 0; c < 2; ++c)
                for (int s = 0; s < block; ++s)
                    if (std::abs (wav.channels[c][(size_t) (fileBlock * block + s)] - (*found->second)[c][(size_t) s])
                        > 2.0f * TestKit::step24)
                        return false;
            return true;
        };
        long first = -1;
        for (long candidate = w.from; candidate <= w.startedBy && first < 0; ++candidate)
        {
            bool all = true;
            for (long b = 0; b < length && all; ++b)
                all = blockMatches (candidate + b, b);
            if (all)
                first = candidate;
        }
        ASSERT_GE (first, 0) << "the file is not the output of blocks " << w.from << " to " << w.startedBy
                             << " on, one after another";
        EXPECT_GE (first + length - 1, w.stoppedBy - 1) << "blocks before the stop are missing";
        EXPECT_LE (first + length - 1, w.lastBy) << "blocks after the stop reached the file";
    }
}

TEST_F (ConcurrencyTest, RecordPassesAndPunchesWhileTheCallbackRuns)
{
    auto& device = openSmallBlockDevice();
    ASSERT_TRUE (engine->newProject ("Takes"));
    CallbackThread audio (device, true);

    for (int t : { 1, 2, 3 })
        engine->setTrackArmed (t, true);

    // A record pass on the armed tracks 1 and 2 (track 3 is punched below), ended by stop. A seek
    // and a disarm with a re-arm while it records start new stretches on the audio thread, each
    // clear of the earlier ones (the callback runs on freely, so the seek goes far ahead).
    engine->tracks[3]->armed = false;
    engine->play();
    ASSERT_TRUE (engine->setRecording (true));
    ASSERT_TRUE (audio.waitForBlocks (20));
    engine->setPlayheadSeconds ((double) engine->playheadSamples.load() / engine->sampleRate + 5.0);
    engine->setTrackArmed (2, false);
    ASSERT_TRUE (audio.waitForBlocks (10));
    engine->setTrackArmed (2, true);
    ASSERT_TRUE (audio.waitForBlocks (20));
    stopAndWait (audio);

    // A single-track punch on track 3 while the transport plays.
    engine->tracks[3]->armed = true;
    engine->play();
    engine->punchTrack (3);
    ASSERT_TRUE (engine->punchStates[3].active.load());
    ASSERT_TRUE (audio.waitForBlocks (40));
    engine->punchTrack (3);
    EXPECT_FALSE (engine->punchStates[3].active.load());
    stopAndWait (audio);
    audio.stop();
    expectCleanOutput (audio);

    // Each track holds a take with the counting input in it: the writer handovers lost nothing
    // that reached the writer and corrupted nothing. Where the take sounds, each sample counts on
    // from the one before. Two things break the count off: the fades and joins at a stretch's ends
    // (20 ms at most), and the silence that stands in for blocks a full queue refused (the
    // callback runs far faster than real time), next to which the count runs right up to the
    // silence. So a stretch of sound must count on within 20 ms of its start, and from there
    // until the last 20 ms before its end.
    const int edge = 2 * (int) (engine->sampleRate * 0.01);
    const auto follows = [] (float before, float now) {
        return now == (before == counted (countPeriod - 1) ? counted (0) : before + countStep);
    };
    for (int t : { 1, 2, 3 })
    {
        SCOPED_TRACE ("track " + std::to_string (t));
        auto& track = *engine->tracks[(size_t) t];
        const int slot = track.activeTake.load();
        ASSERT_GE (slot, 0);
        const auto wav = TestKit::readWav (track.takes[(size_t) slot]->file);
        ASSERT_EQ (wav.numChannels(), 1);
        const auto& d = wav.channels[0];

        juce::int64 checked = 0;
        for (size_t start = 0; start < d.size();)
        {
            if (d[start] == 0.0f)
            {
                ++start;
                continue;
            }
            auto end = start;
            while (end < d.size() && d[end] != 0.0f)
                ++end;

            // Where the count has run on for a while: past a fade-in, if any.
            size_t counting = start + 1, run = 0;
            for (; counting < end && run < 16; ++counting)
                run = follows (d[counting - 1], d[counting]) ? run + 1 : 0;
            if (end - start > (size_t) (2 * edge))
            {
                ASSERT_LE (counting, start + (size_t) edge) << "the sound from sample " << start << " never counts on";
            }
            for (auto k = counting; k < end && follows (d[k - 1], d[k]); ++k)
            {
                ++checked;
                counting = k + 1;
            }
            if (counting < end)
            {
                ASSERT_GE (counting + (size_t) edge, end) << "the count breaks off at sample " << counting << " of the take";
            }
            start = end;
        }
        EXPECT_GT (checked, 10 * block);
    }
}

// Automatic punches opened before the transport starts, joined by a track armed while it runs,
// moved, worked in once the out point has gone by and opened again after a jump back, all while
// the callback runs on its own thread.
TEST_F (ConcurrencyTest, AutomaticPunchesWhileTheCallbackRuns)
{
    auto& device = openSmallBlockDevice();
    ASSERT_TRUE (engine->newProject ("Points"));
    CallbackThread audio (device);

    for (int t : { 1, 2 })
        engine->setTrackArmed (t, true);
    const auto at = [&] (int blocks) { return engine->playheadSamples.load() + blocks * block; };

    // The callback runs as fast as it can: the points lie far enough ahead for the commands below
    // to come before them.
    engine->punchInSample = at (2000);
    engine->punchOutSample = at (2040);
    engine->startAutoPunch();
    ASSERT_TRUE (audio.waitForBlocks (5));
    engine->setTrackArmed (3, true);
    engine->updateAutoPunch();
    engine->punchOutSample = engine->punchOutSample.load() + 10 * block; // the out point moved on
    while (engine->punchStates[1].active.load() || engine->punchStates[2].active.load()
           || engine->punchStates[3].active.load())
    {
        ASSERT_TRUE (audio.waitForBlocks (1));
        engine->updateAutoPunch();
    }

    // Back before the in point: the punches open again, and clearing the points ends them.
    engine->setPlayheadSeconds ((double) (engine->punchInSample.load() - 2000 * block) / engine->sampleRate);
    ASSERT_TRUE (audio.waitForBlocks (2));
    engine->updateAutoPunch();
    ASSERT_TRUE (TestKit::waitFor ([&] { return engine->playheadSamples.load() > engine->punchInSample.load() + 20 * block; }));
    engine->punchInSample = -1;
    engine->punchOutSample = -1;
    ASSERT_TRUE (audio.waitForBlocks (2));
    engine->updateAutoPunch();
    stopAndWait (audio);
    audio.stop();
    expectCleanOutput (audio);

    for (int t : { 1, 2, 3 })
    {
        auto& track = *engine->tracks[(size_t) t];
        const int slot = track.activeTake.load();
        ASSERT_GE (slot, 0) << "track " << t;
        const auto wav = TestKit::readWav (track.takes[(size_t) slot]->file);
        ASSERT_EQ (wav.numChannels(), 1) << "track " << t;
        // The input's sine, whole: where the second punch is joined over the first, the equal-power
        // join of two such sines rises to at most the square root of two times their level.
        const float p = TestKit::peak (wav.channels[0].data(), (int) wav.numSamples());
        EXPECT_GT (p, 0.24f) << "track " << t;
        EXPECT_LT (p, 0.25f * juce::MathConstants<float>::sqrt2 + 0.01f) << "track " << t;
        EXPECT_FALSE (engine->punchStates[(size_t) t].active.load());
    }
}

TEST_F (ConcurrencyTest, ProjectCommandsWhileTheCallbackRuns)
{
    auto& device = openSmallBlockDevice();
    ASSERT_TRUE (engine->newProject ("Saved"));
    const auto savedFile = engine->project.projectDir.getChildFile ("project.json");
    giveTake (2, TestKit::sine (12000, 330.0, 48000.0, 0.5f));
    engine->tracks[2]->gain = 0.5f;
    engine->tracks[2]->eqMid = 6.0f;
    engine->tracks[2]->eqDirty = true;
    ASSERT_TRUE (engine->setEchoSendTrack (4, true));
    engine->masterGain = 0.75f;
    ASSERT_TRUE (engine->saveProject());

    CallbackThread audio (device);
    for (int round = 0; round < 6; ++round)
    {
        // Each command stops first; half the rounds give it a running transport to stop.
        if (round % 2 == 0)
            engine->play();
        ASSERT_TRUE (audio.waitForBlocks (2));
        ASSERT_TRUE (engine->newProject ("Fresh" + juce::String (round)));
        engine->tracks[0]->gain = 0.25f;
        ASSERT_TRUE (engine->saveProject());
        ASSERT_TRUE (audio.waitForBlocks (2));

        if (round % 2 == 1)
            engine->play();
        ASSERT_TRUE (engine->loadProject (savedFile));
        ASSERT_TRUE (audio.waitForBlocks (2));
        EXPECT_EQ (engine->tracks[2]->gain.load(), 0.5f);
        EXPECT_EQ (engine->tracks[2]->activeTake.load(), 0);
        EXPECT_EQ (engine->echoSendTrack.load(), 4);
        EXPECT_EQ (engine->masterGain.load(), 0.75f);

        engine->play();
        ASSERT_TRUE (audio.waitForBlocks (4));
        stopAndWait (audio);
    }
    audio.stop();
    expectCleanOutput (audio);
}

TEST_F (ConcurrencyTest, TakeChangesAndMasterSettingsWhileTheCallbackRuns)
{
    auto& device = openSmallBlockDevice();
    for (int t = 0; t < 3; ++t)
    {
        giveTake (t, TestKit::sine (48000, 220.0 * (t + 1), 48000.0, 0.3f), "first" + juce::String (t));
        giveTake (t, TestKit::sine (48000, 330.0 * (t + 1), 48000.0, 0.3f), "second" + juce::String (t));
        engine->tracks[(size_t) t]->latencyOffset = 17 * t;
    }
    giveTake (3, TestKit::sine (48000, 440.0, 48000.0, 0.3f)); // never touched

    CallbackThread audio (device);
    juce::Random random (11);
    engine->play();

    for (int round = 0; round < 40; ++round)
    {
        // The take selector's USE: another slot plays, reopened at the playhead.
        const int t = random.nextInt (3);
        engine->tracks[(size_t) t]->activeTake = random.nextInt (2);
        engine->reopenTrackAtPlayhead (t);

        // The developer panel's sliders on the live bus.
        auto s = engine->masterBus.settings;
        s.hfSoftDb = -random.nextFloat() * 8.0f;
        s.headBumpDb = random.nextFloat() * 8.0f;
        s.driveHigh = 1.0f + random.nextFloat() * 7.0f;
        engine->masterBus.applySettings (s);

        ASSERT_TRUE (audio.waitForBlocks (1 + random.nextInt (3)));
    }

    ASSERT_TRUE (audio.waitForBlocks (2));
    stopAndWait (audio);
    audio.stop();
    expectCleanOutput (audio);

    // Every reopened track ended up in step with a track that was never touched (the stop's
    // last block moves them all alike).
    const auto untouched = engine->tracks[3]->readPosition;
    EXPECT_LE (std::abs (untouched - engine->playheadSamples.load()), (juce::int64) block);
    for (int t = 0; t < 3; ++t)
        EXPECT_EQ (engine->tracks[(size_t) t]->readPosition - 17 * t, untouched) << t;
}
