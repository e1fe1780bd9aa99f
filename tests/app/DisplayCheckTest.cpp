// The check before Qt starts: which display servers each platform setting
// sends it to, what is tried, what the operator is told, and the probes
// against a socket that answers and one that does not.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/DisplayCheck.h"
#include "support/TempDir.h"

namespace cardreader::test {
namespace {

using app::DisplayProbes;
using app::DisplaySettings;
using app::NoDisplayMessage;

// Converts to an empty std::optional of any type, so the case tables can write "unset" for a
// variable, option or directory that is not there.
constexpr std::nullopt_t unset = std::nullopt;

// Answers for the displays and sockets it is told of, and notes every try.
struct Probes {
    // Each argument names the one X display or Wayland socket path that answers; left empty, no
    // probe of that kind ever answers.
    Probes(std::optional<std::string> display = std::nullopt, std::optional<std::string> socket = std::nullopt)
        : liveDisplay(std::move(display)), liveSocket(std::move(socket)) {}

    // Compared as an optional against a plain string, so an empty optional never equals any
    // display and every X try then fails.
    std::optional<std::string> liveDisplay;
    std::optional<std::string> liveSocket;
    // Each probe appends here in call order, prefixed "x11 " or "wayland ", so a case checks both
    // which servers were tried and in what order.
    std::vector<std::string> tried;

    // The returned lambdas capture this, so they record into and answer from this Probes object,
    // which must outlive them. Called on a copy, they record into that copy.
    DisplayProbes Get() {
        return {[this](const std::string& display) {
                    tried.push_back("x11 " + display);
                    return display == liveDisplay;
                },
                [this](const std::string& path) {
                    tried.push_back("wayland " + path);
                    return path == liveSocket;
                }};
    }
};

TEST(NoDisplayMessage, TriesWhatThePlatformUsesAndNamesWhatItTried) {
    // Settings are given in the order platform, DISPLAY, WAYLAND_DISPLAY, the handed-over socket
    // flag and the runtime directory, as the cases below use them.
    struct Case {
        const char* what;
        DisplaySettings settings;
        Probes probes;
        // Empty when a display answered or the platform needs none; otherwise the text the
        // operator is shown.
        std::optional<std::string> message;
        std::vector<std::string> tried;
    };
    // The text when neither variable is set at all, as distinct from set but empty.
    const std::string noDisplay = "No display could be opened (DISPLAY unset, WAYLAND_DISPLAY unset).";
    // Traced: with WAYLAND_DISPLAY "wayland-1" and runtime "/run/user/0", the probe gets
    // "/run/user/0/wayland-1". With no WAYLAND_DISPLAY it gets ".../wayland-0", but the message
    // still says unset. Even when the platform list puts wayland-egl first, X is tried first. A
    // relative socket with no runtime directory is never tried. Options after ":" and letter case
    // are ignored. Any offscreen or minimal entry means nothing is tried. A line break and DEL
    // each show as "?" in the message, while the probe still gets the raw value.
    const Case cases[] = {
        {"nothing set", {unset, unset, unset, false, unset}, {}, noDisplay, {}},
        {"nothing set, a runtime directory without a compositor", {unset, unset, unset, false, "/run/user/0"}, {},
         noDisplay, {"wayland /run/user/0/wayland-0"}},
        {"an X server that answers", {unset, ":0", unset, false, unset}, {":0", unset}, unset, {"x11 :0"}},
        {"an X display nobody serves", {unset, ":4242", unset, false, unset}, {},
         "No display could be opened (DISPLAY=:4242, WAYLAND_DISPLAY unset).", {"x11 :4242"}},
        {"an empty DISPLAY is not tried", {unset, "", unset, false, unset}, {},
         "No display could be opened (DISPLAY empty, WAYLAND_DISPLAY unset).", {}},
        {"a dead X server, a live compositor", {unset, ":1", "wayland-1", false, "/run/user/0"},
         {unset, "/run/user/0/wayland-1"}, unset, {"x11 :1", "wayland /run/user/0/wayland-1"}},
        {"a compositor at an absolute path", {"wayland", unset, "/tmp/w", false, unset}, {unset, "/tmp/w"}, unset,
         {"wayland /tmp/w"}},
        {"a relative socket without a runtime directory", {"wayland", unset, "wayland-1", false, unset}, {},
         "No display could be opened (WAYLAND_DISPLAY=wayland-1).", {}},
        {"a connection handed over", {"wayland", unset, unset, true, unset}, {}, unset, {}},
        {"xcb alone ignores the compositor", {"xcb", unset, "wayland-1", false, "/run/user/0"},
         {unset, "/run/user/0/wayland-1"}, "No display could be opened (DISPLAY unset).", {}},
        {"plugin options and case", {"XCB:nograb", ":0", unset, false, unset}, {":0", unset}, unset, {"x11 :0"}},
        {"a fallback list of display servers", {"wayland-egl;xcb", ":1", unset, false, "/run/user/0"}, {},
         "No display could be opened (DISPLAY=:1, WAYLAND_DISPLAY unset).",
         {"x11 :1", "wayland /run/user/0/wayland-0"}},
        {"an empty platform is Qt's default", {"", unset, unset, false, unset}, {}, noDisplay, {}},
        {"offscreen needs no display", {"offscreen", unset, unset, false, unset}, {}, unset, {}},
        {"nor does minimal with options", {"minimal:enable_fonts", unset, unset, false, unset}, {}, unset, {}},
        {"nor a list Qt can fall back along to offscreen", {"xcb;offscreen", ":4242", unset, false, unset}, {},
         unset, {}},
        {"a line break in the value stays on one line", {"xcb", "a\nb\x7f", unset, false, unset}, {},
         "No display could be opened (DISPLAY=a?b?).", {"x11 a\nb\x7f"}},
    };
    // Each case is copied because cases is const and Get is not. The copy's tried list is what
    // fills during the call and is then checked.
    for (Case c : cases) {
        EXPECT_EQ(NoDisplayMessage(c.settings, c.probes.Get()), c.message) << c.what;
        EXPECT_EQ(c.probes.tried, c.tried) << c.what;
    }
}

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
public:
    // getenv gives null only when the variable is unset, so old_ tells an unset variable apart
    // from an empty one. A null value unsets the variable for the scope.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // Restores exactly what was there: the old value, or no variable at all.
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    // A copy would restore the variable a second time, after the first one had already put it
    // back.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object. The tests pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

// WAYLAND_SOCKET only needs to be present, which makes the waylandSocket flag true. Options given
// on the command line replace the environment values, field by field.
TEST(StartedDisplaySettings, QtsArgumentsOverrideTheEnvironment) {
    const ScopedEnv platform("QT_QPA_PLATFORM", "xcb");
    const ScopedEnv display("DISPLAY", ":0");
    const ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    const ScopedEnv socket("WAYLAND_SOCKET", "7");
    const ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/0");

    // The arguments are writable arrays and the list ends in a null entry, as a real argv does.
    char program[] = "cardreader";
    char* plain[] = {program, nullptr};
    // With argc 1 only the program name is passed, so every field comes from the environment.
    const DisplaySettings fromEnvironment = app::StartedDisplaySettings(1, plain);
    EXPECT_EQ(fromEnvironment.platform, "xcb");
    EXPECT_EQ(fromEnvironment.display, ":0");
    EXPECT_EQ(fromEnvironment.waylandDisplay, unset);
    EXPECT_TRUE(fromEnvironment.waylandSocket);
    EXPECT_EQ(fromEnvironment.runtimeDir, "/run/user/0");

    char platformOption[] = "-platform", offscreen[] = "offscreen", displayOption[] = "--display", other[] = ":5";
    char dangling[] = "-platform";
    // The trailing "-platform" is the last counted argument and has no value after it. The
    // platform set earlier, "offscreen", must survive it.
    char* given[] = {program, platformOption, offscreen, displayOption, other, dangling, nullptr};
    const DisplaySettings fromArguments = app::StartedDisplaySettings(6, given);
    EXPECT_EQ(fromArguments.platform, "offscreen");
    EXPECT_EQ(fromArguments.display, ":5");
}

TEST(ConnectingProbes, AnswerOnlyWhereSomethingListens) {
    const TempDir dir;
    const std::string listening = dir.dir() + "wayland-1";
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zero-filled address keeps the byte after the copied path as its terminating zero. This
    // only holds if the path is shorter than sun_path.
    ASSERT_LT(listening.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, listening.c_str(), listening.size());
    ASSERT_EQ(::bind(server, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    // Without listen a connect to the bound path is refused, so this is what makes the path
    // "answer".
    ASSERT_EQ(::listen(server, 1), 0);

    const DisplayProbes probes = app::ConnectingProbes();
    EXPECT_TRUE(probes.wayland(listening));
    // A path with no socket behind it fails, and so does one longer than sun_path, which must not
    // be cut and tried.
    EXPECT_FALSE(probes.wayland(dir.dir() + "wayland-9"));
    EXPECT_FALSE(probes.wayland("/" + std::string(200, 'x')));
    // Display 4242: far above what an X server picking its own number takes.
    EXPECT_FALSE(probes.x11(":4242"));
    // Not a display name at all, yet it only yields false.
    EXPECT_FALSE(probes.x11("no display name"));
    ::close(server);
}

}  // namespace
}  // namespace cardreader::test
