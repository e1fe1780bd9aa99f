// cardread's cost over the device calls it makes, as a whole process from
// exec to its record: cardread and a C program that makes the same calls
// start in turns, and the figure is the median of the pairs' differences.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"

namespace cardreader::bench {
namespace {

const char* const HanId = "110105199003151239";

// One run of a program: fork, exec, and the clock stops when its whole
// first line has arrived on the pipe. Returns the seconds taken.
double RunToFirstLine(const std::string& program) {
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
    while (line.find('\n') == std::string::npos) {
        const ssize_t got = ::read(out[0], buffer, sizeof buffer);
        if (got <= 0) break;
        line.append(buffer, static_cast<std::size_t>(got));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (line.find(HanId) == std::string::npos || status != 0) throw std::runtime_error(program + " printed no record");
    return seconds;
}

// Every run, by program, in the order made (milliseconds).
std::map<std::string, std::vector<double>> runs;

// Each iteration is a pair: cardread and the floor, which of them first
// alternating from pair to pair.
void BM_CardreadPairs(benchmark::State& state) {
    static const ProgramDirCopy copy({CARDREAD_FILE, DEVICE_CALLS_ONLY_FILE});
    const std::string programs[] = {copy.dir() + "cardread", copy.dir() + "device_calls_only"};
    const std::string names[] = {"cardread", "device_calls_only"};
    try {
        // The first run of each reads it from disk.
        for (const std::string& program : programs) RunToFirstLine(program);
        int pair = 0;
        for (auto _ : state) {
            double seconds = 0;
            for (int k = 0; k < 2; ++k) {
                const int which = (pair + k) % 2;
                const double taken = RunToFirstLine(programs[which]);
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
BENCHMARK(BM_CardreadPairs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

Figures Summarise() {
    Figures figures;
    const std::vector<double>& ours = runs["cardread"];
    const std::vector<double>& floor = runs["device_calls_only"];
    const char* const added = "cardread added to the device calls (paired)";
    if (ours.empty() || ours.size() != floor.size()) {
        figures.Missing(added, "not every pair finished");
        return figures;
    }
    std::vector<double> differences;
    for (std::size_t i = 0; i < ours.size(); ++i) differences.push_back(ours[i] - floor[i]);
    figures.Info("cardread, exec to record printed", Median(ours), "ms", Interquartile(ours, "runs"));
    figures.Info("  a C program making the same device calls, exec to its line", Median(floor), "ms",
                 Interquartile(floor, "runs"));
    figures.AtMost(added, Median(differences), 5, "ms", Interquartile(differences, "pairs"));
    figures.Samples("run_ms/cardread", ours);
    figures.Samples("run_ms/device_calls_only", floor);
    return figures;
}

}  // namespace
}  // namespace cardreader::bench

int main(int argc, char** argv) {
    using namespace cardreader::bench;
    const std::string results = ResultsPath(argc, argv);
    FigureReporter reporter;
    RunAll(argc, argv, reporter);
    Finish(Summarise(), results);
    return 0;
}
