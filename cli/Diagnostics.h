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

// A line's syslog priority, which the journal is told when it is standard
// error: a fault (something failed), a refusal (a page or a request turned
// away, a part of an answer left out), or a line that only says what happens.
enum class Priority { Fault = 3, Refusal = 4, Info = 6 };

// Standard error is the journal's stream: JOURNAL_STREAM names its device
// and inode (systemd sets it for a service's output). Then every line
// begins with "<N>", its priority, and carries no time of its own, which
// the journal keeps. Decided at the first call.
bool StderrIsJournal();
// JOURNAL_STREAM's "device:inode" against an fstat of the descriptor.
bool IsJournalStream(const char* journalStream, int fd);

// "cardread: " and the line on standard error, whole, so lines from two
// threads never mix; nothing for an empty line. Never blocks.
void PrintDiagnostic(std::string_view line, Priority priority = Priority::Fault);

// A line as it is (the service's request log), its newline added. Never blocks.
void PrintLogLine(std::string_view line, Priority priority = Priority::Info);

// What either writes for a line: the priority's "<N>" before each of its
// lines when journal, and the newline at its end.
std::string LoggedLine(std::string_view line, Priority priority, bool journal);

// Writes what is queued, waiting at most DiagnosticFlushWait for standard
// error to take it; lines printed afterwards are dropped. The end of main.
void FlushDiagnostics();

}  // namespace cardreader::cli
