// The framework's X11 declarations (its display connection and lock) are wanted here, so its
// headers are read with them.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "ui/WindowSizeHints.h"

#include <cstring>

namespace Corvane::WindowSizeHints
{
#if JUCE_LINUX || JUCE_BSD
namespace
{
// The Motif hints as window managers read them: five fields of format 32 (flags, functions,
// decorations, input mode, status), which Xlib passes as longs.
constexpr long motifFunctionsFlag = 1;
constexpr long motifDecorationsFlag = 2;
constexpr long motifFunctionResize = 2;
constexpr long motifDecorationResizeHandles = 4;

void allowResizing (::Display* display, ::Window window)
{
    const auto motif = XInternAtom (display, "_MOTIF_WM_HINTS", True);
    if (motif == None)
        return;

    long hints[5] = {};
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty (display, window, motif, 0, 5, False, motif, &type, &format, &count, &after, &data)
            == Success
        && type == motif && format == 32 && count == 5 && data != nullptr)
        std::memcpy (hints, data, sizeof (hints));
    if (data != nullptr)
        XFree (data);

    // The buttons and decorations the framework chose stay; resizing is added to them.
    if ((hints[0] & motifFunctionsFlag) != 0)
        hints[1] |= motifFunctionResize;
    if ((hints[0] & motifDecorationsFlag) != 0)
        hints[2] |= motifDecorationResizeHandles;
    XChangeProperty (display, window, motif, motif, 32, PropModeReplace, reinterpret_cast<unsigned char*> (hints), 5);
}
} // namespace

void apply (juce::ResizableWindow& window)
{
    auto* peer = window.isOnDesktop() ? window.getPeer() : nullptr;
    auto* limits = window.getConstrainer();
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    if (peer == nullptr || limits == nullptr || windowSystem == nullptr || windowSystem->getDisplay() == nullptr)
        return;

    auto* display = windowSystem->getDisplay();
    const auto handle = (::Window) (juce::pointer_sized_uint) peer->getNativeHandle();
    const auto scale = peer->getPlatformScaleFactor();
    const auto physical = [scale] (int size) { return juce::jmax (1, juce::roundToInt (size * scale)); };
    const auto bounds = juce::Desktop::getInstance().getDisplays().logicalToPhysical (peer->getBounds());

    XSizeHints hints {};
    // The position and size the framework asks for stay as it writes them.
    hints.flags = USPosition | USSize | PMinSize | PMaxSize;
    hints.x = bounds.getX();
    hints.y = bounds.getY();
    hints.width = bounds.getWidth();
    hints.height = bounds.getHeight();
    hints.min_width = physical (limits->getMinimumWidth());
    hints.min_height = physical (limits->getMinimumHeight());
    hints.max_width = physical (limits->getMaximumWidth());
    hints.max_height = physical (limits->getMaximumHeight());

    juce::XWindowSystemUtilities::ScopedXLock lock;
    XSetWMNormalHints (display, handle, &hints);
    if (window.isResizable())
        allowResizing (display, handle);
    XFlush (display);
}
#else
void apply (juce::ResizableWindow&) {}
#endif
} // namespace Corvane::WindowSizeHints
