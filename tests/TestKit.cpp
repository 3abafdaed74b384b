/*
 * Shared test support. Global operator new and delete replacements count allocations on one thread
 * between AllocationCounter::start and stop. A TempHomeTest fixture points HOME and the XDG
 * variables at a fresh temporary folder and puts them back in TearDown, which restores exactly
 * what SetUp saved. On Linux and BSD, SmallDisk mounts a size-limited tmpfs. The remaining helpers
 * write and read WAV files through JUCE, build test signals, wait on conditions with or without
 * running the message loop, and measure peak and RMS levels.
 */
#include "TestKit.h"

#include <cmath>
#include <cstdlib>
#include <new>
#include <thread>

#if JUCE_LINUX || JUCE_BSD
 #include <cerrno>
 #include <cstring>
 #include <sys/mount.h>
#endif

// The framework's own step of its message loop, the one the application's queue runs on.
namespace juce::detail
{
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace
{
// Thread-local, so only allocations on the thread that called start are counted, and only while
// counting is on.
thread_local bool countingAllocations = false;
thread_local long allocationCount = 0;

void* countedAlloc (std::size_t size)
{
    if (countingAllocations)
        ++allocationCount;
    // A zero-byte request still gets its own non-null block, as operator new must provide.
    if (size == 0)
        size = 1;
    if (void* p = std::malloc (size))
        return p;
    throw std::bad_alloc();
}

void* countedAlignedAlloc (std::size_t size, std::align_val_t align)
{
    if (countingAllocations)
        ++allocationCount;
    // The alignment is raised to at least pointer size, and the size is rounded up to a multiple
    // of it, as aligned_alloc requires: 10 bytes at alignment 64 becomes 64, and size 0 counts as
    // 1.
    const auto a = std::max ((std::size_t) align, sizeof (void*));
    const auto rounded = ((size == 0 ? 1 : size) + a - 1) / a * a;
    if (void* p = std::aligned_alloc (a, rounded))
        return p;
    throw std::bad_alloc();
}
} // namespace

// Global replacements so that tests can count what a code path allocates.
void* operator new (std::size_t size) { return countedAlloc (size); }
void* operator new[] (std::size_t size) { return countedAlloc (size); }
// The nothrow forms turn bad_alloc into nullptr and are still counted.
void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    try { return countedAlloc (size); } catch (...) { return nullptr; }
}
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept
{
    try { return countedAlloc (size); } catch (...) { return nullptr; }
}
void* operator new (std::size_t size, std::align_val_t a) { return countedAlignedAlloc (size, a); }
void* operator new[] (std::size_t size, std::align_val_t a) { return countedAlignedAlloc (size, a); }
// Every delete form calls free, which suits blocks from both malloc and aligned_alloc; the size
// and alignment arguments are not needed.
void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }
void operator delete (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }

namespace TestKit
{
// Resets the count before turning counting on, so each start measures from zero on the calling
// thread.
void AllocationCounter::start()
{
    allocationCount = 0;
    countingAllocations = true;
}

// Turns counting off and returns the number of allocations on this thread since start.
long AllocationCounter::stop()
{
    countingAllocations = false;
    return allocationCount;
}

// The variables SetUp saves and overrides, and TearDown restores.
static const char* const homeVariables[] = { "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                             "XDG_CACHE_HOME", "XDG_DOCUMENTS_DIR", "XDG_DESKTOP_DIR" };

void TempHomeTest::SetUp()
{
    // mkdtemp picks and creates the folder in one step: ctest runs test processes in parallel,
    // and two of them must never share (and then delete) one folder.
    auto pattern = juce::File::getSpecialLocation (juce::File::tempDirectory)
                       .getChildFile ("lumbrel-test-home-XXXXXX").getFullPathName().toStdString();
    // mkdtemp fills in the X characters inside pattern's own buffer, so pattern then holds the
    // created folder's path.
    ASSERT_NE (mkdtemp (pattern.data()), nullptr);
    home = juce::File (pattern);

    // Cleared so that a SetUp run again on the same object cannot restore stale values.
    savedEnv.clear();
    for (auto* name : homeVariables)
        saveEnv (name);

    setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    setenv ("XDG_CONFIG_HOME", home.getChildFile (".config").getFullPathName().toRawUTF8(), 1);
    setenv ("XDG_DATA_HOME", home.getChildFile (".local/share").getFullPathName().toRawUTF8(), 1);
    setenv ("XDG_CACHE_HOME", home.getChildFile (".cache").getFullPathName().toRawUTF8(), 1);
    setenv ("XDG_DOCUMENTS_DIR", home.getChildFile ("Documents").getFullPathName().toRawUTF8(), 1);
    setenv ("XDG_DESKTOP_DIR", home.getChildFile ("Desktop").getFullPathName().toRawUTF8(), 1);
    // Only Documents and Desktop are created up front; the other folders are just named.
    home.getChildFile ("Documents").createDirectory();
    home.getChildFile ("Desktop").createDirectory();
}

#if JUCE_LINUX || JUCE_BSD
SmallDisk::SmallDisk (const juce::File& where, juce::int64 bytes) : folder (where)
{
    if (! folder.createDirectory())
    {
        problem = "no folder " + folder.getFullPathName();
        return;
    }
    const auto options = "size=" + std::to_string (bytes);
    // mount needs privileges the test process may lack; on failure ok stays false and problem
    // holds the system's error text.
    ok = ::mount ("tmpfs", folder.getFullPathName().toRawUTF8(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    if (! ok)
        problem = "a tmpfs could not be mounted on " + folder.getFullPathName() + ": " + juce::String (std::strerror (errno));
}

SmallDisk::~SmallDisk()
{
    // MNT_DETACH unmounts lazily, so files still open under the mount do not make the unmount
    // fail.
    if (ok)
        ::umount2 (folder.getFullPathName().toRawUTF8(), MNT_DETACH);
}
#endif

void TempHomeTest::TearDown()
{
    // Restored in reverse, so a name saved twice would end with its first saved value. Variables
    // that were unset before are unset again rather than left empty.
    for (auto it = savedEnv.rbegin(); it != savedEnv.rend(); ++it)
    {
        if (it->second.has_value())
            setenv (it->first.c_str(), it->second->c_str(), 1);
        else
            unsetenv (it->first.c_str());
    }
    savedEnv.clear();
    // Removed only after the environment points back at the real locations.
    home.deleteRecursively();
}

void TempHomeTest::saveEnv (const char* name)
{
    const char* value = std::getenv (name);
    savedEnv.emplace_back (name, value != nullptr ? std::optional<std::string> (value) : std::nullopt);
}

bool writeWav (const juce::File& file, const std::vector<std::vector<float>>& channels,
               double sampleRate, int bitsPerSample)
{
    if (channels.empty())
        return false;

    // The file is deleted first because a JUCE file output stream opened on an existing file
    // writes from its end, which would leave the old bytes in front.
    file.deleteFile();
    auto stream = file.createOutputStream();
    if (stream == nullptr)
        return false;

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), sampleRate,
                                                                         (unsigned int) channels.size(),
                                                                         bitsPerSample, {}, 0));
    if (writer != nullptr)
        stream.release(); // the writer owns the stream now
    if (writer == nullptr)
        return false;

    std::vector<const float*> ptrs;
    for (auto& c : channels)
        ptrs.push_back (c.data());
    // The frame count comes from channel 0, so every channel must be at least that long.
    return writer->writeFromFloatArrays (ptrs.data(), (int) ptrs.size(), (int) channels[0].size());
}

WavData readWav (const juce::File& file)
{
    WavData result;
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    // An unreadable or missing file gives a result with no channels, so numChannels() is 0.
    if (reader == nullptr)
        return result;

    result.sampleRate = reader->sampleRate;
    result.bitsPerSample = (int) reader->bitsPerSample;
    const int n = (int) reader->lengthInSamples;
    juce::AudioBuffer<float> buffer ((int) reader->numChannels, n);
    reader->read (&buffer, 0, n, 0, true, true);
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        result.channels.emplace_back (buffer.getReadPointer (c), buffer.getReadPointer (c) + n);
    return result;
}

std::vector<float> impulse (int length, int position, float amplitude)
{
    std::vector<float> v ((size_t) length, 0.0f);
    if (position >= 0 && position < length)
        v[(size_t) position] = amplitude;
    return v;
}

std::vector<float> ramp (int length, float from, float to)
{
    std::vector<float> v ((size_t) length);
    for (int i = 0; i < length; ++i)
        v[(size_t) i] = length > 1 ? from + (to - from) * (float) i / (float) (length - 1) : from;
    return v;
}

std::vector<float> sine (int length, double frequency, double sampleRate, float amplitude)
{
    std::vector<float> v ((size_t) length);
    for (int i = 0; i < length; ++i)
        v[(size_t) i] = amplitude * (float) std::sin (2.0 * juce::MathConstants<double>::pi * frequency * i / sampleRate);
    return v;
}

bool waitFor (const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    // The condition is checked at least once and then polled about every 200 µs; failure comes
    // only after the deadline has passed.
    while (! condition())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::yield();
        std::this_thread::sleep_for (std::chrono::microseconds (200));
    }
    return true;
}

bool pumpUntil (const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (! condition())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        // Runs at most one pending message per pass and sleeps 1 ms only when none was waiting, so
        // a busy queue is drained without delay.
        if (! juce::detail::dispatchNextMessageOnSystemQueue (true))
            juce::Thread::sleep (1);
    }
    return true;
}

float peak (const float* data, int n)
{
    float p = 0.0f;
    for (int i = 0; i < n; ++i)
        p = std::max (p, std::abs (data[i]));
    return p;
}

double rms (const float* data, int n)
{
    // n <= 0 gives 0 instead of dividing by zero; the squares are summed in double.
    if (n <= 0)
        return 0.0;
    double s = 0.0;
    for (int i = 0; i < n; ++i)
        s += (double) data[i] * data[i];
    return std::sqrt (s / n);
}
} // namespace TestKit
