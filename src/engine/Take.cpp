#include "engine/Take.h"

#include "engine/TakeFileCheck.h"

namespace Corvane
{
Take::Take (const juce::File& f, juce::AudioThumbnailCache& thumbnailCache, juce::AudioFormatManager& fm)
    : file (f), formatManager (fm), thumbnail (512, fm, thumbnailCache)
{
    // The thumbnail opens the file itself, on its own thread and again later: it gets a source that
    // hands out only the checked stream, and none at all for what is not a regular file.
    if (TakeFileCheck::isRegularFile (file))
        thumbnail.setSource (new TakeFileCheck::ThumbnailSource (file));
}

Take::~Take()
{
    thumbnail.setSource (nullptr);
    thumbnail.removeAllChangeListeners();
}

double Take::getDurationSeconds() const
{
    auto reader = createReader();
    if (reader == nullptr || reader->sampleRate <= 0.0)
        return 0.0;

    return (double) reader->lengthInSamples / reader->sampleRate;
}

std::unique_ptr<juce::AudioFormatReader> Take::createReader() const
{
    // Every reader on a take goes through the check: a refused file is an unreadable take.
    return TakeFileCheck::openReader (file);
}

bool Take::deleteFromDisk()
{
    thumbnail.setSource (nullptr);
    return file.deleteFile();
}
} // namespace Corvane
