// The faster forms of the master bus, the track chain, the echo return and the vectorised
// hyperbolic tangent against the forms they replaced (kept under tests/ as Reference*): over a
// few seconds of varied programme each must give every output sample within two steps of a
// 24-bit file at full scale (2.4e-7). The master bus's slow envelopes and low-frequency filters
// carry any difference of one rounding on for seconds, grown to about 1e-4, so in practice only
// identical arithmetic meets that bound; the measured largest difference is printed.
#include "ReferenceEchoSendProcessor.h"
#include "ReferenceMasterBus.h"
#include "ReferenceTrackChain.h"
#include "TestKit.h"
#include "engine/EchoSendProcessor.h"
#include "engine/MasterBus.h"
#include "engine/Track.h"
#include "engine/VectorMath.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <random>
#include <utility>
#include <vector>

namespace
{
constexpr float bound = 2.4e-7f;

// Varied stereo programme: a rising sweep, coloured noise, a low tone in bursts, and sections of
// very different level (quiet, moderate, loud, overdriven), so that every level-driven stage of
// the chains moves through its range. With mono set both channels carry the left signal.
class Programme
{
public:
    Programme (double rate, unsigned seed, bool mono = false) : rate (rate), rng (seed), mono (mono) {}

    void fill (juce::AudioBuffer<float>& buffer, int n)
    {
        for (int i = 0; i < n; ++i, ++position)
        {
            const double t = (double) position / rate;
            const double section = std::fmod (t, 4.0);
            slow += 0.05f * (noise (rng) - slow);
            fast += 0.4f * (noise (rng) - fast);
            const float sweep = 0.5f * (float) std::sin (juce::MathConstants<double>::twoPi * (40.0 * t + 700.0 * t * t));
            const float low = section > 2.5 ? 0.7f * (float) std::sin (juce::MathConstants<double>::twoPi * 55.0 * t) : 0.0f;
            const float level = section < 1.0 ? 0.3f : section < 2.0 ? 1.2f : section < 3.0 ? 0.02f : 2.2f;
            const float left = level * (sweep + 0.6f * slow + low + 0.2f * fast);
            const float right = level * (0.7f * sweep - 0.5f * slow + low + 0.3f * fast);
            buffer.setSample (0, i, left);
            for (int ch = 1; ch < buffer.getNumChannels(); ++ch)
                buffer.setSample (ch, i, mono ? left : (ch == 1 ? right : 0.5f * (left - right)));
        }
    }

private:
    double rate;
    std::mt19937 rng;
    std::normal_distribution<float> noise { 0.0f, 1.0f };
    bool mono;
    juce::int64 position = 0;
    float slow = 0.0f, fast = 0.0f;
};

float largestDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b, int n)
{
    float worst = 0.0f;
    for (int ch = 0; ch < a.getNumChannels(); ++ch)
        for (int i = 0; i < n; ++i)
        {
            const float x = a.getSample (ch, i), y = b.getSample (ch, i);
            if (std::isnan (x) != std::isnan (y))
                return std::numeric_limits<float>::infinity();
            worst = juce::jmax (worst, std::abs (x - y));
        }
    return worst;
}

// Every instruction set that this processor runs: the chains built for each are held to the same
// bits.
std::vector<std::pair<Corvane::VectorMath::Isa, const char*>> instructionSets()
{
    using Corvane::VectorMath::Isa;
    std::vector<std::pair<Isa, const char*>> sets { { Isa::sse2, "SSE2" } };
    if (Corvane::VectorMath::bestIsa() != Isa::sse2)
        sets.push_back ({ Isa::avx2, "AVX2" });
    if (Corvane::VectorMath::bestIsa() == Isa::avx512)
        sets.push_back ({ Isa::avx512, "AVX-512" });
    return sets;
}

void report (const std::string& what, float difference)
{
    std::cout << "[ measured ] " << what << ": largest difference " << difference << std::endl;
}
} // namespace

TEST (EngineEquivalence, VectorTanhGivesTheLibrarysResults)
{
    // A spread of every bit pattern (both signs, all exponents, infinities and NaNs included),
    // densely through the range the chains use, in an order that mixes arguments below and above
    // 1 within a group of lanes as well as groups of one kind. Offline, every one of the 2^32
    // floats was checked on each instruction set.
    std::vector<float> in, out;
    for (std::uint64_t u = 0; u < 0x100000000ull; u += 2053)
    {
        const auto bits = (std::uint32_t) u;
        float x;
        std::memcpy (&x, &bits, sizeof x);
        in.push_back (x);
    }
    for (int i = -1000000; i <= 1000000; ++i)
        in.push_back ((float) i * 1.0e-5f);
    std::vector<float> mixed (in.begin(), in.begin() + 500000);
    std::shuffle (mixed.begin(), mixed.end(), std::mt19937 (7));
    in.insert (in.end(), mixed.begin(), mixed.end());
    out.resize (in.size());

    auto sameAsLibrary = [] (float expected, float got)
    {
        return (std::isnan (expected) && std::isnan (got)) || std::memcmp (&expected, &got, sizeof got) == 0;
    };

    using Isa = Corvane::VectorMath::Isa;
    for (const auto isa : { Isa::sse2, Isa::avx2, Isa::avx512 })
    {
        if (isa > Corvane::VectorMath::bestIsa())
            continue;
        SCOPED_TRACE ((int) isa);

        std::fill (out.begin(), out.end(), 0.0f);
        Corvane::VectorMath::tanh (isa, in.data(), out.data(), (int) in.size());
        long wrong = 0;
        for (size_t i = 0; i < in.size(); ++i)
            wrong += sameAsLibrary (std::tanh (in[i]), out[i]) ? 0 : 1;
        EXPECT_EQ (wrong, 0);

        // The affine form rounds its argument first, exactly as the scalar expression does; odd
        // lengths exercise the partial last group.
        const int n = 1001;
        std::vector<float> part (in.end() - n, in.end()), affine ((size_t) n);
        Corvane::VectorMath::tanhAffine (isa, part.data(), affine.data(), n, 3.0f, 0.1f);
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE (sameAsLibrary (std::tanh (3.0f * part[(size_t) i] + 0.1f), affine[(size_t) i])) << i;
    }

    // The forms that run on the processor's own choice.
    const int n = 1001;
    std::vector<float> part (in.end() - n, in.end()), affine ((size_t) n), scaled ((size_t) n), plain ((size_t) n);
    Corvane::VectorMath::tanh (part.data(), plain.data(), n);
    Corvane::VectorMath::tanhAffine (part.data(), affine.data(), n, 3.0f, 0.1f);
    Corvane::VectorMath::tanhScaled (part.data(), scaled.data(), n, 1.2f);
    for (int i = 0; i < n; ++i)
    {
        ASSERT_TRUE (sameAsLibrary (std::tanh (part[(size_t) i]), plain[(size_t) i])) << i;
        ASSERT_TRUE (sameAsLibrary (std::tanh (3.0f * part[(size_t) i] + 0.1f), affine[(size_t) i])) << i;
        ASSERT_TRUE (sameAsLibrary (std::tanh (1.2f * part[(size_t) i]), scaled[(size_t) i])) << i;
    }
}

TEST (EngineEquivalence, MasterBusMatchesItsPreviousForm)
{
    struct Row
    {
        const char* what;
        int channels, block;
        float flutterDepth;
        bool agc;
        float wowDepth = 1.5f;
    };
    const Row rows[] = {
        { "stereo, 128-sample blocks", 2, 128, 0.0f, false },
        { "stereo, 512-sample blocks, flutter", 2, 512, 0.4f, false },
        { "stereo, 100-sample blocks, loudness stage", 2, 100, 0.0f, true },
        { "stereo, 37-sample blocks, no wow", 2, 37, 0.0f, false, 0.0f },
        { "stereo, 1-sample blocks, flutter only", 2, 1, 0.3f, false, 0.0f },
        { "one channel, 128-sample blocks", 1, 128, 0.2f, false },
        { "three channels, 128-sample blocks", 3, 128, 0.2f, false },
    };

    const double rate = 48000.0;
    const int seconds = 6;
    for (const auto& [isa, isaName] : instructionSets())
    {
        for (const auto& r : rows)
        {
            // The layouts other than stereo take one path on every set: run them once.
            if (r.channels != 2 && isa != Corvane::VectorMath::bestIsa())
                continue;
            Corvane::MasterBus bus;
            bus.useInstructionSet (isa);
            Reference::MasterBus reference;
            Corvane::MasterBus::Settings settings;
            settings.flutterDepth = r.flutterDepth;
            settings.wowDepth = r.wowDepth;
            settings.agcEnabled = r.agc;
            Reference::MasterBus::Settings referenceSettings;
            referenceSettings.flutterDepth = r.flutterDepth;
            referenceSettings.wowDepth = r.wowDepth;
            referenceSettings.agcEnabled = r.agc;
            bus.prepare (rate, r.block, r.channels, settings);
            reference.prepare (rate, r.block, r.channels, referenceSettings);
            bus.seedRandom (11);
            reference.seedRandom (11);

            Programme programme (rate, 5);
            juce::AudioBuffer<float> a (r.channels, r.block), b (r.channels, r.block);
            float worst = 0.0f;
            for (int done = 0; done < (int) rate * seconds; done += r.block)
            {
                programme.fill (a, r.block);
                b.makeCopyOf (a);
                bus.process (a);
                reference.process (b);
                worst = juce::jmax (worst, largestDifference (a, b, r.block));
            }
            report (std::string ("master bus, ") + r.what + ", " + isaName, worst);
            EXPECT_LE (worst, bound) << r.what << ", " << isaName;
        }
    }
}

TEST (EngineEquivalence, TrackChainMatchesItsPreviousForm)
{
    struct Row
    {
        const char* what;
        int block;
        bool mono;
        float compAmount, flutterDepth, harmColor;
        bool highPass, eq;
        bool silentTail = false; // silence after two seconds: the compressor's envelope decays to rest
    };
    const Row rows[] = {
        { "mono take, every stage, 128-sample blocks", 128, true, 0.6f, 0.3f, 0.5f, true, true },
        { "stereo, every stage, 512-sample blocks", 512, false, 0.6f, 0.3f, 0.5f, true, true },
        { "stereo, equaliser without high-pass, 300-sample blocks", 300, false, 0.4f, 0.3f, 0.5f, false, true },
        { "mono take, high-pass without equaliser, 64-sample blocks", 64, true, 0.8f, 0.0f, 0.2f, true, false },
        { "mono take, no compressor or filters, odd blocks", 37, true, 0.0f, 0.0f, 0.0f, false, false },
        { "mono take, every stage, silence after two seconds", 128, true, 0.6f, 0.3f, 0.5f, true, true, true },
    };

    juce::AudioFormatManager formats;
    juce::AudioThumbnailCache cache (2);
    const double rate = 48000.0;
    for (const auto& [isa, isaName] : instructionSets())
    {
        for (const auto& r : rows)
        {
            Corvane::Track track (3, cache, formats), reference (3, cache, formats);
            track.useInstructionSet (isa);
            for (auto* t : { &track, &reference })
            {
                t->prepareForPlayback (rate, r.block);
                t->hpfCutoff = r.highPass ? 70.0f : 0.0f;
                t->hpfDirty = true;
                t->eqLow = r.eq ? 2.0f : 0.0f;
                t->eqMid = r.eq ? -3.0f : 0.0f;
                t->eqHigh = r.eq ? 1.5f : 0.0f;
                t->eqDirty = true;
                t->compAmount = r.compAmount;
                t->gain = 0.8f;
                t->tapeDrive = 0.5f;
                t->harmColor = r.harmColor;
                t->wowEnabled = true;
                t->flutterDepth = r.flutterDepth;
            }

            // The programme switches between mono and stereo stretches when not mono throughout, so
            // the channels fall in and out of step.
            Programme monoProgramme (rate, 9, true), stereoProgramme (rate, 9, false);
            float worst = 0.0f;
            int block = 0;
            for (int done = 0; done < (int) rate * 4; done += r.block, ++block)
            {
                auto& source = (r.mono || (block / 40) % 2 == 0) ? monoProgramme : stereoProgramme;
                source.fill (track.processBuffer, r.block);
                if (r.silentTail && done >= (int) rate * 2)
                    track.processBuffer.clear();
                reference.processBuffer.makeCopyOf (track.processBuffer, true);
                track.processInPlace (r.block);
                track.applyWowAndFlutter (r.block);
                Reference::processInPlace (reference, r.block);
                Reference::applyWowAndFlutter (reference, r.block);
                worst = juce::jmax (worst, largestDifference (track.processBuffer, reference.processBuffer, r.block));
            }
            report (std::string ("track chain, ") + r.what + ", " + isaName, worst);
            EXPECT_LE (worst, bound) << r.what << ", " << isaName;
        }
    }
}

TEST (EngineEquivalence, EchoReturnMatchesItsPreviousForm)
{
    struct Row
    {
        double rate;
        int block;
    };
    // At 8 kHz and the shortest echo the nearest head is only a few hundred samples behind, so
    // the stretches are shorter than the blocks.
    const Row rows[] = { { 48000.0, 128 }, { 44100.0, 512 }, { 8000.0, 512 } };

    for (const auto& r : rows)
    {
        auto echo = std::make_unique<Corvane::EchoSendProcessor>();
        auto reference = std::make_unique<Reference::EchoSendProcessor>();
        echo->prepare (r.rate, r.block);
        reference->prepare (r.rate, r.block);

        Programme programme (r.rate, 3);
        juce::AudioBuffer<float> send (2, r.block), a (2, r.block), b (2, r.block);
        float worst = 0.0f;
        const int blocks = (int) (r.rate * 4) / r.block;
        for (int k = 0; k < blocks; ++k)
        {
            programme.fill (send, r.block);
            // Controls move through the run: delay glides, head changes with crossfades, strong
            // feedback, the reverb heard.
            const float rateControl = k < blocks / 2 ? 0.3f : (k < 3 * blocks / 4 ? 0.0f : 1.0f);
            const int heads = (k / 40) % 7;
            const float feedback = (k / 60) % 2 == 1 ? 1.3f : 0.5f;
            a.clear();
            b.clear();
            echo->process (send, a, r.block, 0.2f, 0.7f, rateControl, feedback, 0.5f, heads, 0.5f, -0.3f, 0.6f, 0.9f);
            reference->process (send, b, r.block, 0.2f, 0.7f, rateControl, feedback, 0.5f, heads, 0.5f, -0.3f, 0.6f, 0.9f);
            worst = juce::jmax (worst, largestDifference (a, b, r.block));
        }
        report ("echo return at " + juce::String (r.rate).toStdString() + " Hz, blocks of " + std::to_string (r.block), worst);
        EXPECT_LE (worst, bound) << r.rate << " " << r.block;
    }
}
