#include "engine/SampleRateConverter.h"

#include "engine/TakeFileCheck.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_dsp/juce_dsp.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace Corvane
{
namespace
{
using juce::int64;
using Interpolator = juce::WindowedSincInterpolator;

constexpr int outputBits = 24;
constexpr int blockSize = 4096;

// The interpolator's output lags its input by this many input samples.
constexpr int interpolatorDelay = (int) Interpolator::getBaseLatency();

// The interpolator's gain for a steady signal: its kernel sums to a little less than one (0.99), so
// every frequency it passes would come out that much quieter. The result is made up for it.
float interpolatorGain()
{
    static const float gain = [] {
        Interpolator interpolator;
        std::vector<float> ones (4 * (size_t) interpolatorDelay, 1.0f), out (ones.size());
        interpolator.process (1.0, ones.data(), out.data(), (int) out.size());
        return out.back();
    }();
    return gain;
}

// The anti-aliasing low-pass for a rate that goes down: a stop band from the new Nyquist frequency
// on, 100 dB down, and a pass band up to 90 % of it.
constexpr double stopBandDb = 100.0;
constexpr double passBandPart = 0.9;

juce::dsp::FIR::Coefficients<float>::Ptr designLowPass (double sourceRate, double targetRate)
{
    const double nyquist = targetRate * 0.5;
    const double transition = nyquist * (1.0 - passBandPart);
    const double normalisedWidth = transition / sourceRate;

    // Kaiser's estimates of the order and the window shape for the attenuation. The order is made
    // even, so that the filter delays by a whole number of samples, which can be taken out exactly.
    auto order = (int) std::ceil ((stopBandDb - 7.95) / (2.285 * juce::MathConstants<double>::twoPi * normalisedWidth));
    order += order % 2;
    const float beta = (float) (0.1102 * (stopBandDb - 8.7));

    return juce::dsp::FilterDesign<float>::designFIRLowpassWindowMethod (
        (float) (nyquist - transition * 0.5), sourceRate, (size_t) order,
        juce::dsp::WindowingFunction<float>::kaiser, beta);
}

// The source's samples one block after another, zeros after its end, low-passed when a filter is
// given, with the filter's delay already taken out.
class SourceStream
{
public:
    SourceStream (juce::AudioFormatReader& r, juce::dsp::FIR::Coefficients<float>::Ptr lowPass) : reader (r)
    {
        const int channels = (int) reader.numChannels;
        if (lowPass != nullptr)
        {
            for (int c = 0; c < channels; ++c)
                filters.push_back (std::make_unique<juce::dsp::FIR::Filter<float>> (lowPass));
            delay = (int) (lowPass->getFilterOrder() / 2);
        }
        scratch.setSize (channels, juce::jmax (delay, 1));
    }

    bool prime()
    {
        // What the filter puts out before its delay has passed lies before the source's start.
        return delay == 0 || read (scratch, 0, delay);
    }

    // The next count samples of every channel into the buffer from position start on.
    bool read (juce::AudioBuffer<float>& buffer, int start, int count)
    {
        if (count <= 0)
            return true;
        if (! reader.read (&buffer, start, count, position, true, true))
            return false;
        position += count;

        for (size_t c = 0; c < filters.size(); ++c)
        {
            auto* samples = buffer.getWritePointer ((int) c, start);
            auto& filter = *filters[c];
            for (int i = 0; i < count; ++i)
                samples[i] = filter.processSample (samples[i]);
        }
        return true;
    }

private:
    juce::AudioFormatReader& reader;
    std::vector<std::unique_ptr<juce::dsp::FIR::Filter<float>>> filters;
    juce::AudioBuffer<float> scratch;
    int delay = 0;
    int64 position = 0;
};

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

    // Each output sample n is the source's value at time n / targetRate, that is at source sample
    // n x ratio.
    const double ratio = sourceRate / targetRate;
    SourceStream input (*reader, targetRate < sourceRate ? designLowPass (sourceRate, targetRate) : nullptr);
    std::vector<Interpolator> interpolators ((size_t) channels);

    const int capacity = (int) std::ceil (blockSize * ratio) + 2;
    juce::AudioBuffer<float> pending (channels, juce::jmax (capacity, interpolatorDelay));
    juce::AudioBuffer<float> block (channels, juce::jmax (blockSize, interpolatorDelay));

    bool ok = input.prime() && input.read (pending, 0, interpolatorDelay);

    // The interpolator's delay is taken out by feeding it that many samples one for one before
    // the first output sample: that one then lies on the source's first sample.
    for (int c = 0; ok && c < channels; ++c)
        interpolators[(size_t) c].process (1.0, pending.getReadPointer (c), block.getWritePointer (c), interpolatorDelay);

    const float makeUp = 1.0f / interpolatorGain();
    int held = 0;
    juce::String why;
    for (int64 done = 0; ok && done < outputFrames;)
    {
        const int count = (int) juce::jmin ((int64) blockSize, outputFrames - done);

        // At most ceil (count x ratio) + 1 input samples are used for count output samples.
        const int needed = (int) std::ceil (count * ratio) + 2;
        if (held < needed)
        {
            ok = input.read (pending, held, needed - held);
            held = needed;
        }
        if (! ok)
        {
            why = "it could not be read to its end";
            break;
        }

        int used = 0;
        for (int c = 0; c < channels; ++c)
            used = interpolators[(size_t) c].process (ratio, pending.getReadPointer (c), block.getWritePointer (c), count);

        block.applyGain (0, count, makeUp);

        held -= used;
        for (int c = 0; c < channels; ++c)
        {
            auto* samples = pending.getWritePointer (c);
            std::memmove (samples, samples + used, (size_t) held * sizeof (float));
        }

        if (! writer->writeFromAudioSampleBuffer (block, 0, count))
        {
            ok = false;
            output->flush();
            why = "the converted copy could not be written";
            if (const auto status = output->getStatus(); status.failed())
                why << ": " << status.getErrorMessage();
        }
        done += count;

        if (ok && keepGoing && ! keepGoing ((double) done / (double) outputFrames))
        {
            ok = false;
            why = "the conversion was stopped";
        }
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
        const auto written = TakeFileCheck::check (target);
        ok = written.ok && written.layout.frames == outputFrames && written.layout.numChannels == channels
             && written.layout.sampleRate == (int) std::llround (targetRate);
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
