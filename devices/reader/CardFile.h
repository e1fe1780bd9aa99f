// Card files: the `key = value` text a person writes to put a card on the
// simulated reader, turned into the blocks the reader hands out and the ID of
// the security module it answers with.
#pragma once

#include <array>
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

// The latest appended address: 35 UCS-2 characters, spaces when none was
// appended. Nothing a card file says makes the reader write more.
inline constexpr std::size_t AppendedAddressSize = 70;
inline constexpr std::size_t AppendedAddressUnits = AppendedAddressSize / 2;
// Two fingerprint templates at most, of 512 bytes each.
inline constexpr std::size_t FingerprintTemplateSize = 512;
inline constexpr std::size_t FingerprintCapacity = 2 * FingerprintTemplateSize;
// The security module's ID as the module sends it, and as the string the
// library makes of it: two upper-case hex digits a byte and a NUL.
inline constexpr std::size_t SamIdSize = 16;
inline constexpr std::size_t SamIdStringSize = 2 * SamIdSize + 1;
// Plainly a stand-in's, so it is never taken for a real module's.
inline constexpr std::array<std::uint8_t, SamIdSize> DefaultSamId{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                                                  0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};

// The largest card file we read; a hand-written one is a few hundred bytes.
inline constexpr std::uintmax_t MaxCardFileSize = 1 << 20;

struct Card {
    std::vector<std::uint8_t> text;   // the bytes written, at most TextCapacity
    std::uint32_t textLength = 0;     // the length reported
    std::vector<std::uint8_t> photo;  // the bytes written, at most PhotoCapacity
    std::uint32_t photoLength = 0;    // the length reported
    std::vector<std::uint8_t> appendedAddress;  // the bytes written, at most AppendedAddressSize
    std::uint32_t appendedAddressLength = 0;    // the length reported
    std::vector<std::uint8_t> fingerprints;  // 0, 512 or 1024 bytes
    std::uint32_t fingerprintsLength = 0;
    std::array<std::uint8_t, SamIdSize> samId = DefaultSamId;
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

// Resolves the value of a card's `photo` or `fingerprints` key to at least
// the first PhotoCapacity bytes of the file and its size; throws CardError.
using PhotoLoader = std::function<PhotoBytes(const std::string& value)>;

// Throws CardError with "line N: ..." for the first problem found.
Card ParseCard(std::string_view text, const PhotoLoader& loadPhoto);

// Reads the file and the photo it names (relative to the file's directory);
// throws CardError whose text starts with the file's path.
Card LoadCardFile(const std::filesystem::path& file);

// At most `limit` bytes of a regular file, and its size.
PhotoBytes ReadFileHead(const std::filesystem::path& file, std::size_t limit);

}  // namespace simreader
