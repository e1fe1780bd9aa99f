// Writes the figures table of the performance page from the benchmark
// programs' JSON results, between the page's two marker lines, so that no
// figure there is ever typed by hand:
//   bench_page PAGE RESULTS_DIR PROGRAM...
// Each PROGRAM's results are RESULTS_DIR/PROGRAM.json.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Everything between these two markers is replaced. The table re-emits Begin itself, and End is
// kept because the tail of the page is copied from End onward.
const std::string Begin = "<!-- figures: begin -->";
const std::string End = "<!-- figures: end -->";

// Each leading pair of spaces becomes one &emsp;, so "  the slowest of them" becomes "&emsp;the
// slowest of them". Pipes are escaped as \| so they cannot split a Markdown table cell.
std::string Cell(std::string text) {
    // Indented names are the parts of the figure above them.
    std::string indent;
    while (text.rfind("  ", 0) == 0) {
        text.erase(0, 2);
        indent += "&emsp;";
    }
    std::string out = indent;
    for (const char c : text) out += c == '|' ? std::string("\\|") : std::string(1, c);
    return out;
}

// A missing key gives "unknown". Strings come out unquoted, and any other JSON value is dumped, so
// the number 8 becomes "8".
std::string Text(const Json& object, const char* key) {
    if (!object.contains(key)) return "unknown";
    const Json& value = object[key];
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// Formats only the first element of the array to two decimals, so [0.5, 0.7, 0.9] gives "0.50". A
// missing, non-array or empty entry gives "unknown".
std::string Load(const Json& context, const char* key) {
    if (!context.contains(key) || !context[key].is_array() || context[key].empty()) return "unknown";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", context[key][0].get<double>());
    return text;
}

// The commit shortened as git shows it, and whether the tree had changes
// beyond it; results older than the commit key say so.
std::string Commit(const Json& context) {
    if (!context.contains("commit") || !context["commit"].is_string()) return "an unrecorded commit";
    std::string commit = context["commit"].get<std::string>();
    const std::string dirty = "-dirty";
    // The string must be longer than "-dirty", so a bare "-dirty" is not stripped.
    const bool changed = commit.size() > dirty.size() && commit.compare(commit.size() - dirty.size(), dirty.size(), dirty) == 0;
    if (changed) commit.erase(commit.size() - dirty.size());
    // A value that is not lowercase hex once the suffix is removed is returned unchanged. A
    // 40-digit hex id ending in "-dirty" becomes "commit" plus its first 12 digits plus " with
    // uncommitted changes".
    if (commit.find_first_not_of("0123456789abcdef") != std::string::npos) return commit;
    return "commit " + commit.substr(0, 12) + (changed ? " with uncommitted changes" : "");
}

std::string Section(const std::string& program, const fs::path& file, const fs::path& pageDir) {
    std::ostringstream out;
    out << "#### " << program << "\n\n";
    std::ifstream in(file);
    // Parsing with exceptions off turns a malformed file into a discarded value. That value is not
    // an object, so it falls into "No results yet", just as a missing file does.
    const Json results = in ? Json::parse(in, nullptr, false) : Json();
    if (!results.is_object() || !results.contains("figures")) {
        out << "No results yet: `scripts/bench " << program << "` makes them.\n";
        return out.str();
    }
    const Json& context = results["context"];
    // The link is made relative to the page's directory, so it resolves when the page is viewed.
    const std::string link = fs::relative(file, pageDir).generic_string();
    out << "`" << fs::path(Text(context, "executable")).filename().string() << "` at " << Commit(context)
        << ", run from " << Text(context, "date") << " to " << Text(context, "finished") << " on "
        << Text(context, "cpu_model") << ", " << Text(context, "num_cpus") << " processors; "
        << Text(context, "os") << ", kernel " << Text(context, "kernel") << "; temporary files in "
        << Text(context, "tmpdir") << "; load average " << Load(context, "load_avg") << " at the start, "
        << Load(context, "load_avg_after") << " at the end. Raw results: [" << link << "](" << link << ").\n\n";
    out << "| Figure | Measured | Spread | Goal | Met? |\n|---|---:|---|---|---|\n";
    for (const Json& figure : results["figures"]) {
        const Json& met = figure["met"];
        // The Met? cell stays blank when "met" is absent or not a boolean.
        const std::string verdict = met.is_boolean() ? (met.get<bool>() ? "met" : "**not met**") : "";
        std::string goal = figure.value("goal", "-");
        // ASCII goal prefixes are shown as symbols, so "<= 100 ms" becomes "≤ 100 ms".
        if (goal.rfind("<= ", 0) == 0) goal = "≤ " + goal.substr(3);
        if (goal.rfind(">= ", 0) == 0) goal = "≥ " + goal.substr(3);
        out << "| " << Cell(figure.value("name", "?")) << " | " << Cell(figure.value("measured", "?")) << " | "
            << Cell(figure.value("spread", "")) << " | " << Cell(goal == "-" ? "" : goal) << " | " << verdict
            << " |\n";
    }
    return out.str();
}

}  // namespace

int main(int argc, char** argv) {
    // At least one PROGRAM is required. Usage and marker errors exit with 2, and a failed write
    // exits with 1.
    if (argc < 4) {
        std::cerr << "usage: bench_page PAGE RESULTS_DIR PROGRAM...\n";
        return 2;
    }
    const fs::path page = argv[1];
    const fs::path results = argv[2];
    std::ifstream in(page);
    std::stringstream whole;
    whole << in.rdbuf();
    const std::string text = whole.str();
    const std::size_t begin = text.find(Begin);
    const std::size_t end = text.find(End);
    // Both markers must exist with End after Begin. Otherwise the page is left untouched.
    if (!in || begin == std::string::npos || end == std::string::npos || end < begin) {
        std::cerr << "bench_page: " << page.string() << " lacks the lines " << Begin << " and " << End << "\n";
        return 2;
    }
    std::string table = Begin + "\n<!-- Written by scripts/bench from the JSON results; edits here are lost. -->\n";
    for (int i = 3; i < argc; ++i) {
        table += '\n';
        table += Section(argv[i], results / (std::string(argv[i]) + ".json"), page.parent_path());
    }
    table += "\n";
    // The text before Begin is kept, then the new table, then End and everything after it.
    const std::string updated = text.substr(0, begin) + table + text.substr(end);
    // Replaced whole: an editor or a reader never sees half a page.
    const fs::path temporary = page.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << updated;
        if (!out.flush()) {
            std::cerr << "bench_page: cannot write " << temporary.string() << "\n";
            return 1;
        }
    }
    // rename replaces the page in one step on the same filesystem, so a reader sees either the old
    // page or the new one. fs::rename throws if it fails.
    fs::rename(temporary, page);
    return 0;
}
