// The stand-in photo decoder loaded as the tool loads it (dlopen, GetBmp), the
// sample cards' photos, and the pack tool that makes such photos.
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using cardreader::test::ReadBytes;
using cardreader::test::TempDir;
using cardreader::test::WriteBytes;
using Bytes = std::vector<unsigned char>;
using ::testing::ElementsAre;

constexpr int Width = 102;
constexpr int Height = 126;
constexpr std::size_t PixelBytes = std::size_t{Width} * Height * 3;
constexpr std::size_t Block = 1024;
constexpr std::size_t HeaderSize = 12;

const fs::path Cards = fs::path(CARDREADER_SOURCE_DIR) / "devices" / "cards";
const std::string LibraryPath = CARDREADER_BIN_DIR "/libwltrs.so";
const std::string PackToolPath = CARDREADER_BIN_DIR "/wltpack";

using GetBmpFunction = int (*)(char*, int);

// Opened once and kept, as the tool keeps it for its whole run.
GetBmpFunction LoadGetBmp() {
    static void* const library = dlopen(LibraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    return library != nullptr ? reinterpret_cast<GetBmpFunction>(dlsym(library, "GetBmp")) : nullptr;
}

std::uint32_t U32(const Bytes& b, std::size_t at) {
    return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
           std::uint32_t{b[at + 3]} << 24;
}
unsigned U16(const Bytes& b, std::size_t at) { return unsigned{b[at]} | unsigned{b[at + 1]} << 8; }

// Checks the BMP the tool's loader is promised and returns its pixels as rows
// top to bottom, red, green, blue; empty when the file is not that BMP.
Bytes PixelsOfPhotoBmp(const Bytes& bmp) {
    constexpr std::size_t Stride = (Width * 3 + 3) & ~3;
    constexpr std::size_t Offset = 14 + 40;
    if (bmp.size() != Offset + Stride * Height) {
        ADD_FAILURE() << "BMP of " << bmp.size() << " bytes";
        return {};
    }
    EXPECT_EQ(bmp[0], 'B');
    EXPECT_EQ(bmp[1], 'M');
    EXPECT_EQ(U32(bmp, 2), bmp.size());
    EXPECT_EQ(U32(bmp, 10), Offset);
    EXPECT_EQ(U32(bmp, 14), 40u);
    EXPECT_EQ(U32(bmp, 18), std::uint32_t{Width});
    EXPECT_EQ(U32(bmp, 22), std::uint32_t{Height}) << "positive height: rows bottom-up";
    EXPECT_EQ(U16(bmp, 26), 1u);
    EXPECT_EQ(U16(bmp, 28), 24u);
    EXPECT_EQ(U32(bmp, 30), 0u) << "uncompressed";
    Bytes rgb;
    for (int y = Height - 1; y >= 0; --y) {
        const std::size_t row = Offset + static_cast<std::size_t>(y) * Stride;
        for (std::size_t at = row; at < row + std::size_t{Width} * 3; at += 3) {
            rgb.insert(rgb.end(), {bmp[at + 2], bmp[at + 1], bmp[at]});
        }
    }
    return rgb;
}

const unsigned char* PixelAt(const Bytes& rgb, int x, int y) {
    return rgb.data() + (static_cast<std::size_t>(y) * Width + static_cast<std::size_t>(x)) * 3;
}

class PhotoDecoder : public ::testing::Test {
protected:
    void SetUp() override {
        getBmp_ = LoadGetBmp();
        ASSERT_NE(getBmp_, nullptr) << LibraryPath << ": " << dlerror();
    }

    fs::path Wlt() const { return dir_.path() / "picture.wlt"; }
    fs::path Bmp() const { return dir_.path() / "Picture.bmp"; }

    int Decode(const fs::path& file, int kind = 2) {
        std::string path = file.string();
        return getBmp_(path.data(), kind);
    }
    int DecodeBytes(const Bytes& photo, int kind = 2) {
        WriteBytes(Wlt(), photo);
        return Decode(Wlt(), kind);
    }

    // What the directory holds shows both a missing picture and a stray
    // half-written one.
    std::set<std::string> Listing() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_.path())) names.insert(entry.path().filename().string());
        return names;
    }

    TempDir dir_;
    GetBmpFunction getBmp_ = nullptr;
};

// --- The sample cards' photos ----------------------------------------------

class SamplePhoto : public PhotoDecoder, public ::testing::WithParamInterface<const char*> {};

TEST_P(SamplePhoto, FitsABlockAndDecodesAlikeForBothKinds) {
    const Bytes photo = ReadBytes(Cards / (std::string(GetParam()) + ".wlt"));
    ASSERT_GT(photo.size(), HeaderSize);
    EXPECT_LE(photo.size(), Block);

    Bytes first;
    for (int kind : {1, 2}) {
        SCOPED_TRACE("kind " + std::to_string(kind));
        ASSERT_EQ(DecodeBytes(photo, kind), 1);
        EXPECT_EQ(Listing(), (std::set<std::string>{"picture.wlt", "Picture.bmp"}));
        const Bytes bmp = ReadBytes(Bmp());
        const Bytes rgb = PixelsOfPhotoBmp(bmp);
        ASSERT_EQ(rgb.size(), PixelBytes);
        // A card photo's light background behind a face of another colour.
        for (const auto* corner : {PixelAt(rgb, 0, 0), PixelAt(rgb, Width - 1, 0)}) {
            EXPECT_GT(corner[0] + corner[1] + corner[2], 3 * 200);
        }
        const auto* face = PixelAt(rgb, Width / 2, 70);
        EXPECT_GT(face[0], face[2] + 20) << "skin is redder than it is blue";
        if (first.empty()) first = bmp;
        EXPECT_EQ(bmp, first);
        fs::remove(Bmp());
    }
}

INSTANTIATE_TEST_SUITE_P(Cards, SamplePhoto, ::testing::Values("han", "korean", "longterm"));

Bytes Sample() { return ReadBytes(Cards / "han.wlt"); }

TEST_F(PhotoDecoder, ZeroPaddingToAFullBlockIsPartOfThePhoto) {
    Bytes photo = Sample();
    photo.resize(Block, 0);
    EXPECT_EQ(DecodeBytes(photo), 1);
}

TEST_F(PhotoDecoder, ReplacesAStalePictureOnlyOnSuccess) {
    const Bytes stale{'o', 'l', 'd'};
    WriteBytes(Bmp(), stale);
    EXPECT_NE(DecodeBytes({'n', 'o', 'p', 'e'}), 1);
    EXPECT_EQ(ReadBytes(Bmp()), stale);

    ASSERT_EQ(DecodeBytes(Sample()), 1);
    EXPECT_EQ(PixelsOfPhotoBmp(ReadBytes(Bmp())).size(), PixelBytes);
    EXPECT_EQ(Listing(), (std::set<std::string>{"picture.wlt", "Picture.bmp"}));
}

// Readable by all and writable by its owner only, as the tool's own files,
// whatever the umask lets through.
TEST_F(PhotoDecoder, PictureIsMadeReadableButWritableByItsOwnerOnly) {
    const mode_t before = ::umask(0);
    const int decoded = DecodeBytes(Sample());
    ::umask(before);
    ASSERT_EQ(decoded, 1);
    EXPECT_EQ(fs::status(Bmp()).permissions(), fs::perms(0644));
}

// --- Files that are not photos of ours --------------------------------------

// Where the stream's frame header keeps the picture's height and width.
std::size_t FrameHeight(const Bytes& photo) {
    for (std::size_t i = HeaderSize; i + 1 < photo.size(); ++i) {
        if (photo[i] == 0xFF && photo[i + 1] == 0xC0) return i + 5;
    }
    ADD_FAILURE() << "no baseline frame header";
    return 0;
}

void SetStreamLength(Bytes& photo, std::size_t length) {
    photo[10] = static_cast<unsigned char>(length & 0xFF);
    photo[11] = static_cast<unsigned char>(length >> 8);
}

struct Damage {
    const char* name;
    std::function<void(Bytes&)> apply;
};

void PrintTo(const Damage& damage, std::ostream* out) { *out << damage.name; }

class DamagedPhoto : public PhotoDecoder, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedPhoto, IsRefusedAndNothingIsWritten) {
    Bytes photo = Sample();
    GetParam().apply(photo);
    EXPECT_NE(DecodeBytes(photo), 1);
    EXPECT_EQ(Listing(), std::set<std::string>{"picture.wlt"});
}

const Damage Damages[] = {
    {"Empty", [](Bytes& p) { p.clear(); }},
    {"Garbage",
     [](Bytes& p) {
         std::uint32_t state = 12345;
         for (auto& b : p) b = static_cast<unsigned char>((state = state * 1103515245 + 12345) >> 24);
     }},
    {"WrongMagic", [](Bytes& p) { p[0] = 'X'; }},
    {"UnknownVersion", [](Bytes& p) { p[4] = 2; }},
    {"HeaderClaimsHugePicture", [](Bytes& p) { p[6] = p[7] = p[8] = p[9] = 0xFF; }},
    {"StreamClaimsHugePicture",
     [](Bytes& p) {
         const std::size_t at = FrameHeight(p);
         p[at] = p[at + 1] = p[at + 2] = p[at + 3] = 0xF0;
     }},
    {"StreamOfAnotherSize", [](Bytes& p) { p[FrameHeight(p) + 1] = 64; }},
    {"NotAJpegStream", [](Bytes& p) { p[HeaderSize] = 0x00; }},
    {"FileEndsBeforeStream", [](Bytes& p) { p.resize(p.size() - 100); }},
    {"StreamCutShort",
     [](Bytes& p) {
         p.resize(HeaderSize + (p.size() - HeaderSize) / 2);
         SetStreamLength(p, p.size() - HeaderSize);
     }},
    {"StreamOfLengthZero",
     [](Bytes& p) {
         p.resize(HeaderSize);
         SetStreamLength(p, 0);
     }},
    {"MarkerInsideScanData",
     [](Bytes& p) {
         const unsigned char marker[] = {0xFF, 0xD3};
         p.insert(p.end() - 200, std::begin(marker), std::end(marker));
         SetStreamLength(p, p.size() - HeaderSize);
     }},
    {"BytesAfterStream", [](Bytes& p) { p.push_back('x'); }},
    {"StreamLongerThanItsEnd",
     [](Bytes& p) {
         p.push_back('x');
         SetStreamLength(p, p.size() - HeaderSize);
     }},
    {"PaddedPastABlock", [](Bytes& p) { p.resize(Block + 1, 0); }},
};

INSTANTIATE_TEST_SUITE_P(Files, DamagedPhoto, ::testing::ValuesIn(Damages),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Calls it cannot serve ---------------------------------------------------

TEST_F(PhotoDecoder, KnowsOnlyKindsOneAndTwo) {
    for (int kind : {0, 3, -1, 255}) {
        EXPECT_NE(DecodeBytes(Sample(), kind), 1) << "kind " << kind;
        EXPECT_EQ(Listing(), std::set<std::string>{"picture.wlt"}) << "kind " << kind;
    }
}

TEST_F(PhotoDecoder, NeedsAReadableFile) {
    EXPECT_NE(getBmp_(nullptr, 2), 1);
    EXPECT_NE(Decode(Wlt()), 1) << "missing";
    fs::create_directory(Wlt());
    EXPECT_NE(Decode(Wlt()), 1) << "a directory";
    EXPECT_EQ(Listing(), std::set<std::string>{"picture.wlt"});
}

// The tool binds GetBmp alone; anything else exported could clash with what
// the program or another library defines.
TEST(PhotoDecoderLibrary, ExportsGetBmpAlone) {
    const std::string command = "nm -D --defined-only '" + LibraryPath + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    ASSERT_NE(pipe, nullptr);
    std::vector<std::string> symbols;
    char line[512];
    while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
        std::string text(line);
        text.erase(text.find_last_not_of("\n") + 1);
        symbols.push_back(text.substr(text.rfind(' ') + 1));
    }
    EXPECT_THAT(symbols, ElementsAre("GetBmp"));
}

// --- The pack tool -------------------------------------------------------------

Bytes Ppm(int width, int height, const Bytes& rgb) {
    const std::string header =
        "P6\n# test picture\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    Bytes file(header.begin(), header.end());
    file.insert(file.end(), rgb.begin(), rgb.end());
    return file;
}

// Soft shading with a red disc on the left and a blue block on the right, so
// a swap of red and blue anywhere on the way shows.
Bytes TestPicture() {
    Bytes rgb;
    for (int y = 0; y < Height; ++y) {
        for (int x = 0; x < Width; ++x) {
            const int dx = x - 28;
            const int dy = y - 60;
            if (dx * dx + dy * dy < 18 * 18) {
                rgb.insert(rgb.end(), {220, 30, 40});
            } else if (x >= 62 && x < 90 && y >= 44 && y < 76) {
                rgb.insert(rgb.end(), {30, 50, 210});
            } else {
                rgb.insert(rgb.end(), {static_cast<unsigned char>(150 + x / 2),
                                       static_cast<unsigned char>(170 + y / 3), 190});
            }
        }
    }
    return rgb;
}

class PackTool : public PhotoDecoder {
protected:
    fs::path Picture() const { return dir_.path() / "picture.ppm"; }

    int Pack(const Bytes& ppm) {
        WriteBytes(Picture(), ppm);
        const std::string command =
            "'" + PackToolPath + "' '" + Picture().string() + "' '" + Wlt().string() + "' >/dev/null";
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(PackTool, PacksAPictureTheDecoderGivesBack) {
    const Bytes original = TestPicture();
    ASSERT_EQ(Pack(Ppm(Width, Height, original)), 0);
    EXPECT_LE(fs::file_size(Wlt()), Block);

    ASSERT_EQ(Decode(Wlt()), 1);
    const Bytes decoded = PixelsOfPhotoBmp(ReadBytes(Bmp()));
    ASSERT_EQ(decoded.size(), PixelBytes);
    long error = 0;
    for (std::size_t i = 0; i < PixelBytes; ++i) error += std::abs(int{decoded[i]} - int{original[i]});
    EXPECT_LT(error / static_cast<long>(PixelBytes), 8) << "mean difference per sample";

    const auto* red = PixelAt(decoded, 28, 60);
    const auto* blue = PixelAt(decoded, 76, 60);
    EXPECT_GT(red[0], 170);
    EXPECT_LT(red[2], 90);
    EXPECT_GT(blue[2], 160);
    EXPECT_LT(blue[0], 80);
}

struct BadPicture {
    const char* name;
    Bytes ppm;
};

void PrintTo(const BadPicture& picture, std::ostream* out) { *out << picture.name; }

class PackToolRefuses : public PackTool, public ::testing::WithParamInterface<BadPicture> {};

TEST_P(PackToolRefuses, WithoutWritingAPhoto) {
    EXPECT_NE(Pack(GetParam().ppm), 0);
    EXPECT_EQ(Listing(), std::set<std::string>{"picture.ppm"});
}

Bytes Truncated(Bytes bytes) {
    bytes.resize(bytes.size() - 1);
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, PackToolRefuses,
    ::testing::Values(BadPicture{"OtherSize", Ppm(100, Height, Bytes(std::size_t{100} * Height * 3, 128))},
                      BadPicture{"Truncated", Truncated(Ppm(Width, Height, TestPicture()))},
                      BadPicture{"WideSamples", [] {
                                     const std::string text = "P6 102 126 65535\n";
                                     Bytes ppm(text.begin(), text.end());
                                     ppm.resize(ppm.size() + PixelBytes, 0);
                                     return ppm;
                                 }()},
                      BadPicture{"TextPpm", Bytes{'P', '3', '\n', '1', ' ', '1', '\n', '2', '5', '5', '\n', '0',
                                                  ' ', '0', ' ', '0', '\n'}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
