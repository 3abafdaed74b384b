#include "TestKit.h"
#include "engine/SampleRateConverter.h"

#include <cmath>

using Corvane::SampleRateConverter;

namespace
{
// A tone of the given frequency, as the ideal value at every sample of the rate.
double toneAt (double frequency, double rate, int64_t n, double amplitude)
{
    return amplitude * std::sin (juce::MathConstants<double>::twoPi * frequency * (double) n / rate);
}
} // namespace

class SampleRateConverterTest : public TestKit::TempHomeTest
{
};

// The result plays at the source's speed: as long in seconds, a click at the same time, a tone at
// its own frequency, phase and level; and when the rate goes down, what lies above the new Nyquist
// frequency is gone instead of folding back into the audible band.
TEST_F (SampleRateConverterTest, KeepsTimeAndPitchAndLeavesNoAliases)
{
    struct Case
    {
        double from, to;
        double aliasTone; // above the new Nyquist frequency; 0 when the rate goes up
    };
    const Case cases[] = {
        { 44100.0, 48000.0, 0.0 },
        { 22050.0, 48000.0, 0.0 },
        { 48000.0, 44100.0, 23000.0 },
        { 96000.0, 48000.0, 33000.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.from) + " -> " + juce::String (c.to));
        // 0.1 s: a click at 0.04 s, a 1 kHz tone and, going down, a tone the new rate can't hold.
        const int frames = (int) (c.from / 10);
        const int clickAt = (int) (c.from * 0.04);
        std::vector<std::vector<float>> channels { TestKit::impulse (frames, clickAt, 0.9f),
                                                   TestKit::sine (frames, 1000.0, c.from, 0.5f) };
        if (c.aliasTone > 0)
            channels.push_back (TestKit::sine (frames, c.aliasTone, c.from, 0.5f));

        const auto source = home.getChildFile ("source.wav");
        const auto target = home.getChildFile ("target.wav");
        target.deleteFile();
        ASSERT_TRUE (TestKit::writeWav (source, channels, c.from, 24));

        juce::String problem;
        ASSERT_TRUE (SampleRateConverter::convertFile (source, target, c.to, problem)) << problem;
        EXPECT_TRUE (problem.isEmpty());

        const auto result = TestKit::readWav (target);
        EXPECT_EQ (result.sampleRate, c.to);
        EXPECT_EQ (result.bitsPerSample, 24);
        ASSERT_EQ (result.numChannels(), (int) channels.size());
        const auto length = (int) (c.to / 10);
        ASSERT_EQ (result.numSamples(), length);

        const auto& click = result.channels[0];
        const auto loudest = std::max_element (click.begin(), click.end(), [] (float a, float b) {
            return std::abs (a) < std::abs (b);
        });
        EXPECT_EQ (loudest - click.begin(), (int) (c.to * 0.04));

        // Away from the ends, where the filters see the file start and stop.
        const int from = (int) (c.to * 0.01), to = length - from;
        double toneError = 0.0, aliasRms = 0.0;
        for (int n = from; n < to; ++n)
        {
            toneError = std::max (toneError, std::abs (result.channels[1][(size_t) n] - toneAt (1000.0, c.to, n, 0.5)));
            if (c.aliasTone > 0)
                aliasRms += (double) result.channels[2][(size_t) n] * result.channels[2][(size_t) n];
        }
        EXPECT_LT (toneError, 2.0e-5); // within 0.0004 dB and 0.001 degrees
        if (c.aliasTone > 0)
        {
            EXPECT_LT (std::sqrt (aliasRms / (to - from)), 1.0e-5); // at least 94 dB down
        }
    }
}

TEST_F (SampleRateConverterTest, AFailureLeavesNoTarget)
{
    const auto source = home.getChildFile ("source.wav");
    ASSERT_TRUE (TestKit::writeWav (source, { TestKit::sine (44100, 440.0, 44100.0) }, 44100.0));
    const auto taken = home.getChildFile ("taken.wav");
    ASSERT_TRUE (taken.replaceWithText ("x"));
    const auto empty = home.getChildFile ("empty.wav");
    ASSERT_TRUE (TestKit::writeWav (empty, { std::vector<float>() }, 44100.0));

    juce::String problem;
    EXPECT_FALSE (SampleRateConverter::convertFile (source, taken, 48000.0, problem));
    EXPECT_EQ (taken.loadFileAsString(), "x");

    const auto target = home.getChildFile ("target.wav");
    EXPECT_FALSE (SampleRateConverter::convertFile (empty, target, 48000.0, problem));
    EXPECT_EQ (problem, "it holds no audio");
    EXPECT_FALSE (target.exists());

#if JUCE_LINUX || JUCE_BSD
    {
        const TestKit::FileSizeLimit limit (16384);
        ASSERT_TRUE (limit.ok);
        EXPECT_FALSE (SampleRateConverter::convertFile (source, target, 48000.0, problem));
    }
    EXPECT_TRUE (problem.startsWith ("the converted copy could not be written")) << problem;
    EXPECT_FALSE (target.exists());
#endif
}

