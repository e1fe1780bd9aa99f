// What the photo files' and directories' modes are checked with: the
// umask a desk's session happens to have must decide nothing.
#pragma once

#include <sys/stat.h>

#include <filesystem>

namespace cardreader::test {

// The permission bits of path itself (a link is not followed); a value no
// mode has when there is no such file.
inline unsigned ModeOf(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 01000000;
}

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t previous_;
};

}  // namespace cardreader::test
