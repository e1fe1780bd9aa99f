// POSIX file work for the decoder and the pack tool; every descriptor is owned
// by an object so every early return closes it.
#include "Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace wlt {

namespace {

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // close() reports write-back errors, so a writer needs its result.
    bool Close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

bool WriteAll(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> ReadFileUpTo(const std::string& path, std::size_t limit) {
    // O_NONBLOCK only so that opening a FIFO does not wait for a writer; the
    // flag means nothing for the regular files we go on to read.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file.valid()) return std::nullopt;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;

    std::vector<std::uint8_t> bytes(limit);
    std::size_t filled = 0;
    while (filled < limit) {
        const ssize_t n = ::read(file.get(), bytes.data() + filled, limit - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    bytes.resize(filled);
    return bytes;
}

bool WriteFileWhole(const std::string& path, std::span<const std::uint8_t> bytes) {
    static std::atomic<unsigned> serial{0};
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = path.substr(dir.size());

    // A dot name keeps the half-written file out of ordinary listings; O_EXCL
    // keeps two writers (or a planted link) from sharing it. The caller's
    // start-up clean-up knows this exact name, ".<name>.<pid>.<n>", to remove
    // what a crash left. Mode 0644, as the tool's own files: nobody but the
    // owner may change a picture that is about to be shown as a card's.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temp = dir + "." + name + "." + std::to_string(::getpid()) + "." +
                                 std::to_string(serial.fetch_add(1));
        Descriptor out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0644));
        if (!out.valid()) {
            if (errno == EEXIST) continue;
            return false;
        }
        const bool written = WriteAll(out.get(), bytes);
        if (out.Close() && written && std::rename(temp.c_str(), path.c_str()) == 0) return true;
        ::unlink(temp.c_str());
        return false;
    }
    return false;
}

}  // namespace wlt
