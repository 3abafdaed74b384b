#include "engine/BounceEngine.h"

#include "engine/FileHelpers.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace Corvane
{
namespace
{
constexpr int fadeInLength = 64;
constexpr double tailSeconds = 5.0;
constexpr int streamBufferSize = 32768;
constexpr int maxStemNameLength = 60; // characters; keeps the UTF-8 name well inside 255 bytes

int renderBlockSize (const AudioEngine& engine) noexcept
{
    return engine.blockSize > 0 ? engine.blockSize : 512;
}

bool isWritableBitDepth (int bits) noexcept
{
    return bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

// Every file starts from exactly 0: sample i of the first m samples is scaled by i / m.
void applyFadeIn (juce::AudioBuffer<float>& buffer, int n) noexcept
{
    const int m = juce::jmin (n, fadeInLength);
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
    {
        auto* d = buffer.getWritePointer (ch);
        for (int i = 0; i < m; ++i)
            d[i] *= (float) i / (float) m;
    }
}

void hardClip (juce::AudioBuffer<float>& buffer, int n) noexcept
{
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
    {
        auto* d = buffer.getWritePointer (ch);
        juce::FloatVectorOperations::clip (d, d, -1.0f, 1.0f, n);
    }
}

// Adds the echo return of the echo-send track's current settings into output.
void processEcho (EchoSendProcessor& echo, const juce::AudioBuffer<float>& send, juce::AudioBuffer<float>& output,
                  int n, const Track& t)
{
    echo.process (send, output, n, t.echoPan.load(), t.echoVol.load(), t.echoRate.load(), t.echoFeedback.load(),
                  t.echoTreble.load(), t.echoHeadSelect.load(), t.echoBass.load(), t.reverbPan.load(),
                  t.reverbVol.load(), t.gain.load());
}

// A stereo WAV file written from empty, block by block, that knows at the end whether every frame
// reached the disk: each write is checked, the stream's status is checked after a final flush,
// and the closed file is read back for its length and size. A full disk therefore shows up as a
// failure rather than as a short file that looks complete.
class WavOutput
{
public:
    explicit WavOutput (int maxBlock)
    {
        for (auto& c : ints)
            c.resize ((size_t) juce::jmax (1, maxBlock));
    }

    bool open (const juce::File& target, double rate, int bits)
    {
        file = target;
        if (target.isDirectory())
            return fail ("it is a folder");

        auto out = std::make_unique<juce::FileOutputStream> (target, streamBufferSize);
        if (out->failedToOpen())
            return fail (out->getStatus().getErrorMessage());

        // An output stream opens an existing file at its end: start from empty.
        if (! out->setPosition (0))
            return fail (out->getStatus().getErrorMessage());
        if (const auto truncated = out->truncate(); truncated.failed())
            return fail (truncated.getErrorMessage());

        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> w (wav.createWriterFor (out.get(), rate, 2, bits, {}, 0));
        if (w == nullptr)
            return fail ("no WAV writer for this format");

        stream = out.release(); // now owned by the writer
        writer = std::move (w);
        bytesPerFrame = 2 * (bits / 8);
        return true;
    }

    // Writes n frames of channels 0 and 1 (n at most the block size given to the constructor).
    bool write (const juce::AudioBuffer<float>& buffer, int n)
    {
        if (writer == nullptr || failed)
            return false;

        const int last = buffer.getNumChannels() - 1;
        if (writer->isFloatingPoint()) // 32-bit files hold the floats themselves
        {
            const float* floats[3] = { buffer.getReadPointer (0), buffer.getReadPointer (juce::jmin (1, last)), nullptr };
            return checked (writer->write (reinterpret_cast<const int**> (floats), n), n);
        }

        const int* chans[3] = { ints[0].data(), ints[1].data(), nullptr };
        for (int ch = 0; ch < 2; ++ch)
        {
            const float* src = buffer.getReadPointer (juce::jmin (ch, last));
            int* dst = ints[(size_t) ch].data();
            for (int i = 0; i < n; ++i)
            {
                const double s = src[i];
                dst[i] = s <= -1.0 ? std::numeric_limits<int>::min()
                       : s >= 1.0  ? std::numeric_limits<int>::max()
                                   : juce::roundToInt ((double) std::numeric_limits<int>::max() * s);
            }
        }

        return checked (writer->write (chans, n), n);
    }

    // Closes the file; true when every written frame is in it and nothing failed on the way.
    bool close()
    {
        if (writer == nullptr)
            return false;

        bool ok = ! failed && writer->flush(); // writes the header and returns to the end
        if (ok)
        {
            stream->flush();
            ok = stream->getStatus().wasOk();
        }
        if (! ok)
            noteStreamError();
        writer.reset(); // writes the header once more and closes the stream
        stream = nullptr;

        // A write that the system cut short can pass unnoticed until the file is read back.
        if (ok && ! isComplete())
        {
            const auto why = FileHelpers::writeFailureReason (file);
            return fail (why.isNotEmpty() ? why : juce::String ("the written file could not be read back whole"));
        }
        return ok;
    }

    // Why the file could not be opened or written, in words for the user ("No space left on
    // device" and the like from the system); empty while nothing failed.
    const juce::String& getError() const noexcept { return error; }

private:
    bool fail (const juce::String& why)
    {
        if (error.isEmpty())
            error = why.isNotEmpty() ? why : juce::String ("it could not be written");
        return false;
    }

    // The stream keeps the system's reason for a write or flush that failed, except for a write
    // that the system cut short: then the file is asked.
    void noteStreamError()
    {
        auto why = stream != nullptr ? stream->getStatus().getErrorMessage() : juce::String();
        if (why.isEmpty())
            why = FileHelpers::writeFailureReason (file);
        fail (why);
    }

    bool checked (bool written, int n)
    {
        if (! written)
        {
            failed = true;
            noteStreamError();
            return false;
        }
        frames += n;
        return true;
    }

    bool isComplete() const
    {
        if (! file.existsAsFile())
            return false;

        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatReader> reader;
        if (auto in = file.createInputStream())
            reader.reset (wav.createReaderFor (in.release(), true));

        return reader != nullptr && reader->numChannels == 2 && reader->lengthInSamples == frames
            && file.getSize() >= frames * bytesPerFrame + 44;
    }

    juce::File file;
    std::unique_ptr<juce::AudioFormatWriter> writer;
    juce::FileOutputStream* stream = nullptr;
    std::array<std::vector<int>, 2> ints;
    juce::int64 frames = 0;
    int bytesPerFrame = 6;
    bool failed = false;
    juce::String error;
};

// "<file name>: <reason>", for a failure that concerns one file of several.
juce::String aboutFile (const juce::File& file, const juce::String& reason)
{
    return file.getFileName() + ": " + reason;
}

// The track's active take when it can be rendered: a slot 0..2 that holds a take whose file
// exists and opens. Returns the reader on it, or empty.
std::unique_ptr<juce::AudioFormatReader> openActiveTake (const Track& track, int& slot)
{
    slot = track.activeTake.load();
    if (slot < 0 || slot > 2 || track.takes[(size_t) slot] == nullptr)
        return {};
    const auto& take = *track.takes[(size_t) slot];
    if (! take.file.existsAsFile())
        return {};
    return take.createReader();
}
} // namespace

//==============================================================================
// One track of a mix or stems job, with its working buffer and, for renders without the track
// chain, a reader of its own that starts at the take's first sample.
struct BounceEngine::RenderTrack
{
    Track* track = nullptr;
    int index = -1;
    int slot = -1;
    juce::File takeFile;
    juce::int64 length = 0;
    std::unique_ptr<juce::AudioFormatReader> rawReader;
    juce::int64 rawPosition = 0;
    juce::AudioBuffer<float> buffer;

    // Adds the track's next n samples into dest (stereo, from sample 0).
    void read (juce::AudioBuffer<float>& dest, int n, bool withChain, juce::AudioBuffer<float>& mono)
    {
        if (withChain)
        {
            track->readNextBlock (dest, 0, n);
            return;
        }

        if (rawReader == nullptr)
            return;

        mono.clear (0, n);
        rawReader->read (&mono, 0, n, rawPosition, true, false); // a take's first channel
        rawPosition += n;

        // Fader gain and balance pan only; mute is not consulted.
        const float g = track->gain.load();
        const float p = track->pan.load();
        dest.addFrom (0, 0, mono, 0, 0, n, g * (p <= 0.0f ? 1.0f : 1.0f - p));
        dest.addFrom (1, 0, mono, 0, 0, n, g * (p >= 0.0f ? 1.0f : 1.0f + p));
    }
};

//==============================================================================
BounceEngine::BounceEngine (AudioEngine& e)
    : juce::Thread ("BounceEngine"), engine (e)
{
}

BounceEngine::~BounceEngine()
{
    // Completions already posted find the flag cleared and do nothing.
    alive->store (false);
    stopThread (5000);

    // Those completions would have told the engine that their renders ended.
    while (rendersHeld > 0)
        releaseRender();
}

void BounceEngine::releaseRender()
{
    if (rendersHeld == 0)
        return;
    --rendersHeld;
    engine.renderEnded();
}

juce::String BounceEngine::stemFileName (const juce::String& trackName, int trackIndex)
{
    const auto trimmed = trackName.trim().substring (0, maxStemNameLength);

    juce::String name;
    for (auto p = trimmed.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        const bool unsafe = c < 32 || c == 127 || juce::String (" /\\:*?\"<>|").containsChar (c);
        name += unsafe ? (juce::juce_wchar) '_' : c;
    }

    // A leading dot would hide the file.
    if (name.startsWithChar ('.'))
        name = "_" + name.substring (1);

    if (name.isEmpty())
        name = "track_" + juce::String (trackIndex + 1);

    return name + ".wav";
}

std::vector<BounceEngine::StemTarget> BounceEngine::stemTargets (const AudioEngine& engine,
                                                                 const std::vector<int>& trackIndices,
                                                                 const juce::File& folder)
{
    std::vector<StemTarget> targets;
    std::array<bool, AudioEngine::numTracks> listed {};
    juce::StringArray used;

    for (const int index : trackIndices)
    {
        if (index < 0 || index >= AudioEngine::numTracks || listed[(size_t) index])
            continue;
        const auto& track = *engine.tracks[(size_t) index];
        const int slot = track.activeTake.load();
        if (slot < 0 || slot > 2 || track.takes[(size_t) slot] == nullptr)
            continue;
        listed[(size_t) index] = true;

        // Every stem gets a file of its own, even for equal or empty track names.
        const auto base = stemFileName (track.name, index).dropLastCharacters (4);
        auto candidate = base;
        for (int suffix = 2; used.contains (candidate, true); ++suffix)
            candidate = base + "_" + juce::String (suffix);
        used.add (candidate);

        // A name such as "~.wav" is a file in the folder, not a path to a home folder.
        targets.push_back ({ index, FileHelpers::childFile (folder, candidate + ".wav") });
    }
    return targets;
}

//==============================================================================
bool BounceEngine::canStartJob()
{
    if (jobActive.load())
        return false;

    // A job that has posted its result may still be returning from run(): let it finish, so that
    // a completion may start the next job at once.
    return waitForThreadToExit (5000);
}

bool BounceEngine::startBounce (BounceSpec job, Completion completion)
{
    if (! canStartJob())
        return false;

    if (engine.playing.load())
        engine.stop();

    // What the job will write is settled here, where the tracks' names and takes and the open
    // recordings belong: a render never writes over a take, which it may be reading and which a
    // merge would delete afterwards, nor into a file that a recording is writing.
    jobStems.clear();
    jobRefusal.clear();
    if (job.stems)
    {
        jobStems = stemTargets (engine, job.trackIndices, job.outputFile);
        for (const auto& stem : jobStems)
            if (engine.isTakeFile (stem.file))
                jobRefusal = aboutFile (stem.file, "it is a take of the open project");
    }
    else if (engine.isTakeFile (job.outputFile))
    {
        jobRefusal = aboutFile (job.outputFile, "it is a take of the open project");
    }

    spec = std::move (job);
    return launchJob (false, std::move (completion));
}

bool BounceEngine::launchJob (bool print, Completion completion)
{
    printMode = print;
    onComplete = std::move (completion);
    progress = 0.0f;

    // From here until the job's completion runs, the engine leaves the device alone.
    engine.renderStarted();
    ++rendersHeld;

    jobActive = true;
    if (! startThread())
    {
        jobActive = false;
        releaseRender();
        return false;
    }
    return true;
}

bool BounceEngine::startPrintSpaceEcho (Completion completion)
{
    if (engine.echoSendTrack.load() < 0 || ! canStartJob())
        return false;

    if (engine.playing.load())
        engine.stop();

    return launchJob (true, std::move (completion));
}

void BounceEngine::waitForTransportToStop()
{
    // The audio thread completes a stop at its next block; until then it may still be reading
    // the tracks. A device that has stalled completes nothing, and then nothing reads either.
    const auto deadline = juce::Time::getMillisecondCounter() + 2000;
    while (engine.playing.load() && ! threadShouldExit() && juce::Time::getMillisecondCounter() < deadline)
        wait (2);
}

void BounceEngine::run()
{
    waitForTransportToStop();

    if (printMode.load())
        runPrintSpaceEcho();
    else
        runBounce();
}

//==============================================================================
void BounceEngine::postResult (Completion completion, bool ok, const juce::File& file,
                               std::vector<SourceTake> takesToDelete, const juce::String& reason)
{
    jobActive = false;

    juce::MessageManager::callAsync (
        [this, flag = alive, completion = std::move (completion), ok, file, takes = std::move (takesToDelete),
         why = ok ? juce::String() : (reason.isNotEmpty() ? reason : juce::String ("the render was stopped"))]
        {
            if (! flag->load())
                return;

            releaseRender();
            failureReason = why;
            if (ok)
                for (const auto& t : takes)
                    deleteSourceTake (t);

            if (completion)
                completion (ok, file);
        });
}

void BounceEngine::postPrintResult (Completion completion, bool ok, const juce::File& file, int echoTrack)
{
    jobActive = false;

    juce::MessageManager::callAsync ([this, flag = alive, completion = std::move (completion), ok, file, echoTrack]
    {
        if (! flag->load())
            return;

        releaseRender();
        failureReason.clear();
        bool result = ok;
        if (ok)
        {
            auto& t = *engine.tracks[(size_t) echoTrack];
            const int slot = t.findFreeSlot();
            if (slot >= 0)
            {
                t.loadFileAsTake (file, slot);
                t.activeTake = slot;
                t.prepareForPlayback (engine.sampleRate, engine.blockSize);
                t.setReadPosition (0);

                // Only if the assignment is still this track's: another echo-send track chosen
                // meanwhile keeps its role.
                if (engine.echoSendTrack.load() == echoTrack)
                    engine.setEchoSendTrack (echoTrack, false);
            }
            else
            {
                // Nowhere to load the print: it stays on disk in the take folder, and the track
                // keeps sending so that nothing of the echo is lost.
                result = false;
            }
        }

        if (completion)
            completion (result, file);
    });
}

void BounceEngine::deleteSourceTake (const SourceTake& take)
{
    if (take.track < 0 || take.track >= AudioEngine::numTracks || take.slot < 0 || take.slot > 2)
        return;

    auto& t = *engine.tracks[(size_t) take.track];
    const auto& held = t.takes[(size_t) take.slot];
    if (held == nullptr || held->file != take.file)
        return;

    if (engine.onTakeReplacing)
        engine.onTakeReplacing (take.track);
    t.deleteTake (take.slot);
}

//==============================================================================
void BounceEngine::runBounce()
{
    const auto& job = spec;
    auto completion = onComplete;
    const int blockSize = renderBlockSize (engine);

    if (jobRefusal.isNotEmpty())
    {
        postResult (std::move (completion), false, job.outputFile, {}, jobRefusal);
        return;
    }

    if (! (job.sampleRate > 0.0 && std::isfinite (job.sampleRate)) || ! isWritableBitDepth (job.bitDepth))
    {
        postResult (std::move (completion), false, job.outputFile, {}, "the sample rate or bit depth can't be written");
        return;
    }

    std::vector<RenderTrack> list;
    list.reserve ((size_t) AudioEngine::numTracks);
    std::array<bool, AudioEngine::numTracks> listed {};
    juce::int64 length = 0;

    for (const int index : job.trackIndices)
    {
        // A track listed twice would read its take twice per block: render it once.
        if (index < 0 || index >= AudioEngine::numTracks || listed[(size_t) index])
            continue;

        auto& track = *engine.tracks[(size_t) index];
        RenderTrack r;
        auto reader = openActiveTake (track, r.slot);
        if (reader == nullptr)
            continue;

        listed[(size_t) index] = true;
        r.track = &track;
        r.index = index;
        r.takeFile = track.takes[(size_t) r.slot]->file;
        r.length = reader->lengthInSamples;
        r.rawReader = std::move (reader);
        r.buffer.setSize (2, blockSize);
        length = juce::jmax (length, r.length);

        track.prepareForPlayback (job.sampleRate, blockSize);
        track.setReadPosition (0);
        list.push_back (std::move (r));
    }

    if (list.empty() || length <= 0)
    {
        postResult (std::move (completion), false, job.outputFile, {},
                    list.empty() ? "no selected track has a take that can be read" : "the selected takes hold no audio");
        return;
    }

    if (job.suppressTrackWow)
        for (auto& r : list)
            r.track->suppressWow = true;

    juce::String reason;
    const bool ok = job.stems ? renderStems (list, length, blockSize, reason) : renderMix (list, length, blockSize, reason);

    if (job.suppressTrackWow)
        for (auto& r : list)
            r.track->suppressWow = false;

    // Only takes that went into the render are removed: a listed take that could not be read
    // is not in the output and stays.
    std::vector<SourceTake> takesToDelete;
    if (ok && job.deleteSourceTakes)
        for (const auto& r : list)
            takesToDelete.push_back ({ r.index, r.slot, r.takeFile });

    postResult (std::move (completion), ok, job.outputFile, std::move (takesToDelete), reason);
}

bool BounceEngine::renderMix (std::vector<RenderTrack>& list, juce::int64 length, int blockSize, juce::String& reason)
{
    const auto& job = spec;

    WavOutput out (blockSize);
    if (! out.open (job.outputFile, job.sampleRate, job.bitDepth))
    {
        reason = out.getError();
        return false;
    }

    // The bus of the render is a fresh one with the default settings, not the live one.
    const bool useBus = job.includeMasterBus && list.size() >= 2;
    std::unique_ptr<MasterBus> bus;
    if (useBus)
    {
        bus = std::make_unique<MasterBus>();
        bus->prepare (job.sampleRate, blockSize, 2, MasterBus::Settings {});
        if (masterBusSeed.has_value())
            bus->seedRandom (*masterBusSeed);
    }

    int echoIndex = job.includeEchoSend ? engine.echoSendTrack.load() : -1;
    if (echoIndex >= AudioEngine::numTracks)
        echoIndex = -1;
    std::unique_ptr<EchoSendProcessor> echo;
    if (echoIndex >= 0)
    {
        echo = std::make_unique<EchoSendProcessor>();
        echo->prepare (job.sampleRate, blockSize);
    }

    const bool bleedOn = engine.bleedEnabled.load();
    const float bleed = engine.bleedAmount.load();

    juce::AudioBuffer<float> mix (2, blockSize), send (2, blockSize), mono (1, blockSize);
    const size_t count = list.size();
    juce::int64 done = 0;
    bool writeOk = true;

    while (done < length && ! threadShouldExit())
    {
        const int n = (int) juce::jmin (length - done, (juce::int64) blockSize);
        mix.clear (0, n);

        for (auto& r : list)
        {
            r.buffer.clear (0, n);
            r.read (r.buffer, n, job.includeTrackFx, mono);
        }

        // Bleed between neighbours in the list, in place: the left neighbour already carries its
        // own bleed, the right one not yet.
        if (bleedOn)
        {
            for (size_t k = 0; k < count; ++k)
            {
                for (int ch = 0; ch < 2; ++ch)
                {
                    if (k > 0)
                        list[k].buffer.addFrom (ch, 0, list[k - 1].buffer, ch, 0, n, bleed);
                    if (k + 1 < count)
                        list[k].buffer.addFrom (ch, 0, list[k + 1].buffer, ch, 0, n, bleed);
                }
            }
        }

        for (auto& r : list)
            if (r.index != echoIndex)
                for (int ch = 0; ch < 2; ++ch)
                    mix.addFrom (ch, 0, r.buffer, ch, 0, n);

        if (echoIndex >= 0)
        {
            send.clear (0, n);
            for (auto& r : list)
            {
                if (r.index == echoIndex)
                    continue;
                const float level = r.track->echoSendLevel.load();
                if (level > 0.0f)
                    for (int ch = 0; ch < 2; ++ch)
                        send.addFrom (ch, 0, r.buffer, ch, 0, n, level);
            }

            const auto& echoTrack = *engine.tracks[(size_t) echoIndex];
            if (! echoTrack.muted.load())
                processEcho (*echo, send, mix, n, echoTrack);
        }

        if (done == 0)
            applyFadeIn (mix, n);

        if (useBus)
        {
            mix.applyGain (0, n, engine.masterTrim.load());
            juce::AudioBuffer<float> block (mix.getArrayOfWritePointers(), 2, n); // refers, no copy
            bus->process (block);
        }

        hardClip (mix, n);

        if (! out.write (mix, n))
        {
            writeOk = false;
            break;
        }
        done += n;
        progress = (float) ((double) done / (double) length);
    }

    const bool stopped = threadShouldExit();
    const bool closed = out.close();
    const bool ok = writeOk && closed && ! stopped && done == length;

    // A mix that is not whole is not left behind looking like one.
    if (! ok)
    {
        reason = out.getError();
        job.outputFile.deleteFile();
    }
    return ok;
}

bool BounceEngine::renderStems (std::vector<RenderTrack>& list, juce::int64 length, int blockSize, juce::String& reason)
{
    const auto& job = spec;
    const auto& folder = job.outputFile;
    if (const auto made = folder.createDirectory(); made.failed())
    {
        reason = aboutFile (folder, made.getErrorMessage());
        return false;
    }

    juce::AudioBuffer<float> mix (2, blockSize), mono (1, blockSize);
    const int count = (int) list.size();
    bool ok = true;

    for (int k = 0; k < count; ++k)
    {
        if (threadShouldExit())
        {
            ok = false;
            break;
        }

        auto& r = list[(size_t) k];
        r.track->prepareForPlayback (job.sampleRate, blockSize); // each stem from a fresh chain
        r.track->setReadPosition (0);
        r.rawPosition = 0;

        juce::File file;
        for (const auto& stem : jobStems)
            if (stem.track == r.index)
                file = stem.file;

        WavOutput out (blockSize);
        if (file == juce::File() || ! out.open (file, job.sampleRate, job.bitDepth))
        {
            if (reason.isEmpty())
                reason = file == juce::File() ? juce::String ("a stem has no file name") : aboutFile (file, out.getError());
            ok = false;
            continue;
        }

        const juce::int64 stemLength = r.rawReader != nullptr ? r.length : length;
        juce::int64 done = 0;
        bool writeOk = true;

        while (done < stemLength && ! threadShouldExit())
        {
            const int n = (int) juce::jmin (stemLength - done, (juce::int64) blockSize);
            mix.clear (0, n);
            r.read (mix, n, job.includeTrackFx, mono);
            if (done == 0)
                applyFadeIn (mix, n);
            hardClip (mix, n);

            if (! out.write (mix, n))
            {
                writeOk = false;
                break;
            }
            done += n;
            progress = ((float) k + (float) done / (float) stemLength) / (float) count;
        }

        const bool stopped = threadShouldExit();
        const bool closed = out.close();
        if (! (writeOk && closed && ! stopped && done == juce::jmax ((juce::int64) 0, stemLength)))
        {
            if (reason.isEmpty() && out.getError().isNotEmpty())
                reason = aboutFile (file, out.getError());
            ok = false;
            file.deleteFile();
        }
    }

    return ok;
}

//==============================================================================
void BounceEngine::runPrintSpaceEcho()
{
    auto completion = onComplete;
    const int echoIndex = engine.echoSendTrack.load();

    // The assignment went away between the start and now: still answer the caller.
    if (echoIndex < 0 || echoIndex >= AudioEngine::numTracks)
    {
        postPrintResult (std::move (completion), false, {}, echoIndex);
        return;
    }

    const double rate = engine.sampleRate > 0.0 ? engine.sampleRate : 44100.0;
    const int blockSize = renderBlockSize (engine);

    std::vector<Track*> sources;
    juce::int64 length = 0;
    for (int i = 0; i < AudioEngine::numTracks; ++i)
    {
        auto& track = *engine.tracks[(size_t) i];
        if (i == echoIndex || ! (track.echoSendLevel.load() > 0.0f))
            continue;

        int slot = -1;
        auto reader = openActiveTake (track, slot);
        if (reader == nullptr)
            continue;

        length = juce::jmax (length, reader->lengthInSamples);
        track.prepareForPlayback (rate, blockSize);
        track.setReadPosition (0);
        sources.push_back (&track);
    }

    if (sources.empty() || length <= 0)
    {
        postPrintResult (std::move (completion), false, {}, echoIndex);
        return;
    }

    const auto file = engine.project.newTakeFile (echoIndex);
    WavOutput out (blockSize);
    if (file == juce::File() || ! out.open (file, rate, 24))
    {
        postPrintResult (std::move (completion), false, {}, echoIndex);
        return;
    }

    auto echo = std::make_unique<EchoSendProcessor>();
    echo->prepare (rate, blockSize);
    const auto& echoTrack = *engine.tracks[(size_t) echoIndex];

    juce::AudioBuffer<float> send (2, blockSize), output (2, blockSize), trackBlock (2, blockSize);
    juce::int64 done = 0;
    bool writeOk = true;

    while (writeOk && done < length && ! threadShouldExit())
    {
        const int n = (int) juce::jmin (length - done, (juce::int64) blockSize);
        send.clear (0, n);

        for (auto* t : sources)
        {
            const float level = t->echoSendLevel.load();
            if (! (level > 0.0f))
            {
                t->advanceReadPosition (n);
                continue;
            }
            trackBlock.clear (0, n);
            t->readNextBlock (trackBlock, 0, n);
            for (int ch = 0; ch < 2; ++ch)
                send.addFrom (ch, 0, trackBlock, ch, 0, n, level);
        }

        output.clear (0, n);
        processEcho (*echo, send, output, n, echoTrack);
        if (done == 0)
            applyFadeIn (output, n);
        hardClip (output, n);

        writeOk = out.write (output, n);
        if (writeOk)
        {
            done += n;
            progress = (float) ((double) done / (double) length);
        }
    }

    // The tail lets the repeats and the reverb die away after the last source sample.
    const auto tailLength = (juce::int64) (rate * tailSeconds);
    juce::int64 tailDone = 0;
    send.clear();
    while (writeOk && done == length && tailDone < tailLength && ! threadShouldExit())
    {
        const int n = (int) juce::jmin (tailLength - tailDone, (juce::int64) blockSize);
        output.clear (0, n);
        processEcho (*echo, send, output, n, echoTrack);
        hardClip (output, n);
        writeOk = out.write (output, n);
        tailDone += writeOk ? n : 0;
    }

    const bool stopped = threadShouldExit();
    const bool closed = out.close();
    const bool ok = writeOk && closed && ! stopped && done == length && tailDone == tailLength;

    if (! ok)
    {
        // An incomplete print is never loaded: it goes.
        file.deleteFile();
        postPrintResult (std::move (completion), false, {}, echoIndex);
        return;
    }

    postPrintResult (std::move (completion), true, file, echoIndex);
}
} // namespace Corvane
