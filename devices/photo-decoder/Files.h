// Reading a file no further than a limit, and writing one whole or not at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace wlt {

// At most `limit` bytes of a regular file; nothing when it cannot be opened or
// read, or is not a regular file (a FIFO would block, a device never end).
std::optional<std::vector<std::uint8_t>> ReadFileUpTo(const std::string& path, std::size_t limit);

// Writes under a temporary name beside `path`, then renames over it, so a
// reader of `path` sees the old file or the complete new one and never a part.
bool WriteFileWhole(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace wlt
