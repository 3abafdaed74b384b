#include "engine/SampleRateConverter.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <iterator>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

// The conversion of an imported file to another rate against sox's very-high-quality resampler
// (`sox in.wav -b 24 out.wav rate -v 48000`) on the same file in the same run: three minutes of mono
// 44.1 kHz 24-bit audio to 48 kHz. Both run on one core: the benchmark's thread is pinned to the
// core it runs on (to the one given when started under taskset -c N) and sox, started from that
// thread, inherits it. Reported per conversion in seconds, wall clock and CPU; "ratio" is the
// program's wall time over sox's, "cpu_ratio" the same for CPU time (which other work on the core
// does not inflate). Skipped when sox is not installed.
namespace
{
constexpr double sourceRate = 44100.0;
constexpr double targetRate = 48000.0;
constexpr int sourceSeconds = 180;

juce::File findOnPath (const juce::String& name)
{
    if (const char* path = std::getenv ("PATH"))
        for (const auto& folder : juce::StringArray::fromTokens (path, ":", {}))
            if (const auto candidate = juce::File::getCurrentWorkingDirectory().getChildFile (folder).getChildFile (name);
                folder.isNotEmpty() && candidate.existsAsFile() && candidate.hasReadAccess())
                return candidate;
    return {};
}

// Music-like test audio: a few partials whose levels drift, over quiet noise.
bool writeSource (const juce::File& file)
{
    auto stream = file.createOutputStream();
    if (stream == nullptr)
        return false;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        juce::WavAudioFormat().createWriterFor (stream.get(), sourceRate, 1, 24, {}, 0));
    if (writer == nullptr)
        return false;
    stream.release();

    juce::Random random (34);
    juce::AudioBuffer<float> block (1, 44100);
    const double partials[] = { 110.0, 331.0, 997.0, 3150.0, 9800.0, 17200.0 };
    for (juce::int64 start = 0; start < (juce::int64) (sourceSeconds * sourceRate); start += block.getNumSamples())
    {
        auto* samples = block.getWritePointer (0);
        for (int i = 0; i < block.getNumSamples(); ++i)
        {
            const double t = (double) (start + i) / sourceRate;
            double x = 0.02 * (random.nextDouble() - 0.5);
            for (size_t p = 0; p < std::size (partials); ++p)
                x += 0.1 * (0.6 + 0.4 * std::sin (0.3 * t + (double) p)) * std::sin (juce::MathConstants<double>::twoPi * partials[p] * t);
            samples[i] = (float) x;
        }
        if (! writer->writeFromAudioSampleBuffer (block, 0, block.getNumSamples()))
            return false;
    }
    return true;
}

double threadCpuSeconds()
{
    timespec now {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &now);
    return (double) now.tv_sec + (double) now.tv_nsec * 1.0e-9;
}

// CPU time of the child processes that have ended and been waited for.
double childrenCpuSeconds()
{
    rusage usage {};
    getrusage (RUSAGE_CHILDREN, &usage);
    const auto seconds = [] (const timeval& t) { return (double) t.tv_sec + (double) t.tv_usec * 1.0e-6; };
    return seconds (usage.ru_utime) + seconds (usage.ru_stime);
}

double wallSeconds()
{
    return std::chrono::duration<double> (std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Pins the calling thread to the core it runs on, and gives it back its cores when it goes.
struct OneCore
{
    OneCore()
    {
        if (pthread_getaffinity_np (pthread_self(), sizeof (previous), &previous) != 0)
            return;
        const int core = sched_getcpu();
        if (core < 0)
            return;
        cpu_set_t one;
        CPU_ZERO (&one);
        CPU_SET (core, &one);
        pinned = pthread_setaffinity_np (pthread_self(), sizeof (one), &one) == 0;
    }

    ~OneCore()
    {
        if (pinned)
            pthread_setaffinity_np (pthread_self(), sizeof (previous), &previous);
    }

    cpu_set_t previous {};
    bool pinned = false;
};

void importConversionAgainstSox (benchmark::State& state)
{
    const auto sox = findOnPath ("sox");
    if (sox == juce::File())
    {
        state.SkipWithError ("sox is not installed");
        return;
    }

    const auto folder = juce::File::createTempFile ("lumbrel-bench-resample");
    if (! folder.createDirectory())
    {
        state.SkipWithError ("could not make a temporary folder");
        return;
    }
    const auto source = folder.getChildFile ("source.wav");
    const auto converted = folder.getChildFile ("converted.wav");
    const auto bySox = folder.getChildFile ("sox.wav");

    if (! writeSource (source))
    {
        folder.deleteRecursively();
        state.SkipWithError ("could not write the source file");
        return;
    }

    const OneCore oneCore;
    double programWall = 0.0, programCpu = 0.0, soxWall = 0.0, soxCpu = 0.0;
    for (auto _ : state)
    {
        converted.deleteFile();
        bySox.deleteFile();

        juce::String problem;
        const double wallStart = wallSeconds(), cpuStart = threadCpuSeconds();
        const bool ok = Corvane::SampleRateConverter::convertFile (source, converted, targetRate, problem,
                                                                   [] (double) { return true; });
        const double wall = wallSeconds() - wallStart, cpu = threadCpuSeconds() - cpuStart;
        if (! ok)
        {
            state.SkipWithError (("the conversion failed: " + problem).toRawUTF8());
            break;
        }
        state.SetIterationTime (wall);
        programWall += wall;
        programCpu += cpu;

        const double soxWallStart = wallSeconds(), soxCpuStart = childrenCpuSeconds();
        juce::ChildProcess process;
        const bool started = process.start (juce::StringArray { sox.getFullPathName(), source.getFullPathName(), "-b",
                                                                "24", bySox.getFullPathName(), "rate", "-v",
                                                                juce::String ((int) targetRate) },
                                            0);
        const bool finished = started && process.waitForProcessToFinish (600000);
        const bool soxOk = finished && process.getExitCode() == 0 && bySox.existsAsFile();
        soxWall += wallSeconds() - soxWallStart;
        soxCpu += childrenCpuSeconds() - soxCpuStart;
        if (! soxOk)
        {
            state.SkipWithError ("sox failed");
            break;
        }
    }

    if (state.iterations() > 0 && soxWall > 0.0 && soxCpu > 0.0)
    {
        const auto runs = (double) state.iterations();
        state.counters["program_s"] = programWall / runs;
        state.counters["program_cpu_s"] = programCpu / runs;
        state.counters["sox_s"] = soxWall / runs;
        state.counters["sox_cpu_s"] = soxCpu / runs;
        state.counters["ratio"] = programWall / soxWall;
        state.counters["cpu_ratio"] = programCpu / soxCpu;
        state.counters["pinned"] = oneCore.pinned ? 1.0 : 0.0;
    }
    folder.deleteRecursively();
}
} // namespace

BENCHMARK (importConversionAgainstSox)->Unit (benchmark::kSecond)->UseManualTime()->Iterations (3);
