/*
 * Tests the take-file editors in Edit end to end on real WAV files inside a fresh temporary home.
 * Each test writes 24-bit fixtures and reads them back, so the expectations start from the
 * quantised values. It then runs one editor and reads the result. The region tests describe the
 * expected result as contiguous stretches of take, recording, silence or equal-power crossfade,
 * and compare it sample by sample to within one 24-bit step. Other tests drive the same set of
 * editors through stale or blocked scratch names, a disk that fills, unreadable inputs and headers
 * that misstate their size, and require that a failed edit leaves every file and folder entry as
 * it was.
 */
#include "TestKit.h"
#include "engine/TakeFileEditing.h"

#include <cmath>
#include <algorithm>
#include <functional>
#include <optional>

namespace Edit = Corvane::TakeFileEditing;

namespace
{
// Sample rate for fixtures written without an explicit rate; checkAgainstRegions also expects
// every result at this rate.
constexpr double rate = 44100.0;

// Uniform noise in [-0.5, 0.5) that is the same for the same seed, so each channel or input can be
// told apart by its seed.
std::vector<float> noise (int64_t length, int seed)
{
    juce::Random random (seed);
    std::vector<float> v ((size_t) length);
    for (auto& x : v)
        x = random.nextFloat() - 0.5f;
    return v;
}

// Equal-power crossfade at step i of length. The angle runs from 0 up to just under pi/2, so at i
// = 0 the result is exactly outgoing, and cos² + sin² = 1 keeps uncorrelated inputs at a steady
// level. For length 441 and i = 220 the angle is about 0.78 rad, so each side gets a gain of about
// 0.71.
float equalPower (float outgoing, float incoming, int64_t i, int64_t length)
{
    const float a = (float) i / (float) length * juce::MathConstants<float>::halfPi;
    return std::cos (a) * outgoing + std::sin (a) * incoming;
}

// Whole file contents, used to show that a failed edit, or an input that is only read, kept every
// byte.
juce::MemoryBlock bytesOf (const juce::File& f)
{
    juce::MemoryBlock m;
    f.loadFileAsData (m);
    return m;
}

// What a stretch of the result is expected to hold.
enum class Kind { take, rec, silence, fadeIn, fadeOut };

// Half-open span [from, to) of result samples and what it must hold; a zero-length span is allowed
// and checks nothing.
struct Region
{
    int64_t from, to;
    Kind kind;
};

// One editor call and its expected outcome: a take of channels channels of takeLength noise, a
// recording of recLength placed at position with the given crossfade, and regions that must tile
// 0..resultLength.
struct EditCase
{
    const char* name;
    int channels;
    int64_t takeLength, position, recLength;
    int crossfade;
    int64_t recStart;    // where the recording's sample 0 lands in the result
    int64_t resultLength;
    std::vector<Region> regions; // cover the whole result in order
};

// Fixture giving each test its own temporary home with a "takes" folder in it; on Linux and BSD it
// also holds an optional file-size limit that TearDown lifts.
class TakeFileEditingTest : public TestKit::TempHomeTest
{
protected:
    void SetUp() override
    {
        TempHomeTest::SetUp();
        folder = home.getChildFile ("takes");
        ASSERT_TRUE (folder.createDirectory().wasOk());
    }

    void TearDown() override
    {
#if JUCE_LINUX || JUCE_BSD
        diskLimit.reset(); // a test that stopped early must not leave the next ones a full disk
#endif
        TempHomeTest::TearDown();
    }

    // Writes a fixture and gives back what a reader sees, so the expectations use the exact
    // 24-bit values the editors start from.
    TestKit::WavData fixture (const juce::File& f, const std::vector<std::vector<float>>& channels,
                              double sampleRate = rate)
    {
        EXPECT_TRUE (TestKit::writeWav (f, channels, sampleRate));
        return TestKit::readWav (f);
    }

    // Rebuilds the expected value of every result sample from the region kinds and counts those
    // more than one 24-bit step off. It reports only the count and the first bad sample per
    // channel, so a wrong offset produces one readable failure instead of thousands. Take samples
    // past takeLength count as silence, so a fade that runs past the take's end fades to or from
    // zero.
    void checkAgainstRegions (const EditCase& c, const juce::File& takeFile,
                              const TestKit::WavData& take, const TestKit::WavData& rec)
    {
        const auto result = TestKit::readWav (takeFile);
        ASSERT_EQ (result.numChannels(), c.channels);
        ASSERT_EQ (result.numSamples(), c.resultLength);
        EXPECT_EQ (result.sampleRate, rate);
        EXPECT_EQ (result.bitsPerSample, 24);
        ASSERT_EQ (c.regions.front().from, 0);
        ASSERT_EQ (c.regions.back().to, c.resultLength);

        // Recording channel 0 is the reference for every take channel, even when the take is
        // stereo.
        const auto& r = rec.channels[0];
        for (int ch = 0; ch < c.channels; ++ch)
        {
            const auto& t = take.channels[(size_t) ch];
            const auto takeAt = [&] (int64_t n) { return n < c.takeLength ? t[(size_t) n] : 0.0f; };
            int64_t prevEnd = 0, mismatches = 0, firstBad = -1;

            for (auto& region : c.regions)
            {
                ASSERT_EQ (region.from, prevEnd) << "regions must be contiguous";
                prevEnd = region.to;
                for (int64_t n = region.from; n < region.to; ++n)
                {
                    float expected = 0.0f;
                    // Index into the recording for this result sample; it is used only in rec and
                    // fade regions, which lie at or after recStart. For example, recStart 50000
                    // and n 50441 give 441.
                    const auto ri = (size_t) (n - c.recStart);
                    switch (region.kind)
                    {
                        case Kind::take:    expected = takeAt (n); break;
                        case Kind::rec:     expected = r[ri]; break;
                        case Kind::silence: expected = 0.0f; break;
                        case Kind::fadeIn:  expected = equalPower (takeAt (n), r[ri], n - region.from, region.to - region.from); break;
                        case Kind::fadeOut: expected = equalPower (r[ri], takeAt (n), n - region.from, region.to - region.from); break;
                    }
                    if (std::abs (result.channels[(size_t) ch][(size_t) n] - expected) > TestKit::step24)
                    {
                        if (firstBad < 0)
                            firstBad = n;
                        ++mismatches;
                    }
                }
            }
            EXPECT_EQ (mismatches, 0) << c.name << " channel " << ch << ", first wrong sample " << firstBad;
        }
    }

    // Runs one case with fresh fixtures at fixed names, so each case overwrites the files of the
    // case before it. The recording is always written in stereo with seeds 99 and 98. Besides the
    // regions, the run checks that the recording's bytes are unchanged and that no file is left
    // under the take's name plus _splice or _merge.
    void runCase (const EditCase& c, bool splice)
    {
        SCOPED_TRACE (c.name);
        const auto takeFile = folder.getChildFile ("take_1.wav");
        const auto recFile = folder.getChildFile ("rec_1.wav");
        std::vector<std::vector<float>> takeChannels;
        for (int ch = 0; ch < c.channels; ++ch)
            takeChannels.push_back (noise (c.takeLength, 11 + ch));
        const auto take = fixture (takeFile, takeChannels);
        const auto rec = fixture (recFile, { noise (c.recLength, 99), noise (c.recLength, 98) });
        const auto recBytes = bytesOf (recFile);

        const bool ok = splice ? Edit::splicePunchIntoTake (takeFile, c.position, recFile, c.crossfade)
                               : Edit::mergeRecordingAtPosition (takeFile, c.position, recFile, c.crossfade);
        ASSERT_TRUE (ok);
        checkAgainstRegions (c, takeFile, take, rec);
        EXPECT_EQ (bytesOf (recFile), recBytes) << "the recording is only read";
        EXPECT_FALSE (folder.getChildFile (splice ? "take_1_splice.wav" : "take_1_merge.wav").exists());
    }

    juce::File folder;
#if JUCE_LINUX || JUCE_BSD
    std::optional<TestKit::FileSizeLimit> diskLimit;
#endif
};

using K = Kind;

TEST_F (TakeFileEditingTest, MergeRegions)
{
    // Traced from the rows: inside the take, the 441-sample fades sit within the recording at both
    // ends (50000..50441 in, 69559..70000 out) and the take's length is kept. At or past the
    // take's end the result grows to position + recording length with no fades, and a gap past the
    // end is silence. Over the end there is a fade in only. A 600-sample recording gets a
    // 300-sample fade in and a 150-sample fade out. At position -100 the recording is expected
    // whole from result sample 0. Crossfade 0 means hard cuts.
    const std::vector<EditCase> cases {
        { "inside the take", 1, 100000, 50000, 20000, 441, 50000, 100000,
          { { 0, 50000, K::take }, { 50000, 50441, K::fadeIn }, { 50441, 69559, K::rec },
            { 69559, 70000, K::fadeOut }, { 70000, 100000, K::take } } },
        { "at the take's end", 1, 100000, 100000, 20000, 441, 100000, 120000,
          { { 0, 100000, K::take }, { 100000, 120000, K::rec } } },
        { "past the take's end", 1, 100000, 110000, 20000, 441, 110000, 130000,
          { { 0, 100000, K::take }, { 100000, 110000, K::silence }, { 110000, 130000, K::rec } } },
        { "over the take's end", 1, 100000, 90000, 20000, 441, 90000, 110000,
          { { 0, 90000, K::take }, { 90000, 90441, K::fadeIn }, { 90441, 110000, K::rec } } },
        { "short recording, stereo take", 2, 2000, 500, 600, 441, 500, 2000,
          { { 0, 500, K::take }, { 500, 800, K::fadeIn }, { 800, 950, K::rec },
            { 950, 1100, K::fadeOut }, { 1100, 2000, K::take } } },
        { "negative position", 1, 2000, -100, 600, 441, 0, 2000,
          { { 0, 300, K::fadeIn }, { 300, 450, K::rec }, { 450, 600, K::fadeOut }, { 600, 2000, K::take } } },
        { "no crossfade", 1, 2000, 500, 600, 0, 500, 2000,
          { { 0, 500, K::take }, { 500, 1100, K::rec }, { 1100, 2000, K::take } } },
    };

    for (auto& c : cases)
        runCase (c, false);
}

TEST_F (TakeFileEditingTest, SpliceRegions)
{
    // Near the start (position 100) both fades are 100 samples, and at position 0 each is one
    // sample. A stretch running over the take's end fades out to silence. A position past the end
    // is expected at the take's end (recStart 2000 for position 5000), fading in from and out to
    // silence through two 300-sample fades with no plain recording between them.
    const std::vector<EditCase> cases {
        { "near the start", 1, 2000, 100, 600, 441, 100, 2000,
          { { 0, 100, K::take }, { 100, 200, K::fadeIn }, { 200, 600, K::rec },
            { 600, 700, K::fadeOut }, { 700, 2000, K::take } } },
        { "at the start", 1, 2000, 0, 600, 441, 0, 2000,
          { { 0, 1, K::fadeIn }, { 1, 599, K::rec }, { 599, 600, K::fadeOut }, { 600, 2000, K::take } } },
        { "inside, stereo", 2, 5000, 2000, 1000, 441, 2000, 5000,
          { { 0, 2000, K::take }, { 2000, 2441, K::fadeIn }, { 2441, 2559, K::rec },
            { 2559, 3000, K::fadeOut }, { 3000, 5000, K::take } } },
        { "over the take's end", 1, 100000, 90000, 20000, 441, 90000, 110000,
          { { 0, 90000, K::take }, { 90000, 90441, K::fadeIn }, { 90441, 109559, K::rec },
            { 109559, 110000, K::fadeOut } } },
        { "past the take's end starts at the end", 1, 2000, 5000, 600, 441, 2000, 2600,
          { { 0, 2000, K::take }, { 2000, 2300, K::fadeIn }, { 2300, 2300, K::rec }, { 2300, 2600, K::fadeOut } } },
    };

    for (auto& c : cases)
        runCase (c, true);

    // With p = 0 the one-sample join starts on the take alone.
    const auto takeFile = folder.getChildFile ("take_1.wav");
    const auto recFile = folder.getChildFile ("rec_1.wav");
    // A constant take of 0.25 and a recording of -0.5 make the first sample unambiguous: reading
    // 0.25 back means step 0 of the join gave the take full gain.
    const auto take = fixture (takeFile, { std::vector<float> (100, 0.25f) });
    fixture (recFile, { std::vector<float> (50, -0.5f) });
    ASSERT_TRUE (Edit::splicePunchIntoTake (takeFile, 0, recFile, 441));
    EXPECT_NEAR (TestKit::readWav (takeFile).channels[0][0], take.channels[0][0], TestKit::step24);
}

TEST_F (TakeFileEditingTest, FadesAreLinearOverTenMillisecondsOrHalfTheFile)
{
    struct Case { double sampleRate; int length, fade, channels; };
    // Each case's fade is the shorter of 10 ms and half the length. 600 samples at 44.1 kHz give
    // min(441, 300) = 300, and 2000 samples at 48 kHz give 480. With 3 samples the fade is 1, so
    // only the middle sample keeps full gain; a single sample gets no fade.
    const Case cases[] { { 44100.0, 600, 300, 1 }, { 48000.0, 2000, 480, 2 }, { 44100.0, 1, 0, 1 }, { 44100.0, 3, 1, 1 } };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.length);
        const auto file = folder.getChildFile ("rec_" + juce::String (c.length) + ".wav");
        std::vector<std::vector<float>> channels;
        for (int ch = 0; ch < c.channels; ++ch)
            channels.push_back (noise (c.length, 5 + ch));
        const auto before = fixture (file, channels, c.sampleRate);

        ASSERT_TRUE (Edit::applyFadesToFile (file));
        const auto after = TestKit::readWav (file);
        ASSERT_EQ (after.numChannels(), c.channels);
        ASSERT_EQ (after.numSamples(), c.length);
        EXPECT_EQ (after.sampleRate, c.sampleRate);
        EXPECT_EQ (after.bitsPerSample, 24);
        EXPECT_FALSE (folder.getChildFile ("rec_" + juce::String (c.length) + "_fade.wav").exists());

        for (int ch = 0; ch < c.channels; ++ch)
        {
            const auto& in = before.channels[(size_t) ch];
            const auto& out = after.channels[(size_t) ch];
            for (int n = 0; n < c.length; ++n)
            {
                // The last sample has fromEnd 0, so the fade out ends at exactly zero, just as the
                // fade in starts at zero; n < fade is tested first, so a sample within fade of
                // both ends takes the fade-in gain.
                const int fromEnd = c.length - 1 - n;
                float gain = 1.0f;
                if (n < c.fade)
                    gain = (float) n / (float) c.fade;
                else if (fromEnd < c.fade)
                    gain = (float) fromEnd / (float) c.fade;
                ASSERT_NEAR (out[(size_t) n], in[(size_t) n] * gain, TestKit::step24) << "sample " << n;
            }
            // With any fade, the first and last samples must be exactly zero, not merely within
            // one step.
            if (c.fade > 0)
            {
                EXPECT_EQ (out.front(), 0.0f);
                EXPECT_EQ (out.back(), 0.0f);
            }
        }
    }
}

TEST_F (TakeFileEditingTest, LeadingSilenceUsesFirstChannelAndGivenRate)
{
    const auto file = folder.getChildFile ("rec_1.wav");
    const auto before = fixture (file, { noise (1000, 1), noise (1000, 2) }, 44100.0);

    // The input is stereo at 44100 Hz, but the result is expected mono at the given 48000 Hz. Only
    // channel 0 is kept, and its samples are unchanged rather than resampled, so 500 zeros plus
    // the 1000 original samples give 1500.
    ASSERT_TRUE (Edit::prependSilenceToFile (file, 500, 48000.0));
    const auto after = TestKit::readWav (file);
    ASSERT_EQ (after.numChannels(), 1);
    ASSERT_EQ (after.numSamples(), 1500);
    EXPECT_EQ (after.sampleRate, 48000.0);
    EXPECT_EQ (TestKit::peak (after.channels[0].data(), 500), 0.0f);
    for (int n = 0; n < 1000; ++n)
        ASSERT_NEAR (after.channels[0][(size_t) (500 + n)], before.channels[0][(size_t) n], TestKit::step24);
    EXPECT_FALSE (folder.getChildFile ("rec_1_pad.wav").exists());

    // An empty recording becomes plain silence.
    const auto empty = folder.getChildFile ("rec_2.wav");
    // A one-channel file with no samples; padding it must still give a readable file of 300 silent
    // samples.
    fixture (empty, { std::vector<float>() });
    ASSERT_TRUE (Edit::prependSilenceToFile (empty, 300, 44100.0));
    const auto silent = TestKit::readWav (empty);
    ASSERT_EQ (silent.numSamples(), 300);
    EXPECT_EQ (TestKit::peak (silent.channels[0].data(), 300), 0.0f);
}

// The editors behind one signature: target, the second input (if any). The target is the take,
// or for a take made from a recording's stretches the recording itself.
struct Editor
{
    const char* name;
    const char* suffix;
    // Takes the target and then the second input; the single-file editors ignore the second.
    std::function<bool (const juce::File&, const juce::File&)> run;
    int64_t resultLength; // for a 2000-sample target and a 600-sample second input
};

const std::vector<Editor>& editors()
{
    // Each resultLength follows from the arguments on a 2000-sample target and a 600-sample input.
    // Padding by 100 gives 2100. Placing 600 samples at 1800 gives 1800 + 600 = 2400 for merge and
    // splice alike. A take made from the whole target placed at 100 gives 2100. The suffix is the
    // scratch name the tests expect beside the target, and it is _pad.wav for the take made from
    // stretches.
    static const std::vector<Editor> list {
        { "fades", "_fade.wav", [] (auto& t, auto&) { return Edit::applyFadesToFile (t); }, 2000 },
        { "pad", "_pad.wav", [] (auto& t, auto&) { return Edit::prependSilenceToFile (t, 100, rate); }, 2100 },
        { "merge", "_merge.wav", [] (auto& t, auto& r) { return Edit::mergeRecordingAtPosition (t, 1800, r, 441); }, 2400 },
        { "splice", "_splice.wav", [] (auto& t, auto& r) { return Edit::splicePunchIntoTake (t, 1800, r, 441); }, 2400 },
        { "stretches merged", "_merge.wav",
          [] (auto& t, auto& r) {
              return Edit::workStretchesIntoTake (t, r, { { 0, 600, 1800 } }, Edit::Join::merge, true, 441, 1000000);
          },
          2400 },
        { "stretches spliced", "_splice.wav",
          [] (auto& t, auto& r) {
              return Edit::workStretchesIntoTake (t, r, { { 0, 600, 1800 } }, Edit::Join::splice, false, 441, 1000000);
          },
          2400 },
        { "take from stretches", "_pad.wav",
          [] (auto& t, auto&) {
              // lengthInSamples(t) makes the single stretch cover the whole target, so the result
              // is the target delayed by 100 samples.
              return Edit::makeTakeFromStretches (t, { { 0, Edit::lengthInSamples (t), 100 } }, Edit::Join::merge, true,
                                                  rate, 441, 1000000);
          },
          2100 },
    };
    return list;
}

TEST_F (TakeFileEditingTest, StaleLongerTemporaryFileIsNotAppendedTo)
{
    for (auto& e : editors())
    {
        SCOPED_TRACE (e.name);
        const auto target = folder.getChildFile ("take_1.wav");
        const auto rec = folder.getChildFile ("rec_1.wav");
        const auto temp = folder.getChildFile (juce::String ("take_1") + e.suffix);
        fixture (target, { noise (2000, 3) });
        fixture (rec, { noise (600, 4) });
        // The scratch name is pre-filled with a much longer stereo file (50000 frames, two
        // channels). The result must still be mono with exactly the expected frame count, and the
        // same byte size as a fresh file of that length, so nothing of the stale file survives
        // inside it.
        fixture (temp, { noise (50000, 5), noise (50000, 6) });

        ASSERT_TRUE (e.run (target, rec));
        const auto result = TestKit::readWav (target);
        EXPECT_EQ (result.numChannels(), 1);
        EXPECT_EQ (result.numSamples(), e.resultLength);
        const auto reference = folder.getChildFile ("reference.wav");
        // A silent mono file of the same frame count gives the size a freshly written result must
        // have, since a WAV file's size depends on its header, channels and frame count, not on
        // the sample values.
        fixture (reference, { std::vector<float> ((size_t) e.resultLength) });
        EXPECT_EQ (target.getSize(), reference.getSize()) << "no leftover bytes";
        EXPECT_FALSE (temp.exists());
    }
}

TEST_F (TakeFileEditingTest, FolderInPlaceOfTemporaryFileFailsWithoutTouchingAnything)
{
    for (auto& e : editors())
    {
        SCOPED_TRACE (e.name);
        const auto target = folder.getChildFile ("take_1.wav");
        const auto rec = folder.getChildFile ("rec_1.wav");
        const auto blocker = folder.getChildFile (juce::String ("take_1") + e.suffix);
        fixture (target, { noise (2000, 3) });
        fixture (rec, { noise (600, 4) });
        // A folder sits at the scratch name; the editor must fail rather than remove it or write
        // around it.
        ASSERT_TRUE (blocker.createDirectory().wasOk());
        const auto targetBytes = bytesOf (target);
        const auto recBytes = bytesOf (rec);

        EXPECT_FALSE (e.run (target, rec));
        EXPECT_EQ (bytesOf (target), targetBytes);
        EXPECT_EQ (bytesOf (rec), recBytes);
        EXPECT_TRUE (blocker.isDirectory());
        // Three entries are expected: target, recording and the blocking folder; any extra entry
        // would be a leftover scratch file.
        EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 3);
        blocker.deleteRecursively();
    }
}

#if JUCE_LINUX || JUCE_BSD
// The disk fills while an editor writes its result (a file-size limit on this process stands in
// for it): the edit fails, the take and the recording are exactly as they were, and no scratch
// file is left. With room again the same edit goes through.
TEST_F (TakeFileEditingTest, ADiskThatFillsDuringTheRewriteFailsItAndTouchesNothing)
{
    for (auto& e : editors())
    {
        SCOPED_TRACE (e.name);
        const auto target = folder.getChildFile ("take_1.wav");
        const auto rec = folder.getChildFile ("rec_1.wav");
        fixture (target, { noise (20000, 3) });
        fixture (rec, { noise (600, 4) });
        // 20000 mono 24-bit frames need 60000 data bytes, far over the 16 KiB limit, so any
        // rewrite of the take must run into the limit.
        ASSERT_GT (target.getSize(), 60000);
        const auto targetBytes = bytesOf (target);
        const auto recBytes = bytesOf (rec);

        // The limit covers only the edit itself; it is lifted before the checks so that the second
        // run can write freely.
        diskLimit.emplace (16 * 1024);
        ASSERT_TRUE (diskLimit->ok);
        const bool edited = e.run (target, rec);
        diskLimit.reset();

        EXPECT_FALSE (edited);
        EXPECT_TRUE (bytesOf (target) == targetBytes) << "the take changed";
        EXPECT_TRUE (bytesOf (rec) == recBytes) << "the recording changed";
        // Only the take and the recording may remain.
        EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 2) << "a scratch file was left";

        // The same inputs succeed once there is room, which ties the earlier failure to the limit
        // rather than to the inputs.
        EXPECT_TRUE (e.run (target, rec));
    }
}
#endif

TEST_F (TakeFileEditingTest, UnreadableInputsFailCleanly)
{
    struct Setup
    {
        const char* name;
        std::function<void (const juce::File& target, const juce::File& rec)> make;
        bool affectsSingleFileEditors; // fades and padding read only the target
    };

    // Writes a valid mono noise file of n frames.
    const auto good = [this] (const juce::File& f, int n) { fixture (f, { noise (n, 7) }); };
    const std::vector<Setup> setups {
        { "missing recording", [&] (auto& t, auto&) { good (t, 2000); }, false },
        { "empty recording", [&] (auto& t, auto& r) { good (t, 2000); fixture (r, { std::vector<float>() }); }, false },
        { "recording not audio", [&] (auto& t, auto& r) { good (t, 2000); r.replaceWithText ("not a wave file"); }, false },
        { "target not audio", [&] (auto& t, auto& r) { t.replaceWithText ("RIFF garbage"); good (r, 600); }, true },
        { "target is a folder", [&] (auto& t, auto& r) { t.createDirectory(); good (r, 600); }, true },
        { "target missing", [&] (auto&, auto& r) { good (r, 600); }, true },
    };

    for (auto& s : setups)
    {
        for (auto& e : editors())
        {
            // Editors are classified by suffix, so "take from stretches" (suffix _pad.wav) counts
            // as a single-file editor and is skipped for setups that break only the recording.
            const bool twoInputs = std::string (e.suffix) == "_merge.wav" || std::string (e.suffix) == "_splice.wav";
            if (! twoInputs && ! s.affectsSingleFileEditors)
                continue;

            SCOPED_TRACE (std::string (s.name) + " / " + e.name);
            // A fresh folder for each pair, so leftovers from one run cannot change the entry
            // count or the inputs of the next.
            folder.deleteRecursively();
            ASSERT_TRUE (folder.createDirectory().wasOk());
            const auto target = folder.getChildFile ("take_1.wav");
            const auto rec = folder.getChildFile ("rec_1.wav");
            s.make (target, rec);
            const auto targetBytes = bytesOf (target);
            const auto recBytes = bytesOf (rec);
            // Counted after setup, because some setups create only one of the two files.
            const int entries = folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories);

            EXPECT_FALSE (e.run (target, rec));
            EXPECT_EQ (bytesOf (target), targetBytes);
            EXPECT_EQ (bytesOf (rec), recBytes);
            EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories), entries);
        }
    }
}

TEST_F (TakeFileEditingTest, RecordingNamedLikeTheTemporaryFileIsNotOverwritten)
{
    const auto target = folder.getChildFile ("take_1.wav");
    for (auto* suffix : { "_merge.wav", "_splice.wav" })
    {
        SCOPED_TRACE (suffix);
        // The recording takes exactly the scratch name the editor would use; the edit must fail
        // and leave both files byte for byte.
        const auto rec = folder.getChildFile (juce::String ("take_1") + suffix);
        fixture (target, { noise (2000, 3) });
        fixture (rec, { noise (600, 4) });
        const auto targetBytes = bytesOf (target);
        const auto recBytes = bytesOf (rec);

        const bool ok = juce::String (suffix) == "_merge.wav" ? Edit::mergeRecordingAtPosition (target, 100, rec, 441)
                                                              : Edit::splicePunchIntoTake (target, 100, rec, 441);
        EXPECT_FALSE (ok);
        EXPECT_EQ (bytesOf (target), targetBytes);
        EXPECT_EQ (bytesOf (rec), recBytes);
        rec.deleteFile();
    }
}

TEST_F (TakeFileEditingTest, EmptyFileGetsNoFades)
{
    const auto file = folder.getChildFile ("rec_1.wav");
    fixture (file, { std::vector<float>() });
    const auto before = bytesOf (file);
    // A file with no samples is refused rather than rewritten, and its bytes stay the same.
    EXPECT_FALSE (Edit::applyFadesToFile (file));
    EXPECT_EQ (bytesOf (file), before);
}
// Sets the size of a WAV file's data chunk to a value the file does not hold: a streaming
// placeholder or a file cut short.
void claimDataSize (const juce::File& f, uint32_t claimed)
{
    juce::MemoryBlock bytes;
    ASSERT_TRUE (f.loadFileAsData (bytes));
    const char* first = static_cast<const char*> (bytes.getData());
    // Only the first 256 bytes are searched, which is where these small fixtures keep the "data"
    // chunk id; the four bytes after the id are the chunk size.
    const char* last = first + std::min<size_t> (bytes.getSize(), 256);
    const char id[] = "data";
    const auto* found = std::search (first, last, id, id + 4);
    ASSERT_NE (found, last);
    const auto at = found - first;
    // Written little-endian, so 0x7ffffff0 becomes the bytes 0xf0, 0xff, 0xff, 0x7f. An ASSERT
    // failing here returns from this helper only, not from the calling test.
    for (int i = 0; i < 4; ++i)
        bytes[(size_t) (at + 4 + i)] = (char) (claimed >> (8 * i));
    ASSERT_TRUE (f.replaceWithData (bytes.getData(), bytes.getSize()));
}

TEST_F (TakeFileEditingTest, LengthsAreWhatTheFileHoldsNotWhatItsHeaderClaims)
{
    const auto takeFile = folder.getChildFile ("take_1.wav");
    const auto recFile = folder.getChildFile ("rec_1.wav");
    const auto take = fixture (takeFile, { noise (1000, 5) });
    fixture (recFile, { noise (200, 6) });

    // Both values claim far more than the 3000 data bytes present; the length must still come out
    // as the 1000 frames the file holds.
    for (const uint32_t claimed : { 0xffffffffu, 0x7ffffff0u })
    {
        SCOPED_TRACE (claimed);
        claimDataSize (takeFile, claimed);
        EXPECT_EQ (Edit::lengthInSamples (takeFile), 1000);
    }

    // The merge works on the 1000 frames that are there, not on gigabytes of silence.
    ASSERT_TRUE (Edit::mergeRecordingAtPosition (takeFile, 900, recFile, 0));
    const auto result = TestKit::readWav (takeFile);
    ASSERT_EQ (result.numSamples(), 1100);
    // Sample 899 lies before the merge point 900, and crossfade is 0, so it must equal the take
    // exactly.
    EXPECT_EQ (result.channels[0][899], take.channels[0][899]);
    // 1100 frames at 3 bytes each is 3300 bytes plus the header, which is under 4000; a result
    // sized from the claimed header would be vastly larger.
    EXPECT_LT (takeFile.getSize(), 4000);

    // The fader must also trust the file over its header: 200 frames in, 200 frames out.
    claimDataSize (recFile, 0x7ffffff0u);
    ASSERT_TRUE (Edit::applyFadesToFile (recFile));
    EXPECT_EQ (TestKit::readWav (recFile).numSamples(), 200);
}
} // namespace

// Several stretches of one recording worked in with one rewrite give what working them in one by
// one with the single-stretch editors gives (those go through 24-bit files between the steps, so
// the two agree to a few steps of 24-bit). Rows cover overlapping stretches, a stretch before the
// timeline's zero, a gap past the take's end and the splice's starts at and after the end.
TEST_F (TakeFileEditingTest, StretchesInOneRewriteMatchTheEditorsOneByOne)
{
    struct Row
    {
        const char* name;
        Edit::Join join;
        bool fadeEach;
        // When set, the recording itself becomes the take, so no separate take fixture is written.
        bool ownTake;
        std::vector<Edit::Placement> stretches;
    };
    // In MergeGapAndHeadCut, the first stretch starts 1000 samples before zero, so its head is
    // cut. Its second stretch lands at 23000, past the 20000-sample take, leaving a gap. In
    // Splice, the last stretch lands at 30000, past the take, so the one-by-one path merges it.
    const Row rows[] = {
        { "MergeFaded", Edit::Join::merge, true, false, { { 0, 3000, 1000 }, { 3000, 2000, 9000 }, { 5000, 4000, 2500 } } },
        { "MergeGapAndHeadCut", Edit::Join::merge, true, false, { { 0, 3000, -1000 }, { 3000, 2000, 23000 } } },
        { "Splice", Edit::Join::splice, false, false, { { 0, 3000, 0 }, { 3000, 2000, 19000 }, { 5000, 4000, 30000 } } },
        { "OwnTakeFromAPass", Edit::Join::merge, true, true, { { 0, 3000, 5000 }, { 3000, 2000, 4000 }, { 5000, 4000, 100 } } },
        { "OwnTakeFromAPunch", Edit::Join::splice, false, true, { { 0, 3000, 5000 }, { 3000, 2000, 4000 }, { 5000, 4000, 9000 } } },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        const auto takeFile = folder.getChildFile (juce::String (row.name) + "_take.wav");
        const auto recFile = folder.getChildFile (juce::String (row.name) + "_rec.wav");
        const auto stepTake = folder.getChildFile (juce::String (row.name) + "_steps.wav");
        fixture (recFile, { noise (9000, 2) });
        if (! row.ownTake)
        {
            fixture (takeFile, { noise (20000, 3), noise (20000, 4) });
            ASSERT_TRUE (takeFile.copyFileTo (stepTake));
        }

        // One by one: each stretch cut out into a file of its own (what lands before 0 dropped).
        const auto recorded = TestKit::readWav (recFile).channels[0];
        // Marks the first stretch, which for an own take builds the starting file instead of being
        // worked in.
        bool first = true;
        for (size_t k = 0; k < row.stretches.size(); ++k)
        {
            auto stretch = row.stretches[k];
            // The part before the timeline's zero is cut. Position -1000 gives drop 1000, so the
            // piece is recorded[1000..3000) placed at 0.
            const auto drop = std::max<int64_t> (0, -stretch.position);
            stretch.position += drop;
            const auto piece = folder.getChildFile ("piece" + juce::String ((int) k) + ".wav");
            ASSERT_TRUE (TestKit::writeWav (piece,
                                            { std::vector<float> (recorded.begin() + stretch.fileStart + drop,
                                                                  recorded.begin() + stretch.fileStart + stretch.length) },
                                            rate));
            // For an own take, the first piece is always faded, whatever fadeEach says. It is then
            // padded out to its position and becomes the take that later pieces are worked into.
            if (row.ownTake && first)
            {
                ASSERT_TRUE (Edit::applyFadesToFile (piece));
                ASSERT_TRUE (Edit::prependSilenceToFile (piece, stretch.position, rate));
                ASSERT_TRUE (piece.moveFileTo (stepTake));
            }
            else
            {
                if (row.fadeEach)
                {
                    ASSERT_TRUE (Edit::applyFadesToFile (piece));
                }
                // The reference splices only when the stretch starts inside the current take; a
                // start at or past its end is merged instead.
                const bool splice = row.join == Edit::Join::splice && stretch.position < Edit::lengthInSamples (stepTake);
                ASSERT_TRUE (splice ? Edit::splicePunchIntoTake (stepTake, stretch.position, piece, 441)
                                    : Edit::mergeRecordingAtPosition (stepTake, stretch.position, piece, 441));
                piece.deleteFile();
            }
            first = false;
        }

        // In one rewrite.
        const auto target = row.ownTake ? recFile : takeFile;
        // Both one-rewrite editors are given a reach limit of 100000, which every row stays
        // within.
        ASSERT_TRUE (row.ownTake ? Edit::makeTakeFromStretches (recFile, row.stretches, row.join, row.fadeEach, rate, 441, 100000)
                                 : Edit::workStretchesIntoTake (takeFile, recFile, row.stretches, row.join, row.fadeEach, 441, 100000));

        const auto expected = TestKit::readWav (stepTake);
        const auto got = TestKit::readWav (target);
        ASSERT_EQ (got.numChannels(), expected.numChannels());
        ASSERT_EQ (got.numSamples(), expected.numSamples());
        // A tolerance of four 24-bit steps covers the rounding in the 24-bit files written between
        // the one-by-one steps.
        for (int ch = 0; ch < got.numChannels(); ++ch)
            for (int64_t i = 0; i < got.numSamples(); ++i)
                ASSERT_NEAR (got.channels[(size_t) ch][(size_t) i], expected.channels[(size_t) ch][(size_t) i],
                             4.0f * TestKit::step24)
                    << "channel " << ch << " sample " << i;
    }
}

// A stretch that would end beyond the furthest place the caller allows is refused before anything
// is allocated or written: both files stay as they were.
TEST_F (TakeFileEditingTest, StretchesReachingTooFarAreRefused)
{
    const auto takeFile = folder.getChildFile ("take.wav");
    const auto recFile = folder.getChildFile ("rec.wav");
    fixture (takeFile, { noise (2000, 5) });
    fixture (recFile, { noise (1000, 6) });
    const auto takeBytes = bytesOf (takeFile), recBytes = bytesOf (recFile);

    // The second stretch is placed at 100000000, far past the 50000 limit; both join kinds and
    // both editors must refuse it.
    const std::vector<Edit::Placement> far { { 0, 500, 0 }, { 500, 500, 100000000 } };
    for (const auto join : { Edit::Join::merge, Edit::Join::splice })
    {
        EXPECT_FALSE (Edit::workStretchesIntoTake (takeFile, recFile, far, join, true, 441, 50000));
        EXPECT_FALSE (Edit::makeTakeFromStretches (recFile, far, join, true, rate, 441, 50000));
    }
    // A stretch outside the recording, too.
    EXPECT_FALSE (Edit::workStretchesIntoTake (takeFile, recFile, { { 800, 500, 0 } }, Edit::Join::merge, true, 441, 50000));

    EXPECT_TRUE (bytesOf (takeFile) == takeBytes);
    EXPECT_TRUE (bytesOf (recFile) == recBytes);
    // findFiles without recursion counts files only, so 2 means no scratch file was created.
    EXPECT_EQ (folder.findChildFiles (juce::File::findFiles, false).size(), 2);
}
