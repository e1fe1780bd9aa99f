// Ending the long-running modes on SIGINT, SIGTERM or SIGHUP at a point of our
// choosing: the signals are taken by one thread, which only raises a flag.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "reading/FileDescriptor.h"

namespace cardreader::cli {

// A flag with a wait that it cuts short.
class StopFlag {
public:
    StopFlag();
    StopFlag(const StopFlag&) = delete;
    StopFlag& operator=(const StopFlag&) = delete;

    void Request();
    bool Requested() const;
    // Waits for the duration or until stop is requested; true if requested.
    bool WaitFor(std::chrono::milliseconds duration);
    // Called once, on the requesting thread, when stop is requested.
    void OnStop(std::function<void()> callback);
    // Readable from the moment stop is requested, for poll() beside a
    // descriptor that may block; -1 when the system had no descriptor to give.
    int Descriptor() const { return event_.get(); }

private:
    friend class StoppableWrite;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool requested_ = false;
    std::vector<std::function<void()>> callbacks_;
    FileDescriptor event_;
    // A thread inside a write(2) that a stop must cut short.
    std::optional<pthread_t> writer_;
};

// The process's first act, before any static initialiser of ours (main.cpp
// calls it from .preinit_array): SIGINT, SIGTERM and SIGHUP blocked, so one
// that comes before StopOnSignals waits for them stays pending instead of
// ending the process; SIGURG blocked, so it reaches only the writer that
// unblocks it; SIGPIPE and SIGXFSZ ignored, so a write to a pipe whose
// reader has gone or past the file-size limit fails with EPIPE or EFBIG
// and is reported instead of killing the process. The mask and the ignored
// dispositions reach every thread started later, and any program executed.
void TakeSignalsInHand();

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread. Returns the mask
// as it was.
sigset_t BlockStopSignals();

// Ends the process as the signal's default action does (the status a shell
// shows is 128 + signal), now.
[[noreturn]] void EndBySignal(int signal);

// What the first stop signal does; a second one always ends the process at
// once, whatever the first is still waiting for.
enum class FirstStop {
    Request,     // raise the flag: the watch and the service end at a point of their choosing
    EndProcess,  // end as any command does, once no EndAfterwards lives
};

// Waits for the stop signals on a thread of its own. Build it before any
// other thread.
class StopOnSignals {
public:
    explicit StopOnSignals(StopFlag& flag, FirstStop first = FirstStop::Request);
    ~StopOnSignals();
    StopOnSignals(const StopOnSignals&) = delete;
    StopOnSignals& operator=(const StopOnSignals&) = delete;

private:
    std::atomic<bool> closing_{false};
    std::thread waiter_;
    std::thread requester_;  // Request may wait for a writer; the waiter must not
};

// While one lives, SIGHUP calls what it was given (the service's reload,
// on the signals' thread, so it must not block) instead of being a stop
// signal. One at a time.
class HangUpDoes {
public:
    explicit HangUpDoes(std::function<void()> action);
    ~HangUpDoes();
    HangUpDoes(const HangUpDoes&) = delete;
    HangUpDoes& operator=(const HangUpDoes&) = delete;
};

// While one lives, a first stop signal that ends the process waits for it:
// the photo stage, whose files must be whole or gone when the process ends.
class EndAfterwards {
public:
    EndAfterwards();
    ~EndAfterwards();
    EndAfterwards(const EndAfterwards&) = delete;
    EndAfterwards& operator=(const EndAfterwards&) = delete;
};

struct WriteResult {
    enum Kind { Written, Stopped, Failed } kind = Written;
    int error = 0;            // errno of a failed write, 0 for a short one
    std::size_t written = 0;  // what a short write took
};

// Waits until fd takes data or stop is requested, then makes one write(2) of
// all the bytes. A pipe takes up to PIPE_BUF bytes whole or not at all, so
// such a line is either written whole or, when stop comes first, abandoned
// whole. Should the write block all the same (a line beyond PIPE_BUF, a
// second writer filling the pipe first, a stopped terminal), a stop still
// cuts it short. One thread at a time per flag.
WriteResult WriteUnlessStopped(int fd, std::string_view bytes, StopFlag& stop);

}  // namespace cardreader::cli
