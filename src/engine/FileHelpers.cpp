/*
 * Builds paths under the user's documents folder and writes files so that a failure leaves nothing
 * half-written or misreported. childFile is the one gate for joining a name to a folder, and the
 * name pickers, getTrackTakesDir and the copy helpers all go through it. Path tests resolve links
 * with std::filesystem before comparing. fitWavSizesToAudio makes a WAV header agree with the
 * bytes actually on disk. replaceFileContent chains writeWhole, a size check, syncToDisk and
 * renameOver, while writeFailureReason asks the system why a file can't be written; on Windows the
 * POSIX steps give an empty reason or true.
 */
#include "engine/FileHelpers.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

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

// The project name passes through childFile, so a name holding a separator, "." or ".." gives an
// empty File and no takes folder. Project "A", track 3 gives <documents>/<data
// folder>/A/takes/track3.
juce::File getTrackTakesDir (const juce::String& projectName, int trackIndex)
{
    const auto projectDir = childFile (juce::File::getSpecialLocation (juce::File::userDocumentsDirectory)
                                           .getChildFile (dataFolderName()),
                                       projectName);
    if (projectDir == juce::File())
        return {};
    return projectDir.getChildFile ("takes").getChildFile ("track" + juce::String (trackIndex));
}

// An empty folder, an empty name, "." or "..", or a name holding '/' or the platform separator all
// give an empty File, so the result always lies directly in the folder.
juce::File childFile (const juce::File& folder, const juce::String& name)
{
    if (folder == juce::File() || name.isEmpty() || name == "." || name == ".." || name.containsChar ('/')
        || name.containsChar (juce::File::getSeparatorChar()))
        return {};

    // Joined as text, so that nothing in the name is read as a path of its own.
    return juce::File (juce::File::addTrailingSeparator (folder.getFullPathName()) + name);
}

// Example: "Mix.wav" exists, so number goes from 1 to 2 and the loop tries "Mix(2).wav", then
// "Mix(3).wav". Stem "Mix(4)" becomes prefix "Mix" with number 4, so its first try is
// "Mix(5).wav". A refused name returns the empty File.
juce::File nonexistentChildFile (const juce::File& folder, const juce::String& stem, const juce::String& extension)
{
    auto file = childFile (folder, stem + extension);
    if (file == juce::File() || ! file.exists())
        return file;

    // A name that already ends in a bracketed number goes on counting from it.
    auto prefix = stem;
    int number = 1;
    const auto open = prefix.lastIndexOfChar ('(');
    const auto close = prefix.lastIndexOfChar (')');
    // open > 0 leaves a stem that starts with '(' unparsed, and "()" fails close > open + 1, so
    // those names are numbered whole.
    if (prefix.trim().endsWithChar (')') && open > 0 && close > open + 1
        && prefix.substring (open + 1, close).containsOnly ("0123456789"))
    {
        number = prefix.substring (open + 1, close).getIntValue();
        prefix = prefix.substring (0, open);
    }

    do
        file = childFile (folder, prefix + "(" + juce::String (++number) + ")" + extension);
    while (file != juce::File() && file.exists());

    return file;
}

// True only when the file lies strictly below the folder once links and ".." in existing parts are
// resolved. The folder itself gives "." and is refused. Folder /a/b with file /a/b/../c resolves
// to /a/c, relative "../c", so the result is false.
bool isInsideFolder (const juce::File& file, const juce::File& folder)
{
    namespace fs = std::filesystem;

    if (file == juce::File() || folder == juce::File())
        return false;

    std::error_code error;
    const auto canonicalFile = fs::weakly_canonical (fs::path (file.getFullPathName().toStdString()), error);
    if (error)
        return false;

    const auto canonicalFolder = fs::weakly_canonical (fs::path (folder.getFullPathName().toStdString()), error);
    if (error)
        return false;

    const auto relative = canonicalFile.lexically_relative (canonicalFolder);
    if (relative.empty() || relative == ".")
        return false;

    const auto first = *relative.begin();
    return first != ".." && first != ".";
}

// When both exist, equivalent compares the files themselves, so two links to one file count as the
// same.
bool isSameFile (const juce::File& a, const juce::File& b)
{
    namespace fs = std::filesystem;

    if (a == juce::File() || b == juce::File())
        return false;

    const fs::path pathA (a.getFullPathName().toStdString()), pathB (b.getFullPathName().toStdString());
    std::error_code error;
    if (fs::exists (pathA, error) && fs::exists (pathB, error))
    {
        const bool same = fs::equivalent (pathA, pathB, error);
        if (! error)
            return same;
    }

    // One of them is missing (a slot may name a file that has gone): compare where they lead.
    const auto canonicalA = fs::weakly_canonical (pathA, error);
    if (error)
        return a == b;
    const auto canonicalB = fs::weakly_canonical (pathB, error);
    if (error)
        return a == b;
    return canonicalA == canonicalB;
}

// The avoid list lets a caller reserve names that it will write but that are not yet on disk. Once
// prefix_1 to prefix_9998 are all taken, the current time in milliseconds names the file.
juce::File newTakeFile (const juce::File& folder, const juce::String& prefix, const juce::Array<juce::File>& avoid)
{
    if (! folder.isDirectory())
        folder.createDirectory();

    for (int n = 1; n <= 9998; ++n)
    {
        auto candidate = childFile (folder, prefix + "_" + juce::String (n) + ".wav");
        if (! candidate.exists() && ! avoid.contains (candidate))
            return candidate;
    }

    return childFile (folder, prefix + "_" + juce::String (juce::Time::currentTimeMillis()) + ".wav");
}

bool ensureDirectoryExists (const juce::File& folder)
{
    if (folder.isDirectory())
        return true;
    return folder.createDirectory().wasOk();
}

std::unique_ptr<juce::AudioFormatWriter> createWavWriter (const juce::File& file, double sampleRate, int numChannels)
{
    // An output stream opens an existing file at its end, so it is moved to 0 and truncated before
    // any header is written.
    auto stream = file.createOutputStream (32768);
    if (stream == nullptr || ! stream->setPosition (0) || stream->truncate().failed())
        return {};

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (stream.get(), sampleRate, (unsigned int) juce::jmax (1, numChannels), 24, {}, 0));
    // A failed createWriterFor leaves the stream with the caller, so the unique_ptr closes it.
    // Ownership moves only on success.
    if (writer != nullptr)
        stream.release(); // the writer owns it now
    return writer;
}

// Returns the frame count that the header and the file agree on, or -1. When the claimed data fits
// in the file, nothing is written. Example: dataStart 44, length 1000, blockAlign 6. Then
// available is 956, frames 159, dataSize 954 and end 998. RIFF size 990 and data size 954 are
// written, and the file is cut to 998 bytes.
juce::int64 fitWavSizesToAudio (const juce::File& file)
{
    // Where the header's sizes lie and what they say, read by walking the chunks up to "data".
    juce::int64 length = 0, dataStart = -1, dataSizeAt = -1, ds64At = -1, claimed = 0, ds64Frames = 0;
    int blockAlign = 0;
    bool rf64 = false;
    {
        juce::FileInputStream in (file);
        if (in.failedToOpen())
            return -1;
        length = in.getTotalLength();

        char id[4] {};
        const auto readId = [&in, &id] { return in.read (id, 4) == 4; };
        const auto is = [&id] (const char* name) { return std::memcmp (id, name, 4) == 0; };

        if (! readId() || ! (is ("RIFF") || is ("RF64")))
            return -1;
        rf64 = is ("RF64");
        in.readInt();
        if (! readId() || ! is ("WAVE"))
            return -1;

        juce::int64 ds64Data = 0;
        // Each chunk is an 8-byte id and size followed by its body, padded to an even length. A
        // "fmt " chunk after "data" leaves blockAlign at 0, and the file is refused.
        for (juce::int64 pos = 12; pos + 8 <= length;)
        {
            if (! in.setPosition (pos) || ! readId())
                return -1;
            const auto size = (juce::uint32) in.readInt();
            if (is ("ds64") && rf64 && size >= 24 && pos + 8 + 24 <= length)
            {
                ds64At = pos;
                in.readInt64(); // the RIFF size
                ds64Data = in.readInt64();
                ds64Frames = in.readInt64();
            }
            else if (is ("fmt ") && size >= 16 && pos + 8 + 16 <= length)
            {
                // Skips format tag, channel count, sample rate and byte rate (2 + 2 + 4 + 4 bytes)
                // to reach block align.
                in.skipNextBytes (12);
                blockAlign = (juce::uint16) in.readShort();
            }
            else if (is ("data"))
            {
                dataStart = pos + 8;
                dataSizeAt = pos + 4;
                // In RF64 the data chunk's 32-bit size is a placeholder, and the real size comes
                // from ds64.
                claimed = rf64 ? ds64Data : (juce::int64) size;
                break;
            }
            pos += 8 + (juce::int64) size + (size & 1);
        }
    }
    // Refused are a file with no data chunk, no usable fmt before it, an RF64 without ds64, or a
    // 64-bit size read as negative.
    if (dataStart < 0 || blockAlign <= 0 || (rf64 && ds64At < 0) || claimed < 0)
        return -1;

    const auto available = length - dataStart;
    if (claimed <= available)
        return claimed / blockAlign;

    const auto frames = available / blockAlign;
    const auto dataSize = frames * blockAlign;
    // A data chunk of odd size keeps its pad byte where the file has one.
    auto end = dataStart + dataSize;
    // Only an odd data size with a byte after it in the file gets a pad. For mono 8-bit with 7
    // data bytes and more after them, end moves to 8 and that byte is zeroed.
    const bool padded = (dataSize & 1) != 0 && end < length;
    if (padded)
        ++end;

    juce::FileOutputStream out (file);
    if (out.failedToOpen())
        return -1;
    bool ok = true;
    if (rf64)
    {
        // In ds64 the RIFF size sits at +8, the data size at +16 and the frame count at +24. A
        // zero frame count is left as it was.
        ok = out.setPosition (ds64At + 8) && out.writeInt64 (end - 8) && out.writeInt64 (dataSize)
             && (ds64Frames == 0 || out.writeInt64 (frames));
    }
    else
    {
        ok = out.setPosition (4) && out.writeInt ((int) (juce::uint32) (end - 8)) && out.setPosition (dataSizeAt)
             && out.writeInt ((int) (juce::uint32) dataSize);
    }
    if (ok && padded)
        ok = out.setPosition (end - 1) && out.writeByte (0);

    // The bytes of the partial frame go; truncate() writes out and syncs what the stream holds.
    ok = ok && out.setPosition (end);
    // When end equals the file length there is nothing to cut, so only the flush is needed.
    if (ok && end < length)
        ok = out.truncate().wasOk();
    else
        out.flush();
    return ok && out.getStatus().wasOk() ? frames : -1;
}

// An existing target is refused, so nothing is overwritten. Once the target has been created, any
// failure deletes it, so no partial copy stays behind.
bool copyToNewFile (const juce::File& source, const juce::File& target)
{
    if (target == juce::File() || target.exists())
        return false;

    juce::FileInputStream in (source);
    if (in.failedToOpen())
        return false;

    const auto size = in.getTotalLength();
    bool opened = false, ok = false;
    {
        juce::FileOutputStream out (target);
        opened = ! out.failedToOpen();
        if (opened)
        {
            // writeFromInputStream with -1 copies to the end of the source, and the count must
            // equal the source length.
            ok = out.writeFromInputStream (in, -1) == size;
            // The flush writes what the stream buffers; its status holds a failed write, and the
            // size on disk shows a short one.
            out.flush();
            ok = ok && out.getStatus().wasOk() && out.getPosition() == size;
        }
    }

    ok = ok && target.getSize() == size;
    if (! ok && opened)
        target.deleteFile();
    return ok;
}

// Appends one zero byte so that the system itself reports why a write fails. A write that stores
// nothing yet sets no error is reported as no space. When the write works, the reason is empty and
// the file is one byte longer.
juce::String writeFailureReason (const juce::File& file)
{
   #if JUCE_WINDOWS
    juce::ignoreUnused (file);
    return {};
   #else
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0)
        return std::strerror (errno);

    const char byte = 0;
    const auto written = ::write (fd, &byte, 1);
    const int error = errno;
    ::close (fd);
    return written == 1 ? juce::String() : juce::String (std::strerror (written < 0 ? error : ENOSPC));
   #endif
}

// A path that is not a file, whether missing or a folder, counts as already deleted.
bool deleteFilePermanently (const juce::File& file)
{
    if (file.existsAsFile())
        return file.deleteFile();
    return true;
}

// Opens read-only, which also works on folders, as renameOver needs. The result is false if open,
// fsync or close fails.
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

// std::rename replaces the target in one step but fails between file systems. replaceFileContent
// reads errno after a failure here.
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
// Stores the reason only when the caller asked for one, and returns false so that callers can
// return or assign it.
bool fail (juce::String* problem, const juce::String& why)
{
    if (problem != nullptr)
        *problem = why;
    return false;
}

// Both the stream's status and the position after the flush are checked, since a short write sets
// neither flag by itself.
bool writeWhole (const juce::File& file, const void* data, size_t numBytes, juce::String* problem)
{
    const auto cannotWrite = file.getFullPathName().quoted() + " could not be written";
    juce::FileOutputStream out (file);
    if (out.failedToOpen())
        return fail (problem, file.getFullPathName().quoted() + " could not be made: " + out.getStatus().getErrorMessage());

    // An output stream opens an existing file at its end: start from empty.
    if (! out.setPosition (0))
        return fail (problem, cannotWrite);
    if (const auto emptied = out.truncate(); emptied.failed())
        return fail (problem, cannotWrite + ": " + emptied.getErrorMessage());

    // The stream's flush writes what it buffers and syncs, but drops the result of the write:
    // its status holds a failed write or sync, and the size on disk shows a short one.
    const bool written = numBytes == 0 || out.write (data, numBytes);
    out.flush();
    if (out.getStatus().failed())
        return fail (problem, cannotWrite + ": " + out.getStatus().getErrorMessage());
    if (! written || out.getPosition() != (juce::int64) numBytes)
        return fail (problem, cannotWrite + " whole");
    return true;
}
} // namespace

// The target is replaced only by a temporary that is whole on disk and synced, so a reader sees
// either the old or the new content. Any failure deletes the temporary and leaves the target as it
// was.
bool replaceFileContent (const juce::File& target, const juce::File& temporary, const void* data, size_t numBytes,
                         juce::String* problem)
{
    if (temporary == target || temporary.isDirectory())
        return fail (problem, temporary.getFullPathName().quoted() + " is in the way");

    bool ok = writeWhole (temporary, data, numBytes, problem);
    // The size on disk is checked again after the stream has closed, catching a write that the
    // stream reported as whole.
    if (ok && temporary.getSize() != (juce::int64) numBytes)
        ok = fail (problem, temporary.getFullPathName().quoted() + " could not be written whole");
    if (ok && ! syncToDisk (temporary))
        ok = fail (problem, temporary.getFullPathName().quoted() + " could not be saved to the disk: "
                                + juce::String (std::strerror (errno)));
    if (ok && ! renameOver (temporary, target))
        ok = fail (problem, temporary.getFullPathName().quoted() + " could not be renamed to "
                                + target.getFileName().quoted() + ": " + juce::String (std::strerror (errno)));

    if (! ok)
        temporary.deleteFile();
    return ok;
}
} // namespace Corvane::FileHelpers
