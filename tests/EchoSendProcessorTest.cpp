/*
 * Tests the echo send processor, a tape echo with three playback heads plus a reverb, whose output
 * is panned and added onto an existing stereo buffer. Helpers build a prepared processor and drive
 * it in 128-sample blocks through one fixed argument order. They then subtract the starting output
 * level, so that only what the processor added is checked. The tests cover echo timing, head masks
 * and crossfades, the delay glide, feedback bounds, reverb line lengths, the reset paths, channel
 * layouts, out-of-range arguments, the interpolated delay read, and that process allocates
 * nothing.
 */
#include "engine/EchoSendProcessor.h"
#include "TestKit.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using Corvane::EchoSendProcessor;

namespace
{
// Expected echo levels throughout are multiples of this. For example, an impulse on one of two
// send channels comes back at 0.5 × centreGain ≈ 0.354 per side.
constexpr float centreGain = 0.70710678f; // cos (pi / 4): either side at pan 0

// Default control set passed to every block: the echo at full volume and shortest rate, no
// feedback, filters at mid, the reverb silent and unity output gain. Each test changes only the
// fields it probes.
struct Controls
{
    float echoPan = 0.0f;
    float echoVol = 1.0f;
    float echoRate = 0.0f; // 50 ms
    float echoFeedback = 0.0f;
    float echoTreble = 0.5f;
    // 0 lies outside 1..6, so the processor falls back to head 1 alone (mask 1), as the
    // head-selection test checks.
    int echoHeadSelect = 0;
    float echoBass = 0.5f;
    float reverbPan = 0.0f;
    float reverbVol = 0.0f;
    float outputGain = 1.0f;
};

// The maximum block size of 128 matches the block size that render feeds. Tests that need an
// unprepared processor construct one directly.
std::unique_ptr<EchoSendProcessor> makePrepared (double sampleRate = 48000.0)
{
    auto p = std::make_unique<EchoSendProcessor>();
    p->prepare (sampleRate, 128);
    return p;
}

// Keeps the long positional argument list of process in one place, so every test passes the
// controls in the same order.
void processBlock (EchoSendProcessor& p, const juce::AudioBuffer<float>& send, juce::AudioBuffer<float>& out,
                   int n, const Controls& c)
{
    p.process (send, out, n, c.echoPan, c.echoVol, c.echoRate, c.echoFeedback, c.echoTreble, c.echoHeadSelect,
               c.echoBass, c.reverbPan, c.reverbVol, c.outputGain);
}

// Runs a mono signal (fed to both send channels) through the processor in 128-sample blocks and
// returns what was added to a stereo output that started as `initial` on both channels.
std::vector<std::vector<float>> render (EchoSendProcessor& p, const std::vector<float>& input, const Controls& c,
                                        float initial = 0.0f)
{
    const int n = (int) input.size();
    juce::AudioBuffer<float> send (2, n), out (2, n);
    for (int ch = 0; ch < 2; ++ch)
    {
        // With the same signal on both send channels, the processor's mix of them equals the
        // input. An impulse on only one channel of two is halved instead (see ChannelLayouts).
        send.copyFrom (ch, 0, input.data(), n);
        // Starting from a non-zero level shows that the processor adds to the output rather than
        // overwriting it. The level is taken off again when the result is built.
        juce::FloatVectorOperations::fill (out.getWritePointer (ch), initial, n);
    }

    // The last block may be shorter: 3000 samples give 23 full blocks and one of 56.
    for (int start = 0; start < n; start += 128)
    {
        const int len = std::min (128, n - start);
        // These buffers refer into send and out at offset start, so the processor writes straight
        // into out.
        juce::AudioBuffer<float> s (send.getArrayOfWritePointers(), 2, start, len);
        juce::AudioBuffer<float> o (out.getArrayOfWritePointers(), 2, start, len);
        processBlock (p, s, o, len, c);
    }

    std::vector<std::vector<float>> result (2, std::vector<float> ((size_t) n));
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < n; ++i)
            result[(size_t) ch][(size_t) i] = out.getSample (ch, i) - initial;
    return result;
}

// The fixed seed makes every run draw the same samples, uniform between -amplitude and amplitude.
std::vector<float> noise (int length, float amplitude, unsigned seed = 7)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> dist (-amplitude, amplitude);
    std::vector<float> v ((size_t) length);
    for (auto& x : v)
        x = dist (rng);
    return v;
}

// Sums signed values, so the interpolation taps around a fractional echo add back up to that
// echo's total weight.
float sumRange (const std::vector<float>& v, int from, int to) // [from, to)
{
    float s = 0.0f;
    for (int i = from; i < to; ++i)
        s += v[(size_t) i];
    return s;
}
} // namespace

// --- tape echo --------------------------------------------------------------------------------

struct SingleEchoCase
{
    double sampleRate;
    float echoRate;
    int delay;
};

// Parameterised by sample rate, rate control and the expected whole-sample delay.
class EchoSendSingleEcho : public ::testing::TestWithParam<SingleEchoCase>
{
};

TEST_P (EchoSendSingleEcho, ImpulseWithoutFeedbackGivesOneCleanEchoAddedToTheOutput)
{
    const auto param = GetParam();
    auto p = makePrepared (param.sampleRate);
    // The 600 extra samples after the echo leave room to show that no second repeat appears.
    const int length = param.delay + 600;

    Controls c;
    c.echoRate = param.echoRate;
    // Prints the channel and sample of the first mismatch.
    const auto out = render (*p, TestKit::impulse (length, 0), c, 0.25f);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < length; ++i)
        {
            // A whole-sample delay needs no interpolation spread, so a single sample carries the
            // whole echo.
            const float expected = i == param.delay ? centreGain : 0.0f;
            ASSERT_NEAR (out[(size_t) ch][(size_t) i], expected, 1.0e-6f) << "channel " << ch << " sample " << i;
        }
}

// Each delay is rate × time, for example 44100 × 0.2 s = 8820 samples at rate control 0.5.
INSTANTIATE_TEST_SUITE_P (Delays, EchoSendSingleEcho,
                          ::testing::Values (SingleEchoCase { 48000.0, 0.0f, 2400 },   // 50 ms
                                             SingleEchoCase { 48000.0, 1.0f, 38400 },  // 800 ms
                                             SingleEchoCase { 44100.0, 0.0f, 2205 },
                                             SingleEchoCase { 44100.0, 0.5f, 8820 }), // 200 ms
                          [] (const auto& info) { return std::to_string ((int) info.param.sampleRate) + "Hz_delay" + std::to_string (info.param.delay); });

TEST (EchoSendProcessor, HeadSelectionPlaysTheMeanOfTheChosenHeads)
{
    // head 1 at the full delay, head 2 at 0.667 of it, head 3 at 0.333 of it
    const double headDelay[3] = { 2400.0, 0.667 * 2400.0, 0.333 * 2400.0 };
    const int lead = 2000; // past the 30 ms head crossfade that follows the first block

    // Runs from -1 to 7 so that selections outside 1..6 are covered, which must fall back to head
    // 1.
    for (int select = -1; select <= 7; ++select)
    {
        SCOPED_TRACE (select);
        // count is the number of set bits, and each chosen head is heard at centreGain / count. A
        // mask with two bits set gives 0.354 per head.
        const int mask = EchoSendProcessor::headMaskFor (select);
        const int count = ((mask & 1) != 0) + ((mask & 2) != 0) + ((mask & 4) != 0);

        auto p = makePrepared();
        Controls c;
        c.echoHeadSelect = select;
        const auto out = render (*p, TestKit::impulse (lead + 2600, lead), c);
        // Only selections 1 to 6 are reported as their own mask; any other value reports 1.
        EXPECT_EQ (p->getHeadMask(), (select >= 1 && select <= 6) ? mask : 1);

        float total = 0.0f;
        for (int h = 0; h < 3; ++h)
        {
            // the cubic read spreads a fractional delay over four samples whose weights sum to 1
            const int at = lead + (int) headDelay[h];
            // Head 2 sits at 1600.8 samples, so its energy lies on four neighbouring samples. The
            // window from at - 3 to at + 5 holds them all.
            const float area = sumRange (out[0], at - 3, at + 5);
            const float expected = (mask & (1 << h)) != 0 ? centreGain / (float) count : 0.0f;
            EXPECT_NEAR (area, expected, 1.0e-5f) << "head " << h + 1;
            total += std::abs (area);
        }
        // The sum over the whole signal matches the sum of the head areas only when nothing sounds
        // anywhere else.
        EXPECT_NEAR (sumRange (out[0], 0, (int) out[0].size()), total, 1.0e-5f) << "sound outside the head positions";
    }
}

TEST (EchoSendProcessor, HeadChangeCrossfadesLinearlyOverThirtyMilliseconds)
{
    // A step fed at sample 0: at samples 2000..3600 head 3 (0.333 x 5513.75) already hears it,
    // heads 1 and 2 don't yet, so head 1 alone gives 0 and all three heads give 1/3.
    auto p = makePrepared();
    Controls c;
    c.echoRate = 0.3f;
    c.echoPan = -1.0f; // all of the echo on the left, gain 1
    const int change = 2000, length = 3600;
    // 30 ms at 48 kHz is 1440 samples.
    const int fade = (int) (48000.0 * 0.03);
    ASSERT_EQ (fade, 1440);

    const std::vector<float> ones ((size_t) change, 1.0f);
    // Head 1 alone is 5513.75 samples behind, so the first 2000 samples of output stay silent.
    const auto before = render (*p, ones, c);
    EXPECT_EQ (TestKit::peak (before[0].data(), change), 0.0f);

    c.echoHeadSelect = 6;
    const auto after = render (*p, std::vector<float> ((size_t) (length - change), 1.0f), c);
    for (int k = 0; k < length - change; ++k)
    {
        // r is the weight left on the old head set, falling linearly from 1 at k = 0 to 0 at k =
        // 1440. The old set gives 0 and the new set gives 1/3, so at k = 720 the output is 1/6.
        const float r = k < fade ? (float) (fade - k) / (float) fade : 0.0f;
        ASSERT_NEAR (after[0][(size_t) k], (1.0f / 3.0f) * (1.0f - r), 1.0e-6f) << "sample " << k;
        // A pan of -1 leaves the right channel at exactly zero.
        ASSERT_EQ (after[1][(size_t) k], 0.0f);
    }
}

TEST (EchoSendProcessor, DelayStartsAtItsTargetAndThenGlidesWithA200msTimeConstant)
{
    auto p = makePrepared();
    // A negative value means no target delay has been set yet.
    EXPECT_LT (p->getCurrentDelay(), 0.0f);

    Controls c;
    // The first block sets the delay to its target at once, without gliding.
    render (*p, std::vector<float> (1, 0.0f), c);
    EXPECT_FLOAT_EQ (p->getCurrentDelay(), 2400.0f);

    c.echoRate = 1.0f; // 38400 samples
    render (*p, std::vector<float> (9600, 0.0f), c); // 200 ms
    // After one time constant the remaining gap shrinks by e^-1: 38400 − 36000 × 0.368 ≈ 25156
    // samples. The tolerance is 0.2 % of the step, or 72 samples.
    const float expected = 38400.0f - (38400.0f - 2400.0f) * std::exp (-1.0f);
    EXPECT_NEAR (p->getCurrentDelay(), expected, 0.002f * 36000.0f);

    // After a reset the next block jumps to the new target again instead of gliding from 38400.
    p->reset();
    c.echoRate = 0.0f;
    render (*p, std::vector<float> (1, 0.0f), c);
    EXPECT_FLOAT_EQ (p->getCurrentDelay(), 2400.0f);
}

TEST (EchoSendProcessor, RepeatsAreFilteredOnTheWayBackToTheTape)
{
    auto p = makePrepared();
    Controls c;
    c.echoFeedback = 0.8f;
    const auto out = render (*p, TestKit::impulse (7000, 0, 0.5f), c);
    const auto& left = out[0];

    EXPECT_NEAR (left[2400], 0.5f * centreGain, 1.0e-6f); // the first repeat is clean
    // Nothing sounds between the first repeat and the second, which falls at two delays.
    EXPECT_EQ (TestKit::peak (left.data() + 2401, 4800 - 2401), 0.0f);
    const float second = TestKit::peak (left.data() + 4800, 2200);
    EXPECT_GT (second, 0.01f);
    // treble and bass cut spread and lower the second repeat
    EXPECT_LT (second, 0.8f * 0.5f * centreGain * 0.9f);
}

TEST (EchoSendProcessor, FeedbackAtOrAboveOneOnLoudNoiseStaysBounded)
{
    for (float feedback : { 1.0f, 50.0f })
    {
        SCOPED_TRACE (feedback);
        auto p = makePrepared();
        Controls c;
        c.echoFeedback = feedback;
        c.echoTreble = 1.0f;
        c.echoBass = 1.0f;
        c.echoHeadSelect = 6;
        c.reverbVol = 1.0f;
        // Noise at amplitude 2, with every head and the reverb on, drives the feedback path hard.
        const auto out = render (*p, noise (48000, 2.0f), c);
        for (const auto& ch : out)
        {
            for (float v : ch)
                ASSERT_TRUE (std::isfinite (v));
            // the saturator bounds what goes back on the tape to |x| + feedback / 1.2; a cubic read
            // overshoots by at most 1.25; the reverb adds a little
            EXPECT_LT (TestKit::peak (ch.data(), (int) ch.size()), (2.0f + feedback / 1.2f) * 1.25f * centreGain + 2.0f);
        }
    }
}

// --- spring reverb ----------------------------------------------------------------------------

struct LengthCase
{
    double sampleRate;
    std::array<int, 6> allpasses;
    std::array<int, 4> combs;
};

class EchoSendLineLengths : public ::testing::TestWithParam<LengthCase>
{
};

TEST_P (EchoSendLineLengths, ScaleWithTheRateAndHoldAtTheLineSize)
{
    const auto param = GetParam();
    auto p = makePrepared (param.sampleRate);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ (p->getAllpassLength (i), param.allpasses[(size_t) i]) << "allpass " << i;
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ (p->getCombLength (i), param.combs[(size_t) i]) << "comb " << i;
}

// The 48 kHz lengths are the 44100 Hz ones scaled and rounded, for example 1321 × 48000/44100 ≈
// 1437.8, giving 1438. At 88.2 kHz and above, the longer lines stop at 511 and 2047.
INSTANTIATE_TEST_SUITE_P (Rates, EchoSendLineLengths,
                          ::testing::Values (LengthCase { 44100.0, { 142, 107, 379, 277, 53, 79 }, { 1321, 1559, 1747, 1993 } },
                                             LengthCase { 48000.0, { 155, 116, 413, 301, 58, 86 }, { 1438, 1697, 1901, 2047 } },
                                             LengthCase { 88200.0, { 284, 214, 511, 511, 106, 158 }, { 2047, 2047, 2047, 2047 } },
                                             LengthCase { 96000.0, { 309, 233, 511, 511, 115, 172 }, { 2047, 2047, 2047, 2047 } },
                                             // not a usable rate: taken as 44100
                                             LengthCase { 0.0, { 142, 107, 379, 277, 53, 79 }, { 1321, 1559, 1747, 1993 } }),
                          [] (const auto& info) { return std::to_string ((int) info.param.sampleRate) + "Hz"; });

TEST (EchoSendProcessor, ReverbSoundsFromTheShortestCombOnAndPansLikeTheEcho)
{
    auto p = makePrepared();
    Controls c;
    c.echoVol = 0.0f;
    c.reverbVol = 1.0f;
    c.reverbPan = 1.0f; // all right
    const auto out = render (*p, TestKit::impulse (3000, 0), c);

    // The shortest comb at 48 kHz is 1438 samples long, so nothing reaches the output before that
    // sample.
    EXPECT_EQ (TestKit::peak (out[1].data(), 1438), 0.0f);
    EXPECT_NE (out[1][1438], 0.0f);
    EXPECT_GT (TestKit::rms (out[1].data() + 1438, 1500), 1.0e-4);
    EXPECT_LT (TestKit::peak (out[0].data(), 3000), 1.0e-7f); // cos (pi / 2) in single precision
}

TEST (EchoSendProcessor, SilentReverbKeepsRunning)
{
    auto p = makePrepared();
    Controls c;
    c.echoVol = 0.0f;
    // With both volumes at zero the output is exactly silent, yet the reverb is still fed.
    const auto quiet = render (*p, noise (1000, 0.5f), c);
    EXPECT_EQ (TestKit::peak (quiet[0].data(), 1000), 0.0f);
    EXPECT_EQ (TestKit::peak (quiet[1].data(), 1000), 0.0f);

    c.reverbVol = 1.0f;
    // Zero input here, so any sound in the tail comes from what the reverb took in while muted.
    const auto tail = render (*p, std::vector<float> (2000, 0.0f), c);
    EXPECT_GT (TestKit::rms (tail[0].data(), 2000), 1.0e-4);
}

// --- reset ------------------------------------------------------------------------------------

TEST (EchoSendProcessor, ResetLeavesExactSilenceEitherDirectlyOrAtTheNextBlock)
{
    // none shows that a tail survives without any reset, direct resets between blocks, and
    // requested defers the reset to the next process call.
    enum class Mode { none, direct, requested };
    for (auto mode : { Mode::none, Mode::direct, Mode::requested })
    {
        SCOPED_TRACE ((int) mode);
        auto p = makePrepared();
        Controls c;
        c.echoFeedback = 0.9f;
        c.reverbVol = 1.0f;
        c.echoHeadSelect = 3;
        render (*p, noise (3000, 0.8f), c);

        if (mode == Mode::direct)
            p->reset();
        if (mode == Mode::requested)
        {
            const float delayBefore = p->getCurrentDelay();
            p->requestReset();
            EXPECT_EQ (p->getCurrentDelay(), delayBefore); // nothing happens until the next block
        }

        const auto out = render (*p, std::vector<float> (6000, 0.0f), c);
        const float loudest = std::max (TestKit::peak (out[0].data(), 6000), TestKit::peak (out[1].data(), 6000));
        if (mode == Mode::none)
            EXPECT_GT (loudest, 0.01f);
        else
            EXPECT_EQ (loudest, 0.0f);
    }
}

// A second thread keeps requesting resets while this thread processes 300 blocks. Each block must
// stay finite, and a final request must still silence everything.
TEST (EchoSendProcessor, ResetRequestsFromAnotherThreadWhileProcessing)
{
    auto p = makePrepared();
    Controls c;
    c.echoFeedback = 0.9f;
    c.reverbVol = 1.0f;
    juce::AudioBuffer<float> send (2, 128), out (2, 128);
    const auto input = noise (128, 0.5f);
    send.copyFrom (0, 0, input.data(), 128);
    send.copyFrom (1, 0, input.data(), 128);

    std::atomic<bool> done { false };
    std::thread requester ([&]
    {
        while (! done.load())
        {
            p->requestReset();
            std::this_thread::yield();
        }
    });
    for (int block = 0; block < 300; ++block)
    {
        out.clear();
        processBlock (*p, send, out, 128, c);
        ASSERT_TRUE (std::isfinite (TestKit::peak (out.getReadPointer (0), 128)));
    }
    done = true;
    requester.join();

    p->requestReset();
    send.clear();
    out.clear();
    processBlock (*p, send, out, 128, c);
    // With a silent send, the output is exactly zero after the requested reset.
    EXPECT_EQ (out.getMagnitude (0, 128), 0.0f);
}

// --- buffers and odd arguments ----------------------------------------------------------------

TEST (EchoSendProcessor, ChannelLayouts)
{
    struct Case { int sendChannels, outChannels; float left, right; };
    const Case cases[] = {
        { 2, 2, 0.5f * centreGain, 0.5f * centreGain }, // the impulse is on send channel 0 only
        { 1, 2, centreGain, centreGain },               // one send channel feeds both sides
        { 0, 2, 0.0f, 0.0f },                           // no send channel: silence
        { 2, 1, 2.0f * 0.5f * centreGain, 0.0f },       // one output channel takes both sides
        { 2, 3, 0.5f * centreGain, 0.5f * centreGain }, // a third channel is left alone
        { 2, 0, 0.0f, 0.0f },
    };
    // The output channels start at 3, so adding is told apart from overwriting.
    const int length = 2600, fill = 3;

    for (const auto& k : cases)
    {
        SCOPED_TRACE (testing::Message() << k.sendChannels << " -> " << k.outChannels);
        auto p = makePrepared();
        juce::AudioBuffer<float> send (k.sendChannels, length), out (k.outChannels, length);
        send.clear();
        if (k.sendChannels > 0)
            send.setSample (0, 0, 1.0f);
        for (int ch = 0; ch < k.outChannels; ++ch)
            juce::FloatVectorOperations::fill (out.getWritePointer (ch), (float) fill, length);

        processBlock (*p, send, out, length, Controls());
        // The delay target is taken even when there is no send channel or no output channel.
        EXPECT_FLOAT_EQ (p->getCurrentDelay(), 2400.0f);

        // The third entry expects an extra output channel to receive nothing.
        const float expected[3] = { k.left, k.right, 0.0f };
        for (int ch = 0; ch < k.outChannels; ++ch)
            for (int i = 0; i < length; ++i)
                ASSERT_NEAR (out.getSample (ch, i) - (float) fill, i == 2400 ? expected[ch] : 0.0f, 1.0e-6f)
                    << "channel " << ch << " sample " << i;
    }
}

TEST (EchoSendProcessor, OddArgumentsAreAbsorbed)
{
    juce::AudioBuffer<float> send (2, 64), out (2, 100);
    send.clear();
    send.setSample (0, 0, 1.0f);
    out.clear();

    // never prepared: nothing happens
    auto unprepared = std::make_unique<EchoSendProcessor>();
    EXPECT_FALSE (unprepared->isPrepared());
    processBlock (*unprepared, send, out, 64, Controls());
    EXPECT_EQ (out.getMagnitude (0, 100), 0.0f);

    auto p = makePrepared();
    Controls c;
    c.echoRate = -5.0f; // shortest delay: one sample
    // The sample count 10000 exceeds both buffers (64 and 100 samples) and -3 is negative; neither
    // may break the processor.
    processBlock (*p, send, out, 10000, c); // more than either buffer holds
    processBlock (*p, send, out, -3, c);
    EXPECT_FLOAT_EQ (p->getCurrentDelay(), 1.0f);

    // controls that would poison the state: the output stays finite
    Controls bad;
    bad.echoRate = std::nanf ("");
    bad.echoFeedback = std::numeric_limits<float>::infinity();
    bad.echoTreble = std::nanf ("");
    bad.echoBass = std::nanf ("");
    bad.echoPan = 7.0f; // acts as 1
    // 99 lies outside 1..6, so head 1 is used.
    bad.echoHeadSelect = 99;
    out.clear();
    processBlock (*p, send, out, 64, bad);
    EXPECT_EQ (p->getHeadMask(), 1);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 100; ++i)
            ASSERT_TRUE (std::isfinite (out.getSample (ch, i)));

    Controls c2;
    c2.echoRate = 1.0f;
    // at a rate where 800 ms does not fit on the tape the delay holds at the tape's limit
    auto fast = makePrepared (384000.0);
    processBlock (*fast, send, out, 1, c2);
    EXPECT_FLOAT_EQ (fast->getCurrentDelay(), (float) EchoSendProcessor::maxDelaySamples);
}

TEST (EchoSendProcessor, ReadDelayInterpolatesAndWraps)
{
    // Each ring value equals its index, so a straight line makes the expected reads easy to work
    // out.
    const float ring[8] = { 0, 1, 2, 3, 4, 5, 6, 7 };
    struct Case { int writePos; float delay; float expected; };
    // The read position is writePos − delay, taken modulo 8: for example 6 − 2.25 = 3.75 and 6 −
    // 10 ≡ 4. A delay of -1 at writePos 3 reads position 4.
    const Case cases[] = {
        { 6, 2.0f, 4.0f },   // whole samples are read exactly
        { 6, 2.25f, 3.75f }, // a straight line is reproduced between samples
        { 1, 2.5f, 7.0f },   // positions before 0 wrap to the end: a=0, b=7, c=6, e=5
        { 6, 10.0f, 4.0f },  // a delay longer than the ring wraps
        { 3, -1.0f, 4.0f },
    };
    auto p = std::make_unique<EchoSendProcessor>();
    for (const auto& k : cases)
        EXPECT_NEAR (p->readDelay (ring, 8, k.writePos, k.delay), k.expected, 1.0e-6f)
            << "writePos " << k.writePos << " delay " << k.delay;
    // A ring of length zero reads as 0.
    EXPECT_EQ (p->readDelay (ring, 0, 0, 1.0f), 0.0f);
}

TEST (EchoSendProcessor, ProcessAllocatesNothing)
{
    auto p = makePrepared();
    Controls c;
    c.reverbVol = 1.0f;
    c.echoFeedback = 0.5f;
    juce::AudioBuffer<float> send (2, 128), out (2, 128);
    send.clear();
    send.setSample (0, 0, 1.0f);
    out.clear();
    // This first block runs before counting starts; only the eight blocks after it are counted.
    processBlock (*p, send, out, 128, c);

    TestKit::AllocationCounter counter;
    counter.start();
    for (int block = 0; block < 8; ++block)
    {
        // Cycles head selections 0 to 6 and raises the rate each block, so crossfades, glides and
        // a requested reset all happen inside the counted blocks.
        c.echoHeadSelect = block % 7;
        c.echoRate = 0.1f * (float) block;
        if (block == 4)
            p->requestReset();
        processBlock (*p, send, out, 128, c);
    }
    EXPECT_EQ (counter.stop(), 0);
}
