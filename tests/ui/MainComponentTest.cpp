#include "MainComponentFixture.h"

#include "ui/BounceDialog.h"
#include "ui/ClickSettingsPanel.h"
#include "ui/Colors.h"
#include "ui/HelpPanels.h"

#include <thread>

using namespace Corvane;

namespace
{
struct TextOnBackground
{
    juce::String what;
    juce::Colour text, background;
};

// What lies right behind a component: the fill of the nearest control around it that paints one,
// else the window's background.
juce::Colour behind (juce::Component& c, juce::Colour window)
{
    for (auto* p = c.getParentComponent(); p != nullptr; p = p->getParentComponent())
    {
        if (auto* box = dynamic_cast<juce::ComboBox*> (p))
            return window.overlaidWith (box->findColour (juce::ComboBox::backgroundColourId));
        if (auto* list = dynamic_cast<juce::ListBox*> (p))
            return window.overlaidWith (list->findColour (juce::ListBox::backgroundColourId));
        if (auto* editor = dynamic_cast<juce::TextEditor*> (p))
            return window.overlaidWith (editor->findColour (juce::TextEditor::backgroundColourId));
    }
    return window;
}

// Every text colour of the framework's controls in the tree (enabled ones: a disabled control is
// dimmed on purpose), with what it is drawn on.
void collectTexts (juce::Component& c, juce::Colour window, std::vector<TextOnBackground>& out)
{
    if (! c.isEnabled())
        return;

    const auto base = behind (c, window);
    if (auto* label = dynamic_cast<juce::Label*> (&c))
    {
        if (label->getText().isNotEmpty())
            out.push_back ({ "label \"" + label->getText() + "\"", label->findColour (juce::Label::textColourId),
                             base.overlaidWith (label->findColour (juce::Label::backgroundColourId)) });
    }
    else if (auto* toggle = dynamic_cast<juce::ToggleButton*> (&c))
    {
        out.push_back ({ "toggle \"" + toggle->getButtonText() + "\"",
                         toggle->findColour (juce::ToggleButton::textColourId), base });
    }
    else if (auto* button = dynamic_cast<juce::TextButton*> (&c))
    {
        const auto what = "button \"" + button->getButtonText() + "\"";
        out.push_back ({ what, button->findColour (juce::TextButton::textColourOffId),
                         base.overlaidWith (button->findColour (juce::TextButton::buttonColourId)) });
        out.push_back ({ what + " on", button->findColour (juce::TextButton::textColourOnId),
                         base.overlaidWith (button->findColour (juce::TextButton::buttonOnColourId)) });
    }
    else if (auto* box = dynamic_cast<juce::ComboBox*> (&c))
    {
        const auto menu = box->findColour (juce::PopupMenu::backgroundColourId);
        out.push_back ({ "menu of a combo box", box->findColour (juce::PopupMenu::textColourId), menu });
        out.push_back ({ "chosen item in the menu of a combo box",
                         box->findColour (juce::PopupMenu::highlightedTextColourId),
                         menu.overlaidWith (box->findColour (juce::PopupMenu::highlightedBackgroundColourId)) });
    }
    else if (auto* list = dynamic_cast<juce::ListBox*> (&c))
    {
        // The framework's channel lists draw a channel that is off at 60 % opacity.
        const auto back = base.overlaidWith (list->findColour (juce::ListBox::backgroundColourId));
        out.push_back ({ "list", list->findColour (juce::ListBox::textColourId), back });
        out.push_back ({ "list, a row that is off", list->findColour (juce::ListBox::textColourId).withMultipliedAlpha (0.6f),
                         back });
    }
    else if (auto* editor = dynamic_cast<juce::TextEditor*> (&c))
    {
        const auto back = base.overlaidWith (editor->findColour (juce::TextEditor::backgroundColourId));
        out.push_back ({ "text field", editor->findColour (juce::TextEditor::textColourId), back });
        out.push_back ({ "selected text", editor->findColour (juce::TextEditor::highlightedTextColourId),
                         back.overlaidWith (editor->findColour (juce::TextEditor::highlightColourId)) });
    }

    for (auto* child : c.getChildren())
        collectTexts (*child, window, out);
}

void expectReadable (const std::vector<TextOnBackground>& texts)
{
    for (const auto& t : texts)
        EXPECT_GE (UiTestKit::contrastRatio (t.text, t.background), 4.5)
            << t.what << ": " << t.text.toDisplayString (true) << " on " << t.background.toDisplayString (true);
}
} // namespace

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

// A start that can neither open the recorded project nor make a new one says why, once the window
// shows, and leaves no project open.
TEST_F (MainComponentTest, AStartWithoutAProjectSaysWhy)
{
    // The recorded project's file is not a project file.
    const auto broken = dataFolder().getChildFile ("Broken/project.json");
    ASSERT_TRUE (broken.getParentDirectory().createDirectory().wasOk());
    ASSERT_TRUE (broken.replaceWithText ("{\"tracks\": [ cut off"));
    ASSERT_TRUE (dataFolder().getChildFile (".last_project").replaceWithText (broken.getFullPathName()));
    {
        auto& mc = makeMain();
        EXPECT_FALSE (mc.isProjectOpen());
        expectBox ("Open Project", "Could not read " + broken.getFullPathName()
                                       + ": it is not a project file (not valid JSON).\nNo project is open.");
    }

    // The data folder is a file: no project can be made in it, at the start or later.
    main.reset();
    ASSERT_TRUE (dataFolder().deleteRecursively());
    ASSERT_TRUE (dataFolder().replaceWithText ("a file where the data folder would go"));
    auto& mc = makeMain();
    EXPECT_FALSE (mc.isProjectOpen());
    const auto inTheWay = " in " + dataFolder().getFullPathName() + ": " + dataFolder().getFullPathName().quoted()
                          + " is a file, not a folder.";
    ASSERT_EQ (boxes.size(), 1u);
    EXPECT_EQ (boxes[0].options.getTitle(), "New Project");
    EXPECT_TRUE (boxes[0].options.getMessage().startsWith ("Could not create the project \""));
    EXPECT_TRUE (boxes[0].options.getMessage().endsWith (inTheWay + "\nNo project is open."))
        << boxes[0].options.getMessage();
    boxes.clear();

    mc.createProjectNamed ("Later");
    expectBox ("New Project", "Could not create the project \"Later\"" + inTheWay);
    EXPECT_FALSE (mc.isProjectOpen());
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

// Only the record key punches at the points: a plain play, with REC dark, records nothing
// whatever punch points are set, even with the message thread's timer running all along.
TEST_F (MainComponentTest, APlainPlayNeverRecordsAtThePunchPoints)
{
    for (const bool withOutPoint : { false, true })
    {
        SCOPED_TRACE (withOutPoint ? "in and out points" : "an in point alone");
        auto& mc = makeMain();
        auto& d = openVirtualDevice (2, 48000.0, 512);
        auto& engine = mc.engine;
        const auto takeFile = engine.project.newTakeFile (0);
        ASSERT_TRUE (TestKit::writeWav (takeFile, { marked (96000, 0.1f) }, 48000.0));
        engine.tracks[0]->loadFileAsTake (takeFile, 0);
        engine.setTrackArmed (0, true);
        juce::MemoryBlock before;
        ASSERT_TRUE (takeFile.loadFileAsData (before));

        engine.punchInSeconds = 0.5;
        engine.punchInSample = 24000;
        if (withOutPoint)
        {
            engine.punchOutSeconds = 1.0;
            engine.punchOutSample = 48000;
        }

        mc.transportBar.triggerSpaceKey();
        ASSERT_TRUE (engine.playing.load());
        for (int block = 0; block < 150; ++block) // 1.6 s, over both points
        {
            d.runBlock (512, { std::vector<float> (512, 0.5f), std::vector<float> (512, 0.5f) });
            mc.timerCallback();
            ASSERT_FALSE (engine.punchStates[0].active) << "punched in at block " << block;
        }
        mc.transportBar.triggerSpaceKey();
        run (d, 1024);
        mc.timerCallback();

        juce::MemoryBlock after;
        ASSERT_TRUE (takeFile.loadFileAsData (after));
        EXPECT_TRUE (after == before) << "the take changed";
        EXPECT_EQ (engine.project.takesDir (0).findChildFiles (juce::File::findFiles, false, "*.wav").size(), 1);
        main.reset();
        ASSERT_TRUE (dataFolder().getChildFile (".last_project").deleteFile());
    }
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

// Every text of the windows outside the main window stands out from what it is drawn on by 4.5 : 1
// or more: the framework's controls on the canvas of the audio and click settings (its own
// colours put white text there, 1.38 : 1), and what the help, about and click windows paint.
TEST_F (MainComponentTest, EveryTextOfTheToolWindowsIsReadable)
{
    auto& mc = makeMain();

    {
        SCOPED_TRACE ("Audio Settings");
        openVirtualDevice (2, 48000.0); // a device with channels: the selector lists them
        auto panel = mc.createAudioSettingsPanel();
        ASSERT_EQ (panel->getWidth(), 500);
        std::vector<TextOnBackground> texts;
        collectTexts (*panel, Colors::canvas, texts);
        juce::StringArray labels;
        for (const auto& t : texts)
            labels.add (t.what);
        for (const auto* expected : { "label \"Audio device type:\"", "list, a row that is off" })
            EXPECT_TRUE (labels.contains (expected)) << labels.joinIntoString (", ");
        expectReadable (texts);
    }

    for (bool merge : { false, true })
    {
        SCOPED_TRACE (merge ? "Merge" : "Bounce");
        BounceDialog dialog (mc.engine, mc.bounceEngine, merge);
        std::vector<TextOnBackground> texts;
        collectTexts (dialog, Colors::darkBrown, texts);
        EXPECT_FALSE (texts.empty());
        expectReadable (texts);
    }

    ClickSettingsPanel click (mc.engine);
    {
        SCOPED_TRACE ("Click Settings");
        std::vector<TextOnBackground> texts;
        collectTexts (click, Colors::canvas, texts);
        EXPECT_FALSE (texts.empty());
        expectReadable (texts);
    }

    // Painted texts, measured on the painted pixels.
    struct Painted
    {
        const char* window;
        std::unique_ptr<juce::Component> owned;
        juce::Component* panel;
        std::vector<juce::Rectangle<int>> texts;
    };
    std::vector<Painted> painted;
    painted.push_back ({ "Click Settings", nullptr, &click, { { 12, 62, 48, 20 }, { 12, 110, 64, 20 }, { 12, 158, 48, 20 } } });
    {
        auto shortcuts = HelpPanels::createShortcutsPanel();
        std::vector<juce::Rectangle<int>> rows;
        for (int i = 0; i < 14; ++i)
        {
            rows.push_back ({ 16, 16 + 22 * i, 156, 22 });
            rows.push_back ({ 180, 16 + 22 * i, shortcuts->getWidth() - 196, 22 });
        }
        auto* p = shortcuts.get();
        painted.push_back ({ "Keyboard Shortcuts", std::move (shortcuts), p, rows });
    }
    {
        auto guide = HelpPanels::createEchoGuidePanel();
        std::vector<juce::Rectangle<int>> rows;
        for (int y = 36; y < 90; y += 20) // the first section's rows
        {
            rows.push_back ({ 24, y, 92, 20 });
            rows.push_back ({ 116, y, guide->getWidth() - 132, 20 });
        }
        auto* p = guide.get();
        painted.push_back ({ "Space Echo Guide", std::move (guide), p, rows });
    }
    {
        auto about = HelpPanels::createAboutPanel();
        auto* p = about.get();
        painted.push_back ({ "About", std::move (about), p, { { 0, 28, 280, 28 }, { 0, 62, 280, 18 } } });
        for (auto* child : p->getChildren())
        {
            if (auto* link = dynamic_cast<juce::HyperlinkButton*> (child))
            {
                EXPECT_GE (UiTestKit::contrastRatio (link->findColour (juce::HyperlinkButton::textColourId), Colors::canvas),
                           4.5);
            }
        }
    }

    for (auto& p : painted)
    {
        SCOPED_TRACE (p.window);
        const auto image = UiTestKit::snapshot (*p.panel, 4.0f);
        for (const auto& area : p.texts)
            EXPECT_GE (UiTestKit::strongestContrast (image, area * 4, Colors::canvas), 4.5) << area.toString();
    }
}

// The console's texts read as well: its labels and buttons in either state, the menus (the menu
// bar's titles and the popup menus, plain and highlighted), and the knob captions and the wow mark
// that the strips paint.
TEST_F (MainComponentTest, EveryTextOfTheConsoleIsReadable)
{
    auto& mc = makeMain();
    mc.setSize (1104, 748);

    std::vector<TextOnBackground> texts;
    collectTexts (mc, Colors::canvas, texts);
    auto& look = mc.lookAndFeel;
    const auto menu = look.findColour (juce::PopupMenu::backgroundColourId);
    texts.push_back ({ "menu", look.findColour (juce::PopupMenu::textColourId), menu });
    texts.push_back ({ "highlighted menu item", look.findColour (juce::PopupMenu::highlightedTextColourId),
                       menu.overlaidWith (look.findColour (juce::PopupMenu::highlightedBackgroundColourId)) });
    texts.push_back ({ "menu bar title", mc.menuBar.findColour (juce::TextButton::textColourOffId), Colors::canvas });
    texts.push_back ({ "open menu bar title", mc.menuBar.findColour (juce::TextButton::textColourOnId),
                       mc.menuBar.findColour (juce::TextButton::buttonOnColourId) });
    expectReadable (texts);

    // Painted, measured on the painted pixels (scaled up, so that the strokes cover whole pixels).
    auto& strip = *mc.strips[0];
    const auto image = UiTestKit::snapshot (strip, 4.0f);
    for (const auto& area : strip.captionBounds)
        EXPECT_GE (UiTestKit::strongestContrast (image, area * 4, Colors::canvas), 4.5) << area.toString();

    for (auto& t : mc.engine.tracks)
        t->wowEnabled = true;
    const auto master = UiTestKit::snapshot (mc.masterStrip, 4.0f);
    const int w = mc.masterStrip.getWidth(), h = mc.masterStrip.getHeight();
    EXPECT_GE (UiTestKit::strongestContrast (master, juce::Rectangle<int> (w - 40, h - 24, 34, 18) * 4, Colors::canvas),
               4.5);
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

// Audio Settings changes the device's rate during a pass: "REC" goes dark and the user is told
// that the recording was ended there and went into the take at the rate it was made at.
TEST_F (MainComponentTest, ADeviceStartedAgainAtAnotherRateDuringATakeIsTold)
{
    auto& mc = makeMain();
    auto& d = openVirtualDevice (2, 44100.0);
    auto& engine = mc.engine;
    engine.setTrackArmed (1, true);
    mc.transportBar.triggerRecordKey();
    ASSERT_TRUE (engine.recording);
    run (d, 9600);

    auto setup = engine.deviceManager.getAudioDeviceSetup();
    setup.sampleRate = 48000.0;
    ASSERT_TRUE (engine.deviceManager.setAudioDeviceSetup (setup, true).isEmpty());
    run (d, 2048, 0.9f);
    mc.timerCallback();

    EXPECT_FALSE (engine.recording);
    EXPECT_FALSE (engine.playing.load());
    EXPECT_FALSE (mc.transportBar.recButton.getToggleState());
    ASSERT_EQ (boxes.size(), 1u);
    EXPECT_EQ (boxes[0].options.getTitle(), "Audio Device");
    const auto message = boxes[0].options.getMessage();
    EXPECT_TRUE (message.contains ("48000 Hz") && message.contains ("44100 Hz")) << message;
    EXPECT_TRUE (message.contains ("went into the takes")) << message;
    ASSERT_EQ (engine.tracks[1]->activeTake.load(), 0);
    EXPECT_EQ (TestKit::readWav (engine.tracks[1]->takes[0]->file).sampleRate, 44100.0);
}

#if JUCE_LINUX || JUCE_BSD
// A master capture whose disk fills (here the file-size limit) ends on the next tick while the
// transport plays on: "REC" goes dark and the user is told how far it got and where the file is.
TEST_F (MainComponentTest, ACaptureCutShortByTheDiskEndsAndIsTold)
{
    auto& mc = makeMain();
    auto& d = openVirtualDevice();
    const auto file = home.getChildFile ("capture.wav");
    ASSERT_TRUE (mc.masterStrip.startCaptureTo (file));
    mc.engine.play();
    {
        const TestKit::FileSizeLimit limit (64 * 1024); // a second of stereo 24-bit needs 288 kB
        ASSERT_TRUE (limit.ok);
        run (d, 48000);
        ASSERT_TRUE (TestKit::waitFor ([&] { return mc.engine.captureWriteFailed(); }));
    }
    mc.timerCallback();

    EXPECT_TRUE (mc.engine.playing.load());
    EXPECT_FALSE (mc.engine.captureActive.load());
    EXPECT_FALSE (mc.masterStrip.recButton.getToggleState());
    const auto frames = TestKit::readWav (file).numSamples();
    EXPECT_GT (frames, 0);
    ASSERT_EQ (boxes.size(), 1u);
    EXPECT_EQ (boxes[0].options.getTitle(), "Recording");
    const auto message = boxes[0].options.getMessage();
    EXPECT_TRUE (message.contains ("Master: capture stopped after " + juce::String ((double) frames / 48000.0, 3)
                                   + " s because "))
        << message;
    EXPECT_TRUE (message.contains (file.getFullPathName().quoted())) << message;
    boxes.clear();

    mc.timerCallback();
    EXPECT_TRUE (boxes.empty()) << "told twice";
}
#endif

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
