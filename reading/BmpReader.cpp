// Reading the photo decoder's BMP file into 24-bit RGB.
#include "reading/BmpReader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "carddata/Error.h"
#include "reading/FileDescriptor.h"
#include "reading/Messages.h"

namespace cardreader {
namespace {

[[noreturn]] void ThrowNotValid() { throw Error(std::string(messages::BitmapNotValid)); }
[[noreturn]] void ThrowReadError() { throw Error(std::string(messages::StreamReadError)); }

std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t U32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::int32_t S32(const std::uint8_t* p) { return static_cast<std::int32_t>(U32(p)); }

// Every read is checked against the size the file really has, so nothing a
// header claims is ever allocated before the bytes behind it are known to exist.
class BmpFile {
public:
    explicit BmpFile(const std::string& path)
        // A planted link is not followed, and a FIFO cannot stall the open;
        // regular files ignore O_NONBLOCK.
        : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW)) {
        struct stat info {};
        if (!fd_.valid() || ::fstat(fd_.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
            throw Error(messages::CannotOpenFile(path));
        }
        size_ = static_cast<std::uint64_t>(info.st_size);
    }

    std::uint64_t size() const { return size_; }

    void ReadAt(std::uint64_t offset, void* buffer, std::size_t count) const {
        if (offset > size_ || count > size_ - offset) ThrowReadError();
        auto* out = static_cast<std::uint8_t*>(buffer);
        while (count > 0) {
            const ssize_t got = ::pread(fd_.get(), out, count, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR) continue;
            // The file can shrink after fstat; a short read is then a truncated file.
            if (got <= 0) ThrowReadError();
            out += got;
            offset += static_cast<std::uint64_t>(got);
            count -= static_cast<std::size_t>(got);
        }
    }

private:
    FileDescriptor fd_;
    std::uint64_t size_ = 0;
};

constexpr std::uint64_t FileHeaderSize = 14;
constexpr std::uint32_t CoreHeaderSize = 12;
constexpr std::uint32_t InfoHeaderSize = 40;
constexpr std::uint32_t MaxHeaderSize = 124;
constexpr std::uint32_t CompressionRgb = 0;
constexpr std::uint32_t CompressionBitFields = 3;

// Far beyond any card photo, and small enough that the RGB copy stays a
// modest allocation even for a 1-bit file that is itself genuinely that large.
constexpr std::uint64_t MaxPixels = std::uint64_t{1} << 26;

bool KnownHeaderSize(std::uint32_t size) {
    // 52 and 56 are the info header followed by the masks that V4 later took in.
    return size == CoreHeaderSize || size == InfoHeaderSize || size == 52 || size == 56 ||
           size == 108 || size == MaxHeaderSize;
}

struct Channel {
    int shift = 0;
    int bits = 0;
};

// Contiguous, non-empty, within the pixel; anything else has no sensible
// meaning as a colour channel.
Channel MaskChannel(std::uint32_t mask, unsigned bitCount) {
    if (mask == 0 || (bitCount == 16 && mask > 0xFFFF)) ThrowNotValid();
    const int shift = std::countr_zero(mask);
    const std::uint32_t bits = mask >> shift;
    if ((bits & (bits + 1)) != 0) ThrowNotValid();
    return {shift, std::popcount(mask)};
}

// Repeats a short channel's bits, so that full scale maps to 255 and zero to 0.
std::uint8_t ScaleTo8(std::uint32_t value, int bits) {
    if (bits >= 8) return static_cast<std::uint8_t>(value >> (bits - 8));
    int pos = 8 - bits;
    std::uint32_t out = value << pos;
    while (pos > 0) {
        pos -= bits;
        out |= pos >= 0 ? value << pos : value >> -pos;
    }
    return static_cast<std::uint8_t>(out);
}

struct Layout {
    std::int64_t width = 0;
    std::int64_t rows = 0;
    bool bottomUp = true;
    unsigned bitCount = 0;
    std::array<Channel, 3> channels{};  // red, green, blue; for 16 and 32 bits
    // Entries beyond the file's own table stay black, so any index is safe.
    std::array<std::array<std::uint8_t, 3>, 256> palette{};
};

bool IsPaletted(unsigned bitCount) { return bitCount == 1 || bitCount == 4 || bitCount == 8; }

void ConvertRow(const Layout& layout, const std::uint8_t* src, std::uint8_t* dst) {
    const auto width = static_cast<std::size_t>(layout.width);
    switch (layout.bitCount) {
    case 1:
    case 4:
    case 8: {
        const unsigned bpp = layout.bitCount;
        const unsigned perByte = 8 / bpp;
        const unsigned indexMask = (1u << bpp) - 1;
        for (std::size_t x = 0; x < width; ++x, dst += 3) {
            const unsigned shift = 8 - bpp - static_cast<unsigned>(x % perByte) * bpp;
            const auto& entry = layout.palette[(src[x / perByte] >> shift) & indexMask];
            dst[0] = entry[0];
            dst[1] = entry[1];
            dst[2] = entry[2];
        }
        break;
    }
    case 24:
        for (std::size_t x = 0; x < width; ++x, src += 3, dst += 3) {
            dst[0] = src[2];
            dst[1] = src[1];
            dst[2] = src[0];
        }
        break;
    default: {
        const bool wide = layout.bitCount == 32;
        for (std::size_t x = 0; x < width; ++x, dst += 3) {
            const std::uint32_t pixel = wide ? U32(src + x * 4) : U16(src + x * 2);
            for (std::size_t c = 0; c < 3; ++c) {
                const Channel& ch = layout.channels[c];
                const std::uint32_t mask = static_cast<std::uint32_t>((std::uint64_t{1} << ch.bits) - 1);
                dst[c] = ScaleTo8((pixel >> ch.shift) & mask, ch.bits);
            }
        }
        break;
    }
    }
}

// What the two headers say, checked for a picture we can convert.
struct Header {
    Layout layout;
    bool core = false;
    std::uint32_t headerSize = 0;
    std::uint32_t offBits = 0;
    bool bitFields = false;
    std::uint32_t colorsUsed = 0;
    std::uint8_t bytes[MaxHeaderSize] = {};
};

Header ReadHeader(const BmpFile& file) {
    std::uint8_t fileHeader[FileHeaderSize];
    file.ReadAt(0, fileHeader, sizeof fileHeader);
    if (fileHeader[0] != 'B' || fileHeader[1] != 'M') ThrowNotValid();

    Header h;
    h.offBits = U32(fileHeader + 10);
    file.ReadAt(FileHeaderSize, h.bytes, 4);
    h.headerSize = U32(h.bytes);
    if (!KnownHeaderSize(h.headerSize)) ThrowNotValid();
    file.ReadAt(FileHeaderSize, h.bytes, h.headerSize);

    h.core = h.headerSize == CoreHeaderSize;
    Layout& layout = h.layout;
    const std::uint8_t* header = h.bytes;
    std::int64_t height = 0;
    unsigned planes = 0;
    std::uint32_t compression = CompressionRgb;
    if (h.core) {
        layout.width = U16(header + 4);
        height = U16(header + 6);
        planes = U16(header + 8);
        layout.bitCount = U16(header + 10);
    } else {
        layout.width = S32(header + 4);
        height = S32(header + 8);
        planes = U16(header + 12);
        layout.bitCount = U16(header + 14);
        compression = U32(header + 16);
        h.colorsUsed = U32(header + 32);
    }

    // The most negative height has no positive row count an int can hold.
    if (layout.width <= 0 || height == 0 || height == std::numeric_limits<std::int32_t>::min()) ThrowNotValid();
    if (planes != 1) ThrowNotValid();
    layout.bottomUp = height > 0;
    layout.rows = height > 0 ? height : -height;

    const unsigned bpp = layout.bitCount;
    const bool direct = bpp == 24 || (!h.core && (bpp == 16 || bpp == 32));
    if (!IsPaletted(bpp) && !direct) ThrowNotValid();
    h.bitFields = compression == CompressionBitFields;
    if (compression != CompressionRgb && !(h.bitFields && (bpp == 16 || bpp == 32))) ThrowNotValid();
    return h;
}

// The colour channels of 16 and 32 bits: the masks, inside the header or
// after it, or the defaults. Returns where the palette would start.
std::uint64_t ReadChannels(const BmpFile& file, Header& h) {
    std::uint64_t tableStart = FileHeaderSize + h.headerSize;
    const unsigned bpp = h.layout.bitCount;
    if (h.bitFields) {
        std::uint8_t masks[12];
        if (h.headerSize >= 52) {
            std::copy(h.bytes + 40, h.bytes + 52, masks);
        } else {
            file.ReadAt(tableStart, masks, sizeof masks);
            tableStart += sizeof masks;
        }
        const std::uint32_t red = U32(masks), green = U32(masks + 4), blue = U32(masks + 8);
        if ((red & green) != 0 || (red & blue) != 0 || (green & blue) != 0) ThrowNotValid();
        h.layout.channels = {MaskChannel(red, bpp), MaskChannel(green, bpp), MaskChannel(blue, bpp)};
    } else if (bpp == 16) {
        h.layout.channels = {Channel{10, 5}, Channel{5, 5}, Channel{0, 5}};
    } else if (bpp == 32) {
        h.layout.channels = {Channel{16, 8}, Channel{8, 8}, Channel{0, 8}};
    }
    return tableStart;
}

// The palette, as long as the file says it is; returns where the pixels start.
std::uint64_t ReadPalette(const BmpFile& file, Header& h, std::uint64_t tableStart) {
    const unsigned bpp = h.layout.bitCount;
    const bool paletted = IsPaletted(bpp);
    const std::uint64_t entrySize = h.core ? 3 : 4;
    std::uint64_t entries = h.colorsUsed;
    if (paletted) {
        const std::uint64_t maxEntries = std::uint64_t{1} << bpp;
        if (entries > maxEntries) ThrowNotValid();
        if (h.core || entries == 0) entries = maxEntries;
    }
    if (h.offBits != 0 && h.offBits < tableStart) ThrowNotValid();
    // Writers that leave out unused palette entries say so only through bfOffBits.
    if (paletted && h.offBits != 0 && h.offBits < tableStart + entries * entrySize) {
        entries = (h.offBits - tableStart) / entrySize;
    }
    if (paletted) {
        std::uint8_t table[256 * 4];
        const auto tableBytes = static_cast<std::size_t>(entries * entrySize);
        file.ReadAt(tableStart, table, tableBytes);
        for (std::size_t i = 0; i < entries; ++i) {
            const std::uint8_t* entry = table + i * entrySize;
            h.layout.palette[i] = {entry[2], entry[1], entry[0]};
        }
    }
    return h.offBits != 0 ? h.offBits : tableStart + entries * entrySize;
}

RgbImage ReadPixels(const BmpFile& file, const Layout& layout, std::uint64_t pixelStart) {
    // At most 2^31 pixels of 32 bits: no overflow in 64 bits.
    const std::uint64_t stride = ((static_cast<std::uint64_t>(layout.width) * layout.bitCount + 31) / 32) * 4;
    const auto rows = static_cast<std::uint64_t>(layout.rows);
    if (pixelStart > file.size() || rows > (file.size() - pixelStart) / stride) ThrowReadError();
    if (static_cast<std::uint64_t>(layout.width) * rows > MaxPixels) ThrowNotValid();

    RgbImage image;
    image.width = static_cast<int>(layout.width);
    image.height = static_cast<int>(layout.rows);
    const std::size_t outStride = static_cast<std::size_t>(layout.width) * 3;
    image.rgb.resize(outStride * static_cast<std::size_t>(rows));
    // Rows are read in chunks: a system call per row costs more than the
    // conversion of a card photo, and a chunk bounds the extra memory of a
    // large picture.
    constexpr std::uint64_t ChunkBytes = 256 * 1024;
    const std::uint64_t rowsPerChunk = std::max<std::uint64_t>(1, ChunkBytes / stride);
    std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min(rows, rowsPerChunk) * stride));
    for (std::uint64_t first = 0; first < rows; first += rowsPerChunk) {
        const std::uint64_t count = std::min(rowsPerChunk, rows - first);
        file.ReadAt(pixelStart + first * stride, chunk.data(), static_cast<std::size_t>(count * stride));
        for (std::uint64_t r = first; r < first + count; ++r) {
            const std::uint64_t target = layout.bottomUp ? rows - 1 - r : r;
            ConvertRow(layout, chunk.data() + (r - first) * stride, image.rgb.data() + target * outStride);
        }
    }
    return image;
}

}  // namespace

RgbImage LoadBmp(const std::string& path) {
    const BmpFile file(path);
    Header header = ReadHeader(file);
    const std::uint64_t tableStart = ReadChannels(file, header);
    const std::uint64_t pixelStart = ReadPalette(file, header, tableStart);
    return ReadPixels(file, header.layout, pixelStart);
}

}  // namespace cardreader
