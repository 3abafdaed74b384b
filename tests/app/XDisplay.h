#pragma once

#include <optional>
#include <string>

// The few things the application's end-to-end test does on the X display itself, where a window
// manager would otherwise do them, and what it reads of the windows there.
namespace XDisplay
{
// Sends the window the close request that a window manager's close button sends.
bool sendCloseRequest (const std::string& display, unsigned long window);

// True once a window manager runs on the display: it has named its check window on the root
// window, and that window exists.
bool hasWindowManager (const std::string& display);

// Where a window is on the screen (the window's own area, without a window manager's frame), its
// size and whether it is shown. Nothing when the window does not exist.
struct WindowState
{
    int x = 0, y = 0, width = 0, height = 0;
    bool viewable = false;
};
std::optional<WindowState> windowState (const std::string& display, unsigned long window);

// The window that has the keyboard focus; 0 for none (or the pointer's root).
unsigned long focusedWindow (const std::string& display);
} // namespace XDisplay
