// The main component's menus, keyboard commands and project and session commands, driven as the
// menu bar, the keys and the dialogs would drive them; the boxes are answered in the user's place.

#include "MainComponentFixture.h"

#include "engine/TakeFileCheck.h"
#include "ui/BounceDialog.h"

#include <algorithm>
#include <set>

namespace
{
const juce::String nothingToPrint =
    juce::String (juce::CharPointer_UTF8 ("Nothing to print \xe2\x80\x94 no tracks are sending to the space echo."));

struct MenuEntry
{
    int id = 0;
    juce::String text;
    bool enabled = false;
    bool ticked = false;
    std::vector<MenuEntry> subMenu;
};

// The items of a menu, separators left out; a sub-menu appears with id 0 and its own items.
std::vector<MenuEntry> entries (const juce::PopupMenu& menu)
{
    std::vector<MenuEntry> found;
    for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
    {
        const auto& item = it.getItem();
        if (! item.isSeparator)
            found.push_back ({ item.itemID, item.text, item.isEnabled, item.isTicked,
                               item.subMenu != nullptr ? entries (*item.subMenu) : std::vector<MenuEntry>() });
    }
    return found;
}

// A 16-bit PCM WAV file of the given layout, written byte by byte: the framework's writer would
// not make the layouts that a take may not have.
bool writeRawWav (const juce::File& file, int channels, int rate, int frames)
{
    juce::MemoryOutputStream out;
    const int dataBytes = frames * channels * 2;
    out.write ("RIFF", 4);
    out.writeInt (36 + dataBytes);
    out.write ("WAVEfmt ", 8);
    out.writeInt (16);
    out.writeShort (1);
    out.writeShort ((short) channels);
    out.writeInt (rate);
    out.writeInt (rate * channels * 2);
    out.writeShort ((short) (channels * 2));
    out.writeShort (16);
    out.write ("data", 4);
    out.writeInt (dataBytes);
    for (int i = 0; i < frames * channels; ++i)
        out.writeShort ((short) (i % 200 - 100));
    return file.replaceWithData (out.getData(), out.getDataSize());
}

// The names of a folder's entries, for checking that nothing came or went.
std::set<juce::String> entryNames (const juce::File& folder)
{
    std::set<juce::String> names;
    for (const auto& f : folder.findChildFiles (juce::File::findFilesAndDirectories, false))
        names.insert (f.getFileName());
    return names;
}

// Makes a scratch folder the working folder while it lives: a name that escaped its folder as a
// relative path would land there.
struct ScratchWorkingFolder
{
    explicit ScratchWorkingFolder (const juce::File& folder) : scratch (folder)
    {
        EXPECT_TRUE (scratch.createDirectory().wasOk());
        EXPECT_TRUE (scratch.setAsCurrentWorkingDirectory());
    }

    ~ScratchWorkingFolder() { previous.setAsCurrentWorkingDirectory(); }

    juce::File previous = juce::File::getCurrentWorkingDirectory();
    juce::File scratch;
};

const MenuEntry& entryNamed (const std::vector<MenuEntry>& list, const juce::String& text)
{
    static const MenuEntry none;
    for (const auto& e : list)
        if (e.text == text)
            return e;
    ADD_FAILURE() << "no menu item " << text;
    return none;
}
} // namespace

class MainCommandsTest : public MainComponentTest
{
protected:
    bool press (int code, juce::ModifierKeys mods = {}) { return main->keyPressed (juce::KeyPress (code, mods, 0)); }

    void setPlayhead (double seconds)
    {
        main->engine.playheadSamples = (juce::int64) std::llround (seconds * main->engine.sampleRate);
    }

    double playhead() const { return (double) main->engine.playheadSamples.load() / main->engine.sampleRate; }

    // A take of the given length in the project's folder for the track, made the active take in
    // the track's next free slot.
    juce::File projectTake (int track, int samples = 4000)
    {
        auto& engine = main->engine;
        auto file = engine.project.newTakeFile (track);
        EXPECT_TRUE (TestKit::writeWav (file, { TestKit::sine (samples, 440.0, engine.sampleRate, 0.25f) },
                                        engine.sampleRate));
        auto& t = *engine.tracks[(size_t) track];
        t.loadFileAsTake (file, t.findFreeSlot());
        return file;
    }

    void closeProject() { main->engine.project.projectDir = juce::File(); }

    // Runs every message posted so far.
    static void pumpPending()
    {
        bool marker = false;
        juce::MessageManager::callAsync ([&marker] { marker = true; });
        ASSERT_TRUE (UiTestKit::pumpUntil ([&marker] { return marker; }));
    }

    // Lets the running render end and delivers its completion.
    void deliverCompletion()
    {
        ASSERT_TRUE (main->bounceEngine.waitForThreadToExit (20000));
        pumpPending();
    }

    // A render that holds the renderer busy for about two seconds: the device (opened before) is
    // left stalled while the transport plays, so the render waits for a stop that no block completes.
    void startStalledRender()
    {
        projectTake (0);
        main->engine.play();
        BounceEngine::BounceSpec spec;
        spec.trackIndices = { 0 };
        spec.outputFile = home.getChildFile ("held.wav");
        ASSERT_TRUE (main->bounceEngine.startBounce (spec, {}));
        ASSERT_TRUE (main->isRenderRunning());
    }
};

TEST_F (MainCommandsTest, MenusFollowTheProjectTheTakesAndTheEchoTrack)
{
    auto& mc = makeMain();
    auto& tracks = mc.engine.tracks;
    projectTake (0);
    tracks[2]->name = "Bass";
    projectTake (2);
    projectTake (3);
    tracks[3]->activeTake = -1; // a take in a slot, but none active

    const auto file = entries (mc.getMenuForIndex (0, "File"));
    const std::vector<std::pair<int, juce::String>> fileItems { { 1, "New Project" },
                                                                { 2, "Open Project..." },
                                                                { 3, "Save Project" },
                                                                { 5, "Import Audio to Track..." },
                                                                { 4, "Audio Settings..." } };
    ASSERT_EQ (file.size(), fileItems.size());
    for (size_t i = 0; i < file.size(); ++i)
    {
        EXPECT_EQ (file[i].id, fileItems[i].first);
        EXPECT_EQ (file[i].text, fileItems[i].second);
        EXPECT_TRUE (file[i].enabled) << file[i].text;
        EXPECT_FALSE (file[i].ticked);
    }

    auto session = entries (mc.getMenuForIndex (1, "Session"));
    std::vector<juce::String> texts;
    for (auto& e : session)
        texts.push_back (e.text);
    EXPECT_EQ (texts, (std::vector<juce::String> { "Bounce...", "Merge...", "Clear Track", "Space Echo Track",
                                                   "Remove Space Echo", "Print Space Echo", "Click Settings..." }));
    EXPECT_FALSE (entryNamed (session, "Remove Space Echo").enabled);
    EXPECT_FALSE (entryNamed (session, "Print Space Echo").enabled);

    const auto clear = entryNamed (session, "Clear Track").subMenu;
    ASSERT_EQ (clear.size(), 8u);
    for (int i = 0; i < 8; ++i)
    {
        EXPECT_EQ (clear[(size_t) i].id, 20 + i);
        EXPECT_EQ (clear[(size_t) i].text, i == 2 ? juce::String ("Bass") : "Track " + juce::String (i + 1));
        EXPECT_EQ (clear[(size_t) i].enabled, i == 0 || i == 2) << i;
    }

    // The echo-send track is labelled and ticked, and while it is set no other can be chosen.
    ASSERT_TRUE (mc.engine.setEchoSendTrack (2, true));
    session = entries (mc.getMenuForIndex (1, "Session"));
    const auto echo = entryNamed (session, "Space Echo Track").subMenu;
    ASSERT_EQ (echo.size(), 8u);
    for (int i = 0; i < 8; ++i)
    {
        EXPECT_EQ (echo[(size_t) i].id, 200 + i);
        EXPECT_EQ (echo[(size_t) i].text, i == 2 ? juce::String ("Bass (Echo Send)") : "Track " + juce::String (i + 1));
        EXPECT_EQ (echo[(size_t) i].ticked, i == 2);
        EXPECT_FALSE (echo[(size_t) i].enabled) << i;
    }
    EXPECT_TRUE (entryNamed (session, "Remove Space Echo").enabled);
    EXPECT_TRUE (entryNamed (session, "Print Space Echo").enabled);
    ASSERT_TRUE (mc.engine.setEchoSendTrack (2, false));
    session = entries (mc.getMenuForIndex (1, {}));
    for (auto& e : entryNamed (session, "Space Echo Track").subMenu)
        EXPECT_TRUE (e.enabled) << e.text;

    // Without a project: no import, no echo commands; the rest stays.
    closeProject();
    const auto fileClosed = entries (mc.getMenuForIndex (0, {}));
    for (auto& e : fileClosed)
        EXPECT_EQ (e.enabled, e.id != 5) << e.text;
    session = entries (mc.getMenuForIndex (1, {}));
    EXPECT_TRUE (entryNamed (session, "Bounce...").enabled);
    EXPECT_TRUE (entryNamed (session, "Merge...").enabled);
    EXPECT_FALSE (entryNamed (session, "Space Echo Track").enabled);
    for (auto& e : entryNamed (session, "Space Echo Track").subMenu)
        EXPECT_FALSE (e.enabled) << e.text;
    EXPECT_FALSE (entryNamed (session, "Remove Space Echo").enabled);
    EXPECT_FALSE (entryNamed (session, "Print Space Echo").enabled);
}

// A long track name is shortened in the menus (and the Clear Track question) as the strips
// shorten it: a 255-letter name made the Clear Track sub-menu wider than the whole console.
TEST_F (MainCommandsTest, MenusShortenLongTrackNames)
{
    auto& mc = makeMain();
    const auto longName = juce::String::repeatedString ("W", 255);
    mc.engine.tracks[1]->name = longName;
    projectTake (1);
    ASSERT_TRUE (mc.engine.setEchoSendTrack (1, true));

    const auto widthOf = [&mc] (const juce::String& text) {
        int width = 0, height = 0;
        mc.lookAndFeel.getIdealPopupMenuItemSize (text, false, -1, width, height);
        return width;
    };
    const auto ellipsis = juce::String::charToString ((juce::juce_wchar) 0x2026);

    const auto session = entries (mc.getMenuForIndex (1, "Session"));
    for (const auto* menu : { "Clear Track", "Space Echo Track" })
    {
        SCOPED_TRACE (menu);
        const auto items = entryNamed (session, menu).subMenu;
        ASSERT_EQ (items.size(), 8u);
        for (const auto& item : items)
            EXPECT_LE (widthOf (item.text), 400) << item.text;
        const auto& shortened = items[1].text;
        EXPECT_TRUE (shortened.startsWith ("WWWW"));
        EXPECT_TRUE (shortened.contains (ellipsis));
        EXPECT_EQ (items[0].text, "Track 1"); // short labels stay whole
    }
    EXPECT_TRUE (entryNamed (session, "Space Echo Track").subMenu[1].text.endsWith (ellipsis + " (Echo Send)"));

    mc.askClearTrack (1);
    ASSERT_EQ (boxes.size(), 1u);
    EXPECT_TRUE (boxes[0].options.getTitle().endsWith (ellipsis + "?"));
    EXPECT_LE (boxes[0].options.getTitle().length(), 40);
    boxes.clear();
}

TEST_F (MainCommandsTest, PunchKeyWalksThroughItsThreeStates)
{
    auto& mc = makeMain();
    auto& e = mc.engine;
    const auto sampleAt = [&] (double t) { return (juce::int64) (t * e.sampleRate); };

    setPlayhead (12.0);
    EXPECT_TRUE (press ('P'));
    EXPECT_EQ (e.punchInSeconds, 12.0);
    EXPECT_EQ (e.punchInSample.load(), sampleAt (12.0));
    EXPECT_EQ (e.punchOutSeconds, -1.0);
    EXPECT_EQ (e.punchOutSample.load(), -1);
    EXPECT_EQ (e.bookmarkSeconds, 7.0);

    setPlayhead (20.0);
    press ('P');
    EXPECT_EQ (e.punchInSeconds, 12.0);
    EXPECT_EQ (e.punchOutSeconds, 20.0);
    EXPECT_EQ (e.punchOutSample.load(), sampleAt (20.0));
    EXPECT_EQ (e.bookmarkSeconds, 7.0);

    press ('P');
    EXPECT_EQ (e.punchInSeconds, -1.0);
    EXPECT_EQ (e.punchOutSeconds, -1.0);
    EXPECT_EQ (e.punchInSample.load(), -1);
    EXPECT_EQ (e.punchOutSample.load(), -1);
    EXPECT_EQ (e.bookmarkSeconds, -1.0);

    setPlayhead (3.0);
    press ('P', juce::ModifierKeys::shiftModifier); // any modifier
    EXPECT_EQ (e.punchInSeconds, 3.0);
    EXPECT_EQ (e.bookmarkSeconds, 0.0);

    // With only an in point, P before it moves it and its pre-roll.
    e.punchInSeconds = 12.0;
    e.punchInSample = sampleAt (12.0);
    setPlayhead (9.0);
    press ('P');
    EXPECT_EQ (e.punchInSeconds, 9.0);
    EXPECT_EQ (e.punchInSample.load(), sampleAt (9.0));
    EXPECT_EQ (e.bookmarkSeconds, 4.0);
    EXPECT_EQ (e.punchOutSeconds, -1.0);

    // P on the in point itself, where moving it would change nothing, clears it: P at one
    // playhead goes in, clear, in.
    press ('P');
    EXPECT_EQ (e.punchInSeconds, -1.0);
    EXPECT_EQ (e.punchInSample.load(), -1);
    EXPECT_EQ (e.punchOutSeconds, -1.0);
    EXPECT_EQ (e.bookmarkSeconds, -1.0);
    press ('P');
    EXPECT_EQ (e.punchInSeconds, 9.0);
    EXPECT_EQ (e.bookmarkSeconds, 4.0);
}

TEST_F (MainCommandsTest, BookmarkAndScrubKeys)
{
    auto& mc = makeMain();
    auto& e = mc.engine;

    struct Case
    {
        double bookmark, playhead, expected;
    };
    for (const auto& c : { Case { 30.04, 30.0, -1.0 }, Case { 30.10, 30.0, 30.0 }, Case { -1.0, 30.0, 30.0 },
                           Case { 29.97, 30.0, -1.0 } })
    {
        e.bookmarkSeconds = c.bookmark;
        setPlayhead (c.playhead);
        EXPECT_TRUE (press ('B'));
        EXPECT_NEAR (e.bookmarkSeconds, c.expected, 1e-9) << "bookmark " << c.bookmark;
    }

    setPlayhead (0.5);
    EXPECT_TRUE (press (juce::KeyPress::leftKey));
    EXPECT_EQ (playhead(), 0.0);
    setPlayhead (10.0);
    press (juce::KeyPress::rightKey, juce::ModifierKeys::shiftModifier);
    EXPECT_NEAR (playhead(), 10.1, 1e-4);
    press (juce::KeyPress::leftKey, juce::ModifierKeys::commandModifier);
    EXPECT_NEAR (playhead(), 9.1, 1e-4);
    press (juce::KeyPress::rightKey);
    EXPECT_NEAR (playhead(), 10.1, 1e-4);

    // Return: back to zero, then to the bookmark.
    e.bookmarkSeconds = 7.0;
    EXPECT_TRUE (press (juce::KeyPress::returnKey));
    EXPECT_NEAR (playhead(), 7.0, 1e-4);
    EXPECT_TRUE (mc.transportBar.rtzButton.getToggleState());
    e.bookmarkSeconds = -1.0;
    setPlayhead (4.0);
    press (juce::KeyPress::returnKey);
    EXPECT_EQ (playhead(), 0.0);

    // Return and Space with Shift are not commands.
    setPlayhead (4.0);
    EXPECT_FALSE (press (juce::KeyPress::returnKey, juce::ModifierKeys::shiftModifier));
    EXPECT_FALSE (press (juce::KeyPress::spaceKey, juce::ModifierKeys::shiftModifier));
    EXPECT_NEAR (playhead(), 4.0, 1e-4);
    EXPECT_FALSE (e.playing.load());
}

TEST_F (MainCommandsTest, SelectionMuteSoloWowAndClickKeys)
{
    auto& mc = makeMain();
    auto& tracks = mc.engine.tracks;

    // Digits toggle the selection like a click on the strip; 9 and 0 are not commands.
    EXPECT_TRUE (press ('1')); // deselects the start-up selection
    EXPECT_TRUE (mc.selectedTracks.empty());
    EXPECT_EQ (mc.focusedTrack, -1);
    press ('3');
    press ('6', juce::ModifierKeys::altModifier);
    EXPECT_EQ (mc.selectedTracks, std::set<int> ({ 2, 5 }));
    EXPECT_EQ (mc.focusedTrack, 5);
    EXPECT_TRUE (mc.strips[2]->selected);
    EXPECT_TRUE (mc.strips[5]->selected);
    EXPECT_FALSE (press ('9'));
    EXPECT_FALSE (press ('0'));
    EXPECT_EQ (mc.selectedTracks, std::set<int> ({ 2, 5 }));

    // The lowest selected track decides the new state for the whole selection.
    tracks[2]->muted = true;
    EXPECT_TRUE (press ('M'));
    EXPECT_FALSE (tracks[2]->muted);
    EXPECT_FALSE (tracks[5]->muted);
    press ('m');
    EXPECT_TRUE (tracks[2]->muted);
    EXPECT_TRUE (tracks[5]->muted);
    EXPECT_TRUE (mc.strips[5]->muteButton.getToggleState());
    EXPECT_FALSE (tracks[0]->muted);

    // Shift+S is the solo command, not the save command.
    const auto projectFile = mc.engine.project.projectDir.getChildFile ("project.json");
    ASSERT_TRUE (projectFile.deleteFile());
    EXPECT_TRUE (press ('S', juce::ModifierKeys::shiftModifier));
    EXPECT_TRUE (tracks[2]->soloed);
    EXPECT_TRUE (tracks[5]->soloed);
    EXPECT_TRUE (mc.strips[2]->soloButton.getToggleState());
    EXPECT_FALSE (projectFile.exists());

    // Without a selection M and S clear every track.
    tracks[7]->muted = true;
    tracks[0]->soloed = true;
    press ('3');
    press ('6');
    ASSERT_TRUE (mc.selectedTracks.empty());
    press ('M');
    press ('S');
    for (int i = 0; i < 8; ++i)
    {
        EXPECT_FALSE (tracks[(size_t) i]->muted) << i;
        EXPECT_FALSE (tracks[(size_t) i]->soloed) << i;
        EXPECT_FALSE (mc.strips[(size_t) i]->muteButton.getToggleState()) << i;
    }

    // Shift+W sets every track's wow to the opposite of track 1's; W alone is not a command.
    tracks[3]->wowEnabled = true;
    EXPECT_FALSE (press ('W'));
    EXPECT_TRUE (press ('W', juce::ModifierKeys::shiftModifier));
    for (auto& t : tracks)
        EXPECT_TRUE (t->wowEnabled);
    press ('W', juce::ModifierKeys::shiftModifier | juce::ModifierKeys::commandModifier);
    for (auto& t : tracks)
        EXPECT_FALSE (t->wowEnabled);

    // C and Cmd+C both switch the click.
    EXPECT_TRUE (press ('C'));
    EXPECT_TRUE (mc.engine.clickEnabled);
    press ('C', juce::ModifierKeys::commandModifier);
    EXPECT_FALSE (mc.engine.clickEnabled);
}

TEST_F (MainCommandsTest, RecordKeyWithCommandActsAsRecord)
{
    auto& mc = makeMain();
    auto& d = openVirtualDevice();
    mc.engine.setTrackArmed (1, true);

    EXPECT_TRUE (press ('R', juce::ModifierKeys::commandModifier));
    EXPECT_TRUE (mc.engine.recording);
    EXPECT_TRUE (mc.engine.playing.load());
    run (d, 4800);
    press ('r');
    EXPECT_FALSE (mc.engine.recording);
    ASSERT_NE (mc.engine.tracks[1]->takes[0], nullptr);
    EXPECT_TRUE (press (juce::KeyPress::spaceKey));
    run (d, 512);
    EXPECT_FALSE (mc.engine.playing.load());
}

// Without a running device nothing would ever be recorded: a record start is refused with a
// message that says so and points to Audio Settings, "REC" stays dark and nothing plays.
TEST_F (MainCommandsTest, RecordWithoutARunningDeviceIsRefusedAndPointsToAudioSettings)
{
    auto& mc = makeMain();
    auto& engine = mc.engine;
    engine.deviceManager.closeAudioDevice();
    ASSERT_FALSE (engine.isDeviceRunning());
    engine.setTrackArmed (1, true);
    const juce::String noDevice =
        "No audio device is running, so nothing can be recorded.\nChoose one in File > Audio Settings...";

    EXPECT_TRUE (press ('R'));
    ASSERT_EQ (boxes.size(), 1u);
    EXPECT_EQ (boxes[0].options.getIconType(), juce::MessageBoxIconType::WarningIcon);
    expectBox ("Record", noDevice);
    EXPECT_FALSE (mc.transportBar.recButton.getToggleState());
    EXPECT_FALSE (engine.recording);
    EXPECT_FALSE (engine.playing.load());

    // "Create & Record" makes the project, then says why it does not record.
    mc.createAndRecordNamed ("Fresh");
    expectBox ("Record", noDevice);
    EXPECT_EQ (engine.project.projectName, "Fresh");
    EXPECT_FALSE (engine.recording);
    EXPECT_FALSE (engine.playing.load());
    EXPECT_FALSE (mc.transportBar.recButton.getToggleState());
    EXPECT_TRUE (engine.project.takesDir (1).findChildFiles (juce::File::findFiles, false).isEmpty());

    // Without a project as well, the missing device is what is said: no name is asked for.
    closeProject();
    press ('R');
    expectBox ("Record", noDevice);
    EXPECT_FALSE (engine.playing.load());
}

// The master REC starts a recording of the master output: without a running device it is refused
// with the record start's own box, before any file is chosen.
TEST_F (MainCommandsTest, MasterRecWithoutARunningDeviceIsRefusedLikeARecordStart)
{
    auto& mc = makeMain();
    mc.engine.deviceManager.closeAudioDevice();
    ASSERT_FALSE (mc.engine.isDeviceRunning());

    mc.masterStrip.recButton.onClick();
    expectBox ("Record", "No audio device is running, so nothing can be recorded.\nChoose one in File > Audio Settings...");
    EXPECT_EQ (mc.masterStrip.captureChooser, nullptr);
    EXPECT_FALSE (mc.engine.captureActive.load());
    EXPECT_FALSE (mc.masterStrip.recButton.getToggleState());
}

TEST_F (MainCommandsTest, CommandSFlashesFileOnlyWhenTheSaveSucceeds)
{
    auto& mc = makeMain();
    const auto projectFile = mc.engine.project.projectDir.getChildFile ("project.json");
    ASSERT_TRUE (projectFile.deleteFile());

    const auto pressed = juce::Time::getMillisecondCounterHiRes();
    EXPECT_TRUE (press ('s', juce::ModifierKeys::commandModifier));
    EXPECT_TRUE (projectFile.existsAsFile());
    EXPECT_EQ (mc.lookAndFeel.flashMenuIndex, 0);
    EXPECT_TRUE (boxes.empty());
    // A second press within the flash: the first reset still ends it 150 ms after the first press.
    UiTestKit::pumpFor (std::chrono::milliseconds (60));
    press ('S', juce::ModifierKeys::commandModifier);
    ASSERT_TRUE (UiTestKit::pumpUntil ([&] { return mc.lookAndFeel.flashMenuIndex == -1; }));
    const auto lit = juce::Time::getMillisecondCounterHiRes() - pressed;
    EXPECT_GE (lit, 150.0);

    // A failed save is reported as "Save Project" reports it, and nothing flashes.
    const auto dir = mc.engine.project.projectDir;
    mc.engine.project.projectDir = home.getChildFile ("gone/away");
    press ('S', juce::ModifierKeys::commandModifier);
    EXPECT_EQ (mc.lookAndFeel.flashMenuIndex, -1);
    expectBox ("Save Failed", "Could not write project.json.");
    EXPECT_EQ (boxes.size(), 0u);

    closeProject();
    press ('S', juce::ModifierKeys::commandModifier);
    EXPECT_EQ (mc.lookAndFeel.flashMenuIndex, -1);
    expectBox ("Save", "No project open. Create one first.");
    mc.engine.project.projectDir = dir;

    // Ctrl+Shift+S is not the save command.
    ASSERT_TRUE (projectFile.deleteFile());
    press ('S', juce::ModifierKeys::commandModifier | juce::ModifierKeys::shiftModifier);
    EXPECT_FALSE (projectFile.exists());

    // The flash reset coming due after the component has gone touches nothing.
    press ('S', juce::ModifierKeys::commandModifier);
    main.reset();
    UiTestKit::pumpFor (std::chrono::milliseconds (250));
}

TEST_F (MainCommandsTest, ClearTrackDeletesOnlyTheTakeItAskedAbout)
{
    auto& mc = makeMain();
    auto& track = *mc.engine.tracks[1];
    const auto first = projectTake (1);
    const auto second = projectTake (1);
    ASSERT_EQ (track.activeTake.load(), 1);

    // "Cancel" changes nothing.
    mc.menuItemSelected (21, 1);
    ASSERT_EQ (boxes.size(), 1u);
    EXPECT_EQ (boxes[0].options.getIconType(), juce::MessageBoxIconType::NoIcon);
    EXPECT_EQ (boxes[0].options.getButtonText (0), "Confirm");
    EXPECT_EQ (boxes[0].options.getButtonText (1), "Cancel");
    expectBox ("Clear Track 2?", "", 0);
    EXPECT_TRUE (second.existsAsFile());
    EXPECT_EQ (track.activeTake.load(), 1);

    // The active take changed while the box was open: nothing is deleted, the project is saved.
    mc.menuItemSelected (21, 1);
    track.activeTake = 0;
    const auto projectFile = mc.engine.project.projectDir.getChildFile ("project.json");
    ASSERT_TRUE (projectFile.deleteFile());
    expectBox ("Clear Track 2?", "", 1);
    EXPECT_TRUE (first.existsAsFile());
    EXPECT_TRUE (second.existsAsFile());
    EXPECT_NE (track.takes[1], nullptr);
    EXPECT_TRUE (projectFile.existsAsFile());

    // Confirmed with the take unchanged: that take and its file go, the other stays.
    track.name = "Keys";
    mc.menuItemSelected (21, 1);
    expectBox ("Clear Keys?", "", 1);
    EXPECT_FALSE (first.exists());
    EXPECT_EQ (track.takes[0], nullptr);
    EXPECT_EQ (track.activeTake.load(), -1);
    EXPECT_TRUE (second.existsAsFile());
    EXPECT_EQ (savedProject()["tracks"][1]["takes"][0].toString(), "");
    EXPECT_EQ (savedProject()["tracks"][1]["takes"][1].toString(), "takes/track1/take_2.wav");

    // An answer that comes after the component has gone touches nothing.
    mc.menuItemSelected (21, 1);
    ASSERT_EQ (boxes.size(), 1u);
    auto late = boxes[0].answer;
    main.reset();
    late (1);
}

TEST_F (MainCommandsTest, NewProjectSavesTheOpenOneFirstAsksBeforeReplacingAndRemembersIt)
{
    auto& mc = makeMain();
    auto& engine = mc.engine;
    const auto oldFile = engine.project.projectDir.getChildFile ("project.json");
    engine.tracks[4]->gain = 0.5f; // not saved yet
    mc.setFocusedTrack (3);

    mc.createProjectNamed ("Second");
    EXPECT_TRUE (boxes.empty());
    EXPECT_EQ (engine.project.projectName, "Second");
    const auto secondFile = dataFolder().getChildFile ("Second/project.json");
    EXPECT_EQ (engine.project.projectDir, secondFile.getParentDirectory());
    EXPECT_NEAR ((double) juce::JSON::parse (oldFile)["tracks"][4]["gain"], 0.5, 1e-6);
    EXPECT_EQ (dataFolder().getChildFile (".last_project").loadFileAsString(), secondFile.getFullPathName());
    EXPECT_EQ (mc.selectedTracks, std::set<int> ({ 0 }));
    EXPECT_EQ (engine.tracks[4]->gain.load(), 1.0f);

    // An empty name does nothing.
    mc.createProjectNamed ({});
    EXPECT_TRUE (boxes.empty());
    EXPECT_EQ (engine.project.projectName, "Second");

    // A name that is taken: "Cancel" keeps the open project, "Overwrite" replaces the other.
    ASSERT_TRUE (engine.newProject ("Third"));
    engine.tracks[1]->gain = 0.25f;
    mc.createProjectNamed ("Second");
    ASSERT_EQ (boxes.size(), 1u);
    EXPECT_EQ (boxes[0].options.getIconType(), juce::MessageBoxIconType::WarningIcon);
    EXPECT_EQ (boxes[0].options.getButtonText (0), "Overwrite");
    expectBox ("Project Already Exists", "\"Second\" already exists. Overwrite it?", 0);
    EXPECT_EQ (engine.project.projectName, "Third");

    mc.createProjectNamed ("Second");
    expectBox ("Project Already Exists", "\"Second\" already exists. Overwrite it?", 1);
    EXPECT_EQ (engine.project.projectName, "Second");
    EXPECT_NEAR ((double) juce::JSON::parse (dataFolder().getChildFile ("Third/project.json"))["tracks"][1]["gain"],
                 0.25, 1e-6);
}

// A name typed while a new prompt's field does not have the keyboard yet (the window system still
// bringing the prompt up) reaches the field all the same and replaces the offered name, whether
// the keys come to the prompt or to the console behind it.
TEST_F (MainCommandsTest, NamePromptsTakeKeysTypedBeforeTheirFieldHasTheFocus)
{
    auto& mc = makeMain();
    mc.addToDesktop (0);
    for (const bool toConsole : { false, true })
    {
        SCOPED_TRACE (toConsole ? "keys to the console" : "keys to the prompt");
        mc.handleNewProject();
        auto* prompt = dynamic_cast<juce::AlertWindow*> (juce::Component::getCurrentlyModalComponent());
        ASSERT_NE (prompt, nullptr);
        juce::Component::unfocusAllComponents();

        auto* peer = toConsole ? mc.getPeer() : prompt->getPeer();
        ASSERT_NE (peer, nullptr);
        peer->handleKeyPress (juce::KeyPress ('N', juce::ModifierKeys::shiftModifier, 'N'));
        for (const char c : juce::String ("ight"))
            peer->handleKeyPress (juce::KeyPress (c, {}, (juce::juce_wchar) c));
        EXPECT_EQ (prompt->getTextEditorContents ("name"), juce::String ("Night"));

        prompt->exitModalState (0);
        ASSERT_TRUE (UiTestKit::pumpUntil ([] { return juce::Component::getCurrentlyModalComponent() == nullptr; }));
    }
    mc.removeFromDesktop();
}

// Return (the keypad's Enter arrives as Return) confirms a name prompt from its field; after Tab the
// keys go to the focused button: a letter is not typed over the name, Space and Return press the
// button.
TEST_F (MainCommandsTest, NamePromptsConfirmWithReturnAndKeepTheNameAfterTab)
{
    auto& mc = makeMain();
    mc.addToDesktop (0);
    struct Case
    {
        const char* typed;
        std::vector<juce::KeyPress> then;
        const char* created; // nullptr: the prompt was cancelled
    };
    const juce::KeyPress tab (juce::KeyPress::tabKey), enter (juce::KeyPress::returnKey),
        space (juce::KeyPress::spaceKey, {}, ' '), x ('x', {}, 'x');
    const Case cases[] = {
        { "Alpha", { enter }, "Alpha" },
        { "My Song", { tab, x, space }, "My Song" },
        { "Second Song", { tab, x, enter }, "Second Song" },
        { "Dropped", { tab, tab, x, space }, nullptr },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.typed);
        const auto before = mc.engine.project.projectName;
        mc.handleNewProject();
        auto* prompt = dynamic_cast<juce::AlertWindow*> (juce::Component::getCurrentlyModalComponent());
        ASSERT_NE (prompt, nullptr);
        auto* peer = prompt->getPeer();
        ASSERT_NE (peer, nullptr);
        for (const char ch : juce::String (c.typed))
            peer->handleKeyPress (juce::KeyPress (ch, {}, (juce::juce_wchar) ch));
        for (const auto& key : c.then)
            peer->handleKeyPress (key);

        const auto closed = [] { return juce::Component::getCurrentlyModalComponent() == nullptr; };
        if (! UiTestKit::pumpUntil (closed, std::chrono::seconds (2)))
        {
            ADD_FAILURE() << "the prompt stayed open, holding \"" << prompt->getTextEditorContents ("name") << "\"";
            prompt->exitModalState (0);
            ASSERT_TRUE (UiTestKit::pumpUntil (closed));
        }
        EXPECT_EQ (mc.engine.project.projectName, c.created != nullptr ? juce::String (c.created) : before);
        for (const auto& b : boxes)
            ADD_FAILURE() << b.options.getTitle() << ": " << b.options.getMessage();
        boxes.clear();
    }
    mc.removeFromDesktop();
}

TEST_F (MainCommandsTest, ProjectNamesThatLeaveTheDataFolderAreRefused)
{
    auto& mc = makeMain();
    const auto openDir = mc.engine.project.projectDir;
    const auto entriesBefore = home.findChildFiles (juce::File::findFilesAndDirectories, true).size();

    for (const juce::String name : { "..", ".", "a/b", "../escape", "a\\b", "   ", "tab\there" })
    {
        SCOPED_TRACE (name);
        mc.createProjectNamed (name);
        ASSERT_EQ (boxes.size(), 1u);
        EXPECT_EQ (boxes[0].options.getTitle(), "New Project");
        EXPECT_EQ (boxes[0].options.getIconType(), juce::MessageBoxIconType::WarningIcon);
        EXPECT_TRUE (boxes[0].options.getMessage().isNotEmpty());
        EXPECT_EQ (boxes[0].options.getMessage(), MainComponent::projectNameProblem (name));
        boxes.clear();

        mc.createAndRecordNamed (name);
        ASSERT_EQ (boxes.size(), 1u);
        EXPECT_EQ (boxes[0].options.getTitle(), "No Project Open");
        boxes.clear();
        EXPECT_EQ (mc.engine.project.projectDir, openDir);
        EXPECT_FALSE (mc.engine.recording);
    }
    EXPECT_EQ (home.findChildFiles (juce::File::findFilesAndDirectories, true).size(), entriesBefore);

    for (const juce::String name : { "Night Drive", "...", "über", " lead" })
        EXPECT_EQ (MainComponent::projectNameProblem (name), "") << name;
    EXPECT_EQ (MainComponent::defaultProjectName (juce::Time (2025, 2, 3, 9, 5)), "2025-03-03 0905");
}

// "~" at the start of a name is part of the name: the project, its takes, its imports and its
// bounces stay in the data folder (the framework would read "~" as the home folder, and "~name"
// as that user's home or, for no such user, as a path relative to the working folder).
TEST_F (MainCommandsTest, NamesStartingWithATildeStayInTheirFolders)
{
    auto& mc = makeMain();
    auto& engine = mc.engine;
    auto& d = openVirtualDevice();
    const ScratchWorkingFolder cwd (home.getChildFile ("cwd"));
    const auto source = juce::File (home.getFullPathName() + "/Music/~draft.wav");
    ASSERT_TRUE (source.getParentDirectory().createDirectory().wasOk());
    ASSERT_TRUE (TestKit::writeWav (source, { TestKit::sine (400, 440.0, 48000.0) }, 48000.0));
    const auto homeBefore = entryNames (home);
    const auto inData = [this] (const juce::String& name) { return juce::File (dataFolder().getFullPathName() + "/" + name); };

    mc.createProjectNamed ("~");
    EXPECT_TRUE (boxes.empty());
    const auto tilde = inData ("~");
    ASSERT_EQ (engine.project.projectDir, tilde);
    EXPECT_TRUE (tilde.getChildFile ("project.json").existsAsFile());
    EXPECT_TRUE (tilde.getChildFile ("takes/track7").isDirectory());
    EXPECT_EQ (dataFolder().getChildFile (".last_project").loadFileAsString(),
               tilde.getChildFile ("project.json").getFullPathName());
    EXPECT_EQ (BounceDialog::defaultOutputFile (engine).getParentDirectory(), tilde.getChildFile ("bounces"));

    // Asked again, the same folder is found: the overwrite question comes.
    mc.createProjectNamed ("~");
    expectBox ("Project Already Exists", "\"~\" already exists. Overwrite it?", 0);

    // An imported "~draft.wav" is copied into the take folder, the second time under a bracketed
    // name, and the project names it by its place there.
    mc.importAudioFile (source, 2);
    mc.importAudioFile (source, 2);
    EXPECT_TRUE (boxes.empty());
    const auto takes = engine.project.takesDir (2);
    EXPECT_EQ (entryNames (takes), (std::set<juce::String> { "~draft.wav", "~draft(2).wav" }));
    ASSERT_NE (engine.tracks[2]->takes[0], nullptr);
    EXPECT_EQ (engine.tracks[2]->takes[0]->file, juce::File (takes.getFullPathName() + "/~draft(2).wav"));
    ASSERT_TRUE (engine.saveProject());
    EXPECT_EQ (savedProject()["tracks"][2]["takes"][0].toString(), "takes/track2/~draft(2).wav");

    // Create & Record takes the same road, and records into the new project.
    engine.setTrackArmed (1, true);
    mc.createAndRecordNamed ("~rec");
    EXPECT_TRUE (boxes.empty());
    ASSERT_EQ (engine.project.projectDir, inData ("~rec"));
    EXPECT_TRUE (engine.recording);
    run (d, 4800);
    press (juce::KeyPress::spaceKey);
    run (d, 512);
    ASSERT_NE (engine.tracks[1]->takes[0], nullptr);
    EXPECT_EQ (engine.tracks[1]->takes[0]->file.getParentDirectory(), engine.project.takesDir (1));

    EXPECT_EQ (entryNames (home), homeBefore);
    EXPECT_TRUE (entryNames (cwd.scratch).empty());
}

// A project that can't be created leaves the open one as it was, in the engine and on the
// console, so that its next save writes its own settings; a name too long for a folder is refused
// with the reason.
TEST_F (MainCommandsTest, ANewProjectThatCannotBeCreatedLeavesTheOpenOneAsItWas)
{
    auto& mc = makeMain();
    auto& engine = mc.engine;
    const auto openDir = engine.project.projectDir;
    engine.masterGain = 0.25f;
    mc.masterStrip.syncFromEngine();
    const auto faderShown = mc.masterStrip.fader.getValue();
    engine.clickBpm = 90.0f;
    mc.focusedTrack = 2;
    mc.handleSetEchoSend();
    ASSERT_EQ (engine.echoSendTrack.load(), 2);

    const auto unchanged = [&] {
        EXPECT_EQ (engine.project.projectDir, openDir);
        EXPECT_EQ (engine.masterGain.load(), 0.25f);
        EXPECT_EQ (engine.clickBpm.load(), 90.0f);
        EXPECT_EQ (engine.echoSendTrack.load(), 2);
        EXPECT_TRUE (engine.tracks[2]->isEchoSend.load());
        EXPECT_EQ (mc.masterStrip.fader.getValue(), faderShown);
        EXPECT_FALSE (engine.recording);
    };

    // Each message says what stood in the way: a file of the project's name, a folder that can't
    // be written in, a folder where the project file would go.
    const auto data = dataFolder();
    const auto couldNot = [&data] (const juce::String& name) {
        return "Could not create the project \"" + name + "\" in " + data.getFullPathName() + ": ";
    };
    ASSERT_TRUE (data.getChildFile ("Blocked").replaceWithText ("a file where the folder would go"));
    const auto blocked = couldNot ("Blocked") + data.getChildFile ("Blocked").getFullPathName().quoted()
                         + " is a file, not a folder.";
    mc.createProjectNamed ("Blocked");
    expectBox ("New Project", blocked);
    unchanged();
    mc.createAndRecordNamed ("Blocked");
    expectBox ("No Project Open", blocked);
    unchanged();

    ASSERT_TRUE (data.setReadOnly (true));
    if (! data.hasWriteAccess()) // privileged users write into read-only folders
    {
        mc.createProjectNamed ("Locked");
        expectBox ("New Project", couldNot ("Locked") + "the folder "
                                      + data.getChildFile ("Locked").getFullPathName().quoted()
                                      + " could not be made: Permission denied.");
        unchanged();
    }
    ASSERT_TRUE (data.setReadOnly (false));

    ASSERT_TRUE (data.getChildFile ("Odd/project.json").createDirectory().wasOk());
    mc.createProjectNamed ("Odd");
    expectBox ("New Project", couldNot ("Odd") + data.getChildFile ("Odd/project.json.tmp").getFullPathName().quoted()
                                  + " could not be renamed to \"project.json\": Is a directory.");
    unchanged();

    const auto longName = juce::String::repeatedString ("n", 300);
    EXPECT_EQ (MainComponent::projectNameProblem (longName),
               "A project name is too long: it names a folder, and a folder name holds at most 255 bytes "
               "(this one needs 300).");
    EXPECT_EQ (MainComponent::projectNameProblem (juce::String::repeatedString ("n", 255)), "");
    EXPECT_NE (MainComponent::projectNameProblem (juce::String::repeatedString (juce::CharPointer_UTF8 ("\xc3\xbc"), 128)),
               ""); // 256 bytes
    mc.createProjectNamed (longName);
    expectBox ("New Project", MainComponent::projectNameProblem (longName));
    unchanged();

    ASSERT_TRUE (engine.saveProject());
    const auto saved = savedProject();
    EXPECT_EQ ((float) (double) saved["masterGain"], 0.25f);
    EXPECT_EQ ((float) (double) saved["clickBpm"], 90.0f);
    EXPECT_TRUE ((bool) saved["tracks"][2]["isEchoSend"]);
}

TEST_F (MainCommandsTest, OpenProjectSavesTheOldOneFirstAndAsksWhenItCannot)
{
    auto& mc = makeMain();
    auto& engine = mc.engine;
    const auto firstFile = engine.project.projectDir.getChildFile ("project.json");

    // A project anywhere on disk.
    ASSERT_TRUE (engine.newProject ("Elsewhere"));
    const auto elsewhere = home.getChildFile ("Music/Elsewhere");
    ASSERT_TRUE (elsewhere.getParentDirectory().createDirectory().wasOk());
    ASSERT_TRUE (engine.project.projectDir.moveFileTo (elsewhere));
    ASSERT_TRUE (engine.loadProject (firstFile));

    mc.openProjectFolder (home.getChildFile ("Music"));
    expectBox ("Open Project", "No project.json found in that folder.");
    EXPECT_EQ (engine.project.projectDir, firstFile.getParentDirectory());

    engine.tracks[6]->pan = -0.5f;
    mc.setFocusedTrack (5);
    mc.openProjectFolder (elsewhere);
    EXPECT_TRUE (boxes.empty());
    EXPECT_EQ (engine.project.projectDir, elsewhere);
    EXPECT_NEAR ((double) juce::JSON::parse (firstFile)["tracks"][6]["pan"], -0.5, 1e-6);
    EXPECT_EQ (dataFolder().getChildFile (".last_project").loadFileAsString(),
               elsewhere.getChildFile ("project.json").getFullPathName());
    EXPECT_EQ (mc.selectedTracks, std::set<int> ({ 0 }));

    // The open project can't be saved (its folder went away): the user is asked first.
    ASSERT_TRUE (elsewhere.deleteRecursively());
    mc.openProjectFolder (firstFile.getParentDirectory());
    ASSERT_EQ (boxes.size(), 1u);
    EXPECT_EQ (boxes[0].options.getButtonText (0), "Continue");
    expectBox ("Save Failed",
               "Could not write project.json of the open project.\nOpen Project anyway? Changes since its last "
               "save will be lost.",
               0);
    EXPECT_EQ (engine.project.projectDir, elsewhere);
    mc.openProjectFolder (firstFile.getParentDirectory());
    ASSERT_EQ (boxes.size(), 1u);
    boxes.back().answer (1);
    boxes.clear();
    EXPECT_EQ (engine.project.projectDir, firstFile.getParentDirectory());
}

TEST_F (MainCommandsTest, CreateAndRecordKeepsTheArmsAsksBeforeReplacingAndRemembersTheProject)
{
    auto& mc = makeMain();
    auto& engine = mc.engine;
    auto& d = openVirtualDevice();
    ASSERT_TRUE (engine.newProject ("Taken"));
    closeProject();
    engine.setTrackArmed (2, true);
    engine.setTrackArmed (5, true);

    // The record key finds no project: the transport bar hands over to the record-refused road.
    EXPECT_FALSE (engine.setRecording (true));
    mc.createAndRecordNamed ("Taken");
    expectBox ("Project Already Exists", "\"Taken\" already exists. Overwrite it?", 0);
    EXPECT_EQ (engine.project.projectDir, juce::File());
    EXPECT_FALSE (engine.recording);

    mc.createAndRecordNamed ("Fresh Take");
    EXPECT_TRUE (boxes.empty());
    const auto file = dataFolder().getChildFile ("Fresh Take/project.json");
    EXPECT_EQ (engine.project.projectDir, file.getParentDirectory());
    EXPECT_EQ (dataFolder().getChildFile (".last_project").loadFileAsString(), file.getFullPathName());
    EXPECT_TRUE (engine.recording);
    EXPECT_TRUE (engine.playing.load());
    EXPECT_TRUE (mc.transportBar.recButton.getToggleState());
    for (int i = 0; i < 8; ++i)
    {
        EXPECT_EQ (engine.tracks[(size_t) i]->armed.load(), i == 2 || i == 5) << i;
        EXPECT_EQ (mc.strips[(size_t) i]->armButton.getToggleState(), i == 2 || i == 5) << i;
    }

    run (d, 9600);
    press (juce::KeyPress::spaceKey);
    run (d, 512);
    for (int i : { 2, 5 })
    {
        ASSERT_NE (engine.tracks[(size_t) i]->takes[0], nullptr) << i;
        EXPECT_GE (TestKit::readWav (engine.tracks[(size_t) i]->takes[0]->file).numSamples(), 9000);
    }
    EXPECT_EQ (engine.tracks[0]->takes[0], nullptr);
}

TEST_F (MainCommandsTest, ImportTwiceKeepsBothCopiesAndSlotZeroHoldsTheSecond)
{
    auto& mc = makeMain();
    auto& track = *mc.engine.tracks[3];
    const auto earlier = projectTake (3);
    const auto source = home.getChildFile ("Music/clip.aiff");
    ASSERT_TRUE (source.getParentDirectory().createDirectory().wasOk());
    {
        // An AIFF file at the engine's rate: the import keeps its format.
        const double rate = mc.engine.sampleRate;
        juce::AiffAudioFormat aiff;
        std::unique_ptr<juce::AudioFormatWriter> writer (
            aiff.createWriterFor (source.createOutputStream().release(), rate, 1, 16, {}, 0));
        ASSERT_NE (writer, nullptr);
        const auto samples = TestKit::sine (400, 440.0, rate);
        const float* channels[] = { samples.data() };
        ASSERT_TRUE (writer->writeFromFloatArrays (channels, 1, (int) samples.size()));
    }

    mc.importAudioFile (source, 3);
    mc.importAudioFile (source, 3);
    EXPECT_TRUE (boxes.empty());

    const auto folder = mc.engine.project.takesDir (3);
    EXPECT_TRUE (folder.getChildFile ("clip.aiff").existsAsFile());
    const auto second = folder.getChildFile ("clip(2).aiff");
    EXPECT_TRUE (second.existsAsFile());
    ASSERT_NE (track.takes[0], nullptr);
    EXPECT_EQ (track.takes[0]->file, second);
    EXPECT_EQ (track.activeTake.load(), 0);
    EXPECT_TRUE (earlier.existsAsFile()); // dropped from the track, kept on disk
    EXPECT_TRUE (source.existsAsFile());

    // A track outside 0..7 and a missing source change nothing; the missing source is reported.
    mc.importAudioFile (source, 8);
    mc.importAudioFile (home.getChildFile ("missing.wav"), 3);
    expectBox ("Import to Track", "Could not import missing.wav: the file does not exist.");
    EXPECT_EQ (track.takes[0]->file, second);
}

// A file that can't be a take is refused with the take check's reason: nothing is copied, and the
// track keeps its take in slot 0.
TEST_F (MainCommandsTest, ImportRefusesAFileThatCannotBeATake)
{
    auto& mc = makeMain();
    auto& track = *mc.engine.tracks[3];
    const auto kept = projectTake (3);
    ASSERT_EQ (track.activeTake.load(), 0);
    const auto folder = mc.engine.project.takesDir (3);
    const auto before = entryNames (folder);

    const auto noise = home.getChildFile ("noise.wav");
    {
        juce::MemoryBlock bytes (4096);
        juce::Random (7).fillBitsRandomly (bytes.getData(), bytes.getSize());
        ASSERT_TRUE (noise.replaceWithData (bytes.getData(), bytes.getSize()));
    }
    const auto slow = home.getChildFile ("slow.wav");
    ASSERT_TRUE (writeRawWav (slow, 1, 4000, 400));
    const auto wide = home.getChildFile ("wide.wav");
    ASSERT_TRUE (writeRawWav (wide, 9, 48000, 400));
    // Nothing to play: a well-formed file with an empty data chunk, and one cut right after its
    // header.
    const auto empty = home.getChildFile ("empty.wav");
    ASSERT_TRUE (writeRawWav (empty, 1, 48000, 0));
    const auto cut = home.getChildFile ("cut.wav");
    ASSERT_TRUE (writeRawWav (cut, 1, 48000, 400));
    {
        juce::MemoryBlock bytes;
        ASSERT_TRUE (cut.loadFileAsData (bytes));
        ASSERT_TRUE (cut.replaceWithData (bytes.getData(), 44));
    }

    const std::pair<juce::File, juce::String> cases[] = {
        { noise, "it is not a WAV or AIFF file" },
        { slow, "its sample rate of 4000 Hz is outside 8 to 384 kHz" },
        { wide, "it has 9 channels; a take has 1 to 8" },
        { empty, "it holds no audio" },
        { cut, "it holds no audio" },
    };
    for (const auto& [file, reason] : cases)
    {
        SCOPED_TRACE (file.getFileName());
        mc.importAudioFile (file, 3);
        expectBox ("Import to Track", "Could not import " + file.getFileName() + ": " + reason + ".");
        EXPECT_EQ (entryNames (folder), before);
        ASSERT_NE (track.takes[0], nullptr);
        EXPECT_EQ (track.takes[0]->file, kept);
        EXPECT_EQ (track.activeTake.load(), 0);
    }
}

// A recorder killed in the middle of a take leaves the header its writer put down when it opened
// the file (RIFF and data sizes of none) and the audio that reached the disk: importing that file
// brings the recording back whole, copied at the device's rate and converted at another.
TEST_F (MainCommandsTest, ImportBringsBackARecordingLeftByACrash)
{
    auto& mc = makeMain();
    openVirtualDevice (2, 48000.0);
    auto& track = *mc.engine.tracks[2];
    const auto folder = mc.engine.project.takesDir (2);

    // The track writer's file as it lies on disk while the writer is still open, and its frames.
    auto leftByACrash = [this] (const juce::String& name, double rate)
    {
        const auto recording = home.getChildFile ("recording.wav");
        juce::MemoryBlock bytes;
        {
            auto writer = FileHelpers::createWavWriter (recording, rate, 1);
            EXPECT_NE (writer, nullptr);
            const auto tone = TestKit::sine (24000, 440.0, rate, 0.5f);
            for (size_t start = 0; writer != nullptr && start < tone.size(); start += 480)
            {
                const float* block[] { tone.data() + start };
                EXPECT_TRUE (writer->writeFromFloatArrays (block, 1, 480));
            }
            EXPECT_TRUE (recording.loadFileAsData (bytes));
        }
        const auto left = home.getChildFile (name);
        EXPECT_TRUE (left.replaceWithData (bytes.getData(), bytes.getSize()));
        return std::pair { left, (juce::int64) (bytes.getSize() - 104) / 3 };
    };

    const auto [same, frames] = leftByACrash ("same.wav", 48000.0);
    ASSERT_GT (frames, 10000);
    mc.importAudioFile (same, 2);
    EXPECT_TRUE (boxes.empty());
    ASSERT_NE (track.takes[0], nullptr);
    EXPECT_EQ (track.takes[0]->file, folder.getChildFile ("same.wav"));
    auto reader = track.takes[0]->createReader();
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->lengthInSamples, frames);

    const auto [other, otherFrames] = leftByACrash ("other.wav", 44100.0);
    mc.importAudioFile (other, 2);
    ASSERT_TRUE (UiTestKit::pumpUntil ([&mc] { return ! mc.isImportConverting(); }));
    EXPECT_TRUE (boxes.empty());
    ASSERT_NE (track.takes[0], nullptr);
    EXPECT_EQ (track.takes[0]->file, folder.getChildFile ("other.wav"));
    EXPECT_NEAR ((double) TestKit::readWav (track.takes[0]->file).numSamples(), (double) otherFrames * 48000.0 / 44100.0, 1.0);
}

// The tracks play their takes at the device's rate: a file made at another rate is converted on
// the way in (a 24-bit WAV with its channels, as long in seconds, each sound at its own time); a
// file at the device's rate is copied as it is.
TEST_F (MainCommandsTest, ImportConvertsAFileAtAnotherRateToTheDeviceRate)
{
    auto& mc = makeMain();
    openVirtualDevice (2, 48000.0);
    ASSERT_EQ (mc.engine.sampleRate, 48000.0);
    auto& track = *mc.engine.tracks[1];
    const auto folder = mc.engine.project.takesDir (1);

    // 0.1 s with a click at 0.05 s on the first channel and a tone on the second.
    const auto source = home.getChildFile ("clip.aiff");
    {
        juce::AiffAudioFormat aiff;
        std::unique_ptr<juce::AudioFormatWriter> writer (
            aiff.createWriterFor (source.createOutputStream().release(), 44100.0, 2, 16, {}, 0));
        ASSERT_NE (writer, nullptr);
        const auto click = TestKit::impulse (4410, 2205, 0.9f);
        const auto tone = TestKit::sine (4410, 1000.0, 44100.0, 0.5f);
        const float* channels[] = { click.data(), tone.data() };
        ASSERT_TRUE (writer->writeFromFloatArrays (channels, 2, 4410));
    }

    mc.importAudioFile (source, 1);
    ASSERT_TRUE (UiTestKit::pumpUntil ([&mc] { return ! mc.isImportConverting(); }));
    EXPECT_TRUE (boxes.empty());
    const auto converted = folder.getChildFile ("clip.wav");
    ASSERT_NE (track.takes[0], nullptr);
    EXPECT_EQ (track.takes[0]->file, converted);
    EXPECT_EQ (entryNames (folder), (std::set<juce::String> { "clip.wav" }));

    const auto take = TestKit::readWav (converted);
    EXPECT_EQ (take.sampleRate, 48000.0);
    EXPECT_EQ (take.bitsPerSample, 24);
    ASSERT_EQ (take.numChannels(), 2);
    EXPECT_EQ (take.numSamples(), 4800);
    const auto& click = take.channels[0];
    const auto loudest = std::max_element (click.begin(), click.end(), [] (float a, float b) {
        return std::abs (a) < std::abs (b);
    });
    EXPECT_EQ (loudest - click.begin(), 2400);
    EXPECT_NEAR (TestKit::peak (take.channels[1].data() + 1000, 2800), 0.5f, 0.01f);

    // At the device's rate: the file itself, byte for byte, under its own name.
    const auto same = home.getChildFile ("same.wav");
    ASSERT_TRUE (TestKit::writeWav (same, { TestKit::sine (480, 440.0, 48000.0) }, 48000.0, 16));
    mc.importAudioFile (same, 1);
    EXPECT_TRUE (boxes.empty());
    ASSERT_NE (track.takes[0], nullptr);
    EXPECT_EQ (track.takes[0]->file, folder.getChildFile ("same.wav"));
    EXPECT_TRUE (track.takes[0]->file.hasIdenticalContentTo (same));
}

// A conversion that is cancelled in its progress window, or still runs when the program ends,
// leaves nothing: no file in the take folder, the track's take as it was.
TEST_F (MainCommandsTest, AConversionStoppedHalfwayLeavesNothing)
{
    auto& mc = makeMain();
    openVirtualDevice (2, 48000.0);
    const auto kept = projectTake (5);
    const auto folder = mc.engine.project.takesDir (5);
    const auto before = entryNames (folder);
    const auto source = home.getChildFile ("long.wav");
    ASSERT_TRUE (TestKit::writeWav (source, { TestKit::sine (44100 * 120, 440.0, 44100.0) }, 44100.0, 16));

    mc.importAudioFile (source, 5);
    ASSERT_TRUE (mc.isImportConverting());
    juce::ModalComponentManager::getInstance()->cancelAllModalComponents(); // as its Cancel button does
    ASSERT_TRUE (UiTestKit::pumpUntil ([&mc] { return ! mc.isImportConverting(); }));
    EXPECT_TRUE (boxes.empty());
    EXPECT_EQ (entryNames (folder), before);
    EXPECT_EQ (mc.engine.tracks[5]->takes[0]->file, kept);

    mc.importAudioFile (source, 5);
    ASSERT_TRUE (mc.isImportConverting());
    main.reset();
    EXPECT_EQ (entryNames (folder), before);
}

// A conversion that has written its whole copy when the program ends, before its completion
// reached the message thread, leaves nothing either: the copy would name no take.
TEST_F (MainCommandsTest, AConversionDoneAsTheProgramEndsLeavesNothing)
{
    auto& mc = makeMain();
    openVirtualDevice (2, 48000.0);
    const auto folder = mc.engine.project.takesDir (5);
    const auto before = entryNames (folder);
    const auto source = home.getChildFile ("short.wav");
    ASSERT_TRUE (TestKit::writeWav (source, { TestKit::sine (4410, 440.0, 44100.0) }, 44100.0, 16));

    mc.importAudioFile (source, 5);
    ASSERT_TRUE (mc.isImportConverting());
    // The message loop stands still meanwhile, so the completion can't be handled.
    const auto copy = folder.getChildFile ("short.wav");
    ASSERT_TRUE (TestKit::waitFor ([&copy] {
        const auto checked = Corvane::TakeFileCheck::check (copy);
        return checked.ok && checked.layout.frames == 4800;
    }));
    main.reset();
    EXPECT_EQ (entryNames (folder), before);
}

#if JUCE_LINUX || JUCE_BSD
// A copy that fails (the disk full) leaves nothing behind: no truncated file holding the space,
// and the next import of the file gets its own name, not a bracketed one.
TEST_F (MainCommandsTest, AFailedImportCopyLeavesNothingBehind)
{
    auto& mc = makeMain();
    auto& track = *mc.engine.tracks[4];
    const auto source = home.getChildFile ("long.wav");
    const double rate = mc.engine.sampleRate; // copied as it is
    ASSERT_TRUE (TestKit::writeWav (source, { TestKit::sine (48000, 220.0, rate) }, rate));
    const auto folder = mc.engine.project.takesDir (4);

    {
        const TestKit::FileSizeLimit limit (16384);
        ASSERT_TRUE (limit.ok);
        mc.importAudioFile (source, 4);
    }
    expectBox ("Import to Track", "Could not copy long.wav into " + folder.getFullPathName() + ".");
    EXPECT_TRUE (entryNames (folder).empty());
    EXPECT_EQ (track.takes[0], nullptr);

    mc.importAudioFile (source, 4);
    EXPECT_TRUE (boxes.empty());
    EXPECT_EQ (entryNames (folder), (std::set<juce::String> { "long.wav" }));
    ASSERT_NE (track.takes[0], nullptr);
    EXPECT_EQ (TestKit::readWav (track.takes[0]->file).numSamples(), 48000);
}
#endif

TEST_F (MainCommandsTest, EchoSendCommandsRefreshTheLayoutAndSave)
{
    auto& mc = makeMain();
    auto& engine = mc.engine;
    mc.setFocusedTrack (1);

    // The fifth track item targets track index 4, selected or not.
    mc.menuItemSelected (204, 1);
    EXPECT_EQ (mc.focusedTrack, 4);
    EXPECT_EQ (mc.selectedTracks, std::set<int> ({ 1 }));
    EXPECT_TRUE (mc.strips[1]->selected);
    EXPECT_EQ (engine.echoSendTrack.load(), 4);
    EXPECT_TRUE (mc.strips[4]->echoVolKnob.isVisible());
    EXPECT_FALSE (mc.strips[4]->lowKnob.isVisible());
    EXPECT_TRUE (mc.strips[0]->sendKnob.isVisible());
    EXPECT_TRUE ((bool) savedProject()["tracks"][4]["isEchoSend"]) << savedProject()["tracks"][4].toString();

    // Another track while one is set: refused, nothing saved.
    const auto projectFile = engine.project.projectDir.getChildFile ("project.json");
    ASSERT_TRUE (projectFile.deleteFile());
    mc.focusedTrack = 2;
    mc.handleSetEchoSend();
    expectBox ("Echo Send", "Another track is already set as Echo Send.\nRemove it first.");
    EXPECT_EQ (engine.echoSendTrack.load(), 4);
    EXPECT_FALSE (projectFile.exists());

    mc.menuItemSelected (41, 1);
    EXPECT_EQ (engine.echoSendTrack.load(), -1);
    EXPECT_FALSE (mc.strips[4]->echoVolKnob.isVisible());
    EXPECT_TRUE (mc.strips[4]->lowKnob.isVisible());
    EXPECT_FALSE ((bool) savedProject()["tracks"][4]["isEchoSend"]);

    // Nothing set, or no project: nothing happens.
    ASSERT_TRUE (projectFile.deleteFile());
    mc.handleRemoveEchoSend();
    closeProject();
    mc.focusedTrack = 3;
    mc.handleSetEchoSend();
    EXPECT_EQ (engine.echoSendTrack.load(), -1);
    EXPECT_TRUE (boxes.empty());
    EXPECT_FALSE (projectFile.exists());
}

TEST_F (MainCommandsTest, EchoPrintReportsWhatWentWrong)
{
    auto& mc = makeMain();
    auto& engine = mc.engine;
    openVirtualDevice();
    engine.bleedEnabled = false;
    ASSERT_TRUE (engine.setEchoSendTrack (6, true));

    // Nothing sends to the echo.
    const auto source = projectTake (0);
    mc.handlePrintSpaceEcho();
    deliverCompletion();
    expectBox ("Print Space Echo", nothingToPrint);
    EXPECT_EQ (engine.echoSendTrack.load(), 6);

    // The only sending track's take is there but can't be read: that is the cause, not the echo
    // track's take folder (which is writable).
    engine.tracks[0]->echoSendLevel = 0.5f;
    ASSERT_TRUE (source.replaceWithText ("no longer audio"));
    mc.handlePrintSpaceEcho();
    deliverCompletion();
    expectBox ("Print Space Echo",
               juce::String (juce::CharPointer_UTF8 ("Nothing to print \xe2\x80\x94 no readable take is sending to the space echo.")));
    EXPECT_TRUE (engine.project.takesDir (6).findChildFiles (juce::File::findFiles, false).isEmpty());
    ASSERT_TRUE (TestKit::writeWav (source, { TestKit::sine (4000, 440.0, engine.sampleRate, 0.25f) }, engine.sampleRate));

    // Something sends, but the take can't be written: the real cause, not "nothing to print".
    const auto echoFolder = engine.project.takesDir (6);
    ASSERT_TRUE (echoFolder.deleteRecursively());
    ASSERT_TRUE (echoFolder.replaceWithText ("a file where the take folder should be"));
    mc.handlePrintSpaceEcho();
    deliverCompletion();
    expectBox ("Print Space Echo", "The print could not be written to the echo track's take folder.");
    ASSERT_TRUE (echoFolder.deleteFile());

    // The echo track has no free slot: refused before rendering.
    for (int i = 0; i < 3; ++i)
        projectTake (6);
    mc.handlePrintSpaceEcho();
    EXPECT_FALSE (mc.isRenderRunning());
    expectBox ("Print Space Echo", "Track 7 has no free take slot.");
    for (int slot = 0; slot < 3; ++slot)
        engine.tracks[6]->deleteTake (slot);

    // A print that works: the take is loaded, the assignment goes, the layout follows, saved.
    const auto projectFile = engine.project.projectDir.getChildFile ("project.json");
    ASSERT_TRUE (projectFile.deleteFile());
    engine.play(); // with the device stalled, the print waits for the stop: it is still running below
    mc.menuItemSelected (43, 1);
    EXPECT_TRUE (mc.isRenderRunning());
    mc.handlePrintSpaceEcho(); // a second one while the first runs
    expectBox ("Print Space Echo", "A bounce is already in progress.");
    deliverCompletion();
    EXPECT_TRUE (boxes.empty());
    EXPECT_EQ (engine.echoSendTrack.load(), -1);
    ASSERT_NE (engine.tracks[6]->takes[0], nullptr);
    EXPECT_EQ (TestKit::readWav (engine.tracks[6]->takes[0]->file).numChannels(), 2);
    EXPECT_TRUE (mc.strips[6]->lowKnob.isVisible());
    EXPECT_TRUE (projectFile.existsAsFile());
    EXPECT_EQ (savedProject()["tracks"][6]["takes"][0].toString(), "takes/track6/take_1.wav");
}

TEST_F (MainCommandsTest, BounceAndMergeWantAProject)
{
    auto& mc = makeMain();
    closeProject();
    mc.menuItemSelected (10, 1);
    expectBox ("Bounce", "Open a project first.");
    mc.menuItemSelected (11, 1);
    expectBox ("Merge", "Open a project first.");
    mc.menuItemSelected (3, 0);
    expectBox ("Save", "No project open. Create one first.");
}

TEST_F (MainCommandsTest, NothingTouchesTakesOrTheTransportWhileARenderRuns)
{
    auto& mc = makeMain();
    auto& engine = mc.engine;
    openVirtualDevice();
    const auto source = home.getChildFile ("clip.wav");
    ASSERT_TRUE (TestKit::writeWav (source, { std::vector<float> (100, 0.1f) }, 48000.0));
    startStalledRender();
    const auto take = engine.tracks[0]->takes[0]->file;

    // Menus: everything that would touch takes, the transport, the device or the project waits.
    for (int index : { 0, 1 })
        for (auto& e : entries (mc.getMenuForIndex (index, {})))
        {
            const bool mayRun = e.id == 3 || e.id == 30 || e.text == "Clear Track" || e.text == "Space Echo Track";
            EXPECT_EQ (e.enabled, mayRun) << e.text;
            for (auto& sub : e.subMenu)
                EXPECT_FALSE (sub.enabled) << sub.text;
        }

    // Keys that play, record or seek are taken and ignored; the others still work.
    setPlayhead (3.0);
    const auto head = engine.playheadSamples.load();
    for (const int key : { (int) juce::KeyPress::spaceKey, (int) 'R', (int) juce::KeyPress::returnKey,
                           (int) juce::KeyPress::leftKey, (int) juce::KeyPress::rightKey })
        EXPECT_TRUE (press (key));
    EXPECT_EQ (engine.playheadSamples.load(), head);
    EXPECT_FALSE (engine.recording);
    EXPECT_TRUE (press ('B'));
    EXPECT_EQ (engine.bookmarkSeconds, 3.0);

    // The transport bar's own buttons and scrub bar wait too.
    mc.timerCallback();
    EXPECT_FALSE (mc.transportBar.isEnabled());

    // Commands reached otherwise refuse and say why.
    const juce::String busy = "A bounce is already in progress.";
    mc.importAudioFile (source, 0);
    expectBox ("Import to Track", busy);
    mc.confirmClearTrack (0, 0, take);
    expectBox ("Clear Track", busy);
    mc.createProjectNamed ("Elsewhere");
    expectBox ("New Project", busy);
    mc.createAndRecordNamed ("Elsewhere");
    expectBox ("No Project Open", busy);
    mc.openProjectFolder (engine.project.projectDir);
    expectBox ("Open Project", busy);
    mc.handleBounce();
    expectBox ("Bounce", busy);
    mc.handleConsolidate();
    expectBox ("Merge", busy);
    mc.focusedTrack = 2;
    mc.handleSetEchoSend();
    expectBox ("Echo Send", busy);
    EXPECT_EQ (engine.tracks[0]->takes[0]->file, take);
    EXPECT_TRUE (take.existsAsFile());
    EXPECT_EQ (engine.echoSendTrack.load(), -1);
    EXPECT_FALSE (dataFolder().getChildFile ("Elsewhere").exists());

    deliverCompletion();
    mc.timerCallback();
    EXPECT_TRUE (mc.transportBar.isEnabled());
    EXPECT_TRUE (entries (mc.getMenuForIndex (0, {}))[0].enabled);
}

// A merge whose dialog was closed while it rendered was called off: its completion changes no
// track, refreshes nothing and saves nothing; nothing freed is touched (AddressSanitizer).
TEST_F (MainCommandsTest, MergeWhoseDialogClosedWhileItRenderedChangesNothing)
{
    auto& mc = makeMain();
    auto& engine = mc.engine;
    engine.bleedEnabled = false;
    const auto source = projectTake (0);
    projectTake (2);
    ASSERT_TRUE (engine.saveProject());
    const auto saved = engine.project.projectDir.getChildFile ("project.json").loadFileAsString();
    engine.tracks[0]->gain = 0.5f;
    mc.strips[0]->syncFromTrack();
    const auto fader = mc.strips[0]->fader.getValue();

    auto dialog = std::make_unique<BounceDialog> (engine, mc.bounceEngine, true);
    dialog->onMergeComplete = mc.mergeCompletion();
    dialog->targetTrackBox.setSelectedId (2, juce::sendNotificationSync);
    dialog->doBounce();
    const auto output = dialog->outputFile;
    dialog.reset();

    deliverCompletion();
    EXPECT_EQ (engine.tracks[1]->takes[0], nullptr);
    EXPECT_TRUE (source.existsAsFile());
    EXPECT_EQ (engine.tracks[0]->activeTake.load(), 0);
    EXPECT_FALSE (output.exists());
    EXPECT_EQ (mc.strips[0]->fader.getValue(), fader);
    EXPECT_EQ (engine.project.projectDir.getChildFile ("project.json").loadFileAsString(), saved);

    // Once the main component has gone, the completion it handed out does nothing.
    auto late = mc.mergeCompletion();
    main.reset();
    late();
}
