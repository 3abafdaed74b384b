#include "EngineTestKit.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <functional>
#include <limits>

#if JUCE_LINUX || JUCE_BSD || JUCE_MAC
 #include <sys/resource.h>
#endif

using TestKit::EngineTest;

namespace
{
constexpr double rate = 44100.0;
constexpr int block = 128;
constexpr int inputLatency = 64;
constexpr int crossfade = 441; // 10 ms at 44.1 kHz

// What the performer plays at a timeline sample.
using Performer = std::function<float (juce::int64)>;

Performer hitAt (juce::int64 n)
{
    return [n] (juce::int64 t) { return t == n ? 0.8f : 0.0f; };
}

Performer steady (float level)
{
    return [level] (juce::int64) { return level; };
}

std::size_t loudestIndex (const std::vector<float>& v)
{
    std::size_t best = 0;
    for (std::size_t i = 1; i < v.size(); ++i)
        if (std::abs (v[i]) > std::abs (v[best]))
            best = i;
    return best;
}

juce::MemoryBlock bytesOf (const juce::File& file)
{
    juce::MemoryBlock data;
    file.loadFileAsData (data);
    return data;
}
} // namespace

class RecordingTest : public EngineTest
{
protected:
    void openProject()
    {
        openDevice (2, inputLatency, rate, block);
        ASSERT_TRUE (engine->newProject ("Rec"));
        engine->bleedEnabled = false;
    }

    // A take inside the project folder, made the track's active take.
    juce::File projectTake (int track, const std::vector<float>& samples, int latencyOffset = 0)
    {
        const auto file = engine->project.newTakeFile (track);
        EXPECT_TRUE (TestKit::writeWav (file, { samples }, rate));
        auto& t = *engine->tracks[(size_t) track];
        t.loadFileAsTake (file, t.findFreeSlot());
        t.latencyOffset = latencyOffset;
        engine->prepareTracksForPlayback();
        return file;
    }

    // One block of the device, then a wait until every recording track's disk thread has taken
    // all of it, as it keeps up in real time: a block its full queue refused would go into the
    // take as silence and look like misplaced audio. The first such failure is reported.
    void runBlock (const std::vector<std::vector<float>>& input = {})
    {
        device().runBlock (block, input);
        if (diskFailed)
            return;
        const auto keptUp = TestKit::diskKeptUp (*engine);
        diskFailed = ! keptUp;
        EXPECT_TRUE (keptUp);
    }
    bool diskFailed = false;

    // Runs blocks whose input is the performance as it reaches the interface: what was played at
    // timeline sample t arrives in the block where the playhead covers t + input latency. While
    // the transport is stopped the input carries stoppedLevel, which no take may ever contain.
    void perform (int blocks, const Performer& performer, float stoppedLevel = 0.5f)
    {
        for (int b = 0; b < blocks; ++b)
        {
            std::vector<float> in ((size_t) block, stoppedLevel);
            if (engine->playing.load())
            {
                const auto head = engine->playheadSamples.load();
                for (int s = 0; s < block; ++s)
                    in[(size_t) s] = performer (head + s - inputLatency);
            }
            runBlock ({ in });
        }
    }

    void performUntil (juce::int64 playhead, const Performer& performer)
    {
        while (engine->playheadSamples.load() < playhead)
            perform (1, performer);
    }

    // stop, and let the audio thread finish a faded stop.
    void stopAndSettle()
    {
        engine->stop();
        runBlock();
        ASSERT_FALSE (engine->playing.load());
    }

    // Plays the timeline from 0 and returns what the track played, indexed by timeline sample.
    std::vector<float> playBack (int track, int length)
    {
        for (int i = 0; i < 8; ++i)
            engine->setTrackArmed (i, false);
        engine->playheadSamples = 0;
        engine->play();
        std::vector<float> out ((size_t) length, 0.0f);
        while (engine->playheadSamples.load() < length)
        {
            const auto head = engine->playheadSamples.load();
            runBlock();
            const auto* d = engine->trackBuffers[(size_t) track].getReadPointer (0);
            for (int s = 0; s < block && head + s < length; ++s)
                out[(size_t) (head + s)] = d[s];
        }
        stopAndSettle();
        return out;
    }

    // A performer who plays along with what they hear. Each block sounds the timeline from where
    // the transport left it (a seek moves it only after the block in which it is applied); what
    // is played at a real-time sample belongs to the timeline position heard at that moment and
    // reaches the input one input latency later. Whether the watched track has a recording open
    // and whether it is armed are noted per sample, so a test knows exactly which timeline
    // positions were played over: those played while the track was armed whose input arrived
    // while the recording was open.
    struct PlayAlong
    {
        std::vector<juce::int64> heard;   // per real-time sample; -1 while the transport is stopped
        std::vector<bool> open;           // per real-time sample: a recording of the track takes input
        std::vector<bool> armedThen;      // per real-time sample: the track is armed
        juce::int64 nextHeard = 0;
        bool recordingOpen = false;       // the watched track has a recording open at the moment
        bool armed = true;                // the watched track is armed at the moment
    };
    PlayAlong along;

    void startPlaying()
    {
        engine->play();
        along.nextHeard = engine->playheadSamples.load();
    }

    void playAlong (int blocks, const Performer& performer)
    {
        for (int b = 0; b < blocks; ++b)
        {
            const bool playing = engine->playing.load();
            const auto first = (juce::int64) along.heard.size();
            std::vector<float> in ((size_t) block, 0.0f);
            for (int s = 0; s < block; ++s)
            {
                along.heard.push_back (playing ? along.nextHeard + s : -1);
                along.open.push_back (playing && along.recordingOpen);
                along.armedThen.push_back (along.armed);
                const auto performed = first + s - inputLatency;
                if (performed >= 0 && along.heard[(size_t) performed] >= 0)
                    in[(size_t) s] = performer (along.heard[(size_t) performed]);
            }
            runBlock ({ in });
            if (engine->playing.load())
                along.nextHeard = engine->playheadSamples.load();
        }
    }

    // The recorded stretches as timeline spans [start, end) of what was performed while heard:
    // a new span starts wherever the heard position jumps or recording resumes. A sample counts
    // when it was played while the track was armed and arrived while its recording was open.
    std::vector<std::pair<juce::int64, juce::int64>> recordedSpans() const
    {
        std::vector<std::pair<juce::int64, juce::int64>> spans;
        bool open = false;
        for (size_t r = 0; r < along.heard.size(); ++r)
        {
            const auto performed = (juce::int64) r - inputLatency;
            const bool taken = performed >= 0 && along.open[r] && along.armedThen[(size_t) performed];
            const juce::int64 t = taken ? along.heard[(size_t) performed] : -1;
            if (t < 0)
            {
                open = false;
                continue;
            }
            if (open && spans.back().second == t)
                spans.back().second = t + 1;
            else
                spans.push_back ({ t, t + 1 });
            open = true;
        }
        return spans;
    }

    // The .wav files in a track's take folder that no take slot refers to.
    juce::Array<juce::File> strayFiles (int track)
    {
        juce::Array<juce::File> stray;
        for (const auto& f : engine->project.takesDir (track).findChildFiles (juce::File::findFiles, false, "*.wav"))
        {
            bool referenced = false;
            for (auto& take : engine->tracks[(size_t) track]->takes)
                referenced = referenced || (take != nullptr && take->file == f);
            if (! referenced)
                stray.add (f);
        }
        return stray;
    }
};

//==============================================================================
// Every way a recording reaches a take puts what was played at timeline sample N back at N.
struct RecordingPath
{
    const char* name;
    bool punch;
    int existingTake; // 0 none, 1 a long take, 2 a take that ends before the recording starts
    int latencyOffset;
    juce::int64 start;
    bool openWhilePlaying;
    int stoppedBlocks; // blocks run while stopped between opening the recording and play
    juce::int64 hit;
};

void PrintTo (const RecordingPath& path, std::ostream* os)
{
    *os << path.name;
}

class RecordingPathTest : public RecordingTest, public ::testing::WithParamInterface<RecordingPath>
{
};

TEST_P (RecordingPathTest, PlayedSampleComesBackAtItsTimelinePosition)
{
    const auto& path = GetParam();
    openProject();
    auto& t = *engine->tracks[0];

    constexpr juce::int64 marker = 300; // a sound already on the take, at this timeline sample
    if (path.existingTake != 0)
    {
        std::vector<float> take (path.existingTake == 1 ? 8000 : 800, 0.0f);
        take[(size_t) (marker + path.latencyOffset)] = 0.3f;
        projectTake (0, take, path.latencyOffset);
    }
    engine->setTrackArmed (0, true);
    engine->playheadSamples = path.start;

    const auto open = [&] {
        if (path.punch)
            engine->punchTrack (0);
        else
            ASSERT_TRUE (engine->setRecording (true));
    };

    if (path.openWhilePlaying)
    {
        engine->play();
        perform (2, hitAt (path.hit));
        open();
    }
    else
    {
        open();
        perform (path.stoppedBlocks, hitAt (path.hit));
        engine->play();
    }
    performUntil (path.hit + inputLatency + 1200, hitAt (path.hit));

    if (path.punch)
        engine->punchTrack (0);
    stopAndSettle();

    EXPECT_TRUE (engine->keptRecordings.empty()) << engine->lastRecordingError;
    EXPECT_FALSE (t.freshPass.load());
    EXPECT_TRUE (strayFiles (0).isEmpty());

    const auto out = playBack (0, (int) path.hit + 1000);
    EXPECT_EQ ((juce::int64) loudestIndex (out), path.hit);
    EXPECT_GT (std::abs (out[(size_t) path.hit]), 0.2f);

    if (path.existingTake != 0)
    {
        const std::vector<float> head (out.begin(), out.begin() + 800);
        EXPECT_EQ ((juce::int64) loudestIndex (head), marker) << "the take's own material moved";
        EXPECT_EQ (t.latencyOffset.load(), path.latencyOffset);
    }
}

INSTANTIATE_TEST_SUITE_P (
    AllPaths, RecordingPathTest,
    ::testing::Values (
        RecordingPath { "FreshPassFromStopMidBlock", false, 0, 0, 1000, false, 3, 2500 },
        RecordingPath { "FreshPassFromZero", false, 0, 0, 0, false, 0, 1500 },
        RecordingPath { "PassFromStopMergedIntoTake", false, 1, 30, 1000, false, 2, 2500 },
        RecordingPath { "PassWhilePlayingMergedIntoTake", false, 1, 0, 640, true, 0, 2500 },
        RecordingPath { "PunchSplicedIntoTake", true, 1, 30, 1000, true, 0, 2500 },
        RecordingPath { "PunchMergedPastTheTakeEnd", true, 2, 0, 1000, true, 0, 2500 },
        RecordingPath { "PunchFromZeroAsOwnTake", true, 0, 0, 0, false, 2, 1500 },
        RecordingPath { "PunchWhilePlayingAsOwnTake", true, 0, 0, 1000, true, 0, 2500 }),
    [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
TEST_F (RecordingTest, PassFromTwoSecondsOnAnEmptyTrackStartsWithThatMuchSilence)
{
    openProject();
    engine->setTrackArmed (2, true);
    engine->setPlayheadSeconds (2.0);
    ASSERT_EQ (engine->playheadSamples.load(), 88200);

    ASSERT_TRUE (engine->setRecording (true));
    EXPECT_TRUE (engine->tracks[2]->freshPass.load());
    perform (2, steady (0.5f)); // stopped: not recorded
    engine->play();
    perform (10, steady (0.5f));
    stopAndSettle();

    auto& t = *engine->tracks[2];
    ASSERT_EQ (t.activeTake.load(), 0);
    // The first take reads ahead by the input latency, so its file starts at the playhead where
    // the first played block arrived.
    EXPECT_EQ (t.latencyOffset.load(), inputLatency);
    const auto wav = TestKit::readWav (t.takes[0]->file);
    ASSERT_EQ (wav.numSamples(), 88200 + 10 * block);
    for (int i = 0; i <= 88200; ++i)
        ASSERT_EQ (wav.channels[0][(size_t) i], 0.0f) << i;
    EXPECT_NEAR (wav.channels[0][88200 + 640], 0.5f, 1.0e-5f);
}

// The recording's audio and both joins land exactly where the placement rule puts them:
// position = first recorded playhead - input latency + the track's latency offset.
TEST_F (RecordingTest, MergeAndSpliceJoinsSitAtThePlacedPosition)
{
    for (const bool punch : { false, true })
    {
        SCOPED_TRACE (punch ? "splice" : "merge");
        TearDown();
        SetUp();
        openProject();

        constexpr int offset = 20;
        constexpr float takeLevel = 0.25f, recLevel = 0.5f;
        const auto takeFile = projectTake (0, std::vector<float> (6000, takeLevel), offset);
        engine->setTrackArmed (0, true);

        juce::int64 first = 0;
        if (punch)
        {
            engine->playheadSamples = 640;
            engine->play();
            perform (2, steady (recLevel));
            first = engine->playheadSamples.load();
            engine->punchTrack (0);
            perform (16, steady (recLevel));
            engine->punchTrack (0);
        }
        else
        {
            // What reaches the input in the first input latency after the start was performed
            // before it: the pass records from there.
            engine->playheadSamples = 1000;
            first = 1000 + inputLatency;
            ASSERT_TRUE (engine->setRecording (true));
            perform (1, steady (recLevel));
            engine->play();
            perform (16, steady (recLevel));
        }
        stopAndSettle();
        ASSERT_TRUE (engine->keptRecordings.empty()) << engine->lastRecordingError;

        const int length = 16 * block - (punch ? 0 : inputLatency);
        const juce::int64 p = first - inputLatency + offset;
        const juce::int64 e = p + length;

        // A pass gets its own 10 ms linear fades before it is merged; a punch goes in as played.
        const auto rec = [&] (juce::int64 k) {
            double g = 1.0;
            if (! punch)
                g = std::min ({ 1.0, (double) k / crossfade, (double) (length - 1 - k) / crossfade });
            return recLevel * g;
        };
        const auto join = [] (double outgoing, double incoming, juce::int64 i) {
            const double a = (double) i / crossfade * juce::MathConstants<double>::halfPi;
            return std::cos (a) * outgoing + std::sin (a) * incoming;
        };

        const auto wav = TestKit::readWav (takeFile);
        ASSERT_EQ (wav.numSamples(), 6000);
        for (juce::int64 k = 0; k < 6000; ++k)
        {
            double expected = takeLevel;
            if (k >= p && k < p + crossfade)
                expected = join (takeLevel, rec (k - p), k - p);
            else if (k >= p + crossfade && k < e - crossfade)
                expected = rec (k - p);
            else if (k >= e - crossfade && k < e)
                expected = join (rec (k - p), takeLevel, k - (e - crossfade));
            ASSERT_NEAR (wav.channels[0][(size_t) k], expected, 2.0e-5) << k;
        }
    }
}

//==============================================================================
TEST_F (RecordingTest, FullTrackIsPunchedNotPassedAndStopClosesPunchesBeforeThePass)
{
    openProject();
    const std::vector<float> take (8000, 0.25f);
    for (int i : { 0, 1, 2 })
        projectTake (i, take);
    for (int s = 0; s < 3; ++s)
        projectTake (3, take);
    for (int i = 0; i < 4; ++i)
        engine->setTrackArmed (i, true);

    std::array<Corvane::Take*, 4> before {};
    for (int i = 0; i < 4; ++i)
        before[(size_t) i] = engine->tracks[(size_t) i]->takes[(size_t) engine->tracks[(size_t) i]->activeTake.load()].get();

    std::vector<int> replaced;
    engine->onTakeReplacing = [&] (int i) {
        replaced.push_back (i);
        auto& t = *engine->tracks[(size_t) i];
        EXPECT_EQ (t.takes[(size_t) t.activeTake.load()].get(), before[(size_t) i]) << "the old take is already gone";
    };

    engine->playheadSamples = 1000;
    engine->play();
    perform (2, steady (0.3f));
    engine->punchTrack (0);
    engine->punchTrack (2);
    ASSERT_TRUE (engine->setRecording (true));
    EXPECT_FALSE (engine->passTracks[0]); // its punch records it
    EXPECT_TRUE (engine->passTracks[1]);
    EXPECT_FALSE (engine->passTracks[2]);
    EXPECT_FALSE (engine->passTracks[3]); // no free slot
    EXPECT_FALSE (engine->tracks[3]->isRecording());

    engine->punchTrack (3);
    EXPECT_TRUE (engine->punchStates[3].active.load());
    perform (8, steady (0.3f));
    stopAndSettle();

    EXPECT_EQ (replaced, (std::vector<int> { 0, 2, 3, 1 }));
    EXPECT_TRUE (engine->keptRecordings.empty()) << engine->lastRecordingError;
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_FALSE (engine->tracks[(size_t) i]->isRecording());
        EXPECT_FALSE (engine->punchStates[(size_t) i].active.load());
        EXPECT_TRUE (strayFiles (i).isEmpty()) << i;
    }
}

TEST_F (RecordingTest, PassAndPunchNeverTakeEachOthersWriter)
{
    openProject();
    projectTake (0, std::vector<float> (8000, 0.0f));
    projectTake (1, std::vector<float> (8000, 0.0f));
    engine->setTrackArmed (0, true);
    engine->setTrackArmed (1, true);
    int replacements = 0;
    engine->onTakeReplacing = [&] (int) { ++replacements; };

    // Track 1 is punched before the pass opens: the pass leaves it to its punch. On track 0 the
    // pass records, and the automatic punch-in that reaches it is refused.
    engine->playheadSamples = 1000;
    engine->punchTrack (1);
    ASSERT_TRUE (engine->setRecording (true));
    EXPECT_TRUE (engine->passTracks[0]);
    EXPECT_FALSE (engine->passTracks[1]);
    EXPECT_TRUE (engine->tracks[0]->freshPass.load());
    engine->play();
    perform (4, hitAt (2000));
    engine->punchTrack (0);
    EXPECT_FALSE (engine->punchStates[0].active.load());
    EXPECT_TRUE (engine->tracks[0]->isRecording());
    performUntil (3500, hitAt (2000));
    stopAndSettle();

    EXPECT_EQ (replacements, 2);
    EXPECT_TRUE (engine->keptRecordings.empty()) << engine->lastRecordingError;
    for (int i : { 0, 1 })
    {
        EXPECT_FALSE (engine->tracks[(size_t) i]->freshPass.load());
        EXPECT_TRUE (strayFiles (i).isEmpty()) << i;
        EXPECT_EQ (loudestIndex (playBack (i, 3000)), 2000u) << i;
    }
}

//==============================================================================
// A recording that can't go where it should is never lost: it becomes a take of its own in a free
// slot, still placed on the timeline, or stays on disk, and the failure is reported.
TEST_F (RecordingTest, RecordingIsKeptWhenItCannotBeWrittenIntoTheTake)
{
    struct Row
    {
        const char* name;
        bool punch;
        const char* blockedSuffix; // a folder where the editor's temporary file must go
        bool takeOutsideProject;
        bool slotsFull;
    };
    const Row rows[] = {
        { "merge fails", false, "_merge.wav", false, false },
        { "splice fails, no free slot", true, "_splice.wav", false, true },
        { "take outside the project", false, nullptr, true, false },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        TearDown();
        SetUp();
        openProject();

        std::vector<float> samples (8000, 0.0f);
        samples[300] = 0.3f;
        auto& t = *engine->tracks[0];
        juce::File takeFile;
        if (row.takeOutsideProject)
        {
            takeFile = giveTake (0, samples, "elsewhere");
            ASSERT_FALSE (engine->project.isInsideProject (takeFile));
        }
        else
        {
            for (int s = 0; s < (row.slotsFull ? 3 : 1); ++s)
                takeFile = projectTake (0, samples);
        }
        if (row.blockedSuffix != nullptr)
        {
            const auto blocker = takeFile.getSiblingFile (takeFile.getFileNameWithoutExtension() + row.blockedSuffix);
            ASSERT_TRUE (blocker.createDirectory());
        }
        const auto original = bytesOf (takeFile);
        const int activeBefore = t.activeTake.load();

        engine->setTrackArmed (0, true);
        engine->playheadSamples = 1000;
        if (row.punch)
        {
            engine->play();
            engine->punchTrack (0);
        }
        else
        {
            ASSERT_TRUE (engine->setRecording (true));
            engine->play();
        }
        performUntil (3700, hitAt (2500));
        stopAndSettle();

        EXPECT_TRUE (bytesOf (takeFile) == original) << "the take file was touched";
        ASSERT_EQ (engine->keptRecordings.size(), 1u);
        const auto kept = engine->keptRecordings[0];
        EXPECT_EQ (kept.track, 0);
        EXPECT_TRUE (kept.file.existsAsFile());
        EXPECT_TRUE (engine->lastRecordingError.isNotEmpty());
        EXPECT_EQ (kept.inTakeSlot, ! row.slotsFull);

        if (kept.inTakeSlot)
        {
            EXPECT_NE (t.activeTake.load(), activeBefore);
            EXPECT_EQ (t.takes[(size_t) t.activeTake.load()]->file, kept.file);
            EXPECT_EQ (loudestIndex (playBack (0, 3500)), 2500u);
        }
        else
        {
            EXPECT_EQ (t.activeTake.load(), activeBefore);
            for (auto& take : t.takes)
                EXPECT_NE (take->file, kept.file);
            const auto wav = TestKit::readWav (kept.file);
            EXPECT_EQ (loudestIndex (wav.channels[0]), 2500u) << "kept files are placed from time zero too";
            EXPECT_TRUE (engine->lastRecordingError.contains ("starting at 0:00.000 on the timeline"))
                << engine->lastRecordingError;
        }
    }
}

//==============================================================================
TEST_F (RecordingTest, RefusalsAndPassesThatNeverPlayed)
{
    openDevice (2, inputLatency, rate, block);
    engine->setTrackArmed (0, true);

    // No project: nothing opens.
    EXPECT_FALSE (engine->setRecording (true));
    EXPECT_FALSE (engine->recording);
    engine->punchTrack (0);
    EXPECT_FALSE (engine->punchStates[0].active.load());
    EXPECT_FALSE (engine->tracks[0]->isRecording());

    ASSERT_TRUE (engine->newProject ("Rec"));
    engine->setTrackArmed (0, true);
    EXPECT_FALSE (engine->setRecording (false));
    EXPECT_FALSE (engine->recording);
    EXPECT_FALSE (engine->tracks[0]->isRecording());

    ASSERT_TRUE (engine->setRecording (true));
    EXPECT_FALSE (engine->setRecording (false)); // a pass is ended by punchOut only
    EXPECT_FALSE (engine->setRecording (true));
    EXPECT_TRUE (engine->recording);
    EXPECT_TRUE (engine->tracks[0]->isRecording());
    EXPECT_TRUE (engine->tracks[0]->freshPass.load());

    // Ended without ever playing: the stopped blocks were not recorded, so nothing was.
    perform (4, steady (0.5f));
    engine->punchOut();
    EXPECT_FALSE (engine->recording);
    EXPECT_FALSE (engine->tracks[0]->freshPass.load());
    EXPECT_EQ (engine->tracks[0]->activeTake.load(), -1);
    EXPECT_TRUE (engine->project.takesDir (0).findChildFiles (juce::File::findFiles, false).isEmpty());
    EXPECT_TRUE (engine->keptRecordings.empty());
}

// Nothing would ever reach a writer without a running device: no pass or punch opens then, and
// no file is made.
TEST_F (RecordingTest, NothingOpensWithoutARunningDevice)
{
    ASSERT_TRUE (engine->newProject ("Rec"));
    engine->setTrackArmed (0, true);

    const auto refused = [this] (const char* when) {
        SCOPED_TRACE (when);
        EXPECT_FALSE (engine->isDeviceRunning());
        EXPECT_FALSE (engine->setRecording (true));
        EXPECT_FALSE (engine->recording);
        engine->play();
        engine->punchTrack (0);
        EXPECT_FALSE (engine->punchStates[0].active.load());
        EXPECT_FALSE (engine->tracks[0]->isRecording());
        engine->stop();
        EXPECT_TRUE (engine->project.takesDir (0).findChildFiles (juce::File::findFiles, false).isEmpty());
    };

    refused ("before any device");

    openDevice (2, inputLatency, rate, block);
    ASSERT_TRUE (engine->isDeviceRunning());
    ASSERT_TRUE (engine->setRecording (true));
    engine->punchOut();

    engine->deviceManager.closeAudioDevice();
    refused ("after the device closed");
}

// Disarming a track in the middle of a pass must not pull what it records afterwards forward:
// what it records once armed again goes where it was played.
TEST_F (RecordingTest, DisarmDuringAPassKeepsLaterAudioInPlace)
{
    openProject();
    engine->setTrackArmed (0, true);
    ASSERT_TRUE (engine->setRecording (true));
    engine->play();

    const juce::int64 first = 700, second = 2900;
    const auto hits = [=] (juce::int64 t) { return (t == first || t == second) ? 0.8f : 0.0f; };
    performUntil (1200, hits);
    engine->setTrackArmed (0, false); // while playing only the flag changes
    perform (6, hits);
    engine->setTrackArmed (0, true);
    performUntil (second + inputLatency + 600, hits);
    stopAndSettle();

    EXPECT_TRUE (engine->keptRecordings.empty()) << engine->lastRecordingError;
    const auto out = playBack (0, 3600);
    const std::vector<float> early (out.begin(), out.begin() + 1800);
    const std::vector<float> late (out.begin() + 1800, out.end());
    EXPECT_EQ ((juce::int64) loudestIndex (early), first);
    EXPECT_EQ ((juce::int64) loudestIndex (late) + 1800, second);
}

//==============================================================================
// An overdub changes the take only where the track was really played over: a stretch ends where
// the track is disarmed (or becomes the echo-send track) and where the playhead jumps, and the
// next stretch goes where it was played. Outside what was played over the take stays exactly as
// it was; inside, it holds what was performed at each position.
struct OverdubStep
{
    enum class Act
    {
        openPass,
        punch,
        disarm,
        arm,
        makeEchoSend,
        seekTo,
        stop
    };
    int block;
    Act act;
    double seconds = 0.0;
};

struct OverdubCase
{
    const char* name;
    bool passFromStop; // the pass opens before the transport starts, at 0
    std::vector<OverdubStep> steps;
};

void PrintTo (const OverdubCase& c, std::ostream* os)
{
    *os << c.name;
}

class OverdubTest : public RecordingTest, public ::testing::WithParamInterface<OverdubCase>
{
};

// A pass that jumps `seeks` times, a block or two apart, to places between 0.05 s and 0.15 s, then
// plays 60 blocks from 0.2 s on.
std::vector<OverdubStep> scrubSteps (int seeks)
{
    std::vector<OverdubStep> steps { { 5, OverdubStep::Act::openPass } };
    juce::Random random (7);
    int block = 6;
    for (int k = 0; k < seeks; ++k, block += 1 + (k % 2))
        steps.push_back ({ block, OverdubStep::Act::seekTo, 0.05 + 0.1 * random.nextDouble() });
    steps.push_back ({ block, OverdubStep::Act::seekTo, 0.2 });
    steps.push_back ({ block + 60, OverdubStep::Act::stop });
    return steps;
}

TEST_P (OverdubTest, TakeChangesOnlyWherePlayedOver)
{
    using Act = OverdubStep::Act;
    const auto& row = GetParam();
    openProject();

    constexpr int takeLength = 20000;
    std::vector<float> original ((size_t) takeLength);
    for (int k = 0; k < takeLength; ++k)
        original[(size_t) k] = 0.3f * (float) std::cos (k * 0.0113);
    const auto takeFile = projectTake (0, original);
    const auto before = TestKit::readWav (takeFile).channels[0];
    const Performer performed = [] (juce::int64 t) { return 0.2f * (float) std::sin ((double) t * 0.0297); };

    int rewrites = 0;
    engine->onTakeReplacing = [&rewrites] (int) { ++rewrites; };

    bool open = false, armed = true;
    engine->setTrackArmed (0, true);
    if (row.passFromStop)
    {
        ASSERT_TRUE (engine->setRecording (true));
        open = true;
    }
    along.recordingOpen = open;
    startPlaying();

    bool stopped = false;
    for (int b = 0; ! stopped; ++b)
    {
        for (const auto& step : row.steps)
        {
            if (step.block != b)
                continue;
            switch (step.act)
            {
                case Act::openPass: ASSERT_TRUE (engine->setRecording (true)); open = true; break;
                case Act::punch: engine->punchTrack (0); open = engine->punchStates[0].active.load(); break;
                case Act::disarm: engine->setTrackArmed (0, false); armed = false; break;
                case Act::arm: engine->setTrackArmed (0, true); armed = true; break;
                case Act::makeEchoSend: ASSERT_TRUE (engine->setEchoSendTrack (0, true)); armed = false; break;
                case Act::seekTo: engine->setPlayheadSeconds (step.seconds); break;
                case Act::stop: stopAndSettle(); open = false; stopped = true; break;
            }
        }
        along.recordingOpen = open;
        along.armed = armed;
        if (! stopped)
            playAlong (1, performed);
    }

    EXPECT_TRUE (engine->keptRecordings.empty()) << engine->lastRecordingError;
    EXPECT_TRUE (engine->lastRecordingError.isEmpty()) << engine->lastRecordingError;
    EXPECT_TRUE (strayFiles (0).isEmpty());
    EXPECT_EQ (rewrites, 1) << "the take is rewritten once, however many stretches the recording holds";

    const auto spans = recordedSpans();
    ASSERT_FALSE (spans.empty());
    const auto wav = TestKit::readWav (takeFile);
    ASSERT_EQ (wav.numSamples(), takeLength);

    int interior = 0;
    for (juce::int64 k = 0; k < takeLength; ++k)
    {
        bool covered = false;
        juce::int64 nearestEdge = std::numeric_limits<juce::int64>::max();
        for (const auto& [start, end] : spans)
        {
            covered = covered || (k >= start && k < end);
            nearestEdge = std::min ({ nearestEdge, std::abs (k - start), std::abs (k - end) });
        }

        const float got = wav.channels[0][(size_t) k];
        if (! covered)
        {
            ASSERT_EQ (got, before[(size_t) k]) << "timeline sample " << k << " was never played over";
        }
        else if (nearestEdge >= 2 * crossfade)
        {
            ASSERT_NEAR (got, performed (k), 2.0f * TestKit::step24) << "timeline sample " << k;
            ++interior;
        }
    }
    EXPECT_GT (interior, 2000);
}

INSTANTIATE_TEST_SUITE_P (
    Overdubs, OverdubTest,
    ::testing::Values (
        OverdubCase { "DisarmedDuringAPassFromStop", true,
                      { { 40, OverdubStep::Act::disarm }, { 120, OverdubStep::Act::stop } } },
        OverdubCase { "MadeTheEchoSendTrackDuringAPass", true,
                      { { 40, OverdubStep::Act::makeEchoSend }, { 120, OverdubStep::Act::stop } } },
        OverdubCase { "DisarmedAndRearmedDuringAPass", true,
                      { { 40, OverdubStep::Act::disarm },
                        { 75, OverdubStep::Act::arm },
                        { 130, OverdubStep::Act::stop } } },
        OverdubCase { "DisarmedDuringAPunch", false,
                      { { 10, OverdubStep::Act::punch },
                        { 45, OverdubStep::Act::disarm },
                        { 100, OverdubStep::Act::punch },
                        { 110, OverdubStep::Act::stop } } },
        OverdubCase { "SeekForwardDuringAPass", false,
                      { { 5, OverdubStep::Act::openPass },
                        { 40, OverdubStep::Act::seekTo, 0.32 },
                        { 80, OverdubStep::Act::stop } } },
        OverdubCase { "SeekBackDuringAPass", false,
                      { { 5, OverdubStep::Act::openPass },
                        { 90, OverdubStep::Act::seekTo, 0.07 },
                        { 125, OverdubStep::Act::stop } } },
        OverdubCase { "SeekForwardDuringAPunch", false,
                      { { 5, OverdubStep::Act::punch },
                        { 40, OverdubStep::Act::seekTo, 0.32 },
                        { 75, OverdubStep::Act::punch },
                        { 80, OverdubStep::Act::stop } } },
        // A scrub: far more jumps than a recording once had room for, then a long stretch
        // elsewhere that must still be recorded.
        OverdubCase { "ScrubbedDuringAPass", false, scrubSteps (1500) }),
    [] (const auto& info) { return std::string (info.param.name); });

// A pass on an empty track from 0 s, moved from 1 s to 3 s while it goes on, stopped at 4 s:
// what was performed before the seek plays where it was performed, what came after it plays at
// 3-4 s, and nothing plays in between. The performer plays a quiet bed under the hits, so the take
// shows exactly which timeline samples hold a recording.
TEST_F (RecordingTest, SeekDuringAPassPutsEachPerformanceWhereItWasPlayed)
{
    openProject();
    const juce::int64 second = (juce::int64) rate;
    const juce::int64 early = second / 2, justBefore = second - 700, justAfter = 3 * second + 700,
                      late = 3 * second + second / 2;
    const Performer hits = [=] (juce::int64 t) {
        return (t == early || t == justBefore || t == justAfter || t == late) ? 0.8f : 0.05f;
    };

    engine->setTrackArmed (0, true);
    ASSERT_TRUE (engine->setRecording (true));
    along.recordingOpen = true;
    startPlaying();
    while (along.nextHeard < second)
        playAlong (1, hits);
    engine->setPlayheadSeconds (3.0);
    playAlong (1, hits);
    ASSERT_EQ (along.nextHeard, 3 * second);
    while (along.nextHeard < 4 * second)
        playAlong (1, hits);
    stopAndSettle();

    EXPECT_TRUE (engine->keptRecordings.empty()) << engine->lastRecordingError;
    EXPECT_TRUE (strayFiles (0).isEmpty());

    // Sound exactly over the two stretches played (their end samples are faded to 0), none elsewhere.
    auto& t = *engine->tracks[0];
    ASSERT_EQ (t.activeTake.load(), 0);
    const auto take = TestKit::readWav (t.takes[0]->file).channels.at (0);
    const auto spans = recordedSpans();
    ASSERT_EQ (spans.size(), 2u);
    EXPECT_EQ (spans[1].first, 3 * second);
    for (juce::int64 k = 0; k < 4 * second; ++k)
    {
        const auto index = (size_t) (k + t.latencyOffset.load());
        const float got = index < take.size() ? take[index] : 0.0f;
        bool inside = false, edge = false;
        for (const auto& [start, end] : spans)
        {
            inside = inside || (k >= start && k < end);
            edge = edge || k == start || k == end - 1;
        }
        if (! inside)
        {
            ASSERT_EQ (got, 0.0f) << "nothing was played at timeline sample " << k;
        }
        else if (! edge)
        {
            ASSERT_NE (got, 0.0f) << "timeline sample " << k << " was played";
        }
    }

    const auto out = playBack (0, (int) (4 * second));
    for (const auto hit : { early, justBefore, justAfter, late })
    {
        const auto from = hit - 300, to = hit + 300;
        const std::vector<float> around (out.begin() + from, out.begin() + to);
        EXPECT_EQ ((juce::int64) loudestIndex (around) + from, hit);
        EXPECT_GT (std::abs (out[(size_t) hit]), 0.2f) << hit;
    }
    const auto gap = std::max_element (out.begin() + second + crossfade, out.begin() + 3 * second,
                                       [] (float a, float b) { return std::abs (a) < std::abs (b); });
    EXPECT_EQ (*gap, 0.0f) << "at timeline sample " << (gap - out.begin());
}

//==============================================================================
// A write error (a full disk; here the file-size limit) stops the writer for good: the file holds
// whole audio from the start of the recording up to there. That much is worked in like any
// recording, and the user is told where recording stopped and where the audio is; nothing is
// left on disk that no slot names.
#if JUCE_LINUX || JUCE_BSD || JUCE_MAC
TEST_F (RecordingTest, ARecordingCutShortByAWriteErrorIsWorkedInAsFarAsItGotAndReported)
{
    for (const bool overdub : { false, true })
    {
        SCOPED_TRACE (overdub ? "overdub" : "new take");
        TearDown();
        SetUp();
        openProject();

        auto& t = *engine->tracks[0];
        if (overdub)
            projectTake (0, std::vector<float> (50000, 0.3f));

        engine->setTrackArmed (0, true);
        engine->play();
        perform (2, steady (0.25f));
        const auto start = engine->playheadSamples.load();
        ASSERT_TRUE (engine->setRecording (true));
        const auto recording = engine->recordFiles[0];

        rlimit old {};
        ASSERT_EQ (getrlimit (RLIMIT_FSIZE, &old), 0);
        auto* oldHandler = std::signal (SIGXFSZ, SIG_IGN);
        rlimit small = old;
        small.rlim_cur = 64 * 1024; // a second of 24-bit mono needs 130 kB
        ASSERT_EQ (setrlimit (RLIMIT_FSIZE, &small), 0);

        perform ((int) rate / block, steady (0.25f));
        const bool hitTheLimit = TestKit::waitFor ([&] { return recording.getSize() >= (juce::int64) small.rlim_cur; });

        setrlimit (RLIMIT_FSIZE, &old);
        std::signal (SIGXFSZ, oldHandler);
        ASSERT_TRUE (hitTheLimit);

        stopAndSettle();

        EXPECT_TRUE (engine->keptRecordings.empty()) << engine->lastRecordingError;
        ASSERT_EQ (t.activeTake.load(), 0);
        const auto takeFile = t.takes[0]->file;
        ASSERT_EQ (engine->recordingReports.size(), 1) << engine->recordingReports.joinIntoString ("\n");
        const auto report = engine->recordingReports[0];
        EXPECT_TRUE (report.startsWith ("Track 1: recording stopped after ")) << report;
        EXPECT_TRUE (report.contains (takeFile.getFullPathName())) << report;
        EXPECT_TRUE (strayFiles (0).isEmpty());

        // What reached the file lies where it was played, from the start of the recording on:
        // 64 kB of 24-bit samples, less the header, is about 21800 samples. The first one arrived
        // at the playhead start, was played one input latency before, and lies at that timeline
        // sample plus the offset the track reads with (the input latency for a first take).
        const auto take = TestKit::readWav (takeFile).channels.at (0);
        const auto first = (size_t) (start - inputLatency + t.latencyOffset.load());
        for (auto n = first + crossfade; n < first + 21000; ++n)
            ASSERT_NEAR (take.at (n), 0.25f, 1.0e-4f) << "at take sample " << n;
        if (overdub)
        {
            EXPECT_EQ (take.size(), 50000u);
            for (auto n = first + 22500; n < 49000; ++n)
                ASSERT_NEAR (take.at (n), 0.3f, 1.0e-4f) << "the take was changed beyond the cut, at " << n;
        }
        else
        {
            EXPECT_EQ (t.latencyOffset.load(), inputLatency);
            EXPECT_GT (take.size(), first + 21000);
            EXPECT_LT (take.size(), first + 22500);
        }
    }
}
#endif

// Silence that one recording still owed (blocks its full queue refused) must not be written into
// the next recording on the track, which would move everything after its first block.
TEST_F (RecordingTest, SilenceOwedByOneRecordingIsNotPaidIntoTheNext)
{
    auto& t = *engine->tracks[0];
    t.armed = true;

    // Hold the track's disk thread so that the first recording's queue fills and refuses blocks.
    TestKit::DiskStaller staller;
    t.writerThread.addTimeSliceClient (&staller);
    ASSERT_TRUE (staller.entered.wait (5000));

    ASSERT_TRUE (t.startRecording (home.getChildFile ("first.wav"), rate, 1));
    std::vector<float> level ((size_t) block, 0.2f);
    const float* in[] = { level.data() };
    juce::int64 head = 0;
    for (int b = 0; b < 300; ++b, head += block)
        t.writeInputSamples (in, 1, block, head);
    staller.release.signal();

    // The next recording replaces the first at once.
    const auto next = home.getChildFile ("next.wav");
    ASSERT_TRUE (t.startRecording (next, rate, 1));
    const auto hit = TestKit::impulse (block, 10, 0.8f);
    const float* hitIn[] = { hit.data() };
    t.writeInputSamples (in, 1, block, 50000);
    t.writeInputSamples (hitIn, 1, block, 50000 + block);
    t.stopRecording (0);
    t.writerThread.removeTimeSliceClient (&staller);

    const auto wav = TestKit::readWav (next);
    ASSERT_EQ (wav.numSamples(), 2 * block);
    EXPECT_EQ (loudestIndex (wav.channels[0]), (std::size_t) block + 10);
    EXPECT_EQ (t.firstRecordedSample(), 50000);
}

//==============================================================================
// Recordings that close at one moment stop taking input at one moment. Working each into its take
// takes time, during which the audio thread goes on; a track still recording meanwhile would
// record over what follows the out point. Here the audio runs on while every take is rewritten.
struct ClosingTogether
{
    const char* name;
    bool punch;   // the tracks record in punches, else in a pass
    bool byStop;  // closed by stop, else by the hand punch or the end of the pass while playing
};

void PrintTo (const ClosingTogether& c, std::ostream* os)
{
    *os << c.name;
}

class ClosingTogetherTest : public RecordingTest, public ::testing::WithParamInterface<ClosingTogether>
{
};

TEST_P (ClosingTogetherTest, EveryTrackStopsRecordingAtTheSameSample)
{
    const auto& row = GetParam();
    openProject();
    constexpr int numRecorded = 4;

    std::array<bool, 8> chosen {};
    for (int i = 0; i < numRecorded; ++i)
    {
        projectTake (i, std::vector<float> (20000, 0.0f));
        engine->setTrackArmed (i, true);
        chosen[(size_t) i] = true;
    }

    engine->play();
    perform (4, steady (0.25f));
    if (row.punch)
        engine->punchTracks (chosen);
    else
        ASSERT_TRUE (engine->setRecording (true));
    perform (40, steady (0.25f));

    // The device goes on while the takes are rewritten.
    int rewrites = 0;
    engine->onTakeReplacing = [&] (int) {
        ++rewrites;
        perform (6, steady (0.25f));
    };
    if (row.byStop)
        engine->stop();
    else if (row.punch)
        engine->punchTracks (chosen);
    else
        engine->punchOut();
    EXPECT_EQ (rewrites, numRecorded);
    engine->onTakeReplacing = nullptr;
    stopAndSettle();
    EXPECT_TRUE (engine->keptRecordings.empty()) << engine->lastRecordingError;

    // Where each silent take now holds sound: every one must, from the same sample to the same sample.
    std::vector<std::pair<juce::int64, juce::int64>> sounding;
    for (int i = 0; i < numRecorded; ++i)
    {
        const auto take = TestKit::readWav (engine->tracks[(size_t) i]->takes[0]->file).channels.at (0);
        juce::int64 first = -1, last = -1;
        for (size_t k = 0; k < take.size(); ++k)
        {
            if (std::abs (take[k]) > 1.0e-6f)
            {
                if (first < 0)
                    first = (juce::int64) k;
                last = (juce::int64) k;
            }
        }
        ASSERT_GE (first, 0) << "track " << i + 1 << " recorded nothing";
        sounding.emplace_back (first, last);
    }
    for (int i = 1; i < numRecorded; ++i)
    {
        EXPECT_EQ (sounding[(size_t) i].first, sounding[0].first)
            << "track " << i + 1 << " started recording at another moment than track 1";
        EXPECT_EQ (sounding[(size_t) i].second, sounding[0].second)
            << "track " << i + 1 << " went on recording after track 1 had stopped";
    }
}

INSTANTIATE_TEST_SUITE_P (
    Closings, ClosingTogetherTest,
    ::testing::Values (ClosingTogether { "HandPunchOut", true, false }, ClosingTogether { "StopWithPunches", true, true },
                       ClosingTogether { "PassEndedWhilePlaying", false, false },
                       ClosingTogether { "StopDuringAPass", false, true }),
    [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
// Arming and disarming count from the moment of playing, as seeks do: what arrives within one
// input latency after a disarm was played before it and is recorded; what arrives within one
// after an arm was played before it and is not.
TEST_F (RecordingTest, ArmAndDisarmCountFromTheMomentOfPlaying)
{
    constexpr double hz = 48000.0;
    constexpr int latency = 1000;
    openDevice (2, latency, hz, block);
    ASSERT_TRUE (engine->newProject ("Arm"));
    engine->bleedEnabled = false;

    // The performer plays a steady level all along; the input carries it one latency late.
    const auto run = [&] (juce::int64 until) {
        while (engine->playheadSamples.load() < until)
            runBlock ({ std::vector<float> ((size_t) block, 0.3f) });
    };
    const juce::int64 second = (juce::int64) hz;

    engine->setTrackArmed (0, true);
    ASSERT_TRUE (engine->setRecording (true));
    engine->play();
    run (second);
    engine->setTrackArmed (0, false);
    run (2 * second);
    engine->setTrackArmed (0, true);
    run (3 * second);
    engine->setTrackArmed (0, false);
    run (3 * second + 3 * latency);
    stopAndSettle();
    ASSERT_TRUE (engine->keptRecordings.empty()) << engine->lastRecordingError;

    // The take on the timeline: sound over [0, 1 s) and [2 s, 3 s), the ends faded to 0.
    auto& t = *engine->tracks[0];
    ASSERT_EQ (t.activeTake.load(), 0);
    const auto take = TestKit::readWav (t.takes[0]->file).channels.at (0);
    const auto at = [&] (juce::int64 k) {
        const auto index = k + t.latencyOffset.load();
        return index >= 0 && index < (juce::int64) take.size() ? take[(size_t) index] : 0.0f;
    };
    std::vector<juce::int64> edges; // where the sound starts or stops
    for (juce::int64 k = 1; k < 4 * second; ++k)
        if ((at (k) != 0.0f) != (at (k - 1) != 0.0f))
            edges.push_back (k);
    ASSERT_EQ (edges.size(), 4u);
    // The first and last samples of a stretch are faded to 0: sound from start + 1 to end - 2.
    EXPECT_EQ (edges[1], second - 1);
    EXPECT_EQ (edges[2], 2 * second + 1);
    EXPECT_EQ (edges[3], 3 * second - 1);
}

//==============================================================================
// A latency offset beyond any input latency (set by a bug, or in a file from elsewhere) would
// place the recording that far away and fill the disk with silence: the recording is kept as it
// is and reported, and the take is left alone.
TEST_F (RecordingTest, ARecordingThatWouldLandFarFromWhereItWasPlayedIsKept)
{
    for (const bool activeTake : { true, false })
    {
        SCOPED_TRACE (activeTake ? "merged into the active take" : "a take of its own");
        TearDown();
        SetUp();
        openProject();

        auto& t = *engine->tracks[0];
        const auto takeFile = projectTake (0, std::vector<float> (20000, 0.1f), 100000000);
        const auto original = bytesOf (takeFile);
        if (! activeTake)
            t.activeTake = -1; // the track has a take, so the recording keeps the track's offset

        engine->setTrackArmed (0, true);
        engine->play();
        perform (2, steady (0.25f));
        ASSERT_TRUE (engine->setRecording (true));
        const auto recording = engine->recordFiles[0];
        perform (30, steady (0.25f));
        stopAndSettle();

        ASSERT_EQ (engine->keptRecordings.size(), 1u);
        EXPECT_EQ (engine->keptRecordings[0].file, recording);
        EXPECT_FALSE (engine->keptRecordings[0].inTakeSlot);
        EXPECT_TRUE (engine->lastRecordingError.contains ("100000000")) << engine->lastRecordingError;
        EXPECT_TRUE (recording.existsAsFile());
        EXPECT_TRUE (bytesOf (takeFile) == original);
        EXPECT_EQ (t.findFreeSlot(), 1) << "nothing went into a slot";
        for (const auto& f : engine->project.takesDir (0).findChildFiles (juce::File::findFiles, false))
            EXPECT_LT (f.getSize(), 1000000) << f.getFullPathName();
    }
}

//==============================================================================
// A pass from stop holds exactly what was performed while the transport played: nothing of what
// reached the input before the start (it was performed while the transport stood), however long
// the track was armed before, and its fades and joins begin at the first played sample.
TEST_F (RecordingTest, PassFromStopRecordsExactlyThePlayedWindow)
{
    for (const bool onATake : { false, true })
    {
        SCOPED_TRACE (onATake ? "merged into a take" : "a take of its own");
        TearDown();
        SetUp();
        openProject();

        constexpr int takeLength = 12000;
        std::vector<float> original ((size_t) takeLength);
        for (int k = 0; k < takeLength; ++k)
            original[(size_t) k] = 0.3f * (float) std::cos (k * 0.0113);
        if (onATake)
            projectTake (0, original);
        const Performer performed = [] (juce::int64 t) { return 0.2f * (float) std::sin ((double) t * 0.61); };

        // Armed well before the pass, the input carrying something else while stopped.
        engine->setTrackArmed (0, true);
        engine->playheadSamples = 1000;
        perform (3, performed, 0.9f);
        ASSERT_TRUE (engine->setRecording (true));
        perform (2, performed, 0.9f);
        const juce::int64 start = engine->playheadSamples.load();
        startPlaying();
        playAlong (40, performed);
        // The virtual device calls back on this thread, so no block can bring in what arrives after
        // the stop: the pass ends with what was performed by the time the stop was asked for.
        const juce::int64 end = engine->playheadSamples.load() - inputLatency;
        stopAndSettle();
        ASSERT_TRUE (engine->keptRecordings.empty()) << engine->lastRecordingError;

        auto& t = *engine->tracks[0];
        const auto take = TestKit::readWav (t.takes[0]->file).channels.at (0);
        const int offset = t.latencyOffset.load();
        const auto length = end - start;
        const auto faded = [&] (juce::int64 k) {
            const auto i = k - start;
            const double g = std::min ({ 1.0, (double) i / crossfade, (double) (length - 1 - i) / crossfade });
            return performed (k) * g;
        };
        const auto join = [] (double outgoing, double incoming, juce::int64 i) {
            const double a = (double) i / crossfade * juce::MathConstants<double>::halfPi;
            return std::cos (a) * outgoing + std::sin (a) * incoming;
        };
        // What the track plays at each timeline sample k.
        for (juce::int64 k = 0; k < end + 1000; ++k)
        {
            const auto index = k + offset;
            const double old = onATake && index < takeLength ? original[(size_t) index] : 0.0;
            double expected = old;
            if (k >= start && k < end)
            {
                expected = faded (k);
                if (onATake && k < start + crossfade)
                    expected = join (old, faded (k), k - start);
                else if (onATake && k >= end - crossfade)
                    expected = join (faded (k), old, k - (end - crossfade));
            }
            const double got = index < (juce::int64) take.size() ? take[(size_t) index] : 0.0;
            ASSERT_NEAR (got, expected, 4.0 * TestKit::step24) << "timeline sample " << k << ", pass from " << start;
        }
    }
}

//==============================================================================
// Automatic punches: each armed track takes in exactly what is performed from the in point's
// sample up to the out point's (up to the stop without one), whatever the message thread is doing:
// here it does nothing at all until long after the out point. Outside the points the takes stay as
// they were, sample for sample.
struct AutoPunchCase
{
    const char* name;
    juce::int64 start, in, out; // out -1: an in point alone, ended by the stop
    bool armTrack2Later;        // track 2 armed during the pre-roll, the timer then running once
};

void PrintTo (const AutoPunchCase& c, std::ostream* os)
{
    *os << c.name;
}

class AutoPunchTest : public RecordingTest, public ::testing::WithParamInterface<AutoPunchCase>
{
};

TEST_P (AutoPunchTest, RecordsExactlyFromTheInPointToTheOutPoint)
{
    const auto& row = GetParam();
    openProject();

    constexpr int takeLength = 16000;
    const std::array<int, 3> offsets { 0, 30, 0 }; // each track's latency offset
    std::array<std::vector<float>, 3> originals;
    std::array<juce::File, 3> takeFiles;
    for (int i = 0; i < 3; ++i)
    {
        auto& original = originals[(size_t) i];
        original.resize ((size_t) takeLength);
        for (int k = 0; k < takeLength; ++k)
            original[(size_t) k] = 0.3f * (float) std::cos (k * (0.0113 + 0.002 * i));
        takeFiles[(size_t) i] = projectTake (i, original, offsets[(size_t) i]);
    }
    const Performer performed = [] (juce::int64 t) { return 0.2f * (float) std::sin ((double) t * 0.61); };

    engine->setTrackArmed (0, true);
    engine->setTrackArmed (1, true);
    engine->punchInSample = row.in;
    engine->punchOutSample = row.out;
    engine->playheadSamples = row.start;
    perform (2, performed); // stopped
    engine->startAutoPunch();
    ASSERT_TRUE (engine->playing.load());
    along.nextHeard = row.start;
    along.recordingOpen = true;

    if (row.armTrack2Later)
    {
        playAlong (4, performed);
        ASSERT_LT (engine->playheadSamples.load(), row.in);
        engine->setTrackArmed (2, true);
        engine->updateAutoPunch();
        EXPECT_TRUE (engine->punchStates[2].active.load());
    }

    // No timer tick until well past the out point.
    const juce::int64 until = (row.out >= 0 ? row.out : row.in + 4000) + 3000;
    while (engine->playheadSamples.load() < until)
        playAlong (1, performed);
    juce::int64 end = row.out;
    if (row.out >= 0)
    {
        engine->updateAutoPunch(); // the out point has gone by: the punches are worked in now
        for (int i = 0; i < 3; ++i)
            EXPECT_FALSE (engine->punchStates[(size_t) i].active.load()) << i;
        stopAndSettle();
    }
    else
    {
        end = engine->playheadSamples.load() - inputLatency; // performed by the stop
        stopAndSettle();
    }
    ASSERT_TRUE (engine->keptRecordings.empty()) << engine->lastRecordingError;

    const auto join = [] (double outgoing, double incoming, juce::int64 i, juce::int64 fade) {
        const double a = (double) i / (double) fade * juce::MathConstants<double>::halfPi;
        return std::cos (a) * outgoing + std::sin (a) * incoming;
    };
    const int recorded = row.armTrack2Later ? 3 : 2;
    for (int i = 0; i < 3; ++i)
    {
        SCOPED_TRACE ("track " + std::to_string (i + 1));
        const auto take = TestKit::readWav (takeFiles[(size_t) i]).channels.at (0);
        ASSERT_EQ ((int) take.size(), takeLength);
        EXPECT_TRUE (strayFiles (i).isEmpty());
        const auto& original = originals[(size_t) i];
        const int o = offsets[(size_t) i];
        // The punch goes in as played, spliced with joins inside the points.
        const juce::int64 s = row.in + o, e = end + o;
        const juce::int64 fade = std::min<juce::int64> ({ (e - s) / 2, crossfade, s });
        for (juce::int64 k = 0; k < takeLength; ++k)
        {
            double expected = original[(size_t) k];
            if (i < recorded && k >= s && k < e)
            {
                const double p = performed (k - o);
                expected = p;
                if (k < s + fade)
                    expected = join (original[(size_t) k], p, k - s, fade);
                else if (k >= e - fade)
                    expected = join (p, original[(size_t) k], k - (e - fade), fade);
            }
            // The joins are worked in single precision.
            ASSERT_NEAR (take[(size_t) k], expected, 4.0 * TestKit::step24) << "take sample " << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P (
    Punches, AutoPunchTest,
    ::testing::Values (AutoPunchCase { "InAndOutPoints", 1000, 5003, 9001, false },
                       AutoPunchCase { "InPointAloneUntilTheStop", 1000, 5003, -1, false },
                       AutoPunchCase { "StartedOnTheInPoint", 2000, 2000, 6100, false },
                       AutoPunchCase { "TrackArmedDuringThePreRoll", 1000, 5003, 9001, true }),
    [] (const auto& info) { return std::string (info.param.name); });

// While an automatic punch records, its track's take is silent from the in point's sample to the
// out point's, and plays on either side of them.
TEST_F (RecordingTest, AnAutomaticPunchSilencesTheTakeExactlyBetweenThePoints)
{
    openProject();
    projectTake (0, std::vector<float> (20000, 0.25f));
    engine->setTrackArmed (0, true);
    constexpr juce::int64 in = 3003, out = 7001;
    engine->punchInSample = in;
    engine->punchOutSample = out;
    engine->playheadSamples = 1000;
    engine->startAutoPunch();

    std::vector<bool> sounding (9000 + block, false); // by timeline sample
    while (engine->playheadSamples.load() < 9000)
    {
        const auto head = engine->playheadSamples.load();
        runBlock(); // the input is silent
        const auto* d = engine->trackBuffers[0].getReadPointer (0);
        for (int s = 0; s < block; ++s)
            sounding[(size_t) (head + s)] = std::abs (d[s]) > 1.0e-3f;
    }
    stopAndSettle();

    for (juce::int64 k = 1000; k < 9000; ++k)
        ASSERT_EQ (sounding[(size_t) k], k < in || k >= out) << "timeline sample " << k;
}

//=======================================================================}

//==============================================================================
// Take files deleted behind the program's back (a file manager, a sync tool): the next recording
// on each track takes a name that no slot names, and goes into the slot of the missing take as a
// take of its own. Given the missing take's own name, it used to be worked into itself and
// deleted, and every later recording on the track with it.
TEST_F (RecordingTest, RecordingsAfterTheirTakeFilesWentMissingBecomeTakes)
{
    openProject();
    std::array<juce::File, 2> missing;
    for (int i : { 0, 1 })
    {
        missing[(size_t) i] = projectTake (i, std::vector<float> (4000, 0.2f));
        ASSERT_TRUE (missing[(size_t) i].deleteFile());
    }

    // Track 1 in a pass, track 2 punched by hand while it runs.
    engine->setTrackArmed (0, true);
    ASSERT_TRUE (engine->setRecording (true));
    engine->setTrackArmed (1, true);
    engine->play();
    perform (2, hitAt (1500));
    engine->punchTrack (1);
    ASSERT_TRUE (engine->punchStates[1].active.load());
    performUntil (3000, hitAt (1500));
    stopAndSettle();

    EXPECT_TRUE (engine->keptRecordings.empty()) << engine->lastRecordingError;
    ASSERT_TRUE (engine->saveProject());
    const auto saved = juce::JSON::parse (engine->project.projectDir.getChildFile ("project.json"));

    for (int i : { 0, 1 })
    {
        SCOPED_TRACE ("track " + std::to_string (i + 1));
        auto& t = *engine->tracks[(size_t) i];
        ASSERT_EQ (t.activeTake.load(), 0) << "the missing take's slot counts as empty";
        const auto file = t.takes[0]->file;
        EXPECT_TRUE (file.existsAsFile());
        EXPECT_NE (file, missing[(size_t) i]);
        EXPECT_FALSE (missing[(size_t) i].exists());
        EXPECT_EQ (engine->project.projectDir.getChildFile (saved["tracks"][i]["takes"][0].toString()), file);
        EXPECT_EQ (loudestIndex (playBack (i, 2500)), 1500u);
    }
}

//==============================================================================
// A recording is never written into a take of another rate. A 48 kHz take on a 44.1 kHz device:
// a pass or punch on its track is refused for that track and said so, naming both rates; so is
// one on a track without a take, whose take would never play in time with the 48 kHz one.
// Nothing is recorded and no file changes.
TEST_F (RecordingTest, RecordingAtAnotherRateThanTheTakeIsRefused)
{
    struct Row
    {
        const char* name;
        bool punch;
        int track; // 0 holds the 48 kHz take, 1 none
    };
    const Row rows[] = {
        { "pass over the take", false, 0 },
        { "punch into the take", true, 0 },
        { "pass on a track without a take", false, 1 },
        { "punch on a track without a take", true, 1 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        TearDown();
        SetUp();
        openProject();

        const auto takeFile = engine->project.newTakeFile (0);
        ASSERT_TRUE (TestKit::writeWav (takeFile, { std::vector<float> (20000, 0.3f) }, 48000.0));
        engine->tracks[0]->loadFileAsTake (takeFile, 0);
        engine->prepareTracksForPlayback();
        const auto original = bytesOf (takeFile);

        auto& t = *engine->tracks[(size_t) row.track];
        engine->setTrackArmed (row.track, true);
        if (row.punch)
        {
            engine->play();
            perform (2, steady (0.25f));
            engine->punchTrack (row.track);
            EXPECT_FALSE (engine->punchStates[(size_t) row.track].active.load());
        }
        else
        {
            ASSERT_TRUE (engine->setRecording (true));
            engine->play();
        }
        EXPECT_FALSE (t.isRecording());
        perform (20, steady (0.25f));
        stopAndSettle();

        EXPECT_TRUE (bytesOf (takeFile) == original);
        EXPECT_EQ (engine->project.takesDir (row.track).findChildFiles (juce::File::findFiles, false).size(),
                   row.track == 0 ? 1 : 0);
        EXPECT_EQ (t.activeTake.load(), row.track == 0 ? 0 : -1);
        ASSERT_EQ (engine->recordingReports.size(), 1);
        const auto report = engine->recordingReports[0];
        EXPECT_TRUE (report.startsWith ("Track " + juce::String (row.track + 1) + " was not recorded")) << report;
        EXPECT_TRUE (report.contains ("48000 Hz") && report.contains ("44100 Hz")) << report;
        EXPECT_TRUE (engine->keptRecordings.empty());
    }
}

// The take a pass would go into is replaced, while the pass runs, by a file of another rate (a
// sync tool, say): the recording is not written into it but becomes a take of its own, and is
// reported.
TEST_F (RecordingTest, ATakeOfAnotherRateByTheEndOfAPassIsLeftAlone)
{
    openProject();
    const auto takeFile = projectTake (0, std::vector<float> (20000, 0.3f));
    engine->setTrackArmed (0, true);
    ASSERT_TRUE (engine->setRecording (true));
    engine->play();
    perform (10, steady (0.25f));
    ASSERT_TRUE (TestKit::writeWav (takeFile, { std::vector<float> (20000, 0.3f) }, 48000.0));
    const auto replaced = bytesOf (takeFile);
    perform (10, steady (0.25f));
    stopAndSettle();

    EXPECT_TRUE (bytesOf (takeFile) == replaced);
    ASSERT_EQ (engine->keptRecordings.size(), 1u);
    const auto kept = engine->keptRecordings[0];
    EXPECT_TRUE (kept.inTakeSlot);
    EXPECT_EQ (engine->tracks[0]->activeTake.load(), 1);
    EXPECT_EQ (engine->tracks[0]->takes[1]->file, kept.file);
    EXPECT_TRUE (engine->lastRecordingError.contains ("48000 Hz") && engine->lastRecordingError.contains ("44100 Hz"))
        << engine->lastRecordingError;
}

//==============================================================================
// Whatever a recording changes in the slots is in "project.json" as soon as it is worked in, so a
// crash right after it can't leave a new take as a file that no project names. Each row reads the
// file at once, with no save of its own: a hand punch into a slot whose take file went missing
// (while the transport runs on), an automatic punch on a track without a take (worked in once the
// out point has gone by, as the console's timer asks), and a pass on an empty track ended by the
// record key while playing.
TEST_F (RecordingTest, WhatARecordingPutsInTheSlotsIsInTheProjectFileAtOnce)
{
    enum class Way { handPunch, automaticPunch, pass };
    const std::pair<const char*, Way> rows[] = {
        { "hand punch where the take file went missing", Way::handPunch },
        { "automatic punch on a track without a take", Way::automaticPunch },
        { "pass on an empty track ended while playing", Way::pass },
    };

    for (const auto& [name, way] : rows)
    {
        SCOPED_TRACE (name);
        TearDown();
        SetUp();
        openProject();
        const auto projectFile = engine->project.projectDir.getChildFile ("project.json");

        auto& t = *engine->tracks[2];
        juce::File missing;
        if (way == Way::handPunch)
        {
            missing = projectTake (2, std::vector<float> (40000, 0.2f));
            ASSERT_TRUE (missing.deleteFile());
        }
        engine->setTrackArmed (2, true);

        if (way == Way::automaticPunch)
        {
            engine->punchInSample = 2000;
            engine->punchOutSample = 6000;
            engine->startAutoPunch();
            performUntil (6000 + 2 * block + inputLatency, steady (0.25f));
            engine->updateAutoPunch();
            ASSERT_FALSE (engine->punchStates[2].active.load());
        }
        else if (way == Way::handPunch)
        {
            engine->play();
            perform (4, steady (0.25f));
            engine->punchTrack (2);
            perform (30, steady (0.25f));
            engine->punchTrack (2);
        }
        else
        {
            ASSERT_TRUE (engine->setRecording (true));
            engine->play();
            perform (30, steady (0.25f));
            engine->punchOut();
        }
        ASSERT_TRUE (engine->playing.load()) << "worked in while the transport runs on";
        ASSERT_EQ (t.activeTake.load(), 0);
        const auto take = t.takes[0]->file;
        ASSERT_NE (take, missing);

        const auto saved = juce::JSON::parse (projectFile);
        EXPECT_EQ (engine->project.projectDir.getChildFile (saved["tracks"][2]["takes"][0].toString()), take);
        EXPECT_EQ ((int) saved["tracks"][2]["activeTake"], 0);
        stopAndSettle();
    }
}

//==============================================================================
// Audio Settings changes the device's rate while a pass records into a 44.1 kHz take and a punch
// onto an empty track: the device restarts inside one setup change, which no block sees as a
// stop. No block at the new rate reaches either recording: both end as the device starts, and
// the next look at the device stops the transport and works them in at 44.1 kHz, saved, with the
// user told the rates.
TEST_F (RecordingTest, ADeviceStartedAgainAtAnotherRateEndsTheRecordingsBeforeItsFirstBlock)
{
    openProject();
    const auto takeFile = projectTake (0, std::vector<float> (60000, 0.1f));
    engine->setTrackArmed (0, true);
    ASSERT_TRUE (engine->setRecording (true));
    engine->play();
    perform (20, steady (0.25f));
    engine->setTrackArmed (1, true);
    engine->punchTrack (1);
    ASSERT_TRUE (engine->punchStates[1].active.load());
    perform (40, steady (0.25f));
    const auto recorded = engine->playheadSamples.load();

    auto setup = engine->deviceManager.getAudioDeviceSetup();
    setup.sampleRate = 48000.0;
    ASSERT_TRUE (engine->deviceManager.setAudioDeviceSetup (setup, true).isEmpty());
    ASSERT_EQ (engine->sampleRate, 48000.0);
    for (int b = 0; b < 20; ++b)
        device().runBlock (block, { std::vector<float> ((size_t) block, 0.9f) }); // played at the new rate

    const auto event = engine->watchDevice();
    EXPECT_EQ (event.kind, Corvane::AudioEngine::DeviceEvent::Kind::restartedAtAnotherRate);
    EXPECT_EQ (event.rateBefore, 44100.0);
    EXPECT_EQ (event.rateAfter, 48000.0);
    EXPECT_TRUE (event.recordingsClosed);
    EXPECT_FALSE (engine->playing.load());
    EXPECT_FALSE (engine->recording);
    EXPECT_FALSE (engine->punchStates[1].active.load());
    EXPECT_TRUE (engine->keptRecordings.empty()) << engine->lastRecordingError;

    const auto saved = juce::JSON::parse (engine->project.projectDir.getChildFile ("project.json"));
    for (int track : { 0, 1 })
    {
        SCOPED_TRACE ("track " + std::to_string (track + 1));
        auto& t = *engine->tracks[(size_t) track];
        ASSERT_EQ (t.activeTake.load(), 0);
        const auto file = t.takes[0]->file;
        EXPECT_EQ (engine->project.projectDir.getChildFile (saved["tracks"][track]["takes"][0].toString()), file);
        const auto wav = TestKit::readWav (file);
        EXPECT_EQ (wav.sampleRate, 44100.0);
        const auto& samples = wav.channels.at (0);
        EXPECT_LT (*std::max_element (samples.begin(), samples.end()), 0.3f) << "input of the new rate went in";
        // The recording reaches to where the transport was when the device changed.
        const auto loud = std::count_if (samples.begin(), samples.end(), [] (float v) { return v > 0.24f; });
        EXPECT_GT (loud, (track == 0 ? recorded : recorded - 20 * block) - 2 * crossfade - block);
        if (track == 0)
        {
            EXPECT_EQ (file, takeFile);
        }
    }
}

//==============================================================================
// A disk that recording fills. Watched as the console's timer watches it, recording ends while
// room remains to work every recording in: each is in its track as far as it got, nothing is kept
// aside, and the user is told, one line a track. Rows: a new take alone; a new take and an
// overdub into a long take (whose rewrite needs a copy of the whole take) together.
TEST_F (RecordingTest, ADiskThatFillsEndsRecordingWhileRoomRemainsToWorkItIn)
{
    for (const bool withOverdub : { false, true })
    {
        SCOPED_TRACE (withOverdub ? "new take and overdub" : "new take");
        TearDown();
        SetUp();
        const auto data = juce::File::getSpecialLocation (juce::File::userDocumentsDirectory).getChildFile ("Lumbrelworks");
        TestKit::SmallDisk disk (data, 3 * 1024 * 1024);
        if (! disk.ok)
            GTEST_SKIP() << disk.problem.toStdString();
        openProject();

        juce::File overdubTake;
        if (withOverdub)
        {
            overdubTake = projectTake (1, std::vector<float> (150000, 0.1f)); // 450 kB on disk
            engine->setTrackArmed (1, true);
        }
        engine->setTrackArmed (0, true);
        ASSERT_TRUE (engine->setRecording (true));
        engine->play();

        bool ended = false;
        for (int b = 0; b < 4000 && ! ended; ++b)
        {
            perform (1, steady (0.25f));
            ended = engine->watchDiskRoom();
        }
        ASSERT_TRUE (ended) << "the disk never ran short";
        EXPECT_FALSE (engine->recording);
        EXPECT_TRUE (engine->playing.load());
        EXPECT_TRUE (engine->keptRecordings.empty()) << engine->lastRecordingError;
        const auto reached = engine->playheadSamples.load();

        const int tracksRecorded = withOverdub ? 2 : 1;
        ASSERT_EQ (engine->recordingReports.size(), tracksRecorded) << engine->recordingReports.joinIntoString ("\n");
        for (int i = 0; i < tracksRecorded; ++i)
        {
            SCOPED_TRACE ("track " + std::to_string (i + 1));
            auto& t = *engine->tracks[(size_t) i];
            ASSERT_EQ (t.activeTake.load(), 0);
            const auto file = t.takes[0]->file;
            const auto report = engine->recordingReports[i];
            EXPECT_TRUE (report.startsWith ("Track " + juce::String (i + 1) + ": recording stopped after ")) << report;
            EXPECT_TRUE (report.contains ("disk was nearly full")) << report;
            EXPECT_TRUE (report.contains (file.getFullPathName())) << report;
            EXPECT_FALSE (report.containsChar ('\n'));
            EXPECT_TRUE (strayFiles (i).isEmpty());

            // Everything played from the start of the pass to the end is in the take.
            const auto samples = TestKit::readWav (file).channels.at (0);
            const auto loud = std::count_if (samples.begin(), samples.end(), [] (float v) { return v > 0.24f; });
            EXPECT_GT (loud, reached - 2 * crossfade - 2 * block);
            if (i == 1)
            {
                EXPECT_EQ (file, overdubTake);
                EXPECT_GE (samples.size(), 150000u);
            }
        }
        stopAndSettle();

        // Without room to work a recording in, none starts, and that is said.
        const auto free = engine->project.projectDir.getBytesFreeOnVolume();
        ASSERT_TRUE (engine->project.projectDir.getChildFile ("filler").replaceWithData (
            juce::MemoryBlock ((size_t) std::max<juce::int64> (0, free - 300 * 1024), true).getData(),
            (size_t) std::max<juce::int64> (0, free - 300 * 1024)));
        engine->recordingReports.clear();
        EXPECT_TRUE (engine->setRecording (true));
        EXPECT_FALSE (engine->tracks[0]->isRecording());
        ASSERT_GE (engine->recordingReports.size(), 1);
        EXPECT_TRUE (engine->recordingReports[0].startsWith ("Track 1 was not recorded: the disk"))
            << engine->recordingReports[0];
        engine->punchOut();
    }
}

//==============================================================================
// Eight recordings that could not be worked in (each track's take lies outside the project, which
// is never rewritten, and the disk has no room for the copy that makes a take of its own, here a
// folder where it must go): each is told in one line naming its file and the timeline position
// where its first sample belongs, so eight can be read at once.
TEST_F (RecordingTest, EachKeptRecordingIsToldInOneLineWithItsFileAndTimelinePosition)
{
    openProject();
    for (int i = 0; i < 8; ++i)
    {
        giveTake (i, std::vector<float> (20000, 0.1f), "outside" + juce::String (i));
        const auto recording = engine->project.newTakeFile (i);
        ASSERT_TRUE (recording.getSiblingFile (recording.getFileNameWithoutExtension() + "_pad.wav").createDirectory());
    }
    engine->playheadSamples = 44100 * 62 + 4410; // 1:02.100
    engine->play();
    perform (2, steady (0.25f));
    for (int i = 0; i < 8; ++i)
        engine->setTrackArmed (i, true);
    std::array<bool, 8> all {};
    all.fill (true);
    engine->punchTracks (all);
    perform (20, steady (0.25f));
    engine->punchTracks (all);

    ASSERT_EQ (engine->keptRecordings.size(), 8u);
    ASSERT_EQ (engine->recordingReports.size(), 8) << engine->recordingReports.joinIntoString ("\n");
    for (int i = 0; i < 8; ++i)
    {
        const auto report = engine->recordingReports[i];
        EXPECT_TRUE (report.startsWith ("Track " + juce::String (i + 1) + ": ")) << report;
        EXPECT_FALSE (report.containsChar ('\n')) << report;
        EXPECT_TRUE (report.contains ("kept on disk as " + engine->keptRecordings[(size_t) i].file.getFullPathName()))
            << report;
        EXPECT_TRUE (report.contains ("starting at 1:02.1")) << report;
    }
    stopAndSettle();
}
