#pragma once

#include "UiTestKit.h"

#include "engine/FileHelpers.h"
#include "ui/MainComponent.h"

#include <optional>

using namespace Corvane;

// A mono signal with a step every 1000 samples, so that any shift or overwrite shows.
inline std::vector<float> marked (int length, float base)
{
    std::vector<float> s ((size_t) length);
    for (int i = 0; i < length; ++i)
        s[(size_t) i] = base + 0.01f * (float) (i / 1000);
    return s;
}

class MainComponentTest : public UiTestKit::UiTest
{
protected:
    void SetUp() override
    {
        UiTest::SetUp();
        // Not a first launch: the welcome would open the shortcut help, a window of its own.
        ASSERT_TRUE (MainComponent::welcomeMarker().create().wasOk());
    }

    void TearDown() override
    {
        main.reset();
        UiTest::TearDown();
    }

    MainComponent& makeMain()
    {
        main = std::make_unique<MainComponent>();
        main->stopTimer(); // the tests tick it themselves
        main->showMessageBox = [this] (const juce::MessageBoxOptions& options, std::function<void (int)> answer) {
            boxes.push_back ({ options, std::move (answer) });
        };
        UiTestKit::pumpFor (std::chrono::milliseconds (20)); // the welcome callback
        return *main;
    }

    // Puts the main component's engine on the tests' virtual device.
    TestKit::VirtualAudioDevice& openVirtualDevice (int inputs = 2, double rate = 48000.0, int block = 512)
    {
        auto& dm = main->engine.deviceManager;
        dm.addAudioDeviceType (std::make_unique<TestKit::VirtualDeviceType> (inputs, 2, 0));
        dm.setCurrentAudioDeviceType ("Virtual", true);
        auto setup = dm.getAudioDeviceSetup();
        setup.sampleRate = rate;
        setup.bufferSize = block;
        setup.useDefaultInputChannels = true;
        setup.useDefaultOutputChannels = true;
        EXPECT_TRUE (dm.setAudioDeviceSetup (setup, true).isEmpty());
        auto* d = dynamic_cast<TestKit::VirtualAudioDevice*> (dm.getCurrentAudioDevice());
        EXPECT_NE (d, nullptr);
        return *d;
    }

    void run (TestKit::VirtualAudioDevice& d, int samples, float input = 0.25f)
    {
        for (int done = 0; done < samples; done += 512)
            d.runBlock (512, { std::vector<float> (512, input), std::vector<float> (512, input) });
    }

    juce::File dataFolder() const { return home.getChildFile ("Documents").getChildFile (FileHelpers::dataFolderName()); }

    juce::var savedProject() const
    {
        return juce::JSON::parse (main->engine.project.projectDir.getChildFile ("project.json"));
    }

    // A message box that the main component would have shown, and its answer.
    struct Box
    {
        juce::MessageBoxOptions options;
        std::function<void (int)> answer;
    };

    // The one box shown since the last call, checked against its title and message; answers it
    // when an answer is given.
    void expectBox (const juce::String& title, const juce::String& message, std::optional<int> answer = {})
    {
        ASSERT_EQ (boxes.size(), 1u) << (boxes.empty() ? juce::String ("no box")
                                                       : boxes.back().options.getTitle() + ": "
                                                             + boxes.back().options.getMessage());
        const auto box = boxes.back();
        boxes.clear();
        EXPECT_EQ (box.options.getTitle(), title);
        EXPECT_EQ (box.options.getMessage(), message);
        if (answer.has_value())
        {
            ASSERT_TRUE (box.answer != nullptr);
            box.answer (*answer);
        }
    }

    std::unique_ptr<MainComponent> main;
    std::vector<Box> boxes;
};
