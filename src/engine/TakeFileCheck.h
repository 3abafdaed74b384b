#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>

namespace Corvane
{
// The check that every take file passes before the framework's audio readers see it.
//
// Takes are WAV (RIFF, RF64) or AIFF/AIFC files. The check walks the file's chunks and refuses it
// when a chunk before the audio data runs past the end of the file, the format isn't plain PCM
// or 32-bit float, the channel count is outside 1..8, the sample rate outside 8..384 kHz, the
// frame size doesn't follow from channels and sample width, a count inside a metadata chunk (cue
// points, sampler loops, markers, comments) needs more bytes than its chunk holds, or an iXML/axml
// chunk is not valid UTF-8 (unless it declares an encoding of its own, such as ISO-8859-1).
// A data chunk that claims more than the file holds (a file cut short, a streaming placeholder
// length) is accepted with the frames that are really there. After the audio only chunks may follow
// (ids of four printable characters); one that runs past the end counts for what it holds only when
// the file's own size says that the file was cut and it is one of the metadata chunks that writers
// put after the audio. Zero bytes from there to the end of the RIFF/FORM size are padding. Anything
// else inside the form means that the data size is short of the audio, and the file is refused
// rather than read in part. When the form's size ends with the data chunk and the file goes on,
// both sizes are stale (a writer killed before it finished its header: a recording left by a
// crash), and the audio is read whole from the data chunk to the end of the file, in whole frames.
// A WAV chunk of odd size may lack its pad byte: the usual position after the pad byte wins
// whenever it holds a chunk, and the next chunk is taken where the pad byte would be only when a
// whole chunk, in line with what follows it, stands there.
//
// A file that passes is never handed to the framework as it is: the readers get a stream that
// shows a minimal WAV header made from the checked values followed by the file's own audio data
// (AIFF samples converted to WAV's on the way), so no metadata chunk is ever parsed by them, no
// length they report exceeds what the file holds, and every length the check gives is read whole.
//
// Only regular files are opened: a FIFO or a device under a take's name would block the caller.
class TakeFileCheck
{
public:
    static constexpr int minChannels = 1;
    static constexpr int maxChannels = 8;
    static constexpr int minSampleRate = 8000;
    static constexpr int maxSampleRate = 384000;

    enum class Container
    {
        wav,
        aiff
    };

    // What the checked file holds. frames never exceeds what lies in the file after dataOffset.
    struct Layout
    {
        Container container = Container::wav;
        int numChannels = 0;
        int sampleRate = 0;
        int bitsPerSample = 0;
        bool floatingPoint = false;
        bool littleEndian = true;
        juce::int64 dataOffset = 0;
        juce::int64 frames = 0;

        int bytesPerFrame() const noexcept { return numChannels * (bitsPerSample / 8); }
    };

    struct Result
    {
        bool ok = false;
        juce::String problem; // why the file was refused; empty when ok
        Layout layout;

        explicit operator bool() const noexcept { return ok; }
    };

    // True for a regular file (after following symbolic links): not a folder, FIFO, socket or device.
    static bool isRegularFile (const juce::File& file);

    // Checks the file (only regular files are opened).
    static Result check (const juce::File& file);

    // Checks what the stream holds from its start; the stream must know its total length.
    static Result check (juce::InputStream& stream);

    // A stream that shows the checked file as a minimal WAV file holding only its audio, or empty
    // when the file is refused or can't be opened.
    static std::unique_ptr<juce::InputStream> openStream (const juce::File& file);
    static std::unique_ptr<juce::InputStream> openStream (std::unique_ptr<juce::InputStream> source);

    // A reader on the checked file, or empty when check() refuses it. Its channel count, rate and
    // length are the checked ones.
    static std::unique_ptr<juce::AudioFormatReader> openReader (const juce::File& file);
    static std::unique_ptr<juce::AudioFormatReader> openReader (std::unique_ptr<juce::InputStream> source);

    // The source to give a waveform thumbnail: every time the thumbnail opens the file it gets the
    // checked stream, or nothing. Its hash changes with the file's size and modification time, so a
    // rewritten take never shows a stale cached waveform.
    class ThumbnailSource final : public juce::InputSource
    {
    public:
        explicit ThumbnailSource (const juce::File& file);

        juce::InputStream* createInputStream() override;
        juce::InputStream* createInputStreamFor (const juce::String& relatedItemPath) override;
        juce::int64 hashCode() const override;

    private:
        juce::File file;
        juce::int64 hash;
    };
};
} // namespace Corvane
