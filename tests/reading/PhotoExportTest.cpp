// The photo stage's files in the program directory and what reaches the photo box.
#include "reading/PhotoExport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "carddata/Error.h"
#include "support/BmpFile.h"
#include "support/RecordingView.h"
#include "support/TempDir.h"

namespace cardreader {
namespace {

namespace fs = std::filesystem;
using test::Bmp24;
using test::ReadBytes;
using test::SolidImage;
using test::TempDir;
using test::WriteBytes;

// Stands in for the decoder: remembers what it was handed and leaves the
// scripted picture as "Picture.bmp" beside the photo file.
class FakeDecoder : public PhotoDecoder {
public:
    int result = GetBmpSuccess;
    bool writesPicture = true;
    RgbImage picture = SolidImage(3, 2, 10, 20, 30);

    std::vector<std::string> paths;
    std::vector<int> kinds;
    std::vector<std::vector<unsigned char>> photosSeen;

    int GetBmp(char* wltPath, int kind) override {
        paths.emplace_back(wltPath);
        kinds.push_back(kind);
        photosSeen.push_back(ReadBytes(wltPath));
        if (writesPicture) WriteBytes(fs::path(wltPath).parent_path() / "Picture.bmp", Bmp24(picture));
        return result;
    }
};

class PhotoExportTest : public ::testing::Test {
protected:
    PhotoExportTest() {
        view.SetEditText(EditBox::gmsfhm, "11010119900101001X");
        view.SetEditText(EditBox::xm, "张三");
    }

    void Export(std::vector<std::uint8_t> photo = {0x57, 0x4C, 0x00, 0xFF}) {
        PhotoExport(decoder, dir.dir()).Run(photo, view);
    }

    std::string ExportError() {
        try {
            Export();
        } catch (const Error& error) {
            return error.message();
        }
        return "no error";
    }

    fs::path File(std::string_view name) const { return dir.path() / name; }

    TempDir dir;
    FakeDecoder decoder;
    test::RecordingView view;
};

TEST_F(PhotoExportTest, SuccessfulExportLeavesWltBmpAndJpegNamedAfterTheHolder) {
    Export({0x57, 0x4C, 0x00, 0xFF});

    EXPECT_EQ(ReadBytes(File("picture.wlt")), (std::vector<unsigned char>{0x57, 0x4C, 0x00, 0xFF}));
    EXPECT_EQ(decoder.paths, std::vector<std::string>{dir.dir() + "picture.wlt"});
    EXPECT_EQ(decoder.kinds, std::vector<int>{2});
    EXPECT_EQ(decoder.photosSeen[0], ReadBytes(File("picture.wlt")));

    EXPECT_EQ(ReadBytes(File("11010119900101001X张三.bmp")), Bmp24(decoder.picture));
    EXPECT_FALSE(fs::exists(File("Picture.bmp")));
    const auto jpeg = ReadBytes(File("11010119900101001X张三.jpg"));
    ASSERT_GE(jpeg.size(), 4u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);

    ASSERT_TRUE(view.picture.has_value());
    EXPECT_EQ(view.picture->width, 3);
    EXPECT_EQ(view.picture->rgb, decoder.picture.rgb);
}

TEST_F(PhotoExportTest, LongerEarlierWltIsReplacedNotOverlaid) {
    WriteBytes(File("picture.wlt"), std::vector<unsigned char>(2000, 0xEE));
    Export({1, 2, 3});
    EXPECT_EQ(decoder.photosSeen[0], (std::vector<unsigned char>{1, 2, 3}));
    EXPECT_EQ(ReadBytes(File("picture.wlt")), (std::vector<unsigned char>{1, 2, 3}));
}

TEST_F(PhotoExportTest, RenewedCardReplacesTheOldPhoto) {
    Export();
    decoder.picture = SolidImage(3, 2, 200, 0, 0);
    Export();

    EXPECT_EQ(ReadBytes(File("11010119900101001X张三.bmp")), Bmp24(decoder.picture));
    EXPECT_FALSE(fs::exists(File("Picture.bmp")));
    EXPECT_EQ(view.picture->rgb, decoder.picture.rgb);
}

TEST_F(PhotoExportTest, DecoderFailureMakesNoFilesAndKeepsTheShownPicture) {
    decoder.result = 0;
    decoder.writesPicture = false;
    view.picture = SolidImage(1, 1, 1, 2, 3);

    Export();

    EXPECT_TRUE(fs::exists(File("picture.wlt")));
    EXPECT_FALSE(fs::exists(File("11010119900101001X张三.bmp")));
    EXPECT_FALSE(fs::exists(File("11010119900101001X张三.jpg")));
    EXPECT_EQ(view.picture->rgb, SolidImage(1, 1, 1, 2, 3).rgb);
}

TEST_F(PhotoExportTest, EmptyPhotoGivesEmptyWltAndTheDecoderDecides) {
    decoder.result = 0;
    Export({});
    EXPECT_TRUE(fs::exists(File("picture.wlt")));
    EXPECT_EQ(fs::file_size(File("picture.wlt")), 0u);
    EXPECT_EQ(decoder.paths.size(), 1u);
}

TEST_F(PhotoExportTest, WltThatCannotBeWrittenStopsBeforeTheDecoder) {
    fs::create_directory(File("picture.wlt"));
    EXPECT_EQ(ExportError(), "Cannot create file " + dir.dir() + "picture.wlt");
    EXPECT_TRUE(decoder.paths.empty());
}

TEST_F(PhotoExportTest, DecoderThatLeavesNoPictureIsCannotOpen) {
    decoder.writesPicture = false;
    EXPECT_EQ(ExportError(), "Cannot open file " + dir.dir() + "11010119900101001X张三.bmp");
    EXPECT_FALSE(view.picture.has_value());
}

TEST_F(PhotoExportTest, DirectoryWhereTheJpegGoesIsCannotCreate) {
    fs::create_directory(File("11010119900101001X张三.jpg"));
    EXPECT_EQ(ExportError(), "Cannot create file " + dir.dir() + "11010119900101001X张三.jpg");
    EXPECT_TRUE(view.picture.has_value());
}

TEST_F(PhotoExportTest, CharactersAFileNameCannotHoldBecomeUnderscores) {
    view.SetEditText(EditBox::gmsfhm, "1/2\\3:4*5?6\"7<8>9|0\x01\x7f");
    view.SetEditText(EditBox::xm, "李\xC2\x85四");
    Export();
    EXPECT_TRUE(fs::exists(File("1_2_3_4_5_6_7_8_9_0__李_四.bmp")));
    EXPECT_TRUE(fs::exists(File("1_2_3_4_5_6_7_8_9_0__李_四.jpg")));
}

TEST(PhotoBaseName, KeepsEverythingElse) {
    EXPECT_EQ(PhotoBaseName("11010119900101001X", "阿依古丽·买买提"), "11010119900101001X阿依古丽·买买提");
    EXPECT_EQ(PhotoBaseName("", ".."), "..");
    EXPECT_EQ(PhotoBaseName("", ""), "");
}

}  // namespace
}  // namespace cardreader
