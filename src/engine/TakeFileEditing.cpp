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

// The joins work in place on a buffer that holds `length` samples of take and is silent from there
// to its end, which must leave room for the result; `length` becomes the result's length. Every
// channel receives the same recording signal r of L samples.

// Where a merge at position puts the recording, and the length of the result.
int64_t mergeStart (int64_t position) noexcept
{
    return std::max<int64_t> (position, 0);
}

int64_t spliceStart (int64_t position, int64_t length) noexcept
{
    return std::clamp<int64_t> (position, 0, length);
}

// Writes the recording into every channel from s on, crossfading from the buffer into it over its
// first fadeIn samples and back over its last fadeOut.
void writeJoined (juce::AudioBuffer<float>& buffer, const float* r, int64_t L, int64_t s, int64_t fadeIn, int64_t fadeOut)
{
    const int64_t e = s + L;
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
    {
        auto* out = buffer.getWritePointer (ch);
        for (int64_t i = 0; i < fadeIn; ++i)
            out[s + i] = crossfade (out[s + i], r[i], i, (int) fadeIn);

        std::copy (r + fadeIn, r + (L - fadeOut), out + s + fadeIn);

        for (int64_t j = 0; j < fadeOut; ++j)
            out[e - fadeOut + j] = crossfade (r[L - fadeOut + j], out[e - fadeOut + j], j, (int) fadeOut);
    }
}

void mergeInto (juce::AudioBuffer<float>& buffer, int64_t& length, const float* r, int64_t L, int64_t position, int x)
{
    const int64_t T = length;
    const int64_t s = mergeStart (position);
    const int64_t e = s + L;
    const int64_t fadeIn = s < T ? std::min ({ L / 2, (int64_t) x, T - s }) : 0;
    const int64_t fadeOut = e < T ? std::min ({ (L - fadeIn) / 2, (int64_t) x, T - e }) : 0;
    writeJoined (buffer, r, L, s, fadeIn, fadeOut);
    length = std::max (e, T);
}

void spliceInto (juce::AudioBuffer<float>& buffer, int64_t& length, const float* p, int64_t L, int64_t position, int x)
{
    // Take audio beyond the take's end counts as silence: the buffer is silent there.
    const int64_t s = spliceStart (position, length);

    // A punch at the very start still gets a one-sample join rather than none.
    const int64_t fade = std::min ({ L / 2, (int64_t) x, std::max<int64_t> (s, 1) });
    writeJoined (buffer, p, L, s, fade, fade);
    length = std::max (s + L, length);
}

// Linear fades over min (10 ms at the given rate, half the length) at both ends.
void fadeEnds (float* d, int64_t n, double sampleRate) noexcept
{
    const int64_t fade = std::min ((int64_t) (sampleRate * 0.01), n / 2);
    for (int64_t i = 0; i < fade; ++i)
    {
        const float gain = (float) i / (float) fade;
        d[i] *= gain;
        d[n - 1 - i] *= gain;
    }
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

    for (int ch = 0; ch < audio.numChannels(); ++ch)
        fadeEnds (audio.buffer.getWritePointer (ch), audio.length(), audio.sampleRate);

    return replaceWithResult (file, "_fade.wav", audio.buffer, audio.sampleRate);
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

namespace
{
// The take's audio copied into a buffer of `capacity` samples, silent after the take's end.
bool takeIntoBuffer (const LoadedAudio& take, int64_t capacity, juce::AudioBuffer<float>& result)
{
    if (! allocate (result, take.numChannels(), capacity))
        return false;
    for (int ch = 0; ch < take.numChannels(); ++ch)
        result.copyFrom (ch, 0, take.buffer, ch, 0, (int) take.length());
    return true;
}

// A stretch as it is worked in: its samples with what lands before position 0 dropped.
struct Piece
{
    int64_t fileStart = 0;
    int64_t length = 0;
    int64_t position = 0;
};

// The stretches that leave anything on the timeline, each trimmed to start at position 0 or later,
// and the length that working them into `takeLength` samples of take gives. False when a stretch
// lies outside the recording or would end beyond latestEnd.
bool planPieces (const std::vector<Placement>& stretches, int64_t recordingLength, int64_t takeLength,
                 int64_t latestEnd, std::vector<Piece>& pieces, int64_t& resultLength)
{
    pieces.clear();
    resultLength = takeLength;
    const int64_t limit = std::min (latestEnd, maxSamples);
    for (const auto& stretch : stretches)
    {
        if (stretch.fileStart < 0 || stretch.length < 0 || stretch.fileStart > recordingLength - stretch.length)
            return false;

        Piece piece { stretch.fileStart, stretch.length, stretch.position };
        if (piece.position < 0)
        {
            const int64_t drop = std::min (piece.length, -piece.position);
            piece.fileStart += drop;
            piece.length -= drop;
            piece.position = 0;
        }
        if (piece.length <= 0)
            continue;

        // Joined either way, a piece starts at its position once nothing lies before 0.
        if (piece.position > limit - piece.length)
            return false;
        resultLength = std::max (resultLength, piece.position + piece.length);
        pieces.push_back (piece);
    }
    return true;
}

// Works the planned pieces into the buffer (holding `length` samples of take), in order.
void workPieces (juce::AudioBuffer<float>& buffer, int64_t length, juce::AudioBuffer<float>& recording,
                 double recordingRate, const std::vector<Piece>& pieces, Join join, bool fadeEach, bool fadeFirst, int x)
{
    for (size_t k = 0; k < pieces.size(); ++k)
    {
        const auto& piece = pieces[k];
        // Pieces never overlap in the recording, so each can be faded where it lies.
        auto* samples = recording.getWritePointer (0) + piece.fileStart;
        if (fadeEach || (fadeFirst && k == 0))
            fadeEnds (samples, piece.length, recordingRate);

        if (join == Join::splice && piece.position < length)
            spliceInto (buffer, length, samples, piece.length, piece.position, x);
        else
            mergeInto (buffer, length, samples, piece.length, piece.position, x);
    }
}
} // namespace

bool mergeRecordingAtPosition (const juce::File& takeFile, int64_t position,
                               const juce::File& recordingFile, int crossfadeLength)
{
    LoadedAudio take, rec;
    if (! readTakeAndRecording (takeFile, recordingFile, take, rec))
        return false;

    const int64_t L = rec.length();
    const int64_t s = mergeStart (position);
    if (s > maxSamples - L)
        return false;

    juce::AudioBuffer<float> result;
    if (! takeIntoBuffer (take, std::max (s + L, take.length()), result))
        return false;

    int64_t length = take.length();
    mergeInto (result, length, rec.buffer.getReadPointer (0), L, position, clampedCrossfade (crossfadeLength));
    return replaceWithResult (takeFile, "_merge.wav", result, take.sampleRate, recordingFile);
}

bool splicePunchIntoTake (const juce::File& takeFile, int64_t position,
                          const juce::File& punchFile, int crossfadeLength)
{
    LoadedAudio take, punch;
    if (! readTakeAndRecording (takeFile, punchFile, take, punch))
        return false;

    const int64_t L = punch.length();
    const int64_t s = spliceStart (position, take.length());
    if (s > maxSamples - L)
        return false;

    juce::AudioBuffer<float> result;
    if (! takeIntoBuffer (take, std::max (s + L, take.length()), result))
        return false;

    int64_t length = take.length();
    spliceInto (result, length, punch.buffer.getReadPointer (0), L, position, clampedCrossfade (crossfadeLength));
    return replaceWithResult (takeFile, "_splice.wav", result, take.sampleRate, punchFile);
}

bool workStretchesIntoTake (const juce::File& takeFile, const juce::File& recordingFile,
                            const std::vector<Placement>& stretches, Join join, bool fadeEach,
                            int crossfadeLength, int64_t latestEnd)
{
    LoadedAudio take, rec;
    if (! readTakeAndRecording (takeFile, recordingFile, take, rec))
        return false;

    const int64_t takeLength = take.length();
    std::vector<Piece> pieces;
    int64_t resultLength = 0;
    if (! planPieces (stretches, rec.length(), takeLength, latestEnd, pieces, resultLength) || pieces.empty())
        return false;

    juce::AudioBuffer<float> result;
    if (! takeIntoBuffer (take, resultLength, result))
        return false;
    take.buffer.setSize (0, 0); // only the result is needed from here on

    workPieces (result, takeLength, rec.buffer, rec.sampleRate, pieces, join, fadeEach, false,
                clampedCrossfade (crossfadeLength));
    return replaceWithResult (takeFile, join == Join::splice ? "_splice.wav" : "_merge.wav", result, take.sampleRate,
                              recordingFile);
}

bool makeTakeFromStretches (const juce::File& recordingFile, const std::vector<Placement>& stretches, Join join,
                            bool fadeEach, double sampleRate, int crossfadeLength, int64_t latestEnd)
{
    LoadedAudio rec;
    if (! readWhole (recordingFile, true, rec) || rec.length() <= 0)
        return false;

    std::vector<Piece> pieces;
    int64_t resultLength = 0;
    if (! planPieces (stretches, rec.length(), 0, latestEnd, pieces, resultLength) || pieces.empty())
        return false;

    juce::AudioBuffer<float> result;
    if (! allocate (result, 1, resultLength))
        return false;

    workPieces (result, 0, rec.buffer, rec.sampleRate, pieces, join, fadeEach, true, clampedCrossfade (crossfadeLength));
    return replaceWithResult (recordingFile, "_pad.wav", result, sampleRate);
}
} // namespace Corvane::TakeFileEditing
