// Reading a card as every mode of cardread does: one reader, the read command
// and its photo stage set as cardread needs them, each result an Attempt (a
// single read, or the two halves a polling loop needs).
#pragma once

#include <memory>
#include <string>

#include "cli/Outcome.h"
#include "reading/Devices.h"
#include "reading/ReadCommand.h"

namespace cardreader::cli {

struct PhotoSettings {
    bool enabled = true;
    std::string dir;  // ends in "/"
};

class CardReading {
public:
    CardReading(Reader& reader, PhotoDecoder& decoder, PhotoSettings photo,
                ReadCommand::Pause pause = &ReadCommand::Sleep);
    ~CardReading();
    CardReading(const CardReading&) = delete;
    CardReading& operator=(const CardReading&) = delete;

    // Find, select, read and the photo stage.
    Attempt Read();

    // Only the find call; status CardRead means a card lies in the field.
    Attempt Find();
    Attempt ReadFoundCard();

private:
    std::unique_ptr<PhotoStage> photo_;
    ReadCommand command_;
    NoView view_;  // nobody watches: the result says it all
};

}  // namespace cardreader::cli
