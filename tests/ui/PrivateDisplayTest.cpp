// The interface tests run on an X display of their own (the main of their binary starts it), never
// on the one that DISPLAY names when they start: that one may be a user's screen, or another
// program's server that goes away in the middle of the run and takes the tests down with it.

#include "JackServer.h"
#include "UiTestKit.h"

#include <optional>
#include <poll.h>

using namespace std::chrono_literals;

// The private display's screen, as its main starts it.
TEST (PrivateDisplay, AWindowOpensOnTheTestsOwnScreen)
{
    juce::Component window;
    window.setBounds (0, 0, 200, 100);
    window.addToDesktop (0);
    window.setVisible (true);
    ASSERT_NE (window.getPeer(), nullptr);
    const auto* screen = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
    ASSERT_NE (screen, nullptr);
    EXPECT_EQ (screen->totalArea, juce::Rectangle<int> (0, 0, 1920, 1080));
}

namespace
{
struct ForeignDisplayCase
{
    const char* name;
    bool xvfbOnPath;     // false: the binary cannot start a display of its own
    bool testsShouldRun; // else it refuses to run, and says why
};

void PrintTo (const ForeignDisplayCase& c, std::ostream* os)
{
    *os << c.name;
}

class PrivateDisplayTest : public TestKit::TempHomeTest, public ::testing::WithParamInterface<ForeignDisplayCase>
{
};
} // namespace

// A stranger's X server, open to every client, is named by DISPLAY when this binary starts; the
// server goes away as soon as a client connects to it. The binary must neither connect to it nor
// fail because of it, and without Xvfb it must say so rather than fall back to that display.
TEST_P (PrivateDisplayTest, InterfaceTestsKeepOffTheDisplayTheyAreStartedWith)
{
    const auto& c = GetParam();

    // -audit 2 logs every client that connects.
    int fds[2];
    ASSERT_EQ (::pipe (fds), 0);
    TestKit::ChildProgram foreign (home.getChildFile ("foreign.log"));
    const auto error = foreign.start ({ TestKit::findOnPath ("Xvfb").getFullPathName().toStdString(), "-displayfd",
                                        std::to_string (fds[1]), "-audit", "2", "-nolisten", "tcp", "-noreset",
                                        "-screen", "0", "800x600x24" },
                                      fds[1]);
    ::close (fds[1]);
    ASSERT_TRUE (error.isEmpty()) << error;
    std::string number;
    pollfd p { fds[0], POLLIN, 0 };
    char ch = 0;
    while (::poll (&p, 1, 15000) > 0 && ::read (fds[0], &ch, 1) == 1 && ch != '\n')
        number += ch;
    ::close (fds[0]);
    ASSERT_FALSE (number.empty()) << "Xvfb did not start" << foreign.output ("Xvfb");
    const auto clientConnected = [&] {
        return home.getChildFile ("foreign.log").loadFileAsString().contains ("connected from");
    };

    for (auto* name : { "DISPLAY", "XAUTHORITY", "PATH" })
        saveEnv (name);
    setenv ("DISPLAY", (":" + number).c_str(), 1);
    unsetenv ("XAUTHORITY");
    if (! c.xvfbOnPath)
        setenv ("PATH", home.getChildFile ("empty").getFullPathName().toRawUTF8(), 1);

    TestKit::ChildProgram tests (home.getChildFile ("tests.log"));
    const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName();
    ASSERT_TRUE (tests.start ({ self.toStdString(), "--gtest_filter=PrivateDisplay.AWindowOpensOnTheTestsOwnScreen" })
                     .isEmpty());

    bool connected = false;
    ASSERT_TRUE (TestKit::waitFor (
        [&] {
            if (! connected && clientConnected())
            {
                connected = true;
                foreign.stop();
            }
            return tests.hasExited();
        },
        120s))
        << tests.output ("interface tests");

    EXPECT_FALSE (connected) << "the interface tests connected to the display they were started with"
                             << foreign.output ("foreign Xvfb");
    ASSERT_TRUE (WIFEXITED (tests.status())) << tests.output ("interface tests");
    if (c.testsShouldRun)
    {
        EXPECT_EQ (WEXITSTATUS (tests.status()), 0) << tests.output ("interface tests");
        EXPECT_TRUE (home.getChildFile ("tests.log").loadFileAsString().contains ("[  PASSED  ] 1 test"))
            << tests.output ("interface tests");
    }
    else
    {
        EXPECT_NE (WEXITSTATUS (tests.status()), 0) << tests.output ("interface tests");
        EXPECT_TRUE (home.getChildFile ("tests.log").loadFileAsString().contains ("Xvfb is missing"))
            << tests.output ("interface tests");
    }
}

INSTANTIATE_TEST_SUITE_P (Cases, PrivateDisplayTest,
                          ::testing::Values (ForeignDisplayCase { "XvfbAtHand", true, true },
                                             ForeignDisplayCase { "NoXvfbOnThePath", false, false }),
                          [] (const auto& info) { return std::string (info.param.name); });
