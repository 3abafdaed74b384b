#pragma once

#include "TestKit.h"
#include "VirtualAudioDevice.h"
#include "engine/AudioEngine.h"

namespace TestKit
{
// Tests run blocks far faster than real time, and a track's disk thread, which naps 10 ms
// whenever it finds its writer's queue empty, falls behind them: 4 s of audio fed in 80 ms fill
// a 32,768-sample queue, and the blocks it then refuses go into the take as silence. Called
// after each block, this wakes every recording track's disk thread and waits until it has taken
// all that its queue accepted, so the queue never fills; it fails, saying so, when a queue
// refused a block or a disk thread didn't catch up.
inline ::testing::AssertionResult diskKeptUp (Corvane::AudioEngine& engine,
                                              std::chrono::milliseconds timeout = std::chrono::seconds (10))
{
    for (auto& track : engine.tracks)
    {
        auto& t = *track;
        if (! t.isRecording())
            continue;
        if (const auto refused = t.diskProgress().refused; refused > 0)
            return ::testing::AssertionFailure() << "track " << t.index + 1 << ": its writer's queue refused " << refused
                                                 << " samples, which went into the file as silence";

        // A wake while the thread is still busy with an earlier piece may be overtaken by its
        // nap, so each look wakes it again.
        const auto caughtUp = [&t] {
            for (int i = 0; i < t.writerThread.getNumClients(); ++i)
                t.writerThread.moveToFrontOfQueue (t.writerThread.getClient (i));
            const auto progress = t.diskProgress();
            return progress.written == progress.accepted;
        };
        if (! waitFor (caughtUp, timeout))
            return ::testing::AssertionFailure() << "track " << t.index + 1 << ": its disk thread took "
                                                 << t.diskProgress().written << " of the "
                                                 << t.diskProgress().accepted << " samples its queue accepted";
    }
    return ::testing::AssertionSuccess();
}

// A client of a disk thread that holds the thread still until released, so that the writer's
// queue behind it fills: add it to the thread, wait for entered, and signal release.
struct DiskStaller : juce::TimeSliceClient
{
    int useTimeSlice() override
    {
        entered.signal();
        release.wait (10000);
        return -1; // done: leave the thread's list
    }
    juce::WaitableEvent entered, release;
};

// An engine on a virtual device of the tests' own, inside a temporary home folder.
class EngineTest : public TempHomeTest
{
protected:
    void SetUp() override
    {
        TempHomeTest::SetUp();
        engine = std::make_unique<Corvane::AudioEngine>();
    }

    void TearDown() override
    {
        engine.reset();
        TempHomeTest::TearDown();
    }

    // Registers the virtual device type, runs the engine's real initialise and sets the device up.
    VirtualAudioDevice& openDevice (int inputs = 2, int inputLatency = 0, double rate = 48000.0, int block = 512)
    {
        engine->deviceManager.addAudioDeviceType (std::make_unique<VirtualDeviceType> (inputs, 2, inputLatency));
        engine->initialise();
        auto setup = engine->deviceManager.getAudioDeviceSetup();
        setup.sampleRate = rate;
        setup.bufferSize = block;
        setup.useDefaultInputChannels = true;
        setup.useDefaultOutputChannels = true;
        EXPECT_TRUE (engine->deviceManager.setAudioDeviceSetup (setup, true).isEmpty());
        return device();
    }

    VirtualAudioDevice& device()
    {
        auto* d = dynamic_cast<VirtualAudioDevice*> (engine->deviceManager.getCurrentAudioDevice());
        EXPECT_NE (d, nullptr);
        return *d;
    }

    // Gives a track a mono take of the given samples in slot 0 and makes it ready to play.
    juce::File giveTake (int track, const std::vector<float>& samples, const juce::String& name = {})
    {
        auto file = home.getChildFile ((name.isEmpty() ? "take" + juce::String (track) : name) + ".wav");
        EXPECT_TRUE (writeWav (file, { samples }, engine->sampleRate));
        auto& t = *engine->tracks[(size_t) track];
        t.loadFileAsTake (file, t.findFreeSlot() >= 0 ? t.findFreeSlot() : 0);
        t.prepareForPlayback (engine->sampleRate, engine->blockSize);
        return file;
    }

    // Runs blocks until total samples have gone by; returns the left output.
    std::vector<float> runFor (int total, int block = 0, const std::vector<std::vector<float>>& input = {})
    {
        if (block <= 0)
            block = engine->blockSize;
        std::vector<float> left;
        for (int done = 0; done < total; done += block)
        {
            const int n = juce::jmin (block, total - done);
            std::vector<std::vector<float>> in;
            for (auto& c : input)
                in.emplace_back (c.begin() + juce::jmin ((size_t) done, c.size()),
                                 c.begin() + juce::jmin ((size_t) (done + n), c.size()));
            auto out = device().runBlock (n, in);
            left.insert (left.end(), out[0].begin(), out[0].end());
        }
        return left;
    }

    std::unique_ptr<Corvane::AudioEngine> engine;
};
} // namespace TestKit
