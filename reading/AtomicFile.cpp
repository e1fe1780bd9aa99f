// Temporary file beside the final name, written whole, then renamed over it.
#include "reading/AtomicFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "reading/FileDescriptor.h"

namespace cardreader {

namespace {

std::atomic<unsigned> attempts{0};

std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The slots of UnfinishedFile: a handler reads them while any thread may be
// filling or freeing one, so each has a state that says whose it is.
enum SlotState : int { Free, Filling, Named, Unlinking };
struct Slot {
    std::atomic<int> state{Free};
    char path[PATH_MAX];
};
std::array<Slot, 8> slots;

// O_EXCL and O_NOFOLLOW: a link or FIFO planted under the name we chose is
// never opened; we only ever write into a file this call created. The name
// is known as unfinished before the file exists, so that no moment is left
// in which a handler could miss it.
FileDescriptor CreateTemporary(const std::string& dir, std::string& name, std::optional<UnfinishedFile>& unfinished) {
    for (int tries = 0; tries < 100; ++tries) {
        name = dir + std::string(TemporaryPrefix) + std::to_string(::getpid()) + "-" +
               std::to_string(attempts.fetch_add(1));
        unfinished.emplace(name);
        FileDescriptor fd(
            ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, PrivateFileMode));
        if (fd.valid()) return fd;
        const int error = errno;
        unfinished.reset();
        errno = error;
        // A name taken by a file a killed run of the same pid left: try the next.
        if (error != EEXIST) return fd;
    }
    return FileDescriptor();
}

}  // namespace

UnfinishedFile::UnfinishedFile(const std::string& path) {
    if (path.size() >= PATH_MAX) return;
    for (int i = 0; i < static_cast<int>(slots.size()); ++i) {
        int expected = Free;
        if (!slots[i].state.compare_exchange_strong(expected, Filling)) continue;
        std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
        slots[i].state.store(Named);
        slot_ = i;
        return;
    }
    // Eight files at once are more than the stage ever makes; a ninth is
    // only left to the next start's clean-up.
}

UnfinishedFile::~UnfinishedFile() {
    if (slot_ < 0) return;
    // A handler on another thread may be unlinking this very name; it is
    // brief and never blocks.
    for (int expected = Named; !slots[slot_].state.compare_exchange_weak(expected, Free); expected = Named)
        std::this_thread::yield();
}

void RemoveUnfinishedFiles() noexcept {
    const int saved = errno;
    for (Slot& slot : slots) {
        int expected = Named;
        if (!slot.state.compare_exchange_strong(expected, Unlinking)) continue;
        ::unlink(slot.path);
        slot.state.store(Named);
    }
    errno = saved;
}

bool HoldsExactly(const std::string& path, std::span<const std::uint8_t> bytes) {
    struct stat before {};
    // lstat first: a device or FIFO under the name is never opened.
    if (::lstat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return false;
    if (before.st_uid != ::geteuid() || before.st_nlink != 1) return false;
    if (before.st_size < 0 || static_cast<std::uint64_t>(before.st_size) != bytes.size()) return false;
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened {};
    if (!fd.valid() || ::fstat(fd.get(), &opened) != 0 || opened.st_ino != before.st_ino ||
        opened.st_dev != before.st_dev)
        return false;
    // One byte more than expected tells a file that grew since the stat.
    std::vector<std::uint8_t> held(bytes.size() + 1);
    std::size_t got = 0;
    while (got < held.size()) {
        const ssize_t count = ::read(fd.get(), held.data() + got, held.size() - got);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return false;
        if (count == 0) break;
        got += static_cast<std::size_t>(count);
    }
    if (got != bytes.size() || !std::equal(bytes.begin(), bytes.end(), held.begin())) return false;
    return (opened.st_mode & 07777) == PrivateFileMode || ::fchmod(fd.get(), PrivateFileMode) == 0;
}

ReplaceResult ReplaceFile(const std::string& path, std::span<const std::uint8_t> bytes) {
    if (HoldsExactly(path, bytes)) return ReplaceResult::Replaced;
    std::string temporary;
    std::optional<UnfinishedFile> unfinished;
    FileDescriptor fd = CreateTemporary(DirectoryOf(path), temporary, unfinished);
    if (!fd.valid()) return ReplaceResult::CannotCreate;

    const bool written = WriteAll(fd.get(), bytes.data(), bytes.size());
    // Some file systems report a full disk only at close.
    const bool closed = ::close(fd.release()) == 0;
    if (!written || !closed) {
        ::unlink(temporary.c_str());
        return ReplaceResult::WriteFailed;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return ReplaceResult::RenameFailed;
    }
    return ReplaceResult::Replaced;
}

int RoomFor(const std::string& dir, std::size_t size) {
    std::string temporary;
    std::optional<UnfinishedFile> unfinished;
    FileDescriptor fd = CreateTemporary(dir, temporary, unfinished);
    if (!fd.valid()) return errno;
    const std::vector<std::uint8_t> zeros(size);
    errno = 0;
    int error = WriteAll(fd.get(), zeros.data(), zeros.size()) ? 0 : (errno != 0 ? errno : EIO);
    if (::close(fd.release()) != 0 && error == 0) error = errno;
    ::unlink(temporary.c_str());
    return error;
}

bool IsNumberedName(std::string_view name, std::string_view prefix, char separator) {
    if (!name.starts_with(prefix)) return false;
    name.remove_prefix(prefix.size());
    const std::size_t split = name.find(separator);
    if (split == std::string_view::npos) return false;
    const auto digits = [](std::string_view part) {
        return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    return digits(name.substr(0, split)) && digits(name.substr(split + 1));
}

bool IsTemporaryName(std::string_view name) { return IsNumberedName(name, TemporaryPrefix, '-'); }

void RemoveTemporaryFiles(const std::string& dir, const std::function<bool(std::string_view)>& isTemporary) {
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.empty() ? "." : dir.c_str()), &::closedir);
    if (!listing) return;
    while (const dirent* entry = ::readdir(listing.get()))
        if (isTemporary(entry->d_name)) ::unlinkat(::dirfd(listing.get()), entry->d_name, 0);
}

}  // namespace cardreader
