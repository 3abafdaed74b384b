#include "engine/TakeFileCheck.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>

namespace Corvane
{
namespace
{
using Result = TakeFileCheck::Result;
using Layout = TakeFileCheck::Layout;
using Container = TakeFileCheck::Container;
using juce::int64;
using juce::uint16;
using juce::uint32;
using juce::uint64;
using juce::uint8;

constexpr int streamBufferSize = 65536;

Result refuse (const juce::String& why)
{
    Result r;
    r.problem = why;
    return r;
}

uint16 le16 (const uint8* p) noexcept { return (uint16) (p[0] | (p[1] << 8)); }
uint32 le32 (const uint8* p) noexcept { return (uint32) p[0] | ((uint32) p[1] << 8) | ((uint32) p[2] << 16) | ((uint32) p[3] << 24); }
uint64 le64 (const uint8* p) noexcept { return (uint64) le32 (p) | ((uint64) le32 (p + 4) << 32); }
uint16 be16 (const uint8* p) noexcept { return (uint16) ((p[0] << 8) | p[1]); }
uint32 be32 (const uint8* p) noexcept { return ((uint32) p[0] << 24) | ((uint32) p[1] << 16) | ((uint32) p[2] << 8) | (uint32) p[3]; }
uint64 be64 (const uint8* p) noexcept { return ((uint64) be32 (p) << 32) | (uint64) be32 (p + 4); }

bool isId (const uint8* p, const char* id) noexcept { return std::memcmp (p, id, 4) == 0; }

// A chunk id as text for a message: printable characters as they are, anything else as '?'.
juce::String idText (const uint8* p)
{
    juce::String s;
    for (int i = 0; i < 4; ++i)
        s += (p[i] >= 32 && p[i] < 127) ? (juce::juce_wchar) p[i] : (juce::juce_wchar) '?';
    return "\"" + s + "\"";
}

// Positioned reads of exact lengths; nothing is read outside the stream.
class Bytes
{
public:
    explicit Bytes (juce::InputStream& s) : stream (s), size (s.getTotalLength()) {}

    bool read (int64 position, void* destination, int numBytes)
    {
        if (position < 0 || numBytes < 0 || position > size - numBytes)
            return false;
        return stream.setPosition (position) && stream.read (destination, numBytes) == numBytes;
    }

    juce::InputStream& stream;
    const int64 size;
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. Fed a byte at a time, so
// a chunk can be checked piece by piece.
class Utf8Validator
{
public:
    bool feed (uint8 b) noexcept
    {
        if (pending == 0)
        {
            if (b < 0x80)
                return true;
            if ((b & 0xe0) == 0xc0) { pending = 1; value = b & 0x1fu; lowest = 0x80; }
            else if ((b & 0xf0) == 0xe0) { pending = 2; value = b & 0x0fu; lowest = 0x800; }
            else if ((b & 0xf8) == 0xf0) { pending = 3; value = b & 0x07u; lowest = 0x10000; }
            else return false;
            return true;
        }

        if ((b & 0xc0) != 0x80)
            return false;
        value = (value << 6) | (b & 0x3fu);
        if (--pending > 0)
            return true;
        return value >= lowest && value <= 0x10ffff && ! (value >= 0xd800 && value <= 0xdfff);
    }

    bool complete() const noexcept { return pending == 0; }

private:
    int pending = 0;
    uint32 value = 0, lowest = 0;
};

// A sequence cut off at the very end is let through when the text itself was cut short
// (mayEndInside): the bytes that are there are valid as far as they go.
bool isValidUtf8 (Bytes& in, int64 start, int64 length, bool mayEndInside)
{
    Utf8Validator utf8;
    uint8 piece[4096];
    for (int64 done = 0; done < length;)
    {
        const int n = (int) juce::jmin ((int64) sizeof (piece), length - done);
        if (! in.read (start + done, piece, n))
            return false;
        for (int i = 0; i < n; ++i)
            if (! utf8.feed (piece[i]))
                return false;
        done += n;
    }
    return mayEndInside || utf8.complete();
}

// The encoding that an XML declaration at the start of the text names; empty when the text has no
// declaration or the declaration names none (XML is then UTF-8).
juce::String declaredXmlEncoding (Bytes& in, int64 start, int64 length)
{
    char head[256];
    const int n = (int) juce::jmin ((int64) sizeof (head), length);
    if (n < 6 || ! in.read (start, head, n))
        return {};

    const std::string text (head, (size_t) n);
    if (text.compare (0, 5, "<?xml") != 0 || std::isspace ((unsigned char) text[5]) == 0)
        return {};
    const auto end = text.find ("?>");
    if (end == std::string::npos)
        return {};

    const auto declaration = text.substr (0, end);
    auto at = declaration.find ("encoding");
    if (at == std::string::npos)
        return {};
    at += 8;
    while (at < declaration.size() && std::isspace ((unsigned char) declaration[at]) != 0)
        ++at;
    if (at >= declaration.size() || declaration[at] != '=')
        return {};
    ++at;
    while (at < declaration.size() && std::isspace ((unsigned char) declaration[at]) != 0)
        ++at;
    if (at >= declaration.size() || (declaration[at] != '"' && declaration[at] != '\''))
        return {};
    const auto close = declaration.find (declaration[at], at + 1);
    if (close == std::string::npos)
        return {};
    return juce::String (declaration.substr (at + 1, close - at - 1));
}

// XML text must be valid UTF-8 unless it declares an encoding of its own (ISO-8859-1 and the like,
// where any byte is a character). The readers never see it either way: it stays behind the header
// that they are shown.
bool isAcceptableXml (Bytes& in, int64 start, int64 length, bool cutShort)
{
    const auto encoding = declaredXmlEncoding (in, start, length);
    if (encoding.isNotEmpty() && ! encoding.equalsIgnoreCase ("UTF-8") && ! encoding.equalsIgnoreCase ("UTF8"))
        return true;
    return isValidUtf8 (in, start, length, cutShort);
}

// Four printable characters, the first not a space. A pad byte is zero, so it never starts one.
bool looksLikeChunkId (const uint8* p) noexcept
{
    if (p[0] == ' ')
        return false;
    for (int i = 0; i < 4; ++i)
        if (p[i] < 0x20 || p[i] > 0x7e)
            return false;
    return true;
}

// The metadata chunks that writers put after the audio. Only these are believed to have been cut
// short by the end of the file (see WavWalk::mayBeCutShort).
bool isMetadataAfterAudio (const uint8* p) noexcept
{
    static const char* const ids[] { "LIST", "bext", "iXML", "axml", "cue ", "smpl", "inst", "acid", "JUNK",
                                     "junk", "PAD ", "FLLR", "_PMX", "id3 ", "ID3 ", "umid", "cart", "DISP",
                                     "afsp", "levl", "PEAK", "chna", "dbmd", "Trkn" };
    for (const auto* id : ids)
        if (isId (p, id))
            return true;
    return false;
}

// True when the bytes from the position up to the end are all zero (none when end <= position).
bool allZero (Bytes& in, int64 position, int64 end)
{
    uint8 piece[4096];
    for (int64 at = position; at < end;)
    {
        const int n = (int) juce::jmin ((int64) sizeof (piece), end - at);
        if (! in.read (at, piece, n))
            return false;
        for (int i = 0; i < n; ++i)
            if (piece[i] != 0)
                return false;
        at += n;
    }
    return true;
}

// True when whole chunks (printable ids, each inside the file) stand one after another from the
// position exactly to the end; the last one may lack its pad byte. A chain that meets the end
// exactly is something audio practically never spells: every size along it has to land on the
// next id.
bool wholeChunksTo (Bytes& in, int64 position, int64 end, bool bigEndian)
{
    while (position < end)
    {
        uint8 h[8];
        if (position > end - 8 || ! in.read (position, h, 8) || ! looksLikeChunkId (h))
            return false;
        const uint32 size = bigEndian ? be32 (h + 4) : le32 (h + 4);
        const int64 chunkEnd = position + 8 + (int64) size;
        if (chunkEnd > end)
            return false;
        position = chunkEnd + (size & 1);
    }
    return true;
}

// True when the bytes from the position to the end of the file are what a tagger appends to an
// audio file rather than chunks: an ID3v2 tag whose own size reaches exactly to the end or to an
// ID3v1 tag (the 128 bytes that end the file, starting with "TAG"), or the ID3v1 tag alone.
bool appendedTagsToTheEnd (Bytes& in, int64 position)
{
    int64 end = in.size;
    uint8 v1[3];
    if (end - position >= 128 && in.read (end - 128, v1, 3) && std::memcmp (v1, "TAG", 3) == 0)
        end -= 128;
    if (position == end)
        return true;

    uint8 h[10];
    if (end - position < 10 || ! in.read (position, h, 10) || std::memcmp (h, "ID3", 3) != 0 || h[3] < 2 || h[3] > 4
        || h[4] == 0xff || ((h[6] | h[7] | h[8] | h[9]) & 0x80) != 0)
        return false;
    const int64 size = ((int64) h[6] << 21) | ((int64) h[7] << 14) | ((int64) h[8] << 7) | (int64) h[9];
    const int64 footer = (h[5] & 0x10) != 0 ? 10 : 0;
    return position + 10 + size + footer == end;
}

// The walk over a WAV file's chunks: where it ends, what the file's own size says, and the two
// things it takes on trust when they are the only reading that fits.
struct WavWalk
{
    Bytes& in;
    int64 walkEnd = 0;
    // Where the RIFF (or "ds64") size says the file ends; -1 for a placeholder that says nothing.
    int64 claimedEnd = -1;
    bool haveData = false;

    // A chunk after the audio that runs past the end of the file may be metadata that a cut took
    // the end off: only when the file's own size says the file once went on at least as far as
    // the chunk does, and its id is one of the metadata chunks that writers put after the audio.
    // Nothing else vouches for such a chunk (no size lands on a next chunk), and audio after a
    // data size short of it spells printable ids often: a loud 32-bit float sample's top byte is
    // '?' or '>' and the bytes below it are printable about one time in ten, and the next sample,
    // read as a size, runs past the end of the file. Taking that for metadata would leave the rest
    // of the audio out.
    bool mayBeCutShort (const uint8* id, int64 chunkEnd) const noexcept
    {
        return haveData && isMetadataAfterAudio (id) && claimedEnd > in.size && chunkEnd <= claimedEnd;
    }

    // True when a chunk header that the walk can take stands at the position: a chunk id, and a
    // size that the file holds, or that a file cut short explains.
    bool holdsChunk (int64 position) const
    {
        uint8 h[8];
        if (position > walkEnd - 8 || ! in.read (position, h, 8) || ! looksLikeChunkId (h))
            return false;
        const int64 body = position + 8;
        const auto size = (int64) le32 (h + 4);
        return size <= in.size - body || (isId (h, "data") && ! haveData) || mayBeCutShort (h, body + size);
    }

    // True when a chunk that lies wholly in the walk stands at the position and is followed by the
    // walk's end or by another chunk id (with or without its pad byte): four printable bytes alone
    // are not enough to move the walk off the usual position, since audio and text hold them too.
    bool holdsWholeChunkInLine (int64 position) const
    {
        uint8 h[8];
        if (position > walkEnd - 8 || ! in.read (position, h, 8) || ! looksLikeChunkId (h))
            return false;
        const uint32 size = le32 (h + 4);
        const int64 end = position + 8 + (int64) size;
        if (end > walkEnd)
            return false;
        if (walkEnd - end < 8)
            return true;
        uint8 next[4];
        if (in.read (end, next, 4) && looksLikeChunkId (next))
            return true;
        return (size & 1) != 0 && walkEnd - end >= 9 && in.read (end + 1, next, 4) && looksLikeChunkId (next);
    }

    // Where the chunk after one of the given size begins. A chunk of odd size is followed by a zero
    // pad byte, which some writers leave out. The usual position after the pad byte wins whenever it
    // holds a chunk; the next chunk is taken where the pad byte would be only when the usual
    // position holds none and a whole chunk, in line with what follows it, stands there.
    int64 nextChunkPosition (int64 body, uint64 size) const
    {
        const int64 end = body + (int64) size;
        if ((size & 1) == 0)
            return end;
        if (holdsChunk (end + 1) || ! holdsWholeChunkInLine (end))
            return end + 1;
        return end;
    }
};

juce::String checkFormatValues (const Layout& l)
{
    if (l.numChannels < TakeFileCheck::minChannels || l.numChannels > TakeFileCheck::maxChannels)
        return "it has " + juce::String (l.numChannels) + " channels; a take has 1 to 8";
    if (l.sampleRate < TakeFileCheck::minSampleRate || l.sampleRate > TakeFileCheck::maxSampleRate)
        return "its sample rate of " + juce::String (l.sampleRate) + " Hz is outside 8 to 384 kHz";
    if (l.floatingPoint ? l.bitsPerSample != 32 : (l.bitsPerSample != 8 && l.bitsPerSample != 16
                                                   && l.bitsPerSample != 24 && l.bitsPerSample != 32))
        return "it has " + juce::String (l.bitsPerSample) + "-bit samples";
    return {};
}

//==============================================================================
// WAV

// The sub-format GUID of WAVE_FORMAT_EXTENSIBLE after its leading format code.
const uint8 extensibleGuidTail[] = { 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71 };

juce::String readWavFormat (Bytes& in, int64 body, uint32 size, Layout& layout)
{
    if (size < 16)
        return "its format chunk is too short";

    uint8 f[40] = {};
    if (! in.read (body, f, (int) juce::jmin ((uint32) sizeof (f), size)))
        return "its format chunk can't be read";

    int tag = le16 (f);
    if (tag == 0xfffe)
    {
        if (size < 40)
            return "its extensible format chunk is too short";
        if (std::memcmp (f + 26, extensibleGuidTail, sizeof (extensibleGuidTail)) != 0)
            return "its audio is not PCM or floating point";
        tag = le16 (f + 24);
    }

    if (tag != 1 && tag != 3)
        return "its audio is not PCM or floating point (format " + juce::String (tag) + ")";

    layout.container = Container::wav;
    layout.littleEndian = true;
    layout.floatingPoint = tag == 3;
    layout.numChannels = le16 (f + 2);
    layout.sampleRate = (int) juce::jmin (le32 (f + 4), (uint32) std::numeric_limits<int>::max());
    layout.bitsPerSample = le16 (f + 14);

    if (auto problem = checkFormatValues (layout); problem.isNotEmpty())
        return problem;

    // The readers step through the data a frame at a time: the frame must be exactly the channels'
    // samples, or every frame after the first would be read from the wrong place.
    if (le16 (f + 12) != layout.bytesPerFrame())
        return "its frame size of " + juce::String (le16 (f + 12)) + " bytes doesn't match "
               + juce::String (layout.numChannels) + " channels of " + juce::String (layout.bitsPerSample) + " bits";
    return {};
}

const char* const dataSizeShortOfTheAudio = "the bytes after its audio data are no chunk: its data size may leave audio out";

// What follows the data chunk decides how much of the file is audio. The walk has gone on from the
// data chunk's end as far as the form (the RIFF or FORM size) reaches, and stopped at `position`:
//  - Whole chunks after the audio are metadata; the data chunk is read as its size says.
//  - Zero bytes from there to the end of the form are padding that some writers leave (to a block
//    size, say): the form's size was written after them, so they were never audio. A placeholder
//    size says nothing of what lies inside it, so it makes no padding. Fewer bytes than a frame
//    can't be audio either way.
//  - Anything else inside the form means that the data size is short of the audio after it while
//    the form's size, written later, covers it: the sizes disagree, and the file is refused rather
//    than read in part.
//  - When the form ends with the data chunk (its size reaches no further) and the file goes on,
//    both sizes are stale: a writer put them down and went on writing audio, as a recorder killed
//    before it could finish its header leaves its file (RIFF 96 and data 0 for ours, written at
//    open). The audio then runs from the data chunk's start to the end of the file and is read
//    whole, in whole frames (a crash can cut the last one). The exceptions are what a writer or a
//    tagger puts after a form without bringing its size up to date, with the data then read as
//    declared: a chain of whole chunks from the form's end exactly to the end of the file, or ID3
//    tags whose sizes reach exactly to it.
enum class AfterData
{
    asDeclared,
    toTheEnd,
    refused
};

AfterData judgeAfterData (Bytes& in, int64 position, int64 formEnd, bool formSizeStated, bool walkedPastData,
                          int bytesPerFrame, bool bigEndian)
{
    const int64 walkEnd = juce::jmin (in.size, formEnd);
    if (walkEnd - position >= bytesPerFrame && ! (formSizeStated && allZero (in, position, walkEnd)))
        return AfterData::refused;

    if (! walkedPastData && formSizeStated && formEnd < in.size && formEnd - position < bytesPerFrame)
    {
        const int64 rest = juce::jmax (position, formEnd);
        if (! wholeChunksTo (in, rest, in.size, bigEndian) && ! appendedTagsToTheEnd (in, rest))
            return AfterData::toTheEnd;
    }
    return AfterData::asDeclared;
}

Result checkWav (Bytes& in, const uint8* header)
{
    const bool rf64 = isId (header, "RF64");
    WavWalk walk { in };
    int64 position = 12;
    uint64 rf64DataSize = 0;

    if (rf64)
    {
        // The real sizes are in the "ds64" chunk, which comes first.
        uint8 h[8], d[16];
        if (! in.read (12, h, 8) || ! isId (h, "ds64") || le32 (h + 4) < 28)
            return refuse ("its RF64 header has no valid size chunk");
        const uint32 size = le32 (h + 4);
        if (size > (uint64) (in.size - 20) || ! in.read (20, d, 16))
            return refuse ("its RF64 size chunk runs past the end of the file");
        const uint64 riffSize = le64 (d);
        rf64DataSize = le64 (d + 8);
        walk.walkEnd = riffSize >= (uint64) in.size ? in.size : juce::jmin (in.size, (int64) riffSize + 8);
        // Zero (never finished) and sizes no file has are placeholders.
        if (riffSize > 0 && riffSize < ((uint64) 1 << 62))
            walk.claimedEnd = (int64) riffSize + 8;
        position = 20 + (int64) size + (size & 1);
    }
    else
    {
        const uint32 riffSize = le32 (header + 4);
        walk.walkEnd = juce::jmin (in.size, (int64) riffSize + 8);
        // All ones is what streaming writers put before they know the length.
        if (riffSize != 0xffffffffu)
            walk.claimedEnd = (int64) riffSize + 8;
    }

    Layout layout;
    bool haveFormat = false;
    bool& haveData = walk.haveData;
    int64 dataStart = 0;
    bool dataRunsToTheEnd = false; // the data chunk claims the rest of the file, or more
    bool walkedPastData = false;   // a chunk was taken after the data chunk
    uint64 dataClaim = 0;

    while (position <= walk.walkEnd - 8)
    {
        uint8 h[8];
        if (! in.read (position, h, 8))
            break;
        const uint32 size = le32 (h + 4);
        const int64 body = position + 8;
        const int64 available = in.size - body;

        if (isId (h, "data"))
        {
            if (haveData)
                return refuse ("it has more than one data chunk");
            haveData = true;
            dataStart = body;
            // An RF64 file keeps the size in its "ds64" chunk; a zero there (a writer that never
            // finished) leaves the chunk's own field.
            dataClaim = rf64 && rf64DataSize > 0 ? rf64DataSize : size;

            // Audio that runs past the end of the file is a file cut short: what is there counts.
            if (dataClaim >= (uint64) available)
            {
                dataRunsToTheEnd = true;
                break;
            }
            position = walk.nextChunkPosition (body, dataClaim);
            continue;
        }

        // After the audio only chunks follow: the walk stops at bytes that are none (audio,
        // silence, padding), and what they are is judged below.
        if (haveData && ! looksLikeChunkId (h))
            break;

        // Metadata after the audio that runs past the end of the file may be a file cut short too:
        // the chunk counts for what it holds (and is the last). Before the audio it would hide the
        // data chunk; after it, a chunk that can't be believed cut short is audio that the data
        // size leaves out.
        const bool cutShort = (int64) size > available;
        if (cutShort && ! walk.mayBeCutShort (h, body + (int64) size))
            return refuse (haveData ? juce::String (dataSizeShortOfTheAudio)
                                    : "its " + idText (h) + " chunk runs past the end of the file");
        const auto held = cutShort ? (uint32) available : size;
        walkedPastData = haveData;

        if (isId (h, "fmt "))
        {
            if (haveFormat)
                return refuse ("it has more than one format chunk");
            haveFormat = true;
            if (auto problem = readWavFormat (in, body, held, layout); problem.isNotEmpty())
                return refuse (problem);
        }
        else if (isId (h, "cue "))
        {
            uint8 n[4];
            if (held < 4 || ! in.read (body, n, 4) || le32 (n) > (held - 4) / 24)
                return refuse ("its cue chunk lists more cue points than it holds");
        }
        else if (isId (h, "smpl"))
        {
            uint8 n[4];
            if (held < 36 || ! in.read (body + 28, n, 4) || le32 (n) > (held - 36) / 24)
                return refuse ("its sampler chunk lists more loops than it holds");
        }
        else if (isId (h, "iXML") || isId (h, "axml"))
        {
            if (! isAcceptableXml (in, body, held, cutShort))
                return refuse ("its " + idText (h) + " chunk is not valid UTF-8 text");
        }

        if (cutShort)
        {
            position = in.size;
            break;
        }
        position = walk.nextChunkPosition (body, size);
    }

    if (! haveFormat)
        return refuse ("it has no format chunk");
    if (! haveData)
        return refuse ("it has no audio data chunk");

    auto readable = (uint64) juce::jmax ((int64) 0, in.size - dataStart);
    if (! dataRunsToTheEnd)
    {
        const int64 formEnd = walk.claimedEnd >= 0 ? walk.claimedEnd : in.size;
        switch (judgeAfterData (in, position, formEnd, walk.claimedEnd >= 0, walkedPastData, layout.bytesPerFrame(), false))
        {
            case AfterData::refused: return refuse (dataSizeShortOfTheAudio);
            case AfterData::asDeclared: readable = juce::jmin (readable, dataClaim); break;
            case AfterData::toTheEnd: break;
        }
    }

    layout.dataOffset = dataStart;
    layout.frames = (int64) (readable / (uint64) layout.bytesPerFrame());

    Result r;
    r.ok = true;
    r.layout = layout;
    return r;
}

//==============================================================================
// AIFF

// The 80-bit extended sample rate, truncated to whole hertz; 0 when it isn't a positive number
// in a range that could be a sample rate.
int decodeExtendedRate (const uint8* b)
{
    if ((b[0] & 0x80) != 0)
        return 0;
    const int exponent = ((b[0] & 0x7f) << 8) | b[1];
    const uint64 mantissa = be64 (b + 2);
    if (exponent == 0 || mantissa == 0)
        return 0;
    const double rate = std::ldexp ((double) mantissa, exponent - 16383 - 63);
    return rate >= 1.0 && rate < 1.0e9 ? (int) rate : 0;
}

juce::String readAiffFormat (Bytes& in, int64 body, uint32 size, bool aifc, Layout& layout, int64& frames)
{
    if (size < (aifc ? 22u : 18u))
        return "its COMM chunk is too short";

    uint8 c[22] = {};
    if (! in.read (body, c, aifc ? 22 : 18))
        return "its COMM chunk can't be read";

    layout.container = Container::aiff;
    layout.numChannels = be16 (c);
    frames = be32 (c + 2);
    layout.bitsPerSample = be16 (c + 6);
    layout.sampleRate = decodeExtendedRate (c + 8);
    layout.littleEndian = false;
    layout.floatingPoint = false;

    if (aifc)
    {
        const uint8* type = c + 18;
        if (isId (type, "sowt"))
            layout.littleEndian = true;
        else if (isId (type, "fl32") || isId (type, "FL32"))
            layout.floatingPoint = true;
        else if (! isId (type, "NONE") && ! isId (type, "twos"))
            return "its audio is compressed (" + idText (type) + ")";
    }

    return checkFormatValues (layout);
}

// Markers and comments: a count, then per entry a fixed part and a padded text whose length the
// entry gives (a Pascal string for a marker, a 16-bit length for a comment). True when every
// entry the count promises lies inside the chunk.
bool entriesFit (Bytes& in, int64 body, uint32 size, bool markers)
{
    const int fixed = markers ? 7 : 8;
    uint8 n[2];
    if (size < 2 || ! in.read (body, n, 2))
        return false;

    int64 at = 2;
    for (int i = be16 (n); --i >= 0;)
    {
        uint8 e[8];
        if ((int64) size - at < fixed || ! in.read (body + at, e, fixed))
            return false;
        const int64 text = markers ? e[6] : be16 (e + 6);
        at += fixed + text + (markers ? ((text & 1) == 0 ? 1 : 0) : (text & 1));
        if (at > (int64) size)
            return false;
    }
    return true;
}

Result checkAiff (Bytes& in, const uint8* header)
{
    const bool aifc = isId (header + 8, "AIFC");
    const int64 formEnd = (int64) be32 (header + 4) + 8;
    const int64 walkEnd = juce::jmin (in.size, formEnd);
    int64 position = 12;

    Layout layout;
    int64 declaredFrames = 0;
    bool haveFormat = false, haveData = false;
    bool dataRunsToTheEnd = false, walkedPastData = false;
    int64 dataStart = 0, dataEnd = 0;

    while (position <= walkEnd - 8)
    {
        uint8 h[8];
        if (! in.read (position, h, 8))
            break;
        const uint32 size = be32 (h + 4);
        const int64 body = position + 8;
        const int64 available = in.size - body;

        if (isId (h, "SSND"))
        {
            uint8 s[4];
            if (haveData)
                return refuse ("it has more than one SSND chunk");
            if (size < 8 || ! in.read (body, s, 4))
                return refuse ("its SSND chunk is too short");
            const uint32 offset = be32 (s);
            if (offset > size - 8)
                return refuse ("its SSND chunk's data offset lies outside the chunk");
            haveData = true;
            dataStart = body + 8 + offset;
            dataEnd = body + (int64) size;

            // A file cut short: what is there counts.
            if ((int64) size >= available)
            {
                dataRunsToTheEnd = true;
                break;
            }
            position = dataEnd + (dataEnd & 1);
            continue;
        }

        // After the audio only chunks follow, as in a WAV file.
        if (haveData && ! looksLikeChunkId (h))
            break;
        if ((int64) size > available)
            return refuse (haveData ? juce::String (dataSizeShortOfTheAudio)
                                    : "its " + idText (h) + " chunk runs past the end of the file");
        walkedPastData = haveData;

        if (isId (h, "COMM"))
        {
            if (haveFormat)
                return refuse ("it has more than one COMM chunk");
            haveFormat = true;
            if (auto problem = readAiffFormat (in, body, size, aifc, layout, declaredFrames); problem.isNotEmpty())
                return refuse (problem);
        }
        else if (isId (h, "MARK") || isId (h, "COMT"))
        {
            if (! entriesFit (in, body, size, isId (h, "MARK")))
                return refuse ("its " + idText (h) + " chunk lists more entries than it holds");
        }

        const int64 end = body + (int64) size;
        position = end + (end & 1);
    }

    if (! haveFormat)
        return refuse ("it has no COMM chunk");
    if (! haveData)
        return refuse ("it has no SSND chunk");

    // The frame count in COMM and the SSND size both bound the audio, unless they are stale with
    // the audio running on to the end of the file (see judgeAfterData).
    auto readable = juce::jmax ((int64) 0, in.size - dataStart);
    auto frames = readable / layout.bytesPerFrame();
    if (dataRunsToTheEnd)
        frames = juce::jmin (frames, declaredFrames);
    else
        switch (judgeAfterData (in, position, formEnd, true, walkedPastData, layout.bytesPerFrame(), true))
        {
            case AfterData::refused: return refuse (dataSizeShortOfTheAudio);
            case AfterData::asDeclared:
                frames = juce::jmin (declaredFrames, juce::jmax ((int64) 0, dataEnd - dataStart) / layout.bytesPerFrame());
                break;
            case AfterData::toTheEnd: break;
        }

    layout.dataOffset = dataStart;
    layout.frames = frames;

    Result r;
    r.ok = true;
    r.layout = layout;
    return r;
}

//==============================================================================
// The stream the readers get: a minimal WAV header built from the checked layout, then the file's
// audio bytes. AIFF audio is shown as WAV audio too, its samples turned little-endian on the way
// (and 8-bit ones made unsigned): the framework's AIFF reader takes its sizes as signed 32-bit
// values and reads no more than 2 GB, while RF64 carries any length, so every take, whatever its
// container, is read whole by the one reader.

void putLe16 (juce::MemoryOutputStream& o, int v) { o.writeShort ((short) v); }
void putLe32 (juce::MemoryOutputStream& o, uint32 v) { o.writeInt ((int) v); }
void putLe64 (juce::MemoryOutputStream& o, uint64 v) { o.writeInt64 ((int64) v); }
void putId (juce::MemoryOutputStream& o, const char* id) { o.write (id, 4); }

juce::MemoryBlock wavHeader (const Layout& l, int64 dataBytes)
{
    juce::MemoryOutputStream o;
    const bool big = dataBytes > (int64) std::numeric_limits<uint32>::max() - 36;

    putId (o, big ? "RF64" : "RIFF");
    putLe32 (o, big ? 0xffffffffu : (uint32) (36 + dataBytes));
    putId (o, "WAVE");
    if (big)
    {
        putId (o, "ds64");
        putLe32 (o, 28);
        putLe64 (o, (uint64) (4 + 36 + 24 + 8 + dataBytes)); // everything after the first eight bytes
        putLe64 (o, (uint64) dataBytes);
        putLe64 (o, (uint64) l.frames);
        putLe32 (o, 0);
    }
    putId (o, "fmt ");
    putLe32 (o, 16);
    putLe16 (o, l.floatingPoint ? 3 : 1);
    putLe16 (o, l.numChannels);
    putLe32 (o, (uint32) l.sampleRate);
    putLe32 (o, (uint32) l.sampleRate * (uint32) l.bytesPerFrame());
    putLe16 (o, l.bytesPerFrame());
    putLe16 (o, l.bitsPerSample);
    putId (o, "data");
    putLe32 (o, big ? 0xffffffffu : (uint32) dataBytes);
    return o.getMemoryBlock();
}

// How the file's samples differ from what the WAV header shown promises.
struct SampleConversion
{
    int swapBytes = 0;     // the size of a sample whose bytes are reversed; 0 for none
    bool flipSign = false; // signed 8-bit samples, shown as unsigned ones

    bool none() const noexcept { return swapBytes == 0 && ! flipSign; }
};

SampleConversion conversionFor (const Layout& l)
{
    SampleConversion c;
    if (l.container == Container::aiff)
    {
        if (l.bitsPerSample == 8)
            c.flipSign = true;
        else if (! l.littleEndian)
            c.swapBytes = l.bitsPerSample / 8;
    }
    return c;
}

class CheckedTakeStream final : public juce::InputStream
{
public:
    CheckedTakeStream (std::unique_ptr<juce::InputStream> s, juce::MemoryBlock h, int64 offset, int64 bytes,
                       SampleConversion c)
        : source (std::move (s)), header (std::move (h)), dataOffset (offset), dataBytes (bytes), conversion (c)
    {
    }

    int64 getTotalLength() override { return (int64) header.getSize() + dataBytes; }
    bool isExhausted() override { return position >= getTotalLength(); }
    int64 getPosition() override { return position; }

    bool setPosition (int64 newPosition) override
    {
        position = juce::jlimit ((int64) 0, getTotalLength(), newPosition);
        return true;
    }

    int read (void* destination, int numBytes) override
    {
        if (numBytes <= 0)
            return 0;

        auto* out = static_cast<char*> (destination);
        const auto headerSize = (int64) header.getSize();
        int done = 0;

        if (position < headerSize)
        {
            const int n = (int) juce::jmin ((int64) numBytes, headerSize - position);
            std::memcpy (out, static_cast<const char*> (header.getData()) + position, (size_t) n);
            position += n;
            done += n;
        }

        const int64 remaining = getTotalLength() - position;
        if (done < numBytes && remaining > 0)
        {
            const int wanted = (int) juce::jmin ((int64) (numBytes - done), remaining);
            const int got = conversion.none() ? readSource (out + done, position - headerSize, wanted)
                                              : readConverted (out + done, position - headerSize, wanted);
            position += got;
            done += got;
        }

        return done;
    }

private:
    // Reads the audio bytes from the given place in the audio.
    int readSource (char* out, int64 at, int numBytes)
    {
        const int64 from = dataOffset + at;
        if (source->getPosition() != from && ! source->setPosition (from))
            return 0;
        return juce::jmax (0, source->read (out, numBytes));
    }

    // The same, converted: whole samples are read into the stream's own buffer (the readers may
    // start anywhere, and the playback reads must not allocate), converted, and the part asked for
    // is copied out. The audio holds whole frames, so a sample never runs past its end.
    int readConverted (char* out, int64 at, int numBytes)
    {
        const int sampleBytes = juce::jmax (1, conversion.swapBytes);
        const int64 end = at + numBytes;
        int done = 0;
        while (done < numBytes)
        {
            const int64 from = at + done;
            const int64 first = from - from % sampleBytes;
            const int64 last = juce::jmin (dataBytes, (end + sampleBytes - 1) / sampleBytes * sampleBytes);
            const int span = (int) juce::jmin (last - first, (int64) (sizeof (buffer) / (size_t) sampleBytes) * sampleBytes);
            const int got = readSource (buffer, first, span);
            const int whole = got - got % sampleBytes;

            for (int i = 0; i < whole; i += sampleBytes)
            {
                if (conversion.flipSign)
                    buffer[i] = (char) (buffer[i] ^ 0x80);
                else
                    std::reverse (buffer + i, buffer + i + sampleBytes);
            }

            const int skip = (int) (from - first);
            if (whole <= skip)
                break;
            const int n = (int) juce::jmin ((int64) (whole - skip), (int64) (numBytes - done));
            std::memcpy (out + done, buffer + skip, (size_t) n);
            done += n;
            if (got < span)
                break;
        }
        return done;
    }

    std::unique_ptr<juce::InputStream> source;
    juce::MemoryBlock header;
    int64 dataOffset, dataBytes;
    SampleConversion conversion;
    int64 position = 0;
    char buffer[12288]; // a whole number of 2, 3 and 4-byte samples
};

std::unique_ptr<juce::InputStream> openFile (const juce::File& file)
{
    if (! TakeFileCheck::isRegularFile (file))
        return {};
    auto in = file.createInputStream();
    if (in == nullptr || in->failedToOpen())
        return {};
    return std::make_unique<juce::BufferedInputStream> (in.release(), streamBufferSize, true);
}

std::unique_ptr<juce::InputStream> makeChecked (std::unique_ptr<juce::InputStream> source, Layout& layout)
{
    if (source == nullptr)
        return {};

    auto result = TakeFileCheck::check (*source);
    if (! result.ok)
        return {};

    layout = result.layout;
    const int64 dataBytes = layout.frames * layout.bytesPerFrame();
    return std::make_unique<CheckedTakeStream> (std::move (source), wavHeader (layout, dataBytes), layout.dataOffset,
                                                dataBytes, conversionFor (layout));
}
} // namespace

//==============================================================================
bool TakeFileCheck::isRegularFile (const juce::File& file)
{
    if (file == juce::File())
        return false;
    std::error_code error;
    return std::filesystem::is_regular_file (std::filesystem::path (file.getFullPathName().toStdString()), error);
}

TakeFileCheck::Result TakeFileCheck::check (const juce::File& file)
{
    if (! file.exists())
        return refuse ("the file does not exist");
    if (! isRegularFile (file))
        return refuse ("it is not a regular file");
    auto in = openFile (file);
    if (in == nullptr)
        return refuse ("the file can't be opened");
    return check (*in);
}

TakeFileCheck::Result TakeFileCheck::check (juce::InputStream& stream)
{
    Bytes in (stream);
    uint8 header[12];
    if (in.size < 12 || ! in.read (0, header, 12))
        return refuse ("it is too short to be an audio file");

    if ((isId (header, "RIFF") || isId (header, "RF64")) && isId (header + 8, "WAVE"))
        return checkWav (in, header);
    if (isId (header, "FORM") && (isId (header + 8, "AIFF") || isId (header + 8, "AIFC")))
        return checkAiff (in, header);
    return refuse ("it is not a WAV or AIFF file");
}

std::unique_ptr<juce::InputStream> TakeFileCheck::openStream (const juce::File& file)
{
    return openStream (openFile (file));
}

std::unique_ptr<juce::InputStream> TakeFileCheck::openStream (std::unique_ptr<juce::InputStream> source)
{
    Layout layout;
    return makeChecked (std::move (source), layout);
}

std::unique_ptr<juce::AudioFormatReader> TakeFileCheck::openReader (const juce::File& file)
{
    return openReader (openFile (file));
}

std::unique_ptr<juce::AudioFormatReader> TakeFileCheck::openReader (std::unique_ptr<juce::InputStream> source)
{
    Layout layout;
    auto stream = makeChecked (std::move (source), layout);
    if (stream == nullptr)
        return {};

    std::unique_ptr<juce::AudioFormatReader> reader (juce::WavAudioFormat().createReaderFor (stream.release(), true));

    // The header was made from these values: a reader that disagrees is not used.
    if (reader == nullptr || (int) reader->numChannels != layout.numChannels
        || reader->sampleRate != (double) layout.sampleRate || (int) reader->bitsPerSample != layout.bitsPerSample
        || reader->lengthInSamples != layout.frames)
        return {};
    return reader;
}

//==============================================================================
TakeFileCheck::ThumbnailSource::ThumbnailSource (const juce::File& f) : file (f)
{
    auto h = (uint64) file.hashCode64();
    h = h * 31u + (uint64) file.getSize();
    h = h * 31u + (uint64) file.getLastModificationTime().toMilliseconds();
    hash = (int64) h;
}

juce::InputStream* TakeFileCheck::ThumbnailSource::createInputStream()
{
    return openStream (file).release();
}

juce::InputStream* TakeFileCheck::ThumbnailSource::createInputStreamFor (const juce::String&)
{
    return nullptr;
}

juce::int64 TakeFileCheck::ThumbnailSource::hashCode() const
{
    return hash;
}
} // namespace Corvane
