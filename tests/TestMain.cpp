#include <juce_events/juce_events.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <memory>

#if LUMBREL_TEST_PRIVATE_DISPLAY
 #include "PrivateDisplay.h"
#endif

int main (int argc, char** argv)
{
    // Keep the whole run away from the real user's folders, even before any fixture runs.
    char pattern[] = "/tmp/lumbrel-tests-XXXXXX";
    if (const char* dir = mkdtemp (pattern))
    {
        setenv ("HOME", dir, 1);
        for (auto* v : { "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME" })
            unsetenv (v);
    }

    ::testing::InitGoogleTest (&argc, argv);

#if LUMBREL_TEST_PRIVATE_DISPLAY
    // The interface tests open windows: they run on an X display of their own, never on the one
    // that DISPLAY names, and refuse to run without it. Listing them opens no window.
    std::unique_ptr<TestKit::PrivateDisplay> display;
    if (! GTEST_FLAG_GET (list_tests))
    {
        display = std::make_unique<TestKit::PrivateDisplay> (juce::File (pattern));
        if (const auto error = display->start(); error.isNotEmpty())
        {
            std::cerr << "The interface tests need an X display of their own and could not start one: " << error
                      << std::endl;
            display.reset();
            juce::File (pattern).deleteRecursively();
            return 1;
        }
    }
#endif

    int result = 0;
    {
        // The framework closes its connection to the display here, while the server still runs.
        juce::ScopedJuceInitialiser_GUI juce;
        result = RUN_ALL_TESTS();
    }
#if LUMBREL_TEST_PRIVATE_DISPLAY
    display.reset();
#endif
    juce::File (pattern).deleteRecursively();
    return result;
}
