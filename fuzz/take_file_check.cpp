// Fuzzes the take check and every reader that opens a take behind it: the checked reader (playback,
// the editors, the renderer) and the format manager's reader on the checked stream (the thumbnail).
// Whatever the bytes, a reader that opens must stay within the bounds the check promises and read
// every frame without crashing, hanging or reading outside the input.

#include "engine/TakeFileCheck.h"

#include <cstdint>
#include <cstdlib>

using Corvane::TakeFileCheck;

namespace
{
void require (bool condition)
{
    if (! condition)
        std::abort();
}

void readThrough (juce::AudioFormatReader& reader, size_t inputSize)
{
    require (reader.numChannels >= (unsigned int) TakeFileCheck::minChannels
             && reader.numChannels <= (unsigned int) TakeFileCheck::maxChannels);
    require (reader.sampleRate >= TakeFileCheck::minSampleRate && reader.sampleRate <= TakeFileCheck::maxSampleRate);
    require (reader.lengthInSamples >= 0
             && reader.lengthInSamples * (juce::int64) (reader.numChannels * reader.bitsPerSample / 8) <= (juce::int64) inputSize);

    juce::AudioBuffer<float> buffer (2, 512);
    for (juce::int64 start = 0; start < reader.lengthInSamples + 512; start += 512)
        reader.read (&buffer, 0, 512, start, true, true);

    juce::Range<float> levels[TakeFileCheck::maxChannels];
    reader.readMaxLevels (0, reader.lengthInSamples, levels, (int) reader.numChannels);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    juce::MemoryInputStream input (data, size, false);
    const auto result = TakeFileCheck::check (input);
    require (result.ok == result.problem.isEmpty());

    auto reader = TakeFileCheck::openReader (std::make_unique<juce::MemoryInputStream> (data, size, false));
    require ((reader != nullptr) == result.ok);
    if (reader != nullptr)
    {
        require (reader->lengthInSamples == result.layout.frames);
        readThrough (*reader, size);
    }

    static juce::AudioFormatManager formats;
    if (formats.getNumKnownFormats() == 0)
        formats.registerBasicFormats();
    if (auto stream = TakeFileCheck::openStream (std::make_unique<juce::MemoryInputStream> (data, size, false)))
        if (std::unique_ptr<juce::AudioFormatReader> r (formats.createReaderFor (std::move (stream))); r != nullptr)
            readThrough (*r, size);

    return 0;
}
