#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace Corvane
{
// What the window manager is told about a resizable window with a native title bar: that it may be
// resized and maximised, and its smallest and largest size (of the window's own area, the manager's
// frame not counted), the limits of the window's constrainer. On X11 the framework tells it
// neither: it marks a window resizable only where it draws the borders itself, and the size hints
// it writes each time it places a window carry the position and size alone.
namespace WindowSizeHints
{
// Writes the hints onto the window's native window. Call it once the window is on the desktop,
// before it shows, and again each time it has been moved or resized (the framework's placing of
// the window replaces the hints). Does nothing off the desktop or without a constrainer, and on
// platforms whose framework passes the limits on itself.
void apply (juce::ResizableWindow& window);
} // namespace WindowSizeHints
} // namespace Corvane
