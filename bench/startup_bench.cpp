// Start-up as an operator meets it: the whole process, from fork to its window
// being mapped on an X server, and its resident memory once it is idle,
// against a Qt Widgets program that does nothing but show one window.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"

namespace cardreader::bench {
namespace {

using Clock = std::chrono::steady_clock;

void SilenceOutput() {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
    }
}

// Our own X server, so that no desktop, window manager or compositor of the
// caller's takes part in what is measured. -displayfd lets it choose a free
// display and tells us once it accepts connections.
class XServer {
public:
    XServer() {
        int ready[2];
        if (::pipe(ready) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::close(ready[0]);
            SilenceOutput();
            const std::string fd = std::to_string(ready[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-noreset", "-nolisten", "tcp", "-screen", "0",
                     "1280x800x24", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(ready[1]);
        std::string number;
        pollfd wait{ready[0], POLLIN, 0};
        char c = 0;
        while (::poll(&wait, 1, 20000) > 0 && ::read(ready[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(ready[0]);
        if (number.empty()) throw std::runtime_error("Xvfb did not start (is the xvfb package installed?)");
        display_ = ":" + number;
    }
    ~XServer() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

struct Launch {
    double seconds = 0;
    long rssKiB = 0;
};

// Watches the root window: with no window manager, a top-level window is a
// child of the root, and its MapNotify is the moment it is on screen.
class Watcher {
public:
    explicit Watcher(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
        if (dpy_ == nullptr) throw std::runtime_error("cannot open display " + display);
        XSelectInput(dpy_, DefaultRootWindow(dpy_), SubstructureNotifyMask);
        pidAtom_ = XInternAtom(dpy_, "_NET_WM_PID", False);
        XSync(dpy_, False);
    }
    ~Watcher() { XCloseDisplay(dpy_); }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // Forks and execs the program and returns once a window of that process
    // is mapped; then waits for it to go idle, reads its memory and kills it.
    Launch Run(const std::vector<std::string>& command, const std::string& display) {
        const std::string& program = command.front();
        Drain();
        const Clock::time_point start = Clock::now();
        const pid_t pid = ::fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pid == 0) {
            SilenceOutput();
            ::setenv("DISPLAY", display.c_str(), 1);
            ::unsetenv("QT_QPA_PLATFORM");
            ::unsetenv("WAYLAND_DISPLAY");
            std::vector<char*> argv;
            for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        Launch launch;
        const bool mapped = WaitForWindowOf(pid, start + std::chrono::seconds(20));
        launch.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (mapped) {
            WaitUntilIdle(pid);
            launch.rssKiB = ResidentKiB(pid);
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        if (!mapped) throw std::runtime_error(program + " showed no window");
        return launch;
    }

private:
    void Drain() {
        XSync(dpy_, False);
        while (XPending(dpy_) > 0) {
            XEvent event;
            XNextEvent(dpy_, &event);
        }
    }

    std::optional<pid_t> WindowPid(Window window) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::optional<pid_t> pid;
        if (XGetWindowProperty(dpy_, window, pidAtom_, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                               &data) == Success &&
            data != nullptr && format == 32 && count == 1) {
            pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
        }
        if (data != nullptr) XFree(data);
        return pid;
    }

    bool WaitForWindowOf(pid_t pid, Clock::time_point deadline) {
        while (Clock::now() < deadline) {
            while (XPending(dpy_) > 0) {
                XEvent event;
                XNextEvent(dpy_, &event);
                if (event.type == MapNotify && !event.xmap.override_redirect && WindowPid(event.xmap.window) == pid)
                    return true;
            }
            if (::waitpid(pid, nullptr, WNOHANG) == pid) return false;
            pollfd x{ConnectionNumber(dpy_), POLLIN, 0};
            ::poll(&x, 1, 50);
        }
        return false;
    }

    static long CpuTicks(pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // Fields after the command name, which may itself hold blanks.
        std::istringstream rest(text.substr(text.rfind(')') + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; rest >> field; ++i) {
            if (i == 14) utime = std::stol(field);
            if (i == 15) {
                stime = std::stol(field);
                break;
            }
        }
        return utime + stime;
    }

    // Idle: no CPU tick used for 100 ms, so the first paint and whatever the
    // event loop does right after start are over.
    static void WaitUntilIdle(pid_t pid) {
        const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(3);
        long last = CpuTicks(pid);
        int quiet = 0;
        while (quiet < 5 && Clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const long now = CpuTicks(pid);
            quiet = now == last ? quiet + 1 : 0;
            last = now;
        }
    }

    static long ResidentKiB(pid_t pid) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        return 0;
    }

    Display* dpy_;
    Atom pidAtom_;
};

std::unique_ptr<XServer> server;
std::unique_ptr<Watcher> watcher;

void BM_StartUp(benchmark::State& state, const std::vector<std::string>& command) {
    // The first start of each pays for reading its libraries from disk; an
    // operator's machine has them in its page cache after the first day.
    static std::set<std::vector<std::string>> warmed;
    try {
        if (warmed.insert(command).second) watcher->Run(command, server->display());
        double rss = 0;
        for (auto _ : state) {
            const Launch launch = watcher->Run(command, server->display());
            state.SetIterationTime(launch.seconds);
            rss += static_cast<double>(launch.rssKiB);
        }
        state.counters["rss_KiB"] = benchmark::Counter(rss, benchmark::Counter::kAvgIterations);
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

void Summarise(const FigureReporter& reporter) {
    const auto ours = reporter.Find("cardreader");
    const auto minimal = reporter.Find("minimal_window");
    const auto withText = reporter.Find("minimal_window_text");
    if (!ours || !minimal || !withText) {
        PrintMissing("start-up ratio, cardreader / minimal + label");
        return;
    }
    PrintInfo("start-up to window mapped, cardreader", ours->seconds * 1e3, "ms");
    PrintInfo("start-up to window mapped, minimal Qt window", minimal->seconds * 1e3, "ms");
    PrintInfo("start-up, minimal window + one Chinese label", withText->seconds * 1e3, "ms");
    // A window with no text never builds the font database; any window that
    // shows text pays for it, so the floor is the minimal window with a label.
    PrintInfo("start-up ratio, cardreader / textless minimal", ours->seconds / minimal->seconds, "");
    PrintAtMost("start-up ratio, cardreader / minimal + label", ours->seconds / withText->seconds, 1.3, "");
    const double rssOurs = ours->counters.at("rss_KiB") / 1024;
    const double rssMinimal = minimal->counters.at("rss_KiB") / 1024;
    const double rssWithText = withText->counters.at("rss_KiB") / 1024;
    PrintInfo("resident memory after start, cardreader", rssOurs, "MiB");
    PrintInfo("resident memory after start, minimal Qt window", rssMinimal, "MiB");
    PrintInfo("resident memory, minimal window + one Chinese label", rssWithText, "MiB");
    PrintAtMost("resident memory ratio, cardreader / minimal", rssOurs / rssMinimal, 1.5, "");
}

}  // namespace
}  // namespace cardreader::bench

int Main(int argc, char** argv) {
    using namespace cardreader::bench;
    // Both run from copies in fresh directories on the same file system; the
    // tool finds its device libraries beside itself, as installed.
    const ProgramDirCopy ours({CARDREADER_PROGRAM_FILE});
    const cardreader::test::TempDir minimalDir;
    std::filesystem::copy_file(CARDREADER_MINIMAL_WINDOW_FILE, minimalDir.path() / "minimal_window");

    const std::string minimal = minimalDir.dir() + "minimal_window";
    const std::pair<const char*, std::vector<std::string>> programs[] = {
        {"minimal_window", {minimal}},
        {"minimal_window_text", {minimal, "--text"}},
        {"cardreader", {ours.dir() + "cardreader"}},
    };
    for (const auto& [name, command] : programs) {
        benchmark::RegisterBenchmark(name, BM_StartUp, command)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(10)
            ->Apply(Repeated);
    }
    FigureReporter reporter;
    RunAll(argc, argv, reporter);
    Summarise(reporter);
    return 0;
}

int main(int argc, char** argv) {
    using namespace cardreader::bench;
    int status = 1;
    // The X server goes with us however we leave.
    try {
        server = std::make_unique<XServer>();
        watcher = std::make_unique<Watcher>(server->display());
        status = Main(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_startup: %s\n", error.what());
    }
    watcher.reset();
    server.reset();
    return status;
}
