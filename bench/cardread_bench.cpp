// cardread's cost over the device calls it makes, as a whole process from
// exec to its exit: cardread and a C program that makes the same calls run
// in pairs, which of them first alternating from pair to pair, and the
// figures are the medians of the pairs' ratios and differences. Then the
// installed layout's cardread against the folder's, in pairs too.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"

namespace cardreader::bench {
namespace {

const char* const HanId = "110105199003151239";

// One run of a program: fork, exec, and the clock stops when it has exited
// and been reaped, its output read to the end meanwhile: what a script that
// runs it waits for, teardown included. Returns the seconds taken.
double RunToExit(const std::string& program) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(out[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        line.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (line.find(HanId) == std::string::npos || status != 0) throw std::runtime_error(program + " printed no record");
    return seconds;
}

// Every run, by program, in the order made (milliseconds).
std::map<std::string, std::vector<double>> runs;

// Each iteration is a pair: the two programs, which of them first
// alternating from pair to pair, so that neither always runs warm.
void RunPairs(benchmark::State& state, const std::string (&programs)[2], const std::string (&names)[2]) {
    try {
        // The first run of each reads it from disk.
        for (const std::string& program : programs) RunToExit(program);
        int pair = 0;
        for (auto _ : state) {
            double seconds = 0;
            for (int k = 0; k < 2; ++k) {
                const int which = (pair + k) % 2;
                const double taken = RunToExit(programs[which]);
                runs[names[which]].push_back(taken * 1e3);
                seconds += taken;
            }
            state.SetIterationTime(seconds);
            ++pair;
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

// cardread against the floor: the device calls alone.
void BM_CardreadPairs(benchmark::State& state) {
    static const ProgramDirCopy copy({CARDREAD_FILE, DEVICE_CALLS_ONLY_FILE});
    const std::string programs[] = {copy.dir() + "cardread", copy.dir() + "device_calls_only"};
    const std::string names[] = {"cardread", "device_calls_only"};
    RunPairs(state, programs, names);
}
BENCHMARK(BM_CardreadPairs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

// The installed layout: scripts/bench stages a build configured with
// -DCARDREADER_INSTALLED=ON under CARDREADER_INSTALLED_ROOT, as its package
// lays it out. That program looks for the device libraries in the
// administrator's directory first, so the stand-in libraries are put there:
// a directory of ours is bound over /usr/local/lib in a mount namespace of
// this process's own, which nothing else on the machine sees. Its photo
// files go to $XDG_DATA_HOME/cardreader/, on the same disk as the folder's.
struct Installed {
    std::string program;
    std::string why;  // empty when it can run
    std::unique_ptr<ProgramDirCopy> admin, data;
};
Installed installed;

void PrepareInstalled() {
    const char* root = std::getenv("CARDREADER_INSTALLED_ROOT");
    if (root == nullptr || *root == '\0') {
        installed.why = "no installed layout staged (scripts/bench stages one)";
        return;
    }
    installed.program = std::string(root) + "/usr/bin/cardread";
    if (::access(installed.program.c_str(), X_OK) != 0) {
        installed.why = installed.program + " is missing";
        return;
    }
    installed.admin = std::make_unique<ProgramDirCopy>();
    installed.data = std::make_unique<ProgramDirCopy>();
    const std::filesystem::path lib = installed.admin->path() / "lib";
    std::filesystem::create_directories(lib / "cardreader");
    for (const char* name : {"libsdtapi.so", "libwltrs.so"})
        std::filesystem::copy_file(installed.admin->path() / name, lib / "cardreader" / name);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(lib.c_str(), "/usr/local/lib", nullptr, MS_BIND, nullptr) != 0) {
        installed.why = std::string("no private mount namespace: ") + std::strerror(errno);
        return;
    }
    ::setenv("XDG_DATA_HOME", installed.data->path().c_str(), 1);
}

void BM_InstalledAgainstFolder(benchmark::State& state) {
    if (!installed.why.empty()) return state.SkipWithError(installed.why.c_str());
    static const ProgramDirCopy copy({CARDREAD_FILE});
    const std::string programs[] = {installed.program, copy.dir() + "cardread"};
    const std::string names[] = {"installed", "folder"};
    RunPairs(state, programs, names);
}
BENCHMARK(BM_InstalledAgainstFolder)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

// Two runs of one program differ by more than this in the median of 200
// pairs' ratios only if one really is slower.
constexpr double SameSpeed = 1.02;

void InstalledFigures(Figures& figures) {
    const char* const ratio = "installed cardread / the folder's, exec to exit (paired)";
    const std::vector<double>& ours = runs["installed"];
    const std::vector<double>& folder = runs["folder"];
    if (ours.empty() || ours.size() != folder.size()) {
        figures.Missing(ratio, installed.why.empty() ? "not every pair finished" : installed.why);
        return;
    }
    std::vector<double> ratios;
    for (std::size_t i = 0; i < ours.size(); ++i) ratios.push_back(ours[i] / folder[i]);
    figures.Info("installed cardread (libraries in the admin directory), exec to exit", Median(ours), "ms",
                 Interquartile(ours, "runs"));
    figures.Info("  the folder build's cardread, the same", Median(folder), "ms", Interquartile(folder, "runs"));
    figures.AtMost(ratio, Median(ratios), SameSpeed, "", Interquartile(ratios, "pairs"));
    figures.Samples("run_ms/installed", ours);
    figures.Samples("run_ms/folder", folder);
}

Figures Summarise() {
    Figures figures;
    const std::vector<double>& ours = runs["cardread"];
    const std::vector<double>& floor = runs["device_calls_only"];
    const char* const ratio = "cardread / the device calls alone, exec to exit (paired)";
    if (ours.empty() || ours.size() != floor.size()) {
        figures.Missing(ratio, "not every pair finished");
        InstalledFigures(figures);
        return figures;
    }
    std::vector<double> differences, ratios;
    for (std::size_t i = 0; i < ours.size(); ++i) {
        differences.push_back(ours[i] - floor[i]);
        ratios.push_back(ours[i] / floor[i]);
    }
    figures.Info("cardread, exec to exit", Median(ours), "ms", Interquartile(ours, "runs"));
    figures.Info("  a C program making the same device calls, exec to exit", Median(floor), "ms",
                 Interquartile(floor, "runs"));
    figures.AtMost(ratio, Median(ratios), 1.10, "", Interquartile(ratios, "pairs"));
    figures.AtMost("cardread added to the device calls, exec to exit (paired)", Median(differences), 5, "ms",
                   Interquartile(differences, "pairs"));
    figures.Samples("run_ms/cardread", ours);
    figures.Samples("run_ms/device_calls_only", floor);
    InstalledFigures(figures);
    return figures;
}

}  // namespace
}  // namespace cardreader::bench

int main(int argc, char** argv) {
    using namespace cardreader::bench;
    PrepareInstalled();
    return RunAndFinish(argc, argv, Summarise);
}
