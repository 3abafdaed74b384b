#include "engine/MasterBus.h"

#include "engine/VectorMath.h"

#include <cmath>
#include <limits>

namespace Corvane
{
namespace
{
using ArrayCoefficients = juce::dsp::IIR::ArrayCoefficients<float>;

constexpr int ringSize = 64;
constexpr std::uint32_t ringMask = ringSize - 1;
constexpr float twoPi = juce::MathConstants<float>::twoPi;
constexpr int satChunk = 128;

float gainFromDb (float dB) noexcept
{
    return dB > -100.0f ? std::pow (10.0f, dB / 20.0f) : 0.0f;
}

float dbFromGain (float gain) noexcept
{
    return gain > 0.0f ? juce::jmax (20.0f * std::log10 (gain), -100.0f) : -100.0f;
}

// One-pole coefficient for a time constant in seconds.
float onePole (float seconds, double sampleRate) noexcept
{
    return 1.0f - std::exp (-1.0f / (seconds * (float) sampleRate));
}

// Pink hiss from white, for one channel (float) or two side by side (Pair).
template <typename Value>
Value pinkStep (Value* b, Value white) noexcept
{
    b[0] = 0.99886f * b[0] + 0.0555179f * white;
    b[1] = 0.99332f * b[1] + 0.0750759f * white;
    b[2] = 0.969f * b[2] + 0.153852f * white;
    b[3] = 0.8665f * b[3] + 0.3104856f * white;
    b[4] = 0.55f * b[4] + 0.5329522f * white;
    b[5] = -0.7616f * b[5] - 0.016898f * white;
    return b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + 0.5362f * white;
}

void refill (std::vector<juce::dsp::IIR::Filter<float>>& filters, int numChannels, const std::array<float, 6>& design)
{
    // One coefficient object shared by every channel of the set.
    juce::dsp::IIR::Coefficients<float>::Ptr coefficients (new juce::dsp::IIR::Coefficients<float> (design));
    filters.clear();
    filters.reserve ((size_t) numChannels);
    for (int ch = 0; ch < numChannels; ++ch)
        filters.emplace_back (coefficients);
}

void giveDesign (std::vector<juce::dsp::IIR::Filter<float>>& filters, const std::array<float, 6>& design) noexcept
{
    // The storage of a coefficient object already holds a second-order design, so this copies
    // values without allocating.
    if (! filters.empty())
        *filters.front().coefficients = design;
}

// One sample through a second-order filter with the framework's per-sample arithmetic
// (transposed direct form II on its normalised coefficients b0, b1, b2, a1, a2).
// The coefficients are copied in, so that the compiler knows the block's writes cannot change
// them and keeps them out of the way of each sample's work.
struct Biquad
{
    float b0, b1, b2, a1, a2;
    float s1, s2;

    Biquad (const juce::dsp::IIR::Filter<float>& filter, const float* state) noexcept
        : s1 (state[0]), s2 (state[1])
    {
        const float* c = filter.coefficients->getRawCoefficients();
        b0 = c[0];
        b1 = c[1];
        b2 = c[2];
        a1 = c[3];
        a2 = c[4];
    }

    float operator() (float x) noexcept
    {
        const float y = (b0 * x) + s1;
        s1 = (b1 * x) - (a1 * y) + s2;
        s2 = (b2 * x) - (a2 * y);
        return y;
    }

    void store (float* state) const noexcept
    {
        state[0] = s1;
        state[1] = s2;
    }
};

// Two channels' samples side by side in the low lanes of one register, the high lanes zero.
// Each lane of an operation rounds exactly as the same scalar operation does (no fused
// multiply-adds: the project builds with contraction off), so a pair gives each channel the
// samples the scalar arithmetic would, in about half the instructions.
typedef float Pair __attribute__ ((vector_size (16)));

inline Pair pairOf (float first, float second) noexcept
{
    return Pair { first, second, 0.0f, 0.0f };
}

// Two second-order filters, one per lane, with the arithmetic of Biquad.
struct BiquadPair
{
    Pair b0, b1, b2, a1, a2;
    Pair s1, s2;

    BiquadPair (const juce::dsp::IIR::Filter<float>& first, const float* firstState,
                const juce::dsp::IIR::Filter<float>& second, const float* secondState) noexcept
    {
        const float* c = first.coefficients->getRawCoefficients();
        const float* d = second.coefficients->getRawCoefficients();
        b0 = pairOf (c[0], d[0]);
        b1 = pairOf (c[1], d[1]);
        b2 = pairOf (c[2], d[2]);
        a1 = pairOf (c[3], d[3]);
        a2 = pairOf (c[4], d[4]);
        s1 = pairOf (firstState[0], secondState[0]);
        s2 = pairOf (firstState[1], secondState[1]);
    }

    Pair operator() (Pair x) noexcept
    {
        const Pair y = (b0 * x) + s1;
        s1 = (b1 * x) - (a1 * y) + s2;
        s2 = (b2 * x) - (a2 * y);
        return y;
    }

    void store (float* firstState, float* secondState) const noexcept
    {
        firstState[0] = s1[0];
        firstState[1] = s2[0];
        secondState[0] = s1[1];
        secondState[1] = s2[1];
    }
};

// Draws from a juce::Random the way its nextFloat does, with the state held locally for a block
// and handed back at the end: the same sequence without a call per draw.
class InlineRandom
{
public:
    explicit InlineRandom (juce::Random& r) noexcept : source (r), seed (r.getSeed()) {}
    ~InlineRandom() { source.setSeed (seed); }

    InlineRandom (const InlineRandom&) = delete;
    InlineRandom& operator= (const InlineRandom&) = delete;

    float nextFloat() noexcept
    {
        seed = (juce::int64) (((((juce::uint64) seed) * 0x5deece66dULL) + 11) & 0xffffffffffffULL);
        const auto drawn = (int) (seed >> 16);
        const auto result = static_cast<float> (static_cast<juce::uint32> (drawn))
                            / (static_cast<float> (std::numeric_limits<juce::uint32>::max()) + 1.0f);
        return juce::jmin (result, 1.0f - std::numeric_limits<float>::epsilon());
    }

private:
    juce::Random& source;
    juce::int64 seed;
};
} // namespace

MasterBus::MasterBus()
{
    // A bus that was never prepared holds a hotter record; the first prepare replaces it.
    settings.driveLow = 1.2f;
    settings.driveHigh = 3.5f;
    settings.preEmphasisDb = 4.0f;
    settings.hfSoftDb = -2.5f;
    settings.biasScale = 0.01f;
    settings.outputCeiling = 0.85f;
    settings.compThresholdLowDb = -8.0f;
    settings.compThresholdHighDb = -18.0f;
    settings.compRatio = 4.0f;
    settings.makeupScale = 0.35f;
    settings.msNarrowingDb = -1.7f;
    settings.noiseFloorDb = -96.0f;
    active = settings;
}

MasterBus::~MasterBus() = default;

MasterBus::ToneDesigns MasterBus::designToneFilters (double sr, const Settings& s)
{
    ToneDesigns d;
    d.preEmphasis = ArrayCoefficients::makeLowShelf (sr, 200.0f, 0.707f, gainFromDb (s.preEmphasisDb));
    d.deEmphasis = ArrayCoefficients::makeLowShelf (sr, 200.0f, 0.707f, gainFromDb (-s.preEmphasisDb));
    d.hfSoft = ArrayCoefficients::makeHighShelf (sr, 10000.0f, 0.707f, gainFromDb (s.hfSoftDb));
    d.headBump = ArrayCoefficients::makePeakFilter (sr, s.headBumpHz, s.headBumpQ, gainFromDb (s.headBumpDb));
    return d;
}

void MasterBus::prepare (double newSampleRate, int /*blockSize*/, int numChannels, const Settings& newSettings)
{
    // A bus needs at least one channel's worth of filters: the detector reads channel 0's.
    numChannels = juce::jmax (1, numChannels);

    sampleRate = newSampleRate;
    settings = newSettings;
    active = newSettings;

    // Anything still waiting from applySettings is older than this record.
    writerSlot = 0;
    middleSlot.store (1, std::memory_order_release);
    readerSlot = 2;

    const auto& s = active;
    agcDetectorCoeff = onePole (s.agcDetectorTimeSec, sampleRate);
    agcDownCoeff = onePole (s.agcDownTimeSec, sampleRate);
    agcUpCoeff = onePole (s.agcUpTimeSec, sampleRate);
    detectorCoeff = onePole (0.1f, sampleRate);
    compAttackCoeff = onePole (s.compAttackMs / 1000.0f, sampleRate);
    compReleaseCoeff = onePole (s.compReleaseMs / 1000.0f, sampleRate);
    hfBlendCoeff = onePole (0.3f, sampleRate);
    thermalAttackCoeff = onePole (s.thermalAttackSec, sampleRate);
    thermalReleaseCoeff = onePole (s.thermalReleaseSec, sampleRate);

    const auto tone = designToneFilters (sampleRate, s);
    refill (preEmphasisFilters, numChannels, tone.preEmphasis);
    refill (deEmphasisFilters, numChannels, tone.deEmphasis);
    refill (hfSoftFilters, numChannels, tone.hfSoft);
    refill (hfDetectHighPass, numChannels, ArrayCoefficients::makeHighPass (sampleRate, 4000.0f, 0.707f));
    refill (hfDetectLowPass, numChannels, ArrayCoefficients::makeLowPass (sampleRate, 4000.0f, 0.707f));
    refill (headBumpFilters, numChannels, tone.headBump);
    refill (lowEndFilters, numChannels, ArrayCoefficients::makeLowPass (sampleRate, s.lowEndCrossoverHz, 0.707f));

    wowRings.assign ((size_t) numChannels, std::vector<float> ((size_t) ringSize, 0.0f));
    ringWritePos = 0;
    wowPhase = flutterPhase = 0.0f;

    lowEndEnvCoeff = onePole (0.015f, sampleRate);
    lowEndAttackCoeff = onePole (s.lowEndAttackMs / 1000.0f, sampleRate);
    lowEndReleaseCoeff = onePole (s.lowEndReleaseMs / 1000.0f, sampleRate);

    preparedChannels = numChannels;
    filterStates.assign ((size_t) numStateSets * (size_t) numChannels * 2, 0.0f);

    reset();
    prepared = true;
}

void MasterBus::reset()
{
    levelEnvelope = hfEnergy = lfEnergy = thermalState = compEnvelope = 0.0f;
    hfBlend = 0.5f;
    compGain = prevMakeupGain = prevDrive = 1.0f;

    for (auto* set : { &preEmphasisFilters, &deEmphasisFilters, &hfSoftFilters, &hfDetectHighPass,
                       &hfDetectLowPass, &headBumpFilters, &lowEndFilters })
        for (auto& f : *set)
            f.reset();
    std::fill (filterStates.begin(), filterStates.end(), 0.0f);

    lowEndEnvelope = 0.0f;
    lowEndGain = 1.0f;
    agcDetector = agcGainDb = 0.0f;

    for (auto& ring : wowRings)
        std::fill (ring.begin(), ring.end(), 0.0f);

    ringWritePos = 0;
    wowPhase = flutterPhase = wowNoise = flutterNoise = 0.0f;
    std::fill (std::begin (pinkLeft), std::end (pinkLeft), 0.0f);
    std::fill (std::begin (pinkRight), std::end (pinkRight), 0.0f);
}

void MasterBus::applySettings (const Settings& newSettings)
{
    settings = newSettings;

    if (! prepared)
        return;

    auto& slot = updateSlots[(size_t) writerSlot];
    slot.settings = newSettings;
    slot.designs = designToneFilters (sampleRate, newSettings);
    writerSlot = middleSlot.exchange (writerSlot | newUpdateFlag, std::memory_order_acq_rel) & ~newUpdateFlag;
}

void MasterBus::takePendingUpdate() noexcept
{
    if ((middleSlot.load (std::memory_order_relaxed) & newUpdateFlag) == 0)
        return;

    readerSlot = middleSlot.exchange (readerSlot, std::memory_order_acq_rel) & ~newUpdateFlag;
    const auto& update = updateSlots[(size_t) readerSlot];

    active = update.settings;
    giveDesign (preEmphasisFilters, update.designs.preEmphasis);
    giveDesign (deEmphasisFilters, update.designs.deEmphasis);
    giveDesign (hfSoftFilters, update.designs.hfSoft);
    giveDesign (headBumpFilters, update.designs.headBump);
}

void MasterBus::seedRandom (juce::int64 seed) noexcept
{
    // Derive the second seed rather than offsetting it: neighbouring seeds give nearly parallel
    // sequences in this generator.
    juce::Random mixer (seed);
    wowRandom.setSeed (mixer.nextInt64());
    noiseRandomLeft.setSeed (mixer.nextInt64());
    noiseRandomRight.setSeed (2);
}

void MasterBus::processAGC (juce::AudioBuffer<float>& buffer)
{
    const auto& s = active;
    const int numChannels = buffer.getNumChannels();
    const int n = buffer.getNumSamples();

    if (! s.agcEnabled || n <= 0)
        return;

    auto* const* data = buffer.getArrayOfWritePointers();
    const float channelDivisor = (float) juce::jmax (numChannels, 1);

    for (int i = 0; i < n; ++i)
    {
        float sum = 0.0f;
        for (int ch = 0; ch < numChannels; ++ch)
            sum += data[ch][i] * data[ch][i];

        agcDetector += (std::sqrt (sum / channelDivisor) - agcDetector) * agcDetectorCoeff;

        const float correction = juce::jlimit (-s.agcMaxCutDb, s.agcMaxBoostDb,
                                               (s.agcTargetDb - dbFromGain (agcDetector + 1e-10f)) * s.agcAmount);
        agcGainDb += (correction - agcGainDb) * (agcGainDb <= correction ? agcUpCoeff : agcDownCoeff);

        const float gain = gainFromDb (agcGainDb);
        for (int ch = 0; ch < numChannels; ++ch)
            data[ch][i] *= gain;
    }
}

float MasterBus::lowEndTarget (float envelope, float thresholdGain) const noexcept
{
    if (envelope <= thresholdGain)
        return 1.0f;

    const float over = dbFromGain (envelope / thresholdGain) * 0.75f;
    return gainFromDb (-juce::jmin (active.lowEndMaxAttenDb, over));
}

void MasterBus::processLowEnd (juce::AudioBuffer<float>& buffer)
{
    const auto& s = active;
    const int numChannels = buffer.getNumChannels();
    const int n = buffer.getNumSamples();

    if (numChannels == 0 || (size_t) numChannels > lowEndFilters.size())
        return;

    const float thresholdGain = gainFromDb (s.lowEndThresholdDb);
    auto targetFor = [&] (float envelope) noexcept { return lowEndTarget (envelope, thresholdGain); };

    auto stepGain = [&] (float target) noexcept
    {
        lowEndGain += (target - lowEndGain) * (lowEndGain <= target ? lowEndReleaseCoeff : lowEndAttackCoeff);
    };

    if (numChannels == 1)
    {
        // A lone channel is its own mono low band; the detector sees its level as is.
        auto* left = buffer.getWritePointer (0);
        Biquad filter (lowEndFilters[0], stateOf (lowEndSet, 0));

        for (int i = 0; i < n; ++i)
        {
            const float lowL = filter (left[i]);
            lowEndEnvelope += (std::abs (lowL) - lowEndEnvelope) * lowEndEnvCoeff;
            stepGain (targetFor (lowEndEnvelope));
            left[i] = left[i] - lowL + lowEndGain * lowL;
        }
        filter.store (stateOf (lowEndSet, 0));
        return;
    }

    auto* left = buffer.getWritePointer (0);
    auto* right = buffer.getWritePointer (1);
    Biquad filterL (lowEndFilters[0], stateOf (lowEndSet, 0));
    Biquad filterR (lowEndFilters[1], stateOf (lowEndSet, 1));

    for (int i = 0; i < n; ++i)
    {
        const float lowL = filterL (left[i]);
        const float lowR = filterR (right[i]);

        lowEndEnvelope += (std::sqrt ((lowL * lowL + lowR * lowR) * 0.5f) - lowEndEnvelope) * lowEndEnvCoeff;
        stepGain (targetFor (lowEndEnvelope));

        const float lowMono = 0.5f * lowEndGain * (lowL + lowR);
        left[i] = left[i] - lowL + lowMono;
        right[i] = right[i] - lowR + lowMono;
    }
    filterL.store (stateOf (lowEndSet, 0));
    filterR.store (stateOf (lowEndSet, 1));
}

MasterBus::BlockValues MasterBus::blockValues (int n) noexcept
{
    const auto& s = active;
    BlockValues v;

    // The blend moves once per block, even for an empty block.
    hfBlend += (hfEnergy / (lfEnergy + hfEnergy + 1e-10f) - hfBlend) * hfBlendCoeff;

    const float t = (dbFromGain (levelEnvelope + 1e-10f) + 40.0f) / 34.0f;

    const float driveInterp = s.driveLow + (s.driveHigh - s.driveLow) * t;
    const float drive = driveInterp < s.driveLow ? s.driveLow : juce::jmin (driveInterp, s.driveHigh);

    const float thrInterp = s.compThresholdLowDb + (s.compThresholdHighDb - s.compThresholdLowDb) * t;
    v.thresholdDb = thrInterp < s.compThresholdHighDb ? s.compThresholdHighDb : juce::jmin (thrInterp, s.compThresholdLowDb);

    v.thresholdGain = gainFromDb (v.thresholdDb);
    v.slope = 1.0f - 1.0f / s.compRatio;
    v.makeupTarget = gainFromDb (-v.thresholdDb * v.slope * s.makeupScale);

    // An empty drive range leaves the drive fixed at driveLow: the tape stays cold.
    const float driveRange = s.driveHigh - s.driveLow;
    const float driveNorm = driveRange != 0.0f ? juce::jlimit (0.0f, 1.0f, (drive - s.driveLow) / driveRange) : 0.0f;
    const float thermalCoeff = driveNorm > thermalState ? thermalAttackCoeff : thermalReleaseCoeff;
    thermalState += (driveNorm - thermalState) * (1.0f - std::pow (1.0f - thermalCoeff, (float) n));
    v.T = thermalState;

    v.d0 = prevDrive;
    v.driveStep = n >= 2 ? (drive - v.d0) / (float) (n - 1) : 0.0f;
    prevDrive = drive;

    v.hfAmount = juce::jlimit (0.0f, 1.0f, (hfBlend - 0.2f) / 0.6f);
    return v;
}

void MasterBus::runHeadBump (int channel, float* data, int n) noexcept
{
    // The head bump runs a whole block like the framework's block filter, whose state values
    // snap to zero below 1e-8 at the end of each block.
    float* state = stateOf (headBumpSet, channel);
    Biquad bump (headBumpFilters[(size_t) channel], state);
    for (int i = 0; i < n; ++i)
        data[i] = bump (data[i]);
    bump.store (state);
    juce::dsp::util::snapToZero (state[0]);
    juce::dsp::util::snapToZero (state[1]);
}

void MasterBus::process (juce::AudioBuffer<float>& buffer)
{
    if (! prepared)
        return;

    const juce::ScopedNoDenormals noDenormals;

    takePendingUpdate();

    processAGC (buffer);

    if (buffer.getNumChannels() == 2 && preparedChannels >= 2 && buffer.getNumSamples() > 0)
        processStereo (buffer.getWritePointer (0), buffer.getWritePointer (1), buffer.getNumSamples());
    else
        processAnyLayout (buffer);
}

void MasterBus::processStereo (float* left, float* right, int n) noexcept
{
    switch (stereoIsa)
    {
        case VectorMath::Isa::avx512: processStereoAvx512 (left, right, n); break;
        case VectorMath::Isa::avx2: processStereoAvx2 (left, right, n); break;
        case VectorMath::Isa::sse2: processStereoSse2 (left, right, n); break;
    }
}

// The stereo path is written once (always inlined into a build per instruction set, below). The
// compiler keeps to IEEE single precision on every set and the build forbids fused multiply-adds,
// so each build rounds every value exactly as the others do.
#define CORVANE_STEREO_BODY inline __attribute__ ((always_inline))

CORVANE_STEREO_BODY void MasterBus::processStereoBody (float* left, float* right, int n) noexcept
{
    const auto& s = active;
    const float ceiling = s.outputCeiling;

    // --- low end, detection and pre-emphasis in one pass -------------------------------------
    // Each sample goes through the three in order; their recurrences are independent of each
    // other, so the processor overlaps them. The pre-emphasised samples replace the input, which
    // nothing else reads.
    {
        const float lowThreshold = gainFromDb (s.lowEndThresholdDb);

        // Once the low band is this far above its threshold (a little more than the level at
        // which the attenuation reaches its limit, a margin far beyond the rounding of the level
        // arithmetic), its target is the full cut without working out the level in decibels.
        const float maxAtten = s.lowEndMaxAttenDb;
        const float fullCutRatio = maxAtten >= 0.0f && maxAtten <= 100.0f
                                       ? (float) (std::pow (10.0, (double) maxAtten / 15.0) * 1.0001)
                                       : std::numeric_limits<float>::infinity();
        const float fullCut = gainFromDb (-maxAtten);
        // The same test on the level itself, without a division per sample; the product's
        // rounding is far inside the margin.
        const float fullCutLevel = (float) ((double) fullCutRatio * (double) lowThreshold);

        // Pairs: the low band of both channels, the tone detector's high and low pass of the
        // left channel, the pre-emphasis of both channels.
        BiquadPair low (lowEndFilters[0], stateOf (lowEndSet, 0), lowEndFilters[1], stateOf (lowEndSet, 1));
        BiquadPair tone (hfDetectHighPass[0], stateOf (hfDetectHighSet, 0), hfDetectLowPass[0], stateOf (hfDetectLowSet, 0));
        BiquadPair pre (preEmphasisFilters[0], stateOf (preEmphasisSet, 0), preEmphasisFilters[1], stateOf (preEmphasisSet, 1));
        const Pair ceilingPair = pairOf (ceiling, ceiling);

        float lowEnv = lowEndEnvelope, lowGain = lowEndGain;
        float level = levelEnvelope, hf = hfEnergy, lf = lfEnergy;
        const float envCoeff = lowEndEnvCoeff, releaseCoeff = lowEndReleaseCoeff, attackCoeff = lowEndAttackCoeff;
        const float detector = detectorCoeff;

        for (int i = 0; i < n; ++i)
        {
            const Pair x = pairOf (left[i], right[i]);
            const Pair band = low (x);
            const float bl = band[0], br = band[1];

            lowEnv += (std::sqrt ((bl * bl + br * br) * 0.5f) - lowEnv) * envCoeff;
            float target = 1.0f;
            if (! (lowEnv <= lowThreshold))
                target = lowEnv >= fullCutLevel ? fullCut : lowEndTarget (lowEnv, lowThreshold);
            lowGain += (target - lowGain) * (lowGain <= target ? releaseCoeff : attackCoeff);

            const float mono = 0.5f * lowGain * (bl + br);
            const Pair folded = x - band + pairOf (mono, mono);
            const float l = folded[0], r = folded[1];

            level += (std::sqrt ((l * l + r * r) * 0.5f) - level) * detector;
            const Pair split = tone (pairOf (l, l));
            const float h = split[0], lo = split[1];
            hf += (h * h - hf) * detector;
            lf += (lo * lo - lf) * detector;

            const Pair emphasised = pre (folded * ceilingPair);
            left[i] = emphasised[0];
            right[i] = emphasised[1];
        }

        lowEndEnvelope = lowEnv;
        lowEndGain = lowGain;
        levelEnvelope = level;
        hfEnergy = hf;
        lfEnergy = lf;
        low.store (stateOf (lowEndSet, 0), stateOf (lowEndSet, 1));
        tone.store (stateOf (hfDetectHighSet, 0), stateOf (hfDetectLowSet, 0));
        pre.store (stateOf (preEmphasisSet, 0), stateOf (preEmphasisSet, 1));
    }

    const BlockValues v = blockValues (n);
    const float T = v.T;
    const float hotCubic = T * s.thermalCubic;

    const float m0 = prevMakeupGain;
    const float makeupStep = n >= 2 ? (v.makeupTarget - m0) / (float) (n - 1) : 0.0f;
    prevMakeupGain = v.makeupTarget;

    const float sideGain = gainFromDb (T * s.msNarrowingDb);

    const bool wow = s.wowDepth > 0.0f || s.flutterDepth > 0.0f;
    const float incWow = s.wowRateHz * twoPi / (float) sampleRate;
    const float incFlutter = s.flutterRateHz * twoPi / (float) sampleRate;
    const float base = s.wowDepth + s.flutterDepth + 2.0f;
    float* const ringL = wowRings[0].data();
    float* const ringR = wowRings[1].data();
    std::uint32_t writePos = ringWritePos;

    const bool hiss = s.noiseFloorDb > -90.0f;
    const float noiseGain = gainFromDb (s.noiseFloorDb);

    BiquadPair de (deEmphasisFilters[0], stateOf (deEmphasisSet, 0), deEmphasisFilters[1], stateOf (deEmphasisSet, 1));
    BiquadPair soft (hfSoftFilters[0], stateOf (hfSoftSet, 0), hfSoftFilters[1], stateOf (hfSoftSet, 1));
    BiquadPair bump (headBumpFilters[0], stateOf (headBumpSet, 0), headBumpFilters[1], stateOf (headBumpSet, 1));

    // The rest is worked a chunk at a time: the tape curve, whose hyperbolic tangents cost the
    // most, many at a time; then de-emphasis with the compressor's detector; the compressor's
    // targets; and the gain, crosstalk, wow, head bump and hiss of each sample in one pass.
    for (int start = 0; start < n; start += satChunk)
    {
        const int m = juce::jmin (satChunk, n - start);
        float* const l = left + start;
        float* const r = right + start;

        // --- saturation ------------------------------------------------------------------------
        {
            // The drive's own curve points, per sample while the drive ramps, once while it
            // holds: coldOffset, coldNorm and hotNorm side by side, for one pass of tangents.
            float d[satChunk], bias[satChunk], curve[3 * satChunk];
            const int distinct = v.driveStep != 0.0f ? m : 1;
            float* const coldOffset = curve;
            float* const coldNorm = curve + distinct;
            float* const hotNorm = curve + 2 * distinct;
            for (int j = 0; j < distinct; ++j)
            {
                d[j] = v.d0 + (float) (start + j) * v.driveStep;
                bias[j] = (d[j] - 1.0f) * s.biasScale;
                coldOffset[j] = d[j] * bias[j];
                coldNorm[j] = d[j] * (1.0f + bias[j]);
                hotNorm[j] = 1.6f * d[j];
            }
            VectorMath::tanh (curve, curve, 3 * distinct);
            for (int j = 0; j < distinct; ++j)
            {
                coldNorm[j] += 1e-10f;
                hotNorm[j] += 1e-10f;
            }

            // Both channels' arguments side by side: cold left, hot left, cold right, hot right.
            float args[4 * satChunk];
            float* const coldL = args;
            float* const hotL = args + m;
            float* const coldR = args + 2 * m;
            float* const hotR = args + 3 * m;
            if (distinct == m)
            {
                for (int j = 0; j < m; ++j)
                {
                    coldL[j] = d[j] * (l[j] + bias[j]);
                    hotL[j] = 1.6f * d[j] * l[j];
                    coldR[j] = d[j] * (r[j] + bias[j]);
                    hotR[j] = 1.6f * d[j] * r[j];
                }
            }
            else
            {
                const float dh = d[0], bh = bias[0];
                for (int j = 0; j < m; ++j)
                {
                    coldL[j] = dh * (l[j] + bh);
                    hotL[j] = 1.6f * dh * l[j];
                    coldR[j] = dh * (r[j] + bh);
                    hotR[j] = 1.6f * dh * r[j];
                }
            }
            VectorMath::tanh (args, args, 4 * m);

            auto shape = [&] (float* out, const float* cold, const float* hot, int j, int k) noexcept
            {
                const float y = out[j];
                const float c = (cold[j] - coldOffset[k]) / coldNorm[k];
                const float h = hot[j] / hotNorm[k] + hotCubic * y * y * y;
                out[j] = c + (h - c) * T;
            };
            if (distinct == m)
            {
                for (int j = 0; j < m; ++j)
                {
                    shape (l, coldL, hotL, j, j);
                    shape (r, coldR, hotR, j, j);
                }
            }
            else
            {
                for (int j = 0; j < m; ++j)
                {
                    shape (l, coldL, hotL, j, 0);
                    shape (r, coldR, hotR, j, 0);
                }
            }
        }

        // --- de-emphasis, high-frequency softening and the compressor's detector ---------------
        float targets[satChunk];
        {
            float envelope = compEnvelope;
            const float hfAmount = v.hfAmount, detector = detectorCoeff;
            const Pair amount = pairOf (hfAmount, hfAmount);
            const Pair divisor = Pair { ceiling, ceiling, 1.0f, 1.0f };
            for (int j = 0; j < m; ++j)
            {
                const Pair z = de (pairOf (l[j], r[j]));
                const Pair w = soft (z);
                const Pair o = (z + (w - z) * amount) / divisor;
                const float ol = o[0], orr = o[1];
                l[j] = ol;
                r[j] = orr;

                envelope += (std::sqrt ((ol * ol + orr * orr) / 2.0f) - envelope) * detector;
                targets[j] = envelope;
            }
            compEnvelope = envelope;
        }

        // --- the compressor's targets, from the detector's levels ------------------------------
        for (int j = 0; j < m; ++j)
            targets[j] = targets[j] > v.thresholdGain ? gainFromDb (-(dbFromGain (targets[j]) - v.thresholdDb) * v.slope) : 1.0f;

        // --- the wow's oscillators -------------------------------------------------------------
        // A depth of zero takes an oscillator out of the delay exactly (its term is a signed
        // zero, which the base then absorbs), so its sine is not needed.
        float wowSine[satChunk], flutterSine[satChunk];
        if (wow)
        {
            float phase = wowPhase;
            for (int j = 0; j < m; ++j)
            {
                wowSine[j] = s.wowDepth != 0.0f ? std::sin (phase) : 0.0f;
                phase += incWow;
                if (phase >= twoPi)
                    phase -= twoPi;
            }
            wowPhase = phase;

            phase = flutterPhase;
            for (int j = 0; j < m; ++j)
            {
                flutterSine[j] = s.flutterDepth != 0.0f ? std::sin (phase) : 0.0f;
                phase += incFlutter;
                if (phase >= twoPi)
                    phase -= twoPi;
            }
            flutterPhase = phase;
        }

        // --- compressor gain, wow delays and hiss, each in a pass of its own ------------------
        // None of them depends on the programme within the chunk, and apart they leave the
        // per-sample pass below few enough values to keep every filter state in a register.
        float gains[satChunk];
        {
            float gainState = compGain;
            const float releaseCoeff = compReleaseCoeff, attackCoeff = compAttackCoeff;
            for (int j = 0; j < m; ++j)
            {
                const float target = targets[j];
                gainState += (target - gainState) * (gainState <= target ? releaseCoeff : attackCoeff);
                gains[j] = (m0 + (float) (start + j) * makeupStep) * gainState;
            }
            compGain = gainState;
        }

        int taps[satChunk];
        float fractions[satChunk];
        if (wow)
        {
            const float wowDepth = s.wowDepth, flutterDepth = s.flutterDepth;
            float noiseWow = wowNoise, noiseFlutter = flutterNoise;
            InlineRandom wowDraw (wowRandom);
            for (int j = 0; j < m; ++j)
            {
                const float white = 2.0f * wowDraw.nextFloat() - 1.0f;
                noiseWow += (white - noiseWow) * 0.001f;
                noiseFlutter += (white - noiseFlutter) * 0.05f;

                const float modWow = wowDepth != 0.0f ? wowSine[j] * 0.7f + noiseWow * 0.3f : 0.0f;
                const float modFlutter = flutterDepth != 0.0f ? flutterSine[j] * 0.6f + noiseFlutter * 0.4f : 0.0f;

                // The interpolator reads one slot ahead of and two behind the delay, so the
                // delay must stay within 1 and 61 samples of the 64-slot ring; out-of-range
                // settings are held there rather than reading stale slots.
                float delay = modWow * wowDepth + modFlutter * flutterDepth + base;
                if (! (delay >= 1.0f))
                    delay = 1.0f;
                else if (delay > 61.0f)
                    delay = 61.0f;

                const int k = (int) delay;
                taps[j] = k;
                fractions[j] = delay - (float) k;
            }
            wowNoise = noiseWow;
            flutterNoise = noiseFlutter;
        }

        Pair hissAdded[satChunk];
        if (hiss)
        {
            // The hiss filters' state in locals: kept in memory it would go through a store and a
            // load on every sample's recurrence.
            Pair pink[6];
            for (int k = 0; k < 6; ++k)
                pink[k] = pairOf (pinkLeft[k], pinkRight[k]);
            const Pair hissGain = pairOf (noiseGain, noiseGain);
            InlineRandom hissLeft (noiseRandomLeft), hissRight (noiseRandomRight);
            for (int j = 0; j < m; ++j)
            {
                const float whiteL = 2.0f * hissLeft.nextFloat() - 1.0f;
                const float whiteR = 2.0f * hissRight.nextFloat() - 1.0f;
                hissAdded[j] = pinkStep (pink, pairOf (whiteL, whiteR)) * Pair { 0.11f, 0.11f, 0.0f, 0.0f } * hissGain;
            }
            for (int k = 0; k < 6; ++k)
            {
                pinkLeft[k] = pink[k][0];
                pinkRight[k] = pink[k][1];
            }
        }

        // --- gain, crosstalk, wow, head bump and hiss ------------------------------------------
        for (int j = 0; j < m; ++j)
        {
            const float gain = gains[j];
            const float gl = l[j] * gain;
            const float gr = r[j] * gain;

            const float mid = (gl + gr) * 0.5f;
            const float side = (gl - gr) * 0.5f * sideGain;
            const float wl = mid + side;
            const float wr = mid - side;
            float xl = wl + 0.005f * wr;
            float xr = wr + 0.005f * wl;

            if (wow)
            {
                const float f = fractions[j];
                const std::uint32_t q = writePos - (std::uint32_t) taps[j];

                ringL[writePos & ringMask] = xl;
                ringR[writePos & ringMask] = xr;
                auto tap = [&] (std::uint32_t at) noexcept { return pairOf (ringL[at & ringMask], ringR[at & ringMask]); };
                const Pair p0 = tap (q + 1), p1 = tap (q), p2 = tap (q - 1), p3 = tap (q - 2);
                const Pair read = 0.5f * (2.0f * p1 + (p2 - p0) * f + (2.0f * p0 - 5.0f * p1 + 4.0f * p2 - p3) * f * f
                                          + (3.0f * p1 - p0 - 3.0f * p2 + p3) * f * f * f);
                xl = read[0];
                xr = read[1];
                ++writePos;
            }

            Pair out = bump (pairOf (xl, xr));
            if (hiss)
                out = out + hissAdded[j];

            l[j] = out[0];
            r[j] = out[1];
        }
    }

    ringWritePos = writePos;
    de.store (stateOf (deEmphasisSet, 0), stateOf (deEmphasisSet, 1));
    soft.store (stateOf (hfSoftSet, 0), stateOf (hfSoftSet, 1));
    bump.store (stateOf (headBumpSet, 0), stateOf (headBumpSet, 1));
    for (int ch = 0; ch < 2; ++ch)
    {
        float* state = stateOf (headBumpSet, ch);
        juce::dsp::util::snapToZero (state[0]);
        juce::dsp::util::snapToZero (state[1]);
    }
}

void MasterBus::processStereoSse2 (float* left, float* right, int n) noexcept
{
    processStereoBody (left, right, n);
}

CORVANE_TARGET_AVX2 void MasterBus::processStereoAvx2 (float* left, float* right, int n) noexcept
{
    processStereoBody (left, right, n);
}

CORVANE_TARGET_AVX512 void MasterBus::processStereoAvx512 (float* left, float* right, int n) noexcept
{
    processStereoBody (left, right, n);
}

#undef CORVANE_STEREO_BODY

void MasterBus::processAnyLayout (juce::AudioBuffer<float>& buffer) noexcept
{
    const auto& s = active;
    const int numChannels = buffer.getNumChannels();
    const int n = buffer.getNumSamples();
    auto* const* data = buffer.getArrayOfWritePointers();

    processLowEnd (buffer);

    // --- detection: programme level of all channels, tone balance of channel 0 ---------------
    if (numChannels > 0 && n > 0)
    {
        Biquad highPass (hfDetectHighPass[0], stateOf (hfDetectHighSet, 0));
        Biquad lowPass (hfDetectLowPass[0], stateOf (hfDetectLowSet, 0));

        for (int i = 0; i < n; ++i)
        {
            const float l = data[0][i];
            const float p = numChannels == 1 ? l * l : (l * l + data[1][i] * data[1][i]) * 0.5f;
            levelEnvelope += (std::sqrt (p) - levelEnvelope) * detectorCoeff;

            const float h = highPass (l);
            const float lo = lowPass (l);
            hfEnergy += (h * h - hfEnergy) * detectorCoeff;
            lfEnergy += (lo * lo - lfEnergy) * detectorCoeff;
        }
        highPass.store (stateOf (hfDetectHighSet, 0));
        lowPass.store (stateOf (hfDetectLowSet, 0));
    }

    const BlockValues v = blockValues (n);

    // --- saturation ----------------------------------------------------------------------------
    const float ceiling = s.outputCeiling;
    const float T = v.T;
    const float d0 = v.d0;
    const float driveStep = v.driveStep;
    const float hfAmount = v.hfAmount;
    const float hotCubic = T * s.thermalCubic;

    // Worked in passes over chunks of the block so that the hyperbolic tangents, which cost the
    // most, are taken many at a time; every sample sees the same operations as one by one.
    for (int start = 0; start < n; start += satChunk)
    {
        const int m = juce::jmin (satChunk, n - start);
        float d[satChunk], bias[satChunk], coldOffset[satChunk], coldNorm[satChunk], hotNorm[satChunk];
        float y[satChunk], coldArg[satChunk], hotArg[satChunk];

        // The drive's own curve points, per sample while the drive ramps, once while it holds.
        const int distinct = driveStep != 0.0f ? m : 1;
        for (int j = 0; j < distinct; ++j)
        {
            d[j] = d0 + (float) (start + j) * driveStep;
            bias[j] = (d[j] - 1.0f) * s.biasScale;
            coldOffset[j] = d[j] * bias[j];
            coldNorm[j] = d[j] * (1.0f + bias[j]);
            hotNorm[j] = 1.6f * d[j];
        }
        VectorMath::tanh (coldOffset, coldOffset, distinct);
        VectorMath::tanh (coldNorm, coldNorm, distinct);
        VectorMath::tanh (hotNorm, hotNorm, distinct);
        for (int j = 0; j < distinct; ++j)
        {
            coldNorm[j] += 1e-10f;
            hotNorm[j] += 1e-10f;
        }
        for (int j = distinct; j < m; ++j)
        {
            d[j] = d[0];
            bias[j] = bias[0];
            coldOffset[j] = coldOffset[0];
            coldNorm[j] = coldNorm[0];
            hotNorm[j] = hotNorm[0];
        }

        for (int ch = 0; ch < numChannels; ++ch)
        {
            const auto c = (size_t) ch;
            float* const out = data[ch] + start;

            const bool filtered = ch < preparedChannels;
            if (filtered)
            {
                Biquad pre (preEmphasisFilters[c], stateOf (preEmphasisSet, ch));
                for (int j = 0; j < m; ++j)
                    y[j] = pre (out[j] * ceiling);
                pre.store (stateOf (preEmphasisSet, ch));
            }
            else
            {
                for (int j = 0; j < m; ++j)
                    y[j] = out[j] * ceiling;
            }

            for (int j = 0; j < m; ++j)
            {
                coldArg[j] = d[j] * (y[j] + bias[j]);
                hotArg[j] = 1.6f * d[j] * y[j];
            }
            VectorMath::tanh (coldArg, coldArg, m);
            VectorMath::tanh (hotArg, hotArg, m);

            for (int j = 0; j < m; ++j)
            {
                const float cold = (coldArg[j] - coldOffset[j]) / coldNorm[j];
                const float hot = hotArg[j] / hotNorm[j] + hotCubic * y[j] * y[j] * y[j];
                y[j] = cold + (hot - cold) * T;
            }

            if (filtered)
            {
                Biquad de (deEmphasisFilters[c], stateOf (deEmphasisSet, ch));
                Biquad hf (hfSoftFilters[c], stateOf (hfSoftSet, ch));
                for (int j = 0; j < m; ++j)
                {
                    const float z = de (y[j]);
                    const float w = hf (z);
                    out[j] = (z + (w - z) * hfAmount) / ceiling;
                }
                de.store (stateOf (deEmphasisSet, ch));
                hf.store (stateOf (hfSoftSet, ch));
            }
            else
            {
                for (int j = 0; j < m; ++j)
                    out[j] = y[j] / ceiling;
            }
        }
    }

    // --- compressor: one gain for all channels, make-up gliding across the block --------------
    const float m0 = prevMakeupGain;
    const float makeupStep = n >= 2 ? (v.makeupTarget - m0) / (float) (n - 1) : 0.0f;
    prevMakeupGain = v.makeupTarget;
    const float channelDivisor = (float) juce::jmax (numChannels, 1);

    for (int i = 0; i < n; ++i)
    {
        float sum = 0.0f;
        for (int ch = 0; ch < numChannels; ++ch)
            sum += data[ch][i] * data[ch][i];

        compEnvelope += (std::sqrt (sum / channelDivisor) - compEnvelope) * detectorCoeff;

        float target = 1.0f;
        if (compEnvelope > v.thresholdGain)
            target = gainFromDb (-(dbFromGain (compEnvelope) - v.thresholdDb) * v.slope);

        compGain += (target - compGain) * (compGain <= target ? compReleaseCoeff : compAttackCoeff);

        const float gain = (m0 + (float) i * makeupStep) * compGain;
        for (int ch = 0; ch < numChannels; ++ch)
            data[ch][i] *= gain;
    }

    // --- stereo width and crosstalk ------------------------------------------------------------
    if (numChannels >= 2 && n > 0)
    {
        const float sideGain = gainFromDb (v.T * s.msNarrowingDb);
        auto* left = data[0];
        auto* right = data[1];

        for (int i = 0; i < n; ++i)
        {
            const float mid = (left[i] + right[i]) * 0.5f;
            const float side = (left[i] - right[i]) * 0.5f * sideGain;
            const float l = mid + side;
            const float r = mid - side;
            left[i] = l + 0.005f * r;
            right[i] = r + 0.005f * l;
        }
    }

    // --- wow and flutter -----------------------------------------------------------------------
    if ((s.wowDepth > 0.0f || s.flutterDepth > 0.0f) && n > 0)
    {
        const float incWow = s.wowRateHz * twoPi / (float) sampleRate;
        const float incFlutter = s.flutterRateHz * twoPi / (float) sampleRate;
        const float base = s.wowDepth + s.flutterDepth + 2.0f;

        // Channels beyond the prepared count have no ring and pass undelayed.
        const int delayed = juce::jmin (numChannels, (int) wowRings.size());

        InlineRandom random (wowRandom);
        for (int i = 0; i < n; ++i)
        {
            const float white = 2.0f * random.nextFloat() - 1.0f;
            wowNoise += (white - wowNoise) * 0.001f;
            flutterNoise += (white - flutterNoise) * 0.05f;

            // A depth of zero takes an oscillator out of the delay exactly (its term is a signed
            // zero, which the base then absorbs), so its sine is not needed.
            const float modWow = s.wowDepth != 0.0f ? std::sin (wowPhase) * 0.7f + wowNoise * 0.3f : 0.0f;
            const float modFlutter = s.flutterDepth != 0.0f ? std::sin (flutterPhase) * 0.6f + flutterNoise * 0.4f : 0.0f;

            wowPhase += incWow;
            if (wowPhase >= twoPi)
                wowPhase -= twoPi;
            flutterPhase += incFlutter;
            if (flutterPhase >= twoPi)
                flutterPhase -= twoPi;

            if (delayed > 0)
            {
                // The interpolator reads one slot ahead of and two behind the delay, so the
                // delay must stay within 1 and 61 samples of the 64-slot ring; out-of-range
                // settings are held there rather than reading stale slots.
                float delay = modWow * s.wowDepth + modFlutter * s.flutterDepth + base;
                if (! (delay >= 1.0f))
                    delay = 1.0f;
                else if (delay > 61.0f)
                    delay = 61.0f;

                const int k = (int) delay;
                const float f = delay - (float) k;
                const std::uint32_t q = ringWritePos - (std::uint32_t) k;

                for (int ch = 0; ch < delayed; ++ch)
                {
                    auto* ring = wowRings[(size_t) ch].data();
                    ring[ringWritePos & ringMask] = data[ch][i];

                    const float p0 = ring[(q + 1) & ringMask];
                    const float p1 = ring[q & ringMask];
                    const float p2 = ring[(q - 1) & ringMask];
                    const float p3 = ring[(q - 2) & ringMask];

                    data[ch][i] = 0.5f * (2.0f * p1 + (p2 - p0) * f + (2.0f * p0 - 5.0f * p1 + 4.0f * p2 - p3) * f * f
                                          + (3.0f * p1 - p0 - 3.0f * p2 + p3) * f * f * f);
                }
            }

            ++ringWritePos;
        }
    }

    // --- head bump -----------------------------------------------------------------------------
    if (n > 0)
        for (int ch = 0; ch < juce::jmin (numChannels, preparedChannels); ++ch)
            runHeadBump (ch, data[ch], n);

    // --- hiss, after every gain stage ----------------------------------------------------------
    if (s.noiseFloorDb > -90.0f && numChannels > 0)
    {
        const float noiseGain = gainFromDb (s.noiseFloorDb);

        {
            InlineRandom random (noiseRandomLeft);
            for (int i = 0; i < n; ++i)
                data[0][i] += pinkStep (pinkLeft, 2.0f * random.nextFloat() - 1.0f) * 0.11f * noiseGain;
        }

        if (numChannels >= 2)
        {
            InlineRandom random (noiseRandomRight);
            for (int i = 0; i < n; ++i)
                data[1][i] += pinkStep (pinkRight, 2.0f * random.nextFloat() - 1.0f) * 0.11f * noiseGain;
        }
    }
}
} // namespace Corvane
