#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_utils/juce_audio_utils.h>

#include <memory>

namespace Corvane
{
// One take file with its waveform thumbnail.
class Take
{
public:
    Take (const juce::File& file, juce::AudioThumbnailCache& thumbnailCache, juce::AudioFormatManager& formatManager);
    ~Take();

    Take (const Take&) = delete;
    Take& operator= (const Take&) = delete;

    // Length in seconds; 0 when the file is missing or unreadable. Opens a fresh reader each call.
    double getDurationSeconds() const;

    // A reader on the file, or empty when it can't be read or is refused by TakeFileCheck (which
    // also limits the length to the frames the file really holds).
    std::unique_ptr<juce::AudioFormatReader> createReader() const;

    // Detaches the thumbnail and deletes the file (not to the trash).
    bool deleteFromDisk();

    juce::File file;
    juce::AudioFormatManager& formatManager;
    juce::AudioThumbnail thumbnail;

private:
    // Views that show a take they don't own (the waveform display) hold a weak reference, which
    // reads null once the track has replaced or deleted the take.
    JUCE_DECLARE_WEAK_REFERENCEABLE (Take)
};
} // namespace Corvane
