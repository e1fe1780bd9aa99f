// The stop flag, the signal thread and the write a stop can cut short.
#include "cli/Stop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace cardreader::cli {

namespace {

std::mutex hangUpMutex;
std::function<void()> hangUpAction;

// Whether SIGHUP had something to do.
bool HangUp() {
    std::lock_guard lock(hangUpMutex);
    if (!hangUpAction) return false;
    hangUpAction();
    return true;
}

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

// SIGURG is ignored by default, so a handler that does nothing changes
// nothing anyone else sees; without SA_RESTART it makes a blocked write(2)
// return early. Go's runtime takes the same signal for the same reason.
constexpr int InterruptSignal = SIGURG;

void Interrupted(int) {}

void InstallInterruptHandler() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        struct sigaction action {};
        action.sa_handler = &Interrupted;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(InterruptSignal, &action, nullptr);
    });
}

sigset_t InterruptSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, InterruptSignal);
    return set;
}

// SIGURG is open only while the calling thread is inside the write a stop
// must cut short: anywhere else, in a reader library among them, a call it
// interrupted might take the EINTR for a failure.
class InterruptibleHere {
public:
    InterruptibleHere() {
        const sigset_t set = InterruptSignalSet();
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
    ~InterruptibleHere() {
        const sigset_t set = InterruptSignalSet();
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
    }
    InterruptibleHere(const InterruptibleHere&) = delete;
    InterruptibleHere& operator=(const InterruptibleHere&) = delete;
};

// The stop signal that is to end the process once the last EndAfterwards
// has gone; constant-initialised, so usable before any constructor of ours.
std::mutex deferMutex;
int deferring = 0;
int deferredSignal = 0;

void EndUnlessDeferred(int signal) {
    {
        std::lock_guard lock(deferMutex);
        if (deferring > 0) {
            deferredSignal = signal;
            return;
        }
    }
    EndBySignal(signal);
}

}  // namespace

void TakeSignalsInHand() {
    sigset_t set = StopSignals();
    sigaddset(&set, InterruptSignal);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    sigaction(SIGXFSZ, &ignore, nullptr);
}

void EndBySignal(int signal) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    // Pending on this thread while blocked; the unblock delivers it, and its
    // default action ends the whole process.
    pthread_kill(pthread_self(), signal);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::_exit(128 + signal);
}

EndAfterwards::EndAfterwards() {
    std::lock_guard lock(deferMutex);
    ++deferring;
}

EndAfterwards::~EndAfterwards() {
    int signal = 0;
    {
        std::lock_guard lock(deferMutex);
        if (--deferring == 0) signal = deferredSignal;
    }
    if (signal != 0) EndBySignal(signal);
}

StopFlag::StopFlag() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void StopFlag::Request() {
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard lock(mutex_);
        if (requested_) return;
        requested_ = true;
        callbacks.swap(callbacks_);
    }
    if (event_.valid()) {
        const std::uint64_t one = 1;
        (void)!::write(event_.get(), &one, sizeof one);
    }
    changed_.notify_all();
    for (auto& callback : callbacks) callback();
    // Again and again: the first signal may land just before the writer
    // enters write(2), and then only a later one interrupts it.
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (!writer_) break;
            pthread_kill(*writer_, InterruptSignal);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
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

sigset_t BlockStopSignals() {
    const sigset_t set = StopSignals();
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &set, &before);
    return before;
}

StopOnSignals::StopOnSignals(StopFlag& flag, FirstStop first) {
    BlockStopSignals();
    const sigset_t set = StopSignals();
    // One that came before (held since the first instruction) is taken here
    // and now, not whenever the new thread first runs: a one-shot read would
    // otherwise have printed its record by then.
    const timespec now{};
    const int early = sigtimedwait(&set, nullptr, &now);
    if (early > 0 && first == FirstStop::EndProcess) EndBySignal(early);
    if (early > 0) flag.Request();
    waiter_ = std::thread([this, &flag, first, set, early] {
        for (bool firstSignal = early <= 0;;) {
            int signal = 0;
            if (sigwait(&set, &signal) != 0) continue;
            if (closing_) return;
            // A reload is no stop: a later stop signal is still the first.
            if (signal == SIGHUP && HangUp()) continue;
            const bool wasFirst = firstSignal;
            firstSignal = false;
            // A second signal is someone who will not wait: a read stuck in
            // the reader library, say, would otherwise take SIGKILL.
            if (!wasFirst) EndBySignal(signal);
            if (first == FirstStop::EndProcess) {
                EndUnlessDeferred(signal);
            } else {
                requester_ = std::thread([&flag] { flag.Request(); });
            }
        }
    });
}

HangUpDoes::HangUpDoes(std::function<void()> action) {
    std::lock_guard lock(hangUpMutex);
    hangUpAction = std::move(action);
}

HangUpDoes::~HangUpDoes() {
    std::lock_guard lock(hangUpMutex);
    hangUpAction = nullptr;
}

StopOnSignals::~StopOnSignals() {
    // The waiter may still be waiting; hand it the signal it waits for.
    closing_ = true;
    pthread_kill(waiter_.native_handle(), SIGTERM);
    waiter_.join();
    if (requester_.joinable()) requester_.join();
}

// Marks the calling thread as the flag's writer while it lives.
class StoppableWrite {
public:
    explicit StoppableWrite(StopFlag& stop) : stop_(stop) {}
    ~StoppableWrite() {
        std::lock_guard lock(stop_.mutex_);
        stop_.writer_.reset();
    }
    StoppableWrite(const StoppableWrite&) = delete;
    StoppableWrite& operator=(const StoppableWrite&) = delete;

    // False when stop came first; nothing was written then.
    bool Begin() {
        std::lock_guard lock(stop_.mutex_);
        if (stop_.requested_) return false;
        stop_.writer_ = pthread_self();
        return true;
    }

private:
    StopFlag& stop_;
};

WriteResult WriteUnlessStopped(int fd, std::string_view bytes, StopFlag& stop) {
    InstallInterruptHandler();
    for (;;) {
        pollfd fds[2] = {{fd, POLLOUT, 0}, {stop.Descriptor(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return {WriteResult::Failed, errno, 0};
        }
        if (fds[1].revents != 0) return {WriteResult::Stopped, 0, 0};
        // POLLERR, POLLHUP and POLLNVAL too: the write itself says what is wrong.
        ssize_t count = 0;
        int error = 0;
        {
            StoppableWrite write(stop);
            if (!write.Begin()) return {WriteResult::Stopped, 0, 0};
            const InterruptibleHere interruptible;
            count = ::write(fd, bytes.data(), bytes.size());
            error = errno;
        }
        if (count < 0 && error == EINTR && stop.Requested()) return {WriteResult::Stopped, 0, 0};
        // A descriptor another program made non-blocking: wait for room again.
        if (count < 0 && (error == EINTR || error == EAGAIN)) continue;
        if (count < 0) return {WriteResult::Failed, error, 0};
        const auto written = static_cast<std::size_t>(count);
        // Cut, also when a stop cut it: what was taken stays taken.
        if (written < bytes.size()) return {WriteResult::Failed, 0, written};
        return {WriteResult::Written, 0, written};
    }
}

}  // namespace cardreader::cli
