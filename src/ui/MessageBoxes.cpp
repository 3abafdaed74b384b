#include "ui/MessageBoxes.h"

namespace Corvane::MessageBoxes
{
namespace
{
// The message of a scrolling box, as a text that can be read and selected but not changed.
class ScrollingBox final : public juce::AlertWindow
{
public:
    ScrollingBox (const juce::MessageBoxOptions& options, juce::Rectangle<int> area)
        : juce::AlertWindow (options.getTitle(), {}, options.getIconType(), options.getAssociatedComponent())
    {
        const auto font = getLookAndFeel().getAlertWindowMessageFont();
        text.setMultiLine (true, true);
        text.setReadOnly (true);
        text.setCaretVisible (false);
        text.setScrollbarsShown (true);
        text.setFont (font);
        text.setColour (juce::TextEditor::backgroundColourId, juce::Colours::transparentBlack);
        text.setColour (juce::TextEditor::outlineColourId, juce::Colours::transparentBlack);
        text.setColour (juce::TextEditor::shadowColourId, juce::Colours::transparentBlack);
        if (isColourSpecified (juce::AlertWindow::textColourId))
            text.setColour (juce::TextEditor::textColourId, findColour (juce::AlertWindow::textColourId));

        // Wide enough for a line of a report, never wider or taller than the screen leaves room
        // for the frame, the title and the button: what doesn't fit scrolls. The framework puts
        // the button at 95 % of the box's height, which leaves it below the text only while the
        // text stays under about 500 pixels.
        const int width = juce::jlimit (300, juce::jmax (300, (int) (area.getWidth() * 0.55f)), 900);
        text.setSize (width, 100);
        text.setText (options.getMessage(), false); // laid out once, at its width
        const int wanted = text.getTextHeight() + 2 * (int) font.getHeight();
        const int room = juce::jlimit (80, 480, area.getHeight() - 260);
        text.setSize (width, juce::jmin (wanted, room));
        addCustomComponent (&text);

        const auto ok = options.getButtonText (0).isNotEmpty() ? options.getButtonText (0) : juce::String ("OK");
        addButton (ok, 0, juce::KeyPress (juce::KeyPress::returnKey), juce::KeyPress (juce::KeyPress::escapeKey));
    }

    juce::TextEditor text;
};
} // namespace

bool needsScrolling (const juce::String& message)
{
    return juce::StringArray::fromLines (message).size() > 8 || message.length() > 900;
}

std::unique_ptr<juce::AlertWindow> createScrollingBox (const juce::MessageBoxOptions& options,
                                                       juce::Rectangle<int> screenArea)
{
    auto box = std::make_unique<ScrollingBox> (options, screenArea);
    // Placed in the area, whatever the framework made of the desktop's size.
    box->setBounds (box->getBounds().constrainedWithin (screenArea));
    return box;
}

void show (const juce::MessageBoxOptions& options, std::function<void (int)> answer)
{
    auto* callback = juce::ModalCallbackFunction::create ([answer = std::move (answer)] (int result) {
        if (answer)
            answer (result);
    });
    // The two-button box of the framework answers 1 for its first button on every platform.
    if (options.getNumButtons() == 2)
    {
        juce::AlertWindow::showOkCancelBox (options.getIconType(), options.getTitle(), options.getMessage(),
                                            options.getButtonText (0), options.getButtonText (1),
                                            options.getAssociatedComponent(), callback);
    }
    else if (needsScrolling (options.getMessage()))
    {
        auto area = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr
                        ? juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->userArea
                        : juce::Rectangle<int> (0, 0, 1024, 768);
        if (auto* near = options.getAssociatedComponent(); near != nullptr && near->isShowing())
            if (const auto* display = juce::Desktop::getInstance().getDisplays().getDisplayForRect (near->getScreenBounds()))
                area = display->userArea;
        auto box = createScrollingBox (options, area);
        box->setAlwaysOnTop (juce::WindowUtils::areThereAnyAlwaysOnTopWindows());
        box->enterModalState (true, callback, true);
        box.release(); // deleted by the modal state when it is dismissed
    }
    else
    {
        juce::AlertWindow::showAsync (options, callback);
    }
}
} // namespace Corvane::MessageBoxes
