// The real application on a real display and a real audio server: Xvfb on a free display, a
// private jackd with the dummy back-end, and the Lumbrel binary in a temporary home whose saved
// device state selects that server, driven with xdotool as a person would drive it with the mouse
// and the keyboard. Everything is then checked from outside: exit status, the take files (with
// soxi), "project.json" and a second start that must reopen the project without touching a take.

#include "InstanceLock.h"
#include "JackServer.h"
#include "TestKit.h"
#include "XDisplay.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cctype>
#include <chrono>
#include <map>
#include <optional>
#include <poll.h>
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
// Track strip: the R button spans x 79..116 and y 616..644 of the 674-pixel strip; its face is
// sampled away from the caption.
juce::Point<int> armButtonCentre (int track) { return { track * stripWidth + 97, menuHeight + transportHeight + 630 }; }
juce::Point<int> armButtonFace (int track) { return { track * stripWidth + 82, menuHeight + transportHeight + 620 }; }
const juce::String recordRedHex = "#CC3333";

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
        jack.reset();
        xvfb.reset();
        for (auto& [name, value] : savedEnv)
            if (value.has_value())
                setenv (name.c_str(), value->c_str(), 1);
            else
                unsetenv (name.c_str());
        TempHomeTest::TearDown();
    }

    void saveEnv (const char* name)
    {
        const char* v = std::getenv (name);
        savedEnv.emplace_back (name, v != nullptr ? std::optional<std::string> (v) : std::nullopt);
    }

    // Xvfb picks a free display itself and writes its number to a pipe once it accepts clients.
    void startDisplay()
    {
        int fds[2];
        ASSERT_EQ (::pipe (fds), 0);
        xvfb = std::make_unique<TestKit::ChildProgram> (home.getChildFile ("xvfb.log"));
        const auto error = xvfb->start ({ TestKit::findOnPath ("Xvfb").getFullPathName().toStdString(), "-displayfd",
                                          std::to_string (fds[1]), "-noreset", "-nolisten", "tcp", "-screen", "0",
                                          "1600x1000x24" },
                                        fds[1]);
        ::close (fds[1]);
        ASSERT_TRUE (error.isEmpty()) << error;

        std::string number;
        pollfd p { fds[0], POLLIN, 0 };
        while (::poll (&p, 1, 15000) > 0)
        {
            char c = 0;
            if (::read (fds[0], &c, 1) != 1 || c == '\n')
                break;
            number += c;
        }
        ::close (fds[0]);
        ASSERT_FALSE (number.empty()) << "Xvfb did not start" << xvfb->output ("Xvfb");

        display = ":" + number;
        setenv ("DISPLAY", display.c_str(), 1);
        ASSERT_TRUE (XDisplay::internWindowManagerAtoms (display));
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
        if (id == 0 && app != nullptr && app->hasExited())
            if (const auto otherCopy = InstanceLock::otherCopy(); otherCopy.isNotEmpty())
                ADD_FAILURE() << "the program quit at once: " << otherCopy;
        return id;
    }

    juce::String windowName (unsigned long id)
    {
        return runTool ({ "xdotool", "getwindowname", juce::String ((juce::int64) id) }).output.trim();
    }

    Geometry geometry (unsigned long id)
    {
        Geometry g;
        for (auto line : juce::StringArray::fromLines (
                 runTool ({ "xdotool", "getwindowgeometry", "--shell", juce::String ((juce::int64) id) }).output))
        {
            const auto value = line.fromFirstOccurrenceOf ("=", false, false).getIntValue();
            if (line.startsWith ("X="))
                g.x = value;
            else if (line.startsWith ("Y="))
                g.y = value;
            else if (line.startsWith ("WIDTH="))
                g.width = value;
            else if (line.startsWith ("HEIGHT="))
                g.height = value;
        }
        return g;
    }

    void click (const Geometry& window, juce::Point<int> p)
    {
        // No --sync: it waits for the pointer to move, and a second click on the same spot never does.
        const auto r = runTool ({ "xdotool", "mousemove", juce::String (window.x + p.x), juce::String (window.y + p.y),
                                  "click", "1" });
        ASSERT_EQ (r.exitCode, 0) << r.output;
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

    juce::File dataFolder() const { return home.getChildFile ("Documents/Lumbrelworks"); }

    std::unique_ptr<TestKit::ChildProgram> xvfb;
    std::unique_ptr<TestKit::JackServer> jack;
    std::unique_ptr<TestKit::ChildProgram> app;
    std::string display;
    int starts = 0;
    std::vector<std::pair<std::string, std::optional<std::string>>> savedEnv;
};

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

TEST_F (AppEndToEndTest, RecordsTwoPassesQuitsWithOneOpenAndReopensTheProject)
{
    // First start: no project yet, so a dated one is made; the first launch also opens the help.
    startApp();
    const auto window = waitForWindow ("^Lumbrel - ");
    ASSERT_NE (window, 0ul) << "no main window" << appOutput();
    EXPECT_NE (waitForWindow ("^Keyboard Shortcuts$", 30s), 0ul) << "the first launch shows the shortcut help";

    const auto projects = dataFolder().findChildFiles (juce::File::findDirectories, false);
    ASSERT_EQ (projects.size(), 1) << "one new project in the data folder";
    const auto projectDir = projects[0];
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
    closeAndWait (window);
    ASSERT_TRUE (WIFEXITED (app->status())) << "status " << app->status() << appOutput();
    EXPECT_EQ (WEXITSTATUS (app->status()), 0) << appOutput();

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
    closeAndWait (again);
    ASSERT_TRUE (WIFEXITED (app->status())) << appOutput();
    EXPECT_EQ (WEXITSTATUS (app->status()), 0) << appOutput();

    EXPECT_TRUE (contents() == before) << "a take file changed on the second start";
    EXPECT_EQ (takesOf (juce::JSON::parse (projectFile), 1)[0].toString(), "takes/track1/take_1.wav");
    EXPECT_EQ (dataFolder().findChildFiles (juce::File::findDirectories, false).size(), 1);
}

// The keyboard commands on the real window: digits choose the track, M mutes it, R starts a pass,
// Space stops it and Ctrl+S saves, all checked from outside.
TEST_F (AppEndToEndTest, KeysSelectATrackRecordATakeAndSaveIt)
{
    // Not a first launch, so no help window opens beside the console.
    ASSERT_TRUE (home.getChildFile (".config/Application Support/Lumbrel/.welcomed").create().wasOk());
    startApp();
    const auto window = waitForWindow ("^Lumbrel - ");
    ASSERT_NE (window, 0ul) << "no main window" << appOutput();
    const auto projects = dataFolder().findChildFiles (juce::File::findDirectories, false);
    ASSERT_EQ (projects.size(), 1);
    const auto projectDir = projects[0];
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

    closeAndWait (window);
    ASSERT_TRUE (WIFEXITED (app->status())) << appOutput();
    EXPECT_EQ (WEXITSTATUS (app->status()), 0) << appOutput();
}

// One copy of the program at a time on the machine: a second one quits at once without a window,
// and while a copy runs the tests name it rather than wait for a window that never comes.
TEST_F (AppEndToEndTest, ACopyThatRunsIsNamedAndKeepsASecondFromStarting)
{
    ASSERT_TRUE (home.getChildFile (".config/Application Support/Lumbrel/.welcomed").create().wasOk());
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
