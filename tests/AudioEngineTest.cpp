#include "EngineTestKit.h"
#include "engine/FileHelpers.h"

#include "engine/FileHelpers.h"

#include <cmath>
#include <thread>

using TestKit::EngineTest;

namespace
{
std::vector<float> constant (int n, float v)
{
    return std::vector<float> ((size_t) n, v);
}

juce::File savedDeviceState()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
        .getChildFile (Corvane::FileHelpers::dataFolderName())
        .getChildFile ("audio-settings.xml");
}

// A device state as the framework saves it, naming the given device of the given type.
juce::String writeDeviceState (const juce::String& type, const juce::String& deviceName, int bufferSize)
{
    juce::XmlElement state ("DEVICESETUP");
    state.setAttribute ("deviceType", type);
    state.setAttribute ("audioOutputDeviceName", deviceName);
    state.setAttribute ("audioInputDeviceName", deviceName);
    state.setAttribute ("audioDeviceRate", 48000.0);
    state.setAttribute ("audioDeviceBufferSize", bufferSize);
    const auto file = savedDeviceState();
    EXPECT_TRUE (file.getParentDirectory().createDirectory().wasOk());
    EXPECT_TRUE (state.writeTo (file));
    return file.loadFileAsString();
}

std::unique_ptr<TestKit::VirtualDeviceType> deviceType (bool offersDevice, juce::Array<int> sizes = { 32, 64, 128, 256, 512, 1024 },
                                                        int defaultSize = 512)
{
    auto type = std::make_unique<TestKit::VirtualDeviceType> (2, 2, 0, defaultSize);
    type->offersDevice = offersDevice;
    type->bufferSizes = sizes;
    return type;
}
} // namespace

TEST_F (EngineTest, DeviceStartSizesTheEngineAndShutdownSavesTheState)
{
    openDevice (2, 0, 48000.0, 256);
    EXPECT_EQ (engine->sampleRate, 48000.0);
    EXPECT_EQ (engine->blockSize, 256);
    EXPECT_EQ (engine->masterBuffer.getNumSamples(), 256);
    EXPECT_EQ (engine->trackBuffers[7].getNumChannels(), 2);
    EXPECT_EQ (engine->getNumInputChannels(), 2);

    engine->shutdown();
    engine->shutdown(); // safe twice
    const auto saved = home.getChildFile (".config/Lumbrelworks/audio-settings.xml");
    const auto alt = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
                         .getChildFile ("Lumbrelworks/audio-settings.xml");
    EXPECT_TRUE (saved.existsAsFile() || alt.existsAsFile());
}

TEST_F (EngineTest, WithoutADeviceTheEngineKeepsItsDefaults)
{
    EXPECT_EQ (engine->getNumInputChannels(), 2);
    EXPECT_EQ (engine->sampleRate, 44100.0);
    EXPECT_EQ (engine->blockSize, 512);

    // A stop asked for while playing completes even though no block will ever run.
    engine->play();
    ASSERT_TRUE (engine->playing.load());
    engine->stop();
    EXPECT_FALSE (engine->playing.load());
    EXPECT_FALSE (engine->stopRequested.load());
}

TEST_F (EngineTest, ArmPolicySwitchesBufferSizeOnlyWhileStopped)
{
    openDevice (2, 0, 48000.0, 512);
    ASSERT_EQ (engine->preferredBufferSize, 512);

    engine->setTrackArmed (1, true);
    EXPECT_EQ (engine->blockSize, 128);
    EXPECT_TRUE (engine->lowLatencyForArm);
    engine->setTrackArmed (2, true);
    EXPECT_EQ (engine->blockSize, 128);

    engine->setTrackArmed (1, false);
    EXPECT_EQ (engine->blockSize, 128);
    engine->setTrackArmed (2, false);
    EXPECT_EQ (engine->blockSize, 512);
    EXPECT_FALSE (engine->lowLatencyForArm);

    // While playing only the flag changes.
    engine->play();
    engine->setTrackArmed (0, true);
    EXPECT_TRUE (engine->tracks[0]->armed.load());
    EXPECT_EQ (engine->blockSize, 512);

    // Out of range, stopped with nothing armed (where an arm would switch the size): no track's
    // flag changes and the device is left alone.
    engine->stop();
    device().runBlock (512);
    ASSERT_FALSE (engine->playing.load());
    engine->setTrackArmed (0, false);
    ASSERT_EQ (engine->blockSize, 512);
    const int opensBefore = device().opens;
    for (const int outside : { 8, -1, 1000 })
        engine->setTrackArmed (outside, true);
    for (auto& t : engine->tracks)
        EXPECT_FALSE (t->armed.load()) << "track " << t->index + 1;
    EXPECT_EQ (engine->blockSize, 512);
    EXPECT_FALSE (engine->lowLatencyForArm);
    EXPECT_EQ (device().opens, opensBefore);
}

TEST_F (EngineTest, RunStartingAt128NeverGoesUp)
{
    engine->deviceManager.addAudioDeviceType (std::make_unique<TestKit::VirtualDeviceType> (2, 2, 0, 128));
    engine->initialise();
    ASSERT_EQ (engine->preferredBufferSize, 128);
    engine->setTrackArmed (0, true);
    EXPECT_FALSE (engine->lowLatencyForArm);
    engine->setTrackArmed (0, false);
    EXPECT_EQ (engine->blockSize, 128);
}

TEST_F (EngineTest, ArmingWithoutADeviceLeavesTheSavedDeviceForTheNextStart)
{
    const auto saved = writeDeviceState ("Virtual", "Virtual Device", 256);

    // The device can't be had this time (its sound server isn't running): arming changes nothing,
    // and the state saved at shutdown is still the saved device.
    engine->deviceManager.addAudioDeviceType (deviceType (false));
    engine->initialise();
    ASSERT_EQ (engine->deviceManager.getCurrentAudioDevice(), nullptr);
    engine->setTrackArmed (1, true);
    EXPECT_TRUE (engine->tracks[1]->armed.load());
    EXPECT_FALSE (engine->lowLatencyForArm);
    EXPECT_EQ (engine->blockSize, 512);
    engine->shutdown();
    EXPECT_EQ (savedDeviceState().loadFileAsString(), saved);

    // With the device back, the next start opens it as it was saved.
    engine = std::make_unique<Corvane::AudioEngine>();
    engine->deviceManager.addAudioDeviceType (deviceType (true));
    engine->initialise();
    auto* device = engine->deviceManager.getCurrentAudioDevice();
    ASSERT_NE (device, nullptr);
    EXPECT_EQ (device->getName(), "Virtual Device");
    EXPECT_EQ (engine->blockSize, 256);
}

// Saved device states that can't be opened at start.
struct UnopenableDevice
{
    const char* what;
    juce::String type, name;
};
const UnopenableDevice unopenableDevices[] {
    { "a device that is gone", "Virtual", "Old Interface" },
    { "a device type that is gone", "JACK", "system" },
    { "no device at all", "JACK", "" },
};

TEST_F (EngineTest, StartUpFallsBackToTheDefaultDeviceWhenTheSavedOneCanNotBeOpened)
{
    for (const auto& c : unopenableDevices)
    {
        SCOPED_TRACE (c.what);
        engine = std::make_unique<Corvane::AudioEngine>(); // the one before is shut down first
        writeDeviceState (c.type, c.name, 256);
        engine->deviceManager.addAudioDeviceType (deviceType (true));
        engine->initialise();
        auto* device = engine->deviceManager.getCurrentAudioDevice();
        ASSERT_NE (device, nullptr);
        EXPECT_EQ (device->getName(), "Virtual Device");
        EXPECT_TRUE (device->isPlaying());
        engine->shutdown();
    }
}

// The interface the user chose is missing at start and the default device stands in for it:
// arming still gets the small buffer, but the state saved at shutdown keeps naming the chosen
// device, so that it is opened again once it is back.
TEST_F (EngineTest, ArmingOnAFallbackDeviceKeepsTheChosenDeviceSaved)
{
    for (const auto& c : unopenableDevices)
    {
        SCOPED_TRACE (c.what);
        engine = std::make_unique<Corvane::AudioEngine>();
        const auto saved = writeDeviceState (c.type, c.name, 256);
        engine->deviceManager.addAudioDeviceType (deviceType (true));
        engine->initialise();
        ASSERT_NE (engine->deviceManager.getCurrentAudioDevice(), nullptr);
        ASSERT_EQ (engine->blockSize, 512);

        engine->setTrackArmed (0, true);
        EXPECT_EQ (engine->blockSize, 128);
        EXPECT_TRUE (engine->lowLatencyForArm);
        engine->shutdown();
        EXPECT_EQ (savedDeviceState().loadFileAsString(), saved);
    }
}

TEST_F (EngineTest, ShutdownNeverReplacesTheSavedDeviceWithAnEmptySetup)
{
    const auto saved = writeDeviceState ("Virtual", "Virtual Device", 512);
    engine->deviceManager.addAudioDeviceType (deviceType (true));
    engine->initialise();
    ASSERT_NE (engine->deviceManager.getCurrentAudioDevice(), nullptr);

    // No device chosen (the device dialog's "none"): the device closes, and the setup the
    // framework would save names none.
    auto none = engine->deviceManager.getAudioDeviceSetup();
    none.inputDeviceName = {};
    none.outputDeviceName = {};
    engine->deviceManager.setAudioDeviceSetup (none, true);
    ASSERT_EQ (engine->deviceManager.getCurrentAudioDevice(), nullptr);

    engine->shutdown();
    EXPECT_EQ (savedDeviceState().loadFileAsString(), saved);
}

TEST_F (EngineTest, ArmPolicyAsksOnlyForASizeTheDeviceOffers)
{
    struct Case
    {
        const char* what;
        juce::Array<int> sizes;
        int start, armedSize;
    };
    const Case cases[] {
        { "one size only (a sound server's period)", { 256 }, 256, 256 },
        { "the nearest is below", { 64, 256, 1024 }, 1024, 64 },
        { "the nearest is above", { 192, 512 }, 512, 192 },
        { "already at the nearest", { 96, 512 }, 96, 96 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        engine = std::make_unique<Corvane::AudioEngine>();
        savedDeviceState().deleteFile(); // the engine before saved its own device state
        engine->deviceManager.addAudioDeviceType (deviceType (true, c.sizes, c.start));
        engine->initialise();
        ASSERT_EQ (engine->blockSize, c.start);
        auto& dev = device();
        const bool switches = c.armedSize != c.start;

        // Every reopen counts: a device that is asked for a size it doesn't have is reopened at its
        // default size.
        const int opensBefore = dev.opens;
        engine->setTrackArmed (0, true);
        engine->setTrackArmed (1, true);
        EXPECT_EQ (engine->blockSize, c.armedSize);
        EXPECT_EQ (engine->lowLatencyForArm, switches);
        EXPECT_EQ (dev.opens - opensBefore, switches ? 1 : 0);

        engine->setTrackArmed (0, false);
        engine->setTrackArmed (1, false);
        EXPECT_EQ (engine->blockSize, c.start);
        EXPECT_FALSE (engine->lowLatencyForArm);
        EXPECT_EQ (dev.opens - opensBefore, switches ? 2 : 0);
    }
}

TEST_F (EngineTest, TheWayBackToThePreferredSizeTakesTheNearestOffered)
{
    // Armed at 128 with the preferred size 512; then the device offers only 128 and 2048 (its
    // server now runs another period, say). 128 is the nearest to 512: the device stays as it is.
    for (const bool byPunchOut : { false, true })
    {
        SCOPED_TRACE (byPunchOut ? "end of a record pass" : "last disarm");
        engine = std::make_unique<Corvane::AudioEngine>();
        openDevice (2, 0, 48000.0, 512);
        ASSERT_TRUE (engine->newProject (byPunchOut ? "Pass" : "Disarm"));
        engine->setTrackArmed (0, true);
        ASSERT_EQ (engine->blockSize, 128);
        ASSERT_TRUE (engine->lowLatencyForArm);

        if (byPunchOut)
        {
            ASSERT_TRUE (engine->setRecording (true));
        }
        device().bufferSizes = { 128, 2048 };
        const int opensBefore = device().opens;

        if (byPunchOut)
            engine->punchOut();
        else
            engine->setTrackArmed (0, false);

        EXPECT_EQ (engine->blockSize, 128);
        EXPECT_EQ (device().opens, opensBefore);
        EXPECT_EQ (device().getCurrentBufferSizeSamples(), 128);
    }
}

TEST_F (EngineTest, SeekMovesTracksAtOnceWhenStoppedAndAtTheNextBlockWhenPlaying)
{
    openDevice (2, 0, 48000.0, 512);
    giveTake (0, constant (200000, 0.1f));
    engine->tracks[0]->latencyOffset = 10;
    engine->setPlayheadSeconds (1.5);
    EXPECT_EQ (engine->playheadSamples.load(), 72000);
    EXPECT_EQ (engine->tracks[0]->readPosition, 72010);

    engine->play();
    runFor (512);
    EXPECT_EQ (engine->playheadSamples.load(), 72512);
    engine->setPlayheadSeconds (0.5);
    EXPECT_EQ (engine->playheadSamples.load(), 24000);
    EXPECT_EQ (engine->pendingSeek.load(), 24000);
    EXPECT_EQ (engine->tracks[0]->readPosition, 72010 + 512);
    runFor (512);
    EXPECT_EQ (engine->tracks[0]->readPosition, 24010);
    EXPECT_EQ (engine->playheadSamples.load(), 24000);
    EXPECT_EQ (engine->fadeInRemaining.load(), 64);
}

// Two engines fed alike and seeded alike give identical blocks, so the ratio of their outputs is
// exactly the gain that one of them applied on its own.
class TwinEngineTest : public EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        twin = std::make_unique<Corvane::AudioEngine>();
    }

    void TearDown() override
    {
        twin.reset();
        EngineTest::TearDown();
    }

    void prepareBoth (int block)
    {
        openDevice (2, 0, 48000.0, block);
        twin->deviceManager.addAudioDeviceType (std::make_unique<TestKit::VirtualDeviceType> (2, 2, 0));
        twin->initialise();
        auto setup = twin->deviceManager.getAudioDeviceSetup();
        setup.sampleRate = 48000.0;
        setup.bufferSize = block;
        twin->deviceManager.setAudioDeviceSetup (setup, true);
        for (auto* e : { engine.get(), twin.get() })
        {
            e->masterBus.seedRandom (1234);
            auto file = home.getChildFile ("dc.wav");
            TestKit::writeWav (file, { constant (48000, 0.3f) }, 48000.0);
            e->tracks[0]->loadFileAsTake (file, 0);
            e->bleedEnabled = false;
        }
    }

    TestKit::VirtualAudioDevice& twinDevice()
    {
        return *dynamic_cast<TestKit::VirtualAudioDevice*> (twin->deviceManager.getCurrentAudioDevice());
    }

    std::unique_ptr<Corvane::AudioEngine> twin;
};

TEST_F (TwinEngineTest, FadedStopAndStartFadeIn)
{
    prepareBoth (512);
    engine->play();
    twin->play();
    twin->fadeInRemaining = 0;

    // Fade-in across 32-sample blocks: s / 64, then (32 + s) / 64.
    for (int b = 0; b < 2; ++b)
    {
        auto a = device().runBlock (32)[0];
        auto ref = twinDevice().runBlock (32)[0];
        for (int s = 0; s < 32; ++s)
        {
            if (std::abs (ref[(size_t) s]) > 1e-4f)
            {
                ASSERT_NEAR (a[(size_t) s] / ref[(size_t) s], (float) (32 * b + s) / 64.0f, 1e-4f) << b << " " << s;
            }
        }
    }
    for (int i = 0; i < 8; ++i)
    {
        device().runBlock (512);
        twinDevice().runBlock (512);
    }

    // Faded stop over a 512-sample block: (255 - s) / 256, then zeros; the playhead stays.
    const auto playheadBefore = engine->playheadSamples.load();
    engine->stop();
    auto a = device().runBlock (512)[0];
    auto ref = twinDevice().runBlock (512)[0];
    for (int s = 0; s < 256; ++s)
    {
        if (std::abs (ref[(size_t) s]) > 1e-4f)
        {
            ASSERT_NEAR (a[(size_t) s] / ref[(size_t) s], (255.0f - (float) s) / 256.0f, 1e-4f) << s;
        }
    }
    for (int s = 256; s < 512; ++s)
        ASSERT_EQ (a[(size_t) s], 0.0f) << s;
    EXPECT_FALSE (engine->playing.load());
    EXPECT_EQ (engine->playheadSamples.load(), playheadBefore);
}

TEST_F (TwinEngineTest, ClickEveryBeatWithTheAccentOnTheBar)
{
    prepareBoth (512);
    for (auto* e : { engine.get(), twin.get() })
    {
        e->tracks[0]->muted = true;
        e->clickBpm = 120.0f;
        e->play();
        e->fadeInRemaining = 0;
    }
    engine->clickEnabled = true;

    const int total = 96000 * 2;
    std::vector<float> diff;
    for (int done = 0; done < total; done += 512)
    {
        auto a = device().runBlock (512)[0];
        auto b = twinDevice().runBlock (512)[0];
        for (size_t s = 0; s < a.size(); ++s)
            diff.push_back (a[s] - b[s]);
    }

    // The master bus smears a little (its wow delay is a few samples), so allow a short tail.
    for (int beat = 0; beat < 8; ++beat)
    {
        const int start = beat * 24000;
        float inside = 0.0f, outside = 0.0f;
        int crossings = 0;
        for (int s = start; s < start + 576; ++s)
            inside = juce::jmax (inside, std::abs (diff[(size_t) s]));
        for (int s = start + 600; s < start + 24000 - 8 && s < total; ++s)
            outside = juce::jmax (outside, std::abs (diff[(size_t) s]));
        for (int s = start + 1; s < start + 288; ++s)
            if ((diff[(size_t) s - 1] < 0.0f) != (diff[(size_t) s] < 0.0f))
                ++crossings;
        EXPECT_GT (inside, 0.05f) << beat;
        EXPECT_LT (outside, 1e-3f) << beat;
        // The loud first 6 ms: about 7.5 cycles at 1260 Hz (15 crossings), 5 at 840 Hz (10).
        if (beat % 4 == 0)
            EXPECT_NEAR (crossings, 15, 2) << beat;
        else
            EXPECT_NEAR (crossings, 10, 2) << beat;
    }
}

TEST_F (EngineTest, BleedReachesNeighboursInAscendingOrder)
{
    openDevice (2, 0, 48000.0, 512);
    giveTake (3, constant (4096, 0.5f));
    engine->play();
    runFor (1024);

    const float g = 0.015f;
    auto level = [&] (int t) { return engine->trackBuffers[(size_t) t].getSample (0, 500); };
    const float x = level (3) / (1.0f + g * g);
    EXPECT_GT (x, 0.05f);
    EXPECT_NEAR (level (2), g * x, 1e-6f);
    EXPECT_NEAR (level (4), g * level (3), 1e-6f);
    EXPECT_NEAR (level (5), g * level (4), 1e-8f);
    EXPECT_NEAR (level (7), g * level (6), 1e-10f);
    EXPECT_TRUE (engine->trackBuffers[0].hasBeenCleared());
    EXPECT_TRUE (engine->trackBuffers[1].hasBeenCleared());

    // With track 4 as the echo return, the bleed neither enters nor passes it.
    ASSERT_TRUE (engine->setEchoSendTrack (4, true));
    runFor (512);
    EXPECT_NEAR (level (2), g * x, 1e-6f);
    EXPECT_NEAR (level (3), x * (1.0f + g * g), 1e-6f);
    for (int t : { 5, 6, 7 })
        EXPECT_TRUE (engine->trackBuffers[(size_t) t].hasBeenCleared()) << t;
}

TEST_F (EngineTest, SoloAndMuteDecideWhoSoundsWhileAllAdvance)
{
    openDevice (2, 0, 48000.0, 512);
    engine->bleedEnabled = false;
    for (int t = 0; t < 4; ++t)
        giveTake (t, constant (4096, 0.2f));
    engine->tracks[2]->soloed = true;
    engine->tracks[3]->soloed = true;
    engine->tracks[3]->muted = true;
    engine->play();
    runFor (1024);

    EXPECT_FALSE (engine->trackBuffers[2].hasBeenCleared());
    for (int t : { 0, 1, 3 })
    {
        EXPECT_TRUE (engine->trackBuffers[(size_t) t].hasBeenCleared()) << t;
        EXPECT_EQ (engine->tracks[(size_t) t]->peakL.load(), 0.0f) << t;
    }
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ (engine->tracks[(size_t) t]->readPosition, 1024) << t;
    EXPECT_GT (engine->tracks[2]->peakL.load(), 0.0f);
}

TEST_F (EngineTest, EchoReturnTakesSendsAndAMutedReturnAddsNothing)
{
    openDevice (2, 0, 48000.0, 512);
    engine->bleedEnabled = false;
    giveTake (0, TestKit::impulse (48000, 10, 0.8f));
    engine->tracks[0]->echoSendLevel = 1.0f;
    engine->tracks[5]->echoRate = 0.0f;
    ASSERT_TRUE (engine->setEchoSendTrack (5, true));
    engine->play();
    runFor (48000);
    EXPECT_GT (engine->tracks[5]->peakL.load(), 0.0f);

    engine->tracks[5]->peakL = 0.0f;
    engine->tracks[5]->peakR = 0.0f;
    engine->tracks[5]->muted = true;
    runFor (4096);
    EXPECT_TRUE (engine->trackBuffers[5].hasBeenCleared());
    EXPECT_EQ (engine->tracks[5]->peakL.load(), 0.0f);
}

TEST_F (EngineTest, EchoSendAssignmentRules)
{
    openDevice (2, 0, 48000.0, 512);
    engine->setTrackArmed (3, true);
    ASSERT_TRUE (engine->setEchoSendTrack (3, true));
    EXPECT_FALSE (engine->tracks[3]->armed.load());
    EXPECT_EQ (engine->echoSendTrack.load(), 3);
    EXPECT_TRUE (engine->setEchoSendTrack (3, true)); // the same track again is fine
    EXPECT_FALSE (engine->setEchoSendTrack (5, true));
    EXPECT_FALSE (engine->setEchoSendTrack (8, true));
    EXPECT_FALSE (engine->setEchoSendTrack (-1, false));
    EXPECT_TRUE (engine->setEchoSendTrack (3, false));
    EXPECT_EQ (engine->echoSendTrack.load(), -1);
    EXPECT_TRUE (engine->setEchoSendTrack (5, true));
}

TEST_F (EngineTest, PunchPointCrossingsAreFlaggedInTheCrossingBlock)
{
    openDevice (2, 0, 44100.0, 512);
    engine->punchInSample = 44100;
    engine->punchOutSample = 88200;
    engine->play();
    for (juce::int64 start = 0; start < 90000; start += 512)
    {
        device().runBlock (512);
        const bool crossesIn = start <= 44100 && 44100 < start + 512;
        const bool crossesOut = start < 88200 && 88200 <= start + 512;
        ASSERT_EQ (engine->punchInCrossed.exchange (false), crossesIn) << start;
        ASSERT_EQ (engine->punchOutCrossed.exchange (false), crossesOut) << start;
    }

    // An in point alone (an open-ended punch) is still flagged; an out point alone never is.
    engine->setPlayheadSeconds (0.0);
    engine->punchOutSample = -1;
    runFor (90000);
    EXPECT_TRUE (engine->punchInCrossed.exchange (false));
    EXPECT_FALSE (engine->punchOutCrossed.load());

    engine->setPlayheadSeconds (0.0);
    engine->punchInSample = -1;
    engine->punchOutSample = 88200;
    runFor (90000);
    EXPECT_FALSE (engine->punchInCrossed.load());
    EXPECT_FALSE (engine->punchOutCrossed.load());
}

TEST_F (EngineTest, CaptureReplacesAnOldFileWithExactlyTheCapturedFrames)
{
    openDevice (2, 0, 48000.0, 256);
    const auto file = home.getChildFile ("capture.wav");
    TestKit::writeWav (file, { constant (20000, 0.5f), constant (20000, 0.5f) }, 48000.0);

    ASSERT_TRUE (engine->startCapture (file));
    runFor (1024); // stopped: nothing is captured
    engine->play();
    runFor (256 * 10);
    engine->stop();
    runFor (256);
    engine->stopCapture();
    engine->stopCapture(); // idle: fine

    const auto wav = TestKit::readWav (file);
    EXPECT_EQ (wav.numChannels(), 2);
    EXPECT_EQ (wav.bitsPerSample, 24);
    EXPECT_EQ (wav.numSamples(), 256 * 11); // the stop block is captured before its fade
    EXPECT_FALSE (engine->startCapture (home.getChildFile ("no/such/folder/x.wav")));
}

TEST_F (EngineTest, CaptureHandoverHoldsWhileTheAudioThreadRuns)
{
    openDevice (2, 0, 48000.0, 128);
    engine->play();
    std::atomic<bool> running { true };
    std::thread audio ([&] {
        while (running)
            device().runBlock (128);
    });
    for (int i = 0; i < 10; ++i)
    {
        const auto file = home.getChildFile ("c" + juce::String (i) + ".wav");
        ASSERT_TRUE (engine->startCapture (file));
        const auto before = engine->playheadSamples.load();
        ASSERT_TRUE (TestKit::waitFor ([&] { return engine->playheadSamples.load() > before + 128 * 4; }));
        engine->stopCapture();

        // Closed only after the audio thread let go: a complete file of whole blocks.
        const auto wav = TestKit::readWav (file);
        EXPECT_EQ (wav.numChannels(), 2) << i;
        EXPECT_GT (wav.numSamples(), 0) << i;
        EXPECT_EQ (wav.numSamples() % 128, 0) << i;
    }
    running = false;
    audio.join();
}

namespace
{
// The sizes that a WAV file's header states, as written: RIFF size, where the audio starts and the
// data size (-1 where there is none).
struct WavSizes
{
    juce::int64 riff = -1, dataStart = -1, data = -1;
};

WavSizes wavSizes (const juce::File& file)
{
    WavSizes sizes;
    juce::FileInputStream in (file);
    if (in.failedToOpen() || ! in.setPosition (4))
        return sizes;
    sizes.riff = (juce::uint32) in.readInt();
    for (juce::int64 pos = 12; pos + 8 <= in.getTotalLength();)
    {
        char id[4] {};
        in.setPosition (pos);
        in.read (id, 4);
        const auto size = (juce::uint32) in.readInt();
        if (std::memcmp (id, "data", 4) == 0)
        {
            sizes.dataStart = pos + 8;
            sizes.data = size;
            break;
        }
        pos += 8 + (juce::int64) size + (size & 1);
    }
    return sizes;
}

// Counts what the capture's disk thread has handed its file writer.
struct WrittenCounter final : juce::AudioFormatWriter::ThreadedWriter::IncomingDataReceiver
{
    void reset (int, double, juce::int64) override { written = 0; }
    void addBlock (juce::int64, const juce::AudioBuffer<float>&, int, int numSamples) override
    {
        written += numSamples;
    }
    std::atomic<juce::int64> written { 0 };
};
} // namespace

#if JUCE_LINUX || JUCE_BSD
// A capture whose file can't be written any further (a full disk; here the file-size limit) stops
// taking audio there: closed, its header states exactly the whole frames that reached the file,
// which are the master output from the start, and the user is told how far it got and where.
TEST_F (EngineTest, ACaptureCutShortByAWriteErrorKeepsItsWholeFramesAndIsReported)
{
    openDevice (2, 0, 48000.0, 256);
    giveTake (0, TestKit::sine (96000, 330.0, 48000.0));
    const auto file = home.getChildFile ("capture.wav");
    ASSERT_TRUE (engine->startCapture (file));
    engine->play();

    std::vector<float> played;
    const juce::int64 limitBytes = 64 * 1024; // a second of stereo 24-bit needs 288 kB
    {
        const TestKit::FileSizeLimit limit ((rlim_t) limitBytes);
        ASSERT_TRUE (limit.ok);
        const auto out = runFor (48000);
        played.insert (played.end(), out.begin(), out.end());
        ASSERT_TRUE (TestKit::waitFor ([&] { return engine->captureWriteFailed(); }));
    }
    engine->stopCapture();

    // The header: nothing after the audio, no partial frame, sizes that state the file.
    const auto size = file.getSize();
    const auto sizes = wavSizes (file);
    ASSERT_GT (sizes.dataStart, 0);
    EXPECT_EQ (sizes.riff, size - 8);
    EXPECT_EQ (sizes.dataStart + sizes.data, size);
    EXPECT_EQ (sizes.data % 6, 0);
    const auto frames = sizes.data / 6;
    EXPECT_EQ (frames, (limitBytes - sizes.dataStart) / 6) << "every whole frame that reached the file";

    const auto wav = TestKit::readWav (file);
    ASSERT_EQ (wav.numSamples(), frames);
    for (size_t i = 0; i < (size_t) frames; ++i)
        ASSERT_NEAR (wav.channels[0][i], played[i], 2.0f * TestKit::step24) << "at frame " << i;

    ASSERT_EQ (engine->recordingReports.size(), 1) << engine->recordingReports.joinIntoString ("\n");
    const auto report = engine->recordingReports[0];
    EXPECT_TRUE (report.startsWith ("Master: capture stopped after " + juce::String ((double) frames / 48000.0, 3)
                                    + " s because "))
        << report;
    EXPECT_TRUE (report.contains (file.getFullPathName().quoted())) << report;
}
#endif

// Blocks that the capture's queue refuses while the disk thread lags (here held still) go into
// the file as silence, in the middle of the capture or at its end, so that everything else stays
// where it was played; the user is told how much was lost and where the first loss lies.
struct CaptureLossCase
{
    const char* name;
    int blocksAfterRelease; // blocks captured once the disk thread has caught up again
};

void PrintTo (const CaptureLossCase& c, std::ostream* os)
{
    *os << c.name;
}

class CaptureLossTest : public EngineTest, public ::testing::WithParamInterface<CaptureLossCase>
{
};

TEST_P (CaptureLossTest, RefusedBlocksAreSilenceInTheirPlaceAndReported)
{
    const auto& row = GetParam();
    constexpr int block = 256;
    openDevice (2, 0, 48000.0, block);
    giveTake (0, TestKit::sine (200000, 330.0, 48000.0));
    const auto file = home.getChildFile ("capture.wav");
    ASSERT_TRUE (engine->startCapture (file));
    WrittenCounter counter;
    engine->captureWriter->setDataReceiver (&counter);

    TestKit::DiskStaller staller;
    engine->captureThread.addTimeSliceClient (&staller);
    ASSERT_TRUE (staller.entered.wait (5000));

    // The queue holds 65,535 samples: 255 blocks go in, the other 45 are refused.
    engine->play();
    auto played = runFor (300 * block);
    const juce::int64 firstLoss = 255 * block;
    juce::int64 lost = 45 * block;

    // The stop block is captured before its fade-out, which the output carries.
    juce::int64 stopBlock = 0;
    auto stopTransport = [&] {
        engine->stop();
        stopBlock = (juce::int64) played.size();
        const auto out = runFor (block);
        played.insert (played.end(), out.begin(), out.end());
        ASSERT_FALSE (engine->playing.load());
    };

    if (row.blocksAfterRelease == 0)
    {
        stopTransport();
        lost += block;
        staller.release.signal();
    }
    else
    {
        staller.release.signal();
        ASSERT_TRUE (TestKit::waitFor ([&] { return counter.written.load() == firstLoss; }));
        const auto out = runFor (row.blocksAfterRelease * block);
        played.insert (played.end(), out.begin(), out.end());
        stopTransport();
    }
    engine->stopCapture();
    engine->captureThread.removeTimeSliceClient (&staller);

    const auto wav = TestKit::readWav (file);
    ASSERT_EQ (wav.numSamples(), (juce::int64) played.size()) << "the capture lasts as long as it ran";
    for (size_t i = 0; i < played.size(); ++i)
    {
        const bool inLoss = (juce::int64) i >= firstLoss && (juce::int64) i < firstLoss + lost;
        if (! inLoss && (juce::int64) i >= stopBlock)
            break;
        ASSERT_NEAR (wav.channels[0][i], inLoss ? 0.0f : played[i], 2.0f * TestKit::step24) << "at frame " << i;
    }
    ASSERT_GT (TestKit::peak (played.data() + firstLoss, (int) lost), 0.01f) << "something was played there";

    ASSERT_EQ (engine->recordingReports.size(), 1) << engine->recordingReports.joinIntoString ("\n");
    EXPECT_EQ (engine->recordingReports[0], "Master: the disk could not keep up with the capture, so "
                                                + juce::String ((double) lost / 48000.0, 3) + " s of it are silence in "
                                                + file.getFullPathName().quoted() + ", the first at "
                                                + juce::String ((double) firstLoss / 48000.0, 3) + " s.");
    EXPECT_FALSE (engine->captureWriteFailed());
}

INSTANTIATE_TEST_SUITE_P (Cases, CaptureLossTest,
                          ::testing::Values (CaptureLossCase { "in_the_middle", 20 },
                                             CaptureLossCase { "at_the_end", 0 }),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST_F (EngineTest, DeviceRestartWhilePlayingKeepsTracksAtThePlayhead)
{
    openDevice (2, 0, 48000.0, 512);
    giveTake (0, constant (96000, 0.1f));
    engine->play();
    runFor (512 * 20);
    ASSERT_EQ (engine->playheadSamples.load(), 512 * 20);

    auto setup = engine->deviceManager.getAudioDeviceSetup();
    setup.bufferSize = 256;
    engine->deviceManager.setAudioDeviceSetup (setup, true);
    EXPECT_EQ (engine->blockSize, 256);
    EXPECT_EQ (engine->tracks[0]->readPosition, 512 * 20);
}

TEST_F (EngineTest, LongBlocksAreProcessedInPiecesAndFastTemposDoNotFault)
{
    openDevice (2, 0, 48000.0, 128);
    giveTake (0, constant (8192, 0.2f));
    engine->clickEnabled = true;
    engine->clickBpm = 1.0e9f;
    engine->play();
    auto out = device().runBlock (1000);
    EXPECT_EQ (engine->playheadSamples.load(), 1000);
    EXPECT_EQ (engine->tracks[0]->readPosition, 1000);
    EXPECT_GT (std::abs (out[0][999]), 0.01f);
    EXPECT_GT (std::abs (out[0][500]), 0.01f);
}

TEST_F (EngineTest, OutputStaysWithinTheSoftClip)
{
    openDevice (2, 0, 48000.0, 512);
    engine->bleedEnabled = false;
    for (int t = 0; t < 8; ++t)
        giveTake (t, constant (8192, 1.0f));
    engine->masterGain = 4.0f;
    engine->play();
    const auto out = runFor (4096);
    for (float v : out)
        ASSERT_LE (std::abs (v), 1.0f);
}

TEST_F (EngineTest, StoppedEngineMonitorsArmedInputs)
{
    openDevice (2, 0, 48000.0, 512);
    engine->bleedEnabled = false;
    engine->tracks[0]->inputCh = 1;
    engine->setTrackArmed (0, true);
    const auto out = runFor (128 * 40, 128, { constant (128 * 40, 0.0f), constant (128 * 40, 0.4f) });
    EXPECT_GT (std::abs (out.back()), 0.05f);
    EXPECT_EQ (engine->playheadSamples.load(), 0);
    EXPECT_GT (engine->tracks[0]->peakL.load(), 0.39f);
}

TEST_F (EngineTest, ProjectsCreateLoadAndKeepTheFirstEchoFlag)
{
    openDevice (16, 0, 48000.0, 512);
    ASSERT_TRUE (engine->newProject ("Song"));
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ (engine->tracks[(size_t) t]->inputCh.load(), t);
    EXPECT_EQ (engine->clickBpm.load(), 110.0f);

    engine->masterGain = 0.5f;
    engine->clickBpm = 90.0f;
    engine->tracks[2]->isEchoSend = true;
    engine->tracks[6]->isEchoSend = true;
    ASSERT_TRUE (engine->saveProject());

    engine->masterGain = 1.0f;
    ASSERT_TRUE (engine->loadProject (engine->project.projectDir.getChildFile ("project.json")));
    EXPECT_EQ (engine->masterGain.load(), 0.5f);
    EXPECT_EQ (engine->clickBpm.load(), 90.0f);
    EXPECT_EQ (engine->echoSendTrack.load(), 2);
    EXPECT_FALSE (engine->tracks[6]->isEchoSend.load());
    EXPECT_TRUE (engine->setEchoSendTrack (2, false));
    EXPECT_TRUE (engine->setEchoSendTrack (6, true));

    EXPECT_FALSE (engine->loadProject (home.getChildFile ("missing/project.json")));
}

// A project that can't be made must not take the open one's settings with it: the next save
// would write the new project's into the open project's file.
TEST_F (EngineTest, ANewProjectThatCannotBeMadeLeavesTheOpenOneAsItWas)
{
    ASSERT_TRUE (engine->newProject ("Open"));
    const auto openDir = engine->project.projectDir;
    engine->masterGain = 0.25f;
    engine->masterTrim = 0.5f;
    engine->clickBpm = 90.0f;
    engine->clickVolume = 0.8f;
    engine->clickEnabled = true;
    ASSERT_TRUE (engine->setEchoSendTrack (3, true));
    engine->tracks[3]->gain = 0.25f;
    engine->tracks[5]->inputCh = 1;

    const auto data = home.getChildFile ("Documents").getChildFile (Corvane::FileHelpers::dataFolderName());
    ASSERT_TRUE (data.getChildFile ("Blocked").replaceWithText ("a file where the folder would go"));

    for (const auto& name : { juce::String ("Blocked"), juce::String::repeatedString ("n", 300) })
    {
        SCOPED_TRACE (name.substring (0, 10));
        EXPECT_FALSE (engine->newProject (name));
        EXPECT_EQ (engine->project.projectDir, openDir);
        EXPECT_EQ (engine->project.projectName, "Open");
        EXPECT_EQ (engine->masterGain.load(), 0.25f);
        EXPECT_EQ (engine->masterTrim.load(), 0.5f);
        EXPECT_EQ (engine->clickBpm.load(), 90.0f);
        EXPECT_EQ (engine->clickVolume.load(), 0.8f);
        EXPECT_TRUE (engine->clickEnabled.load());
        EXPECT_EQ (engine->echoSendTrack.load(), 3);
        EXPECT_TRUE (engine->tracks[3]->isEchoSend.load());
        EXPECT_EQ (engine->tracks[3]->gain.load(), 0.25f);
        EXPECT_EQ (engine->tracks[5]->inputCh.load(), 1);
    }

    // The next save writes the open project's own values.
    ASSERT_TRUE (engine->saveProject());
    const auto saved = juce::JSON::parse (openDir.getChildFile ("project.json"));
    EXPECT_EQ ((float) (double) saved["masterGain"], 0.25f);
    EXPECT_EQ ((float) (double) saved["clickBpm"], 90.0f);
    EXPECT_TRUE ((bool) saved["tracks"][3]["isEchoSend"]);
    EXPECT_FALSE (data.getChildFile ("Blocked").isDirectory());
}

TEST_F (EngineTest, NewProjectWithFewInputsUsesInputZero)
{
    openDevice (2, 0, 48000.0, 512);
    engine->tracks[4]->inputCh = 3;
    ASSERT_TRUE (engine->newProject ("Two"));
    for (auto& t : engine->tracks)
        EXPECT_EQ (t->inputCh.load(), 0);
}

TEST_F (EngineTest, SteadyStateCallbackAllocatesNothing)
{
    openDevice (2, 0, 48000.0, 256);
    for (int t = 0; t < 8; ++t)
    {
        giveTake (t, TestKit::sine (48000, 100.0 + 50 * t, 48000.0));
        engine->tracks[(size_t) t]->compAmount = 0.5f;
        engine->tracks[(size_t) t]->echoSendLevel = 0.3f;
    }
    engine->setEchoSendTrack (7, true);
    engine->clickEnabled = true;
    engine->play();
    ASSERT_TRUE (engine->startCapture (home.getChildFile ("cap.wav")));
    runFor (256 * 8); // warm-up

    auto& dev = device();
    std::vector<const float*> in (2, nullptr);
    std::vector<float> silence (256, 0.0f), l (256), r (256);
    in[0] = in[1] = silence.data();
    float* out[] = { l.data(), r.data() };
    TestKit::AllocationCounter counter;
    counter.start();
    for (int i = 0; i < 40; ++i)
        engine->audioDeviceIOCallbackWithContext (in.data(), 2, out, 2, 256, {});
    EXPECT_EQ (counter.stop(), 0);
    (void) dev;
    engine->stopCapture();
}

// The device stopped by itself (a sound server that went away) and the engine waits for it. Any
// setup the user chooses meanwhile ends the wait, "no device" included: once the device is offered
// again it is not opened over the user's choice, and the saved state keeps naming no device.
TEST_F (EngineTest, ASetupChosenWhileALostDeviceIsAwaitedEndsTheWait)
{
    auto& d = openDevice (2, 0, 48000.0, 256);
    TestKit::VirtualDeviceType* type = nullptr;
    for (auto* t : engine->deviceManager.getAvailableDeviceTypes())
        if (auto* v = dynamic_cast<TestKit::VirtualDeviceType*> (t))
            type = v;
    ASSERT_NE (type, nullptr);

    type->offersDevice = false;
    std::thread ([&d] { d.close(); }).join();
    const auto lost = engine->watchDevice();
    ASSERT_EQ (lost.kind, Corvane::AudioEngine::DeviceEvent::Kind::stopped);
    ASSERT_TRUE (lost.reopensWhenBack);

    // Audio Settings, "<< none >>".
    auto none = engine->deviceManager.getAudioDeviceSetup();
    none.inputDeviceName = {};
    none.outputDeviceName = {};
    ASSERT_TRUE (engine->deviceManager.setAudioDeviceSetup (none, true).isEmpty());

    type->offersDevice = true;
    const auto until = juce::Time::getMillisecondCounterHiRes() + 4 * Corvane::AudioEngine::reopenIntervalMs;
    while (juce::Time::getMillisecondCounterHiRes() < until)
    {
        EXPECT_EQ (engine->watchDevice().kind, Corvane::AudioEngine::DeviceEvent::Kind::none);
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }
    EXPECT_EQ (engine->deviceManager.getCurrentAudioDevice(), nullptr);
    const auto chosen = engine->deviceManager.createStateXml();
    ASSERT_NE (chosen, nullptr);
    EXPECT_TRUE (chosen->getStringAttribute ("audioOutputDeviceName").isEmpty());
}

// Audio Settings changes the device's rate while the master output is captured: no block at the
// new rate reaches the file, which keeps exactly the frames captured at its own rate; the capture
// is to be stopped, and the user is told why.
TEST_F (EngineTest, ACaptureTakesNoBlockAtAnotherRate)
{
    openDevice (2, 0, 44100.0, 256);
    giveTake (0, TestKit::sine (96000, 330.0, 44100.0));
    const auto file = home.getChildFile ("capture.wav");
    ASSERT_TRUE (engine->startCapture (file));
    engine->play();
    runFor (256 * 40);
    EXPECT_FALSE (engine->captureCannotGoOn());

    auto setup = engine->deviceManager.getAudioDeviceSetup();
    setup.sampleRate = 48000.0;
    ASSERT_TRUE (engine->deviceManager.setAudioDeviceSetup (setup, true).isEmpty());
    runFor (256 * 40);
    EXPECT_TRUE (engine->captureCannotGoOn());
    engine->stopCapture();

    const auto wav = TestKit::readWav (file);
    EXPECT_EQ (wav.sampleRate, 44100.0);
    EXPECT_EQ (wav.numSamples(), 256 * 40);
    ASSERT_EQ (engine->recordingReports.size(), 1) << engine->recordingReports.joinIntoString ("\n");
    EXPECT_TRUE (engine->recordingReports[0].contains ("started again at 48000 Hz")) << engine->recordingReports[0];
}
