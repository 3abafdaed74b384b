#include "engine/Track.h"

#include "engine/FileHelpers.h"
#include "engine/VectorMath.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

namespace Corvane
{
namespace
{
using FilterPair = std::array<juce::dsp::IIR::Filter<float>, 2>;
using Coefficients = juce::dsp::IIR::Coefficients<float>;

constexpr float twoPi = juce::MathConstants<float>::twoPi;

float frac (float x) noexcept
{
    return x - std::trunc (x);
}

float decibelsToGain (float dB) noexcept
{
    return dB <= -100.0f ? 0.0f : std::pow (10.0f, dB / 20.0f);
}

void raisePeak (std::atomic<float>& peak, float value) noexcept
{
    auto current = peak.load (std::memory_order_relaxed);
    while (value > current && ! peak.compare_exchange_weak (current, value, std::memory_order_relaxed))
    {
    }
}

void giveCoefficients (FilterPair& filters, const Coefficients::Ptr& c)
{
    filters[0].coefficients = c;
    filters[1].coefficients = c;
}

bool eqWouldSound (float low, float mid, float high) noexcept
{
    return std::abs (low) > 0.1f || std::abs (mid) > 0.1f || std::abs (high) > 0.1f;
}

void designEq (FilterPair& low, FilterPair& mid, FilterPair& high, double sampleRate,
               float lowDb, float midDb, float midFreq, float highDb)
{
    giveCoefficients (low, Coefficients::makeLowShelf (sampleRate, 120.0f, 0.707f, decibelsToGain (lowDb)));
    giveCoefficients (mid, Coefficients::makePeakFilter (sampleRate, midFreq, 1.0f, decibelsToGain (midDb)));
    giveCoefficients (high, Coefficients::makeHighShelf (sampleRate, 8000.0f, 0.707f, decibelsToGain (highDb)));
}

// The chain's second-order filters (high-pass, low shelf, peak, high shelf) run in transposed
// direct form II on the framework's coefficient sets, with their running state kept per track
// (Track::FilterStates) so that the two channels can be worked together, or only once when they
// are in step. The arithmetic per sample is that of the framework's per-sample filter.
struct ActiveFilters
{
    const float* coefficients[4][2];
    int slot[4];
    int count = 0;

    void add (FilterPair& pair, int filterSlot) noexcept
    {
        coefficients[count][0] = pair[0].coefficients->getRawCoefficients();
        coefficients[count][1] = pair[1].coefficients->getRawCoefficients();
        slot[count++] = filterSlot;
    }
};

// The number of filters is a template argument so that the loops over them unroll and every
// state and coefficient stays in a register across the block.
// The chain's stages are always inlined into their callers, so that each build of the chain for
// an instruction set (below) works them in its own registers and instructions.
#define CORVANE_STAGE inline __attribute__ ((always_inline))

template <int count>
CORVANE_STAGE void runFilterChannelOf (const ActiveFilters& active, int channel, float* d, int n, Track::FilterStates& st) noexcept
{
    float s1[4], s2[4], b0[4], b1[4], b2[4], a1[4], a2[4];
    for (int k = 0; k < count; ++k)
    {
        const float* c = active.coefficients[k][channel];
        b0[k] = c[0]; b1[k] = c[1]; b2[k] = c[2]; a1[k] = c[3]; a2[k] = c[4];
        s1[k] = st.s[active.slot[k]][channel][0];
        s2[k] = st.s[active.slot[k]][channel][1];
    }
    for (int i = 0; i < n; ++i)
    {
        float x = d[i];
        for (int k = 0; k < count; ++k)
        {
            const float y = (b0[k] * x) + s1[k];
            s1[k] = (b1[k] * x) - (a1[k] * y) + s2[k];
            s2[k] = (b2[k] * x) - (a2[k] * y);
            x = y;
        }
        d[i] = x;
    }
    for (int k = 0; k < count; ++k)
    {
        st.s[active.slot[k]][channel][0] = s1[k];
        st.s[active.slot[k]][channel][1] = s2[k];
    }
}

CORVANE_STAGE void runFilterChannel (const ActiveFilters& active, int channel, float* d, int n, Track::FilterStates& st) noexcept
{
    switch (active.count)
    {
        case 1: runFilterChannelOf<1> (active, channel, d, n, st); break;
        case 2: runFilterChannelOf<2> (active, channel, d, n, st); break;
        case 3: runFilterChannelOf<3> (active, channel, d, n, st); break;
        case 4: runFilterChannelOf<4> (active, channel, d, n, st); break;
        default: break;
    }
}

CORVANE_STAGE void runFilters (juce::AudioBuffer<float>& buffer, int n, bool highPass, bool eq, FilterPair& hp, FilterPair& low,
                 FilterPair& mid, FilterPair& high, Track::FilterStates& st) noexcept
{
    const int channels = juce::jmin (2, buffer.getNumChannels());
    if ((! highPass && ! eq) || channels == 0 || n <= 0)
        return;

    ActiveFilters active;
    if (highPass)
        active.add (hp, 0);
    if (eq)
    {
        active.add (low, 1);
        active.add (mid, 2);
        active.add (high, 3);
    }

    bool inStep = channels == 2
                  && std::memcmp (buffer.getReadPointer (0), buffer.getReadPointer (1), sizeof (float) * (size_t) n) == 0;
    for (int k = 0; k < active.count && inStep; ++k)
        inStep = active.coefficients[k][0] == active.coefficients[k][1]
                 && st.s[active.slot[k]][0][0] == st.s[active.slot[k]][1][0]
                 && st.s[active.slot[k]][0][1] == st.s[active.slot[k]][1][1];

    runFilterChannel (active, 0, buffer.getWritePointer (0), n, st);
    if (inStep)
    {
        buffer.copyFrom (1, 0, buffer, 0, 0, n);
        for (int k = 0; k < active.count; ++k)
        {
            st.s[active.slot[k]][1][0] = st.s[active.slot[k]][0][0];
            st.s[active.slot[k]][1][1] = st.s[active.slot[k]][0][1];
        }
    }
    else if (channels == 2)
    {
        runFilterChannel (active, 1, buffer.getWritePointer (1), n, st);
    }
}

// True when both channels hold the same n samples (a mono take or a monitored input) and the
// per-channel stage state after this point is the same too: then the rest of the chain gives
// both channels the same result and need only run on the first.
CORVANE_STAGE bool channelsInStep (const juce::AudioBuffer<float>& buffer, int n, const float* lowpass, const float* envelope) noexcept
{
    if (buffer.getNumChannels() < 2 || lowpass[0] != lowpass[1] || envelope[0] != envelope[1])
        return false;
    return std::memcmp (buffer.getReadPointer (0), buffer.getReadPointer (1), sizeof (float) * (size_t) n) == 0;
}

// Feed-forward compressor: fast attack, a release that slows as the signal stays loud, and a
// fixed -6 dB per doubling of (envelope + 1) law floored at -30 dB. No make-up gain.
CORVANE_STAGE void runCompressor (juce::AudioBuffer<float>& buffer, int n, int channels, float amount, float sr,
                    float& envelope, float& gain, float& slowEnvelope) noexcept
{
    if (! (amount > 0.0f) || channels == 0)
        return;

    const float aA = std::exp (-1.0f / (0.0015f * sr));
    const float aR = std::exp (-1.0f / (0.05f * sr));
    const float aS = std::exp (-1.0f / (0.35f * sr));
    const float aM = std::exp (-1.0f / (0.08f * sr));
    const float kA = 1.0f - aA, kR = 1.0f - aR, kS = 1.0f - aS, kM = 1.0f - aM;
    const float detectorGain = 6.0f * amount * amount + 2.0f * amount;

    auto* left = buffer.getWritePointer (0);
    auto* right = channels > 1 ? buffer.getWritePointer (1) : left;
    // -6 dB per doubling of (envelope + 1) is the power law (envelope + 1)^(-0.3 log2 10).
    const float lawExponent = -0.3f * std::log2 (10.0f);
    const float floorGain = decibelsToGain (-30.0f);

    // The state in locals for the block: through the references it would go to memory on every
    // sample (the sample writes could alias it), which lengthens each recurrence.
    float env = envelope, g = gain, slow = slowEnvelope;
    float lawLevel = 1.0f, law = 1.0f;
    for (int i = 0; i < n; ++i)
    {
        const float x = juce::jmax (std::abs (left[i]), std::abs (right[i])) * detectorGain;
        const float t = juce::jlimit (0.0f, 1.0f, slow);
        const float kRel = kR + (kS - kR) * t;
        env += (x - env) * (x > env ? kA : kRel);
        slow += (env - slow) * kM;

        // The power law of the level it was last taken of is that same value: while the envelope
        // rests (silence, where env + 1 rounds to 1, whose power is exactly 1, or a decay slower
        // than a step of env + 1) the call is skipped.
        const float level = env + 1.0f;
        if (level != lawLevel)
        {
            lawLevel = level;
            law = std::pow (level, lawExponent);
        }
        const float target = juce::jmax (floorGain, law);
        const float kGain = g > target ? kA : kR + (kS - kR) * juce::jlimit (0.0f, 1.0f, slow);
        g += (target - g) * kGain;

        left[i] *= g;
        if (channels > 1)
            right[i] *= g;
    }
    envelope = env;
    gain = g;
    slowEnvelope = slow;
}

// Tape stage: drive into a level-dependent low-pass (loud passages lose highs) and a tanh curve
// biased off centre for even harmonics, with tanh(bias) removed so that silence stays silent.
CORVANE_STAGE void runTape (juce::AudioBuffer<float>& buffer, int n, int channels, float drive, float colour, double sr,
              float* lowpass, float* envelope) noexcept
{
    const float bias = 0.25f * colour;
    const float tb = std::tanh (bias);
    const float k = 2.0f * drive + 1.0f;
    const float cA = (float) (1.0 - std::exp (-1.0 / ((double) 0.001f * sr)));
    const float cR = (float) (1.0 - std::exp (-1.0 / ((double) 0.1f * sr)));

    // The envelope and low-pass run sample by sample; the curve, which costs the most, is then
    // taken for a stretch of samples at a time.
    constexpr int chunk = 256;
    float curve[chunk];
    for (int ch = 0; ch < channels; ++ch)
    {
        auto* d = buffer.getWritePointer (ch);
        float e = envelope[ch];
        float y = lowpass[ch];
        for (int start = 0; start < n; start += chunk)
        {
            const int m = juce::jmin (chunk, n - start);
            for (int i = 0; i < m; ++i)
            {
                const float x = d[start + i] * k;
                const float ax = std::abs (x);
                e += (ax - e) * (ax > e ? cA : cR);
                const float f = juce::jlimit (0.5f, 1.0f, 1.0f - 0.5f * e);
                y += (x - y) * f;
                curve[i] = y;
            }
            VectorMath::tanhAffine (curve, curve, m, 3.0f, bias);
            for (int i = 0; i < m; ++i)
                d[start + i] = (curve[i] - tb) * 0.333333343f;
        }
        envelope[ch] = e;
        lowpass[ch] = y;
    }
}

// Compressor, fader and tape stage. When both channels are in step only the first is worked
// and copied, which gives the same samples and states as working both.
CORVANE_STAGE void runDynamics (juce::AudioBuffer<float>& buffer, int n, float amount, float faderGain, float drive, float colour,
                  double sr, float& compEnvelope, float& compGain, float& compSlow, float* lowpass, float* envelope) noexcept
{
    const bool inStep = channelsInStep (buffer, n, lowpass, envelope);
    const int channels = inStep ? 1 : juce::jmin (2, buffer.getNumChannels());

    runCompressor (buffer, n, channels, amount, (float) sr, compEnvelope, compGain, compSlow);
    for (int ch = 0; ch < channels; ++ch)
        buffer.applyGain (ch, 0, n, faderGain);
    runTape (buffer, n, channels, drive, colour, sr, lowpass, envelope);

    if (inStep)
    {
        buffer.copyFrom (1, 0, buffer, 0, 0, n);
        lowpass[1] = lowpass[0];
        envelope[1] = envelope[0];
    }
}

// The playback chain's filters and dynamics, built once per instruction set; the compiler keeps to
// IEEE single precision on every set and the build forbids fused multiply-adds, so every build
// gives the same bits.
struct ChainArgs
{
    juce::AudioBuffer<float>& buffer;
    int n;
    bool highPass, eq;
    FilterPair &hp, &low, &mid, &high;
    Track::FilterStates& filterStates;
    float amount, faderGain, drive, colour;
    double sr;
    float &compEnvelope, &compGain, &compSlow;
    float *lowpass, *envelope;
};

CORVANE_STAGE void runChain (const ChainArgs& a) noexcept
{
    runFilters (a.buffer, a.n, a.highPass, a.eq, a.hp, a.low, a.mid, a.high, a.filterStates);
    runDynamics (a.buffer, a.n, a.amount, a.faderGain, a.drive, a.colour, a.sr, a.compEnvelope, a.compGain, a.compSlow,
                 a.lowpass, a.envelope);
}

void runChainSse2 (const ChainArgs& a) noexcept { runChain (a); }
CORVANE_TARGET_AVX2 void runChainAvx2 (const ChainArgs& a) noexcept { runChain (a); }
CORVANE_TARGET_AVX512 void runChainAvx512 (const ChainArgs& a) noexcept { runChain (a); }

struct PanGains
{
    float left, right;
};

PanGains balanceGains (float p) noexcept
{
    return { p <= 0.0f ? 1.0f : 1.0f - p, p >= 0.0f ? 1.0f : 1.0f + p };
}

void sumInto (const juce::AudioBuffer<float>& source, juce::AudioBuffer<float>& destination, int startSample,
              int n, PanGains g) noexcept
{
    if (destination.getNumChannels() < 1 || source.getNumChannels() < 1)
        return;
    destination.addFrom (0, startSample, source, 0, 0, n, g.left);
    if (destination.getNumChannels() >= 2)
        destination.addFrom (1, startSample, source, juce::jmin (1, source.getNumChannels() - 1), 0, n, g.right);
}
} // namespace

Track::Track (int trackIndex, juce::AudioThumbnailCache& cache, juce::AudioFormatManager& formats)
    : index (trackIndex), formatManager (formats), thumbnailCache (cache)
{
    const float i = (float) trackIndex;
    wowRateHz = 1.0f + 0.4f * frac (0.618f * i);
    flutterRateHz = 11.0f + 5.0f * frac (1.618f * i);
    wowPhaseSeed = frac (0.382f * i);
    flutterPhaseSeed = frac (0.271f * i);
    restartLfos();

    writerThread.startThread();
    processBuffer.setSize (2, 4096);
}

Track::~Track()
{
    retireWriter();
    writerThread.stopThread (2000);
    const juce::SpinLock::ScopedLockType lock (readerLock);
    reader.reset();
}

void Track::restartLfos() noexcept
{
    wowSin = std::sin (twoPi * wowPhaseSeed);
    wowCos = std::cos (twoPi * wowPhaseSeed);
    flutterSin = std::sin (twoPi * flutterPhaseSeed);
    flutterCos = std::cos (twoPi * flutterPhaseSeed);
}

void Track::clearMonitorState() noexcept
{
    monitorTapeLowpass[0] = monitorTapeLowpass[1] = 0.0f;
    monitorTapeEnvelope[0] = monitorTapeEnvelope[1] = 0.0f;
    monitorCompEnvelope = 0.0f;
    monitorCompGain = 1.0f;
    monitorCompSlowEnvelope = 0.0f;
}

int Track::chosenInputChannel (int numInputs) const noexcept
{
    const int ch = inputCh.load (std::memory_order_relaxed);
    if (ch < 0)
        return 0;
    return juce::jmin (ch, numInputs - 1);
}

//==============================================================================
void Track::prepareForPlayback (double newSampleRate, int blockSize, juce::int64 timelineSample)
{
    // Everything the playback chain uses is changed under the lock, so a callback running
    // meanwhile skips this track for a block instead of seeing half-prepared state.
    const juce::SpinLock::ScopedLockType lock (readerLock);

    sampleRate = newSampleRate;
    monitorSampleRate.store (newSampleRate);
    processBuffer.setSize (2, juce::jmax (1, blockSize), false, true, true);

    reader.reset();
    const int slot = activeTake.load();
    if (slot >= 0 && slot < 3 && takes[(size_t) slot] != nullptr)
        reader = takes[(size_t) slot]->createReader();

    readPosition = latencyOffset.load() + timelineSample;

    compEnvelope = 0.0f;
    compGain = 1.0f;
    tapeLowpass[0] = tapeLowpass[1] = 0.0f;
    tapeEnvelope[0] = tapeEnvelope[1] = 0.0f;
    std::fill (std::begin (wowRingL), std::end (wowRingL), 0.0f);
    std::fill (std::begin (wowRingR), std::end (wowRingR), 0.0f);
    wowWriteIndex = 0;
    restartLfos();

    // The monitoring state belongs to the audio thread: it clears it at its next monitored block.
    monitorResetPending.store (true);
}

void Track::readNextBlock (juce::AudioBuffer<float>& destination, int startSample, int numSamples)
{
    const PanGains panGains = balanceGains (pan.load (std::memory_order_relaxed));

    if (muted.load (std::memory_order_relaxed) || numSamples <= 0)
        return;

    const juce::SpinLock::ScopedTryLockType lock (readerLock);
    if (! lock.isLocked() || reader == nullptr)
        return;

    if (processBuffer.getNumSamples() < numSamples)
        processBuffer.setSize (2, numSamples, false, true, true);

    processBuffer.clear (0, numSamples);
    if (! reader->read (&processBuffer, 0, numSamples, readPosition, true, true))
        return;

    readPosition += numSamples;

    processInPlace (numSamples);
    applyWowAndFlutter (numSamples);

    sumInto (processBuffer, destination, startSample, numSamples, panGains);

    raisePeak (peakL, panGains.left * processBuffer.getMagnitude (0, 0, numSamples));
    raisePeak (peakR, panGains.right * processBuffer.getMagnitude (1, 0, numSamples));
}

void Track::setReadPosition (juce::int64 timelineSample)
{
    const juce::SpinLock::ScopedLockType lock (readerLock);
    readPosition = latencyOffset.load() + timelineSample;
}

void Track::advanceReadPosition (int numSamples)
{
    const juce::SpinLock::ScopedTryLockType lock (readerLock);
    if (lock.isLocked())
        readPosition += numSamples;
}

//==============================================================================
void Track::processInPlace (int n)
{
    // Decaying filter and envelope states must not fall into denormals, which are very slow.
    const juce::ScopedNoDenormals noDenormals;
    const double sr = sampleRate;

    if (hpfDirty.exchange (false))
    {
        const float cutoff = hpfCutoff.load();
        hpfActive = cutoff > 10.0f;
        if (hpfActive)
            giveCoefficients (hpfFilters, Coefficients::makeHighPass (sr, cutoff, 0.707f));
    }

    if (eqDirty.exchange (false))
    {
        eqLowApplied = eqLow.load();
        eqMidApplied = eqMid.load();
        eqMidFreqApplied = eqMidFreq.load();
        eqHighApplied = eqHigh.load();
        eqActive = eqWouldSound (eqLowApplied, eqMidApplied, eqHighApplied);
        designEq (eqLowFilters, eqMidFilters, eqHighFilters, sr, eqLowApplied, eqMidApplied, eqMidFreqApplied,
                  eqHighApplied);
    }
    const ChainArgs args { processBuffer, n, hpfActive, eqActive, hpfFilters, eqLowFilters, eqMidFilters, eqHighFilters,
                           playbackFilterState, compAmount.load (std::memory_order_relaxed),
                           gain.load (std::memory_order_relaxed), tapeDrive.load (std::memory_order_relaxed),
                           harmColor.load (std::memory_order_relaxed), sr, compEnvelope, compGain, compSlowEnvelope,
                           tapeLowpass, tapeEnvelope };
    switch (chainIsa)
    {
        case VectorMath::Isa::avx512: runChainAvx512 (args); break;
        case VectorMath::Isa::avx2: runChainAvx2 (args); break;
        case VectorMath::Isa::sse2: runChainSse2 (args); break;
    }
}

void Track::processMonitorInPlace (int n)
{
    const juce::ScopedNoDenormals noDenormals;
    const double sr = monitorSampleRate.load (std::memory_order_relaxed);

    const float cutoff = hpfCutoff.load();
    if (! (cutoff == monitorHpfCutoff))
    {
        monitorHpfCutoff = cutoff;
        monitorHpfActive = cutoff > 10.0f;
        if (monitorHpfActive)
            giveCoefficients (monitorHpfFilters, Coefficients::makeHighPass (sr, cutoff, 0.707f));
    }

    const float low = eqLow.load(), mid = eqMid.load(), midFreq = eqMidFreq.load(), high = eqHigh.load();
    if (! (low == monitorEqLow && mid == monitorEqMid && midFreq == monitorEqMidFreq && high == monitorEqHigh))
    {
        monitorEqLow = low;
        monitorEqMid = mid;
        monitorEqMidFreq = midFreq;
        monitorEqHigh = high;
        monitorEqActive = eqWouldSound (low, mid, high);
        designEq (monitorEqLowFilters, monitorEqMidFilters, monitorEqHighFilters, sr, low, mid, midFreq, high);
    }
    runFilters (monitorBuffer, n, monitorHpfActive, monitorEqActive, monitorHpfFilters, monitorEqLowFilters,
                monitorEqMidFilters, monitorEqHighFilters, monitorFilterState);

    runDynamics (monitorBuffer, n, compAmount.load (std::memory_order_relaxed), gain.load (std::memory_order_relaxed),
                 tapeDrive.load (std::memory_order_relaxed), harmColor.load (std::memory_order_relaxed), sr,
                 monitorCompEnvelope, monitorCompGain, monitorCompSlowEnvelope, monitorTapeLowpass,
                 monitorTapeEnvelope);
}

void Track::monitorInputBlock (const float* const* inputs, int numInputs, juce::AudioBuffer<float>& destination,
                               int startSample, int numSamples)
{
    if (numInputs <= 0 || inputs == nullptr || muted.load (std::memory_order_relaxed))
        return;

    const PanGains panGains = balanceGains (pan.load (std::memory_order_relaxed));

    if (monitorResetPending.exchange (false))
        clearMonitorState();

    if (monitorBuffer.getNumSamples() < numSamples)
        monitorBuffer.setSize (2, numSamples, false, true, true);

    if (numSamples <= 0)
        return;

    const float* in = inputs[chosenInputChannel (numInputs)];
    if (in == nullptr)
        return;
    monitorBuffer.copyFrom (0, 0, in, numSamples);
    monitorBuffer.copyFrom (1, 0, in, numSamples);

    processMonitorInPlace (numSamples);
    sumInto (monitorBuffer, destination, startSample, numSamples, panGains);
}

void Track::applyWowAndFlutter (int n) noexcept
{
    switch (chainIsa)
    {
        case VectorMath::Isa::avx512: applyWowAndFlutterAvx512 (n); break;
        case VectorMath::Isa::avx2: applyWowAndFlutterAvx2 (n); break;
        case VectorMath::Isa::sse2: applyWowAndFlutterSse2 (n); break;
    }
}

void Track::applyWowAndFlutterSse2 (int n) noexcept
{
    applyWowAndFlutterBody (n);
}

CORVANE_TARGET_AVX2 void Track::applyWowAndFlutterAvx2 (int n) noexcept
{
    applyWowAndFlutterBody (n);
}

CORVANE_TARGET_AVX512 void Track::applyWowAndFlutterAvx512 (int n) noexcept
{
    applyWowAndFlutterBody (n);
}

CORVANE_STAGE void Track::applyWowAndFlutterBody (int n) noexcept
{
    const float wow = wowDepth.load (std::memory_order_relaxed);
    const float flutter = flutterDepth.load (std::memory_order_relaxed);
    if (suppressWow.load (std::memory_order_relaxed) || ! wowEnabled.load (std::memory_order_relaxed)
        || ! (wow > 0.0f || flutter > 0.0f))
        return;

    const float sr = (float) sampleRate;
    const float dW = twoPi * wowRateHz / sr;
    const float dF = twoPi * flutterRateHz / sr;
    const float cosW = std::cos (dW), sinW = std::sin (dW);
    const float cosF = std::cos (dF), sinF = std::sin (dF);

    float* rings[2] = { wowRingL, wowRingR };
    const int w = wowWriteIndex;
    constexpr int mask = wowRingSize - 1;

    // A mono take arrives with both channels alike; while the rings are alike too, both channels
    // come out the same, so the second is copied from the first instead of being worked.
    const bool inStep = processBuffer.getNumChannels() >= 2
                        && std::memcmp (processBuffer.getReadPointer (0), processBuffer.getReadPointer (1),
                                        sizeof (float) * (size_t) n) == 0
                        && std::memcmp (wowRingL, wowRingR, sizeof (wowRingL)) == 0;
    const int channels = inStep ? 1 : juce::jmin (2, processBuffer.getNumChannels());
    float* samples[2] = { channels > 0 ? processBuffer.getWritePointer (0) : nullptr, channels > 1 ? processBuffer.getWritePointer (1) : nullptr };

    // The oscillators' state in locals: as members they would go through memory on every sample
    // (the ring and sample writes could alias them), which lengthens their recurrences.
    float wSin = wowSin, wCos = wowCos, fSin = flutterSin, fCos = flutterCos;
    for (int i = 0; i < n; ++i)
    {
        const float d = wow * wSin + flutter * fSin + (wow + flutter + 2.0f);
        const int writeCell = (w + i) & mask;
        float r = (float) writeCell - d;
        if (r < 0.0f)
            r += (float) wowRingSize;
        int i0 = (int) std::floor (r);
        const float f = r - (float) i0;
        i0 &= mask;
        const int i1 = (i0 + 1) & mask;

        for (int ch = 0; ch < channels; ++ch)
        {
            float* ring = rings[ch];
            float* s = samples[ch];
            ring[writeCell] = s[i];
            s[i] = ring[i0] + (ring[i1] - ring[i0]) * f;
        }

        const float ws = wSin * cosW + wCos * sinW;
        wCos = wCos * cosW - wSin * sinW;
        wSin = ws;
        const float fs = fSin * cosF + fCos * sinF;
        fCos = fCos * cosF - fSin * sinF;
        fSin = fs;
    }
    wowSin = wSin;
    wowCos = wCos;
    flutterSin = fSin;
    flutterCos = fCos;

    wowWriteIndex = (w + n) & mask;

    if (inStep)
    {
        if (n >= wowRingSize)
        {
            std::memcpy (wowRingR, wowRingL, sizeof (wowRingR));
        }
        else
        {
            const int first = juce::jmin (n, wowRingSize - w);
            std::memcpy (wowRingR + w, wowRingL + w, sizeof (float) * (size_t) first);
            std::memcpy (wowRingR, wowRingL, sizeof (float) * (size_t) (n - first));
        }
        processBuffer.copyFrom (1, 0, processBuffer, 0, 0, n);
    }

    // The rotation recurrence drifts in single precision; left alone its amplitude grows until
    // the delay leaves the ring's sensible range after tens of minutes. Renormalise each block.
    const float wowMag = std::sqrt (wowSin * wowSin + wowCos * wowCos);
    if (wowMag > 0.0f)
    {
        wowSin /= wowMag;
        wowCos /= wowMag;
    }
    const float flutterMag = std::sqrt (flutterSin * flutterSin + flutterCos * flutterCos);
    if (flutterMag > 0.0f)
    {
        flutterSin /= flutterMag;
        flutterCos /= flutterMag;
    }
}

//==============================================================================
bool Track::startRecording (const juce::File& file, double rate, int numChannels)
{
    if (! openRecording (file, rate, numChannels))
        return false;
    startRecordingInput();
    return true;
}

void Track::startRecordingInput()
{
    liveWriter.store (writer.get());
}

bool Track::openRecording (const juce::File& file, double rate, int numChannels, bool followWindow)
{
    auto wavWriter = FileHelpers::createWavWriter (file, rate, numChannels);
    if (wavWriter == nullptr)
        return false;

    retireWriter();
    writer = std::make_unique<juce::AudioFormatWriter::ThreadedWriter> (wavWriter.release(), writerThread, 32768);
    // Reset while no writer is reachable, so the first block that reaches the new one stamps it
    // and nothing of the previous recording carries over.
    firstWrittenSample.store (noSampleWritten);
    windowEnded.store (false);
    followsWindow.store (followWindow);
    writerRate.store (rate);
    recordingLog = RecordingLog {};
    acceptedSamples.store (0);
    refusedSamples.store (0);
    writer->setDataReceiver (&diskCounter);
    stretchQueue.reset();
    collectedStretches.clear();
    return true;
}

void Track::endRecordingInput()
{
    liveWriter.store (nullptr);
    // A write that saw the old pointer finishes its queue push; nothing here waits for a callback.
    while (writesInFlight.load() != 0)
        std::this_thread::yield();
}

void Track::closeWriter()
{
    writer.reset(); // writes out what is queued and closes the file
    collectRecordedStretches();
}

void Track::retireWriter()
{
    endRecordingInput();
    closeWriter();
}

void Track::stopRecording (int)
{
    retireWriter();
}

void Track::collectRecordedStretches()
{
    const auto scope = stretchQueue.read (stretchQueue.getNumReady());
    const auto take = [this] (int start, int count) {
        for (int k = 0; k < count; ++k)
        {
            const auto& stretch = stretchSlots[(size_t) (start + k)];
            // A stretch that starts where a later one starts, or after it, never received a sample
            // (the jump's first samples never arrived): the later one replaces it.
            while (! collectedStretches.empty() && collectedStretches.back().fileStart >= stretch.fileStart)
                collectedStretches.pop_back();
            collectedStretches.push_back (stretch);
        }
    };
    take (scope.startIndex1, scope.blockSize1);
    take (scope.startIndex2, scope.blockSize2);
}

juce::int64 Track::recordedTimelineEnd()
{
    collectRecordedStretches();
    const auto fileEnd = acceptedSamples.load() + refusedSamples.load();
    auto end = noSampleWritten;
    for (size_t k = 0; k < collectedStretches.size(); ++k)
    {
        const auto& stretch = collectedStretches[k];
        const auto next = k + 1 < collectedStretches.size() ? collectedStretches[k + 1].fileStart : fileEnd;
        end = std::max (end, stretch.timelineSample + std::max<juce::int64> (0, next - stretch.fileStart));
    }
    return end;
}

Track::DiskProgress Track::diskProgress() const noexcept
{
    return { acceptedSamples.load(), diskCounter.written.load(), refusedSamples.load() };
}

Track::RecordingSummary Track::lastRecordingSummary() const
{
    RecordingSummary summary;
    summary.stretches = collectedStretches;
    summary.samplesQueued = recordingLog.queued;
    summary.stretchesRanOut = recordingLog.full;
    return summary;
}

bool Track::writeSilence (juce::AudioFormatWriter::ThreadedWriter& w, juce::int64& count, juce::int64& queued) noexcept
{
    static const float zeros[512] = {};
    const float* channels[] = { zeros };
    while (count > 0)
    {
        const int chunk = (int) std::min<juce::int64> (count, 512);
        if (! w.write (channels, chunk))
            return false;
        count -= chunk;
        queued += chunk;
    }
    return true;
}

void Track::noteArmChange (bool isArmed, int delay) noexcept
{
    if (isArmed == armSeen)
        return;
    armSeen = isArmed;

    if (delay <= 0)
    {
        armChangeCount = 0;
        recordArmed = isArmed;
        return;
    }

    if (armChangeCount == armChangeRingSize)
    {
        // Arm switched more often within one input latency than the ring holds: the oldest change
        // takes effect now.
        recordArmed = armChanges[(size_t) armChangeHead].armed;
        armChangeHead = (armChangeHead + 1) % armChangeRingSize;
        --armChangeCount;
    }
    armChanges[(size_t) ((armChangeHead + armChangeCount) % armChangeRingSize)] = { inputClock + delay, isArmed };
    ++armChangeCount;
}

void Track::applyArmChangesUpTo (juce::int64 clock) noexcept
{
    while (armChangeCount > 0 && armChanges[(size_t) armChangeHead].at <= clock)
    {
        recordArmed = armChanges[(size_t) armChangeHead].armed;
        armChangeHead = (armChangeHead + 1) % armChangeRingSize;
        --armChangeCount;
    }
}

void Track::noteHeardBlock (juce::int64 timelineSample, int numSamples) noexcept
{
    if (heardRunCount == 0 || timelineSample != heardNext)
    {
        heardRunNewest = (heardRunNewest + 1) % heardRunRingSize;
        heardRuns[(size_t) heardRunNewest] = { inputClock, timelineSample };
        heardRunCount = std::min (heardRunCount + 1, heardRunRingSize);
    }
    heardNext = timelineSample == notPlaying ? notPlaying : timelineSample + numSamples;
}

juce::int64 Track::heardAt (juce::int64 clock, juce::int64& runEnd) const noexcept
{
    for (int k = 0; k < heardRunCount; ++k)
    {
        const auto& run = heardRuns[(size_t) ((heardRunNewest - k + heardRunRingSize) % heardRunRingSize)];
        if (run.clock <= clock)
            return run.timeline == notPlaying ? notPlaying : run.timeline + (clock - run.clock);
        runEnd = std::min (runEnd, run.clock);
    }
    return notPlaying;
}

void Track::writeInputSamples (const float* const* inputs, int numInputs, int numSamples, juce::int64 timelineSample,
                               int inputLatency, const RecordWindow& window)
{
    const bool isArmed = armed.load (std::memory_order_relaxed);
    const float* in = (numInputs > 0 && inputs != nullptr) ? inputs[chosenInputChannel (numInputs)] : nullptr;

    if (isArmed && in != nullptr)
    {
        float blockPeak = 0.0f;
        for (int i = 0; i < numSamples; ++i)
            blockPeak = juce::jmax (blockPeak, std::abs (in[i]));
        raisePeak (peakL, blockPeak);
        raisePeak (peakR, blockPeak);
    }

    if (numSamples <= 0)
        return;

    // An arm change counts from the moment of playing: it reaches the recording one input latency
    // late, stopped or not, since what arrives until then was played before it (a stop's last
    // input latency of input is still recorded).
    const int latency = juce::jmax (0, inputLatency);
    noteArmChange (isArmed, latency);
    noteHeardBlock (timelineSample, numSamples);

    // The writer is fed whether the transport runs or not: what it takes is decided by where the
    // playhead stood when each piece of input was played, so that what arrives after a stop but
    // was played before it still goes in, and nothing played while the transport stood does.
    writesInFlight.fetch_add (1);
    if (auto* w = liveWriter.load())
    {
        // The block in pieces, split where a pending arm change takes effect, where the playhead
        // heard when the input was played starts a new run, and at the window's edges.
        // Read once the writer is reachable: it was set before the writer was let in.
        const bool limited = followsWindow.load();
        const bool windowFrom = limited && window.from != std::numeric_limits<juce::int64>::min();
        const bool windowTo = limited && window.to != std::numeric_limits<juce::int64>::max();
        for (int done = 0; done < numSamples;)
        {
            applyArmChangesUpTo (inputClock + done);
            juce::int64 end = numSamples;
            // The piece ends no later than `distance` samples from here.
            const auto endWithin = [&end, done, numSamples] (juce::int64 distance) {
                end = std::min (end, done + juce::jlimit<juce::int64> (1, numSamples, distance));
            };
            if (armChangeCount > 0)
                endWithin (armChanges[(size_t) armChangeHead].at - (inputClock + done));

            const auto heardClock = inputClock + done - latency;
            auto runEnd = std::numeric_limits<juce::int64>::max();
            const auto performed = heardAt (heardClock, runEnd);
            if (runEnd != std::numeric_limits<juce::int64>::max())
                endWithin (runEnd - heardClock);

            bool take = recordArmed && in != nullptr && performed != notPlaying;
            if (performed != notPlaying)
            {
                if (windowFrom && performed < window.from)
                {
                    take = false;
                    endWithin (window.from - performed);
                }
                else if (windowTo && performed >= window.to)
                {
                    take = false;
                    windowEnded.store (true);
                }
                else if (windowTo)
                {
                    endWithin (window.to - performed);
                }
            }

            feedRecording (*w, take ? in + done : nullptr, (int) (end - done), performed);
            done = (int) end;
        }
    }
    writesInFlight.fetch_sub (1);

    inputClock += numSamples;
    applyArmChangesUpTo (inputClock);
}

void Track::feedRecording (juce::AudioFormatWriter::ThreadedWriter& w, const float* in, int n,
                           juce::int64 timelineSample) noexcept
{
    auto& r = recordingLog;

    // Disarmed: the stretch ends with the last sample taken, and nothing goes into the file.
    if (in == nullptr)
    {
        r.inStretch = false;
        return;
    }
    if (r.full)
        return;

    if (! r.inStretch || timelineSample != r.nextTimelineSample)
    {
        // A piece played elsewhere than where the stretch left off (the playhead jumped) starts a
        // new stretch with its first sample.
        const RecordedStretch stretch { r.nextFileSample, timelineSample };
        const auto scope = stretchQueue.write (1);
        if (scope.blockSize1 + scope.blockSize2 != 1)
        {
            // The message thread has not collected the stretches for too long: with no room to
            // note where this input belongs, it is not recorded at all.
            r.full = true;
            r.inStretch = false;
            return;
        }
        stretchSlots[(size_t) (scope.blockSize1 == 1 ? scope.startIndex1 : scope.startIndex2)] = stretch;
        if (! r.anyStretch)
            firstWrittenSample.store (stretch.timelineSample);
        r.anyStretch = true;
        r.inStretch = true;
    }
    r.nextTimelineSample = timelineSample + n;

    // The silence still owed first, then this block; whatever the queue refuses is owed for later.
    juce::int64 due = n;
    if (writeSilence (w, r.owedSilence, r.queued) && w.write (&in, n))
    {
        due = 0;
        r.queued += n;
    }
    r.owedSilence += due;
    r.refused += due;
    r.nextFileSample += n;
    acceptedSamples.store (r.queued, std::memory_order_relaxed);
    refusedSamples.store (r.refused, std::memory_order_relaxed);
}

//==============================================================================
void Track::reset()
{
    retireWriter();

    {
        const juce::SpinLock::ScopedLockType lock (readerLock);
        reader.reset();
        readPosition = 0;

        // Chain state that the audio thread uses under the lock.
        hpfActive = false;
        eqActive = false;
        eqLowApplied = 0.0f;
        eqMidApplied = 0.0f;
        eqMidFreqApplied = 2500.0f;
        eqHighApplied = 0.0f;
        compEnvelope = 0.0f;
        compGain = 1.0f;
        compSlowEnvelope = 0.0f;
    }

    latencyOffset = 0;
    for (auto& t : takes)
        t.reset();
    activeTake = -1;

    gain = 1.0f;
    pan = 0.0f;
    muted = false;
    armed = false;
    armSafe = false;
    soloed = false;
    peakL = 0.0f;
    peakR = 0.0f;
    hpfCutoff = 0.0f;
    hpfDirty = false;
    compAmount = 0.0f;
    tapeDrive = 0.0f;
    harmColor = 0.0f;
    name = {};
    eqLow = 0.0f;
    eqMid = 0.0f;
    eqMidFreq = 2500.0f;
    eqHigh = 0.0f;
    eqDirty = false;
    isEchoSend = false;
    echoSendLevel = 0.0f;
    echoPan = 0.0f;
    echoVol = 0.7f;
    echoRate = 0.3f;
    echoFeedback = 0.4f;
    echoTreble = 0.5f;
    echoHeadSelect = 0;
    echoBass = 0.5f;
    reverbPan = 0.0f;
    reverbVol = 0.0f;
}

int Track::findFreeSlot() const
{
    for (int s = 0; s < 3; ++s)
        if (takes[(size_t) s] == nullptr)
            return s;
    return -1;
}

int Track::findSlotForRecording() const
{
    for (int s = 0; s < 3; ++s)
        if (takes[(size_t) s] == nullptr || ! takes[(size_t) s]->file.existsAsFile())
            return s;
    return -1;
}

void Track::deleteTake (int slot)
{
    if (slot < 0 || slot > 2)
        return;

    if (slot == activeTake.load())
    {
        const juce::SpinLock::ScopedLockType lock (readerLock);
        reader.reset();
        activeTake = -1;
    }

    if (auto& take = takes[(size_t) slot]; take != nullptr)
    {
        if (ownedFolder == juce::File() || FileHelpers::isInsideFolder (take->file, ownedFolder))
            take->deleteFromDisk();
        take.reset();
    }
}

void Track::loadFileAsTake (const juce::File& file, int slot)
{
    if (slot < 0 || slot > 2)
        return;

    takes[(size_t) slot] = std::make_unique<Take> (file, thumbnailCache, formatManager);
    activeTake = slot;
}
} // namespace Corvane
