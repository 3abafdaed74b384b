// The framework's X11 window system (which writes the window manager's size hints) is wanted
// here, so its headers are read with it.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "ui/WindowSizeLimits.h"

namespace Corvane
{
WindowSizeLimits::WindowSizeLimits (int minW, int minH, int maxW, int maxH)
    : minimumWidth (minW), minimumHeight (minH), maximumWidth (maxW), maximumHeight (maxH)
{
}

int WindowSizeLimits::styleFlags (int frameworkStyleFlags)
{
    return frameworkStyleFlags | juce::ComponentPeer::windowIsResizable;
}

void WindowSizeLimits::update (juce::ResizableWindow& window)
{
    auto* peer = window.isOnDesktop() ? window.getPeer() : nullptr;
    auto* constrainer = window.getConstrainer();
    if (peer == nullptr || constrainer == nullptr)
        return;

    const auto present = peer->getFrameSizeIfPresent();
    const auto now = present ? *present : juce::BorderSize<int>();
    if (frame == now)
        return;
    frame = now;

    // Only the limits change: the window keeps its bounds.
    constrainer->setSizeLimits (minimumWidth + now.getLeftAndRight(), minimumHeight + now.getTopAndBottom(),
                                maximumWidth + now.getLeftAndRight(), maximumHeight + now.getTopAndBottom());
#if JUCE_LINUX || JUCE_BSD
    if (auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating())
        windowSystem->updateConstraints ((::Window) (juce::pointer_sized_uint) peer->getNativeHandle());
#endif
}
} // namespace Corvane
