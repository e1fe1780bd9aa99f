// The stop flag and the signal thread.
#include "cli/Stop.h"

#include <pthread.h>
#include <signal.h>

namespace cardreader::cli {

namespace {

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void StopFlag::Request() {
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard lock(mutex_);
        if (requested_) return;
        requested_ = true;
        callbacks.swap(callbacks_);
    }
    changed_.notify_all();
    for (auto& callback : callbacks) callback();
}

bool StopFlag::Requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
}

bool StopFlag::WaitFor(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, duration, [this] { return requested_; });
}

void StopFlag::OnStop(std::function<void()> callback) {
    {
        std::lock_guard lock(mutex_);
        if (!requested_) {
            callbacks_.push_back(std::move(callback));
            return;
        }
    }
    callback();
}

StopOnSignals::StopOnSignals(StopFlag& flag) {
    const sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    waiter_ = std::thread([&flag, set] {
        int signal = 0;
        sigwait(&set, &signal);
        flag.Request();
    });
}

StopOnSignals::~StopOnSignals() {
    // The waiter may still be waiting; hand it the signal it waits for.
    pthread_kill(waiter_.native_handle(), SIGTERM);
    waiter_.join();
}

}  // namespace cardreader::cli
