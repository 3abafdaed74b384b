// The engine on a real audio server: a private jackd with its dummy back-end, started and stopped
// by the test itself, opened through the framework's JACK device type the way the application
// opens its device (from the saved device state), playing a take for a second.

#include "EngineTestKit.h"
#include "JackServer.h"
#include "engine/FileHelpers.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <thread>

using TestKit::EngineTest;

namespace
{
constexpr int serverRate = TestKit::JackServer::rate;
constexpr int serverPeriod = TestKit::JackServer::period;
using TestKit::JackServer;

class JackProbe;

class JackEndToEndTest : public EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        const char* old = std::getenv ("JACK_DEFAULT_SERVER");
        oldServerName = old != nullptr ? old : "";
        hadServerName = old != nullptr;
        server = std::make_unique<JackServer> ("lumbrel-test-" + juce::String ((int) ::getpid()),
                                               home.getChildFile ("jackd.log"));
        // The framework's JACK client connects to the server named here.
        setenv ("JACK_DEFAULT_SERVER", server->name.toRawUTF8(), 1);
    }

    void TearDown() override
    {
        engine.reset();
        server.reset();
        if (hadServerName)
            setenv ("JACK_DEFAULT_SERVER", oldServerName.c_str(), 1);
        else
            unsetenv ("JACK_DEFAULT_SERVER");
        EngineTest::TearDown();
    }

    juce::String startServer() { return server->startAndWait(); }

    // The device state that the engine opens at initialise, naming the server's dummy device.
    void writeJackDeviceState (int rate = serverRate)
    {
        const auto file = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
                              .getChildFile (Corvane::FileHelpers::dataFolderName())
                              .getChildFile ("audio-settings.xml");
        juce::XmlElement state ("DEVICESETUP");
        state.setAttribute ("deviceType", "JACK");
        state.setAttribute ("audioOutputDeviceName", "system");
        state.setAttribute ("audioInputDeviceName", "system");
        state.setAttribute ("audioDeviceRate", (double) rate);
        state.setAttribute ("audioDeviceBufferSize", serverPeriod);
        ASSERT_TRUE (file.getParentDirectory().createDirectory().wasOk());
        ASSERT_TRUE (state.writeTo (file));
    }

    // Feeds a steady signal from the probe to the first `count` tracks, each armed over a silent
    // take of `takeLength` samples, so that what they record stands out against the take.
    void armTracksOverSilentTakes (JackProbe& probe, int count, int takeLength);

    // Starts the server and lets the engine open it from the saved device state, as at start-up.
    void openJackDevice()
    {
        const auto error = startServer();
        ASSERT_TRUE (error.isEmpty()) << error;
        writeJackDeviceState();
        engine->initialise();
        ASSERT_EQ (engine->deviceManager.getCurrentAudioDeviceType(), "JACK") << server->output();
        ASSERT_NE (engine->deviceManager.getCurrentAudioDevice(), nullptr) << server->output();
    }

    std::unique_ptr<JackServer> server;
    std::string oldServerName;
    bool hadServerName = false;
};

// A JACK client of the test's own, to look at the ports and connections on the server (the client
// library is loaded at run time, as the framework does).
class JackProbe
{
public:
    JackProbe()
    {
        lib = ::dlopen ("libjack.so.0", RTLD_LAZY);
        if (lib == nullptr)
            return;
        load (clientOpen, "jack_client_open");
        load (clientClose, "jack_client_close");
        load (getPorts, "jack_get_ports");
        load (freeMemory, "jack_free");
        load (connect, "jack_connect");
        load (portByName, "jack_port_by_name");
        load (connectedTo, "jack_port_connected_to");
        if (clientOpen != nullptr && clientClose != nullptr && getPorts != nullptr && freeMemory != nullptr
            && connect != nullptr && portByName != nullptr && connectedTo != nullptr)
        {
            int status = 0;
            client = clientOpen ("lumbrel-probe", 1 /* JackNoStartServer */, &status);
        }
    }

    ~JackProbe()
    {
        if (client != nullptr)
            clientClose (client);
        if (lib != nullptr)
            ::dlclose (lib);
    }

    bool isOpen() const { return client != nullptr; }

    // The full name of the port of another client (not "system") whose short name is given.
    juce::String portOfOtherClient (const juce::String& shortName)
    {
        juce::String found;
        if (const char** names = getPorts (client, nullptr, nullptr, 0))
        {
            for (auto** n = names; *n != nullptr; ++n)
            {
                const juce::String name (*n);
                if (name.endsWith (":" + shortName) && ! name.startsWith ("system:") && ! name.startsWith ("lumbrel-probe:"))
                    found = name;
            }
            freeMemory (names);
        }
        return found;
    }

    bool makeConnection (const juce::String& source, const juce::String& destination)
    {
        return connect (client, source.toRawUTF8(), destination.toRawUTF8()) == 0;
    }

    bool areConnected (const juce::String& port, const juce::String& other)
    {
        auto* p = portByName (client, port.toRawUTF8());
        return p != nullptr && connectedTo (p, other.toRawUTF8()) != 0;
    }

    // Plays a steady level out of a port of the probe's own and answers its full name (empty when
    // the server refuses). A source for what the program records.
    juce::String startSignal (float level)
    {
        load (registerPort, "jack_port_register");
        load (setProcess, "jack_set_process_callback");
        load (portBuffer, "jack_port_get_buffer");
        load (activate, "jack_activate");
        load (portName, "jack_port_name");
        if (client == nullptr || registerPort == nullptr || setProcess == nullptr || portBuffer == nullptr
            || activate == nullptr || portName == nullptr)
            return {};

        signalLevel = level;
        signalPort = registerPort (client, "signal", "32 bit float mono audio", 2 /* JackPortIsOutput */, 0);
        if (signalPort == nullptr || setProcess (client, &JackProbe::process, this) != 0 || activate (client) != 0)
            return {};
        return portName (signalPort);
    }

    // Plays a timecode out of a port of the probe's own: every sample carries the server's frame
    // number at which it is played (timecodeOf). The port declares that what it plays was captured
    // `latency` samples earlier, which becomes the input latency of every input it feeds. Answers
    // the port's full name, empty when the server refuses.
    juce::String startTimecode (int latency)
    {
        load (lastFrameTime, "jack_last_frame_time");
        load (setPortLatency, "jack_port_set_latency");
        load (recomputeLatencies, "jack_recompute_total_latencies");
        if (lastFrameTime == nullptr || setPortLatency == nullptr || recomputeLatencies == nullptr)
            return {};
        playsTimecode = true;
        const auto port = startSignal (0.0f);
        if (port.isEmpty())
            return {};
        setPortLatency (signalPort, (unsigned int) latency);
        recomputeLatencies (client);
        return port;
    }

    // The sample value that stands for a frame number: exact in a 24-bit file, never 0.
    static constexpr juce::int64 timecodeMask = (1 << 21) - 1;
    static float timecodeOf (juce::int64 frame) { return (float) ((1 << 21) + (frame & timecodeMask)) / 8388608.0f; }

    bool breakConnection (const juce::String& source, const juce::String& destination)
    {
        load (disconnect, "jack_disconnect");
        return disconnect != nullptr && disconnect (client, source.toRawUTF8(), destination.toRawUTF8()) == 0;
    }

    void recomputeTotalLatencies()
    {
        if (recomputeLatencies != nullptr)
            recomputeLatencies (client);
    }

    // The probe's own client name prefix, to tell its ports from the program's.
    static juce::String ownPrefix() { return "lumbrel-probe:"; }

private:
    template <typename Function>
    void load (Function& f, const char* name)
    {
        f = reinterpret_cast<Function> (::dlsym (lib, name));
    }

    static int process (unsigned int frames, void* arg)
    {
        auto& self = *static_cast<JackProbe*> (arg);
        auto* out = static_cast<float*> (self.portBuffer (self.signalPort, frames));
        if (out != nullptr && self.playsTimecode)
        {
            const juce::int64 first = self.lastFrameTime (self.client);
            for (unsigned int k = 0; k < frames; ++k)
                out[k] = timecodeOf (first + k);
        }
        else if (out != nullptr)
        {
            std::fill (out, out + frames, self.signalLevel);
        }
        return 0;
    }

    void* (*registerPort) (void*, const char*, const char*, unsigned long, unsigned long) = nullptr;
    int (*setProcess) (void*, int (*) (unsigned int, void*), void*) = nullptr;
    void* (*portBuffer) (void*, unsigned int) = nullptr;
    int (*activate) (void*) = nullptr;
    const char* (*portName) (const void*) = nullptr;
    void* signalPort = nullptr;
    float signalLevel = 0.0f;
    bool playsTimecode = false;
    unsigned int (*lastFrameTime) (const void*) = nullptr;
    void (*setPortLatency) (void*, unsigned int) = nullptr;
    int (*recomputeLatencies) (void*) = nullptr;
    int (*disconnect) (void*, const char*, const char*) = nullptr;

    void* lib = nullptr;
    void* client = nullptr;
    void* (*clientOpen) (const char*, int, int*, ...) = nullptr;
    int (*clientClose) (void*) = nullptr;
    const char** (*getPorts) (void*, const char*, const char*, unsigned long) = nullptr;
    void (*freeMemory) (void*) = nullptr;
    int (*connect) (void*, const char*, const char*) = nullptr;
    void* (*portByName) (void*, const char*) = nullptr;
    int (*connectedTo) (const void*, const char*) = nullptr;
};

const std::vector<float>& take()
{
    static const auto samples = TestKit::sine (2 * serverRate, 440.0, serverRate, 0.5f);
    return samples;
}
void JackEndToEndTest::armTracksOverSilentTakes (JackProbe& probe, int count, int takeLength)
{
    ASSERT_TRUE (probe.isOpen());
    const auto signal = probe.startSignal (0.25f);
    ASSERT_TRUE (signal.isNotEmpty());
    for (int i = 0; i < count; ++i)
    {
        const auto input = probe.portOfOtherClient ("in_" + juce::String (i + 1));
        ASSERT_TRUE (input.isNotEmpty());
        ASSERT_TRUE (probe.makeConnection (signal, input));
        auto& t = *engine->tracks[(size_t) i];
        t.inputCh = i;
        const auto file = engine->project.newTakeFile (i);
        ASSERT_TRUE (TestKit::writeWav (file, { std::vector<float> ((size_t) takeLength, 0.0f) }, serverRate));
        t.loadFileAsTake (file, 0);
        engine->setTrackArmed (i, true);
    }
}

} // namespace

// On a machine where earlier runs' servers were killed outright (a crashed or timed-out test
// process takes its server with it), and each of them kept its place in jackd's table of eight,
// the next run's server still starts.
TEST_F (JackEndToEndTest, AServerStartsWhereEarlierServersWereKilledOutright)
{
    const auto killedName = [this] (int i) { return server->name + "-killed-" + juce::String (i); };
    for (int i = 0; i < 8; ++i)
    {
        JackServer killed (killedName (i), home.getChildFile ("killed.log"));
        setenv ("JACK_DEFAULT_SERVER", killed.name.toRawUTF8(), 1);
        if (killed.startAndWait (JackServer::GonePlaces::keep).isNotEmpty())
            break; // the table is full already
        killed.killOutright();
    }

    // What the killed servers left in the shared memory folder (their sockets and semaphores).
    for (const auto& entry : std::filesystem::directory_iterator ("/dev/shm"))
        for (int i = 0; i < 8; ++i)
            if (juce::String (entry.path().filename().string()).contains ("_" + killedName (i) + "_"))
                std::filesystem::remove (entry.path());

    setenv ("JACK_DEFAULT_SERVER", server->name.toRawUTF8(), 1);
    const auto error = startServer();
    EXPECT_TRUE (error.isEmpty()) << error;
}

TEST_F (JackEndToEndTest, EnginePlaysATakeThroughTheServer)
{
    // The master level that the take gives on the tests' virtual device, block for block the same
    // processing as on the server.
    float expectedPeak = 0.0f;
    {
        openDevice (2, 0, serverRate, serverPeriod);
        giveTake (0, take());
        engine->play();
        for (int done = 0; done < serverRate; done += serverPeriod)
        {
            device().runBlock (serverPeriod);
            expectedPeak = std::max (expectedPeak, engine->masterPeakL.load());
        }
        ASSERT_GT (expectedPeak, 0.1f);
        engine = std::make_unique<Corvane::AudioEngine>();
    }

    const auto error = startServer();
    ASSERT_TRUE (error.isEmpty()) << error;
    writeJackDeviceState();
    engine->initialise();

    ASSERT_EQ (engine->deviceManager.getCurrentAudioDeviceType(), "JACK") << server->output();
    auto* device = engine->deviceManager.getCurrentAudioDevice();
    ASSERT_NE (device, nullptr) << server->output();
    ASSERT_TRUE (device->isPlaying()) << server->output();
    EXPECT_EQ (engine->sampleRate, (double) serverRate);
    EXPECT_EQ (engine->blockSize, serverPeriod);
    // The active channel count is not checked: the framework reads which of its ports are
    // connected once at open and learns of later changes through the message loop, which this
    // test does not run, so a connection that the server had not yet made visible at that moment
    // leaves its channel out. The callback runs as long as any channel is active.

    giveTake (0, take());
    const auto started = std::chrono::steady_clock::now();
    engine->play();

    // The server's clock drives the callback: a second's worth of samples goes by, not much
    // faster than a second, and the master carries the take.
    float peak = 0.0f;
    const bool aSecondPlayed = TestKit::waitFor ([&] {
        peak = std::max (peak, engine->masterPeakL.load());
        return engine->playheadSamples.load() >= serverRate;
    });
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE (aSecondPlayed) << "the playhead stood at " << engine->playheadSamples.load() << "; active inputs "
                                << device->getActiveInputChannels().countNumberOfSetBits() << ", outputs "
                                << device->getActiveOutputChannels().countNumberOfSetBits() << server->output();
    EXPECT_GT (elapsed.count(), 0.5);
    EXPECT_NEAR (peak, expectedPeak, 0.05f * expectedPeak);

    // The faded stop completes in the server's next callback.
    engine->stop();
    EXPECT_TRUE (TestKit::waitFor ([&] { return ! engine->playing.load(); }, std::chrono::seconds (5)));
    EXPECT_GE (engine->playheadSamples.load(), serverRate);
    EXPECT_LT (engine->playheadSamples.load(), 10 * serverRate);

    engine->shutdown();
    EXPECT_EQ (engine->deviceManager.getCurrentAudioDevice(), nullptr);
}

TEST_F (JackEndToEndTest, ArmingLeavesTheClientAndItsConnectionsAlone)
{
    // The server runs at one period only: arming can't get a smaller buffer, so it must not
    // reopen the client (which drops every connection the user made to its ports).
    ASSERT_NO_FATAL_FAILURE (openJackDevice());
    auto* device = engine->deviceManager.getCurrentAudioDevice();
    ASSERT_EQ (engine->blockSize, serverPeriod);

    JackProbe probe;
    ASSERT_TRUE (probe.isOpen());
    const auto out1 = probe.portOfOtherClient ("out_1");
    ASSERT_TRUE (out1.isNotEmpty());

    // A connection of the user's own: the client makes only out_1 to playback_1 itself.
    ASSERT_TRUE (probe.makeConnection (out1, "system:playback_2"));
    ASSERT_TRUE (probe.areConnected (out1, "system:playback_2"));

    engine->setTrackArmed (0, true);
    EXPECT_EQ (engine->blockSize, serverPeriod);
    EXPECT_FALSE (engine->lowLatencyForArm);
    EXPECT_TRUE (probe.areConnected (out1, "system:playback_2"));

    engine->setTrackArmed (0, false);
    EXPECT_TRUE (probe.areConnected (out1, "system:playback_2"));
    EXPECT_EQ (engine->deviceManager.getCurrentAudioDevice(), device);
    EXPECT_TRUE (device->isPlaying());
}

// Eight tracks punched in and out together over long takes, in real time on the server: the
// punch-out works eight takes of a minute each while the server runs on, and every track stops
// recording at one place all the same.
TEST_F (JackEndToEndTest, TracksPunchedOutTogetherOverLongTakesStopAtOnePlace)
{
    ASSERT_NO_FATAL_FAILURE (openJackDevice());
    ASSERT_TRUE (engine->newProject ("Punches"));
    engine->bleedEnabled = false;

    JackProbe probe;
    constexpr int numRecorded = 8;
    ASSERT_NO_FATAL_FAILURE (armTracksOverSilentTakes (probe, numRecorded, 60 * serverRate));
    std::array<bool, 8> all {};
    all.fill (true);

    engine->play();
    ASSERT_TRUE (TestKit::waitFor ([&] { return engine->playheadSamples.load() >= serverRate / 2; }));
    engine->punchTracks (all);
    ASSERT_TRUE (TestKit::waitFor ([&] { return engine->playheadSamples.load() >= 3 * serverRate / 2; }));
    engine->punchTracks (all);
    engine->stop();
    ASSERT_TRUE (TestKit::waitFor ([&] { return ! engine->playing.load(); }, std::chrono::seconds (5)));
    ASSERT_TRUE (engine->keptRecordings.empty()) << engine->lastRecordingError;

    std::vector<std::pair<size_t, size_t>> spans; // where each take now holds sound
    for (int i = 0; i < numRecorded; ++i)
    {
        const auto take = TestKit::readWav (engine->tracks[(size_t) i]->takes[0]->file).channels.at (0);
        ASSERT_EQ (take.size(), (size_t) (60 * serverRate));
        size_t first = take.size(), last = 0;
        for (size_t k = 0; k < take.size(); ++k)
        {
            if (std::abs (take[k]) > 0.01f)
            {
                first = std::min (first, k);
                last = k;
            }
        }
        ASSERT_LT (first, last) << "track " << i + 1 << " recorded nothing";
        spans.push_back ({ first, last });
    }
    // Each punch is opened and closed on the message thread while the server's blocks go on, so
    // tracks may part by one block, but no more.
    const auto apart = [] (size_t a, size_t b) { return (int) std::abs ((long) a - (long) b); };
    for (int i = 1; i < numRecorded; ++i)
    {
        EXPECT_LE (apart (spans[(size_t) i].first, spans[0].first), serverPeriod) << "track " << i + 1 << " punched in elsewhere";
        EXPECT_LE (apart (spans[(size_t) i].second, spans[0].second), serverPeriod) << "track " << i + 1 << " punched out elsewhere";
    }
    // About the second that the punch lasted.
    EXPECT_NEAR ((double) (spans[0].second - spans[0].first), (double) serverRate, 0.3 * serverRate);
}

// Automatic punches on a real server, in real time: every armed track punches in at the in point's
// sample and out at the out point's, exactly, although the thread that drives the engine does
// nothing about the points at all until long after the out point.
TEST_F (JackEndToEndTest, AutomaticPunchesRecordExactlyBetweenThePoints)
{
    ASSERT_NO_FATAL_FAILURE (openJackDevice());
    ASSERT_TRUE (engine->newProject ("Points"));
    engine->bleedEnabled = false;

    JackProbe probe;
    constexpr int numRecorded = 8;
    constexpr int takeLength = 10 * serverRate;
    ASSERT_NO_FATAL_FAILURE (armTracksOverSilentTakes (probe, numRecorded, takeLength));

    // Points that fall inside the server's periods.
    const juce::int64 in = serverRate / 2 + 37, out = 3 * serverRate / 2 + 11;
    engine->punchInSample = in;
    engine->punchOutSample = out;
    engine->startAutoPunch();
    ASSERT_TRUE (TestKit::waitFor ([&] { return engine->playheadSamples.load() >= out + serverRate / 2; }));
    engine->updateAutoPunch(); // the out point has long gone by: the punches are worked in now
    for (int i = 0; i < numRecorded; ++i)
        EXPECT_FALSE (engine->punchStates[(size_t) i].active.load()) << "track " << i + 1;
    engine->stop();
    ASSERT_TRUE (TestKit::waitFor ([&] { return ! engine->playing.load(); }, std::chrono::seconds (5)));
    ASSERT_TRUE (engine->keptRecordings.empty()) << engine->lastRecordingError;

    // The punch goes in with joins inside the points: its first sample is the take's own (silence)
    // and its last one still carries sound, so the sound spans in + 1 .. out - 1 exactly.
    for (int i = 0; i < numRecorded; ++i)
    {
        SCOPED_TRACE ("track " + std::to_string (i + 1));
        const auto take = TestKit::readWav (engine->tracks[(size_t) i]->takes[0]->file).channels.at (0);
        ASSERT_EQ (take.size(), (size_t) takeLength);
        juce::int64 first = -1, last = -1;
        for (size_t k = 0; k < take.size(); ++k)
        {
            if (take[k] != 0.0f)
            {
                if (first < 0)
                    first = (juce::int64) k;
                last = (juce::int64) k;
            }
        }
        EXPECT_EQ (first, in + 1);
        EXPECT_EQ (last, out - 1);
        EXPECT_NEAR (take[(size_t) ((in + out) / 2)], 0.25f, 1.0e-4f);
        EXPECT_EQ (engine->project.takesDir (i).findChildFiles (juce::File::findFiles, false, "*.wav").size(), 1);
    }
}

// The server dies in the middle of a pass on track 1 and a hand punch on track 2, both over takes:
// the transport stops, what each track recorded before is in its take where it was played, and
// once the server is back the engine opens it again by itself and records through it.
TEST_F (JackEndToEndTest, AServerThatDiesWhileRecordingStopsTheTransportAndIsOpenedAgainWhenBack)
{
    ASSERT_NO_FATAL_FAILURE (openJackDevice());
    ASSERT_TRUE (engine->newProject ("Gone"));
    engine->bleedEnabled = false;

    constexpr int takeLength = 10 * serverRate;
    auto probe = std::make_unique<JackProbe>();
    ASSERT_NO_FATAL_FAILURE (armTracksOverSilentTakes (*probe, 2, takeLength));
    engine->setTrackArmed (1, false); // punched by hand instead of passed
    ASSERT_TRUE (engine->setRecording (true));
    engine->setTrackArmed (1, true);
    engine->play();
    ASSERT_TRUE (TestKit::waitFor ([&] { return engine->playheadSamples.load() >= serverRate / 2; }));
    engine->punchTrack (1);
    ASSERT_TRUE (engine->punchStates[1].active.load());
    ASSERT_TRUE (TestKit::waitFor ([&] { return engine->playheadSamples.load() >= 3 * serverRate / 2; }));

    server->killOutright();
    Corvane::AudioEngine::DeviceEvent event;
    ASSERT_TRUE (TestKit::waitFor ([&] {
        event = engine->watchDevice();
        return event.kind != Corvane::AudioEngine::DeviceEvent::Kind::none;
    }));
    probe.reset();
    EXPECT_EQ (event.kind, Corvane::AudioEngine::DeviceEvent::Kind::stopped);
    EXPECT_TRUE (event.transportStopped);
    EXPECT_TRUE (event.recordingsClosed);
    EXPECT_TRUE (event.reopensWhenBack);
    EXPECT_EQ (event.deviceName, "system");
    EXPECT_FALSE (engine->playing.load());
    EXPECT_FALSE (engine->recording);
    EXPECT_FALSE (engine->punchStates[1].active.load());
    EXPECT_TRUE (engine->keptRecordings.empty()) << engine->lastRecordingError;
    const auto stoppedAt = (size_t) engine->playheadSamples.load();

    // Where each track's audio landed: the pass from its first played block, the punch from half
    // a second on, both up to where the server died, in takes that kept their length.
    std::array<std::pair<size_t, size_t>, 2> spans {};
    for (int i : { 0, 1 })
    {
        SCOPED_TRACE ("track " + std::to_string (i + 1));
        const auto take = TestKit::readWav (engine->tracks[(size_t) i]->takes[0]->file).channels.at (0);
        ASSERT_EQ (take.size(), (size_t) takeLength);
        size_t first = take.size(), last = 0;
        for (size_t k = 0; k < take.size(); ++k)
        {
            if (std::abs (take[k]) > 0.01f)
            {
                first = std::min (first, k);
                last = k;
            }
        }
        ASSERT_LT (first, last) << "nothing recorded";
        spans[(size_t) i] = { first, last };
        EXPECT_NEAR ((double) last, (double) stoppedAt, 2.0 * serverPeriod);
    }
    EXPECT_LE (spans[0].first, (size_t) serverPeriod);
    EXPECT_NEAR ((double) spans[1].first, serverRate / 2.0, serverRate / 10.0);

    // Nothing is opened while the server is away; once it is back, the device is opened again.
    for (int tick = 0; tick < 10; ++tick)
    {
        EXPECT_EQ (engine->watchDevice().kind, Corvane::AudioEngine::DeviceEvent::Kind::none);
        std::this_thread::sleep_for (std::chrono::milliseconds (Corvane::AudioEngine::reopenIntervalMs / 5));
    }
    EXPECT_FALSE (engine->isDeviceRunning());

    auto revived = std::make_unique<JackServer> (server->name, home.getChildFile ("jackd-revived.log"));
    const auto error = revived->startAndWait();
    ASSERT_TRUE (error.isEmpty()) << error;
    ASSERT_TRUE (TestKit::waitFor ([&] {
        event = engine->watchDevice();
        return event.kind != Corvane::AudioEngine::DeviceEvent::Kind::none;
    })) << revived->output();
    EXPECT_EQ (event.kind, Corvane::AudioEngine::DeviceEvent::Kind::reopened);
    ASSERT_TRUE (engine->isDeviceRunning());
    EXPECT_EQ (engine->deviceManager.getCurrentAudioDeviceType(), "JACK");

    // It records: a second's pass on track 1 through the new server, after where the first ended.
    JackProbe again;
    ASSERT_TRUE (again.isOpen());
    const auto signalAgain = again.startSignal (0.25f);
    ASSERT_TRUE (again.makeConnection (signalAgain, again.portOfOtherClient ("in_1")));
    engine->setTrackArmed (1, false);
    ASSERT_TRUE (engine->setRecording (true));
    engine->play();
    ASSERT_TRUE (TestKit::waitFor ([&] { return engine->playheadSamples.load() >= (juce::int64) stoppedAt + serverRate; }));
    engine->stop();
    ASSERT_TRUE (TestKit::waitFor ([&] { return ! engine->playing.load(); }, std::chrono::seconds (5)));
    EXPECT_TRUE (engine->keptRecordings.empty()) << engine->lastRecordingError;
    const auto take = TestKit::readWav (engine->tracks[0]->takes[0]->file).channels.at (0);
    EXPECT_GT (std::abs (take.at (stoppedAt + serverRate / 2)), 0.2f);

    engine.reset();
    revived.reset();
}

//==============================================================================
// A recording holds exactly what was played while it recorded, on a real server: a pass from
// stop, merged into a take or making a take of its own, from the start's playhead, and a punch,
// up to the stop's playhead, including what was played before the stop but arrived after it. The
// server's input latency (a period, 256 samples, when the device starts) is then declared by a
// source with a latency of its own connected to the inputs: less or more than a period and not a
// whole number of periods, or a period as before. Every input carries a timecode of the server's
// frames, so the takes show exactly which performed sample landed where.
namespace
{
struct LatencyCase
{
    int rate;
    int latency;
};

void PrintTo (const LatencyCase& c, std::ostream* os)
{
    *os << c.rate << " Hz, input latency " << c.latency;
}

// Notes, block by block after the engine, what arrived at each playhead on each of the first
// inputs: while the transport plays, a block's input arrives at the playhead of its first sample;
// from the block in which the transport stops on, the input goes on arriving at the playheads
// that would have followed. Taken from the very buffers the engine was handed, block by block and
// input by input, so that a period the server skipped (an xrun) shows in the expectation exactly
// as in what the engine heard.
struct ArrivalWatch final : juce::AudioIODeviceCallback
{
    ArrivalWatch (const Corvane::AudioEngine& e, int numInputs, juce::int64 length)
        : engine (e), arrived ((size_t) numInputs, std::vector<float> ((size_t) length, std::nanf ("")))
    {
    }

    void audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs, float* const*, int, int n,
                                           const juce::AudioIODeviceCallbackContext&) override
    {
        // The test never seeks: a played block moved the playhead on by its length, the one in
        // which the transport stopped left it at its start.
        const auto head = engine.playheadSamples.load();
        const bool playing = engine.playing.load();
        juce::int64 at = -1;
        if (playing)
            at = head - n;
        else if (wasPlaying)
            at = head;
        else if (next >= 0)
            at = next;
        for (size_t c = 0; at >= 0 && c < arrived.size() && (int) c < numInputs; ++c)
            for (int s = 0; inputs[c] != nullptr && s < n && at + s < (juce::int64) arrived[c].size(); ++s)
                arrived[c][(size_t) (at + s)] = inputs[c][s];
        next = at >= 0 && ! playing ? at + n : -1;
        wasPlaying = playing;
    }
    void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
    void audioDeviceStopped() override {}

    const Corvane::AudioEngine& engine;
    // For each input, the sample that arrived at each playhead, NaN where none was seen.
    std::vector<std::vector<float>> arrived;
    juce::int64 next = -1;
    bool wasPlaying = false;
};

class JackRecordWindowTest : public JackEndToEndTest, public ::testing::WithParamInterface<LatencyCase>
{
};
} // namespace

TEST_P (JackRecordWindowTest, RecordingsHoldExactlyWhatWasPlayedFromTheStartToTheStop)
{
    const auto row = GetParam();
    server->serverRate = row.rate;
    const auto error = startServer();
    ASSERT_TRUE (error.isEmpty()) << error;
    writeJackDeviceState (row.rate);
    engine->initialise();
    auto* device = engine->deviceManager.getCurrentAudioDevice();
    ASSERT_NE (device, nullptr) << server->output();

    // The timecode feeds every input instead of the server's capture ports.
    JackProbe probe;
    ASSERT_TRUE (probe.isOpen());
    const auto timecode = probe.startTimecode (row.latency);
    ASSERT_TRUE (timecode.isNotEmpty());
    for (int i = 1; i <= 8; ++i)
    {
        const auto input = probe.portOfOtherClient ("in_" + juce::String (i));
        ASSERT_TRUE (probe.makeConnection (timecode, input));
        probe.breakConnection ("system:capture_" + juce::String (i), input);
    }
    probe.recomputeTotalLatencies();
    ASSERT_TRUE (TestKit::waitFor ([&] { return device->getInputLatencyInSamples() == row.latency; }))
        << "the device tells an input latency of " << device->getInputLatencyInSamples();

    ASSERT_TRUE (engine->newProject ("Window"));
    engine->bleedEnabled = false;
    const int takeLength = 3 * row.rate;
    for (int i = 0; i < 3; ++i)
    {
        auto& t = *engine->tracks[(size_t) i];
        t.inputCh = i;
        if (i == 0)
            continue; // track 1 gets a take of its own, tracks 2 and 3 are recorded into silent takes
        const auto file = engine->project.newTakeFile (i);
        ASSERT_TRUE (TestKit::writeWav (file, { std::vector<float> ((size_t) takeLength, 0.0f) }, row.rate));
        t.loadFileAsTake (file, 0);
    }
    engine->prepareTracksForPlayback();
    engine->setTrackArmed (0, true);
    engine->setTrackArmed (1, true);

    ArrivalWatch watch (*engine, 3, 3 * row.rate);
    engine->deviceManager.addAudioCallback (&watch);
    const juce::int64 start = row.rate / 4 + 37;
    engine->playheadSamples = start;
    ASSERT_TRUE (engine->setRecording (true));
    engine->play();
    ASSERT_TRUE (TestKit::waitFor ([&] { return engine->playheadSamples.load() >= start + row.rate / 4; }));
    engine->setTrackArmed (2, true);
    engine->punchTrack (2);
    ASSERT_TRUE (engine->punchStates[2].active.load());
    ASSERT_TRUE (TestKit::waitFor ([&] { return engine->playheadSamples.load() >= start + row.rate; }));
    engine->stop();
    ASSERT_TRUE (TestKit::waitFor ([&] { return ! engine->playing.load(); }, std::chrono::seconds (5)));
    engine->deviceManager.removeAudioCallback (&watch);
    ASSERT_TRUE (engine->keptRecordings.empty()) << engine->lastRecordingError;

    // What was performed at timeline sample k arrived at playhead k + latency.
    const auto stop = engine->playheadSamples.load();
    const auto performedAt = [&] (int input, juce::int64 k) {
        return (double) watch.arrived.at ((size_t) input).at ((size_t) (k + row.latency));
    };
    const int crossfade = row.rate / 100;
    const auto ramp = [crossfade] (juce::int64 i) { return (double) i / crossfade * juce::MathConstants<double>::halfPi; };
    for (int i = 0; i < 3; ++i)
    {
        SCOPED_TRACE ("track " + std::to_string (i + 1));
        const auto& t = *engine->tracks[(size_t) i];
        ASSERT_GE (t.activeTake.load(), 0);
        const auto take = TestKit::readWav (t.takes[(size_t) t.activeTake.load()]->file).channels.at (0);
        const int offset = t.latencyOffset.load();
        const auto at = [&] (juce::int64 k) {
            const auto q = k + offset;
            return q >= 0 && q < (juce::int64) take.size() ? (double) take[(size_t) q] : 0.0;
        };

        // The pass records from the start's playhead; the punch from where it was opened (its
        // first sample is joined in at 0).
        auto from = start;
        if (i == 2)
        {
            while (from < stop && at (from + 1) == 0.0)
                ++from;
            ASSERT_GT (from, start + row.rate / 4);
        }
        const auto length = stop - from;
        for (juce::int64 k = 0; k < stop + 2 * row.rate / 10; ++k)
        {
            double expected = 0.0;
            if (k >= from && k < stop)
            {
                const auto in = k - from, left = stop - 1 - k;
                expected = performedAt (i, k);
                if (i < 2) // a pass's recording is faded in and out
                    expected *= std::min ({ 1.0, (double) in / crossfade, (double) left / crossfade });
                if (i > 0 && in < crossfade) // joined into the take
                    expected *= std::sin (ramp (in));
                else if (i > 0 && left < crossfade)
                    expected *= std::cos (ramp (crossfade - 1 - left));
            }
            ASSERT_NEAR (at (k), expected, 4.0 * TestKit::step24)
                << "timeline sample " << k << ", recorded from " << from << " to the stop at " << stop << " ("
                << length << " samples); the device counted " << device->getXRunCount() << " xruns";
        }
    }
}

INSTANTIATE_TEST_SUITE_P (Latencies, JackRecordWindowTest,
                          ::testing::Values (LatencyCase { 44100, 441 }, LatencyCase { 48000, 64 }, LatencyCase { 48000, 256 }),
                          [] (const auto& info) {
                              return std::to_string (info.param.rate) + "HzLatency" + std::to_string (info.param.latency);
                          });
