// The running executable's location, from the kernel rather than argv[0],
// which a caller can set to anything.
#include "reading/ProgramDir.h"

#include <filesystem>

#include "carddata/Error.h"
#include "reading/Messages.h"

namespace cardreader {

namespace {

constexpr const char* SelfExe = "/proc/self/exe";

std::filesystem::path ExecutablePath(std::error_code& error) {
    auto path = std::filesystem::read_symlink(SelfExe, error);
    return error ? std::filesystem::path{} : path;
}

}  // namespace

std::string ProgramDir() {
    std::error_code error;
    std::string dir = ExecutablePath(error).parent_path().string();
    if (error || dir.empty()) throw Error(messages::CannotFindProgram(SelfExe, error.message()));
    if (dir.back() != '/') dir += '/';
    return dir;
}

std::string ProgramFileName() {
    std::error_code error;
    return ExecutablePath(error).filename().string();
}

}  // namespace cardreader
