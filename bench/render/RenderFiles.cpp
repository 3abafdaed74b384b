// Renders a set of mono take files through the engine's offline mix renderer, the way a project
// with those takes on its tracks would be bounced, and prints how long the render took.
//
//   lumbrel_render_files OUTPUT.wav TAKE.wav [TAKE.wav ...]   (at most eight takes)
//
// Every track runs its whole chain (high-pass, three EQ bands, compressor, fader, tape drive,
// wow and flutter, balance pan), with bleed and the master bus, in 512-sample blocks at the
// takes' sample rate. Used by scripts/bench-vs-sox.sh; not part of the test run.
#include "engine/BounceEngine.h"

#include <cstdio>

int main (int argc, char** argv)
{
    if (argc < 3 || argc > 10)
    {
        std::fprintf (stderr, "usage: %s OUTPUT.wav TAKE.wav [TAKE.wav ...] (one to eight takes)\n", argv[0]);
        return 2;
    }

    const juce::ScopedJuceInitialiser_GUI juceInit;

    const auto outputFile = juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]);
    double rate = 0.0;

    Corvane::AudioEngine engine;
    engine.blockSize = 512;

    std::vector<int> indices;
    for (int i = 2; i < argc; ++i)
    {
        const int t = i - 2;
        const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (argv[i]);
        std::unique_ptr<juce::AudioFormatReader> reader (engine.formatManager.createReaderFor (file));
        if (reader == nullptr)
        {
            std::fprintf (stderr, "cannot read %s\n", file.getFullPathName().toRawUTF8());
            return 1;
        }
        rate = reader->sampleRate;

        auto& track = *engine.tracks[(size_t) t];
        track.loadFileAsTake (file, 0);
        track.hpfCutoff = 60.0f;
        track.hpfDirty = true;
        track.eqLow = 2.0f;
        track.eqMid = -2.5f;
        track.eqHigh = 1.5f;
        track.eqDirty = true;
        track.compAmount = 0.5f;
        track.tapeDrive = 0.5f;
        track.harmColor = 0.4f;
        track.wowEnabled = true;
        track.flutterDepth = 0.3f;
        track.gain = 0.6f;
        track.pan = -0.7f + 0.2f * (float) t;
        indices.push_back (t);
    }
    engine.sampleRate = rate;
    engine.bleedEnabled = true;

    // Loading a take starts its waveform overview on a background thread, which reads the whole
    // file; in the program that is long done when a mix is rendered, so let it finish first
    // rather than timing it with the render.
    const auto overviewDeadline = juce::Time::getMillisecondCounter() + 120000;
    auto overviewsPending = [&]
    {
        for (int t : indices)
            if (! engine.tracks[(size_t) t]->takes[0]->thumbnail.isFullyLoaded())
                return true;
        return false;
    };
    while (overviewsPending() && juce::Time::getMillisecondCounter() < overviewDeadline)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);

    Corvane::BounceEngine bouncer (engine);
    Corvane::BounceEngine::BounceSpec spec;
    spec.trackIndices = indices;
    spec.outputFile = outputFile;
    spec.sampleRate = rate;

    bool done = false, ok = false;
    const auto start = juce::Time::getMillisecondCounterHiRes();
    if (! bouncer.startBounce (std::move (spec), [&] (bool success, const juce::File&) { ok = success; done = true; }))
    {
        std::fprintf (stderr, "the render did not start\n");
        return 1;
    }
    while (! done)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
    const double seconds = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;

    if (! ok)
    {
        std::fprintf (stderr, "the render failed\n");
        return 1;
    }
    std::printf ("render %.3f s\n", seconds);
    return 0;
}
