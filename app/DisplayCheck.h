// Whether the window can be shown at all, asked before Qt is started: without
// a display Qt's platform plugin aborts the program with a core dump and a
// text about reinstalling it.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace cardreader::app {

// What tells Qt where to put the window, as the program was started.
struct DisplaySettings {
    std::optional<std::string> platform;        // -platform, else QT_QPA_PLATFORM
    std::optional<std::string> display;         // -display, else DISPLAY
    std::optional<std::string> waylandDisplay;  // WAYLAND_DISPLAY
    bool waylandSocket = false;                 // WAYLAND_SOCKET: a connection handed over
    std::optional<std::string> runtimeDir;      // XDG_RUNTIME_DIR
};

// Read from the environment and from the arguments Qt itself takes.
DisplaySettings StartedDisplaySettings(int argc, char** argv);

// Whether a display server answers: an X server at a display name, a
// Wayland compositor at a socket path.
struct DisplayProbes {
    std::function<bool(const std::string& display)> x11;
    std::function<bool(const std::string& socketPath)> wayland;
};

// Probes that connect, the way Qt's xcb and Wayland plugins will.
DisplayProbes ConnectingProbes();

// Nothing when the platform needs no display server (offscreen, minimal,
// vnc …, or any list Qt may fall back along to one of them) or one it can
// use answers; otherwise the one line to tell the operator, naming the
// display settings that were tried.
std::optional<std::string> NoDisplayMessage(const DisplaySettings& settings, const DisplayProbes& probes);

}  // namespace cardreader::app
