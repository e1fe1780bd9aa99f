// libwltrs.so: the photo decoder the tool binds at start-up. It turns a card
// photo of ours into "Picture.bmp" beside it and exports nothing but GetBmp.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Files.h"
#include "PhotoFormat.h"

namespace {

// GetBmp's results; the tool only tells Decoded from everything else.
constexpr int Decoded = 1;
constexpr int NotAPhoto = 0;     // not our format, damaged, or larger than a photo block
constexpr int BadCall = -1;      // no path, or a kind we do not know
constexpr int Unreadable = -2;   // missing, unreadable, or not a regular file
constexpr int NotWritten = -3;   // no room for Picture.bmp, in memory or on disk (left as it was)

// Kind 1 and kind 2 name the same picture; both callers get the same file.
bool KnownKind(int kind) { return kind == 1 || kind == 2; }

void PutLe(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// 24 bits per pixel, BITMAPINFOHEADER, rows bottom-up and padded to 4 bytes:
// the plainest BMP, the one every loader reads.
std::vector<std::uint8_t> MakeBmp(const wlt::Pixels& pixels) {
    constexpr std::uint32_t FileHeaderSize = 14;
    constexpr std::uint32_t InfoHeaderSize = 40;
    constexpr std::uint32_t Stride = (wlt::RowBytes + 3) & ~std::uint32_t{3};
    constexpr std::uint32_t ImageSize = Stride * wlt::PhotoHeight;
    constexpr std::uint32_t PixelOffset = FileHeaderSize + InfoHeaderSize;

    std::vector<std::uint8_t> bmp;
    bmp.reserve(PixelOffset + ImageSize);
    bmp.push_back('B');
    bmp.push_back('M');
    PutLe(bmp, PixelOffset + ImageSize, 4);
    PutLe(bmp, 0, 4);
    PutLe(bmp, PixelOffset, 4);
    PutLe(bmp, InfoHeaderSize, 4);
    PutLe(bmp, wlt::PhotoWidth, 4);
    PutLe(bmp, wlt::PhotoHeight, 4);  // positive: bottom-up
    PutLe(bmp, 1, 2);                 // planes
    PutLe(bmp, 24, 2);
    PutLe(bmp, 0, 4);                 // BI_RGB
    PutLe(bmp, ImageSize, 4);
    PutLe(bmp, 0, 4);                 // pixels per metre, x and y
    PutLe(bmp, 0, 4);
    PutLe(bmp, 0, 4);                 // palette colours used, important
    PutLe(bmp, 0, 4);
    for (int y = wlt::PhotoHeight - 1; y >= 0; --y) {
        const std::uint8_t* row = pixels.data() + static_cast<std::size_t>(y) * wlt::RowBytes;
        for (int x = 0; x < wlt::PhotoWidth; ++x, row += 3) {
            bmp.push_back(row[2]);
            bmp.push_back(row[1]);
            bmp.push_back(row[0]);
        }
        bmp.resize(bmp.size() + (Stride - wlt::RowBytes), 0);
    }
    return bmp;
}

int Decode(const std::string& wltPath) {
    // One byte past the largest photo tells a padded block from an oversized file.
    const auto file = wlt::ReadFileUpTo(wltPath, wlt::BlockSize + 1);
    if (!file) return Unreadable;
    const auto pixels = wlt::UnpackPhoto(*file);
    if (!pixels) return NotAPhoto;

    const auto slash = wltPath.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : wltPath.substr(0, slash + 1);
    return wlt::WriteFileWhole(dir + "Picture.bmp", MakeBmp(*pixels)) ? Decoded : NotWritten;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int GetBmp(char* wltPath, int kind) {
    if (wltPath == nullptr || !KnownKind(kind)) return BadCall;
    // Nothing may unwind into the C caller. What we allocate is bounded, so
    // running out of memory is the only way to get here.
    try {
        return Decode(wltPath);
    } catch (...) {
        return NotWritten;
    }
}
