// Scratch files and checks shared by the fuzz targets. A failed check aborts,
// which libFuzzer reports as a crash with the input that caused it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cardreader::fuzz {

[[noreturn]] inline void Fail(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "fuzz check failed: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

inline void Check(bool ok, const char* what, std::string_view detail = {}) {
    if (!ok) Fail(what, detail);
}

// tmpfs when there is one: every input is written to disk at least once, and
// a real disk would make that the bottleneck.
inline std::string ScratchRoot() {
    if (::access("/dev/shm", W_OK | X_OK) == 0) return "/dev/shm";
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

inline std::vector<std::string> ListDir(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) Fail("cannot list", dir);
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(d);
    return names;
}

inline void RemoveDir(const std::string& dir) {
    for (const std::string& name : ListDir(dir)) ::unlink((dir + "/" + name).c_str());
    ::rmdir(dir.c_str());
}

inline constexpr std::string_view ScratchPrefix = "cardreader-fuzz-";

// A crash ends the process without running destructors; the next fuzzer to
// start removes what a dead one left, recognised by the pid in its name.
inline void RemoveDeadScratch(const std::string& root) {
    DIR* d = ::opendir(root.c_str());
    if (d == nullptr) return;
    std::vector<std::string> dead;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (!name.starts_with(ScratchPrefix)) continue;
        const long pid = std::strtol(std::string(name.substr(ScratchPrefix.size())).c_str(), nullptr, 10);
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) dead.emplace_back(name);
    }
    ::closedir(d);
    for (const std::string& name : dead) RemoveDir(root + "/" + name);
}

// One private directory per fuzzing process, emptied between inputs and
// removed when the process exits normally.
class ScratchDir {
public:
    ScratchDir() {
        const std::string root = ScratchRoot();
        RemoveDeadScratch(root);
        std::string pattern = root + "/" + std::string(ScratchPrefix) + std::to_string(::getpid()) + "-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp failed in", pattern);
        path_ = pattern + "/";
    }
    ~ScratchDir() { RemoveDir(path_); }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // With the trailing "/" the program's own directory carries.
    const std::string& path() const { return path_; }

    void Clear() const {
        for (const std::string& name : ListDir(path_)) ::unlink((path_ + name).c_str());
    }

    std::set<std::string> Names() const {
        const auto names = ListDir(path_);
        return {names.begin(), names.end()};
    }

private:
    std::string path_;
};

inline void WriteFile(const std::string& path, std::span<const std::uint8_t> bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) Fail("cannot create", path);
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) Fail("cannot write", path);
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) Fail("cannot close", path);
}

// Empty when the file is missing; the caller tells that from an empty file
// with FileExists.
inline std::vector<std::uint8_t> ReadFile(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    std::uint8_t chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    ::close(fd);
    return bytes;
}

inline bool FileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

}  // namespace cardreader::fuzz
