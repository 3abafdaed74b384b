// The file-name helpers that every name from the user, a track or a file on disk goes through.

#include "TestKit.h"

#include "engine/FileHelpers.h"

namespace FileHelpers = Corvane::FileHelpers;

class FileHelpersTest : public TestKit::TempHomeTest
{
};

// A name becomes an entry of its folder or nothing: a leading "~" is part of the name (the
// framework's getChildFile would read it as the home folder, or as that user's home), and
// separators, "." and ".." are refused.
TEST_F (FileHelpersTest, ChildFileKeepsEveryNameInsideItsFolder)
{
    const auto folder = home.getChildFile ("Documents/Lumbrelworks");

    for (const juce::String name : { "~", "~root", "~draft.wav", "~.wav", "a~b", "...", " lead", "über", "x.",
                                     "a\\b" })
    {
        SCOPED_TRACE (name);
        const auto child = FileHelpers::childFile (folder, name);
        EXPECT_EQ (child.getParentDirectory(), folder);
        EXPECT_EQ (child.getFileName(), name);
        EXPECT_TRUE (child.getFullPathName().startsWith (folder.getFullPathName() + "/"));
    }

    for (const juce::String name : { "", ".", "..", "a/b", "~/x", "/abs", "../up", "x/" })
        EXPECT_EQ (FileHelpers::childFile (folder, name), juce::File()) << name;
    EXPECT_EQ (FileHelpers::childFile (juce::File(), "x"), juce::File());

    // The project's takes folder goes the same road.
    EXPECT_EQ (FileHelpers::getTrackTakesDir ("~", 2), juce::File (folder.getFullPathName() + "/~/takes/track2"));
    EXPECT_EQ (FileHelpers::getTrackTakesDir ("..", 2), juce::File());
}

TEST_F (FileHelpersTest, NonexistentChildFileCountsInBracketsInsideTheFolder)
{
    const auto folder = home.getChildFile ("takes");
    ASSERT_TRUE (folder.createDirectory().wasOk());

    const auto first = FileHelpers::nonexistentChildFile (folder, "~draft", ".wav");
    EXPECT_EQ (first, juce::File (folder.getFullPathName() + "/~draft.wav"));
    ASSERT_TRUE (first.replaceWithText ("x"));
    const auto second = FileHelpers::nonexistentChildFile (folder, "~draft", ".wav");
    EXPECT_EQ (second, juce::File (folder.getFullPathName() + "/~draft(2).wav"));
    ASSERT_TRUE (second.replaceWithText ("x"));
    EXPECT_EQ (FileHelpers::nonexistentChildFile (folder, "~draft", ".wav").getFileName(), "~draft(3).wav");

    // A name that already carries a number goes on from it, as the framework's does.
    ASSERT_TRUE (folder.getChildFile ("clip(4).aiff").replaceWithText ("x"));
    EXPECT_EQ (FileHelpers::nonexistentChildFile (folder, "clip(4)", ".aiff").getFileName(), "clip(5).aiff");
    EXPECT_EQ (FileHelpers::nonexistentChildFile (folder, "clip", "").getFileName(), "clip");

    EXPECT_EQ (FileHelpers::nonexistentChildFile (folder, "..", ""), juce::File());
    EXPECT_EQ (FileHelpers::nonexistentChildFile (folder, "a/b", ".wav"), juce::File());
}

//==============================================================================
// A WAV file whose data chunk claims more than the file holds (what a writer leaves when the disk
// filled under it) gets a header that states exactly the whole frames that lie there, rewritten in
// place; a partial frame at the end goes, a pad byte the file has stays. A file that claims no
// more than it holds, or is no WAV file, is left as it is.
namespace
{
struct WavHeaderCase
{
    const char* name;
    bool rf64;
    int channels;          // 24-bit samples
    juce::int64 claimed;   // bytes the data size states
    juce::int64 held;      // bytes after the data header
    bool trailingChunk;    // a chunk follows the data, inside the RIFF size
    juce::int64 frames;    // the answer
    juce::int64 dataSize;  // the data size afterwards
    juce::int64 fileAudio; // the bytes after the data header afterwards
};

void PrintTo (const WavHeaderCase& c, std::ostream* os)
{
    *os << c.name;
}

juce::MemoryBlock wavBytes (const WavHeaderCase& c)
{
    juce::MemoryOutputStream out;
    const int blockAlign = 3 * c.channels;
    const auto riffSize = 4 + (c.rf64 ? 36 : 0) + 24 + 8 + c.claimed + (c.claimed & 1);
    out.write (c.rf64 ? "RF64" : "RIFF", 4);
    out.writeInt (c.rf64 ? -1 : (int) riffSize);
    out.write ("WAVE", 4);
    if (c.rf64)
    {
        out.write ("ds64", 4);
        out.writeInt (28);
        out.writeInt64 (riffSize);
        out.writeInt64 (c.claimed);
        out.writeInt64 (c.claimed / blockAlign);
        out.writeInt (0);
    }
    out.write ("fmt ", 4);
    out.writeInt (16);
    out.writeShort (1);
    out.writeShort ((short) c.channels);
    out.writeInt (48000);
    out.writeInt (48000 * blockAlign);
    out.writeShort ((short) blockAlign);
    out.writeShort (24);
    out.write ("data", 4);
    out.writeInt (c.rf64 ? -1 : (int) c.claimed);
    for (juce::int64 i = 0; i < c.held; ++i)
        out.writeByte ((char) (1 + i % 251));
    if (c.trailingChunk)
    {
        out.write ("LIST", 4);
        out.writeInt (4);
        out.write ("INFO", 4);
    }
    return out.getMemoryBlock();
}
} // namespace

class WavHeaderFitTest : public FileHelpersTest, public ::testing::WithParamInterface<WavHeaderCase>
{
};

TEST_P (WavHeaderFitTest, TheHeaderStatesTheWholeFramesTheFileHolds)
{
    const auto& c = GetParam();
    const auto file = home.getChildFile ("cut.wav");
    const auto before = wavBytes (c);
    ASSERT_TRUE (file.replaceWithData (before.getData(), before.getSize()));
    const juce::int64 dataStart = 12 + (c.rf64 ? 36 : 0) + 24 + 8;

    EXPECT_EQ (FileHelpers::fitWavSizesToAudio (file), c.frames);

    juce::MemoryBlock after;
    ASSERT_TRUE (file.loadFileAsData (after));
    const auto expectedSize = c.trailingChunk ? (juce::int64) before.getSize() : dataStart + c.fileAudio;
    ASSERT_EQ ((juce::int64) after.getSize(), expectedSize);

    juce::MemoryInputStream in (after, false);
    const auto riffAt = c.rf64 ? (juce::int64) 20 : (juce::int64) 4;
    in.setPosition (riffAt);
    const auto riffSize = c.rf64 ? in.readInt64() : (juce::int64) (juce::uint32) in.readInt();
    const auto dataSize = c.rf64 ? in.readInt64() : [&] {
        in.setPosition (dataStart - 4);
        return (juce::int64) (juce::uint32) in.readInt();
    }();
    EXPECT_EQ (dataSize, c.dataSize);
    if (! c.trailingChunk)
    {
        EXPECT_EQ (riffSize, expectedSize - 8);
    }
    if (c.rf64)
    {
        EXPECT_EQ (in.readInt64(), c.frames) << "the ds64 sample count";
        in.setPosition (dataStart - 4);
        EXPECT_EQ (in.readInt(), -1) << "an RF64 data size stays in the ds64 chunk";
    }

    // The audio itself is untouched; a kept pad byte is zero.
    const auto audio = juce::jmin (c.dataSize, c.held);
    EXPECT_EQ (std::memcmp (static_cast<const char*> (after.getData()) + dataStart,
                            static_cast<const char*> (before.getData()) + dataStart, (size_t) audio),
               0);
    if (c.fileAudio > c.dataSize && ! c.trailingChunk)
    {
        EXPECT_EQ (static_cast<const char*> (after.getData())[dataStart + c.dataSize], 0);
    }
}

INSTANTIATE_TEST_SUITE_P (
    Cases, WavHeaderFitTest,
    ::testing::Values (
        // name, rf64, channels, claimed, held, trailing chunk, frames, data size, audio bytes left
        WavHeaderCase { "stereo cut in a frame", false, 2, 6000, 4003, false, 667, 4002, 4002 },
        WavHeaderCase { "stereo cut on a frame", false, 2, 6000, 3000, false, 500, 3000, 3000 },
        WavHeaderCase { "RF64 cut in a frame", true, 2, 6000, 3005, false, 500, 3000, 3000 },
        WavHeaderCase { "mono, odd size with a byte for its pad", false, 1, 3003, 1000, false, 333, 999, 1000 },
        WavHeaderCase { "mono, odd size and no byte for its pad", false, 1, 3003, 999, false, 333, 999, 999 },
        WavHeaderCase { "whole", false, 2, 600, 600, false, 100, 600, 600 },
        WavHeaderCase { "a chunk after the audio", false, 2, 600, 600, true, 100, 600, 600 }),
    [] (const auto& info) {
        auto name = juce::String (info.param.name).retainCharacters ("abcdefghijklmnopqrstuvwxyzRF64 ");
        return name.replaceCharacter (' ', '_').toStdString();
    });

TEST_F (FileHelpersTest, AFileWithoutAWavHeaderIsLeftAlone)
{
    const auto file = home.getChildFile ("x.wav");
    for (const juce::String content : { "", "RIFF", "RIFF----WAVEfmt ", "not a wav file at all, only text" })
    {
        ASSERT_TRUE (file.replaceWithText (content));
        EXPECT_EQ (FileHelpers::fitWavSizesToAudio (file), -1) << content;
        EXPECT_EQ (file.loadFileAsString(), content);
    }
    EXPECT_EQ (FileHelpers::fitWavSizesToAudio (home.getChildFile ("missing.wav")), -1);
    EXPECT_FALSE (home.getChildFile ("missing.wav").exists());
}
