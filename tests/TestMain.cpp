#include <juce_events/juce_events.h>
#include <gtest/gtest.h>

#include <cstdlib>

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
    juce::ScopedJuceInitialiser_GUI juce;
    const int result = RUN_ALL_TESTS();
    juce::File (pattern).deleteRecursively();
    return result;
}
