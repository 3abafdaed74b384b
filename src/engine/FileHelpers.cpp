#include "engine/FileHelpers.h"

namespace Corvane::FileHelpers
{
juce::String dataFolderName()
{
    return "Lumbrelworks";
}

juce::File getTrackTakesDir (const juce::String& projectName, int trackIndex)
{
    return juce::File::getSpecialLocation (juce::File::userDocumentsDirectory)
        .getChildFile (dataFolderName())
        .getChildFile (projectName)
        .getChildFile ("takes")
        .getChildFile ("track" + juce::String (trackIndex));
}

juce::File newTakeFile (const juce::File& folder, const juce::String& prefix)
{
    if (! folder.isDirectory())
        folder.createDirectory();

    for (int n = 1; n <= 9998; ++n)
    {
        auto candidate = folder.getChildFile (prefix + "_" + juce::String (n) + ".wav");
        if (! candidate.exists())
            return candidate;
    }

    return folder.getChildFile (prefix + "_" + juce::String (juce::Time::currentTimeMillis()) + ".wav");
}

bool ensureDirectoryExists (const juce::File& folder)
{
    if (folder.isDirectory())
        return true;
    return folder.createDirectory().wasOk();
}

std::unique_ptr<juce::AudioFormatWriter> createWavWriter (const juce::File& file, double sampleRate, int numChannels)
{
    auto stream = file.createOutputStream (32768);
    if (stream == nullptr || ! stream->setPosition (0) || stream->truncate().failed())
        return {};

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (stream.get(), sampleRate, (unsigned int) juce::jmax (1, numChannels), 24, {}, 0));
    if (writer != nullptr)
        stream.release(); // the writer owns it now
    return writer;
}

bool deleteFilePermanently (const juce::File& file)
{
    if (file.existsAsFile())
        return file.deleteFile();
    return true;
}
} // namespace Corvane::FileHelpers
