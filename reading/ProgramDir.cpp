// The running executable's location, from the kernel rather than argv[0],
// which a caller can set to anything.
#include "reading/ProgramDir.h"

#include <filesystem>

namespace cardreader {

namespace {

std::filesystem::path ExecutablePath() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path{} : path;
}

}  // namespace

std::string ProgramDir() {
    std::string dir = ExecutablePath().parent_path().string();
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
}

std::string ProgramFileName() { return ExecutablePath().filename().string(); }

}  // namespace cardreader
