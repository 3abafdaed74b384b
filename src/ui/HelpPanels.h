#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <utility>
#include <vector>

namespace Corvane
{
// The contents of the help windows (keyboard shortcuts, echo guide, about box) and the placement
// rules of the main window and the shortcuts window. The windows live outside the main window:
// they keep the framework's look and paint their own text in the default monospaced face.
namespace HelpPanels
{
// The application's name and version, as the application object answers them and the about box
// shows them.
inline const char* const applicationName = "Lumbrel";
inline const char* const applicationVersion = "1.0.3";

// "CMD" where the command key is Cmd (macOS), "CTRL" where it is Ctrl.
juce::String commandKeyName();

// The fourteen rows of the shortcut help: key text and description, with the command key's name
// as this platform calls it.
std::vector<std::pair<juce::String, juce::String>> shortcutRows();

// The area of shortcut row i (0..13) in the panel: the key text and the description.
juce::Rectangle<int> shortcutKeyArea (int row);
juce::Rectangle<int> shortcutDescriptionArea (int row, int panelWidth);

std::unique_ptr<juce::Component> createShortcutsPanel();  // 360 x 344
std::unique_ptr<juce::Component> createEchoGuidePanel();  // 400 x 335
std::unique_ptr<juce::Component> createAboutPanel();      // 280 x 168

// The about box's link: this project's README when it lies beside the program (a build inside the
// source tree), else an empty file and the about box shows no link.
juce::File findReadme (const juce::File& executable);

// Top-left of the main window on the first launch: vertically centred on the work area and 190
// pixels left of centre (room for the shortcut help on its right), never left of the area.
juce::Point<int> firstLaunchWindowPosition (juce::Rectangle<int> workArea, int width, int height);

// Top-left of the shortcuts window beside the main window (screen bounds): 20 pixels to its
// right when that fits in the work area, else 20 pixels to its left, else inside the work area's
// right edge, 8 pixels in.
juce::Point<int> shortcutsWindowPosition (juce::Rectangle<int> mainWindow, juce::Rectangle<int> workArea,
                                          int width);
} // namespace HelpPanels
} // namespace Corvane
