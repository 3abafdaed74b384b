#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>

namespace Corvane::FileHelpers
{
// The folder in the user's documents (and application-data) directory that holds the program's files.
juce::String dataFolderName();

// documents / data folder / project name / "takes" / "track<index>"; empty when the project name
// can't be a folder of its own (childFile).
juce::File getTrackTakesDir (const juce::String& projectName, int trackIndex);

// The entry of that name right inside the folder, or an empty File when the name is not one plain
// name: empty, "." or "..", or holding a path separator. Every name that comes from the user, a
// track or a file on disk goes through here: juce::File::getChildFile reads a leading "~" as a
// home folder ("~" as the user's own, "~name" as that user's), which would put the file elsewhere.
juce::File childFile (const juce::File& folder, const juce::String& name);

// The first free name in the folder, as the framework's getNonexistentChildFile with numbers in
// brackets makes it ("<stem><extension>", then "<stem>(2)<extension>", ...), but built through
// childFile. Empty when the name can't be a child of the folder.
juce::File nonexistentChildFile (const juce::File& folder, const juce::String& stem, const juce::String& extension);

// True when the file lies strictly inside the folder, after resolving ".." steps and symbolic links.
bool isInsideFolder (const juce::File& file, const juce::File& folder);

// True when both name the same file on disk, however they reach it: by identity (device and inode)
// when both exist, so that a symbolic link, a hard link or a bind mount of a file is that file;
// otherwise by their paths with ".." steps and the symbolic links of their existing folders resolved.
// Two empty files are not the same file.
bool isSameFile (const juce::File& a, const juce::File& b);

// The first "<prefix>_<n>.wav" (n from 1 to 9998) in the folder that names nothing yet, on disk or
// among the files to avoid; creates the folder when it is missing. Empty when the prefix is
// not a plain name (childFile).
juce::File newTakeFile (const juce::File& folder, const juce::String& prefix, const juce::Array<juce::File>& avoid = {});

// True when the folder is a directory already or could be created with its parents.
bool ensureDirectoryExists (const juce::File& folder);

// A 24-bit PCM WAV writer on the file, which is written from empty (an output stream would
// otherwise open an existing file at its end) through a 32768-byte stream buffer. Empty when the
// file can't be opened or emptied, or no writer can be made.
std::unique_ptr<juce::AudioFormatWriter> createWavWriter (const juce::File& file, double sampleRate, int numChannels);

// Makes the header of a WAV file (RIFF or RF64) whose data chunk claims more than the file holds
// state exactly the whole frames that lie there: the RIFF (or ds64) and data sizes are rewritten
// in place and the bytes of a partial frame at the end are cut off, which needs no disk space.
// Such a file is what a writer leaves when the disk filled under it: its header counts samples
// that never reached the disk. A file whose data chunk claims no more than the file holds is left
// as it is. Answers the whole frames the data chunk then holds, or -1 when the file has no WAV
// header up to its data chunk or can't be rewritten.
juce::int64 fitWavSizesToAudio (const juce::File& file);

// Copies the source into a file at target that doesn't exist yet (false when it does). Every
// write, the flush and the size on disk are checked: the framework's own copy can answer true
// for a copy cut short by a full disk. On false nothing of the target is left.
bool copyToNewFile (const juce::File& source, const juce::File& target);

// Why writing to the file fails, in the system's words ("No space left on device"), for a file that
// is being given up after a failed write. A write that the system cuts short (the disk filled
// during it) comes back without a reason; writing one more byte at the file's end gives it. Empty
// when that write succeeds.
juce::String writeFailureReason (const juce::File& file);

// Deletes a plain file (not to the trash); true when there was no such file.
bool deleteFilePermanently (const juce::File& file);

// Makes sure that the data of a closed file has reached the disk, so that a crash right after a
// rename can't leave an empty file under the new name. False when that can't be confirmed.
bool syncToDisk (const juce::File& file);

// Renames source onto target in one step, replacing it: the target never goes missing.
bool renameOver (const juce::File& source, const juce::File& target);

// Replaces the target's content with the bytes, never leaving it half-written: they go to the
// temporary file first (written from empty), every write, the flush and the sync are checked and
// the size on disk is compared, and only then is the temporary file renamed over the target. On
// false the target is exactly as it was, the temporary file is gone and, when asked for, problem
// says what failed and the system's reason ("... could not be made: Permission denied").
bool replaceFileContent (const juce::File& target, const juce::File& temporary, const void* data, size_t numBytes,
                         juce::String* problem = nullptr);
} // namespace Corvane::FileHelpers
