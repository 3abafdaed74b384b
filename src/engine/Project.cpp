#include "engine/Project.h"

#include "engine/FileHelpers.h"
#include "engine/TakeFileCheck.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace Corvane
{
namespace
{
constexpr int numTracks = 8;
constexpr int numSlots = 3;

const char* const projectFileName = "project.json";
const char* const tempFileName = "project.json.tmp";

// A project file is a few kilobytes; anything far larger is not one, and parsing it would take
// many times its size in memory.
constexpr juce::int64 maxProjectFileSize = 1 << 20;

// The format nests four levels (the root, the track list, a track, its take list); a little room
// is left for later versions. The framework's parser recurses once per level, so a file nested
// thousands deep would exhaust the stack.
constexpr int maxNestingDepth = 8;

// Number literals the framework's parser can hold: it gathers the digits before a point or an
// exponent in a 64-bit integer, and an exponent's digits in an int.
constexpr int maxIntegerDigits = 18;
constexpr int maxFractionDigits = 40;
constexpr int maxExponentDigits = 3;

// The ranges of the console's controls. Values from a file are brought into them before any
// filter, gain or pitch sees them, whatever the file says.
constexpr double maxFaderGain = 3.9810717055349722;  // +12 dB, the top of a fader
constexpr double minTrimGain = 0.25118864315095796;  // -12 dB, the bottom of the trim knob
constexpr int maxInputChannel = 31;                  // the device setup offers up to 32 inputs

// Master and click settings that a new project's file starts with.
struct MasterSettings
{
    float gain = 1.0f;
    float trim = 1.0f;
    float clickBpm = 120.0f;
    float clickVolume = 0.4f;
    float clickAccentPitch = 1260.0f;
    float clickBeatPitch = 840.0f;
};

// The saved part of one track, as written to or read from its object in the project file.
// The defaults are those of a freshly reset track.
struct TrackSettings
{
    juce::String name;
    float gain = 1.0f;
    float pan = 0.0f;
    bool muted = false;
    bool armSafe = false;
    bool soloed = false;
    int inputCh = 0;
    float hpfCutoff = 0.0f;
    float compAmount = 0.0f;
    float tapeDrive = 0.0f;
    float eqLow = 0.0f;
    float eqMid = 0.0f;
    float eqMidFreq = 2500.0f;
    float eqHigh = 0.0f;
    float harmColor = 0.0f;
    int activeTake = -1;
    int latencyOffset = 0;
    bool isEchoSend = false;
    float echoSendLevel = 0.0f;
    float echoPan = 0.0f;
    float echoVol = 0.7f;
    float echoRate = 0.3f;
    float echoFeedback = 0.4f;
    float echoTreble = 0.5f;
    int echoHeadSelect = 0;
    float echoBass = 0.5f;
    float reverbPan = 0.0f;
    float reverbVol = 0.0f;
    std::array<juce::File, numSlots> takeFiles; // an empty File is an empty slot
};

//==============================================================================
// Writing

// A float written with the fewest digits that read back as the same float (0.4 rather than the
// 0.400000005960464 that the framework's writer makes of the float's double value). The JSON
// writer asks an object to write itself, so the number travels as one.
class FloatLiteral final : public juce::DynamicObject
{
public:
    explicit FloatLiteral (float value) : text (shortestText (value)) {}

    void writeAsJSON (juce::OutputStream& out, const juce::JSON::FormatOptions&) override { out << text; }

private:
    // The reader parses a double and narrows it to float, so a candidate is checked that way.
    static bool readsBackAs (const char* first, const char* last, float value)
    {
        double d = 0.0;
        const auto [end, error] = std::from_chars (first, last, d);
        return error == std::errc() && end == last && (float) d == value;
    }

    static juce::String shortestText (float value)
    {
        if (! std::isfinite (value))
            return "null";

        char buffer[64];
        if (const auto r = std::to_chars (buffer, buffer + sizeof (buffer), value);
            r.ec == std::errc() && readsBackAs (buffer, r.ptr, value))
            return juce::String (buffer, (size_t) (r.ptr - buffer));

        // The exact double of the float always reads back as it.
        const auto r = std::to_chars (buffer, buffer + sizeof (buffer), (double) value);
        return juce::String (buffer, (size_t) (r.ptr - buffer));
    }

    juce::String text;
};

juce::var number (float value)
{
    return juce::var (new FloatLiteral (value));
}

TrackSettings captureSettings (const Track& t)
{
    TrackSettings s;
    s.name = t.name;
    s.gain = t.gain.load();
    s.pan = t.pan.load();
    s.muted = t.muted.load();
    s.armSafe = t.armSafe.load();
    s.soloed = t.soloed.load();
    s.inputCh = t.inputCh.load();
    s.hpfCutoff = t.hpfCutoff.load();
    s.compAmount = t.compAmount.load();
    s.tapeDrive = t.tapeDrive.load();
    s.eqLow = t.eqLow.load();
    s.eqMid = t.eqMid.load();
    s.eqMidFreq = t.eqMidFreq.load();
    s.eqHigh = t.eqHigh.load();
    s.harmColor = t.harmColor.load();
    s.activeTake = t.activeTake.load();
    s.latencyOffset = t.latencyOffset.load();
    s.isEchoSend = t.isEchoSend.load();
    s.echoSendLevel = t.echoSendLevel.load();
    s.echoPan = t.echoPan.load();
    s.echoVol = t.echoVol.load();
    s.echoRate = t.echoRate.load();
    s.echoFeedback = t.echoFeedback.load();
    s.echoTreble = t.echoTreble.load();
    s.echoHeadSelect = t.echoHeadSelect.load();
    s.echoBass = t.echoBass.load();
    s.reverbPan = t.reverbPan.load();
    s.reverbVol = t.reverbVol.load();

    for (size_t k = 0; k < (size_t) numSlots; ++k)
        if (const auto& take = t.takes[k]; take != nullptr && take->file.existsAsFile())
            s.takeFiles[k] = take->file;

    return s;
}

juce::var toJson (const TrackSettings& s, const juce::File& projectDir)
{
    juce::DynamicObject::Ptr o = new juce::DynamicObject();
    o->setProperty ("name", s.name);
    o->setProperty ("gain", number (s.gain));
    o->setProperty ("pan", number (s.pan));
    o->setProperty ("muted", s.muted);
    o->setProperty ("armSafe", s.armSafe);
    o->setProperty ("soloed", s.soloed);
    o->setProperty ("inputCh", s.inputCh);
    o->setProperty ("hpfCutoff", number (s.hpfCutoff));
    o->setProperty ("compAmount", number (s.compAmount));
    o->setProperty ("tapeDrive", number (s.tapeDrive));
    o->setProperty ("eqLow", number (s.eqLow));
    o->setProperty ("eqMid", number (s.eqMid));
    o->setProperty ("eqMidFreq", number (s.eqMidFreq));
    o->setProperty ("eqHigh", number (s.eqHigh));
    o->setProperty ("harmColor", number (s.harmColor));
    o->setProperty ("activeTake", s.activeTake);
    o->setProperty ("latencyOffset", s.latencyOffset);
    o->setProperty ("isEchoSend", s.isEchoSend);
    o->setProperty ("echoSendLevel", number (s.echoSendLevel));
    o->setProperty ("echoPan", number (s.echoPan));
    o->setProperty ("echoVol", number (s.echoVol));
    o->setProperty ("echoRate", number (s.echoRate));
    o->setProperty ("echoFeedback", number (s.echoFeedback));
    o->setProperty ("echoTreble", number (s.echoTreble));
    o->setProperty ("echoHeadSelect", s.echoHeadSelect);
    o->setProperty ("echoBass", number (s.echoBass));
    o->setProperty ("reverbPan", number (s.reverbPan));
    o->setProperty ("reverbVol", number (s.reverbVol));

    juce::Array<juce::var> takes;
    for (const auto& f : s.takeFiles)
        takes.add (f == juce::File() ? juce::var() : juce::var (f.getRelativePathFrom (projectDir)));
    o->setProperty ("takes", takes);

    return juce::var (o.get());
}

// Writes the whole file to "project.json.tmp" and then renames it onto "project.json", so that
// "project.json" is never seen half-written and is left as it was when anything fails.
bool writeProjectFile (const juce::File& dir, const juce::String& name, const MasterSettings& m,
                       const std::array<TrackSettings, numTracks>& tracks, juce::String* problem = nullptr)
{
    juce::DynamicObject::Ptr root = new juce::DynamicObject();
    root->setProperty ("version", 1);
    root->setProperty ("projectName", name);
    root->setProperty ("masterGain", number (m.gain));
    root->setProperty ("masterTrim", number (m.trim));
    root->setProperty ("clickBpm", number (m.clickBpm));
    root->setProperty ("clickVolume", number (m.clickVolume));
    root->setProperty ("clickAccentPitch", number (m.clickAccentPitch));
    root->setProperty ("clickBeatPitch", number (m.clickBeatPitch));

    juce::Array<juce::var> trackArray;
    for (const auto& t : tracks)
        trackArray.add (toJson (t, dir));
    root->setProperty ("tracks", trackArray);

    const auto text = juce::JSON::toString (juce::var (root.get()),
                                            juce::JSON::FormatOptions{}
                                                .withSpacing (juce::JSON::Spacing::singleLine)
                                                .withMaxDecimalPlaces (15));

    // Every write, the flush and the sync are checked before the rename: a full disk fails the
    // save and leaves the previous file whole.
    const auto utf8 = text.toUTF8();
    return FileHelpers::replaceFileContent (dir.getChildFile (projectFileName), dir.getChildFile (tempFileName),
                                            utf8.getAddress(), text.getNumBytesAsUTF8(), problem);
}

//==============================================================================
// Reading

bool isMissing (const juce::var& v)
{
    return v.isVoid() || v.isUndefined();
}

// The number a value stands for. A numeric string counts as its number, and the framework reads it
// with the same code as a number literal in the text: one that the text's check would refuse
// there (an exponent too long for an int, say) counts as no number at all.
double numberOf (const juce::var& v)
{
    if (v.isString())
        if (const auto s = v.toString(); Project::checkFileText (s.toRawUTF8(), s.getNumBytesAsUTF8()).failed())
            return 0.0;
    return static_cast<double> (v);
}

// The file's number for the key in [lo, hi]; missing or not a number at all gives the fallback.
// Clamping happens in double precision, so a huge value never overflows a float or an int.
double readNumber (const juce::var& object, const char* key, double fallback, double lo, double hi)
{
    const auto& v = object[key];
    auto d = isMissing (v) ? fallback : numberOf (v);
    if (std::isnan (d))
        d = fallback;
    return juce::jlimit (lo, hi, d);
}

float readFloat (const juce::var& object, const char* key, double fallback, double lo, double hi)
{
    return (float) readNumber (object, key, fallback, lo, hi);
}

int readInt (const juce::var& object, const char* key, int fallback, int lo, int hi)
{
    return (int) std::trunc (readNumber (object, key, fallback, lo, hi));
}

bool readBool (const juce::var& object, const char* key)
{
    const auto& v = object[key];
    return isMissing (v) ? false : static_cast<bool> (v);
}

// A master or click value: 0 or below, missing or not a number gives the default.
float readPositive (const juce::var& object, const char* key, double fallback, double lo, double hi)
{
    const auto& v = object[key];
    auto d = isMissing (v) ? 0.0 : numberOf (v);
    if (! (d > 0.0))
        d = fallback;
    return (float) juce::jlimit (lo, hi, d);
}

MasterSettings readMasterSettings (const juce::var& root)
{
    MasterSettings m;
    m.gain = readPositive (root, "masterGain", 1.0, 0.0, maxFaderGain);
    m.trim = readPositive (root, "masterTrim", 1.0, minTrimGain, maxFaderGain);
    m.clickBpm = readPositive (root, "clickBpm", 120.0, 20.0, 300.0);
    m.clickVolume = readPositive (root, "clickVolume", 0.4, 0.0, 1.0);
    m.clickAccentPitch = readPositive (root, "clickAccentPitch", 1260.0, 630.0, 2520.0);
    m.clickBeatPitch = readPositive (root, "clickBeatPitch", 840.0, 420.0, 1680.0);
    return m;
}

TrackSettings readTrackSettings (const juce::var& o, const juce::File& projectDir)
{
    TrackSettings s;
    s.name = isMissing (o["name"]) ? juce::String() : o["name"].toString();
    s.gain = readFloat (o, "gain", 0.0, 0.0, maxFaderGain);
    s.pan = readFloat (o, "pan", 0.0, -1.0, 1.0);
    s.muted = readBool (o, "muted");
    s.armSafe = readBool (o, "armSafe");
    s.soloed = readBool (o, "soloed");
    s.inputCh = readInt (o, "inputCh", 0, 0, maxInputChannel);
    s.hpfCutoff = readFloat (o, "hpfCutoff", 0.0, 0.0, 500.0);
    s.compAmount = readFloat (o, "compAmount", 0.0, 0.0, 1.0);
    s.tapeDrive = readFloat (o, "tapeDrive", 0.0, 0.0, 1.0);
    s.eqLow = readFloat (o, "eqLow", 0.0, -12.0, 12.0);
    s.eqMid = readFloat (o, "eqMid", 0.0, -12.0, 12.0);
    s.eqMidFreq = readFloat (o, "eqMidFreq", 2500.0, 200.0, 8000.0);
    s.eqHigh = readFloat (o, "eqHigh", 0.0, -12.0, 12.0);
    s.harmColor = readFloat (o, "harmColor", 0.0, 0.0, 1.0);
    // The offset is the input latency the take was recorded with. One beyond any input latency
    // would place every later recording that far from where it was played: taken as missing.
    s.latencyOffset = readInt (o, "latencyOffset", 0, 0, std::numeric_limits<int>::max());
    if (s.latencyOffset > Track::maxLatencyOffset)
        s.latencyOffset = 0;
    s.isEchoSend = readBool (o, "isEchoSend");
    s.echoSendLevel = readFloat (o, "echoSendLevel", 0.0, 0.0, 1.0);
    s.echoPan = readFloat (o, "echoPan", 0.0, -1.0, 1.0);
    s.echoVol = readFloat (o, "echoVol", 0.7, 0.0, 1.0);
    s.echoRate = readFloat (o, "echoRate", 0.3, 0.0, 1.0);
    s.echoFeedback = readFloat (o, "echoFeedback", 0.4, 0.0, 1.0);
    s.echoTreble = readFloat (o, "echoTreble", 0.5, 0.0, 1.0);
    s.echoHeadSelect = readInt (o, "echoHeadSelect", 0, 0, 6);
    s.echoBass = readFloat (o, "echoBass", 0.5, 0.0, 1.0);
    s.reverbPan = readFloat (o, "reverbPan", 0.0, -1.0, 1.0);
    s.reverbVol = readFloat (o, "reverbVol", 0.3, 0.0, 1.0);

    // Paths are relative to the project folder, or absolute. Reading a take from anywhere is
    // fine; what may be deleted is decided separately (Track::ownedFolder).
    if (const auto* paths = o["takes"].getArray())
    {
        for (int k = 0; k < juce::jmin (paths->size(), numSlots); ++k)
        {
            const auto& entry = paths->getReference (k);
            if (isMissing (entry))
                continue;

            const auto text = entry.toString();
            if (text.isEmpty())
                continue;

            // Only a regular file can be a take: opening a FIFO or a device would block. The
            // saved paths are relative to the folder or start at the root, so a leading "~" is
            // the start of a name in the folder (a take "~mix.wav" beside "project.json"), never
            // a home folder.
            const auto file = projectDir.getChildFile (text.startsWithChar ('~') ? "./" + text : text);
            if (TakeFileCheck::isRegularFile (file))
                s.takeFiles[(size_t) k] = file;
        }
    }

    // A missing "activeTake" means slot 0; an index that is out of range or names an empty slot
    // means no active take.
    const auto& active = o["activeTake"];
    const auto wanted = isMissing (active) ? 0.0 : numberOf (active);
    s.activeTake = -1;
    if (wanted > -1.0 && wanted < (double) numSlots)
        if (const auto k = (int) wanted; s.takeFiles[(size_t) k] != juce::File())
            s.activeTake = k;

    return s;
}

// Resets the track and gives it the settings. Each filter's change flag is stored after its
// values, so the audio thread rebuilds the filters from the new ones.
void applySettings (Track& t, const TrackSettings& s, juce::AudioThumbnailCache& thumbnailCache,
                    juce::AudioFormatManager& formatManager)
{
    t.reset();

    t.name = s.name;
    t.gain = s.gain;
    t.pan = s.pan;
    t.muted = s.muted;
    t.armSafe = s.armSafe;
    t.soloed = s.soloed;
    t.inputCh = s.inputCh;
    t.hpfCutoff = s.hpfCutoff;
    t.hpfDirty = true;
    t.compAmount = s.compAmount;
    t.tapeDrive = s.tapeDrive;
    t.eqLow = s.eqLow;
    t.eqMid = s.eqMid;
    t.eqMidFreq = s.eqMidFreq;
    t.eqHigh = s.eqHigh;
    t.harmColor = s.harmColor;
    t.eqDirty = true;
    t.latencyOffset = s.latencyOffset;
    t.isEchoSend = s.isEchoSend;
    t.echoSendLevel = s.echoSendLevel;
    t.echoPan = s.echoPan;
    t.echoVol = s.echoVol;
    t.echoRate = s.echoRate;
    t.echoFeedback = s.echoFeedback;
    t.echoTreble = s.echoTreble;
    t.echoHeadSelect = s.echoHeadSelect;
    t.echoBass = s.echoBass;
    t.reverbPan = s.reverbPan;
    t.reverbVol = s.reverbVol;

    for (size_t k = 0; k < (size_t) numSlots; ++k)
        if (s.takeFiles[k] != juce::File())
            t.takes[k] = std::make_unique<Take> (s.takeFiles[k], thumbnailCache, formatManager);

    t.activeTake = s.activeTake;
}

// Only one track can be the echo return: the first flagged one in index order keeps its flag.
void keepFirstEchoSend (Project::Tracks& tracks)
{
    bool found = false;
    for (auto& t : tracks)
    {
        if (t == nullptr || ! t->isEchoSend.load())
            continue;
        if (found)
            t->isEchoSend = false;
        found = true;
    }
}

// Strict UTF-8: every sequence whole, no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8 (const juce::uint8* p, size_t size) noexcept
{
    for (size_t i = 0; i < size;)
    {
        const auto lead = p[i++];
        if (lead < 0x80)
            continue;

        int more = 0;
        juce::uint32 value = 0, lowest = 0;
        if ((lead & 0xe0) == 0xc0) { more = 1; value = lead & 0x1fu; lowest = 0x80; }
        else if ((lead & 0xf0) == 0xe0) { more = 2; value = lead & 0x0fu; lowest = 0x800; }
        else if ((lead & 0xf8) == 0xf0) { more = 3; value = lead & 0x07u; lowest = 0x10000; }
        else return false;

        for (; more > 0; --more, ++i)
        {
            if (i >= size || (p[i] & 0xc0) != 0x80)
                return false;
            value = (value << 6) | (p[i] & 0x3fu);
        }

        if (value < lowest || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
            return false;
    }
    return true;
}
} // namespace

// The walk goes over the raw bytes, never past the last one: everything it looks for (quotes, the
// backslash, brackets, digits, signs) is ASCII, and in valid UTF-8 an ASCII byte is always that
// character and never part of a longer sequence, so the walk sees the strings, brackets and numbers
// that the parser will see. Broken UTF-8 is refused after the walk: the parser would decode it into
// characters that the bytes don't hold (a quote or a backslash among them) and so see other strings
// than the walk did.
juce::Result Project::checkFileText (const void* data, size_t numBytes)
{
    const auto* text = static_cast<const char*> (data);
    const auto digitAt = [text, numBytes] (size_t i) { return i < numBytes && text[i] >= '0' && text[i] <= '9'; };
    const auto byteAt = [text, numBytes] (size_t i) { return i < numBytes ? text[i] : '\0'; };

    int depth = 0;
    char quote = 0;

    for (size_t i = 0; i < numBytes;)
    {
        const char c = text[i++];

        if (quote != 0)
        {
            if (c == '\\')
                ++i; // the escaped byte; a sequence it starts goes on in bytes that are no ASCII
            else if (c == quote)
                quote = 0;
            continue;
        }

        if (c == '"' || c == '\'')
        {
            quote = c;
        }
        else if (c == '[' || c == '{')
        {
            if (++depth > maxNestingDepth)
                return juce::Result::fail ("the file nests deeper than a project file does");
        }
        else if (c == ']' || c == '}')
        {
            depth = juce::jmax (0, depth - 1);
        }
        else if (c == '-' || (c >= '0' && c <= '9'))
        {
            if (c == '-' && ! digitAt (i))
                return juce::Result::fail ("a minus sign is not followed by a number");

            const auto countDigits = [&i, &digitAt, text] (bool skipLeadingZeros)
            {
                int n = 0;
                bool leading = skipLeadingZeros;
                for (; digitAt (i); ++i)
                {
                    leading = leading && text[i] == '0';
                    n += leading ? 0 : 1;
                }
                return n;
            };

            const int integerDigits = (c == '-' ? 0 : 1) + countDigits (false);
            int fractionDigits = 0, exponentDigits = 0;
            if (byteAt (i) == '.')
            {
                ++i;
                fractionDigits = countDigits (false);
            }
            if (byteAt (i) == 'e' || byteAt (i) == 'E')
            {
                ++i;
                if (byteAt (i) == '+' || byteAt (i) == '-')
                    ++i;
                exponentDigits = countDigits (true);
            }

            if (integerDigits > maxIntegerDigits || fractionDigits > maxFractionDigits
                || exponentDigits > maxExponentDigits)
                return juce::Result::fail ("a number has more digits than a project file holds");
        }
    }

    if (! isValidUtf8 (static_cast<const juce::uint8*> (data), numBytes))
        return juce::Result::fail ("the file is not valid UTF-8 text");

    // The parser would end the text there; JSON text never holds one.
    if (numBytes > 0 && std::memchr (text, 0, numBytes) != nullptr)
        return juce::Result::fail ("the file holds a zero byte");

    return juce::Result::ok();
}

//==============================================================================
juce::File Project::takesDir (int trackIndex) const
{
    if (projectDir == juce::File())
        return {};
    return projectDir.getChildFile ("takes").getChildFile ("track" + juce::String (trackIndex));
}

juce::File Project::newTakeFile (int trackIndex, const juce::Array<juce::File>& avoid) const
{
    const auto folder = takesDir (trackIndex);
    if (folder == juce::File())
        return {};

    FileHelpers::ensureDirectoryExists (folder);
    return FileHelpers::newTakeFile (folder, "take", avoid);
}

bool Project::create (const juce::String& name, Tracks& tracks, juce::AudioThumbnailCache&,
                      juce::AudioFormatManager&, juce::String* problem)
{
    const auto refuse = [problem] (const juce::String& why) {
        if (problem != nullptr)
            *problem = why;
        return false;
    };
    const auto quoted = [] (const juce::File& f) { return f.getFullPathName().quoted(); };

    // The name becomes one folder inside the data folder and nothing else.
    const auto data = juce::File::getSpecialLocation (juce::File::userDocumentsDirectory)
                          .getChildFile (FileHelpers::dataFolderName());
    const auto dir = name.containsChar ('\\') ? juce::File() : FileHelpers::childFile (data, name);
    if (dir == juce::File())
        return refuse (name.quoted() + " is not a plain folder name");

    // What stands in the way is said in the user's terms where it is plain, else in the system's.
    if (data.existsAsFile())
        return refuse (quoted (data) + " is a file, not a folder");
    if (dir.existsAsFile())
        return refuse (quoted (dir) + " is a file, not a folder");
    if (! dir.isDirectory())
        if (const auto made = dir.createDirectory(); made.failed() || ! dir.isDirectory())
            return refuse ("the folder " + quoted (dir) + " could not be made"
                           + (made.failed() ? ": " + made.getErrorMessage() : juce::String()));

    for (int i = 0; i < numTracks; ++i)
        FileHelpers::ensureDirectoryExists (dir.getChildFile ("takes").getChildFile ("track" + juce::String (i)));

    // The fresh file holds reset tracks; a reset keeps each track's input channel.
    std::array<TrackSettings, numTracks> fresh;
    for (size_t i = 0; i < (size_t) numTracks; ++i)
        if (tracks[i] != nullptr)
            fresh[i].inputCh = tracks[i]->inputCh.load();

    // Switch only once the new file is on disk, so that a failure keeps the open project whole.
    if (! writeProjectFile (dir, name, MasterSettings{}, fresh, problem))
        return false;

    projectName = name;
    projectDir = dir;

    for (auto& t : tracks)
    {
        if (t == nullptr)
            continue;
        t->reset();
        t->ownedFolder = projectDir;
    }

    return true;
}

bool Project::save (const Tracks& tracks, float masterGain, float masterTrim, float clickBpm, float clickVolume,
                    float clickAccentPitch, float clickBeatPitch) const
{
    if (projectDir == juce::File())
        return false;

    MasterSettings m;
    m.gain = masterGain;
    m.trim = masterTrim;
    m.clickBpm = clickBpm;
    m.clickVolume = clickVolume;
    m.clickAccentPitch = clickAccentPitch;
    m.clickBeatPitch = clickBeatPitch;

    std::array<TrackSettings, numTracks> settings;
    for (size_t i = 0; i < (size_t) numTracks; ++i)
        if (tracks[i] != nullptr)
            settings[i] = captureSettings (*tracks[i]);

    return writeProjectFile (projectDir, projectName, m, settings);
}

bool Project::load (const juce::File& projectFile, Tracks& tracks, juce::AudioThumbnailCache& thumbnailCache,
                    juce::AudioFormatManager& formatManager, float& masterGain, float& masterTrim, float& clickBpm,
                    float& clickVolume, float& clickAccentPitch, float& clickBeatPitch, juce::String* problem)
{
    const auto refuse = [problem] (const juce::String& why) {
        if (problem != nullptr)
            *problem = why;
        return false;
    };

    // Only a regular file of a plausible size is read: a FIFO would block, and a huge file is not a
    // project file.
    if (! TakeFileCheck::isRegularFile (projectFile))
        return refuse (projectFile.exists() ? "it is not a regular file" : "it does not exist");
    if (projectFile.getSize() > maxProjectFileSize)
        return refuse ("it is larger than a project file can be");

    juce::FileInputStream in (projectFile);
    if (in.failedToOpen())
        return refuse ("it can't be read: " + in.getStatus().getErrorMessage());
    juce::MemoryBlock bytes;
    in.readIntoMemoryBlock (bytes, maxProjectFileSize + 1);
    if (bytes.getSize() > (size_t) maxProjectFileSize)
        return refuse ("it is larger than a project file can be");

    // A byte-order mark that an editor put in front is no part of the text.
    const auto* start = static_cast<const char*> (bytes.getData());
    auto size = bytes.getSize();
    if (size >= 3 && juce::CharPointer_UTF8::isByteOrderMark (start))
    {
        start += 3;
        size -= 3;
    }

    // The parser gets exactly the bytes that were checked.
    const auto textCheck = checkFileText (start, size);
    if (textCheck.failed())
        return refuse ("it is not a project file (" + textCheck.getErrorMessage() + ")");
    juce::var root;
    if (juce::JSON::parse (juce::String::fromUTF8 (start, (int) size), root).failed())
        return refuse ("it is not a project file (not valid JSON)");

    // Everything is read and checked before anything changes: a refused file leaves the open
    // project, its tracks and the engine's values as they were (an automatic save must not then
    // write the old tracks into the folder of the file that was refused).
    if (root.getDynamicObject() == nullptr)
        return refuse ("it is not a project file (no settings)");

    const auto* trackArray = root["tracks"].getArray();
    if (trackArray == nullptr)
        return refuse ("it is not a project file (no tracks)");

    const auto dir = projectFile.getParentDirectory();

    auto name = isMissing (root["projectName"]) ? juce::String() : root["projectName"].toString();
    if (const auto folderName = dir.getFileName(); folderName.isNotEmpty() && folderName != name)
        name = folderName;

    const auto master = readMasterSettings (root);

    // Tracks beyond the array's length keep their state.
    const auto count = juce::jmin (trackArray->size(), numTracks);
    std::array<TrackSettings, numTracks> settings;
    for (int i = 0; i < count; ++i)
        settings[(size_t) i] = readTrackSettings (trackArray->getReference (i), dir);

    projectDir = dir;
    projectName = name;

    masterGain = master.gain;
    masterTrim = master.trim;
    clickBpm = master.clickBpm;
    clickVolume = master.clickVolume;
    clickAccentPitch = master.clickAccentPitch;
    clickBeatPitch = master.clickBeatPitch;

    for (int i = 0; i < numTracks; ++i)
    {
        auto& t = tracks[(size_t) i];
        if (t == nullptr)
            continue;
        if (i < count)
            applySettings (*t, settings[(size_t) i], thumbnailCache, formatManager);
        t->ownedFolder = projectDir;
    }

    keepFirstEchoSend (tracks);
    return true;
}

bool Project::isInsideProject (const juce::File& file) const
{
    return FileHelpers::isInsideFolder (file, projectDir);
}
} // namespace Corvane
