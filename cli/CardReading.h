// Reading a card as every mode of cardread does: the session set as cardread
// needs it (its photo stage, the options of each read) and the results as
// attempts.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cli/Outcome.h"
#include "reading/Devices.h"
#include "reading/ReadCommand.h"
#include "reading/ReaderSession.h"

namespace cardreader {
class DeviceLibraries;
}

namespace cardreader::cli {

struct PhotoSettings {
    bool enabled = true;
    std::string dir;  // ends in "/"
};

// Every read refuses a cut text block and asks for the appended address
// (made when the library offers it); the photo unless photos are off; the
// fingerprints only when told, as the one call that replaces the base read.
ReadOptions CardreadReadOptions(FingerprintRead fingerprints, const PhotoSettings& photo);

// cardread's photo stage: the decoder's files examined, the same photo read
// again not made again, and a one-shot's stop waiting for the stage to end.
// None when photos are off.
std::unique_ptr<PhotoStage> CardreadPhotoStage(PhotoDecoder& decoder, const PhotoSettings& photo);

// The session of every mode: the libraries, cardread's photo stage, and the
// wait after a find that saw no card.
std::unique_ptr<ReaderSession> CardreadSession(std::unique_ptr<DeviceLibraries> devices, const PhotoSettings& photo,
                                               ReadCommand::Pause pause);
// The same over a reader and decoder that outlive it (the tests' fakes).
std::unique_ptr<ReaderSession> CardreadSession(Reader& reader, PhotoDecoder& decoder, const PhotoSettings& photo,
                                               ReadCommand::Pause pause);

// The reader's identity (--reader-info, GET /reader) as an attempt: the
// object as its record, with the module ID's line as its note, once a find
// has answered as a reader does (card or none, without the pause after no
// card); the find's status and problem otherwise.
Attempt ReaderInfoAttempt(const ReaderIdentity& identity, const Reader& reader, std::string_view libraryFile);

}  // namespace cardreader::cli
