#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

// Rewrites of recorded WAV files, done on the message thread once a recording has been closed.
// Each editor reads its files completely into memory, builds the result, writes it as a 24-bit WAV
// to a temporary sibling file and only then renames that file over the target in a single step.
// Every one returns true when the target now holds the new contents; on false the target and any
// recording handed in are exactly as they were, and the temporary file is gone.
namespace Corvane::TakeFileEditing
{
// Linear fades over min (10 ms, half the length) at both ends of every channel of the file; the
// first and last samples become 0. The file keeps its channel count and rate. Temporary file:
// "<name>_fade.wav". False for an unreadable or empty file.
bool applyFadesToFile (const juce::File& file);

// Puts silenceLength zero samples in front of the file's first channel and rewrites it as a mono
// file at sampleRate (not the file's own rate). Temporary file: "<name>_pad.wav".
bool prependSilenceToFile (const juce::File& file, int64_t silenceLength, double sampleRate);

// The file's length in samples; 0 when it can't be opened.
int64_t lengthInSamples (const juce::File& file);

// Writes the recording's first channel into every channel of the take from position on (0 when
// negative), replacing the take's audio underneath, with equal-power crossfades of at most
// crossfadeLength samples where take audio surrounds the recording. A position past the take's end
// leaves silence in between. The take keeps its channel count and rate. Temporary file:
// "<name>_merge.wav". The recording file itself is only read.
bool mergeRecordingAtPosition (const juce::File& takeFile, int64_t position,
                               const juce::File& recordingFile, int crossfadeLength);

// Like the merge, but the punch starts no later than the take's end and both joins always run over
// the same crossfade length, counting take audio beyond its end as silence, so a punch running past
// the end fades out to silence. Temporary file: "<name>_splice.wav".
bool splicePunchIntoTake (const juce::File& takeFile, int64_t position,
                          const juce::File& punchFile, int crossfadeLength);

// One stretch of a recording and where it goes: samples fileStart .. fileStart + length - 1 of the
// recording's first channel, placed at take position `position`. What would land before position 0
// is dropped.
struct Placement
{
    int64_t fileStart = 0;
    int64_t length = 0;
    int64_t position = 0;
};

// How each stretch is joined: as mergeRecordingAtPosition does, or as splicePunchIntoTake does where
// the stretch starts inside the take (and as the merge where it starts at or after its end).
enum class Join
{
    merge,
    splice
};

// Works the stretches of one recording into the take, in the order given, exactly as the merge or
// the splice would one stretch after another (each stretch first faded as applyFadesToFile fades a
// file when fadeEach is set), but reading each file and rewriting the take only once. The take
// keeps its channel count and rate. Temporary file: "<name>_merge.wav" or "<name>_splice.wav".
// False, with both files as they were, when a file can't be read or written, a stretch lies
// outside the recording, or a stretch would end beyond take position latestEnd: the caller knows
// how far a recording can reach, and a wrong position must not fill the disk with silence.
bool workStretchesIntoTake (const juce::File& takeFile, const juce::File& recordingFile,
                            const std::vector<Placement>& stretches, Join join, bool fadeEach,
                            int crossfadeLength, int64_t latestEnd);

// Makes a recording a take of its own from its stretches: the first one faded and preceded by
// silence from time zero up to its position, the later ones worked in as workStretchesIntoTake
// works them into a take. Rewrites the recording file as a mono file at sampleRate. Temporary
// file: "<name>_pad.wav". False, with the file as it was, on the same failures.
bool makeTakeFromStretches (const juce::File& recordingFile, const std::vector<Placement>& stretches, Join join,
                            bool fadeEach, double sampleRate, int crossfadeLength, int64_t latestEnd);
} // namespace Corvane::TakeFileEditing
