// cardread's photo stage for a card read again: the stage runs again only
// when the photo, the holder or either file is no longer what it left.
#include "reading/RememberedPhoto.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "support/RecordingView.h"
#include "support/TempDir.h"

namespace cardreader {
namespace {

namespace fs = std::filesystem;

void Write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Saves two files named after the holder and shows a picture, as the real stage does.
class CountingStage : public PhotoStage {
public:
    explicit CountingStage(std::string dir) : dir_(std::move(dir)) {}
    PhotoOutcome Run(std::span<const std::uint8_t>, std::string_view idNumber, std::string_view,
                     CardView& view) override {
        ++runs;
        PhotoOutcome outcome;
        if (fail) {
            outcome.kind = PhotoOutcome::Kind::Failed;
            outcome.message = "Cannot create file";
            return outcome;
        }
        outcome.kind = PhotoOutcome::Kind::Saved;
        outcome.files = {dir_ + std::string(idNumber) + ".bmp", dir_ + std::string(idNumber) + ".jpg", {0xFF, 0xD8}};
        Write(outcome.files.bmp, "BM");
        Write(outcome.files.jpg, "\xFF\xD8");
        view.ShowPicture(RgbImage{1, 1, {1, 2, 3}});
        return outcome;
    }
    int runs = 0;
    bool fail = false;

private:
    std::string dir_;
};

TEST(RememberedPhoto, TheStageRunsAgainOnlyWhenThePhotoTheHolderOrAFileChanged) {
    const std::vector<std::uint8_t> photo{1, 2, 3, 4};
    struct Row {
        const char* label;
        std::function<void(const PhotoFiles&)> between;  // done to the files after the first read
        std::vector<std::uint8_t> photo;
        std::string name;
        int runs;
    } rows[] = {
        {"the same card again", [](const PhotoFiles&) {}, photo, "张三", 1},
        {"another photo", [](const PhotoFiles&) {}, {1, 2, 3, 5}, "张三", 2},
        {"a shorter photo", [](const PhotoFiles&) {}, {1, 2, 3}, "张三", 2},
        {"another name", [](const PhotoFiles&) {}, photo, "李四", 2},
        {"the BMP removed", [](const PhotoFiles& files) { fs::remove(files.bmp); }, photo, "张三", 2},
        {"the JPEG replaced by another file",
         [](const PhotoFiles& files) {
             Write(files.jpg + ".new", "\xFF\xD8");
             fs::rename(files.jpg + ".new", files.jpg);
         },
         photo, "张三", 2},
        {"the BMP written over in place",
         [](const PhotoFiles& files) { std::ofstream(files.bmp, std::ios::binary | std::ios::app) << "x"; }, photo,
         "张三", 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        test::TempDir dir;
        auto counting = std::make_unique<CountingStage>(dir.dir());
        CountingStage& stage = *counting;
        RememberedPhoto remembered(std::move(counting));
        test::RecordingView view;

        const PhotoOutcome first = remembered.Run(photo, "110101", "张三", view);
        ASSERT_EQ(first.kind, PhotoOutcome::Kind::Saved);
        row.between(first.files);
        view.picture.reset();
        const PhotoOutcome again = remembered.Run(row.photo, "110101", row.name, view);

        EXPECT_EQ(stage.runs, row.runs);
        EXPECT_EQ(again.kind, PhotoOutcome::Kind::Saved);
        EXPECT_EQ(again.files.jpg, first.files.jpg);
        EXPECT_EQ(again.files.jpeg, first.files.jpeg);
        // Shown again either way, so a window would not stay empty.
        ASSERT_TRUE(view.picture.has_value());
        EXPECT_EQ(view.picture->rgb, (std::vector<std::uint8_t>{1, 2, 3}));
    }
}

TEST(RememberedPhoto, AFailureIsNeverRemembered) {
    test::TempDir dir;
    auto counting = std::make_unique<CountingStage>(dir.dir());
    CountingStage& stage = *counting;
    RememberedPhoto remembered(std::move(counting));
    test::RecordingView view;
    const std::vector<std::uint8_t> photo{1, 2, 3, 4};
    ASSERT_EQ(remembered.Run(photo, "110101", "张三", view).kind, PhotoOutcome::Kind::Saved);
    stage.fail = true;
    // Another photo fails; the one saved before it is forgotten with it.
    const std::vector<std::uint8_t> another{9};
    EXPECT_EQ(remembered.Run(another, "110101", "张三", view).kind, PhotoOutcome::Kind::Failed);
    EXPECT_EQ(remembered.Run(photo, "110101", "张三", view).kind, PhotoOutcome::Kind::Failed);
    EXPECT_EQ(stage.runs, 3);
}

}  // namespace
}  // namespace cardreader
