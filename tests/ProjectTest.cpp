/*
 * Tests the project file layer on a temporary home. create makes a project folder with per-track
 * take folders and a one-line project.json; save rewrites that file through a temporary file; load
 * reads a project.json back into eight Track objects and six master values passed by reference.
 * The fixture owns the thumbnail cache, format manager, tracks and Project, and wraps load and
 * save so each test deals in one Master struct. Most tests write crafted JSON under an "elsewhere"
 * folder, load it, and compare the tracks, the Master fields and the Project's name and folder
 * with the expected result. Many also check which state must stay as it was when a load, save or
 * create is refused.
 */
#include "TestKit.h"

#include "engine/FileHelpers.h"
#include "engine/Project.h"

#include <cmath>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#if JUCE_LINUX || JUCE_BSD
 #include <sys/resource.h>
 #include <sys/stat.h>
#endif

namespace
{
using Corvane::Project;
using Corvane::Track;

// The six master and click values that load fills, started from recognisable values.
struct Master
{
    // Each start value differs from what create writes and what load falls back to (1, 1, 120,
    // 0.4, 1260, 840), so a test can tell whether load wrote a field; RefusedFilesChangeNothing
    // compares against a fresh Master to prove a refused load left all six alone.
    float gain = 0.9f, trim = 0.8f, bpm = 99.0f, volume = 0.3f, accent = 700.0f, beat = 500.0f;
};

// Gives every test a fresh Project with no folder, and eight fresh tracks inside the temporary
// home that TempHomeTest provides.
class ProjectTest : public TestKit::TempHomeTest
{
protected:
    void SetUp() override
    {
        TempHomeTest::SetUp();
        // Registered before the tracks are built, since each Track is handed this manager and the
        // takes the tests write are WAV files, which registerBasicFormats covers.
        formatManager.registerBasicFormats();
        for (int i = 0; i < 8; ++i)
            tracks[(size_t) i] = std::make_unique<Track> (i, thumbnailCache, formatManager);
    }

    void TearDown() override
    {
        // The tracks are released before the base class tears down the temporary home they may
        // have read takes from; the cache and manager they were built with stay alive until the
        // fixture itself goes.
        for (auto& t : tracks)
            t.reset();
        TempHomeTest::TearDown();
    }

    juce::File dataFolder() const
    {
        // Resolved on each call rather than stored, so it always reflects the documents location
        // in effect while the test runs; create puts a project called N in the child folder N of
        // this one.
        return juce::File::getSpecialLocation (juce::File::userDocumentsDirectory)
            .getChildFile (Corvane::FileHelpers::dataFolderName());
    }

    // A folder with the given "project.json" text, somewhere outside the data folder.
    juce::File writeProjectFile (const juce::String& folderName, const juce::String& text)
    {
        // Kept under home/elsewhere so a loaded project is never inside the data folder; the
        // folder's name becomes the loaded project's name (MissingOrNullKeysGetTheirDefaults).
        auto folder = home.getChildFile ("elsewhere").getChildFile (folderName);
        // EXPECT rather than ASSERT because a gtest ASSERT cannot be used in a function that
        // returns a value; on failure the caller goes on and fails its own checks.
        EXPECT_TRUE (folder.createDirectory().wasOk());
        auto file = folder.getChildFile ("project.json");
        EXPECT_TRUE (file.replaceWithText (text));
        return file;
    }

    bool load (const juce::File& file, Master& m)
    {
        // The six Master fields are passed by reference; the refusal tests show that load writes
        // them only when it succeeds.
        return project.load (file, tracks, thumbnailCache, formatManager, m.gain, m.trim, m.bpm, m.volume,
                             m.accent, m.beat);
    }

    bool save (const Master& m = {})
    {
        // Defaults to a fresh Master, whose values all differ from create's defaults, so a plain
        // save() still writes recognisable master values.
        return project.save (tracks, m.gain, m.trim, m.bpm, m.volume, m.accent, m.beat);
    }

    static juce::File writeTake (const juce::File& file)
    {
        // Crafted paths such as home/linked/victim3.wav name folders that do not exist yet, so the
        // parent is made first.
        EXPECT_TRUE (file.getParentDirectory().createDirectory().wasOk());
        EXPECT_TRUE (TestKit::writeWav (file, { TestKit::ramp (200) }));
        // Returning the same file lets a call chain straight into loadFileAsTake.
        return file;
    }

    static juce::var parse (const juce::File& file) { return juce::JSON::parse (file.loadFileAsString()); }

    static std::vector<std::string> keysOf (const juce::var& object)
    {
        std::vector<std::string> keys;
        // Keys come out in the order the parsed object holds them, which is the order they appear
        // in the text, so comparing with rootKeys or trackKeys also checks the order save writes
        // them in; a value that is not an object gives an empty list.
        if (auto* o = object.getDynamicObject())
            for (auto& p : o->getProperties())
                keys.push_back (p.name.toString().toStdString());
        return keys;
    }

    // Declared before tracks so that, members being destroyed in reverse order, the cache and
    // format manager outlive the Track objects built from them.
    juce::AudioThumbnailCache thumbnailCache { 8 };
    juce::AudioFormatManager formatManager;
    Project::Tracks tracks;
    // A default Project has no folder: save fails and takesDir and newTakeFile give an empty File
    // until create or load succeeds (FailedSaveKeepsThePreviousFile).
    Project project;
};

// Every key of a saved root object, in the order save writes them; compared with == against
// keysOf, so an added, dropped or reordered key fails.
const std::vector<std::string> rootKeys { "version", "projectName", "masterGain", "masterTrim", "clickBpm",
                                          "clickVolume", "clickAccentPitch", "clickBeatPitch", "tracks" };

// Every key of a saved track object, in write order; MissingOrNullKeysGetTheirDefaults also builds
// its all-null track from this list, so a new key is covered there too.
const std::vector<std::string> trackKeys {
    "name", "gain", "pan", "muted", "armSafe", "soloed", "inputCh", "hpfCutoff", "compAmount", "tapeDrive",
    "eqLow", "eqMid", "eqMidFreq", "eqHigh", "harmColor", "activeTake", "latencyOffset", "isEchoSend",
    "echoSendLevel", "echoPan", "echoVol", "echoRate", "echoFeedback", "echoTreble", "echoHeadSelect",
    "echoBass", "reverbPan", "reverbVol", "takes"
};

TEST_F (ProjectTest, CreateWritesAFreshOneLineFileAndResetsTheTracks)
{
    // Track 2's gain and name must be reset by create, while track 3's input channel must survive
    // it; both are checked at the end.
    tracks[2]->gain = 0.25f;
    tracks[2]->name = "OLD";
    tracks[3]->inputCh = 3;

    ASSERT_TRUE (project.create ("Alpha", tracks, thumbnailCache, formatManager));

    const auto dir = dataFolder().getChildFile ("Alpha");
    EXPECT_EQ (project.projectDir, dir);
    EXPECT_EQ (project.projectName, "Alpha");
    // create makes one take folder per track, takes/track0 to takes/track7.
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE (dir.getChildFile ("takes/track" + juce::String (i)).isDirectory()) << i;
    // The temporary file used while writing must be gone once create returns.
    EXPECT_FALSE (dir.getChildFile ("project.json.tmp").exists());

    // One line of UTF-8 without a byte-order mark or a final line break.
    juce::MemoryBlock bytes;
    ASSERT_TRUE (dir.getChildFile ("project.json").loadFileAsData (bytes));
    const auto raw = bytes.toString();
    // Checked first so that bytes[0] lies inside the data; a UTF-8 byte-order mark starts with
    // 0xef, so any other first byte means none was written.
    ASSERT_GT (bytes.getSize(), 3u);
    EXPECT_NE ((unsigned char) bytes[0], 0xef);
    EXPECT_EQ (raw.substring (0, 1), "{");
    EXPECT_FALSE (raw.containsChar ('\n'));
    EXPECT_FALSE (raw.containsChar ('\r'));

    const auto root = juce::JSON::parse (raw);
    EXPECT_EQ (keysOf (root), rootKeys);
    // The values below are the defaults create writes for the master and click settings.
    EXPECT_EQ ((int) root["version"], 1);
    EXPECT_EQ (root["projectName"].toString(), "Alpha");
    EXPECT_DOUBLE_EQ ((double) root["masterGain"], 1.0);
    EXPECT_DOUBLE_EQ ((double) root["masterTrim"], 1.0);
    EXPECT_DOUBLE_EQ ((double) root["clickBpm"], 120.0);
    // Compared after narrowing to float, so any text that reads back as 0.4f passes.
    EXPECT_FLOAT_EQ ((float) (double) root["clickVolume"], 0.4f);
    EXPECT_DOUBLE_EQ ((double) root["clickAccentPitch"], 1260.0);
    EXPECT_DOUBLE_EQ ((double) root["clickBeatPitch"], 840.0);

    const auto* trackArray = root["tracks"].getArray();
    ASSERT_NE (trackArray, nullptr);
    ASSERT_EQ (trackArray->size(), 8);
    for (int i = 0; i < 8; ++i)
    {
        const auto& t = trackArray->getReference (i);
        EXPECT_EQ (keysOf (t), trackKeys) << i;
        EXPECT_EQ (t["name"].toString(), "");
        EXPECT_DOUBLE_EQ ((double) t["gain"], 1.0);
        // Only inputCh keeps the value set before create: 3 on track 3, 0 on every other track.
        EXPECT_EQ ((int) t["inputCh"], i == 3 ? 3 : 0);
        EXPECT_DOUBLE_EQ ((double) t["eqMidFreq"], 2500.0);
        EXPECT_EQ ((int) t["activeTake"], -1);
        EXPECT_FLOAT_EQ ((float) (double) t["echoVol"], 0.7f);
        EXPECT_DOUBLE_EQ ((double) t["reverbVol"], 0.0);
        // Each track always has three take slots, written as JSON null when empty, which JUCE
        // parses as a void var.
        const auto* takes = t["takes"].getArray();
        ASSERT_NE (takes, nullptr);
        ASSERT_EQ (takes->size(), 3);
        for (auto& entry : *takes)
            EXPECT_TRUE (entry.isVoid());
    }

    // create reset the live Track objects as well, not only the file it wrote.
    EXPECT_EQ (tracks[2]->gain.load(), 1.0f);
    EXPECT_EQ (tracks[2]->name, "");
    EXPECT_EQ (tracks[3]->inputCh.load(), 3);
}

TEST_F (ProjectTest, CreateThatFailsKeepsTheOpenProject)
{
    ASSERT_TRUE (project.create ("Open", tracks, thumbnailCache, formatManager));
    tracks[0]->gain = 0.5f;

    // A plain file where the project folder should go, and names that aren't one folder.
    ASSERT_TRUE (dataFolder().getChildFile ("Blocked").replaceWithText ("x"));
    // "Blocked" fails because a plain file sits at that path; "", ".", ".." and the names with a
    // slash fail because they are not one folder name inside the data folder.
    for (auto* name : { "Blocked", "", ".", "..", "../Escape", "a/b" })
    {
        EXPECT_FALSE (project.create (name, tracks, thumbnailCache, formatManager)) << name;
        // After each refusal the open project's name and folder and the track values must be
        // unchanged: a failed create resets nothing.
        EXPECT_EQ (project.projectName, "Open");
        EXPECT_EQ (project.projectDir, dataFolder().getChildFile ("Open"));
        EXPECT_EQ (tracks[0]->gain.load(), 0.5f);
    }
    // "." must not have written a project.json straight into the data folder, and "../Escape" must
    // not have made a folder beside it.
    EXPECT_FALSE (dataFolder().getChildFile ("project.json").exists());
    EXPECT_FALSE (dataFolder().getSiblingFile ("Escape").exists());
}

TEST_F (ProjectTest, EverySavedFieldRoundTrips)
{
    ASSERT_TRUE (project.create ("Round", tracks, thumbnailCache, formatManager));

    // A take outside the project folder is kept as a path with ".." steps.
    const auto outside = writeTake (home.getChildFile ("outside.wav"));

    for (int i = 0; i < 8; ++i)
    {
        auto& t = *tracks[(size_t) i];
        const float f = (float) i;
        // The name holds quote marks and non-ASCII bytes, so both JSON escaping and UTF-8 text go
        // through save and load.
        t.name = "TRACK \"" + juce::String (i) + "\" " + juce::String (juce::CharPointer_UTF8 ("\xc3\xa9"));
        // Every field gets a different value on each track (f runs 0 to 7), so a value loaded into
        // the wrong track shows up; for track 3 this gives gain 1.0, pan -0.3 and inputCh 4.
        t.gain = 0.1f + 0.3f * f;
        t.pan = -0.9f + 0.2f * f;
        t.muted = i % 2 == 0;
        t.armSafe = i % 3 == 0;
        t.soloed = i % 2 == 1;
        t.inputCh = 7 - i;
        t.hpfCutoff = 20.0f + 50.0f * f;
        t.compAmount = 0.11f * f;
        t.tapeDrive = 0.05f + 0.1f * f;
        t.eqLow = -11.5f + 3.0f * f;
        t.eqMid = 9.5f - 2.5f * f;
        t.eqMidFreq = 250.0f + 900.0f * f;
        t.eqHigh = 0.3f * f - 1.0f;
        t.harmColor = 0.9f - 0.1f * f;
        t.latencyOffset = 100 * i + 7;
        // Only track 4 is an echo send, since load keeps only the first track that sets the flag
        // (OnlyTheFirstEchoSendFlagIsKept).
        t.isEchoSend = i == 4;
        t.echoSendLevel = 0.12f * f;
        t.echoPan = 0.25f * f - 1.0f;
        t.echoVol = 0.1f * f + 0.05f;
        t.echoRate = 0.9f - 0.1f * f;
        t.echoFeedback = 0.13f * f;
        t.echoTreble = 0.07f * f + 0.2f;
        // i % 7 stays within 0 to 6, the range load brings echoHeadSelect into (99 loads as 6).
        t.echoHeadSelect = i % 7;
        t.echoBass = 0.6f - 0.05f * f;
        t.reverbPan = 0.8f - 0.2f * f;
        t.reverbVol = 0.09f * f;
    }

    auto& t1 = *tracks[1];
    // newTakeFile (1) gives take_1.wav because create left takes/track1 empty; it fills slot 0,
    // the outside take fills slot 2, and slot 1 stays empty so the saved array has a gap.
    t1.loadFileAsTake (writeTake (project.newTakeFile (1)), 0);
    t1.loadFileAsTake (outside, 2);
    // Set after both loadFileAsTake calls so slot 2 is the active take that must come back.
    t1.activeTake = 2;
    tracks[6]->loadFileAsTake (writeTake (project.newTakeFile (6)), 1);

    // All six values lie inside the ranges load clamps to; 2520 is the accent maximum seen in
    // masterCases.
    const Master saved { 0.75f, 1.5f, 133.0f, 0.55f, 2520.0f, 1680.0f };
    ASSERT_TRUE (save (saved));
    EXPECT_FALSE (project.projectDir.getChildFile ("project.json.tmp").exists());

    const auto root = parse (project.projectDir.getChildFile ("project.json"));
    const auto& takes1 = root["tracks"][1]["takes"];
    // Takes inside the folder are stored relative to it with forward slashes, the empty slot as
    // null, and the outside take as a path that climbs out with "../".
    EXPECT_EQ (takes1[0].toString(), "takes/track1/take_1.wav");
    EXPECT_TRUE (takes1[1].isVoid());
    EXPECT_TRUE (takes1[2].toString().startsWith ("../"));

    // Keep a copy of what was saved, then load into fresh tracks.
    std::array<std::unique_ptr<Track>, 8> expected;
    // The saved tracks move into expected and tracks is left holding null pointers, refilled below
    // with fresh Track objects that hold only constructor defaults.
    std::swap (expected, tracks);
    for (int i = 0; i < 8; ++i)
        tracks[(size_t) i] = std::make_unique<Track> (i, thumbnailCache, formatManager);

    Master loaded;
    ASSERT_TRUE (load (project.projectDir.getChildFile ("project.json"), loaded));
    EXPECT_FLOAT_EQ (loaded.gain, saved.gain);
    EXPECT_FLOAT_EQ (loaded.trim, saved.trim);
    EXPECT_FLOAT_EQ (loaded.bpm, saved.bpm);
    EXPECT_FLOAT_EQ (loaded.volume, saved.volume);
    EXPECT_FLOAT_EQ (loaded.accent, saved.accent);
    EXPECT_FLOAT_EQ (loaded.beat, saved.beat);
    // The name comes back from the folder, which create named "Round".
    EXPECT_EQ (project.projectName, "Round");

    for (size_t i = 0; i < 8; ++i)
    {
        const auto& a = *expected[i];
        const auto& b = *tracks[i];
        SCOPED_TRACE (i);
        EXPECT_EQ (b.name, a.name);
        EXPECT_FLOAT_EQ (b.gain, a.gain);
        EXPECT_FLOAT_EQ (b.pan, a.pan);
        EXPECT_EQ (b.muted.load(), a.muted.load());
        EXPECT_EQ (b.armSafe.load(), a.armSafe.load());
        EXPECT_EQ (b.soloed.load(), a.soloed.load());
        EXPECT_EQ (b.inputCh.load(), a.inputCh.load());
        EXPECT_FLOAT_EQ (b.hpfCutoff, a.hpfCutoff);
        EXPECT_FLOAT_EQ (b.compAmount, a.compAmount);
        EXPECT_FLOAT_EQ (b.tapeDrive, a.tapeDrive);
        EXPECT_FLOAT_EQ (b.eqLow, a.eqLow);
        EXPECT_FLOAT_EQ (b.eqMid, a.eqMid);
        EXPECT_FLOAT_EQ (b.eqMidFreq, a.eqMidFreq);
        EXPECT_FLOAT_EQ (b.eqHigh, a.eqHigh);
        EXPECT_FLOAT_EQ (b.harmColor, a.harmColor);
        EXPECT_EQ (b.latencyOffset.load(), a.latencyOffset.load());
        EXPECT_EQ (b.isEchoSend.load(), a.isEchoSend.load());
        EXPECT_FLOAT_EQ (b.echoSendLevel, a.echoSendLevel);
        EXPECT_FLOAT_EQ (b.echoPan, a.echoPan);
        EXPECT_FLOAT_EQ (b.echoVol, a.echoVol);
        EXPECT_FLOAT_EQ (b.echoRate, a.echoRate);
        EXPECT_FLOAT_EQ (b.echoFeedback, a.echoFeedback);
        EXPECT_FLOAT_EQ (b.echoTreble, a.echoTreble);
        EXPECT_EQ (b.echoHeadSelect.load(), a.echoHeadSelect.load());
        EXPECT_FLOAT_EQ (b.echoBass, a.echoBass);
        EXPECT_FLOAT_EQ (b.reverbPan, a.reverbPan);
        EXPECT_FLOAT_EQ (b.reverbVol, a.reverbVol);
        EXPECT_EQ (b.activeTake.load(), a.activeTake.load());
        for (size_t k = 0; k < 3; ++k)
        {
            // ASSERT so that a take present on only one side ends the test before ->file is read
            // through a null pointer.
            ASSERT_EQ (b.takes[k] != nullptr, a.takes[k] != nullptr) << k;
            if (a.takes[k] != nullptr)
            {
                EXPECT_EQ (b.takes[k]->file, a.takes[k]->file) << k;
            }
        }
        // The filters are rebuilt from the loaded values.
        EXPECT_TRUE (b.hpfDirty.load());
        // Both dirty flags are raised by load, even on tracks whose filter values equal a new
        // track's.
        EXPECT_TRUE (b.eqDirty.load());
        // Each loaded track is given the loaded project's folder as its ownedFolder.
        EXPECT_EQ (b.ownedFolder, project.projectDir);
    }
}

TEST_F (ProjectTest, MissingOrNullKeysGetTheirDefaults)
{
    // The folder's name wins over the stored one; every other key is missing (first track) or
    // null (second track).
    juce::String nulls;
    // One "key":null pair per entry of trackKeys, comma-separated, forming the second track's
    // object.
    for (auto& key : trackKeys)
        nulls << (nulls.isEmpty() ? "" : ",") << "\"" << juce::String (key) << "\":null";
    // The root holds a stored projectName that the folder name overrides, a masterGain of 0, a
    // negative clickBpm and a string clickVolume; each of these, and every master key left out,
    // loads as the value create writes.
    const auto file = writeProjectFile ("Renamed", "{\"projectName\":\"Original\",\"masterGain\":0,"
                                                   "\"clickBpm\":-5,\"clickVolume\":\"loud\",\"tracks\":[{},{"
                                                   + nulls + "}]}");

    // Every track starts with values unlike the load defaults, so each expectation below proves
    // load wrote that field.
    for (auto& t : tracks)
    {
        t->gain = 0.5f;
        t->name = "SET";
        t->eqMidFreq = 900.0f;
        t->echoVol = 0.2f;
        t->reverbVol = 0.9f;
        t->inputCh = 4;
    }

    Master m;
    ASSERT_TRUE (load (file, m));
    EXPECT_EQ (project.projectName, "Renamed");
    EXPECT_EQ (project.projectDir, file.getParentDirectory());
    EXPECT_EQ (m.gain, 1.0f);
    EXPECT_EQ (m.trim, 1.0f);
    EXPECT_EQ (m.bpm, 120.0f);
    EXPECT_EQ (m.volume, 0.4f);
    EXPECT_EQ (m.accent, 1260.0f);
    EXPECT_EQ (m.beat, 840.0f);

    // Only tracks 0 and 1 appear in the file, one with every key missing and one with every key
    // null; both must give the same result.
    for (size_t i = 0; i < 2; ++i)
    {
        const auto& t = *tracks[i];
        SCOPED_TRACE (i);
        EXPECT_EQ (t.name, "");
        EXPECT_EQ (t.gain.load(), 0.0f); // a missing gain is silence, unlike a new track
        EXPECT_EQ (t.pan.load(), 0.0f);
        EXPECT_FALSE (t.muted.load());
        EXPECT_FALSE (t.armSafe.load());
        EXPECT_FALSE (t.soloed.load());
        EXPECT_EQ (t.inputCh.load(), 0);
        EXPECT_EQ (t.hpfCutoff.load(), 0.0f);
        EXPECT_EQ (t.compAmount.load(), 0.0f);
        EXPECT_EQ (t.tapeDrive.load(), 0.0f);
        EXPECT_EQ (t.eqLow.load(), 0.0f);
        EXPECT_EQ (t.eqMid.load(), 0.0f);
        // Unlike most numeric fields, which default to 0, eqMidFreq and the echo settings below
        // have non-zero defaults.
        EXPECT_EQ (t.eqMidFreq.load(), 2500.0f);
        EXPECT_EQ (t.eqHigh.load(), 0.0f);
        EXPECT_EQ (t.harmColor.load(), 0.0f);
        EXPECT_EQ (t.activeTake.load(), -1);
        EXPECT_EQ (t.latencyOffset.load(), 0);
        EXPECT_FALSE (t.isEchoSend.load());
        EXPECT_EQ (t.echoSendLevel.load(), 0.0f);
        EXPECT_EQ (t.echoPan.load(), 0.0f);
        EXPECT_EQ (t.echoVol.load(), 0.7f);
        EXPECT_EQ (t.echoRate.load(), 0.3f);
        EXPECT_EQ (t.echoFeedback.load(), 0.4f);
        EXPECT_EQ (t.echoTreble.load(), 0.5f);
        EXPECT_EQ (t.echoHeadSelect.load(), 0);
        EXPECT_EQ (t.echoBass.load(), 0.5f);
        EXPECT_EQ (t.reverbPan.load(), 0.0f);
        EXPECT_EQ (t.reverbVol.load(), 0.3f); // a new track has 0
        for (auto& take : t.takes)
            EXPECT_EQ (take, nullptr);
    }
}

TEST_F (ProjectTest, ShortTrackArrayLeavesTheOtherTracksAlone)
{
    ASSERT_TRUE (project.create ("Before", tracks, thumbnailCache, formatManager));
    for (int i = 0; i < 8; ++i)
    {
        tracks[(size_t) i]->gain = 0.25f;
        tracks[(size_t) i]->name = "KEEP";
        // Each track gets a take in slot 1 under its own take folder, which also becomes its
        // active take (activeTake 1 below).
        tracks[(size_t) i]->loadFileAsTake (writeTake (project.newTakeFile (i)), 1);
    }
    // Kept to show that after load track 5 holds the very same take object, not a reloaded copy.
    const auto* keptTake = tracks[5]->takes[1].get();

    const auto file = writeProjectFile ("Short", "{\"tracks\":[{\"gain\":1},{\"gain\":1},{\"gain\":1}]}");
    Master m;
    ASSERT_TRUE (load (file, m));

    for (size_t i = 0; i < 8; ++i)
    {
        // Tracks 0 to 2 are rebuilt from the file: gain 1, empty name, no takes, activeTake -1;
        // tracks 3 to 7 keep everything set above.
        const bool refilled = i < 3;
        EXPECT_EQ (tracks[i]->gain.load(), refilled ? 1.0f : 0.25f) << i;
        EXPECT_EQ (tracks[i]->name, refilled ? "" : "KEEP") << i;
        EXPECT_EQ (tracks[i]->takes[1] != nullptr, ! refilled) << i;
        EXPECT_EQ (tracks[i]->activeTake.load(), refilled ? -1 : 1) << i;
    }
    EXPECT_EQ (tracks[5]->takes[1].get(), keptTake);
}

TEST_F (ProjectTest, MissingTakeFileLoadsAsAnEmptySlot)
{
    ASSERT_TRUE (project.create ("Gone", tracks, thumbnailCache, formatManager));
    const auto kept = writeTake (project.newTakeFile (0));
    // The first writeTake created take_1.wav, so this second newTakeFile call returns take_2.wav.
    const auto gone = writeTake (project.newTakeFile (0));
    tracks[0]->loadFileAsTake (kept, 0);
    tracks[0]->loadFileAsTake (gone, 1); // now the active take
    ASSERT_TRUE (save());
    // The project was saved with slot 1 active; its file is removed before loading.
    ASSERT_TRUE (gone.deleteFile());

    Master m;
    ASSERT_TRUE (load (project.projectDir.getChildFile ("project.json"), m));
    // The missing file gives an empty slot, and the active take falls to -1 rather than moving to
    // the remaining slot 0.
    EXPECT_NE (tracks[0]->takes[0], nullptr);
    EXPECT_EQ (tracks[0]->takes[1], nullptr);
    EXPECT_EQ (tracks[0]->activeTake.load(), -1);

    // Saving again writes null for the lost slot, while slot 0 keeps its relative path.
    ASSERT_TRUE (save());
    const auto takes = parse (project.projectDir.getChildFile ("project.json"))["tracks"][0]["takes"];
    EXPECT_EQ (takes[0].toString(), "takes/track0/take_1.wav");
    EXPECT_TRUE (takes[1].isVoid());
}

// A leading "~" is part of a name: the project "~" lives in the data folder (not in the home
// folder), and a take "~mix.wav" beside its "project.json" is saved by its name and found again.
TEST_F (ProjectTest, NamesStartingWithATildeStayInTheProjectFolder)
{
    ASSERT_TRUE (project.create ("~", tracks, thumbnailCache, formatManager));
    // Built by joining strings, so "~" is only the last element of the path and not a leading "~"
    // of a path.
    const auto dir = juce::File (dataFolder().getFullPathName() + "/~");
    ASSERT_EQ (project.projectDir, dir);
    EXPECT_TRUE (dir.getChildFile ("project.json").existsAsFile());
    // Nothing landed in the home folder itself.
    EXPECT_FALSE (home.getChildFile ("project.json").exists());
    EXPECT_FALSE (home.getChildFile ("takes").exists());

    // The take path is built the same way, so "~mix.wav" is a plain name inside the project
    // folder.
    const auto mix = writeTake (juce::File (dir.getFullPathName() + "/~mix.wav"));
    tracks[4]->loadFileAsTake (mix, 1);
    ASSERT_TRUE (save());
    // Saved as the bare relative name, with no folder prefix.
    EXPECT_EQ (parse (dir.getChildFile ("project.json"))["tracks"][4]["takes"][1].toString(), "~mix.wav");

    // Clearing track 4 first means its take can only come back from the file.
    tracks[4]->reset();
    Master m;
    ASSERT_TRUE (load (dir.getChildFile ("project.json"), m));
    EXPECT_EQ (project.projectName, "~");
    ASSERT_NE (tracks[4]->takes[1], nullptr);
    EXPECT_EQ (tracks[4]->takes[1]->file, mix);
    EXPECT_EQ (tracks[4]->activeTake.load(), 1);
}

TEST_F (ProjectTest, TakesOutsideTheFolderAreReadButNeverDeleted)
{
    // Three take files lie outside home/elsewhere/Crafted, each named a different way in the
    // project file: a "../" step, an absolute path, and a path through a folder link inside the
    // project.
    const auto outsideRelative = writeTake (home.getChildFile ("elsewhere/victim.wav"));
    const auto outsideAbsolute = writeTake (home.getChildFile ("victim2.wav"));
    const auto folder = home.getChildFile ("elsewhere/Crafted");
    // The second track's only take lies inside the project folder.
    const auto inside = writeTake (folder.getChildFile ("takes/track0/take_1.wav"));

    // A folder link inside the project that leads out of it.
    const auto linkTarget = home.getChildFile ("linked");
    const auto throughLink = writeTake (linkTarget.getChildFile ("victim3.wav"));
    // Creates Crafted/link as a link to home/linked, so link/victim3.wav resolves outside the
    // project.
    ASSERT_TRUE (linkTarget.createSymbolicLink (folder.getChildFile ("link"), true));

    const auto file = writeProjectFile ("Crafted", "{\"tracks\":[{\"takes\":[\"../victim.wav\",\""
                                                       + outsideAbsolute.getFullPathName()
                                                       + "\",\"link/victim3.wav\"]},"
                                                         "{\"takes\":[\"takes/track0/take_1.wav\"]}]}");
    Master m;
    ASSERT_TRUE (load (file, m));
    auto& t = *tracks[0];
    // All three outside takes are read into track 0's slots.
    for (size_t k = 0; k < 3; ++k)
        ASSERT_NE (t.takes[k], nullptr) << k;
    EXPECT_EQ (t.takes[0]->file, outsideRelative);
    // The file has no activeTake key, yet slot 0 is active after this load.
    EXPECT_EQ (t.activeTake.load(), 0);

    // deleteTake empties every slot and leaves activeTake at -1, but none of the three outside
    // files is removed, not even the one whose path runs through a link inside the folder.
    for (int k = 0; k < 3; ++k)
        t.deleteTake (k);
    for (size_t k = 0; k < 3; ++k)
        EXPECT_EQ (t.takes[k], nullptr);
    EXPECT_EQ (t.activeTake.load(), -1);
    EXPECT_TRUE (outsideRelative.existsAsFile());
    EXPECT_TRUE (outsideAbsolute.existsAsFile());
    EXPECT_TRUE (throughLink.existsAsFile());

    // A take inside the folder is the project's own and goes.
    tracks[1]->deleteTake (0);
    EXPECT_FALSE (inside.exists());
}

TEST_F (ProjectTest, InsideProjectResolvesDotsAndLinks)
{
    const auto dir = home.getChildFile ("Proj");
    ASSERT_TRUE (dir.getChildFile ("takes").createDirectory().wasOk());
    ASSERT_TRUE (home.getChildFile ("out").createDirectory().wasOk());
    // "door" is a link inside the project folder that leads to home/out.
    ASSERT_TRUE (home.getChildFile ("out").createSymbolicLink (dir.getChildFile ("door"), true));
    // Set directly: isInsideProject needs only projectDir, not a created project.
    project.projectDir = dir;

    // Dots are resolved before deciding: takes/../project.json is inside, takes/../../x.wav is
    // not. The folder itself does not count as inside, and Proj2 shares the text "Proj" yet lies
    // outside.
    const struct
    {
        juce::String path;
        bool inside;
    } cases[] = {
        { dir.getFullPathName() + "/takes/track0/take_1.wav", true },
        { dir.getFullPathName() + "/takes/../project.json", true },
        { dir.getFullPathName() + "/takes/../../x.wav", false },
        { dir.getFullPathName() + "/door/x.wav", false },
        { dir.getFullPathName(), false },
        { home.getFullPathName() + "/Proj2/x.wav", false },
        { "/etc/passwd", false },
    };

    // createFileWithoutCheckingPath keeps the ".." steps as written, so isInsideProject itself
    // must resolve them.
    for (auto& c : cases)
        EXPECT_EQ (project.isInsideProject (juce::File::createFileWithoutCheckingPath (c.path)), c.inside)
            << c.path;

    // A default Project has an empty folder, so nothing counts as inside it.
    EXPECT_FALSE (Project().isInsideProject (dir.getChildFile ("x.wav")));
}

TEST_F (ProjectTest, RefusedFilesChangeNothing)
{
    ASSERT_TRUE (project.create ("Open", tracks, thumbnailCache, formatManager));
    const auto take = writeTake (project.newTakeFile (2));
    tracks[2]->loadFileAsTake (take, 0);
    tracks[2]->gain = 0.5f;
    tracks[2]->name = "MINE";
    tracks[4]->isEchoSend = true;
    // Kept to show that track 2 still holds the same take object after every refused load.
    const auto* takeObject = tracks[2]->takes[0].get();

    // An empty file is refused as well as each malformed text.
    const juce::String refused[] = {
        "{\"tracks\": [",            // not JSON
        "[{\"tracks\": []}]",        // not an object
        "\"tracks\"",                // not an object
        "{\"tracks\": {\"0\": {}}}", // tracks is an object
        "{\"tracks\": 5}",
        "{\"projectName\": \"X\"}",  // no tracks
        "",
    };

    int n = 0;
    for (auto& text : refused)
    {
        SCOPED_TRACE (text);
        // A new folder per text, so every file is a separate project that load could have opened.
        const auto file = writeProjectFile ("Bad" + juce::String (n++), text);

        Master m;
        EXPECT_FALSE (load (file, m));
        // A file that does not exist beside it is refused the same way.
        EXPECT_FALSE (load (file.getSiblingFile ("missing.json"), m));

        EXPECT_EQ (project.projectName, "Open");
        EXPECT_EQ (project.projectDir, dataFolder().getChildFile ("Open"));
        // m keeps its start values, so a refused load wrote none of the master fields.
        EXPECT_EQ (m.gain, Master{}.gain);
        EXPECT_EQ (m.bpm, Master{}.bpm);
        EXPECT_EQ (tracks[2]->gain.load(), 0.5f);
        EXPECT_EQ (tracks[2]->name, "MINE");
        EXPECT_EQ (tracks[2]->takes[0].get(), takeObject);
        EXPECT_TRUE (tracks[4]->isEchoSend.load());

        // The next save goes to the open project, not over the refused file.
        ASSERT_TRUE (save());
        EXPECT_EQ (file.loadFileAsString(), text);
    }
    // The final save holds the open project's own track name.
    EXPECT_EQ (parse (project.projectDir.getChildFile ("project.json"))["tracks"][2]["name"].toString(), "MINE");
}

TEST_F (ProjectTest, ValuesAreBroughtIntoTheControlRanges)
{
    using Getter = std::function<double (const Track&)>;
    // Each case sets one track key to the given JSON text and names the value load must produce.
    // Out-of-range numbers are clamped to the control's limits (pan 5 gives 1, eqMidFreq 10 gives
    // 200). A latencyOffset outside 0 to 384000 and an activeTake that is out of range fall back
    // to 0 and -1 instead.
    const struct
    {
        const char* key;
        const char* json;
        Getter get;
        double expected;
    } cases[] = {
        { "gain", "50", [] (auto& t) { return t.gain.load(); }, 3.98107 },
        { "gain", "-2", [] (auto& t) { return t.gain.load(); }, 0.0 },
        { "pan", "5", [] (auto& t) { return t.pan.load(); }, 1.0 },
        { "pan", "-1e300", [] (auto& t) { return t.pan.load(); }, -1.0 },
        { "hpfCutoff", "30000", [] (auto& t) { return t.hpfCutoff.load(); }, 500.0 },
        { "compAmount", "-3", [] (auto& t) { return t.compAmount.load(); }, 0.0 },
        { "tapeDrive", "9", [] (auto& t) { return t.tapeDrive.load(); }, 1.0 },
        { "eqLow", "1e6", [] (auto& t) { return t.eqLow.load(); }, 12.0 },
        { "eqMid", "-1e300", [] (auto& t) { return t.eqMid.load(); }, -12.0 },
        { "eqHigh", "1e999", [] (auto& t) { return t.eqHigh.load(); }, 12.0 },
        { "eqMidFreq", "10", [] (auto& t) { return t.eqMidFreq.load(); }, 200.0 },
        { "eqMidFreq", "96000", [] (auto& t) { return t.eqMidFreq.load(); }, 8000.0 },
        { "harmColor", "2", [] (auto& t) { return t.harmColor.load(); }, 1.0 },
        { "inputCh", "1e20", [] (auto& t) { return t.inputCh.load(); }, 31.0 },
        { "inputCh", "-4", [] (auto& t) { return t.inputCh.load(); }, 0.0 },
        { "latencyOffset", "-5", [] (auto& t) { return t.latencyOffset.load(); }, 0.0 },
        { "latencyOffset", "1e30", [] (auto& t) { return t.latencyOffset.load(); }, 0.0 },
        { "latencyOffset", "2147000000", [] (auto& t) { return t.latencyOffset.load(); }, 0.0 },
        { "latencyOffset", "384001", [] (auto& t) { return t.latencyOffset.load(); }, 0.0 },
        { "latencyOffset", "384000", [] (auto& t) { return t.latencyOffset.load(); }, 384000.0 },
        { "latencyOffset", "1000", [] (auto& t) { return t.latencyOffset.load(); }, 1000.0 },
        { "echoSendLevel", "3", [] (auto& t) { return t.echoSendLevel.load(); }, 1.0 },
        { "echoPan", "-7", [] (auto& t) { return t.echoPan.load(); }, -1.0 },
        { "echoVol", "1e40", [] (auto& t) { return t.echoVol.load(); }, 1.0 },
        { "echoRate", "-1", [] (auto& t) { return t.echoRate.load(); }, 0.0 },
        { "echoFeedback", "4", [] (auto& t) { return t.echoFeedback.load(); }, 1.0 },
        { "echoTreble", "-4", [] (auto& t) { return t.echoTreble.load(); }, 0.0 },
        { "echoHeadSelect", "99", [] (auto& t) { return t.echoHeadSelect.load(); }, 6.0 },
        { "echoHeadSelect", "-3e12", [] (auto& t) { return t.echoHeadSelect.load(); }, 0.0 },
        { "echoBass", "8", [] (auto& t) { return t.echoBass.load(); }, 1.0 },
        { "reverbPan", "2", [] (auto& t) { return t.reverbPan.load(); }, 1.0 },
        { "reverbVol", "-2", [] (auto& t) { return t.reverbVol.load(); }, 0.0 },
        { "activeTake", "1e20", [] (auto& t) { return t.activeTake.load(); }, -1.0 },
        // A numeric string counts as its number, unless the text's check would refuse it as a
        // literal (this exponent does not fit in an int: read as one it would wrap round to 10).
        { "pan", "\"-0.25\"", [] (auto& t) { return t.pan.load(); }, -0.25 },
        { "gain", "\"1e4294967297\"", [] (auto& t) { return t.gain.load(); }, 0.0 },
    };

    // Eight cases per file, since a file describes eight tracks.
    const int numCases = (int) std::size (cases);
    // The 35 cases give five files, four of eight tracks and one of three; case i goes into track
    // i - first.
    for (int first = 0; first < numCases; first += 8)
    {
        juce::String objects;
        for (int i = first; i < juce::jmin (first + 8, numCases); ++i)
            objects << (i == first ? "" : ",") << "{\"" << cases[i].key << "\":" << cases[i].json << "}";

        const auto file = writeProjectFile ("Range" + juce::String (first), "{\"tracks\":[" + objects + "]}");
        Master m;
        ASSERT_TRUE (load (file, m));
        // The tolerance is 1e-5 relative with a floor of 1e-5: an expected 384000 allows 3.84, and
        // an expected 0 or -0.25 allows 1e-5.
        for (int i = first; i < juce::jmin (first + 8, numCases); ++i)
            EXPECT_NEAR (cases[i].get (*tracks[(size_t) (i - first)]), cases[i].expected,
                         1.0e-5 * juce::jmax (1.0, std::abs (cases[i].expected)))
                << cases[i].key << " = " << cases[i].json;
    }

    // Each case gets its own file with one master key and an empty tracks array, so only that key
    // is set.
    const struct
    {
        const char* key;
        const char* json;
        // Pointer to the Master member that the case reads back.
        float Master::*field;
        float expected;
    } masterCases[] = {
        { "masterGain", "100", &Master::gain, 3.98107f },
        { "masterTrim", "0.01", &Master::trim, 0.251189f },
        { "masterTrim", "1e999", &Master::trim, 3.98107f },
        { "clickBpm", "1000", &Master::bpm, 300.0f },
        { "clickBpm", "1", &Master::bpm, 20.0f },
        { "clickVolume", "7", &Master::volume, 1.0f },
        { "clickAccentPitch", "50000", &Master::accent, 2520.0f },
        { "clickBeatPitch", "1", &Master::beat, 420.0f },
        { "clickBpm", "\"1e4294967298\"", &Master::bpm, 120.0f },
    };

    int n = 0;
    for (auto& c : masterCases)
    {
        const auto file = writeProjectFile ("Master" + juce::String (n++),
                                            juce::String ("{\"") + c.key + "\":" + c.json + ",\"tracks\":[]}");
        Master m;
        ASSERT_TRUE (load (file, m)) << c.key;
        // The tolerance is 1e-5 of the expected value, which is positive in every case.
        EXPECT_NEAR (m.*(c.field), c.expected, 1.0e-5f * c.expected) << c.key << " = " << c.json;
    }
}

TEST_F (ProjectTest, OnlyTheFirstEchoSendFlagIsKept)
{
    // Track 7 lies beyond the file's seven tracks, yet its flag is cleared, unlike the other
    // fields of tracks past the array (ShortTrackArrayLeavesTheOtherTracksAlone): the flag
    // survives only on the first track that sets it.
    tracks[7]->isEchoSend = true; // left over from before and not in the file
    const auto file = writeProjectFile (
        "Echo", "{\"tracks\":[{},{},{\"isEchoSend\":true},{},{},{},{\"isEchoSend\":true}]}");
    Master m;
    ASSERT_TRUE (load (file, m));
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ (tracks[i]->isEchoSend.load(), i == 2) << i;
}

TEST_F (ProjectTest, FailedSaveKeepsThePreviousFile)
{
    // With no project open, save fails and neither take helper names a file.
    EXPECT_FALSE (save()); // no project open
    EXPECT_EQ (project.takesDir (0), juce::File());
    EXPECT_EQ (project.newTakeFile (0), juce::File());

    ASSERT_TRUE (project.create ("Keep", tracks, thumbnailCache, formatManager));
    const auto projectFile = project.projectDir.getChildFile ("project.json");
    const auto before = projectFile.loadFileAsString();

    // Something in the way of the temporary file.
    const auto temp = project.projectDir.getChildFile ("project.json.tmp");
    // A non-empty folder at the temporary path, which save cannot replace with a file.
    ASSERT_TRUE (temp.createDirectory().wasOk());
    ASSERT_TRUE (temp.getChildFile ("x").replaceWithText ("x"));

    tracks[0]->gain = 0.5f;
    EXPECT_FALSE (save());
    // The failed save left the earlier project.json byte for byte.
    EXPECT_EQ (projectFile.loadFileAsString(), before);
}

TEST_F (ProjectTest, TakeFoldersAndNames)
{
    ASSERT_TRUE (project.create ("Names", tracks, thumbnailCache, formatManager));
    const auto folder = project.projectDir.getChildFile ("takes/track3");
    EXPECT_EQ (project.takesDir (3), folder);

    // newTakeFile must recreate a take folder that has gone.
    ASSERT_TRUE (folder.deleteRecursively());
    const auto first = project.newTakeFile (3);
    EXPECT_TRUE (folder.isDirectory());
    EXPECT_EQ (first, folder.getChildFile ("take_1.wav"));
    // Only a name is returned; the file itself is not created.
    EXPECT_FALSE (first.exists());

    // Once take_1.wav exists, the next name is take_2.wav.
    ASSERT_TRUE (first.create().wasOk());
    EXPECT_EQ (project.newTakeFile (3), folder.getChildFile ("take_2.wav"));
}
TEST_F (ProjectTest, FloatsAreWrittenInTheirShortestFormAndReadBackExactly)
{
    ASSERT_TRUE (project.create ("Short", tracks, thumbnailCache, formatManager));
    tracks[0]->gain = 0.7f;
    tracks[0]->pan = -0.1f;
    tracks[0]->hpfCutoff = 123.45678f;
    tracks[0]->eqMidFreq = 1234.5677f;
    tracks[0]->compAmount = 1.0e-7f;
    tracks[0]->echoRate = 0.30000001f; // the float nearest 0.3
    Master m;
    m.volume = 0.4f;
    m.bpm = 97.3f;
    ASSERT_TRUE (save (m));

    const auto raw = project.projectDir.getChildFile ("project.json").loadFileAsString();
    // save writes a space after each colon and each value as the shortest text that reads back as
    // the same float, so 0.4f appears as 0.4 and 1.0e-7f as 1e-07.
    for (auto* expected : { "\"clickVolume\": 0.4,", "\"clickBpm\": 97.3,", "\"gain\": 0.7,", "\"pan\": -0.1,",
                            "\"hpfCutoff\": 123.45678,", "\"eqMidFreq\": 1234.5677,", "\"compAmount\": 1e-07,",
                            "\"echoRate\": 0.3," })
        EXPECT_TRUE (raw.contains (expected)) << expected;
    // The full double expansion of 0.4f, 0.4000000059604645, must not appear.
    EXPECT_FALSE (raw.contains ("0.400000005960464"));

    Master back;
    ASSERT_TRUE (load (project.projectDir.getChildFile ("project.json"), back));
    // Exact equality: the short text reads back as the very same float.
    EXPECT_EQ (back.volume, 0.4f);
    EXPECT_EQ (back.bpm, 97.3f);
    EXPECT_EQ (tracks[0]->gain.load(), 0.7f);
    EXPECT_EQ (tracks[0]->pan.load(), -0.1f);
    EXPECT_EQ (tracks[0]->hpfCutoff.load(), 123.45678f);
    EXPECT_EQ (tracks[0]->eqMidFreq.load(), 1234.5677f);
    EXPECT_EQ (tracks[0]->compAmount.load(), 1.0e-7f);
    EXPECT_EQ (tracks[0]->echoRate.load(), 0.30000001f);
}

#if JUCE_LINUX || JUCE_BSD
using TestKit::FileSizeLimit;

TEST_F (ProjectTest, AFullDiskFailsSaveAndCreateAndKeepsThePreviousFile)
{
    ASSERT_TRUE (project.create ("Full", tracks, thumbnailCache, formatManager));
    const auto projectFile = project.projectDir.getChildFile ("project.json");
    const auto before = projectFile.loadFileAsString();
    // The current file is over 2048 bytes, twice the size passed to FileSizeLimit below.
    ASSERT_GT (before.getNumBytesAsUTF8(), 2048);

    tracks[0]->gain = 0.5f;
    Project other;
    bool saved = true, created = true;
    {
        // The limit holds only inside this block, so save and create both run under it and the
        // later save runs without it.
        const FileSizeLimit limit (1024);
        ASSERT_TRUE (limit.ok);
        saved = save();
        created = other.create ("Other", tracks, thumbnailCache, formatManager);
    }

    EXPECT_FALSE (saved);
    EXPECT_EQ (projectFile.loadFileAsString(), before);
    // The failed save leaves no temporary file behind.
    EXPECT_FALSE (project.projectDir.getChildFile ("project.json.tmp").exists());

    EXPECT_FALSE (created);
    // The failed create leaves the other Project without a folder and writes no project.json.
    EXPECT_EQ (other.projectDir, juce::File());
    EXPECT_FALSE (dataFolder().getChildFile ("Other/project.json").exists());
    EXPECT_EQ (tracks[0]->gain.load(), 0.5f); // a failed create resets nothing

    // With room again the same save goes through.
    EXPECT_TRUE (save());
    EXPECT_FLOAT_EQ ((float) (double) parse (projectFile)["tracks"][0]["gain"], 0.5f);
}

TEST_F (ProjectTest, OnlyRegularFilesAreReadAsProjectsAndTakes)
{
    // Opening a FIFO for reading waits for a writer that never comes.
    const auto fifoFolder = home.getChildFile ("elsewhere").getChildFile ("Fifo");
    ASSERT_TRUE (fifoFolder.createDirectory().wasOk());
    // project.json is a FIFO here; opening one for reading would wait for a writer.
    ASSERT_EQ (mkfifo (fifoFolder.getChildFile ("project.json").getFullPathName().toRawUTF8(), 0600), 0);
    Master m;
    // load must refuse it rather than block.
    EXPECT_FALSE (load (fifoFolder.getChildFile ("project.json"), m));

    const auto file = writeProjectFile ("Pipes", "{\"tracks\": [{\"takes\": [\"fifo.wav\", \"real.wav\", null], "
                                                 "\"activeTake\": 0}]}");
    // The first take slot names a FIFO, the second a real WAV file.
    ASSERT_EQ (mkfifo (file.getSiblingFile ("fifo.wav").getFullPathName().toRawUTF8(), 0600), 0);
    writeTake (file.getSiblingFile ("real.wav"));

    ASSERT_TRUE (load (file, m));
    // The FIFO slot stays empty; since activeTake named that slot, it falls to -1 although slot 1
    // holds a take.
    EXPECT_EQ (tracks[0]->takes[0], nullptr);
    ASSERT_NE (tracks[0]->takes[1], nullptr);
    EXPECT_EQ (tracks[0]->activeTake.load(), -1);
}
#endif

// Text that is not valid UTF-8 is refused, and a broken sequence never lets the check and the
// parser disagree about where a string ends: what follows one is checked as everywhere else, so
// the deep nesting behind it is refused as it is without it. The check never reads past the text.
TEST_F (ProjectTest, BrokenUtf8IsRefusedAndHidesNothingFromTheCheck)
{
    // 200000 opening brackets followed by as many closing ones.
    const std::string deep = std::string (200000, '[') + std::string (200000, ']');
    const std::string hugeExponent = ", \"n\": 1e999999999999, \"tracks\": []}";

    struct Case
    {
        const char* what;
        std::string bytes;
        const char* problem; // a word the refusal names
    };
    const Case cases[] {
        // An invalid sequence that decodes as a backslash at the very end of the text.
        { "project_utf8_overflow.json", "{\"v\xf1\xf1\x9c\xf1", "UTF-8" },
        { "deep behind a broken escape", "[\"\\\xf4\",0," + deep, "nests deeper" },
        { "deep", deep, "nests deeper" },
        { "number behind a broken escape", "{\"a\": \"\\\xf4\"" + hugeExponent, "more digits" },
        // A quote written as an overlong sequence: the parser would end the string there.
        { "deep behind an overlong quote", "[\"\xc0\xa2,0," + deep, "UTF-8" },
        { "surrogate", "{\"name\": \"\xed\xa0\x80\", \"tracks\": []}", "UTF-8" },
        { "beyond U+10FFFF", "{\"name\": \"\xf4\x90\x80\x80\", \"tracks\": []}", "UTF-8" },
        { "cut sequence", "{\"tracks\": []} \xe2\x82", "UTF-8" },
        { "Latin-1", "{\"name\": \"Caf\xe9\", \"tracks\": []}", "UTF-8" },
        { "UTF-16", std::string ("\xff\xfe{\0\"\0t\0r\0a\0c\0k\0s\0\"\0:\0[\0]\0}\0", 28), "UTF-8" },
        { "zero byte", std::string ("{\"tracks\": []}\0 and more", 24), "zero byte" },
        { "escape at the end", "{\"tracks\": [], \"a\": \"\\", "" },
    };

    int n = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // checkFileText takes raw bytes and their length and returns a Result whose message names
        // what it refused.
        const auto result = Project::checkFileText (c.bytes.data(), c.bytes.size());
        // An empty problem word means only the load below must fail; "escape at the end" is
        // refused by load, but its check message is not inspected.
        if (*c.problem != 0)
        {
            EXPECT_TRUE (result.failed());
            EXPECT_TRUE (result.getErrorMessage().contains (c.problem)) << result.getErrorMessage();
        }

        // Each case gets its own folder so the loads are independent.
        const auto folder = home.getChildFile ("elsewhere").getChildFile ("Refused" + juce::String (n++));
        ASSERT_TRUE (folder.createDirectory().wasOk());
        const auto file = folder.getChildFile ("project.json");
        ASSERT_TRUE (file.replaceWithData (c.bytes.data(), c.bytes.size()));
        Master m;
        EXPECT_FALSE (load (file, m));
        // No project was open, so a refused load leaves projectDir empty.
        EXPECT_EQ (project.projectDir, juce::File());
    }

    // Valid UTF-8 of every length, escaped or not, and a byte-order mark in front, load as written.
    const std::string text = "\xef\xbb\xbf{\"tracks\": [{\"name\": \"Caf\xc3\xa9 \\\xc3\xa9 \\\" [[[[[[[[[[ \xe2\x82\xac\xf0\x9f\x8e\xb8\"}]}";
    const auto file = home.getChildFile ("Fine").getChildFile ("project.json");
    ASSERT_TRUE (file.getParentDirectory().createDirectory().wasOk());
    ASSERT_TRUE (file.replaceWithData (text.data(), text.size()));
    // checkFileText is given the bytes after the three-byte mark, while load is given the whole
    // file and must accept the mark.
    EXPECT_TRUE (Project::checkFileText (text.data() + 3, text.size() - 3).wasOk());
    Master m;
    ASSERT_TRUE (load (file, m));
    // The expected name is the JSON string with its backslash escapes applied.
    EXPECT_EQ (tracks[0]->name, juce::String::fromUTF8 ("Caf\xc3\xa9 \xc3\xa9 \" [[[[[[[[[[ \xe2\x82\xac\xf0\x9f\x8e\xb8"));
}

TEST_F (ProjectTest, TextTheParserCanNotTakeSafelyIsRefused)
{
    // 2 << 20 is 2,097,152 characters of "x", giving a file of over 2 MiB.
    const juce::String tooLarge = "{\"tracks\": [], \"name\": \"" + juce::String::repeatedString ("x", 2 << 20) + "\"}";
    const juce::String refused[] = {
        juce::String::repeatedString ("[", 200000),                  // would exhaust the stack
        "{\"tracks\": [[[[[[[[[[]]]]]]]]]]}",                          // ten levels
        "{\"n\": 99999999999999999999999, \"tracks\": []}",          // overflows a 64-bit integer
        "{\"B\": 1e3000009190, \"tracks\": []}",                     // an exponent beyond an int
        "{\"tracks\": [{\"gain\": -}]}",                              // the parser would read on past it
        "{\"tracks\": [{\"gain\": 0." + juce::String::repeatedString ("1", 50) + "}]}",
        tooLarge,
    };

    for (const auto& text : refused)
    {
        SCOPED_TRACE (text.substring (0, 60));
        Master m;
        // Each text must be refused by load, and no project gets opened.
        EXPECT_FALSE (load (writeProjectFile ("Refused", text), m));
        EXPECT_EQ (project.projectDir, juce::File());
        // Removes the folder so the next case starts without the previous file.
        home.getChildFile ("elsewhere").deleteRecursively();
    }

    // Numbers and nesting that the format uses pass, also inside strings that look like numbers.
    Master m;
    // Brackets, long digit runs and a lone minus inside a string are text, not numbers or nesting;
    // 123456789012345678 fits in 64 bits, so it passes the check.
    ASSERT_TRUE (load (writeProjectFile ("Fine", "{\"clickBpm\": 1.05e2, \"tracks\": [{\"name\": "
                                                 "\"[[[[[[[[[[ 99999999999999999999999 -\", \"gain\": 1e-05, "
                                                 "\"pan\": -0.5, \"latencyOffset\": 123456789012345678, "
                                                 "\"takes\": [null, null, null]}]}"),
                       m));
    // 1.05e2 is read as 105.
    EXPECT_EQ (m.bpm, 105.0f);
    EXPECT_EQ (tracks[0]->name, "[[[[[[[[[[ 99999999999999999999999 -");
    EXPECT_EQ (tracks[0]->gain.load(), 1.0e-5f);
    EXPECT_EQ (tracks[0]->pan.load(), -0.5f);
}
} // namespace
