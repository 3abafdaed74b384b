#include "TestKit.h"

#include "engine/FileHelpers.h"
#include "engine/Take.h"
#include "engine/TakeFileCheck.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#if ! JUCE_WINDOWS
 #include <sys/stat.h>
#endif

namespace
{
using Corvane::TakeFileCheck;

// Builds RIFF/WAVE and FORM/AIFF files byte by byte, so that every field can be made wrong.
struct Chunk
{
    std::string id;
    std::vector<uint8_t> body;
    juce::int64 claimedSize = -1; // the size written in the header; -1 for the body's own size
};

std::vector<uint8_t> le (uint64_t v, int bytes)
{
    std::vector<uint8_t> out;
    for (int i = 0; i < bytes; ++i)
        out.push_back (i < 8 ? (uint8_t) (v >> (8 * i)) : 0);
    return out;
}

std::vector<uint8_t> be (uint64_t v, int bytes)
{
    auto out = le (v, bytes);
    return { out.rbegin(), out.rend() };
}

std::vector<uint8_t> cat (std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (auto& p : parts)
        out.insert (out.end(), p.begin(), p.end());
    return out;
}

std::vector<uint8_t> text (const std::string& s) { return { s.begin(), s.end() }; }

std::vector<uint8_t> fmtBody (int tag, int channels, uint32_t rate, int bits, int align = -1)
{
    const int frame = align >= 0 ? align : channels * bits / 8;
    return cat ({ le ((uint64_t) tag, 2), le ((uint64_t) channels, 2), le (rate, 4), le (rate * (uint32_t) frame, 4),
                  le ((uint64_t) frame, 2), le ((uint64_t) bits, 2) });
}

std::vector<uint8_t> riff (const std::vector<Chunk>& chunks, bool bigEndian = false, const std::string& form = "WAVE")
{
    std::vector<uint8_t> body = text (form);
    for (auto& c : chunks)
    {
        const auto size = c.claimedSize >= 0 ? (uint64_t) c.claimedSize : (uint64_t) c.body.size();
        auto header = cat ({ text (c.id), bigEndian ? be (size, 4) : le (size, 4) });
        body.insert (body.end(), header.begin(), header.end());
        body.insert (body.end(), c.body.begin(), c.body.end());
        if ((c.body.size() & 1) != 0 && &c != &chunks.back())
            body.push_back (0);
    }
    return cat ({ text (bigEndian ? "FORM" : "RIFF"), bigEndian ? be (body.size(), 4) : le (body.size(), 4), body });
}

// One chunk as a writer that never pads puts it down: id, size, body and nothing more.
std::vector<uint8_t> bareChunk (const std::string& id, const std::vector<uint8_t>& body)
{
    return cat ({ text (id), le (body.size(), 4), body });
}

// A RIFF/WAVE file of chunks laid end to end as given (pad bytes are the caller's).
std::vector<uint8_t> riffOf (const std::vector<uint8_t>& chunks)
{
    return cat ({ text ("RIFF"), le (4 + chunks.size(), 4), text ("WAVE"), chunks });
}

std::vector<uint8_t> pcm16 (const std::vector<int16_t>& samples)
{
    std::vector<uint8_t> out;
    for (auto s : samples)
    {
        auto b = le ((uint16_t) s, 2);
        out.insert (out.end(), b.begin(), b.end());
    }
    return out;
}

std::vector<uint8_t> monoWav (const std::vector<Chunk>& before = {}, const std::vector<uint8_t>& fmt = fmtBody (1, 1, 48000, 16))
{
    std::vector<Chunk> chunks { { "fmt ", fmt } };
    chunks.insert (chunks.end(), before.begin(), before.end());
    chunks.push_back ({ "data", pcm16 ({ 1000, -1000, 2000, -2000 }) });
    return riff (chunks);
}

// 80-bit extended for a whole number of hertz.
std::vector<uint8_t> extended (uint32_t rate)
{
    int e = 0;
    while ((rate >> (e + 1)) != 0)
        ++e;
    return cat ({ be ((uint64_t) (16383 + e), 2), be ((uint64_t) rate << (63 - e), 8) });
}

std::vector<uint8_t> commBody (int channels, uint32_t frames, int bits, uint32_t rate, const std::string& compression = {})
{
    auto body = cat ({ be ((uint64_t) channels, 2), be (frames, 4), be ((uint64_t) bits, 2), extended (rate) });
    if (! compression.empty())
        body = cat ({ body, text (compression), { 0, 0 } });
    return body;
}

std::vector<uint8_t> aiff (const std::vector<Chunk>& extra, const std::vector<uint8_t>& comm = commBody (1, 4, 16, 44100),
                           const std::string& form = "AIFF")
{
    std::vector<Chunk> chunks { { "COMM", comm } };
    chunks.insert (chunks.end(), extra.begin(), extra.end());
    chunks.push_back ({ "SSND", cat ({ be (0, 8), be (1000, 2), be (0xfc18, 2), be (2000, 2), be (0xf830, 2) }) });
    return riff (chunks, true, form);
}

class TakeFileCheckTest : public TestKit::TempHomeTest
{
protected:
    juce::File write (const juce::String& name, const std::vector<uint8_t>& bytes)
    {
        auto f = home.getChildFile (name);
        EXPECT_TRUE (f.replaceWithData (bytes.data(), bytes.size()));
        return f;
    }
};

TEST_F (TakeFileCheckTest, RefusesWhatTheReadersCanNotTakeSafely)
{
    struct Case
    {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* problem; // a word the refusal names
    };

    auto cutShort = monoWav();
    cutShort.resize (30); // inside the format chunk

    // Three bytes of 24-bit audio (odd), then a chunk that no pad byte separates from them.
    const auto oddData = bareChunk ("data", { 1, 2, 3 });
    const auto cueAfterMissingPad = riffOf (cat ({ bareChunk ("fmt ", fmtBody (1, 1, 48000, 24)), oddData,
                                                   bareChunk ("cue ", cat ({ le (0x7fffffff, 4), std::vector<uint8_t> (24) })) }));

    // Metadata cut short after the audio still may not promise more than the bytes it has.
    auto cueCutShort = riffOf (cat ({ bareChunk ("fmt ", fmtBody (1, 1, 48000, 16)), bareChunk ("data", pcm16 ({ 1, 2 })),
                                      bareChunk ("cue ", cat ({ le (3, 4), std::vector<uint8_t> (72) })) }));
    cueCutShort.resize (cueCutShort.size() - 30);
    auto smplCutShort = riffOf (cat ({ bareChunk ("fmt ", fmtBody (1, 1, 48000, 16)), bareChunk ("data", pcm16 ({ 1, 2 })),
                                       bareChunk ("smpl", cat ({ std::vector<uint8_t> (28), le (2, 4), le (0, 4), std::vector<uint8_t> (48) })) }));
    smplCutShort.resize (smplCutShort.size() - 30);
    auto ixmlCutShort = riffOf (cat ({ bareChunk ("fmt ", fmtBody (1, 1, 48000, 16)), bareChunk ("data", pcm16 ({ 1, 2 })),
                                       bareChunk ("iXML", cat ({ text ("<A>\xff"), std::vector<uint8_t> (96, 'x') })) }));
    ixmlCutShort.resize (ixmlCutShort.size() - 96);

    const std::vector<Case> cases {
        { "text", text ("this is not audio at all"), "not a WAV or AIFF" },
        { "tiny", text ("RIFF"), "too short" },
        { "no channels", monoWav ({}, fmtBody (1, 0, 48000, 16)), "0 channels" },
        { "nine channels", monoWav ({}, fmtBody (1, 9, 48000, 16)), "9 channels" },
        { "negative channels", monoWav ({}, fmtBody (1, 0x8000, 48000, 16)), "32768 channels" },
        { "rate too low", monoWav ({}, fmtBody (1, 1, 7999, 16)), "7999 Hz" },
        { "rate too high", monoWav ({}, fmtBody (1, 1, 800000000, 16)), "800000000 Hz" },
        { "12-bit", monoWav ({}, fmtBody (1, 1, 48000, 12)), "12-bit" },
        { "16-bit float", monoWav ({}, fmtBody (3, 1, 48000, 16)), "16-bit" },
        { "compressed", monoWav ({}, fmtBody (2, 1, 48000, 16)), "format 2" },
        { "wide frame", monoWav ({}, fmtBody (1, 1, 48000, 16, 5762)), "frame size" },
        { "format cut short", cutShort, "\"fmt \" chunk runs past the end" },
        { "list past the end", monoWav ({ { "LIST", text ("INFO"), 1 << 20 } }), "\"LIST\" chunk runs past" },
        { "cue count", monoWav ({ { "cue ", le (1, 4) } }), "cue points" },
        { "cue count huge", monoWav ({ { "cue ", cat ({ le (0x7fffffff, 4), std::vector<uint8_t> (24) }) } }), "cue points" },
        { "sampler loops", monoWav ({ { "smpl", cat ({ std::vector<uint8_t> (28), le (2, 4), le (0, 4), std::vector<uint8_t> (24) }) } }), "loops" },
        { "iXML invalid", monoWav ({ { "iXML", text ("<A>\xff</A>") } }), "UTF-8" },
        { "iXML overlong", monoWav ({ { "iXML", text ("<A>\xc0\x80</A>") } }), "UTF-8" },
        { "iXML surrogate", monoWav ({ { "iXML", text ("<A>\xed\xa0\x80</A>") } }), "UTF-8" },
        { "axml cut", monoWav ({ { "axml", text ("<A>\xe2\x82") } }), "UTF-8" },
        { "iXML declared UTF-8", monoWav ({ { "iXML", text ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><A>\xff</A>") } }), "UTF-8" },
        { "iXML cut short invalid", ixmlCutShort, "UTF-8" },
        { "cue after a missing pad", cueAfterMissingPad, "cue points" },
        { "cue cut short", cueCutShort, "cue points" },
        { "sampler cut short", smplCutShort, "loops" },
        { "two formats", monoWav ({ { "fmt ", fmtBody (1, 1, 48000, 16) } }), "more than one format" },
        { "no data", riff ({ { "fmt ", fmtBody (1, 1, 48000, 16) } }), "no audio data" },
        { "no format", riff ({ { "data", pcm16 ({ 1, 2 }) } }), "no format" },
        { "AIFF comments", aiff ({ { "COMT", be (0xffff, 2) } }), "more entries" },
        { "AIFF markers", aiff ({ { "MARK", cat ({ be (2, 2), be (1, 2), be (0, 4), { 3 }, text ("abc") }) } }), "more entries" },
        { "AIFF channels", aiff ({}, commBody (9, 4, 16, 44100)), "9 channels" },
        { "AIFF rate", aiff ({}, commBody (1, 4, 16, 400000)), "400000 Hz" },
        { "AIFC compressed", aiff ({}, commBody (1, 4, 16, 44100, "ima4"), "AIFC"), "compressed" },
        { "AIFF no COMM", riff ({ { "SSND", be (0, 12) } }, true, "AIFF"), "no COMM" },
        { "AIFF offset", aiff ({ { "SSND", cat ({ be (100, 4), be (0, 4) }) } }), "offset" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto file = write ("refused.bin", c.bytes);
        const auto before = c.bytes;

        const auto result = TakeFileCheck::check (file);
        EXPECT_FALSE (result.ok);
        EXPECT_TRUE (result.problem.contains (c.problem)) << result.problem;

        EXPECT_EQ (TakeFileCheck::openReader (file), nullptr);
        EXPECT_EQ (TakeFileCheck::openStream (file), nullptr);

        // Left on disk as it was.
        juce::MemoryBlock after;
        ASSERT_TRUE (file.loadFileAsData (after));
        EXPECT_TRUE (after.matches (before.data(), before.size()));
    }
}

// Reads every sample of a file through the given reader.
std::vector<std::vector<float>> readAll (juce::AudioFormatReader& reader)
{
    juce::AudioBuffer<float> buffer ((int) reader.numChannels, (int) reader.lengthInSamples);
    reader.read (&buffer, 0, (int) reader.lengthInSamples, 0, true, true);
    std::vector<std::vector<float>> out;
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        out.emplace_back (buffer.getReadPointer (ch), buffer.getReadPointer (ch) + buffer.getNumSamples());
    return out;
}

TEST_F (TakeFileCheckTest, AcceptedFilesReadTheSameAudioWithTheirMetadataHidden)
{
    juce::StringPairArray metadata;
    metadata.set (juce::WavAudioFormat::bwavDescription, "take one");
    metadata.set (juce::WavAudioFormat::bwavOriginator, "someone");
    metadata.set ("NumCuePoints", "1");
    metadata.set ("Cue0Identifier", "1");
    metadata.set ("Cue0Offset", "10");
    metadata.set (juce::WavAudioFormat::riffInfoTitle, "A title");
    metadata.set (juce::WavAudioFormat::aswgNotes, juce::String::fromUTF8 ("\xc3\xa9t\xc3\xa9"));

    struct Case
    {
        juce::String name;
        int channels, bits;
        bool aiff, withMetadata;
    };
    const Case cases[] = {
        { "mono24.wav", 1, 24, false, false }, { "stereo16.wav", 2, 16, false, true },
        { "mono8.wav", 1, 8, false, false },   { "float.wav", 2, 32, false, false },
        { "eight.wav", 8, 16, false, false },  { "mono16.aiff", 1, 16, true, false },
        { "stereo24.aiff", 2, 24, true, false }, { "mono8.aiff", 1, 8, true, false },
    };

    const auto signal = TestKit::sine (999, 440.0, 44100.0, 0.7f);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto file = home.getChildFile (c.name);
        {
            std::unique_ptr<juce::AudioFormat> format;
            if (c.aiff)
                format = std::make_unique<juce::AiffAudioFormat>();
            else
                format = std::make_unique<juce::WavAudioFormat>();
            auto out = file.createOutputStream();
            ASSERT_NE (out, nullptr);
            std::unique_ptr<juce::AudioFormatWriter> writer (format->createWriterFor (
                out.get(), 44100.0, (unsigned int) c.channels, c.bits, c.withMetadata ? metadata : juce::StringPairArray(), 0));
            ASSERT_NE (writer, nullptr);
            out.release();
            juce::AudioBuffer<float> buffer (c.channels, (int) signal.size());
            for (int ch = 0; ch < c.channels; ++ch)
                for (size_t i = 0; i < signal.size(); ++i)
                    buffer.setSample (ch, (int) i, signal[i] * (ch % 2 == 0 ? 1.0f : -0.5f));
            ASSERT_TRUE (writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples()));
        }

        const auto result = TakeFileCheck::check (file);
        ASSERT_TRUE (result.ok) << result.problem;
        EXPECT_EQ (result.layout.numChannels, c.channels);
        EXPECT_EQ (result.layout.sampleRate, 44100);
        EXPECT_EQ (result.layout.frames, (juce::int64) signal.size());

        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        std::unique_ptr<juce::AudioFormatReader> plain (formats.createReaderFor (file));
        auto checked = TakeFileCheck::openReader (file);
        ASSERT_NE (plain, nullptr);
        ASSERT_NE (checked, nullptr);
        EXPECT_EQ (checked->lengthInSamples, plain->lengthInSamples);
        EXPECT_EQ (checked->sampleRate, 44100.0);
        EXPECT_EQ (checked->usesFloatingPointData, plain->usesFloatingPointData);
        EXPECT_EQ (readAll (*checked), readAll (*plain));

        // The metadata stays in the file, out of the readers' sight.
        EXPECT_EQ (checked->metadataValues.size(), 0);
        if (c.withMetadata)
        {
            EXPECT_GT (plain->metadataValues.size(), 0);
        }
    }
}

// Takes whose audio is whole, as other programs write them: the framework's own reader reads all
// of their frames, and so must the check.
TEST_F (TakeFileCheckTest, WholeAudioIsAcceptedWhateverSurroundsIt)
{
    constexpr int frames = 1001;
    std::vector<uint8_t> audio16, audio24;
    for (int i = 0; i < frames; ++i)
    {
        const auto v = (int) std::lround (20000.0 * std::sin (0.05 * i));
        const auto b16 = le ((uint16_t) (int16_t) v, 2);
        const auto b24 = le ((uint32_t) (v * 256) & 0xffffffu, 3);
        audio16.insert (audio16.end(), b16.begin(), b16.end());
        audio24.insert (audio24.end(), b24.begin(), b24.end());
    }
    ASSERT_EQ (audio24.size() % 2, 1u);

    const auto info = cat ({ text ("INFO"), text ("INAM"), le (24, 4), text ("A take that goes on an"), { 0, 0 },
                             text ("ICMT"), le (16, 4), text ("more words here"), { 0 } });

    // Metadata after the audio, cut off where the file ends (its "LIST" chunk claims more).
    auto listCutShort = riffOf (cat ({ bareChunk ("fmt ", fmtBody (1, 1, 48000, 16)), bareChunk ("data", audio16),
                                       bareChunk ("LIST", info) }));
    listCutShort.resize (listCutShort.size() - 20);

    // An odd-sized data chunk, then a chunk written without the pad byte, then one more.
    const auto missingPad = riffOf (cat ({ bareChunk ("fmt ", fmtBody (1, 1, 48000, 24)), bareChunk ("data", audio24),
                                           bareChunk ("LIST", info), bareChunk ("JUNK", std::vector<uint8_t> (8)) }));

    // iXML that declares and uses ISO-8859-1.
    const auto latin1 = riffOf (cat ({ bareChunk ("fmt ", fmtBody (1, 1, 48000, 16)), bareChunk ("data", audio16),
                                       bareChunk ("iXML", text ("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
                                                                "<BWFXML><NOTE>Caf\xe9 \xe0 la cr\xe8me</NOTE></BWFXML>\n")) }));

    // A streaming writer's placeholder RIFF size, with whole metadata after the audio.
    auto placeholderSize = riffOf (cat ({ bareChunk ("fmt ", fmtBody (1, 1, 48000, 16)), bareChunk ("data", audio16),
                                          bareChunk ("LIST", info) }));
    std::fill_n (placeholderSize.begin() + 4, 4, (uint8_t) 0xff);

    const std::pair<const char*, std::vector<uint8_t>> cases[] {
        { "metadata cut short", listCutShort },
        { "placeholder RIFF size", placeholderSize },
        { "missing pad byte", missingPad },
        { "ISO-8859-1 iXML", latin1 },
    };

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    for (const auto& [what, bytes] : cases)
    {
        SCOPED_TRACE (what);
        const auto file = write ("whole.wav", bytes);

        std::unique_ptr<juce::AudioFormatReader> plain (formats.createReaderFor (file));
        ASSERT_NE (plain, nullptr);
        ASSERT_EQ (plain->lengthInSamples, frames);

        const auto result = TakeFileCheck::check (file);
        EXPECT_TRUE (result.ok) << result.problem;
        EXPECT_EQ (result.layout.frames, frames);

        auto checked = TakeFileCheck::openReader (file);
        if (checked == nullptr)
        {
            ADD_FAILURE() << "no reader";
            continue;
        }
        EXPECT_EQ (checked->lengthInSamples, frames);
        EXPECT_EQ (readAll (*checked), readAll (*plain));
    }
}

// 16-bit stereo audio whose every byte pair starts with a byte that no chunk id holds, so that no
// four of its bytes spell one by chance.
std::vector<uint8_t> stereoAudio (int frames)
{
    std::vector<int16_t> samples;
    for (int i = 0; i < frames; ++i)
        for (int ch = 0; ch < 2; ++ch)
            samples.push_back ((int16_t) (((i * 7 + ch * 13) & 0x7f) << 8 | 0x80 | ((i + ch) & 0x7f)));
    return pcm16 (samples);
}

// The frames of 16-bit stereo audio at the given place in the bytes, as the readers give them.
std::vector<std::vector<float>> stereoFrames (const std::vector<uint8_t>& bytes, size_t offset, int frames)
{
    std::vector<std::vector<float>> out (2);
    for (int i = 0; i < frames; ++i)
        for (size_t ch = 0; ch < 2; ++ch)
        {
            const auto at = offset + (size_t) i * 4 + ch * 2;
            out[ch].push_back ((float) (int16_t) (bytes[at] | (bytes[at + 1] << 8)) / 32768.0f);
        }
    return out;
}

std::vector<uint8_t> hostileFile (const char* name)
{
    juce::MemoryBlock block;
    EXPECT_TRUE (juce::File (LUMBREL_TEST_DATA_DIR).getChildFile ("hostile").getChildFile (name).loadFileAsData (block));
    const auto* p = static_cast<const uint8_t*> (block.getData());
    return { p, p + block.getSize() };
}

// An odd chunk's pad byte can spell the start of a chunk. The usual position after it wins whenever
// a chunk stands there; the guess that a writer left the pad byte out is taken only when the usual
// position holds none and a whole chunk in line with what follows stands at the guess. The audio
// is read from where it is, or the take is refused: it is never read from another offset.
TEST_F (TakeFileCheckTest, APadByteThatSpellsAChunkNeverMovesTheAudio)
{
    constexpr int frames = 1000;
    const auto audio = stereoAudio (frames);
    const auto fmt = bareChunk ("fmt ", fmtBody (1, 2, 48000, 16));

    // A one-byte chunk whose pad byte is "d", so that "data" stands where the pad byte is, followed
    // by the given bytes and the audio's own data chunk.
    auto padSpellsData = [&] (const std::vector<uint8_t>& afterPad)
    {
        const auto bytes = riffOf (cat ({ fmt, bareChunk ("JUNK", text ("Z")), text ("d"), afterPad, bareChunk ("data", audio) }));
        return std::pair { bytes, bytes.size() - audio.size() };
    };

    // The usual position holds a chunk "ata " of one byte; at the pad byte "data" claims 72 frames.
    const auto usualHoldsAChunk = padSpellsData (cat ({ text ("ata "), le (1, 4), { 0, 0 } }));
    // The usual position holds no chunk id ("ata" and a zero); at the pad byte "data" claims 256
    // frames that end inside the audio, where no chunk follows.
    const auto guessEndsInAudio = padSpellsData (cat ({ text ("ata"), le (4 << 8, 4), { 0 }, text ("wxyz") }));

    // What the hostile files hold: where their audio really is, or no offset when they must be refused.
    const auto twoReadings = hostileFile ("r2_two_readings.wav");
    const auto listPadX = hostileFile ("r2_odd_list_pad_x.wav");
    const auto spansFile = hostileFile ("r2_data_at_pad_spans_file.wav");

    struct Case
    {
        const char* what;
        std::vector<uint8_t> bytes;
        size_t audioOffset; // 0: refused
    };
    const Case cases[] {
        { "usual position holds a chunk", usualHoldsAChunk.first, usualHoldsAChunk.second },
        { "guessed data ends inside the audio", guessEndsInAudio.first, guessEndsInAudio.second },
        { "r2_two_readings.wav", twoReadings, 64 },
        { "r2_odd_list_pad_x.wav", listPadX, 58 },
        { "r2_data_at_pad_spans_file.wav", spansFile, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto file = write ("pad.wav", c.bytes);
        const auto result = TakeFileCheck::check (file);
        if (c.audioOffset == 0)
        {
            EXPECT_FALSE (result.ok) << "audio read at " << result.layout.dataOffset;
            EXPECT_EQ (TakeFileCheck::openReader (file), nullptr);
            continue;
        }

        EXPECT_TRUE (result.ok) << result.problem;
        EXPECT_EQ (result.layout.dataOffset, (juce::int64) c.audioOffset);
        EXPECT_EQ (result.layout.frames, frames);
        auto reader = TakeFileCheck::openReader (file);
        if (reader == nullptr || reader->lengthInSamples != frames)
        {
            ADD_FAILURE() << "no reader of " << frames << " frames";
            continue;
        }
        EXPECT_EQ (readAll (*reader), stereoFrames (c.bytes, c.audioOffset, frames));
    }
}

// A data size short of the audio after it while the RIFF size covers that audio (the sizes
// disagree): the bytes after the claim are audio, not a chunk, even where they spell an id or a
// size that runs past the end of the file. The take is refused rather than read without the rest,
// which a later rewrite of the take would then drop for good. Zero bytes there, inside a RIFF size
// that says where the file ends, are padding: the data chunk is read as declared.
TEST_F (TakeFileCheckTest, ADataSizeShortOfTheAudioAfterItIsRefused)
{
    constexpr int frames = 1000;
    std::vector<uint8_t> sine;
    for (int i = 0; i < frames; ++i)
    {
        const auto v = le ((uint16_t) (int16_t) std::lround (30000.0 * std::sin (0.03 * i)), 2);
        sine.insert (sine.end(), { v[0], v[1], v[0], v[1] });
    }
    std::vector<uint8_t> spellsAnId; // "abab" as id, a size far past the end
    for (int i = 0; i < frames; ++i)
        spellsAnId.insert (spellsAnId.end(), { 'a', 'b', 'a', 'b' });
    const std::vector<uint8_t> silence ((size_t) frames * 4, 0);

    const std::pair<const char*, const std::vector<uint8_t>*> audios[] { { "sine", &sine }, { "spells an id", &spellsAnId },
                                                                         { "silence", &silence } };
    const int claims[] { 0, 1, 100, 999 };

    // The sizes around the data chunk: the file's own, a placeholder, one that says the file was cut,
    // and RF64 with its sizes in "ds64" (the file's own, and a placeholder).
    enum class Sizes { exact, placeholder, claimsMore, rf64, rf64Placeholder };
    auto build = [] (const std::vector<uint8_t>& audio, int claimedFrames, Sizes sizes)
    {
        const auto claim = (uint64_t) claimedFrames * 4;
        const auto fmt = bareChunk ("fmt ", fmtBody (1, 2, 48000, 16));
        if (sizes == Sizes::rf64 || sizes == Sizes::rf64Placeholder)
        {
            const auto rest = cat ({ fmt, text ("data"), le (0xffffffff, 4), audio });
            const uint64_t riffSize = sizes == Sizes::rf64 ? 4 + 36 + rest.size() : ~(uint64_t) 0;
            return cat ({ text ("RF64"), le (0xffffffff, 4), text ("WAVE"), text ("ds64"), le (28, 4), le (riffSize, 8),
                          le (claim, 8), le ((uint64_t) claimedFrames, 8), le (0, 4), rest });
        }
        auto bytes = riffOf (cat ({ fmt, text ("data"), le (claim, 4), audio }));
        if (sizes == Sizes::placeholder)
            std::fill_n (bytes.begin() + 4, 4, (uint8_t) 0xff);
        if (sizes == Sizes::claimsMore)
        {
            const auto more = le (bytes.size() - 8 + 100000, 4);
            std::copy (more.begin(), more.end(), bytes.begin() + 4);
        }
        return bytes;
    };

    for (const auto& [audioName, audio] : audios)
        for (const auto claim : claims)
            for (const auto sizes : { Sizes::exact, Sizes::placeholder, Sizes::claimsMore, Sizes::rf64, Sizes::rf64Placeholder })
            {
                SCOPED_TRACE (std::string (audioName) + ", " + std::to_string (claim) + " frames claimed, sizes "
                              + std::to_string ((int) sizes));
                const auto result = TakeFileCheck::check (write ("stale.wav", build (*audio, claim, sizes)));
                // In "ds64" a zero is the placeholder of a writer that never finished: the data
                // chunk's own placeholder then holds, and the audio is read to the end.
                if (claim == 0 && sizes != Sizes::exact && sizes != Sizes::placeholder && sizes != Sizes::claimsMore)
                {
                    EXPECT_TRUE (result.ok) << result.problem;
                    EXPECT_EQ (result.layout.frames, frames);
                    continue;
                }
                if (audio == &silence && sizes != Sizes::placeholder && sizes != Sizes::rf64Placeholder)
                {
                    EXPECT_TRUE (result.ok) << result.problem;
                    EXPECT_EQ (result.layout.frames, claim);
                    continue;
                }
                EXPECT_FALSE (result.ok) << result.layout.frames << " frames accepted";
                EXPECT_TRUE (result.problem.isNotEmpty());
            }

    // The files that showed it, one whose size says 0, and 32-bit float audio whose first sample
    // after the claim spells a chunk id with a size that the RIFF size covers.
    for (const auto* name : { "r1_stale_data_size.wav", "r1_stale_data_size_riffmax.wav", "r1_rf64_stale_ds64.wav",
                              "r1_zero_data_then_audio.wav", "float_stale_claim_riff_says_cut.wav" })
    {
        SCOPED_TRACE (name);
        const auto result = TakeFileCheck::check (write ("stale.wav", hostileFile (name)));
        EXPECT_FALSE (result.ok) << result.layout.frames << " frames accepted";
    }

    // The same audio whole under each of the sizes is read whole.
    for (const auto sizes : { Sizes::exact, Sizes::placeholder, Sizes::rf64 })
    {
        SCOPED_TRACE ((int) sizes);
        const auto result = TakeFileCheck::check (write ("whole.wav", build (sine, frames, sizes)));
        EXPECT_TRUE (result.ok) << result.problem;
        EXPECT_EQ (result.layout.frames, frames);
    }
}

// The frames of 16-bit audio at the given place in the bytes, as the readers give them.
std::vector<std::vector<float>> frames16 (const std::vector<uint8_t>& bytes, size_t offset, int channels, int frames,
                                          bool bigEndian)
{
    std::vector<std::vector<float>> out ((size_t) channels);
    for (int i = 0; i < frames; ++i)
        for (int ch = 0; ch < channels; ++ch)
        {
            const auto at = offset + ((size_t) i * (size_t) channels + (size_t) ch) * 2;
            const auto v = bigEndian ? (bytes[at] << 8 | bytes[at + 1]) : (bytes[at] | bytes[at + 1] << 8);
            out[(size_t) ch].push_back ((float) (int16_t) v / 32768.0f);
        }
    return out;
}

// Expects the file to be read with the given frames, through the check and the reader alike, and
// the reader to give the 16-bit samples that lie at the offset.
void expectReadWhole (const juce::File& file, const std::vector<uint8_t>& bytes, size_t offset, int channels,
                      juce::int64 frames, bool bigEndian)
{
    const auto result = TakeFileCheck::check (file);
    EXPECT_TRUE (result.ok) << result.problem;
    EXPECT_EQ (result.layout.frames, frames);
    EXPECT_EQ (result.layout.dataOffset, (juce::int64) offset);

    auto reader = TakeFileCheck::openReader (file);
    if (reader == nullptr || reader->lengthInSamples != frames)
    {
        ADD_FAILURE() << "no reader of " << frames << " frames";
        return;
    }
    EXPECT_EQ (readAll (*reader), frames16 (bytes, offset, channels, (int) frames, bigEndian));
}

// A writer that put its sizes down and went on writing audio (one killed before it could finish its
// header, or that wrote them once along the way) leaves a RIFF or FORM size that ends with the data
// chunk and a data size short of what follows: the audio runs to the end of the file, and is read
// whole, in whole frames.
TEST_F (TakeFileCheckTest, StaleSizesWithAudioToTheEndAreReadWhole)
{
    constexpr int frames = 1000;
    const auto audio = stereoAudio (frames);
    const auto fmt = bareChunk ("fmt ", fmtBody (1, 2, 48000, 16));

    // RIFF and data sizes as a writer puts them down after the given frames.
    auto staleWav = [&] (uint32_t claimedFrames)
    {
        const auto header = cat ({ fmt, text ("data"), le (claimedFrames * 4, 4) });
        return cat ({ text ("RIFF"), le (4 + header.size() + claimedFrames * 4, 4), text ("WAVE"), header, audio });
    };
    auto cutMidFrame = staleWav (100);
    cutMidFrame.insert (cutMidFrame.end(), { 0x81, 0x82, 0x83 });

    // RF64: the "ds64" sizes are the stale ones, the data chunk's own field the placeholder.
    const auto rf64Rest = cat ({ fmt, text ("data"), le (0xffffffff, 4) });
    const auto rf64 = cat ({ text ("RF64"), le (0xffffffff, 4), text ("WAVE"), text ("ds64"), le (28, 4),
                             le (4 + 36 + rf64Rest.size() + 400, 8), le (400, 8), le (100, 8), le (0, 4), rf64Rest, audio });

    // AIFF with FORM, COMM and SSND all saying 100 frames, the samples big-endian.
    auto bigEndianAudio = audio;
    for (size_t i = 0; i + 1 < bigEndianAudio.size(); i += 2)
        std::swap (bigEndianAudio[i], bigEndianAudio[i + 1]);
    const auto comm = cat ({ text ("COMM"), be (18, 4), commBody (2, 100, 16, 48000) });
    const auto aiffStale = cat ({ text ("FORM"), be (4 + comm.size() + 16 + 400, 4), text ("AIFF"), comm, text ("SSND"),
                                  be (8 + 400, 4), be (0, 8), bigEndianAudio });

    // A whole chunk that a writer put after a form whose size it didn't bring up to date: the
    // data chunk, whole, is read as declared.
    auto listBeyondTheForm = riffOf (cat ({ fmt, bareChunk ("data", audio) }));
    const auto list = bareChunk ("LIST", cat ({ text ("INFO"), text ("INAM"), le (6, 4), text ("A song") }));
    listBeyondTheForm.insert (listBeyondTheForm.end(), list.begin(), list.end());

    // The tags that taggers append to a file: an ID3v2 tag (its size in 7-bit bytes), then ID3v1.
    auto tagged = riffOf (cat ({ fmt, bareChunk ("data", audio) }));
    const auto id3v2 = cat ({ text ("ID3"), { 3, 0, 0, 0, 0, 1, 2 }, text ("TIT2"), le (0, 4), std::vector<uint8_t> (122, 'x') });
    auto id3v1 = cat ({ text ("TAG"), std::vector<uint8_t> (125, 'y') });
    tagged = cat ({ tagged, id3v2, id3v1 });

    struct Case
    {
        const char* what;
        std::vector<uint8_t> bytes;
        size_t offset;
        int channels;
        bool bigEndian;
    };
    const Case cases[] {
        { "WAV sizes saying 0 frames", staleWav (0), 44, 2, false },
        { "WAV sizes saying 100 frames", staleWav (100), 44, 2, false },
        { "WAV sizes saying 100 frames, cut inside a frame", cutMidFrame, 44, 2, false },
        { "RF64 with a stale ds64", rf64, 80, 2, false },
        { "AIFF with FORM, COMM and SSND saying 100", aiffStale, 54, 2, true },
        { "stale_both_sizes.wav", hostileFile ("stale_both_sizes.wav"), 44, 2, false },
        { "aiff_stale_all.aiff", hostileFile ("aiff_stale_all.aiff"), 54, 1, true },
        { "chunk after a form that left it out", listBeyondTheForm, 44, 2, false },
        { "ID3 tags after the form", tagged, 44, 2, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto file = write ("stale.bin", c.bytes);
        expectReadWhole (file, c.bytes, c.offset, c.channels, frames, c.bigEndian);
    }
}

// A recorder killed in the middle of a take leaves the header its writer put down when it opened
// the file, with RIFF and data sizes of none, and the audio that reached the disk after it. That
// file is what a crash leaves of the recording: it must read whole, so that it can be imported.
TEST_F (TakeFileCheckTest, ARecordingLeftByACrashIsReadWhole)
{
    const auto file = home.getChildFile ("recording.wav");
    const auto signal = TestKit::sine (40960, 441.0, 48000.0, 0.8f);

    juce::MemoryBlock crashed;
    {
        // Written as a track writes its recording, in blocks; what lies on disk while the writer is
        // still open is what a crash leaves.
        auto writer = Corvane::FileHelpers::createWavWriter (file, 48000.0, 1);
        ASSERT_NE (writer, nullptr);
        for (size_t start = 0; start < signal.size(); start += 512)
        {
            const float* block[] { signal.data() + start };
            ASSERT_TRUE (writer->writeFromFloatArrays (block, 1, 512));
        }
        ASSERT_TRUE (file.loadFileAsData (crashed));
    }
    ASSERT_GT (crashed.getSize(), (size_t) 104 + 3 * 10000);
    const auto* bytes = static_cast<const uint8_t*> (crashed.getData());
    ASSERT_EQ (std::memcmp (bytes, "RIFF", 4), 0);
    ASSERT_EQ (bytes[4] | bytes[5] << 8 | bytes[6] << 16 | bytes[7] << 24, 96);
    ASSERT_EQ (std::memcmp (bytes + 96, "data\0\0\0\0", 8), 0);

    // What the finished file holds, to compare with.
    auto finished = TakeFileCheck::openReader (file);
    ASSERT_NE (finished, nullptr);
    ASSERT_EQ (finished->lengthInSamples, (juce::int64) signal.size());
    const auto whole = readAll (*finished);

    // As it was left, and cut inside its last frame (a crash can leave part of a write).
    for (const size_t cut : { (size_t) 0, (size_t) 1, (size_t) 2 })
    {
        SCOPED_TRACE ("cut by " + std::to_string (cut) + " bytes");
        const auto size = crashed.getSize() - cut;
        const auto left = home.getChildFile ("left_by_a_crash.wav");
        ASSERT_TRUE (left.replaceWithData (bytes, size));
        const auto expected = (juce::int64) (size - 104) / 3;

        const auto result = TakeFileCheck::check (left);
        EXPECT_TRUE (result.ok) << result.problem;
        EXPECT_EQ (result.layout.frames, expected);

        auto reader = TakeFileCheck::openReader (left);
        if (reader == nullptr || reader->lengthInSamples != expected)
        {
            ADD_FAILURE() << "no reader of " << expected << " frames";
            continue;
        }
        const auto samples = readAll (*reader);
        EXPECT_TRUE (std::equal (samples[0].begin(), samples[0].end(), whole[0].begin()));
    }
}

// Zero bytes after a whole data chunk, inside the RIFF size that says where the file ends, are
// padding that some writers leave: the data chunk is read as declared.
TEST_F (TakeFileCheckTest, ZeroBytesAfterWholeAudioArePadding)
{
    constexpr int frames = 48000;
    std::vector<uint8_t> audio;
    for (int i = 0; i < frames; ++i)
    {
        const auto b = le ((uint32_t) (int32_t) std::lround (8000000.0 * std::sin (0.01 * i)) & 0xffffffu, 3);
        audio.insert (audio.end(), b.begin(), b.end());
    }
    const auto fmtAndData = cat ({ bareChunk ("fmt ", fmtBody (1, 1, 48000, 24)), bareChunk ("data", audio) });
    const auto list = bareChunk ("LIST", cat ({ text ("INFO"), text ("INAM"), le (6, 4), text ("A song") }));

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    for (const size_t zeros : { (size_t) 1, (size_t) 16, (size_t) 512 })
        for (const bool afterMetadata : { false, true })
        {
            SCOPED_TRACE (std::to_string (zeros) + " zero bytes" + (afterMetadata ? " after a LIST chunk" : ""));
            const auto bytes = riffOf (cat ({ fmtAndData, afterMetadata ? list : std::vector<uint8_t>(),
                                              std::vector<uint8_t> (zeros, 0) }));
            const auto file = write ("padded.wav", bytes);

            const auto result = TakeFileCheck::check (file);
            EXPECT_TRUE (result.ok) << result.problem;
            EXPECT_EQ (result.layout.frames, frames);

            std::unique_ptr<juce::AudioFormatReader> plain (formats.createReaderFor (file));
            auto checked = TakeFileCheck::openReader (file);
            ASSERT_NE (plain, nullptr);
            if (checked == nullptr || checked->lengthInSamples != frames)
            {
                ADD_FAILURE() << "no reader of " << frames << " frames";
                continue;
            }
            EXPECT_EQ (readAll (*checked), readAll (*plain));
        }
}

// 32-bit float audio after a data size short of it, with a RIFF size larger than the file: the
// bytes of a sample after the claim can spell a chunk id and the next sample read as a size that
// runs past the end of the file but not past the RIFF size, the shape of metadata cut short. They
// are audio: the take is never accepted shorter than the audio it holds.
TEST_F (TakeFileCheckTest, FloatAudioAfterAShortDataSizeIsNeverTakenForMetadata)
{
    constexpr int frames = 1000;
    for (const float level : { 0.9f, 0.3f, 1.0e-4f, 4.0f })
    {
        std::vector<uint8_t> audio;
        for (int i = 0; i < frames; ++i)
            for (int ch = 0; ch < 2; ++ch)
            {
                const float v = level * (float) std::sin (0.0731 * i + 1.3 * ch);
                uint32_t bits;
                std::memcpy (&bits, &v, 4);
                const auto b = le (bits, 4);
                audio.insert (audio.end(), b.begin(), b.end());
            }

        int accepted = 0;
        for (int claim = 0; claim < frames; ++claim)
        {
            auto bytes = riffOf (cat ({ bareChunk ("fmt ", fmtBody (3, 2, 48000, 32)), text ("data"), le ((uint64_t) claim * 8, 4), audio }));
            const auto riffSize = le (0xfffffff0u, 4);
            std::copy (riffSize.begin(), riffSize.end(), bytes.begin() + 4);

            juce::MemoryInputStream in (bytes.data(), bytes.size(), false);
            const auto result = TakeFileCheck::check (in);
            if (result.ok && result.layout.frames < frames)
            {
                if (accepted++ == 0)
                    ADD_FAILURE() << "level " << level << ", " << claim << " frames claimed: accepted with "
                                  << result.layout.frames << " frames";
            }
        }
        EXPECT_EQ (accepted, 0) << "level " << level << ": of " << frames << " data sizes";
    }
}

// An AIFF file holds up to 4 GB of audio, more than the framework's AIFF reader takes (it reads
// sizes as signed 32-bit values): the check's length is the reader's, and the audio at the end of
// the file is read where it lies. Made sparse, so that nothing like 2 GB is written.
TEST_F (TakeFileCheckTest, AnAiffPastTwoGigabytesIsReadWhole)
{
    constexpr juce::int64 frames = 1152000000; // 6 h 40 min of mono 16-bit at 48 kHz
    constexpr juce::int64 dataBytes = frames * 2;
    const auto comm = cat ({ text ("COMM"), be (18, 4), commBody (1, (uint32_t) frames, 16, 48000) });
    const auto header = cat ({ text ("FORM"), be ((uint64_t) (4 + (juce::int64) comm.size() + 16 + dataBytes), 4), text ("AIFF"),
                              comm, text ("SSND"), be ((uint64_t) (8 + dataBytes), 4), be (0, 8) });
    const std::vector<uint8_t> first { 0x40, 0x00, 0xe0, 0x00 }; // 0.5, -0.25
    const std::vector<uint8_t> last { 0x20, 0x00, 0xc0, 0x00 };  // 0.25, -0.5

    const auto file = write ("long.aiff", cat ({ header, first }));
    const auto path = std::filesystem::path (file.getFullPathName().toStdString());
    const auto total = (std::uintmax_t) header.size() + (std::uintmax_t) dataBytes;
    std::filesystem::resize_file (path, total);
    {
        std::fstream out (path, std::ios::in | std::ios::out | std::ios::binary);
        out.seekp ((std::streamoff) (total - last.size()));
        out.write (reinterpret_cast<const char*> (last.data()), (std::streamsize) last.size());
        ASSERT_TRUE (out.good());
    }
    ASSERT_EQ ((std::uintmax_t) file.getSize(), total);

    const auto result = TakeFileCheck::check (file);
    ASSERT_TRUE (result.ok) << result.problem;
    EXPECT_EQ (result.layout.frames, frames);

    auto reader = TakeFileCheck::openReader (file);
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->lengthInSamples, frames);

    juce::AudioBuffer<float> buffer (1, 4);
    ASSERT_TRUE (reader->read (&buffer, 0, 2, 0, true, false));
    ASSERT_TRUE (reader->read (&buffer, 2, 2, frames - 2, true, false));
    EXPECT_EQ (buffer.getSample (0, 0), 0.5f);
    EXPECT_EQ (buffer.getSample (0, 1), -0.25f);
    EXPECT_EQ (buffer.getSample (0, 2), 0.25f);
    EXPECT_EQ (buffer.getSample (0, 3), -0.5f);
}

TEST_F (TakeFileCheckTest, LittleEndianAifcAndRf64AreRead)
{
    const auto sowt = riff ({ { "COMM", commBody (1, 2, 16, 48000, "sowt") }, { "SSND", cat ({ be (0, 8), pcm16 ({ 16384, -8192 }) }) } },
                            true, "AIFC");
    const auto rf64Data = pcm16 ({ 16384, -8192, 4096 });
    auto rf64 = cat ({ text ("RF64"), le (0xffffffff, 4), text ("WAVE"), text ("ds64"), le (28, 4),
                       le (4 + 36 + 24 + 8 + rf64Data.size(), 8), le (rf64Data.size(), 8), le (3, 8), le (0, 4),
                       text ("fmt "), le (16, 4), fmtBody (1, 1, 48000, 16), text ("data"), le (0xffffffff, 4), rf64Data });

    // AIFF audio reaches the readers as WAV audio: big-endian floats, and signed 8-bit samples.
    const auto fl32 = riff ({ { "COMM", commBody (1, 2, 32, 48000, "fl32") },
                              { "SSND", cat ({ be (0, 8), be (0x3f000000, 4), be (0xbe800000, 4) }) } }, true, "AIFC");
    const auto signed8 = riff ({ { "COMM", commBody (1, 2, 8, 48000) }, { "SSND", cat ({ be (0, 8), { 0x40, 0xe0 } }) } },
                               true, "AIFF");

    for (const auto& [name, bytes, frames] : { std::tuple { "sowt.aifc", sowt, 2 }, std::tuple { "big.wav", rf64, 3 },
                                               std::tuple { "fl32.aifc", fl32, 2 }, std::tuple { "signed8.aiff", signed8, 2 } })
    {
        SCOPED_TRACE (name);
        auto reader = TakeFileCheck::openReader (write (name, bytes));
        ASSERT_NE (reader, nullptr);
        ASSERT_EQ (reader->lengthInSamples, frames);
        const auto samples = readAll (*reader);
        EXPECT_FLOAT_EQ (samples[0][0], 0.5f);
        EXPECT_FLOAT_EQ (samples[0][1], -0.25f);
    }
}

// The stream that the readers get holds the same bytes however it is read: AIFF samples converted
// for the WAV header in front of them come out the same when a read starts or ends inside one.
TEST_F (TakeFileCheckTest, TheCheckedStreamGivesTheSameBytesHoweverItIsRead)
{
    std::vector<uint8_t> audio;
    for (int i = 0; i < 20000; ++i)
        audio.push_back ((uint8_t) (i * 37 + (i >> 8)));
    const auto aiff24 = riff ({ { "COMM", commBody (2, 20000 / 6, 24, 48000) }, { "SSND", cat ({ be (0, 8), audio }) } }, true, "AIFF");
    const auto file = write ("stream.aiff", aiff24);

    auto whole = TakeFileCheck::openStream (file);
    ASSERT_NE (whole, nullptr);
    juce::MemoryBlock expected;
    whole->readIntoMemoryBlock (expected);
    ASSERT_EQ (expected.getSize(), (size_t) 44 + 20000 / 6 * 6);
    // The first sample after the header: the file's first three bytes, little-endian.
    EXPECT_EQ (std::memcmp (static_cast<const char*> (expected.getData()) + 44, std::vector<uint8_t> { audio[2], audio[1], audio[0] }.data(), 3), 0);

    auto pieces = TakeFileCheck::openStream (file);
    std::vector<char> got (expected.getSize());
    size_t at = 0;
    for (int n = 1; at < got.size(); n = n % 13001 + 7)
    {
        const int want = (int) std::min ((size_t) n, got.size() - at);
        ASSERT_EQ (pieces->read (got.data() + at, want), want) << "at " << at;
        at += (size_t) want;
    }
    EXPECT_EQ (std::memcmp (got.data(), expected.getData(), got.size()), 0);

    // Backwards from odd places.
    for (size_t from = got.size() - 5; from > 40; from -= 4001)
    {
        char b[5];
        ASSERT_TRUE (pieces->setPosition ((juce::int64) from));
        ASSERT_EQ (pieces->read (b, 5), 5);
        EXPECT_EQ (std::memcmp (b, static_cast<const char*> (expected.getData()) + from, 5), 0) << "at " << from;
    }
}

TEST_F (TakeFileCheckTest, LengthsAreLimitedToTheFramesTheFileHolds)
{
    std::vector<int16_t> samples (1000, 0x2020); // the same value read either way round
    auto data = pcm16 (samples);
    data.push_back (0x55); // half a frame more

    struct Case
    {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] {
        { "placeholder", riff ({ { "fmt ", fmtBody (1, 1, 48000, 16) }, { "data", data, 0xffffffff } }) },
        { "claims 2 GB", riff ({ { "fmt ", fmtBody (1, 1, 48000, 16) }, { "data", data, 0x7ffffff0 } }) },
        { "AIFF claims more", riff ({ { "COMM", commBody (1, 0x7fffffff, 16, 48000) },
                                      { "SSND", cat ({ be (0, 8), data }), 0x7ffffff0 } }, true, "AIFF") },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto file = write ("claims.bin", c.bytes);
        ASSERT_EQ (TakeFileCheck::check (file).layout.frames, 1000);

        auto reader = TakeFileCheck::openReader (file);
        ASSERT_NE (reader, nullptr);
        EXPECT_EQ (reader->lengthInSamples, 1000);

        juce::AudioBuffer<float> buffer (1, 1010);
        buffer.clear();
        ASSERT_TRUE (reader->read (&buffer, 0, 1010, 0, true, false));
        EXPECT_FLOAT_EQ (buffer.getSample (0, 999), (float) 0x2020 / 32768.0f);
        EXPECT_EQ (buffer.getSample (0, 1000), 0.0f);
    }
}

TEST_F (TakeFileCheckTest, ARewrittenTakeNeverShowsItsOldCachedWaveform)
{
    // A merge rewrites a take under the same name; the thumbnail cache finds waveforms by hash.
    const auto file = write ("take.wav", monoWav());
    const auto before = TakeFileCheck::ThumbnailSource (file).hashCode();
    EXPECT_EQ (TakeFileCheck::ThumbnailSource (file).hashCode(), before);

    write ("take.wav", riff ({ { "fmt ", fmtBody (1, 1, 48000, 16) }, { "data", pcm16 ({ 1, 2, 3, 4, 5, 6 }) } }));
    EXPECT_NE (TakeFileCheck::ThumbnailSource (file).hashCode(), before);
}

#if ! JUCE_WINDOWS
TEST_F (TakeFileCheckTest, OnlyRegularFilesAreOpenedAsTakes)
{
    const auto fifo = home.getChildFile ("take_fifo.wav");
    ASSERT_EQ (mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);
    const auto folder = home.getChildFile ("folder.wav");
    ASSERT_TRUE (folder.createDirectory().wasOk());

    juce::AudioThumbnailCache cache (4);
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();

    // Opening a FIFO for reading would wait for a writer forever: none of these may open it.
    for (const auto& f : { fifo, folder })
    {
        SCOPED_TRACE (f.getFileName());
        EXPECT_FALSE (TakeFileCheck::isRegularFile (f));
        EXPECT_TRUE (TakeFileCheck::check (f).problem.contains ("not a regular file"));
        Corvane::Take take (f, cache, formats);
        EXPECT_EQ (take.createReader(), nullptr);
        EXPECT_EQ (take.getDurationSeconds(), 0.0);
        EXPECT_EQ (take.thumbnail.getTotalLength(), 0.0);
    }

    EXPECT_TRUE (TakeFileCheck::isRegularFile (write ("plain.wav", monoWav())));
}
#endif
} // namespace
