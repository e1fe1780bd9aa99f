// The last saved photo, and the files' identities that make it still true.
#include "reading/RememberedPhoto.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

namespace cardreader {

namespace {

// For example, 2 s and 5 ns come to 2'000'000'005.
std::int64_t Nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// Tells the view what it tells, keeping a copy of the picture.
class PictureKept : public CardView {
public:
    explicit PictureKept(CardView& view) : view_(view) {}
    void AppendLog(std::string_view line) override { view_.AppendLog(line); }
    void ShowText(Display field, std::string_view text) override { view_.ShowText(field, text); }
    // The copy lets a reused outcome show the same picture again. ClearPicture drops the copy, so
    // what is kept matches what the view last showed.
    void ShowPicture(const RgbImage& picture) override {
        picture_ = picture;
        view_.ShowPicture(picture);
    }
    void ClearPicture() override {
        picture_.reset();
        view_.ClearPicture();
    }
    std::optional<RgbImage>& picture() { return picture_; }

private:
    CardView& view_;
    std::optional<RgbImage> picture_;
};

}  // namespace

RememberedPhoto::RememberedPhoto(std::unique_ptr<PhotoStage> stage) : stage_(std::move(stage)) {}

// lstat does not follow a symbolic link. A path that is missing or is not a regular file gives
// nullopt, which never equals a stored identity, so the stage runs again.
std::optional<RememberedPhoto::FileIdentity> RememberedPhoto::IdentityOf(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return FileIdentity{info.st_dev, info.st_ino, info.st_size, Nanoseconds(info.st_mtim), Nanoseconds(info.st_ctim)};
}

PhotoOutcome RememberedPhoto::Run(std::span<const std::uint8_t> photo, std::string_view idNumber,
                                  std::string_view name, CardView& view) {
    // The outcome is reused only when the holder's texts, the photo bytes and both files'
    // identities all match. A file rewritten since then differs at least in its change time.
    if (last_ && last_->idNumber == idNumber && last_->name == name &&
        std::equal(photo.begin(), photo.end(), last_->photo.begin(), last_->photo.end()) &&
        IdentityOf(last_->outcome.files.bmp) == last_->bmp && IdentityOf(last_->outcome.files.jpg) == last_->jpg) {
        if (last_->picture) view.ShowPicture(*last_->picture);
        return last_->outcome;
    }
    // The last photo is forgotten first, so a run that saves nothing leaves nothing remembered.
    last_.reset();
    PictureKept kept(view);
    PhotoOutcome outcome = stage_->Run(photo, idNumber, name, kept);
    if (outcome.kind != PhotoOutcome::Kind::Saved) return outcome;
    // Taken after the stage: a file changed from here on is one the next read makes again.
    const std::optional<FileIdentity> bmp = IdentityOf(outcome.files.bmp);
    const std::optional<FileIdentity> jpg = IdentityOf(outcome.files.jpg);
    // The photo is remembered only when both identities could be taken.
    if (bmp && jpg)
        last_ = Saved{std::vector<std::uint8_t>(photo.begin(), photo.end()), std::string(idNumber), std::string(name),
                      outcome, *bmp, *jpg, std::move(kept.picture())};
    return outcome;
}

}  // namespace cardreader
