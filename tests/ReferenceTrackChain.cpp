#include "ReferenceTrackChain.h"

#include <cmath>
#include <cstring>

// The playback chain of a track as it computed before its speed work, kept unchanged as the
// reference that the track's own chain must reproduce. It works on a track's public chain state.
namespace Reference
{
namespace
{
using Track = Corvane::Track;
using FilterPair = std::array<juce::dsp::IIR::Filter<float>, 2>;
using Coefficients = juce::dsp::IIR::Coefficients<float>;

constexpr float twoPi = juce::MathConstants<float>::twoPi;

float decibelsToGain (float dB) noexcept
{
    return dB <= -100.0f ? 0.0f : std::pow (10.0f, dB / 20.0f);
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
// (Corvane::Track::FilterStates) so that the two channels can be worked together, or only once when they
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

void runFilterChannel (const ActiveFilters& active, int channel, float* d, int n, Corvane::Track::FilterStates& st) noexcept
{
    float s1[4], s2[4], b0[4], b1[4], b2[4], a1[4], a2[4];
    const int count = active.count;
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

void runFilters (juce::AudioBuffer<float>& buffer, int n, bool highPass, bool eq, FilterPair& hp, FilterPair& low,
                 FilterPair& mid, FilterPair& high, Corvane::Track::FilterStates& st) noexcept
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
bool channelsInStep (const juce::AudioBuffer<float>& buffer, int n, const float* lowpass, const float* envelope) noexcept
{
    if (buffer.getNumChannels() < 2 || lowpass[0] != lowpass[1] || envelope[0] != envelope[1])
        return false;
    return std::memcmp (buffer.getReadPointer (0), buffer.getReadPointer (1), sizeof (float) * (size_t) n) == 0;
}

// Feed-forward compressor: fast attack, a release that slows as the signal stays loud, and a
// fixed -6 dB per doubling of (envelope + 1) law floored at -30 dB. No make-up gain.
void runCompressor (juce::AudioBuffer<float>& buffer, int n, int channels, float amount, float sr,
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

    for (int i = 0; i < n; ++i)
    {
        const float x = juce::jmax (std::abs (left[i]), std::abs (right[i])) * detectorGain;
        const float t = juce::jlimit (0.0f, 1.0f, slowEnvelope);
        const float kRel = kR + (kS - kR) * t;
        envelope += (x - envelope) * (x > envelope ? kA : kRel);
        slowEnvelope += (envelope - slowEnvelope) * kM;

        const float target = juce::jmax (floorGain, std::pow (envelope + 1.0f, lawExponent));
        const float kGain = gain > target ? kA : kR + (kS - kR) * juce::jlimit (0.0f, 1.0f, slowEnvelope);
        gain += (target - gain) * kGain;

        left[i] *= gain;
        if (channels > 1)
            right[i] *= gain;
    }
}

// Tape stage: drive into a level-dependent low-pass (loud passages lose highs) and a tanh curve
// biased off centre for even harmonics, with tanh(bias) removed so that silence stays silent.
void runTape (juce::AudioBuffer<float>& buffer, int n, int channels, float drive, float colour, double sr,
              float* lowpass, float* envelope) noexcept
{
    const float bias = 0.25f * colour;
    const float tb = std::tanh (bias);
    const float k = 2.0f * drive + 1.0f;
    const float cA = (float) (1.0 - std::exp (-1.0 / ((double) 0.001f * sr)));
    const float cR = (float) (1.0 - std::exp (-1.0 / ((double) 0.1f * sr)));

    for (int ch = 0; ch < channels; ++ch)
    {
        auto* d = buffer.getWritePointer (ch);
        float e = envelope[ch];
        float y = lowpass[ch];
        for (int i = 0; i < n; ++i)
        {
            const float x = d[i] * k;
            const float ax = std::abs (x);
            e += (ax - e) * (ax > e ? cA : cR);
            const float f = juce::jlimit (0.5f, 1.0f, 1.0f - 0.5f * e);
            y += (x - y) * f;
            d[i] = (std::tanh (3.0f * y + bias) - tb) * 0.333333343f;
        }
        envelope[ch] = e;
        lowpass[ch] = y;
    }
}

// Compressor, fader and tape stage. When both channels are in step only the first is worked
// and copied, which gives the same samples and states as working both.
void runDynamics (juce::AudioBuffer<float>& buffer, int n, float amount, float faderGain, float drive, float colour,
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

struct PanGains
{
    float left, right;
};
} // namespace

void processInPlace (Corvane::Track& t, int n)
{
    // Decaying filter and envelope states must not fall into denormals, which are very slow.
    const juce::ScopedNoDenormals noDenormals;
    const double sr = t.sampleRate;

    if (t.hpfDirty.exchange (false))
    {
        const float cutoff = t.hpfCutoff.load();
        t.hpfActive = cutoff > 10.0f;
        if (t.hpfActive)
            giveCoefficients (t.hpfFilters, Coefficients::makeHighPass (sr, cutoff, 0.707f));
    }

    if (t.eqDirty.exchange (false))
    {
        t.eqLowApplied = t.eqLow.load();
        t.eqMidApplied = t.eqMid.load();
        t.eqMidFreqApplied = t.eqMidFreq.load();
        t.eqHighApplied = t.eqHigh.load();
        t.eqActive = eqWouldSound (t.eqLowApplied, t.eqMidApplied, t.eqHighApplied);
        designEq (t.eqLowFilters, t.eqMidFilters, t.eqHighFilters, sr, t.eqLowApplied, t.eqMidApplied, t.eqMidFreqApplied,
                  t.eqHighApplied);
    }
    runFilters (t.processBuffer, n, t.hpfActive, t.eqActive, t.hpfFilters, t.eqLowFilters, t.eqMidFilters, t.eqHighFilters,
                t.playbackFilterState);

    runDynamics (t.processBuffer, n, t.compAmount.load (std::memory_order_relaxed), t.gain.load (std::memory_order_relaxed),
                 t.tapeDrive.load (std::memory_order_relaxed), t.harmColor.load (std::memory_order_relaxed), sr,
                 t.compEnvelope, t.compGain, t.compSlowEnvelope, t.tapeLowpass, t.tapeEnvelope);
}

void applyWowAndFlutter (Corvane::Track& t, int n) noexcept
{
    const float wow = t.wowDepth.load (std::memory_order_relaxed);
    const float flutter = t.flutterDepth.load (std::memory_order_relaxed);
    if (t.suppressWow.load (std::memory_order_relaxed) || ! t.wowEnabled.load (std::memory_order_relaxed)
        || ! (wow > 0.0f || flutter > 0.0f))
        return;

    const float sr = (float) t.sampleRate;
    const float dW = twoPi * t.wowRateHz / sr;
    const float dF = twoPi * t.flutterRateHz / sr;
    const float cosW = std::cos (dW), sinW = std::sin (dW);
    const float cosF = std::cos (dF), sinF = std::sin (dF);

    const int channels = juce::jmin (2, t.processBuffer.getNumChannels());
    float* rings[2] = { t.wowRingL, t.wowRingR };
    const int w = t.wowWriteIndex;
    constexpr int mask = Corvane::Track::wowRingSize - 1;

    for (int i = 0; i < n; ++i)
    {
        const float d = wow * t.wowSin + flutter * t.flutterSin + (wow + flutter + 2.0f);
        const int writeCell = (w + i) & mask;
        float r = (float) writeCell - d;
        if (r < 0.0f)
            r += (float) Corvane::Track::wowRingSize;
        int i0 = (int) std::floor (r);
        const float f = r - (float) i0;
        i0 &= mask;
        const int i1 = (i0 + 1) & mask;

        for (int ch = 0; ch < channels; ++ch)
        {
            float* ring = rings[ch];
            float* s = t.processBuffer.getWritePointer (ch);
            ring[writeCell] = s[i];
            s[i] = ring[i0] + (ring[i1] - ring[i0]) * f;
        }

        const float ws = t.wowSin * cosW + t.wowCos * sinW;
        t.wowCos = t.wowCos * cosW - t.wowSin * sinW;
        t.wowSin = ws;
        const float fs = t.flutterSin * cosF + t.flutterCos * sinF;
        t.flutterCos = t.flutterCos * cosF - t.flutterSin * sinF;
        t.flutterSin = fs;
    }

    t.wowWriteIndex = (w + n) & mask;

    // The rotation recurrence drifts in single precision; left alone its amplitude grows until
    // the delay leaves the ring's sensible range after tens of minutes. Renormalise each block.
    const float wowMag = std::sqrt (t.wowSin * t.wowSin + t.wowCos * t.wowCos);
    if (wowMag > 0.0f)
    {
        t.wowSin /= wowMag;
        t.wowCos /= wowMag;
    }
    const float flutterMag = std::sqrt (t.flutterSin * t.flutterSin + t.flutterCos * t.flutterCos);
    if (flutterMag > 0.0f)
    {
        t.flutterSin /= flutterMag;
        t.flutterCos /= flutterMag;
    }
}
} // namespace Reference
