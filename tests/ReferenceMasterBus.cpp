/*
 * Runs a master bus over a buffer in place through a fixed chain: automatic gain, low-band
 * limiting and mono folding, level and tone detection, a drive-dependent saturator between
 * emphasis shelves, a compressor with gliding make-up, mid/side narrowing with crosstalk, wow and
 * flutter, a head-bump filter and pink hiss. prepare derives one-pole coefficients and per-channel
 * filter sets from a Settings record and then resets, and process does nothing until it has run.
 * applySettings designs new tone filters into one slot of a three-slot exchange. process takes the
 * newest slot at the start of each block and copies its coefficients into the existing filters.
 */
#include "ReferenceMasterBus.h"

#include <cmath>

namespace Reference
{
namespace
{
using ArrayCoefficients = juce::dsp::IIR::ArrayCoefficients<float>;

// The ring size is a power of two, so the mask wraps any unsigned index, including one that went
// below zero, into 0..63.
constexpr int ringSize = 64;
constexpr std::uint32_t ringMask = ringSize - 1;
constexpr float twoPi = juce::MathConstants<float>::twoPi;

float gainFromDb (float dB) noexcept
{
    // Anything at or below -100 dB is treated as silence; for example, -6 dB gives about 0.501.
    return dB > -100.0f ? std::pow (10.0f, dB / 20.0f) : 0.0f;
}

float dbFromGain (float gain) noexcept
{
    // Zero, negative and very small gains all report -100 dB, the same cutoff gainFromDb uses.
    return gain > 0.0f ? juce::jmax (20.0f * std::log10 (gain), -100.0f) : -100.0f;
}

// One-pole coefficient for a time constant in seconds.
float onePole (float seconds, double sampleRate) noexcept
{
    // This is the fraction of the remaining distance covered per sample; for example, 0.1 s at
    // 48000 Hz gives 1 - exp(-1/4800), about 0.000208.
    return 1.0f - std::exp (-1.0f / (seconds * (float) sampleRate));
}

// Six one-pole sections keep their state in b between calls, and their sum plus a share of the
// white input gives the shaped noise sample.
float pinkStep (float (&b)[6], float white) noexcept
{
    b[0] = 0.99886f * b[0] + 0.0555179f * white;
    b[1] = 0.99332f * b[1] + 0.0750759f * white;
    b[2] = 0.969f * b[2] + 0.153852f * white;
    b[3] = 0.8665f * b[3] + 0.3104856f * white;
    b[4] = 0.55f * b[4] + 0.5329522f * white;
    b[5] = -0.7616f * b[5] - 0.016898f * white;
    return b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + 0.5362f * white;
}

// The vector is rebuilt and so allocates, which is why only prepare calls this. Because every
// channel shares one coefficient object, later updates need to write it only once.
void refill (std::vector<juce::dsp::IIR::Filter<float>>& filters, int numChannels, const std::array<float, 6>& design)
{
    // One coefficient object shared by every channel of the set.
    juce::dsp::IIR::Coefficients<float>::Ptr coefficients (new juce::dsp::IIR::Coefficients<float> (design));
    filters.clear();
    filters.reserve ((size_t) numChannels);
    for (int ch = 0; ch < numChannels; ++ch)
        filters.emplace_back (coefficients);
}

// Writing through the first filter's pointer updates every channel of the set, since refill gave
// them all the same object. An empty set is left alone.
void giveDesign (std::vector<juce::dsp::IIR::Filter<float>>& filters, const std::array<float, 6>& design) noexcept
{
    // The storage of a coefficient object already holds a second-order design, so this copies
    // values without allocating.
    if (! filters.empty())
        *filters.front().coefficients = design;
}

// Wraps the single channel pointer as a one-channel block so the filter runs in place on n
// samples.
void runFilter (juce::dsp::IIR::Filter<float>& filter, float* data, int n) noexcept
{
    juce::dsp::AudioBlock<float> block (&data, 1, (size_t) n);
    filter.process (juce::dsp::ProcessContextReplacing<float> (block));
}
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
    // Keeps the working record equal to the stored one until prepare or an update replaces it.
    active = settings;
}

MasterBus::~MasterBus() = default;

// The de-emphasis shelf gets the opposite gain of the pre-emphasis shelf, so the pair cancels
// around the saturator. For example, 4 dB gives +4 dB and -4 dB shelves at 200 Hz.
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
    // The three slot indices stay distinct, and the middle slot carries no new-update flag, so
    // takePendingUpdate finds nothing to take.
    middleSlot.store (1, std::memory_order_release);
    readerSlot = 2;

    const auto& s = active;
    // These time constants are read only here, so later applySettings calls leave them as prepared
    // until the next prepare.
    agcDetectorCoeff = onePole (s.agcDetectorTimeSec, sampleRate);
    agcDownCoeff = onePole (s.agcDownTimeSec, sampleRate);
    agcUpCoeff = onePole (s.agcUpTimeSec, sampleRate);
    // One fixed 0.1 s constant smooths the level, tone and compressor detectors.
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
    // The 4 kHz detection split is fixed and is never touched by an update.
    refill (hfDetectHighPass, numChannels, ArrayCoefficients::makeHighPass (sampleRate, 4000.0f, 0.707f));
    refill (hfDetectLowPass, numChannels, ArrayCoefficients::makeLowPass (sampleRate, 4000.0f, 0.707f));
    refill (headBumpFilters, numChannels, tone.headBump);
    // The crossover, like the low-end times below, comes from this record only; takePendingUpdate
    // does not redesign this set.
    refill (lowEndFilters, numChannels, ArrayCoefficients::makeLowPass (sampleRate, s.lowEndCrossoverHz, 0.707f));

    // Each prepared channel gets its own 64-slot delay ring for wow and flutter.
    wowRings.assign ((size_t) numChannels, std::vector<float> ((size_t) ringSize, 0.0f));
    ringWritePos = 0;
    wowPhase = flutterPhase = 0.0f;

    lowEndEnvCoeff = onePole (0.015f, sampleRate);
    lowEndAttackCoeff = onePole (s.lowEndAttackMs / 1000.0f, sampleRate);
    lowEndReleaseCoeff = onePole (s.lowEndReleaseMs / 1000.0f, sampleRate);

    // Runs after refill so the new filters start with cleared state.
    reset();
    prepared = true;
}

// Clears all signal state but keeps the coefficients, the filter designs and the random
// generators' positions.
void MasterBus::reset()
{
    levelEnvelope = hfEnergy = lfEnergy = thermalState = compEnvelope = 0.0f;
    // The tone blend starts midway between dull and bright.
    hfBlend = 0.5f;
    // Unity starting values mean the first block glides from a gain and drive of 1 rather than
    // from zero.
    compGain = prevMakeupGain = prevDrive = 1.0f;

    for (auto* set : { &preEmphasisFilters, &deEmphasisFilters, &hfSoftFilters, &hfDetectHighPass,
                       &hfDetectLowPass, &headBumpFilters, &lowEndFilters })
        for (auto& f : *set)
            f.reset();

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

    // Before prepare there is no rate to design at, so nothing is queued.
    if (! prepared)
        return;

    // The writer fills the slot it owns. The exchange publishes that slot with the flag and hands
    // back the former middle slot, which the reader is not using. Several calls between blocks
    // leave only the newest pending.
    auto& slot = updateSlots[(size_t) writerSlot];
    slot.settings = newSettings;
    slot.designs = designToneFilters (sampleRate, newSettings);
    writerSlot = middleSlot.exchange (writerSlot | newUpdateFlag, std::memory_order_acq_rel) & ~newUpdateFlag;
}

void MasterBus::takePendingUpdate() noexcept
{
    // The relaxed load only tests the flag; the acquire-release exchange below orders the read of
    // the slot contents.
    if ((middleSlot.load (std::memory_order_relaxed) & newUpdateFlag) == 0)
        return;

    // The reader swaps its old slot in without the flag and takes the newest one.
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

// Smooths the RMS over all channels, then works out a dB correction toward the target, scaled by
// the amount and clamped to the cut and boost limits. For example, with a target of -18 dB, a
// level of -24 dB and an amount of 0.5, the correction is +3 dB unless the boost limit is lower.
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
        // The up coefficient is used while the gain has to rise toward the correction, and the
        // down coefficient while it falls.
        agcGainDb += (correction - agcGainDb) * (agcGainDb <= correction ? agcUpCoeff : agcDownCoeff);

        const float gain = gainFromDb (agcGainDb);
        for (int ch = 0; ch < numChannels; ++ch)
            data[ch][i] *= gain;
    }
}

void MasterBus::processLowEnd (juce::AudioBuffer<float>& buffer)
{
    const auto& s = active;
    const int numChannels = buffer.getNumChannels();
    const int n = buffer.getNumSamples();

    // A buffer with more channels than prepared filters is left untouched. Otherwise only channels
    // 0 and 1 are processed.
    if (numChannels == 0 || (size_t) numChannels > lowEndFilters.size())
        return;

    const float thresholdGain = gainFromDb (s.lowEndThresholdDb);

    // For example, an envelope 6 dB over the threshold gives 4.5 dB of cut, unless the maximum
    // attenuation is smaller.
    auto targetFor = [&] (float envelope) noexcept
    {
        if (envelope <= thresholdGain)
            return 1.0f;

        const float over = dbFromGain (envelope / thresholdGain) * 0.75f;
        return gainFromDb (-juce::jmin (s.lowEndMaxAttenDb, over));
    };

    auto stepGain = [&] (float target) noexcept
    {
        lowEndGain += (target - lowEndGain) * (lowEndGain <= target ? lowEndReleaseCoeff : lowEndAttackCoeff);
    };

    if (numChannels == 1)
    {
        // A lone channel is its own mono low band; the detector sees its level as is.
        auto* left = buffer.getWritePointer (0);
        auto& filter = lowEndFilters[0];

        for (int i = 0; i < n; ++i)
        {
            const float lowL = filter.processSample (left[i]);
            lowEndEnvelope += (std::abs (lowL) - lowEndEnvelope) * lowEndEnvCoeff;
            stepGain (targetFor (lowEndEnvelope));
            // Removes the low band and puts back a scaled copy, so only content below the
            // crossover changes level.
            left[i] = left[i] - lowL + lowEndGain * lowL;
        }
        return;
    }

    auto* left = buffer.getWritePointer (0);
    auto* right = buffer.getWritePointer (1);
    auto& filterL = lowEndFilters[0];
    auto& filterR = lowEndFilters[1];

    for (int i = 0; i < n; ++i)
    {
        const float lowL = filterL.processSample (left[i]);
        const float lowR = filterR.processSample (right[i]);

        // The envelope follows the RMS of both low bands together.
        lowEndEnvelope += (std::sqrt ((lowL * lowL + lowR * lowR) * 0.5f) - lowEndEnvelope) * lowEndEnvCoeff;
        stepGain (targetFor (lowEndEnvelope));

        // Both channels receive the same scaled mono low band, so below the crossover the output
        // is mono.
        const float lowMono = 0.5f * lowEndGain * (lowL + lowR);
        left[i] = left[i] - lowL + lowMono;
        right[i] = right[i] - lowR + lowMono;
    }
}

void MasterBus::process (juce::AudioBuffer<float>& buffer)
{
    if (! prepared)
        return;

    const juce::ScopedNoDenormals noDenormals;

    // The update is taken first, so a whole block runs on one record.
    takePendingUpdate();

    const auto& s = active;
    const int numChannels = buffer.getNumChannels();
    const int n = buffer.getNumSamples();
    auto* const* data = buffer.getArrayOfWritePointers();

    processAGC (buffer);
    processLowEnd (buffer);

    // --- detection: programme level of all channels, tone balance of channel 0 ---------------
    if (numChannels > 0 && n > 0)
    {
        auto& highPass = hfDetectHighPass[0];
        auto& lowPass = hfDetectLowPass[0];

        for (int i = 0; i < n; ++i)
        {
            const float l = data[0][i];
            // Level uses channels 0 and 1 only; further channels do not affect detection.
            const float p = numChannels == 1 ? l * l : (l * l + data[1][i] * data[1][i]) * 0.5f;
            levelEnvelope += (std::sqrt (p) - levelEnvelope) * detectorCoeff;

            const float h = highPass.processSample (l);
            const float lo = lowPass.processSample (l);
            hfEnergy += (h * h - hfEnergy) * detectorCoeff;
            lfEnergy += (lo * lo - lfEnergy) * detectorCoeff;
        }
    }

    // The blend moves once per block, even for an empty block.
    hfBlend += (hfEnergy / (lfEnergy + hfEnergy + 1e-10f) - hfBlend) * hfBlendCoeff;

    // --- per-block values from the programme level -------------------------------------------
    const float t = (dbFromGain (levelEnvelope + 1e-10f) + 40.0f) / 34.0f;

    const float driveInterp = s.driveLow + (s.driveHigh - s.driveLow) * t;
    // With the constructor's record (1.2 to 3.5), t = 0.5 gives a drive of 2.35.
    const float drive = driveInterp < s.driveLow ? s.driveLow : juce::jmin (driveInterp, s.driveHigh);

    const float thrInterp = s.compThresholdLowDb + (s.compThresholdHighDb - s.compThresholdLowDb) * t;
    // As the level rises the threshold moves from the low value to the high value. For example, -8
    // to -18 with t = 0.5 gives -13 dB.
    const float thresholdDb = thrInterp < s.compThresholdHighDb ? s.compThresholdHighDb
                                                                : juce::jmin (thrInterp, s.compThresholdLowDb);

    const float thresholdGain = gainFromDb (thresholdDb);
    const float slope = 1.0f - 1.0f / s.compRatio;
    // For example, a threshold of -13 dB, ratio 4 (slope 0.75) and scale 0.35 give about +3.4 dB
    // of make-up.
    const float makeupTarget = gainFromDb (-thresholdDb * slope * s.makeupScale);

    // An empty drive range leaves the drive fixed at driveLow: the tape stays cold.
    const float driveRange = s.driveHigh - s.driveLow;
    const float driveNorm = driveRange != 0.0f ? juce::jlimit (0.0f, 1.0f, (drive - s.driveLow) / driveRange) : 0.0f;
    const float thermalCoeff = driveNorm > thermalState ? thermalAttackCoeff : thermalReleaseCoeff;
    // Raising (1 - coeff) to the power n applies n per-sample one-pole steps at once, so heating
    // does not depend on block size.
    thermalState += (driveNorm - thermalState) * (1.0f - std::pow (1.0f - thermalCoeff, (float) n));
    const float T = thermalState;

    const float d0 = prevDrive;
    // Drive ramps from the previous block's value and reaches the new value on the last sample. A
    // one-sample block still uses the previous drive.
    const float driveStep = n >= 2 ? (drive - d0) / (float) (n - 1) : 0.0f;
    prevDrive = drive;

    // A blend of 0.2 or less gives no softening; 0.8 or more gives full softening.
    const float hfAmount = juce::jlimit (0.0f, 1.0f, (hfBlend - 0.2f) / 0.6f);

    // --- saturation ----------------------------------------------------------------------------
    const float ceiling = s.outputCeiling;
    const float hotCubic = T * s.thermalCubic;

    for (int i = 0; i < n; ++i)
    {
        const float d = d0 + (float) i * driveStep;
        const float bias = (d - 1.0f) * s.biasScale;
        // Subtracting the curve's value at zero keeps silence at zero, and the norm divides by the
        // curve's value at input 1. The epsilon avoids division by zero when the drive is zero.
        const float coldOffset = std::tanh (d * bias);
        const float coldNorm = std::tanh (d * (1.0f + bias)) + 1e-10f;
        const float hotNorm = std::tanh (1.6f * d) + 1e-10f;

        for (int ch = 0; ch < numChannels; ++ch)
        {
            const auto c = (size_t) ch;
            // Scaling by the ceiling before the curve and dividing after sets how hard the signal
            // hits the saturator.
            const float x = data[ch][i] * ceiling;
            const float y = c < preEmphasisFilters.size() ? preEmphasisFilters[c].processSample (x) : x;

            const float cold = (std::tanh (d * (y + bias)) - coldOffset) / coldNorm;
            const float hot = std::tanh (1.6f * d * y) / hotNorm + hotCubic * y * y * y;
            // The thermal state, between 0 and 1, cross-fades from the cold curve to the hot
            // curve.
            const float sat = cold + (hot - cold) * T;

            float z = c < deEmphasisFilters.size() ? deEmphasisFilters[c].processSample (sat) : sat;
            if (c < hfSoftFilters.size())
            {
                const float w = hfSoftFilters[c].processSample (z);
                // The high shelf is mixed in only as far as hfAmount allows.
                z = z + (w - z) * hfAmount;
            }

            data[ch][i] = z / ceiling;
        }
    }

    // --- compressor: one gain for all channels, make-up gliding across the block --------------
    const float m0 = prevMakeupGain;
    // Make-up glides across the block the same way the drive does.
    const float makeupStep = n >= 2 ? (makeupTarget - m0) / (float) (n - 1) : 0.0f;
    prevMakeupGain = makeupTarget;
    const float channelDivisor = (float) juce::jmax (numChannels, 1);

    for (int i = 0; i < n; ++i)
    {
        float sum = 0.0f;
        for (int ch = 0; ch < numChannels; ++ch)
            sum += data[ch][i] * data[ch][i];

        compEnvelope += (std::sqrt (sum / channelDivisor) - compEnvelope) * detectorCoeff;

        float target = 1.0f;
        if (compEnvelope > thresholdGain)
            target = gainFromDb (-(dbFromGain (compEnvelope) - thresholdDb) * slope);

        compGain += (target - compGain) * (compGain <= target ? compReleaseCoeff : compAttackCoeff);

        const float gain = (m0 + (float) i * makeupStep) * compGain;
        for (int ch = 0; ch < numChannels; ++ch)
            data[ch][i] *= gain;
    }

    // --- stereo width and crosstalk ------------------------------------------------------------
    if (numChannels >= 2 && n > 0)
    {
        // Narrowing grows with heat, reaching the full msNarrowingDb when the thermal state is 1.
        const float sideGain = gainFromDb (T * s.msNarrowingDb);
        auto* left = data[0];
        auto* right = data[1];

        for (int i = 0; i < n; ++i)
        {
            const float mid = (left[i] + right[i]) * 0.5f;
            const float side = (left[i] - right[i]) * 0.5f * sideGain;
            const float l = mid + side;
            const float r = mid - side;
            // Each side takes 0.005 of the other after narrowing.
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

        for (int i = 0; i < n; ++i)
        {
            // One white sample feeds both noise followers: a slow one for wow and a faster one for
            // flutter.
            const float white = 2.0f * wowRandom.nextFloat() - 1.0f;
            wowNoise += (white - wowNoise) * 0.001f;
            flutterNoise += (white - flutterNoise) * 0.05f;

            const float modWow = std::sin (wowPhase) * 0.7f + wowNoise * 0.3f;
            const float modFlutter = std::sin (flutterPhase) * 0.6f + flutterNoise * 0.4f;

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
                // The negated test also catches NaN, which is then held at 1.
                if (! (delay >= 1.0f))
                    delay = 1.0f;
                else if (delay > 61.0f)
                    delay = 61.0f;

                const int k = (int) delay;
                const float f = delay - (float) k;
                // q is unsigned, so it wraps below zero and the mask brings it back. For example,
                // a write position of 3 with k = 5 reads slot 62.
                const std::uint32_t q = ringWritePos - (std::uint32_t) k;

                for (int ch = 0; ch < delayed; ++ch)
                {
                    auto* ring = wowRings[(size_t) ch].data();
                    // The sample is written before the reads, so with a delay of 1 the point p0 is
                    // the current input.
                    ring[ringWritePos & ringMask] = data[ch][i];

                    const float p0 = ring[(q + 1) & ringMask];
                    const float p1 = ring[q & ringMask];
                    const float p2 = ring[(q - 1) & ringMask];
                    const float p3 = ring[(q - 2) & ringMask];

                    // This cubic gives p1 at f = 0 and p2 at f = 1, so it interpolates between k
                    // and k+1 samples behind.
                    data[ch][i] = 0.5f * (2.0f * p1 + (p2 - p0) * f + (2.0f * p0 - 5.0f * p1 + 4.0f * p2 - p3) * f * f
                                          + (3.0f * p1 - p0 - 3.0f * p2 + p3) * f * f * f);
                }
            }

            // The position advances even when no channel is delayed; the 32-bit wrap is a multiple
            // of 64, so the ring stays continuous.
            ++ringWritePos;
        }
    }

    // --- head bump -----------------------------------------------------------------------------
    if (n > 0)
        for (int ch = 0; ch < juce::jmin (numChannels, (int) headBumpFilters.size()); ++ch)
            runFilter (headBumpFilters[(size_t) ch], data[ch], n);

    // --- hiss, after every gain stage ----------------------------------------------------------
    if (s.noiseFloorDb > -90.0f && numChannels > 0)
    {
        const float noiseGain = gainFromDb (s.noiseFloorDb);

        // The left and right channels use separate generators and filter states, so their hiss is
        // uncorrelated; channels past 1 get none.
        for (int i = 0; i < n; ++i)
            data[0][i] += pinkStep (pinkLeft, 2.0f * noiseRandomLeft.nextFloat() - 1.0f) * 0.11f * noiseGain;

        if (numChannels >= 2)
            for (int i = 0; i < n; ++i)
                data[1][i] += pinkStep (pinkRight, 2.0f * noiseRandomRight.nextFloat() - 1.0f) * 0.11f * noiseGain;
    }
}
} // namespace Reference
