#include "engine/FileHelpers.h"

#include <cstdio>

#if ! JUCE_WINDOWS
 #include <fcntl.h>
 #include <unistd.h>
#endif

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

bool syncToDisk (const juce::File& file)
{
   #if JUCE_WINDOWS
    juce::ignoreUnused (file);
    return true;
   #else
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync (fd) == 0;
    return (::close (fd) == 0) && ok;
   #endif
}

bool renameOver (const juce::File& source, const juce::File& target)
{
   #if JUCE_WINDOWS
    return source.replaceFileIn (target);
   #else
    if (std::rename (source.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()) != 0)
        return false;

    // The rename itself lives in the folder: sync it too, so that it survives a power cut. The
    // file is whole under either name, so a failure here is no reason to report one.
    syncToDisk (target.getParentDirectory());
    return true;
   #endif
}

namespace
{
bool writeWhole (const juce::File& file, const void* data, size_t numBytes)
{
    juce::FileOutputStream out (file);
    if (out.failedToOpen())
        return false;

    // An output stream opens an existing file at its end: start from empty.
    if (! out.setPosition (0) || out.truncate().failed())
        return false;

    if (numBytes > 0 && ! out.write (data, numBytes))
        return false;

    // The stream's flush writes what it buffers and syncs, but drops the result of the write:
    // its status holds a failed write or sync, and the size on disk shows a short one.
    out.flush();
    return out.getStatus().wasOk() && out.getPosition() == (juce::int64) numBytes;
}
} // namespace

bool replaceFileContent (const juce::File& target, const juce::File& temporary, const void* data, size_t numBytes)
{
    if (temporary == target || temporary.isDirectory())
        return false;

    const bool ok = writeWhole (temporary, data, numBytes)
                    && temporary.getSize() == (juce::int64) numBytes
                    && syncToDisk (temporary)
                    && renameOver (temporary, target);

    if (! ok)
        temporary.deleteFile();
    return ok;
}
} // namespace Corvane::FileHelpers
