// The JSON objects cardread gives: the record of a card it has read, and the
// reader's identity (--reader-info, GET /reader); docs/record.schema.json
// publishes both.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cli/Outcome.h"
#include "reading/Devices.h"
#include "reading/ReadCommand.h"
#include "reading/ReadResult.h"

namespace cardreader::cli {

// For a result whose eight texts were all decoded; photo is null unless
// both photo files were saved, appended_address unless it was read,
// fingerprints unless they were read; simulated says whether the reader
// was our stand-in.
Json CardRecord(const ReadResult& result, bool simulated);

// The reader library as it was bound, whether it is our stand-in, which of
// the optional functions it has, and its security module's ID (null unless
// it was read).
Json ReaderInfoRecord(const Reader& reader, std::string_view libraryFile, const ModuleId& id);

// Standard base64 with padding.
std::string Base64(std::span<const std::uint8_t> bytes);
inline std::string Base64(std::string_view bytes) {
    return Base64(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace cardreader::cli
