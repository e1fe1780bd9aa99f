// Everything cardread says on standard error goes through here, so that a
// stderr nobody reads, or one that is gone, never holds up or ends the
// program: lines are queued and written by a thread of their own; what does
// not fit the queue is dropped, and counted in a line once stderr takes
// lines again.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace cardreader::cli {

// What may wait for standard error before lines are dropped.
inline constexpr std::size_t DiagnosticQueueBytes = 64 * 1024;
// How long the end of the program waits for standard error to take the
// last lines; a stop must end the program within a second whatever stderr does.
inline constexpr std::chrono::milliseconds DiagnosticFlushWait{300};

// "cardread: " and the line on standard error, whole, so lines from two
// threads never mix; nothing for an empty line. Never blocks.
void PrintDiagnostic(std::string_view line);

// A line as it is (the service's request log), its newline added. Never blocks.
void PrintLogLine(std::string_view line);

// Writes what is queued, waiting at most DiagnosticFlushWait for standard
// error to take it; lines printed afterwards are dropped. The end of main.
void FlushDiagnostics();

}  // namespace cardreader::cli
