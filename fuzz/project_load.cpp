// Fuzzes the project loader: the bytes are a "project.json" that Project::load reads into eight
// tracks. Whatever they hold, the load must answer without crashing, hanging or undefined behaviour.

#include "engine/Project.h"

#include <juce_events/juce_events.h>

#include <cstdint>
#include <unistd.h>

namespace
{
struct World
{
    juce::ScopedJuceInitialiser_GUI juce;
    juce::AudioThumbnailCache thumbnailCache { 8 };
    juce::AudioFormatManager formatManager;
    Corvane::Project::Tracks tracks;
    juce::File folder;

    World()
    {
        formatManager.registerBasicFormats();
        for (int i = 0; i < 8; ++i)
            tracks[(size_t) i] = std::make_unique<Corvane::Track> (i, thumbnailCache, formatManager);
        folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                     .getChildFile ("lumbrel-fuzz-project-" + juce::String ((int) getpid()));
        folder.createDirectory();
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    static World world;
    const auto file = world.folder.getChildFile ("project.json");
    if (! file.replaceWithData (data, size))
        return 0;

    Corvane::Project project;
    float gain = 1.0f, trim = 1.0f, bpm = 120.0f, volume = 0.4f, accent = 1260.0f, beat = 840.0f;
    project.load (file, world.tracks, world.thumbnailCache, world.formatManager, gain, trim, bpm, volume, accent, beat);
    return 0;
}
