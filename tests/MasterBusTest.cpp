/*
 * Unit tests of MasterBus, each building its own bus, running test signals through it and checking
 * the result as bit-identity, exact zero, tail RMS ratios in dB, or the sample index of an
 * impulse's peak. Most tests feed whole buffers through processInBlocks, which calls process on
 * in-place views of device size, while a few drive processLowEnd or processAGC alone to isolate
 * one stage. Calls run in a fixed order: seedRandom before the first processed block, prepare
 * before processing, applySettings after prepare, and reset followed by a new seed when a run must
 * repeat.
 */
#include "TestKit.h"
#include "engine/MasterBus.h"

#include <cmath>
#include <cstring>
#include <functional>

using Corvane::MasterBus;

namespace
{
// Every prepare uses this rate and block size, so 4096 samples go through in 32 calls of 128.
constexpr double rate = 48000.0;
constexpr int blockSize = 128;

// Test comments state that a -90 dB floor adds no hiss, which lets silent input stay at exactly
// zero and level ratios stay exact.
MasterBus::Settings quietSettings()
{
    MasterBus::Settings s;
    s.noiseFloorDb = -90.0f; // no hiss, so signal paths can be measured exactly
    return s;
}

// Builds a buffer whose channels hold the given signals (missing ones silent).
juce::AudioBuffer<float> makeBuffer (int numChannels, int numSamples, const std::vector<std::vector<float>>& signals = {})
{
    // The buffer is cleared first so that channels without a signal, or with an empty vector, stay
    // silent; each non-empty signal must hold at least numSamples values, since copyFrom reads
    // that many.
    juce::AudioBuffer<float> buffer (numChannels, numSamples);
    buffer.clear();
    for (int ch = 0; ch < numChannels && ch < (int) signals.size(); ++ch)
        if (! signals[(size_t) ch].empty())
            buffer.copyFrom (ch, 0, signals[(size_t) ch].data(), numSamples);
    return buffer;
}

// Runs a whole buffer through the bus in device-sized blocks.
void processInBlocks (MasterBus& bus, juce::AudioBuffer<float>& buffer, int block = blockSize)
{
    // Each view refers to the buffer's own memory, so the bus works in place; the last block is
    // shorter, e.g. 300 samples with block 128 give calls of 128, 128 and 44.
    for (int start = 0; start < buffer.getNumSamples(); start += block)
    {
        const int n = juce::jmin (block, buffer.getNumSamples() - start);
        juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), start, n);
        bus.process (view);
    }
}

// Measures only the last tailLength samples so that filter and gain settling at the start is left
// out; tailLength must not exceed the buffer length.
double tailRms (const juce::AudioBuffer<float>& buffer, int channel, int tailLength)
{
    const int n = buffer.getNumSamples();
    return TestKit::rms (buffer.getReadPointer (channel) + (n - tailLength), tailLength);
}

bool allFinite (const juce::AudioBuffer<float>& buffer)
{
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            if (! std::isfinite (buffer.getSample (ch, i)))
                return false;
    return true;
}

// memcmp compares bits, so a NaN in the same place in both buffers counts as identical, which a
// float == comparison would not.
bool identical (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return false;
    for (int ch = 0; ch < a.getNumChannels(); ++ch)
        if (std::memcmp (a.getReadPointer (ch), b.getReadPointer (ch), sizeof (float) * (size_t) a.getNumSamples()) != 0)
            return false;
    return true;
}

// Ties keep the earlier index, and n of 0 or 1 gives 0; the first sample is read even when n is 0.
int peakIndex (const float* data, int n)
{
    int best = 0;
    for (int i = 1; i < n; ++i)
        if (std::abs (data[i]) > std::abs (data[best]))
            best = i;
    return best;
}

// A ratio of 0.5 gives about -6.02 dB and 2.0 about +6.02 dB; a zero ratio gives minus infinity.
double toDb (double ratio) { return 20.0 * std::log10 (ratio); }
} // namespace

// Without prepare, process must not touch the block at all, so even a NaN at sample 5 of the left
// channel survives bit for bit.
TEST (MasterBus, UnpreparedBusLeavesBlocksBitIdentical)
{
    MasterBus bus;
    auto buffer = makeBuffer (2, 256, { TestKit::ramp (256), TestKit::sine (256, 1000.0, rate, 0.9f) });
    buffer.setSample (0, 5, std::numeric_limits<float>::quiet_NaN());
    juce::AudioBuffer<float> original (buffer);

    bus.applySettings (MasterBus::Settings {}); // only stores the record before prepare
    bus.process (buffer);

    EXPECT_TRUE (identical (buffer, original));
}

// Mono and stereo are both checked so that no channel count brings in hiss or a DC offset.
TEST (MasterBus, SilenceWithoutHissStaysExactlyZero)
{
    for (int channels : { 1, 2 })
    {
        MasterBus bus;
        bus.prepare (rate, blockSize, channels, quietSettings());
        auto buffer = makeBuffer (channels, 4096);
        processInBlocks (bus, buffer);

        for (int ch = 0; ch < channels; ++ch)
            EXPECT_EQ (buffer.getMagnitude (ch, 0, buffer.getNumSamples()), 0.0f) << channels << " channels";
    }
}

TEST (MasterBus, SilenceCarriesPinkHissOnFirstTwoChannelsOnly)
{
    // Reference level: the same pink filter fed by uniform white noise, times 0.11 x g(-72 dB).
    float pink[6] = {};
    // The reference uses its own generator, so only its level is compared with the bus, not its
    // samples; 10^(-72/20) is about 2.51e-4.
    juce::Random white (12345);
    std::vector<float> reference (48000);
    for (auto& v : reference)
    {
        const float w = 2.0f * white.nextFloat() - 1.0f;
        pink[0] = 0.99886f * pink[0] + 0.0555179f * w;
        pink[1] = 0.99332f * pink[1] + 0.0750759f * w;
        pink[2] = 0.969f * pink[2] + 0.153852f * w;
        pink[3] = 0.8665f * pink[3] + 0.3104856f * w;
        pink[4] = 0.55f * pink[4] + 0.5329522f * w;
        pink[5] = -0.7616f * pink[5] - 0.016898f * w;
        v = (pink[0] + pink[1] + pink[2] + pink[3] + pink[4] + pink[5] + 0.5362f * w) * 0.11f
            * std::pow (10.0f, -72.0f / 20.0f);
    }
    // The RMS of the second half avoids the pink filter's slow start-up, matching the 24000-sample
    // tail measured from the bus.
    const double expected = TestKit::rms (reference.data() + 24000, 24000);

    for (int channels : { 1, 2, 3 })
    {
        MasterBus bus;
        // A fixed seed before prepare keeps the hiss the same on every run, so the 15 % tolerance
        // on its level holds every time.
        bus.seedRandom (7);
        bus.prepare (rate, blockSize, channels, MasterBus::Settings {});
        auto buffer = makeBuffer (channels, 48000);
        processInBlocks (bus, buffer);

        for (int ch = 0; ch < channels; ++ch)
        {
            const double level = tailRms (buffer, ch, 24000);
            if (ch < 2)
                EXPECT_NEAR (level / expected, 1.0, 0.15) << "channel " << ch << " of " << channels;
            else
                EXPECT_EQ (level, 0.0) << "channel " << ch << " of " << channels;
        }

        // Two identical channels would mean one noise source copied to both.
        if (channels >= 2) // the two hiss sources are independent
        {
            EXPECT_FALSE (std::memcmp (buffer.getReadPointer (0), buffer.getReadPointer (1), sizeof (float) * 48000) == 0);
        }
    }
}

TEST (MasterBus, WowDelaysByTwoToFiveSamplesAndNotAtAllWithoutDepth)
{
    struct Case { float wow, flutter; int minDelay, maxDelay; };
    // Cases are wow only, neither, and flutter only; with no depth the impulse must come out at
    // exactly its input position.
    const Case cases[] = { { 1.5f, 0.0f, 2, 5 }, { 0.0f, 0.0f, 0, 0 }, { 0.0f, 1.0f, 2, 5 } };
    constexpr int at = 1000;

    for (const auto& c : cases)
    {
        for (int repeat = 0; repeat < 4; ++repeat) // different points of the modulation
        {
            auto s = quietSettings();
            s.wowDepth = c.wow;
            s.flutterDepth = c.flutter;

            MasterBus bus;
            bus.seedRandom (repeat);
            bus.prepare (rate, blockSize, 2, s);
            // Each repeat moves the impulse by 3001 samples and changes the seed, giving positions
            // 1000, 4001, 7002 and 10003, so the delay is sampled at four points of the
            // modulation.
            const int position = at + repeat * 3001;
            auto buffer = makeBuffer (2, position + 512, { TestKit::impulse (position + 512, position, 0.5f),
                                                           TestKit::impulse (position + 512, position, 0.5f) });
            processInBlocks (bus, buffer);

            for (int ch = 0; ch < 2; ++ch)
            {
                // A delay here is the peak's distance from the input impulse, so a negative value
                // would mean the peak came early.
                const int delay = peakIndex (buffer.getReadPointer (ch), buffer.getNumSamples()) - position;
                EXPECT_GE (delay, c.minDelay) << "wow " << c.wow << " flutter " << c.flutter;
                EXPECT_LE (delay, c.maxDelay) << "wow " << c.wow << " flutter " << c.flutter;
            }
        }
    }
}

// With a 5 kHz tone on the left only, the right tail must carry 0.005 of the left level, about -46
// dB, within ±0.0005.
TEST (MasterBus, HighToneLeaksHalfAPercentIntoTheOtherChannel)
{
    MasterBus bus;
    bus.prepare (rate, blockSize, 2, quietSettings());
    auto buffer = makeBuffer (2, 24000, { TestKit::sine (24000, 5000.0, rate, 0.1f) });
    processInBlocks (bus, buffer);

    const double ratio = tailRms (buffer, 1, 4800) / tailRms (buffer, 0, 4800);
    EXPECT_NEAR (ratio, 0.005, 0.0005);
}

TEST (MasterBus, LowToneOnOneSideIsShiftedHalfToTheOtherSide)
{
    // A quiet tone keeps drive, threshold and make-up at their resting values, so the chain after
    // the low-end fold acts alike on both runs; the right side is then compared with a run where
    // both sides carry the tone (no fold at all).
    constexpr int length = 24000;
    const auto tone = TestKit::sine (length, 30.0, rate, 0.004f);

    auto runWith = [&] (bool toneOnRight)
    {
        MasterBus bus;
        bus.seedRandom (3);
        bus.prepare (rate, blockSize, 2, quietSettings());
        auto buffer = makeBuffer (2, length, { tone, toneOnRight ? tone : std::vector<float>() });
        processInBlocks (bus, buffer);
        return tailRms (buffer, 1, 4800);
    };

    // The first run has the tone on the left only and the second on both sides, so the right
    // side's ratio gives the share of the left low band shifted across.
    const double ratio = runWith (false) / runWith (true);
    EXPECT_NEAR (ratio, 0.5, 0.04); // half of the 80 Hz low-passed band, which at 30 Hz is nearly all of it
}

TEST (MasterBus, LowEndIsReducedAboveItsThresholdByAtMostItsLimit)
{
    struct Case { double frequency; float amplitude; float maxAttenDb; double minCutDb, maxCutDb; };
    const Case cases[] = {
        { 20.0, 0.9f, 3.0f, 1.0, 3.0 },     // loud low band: reduced, never beyond 3 dB
        { 20.0, 0.02f, 3.0f, -0.01, 0.01 }, // below the threshold: untouched
        { 20.0, 0.9f, 0.0f, -0.01, 0.01 },  // no reduction allowed
        { 2000.0, 0.9f, 3.0f, -0.01, 0.01 }, // loud but above the crossover
    };
    constexpr int length = 48000;

    for (const auto& c : cases)
    {
        auto s = quietSettings();
        // Only the low-end limit changes between cases, so each case shows whether the low band is
        // cut and by how much.
        s.lowEndMaxAttenDb = c.maxAttenDb;
        MasterBus bus;
        bus.prepare (rate, blockSize, 2, s);

        const auto tone = TestKit::sine (length, c.frequency, rate, c.amplitude);
        auto buffer = makeBuffer (2, length, { tone, tone });
        // processLowEnd runs alone in 128-sample views, so the drive, hiss and other stages play
        // no part in the measured cut.
        for (int start = 0; start < length; start += blockSize)
        {
            juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), 2, start, juce::jmin (blockSize, length - start));
            bus.processLowEnd (view);
        }

        // The cut is the input tail level over the output tail level in dB over the last 9600
        // samples (0.2 s), so a positive value means reduction; 3 dB of cut is an output about
        // 0.708 times the input.
        const double cut = -toDb (tailRms (buffer, 0, 9600) / TestKit::rms (tone.data() + length - 9600, 9600));
        EXPECT_GE (cut, c.minCutDb) << c.frequency << " Hz at " << c.amplitude;
        EXPECT_LE (cut, c.maxCutDb) << c.frequency << " Hz at " << c.amplitude;
    }
}

TEST (MasterBus, LoudnessStageRidesTowardsTargetWithinItsLimits)
{
    struct Case { bool enabled; float amplitude; double expectedDb; };
    const Case cases[] = {
        { true, 0.01f, 6.0 },  // -43 dBFS: half the way to -18 would be +12.5 dB, capped at +6
        { true, 1.0f, -6.0 },  // -3 dBFS: -7.5 dB wanted, capped at -6
        { true, 0.0709f, 4.46 }, // reads -26.9 dBFS (a rectified sine averages 2/pi of its peak): half the way to -18
        { false, 1.0f, 0.0 },  // switched off
    };
    constexpr int length = 24000;

    for (const auto& c : cases)
    {
        auto s = quietSettings();
        // Time constants of 0.02 s let the gain settle well inside 24000 samples (0.5 s), so the
        // last 4800 samples show the final gain.
        s.agcEnabled = c.enabled;
        s.agcDetectorTimeSec = 0.02f;
        s.agcUpTimeSec = 0.02f;
        s.agcDownTimeSec = 0.02f;
        MasterBus bus;
        bus.prepare (rate, blockSize, 2, s);

        const auto tone = TestKit::sine (length, 1000.0, rate, c.amplitude);
        auto buffer = makeBuffer (2, length, { tone, tone });
        // processAGC gets the whole buffer in one call, so any block-size dependence is left out
        // of this test.
        bus.processAGC (buffer);

        // For the third case the rectified average is 0.0709 × 2/pi ≈ 0.0451, i.e. -26.9 dBFS, and
        // half of the 8.9 dB gap to -18 is about +4.46 dB.
        const double gainDb = toDb (tailRms (buffer, 1, 4800) / TestKit::rms (tone.data() + length - 4800, 4800));
        EXPECT_NEAR (gainDb, c.expectedDb, 0.1) << "amplitude " << c.amplitude;
    }
}

TEST (MasterBus, ProcessAllocatesNothingAfterWarmUp)
{
    MasterBus bus;
    bus.prepare (rate, blockSize, 2, MasterBus::Settings {});
    auto buffer = makeBuffer (2, blockSize, { TestKit::sine (blockSize, 440.0, rate), TestKit::sine (blockSize, 660.0, rate) });
    // The first block is a warm-up outside the count.
    bus.process (buffer);

    auto changed = bus.settings;
    changed.hfSoftDb = -6.0f;
    changed.headBumpDb = 4.0f;
    bus.applySettings (changed); // its hand-over is taken inside the counted blocks

    TestKit::AllocationCounter counter;
    counter.start();
    // The hand-over of the changed settings happens in these blocks, and all eight must allocate
    // nothing.
    for (int block = 0; block < 8; ++block)
        bus.process (buffer);
    EXPECT_EQ (counter.stop(), 0);
}

TEST (MasterBus, AppliedSettingsActNextBlockExceptTheBakedTimeConstants)
{
    // Changed before the first block, a live field must sound exactly as if it had been prepared
    // with it; a time constant must not sound until the next prepare.
    struct Case { const char* name; std::function<void (MasterBus::Settings&)> change; bool live; };
    const Case cases[] = {
        { "hfSoftDb", [] (auto& s) { s.hfSoftDb = -7.0f; }, true },
        { "headBumpDb", [] (auto& s) { s.headBumpDb = 6.0f; }, true },
        { "preEmphasisDb", [] (auto& s) { s.preEmphasisDb = 6.0f; }, true },
        { "driveHigh", [] (auto& s) { s.driveHigh = 6.0f; }, true },
        { "compAttackMs", [] (auto& s) { s.compAttackMs = 90.0f; }, false },
        { "lowEndCrossoverHz", [] (auto& s) { s.lowEndCrossoverHz = 200.0f; }, false },
    };

    const auto input = makeBuffer (2, 4096, { TestKit::sine (4096, 110.0, rate, 0.7f), TestKit::sine (4096, 3000.0, rate, 0.5f) });

    // The same seed 11 makes the hiss repeat across runs, so any difference comes only from the
    // settings; applied settings are handed over before the first block.
    auto run = [&] (const MasterBus::Settings& prepared, const MasterBus::Settings* applied)
    {
        MasterBus bus;
        bus.seedRandom (11);
        bus.prepare (rate, blockSize, 2, prepared);
        if (applied != nullptr)
            bus.applySettings (*applied);
        juce::AudioBuffer<float> buffer (input);
        processInBlocks (bus, buffer);
        return buffer;
    };

    const MasterBus::Settings defaults;
    const auto withDefaults = run (defaults, nullptr);

    for (const auto& c : cases)
    {
        auto changed = defaults;
        c.change (changed);

        const auto viaApply = run (defaults, &changed);
        const auto viaPrepare = run (changed, nullptr);

        // A live field must match the run prepared with it and differ from the defaults, while a
        // baked time constant must match the defaults and differ from the prepared run.
        EXPECT_EQ (identical (viaApply, viaPrepare), c.live) << c.name;
        EXPECT_EQ (identical (viaApply, withDefaults), ! c.live) << c.name;
    }
}

TEST (MasterBus, SeededBusesRepeatAndSystemSeededOnesDiffer)
{
    auto run = [] (std::function<void (MasterBus&)> seed)
    {
        MasterBus bus;
        seed (bus);
        bus.prepare (rate, blockSize, 2, MasterBus::Settings {});
        auto buffer = makeBuffer (2, 2048, { TestKit::sine (2048, 440.0, rate, 0.3f) });
        processInBlocks (bus, buffer);
        return buffer;
    };

    // Equal seeds must repeat bit for bit, different seeds must differ, and two buses left
    // unseeded must differ too.
    EXPECT_TRUE (identical (run ([] (MasterBus& b) { b.seedRandom (42); }), run ([] (MasterBus& b) { b.seedRandom (42); })));
    EXPECT_FALSE (identical (run ([] (MasterBus& b) { b.seedRandom (42); }), run ([] (MasterBus& b) { b.seedRandom (43); })));
    EXPECT_FALSE (identical (run ([] (MasterBus&) {}), run ([] (MasterBus&) {})));
}

TEST (MasterBus, ResetMakesTheNextRunRepeatTheFirst)
{
    MasterBus bus;
    bus.prepare (rate, blockSize, 2, quietSettings());
    const auto input = makeBuffer (2, 2048, { TestKit::sine (2048, 220.0, rate, 0.8f), TestKit::sine (2048, 330.0, rate, 0.8f) });

    auto first = input;
    // Here the seed follows prepare; reset followed by the same seed must bring the state back to
    // where the first run began.
    bus.seedRandom (5);
    processInBlocks (bus, first);

    bus.reset();
    bus.seedRandom (5);
    auto second = input;
    processInBlocks (bus, second);

    EXPECT_TRUE (identical (first, second));
}

TEST (MasterBus, EmptyAndOneSampleBlocksAreSafe)
{
    MasterBus bus;
    bus.prepare (rate, blockSize, 2, MasterBus::Settings {});

    // A zero-length block must be accepted without error.
    juce::AudioBuffer<float> empty (2, 0);
    bus.process (empty);

    auto buffer = makeBuffer (2, 300, { TestKit::sine (300, 440.0, rate, 0.5f), TestKit::sine (300, 440.0, rate, 0.5f) });
    // Block size 1 means 300 calls of one sample each; the output must stay finite and peak above
    // 0.1, so the signal still passes.
    processInBlocks (bus, buffer, 1);
    EXPECT_TRUE (allFinite (buffer));
    EXPECT_GT (buffer.getMagnitude (0, 0, 300), 0.1f);
}

TEST (MasterBus, MoreChannelsThanPreparedStaysInBoundsAndExtrasPassUndelayed)
{
    MasterBus bus;
    // The bus is prepared for two channels but gets four.
    bus.prepare (rate, blockSize, 2, quietSettings());

    constexpr int length = 1024, position = 600;
    const auto click = TestKit::impulse (length, position, 0.5f);
    auto buffer = makeBuffer (4, length, { click, click, click, click });
    processInBlocks (bus, buffer);

    EXPECT_TRUE (allFinite (buffer));
    // The impulse must stay at sample 600 on channels 2 and 3, while channel 0 must be delayed at
    // least 2 samples.
    for (int ch = 2; ch < 4; ++ch) // no ring: the extra channels are saturated but not delayed
        EXPECT_EQ (peakIndex (buffer.getReadPointer (ch), length), position) << "channel " << ch;
    EXPECT_GE (peakIndex (buffer.getReadPointer (0), length), position + 2);
}

TEST (MasterBus, EmptyDriveRangeKeepsTheOutputFinite)
{
    auto s = quietSettings();
    // Equal low and high drive give an empty drive range, tried once through prepare and once
    // through applySettings.
    s.driveLow = s.driveHigh = 2.0f;

    for (bool viaApply : { false, true })
    {
        MasterBus bus;
        bus.prepare (rate, blockSize, 2, viaApply ? quietSettings() : s);
        if (viaApply)
            bus.applySettings (s);

        auto buffer = makeBuffer (2, 9600, { TestKit::sine (9600, 440.0, rate, 0.9f), TestKit::sine (9600, 550.0, rate, 0.9f) });
        processInBlocks (bus, buffer);

        EXPECT_TRUE (allFinite (buffer)) << (viaApply ? "applied" : "prepared");
        // A tail RMS above 0.1 shows the signal is not muted to keep it finite.
        EXPECT_GT (tailRms (buffer, 0, 4800), 0.1);
    }
}
