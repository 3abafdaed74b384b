/*
 * Builds the three help panels and works out where windows go. The shortcut rows come from a fixed
 * table whose "CMD" text is rewritten to this platform's command-key name. ShortcutsPanel lays the
 * rows out with shortcutKeyArea and shortcutDescriptionArea, the same public functions that give
 * any row's place. The echo guide is a static list of headed sections, drawn top to bottom with a
 * running y. The about panel shows the name and version, and adds a link when findReadme finds the
 * file by walking up from the executable.
 */
#include "ui/HelpPanels.h"

#include "ui/Colors.h"

namespace Corvane::HelpPanels
{
namespace
{
// Every panel draws in the default monospaced face; bold is used only for the echo guide's section
// headings.
juce::Font monoFont (float height, bool bold = false)
{
    return juce::Font (juce::FontOptions (juce::Font::getDefaultMonospacedFontName(), height,
                                          bold ? juce::Font::bold : juce::Font::plain));
}

// One key and description pair; both point at string literals, so a Row never owns its text.
struct Row
{
    const char* key;
    const char* description;
};

// The keys are handled by the main component; this is only the help text. "CMD" stands for the
// platform's command key and is renamed where that key is Ctrl.
constexpr Row shortcutTable[] = {
    { "SPACE", "Play / Stop" },
    { "R", "Record / Punch in" },
    { "CMD+CLICK R", "Record-safe (lock track)" },
    { "ENTER", "Stop + Return to zero" },
    { "B", "Set / clear bookmark" },
    { "CMD+S", "Save (also auto-saves)" },
    { "1 - 8", "Toggle track selection" },
    { "S", "Solo selected track(s)" },
    { "M", "Mute selected track(s)" },
    { "C", "Toggle click track" },
    { "P", "Auto-punch: in / out / clear" },
    { "LEFT / RIGHT", "Scrub +/- 1 second" },
    { "SHIFT+LEFT/RIGHT", "Scrub +/- 0.1 second" },
    { "DOUBLE-CLICK", "Reset any knob or fader" },
};

struct Section
{
    const char* heading;
    std::vector<Row> rows;
};

const std::vector<Section>& echoGuide()
{
    // Built on the first call as a function-local static and returned by reference on every paint.
    static const std::vector<Section> sections {
        { "SETUP",
          { { "Session", "Space Echo Track > pick a track" },
            { "SEND", "Routes signal into the echo" },
            { "Print", "Bounce echo to audio, remove space echo" } } },
        { "ECHO",
          { { "E.PAN", "Pan the echo return" },
            { "E.VOL", "Echo level" },
            { "RATE", "Delay time (50ms to 800ms)" },
            { "FDBK", "Number of repeats" },
            { "BASS", "Low end per repeat" },
            { "HEAD", "Active heads: 1 / 2 / 3 / combos" },
            { "TRBL", "High end per repeat" } } },
        { "REVERB", { { "R.PAN", "Spring reverb pan" }, { "R.VOL", "Level (off by default)" } } },
    };
    return sections;
}

class ShortcutsPanel : public juce::Component
{
public:
    // A height of 344 leaves 16 pixels above the 14 rows of 22 (308) and 20 below.
    ShortcutsPanel() { setSize (360, 344); }

    void paint (juce::Graphics& g) override
    {
        g.fillAll (Colors::canvas);
        g.setFont (monoFont (11.0f));
        const auto rows = shortcutRows();
        for (int i = 0; i < (int) rows.size(); ++i)
        {
            g.setColour (Colors::inkMid);
            g.drawText (rows[(size_t) i].first, shortcutKeyArea (i), juce::Justification::centredLeft, true);
            g.setColour (Colors::ink);
            g.drawText (rows[(size_t) i].second, shortcutDescriptionArea (i, getWidth()),
                        juce::Justification::centredLeft, true);
        }
    }
};

class EchoGuidePanel : public juce::Component
{
public:
    // The last row ends at y 332 (16 + 3 headings and 12 rows of 20 each + 2 gaps of 8), inside
    // the 335-pixel height.
    EchoGuidePanel() { setSize (400, 335); }

    void paint (juce::Graphics& g) override
    {
        g.fillAll (Colors::canvas);
        const int w = getWidth();
        int y = 16;
        for (const auto& section : echoGuide())
        {
            g.setFont (monoFont (11.0f, true));
            g.setColour (Colors::ink);
            g.drawText (section.heading, juce::Rectangle<int> (16, y, w - 32, 20), juce::Justification::centredLeft,
                        true);
            y += 20;
            g.setFont (monoFont (11.0f));
            for (const auto& row : section.rows)
            {
                g.setColour (Colors::inkMid);
                g.drawText (row.key, juce::Rectangle<int> (24, y, 92, 20), juce::Justification::centredLeft, true);
                g.setColour (Colors::ink.withAlpha (0.85f));
                g.drawText (row.description, juce::Rectangle<int> (116, y, w - 132, 20),
                            juce::Justification::centredLeft, true);
                y += 20;
            }
            y += 8;
        }
    }
};

class AboutPanel : public juce::Component
{
public:
    AboutPanel()
    {
        setSize (280, 168);
        // The link exists only when the file is found; otherwise webLink is never added and the
        // box shows just the name and version.
        const auto readme = findReadme (juce::File::getSpecialLocation (juce::File::currentExecutableFile));
        if (readme.existsAsFile())
        {
            webLink.setButtonText (readme.getFileName());
            webLink.setURL (juce::URL (readme));
            webLink.setFont (monoFont (11.0f), false, juce::Justification::centred);
            webLink.setColour (juce::HyperlinkButton::textColourId, Colors::inkMid);
            webLink.setBounds (0, 104, 280, 18);
            addAndMakeVisible (webLink);
        }
    }

    void paint (juce::Graphics& g) override
    {
        g.fillAll (Colors::canvas);
        g.setColour (Colors::ink);
        g.setFont (monoFont (22.0f));
        g.drawText (applicationName, juce::Rectangle<int> (0, 28, getWidth(), 28), juce::Justification::centred,
                    true);
        g.setColour (Colors::inkMid);
        g.setFont (monoFont (11.0f));
        g.drawText (juce::String ("Version ") + applicationVersion, juce::Rectangle<int> (0, 62, getWidth(), 18),
                    juce::Justification::centred, true);
    }

    juce::HyperlinkButton webLink;
};
} // namespace

juce::String commandKeyName()
{
#if JUCE_MAC
    return "CMD";
#else
    return "CTRL";
#endif
}

std::vector<std::pair<juce::String, juce::String>> shortcutRows()
{
    std::vector<std::pair<juce::String, juce::String>> rows;
    // replace changes every occurrence of "CMD", so "CMD+CLICK R" becomes "CTRL+CLICK R" where the
    // command key is Ctrl.
    for (const auto& r : shortcutTable)
        rows.emplace_back (juce::String (r.key).replace ("CMD", commandKeyName()), juce::String (r.description));
    return rows;
}

juce::Rectangle<int> shortcutKeyArea (int row)
{
    // Row i starts at y 16 + 22 i, so row 13 spans 302 to 324.
    return { 16, 16 + 22 * row, 156, 22 };
}

juce::Rectangle<int> shortcutDescriptionArea (int row, int panelWidth)
{
    // Starts 8 pixels past the 156-wide key column and keeps a 16-pixel right margin: 180 +
    // (panelWidth - 196) = panelWidth - 16.
    return { 180, 16 + 22 * row, panelWidth - 196, 22 };
}

std::unique_ptr<juce::Component> createShortcutsPanel()
{
    return std::make_unique<ShortcutsPanel>();
}

std::unique_ptr<juce::Component> createEchoGuidePanel()
{
    return std::make_unique<EchoGuidePanel>();
}

std::unique_ptr<juce::Component> createAboutPanel()
{
    return std::make_unique<AboutPanel>();
}

juce::File findReadme (const juce::File& executable)
{
    // A build folder sits in the source tree (build-release/Lumbrel): look a few folders up for
    // the README next to the program's own sources.
    for (auto dir = executable.getParentDirectory(); dir != dir.getParentDirectory(); dir = dir.getParentDirectory())
    {
        const auto readme = dir.getChildFile ("README.md");
        // Both files must be present, so a README.md in a folder that does not also hold this
        // source file is not taken.
        if (readme.existsAsFile() && dir.getChildFile ("src/ui/HelpPanels.cpp").existsAsFile())
            return readme;
    }
    return {};
}

juce::Point<int> firstLaunchWindowPosition (juce::Rectangle<int> area, int width, int height)
{
    // Centres a span 380 pixels wider than the window, which puts the window 190 pixels left of
    // centre. With area x 0, width 1920 and a window width of 1000, x is (1920 - 1380) / 2 = 270.
    // A negative offset clamps to the area's left edge.
    return { juce::jmax (area.getX() + (area.getWidth() - width - 380) / 2, area.getX()),
             area.getY() + (area.getHeight() - height) / 2 };
}

juce::Point<int> shortcutsWindowPosition (juce::Rectangle<int> mainWindow, juce::Rectangle<int> area, int width)
{
    // The right side is tried first: with the main window's right edge at 1200, width 360 and the
    // area's right edge at 1920, 1200 + 20 + 360 = 1580 fits, so x is 1220.
    int x = mainWindow.getRight() + 20 + width <= area.getRight() ? mainWindow.getRight() + 20
                                                                   : mainWindow.getX() - width - 20;
    // The left placement would also leave the area, so the window is pinned 8 pixels in from the
    // right edge, where it may overlap the main window.
    if (x < area.getX())
        x = area.getRight() - width - 8;
    // The window's top lines up with the main window's top; y is not clamped to the area.
    return { x, mainWindow.getY() };
}
} // namespace Corvane::HelpPanels
