// Xlib on its own: its macros (None, Bool, Status...) clash with the framework's headers.
#include <X11/Xlib.h>

#include <string>

namespace TestKit
{
bool internWindowManagerAtoms (const std::string& display)
{
    Display* d = XOpenDisplay (display.c_str());
    if (d == nullptr)
        return false;
    bool created = true;
    for (auto* name : { "WM_PROTOCOLS", "WM_DELETE_WINDOW", "WM_TAKE_FOCUS", "WM_STATE", "_NET_WM_STATE",
                        "_NET_WM_STATE_HIDDEN" })
        created = XInternAtom (d, name, False) != 0 && created;
    XSync (d, False);
    XCloseDisplay (d);
    return created;
}
} // namespace TestKit
