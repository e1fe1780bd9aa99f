// The session's queue: jobs in turn, on the session's thread or a waiter's.
#include "reading/ReaderSession.h"

#include <algorithm>
#include <utility>

#include "reading/DeviceBinding.h"

namespace cardreader {

namespace {

// Nobody watches a job but the window's read: its result says it all.
NoView nobody;

// Identifying skips the pause after no card. The module ID is read only when the find answered as
// a reader does, with a card or without one. Any other outcome, such as a timeout or an unusable
// reader, leaves moduleId empty and adds no overruns.
ReaderIdentity IdentityOf(ReadCommand& command) {
    ReaderIdentity identity{command.Find(nobody, NoCardWait::Skipped), std::nullopt, {}};
    const ReadOutcome found = identity.found.outcome;
    if (found == ReadOutcome::CardFound || found == ReadOutcome::NoCard)
        identity.moduleId = ReadModuleId(command.reader(), identity.overruns);
    return identity;
}

// The find uses the tick's own wait after no card. The read runs only when readFound is set and a
// card was found, so NoCard, or readFound false, leaves read empty.
TickResult TickOf(ReadCommand& command, const WatchTick& tick) {
    TickResult result{command.Find(nobody, tick.options.noCard), std::nullopt};
    if (tick.readFound && result.found.outcome == ReadOutcome::CardFound)
        result.read = command.ReadFoundCard(nobody, tick.options);
    return result;
}

}  // namespace

// dropped is declared before the lock, so it is destroyed after the lock is released and the
// handler's captures are let go of outside the ticket's mutex. A ticket already Begun or Withdrawn
// answers false, so a second Withdraw returns false.
bool ReaderSession::Ticket::Withdraw() {
    std::function<void(ReadCommand*)> dropped;
    std::lock_guard lock(mutex_);
    if (state_ != State::Queued) return false;
    state_ = State::Withdrawn;
    // What the handler holds (a connection, the work that keeps an event
    // loop running) is let go of now, not when the queue reaches the job.
    dropped.swap(run_);
    return true;
}

// devices_ is declared before command_, so *devices_ exists by the time command_ is built from it.
ReaderSession::ReaderSession(std::unique_ptr<DeviceLibraries> devices, std::unique_ptr<PhotoStage> photo,
                             ReadCommand::Pause pause)
    : devices_(std::move(devices)), photo_(std::move(photo)), command_(*devices_, photo_.get(), std::move(pause)) {}

ReaderSession::ReaderSession(Reader& reader, std::unique_ptr<PhotoStage> photo, ReadCommand::Pause pause)
    : photo_(std::move(photo)), command_(reader, photo_.get(), std::move(pause)) {}

// photo_ stays null here; the stage is only borrowed.
ReaderSession::ReaderSession(Reader& reader, PhotoStage* photo, ReadCommand::Pause pause)
    : command_(reader, photo, std::move(pause)) {}

// Loop sees quitting_ under the lock and hands every queued job its NotBegun end. The join then
// waits for the job under way and that shutdown. Without a thread, nothing is joined.
ReaderSession::~ReaderSession() {
    {
        std::lock_guard lock(mutex_);
        quitting_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

// The command's reader is reached through a const_cast and handed back read-only.
const Reader& ReaderSession::reader() const { return const_cast<ReadCommand&>(command_).reader(); }

// Submit reads startThread_ under the same mutex, and a starter set here is used only for a thread
// not yet started.
void ReaderSession::SetThreadStarter(ThreadStarter starter) {
    std::lock_guard lock(mutex_);
    startThread_ = std::move(starter);
}

// Callers hold mutex_; ticket locks are taken inside it. A waiter's ticket is not locked: it is
// never handed out, so nothing withdraws it. A withdrawn ticket is passed over, so a later one can
// be chosen.
ReaderSession::Ticket* ReaderSession::FirstReady(Clock::time_point now) {
    for (const std::shared_ptr<Ticket>& ticket : queue_) {
        if (ticket->notBefore_ > now) continue;
        if (!ticket->waiter_) {
            std::lock_guard lock(ticket->mutex_);
            if (ticket->state_ == Ticket::State::Withdrawn) continue;
        }
        return ticket.get();
    }
    return nullptr;
}

// The waiter's ticket keeps the default notBefore_, which is never later than now, so it is ready
// at once. It still waits behind every ticket queued before it and behind any job under way. It
// leaves the queue and sets busy_ under one lock, so no other job can slip in between.
template <class T>
T ReaderSession::Wait(const std::function<T(ReadCommand&)>& work) {
    auto ticket = std::make_shared<Ticket>();
    ticket->waiter_ = true;
    {
        std::unique_lock lock(mutex_);
        queue_.push_back(ticket);
        changed_.wait(lock, [&] { return !busy_ && FirstReady(Clock::now()) == ticket.get(); });
        std::erase(queue_, ticket);
        busy_ = true;
    }
    // Whatever the job does, the next one may begin after it.
    struct Ended {
        ReaderSession& session;
        ~Ended() {
            {
                std::lock_guard lock(session.mutex_);
                session.busy_ = false;
            }
            session.changed_.notify_all();
        }
    } ended{*this};
    // work runs on the caller's thread, outside mutex_.
    return work(command_);
}

// run_ gets a null command when the job never begins. The JobEnd then holds neither a result nor
// an exception, which is NotBegun. Either way the handler is reached only through the executor.
template <class T>
std::shared_ptr<ReaderSession::Ticket> ReaderSession::HandOn(std::function<T(ReadCommand&)> work, Executor executor,
                                                             Handler<T> handler, Clock::time_point notBefore) {
    auto ticket = std::make_shared<Ticket>();
    ticket->notBefore_ = notBefore;
    ticket->run_ = [work = std::move(work), executor = std::move(executor),
                    handler = std::move(handler)](ReadCommand* command) {
        JobEnd<T> end;
        if (command != nullptr) {
            try {
                end.result.emplace(work(*command));
            } catch (...) {
                end.thrown = std::current_exception();
            }
        }
        try {
            // The closure is mutable so that end can be moved into the handler.
            executor([handler, end = std::move(end)]() mutable { handler(std::move(end)); });
        } catch (...) {
            // The executor's own failure is the caller's to prevent; the
            // session goes on with the next job.
        }
    };
    // If the thread cannot be started, Submit throws, the ticket is never returned and its handler
    // is never called.
    Submit(ticket);
    return ticket;
}

// When the session is idle, nothing ready lies ahead and no stop is asked, the ticket is marked
// Begun at once. A later stop then does not refuse it, and Withdraw returns false for it.
void ReaderSession::Submit(const std::shared_ptr<Ticket>& ticket) {
    {
        std::lock_guard lock(mutex_);
        const Clock::time_point now = Clock::now();
        // With nothing before it the job is under way from here on: a stop
        // that comes now lets it end as it would have.
        if (!Stopping() && !busy_ && ticket->notBefore_ <= now && FirstReady(now) == nullptr)
            ticket->state_ = Ticket::State::Begun;
        queue_.push_back(ticket);
        // The thread is started with the first job handed on. If starting it throws, the ticket
        // just pushed is popped, and the next Submit tries again because thread_ is still not
        // joinable.
        if (!thread_.joinable()) {
            try {
                thread_ = startThread_ ? startThread_([this] { Loop(); }) : std::thread(&ReaderSession::Loop, this);
            } catch (...) {
                queue_.pop_back();
                throw;
            }
        }
    }
    changed_.notify_all();
}

// mutex_ is held throughout, except while a job runs and while queued jobs are ended at shutdown.
void ReaderSession::Loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        const Clock::time_point now = Clock::now();
        // What is withdrawn leaves the queue here, so that a waiter behind it is not held up.
        std::erase_if(queue_, [](const std::shared_ptr<Ticket>& ticket) {
            if (ticket->waiter_) return false;
            std::lock_guard ticketLock(ticket->mutex_);
            return ticket->state_ == Ticket::State::Withdrawn;
        });
        // The queue is swapped out and the lock released, so each handler hears NotBegun without
        // the session lock. A waiter's ticket has no run_, so nothing is called for it.
        if (quitting_) {
            // Every job still queued hears that it never began.
            std::deque<std::shared_ptr<Ticket>> left;
            left.swap(queue_);
            lock.unlock();
            for (const std::shared_ptr<Ticket>& ticket : left) {
                std::function<void(ReadCommand*)> run;
                {
                    std::lock_guard ticketLock(ticket->mutex_);
                    run.swap(ticket->run_);
                    ticket->state_ = Ticket::State::Withdrawn;
                }
                if (run) run(nullptr);
            }
            return;
        }
        Ticket* const ready = busy_ ? nullptr : FirstReady(now);
        // For a waiter at the front, the thread does not run its job. It sleeps until the earliest
        // future notBefore_ among handed-on tickets. For example, a lone tick asked for one second
        // ahead wakes the loop after one second, and FirstReady then returns it.
        if (ready == nullptr || ready->waiter_) {
            // A waiter runs its own job; the thread waits for the queue to change or a tick's time.
            std::optional<Clock::time_point> next;
            for (const std::shared_ptr<Ticket>& ticket : queue_)
                if (!ticket->waiter_ && ticket->notBefore_ > now && (!next || ticket->notBefore_ < *next))
                    next = ticket->notBefore_;
            if (next)
                changed_.wait_until(lock, *next);
            else
                changed_.wait(lock);
            continue;
        }
        const auto at = std::find_if(queue_.begin(), queue_.end(),
                                     [ready](const std::shared_ptr<Ticket>& ticket) { return ticket.get() == ready; });
        // A shared_ptr copy keeps the ticket alive after it leaves the queue.
        const std::shared_ptr<Ticket> ticket = *at;
        queue_.erase(at);
        std::function<void(ReadCommand*)> run;
        bool begin = false;
        {
            std::lock_guard ticketLock(ticket->mutex_);
            // Withdraw takes only the ticket's lock, so a ticket can be withdrawn after FirstReady
            // looked at it.
            if (ticket->state_ == Ticket::State::Withdrawn) continue;
            // A job marked Begun at Submit runs even while stopping. Any other job runs only if no
            // stop is asked now, or else ends NotBegun.
            begin = ticket->state_ == Ticket::State::Begun || !Stopping();
            ticket->state_ = begin ? Ticket::State::Begun : Ticket::State::Withdrawn;
            run.swap(ticket->run_);
        }
        busy_ = begin;
        lock.unlock();
        if (run) run(begin ? &command_ : nullptr);
        // run is cleared before relocking, so the handler and executor it holds are destroyed
        // outside mutex_.
        run = nullptr;
        lock.lock();
        // The notify wakes any waiter held back by busy_.
        busy_ = false;
        changed_.notify_all();
    }
}

// Stopping calls this predicate under mutex_, so it must not call into the session.
void ReaderSession::EndUnbegunWhen(std::function<bool()> stopping) {
    std::lock_guard lock(mutex_);
    stopping_ = std::move(stopping);
}

// With no predicate set, the session is never stopping.
bool ReaderSession::Stopping() const { return stopping_ && stopping_(); }

// options and view are captured by reference, because Wait runs the job on this thread before it
// returns.
ReadResult ReaderSession::Read(const ReadOptions& options, CardView& view) {
    return Wait<ReadResult>([&](ReadCommand& command) { return command.Run(view, options); });
}

ReadResult ReaderSession::Read(const ReadOptions& options) { return Read(options, nobody); }

TickResult ReaderSession::Find(const WatchTick& tick) {
    return Wait<TickResult>([&](ReadCommand& command) { return TickOf(command, tick); });
}

ReaderIdentity ReaderSession::Identify() { return Wait<ReaderIdentity>(&IdentityOf); }

// options is copied, because the job runs later on the session's thread; notBefore {} makes it
// ready at once.
std::shared_ptr<ReaderSession::Ticket> ReaderSession::Read(const ReadOptions& options, Executor executor,
                                                           Handler<ReadResult> handler) {
    return HandOn<ReadResult>([options](ReadCommand& command) { return command.Run(nobody, options); },
                              std::move(executor), std::move(handler), {});
}

// The tick is copied for the same reason; notBefore may set it later.
std::shared_ptr<ReaderSession::Ticket> ReaderSession::Find(const WatchTick& tick, Executor executor,
                                                           Handler<TickResult> handler, Clock::time_point notBefore) {
    return HandOn<TickResult>([tick](ReadCommand& command) { return TickOf(command, tick); }, std::move(executor),
                              std::move(handler), notBefore);
}

std::shared_ptr<ReaderSession::Ticket> ReaderSession::Identify(Executor executor, Handler<ReaderIdentity> handler) {
    return HandOn<ReaderIdentity>(&IdentityOf, std::move(executor), std::move(handler), {});
}

}  // namespace cardreader
