#pragma once

#include "engine/EchoSendProcessor.h"
#include "engine/MasterBus.h"
#include "engine/Project.h"
#include "engine/Track.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_utils/juce_audio_utils.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace Corvane
{
// The one object that makes sound: owns the audio device, the eight tracks, the master bus, the
// echo return, the transport, the click, the open project and the master capture, and is the
// command interface that the user interface drives (message thread). The device calls the three
// callbacks; audioDeviceIOCallbackWithContext runs on the audio thread and takes no lock except
// the tracks' reader locks (try-locked, or waited for only when a seek is applied).
class AudioEngine : public juce::AudioIODeviceCallback
{
public:
    struct PunchState
    {
        std::atomic<bool> active { false };
        juce::int64 startSample = 0;
        juce::File file;
        // An automatic punch: its recording takes in only what is performed between the punch
        // points, and the track's take is silent only while the playhead is between them.
        std::atomic<bool> automatic { false };
    };

    AudioEngine();
    ~AudioEngine() override;

    AudioEngine (const AudioEngine&) = delete;
    AudioEngine& operator= (const AudioEngine&) = delete;

    void reinitTracks();

    // --- device ---------------------------------------------------------------------------
    void initialise();
    void shutdown();
    int getNumInputChannels() const;

    // True between the device's start and stop callbacks: only then do blocks run, and only then
    // can anything be recorded.
    bool isDeviceRunning() const noexcept { return deviceRunning.load(); }

    // What watchDevice found.
    struct DeviceEvent
    {
        enum class Kind
        {
            none,
            stopped,  // the device stopped and did not start again
            reopened, // the device that had stopped by itself is back and runs again
            restartedAtAnotherRate // it started again at another rate while recordings were open
        };
        Kind kind = Kind::none;
        juce::String deviceName;
        bool transportStopped = false;  // the transport ran or a recording was open, and was stopped
        bool recordingsClosed = false;  // a pass or punch was open, and was closed as at a stop
        bool reopensWhenBack = false;   // the device stopped by itself, and is waited for
        double rateBefore = 0.0, rateAfter = 0.0; // for restartedAtAnotherRate: the recordings' rate, the new one
    };

    // Message thread, called regularly (the console's timer). When the device has stopped and not
    // started again (a sound server that went away, a device closed from the settings) while the
    // transport ran or a recording was open, stops the transport and closes every recording as a
    // stop does. A device that stopped by itself can't start again: it is closed, and until another
    // one runs, the same device is opened again as soon as it is offered again (looked for every
    // reopenIntervalMs). Any setup the user chooses meanwhile (no device included) ends the wait.
    // A device that starts again at another rate while a pass or punch is open (a new setup chosen
    // during a take) lets no block of the new rate reach a recording: the recordings stop taking
    // input as the device starts, and the next call stops the transport and works them in as a stop
    // does, at the rate they were made at.
    DeviceEvent watchDevice();
    static constexpr int reopenIntervalMs = 500;

    void audioDeviceIOCallbackWithContext (const float* const* inputChannelData, int numInputChannels,
                                           float* const* outputChannelData, int numOutputChannels,
                                           int numSamples, const juce::AudioIODeviceCallbackContext& context) override;
    void audioDeviceAboutToStart (juce::AudioIODevice* device) override;
    void audioDeviceStopped() override;

    // --- transport ------------------------------------------------------------------------
    void play();
    void stop();
    void setPlayheadSeconds (double seconds);
    void prepareTracksForPlayback();

    // --- tracks ---------------------------------------------------------------------------
    void setTrackArmed (int track, bool armed);

    // Reopens one track's reader on its active take at the playhead, so that a take change made
    // while the transport runs is heard from the next block on. The audio thread re-anchors the
    // track on its own playhead at the start of that block, in case one went by meanwhile.
    void reopenTrackAtPlayhead (int track);
    bool setEchoSendTrack (int track, bool enable);

    // --- offline renders ------------------------------------------------------------------
    // A render drives the tracks from a thread of its own. While one runs, the engine leaves the
    // device's buffer size alone (a change restarts the device, which re-prepares and rewinds every
    // track) and makes the last change it was asked for once no render is left, unless the
    // transport runs by then. The renderer calls these around each job (message thread).
    void renderStarted();
    void renderEnded();
    bool isRenderRunning() const noexcept { return rendersRunning > 0; }

    // --- recording ------------------------------------------------------------------------
    // A recording is placed so that what was performed at timeline sample N plays back at N: the
    // audio thread stamps each stretch of it with the timeline sample at which its first sample
    // was performed, by the input latency it applies (the device's, taken afresh whenever a pass
    // or punch opens, since a server's connections change it while the device runs), and the
    // take position of the stretch is stamp + the track's latencyOffset, the head trimmed where
    // that is negative.
    // A track holds one writer: a pass skips tracks with an open punch, and a track recording in
    // the pass cannot be punched in (the pass already records it).
    //
    // Only what was played while the track was armed is recorded, where it was played. Disarming a
    // track (or making it the echo-send track) ends its recording there, and arming it again in
    // the same pass or punch starts a new one; a seek while recording ends every recording at the
    // seek point and recording goes on from the new position. Arm changes count from the moment
    // of playing, like seeks: what arrives within one input latency after them was played before.
    // Likewise a stop ends every recording at the stop's playhead, with all that was played up to
    // it: while blocks run on the device's own thread, stop() waits until that has arrived (a block
    // and an input latency of real time) before it ends the recordings' input.
    // When the pass or punch closes, its stretches are worked into the track in the order played,
    // a later one over an earlier one where they meet, in one rewrite of the take; what lies
    // outside them stays as it was. A recording file that holds less than was handed to its writer
    // (a write error: a full disk) holds whole audio from its start up to where writing failed:
    // that much is worked in, and the recording is reported as cut short there.
    //
    // A pass or punch starts only with a project open and the device running; setRecording
    // answers false otherwise, and punchTrack opens nothing. A recording is never written into a
    // take of another rate: a track whose active take is not at the device's rate is not
    // recorded, nor is a track without one while another track's active take, which plays with
    // it, is at another rate; the refusal is reported. Ending a pass or a punch needs no device.
    bool setRecording (bool on);
    void punchTrack (int track);
    // Punches the chosen tracks at one moment: those with a punch open punch out, the others in.
    // Every punch that closes stops taking input before any of them is worked into its take.
    void punchTracks (const std::array<bool, 8>& chosen);
    void punchOut();

    // Message thread, called regularly (the console's timer) while recordings are open. Working a
    // recording into its track writes a new copy of the take (or of the recording, padded to its
    // place on the timeline) before the old file goes: when the disk holding the project is about
    // to have no room left for that, every open recording is ended there and worked in, as a punch
    // out, and the user is told. True when it ended recordings.
    bool watchDiskRoom();

    // Automatic punches at the punch points, which the record key asks for from stop: every armed
    // track gets its punch file before the transport starts, and the audio thread puts into it
    // exactly what is performed from the in point's sample up to the out point's (up to the stop
    // when there is no out point), whatever the message thread is doing meanwhile; the track's take
    // is silent over that stretch of the playhead. The points are followed as they stand: moving
    // one while playing moves the punch, clearing them ends it. A plain play never punches.
    void startAutoPunch();
    // From the user interface's timer: works in the automatic punches once the out point has gone
    // by, and gives tracks armed since the start their punch while the in point is still ahead.
    void updateAutoPunch();
    // The transport was started by startAutoPunch and has not stopped since (message thread).
    bool autoPunchRunning = false;
    std::array<bool, 8> autoPunchRefused {}; // tracks whose automatic punch this run was refused

    // A recording that could not be worked into its track as intended. It is never deleted: it
    // became the active take in a free slot (inTakeSlot) or stays on disk with no slot naming it.
    struct KeptRecording
    {
        int track = -1;
        juce::File file;
        bool inTakeSlot = false;
        juce::String reason;
    };

    // --- project --------------------------------------------------------------------------
    // On false nothing changed and, when asked for, problem says what stood in the way.
    bool newProject (const juce::String& name, juce::String* problem = nullptr);
    bool loadProject (const juce::File& projectFile, juce::String* problem = nullptr);
    bool saveProject();

    // --- master capture -------------------------------------------------------------------
    // Captures the master output into the file, which is replaced, until stopCapture. Refuses
    // (false, the file not opened) a take file (isTakeFile): the capture would empty it; and
    // refuses while no device runs, since nothing would ever be captured.
    // Blocks that the writer's queue refuses (the disk fell behind) go into the file as silence
    // once there is room, so that what follows stays in time; writing stops for good at the first
    // write that fails (a full disk, most often), and the capture should then be stopped.
    // stopCapture closes the file with a header that states exactly the whole frames it holds,
    // and says in recordingReports when the capture was cut short or had audio replaced by silence.
    bool startCapture (const juce::File& file);
    void stopCapture();

    // True once a write into the capture file has failed: nothing more reaches it (any thread).
    bool captureWriteFailed() const noexcept { return captureFailed.load(); }
    // True once the capture can take nothing more: a write failed, or the device started again at
    // another rate than the capture's file is written at. It should then be stopped.
    bool captureCannotGoOn() const noexcept { return captureFailed.load() || captureRateChanged.load(); }

    // The one rule for "this file belongs to the tracks" that every writer outside the recording
    // path asks before it writes (capture, renders, the bounce dialog's names): true when the file
    // is one that a take slot of a track names (existing or not), or that an open pass or punch is
    // recording into. Files are compared by identity, so a symbolic link, a hard link or a bind
    // mount of such a file counts as that file (FileHelpers::isSameFile). Message thread.
    bool isTakeFile (const juce::File& file) const;

    // --- fields (order matters for construction and destruction) --------------------------
    std::atomic<bool> captureActive { false };
    double bookmarkSeconds = -1.0;
    double punchInSeconds = -1.0;
    double punchOutSeconds = -1.0;
    std::atomic<juce::int64> punchInSample { -1 };
    std::atomic<juce::int64> punchOutSample { -1 };
    std::atomic<bool> punchInCrossed { false };
    std::atomic<bool> punchOutCrossed { false };
    std::atomic<bool> clickEnabled { false };
    std::atomic<float> clickBpm { 110.0f };
    std::atomic<float> clickVolume { 0.4f };
    std::atomic<float> clickAccentPitch { 1260.0f };
    std::atomic<float> clickBeatPitch { 840.0f };
    std::atomic<float> masterTrim { 1.0f };
    std::atomic<float> masterGain { 1.0f };
    std::atomic<float> masterPeakL { 0.0f };
    std::atomic<float> masterPeakR { 0.0f };
    std::atomic<bool> bleedEnabled { true };
    std::atomic<float> bleedAmount { 0.015f };
    std::function<void (int)> onTakeReplacing;
    std::atomic<int> echoSendTrack { -1 };
    juce::AudioDeviceManager deviceManager;
    juce::AudioFormatManager formatManager;
    juce::AudioThumbnailCache thumbnailCache { 512 };
    juce::TimeSliceThread captureThread { "CaptureWriter" };
    std::unique_ptr<juce::AudioFormatWriter::ThreadedWriter> captureWriter;
    std::array<std::unique_ptr<Track>, 8> tracks;
    MasterBus masterBus;
    Project project;
    std::unique_ptr<EchoSendProcessor> echoProcessor;
    juce::AudioBuffer<float> echoSendBuffer;
    std::atomic<bool> playing { false };
    bool recording = false;
    std::atomic<juce::int64> playheadSamples { 0 };
    std::atomic<int> fadeInRemaining { 0 };
    std::atomic<juce::int64> pendingSeek { -1 };
    std::atomic<bool> stopRequested { false };
    double sampleRate = 44100.0;
    int blockSize = 512;
    int preferredBufferSize = 0;
    bool lowLatencyForArm = false;
    juce::AudioBuffer<float> masterBuffer;
    std::array<juce::AudioBuffer<float>, 8> trackBuffers;
    std::array<juce::File, 8> recordFiles;
    // The playhead when the pass opened; once it closes, the timeline sample at which its first
    // recorded sample was performed (PunchState::startSample likewise).
    std::array<juce::int64, 8> recordStartSamples {};
    std::array<PunchState, 8> punchStates;

    // The tracks that record in the open pass (message thread only).
    std::array<bool, 8> passTracks {};

    // The disk room that working in must find: besides the copies themselves, what the recordings
    // write while the next look comes (a second of input each) and a little for "project.json".
    static constexpr double roomWatchSeconds = 1.0;
    static constexpr juce::int64 roomReserveBytes = 1 << 20;

    // Filled by punchTrack and punchOut on the message thread; the user interface shows and clears
    // them. lastRecordingError repeats the latest reason; the engine never clears either.
    std::vector<KeptRecording> keptRecordings;
    juce::String lastRecordingError;

    // What the user has to be told about recordings, one line each in the order it happened: a
    // recording kept instead of worked in, one cut short by a write error, a track refused at a
    // record start, a master capture cut short or with audio lost. Filled on the message thread;
    // the user interface shows the lines once and clears them.
    juce::StringArray recordingReports;

    static constexpr int numTracks = 8;

private:
    // One block of at most blockSize samples (longer device blocks are cut into such pieces).
    void processBlock (const float* const* inputs, int numInputs, float* const* outputs, int numOutputs, int n);
    void addClick (int n);
    void moveTracksTo (juce::int64 timelineSample);
    void applyBufferSize (int size);
    // True when the device that runs is the one the saved device state names (or none is named).
    bool isOnChosenDevice() const;
    void completeStopNow();

    enum class RecordingSource
    {
        pass,
        punch
    };

    // A stretch of a closed recording file that holds samples, and the playhead its first sample
    // arrived at.
    struct RecordedPart
    {
        juce::int64 fileStart = 0;
        juce::int64 length = 0;
        juce::int64 timelineSample = 0;
    };

    // Works a closed recording's stretches into its track, in the order played and in one rewrite:
    // written into the active take (merge or splice), or made a take of its own, or kept and
    // reported. Answers the take file that now holds the recording; empty when it was kept (and
    // reported) or lay wholly before the timeline's zero. cutShort says why the recording ended
    // early, for the report of a recording that is kept.
    juce::File workInRecording (int track, const juce::File& recording, const std::vector<RecordedPart>& parts,
                                RecordingSource source, const juce::String& cutShort);

    // Closes the track's writer and works what it recorded into the track; answers the timeline
    // stamp of its first recorded sample (Track::noSampleWritten for none).
    juce::int64 closeRecording (int track, const juce::File& recording, RecordingSource source);

    // Moves every track's newly noted stretches into its list (see Track::collectRecordedStretches).
    void collectRecordedStretches();
    // A recording that could not be worked in as intended, told in one line: why it stopped early
    // (cutShort, may be empty), why it was kept, and where it lies, with the timeline position that
    // the file's first sample belongs at (timelineStart, noSampleWritten when unknown).
    void keepRecording (int track, const juce::File& file, bool inTakeSlot, const juce::String& reason,
                        const juce::String& cutShort = {}, juce::int64 timelineStart = Track::noSampleWritten);
    // Opens punches on the chosen tracks that can take one, all taking their first input at one
    // moment; automatic ones follow the punch points.
    void openPunches (const std::array<bool, 8>& chosen, bool automatic);
    void reportRecording (const juce::String& line);
    int currentInputLatency() const;
    // Takes the device's input latency afresh for the audio thread (message thread).
    void noteInputLatency();
    // The input latency of the device that a track's recording was made on: the one in force now,
    // unless the device has since started again at another rate.
    int recordingLatency (int track) const;
    std::array<int, 8> recordingLatencies {};

    // The recordings that are open, in the order a stop works them in (punches, then the pass).
    struct OpenRecording
    {
        int track = -1;
        RecordingSource source = RecordingSource::pass;
        juce::File file;
    };
    std::vector<OpenRecording> openRecordings() const;

    // The bytes of free disk that working in the given recordings needs from now on, each grown by
    // moreSamples and the ones not yet open (opening) starting at the playhead.
    juce::int64 roomNeeded (const std::vector<OpenRecording>& recordings, juce::int64 moreSamples) const;
    // Why recordings that are about to open would leave no room to work them in (empty when they
    // would not).
    juce::String roomRefusal (const std::vector<OpenRecording>& opening) const;
    // Set while watchDiskRoom ends recordings: what closeRecording tells as the reason.
    juce::String endingForRoom;

    // "project.json" names what the recordings worked in at once, not at the next save: a crash
    // right after a punch must not leave its take as a file that no project names. stop() works in
    // punches and the pass in one go and saves once.
    void saveWorkedInRecordings();
    bool recordingsWorkedIn = false;
    bool holdRecordingSave = false;

    // A device start at another rate than open recordings are made at (any thread that starts the
    // device): the recordings' rate, for watchDevice.
    std::atomic<bool> restartedAtAnotherRate { false };
    std::atomic<double> rateBeforeRestart { 0.0 };

    // A new recording file for the track, named as no take slot of any track names a file, whether
    // that file exists or not: a missing take's name given to a recording would make the recording
    // be worked into itself.
    juce::File newRecordingFile (int track) const;

    // Why the track can't record at the device's rate (empty when it can): its active take is at
    // another rate, or, for a track without one, a take that plays with it is.
    juce::String rateRefusal (int track) const;

    // Reopens every track's reader and puts it back at the playhead. While blocks run, a block can
    // fall between the playhead read and a track's move; the audio thread then re-anchors every
    // track on its own playhead at the start of its next block.
    void reanchorTracks();
    void resyncTracksIfAsked (juce::int64 playhead) noexcept;
    std::atomic<unsigned int> resyncRequests { 0 };
    unsigned int resyncsDone = 0; // audio thread only

    // The capture writer as the audio thread sees it: the audio thread counts itself in before it
    // reads the pointer, and stopCapture clears the pointer and waits for that count to reach 0
    // before it destroys the writer. The wait covers at most one queue push, and none at all when
    // no callback runs.
    std::atomic<juce::AudioFormatWriter::ThreadedWriter*> liveCaptureWriter { nullptr };
    std::atomic<int> captureWritesInFlight { 0 };

    // The capture's file writer as the disk thread drives it: raises captureFailed at the first
    // write that fails.
    struct CaptureFileWriter;
    std::atomic<bool> captureFailed { false };
    std::atomic<bool> captureRateChanged { false };
    static_assert (std::atomic<bool>::is_always_lock_free);
    juce::File captureFile;
    double captureRate = 0.0;

    // What the capture's queue took. The audio thread alone touches it while the writer is
    // reachable; startCapture starts it afresh before it publishes the writer, and stopCapture
    // reads it once the audio thread has let go of the writer.
    struct CaptureLog
    {
        juce::int64 queued = 0;      // samples the queue accepted, silence in place of refused ones included
        juce::int64 owedSilence = 0; // refused samples still to be written as silence
        juce::int64 lost = 0;        // samples the queue refused, all told
        juce::int64 firstLoss = -1;  // where in the file the first refused sample belongs
    };
    CaptureLog captureLog;
    void feedCapture (juce::AudioFormatWriter::ThreadedWriter& writer, int numSamples) noexcept;
    static bool payCaptureSilence (juce::AudioFormatWriter::ThreadedWriter& writer, CaptureLog& log) noexcept;
    // Closes the capture's file with its header fitted to what it holds and reports what the user
    // must know (message thread, once the writer is gone).
    void finishCapture();

    // True between the device's start and stop callbacks: only then can the audio thread finish a
    // faded stop.
    std::atomic<bool> deviceRunning { false };

    // Where each block plays on the timeline, as the audio thread keeps it. play() and a device
    // restart hand over the position to start from with a new run number; from then on the audio
    // thread moves it itself, block by block and when it applies a seek. playheadSamples can't
    // serve: a seek writes it at once, before the audio thread has moved the tracks.
    std::atomic<juce::int64> transportStart { 0 };
    std::atomic<unsigned int> transportRuns { 0 };
    unsigned int transportRunSeen = 0; // audio thread only
    juce::int64 blockPlayhead = 0;     // audio thread only

    // The device's input latency, for the audio thread (set when the device starts).
    std::atomic<int> deviceInputLatency { 0 };

    // Raised by the device's stop callback (and cleared by its start): a stop that no start
    // followed, for watchDevice; the second one when the device stopped on a thread of its own
    // rather than on the message thread, where the program stops it.
    std::atomic<bool> deviceStopPending { false };
    std::atomic<bool> deviceStoppedItself { false };

    // A device that stopped by itself, waited for (message thread only): its type and setup, the
    // setup the user had chosen then, when it was lost and when to look for it next.
    bool waitingForDevice = false;
    juce::String chosenStateWhenLost;
    juce::String chosenDeviceState() const;
    juce::String lostDeviceType;
    juce::AudioDeviceManager::AudioDeviceSetup lostSetup;
    juce::uint32 lostAt = 0, nextReopenAttempt = 0;
    bool reopenLostDevice();

    // A stop keeps what was performed up to its playhead: input played before it goes on arriving
    // for an input latency after the block in which the transport stopped. The audio thread counts
    // the input samples it has taken (after each block's tracks) and, in that block, notes the
    // count by which the last of it has arrived (-1 until then); stop() waits for that count
    // before it ends the recordings' input. The thread that the device calls back on (null until
    // its first block) tells whether any block can come while stop() waits.
    std::atomic<juce::int64> inputSamplesTaken { 0 };
    std::atomic<juce::int64> stopTailEnd { -1 };
    std::atomic<juce::Thread::ThreadID> callbackThread { nullptr };
    void waitForStopTail();
    // Set while stop() ends the pass of a transport that was playing (message thread only): the
    // end of such a pass leaves the buffer size to the arm policy, as one that ends while playing.
    bool passEndsAtAStopOfPlay = false;

    // Renders under way, and the buffer size asked for while one ran (0 for none).
    int rendersRunning = 0;
    int deferredBufferSize = 0;
    void applyArmBufferPolicy();
};
} // namespace Corvane
