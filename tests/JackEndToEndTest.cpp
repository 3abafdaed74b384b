// The engine on a real audio server: a private jackd with its dummy back-end, started and stopped
// by the test itself, opened through the framework's JACK device type the way the application
// opens its device (from the saved device state), playing a take for a second.

#include "EngineTestKit.h"
#include "engine/FileHelpers.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using TestKit::EngineTest;

namespace
{
constexpr int serverRate = 48000;
constexpr int serverPeriod = 256;

juce::File findOnPath (const juce::String& program)
{
    const char* path = std::getenv ("PATH");
    for (auto& dir : juce::StringArray::fromTokens (path != nullptr ? path : "/usr/bin:/bin", ":", {}))
        if (auto f = juce::File::isAbsolutePath (dir) ? juce::File (dir).getChildFile (program) : juce::File();
            f.existsAsFile())
            return f;
    return {};
}

// A jackd child process with the dummy back-end under a private server name. It dies with the
// test process (even one that crashes), so no server outlives a run.
class JackServer
{
public:
    JackServer (juce::String serverName, juce::File logFile) : name (std::move (serverName)), log (std::move (logFile)) {}
    ~JackServer() { stop(); }

    // Starts jackd; returns an error text, empty on success.
    juce::String start()
    {
        const auto jackd = findOnPath ("jackd");
        if (jackd == juce::File())
            return "jackd is not installed (Debian package jackd2; scripts/install-deps.sh installs it)";

        const std::vector<std::string> args { jackd.getFullPathName().toStdString(), "-n", name.toStdString(),
                                              "--no-realtime", "-d", "dummy", "-r", std::to_string (serverRate),
                                              "-p", std::to_string (serverPeriod), "-C", "8", "-P", "2" };
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back (const_cast<char*> (a.c_str()));
        argv.push_back (nullptr);

        const int logFd = ::open (log.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int nullFd = ::open ("/dev/null", O_RDONLY | O_CLOEXEC);
        if (logFd < 0 || nullFd < 0)
            return "cannot open the jackd log file " + log.getFullPathName();

        const pid_t parent = ::getpid();
        pid = ::fork();
        if (pid == 0)
        {
            // Only async-signal-safe calls between fork and exec.
            ::prctl (PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit (127);
            ::dup2 (nullFd, 0);
            ::dup2 (logFd, 1);
            ::dup2 (logFd, 2);
            for (int fd = 3; fd < 1024; ++fd)
                ::close (fd);
            ::execv (argv[0], argv.data());
            ::_exit (127);
        }
        ::close (logFd);
        ::close (nullFd);
        return pid > 0 ? juce::String() : juce::String ("fork failed");
    }

    bool hasExited()
    {
        if (pid <= 0)
            return true;
        int status = 0;
        if (::waitpid (pid, &status, WNOHANG) != pid)
            return false;
        pid = -1;
        return true;
    }

    // Asks jackd to quit, so that it removes its shared-memory files; kills it if it won't.
    void stop()
    {
        if (hasExited())
            return;
        ::kill (pid, SIGTERM);
        if (! TestKit::waitFor ([this] { return hasExited(); }, std::chrono::seconds (5)))
        {
            ::kill (pid, SIGKILL);
            ::waitpid (pid, nullptr, 0);
            pid = -1;
        }
    }

    juce::String output() const { return "\n--- jackd output ---\n" + log.loadFileAsString(); }

    const juce::String name;

private:
    const juce::File log;
    pid_t pid = -1;
};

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

    // Starts the server and waits until a JACK client sees its "system" ports; an error text
    // (with jackd's own output) when it doesn't come up.
    juce::String startServer()
    {
        // The framework loads the JACK client library at run time rather than linking it.
        void* lib = ::dlopen ("libjack.so.0", RTLD_LAZY);
        if (lib == nullptr)
            return "libjack.so.0 cannot be loaded (Debian package libjack-jackd2-0)";

        // Until the server is up every probe fails, and the library would print each failure.
        using MessageFunction = void (*) (const char*);
        if (auto* setErrorFunction = reinterpret_cast<void (*) (MessageFunction)> (::dlsym (lib, "jack_set_error_function")))
            setErrorFunction ([] (const char*) {});

        if (auto error = server->start(); error.isNotEmpty())
            return error;

        std::unique_ptr<juce::AudioIODeviceType> jack (juce::AudioIODeviceType::createAudioIODeviceType_JACK());
        if (jack == nullptr)
            return "the framework was built without JACK support";

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (15);
        for (;;)
        {
            if (server->hasExited())
                return "jackd exited at start-up" + server->output();
            jack->scanForDevices();
            if (jack->getDeviceNames (false).contains ("system"))
                return {};
            if (std::chrono::steady_clock::now() > deadline)
                return "jackd did not answer within 15 s" + server->output();
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }
    }

    // The device state that the engine opens at initialise, naming the server's dummy device.
    void writeJackDeviceState()
    {
        const auto file = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
                              .getChildFile (Corvane::FileHelpers::dataFolderName())
                              .getChildFile ("audio-settings.xml");
        juce::XmlElement state ("DEVICESETUP");
        state.setAttribute ("deviceType", "JACK");
        state.setAttribute ("audioOutputDeviceName", "system");
        state.setAttribute ("audioInputDeviceName", "system");
        state.setAttribute ("audioDeviceRate", (double) serverRate);
        state.setAttribute ("audioDeviceBufferSize", serverPeriod);
        ASSERT_TRUE (file.getParentDirectory().createDirectory().wasOk());
        ASSERT_TRUE (state.writeTo (file));
    }

    std::unique_ptr<JackServer> server;
    std::string oldServerName;
    bool hadServerName = false;
};

const std::vector<float>& take()
{
    static const auto samples = TestKit::sine (2 * serverRate, 440.0, serverRate, 0.5f);
    return samples;
}
} // namespace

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
