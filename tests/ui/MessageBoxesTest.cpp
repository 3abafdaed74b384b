#include "UiTestKit.h"

#include "ui/MessageBoxes.h"

using namespace Corvane;

namespace
{
// A report of eight kept recordings as the engine words them, with long project paths, and one
// far longer (every track told several times).
juce::String eightTrackReport (int linesPerTrack)
{
    juce::StringArray lines;
    for (int k = 0; k < linesPerTrack; ++k)
        for (int i = 1; i <= 8; ++i)
            lines.add ("Track " + juce::String (i) + ": recording stopped after 31.671 s because the disk was full;"
                       " it could not be made a take of its own for want of disk space; the recording was kept on disk"
                       " as /home/someone/Documents/Lumbrelworks/A session with a rather long name/takes/track"
                       + juce::String (i - 1) + "/take_" + juce::String (12 + k) + ".wav, played from 1:02.345 on"
                       " the timeline.");
    return lines.joinIntoString ("\n");
}
} // namespace

class MessageBoxesTest : public UiTestKit::UiTest
{
};

// A report too long for the framework's box is shown whole on a 1600 x 1000 screen: the box lies
// on the screen, its text holds the whole report (scrolling where it is taller than the box
// leaves room for) and its OK button lies below the text, inside the box.
TEST_F (MessageBoxesTest, ALongReportCanBeReadWholeOnTheScreen)
{
    const juce::Rectangle<int> screen (0, 0, 1600, 1000);
    for (const int linesPerTrack : { 1, 6 })
    {
        SCOPED_TRACE (linesPerTrack);
        const auto message = eightTrackReport (linesPerTrack);
        ASSERT_TRUE (MessageBoxes::needsScrolling (message));
        const auto options = juce::MessageBoxOptions::makeOptionsOk (juce::MessageBoxIconType::WarningIcon,
                                                                     "Recording", message);
        auto box = MessageBoxes::createScrollingBox (options, screen);
        ASSERT_NE (box, nullptr);
        EXPECT_TRUE (screen.contains (box->getBounds())) << box->getBounds().toString();

        juce::TextEditor* text = nullptr;
        juce::Button* ok = nullptr;
        for (auto* child : box->getChildren())
        {
            if (auto* t = dynamic_cast<juce::TextEditor*> (child))
                text = t;
            if (auto* b = dynamic_cast<juce::Button*> (child))
                ok = b;
        }
        ASSERT_NE (text, nullptr);
        ASSERT_NE (ok, nullptr);
        EXPECT_EQ (text->getText(), message);
        EXPECT_TRUE (box->getLocalBounds().contains (text->getBounds())) << text->getBounds().toString();
        EXPECT_TRUE (box->getLocalBounds().contains (ok->getBounds())) << ok->getBounds().toString();
        EXPECT_LE (text->getBottom(), ok->getY());
        // Scrolled to its end, the last line comes into view.
        text->setCaretPosition (message.length());
        EXPECT_TRUE (text->getLocalBounds().contains (text->getCaretRectangle().getCentre()))
            << text->getCaretRectangle().toString() << " in " << text->getLocalBounds().toString();
    }
}

// What the console shows: a long report goes up in the box that scrolls, a short message in the
// framework's own box.
TEST_F (MessageBoxesTest, ALongReportIsShownInTheBoxThatScrolls)
{
    for (const bool longReport : { true, false })
    {
        SCOPED_TRACE (longReport ? "long" : "short");
        const auto message = longReport ? eightTrackReport (1) : juce::String ("Could not write project.json.");
        MessageBoxes::show (juce::MessageBoxOptions::makeOptionsOk (juce::MessageBoxIconType::WarningIcon, "Recording",
                                                                    message),
                            nullptr);
        ASSERT_TRUE (UiTestKit::pumpUntil ([] { return juce::Component::getCurrentlyModalComponent() != nullptr; }));
        auto* box = dynamic_cast<juce::AlertWindow*> (juce::Component::getCurrentlyModalComponent());
        ASSERT_NE (box, nullptr);

        juce::TextEditor* text = nullptr;
        for (auto* child : box->getChildren())
            if (auto* t = dynamic_cast<juce::TextEditor*> (child))
                text = t;
        EXPECT_EQ (text != nullptr, longReport);
        if (text != nullptr)
        {
            EXPECT_EQ (text->getText(), message);
        }

        box->exitModalState (0);
        ASSERT_TRUE (UiTestKit::pumpUntil ([] { return juce::Component::getCurrentlyModalComponent() == nullptr; }));
        UiTestKit::pumpFor (std::chrono::milliseconds (50)); // the framework deletes its box on a later turn
    }
}
