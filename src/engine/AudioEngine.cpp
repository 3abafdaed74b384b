#include "engine/AudioEngine.h"

#include "engine/FileHelpers.h"
#include "engine/TakeFileCheck.h"
#include "engine/TakeFileEditing.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <utility>

namespace Corvane
{
namespace
{
juce::File audioSettingsFile()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
        .getChildFile (FileHelpers::dataFolderName())
        .getChildFile ("audio-settings.xml");
}

void raisePeak (std::atomic<float>& peak, float value) noexcept
{
    auto current = peak.load (std::memory_order_relaxed);
    while (value > current && ! peak.compare_exchange_weak (current, value, std::memory_order_relaxed))
    {
    }
}

// Fades the first k samples of every channel from full level towards zero and silences the rest.
void fadeOutBlock (juce::AudioBuffer<float>& buffer, int n) noexcept
{
    const int k = juce::jmin (n, 256);
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
    {
        auto* d = buffer.getWritePointer (ch);
        for (int s = 0; s < k; ++s)
            d[s] *= (float) (k - 1 - s) / (float) k;
        if (n > k)
            juce::FloatVectorOperations::clear (d + k, n - k);
    }
}

void softClip (float* d, int n) noexcept
{
    for (int s = 0; s < n; ++s)
    {
        const float x = d[s];
        if (x > 0.8f)
            d[s] = 0.8f + 0.2f * std::tanh ((x - 0.8f) * 5.0f);
        else if (x < -0.8f)
            d[s] = -0.8f + 0.2f * std::tanh ((x + 0.8f) * 5.0f);
    }
}

constexpr int maxDeviceChannels = 64;

// Of the buffer sizes that the device offers, the one nearest to the size wanted; the current size
// wins a tie (it needs no restart), then the smaller. The current size when the device offers none.
int nearestOfferedBufferSize (juce::AudioIODevice& device, int wanted, int current)
{
    const auto better = [wanted, current] (int a, int b)
    {
        const int da = std::abs (a - wanted), db = std::abs (b - wanted);
        if (da != db)
            return da < db;
        if (a == current || b == current)
            return a == current;
        return a < b;
    };

    int best = 0;
    for (const int size : device.getAvailableBufferSizes())
        if (size > 0 && (best == 0 || better (size, best)))
            best = size;
    return best > 0 ? best : current;
}

// True when a saved device state names a device to open. One that names none would open nothing
// at every later start.
bool namesADevice (const juce::XmlElement& state)
{
    for (const auto* attribute : { "audioOutputDeviceName", "audioInputDeviceName", "audioDeviceName" })
        if (state.getStringAttribute (attribute).isNotEmpty())
            return true;
    return false;
}

// The whole frames that a WAV file really holds: its header's count, but no more than its data
// chunk has bytes for. A write that failed can leave a header that claims more than was written.
juce::int64 framesOnDisk (const juce::File& file)
{
    const auto checked = TakeFileCheck::check (file);
    return checked ? checked.layout.frames : 0;
}

// The rate of a take file, 0 when it can't be read.
int takeRate (const juce::File& file)
{
    const auto checked = TakeFileCheck::check (file);
    return checked ? checked.layout.sampleRate : 0;
}

// A timeline position as the transport shows it ("1:02.345"); negative ones keep their sign.
juce::String timelineText (juce::int64 samples, double rate)
{
    const auto ms = (juce::int64) std::llround (std::abs ((double) samples) * 1000.0 / juce::jmax (1.0, rate));
    return juce::String (samples < 0 && ms > 0 ? "-" : "") + juce::String (ms / 60000) + ":"
           + juce::String ((ms % 60000) / 1000).paddedLeft ('0', 2) + "." + juce::String (ms % 1000).paddedLeft ('0', 3);
}

juce::String hertz (double rate)
{
    return juce::String ((juce::int64) std::llround (rate)) + " Hz";
}

// What a failed rewrite of the file is most likely owed to when its disk has no room for a
// rewritten copy; empty otherwise.
juce::String noRoomFor (const juce::File& file)
{
    return file.getBytesFreeOnVolume() < file.getSize() ? juce::String (" for want of disk space") : juce::String();
}
} // namespace

AudioEngine::AudioEngine()
{
    formatManager.registerBasicFormats();
    echoProcessor = std::make_unique<EchoSendProcessor>();
    reinitTracks();
}

AudioEngine::~AudioEngine()
{
    shutdown();
    stopCapture();
}

void AudioEngine::reinitTracks()
{
    for (int i = 0; i < numTracks; ++i)
        tracks[(size_t) i] = std::make_unique<Track> (i, thumbnailCache, formatManager);
}

//==============================================================================
void AudioEngine::initialise()
{
    const auto file = audioSettingsFile();
    if (file.existsAsFile())
    {
        const auto xml = juce::parseXML (file);
        deviceManager.initialise (32, 2, xml.get(), true);

        // The framework falls back only when the saved device fails to open; a state that names
        // no device opens nothing without failing. Either way, no device means the default one.
        // The saved state stays the chosen one, so a device that comes back is opened again.
        if (deviceManager.getCurrentAudioDevice() == nullptr)
            deviceManager.initialise (32, 2, nullptr, false);
    }
    else
    {
        deviceManager.initialiseWithDefaultDevices (32, 2);
    }
    deviceManager.addAudioCallback (this);
}

void AudioEngine::shutdown()
{
    deviceManager.removeAudioCallback (this);

    // Only a running device's state replaces the saved one, and never one that names no device:
    // the saved device would be lost for good.
    if (deviceManager.getCurrentAudioDevice() != nullptr)
    {
        if (const auto xml = deviceManager.createStateXml(); xml != nullptr && namesADevice (*xml))
        {
            const auto file = audioSettingsFile();
            file.getParentDirectory().createDirectory();
            xml->writeTo (file);
        }
    }

    deviceManager.closeAudioDevice();
}

int AudioEngine::getNumInputChannels() const
{
    if (auto* device = deviceManager.getCurrentAudioDevice())
        return device->getActiveInputChannels().countNumberOfSetBits();
    return 2;
}

void AudioEngine::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    // A recording is written at one rate: no block of another one may reach it. No block runs
    // while the device starts, so the recordings stop taking input before the first block at the
    // new rate; watchDevice then stops the transport and works them in.
    const double newRate = device->getCurrentSampleRate();
    bool recordingsEnded = false;
    for (auto& t : tracks)
    {
        if (t->isRecording() && t->recordingRate() != newRate)
        {
            rateBeforeRestart = t->recordingRate();
            t->endRecordingInput();
            recordingsEnded = true;
        }
    }
    if (recordingsEnded)
    {
        // The takes would play at the wrong speed too: the first block stops the transport.
        if (playing.load())
            stopRequested = true;
        restartedAtAnotherRate = true;
    }
    // Likewise the master capture: its file takes nothing more, and the master strip ends it.
    if (captureActive.load() && captureRate != newRate)
    {
        liveCaptureWriter = nullptr;
        captureRateChanged = true;
    }

    sampleRate = newRate;
    blockSize = device->getCurrentBufferSizeSamples();
    if (preferredBufferSize == 0)
        preferredBufferSize = blockSize;

    masterBuffer.setSize (2, blockSize);
    echoSendBuffer.setSize (2, blockSize);
    for (auto& b : trackBuffers)
        b.setSize (2, blockSize);

    masterBus.prepare (sampleRate, blockSize, 2, MasterBus::Settings {});
    echoProcessor->prepare (sampleRate, blockSize);
    deviceInputLatency = device->getInputLatencyInSamples();

    prepareTracksForPlayback();

    // A restart during playback (a new device setup) must not send the tracks back to the start
    // of their takes while the playhead runs on.
    if (playing.load())
    {
        const auto head = playheadSamples.load();
        moveTracksTo (head);
        transportStart = head;
        transportRuns.fetch_add (1);
    }

    // No block of this device has come yet, on whatever thread it will call back on.
    callbackThread = nullptr;
    deviceStoppedItself = false;
    deviceStopPending = false;
    deviceRunning = true;
}

void AudioEngine::audioDeviceStopped()
{
    deviceRunning = false;
    // The program stops its device on the message thread (a new setup, closing it). A device that
    // stops on a thread of its own stopped by itself: a sound server that went away.
    if (! juce::MessageManager::existsAndIsCurrentThread())
        deviceStoppedItself = true;
    deviceStopPending = true;
    masterBus.reset();

    // No block will run to finish a faded stop: finish it here.
    completeStopNow();
}

AudioEngine::DeviceEvent AudioEngine::watchDevice()
{
    DeviceEvent event;
    const auto now = juce::Time::getMillisecondCounter();

    if (restartedAtAnotherRate.exchange (false))
    {
        event.kind = DeviceEvent::Kind::restartedAtAnotherRate;
        event.rateBefore = rateBeforeRestart.load();
        event.rateAfter = sampleRate;
        if (auto* device = deviceManager.getCurrentAudioDevice())
            event.deviceName = device->getName();
        event.transportStopped = playing.load();
        event.recordingsClosed = true;
        // The recordings took no input since the device started again; they are closed and worked
        // in as at a stop, each at the rate it was made at.
        stop();
        return event;
    }

    if (deviceStopPending.exchange (false) && ! deviceRunning.load())
    {
        const bool itself = deviceStoppedItself.exchange (false);
        bool recordingOpen = recording;
        for (auto& punch : punchStates)
            recordingOpen = recordingOpen || punch.active.load();
        const bool busy = recordingOpen || playing.load();

        if (busy || itself)
        {
            event.kind = DeviceEvent::Kind::stopped;
            event.transportStopped = busy;
            event.recordingsClosed = recordingOpen;
            if (auto* device = deviceManager.getCurrentAudioDevice())
            {
                event.deviceName = device->getName();
                if (itself)
                {
                    lostDeviceType = deviceManager.getCurrentAudioDeviceType();
                    lostSetup = deviceManager.getAudioDeviceSetup();
                    chosenStateWhenLost = chosenDeviceState();
                    lostAt = now;
                    nextReopenAttempt = now;
                    waitingForDevice = true;
                    event.reopensWhenBack = true;
                    // A device that stopped by itself can't be started again, and the settings
                    // dialog would take choosing it again for no change: it goes (once it has
                    // finished closing on its own thread), and a new one is opened when it is back.
                    if (! device->isOpen())
                        deviceManager.closeAudioDevice();
                }
            }
            // No block will run again: the stop completes at once, and every recording is worked
            // in with what reached it.
            if (busy)
                stop();
            return event;
        }
    }

    if (! waitingForDevice)
        return event;

    // Another setup chosen meanwhile (the settings dialog), no device included, ends the wait: the
    // user's choice stands.
    auto* current = deviceManager.getCurrentAudioDevice();
    if (deviceRunning.load() || chosenDeviceState() != chosenStateWhenLost
        || deviceManager.getCurrentAudioDeviceType() != lostDeviceType
        || (current != nullptr && current->getName() != lostSetup.outputDeviceName
            && current->getName() != lostSetup.inputDeviceName))
    {
        waitingForDevice = false;
        return event;
    }
    if ((juce::int32) (now - nextReopenAttempt) < 0)
        return event;
    nextReopenAttempt = now + (juce::uint32) reopenIntervalMs;

    if (current != nullptr)
    {
        // The stopped device was still closing on its own thread; it goes once it has, or a
        // while later.
        if (current->isOpen() && (juce::int32) (now - lostAt) < 2 * reopenIntervalMs)
            return event;
        deviceManager.closeAudioDevice();
    }

    if (reopenLostDevice())
    {
        waitingForDevice = false;
        event.kind = DeviceEvent::Kind::reopened;
        if (auto* device = deviceManager.getCurrentAudioDevice())
            event.deviceName = device->getName();
    }
    return event;
}

juce::String AudioEngine::chosenDeviceState() const
{
    // The framework keeps the setup last chosen as the user's; any choice in the settings dialog
    // changes it.
    if (const auto state = deviceManager.createStateXml())
        return state->toString (juce::XmlElement::TextFormat().singleLine());
    return {};
}

bool AudioEngine::reopenLostDevice()
{
    juce::AudioIODeviceType* type = nullptr;
    for (auto* t : deviceManager.getAvailableDeviceTypes())
        if (t->getTypeName() == lostDeviceType)
            type = t;
    if (type == nullptr)
        return false;

    // Only a device that is offered again is asked for.
    type->scanForDevices();
    const auto offered = [type] (const juce::String& name, bool input) {
        return name.isEmpty() || type->getDeviceNames (input).contains (name);
    };
    if (! offered (lostSetup.outputDeviceName, false) || ! offered (lostSetup.inputDeviceName, true))
        return false;

    // Not as a chosen setup: the device state saved at shutdown stays the user's own choice.
    auto setup = lostSetup;
    return deviceManager.setAudioDeviceSetup (setup, false).isEmpty() && deviceRunning.load();
}

//==============================================================================
void AudioEngine::prepareTracksForPlayback()
{
    for (auto& t : tracks)
        t->prepareForPlayback (sampleRate, blockSize);
}

void AudioEngine::moveTracksTo (juce::int64 timelineSample)
{
    for (auto& t : tracks)
        t->setReadPosition (timelineSample);
}

void AudioEngine::play()
{
    if (playing.load())
        return;

    prepareTracksForPlayback();
    const auto head = playheadSamples.load();
    moveTracksTo (head);
    transportStart = head;
    transportRuns.fetch_add (1);
    fadeInRemaining = 64;
    playing = true;
}

void AudioEngine::completeStopNow()
{
    if (! stopRequested.exchange (false))
        return;

    const auto seek = pendingSeek.exchange (-1);
    if (seek >= 0)
    {
        moveTracksTo (seek);
        playheadSamples = seek;
    }
    playing = false;
}

void AudioEngine::stop()
{
    autoPunchRunning = false;
    const bool wasPlaying = playing.load();
    if (wasPlaying)
    {
        stopTailEnd = -1;
        stopRequested = true;
        // Without a running device no block would ever complete the stop.
        if (! deviceRunning.load())
            completeStopNow();
        else
            waitForStopTail();
    }
    else
    {
        playing = false;
    }

    // Every recording stops taking input at this moment, before any of them is worked in.
    std::array<bool, numTracks> punched {};
    for (int i = 0; i < numTracks; ++i)
    {
        punched[(size_t) i] = punchStates[(size_t) i].active.load();
        if (punched[(size_t) i] || (recording && passTracks[(size_t) i]))
            tracks[(size_t) i]->endRecordingInput();
    }

    holdRecordingSave = true;
    punchTracks (punched);
    // The transport has stopped by now (stop waited for its block), but the pass ends as one that
    // played to the stop.
    passEndsAtAStopOfPlay = wasPlaying;
    punchOut();
    passEndsAtAStopOfPlay = false;
    holdRecordingSave = false;
    saveWorkedInRecordings();
}

void AudioEngine::waitForStopTail()
{
    // Only open recordings need it. A device that calls back on this very thread can deliver
    // nothing while it waits, and one that has not called back since it started has played
    // nothing whose input could still be on its way.
    bool anyOpen = false;
    for (int i = 0; i < numTracks; ++i)
        anyOpen = anyOpen || punchStates[(size_t) i].active.load() || (recording && passTracks[(size_t) i]);
    const auto blocksOn = callbackThread.load();
    if (! anyOpen || blocksOn == nullptr || blocksOn == juce::Thread::getCurrentThreadId())
        return;

    // The tail is a block and an input latency of real time; a device that stalls far longer than
    // that costs the tail, not the recording.
    const auto tail = (double) (blockSize + deviceInputLatency.load()) / juce::jmax (1.0, sampleRate);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (500 + (int) (4000.0 * tail));
    for (;;)
    {
        // The block that stops the transport notes the tail's end before it clears playing, so
        // once playing reads clear the end reads as noted, or as -1 when the stop was completed
        // without a block (the device went).
        const bool stillPlaying = playing.load();
        const auto end = stopTailEnd.load();
        if (! stillPlaying && (end < 0 || inputSamplesTaken.load() >= end))
            return;
        if (! deviceRunning.load() || std::chrono::steady_clock::now() > deadline)
            return;
        std::this_thread::sleep_for (std::chrono::microseconds (500));
    }
}

void AudioEngine::collectRecordedStretches()
{
    for (auto& t : tracks)
        t->collectRecordedStretches();
}

void AudioEngine::setPlayheadSeconds (double seconds)
{
    // Each jump during a recording starts a stretch; take in those of the jumps before this one.
    collectRecordedStretches();

    const auto target = (juce::int64) (seconds * sampleRate);
    playheadSamples = target;

    if (playing.load())
        pendingSeek = target;
    else
        moveTracksTo (target);
}

void AudioEngine::reopenTrackAtPlayhead (int track)
{
    if (track < 0 || track >= numTracks)
        return;

    tracks[(size_t) track]->prepareForPlayback (sampleRate, blockSize, playheadSamples.load());
    if (playing.load())
        resyncRequests.fetch_add (1);
}

//==============================================================================
void AudioEngine::setTrackArmed (int track, bool armed)
{
    if (track < 0 || track >= numTracks)
        return;

    collectRecordedStretches();
    tracks[(size_t) track]->armed = armed;

    if (playing.load())
        return;

    applyArmBufferPolicy();
}

void AudioEngine::applyArmBufferPolicy()
{
    // Without a device there is nothing to change, and handing the device manager a setup would
    // make its empty one the state that shutdown saves.
    auto* device = deviceManager.getCurrentAudioDevice();
    if (device == nullptr)
    {
        deferredBufferSize = 0;
        return;
    }

    bool anyArmed = false;
    for (auto& t : tracks)
        anyArmed = anyArmed || t->armed.load();

    // Only a size that the device offers is asked for: any other makes the framework reopen the
    // device at its default size (a sound server's client loses its connections each time).
    if (anyArmed)
    {
        const int target = nearestOfferedBufferSize (*device, 128, blockSize);
        if (target == blockSize)
        {
            deferredBufferSize = 0; // the device already runs at the size wanted
            return;
        }
        lowLatencyForArm = true;
        applyBufferSize (target);
    }
    else
    {
        if (preferredBufferSize == 0 || nearestOfferedBufferSize (*device, preferredBufferSize, blockSize) == blockSize)
        {
            deferredBufferSize = 0;
            return;
        }
        lowLatencyForArm = false;
        applyBufferSize (preferredBufferSize);
    }
}

void AudioEngine::applyBufferSize (int size)
{
    // As in the arm policy: no device, no change; and only a size that the device offers.
    auto* device = deviceManager.getCurrentAudioDevice();
    if (device == nullptr)
        return;
    size = nearestOfferedBufferSize (*device, size, blockSize);

    if (rendersRunning > 0)
    {
        deferredBufferSize = size;
        return;
    }
    if (size == blockSize)
        return;

    // On the device the user chose, the new size becomes part of the choice that shutdown saves.
    // On a device opened in place of the chosen one (it was missing at start), the choice stays as
    // it was, so that the chosen device is opened again once it is back.
    auto setup = deviceManager.getAudioDeviceSetup();
    setup.bufferSize = size;
    deviceManager.setAudioDeviceSetup (setup, isOnChosenDevice());
}

bool AudioEngine::isOnChosenDevice() const
{
    // Nothing chosen yet (no saved state): the device that runs is the one to keep.
    const auto chosen = deviceManager.createStateXml();
    if (chosen == nullptr)
        return true;

    const auto setup = deviceManager.getAudioDeviceSetup();
    const auto type = chosen->getStringAttribute ("deviceType");
    if (type.isNotEmpty() && type != deviceManager.getCurrentAudioDeviceType())
        return false;

    // A state names one device for both directions, or each direction's own.
    const auto both = chosen->getStringAttribute ("audioDeviceName");
    const auto input = both.isNotEmpty() ? both : chosen->getStringAttribute ("audioInputDeviceName");
    const auto output = both.isNotEmpty() ? both : chosen->getStringAttribute ("audioOutputDeviceName");
    return input == setup.inputDeviceName && output == setup.outputDeviceName;
}

void AudioEngine::renderStarted()
{
    ++rendersRunning;
}

void AudioEngine::renderEnded()
{
    if (rendersRunning == 0 || --rendersRunning > 0)
        return;

    const int size = std::exchange (deferredBufferSize, 0);
    // The buffer size never changes while the transport runs, and without a device there is
    // nothing to change (a closed device must not be reopened by this).
    if (size > 0 && size != blockSize && ! playing.load() && deviceManager.getCurrentAudioDevice() != nullptr)
        applyBufferSize (size);
}

bool AudioEngine::setEchoSendTrack (int track, bool enable)
{
    if (track < 0 || track >= numTracks)
        return false;

    if (enable)
    {
        for (int i = 0; i < numTracks; ++i)
            if (i != track && tracks[(size_t) i]->isEchoSend.load())
                return false;

        setTrackArmed (track, false);
        tracks[(size_t) track]->isEchoSend = true;
        echoSendTrack = track;
    }
    else
    {
        tracks[(size_t) track]->isEchoSend = false;
        echoSendTrack = -1;
    }

    echoProcessor->requestReset();
    return true;
}

//==============================================================================
bool AudioEngine::newProject (const juce::String& name, juce::String* problem)
{
    stop();

    // The project is made first: one that can't be made leaves the open one exactly as it was,
    // so that its next save doesn't write the new project's settings into it.
    if (! project.create (name, tracks, thumbnailCache, formatManager, problem))
        return false;

    masterGain = 1.0f;
    masterTrim = 1.0f;
    clickBpm = 110.0f;
    clickVolume = 0.4f;
    clickEnabled = false;
    echoSendTrack = -1;
    echoProcessor->requestReset();

    int inputs = 0;
    if (auto* device = deviceManager.getCurrentAudioDevice())
        inputs = device->getActiveInputChannels().countNumberOfSetBits();
    for (int i = 0; i < numTracks; ++i)
        tracks[(size_t) i]->inputCh = inputs >= 8 ? i : 0;

    prepareTracksForPlayback();
    return true;
}

bool AudioEngine::loadProject (const juce::File& projectFile, juce::String* problem)
{
    stop();

    float gain = masterGain.load(), trim = masterTrim.load();
    float bpm = 110.0f, volume = 0.4f, accent = 1260.0f, beat = 840.0f;
    if (! project.load (projectFile, tracks, thumbnailCache, formatManager, gain, trim, bpm, volume, accent, beat,
                        problem))
        return false;

    masterGain = gain;
    masterTrim = trim;
    clickBpm = bpm;
    clickVolume = volume;
    clickAccentPitch = accent;
    clickBeatPitch = beat;

    // Only one track can be the echo return: the first flagged one wins and any other flag is
    // cleared, or every later echo-send change would be refused.
    echoSendTrack = -1;
    for (int i = 0; i < numTracks; ++i)
    {
        if (! tracks[(size_t) i]->isEchoSend.load())
            continue;
        if (echoSendTrack.load() < 0)
            echoSendTrack = i;
        else
            tracks[(size_t) i]->isEchoSend = false;
    }
    if (echoSendTrack.load() >= 0)
        echoProcessor->requestReset();

    prepareTracksForPlayback();
    return true;
}

bool AudioEngine::saveProject()
{
    return project.save (tracks, masterGain.load(), masterTrim.load(), clickBpm.load(), clickVolume.load(),
                         clickAccentPitch.load(), clickBeatPitch.load());
}

//==============================================================================
// The WAV writer's stream buffers what it is given, so a full disk shows only at a later write,
// which the writer answers false, writing nothing more from then on. The queue that drives the
// writer drops that answer: this wrapper keeps it.
struct AudioEngine::CaptureFileWriter final : juce::AudioFormatWriter
{
    CaptureFileWriter (std::unique_ptr<juce::AudioFormatWriter> wav, std::atomic<bool>& failedFlag)
        : juce::AudioFormatWriter (nullptr, wav->getFormatName(), wav->getSampleRate(),
                                   (unsigned int) wav->getNumChannels(), (unsigned int) wav->getBitsPerSample()),
          inner (std::move (wav)),
          failed (failedFlag)
    {
        usesFloatingPointData = inner->isFloatingPoint();
    }

    bool write (const int** samples, int numSamples) override
    {
        if (inner->write (samples, numSamples))
            return true;
        failed.store (true);
        return false;
    }

    bool flush() override { return inner->flush(); }

    std::unique_ptr<juce::AudioFormatWriter> inner;
    std::atomic<bool>& failed;
};

bool AudioEngine::startCapture (const juce::File& file)
{
    if (! deviceRunning.load() || isTakeFile (file))
        return false;

    // A file already at that path is replaced: the capture starts from an empty file.
    auto wav = FileHelpers::createWavWriter (file, sampleRate, 2);
    if (wav == nullptr)
        return false;

    stopCapture(); // never two writers
    // Set afresh while no block can reach a writer.
    captureFailed = false;
    captureRateChanged = false;
    captureLog = {};
    captureFile = file;
    captureRate = sampleRate;
    captureThread.startThread();
    captureWriter = std::make_unique<juce::AudioFormatWriter::ThreadedWriter> (
        new CaptureFileWriter (std::move (wav), captureFailed), captureThread, 65536);
    liveCaptureWriter = captureWriter.get();
    captureActive = true;
    return true;
}

bool AudioEngine::isTakeFile (const juce::File& file) const
{
    if (file == juce::File())
        return false;

    for (const auto& t : tracks)
        for (const auto& take : t->takes)
            if (take != nullptr && FileHelpers::isSameFile (take->file, file))
                return true;

    // The files that open recordings are writing: a pass's and each open punch's.
    for (int i = 0; i < numTracks; ++i)
    {
        if (recording && passTracks[(size_t) i] && FileHelpers::isSameFile (recordFiles[(size_t) i], file))
            return true;
        const auto& punch = punchStates[(size_t) i];
        if (punch.active.load() && FileHelpers::isSameFile (punch.file, file))
            return true;
    }
    return false;
}

void AudioEngine::stopCapture()
{
    captureActive = false;
    liveCaptureWriter = nullptr;
    // The audio thread counted itself in before it could see the writer; once the count is back
    // to zero no block can still be writing into it.
    while (captureWritesInFlight.load() != 0)
        std::this_thread::yield();

    if (captureWriter != nullptr)
    {
        // Blocks refused at the end are silence too, so the file lasts as long as the capture ran.
        // The disk thread is draining the queue meanwhile; a writer that failed takes nothing more.
        while (! captureFailed.load() && ! payCaptureSilence (*captureWriter, captureLog))
            juce::Thread::sleep (1);

        captureWriter.reset(); // writes out what is queued and closes the file
        finishCapture();
    }
    captureThread.stopThread (2000);
}

bool AudioEngine::payCaptureSilence (juce::AudioFormatWriter::ThreadedWriter& w, CaptureLog& log) noexcept
{
    static const float zeros[512] = {};
    const float* channels[] = { zeros, zeros };
    while (log.owedSilence > 0)
    {
        const int chunk = (int) std::min<juce::int64> (log.owedSilence, 512);
        if (! w.write (channels, chunk))
            return false;
        log.owedSilence -= chunk;
        log.queued += chunk;
    }
    return true;
}

void AudioEngine::feedCapture (juce::AudioFormatWriter::ThreadedWriter& w, int n) noexcept
{
    auto& log = captureLog;
    const float* channels[] = { masterBuffer.getReadPointer (0),
                                masterBuffer.getReadPointer (masterBuffer.getNumChannels() > 1 ? 1 : 0) };

    // The silence still owed first, then this block: a block the queue refuses is owed as silence,
    // so that the capture stays in time with what was played.
    if (payCaptureSilence (w, log) && w.write (channels, n))
    {
        log.queued += n;
        return;
    }
    if (log.lost == 0)
        log.firstLoss = log.queued + log.owedSilence;
    log.owedSilence += n;
    log.lost += n;
}

void AudioEngine::finishCapture()
{
    const auto where = captureFile.getFullPathName().quoted();
    const auto seconds = [this] (juce::int64 samples) {
        return juce::String ((double) samples / captureRate, 3) + " s";
    };
    const auto why = [this] {
        const bool diskFull = captureFile.getBytesFreeOnVolume() < (juce::int64) (1 << 20);
        return juce::String (diskFull ? "the disk was full" : "its file could not be written any further");
    };

    // A write that failed leaves a header that counts samples which never reached the disk.
    const auto frames = FileHelpers::fitWavSizesToAudio (captureFile);
    if (frames < 0)
    {
        recordingReports.add (captureFile.existsAsFile()
                                  ? "Master: capture stopped because " + why() + "; " + where
                                        + " could not be completed as a WAV file."
                                  : "Master: the capture file " + where + " went missing before the capture stopped.");
        return;
    }

    if (captureFailed.load() || frames < captureLog.queued)
        recordingReports.add ("Master: capture stopped after " + seconds (frames) + " because " + why() + "; " + where
                              + " holds what was captured up to there.");

    if (captureRateChanged.load())
        recordingReports.add ("Master: capture stopped after " + seconds (frames) + " because the audio device started"
                              " again at " + hertz (sampleRate) + "; " + where + " holds what was captured at "
                              + hertz (captureRate) + ".");

    if (captureLog.lost > 0 && captureLog.firstLoss < frames)
        recordingReports.add ("Master: the disk could not keep up with the capture, so " + seconds (captureLog.lost)
                              + " of it are silence in " + where + ", the first at " + seconds (captureLog.firstLoss)
                              + ".");
}

//==============================================================================
bool AudioEngine::setRecording (bool on)
{
    if (! on || recording)
        return false;
    // Without a running device no block would ever reach the writers.
    if (project.projectDir == juce::File() || ! deviceRunning.load())
        return false;

    const bool wasPlaying = playing.load();
    noteInputLatency();

    // The tracks that would record, and whether the disk has room to work them all in.
    std::vector<OpenRecording> candidates;
    for (int i = 0; i < numTracks; ++i)
    {
        auto& t = *tracks[(size_t) i];
        passTracks[(size_t) i] = false;

        // A track with an open punch is already recording; the pass leaves it to its punch.
        if (! t.armed.load() || t.findSlotForRecording() < 0 || punchStates[(size_t) i].active.load())
            continue;

        if (const auto refusal = rateRefusal (i); refusal.isNotEmpty())
        {
            reportRecording (refusal);
            continue;
        }
        candidates.push_back ({ i, RecordingSource::pass, {} });
    }
    if (const auto refusal = roomRefusal (candidates); refusal.isNotEmpty())
    {
        for (const auto& c : candidates)
            reportRecording ("Track " + juce::String (c.track + 1) + " was not recorded: " + refusal);
        candidates.clear();
    }

    for (const auto& c : candidates)
    {
        const int i = c.track;
        auto& t = *tracks[(size_t) i];

        const auto file = newRecordingFile (i);
        if (file == juce::File())
            continue;

        recordFiles[(size_t) i] = file;
        recordStartSamples[(size_t) i] = playheadSamples.load();
        if (! t.openRecording (file, sampleRate, 1))
            continue;
        recordingLatencies[(size_t) i] = currentInputLatency();

        passTracks[(size_t) i] = true;
        if (! wasPlaying)
            t.freshPass = true;
    }

    // Every track of the pass takes its first input at one moment, once all the files are open.
    for (int i = 0; i < numTracks; ++i)
        if (passTracks[(size_t) i])
            tracks[(size_t) i]->startRecordingInput();

    recording = true;
    return true;
}

void AudioEngine::punchOut()
{
    if (! recording)
        return;
    recording = false;

    // All of the pass ends at one moment: no track goes on recording while another's take is
    // being rewritten.
    for (int i = 0; i < numTracks; ++i)
        if (passTracks[(size_t) i])
            tracks[(size_t) i]->endRecordingInput();

    for (int i = 0; i < numTracks; ++i)
    {
        if (! passTracks[(size_t) i])
            continue;
        passTracks[(size_t) i] = false;

        const auto first = closeRecording (i, recordFiles[(size_t) i], RecordingSource::pass);
        if (first != Track::noSampleWritten)
            recordStartSamples[(size_t) i] = first;
    }

    reanchorTracks();

    // Only a pass sets it; whatever happened to the files, every track plays its take again.
    for (auto& t : tracks)
        t->freshPass = false;

    if (! playing.load() && ! passEndsAtAStopOfPlay && lowLatencyForArm && preferredBufferSize > 0)
    {
        lowLatencyForArm = false;
        applyBufferSize (preferredBufferSize);
    }
    saveWorkedInRecordings();
}

void AudioEngine::punchTrack (int track)
{
    if (track < 0 || track >= numTracks)
        return;

    std::array<bool, numTracks> chosen {};
    chosen[(size_t) track] = true;
    punchTracks (chosen);
}

void AudioEngine::punchTracks (const std::array<bool, numTracks>& chosen)
{
    // The punches that close all stop taking input first, at one moment; their files are worked
    // in afterwards, which takes time that must not go on recording.
    std::array<bool, numTracks> closing {};
    for (int i = 0; i < numTracks; ++i)
    {
        if (! chosen[(size_t) i] || ! punchStates[(size_t) i].active.load())
            continue;
        closing[(size_t) i] = true;
        punchStates[(size_t) i].active = false;
        tracks[(size_t) i]->endRecordingInput();
    }

    // No input reaches them any more; the flag goes last, after active (the audio thread reads
    // them the other way round).
    for (int i = 0; i < numTracks; ++i)
        if (closing[(size_t) i])
            punchStates[(size_t) i].automatic = false;

    std::array<bool, numTracks> opening {};
    for (int i = 0; i < numTracks; ++i)
        opening[(size_t) i] = chosen[(size_t) i] && ! closing[(size_t) i];
    openPunches (opening, false);

    bool anyClosed = false;
    for (int i = 0; i < numTracks; ++i)
    {
        if (! closing[(size_t) i])
            continue;
        auto& punch = punchStates[(size_t) i];
        const auto first = closeRecording (i, punch.file, RecordingSource::punch);
        if (first != Track::noSampleWritten)
            punch.startSample = first;
        anyClosed = true;
    }
    if (anyClosed)
        reanchorTracks();
    saveWorkedInRecordings();
}

void AudioEngine::openPunches (const std::array<bool, numTracks>& chosen, bool automatic)
{
    // Punches open only where the disk has room to work them all in, with what is recording.
    std::vector<OpenRecording> candidates;
    for (int i = 0; i < numTracks; ++i)
        if (chosen[(size_t) i] && ! punchStates[(size_t) i].active.load() && ! (recording && passTracks[(size_t) i])
            && ! (automatic && autoPunchRefused[(size_t) i]))
            candidates.push_back ({ i, RecordingSource::punch, {} });
    if (project.projectDir == juce::File() || ! deviceRunning.load())
        candidates.clear();
    if (const auto refusal = roomRefusal (candidates); refusal.isNotEmpty())
    {
        for (const auto& c : candidates)
        {
            reportRecording ("Track " + juce::String (c.track + 1) + " was not recorded: " + refusal);
            if (automatic)
                autoPunchRefused[(size_t) c.track] = true;
        }
        return;
    }

    std::array<bool, numTracks> opening {};
    for (int i = 0; i < numTracks; ++i)
    {
        if (! chosen[(size_t) i] || punchStates[(size_t) i].active.load())
            continue;
        if (project.projectDir == juce::File() || ! deviceRunning.load())
            break;
        // The pass's writer already records this track; a second one would orphan its file.
        if (recording && passTracks[(size_t) i])
            continue;

        // The pre-roll offers automatic punches again on every tick: a refusal is told once a run.
        if (automatic && autoPunchRefused[(size_t) i])
            continue;
        if (const auto refusal = rateRefusal (i); refusal.isNotEmpty())
        {
            reportRecording (refusal);
            if (automatic)
                autoPunchRefused[(size_t) i] = true;
            continue;
        }

        const auto file = newRecordingFile (i);
        if (file == juce::File() || ! tracks[(size_t) i]->openRecording (file, sampleRate, 1, automatic))
            continue;
        punchStates[(size_t) i].file = file;
        punchStates[(size_t) i].automatic = automatic;
        recordingLatencies[(size_t) i] = currentInputLatency();
        opening[(size_t) i] = true;
    }

    // The punches that open all take their first input at one moment, once every file is open.
    if (std::find (opening.begin(), opening.end(), true) != opening.end())
        noteInputLatency();
    for (int i = 0; i < numTracks; ++i)
        if (opening[(size_t) i])
            tracks[(size_t) i]->startRecordingInput();
    for (int i = 0; i < numTracks; ++i)
    {
        if (! opening[(size_t) i])
            continue;
        punchStates[(size_t) i].startSample = playheadSamples.load();
        punchStates[(size_t) i].active = true;
    }
}

void AudioEngine::startAutoPunch()
{
    if (playing.load())
        return;

    // The files are opened before the transport starts, so the first block finds them ready.
    autoPunchRunning = true;
    autoPunchRefused = {};
    std::array<bool, numTracks> armed {};
    for (int i = 0; i < numTracks; ++i)
        armed[(size_t) i] = tracks[(size_t) i]->armed.load();
    openPunches (armed, true);
    play();
}

void AudioEngine::updateAutoPunch()
{
    // The audio thread acts on the points itself; the crossing flags only tell that they went by.
    punchInCrossed = false;
    punchOutCrossed = false;

    // Punches that nothing more can reach are worked in, all at once.
    std::array<bool, numTracks> ended {};
    bool anyEnded = false;
    for (int i = 0; i < numTracks; ++i)
    {
        const auto& punch = punchStates[(size_t) i];
        ended[(size_t) i] = punch.active.load() && punch.automatic.load() && tracks[(size_t) i]->recordWindowEnded();
        anyEnded = anyEnded || ended[(size_t) i];
    }
    if (anyEnded)
        punchTracks (ended);

    // Tracks armed since the start (or whose punch ended before the playhead went back) get a
    // punch while the in point is still ahead.
    const auto in = punchInSample.load();
    if (! autoPunchRunning || ! playing.load() || stopRequested.load() || in < 0 || playheadSamples.load() >= in)
        return;
    std::array<bool, numTracks> armed {};
    for (int i = 0; i < numTracks; ++i)
        armed[(size_t) i] = tracks[(size_t) i]->armed.load();
    openPunches (armed, true);
}

int AudioEngine::currentInputLatency() const
{
    // A recording closed after its device stopped was made with the latency that device had; a
    // stopped device may no longer be able to tell it.
    if (! deviceRunning.load())
        return deviceInputLatency.load();
    if (auto* device = deviceManager.getCurrentAudioDevice())
        return device->getInputLatencyInSamples();
    return 0;
}

void AudioEngine::noteInputLatency()
{
    // The device tells its latency when it starts, but a sound server's changes with its
    // connections while the device runs (a source with a latency of its own connected to an
    // input); a recording must be timed by the one in force when it starts.
    if (deviceManager.getCurrentAudioDevice() != nullptr)
        deviceInputLatency = juce::jlimit (0, Track::maxLatencyOffset, currentInputLatency());
}

int AudioEngine::recordingLatency (int track) const
{
    // A device started again at another rate is not the one the recording was made on.
    if (tracks[(size_t) track]->recordingRate() != sampleRate)
        return recordingLatencies[(size_t) track];
    return currentInputLatency();
}

void AudioEngine::saveWorkedInRecordings()
{
    if (holdRecordingSave || ! recordingsWorkedIn)
        return;
    recordingsWorkedIn = false;
    if (project.projectDir != juce::File() && ! saveProject())
        reportRecording ("\"project.json\" could not be written after the recording: the takes it made are on disk,"
                         " but the project does not name them yet.");
}

std::vector<AudioEngine::OpenRecording> AudioEngine::openRecordings() const
{
    std::vector<OpenRecording> open;
    for (int i = 0; i < numTracks; ++i)
        if (punchStates[(size_t) i].active.load())
            open.push_back ({ i, RecordingSource::punch, punchStates[(size_t) i].file });
    if (recording)
        for (int i = 0; i < numTracks; ++i)
            if (passTracks[(size_t) i])
                open.push_back ({ i, RecordingSource::pass, recordFiles[(size_t) i] });
    return open;
}

juce::int64 AudioEngine::roomNeeded (const std::vector<OpenRecording>& recordings, juce::int64 moreSamples) const
{
    // Working in is done one recording after another. Each writes its result whole before the file
    // it replaces goes (the take, or the recording itself for a take of its own), and a recording
    // written into a take is deleted after: the disk must hold, at the worst moment, every result
    // so far less what they freed, plus the result under way. Before that, the recordings still
    // grow, and what their queues hold still has to reach the disk.
    constexpr juce::int64 header = 64, bytesPerSample = 3;
    juce::int64 pending = 0, balance = 0, worst = 0;
    for (const auto& r : recordings)
    {
        auto& t = *tracks[(size_t) r.track];
        const bool open = r.file != juce::File();
        const auto progress = t.diskProgress();
        const auto frames = (open ? progress.accepted + progress.refused : 0) + moreSamples;
        const auto onDisk = open ? r.file.getSize() : 0;
        const auto recordingBytes = header + frames * bytesPerSample;
        pending += std::max<juce::int64> (0, recordingBytes - onDisk);

        // Where on the take the recording ends: where it was played, moved by the track's offset.
        const auto played = open ? t.recordedTimelineEnd() : Track::noSampleWritten;
        const auto timelineEnd = (played == Track::noSampleWritten ? playheadSamples.load() : played) + moreSamples;
        bool hasTakes = false;
        for (auto& take : t.takes)
            hasTakes = hasTakes || take != nullptr;
        const int offset = hasTakes ? t.latencyOffset.load()
                                    : (r.source == RecordingSource::pass ? currentInputLatency() : 0);
        const auto end = std::max<juce::int64> (0, timelineEnd + juce::jmax (0, offset));

        const int slot = t.activeTake.load();
        const Take* active = slot >= 0 && slot < 3 ? t.takes[(size_t) slot].get() : nullptr;
        juce::int64 result = header + end * bytesPerSample, freed = recordingBytes;
        if (active != nullptr && active->file.existsAsFile())
        {
            const auto checked = TakeFileCheck::check (active->file);
            const int channels = checked ? juce::jmax (1, checked.layout.numChannels) : 1;
            const auto takeFrames = checked ? checked.layout.frames : 0;
            result = header + juce::jmax (takeFrames, end) * channels * bytesPerSample;
            freed += active->file.getSize();
        }
        worst = juce::jmax (worst, balance + result);
        balance += result - freed;
    }
    return pending + worst + roomReserveBytes;
}

juce::String AudioEngine::roomRefusal (const std::vector<OpenRecording>& opening) const
{
    if (opening.empty() || project.projectDir == juce::File())
        return {};
    auto all = openRecordings();
    all.insert (all.end(), opening.begin(), opening.end());
    const auto needed = roomNeeded (all, (juce::int64) (sampleRate * roomWatchSeconds));
    const auto free = project.projectDir.getBytesFreeOnVolume();
    if (free >= needed)
        return {};
    return "the disk holding the project has " + juce::File::descriptionOfSizeInBytes (free)
           + " free, too little to record and then work the recording into its take ("
           + juce::File::descriptionOfSizeInBytes (needed) + " needed).";
}

bool AudioEngine::watchDiskRoom()
{
    const auto open = openRecordings();
    if (open.empty() || project.projectDir == juce::File())
        return false;
    if (project.projectDir.getBytesFreeOnVolume() >= roomNeeded (open, (juce::int64) (sampleRate * roomWatchSeconds)))
        return false;

    // Every recording ends here, at one moment, and is worked in while room remains for it.
    endingForRoom = "the disk was nearly full, while room remained to work it in";
    std::array<bool, numTracks> punched {};
    for (const auto& r : open)
    {
        tracks[(size_t) r.track]->endRecordingInput();
        if (r.source == RecordingSource::punch)
            punched[(size_t) r.track] = true;
    }
    holdRecordingSave = true;
    punchTracks (punched);
    punchOut();
    holdRecordingSave = false;
    endingForRoom.clear();
    saveWorkedInRecordings();
    return true;
}

void AudioEngine::keepRecording (int track, const juce::File& file, bool inTakeSlot, const juce::String& reason,
                                 const juce::String& cutShort, juce::int64 timelineStart)
{
    // One line a recording, whatever befell it, so that eight of them can be read at a glance.
    juce::String line = "Track " + juce::String (track + 1) + ": ";
    if (cutShort.isNotEmpty())
        line << cutShort << "; ";
    line << reason << "; the recording was ";
    if (inTakeSlot)
    {
        line << "kept as a take of its own (" << file.getFullPathName() << ").";
    }
    else
    {
        line << "kept on disk as " << file.getFullPathName();
        if (timelineStart != Track::noSampleWritten)
            line << ", starting at " << timelineText (timelineStart, tracks[(size_t) track]->recordingRate())
                 << " on the timeline";
        line << ".";
    }
    reportRecording (line);
    keptRecordings.push_back ({ track, file, inTakeSlot, lastRecordingError });
}

void AudioEngine::reportRecording (const juce::String& line)
{
    lastRecordingError = line;
    recordingReports.add (line);
}

juce::File AudioEngine::newRecordingFile (int track) const
{
    juce::Array<juce::File> named;
    for (const auto& t : tracks)
        for (const auto& take : t->takes)
            if (take != nullptr)
                named.add (take->file);
    return project.newTakeFile (track, named);
}

juce::String AudioEngine::rateRefusal (int track) const
{
    const auto deviceRate = std::llround (sampleRate);
    const auto activeFile = [this] (int i) {
        const auto& t = *tracks[(size_t) i];
        const int slot = t.activeTake.load();
        const Take* take = slot >= 0 && slot < 3 ? t.takes[(size_t) slot].get() : nullptr;
        return take != nullptr && take->file.existsAsFile() ? take->file : juce::File();
    };
    const auto head = "Track " + juce::String (track + 1) + " was not recorded: ";

    // A recording goes into the active take: it must be at the rate the recording is made at.
    if (const auto own = activeFile (track); own != juce::File())
    {
        const int rate = takeRate (own);
        if (rate > 0 && rate != deviceRate)
            return head + "its take " + own.getFileName() + " is at " + hertz (rate) + " and the audio device runs at "
                   + hertz (sampleRate) + "; a recording is never written into a take of another rate.";
        return {};
    }

    // A take of its own, made at the device's rate: it must play at the rate of the takes it was
    // played along with, or it will never play in time with them on any device.
    for (int i = 0; i < numTracks; ++i)
    {
        if (i == track)
            continue;
        if (const auto other = activeFile (i); other != juce::File())
        {
            const int rate = takeRate (other);
            if (rate > 0 && rate != deviceRate)
                return head + "the audio device runs at " + hertz (sampleRate) + " and Track " + juce::String (i + 1)
                       + "'s take " + other.getFileName() + ", which plays with it, is at " + hertz (rate)
                       + "; a new take would never play in time with it.";
        }
    }
    return {};
}

juce::int64 AudioEngine::closeRecording (int i, const juce::File& file, RecordingSource source)
{
    auto& t = *tracks[(size_t) i];
    t.stopRecording (0);
    const auto summary = t.lastRecordingSummary();
    const auto first = summary.stretches.empty() ? Track::noSampleWritten : summary.stretches.front().timelineSample;
    const auto track = "Track " + juce::String (i + 1) + ": ";

    // Writers take in only what was played while the transport ran: a recording that never took a
    // played sample holds nothing and is simply removed.
    if (summary.stretches.empty())
    {
        if (! file.existsAsFile() || TakeFileEditing::lengthInSamples (file) <= 0)
            file.deleteFile();
        else
            keepRecording (i, file, false, "the recording has no known timeline position");
        return first;
    }
    if (! file.existsAsFile())
    {
        keepRecording (i, file, false, "the recording file went missing before it could be used");
        return first;
    }

    // Everything the writer's queue accepted must be in the file, unless writing failed (a full
    // disk, most often). The writer writes nothing more after its first failure, so the file then
    // holds whole audio from the start of the recording up to there: that much is worked in like
    // any recording, and the user is told where recording stopped.
    const auto held = framesOnDisk (file);
    const double rate = t.recordingRate() > 0.0 ? t.recordingRate() : sampleRate;
    juce::String cutShort;
    if (held < summary.samplesQueued)
    {
        const bool diskFull = file.getBytesFreeOnVolume() < (juce::int64) (1 << 20);
        cutShort = "recording stopped after " + juce::String ((double) held / rate, 3) + " s because "
                   + (diskFull ? "the disk was full" : "the recording file could not be written any further");
    }
    else if (endingForRoom.isNotEmpty())
    {
        cutShort = "recording stopped after " + juce::String ((double) held / rate, 3) + " s because " + endingForRoom;
    }

    if (summary.stretchesRanOut)
        reportRecording (track + "recording stopped when the playhead had jumped or the track had been armed too often"
                                 " without a pause; what was played after that was not recorded.");

    // The stretches that hold samples, as parts of the file with the timeline sample at which their
    // first sample was performed.
    std::vector<RecordedPart> parts;
    for (size_t k = 0; k < summary.stretches.size(); ++k)
    {
        const auto start = summary.stretches[k].fileStart;
        const auto end = juce::jmin (held, k + 1 < summary.stretches.size() ? summary.stretches[k + 1].fileStart : held);
        if (end > start)
            parts.push_back ({ start, end - start, summary.stretches[k].timelineSample });
    }

    if (parts.empty())
    {
        file.deleteFile(); // every stretch was empty: nothing reached the file
        if (cutShort.isNotEmpty())
            reportRecording (track + cutShort + "; nothing had reached the file.");
        return first;
    }

    // A recording that is kept tells why it stopped in its own line; one that went in, here.
    const auto landed = workInRecording (i, file, parts, source, cutShort);
    if (cutShort.isNotEmpty() && landed != juce::File())
        reportRecording (track + cutShort + "; what was recorded until then is in " + landed.getFullPathName() + ".");
    return first;
}

juce::File AudioEngine::workInRecording (int i, const juce::File& file, const std::vector<RecordedPart>& parts,
                                         RecordingSource source, const juce::String& cutShort)
{
    auto& t = *tracks[(size_t) i];
    const auto playedAt = parts.front().timelineSample;
    const auto keep = [&] (bool inTakeSlot, const juce::String& reason) {
        keepRecording (i, file, inTakeSlot, reason, cutShort, playedAt);
    };

    if (project.projectDir == juce::File())
    {
        keep (false, "no project is open");
        return {};
    }

    const int slot = t.activeTake.load();
    Take* active = (slot >= 0 && slot < 3) ? t.takes[(size_t) slot].get() : nullptr;
    bool hasTakes = false;
    for (auto& take : t.takes)
        hasTakes = hasTakes || take != nullptr;

    // The offset the track reads with once the recording is in. Takes already on the track keep
    // theirs, or their material would move; only a first take sets it.
    const int latency = recordingLatency (i);
    const int offset = hasTakes ? t.latencyOffset.load() : (source == RecordingSource::pass ? latency : 0);
    if (offset < 0 || offset > Track::maxLatencyOffset)
    {
        keep (false, "the track reads its take " + juce::String (offset)
                         + " samples away from the playhead, more than any input latency, so the recording could"
                           " not be placed where it was played");
        return {};
    }

    // Each part is stamped with where it was performed, and the track plays take position q at
    // playhead q - offset.
    std::vector<TakeFileEditing::Placement> placements;
    juce::int64 latestEnd = 0;
    bool anyOnTimeline = false;
    for (const auto& part : parts)
    {
        const auto position = part.timelineSample + offset;
        placements.push_back ({ part.fileStart, part.length, position });
        latestEnd = juce::jmax (latestEnd, part.timelineSample + part.length);
        anyOnTimeline = anyOnTimeline || position + part.length > 0;
    }
    // No recording reaches further than where it was played plus the largest offset.
    latestEnd += Track::maxLatencyOffset;

    if (! anyOnTimeline)
    {
        file.deleteFile(); // all of it was played before the timeline's zero
        return {};
    }

    // The recording's own rate: the device may run at another one by now.
    const double rate = t.recordingRate() > 0.0 ? t.recordingRate() : sampleRate;
    const int crossfade = (int) (rate * 0.01);
    const bool pass = source == RecordingSource::pass;
    const auto join = pass ? TakeFileEditing::Join::merge : TakeFileEditing::Join::splice;
    juce::String problem;

    if (active != nullptr && active->file.existsAsFile())
    {
        const auto takeFile = active->file;
        const int takeFileRate = takeRate (takeFile), recordingRate = takeRate (file);
        if (! project.isInsideProject (takeFile))
        {
            problem = "the active take " + takeFile.getFullPathName()
                      + " lies outside the project folder and was left untouched";
        }
        else if (takeFileRate != recordingRate)
        {
            // Written in, it would play at the wrong speed and pitch.
            problem = "the active take " + takeFile.getFileName() + " is at " + hertz (takeFileRate)
                      + " and the recording at " + hertz (recordingRate)
                      + ", and a recording is never written into a take of another rate";
        }
        else if (TakeFileEditing::workStretchesIntoTake (takeFile, file, placements, join, pass, crossfade, latestEnd))
        {
            file.deleteFile();
            if (onTakeReplacing)
                onTakeReplacing (i);
            t.takes[(size_t) slot] = std::make_unique<Take> (takeFile, thumbnailCache, formatManager);
            recordingsWorkedIn = true;
            return takeFile;
        }
        else
        {
            problem = "it could not be written into the active take " + takeFile.getFileName() + noRoomFor (takeFile);
        }
    }

    // A take of its own: short fades, silence from time zero up to its position, the first free slot.
    if (! TakeFileEditing::makeTakeFromStretches (file, placements, join, pass, rate, crossfade, latestEnd))
    {
        keep (false, (problem.isEmpty() ? juce::String() : problem + ", and ") + "it could not be made a take of its own"
                         + noRoomFor (file));
        return {};
    }

    // A slot whose take's file is gone holds nothing to hear: the recording may take it. Without
    // one the file stays on disk, placed on the timeline from its start like a take.
    const int free = t.findSlotForRecording();
    if (free < 0)
    {
        keepRecording (i, file, false, (problem.isEmpty() ? juce::String() : problem + ", and ") + "all three take slots are full",
                       cutShort, 0);
        return {};
    }

    if (t.takes[(size_t) free] != nullptr && onTakeReplacing)
        onTakeReplacing (i);
    t.loadFileAsTake (file, free);
    t.latencyOffset = offset;
    recordingsWorkedIn = true;
    if (problem.isNotEmpty())
    {
        keep (true, problem);
        return {};
    }
    return file;
}

void AudioEngine::reanchorTracks()
{
    prepareTracksForPlayback();
    moveTracksTo (playheadSamples.load());
    if (playing.load())
        resyncRequests.fetch_add (1);
}

void AudioEngine::resyncTracksIfAsked (juce::int64 head) noexcept
{
    const auto asked = resyncRequests.load();
    if (asked == resyncsDone)
        return;

    // Only try-locks: a track that is busy now is caught at the next block.
    bool all = true;
    for (auto& t : tracks)
    {
        const juce::SpinLock::ScopedTryLockType lock (t->readerLock);
        if (lock.isLocked())
            t->readPosition = t->latencyOffset.load() + head;
        else
            all = false;
    }
    if (all)
        resyncsDone = asked;
}

//==============================================================================
void AudioEngine::audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs,
                                                    float* const* outputs, int numOutputs, int numSamples,
                                                    const juce::AudioIODeviceCallbackContext&)
{
    callbackThread.store (juce::Thread::getCurrentThreadId(), std::memory_order_relaxed);
    const int piece = juce::jmax (1, juce::jmin (blockSize, masterBuffer.getNumSamples()));
    if (numSamples <= piece || masterBuffer.getNumSamples() == 0)
    {
        processBlock (inputs, numInputs, outputs, numOutputs, juce::jmin (numSamples, masterBuffer.getNumSamples()));
        // Before any device start there are no buffers: the outputs are silence.
        if (masterBuffer.getNumSamples() == 0)
            for (int c = 0; c < numOutputs; ++c)
                if (outputs[c] != nullptr)
                    juce::FloatVectorOperations::clear (outputs[c], numSamples);
        return;
    }

    // A block longer than the buffers were prepared for is processed in pieces.
    std::array<const float*, maxDeviceChannels> in {};
    std::array<float*, maxDeviceChannels> out {};
    const int ins = juce::jmin (numInputs, maxDeviceChannels);
    const int outs = juce::jmin (numOutputs, maxDeviceChannels);
    for (int done = 0; done < numSamples; done += piece)
    {
        const int n = juce::jmin (piece, numSamples - done);
        for (int c = 0; c < ins; ++c)
            in[(size_t) c] = inputs[c] != nullptr ? inputs[c] + done : nullptr;
        for (int c = 0; c < outs; ++c)
            out[(size_t) c] = outputs[c] != nullptr ? outputs[c] + done : nullptr;
        processBlock (in.data(), ins, out.data(), outs, n);
    }
    for (int c = outs; c < numOutputs; ++c)
        if (outputs[c] != nullptr)
            juce::FloatVectorOperations::clear (outputs[c], numSamples);
}

void AudioEngine::processBlock (const float* const* inputs, int numInputs, float* const* outputs, int numOutputs, int n)
{
    // 1. Outputs.
    for (int c = 0; c < numOutputs; ++c)
        if (outputs[c] != nullptr)
            juce::FloatVectorOperations::clear (outputs[c], n);

    if (n <= 0)
        return;

    // 2. Master and the block's snapshots. A stop takes effect in this block if it was asked for
    // by its start: the block is faded out and the playhead stays at its start.
    masterBuffer.clear();
    const bool transport = playing.load();
    const bool stopping = transport && stopRequested.exchange (false);
    bool anySolo = false;
    for (auto& t : tracks)
        anySolo = anySolo || t->soloed.load (std::memory_order_relaxed);
    const int echoIndex = echoSendTrack.load();

    // 3. Tracks. Each block is noted with where it plays on the timeline, and writers take in the
    // input played while the transport ran, stamped with where it was played, so a recording holds
    // exactly what was played and knows where.
    auto blockStart = Track::notPlaying;
    if (transport)
    {
        if (const auto run = transportRuns.load(); run != transportRunSeen)
        {
            transportRunSeen = run;
            blockPlayhead = transportStart.load();
        }
        blockStart = blockPlayhead;
        resyncTracksIfAsked (blockStart);
    }
    const int latency = deviceInputLatency.load (std::memory_order_relaxed);
    const auto taken = inputSamplesTaken.load (std::memory_order_relaxed);
    // What is performed from the stop's playhead on is not recorded: the recordings hear this
    // block as stopped. What was performed before it is all in once an input latency of input
    // from here on has been taken.
    if (stopping)
        stopTailEnd = taken + latency;
    const auto heardStart = stopping ? Track::notPlaying : blockStart;

    // The stretch between the punch points as they stand: what automatic punches record and where
    // their tracks' takes fall silent. Without an in point it is empty, which ends them.
    RecordWindow pointWindow { 0, 0 };
    if (const auto in = punchInSample.load(); in >= 0)
    {
        const auto out = punchOutSample.load();
        pointWindow = { in, out >= 0 ? out : std::numeric_limits<juce::int64>::max() };
    }
    // Where the window lies in this block, as sample offsets.
    const auto offsetInBlock = [blockStart, n] (juce::int64 timelineSample) {
        if (timelineSample <= blockStart)
            return 0;
        return timelineSample >= blockStart + n ? n : (int) (timelineSample - blockStart);
    };

    for (int i = 0; i < numTracks; ++i)
    {
        auto& t = *tracks[(size_t) i];
        auto& buffer = trackBuffers[(size_t) i];
        buffer.clear();
        // The automatic flag is read on both sides of active: it is set before active when a punch
        // opens and cleared after it when one closes, so an automatic punch never passes for a
        // hand punch (whose take is silent throughout) while it opens or closes.
        const bool automaticBefore = punchStates[(size_t) i].automatic.load();
        const bool punchActive = punchStates[(size_t) i].active.load();
        const bool automatic = automaticBefore || punchStates[(size_t) i].automatic.load();

        // Every track sees its input, armed or not: an arm change reaches its recording one input
        // latency late, and a writer may be open on a disarmed track.
        t.writeInputSamples (inputs, numInputs, n, heardStart, latency, pointWindow);
        if (t.armed.load (std::memory_order_relaxed))
            t.monitorInputBlock (inputs, numInputs, buffer, 0, n);
        if (! transport)
            continue;

        const bool handPunch = punchActive && ! automatic;
        const bool audible = ! t.muted.load (std::memory_order_relaxed) && ! handPunch
                             && ! t.freshPass.load (std::memory_order_relaxed)
                             && (! anySolo || t.soloed.load (std::memory_order_relaxed));
        if (! audible)
        {
            t.advanceReadPosition (n);
            continue;
        }

        // An automatic punch silences the take from the in point's sample to the out point's.
        const int silentFrom = automatic ? offsetInBlock (pointWindow.from) : n;
        const int silentTo = automatic ? offsetInBlock (pointWindow.to) : n;
        if (silentFrom >= silentTo)
        {
            t.readNextBlock (buffer, 0, n);
            continue;
        }
        t.readNextBlock (buffer, 0, silentFrom);
        t.advanceReadPosition (silentTo - silentFrom);
        t.readNextBlock (buffer, silentTo, n - silentTo);
    }

    inputSamplesTaken.store (taken + n);

    // 4. Magnetic bleed between neighbours, in place and in ascending order.
    if (bleedEnabled.load (std::memory_order_relaxed))
    {
        const float g = bleedAmount.load (std::memory_order_relaxed);
        for (int j = 0; j < numTracks; ++j)
        {
            if (j == echoIndex)
                continue;
            auto& target = trackBuffers[(size_t) j];
            for (int neighbour : { j - 1, j + 1 })
            {
                if (neighbour < 0 || neighbour >= numTracks || neighbour == echoIndex)
                    continue;
                const auto& source = trackBuffers[(size_t) neighbour];
                if (source.hasBeenCleared())
                    continue;
                target.addFrom (0, 0, source, 0, 0, n, g);
                target.addFrom (1, 0, source, 1, 0, n, g);
            }
        }
    }

    // 5. Echo send and return.
    if (echoIndex >= 0 && echoIndex < numTracks)
    {
        echoSendBuffer.clear();
        for (int j = 0; j < numTracks; ++j)
        {
            if (j == echoIndex)
                continue;
            auto& t = *tracks[(size_t) j];
            const float level = t.echoSendLevel.load (std::memory_order_relaxed);
            if ((! anySolo || t.soloed.load (std::memory_order_relaxed)) && ! t.muted.load (std::memory_order_relaxed)
                && level > 0.0f)
            {
                const auto& source = trackBuffers[(size_t) j];
                echoSendBuffer.addFrom (0, 0, source, 0, 0, n, level);
                echoSendBuffer.addFrom (1, 0, source, 1, 0, n, level);
            }
        }

        auto& echoTrack = *tracks[(size_t) echoIndex];
        auto& echoBuffer = trackBuffers[(size_t) echoIndex];
        echoBuffer.clear();
        echoProcessor->process (echoSendBuffer, echoBuffer, n, echoTrack.echoPan.load(), echoTrack.echoVol.load(),
                                echoTrack.echoRate.load(), echoTrack.echoFeedback.load(),
                                echoTrack.echoTreble.load(), echoTrack.echoHeadSelect.load(),
                                echoTrack.echoBass.load(), echoTrack.reverbPan.load(), echoTrack.reverbVol.load(),
                                echoTrack.gain.load());

        if (echoTrack.muted.load (std::memory_order_relaxed))
        {
            echoBuffer.clear();
        }
        else
        {
            masterBuffer.addFrom (0, 0, echoBuffer, 0, 0, n);
            masterBuffer.addFrom (1, 0, echoBuffer, 1, 0, n);
            raisePeak (echoTrack.peakL, echoBuffer.getMagnitude (0, 0, n));
            raisePeak (echoTrack.peakR, echoBuffer.getMagnitude (1, 0, n));
        }
    }

    // 6. Sum.
    for (int j = 0; j < numTracks; ++j)
    {
        if (j == echoIndex)
            continue;
        const auto& source = trackBuffers[(size_t) j];
        if (source.hasBeenCleared())
            continue;
        masterBuffer.addFrom (0, 0, source, 0, 0, n);
        masterBuffer.addFrom (1, 0, source, 1, 0, n);
    }

    // 7. Click.
    if (transport && clickEnabled.load (std::memory_order_relaxed) && pendingSeek.load() < 0)
        addClick (n);

    // 8. Master chain, over this block's samples. The master bus works through a view of the
    // buffer, so mark the buffer as written first.
    {
        for (int ch = 0; ch < masterBuffer.getNumChannels(); ++ch)
            masterBuffer.getWritePointer (ch);
        juce::AudioBuffer<float> block (masterBuffer.getArrayOfWritePointers(), masterBuffer.getNumChannels(), n);
        block.applyGain (masterTrim.load (std::memory_order_relaxed));
        masterBus.process (block);
        block.applyGain (masterGain.load (std::memory_order_relaxed));
    }

    // 9. Start and seek fade-in.
    const int r = fadeInRemaining.load();
    if (r > 0)
    {
        for (int ch = 0; ch < masterBuffer.getNumChannels(); ++ch)
        {
            auto* d = masterBuffer.getWritePointer (ch);
            for (int s = 0; s < juce::jmin (r, n); ++s)
                d[s] *= (float) (64 - r + s) / 64.0f;
        }
        fadeInRemaining = juce::jmax (0, r - n);
    }

    // 10. Soft clip.
    for (int ch = 0; ch < masterBuffer.getNumChannels(); ++ch)
        softClip (masterBuffer.getWritePointer (ch), n);

    // 11. Capture feed.
    if (transport && captureActive.load())
    {
        captureWritesInFlight.fetch_add (1);
        if (auto* writer = liveCaptureWriter.load())
            feedCapture (*writer, n);
        captureWritesInFlight.fetch_sub (1);
    }

    // 12. Master meters of this block.
    const float left = masterBuffer.getMagnitude (0, 0, n);
    masterPeakL = left;
    masterPeakR = masterBuffer.getNumChannels() > 1 ? masterBuffer.getMagnitude (1, 0, n) : left;

    // 13. Transport.
    if (transport)
    {
        if (stopping)
        {
            fadeOutBlock (masterBuffer, n);
            const auto seek = pendingSeek.exchange (-1);
            if (seek >= 0)
            {
                moveTracksTo (seek);
                playheadSamples = seek;
            }
            playing = false;
        }
        else if (const auto seek = pendingSeek.exchange (-1); seek >= 0)
        {
            fadeOutBlock (masterBuffer, n);
            moveTracksTo (seek);
            playheadSamples = seek;
            blockPlayhead = seek;
            fadeInRemaining = 64;
        }
        else
        {
            blockPlayhead = blockStart + n;
            const auto now = playheadSamples.fetch_add (n) + n;
            const auto before = now - n;
            // An in point alone is an open-ended punch: the armed tracks punch in there and stay
            // in until the transport stops. An out point counts only after an in point.
            const auto in = punchInSample.load();
            const auto out = punchOutSample.load();
            if (in >= 0)
            {
                if (before <= in && in < now)
                    punchInCrossed = true;
                if (out >= 0 && before < out && out <= now)
                    punchOutCrossed = true;
            }
        }
    }

    // 14. Outputs: the first two device outputs carry the mix.
    for (int c = 0; c < juce::jmin (2, numOutputs); ++c)
        if (outputs[c] != nullptr && c < masterBuffer.getNumChannels())
            juce::FloatVectorOperations::copy (outputs[c], masterBuffer.getReadPointer (c), n);
}

void AudioEngine::addClick (int n)
{
    const double rate = sampleRate;
    const double bpm = (double) clickBpm.load (std::memory_order_relaxed);
    if (! (bpm > 0.0) || ! (rate > 0.0))
        return;

    // A tempo so fast that a beat would be shorter than one sample has no click to play.
    const auto spb = (juce::int64) (60.0 / bpm * rate);
    if (spb < 1)
        return;
    const juce::int64 bar = 4 * spb;
    const int length = (int) (rate * 0.012);
    if (length <= 0)
        return;

    const float volume = clickVolume.load (std::memory_order_relaxed);
    const float accent = clickAccentPitch.load (std::memory_order_relaxed);
    const float beatPitch = clickBeatPitch.load (std::memory_order_relaxed);
    const auto playhead = playheadSamples.load();
    const float twoPi = juce::MathConstants<float>::twoPi;

    // The position in the bar is divided out once; from there beat and position in the beat
    // count along, which is the same as dividing anew for every sample.
    const juce::int64 q = ((playhead % bar) + bar) % bar;
    juce::int64 beat = q / spb;
    juce::int64 t = q % spb;

    for (int s = 0; s < n; ++s)
    {
        if (t < length)
        {
            const float f = beat == 0 ? accent : beatPitch;
            const float value = std::sin (twoPi * f * (float) t / (float) rate)
                                * std::exp (-8.0f * (float) t / (float) length) * volume;
            for (int ch = 0; ch < masterBuffer.getNumChannels(); ++ch)
                masterBuffer.addSample (ch, s, value);
        }

        if (++t == spb)
        {
            t = 0;
            if (++beat == 4)
                beat = 0;
        }
    }
}
} // namespace Corvane
