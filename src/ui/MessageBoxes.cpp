#include "ui/MessageBoxes.h"

namespace Corvane::MessageBoxes
{
void show (const juce::MessageBoxOptions& options, std::function<void (int)> answer)
{
    auto* callback = juce::ModalCallbackFunction::create ([answer = std::move (answer)] (int result) {
        if (answer)
            answer (result);
    });
    // The two-button box of the framework answers 1 for its first button on every platform.
    if (options.getNumButtons() == 2)
        juce::AlertWindow::showOkCancelBox (options.getIconType(), options.getTitle(), options.getMessage(),
                                            options.getButtonText (0), options.getButtonText (1),
                                            options.getAssociatedComponent(), callback);
    else
        juce::AlertWindow::showAsync (options, callback);
}
} // namespace Corvane::MessageBoxes
