#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace Corvane::ChooserResult
{
// The file that the user of a finished chooser named: a plain name typed into it is a file of the
// folder the chooser showed, a path typed into it is that path; empty when nothing was chosen.
//
// The framework's own chooser box (used where the desktop offers no chooser of its own) builds its
// result with getChildFile, which reads a typed name with a leading "~" as a home folder: "~mix"
// comes back as "/~mix", "~root" as that user's home. The box is still on the screen when its
// answer is delivered, so the folder it showed and the name typed into it are read from it. A
// platform dialog answers with a whole path from the folder it showed, which is taken as it is.
// Call it from the chooser's completion.
juce::File fileNamed (const juce::FileChooser& chooser);

// The rule itself: a typed name that starts with "~" and holds no path separator is a name in the
// folder shown (through FileHelpers::childFile). Any other result stands, a typed path among them:
// "~/cap.wav" is cap.wav in the home folder, as the box itself reads it, since a path typed into a
// file chooser is the user's own choice of a place.
juce::File inShownFolder (const juce::File& result, const juce::File& shownFolder, const juce::String& typedName);
} // namespace Corvane::ChooserResult
