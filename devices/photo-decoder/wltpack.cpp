// wltpack: packs a 102 x 126 binary PPM (P6) picture into a card photo of ours
// at the best JPEG quality that still fits a card's photo block.
#include <cctype>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Files.h"
#include "PhotoFormat.h"

namespace {

// A P6 header is a few dozen bytes; anything past this is not our picture.
constexpr std::size_t MaxPpmSize = wlt::PixelBytes + 4096;

class PpmReader {
public:
    explicit PpmReader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}

    // Whitespace and comments may stand between any two header fields.
    std::optional<unsigned> Number() {
        for (;;) {
            while (at_ < bytes_.size() && std::isspace(bytes_[at_])) ++at_;
            if (at_ >= bytes_.size() || bytes_[at_] != '#') break;
            while (at_ < bytes_.size() && bytes_[at_] != '\n') ++at_;
        }
        unsigned value = 0;
        const std::size_t start = at_;
        for (; at_ < bytes_.size() && std::isdigit(bytes_[at_]); ++at_) {
            if (value > 100000) return std::nullopt;
            value = value * 10 + (bytes_[at_] - '0');
        }
        if (at_ == start) return std::nullopt;
        return value;
    }

    bool Literal(std::string_view text) {
        if (bytes_.size() - at_ < text.size()) return false;
        if (std::string_view(reinterpret_cast<const char*>(bytes_.data() + at_), text.size()) != text) return false;
        at_ += text.size();
        return true;
    }

    // Exactly one whitespace byte ends the header; the samples follow it.
    bool EndOfHeader() {
        if (at_ >= bytes_.size() || !std::isspace(bytes_[at_])) return false;
        ++at_;
        return true;
    }

    std::size_t Remaining() const { return bytes_.size() - at_; }
    std::size_t Position() const { return at_; }

private:
    const std::vector<std::uint8_t>& bytes_;
    std::size_t at_ = 0;
};

struct Loaded {
    std::optional<wlt::Pixels> pixels;
    std::string problem;
};

Loaded LoadPpm(const std::string& path) {
    const auto bytes = wlt::ReadFileUpTo(path, MaxPpmSize + 1);
    if (!bytes) return {std::nullopt, "cannot read it"};
    if (bytes->size() > MaxPpmSize) return {std::nullopt, "too large for a 102 x 126 picture"};

    PpmReader ppm(*bytes);
    if (!ppm.Literal("P6")) return {std::nullopt, "not a binary PPM (P6) file"};
    const auto width = ppm.Number();
    const auto height = ppm.Number();
    const auto maxval = ppm.Number();
    if (!width || !height || !maxval || !ppm.EndOfHeader()) return {std::nullopt, "damaged PPM header"};
    if (*width != wlt::PhotoWidth || *height != wlt::PhotoHeight) {
        return {std::nullopt, "is " + std::to_string(*width) + " x " + std::to_string(*height) +
                                  "; a card photo is 102 x 126"};
    }
    if (*maxval != 255) return {std::nullopt, "needs 8-bit samples (maximum value 255)"};
    if (ppm.Remaining() < wlt::PixelBytes) return {std::nullopt, "ends inside its pixels"};

    const auto first = bytes->begin() + static_cast<std::ptrdiff_t>(ppm.Position());
    return {wlt::Pixels(first, first + static_cast<std::ptrdiff_t>(wlt::PixelBytes)), {}};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: wltpack PICTURE.ppm PHOTO.wlt\n"
                             "Packs a 102 x 126 binary PPM into a card photo of at most 1024 bytes.\n");
        return 2;
    }
    const std::string input = argv[1];
    const std::string output = argv[2];

    const Loaded loaded = LoadPpm(input);
    if (!loaded.pixels) {
        std::fprintf(stderr, "wltpack: %s: %s\n", input.c_str(), loaded.problem.c_str());
        return 1;
    }
    const auto packed = wlt::PackPhoto(*loaded.pixels);
    if (!packed) {
        std::fprintf(stderr, "wltpack: %s: cannot be packed into %zu bytes at any JPEG quality\n", input.c_str(),
                     wlt::BlockSize);
        return 1;
    }
    if (!wlt::WriteFileWhole(output, packed->file)) {
        std::fprintf(stderr, "wltpack: %s: cannot write it\n", output.c_str());
        return 1;
    }
    std::printf("%s: %zu bytes, JPEG quality %d\n", output.c_str(), packed->file.size(), packed->quality);
    return 0;
}
