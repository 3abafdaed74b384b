#include "XDisplay.h"

#include <X11/Xlib.h>

namespace XDisplay
{
bool internWindowManagerAtoms (const std::string& display)
{
    Display* d = XOpenDisplay (display.c_str());
    if (d == nullptr)
        return false;
    const Atom protocols = XInternAtom (d, "WM_PROTOCOLS", False);
    const Atom deleteWindow = XInternAtom (d, "WM_DELETE_WINDOW", False);
    XSync (d, False);
    XCloseDisplay (d);
    return protocols != 0 && deleteWindow != 0;
}

bool sendCloseRequest (const std::string& display, unsigned long window)
{
    Display* d = XOpenDisplay (display.c_str());
    if (d == nullptr)
        return false;
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = (Window) window;
    event.xclient.message_type = XInternAtom (d, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long) XInternAtom (d, "WM_DELETE_WINDOW", False);
    event.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent (d, (Window) window, False, NoEventMask, &event) != 0;
    XSync (d, False);
    XCloseDisplay (d);
    return sent;
}
} // namespace XDisplay
