// Replacing a file whole: other programs see the complete earlier file or the
// complete new one under its name, never an empty, partial or mixed one.
#pragma once

#include <cstdint>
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

// Removes every entry of dir (ending in "/") whose name starts with
// TemporaryPrefix. The caller holds the directory's lock, so no running
// replacement can lose its file.
void RemoveTemporaryFiles(const std::string& dir);

}  // namespace cardreader
