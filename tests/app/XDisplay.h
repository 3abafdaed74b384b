#pragma once

#include <optional>
#include <string>
#include <vector>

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

// The windows ordered as the display stacks them now, from the lowest to the topmost, each by the
// place of its top-level window (the window manager's frame round it, or the window itself on a
// bare server). Windows that do not exist are left out.
std::vector<unsigned long> stackingOrder (const std::string& display, const std::vector<unsigned long>& windows);

// The window that has the keyboard focus; 0 for none (or the pointer's root).
unsigned long focusedWindow (const std::string& display);

// The names of the atoms in a window's property of type ATOM ("_NET_WM_ALLOWED_ACTIONS", which
// the window manager keeps); empty when it has none.
std::vector<std::string> atomNames (const std::string& display, unsigned long window, const std::string& property);

// The smallest and largest size that the window's WM_NORMAL_HINTS allow, as the window manager
// reads them; nothing when the hints carry no such limits.
struct SizeLimits
{
    int minWidth = 0, minHeight = 0, maxWidth = 0, maxHeight = 0;
};
std::optional<SizeLimits> sizeLimits (const std::string& display, unsigned long window);

// Asks the window manager to maximise the window, as its title bar's button does.
bool requestMaximise (const std::string& display, unsigned long window);
} // namespace XDisplay
