#include "ui/TakeSelector.h"

#include "ui/Colors.h"

namespace Corvane
{
const std::array<const char*, 3> TakeSelector::slotNames { { "A", "B", "C" } };

TakeSelector::TakeSelector (Track& trackToShow, AudioEngine& owningEngine, std::function<void()> closeCallback,
                            std::function<bool()> isRenderRunning)
    : track (trackToShow),
      engine (owningEngine),
      onClose (std::move (closeCallback)),
      renderRunning (std::move (isRenderRunning))
{
    buildSlotUI();
    setSize (320, 160);

    closeButton.onClick = [this] {
        stopPreview();
        close();
    };
    addAndMakeVisible (closeButton);
}

TakeSelector::~TakeSelector()
{
    stopPreview();
}

void TakeSelector::buildSlotUI()
{
    for (size_t i = 0; i < slotRows.size(); ++i)
    {
        auto& row = slotRows[i];
        for (juce::Component* c : { (juce::Component*) row.prevButton.get(), (juce::Component*) row.useButton.get(),
                                    (juce::Component*) row.deleteButton.get(), (juce::Component*) row.caption.get() })
            if (c != nullptr)
                removeChildComponent (c);
        retiredRows[i] = std::move (row);

        const int slot = (int) i;
        const auto* take = track.takes[i].get();

        row.caption = std::make_unique<juce::Label>();
        row.prevButton = std::make_unique<juce::TextButton> ("PREV");
        row.useButton = std::make_unique<juce::TextButton> ("USE");
        row.deleteButton = std::make_unique<juce::TextButton> ("DEL");

        juce::String text (slotNames[i]);
        text += take != nullptr ? " " + juce::String (take->getDurationSeconds(), 1) + "s" : juce::String (" (empty)");
        row.caption->setText (text, juce::dontSendNotification);
        row.caption->setColour (juce::Label::textColourId,
                                slot == track.activeTake.load() ? Colors::amber : Colors::cream);

        row.prevButton->onClick = [this, slot] { previewSlot (slot); };
        row.useButton->onClick = [this, slot] { commitSlot (slot); };
        row.deleteButton->onClick = [this, slot] { deleteSlot (slot); };

        addAndMakeVisible (*row.caption);
        for (auto* button : { row.prevButton.get(), row.useButton.get(), row.deleteButton.get() })
        {
            button->setEnabled (take != nullptr);
            addAndMakeVisible (*button);
        }
    }
}

void TakeSelector::previewSlot (int slot)
{
    stopPreview();

    if (slot < 0 || slot >= (int) slotRows.size())
        return;
    const auto* take = track.takes[(size_t) slot].get();
    if (take == nullptr || ! take->file.existsAsFile())
        return;
    auto reader = take->createReader();
    if (reader == nullptr)
        return;

    const auto rate = reader->sampleRate;
    readerSource = std::make_unique<juce::AudioFormatReaderSource> (reader.release(), true);
    previewTransport.setSource (readerSource.get(), 0, nullptr, rate, 2);
    previewTransport.start();
    previewingSlot = slot;
}

void TakeSelector::stopPreview()
{
    // Detaching the source stops the transport under its callback lock. Its stop() is not used:
    // it waits, up to a second on the message thread, for a fade-out block that only comes when
    // something pulls audio from the transport, and nothing in the program does.
    previewTransport.setSource (nullptr, 0, nullptr, 0.0, 2);
    readerSource.reset();
    previewingSlot = -1;
}

bool TakeSelector::commitSlot (int slot)
{
    if (slot < 0 || slot >= (int) slotRows.size() || track.takes[(size_t) slot] == nullptr)
        return false;
    if (refusedWhileRendering())
        return false;

    notice.clear();
    stopPreview();

    // The kept take plays first, from the playhead, so that no block reads a file that is about
    // to go and the change is heard at once rather than at the next start.
    track.activeTake.store (slot);
    engine.reopenTrackAtPlayhead (track.index);

    // None of these is the active slot any more: the track only deletes the file (when it lies in
    // the project's folder) and empties the slot.
    for (int other = 0; other < (int) slotRows.size(); ++other)
        if (other != slot && track.takes[(size_t) other] != nullptr)
            track.deleteTake (other);

    close(); // may destroy this panel: nothing may follow
    return true;
}

bool TakeSelector::deleteSlot (int slot)
{
    if (refusedWhileRendering())
        return false;

    notice.clear();
    stopPreview();
    track.deleteTake (slot);
    buildSlotUI();
    resized();
    repaint();
    return true;
}

bool TakeSelector::refusedWhileRendering()
{
    if (renderRunning == nullptr || ! renderRunning())
        return false;

    notice = "A render is running: takes can't change until it has finished.";
    repaint();
    return true;
}

void TakeSelector::close()
{
    // Called through a copy: the creator may destroy this panel, and onClose with it, inside it.
    const auto callback = onClose;
    if (callback != nullptr)
        callback();
}

void TakeSelector::paint (juce::Graphics& g)
{
    g.fillAll (Colors::darkBrown.withAlpha (0.96f));
    g.setColour (Colors::amber.withAlpha (0.6f));
    g.drawRect (getLocalBounds(), 1);

    g.setColour (Colors::cream);
    g.setFont (g.getCurrentFont().withHeight (11.0f));
    const auto heading = juce::String (juce::CharPointer_UTF8 ("TAKES \xe2\x80\x94 Track "))
                         + juce::String (track.index + 1);
    g.drawText (heading, juce::Rectangle<int> (4, 2, juce::jmax (0, getWidth() - 30), 16), juce::Justification::left,
                true);

    if (notice.isNotEmpty())
        g.drawFittedText (notice, juce::Rectangle<int> (4, 130, juce::jmax (0, getWidth() - 8), 28),
                          juce::Justification::centredLeft, 2);
}

void TakeSelector::resized()
{
    closeButton.setBounds (getWidth() - 22, 2, 20, 18);

    for (size_t i = 0; i < slotRows.size(); ++i)
    {
        auto& row = slotRows[i];
        juce::Rectangle<int> r (4, 22 + 36 * (int) i, juce::jmax (0, getWidth() - 8), 34);
        row.caption->setBounds (r.removeFromLeft (90));
        r.removeFromLeft (4);
        row.prevButton->setBounds (r.removeFromLeft (54).reduced (1));
        r.removeFromLeft (2);
        row.useButton->setBounds (r.removeFromLeft (54).reduced (1));
        r.removeFromLeft (2);
        row.deleteButton->setBounds (r.removeFromLeft (54).reduced (1));
    }
}
} // namespace Corvane
