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

bool deleteFilePermanently (const juce::File& file)
{
    if (file.existsAsFile())
        return file.deleteFile();
    return true;
}
} // namespace Corvane::FileHelpers
