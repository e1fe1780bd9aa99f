// The display check before Qt starts: which display servers the platform
// setting allows, and whether one of them answers.
#include "app/DisplayCheck.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <xcb/xcb.h>

namespace cardreader::app {
namespace {

std::optional<std::string> Environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

struct Servers {
    bool x11 = false;
    bool wayland = false;
};

bool IsWaylandPlatform(std::string_view name) { return name.substr(0, 7) == "wayland"; }

// Qt takes a ";"-separated list of plugin names, each with optional
// ":"-separated options, and falls back along it. Nothing when some entry
// needs no display server: then Qt has somewhere to go without one.
std::optional<Servers> ServersToTry(const std::optional<std::string>& platform) {
    if (!platform || platform->empty()) return Servers{true, true};
    Servers servers;
    std::string_view rest = *platform;
    while (!rest.empty()) {
        const std::size_t end = rest.find(';');
        std::string_view entry = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        entry = entry.substr(0, entry.find(':'));
        std::string name(entry);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name.empty()) continue;
        if (name == "xcb")
            servers.x11 = true;
        else if (IsWaylandPlatform(name))
            servers.wayland = true;
        else
            return std::nullopt;
    }
    if (!servers.x11 && !servers.wayland) return Servers{true, true};
    return servers;
}

// libwayland's rule: WAYLAND_DISPLAY, else "wayland-0", under
// XDG_RUNTIME_DIR unless it is an absolute path.
std::optional<std::string> WaylandSocketPath(const DisplaySettings& settings) {
    const std::string name = settings.waylandDisplay.value_or("wayland-0");
    if (!name.empty() && name.front() == '/') return name;
    if (!settings.runtimeDir || settings.runtimeDir->empty()) return std::nullopt;
    return *settings.runtimeDir + "/" + name;
}

// The value as the operator would type it; control characters would break
// the one line, so they show as "?".
std::string Shown(const char* variable, const std::optional<std::string>& value) {
    std::string shown(variable);
    if (!value) return shown + " unset";
    if (value->empty()) return shown + " empty";
    shown += '=';
    for (const char c : *value) shown += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    return shown;
}

bool X11Answers(const std::string& display) {
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    // Even a failed connection is an object to free.
    const bool answers = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return answers;
}

bool WaylandAnswers(const std::string& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool answers = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return answers;
}

}  // namespace

DisplaySettings StartedDisplaySettings(int argc, char** argv) {
    DisplaySettings settings{Environment("QT_QPA_PLATFORM"), Environment("DISPLAY"), Environment("WAYLAND_DISPLAY"),
                             Environment("WAYLAND_SOCKET").has_value(), Environment("XDG_RUNTIME_DIR")};
    // As QGuiApplication reads them: one or two dashes, the value in the
    // next argument, each overriding its environment variable.
    for (int i = 1; i + 1 < argc; ++i) {
        std::string_view option = argv[i];
        if (option.substr(0, 2) == "--") option.remove_prefix(1);
        if (option == "-platform")
            settings.platform = argv[++i];
        else if (option == "-display")
            settings.display = argv[++i];
    }
    return settings;
}

DisplayProbes ConnectingProbes() { return {X11Answers, WaylandAnswers}; }

std::optional<std::string> NoDisplayMessage(const DisplaySettings& settings, const DisplayProbes& probes) {
    const std::optional<Servers> servers = ServersToTry(settings.platform);
    if (!servers) return std::nullopt;
    if (servers->x11 && settings.display && !settings.display->empty() && probes.x11(*settings.display))
        return std::nullopt;
    if (servers->wayland) {
        // A connection handed over cannot be tried without taking it.
        if (settings.waylandSocket) return std::nullopt;
        const std::optional<std::string> path = WaylandSocketPath(settings);
        if (path && probes.wayland(*path)) return std::nullopt;
    }
    std::string tried;
    if (servers->x11) tried = Shown("DISPLAY", settings.display);
    if (servers->wayland) tried += (tried.empty() ? "" : ", ") + Shown("WAYLAND_DISPLAY", settings.waylandDisplay);
    return "No display could be opened (" + tried + ").";
}

}  // namespace cardreader::app
