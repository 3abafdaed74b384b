#pragma once

// A private jackd with the dummy back-end for the end-to-end tests, and the small process helpers
// that they share. Every child process dies with the test process (even one that crashes), so no
// server or program outlives a run.

#include "TestKit.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <thread>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace TestKit
{
inline juce::File findOnPath (const juce::String& program)
{
    const char* path = std::getenv ("PATH");
    for (auto& dir : juce::StringArray::fromTokens (path != nullptr ? path : "/usr/bin:/bin", ":", {}))
        if (auto f = juce::File::isAbsolutePath (dir) ? juce::File (dir).getChildFile (program) : juce::File();
            f.existsAsFile())
            return f;
    return {};
}

// One child process with its standard output and error in a log file.
class ChildProgram
{
public:
    explicit ChildProgram (juce::File logFile) : log (std::move (logFile)) {}
    ~ChildProgram() { stop(); }

    ChildProgram (const ChildProgram&) = delete;
    ChildProgram& operator= (const ChildProgram&) = delete;

    // Starts the program (an absolute path first); extraFd, when not -1, stays open in the child
    // under the same number. Returns an error text, empty on success.
    juce::String start (const std::vector<std::string>& args, int extraFd = -1)
    {
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back (const_cast<char*> (a.c_str()));
        argv.push_back (nullptr);

        const int logFd = ::open (log.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int nullFd = ::open ("/dev/null", O_RDONLY | O_CLOEXEC);
        if (logFd < 0 || nullFd < 0)
            return "cannot open the log file " + log.getFullPathName();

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
                if (fd != extraFd)
                    ::close (fd);
            if (extraFd >= 0)
                ::fcntl (extraFd, F_SETFD, 0);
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
        exitStatus = status;
        return true;
    }

    // The wait status of a program that has exited (waitpid's), -1 before.
    int status() const { return exitStatus; }

    // Kills the program at once, as a crash of the test process does (its children die with it).
    void killOutright()
    {
        if (hasExited())
            return;
        ::kill (pid, SIGKILL);
        ::waitpid (pid, &exitStatus, 0);
        pid = -1;
    }

    // Asks the program to quit; kills it if it won't.
    void stop()
    {
        if (hasExited())
            return;
        ::kill (pid, SIGTERM);
        if (! waitFor ([this] { return hasExited(); }, std::chrono::seconds (5)))
        {
            ::kill (pid, SIGKILL);
            ::waitpid (pid, &exitStatus, 0);
            pid = -1;
        }
    }

    juce::String output (const juce::String& title) const
    {
        return "\n--- " + title + " output ---\n" + log.loadFileAsString();
    }

private:
    const juce::File log;
    pid_t pid = -1;
    int exitStatus = -1;
};

// jackd keeps the machine's running servers in a table of eight places in shared memory, and
// frees a server's place when the server shuts down cleanly or when a server of the same name
// starts. A server killed outright (a test process that crashed or timed out takes its server with
// it) keeps its place for good, so that after eight of those, on a machine that runs the tests
// again and again, every new server is refused ("Too many servers already active"). This frees the
// places of servers whose process is gone, under the lock that jackd itself takes for the table,
// and touches nothing when the table is not laid out as expected. Returns how many it freed.
inline int freePlacesOfGoneJackServers()
{
    constexpr std::uint32_t magic = 0x4a41434b; // "JACK"
    constexpr size_t tableStart = 24, placeSize = 264, places = 8, headerSize = tableStart + places * placeSize;
    constexpr key_t lockKey = 0x282929;

    const int fd = ::open ("/dev/shm/jack-shm-registry", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat info {};
    void* mapped = MAP_FAILED;
    if (::fstat (fd, &info) == 0 && (size_t) info.st_size >= headerSize)
        mapped = ::mmap (nullptr, headerSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close (fd);
    if (mapped == MAP_FAILED)
        return 0;

    auto* bytes = static_cast<unsigned char*> (mapped);
    const auto word = [bytes] (size_t offset) {
        std::uint32_t w = 0;
        std::memcpy (&w, bytes + offset, sizeof (w));
        return w;
    };

    int freed = 0;
    const int lock = ::semget (lockKey, 1, 0);
    sembuf take { 0, -1, SEM_UNDO };
    const timespec patience { 5, 0 };
    if (word (0) == magic && word (16) == headerSize && lock >= 0 && ::semtimedop (lock, &take, 1, &patience) == 0)
    {
        for (size_t i = 0; i < places; ++i)
        {
            auto* place = bytes + tableStart + i * placeSize;
            std::int32_t pid = 0;
            std::memcpy (&pid, place, sizeof (pid));
            if (pid > 0 && ::kill (pid, 0) != 0 && errno == ESRCH)
            {
                std::memset (place, 0, placeSize);
                ++freed;
            }
        }
        sembuf give { 0, 1, SEM_UNDO };
        ::semop (lock, &give, 1);
    }
    ::munmap (mapped, headerSize);
    return freed;
}

// jackd with the dummy back-end under a private server name.
class JackServer
{
public:
    static constexpr int rate = 48000;
    static constexpr int period = 256;

    JackServer (juce::String serverName, juce::File logFile) : name (std::move (serverName)), process (std::move (logFile)) {}

    // The rate and period the server runs at; set before start.
    int serverRate = rate, serverPeriod = period;

    // Starts jackd; returns an error text, empty on success.
    juce::String start()
    {
        const auto jackd = findOnPath ("jackd");
        if (jackd == juce::File())
            return "jackd is not installed (Debian package jackd2; scripts/install-deps.sh installs it)";
        return process.start ({ jackd.getFullPathName().toStdString(), "-n", name.toStdString(), "--no-realtime",
                                "-d", "dummy", "-r", std::to_string (serverRate), "-p", std::to_string (serverPeriod), "-C", "8",
                                "-P", "2" });
    }

    // Starts the server and waits until a JACK client of the server that JACK_DEFAULT_SERVER
    // names sees its "system" ports; an error text (with jackd's own output) when it doesn't come
    // up. The places of servers gone without shutting down are freed first unless asked not to.
    enum class GonePlaces { free, keep };
    juce::String startAndWait (GonePlaces gonePlaces = GonePlaces::free)
    {
        // The framework loads the JACK client library at run time rather than linking it.
        void* lib = ::dlopen ("libjack.so.0", RTLD_LAZY);
        if (lib == nullptr)
            return "libjack.so.0 cannot be loaded (Debian package libjack-jackd2-0)";

        // Until the server is up every probe fails, and the library would print each failure.
        using MessageFunction = void (*) (const char*);
        if (auto* setErrorFunction = reinterpret_cast<void (*) (MessageFunction)> (::dlsym (lib, "jack_set_error_function")))
            setErrorFunction ([] (const char*) {});

        if (gonePlaces == GonePlaces::free)
            freePlacesOfGoneJackServers();
        if (auto error = start(); error.isNotEmpty())
            return error;

        std::unique_ptr<juce::AudioIODeviceType> jack (juce::AudioIODeviceType::createAudioIODeviceType_JACK());
        if (jack == nullptr)
            return "the framework was built without JACK support";

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (15);
        for (;;)
        {
            if (hasExited())
                return "jackd exited at start-up" + output();
            jack->scanForDevices();
            if (jack->getDeviceNames (false).contains ("system"))
                return {};
            if (std::chrono::steady_clock::now() > deadline)
                return "jackd did not answer within 15 s" + output();
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }
    }

    bool hasExited() { return process.hasExited(); }
    void stop() { process.stop(); }
    void killOutright() { process.killOutright(); }
    juce::String output() const { return process.output ("jackd"); }

    const juce::String name;

private:
    ChildProgram process;
};
} // namespace TestKit
