// An owned POSIX file descriptor, closed on every way out of a scope.
#pragma once

#include <unistd.h>

#include <utility>

namespace cardreader {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }

    bool valid() const { return fd_ >= 0; }
    int get() const { return fd_; }
    // Hands the descriptor over to close it with its result examined.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

}  // namespace cardreader
