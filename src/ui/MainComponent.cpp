#include "ui/MainComponent.h"

#include "engine/FileHelpers.h"
#include "ui/ClickSettingsPanel.h"
#include "ui/Colors.h"
#include "ui/HelpPanels.h"

namespace Corvane
{
namespace
{
constexpr int autosaveInterval = 450; // timer ticks, about 15 s at 30 Hz

juce::String dateTimeName (juce::Time t)
{
    return juce::String (t.getYear()) + "-" + juce::String (t.getMonth() + 1).paddedLeft ('0', 2) + "-"
           + juce::String (t.getDayOfMonth()).paddedLeft ('0', 2) + " " + juce::String (t.getHours()).paddedLeft ('0', 2)
           + juce::String (t.getMinutes()).paddedLeft ('0', 2);
}
} // namespace

//==============================================================================
MainComponent::ShortcutsWindow::ShortcutsWindow (juce::Component* content, std::function<void()> close)
    : juce::DocumentWindow ("Keyboard Shortcuts", Colors::canvas, juce::DocumentWindow::closeButton, true),
      onClose (std::move (close))
{
    setContentOwned (content, true);
    setResizable (false, false);
    setUsingNativeTitleBar (true);
    centreWithSize (getWidth(), getHeight());
    setVisible (true);
    setWantsKeyboardFocus (false);
}

MainComponent::ShortcutsWindow::~ShortcutsWindow() = default;

void MainComponent::ShortcutsWindow::closeButtonPressed()
{
    // onClose deletes this window: nothing of it may be touched afterwards.
    if (onClose)
        onClose();
}

MainComponent::ClickSettingsWindow::ClickSettingsWindow (AudioEngine& engine, std::function<void()> close)
    : juce::DocumentWindow ("Click Settings", Colors::canvas, juce::DocumentWindow::closeButton, true),
      onClose (std::move (close))
{
    setContentOwned (new ClickSettingsPanel (engine), true);
    setResizable (false, false);
    setUsingNativeTitleBar (true);
    centreWithSize (getWidth(), getHeight());
    setVisible (true);
    setWantsKeyboardFocus (false);
}

MainComponent::ClickSettingsWindow::~ClickSettingsWindow() = default;

void MainComponent::ClickSettingsWindow::closeButtonPressed()
{
    if (onClose)
        onClose();
}

//==============================================================================
MainComponent::MainComponent()
{
    setLookAndFeel (&lookAndFeel);

    transportBar.getRecordStartTime = [this] { return engine.bookmarkSeconds; };
    // Creating a project from a refused record start comes with the project commands.
    transportBar.onRecordRefused = [] {};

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
    for (int n = 2; data.getChildFile (name).exists(); ++n)
        name = base + " (" + juce::String (n) + ")";
    return name;
}

void MainComponent::openStartupProject()
{
    const auto data = dataFolder();
    const auto candidate = startupProjectFile (data);
    if (candidate != juce::File())
    {
        engine.loadProject (candidate);
        syncConsole();
        saveLastProject (candidate);
        return;
    }

    const auto name = newProjectName (data, juce::Time::getCurrentTime());
    engine.newProject (name);
    syncConsole();
    saveLastProject (data.getChildFile (name).getChildFile ("project.json"));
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

bool MainComponent::keyPressed (const juce::KeyPress&)
{
    // The keyboard commands come with the menus' full set of commands.
    return false;
}

//==============================================================================
juce::StringArray MainComponent::getMenuBarNames()
{
    return { "File", "Session", "Help" };
}

juce::PopupMenu MainComponent::getMenuForIndex (int menuIndex, const juce::String&)
{
    juce::PopupMenu menu;
    if (menuIndex == 1)
    {
        menu.addItem (30, "Click Settings...");
    }
    else if (menuIndex == 2)
    {
        menu.addItem (100, "Keyboard Shortcuts");
        menu.addItem (102, "Space Echo Guide");
        menu.addSeparator();
        menu.addItem (101, "About");
    }
    return menu;
}

void MainComponent::menuItemSelected (int id, int)
{
    grabKeyboardFocus();
    switch (id)
    {
        case 30: toggleClickSettings(); break;
        case 100: handleKeyboardShortcuts(); break;
        case 101: handleAbout(); break;
        case 102: handleTapeEchoGuide(); break;
        case 103: handleCheckForUpdates(); break;
        default: break;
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
    transportBar.updateFromEngine();

    // Automatic punch-in: every armed track, except one whose punch is already open (punching it
    // again would close it at the in point).
    if (engine.punchInCrossed.exchange (false))
        for (int i = 0; i < 8; ++i)
            if (engine.tracks[(size_t) i]->armed && ! engine.punchStates[(size_t) i].active)
                engine.punchTrack (i);

    if (engine.punchOutCrossed.exchange (false))
        for (int i = 0; i < 8; ++i)
            if (engine.punchStates[(size_t) i].active)
                engine.punchTrack (i);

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
}

namespace
{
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
} // namespace Corvane
