#pragma once

#include "engine/Track.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_utils/juce_audio_utils.h>

#include <array>
#include <memory>

namespace Corvane
{
// The open project: its name and its folder. Creates project folders, writes and reads
// "project.json" (the mixer state of the eight tracks, the master and click settings and the
// take-file paths) and hands out each track's take folder and new take-file names.
//
// Folder layout: <folder>/project.json and <folder>/takes/track0 .. track7. A new project lives at
// documents / "Lumbrelworks" / <name>; an opened one wherever its "project.json" lies.
//
// Everything runs on the message thread. create and load refill the tracks while the audio
// callback may run; the transport is stopped by the caller first.
class Project
{
public:
    using Tracks = std::array<std::unique_ptr<Track>, 8>;

    Project() = default;

    // projectDir / "takes" / "track<index>"; the folder is not created. Empty when no project is open.
    juce::File takesDir (int trackIndex) const;

    // A fresh "take_<n>.wav" name in the track's take folder (created when missing; the file itself
    // is not), none of the files to avoid. Empty when no project is open.
    juce::File newTakeFile (int trackIndex, const juce::Array<juce::File>& avoid = {}) const;

    // Makes documents / "Lumbrelworks" / name with its take folders, writes a "project.json" with
    // default settings, then switches to the new project and resets the eight tracks. On false the
    // open project and the tracks are as they were and, when asked for, problem says what stood in
    // the way ("\"/.../Lumbrelworks/X\" is a file, not a folder", or the system's reason).
    bool create (const juce::String& name, Tracks& tracks,
                 juce::AudioThumbnailCache& thumbnailCache, juce::AudioFormatManager& formatManager,
                 juce::String* problem = nullptr);

    // Writes "project.json" from the tracks and the given master and click settings, through
    // "project.json.tmp" so that the file is only ever replaced whole: every write, the flush and
    // the sync are checked before the rename, so a full disk answers false and leaves the previous
    // file as it was. Floats are written in the shortest form that reads back as the same float.
    // False without a project.
    bool save (const Tracks& tracks, float masterGain, float masterTrim, float clickBpm, float clickVolume,
               float clickAccentPitch, float clickBeatPitch) const;

    // Reads a "project.json", refills the tracks it describes and fills the six values. The whole
    // file is read and checked before anything changes: on false the open project, the tracks and
    // the six values are untouched. Refused before parsing: anything but a regular file, a file
    // over 1 MB, and text that checkFileText refuses. A UTF-8 byte-order mark is skipped.
    // Take paths that name anything but a regular file leave their slots empty. When asked for,
    // problem says why a file was refused.
    bool load (const juce::File& projectFile, Tracks& tracks,
               juce::AudioThumbnailCache& thumbnailCache, juce::AudioFormatManager& formatManager,
               float& masterGain, float& masterTrim, float& clickBpm, float& clickVolume,
               float& clickAccentPitch, float& clickBeatPitch, juce::String* problem = nullptr);

    // Why the bytes of a "project.json" (after any byte-order mark) can't be given to the JSON
    // parser, or ok: text that is not valid UTF-8, a zero byte, nesting deeper than the format's,
    // number literals the parser can't hold and a minus sign without a number. Never reads past
    // the given bytes.
    static juce::Result checkFileText (const void* data, size_t numBytes);

    // True when the file lies inside the open project's folder (".." steps and symbolic links
    // resolved). A project file may name takes anywhere; only files inside may be deleted or rewritten.
    bool isInsideProject (const juce::File& file) const;

    juce::String projectName;
    juce::File projectDir;
};
} // namespace Corvane
