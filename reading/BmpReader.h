// Loading the decoder's BMP output.
#pragma once

#include <string>

#include "reading/RgbImage.h"

namespace cardreader {

// Reads an uncompressed BMP (core, info, V4, V5 headers; 1, 4, 8, 16, 24, 32
// bits per pixel; bit-field masks; either row order) and converts it to 24
// bits. Throws Error: "Cannot open file <path>" (also for a link or anything
// but a regular file), "Bitmap image is not valid", "Stream read error".
RgbImage LoadBmp(const std::string& path);

}  // namespace cardreader
