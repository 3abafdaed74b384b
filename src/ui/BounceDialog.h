#pragma once

#include "engine/AudioEngine.h"
#include "engine/BounceEngine.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <functional>
#include <memory>

namespace Corvane
{
// The bounce and merge dialog: the user ticks tracks, picks MIX (one stereo file), STEMS (one file
// per track into a folder) or MERGE (the ticked tracks rendered into a new take of a target track,
// which then replaces them), chooses the output and starts the render. Progress is polled every
// 80 ms; the result is reported in the status line, and a merge installs the rendered file as the
// target's take and clears the merged tracks.
//
// Lives in a modal DialogWindow that owns it. CANCEL, Escape or the close button delete it while a
// render may still run: the render goes on, and its completion touches the dialog only while it
// exists. A merge whose dialog was closed before it finished was called off: it is not applied
// (the merged tracks keep their takes and files, no slot changes) and its rendered file is removed.
//
// No render replaces an existing file without the user's word: MIX asks before it renders onto an
// existing file (the chooser's answer counts for the file chosen, once), STEMS asks before it
// replaces files of the stems' names in its folder, and a merge never replaces one. MIX (and
// MERGE) and STEMS each keep an output of their own; after a render into a default name the next
// free default name is offered. Default names always fit the file system.
//
// Message thread only.
class BounceDialog : public juce::Component
{
public:
    // Creates the dialog and opens it in its own modal window, which owns it, centred on the
    // window that holds centreAround (on the active window when that is null).
    static void showInWindow (AudioEngine& engine, BounceEngine& bounceEngine, bool isMerge,
                              std::function<void()> onMergeComplete, juce::Component* centreAround = nullptr);

    // The window that showInWindow opens, owning the dialog: on the desktop at its final size and
    // place, not yet shown.
    static std::unique_ptr<juce::DialogWindow> createWindow (BounceDialog* dialog, bool isMerge,
                                                             juce::Component* centreAround);

    BounceDialog (AudioEngine& engine, BounceEngine& bounceEngine, bool isMerge);
    ~BounceDialog() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    // Brings enable states, colours, visibility, texts and the status prompt in line with the fields.
    void updateToggleButtons();

    // The BOUNCE action: checks the selection (and, for a merge, the target), asks for the merge
    // confirmation, then renders.
    void startBounce();

    // Renders the current selection now: builds the job, starts the renderer and the progress poll.
    void doBounce();

    // Copies the renderer's progress into the bar.
    void updateProgress();

    // The answer of the merge confirmation box (1 = "Merge"): renders on 1, else nothing.
    void mergeConfirmationAnswered (int result);

    // The text of the merge confirmation box for the current selection and target.
    juce::String mergeConfirmationMessage() const;

    // What follows the choosers, given the file the user named (ChooserResult::fileNamed): a file
    // picked in the save chooser (empty when cancelled), made a ".wav" file of its folder, and a
    // folder picked in the stems chooser. When the ".wav" file exists, the user is asked first
    // whether to replace it; the output changes only on "Replace". A take of the open project is
    // refused in the status line; a file in a folder that does not exist, a ".wav" name that is a
    // folder, and a stems folder that is not one are refused in a message box that says why.
    void setOutputFromChooser (const juce::File& result);
    void setStemsFolderFromChooser (const juce::File& result);

    // The job that BOUNCE would render with the fields as they are now.
    BounceEngine::BounceSpec buildSpec() const;

    // The ticked tracks, ascending.
    std::vector<int> tickedTracks() const;

    // The first free default output name: documents / data folder / project name / "bounces" /
    // "<project>_<Mon><day>.wav", then "_2", "_3" ... before ".wav" (the project's own folder
    // stands in for documents / data folder / project name when the name can't be a folder there).
    // A name is taken when a file of that name exists or it is a take file (AudioEngine::isTakeFile).
    // The project name is shortened as far as needed for the name to fit the file system.
    // Creates the folder.
    static juce::File defaultOutputFile (const AudioEngine& engine);

    // The default stems folder: the same names without ".wav", the first of which nothing exists.
    static juce::File defaultStemsFolder (const AudioEngine& engine);

    // The names of the files that a STEMS render would replace in the stems folder.
    juce::StringArray existingStemFiles() const;

    std::function<void()> onMergeComplete;
    AudioEngine& engine;
    BounceEngine& bounceEngine;
    std::array<juce::ToggleButton, AudioEngine::numTracks> trackToggles;
    juce::TextButton mixButton { "MIX" }, stemsButton { "STEMS" }, mergeButton { "MERGE" };
    juce::TextButton trackFxButton { "TRACK FX" }, masterBusButton { "MASTER BUS" };
    juce::ComboBox targetTrackBox;
    juce::TextButton bounceButton { "BOUNCE" }, cancelButton { "CANCEL" }, chooseButton { "CHOOSE..." };
    juce::Label pathLabel;
    juce::Label statusLabel;
    double progressValue = 0.0;
    juce::ProgressBar progressBar { progressValue };
    bool stemsMode = false;
    bool mergeMode = false;
    bool trackFxOn = true;
    bool masterBusOn = true;
    juce::File outputFile;  // MIX and MERGE
    juce::File stemsFolder; // STEMS
    std::unique_ptr<juce::FileChooser> chooser;
    std::unique_ptr<juce::Timer> poller;

    // Shows a message box without waiting for it and hands the answer on (the function may be
    // empty): for a two-button question 1 for the first button, 0 for the second or a dismissal.
    // The framework's alert window unless replaced (the tests answer in place of the user).
    std::function<void (const juce::MessageBoxOptions&, std::function<void (int)>)> showMessageBox;

private:
    class Window;

    void openChooser();
    void setOutputFile (const juce::File& file, bool isDefault);
    void setStemsFolder (const juce::File& folder, bool isDefault);
    void showOutput();
    void askThenBounce (const juce::String& title, const juce::String& message, const juce::File& agreed);
    void refuseChosen (const juce::String& why);
    void finishRender (bool ok, bool stems, const juce::File& rendered, const juce::String& status);

    // The existing file that the user agreed to have replaced (in the chooser or when asked at
    // BOUNCE); the render of it that finishes next, written or failed, uses the agreement up.
    juce::File replaceAgreed;
    bool outputIsDefault = true;
    bool stemsFolderIsDefault = true;
    // Set the moment the user closes the dialog (CANCEL, Escape, the close button): the window goes
    // only later, and a merge that finishes in between must not be applied either.
    bool calledOff = false;

    // Refuses a merge whose target has no free take slot (the new take would push one out).
    bool refuseFullTarget();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BounceDialog)
};
} // namespace Corvane
