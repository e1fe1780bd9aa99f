// Card files: the `key = value` text a person writes to put a card on the
// simulated reader, turned into the two blocks the reader hands out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace simreader {

// What the tool's buffers hold. Nothing a card file says makes the reader
// write more than this, however long a block it describes or claims.
inline constexpr std::size_t TextCapacity = 257;
inline constexpr std::size_t PhotoCapacity = 1025;

// A real card's text block.
inline constexpr std::size_t TextBlockSize = 256;

// The largest card file we read; a hand-written one is a few hundred bytes.
inline constexpr std::uintmax_t MaxCardFileSize = 1 << 20;

struct Card {
    std::vector<std::uint8_t> text;   // the bytes written, at most TextCapacity
    std::uint32_t textLength = 0;     // the length reported
    std::vector<std::uint8_t> photo;  // the bytes written, at most PhotoCapacity
    std::uint32_t photoLength = 0;    // the length reported
};

// The start of a photo (as much as the reader would ever write) and its full
// size, so a huge photo file is never read whole.
struct PhotoBytes {
    std::vector<std::uint8_t> head;
    std::uintmax_t size = 0;
};

// Why a card file cannot go on the reader; the text names the file and line.
class CardError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Resolves the value of a card's `photo` key; throws CardError.
using PhotoLoader = std::function<PhotoBytes(const std::string& value)>;

// Throws CardError with "line N: ..." for the first problem found.
Card ParseCard(std::string_view text, const PhotoLoader& loadPhoto);

// Reads the file and the photo it names (relative to the file's directory);
// throws CardError whose text starts with the file's path.
Card LoadCardFile(const std::filesystem::path& file);

// At most `limit` bytes of a regular file, and its size.
PhotoBytes ReadFileHead(const std::filesystem::path& file, std::size_t limit);

}  // namespace simreader
