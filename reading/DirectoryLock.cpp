// Polling flock with a deadline: flock itself cannot wait for a bounded time.
#include "reading/DirectoryLock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace cardreader {

DirectoryLock::DirectoryLock(const std::string& dir, std::chrono::milliseconds wait)
    : fd_(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!fd_.valid()) return;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::chrono::milliseconds nap{1};
    for (;;) {
        if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) {
            locked_ = true;
            return;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) return;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(nap, deadline - now));
        nap = std::min(nap * 2, std::chrono::milliseconds{16});
    }
}

}  // namespace cardreader
