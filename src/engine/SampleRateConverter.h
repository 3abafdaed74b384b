#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace Corvane
{
// Converts an audio file to another sample rate, so that a file made at one rate plays at its own
// speed on a device running at another.
//
// The conversion is band-limited: the framework's windowed-sinc interpolator does the resampling,
// and when the rate goes down a linear-phase low-pass (Kaiser window, 100 dB stop band, flat to
// 90 % of the new Nyquist frequency) first removes what the new rate can't hold, which would
// otherwise fold back as audible aliases. Both stages' delays are taken out: a sound at time t in
// the source is at time t in the result, and the result is as long as the source.
//
// Runs on the calling thread (any thread: it touches nothing but the two files); streams the file
// in blocks, so its length costs no memory.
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
