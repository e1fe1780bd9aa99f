// The JPEG copy of the photo: the same bytes the reference encoder makes with
// our settings, true colours, and the errors of creating and writing the file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <jerror.h>

#include "carddata/Error.h"
#include "reading/BmpReader.h"
#include "reading/JpegWriter.h"
#include "reading/Messages.h"
#include "support/BmpFile.h"
#include "support/FileSizeLimit.h"
#include "support/TempDir.h"

namespace cardreader {
namespace {

using Bytes = std::vector<unsigned char>;
using test::Bmp24;
using test::ReadBytes;
using test::SolidImage;
using test::TempDir;
using test::WriteBytes;

// Smooth gradients, hard edges and noise-like texture, so that every DCT and
// Huffman path of the encoder has something to do.
RgbImage TestPicture(int width, int height) {
    RgbImage image{width, height, {}};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const bool stripe = (x / 9 + y / 13) % 2 == 0;
            image.rgb.push_back(static_cast<std::uint8_t>(x * 255 / width));
            image.rgb.push_back(static_cast<std::uint8_t>(stripe ? 230 : y * 2));
            image.rgb.push_back(static_cast<std::uint8_t>((x * 37 + y * 91 + x * y) & 0xFF));
        }
    }
    return image;
}

// libjpeg's default error exit ends the program on a bad datastream, which
// fails the test just as well.
RgbImage Decode(const std::vector<std::uint8_t>& jpeg) {
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    RgbImage image{static_cast<int>(cinfo.output_width), static_cast<int>(cinfo.output_height), {}};
    image.rgb.resize(static_cast<std::size_t>(image.width) * image.height * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = image.rgb.data() + static_cast<std::size_t>(cinfo.output_scanline) * image.width * 3;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return image;
}

std::string WriteError(const RgbImage& image, const std::string& path) {
    try {
        WriteJpeg(image, path);
    } catch (const Error& e) {
        return e.message();
    }
    return "<written>";
}

class JpegWriterTest : public ::testing::Test {
protected:
    std::string PathOf(const std::string& name) const { return (dir_.path() / name).string(); }

    TempDir dir_;
};

// The float DCT's rounding differs between processors, so the reference is
// the encoder built for the architecture under test (under an emulator when
// that is not this machine's).
TEST_F(JpegWriterTest, MatchesReferenceEncoderByteForByte) {
    const std::filesystem::path cjpeg = CARDREADER_REFERENCE_CJPEG;
    if (cjpeg.empty()) GTEST_SKIP() << "no cjpeg of the target architecture: configure with -DCARDREADER_REFERENCE_CJPEG=";
    if (!std::filesystem::exists(cjpeg)) GTEST_SKIP() << cjpeg << " not installed";
    const std::string bmp = PathOf("photo.bmp");
    const std::string reference = PathOf("reference.jpg");
    const std::string ours = PathOf("ours.jpg");
    // 102 is not a multiple of 16 and 306-byte rows need padding: both edges matter.
    // The helper's BMP has zero pixels per metre, so the reference encoder writes
    // the same JFIF density (unit 0, 1 by 1) as ours.
    WriteBytes(bmp, Bmp24(TestPicture(102, 126)));
    const std::string command = cjpeg.string() + " -quality 90 -dct float -baseline -outfile '" + reference + "' '" +
                                bmp + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    WriteJpeg(LoadBmp(bmp), ours);

    const Bytes expected = ReadBytes(reference);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(ReadBytes(ours), expected);
}

// The encoder must be told the samples are red, green, blue; a BGR mix-up
// turns red into blue.
TEST_F(JpegWriterTest, PureRedStaysRed) {
    const RgbImage decoded = Decode(EncodeJpeg(SolidImage(24, 16, 255, 0, 0)));

    ASSERT_EQ(decoded.width, 24);
    ASSERT_EQ(decoded.height, 16);
    for (std::size_t i = 0; i < decoded.rgb.size(); i += 3) {
        ASSERT_GT(decoded.rgb[i], 240) << "pixel " << i / 3;
        ASSERT_LT(decoded.rgb[i + 1], 20) << "pixel " << i / 3;
        ASSERT_LT(decoded.rgb[i + 2], 20) << "pixel " << i / 3;
    }
}

TEST_F(JpegWriterTest, ReplacesAnExistingFile) {
    const std::string path = PathOf("photo.jpg");
    WriteBytes(path, Bytes(200000, 0xAB));
    const RgbImage picture = TestPicture(20, 10);

    WriteJpeg(picture, path);

    const std::vector<std::uint8_t> expected = EncodeJpeg(picture);
    EXPECT_EQ(ReadBytes(path), Bytes(expected.begin(), expected.end()));
}

TEST_F(JpegWriterTest, FileThatCannotBeCreatedNamesThePath) {
    const std::string path = PathOf("taken");
    std::filesystem::create_directory(path);
    EXPECT_EQ(WriteError(TestPicture(8, 8), path), "Cannot create file " + path);
    const std::string missingDir = PathOf("no/such/dir.jpg");
    EXPECT_EQ(WriteError(TestPicture(8, 8), missingDir), "Cannot create file " + missingDir);
}

// A write that fails part-way over an earlier, complete photo keeps that
// photo byte for byte; a special file of the name is replaced, not opened.
TEST_F(JpegWriterTest, FailedOrRefusedWriteKeepsTheEarlierFileWhole) {
    const std::string path = PathOf("photo.jpg");
    const Bytes earlier(200000, 0xAB);
    WriteBytes(path, earlier);
    {
        const test::FileSizeLimit limit(100);
        EXPECT_EQ(WriteError(TestPicture(64, 64), path), messages::StreamWriteError);
    }
    EXPECT_EQ(ReadBytes(path), earlier);
    EXPECT_THAT(test::TemporaryFiles(dir_.path()), testing::IsEmpty());

    const std::string missing = PathOf("new.jpg");
    {
        const test::FileSizeLimit limit(100);
        EXPECT_EQ(WriteError(TestPicture(64, 64), missing), messages::StreamWriteError);
    }
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_THAT(test::TemporaryFiles(dir_.path()), testing::IsEmpty());
}

// libjpeg's own refusal reaches the operator with its message code; nothing
// new appears under the name, and an earlier photo stays as it was.
TEST_F(JpegWriterTest, LibraryErrorLeavesTheEarlierFileAlone) {
    const struct {
        int width;
        int height;
        int code;
    } cases[] = {
        {0, 126, JERR_EMPTY_IMAGE},
        {102, 0, JERR_EMPTY_IMAGE},
        {70000, 1, JERR_IMAGE_TOO_BIG},
        {-1, 1, JERR_IMAGE_TOO_BIG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const std::string kept = PathOf("kept.jpg");
        const std::string absent = PathOf("absent.jpg");
        WriteBytes(kept, Bytes(100, 0xAB));
        const RgbImage image{c.width, c.height,
                             std::vector<std::uint8_t>(c.width > 0 ? static_cast<std::size_t>(c.width) * 3 : 0)};

        EXPECT_EQ(WriteError(image, kept), messages::JpegError(c.code));
        EXPECT_EQ(WriteError(image, absent), messages::JpegError(c.code));
        EXPECT_EQ(ReadBytes(kept), Bytes(100, 0xAB));
        EXPECT_FALSE(std::filesystem::exists(absent));
        EXPECT_THAT(test::TemporaryFiles(dir_.path()), testing::IsEmpty());
    }
}

// A picture that holds fewer samples than its size claims is refused with the
// photo stage's own error, before libjpeg could read past its rows.
TEST_F(JpegWriterTest, PictureShorterThanItsSizeIsNotValid) {
    RgbImage shortImage = TestPicture(16, 16);
    shortImage.rgb.resize(shortImage.rgb.size() - 1);
    const std::string path = PathOf("short.jpg");

    EXPECT_EQ(WriteError(shortImage, path), messages::BitmapNotValid);
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace cardreader
