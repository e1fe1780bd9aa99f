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
#include "reading/Devices.h"

namespace cardreader {

enum class ReaderCall { StartFindIDCard, SelectIDCard, ReadBaseMsg, ReadBaseFPMsg, ReadNewAppMsg, GetSAMIDToStr };

// The function's name in the reader library, as a field report quotes it.
constexpr std::string_view ReaderCallName(ReaderCall call) {
    switch (call) {
    case ReaderCall::StartFindIDCard: return "SDT_StartFindIDCard";
    case ReaderCall::SelectIDCard: return "SDT_SelectIDCard";
    case ReaderCall::ReadBaseMsg: return "SDT_ReadBaseMsg";
    case ReaderCall::ReadBaseFPMsg: return OptionalFunctionName(OptionalFunction::ReadBaseFPMsg);
    case ReaderCall::ReadNewAppMsg: return OptionalFunctionName(OptionalFunction::ReadNewAppMsg);
    case ReaderCall::GetSAMIDToStr: return OptionalFunctionName(OptionalFunction::GetSAMIDToStr);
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
    KindNotRead,    // the block is of a kind whose layout is not known; details.kind says which
};

// Full paths of the two photo files a read has just written, and the JPEG's
// bytes as encoded: another copy of the program may replace the file before
// anyone reads it back.
struct PhotoFiles {
    std::string bmp;
    std::string jpg;
    std::vector<std::uint8_t> jpeg;
};

struct PhotoOutcome {
    enum class Kind {
        NotRun,     // the read ended before the stage, or there is none
        NoPicture,  // the decoder made none; no error
        Saved,      // files says where, and holds the JPEG's bytes
        Failed,     // step failed; message is the error's, as the window reports it
    };
    Kind kind = Kind::NotRun;
    PhotoFiles files;
    std::string message;
};

// A library that wrote past the end of a buffer, for a field report: which
// buffer and in which call. The bytes beyond it are never looked at; each
// front end says it its own way.
struct Overrun {
    std::string_view buffer;  // "find", "text", "module ID" …
    ReaderCall call;

    bool operator==(const Overrun&) const = default;
};

// What became of a read beyond the window's: one of the optional functions.
enum class ExtraOutcome {
    NotAsked,    // the read command was not set to make it, or the read ended before it
    NotOffered,  // the bound library lacks the function; no call was made
    NotOnCard,   // the card's kind has no such file; no call was made
    Failed,      // the call did not answer ReaderSuccess; code says what it did answer
    Refused,     // the call succeeded but its answer cannot be right: length says why
    Read,
};

// The latest appended address: the text, trimmed, when one was appended;
// empty when the card holds none.
struct AppendedAddress {
    ExtraOutcome outcome = ExtraOutcome::NotAsked;
    int code = 0;             // the call's result, once it was made
    unsigned int length = 0;  // in bytes, as the library reported it
    std::string text;         // only for Read
};

// The fingerprint templates as the card holds them, 512 bytes each.
inline constexpr std::size_t FingerprintBytes = 512;
inline constexpr std::size_t MaxFingerprints = 2;

struct Fingerprints {
    ExtraOutcome outcome = ExtraOutcome::NotAsked;
    int code = 0;             // the call's result, once it was made
    unsigned int length = 0;  // in bytes, as the library reported it
    std::vector<std::uint8_t> bytes;  // only for Read: 0, 1 or 2 templates

    std::size_t count() const { return bytes.size() / FingerprintBytes; }
};

struct ReadResult {
    // Every result says how the read ended; none is a card found by default.
    ReadResult(ReadOutcome outcome, ReaderCall call, int code) : outcome(outcome), call(call), code(code) {}

    ReadOutcome outcome;
    ReaderCall call;              // the call whose code decided the outcome
    int code;                     // that call's result
    unsigned int textLength = 0;  // as the reader reported it
    // Each buffer a library overran in this read, the first time it did in
    // its session: the read itself is as good as any other.
    std::vector<Overrun> overruns;

    // From here on only for CardRead.
    std::array<std::uint8_t, CardTextSize> text{};
    CardDetails details;
    // The display texts in display order, each up to its first NUL as its
    // box shows it; fewer than DisplayCount when one could not be decoded.
    std::vector<std::string> texts;
    // Why the text after the last of texts could not be decoded.
    std::optional<std::string> notDecoded;
    PhotoOutcome photo;
    // Only with AppendedAddressRead::Read; made before the texts are decoded.
    AppendedAddress appendedAddress;
    // Only with FingerprintRead::Read. When the call itself fails, the read does.
    Fingerprints fingerprints;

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
