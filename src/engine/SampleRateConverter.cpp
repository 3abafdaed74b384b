#include "engine/SampleRateConverter.h"

#include "engine/TakeFileCheck.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <soxr.h>

#include <cmath>
#include <memory>
#include <type_traits>
#include <vector>

namespace Corvane
{
namespace
{
using juce::int64;

constexpr int outputBits = 24;

// Source frames read and handed to the resampler at a time.
constexpr int blockSize = 16384;

struct ResamplerDeleter
{
    void operator() (soxr_t resampler) const { soxr_delete (resampler); }
};
using Resampler = std::unique_ptr<std::remove_pointer_t<soxr_t>, ResamplerDeleter>;

// A resampler for whole files: separate float buffers for the channels in and out, the very high
// quality recipe (linear phase), and one thread, the caller's.
Resampler makeResampler (double sourceRate, double targetRate, int channels, juce::String& why)
{
    const auto io = soxr_io_spec (SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    const auto quality = soxr_quality_spec (SOXR_VHQ, 0);
    const auto runtime = soxr_runtime_spec (1);
    soxr_error_t error = nullptr;
    Resampler resampler (soxr_create (sourceRate, targetRate, (unsigned) channels, &error, &io, &quality, &runtime));
    if (error != nullptr || resampler == nullptr)
    {
        why = "the conversion could not be set up";
        if (error != nullptr)
            why << ": " << error;
        return nullptr;
    }
    return resampler;
}

bool fail (juce::String& problem, const juce::String& why)
{
    problem = why;
    return false;
}
} // namespace

bool SampleRateConverter::convertFile (const juce::File& source, const juce::File& target, double targetRate,
                                       juce::String& problem, const std::function<bool (double)>& keepGoing)
{
    if (target == juce::File() || target.exists())
        return fail (problem, "the converted copy's name is taken");
    if (! (targetRate >= TakeFileCheck::minSampleRate && targetRate <= TakeFileCheck::maxSampleRate))
        return fail (problem, "the rate of " + juce::String (targetRate) + " Hz can't be converted to");

    auto reader = TakeFileCheck::openReader (source);
    if (reader == nullptr)
        return fail (problem, "it can't be read");

    const double sourceRate = reader->sampleRate;
    const int channels = (int) reader->numChannels;
    const auto frames = reader->lengthInSamples;
    const auto outputFrames = (int64) std::llround ((double) frames * targetRate / sourceRate);
    if (frames <= 0 || outputFrames <= 0)
        return fail (problem, "it holds no audio");

    juce::String why;
    auto resampler = makeResampler (sourceRate, targetRate, channels, why);
    if (resampler == nullptr)
        return fail (problem, why);

    auto stream = std::make_unique<juce::FileOutputStream> (target, 32768);
    if (stream->failedToOpen())
        return fail (problem, "the converted copy could not be made: " + stream->getStatus().getErrorMessage());

    // From here on a failure removes what was written.
    auto* output = stream.get();
    std::unique_ptr<juce::AudioFormatWriter> writer (juce::WavAudioFormat().createWriterFor (
        output, targetRate, (unsigned int) channels, outputBits, {}, 0));
    if (writer == nullptr)
    {
        stream.reset();
        target.deleteFile();
        return fail (problem, "the converted copy could not be made");
    }
    stream.release(); // the writer owns it now

    // Room for what one block of the source makes, and for what the resampler still holds.
    const int capacity = (int) std::ceil (blockSize * targetRate / sourceRate) + blockSize;
    juce::AudioBuffer<float> in (channels, blockSize), out (channels, capacity);
    std::vector<soxr_cbuf_t> inPointers ((size_t) channels);
    std::vector<soxr_buf_t> outPointers ((size_t) channels);
    for (int c = 0; c < channels; ++c)
        outPointers[(size_t) c] = out.getWritePointer (c);

    bool ok = true;
    int64 written = 0;

    // Writes what the resampler made, up to the result's length.
    auto write = [&] (size_t made) {
        const auto count = (int) juce::jmin ((int64) made, outputFrames - written);
        if (count <= 0)
            return;
        if (! writer->writeFromAudioSampleBuffer (out, 0, count))
        {
            ok = false;
            output->flush();
            why = "the converted copy could not be written";
            if (const auto status = output->getStatus(); status.failed())
                why << ": " << status.getErrorMessage();
            return;
        }
        written += count;
    };

    auto resamplerFailed = [&] (soxr_error_t error) {
        ok = false;
        why = "the conversion failed";
        if (error != nullptr)
            why << ": " << error;
    };

    for (int64 position = 0; ok && position < frames;)
    {
        const int count = (int) juce::jmin ((int64) blockSize, frames - position);
        if (! reader->read (&in, 0, count, position, true, true))
        {
            ok = false;
            why = "it could not be read to its end";
            break;
        }
        position += count;

        // The resampler takes the block as far as its output has room, and keeps what it needs of
        // it for the next output.
        for (int taken = 0; ok && taken < count;)
        {
            for (int c = 0; c < channels; ++c)
                inPointers[(size_t) c] = in.getReadPointer (c, taken);
            size_t used = 0, made = 0;
            if (const auto error = soxr_process (resampler.get(), inPointers.data(), (size_t) (count - taken), &used,
                                                 outPointers.data(), (size_t) capacity, &made);
                error != nullptr || (used == 0 && made == 0))
            {
                resamplerFailed (error);
                break;
            }
            taken += (int) used;
            write (made);
        }

        if (ok && keepGoing && ! keepGoing ((double) position / (double) frames))
        {
            ok = false;
            why = "the conversion was stopped";
        }
    }

    // The end of the source: the resampler gives out what it still holds, the last stretch of
    // the result.
    while (ok && written < outputFrames)
    {
        size_t made = 0;
        if (const auto error = soxr_process (resampler.get(), nullptr, 0, nullptr, outPointers.data(),
                                             (size_t) capacity, &made);
            error != nullptr)
        {
            resamplerFailed (error);
            break;
        }
        if (made == 0)
            break;
        write (made);
    }

    // The resampler ends its output at the source's length in the new rate, which may round the
    // other way than the result's length by a frame: that frame lies after the source's end.
    if (ok && written < outputFrames)
    {
        out.clear();
        while (ok && written < outputFrames)
            write ((size_t) capacity);
    }

    if (ok)
    {
        output->flush();
        if (const auto status = output->getStatus(); status.failed())
        {
            ok = false;
            why = "the converted copy could not be written: " + status.getErrorMessage();
        }
    }

    // The writer completes the header as it goes.
    writer.reset();

    // What reached the disk is read back: a short write shows as a wrong length.
    if (ok)
    {
        const auto copy = TakeFileCheck::check (target);
        ok = copy.ok && copy.layout.frames == outputFrames && copy.layout.numChannels == channels
             && copy.layout.sampleRate == (int) std::llround (targetRate);
        if (! ok)
            why = "the converted copy could not be written whole";
    }

    if (! ok)
    {
        target.deleteFile();
        return fail (problem, why.isNotEmpty() ? why : juce::String ("it could not be read"));
    }
    return true;
}
} // namespace Corvane
