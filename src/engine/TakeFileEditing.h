#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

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

// Drops the first count samples of the file's first channel and rewrites it as a mono file at its
// own rate. Temporary file: "<name>_trim.wav". False when nothing would be left.
bool trimLeadingSamples (const juce::File& file, int64_t count);

// Writes samples start .. start + length - 1 of the file's first channel to destination, a new
// mono file at the source's rate. False (and no destination left behind) when the range is not
// all inside the file, destination already exists or anything can't be read or written.
bool copyRange (const juce::File& source, int64_t start, int64_t length, const juce::File& destination);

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
} // namespace Corvane::TakeFileEditing
