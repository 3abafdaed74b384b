// The one main of the benchmark binary: initialises JUCE around the run. Benchmark files only
// register their benchmarks (no BENCHMARK_MAIN of their own).
#include <juce_events/juce_events.h>
#include <benchmark/benchmark.h>

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
