// Reading a card as every mode of cardread does: one reader, the read command
// and its photo stage set as cardread needs them, each result an Attempt (a
// single read, or the two halves a polling loop needs).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cli/Outcome.h"
#include "reading/Devices.h"
#include "reading/ReadCommand.h"

namespace cardreader::cli {

struct PhotoSettings {
    bool enabled = true;
    std::string dir;  // ends in "/"
};

// Every read asks for the appended address (made when the library offers
// it); the fingerprints only when told, as the one call that replaces the
// base read.
ReadOptions CardreadReadOptions(FingerprintRead fingerprints);

class CardReading {
public:
    // fingerprints: what Read() and ReadFoundCard() do; Read(FingerprintRead)
    // chooses for one read.
    CardReading(Reader& reader, PhotoDecoder& decoder, PhotoSettings photo,
            ReadCommand::Pause pause = &ReadCommand::Sleep, FingerprintRead fingerprints = FingerprintRead::Skipped);
    ~CardReading();
    CardReading(const CardReading&) = delete;
    CardReading& operator=(const CardReading&) = delete;

    // Find, select, read and the photo stage.
    Attempt Read();
    Attempt Read(FingerprintRead fingerprints);

    // Only the find call; status CardRead means a card lies in the field.
    Attempt Find();
    Attempt ReadFoundCard();

    // The reader's identity (--reader-info, GET /reader) as an attempt: the
    // object as its record, with the module ID's line as its note, once a
    // find has answered as a reader does (card or none, without the pause
    // after no card); the find's status and problem otherwise.
    Attempt ReaderInfo(std::string_view libraryFile);

private:
    Reader& reader_;
    std::unique_ptr<PhotoStage> photo_;
    ReadCommand command_;
    ReadCommand other_;  // the one with the other FingerprintRead
    FingerprintRead fingerprints_;
    NoView view_;  // nobody watches: the result says it all
};

}  // namespace cardreader::cli
