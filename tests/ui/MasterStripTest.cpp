#include "UiTestKit.h"

#include "engine/FileHelpers.h"
#include "ui/Colors.h"
#include "ui/MasterStrip.h"

#include <optional>

#if ! JUCE_WINDOWS
 #include <unistd.h>
#endif

using namespace Corvane;

namespace
{
class MasterStripTest : public UiTestKit::UiTest
{
protected:
    std::unique_ptr<MasterStrip> makeStrip()
    {
        auto strip = std::make_unique<MasterStrip> (*engine);
        strip->showAlert = [this] (const juce::MessageBoxOptions& options) { alert = options; };
        strip->showQuestion = [this] (const juce::MessageBoxOptions& options, std::function<void (int)> answer) {
            questions.push_back ({ options, std::move (answer) });
        };
        strip->onRecordRefused = [this] { ++refusals; };
        strip->setSize (132, 674);
        return strip;
    }

    static juce::MemoryBlock bytesOf (const juce::File& f)
    {
        juce::MemoryBlock data;
        f.loadFileAsData (data);
        return data;
    }

    // A take of the open project in the track's next free slot.
    juce::File projectTake (int track)
    {
        auto take = engine->project.newTakeFile (track);
        EXPECT_TRUE (TestKit::writeWav (take, { TestKit::sine (600, 220.0, 48000.0) }));
        auto& t = *engine->tracks[(size_t) track];
        t.loadFileAsTake (take, t.findFreeSlot());
        return take;
    }

    struct Question
    {
        juce::MessageBoxOptions options;
        std::function<void (int)> answer;
    };

    static bool lit (const MasterStrip& s)
    {
        return s.recButton.getToggleState()
               && s.recButton.findColour (juce::TextButton::buttonOnColourId) == Colors::recordRed;
    }

    std::optional<juce::MessageBoxOptions> alert;
    std::vector<Question> questions;
    int refusals = 0;
};
} // namespace

TEST_F (MasterStripTest, FaderAndTrimLaws)
{
    auto strip = makeStrip();

    const std::pair<double, float> fader[] = { { -40.0, 0.0f }, { -39.9, 0.0f }, { -39.8, 0.010233f }, { 0.0, 1.0f } };
    for (const auto& [db, gain] : fader)
    {
        strip->fader.setValue (db, juce::sendNotificationSync);
        EXPECT_NEAR (engine->masterGain.load(), gain, 2e-6f) << db;
    }
    EXPECT_NEAR (strip->fader.proportionOfLengthToValue (0.5), -12.0, 1e-9);

    const std::pair<double, float> trim[] = { { 6.0, 1.995262f }, { -12.0, 0.251189f }, { 12.0, 3.981072f } };
    for (const auto& [db, gain] : trim)
    {
        strip->trimKnob.setValue (db, juce::sendNotificationSync);
        EXPECT_NEAR (engine->masterTrim.load(), gain, 2e-6f) << db;
    }
    const auto now = juce::Time::getCurrentTime();
    strip->trimKnob.mouseDoubleClick (juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), {}, {},
                                                        1.0f, 0.0f, 0.0f, 0.0f, 0.0f, &strip->trimKnob,
                                                        &strip->trimKnob, now, {}, now, 2, false));
    EXPECT_EQ (engine->masterTrim.load(), 1.0f);

    // A sync from the engine runs no handler; a trim of 0 shows the knob at its bottom.
    engine->masterGain = 0.5f;
    engine->masterTrim = 0.0f;
    strip->syncFromEngine();
    EXPECT_NEAR (strip->fader.getValue(), -6.0, 1e-9);
    EXPECT_NEAR (strip->trimKnob.getValue(), -12.0, 1e-9);
    EXPECT_EQ (engine->masterGain.load(), 0.5f);
    EXPECT_EQ (engine->masterTrim.load(), 0.0f);
}

TEST_F (MasterStripTest, LayoutAtTheConsoleSize)
{
    auto strip = makeStrip();
    using R = juce::Rectangle<int>;
    EXPECT_EQ (strip->titleLabel.getBounds(), R (4, 4, 82, 20));
    EXPECT_EQ (strip->trimKnob.getBounds(), R (28, 24, 34, 34));
    EXPECT_EQ (strip->trimLabel.getBounds(), R (4, 58, 82, 14));
    EXPECT_EQ (strip->recButton.getBounds(), R (6, 652, 78, 16));
    EXPECT_EQ (strip->fader.getBounds(), R (8, 80, 74, 562));
    EXPECT_EQ (strip->fader.getMouseDragSensitivity(), 562);
    bool clicks = true, childClicks = true;
    strip->titleLabel.getInterceptsMouseClicks (clicks, childClicks);
    EXPECT_FALSE (clicks);

    for (auto* child : strip->getChildren())
        EXPECT_FALSE (child->getWantsKeyboardFocus()) << child->getName();

    // The meter at its fixed place: its frame's left column, a lit bar inside it.
    strip->updateMeters (1.0f, 1.0f);
    auto image = UiTestKit::snapshot (*strip);
    EXPECT_EQ (image.getPixelAt (92, 300), Colors::outline);
    EXPECT_EQ (image.getPixelAt (95, 600), Colors::vuGreen);
    EXPECT_EQ (image.getPixelAt (91, 300), Colors::canvas);

    // The wow mark follows the first track's flag only.
    auto inked = [&] {
        const auto shot = UiTestKit::snapshot (*strip);
        for (int y = 650; y < 668; ++y)
            for (int x = 92; x < 126; ++x)
                if (shot.getPixelAt (x, y) != Colors::canvas)
                    return true;
        return false;
    };
    engine->tracks[1]->wowEnabled = true;
    EXPECT_FALSE (inked());
    engine->tracks[0]->wowEnabled = true;
    EXPECT_TRUE (inked());
}

TEST_F (MasterStripTest, CaptureStartsOnAWavFileWhateverTheChosenExtension)
{
    openDevice();
    auto strip = makeStrip();
    const std::pair<const char*, const char*> names[] = {
        { "mix", "mix.wav" }, { "other.aiff", "other.wav" }, { "take.two.wav", "take.two.wav" } };
    for (const auto& [chosen, written] : names)
    {
        SCOPED_TRACE (chosen);
        ASSERT_TRUE (strip->startCaptureTo (home.getChildFile (chosen)));
        EXPECT_TRUE (engine->captureActive.load());
        EXPECT_TRUE (lit (*strip));
        EXPECT_TRUE (home.getChildFile (written).existsAsFile());
        if (juce::String (chosen) != written)
        {
            EXPECT_FALSE (home.getChildFile (chosen).exists());
        }

        // REC while capturing stops at once and darkens the button.
        strip->recButton.triggerClick();
        EXPECT_TRUE (UiTestKit::pumpUntil ([&] { return ! engine->captureActive.load(); }));
        EXPECT_FALSE (strip->recButton.getToggleState());
    }
    EXPECT_FALSE (alert.has_value());

    // A cancelled dialog changes nothing.
    EXPECT_FALSE (strip->startCaptureTo (juce::File()));
    EXPECT_FALSE (engine->captureActive.load());
    EXPECT_FALSE (alert.has_value());
}

TEST_F (MasterStripTest, AFailedCaptureStartLeavesRecDarkAndSaysWhy)
{
    openDevice();
    auto strip = makeStrip();
    const auto aFile = home.getChildFile ("plain.txt");
    ASSERT_TRUE (aFile.replaceWithText ("x"));
    const auto locked = home.getChildFile ("locked");
    ASSERT_TRUE (locked.createDirectory());
    ASSERT_TRUE (locked.setReadOnly (true));

    struct Case
    {
        juce::File chosen;
        const char* reason;
    };
    const Case cases[] = {
        { home.getChildFile ("missing/capture.wav"), "does not exist" },
        { aFile.getChildFile ("capture.wav"), "is a file, not a folder" },
        { home.getChildFile ("folder.wav"), "is a folder" },
        { locked.getChildFile ("capture.wav"), "is not writable" },
    };
    ASSERT_TRUE (home.getChildFile ("folder.wav").createDirectory());

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.chosen.getFullPathName());
        if (c.chosen.getParentDirectory() == locked && locked.hasWriteAccess())
            continue; // privileged users write into read-only folders

        alert.reset();
        EXPECT_FALSE (strip->startCaptureTo (c.chosen));
        EXPECT_FALSE (engine->captureActive.load());
        EXPECT_FALSE (strip->recButton.getToggleState());
        ASSERT_TRUE (alert.has_value());
        EXPECT_EQ (alert->getIconType(), juce::MessageBoxIconType::WarningIcon);
        EXPECT_TRUE (alert->getMessage().contains (c.reason)) << alert->getMessage();
        EXPECT_TRUE (alert->getMessage().contains (c.chosen.withFileExtension ("wav").getParentDirectory().getFileName()))
            << alert->getMessage();
    }
    locked.setReadOnly (false);
}

// A take named in the save dialog, with or without its extension, is refused before anything is
// opened: the capture would have replaced it with an empty file.
TEST_F (MasterStripTest, ATakeOfTheOpenProjectIsNeverCapturedInto)
{
    openDevice();
    ASSERT_TRUE (engine->newProject ("Song"));
    auto& track = *engine->tracks[0];
    juce::File takes[2];
    for (auto& take : takes)
    {
        take = engine->project.newTakeFile (0);
        ASSERT_TRUE (TestKit::writeWav (take, { TestKit::sine (600, 220.0, 48000.0) }));
        track.loadFileAsTake (take, track.findFreeSlot());
    }
    const auto bytes = bytesOf;
    const juce::MemoryBlock before[] = { bytes (takes[0]), bytes (takes[1]) };
    auto strip = makeStrip();

    // The active take and the one in another slot alike.
    for (const auto& chosen : { takes[0], takes[0].withFileExtension ({}), takes[1].withFileExtension ("aiff") })
    {
        SCOPED_TRACE (chosen.getFullPathName());
        alert.reset();
        EXPECT_FALSE (strip->startCaptureTo (chosen));
        EXPECT_FALSE (engine->captureActive.load());
        EXPECT_FALSE (strip->recButton.getToggleState());
        ASSERT_TRUE (alert.has_value());
        EXPECT_EQ (alert->getTitle(), "Capture not started");
        EXPECT_EQ (alert->getMessage(), chosen.withFileExtension ("wav").getFullPathName().quoted()
                                            + " is a take of the open project. Choose another file.");
    }
    EXPECT_FALSE (engine->startCapture (takes[1]));
    EXPECT_TRUE (bytes (takes[0]) == before[0]);
    EXPECT_TRUE (bytes (takes[1]) == before[1]);
    EXPECT_FALSE (takes[0].withFileExtension ({}).exists());

    // Once no slot names it, the file is an ordinary one again.
    track.deleteTake (0);
    ASSERT_FALSE (takes[0].exists());
    EXPECT_TRUE (strip->startCaptureTo (takes[0]));
    engine->stopCapture();
}

TEST_F (MasterStripTest, CaptureEndsOnTheMeterTickAfterTheTransportStops)
{
    openDevice();
    auto strip = makeStrip();
    const auto file = home.getChildFile ("capture.wav");

    // Started while stopped and never played: it stays on.
    ASSERT_TRUE (strip->startCaptureTo (file));
    for (int i = 0; i < 3; ++i)
        strip->updateMeters (0.0f, 0.0f);
    EXPECT_TRUE (engine->captureActive.load());

    engine->play();
    runFor (2048);
    strip->updateMeters (0.0f, 0.0f);
    EXPECT_TRUE (engine->captureActive.load());
    EXPECT_TRUE (lit (*strip));

    engine->stop();
    runFor (2048);
    ASSERT_FALSE (engine->playing.load());
    EXPECT_TRUE (engine->captureActive.load()) << "only the meter tick ends it";
    strip->updateMeters (0.0f, 0.0f);
    EXPECT_FALSE (engine->captureActive.load());
    EXPECT_FALSE (strip->recButton.getToggleState());

    const auto written = TestKit::readWav (file);
    EXPECT_EQ (written.numChannels(), 2);
    EXPECT_GE (written.numSamples(), 2048);
}

TEST_F (MasterStripTest, MeterBallistics)
{
    auto strip = makeStrip();
    const float levels[] = { 0.4f, 0.64f, 0.784f };
    const float holds[] = { 1.0f, 0.995f, 1.0f };
    for (int tick = 0; tick < 3; ++tick)
    {
        strip->updateMeters (0.0f, 1.0f);
        EXPECT_NEAR (strip->levelR, levels[tick], 1e-6f);
        EXPECT_NEAR (strip->holdR, holds[tick], 1e-7f);
        EXPECT_EQ (strip->levelL, 0.0f);
    }
}

// The same take reached by a symbolic or a hard link is that take, and so is the file of an open
// pass or punch: a capture would empty it. Refused before anything is opened.
TEST_F (MasterStripTest, ATakeReachedAnotherWayOrAFileBeingRecordedIsNeverCapturedInto)
{
    openDevice();
    ASSERT_TRUE (engine->newProject ("Song"));
    const auto take = projectTake (0);
    const auto symbolic = home.getChildFile ("symbolic.wav");
    ASSERT_TRUE (take.createSymbolicLink (symbolic, false));
    const auto hard = home.getChildFile ("hard.wav");
    ASSERT_EQ (::link (take.getFullPathName().toRawUTF8(), hard.getFullPathName().toRawUTF8()), 0);

    engine->setTrackArmed (1, true);
    ASSERT_TRUE (engine->setRecording (true));
    ASSERT_TRUE (engine->passTracks[1]);
    const auto passFile = engine->recordFiles[1];
    engine->punchTrack (2);
    ASSERT_TRUE (engine->punchStates[2].active.load());
    const auto punchFile = engine->punchStates[2].file;

    auto strip = makeStrip();
    for (const auto& chosen : { symbolic, hard, passFile, punchFile })
    {
        SCOPED_TRACE (chosen.getFullPathName());
        const auto before = bytesOf (chosen);
        alert.reset();
        EXPECT_FALSE (strip->startCaptureTo (chosen));
        EXPECT_FALSE (engine->captureActive.load());
        EXPECT_TRUE (questions.empty());
        ASSERT_TRUE (alert.has_value());
        EXPECT_TRUE (alert->getMessage().endsWith (" is a take of the open project. Choose another file."))
            << alert->getMessage();
        EXPECT_TRUE (bytesOf (chosen) == before);
    }

    engine->punchTrack (2);
    engine->punchOut();
}

// Master REC never empties a file the user picked before they agree to replace it.
TEST_F (MasterStripTest, CaptureAsksBeforeReplacingAFileAndLeavesItAloneUntilThen)
{
    openDevice();
    auto strip = makeStrip();
    const auto existing = home.getChildFile ("Song_final.wav");
    juce::MemoryBlock content (300000);
    for (size_t i = 0; i < content.getSize(); ++i)
        content[i] = (char) (i * 7);
    ASSERT_TRUE (existing.replaceWithData (content.getData(), content.getSize()));

    for (const auto* chosen : { "Song_final.wav", "Song_final" })
    {
        SCOPED_TRACE (chosen);
        EXPECT_FALSE (strip->startCaptureTo (home.getChildFile (chosen)));
        ASSERT_EQ (questions.size(), 1u);
        EXPECT_EQ (questions[0].options.getTitle(), "File Already Exists");
        EXPECT_EQ (questions[0].options.getMessage(), existing.getFullPathName().quoted() + " already exists. Replace it?");
        EXPECT_EQ (questions[0].options.getButtonText (0), "Replace");
        EXPECT_FALSE (engine->captureActive.load());
        EXPECT_TRUE (bytesOf (existing) == content) << "nothing is emptied before the answer";
        questions[0].answer (0); // "Cancel"
        questions.clear();
        EXPECT_FALSE (engine->captureActive.load());
        EXPECT_FALSE (strip->recButton.getToggleState());
        EXPECT_TRUE (bytesOf (existing) == content);
    }

    EXPECT_FALSE (strip->startCaptureTo (existing));
    ASSERT_EQ (questions.size(), 1u);
    questions[0].answer (1); // "Replace"
    EXPECT_TRUE (engine->captureActive.load());
    EXPECT_TRUE (lit (*strip));
    engine->stopCapture();
    EXPECT_EQ (TestKit::readWav (existing).numChannels(), 2);
    EXPECT_FALSE (alert.has_value());
}

// Without a running device nothing would be captured: REC is refused as a record start is, before
// any file is chosen, and no file is touched.
TEST_F (MasterStripTest, CaptureWithoutARunningDeviceIsRefusedLikeARecordStart)
{
    ASSERT_FALSE (engine->isDeviceRunning());
    auto strip = makeStrip();
    const auto existing = home.getChildFile ("old.wav");
    ASSERT_TRUE (existing.replaceWithText ("old"));

    strip->recButton.onClick();
    EXPECT_EQ (refusals, 1);
    EXPECT_EQ (strip->captureChooser, nullptr);

    for (const auto& chosen : { home.getChildFile ("capture"), existing })
    {
        SCOPED_TRACE (chosen.getFullPathName());
        refusals = 0;
        EXPECT_FALSE (strip->startCaptureTo (chosen));
        EXPECT_EQ (refusals, 1);
        EXPECT_TRUE (questions.empty());
        EXPECT_FALSE (alert.has_value());
        EXPECT_FALSE (engine->captureActive.load());
        EXPECT_FALSE (strip->recButton.getToggleState());
    }
    EXPECT_FALSE (home.getChildFile ("capture.wav").exists());
    EXPECT_EQ (existing.loadFileAsString(), "old");
    EXPECT_FALSE (engine->startCapture (home.getChildFile ("capture.wav")));
}

// The framework's own chooser box reads a typed name that starts with "~" as a home folder: "~cap"
// was captured into the working folder, and a take named "~draft.wav" passed the take check. Typed
// into the box, such a name is a file of the folder shown.
TEST_F (MasterStripTest, ATildeNameTypedIntoTheSaveDialogIsAFileOfTheFolderShown)
{
    if (juce::FileChooser::isPlatformDialogAvailable())
        GTEST_SKIP() << "the desktop's own chooser is used here";

    openDevice();
    ASSERT_TRUE (engine->newProject ("Song"));
    const auto takesFolder = engine->project.takesDir (0);
    const auto draft = FileHelpers::childFile (takesFolder, "~draft.wav");
    ASSERT_TRUE (TestKit::writeWav (draft, { TestKit::sine (600, 220.0, 48000.0) }));
    engine->tracks[0]->loadFileAsTake (draft, 0);
    const auto draftBytes = bytesOf (draft);
    auto strip = makeStrip();

    // A name that escaped its folder as a relative path would land in the working folder: a
    // scratch one of the test's own while it runs.
    const auto previous = juce::File::getCurrentWorkingDirectory();
    const auto scratch = home.getChildFile ("cwd");
    ASSERT_TRUE (scratch.createDirectory().wasOk());
    ASSERT_TRUE (scratch.setAsCurrentWorkingDirectory());
    struct Restore
    {
        juce::File folder;
        ~Restore() { folder.setAsCurrentWorkingDirectory(); }
    } restore { previous };

    // Into the folder the dialog opens at, the desktop.
    strip->recButton.onClick();
    ASSERT_TRUE (UiTestKit::answerChooserBox ("~cap", "Save"));
    ASSERT_TRUE (UiTestKit::pumpUntil ([&] { return engine->captureActive.load() || alert.has_value(); }));
    EXPECT_TRUE (lit (*strip));
    EXPECT_FALSE (alert.has_value());
    strip->recButton.onClick();
    const auto desktop = juce::File::getSpecialLocation (juce::File::userDesktopDirectory);
    EXPECT_EQ (TestKit::readWav (FileHelpers::childFile (desktop, "~cap.wav")).numChannels(), 2);

    // The take, named in the folder the dialog was taken to.
    strip->recButton.onClick();
    ASSERT_TRUE (UiTestKit::answerChooserBox ("~draft", "Save", takesFolder));
    ASSERT_TRUE (UiTestKit::pumpUntil ([&] { return engine->captureActive.load() || alert.has_value(); }));
    EXPECT_FALSE (engine->captureActive.load());
    ASSERT_TRUE (alert.has_value());
    EXPECT_EQ (alert->getMessage(), draft.getFullPathName().quoted() + " is a take of the open project. Choose another file.");
    EXPECT_TRUE (bytesOf (draft) == draftBytes);
    EXPECT_TRUE (scratch.findChildFiles (juce::File::findFilesAndDirectories, true).isEmpty());
}

// A path typed into the save dialog is where the capture goes, as the dialog itself reads it:
// "~/cap.wav" is cap.wav in the home folder (it used to be dropped without a word: no capture, no
// file, no message).
TEST_F (MasterStripTest, APathTypedIntoTheSaveDialogIsWhereTheCaptureGoes)
{
    if (juce::FileChooser::isPlatformDialogAvailable())
        GTEST_SKIP() << "the desktop's own chooser is used here";

    openDevice();
    auto strip = makeStrip();
    ASSERT_TRUE (home.getChildFile ("mixes").createDirectory().wasOk());

    const std::pair<const char*, const char*> typed[] = { { "~/cap.wav", "cap.wav" }, { "~/mixes/take two", "mixes/take two.wav" } };
    for (const auto& [path, written] : typed)
    {
        SCOPED_TRACE (path);
        strip->recButton.onClick();
        ASSERT_TRUE (UiTestKit::answerChooserBox (path, "Save"));
        ASSERT_TRUE (UiTestKit::pumpUntil ([&] { return engine->captureActive.load() || alert.has_value(); }, std::chrono::seconds (2)))
            << "the chosen path was dropped";
        EXPECT_FALSE (alert.has_value());
        EXPECT_TRUE (lit (*strip));
        strip->recButton.onClick();
        EXPECT_EQ (TestKit::readWav (home.getChildFile (written)).numChannels(), 2);
    }
}

// The save dialog offers the capture's default name in a folder that exists: the desktop folder,
// or the home folder on an account without one (it used to open on the home folder with
// "Desktop" as the file's name, and Save wrote "Desktop.wav").
TEST_F (MasterStripTest, TheSaveDialogOffersTheCapturesDefaultNameInAFolderThatExists)
{
    if (juce::FileChooser::isPlatformDialogAvailable())
        GTEST_SKIP() << "the desktop's own chooser is used here";

    openDevice();
    auto strip = makeStrip();
    const auto desktop = home.getChildFile ("Desktop");

    struct Case
    {
        bool desktopFolder;
        const char* project;
        juce::File folder;
        const char* offered;
    };
    const Case cases[] = { { true, nullptr, desktop, "capture.wav" },
                           { false, nullptr, home, "capture.wav" },
                           { false, "Song", home, "Song_capture.wav" },
                           { false, "Song", home, "Song_capture(2).wav" } }; // the first is taken now
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.offered) + (c.desktopFolder ? " on the desktop" : " without a desktop folder"));
        if (! c.desktopFolder)
        {
            ASSERT_TRUE (desktop.deleteRecursively());
        }
        if (c.project != nullptr && engine->project.projectName != c.project)
        {
            ASSERT_TRUE (engine->newProject (c.project));
        }

        strip->recButton.onClick();
        auto* box = UiTestKit::openChooserBox();
        ASSERT_NE (box, nullptr);
        auto* browser = UiTestKit::findComponent<juce::FileBrowserComponent> (*box);
        ASSERT_NE (browser, nullptr);
        EXPECT_EQ (browser->getRoot().getFullPathName(), c.folder.getFullPathName());
        auto* nameField = UiTestKit::findComponent<juce::TextEditor> (*browser);
        ASSERT_NE (nameField, nullptr);
        EXPECT_EQ (nameField->getText().toStdString(), c.offered);

        // Saved as offered.
        auto* save = UiTestKit::findComponent<juce::TextButton> (*box, [] (juce::TextButton& b) { return b.getButtonText() == "Save"; });
        ASSERT_NE (save, nullptr);
        save->triggerClick();
        ASSERT_TRUE (UiTestKit::pumpUntil ([&] { return engine->captureActive.load() || alert.has_value(); }));
        EXPECT_FALSE (alert.has_value());
        strip->recButton.onClick();
        EXPECT_TRUE (c.folder.getChildFile (c.offered).existsAsFile());
    }
    EXPECT_FALSE (home.getChildFile ("Desktop.wav").exists());
}
