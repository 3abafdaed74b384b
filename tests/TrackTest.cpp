/*
 * Tests for one Track: how it plays takes, records input, meters, and runs its processing chain of
 * compressor, tape stage, filters, pan and wow/flutter. Every test builds tracks through the
 * TrackTest fixture, which lives in a temporary home with a shared format manager and thumbnail
 * cache. Playback tests load a WAV as a take, then call prepareForPlayback and readNextBlock.
 * Chain tests fill processBuffer directly and call processInPlace or applyWowAndFlutter. Many
 * expected numbers are steady-state results of that chain at 48 kHz, so a change to a coefficient
 * or law moves them.
 */
#include "TestKit.h"
#include "engine/FileHelpers.h"
#include "engine/Track.h"

#include <cmath>
#include <thread>

using Corvane::Track;

namespace
{
// Each test gets its own temporary home, so take and recording files written here never touch real
// user folders.
class TrackTest : public TestKit::TempHomeTest
{
protected:
    void SetUp() override
    {
        TempHomeTest::SetUp();
        // Without the basic formats registered, neither the tracks nor Take could open the WAV
        // files the tests write.
        formats.registerBasicFormats();
    }

    std::unique_ptr<Track> makeTrack (int index = 0)
    {
        // Tracks borrow the fixture's cache and format manager. Each test keeps its tracks as
        // locals, so they are destroyed before these members.
        return std::make_unique<Track> (index, cache, formats);
    }

    juce::File writeTake (const juce::String& name, const std::vector<float>& samples, double rate = 48000.0)
    {
        auto f = home.getChildFile (name);
        // EXPECT rather than ASSERT, because a helper returning a value cannot use ASSERT; a
        // failed write is reported and the test goes on with whatever file exists.
        EXPECT_TRUE (TestKit::writeWav (f, { samples }, rate));
        return f;
    }

    // Runs readNextBlock over n samples in blocks, collecting the stereo output.
    static juce::AudioBuffer<float> play (Track& t, int n, int block = 128)
    {
        // The buffer is cleared first, so a track that adds nothing leaves exact zeros. The last
        // block is clipped: n = 1000 with block 128 ends with a block of 104 samples.
        juce::AudioBuffer<float> out (2, n);
        out.clear();
        for (int pos = 0; pos < n; pos += block)
            t.readNextBlock (out, pos, juce::jmin (block, n - pos));
        return out;
    }

    // Fills processBuffer with a steady level and runs the playback chain over it.
    static void runSteady (Track& t, float level, int totalSamples, int block = 512)
    {
        // totalSamples is rounded up to whole blocks: 1024 in blocks of 512 runs exactly two
        // blocks. The block must fit the block size the track was prepared with.
        for (int pos = 0; pos < totalSamples; pos += block)
        {
            for (int ch = 0; ch < 2; ++ch)
                juce::FloatVectorOperations::fill (t.processBuffer.getWritePointer (ch), level, block);
            t.processInPlace (block);
        }
    }

    juce::AudioFormatManager formats;
    // Thumbnail cache holding up to 8 thumbnails, shared by every take the tests create.
    juce::AudioThumbnailCache cache { 8 };
};

// Returns the first index of the largest magnitude, because ties keep the earlier index. Sign is
// ignored, so a negative spike counts.
int indexOfPeak (const float* d, int n)
{
    int best = 0;
    for (int i = 1; i < n; ++i)
        if (std::abs (d[i]) > std::abs (d[best]))
            best = i;
    return best;
}
} // namespace

TEST_F (TrackTest, LfoRatesAndSeedsFollowTheTrackIndex)
{
    struct Row { int index; float wow, flutter, wowSeed, flutterSeed; };
    // Exact per-index values the track's constructor must give: index 0 has rate 1 Hz and 11 Hz
    // with both seeds at 0. The later seeds fall between 0 and 1.
    const Row rows[] = { { 0, 1.0f, 11.0f, 0.0f, 0.0f },         { 1, 1.2472f, 14.09f, 0.382f, 0.271f },
                         { 2, 1.0944f, 12.18f, 0.764f, 0.542f }, { 3, 1.3416f, 15.27f, 0.146f, 0.813f },
                         { 4, 1.1888f, 13.36f, 0.528f, 0.084f }, { 5, 1.036f, 11.45f, 0.91f, 0.355f },
                         { 6, 1.2832f, 14.54f, 0.292f, 0.626f }, { 7, 1.1304f, 12.63f, 0.674f, 0.897f } };
    for (const auto& r : rows)
    {
        auto t = makeTrack (r.index);
        EXPECT_NEAR (t->wowRateHz, r.wow, 1e-3f) << r.index;
        EXPECT_NEAR (t->flutterRateHz, r.flutter, 1e-2f) << r.index;
        EXPECT_NEAR (t->wowPhaseSeed, r.wowSeed, 1e-3f) << r.index;
        EXPECT_NEAR (t->flutterPhaseSeed, r.flutterSeed, 1e-3f) << r.index;
        // The wow oscillator starts at its seed phase: seed 0.382 gives sin(2π·0.382) = sin(2.400)
        // ≈ 0.675.
        EXPECT_NEAR (t->wowSin, std::sin (juce::MathConstants<float>::twoPi * r.wowSeed), 1e-3f);
    }
}

TEST_F (TrackTest, LatencyOffsetReadsAheadAndMonoFillsBothChannels)
{
    auto t = makeTrack();
    // The impulse sits at sample 441, and an offset of 441 must bring it to output sample 0.
    t->loadFileAsTake (writeTake ("imp.wav", TestKit::impulse (2000, 441, 0.5f)), 0);
    t->latencyOffset = 441;
    t->prepareForPlayback (48000.0, 128);
    t->setReadPosition (0);

    auto out = play (*t, 512);
    // Only channel 0 is searched; the loop below proves channel 1 is identical, which shows a mono
    // take fills both outputs.
    EXPECT_EQ (indexOfPeak (out.getReadPointer (0), 512), 0);
    EXPECT_GT (std::abs (out.getSample (0, 0)), 0.05f);
    for (int i = 0; i < 512; ++i)
        ASSERT_EQ (out.getSample (0, i), out.getSample (1, i)) << i;
    // The read position counts the offset too: it starts at 0 + 441, then moves on by the 512
    // samples played, giving 953.
    EXPECT_EQ (t->readPosition, 441 + 512);
}

TEST_F (TrackTest, BusyLockSkipsTheBlockWithoutMoving)
{
    auto t = makeTrack();
    t->loadFileAsTake (writeTake ("tone.wav", TestKit::sine (4000, 1000.0, 48000.0)), 0);
    t->prepareForPlayback (48000.0, 128);
    t->setReadPosition (256);

    // The holder takes readerLock on another thread, so the audio-side calls below find it busy
    // instead of blocking.
    std::atomic<bool> held { false }, release { false };
    std::thread holder ([&] {
        const juce::SpinLock::ScopedLockType lock (t->readerLock);
        held = true;
        while (! release)
            std::this_thread::yield();
    });
    ASSERT_TRUE (TestKit::waitFor ([&] { return held.load(); }));

    juce::AudioBuffer<float> out (2, 128);
    out.clear();
    // With the lock busy, this block must be skipped: output stays silent, and neither this call
    // nor advanceReadPosition moves the position.
    t->readNextBlock (out, 0, 128);
    t->advanceReadPosition (128);
    release = true;
    holder.join();

    EXPECT_EQ (out.getMagnitude (0, 128), 0.0f);
    EXPECT_EQ (t->readPosition, 256);

    t->readNextBlock (out, 0, 128);
    EXPECT_GT (out.getMagnitude (0, 128), 0.0f);
    // Once the lock is free, readNextBlock alone moves the position by the block, 256 to 384, with
    // no advanceReadPosition call.
    EXPECT_EQ (t->readPosition, 384);
}

TEST_F (TrackTest, MutedOrTakeLessTracksAddNothing)
{
    auto t = makeTrack();
    auto silentOut = play (*t, 256); // no reader at all
    EXPECT_EQ (silentOut.getMagnitude (0, 256), 0.0f);

    t->loadFileAsTake (writeTake ("tone.wav", TestKit::sine (1000, 500.0, 48000.0)), 0);
    t->prepareForPlayback (48000.0, 128);
    t->muted = true;
    auto out = play (*t, 256);
    EXPECT_EQ (out.getMagnitude (0, 256), 0.0f);
    // A muted track does not advance its read position either, unlike a track that plays.
    EXPECT_EQ (t->readPosition, 0);
}

TEST_F (TrackTest, LoadedTakeWaitsForPrepareAndMissingFileGivesNoReader)
{
    auto t = makeTrack();
    t->loadFileAsTake (writeTake ("a.wav", std::vector<float> (600, 0.25f)), 0);
    t->prepareForPlayback (48000.0, 128);
    t->loadFileAsTake (writeTake ("b.wav", std::vector<float> (600, 0.0f)), 1);
    // activeTake switches at once to the new slot, but the reader does not change until the next
    // prepareForPlayback.
    EXPECT_EQ (t->activeTake.load(), 1);

    auto out = play (*t, 256); // still the first take
    // The first take is constant 0.25, so the second half of the output must still carry it; only
    // samples 128 to 255 are checked.
    EXPECT_GT (out.getMagnitude (0, 128, 128), 0.05f);

    // Preparing again picks up slot 1, whose file is all zeros, so the output becomes exactly
    // silent.
    t->prepareForPlayback (48000.0, 128);
    out = play (*t, 256);
    EXPECT_EQ (out.getMagnitude (0, 256), 0.0f);

    // A Take on a missing file reports zero duration and gives no reader, and this is not an
    // error.
    Corvane::Take missing (home.getChildFile ("nope.wav"), cache, formats);
    EXPECT_EQ (missing.getDurationSeconds(), 0.0);
    EXPECT_EQ (missing.createReader(), nullptr);
}

TEST_F (TrackTest, SlotsDeleteAndReset)
{
    auto t = makeTrack();
    const auto a = writeTake ("a.wav", std::vector<float> (100, 0.1f));
    const auto b = writeTake ("b.wav", std::vector<float> (100, 0.1f));

    // findFreeSlot over the fill patterns.
    EXPECT_EQ (t->findFreeSlot(), 0);
    t->loadFileAsTake (a, 0);
    EXPECT_EQ (t->findFreeSlot(), 1);
    t->loadFileAsTake (b, 1);
    EXPECT_EQ (t->findFreeSlot(), 2);
    t->loadFileAsTake (b, 2);
    // Three slots, all full: findFreeSlot answers -1. Emptying slot 0 by hand makes it the lowest
    // free slot again.
    EXPECT_EQ (t->findFreeSlot(), -1);
    t->takes[0].reset();
    EXPECT_EQ (t->findFreeSlot(), 0);

    // Out-of-range slots change nothing.
    t->deleteTake (3);
    // Slot indices 3 and -1 are outside the three slots, and deleting them must leave every take
    // in place.
    t->deleteTake (-1);
    EXPECT_NE (t->takes[2], nullptr);

    // Deleting the active slot drops the reader and the file.
    t->prepareForPlayback (48000.0, 128);
    // The last take loaded, slot 2, is the active one when preparing.
    ASSERT_EQ (t->activeTake.load(), 2);
    t->deleteTake (2);
    EXPECT_EQ (t->activeTake.load(), -1);
    EXPECT_EQ (t->reader, nullptr);
    EXPECT_EQ (t->takes[2], nullptr);
    // Deleting a take also deletes its file on disk, and here that file is b.wav, shared with slot
    // 1.
    EXPECT_FALSE (b.existsAsFile());

    // reset keeps input channel and wow settings and leaves the files on disk.
    t->loadFileAsTake (a, 0);
    t->inputCh = 3;
    t->wowEnabled = true;
    t->wowDepth = 2.0f;
    t->gain = 0.3f;
    t->echoVol = 0.1f;
    // reset restores gain to 1 and echoVol to 0.7, but keeps the input channel and wow settings.
    // It empties every slot without deleting the files.
    t->reset();
    EXPECT_EQ (t->inputCh.load(), 3);
    EXPECT_TRUE (t->wowEnabled.load());
    EXPECT_EQ (t->wowDepth.load(), 2.0f);
    EXPECT_EQ (t->gain.load(), 1.0f);
    EXPECT_FLOAT_EQ (t->echoVol.load(), 0.7f);
    EXPECT_EQ (t->activeTake.load(), -1);
    for (auto& take : t->takes)
        EXPECT_EQ (take, nullptr);
    EXPECT_TRUE (a.existsAsFile());
}

TEST_F (TrackTest, NewTakeFileSkipsFilesAndFolders)
{
    auto folder = home.getChildFile ("takes/track0");
    // newTakeFile creates the missing folder and numbers from 1.
    EXPECT_EQ (Corvane::FileHelpers::newTakeFile (folder, "take").getFileName(), "take_1.wav");
    ASSERT_TRUE (folder.isDirectory());
    folder.getChildFile ("take_1.wav").replaceWithText ("x");
    folder.getChildFile ("take_2.wav").createDirectory();
    // Both a file and a folder block a name: take_1 is a file and take_2 a folder, so take_3 is
    // next.
    EXPECT_EQ (Corvane::FileHelpers::newTakeFile (folder, "take").getFileName(), "take_3.wav");
    EXPECT_EQ (Corvane::FileHelpers::dataFolderName(), "Lumbrelworks");
    EXPECT_TRUE (Corvane::FileHelpers::ensureDirectoryExists (home.getChildFile ("x/y/z")));
}

TEST_F (TrackTest, RecordingRoundTripOnTheChosenInput)
{
    auto t = makeTrack();
    t->armed = true;
    // An input index past the available inputs falls back to the last input, so the ramp is
    // recorded, not the sine.
    t->inputCh = 5; // beyond the two inputs: the last one is used
    const auto file = home.getChildFile ("rec.wav");
    // The last argument asks for one channel; the WAV checks below confirm a mono, 24-bit, 48 kHz
    // file.
    ASSERT_TRUE (t->startRecording (file, 48000.0, 1));

    const auto first = TestKit::sine (700, 300.0, 48000.0, 0.9f);
    const auto second = TestKit::ramp (700, -0.99f, 0.99f);
    const float* inputs[] = { first.data(), second.data() };
    for (int pos = 0; pos < 700; pos += 100)
    {
        const float* block[] = { inputs[0] + pos, inputs[1] + pos };
        t->writeInputSamples (block, 2, 100);
    }
    t->stopRecording (0);
    // Both meters read 0.99, the ramp's peak, not the sine's 0.9. This shows the meters follow the
    // chosen input, copied to both sides.
    EXPECT_FLOAT_EQ (t->peakL.load(), 0.99f);
    EXPECT_FLOAT_EQ (t->peakR.load(), 0.99f);

    const auto wav = TestKit::readWav (file);
    ASSERT_EQ (wav.numChannels(), 1);
    EXPECT_EQ (wav.bitsPerSample, 24);
    EXPECT_EQ (wav.sampleRate, 48000.0);
    ASSERT_EQ (wav.numSamples(), 700);
    for (int i = 0; i < 700; ++i)
        ASSERT_NEAR (wav.channels[0][(size_t) i], second[(size_t) i], TestKit::step24) << i;
}

TEST_F (TrackTest, ArmedTrackWithoutWriterStillMetersAndUnarmedRecordsNothing)
{
    auto t = makeTrack();
    const auto in = TestKit::impulse (64, 10, -0.6f);
    const float* inputs[] = { in.data() };
    t->writeInputSamples (inputs, 1, 64);
    EXPECT_EQ (t->peakL.load(), 0.0f);
    t->armed = true;
    // Armed with inputCh -1 and no recording started, the track still meters. The impulse's -0.6
    // shows as 0.6 on both meters.
    t->inputCh = -1;
    t->writeInputSamples (inputs, 1, 64);
    EXPECT_FLOAT_EQ (t->peakL.load(), 0.6f);
    EXPECT_FLOAT_EQ (t->peakR.load(), 0.6f);
}

// The audio thread keeps writing while the message thread opens and closes takes: no block may
// ever reach a writer that is being destroyed (the sanitizers would catch it), closing never
// waits for a callback, and each file holds, in order, everything its writer's queue accepted.
TEST_F (TrackTest, WriterHandoverWhileTheAudioThreadWrites)
{
    // The input counts its samples (1 to 65536, in steps that 24 bits hold exactly) on a timeline
    // that runs on, so every file must count on from its first sample; the only other value a
    // file may hold is the silence that stands in for blocks a full queue refused.
    constexpr float step = 1.0f / 131072.0f;
    // Sample n holds (n mod 65536) + 1 times step, so values run 1/131072 to 0.5. All are
    // multiples of 2^-17, which 24 bits store exactly, so comparisons can be exact.
    const auto count = [] (juce::int64 n) { return (float) (n % 65536 + 1); };

    auto t = makeTrack();
    t->armed = true;
    std::atomic<bool> running { true };
    std::thread audio;
    // The audio thread stops however the test ends (a failed assertion returns at once).
    const struct Stopper
    {
        std::atomic<bool>& running;
        std::thread& thread;
        ~Stopper()
        {
            running = false;
            if (thread.joinable())
                thread.join();
        }
    } stopper { running, audio };
    // stopper is declared after audio, so its destructor runs first and joins the thread. A
    // std::thread still joinable at destruction would end the process.
    audio = std::thread ([&] {
        std::vector<float> block (64);
        const float* inputs[] = { block.data() };
        for (juce::int64 head = 0; running; head += 64)
        {
            for (int s = 0; s < 64; ++s)
                block[(size_t) s] = count (head + s) * step;
            // head passes the timeline position of the block's first sample, so every file must
            // start somewhere on this count.
            t->writeInputSamples (inputs, 1, 64, head);
        }
    });

    for (int i = 0; i < 20; ++i)
    {
        SCOPED_TRACE (i);
        const auto f = home.getChildFile ("h" + juce::String (i) + ".wav");
        ASSERT_TRUE (t->startRecording (f, 48000.0, 1));
        // At least one block must reach the writer before closing, or the file checks below prove
        // nothing.
        EXPECT_TRUE (TestKit::waitFor ([&] { return t->diskProgress().accepted > 0; })) << "nothing reached the writer";
        t->stopRecording (0);

        const auto wav = TestKit::readWav (f);
        ASSERT_EQ (wav.numChannels(), 1);
        // The file holds exactly the samples the queue accepted for it, blocks refused by a full
        // queue included as silence.
        EXPECT_EQ (wav.numSamples(), t->lastRecordingSummary().samplesQueued);
        ASSERT_GT (wav.numSamples(), 0);
        const auto& d = wav.channels[0];
        ASSERT_NE (d[0], 0.0f);
        const double first = d[0] / step;
        for (size_t k = 0; k < d.size(); ++k)
        {
            if (d[k] != 0.0f)
            {
                // Counting wraps after 65536. If the file starts at count 65535, sample 1 must be
                // 65536 and sample 2 must be 1: fmod(65535 - 1 + 2, 65536) + 1 = 1.
                ASSERT_EQ (d[k] / step, std::fmod (first - 1.0 + (double) k, 65536.0) + 1.0) << "sample " << k;
            }
        }
    }
    ASSERT_TRUE (t->startRecording (home.getChildFile ("last.wav"), 48000.0, 1));
    // reset closes a writer while the audio thread is still writing, the same handover as
    // stopRecording.
    t->reset(); // closes the open writer too
    running = false;
    audio.join();
    EXPECT_FALSE (t->isRecording());

    // No audio thread at all: closing still returns.
    ASSERT_TRUE (t->startRecording (home.getChildFile ("idle.wav"), 48000.0, 1));
    // This must return even though no callback will ever drain or acknowledge the writer.
    t->stopRecording (0);
}

TEST_F (TrackTest, StartRecordingFailsCleanlyOnAFolder)
{
    auto t = makeTrack();
    auto folder = home.getChildFile ("busy.wav");
    folder.createDirectory();
    // A folder in the file's place makes startRecording fail, and the track must not be left in
    // the recording state.
    EXPECT_FALSE (t->startRecording (folder, 48000.0, 1));
    EXPECT_FALSE (t->isRecording());
}

TEST_F (TrackTest, CompressorSettlesAtItsLaw)
{
    struct Row { float amount, expectedGain; };
    // With a steady full-scale input for three seconds, the gain settles where the compressor's
    // law puts it for each amount.
    for (const auto& r : { Row { 1.0f, 0.1119f }, Row { 0.5f, 0.2869f } })
    {
        auto t = makeTrack();
        t->prepareForPlayback (48000.0, 512);
        t->compAmount = r.amount;
        runSteady (*t, 1.0f, 48000 * 3);
        EXPECT_NEAR (t->compGain, r.expectedGain, 0.002f) << r.amount;
        // The gain never drops below -30 dB, that is 10^(-1.5) ≈ 0.0316.
        EXPECT_GE (t->compGain, std::pow (10.0f, -30.0f / 20.0f));
    }

    auto bypass = makeTrack();
    bypass->prepareForPlayback (48000.0, 512);
    runSteady (*bypass, 1.0f, 4096);
    // With compAmount left as constructed, the compressor does nothing at all: gain exactly 1 and
    // envelope exactly 0.
    EXPECT_EQ (bypass->compGain, 1.0f);
    EXPECT_EQ (bypass->compEnvelope, 0.0f);
}

TEST_F (TrackTest, TapeStageSteadyLevels)
{
    struct Row { float level, colour, expected; };
    // Steady output of the tape stage at sample 511 after one second: input 0.5 without colour
    // gives 0.3017, and full colour lowers it to 0.2322.
    for (const auto& r : { Row { 0.5f, 0.0f, 0.3017f }, Row { 0.5f, 1.0f, 0.2322f }, Row { 1.0f, 0.0f, 0.3317f } })
    {
        auto t = makeTrack();
        t->prepareForPlayback (48000.0, 512);
        t->harmColor = r.colour;
        runSteady (*t, r.level, 48000);
        EXPECT_NEAR (t->processBuffer.getSample (0, 511), r.expected, 5e-4f) << r.level << " " << r.colour;
        // The tape envelope settles on the input level itself.
        EXPECT_NEAR (t->tapeEnvelope[0], r.level, 1e-3f);
    }

    // Silence stays exactly silent, even with colour.
    auto t = makeTrack();
    t->prepareForPlayback (48000.0, 512);
    t->harmColor = 1.0f;
    // A zero input must give exact zeros, so colour may add no offset.
    runSteady (*t, 0.0f, 1024);
    EXPECT_EQ (t->processBuffer.getMagnitude (0, 512), 0.0f);
}

TEST_F (TrackTest, FilterThresholdsSwitchStagesOn)
{
    const auto input = TestKit::sine (512, 440.0, 48000.0, 0.3f);
    auto render = [&] (float hpf, float low, float mid, float high) {
        auto t = makeTrack();
        t->prepareForPlayback (48000.0, 512);
        t->hpfCutoff = hpf;
        t->hpfDirty = true;
        t->eqLow = low;
        t->eqMid = mid;
        t->eqHigh = high;
        t->eqDirty = true;
        for (int ch = 0; ch < 2; ++ch)
            t->processBuffer.copyFrom (ch, 0, input.data(), 512);
        t->processInPlace (512);
        return std::vector<float> (t->processBuffer.getReadPointer (0), t->processBuffer.getReadPointer (0) + 512);
    };

    const auto bypass = render (0.0f, 0.0f, 0.0f, 0.0f);
    struct Row { float hpf, low, mid, high; bool changes; };
    // Each row checks one side of a threshold: an HPF at 10 Hz and EQ gains of ±0.1 dB leave the
    // sine bit-identical, while 10.5 Hz, 0.11 dB and 200 Hz must change it.
    const Row rows[] = { { 10.0f, 0, 0, 0, false },     { 0, 0.1f, -0.1f, 0.1f, false }, { 10.5f, 0, 0, 0, true },
                         { 0, 0.11f, 0, 0, true },      { 0, 0, -0.11f, 0, true },       { 0, 0, 0, 0.11f, true },
                         { 200.0f, 0, 0, 0, true } };
    for (const auto& r : rows)
        EXPECT_EQ (render (r.hpf, r.low, r.mid, r.high) != bypass, r.changes)
            << r.hpf << " " << r.low << " " << r.mid << " " << r.high;
}

TEST_F (TrackTest, PanIsABalance)
{
    struct Row { float pan, left, right; };
    // Pan is a balance: the far side is cut and the near side stays at full level. Pan 0.5 leaves
    // the left at half the right, and -1 silences the right.
    for (const auto& r : { Row { 0.5f, 0.5f, 1.0f }, Row { -1.0f, 1.0f, 0.0f }, Row { 0.0f, 1.0f, 1.0f } })
    {
        auto t = makeTrack();
        t->loadFileAsTake (writeTake ("dc.wav", std::vector<float> (2000, 0.2f)), 0);
        t->prepareForPlayback (48000.0, 128);
        t->pan = r.pan;
        auto out = play (*t, 1024);
        const float l = out.getSample (0, 1000), rr = out.getSample (1, 1000);
        // Dividing by the louder side makes the check independent of whatever gain the rest of the
        // chain applies to the 0.2 DC take.
        const float reference = juce::jmax (l, rr);
        EXPECT_NEAR (l / reference, r.left, 1e-5f) << r.pan;
        EXPECT_NEAR (rr / reference, r.right, 1e-5f) << r.pan;
        // The meters read the panned result.
        EXPECT_FLOAT_EQ (t->peakL.load(), out.getMagnitude (0, 0, 1024)) << r.pan;
        EXPECT_FLOAT_EQ (t->peakR.load(), out.getMagnitude (1, 0, 1024)) << r.pan;
    }
}

TEST_F (TrackTest, WowDelayStaysInRangeAfterALongRun)
{
    auto t = makeTrack (3);
    t->prepareForPlayback (48000.0, 512);
    t->wowEnabled = true;
    t->wowDepth = 1.5f;
    t->flutterDepth = 0.0f;

    // Forty minutes of continuous play at 48 kHz, only through the wow stage.
    const int block = 512;
    // 40 minutes at 48 kHz is 115,200,000 samples, or 225,000 blocks of 512. This is enough for
    // any drift in the oscillator or ring index to show.
    const juce::int64 total = (juce::int64) 48000 * 60 * 40;
    t->processBuffer.clear();
    for (juce::int64 done = 0; done < total; done += block)
        t->applyWowAndFlutter (block);

    // The oscillator is kept as sin and cos, which must still lie on the unit circle after all
    // those steps.
    EXPECT_NEAR (t->wowSin * t->wowSin + t->wowCos * t->wowCos, 1.0f, 1e-4f);

    // An impulse now still comes out 2 to 5 samples late, even across the ring's wrap.
    for (int trial = 0; trial < 8; ++trial)
    {
        t->processBuffer.clear();
        t->processBuffer.setSample (0, 0, 1.0f);
        t->processBuffer.setSample (1, 0, 1.0f);
        t->applyWowAndFlutter (block);
        const auto* d = t->processBuffer.getReadPointer (0);
        float energyBefore = 0.0f, energyIn = 0.0f;
        // The impulse's energy must fall in samples 2 to 6, spread there by interpolation but
        // summing to 1, with nothing earlier.
        for (int i = 0; i < block; ++i)
            (i >= 2 && i <= 6 ? energyIn : energyBefore) += std::abs (d[i]);
        EXPECT_NEAR (energyIn, 1.0f, 1e-3f) << trial;
        EXPECT_EQ (energyBefore, 0.0f) << trial;
        EXPECT_EQ (t->processBuffer.getSample (0, 0), 0.0f);
        EXPECT_EQ (t->processBuffer.getSample (0, 1), 0.0f);
    }
}

TEST_F (TrackTest, WowDoesNothingWhenOffSuppressedOrDepthless)
{
    struct Row { bool enabled, suppressed; float wow, flutter; };
    // The three cases are wow disabled, wow suppressed, and both depths zero. Each must pass the
    // ramp through untouched.
    for (const auto& r : { Row { false, false, 1.5f, 0.0f }, Row { true, true, 1.5f, 0.0f }, Row { true, false, 0.0f, 0.0f } })
    {
        auto t = makeTrack (2);
        t->prepareForPlayback (48000.0, 256);
        t->wowEnabled = r.enabled;
        t->suppressWow = r.suppressed;
        t->wowDepth = r.wow;
        t->flutterDepth = r.flutter;
        const float sinBefore = t->wowSin;
        const auto ramp = TestKit::ramp (256);
        t->processBuffer.copyFrom (0, 0, ramp.data(), 256);
        t->applyWowAndFlutter (256);
        // Write index and phase must stay put, so a bypassed stage neither fills its ring nor
        // advances its oscillator.
        EXPECT_EQ (t->wowWriteIndex, 0);
        EXPECT_EQ (t->wowSin, sinBefore);
        for (int i = 0; i < 256; ++i)
            ASSERT_EQ (t->processBuffer.getSample (0, i), ramp[(size_t) i]);
    }
}

TEST_F (TrackTest, MonitoringFollowsTheChainAndMute)
{
    auto t = makeTrack();
    t->prepareForPlayback (48000.0, 128);
    // Input 1 selects the second input, which is steady at 0.5; the first input is silent.
    t->inputCh = 1;
    const auto a = std::vector<float> (128, 0.0f);
    const auto b = std::vector<float> (128, 0.5f);
    const float* inputs[] = { a.data(), b.data() };

    juce::AudioBuffer<float> out (2, 128);
    // 400 blocks of 128 is 51,200 samples, a little over one second, the same settling time as the
    // tape stage test.
    for (int k = 0; k < 400; ++k) // long enough for the tape envelope to settle
    {
        out.clear();
        t->monitorInputBlock (inputs, 2, out, 0, 128);
    }
    // The monitored 0.5 gives the tape stage's steady 0.3017, so monitoring runs through the same
    // chain, identical on both sides.
    EXPECT_NEAR (out.getSample (0, 127), 0.3017f, 5e-4f);
    EXPECT_EQ (out.getSample (0, 127), out.getSample (1, 127));
    EXPECT_EQ (t->peakL.load(), 0.0f); // monitoring raises no meters

    t->muted = true;
    out.clear();
    t->monitorInputBlock (inputs, 2, out, 0, 128);
    EXPECT_EQ (out.getMagnitude (0, 128), 0.0f);
}

TEST_F (TrackTest, SteadyStateBlocksAllocateNothing)
{
    auto t = makeTrack();
    t->loadFileAsTake (writeTake ("tone.wav", TestKit::sine (48000, 220.0, 48000.0)), 0);
    t->prepareForPlayback (48000.0, 256);
    t->compAmount = 0.7f;
    t->tapeDrive = 0.5f;
    t->wowEnabled = true;
    t->flutterDepth = 0.5f;
    t->hpfCutoff = 80.0f;
    t->hpfDirty = true;
    t->eqMid = 3.0f;
    t->eqDirty = true;
    t->armed = true;
    ASSERT_TRUE (t->startRecording (home.getChildFile ("rec.wav"), 48000.0, 1));

    juce::AudioBuffer<float> out (2, 256);
    std::vector<float> in (256, 0.1f);
    const float* inputs[] = { in.data() };
    auto block = [&] {
        out.clear();
        t->readNextBlock (out, 0, 256);
        t->monitorInputBlock (inputs, 1, out, 0, 256);
        t->writeInputSamples (inputs, 1, 256);
    };
    // The first blocks may allocate, for filter designs and the first monitored block, so they run
    // before counting starts.
    for (int i = 0; i < 4; ++i) // warm-up: filter designs and the first monitored block allocate
        block();

    TestKit::AllocationCounter counter;
    counter.start();
    for (int i = 0; i < 50; ++i)
        block();
    // Fifty full blocks of playback, monitoring and recording must make no heap allocation on this
    // thread.
    EXPECT_EQ (counter.stop(), 0);
    t->stopRecording (0);
}

// The chain runs its filters on the framework's coefficient sets with state of its own, working
// both channels together or, when they are in step, only once: either way every sample must be
// what the framework's own per-sample filters give. A second track without filters runs the
// rest of the chain on the framework-filtered samples, so the two outputs must match exactly.
TEST_F (TrackTest, ChainFiltersMatchTheFrameworkFilters)
{
    using Coefficients = juce::dsp::IIR::Coefficients<float>;
    const double rate = 48000.0;
    auto t = makeTrack();
    auto plain = makeTrack();
    for (auto* track : { t.get(), plain.get() })
        track->prepareForPlayback (rate, 256);
    t->hpfCutoff = 90.0f;
    t->hpfDirty = true;
    t->eqLow = 4.0f;
    t->eqMid = -6.0f;
    t->eqMidFreq = 1200.0f;
    t->eqHigh = 3.0f;
    t->eqDirty = true;

    // Reference filters, one per channel, each with its own state. The coefficients fix what the
    // chain must use: a 120 Hz low shelf, an 8 kHz high shelf, Q 0.707, and Q 1 for the mid band.
    // Gains use 10^(dB/20), so 4 dB becomes about 1.585.
    std::array<juce::dsp::IIR::Filter<float>, 2> hp, lo, mid, hi;
    for (size_t ch = 0; ch < 2; ++ch)
    {
        hp[ch].coefficients = Coefficients::makeHighPass (rate, 90.0f, 0.707f);
        lo[ch].coefficients = Coefficients::makeLowShelf (rate, 120.0f, 0.707f, std::pow (10.0f, 4.0f / 20.0f));
        mid[ch].coefficients = Coefficients::makePeakFilter (rate, 1200.0f, 1.0f, std::pow (10.0f, -6.0f / 20.0f));
        hi[ch].coefficients = Coefficients::makeHighShelf (rate, 8000.0f, 0.707f, std::pow (10.0f, 3.0f / 20.0f));
    }

    // Blocks 0-1 mono (in step), 2-3 stereo, 4-5 mono again (the states now differ).
    const auto left = TestKit::sine (256 * 6, 330.0, rate, 0.4f);
    const auto right = TestKit::sine (256 * 6, 5100.0, rate, 0.3f);
    // Blocks 4 and 5 feed the same signal to both channels again, but after the stereo blocks the
    // filter states differ. Any shortcut that runs one channel for both would then go wrong.
    for (int b = 0; b < 6; ++b)
    {
        const bool stereo = b == 2 || b == 3;
        for (int ch = 0; ch < 2; ++ch)
        {
            const auto& src = (stereo && ch == 1) ? right : left;
            for (int i = 0; i < 256; ++i)
            {
                const float x = src[(size_t) (b * 256 + i)];
                const auto c = (size_t) ch;
                t->processBuffer.setSample (ch, i, x);
                // The plain track's filters are left as prepared, so it runs only the rest of the
                // chain, here on samples already through the reference filters.
                plain->processBuffer.setSample (
                    ch, i, hi[c].processSample (mid[c].processSample (lo[c].processSample (hp[c].processSample (x)))));
            }
        }
        t->processInPlace (256);
        plain->processInPlace (256);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 256; ++i)
                ASSERT_EQ (t->processBuffer.getSample (ch, i), plain->processBuffer.getSample (ch, i))
                    << "block " << b << " channel " << ch << " sample " << i;
    }
}
