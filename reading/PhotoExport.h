// The photo stage: the card's photo block through the decoder into the photo
// box and two files named after the holder, all in the program's directory.
#pragma once

#include <string>
#include <string_view>

#include "reading/ReadCommand.h"

namespace cardreader {

inline constexpr std::string_view WltFileName = "picture.wlt";
inline constexpr std::string_view DecodedBmpName = "Picture.bmp";

// Identity number then name, with every character a file name cannot hold
// replaced by "_".
std::string PhotoBaseName(std::string_view idNumber, std::string_view name);

class PhotoExport : public PhotoStage {
public:
    // programDir ends in "/".
    PhotoExport(PhotoDecoder& decoder, std::string programDir);
    void Run(std::span<const std::uint8_t> photo, CardView& view) override;

private:
    PhotoDecoder& decoder_;
    std::string programDir_;
};

}  // namespace cardreader
