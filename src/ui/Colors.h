#pragma once

#include <juce_graphics/juce_graphics.h>

// The program's palette. Every colour that the program's own drawing uses comes from here. Several
// names share a value, and a name does not always describe its colour (soloYellow is a blue,
// amber a near-black grey): the names are the ones the drawing code refers to, the values are the
// look.
//
// Text is drawn in ink, or in inkMid where it is secondary: both stand out from the canvas by more
// than 4.5 : 1 (ink 12.7 : 1, inkMid 5.1 : 1), so every text stays readable.
namespace Corvane::Colors
{
inline const juce::Colour canvas { 0xFFC8DFE8u };
inline const juce::Colour paper { 0xFFB8D3DEu };
inline const juce::Colour outline { 0xFF000000u };
inline const juce::Colour stateBlue { 0xFF2255CCu };
inline const juce::Colour stateGreen { 0xFF228833u };
inline const juce::Colour ink { 0xFF1A1816u };
inline const juce::Colour inkMid { 0xFF5C5853u };
inline const juce::Colour inkFaint { 0xFFCECAC2u };
inline const juce::Colour cream { 0xFFC8DFE8u };
inline const juce::Colour warmBeige { 0xFFC8DFE8u };
inline const juce::Colour keycapFace { 0xFFC8DFE8u };
inline const juce::Colour keycapEdge { 0xFF000000u };
inline const juce::Colour amber { 0xFF2A2826u };
inline const juce::Colour darkBrown { 0xFF1A1816u };
inline const juce::Colour midBrown { 0xFF88847Eu };
inline const juce::Colour lightGray { 0xFFA8A49Cu };
inline const juce::Colour black { 0xFF0A0806u };
inline const juce::Colour soloYellow { 0xFF2255CCu };
inline const juce::Colour vuGreen { 0xFF4A9E50u };
inline const juce::Colour vuAmber { 0xFFDDA020u };
inline const juce::Colour vuRed { 0xFFDD3030u };
inline const juce::Colour recordRed { 0xFFCC3333u };
// The caption of a lit record button: the canvas on recordRed is too faint (3.7 : 1), white reads
// (5.1 : 1).
inline const juce::Colour onRecordRed { 0xFFFFFFFFu };
inline const juce::Colour armOrange { 0xFFE0740Au };
inline const juce::Colour eqGreen { 0xFF2A6030u };
inline const juce::Colour driveRed { 0xFF8B1C1Cu };
} // namespace Corvane::Colors
