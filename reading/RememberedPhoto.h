// The photo stage of a card read again and again (GET /card while it lies on
// the reader): the same photo block for the same holder, with both files
// still as the stage left them, comes to the same outcome, and the decoder,
// the BMP and the JPEG are not made again.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "reading/ReadCommand.h"
#include "reading/RgbImage.h"

namespace cardreader {

class RememberedPhoto : public PhotoStage {
public:
    explicit RememberedPhoto(std::unique_ptr<PhotoStage> stage);

    // The stage's own run unless the last one saved this very photo for this
    // holder and neither file has been replaced or changed since; then its
    // outcome again, its picture shown again.
    PhotoOutcome Run(std::span<const std::uint8_t> photo, std::string_view idNumber, std::string_view name,
                     CardView& view) override;

private:
    // What tells a file apart from any that replaced or changed it.
    struct FileIdentity {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        std::int64_t modified = 0;  // nanoseconds
        std::int64_t changed = 0;   // nanoseconds

        bool operator==(const FileIdentity&) const = default;
    };
    static std::optional<FileIdentity> IdentityOf(const std::string& path);

    struct Saved {
        std::vector<std::uint8_t> photo;
        std::string idNumber;
        std::string name;
        PhotoOutcome outcome;
        FileIdentity bmp;
        FileIdentity jpg;
        std::optional<RgbImage> picture;
    };

    std::unique_ptr<PhotoStage> stage_;
    std::optional<Saved> last_;
};

}  // namespace cardreader
