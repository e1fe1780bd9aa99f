// Everything cardread says on standard error goes through here, so that a
// stderr nobody reads, or one that is gone, never holds up or ends the
// program.
#pragma once

#include <string_view>

namespace cardreader::cli {

// "cardread: " and the line on standard error, whole, so lines from two
// threads never mix; nothing for an empty line.
void PrintDiagnostic(std::string_view line);

// A line as it is (the service's request log), its newline added.
void PrintLogLine(std::string_view line);

}  // namespace cardreader::cli
