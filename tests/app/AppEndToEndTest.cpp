// The real application on a real display and a real audio server: Xvfb on a free display, a
// private jackd with the dummy back-end, and the Lumbrel binary in a temporary home whose saved
// device state selects that server, driven with xdotool as a person would drive it with the mouse
// and the keyboard. Everything is then checked from outside: exit status, the take files (with
// soxi), "project.json" and a second start that must reopen the project without touching a take.
// Every test that opens a window beside the console (a dialog, a prompt, the shortcut help) runs
// twice: on the bare X server and under openbox, a window manager, as on a desktop.

#include "InstanceLock.h"
#include "JackServer.h"
#include "PrivateDisplay.h"
#include "TestKit.h"
#include "XDisplay.h"

#include "engine/FileHelpers.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <optional>
#include <thread>

using namespace std::chrono_literals;

namespace
{
// The console's layout at the window's 1104 x 748: menu bar 22 high, transport bar 52, strips 121
// wide. Points are inside the window's content.
constexpr int menuHeight = 22;
constexpr int transportHeight = 52;
constexpr int stripWidth = 121;
const juce::Point<int> recButtonCentre { 76, menuHeight + 14 };
const juce::Point<int> spaceButtonCentre { 148, menuHeight + 38 };
// The master strip (the right 132 pixels) has its title "MASTER" at 4..86 x 4..24.
const juce::Point<int> masterTitle { 1104 - 132 + 45, menuHeight + transportHeight + 14 };
// Track strip: the R button spans x 79..116 and y 616..644 of the 674-pixel strip; its face is
// sampled away from the caption.
juce::Point<int> armButtonCentre (int track) { return { track * stripWidth + 97, menuHeight + transportHeight + 630 }; }
juce::Point<int> armButtonFace (int track) { return { track * stripWidth + 82, menuHeight + transportHeight + 620 }; }
const juce::String recordRedHex = "#CC3333";

// A title of the menu bar: a point to click on it, and the left edge of its menu, which opens below
// the bar under the title (a few pixels in from the window's edge). The console draws its menus
// inside its own window, and the framework frames such a menu with a faint line just inside its
// border, a colour that the console shows nowhere else there.
struct MenuTitle
{
    int clickX;
    int left;

    // A point of that line, beside the menu's first item.
    juce::Point<int> probe() const { return { left + 1, menuHeight + 8 }; }
};
const MenuTitle fileMenu { 20, 3 };
const MenuTitle sessionMenu { 80, 45 };
const juce::String menuFrameHex = "#B4C9D1";

struct Geometry
{
    int x = 0, y = 0, width = 0, height = 0;
};

struct Result
{
    int exitCode = -1;
    juce::String output;
};

Result runTool (const juce::StringArray& args, int timeoutMs = 10000)
{
    juce::ChildProcess p;
    if (! p.start (args, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        return { -1, "could not start " + args[0] };
    auto output = p.readAllProcessOutput();
    if (! p.waitForProcessToFinish (timeoutMs))
    {
        p.kill();
        return { -1, args.joinIntoString (" ") + " timed out" };
    }
    return { (int) p.getExitCode(), output };
}

juce::String soxi (const juce::String& option, const juce::File& file)
{
    return runTool ({ "soxi", option, file.getFullPathName() }).output.trim();
}

class AppEndToEndTest : public TestKit::TempHomeTest
{
protected:
    void SetUp() override
    {
        TempHomeTest::SetUp();
        for (auto tool : { "Xvfb", "jackd", "xdotool", "soxi", "import" })
            if (TestKit::findOnPath (tool) == juce::File())
                GTEST_SKIP() << tool << " is missing: the application's end-to-end test needs Xvfb, jackd, xdotool, "
                                        "soxi and import (scripts/install-deps.sh installs them)";
        ASSERT_TRUE (juce::File (LUMBREL_APP_PATH).existsAsFile()) << LUMBREL_APP_PATH;

        saveEnv ("DISPLAY");
        saveEnv ("XAUTHORITY");
        saveEnv ("JACK_DEFAULT_SERVER");

        startDisplay();
        jack = std::make_unique<TestKit::JackServer> ("lumbrel-app-test-" + juce::String ((int) ::getpid()),
                                                      home.getChildFile ("jackd.log"));
        setenv ("JACK_DEFAULT_SERVER", jack->name.toRawUTF8(), 1);
        const auto error = jack->startAndWait();
        ASSERT_TRUE (error.isEmpty()) << error;
        writeJackDeviceState();
    }

    void TearDown() override
    {
        app.reset();
        windowManager.reset();
        jack.reset();
        privateDisplay.reset();
        TempHomeTest::TearDown();
    }

    // A display of the test's own (PrivateDisplay.h), which the program, the tools and the window
    // manager reach through DISPLAY and XAUTHORITY.
    void startDisplay()
    {
        privateDisplay = std::make_unique<TestKit::PrivateDisplay> (home);
        const auto error = privateDisplay->start();
        ASSERT_TRUE (error.isEmpty()) << error;
        display = privateDisplay->displayName();
    }

    void writeJackDeviceState()
    {
        const auto file = home.getChildFile (".config/Lumbrelworks/audio-settings.xml");
        juce::XmlElement state ("DEVICESETUP");
        state.setAttribute ("deviceType", "JACK");
        state.setAttribute ("audioOutputDeviceName", "system");
        state.setAttribute ("audioInputDeviceName", "system");
        state.setAttribute ("audioDeviceRate", (double) TestKit::JackServer::rate);
        state.setAttribute ("audioDeviceBufferSize", TestKit::JackServer::period);
        ASSERT_TRUE (file.getParentDirectory().createDirectory().wasOk());
        ASSERT_TRUE (state.writeTo (file));
    }

    void startApp()
    {
        const auto otherCopy = InstanceLock::otherCopy();
        ASSERT_TRUE (otherCopy.isEmpty()) << otherCopy;
        app = std::make_unique<TestKit::ChildProgram> (home.getChildFile ("app-" + juce::String (++starts) + ".log"));
        const auto error = app->start ({ LUMBREL_APP_PATH });
        ASSERT_TRUE (error.isEmpty()) << error;
    }

    juce::String appOutput() const { return app != nullptr ? app->output ("Lumbrel") : juce::String(); }

    // The id of the first window whose name matches the pattern, 0 when none shows up in time.
    unsigned long waitForWindow (const juce::String& pattern, std::chrono::seconds timeout = 90s)
    {
        unsigned long id = 0;
        TestKit::waitFor (
            [&] {
                if (app == nullptr || app->hasExited())
                    return true;
                const auto r = runTool ({ "xdotool", "search", "--name", pattern });
                id = (unsigned long) r.output.trim().upToFirstOccurrenceOf ("\n", false, false).getLargeIntValue();
                return id != 0;
            },
            timeout);
        if (id == 0)
            explainAnEarlyExit();
        return id;
    }

    // When no window came because the program has quit, says how it ended and whether another copy
    // held the machine's one place.
    void explainAnEarlyExit()
    {
        if (app == nullptr || ! app->hasExited())
            return;
        const int status = app->status();
        juce::String how = WIFEXITED (status)     ? "with exit code " + juce::String (WEXITSTATUS (status))
                           : WIFSIGNALED (status) ? "on signal " + juce::String (WTERMSIG (status))
                                                  : "with status " + juce::String (status);
        if (const auto otherCopy = InstanceLock::otherCopy(); otherCopy.isNotEmpty())
            how << "; " << otherCopy;
        ADD_FAILURE() << "the program quit before its window showed, " << how << appOutput();
    }

    juce::String windowName (unsigned long id)
    {
        return runTool ({ "xdotool", "getwindowname", juce::String ((juce::int64) id) }).output.trim();
    }

    // The window's own area on the screen; under a window manager its frame is not part of it.
    Geometry geometry (unsigned long id)
    {
        const auto state = XDisplay::windowState (display, id);
        return state.has_value() ? Geometry { state->x, state->y, state->width, state->height } : Geometry {};
    }

    void click (const Geometry& window, juce::Point<int> p)
    {
        // No --sync: it waits for the pointer to move, and a second click on the same spot never does.
        const auto r = runTool ({ "xdotool", "mousemove", juce::String (window.x + p.x), juce::String (window.y + p.y),
                                  "click", "1" });
        ASSERT_EQ (r.exitCode, 0) << r.output;
    }

    // The first shown window whose name matches (and, when a size is given, of that size), 0 when
    // none shows in time. A window has its name from the start, and before the framework shows a
    // window at its size it may show and replace another of the same name: the console's first
    // comes up at 128 x 128 for a moment on its way to a native title bar.
    unsigned long waitForShownWindow (const juce::String& pattern, std::chrono::seconds timeout = 90s,
                                      int width = 0, int height = 0)
    {
        unsigned long id = 0;
        TestKit::waitFor (
            [&] {
                if (app == nullptr || app->hasExited())
                    return true;
                const auto r = runTool ({ "xdotool", "search", "--onlyvisible", "--name", pattern });
                for (auto line : juce::StringArray::fromLines (r.output.trim()))
                {
                    id = (unsigned long) line.getLargeIntValue();
                    const auto s = XDisplay::windowState (display, id);
                    if (id != 0 && s.has_value() && s->viewable
                        && (width == 0 || (s->width == width && s->height == height)))
                        return true;
                }
                id = 0;
                return false;
            },
            timeout);
        if (id == 0)
            explainAnEarlyExit();
        return id;
    }

    // Keys as xdotool names them ("Down", "Return", "ctrl+s"), to the window that has the focus.
    void pressKeys (const juce::StringArray& keys)
    {
        juce::StringArray args { "xdotool", "key" };
        args.addArray (keys);
        const auto r = runTool (args);
        ASSERT_EQ (r.exitCode, 0) << r.output;
    }

    void typeText (const juce::String& text)
    {
        const auto r = runTool ({ "xdotool", "type", text });
        ASSERT_EQ (r.exitCode, 0) << r.output;
    }

    // Gives the console the keyboard with a click on it, as a person does, and waits until it has
    // it. The click goes to the master strip's title, which does nothing with it.
    // The window's place is read at the click: a window manager may still move it a little after
    // it first shows (openbox, now and then, by its frame once the console is up).
    void focusConsole (unsigned long window)
    {
        click (geometry (window), masterTitle);
        ASSERT_TRUE (TestKit::waitFor ([&] { return XDisplay::focusedWindow (display) == window; }))
            << "a click on the console did not give it the keyboard";
    }

    // Opens a menu of the console's menu bar with one click on its title, waits until the menu
    // shows (the console draws it inside its own window) and presses the keys, which the open menu
    // takes ("Down", "Down", "Return" picks the second item). False when the menu never showed.
    bool chooseMenuItem (unsigned long window, const MenuTitle& menu, const juce::StringArray& keys)
    {
        const auto console = geometry (window);
        const auto probe = menu.probe();
        if (pixel (window, probe) == menuFrameHex)
        {
            ADD_FAILURE() << "the menu's place shows its colour before it opens: the probe tells nothing";
            return false;
        }
        click (console, { menu.clickX, menuHeight / 2 });
        if (! waitForPixel (window, probe, menuFrameHex))
        {
            ADD_FAILURE() << "no menu: its margin at " << probe.toString() << " shows " << pixel (window, probe)
                          << "; windows shown: " << shownWindowNames().joinIntoString (", ") << appOutput();
            return false;
        }
        pressKeys (keys);
        return true;
    }

    // The names of the windows that show, for a failure's message.
    juce::StringArray shownWindowNames()
    {
        juce::StringArray names;
        const auto r = runTool ({ "xdotool", "search", "--onlyvisible", "--name", "." });
        for (const auto& line : juce::StringArray::fromLines (r.output.trim()))
            if (const auto id = (unsigned long) line.getLargeIntValue(); id != 0)
                names.add (windowName (id).quoted());
        return names;
    }

    bool waitForNoWindow (const juce::String& pattern, std::chrono::seconds timeout = 10s)
    {
        return TestKit::waitFor ([&] { return runTool ({ "xdotool", "search", "--name", pattern }).output.trim().isEmpty(); },
                                 timeout);
    }

    // Starts openbox on the test's display and waits until it manages windows. Its settings are the
    // system's defaults: the test's home holds none.
    void startWindowManager()
    {
        const auto openbox = TestKit::findOnPath ("openbox");
        if (openbox == juce::File())
            GTEST_SKIP() << "openbox is missing: the end-to-end tests run each dialog under a window manager as well "
                            "(scripts/install-deps.sh installs it)";
        windowManager = std::make_unique<TestKit::ChildProgram> (home.getChildFile ("openbox.log"));
        const auto error = windowManager->start ({ openbox.getFullPathName().toStdString(), "--sm-disable" });
        ASSERT_TRUE (error.isEmpty()) << error;
        ASSERT_TRUE (TestKit::waitFor ([&] { return XDisplay::hasWindowManager (display) || windowManager->hasExited(); },
                                       15s));
        ASSERT_TRUE (XDisplay::hasWindowManager (display)) << windowManager->output ("openbox");
    }

    // The colour of one pixel of the window's content, as "#RRGGBB".
    juce::String pixel (unsigned long window, juce::Point<int> p)
    {
        const auto r = runTool ({ "import", "-window", juce::String ((juce::int64) window), "-crop",
                                  "1x1+" + juce::String (p.x) + "+" + juce::String (p.y), "-depth", "8", "txt:-" });
        // "# ImageMagick pixel enumeration: ..." then "0,0: (204,51,51)  #CC3333  srgb(204,51,51)".
        const auto line = juce::StringArray::fromLines (r.output.trim())[1];
        return line.fromFirstOccurrenceOf ("#", true, false).substring (0, 7).toUpperCase();
    }

    bool waitForPixel (unsigned long window, juce::Point<int> p, const juce::String& hex)
    {
        return TestKit::waitFor ([&] { return pixel (window, p) == hex; }, 10s);
    }

    // Asks the window to close, as a window manager's close button does, and waits for the program.
    void closeAndWait (unsigned long window)
    {
        ASSERT_TRUE (XDisplay::sendCloseRequest (display, window));
        ASSERT_TRUE (TestKit::waitFor ([&] { return app->hasExited(); }, 120s)) << "the program did not quit"
                                                                               << appOutput();
    }

    // Closes the console as the window manager's close button does; the program must quit cleanly.
    void quitCleanly (unsigned long window)
    {
        closeAndWait (window);
        if (HasFatalFailure())
            return;
        ASSERT_TRUE (WIFEXITED (app->status())) << "status " << app->status() << appOutput();
        EXPECT_EQ (WEXITSTATUS (app->status()), 0) << appOutput();
    }

    // The first start's welcome is taken as seen, so the program opens straight onto the console.
    void skipWelcome()
    {
        ASSERT_TRUE (home.getChildFile (".config/Application Support/Lumbrel/.welcomed").create().wasOk());
    }

    juce::File dataFolder() const { return home.getChildFile ("Documents/Lumbrelworks"); }

    // The one project folder a first start makes.
    juce::File onlyProject() const
    {
        const auto projects = dataFolder().findChildFiles (juce::File::findDirectories, false);
        EXPECT_EQ (projects.size(), 1) << "project folders in " << dataFolder().getFullPathName();
        return projects.size() == 1 ? projects[0] : juce::File();
    }

    // Starts the program past its welcome onto its console, opened on the project the start made.
    void startOnTheConsole (unsigned long& window, juce::File& projectDir)
    {
        ASSERT_NO_FATAL_FAILURE (skipWelcome());
        startApp();
        window = waitForWindow ("^Lumbrel - ");
        ASSERT_NE (window, 0ul) << "no main window" << appOutput();
        projectDir = onlyProject();
        ASSERT_NE (projectDir, juce::File());
    }

    std::unique_ptr<TestKit::PrivateDisplay> privateDisplay;
    std::unique_ptr<TestKit::JackServer> jack;
    std::unique_ptr<TestKit::ChildProgram> windowManager;
    std::unique_ptr<TestKit::ChildProgram> app;
    std::string display;
    int starts = 0;
};

// The same, once on the bare X server (false) and once under a window manager (true).
class AppDesktopTest : public AppEndToEndTest, public ::testing::WithParamInterface<bool>
{
protected:
    void SetUp() override
    {
        AppEndToEndTest::SetUp();
        if (! IsSkipped() && ! HasFatalFailure() && GetParam())
            startWindowManager();
    }

    bool underWindowManager() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P (Desktop, AppDesktopTest, ::testing::Bool(),
                          [] (const ::testing::TestParamInfo<bool>& info) {
                              return std::string (info.param ? "WindowManager" : "BareServer");
                          });

// "2026-03-07 0905": the name of a project made at start-up.
bool isDatedName (const std::string& name)
{
    const std::string shape = "dddd-dd-dd dddd";
    if (name.size() != shape.size())
        return false;
    for (size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? ! std::isdigit ((unsigned char) name[i]) : name[i] != shape[i])
            return false;
    return true;
}

juce::var takesOf (const juce::var& project, int track)
{
    return project["tracks"][track]["takes"];
}
} // namespace

TEST_P (AppDesktopTest, RecordsTwoPassesQuitsWithOneOpenAndReopensTheProject)
{
    // First start: no project yet, so a dated one is made; the first launch also opens the help.
    startApp();
    const auto window = waitForWindow ("^Lumbrel - ");
    ASSERT_NE (window, 0ul) << "no main window" << appOutput();
    EXPECT_NE (waitForWindow ("^Keyboard Shortcuts$", 30s), 0ul) << "the first launch shows the shortcut help";

    const auto projectDir = onlyProject();
    ASSERT_NE (projectDir, juce::File()) << "one new project in the data folder";
    const auto projectName = projectDir.getFileName().toStdString();
    EXPECT_TRUE (isDatedName (projectName)) << projectName;
    EXPECT_EQ (windowName (window), "Lumbrel - " + juce::String (projectName));
    EXPECT_EQ (dataFolder().getChildFile (".last_project").loadFileAsString(),
               projectDir.getChildFile ("project.json").getFullPathName());

    const auto win = geometry (window);
    ASSERT_EQ (win.width, 1104);
    ASSERT_EQ (win.height, 748);

    // Arm track 1: its R button lights.
    click (win, armButtonCentre (0));
    ASSERT_TRUE (waitForPixel (window, armButtonFace (0), recordRedHex)) << pixel (window, armButtonFace (0));

    // A pass of about two seconds: REC lit while stopped, then SPACE starts the pass; SPACE stops it.
    const auto takes0 = projectDir.getChildFile ("takes/track0");
    const auto takes1 = projectDir.getChildFile ("takes/track1");
    click (win, recButtonCentre);
    const auto beforeStart = std::chrono::steady_clock::now();
    click (win, spaceButtonCentre);
    ASSERT_TRUE (TestKit::waitFor ([&] { return takes0.getChildFile ("take_1.wav").existsAsFile(); }))
        << "the pass opened no recording" << appOutput();
    std::this_thread::sleep_for (2s);
    click (win, spaceButtonCentre);

    // The pass becomes the track's take, and the next timer tick saves the project naming it.
    const auto projectFile = projectDir.getChildFile ("project.json");
    ASSERT_TRUE (TestKit::waitFor ([&] {
        return takesOf (juce::JSON::parse (projectFile), 0)[0].toString() == "takes/track0/take_1.wav";
    })) << projectFile.loadFileAsString();
    const std::chrono::duration<double> passWindow = std::chrono::steady_clock::now() - beforeStart;

    // At least the two seconds waited while it recorded, at most the time from the start click to
    // the saved take (the server's clock runs the recording, never faster than real time).
    const double firstLength = soxi ("-D", takes0.getChildFile ("take_1.wav")).getDoubleValue();
    EXPECT_GT (firstLength, 1.9);
    EXPECT_LT (firstLength, passWindow.count() + 0.5);

    // Arm track 2 as well and start a second pass, then close the window while it records.
    click (win, armButtonCentre (1));
    ASSERT_TRUE (waitForPixel (window, armButtonFace (1), recordRedHex)) << pixel (window, armButtonFace (1));
    click (win, recButtonCentre);
    click (win, spaceButtonCentre);
    ASSERT_TRUE (TestKit::waitFor ([&] { return takes1.getChildFile ("take_1.wav").existsAsFile(); }))
        << "the second pass opened no recording" << appOutput();
    std::this_thread::sleep_for (1500ms);
    const auto shot = juce::File (LUMBREL_SCREENSHOT_PATH);
    EXPECT_EQ (runTool ({ "import", "-window", juce::String ((juce::int64) window), shot.getFullPathName() }).exitCode, 0);
    ASSERT_NO_FATAL_FAILURE (quitCleanly (window));

    // Both tracks' recordings are 24-bit mono WAV at the server's rate. Track 1's second pass was
    // merged into its take, which now runs to the end of that pass; track 2's pass became a take of
    // its own, padded with silence from the start.
    for (auto file : { takes0.getChildFile ("take_1.wav"), takes1.getChildFile ("take_1.wav") })
    {
        SCOPED_TRACE (file.getFullPathName());
        ASSERT_TRUE (file.existsAsFile());
        EXPECT_EQ (soxi ("-r", file), juce::String (TestKit::JackServer::rate));
        EXPECT_EQ (soxi ("-c", file), "1");
        EXPECT_EQ (soxi ("-b", file), "24");
        EXPECT_EQ (soxi ("-t", file), "wav");
        const double length = soxi ("-D", file).getDoubleValue();
        EXPECT_GT (length, firstLength + 1.0);
        EXPECT_LT (length, firstLength + 10.0);
    }
    EXPECT_FALSE (takes0.getChildFile ("take_2.wav").exists()) << "the merged recording is removed";

    const auto saved = juce::JSON::parse (projectFile);
    ASSERT_TRUE (saved.isObject()) << projectFile.loadFileAsString();
    EXPECT_EQ (saved["projectName"].toString(), juce::String (projectName));
    EXPECT_EQ (takesOf (saved, 0)[0].toString(), "takes/track0/take_1.wav");
    EXPECT_EQ (takesOf (saved, 1)[0].toString(), "takes/track1/take_1.wav");
    EXPECT_EQ ((int) saved["tracks"][0]["activeTake"], 0);
    EXPECT_EQ ((int) saved["tracks"][1]["activeTake"], 0);

    // Second start on the same home: the same project opens, no help this time, and closing it
    // again leaves every take file as it was.
    const auto contents = [&] {
        std::map<juce::String, juce::MemoryBlock> files;
        for (auto f : projectDir.findChildFiles (juce::File::findFiles, true, "*.wav"))
            f.loadFileAsData (files[f.getFullPathName()]);
        return files;
    };
    const auto before = contents();
    ASSERT_EQ (before.size(), 2u);

    startApp();
    const auto again = waitForWindow ("^Lumbrel - ");
    ASSERT_NE (again, 0ul) << appOutput();
    EXPECT_EQ (windowName (again), "Lumbrel - " + juce::String (projectName));
    EXPECT_EQ (runTool ({ "xdotool", "search", "--name", "^Keyboard Shortcuts$" }).output.trim(), "");
    ASSERT_NO_FATAL_FAILURE (quitCleanly (again));

    EXPECT_TRUE (contents() == before) << "a take file changed on the second start";
    EXPECT_EQ (takesOf (juce::JSON::parse (projectFile), 1)[0].toString(), "takes/track1/take_1.wav");
    EXPECT_EQ (dataFolder().findChildFiles (juce::File::findDirectories, false).size(), 1);
}

// The keyboard commands on the real window: digits choose the track, M mutes it, R starts a pass,
// Space stops it and Ctrl+S saves, all checked from outside.
TEST_F (AppEndToEndTest, KeysSelectATrackRecordATakeAndSaveIt)
{
    // Not a first launch, so no help window opens beside the console.
    unsigned long window = 0;
    juce::File projectDir;
    ASSERT_NO_FATAL_FAILURE (startOnTheConsole (window, projectDir));
    const auto projectFile = projectDir.getChildFile ("project.json");
    const auto win = geometry (window);

    auto key = [&] (const juce::String& name) {
        const auto r = runTool ({ "xdotool", "key", name });
        ASSERT_EQ (r.exitCode, 0) << r.output;
    };

    // Arm track 3 with the mouse (the pointer then rests on the window, which has the keys).
    click (win, armButtonCentre (2));
    ASSERT_TRUE (waitForPixel (window, armButtonFace (2), recordRedHex)) << pixel (window, armButtonFace (2));

    // 1 leaves the start-up selection, 3 selects track 3 alone, M mutes it.
    key ("1");
    key ("3");
    key ("m");

    // R records from stop; Space stops the pass, and the next timer tick saves the project.
    const auto take = projectDir.getChildFile ("takes/track2/take_1.wav");
    key ("r");
    ASSERT_TRUE (TestKit::waitFor ([&] { return take.existsAsFile(); })) << "R opened no recording" << appOutput();
    std::this_thread::sleep_for (2s);
    key ("space");
    ASSERT_TRUE (TestKit::waitFor ([&] {
        return takesOf (juce::JSON::parse (projectFile), 2)[0].toString() == "takes/track2/take_1.wav";
    })) << projectFile.loadFileAsString();

    const auto saved = juce::JSON::parse (projectFile);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ ((bool) saved["tracks"][i]["muted"], i == 2) << i;
    EXPECT_TRUE (takesOf (saved, 0)[0].toString().isEmpty());

    EXPECT_EQ (soxi ("-r", take), juce::String (TestKit::JackServer::rate));
    EXPECT_EQ (soxi ("-c", take), "1");
    EXPECT_EQ (soxi ("-b", take), "24");
    EXPECT_GT (soxi ("-D", take).getDoubleValue(), 1.9);

    // Ctrl+S writes the project at once (the next automatic save is some 15 s away).
    ASSERT_TRUE (projectFile.deleteFile());
    key ("ctrl+s");
    ASSERT_TRUE (TestKit::waitFor ([&] { return projectFile.existsAsFile(); }, 5s)) << "Ctrl+S saved nothing";
    EXPECT_EQ (takesOf (juce::JSON::parse (projectFile), 2)[0].toString(), "takes/track2/take_1.wav");

    ASSERT_NO_FATAL_FAILURE (quitCleanly (window));
}

// P three times at one playhead walks the punch points to "in" again (in, clear, in); a plain
// Space with REC dark then plays over the in point and records nothing: the armed track's take
// stays exactly as it was and no recording file is left anywhere.
TEST_F (AppEndToEndTest, APlainPlayOverAPunchInPointLeavesTheTakeAlone)
{
    unsigned long window = 0;
    juce::File projectDir;
    ASSERT_NO_FATAL_FAILURE (startOnTheConsole (window, projectDir));
    const auto projectFile = projectDir.getChildFile ("project.json");
    const auto takes = projectDir.getChildFile ("takes/track0");
    const auto win = geometry (window);

    // Track 1 armed, with a take of about two seconds recorded by R and ended by Space.
    click (win, armButtonCentre (0));
    ASSERT_TRUE (waitForPixel (window, armButtonFace (0), recordRedHex)) << pixel (window, armButtonFace (0));
    const auto take = takes.getChildFile ("take_1.wav");
    pressKeys ({ "r" });
    ASSERT_TRUE (TestKit::waitFor ([&] { return take.existsAsFile(); })) << "R opened no recording" << appOutput();
    std::this_thread::sleep_for (2s);
    pressKeys ({ "space" });
    ASSERT_TRUE (TestKit::waitFor ([&] {
        return takesOf (juce::JSON::parse (projectFile), 0)[0].toString() == "takes/track0/take_1.wav";
    })) << projectFile.loadFileAsString();
    juce::MemoryBlock before;
    ASSERT_TRUE (take.loadFileAsData (before));

    // Back to 0, then 1 s on; P three times there; Return (to the pre-roll mark); Space plays
    // for 2.5 s over the in point; Space stops.
    pressKeys ({ "Return", "Right", "p", "p", "p", "Return", "space" });
    std::this_thread::sleep_for (2500ms);
    pressKeys ({ "space" });
    std::this_thread::sleep_for (1s);
    ASSERT_NO_FATAL_FAILURE (quitCleanly (window));

    juce::MemoryBlock after;
    ASSERT_TRUE (take.loadFileAsData (after));
    EXPECT_TRUE (after == before) << "the take changed";
    juce::StringArray files;
    for (const auto& f : projectDir.findChildFiles (juce::File::findFiles, true, "*.wav"))
        files.add (f.getFullPathName());
    ASSERT_EQ (files.size(), 1) << files.joinIntoString (", ");
    EXPECT_EQ (takesOf (juce::JSON::parse (projectFile), 0)[0].toString(), "takes/track0/take_1.wav");
    EXPECT_TRUE (takesOf (juce::JSON::parse (projectFile), 0)[1].toString().isEmpty());
}

// One copy of the program at a time on the machine: a second one quits at once without a window,
// and while a copy runs the tests name it rather than wait for a window that never comes.
TEST_F (AppEndToEndTest, ACopyThatRunsIsNamedAndKeepsASecondFromStarting)
{
    ASSERT_NO_FATAL_FAILURE (skipWelcome());
    startApp();
    const auto window = waitForWindow ("^Lumbrel - ");
    ASSERT_NE (window, 0ul) << "no main window" << appOutput();
    const auto otherCopy = InstanceLock::otherCopy();
    EXPECT_TRUE (otherCopy.contains (LUMBREL_APP_PATH)) << otherCopy;

    TestKit::ChildProgram second (home.getChildFile ("second.log"));
    ASSERT_TRUE (second.start ({ LUMBREL_APP_PATH }).isEmpty());
    EXPECT_TRUE (TestKit::waitFor ([&] { return second.hasExited(); }, 60s)) << "a second copy kept running"
                                                                             << second.output ("second copy");

    closeAndWait (window);
    EXPECT_EQ (InstanceLock::otherCopy(), "");
}

namespace
{
// The bounce and merge dialog: 320 x 430 of content in a window with the framework's own title bar
// (26) and a border of 1. Its CANCEL button spans 110..186 x 376..400 of the content.
constexpr int dialogWidth = 322;
constexpr int dialogHeight = 458;
const juce::Point<int> dialogCancelCentre { 1 + 148, 27 + 388 };
} // namespace

// "Bounce..." and "Merge..." open their modal dialog at its size, centred on the console, where it
// takes clicks. Under a window manager the dialog's window used to come up now and then as a 2 x 28
// sliver in the screen's corner, mostly the first one of a run, and the console took no input; or,
// more rarely, at its size but in the corner. So the program is started again and again, each
// dialog in turn the first to open. Every start also shows that a click on the console gives it
// the keyboard, and that one click on a menu title opens its menu, from the moment the console
// shows and once a dialog has closed (on a bare server the console then has no keyboard). These
// were retried before: a click on a title now and then opened nothing, and now and then a fresh
// console under openbox took no keyboard on a click.
TEST_P (AppDesktopTest, BounceAndMergeDialogsOpenAtTheirSizeCentredOnTheConsole)
{
    ASSERT_NO_FATAL_FAILURE (skipWelcome());
    const int runs = underWindowManager() ? 40 : 5;
    int openings = 0;

    for (int run = 0; run < runs; ++run)
    {
        SCOPED_TRACE ("run " + std::to_string (run + 1));
        startApp();
        const auto window = waitForShownWindow ("^Lumbrel - ", 90s, 1104, 748);
        ASSERT_NE (window, 0ul) << "no main window" << appOutput();
        const auto console = geometry (window);
        // Half the starts begin with a click on the console, the other half with one on a menu title.
        if (run % 2 == 1)
            focusConsole (window);

        const std::pair<const char*, int> dialogs[] = { { "Bounce", 1 }, { "Merge", 2 } };
        for (int k = 0; k < 2; ++k)
        {
            const auto& [title, item] = dialogs[(size_t) ((run + k) % 2)];
            SCOPED_TRACE (title);

            juce::StringArray keys;
            for (int i = 0; i < item; ++i)
                keys.add ("Down");
            keys.add ("Return");
            ASSERT_TRUE (chooseMenuItem (window, sessionMenu, keys))
                << "opening " << openings + 1 << ": the Session menu did not open" << appOutput();
            const auto dialog = waitForShownWindow ("^" + juce::String (title) + "$", 30s);
            ASSERT_NE (dialog, 0ul) << "no dialog window" << appOutput();
            ++openings;

            // Shown at its size and centred on the console (within a pixel: the halves are
            // rounded), with and without a window manager.
            const auto placed = [&] {
                const auto s = XDisplay::windowState (display, dialog);
                if (! s.has_value() || ! s->viewable || s->width != dialogWidth || s->height != dialogHeight)
                    return false;
                return std::abs ((s->x + dialogWidth / 2) - (console.x + console.width / 2)) <= 1
                       && std::abs ((s->y + dialogHeight / 2) - (console.y + console.height / 2)) <= 1;
            };
            if (! TestKit::waitFor (placed, 10s))
            {
                const auto s = XDisplay::windowState (display, dialog).value_or (XDisplay::WindowState {});
                FAIL() << "opening " << openings << ": the dialog is " << s.width << " x " << s.height << " at ("
                       << s.x << ", " << s.y << ")" << (s.viewable ? "" : ", not shown") << "; the console is at ("
                       << console.x << ", " << console.y << ")";
            }

            // Its CANCEL button is where the dialog shows it, and closes it.
            click (geometry (dialog), dialogCancelCentre);
            ASSERT_TRUE (waitForNoWindow ("^" + juce::String (title) + "$"))
                << "opening " << openings << ": the dialog took no click on its CANCEL button";
        }
        if (run % 2 == 0)
            focusConsole (window);

        ASSERT_NO_FATAL_FAILURE (quitCleanly (window));
    }
}

// Both name prompts take the name typed as soon as they show: the name field has the focus, its
// offered name selected. Return, or the keypad's Enter, creates the project; after Tab a key goes to
// the focused button and never into the name, and Space presses the button.
TEST_P (AppDesktopTest, NamePromptsTakeWhatIsTypedAtOnce)
{
    ASSERT_NO_FATAL_FAILURE (skipWelcome());

    // The project that ".last_project" names can't be read: the program starts with none open,
    // and says so.
    const auto broken = dataFolder().getChildFile ("Broken/project.json");
    ASSERT_TRUE (broken.getParentDirectory().createDirectory().wasOk());
    ASSERT_TRUE (broken.replaceWithText ("{"));
    ASSERT_TRUE (dataFolder().getChildFile (".last_project").replaceWithText (broken.getFullPathName()));

    startApp();
    const auto window = waitForShownWindow ("^Lumbrel$", 90s, 1104, 748);
    ASSERT_NE (window, 0ul) << "no main window" << appOutput();
    const auto console = geometry (window);
    ASSERT_EQ (console.width, 1104);

    const auto box = waitForShownWindow ("^Open Project$", 30s);
    ASSERT_NE (box, 0ul) << "the start said nothing of the project it could not open" << appOutput();
    ASSERT_TRUE (TestKit::waitFor ([&] { return XDisplay::focusedWindow (display) == box; }))
        << "the box never got the keyboard";
    pressKeys ({ "Return" });
    ASSERT_TRUE (waitForNoWindow ("^Open Project$")) << "the box stayed open";

    // Types the name into the prompt once its window has the keyboard, then the keys that answer it.
    const auto answerPrompt = [&] (const juce::String& title, const juce::String& name, const juce::StringArray& keys) {
        const auto prompt = waitForShownWindow ("^" + title + "$", 30s);
        ASSERT_NE (prompt, 0ul) << "no prompt" << appOutput();
        ASSERT_TRUE (TestKit::waitFor ([&] { return XDisplay::focusedWindow (display) == prompt; }))
            << "the prompt never got the keyboard";
        typeText (name);
        pressKeys (keys);
        ASSERT_TRUE (waitForNoWindow ("^" + title + "$")) << "the prompt stayed open";
    };
    const auto expectProject = [&] (const juce::String& name) {
        const auto file = dataFolder().getChildFile (name + "/project.json");
        EXPECT_TRUE (TestKit::waitFor ([&] { return file.existsAsFile(); })) << "no project " << name;
        EXPECT_TRUE (TestKit::waitFor ([&] { return windowName (window) == "Lumbrel - " + name; }))
            << windowName (window);
    };

    // R with no project open: "No Project Open" creates the project and starts recording in it.
    focusConsole (window);
    pressKeys ({ "r" });
    answerPrompt ("No Project Open", "Night Drive", { "Return" });
    expectProject ("Night Drive");
    focusConsole (window);
    pressKeys ({ "space" }); // stops the pass

    // File > New Project, answered with the keypad's Enter.
    ASSERT_TRUE (chooseMenuItem (window, fileMenu, { "Down", "Return" })) << "the File menu did not open";
    answerPrompt ("New Project", "Alpha", { "KP_Enter" });
    expectProject ("Alpha");

    // Tab goes to "Create": "x" is not typed over the name, and Space presses the button.
    ASSERT_TRUE (chooseMenuItem (window, fileMenu, { "Down", "Return" })) << "the File menu did not open";
    answerPrompt ("New Project", "My Song", { "Tab", "x", "space" });
    expectProject ("My Song");
    EXPECT_EQ (dataFolder().findChildFiles (juce::File::findDirectories, false).size(), 4)
        << "a project under another name than the one typed";

    ASSERT_NO_FATAL_FAILURE (quitCleanly (window));
}

// The shortcut help and the click settings are tool windows beside the console. A click on a menu
// title opens its menu at once after one of them has opened or taken a click: on a first launch
// under a window manager, the click on the File title right after Session > Click Settings... had
// opened its window used to light the title and show no menu, nearly every time. And keys pressed
// while one of them has the keyboard act on the console as they would there (they used to do
// nothing until the console was clicked).
TEST_P (AppDesktopTest, ToolWindowsLeaveTheKeysAndTheMenusToTheConsole)
{
    // A first launch: the shortcut help opens beside the console.
    startApp();
    const auto window = waitForShownWindow ("^Lumbrel - ", 90s, 1104, 748);
    ASSERT_NE (window, 0ul) << "no main window" << appOutput();
    const auto shortcuts = waitForShownWindow ("^Keyboard Shortcuts$", 30s);
    ASSERT_NE (shortcuts, 0ul) << "the first launch shows the shortcut help" << appOutput();
    const auto console = geometry (window);
    const auto projectDir = onlyProject();
    ASSERT_NE (projectDir, juce::File());
    const auto projectFile = projectDir.getChildFile ("project.json");

    // Session > Click Settings..., the menu's last item, chosen with a click on it as a person
    // does: it opens the window, or closes it when it is open. The framework takes a click on an
    // item within 250 ms of the menu's opening for the end of the click that opened the menu and
    // ignores it; a person's click comes later, and so does the test's.
    const auto chooseClickSettings = [&] {
        click (console, { sessionMenu.clickX, menuHeight / 2 });
        ASSERT_TRUE (waitForPixel (window, sessionMenu.probe(), menuFrameHex)) << "the Session menu did not open";
        std::this_thread::sleep_for (300ms);
        click (console, { sessionMenu.left + 50, menuHeight + 174 });
    };
    // File > New Project: the menu opens at the first click on its title and takes the keys that
    // choose its first item; Escape closes the prompt.
    const auto newProjectFromTheFileMenu = [&] {
        ASSERT_TRUE (chooseMenuItem (window, fileMenu, { "Down", "Return" })) << "the File menu did not open";
        ASSERT_NE (waitForShownWindow ("^New Project$", 30s), 0ul) << "the File menu closed before its item was chosen";
        pressKeys ({ "Escape" });
        ASSERT_TRUE (waitForNoWindow ("^New Project$"));
    };
    // A click on a text of the tool window gives it the keyboard. M then mutes (or unmutes) the
    // selected track 1 and Ctrl+S saves at once.
    bool muted = false;
    const auto keysIn = [&] (unsigned long toolWindow, juce::Point<int> text) {
        click (geometry (toolWindow), text);
        ASSERT_TRUE (TestKit::waitFor ([&] { return XDisplay::focusedWindow (display) == toolWindow; }))
            << "the click did not give the tool window the keyboard";
        ASSERT_TRUE (projectFile.deleteFile());
        pressKeys ({ "m", "ctrl+s" });
        muted = ! muted;
        ASSERT_TRUE (TestKit::waitFor ([&] { return projectFile.existsAsFile(); }, 5s)) << "Ctrl+S saved nothing";
        EXPECT_EQ ((bool) juce::JSON::parse (projectFile)["tracks"][0]["muted"], muted) << "M did nothing";
    };

    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE ("Click Settings, round " + std::to_string (round + 1));
        chooseClickSettings();
        const auto clickSettings = waitForShownWindow ("^Click Settings$", 30s);
        ASSERT_NE (clickSettings, 0ul) << appOutput();
        newProjectFromTheFileMenu();

        // The console, raised by that click, may now cover the window: it is opened again, on top.
        chooseClickSettings();
        ASSERT_TRUE (waitForNoWindow ("^Click Settings$"));
        chooseClickSettings();
        const auto reopened = waitForShownWindow ("^Click Settings$", 30s);
        ASSERT_NE (reopened, 0ul) << appOutput();
        keysIn (reopened, { 20, 72 }); // its "BPM" caption
        newProjectFromTheFileMenu();
        chooseClickSettings();
        ASSERT_TRUE (waitForNoWindow ("^Click Settings$"));
    }
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE ("Keyboard Shortcuts, round " + std::to_string (round + 1));
        keysIn (shortcuts, { 200, 27 }); // the description of its first row
        newProjectFromTheFileMenu();
    }

    ASSERT_NO_FATAL_FAILURE (quitCleanly (window));
}

// The window manager may resize and maximise the console within 1104 x 748 and 4096 x 2048: the
// limits reach it, and it keeps to them. It used to offer neither resizing nor maximising, and a
// size below the console's (as a tiling window manager asks) was obeyed.
TEST_F (AppEndToEndTest, TheWindowManagerResizesAndMaximisesTheConsoleWithinItsLimits)
{
    ASSERT_NO_FATAL_FAILURE (skipWelcome());
    startWindowManager();
    if (IsSkipped() || HasFatalFailure())
        return;
    startApp();
    const auto window = waitForShownWindow ("^Lumbrel - ", 90s, 1104, 748);
    ASSERT_NE (window, 0ul) << "no main window" << appOutput();
    // The limits reach the window manager as the console shows (the framework's first placing of
    // the window writes hints without them, and its next answer to the manager writes them again).
    std::optional<XDisplay::SizeLimits> limits;
    const auto limitsAre = [&] (int minWidth, int minHeight, int maxWidth, int maxHeight) {
        limits = XDisplay::sizeLimits (display, window);
        return limits.has_value() && limits->minWidth == minWidth && limits->minHeight == minHeight
               && limits->maxWidth == maxWidth && limits->maxHeight == maxHeight;
    };
    ASSERT_TRUE (TestKit::waitFor ([&] { return limitsAre (1104, 748, 4096, 2048); }))
        << (limits.has_value() ? "WM_NORMAL_HINTS give " + std::to_string (limits->minWidth) + " x "
                                     + std::to_string (limits->minHeight) + " .. " + std::to_string (limits->maxWidth)
                                     + " x " + std::to_string (limits->maxHeight)
                               : std::string ("WM_NORMAL_HINTS carry no size limits"));
    const auto actions = XDisplay::atomNames (display, window, "_NET_WM_ALLOWED_ACTIONS");
    for (const std::string action : { "_NET_WM_ACTION_RESIZE", "_NET_WM_ACTION_MAXIMIZE_HORZ",
                                      "_NET_WM_ACTION_MAXIMIZE_VERT" })
        EXPECT_NE (std::find (actions.begin(), actions.end(), action), actions.end()) << action << " is not allowed";

    const auto resizeTo = [&] (int width, int height) {
        const auto r = runTool ({ "xdotool", "windowsize", juce::String ((juce::int64) window), juce::String (width),
                                  juce::String (height) });
        ASSERT_EQ (r.exitCode, 0) << r.output;
    };
    const auto sizeIs = [&] (int width, int height) {
        return TestKit::waitFor ([&] {
            const auto g = geometry (window);
            return g.width == width && g.height == height;
        });
    };

    // A size within the limits is taken; one below them gets the smallest.
    resizeTo (1300, 900);
    ASSERT_TRUE (sizeIs (1300, 900)) << geometry (window).width << " x " << geometry (window).height;
    resizeTo (400, 300);
    ASSERT_TRUE (sizeIs (1104, 748)) << geometry (window).width << " x " << geometry (window).height;

    // Maximised, it takes the 1920-pixel screen's width, its frame's borders aside.
    ASSERT_TRUE (XDisplay::requestMaximise (display, window));
    EXPECT_TRUE (TestKit::waitFor ([&] { return geometry (window).width >= 1900; }))
        << geometry (window).width << " x " << geometry (window).height;
    EXPECT_GT (geometry (window).height, 748);

    ASSERT_NO_FATAL_FAILURE (quitCleanly (window));
}

// The audio server dies while the program records a pass: the transport stops, the pass becomes
// the track's take and is saved, "REC" goes dark and a box says what happened. Once the server is
// back the program is its client again, ports and all, with no restart.
TEST_P (AppDesktopTest, AServerThatDiesWhileRecordingIsToldAndOpenedAgainWhenBack)
{
    unsigned long window = 0;
    juce::File projectDir;
    ASSERT_NO_FATAL_FAILURE (startOnTheConsole (window, projectDir));
    const auto projectFile = projectDir.getChildFile ("project.json");
    const auto take = projectDir.getChildFile ("takes/track0/take_1.wav");
    const auto win = geometry (window);
    const juce::Point<int> recButtonFace { recButtonCentre.x - 20, recButtonCentre.y - 6 };

    click (win, armButtonCentre (0));
    ASSERT_TRUE (waitForPixel (window, armButtonFace (0), recordRedHex)) << pixel (window, armButtonFace (0));
    pressKeys ({ "r" });
    ASSERT_TRUE (TestKit::waitFor ([&] { return take.existsAsFile(); })) << "R opened no recording" << appOutput();
    ASSERT_TRUE (waitForPixel (window, recButtonFace, recordRedHex)) << pixel (window, recButtonFace);
    std::this_thread::sleep_for (1500ms);

    jack->killOutright();
    const auto box = waitForWindow ("^Audio Device$", 30s);
    ASSERT_NE (box, 0ul) << "nothing was said" << appOutput();
    ASSERT_TRUE (TestKit::waitFor ([&] {
        return takesOf (juce::JSON::parse (projectFile), 0)[0].toString() == "takes/track0/take_1.wav";
    })) << projectFile.loadFileAsString();
    EXPECT_GT (soxi ("-D", take).getDoubleValue(), 1.4);
    EXPECT_TRUE (TestKit::waitFor ([&] { return pixel (window, recButtonFace) != recordRedHex; }, 10s))
        << "REC stayed lit";

    // The server comes back under its name: the program's ports show up on it again.
    jack = std::make_unique<TestKit::JackServer> (jack->name, home.getChildFile ("jackd-back.log"));
    const auto error = jack->startAndWait();
    ASSERT_TRUE (error.isEmpty()) << error;
    const auto programPorts = [] {
        for (const auto& port : juce::StringArray::fromLines (runTool ({ "jack_lsp" }).output))
            if (port.endsWith (":in_1") && ! port.startsWith ("system:"))
                return true;
        return false;
    };
    EXPECT_TRUE (TestKit::waitFor (programPorts, 30s)) << runTool ({ "jack_lsp" }).output << appOutput();

    // The box is answered, as a person would, before the program is closed.
    runTool ({ "xdotool", "windowfocus", "--sync", juce::String ((juce::int64) box) });
    pressKeys ({ "Return" });
    EXPECT_TRUE (waitForNoWindow ("^Audio Device$")) << "the box did not close";
    ASSERT_NO_FATAL_FAILURE (quitCleanly (window));
}

namespace
{
// The bounce dialog's CHOOSE... and BOUNCE buttons, in its window (content at 1, 27), and a point
// of BOUNCE's face away from its caption.
const juce::Point<int> dialogChooseCentre { 1 + 53, 27 + 308 };
const juce::Point<int> dialogBounceCentre { 1 + 58, 27 + 388 };
const juce::Point<int> dialogBounceFace { 1 + 20, 27 + 388 };
const juce::Point<int> dialogHeading { 1 + 160, 27 + 12 };
// The face of the dialog's buttons (the framework's dark style) under the pointer.
const juce::String dialogButtonHoverHex = "#333E42";
// The master strip's REC button: 6..84 x 652..668 of the 132 x 674 strip.
const juce::Point<int> masterRecCentre { 1104 - 132 + 45, menuHeight + transportHeight + 660 };

// The framework's own chooser box (no desktop chooser here): its name field runs along the bottom
// of the browser, 62 pixels above the window's lower edge, and its confirming button ("Save")
// ends 16 pixels from the right edge, its middle 23 pixels above the lower one.
juce::Point<int> chooserNameField (const Geometry& box) { return { box.width / 2, box.height - 62 }; }
juce::Point<int> chooserConfirm (const Geometry& box) { return { box.width - 28, box.height - 23 }; }
} // namespace

// A name with a leading "~" typed into the bounce chooser and into the master capture's chooser is
// a plain name in the folder that chooser showed: "~mix" bounces to "bounces/~mix.wav", "~cap"
// captures to "~cap.wav" on the desktop, and nothing is written in the home folder, the working
// folder or at the root (the bounce used to land at the root, the capture in the working folder).
// A second BOUNCE in the same dialog leaves the finished mix as it is unless the user agrees (it
// used to write it again at once, without a question).
TEST_P (AppDesktopTest, TildeNamesInTheChoosersStayInTheFolderShownAndASecondBounceAsksFirst)
{
    ASSERT_NO_FATAL_FAILURE (skipWelcome());

    // Files of these names in the folders where a "~" name used to go; what was there before the
    // test is left alone, whatever appears is reported and removed.
    const juce::StringArray strayNames { "~mix.wav", "mix.wav", "~mix", "~cap.wav", "cap.wav", "~cap" };
    const juce::Array<juce::File> strayFolders { home, juce::File::getCurrentWorkingDirectory(), juce::File ("/") };
    juce::Array<juce::File> strayBefore;
    for (const auto& folder : strayFolders)
        for (const auto& name : strayNames)
            if (const auto f = Corvane::FileHelpers::childFile (folder, name); f.exists())
                strayBefore.add (f);
    const auto expectNoStrays = [&] {
        for (const auto& folder : strayFolders)
            for (const auto& name : strayNames)
                if (const auto f = Corvane::FileHelpers::childFile (folder, name); f.exists() && ! strayBefore.contains (f))
                {
                    ADD_FAILURE() << "written outside the folder shown: " << f.getFullPathName();
                    f.deleteFile();
                }
    };

    startApp();
    const auto window = waitForShownWindow ("^Lumbrel - ", 90s, 1104, 748);
    ASSERT_NE (window, 0ul) << "no main window" << appOutput();
    const auto console = geometry (window);
    const auto projectDir = onlyProject();
    ASSERT_NE (projectDir, juce::File());
    const auto projectFile = projectDir.getChildFile ("project.json");
    const auto take = projectDir.getChildFile ("takes/track0/take_1.wav");

    // Track 1 armed, with a take of about a second recorded by R and ended by Space.
    click (console, armButtonCentre (0));
    ASSERT_TRUE (waitForPixel (window, armButtonFace (0), recordRedHex)) << pixel (window, armButtonFace (0));
    pressKeys ({ "r" });
    ASSERT_TRUE (TestKit::waitFor ([&] { return take.existsAsFile(); })) << "R opened no recording" << appOutput();
    std::this_thread::sleep_for (1s);
    pressKeys ({ "space" });
    ASSERT_TRUE (TestKit::waitFor ([&] {
        return takesOf (juce::JSON::parse (projectFile), 0)[0].toString() == "takes/track0/take_1.wav";
    })) << projectFile.loadFileAsString();
    const auto takeFrames = soxi ("-s", take).getLargeIntValue();
    ASSERT_GT (takeFrames, TestKit::JackServer::rate / 2);

    // Types the name into the framework's chooser box titled so, and saves.
    const auto answerChooser = [&] (const juce::String& title, const juce::String& name) {
        const auto box = waitForShownWindow ("^" + title + "$", 30s);
        ASSERT_NE (box, 0ul) << "no chooser" << appOutput();
        const auto g = geometry (box);
        click (g, chooserNameField (g));
        ASSERT_TRUE (TestKit::waitFor ([&] { return XDisplay::focusedWindow (display) == box; }))
            << "the chooser never got the keyboard";
        pressKeys ({ "ctrl+a" });
        typeText (name);
        click (g, chooserConfirm (g));
        ASSERT_TRUE (waitForNoWindow ("^" + title + "$")) << "the chooser stayed open";
    };

    // Session > Bounce..., CHOOSE..., "~mix" in the chooser, which shows the project's "bounces".
    ASSERT_TRUE (chooseMenuItem (window, sessionMenu, { "Down", "Return" })) << "the Session menu did not open";
    const auto dialog = waitForShownWindow ("^Bounce$", 30s, dialogWidth, dialogHeight);
    ASSERT_NE (dialog, 0ul) << "no dialog window" << appOutput();
    const auto dialogArea = geometry (dialog);
    click (dialogArea, dialogChooseCentre);
    answerChooser ("Save bounce as\\.\\.\\.", "~mix");

    // BOUNCE lights under the pointer only while it takes clicks (a render in progress disables it).
    // The pointer leaves it first, so that what shows is painted anew.
    const auto movePointer = [&] (juce::Point<int> p) {
        const auto r = runTool ({ "xdotool", "mousemove", juce::String (dialogArea.x + p.x),
                                  juce::String (dialogArea.y + p.y) });
        ASSERT_EQ (r.exitCode, 0) << r.output;
    };
    const auto waitUntilBounceTakesClicks = [&] {
        movePointer (dialogHeading);
        ASSERT_TRUE (TestKit::waitFor ([&] { return pixel (dialog, dialogBounceFace) != dialogButtonHoverHex; }));
        movePointer (dialogBounceCentre);
        ASSERT_TRUE (waitForPixel (dialog, dialogBounceFace, dialogButtonHoverHex))
            << "BOUNCE takes no clicks: its face shows " << pixel (dialog, dialogBounceFace);
    };
    waitUntilBounceTakesClicks();

    const auto mix = Corvane::FileHelpers::childFile (projectDir.getChildFile ("bounces"), "~mix.wav");
    click (dialogArea, dialogBounceCentre);
    const bool bounced = TestKit::waitFor ([&] { return soxi ("-s", mix).getLargeIntValue() == takeFrames; }, 30s);
    EXPECT_TRUE (bounced) << "no complete ~mix.wav in " << mix.getParentDirectory().getFullPathName();
    expectNoStrays();
    if (bounced)
    {
        EXPECT_EQ (soxi ("-c", mix), "2");
        EXPECT_EQ (soxi ("-r", mix), juce::String (TestKit::JackServer::rate));
        EXPECT_EQ (soxi ("-t", mix), "wav");
        waitUntilBounceTakesClicks();

        // BOUNCE again: the finished mix stays as it is. The program may ask first (the question is
        // declined) or render under another name; it must not write the mix again.
        juce::MemoryBlock finished;
        ASSERT_TRUE (mix.loadFileAsData (finished));
        ASSERT_TRUE (mix.setLastModificationTime (juce::Time (2001, 0, 1, 0, 0)));
        const auto rewritten = [&] { return mix.getLastModificationTime().getYear() != 2001; };
        const auto wavs = [&] { return mix.getParentDirectory().findChildFiles (juce::File::findFiles, false, "*.wav"); };
        const auto before = wavs().size();
        click (dialogArea, dialogBounceCentre);
        unsigned long question = 0;
        ASSERT_TRUE (TestKit::waitFor ([&] {
            question = (unsigned long) runTool ({ "xdotool", "search", "--onlyvisible", "--name", "^File Already Exists$" })
                           .output.trim().getLargeIntValue();
            return question != 0 || rewritten() || wavs().size() != before;
        })) << "the second BOUNCE did nothing";
        if (question != 0)
        {
            ASSERT_TRUE (TestKit::waitFor ([&] { return XDisplay::focusedWindow (display) == question; }))
                << "the question never got the keyboard";
            pressKeys ({ "Escape" });
            ASSERT_TRUE (waitForNoWindow ("^File Already Exists$")) << "the question stayed open";
        }
        else if (wavs().size() != before)
            waitUntilBounceTakesClicks();
        juce::MemoryBlock after;
        ASSERT_TRUE (mix.loadFileAsData (after));
        EXPECT_TRUE (! rewritten() && after == finished)
            << "the second BOUNCE wrote the finished mix again without asking";
    }
    click (dialogArea, dialogCancelCentre);
    ASSERT_TRUE (waitForNoWindow ("^Bounce$")) << "the dialog took no click on its CANCEL button";

    // The master strip's REC, "~cap" in its chooser (which shows the desktop folder), a second of
    // play, Space: the capture ends with the transport.
    const auto desktop = home.getChildFile ("Desktop");
    click (console, masterRecCentre);
    answerChooser ("Save realtime capture\\.\\.\\.", "~cap");
    focusConsole (window);
    pressKeys ({ "space" });
    std::this_thread::sleep_for (1s);
    pressKeys ({ "space" });
    const auto capture = Corvane::FileHelpers::childFile (desktop, "~cap.wav");
    const bool captured = TestKit::waitFor ([&] { return soxi ("-D", capture).getDoubleValue() > 0.5; });
    EXPECT_TRUE (captured) << "no capture of a second in " << desktop.getFullPathName();
    if (captured)
    {
        EXPECT_EQ (soxi ("-c", capture), "2");
    }
    EXPECT_EQ (desktop.findChildFiles (juce::File::findFilesAndDirectories, false).size(), captured ? 1 : 0)
        << "the desktop folder holds another file";
    expectNoStrays();

    ASSERT_NO_FATAL_FAILURE (quitCleanly (window));
}

namespace
{
// The bounce dialog's STEMS button, in its window.
const juce::Point<int> dialogStemsCentre { 1 + 159, 27 + 245 };
} // namespace

// While a chooser or a question is open over the bounce dialog, clicks on the console leave them
// above it, in order, and the topmost keeps the keyboard. After one click on the console (its
// "Session" title), the dialog's chooser used to go under the dialog on a bare server, and under
// a window manager both under the console, where the chooser, still modal and holding the keyboard,
// left the console dead. And Escape closes a chooser also while its name field has the keyboard,
// after a name of nothing there was typed into it (only Cancel did).
TEST_P (AppDesktopTest, ChoosersAndQuestionsOverTheBounceDialogStayAboveTheConsole)
{
    ASSERT_NO_FATAL_FAILURE (skipWelcome());
    startApp();
    const auto window = waitForShownWindow ("^Lumbrel - ", 90s, 1104, 748);
    ASSERT_NE (window, 0ul) << "no main window" << appOutput();
    const auto projectDir = onlyProject();
    ASSERT_NE (projectDir, juce::File());
    // A file in the folder that the bounce chooser shows.
    const auto existing = projectDir.getChildFile ("bounces/old.wav");
    ASSERT_TRUE (existing.getParentDirectory().createDirectory().wasOk());
    ASSERT_TRUE (existing.replaceWithText ("not a mix"));
    ASSERT_TRUE (chooseMenuItem (window, sessionMenu, { "Down", "Return" })) << "the Session menu did not open";
    const auto dialog = waitForShownWindow ("^Bounce$", 30s, dialogWidth, dialogHeight);
    ASSERT_NE (dialog, 0ul) << "no dialog window" << appOutput();

    // The framework rings the bell (a BEL on the program's output) when a click reaches a window
    // that a modal one blocks, once it has brought the modal windows to the front: the click has
    // been taken by then.
    const auto log = home.getChildFile ("app-" + juce::String (starts) + ".log");
    const auto bells = [&] { return log.loadFileAsString().retainCharacters ("\a").length(); };

    // Clicks on the console's "Session" title and on its master strip: the windows over it stay
    // there, the topmost one above the others, and it keeps the keyboard.
    const auto clicksOnTheConsoleLeave = [&] (unsigned long top, const char* what) {
        const std::vector<unsigned long> order { window, dialog, top };
        for (const auto point : { juce::Point<int> { sessionMenu.clickX, menuHeight / 2 }, masterTitle })
        {
            SCOPED_TRACE (what + (" after a click at " + point.toString()));
            const auto rung = bells();
            click (geometry (window), point);
            ASSERT_TRUE (TestKit::waitFor ([&] { return bells() > rung; })) << "the console took the click" << appOutput();
            EXPECT_TRUE (TestKit::waitFor ([&] { return XDisplay::stackingOrder (display, order) == order; }, 10s))
                << "the " << what << " is not on top: the console, the dialog and it are stacked "
                << juce::StringArray ([&] {
                       juce::StringArray names;
                       for (const auto w : XDisplay::stackingOrder (display, order))
                           names.add (windowName (w).quoted());
                       return names;
                   }()).joinIntoString (" < ");
            EXPECT_TRUE (TestKit::waitFor ([&] { return XDisplay::focusedWindow (display) == top; }))
                << "the " << what << " lost the keyboard";
        }
    };

    // Types into the chooser's name field, clicked as a person does (which only reaches the field
    // while the chooser is on top), and closes the chooser with Escape.
    const auto typeThenEscape = [&] (unsigned long box, const juce::String& title, const juce::String& name) {
        const auto g = geometry (box);
        click (g, chooserNameField (g));
        pressKeys ({ "ctrl+a" });
        typeText (name);
        pressKeys ({ "Escape" });
        EXPECT_TRUE (waitForNoWindow ("^" + title + "$")) << "Escape left the chooser open";
    };

    // CHOOSE... (MIX), then FOLDER... (STEMS).
    click (geometry (dialog), dialogChooseCentre);
    const auto mixChooser = waitForShownWindow ("^Save bounce as\\.\\.\\.$", 30s);
    ASSERT_NE (mixChooser, 0ul) << "no chooser" << appOutput();
    clicksOnTheConsoleLeave (mixChooser, "chooser");
    typeThenEscape (mixChooser, "Save bounce as\\.\\.\\.", "no such name");

    click (geometry (dialog), dialogStemsCentre);
    click (geometry (dialog), dialogChooseCentre);
    const auto stemsChooser = waitForShownWindow ("^Choose stems folder\\.\\.\\.$", 30s);
    ASSERT_NE (stemsChooser, 0ul) << "no stems chooser" << appOutput();
    clicksOnTheConsoleLeave (stemsChooser, "stems chooser");
    typeThenEscape (stemsChooser, "Choose stems folder\\.\\.\\.", "no such folder");

    // The question that a chosen file which exists brings, over the dialog; Escape declines it.
    click (geometry (dialog), { 1 + 58, 27 + 245 }); // MIX
    click (geometry (dialog), dialogChooseCentre);
    const auto chooser = waitForShownWindow ("^Save bounce as\\.\\.\\.$", 30s);
    ASSERT_NE (chooser, 0ul) << "no chooser" << appOutput();
    const auto g = geometry (chooser);
    click (g, chooserNameField (g));
    pressKeys ({ "ctrl+a" });
    typeText ("old");
    click (g, chooserConfirm (g));
    const auto question = waitForShownWindow ("^File Already Exists$", 30s);
    ASSERT_NE (question, 0ul) << "no question" << appOutput();
    clicksOnTheConsoleLeave (question, "question");
    pressKeys ({ "Escape" });
    EXPECT_TRUE (waitForNoWindow ("^File Already Exists$")) << "Escape left the question open";
    EXPECT_EQ (existing.loadFileAsString(), "not a mix");

    // The console takes clicks again once the dialog has gone.
    click (geometry (dialog), dialogCancelCentre);
    ASSERT_TRUE (waitForNoWindow ("^Bounce$")) << "the dialog took no click on its CANCEL button";
    EXPECT_TRUE (chooseMenuItem (window, fileMenu, { "Escape" })) << "the console is dead";

    ASSERT_NO_FATAL_FAILURE (quitCleanly (window));
}
