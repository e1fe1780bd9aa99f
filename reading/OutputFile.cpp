// Whole-file writes with error reporting the photo stage can act on.
#include "reading/OutputFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace cardreader {

OutputFile::OutputFile(const std::string& path) : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)) {}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool OutputFile::Append(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t count = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(written_));
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(count));
        written_ += static_cast<std::uint64_t>(count);
    }
    return true;
}

bool OutputFile::Finish() {
    const bool cut = ::ftruncate(fd_, static_cast<off_t>(written_)) == 0;
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 && cut;
}

void OutputFile::Empty() {
    if (fd_ >= 0 && ::ftruncate(fd_, 0) == 0) written_ = 0;
}

}  // namespace cardreader
