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
#include <utility>

namespace Corvane
{
// The main window's content and the spine of the user interface: owns the engine, the offline
// renderer and the console (transport bar, eight track strips, master strip, menu bar), opens the
// start-up project, keeps the track selection, refreshes the console at 30 Hz (transport, automatic
// punches, meters, automatic saves, a device that stopped, what recordings have to report) and,
// when the application quits, closes any open recording, saves the project and shuts the engine
// down.
class MainComponent : public juce::Component, public juce::Timer, public juce::MenuBarModel
{
public:
    // The tool windows that the main component owns. The close button calls onClose, which deletes
    // the window. A key that nothing in the window takes goes to onKey: the keys these windows
    // list act on the console, whichever of the program's windows has the keyboard.
    class ShortcutsWindow : public juce::DocumentWindow
    {
    public:
        ShortcutsWindow (juce::Component* content, std::function<void()> onClose);
        ~ShortcutsWindow() override;
        void closeButtonPressed() override;
        bool keyPressed (const juce::KeyPress& key) override;

        std::function<void()> onClose;
        std::function<bool (const juce::KeyPress&)> onKey;
    };

    class ClickSettingsWindow : public juce::DocumentWindow
    {
    public:
        ClickSettingsWindow (AudioEngine& engine, std::function<void()> onClose);
        ~ClickSettingsWindow() override;
        void closeButtonPressed() override;
        bool keyPressed (const juce::KeyPress& key) override;

        std::function<void()> onClose;
        std::function<bool (const juce::KeyPress&)> onKey;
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

    // --- project and session commands ---------------------------------------------------
    // Each opens its dialogs without waiting; what follows a dialog or a chooser is one of the
    // public steps further down, which the tests drive directly.
    void handleNewProject();
    void handleLoadProject();
    void handleSaveProject();
    void handleAudioSettings();
    // The content of the "Audio Settings" window: the device selector on the engine's device
    // manager, 500 x 420, drawn in the palette's colours.
    std::unique_ptr<juce::Component> createAudioSettingsPanel();
    void handleImportAudio();
    void handleBounce();
    void handleConsolidate();
    void handleSetEchoSend();
    void handleRemoveEchoSend();
    void handlePrintSpaceEcho();

    // The transport bar's answer to a refused record start. Without a running audio device it says
    // so and points to Audio Settings; otherwise (no project) it asks for a name, then creates the
    // project and starts recording at once ("Create & Record").
    void handleRecordRefused();

    // "Create" in the New Project prompt: refuses a name that is not one plain folder name, asks
    // before replacing an existing project of that name, then switches to the new project (the open
    // one saved first). An empty name does nothing.
    void createProjectNamed (const juce::String& name);

    // "Create & Record" in the record-refused prompt: as createProjectNamed, then re-arms the tracks
    // that were armed when the answer came and starts a record pass.
    void createAndRecordNamed (const juce::String& name);

    // The folder picked in the Open Project chooser: opens its "project.json" (the open project
    // saved first), or warns when it has none.
    void openProjectFolder (const juce::File& folder);

    // The file picked in the import chooser: asks which track it goes to.
    void chooseImportTrack (const juce::File& file);

    // Copies the file into the track's take folder (under a free name) and makes the copy the
    // track's take in slot 0; a file at another rate than the engine's is converted to it on the
    // way (a 24-bit WAV). A file that the take check refuses, or that holds no audio, is refused
    // with its reason, and nothing is copied; a copy or conversion that fails is removed.
    void importAudioFile (const juce::File& file, int track);

    // True while an imported file is being converted (behind its progress window).
    bool isImportConverting() const noexcept;

    // The "Clear Track" confirmation for a track, and what "Confirm" does: the take that was active
    // when the box opened (slot and file) is deleted only if it is still the active one.
    void askClearTrack (int track);
    void confirmClearTrack (int track, int slot, const juce::File& file);

    // What the "Merge..." command gives the dialog to run after a merge: refreshes the strips and
    // saves (the merged takes' files are gone). Does nothing once this component has gone.
    std::function<void()> mergeCompletion();

    // Cmd+S: saves without a dialog and flashes the "File" title, on success only; a failure is
    // reported as "Save Project" reports it.
    void saveAndFlash();

    // Why a typed project name can't be used (it must name exactly one folder inside the data
    // folder), or an empty string when it can.
    static juce::String projectNameProblem (const juce::String& name);

    // The name offered for a new project: "2025-03-03 0905".
    static juce::String defaultProjectName (juce::Time now);

    // The track's name, or "Track <n>" when it has none.
    juce::String trackLabel (int track) const;

    // The label as menus and box titles show it: a name wider than maxLabelWidth in the menus'
    // font is cut at its end and ends in an ellipsis, as the strips shorten it.
    static constexpr float maxLabelWidth = 240.0f;
    juce::String shortTrackLabel (int track);

    // True while an offline render drives the tracks: nothing may then touch their takes or the
    // transport.
    bool isRenderRunning() const noexcept { return bounceEngine.isBusy(); }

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

    // Shows a message box without waiting for it: the framework's alert window unless replaced
    // (the tests answer in place of the user). A box of two buttons answers 1 for the first and 0
    // for the second or a dismissal; the answer function may be empty.
    std::function<void (const juce::MessageBoxOptions&, std::function<void (int)>)> showMessageBox;

private:
    // The conversion of an imported file while it runs; it removes what it wrote when it goes
    // before it has finished.
    std::unique_ptr<juce::ThreadWithProgressWindow> importConversion;

    // Why the start ended without a project (title and message), shown by the welcome.
    std::pair<juce::String, juce::String> startupProblem;

    static juce::String cannotCreateText (const juce::String& name, const juce::String& problem);
    static juce::String cannotOpenText (const juce::File& projectFile, const juce::String& problem);
    void openStartupProject();
    void useImportedTake (const juce::File& take, int track);
    void startImportConversion (const juce::File& file, const juce::File& destination, int track, int fileRate);
    void welcome();
    void syncConsole();
    void stripClicked (int index);
    void groupAction (int index, TrackStrip::GroupAction action, bool state);
    void setStripSelected (int index, bool selected);
    void setPunchPoint();
    void toggleBookmark();

    void showBox (juce::MessageBoxIconType icon, const juce::String& title, const juce::String& message);
    bool refuseWhileRendering (const juce::String& title);
    bool saveReporting();
    void showNamePrompt (const juce::String& title, const juce::String& message, const juce::String& button,
                         bool andRecord);
    void startNewProject (const juce::String& name, bool andRecord);
    void switchToNewProject (const juce::String& name, bool andRecord);
    void leaveOpenProject (const juce::String& title, std::function<void()> then);
    void fullRefresh();
    void layoutRefresh();
    void stripRefresh();
    // What the echo print has to render from: no track sends (with a take), tracks send but none
    // of their takes can be read or holds audio, or at least one such take sends.
    enum class EchoSources
    {
        none,
        unreadable,
        readable
    };
    EchoSources echoSources() const;
    void printFinished (bool ok, const juce::File& file, EchoSources sources);
    void refuseRecordingWithoutDevice();
    void updateRenderLock();

    // Timer steps: a device that stopped under a running transport or an open recording, or by
    // itself (the transport stops, and the user is told what happened and where to go), and what
    // the engine has to tell about recordings (kept ones, cut short ones, refused tracks). The
    // engine's reports are shown once, after the message given, in one box, and cleared.
    void watchAudioDevice();
    void reportRecordings (const juce::String& title, juce::String message);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};
} // namespace Corvane
