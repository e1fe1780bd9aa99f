// The program directory copies and the figure lines shared by the benchmarks
// and the soak run; scripts/bench turns the lines into its table.
#pragma once

#include <stdlib.h>
#include <sys/vfs.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tests/support/TempDir.h"

namespace cardreader::bench {

// A fresh directory holding copies of the two device libraries (and whatever
// else is asked for), so binding and photo files never touch the build tree.
// The base decides the file system, which the photo files' cost depends on.
class ProgramDirCopy {
public:
    explicit ProgramDirCopy(const std::vector<std::string>& extraFiles = {},
                            const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
        std::string pattern = (base / "cardreader-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a directory in " + base.string());
        path_ = pattern;
        std::vector<std::string> files{CARDREADER_SDTAPI_FILE, CARDREADER_WLTRS_FILE};
        files.insert(files.end(), extraFiles.begin(), extraFiles.end());
        for (const std::string& file : files) {
            const std::filesystem::path from(file);
            std::filesystem::copy_file(from, path_ / from.filename(), std::filesystem::copy_options::overwrite_existing);
        }
    }
    ~ProgramDirCopy() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ProgramDirCopy(const ProgramDirCopy&) = delete;
    ProgramDirCopy& operator=(const ProgramDirCopy&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // With the trailing "/" that the program's own directory carries.
    std::string dir() const { return path_.string() + "/"; }

private:
    std::filesystem::path path_;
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
    default: return "fs 0x" + [&] {
        char hex[17];
        std::snprintf(hex, sizeof hex, "%lx", static_cast<unsigned long>(info.f_type));
        return std::string(hex);
    }();
    }
}

inline std::string SamplePath(std::string_view name) {
    return std::string(CARDREADER_SOURCE_DIR) + "/devices/cards/" + std::string(name);
}

inline std::string Format(double value, std::string_view unit) {
    char text[64];
    const int digits = value >= 100 ? 0 : value >= 10 ? 1 : value >= 1 ? 2 : 3;
    std::snprintf(text, sizeof text, "%.*f%s%.*s", digits, value, unit.empty() ? "" : " ",
                  static_cast<int>(unit.size()), unit.data());
    return text;
}

// "FIGURE|what|measured|target|met" — the one line format scripts/bench reads.
inline void PrintFigure(std::string_view what, const std::string& measured, const std::string& target,
                        std::optional<bool> met) {
    std::printf("FIGURE|%.*s|%s|%s|%s\n", static_cast<int>(what.size()), what.data(), measured.c_str(),
                target.c_str(), met ? (*met ? "yes" : "NO") : "-");
    std::fflush(stdout);
}

// A figure with an upper bound.
inline bool PrintAtMost(std::string_view what, double value, double bound, std::string_view unit) {
    const bool met = value <= bound;
    PrintFigure(what, Format(value, unit), "<= " + Format(bound, unit), met);
    return met;
}

inline void PrintInfo(std::string_view what, double value, std::string_view unit) {
    PrintFigure(what, Format(value, unit), "-", std::nullopt);
}

inline void PrintMissing(std::string_view what) { PrintFigure(what, "not measured", "-", false); }

}  // namespace cardreader::bench
