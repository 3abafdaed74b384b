#pragma once

#include "engine/VectorMath.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace Corvane
{
// The tape-style processor on the stereo master. One pass over a block: optional loudness riding,
// a mono-folded and limited low end, a level-driven saturator with a slow thermal state, one
// compressor gain for all channels with a gliding make-up, crosstalk, wow and flutter, a head
// bump and a pink hiss floor.
//
// Threads: prepare, reset and process belong to one thread at a time (the audio thread while the
// device runs). applySettings may come from another thread while process runs: the record and
// the filter designs are handed over lock-free and taken at the start of the next block, so a
// block never sees half a record. Only one thread may call applySettings at a time.
class MasterBus
{
public:
    // The bus's parameters. The default values are the warm set that the bus always runs with.
    struct Settings
    {
        float driveLow = 1.1f;
        float driveHigh = 2.2f;
        float preEmphasisDb = 1.5f;
        float hfSoftDb = -2.0f;
        float biasScale = 0.02f;
        float outputCeiling = 0.87f;
        float compThresholdLowDb = -7.0f;
        float compThresholdHighDb = -16.0f;
        float compRatio = 3.5f;
        float makeupScale = 0.22f;
        float compAttackMs = 8.0f;
        float compReleaseMs = 200.0f;
        float thermalAttackSec = 2.5f;
        float thermalReleaseSec = 7.5f;
        float thermalCubic = 0.008f;
        float msNarrowingDb = 0.0f;
        float headBumpHz = 65.0f;
        float headBumpDb = 2.0f;
        float headBumpQ = 0.9f;
        float wowDepth = 1.5f;
        float wowRateHz = 0.4f;
        float flutterDepth = 0.0f;
        float flutterRateHz = 7.0f;
        float noiseFloorDb = -72.0f;
        float lowEndCrossoverHz = 80.0f;
        float lowEndThresholdDb = -18.0f;
        float lowEndMaxAttenDb = 3.0f;
        float lowEndAttackMs = 200.0f;
        float lowEndReleaseMs = 500.0f;
        bool agcEnabled = false;
        float agcTargetDb = -18.0f;
        float agcDownTimeSec = 3.0f;
        float agcUpTimeSec = 8.0f;
        float agcDetectorTimeSec = 2.0f;
        float agcMaxBoostDb = 6.0f;
        float agcMaxCutDb = 6.0f;
        float agcAmount = 0.5f;
    };

    MasterBus();
    ~MasterBus();

    MasterBus (const MasterBus&) = delete;
    MasterBus& operator= (const MasterBus&) = delete;

    // Makes the bus ready for blocks of up to numChannels channels (at least 1); blockSize is not
    // needed. Allocates; call between blocks only.
    void prepare (double sampleRate, int blockSize, int numChannels, const Settings& settings);

    // Clears all signal state; keeps the settings, coefficients and filter designs.
    void reset();

    // Replaces the settings record. Once prepared, the tone filters are redesigned here, on the
    // caller's thread, and reach the audio thread with the next block, filter states kept. The
    // time constants are baked in by prepare and change only with the next prepare.
    void applySettings (const Settings& settings);

    // Processes every channel and sample of the buffer in place. Does nothing before prepare.
    void process (juce::AudioBuffer<float>& buffer);

    // The loudness and low-end stages; process runs them first and second.
    void processAGC (juce::AudioBuffer<float>& buffer);
    void processLowEnd (juce::AudioBuffer<float>& buffer);

    // Restarts the random generators from a known seed so that the wow and the hiss repeat
    // exactly; without it the wow and left-hiss generators are seeded by the system.
    void seedRandom (juce::int64 seed) noexcept;

    // The instruction set that stereo blocks are worked with: the widest this processor runs,
    // unless set narrower (as the tests do, to hold every build to the same bits). Call it
    // before processing, not while the bus runs.
    void useInstructionSet (VectorMath::Isa isa) noexcept { stereoIsa = isa; }

    // The record last given to prepare or applySettings (what a tuning panel shows and edits).
    Settings settings;

private:
    using Filter = juce::dsp::IIR::Filter<float>;
    using FilterSet = std::vector<Filter>;
    using Design = std::array<float, 6>;

    // The four filter designs that applySettings may change while the bus runs.
    struct ToneDesigns
    {
        Design preEmphasis {}, deEmphasis {}, hfSoft {}, headBump {};
    };

    struct SettingsUpdate
    {
        Settings settings;
        ToneDesigns designs;
    };

    static ToneDesigns designToneFilters (double sampleRate, const Settings& s);
    void takePendingUpdate() noexcept;

    // The values that the programme level of a block sets for the whole block.
    struct BlockValues
    {
        float T, d0, driveStep, thresholdDb, thresholdGain, slope, makeupTarget, hfAmount;
    };
    BlockValues blockValues (int n) noexcept;

    // process for a stereo buffer, with every stage of a sample worked in as few passes as the
    // stages' order allows; processAnyLayout for every other layout, stage by stage.
    // It is built once per instruction set (more registers and three-operand forms keep its
    // many running states out of memory); each build gives the same bits.
    void processStereo (float* left, float* right, int n) noexcept;
    void processStereoBody (float* left, float* right, int n) noexcept;
    void processStereoSse2 (float* left, float* right, int n) noexcept;
    void processStereoAvx2 (float* left, float* right, int n) noexcept;
    void processStereoAvx512 (float* left, float* right, int n) noexcept;
    void processAnyLayout (juce::AudioBuffer<float>& buffer) noexcept;
    void runHeadBump (int channel, float* data, int n) noexcept;
    float lowEndTarget (float envelope, float thresholdGain) const noexcept;

    VectorMath::Isa stereoIsa = VectorMath::bestIsa();
    double sampleRate = 44100.0;
    float detectorCoeff = 0.0f;
    float compAttackCoeff = 0.0f;
    float compReleaseCoeff = 0.0f;
    float hfBlendCoeff = 0.0f;
    float levelEnvelope = 0.0f;
    float hfEnergy = 0.0f;
    float lfEnergy = 0.0f;
    float hfBlend = 0.5f;
    float thermalState = 0.0f;
    float thermalAttackCoeff = 0.0f;
    float thermalReleaseCoeff = 0.0f;
    float compGain = 1.0f;
    float compEnvelope = 0.0f;
    float prevMakeupGain = 1.0f;
    float prevDrive = 1.0f;
    FilterSet preEmphasisFilters;
    FilterSet deEmphasisFilters;
    FilterSet hfSoftFilters;
    FilterSet hfDetectHighPass;
    FilterSet hfDetectLowPass;
    FilterSet headBumpFilters;
    FilterSet lowEndFilters;
    std::vector<std::vector<float>> wowRings;
    std::uint32_t ringWritePos = 0;
    float wowPhase = 0.0f;
    float flutterPhase = 0.0f;
    float wowNoise = 0.0f;
    float flutterNoise = 0.0f;
    float pinkLeft[6] = {};
    float pinkRight[6] = {};
    juce::Random wowRandom;
    juce::Random noiseRandomLeft;
    juce::Random noiseRandomRight { 2 };
    float agcDetector = 0.0f;
    float agcGainDb = 0.0f;
    float agcDetectorCoeff = 0.0f;
    float agcDownCoeff = 0.0f;
    float agcUpCoeff = 0.0f;
    float lowEndEnvelope = 0.0f;
    float lowEndGain = 1.0f;
    float lowEndEnvCoeff = 0.0f;
    float lowEndAttackCoeff = 0.0f;
    float lowEndReleaseCoeff = 0.0f;
    bool prepared = false;

    // The second-order filters that process works one sample at a time keep their running state
    // here, two values of transposed direct form II per set and prepared channel, so that it
    // stays in registers across a block; the filter objects above hold the coefficient sets.
    enum StateSet { preEmphasisSet, deEmphasisSet, hfSoftSet, hfDetectHighSet, hfDetectLowSet, lowEndSet, headBumpSet, numStateSets };
    std::vector<float> filterStates;
    int preparedChannels = 0;
    float* stateOf (StateSet set, int channel) noexcept
    {
        return filterStates.data() + ((size_t) set * (size_t) preparedChannels + (size_t) channel) * 2;
    }

    // The record the audio thread works with; settings is the writer's side.
    Settings active;

    // Hand-over from applySettings to process: a triple buffer. The writer fills its own slot and
    // swaps it into the middle; the audio thread swaps the middle out when it is marked new.
    static constexpr int newUpdateFlag = 4;
    std::array<SettingsUpdate, 3> updateSlots {};
    std::atomic<int> middleSlot { 1 };
    int writerSlot = 0;
    int readerSlot = 2;
};
} // namespace Corvane
