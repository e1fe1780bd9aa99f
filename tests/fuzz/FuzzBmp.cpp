// Fuzzes BMP loading, as it meets a picture the decoder left in the program's
// directory, and the JPEG copy made of whatever loads.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "carddata/Error.h"
#include "reading/BmpReader.h"
#include "reading/JpegWriter.h"

using namespace cardreader;
using fuzz::Check;

namespace {

// Above this the JPEG step costs more than it finds; the loader itself still
// sees every input.
constexpr std::uint64_t MaxEncodedPixels = std::uint64_t{1} << 20;

bool KnownLoadError(const std::string& message) {
    return message == "Bitmap image is not valid" || message == "Stream read error";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzz::ScratchDir dir;
    static const std::string path = dir.path() + "Picture.bmp";
    fuzz::WriteFile(path, {data, size});

    RgbImage image;
    try {
        image = LoadBmp(path);
    } catch (const Error& e) {
        Check(KnownLoadError(e.message()), "LoadBmp error", e.message());
        return 0;
    }
    Check(image.width > 0 && image.height > 0, "LoadBmp gave an empty picture");
    const std::uint64_t pixels = std::uint64_t(image.width) * std::uint64_t(image.height);
    Check(image.rgb.size() == pixels * 3, "RGB size is not width * height * 3");
    // Every pixel is backed by at least one bit of the file; a loader that
    // returns more is inventing or over-allocating.
    Check(pixels <= std::uint64_t{size} * 8, "more pixels than the file has bits");

    if (pixels <= MaxEncodedPixels) {
        try {
            const auto jpeg = EncodeJpeg(image);
            Check(jpeg.size() >= 4 && jpeg[0] == 0xFF && jpeg[1] == 0xD8 && jpeg[jpeg.size() - 2] == 0xFF &&
                      jpeg[jpeg.size() - 1] == 0xD9,
                  "JPEG lacks SOI or EOI");
        } catch (const Error& e) {
            // libjpeg takes up to 65500 pixels a side; a BMP may be wider.
            Check(e.message().starts_with("JPEG error #") && (image.width > 65500 || image.height > 65500),
                  "EncodeJpeg failed on a loaded picture", e.message());
        }
    }
    return 0;
}
