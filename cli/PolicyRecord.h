// The desk's policy as cardread --policy prints it.
#pragma once

#include "cli/Outcome.h"
#include "reading/Policy.h"

namespace cardreader::cli {

// One member a key, in the file's order: {"value": …, "file": …}, the value
// as the file writes it (copy-purpose null when none is set) and the file
// it came from, null for the built-in default.
Json PolicyRecord(const Policy& policy);

}  // namespace cardreader::cli
