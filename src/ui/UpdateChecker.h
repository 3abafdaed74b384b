#pragma once

namespace Corvane
{
// The update checker. The program looks for no updates: both operations do nothing, and nothing
// in the running application calls them except the main component's forwarding handler.
class UpdateChecker
{
public:
    UpdateChecker();
    ~UpdateChecker();

    UpdateChecker (const UpdateChecker&) = delete;
    UpdateChecker& operator= (const UpdateChecker&) = delete;

    void checkForUpdates();
    void setAutomaticChecksEnabled (bool enabled);

private:
    // Room for an implementation that a build with update checks would provide; always null here.
    struct Impl;
    Impl* impl = nullptr;
};
} // namespace Corvane
