#pragma once

#include "engine/AudioEngine.h"
#include "engine/Track.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <functional>
#include <memory>

namespace Corvane
{
// A small panel over one track's three take slots, "A", "B" and "C": PREV listens to a slot's
// take, USE keeps that take, deletes the other two and makes it the one that plays, DEL deletes
// the slot's take; "X" closes the panel. Closing (X or USE) is reported through onClose; hiding or
// destroying the panel then is the creator's affair, and it may do so inside onClose.
//
// USE and DEL delete take files, so they are refused while a render runs (a render drives the
// tracks' takes): the creator says how to ask through renderRunning, typically
// [&bounce] { return bounce.isBusy(); }. Without it no render is assumed.
//
// The preview transport is started but connected to no output; a host may pull from it.
// Message thread only. The track must be one of the engine's; both must outlive the panel.
class TakeSelector : public juce::Component
{
public:
    TakeSelector (Track& track, AudioEngine& engine, std::function<void()> onClose,
                  std::function<bool()> renderRunning = {});
    ~TakeSelector() override;

    struct SlotRow
    {
        std::unique_ptr<juce::TextButton> prevButton;
        std::unique_ptr<juce::TextButton> useButton;
        std::unique_ptr<juce::TextButton> deleteButton;
        std::unique_ptr<juce::Label> caption;
    };

    static const std::array<const char*, 3> slotNames;

    // (Re)creates the three rows from the track's slots; does not lay them out.
    void buildSlotUI();

    // Starts a preview of the slot's take; only stops a running one when the slot's file can't be
    // read.
    void previewSlot (int slot);

    // Keeps the slot's take, deletes the others, makes it the one that plays at once and closes
    // the panel. False, with nothing changed, while a render runs or when the slot is empty.
    bool commitSlot (int slot);

    // Deletes the slot's take and rebuilds the rows. False, with nothing changed, while a render
    // runs.
    bool deleteSlot (int slot);

    // Stops any preview and releases its reader, so that no take file stays open.
    void stopPreview();

    void paint (juce::Graphics& g) override;
    void resized() override;

    Track& track;
    AudioEngine& engine;
    std::function<void()> onClose;
    std::function<bool()> renderRunning;
    std::array<SlotRow, 3> slotRows;
    juce::TextButton closeButton { "X" };
    juce::AudioTransportSource previewTransport;
    std::unique_ptr<juce::AudioFormatReaderSource> readerSource;
    int previewingSlot = -1;

    // Why the last USE or DEL was refused; empty when it was not.
    juce::String notice;

private:
    bool refusedWhileRendering();
    void close();

    // The rows replaced by the last rebuild. A rebuild can come from a row's own button (DEL), so
    // the old buttons live on until the next rebuild rather than dying inside their click.
    std::array<SlotRow, 3> retiredRows;
};
} // namespace Corvane
