// Temporary file beside the final name, written whole, then renamed over it.
#include "reading/AtomicFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "reading/FileDescriptor.h"

namespace cardreader {

namespace {

std::atomic<unsigned> attempts{0};

std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// O_EXCL and O_NOFOLLOW: a link or FIFO planted under the name we chose is
// never opened; we only ever write into a file this call created.
FileDescriptor CreateTemporary(const std::string& dir, std::string& name) {
    for (int tries = 0; tries < 100; ++tries) {
        name = dir + std::string(TemporaryPrefix) + std::to_string(::getpid()) + "-" +
               std::to_string(attempts.fetch_add(1));
        FileDescriptor fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        // A name taken by a file a killed run of the same pid left: try the next.
        if (fd.valid() || errno != EEXIST) return fd;
    }
    return FileDescriptor();
}

}  // namespace

ReplaceResult ReplaceFile(const std::string& path, std::span<const std::uint8_t> bytes) {
    std::string temporary;
    FileDescriptor fd = CreateTemporary(DirectoryOf(path), temporary);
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
    FileDescriptor fd = CreateTemporary(dir, temporary);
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
