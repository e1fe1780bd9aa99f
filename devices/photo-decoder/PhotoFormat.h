// Our compact card photo: a 12-byte header and a baseline JPEG of a 102 x 126
// portrait, the whole of it small enough for a card's 1,024-byte photo block.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace wlt {

inline constexpr int PhotoWidth = 102;
inline constexpr int PhotoHeight = 126;
inline constexpr std::size_t RowBytes = std::size_t{PhotoWidth} * 3;
inline constexpr std::size_t PixelBytes = RowBytes * PhotoHeight;

// A photo file is never larger than the card's photo block, padding included.
inline constexpr std::size_t BlockSize = 1024;

// Header, all numbers little-endian:
//   0  magic "CRPH"       6  width, u16 (102)     10  stream length, u16
//   4  version, u8 (1)    8  height, u16 (126)
//   5  reserved, u8 (0)
// The JPEG stream follows and ends at its EOI marker; only zero bytes may come
// after it, up to the end of the block.
inline constexpr std::size_t HeaderSize = 12;
inline constexpr std::size_t MaxStreamSize = BlockSize - HeaderSize;
inline constexpr std::array<std::uint8_t, 4> Magic{'C', 'R', 'P', 'H'};
inline constexpr std::uint8_t FormatVersion = 1;

// PhotoWidth x PhotoHeight pixels, rows top to bottom, red, green, blue.
using Pixels = std::vector<std::uint8_t>;

// Nothing when the bytes are not a photo of ours, including a stream that
// libjpeg decodes only with warnings of corrupt data.
std::optional<Pixels> UnpackPhoto(std::span<const std::uint8_t> file);

struct Packed {
    std::vector<std::uint8_t> file;
    int quality = 0;
};

// At the highest JPEG quality whose file fits in BlockSize. Nothing when the
// pixels are not PixelBytes long or no quality fits.
std::optional<Packed> PackPhoto(const Pixels& pixels);

}  // namespace wlt
