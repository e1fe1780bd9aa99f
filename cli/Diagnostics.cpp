// Standard error's one writer: a queue, and a thread that alone may block
// in write(2).
#include "cli/Diagnostics.h"

#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "cli/Messages.h"

namespace cardreader::cli {

namespace {

using Clock = std::chrono::steady_clock;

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
        changed_.notify_all();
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
        std::size_t lines = 0;
        const std::string rest = Take(lines);
        lock.unlock();
        WriteBefore(rest, deadline);
    }

private:
    struct Entry {
        std::string text;
        std::size_t dropped = 0;  // lines dropped here, for a marker
        bool refused = false;     // by a stderr that failed: said only beside a new line
    };

    // Everything queued, as the bytes to write, and how many lines of ours
    // they hold; under the lock.
    std::string Take(std::size_t& lines) {
        std::string bytes;
        lines = 0;
        for (const Entry& entry : queue_) {
            if (entry.dropped > 0)
                bytes += std::string(messages::ProgramName) + ": " + messages::LinesDropped(entry.dropped) + "\n";
            lines += entry.dropped;
            if (!entry.text.empty()) {
                bytes += entry.text;
                ++lines;
            }
        }
        queue_.clear();
        queued_ = 0;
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
            changed_.wait(lock, [this] { return closed_ || queue_.size() > 1 || (queue_.size() == 1 && !queue_.front().refused); });
            if (closed_) return;
            std::size_t lines = 0;
            const std::string bytes = Take(lines);
            writing_ = true;
            lock.unlock();
            const bool written = WriteWhole(bytes);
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
        }
    }

    static bool WriteWhole(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t count = ::write(STDERR_FILENO, bytes.data() + done, bytes.size() - done);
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
    bool closed_ = false;
    std::thread thread_;
};

// Never destroyed: its thread may be inside a write(2) that never returns
// when the process ends.
StderrWriter& Writer() {
    static StderrWriter* const writer = new StderrWriter;
    return *writer;
}

}  // namespace

void PrintLogLine(std::string_view line) { Writer().Queue(std::string(line) + "\n"); }

void PrintDiagnostic(std::string_view line) {
    if (line.empty()) return;
    PrintLogLine(std::string(messages::ProgramName) + ": " + std::string(line));
}

void FlushDiagnostics() { Writer().Flush(); }

}  // namespace cardreader::cli
