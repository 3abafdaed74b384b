#pragma once

// The program allows one copy of itself on the machine at a time. The framework keeps that with a
// write lock (fcntl) on "/var/tmp/juceAppLock_" + the application's name ("/tmp" when there is no
// /var/tmp), whatever the user, home or display: a copy that cannot take the lock quits at once,
// before it opens a window, and says nothing. The end-to-end tests look here first, so that they
// can say why no window came.

#include <juce_core/juce_core.h>

#include <fcntl.h>
#include <unistd.h>

namespace InstanceLock
{
inline juce::File lockFile()
{
    const juce::File varTmp ("/var/tmp");
    return (varTmp.isDirectory() ? varTmp : juce::File ("/tmp")).getChildFile ("juceAppLock_Lumbrel");
}

// Empty while no other process holds the lock; else a sentence that names the copy holding it.
inline juce::String otherCopy()
{
    const auto file = lockFile();
    // The framework opens the file for writing; a copy that cannot (another user's file) runs
    // without the lock and blocks nobody, and is not blocked.
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return {};
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const bool held = ::fcntl (fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    ::close (fd);
    if (! held)
        return {};

    juce::String who = "another copy of Lumbrel";
    if (lock.l_pid > 0)
    {
        who << " (process " << (int) lock.l_pid;
        const auto command = juce::File ("/proc/" + juce::String ((int) lock.l_pid) + "/cmdline")
                                 .loadFileAsString().replaceCharacter ('\0', ' ').trim();
        if (command.isNotEmpty())
            who << ": " << command;
        who << ")";
    }
    return who + " is running on this machine and holds " + file.getFullPathName()
         + ": while it runs, the program under test quits at once without a window. Close it and run the "
           "tests again.";
}
} // namespace InstanceLock
