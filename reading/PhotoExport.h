// The photo stage: the card's photo block through the decoder into the photo
// box and two files named after the holder, all in one directory.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "reading/ReadCommand.h"

namespace cardreader {

inline constexpr std::string_view WltFileName = "picture.wlt";
inline constexpr std::string_view DecodedBmpName = "Picture.bmp";
inline constexpr std::chrono::seconds PhotoLockWait{10};

// The decoder's picture: 102 × 126 pixels, 24 bits, rows padded to 4 bytes.
inline constexpr std::size_t DecodedBmpSize = 14 + 40 + (102 * 3 + 3) / 4 * 4 * 126;

// The longest base name most file systems take with ".bmp" or ".jpg" after it.
inline constexpr std::size_t PhotoBaseNameMax = 255 - 4;

// Identity number then name, with every character a file name cannot hold,
// or that would make it read otherwise than it is (format characters, line
// and paragraph separators), replaced by "_"; a leading "." too, and an
// empty name is "_", so that no holder's files are hidden or look like the
// tool's own temporary files. A base longer than maxBytes loses the end of
// the name, at a character's boundary; the number is kept whole.
std::string PhotoBaseName(std::string_view idNumber, std::string_view name,
                          std::size_t maxBytes = PhotoBaseNameMax);

// How far the stage examines the decoder's part. The window keeps its
// documented way: the rename's outcome is not examined, and any result but
// success means no picture. cardread must tell a failure from no picture:
// a stale "Picture.bmp" is removed before the call, a failed rename is an
// error, and after a failed call a directory that cannot take a picture of
// the decoder's size is one too.
enum class DecoderFiles { Trusted, Examined };

class PhotoExport : public PhotoStage {
public:
    // photoDir ends in "/": the program's own directory for the window.
    // The whole stage holds the directory's lock, so two programs sharing
    // the directory never meet in "picture.wlt" or "Picture.bmp".
    PhotoExport(PhotoDecoder& decoder, std::string photoDir,
                std::chrono::milliseconds lockWait = PhotoLockWait,
                DecoderFiles decoderFiles = DecoderFiles::Trusted);
    // Errors of the stage's files and of the decoder's picture end it with
    // a Failed outcome and the error's message. Every way out leaves no
    // temporary file and no "Picture.bmp"; every file it writes is 0600; a
    // file whose bytes would not change is not written again.
    PhotoOutcome Run(std::span<const std::uint8_t> photo, std::string_view idNumber, std::string_view name,
                     CardView& view) override;

private:
    PhotoOutcome Export(std::span<const std::uint8_t> photo, std::string_view idNumber, std::string_view name,
                        CardView& view);

    PhotoDecoder& decoder_;
    std::string photoDir_;
    std::chrono::milliseconds lockWait_;
    DecoderFiles decoderFiles_;
};

// For a signal handler that ends the process while a stage may be running:
// removes the temporary file being written and the decoder's "Picture.bmp"
// not yet renamed. Async-signal-safe. The stand-in decoder's own temporary
// file, if the signal came inside GetBmp, is left to the next start's
// RemoveStaleTemporaryFiles.
void UndoInterruptedPhotoStage() noexcept;

// Removes the temporary files that a process killed mid-write left in dir
// (ending in "/"), ours and the stand-in decoder's, under the same lock; a
// start-up step. Quietly does nothing when the lock cannot be had.
void RemoveStaleTemporaryFiles(const std::string& dir);

}  // namespace cardreader
