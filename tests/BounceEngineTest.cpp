/*
 * Tests a renderer that turns the engine's tracks into a stereo mix, one stem file per track, or a
 * printed echo take, and checks the WAV files it writes against values worked out from the takes.
 * The fixture wraps the test engine in a BounceEngine with bleed off and a fixed master-bus seed.
 * Each job is started with a completion callback that writes into an Outcome. That callback comes
 * back through the message loop, so the helpers pump messages until it has been called. Later
 * tests cover refused starts, completions that are dropped, and a renderer destroyed while a job
 * runs.
 */
#include "EngineTestKit.h"
#include "engine/BounceEngine.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <set>

#if JUCE_LINUX || JUCE_BSD
 #include <sys/resource.h>
 #include <unistd.h>
#endif

namespace
{
using Corvane::BounceEngine;
using TestKit::step24;

// What one job's completion reported. `calls` is kept as a count, not a flag, so tests can check
// that a job reported exactly once, or never.
struct Outcome
{
    int calls = 0;
    bool ok = false;
    juce::File file;
};

// Runs every message posted so far: a marker posted now is delivered after them.
void pumpPending()
{
    bool marker = false;
    juce::MessageManager::callAsync ([&marker] { marker = true; });
    TestKit::pumpUntil ([&marker] { return marker; });
}

// A take of `length` equal samples. A length of 0 gives an empty vector.
std::vector<float> constant (int length, float value)
{
    return std::vector<float> ((size_t) length, value);
}

float maxDifference (const std::vector<float>& a, const std::vector<float>& b)
{
    // When the lengths differ, the result starts at 1e9, so any change in length counts as a large
    // difference even where the shared samples agree. For example, sizes 4000 and 3999 give at
    // least 1e9.
    float d = a.size() == b.size() ? 0.0f : 1.0e9f;
    for (size_t i = 0; i < std::min (a.size(), b.size()); ++i)
        d = std::max (d, std::abs (a[i] - b[i]));
    return d;
}

class BounceEngineTest : public TestKit::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        // With bleed off, each track's signal is its own take alone. Only the bleed test turns it
        // back on.
        engine->bleedEnabled = false;
        // The renderer holds the engine, so TearDown destroys it before the engine goes away.
        bouncer = std::make_unique<BounceEngine> (*engine);
        // A fixed seed makes master-bus renders repeatable sample for sample, which the
        // master-fader test relies on when it expects a difference of exactly 0.
        bouncer->setMasterBusSeed (1234);
    }

    void TearDown() override
    {
        bouncer.reset();
        EngineTest::TearDown();
    }

    // The callback captures the Outcome by reference. Each call bumps the count and overwrites the
    // flag and file with the latest report.
    BounceEngine::Completion recordInto (Outcome& o)
    {
        return [&o] (bool ok, const juce::File& f)
        {
            ++o.calls;
            o.ok = ok;
            o.file = f;
        };
    }

    // The output goes in the test's home folder at the engine's rate. For a stems job the same
    // `outputFile` names the folder the stems go into.
    BounceEngine::BounceSpec mixOf (std::vector<int> tracks, const juce::String& name = "mix.wav")
    {
        BounceEngine::BounceSpec s;
        s.trackIndices = std::move (tracks);
        s.outputFile = home.getChildFile (name);
        s.sampleRate = engine->sampleRate;
        return s;
    }

    // Uses EXPECT rather than ASSERT so the helper can still return; a refused start then shows as
    // a failed pump and an Outcome with 0 calls.
    Outcome bounce (BounceEngine::BounceSpec s)
    {
        Outcome o;
        EXPECT_TRUE (bouncer->startBounce (std::move (s), recordInto (o)));
        EXPECT_TRUE (TestKit::pumpUntil ([&o] { return o.calls > 0; }));
        return o;
    }

    Outcome print()
    {
        Outcome o;
        EXPECT_TRUE (bouncer->startPrintSpaceEcho (recordInto (o)));
        EXPECT_TRUE (TestKit::pumpUntil ([&o] { return o.calls > 0; }));
        return o;
    }

    // The samples of a take as the engine reads them back (24-bit quantised).
    std::vector<float> takeSamples (const juce::File& file) { return TestKit::readWav (file).channels.at (0); }

    std::unique_ptr<BounceEngine> bouncer;
};

//==============================================================================
TEST_F (BounceEngineTest, MixIsStereoOfTheLongestTakeWithAFadeInAndAHardClip)
{
    // Expected values are built from the take as read back, so quantisation cancels out and only
    // one 24-bit step of tolerance is needed.
    const auto a = takeSamples (giveTake (0, constant (3000, 0.25f)));
    const auto b = takeSamples (giveTake (1, TestKit::ramp (5000, -0.5f, 0.5f)));
    // A gain of 4 turns the ±0.5 ramp into ±2, so the sum clips at both rails for hundreds of
    // samples.
    engine->tracks[1]->gain = 4.0f;

    auto s = mixOf ({ 0, 1 });
    s.includeTrackFx = false;
    s.includeMasterBus = false;
    s.suppressTrackWow = true;
    const auto o = bounce (s);
    ASSERT_TRUE (o.ok);
    EXPECT_EQ (o.file, s.outputFile);
    EXPECT_FLOAT_EQ (bouncer->progress.load(), 1.0f);
    // The renderer's wow suppression applies only during the job: both track flags are back to
    // false afterwards.
    EXPECT_FALSE (engine->tracks[0]->suppressWow.load());
    EXPECT_FALSE (engine->tracks[1]->suppressWow.load());

    const auto out = TestKit::readWav (s.outputFile);
    ASSERT_EQ (out.numChannels(), 2);
    EXPECT_EQ (out.bitsPerSample, 24);
    EXPECT_EQ (out.sampleRate, engine->sampleRate);
    // The mix is as long as the longest take (5000 samples). Track 0 adds 0 past its 3000th
    // sample.
    ASSERT_EQ (out.numSamples(), 5000);

    int clippedHigh = 0, clippedLow = 0;
    for (int i = 0; i < 5000; ++i)
    {
        const float sum = (i < 3000 ? a[(size_t) i] : 0.0f) + 4.0f * b[(size_t) i];
        // A 64-sample linear fade-in, applied before the hard clip. For example, sample 32 is
        // scaled by 0.5, and sample 0 is exactly 0.
        const float expected = juce::jlimit (-1.0f, 1.0f, sum * (i < 64 ? (float) i / 64.0f : 1.0f));
        for (int ch = 0; ch < 2; ++ch)
            ASSERT_NEAR (out.channels[(size_t) ch][(size_t) i], expected, step24) << "sample " << i;
        clippedLow += out.channels[0][(size_t) i] == -1.0f;
        // Negative full scale is exactly -1 in 24-bit PCM, but the highest positive code lies one
        // step below 1, so the high rail is counted with that tolerance.
        clippedHigh += out.channels[0][(size_t) i] >= 1.0f - step24;
    }
    EXPECT_EQ (out.channels[0][0], 0.0f);
    EXPECT_GT (clippedLow, 100);
    EXPECT_GT (clippedHigh, 100);
}

TEST_F (BounceEngineTest, OneTrackMixIsTakeTimesFaderAndBalanceWithoutTrimOrBus)
{
    const auto x = takeSamples (giveTake (0, TestKit::sine (2000, 441.0, engine->sampleRate, 0.8f)));
    // The expected values below leave out both masterTrim and masterGain, so with this spec
    // neither reaches the render.
    engine->masterTrim = 0.25f;
    engine->masterGain = 0.5f;

    for (const float pan : { -0.6f, 0.0f, 0.4f })
    {
        SCOPED_TRACE (pan);
        engine->tracks[0]->gain = 0.7f;
        engine->tracks[0]->pan = pan;
        auto s = mixOf ({ 0 });
        s.includeTrackFx = false;
        ASSERT_TRUE (bounce (s).ok);

        const auto out = TestKit::readWav (s.outputFile);
        ASSERT_EQ (out.numSamples(), 2000);
        // The balance law keeps the near side at full fader gain and scales the far side by 1 -
        // |pan|. With pan -0.6 that gives gl = 0.7 and gr = 0.28; with pan 0.4 it gives gl = 0.42
        // and gr = 0.7.
        const float gl = 0.7f * (pan <= 0.0f ? 1.0f : 1.0f - pan);
        const float gr = 0.7f * (pan >= 0.0f ? 1.0f : 1.0f + pan);
        for (int i = 0; i < 2000; ++i)
        {
            const float fade = i < 64 ? (float) i / 64.0f : 1.0f;
            ASSERT_NEAR (out.channels[0][(size_t) i], x[(size_t) i] * gl * fade, step24) << i;
            ASSERT_NEAR (out.channels[1][(size_t) i], x[(size_t) i] * gr * fade, step24) << i;
        }
    }
}

TEST_F (BounceEngineTest, OtherBitDepthsHoldTheSameMix)
{
    const auto x = takeSamples (giveTake (0, TestKit::ramp (1000, -0.9f, 0.9f)));

    for (const int bits : { 16, 32 })
    {
        SCOPED_TRACE (bits);
        auto s = mixOf ({ 0 });
        s.includeTrackFx = false;
        s.bitDepth = bits;
        ASSERT_TRUE (bounce (s).ok);

        const auto out = TestKit::readWav (s.outputFile);
        EXPECT_EQ (out.bitsPerSample, bits);
        ASSERT_EQ (out.numSamples(), 1000);
        // The 16-bit tolerance is one LSB of that format. At 32 bits the file holds the 24-bit
        // take almost exactly, hence 1e-7.
        const float step = bits == 16 ? 1.0f / 32768.0f : 1.0e-7f;
        // Starts at 64 to skip the fade-in, so the take is compared unscaled.
        for (int i = 64; i < 1000; ++i)
            ASSERT_NEAR (out.channels[1][(size_t) i], x[(size_t) i], step) << i;
    }
}

TEST_F (BounceEngineTest, MasterFaderNeverChangesARenderWhileTrimAndBusDo)
{
    giveTake (0, TestKit::sine (4000, 220.0, engine->sampleRate, 0.4f));
    giveTake (1, TestKit::sine (3000, 330.0, engine->sampleRate, 0.4f));

    auto render = [this] (float masterGain, float trim, bool bus, const juce::String& name)
    {
        engine->masterGain = masterGain;
        engine->masterTrim = trim;
        auto s = mixOf ({ 0, 1 }, name);
        s.includeMasterBus = bus;
        EXPECT_TRUE (bounce (s).ok);
        return TestKit::readWav (s.outputFile).channels.at (0);
    };

    const auto reference = render (1.0f, 1.0f, true, "a.wav");
    ASSERT_EQ (reference.size(), 4000u);
    // The master fader alone leaves the render identical down to the last bit. Trim and the bus,
    // below, each change it by more than 1e-3.
    EXPECT_EQ (maxDifference (reference, render (0.1f, 1.0f, true, "b.wav")), 0.0f);
    EXPECT_GT (maxDifference (reference, render (1.0f, 0.5f, true, "c.wav")), 1.0e-3f);
    EXPECT_GT (maxDifference (reference, render (1.0f, 1.0f, false, "d.wav")), 1.0e-3f);
}

TEST_F (BounceEngineTest, BleedRunsBetweenNeighboursOfTheListIncludingTheEchoSendTrack)
{
    giveTake (0, constant (1000, 0.2f));
    giveTake (2, constant (1000, 0.3f));
    giveTake (4, constant (1000, 0.05f));
    engine->bleedEnabled = true;
    engine->bleedAmount = 0.1f;

    // In list order, in place: b0 = 0.2 + 0.1 x 0.3 = 0.23; b2 = 0.3 + 0.1 x b0 + 0.1 x 0.05 = 0.328;
    // b4 = 0.05 + 0.1 x b2 = 0.0828. Tracks 0 and 4 never bleed into each other directly.
    struct Row
    {
        int echoSend;
        float expected;
    };
    // With track 2 as the echo-send track and a silent return, its 0.328 drops out of the sum. It
    // still bleeds into its neighbours, so 0.23 and 0.0828 are unchanged.
    for (const auto row : { Row { -1, 0.23f + 0.328f + 0.0828f }, Row { 2, 0.23f + 0.0828f } })
    {
        SCOPED_TRACE (row.echoSend);
        if (row.echoSend >= 0)
        {
            ASSERT_TRUE (engine->setEchoSendTrack (row.echoSend, true));
            engine->tracks[(size_t) row.echoSend]->echoVol = 0.0f; // a silent return
        }
        auto s = mixOf ({ 0, 2, 4 });
        s.includeTrackFx = false;
        s.includeMasterBus = false;
        ASSERT_TRUE (bounce (s).ok);

        const auto out = TestKit::readWav (s.outputFile);
        ASSERT_EQ (out.numSamples(), 1000);
        // Three quantised tracks are summed, so up to four steps of tolerance are allowed. Samples
        // 500 and 999 lie clear of the fade-in.
        EXPECT_NEAR (out.channels[0][500], row.expected, 4.0f * step24);
        EXPECT_NEAR (out.channels[1][999], row.expected, 4.0f * step24);
    }
}

TEST_F (BounceEngineTest, StemsGetOneSafeFileEachWithTheTakeLength)
{
    // The names cover a duplicate, an empty name, a name that collides with a fallback, a blank
    // name, and characters not allowed in a file name.
    const std::vector<juce::String> names { "LEAD VOX", "LEAD VOX", "", "track_3", "   ", " a/b:c? " };
    for (int i = 0; i < (int) names.size(); ++i)
    {
        // Track i's take has 300 + 100i samples at level 0.1(i + 1). Track 1, for example, has 400
        // samples at 0.2.
        giveTake (i, constant (300 + 100 * i, 0.1f * (float) (i + 1)));
        engine->tracks[(size_t) i]->name = names[(size_t) i];
    }
    engine->tracks[1]->muted = true;
    engine->tracks[1]->gain = 0.5f;

    // Empty or blank names fall back to track_<index+1>. A repeated name gets _2 in list order,
    // which is why "track_3" at index 3 becomes track_3_2. " a/b:c? " is trimmed and each of / : ?
    // becomes _.
    const std::vector<juce::String> expected { "LEAD_VOX.wav", "LEAD_VOX_2.wav", "track_3.wav",
                                               "track_3_2.wav", "track_5.wav", "a_b_c_.wav" };

    for (const bool withFx : { false, true })
    {
        SCOPED_TRACE (withFx);
        // For stems, the output names a folder. Its name differs per pass so each pass's files are
        // counted apart.
        auto s = mixOf ({ 0, 1, 2, 3, 4, 5 }, withFx ? "stems-fx" : "stems");
        s.stems = true;
        s.includeTrackFx = withFx;
        const auto o = bounce (s);
        ASSERT_TRUE (o.ok);
        EXPECT_EQ (o.file, s.outputFile);

        std::set<juce::String> found;
        for (const auto& f : s.outputFile.findChildFiles (juce::File::findFiles, false))
            found.insert (f.getFileName());
        ASSERT_EQ (found, std::set<juce::String> (expected.begin(), expected.end()));

        for (int i = 0; i < (int) expected.size(); ++i)
            EXPECT_EQ (TestKit::readWav (s.outputFile.getChildFile (expected[(size_t) i])).numSamples(), 300 + 100 * i);

        // The muted track: raw, its take at fader gain; through the chain, full length and silent.
        const auto muted = TestKit::readWav (s.outputFile.getChildFile ("LEAD_VOX_2.wav"));
        // Without the chain, mute is ignored and the stem is take times fader: 0.2 x 0.5 = 0.1.
        // With the chain the stem is silent.
        EXPECT_NEAR (muted.channels[0][200], withFx ? 0.0f : 0.1f, step24);
        EXPECT_NEAR (TestKit::peak (muted.channels[1].data(), 400), withFx ? 0.0f : 0.1f, step24);
    }
}

// A stem named after a track called "~" is a file of the stems folder: the framework would read
// the name as a home folder and write the stem elsewhere (here the working folder, made a scratch
// folder of the test's own for the render).
TEST_F (BounceEngineTest, StemsOfTracksNamedWithATildeStayInTheirFolder)
{
    giveTake (0, constant (300, 0.1f));
    giveTake (1, constant (400, 0.2f));
    engine->tracks[0]->name = "~";
    engine->tracks[1]->name = "~root";

    // The working folder is moved into a scratch folder, so any stem written relative to it shows
    // up there at the emptiness check below.
    const auto scratch = home.getChildFile ("cwd");
    ASSERT_TRUE (scratch.createDirectory().wasOk());
    const auto previous = juce::File::getCurrentWorkingDirectory();
    ASSERT_TRUE (scratch.setAsCurrentWorkingDirectory());

    auto s = mixOf ({ 0, 1 }, "stems");
    s.stems = true;
    const auto o = bounce (s);
    // Restored before any check, so a failure cannot leave the process in the scratch folder.
    previous.setAsCurrentWorkingDirectory();

    EXPECT_TRUE (o.ok);
    std::set<juce::String> found;
    for (const auto& f : s.outputFile.findChildFiles (juce::File::findFiles, false))
        found.insert (f.getFileName());
    EXPECT_EQ (found, (std::set<juce::String> { "~.wav", "~root.wav" }));
    // The path is joined as plain text, so the check looks at the literal "~root.wav" inside the
    // stems folder.
    EXPECT_EQ (TestKit::readWav (juce::File (s.outputFile.getFullPathName() + "/~root.wav")).numSamples(), 400);
    EXPECT_TRUE (scratch.findChildFiles (juce::File::findFilesAndDirectories, true).isEmpty());
    EXPECT_FALSE (home.getChildFile (".wav").exists());
}

TEST_F (BounceEngineTest, RenderingOverALongerFileLeavesExactlyTheNewRender)
{
    auto s = mixOf ({ 0 });
    // An older and larger file at the output path: 20000 stereo frames.
    ASSERT_TRUE (TestKit::writeWav (s.outputFile, { constant (20000, 0.5f), constant (20000, 0.5f) }, 44100.0));
    const auto oldSize = s.outputFile.getSize();

    giveTake (0, constant (1000, 0.1f));
    ASSERT_TRUE (bounce (s).ok);

    const auto out = TestKit::readWav (s.outputFile);
    EXPECT_EQ (out.numSamples(), 1000);
    // 1000 frames x 2 channels x 3 bytes is 6000 bytes, plus at most 1024 bytes of header. An
    // overwrite that kept the old tail would fail this check.
    EXPECT_LT (s.outputFile.getSize(), 1000 * 6 + 1024);
    EXPECT_LT (s.outputFile.getSize(), oldSize);
}

TEST_F (BounceEngineTest, JobsWithNothingToRenderFailAndWriteNothing)
{
    // An empty take, and below, a take whose file is deleted after it was given.
    giveTake (2, {}); // an empty take
    giveTake (3, constant (100, 0.1f));
    engine->tracks[3]->takes[0]->file.deleteFile(); // a take whose file has gone

    // Three lists: no tracks at all; indices where track 0 has no take here; and the two unusable
    // takes above.
    for (const auto& tracks : { std::vector<int> {}, std::vector<int> { 0, 9, -1 }, std::vector<int> { 2, 3 } })
    {
        auto s = mixOf (tracks);
        const auto o = bounce (s);
        EXPECT_FALSE (o.ok);
        // A failing job still reports the file its spec named.
        EXPECT_EQ (o.file, s.outputFile);
        EXPECT_FALSE (s.outputFile.exists());
    }
}

TEST_F (BounceEngineTest, SourceTakesGoOnlyAfterASuccessfulRender)
{
    for (const bool outputBlocked : { true, false })
    {
        SCOPED_TRACE (outputBlocked);
        const juce::String tag = outputBlocked ? "a" : "b";
        // The take names differ per pass, so the second pass does not meet the first pass's files.
        const auto take0 = giveTake (0, constant (500, 0.1f), "src0" + tag);
        const auto take1 = giveTake (1, constant (500, 0.1f), "src1" + tag);
        auto s = mixOf ({ 0, 1 }, outputBlocked ? "blocked.wav" : "merged.wav");
        if (outputBlocked)
        {
            // A folder at the output path makes the write fail.
            ASSERT_TRUE (s.outputFile.createDirectory().wasOk()); // a folder where the file should go
        }
        s.deleteSourceTakes = true;

        const auto o = bounce (s);
        EXPECT_EQ (o.ok, ! outputBlocked);
        EXPECT_EQ (s.outputFile.isDirectory(), outputBlocked);
        // The takes are deleted and the active takes cleared only when the render succeeded.
        EXPECT_EQ (take0.existsAsFile(), outputBlocked);
        EXPECT_EQ (take1.existsAsFile(), outputBlocked);
        EXPECT_EQ (engine->tracks[0]->activeTake.load() >= 0, outputBlocked);
        EXPECT_EQ (engine->tracks[1]->activeTake.load() >= 0, outputBlocked);
    }
}

// A take is the same file however its path reaches it (the take's own path, a symbolic link, a
// hard link), for a mix and for a stem alike: the job fails, says so, and writes nothing.
TEST_F (BounceEngineTest, ARenderNeverWritesOverATake)
{
    const auto take0 = giveTake (0, constant (500, 0.1f));
    const auto take1 = giveTake (1, constant (800, 0.2f));
    engine->tracks[1]->name = "Vocals";

    const auto symbolic = home.getChildFile ("symbolic.wav");
    ASSERT_TRUE (take1.createSymbolicLink (symbolic, false));
    const auto hard = home.getChildFile ("hard.wav");
    // POSIX link makes a second name for the same file, so the check cannot rest on comparing
    // paths.
    ASSERT_EQ (::link (take1.getFullPathName().toRawUTF8(), hard.getFullPathName().toRawUTF8()), 0);
    const auto stemsFolder = home.getChildFile ("stems");
    ASSERT_TRUE (stemsFolder.createDirectory().wasOk());
    // A hard link to the take placed where the Vocals stem would be written.
    ASSERT_EQ (::link (take1.getFullPathName().toRawUTF8(),
                       stemsFolder.getChildFile ("Vocals.wav").getFullPathName().toRawUTF8()), 0);

    struct Case
    {
        juce::File output;
        bool stems;
        juce::String reason;
    };
    // Each failure reason names the file name of the path that reached the take.
    const Case cases[] = {
        { take1, false, take1.getFileName() + ": it is a take of the open project" },
        { symbolic, false, "symbolic.wav: it is a take of the open project" },
        { hard, false, "hard.wav: it is a take of the open project" },
        { stemsFolder, true, "Vocals.wav: it is a take of the open project" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.output.getFullPathName());
        auto s = mixOf ({ 0, 1 });
        s.outputFile = c.output;
        s.stems = c.stems;
        s.deleteSourceTakes = true;

        EXPECT_FALSE (bounce (s).ok);
        EXPECT_EQ (bouncer->getFailureReason(), c.reason);
        // Even with deleteSourceTakes set, both takes keep their lengths and track 1 keeps slot 0
        // active.
        EXPECT_EQ (TestKit::readWav (take0).numSamples(), 500);
        EXPECT_EQ (TestKit::readWav (take1).numSamples(), 800);
        EXPECT_EQ (engine->tracks[1]->activeTake.load(), 0);
        // No stem for the other track is written either: the whole job stops at the clash.
        EXPECT_FALSE (stemsFolder.getChildFile ("track_1.wav").exists());
    }
}

#if JUCE_LINUX || JUCE_BSD
// A full disk, made by a file-size limit on this process: the writes past it fail.
TEST_F (BounceEngineTest, AWriteErrorFailsTheRenderAndKeepsTheSources)
{
    const auto take0 = giveTake (0, constant (20000, 0.1f), "src0");
    const auto take1 = giveTake (1, constant (20000, 0.1f), "src1");

    for (const bool stems : { false, true })
    {
        SCOPED_TRACE (stems);
        auto s = mixOf ({ 0, 1 }, stems ? "stems" : "mix.wav");
        s.stems = stems;
        s.deleteSourceTakes = true;

        rlimit old {};
        ASSERT_EQ (getrlimit (RLIMIT_FSIZE, &old), 0);
        // With SIGXFSZ ignored, a write past the size limit returns an error instead of ending the
        // process.
        auto* oldHandler = std::signal (SIGXFSZ, SIG_IGN);
        rlimit small = old;
        small.rlim_cur = 64 * 1024; // a stereo 24-bit render of 20000 frames needs 120 kB
        ASSERT_EQ (setrlimit (RLIMIT_FSIZE, &small), 0);

        Outcome o;
        // The start is not wrapped in ASSERT, so the file-size limit and the signal handler are
        // restored below before any assertion can return early.
        const bool started = bouncer->startBounce (s, recordInto (o));
        TestKit::pumpUntil ([&o] { return o.calls > 0; });

        setrlimit (RLIMIT_FSIZE, &old);
        std::signal (SIGXFSZ, oldHandler);

        ASSERT_TRUE (started);
        // A failed write still gives exactly one completion.
        ASSERT_EQ (o.calls, 1);
        EXPECT_FALSE (o.ok);
        EXPECT_TRUE (take0.existsAsFile());
        EXPECT_TRUE (take1.existsAsFile());
        EXPECT_EQ (engine->tracks[0]->activeTake.load(), 0);
        // Nothing that looks like a finished render stays behind.
        EXPECT_TRUE (stems ? s.outputFile.findChildFiles (juce::File::findFiles, false).isEmpty()
                           : ! s.outputFile.exists());
    }
}
#endif

//==============================================================================
TEST_F (BounceEngineTest, EchoPrintIsTheLongestSendingTakePlusFiveSecondsAndBecomesTheActiveTake)
{
    // A new project provides the takes folder that the print is written into.
    ASSERT_TRUE (engine->newProject ("printing"));
    giveTake (0, TestKit::sine (1000, 500.0, engine->sampleRate, 0.5f));
    giveTake (1, TestKit::sine (3000, 700.0, engine->sampleRate, 0.5f));
    giveTake (2, constant (9000, 0.5f)); // not sending: does not set the length
    engine->tracks[0]->echoSendLevel = 0.5f;
    engine->tracks[1]->echoSendLevel = 0.3f;
    ASSERT_TRUE (engine->setEchoSendTrack (3, true));

    const auto o = print();
    ASSERT_TRUE (o.ok);
    EXPECT_FLOAT_EQ (bouncer->progress.load(), 1.0f);
    EXPECT_TRUE (o.file.isAChildOf (engine->project.takesDir (3)));

    const auto out = TestKit::readWav (o.file);
    ASSERT_EQ (out.numChannels(), 2);
    // The length is the longest sending take (3000, since track 2 does not send) plus five seconds
    // of tail.
    EXPECT_EQ (out.numSamples(), 3000 + (int) (engine->sampleRate * 5.0));
    EXPECT_EQ (out.channels[0][0], 0.0f);
    EXPECT_GT (TestKit::peak (out.channels[0].data(), (int) out.numSamples()), 0.01f);

    auto& t = *engine->tracks[3];
    ASSERT_GE (t.activeTake.load(), 0);
    // The print becomes track 3's active take, and the echo-send assignment is cleared.
    EXPECT_EQ (t.takes[(size_t) t.activeTake.load()]->file, o.file);
    EXPECT_EQ (engine->echoSendTrack.load(), -1);
    EXPECT_FALSE (t.isEchoSend.load());
}

TEST_F (BounceEngineTest, EchoPrintWithoutAFreeSlotFailsKeepsTheFileAndTheAssignment)
{
    ASSERT_TRUE (engine->newProject ("full"));
    giveTake (0, constant (500, 0.5f));
    engine->tracks[0]->echoSendLevel = 0.5f;
    // Three takes on track 3 leave it no free slot for the print.
    for (int i = 0; i < 3; ++i)
        giveTake (3, constant (100, 0.1f), "t3_" + juce::String (i));
    ASSERT_TRUE (engine->setEchoSendTrack (3, true));
    const auto takesBefore = engine->tracks[3]->takes[2]->file;

    const auto o = print();
    EXPECT_FALSE (o.ok);
    // The print is still written and kept even though adding it as a take failed. Track 3 stays
    // the send, and slot 2 still holds its old file.
    EXPECT_TRUE (o.file.existsAsFile());
    EXPECT_EQ (TestKit::readWav (o.file).numSamples(), 500 + (int) (engine->sampleRate * 5.0));
    EXPECT_EQ (engine->echoSendTrack.load(), 3);
    EXPECT_TRUE (engine->tracks[3]->isEchoSend.load());
    EXPECT_EQ (engine->tracks[3]->takes[2]->file, takesBefore);
}

TEST_F (BounceEngineTest, EchoPrintWithNothingSendingFailsAndWritesNothing)
{
    ASSERT_TRUE (engine->newProject ("silent"));
    giveTake (0, constant (500, 0.5f)); // send level 0
    ASSERT_TRUE (engine->setEchoSendTrack (3, true));

    const auto o = print();
    EXPECT_FALSE (o.ok);
    // With nothing sending, the job fails before choosing a file, so the reported file is the
    // default File.
    EXPECT_EQ (o.file, juce::File());
    EXPECT_TRUE (engine->project.takesDir (3).findChildFiles (juce::File::findFiles, false).isEmpty());
    EXPECT_EQ (engine->echoSendTrack.load(), 3);

    ASSERT_TRUE (engine->setEchoSendTrack (3, false));
    // Without an echo-send track the start itself is refused, so the empty completion is never
    // called.
    EXPECT_FALSE (bouncer->startPrintSpaceEcho ({})); // no echo-send track
}

//==============================================================================
TEST_F (BounceEngineTest, StartsAreRefusedWhileAJobRuns)
{
    giveTake (0, constant (1000, 0.1f));
    // With an echo-send track assigned, the print start below is refused only because a job is
    // running.
    ASSERT_TRUE (engine->setEchoSendTrack (5, true));
    auto first = mixOf ({ 0 }, "first.wav");

    Outcome o;
    {
        // The job waits for the track's reader lock while it prepares the track.
        const juce::SpinLock::ScopedLockType hold (engine->tracks[0]->readerLock);
        // Holding the lock keeps the first job running while the refusals are checked.
        ASSERT_TRUE (bouncer->startBounce (first, recordInto (o)));

        Outcome refused;
        EXPECT_FALSE (bouncer->startBounce (mixOf ({ 0 }, "second.wav"), recordInto (refused)));
        EXPECT_FALSE (bouncer->startPrintSpaceEcho (recordInto (refused)));
        EXPECT_TRUE (bouncer->isBusy());
        // A refused start leaves the running job's spec untouched.
        EXPECT_EQ (bouncer->spec.outputFile, first.outputFile);
    }

    ASSERT_TRUE (TestKit::pumpUntil ([&o] { return o.calls > 0; }));
    EXPECT_TRUE (o.ok);
    EXPECT_EQ (o.file, first.outputFile);
    EXPECT_FALSE (home.getChildFile ("second.wav").exists());
}

TEST_F (BounceEngineTest, EachJobReportsToItsOwnCompletion)
{
    giveTake (0, constant (1000, 0.1f));
    Outcome first, second;
    const auto failing = mixOf ({ 4 }, "none.wav"); // track 4 has no take
    const auto working = mixOf ({ 0 }, "some.wav");

    ASSERT_TRUE (bouncer->startBounce (failing, recordInto (first)));
    // The first job has ended, but its completion is only posted: no messages have been pumped yet
    // when the second job starts.
    ASSERT_TRUE (TestKit::waitFor ([this] { return ! bouncer->isBusy(); })); // posted, not delivered
    ASSERT_TRUE (bouncer->startBounce (working, recordInto (second)));
    ASSERT_TRUE (TestKit::pumpUntil ([&] { return first.calls > 0 && second.calls > 0; }));
    // Pumps the remaining messages so any second delivery to either Outcome would show in the
    // counts.
    pumpPending();

    EXPECT_EQ (first.calls, 1);
    EXPECT_FALSE (first.ok);
    EXPECT_EQ (first.file, failing.outputFile);
    EXPECT_EQ (second.calls, 1);
    EXPECT_TRUE (second.ok);
    EXPECT_EQ (second.file, working.outputFile);
}

TEST_F (BounceEngineTest, ACompletionDeliveredAfterTheRendererIsGoneIsDropped)
{
    giveTake (0, constant (1000, 0.1f));
    auto s = mixOf ({ 0 });
    // If the dropped completion were acted on, the source take would be deleted and the active
    // take cleared, which the last check would catch.
    s.deleteSourceTakes = true;

    Outcome o;
    ASSERT_TRUE (bouncer->startBounce (s, recordInto (o)));
    ASSERT_TRUE (TestKit::waitFor ([this] { return ! bouncer->isBusy(); }));
    // The renderer is destroyed after the job ended but before its completion was delivered.
    bouncer.reset();
    pumpPending();

    EXPECT_EQ (o.calls, 0);
    EXPECT_EQ (engine->tracks[0]->activeTake.load(), 0); // nothing acted on its behalf
}

// Arming changes the device's buffer size, which restarts the device and re-prepares every track:
// while a render drives the tracks that must wait until the render has ended.
TEST_F (BounceEngineTest, ArmingWhileARenderRunsChangesTheBufferSizeOnlyOnceItHasEnded)
{
    openDevice (2, 0, 44100.0, 512);
    giveTake (0, constant (20000, 0.1f));

    Outcome o;
    ASSERT_TRUE (bouncer->startBounce (mixOf ({ 0 }), recordInto (o)));
    engine->setTrackArmed (1, true);
    EXPECT_EQ (engine->blockSize, 512);
    EXPECT_EQ (device().getCurrentBufferSizeSamples(), 512);
    // The job has ended, but the buffer size is still 512. The change waits for the completion to
    // be delivered on the message thread.
    ASSERT_TRUE (TestKit::waitFor ([this] { return ! bouncer->isBusy(); })); // posted, not delivered
    EXPECT_EQ (engine->blockSize, 512);

    ASSERT_TRUE (TestKit::pumpUntil ([&o] { return o.calls > 0; }));
    EXPECT_TRUE (o.ok);
    EXPECT_EQ (engine->blockSize, 128);
    EXPECT_TRUE (engine->lowLatencyForArm);

    // Disarmed during a render that the renderer's destruction ends: back to the first size then.
    Outcome dropped;
    ASSERT_TRUE (bouncer->startBounce (mixOf ({ 0 }, "second.wav"), recordInto (dropped)));
    engine->setTrackArmed (1, false);
    EXPECT_EQ (engine->blockSize, 128);
    // Destroying the renderer ends the job, and the pending disarm is applied at once, back to
    // 512.
    bouncer.reset();
    EXPECT_EQ (engine->blockSize, 512);
    EXPECT_FALSE (engine->lowLatencyForArm);
    pumpPending();
    EXPECT_EQ (dropped.calls, 0);
}

TEST_F (BounceEngineTest, DestroyingTheRendererStopsAJobAndLeavesNoPartialFile)
{
    // Twenty seconds of audio, so the job is still running when it is stopped.
    giveTake (0, TestKit::sine (44100 * 20, 220.0, engine->sampleRate, 0.5f));
    auto s = mixOf ({ 0 });

    Outcome o;
    ASSERT_TRUE (bouncer->startBounce (s, recordInto (o)));
    ASSERT_TRUE (TestKit::waitFor ([this] { return bouncer->progress.load() > 0.0f; }));
    bouncer->signalThreadShouldExit(); // what the destructor does first, kept visible here
    const float reached = bouncer->progress.load();
    bouncer.reset();
    pumpPending();

    EXPECT_EQ (o.calls, 0);
    // If the job had already reached full progress, a complete file may legitimately exist, so
    // only a stopped-early job must leave no file.
    if (reached < 1.0f)
    {
        EXPECT_FALSE (s.outputFile.exists());
    }
}
} // namespace
