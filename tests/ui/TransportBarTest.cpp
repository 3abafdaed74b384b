#include "UiTestKit.h"

#include "ui/Colors.h"
#include "ui/DeadlineCall.h"
#include "ui/TransportBar.h"

#include <cstddef>
#include <new>

using namespace Corvane;

namespace
{
juce::MouseEvent mouseAt (juce::Component& c, float x, float y, bool dragged = false)
{
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), { x, y }, {},
                             juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                             juce::MouseInputSource::defaultRotation, juce::MouseInputSource::defaultTiltX,
                             juce::MouseInputSource::defaultTiltY, &c, &c, now, { x, y }, now, 1, dragged);
}

// Clicks a button the way the framework does (the click arrives through the message loop) and
// waits until its handler has run.
void click (juce::Button& button)
{
    struct Waiter : juce::Button::Listener
    {
        void buttonClicked (juce::Button*) override { clicked = true; }
        bool clicked = false;
    } waiter;
    button.addListener (&waiter);
    button.triggerClick();
    EXPECT_TRUE (UiTestKit::pumpUntil ([&] { return waiter.clicked; }));
    button.removeListener (&waiter);
}

class TransportBarTest : public UiTestKit::UiTest
{
protected:
    void SetUp() override
    {
        UiTest::SetUp();
        bar = std::make_unique<TransportBar> (*engine);
        bar->setSize (1104, 52);
        bar->onRecordRefused = [this] {
            ++refusals;
            recLitWhenRefused = bar->recButton.getToggleState();
        };
    }

    void TearDown() override
    {
        bar.reset();
        UiTest::TearDown();
    }

    // A project on a running device: what a record start needs.
    void openProject()
    {
        openDevice();
        ASSERT_TRUE (engine->newProject ("Transport"));
    }

    // One block on the device: it completes a stop asked for.
    void runBlock() { device().runBlock (engine->blockSize); }

    TransportBar::BpmLabel& bpm() { return *bar->bpmLabel; }

    // A press on the tempo label, a drag to travel pixels above it (negative: below) and a release.
    void dragTempo (int travel)
    {
        bpm().mouseDown (mouseAt (bpm(), 36.0f, 10.0f));
        bpm().mouseDrag (mouseAt (bpm(), 36.0f, 10.0f - (float) travel, true));
        bpm().mouseUp (mouseAt (bpm(), 36.0f, 10.0f - (float) travel, true));
    }

    std::unique_ptr<TransportBar> bar;
    int refusals = 0;
    bool recLitWhenRefused = false;
};
} // namespace

TEST (TransportBarText, TimeReadout)
{
    const std::pair<double, const char*> cases[] = {
        { 0.0, "0:00.000" },       { 65.5, "1:05.500" },      { 3600.0, "60:00.000" },
        { 59.9996, "1:00.000" },   { 59.9994, "0:59.999" },   { 0.0005, "0:00.001" },
        { 119.9999, "2:00.000" },  { 6000.25, "100:00.250" },
    };
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ (TransportBar::formatTime (seconds), juce::String (text)) << seconds;
}

TEST (TransportBarText, TempoIsTruncatedToWholeBeats)
{
    EXPECT_EQ (TransportBar::tempoText (110.0f), "110 BPM");
    EXPECT_EQ (TransportBar::tempoText (95.5f), "95 BPM");
    EXPECT_EQ (TransportBar::tempoText (299.99f), "299 BPM");
}

TEST_F (TransportBarTest, LayoutAtTheMainWindowsSize)
{
    EXPECT_EQ (bar->rtzButton.getBounds(), juce::Rectangle<int> (9, 5, 36, 18));
    EXPECT_EQ (bar->recButton.getBounds(), juce::Rectangle<int> (51, 5, 50, 18));
    EXPECT_EQ (bar->scrubBar.getBounds(), juce::Rectangle<int> (110, 4, 854, 20));
    EXPECT_EQ (bar->spaceButton.getBounds(), juce::Rectangle<int> (9, 29, 278, 18));
    EXPECT_EQ (bar->bpmLabel->getBounds(), juce::Rectangle<int> (296, 28, 72, 20));
    EXPECT_EQ (bar->timeLabel.getBounds(), juce::Rectangle<int> (376, 28, 100, 20));
}

TEST_F (TransportBarTest, NoControlTakesTheKeyboardFocus)
{
    for (juce::Component* c : std::initializer_list<juce::Component*> {
             &bar->rtzButton, &bar->recButton, &bar->spaceButton, &bar->timeLabel, &bar->scrubBar, bar->bpmLabel.get() })
    {
        EXPECT_FALSE (c->getWantsKeyboardFocus());
    }
    EXPECT_FALSE (bar->getWantsKeyboardFocus());
}

TEST_F (TransportBarTest, UpdateFromEngineShowsTimePlayStateAndTempo)
{
    engine->playheadSamples = (juce::int64) (65.5 * engine->sampleRate);
    engine->clickBpm = 96.7f;
    engine->clickEnabled = true;
    engine->play();
    bar->updateFromEngine();
    EXPECT_EQ (bar->timeLabel.getText(), "1:05.500");
    EXPECT_TRUE (bar->spaceButton.getToggleState());
    EXPECT_EQ (bar->spaceButton.getButtonText(), "SPACE");
    EXPECT_EQ (bpm().getText(), "96 BPM");
    EXPECT_EQ (bpm().findColour (juce::Label::textColourId), Colors::ink);

    engine->stop();
    engine->clickEnabled = false;
    engine->sampleRate = 0.0;
    bar->updateFromEngine();
    EXPECT_EQ (bar->timeLabel.getText(), "0:00.000");
    EXPECT_FALSE (bar->spaceButton.getToggleState());
    EXPECT_EQ (bpm().findColour (juce::Label::textColourId), Colors::inkMid);
}

TEST_F (TransportBarTest, TempoChangedElsewhereEndsAnEditInProgress)
{
    bpm().showEditor();
    bar->updateFromEngine();
    EXPECT_TRUE (bpm().isBeingEdited()); // same tempo: the edit goes on

    engine->clickBpm = 140.0f;
    bar->updateFromEngine();
    EXPECT_FALSE (bpm().isBeingEdited());
    EXPECT_EQ (bpm().getText(), "140 BPM");
}

TEST_F (TransportBarTest, TypedTempo)
{
    struct Case
    {
        const char* typed;
        float bpm;
        const char* shown;
    };
    const Case cases[] = {
        { "301", 110.0f, "110 BPM" }, { "abc", 110.0f, "110 BPM" }, { "19.9", 110.0f, "110 BPM" },
        { "300", 300.0f, "300 BPM" }, { "95.5", 95.5f, "95 BPM" },  { "20 BPM", 20.0f, "20 BPM" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.typed);
        engine->clickBpm = 110.0f;
        bpm().setText (c.typed, juce::dontSendNotification);
        bpm().textWasEdited();
        EXPECT_EQ (engine->clickBpm.load(), c.bpm);
        EXPECT_EQ (bpm().getText(), c.shown);
    }
}

TEST_F (TransportBarTest, TempoDragNeedsThreePixelsAndOpensNoEditor)
{
    dragTempo (2);
    EXPECT_EQ (engine->clickBpm.load(), 110.0f);
    EXPECT_FALSE (bpm().dragging);
    EXPECT_TRUE (bpm().isBeingEdited()); // a short drag is a click
    bpm().hideEditor (true);

    dragTempo (3);
    EXPECT_EQ (engine->clickBpm.load(), 113.0f);
    EXPECT_EQ (bpm().getText(), "113 BPM");
    EXPECT_FALSE (bpm().isBeingEdited());

    dragTempo (-3);
    EXPECT_EQ (engine->clickBpm.load(), 110.0f);

    // Once dragging, travel is measured from the press and small steps count.
    bpm().mouseDown (mouseAt (bpm(), 36.0f, 10.0f));
    bpm().mouseDrag (mouseAt (bpm(), 36.0f, 0.0f, true));
    bpm().mouseDrag (mouseAt (bpm(), 36.0f, 9.0f, true));
    EXPECT_EQ (engine->clickBpm.load(), 111.0f);
    bpm().mouseUp (mouseAt (bpm(), 36.0f, 9.0f, true));
    EXPECT_FALSE (bpm().isBeingEdited());
}

TEST_F (TransportBarTest, TempoDragStopsAtTheLimits)
{
    dragTempo (1000);
    EXPECT_EQ (engine->clickBpm.load(), 300.0f);
    EXPECT_EQ (bpm().getText(), "300 BPM");
    dragTempo (-1000);
    EXPECT_EQ (engine->clickBpm.load(), 20.0f);
    EXPECT_EQ (bpm().getText(), "20 BPM");
}

TEST_F (TransportBarTest, SpaceKeyWithoutAProject)
{
    bar->triggerSpaceKey();
    EXPECT_TRUE (engine->playing.load());
    bar->triggerSpaceKey();
    EXPECT_FALSE (engine->playing.load());

    // "REC" lit: the start is refused, reported, "REC" stays lit and nothing plays.
    openDevice();
    bar->recButton.setToggleState (true, juce::dontSendNotification);
    bar->triggerSpaceKey();
    EXPECT_EQ (refusals, 1);
    EXPECT_TRUE (bar->recButton.getToggleState());
    EXPECT_FALSE (engine->playing.load());
    EXPECT_FALSE (engine->recording);
}

TEST_F (TransportBarTest, SpaceKeyRecordsWhenRecIsLitAndStopTurnsRecOff)
{
    openProject();
    bar->recButton.setToggleState (true, juce::dontSendNotification);
    bar->triggerSpaceKey();
    EXPECT_TRUE (engine->recording);
    EXPECT_TRUE (engine->playing.load());

    bar->triggerSpaceKey();
    runBlock();
    EXPECT_FALSE (engine->recording);
    EXPECT_FALSE (engine->playing.load());
    EXPECT_FALSE (bar->recButton.getToggleState());
    EXPECT_EQ (refusals, 0);
}

TEST_F (TransportBarTest, RecordKeyWithoutAProjectLightsRecThenReportsTheRefusal)
{
    openDevice();
    bar->triggerRecordKey();
    EXPECT_EQ (refusals, 1);
    EXPECT_FALSE (recLitWhenRefused); // turned off before the owner hears of it
    EXPECT_FALSE (bar->recButton.getToggleState());
    EXPECT_FALSE (engine->playing.load());
}

// With a project but no running device, every way of starting a recording is refused and
// reported, "REC" goes dark and nothing plays or records.
TEST_F (TransportBarTest, EveryRecordStartWithoutARunningDeviceIsRefusedAndRecGoesDark)
{
    ASSERT_TRUE (engine->newProject ("Transport"));
    engine->tracks[1]->armed = true;
    ASSERT_FALSE (engine->isDeviceRunning());

    // R from stop, with and without an auto-punch range.
    for (const double punchIn : { -1.0, 4.0 })
    {
        SCOPED_TRACE (punchIn);
        refusals = 0;
        engine->punchInSeconds = punchIn;
        bar->triggerRecordKey();
        EXPECT_EQ (refusals, 1);
        EXPECT_FALSE (recLitWhenRefused);
        EXPECT_FALSE (bar->recButton.getToggleState());
        EXPECT_FALSE (engine->recording);
        EXPECT_FALSE (engine->playing.load());
    }
    engine->punchInSeconds = -1.0;

    // SPACE with "REC" lit.
    refusals = 0;
    bar->recButton.setToggleState (true, juce::dontSendNotification);
    bar->triggerSpaceKey();
    EXPECT_EQ (refusals, 1);
    EXPECT_FALSE (bar->recButton.getToggleState());
    EXPECT_FALSE (engine->recording);
    EXPECT_FALSE (engine->playing.load());

    // While playing: neither R (a hand punch) nor "REC" records.
    engine->play();
    refusals = 0;
    bar->triggerRecordKey();
    click (bar->recButton);
    EXPECT_EQ (refusals, 2);
    EXPECT_FALSE (bar->recButton.getToggleState());
    EXPECT_FALSE (engine->recording);
    for (const auto& punch : engine->punchStates)
        EXPECT_FALSE (punch.active.load());
    engine->stop();
    EXPECT_TRUE (engine->project.takesDir (1).findChildFiles (juce::File::findFiles, false).isEmpty());
}

TEST_F (TransportBarTest, RecordKeyFromStopLocatesThenRecordsAndEndsThePass)
{
    openProject();
    bar->getRecordStartTime = [] { return 2.5; };
    bar->triggerRecordKey();
    EXPECT_EQ (engine->playheadSamples.load(), (juce::int64) (2.5 * engine->sampleRate));
    EXPECT_TRUE (bar->recButton.getToggleState());
    EXPECT_TRUE (engine->recording);
    EXPECT_TRUE (engine->playing.load());

    bar->triggerRecordKey();
    EXPECT_FALSE (engine->recording);
    EXPECT_FALSE (bar->recButton.getToggleState());
    EXPECT_TRUE (engine->playing.load()); // ending the pass leaves the transport running
    EXPECT_EQ (refusals, 0);
    engine->stop();
}

TEST_F (TransportBarTest, RecordKeyWithAPunchRangeOnlyPlays)
{
    openProject();
    engine->punchInSeconds = 4.0;
    bar->getRecordStartTime = [] { return -1.0; };
    engine->playheadSamples = 1000;
    bar->triggerRecordKey();
    EXPECT_TRUE (engine->playing.load());
    EXPECT_FALSE (engine->recording);
    EXPECT_FALSE (bar->recButton.getToggleState());
    EXPECT_EQ (engine->playheadSamples.load(), 1000); // a negative start time locates nowhere
    engine->stop();
}

TEST_F (TransportBarTest, RecordKeyWhilePlayingPunchesEveryArmedTrack)
{
    openProject();
    engine->tracks[0]->armed = true;
    engine->tracks[2]->armed = true;
    engine->play();

    bar->triggerRecordKey();
    EXPECT_TRUE (engine->punchStates[0].active.load());
    EXPECT_FALSE (engine->punchStates[1].active.load());
    EXPECT_TRUE (engine->punchStates[2].active.load());
    EXPECT_FALSE (bar->recButton.getToggleState());

    bar->triggerRecordKey(); // and out again
    EXPECT_FALSE (engine->punchStates[0].active.load());
    EXPECT_FALSE (engine->punchStates[2].active.load());
    engine->stop();
}

// A hand punch open when the device stops (closed from the settings here; a sound server that
// goes does the same): R still ends it, and the punch becomes a take then, not when a device runs
// again. Only starting a punch or a pass needs a device.
TEST_F (TransportBarTest, RecordKeyEndsAHandPunchWithoutARunningDevice)
{
    openProject();
    engine->setTrackArmed (0, true);
    engine->play();
    runBlock();
    bar->triggerRecordKey();
    ASSERT_TRUE (engine->punchStates[0].active.load());
    for (int b = 0; b < 20; ++b)
        device().runBlock (engine->blockSize, { std::vector<float> ((size_t) engine->blockSize, 0.25f) });

    engine->deviceManager.closeAudioDevice();
    ASSERT_FALSE (engine->isDeviceRunning());
    bar->triggerRecordKey();

    EXPECT_EQ (refusals, 0);
    EXPECT_FALSE (engine->punchStates[0].active.load());
    EXPECT_FALSE (engine->tracks[0]->isRecording());
    const int slot = engine->tracks[0]->activeTake.load();
    ASSERT_EQ (slot, 0);
    EXPECT_GE (TestKit::readWav (engine->tracks[0]->takes[0]->file).numSamples(), 19 * engine->blockSize);

    // With nothing left to end, R is a start again, and refused.
    bar->triggerRecordKey();
    EXPECT_EQ (refusals, 1);
    EXPECT_FALSE (engine->punchStates[0].active.load());
    engine->stop();
}

TEST_F (TransportBarTest, RecButton)
{
    openDevice();

    // Stopped: lighting it only decides what the next SPACE does.
    click (bar->recButton);
    EXPECT_TRUE (bar->recButton.getToggleState());
    EXPECT_FALSE (engine->playing.load());
    click (bar->recButton);
    EXPECT_FALSE (bar->recButton.getToggleState());

    // Playing without a project: turned off again, silently.
    engine->play();
    click (bar->recButton);
    EXPECT_FALSE (bar->recButton.getToggleState());
    EXPECT_EQ (refusals, 0);
    engine->stop();
    runBlock();

    // Playing with a project: on starts a pass, off ends it.
    openProject();
    engine->play();
    click (bar->recButton);
    EXPECT_TRUE (bar->recButton.getToggleState());
    EXPECT_TRUE (engine->recording);
    click (bar->recButton);
    EXPECT_FALSE (engine->recording);
    EXPECT_TRUE (engine->playing.load());
    engine->stop();
}

TEST_F (TransportBarTest, RecButtonStaysLitOverAPassStartedElsewhere)
{
    // A pass opened by another command while "REC" is dark: lighting "REC" shows it, and turning
    // it off ends it.
    openProject();
    ASSERT_TRUE (engine->setRecording (true));
    engine->play();
    click (bar->recButton);
    EXPECT_TRUE (bar->recButton.getToggleState());
    EXPECT_TRUE (engine->recording);
    click (bar->recButton);
    EXPECT_FALSE (engine->recording);
    engine->stop();
}

TEST_F (TransportBarTest, RtzButtonReturnsToZeroWithoutTheFlash)
{
    engine->playheadSamples = 48000;
    engine->play();
    bar->recButton.setToggleState (true, juce::dontSendNotification);
    click (bar->rtzButton);
    EXPECT_FALSE (engine->playing.load());
    EXPECT_EQ (engine->playheadSamples.load(), 0);
    EXPECT_FALSE (bar->recButton.getToggleState());
    EXPECT_FALSE (bar->rtzButton.getToggleState());
}

TEST_F (TransportBarTest, ReturnKeyFlashesRtzFor150Milliseconds)
{
    engine->playheadSamples = 48000;
    engine->play();
    bar->recButton.setToggleState (true, juce::dontSendNotification);

    const auto start = juce::Time::getMillisecondCounterHiRes();
    bar->triggerRTZ();
    EXPECT_FALSE (engine->playing.load());
    EXPECT_EQ (engine->playheadSamples.load(), 0);
    EXPECT_FALSE (bar->recButton.getToggleState());
    EXPECT_TRUE (bar->rtzButton.getToggleState());

    EXPECT_TRUE (UiTestKit::pumpUntil ([&] { return ! bar->rtzButton.getToggleState(); }));
    EXPECT_GE (juce::Time::getMillisecondCounterHiRes() - start, 140.0);
}

// The flash's end comes as a delayed call, which must find a destroyed bar gone. A new bar is
// built where the old one was, so a call that kept the old one's address would end the flash on
// it (the sanitizers can't see that: the storage stays alive).
TEST_F (TransportBarTest, BarDestroyedDuringTheFlashIsLeftAlone)
{
    struct Storage
    {
        alignas (TransportBar) std::byte bytes[sizeof (TransportBar)];
    };
    const auto storage = std::make_unique<Storage>();

    auto* first = new (storage->bytes) TransportBar (*engine);
    first->setSize (1104, 52);
    first->triggerRTZ();
    const auto flashEnd = juce::Time::getMillisecondCounterHiRes() + TransportBar::rtzFlashMilliseconds;
    first->~TransportBar();

    auto* second = new (storage->bytes) TransportBar (*engine);
    second->setSize (1104, 52);
    second->rtzButton.setToggleState (true, juce::dontSendNotification);

    // A later delayed call of the same kind comes after the first bar's would have.
    bool past = false;
    juce::Component witness;
    DeadlineCall::at (witness, flashEnd + 50.0, [&past] { past = true; });
    EXPECT_TRUE (UiTestKit::pumpUntil ([&past] { return past; }));
    EXPECT_TRUE (second->rtzButton.getToggleState()) << "the destroyed bar's flash ended on the bar in its place";
    second->~TransportBar();
}
