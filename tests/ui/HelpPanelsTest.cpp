/*
 * Tests the help panels' static helpers with no window shown. These cover the shortcut table with
 * the platform's command-key name and the fixed panel sizes. They also cover the per-row text
 * areas, which a rendered snapshot must respect, and finding the README from the executable's
 * location. The last two tests check the placement arithmetic for the first-launch main window and
 * for the shortcuts window beside it.
 */
#include "UiTestKit.h"

#include "ui/Colors.h"
#include "ui/HelpPanels.h"

using namespace Corvane;

TEST (HelpPanels, ShortcutRowsNameTheCommandKeyAsThisPlatformDoes)
{
    const auto rows = HelpPanels::shortcutRows();
    // The table holds 14 rows; the front and back rows are fixed, and rows 2 and 5 are prefixed by
    // the command-key name.
    ASSERT_EQ (rows.size(), 14u);
    EXPECT_EQ (rows.front(), std::make_pair (juce::String ("SPACE"), juce::String ("Play / Stop")));
    EXPECT_EQ (rows.back(), std::make_pair (juce::String ("DOUBLE-CLICK"), juce::String ("Reset any knob or fader")));

    const auto cmd = HelpPanels::commandKeyName();
#if JUCE_MAC
    EXPECT_EQ (cmd, "CMD");
#else
    EXPECT_EQ (cmd, "CTRL");
#endif
    EXPECT_EQ (rows[2].first, cmd + "+CLICK R");
    EXPECT_EQ (rows[5].first, cmd + "+S");
    EXPECT_EQ (rows[5].second, "Save (also auto-saves)");
    // Off the Mac, no key text may still say "CMD".
    if (cmd != "CMD")
    {
        for (const auto& r : rows)
            EXPECT_FALSE (r.first.contains ("CMD")) << r.first;
    }
}

TEST (HelpPanels, PanelSizesAndTheLastShortcutRowEndsAt324)
{
    EXPECT_EQ (HelpPanels::createShortcutsPanel()->getBounds(), juce::Rectangle<int> (0, 0, 360, 344));
    EXPECT_EQ (HelpPanels::createEchoGuidePanel()->getBounds(), juce::Rectangle<int> (0, 0, 400, 335));
    EXPECT_EQ (HelpPanels::createAboutPanel()->getBounds(), juce::Rectangle<int> (0, 0, 280, 168));

    // Rows are 22 high from y 16: row 13 starts at 16 + 13 × 22 = 302 and ends at 324. For width
    // 360 the description runs from 180 to 344, leaving a 16-pixel margin.
    EXPECT_EQ (HelpPanels::shortcutKeyArea (0), juce::Rectangle<int> (16, 16, 156, 22));
    EXPECT_EQ (HelpPanels::shortcutDescriptionArea (13, 360), juce::Rectangle<int> (180, 302, 164, 22));
    EXPECT_EQ (HelpPanels::shortcutKeyArea (13).getBottom(), 324);

    // The panel draws text only inside those areas, on canvas.
    auto panel = HelpPanels::createShortcutsPanel();
    // Two corner pixels must be bare canvas, and the scan over the first key area (x 16..171, y
    // 16..37) must find at least one inked pixel.
    const auto image = UiTestKit::snapshot (*panel);
    EXPECT_EQ (image.getPixelAt (5, 5), Colors::canvas);
    EXPECT_EQ (image.getPixelAt (350, 335), Colors::canvas);
    bool inked = false;
    for (int x = 16; x < 172 && ! inked; ++x)
        for (int y = 16; y < 38 && ! inked; ++y)
            inked = image.getPixelAt (x, y) != Colors::canvas;
    EXPECT_TRUE (inked) << "the first key text is drawn";
}

TEST (HelpPanels, AboutLinkPointsAtTheReadmeOnlyWhenItIsBesideTheProgram)
{
    // Run from a build folder inside the source tree: the README is found two folders up.
    const auto root = juce::File::createTempFile ("lumbrel-readme");
    // Builds a tree with src/ui/HelpPanels.cpp and README.md at its root and the executable under
    // build-release. The README is returned only while that source file is also present.
    ASSERT_TRUE (root.createDirectory().wasOk());
    ASSERT_TRUE (root.getChildFile ("src/ui").createDirectory().wasOk());
    ASSERT_TRUE (root.getChildFile ("src/ui/HelpPanels.cpp").create().wasOk());
    ASSERT_TRUE (root.getChildFile ("README.md").replaceWithText ("# Lumbrel"));
    const auto exe = root.getChildFile ("build-release/Lumbrel");

    EXPECT_EQ (HelpPanels::findReadme (exe), root.getChildFile ("README.md"));
    ASSERT_TRUE (root.getChildFile ("src/ui/HelpPanels.cpp").deleteFile());
    EXPECT_EQ (HelpPanels::findReadme (exe), juce::File()); // some other README: no link
    // Cleanup is reached only if no assertion above fails.
    root.deleteRecursively();
}

TEST (HelpPanels, FirstLaunchPlacementLeavesRoomForTheHelpOnTheRight)
{
    struct Case
    {
        juce::Rectangle<int> area;
        juce::Point<int> expected;
    };
    // Main 1104 + gap 20 + help 360 = 1484 wide. In the first case (1920 − 1484) / 2 = 218 and the
    // top is 30 + 151 = 181. A negative margin clamps to the area's left edge, and a margin of 1
    // halves to 0.
    const Case cases[] = {
        // (1920 - 1104 - 380) / 2 = 218; (1050 - 748) / 2 = 151.
        { { 0, 30, 1920, 1050 }, { 218, 181 } },
        // A narrow area: clamped to its left edge.
        { { 100, 0, 1280, 800 }, { 100, 26 } },
        // Odd remainders truncate toward zero.
        { { 0, 0, 1485, 749 }, { 0, 0 } },
        { { 0, 0, 1487, 751 }, { 1, 1 } },
    };
    for (const auto& c : cases)
        EXPECT_EQ (HelpPanels::firstLaunchWindowPosition (c.area, 1104, 748), c.expected) << c.area.toString();

    // On the first launch the main window, the 20-pixel gap and the 360-pixel help are one
    // centred group.
    const juce::Rectangle<int> area (0, 0, 1920, 1080);
    const auto mainTopLeft = HelpPanels::firstLaunchWindowPosition (area, 1104, 748);
    const auto help = HelpPanels::shortcutsWindowPosition ({ mainTopLeft.x, mainTopLeft.y, 1104, 748 }, area, 360);
    // Centring the whole group means the left margin equals the space right of the help.
    EXPECT_EQ (mainTopLeft.x, area.getRight() - (help.x + 360));
}

TEST (HelpPanels, ShortcutsWindowGoesRightThenLeftThenInsideTheWorkArea)
{
    const juce::Rectangle<int> area (0, 0, 1920, 1080);
    struct Case
    {
        juce::Rectangle<int> main;
        juce::Point<int> expected;
    };
    // The help goes right when main right + 20 + 360 fits, else left of the main window when that
    // fits. Otherwise it sits 8 pixels inside the right edge: 1920 − 8 − 360 = 1552.
    const Case cases[] = {
        { { 100, 50, 1104, 748 }, { 1224, 50 } },   // right: 1204 + 20
        { { 436, 50, 1104, 748 }, { 1560, 50 } },   // right, exactly fits: 1540 + 20 + 360 = 1920
        { { 437, 60, 1104, 748 }, { 57, 60 } },     // one more pixel: to the left, 437 - 360 - 20
        { { 300, 10, 1500, 748 }, { 1552, 10 } },   // room on neither side: inside the right edge, 8 in
    };
    for (const auto& c : cases)
        EXPECT_EQ (HelpPanels::shortcutsWindowPosition (c.main, area, 360), c.expected) << c.main.toString();
}
