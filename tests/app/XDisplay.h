#pragma once

#include <string>

// The few things the application's end-to-end test does on the X display itself, where a window
// manager would otherwise do them.
namespace XDisplay
{
// Creates the WM_PROTOCOLS and WM_DELETE_WINDOW atoms on the display, as a window manager does
// when it starts: the framework only answers close requests when they exist before its window.
bool internWindowManagerAtoms (const std::string& display);

// Sends the window the close request that a window manager's close button sends.
bool sendCloseRequest (const std::string& display, unsigned long window);
} // namespace XDisplay
