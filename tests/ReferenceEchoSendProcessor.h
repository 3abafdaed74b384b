#pragma once

// The echo send processor as it computed before its speed work, kept unchanged (in its own namespace) as
// the reference that the engine's faster form must reproduce: see EngineEquivalenceTest.cpp.

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>

namespace Reference
{
// The effect behind the echo-send track: a tape echo with three playback heads on one loop of
// variable length, whose repeats go back to the tape through a treble cut, a bass cut and a soft
// saturator, plus a spring reverb fed from the same (dry) send. The stereo send is folded to mono
// and the echo and reverb returns are panned and ADDED into the output buffer.
//
// Every delay line is a fixed array inside the object, so an instance is large (about 800 KB):
// create it on the heap, value-initialised, e.g. std::make_unique<EchoSendProcessor>().
//
// Threads: prepare, reset and process must never overlap on one instance. A thread other than the
// one that runs process (the message thread while the device runs) asks for a reset with
// requestReset; the processing thread then clears the state at the start of its next process call.
class EchoSendProcessor
{
public:
    static constexpr int tapeSize = 192001;
    static constexpr int maxDelaySamples = 191997; // keeps the four-point read inside the loop
    static constexpr int numAllpasses = 6;
    static constexpr int allpassCapacity = 512;
    static constexpr int numCombs = 4;
    static constexpr int combCapacity = 2048;

    // Sets the rate, the reverb line lengths and the coefficients, and clears the signal state.
    // blockSize is not needed: process works sample by sample on fixed lines. A rate that is not
    // a positive finite number is taken as 44100.
    void prepare (double sampleRate, int blockSize);

    // Clears the signal state at once; keeps the rate, line lengths and coefficients. Only for a
    // caller that is the sole user of the instance (a render, or while no block runs).
    void reset();

    // Thread-safe, lock-free: the next process call starts with a reset, so the reset falls
    // between two blocks. Several requests before that call give one reset.
    void requestReset() noexcept;

    // Four-point cubic read, delaySamples behind writePos, in a ring of size samples.
    float readDelay (const float* buffer, int size, int writePos, float delaySamples) const noexcept;

    // Consumes numSamples of send (channels 0 and 1; one channel feeds both sides, no channel is
    // silence) and adds the return into channels 0 and 1 of output from sample 0 (a one-channel
    // output receives both sides). numSamples is limited to what both buffers hold. Does nothing
    // before the first prepare.
    void process (const juce::AudioBuffer<float>& send, juce::AudioBuffer<float>& output, int numSamples,
                  float echoPan, float echoVol, float echoRate, float echoFeedback, float echoTreble,
                  int echoHeadSelect, float echoBass, float reverbPan, float reverbVol, float outputGain);

    // --- read-only views of the state, for hosts and tests -------------------------------------
    bool isPrepared() const noexcept { return allpassLength[0] > 0; }
    double getSampleRate() const noexcept { return sampleRate; }
    float getCurrentDelay() const noexcept { return currentDelay; }
    int getHeadMask() const noexcept { return headMask; }
    int getAllpassLength (int i) const noexcept { return juce::isPositiveAndBelow (i, numAllpasses) ? allpassLength[i] : 0; }
    int getCombLength (int i) const noexcept { return juce::isPositiveAndBelow (i, numCombs) ? combLength[i] : 0; }

    // The head combination (bit 0 = head 1, bit 1 = head 2, bit 2 = head 3) for a head-select value.
    static int headMaskFor (int echoHeadSelect) noexcept;

private:
    float tapeRing[tapeSize] = {};
    int writePos = 0;
    double sampleRate = 44100.0;
    float delaySmoothCoeff = 0.0f;
    float currentDelay = -1.0f; // below 0: not set since prepare or reset
    int headMask = 1;
    int prevHeadMask = 1;
    int crossfadeRemaining = 0;
    int crossfadeLength = 0;
    float trebleState = 0.0f;
    float bassState = 0.0f;

    float allpassBuffers[numAllpasses][allpassCapacity] = {};
    int allpassIndex[numAllpasses] = {};
    int allpassLength[numAllpasses] = {};
    float combBuffers[numCombs][combCapacity] = {};
    int combIndex[numCombs] = {};
    int combLength[numCombs] = {};
    float combDampState[numCombs] = {};
    float combDampCoeff = 0.0f;
    float reverbHighPassState = 0.0f;
    float reverbLowPassState = 0.0f;
    float reverbHighPassCoeff = 0.0f;
    float reverbLowPassCoeff = 0.0f;
    float reverbOutState = 0.0f;
    float reverbOutCoeff = 0.0f;

    std::atomic<bool> resetRequested { false };
};
} // namespace Reference
