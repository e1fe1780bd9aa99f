// The benchmark programs' reporter and repetition policy: every benchmark runs
// several times and its figure is the best repetition, since on a shared
// machine the other runs measure the neighbours as much as us.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/Figures.h"

namespace cardreader::bench {

inline double Fastest(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

// Five repetitions, reported as their mean, median, spread and fastest.
inline void Repeated(benchmark::internal::Benchmark* benchmark) {
    benchmark->Repetitions(5)->ReportAggregatesOnly(true)->ComputeStatistics("min", Fastest);
}

// One benchmark's result: its fastest repetition, or its only run.
struct Result {
    double seconds = 0;     // real time per iteration
    double cpuSeconds = 0;  // this process's CPU time per iteration
    std::map<std::string, double> counters;
};

// Prints as usual and keeps each benchmark's result for the figure lines.
class FigureReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const bool aggregate = run.run_type == Run::RT_Aggregate;
            if (aggregate ? run.aggregate_name != "min" : run.repetitions > 1) continue;
            Result result;
            const double perSecond = benchmark::GetTimeUnitMultiplier(run.time_unit);
            result.seconds = run.GetAdjustedRealTime() / perSecond;
            result.cpuSeconds = run.GetAdjustedCPUTime() / perSecond;
            for (const auto& [name, counter] : run.counters) result.counters[name] = counter.value;
            std::string key = run.run_name.function_name;
            if (!run.run_name.args.empty()) key += "/" + run.run_name.args;
            results_[key] = result;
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

// Runs the registered benchmarks with the figure reporter; the caller then
// turns results into figures.
inline void RunAll(int argc, char** argv, FigureReporter& reporter) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}

}  // namespace cardreader::bench
