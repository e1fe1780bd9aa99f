// A decoded picture as the photo stage passes it around.
#pragma once

#include <cstdint>
#include <vector>

namespace cardreader {

// 24-bit picture: rows top to bottom, three bytes per pixel in the order red,
// green, blue, no row padding.
struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
};

}  // namespace cardreader
