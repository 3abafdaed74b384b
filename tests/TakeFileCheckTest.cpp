#include "TestKit.h"

#include "engine/Take.h"
#include "engine/TakeFileCheck.h"

#include <cmath>
#include <cstring>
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
        { "iXML cut short invalid", riffOf (cat ({ bareChunk ("fmt ", fmtBody (1, 1, 48000, 16)), bareChunk ("data", pcm16 ({ 1, 2 })),
                                                   text ("iXML"), le (100, 4), text ("<A>\xff") })), "UTF-8" },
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
        { "stereo24.aiff", 2, 24, true, false },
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

    const std::pair<const char*, std::vector<uint8_t>> cases[] {
        { "metadata cut short", listCutShort },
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

TEST_F (TakeFileCheckTest, LittleEndianAifcAndRf64AreRead)
{
    const auto sowt = riff ({ { "COMM", commBody (1, 2, 16, 48000, "sowt") }, { "SSND", cat ({ be (0, 8), pcm16 ({ 16384, -8192 }) }) } },
                            true, "AIFC");
    const auto rf64Data = pcm16 ({ 16384, -8192, 4096 });
    auto rf64 = cat ({ text ("RF64"), le (0xffffffff, 4), text ("WAVE"), text ("ds64"), le (28, 4),
                       le (4 + 36 + 24 + 8 + rf64Data.size(), 8), le (rf64Data.size(), 8), le (3, 8), le (0, 4),
                       text ("fmt "), le (16, 4), fmtBody (1, 1, 48000, 16), text ("data"), le (0xffffffff, 4), rf64Data });

    for (const auto& [name, bytes, frames] : { std::tuple { "sowt.aifc", sowt, 2 }, std::tuple { "big.wav", rf64, 3 } })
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
