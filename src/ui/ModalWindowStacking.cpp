#include "ui/ModalWindowStacking.h"

#include <algorithm>

#if JUCE_LINUX || JUCE_BSD
 #include <X11/Xlib.h>
 #include <X11/Xutil.h>
#endif

namespace Corvane
{
#if JUCE_LINUX || JUCE_BSD
// A connection of the program's own to the display that the framework shows its windows on. Its
// requests go out at once (XFlush); a window that has gone in between makes the request fail
// harmlessly.
struct ModalWindowStacking::Connection
{
    ::Display* display = XOpenDisplay (nullptr);

    ~Connection()
    {
        if (display != nullptr)
            XCloseDisplay (display);
    }

    // The window's ancestor that is a child of the root window: the window itself on a bare
    // display, the frame that a window manager puts round it otherwise. 0 when it has gone.
    ::Window topLevelOf (::Window window) const
    {
        for (;;)
        {
            ::Window root = 0, parent = 0, *children = nullptr;
            unsigned int count = 0;
            if (XQueryTree (display, window, &root, &parent, &children, &count) == 0)
                return 0;
            if (children != nullptr)
                XFree (children);
            if (parent == root || parent == 0)
                return window;
            window = parent;
        }
    }

    // The children of the root window from the lowest to the topmost.
    std::vector<::Window> stackingOrder() const
    {
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        std::vector<::Window> order;
        if (XQueryTree (display, DefaultRootWindow (display), &root, &parent, &children, &count) != 0
            && children != nullptr)
        {
            order.assign (children, children + count);
            XFree (children);
        }
        return order;
    }
};
#else
struct ModalWindowStacking::Connection
{
};
#endif

ModalWindowStacking::ModalWindowStacking (juce::Component& window)
    : mainWindow (window), connection (std::make_unique<Connection>())
{
    juce::Desktop::getInstance().addFocusChangeListener (this);
}

ModalWindowStacking::~ModalWindowStacking()
{
    cancelPendingUpdate();
    juce::Desktop::getInstance().removeFocusChangeListener (this);
    for (const auto& entry : watched)
        entry.first->removeComponentListener (this);
}

std::vector<juce::Component*> ModalWindowStacking::modalWindows()
{
    std::vector<juce::Component*> windows;
    auto& modal = *juce::ModalComponentManager::getInstance();

    // Index 0 is the topmost.
    for (int i = modal.getNumModalComponents(); --i >= 0;)
    {
        auto* component = modal.getModalComponent (i);
        if (component == nullptr)
            continue;
        auto* window = component->getTopLevelComponent();
        auto* peer = window->getPeer();
        if (peer == nullptr || ! window->isVisible()
            || (peer->getStyleFlags() & juce::ComponentPeer::windowIsTemporary) != 0)
            continue;
        if (std::find (windows.begin(), windows.end(), window) == windows.end())
            windows.push_back (window);
    }
    return windows;
}

void ModalWindowStacking::update()
{
   #if JUCE_LINUX || JUCE_BSD
    auto* display = connection->display;
    auto* mainPeer = mainWindow.getPeer();
    if (display == nullptr || mainPeer == nullptr)
        return;

    const auto windows = modalWindows();
    if (windows.empty())
        return;

    // The main window, then each modal window, marked as belonging to the one before it.
    std::vector<::Window> chain { (::Window) (juce::pointer_sized_uint) mainPeer->getNativeHandle() };
    for (auto* window : windows)
    {
        if (window == &mainWindow)
            continue;
        const auto handle = (::Window) (juce::pointer_sized_uint) window->getPeer()->getNativeHandle();
        const auto owner = chain.back();

        auto [entry, added] = watched.try_emplace (window);
        if (added)
            window->addComponentListener (this);
        if (entry->second != std::make_pair (handle, owner))
        {
            XSetTransientForHint (display, handle, owner);
            entry->second = { handle, owner };
        }
        chain.push_back (handle);
    }

    // In order when each lies above the one before it on the display.
    const auto order = connection->stackingOrder();
    long below = -1;
    bool inOrder = true;
    for (const auto window : chain)
    {
        const auto found = std::find (order.begin(), order.end(), connection->topLevelOf (window));
        if (found == order.end())
            continue; // gone, or not shown yet
        const auto position = (long) std::distance (order.begin(), found);
        inOrder = inOrder && position > below;
        below = position;
    }

    // Raised one after the other from the lowest: a window manager takes a request to raise a
    // window as it is, where it may read a request to put one window below another as one to
    // lower it beneath everything.
    if (! inOrder)
        for (size_t i = 1; i < chain.size(); ++i)
            XRaiseWindow (display, chain[i]);

    XFlush (display);
   #endif
}

void ModalWindowStacking::globalFocusChanged (juce::Component*)
{
    update();
}

// The framework has brought the window to the front and may go on to restack the ones below it:
// they are looked at once it has done so.
void ModalWindowStacking::componentBroughtToFront (juce::Component&)
{
    triggerAsyncUpdate();
}

void ModalWindowStacking::componentBeingDeleted (juce::Component& window)
{
    window.removeComponentListener (this);
    watched.erase (&window);
}

void ModalWindowStacking::handleAsyncUpdate()
{
    update();
}
} // namespace Corvane
