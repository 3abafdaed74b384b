#pragma once

#include "engine/Take.h"
#include "engine/VectorMath.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_dsp/juce_dsp.h>

#include <array>
#include <atomic>
#include <limits>
#include <memory>
#include <vector>

namespace Corvane
{
// The stretch of the timeline whose performance a recording takes in: what was performed before
// `from`, or at `to` and later, stays out of the file. By default all of it goes in.
struct RecordWindow
{
    juce::int64 from = std::numeric_limits<juce::int64>::min();
    juce::int64 to = std::numeric_limits<juce::int64>::max();
};

// One of the eight mono tape tracks: mixer and tone settings, record and monitoring flags, three
// take slots, the reader on the active take, the recording writer and both processing chains.
//
// Threads: the message thread owns the settings and the operations; the audio thread calls
// readNextBlock, advanceReadPosition, writeInputSamples, monitorInputBlock and (for a pending
// seek) setReadPosition. readerLock guards reader and readPosition and is only try-locked on the
// audio path, so the audio thread never waits for it during playback.
class Track
{
public:
    Track (int index, juce::AudioThumbnailCache& thumbnailCache, juce::AudioFormatManager& formatManager);
    ~Track();

    Track (const Track&) = delete;
    Track& operator= (const Track&) = delete;

    // --- playback -------------------------------------------------------------------------
    // Reopens the reader on the active take and clears the chain's running state. The read
    // position goes to timelineSample (the start of the take by default) in the same locked step,
    // so a block running meanwhile never reads the new take from a wrong place.
    void prepareForPlayback (double sampleRate, int blockSize, juce::int64 timelineSample = 0);
    void readNextBlock (juce::AudioBuffer<float>& destination, int startSample, int numSamples);
    void setReadPosition (juce::int64 timelineSample);
    void advanceReadPosition (int numSamples);

    // --- processing chains ----------------------------------------------------------------
    void processInPlace (int numSamples);
    void processMonitorInPlace (int numSamples);
    void monitorInputBlock (const float* const* inputs, int numInputs, juce::AudioBuffer<float>& destination,
                            int startSample, int numSamples);

    // --- recording ------------------------------------------------------------------------
    bool startRecording (const juce::File& file, double sampleRate, int numChannels);
    // startRecording in two steps, for tracks that start recording at one moment: each opens its
    // file (which takes time) before any of them lets the input in.
    // A recording opened to follow the window takes in only what writeInputSamples' window lets
    // through; any other takes in everything. Which one is fixed before its input is let in.
    bool openRecording (const juce::File& file, double sampleRate, int numChannels, bool followsWindow = false);
    void startRecordingInput();
    // Stops the input reaching the writer: once it returns, the audio thread puts nothing more into
    // the file. The writer stays open, its queue still going to disk, until stopRecording closes
    // it. Tracks that stop recording at one moment each call this before any of them is closed,
    // since closing (and then working the recording in) takes time that would go on recording.
    void endRecordingInput();
    void stopRecording (int unused = 0);
    // Called for every block, armed or not. timelineSample is the playhead of the block's first
    // sample; notPlaying while the transport is stopped (and for the block in which it stops).
    // A recording is a run of stretches, each played over one unbroken stretch of the timeline.
    // Arming and disarming reach the recording one input latency late, because what arrives until
    // then was played before the change: a disarm ends the current stretch there and puts nothing
    // more into the file, a re-arm starts a new one there. A jump of the playhead starts a new
    // stretch, inputLatency samples later, since what arrives before that was still performed
    // before the jump. Within a stretch, blocks that a full queue refused go into the file as
    // silence, so the stretch stays in step with the timeline.
    // Input is taken for the timeline position at which it was performed: where the playhead stood
    // one input latency before it arrived. What was performed while the transport stood still
    // (before a start from stop, after a stop) is not recorded, nor, for a recording that follows
    // the window, what was performed outside it; what was performed before a stop and arrives
    // after it is.
    void writeInputSamples (const float* const* inputs, int numInputs, int numSamples,
                            juce::int64 timelineSample = 0, int inputLatency = 0, const RecordWindow& window = {});
    bool isRecording() const noexcept { return liveWriter.load() != nullptr; }

    // True once input performed at the end of the window (or later) has arrived for the open
    // writer: nothing more of the window can reach it, so it can be closed. Cleared by each open.
    bool recordWindowEnded() const noexcept { return windowEnded.load(); }

    // How far the disk thread has got with the current (or last) recording: the samples the
    // writer's queue accepted, how many of those it has taken into the file, and how many the
    // queue refused for want of room (they go in later as silence). Any thread may ask. The disk
    // thread naps 10 ms whenever it finds the queue empty, which real time never outruns; tests
    // that run blocks far faster wait on this to keep it so.
    struct DiskProgress
    {
        juce::int64 accepted = 0, written = 0, refused = 0;
    };
    DiskProgress diskProgress() const noexcept;

    // The timeline sample of the first sample that went into the current (or last closed) writer,
    // noSampleWritten while none has. Stamped by the audio thread itself, so a recording is placed
    // where it was really played whatever the message thread saw when it opened the writer.
    juce::int64 firstRecordedSample() const noexcept { return firstWrittenSample.load(); }

    // One stretch of a recording: where it starts in the file, and the timeline sample at which
    // that sample was performed (where the playhead stood one input latency before it arrived).
    struct RecordedStretch
    {
        juce::int64 fileStart = 0;
        juce::int64 timelineSample = 0;
    };

    // The audio thread hands each new stretch over through a small queue; this moves what it holds
    // into the track's own list (message thread). The engine calls it whenever the message thread
    // moves the playhead or changes an arm, the only things that start stretches, so the queue
    // never fills however often the playhead moves during one recording.
    void collectRecordedStretches();

    // What the last closed recording holds (message thread, after stopRecording). The file must
    // hold samplesQueued samples: everything the writer's queue accepted reaches it unless writing
    // failed. Stretches are in file order; one may start at or beyond the file's end (a jump whose
    // first samples never arrived) and then holds nothing.
    struct RecordingSummary
    {
        std::vector<RecordedStretch> stretches;
        juce::int64 samplesQueued = 0;
        bool stretchesRanOut = false; // input after the last noted stretch was not recorded
    };
    RecordingSummary lastRecordingSummary() const;

    // The rate that the current (or last) recording is written at: a recording keeps it however
    // the device changes meanwhile.
    double recordingRate() const noexcept { return writerRate.load(); }

    // How far along the timeline the open recording reaches so far: the largest timeline sample
    // after the end of any of its stretches (noSampleWritten while none has started). Counts the
    // samples its queue refused too (they go in as silence). Message thread.
    juce::int64 recordedTimelineEnd();

    // Stretches the hand-over queue holds between two collections.
    static constexpr int stretchQueueSize = 256;

    // The largest latencyOffset that a take can need: a second at the highest rate a take may have.
    static constexpr int maxLatencyOffset = 384000;

    static constexpr juce::int64 notPlaying = std::numeric_limits<juce::int64>::min();
    static constexpr juce::int64 noSampleWritten = std::numeric_limits<juce::int64>::min();

    // --- takes ----------------------------------------------------------------------------
    void reset();
    int findFreeSlot() const;
    // The slot that a recording becoming a take of its own goes into: the first one that is empty
    // or whose take's file is gone (a take that can't be heard holds no place). -1 when none is.
    int findSlotForRecording() const;
    void deleteTake (int slot);
    void loadFileAsTake (const juce::File& file, int slot);

    // The device input channel that this track reads from a device with numInputs inputs.
    int chosenInputChannel (int numInputs) const noexcept;

    // --- fields (order matters for construction and destruction) --------------------------
    // Everything that the audio thread reads while another thread may write it is atomic, the
    // flags and echo settings included, so that a value one block old is the worst case.
    std::atomic<float> gain { 1.0f };
    std::atomic<float> pan { 0.0f };
    std::atomic<bool> muted { false };
    std::atomic<bool> armed { false };
    std::atomic<bool> armSafe { false };
    std::atomic<bool> soloed { false };
    std::atomic<bool> freshPass { false };
    std::atomic<float> hpfCutoff { 0.0f };
    std::atomic<bool> hpfDirty { false };
    std::atomic<float> compAmount { 0.0f };
    std::atomic<float> eqLow { 0.0f };
    std::atomic<float> eqMid { 0.0f };
    std::atomic<float> eqMidFreq { 2500.0f };
    std::atomic<float> eqHigh { 0.0f };
    std::atomic<bool> eqDirty { false };
    std::atomic<bool> suppressWow { false };
    std::atomic<bool> wowEnabled { false };
    std::atomic<float> wowDepth { 1.5f };
    std::atomic<float> flutterDepth { 0.0f };
    std::atomic<float> tapeDrive { 0.0f };
    std::atomic<float> harmColor { 0.0f };
    std::atomic<bool> isEchoSend { false };
    std::atomic<float> echoSendLevel { 0.0f };
    std::atomic<float> echoPan { 0.0f };
    std::atomic<float> echoVol { 0.7f };
    std::atomic<float> echoRate { 0.3f };
    std::atomic<float> echoFeedback { 0.4f };
    std::atomic<float> echoTreble { 0.5f };
    std::atomic<int> echoHeadSelect { 0 };
    std::atomic<float> echoBass { 0.5f };
    std::atomic<float> reverbPan { 0.0f };
    std::atomic<float> reverbVol { 0.0f };
    std::atomic<float> peakL { 0.0f };
    std::atomic<float> peakR { 0.0f };
    std::atomic<int> inputCh { 0 };
    std::atomic<int> latencyOffset { 0 };
    std::array<std::unique_ptr<Take>, 3> takes;
    std::atomic<int> activeTake { -1 };
    juce::String name;
    int index;
    juce::AudioFormatManager& formatManager;
    juce::AudioThumbnailCache& thumbnailCache;
    juce::SpinLock readerLock;
    std::unique_ptr<juce::AudioFormatReader> reader;
    juce::int64 readPosition = 0;
    double sampleRate = 44100.0;
    juce::TimeSliceThread writerThread { "TakeWriter" };
    std::unique_ptr<juce::AudioFormatWriter::ThreadedWriter> writer;

    // The folder whose files deleteTake may remove, set by the project when it is created or
    // loaded. A take whose file lies elsewhere (a project file may name any path) only leaves its
    // slot. Empty means no limit.
    juce::File ownedFolder;

    // Running state of one chain's four second-order filters: [high-pass, low shelf, peak, high
    // shelf][channel][two state values]. The filter objects below hold the coefficient sets.
    struct FilterStates
    {
        float s[4][2][2] = {};
    };

    // Playback chain state.
    std::array<juce::dsp::IIR::Filter<float>, 2> hpfFilters;
    bool hpfActive = false;
    std::array<juce::dsp::IIR::Filter<float>, 2> eqLowFilters, eqMidFilters, eqHighFilters;
    bool eqActive = false;
    float eqLowApplied = 0.0f, eqMidApplied = 0.0f, eqMidFreqApplied = 2500.0f, eqHighApplied = 0.0f;
    float tapeLowpass[2] = { 0.0f, 0.0f };
    float tapeEnvelope[2] = { 0.0f, 0.0f };
    static constexpr int wowRingSize = 1024;
    float wowRingL[wowRingSize] = {};
    float wowRingR[wowRingSize] = {};
    int wowWriteIndex = 0;
    float wowRateHz = 1.0f, flutterRateHz = 11.0f;
    float wowPhaseSeed = 0.0f, flutterPhaseSeed = 0.0f;
    float wowSin = 0.0f, wowCos = 1.0f, flutterSin = 0.0f, flutterCos = 1.0f;
    float compEnvelope = 0.0f, compGain = 1.0f, compSlowEnvelope = 0.0f;
    juce::AudioBuffer<float> processBuffer;
    FilterStates playbackFilterState;

    // Input-monitoring chain state (audio thread only).
    juce::AudioBuffer<float> monitorBuffer;
    std::array<juce::dsp::IIR::Filter<float>, 2> monitorHpfFilters;
    bool monitorHpfActive = false;
    float monitorHpfCutoff = -1.0f;
    std::array<juce::dsp::IIR::Filter<float>, 2> monitorEqLowFilters, monitorEqMidFilters, monitorEqHighFilters;
    bool monitorEqActive = false;
    float monitorEqLow = -999.0f, monitorEqMid = -999.0f, monitorEqMidFreq = -1.0f, monitorEqHigh = -999.0f;
    float monitorTapeLowpass[2] = { 0.0f, 0.0f };
    float monitorTapeEnvelope[2] = { 0.0f, 0.0f };
    float monitorCompEnvelope = 0.0f, monitorCompGain = 1.0f, monitorCompSlowEnvelope = 0.0f;
    FilterStates monitorFilterState;

private:
    // The writer as the audio thread sees it, and how many audio-thread writes are under way.
    // Retiring a writer clears the pointer and then waits for writesInFlight to drain before
    // deleting it; the wait covers one queue push at most and never depends on a callback running.
    std::atomic<juce::AudioFormatWriter::ThreadedWriter*> liveWriter { nullptr };
    std::atomic<int> writesInFlight { 0 };
    std::atomic<juce::int64> firstWrittenSample { noSampleWritten };
    std::atomic<bool> windowEnded { false };
    std::atomic<bool> followsWindow { false }; // of the current writer, set before it is let in
    std::atomic<double> writerRate { 0.0 };
    void retireWriter();
    void closeWriter();

    // The state of the current recording. The audio thread alone touches it while the writer is
    // reachable; startRecording starts it afresh before it publishes the writer, so nothing of one
    // recording (silence still owed, say) can reach the next, and the message thread reads it once
    // the writer has been retired.
    struct RecordingLog
    {
        juce::int64 nextFileSample = 0;     // where the next sample lands, silence still owed included
        juce::int64 nextTimelineSample = 0; // the playhead of a block that continues the stretch
        juce::int64 queued = 0;             // samples the writer's queue accepted
        juce::int64 owedSilence = 0;        // refused samples of the stretch, still to be written
        juce::int64 refused = 0;            // samples the writer's queue refused, all told
        bool inStretch = false;
        bool anyStretch = false;
        bool full = false;
    };
    RecordingLog recordingLog;

    // The recording's progress for diskProgress: the audio thread publishes what the queue accepted
    // and refused, the disk thread counts what it has taken (the writer hands each piece it writes
    // to this receiver).
    struct DiskCounter final : juce::AudioFormatWriter::ThreadedWriter::IncomingDataReceiver
    {
        void reset (int, double, juce::int64) override { written.store (0); }
        void addBlock (juce::int64, const juce::AudioBuffer<float>&, int, int numSamples) override
        {
            written.fetch_add (numSamples);
        }
        std::atomic<juce::int64> written { 0 };
    };
    DiskCounter diskCounter;
    std::atomic<juce::int64> acceptedSamples { 0 }, refusedSamples { 0 };
    static_assert (std::atomic<juce::int64>::is_always_lock_free);
    // Puts one piece of input into the writer; timelineSample is where its first sample was
    // performed. A null input ends the current stretch.
    void feedRecording (juce::AudioFormatWriter::ThreadedWriter& w, const float* input, int numSamples,
                        juce::int64 timelineSample) noexcept;
    static bool writeSilence (juce::AudioFormatWriter::ThreadedWriter& w, juce::int64& count,
                              juce::int64& queued) noexcept;

    // New stretches, from the audio thread (writer) to the message thread (reader), and the
    // message thread's list of them for the current recording.
    juce::AbstractFifo stretchQueue { stretchQueueSize };
    std::array<RecordedStretch, (size_t) stretchQueueSize> stretchSlots {};
    std::vector<RecordedStretch> collectedStretches;

    // The arm flag as the recording sees it (audio thread only): changes wait one input latency,
    // counted in samples of input, in a small ring. recordArmed is the state in force; armSeen the
    // flag as last read.
    struct ArmChange
    {
        juce::int64 at = 0;
        bool armed = false;
    };
    static constexpr int armChangeRingSize = 64;
    std::array<ArmChange, (size_t) armChangeRingSize> armChanges {};
    int armChangeHead = 0, armChangeCount = 0;
    bool armSeen = false, recordArmed = false;
    juce::int64 inputClock = 0;
    void noteArmChange (bool isArmed, int delay) noexcept;
    void applyArmChangesUpTo (juce::int64 clock) noexcept;

    // Where the playhead stood at each input sample, for an input latency's worth of input back,
    // as runs (audio thread only): every block that does not carry on from the one before (a start,
    // a stop, a jump) begins a run. Input is placed by the run that was heard when it was played.
    struct HeardRun
    {
        juce::int64 clock = 0;            // the input clock at which the run begins
        juce::int64 timeline = notPlaying; // the playhead there; notPlaying while stopped
    };
    static constexpr int heardRunRingSize = 64;
    std::array<HeardRun, (size_t) heardRunRingSize> heardRuns {};
    int heardRunNewest = -1, heardRunCount = 0;
    juce::int64 heardNext = notPlaying;
    void noteHeardBlock (juce::int64 timelineSample, int numSamples) noexcept;
    // The playhead heard at the input clock (notPlaying when stopped then, or longer ago than the
    // ring reaches), and the clock at which the next run begins (end, when none begins before it).
    juce::int64 heardAt (juce::int64 clock, juce::int64& runEnd) const noexcept;

    // prepareForPlayback asks the audio thread to clear the monitoring state at its next
    // monitored block, since only the audio thread may touch that state.
    std::atomic<bool> monitorResetPending { false };
    void clearMonitorState() noexcept;

    // The rate that the monitoring chain designs its filters for, published by prepareForPlayback.
    std::atomic<double> monitorSampleRate { 44100.0 };

    void restartLfos() noexcept;

    // The playback chain and its wow are built once per instruction set (each build gives the
    // same bits); this one runs them.
    VectorMath::Isa chainIsa = VectorMath::bestIsa();
    void applyWowAndFlutterBody (int numSamples) noexcept;
    void applyWowAndFlutterSse2 (int numSamples) noexcept;
    void applyWowAndFlutterAvx2 (int numSamples) noexcept;
    void applyWowAndFlutterAvx512 (int numSamples) noexcept;

public:
    // Wow and flutter on the first numSamples of processBuffer (part of readNextBlock's chain).
    void applyWowAndFlutter (int numSamples) noexcept;

    // The instruction set that the playback chain and its wow are worked with: the widest this
    // processor runs, unless set narrower (as the tests do, to hold every build to the same
    // bits). Call it before playback, not while the track plays.
    void useInstructionSet (VectorMath::Isa isa) noexcept { chainIsa = isa; }
};
} // namespace Corvane
