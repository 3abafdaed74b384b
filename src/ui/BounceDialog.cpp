#include "ui/BounceDialog.h"

#include "engine/FileHelpers.h"
#include "ui/ChooserBox.h"
#include "ui/ChooserResult.h"
#include "ui/Colors.h"
#include "ui/MessageBoxes.h"

namespace Corvane
{
namespace
{
constexpr int pollIntervalMs = 80;

juce::String toggleText (const Track& t, int index)
{
    return t.name.isNotEmpty() ? t.name : "Track " + juce::String (index + 1);
}

// The file of the track's current take, or an empty file when it has none.
juce::File currentTakeFile (const Track& t)
{
    const int slot = t.activeTake.load();
    if (slot < 0 || slot > 2 || t.takes[(size_t) slot] == nullptr)
        return {};
    return t.takes[(size_t) slot]->file;
}

double deviceSampleRate (AudioEngine& engine)
{
    if (auto* device = engine.deviceManager.getCurrentAudioDevice())
        if (const double rate = device->getCurrentSampleRate(); rate > 0.0)
            return rate;
    return 44100.0;
}

void setLit (juce::TextButton& b, bool lit)
{
    b.setColour (juce::TextButton::buttonColourId, lit ? Colors::canvas : Colors::ink);
    b.setColour (juce::TextButton::textColourOffId, lit ? Colors::ink : Colors::canvas);
}

// A merged track, and the target, start again from a neutral mixer. Solo, arm-safe, name, input,
// echo settings, send level and wow stay.
void resetMixer (Track& t)
{
    t.gain = 1.0f;
    t.pan = 0.0f;
    t.muted = false;
    t.armed = false; // directly: the device's buffer size is left alone
    t.compAmount = 0.0f;
    t.hpfCutoff = 0.0f;
    t.hpfDirty = true;
    t.tapeDrive = 0.0f;
    t.eqLow = 0.0f;
    t.eqMid = 0.0f;
    t.eqMidFreq = 2500.0f;
    t.eqHigh = 0.0f;
    t.eqDirty = true;
    t.harmColor = 0.0f;
}

juce::String noFreeSlotMessage (int target)
{
    return "Track " + juce::String (target + 1) + " has no free take slot.";
}

// A file name holds at most this many bytes on the systems the program runs on.
constexpr int maxFileNameBytes = 255;

// The text cut to whole characters that take at most maxBytes in UTF-8.
juce::String cutToBytes (const juce::String& text, int maxBytes)
{
    if ((int) text.getNumBytesAsUTF8() <= maxBytes)
        return text;

    juce::String cut;
    int bytes = 0;
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto size = (int) juce::CharPointer_UTF8::getBytesRequiredFor (*p);
        if (bytes + size > maxBytes)
            break;
        cut += *p;
        bytes += size;
    }
    return cut;
}

// The default renders: "<project>_<Mon><day>" then "_2", "_3" ... with the extension (".wav" for
// the mix, none for the stems folder), the first that is free, in the project's "bounces" folder.
// The project name is cut so that every candidate up to "_9999" fits in one file name.
juce::File firstFreeDefault (const AudioEngine& engine, const juce::String& extension, bool folderCounts)
{
    static const char* const months[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };

    // Built through childFile: a project named "~" renders into its own folder, not the home folder.
    // A name that can't be a folder of the data folder (a project file's own name, opened from a
    // folder without one) renders into the open project's folder.
    auto projectFolder = FileHelpers::childFile (juce::File::getSpecialLocation (juce::File::userDocumentsDirectory)
                                                     .getChildFile (FileHelpers::dataFolderName()),
                                                 engine.project.projectName);
    if (projectFolder == juce::File())
        projectFolder = engine.project.projectDir;
    const auto folder = FileHelpers::childFile (projectFolder, "bounces");
    FileHelpers::ensureDirectoryExists (folder);

    const auto now = juce::Time::getCurrentTime();
    const auto tag = "_" + juce::String (months[juce::jlimit (0, 11, now.getMonth())]) + juce::String (now.getDayOfMonth());
    const int reserved = (int) tag.getNumBytesAsUTF8() + (int) juce::String ("_9999").getNumBytesAsUTF8()
                         + (int) extension.getNumBytesAsUTF8();
    const auto base = cutToBytes (engine.project.projectName, maxFileNameBytes - reserved) + tag;

    const auto taken = [&] (const juce::File& f) {
        return (folderCounts ? f.exists() : f.existsAsFile()) || engine.isTakeFile (f);
    };

    auto candidate = FileHelpers::childFile (folder, base + extension);
    for (int n = 2; candidate != juce::File() && taken (candidate); ++n)
        candidate = FileHelpers::childFile (folder, base + "_" + juce::String (n) + extension);
    return candidate;
}

// What a merge needs at its completion, captured when its render starts: the completion may run
// after the dialog has gone, and the tracks may have changed meanwhile.
struct MergeJob
{
    int target = -1;
    std::vector<int> sources;                                  // the ticked tracks
    std::array<juce::File, AudioEngine::numTracks> sourceTakes; // each one's current take file
    juce::File projectDir;
};

// Installs a finished merge: the rendered file becomes a take of the target and the merged tracks
// lose their current takes and mixer settings. Nothing is changed unless the project is still the
// one the render started in; a source track is cleared only when its current take is still the
// one that went into the render. Returns the status text; applied tells whether anything changed.
juce::String applyMerge (AudioEngine& engine, const MergeJob& job, const juce::File& file, bool& applied)
{
    applied = false;

    if (engine.project.projectDir != job.projectDir)
        return "Project changed: merge not applied.";

    if (job.target < 0 || job.target >= AudioEngine::numTracks)
        return "Bounce failed!";

    auto& target = *engine.tracks[(size_t) job.target];
    const int slot = target.findFreeSlot();
    if (slot < 0)
        return noFreeSlotMessage (job.target) + " Kept " + file.getFileName() + ".";

    target.loadFileAsTake (file, slot);
    resetMixer (target);
    target.prepareForPlayback (deviceSampleRate (engine), engine.blockSize);

    for (const int i : job.sources)
    {
        if (i == job.target || i < 0 || i >= AudioEngine::numTracks)
            continue;

        auto& t = *engine.tracks[(size_t) i];
        if (currentTakeFile (t) != job.sourceTakes[(size_t) i])
            continue; // its take changed during the render: what it holds now is not in the merge

        const int active = t.activeTake.load();
        if (active >= 0)
        {
            // A take that could not be read was not rendered, so it is not in the merged file.
            if (t.takes[(size_t) active]->createReader() == nullptr)
                continue;

            if (engine.onTakeReplacing)
                engine.onTakeReplacing (i);
            t.deleteTake (active);
        }
        resetMixer (t);
    }

    applied = true;
    return "Merged to Track " + juce::String (job.target + 1);
}
} // namespace

//==============================================================================
// The dialog's window, which owns it. It is put on the desktop only once it has its final size and
// place. A window that goes on the desktop first (as the framework's own dialog launcher does) is
// created 1 x 1 at the screen's corner and then resized and moved; under a window manager those
// changes are requests that it grants later, and when the window reads its geometry from the
// display in between, it lays its content out at 0 x 0, fits itself around that (2 x 28: borders
// and title bar) and asks the display for that size, where it stays: an invisible modal window.
// For the same reason its size never follows its content: the dialog has a fixed size.
class BounceDialog::Window : public juce::DialogWindow
{
public:
    Window (const juce::String& title, BounceDialog* dialog, juce::Component* centreAround)
        : juce::DialogWindow (title, Colors::darkBrown, true, false)
    {
        setUsingNativeTitleBar (false);
        setResizable (false, false);

        const int width = dialog->getWidth(), height = dialog->getHeight();
        setContentOwned (dialog, false);
        setContentComponentSize (width, height);

        if (centreAround != nullptr)
            centreAround = centreAround->getTopLevelComponent();
        centreAroundComponent (centreAround, getWidth(), getHeight());

        setAlwaysOnTop (juce::WindowUtils::areThereAnyAlwaysOnTopWindows());
        placed = getPosition();
        keepPlace = true;
        addToDesktop();
    }

    // Escape comes here too.
    void closeButtonPressed() override
    {
        if (auto* dialog = dynamic_cast<BounceDialog*> (getContentComponent()))
            dialog->calledOff = true;
        setVisible (false);
    }
    bool escapeKeyPressed() override
    {
        closeButtonPressed();
        return true;
    }

    // A window manager puts a new window in place in steps, and the framework can read the
    // window's position from the display between them (the corner of the screen, where the
    // manager's frame starts out) and, at its first paint, send that position back to the display
    // as the window's own: the dialog then opens in the corner. Until the user takes the window,
    // it goes back where it was put, a few times at most so as never to fight a manager that
    // wants it elsewhere.
    void moved() override
    {
        juce::DialogWindow::moved();
        if (! keepPlace || getPosition() == placed || corrections >= 3)
            return;

        ++corrections;
        juce::MessageManager::callAsync ([safe = juce::Component::SafePointer<Window> (this)] {
            if (safe != nullptr && safe->keepPlace)
                safe->setTopLeftPosition (safe->placed);
        });
    }

    void mouseDown (const juce::MouseEvent& e) override
    {
        keepPlace = false; // the title bar is being taken: from now on the user places the window
        juce::DialogWindow::mouseDown (e);
    }

private:
    juce::Point<int> placed;
    bool keepPlace = false;
    int corrections = 0;
};

void BounceDialog::showInWindow (AudioEngine& engine, BounceEngine& bounceEngine, bool isMerge,
                                 std::function<void()> onMergeComplete, juce::Component* centreAround)
{
    auto* dialog = new BounceDialog (engine, bounceEngine, isMerge);
    if (onMergeComplete)
        dialog->onMergeComplete = std::move (onMergeComplete);

    // Modal; the window deletes itself, and the dialog with it, once it is closed.
    createWindow (dialog, isMerge, centreAround).release()->enterModalState (true, nullptr, true);
}

std::unique_ptr<juce::DialogWindow> BounceDialog::createWindow (BounceDialog* dialog, bool isMerge,
                                                                juce::Component* centreAround)
{
    return std::make_unique<Window> (isMerge ? "Merge" : "Bounce", dialog, centreAround);
}

BounceDialog::BounceDialog (AudioEngine& e, BounceEngine& b, bool isMerge)
    : engine (e), bounceEngine (b)
{
    setSize (320, 430);

    for (size_t i = 0; i < trackToggles.size(); ++i)
    {
        const auto& t = *engine.tracks[i];
        auto& toggle = trackToggles[i];
        toggle.setButtonText (toggleText (t, (int) i));
        const bool hasTake = currentTakeFile (t) != juce::File();
        toggle.setEnabled (hasTake);
        toggle.setToggleState (hasTake, juce::dontSendNotification);
        toggle.onStateChange = [this] { updateToggleButtons(); };
        addAndMakeVisible (toggle);
    }

    for (auto* b : { &mixButton, &stemsButton, &mergeButton, &trackFxButton, &masterBusButton })
    {
        b->setClickingTogglesState (false);
        addAndMakeVisible (*b);
    }
    mixButton.onClick = [this]
    {
        stemsMode = false;
        mergeMode = false;
        updateToggleButtons();
    };
    stemsButton.onClick = [this]
    {
        stemsMode = true;
        mergeMode = false;
        updateToggleButtons();
    };
    mergeButton.onClick = [this]
    {
        stemsMode = false;
        mergeMode = true;
        updateToggleButtons();
    };
    trackFxButton.onClick = [this]
    {
        trackFxOn = ! trackFxOn;
        updateToggleButtons();
    };
    masterBusButton.onClick = [this]
    {
        masterBusOn = ! masterBusOn;
        updateToggleButtons();
    };
    trackFxButton.setVisible (false);

    for (int i = 0; i < AudioEngine::numTracks; ++i)
    {
        const auto& name = engine.tracks[(size_t) i]->name;
        targetTrackBox.addItem (name.isNotEmpty() ? name.toUpperCase() : "TRACK " + juce::String (i + 1), i + 1);
    }
    targetTrackBox.setSelectedId (1, juce::dontSendNotification);
    addChildComponent (targetTrackBox);

    outputFile = defaultOutputFile (engine);
    stemsFolder = defaultStemsFolder (engine);
    pathLabel.setText (outputFile.getFileName(), juce::dontSendNotification);
    pathLabel.setColour (juce::Label::textColourId, Colors::cream);
    pathLabel.setFont (juce::FontOptions (10.0f));
    addAndMakeVisible (pathLabel);

    chooseButton.onClick = [this] { openChooser(); };
    bounceButton.onClick = [this] { startBounce(); };
    cancelButton.onClick = [this]
    {
        calledOff = true;
        if (auto* window = findParentComponentOfClass<juce::DialogWindow>())
            window->exitModalState (0);
    };
    addAndMakeVisible (chooseButton);
    addAndMakeVisible (bounceButton);
    addAndMakeVisible (cancelButton);

    statusLabel.setColour (juce::Label::textColourId, Colors::cream);
    addAndMakeVisible (statusLabel);
    addAndMakeVisible (progressBar);

    showMessageBox = MessageBoxes::show;

    mergeMode = isMerge;
    updateToggleButtons();
}

BounceDialog::~BounceDialog()
{
    // The poll points at this dialog: stop it before anything else goes.
    poller.reset();
}

//==============================================================================
void BounceDialog::updateToggleButtons()
{
    int ticked = 0;
    for (auto& t : trackToggles)
        if (t.getToggleState())
            ++ticked;

    masterBusButton.setEnabled (! stemsMode && ! mergeMode && ticked >= 2);

    setLit (mixButton, ! stemsMode && ! mergeMode);
    setLit (stemsButton, stemsMode);
    setLit (mergeButton, mergeMode);
    setLit (trackFxButton, trackFxOn);
    setLit (masterBusButton, masterBusOn);

    trackFxButton.setVisible (stemsMode);
    masterBusButton.setVisible (! stemsMode);

    statusLabel.setText (mergeMode ? "Select tracks to merge." : "Select tracks to bounce.", juce::dontSendNotification);

    chooseButton.setVisible (! mergeMode);
    pathLabel.setVisible (! mergeMode);
    targetTrackBox.setVisible (mergeMode);
    chooseButton.setButtonText (stemsMode ? "FOLDER..." : "CHOOSE...");
    showOutput();

    repaint();
}

void BounceDialog::showOutput()
{
    pathLabel.setText ((stemsMode ? stemsFolder : outputFile).getFileName(), juce::dontSendNotification);
}

void BounceDialog::paint (juce::Graphics& g)
{
    g.fillAll (Colors::darkBrown);
    g.setColour (Colors::cream);
    g.setFont (juce::FontOptions (12.0f));
    g.drawText (mergeMode ? "MERGE" : "BOUNCE TO DISK", 4, 4, getWidth() - 8, 16, juce::Justification::centredLeft, true);
}

void BounceDialog::resized()
{
    auto area = getLocalBounds().reduced (8);
    area.removeFromTop (24); // heading

    for (auto& t : trackToggles)
        t.setBounds (area.removeFromTop (24).reduced (2));

    area.removeFromTop (8);
    auto modeRow = area.removeFromTop (26);
    const int third = modeRow.getWidth() / 3;
    mixButton.setBounds (modeRow.removeFromLeft (third).reduced (2));
    stemsButton.setBounds (modeRow.removeFromLeft (third).reduced (2));
    mergeButton.setBounds (modeRow.reduced (2));

    area.removeFromTop (4);
    const auto optionRow = area.removeFromTop (26).reduced (2);
    trackFxButton.setBounds (optionRow);
    masterBusButton.setBounds (optionRow);

    area.removeFromTop (8);
    auto outputRow = area.removeFromTop (24);
    targetTrackBox.setBounds (outputRow.reduced (2));
    chooseButton.setBounds (outputRow.removeFromLeft (90).reduced (2));
    pathLabel.setBounds (outputRow.reduced (4, 0));

    area.removeFromTop (8);
    statusLabel.setBounds (area.removeFromTop (20));
    progressBar.setBounds (area.removeFromTop (18).reduced (0, 2));

    area.removeFromTop (8);
    auto buttonRow = area.removeFromTop (28);
    bounceButton.setBounds (buttonRow.removeFromLeft (100).reduced (2));
    cancelButton.setBounds (buttonRow.removeFromLeft (80).reduced (2));
}

//==============================================================================
juce::File BounceDialog::defaultOutputFile (const AudioEngine& engine)
{
    return firstFreeDefault (engine, ".wav", false);
}

juce::File BounceDialog::defaultStemsFolder (const AudioEngine& engine)
{
    // A stems render writes into this folder: one that holds nothing yet.
    return firstFreeDefault (engine, juce::String(), true);
}

juce::StringArray BounceDialog::existingStemFiles() const
{
    juce::StringArray names;
    for (const auto& stem : BounceEngine::stemTargets (engine, tickedTracks(), stemsFolder))
        if (stem.file.exists())
            names.add (stem.file.getFileName());
    return names;
}

std::vector<int> BounceDialog::tickedTracks() const
{
    std::vector<int> ticked;
    for (size_t i = 0; i < trackToggles.size(); ++i)
        if (trackToggles[i].getToggleState())
            ticked.push_back ((int) i);
    return ticked;
}

BounceEngine::BounceSpec BounceDialog::buildSpec() const
{
    BounceEngine::BounceSpec spec;
    spec.trackIndices = tickedTracks();
    spec.outputFile = outputFile;
    spec.sampleRate = deviceSampleRate (engine);
    spec.bitDepth = 24;
    spec.deleteSourceTakes = false;
    spec.includeTrackFx = stemsMode ? trackFxOn : true;
    spec.includeMasterBus = stemsMode || mergeMode ? false : masterBusOn;
    spec.stems = stemsMode;
    spec.suppressTrackWow = mergeMode;
    spec.includeEchoSend = ! mergeMode;
    if (stemsMode)
        spec.outputFile = stemsFolder;
    return spec;
}

//==============================================================================
void BounceDialog::openChooser()
{
    const bool forStems = stemsMode;
    juce::Component::SafePointer<BounceDialog> safe (this);

    if (forStems)
    {
        // Opened on the stems folder, or where the default one will be made: the box then offers
        // the folder it shows, with an empty name field.
        const auto start = stemsFolder.isDirectory() ? stemsFolder : stemsFolder.getParentDirectory();
        chooser = std::make_unique<juce::FileChooser> ("Choose stems folder...", start, juce::String(), true);
        ChooserBox::launch (*chooser, juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectDirectories,
                            [safe] (const juce::FileChooser& fc)
                            {
                                if (safe != nullptr)
                                    safe->setStemsFolderFromChooser (ChooserResult::fileNamed (fc));
                            });
    }
    else
    {
        // The chooser is not asked to warn about replacing: the file it returns is not always the
        // one written (".wav" is added, a "~" name is placed in its folder), so the question is
        // asked about that file afterwards.
        chooser = std::make_unique<juce::FileChooser> ("Save bounce as...", outputFile, "*.wav", true);
        ChooserBox::launch (*chooser, juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles,
                            [safe] (const juce::FileChooser& fc)
                            {
                                if (safe != nullptr)
                                    safe->setOutputFromChooser (ChooserResult::fileNamed (fc));
                            });
    }
}

void BounceDialog::refuseChosen (const juce::String& why)
{
    showMessageBox (juce::MessageBoxOptions()
                        .withIconType (juce::MessageBoxIconType::WarningIcon)
                        .withTitle ("Bounce")
                        .withMessage (why)
                        .withButton ("OK")
                        .withAssociatedComponent (this),
                    nullptr);
}

void BounceDialog::setOutputFromChooser (const juce::File& result)
{
    if (result == juce::File())
        return;

    // Named in the chosen file's own folder: withFileExtension would read a leading "~" as a home
    // folder.
    const auto folder = result.getParentDirectory();
    const auto wav = FileHelpers::childFile (folder, result.getFileNameWithoutExtension() + ".wav");
    if (wav == juce::File())
    {
        refuseChosen (result.getFileName().quoted() + " can't be a file name.");
        return;
    }
    if (! folder.isDirectory())
    {
        refuseChosen (folder.existsAsFile() ? folder.getFullPathName().quoted() + " is a file, not a folder."
                                            : "The folder " + folder.getFullPathName().quoted() + " does not exist.");
        return;
    }
    if (wav.isDirectory())
    {
        refuseChosen (wav.getFullPathName().quoted() + " is a folder, not a file.");
        return;
    }

    if (engine.isTakeFile (wav))
    {
        statusLabel.setText (wav.getFileName() + " is a take of the open project. Choose another file.",
                             juce::dontSendNotification);
        return;
    }

    // Until the question is answered the output stays as it was.
    if (wav.existsAsFile())
    {
        showMessageBox (juce::MessageBoxOptions::makeOptionsOkCancel (
                            juce::MessageBoxIconType::WarningIcon, "File Already Exists",
                            wav.getFullPathName().quoted() + " already exists. Replace it?",
                            "Replace", "Cancel", this),
                        [safe = juce::Component::SafePointer<BounceDialog> (this), wav] (int answer) {
                            if (safe == nullptr || answer != 1)
                                return;
                            safe->replaceAgreed = wav;
                            safe->setOutputFile (wav, false);
                        });
        return;
    }

    setOutputFile (wav, false);
}

void BounceDialog::setOutputFile (const juce::File& file, bool isDefault)
{
    outputFile = file;
    outputIsDefault = isDefault;
    showOutput();
}

void BounceDialog::setStemsFolder (const juce::File& folder, bool isDefault)
{
    stemsFolder = folder;
    stemsFolderIsDefault = isDefault;
    showOutput();
}

void BounceDialog::setStemsFolderFromChooser (const juce::File& result)
{
    if (result == juce::File())
        return;

    if (! result.isDirectory())
    {
        refuseChosen (result.existsAsFile() ? result.getFullPathName().quoted() + " is a file, not a folder."
                                            : "The folder " + result.getFullPathName().quoted() + " does not exist.");
        return;
    }

    setStemsFolder (result, false);
}

//==============================================================================
juce::String BounceDialog::mergeConfirmationMessage() const
{
    juce::StringArray names;
    for (const int i : tickedTracks())
        names.add (toggleText (*engine.tracks[(size_t) i], i));

    return "Merge " + names.joinIntoString (", ") + " onto Track " + juce::String (targetTrackBox.getSelectedId()) + "?";
}

bool BounceDialog::refuseFullTarget()
{
    if (! mergeMode)
        return false;

    const int target = targetTrackBox.getSelectedId() - 1;
    if (target < 0 || target >= AudioEngine::numTracks || engine.tracks[(size_t) target]->findFreeSlot() >= 0)
        return false;

    statusLabel.setText (noFreeSlotMessage (target), juce::dontSendNotification);
    return true;
}

void BounceDialog::startBounce()
{
    if (tickedTracks().empty())
    {
        statusLabel.setText ("No tracks selected.", juce::dontSendNotification);
        return;
    }

    // While another render runs the renderer refuses at once: no point asking first.
    if (bounceEngine.isBusy())
    {
        doBounce();
        return;
    }

    if (stemsMode)
    {
        const auto existing = existingStemFiles();
        if (existing.isEmpty())
            doBounce();
        else
            askThenBounce ("Files Already Exist",
                           "The folder " + stemsFolder.getFullPathName().quoted() + " already holds "
                               + existing.joinIntoString (", ") + ". Replace "
                               + (existing.size() == 1 ? "it" : "them") + "?",
                           {});
        return;
    }

    if (! mergeMode)
    {
        // A take is never rendered over (doBounce moves on from one); any other existing file is
        // replaced only with the user's word.
        if (outputFile.existsAsFile() && ! engine.isTakeFile (outputFile)
            && ! FileHelpers::isSameFile (outputFile, replaceAgreed))
            askThenBounce ("File Already Exists", outputFile.getFullPathName().quoted() + " already exists. Replace it?",
                           outputFile);
        else
            doBounce();
        return;
    }

    if (refuseFullTarget())
        return;

    showMessageBox (juce::MessageBoxOptions::makeOptionsOkCancel (juce::MessageBoxIconType::NoIcon, "Merge",
                                                                  mergeConfirmationMessage(), "Merge", "Cancel", this),
                    [safe = juce::Component::SafePointer<BounceDialog> (this)] (int result) {
                        if (safe != nullptr)
                            safe->mergeConfirmationAnswered (result);
                    });
}

void BounceDialog::askThenBounce (const juce::String& title, const juce::String& message, const juce::File& agreed)
{
    showMessageBox (juce::MessageBoxOptions::makeOptionsOkCancel (juce::MessageBoxIconType::WarningIcon, title, message,
                                                                  "Replace", "Cancel", this),
                    [safe = juce::Component::SafePointer<BounceDialog> (this), agreed] (int answer) {
                        if (safe == nullptr || answer != 1)
                            return;
                        if (agreed != juce::File())
                            safe->replaceAgreed = agreed;
                        safe->doBounce();
                    });
}

void BounceDialog::mergeConfirmationAnswered (int result)
{
    if (result == 1)
        doBounce();
}

void BounceDialog::doBounce()
{
    // Polls the renderer's progress while a render of this dialog runs. Owned by the dialog.
    class ProgressPoller : public juce::Timer
    {
    public:
        explicit ProgressPoller (BounceDialog* d) : dialog (d) {}
        ~ProgressPoller() override { stopTimer(); }
        void timerCallback() override { dialog->updateProgress(); }

    private:
        BounceDialog* dialog;
    };

    if (refuseFullTarget())
        return;

    // A take is never written over: after a merge the output name is the target's new take, and
    // a chosen file may be a take too. A merge (whose output the dialog doesn't show) never
    // replaces an existing file the user has not agreed to. Both move on to the next free default
    // name.
    if (! stemsMode
        && (engine.isTakeFile (outputFile)
            || (mergeMode && outputFile.exists() && ! FileHelpers::isSameFile (outputFile, replaceAgreed))))
        setOutputFile (defaultOutputFile (engine), true);

    auto spec = buildSpec();
    const bool stems = spec.stems;
    const auto rendered = spec.outputFile;

    MergeJob merge;
    if (mergeMode)
    {
        merge.target = targetTrackBox.getSelectedId() - 1;
        merge.sources = spec.trackIndices;
        for (const int i : merge.sources)
            merge.sourceTakes[(size_t) i] = currentTakeFile (*engine.tracks[(size_t) i]);
        merge.projectDir = engine.project.projectDir;
    }

    statusLabel.setText ("Bouncing...", juce::dontSendNotification);
    bounceButton.setEnabled (false);
    progressValue = 0.0;
    progressBar.repaint();

    if (engine.playing.load())
        engine.stop();

    // The completion may arrive after the dialog has gone (CANCEL and Escape do not stop the
    // render): it reaches the dialog only through the safe pointer. The engine and the renderer
    // outlive it (the renderer drops completions once it has gone).
    auto completion = [safe = juce::Component::SafePointer<BounceDialog> (this), &eng = engine,
                       &renderer = bounceEngine, merge = std::move (merge), whenMerged = onMergeComplete, stems,
                       rendered] (bool ok, const juce::File& file)
    {
        if (merge.target >= 0 && (safe == nullptr || safe->calledOff))
        {
            // The dialog was closed before the merge finished (CANCEL, Escape, the close button),
            // whether or not its window has gone yet: the merge was called off. Nothing of it is applied, and its file, which nothing
            // names, goes.
            if (ok && ! eng.isTakeFile (file))
                FileHelpers::deleteFilePermanently (file);
            return;
        }

        juce::String status;
        bool merged = false;
        if (! ok)
            status = "Bounce failed: " + renderer.getFailureReason();
        else if (merge.target < 0)
            status = "Done: " + file.getFileName();
        else
            status = applyMerge (eng, merge, file, merged);

        if (safe != nullptr)
            safe->finishRender (ok, stems, rendered, status);

        if (merged && whenMerged)
            whenMerged();

        if (safe != nullptr)
            safe->poller.reset();
    };

    if (bounceEngine.startBounce (std::move (spec), std::move (completion)))
    {
        poller = std::make_unique<ProgressPoller> (this);
        poller->startTimer (pollIntervalMs);
    }
    else
    {
        // BOUNCE stays disabled: the dialog has to be opened again.
        statusLabel.setText ("Already running!", juce::dontSendNotification);
    }
}

void BounceDialog::finishRender (bool ok, bool stems, const juce::File& rendered, const juce::String& status)
{
    bounceButton.setEnabled (true);
    // A failed render did not finish: its bar doesn't say it did.
    progressValue = ok ? 1.0 : 0.0;
    progressBar.repaint();
    statusLabel.setText (status, juce::dontSendNotification);

    // An agreement to replace a chosen file covers the one render that it started, whether that
    // render wrote the file or failed: the next one over it asks again.
    if (! stems && FileHelpers::isSameFile (rendered, replaceAgreed))
        replaceAgreed = juce::File();

    if (! ok)
        return;

    // What was just written is not rendered over without a new question: a default output moves
    // on to the next free default name.
    if (stems)
    {
        if (stemsFolderIsDefault && stemsFolder == rendered)
            setStemsFolder (defaultStemsFolder (engine), true);
        return;
    }

    if (outputIsDefault && outputFile == rendered)
        setOutputFile (defaultOutputFile (engine), true);
}

void BounceDialog::updateProgress()
{
    progressValue = (double) bounceEngine.progress.load();
    progressBar.repaint();
}
} // namespace Corvane
