#include "engine/AudioEngine.h"
#include "ui/AnalogLookAndFeel.h"
#include "ui/Colors.h"
#include "ui/MasterStrip.h"
#include "ui/TrackStrip.h"
#include "ui/TransportBar.h"

#include <benchmark/benchmark.h>

#include <array>
#include <memory>

namespace
{
// The console as the main window lays it out at its minimum size: the transport bar under the
// 22-pixel menu bar, eight 121-pixel strips and the 132-pixel master strip, all drawn by the
// program's look-and-feel. An echo return on track 8 makes the other strips show SEND.
struct Console : juce::Component
{
    Console()
    {
        setLookAndFeel (&lookAndFeel);
        engine.tracks[7]->isEchoSend = true;
        engine.echoSendTrack = 7;
        addAndMakeVisible (transport);
        for (int i = 0; i < Corvane::AudioEngine::numTracks; ++i)
        {
            strips[(size_t) i] = std::make_unique<Corvane::TrackStrip> (i, engine);
            addAndMakeVisible (*strips[(size_t) i]);
        }
        addAndMakeVisible (master);
        setSize (1104, 748);
    }

    ~Console() override { setLookAndFeel (nullptr); }

    void paint (juce::Graphics& g) override { g.fillAll (Corvane::Colors::canvas); }

    void resized() override
    {
        auto area = getLocalBounds();
        area.removeFromTop (22);
        transport.setBounds (area.removeFromTop (52));
        master.setBounds (area.removeFromRight (132));
        const int w = area.getWidth() / Corvane::AudioEngine::numTracks;
        for (auto& s : strips)
            s->setBounds (area.removeFromLeft (w));
    }

    // Levels as a running console shows them, so every meter draws its zones and hold line.
    void feedMeters (float level)
    {
        for (auto& s : strips)
            s->updateMeters (level, level * 0.8f);
        master.updateMeters (level, level * 0.9f);
    }

    Corvane::AnalogLookAndFeel lookAndFeel;
    Corvane::AudioEngine engine;
    Corvane::TransportBar transport { engine };
    std::array<std::unique_ptr<Corvane::TrackStrip>, Corvane::AudioEngine::numTracks> strips;
    Corvane::MasterStrip master { engine };
};
} // namespace

// One full repaint of the console into an image, as a window's paint would do it. Reports the
// milliseconds per frame and the share of the 30 Hz frame budget (33.3 ms) that the drawing takes
// on the message thread.
static void consoleFullRepaint (benchmark::State& state)
{
    Console console;
    console.transport.scrubBar.stopTimer();
    juce::Image image (juce::Image::ARGB, console.getWidth(), console.getHeight(), true);

    float level = 0.9f;
    const double start = juce::Time::getMillisecondCounterHiRes();
    for (auto _ : state)
    {
        console.feedMeters (level);
        level = level > 0.1f ? level * 0.97f : 0.9f;
        juce::Graphics g (image);
        console.paintEntireComponent (g, true);
        benchmark::DoNotOptimize (image.getPixelAt (500, 400));
    }
    const double msPerFrame = (juce::Time::getMillisecondCounterHiRes() - start) / (double) state.iterations();
    state.counters["ms_per_frame"] = msPerFrame;
    state.counters["frame_share_30Hz"] = msPerFrame / (1000.0 / 30.0);
}
BENCHMARK (consoleFullRepaint)->Unit (benchmark::kMillisecond);
