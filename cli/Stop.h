// Ending the long-running modes on SIGINT or SIGTERM at a point of our choosing:
// the signals are taken by one thread, which only raises a flag.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace cardreader::cli {

// A flag with a wait that it cuts short.
class StopFlag {
public:
    void Request();
    bool Requested() const;
    // Waits for the duration or until stop is requested; true if requested.
    bool WaitFor(std::chrono::milliseconds duration);
    // Called once, on the requesting thread, when stop is requested.
    void OnStop(std::function<void()> callback);

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool requested_ = false;
    std::vector<std::function<void()>> callbacks_;
};

// Blocks SIGINT and SIGTERM in the constructing thread (and so in every
// thread it starts later) and waits for them on a thread of its own. Build
// it before any other thread.
class StopOnSignals {
public:
    explicit StopOnSignals(StopFlag& flag);
    ~StopOnSignals();
    StopOnSignals(const StopOnSignals&) = delete;
    StopOnSignals& operator=(const StopOnSignals&) = delete;

private:
    std::thread waiter_;
};

}  // namespace cardreader::cli
