// What one attempt of cardread came to, chosen here from the read's result:
// the exit status it gives, the record when there is one, and the English
// line for standard error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "reading/ReadCommand.h"
#include "reading/ReadResult.h"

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
    KindNotDecoded = 8,  // a kind recognised by its marker whose layout this version does not know
    Usage = 64,
    OutputFailed = 74,  // sysexits' EX_IOERR
};

constexpr int ExitCode(ExitStatus status) { return static_cast<int>(status); }

// The statuses a read can end with: the exit statuses of a read, and no
// other (a read has no usage to refuse, no output to fail), so that nothing
// beyond a read's own can be answered for one.
enum class ReadStatus : int {
    CardRead = ExitCode(ExitStatus::CardRead),
    NoCard = ExitCode(ExitStatus::NoCard),
    Timeout = ExitCode(ExitStatus::Timeout),
    ReaderUnusable = ExitCode(ExitStatus::ReaderUnusable),
    CardNotRead = ExitCode(ExitStatus::CardNotRead),
    FieldNotDecoded = ExitCode(ExitStatus::FieldNotDecoded),
    PhotoFailed = ExitCode(ExitStatus::PhotoFailed),
    KindNotDecoded = ExitCode(ExitStatus::KindNotDecoded),
};

constexpr ExitStatus ExitStatusOf(ReadStatus status) { return static_cast<ExitStatus>(status); }
constexpr int ExitCode(ReadStatus status) { return static_cast<int>(status); }

struct Attempt {
    ReadStatus status = ReadStatus::CardRead;
    std::optional<Json> record;  // also present for PhotoFailed, with photo null
    std::string problem;         // empty when the card was read with its photo
    // A line for standard error that changes neither the status nor the
    // record's presence: the appended address that could not be read, which
    // the record then holds as null.
    std::string note;
    std::vector<std::uint8_t> jpeg;  // the photo's JPEG as just encoded, when the record has a photo
    // Lines for standard error on the library rather than the card: a
    // buffer it wrote past (each once in a session), for a field report.
    std::vector<std::string> remarks;
};

// The one place a read's exit status is chosen. A Find that found a card is
// CardRead: nothing went wrong so far.
ReadStatus StatusOf(const ReadResult& result);

// One sentence for standard error; empty when nothing went wrong. A reader
// outcome names the call and its raw code in hex.
std::string ProblemOf(const ReadResult& result);

// Why the appended address the read asked for is not in the record; empty
// when it is, or when it was not to be had (the library lacks the function,
// the kind has no such file).
std::string AppendedAddressNote(const ReadResult& result);

// The line for standard error when the module's ID was asked for and is not
// in the answer (sam_id null); empty when it is, or the library lacks the function.
std::string ModuleIdNote(const ModuleId& id);

// simulated: the reader was our stand-in (Reader::Simulated), said in the record.
Attempt AttemptOf(const ReadResult& result, bool simulated);

// The lines that name each overrun, for Attempt::remarks.
std::vector<std::string> RemarksOf(const std::vector<Overrun>& overruns);

// The service's answer to /card and /reader for each status of a read: a
// record (also one whose photo could not be saved) is 200.
int HttpStatusOf(ReadStatus status);

}  // namespace cardreader::cli
