#include "UiTestKit.h"

#include "engine/BounceEngine.h"
#include "engine/FileHelpers.h"
#include "ui/BounceDialog.h"
#include "ui/Colors.h"

#include <cerrno>
#include <cstring>

using namespace Corvane;

namespace
{
// Runs every message posted so far: a marker posted now is delivered after them.
void pumpPending()
{
    bool marker = false;
    juce::MessageManager::callAsync ([&marker] { marker = true; });
    ASSERT_TRUE (UiTestKit::pumpUntil ([&marker] { return marker; }));
}

juce::MemoryBlock bytesOf (const juce::File& f)
{
    juce::MemoryBlock data;
    f.loadFileAsData (data);
    return data;
}

void click (juce::Button& b)
{
    b.triggerClick();
    pumpPending();
}

// "<Mon><day>" of today, as the default output names carry it.
juce::String todayTag()
{
    const char* const months[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
    const auto now = juce::Time::getCurrentTime();
    return juce::String (months[now.getMonth()]) + juce::String (now.getDayOfMonth());
}

class BounceDialogTest : public UiTestKit::UiTest
{
protected:
    void SetUp() override
    {
        UiTest::SetUp();
        engine->bleedEnabled = false;
        bouncer = std::make_unique<BounceEngine> (*engine);
        ASSERT_TRUE (engine->newProject ("Song"));
    }

    void TearDown() override
    {
        bouncer.reset();
        UiTest::TearDown();
    }

    // A take inside the project folder (so that deleting it removes its file) in the track's next
    // free slot, which becomes the active take.
    juce::File projectTake (int track, float amplitude = 0.25f)
    {
        auto file = engine->project.newTakeFile (track);
        EXPECT_TRUE (TestKit::writeWav (file, { TestKit::sine (4000, 440.0, engine->sampleRate, amplitude) },
                                        engine->sampleRate));
        auto& t = *engine->tracks[(size_t) track];
        t.loadFileAsTake (file, t.findFreeSlot());
        return file;
    }

    juce::File bouncesFolder() const
    {
        return juce::File::getSpecialLocation (juce::File::userDocumentsDirectory)
            .getChildFile (FileHelpers::dataFolderName())
            .getChildFile ("Song")
            .getChildFile ("bounces");
    }

    std::unique_ptr<BounceDialog> makeDialog (bool isMerge = false)
    {
        auto d = std::make_unique<BounceDialog> (*engine, *bouncer, isMerge);
        d->resized();
        d->showMessageBox = [this] (const juce::MessageBoxOptions& options, std::function<void (int)> answer) {
            questions.push_back ({ options, std::move (answer) });
        };
        return d;
    }

    // A question the dialog would have asked, and the function that takes its answer.
    struct Question
    {
        juce::MessageBoxOptions options;
        std::function<void (int)> answer;
    };

    // Lets the running render finish and delivers its completion.
    void deliverCompletion()
    {
        ASSERT_TRUE (bouncer->waitForThreadToExit (10000));
        pumpPending();
    }

    void setMixer (int track, float value)
    {
        auto& t = *engine->tracks[(size_t) track];
        t.gain = value;
        t.pan = -0.5f;
        t.muted = true;
        t.compAmount = 0.3f;
        t.hpfCutoff = 120.0f;
        t.tapeDrive = 0.4f;
        t.eqLow = 3.0f;
        t.eqMid = -2.0f;
        t.eqMidFreq = 900.0f;
        t.eqHigh = 1.0f;
        t.harmColor = 0.5f;
        t.soloed = true;
    }

    static void expectNeutralMixer (const Track& t)
    {
        EXPECT_EQ (t.gain.load(), 1.0f);
        EXPECT_EQ (t.pan.load(), 0.0f);
        EXPECT_FALSE (t.muted.load());
        EXPECT_FALSE (t.armed.load());
        EXPECT_EQ (t.compAmount.load(), 0.0f);
        EXPECT_EQ (t.hpfCutoff.load(), 0.0f);
        EXPECT_EQ (t.tapeDrive.load(), 0.0f);
        EXPECT_EQ (t.eqLow.load(), 0.0f);
        EXPECT_EQ (t.eqMid.load(), 0.0f);
        EXPECT_EQ (t.eqMidFreq.load(), 2500.0f);
        EXPECT_EQ (t.eqHigh.load(), 0.0f);
        EXPECT_EQ (t.harmColor.load(), 0.0f);
        EXPECT_TRUE (t.soloed.load()); // solo is not part of the merge's reset
    }

    // Tracks 1 and 3 (indices 0 and 2) ticked for a merge onto Track 2 (index 1), which has a
    // take of its own in slot 0 and is not ticked.
    std::unique_ptr<BounceDialog> mergeDialog()
    {
        projectTake (0);
        projectTake (1);
        projectTake (2);
        auto d = makeDialog (true);
        d->trackToggles[1].setToggleState (false, juce::sendNotificationSync);
        d->targetTrackBox.setSelectedId (2, juce::sendNotificationSync);
        return d;
    }

    std::unique_ptr<BounceEngine> bouncer;
    std::vector<Question> questions;
};
} // namespace

TEST_F (BounceDialogTest, DefaultNameCountsUpPastExistingFilesAndTakes)
{
    const auto base = "Song_" + todayTag();
    EXPECT_EQ (makeDialog()->outputFile, bouncesFolder().getChildFile (base + ".wav"));
    EXPECT_TRUE (bouncesFolder().isDirectory());

    // Same day, nothing rendered: the same name again. A folder of that name does not count.
    bouncesFolder().getChildFile (base + ".wav").createDirectory();
    EXPECT_EQ (makeDialog()->outputFile.getFileName(), base + ".wav");
    bouncesFolder().getChildFile (base + ".wav").deleteRecursively();

    bouncesFolder().getChildFile (base + ".wav").replaceWithText ("x");
    EXPECT_EQ (makeDialog()->outputFile.getFileName(), base + "_2.wav");

    // A name that a take slot holds is taken even while its file is missing.
    engine->tracks[4]->loadFileAsTake (bouncesFolder().getChildFile (base + "_2.wav"), 0);
    EXPECT_EQ (makeDialog()->outputFile.getFileName(), base + "_3.wav");
}

TEST_F (BounceDialogTest, TogglesAndTargetsShowTheTracks)
{
    projectTake (0);
    projectTake (2);
    engine->tracks[2]->name = "Lead vox";
    engine->tracks[5]->name = "Bass";
    auto d = makeDialog();

    EXPECT_EQ (d->trackToggles[0].getButtonText(), "Track 1");
    EXPECT_EQ (d->trackToggles[2].getButtonText(), "Lead vox");
    EXPECT_EQ (d->trackToggles[5].getButtonText(), "Bass");
    for (int i = 0; i < 8; ++i)
    {
        SCOPED_TRACE (i);
        const bool hasTake = i == 0 || i == 2;
        EXPECT_EQ (d->trackToggles[(size_t) i].isEnabled(), hasTake);
        EXPECT_EQ (d->trackToggles[(size_t) i].getToggleState(), hasTake);
    }

    EXPECT_EQ (d->targetTrackBox.getItemText (0), "TRACK 1");
    EXPECT_EQ (d->targetTrackBox.getItemText (2), "LEAD VOX");
    EXPECT_EQ (d->targetTrackBox.getItemId (7), 8);
    EXPECT_EQ (d->targetTrackBox.getSelectedId(), 1);

    d->trackToggles[2].setToggleState (false, juce::sendNotificationSync);
    d->trackToggles[0].setToggleState (false, juce::sendNotificationSync);
    click (d->bounceButton);
    EXPECT_EQ (d->statusLabel.getText(), "No tracks selected.");
    EXPECT_FALSE (bouncer->isBusy());
}

TEST_F (BounceDialogTest, ModeButtonsSetFlagsVisibilityAndMasterBusRule)
{
    projectTake (0);
    projectTake (1);
    auto d = makeDialog();

    EXPECT_TRUE (d->masterBusButton.isEnabled()); // MIX with two ticked
    EXPECT_TRUE (d->masterBusButton.isVisible());
    EXPECT_FALSE (d->trackFxButton.isVisible());
    EXPECT_EQ (d->mixButton.findColour (juce::TextButton::buttonColourId), Colors::canvas);
    EXPECT_EQ (d->stemsButton.findColour (juce::TextButton::buttonColourId), Colors::ink);
    EXPECT_EQ (d->statusLabel.getText(), "Select tracks to bounce.");

    d->trackToggles[1].setToggleState (false, juce::sendNotificationSync);
    EXPECT_FALSE (d->masterBusButton.isEnabled());
    d->trackToggles[1].setToggleState (true, juce::sendNotificationSync);

    click (d->masterBusButton);
    EXPECT_FALSE (d->masterBusOn);
    EXPECT_EQ (d->masterBusButton.findColour (juce::TextButton::textColourOffId), Colors::canvas);

    click (d->stemsButton);
    EXPECT_TRUE (d->stemsMode);
    EXPECT_FALSE (d->mergeMode);
    EXPECT_TRUE (d->trackFxButton.isVisible());
    EXPECT_FALSE (d->masterBusButton.isVisible());
    EXPECT_EQ (d->chooseButton.getButtonText(), "FOLDER...");

    click (d->mergeButton);
    EXPECT_FALSE (d->stemsMode);
    EXPECT_TRUE (d->mergeMode);
    EXPECT_TRUE (d->masterBusButton.isVisible());
    EXPECT_FALSE (d->masterBusButton.isEnabled());
    EXPECT_TRUE (d->targetTrackBox.isVisible());
    EXPECT_FALSE (d->chooseButton.isVisible());
    EXPECT_FALSE (d->pathLabel.isVisible());
    EXPECT_EQ (d->statusLabel.getText(), "Select tracks to merge.");

    click (d->mixButton);
    EXPECT_FALSE (d->stemsMode || d->mergeMode);
    EXPECT_EQ (d->chooseButton.getButtonText(), "CHOOSE...");
    EXPECT_FALSE (d->targetTrackBox.isVisible());

    EXPECT_TRUE (makeDialog (true)->mergeMode);
}

TEST_F (BounceDialogTest, LayoutFollowsTheTable)
{
    auto d = makeDialog();
    EXPECT_EQ (d->getWidth(), 320);
    EXPECT_EQ (d->getHeight(), 430);

    for (int i = 0; i < 8; ++i)
        EXPECT_EQ (d->trackToggles[(size_t) i].getBounds(), juce::Rectangle<int> (10, 34 + 24 * i, 300, 20)) << i;

    const std::pair<juce::Component*, juce::Rectangle<int>> expected[] = {
        { &d->mixButton, { 10, 234, 97, 22 } },       { &d->stemsButton, { 111, 234, 97, 22 } },
        { &d->mergeButton, { 212, 234, 98, 22 } },    { &d->trackFxButton, { 10, 264, 300, 22 } },
        { &d->masterBusButton, { 10, 264, 300, 22 } }, { &d->chooseButton, { 10, 298, 86, 20 } },
        { &d->pathLabel, { 102, 296, 206, 24 } },     { &d->targetTrackBox, { 10, 298, 300, 20 } },
        { &d->statusLabel, { 8, 328, 304, 20 } },     { &d->progressBar, { 8, 350, 304, 14 } },
        { &d->bounceButton, { 10, 376, 96, 24 } },    { &d->cancelButton, { 110, 376, 76, 24 } },
    };
    for (const auto& [component, bounds] : expected)
        EXPECT_EQ (component->getBounds(), bounds) << component->getName() << " " << component->getBounds().toString();
}

TEST_F (BounceDialogTest, SpecFollowsModeAndOptions)
{
    projectTake (0);
    projectTake (3);
    auto d = makeDialog();
    const auto wav = d->outputFile;

    struct Case
    {
        const char* name;
        bool stems, merge, trackFx, masterBus;
        juce::File output;
        bool includeTrackFx, includeMasterBus, suppressWow, includeEcho;
    };
    const Case cases[] = {
        { "mix", false, false, true, true, wav, true, true, false, true },
        { "mix without bus", false, false, false, false, wav, true, false, false, true },
        { "stems without fx", true, false, false, true, wav.withFileExtension (juce::String()), false, false, false, true },
        { "stems with fx", true, false, true, true, wav.withFileExtension (juce::String()), true, false, false, true },
        { "merge", false, true, false, true, wav, true, false, true, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        d->stemsMode = c.stems;
        d->mergeMode = c.merge;
        d->trackFxOn = c.trackFx;
        d->masterBusOn = c.masterBus;
        const auto spec = d->buildSpec();
        EXPECT_EQ (spec.trackIndices, (std::vector<int> { 0, 3 }));
        EXPECT_EQ (spec.outputFile, c.output);
        EXPECT_EQ (spec.sampleRate, 44100.0); // no device
        EXPECT_EQ (spec.bitDepth, 24);
        EXPECT_FALSE (spec.deleteSourceTakes);
        EXPECT_EQ (spec.stems, c.stems);
        EXPECT_EQ (spec.includeTrackFx, c.includeTrackFx);
        EXPECT_EQ (spec.includeMasterBus, c.includeMasterBus);
        EXPECT_EQ (spec.suppressTrackWow, c.suppressWow);
        EXPECT_EQ (spec.includeEchoSend, c.includeEcho);
    }

    // A chosen stems folder is used as it is, whatever its name; the device's rate is the job's.
    openDevice (2, 0, 48000.0);
    const auto folder = home.getChildFile ("stems.wav");
    ASSERT_TRUE (folder.createDirectory().wasOk());
    d->stemsMode = true;
    d->mergeMode = false;
    d->setStemsFolderFromChooser (folder);
    EXPECT_EQ (d->buildSpec().outputFile, folder);
    EXPECT_EQ (d->buildSpec().sampleRate, 48000.0);
}

TEST_F (BounceDialogTest, ChooserResultsSetTheOutput)
{
    auto d = makeDialog();
    const auto start = d->outputFile;

    d->setOutputFromChooser (juce::File());
    EXPECT_EQ (d->outputFile, start);

    d->setOutputFromChooser (home.getChildFile ("mix.aiff"));
    EXPECT_EQ (d->outputFile, home.getChildFile ("mix.wav"));
    EXPECT_EQ (d->pathLabel.getText(), "mix.wav");

    d->setOutputFromChooser (home.getChildFile ("mix"));
    EXPECT_EQ (d->outputFile, home.getChildFile ("mix.wav"));

    const auto stemsStart = d->stemsFolder;
    d->setStemsFolderFromChooser (home.getChildFile ("missing"));
    EXPECT_EQ (d->stemsFolder, stemsStart);

    click (d->stemsButton);
    d->setStemsFolderFromChooser (home);
    EXPECT_EQ (d->stemsFolder, home);
    EXPECT_EQ (d->pathLabel.getText(), home.getFileName());
}

// The chooser warns only about the file it returns; the ".wav" added to "mix" names another one.
TEST_F (BounceDialogTest, AddingTheExtensionOntoAnExistingFileAsksBeforeReplacingIt)
{
    projectTake (0);
    const auto existing = home.getChildFile ("mix.wav");
    ASSERT_TRUE (TestKit::writeWav (existing, { TestKit::sine (600, 220.0, 48000.0, 0.5f) }));
    const auto before = bytesOf (existing);

    auto d = makeDialog();
    const auto start = d->outputFile;

    // "Cancel" (and a dismissed box) keeps the output as it was; a render then leaves the file alone.
    for (const auto* chosen : { "mix", "mix.aiff" })
    {
        SCOPED_TRACE (chosen);
        d->setOutputFromChooser (home.getChildFile (chosen));
        ASSERT_EQ (questions.size(), 1u);
        const auto q = questions.back();
        questions.clear();
        EXPECT_EQ (q.options.getTitle(), "File Already Exists");
        EXPECT_EQ (q.options.getMessage(), existing.getFullPathName().quoted() + " already exists. Replace it?");
        EXPECT_EQ (q.options.getIconType(), juce::MessageBoxIconType::WarningIcon);
        EXPECT_EQ (q.options.getButtonText (0), "Replace");
        EXPECT_EQ (q.options.getButtonText (1), "Cancel");
        EXPECT_EQ (d->outputFile, start) << "nothing changes before the answer";
        q.answer (0);
        EXPECT_EQ (d->outputFile, start);
        EXPECT_EQ (d->pathLabel.getText(), start.getFileName());
    }
    click (d->bounceButton);
    deliverCompletion();
    EXPECT_EQ (d->statusLabel.getText(), "Done: " + start.getFileName());
    EXPECT_EQ (bytesOf (existing), before);

    // "Replace" makes it the output.
    d->setOutputFromChooser (home.getChildFile ("mix"));
    ASSERT_EQ (questions.size(), 1u);
    questions.back().answer (1);
    questions.clear();
    EXPECT_EQ (d->outputFile, existing);
    EXPECT_EQ (d->pathLabel.getText(), "mix.wav");

    // A name that is free is taken without a question; the existing file itself is asked about
    // too (the chooser does not ask: what it returns is not always the file written).
    d->setOutputFromChooser (home.getChildFile ("fresh"));
    EXPECT_EQ (d->outputFile, home.getChildFile ("fresh.wav"));
    EXPECT_TRUE (questions.empty());
    d->setOutputFromChooser (existing);
    ASSERT_EQ (questions.size(), 1u);
    EXPECT_EQ (d->outputFile, home.getChildFile ("fresh.wav"));
    questions.back().answer (1);
    questions.clear();
    EXPECT_EQ (d->outputFile, existing);

    // An answer that comes after the dialog has gone touches nothing.
    d->setOutputFromChooser (home.getChildFile ("mix"));
    ASSERT_EQ (questions.size(), 1u);
    d.reset();
    questions.back().answer (1);
}

TEST_F (BounceDialogTest, MixAndStemsRenderAndReportTheirFile)
{
    projectTake (0);
    projectTake (1);
    auto d = makeDialog();
    const auto wav = d->outputFile;

    // Pressed at once rather than clicked: the turn of the message loop that delivers a click can
    // also deliver the completion of this short render, before the state in between is seen.
    d->bounceButton.onClick();
    EXPECT_EQ (d->statusLabel.getText(), "Bouncing...");
    EXPECT_FALSE (d->bounceButton.isEnabled());
    EXPECT_NE (d->poller, nullptr);
    deliverCompletion();

    EXPECT_EQ (d->statusLabel.getText(), "Done: " + wav.getFileName());
    EXPECT_TRUE (d->bounceButton.isEnabled());
    EXPECT_EQ (d->progressValue, 1.0);
    EXPECT_EQ (d->poller, nullptr);
    const auto mix = TestKit::readWav (wav);
    EXPECT_EQ (mix.numChannels(), 2);
    EXPECT_EQ (mix.numSamples(), 4000);

    // Stems without a chosen folder go into a folder named like the output without ".wav".
    click (d->stemsButton);
    click (d->bounceButton);
    deliverCompletion();
    const auto folder = wav.withFileExtension (juce::String());
    EXPECT_EQ (d->statusLabel.getText(), "Done: " + folder.getFileName());
    EXPECT_TRUE (folder.getChildFile ("track_1.wav").existsAsFile());
    EXPECT_TRUE (folder.getChildFile ("track_2.wav").existsAsFile());
    EXPECT_TRUE (wav.existsAsFile()); // the mix is still a file
}

TEST_F (BounceDialogTest, MergeInstallsTheTakeClearsTheSourcesAndNeverOverwritesIt)
{
    auto d = mergeDialog();
    const auto oldSecondTake = projectTake (0); // track 1 now holds two takes, the second active
    const auto firstTake = engine->tracks[0]->takes[0]->file;
    const auto thirdTake = engine->tracks[2]->takes[0]->file;
    setMixer (0, 0.5f);
    setMixer (1, 0.7f);
    setMixer (2, 0.6f);
    int refreshed = 0;
    d->onMergeComplete = [&refreshed] { ++refreshed; };

    EXPECT_EQ (d->mergeConfirmationMessage(), "Merge Track 1, Track 3 onto Track 2?");
    d->mergeConfirmationAnswered (0); // "Cancel"
    EXPECT_FALSE (bouncer->isBusy());
    EXPECT_EQ (d->statusLabel.getText(), "Select tracks to merge.");

    const auto output = d->outputFile;
    d->mergeConfirmationAnswered (1); // "Merge"
    deliverCompletion();

    EXPECT_EQ (d->statusLabel.getText(), "Merged to Track 2");
    EXPECT_EQ (refreshed, 1);

    auto& target = *engine->tracks[1];
    ASSERT_NE (target.takes[1], nullptr);
    EXPECT_EQ (target.takes[1]->file, output);
    EXPECT_EQ (target.activeTake.load(), 1);
    EXPECT_NE (target.takes[0], nullptr);
    expectNeutralMixer (target);
    EXPECT_EQ (TestKit::readWav (output).numSamples(), 4000);

    // The merged tracks lose their current take (and its file) and their mixer settings; their
    // other slots stay.
    EXPECT_FALSE (oldSecondTake.exists());
    EXPECT_EQ (engine->tracks[0]->takes[1], nullptr);
    EXPECT_EQ (engine->tracks[0]->activeTake.load(), -1);
    ASSERT_NE (engine->tracks[0]->takes[0], nullptr);
    EXPECT_TRUE (firstTake.existsAsFile());
    EXPECT_FALSE (thirdTake.exists());
    EXPECT_EQ (engine->tracks[2]->activeTake.load(), -1);
    expectNeutralMixer (*engine->tracks[0]);
    expectNeutralMixer (*engine->tracks[2]);

    // A second render from the same dialog would replace the new take: it moves to the next name.
    const auto takeBytes = bytesOf (output);
    EXPECT_EQ (d->outputFile.getFileName(), "Song_" + todayTag() + "_2.wav");
    EXPECT_EQ (d->pathLabel.getText(), d->outputFile.getFileName());
    click (d->mixButton);
    d->trackToggles[1].setToggleState (true, juce::sendNotificationSync);
    click (d->bounceButton);
    deliverCompletion();
    EXPECT_EQ (d->statusLabel.getText(), "Done: Song_" + todayTag() + "_2.wav");
    EXPECT_EQ (bytesOf (output), takeBytes);
    EXPECT_EQ (refreshed, 1);
}

TEST_F (BounceDialogTest, MergeOntoAFullTargetIsRefusedBeforeRendering)
{
    auto d = mergeDialog();
    projectTake (1);
    projectTake (1); // three takes now
    const auto output = d->outputFile;

    click (d->bounceButton);
    EXPECT_EQ (d->statusLabel.getText(), "Track 2 has no free take slot.");
    d->doBounce();
    EXPECT_EQ (d->statusLabel.getText(), "Track 2 has no free take slot.");

    EXPECT_FALSE (bouncer->isBusy());
    EXPECT_TRUE (d->bounceButton.isEnabled());
    EXPECT_FALSE (output.exists());
    EXPECT_EQ (engine->tracks[0]->activeTake.load(), 0);
}

TEST_F (BounceDialogTest, RefusedWhileAnotherRenderRuns)
{
    projectTake (0);
    auto d = makeDialog();
    // A long job keeps the renderer busy.
    const auto longTake = home.getChildFile ("long.wav");
    ASSERT_TRUE (TestKit::writeWav (longTake, { std::vector<float> ((size_t) engine->sampleRate * 60, 0.1f) },
                                    engine->sampleRate));
    engine->tracks[7]->loadFileAsTake (longTake, 0);
    BounceEngine::BounceSpec other;
    other.trackIndices = { 7 };
    other.outputFile = home.getChildFile ("other.wav");
    ASSERT_TRUE (bouncer->startBounce (other, {}));

    click (d->bounceButton);
    EXPECT_EQ (d->statusLabel.getText(), "Already running!");
    EXPECT_FALSE (d->bounceButton.isEnabled());
    EXPECT_EQ (d->poller, nullptr);
}

// A merge whose dialog is closed while it renders (CANCEL, Escape, the window's close button) was
// called off: nothing of it is applied, its rendered file goes, and nothing of the dialog is touched
// (AddressSanitizer would report it). The window goes only after the close, so a completion that
// was on its way already finds the dialog there, closed.
TEST_F (BounceDialogTest, ClosingTheDialogWhileAMergeRendersAppliesNothing)
{
    enum class Close { cancelButton, escapeKey, closeButton };
    struct Case
    {
        Close how;
        bool completionOnItsWay;
    };
    const Case cases[] {
        { Close::cancelButton, false }, { Close::escapeKey, false }, { Close::closeButton, false },
        { Close::cancelButton, true },  { Close::escapeKey, true },  { Close::closeButton, true },
    };
    int round = 0;
    for (const auto [how, completionOnItsWay] : cases)
    {
        SCOPED_TRACE ("close " + std::to_string ((int) how) + (completionOnItsWay ? ", completion on its way" : ""));
        ASSERT_TRUE (engine->newProject ("Song" + juce::String (++round)));
        auto* d = mergeDialog().release();
        const auto source0 = engine->tracks[0]->takes[0]->file, source2 = engine->tracks[2]->takes[0]->file;
        const auto targetTake = engine->tracks[1]->takes[0]->file;
        setMixer (0, 0.5f);
        int refreshed = 0;
        d->onMergeComplete = [&refreshed] { ++refreshed; };

        auto window = BounceDialog::createWindow (d, true, nullptr);
        juce::Component::SafePointer<juce::DialogWindow> safeWindow (window.get());
        window.release()->enterModalState (false, nullptr, true);

        // The dialog is closed before the message loop runs again, so before the render's
        // completion is delivered, either while the render runs or once it has ended and posted
        // its completion, which then comes before the window goes.
        const auto output = d->outputFile;
        d->doBounce();
        if (completionOnItsWay)
        {
            ASSERT_TRUE (bouncer->waitForThreadToExit (10000));
        }
        if (how == Close::cancelButton)
            d->cancelButton.onClick();
        else if (how == Close::escapeKey)
            static_cast<juce::Component&> (*safeWindow).keyPressed (juce::KeyPress (juce::KeyPress::escapeKey));
        else
            safeWindow->closeButtonPressed();
        ASSERT_TRUE (UiTestKit::pumpUntil ([&] { return safeWindow == nullptr; }));

        deliverCompletion();
        EXPECT_EQ (refreshed, 0);
        EXPECT_FALSE (output.exists()) << "the rendered file is removed";
        EXPECT_TRUE (source0.existsAsFile());
        EXPECT_TRUE (source2.existsAsFile());
        EXPECT_EQ (engine->tracks[0]->activeTake.load(), 0);
        EXPECT_EQ (engine->tracks[2]->activeTake.load(), 0);
        EXPECT_EQ (engine->tracks[0]->gain.load(), 0.5f);
        EXPECT_EQ (engine->tracks[1]->takes[0]->file, targetTake);
        EXPECT_EQ (engine->tracks[1]->takes[1], nullptr);
        EXPECT_EQ (engine->tracks[1]->activeTake.load(), 0);
    }
}

TEST_F (BounceDialogTest, CompletionLeavesAnotherProjectAndChangedTakesAlone)
{
    // The dialog is gone and another project is open when the merge completes.
    {
        auto d = mergeDialog();
        int refreshed = 0;
        d->onMergeComplete = [&refreshed] { ++refreshed; };
        const auto source = engine->tracks[0]->takes[0]->file;
        const auto output = d->outputFile;
        d->doBounce();
        d.reset();
        ASSERT_TRUE (bouncer->waitForThreadToExit (10000));
        ASSERT_TRUE (engine->newProject ("Other"));
        pumpPending();

        EXPECT_EQ (refreshed, 0);
        EXPECT_TRUE (source.existsAsFile());
        EXPECT_FALSE (output.exists()); // a merge called off leaves no file
        for (auto& t : engine->tracks)
            EXPECT_EQ (t->activeTake.load(), -1);
    }

    // Same project, but a merged track's take was replaced while the render ran: the new take is
    // not in the merge and stays, with its settings.
    ASSERT_TRUE (engine->newProject ("Song2"));
    auto d = mergeDialog();
    d->doBounce();
    ASSERT_TRUE (bouncer->waitForThreadToExit (10000));
    const auto replacement = projectTake (2);
    engine->tracks[2]->gain = 0.5f;
    pumpPending();

    EXPECT_EQ (d->statusLabel.getText(), "Merged to Track 2");
    EXPECT_EQ (engine->tracks[0]->activeTake.load(), -1);
    EXPECT_EQ (engine->tracks[2]->activeTake.load(), 1);
    EXPECT_TRUE (replacement.existsAsFile());
    EXPECT_TRUE (engine->tracks[2]->takes[0]->file.existsAsFile());
    EXPECT_EQ (engine->tracks[2]->gain.load(), 0.5f);
}

// A window manager puts a new window in place in steps, and the framework can take the place it
// reads in between (the corner where the manager's frame starts out) for the window's own. Until
// the user takes the dialog's window, it goes back where it was put; once they drag it by its title
// bar, it stays where they leave it.
TEST_F (BounceDialogTest, ItsWindowGoesBackWhereItWasPutUntilTheUserTakesIt)
{
    auto window = BounceDialog::createWindow (new BounceDialog (*engine, *bouncer, false), false, nullptr);
    const auto placed = window->getPosition();
    ASSERT_NE (placed, juce::Point<int>());

    window->setTopLeftPosition (0, 0);
    pumpPending();
    EXPECT_EQ (window->getPosition(), placed);

    const juce::Point<float> onTitleBar (50.0f, 10.0f);
    const auto now = juce::Time::getCurrentTime();
    juce::Component& asComponent = *window;
    asComponent.mouseDown (juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), onTitleBar, {}, 0.0f,
                                             0.0f, 0.0f, 0.0f, 0.0f, window.get(), window.get(), now, onTitleBar, now, 1,
                                             false));
    window->setTopLeftPosition (100, 80);
    pumpPending();
    EXPECT_EQ (window->getPosition(), juce::Point<int> (100, 80));
}

// The framework's own chooser box reads a typed name that starts with "~" as a home folder: "~mix"
// came back as "/~mix" and the mix was written at the root of the file system. Typed into the box
// that the bounce chooser shows, such a name is a file of the folder shown.
TEST_F (BounceDialogTest, ATildeNameTypedIntoTheChooserIsAFileOfTheFolderShown)
{
    if (juce::FileChooser::isPlatformDialogAvailable())
        GTEST_SKIP() << "the desktop's own chooser is used here";

    projectTake (0);
    auto d = makeDialog();
    const std::pair<const char*, const char*> names[] = { { "~mix", "~mix.wav" }, { "~mix2.aiff", "~mix2.wav" } };
    for (const auto& [typed, written] : names)
    {
        SCOPED_TRACE (typed);
        click (d->chooseButton);
        ASSERT_TRUE (UiTestKit::answerChooserBox (typed, "Save"));
        const auto expected = FileHelpers::childFile (bouncesFolder(), written);
        ASSERT_TRUE (UiTestKit::pumpUntil ([&] { return d->outputFile == expected; }))
            << d->outputFile.getFullPathName();
        EXPECT_EQ (d->pathLabel.getText(), written);
        EXPECT_TRUE (questions.empty());

        click (d->bounceButton);
        deliverCompletion();
        EXPECT_EQ (d->statusLabel.getText(), juce::String ("Done: ") + written);
        EXPECT_EQ (TestKit::readWav (expected).numChannels(), 2);
    }
}

// A path typed into the box that a chooser shows is that chooser's result, as the box itself reads
// it: "~/mix.wav" is mix.wav in the home folder, "~/stems" the home folder's "stems". Both used to
// be dropped without a word, the output keeping its old name.
TEST_F (BounceDialogTest, APathTypedIntoAChooserIsTheOutput)
{
    if (juce::FileChooser::isPlatformDialogAvailable())
        GTEST_SKIP() << "the desktop's own chooser is used here";

    projectTake (0);
    auto d = makeDialog();
    ASSERT_TRUE (home.getChildFile ("mixes").createDirectory().wasOk());
    const std::pair<const char*, const char*> paths[] = { { "~/mix.wav", "mix.wav" }, { "~/mixes/night", "mixes/night.wav" } };
    for (const auto& [typed, written] : paths)
    {
        SCOPED_TRACE (typed);
        click (d->chooseButton);
        ASSERT_TRUE (UiTestKit::answerChooserBox (typed, "Save"));
        const auto expected = home.getChildFile (written);
        ASSERT_TRUE (UiTestKit::pumpUntil ([&] { return d->outputFile == expected; }, std::chrono::seconds (2)))
            << d->outputFile.getFullPathName();
        EXPECT_TRUE (questions.empty());
        click (d->bounceButton);
        deliverCompletion();
        EXPECT_EQ (TestKit::readWav (expected).numChannels(), 2);
    }

    const auto stems = home.getChildFile ("stems");
    ASSERT_TRUE (stems.createDirectory().wasOk());
    click (d->stemsButton);
    click (d->chooseButton);
    ASSERT_TRUE (UiTestKit::answerChooserBox ("~/stems", "Open"));
    ASSERT_TRUE (UiTestKit::pumpUntil ([&] { return d->stemsFolder == stems; }, std::chrono::seconds (2)))
        << d->stemsFolder.getFullPathName();
    EXPECT_EQ (d->pathLabel.getText(), "stems");
    EXPECT_TRUE (questions.empty());
}

// A chosen file or folder that can't be the output is refused in a message box that says why, and
// the output stays as it was (they used to be ignored without a word).
TEST_F (BounceDialogTest, AChosenOutputThatCantBeOneIsRefusedSayingWhy)
{
    auto d = makeDialog();
    const auto mixStart = d->outputFile;
    const auto stemsStart = d->stemsFolder;
    ASSERT_TRUE (home.getChildFile ("taken.wav").createDirectory().wasOk());
    ASSERT_TRUE (home.getChildFile ("notes.txt").replaceWithText ("x"));
    const auto quoted = [&] (const char* name) { return home.getChildFile (name).getFullPathName().quoted(); };

    struct Case
    {
        bool stems;
        const char* chosen;
        juce::String why;
    };
    const Case cases[] = {
        { false, "missing/mix", "The folder " + quoted ("missing") + " does not exist." },
        { false, "notes.txt/mix", quoted ("notes.txt") + " is a file, not a folder." },
        { false, "taken", quoted ("taken.wav") + " is a folder, not a file." },
        { true, "missing", "The folder " + quoted ("missing") + " does not exist." },
        { true, "notes.txt", quoted ("notes.txt") + " is a file, not a folder." },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.chosen);
        if (c.stems)
            d->setStemsFolderFromChooser (home.getChildFile (c.chosen));
        else
            d->setOutputFromChooser (home.getChildFile (c.chosen));
        ASSERT_EQ (questions.size(), 1u);
        EXPECT_EQ (questions[0].options.getTitle(), "Bounce");
        EXPECT_EQ (questions[0].options.getMessage(), c.why);
        EXPECT_EQ (questions[0].options.getIconType(), juce::MessageBoxIconType::WarningIcon);
        EXPECT_EQ (questions[0].options.getNumButtons(), 1);
        questions.clear();
        EXPECT_EQ (d->outputFile, mixStart);
        EXPECT_EQ (d->stemsFolder, stemsStart);
    }
}

// A second BOUNCE in the same dialog does not replace the mix just made without asking: a default
// name moves on to the next free one, and a file the user chose is asked about before every render
// over it.
TEST_F (BounceDialogTest, ASecondBounceNeverReplacesTheFinishedMixUnasked)
{
    const auto take = projectTake (0);
    auto d = makeDialog();
    click (d->bounceButton);
    deliverCompletion();
    EXPECT_EQ (d->statusLabel.getText(), "Done: Song_" + todayTag() + ".wav");
    EXPECT_EQ (d->pathLabel.getText(), "Song_" + todayTag() + "_2.wav");
    click (d->bounceButton);
    deliverCompletion();
    EXPECT_EQ (d->statusLabel.getText(), "Done: Song_" + todayTag() + "_2.wav");
    EXPECT_TRUE (questions.empty());

    // A chosen file: rendered, then asked about before it is rendered over.
    const auto mine = home.getChildFile ("mine.wav");
    d->setOutputFromChooser (home.getChildFile ("mine"));
    click (d->bounceButton);
    deliverCompletion();
    ASSERT_TRUE (mine.existsAsFile());
    ASSERT_TRUE (mine.setLastModificationTime (juce::Time (2001, 0, 1, 0, 0)));
    // Every BOUNCE over it asks, and a yes covers the one render it starts: no, yes, then a third
    // BOUNCE that must ask again (declined, the file stays as the second one wrote it).
    for (const int answer : { 0, 1, 0 })
    {
        SCOPED_TRACE (answer);
        ASSERT_TRUE (mine.setLastModificationTime (juce::Time (2001, 0, 1, 0, 0)));
        click (d->bounceButton);
        ASSERT_EQ (questions.size(), 1u) << "rendered over the chosen file without asking";
        EXPECT_EQ (questions[0].options.getTitle(), "File Already Exists");
        EXPECT_EQ (questions[0].options.getMessage(), mine.getFullPathName().quoted() + " already exists. Replace it?");
        EXPECT_FALSE (bouncer->isBusy()) << "nothing renders before the answer";
        questions[0].answer (answer);
        questions.clear();
        if (answer == 1)
            deliverCompletion();
        EXPECT_EQ (mine.getLastModificationTime().getYear() == 2001, answer == 0);
        EXPECT_EQ (d->statusLabel.getText(), "Done: mine.wav");
    }

    // A yes covers its render also when that render fails and leaves the file as it was (here
    // the one take could not be read): the next BOUNCE asks again.
    const auto takeBytes = bytesOf (take);
    click (d->bounceButton);
    ASSERT_EQ (questions.size(), 1u);
    ASSERT_TRUE (take.deleteFile());
    questions[0].answer (1);
    questions.clear();
    deliverCompletion();
    EXPECT_TRUE (d->statusLabel.getText().startsWith ("Bounce failed: ")) << d->statusLabel.getText();
    ASSERT_TRUE (take.replaceWithData (takeBytes.getData(), takeBytes.getSize()));
    EXPECT_EQ (mine.getLastModificationTime().getYear(), 2001);
    click (d->bounceButton);
    EXPECT_EQ (questions.size(), 1u) << "the failed render's yes covered another one";
    EXPECT_FALSE (bouncer->isBusy());
}

#if JUCE_LINUX || JUCE_BSD
// A render onto a full disk (a file-size limit here) says what stood in the way, in the system's
// words, and its bar does not show it finished.
TEST_F (BounceDialogTest, AFailedRenderSaysWhatStoodInTheWayAndItsBarIsNotFull)
{
    projectTake (0);
    projectTake (1);
    auto d = makeDialog();
    const juce::String tooLarge (std::strerror (EFBIG));

    const std::pair<juce::TextButton*, juce::String> cases[] = { { &d->mixButton, tooLarge },
                                                                  { &d->stemsButton, "track_1.wav: " + tooLarge } };
    for (const auto& [mode, reason] : cases)
    {
        SCOPED_TRACE (mode->getButtonText());
        click (*mode);
        {
            TestKit::FileSizeLimit limit (4096); // a render of 4000 stereo 24-bit frames needs 24 kB
            ASSERT_TRUE (limit.ok);
            click (d->bounceButton);
            ASSERT_TRUE (bouncer->waitForThreadToExit (10000));
        }
        pumpPending();
        EXPECT_EQ (d->statusLabel.getText(), "Bounce failed: " + reason);
        EXPECT_EQ (d->progressValue, 0.0);
        EXPECT_TRUE (d->bounceButton.isEnabled());
    }
}
#endif

// The default stems folder is one that doesn't exist yet, and a stems render into a folder that
// holds files of the stems' names asks first, naming them.
TEST_F (BounceDialogTest, StemsNeverReplaceFilesWithoutAsking)
{
    projectTake (0);
    projectTake (1);
    engine->tracks[1]->name = "Vocals";

    // An earlier render of the day (from another dialog) is in the folder of the first default name.
    const auto earlier = bouncesFolder().getChildFile ("Song_" + todayTag()).getChildFile ("Vocals.wav");
    ASSERT_TRUE (earlier.create().wasOk());
    ASSERT_TRUE (earlier.replaceWithText ("earlier"));

    auto d = makeDialog();
    click (d->stemsButton);
    EXPECT_EQ (d->stemsFolder, bouncesFolder().getChildFile ("Song_" + todayTag() + "_2"));
    EXPECT_FALSE (d->stemsFolder.exists());

    // A chosen folder that holds the user's own files of two stems' names.
    const auto mine = home.getChildFile ("mine");
    ASSERT_TRUE (mine.getChildFile ("Vocals.wav").create().wasOk());
    ASSERT_TRUE (mine.getChildFile ("Vocals.wav").replaceWithText ("mine"));
    ASSERT_TRUE (mine.getChildFile ("track_1.wav").replaceWithText ("mine"));
    ASSERT_TRUE (mine.getChildFile ("other.wav").replaceWithText ("mine"));
    d->setStemsFolderFromChooser (mine);

    for (const int answer : { 0, 1 })
    {
        SCOPED_TRACE (answer);
        click (d->bounceButton);
        ASSERT_EQ (questions.size(), 1u);
        EXPECT_EQ (questions[0].options.getTitle(), "Files Already Exist");
        EXPECT_EQ (questions[0].options.getMessage(),
                   "The folder " + mine.getFullPathName().quoted() + " already holds track_1.wav, Vocals.wav. Replace them?");
        EXPECT_FALSE (bouncer->isBusy()) << "nothing renders before the answer";
        EXPECT_EQ (mine.getChildFile ("Vocals.wav").loadFileAsString(), "mine");
        questions[0].answer (answer);
        questions.clear();
        if (answer == 1)
            deliverCompletion();
    }
    EXPECT_EQ (d->statusLabel.getText(), "Done: mine");
    EXPECT_EQ (TestKit::readWav (mine.getChildFile ("Vocals.wav")).numChannels(), 2);
    EXPECT_EQ (mine.getChildFile ("other.wav").loadFileAsString(), "mine");
    EXPECT_EQ (earlier.loadFileAsString(), "earlier");
}

// A folder chosen for STEMS is not MIX's output: each mode keeps and shows its own.
TEST_F (BounceDialogTest, EachModeKeepsItsOwnOutput)
{
    projectTake (0);
    auto d = makeDialog();
    const auto mix = d->outputFile;
    const auto folder = home.getChildFile ("stems");
    ASSERT_TRUE (folder.createDirectory().wasOk());

    click (d->stemsButton);
    d->setStemsFolderFromChooser (folder);
    EXPECT_EQ (d->pathLabel.getText(), "stems");

    click (d->mixButton);
    EXPECT_EQ (d->pathLabel.getText(), mix.getFileName());
    click (d->bounceButton);
    deliverCompletion();
    EXPECT_EQ (d->statusLabel.getText(), "Done: " + mix.getFileName());
    EXPECT_EQ (TestKit::readWav (mix).numChannels(), 2);

    click (d->stemsButton);
    EXPECT_EQ (d->pathLabel.getText(), "stems");
    EXPECT_EQ (d->buildSpec().outputFile, folder);
}

// Whatever name the project has, the default names fit in a file name (255 bytes) and render.
TEST_F (BounceDialogTest, DefaultRenderNamesFitTheFileSystemWhateverTheProjectName)
{
    const juce::String names[] = { juce::String::repeatedString ("a", 250), juce::String::repeatedString ("b", 255),
                                   juce::String::repeatedString (juce::CharPointer_UTF8 ("\xc3\xa9"), 127) };
    for (const auto& name : names)
    {
        SCOPED_TRACE ((int) name.getNumBytesAsUTF8());
        ASSERT_TRUE (engine->newProject (name));
        projectTake (0);
        auto d = makeDialog();
        for (auto* mode : { &d->mixButton, &d->stemsButton })
        {
            click (*mode);
            const auto output = d->buildSpec().outputFile;
            EXPECT_LE (output.getFileName().getNumBytesAsUTF8(), 255u);
            EXPECT_TRUE (name.startsWith (output.getFileName().upToFirstOccurrenceOf ("_", false, false)));
            click (d->bounceButton);
            deliverCompletion();
            EXPECT_EQ (d->statusLabel.getText(), "Done: " + output.getFileName());
        }
    }
}
