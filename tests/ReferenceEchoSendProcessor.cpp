/*
 * Sums the stereo send to mono and feeds two parallel effects: a tape echo with three read heads
 * on a ring buffer, whose feedback path is tone-shaped and soft-clipped, and a spring-style reverb
 * built from a band-pass, six allpasses and four damped combs. prepare sets the
 * sample-rate-dependent lengths and coefficients, then clears all state through reset. process
 * does nothing until isPrepared holds. A requestReset from another thread is carried out at the
 * start of the next process call. Both effects are panned with equal-power gains and added into
 * the output, never overwriting it.
 */
#include "ReferenceEchoSendProcessor.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace Reference
{
namespace
{
constexpr float twoPi = juce::MathConstants<float>::twoPi;

// Base lengths at 44.1 kHz, in chain order.
constexpr int allpassBaseLengths[EchoSendProcessor::numAllpasses] = { 142, 107, 379, 277, 53, 79 };
// prepare scales these lengths by sampleRate / 44100; for example, at 88.2 kHz 1321 becomes 2642.
constexpr int combBaseLengths[EchoSendProcessor::numCombs] = { 1321, 1559, 1747, 1993 };
constexpr float combFeedback[EchoSendProcessor::numCombs] = { 0.93f, 0.92f, 0.91f, 0.90f };
constexpr float allpassGain = 0.62f;

// Per-sample coefficient of a one-pole smoother with this corner; for example, 120 Hz at 44.1 kHz
// gives about 0.017.
float onePoleCoeff (float frequency, double sampleRate) noexcept
{
    return 1.0f - std::exp (-twoPi * frequency / (float) sampleRate);
}

// Passes through b at t = 0 and c at t = 1, with a and e shaping the curve; at t = 1 the terms
// reduce to exactly c.
float catmullRom (float a, float b, float c, float e, float t) noexcept
{
    return 0.5f * (2.0f * b + (c - a) * t + (2.0f * a - 5.0f * b + 4.0f * c - e) * t * t
                   + (3.0f * b - 3.0f * c + e - a) * t * t * t);
}

// The same read as readDelay, for the delays that process uses (0 to maxDelaySamples), where a
// single wrap in either direction brings each position into the ring.
float readTape (const float* ring, int writePos, float delaySamples) noexcept
{
    constexpr int size = EchoSendProcessor::tapeSize;
    const int d = (int) delaySamples;
    const float t = delaySamples - (float) d;

    auto at = [ring] (int p) noexcept
    {
        if (p < 0)
            p += size;
        else if (p >= size)
            p -= size;
        return ring[p];
    };

    const int base = writePos - d;
    // At t = 0 this returns the sample written d steps ago. The fraction t moves toward the sample
    // written one step earlier than that.
    return catmullRom (at (base + 1), at (base), at (base - 1), at (base - 2), t);
}

// Mean of the heads whose bits are set in mask; 0 for an empty mask.
float mixHeads (int mask, float head1, float head2, float head3) noexcept
{
    int count = 0;
    float sum = 0.0f;
    if ((mask & 1) != 0) { sum += head1; ++count; }
    if ((mask & 2) != 0) { sum += head2; ++count; }
    if ((mask & 4) != 0) { sum += head3; ++count; }
    // For example, mask 5 returns the mean of head1 and head3.
    return count == 0 ? 0.0f : sum * (1.0f / (float) count);
}

// A control that feeds the processor's memory (tape, filter states, delay glide): a NaN there
// would stay until the next reset, so it is read as 0 instead.
float notNaN (float value) noexcept
{
    return std::isnan (value) ? 0.0f : value;
}
} // namespace

void EchoSendProcessor::prepare (double newSampleRate, int /*blockSize*/)
{
    // A non-finite or non-positive rate falls back to 44100.
    sampleRate = (std::isfinite (newSampleRate) && newSampleRate > 0.0) ? newSampleRate : 44100.0;
    const double ratio = sampleRate / 44100.0;

    for (int i = 0; i < numAllpasses; ++i)
        allpassLength[i] = juce::jlimit (1, allpassCapacity - 1, (int) std::min (allpassBaseLengths[i] * ratio + 0.5, (double) INT_MAX));

    for (int i = 0; i < numCombs; ++i)
        combLength[i] = juce::jlimit (1, combCapacity - 1, (int) std::min (combBaseLengths[i] * ratio + 0.5, (double) INT_MAX));

    combDampCoeff = onePoleCoeff (8500.0f, sampleRate);
    reverbLowPassCoeff = onePoleCoeff (6000.0f, sampleRate);
    reverbHighPassCoeff = onePoleCoeff (120.0f, sampleRate);
    reverbOutCoeff = onePoleCoeff (8000.0f, sampleRate);
    // Gives the delay glide a time constant of 0.2 seconds.
    delaySmoothCoeff = 1.0f - std::exp (-1.0f / (0.2f * (float) sampleRate));

    // Clears the lines so no stale samples sit beyond the new lengths.
    reset();
}

void EchoSendProcessor::reset()
{
    std::memset (tapeRing, 0, sizeof (tapeRing));
    writePos = 0;
    trebleState = 0.0f;
    bassState = 0.0f;

    std::memset (allpassBuffers, 0, sizeof (allpassBuffers));
    std::memset (allpassIndex, 0, sizeof (allpassIndex));
    std::memset (combBuffers, 0, sizeof (combBuffers));
    std::memset (combIndex, 0, sizeof (combIndex));
    std::memset (combDampState, 0, sizeof (combDampState));
    reverbHighPassState = 0.0f;
    reverbLowPassState = 0.0f;
    reverbOutState = 0.0f;

    // A negative value marks "no delay yet", so the next process call jumps straight to its target
    // instead of gliding up from zero.
    currentDelay = -1.0f;
    headMask = 1;
    prevHeadMask = 1;
    crossfadeRemaining = 0;
    crossfadeLength = 0;
}

void EchoSendProcessor::requestReset() noexcept
{
    // This release store pairs with the acq_rel exchange at the top of process.
    resetRequested.store (true, std::memory_order_release);
}

int EchoSendProcessor::headMaskFor (int echoHeadSelect) noexcept
{
    // Bit 0 is head 1, bit 1 is head 2 and bit 2 is head 3. For example, select 3 gives 3, which
    // mixes heads 1 and 2. Any unknown value selects head 1 alone.
    switch (echoHeadSelect)
    {
        case 1: return 2;
        case 2: return 4;
        case 3: return 3;
        case 4: return 5;
        case 5: return 6;
        case 6: return 7;
        default: return 1;
    }
}

float EchoSendProcessor::readDelay (const float* buffer, int size, int position, float delaySamples) const noexcept
{
    if (buffer == nullptr || size <= 0)
        return 0.0f;

    // Keeps the truncation to an integer defined; any delay this large wraps the ring many times.
    constexpr float limit = 1.0e9f;
    if (std::isnan (delaySamples))
        delaySamples = 0.0f;
    delaySamples = juce::jlimit (-limit, limit, delaySamples);

    const auto d = (std::int64_t) delaySamples;
    const float t = delaySamples - (float) d;

    auto at = [buffer, size] (std::int64_t p) noexcept
    {
        // The 64-bit modulo plus the sign fix maps any position, even far below zero, into 0 to
        // size-1.
        p %= size;
        if (p < 0)
            p += size;
        return buffer[p];
    };

    const std::int64_t base = (std::int64_t) position - d;
    return catmullRom (at (base + 1), at (base), at (base - 1), at (base - 2), t);
}

void EchoSendProcessor::process (const juce::AudioBuffer<float>& send, juce::AudioBuffer<float>& output, int numSamples,
                                 float echoPan, float echoVol, float echoRate, float echoFeedback, float echoTreble,
                                 int echoHeadSelect, float echoBass, float reverbPan, float reverbVol, float outputGain)
{
    // A reset asked for by another thread happens here, between two blocks.
    if (resetRequested.exchange (false, std::memory_order_acq_rel))
        reset();

    if (! isPrepared())
        return;

    juce::ScopedNoDenormals noDenormals;

    const int sendChannels = send.getNumChannels();
    const int outChannels = output.getNumChannels();

    // The block is cut to the shortest buffer that has channels. A buffer with no channels does
    // not limit the length.
    int n = std::max (0, numSamples);
    if (sendChannels > 0)
        n = std::min (n, send.getNumSamples());
    if (outChannels > 0)
        n = std::min (n, output.getNumSamples());

    echoRate = notNaN (echoRate);
    // Feedback multiplies straight into the tape, so an infinite value is also read as 0, not just
    // NaN.
    echoFeedback = std::isfinite (echoFeedback) ? echoFeedback : 0.0f;
    echoTreble = notNaN (echoTreble);
    echoBass = notNaN (echoBass);

    const float sr = (float) sampleRate;

    // Target delay of head 1.
    float target = std::pow (2.0f, 4.0f * echoRate) * 50.0f * 0.001f * sr;
    target = std::min (target, (float) maxDelaySamples);
    // The negated test also catches NaN, and sets a floor of one sample.
    if (! (target >= 1.0f))
        target = 1.0f;

    if (currentDelay < 0.0f)
        currentDelay = target;

    const int newMask = headMaskFor (echoHeadSelect);
    if (newMask != headMask)
    {
        prevHeadMask = headMask;
        headMask = newMask;
        // The crossfade lasts 30 ms, which is 1323 samples at 44.1 kHz. A change made mid-fade
        // starts a fresh fade from the mask heard so far.
        crossfadeLength = (int) std::min (sampleRate * 0.03, (double) INT_MAX);
        crossfadeRemaining = crossfadeLength;
    }

    // The treble corner runs from 800 Hz at 0 to 12 kHz at 1. The bass corner runs from 900 Hz at
    // 0 down to 30 Hz at 1.
    const float trebleCoeff = 1.0f - std::exp (-twoPi * 800.0f * std::pow (15.0f, echoTreble) / sr);
    const float bassCoeff = 1.0f - std::exp (-twoPi * 900.0f * std::pow (1.0f / 30.0f, echoBass) / sr);

    auto panGains = [] (float pan, float& left, float& right)
    {
        // A pan of -1 gives an angle of 0, so only the left channel sounds. A pan of 0 gives π/4,
        // so each side gets about 0.707.
        const float angle = (juce::jlimit (-1.0f, 1.0f, pan) + 1.0f) * juce::MathConstants<float>::pi / 4.0f;
        left = std::cos (angle);
        right = std::sin (angle);
    };

    float echoLeft, echoRight, reverbLeft, reverbRight;
    panGains (echoPan, echoLeft, echoRight);
    panGains (reverbPan, reverbLeft, reverbRight);

    const float* sendL = sendChannels > 0 ? send.getReadPointer (0) : nullptr;
    // A mono send reuses channel 0 as its right side, and a mono output does the same at 225.
    // There, both pan gains add into the one channel.
    const float* sendR = sendChannels > 1 ? send.getReadPointer (1) : sendL;
    float* outL = outChannels > 0 ? output.getWritePointer (0) : nullptr;
    float* outR = outChannels > 1 ? output.getWritePointer (1) : outL;

    for (int i = 0; i < n; ++i)
    {
        const float x = sendL != nullptr ? (sendL[i] + sendR[i]) * 0.5f : 0.0f;

        // Tape echo.
        currentDelay += (target - currentDelay) * delaySmoothCoeff;

        const float head1 = readTape (tapeRing, writePos, currentDelay);
        // Heads 2 and 3 sit at two thirds and one third of the head-1 delay, so they follow its
        // glide.
        const float head2 = readTape (tapeRing, writePos, 0.667f * currentDelay);
        const float head3 = readTape (tapeRing, writePos, 0.333f * currentDelay);

        float echo;
        if (crossfadeRemaining > 0)
        {
            // r falls from 1 to 1/crossfadeLength, moving the weight from the old head mix to the
            // new one.
            const float r = (float) crossfadeRemaining / (float) crossfadeLength;
            echo = mixHeads (prevHeadMask, head1, head2, head3) * r + mixHeads (headMask, head1, head2, head3) * (1.0f - r);
            --crossfadeRemaining;
        }
        else
        {
            echo = mixHeads (headMask, head1, head2, head3);
        }

        // Only what goes back to the tape is filtered and saturated: the first repeat stays clean.
        trebleState += (echo - trebleState) * trebleCoeff;
        // Subtracting the slow state turns the second smoother into a high-pass that removes bass
        // from the feedback.
        const float shaped = trebleState - bassState;
        bassState += bassCoeff * shaped;
        // Dividing by 1.2 keeps unit gain near zero and limits the output to about ±0.83.
        const float saturated = std::tanh (1.2f * shaped) / 1.2f;

        // The write comes after the three reads, so a delay of d reads a sample exactly d steps
        // old.
        tapeRing[writePos] = x + echoFeedback * saturated;

        // Spring reverb, fed from the dry send.
        reverbLowPassState += (x - reverbLowPassState) * reverbLowPassCoeff;
        // The two smoothers band-limit the reverb input to roughly 120 Hz–6 kHz before the soft
        // clip.
        const float band = reverbLowPassState - reverbHighPassState;
        reverbHighPassState += reverbHighPassCoeff * band;
        float v = std::tanh (1.5f * band) / 1.5f;

        for (int a = 0; a < numAllpasses; ++a)
        {
            float* line = allpassBuffers[a];
            int& index = allpassIndex[a];
            const float d = line[index];
            const float w = v - allpassGain * d;
            line[index] = w;
            // Schroeder allpass: it feeds forward and back with the same gain, so it spreads the
            // signal in time without colouring its level.
            v = d + allpassGain * w;
            if (++index >= allpassLength[a])
                index = 0;
        }

        float combSum = 0.0f;
        for (int c = 0; c < numCombs; ++c)
        {
            float* line = combBuffers[c];
            int& index = combIndex[c];
            const float d = line[index];
            combDampState[c] += (d - combDampState[c]) * combDampCoeff;
            // Each comb's feedback runs through its own 8.5 kHz low-pass, so highs die away
            // faster. The comb output uses the value read before this write.
            line[index] = v + combFeedback[c] * combDampState[c];
            if (++index >= combLength[c])
                index = 0;
            combSum += d;
        }

        // Averages the four combs and smooths the result at 8 kHz.
        reverbOutState += (combSum * 0.25f - reverbOutState) * reverbOutCoeff;

        // Return.
        const float e = echo * echoVol;
        const float rv = reverbOutState * reverbVol;
        if (outL != nullptr)
        {
            outL[i] += (e * echoLeft + rv * reverbLeft) * outputGain;
            outR[i] += (e * echoRight + rv * reverbRight) * outputGain;
        }

        // Advancing the write position after the reverb keeps the tape and reverb steps in
        // lockstep, one per sample.
        if (++writePos >= tapeSize)
            writePos = 0;
    }
}
} // namespace Reference
