// Ending the long-running modes on SIGINT, SIGTERM or SIGHUP at a point of our
// choosing: the signals are taken by one thread, which only raises a flag.
#pragma once

#include <pthread.h>
#include <signal.h>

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

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, and so in every
// thread it starts later and in a program it executes: one that arrives
// before StopOnSignals waits for them stays pending instead of ending the
// process. Returns the mask as it was.
sigset_t BlockStopSignals();

// Waits for the signals BlockStopSignals blocked on a thread of its own and
// requests stop at the first. Build it before any other thread.
class StopOnSignals {
public:
    explicit StopOnSignals(StopFlag& flag);
    ~StopOnSignals();
    StopOnSignals(const StopOnSignals&) = delete;
    StopOnSignals& operator=(const StopOnSignals&) = delete;

private:
    std::thread waiter_;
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
