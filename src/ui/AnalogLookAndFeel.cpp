/*
 * Draws the console's widgets in the framework's look-and-feel scheme: the constructor maps the
 * palette onto the framework's colour ids, and the overrides repaint buttons, labels, menu-bar
 * items, vertical faders and knobs. Two static helpers, the bar meter and the key cap, are called
 * directly by other drawing code and use no instance state. The monospaced face is resolved once
 * and shared by the instance font and the key caps. Meter levels pass through levelToDb and are
 * then mapped linearly onto the -48 to 0 dB scale.
 */
#include "ui/AnalogLookAndFeel.h"

#include "ui/Colors.h"

#include <cmath>

namespace Corvane
{
namespace
{
// The bar meters' scale: -48 dB (empty) to 0 dB (full), linear in decibels.
constexpr float meterFloorDb = -48.0f;

// Clamping to 0.0001 first keeps log10 away from zero and negative input, so silence reads as -80
// dB; a level of 0.5 gives about -6.02 dB.
float levelToDb (float level)
{
    return juce::jmax (20.0f * std::log10 (juce::jmax (level, 0.0001f)), -100.0f);
}

// A face counts only if it is installed under exactly this name and the font built from it
// resolves to a typeface of the same name, so a silently substituted face is rejected.
bool typefaceLoads (const juce::String& name)
{
    if (name.isEmpty() || ! juce::Font::findAllTypefaceNames().contains (name))
        return false;
    const juce::Font f (juce::FontOptions (name, 11.0f, juce::Font::plain));
    auto typeface = f.getTypefacePtr();
    return typeface != nullptr && typeface->getName() == name;
}
} // namespace

juce::String AnalogLookAndFeel::monoTypefaceName()
{
    // The function-local static runs the search once, on the first call, with initialisation that
    // is thread safe in C++11; later calls return the cached name. The candidates are tried in
    // order: Menlo, DejaVu Sans Mono, then the framework's default monospaced name.
    static const juce::String chosen = [] {
        for (auto name : { juce::String ("Menlo"), juce::String ("DejaVu Sans Mono"),
                           juce::Font::getDefaultMonospacedFontName() })
            if (typefaceLoads (name))
                return name;
        // Nothing monospaced is installed: the framework's default face always resolves to a
        // loaded typeface, so the captions still draw.
        return juce::Font::getDefaultSansSerifFontName();
    }();
    return chosen;
}

AnalogLookAndFeel::AnalogLookAndFeel()
    : monoFont (juce::FontOptions (monoTypefaceName(), 11.0f, juce::Font::plain))
{
    // Framework components that draw themselves pick up the palette through these ids; a toggled
    // TextButton gets an ink fill and canvas text.
    setColour (juce::ResizableWindow::backgroundColourId, Colors::canvas);
    setColour (juce::Slider::rotarySliderFillColourId, Colors::outline);
    setColour (juce::Slider::thumbColourId, Colors::outline);
    setColour (juce::TextButton::buttonColourId, Colors::canvas);
    setColour (juce::TextButton::buttonOnColourId, Colors::ink);
    setColour (juce::TextButton::textColourOffId, Colors::ink);
    setColour (juce::TextButton::textColourOnId, Colors::canvas);
    setColour (juce::Label::textColourId, Colors::ink);
    setColour (juce::Label::backgroundColourId, juce::Colours::transparentBlack);
    setColour (juce::ComboBox::backgroundColourId, Colors::canvas);
    setColour (juce::ComboBox::textColourId, Colors::ink);
    setColour (juce::ComboBox::outlineColourId, Colors::outline);
    setColour (juce::PopupMenu::backgroundColourId, Colors::canvas);
    setColour (juce::PopupMenu::textColourId, Colors::ink);
}

AnalogLookAndFeel::~AnalogLookAndFeel() = default;

void AnalogLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button,
                                              const juce::Colour& backgroundColour,
                                              bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    // The 0.75 inset keeps the 1.5-pixel outline, which is stroked on the rectangle's edge, inside
    // the bounds; the clamp stops a button narrower than 1.5 pixels from producing a negative
    // size.
    auto area = button.getLocalBounds().toFloat().reduced (0.75f);
    area.setSize (juce::jmax (area.getWidth(), 0.0f), juce::jmax (area.getHeight(), 0.0f));

    juce::Colour fill = Colors::canvas;
    // A toggled or pressed button is filled with the colour the framework passes in, a hovered one
    // with canvas darkened by 4%, and any other with plain canvas.
    if (button.getToggleState() || shouldDrawButtonAsDown)
        fill = backgroundColour;
    else if (shouldDrawButtonAsHighlighted)
        fill = Colors::canvas.darker (0.04f);

    g.setColour (fill);
    g.fillRect (area);
    g.setColour (Colors::outline);
    g.drawRect (area, 1.5f);
}

void AnalogLookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    g.setFont (monoFont.withHeight (10.5f).boldened());
    // The highlight and down flags are ignored, so the text is ink unless the button is toggled.
    g.setColour (button.getToggleState() ? button.findColour (juce::TextButton::textColourOnId) : Colors::ink);
    g.drawFittedText (button.getButtonText(), button.getLocalBounds().reduced (2), juce::Justification::centred, 1);
}

void AnalogLookAndFeel::drawMenuBarItem (juce::Graphics& g, int width, int height, int itemIndex,
                                         const juce::String& itemText, bool isMouseOverItem, bool isMenuOpen,
                                         bool isMouseOverBar, juce::MenuBarComponent& menuBar)
{
    // Passing flashMenuIndex as a mouse-over makes that title draw highlighted while the pointer
    // is elsewhere.
    LookAndFeel_V4::drawMenuBarItem (g, width, height, itemIndex, itemText,
                                     isMouseOverItem || itemIndex == flashMenuIndex, isMenuOpen, isMouseOverBar,
                                     menuBar);
}

juce::Component* AnalogLookAndFeel::getParentComponentForMenuOptions (const juce::PopupMenu::Options& options)
{
    // Returning nullptr leaves the choice to the framework, which opens the menu in its own
    // window.
    if (auto* parent = options.getParentComponent())
        return parent;
    if (auto* target = options.getTargetComponent())
        return target->getTopLevelComponent();
    return nullptr;
}

void AnalogLookAndFeel::drawLabel (juce::Graphics& g, juce::Label& label)
{
    // While the label is being edited its editor shows the text, so drawing here would paint it
    // twice.
    if (label.isBeingEdited())
        return;

    g.fillAll (label.findColour (juce::Label::backgroundColourId));
    auto font = monoFont.withHeight (10.5f);
    // Only boldness is taken from the label's font; the face and the 10.5 height are always the
    // monospaced ones.
    if (label.getFont().isBold())
        font = font.boldened();
    g.setFont (font);
    g.setColour (label.findColour (juce::Label::textColourId));
    g.drawFittedText (label.getText(), label.getLocalBounds().reduced (2), label.getJustificationType(), 2);
}

void AnalogLookAndFeel::drawLinearSlider (juce::Graphics& g, int x, int y, int width, int height, float sliderPos,
                                          float minSliderPos, float maxSliderPos, juce::Slider::SliderStyle style,
                                          juce::Slider& slider)
{
    // Only vertical linear faders get the custom track and cap; every other style falls back to
    // the base drawing.
    if (style != juce::Slider::LinearVertical)
    {
        LookAndFeel_V4::drawLinearSlider (g, x, y, width, height, sliderPos, minSliderPos, maxSliderPos, style,
                                          slider);
        return;
    }

    // The track is inset 8 pixels at each end; the cap is 14 pixels tall, centred on sliderPos and
    // inset 4 pixels on each side.
    const float cx = (float) x + (float) width / 2.0f;
    g.setColour (Colors::outline);
    g.drawLine (cx, (float) y + 8.0f, cx, (float) (y + height) - 8.0f, 1.0f);

    const juce::Rectangle<float> cap ((float) x + 4.0f, sliderPos - 7.0f, (float) width - 8.0f, 14.0f);
    g.setColour (Colors::canvas);
    g.fillRect (cap);
    g.setColour (Colors::outline);
    g.drawRect (cap, 1.5f);
}

void AnalogLookAndFeel::drawRotarySlider (juce::Graphics& g, int x, int y, int width, int height,
                                          float sliderPosProportional, float rotaryStartAngle,
                                          float rotaryEndAngle, juce::Slider& slider)
{
    // The clamps keep the knob's size at zero rather than negative when the slider is smaller than
    // 6 pixels.
    const juce::Rectangle<float> bounds ((float) x + 3.0f, (float) y + 3.0f, (float) juce::jmax (width - 6, 0),
                                         (float) juce::jmax (height - 6, 0));
    const float r = juce::jmin (bounds.getWidth(), bounds.getHeight()) / 2.0f;
    const auto centre = bounds.getCentre();
    const auto knobColour = slider.findColour (juce::Slider::rotarySliderFillColourId);

    g.setColour (Colors::canvas);
    g.fillEllipse (centre.x - r, centre.y - r, 2.0f * r, 2.0f * r);
    g.setColour (knobColour);
    g.drawEllipse (centre.x - r, centre.y - r, 2.0f * r, 2.0f * r, 1.5f);

    // For example, with a start angle of -2.5 rad, an end angle of 2.5 rad and a position of 0.5,
    // the angle is 0.
    const float angle = rotaryStartAngle + sliderPosProportional * (rotaryEndAngle - rotaryStartAngle);

    const double minimum = slider.getMinimum(), maximum = slider.getMaximum();
    // The value arc is drawn only when the range spans zero and the value is not zero. It runs
    // from the zero point to the current angle, 2.5 pixels outside the rim, and keeps the knob
    // colour still set on g. For a range of -12 to 12, zero falls at 0.5.
    if (std::abs (slider.getValue()) > 0.0001 && minimum <= 0.0 && maximum >= 0.0 && maximum > minimum)
    {
        const float zero = (float) ((0.0 - minimum) / (maximum - minimum));
        if (zero >= 0.0f && zero <= 1.0f)
        {
            const float zeroAngle = rotaryStartAngle + zero * (rotaryEndAngle - rotaryStartAngle);
            juce::Path arc;
            arc.addCentredArc (centre.x, centre.y, r + 2.5f, r + 2.5f, 0.0f, juce::jmin (angle, zeroAngle),
                               juce::jmax (angle, zeroAngle), true);
            g.strokePath (arc, juce::PathStrokeType (1.5f, juce::PathStrokeType::curved,
                                                     juce::PathStrokeType::rounded));
        }
    }

    // Angles run clockwise from twelve o'clock, so x uses sin and y subtracts cos. The pointer
    // runs from 28% to 80% of the radius.
    const float s = std::sin (angle), c = std::cos (angle);
    g.drawLine (centre.x + 0.28f * r * s, centre.y - 0.28f * r * c, centre.x + 0.8f * r * s,
                centre.y - 0.8f * r * c, 1.5f);
}

void AnalogLookAndFeel::drawVUMeter (juce::Graphics& g, juce::Rectangle<int> area, float levelL, float levelR,
                                     float holdL, float holdR)
{
    const float x = (float) area.getX(), y = (float) area.getY();
    const float w = (float) area.getWidth(), h = (float) area.getHeight();

    g.setColour (Colors::canvas);
    g.fillRect (area);
    g.setColour (Colors::outline);
    g.drawRect (area.toFloat(), 1.0f);

    // The width less 4 pixels is shared by the two bars: a 1-pixel margin at each side and a
    // 2-pixel gap, with the bars starting at x + 1 and x + 3 + bw.
    const float bw = (w - 4.0f) / 2.0f;
    const float bh = h - 2.0f;
    const float top = y + 1.0f;
    const float bottom = top + bh;

    auto drawBar = [&] (float bx, float level, float hold) {
        const float db = levelToDb (level);
        // At -12 dB the fraction is (-12 + 48) / 48 = 0.75; levels above 0 dB fill the bar, and
        // levels below -48 dB leave it empty.
        const float fraction = db < meterFloorDb ? 0.0f : (juce::jmin (db, 0.0f) - meterFloorDb) / -meterFloorDb;
        const float filled = fraction * bh;

        // The zones stack from the bottom: green up to 0.75 of the height (-12 dB), amber from
        // 0.75 to 0.9 (-4.8 dB) and red above.
        const float green = juce::jmin (filled, 0.75f * bh);
        if (green > 0.0f)
        {
            g.setColour (Colors::vuGreen);
            g.fillRect (bx, bottom - green, bw, green);
        }
        if (filled > 0.75f * bh)
        {
            const float amber = juce::jmin (filled - 0.75f * bh, 0.15f * bh);
            g.setColour (Colors::vuAmber);
            g.fillRect (bx, bottom - 0.75f * bh - amber, bw, amber);
        }
        if (filled > 0.9f * bh)
        {
            const float red = filled - 0.9f * bh;
            g.setColour (Colors::vuRed);
            g.fillRect (bx, bottom - 0.9f * bh - red, bw, red);
        }

        // Holds at or below 0.001 (-60 dB) draw no marker. Otherwise d is measured down from the
        // top: a hold of 0.5 (about -6.02 dB) gives a fraction of about 0.875 and d of about 0.125
        // bh, and a hold at or below -48 dB sits at the bottom.
        if (hold > 0.001f)
        {
            const float holdDb = juce::jmax (20.0f * std::log10 (hold), -100.0f);
            const float d = holdDb < meterFloorDb
                                ? bh
                                : bh * (1.0f - (juce::jmin (holdDb, 0.0f) - meterFloorDb) / -meterFloorDb);
            g.setColour (Colors::ink.withAlpha (0.6f));
            g.fillRect (bx, top + d, bw, 1.5f);
        }
    };

    drawBar (x + 1.0f, levelL, holdL);
    drawBar (x + 3.0f + bw, levelR, holdR);
}

void AnalogLookAndFeel::drawKeycap (juce::Graphics& g, juce::Rectangle<float> area, const juce::String& text,
                                    bool lit, juce::Colour colour, float fontHeight)
{
    // A transparent colour makes a lit key draw like an unlit one.
    const bool filled = lit && ! colour.isTransparent();
    g.setColour (filled ? colour : Colors::canvas);
    g.fillRect (area);
    g.setColour (Colors::outline);
    g.drawRect (area, 1.5f);
    g.setColour (filled ? Colors::canvas : Colors::ink);
    // The helper is static and has no monoFont, so it builds its font from the cached face name at
    // the height it is given.
    g.setFont (juce::FontOptions (monoTypefaceName(), fontHeight, juce::Font::plain));
    g.drawText (text, area, juce::Justification::centred, false);
}
} // namespace Corvane
