// Replacing a file whole: other programs see the complete earlier file or the
// complete new one under its name, never an empty, partial or mixed one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace cardreader {

// Hidden, and ours alone, so a start-up can tell what a killed run left.
inline constexpr std::string_view TemporaryPrefix = ".cardreader-tmp-";

enum class ReplaceResult {
    Replaced,
    CannotCreate,  // no temporary file could be made beside the final name
    WriteFailed,   // the bytes did not all reach the temporary file
    RenameFailed,  // the final name could not be taken over (a directory, say)
};

// The mode of every file this process writes: the photo files carry a face,
// and a number and name in their file names.
inline constexpr unsigned PrivateFileMode = 0600;

// Writes the bytes to a new temporary file (mode 0600) in the final name's
// directory, then renames it over the final name. A symlink, FIFO or other
// special file of that name is replaced, never followed or opened. A regular
// file of ours that holds exactly these bytes already is left as it is (same
// inode, same times; made 0600 if it was not): rewriting it would cost a
// disk's write-back on every read of a card that lies on the reader. On any
// failure the temporary file is gone and the final name is as it was. No
// fsync: a power loss may still lose the new file.
ReplaceResult ReplaceFile(const std::string& path, std::span<const std::uint8_t> bytes);

// True when path is a regular file, not a link, owned by us with one name,
// holding exactly these bytes; such a file is then made 0600.
bool HoldsExactly(const std::string& path, std::span<const std::uint8_t> bytes);

// A file this process made and has not yet put in place or removed: while
// the object lives, RemoveUnfinishedFiles() takes it away. Only the path is
// kept, in a fixed slot, so that a signal handler can reach it.
class UnfinishedFile {
public:
    explicit UnfinishedFile(const std::string& path);
    ~UnfinishedFile();
    UnfinishedFile(const UnfinishedFile&) = delete;
    UnfinishedFile& operator=(const UnfinishedFile&) = delete;

private:
    int slot_ = -1;
};

// Unlinks every file an UnfinishedFile names now. Async-signal-safe: for a
// handler that ends the process in the middle of a write.
void RemoveUnfinishedFiles() noexcept;

// Writes `size` bytes into a new temporary file in dir (ending in "/") and
// removes it again: 0 when the directory took them all, else the errno of
// the failure (ENOSPC, EFBIG, EDQUOT, EACCES, ...).
int RoomFor(const std::string& dir, std::size_t size);

// prefix, a number, separator, a number, and nothing else: the exact shape of
// a temporary name, so that no name made from a card can pass for one.
bool IsNumberedName(std::string_view name, std::string_view prefix, char separator);

// The names ReplaceFile gives its temporary files: TemporaryPrefix, the pid,
// "-", a serial number.
bool IsTemporaryName(std::string_view name);

// Removes every entry of dir (ending in "/") whose name isTemporary accepts.
// The caller holds the directory's lock, so no running replacement can lose
// its file.
void RemoveTemporaryFiles(const std::string& dir,
                          const std::function<bool(std::string_view)>& isTemporary = IsTemporaryName);

}  // namespace cardreader
