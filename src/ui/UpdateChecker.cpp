/*
 * Defines the checker with empty operations; constructing and destroying it touches no
 * implementation.
 */
#include "ui/UpdateChecker.h"

namespace Corvane
{
UpdateChecker::UpdateChecker() : impl (nullptr) {}

UpdateChecker::~UpdateChecker() = default;

void UpdateChecker::checkForUpdates() {}

void UpdateChecker::setAutomaticChecksEnabled (bool) {}
} // namespace Corvane
