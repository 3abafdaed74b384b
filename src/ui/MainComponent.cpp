#include "ui/MainComponent.h"

#include "engine/FileHelpers.h"
#include "engine/SampleRateConverter.h"
#include "engine/TakeFileCheck.h"
#include "ui/BounceDialog.h"
#include "ui/ChooserBox.h"
#include "ui/ClickSettingsPanel.h"
#include "ui/Colors.h"
#include "ui/DeadlineCall.h"
#include "ui/HelpPanels.h"
#include "ui/MessageBoxes.h"
#include "ui/ScrubBar.h"
#include "ui/ToolWindowLookAndFeel.h"

namespace Corvane
{
namespace
{
constexpr int autosaveInterval = 450; // timer ticks, about 15 s at 30 Hz
constexpr int menuFlashMilliseconds = 150;

// Menu result ids.
enum MenuId
{
    newProjectId = 1,
    openProjectId = 2,
    saveProjectId = 3,
    audioSettingsId = 4,
    importAudioId = 5,
    bounceId = 10,
    mergeId = 11,
    clearTrackBaseId = 20,
    clickSettingsId = 30,
    removeEchoId = 41,
    printEchoId = 43,
    shortcutsId = 100,
    aboutId = 101,
    echoGuideId = 102,
    updateCheckId = 103,
    echoTrackBaseId = 200
};

const char* const renderRunningText = "A bounce is already in progress.";

const char* const noDeviceText = "No audio device is running, so nothing can be recorded.\n"
                                 "Choose one in File > Audio Settings...";


// A folder name holds at most this many bytes on the systems the program runs on.
constexpr int maxFolderNameBytes = 255;

// The dialog that asks which track an imported file goes to; it owns its track chooser.
class ImportTrackDialog : public juce::AlertWindow
{
public:
    ImportTrackDialog() : juce::AlertWindow ("Import to Track", "Choose destination track:", juce::MessageBoxIconType::NoIcon)
    {
        for (int i = 1; i <= AudioEngine::numTracks; ++i)
            trackBox.addItem ("Track " + juce::String (i), i);
        trackBox.setSelectedId (1, juce::dontSendNotification);
        trackBox.setSize (200, 24);
        addCustomComponent (&trackBox);
        addButton ("Import", 1);
        addButton ("Cancel", 0);
    }

    ~ImportTrackDialog() override { removeCustomComponent (0); }

    juce::ComboBox trackBox;
};

juce::String dateTimeName (juce::Time t)
{
    return juce::String (t.getYear()) + "-" + juce::String (t.getMonth() + 1).paddedLeft ('0', 2) + "-"
           + juce::String (t.getDayOfMonth()).paddedLeft ('0', 2) + " " + juce::String (t.getHours()).paddedLeft ('0', 2)
           + juce::String (t.getMinutes()).paddedLeft ('0', 2);
}
} // namespace

//==============================================================================
namespace
{
// A tool window is put on the desktop once it is complete: a change of style (the native title
// bar, resizing) made to a window already there makes the framework replace its native window,
// show the new one at once and give it the keyboard, which goes nowhere when that window is
// replaced in turn.
void showToolWindow (juce::DocumentWindow& window, juce::Component* content)
{
    window.setContentOwned (content, true);
    window.setResizable (false, false);
    window.setUsingNativeTitleBar (true);
    window.centreWithSize (window.getWidth(), window.getHeight());
    window.addToDesktop();
    window.setVisible (true);
    window.setWantsKeyboardFocus (false);
}
} // namespace

MainComponent::ShortcutsWindow::ShortcutsWindow (juce::Component* content, std::function<void()> close)
    : juce::DocumentWindow ("Keyboard Shortcuts", Colors::canvas, juce::DocumentWindow::closeButton, false),
      onClose (std::move (close))
{
    showToolWindow (*this, content);
}

MainComponent::ShortcutsWindow::~ShortcutsWindow() = default;

void MainComponent::ShortcutsWindow::closeButtonPressed()
{
    // onClose deletes this window: nothing of it may be touched afterwards.
    if (onClose)
        onClose();
}

bool MainComponent::ShortcutsWindow::keyPressed (const juce::KeyPress& key)
{
    return onKey != nullptr && onKey (key);
}

MainComponent::ClickSettingsWindow::ClickSettingsWindow (AudioEngine& engine, std::function<void()> close)
    : juce::DocumentWindow ("Click Settings", Colors::canvas, juce::DocumentWindow::closeButton, false),
      onClose (std::move (close))
{
    showToolWindow (*this, new ClickSettingsPanel (engine));
}

MainComponent::ClickSettingsWindow::~ClickSettingsWindow() = default;

void MainComponent::ClickSettingsWindow::closeButtonPressed()
{
    if (onClose)
        onClose();
}

bool MainComponent::ClickSettingsWindow::keyPressed (const juce::KeyPress& key)
{
    // The tempo field takes its own keys while it is being edited; the rest come here.
    return onKey != nullptr && onKey (key);
}

//==============================================================================
MainComponent::MainComponent()
{
    showMessageBox = MessageBoxes::show;

    setLookAndFeel (&lookAndFeel);

    transportBar.getRecordStartTime = [this] { return engine.bookmarkSeconds; };
    transportBar.onRecordRefused = [this] { handleRecordRefused(); };
    masterStrip.onRecordRefused = [this] { refuseRecordingWithoutDevice(); };

    addAndMakeVisible (menuBar);
    addAndMakeVisible (transportBar);

    for (int i = 0; i < 8; ++i)
    {
        auto strip = std::make_unique<TrackStrip> (i, engine);
        strip->onStripClicked = [this] (int index) { stripClicked (index); };
        strip->onGroupAction = [this] (int index, TrackStrip::GroupAction action, bool state) {
            groupAction (index, action, state);
        };
        addAndMakeVisible (*strip);
        strips[(size_t) i] = std::move (strip);
    }
    addAndMakeVisible (masterStrip);

    setSize (1104, 748);
    setWantsKeyboardFocus (true);

    engine.onTakeReplacing = [this] (int track) {
        // No display may keep listening to a take that the engine is about to replace.
        if (track >= 0 && track < 8)
            strips[(size_t) track]->waveform.setTake (nullptr);
    };
    engine.initialise();

    startTimerHz (30);
    openStartupProject();
    setFocusedTrack (0);

    juce::MessageManager::callAsync ([safe = juce::Component::SafePointer<MainComponent> (this)] {
        if (safe != nullptr)
            safe->welcome();
    });
}

MainComponent::~MainComponent()
{
    stopTimer();
    // A record pass or punch still open at quit is closed and worked into its track first, so
    // that the save below names it.
    engine.stop();
    if (isProjectOpen())
        engine.saveProject();
    engine.shutdown();
    setLookAndFeel (nullptr);
}

//==============================================================================
juce::File MainComponent::dataFolder()
{
    return juce::File::getSpecialLocation (juce::File::userDocumentsDirectory)
        .getChildFile (FileHelpers::dataFolderName());
}

juce::File MainComponent::welcomeMarker()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
        .getChildFile ("Application Support")
        .getChildFile ("Lumbrel")
        .getChildFile (".welcomed");
}

juce::File MainComponent::startupProjectFile (const juce::File& data)
{
    juce::File candidate;
    const auto record = data.getChildFile (".last_project");
    if (record.existsAsFile())
    {
        const auto path = record.loadFileAsString().trim();
        if (juce::File::isAbsolutePath (path) && juce::File (path).existsAsFile())
            candidate = juce::File (path);
    }
    if (! candidate.existsAsFile())
    {
        const auto session = data.getChildFile ("Session").getChildFile ("project.json");
        if (session.existsAsFile())
            candidate = session;
    }
    return candidate.existsAsFile() ? candidate : juce::File();
}

juce::String MainComponent::newProjectName (const juce::File& data, juce::Time now)
{
    const auto base = dateTimeName (now);
    auto name = base;
    for (int n = 2; FileHelpers::childFile (data, name).exists(); ++n)
        name = base + " (" + juce::String (n) + ")";
    return name;
}

void MainComponent::openStartupProject()
{
    // A start that ends without a project says why once the window shows (the welcome).
    const auto data = dataFolder();
    const auto candidate = startupProjectFile (data);
    juce::String problem;
    if (candidate != juce::File())
    {
        if (! engine.loadProject (candidate, &problem))
            startupProblem = { "Open Project", cannotOpenText (candidate, problem) + "\nNo project is open." };
        syncConsole();
        saveLastProject (candidate);
        return;
    }

    const auto name = newProjectName (data, juce::Time::getCurrentTime());
    if (! engine.newProject (name, &problem))
        startupProblem = { "New Project", cannotCreateText (name, problem) + "\nNo project is open." };
    syncConsole();
    saveLastProject (FileHelpers::childFile (data, name).getChildFile ("project.json"));
}

juce::String MainComponent::cannotCreateText (const juce::String& name, const juce::String& problem)
{
    return "Could not create the project \"" + name + "\" in " + dataFolder().getFullPathName()
           + (problem.isNotEmpty() ? ": " + problem : juce::String()) + ".";
}

juce::String MainComponent::cannotOpenText (const juce::File& file, const juce::String& problem)
{
    return "Could not read " + file.getFullPathName() + (problem.isNotEmpty() ? ": " + problem : juce::String()) + ".";
}

void MainComponent::syncConsole()
{
    for (auto& strip : strips)
        strip->syncFromTrack();
    masterStrip.syncFromEngine();
}

void MainComponent::welcome()
{
    grabKeyboardFocus();
    updateWindowTitle();

    if (startupProblem.first.isNotEmpty())
        showBox (juce::MessageBoxIconType::WarningIcon, startupProblem.first, startupProblem.second);
    startupProblem = {};

    const auto marker = welcomeMarker();
    const auto support = marker.getParentDirectory();
    if (! support.isDirectory())
        support.createDirectory();
    if (! marker.existsAsFile())
    {
        marker.create();
        handleKeyboardShortcuts();
    }
}

//==============================================================================
void MainComponent::saveLastProject (const juce::File& projectFile)
{
    const auto data = dataFolder();
    data.createDirectory();
    data.getChildFile (".last_project").replaceWithText (projectFile.getFullPathName(), false, false, "\r\n");
}

void MainComponent::updateWindowTitle()
{
    if (auto* window = dynamic_cast<juce::DocumentWindow*> (getTopLevelComponent()))
    {
        const auto& name = engine.project.projectName;
        window->setName (name.isEmpty() ? juce::String ("Lumbrel") : "Lumbrel - " + name);
    }
}

void MainComponent::handleCheckForUpdates()
{
    updateChecker.checkForUpdates();
}

//==============================================================================
void MainComponent::setStripSelected (int index, bool selected)
{
    auto& strip = *strips[(size_t) index];
    strip.selected = selected;
    strip.repaint();
}

void MainComponent::setFocusedTrack (int index)
{
    for (int i : selectedTracks)
        setStripSelected (i, false);
    selectedTracks.clear();
    focusedTrack = index;
    if ((unsigned int) index < 8u)
    {
        selectedTracks.insert (index);
        setStripSelected (index, true);
    }
}

void MainComponent::stripClicked (int index)
{
    if ((unsigned int) index >= 8u)
        return;
    if (selectedTracks.erase (index) > 0)
        setStripSelected (index, false);
    else
    {
        selectedTracks.insert (index);
        setStripSelected (index, true);
    }
    focusedTrack = selectedTracks.empty() ? -1 : index;
}

void MainComponent::groupAction (int index, TrackStrip::GroupAction action, bool state)
{
    if (selectedTracks.size() < 2 || selectedTracks.count (index) == 0)
        return;

    for (int j : selectedTracks)
    {
        if (j == index)
            continue;
        auto& strip = *strips[(size_t) j];
        auto& track = *engine.tracks[(size_t) j];
        switch (action)
        {
            case TrackStrip::GroupAction::Mute:
                track.muted = state;
                strip.muteButton.setToggleState (state, juce::dontSendNotification);
                break;
            case TrackStrip::GroupAction::Solo:
                track.soloed = state;
                strip.soloButton.setToggleState (state, juce::dontSendNotification);
                break;
            case TrackStrip::GroupAction::Arm:
                if (track.armSafe)
                    break;
                strip.armButton.setToggleState (state, juce::dontSendNotification);
                engine.setTrackArmed (j, state);
                break;
            case TrackStrip::GroupAction::ArmSafe:
                track.armSafe = state;
                if (state && track.armed)
                {
                    engine.setTrackArmed (j, false);
                    strip.armButton.setToggleState (false, juce::dontSendNotification);
                }
                strip.armButton.setAlpha (state ? 0.4f : 1.0f);
                break;
        }
    }
}

//==============================================================================
void MainComponent::paint (juce::Graphics& g)
{
    g.fillAll (Colors::canvas);
}

void MainComponent::resized()
{
    auto area = getLocalBounds();
    menuBar.setBounds (area.removeFromTop (22));
    transportBar.setBounds (area.removeFromTop (52));
    masterStrip.setBounds (area.removeFromRight (132));

    const int stripWidth = area.getWidth() / 8;
    for (auto& strip : strips)
        strip->setBounds (area.removeFromLeft (stripWidth));
}

bool MainComponent::keyPressed (const juce::KeyPress& key)
{
    const auto mods = key.getModifiers();
    const int code = key.getKeyCode();
    // Letters compare in upper case, whatever case the platform reports them in.
    const int letter = code >= 'a' && code <= 'z' ? code - 'a' + 'A' : code;
    const bool noModifier = ! mods.isAnyModifierKeyDown();
    // Keys that play, record or move the playhead wait while a render drives the tracks.
    const bool transportFree = ! isRenderRunning();

    const int heldModifiers = mods.getRawFlags()
                              & (juce::ModifierKeys::shiftModifier | juce::ModifierKeys::ctrlModifier
                                 | juce::ModifierKeys::altModifier | juce::ModifierKeys::commandModifier);
    if (letter == 'S' && heldModifiers == juce::ModifierKeys::commandModifier)
    {
        saveAndFlash();
        return true;
    }

    if (code == juce::KeyPress::returnKey && noModifier)
    {
        if (transportFree)
        {
            transportBar.triggerRTZ();
            if (engine.bookmarkSeconds >= 0.0)
                engine.setPlayheadSeconds (engine.bookmarkSeconds);
        }
        return true;
    }

    if (letter == 'B')
    {
        toggleBookmark();
        return true;
    }

    if (letter == 'C')
    {
        engine.clickEnabled = ! engine.clickEnabled.load();
        return true;
    }

    if (letter == 'P')
    {
        setPunchPoint();
        return true;
    }

    if (code == juce::KeyPress::spaceKey && noModifier)
    {
        if (transportFree)
            transportBar.triggerSpaceKey();
        return true;
    }

    if (code == juce::KeyPress::leftKey || code == juce::KeyPress::rightKey)
    {
        if (transportFree)
        {
            const double step = (mods.isShiftDown() ? 0.1 : 1.0) * (code == juce::KeyPress::leftKey ? -1.0 : 1.0);
            engine.setPlayheadSeconds (juce::jmax (ScrubBar::playheadSeconds (engine) + step, 0.0));
        }
        return true;
    }

    if (letter == 'W' && mods.isShiftDown())
    {
        const bool on = ! engine.tracks[0]->wowEnabled.load();
        for (auto& track : engine.tracks)
            track->wowEnabled = on;
        return true;
    }

    if (code >= '1' && code <= '8')
    {
        stripClicked (code - '1');
        return true;
    }

    if (letter == 'R')
    {
        if (transportFree)
            transportBar.triggerRecordKey();
        return true;
    }

    if (letter == 'M' || letter == 'S')
    {
        const bool mute = letter == 'M';
        auto flag = [&] (int i) -> std::atomic<bool>& {
            return mute ? engine.tracks[(size_t) i]->muted : engine.tracks[(size_t) i]->soloed;
        };
        auto button = [&] (int i) -> juce::TextButton& {
            return mute ? strips[(size_t) i]->muteButton : strips[(size_t) i]->soloButton;
        };

        if (! selectedTracks.empty())
        {
            // The lowest selected track decides, so a mixed group ends up all alike.
            const bool state = ! flag (*selectedTracks.begin()).load();
            for (int i : selectedTracks)
            {
                flag (i) = state;
                button (i).setToggleState (state, juce::dontSendNotification);
            }
        }
        else
        {
            for (int i = 0; i < AudioEngine::numTracks; ++i)
            {
                flag (i) = false;
                button (i).setToggleState (false, juce::dontSendNotification);
            }
        }
        return true;
    }

    return false;
}

void MainComponent::toggleBookmark()
{
    const double t = ScrubBar::playheadSeconds (engine);
    const double mark = engine.bookmarkSeconds;
    engine.bookmarkSeconds = mark >= 0.0 && std::abs (t - mark) < 0.05 ? -1.0 : t;
}

void MainComponent::setPunchPoint()
{
    const double t = ScrubBar::playheadSeconds (engine);
    const auto sample = (juce::int64) (t * engine.sampleRate);
    const double preRoll = juce::jmax (t - 5.0, 0.0);

    if (engine.punchInSeconds < 0.0)
    {
        engine.punchOutSeconds = -1.0;
        engine.punchOutSample = -1;
        engine.punchInSeconds = t;
        engine.punchInSample = sample;
        engine.bookmarkSeconds = preRoll;
    }
    else if (engine.punchOutSeconds >= 0.0 || sample == engine.punchInSample.load())
    {
        // Both points set, or P on the in point itself (where moving it would change nothing):
        // everything is cleared.
        engine.punchInSample = -1;
        engine.punchOutSample = -1;
        engine.punchInSeconds = -1.0;
        engine.punchOutSeconds = -1.0;
        engine.bookmarkSeconds = -1.0;
    }
    else if (t <= engine.punchInSeconds)
    {
        engine.punchInSeconds = t;
        engine.punchInSample = sample;
        engine.bookmarkSeconds = preRoll;
    }
    else
    {
        engine.punchOutSeconds = t;
        engine.punchOutSample = sample;
    }
}

void MainComponent::saveAndFlash()
{
    if (! saveReporting())
        return;

    lookAndFeel.flashMenuIndex = 0;
    menuBar.repaint();
    DeadlineCall::at (*this, juce::Time::getMillisecondCounterHiRes() + menuFlashMilliseconds, [this] {
        lookAndFeel.flashMenuIndex = -1;
        menuBar.repaint();
    });
}

//==============================================================================
juce::StringArray MainComponent::getMenuBarNames()
{
    return { "File", "Session", "Help" };
}

juce::String MainComponent::trackLabel (int track) const
{
    if ((unsigned int) track >= (unsigned int) AudioEngine::numTracks)
        return {};
    const auto& name = engine.tracks[(size_t) track]->name;
    return name.isNotEmpty() ? name : "Track " + juce::String (track + 1);
}

juce::String MainComponent::shortTrackLabel (int track)
{
    // Menus and box titles stay narrow whatever the name: a long one is cut to fit maxLabelWidth.
    const auto label = trackLabel (track);
    const auto font = lookAndFeel.getPopupMenuFont();
    const auto fits = [&font] (const juce::String& text) {
        return juce::GlyphArrangement::getStringWidth (font, text) <= maxLabelWidth;
    };
    if (fits (label))
        return label;

    const juce::String ellipsis = juce::String::charToString ((juce::juce_wchar) 0x2026);
    int lo = 0, hi = label.length();
    while (lo < hi)
    {
        const int mid = (lo + hi + 1) / 2;
        if (fits (label.substring (0, mid).trimEnd() + ellipsis))
            lo = mid;
        else
            hi = mid - 1;
    }
    return label.substring (0, lo).trimEnd() + ellipsis;
}

juce::PopupMenu MainComponent::getMenuForIndex (int menuIndex, const juce::String&)
{
    const bool open = isProjectOpen();
    // While a render drives the tracks, nothing that changes their takes, the transport, the
    // device or the project may start.
    const bool free = ! isRenderRunning();

    juce::PopupMenu menu;
    if (menuIndex == 0)
    {
        menu.addItem (newProjectId, "New Project", free);
        menu.addItem (openProjectId, "Open Project...", free);
        menu.addItem (saveProjectId, "Save Project");
        menu.addSeparator();
        menu.addItem (importAudioId, "Import Audio to Track...", open && free);
        menu.addSeparator();
        menu.addItem (audioSettingsId, "Audio Settings...", free);
    }
    else if (menuIndex == 1)
    {
        const int echoTrack = engine.echoSendTrack.load();

        menu.addItem (bounceId, "Bounce...", free);
        menu.addItem (mergeId, "Merge...", free);
        menu.addSeparator();

        juce::PopupMenu clear;
        for (int i = 0; i < AudioEngine::numTracks; ++i)
        {
            const auto& track = *engine.tracks[(size_t) i];
            const int slot = track.activeTake.load();
            const bool hasTake = slot >= 0 && slot <= 2 && track.takes[(size_t) slot] != nullptr;
            clear.addItem (clearTrackBaseId + i, shortTrackLabel (i), hasTake && free);
        }
        menu.addSubMenu ("Clear Track", clear);
        menu.addSeparator();

        juce::PopupMenu echo;
        for (int i = 0; i < AudioEngine::numTracks; ++i)
        {
            const bool sends = engine.tracks[(size_t) i]->isEchoSend.load();
            echo.addItem (echoTrackBaseId + i, shortTrackLabel (i) + (sends ? " (Echo Send)" : ""),
                          open && free && echoTrack < 0, sends);
        }
        menu.addSubMenu ("Space Echo Track", echo, open);
        menu.addItem (removeEchoId, "Remove Space Echo", open && free && echoTrack >= 0);
        menu.addItem (printEchoId, "Print Space Echo", open && free && echoTrack >= 0);
        menu.addSeparator();
        menu.addItem (clickSettingsId, "Click Settings...");
    }
    else if (menuIndex == 2)
    {
        menu.addItem (shortcutsId, "Keyboard Shortcuts");
        menu.addItem (echoGuideId, "Space Echo Guide");
        menu.addSeparator();
        menu.addItem (aboutId, "About");
    }
    return menu;
}

void MainComponent::menuItemSelected (int id, int)
{
    grabKeyboardFocus();
    switch (id)
    {
        case newProjectId: handleNewProject(); return;
        case openProjectId: handleLoadProject(); return;
        case saveProjectId: handleSaveProject(); return;
        case audioSettingsId: handleAudioSettings(); return;
        case importAudioId: handleImportAudio(); return;
        case bounceId: handleBounce(); return;
        case mergeId: handleConsolidate(); return;
        case clickSettingsId: toggleClickSettings(); return;
        case removeEchoId: handleRemoveEchoSend(); return;
        case printEchoId: handlePrintSpaceEcho(); return;
        case shortcutsId: handleKeyboardShortcuts(); return;
        case aboutId: handleAbout(); return;
        case echoGuideId: handleTapeEchoGuide(); return;
        case updateCheckId: handleCheckForUpdates(); return;
        default: break;
    }

    if (id >= echoTrackBaseId && id < echoTrackBaseId + AudioEngine::numTracks)
    {
        // The chosen track becomes the command's target; the selection stays as it is.
        focusedTrack = id - echoTrackBaseId;
        handleSetEchoSend();
    }
    else if (id >= clearTrackBaseId && id < clearTrackBaseId + AudioEngine::numTracks)
    {
        askClearTrack (id - clearTrackBaseId);
    }
}

void MainComponent::menuBarActivated (bool isActive)
{
    if (! isActive)
        grabKeyboardFocus();
}

//==============================================================================
void MainComponent::timerCallback()
{
    watchAudioDevice();
    transportBar.updateFromEngine();
    updateRenderLock();

    // Automatic punches start and stop at the points on the audio thread; what is left here (the
    // file work once the out point has gone by) may come as late as it likes.
    engine.updateAutoPunch();

    // A disk about to fill ends the recordings while they can still be worked in.
    if (engine.watchDiskRoom())
        transportBar.recButton.setToggleState (false, juce::dontSendNotification);

    for (int i = 0; i < 8; ++i)
    {
        auto& track = *engine.tracks[(size_t) i];
        const float left = track.peakL.exchange (0.0f);
        const float right = track.peakR.exchange (0.0f);
        strips[(size_t) i]->updateMeters (left, right);
        strips[(size_t) i]->updateFromEngine();
    }

    const float masterLeft = engine.masterPeakL.exchange (0.0f);
    const float masterRight = engine.masterPeakR.exchange (0.0f);
    masterStrip.updateMeters (masterLeft, masterRight);

    if (isProjectOpen())
    {
        const bool rec = engine.recording;
        if (wasRecording && ! rec)
        {
            autosaveTicks = 0;
            engine.saveProject();
        }
        else if (autosaveTicks++ >= autosaveInterval - 1)
        {
            autosaveTicks = 0;
            engine.saveProject();
        }
        wasRecording = rec;
    }

    reportRecordings ("Recording", {});
}

void MainComponent::watchAudioDevice()
{
    const auto event = engine.watchDevice();
    using Kind = AudioEngine::DeviceEvent::Kind;
    if (event.kind != Kind::stopped && event.kind != Kind::restartedAtAnotherRate)
        return;

    transportBar.recButton.setToggleState (false, juce::dontSendNotification);

    auto message = "The audio device" + (event.deviceName.isEmpty() ? juce::String() : " \"" + event.deviceName + "\"");
    if (event.kind == Kind::restartedAtAnotherRate)
    {
        message << " started again at " << juce::String (juce::roundToInt (event.rateAfter))
                << " Hz while recording at " << juce::String (juce::roundToInt (event.rateBefore))
                << " Hz, so the recordings were ended there";
        if (event.transportStopped)
            message << " and the transport was stopped";
        message << "; what had been recorded went into the takes at " << juce::String (juce::roundToInt (event.rateBefore))
                << " Hz, as at a stop.";
        reportRecordings ("Audio Device", message);
        return;
    }

    message << " stopped";
    if (event.transportStopped)
        message << ", so the transport was stopped";
    if (event.recordingsClosed)
        message << "; what had been recorded went into the takes as at a stop";
    message << ".\n"
            << (event.reopensWhenBack ? "It is opened again as soon as it is back; another one can be chosen in "
                                        "File > Audio Settings..."
                                      : "Choose one in File > Audio Settings...");
    reportRecordings ("Audio Device", message);
}

void MainComponent::reportRecordings (const juce::String& title, juce::String message)
{
    // Said once: what is shown is cleared.
    if (! engine.recordingReports.isEmpty())
        message << (message.isEmpty() ? "" : "\n\n") << engine.recordingReports.joinIntoString ("\n");
    engine.recordingReports.clear();
    engine.keptRecordings.clear();
    if (message.isNotEmpty())
        showBox (juce::MessageBoxIconType::WarningIcon, title, message);
}

//==============================================================================
void MainComponent::handleKeyboardShortcuts()
{
    if (shortcutsWindow != nullptr)
    {
        shortcutsWindow->toFront (true);
        return;
    }

    shortcutsWindow = std::make_unique<ShortcutsWindow> (HelpPanels::createShortcutsPanel().release(), [this] {
        shortcutsWindow.reset();
    });
    shortcutsWindow->onKey = [this] (const juce::KeyPress& key) { return keyPressed (key); };

    if (auto* top = getTopLevelComponent(); top != nullptr && top != this && top->isOnDesktop())
    {
        const auto mainBounds = top->getScreenBounds();
        const auto area = juce::Desktop::getInstance().getDisplays().getDisplayForRect (mainBounds)->userArea;
        shortcutsWindow->setTopLeftPosition (
            HelpPanels::shortcutsWindowPosition (mainBounds, area, shortcutsWindow->getWidth()));
    }

    // Bring the main window back to the front so that the keys keep working there, then show the
    // help above it without taking the focus.
    juce::MessageManager::callAsync ([safe = juce::Component::SafePointer<MainComponent> (this)] {
        if (safe == nullptr)
            return;
        if (auto* top = safe->getTopLevelComponent(); top != nullptr && top->getPeer() != nullptr)
        {
            top->getPeer()->toFront (true);
            top->getPeer()->grabFocus();
        }
        safe->grabKeyboardFocus();
        if (safe->shortcutsWindow != nullptr)
            safe->shortcutsWindow->toFront (false);
    });
}

void MainComponent::toggleClickSettings()
{
    if (clickSettingsWindow != nullptr)
    {
        clickSettingsWindow.reset();
        return;
    }
    clickSettingsWindow = std::make_unique<ClickSettingsWindow> (engine, [this] { clickSettingsWindow.reset(); });
    clickSettingsWindow->onKey = [this] (const juce::KeyPress& key) { return keyPressed (key); };
}

namespace
{
// A prompt for a project name, offering one, with a confirming button (result 1) and "Cancel"
// (result 0), neither with a shortcut key of its own.
// - Return, or the keypad's Enter, confirms, wherever it comes from; a focused button takes it
//   itself, so Return on "Cancel" cancels.
// - Space presses the focused button.
// - A key typed while the window system is still handing the new prompt the keyboard can reach
//   the prompt itself, or the console behind it, rather than the name field: such a key is handed
//   to the field, which then has the focus, and replaces the offered name as long as that is still
//   what the field holds. A key that reaches the prompt from one of its buttons (the user moved
//   there with Tab) goes nowhere: the name stays as typed.
class NamePrompt final : public juce::AlertWindow
{
public:
    NamePrompt (const juce::String& title, const juce::String& message, const juce::String& offered,
                const juce::String& confirmText)
        : juce::AlertWindow (title, message, juce::MessageBoxIconType::NoIcon), offeredName (offered)
    {
        addTextEditor ("name", offered, {}, false);
        // The field announces the offered name to its value through a message of its own; handled
        // after the first keys typed into the new prompt (they can come first), that message put the
        // offered name back over them. It is handled here, before any key can come.
        getTextEditor ("name")->getTextValue().getValueSource().sendChangeMessage (true);
        addButton (confirmText, 1);
        addButton ("Cancel", 0);
    }

    bool keyPressed (const juce::KeyPress& key) override
    {
        auto* field = getTextEditor ("name");
        const auto mods = key.getModifiers();
        if (field == nullptr || mods.isCtrlDown() || mods.isAltDown() || mods.isCommandDown())
            return juce::AlertWindow::keyPressed (key);

        auto* focused = juce::Component::getCurrentlyFocusedComponent();
        auto* focusedButton = dynamic_cast<juce::Button*> (focused);
        if (focusedButton != nullptr && ! isParentOf (focusedButton))
            focusedButton = nullptr;

        if (key.getKeyCode() == juce::KeyPress::returnKey)
        {
            getButton (0)->triggerClick();
            return true;
        }
        if (key.getKeyCode() == juce::KeyPress::spaceKey && focusedButton != nullptr)
        {
            focusedButton->triggerClick();
            return true;
        }
        if (key.getTextCharacter() < ' ')
            return juce::AlertWindow::keyPressed (key);
        if (focused != nullptr && focused != this && isParentOf (focused))
            return true;

        field->grabKeyboardFocus();
        if (field->getText() == offeredName)
            field->setHighlightedRegion ({ 0, field->getTotalNumChars() });
        return field->keyPressed (key);
    }

private:
    const juce::String offeredName;
};

// Converts an imported file to the engine's rate on a thread of its own, behind a progress window
// with a Cancel button. The window is modal, so no command reaches the console meanwhile. What
// happens then is handed back on the message thread: ok, cancelled by the user, and why it failed.
class ImportConversion final : public juce::ThreadWithProgressWindow
{
public:
    using Finished = std::function<void (bool ok, bool cancelled, const juce::String& problem)>;

    ImportConversion (const juce::File& from, const juce::File& to, double rate, const juce::String& message,
                      Finished whenDone)
        : juce::ThreadWithProgressWindow ("Import to Track", true, true, 10000, "Cancel"),
          source (from),
          target (to),
          targetRate (rate),
          finished (std::move (whenDone))
    {
        setStatusMessage (message);
    }

    // Stops a conversion still running; it removes what it wrote. One that had made its copy
    // before its completion was handed back leaves a copy that no take will name: it goes too.
    ~ImportConversion() override
    {
        stopThread (10000);
        if (ok && ! handedBack)
            target.deleteFile();
    }

    void run() override
    {
        ok = SampleRateConverter::convertFile (source, target, targetRate, problem, [this] (double done) {
            setProgress (done);
            return ! threadShouldExit();
        });
    }

    void threadComplete (bool userPressedCancel) override
    {
        handedBack = true;
        if (finished)
            finished (ok && ! userPressedCancel, userPressedCancel, problem);
    }

private:
    const juce::File source, target;
    const double targetRate;
    const Finished finished;
    bool ok = false, handedBack = false;
    juce::String problem;
};

// The device selector on the canvas of its window, in the palette's colours.
class AudioSettingsSelector final : public juce::AudioDeviceSelectorComponent
{
public:
    explicit AudioSettingsSelector (juce::AudioDeviceManager& manager)
        : juce::AudioDeviceSelectorComponent (manager, 0, 32, 0, 32, false, false, false, false)
    {
        setLookAndFeel (&look.get());
    }

    ~AudioSettingsSelector() override { setLookAndFeel (nullptr); }

private:
    juce::SharedResourcePointer<ToolWindowLookAndFeel> look;
};

void launchDialog (std::unique_ptr<juce::Component> content, const juce::String& title)
{
    juce::DialogWindow::LaunchOptions options;
    options.content.setOwned (content.release());
    options.dialogTitle = title;
    options.dialogBackgroundColour = Colors::canvas;
    options.escapeKeyTriggersCloseButton = true;
    options.useNativeTitleBar = true;
    options.resizable = false;
    options.componentToCentreAround = nullptr;
    options.launchAsync();
}
} // namespace

void MainComponent::handleTapeEchoGuide()
{
    launchDialog (HelpPanels::createEchoGuidePanel(), "Space Echo Guide");
}

void MainComponent::handleAbout()
{
    launchDialog (HelpPanels::createAboutPanel(), "About");
}

//==============================================================================
// Project and session commands.

void MainComponent::showBox (juce::MessageBoxIconType icon, const juce::String& title, const juce::String& message)
{
    if (showMessageBox)
        showMessageBox (juce::MessageBoxOptions::makeOptionsOk (icon, title, message), nullptr);
}

bool MainComponent::refuseWhileRendering (const juce::String& title)
{
    if (! isRenderRunning())
        return false;
    showBox (juce::MessageBoxIconType::WarningIcon, title, renderRunningText);
    return true;
}

void MainComponent::updateRenderLock()
{
    // The transport bar's buttons and scrub bar play, record and seek: they wait for the render.
    const bool free = ! isRenderRunning();
    if (transportBar.isEnabled() != free)
        transportBar.setEnabled (free);
}

void MainComponent::fullRefresh()
{
    syncConsole();
    setFocusedTrack (0);
}

void MainComponent::layoutRefresh()
{
    for (auto& strip : strips)
    {
        strip->syncFromTrack();
        strip->resized();
    }
    engine.saveProject();
}

void MainComponent::stripRefresh()
{
    for (auto& strip : strips)
        strip->syncFromTrack();
}

juce::String MainComponent::defaultProjectName (juce::Time now)
{
    return dateTimeName (now);
}

juce::String MainComponent::projectNameProblem (const juce::String& name)
{
    if (name.trim().isEmpty())
        return "A project name can't be blank.";
    if (name == "." || name == "..")
        return "\"" + name + "\" can't be used as a project name.";
    if (name.containsAnyOf ("/\\"))
        return "A project name can't contain \"/\" or \"\\\".";
    for (auto p = name.getCharPointer(); ! p.isEmpty(); ++p)
        if (*p < 0x20 || *p == 0x7f)
            return "A project name can't contain control characters.";
    if (const auto bytes = (int) name.getNumBytesAsUTF8(); bytes > maxFolderNameBytes)
        return "A project name is too long: it names a folder, and a folder name holds at most "
               + juce::String (maxFolderNameBytes) + " bytes (this one needs " + juce::String (bytes) + ").";
    return {};
}

bool MainComponent::saveReporting()
{
    if (! isProjectOpen())
    {
        showBox (juce::MessageBoxIconType::InfoIcon, "Save", "No project open. Create one first.");
        return false;
    }
    if (! engine.saveProject())
    {
        showBox (juce::MessageBoxIconType::WarningIcon, "Save Failed", "Could not write project.json.");
        return false;
    }
    return true;
}

void MainComponent::handleSaveProject()
{
    saveReporting();
}

void MainComponent::leaveOpenProject (const juce::String& title, std::function<void()> then)
{
    // A pass or punch still open is worked into its track first, so that the save names it.
    engine.stop();

    if (! isProjectOpen() || engine.saveProject())
    {
        then();
        return;
    }

    // The open project could not be saved (its folder gone or not writable): switching would drop
    // what changed since its last save, so the user decides.
    showMessageBox (juce::MessageBoxOptions::makeOptionsOkCancel (
                        juce::MessageBoxIconType::WarningIcon, "Save Failed",
                        "Could not write project.json of the open project.\n" + title
                            + " anyway? Changes since its last save will be lost.",
                        "Continue", "Cancel"),
                    [safe = juce::Component::SafePointer<MainComponent> (this), then = std::move (then)] (int result) {
                        if (safe != nullptr && result == 1)
                            then();
                    });
}

void MainComponent::showNamePrompt (const juce::String& title, const juce::String& message,
                                    const juce::String& button, bool andRecord)
{
    auto* prompt = new NamePrompt (title, message, defaultProjectName (juce::Time::getCurrentTime()), button);

    // Typing goes into the name at once, replacing the offered one. The prompt takes the focus
    // once its window has the system's focus (at once on a bare display, when the window manager
    // gives it otherwise) and hands it to the first of its children in focus order: the framework
    // puts its buttons first, where letters are lost and Return creates the project under the
    // offered name. The name field goes first instead, and selects its text when it takes the focus.
    prompt->getTextEditor ("name")->setExplicitFocusOrder (1);
    for (int i = 0; i < prompt->getNumButtons(); ++i)
        prompt->getButton (i)->setExplicitFocusOrder (2);

    // The framework deletes the prompt after this callback has read it.
    prompt->enterModalState (
        true,
        juce::ModalCallbackFunction::create (
            [safe = juce::Component::SafePointer<MainComponent> (this), prompt, andRecord] (int result) {
                if (safe == nullptr || result != 1)
                    return;
                const auto name = prompt->getTextEditorContents ("name");
                if (andRecord)
                    safe->createAndRecordNamed (name);
                else
                    safe->createProjectNamed (name);
            }),
        true);
}

void MainComponent::handleNewProject()
{
    if (refuseWhileRendering ("New Project"))
        return;
    showNamePrompt ("New Project", "Enter project name:", "Create", false);
}

void MainComponent::handleRecordRefused()
{
    // The record keys wait for a running render, so this comes only from a record start.
    if (isRenderRunning())
        return;
    // A new project would not help without a device: that is said first.
    if (! engine.isDeviceRunning())
    {
        refuseRecordingWithoutDevice();
        return;
    }
    showNamePrompt ("No Project Open", "Enter a project name to start recording:", "Create & Record", true);
}

void MainComponent::refuseRecordingWithoutDevice()
{
    showBox (juce::MessageBoxIconType::WarningIcon, "Record", noDeviceText);
}

void MainComponent::createProjectNamed (const juce::String& name)
{
    startNewProject (name, false);
}

void MainComponent::createAndRecordNamed (const juce::String& name)
{
    startNewProject (name, true);
}

void MainComponent::startNewProject (const juce::String& name, bool andRecord)
{
    if (name.isEmpty())
        return;

    const juce::String title = andRecord ? "No Project Open" : "New Project";
    if (const auto problem = projectNameProblem (name); problem.isNotEmpty())
    {
        showBox (juce::MessageBoxIconType::WarningIcon, title, problem);
        return;
    }
    if (refuseWhileRendering (title))
        return;

    if (! FileHelpers::childFile (dataFolder(), name).getChildFile ("project.json").existsAsFile())
    {
        switchToNewProject (name, andRecord);
        return;
    }

    showMessageBox (juce::MessageBoxOptions::makeOptionsOkCancel (juce::MessageBoxIconType::WarningIcon,
                                                                  "Project Already Exists",
                                                                  "\"" + name + "\" already exists. Overwrite it?",
                                                                  "Overwrite", "Cancel"),
                    [safe = juce::Component::SafePointer<MainComponent> (this), name, andRecord] (int result) {
                        if (safe != nullptr && result == 1)
                            safe->switchToNewProject (name, andRecord);
                    });
}

void MainComponent::switchToNewProject (const juce::String& name, bool andRecord)
{
    const juce::String title = andRecord ? "No Project Open" : "New Project";
    if (refuseWhileRendering (title))
        return;

    leaveOpenProject (title, [this, name, andRecord, title] {
        // Creating the project resets the tracks; the arms the user set for this pass come back.
        std::array<bool, AudioEngine::numTracks> armed {};
        for (size_t i = 0; i < armed.size(); ++i)
            armed[i] = engine.tracks[i]->armed.load();

        juce::String problem;
        if (! engine.newProject (name, &problem))
        {
            showBox (juce::MessageBoxIconType::WarningIcon, title, cannotCreateText (name, problem));
            return;
        }

        if (andRecord)
            for (int i = 0; i < AudioEngine::numTracks; ++i)
                if (armed[(size_t) i])
                    engine.setTrackArmed (i, true);

        fullRefresh();
        saveLastProject (engine.project.projectDir.getChildFile ("project.json"));
        updateWindowTitle();

        if (andRecord)
        {
            if (engine.setRecording (true))
            {
                transportBar.recButton.setToggleState (true, juce::dontSendNotification);
                engine.play();
            }
            else if (! engine.isDeviceRunning())
            {
                refuseRecordingWithoutDevice();
            }
        }
    });
}

void MainComponent::handleLoadProject()
{
    if (refuseWhileRendering ("Open Project"))
        return;

    auto chooser = std::make_shared<juce::FileChooser> ("Open Lumbrel Project", dataFolder(), juce::String(), true);
    ChooserBox::launch (*chooser, juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectDirectories,
                        [safe = juce::Component::SafePointer<MainComponent> (this), chooser] (const juce::FileChooser& fc) {
                            // The chooser is still running the code that called this: it is
                            // released from the message queue, not from here.
                            juce::MessageManager::callAsync ([keep = chooser] {});
                            if (safe != nullptr && fc.getResult() != juce::File())
                                safe->openProjectFolder (fc.getResult());
                        });
}

void MainComponent::openProjectFolder (const juce::File& folder)
{
    if (folder == juce::File())
        return;

    const auto file = folder.getChildFile ("project.json");
    if (! file.existsAsFile())
    {
        showBox (juce::MessageBoxIconType::WarningIcon, "Open Project", "No project.json found in that folder.");
        return;
    }
    if (refuseWhileRendering ("Open Project"))
        return;

    leaveOpenProject ("Open Project", [this, file] {
        juce::String problem;
        if (! engine.loadProject (file, &problem))
        {
            showBox (juce::MessageBoxIconType::WarningIcon, "Open Project", cannotOpenText (file, problem));
            return;
        }

        for (auto& strip : strips)
        {
            strip->syncFromTrack();
            strip->updateFromEngine();
        }
        masterStrip.syncFromEngine();
        setFocusedTrack (0);
        saveLastProject (file);
        updateWindowTitle();
    });
}

void MainComponent::handleAudioSettings()
{
    // A device change restarts the device, which re-prepares every track.
    if (refuseWhileRendering ("Audio Settings"))
        return;

    juce::DialogWindow::LaunchOptions options;
    options.content.setOwned (createAudioSettingsPanel().release());
    options.dialogTitle = "Audio Settings";
    options.dialogBackgroundColour = Colors::canvas;
    options.escapeKeyTriggersCloseButton = true;
    options.useNativeTitleBar = true;
    options.resizable = true;
    options.launchAsync();
}

std::unique_ptr<juce::Component> MainComponent::createAudioSettingsPanel()
{
    auto selector = std::make_unique<AudioSettingsSelector> (engine.deviceManager);
    selector->setSize (500, 420);
    return selector;
}

void MainComponent::handleImportAudio()
{
    if (refuseWhileRendering ("Import to Track"))
        return;

    importChooser = std::make_shared<juce::FileChooser> (
        "Import audio file", juce::File::getSpecialLocation (juce::File::userHomeDirectory), "*.wav,*.aif,*.aiff", true);
    ChooserBox::launch (*importChooser, juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                        [safe = juce::Component::SafePointer<MainComponent> (this)] (const juce::FileChooser& fc) {
                            if (safe != nullptr)
                                safe->chooseImportTrack (fc.getResult());
                        });
}

void MainComponent::chooseImportTrack (const juce::File& file)
{
    if (! file.existsAsFile())
        return;

    auto* dialog = new ImportTrackDialog();
    dialog->enterModalState (
        true,
        juce::ModalCallbackFunction::create (
            [safe = juce::Component::SafePointer<MainComponent> (this), dialog, file] (int result) {
                if (safe != nullptr && result == 1)
                    safe->importAudioFile (file, dialog->trackBox.getSelectedId() - 1);
            }),
        true);
}

void MainComponent::importAudioFile (const juce::File& file, int track)
{
    if ((unsigned int) track >= (unsigned int) AudioEngine::numTracks || ! isProjectOpen() || isImportConverting())
        return;
    if (refuseWhileRendering ("Import to Track"))
        return;

    // A file that can't be a take, or holds nothing to play, is refused before anything is
    // copied or replaced.
    auto checked = TakeFileCheck::check (file);
    if (checked && checked.layout.frames <= 0)
    {
        checked.ok = false;
        checked.problem = "it holds no audio";
    }
    if (! checked)
    {
        showBox (juce::MessageBoxIconType::WarningIcon, "Import to Track",
                 "Could not import " + file.getFileName() + ": " + checked.problem + ".");
        return;
    }

    const auto folder = engine.project.takesDir (track);
    FileHelpers::ensureDirectoryExists (folder);

    // The tracks play their takes sample for sample at the engine's rate, so a file made at
    // another rate would play at the wrong speed: it is converted to the engine's rate, as a
    // 24-bit WAV (so named) with its channels. A file at the engine's rate is copied as it is.
    const double rate = engine.sampleRate;
    const bool convert = (double) checked.layout.sampleRate != rate;

    // Built through childFile: a file named "~draft.wav" is copied into the take folder, not
    // next to the program.
    const auto destination = FileHelpers::nonexistentChildFile (folder, file.getFileNameWithoutExtension(),
                                                                convert ? juce::String (".wav") : file.getFileExtension());

    if (convert)
    {
        startImportConversion (file, destination, track, checked.layout.sampleRate);
        return;
    }

    // A copy that fails leaves nothing behind to hold the space and the name.
    if (! FileHelpers::copyToNewFile (file, destination))
    {
        showBox (juce::MessageBoxIconType::WarningIcon, "Import to Track",
                 "Could not copy " + file.getFileName() + " into " + folder.getFullPathName() + ".");
        return;
    }

    useImportedTake (destination, track);
}

void MainComponent::useImportedTake (const juce::File& take, int track)
{
    // The take in slot 0 leaves the track (its file stays in the take folder).
    if (engine.onTakeReplacing)
        engine.onTakeReplacing (track);
    engine.tracks[(size_t) track]->loadFileAsTake (take, 0);
    strips[(size_t) track]->syncFromTrack();
}

void MainComponent::startImportConversion (const juce::File& file, const juce::File& destination, int track,
                                           int fileRate)
{
    const double rate = engine.sampleRate;
    const auto folder = destination.getParentDirectory();
    const auto rates = "from " + juce::String (fileRate) + " Hz to " + juce::String (juce::roundToInt (rate)) + " Hz";

    auto finished = [safe = juce::Component::SafePointer<MainComponent> (this), file, destination, folder, track,
                     rates] (bool ok, bool cancelled, const juce::String& problem) {
        // A conversion stopped after its last block may have left its file: it names nothing.
        if (! ok)
            destination.deleteFile();
        if (safe == nullptr)
            return;

        // The progress window goes once the call that reports this has returned.
        juce::MessageManager::callAsync (
            [done = std::shared_ptr<juce::ThreadWithProgressWindow> (safe->importConversion.release())] {});

        if (! ok)
        {
            if (! cancelled)
                safe->showBox (juce::MessageBoxIconType::WarningIcon, "Import to Track",
                               "Could not convert " + file.getFileName() + " " + rates + " into "
                                   + folder.getFullPathName() + ": " + problem + ".");
            return;
        }

        // The window kept every command away meanwhile; still, the take goes only where it was
        // made for.
        if (destination.getParentDirectory() != safe->engine.project.takesDir (track))
        {
            destination.deleteFile();
            return;
        }
        safe->useImportedTake (destination, track);
    };

    importConversion = std::make_unique<ImportConversion> (
        file, destination, rate, "Converting " + file.getFileName() + " " + rates + "...", std::move (finished));
    importConversion->launchThread();
}

bool MainComponent::isImportConverting() const noexcept
{
    return importConversion != nullptr;
}

void MainComponent::askClearTrack (int track)
{
    if ((unsigned int) track >= (unsigned int) AudioEngine::numTracks)
        return;
    if (refuseWhileRendering ("Clear Track"))
        return;

    // The take that the user is asked about: only that one may go when the answer comes.
    const auto& t = *engine.tracks[(size_t) track];
    const int slot = t.activeTake.load();
    juce::File file;
    if (slot >= 0 && slot <= 2 && t.takes[(size_t) slot] != nullptr)
        file = t.takes[(size_t) slot]->file;

    showMessageBox (juce::MessageBoxOptions::makeOptionsOkCancel (juce::MessageBoxIconType::NoIcon,
                                                                  "Clear " + shortTrackLabel (track) + "?", {}, "Confirm",
                                                                  "Cancel"),
                    [safe = juce::Component::SafePointer<MainComponent> (this), track, slot, file] (int result) {
                        if (safe != nullptr && result == 1)
                            safe->confirmClearTrack (track, slot, file);
                    });
}

void MainComponent::confirmClearTrack (int track, int slot, const juce::File& file)
{
    if ((unsigned int) track >= (unsigned int) AudioEngine::numTracks)
        return;
    if (refuseWhileRendering ("Clear Track"))
        return;

    auto& t = *engine.tracks[(size_t) track];
    const bool stillActive = slot >= 0 && slot <= 2 && t.activeTake.load() == slot
                             && t.takes[(size_t) slot] != nullptr && t.takes[(size_t) slot]->file == file;
    if (stillActive)
    {
        if (engine.onTakeReplacing)
            engine.onTakeReplacing (track);
        t.deleteTake (slot);
    }

    strips[(size_t) track]->syncFromTrack();
    handleSaveProject();
}

void MainComponent::handleBounce()
{
    if (! isProjectOpen())
    {
        showBox (juce::MessageBoxIconType::InfoIcon, "Bounce", "Open a project first.");
        return;
    }
    if (refuseWhileRendering ("Bounce"))
        return;
    BounceDialog::showInWindow (engine, bounceEngine, false, {}, this);
}

void MainComponent::handleConsolidate()
{
    if (! isProjectOpen())
    {
        showBox (juce::MessageBoxIconType::InfoIcon, "Merge", "Open a project first.");
        return;
    }
    if (refuseWhileRendering ("Merge"))
        return;

    BounceDialog::showInWindow (engine, bounceEngine, true, mergeCompletion(), this);
}

std::function<void()> MainComponent::mergeCompletion()
{
    // A merge deletes the merged takes' files: the project is saved at once so that it never names
    // them again.
    return [safe = juce::Component::SafePointer<MainComponent> (this)] {
        if (safe == nullptr)
            return;
        safe->stripRefresh();
        safe->engine.saveProject();
    };
}

void MainComponent::handleSetEchoSend()
{
    if ((unsigned int) focusedTrack >= (unsigned int) AudioEngine::numTracks || ! isProjectOpen())
        return;
    if (refuseWhileRendering ("Echo Send"))
        return;

    if (engine.setEchoSendTrack (focusedTrack, true))
        layoutRefresh();
    else
        showBox (juce::MessageBoxIconType::WarningIcon, "Echo Send",
                 "Another track is already set as Echo Send.\nRemove it first.");
}

void MainComponent::handleRemoveEchoSend()
{
    const int track = engine.echoSendTrack.load();
    if (! isProjectOpen() || (unsigned int) track >= (unsigned int) AudioEngine::numTracks)
        return;
    if (refuseWhileRendering ("Echo Send"))
        return;

    engine.setEchoSendTrack (track, false);
    layoutRefresh();
}

MainComponent::EchoSources MainComponent::echoSources() const
{
    // The renderer's own rule: a source is a track that sends and whose active take opens and
    // holds audio.
    auto found = EchoSources::none;
    const int echo = engine.echoSendTrack.load();
    for (int i = 0; i < AudioEngine::numTracks; ++i)
    {
        const auto& t = *engine.tracks[(size_t) i];
        const int slot = t.activeTake.load();
        if (i == echo || ! (t.echoSendLevel.load() > 0.0f) || slot < 0 || slot > 2 || t.takes[(size_t) slot] == nullptr)
            continue;

        if (const auto reader = t.takes[(size_t) slot]->createReader(); reader != nullptr && reader->lengthInSamples > 0)
            return EchoSources::readable;
        found = EchoSources::unreadable;
    }
    return found;
}

void MainComponent::handlePrintSpaceEcho()
{
    if (! isProjectOpen())
        return;

    const juce::String title = "Print Space Echo";
    if (refuseWhileRendering (title))
        return;

    const int echo = engine.echoSendTrack.load();
    if ((unsigned int) echo >= (unsigned int) AudioEngine::numTracks)
    {
        showBox (juce::MessageBoxIconType::WarningIcon, title, "No track is set as Space Echo Track.");
        return;
    }
    // The print becomes a new take of the echo track: without a free slot it would have nowhere to go.
    if (engine.tracks[(size_t) echo]->findFreeSlot() < 0)
    {
        showBox (juce::MessageBoxIconType::WarningIcon, title, trackLabel (echo) + " has no free take slot.");
        return;
    }

    const auto sources = echoSources();
    const bool started = bounceEngine.startPrintSpaceEcho (
        [safe = juce::Component::SafePointer<MainComponent> (this), sources] (bool ok, const juce::File& file) {
            if (safe != nullptr)
                safe->printFinished (ok, file, sources);
        });
    if (! started)
        showBox (juce::MessageBoxIconType::WarningIcon, title, renderRunningText);
}

void MainComponent::printFinished (bool ok, const juce::File& file, EchoSources sources)
{
    if (ok)
    {
        layoutRefresh();
        return;
    }

    const juce::String title = "Print Space Echo";
    if (file != juce::File())
        showBox (juce::MessageBoxIconType::WarningIcon, title,
                 "The echo track has no free take slot: the print was kept as " + file.getFullPathName() + ".");
    else if (sources == EchoSources::none)
        showBox (juce::MessageBoxIconType::WarningIcon, title,
                 juce::String (juce::CharPointer_UTF8 ("Nothing to print \xe2\x80\x94 no tracks are sending to the space echo.")));
    else if (sources == EchoSources::unreadable)
        showBox (juce::MessageBoxIconType::WarningIcon, title,
                 juce::String (juce::CharPointer_UTF8 ("Nothing to print \xe2\x80\x94 no readable take is sending to the space echo.")));
    else
        showBox (juce::MessageBoxIconType::WarningIcon, title,
                 "The print could not be written to the echo track's take folder.");
}
} // namespace Corvane
