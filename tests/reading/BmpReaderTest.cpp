// LoadBmp: every header and pixel format the photo decoder or a paint program
// may hand us, and the three error texts for files it must refuse.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "carddata/Error.h"
#include "reading/BmpReader.h"
#include "reading/Messages.h"
#include "support/TempDir.h"

namespace cardreader {
namespace {

using Bytes = std::vector<unsigned char>;
using test::TempDir;
using test::WriteBytes;

void Put16(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<unsigned char>(v));
    out.push_back(static_cast<unsigned char>(v >> 8));
}
void Put32(Bytes& out, std::uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}
Bytes Le16(std::initializer_list<std::uint32_t> values) {
    Bytes out;
    for (auto v : values) Put16(out, v);
    return out;
}
Bytes Le32(std::initializer_list<std::uint32_t> values) {
    Bytes out;
    for (auto v : values) Put32(out, v);
    return out;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes Zeros(std::size_t n) { return Bytes(n, 0); }

// The 14-byte file header; bfOffBits defaults to just behind everything
// before the pixels.
Bytes FileHeader(std::size_t headerAndTables, std::size_t pixels, std::optional<std::uint32_t> offBits) {
    Bytes out{'B', 'M'};
    Put32(out, static_cast<std::uint32_t>(14 + headerAndTables + pixels));
    Put32(out, 0);
    Put32(out, offBits.value_or(static_cast<std::uint32_t>(14 + headerAndTables)));
    return out;
}

struct InfoBmp {
    std::uint32_t headerSize = 40;
    std::int32_t width = 3;
    std::int32_t height = 2;
    std::uint32_t planes = 1;
    std::uint32_t bitCount = 24;
    std::uint32_t compression = 0;
    std::uint32_t colorsUsed = 0;
    std::array<std::uint32_t, 4> headerMasks{};  // only in headers of 52 bytes and more
    Bytes tables{};                              // masks after a 40-byte header, colour table
    Bytes pixels{};                              // rows as stored, padding included
    std::optional<std::uint32_t> offBits{};

    Bytes Build() const {
        Bytes header;
        Put32(header, headerSize);
        Put32(header, static_cast<std::uint32_t>(width));
        Put32(header, static_cast<std::uint32_t>(height));
        Put16(header, planes);
        Put16(header, bitCount);
        Put32(header, compression);
        Put32(header, static_cast<std::uint32_t>(pixels.size()));
        Put32(header, 0);  // pixels per metre
        Put32(header, 0);
        Put32(header, colorsUsed);
        Put32(header, 0);
        if (headerSize >= 52) {
            for (std::size_t i = 0; i < (headerSize >= 56 ? 4u : 3u); ++i) Put32(header, headerMasks[i]);
        }
        header.resize(headerSize, 0);
        return Cat({FileHeader(header.size() + tables.size(), pixels.size(), offBits), header, tables, pixels});
    }
};

Bytes CoreBmp(std::uint32_t width, std::uint32_t height, std::uint32_t bitCount, const Bytes& palette,
              const Bytes& pixels) {
    return Cat({FileHeader(12 + palette.size(), pixels.size(), std::nullopt),
                Le32({12}), Le16({width, height, 1, bitCount}), palette, pixels});
}

// The full-colour cases all show this 3 x 2 picture, top row first.
const Bytes Picture = {
    255, 0, 0,    0, 255, 0,    0, 0, 255,
    255, 255, 255, 0, 0, 0,     0x12, 0x34, 0x56,
};

// 24 bits, blue-green-red, each row padded from 9 to 12 bytes.
const Bytes TopRow24 = {0, 0, 255, 0, 255, 0, 255, 0, 0, 0, 0, 0};
const Bytes BottomRow24 = {255, 255, 255, 0, 0, 0, 0x56, 0x34, 0x12, 0, 0, 0};

struct Variant {
    const char* name;
    Bytes file;
    int width;
    int height;
    Bytes rgb;
};

std::vector<Variant> Variants() {
    std::vector<Variant> v;

    v.push_back({"info24", InfoBmp{.pixels = Cat({BottomRow24, TopRow24})}.Build(), 3, 2, Picture});
    v.push_back({"info24TopDown", InfoBmp{.height = -2, .pixels = Cat({TopRow24, BottomRow24})}.Build(), 3, 2,
                 Picture});
    v.push_back({"info24HonoursOffBits",
                 InfoBmp{.tables = Bytes(16, 0xEE), .pixels = Cat({BottomRow24, TopRow24}), .offBits = 14 + 40 + 16}
                     .Build(),
                 3, 2, Picture});
    v.push_back({"core24", CoreBmp(3, 2, 24, {}, Cat({BottomRow24, TopRow24})), 3, 2, Picture});

    // The fourth byte is junk that must not leak into any channel.
    v.push_back({"info32Bgrx",
                 InfoBmp{.bitCount = 32,
                         .pixels = Cat({Bytes{255, 255, 255, 0xAA, 0, 0, 0, 0xAA, 0x56, 0x34, 0x12, 0xAA},
                                        Bytes{0, 0, 255, 0xAA, 0, 255, 0, 0xAA, 255, 0, 0, 0xAA}})}
                     .Build(),
                 3, 2, Picture});
    // Red in the lowest byte: only the masks say so.
    v.push_back({"info32BitFieldsRgbx",
                 InfoBmp{.bitCount = 32,
                         .compression = 3,
                         .tables = Le32({0x000000FF, 0x0000FF00, 0x00FF0000}),
                         .pixels = Cat({Bytes{255, 255, 255, 0xAA, 0, 0, 0, 0xAA, 0x12, 0x34, 0x56, 0xAA},
                                        Bytes{255, 0, 0, 0xAA, 0, 255, 0, 0xAA, 0, 0, 255, 0xAA}})}
                     .Build(),
                 3, 2, Picture});
    v.push_back({"v4BitFieldsXrgbReversed",
                 InfoBmp{.headerSize = 108,
                         .bitCount = 32,
                         .compression = 3,
                         .headerMasks = {0x0000FF00, 0x00FF0000, 0xFF000000, 0x000000FF},
                         .pixels = Cat({Bytes{0xAA, 255, 255, 255, 0xAA, 0, 0, 0, 0xAA, 0x12, 0x34, 0x56},
                                        Bytes{0xAA, 255, 0, 0, 0xAA, 0, 255, 0, 0xAA, 0, 0, 255}})}
                     .Build(),
                 3, 2, Picture});
    // Ten bits a channel: the two lowest bits of each are dropped.
    v.push_back({"v5BitFields101010",
                 InfoBmp{.headerSize = 124,
                         .bitCount = 32,
                         .compression = 3,
                         .headerMasks = {0x3FF00000, 0x000FFC00, 0x000003FF, 0},
                         .pixels = Le32({0xFFFFFFFF, 0xC0000000, (0x049u << 20) | (0x0D3u << 10) | 0x15Au,
                                         0x3FF00000, 0x000FFC00, 0x000003FF})}
                     .Build(),
                 3, 2, Picture});

    // 5-bit channels widen by repeating their top bits: 0x02 -> 0x10, 0x06 -> 0x31, 0x0A -> 0x52.
    const Bytes rgb555 = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 0x10, 0x31, 0x52};
    v.push_back({"info16Default555",
                 InfoBmp{.bitCount = 16,
                         .pixels = Cat({Le16({0xFFFF, 0x8000, (0x02 << 10) | (0x06 << 5) | 0x0A, 0}),
                                        Le16({0x7C00, 0x03E0, 0x001F, 0})})}
                     .Build(),
                 3, 2, rgb555});
    // 6-bit green 0x0D -> 0x34.
    const Bytes rgb565 = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 0x10, 0x34, 0x52};
    const Bytes pixels565 = Cat({Le16({0xFFFF, 0x0000, (0x02 << 11) | (0x0D << 5) | 0x0A, 0}),
                                 Le16({0xF800, 0x07E0, 0x001F, 0})});
    v.push_back({"info16BitFields565",
                 InfoBmp{.bitCount = 16, .compression = 3, .tables = Le32({0xF800, 0x07E0, 0x001F}),
                         .pixels = pixels565}
                     .Build(),
                 3, 2, rgb565});
    v.push_back({"info56BitFields565",
                 InfoBmp{.headerSize = 56, .bitCount = 16, .compression = 3,
                         .headerMasks = {0xF800, 0x07E0, 0x001F, 0}, .pixels = pixels565}
                     .Build(),
                 3, 2, rgb565});

    // Palette entries are blue, green, red, reserved. Bits beyond the width are set
    // to show they are ignored.
    const Bytes palette1 = {0x56, 0x34, 0x12, 0, 255, 255, 255, 0};
    const Bytes rgb1 = {255, 255, 255, 0x12, 0x34, 0x56, 255, 255, 255,
                        0x12, 0x34, 0x56, 255, 255, 255, 255, 255, 255};
    v.push_back({"info1",
                 InfoBmp{.bitCount = 1, .tables = palette1, .pixels = {0x7F, 0, 0, 0, 0xBF, 0, 0, 0}}.Build(), 3, 2,
                 rgb1});
    v.push_back({"core1", CoreBmp(3, 2, 1, {0x56, 0x34, 0x12, 255, 255, 255}, {0x7F, 0, 0, 0, 0xBF, 0, 0, 0}), 3,
                 2, rgb1});

    // Three entries only; index 15 lies beyond them and reads as black.
    v.push_back({"info4ShortPalette",
                 InfoBmp{.bitCount = 4,
                         .colorsUsed = 3,
                         .tables = {0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0},
                         .pixels = {0x21, 0xF0, 0, 0, 0x01, 0x2F, 0, 0}}
                     .Build(),
                 3, 2, {255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 255, 0, 255, 0, 0, 0, 0}});

    Bytes palette8 = Zeros(256 * 4);
    const auto setEntry = [&](std::size_t i, unsigned char r, unsigned char g, unsigned char b) {
        palette8[i * 4] = b;
        palette8[i * 4 + 1] = g;
        palette8[i * 4 + 2] = r;
    };
    setEntry(7, 255, 0, 0);
    setEntry(200, 0, 255, 0);
    setEntry(255, 0, 0, 255);
    setEntry(0, 0x12, 0x34, 0x56);
    v.push_back({"info8FullPalette",
                 InfoBmp{.bitCount = 8, .tables = palette8, .pixels = {0, 7, 200, 0, 7, 200, 255, 0}}.Build(), 3, 2,
                 {255, 0, 0, 0, 255, 0, 0, 0, 255, 0x12, 0x34, 0x56, 255, 0, 0, 0, 255, 0}});
    return v;
}

class BmpReaderTest : public ::testing::Test {
protected:
    std::string Write(const Bytes& bytes, const std::string& name = "in.bmp") {
        const auto path = dir_.path() / name;
        WriteBytes(path, bytes);
        return path.string();
    }

    TempDir dir_;
};

// The message LoadBmp throws, or a marker when it loads the file after all.
std::string LoadError(const std::string& path) {
    try {
        LoadBmp(path);
    } catch (const Error& e) {
        return e.message();
    }
    return "<loaded>";
}

TEST_F(BmpReaderTest, DecodesEveryVariantToTopDownRgb) {
    for (const Variant& variant : Variants()) {
        SCOPED_TRACE(variant.name);
        const RgbImage image = LoadBmp(Write(variant.file));
        EXPECT_EQ(image.width, variant.width);
        EXPECT_EQ(image.height, variant.height);
        EXPECT_EQ(image.rgb, std::vector<std::uint8_t>(variant.rgb.begin(), variant.rgb.end()));
    }
}

TEST_F(BmpReaderTest, MissingFileNamesTheFullPath) {
    const std::string path = (dir_.path() / "nowhere.bmp").string();
    EXPECT_EQ(LoadError(path), "Cannot open file " + path);
    EXPECT_EQ(LoadError(dir_.path().string()), "Cannot open file " + dir_.path().string());
}

struct BadFile {
    const char* name;
    Bytes file;
    std::string_view message;
};

std::vector<BadFile> BadFiles() {
    using messages::BitmapNotValid;
    using messages::StreamReadError;
    const Bytes good24 = InfoBmp{.pixels = Cat({BottomRow24, TopRow24})}.Build();
    const Bytes good8 = InfoBmp{.bitCount = 8, .tables = Zeros(1024), .pixels = Zeros(8)}.Build();
    const auto cut = [](const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); };
    const auto bitFields32 = [](std::uint32_t r, std::uint32_t g, std::uint32_t b) {
        return InfoBmp{.bitCount = 32, .compression = 3, .tables = Le32({r, g, b}), .pixels = Zeros(24)}.Build();
    };
    Bytes xm = good24;
    xm[0] = 'X';

    return {
        {"emptyFile", {}, StreamReadError},
        {"shorterThanFileHeader", cut(good24, 13), StreamReadError},
        {"endsBeforeHeaderSize", cut(good24, 16), StreamReadError},
        {"endsInsideInfoHeader", cut(good24, 30), StreamReadError},
        {"endsInsideMasks", cut(bitFields32(0xFF0000, 0xFF00, 0xFF), 14 + 40 + 6), StreamReadError},
        {"endsInsidePalette", cut(good8, 14 + 40 + 500), StreamReadError},
        {"endsInsidePixels", cut(good24, good24.size() - 1), StreamReadError},
        {"offBitsBeyondFile", InfoBmp{.pixels = Zeros(24), .offBits = 5000}.Build(), StreamReadError},
        // Claims far more than the file holds; must fail before any allocation.
        {"claims60000Square", InfoBmp{.width = 60000, .height = 60000, .pixels = Zeros(24)}.Build(), StreamReadError},
        {"claimsLargestSize",
         InfoBmp{.width = 0x7FFFFFFF, .height = 0x7FFFFFFF, .bitCount = 32, .pixels = Zeros(24)}.Build(),
         StreamReadError},
        {"claimsLargestTopDown",
         InfoBmp{.width = 0x7FFFFFFF, .height = -0x7FFFFFFF, .bitCount = 32, .pixels = Zeros(24)}.Build(),
         StreamReadError},

        {"magicXM", xm, BitmapNotValid},
        {"headerSize41", InfoBmp{.headerSize = 41, .pixels = Zeros(24)}.Build(), BitmapNotValid},
        {"headerSize64", InfoBmp{.headerSize = 64, .pixels = Zeros(24)}.Build(), BitmapNotValid},
        {"widthZero", InfoBmp{.width = 0, .pixels = Zeros(24)}.Build(), BitmapNotValid},
        {"widthNegative", InfoBmp{.width = -3, .pixels = Zeros(24)}.Build(), BitmapNotValid},
        {"heightZero", InfoBmp{.height = 0, .pixels = Zeros(24)}.Build(), BitmapNotValid},
        {"heightMostNegative",
         InfoBmp{.height = std::numeric_limits<std::int32_t>::min(), .pixels = Zeros(24)}.Build(), BitmapNotValid},
        {"coreWidthZero", CoreBmp(0, 2, 24, {}, Zeros(24)), BitmapNotValid},
        {"twoPlanes", InfoBmp{.planes = 2, .pixels = Zeros(24)}.Build(), BitmapNotValid},
        {"bitCount2", InfoBmp{.bitCount = 2, .pixels = Zeros(24)}.Build(), BitmapNotValid},
        {"bitCount0", InfoBmp{.bitCount = 0, .pixels = Zeros(24)}.Build(), BitmapNotValid},
        {"bitCount64", InfoBmp{.bitCount = 64, .pixels = Zeros(48)}.Build(), BitmapNotValid},
        {"core16", CoreBmp(3, 2, 16, {}, Zeros(16)), BitmapNotValid},
        {"rle8", InfoBmp{.bitCount = 8, .compression = 1, .tables = Zeros(1024), .pixels = Zeros(8)}.Build(),
         BitmapNotValid},
        {"embeddedPng", InfoBmp{.compression = 5, .pixels = Zeros(24)}.Build(), BitmapNotValid},
        {"bitFieldsAt24Bits", InfoBmp{.compression = 3, .tables = Le32({0xFF0000, 0xFF00, 0xFF}),
                                      .pixels = Zeros(24)}.Build(),
         BitmapNotValid},
        {"maskZero", bitFields32(0xFF0000, 0, 0xFF), BitmapNotValid},
        {"masksOverlap", bitFields32(0xFF0000, 0x01FF00, 0xFF), BitmapNotValid},
        {"maskWithGap", bitFields32(0xF0F000, 0xF00, 0xFF), BitmapNotValid},
        {"mask16BitsBeyondPixel",
         InfoBmp{.bitCount = 16, .compression = 3, .tables = Le32({0x1F0000, 0x07E0, 0x001F}), .pixels = Zeros(16)}
             .Build(),
         BitmapNotValid},
        {"paletteLargerThanDepthAllows",
         InfoBmp{.bitCount = 1, .colorsUsed = 3, .tables = Zeros(12), .pixels = Zeros(8)}.Build(), BitmapNotValid},
        {"offBitsInsideHeader", InfoBmp{.pixels = Zeros(24), .offBits = 20}.Build(), BitmapNotValid},
    };
}

TEST_F(BmpReaderTest, RefusedFilesGiveTheirErrorText) {
    for (const BadFile& bad : BadFiles()) {
        SCOPED_TRACE(bad.name);
        EXPECT_EQ(LoadError(Write(bad.file)), bad.message);
    }
}

// A file that really holds a huge 1-bit picture would still ask for 24 times
// its size as RGB; that is refused before the allocation.
TEST_F(BmpReaderTest, GenuinelyHugeFileIsRefusedBeforeAllocating) {
    const std::string path =
        Write(InfoBmp{.width = 16384, .height = 16384, .bitCount = 1, .tables = Zeros(8)}.Build());
    std::filesystem::resize_file(path, 14 + 40 + 8 + 2048ull * 16384);  // sparse: costs no disk
    EXPECT_EQ(LoadError(path), messages::BitmapNotValid);
}

// An independent writer, so that a misreading shared by our loader and the
// byte layouts above cannot pass unnoticed.
TEST_F(BmpReaderTest, ReadsWhatImageMagickWrites) {
    if (std::system("command -v convert >/dev/null 2>&1") != 0) GTEST_SKIP() << "convert not installed";
    const int width = 5, height = 3;
    const std::array<std::array<unsigned char, 3>, 4> colours = {
        {{255, 0, 0}, {0, 200, 0}, {0x12, 0x34, 0x56}, {255, 255, 255}}};
    Bytes ppm;
    const std::string head = "P6\n5 3\n255\n";
    ppm.assign(head.begin(), head.end());
    std::vector<std::uint8_t> expected;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (unsigned char c : colours[static_cast<std::size_t>(x + 2 * y) % colours.size()]) {
                ppm.push_back(c);
                expected.push_back(c);
            }
        }
    }
    const std::string source = Write(ppm, "in.ppm");

    const struct {
        const char* name;
        const char* options;  // ImageMagick's output format prefix picks the header
    } kinds[] = {
        {"v5With32BitAlpha", "-alpha on BMP:"},
        {"core24", "BMP2:"},
        {"info24", "-type truecolor BMP3:"},
        {"infoPalette", "-type palette BMP3:"},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const std::string target = (dir_.path() / (std::string(kind.name) + ".bmp")).string();
        const std::string command = "convert '" + source + "' " + kind.options + "'" + target + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const RgbImage image = LoadBmp(target);
        EXPECT_EQ(image.width, width);
        EXPECT_EQ(image.height, height);
        EXPECT_EQ(image.rgb, expected);
    }
}

}  // namespace
}  // namespace cardreader
