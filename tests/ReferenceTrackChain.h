#pragma once

#include "engine/Track.h"

// A track's playback chain as it computed before its speed work: the reference that
// Track::processInPlace and Track::applyWowAndFlutter must reproduce sample for sample.
namespace Reference
{
void processInPlace (Corvane::Track& track, int numSamples);
void applyWowAndFlutter (Corvane::Track& track, int numSamples) noexcept;
} // namespace Reference
