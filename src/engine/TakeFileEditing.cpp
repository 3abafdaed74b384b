#include "engine/TakeFileEditing.h"

#include "engine/FileHelpers.h"
#include "engine/TakeFileCheck.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

namespace Corvane::TakeFileEditing
{
namespace
{
constexpr int outputBits = 24;
constexpr int writeChunk = 65536;
constexpr int64_t maxSamples = std::numeric_limits<int>::max();

struct LoadedAudio
{
    juce::AudioBuffer<float> buffer;
    double sampleRate = 0.0;

    int numChannels() const noexcept { return buffer.getNumChannels(); }
    int64_t length() const noexcept { return buffer.getNumSamples(); }
};

// Reads a whole file; with firstChannelOnly just its first channel. False when the file can't be
// opened or read, is refused by the take check, or is too long to hold in one buffer. The length
// is what the file really holds, whatever its header claims.
bool readWhole (const juce::File& file, bool firstChannelOnly, LoadedAudio& out)
{
    auto reader = TakeFileCheck::openReader (file);
    if (reader == nullptr || reader->numChannels == 0)
        return false;

    const auto length = reader->lengthInSamples;
    if (length < 0 || length > maxSamples)
        return false;

    const int channels = firstChannelOnly ? 1 : (int) reader->numChannels;
    try
    {
        out.buffer.setSize (channels, (int) length);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }

    out.sampleRate = reader->sampleRate;
    if (length == 0)
        return true;

    return reader->read (out.buffer.getArrayOfWritePointers(), channels, 0, (int) length);
}

bool allocate (juce::AudioBuffer<float>& buffer, int channels, int64_t length)
{
    if (channels <= 0 || length < 0 || length > maxSamples)
        return false;

    try
    {
        buffer.setSize (channels, (int) length);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }

    buffer.clear();
    return true;
}

// Equal-power join: the outgoing signal starts at full gain, the incoming one at none.
inline float crossfade (float outgoing, float incoming, int64_t i, int length) noexcept
{
    const float a = (float) i / (float) length * juce::MathConstants<float>::halfPi;
    return std::cos (a) * outgoing + std::sin (a) * incoming;
}

// Checks that what ended up on disk is the whole result: the right header, and data for every frame.
bool fileHolds (const juce::File& file, int channels, int64_t length, double sampleRate)
{
    auto reader = TakeFileCheck::openReader (file);
    if (reader == nullptr)
        return false;

    return (int) reader->numChannels == channels
        && reader->lengthInSamples == length
        && (int) reader->bitsPerSample == outputBits
        && std::abs (reader->sampleRate - sampleRate) < 1.0 // the header keeps whole hertz
        && file.getSize() >= length * channels * (outputBits / 8);
}

bool writeResult (const juce::File& temp, const juce::AudioBuffer<float>& result, double sampleRate)
{
    auto stream = std::make_unique<juce::FileOutputStream> (temp);
    if (stream->failedToOpen())
        return false;

    // A file output stream appends to what is there; start from nothing whatever happened before.
    if (! stream->setPosition (0) || stream->truncate().failed())
        return false;

    auto* rawStream = stream.get();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (rawStream, sampleRate,
                                                                         (unsigned int) result.getNumChannels(),
                                                                         outputBits, {}, 0));
    if (writer == nullptr)
        return false;
    stream.release(); // owned by the writer from here on

    const int total = result.getNumSamples();
    for (int start = 0; start < total; start += writeChunk)
        if (! writer->writeFromAudioSampleBuffer (result, start, std::min (writeChunk, total - start)))
            return false;

    if (! writer->flush())
        return false;
    rawStream->flush();
    if (rawStream->getStatus().failed())
        return false;

    writer.reset(); // rewrites the header and closes the file

    return fileHolds (temp, result.getNumChannels(), total, sampleRate) && FileHelpers::syncToDisk (temp);
}

// Writes the result beside the target under "<name><suffix>" and renames it over the target. The
// inputs are the files the result was made from; none of them may be overwritten or removed.
bool replaceWithResult (const juce::File& target, const char* suffix, const juce::AudioBuffer<float>& result,
                        double sampleRate, const juce::File& otherInput = {})
{
    const auto temp = target.getSiblingFile (target.getFileNameWithoutExtension() + suffix);
    if (temp == target || (otherInput != juce::File() && temp == otherInput))
        return false;

    // Something that isn't a plain file (a folder, say) is not ours to remove.
    if (temp.isDirectory())
        return false;
    if (! temp.deleteFile() || temp.exists() || temp.isSymbolicLink())
        return false;

    if (writeResult (temp, result, sampleRate) && FileHelpers::renameOver (temp, target))
        return true;

    temp.deleteFile();
    return false;
}

// Reads a take whole and a recording's first channel; both must hold audio.
bool readTakeAndRecording (const juce::File& takeFile, const juce::File& recordingFile, LoadedAudio& take,
                           LoadedAudio& recording)
{
    return readWhole (takeFile, false, take) && take.numChannels() > 0 && take.length() > 0
           && readWhole (recordingFile, true, recording) && recording.length() > 0;
}

int clampedCrossfade (int crossfadeLength) noexcept
{
    return std::max (0, crossfadeLength);
}
} // namespace

bool applyFadesToFile (const juce::File& file)
{
    LoadedAudio audio;
    if (! readWhole (file, false, audio) || audio.length() <= 0)
        return false;

    const int n = (int) audio.length();
    const int fade = std::min ((int) (audio.sampleRate * 0.01), n / 2);

    for (int ch = 0; ch < audio.numChannels(); ++ch)
    {
        auto* d = audio.buffer.getWritePointer (ch);
        for (int i = 0; i < fade; ++i)
        {
            const float gain = (float) i / (float) fade;
            d[i] *= gain;
            d[n - 1 - i] *= gain;
        }
    }

    return replaceWithResult (file, "_fade.wav", audio.buffer, audio.sampleRate);
}

bool trimLeadingSamples (const juce::File& file, int64_t count)
{
    LoadedAudio audio;
    if (count < 0 || ! readWhole (file, true, audio))
        return false;

    const int64_t remaining = audio.length() - count;
    if (remaining <= 0)
        return false;

    juce::AudioBuffer<float> result;
    if (! allocate (result, 1, remaining))
        return false;
    result.copyFrom (0, 0, audio.buffer, 0, (int) count, (int) remaining);

    return replaceWithResult (file, "_trim.wav", result, audio.sampleRate);
}

bool copyRange (const juce::File& source, int64_t start, int64_t length, const juce::File& destination)
{
    if (start < 0 || length <= 0 || length > maxSamples || destination == source || destination.exists())
        return false;

    auto reader = TakeFileCheck::openReader (source);
    if (reader == nullptr || reader->numChannels == 0 || start > reader->lengthInSamples - length)
        return false;

    juce::AudioBuffer<float> piece;
    if (! allocate (piece, 1, length)
        || ! reader->read (piece.getArrayOfWritePointers(), 1, start, (int) length))
        return false;
    const double rate = reader->sampleRate;
    reader.reset();

    if (writeResult (destination, piece, rate))
        return true;
    destination.deleteFile();
    return false;
}

int64_t lengthInSamples (const juce::File& file)
{
    if (auto reader = TakeFileCheck::openReader (file))
        return reader->lengthInSamples;
    return 0;
}

bool prependSilenceToFile (const juce::File& file, int64_t silenceLength, double sampleRate)
{
    if (silenceLength < 0)
        return false;

    LoadedAudio audio;
    if (! readWhole (file, true, audio))
        return false;

    const int64_t n = audio.length();
    if (silenceLength > maxSamples - n)
        return false;

    juce::AudioBuffer<float> result;
    if (! allocate (result, 1, silenceLength + n))
        return false;

    if (n > 0)
        result.copyFrom (0, (int) silenceLength, audio.buffer, 0, 0, (int) n);

    return replaceWithResult (file, "_pad.wav", result, sampleRate);
}

bool mergeRecordingAtPosition (const juce::File& takeFile, int64_t position,
                               const juce::File& recordingFile, int crossfadeLength)
{
    LoadedAudio take, rec;
    if (! readTakeAndRecording (takeFile, recordingFile, take, rec))
        return false;

    const int64_t T = take.length();
    const int64_t L = rec.length();
    const int x = clampedCrossfade (crossfadeLength);

    const int64_t s = std::max<int64_t> (position, 0);
    if (s > maxSamples - L)
        return false;
    const int64_t e = s + L;

    const int channels = take.numChannels();
    juce::AudioBuffer<float> result;
    if (! allocate (result, channels, std::max (e, T)))
        return false;

    const int64_t fadeIn = s < T ? std::min ({ L / 2, (int64_t) x, T - s }) : 0;
    const int64_t fadeOut = e < T ? std::min ({ (L - fadeIn) / 2, (int64_t) x, T - e }) : 0;
    const auto* r = rec.buffer.getReadPointer (0);

    for (int ch = 0; ch < channels; ++ch)
    {
        const auto* t = take.buffer.getReadPointer (ch);
        auto* out = result.getWritePointer (ch);

        std::copy (t, t + std::min (s, T), out);

        for (int64_t i = 0; i < fadeIn; ++i)
            out[s + i] = crossfade (t[s + i], r[i], i, (int) fadeIn);

        std::copy (r + fadeIn, r + (L - fadeOut), out + s + fadeIn);

        for (int64_t j = 0; j < fadeOut; ++j)
            out[e - fadeOut + j] = crossfade (r[L - fadeOut + j], t[e - fadeOut + j], j, (int) fadeOut);

        if (e < T)
            std::copy (t + e, t + T, out + e);
    }

    return replaceWithResult (takeFile, "_merge.wav", result, take.sampleRate, recordingFile);
}

bool splicePunchIntoTake (const juce::File& takeFile, int64_t position,
                          const juce::File& punchFile, int crossfadeLength)
{
    LoadedAudio take, punch;
    if (! readTakeAndRecording (takeFile, punchFile, take, punch))
        return false;

    const int64_t T = take.length();
    const int64_t L = punch.length();
    const int x = clampedCrossfade (crossfadeLength);

    const int64_t s = std::clamp<int64_t> (position, 0, T);
    if (s > maxSamples - L)
        return false;
    const int64_t e = s + L;

    const int channels = take.numChannels();
    juce::AudioBuffer<float> result;
    if (! allocate (result, channels, std::max (e, T)))
        return false;

    // A punch at the very start still gets a one-sample join rather than none.
    const int64_t fade = std::min ({ L / 2, (int64_t) x, std::max<int64_t> (s, 1) });
    const auto* p = punch.buffer.getReadPointer (0);

    for (int ch = 0; ch < channels; ++ch)
    {
        const auto* t = take.buffer.getReadPointer (ch);
        auto* out = result.getWritePointer (ch);
        const auto takeAt = [t, T] (int64_t i) { return i < T ? t[i] : 0.0f; };

        std::copy (t, t + s, out);

        for (int64_t i = 0; i < fade; ++i)
            out[s + i] = crossfade (takeAt (s + i), p[i], i, (int) fade);

        std::copy (p + fade, p + (L - fade), out + s + fade);

        for (int64_t j = 0; j < fade; ++j)
            out[e - fade + j] = crossfade (p[L - fade + j], takeAt (e - fade + j), j, (int) fade);

        if (e < T)
            std::copy (t + e, t + T, out + e);
    }

    return replaceWithResult (takeFile, "_splice.wav", result, take.sampleRate, punchFile);
}
} // namespace Corvane::TakeFileEditing
