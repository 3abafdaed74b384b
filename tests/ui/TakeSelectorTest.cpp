/*
 * Checks the take selector panel for one engine track. It covers row captions, enabled buttons and
 * layout; Use keeping one take and deleting the rest while playback runs; Delete and preview
 * letting go of their files; previews replacing each other; close callbacks that may destroy the
 * panel; and refusal while a render runs. The fixture helpers write WAV files, or text that is not
 * audio, into slots of track 2, and the tests read the row widgets directly. On Linux a scan of
 * the process's descriptor table tells whether a file is still held open, even after deletion.
 */
#include "UiTestKit.h"

#include "ui/Colors.h"
#include "ui/TakeSelector.h"

#if JUCE_LINUX
 #include <dirent.h>
 #include <unistd.h>
#endif

using namespace Corvane;

namespace
{
constexpr double rate = 48000.0;

// Whether this process holds the file open (also after it has been deleted). Linux only: the
// answer comes from the process's table of open files.
bool isOpenHere (const juce::File& file)
{
#if JUCE_LINUX
    // Each descriptor in /proc/self/fd is a symlink to the file it holds, so the full path is
    // compared with every link target.
    const auto path = file.getFullPathName();
    bool found = false;
    if (auto* dir = opendir ("/proc/self/fd"))
    {
        while (auto* entry = readdir (dir))
        {
            char target[4096];
            const auto link = "/proc/self/fd/" + juce::String (entry->d_name);
            // readlink does not add a terminating NUL, so its returned length bounds the string
            // built below.
            const auto length = readlink (link.toRawUTF8(), target, sizeof (target) - 1);
            // The "." and ".." entries are not symlinks, so readlink fails for them and they are
            // skipped.
            if (length <= 0)
                continue;
            const auto t = juce::String::fromUTF8 (target, (int) length);
            // Linux appends " (deleted)" to the target of a file that was unlinked while still
            // open, so that form counts as open too.
            if (t == path || t == path + " (deleted)")
                found = true;
        }
        closedir (dir);
    }
    return found;
#else
    // Elsewhere the answer is always false. Assertions that a file is open are therefore guarded
    // by canSeeOpenFiles, while assertions that it is closed hold trivially.
    juce::ignoreUnused (file);
    return false;
#endif
}

constexpr bool canSeeOpenFiles =
#if JUCE_LINUX
    true;
#else
    false;
#endif
} // namespace

class TakeSelectorTest : public UiTestKit::UiTest
{
protected:
    // Writes a mono take of the given samples and puts it into the slot, which becomes active.
    juce::File putTake (int slot, const std::vector<float>& samples, const juce::String& name)
    {
        auto file = home.getChildFile (name + ".wav");
        // Loading into a slot makes that slot the track's active take.
        EXPECT_TRUE (TestKit::writeWav (file, { samples }, rate));
        track().loadFileAsTake (file, slot);
        return file;
    }

    juce::File putUnreadableTake (int slot, const juce::String& name)
    {
        auto file = home.getChildFile (name + ".wav");
        // Text content gives a file no audio reader can open, yet loading it still fills the slot.
        EXPECT_TRUE (file.replaceWithText ("not audio"));
        track().loadFileAsTake (file, slot);
        return file;
    }

    // Every test works on track 2 of the engine.
    Track& track() { return *engine->tracks[2]; }

    static juce::String captionOf (TakeSelector& s, int slot)
    {
        // Rows are indexed by slot number, and each row's caption is the label whose text and
        // colour the tests check.
        return s.slotRows[(size_t) slot].caption->getText();
    }

    static bool buttonsEnabled (TakeSelector& s, int slot)
    {
        const auto& row = s.slotRows[(size_t) slot];
        const bool prev = row.prevButton->isEnabled(), use = row.useButton->isEnabled();
        const bool del = row.deleteButton->isEnabled();
        // A row's Preview, Use and Delete buttons are expected to be enabled or disabled together;
        // if they differ, the failure names the slot.
        EXPECT_TRUE (prev == use && use == del) << "slot " << slot;
        return prev;
    }
};

TEST_F (TakeSelectorTest, RowsShowDurationsEmptySlotsAndTheActiveSlot)
{
    // 59232 samples at 48 kHz last 1.234 s and show as "A 1.2s"; 46080 samples last 0.96 s and
    // show as "C 1.0s". Because C is loaded last it is active, so its caption is amber.
    putTake (0, std::vector<float> (59232, 0.1f), "a"); // 1.234 s
    putTake (2, std::vector<float> (46080, 0.1f), "c"); // 0.96 s, active
    TakeSelector selector (track(), *engine, {});

    EXPECT_EQ (captionOf (selector, 0), "A 1.2s");
    EXPECT_EQ (captionOf (selector, 1), "B (empty)");
    EXPECT_EQ (captionOf (selector, 2), "C 1.0s");
    EXPECT_TRUE (buttonsEnabled (selector, 0));
    EXPECT_FALSE (buttonsEnabled (selector, 1));
    EXPECT_TRUE (buttonsEnabled (selector, 2));
    EXPECT_EQ (selector.slotRows[2].caption->findColour (juce::Label::textColourId), Colors::amber);
    EXPECT_EQ (selector.slotRows[0].caption->findColour (juce::Label::textColourId), Colors::cream);
    EXPECT_EQ (selector.slotRows[1].caption->findColour (juce::Label::textColourId), Colors::cream);

    // An unreadable file still holds its slot: 0.0 seconds, buttons enabled.
    putUnreadableTake (1, "b");
    // Loading B made it active, so C is made active again. The slot rows and layout are then
    // rebuilt for the new contents.
    track().activeTake = 2;
    selector.buildSlotUI();
    selector.resized();
    EXPECT_EQ (captionOf (selector, 1), "B 0.0s");
    EXPECT_TRUE (buttonsEnabled (selector, 1));

    // The panel measures 320 by 160. Rows start at y 22 and are 36 pixels apart. Buttons are 52
    // wide at x 99, 155 and 211, which leaves 4-pixel gaps.
    EXPECT_EQ (selector.getBounds(), juce::Rectangle<int> (0, 0, 320, 160));
    EXPECT_EQ (selector.closeButton.getBounds(), juce::Rectangle<int> (298, 2, 20, 18));
    for (int i = 0; i < 3; ++i)
    {
        const auto& row = selector.slotRows[(size_t) i];
        const int y = 22 + 36 * i;
        EXPECT_EQ (row.caption->getBounds(), juce::Rectangle<int> (4, y, 90, 34));
        EXPECT_EQ (row.prevButton->getBounds(), juce::Rectangle<int> (99, y + 1, 52, 32));
        EXPECT_EQ (row.useButton->getBounds(), juce::Rectangle<int> (155, y + 1, 52, 32));
        EXPECT_EQ (row.deleteButton->getBounds(), juce::Rectangle<int> (211, y + 1, 52, 32));
    }
}

TEST_F (TakeSelectorTest, UseKeepsOneTakeDeletesTheOthersAndIsHeardAtOnce)
{
    openDevice (2, 0, rate, 512);
    // Quiet enough for the track's tape stage to stay linear: C plays 18 dB below A.
    const auto a = putTake (0, TestKit::sine (96000, 440.0, rate, 0.08f), "a");
    const auto c = putTake (2, TestKit::sine (96000, 440.0, rate, 0.01f), "c");
    track().activeTake = 0;
    // The track is expected to read 30 samples ahead of the playhead, which the read-position
    // checks below rely on.
    track().latencyOffset = 30;

    engine->play();
    // Ten blocks let playback settle; the peak is then cleared and measured over four more blocks.
    runFor (512 * 10);
    track().peakL = 0.0f;
    runFor (512 * 4);
    const float loud = track().peakL.load();
    ASSERT_GT (loud, 0.01f);

    int closes = 0;
    TakeSelector selector (track(), *engine, [&closes] { ++closes; });
    selector.slotRows[2].useButton->triggerClick();
    // The click is handled through the message loop, so the test pumps until the panel closes. It
    // then pumps 50 ms longer to show the close callback runs only once.
    ASSERT_TRUE (UiTestKit::pumpUntil ([&] { return closes > 0; }));
    UiTestKit::pumpFor (std::chrono::milliseconds (50));
    EXPECT_EQ (closes, 1);

    // Slot 1 was empty from the start; Use removes the file of the other filled slot and keeps
    // C's.
    EXPECT_FALSE (a.exists());
    EXPECT_TRUE (c.existsAsFile());
    EXPECT_EQ (track().takes[0], nullptr);
    EXPECT_EQ (track().takes[1], nullptr);
    ASSERT_NE (track().takes[2], nullptr);
    EXPECT_EQ (track().activeTake.load(), 2);

    // The track reads the kept take from the playhead from the very next block.
    ASSERT_NE (track().reader, nullptr);
    // The reader is open and positioned before any further block runs, so the next block already
    // plays the kept take.
    EXPECT_EQ (track().readPosition, engine->playheadSamples.load() + 30);
    track().peakL = 0.0f;
    runFor (512 * 4);
    EXPECT_NEAR (track().peakL.load() / loud, 0.125f, 0.02f);
    EXPECT_EQ (track().readPosition, engine->playheadSamples.load() + 30);
}

TEST_F (TakeSelectorTest, DeleteOnTheActiveSlotSilencesItAndLeavesNoFileOpen)
{
    const auto a = putTake (0, std::vector<float> (4800, 0.1f), "a");
    const auto b = putTake (1, std::vector<float> (4800, 0.2f), "b"); // active
    // Prepares the track at the test rate with 512-sample blocks while B is its active take.
    track().prepareForPlayback (rate, 512);
    TakeSelector selector (track(), *engine, {});

    selector.slotRows[1].prevButton->triggerClick();
    ASSERT_TRUE (UiTestKit::pumpUntil ([&] { return selector.previewingSlot == 1; }));
    if (canSeeOpenFiles)
    {
        ASSERT_TRUE (isOpenHere (b));
    }

    selector.slotRows[1].deleteButton->triggerClick();
    ASSERT_TRUE (UiTestKit::pumpUntil ([&] { return track().takes[1] == nullptr; }));

    EXPECT_FALSE (b.exists());
    // This check is not guarded: off Linux isOpenHere returns false, so it passes there without
    // checking.
    EXPECT_FALSE (isOpenHere (b)); // neither the preview nor the track holds it
    EXPECT_EQ (selector.previewingSlot, -1);
    EXPECT_EQ (selector.readerSource, nullptr);
    EXPECT_FALSE (selector.previewTransport.isPlaying());
    EXPECT_EQ (track().activeTake.load(), -1);
    EXPECT_EQ (track().reader, nullptr);

    EXPECT_EQ (captionOf (selector, 1), "B (empty)");
    EXPECT_FALSE (buttonsEnabled (selector, 1));
    // The emptied row keeps the same button bounds, 59 being 22 plus one row of 36 plus 1.
    EXPECT_EQ (selector.slotRows[1].deleteButton->getBounds(), juce::Rectangle<int> (211, 59, 52, 32));
    EXPECT_TRUE (a.existsAsFile());
    // 4800 samples at 48 kHz last 0.1 s.
    EXPECT_EQ (captionOf (selector, 0), "A 0.1s");

    // A slot that is previewed but not active: its file is closed before it goes, too.
    selector.previewSlot (0);
    ASSERT_EQ (selector.previewingSlot, 0);
    EXPECT_TRUE (selector.deleteSlot (0));
    EXPECT_FALSE (a.exists());
    EXPECT_FALSE (isOpenHere (a));
}

TEST_F (TakeSelectorTest, PreviewsReplaceEachOtherAndCloseStopsThemFirst)
{
    const auto a = putTake (0, std::vector<float> (4800, 0.1f), "a");
    putUnreadableTake (1, "b");
    const auto c = putTake (2, std::vector<float> (4800, 0.1f), "c");
    // The waveform thumbnails read the files in the background; without them only a preview can
    // hold a file open here (the track has opened no reader).
    for (auto& take : track().takes)
        take->thumbnail.setSource (nullptr);

    bool stoppedWhenClosed = false;
    int closes = 0;
    std::unique_ptr<TakeSelector> selector;
    // The callback records the preview state at the moment it runs, which shows whether the
    // preview was stopped before the panel reported closing.
    selector = std::make_unique<TakeSelector> (track(), *engine, [&] {
        stoppedWhenClosed = ! selector->previewTransport.isPlaying() && selector->readerSource == nullptr
                            && selector->previewingSlot == -1;
        ++closes;
    });

    selector->previewSlot (0);
    EXPECT_EQ (selector->previewingSlot, 0);
    EXPECT_TRUE (selector->previewTransport.isPlaying());

    selector->previewSlot (2);
    EXPECT_EQ (selector->previewingSlot, 2);
    EXPECT_TRUE (selector->previewTransport.isPlaying());
    if (canSeeOpenFiles)
    {
        EXPECT_FALSE (isOpenHere (a));
        EXPECT_TRUE (isOpenHere (c));
    }

    // An unreadable take only stops the running preview.
    selector->previewSlot (1);
    EXPECT_EQ (selector->previewingSlot, -1);
    EXPECT_FALSE (selector->previewTransport.isPlaying());
    EXPECT_FALSE (isOpenHere (c));

    selector->previewSlot (2);
    selector->closeButton.triggerClick();
    ASSERT_TRUE (UiTestKit::pumpUntil ([&] { return closes > 0; }));
    EXPECT_TRUE (stoppedWhenClosed);
    EXPECT_EQ (closes, 1);
}

TEST_F (TakeSelectorTest, ClosingWorksWithoutACallbackAndWhenTheCallbackDestroysThePanel)
{
    putTake (0, std::vector<float> (4800, 0.1f), "a");
    const auto b = putTake (1, std::vector<float> (4800, 0.1f), "b");

    {
        // With no one to tell, the close click stops the preview and does nothing more (calling
        // the empty callback would throw).
        TakeSelector selector (track(), *engine, {});
        selector.previewSlot (0);
        ASSERT_EQ (selector.previewingSlot, 0);
        selector.closeButton.triggerClick();
        EXPECT_NO_THROW (EXPECT_TRUE (UiTestKit::pumpUntil ([&selector] { return selector.previewingSlot == -1; })));
        EXPECT_FALSE (selector.previewTransport.isPlaying());
    }

    // The creator destroys the panel from inside onClose and then uses its own state: the call
    // must not run from storage the destruction freed (the sanitiser build checks this).
    for (const bool viaUse : { false, true })
    {
        int closes = 0;
        std::unique_ptr<TakeSelector> selector;
        // The callback destroys the panel from inside its own close call and then writes closes,
        // which lives outside the panel.
        selector = std::make_unique<TakeSelector> (track(), *engine, [&selector, &closes] {
            selector.reset();
            ++closes;
        });
        // Both close paths are tried: Use on slot 0, which keeps A and deletes B, and the close
        // button.
        if (viaUse)
            selector->slotRows[0].useButton->triggerClick();
        else
            selector->closeButton.triggerClick();
        ASSERT_TRUE (UiTestKit::pumpUntil ([&] { return closes > 0; }));
        EXPECT_EQ (selector, nullptr);
        EXPECT_EQ (closes, 1);
    }
    // The Use pass made slot 0 active and deleted B's file.
    EXPECT_EQ (track().activeTake.load(), 0);
    EXPECT_FALSE (b.exists());
}

TEST_F (TakeSelectorTest, UseAndDeleteAreRefusedWhileARenderRuns)
{
    const auto a = putTake (0, std::vector<float> (4800, 0.1f), "a");
    const auto b = putTake (1, std::vector<float> (4800, 0.1f), "b"); // active
    const auto c = putTake (2, std::vector<float> (4800, 0.1f), "c");
    track().activeTake = 1;

    bool rendering = true;
    int closes = 0;
    // The last argument reports whether a render is running; while it returns true, Use and Delete
    // must change nothing.
    TakeSelector selector (track(), *engine, [&closes] { ++closes; }, [&rendering] { return rendering; });

    EXPECT_FALSE (selector.commitSlot (0));
    EXPECT_FALSE (selector.deleteSlot (2));
    EXPECT_TRUE (a.existsAsFile());
    EXPECT_TRUE (b.existsAsFile());
    EXPECT_TRUE (c.existsAsFile());
    EXPECT_EQ (track().activeTake.load(), 1);
    EXPECT_NE (track().takes[2], nullptr);
    EXPECT_EQ (closes, 0);
    // Refusal leaves a notice on the panel; a later successful delete clears it.
    EXPECT_TRUE (selector.notice.isNotEmpty());

    rendering = false;
    EXPECT_TRUE (selector.deleteSlot (2));
    EXPECT_FALSE (c.exists());
    EXPECT_TRUE (selector.notice.isEmpty());
    // Once the render ends, Use keeps A, deletes B's file and closes the panel once.
    EXPECT_TRUE (selector.commitSlot (0));
    EXPECT_FALSE (b.exists());
    EXPECT_EQ (track().activeTake.load(), 0);
    EXPECT_EQ (closes, 1);
}
