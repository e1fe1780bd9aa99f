// The reader's one session: it owns the bound libraries and the read command,
// and every job a front end has for the reader (a read, the watch's tick, the
// reader's identity) runs in it, one at a time, in the order asked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "reading/CardView.h"
#include "reading/Devices.h"
#include "reading/ReadCommand.h"
#include "reading/ReadResult.h"

namespace cardreader {

class DeviceLibraries;

// What a job handed on came to: its result, what it threw, or neither when
// it never began because the session was stopping.
template <class T>
struct JobEnd {
    std::optional<T> result;
    std::exception_ptr thrown;

    bool NotBegun() const { return !result && !thrown; }
};

// The watch's tick: a find, and the read of the card it finds unless the
// caller already has that card (readFound false).
struct WatchTick {
    ReadOptions options;  // the read's, and whether the find pauses after no card
    bool readFound = true;
};

struct TickResult {
    ReadResult found;
    std::optional<ReadResult> read;  // made only when a card was found and readFound was set
};

// The reader's identity: a find first, without the pause after no card, and
// the module's ID once the find has answered as a reader does (card or none).
struct ReaderIdentity {
    ReadResult found;
    std::optional<ModuleId> moduleId;
    std::vector<Overrun> overruns;  // the module ID's buffer; the find's are the find's
};

class ReaderSession {
public:
    using Clock = std::chrono::steady_clock;
    // Runs what it is given where the caller wants its results: a post to
    // its event loop, or at once on the session's thread (RunHere). It must
    // not throw.
    using Executor = std::function<void(std::function<void()>)>;
    static void RunHere(std::function<void()> work) { work(); }
    template <class T>
    using Handler = std::function<void(JobEnd<T>)>;
    // How the session's thread is made: std::thread unless a test says
    // otherwise. What it throws, the job being handed on throws.
    using ThreadStarter = std::function<std::thread(std::function<void()>)>;

    // The session owns the libraries and the photo stage (none: no read
    // makes one). pause is the wait after a find that saw no card.
    ReaderSession(std::unique_ptr<DeviceLibraries> devices, std::unique_ptr<PhotoStage> photo,
                  ReadCommand::Pause pause = &ReadCommand::Sleep);
    // A reader that outlives the session (the tests' fakes), and a stage it
    // owns or one that outlives it too.
    ReaderSession(Reader& reader, std::unique_ptr<PhotoStage> photo, ReadCommand::Pause pause = &ReadCommand::Sleep);
    ReaderSession(Reader& reader, PhotoStage* photo, ReadCommand::Pause pause = &ReadCommand::Sleep);
    // Jobs handed on and not begun end NotBegun; the one under way ends first.
    ~ReaderSession();
    ReaderSession(const ReaderSession&) = delete;
    ReaderSession& operator=(const ReaderSession&) = delete;

    const Reader& reader() const;
    void SetThreadStarter(ThreadStarter starter);

    // For a caller that waits: the job runs on the calling thread once the
    // jobs asked before it have ended, so a front end that only ever waits
    // (the window, a one-shot read, --watch) never starts the session's
    // thread, and the window's view is told everything on its own thread.
    // What the job throws escapes.
    ReadResult Read(const ReadOptions& options, CardView& view);
    ReadResult Read(const ReadOptions& options);
    TickResult Find(const WatchTick& tick);
    ReaderIdentity Identify();

    // A job handed on, until it begins.
    class Ticket {
    public:
        // True when the job had not begun and now never will: its handler
        // is let go of at once, uncalled. A job handed on while the session
        // had nothing to do began at once.
        bool Withdraw();

    private:
        friend class ReaderSession;
        enum class State { Queued, Begun, Withdrawn };
        std::mutex mutex_;
        State state_ = State::Queued;
        // Runs the job on the command (none: it never began) and hands its end on.
        std::function<void(ReadCommand*)> run_;
        Clock::time_point notBefore_;
        bool waiter_ = false;
    };

    // For a caller that is handed the result: the job runs on the session's
    // thread (started with the first such job; if it cannot be, this throws
    // and the next job tries again), and handler gets its end through
    // executor. A tick may be asked for a later time: jobs asked meanwhile
    // go first.
    std::shared_ptr<Ticket> Read(const ReadOptions& options, Executor executor, Handler<ReadResult> handler);
    std::shared_ptr<Ticket> Find(const WatchTick& tick, Executor executor, Handler<TickResult> handler,
                                 Clock::time_point notBefore = {});
    std::shared_ptr<Ticket> Identify(Executor executor, Handler<ReaderIdentity> handler);

    // Asked before a job handed on begins: once it says so, the job ends
    // NotBegun instead, unless it began when asked (a stop lets a read under
    // way end as it would have). A caller that waits is never refused. It
    // must not call into the session.
    void EndUnbegunWhen(std::function<bool()> stopping);

private:
    template <class T>
    std::shared_ptr<Ticket> HandOn(std::function<T(ReadCommand&)> work, Executor executor, Handler<T> handler,
                                   Clock::time_point notBefore);
    template <class T>
    T Wait(const std::function<T(ReadCommand&)>& work);
    void Submit(const std::shared_ptr<Ticket>& ticket);
    // The first job whose time has come and that is not withdrawn; null for none.
    Ticket* FirstReady(Clock::time_point now);
    // Under mutex_.
    bool Stopping() const;
    void Loop();

    std::unique_ptr<DeviceLibraries> devices_;
    std::unique_ptr<PhotoStage> photo_;
    ReadCommand command_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<Ticket>> queue_;
    bool busy_ = false;  // a job is under way, on the session's thread or a waiter's
    std::function<bool()> stopping_;
    bool quitting_ = false;
    ThreadStarter startThread_;
    std::thread thread_;
};

}  // namespace cardreader
