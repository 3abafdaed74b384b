#pragma once

#include "engine/AudioEngine.h"
#include "engine/BounceEngine.h"
#include "ui/AnalogLookAndFeel.h"
#include "ui/MasterStrip.h"
#include "ui/TrackStrip.h"
#include "ui/TransportBar.h"
#include "ui/UpdateChecker.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <functional>
#include <memory>
#include <set>

namespace Corvane
{
// The main window's content and the spine of the user interface: owns the engine, the offline
// renderer and the console (transport bar, eight track strips, master strip, menu bar), opens the
// start-up project, keeps the track selection, refreshes the console at 30 Hz (transport, automatic
// punches, meters, automatic saves) and, when the application quits, closes any open recording,
// saves the project and shuts the engine down.
class MainComponent : public juce::Component, public juce::Timer, public juce::MenuBarModel
{
public:
    // A tool window that the main component owns; its close button calls onClose, which deletes it.
    class ShortcutsWindow : public juce::DocumentWindow
    {
    public:
        ShortcutsWindow (juce::Component* content, std::function<void()> onClose);
        ~ShortcutsWindow() override;
        void closeButtonPressed() override;

        std::function<void()> onClose;
    };

    class ClickSettingsWindow : public juce::DocumentWindow
    {
    public:
        ClickSettingsWindow (AudioEngine& engine, std::function<void()> onClose);
        ~ClickSettingsWindow() override;
        void closeButtonPressed() override;

        std::function<void()> onClose;
    };

    MainComponent();
    ~MainComponent() override;

    void paint (juce::Graphics& g) override;
    bool keyPressed (const juce::KeyPress& key) override;
    void resized() override;

    juce::StringArray getMenuBarNames() override;
    juce::PopupMenu getMenuForIndex (int menuIndex, const juce::String& menuName) override;
    void menuItemSelected (int menuItemID, int topLevelMenuIndex) override;
    void menuBarActivated (bool isActive) override;

    void timerCallback() override;

    // Makes index the only selected track and the focused one; an index outside 0..7 empties the
    // selection and is kept as the focused track.
    void setFocusedTrack (int index);

    // Records the project file in ".last_project" of the data folder.
    void saveLastProject (const juce::File& projectFile);

    // "Lumbrel - <project name>", or "Lumbrel" for an empty name, on the window that holds this.
    void updateWindowTitle();

    void handleCheckForUpdates();

    // Help and tool windows.
    void handleKeyboardShortcuts();
    void toggleClickSettings();
    void handleTapeEchoGuide();
    void handleAbout();

    bool isProjectOpen() const { return engine.project.projectDir != juce::File(); }

    // Start-up project choice: the "project.json" named by ".last_project" (its text trimmed) when
    // that file exists, else the data folder's "Session" project when it exists, else none.
    static juce::File startupProjectFile (const juce::File& dataFolder);

    // The name of a new start-up project: the date and time to the minute ("2026-03-07 0905"),
    // with " (2)", " (3)"... added when the data folder already holds something of that name, so
    // that no other project's folder is ever reused.
    static juce::String newProjectName (const juce::File& dataFolder, juce::Time now);

    // documents / data folder; ".last_project" lives there.
    static juce::File dataFolder();
    // application data / "Application Support" / "Lumbrel" / ".welcomed".
    static juce::File welcomeMarker();

    // Members, built in this order and destroyed in reverse.
    UpdateChecker updateChecker;
    std::shared_ptr<juce::FileChooser> importChooser;
    std::set<int> selectedTracks;
    int focusedTrack = -1;
    int autosaveTicks = 0;
    bool wasRecording = false;
    AnalogLookAndFeel lookAndFeel;
    AudioEngine engine;
    BounceEngine bounceEngine { engine };
    TransportBar transportBar { engine };
    std::array<std::unique_ptr<TrackStrip>, 8> strips;
    MasterStrip masterStrip { engine };
    juce::MenuBarComponent menuBar { this };
    std::unique_ptr<ClickSettingsWindow> clickSettingsWindow;
    std::unique_ptr<ShortcutsWindow> shortcutsWindow;

private:
    void openStartupProject();
    void welcome();
    void syncConsole();
    void stripClicked (int index);
    void groupAction (int index, TrackStrip::GroupAction action, bool state);
    void setStripSelected (int index, bool selected);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};
} // namespace Corvane
