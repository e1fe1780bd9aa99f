// What one attempt of cardread came to: the exit status it gives, the record
// when there is one, and the English line for standard error.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "reading/ReadCommand.h"

namespace cardreader::cli {

using Json = nlohmann::ordered_json;

// The exit statuses integrators script against; never renumber them.
enum class ExitStatus : int {
    CardRead = 0,
    StartupFailed = 1,
    NoCard = 2,
    Timeout = 3,
    ReaderUnusable = 4,
    CardNotRead = 5,
    FieldNotDecoded = 6,
    PhotoFailed = 7,
    Usage = 64,
    OutputFailed = 74,  // sysexits' EX_IOERR
};

inline int ExitCode(ExitStatus status) { return static_cast<int>(status); }

struct Attempt {
    ExitStatus status = ExitStatus::CardRead;
    std::optional<Json> record;  // also present for PhotoFailed, with photo null
    std::string problem;         // empty when the card was read with its photo
    std::vector<std::uint8_t> jpeg;  // the photo's JPEG as just encoded, when the record has a photo
};

// The status of a reader outcome that ended an attempt before any text.
ExitStatus StatusOf(ReadOutcome outcome);

// One sentence naming the outcome and the reader's raw code in hex.
std::string ReaderProblem(ReadResult result);

}  // namespace cardreader::cli
