// The program directory copies, the statistics and the figures shared by the
// benchmarks and the soak run: each program checks its own goals and writes
// its figures into its JSON results, from which scripts/bench writes the
// table of docs/PERFORMANCE.md.
#pragma once

#include <stdlib.h>
#include <sys/utsname.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/TempDir.h"

namespace cardreader::bench {

// A fresh directory holding copies of the two device libraries (and whatever
// else is asked for), so binding and photo files never touch the build tree.
// The base decides the file system, which the photo files' cost depends on.
class ProgramDirCopy : public cardreader::test::TempDir {
public:
    explicit ProgramDirCopy(const std::vector<std::string>& extraFiles = {},
                            const std::filesystem::path& base = std::filesystem::temp_directory_path())
        : TempDir(base) {
        std::vector<std::string> files{CARDREADER_SDTAPI_FILE, CARDREADER_WLTRS_FILE};
        files.insert(files.end(), extraFiles.begin(), extraFiles.end());
        for (const std::string& file : files) {
            const std::filesystem::path from(file);
            std::filesystem::copy_file(from, path() / from.filename(), std::filesystem::copy_options::overwrite_existing);
        }
    }
};

// The kind of file system a directory lies on, for the figures' labels.
inline std::string FileSystemOf(const std::filesystem::path& dir) {
    struct statfs info {};
    if (::statfs(dir.c_str(), &info) != 0) return "unknown fs";
    switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53: return "ext4";
    case 0x01021994: return "tmpfs";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x794C7630: return "overlayfs";
    default: {
        char hex[32];
        std::snprintf(hex, sizeof hex, "fs 0x%lx", static_cast<unsigned long>(info.f_type));
        return hex;
    }
    }
}

inline std::string SamplePath(std::string_view name) {
    return std::string(CARDREADER_SOURCE_DIR) + "/devices/cards/" + std::string(name);
}

// The q-quantile (0..1) of the values, between neighbours where it falls
// between two.
inline double Quantile(std::vector<double> values, double q) {
    if (values.empty()) return std::nan("");
    std::sort(values.begin(), values.end());
    const double at = q * static_cast<double>(values.size() - 1);
    const std::size_t below = static_cast<std::size_t>(at);
    const std::size_t above = std::min(below + 1, values.size() - 1);
    return values[below] + (values[above] - values[below]) * (at - static_cast<double>(below));
}

inline double Median(const std::vector<double>& values) { return Quantile(values, 0.5); }

inline std::string Format(double value, std::string_view unit) {
    char text[64];
    const double size = std::fabs(value);
    const int digits = size >= 100 ? 0 : size >= 10 ? 1 : size >= 1 ? 2 : 3;
    std::snprintf(text, sizeof text, "%.*f%s%.*s", digits, value, unit.empty() ? "" : " ",
                  static_cast<int>(unit.size()), unit.data());
    return text;
}

// The range a figure's runs spread over, and what range it is.
struct Spread {
    double low = 0;
    double high = 0;
    std::string what;  // e.g. "IQR of 40 pairs", "min-max of 5 runs"
};

// The interquartile range of paired or repeated samples.
inline Spread Interquartile(const std::vector<double>& values, const std::string& of) {
    return {Quantile(values, 0.25), Quantile(values, 0.75), "IQR of " + std::to_string(values.size()) + " " + of};
}

// The figures one program measured, each with its goal checked where it has
// one; printed at the end and written into the program's JSON results.
class Figures {
public:
    // A figure without a goal.
    void Info(const std::string& name, double value, const std::string& unit, std::optional<Spread> spread = {}) {
        Add(name, value, unit, spread, std::nullopt, "-", std::nullopt);
    }

    // A figure whose goal is an upper bound; returns whether it was met.
    bool AtMost(const std::string& name, double value, double bound, const std::string& unit,
                std::optional<Spread> spread = {}) {
        return AtMostIf(name, value, bound, unit, spread, "", true);
    }

    // The same, where the figure says something only if a condition held
    // while it was measured (every answer right, every connection taken).
    bool AtMostIf(const std::string& name, double value, double bound, const std::string& unit,
                  std::optional<Spread> spread, const std::string& condition, bool held) {
        const bool met = held && value <= bound;
        Add(name, value, unit, spread, bound, "<= " + Format(bound, unit) + (condition.empty() ? "" : ", " + condition),
            met);
        return met;
    }

    // A figure whose goal is a lower bound (a ratio of rates, say), where it
    // says something only if the condition held; returns whether it was met.
    bool AtLeastIf(const std::string& name, double value, double bound, const std::string& unit,
                   std::optional<Spread> spread, const std::string& condition, bool held) {
        const bool met = held && value >= bound;
        Add(name, value, unit, spread, bound, ">= " + Format(bound, unit) + (condition.empty() ? "" : ", " + condition),
            met);
        return met;
    }

    // A figure that is a count or a state, with the goal it must equal.
    bool Expect(const std::string& name, const std::string& measured, const std::string& goal, bool met) {
        nlohmann::json figure = {{"name", name}, {"measured", measured}, {"spread", ""}, {"goal", goal}, {"met", met}};
        Push(figure);
        return met;
    }

    // A figure that could not be measured; its goal then is not met.
    void Missing(const std::string& name, const std::string& why) {
        Push({{"name", name}, {"measured", "not measured: " + why}, {"spread", ""}, {"goal", "-"}, {"met", false}});
    }

    // The raw values a figure was made from, kept beside it.
    void Samples(const std::string& name, const std::vector<double>& values) { samples_[name] = values; }

    bool AllMet() const {
        return std::all_of(figures_.begin(), figures_.end(),
                           [](const nlohmann::json& f) { return !f["met"].is_boolean() || f["met"].get<bool>(); });
    }

    void Print() const {
        std::printf("\n");
        for (const nlohmann::json& f : figures_) {
            const std::string met = f["met"].is_boolean() ? (f["met"].get<bool>() ? "met" : "NOT MET") : "";
            std::printf("%-58s %16s  %-34s %-16s %s\n", f["name"].get<std::string>().c_str(),
                        f["measured"].get<std::string>().c_str(), f["spread"].get<std::string>().c_str(),
                        f["goal"].get<std::string>().c_str(), met.c_str());
        }
        std::fflush(stdout);
    }

    const std::vector<nlohmann::json>& figures() const { return figures_; }
    const std::map<std::string, std::vector<double>>& samples() const { return samples_; }

private:
    void Add(const std::string& name, double value, const std::string& unit, const std::optional<Spread>& spread,
             std::optional<double> bound, const std::string& goal, std::optional<bool> met) {
        nlohmann::json figure = {{"name", name}, {"value", value}, {"unit", unit}, {"measured", Format(value, unit)},
                                 {"goal", goal}, {"met", met ? nlohmann::json(*met) : nlohmann::json(nullptr)}};
        figure["spread"] = spread ? Format(spread->low, "") + " to " + Format(spread->high, unit) + " (" + spread->what + ")"
                                  : std::string();
        if (spread) figure["range"] = {spread->low, spread->high};
        if (bound) figure["bound"] = *bound;
        Push(figure);
    }
    void Push(nlohmann::json figure) {
        if (!std::isfinite(figure.value("value", 0.0))) {
            figure["measured"] = "not measured";
            figure["met"] = figure["met"].is_boolean() ? nlohmann::json(false) : nlohmann::json(nullptr);
            figure.erase("value");
        }
        figures_.push_back(std::move(figure));
    }

    std::vector<nlohmann::json> figures_;
    std::map<std::string, std::vector<double>> samples_;
};

inline std::string FirstLineAfter(const std::string& file, const std::string& key) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key, 0) != 0) continue;
        std::string value = line.substr(key.size());
        value.erase(0, value.find_first_not_of(" \t:="));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return value;
    }
    return "unknown";
}

inline std::vector<double> LoadAverage() {
    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) != 3) return {};
    return {load[0], load[1], load[2]};
}

inline std::string UtcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// What a command prints on its standard output, without the last newline;
// empty when it fails.
inline std::string CommandOutput(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    if (::pclose(pipe) != 0) return {};
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The commit of the source tree the programs were built from, as it is when
// they run, and "-dirty" after it when tracked files differ from it. The
// results and the page the runs write themselves are not counted, so a run
// of every program sees the same tree.
inline std::string SourceCommit() {
    const std::string git = "git -C '" + std::string(CARDREADER_SOURCE_DIR) + "' ";
    const std::string commit = CommandOutput(git + "rev-parse HEAD 2>/dev/null");
    if (commit.empty()) return "unknown (no git checkout)";
    const std::string changed = CommandOutput(
        git + "status --porcelain --untracked-files=no -- . ':(exclude)docs/bench' ':(exclude)docs/PERFORMANCE.md' 2>/dev/null");
    return changed.empty() ? commit : commit + "-dirty";
}

// What the figures depend on beyond the machine's load: the code, the
// machine, its system and where the temporary files go.
inline std::map<std::string, std::string> MachineContext() {
    utsname system{};
    ::uname(&system);
    const std::filesystem::path tmp = std::filesystem::temp_directory_path();
    return {{"commit", SourceCommit()},
            {"cpu_model", FirstLineAfter("/proc/cpuinfo", "model name")},
            {"os", FirstLineAfter("/etc/os-release", "PRETTY_NAME")},
            {"kernel", system.release},
            {"tmpdir", tmp.string() + " (" + FileSystemOf(tmp) + ")"}};
}

// The run's context as it stood when the program started, for a program that
// writes its results without Google Benchmark: call it first thing.
inline const nlohmann::json& StartContext() {
    static const nlohmann::json context = [] {
        nlohmann::json c;
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        c["date"] = UtcNow();
        c["host_name"] = host;
        c["num_cpus"] = ::sysconf(_SC_NPROCESSORS_ONLN);
        c["load_avg"] = LoadAverage();
        std::error_code ignored;
        c["executable"] = std::filesystem::read_symlink("/proc/self/exe", ignored).string();
        for (const auto& [key, value] : MachineContext()) c[key] = value;
        return c;
    }();
    return context;
}

// Writes the figures into the program's JSON results at path: beside Google
// Benchmark's own output when it wrote one there, else into a document of
// their own with the run's context. Replaced whole, so a reader never sees a
// half-written file.
inline void WriteFigures(const Figures& figures, const std::string& path) {
    if (path.empty()) return;
    nlohmann::json document = nlohmann::json::object();
    if (std::ifstream in(path); in && in.peek() != std::ifstream::traits_type::eof()) {
        document = nlohmann::json::parse(in, nullptr, false);
        if (document.is_discarded()) throw std::runtime_error(path + " holds no JSON");
    }
    nlohmann::json& context = document["context"];
    if (!context.contains("date")) context = StartContext();
    context["finished"] = UtcNow();
    context["load_avg_after"] = LoadAverage();
    document["figures"] = figures.figures();
    document["samples"] = figures.samples();
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << document.dump(2) << '\n';
        if (!out.flush()) throw std::runtime_error("cannot write " + temporary);
    }
    std::filesystem::rename(temporary, path);
}

// The value of --benchmark_out=FILE among the arguments, the one flag every
// program of ours takes for where its results go.
inline std::string ResultsPath(int argc, char** argv) {
    const std::string flag = "--benchmark_out=";
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]).rfind(flag, 0) == 0) return std::string(argv[i]).substr(flag.size());
    return {};
}

// Prints the figures and adds them to the JSON results named on the command
// line. A missed goal does not fail the program: timings are not tests.
inline void Finish(const Figures& figures, const std::string& resultsPath) {
    figures.Print();
    WriteFigures(figures, resultsPath);
}

}  // namespace cardreader::bench
