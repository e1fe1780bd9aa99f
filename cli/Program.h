// cardread from its command line to its exit status; main only forwards.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/Diagnostics.h"

namespace cardreader {
class DeviceLibraries;
}

namespace cardreader::cli {

struct Options;
struct PhotoSettings;
class StopFlag;

int RunProgram(const std::vector<std::string>& args);

// The directory photos go into, ending in "/": the program's own, or the one
// asked for, created if missing. Throws Error when it cannot be written.
std::string PreparePhotoDir(const std::optional<std::string>& requested, const std::string& programDir);

// Writes the line and its newline to standard output in one write(2), so a
// consumer never sees half a record, unless stop comes first and the line is
// abandoned whole. The English line for standard error when the write failed
// or took only part of it, none otherwise.
std::optional<std::string> PrintLine(const std::string& line, StopFlag& stop);

}  // namespace cardreader::cli
