/*
 * Answers single questions about windows on a named X display, and sends two of the client
 * messages a window manager's controls send. Each public function opens its own Connection, makes
 * its requests and closes the display when the Connection goes out of scope, so nothing is kept
 * between calls. Connection swaps Xlib's default error handler, which ends the process, for one
 * that ignores errors, so a request about a window that has gone only fails. windowProperty reads
 * one WINDOW-typed property. sendClientMessage builds a 32-bit ClientMessage and syncs, so the
 * message leaves before the connection closes.
 */
#include "XDisplay.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <initializer_list>
#include <utility>

namespace XDisplay
{
namespace
{
// A window may go between two requests (a dialog closing): its errors are answers, not faults.
int ignoreErrors (Display*, XErrorEvent*)
{
    // Returning 0 lets Xlib carry on, and the failing call's own status (a zero from
    // XGetWindowAttributes or XQueryTree) is what the callers check.
    return 0;
}

// One connection for one question, closed again at once.
class Connection
{
public:
    explicit Connection (const std::string& name) : display (XOpenDisplay (name.c_str()))
    {
        // The handler is set for the whole process and stays after this connection closes. It is
        // set even when the display failed to open.
        XSetErrorHandler (ignoreErrors);
    }
    ~Connection()
    {
        if (display != nullptr)
            XCloseDisplay (display);
    }
    Connection (const Connection&) = delete;
    Connection& operator= (const Connection&) = delete;

    // Null when the display cannot be opened. Every caller checks this before making a request,
    // and the destructor closes only a non-null one.
    Display* const display;
};

Window windowProperty (Display* d, Window w, const char* name)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Window result = 0;
    // Asks for one item of type WINDOW. A wrong type, format or count leaves the result 0, which
    // callers read as no window.
    if (XGetWindowProperty (d, w, XInternAtom (d, name, False), 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                            &data)
            == Success
        && type == XA_WINDOW && format == 32 && count == 1 && data != nullptr)
        result = *reinterpret_cast<Window*> (data);
    // Xlib can return data even when the checks above fail, so it is freed on every path.
    if (data != nullptr)
        XFree (data);
    return result;
}

// Sends a 32-bit client message about a window: to the window itself, or to the root window
// where the window manager takes it.
bool sendClientMessage (Display* d, Window window, const char* type, std::initializer_list<long> data, bool toRoot)
{
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom (d, type, False);
    event.xclient.format = 32;
    // The ClientMessage data holds five longs. The callers here pass four items or two, and the
    // slots left over stay zero from the event's initialisation.
    int i = 0;
    for (const auto value : data)
        event.xclient.data.l[i++] = value;
    const Window target = toRoot ? DefaultRootWindow (d) : window;
    // A message for the window manager has to reach the root with the redirect masks it selects. A
    // message to the window itself goes with no mask, which XSendEvent delivers to the window's
    // creator.
    const long mask = toRoot ? SubstructureRedirectMask | SubstructureNotifyMask : NoEventMask;
    const bool sent = XSendEvent (d, target, False, mask, &event) != 0;
    // Waits until the server has handled the send, because the caller closes the display straight
    // after.
    XSync (d, False);
    return sent;
}
} // namespace

bool sendCloseRequest (const std::string& display, unsigned long window)
{
    Connection c (display);
    if (c.display == nullptr)
        return false;
    // A WM_PROTOCOLS message with WM_DELETE_WINDOW in its first slot and a timestamp in its second
    // is the close request that ICCCM defines.
    return sendClientMessage (c.display, (Window) window, "WM_PROTOCOLS",
                              { (long) XInternAtom (c.display, "WM_DELETE_WINDOW", False), CurrentTime }, false);
}

bool hasWindowManager (const std::string& display)
{
    Connection c (display);
    if (c.display == nullptr)
        return false;
    const Window check = windowProperty (c.display, DefaultRootWindow (c.display), "_NET_SUPPORTING_WM_CHECK");
    // The check window names itself too, which tells a running manager from a stale property.
    return check != 0 && windowProperty (c.display, check, "_NET_SUPPORTING_WM_CHECK") == check;
}

std::optional<WindowState> windowState (const std::string& display, unsigned long window)
{
    Connection c (display);
    if (c.display == nullptr || window == 0)
        return std::nullopt;
    XWindowAttributes attributes {};
    if (XGetWindowAttributes (c.display, (Window) window, &attributes) == 0)
        return std::nullopt;
    int x = 0, y = 0;
    Window child = 0;
    // The attributes give x and y relative to the parent, which may be a frame. Translating the
    // window's origin to the root gives its screen position without the frame.
    if (XTranslateCoordinates (c.display, (Window) window, attributes.root, 0, 0, &x, &y, &child) == 0)
        return std::nullopt;
    // IsViewable means the window and all of its ancestors are mapped.
    return WindowState { x, y, attributes.width, attributes.height, attributes.map_state == IsViewable };
}

std::vector<unsigned long> stackingOrder (const std::string& display, const std::vector<unsigned long>& windows)
{
    Connection c (display);
    if (c.display == nullptr)
        return {};

    // The root window's children, from the lowest to the topmost.
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    // XQueryTree lists the children from the bottom of the stack to the top, so a child's index in
    // the list is its stacking place.
    if (XQueryTree (c.display, DefaultRootWindow (c.display), &root, &parent, &children, &count) == 0)
        return {};
    const std::vector<Window> stack (children, children + count);
    if (children != nullptr)
        XFree (children);

    std::vector<std::pair<size_t, unsigned long>> placed;
    for (const auto window : windows)
    {
        // Up to the child of the root window that holds it.
        Window top = (Window) window;
        // Climbs parents until the parent is the root. A client window inside a frame gives the
        // frame as top. On a bare server, a top-level window's parent is already the root, so top
        // is the window itself.
        for (;;)
        {
            Window* below = nullptr;
            unsigned int n = 0;
            if (XQueryTree (c.display, top, &root, &parent, &below, &n) == 0)
            {
                // A window that no longer exists makes XQueryTree fail, and a top of 0 leaves it
                // out of the result.
                top = 0;
                break;
            }
            if (below != nullptr)
                XFree (below);
            if (parent == root)
                break;
            top = parent;
        }
        const auto found = std::find (stack.begin(), stack.end(), top);
        if (top != 0 && found != stack.end())
            placed.push_back ({ (size_t) (found - stack.begin()), window });
    }
    // Sorts by stacking index. Two windows under the same top-level window tie on the index and
    // are then ordered by their ids.
    std::sort (placed.begin(), placed.end());

    std::vector<unsigned long> order;
    for (const auto& entry : placed)
        order.push_back (entry.second);
    return order;
}

unsigned long focusedWindow (const std::string& display)
{
    Connection c (display);
    if (c.display == nullptr)
        return 0;
    Window focus = 0;
    int revert = 0;
    XGetInputFocus (c.display, &focus, &revert);
    // Both PointerRoot and None come out as 0.
    return focus == PointerRoot ? 0 : (unsigned long) focus;
}

std::vector<std::string> atomNames (const std::string& display, unsigned long window, const std::string& property)
{
    Connection c (display);
    std::vector<std::string> names;
    if (c.display == nullptr || window == 0)
        return names;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Reads at most 1024 atoms. A longer list is cut off there.
    if (XGetWindowProperty (c.display, (Window) window, XInternAtom (c.display, property.c_str(), False), 0, 1024,
                            False, XA_ATOM, &type, &format, &count, &after, &data)
            == Success
        && type == XA_ATOM && format == 32 && data != nullptr)
    {
        // Xlib returns format-32 property data as an array of C longs, which is the size of Atom.
        const auto* atoms = reinterpret_cast<const Atom*> (data);
        for (unsigned long i = 0; i < count; ++i)
            if (char* name = XGetAtomName (c.display, atoms[i]))
            {
                names.emplace_back (name);
                XFree (name);
            }
    }
    if (data != nullptr)
        XFree (data);
    return names;
}

std::optional<SizeLimits> sizeLimits (const std::string& display, unsigned long window)
{
    Connection c (display);
    if (c.display == nullptr || window == 0)
        return std::nullopt;
    XSizeHints hints {};
    long supplied = 0;
    // The result needs both PMinSize and PMaxSize. When only one of them is set, the function
    // returns nothing.
    if (XGetWMNormalHints (c.display, (Window) window, &hints, &supplied) == 0
        || (hints.flags & (PMinSize | PMaxSize)) != (PMinSize | PMaxSize))
        return std::nullopt;
    return SizeLimits { hints.min_width, hints.min_height, hints.max_width, hints.max_height };
}

bool requestMaximise (const std::string& display, unsigned long window)
{
    Connection c (display);
    if (c.display == nullptr)
        return false;
    // Adds both states (1), as a pager or a title bar's button asks (2).
    return sendClientMessage (c.display, (Window) window, "_NET_WM_STATE",
                              { 1, (long) XInternAtom (c.display, "_NET_WM_STATE_MAXIMIZED_HORZ", False),
                                (long) XInternAtom (c.display, "_NET_WM_STATE_MAXIMIZED_VERT", False), 2 },
                              true);
}
} // namespace XDisplay
