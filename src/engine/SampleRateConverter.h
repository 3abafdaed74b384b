#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace Corvane
{
// Converts an audio file to another sample rate, so that a file made at one rate plays at its own
// speed on a device running at another.
//
// The conversion is band-limited and linear in phase: libsoxr does it with its very-high-quality
// filters (28-bit precision: what the new rate can't hold is taken out about 170 dB down instead
// of folding back as audible aliases, and the pass band is flat to 20 kHz at 44.1 kHz). The
// filters' delay is taken out: a sound at time t in the source is at time t in the result, and the
// result is as long as the source.
//
// Runs on the calling thread alone (any thread: it touches nothing but the two files); streams
// the file in blocks, so its length costs no memory.
class SampleRateConverter
{
public:
    // Writes the source (a file that the take check accepts, holding at least one frame) at
    // targetRate into target as a 24-bit PCM WAV with the source's channel count. The result holds
    // round (frames x targetRate / sourceRate) frames. The target must not exist yet. On false
    // nothing of the target is left, and problem says why, as the take check words its reasons
    // ("it holds no audio", "the converted copy could not be written: No space left on device").
    //
    // keepGoing, when given, is called after every block with the part done (0 to 1); answering
    // false stops the conversion, which then fails ("the conversion was stopped").
    static bool convertFile (const juce::File& source, const juce::File& target, double targetRate,
                             juce::String& problem, const std::function<bool (double)>& keepGoing = {});
};
} // namespace Corvane
