// Writes the kind of BMP the photo decoder produces: 24 bits, bottom-up rows.
#pragma once

#include <cstdint>
#include <vector>

#include "reading/RgbImage.h"

namespace cardreader::test {

inline RgbImage SolidImage(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    RgbImage image{width, height, {}};
    for (int i = 0; i < width * height; ++i) image.rgb.insert(image.rgb.end(), {r, g, b});
    return image;
}

inline std::vector<unsigned char> Bmp24(const RgbImage& image) {
    const std::uint32_t stride = (static_cast<std::uint32_t>(image.width) * 3 + 3) & ~3u;
    const std::uint32_t pixels = stride * static_cast<std::uint32_t>(image.height);
    std::vector<unsigned char> out;
    auto u16 = [&](std::uint32_t v) { out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); };
    auto u32 = [&](std::uint32_t v) { u16(v & 0xFFFF); u16(v >> 16); };
    out.insert(out.end(), {'B', 'M'});
    u32(54 + pixels); u32(0); u32(54);
    u32(40); u32(static_cast<std::uint32_t>(image.width)); u32(static_cast<std::uint32_t>(image.height));
    u16(1); u16(24); u32(0); u32(pixels); u32(0); u32(0); u32(0); u32(0);
    for (int y = image.height - 1; y >= 0; --y) {
        const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) * 3;
        for (int x = 0; x < image.width; ++x) {
            const std::size_t p = row + static_cast<std::size_t>(x) * 3;
            out.insert(out.end(), {image.rgb[p + 2], image.rgb[p + 1], image.rgb[p]});
        }
        out.resize(out.size() + (stride - static_cast<std::uint32_t>(image.width) * 3), 0);
    }
    return out;
}

}  // namespace cardreader::test
