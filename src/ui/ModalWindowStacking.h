#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace Corvane
{
// Keeps the program's modal windows (its dialogs, choosers and message boxes) above the window
// that they block and in the order in which they opened, under a window manager and without one.
//
// Two things of the framework's windows on X11 stand in the way. It tells a window manager
// nothing of which window a dialog belongs to, so a click on the console raises the console over
// its dialogs. And when a click or the keyboard focus reaches a window that a modal one blocks, it
// brings the modal windows to the front and then restacks each one that lies below another
// modal window the wrong way round: the upper one goes beneath it. With one modal window open
// (a chooser over the console) nothing is restacked and all is well; with two (the Bounce
// dialog's chooser over the dialog), one click on the console put the chooser under the dialog on
// a bare display, and under a window manager both under the console, where the chooser, still
// modal and holding the keyboard, left the console dead.
//
// So each modal window is marked as a dialog of the window below it (WM_TRANSIENT_FOR; the
// lowest one of the main window), which a window manager keeps above that window whatever raises
// it; and whenever the framework has brought the modal windows to the front, they are raised
// again from the lowest to the topmost if they are out of order. Windows of other programs are
// never involved. Menus and other pop-up windows are left alone.
//
// One of these lives beside the main window. Message thread only. Nothing happens elsewhere than
// on X11.
class ModalWindowStacking : private juce::FocusChangeListener,
                            private juce::ComponentListener,
                            private juce::AsyncUpdater
{
public:
    explicit ModalWindowStacking (juce::Component& mainWindow);
    ~ModalWindowStacking() override;

    // The desktop windows of the open modal components, from the lowest (the first opened) to the
    // topmost, without menus and other pop-up windows, and without hidden ones.
    static std::vector<juce::Component*> modalWindows();

    // Marks the modal windows as dialogs of the windows below them and, when they are out of
    // order on the display, raises them in order. Runs when the keyboard focus moves (every modal
    // window takes it when it opens) and after the framework has brought a modal window to the
    // front.
    void update();

private:
    void globalFocusChanged (juce::Component*) override;
    void componentBroughtToFront (juce::Component&) override;
    void componentBeingDeleted (juce::Component&) override;
    void handleAsyncUpdate() override;

    struct Connection;

    juce::Component& mainWindow;
    std::unique_ptr<Connection> connection;
    // The modal windows watched, each with its native window and the one it was marked as
    // belonging to (a window that is put on the desktop again gets a new native window).
    std::map<juce::Component*, std::pair<unsigned long, unsigned long>> watched;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ModalWindowStacking)
};
} // namespace Corvane
