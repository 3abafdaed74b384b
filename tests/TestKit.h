#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <vector>

#if JUCE_LINUX || JUCE_BSD
 #include <sys/resource.h>
#endif

namespace TestKit
{
// A fresh temporary folder that HOME and the XDG folders point at while a test runs, so that no
// test touches a real user's documents, settings or caches. Removed again afterwards.
class TempHomeTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Puts the variable back as it is now (or unset) when the test ends.
    void saveEnv (const char* name);

    juce::File home;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> savedEnv;
};

#if JUCE_LINUX || JUCE_BSD
// A full disk, made by a file-size limit on this process while the object lives: writes past it
// fail (SIGXFSZ is ignored meanwhile, so such a write answers an error instead of ending the
// process).
struct FileSizeLimit
{
    explicit FileSizeLimit (rlim_t bytes)
    {
        getrlimit (RLIMIT_FSIZE, &old);
        oldHandler = std::signal (SIGXFSZ, SIG_IGN);
        rlimit small = old;
        small.rlim_cur = bytes;
        ok = setrlimit (RLIMIT_FSIZE, &small) == 0;
    }

    ~FileSizeLimit()
    {
        setrlimit (RLIMIT_FSIZE, &old);
        std::signal (SIGXFSZ, oldHandler);
    }

    FileSizeLimit (const FileSizeLimit&) = delete;
    FileSizeLimit& operator= (const FileSizeLimit&) = delete;

    rlimit old {};
    void (*oldHandler) (int) = nullptr;
    bool ok = false;
};

// A disk of its own, so small that recording fills it: a tmpfs of the given size mounted on the
// folder (made when missing) while the object lives. Mounting needs the right to (root, as CI
// runs); ok tells whether it was given.
struct SmallDisk
{
    SmallDisk (const juce::File& folder, juce::int64 bytes);
    ~SmallDisk();

    SmallDisk (const SmallDisk&) = delete;
    SmallDisk& operator= (const SmallDisk&) = delete;

    juce::File folder;
    bool ok = false;
    juce::String problem; // why it could not be mounted
};
#endif

struct WavData
{
    double sampleRate = 0;
    int bitsPerSample = 0;
    std::vector<std::vector<float>> channels;

    int numChannels() const { return (int) channels.size(); }
    int64_t numSamples() const { return channels.empty() ? 0 : (int64_t) channels[0].size(); }
};

// Writes the given channels (all of one length) as a PCM WAV file, replacing any existing file.
bool writeWav (const juce::File& file, const std::vector<std::vector<float>>& channels,
               double sampleRate = 48000.0, int bitsPerSample = 24);

// Reads a whole audio file; an empty result (no channels) when it can't be read.
WavData readWav (const juce::File& file);

// Small generated signals.
std::vector<float> impulse (int length, int position, float amplitude = 1.0f);
std::vector<float> ramp (int length, float from = -1.0f, float to = 1.0f);
std::vector<float> sine (int length, double frequency, double sampleRate, float amplitude = 0.5f);

// One step of a 24-bit PCM sample, the tolerance for a round trip through a 24-bit file.
constexpr float step24 = 1.0f / 8388608.0f;

// Counts heap allocations made on the calling thread between start and stop.
struct AllocationCounter
{
    void start();
    long stop(); // returns the number of allocations since start
};

// Polls a condition until it holds or the time-out passes; true when it held.
bool waitFor (const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds (10));

// Turns the message loop by hand (the tests' thread is the message thread) until the condition
// holds or the time-out passes; true when it held.
bool pumpUntil (const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds (10));

// Plain peak and RMS measures.
float peak (const float* data, int n);
double rms (const float* data, int n);
} // namespace TestKit
