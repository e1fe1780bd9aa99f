// Start-up as an operator meets it: the whole process, from fork to its window
// being mapped on an X server, and its resident memory once it is idle,
// against a Qt Widgets program that does nothing but show one window. The
// programs start in turns, so that each ratio compares starts made side by
// side.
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
#include <map>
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

struct Program {
    std::string name;
    std::vector<std::string> command;
};

// Every start, by program, in the order made.
std::map<std::string, std::vector<Launch>> launches;

// Each iteration is a round in which every program starts once, in an order
// that rotates from round to round: a neighbour's burst of work, or whatever
// one start leaves warm for the next, falls on all of them alike.
void BM_StartUpRounds(benchmark::State& state, const std::vector<Program>& programs) {
    try {
        // The first start of each pays for reading its libraries from disk; an
        // operator's machine has them in its page cache after the first day.
        for (const Program& program : programs) watcher->Run(program.command, server->display());
        std::size_t round = 0;
        for (auto _ : state) {
            double seconds = 0;
            for (std::size_t k = 0; k < programs.size(); ++k) {
                const Program& program = programs[(round + k) % programs.size()];
                const Launch launch = watcher->Run(program.command, server->display());
                launches[program.name].push_back(launch);
                seconds += launch.seconds;
            }
            state.SetIterationTime(seconds);
            ++round;
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

std::vector<double> Times(const std::string& name) {
    std::vector<double> ms;
    for (const Launch& launch : launches[name]) ms.push_back(launch.seconds * 1e3);
    return ms;
}

std::vector<double> Rss(const std::string& name) {
    std::vector<double> mib;
    for (const Launch& launch : launches[name]) mib.push_back(static_cast<double>(launch.rssKiB) / 1024);
    return mib;
}

// Round by round, one program's figure over another's.
std::vector<double> Ratios(const std::vector<double>& top, const std::vector<double>& bottom) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < std::min(top.size(), bottom.size()); ++i) ratios.push_back(top[i] / bottom[i]);
    return ratios;
}

Figures Summarise() {
    Figures figures;
    const std::vector<double> ours = Times("cardreader"), minimal = Times("minimal_window"),
                              label = Times("minimal_window_text");
    if (ours.empty() || ours.size() != minimal.size() || ours.size() != label.size()) {
        figures.Missing("start-up ratio, cardreader / minimal + label", "not every round finished");
        return figures;
    }
    const std::string starts = "starts";
    figures.Info("start-up to window mapped, cardreader", Median(ours), "ms", Interquartile(ours, starts));
    figures.Info("start-up to window mapped, minimal Qt window", Median(minimal), "ms", Interquartile(minimal, starts));
    figures.Info("start-up, minimal window + one Chinese label", Median(label), "ms", Interquartile(label, starts));
    // A window with no text never builds the font database; any window that
    // shows text pays for it, so the floor is the minimal window with a label.
    const std::vector<double> toTextless = Ratios(ours, minimal), toLabel = Ratios(ours, label);
    figures.Info("start-up ratio, cardreader / textless minimal", Median(toTextless), "",
                 Interquartile(toTextless, "rounds"));
    figures.AtMost("start-up ratio, cardreader / minimal + label", Median(toLabel), 1.3, "",
                   Interquartile(toLabel, "rounds"));

    const std::vector<double> rssOurs = Rss("cardreader"), rssMinimal = Rss("minimal_window"),
                              rssLabel = Rss("minimal_window_text");
    figures.Info("resident memory after start, cardreader", Median(rssOurs), "MiB", Interquartile(rssOurs, starts));
    figures.Info("resident memory after start, minimal Qt window", Median(rssMinimal), "MiB",
                 Interquartile(rssMinimal, starts));
    figures.Info("resident memory, minimal window + one Chinese label", Median(rssLabel), "MiB",
                 Interquartile(rssLabel, starts));
    const std::vector<double> rssRatio = Ratios(rssOurs, rssMinimal);
    figures.AtMost("resident memory ratio, cardreader / minimal", Median(rssRatio), 1.5, "",
                   Interquartile(rssRatio, "rounds"));
    for (const auto& name : {"cardreader", "minimal_window", "minimal_window_text"}) {
        figures.Samples(std::string("start_ms/") + name, Times(name));
        figures.Samples(std::string("rss_mib/") + name, Rss(name));
    }
    return figures;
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
    const std::vector<Program> programs = {
        {"minimal_window", {minimal}},
        {"minimal_window_text", {minimal, "--text"}},
        {"cardreader", {ours.dir() + "cardreader"}},
    };
    benchmark::RegisterBenchmark("StartUpRounds", BM_StartUpRounds, programs)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(30);
    return RunAndFinish(argc, argv, Summarise);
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
