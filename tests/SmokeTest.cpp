/*
 * Checks that a newly built track constructs and reports slot 0 as its first free slot.
 */
#include "TestKit.h"
#include "engine/Track.h"

TEST (Smoke, TrackConstructs)
{
    juce::AudioFormatManager fm;
    fm.registerBasicFormats();
    juce::AudioThumbnailCache cache (4);
    Corvane::Track t (3, cache, fm);
    EXPECT_EQ (t.findFreeSlot(), 0);
}
