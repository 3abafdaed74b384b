#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <vector>

namespace TestKit
{
// An audio device of the tests' own: it opens with whatever rate and buffer size it is asked
// for, reports a settable input latency and runs its callback only when a test asks it to, on
// the calling thread, with the given input.
class VirtualAudioDevice : public juce::AudioIODevice
{
public:
    VirtualAudioDevice (const juce::String& name, int numInputs, int numOutputs, int inputLatency, int defaultBuffer = 512)
        : juce::AudioIODevice (name, "Virtual"), inputs (numInputs), outputs (numOutputs), latency (inputLatency),
          defaultBufferSize (defaultBuffer)
    {
    }

    ~VirtualAudioDevice() override { close(); }

    juce::StringArray getOutputChannelNames() override { return names ("out", outputs); }
    juce::StringArray getInputChannelNames() override { return names ("in", inputs); }
    juce::Array<double> getAvailableSampleRates() override { return { 44100.0, 48000.0, 96000.0 }; }
    juce::Array<int> getAvailableBufferSizes() override { return bufferSizes; }
    int getDefaultBufferSize() override { return defaultBufferSize; }

    juce::String open (const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels,
                       double sampleRate, int bufferSizeSamples) override
    {
        const juce::ScopedLock sl (lock);
        ++opens;
        activeInputs = inputChannels;
        activeInputs.setRange (inputs, 256, false);
        activeOutputs = outputChannels;
        activeOutputs.setRange (outputs, 256, false);
        rate = sampleRate > 0 ? sampleRate : 48000.0;
        bufferSize = bufferSizeSamples > 0 ? bufferSizeSamples : 512;
        isOpenFlag = true;
        return {};
    }

    void close() override
    {
        stop();
        isOpenFlag = false;
    }

    bool isOpen() override { return isOpenFlag; }

    void start (juce::AudioIODeviceCallback* cb) override
    {
        if (cb != nullptr && callback == nullptr)
        {
            cb->audioDeviceAboutToStart (this);
            const juce::ScopedLock sl (lock);
            callback = cb;
        }
    }

    void stop() override
    {
        juce::AudioIODeviceCallback* old = nullptr;
        {
            const juce::ScopedLock sl (lock);
            old = callback;
            callback = nullptr;
        }
        if (old != nullptr)
            old->audioDeviceStopped();
    }

    bool isPlaying() override { return callback != nullptr; }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return bufferSize; }
    double getCurrentSampleRate() override { return rate; }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return activeOutputs; }
    juce::BigInteger getActiveInputChannels() const override { return activeInputs; }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return latency; }

    // Runs one callback of n samples. input[c] feeds active input c (missing ones are silent);
    // the outputs of the active output channels are returned.
    std::vector<std::vector<float>> runBlock (int n, const std::vector<std::vector<float>>& input = {})
    {
        // Held for the whole block, as a real device holds its callback: a reopen waits for it.
        const juce::ScopedLock sl (lock);
        const int numIn = activeInputs.countNumberOfSetBits();
        const int numOut = activeOutputs.countNumberOfSetBits();
        std::vector<std::vector<float>> inData ((size_t) numIn, std::vector<float> ((size_t) n, 0.0f));
        for (size_t c = 0; c < inData.size() && c < input.size(); ++c)
            for (int s = 0; s < n && s < (int) input[c].size(); ++s)
                inData[c][(size_t) s] = input[c][(size_t) s];
        std::vector<std::vector<float>> outData ((size_t) numOut, std::vector<float> ((size_t) n, 0.0f));
        std::vector<const float*> inPtrs;
        std::vector<float*> outPtrs;
        for (auto& c : inData)
            inPtrs.push_back (c.data());
        for (auto& c : outData)
            outPtrs.push_back (c.data());

        if (callback != nullptr)
            callback->audioDeviceIOCallbackWithContext (inPtrs.data(), numIn, outPtrs.data(), numOut, n, {});
        return outData;
    }

    int inputs, outputs, latency, defaultBufferSize;

    // The buffer sizes offered (the framework opens one of these, or the default size), and how
    // often the device has been opened: every open is a restart that a real device is heard doing.
    juce::Array<int> bufferSizes { 32, 64, 128, 256, 512, 1024 };
    int opens = 0;

private:
    static juce::StringArray names (const juce::String& prefix, int count)
    {
        juce::StringArray result;
        for (int i = 0; i < count; ++i)
            result.add (prefix + " " + juce::String (i + 1));
        return result;
    }

    juce::BigInteger activeInputs, activeOutputs;
    double rate = 48000.0;
    int bufferSize = 512;
    bool isOpenFlag = false;
    juce::CriticalSection lock;
    juce::AudioIODeviceCallback* callback = nullptr;
};

// A device type that offers one virtual device (none while offersDevice is clear, as a sound
// server that isn't running) and remembers the last one it made.
class VirtualDeviceType : public juce::AudioIODeviceType
{
public:
    VirtualDeviceType (int numInputs = 2, int numOutputs = 2, int inputLatency = 0, int defaultBuffer = 512)
        : juce::AudioIODeviceType ("Virtual"), inputs (numInputs), outputs (numOutputs), latency (inputLatency),
          defaultBufferSize (defaultBuffer)
    {
    }

    void scanForDevices() override {}
    juce::StringArray getDeviceNames (bool) const override
    {
        return offersDevice ? juce::StringArray { "Virtual Device" } : juce::StringArray {};
    }
    int getDefaultDeviceIndex (bool) const override { return 0; }
    int getIndexOfDevice (juce::AudioIODevice* d, bool) const override { return d != nullptr ? 0 : -1; }
    bool hasSeparateInputsAndOutputs() const override { return false; }

    juce::AudioIODevice* createDevice (const juce::String&, const juce::String&) override
    {
        if (! offersDevice)
            return nullptr;
        last = new VirtualAudioDevice ("Virtual Device", inputs, outputs, latency, defaultBufferSize);
        last->bufferSizes = bufferSizes;
        return last;
    }

    int inputs, outputs, latency, defaultBufferSize;
    bool offersDevice = true;
    juce::Array<int> bufferSizes { 32, 64, 128, 256, 512, 1024 };
    VirtualAudioDevice* last = nullptr; // owned by the device manager
};
} // namespace TestKit
