#include "ui/HelpPanels.h"
#include "ui/MainComponent.h"
#include "ui/ModalWindowStacking.h"
#include "ui/WindowSizeLimits.h"

#include <juce_gui_basics/juce_gui_basics.h>

// The application object and its one main window, whose content is the main component.
class CorvaneApplication : public juce::JUCEApplication
{
public:
    class MainWindow : public juce::DocumentWindow
    {
    public:
        explicit MainWindow (const juce::String& name)
            : juce::DocumentWindow (name,
                                    juce::Desktop::getInstance().getDefaultLookAndFeel().findColour (
                                        juce::ResizableWindow::backgroundColourId),
                                    juce::DocumentWindow::allButtons, false)
        {
            // The window is built off the desktop and put there once it is complete. A change of
            // style (the native title bar, resizing) made to a window already on the desktop makes
            // the framework replace its native window, show the new one in the screen's corner at
            // once and give it the keyboard, and the window it replaces takes the keyboard with it
            // when it goes: the console came up empty for seconds, then moved, and now and then
            // held no keyboard focus.
            setUsingNativeTitleBar (true);
            setContentOwned (new Corvane::MainComponent(), true);
            setResizable (true, true);
            setResizeLimits (sizeLimits.minimumWidth, sizeLimits.minimumHeight, sizeLimits.maximumWidth,
                             sizeLimits.maximumHeight);

            // The marker is read before this run's welcome creates it: on the first launch the
            // window leaves room on its right for the shortcut help that opens beside it.
            if (Corvane::MainComponent::welcomeMarker().existsAsFile())
            {
                centreWithSize (getWidth(), getHeight());
            }
            else if (const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay())
            {
                setTopLeftPosition (
                    Corvane::HelpPanels::firstLaunchWindowPosition (display->userArea, getWidth(), getHeight()));
            }
            addToDesktop();
            sizeLimits.update (*this);
            setVisible (true);
        }

        // The window manager may resize and maximise the window within its limits.
        int getDesktopWindowStyleFlags() const override
        {
            return Corvane::WindowSizeLimits::styleFlags (juce::DocumentWindow::getDesktopWindowStyleFlags());
        }

        // The frame that the window manager puts round the window shows up as it moves, resizes or
        // paints the window.
        void moved() override
        {
            juce::DocumentWindow::moved();
            sizeLimits.update (*this);
        }

        void resized() override
        {
            juce::DocumentWindow::resized();
            sizeLimits.update (*this);
        }

        void paintOverChildren (juce::Graphics& g) override
        {
            juce::DocumentWindow::paintOverChildren (g);
            sizeLimits.update (*this);
        }

        // The window takes the keyboard focus itself when the system gives it the focus (on a
        // desktop without a window manager the main component's own request at start-up comes too
        // early to hold): it hands it on to the main component, which keeps every key command.
        void focusGained (juce::Component::FocusChangeType) override
        {
            if (auto* content = getContentComponent())
                content->grabKeyboardFocus();
        }

        void closeButtonPressed() override
        {
            juce::JUCEApplication::getInstance()->systemRequestedQuit();
        }

    private:
        Corvane::WindowSizeLimits sizeLimits { 1104, 748, 4096, 2048 };
        // The console's dialogs and choosers stay above it.
        Corvane::ModalWindowStacking modalWindowStacking { *this };

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
    };

    CorvaneApplication() = default;
    ~CorvaneApplication() override { mainWindow.reset(); }

    const juce::String getApplicationName() override { return Corvane::HelpPanels::applicationName; }
    const juce::String getApplicationVersion() override { return Corvane::HelpPanels::applicationVersion; }
    bool moreThanOneInstanceAllowed() override { return false; }

    void initialise (const juce::String&) override
    {
        mainWindow.reset();
        mainWindow = std::make_unique<MainWindow> (getApplicationName());
    }

    void shutdown() override { mainWindow.reset(); }

    void anotherInstanceStarted (const juce::String&) override {}

    void systemRequestedQuit() override { quit(); }

private:
    std::unique_ptr<MainWindow> mainWindow;
};

START_JUCE_APPLICATION (CorvaneApplication)
