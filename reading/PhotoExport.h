// The photo stage: the card's photo block through the decoder into the photo
// box and two files named after the holder, all in one directory.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "reading/ReadCommand.h"

namespace cardreader {

inline constexpr std::string_view WltFileName = "picture.wlt";
inline constexpr std::string_view DecodedBmpName = "Picture.bmp";
inline constexpr std::chrono::seconds PhotoLockWait{10};

// Identity number then name, with every character a file name cannot hold,
// or that would make it read otherwise than it is (format characters, line
// and paragraph separators), replaced by "_".
std::string PhotoBaseName(std::string_view idNumber, std::string_view name);

class PhotoExport : public PhotoStage {
public:
    // photoDir ends in "/": the program's own directory for the window.
    // The whole stage holds the directory's lock, so two programs sharing
    // the directory never meet in "picture.wlt" or "Picture.bmp".
    PhotoExport(PhotoDecoder& decoder, std::string photoDir,
                std::chrono::milliseconds lockWait = PhotoLockWait);
    void Run(std::span<const std::uint8_t> photo, CardView& view) override;

private:
    PhotoDecoder& decoder_;
    std::string photoDir_;
    std::chrono::milliseconds lockWait_;
};

// Removes the temporary files that a process killed mid-write left in dir
// (ending in "/"), under the same lock; a start-up step. Quietly does nothing
// when the lock cannot be had.
void RemoveStaleTemporaryFiles(const std::string& dir);

}  // namespace cardreader
