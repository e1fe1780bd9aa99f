// Loading the decoder's BMP output and writing its JPEG copy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cardreader {

// 24-bit picture: rows top to bottom, three bytes per pixel in the order red,
// green, blue, no row padding.
struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
};

// Reads an uncompressed BMP (core, info, V4, V5 headers; 1, 4, 8, 16, 24, 32
// bits per pixel; bit-field masks; either row order) and converts it to 24
// bits. Throws Error: "Cannot open file <path>", "Bitmap image is not valid",
// "Stream read error".
RgbImage LoadBmp(const std::string& path);

// Baseline JPEG, libjpeg defaults with the float DCT at quality 90, built in
// memory. Throws Error("JPEG error #<code>").
std::vector<std::uint8_t> EncodeJpeg(const RgbImage& image);

// Creates (or replaces) the file before encoding, then writes the datastream in
// one piece. Throws Error: "Cannot create file <path>", "JPEG error #<code>",
// "Stream write error".
void WriteJpeg(const RgbImage& image, const std::string& path);

}  // namespace cardreader
