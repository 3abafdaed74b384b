// Every file in tests/data/hostile goes through each road that a take or project file takes: the
// take with its thumbnail (which is also what an import makes of the copied file), the playback
// reader, the take editors, the renderer and the project loader. None may crash, hang, set off a
// sanitizer, allocate far beyond the file's size or change anything on disk.

#include "EngineTestKit.h"

#include "engine/BounceEngine.h"
#include "engine/TakeFileCheck.h"
#include "engine/TakeFileEditing.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
 #define LUMBREL_HAS_SANITIZER 1
#elif defined(__has_feature)
 #if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
  #define LUMBREL_HAS_SANITIZER 1
 #endif
#endif

#if LUMBREL_HAS_SANITIZER
// The sanitizer runtime's allocation hooks (not every compiler ships the header that declares them).
extern "C" int __sanitizer_install_malloc_and_free_hooks (void (*onMalloc) (const volatile void*, size_t),
                                                          void (*onFree) (const volatile void*));
#elif defined(__GLIBC__)
// The C library's own allocator, under the names it keeps for a program that replaces malloc.
extern "C" void* __libc_malloc (size_t);
extern "C" void* __libc_calloc (size_t, size_t);
extern "C" void* __libc_realloc (void*, size_t);
#endif

namespace
{
namespace Edit = Corvane::TakeFileEditing;
using Corvane::TakeFileCheck;

// Ends the whole run with a message when a road takes far longer than it may: a hang would
// otherwise hold the test until ctest's own time-out, with no word of where.
class Watchdog
{
public:
    Watchdog()
        : thread ([this] { watch(); })
    {
    }

    ~Watchdog()
    {
        {
            const std::lock_guard<std::mutex> l (lock);
            quit = true;
        }
        wake.notify_all();
        thread.join();
    }

    void arm (const std::string& what, std::chrono::seconds limit)
    {
        {
            const std::lock_guard<std::mutex> l (lock);
            label = what;
            deadline = std::chrono::steady_clock::now() + limit;
            armed = true;
        }
        wake.notify_all();
    }

    void disarm()
    {
        const std::lock_guard<std::mutex> l (lock);
        armed = false;
    }

private:
    void watch()
    {
        std::unique_lock<std::mutex> l (lock);
        while (! quit)
        {
            if (! armed)
            {
                wake.wait (l);
                continue;
            }
            if (wake.wait_until (l, deadline) == std::cv_status::timeout && armed && ! quit
                && std::chrono::steady_clock::now() >= deadline)
            {
                std::fprintf (stderr, "HostileFileTest: %s did not finish in time\n", label.c_str());
                std::abort();
            }
        }
    }

    std::mutex lock;
    std::condition_variable wake;
    std::string label;
    std::chrono::steady_clock::time_point deadline;
    bool armed = false, quit = false;
    std::thread thread;
};

// The largest single heap block asked for while recording, on any thread (the thumbnail and render
// threads included). Seen through the sanitizer's allocation hooks in sanitizer builds, and
// through malloc, calloc and realloc of this program's own (below) in others.
std::atomic<bool> recording { false };
std::atomic<size_t> largest { 0 };

void noteAllocation (size_t size) noexcept
{
    if (! recording.load (std::memory_order_relaxed))
        return;
    auto seen = largest.load (std::memory_order_relaxed);
    while (size > seen && ! largest.compare_exchange_weak (seen, size))
    {
    }
}

#if LUMBREL_HAS_SANITIZER
void onMalloc (const volatile void*, size_t size)
{
    noteAllocation (size);
}

void onFree (const volatile void*) {}

const bool allocationsSeen = __sanitizer_install_malloc_and_free_hooks (onMalloc, onFree) != 0;
#elif defined(__GLIBC__)
const bool allocationsSeen = true;
#else
const bool allocationsSeen = false;
#endif

void startRecordingAllocations()
{
    largest = 0;
    recording = true;
}

size_t stopRecordingAllocations()
{
    recording = false;
    return largest.load();
}

juce::File hostileFolder()
{
    return juce::File (LUMBREL_TEST_DATA_DIR).getChildFile ("hostile");
}

// Every file of a folder with its bytes.
std::map<juce::String, juce::MemoryBlock> contentsOf (const juce::File& folder)
{
    std::map<juce::String, juce::MemoryBlock> out;
    for (const auto& f : folder.findChildFiles (juce::File::findFiles, true))
        f.loadFileAsData (out[f.getRelativePathFrom (folder)]);
    return out;
}

class HostileFileTest : public TestKit::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        work = home.getChildFile ("work");
        ASSERT_TRUE (work.createDirectory().wasOk());
        clean = work.getChildFile ("clean.wav");
        ASSERT_TRUE (TestKit::writeWav (clean, { TestKit::sine (4000, 440.0, 44100.0) }, 44100.0));
    }

    // The roads that only read: the take and its thumbnail, playback, the renderer (through the
    // track chain and raw), the project loader. None may change a file.
    void readingRoads (const juce::File& file)
    {
        const auto name = file.getFileName().toStdString();

        dog.arm (name + " as a take with its thumbnail", std::chrono::seconds (30));
        {
            Corvane::Take take (file, engine->thumbnailCache, engine->formatManager);
            take.getDurationSeconds();
            take.createReader();
            EXPECT_TRUE (TestKit::pumpUntil ([&take] { return take.thumbnail.isFullyLoaded(); }, std::chrono::seconds (20)));
        }

        dog.arm (name + " on the playback road", std::chrono::seconds (30));
        {
            auto& t = *engine->tracks[0];
            t.loadFileAsTake (file, 0);
            t.prepareForPlayback (44100.0, 512);
            juce::AudioBuffer<float> out (2, 512);
            for (int block = 0; block < 4; ++block)
                t.readNextBlock (out, 0, 512);
            t.reset();
        }

        dog.arm (name + " in a render", std::chrono::seconds (60));
        for (const bool withChain : { true, false })
        {
            engine->tracks[0]->loadFileAsTake (file, 0);
            engine->tracks[1]->loadFileAsTake (clean, 0);
            Corvane::BounceEngine bouncer (*engine);
            Corvane::BounceEngine::BounceSpec spec;
            spec.trackIndices = { 0, 1 };
            spec.outputFile = home.getChildFile ("renders").getChildFile ("mix.wav");
            spec.includeTrackFx = withChain;
            spec.outputFile.getParentDirectory().createDirectory();
            bool done = false;
            ASSERT_TRUE (bouncer.startBounce (spec, [&done] (bool, const juce::File&) { done = true; }));
            EXPECT_TRUE (TestKit::pumpUntil ([&done] { return done; }, std::chrono::seconds (20)));
            engine->tracks[0]->reset();
            engine->tracks[1]->reset();
        }

        dog.arm (name + " named in a project file", std::chrono::seconds (30));
        {
            const auto folder = home.getChildFile ("project");
            folder.createDirectory();
            const auto projectFile = folder.getChildFile ("project.json");
            const auto json = "{\"tracks\": [{\"takes\": [" + juce::JSON::toString (file.getFullPathName())
                              + ", null, null], \"activeTake\": 0}]}";
            ASSERT_TRUE (projectFile.replaceWithText (json));
            ASSERT_TRUE (engine->loadProject (projectFile));
            juce::AudioBuffer<float> out (2, 512);
            for (int block = 0; block < 4; ++block)
                engine->tracks[0]->readNextBlock (out, 0, 512);
            folder.deleteRecursively();
        }

        dog.disarm();
    }

    // The editors rewrite recordings and takes by design: each works on a copy of its own. A copy
    // they refuse must stay as it was; one they take must be a readable take afterwards.
    void editingRoads (const juce::File& file)
    {
        const auto name = file.getFileName().toStdString();
        dog.arm (name + " through the take editors", std::chrono::seconds (60));

        const std::vector<std::pair<const char*, std::function<bool (const juce::File&)>>> editors {
            { "fades", [] (const juce::File& f) { return Edit::applyFadesToFile (f); } },
            { "leading silence", [] (const juce::File& f) { return Edit::prependSilenceToFile (f, 100, 44100.0); } },
            { "take of its own from stretches",
              [] (const juce::File& f) {
                  return Edit::makeTakeFromStretches (f, { { 0, 1, 5 }, { 1, 1, -1 } }, Edit::Join::merge, true, 44100.0,
                                                      441, 1000);
              } },
            { "stretches into it",
              [this] (const juce::File& f) {
                  return Edit::workStretchesIntoTake (f, clean, { { 0, 100, 10 }, { 100, 100, 5 } }, Edit::Join::splice,
                                                      false, 441, 100000);
              } },
            { "merge into it", [this] (const juce::File& f) { return Edit::mergeRecordingAtPosition (f, 10, clean, 441); } },
            { "splice into it", [this] (const juce::File& f) { return Edit::splicePunchIntoTake (f, 10, clean, 441); } },
            { "merge it", [this] (const juce::File& f) { return editCleanWith (f, false); } },
            { "splice it", [this] (const juce::File& f) { return editCleanWith (f, true); } },
        };

        for (const auto& [what, edit] : editors)
        {
            SCOPED_TRACE (what);
            const auto copy = work.getChildFile ("edited").getChildFile (file.getFileName());
            copy.getParentDirectory().createDirectory();
            ASSERT_TRUE (file.copyFileTo (copy));
            juce::MemoryBlock before;
            copy.loadFileAsData (before);

            Edit::lengthInSamples (copy);
            if (edit (copy))
            {
                EXPECT_TRUE (TakeFileCheck::check (copy).ok);
            }
            else
            {
                juce::MemoryBlock after;
                copy.loadFileAsData (after);
                EXPECT_EQ (after, before);
            }

            // Only the file itself is left: no temporary file beside it.
            EXPECT_EQ (copy.getParentDirectory().getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1);
            copy.getParentDirectory().deleteRecursively();
        }
        dog.disarm();
    }

    // The hostile file as the recording that goes into a clean take.
    bool editCleanWith (const juce::File& recording, bool splice)
    {
        const auto take = work.getChildFile ("edited").getChildFile ("clean_take.wav");
        clean.copyFileTo (take);
        const bool ok = splice ? Edit::splicePunchIntoTake (take, 100, recording, 441)
                               : Edit::mergeRecordingAtPosition (take, 100, recording, 441);
        EXPECT_TRUE (TakeFileCheck::check (take).ok);
        take.deleteFile();
        return ok;
    }

    juce::File work, clean;
    Watchdog dog;
};

TEST_F (HostileFileTest, EveryHostileFileIsRefusedOrHandledOnEveryRoad)
{
    // What each file is: refused, or a take of so many frames (what the file really holds).
    const std::map<juce::String, juce::int64> acceptedFrames { { "claim_2G_data.wav", 2 },
                                                               { "r2_odd_list_pad_x.wav", 1000 },
                                                               { "r2_two_readings.wav", 1000 },
                                                               { "stale_both_sizes.wav", 1000 },
                                                               { "aiff_stale_all.aiff", 1000 } };

    auto files = hostileFolder().findChildFiles (juce::File::findFiles, false);
    files.sort();
    ASSERT_GE (files.size(), 31);

    // What the same roads allocate for a small well-formed take: their own buffers.
    auto roadsOn = [this] (const juce::File& f)
    {
        readingRoads (f);
        editingRoads (f);
    };
    startRecordingAllocations();
    roadsOn (clean);
    const auto baseline = stopRecordingAllocations();

    for (const auto& source : files)
    {
        if (source.getFileName() == "README.md")
            continue;

        SCOPED_TRACE (source.getFileName());
        const auto file = work.getChildFile (source.getFileName());
        ASSERT_TRUE (source.copyFileTo (file));
        const auto before = contentsOf (work);

        startRecordingAllocations();
        if (file.hasFileExtension ("json"))
        {
            dog.arm (file.getFileName().toStdString() + " as a project file", std::chrono::seconds (30));
            const auto folder = work.getChildFile ("Refused");
            folder.createDirectory();
            ASSERT_TRUE (file.copyFileTo (folder.getChildFile ("project.json")));
            const auto openBefore = engine->project.projectDir;
            EXPECT_FALSE (engine->loadProject (folder.getChildFile ("project.json")));
            EXPECT_EQ (engine->project.projectDir, openBefore);
            folder.deleteRecursively();
            dog.disarm();
        }
        else
        {
            const auto result = TakeFileCheck::check (file);
            const auto expected = acceptedFrames.find (file.getFileName());
            if (expected == acceptedFrames.end())
            {
                EXPECT_FALSE (result.ok);
                EXPECT_TRUE (result.problem.isNotEmpty());
            }
            else
            {
                EXPECT_TRUE (result.ok) << result.problem;
                EXPECT_EQ (result.layout.frames, expected->second);
            }

            readingRoads (file);
            editingRoads (file);
        }
        const auto biggest = stopRecordingAllocations();

        EXPECT_EQ (contentsOf (work), before);
        if (allocationsSeen)
        {
            EXPECT_LE (biggest, baseline + 64 * (size_t) source.getSize() + 65536) << "baseline " << baseline;
        }

        file.deleteFile();
    }

    if (! allocationsSeen)
        GTEST_SKIP() << "every road ran, but how much they allocate went unchecked: this build has no way to see "
                        "allocations (neither a sanitizer's hooks nor the C library's replaceable malloc)";
}
} // namespace

#if ! LUMBREL_HAS_SANITIZER && defined(__GLIBC__)
// Without a sanitizer this program takes over malloc, calloc and realloc (the C library lets a
// program replace them) to see the size of every block, each then handed straight on to the
// library's own allocator: free and the rest stay the library's, which owns every block.
extern "C" void* malloc (size_t size) noexcept
{
    noteAllocation (size);
    return __libc_malloc (size);
}

extern "C" void* calloc (size_t count, size_t size) noexcept
{
    size_t total = 0;
    noteAllocation (__builtin_mul_overflow (count, size, &total) ? std::numeric_limits<size_t>::max() : total);
    return __libc_calloc (count, size);
}

extern "C" void* realloc (void* block, size_t size) noexcept
{
    noteAllocation (size);
    return __libc_realloc (block, size);
}
#endif
