// Standard error's one writer: a queue, and a thread that alone may block
// in write(2).
#include "cli/Diagnostics.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "cli/Messages.h"

namespace cardreader::cli {

namespace {

using Clock = std::chrono::steady_clock;

// How long the writer lets lines gather after a write, and how many bytes
// of them it does not wait for.
constexpr std::chrono::milliseconds BatchWait{10};
constexpr std::size_t BatchBytes = DiagnosticQueueBytes / 4;

class StderrWriter {
public:
    void Queue(std::string line) {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        if (queued_ + line.size() > DiagnosticQueueBytes) {
            // A marker in the queue, so the count is said where the lines were.
            if (queue_.empty() || queue_.back().dropped == 0 || queue_.back().refused) queue_.push_back({});
            ++queue_.back().dropped;
        } else {
            queued_ += line.size();
            queue_.push_back({std::move(line), 0});
        }
        if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
        // Waking the writer for every line would cost the service two
        // context switches a request; it comes back by itself soon after a
        // write, and only a writer with nothing to do needs telling.
        if (idle_ || queued_ >= BatchBytes) changed_.notify_all();
    }

    void Flush() {
        std::unique_lock lock(mutex_);
        const auto deadline = Clock::now() + DiagnosticFlushWait;
        changed_.wait_until(lock, deadline, [this] { return !writing_; });
        closed_ = true;
        changed_.notify_all();
        // Still inside its write: stderr takes nothing, and nothing more can be said.
        if (writing_) return;
        // The rest is written here, not left to a thread a busy machine may
        // not run before the process ends.
        const std::deque<Entry> rest = Take();
        lock.unlock();
        std::size_t lines = 0;
        WriteBefore(Joined(rest, lines), deadline);
    }

private:
    struct Entry {
        std::string text;
        std::size_t dropped = 0;  // lines dropped here, for a marker
        bool refused = false;     // by a stderr that failed: said only beside a new line
    };

    // Everything queued, taken off the queue under the lock.
    std::deque<Entry> Take() {
        std::deque<Entry> taken;
        taken.swap(queue_);
        queued_ = 0;
        return taken;
    }

    // The bytes to write, and how many lines of ours they hold; outside the
    // lock, so the service's threads never wait while they are put together.
    static std::string Joined(const std::deque<Entry>& entries, std::size_t& lines) {
        std::string bytes;
        std::size_t size = 0;
        for (const Entry& entry : entries) size += entry.text.size();
        bytes.reserve(size);
        lines = 0;
        for (const Entry& entry : entries) {
            if (entry.dropped > 0)
                bytes += LoggedLine(std::string(messages::ProgramName) + ": " + messages::LinesDropped(entry.dropped),
                                    Priority::Refusal, StderrIsJournal());
            lines += entry.dropped;
            if (!entry.text.empty()) {
                bytes += entry.text;
                ++lines;
            }
        }
        return bytes;
    }

    void Run() {
        // Whatever signal comes is for other threads.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        std::unique_lock lock(mutex_);
        for (;;) {
            // After a failed write a marker alone waits for a new line, or a
            // stderr that fails for good would be tried again and again.
            idle_ = true;
            changed_.wait(lock, [this] { return closed_ || queue_.size() > 1 || (queue_.size() == 1 && !queue_.front().refused); });
            idle_ = false;
            if (closed_) return;
            const std::deque<Entry> taken = Take();
            writing_ = true;
            lock.unlock();
            std::size_t lines = 0;
            const bool written = WriteWhole(Joined(taken, lines));
            lock.lock();
            writing_ = false;
            // What stderr refused (EPIPE, EBADF) is counted as dropped, and
            // said should it ever take lines again.
            if (!written) {
                queue_.push_front({});
                queue_.front().dropped = lines;
                queue_.front().refused = true;
            }
            changed_.notify_all();
            // Lines that come in the next moment go out together in one
            // write: a busy service's log costs a write(2) a batch, not a line.
            if (written)
                changed_.wait_for(lock, BatchWait, [this] { return closed_ || queued_ >= BatchBytes; });
        }
    }

    // The room a pipe has left; npos for what is not a pipe.
    static std::size_t PipeRoom() {
        const int size = ::fcntl(STDERR_FILENO, F_GETPIPE_SZ);
        int held = 0;
        if (size < 0 || ::ioctl(STDERR_FILENO, FIONREAD, &held) != 0) return std::string::npos;
        return size > held ? static_cast<std::size_t>(size - held) : 0;
    }

    // A pipe takes a write of up to PIPE_BUF bytes only whole, so a batch
    // larger than its room would wait where lines written one by one would
    // have filled it to the last line that fits: a batch goes in pieces of
    // whole lines that fit, at least one line each.
    static std::size_t PieceAt(const std::string& bytes, std::size_t done) {
        const std::size_t firstLine = bytes.find('\n', done);
        if (firstLine == std::string::npos || firstLine + 1 >= bytes.size()) return bytes.size() - done;
        const std::size_t room = PipeRoom();
        if (room >= bytes.size() - done) return bytes.size() - done;
        const std::size_t lastFit = room > 0 ? bytes.rfind('\n', done + room - 1) : std::string::npos;
        return (lastFit != std::string::npos && lastFit > firstLine ? lastFit : firstLine) + 1 - done;
    }

    static bool WriteWhole(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t count = ::write(STDERR_FILENO, bytes.data() + done, PieceAt(bytes, done));
            if (count < 0 && errno == EINTR) continue;
            // A descriptor another program made non-blocking: wait for room.
            if (count < 0 && errno == EAGAIN) {
                pollfd p{STDERR_FILENO, POLLOUT, 0};
                ::poll(&p, 1, -1);
                continue;
            }
            if (count <= 0) return false;
            done += static_cast<std::size_t>(count);
        }
        return true;
    }

    // Pieces a pipe with room takes whole, each once stderr says it has room.
    static void WriteBefore(const std::string& bytes, Clock::time_point deadline) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd p{STDERR_FILENO, POLLOUT, 0};
            if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0))) != 1) return;
            const std::size_t piece = std::min<std::size_t>(bytes.size() - done, PIPE_BUF);
            const ssize_t count = ::write(STDERR_FILENO, bytes.data() + done, piece);
            if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (count <= 0) return;
            done += static_cast<std::size_t>(count);
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Entry> queue_;
    std::size_t queued_ = 0;
    bool writing_ = false;
    bool idle_ = false;  // the writer waits for a line, not for a batch to fill
    bool closed_ = false;
    std::thread thread_;
};

// Never destroyed: its thread may be inside a write(2) that never returns
// when the process ends.
StderrWriter& Writer() {
    static StderrWriter* const writer = new StderrWriter;
    return *writer;
}

template <typename Number>
bool TakeNumber(std::string_view& text, Number& number) {
    const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (failed != std::errc() || end == text.data()) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

}  // namespace

bool IsJournalStream(const char* journalStream, int fd) {
    if (journalStream == nullptr) return false;
    std::string_view text(journalStream);
    unsigned long long device = 0, inode = 0;
    if (!TakeNumber(text, device) || text.empty() || text.front() != ':') return false;
    text.remove_prefix(1);
    if (!TakeNumber(text, inode) || !text.empty()) return false;
    struct stat status {};
    if (::fstat(fd, &status) != 0) return false;
    // A stderr handed on to something else (a redirect in a script the
    // service started) keeps the variable but not the stream.
    return status.st_dev == device && status.st_ino == inode;
}

bool StderrIsJournal() {
    static const bool journal = IsJournalStream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO);
    return journal;
}

std::string LoggedLine(std::string_view line, Priority priority, bool journal) {
    std::string whole;
    if (!journal) {
        whole.reserve(line.size() + 1);
        whole.append(line).push_back('\n');
        return whole;
    }
    // The journal takes a prefix per line: a message of two lines (an error
    // and the usage) keeps its priority on both.
    const char prefix[] = {'<', static_cast<char>('0' + static_cast<int>(priority)), '>'};
    whole.reserve(line.size() + 4);
    for (;;) {
        const std::size_t end = line.find('\n');
        whole.append(prefix, sizeof prefix).append(line.substr(0, end)).push_back('\n');
        if (end == std::string_view::npos || end + 1 == line.size()) return whole;
        line.remove_prefix(end + 1);
    }
}

void PrintLogLine(std::string_view line, Priority priority) {
    Writer().Queue(LoggedLine(line, priority, StderrIsJournal()));
}

void PrintDiagnostic(std::string_view line, Priority priority) {
    if (line.empty()) return;
    PrintLogLine(std::string(messages::ProgramName) + ": " + std::string(line), priority);
}

void FlushDiagnostics() { Writer().Flush(); }

}  // namespace cardreader::cli
