// Standard error's one writer.
#include "cli/Diagnostics.h"

#include <cstdio>
#include <string>

#include "reading/Messages.h"

namespace cardreader::cli {

void PrintLogLine(std::string_view line) {
    const std::string whole = std::string(line) + "\n";
    std::fwrite(whole.data(), 1, whole.size(), stderr);
}

void PrintDiagnostic(std::string_view line) {
    if (line.empty()) return;
    PrintLogLine(std::string(messages::ProgramName) + ": " + std::string(line));
}

}  // namespace cardreader::cli
