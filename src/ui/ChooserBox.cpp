#include "ui/ChooserBox.h"

namespace Corvane::ChooserBox
{
namespace
{
template <typename Type>
Type* findChild (juce::Component& c)
{
    for (auto* child : c.getChildren())
    {
        if (auto* found = dynamic_cast<Type*> (child))
            return found;
        if (auto* found = findChild<Type> (*child))
            return found;
    }
    return nullptr;
}
} // namespace

void launch (juce::FileChooser& chooser, int flags, std::function<void (const juce::FileChooser&)> callback)
{
    chooser.launchAsync (flags, std::move (callback));

    // The framework's box is the modal component now; a desktop chooser is another program.
    auto* box = dynamic_cast<juce::FileChooserDialogBox*> (juce::Component::getCurrentlyModalComponent());
    if (box == nullptr)
        return;
    auto* browser = findChild<juce::FileBrowserComponent> (*box);
    if (browser == nullptr)
        return;

    // The name field is the browser's one text editor of its own (its folder box is a combo box).
    for (auto* child : browser->getChildren())
        if (auto* nameField = dynamic_cast<juce::TextEditor*> (child))
            nameField->onEscapeKey = [safe = juce::Component::SafePointer<juce::FileChooserDialogBox> (box)] {
                if (safe != nullptr && safe->isCurrentlyModal (false))
                    safe->exitModalState (0);
            };
}
} // namespace Corvane::ChooserBox
