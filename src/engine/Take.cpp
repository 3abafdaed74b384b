#include "engine/Take.h"

namespace Corvane
{
Take::Take (const juce::File& f, juce::AudioThumbnailCache& thumbnailCache, juce::AudioFormatManager& fm)
    : file (f), formatManager (fm), thumbnail (512, fm, thumbnailCache)
{
    if (file.existsAsFile())
        thumbnail.setSource (new juce::FileInputSource (file, false));
}

Take::~Take()
{
    thumbnail.setSource (nullptr);
    thumbnail.removeAllChangeListeners();
}

double Take::getDurationSeconds() const
{
    if (! file.existsAsFile())
        return 0.0;

    auto reader = createReader();
    if (reader == nullptr || reader->sampleRate <= 0.0)
        return 0.0;

    return (double) reader->lengthInSamples / reader->sampleRate;
}

std::unique_ptr<juce::AudioFormatReader> Take::createReader() const
{
    if (! file.existsAsFile())
        return {};

    // Playback reads a block at a time: a buffered stream turns that into one disk read per
    // 64 KB instead of one per block.
    auto stream = file.createInputStream();
    if (stream == nullptr)
        return {};
    return std::unique_ptr<juce::AudioFormatReader> (
        formatManager.createReaderFor (std::make_unique<juce::BufferedInputStream> (stream.release(), 65536, true)));
}

bool Take::deleteFromDisk()
{
    thumbnail.setSource (nullptr);
    return file.deleteFile();
}
} // namespace Corvane
