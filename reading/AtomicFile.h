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

// Writes the bytes to a new temporary file in the final name's directory,
// then renames it over the final name. A symlink, FIFO or other special file
// of that name is replaced, never followed or opened. On any failure the
// temporary file is gone and the final name is as it was. No fsync: a power
// loss may still lose the new file.
ReplaceResult ReplaceFile(const std::string& path, std::span<const std::uint8_t> bytes);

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
