// The JPEG copy of the photo.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "reading/RgbImage.h"

namespace cardreader {

// Baseline JPEG, libjpeg defaults with the float DCT at quality 90, built in
// memory. Throws Error: "JPEG error #<code>" for libjpeg's refusals, "Bitmap
// image is not valid" for an image that holds fewer samples than its size.
std::vector<std::uint8_t> EncodeJpeg(const RgbImage& image);

// Encodes, then replaces the file whole; on any error the file keeps its
// earlier content or stays absent. Throws Error: EncodeJpeg's, "Cannot create
// file <path>", "Stream write error". Returns the bytes written.
std::vector<std::uint8_t> WriteJpeg(const RgbImage& image, const std::string& path);

}  // namespace cardreader
