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
