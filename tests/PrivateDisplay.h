#pragma once

// An X display that belongs to one test process: Xvfb on a number that it picks itself
// (-displayfd, so two runs never race for one), open only to clients that hold its cookie, with
// DISPLAY and XAUTHORITY pointing at it. The interface tests open windows; on the display that
// DISPLAY happened to name (a user's screen, or another program's server that may go away in the
// middle of the run), or on the framework's fallback ":0" when none is named, their result would
// depend on whatever else runs on the machine.

#include "JackServer.h"

#include <poll.h>
#include <random>

namespace TestKit
{
// Creates on the display the atoms of the window-manager protocols and window states, as a window
// manager or any desktop does: the framework looks them up without creating them and uses them
// unchecked on its windows, and outside an application object nothing catches the X error that
// an atom of 0 then causes (PrivateDisplayAtoms.cpp).
bool internWindowManagerAtoms (const std::string& display);

class PrivateDisplay
{
public:
    // The cookie and the server's log are kept in the folder, which must exist.
    explicit PrivateDisplay (juce::File folderToUse)
        : folder (std::move (folderToUse)), server (folder.getChildFile ("xvfb.log"))
    {
    }

    // Stops the server; the framework's connection to it must be closed first. Should the process
    // die without getting here, the server still goes with it (ChildProgram).
    ~PrivateDisplay() { server.stop(); }

    PrivateDisplay (const PrivateDisplay&) = delete;
    PrivateDisplay& operator= (const PrivateDisplay&) = delete;

    // Starts the server and points DISPLAY and XAUTHORITY at it; an error text, empty on success.
    juce::String start()
    {
        const auto xvfb = findOnPath ("Xvfb");
        if (xvfb == juce::File())
            return "Xvfb is missing (Debian package xvfb; scripts/install-deps.sh installs it)";

        const auto cookieFile = folder.getChildFile ("Xauthority");
        if (! writeCookie (cookieFile))
            return "cannot write " + cookieFile.getFullPathName();

        int fds[2];
        if (::pipe (fds) != 0)
            return "pipe failed";
        auto error = server.start ({ xvfb.getFullPathName().toStdString(), "-displayfd", std::to_string (fds[1]),
                                     "-auth", cookieFile.getFullPathName().toStdString(), "-nolisten", "tcp",
                                     "-noreset", "-screen", "0", "1920x1080x24" },
                                   fds[1]);
        ::close (fds[1]);

        // Xvfb writes the number once it accepts clients; the pipe closes without one if it fails.
        std::string number;
        pollfd p { fds[0], POLLIN, 0 };
        while (error.isEmpty() && ::poll (&p, 1, 15000) > 0)
        {
            char c = 0;
            if (::read (fds[0], &c, 1) != 1 || c == '\n')
                break;
            number += c;
        }
        ::close (fds[0]);
        if (error.isNotEmpty())
            return error;
        if (number.empty())
            return "Xvfb did not start" + server.output ("Xvfb");

        name = ":" + number;
        setenv ("DISPLAY", name.c_str(), 1);
        setenv ("XAUTHORITY", cookieFile.getFullPathName().toRawUTF8(), 1);
        if (! internWindowManagerAtoms (name))
            return "cannot open the display " + juce::String (name) + server.output ("Xvfb");
        return {};
    }

    // ":N" once started.
    const std::string& displayName() const { return name; }

private:
    // One MIT-MAGIC-COOKIE-1 entry for any address and display number, in the Xauthority format:
    // big-endian 16-bit family, then address, display number, protocol name and data, each as a
    // big-endian 16-bit length and its bytes. The server reads the cookie from it at start-up,
    // and the framework's connection (through XAUTHORITY) sends it.
    static bool writeCookie (const juce::File& file)
    {
        std::random_device random;
        juce::MemoryBlock cookie;
        for (int i = 0; i < 4; ++i)
        {
            const auto word = (uint32_t) random();
            cookie.append (&word, sizeof (word));
        }

        juce::MemoryOutputStream out;
        const auto field = [&out] (const void* data, size_t size) {
            out.writeShortBigEndian ((short) size);
            out.write (data, size);
        };
        out.writeShortBigEndian ((short) 0xffff); // FamilyWild
        field ("", 0);                            // any address
        field ("", 0);                            // any display number
        const std::string protocol = "MIT-MAGIC-COOKIE-1";
        field (protocol.data(), protocol.size());
        field (cookie.getData(), cookie.getSize());
        return file.replaceWithData (out.getData(), out.getDataSize());
    }

    const juce::File folder;
    ChildProgram server;
    std::string name;
};
} // namespace TestKit
