#include "ui/MasterStrip.h"

#include "engine/FileHelpers.h"
#include "ui/AnalogLookAndFeel.h"
#include "ui/ChooserBox.h"
#include "ui/ChooserResult.h"
#include "ui/Colors.h"
#include "ui/MessageBoxes.h"
#include "ui/TrackStrip.h"

#include <cmath>

namespace Corvane
{
namespace
{
void configureSlider (juce::Slider& s, juce::Slider::SliderStyle style, double minimum, double maximum)
{
    s.setSliderStyle (style);
    s.setTextBoxStyle (juce::Slider::NoTextBox, true, 0, 0);
    s.setRange (minimum, maximum, 0.1);
    s.setDoubleClickReturnValue (true, 0.0, juce::ModifierKeys::altModifier);
    s.setWantsKeyboardFocus (false);
    s.setMouseClickGrabsKeyboardFocus (false);
}
} // namespace

MasterStrip::MasterStrip (AudioEngine& audioEngine) : engine (audioEngine)
{
    configureSlider (fader, juce::Slider::LinearVertical, -40.0, 12.0);
    fader.setSkewFactorFromMidPoint (-12.0);
    fader.setSliderSnapsToMousePosition (false);
    fader.setValue (TrackStrip::gainToFader (engine.masterGain.load()), juce::dontSendNotification);
    fader.onValueChange = [this] { engine.masterGain = TrackStrip::faderToGain ((float) fader.getValue()); };

    configureSlider (trimKnob, juce::Slider::RotaryHorizontalVerticalDrag, -12.0, 12.0);
    trimKnob.setValue (0.0, juce::dontSendNotification);
    trimKnob.onValueChange = [this] { engine.masterTrim = std::pow (10.0f, (float) trimKnob.getValue() / 20.0f); };

    trimLabel.setText ("TRIM", juce::dontSendNotification);
    trimLabel.setJustificationType (juce::Justification::centred);
    trimLabel.setFont (juce::FontOptions (10.0f, juce::Font::plain));

    titleLabel.setText ("MASTER", juce::dontSendNotification);
    titleLabel.setJustificationType (juce::Justification::centred);
    titleLabel.setInterceptsMouseClicks (false, false);

    recButton.setClickingTogglesState (false);
    recButton.setColour (juce::TextButton::textColourOnId, Colors::onRecordRed);
    recButton.setWantsKeyboardFocus (false);
    recButton.setMouseClickGrabsKeyboardFocus (false);
    recButton.onClick = [this] { recClicked(); };

    showAlert = [] (const juce::MessageBoxOptions& options) { MessageBoxes::show (options, nullptr); };
    showQuestion = MessageBoxes::show;

    addAndMakeVisible (fader);
    addAndMakeVisible (trimKnob);
    addAndMakeVisible (trimLabel);
    addAndMakeVisible (titleLabel);
    addAndMakeVisible (recButton);
}

MasterStrip::~MasterStrip()
{
    // An open dialog goes first; its answer can no longer reach the strip.
    captureChooser.reset();
}

//==============================================================================
void MasterStrip::syncFromEngine()
{
    fader.setValue (TrackStrip::gainToFader (engine.masterGain.load()), juce::dontSendNotification);
    trimKnob.setValue (TrackStrip::gainToFader (engine.masterTrim.load()), juce::dontSendNotification);
}

void MasterStrip::showCaptureOff()
{
    recButton.removeColour (juce::TextButton::buttonOnColourId);
    recButton.setToggleState (false, juce::dontSendNotification);
}

void MasterStrip::recClicked()
{
    if (engine.captureActive.load())
    {
        engine.stopCapture();
        showCaptureOff();
        return;
    }

    // No file to choose when nothing could be captured.
    if (refuseWithoutDevice())
        return;

    // The dialog is not asked to warn about replacing: the file it returns is not always the one
    // written (".wav" is added, a "~" name is placed in its folder), so the question is asked
    // about that file afterwards.
    captureChooser = std::make_unique<juce::FileChooser> ("Save realtime capture...", defaultCaptureFile (engine),
                                                          "*.wav", true);
    ChooserBox::launch (*captureChooser, juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles,
                        [safe = juce::Component::SafePointer<MasterStrip> (this)] (const juce::FileChooser& fc) {
                            if (safe != nullptr)
                                safe->startCaptureTo (ChooserResult::fileNamed (fc));
                        });
}

juce::File MasterStrip::defaultCaptureFile (const AudioEngine& engine)
{
    // A chooser given a folder that does not exist opens on its parent with the folder's name as
    // the file's: an account without a desktop folder was offered "Desktop".
    auto folder = juce::File::getSpecialLocation (juce::File::userDesktopDirectory);
    if (! folder.isDirectory())
        folder = juce::File::getSpecialLocation (juce::File::userHomeDirectory);

    // Named after the project while that name leaves room for the rest in one file name.
    const auto& project = engine.project.projectName;
    const juce::String plain ("capture");
    auto file = project.isNotEmpty() && project.getNumBytesAsUTF8() <= 200
                    ? FileHelpers::nonexistentChildFile (folder, project + "_" + plain, ".wav")
                    : juce::File();
    if (file == juce::File())
        file = FileHelpers::nonexistentChildFile (folder, plain, ".wav");
    return file;
}

bool MasterStrip::refuseWithoutDevice()
{
    if (engine.isDeviceRunning())
        return false;
    if (onRecordRefused)
        onRecordRefused();
    return true;
}

bool MasterStrip::startCaptureTo (const juce::File& chosen)
{
    if (chosen == juce::File())
        return false;

    // Named in the chosen file's own folder: withFileExtension would read a leading "~" as a home
    // folder and put the capture elsewhere (and past the take check).
    const auto target = FileHelpers::childFile (chosen.getParentDirectory(), chosen.getFileNameWithoutExtension() + ".wav");
    if (target == juce::File() || refuseWithoutDevice())
        return false;

    // A file that exists is left as it is until the user agrees to replace it: the capture starts
    // by emptying its file. A take is refused without a question.
    if (target.existsAsFile() && ! engine.isTakeFile (target))
    {
        showQuestion (juce::MessageBoxOptions::makeOptionsOkCancel (
                          juce::MessageBoxIconType::WarningIcon, "File Already Exists",
                          target.getFullPathName().quoted() + " already exists. Replace it?", "Replace", "Cancel", this),
                      [safe = juce::Component::SafePointer<MasterStrip> (this), target] (int answer) {
                          if (safe != nullptr && answer == 1 && ! safe->engine.captureActive.load()
                              && ! safe->refuseWithoutDevice())
                              safe->beginCapture (target);
                      });
        return false;
    }

    return beginCapture (target);
}

bool MasterStrip::beginCapture (const juce::File& target)
{
    if (engine.startCapture (target))
    {
        recButton.setColour (juce::TextButton::buttonOnColourId, Colors::recordRed);
        recButton.setToggleState (true, juce::dontSendNotification);
        return true;
    }

    // The button keeps mirroring the engine: nothing was started. The engine refuses a take of
    // the open project before opening anything, since the capture would leave it empty.
    const auto why = engine.isTakeFile (target)
                         ? target.getFullPathName().quoted() + " is a take of the open project. Choose another file."
                         : describeCaptureFailure (target);
    if (showAlert)
        showAlert (juce::MessageBoxOptions()
                       .withIconType (juce::MessageBoxIconType::WarningIcon)
                       .withTitle ("Capture not started")
                       .withMessage (why)
                       .withButton ("OK"));
    return false;
}

juce::String MasterStrip::describeCaptureFailure (const juce::File& target)
{
    const auto folder = target.getParentDirectory();
    const auto quoted = [] (const juce::File& f) { return f.getFullPathName().quoted(); };

    if (folder.existsAsFile())
        return quoted (folder) + " is a file, not a folder.";
    if (! folder.isDirectory())
        return "The folder " + quoted (folder) + " does not exist.";
    if (target.isDirectory())
        return quoted (target) + " is a folder, not a file.";
    if (target.existsAsFile() && ! target.hasWriteAccess())
        return "The file " + quoted (target) + " is read-only and can't be replaced.";
    if (! target.existsAsFile() && ! folder.hasWriteAccess())
        return "The folder " + quoted (folder) + " is not writable.";
    return "The file " + quoted (target) + " could not be created or written.";
}

//==============================================================================
void MasterStrip::updateMeters (float peakL, float peakR)
{
    // A capture whose file can't be written any further (or not at the device's new rate)
    // captures nothing more: it ends like one the transport's stop ends, and the engine says how
    // far it got.
    const bool playing = engine.playing.load();
    if (engine.captureActive.load() && ((wasPlaying && ! playing) || engine.captureCannotGoOn()))
    {
        engine.stopCapture();
        showCaptureOff();
    }
    wasPlaying = playing;

    auto follow = [] (float& level, float& hold, float peak) {
        hold = hold < peak ? peak : hold * 0.995f;
        level = level + (peak - level) * 0.4f;
    };
    follow (levelL, holdL, peakL);
    follow (levelR, holdR, peakR);
    repaint();
}

//==============================================================================
void MasterStrip::paint (juce::Graphics& g)
{
    const int w = getWidth(), h = getHeight();

    g.fillAll (Colors::canvas);
    g.setColour (Colors::outline);
    g.drawLine (0.0f, 0.0f, 0.0f, (float) h, 1.5f);

    AnalogLookAndFeel::drawVUMeter (g, { w - 40, 30, 34, h - 60 }, levelL, levelR, holdL, holdR);

    // Every command that switches wow sets all tracks alike, so the first one stands for all.
    if (engine.tracks[0]->wowEnabled.load())
    {
        g.setColour (Colors::inkMid);
        g.setFont (juce::FontOptions (juce::Font::getDefaultMonospacedFontName(), 10.5f, juce::Font::plain));
        g.drawText ("w", juce::Rectangle<int> (w - 40, h - 24, 34, 18), juce::Justification::centred, true);
    }
}

void MasterStrip::resized()
{
    auto area = getLocalBounds().reduced (4);
    area.removeFromRight (42); // the meter's column; the meter itself keeps a fixed place

    titleLabel.setBounds (area.removeFromTop (20));

    auto block = area.removeFromTop (48);
    auto knobCell = block.removeFromTop (34);
    trimKnob.setBounds (area.getX() + (area.getWidth() - 34) / 2, knobCell.getY() + (knobCell.getHeight() - 34) / 2,
                        34, 34);
    trimLabel.setBounds (block);

    recButton.setBounds (area.removeFromBottom (20).reduced (2));

    fader.setBounds (area.reduced (4, 8));
    fader.setMouseDragSensitivity (juce::jmax (1, fader.getHeight()));
}
} // namespace Corvane
