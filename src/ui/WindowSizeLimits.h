#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <optional>

namespace Corvane
{
// The smallest and largest size of a resizable window with a native title bar, as the window
// manager is to know them: those of the window's own area, whatever frame the manager puts round
// it. On X11 the framework marks a window resizable only where it draws the window's borders
// itself (so the manager offered neither resizing nor maximising), and it hands the manager the
// limits of the window's constrainer less the size of that frame, as if they were the framed
// window's. So the window adds the resizable style itself (styleFlags), and update() keeps its
// constrainer's limits at these plus the frame, and tells the manager at once when the frame
// changes; the framework passes them on each time the manager moves or resizes the window.
class WindowSizeLimits
{
public:
    WindowSizeLimits (int minimumWidth, int minimumHeight, int maximumWidth, int maximumHeight);

    // The window's style flags with the resizable style added.
    static int styleFlags (int frameworkStyleFlags);

    // Call once the window is on the desktop and whenever it has moved, resized or painted (the
    // frame shows up around then). Does nothing off the desktop or without a constrainer.
    void update (juce::ResizableWindow& window);

    const int minimumWidth, minimumHeight, maximumWidth, maximumHeight;

private:
    std::optional<juce::BorderSize<int>> frame;
};
} // namespace Corvane
