// The benchmark programs' reporter and repetition policy: every benchmark runs
// several times, and its figure is the median repetition with the fastest and
// slowest beside it, since on a shared machine any one run may measure the
// neighbours as much as us.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "bench/Figures.h"

namespace cardreader::bench {

inline double Fastest(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }
inline double Slowest(const std::vector<double>& values) { return *std::max_element(values.begin(), values.end()); }

constexpr int Repetitions = 5;

// Five repetitions; the console shows their mean, median, spread, fastest
// and slowest, the JSON results every repetition as well.
inline void Repeated(benchmark::internal::Benchmark* benchmark) {
    benchmark->Repetitions(Repetitions)
        ->DisplayAggregatesOnly(true)
        ->ComputeStatistics("min", Fastest)
        ->ComputeStatistics("max", Slowest);
}

// One benchmark's result over its repetitions, or its only run.
struct Result {
    double seconds = 0;     // median real time per iteration
    double fastest = 0;     // the fastest repetition's
    double slowest = 0;     // the slowest repetition's
    double cpuSeconds = 0;  // this process's CPU time per iteration, median
    int runs = 1;
    std::map<std::string, double> counters;  // medians

    // The fastest to the slowest repetition, in the unit the scale gives.
    Spread Range(double scale) const {
        return {fastest * scale, slowest * scale, "min to max of " + std::to_string(runs) + " runs"};
    }
};

// Prints as usual and keeps each benchmark's result for the figures.
class FigureReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            std::string key = run.run_name.function_name;
            if (!run.run_name.args.empty()) key += "/" + run.run_name.args;
            Result& result = results_[key];
            const double perSecond = benchmark::GetTimeUnitMultiplier(run.time_unit);
            const double real = run.GetAdjustedRealTime() / perSecond;
            const bool aggregate = run.run_type == Run::RT_Aggregate;
            if (!aggregate && run.repetitions > 1) continue;
            const std::string statistic = aggregate ? run.aggregate_name : "median";
            if (statistic == "min") result.fastest = real;
            if (statistic == "max") result.slowest = real;
            if (statistic != "median") continue;
            result.seconds = real;
            result.cpuSeconds = run.GetAdjustedCPUTime() / perSecond;
            result.runs = static_cast<int>(run.repetitions);
            if (!aggregate) result.fastest = result.slowest = real;
            for (const auto& [name, counter] : run.counters) result.counters[name] = counter.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    std::optional<Result> Find(const std::string& key) const {
        const auto found = results_.find(key);
        if (found == results_.end()) return std::nullopt;
        return found->second;
    }

private:
    std::map<std::string, Result> results_;
};

// Runs the registered benchmarks with the figure reporter, the machine's
// description in the results' context; the caller then turns results into
// figures and hands them to Finish.
inline void RunAll(int argc, char** argv, FigureReporter& reporter) {
    for (const auto& [key, value] : MachineContext()) benchmark::AddCustomContext(key, value);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}

// A benchmark program's whole run: its benchmarks, then the figures summarise
// makes of them (from the reporter's results or from what the benchmarks kept),
// printed and added to the results file named on the command line.
template <typename Summarise>
int RunAndFinish(int argc, char** argv, const Summarise& summarise) {
    const std::string results = ResultsPath(argc, argv);
    FigureReporter reporter;
    RunAll(argc, argv, reporter);
    if constexpr (std::is_invocable_v<const Summarise&, const FigureReporter&>)
        Finish(summarise(reporter), results);
    else
        Finish(summarise(), results);
    return 0;
}

}  // namespace cardreader::bench
