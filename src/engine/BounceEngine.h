#pragma once

#include "engine/AudioEngine.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace Corvane
{
// Renders the project offline, faster than real time, on a thread of its own ("BounceEngine"),
// one job at a time: a mix of the listed tracks into one file, stems (one file per track) into a
// folder, or the echo print (the echo return of every sending track, plus a five-second tail,
// into a new take of the echo-send track).
//
// A job drives the engine's own Track objects through their playback chains, in blocks of the
// device block size, into a private master bus and echo processor. While it runs, nothing else
// may play, seek, re-prepare or change the takes of the tracks it renders; starting a job stops
// the transport and waits for the audio thread to finish that stop before any track is touched.
//
// Threads: jobs are started and the object is destroyed on the message thread; every job ends
// with one completion posted to the message thread, which is dropped when this object has been
// destroyed meanwhile. progress may be polled from any thread.
class BounceEngine : public juce::Thread
{
public:
    // Success flag and the job's file: the mix file, the stems folder or the printed take file.
    using Completion = std::function<void (bool, const juce::File&)>;

    struct BounceSpec
    {
        std::vector<int> trackIndices;  // rendered in this order; duplicates are rendered once
        juce::File outputFile;          // the mix file, or the folder of the stems
        double sampleRate = 44100.0;
        int bitDepth = 24;
        bool deleteSourceTakes = false; // after success, the rendered tracks' active takes go
        bool includeTrackFx = true;     // false: raw take, fader gain and balance pan only
        bool includeMasterBus = true;   // trim and master bus, for mixes of two or more tracks
        bool stems = false;
        bool suppressTrackWow = false;
        bool includeEchoSend = true;
    };

    explicit BounceEngine (AudioEngine& engine);

    // Asks a running job to stop and waits up to 5 s for it; its completion is dropped.
    ~BounceEngine() override;

    BounceEngine (const BounceEngine&) = delete;
    BounceEngine& operator= (const BounceEngine&) = delete;

    // Starts a mix or stems job. False (and nothing changes) while a job runs. Message thread.
    bool startBounce (BounceSpec job, Completion completion);

    // Starts an echo print. False while a job runs or when there is no echo-send track.
    bool startPrintSpaceEcho (Completion completion);

    // True from a successful start until the job has finished its work and posted its result.
    bool isBusy() const noexcept { return jobActive.load(); }

    // Makes the private master bus's wow and hiss repeat exactly (tests, comparisons); without a
    // seed the bus seeds itself. Message thread, between jobs.
    void setMasterBusSeed (std::optional<juce::int64> seed) { masterBusSeed = seed; }

    // The file name (with ".wav") that a stem of a track with this name and index gets, before
    // it is made unique among the stems of one job.
    static juce::String stemFileName (const juce::String& trackName, int trackIndex);

    // The files that a stems job into the folder would write, one per listed track that has a
    // current take, in list order: each track's stem name, numbered "_2", "_3" ... after the first
    // where names repeat. A track whose take then can't be read writes nothing. Message thread.
    struct StemTarget
    {
        int track = -1;
        juce::File file;
    };
    static std::vector<StemTarget> stemTargets (const AudioEngine& engine, const std::vector<int>& trackIndices,
                                                const juce::File& folder);

    // Why the job whose completion is being delivered failed, in words for the user (the system's
    // own reason where a file could not be written): set just before a failed job's completion is
    // called and kept until the next one. Message thread.
    const juce::String& getFailureReason() const noexcept { return failureReason; }

    void run() override;

    AudioEngine& engine;
    BounceSpec spec;
    Completion onComplete;
    std::atomic<float> progress { 0.0f };
    std::atomic<bool> printMode { false };

private:
    // A take of a rendered track, deleted on the message thread after a successful job when the
    // job asks for it, and only if the slot still holds that file.
    struct SourceTake
    {
        int track = -1;
        int slot = -1;
        juce::File file;
    };

    struct RenderTrack;

    void runPrintSpaceEcho();
    void runBounce();
    // Each answers whether its files are whole; on false, reason says what stood in the way.
    bool renderMix (std::vector<RenderTrack>& list, juce::int64 length, int blockSize, juce::String& reason);
    bool renderStems (std::vector<RenderTrack>& list, juce::int64 length, int blockSize, juce::String& reason);

    bool canStartJob();
    // Stores the job's kind and completion and starts the render thread.
    bool launchJob (bool print, Completion completion);
    void waitForTransportToStop();
    void postResult (Completion completion, bool ok, const juce::File& file, std::vector<SourceTake> takesToDelete,
                     const juce::String& reason = {});
    void postPrintResult (Completion completion, bool ok, const juce::File& file, int echoTrack);
    void deleteSourceTake (const SourceTake& take);

    // Jobs started whose end the engine has not yet been told of (message thread only): each
    // completion, or the destructor for those that will never run, tells it once.
    int rendersHeld = 0;
    void releaseRender();

    std::optional<juce::int64> masterBusSeed;

    // Fixed on the message thread when a mix or stems job starts: the stems' files, and why the
    // job must write nothing (its output is a take file), empty when it may.
    std::vector<StemTarget> jobStems;
    juce::String jobRefusal;

    juce::String failureReason;

    // Set by a successful start, cleared by the render thread just before it posts the result;
    // a start that finds it clear waits for the finished thread to return from run().
    std::atomic<bool> jobActive { false };

    // Shared with every posted completion: false once this object is being destroyed, so a
    // completion delivered later does nothing.
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>> (true);
};
} // namespace Corvane
