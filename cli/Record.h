// The JSON record of a card cardread has read, made from the read's result.
#pragma once

#include "cli/Outcome.h"
#include "reading/ReadResult.h"

namespace cardreader::cli {

// For a result whose eight texts were all decoded; photo is null unless
// both photo files were saved.
Json CardRecord(const ReadResult& result);

}  // namespace cardreader::cli
