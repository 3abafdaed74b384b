#include "ui/ChooserResult.h"

#include "engine/FileHelpers.h"

namespace Corvane::ChooserResult
{
namespace
{
juce::FileBrowserComponent* findBrowser (juce::Component& c)
{
    if (auto* browser = dynamic_cast<juce::FileBrowserComponent*> (&c))
        return browser;
    for (auto* child : c.getChildren())
        if (auto* browser = findBrowser (*child))
            return browser;
    return nullptr;
}

// The browser of the framework's chooser box on the screen, if one is there.
juce::FileBrowserComponent* openBrowser()
{
    auto& desktop = juce::Desktop::getInstance();
    for (int i = desktop.getNumComponents(); --i >= 0;)
        if (auto* box = dynamic_cast<juce::FileChooserDialogBox*> (desktop.getComponent (i)))
            if (auto* browser = findBrowser (*box))
                return browser;
    return nullptr;
}

// What was typed into the browser's file name box (the only text editor among its children).
juce::String typedName (const juce::FileBrowserComponent& browser)
{
    for (auto* child : browser.getChildren())
        if (auto* editor = dynamic_cast<juce::TextEditor*> (child))
            return editor->getText();
    return {};
}
} // namespace

juce::File inShownFolder (const juce::File& result, const juce::File& shownFolder, const juce::String& typed)
{
    if (result == juce::File() || ! typed.startsWithChar ('~') || shownFolder == juce::File())
        return result;

    // A path: where the box itself put it.
    if (typed.containsChar ('/') || typed.containsChar (juce::File::getSeparatorChar()))
        return result;

    return FileHelpers::childFile (shownFolder, typed);
}

juce::File fileNamed (const juce::FileChooser& chooser)
{
    const auto result = chooser.getResult();
    if (result == juce::File())
        return {};

    if (auto* browser = openBrowser())
        return inShownFolder (result, browser->getRoot(), typedName (*browser));
    return result;
}
} // namespace Corvane::ChooserResult
