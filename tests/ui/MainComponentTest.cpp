#include "MainComponentFixture.h"

#include "ui/Colors.h"

#include <thread>

using namespace Corvane;

TEST_F (MainComponentTest, StartupChoosesLastProjectThenSessionThenNothing)
{
    const auto data = dataFolder();
    ASSERT_TRUE (data.getChildFile ("Kept").createDirectory().wasOk());
    const auto kept = data.getChildFile ("Kept/project.json");
    ASSERT_TRUE (kept.replaceWithText ("{}"));

    // A trailing line break (and blanks) around the path still names the project.
    ASSERT_TRUE (data.getChildFile (".last_project").replaceWithText (kept.getFullPathName() + "\r\n  "));
    EXPECT_EQ (MainComponent::startupProjectFile (data), kept);

    // A deleted project falls back to "Session", then to nothing.
    ASSERT_TRUE (kept.deleteFile());
    EXPECT_EQ (MainComponent::startupProjectFile (data), juce::File());
    const auto session = data.getChildFile ("Session/project.json");
    ASSERT_TRUE (session.getParentDirectory().createDirectory().wasOk());
    ASSERT_TRUE (session.replaceWithText ("{}"));
    EXPECT_EQ (MainComponent::startupProjectFile (data), session);

    // Garbage in the record, or no record at all, is the same as a deleted project.
    ASSERT_TRUE (data.getChildFile (".last_project").replaceWithText ("not a path"));
    EXPECT_EQ (MainComponent::startupProjectFile (data), session);
    ASSERT_TRUE (data.getChildFile (".last_project").deleteFile());
    EXPECT_EQ (MainComponent::startupProjectFile (data), session);
}

TEST_F (MainComponentTest, NewStartupProjectNameNeverReusesAnExistingFolder)
{
    const auto data = dataFolder();
    const juce::Time t (2026, 2, 7, 9, 5); // months count from 0: 7 March
    EXPECT_EQ (MainComponent::newProjectName (data, t), "2026-03-07 0905");

    ASSERT_TRUE (data.getChildFile ("2026-03-07 0905").createDirectory().wasOk());
    EXPECT_EQ (MainComponent::newProjectName (data, t), "2026-03-07 0905 (2)");
    ASSERT_TRUE (data.getChildFile ("2026-03-07 0905 (2)").replaceWithText ("a file counts too"));
    EXPECT_EQ (MainComponent::newProjectName (data, t), "2026-03-07 0905 (3)");
    EXPECT_EQ (MainComponent::newProjectName (data, juce::Time (2026, 11, 31, 23, 59)), "2026-12-31 2359");
}

TEST_F (MainComponentTest, StartWithoutDataFolderCreatesADatedProjectAndRecordsIt)
{
    auto& mc = makeMain();
    ASSERT_TRUE (mc.isProjectOpen());
    const auto dir = mc.engine.project.projectDir;
    EXPECT_EQ (dir.getParentDirectory(), dataFolder());
    EXPECT_TRUE (dir.getChildFile ("project.json").existsAsFile());
    EXPECT_EQ (dataFolder().getChildFile (".last_project").loadFileAsString(),
               dir.getChildFile ("project.json").getFullPathName());
    EXPECT_EQ (mc.selectedTracks, std::set<int> ({ 0 }));
    EXPECT_EQ (mc.focusedTrack, 0);
    EXPECT_TRUE (mc.strips[0]->selected);

    // A second start within the same minute with the record gone makes a project of its own
    // instead of replacing the first one's file.
    const auto firstFile = dir.getChildFile ("project.json");
    ASSERT_TRUE (firstFile.replaceWithText ("{\"projectName\":\"first\",\"tracks\":[]}"));
    ASSERT_TRUE (dataFolder().getChildFile (".last_project").deleteFile());
    main.reset();
    ASSERT_TRUE (firstFile.replaceWithText ("{\"projectName\":\"first\",\"tracks\":[]}"));
    auto& second = makeMain();
    EXPECT_NE (second.engine.project.projectDir, dir);
    EXPECT_TRUE (firstFile.loadFileAsString().contains ("first"));
}

TEST_F (MainComponentTest, StartReopensTheRecordedProjectAndShowsItsSettings)
{
    ASSERT_TRUE (engine->newProject ("Night Drive"));
    engine->tracks[3]->gain = 0.5f;
    engine->masterTrim = 2.0f;
    ASSERT_TRUE (engine->saveProject());
    const auto file = engine->project.projectDir.getChildFile ("project.json");
    engine.reset();
    ASSERT_TRUE (dataFolder().getChildFile (".last_project").replaceWithText (file.getFullPathName() + "\n"));

    auto& mc = makeMain();
    EXPECT_EQ (mc.engine.project.projectName, "Night Drive");
    EXPECT_NEAR (mc.strips[3]->fader.getValue(), -6.0, 0.05);
    EXPECT_EQ (dataFolder().getChildFile (".last_project").loadFileAsString(), file.getFullPathName());
}

TEST_F (MainComponentTest, WindowTitleFollowsTheProjectName)
{
    auto& mc = makeMain();
    juce::DocumentWindow window ("Lumbrel", Colors::canvas, 0, false);
    window.setContentNonOwned (&mc, true);

    mc.engine.project.projectName = "Night Drive";
    mc.updateWindowTitle();
    EXPECT_EQ (window.getName(), "Lumbrel - Night Drive");
    mc.engine.project.projectName = {};
    mc.updateWindowTitle();
    EXPECT_EQ (window.getName(), "Lumbrel");
    window.clearContentComponent();
}

TEST_F (MainComponentTest, StripClicksToggleTheSelection)
{
    auto& mc = makeMain();
    auto click = [&] (int i) { mc.strips[(size_t) i]->onStripClicked (i); };

    click (0); // deselects the start-up selection
    EXPECT_TRUE (mc.selectedTracks.empty());
    EXPECT_EQ (mc.focusedTrack, -1);

    click (2);
    click (5);
    EXPECT_EQ (mc.selectedTracks, std::set<int> ({ 2, 5 }));
    EXPECT_EQ (mc.focusedTrack, 5);
    click (5);
    EXPECT_EQ (mc.selectedTracks, std::set<int> ({ 2 }));
    EXPECT_EQ (mc.focusedTrack, 5); // the deselected track stays focused
    click (2);
    EXPECT_TRUE (mc.selectedTracks.empty());
    EXPECT_EQ (mc.focusedTrack, -1);
    for (int i = 0; i < 8; ++i)
        EXPECT_FALSE (mc.strips[(size_t) i]->selected) << i;

    click (1);
    click (4);
    mc.setFocusedTrack (6);
    EXPECT_EQ (mc.selectedTracks, std::set<int> ({ 6 }));
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ (mc.strips[(size_t) i]->selected, i == 6) << i;
    mc.setFocusedTrack (-1);
    EXPECT_TRUE (mc.selectedTracks.empty());
    EXPECT_EQ (mc.focusedTrack, -1);
    EXPECT_FALSE (mc.strips[6]->selected);
}

TEST_F (MainComponentTest, GroupActionsReachTheOtherSelectedTracksExceptArmSafeOnes)
{
    auto& mc = makeMain();
    auto& tracks = mc.engine.tracks;
    mc.setFocusedTrack (1);
    mc.strips[2]->onStripClicked (2);
    mc.strips[3]->onStripClicked (3);
    tracks[3]->armSafe = true;

    mc.strips[2]->armButton.triggerClick();
    ASSERT_TRUE (UiTestKit::pumpUntil ([&] { return tracks[2]->armed.load(); }));
    EXPECT_TRUE (tracks[1]->armed);
    EXPECT_TRUE (mc.strips[1]->armButton.getToggleState());
    EXPECT_FALSE (tracks[3]->armed); // arm-safe
    EXPECT_FALSE (mc.strips[3]->armButton.getToggleState());
    EXPECT_FALSE (tracks[0]->armed);

    mc.strips[1]->muteButton.triggerClick();
    ASSERT_TRUE (UiTestKit::pumpUntil ([&] { return tracks[1]->muted.load(); }));
    for (int i : { 2, 3 })
    {
        EXPECT_TRUE (tracks[(size_t) i]->muted) << i;
        EXPECT_TRUE (mc.strips[(size_t) i]->muteButton.getToggleState()) << i;
    }
    mc.strips[3]->soloButton.triggerClick();
    ASSERT_TRUE (UiTestKit::pumpUntil ([&] { return tracks[3]->soloed.load(); }));
    EXPECT_TRUE (tracks[1]->soloed);
    EXPECT_TRUE (tracks[2]->soloed);
    EXPECT_FALSE (tracks[0]->soloed);

    // Arm-safe on the group disarms and dims; clearing it restores the opacity, not the arm.
    tracks[1]->armSafe = true;
    mc.strips[1]->onGroupAction (1, TrackStrip::GroupAction::ArmSafe, true);
    EXPECT_TRUE (tracks[2]->armSafe);
    EXPECT_FALSE (tracks[2]->armed);
    EXPECT_FALSE (mc.strips[2]->armButton.getToggleState());
    EXPECT_FLOAT_EQ (mc.strips[2]->armButton.getAlpha(), 0.4f);
    EXPECT_FLOAT_EQ (mc.strips[3]->armButton.getAlpha(), 0.4f);
    mc.strips[1]->onGroupAction (1, TrackStrip::GroupAction::ArmSafe, false);
    EXPECT_FALSE (tracks[2]->armSafe);
    EXPECT_FALSE (tracks[2]->armed);
    EXPECT_FLOAT_EQ (mc.strips[2]->armButton.getAlpha(), 1.0f);

    // A strip outside the selection, or a selection of one, changes only its own track.
    mc.strips[6]->onGroupAction (6, TrackStrip::GroupAction::Mute, false);
    EXPECT_TRUE (tracks[2]->muted);
    mc.setFocusedTrack (2);
    mc.strips[2]->onGroupAction (2, TrackStrip::GroupAction::Mute, false);
    EXPECT_TRUE (tracks[1]->muted);
}

TEST_F (MainComponentTest, LayoutSharesTheWidthBetweenTheStrips)
{
    auto& mc = makeMain();
    EXPECT_EQ (mc.getBounds(), juce::Rectangle<int> (0, 0, 1104, 748));
    EXPECT_EQ (mc.menuBar.getBounds(), juce::Rectangle<int> (0, 0, 1104, 22));
    EXPECT_EQ (mc.transportBar.getBounds(), juce::Rectangle<int> (0, 22, 1104, 52));
    EXPECT_EQ (mc.masterStrip.getBounds(), juce::Rectangle<int> (972, 74, 132, 674));
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ (mc.strips[(size_t) i]->getBounds(), juce::Rectangle<int> (121 * i, 74, 121, 674)) << i;

    // 1003 pixels for the strips: 125 each, 3 left empty beside the master strip.
    mc.setSize (1003 + 132, 800);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ (mc.strips[(size_t) i]->getBounds(), juce::Rectangle<int> (125 * i, 74, 125, 726)) << i;
    EXPECT_EQ (mc.masterStrip.getX(), 1003);

    const auto image = UiTestKit::snapshot (mc);
    EXPECT_EQ (image.getPixelAt (1001, 400), Colors::canvas);
}

TEST_F (MainComponentTest, AutosaveEvery450TicksAndOnceAfterAPassNeverWithoutAProject)
{
    auto& mc = makeMain();
    auto& d = openVirtualDevice();
    const auto file = mc.engine.project.projectDir.getChildFile ("project.json");
    ASSERT_TRUE (file.deleteFile());

    for (int i = 0; i < 449; ++i)
        mc.timerCallback();
    EXPECT_FALSE (file.exists());
    mc.timerCallback();
    EXPECT_TRUE (file.existsAsFile());
    EXPECT_EQ (mc.autosaveTicks, 0);

    // A pass: saved on the first tick after it ends, and the count starts again.
    mc.engine.setTrackArmed (0, true);
    for (int i = 0; i < 100; ++i)
        mc.timerCallback();
    ASSERT_TRUE (mc.engine.setRecording (true));
    mc.engine.play();
    run (d, 4800);
    mc.timerCallback();
    ASSERT_TRUE (file.deleteFile());
    mc.engine.stop();
    run (d, 512);
    mc.timerCallback();
    EXPECT_TRUE (file.existsAsFile());
    EXPECT_EQ (mc.autosaveTicks, 0);
    EXPECT_EQ (savedProject()["tracks"][0]["takes"][0].toString(), "takes/track0/take_1.wav");

    // Without a project the timer neither saves nor counts.
    const auto dir = mc.engine.project.projectDir;
    mc.engine.project.projectDir = juce::File();
    mc.autosaveTicks = 7;
    for (int i = 0; i < 900; ++i)
        mc.timerCallback();
    EXPECT_EQ (mc.autosaveTicks, 7);
    mc.engine.project.projectDir = dir;
}

TEST_F (MainComponentTest, QuitWithAnOpenPassOrPunchSavesItAsATake)
{
    for (const bool punch : { false, true })
    {
        SCOPED_TRACE (punch ? "punch" : "pass");
        auto& mc = makeMain();
        auto& d = openVirtualDevice();
        const auto projectFile = mc.engine.project.projectDir.getChildFile ("project.json");
        mc.engine.setTrackArmed (2, true);
        if (punch)
        {
            mc.engine.play();
            run (d, 2048);
            mc.engine.punchTrack (2);
        }
        else
        {
            ASSERT_TRUE (mc.engine.setRecording (true));
            mc.engine.play();
        }
        run (d, 9600);
        main.reset(); // the window closes with the recording open

        const auto saved = juce::JSON::parse (projectFile);
        const auto take = saved["tracks"][2]["takes"][0].toString();
        ASSERT_TRUE (take.isNotEmpty()) << projectFile.loadFileAsString();
        EXPECT_EQ ((int) saved["tracks"][2]["activeTake"], 0);
        const auto wav = TestKit::readWav (projectFile.getParentDirectory().getChildFile (take));
        ASSERT_EQ (wav.numChannels(), 1);
        EXPECT_EQ (wav.bitsPerSample, 24);
        EXPECT_GE (wav.numSamples(), 9600);
        ASSERT_TRUE (dataFolder().getChildFile (".last_project").deleteFile());
    }
}

TEST_F (MainComponentTest, RecordKeyWithOnlyAnInPointPunchesInThereAndStaysInUntilStop)
{
    auto& mc = makeMain();
    auto& d = openVirtualDevice (2, 48000.0, 512);
    auto& engine = mc.engine;
    // The track already holds a take that the in point must protect.
    const auto old = marked (96000, 0.1f);
    const auto takeFile = engine.project.newTakeFile (0);
    ASSERT_TRUE (TestKit::writeWav (takeFile, { old }, 48000.0));
    engine.tracks[0]->loadFileAsTake (takeFile, 0);
    engine.setTrackArmed (0, true);

    const juce::int64 in = 24000;
    engine.punchInSeconds = 0.5;
    engine.punchInSample = in;
    engine.bookmarkSeconds = 0.0;

    mc.transportBar.triggerRecordKey(); // from stop: plays, the in point does the rest
    ASSERT_TRUE (engine.playing.load());
    EXPECT_FALSE (engine.recording);
    for (int block = 0; block < 150; ++block) // 1.6 s, well past the in point
    {
        d.runBlock (512, { std::vector<float> (512, 0.5f), std::vector<float> (512, 0.5f) });
        mc.timerCallback();
    }
    EXPECT_TRUE (engine.punchStates[0].active) << "still punched in past the in point";
    // A second crossing (the transport looped back over the in point) leaves the open punch alone.
    engine.punchInCrossed = true;
    mc.timerCallback();
    EXPECT_TRUE (engine.punchStates[0].active);

    engine.stop();
    run (d, 1024);
    EXPECT_FALSE (engine.punchStates[0].active);

    const auto result = TestKit::readWav (takeFile);
    ASSERT_EQ (result.numChannels(), 1);
    // Before the in point the old take is untouched; well after it, the punched input.
    for (juce::int64 i = 0; i < in - 1000; i += 997)
        ASSERT_NEAR (result.channels[0][(size_t) i], old[(size_t) i], TestKit::step24 * 2) << i;
    EXPECT_NEAR (result.channels[0][(size_t) (in + 10000)], 0.5f, 0.02f);
}

TEST_F (MainComponentTest, PunchCrossingsActOnlyOnTheTracksTheyConcern)
{
    auto& mc = makeMain();
    auto& d = openVirtualDevice();
    auto& engine = mc.engine;
    engine.play();
    run (d, 2048);

    // No armed track: a punch-in crossing opens nothing.
    engine.punchInCrossed = true;
    mc.timerCallback();
    for (auto& p : engine.punchStates)
        EXPECT_FALSE (p.active);

    // Track 1 armed with its punch already open, track 4 armed and free: only 4 punches in.
    engine.setTrackArmed (1, true);
    engine.punchTrack (1);
    ASSERT_TRUE (engine.punchStates[1].active);
    engine.setTrackArmed (4, true);
    engine.punchInCrossed = true;
    mc.timerCallback();
    EXPECT_TRUE (engine.punchStates[1].active);
    EXPECT_TRUE (engine.punchStates[4].active);
    EXPECT_FALSE (engine.punchInCrossed);

    // A punch-out crossing closes exactly the open punches.
    run (d, 4096);
    engine.punchOutCrossed = true;
    mc.timerCallback();
    for (int i = 0; i < 8; ++i)
        EXPECT_FALSE (engine.punchStates[(size_t) i].active) << i;
    EXPECT_TRUE (engine.tracks[1]->takes[0] != nullptr);
    EXPECT_TRUE (engine.tracks[4]->takes[0] != nullptr);
    EXPECT_TRUE (engine.tracks[2]->takes[0] == nullptr);
}

TEST_F (MainComponentTest, MenusCarryTheThreeTitlesAndTheHelpItems)
{
    auto& mc = makeMain();
    EXPECT_EQ (mc.getMenuBarNames(), juce::StringArray ({ "File", "Session", "Help" }));

    auto items = [&] (int index) {
        std::vector<std::pair<int, juce::String>> found;
        const auto menu = mc.getMenuForIndex (index, {});
        for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
            if (! it.getItem().isSeparator)
                found.emplace_back (it.getItem().itemID, it.getItem().text);
        return found;
    };
    const std::vector<std::pair<int, juce::String>> help { { 100, "Keyboard Shortcuts" },
                                                           { 102, "Space Echo Guide" },
                                                           { 101, "About" } };
    EXPECT_EQ (items (2), help);
    const auto session = items (1);
    EXPECT_NE (std::find (session.begin(), session.end(), std::make_pair (30, juce::String ("Click Settings..."))),
               session.end());
    EXPECT_TRUE (items (3).empty());

    // The update check does nothing and the unknown ids are ignored.
    mc.menuItemSelected (103, 2);
    mc.menuItemSelected (999, 0);
}

// A recording the engine keeps instead of working it in is told once, with its track, the reason
// and where the file is.
TEST_F (MainComponentTest, AKeptRecordingIsToldOnceWithItsTrackReasonAndFile)
{
    auto& mc = makeMain();
    auto& d = openVirtualDevice();
    auto& engine = mc.engine;

    // A take outside the project folder is never rewritten: the pass becomes a take of its own.
    const auto outside = home.getChildFile ("elsewhere.wav");
    ASSERT_TRUE (TestKit::writeWav (outside, { std::vector<float> (48000, 0.1f) }, 48000.0));
    engine.tracks[3]->loadFileAsTake (outside, 0);
    engine.setTrackArmed (3, true);
    ASSERT_TRUE (engine.setRecording (true));
    engine.play();
    run (d, 9600);
    engine.stop();
    run (d, 512);
    ASSERT_EQ (engine.keptRecordings.size(), 1u);
    const auto kept = engine.keptRecordings[0].file;

    mc.timerCallback();
    ASSERT_EQ (boxes.size(), 1u);
    const auto message = boxes[0].options.getMessage();
    EXPECT_EQ (boxes[0].options.getTitle(), "Recording");
    EXPECT_TRUE (message.startsWith ("Track 4: ")) << message;
    EXPECT_TRUE (message.contains ("outside the project folder")) << message;
    EXPECT_TRUE (message.contains (kept.getFullPathName())) << message;
    boxes.clear();

    mc.timerCallback();
    EXPECT_TRUE (boxes.empty()) << "told twice";
}

// A device that stops by itself during a pass and a punch (a sound server that went away, here the
// virtual device closed on a thread of its own): the transport stops, both recordings become takes
// and are saved, "REC" goes dark and the user is told and pointed to Audio Settings. Once the
// device is offered again it is opened again, with no word and no restart, and records.
TEST_F (MainComponentTest, ADeviceThatStopsByItselfStopsTheTransportAndIsOpenedAgainWhenBack)
{
    auto& mc = makeMain();
    auto& engine = mc.engine;
    auto* d = &openVirtualDevice();
    TestKit::VirtualDeviceType* type = nullptr;
    for (auto* t : engine.deviceManager.getAvailableDeviceTypes())
        if (auto* v = dynamic_cast<TestKit::VirtualDeviceType*> (t))
            type = v;
    ASSERT_NE (type, nullptr);
    const auto projectFile = engine.project.projectDir.getChildFile ("project.json");

    engine.setTrackArmed (2, true);
    mc.transportBar.triggerRecordKey(); // a pass from stop
    ASSERT_TRUE (engine.recording);
    ASSERT_TRUE (mc.transportBar.recButton.getToggleState());
    run (*d, 2048);
    engine.setTrackArmed (5, true);
    engine.punchTrack (5);
    ASSERT_TRUE (engine.punchStates[5].active.load());
    run (*d, 9600);

    type->offersDevice = false;
    std::thread ([d] { d->close(); }).join();
    mc.timerCallback();

    EXPECT_FALSE (engine.playing.load());
    EXPECT_FALSE (engine.recording);
    EXPECT_FALSE (engine.punchStates[5].active.load());
    EXPECT_FALSE (mc.transportBar.recButton.getToggleState());
    ASSERT_EQ (boxes.size(), 1u);
    EXPECT_EQ (boxes[0].options.getTitle(), "Audio Device");
    const auto message = boxes[0].options.getMessage();
    EXPECT_TRUE (message.contains ("went into the takes")) << message;
    EXPECT_TRUE (message.contains ("opened again as soon as it is back")) << message;
    EXPECT_TRUE (message.contains ("File > Audio Settings...")) << message;
    boxes.clear();
    const auto saved = juce::JSON::parse (projectFile);
    for (int track : { 2, 5 })
    {
        const auto name = saved["tracks"][track]["takes"][0].toString();
        ASSERT_TRUE (name.isNotEmpty()) << track;
        EXPECT_GE (TestKit::readWav (projectFile.getParentDirectory().getChildFile (name)).numSamples(), 9600) << track;
    }

    // Away: nothing is opened, however often the timer looks.
    const auto away = juce::Time::getMillisecondCounterHiRes() + 3 * AudioEngine::reopenIntervalMs;
    while (juce::Time::getMillisecondCounterHiRes() < away)
    {
        mc.timerCallback();
        UiTestKit::pumpFor (std::chrono::milliseconds (20));
    }
    EXPECT_EQ (engine.deviceManager.getCurrentAudioDevice(), nullptr);

    type->offersDevice = true;
    EXPECT_TRUE (UiTestKit::pumpUntil ([&] {
        mc.timerCallback();
        return engine.isDeviceRunning();
    }));
    EXPECT_TRUE (boxes.empty());

    d = type->last;
    ASSERT_EQ (engine.deviceManager.getCurrentAudioDevice(), d);
    mc.transportBar.triggerRecordKey();
    ASSERT_TRUE (engine.recording);
    run (*d, 9600);
    mc.transportBar.triggerRecordKey();
    EXPECT_FALSE (engine.recording);
    EXPECT_TRUE (engine.keptRecordings.empty()) << engine.lastRecordingError;
}
