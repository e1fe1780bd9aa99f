// What one read of a card came to, as data: the reader's answer and the call
// that gave it, the card's texts as the boxes show them, and the photo stage's end.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "carddata/CardKind.h"

namespace cardreader {

enum class ReaderCall { StartFindIDCard, SelectIDCard, ReadBaseMsg };

// The function's name in the reader library, as a field report quotes it.
constexpr std::string_view ReaderCallName(ReaderCall call) {
    switch (call) {
    case ReaderCall::StartFindIDCard: return "SDT_StartFindIDCard";
    case ReaderCall::SelectIDCard: return "SDT_SelectIDCard";
    case ReaderCall::ReadBaseMsg: return "SDT_ReadBaseMsg";
    }
    return {};
}

enum class ReadOutcome {
    CardRead,
    CardFound,  // only from Find: a card lies in the field
    NoCard,
    Timeout,
    ReaderUnusable,
    SelectFailed,
    ReadFailed,
    TextTruncated,  // only with ShortText::Refused: fewer than CardTextSize bytes of text
};

// Full paths of the two photo files a read has just written, and the JPEG's
// bytes as encoded: another copy of the program may replace the file before
// anyone reads it back.
struct PhotoFiles {
    std::string bmp;
    std::string jpg;
    std::vector<std::uint8_t> jpeg;
};

// The photo stage's steps, in the order it takes them.
enum class PhotoStep { WritePhotoFile, Decode, Rename, ShowPicture, WriteJpeg };

struct PhotoOutcome {
    enum class Kind {
        NotRun,     // the read ended before the stage, or there is none
        NoPicture,  // the decoder made none; no error
        Saved,      // files says where, and holds the JPEG's bytes
        Failed,     // step failed; message is the error's, as the window reports it
    };
    Kind kind = Kind::NotRun;
    PhotoFiles files;
    PhotoStep step = PhotoStep::WritePhotoFile;
    std::string message;
};

struct ReadResult {
    ReadOutcome outcome = ReadOutcome::CardFound;
    ReaderCall call = ReaderCall::StartFindIDCard;  // the call whose code decided the outcome
    int code = 0;                                   // that call's result
    unsigned int textLength = 0;                    // as the reader reported it

    // From here on only for CardRead.
    std::array<std::uint8_t, CardTextSize> text{};
    CardDetails details;
    // The display texts in display order, each up to its first NUL as its
    // box shows it; fewer than DisplayCount when one could not be decoded.
    std::vector<std::string> texts;
    // Why the text after the last of texts could not be decoded.
    std::optional<std::string> notDecoded;
    PhotoOutcome photo;

    // The message of the error the read ended with, as the window reports
    // it; none when it ended without one.
    std::optional<std::string> ErrorMessage() const {
        if (notDecoded) return notDecoded;
        if (photo.kind == PhotoOutcome::Kind::Failed) return photo.message;
        return std::nullopt;
    }
};

// A text as a box shows it, and as a record and a file name hold it.
constexpr std::string_view UpToFirstNul(std::string_view text) { return text.substr(0, text.find('\0')); }

}  // namespace cardreader
