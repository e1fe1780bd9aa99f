// Reads handed to the reader's session, and the shared watch's ticks.
#include "cli/Service.h"

#include <optional>
#include <set>

#include "cli/Diagnostics.h"
#include "cli/Messages.h"
#include "cli/Record.h"
#include "cli/Watch.h"
#include "reading/ErrorText.h"

namespace cardreader::cli {

std::string RecordText(const Json& record, const std::vector<std::uint8_t>& jpeg, bool withJpeg) {
    auto dump = [](const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); };
    // The bytes the photo stage has just encoded: the file on disk may
    // already be another read's.
    if (!withJpeg || jpeg.empty() || !record.contains("photo") || !record["photo"].is_object()) return dump(record);
    Json with = record;
    with["photo"]["jpeg_base64"] = Base64(jpeg);
    return dump(with);
}

namespace {

std::string WhatOf(const std::exception_ptr& thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown exception";
    }
}

void PrintDiagnostics(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) PrintDiagnostic(line);
}

// A job that did not come to an attempt: it threw (said here, answered as a
// failure inside), or the service stopped before it began.
ServiceRefusal RefusalOf(const std::exception_ptr& thrown) {
    if (!thrown) return ServiceRefusal::Stopping;
    PrintDiagnostic(ReportedText(messages::ReaderThreadFailed(WhatOf(thrown))));
    return ServiceRefusal::Failed;
}

void Answer(const CardService::ReadDone& done, ServiceAnswer answer) {
    // The connection's part; whatever it throws must not end the session's thread.
    try {
        done(std::move(answer));
    } catch (const std::exception& error) {
        PrintDiagnostic(ReportedText(messages::ReaderThreadFailed(error.what())));
    }
}

}  // namespace

// What the watch's ticks share with the subscribers; held by each
// subscription, and only weakly by a tick, so it ends with the last of them.
struct CardService::Watch {
    Watch(ReaderSession& session, StopFlag& stop, const ReadOptions& options)
        : session(session), stop(stop), options(options) {}

    ReaderSession& session;
    StopFlag& stop;
    ReadOptions options;

    std::mutex mutex;
    std::set<Subscription*> subscribers;
    std::shared_ptr<const Event> lying;  // the last card event, until its card is lifted
    std::uint64_t lastId = 0;
    std::optional<Watcher> watcher;  // while the ticks go on
    std::shared_ptr<ReaderSession::Ticket> next;
    bool closed = false;  // the service has gone

    // The next tick, at `at`. Under mutex.
    void Schedule(const std::weak_ptr<Watch>& self, ReaderSession::Clock::time_point at) {
        next = session.Find(
            watcher->NextTick(), &ReaderSession::RunHere,
            [self](JobEnd<TickResult> end) { Ticked(self, std::move(end)); }, at);
    }

    // Nobody watches the field from here on, so what lies there is not known. Under mutex.
    void Ended() {
        watcher.reset();
        lying.reset();
        next.reset();
    }

    // Under mutex.
    void Publish(Event::Kind kind, std::string data, std::string dataWithJpeg) {
        // Only a card that was told of can be told lifted.
        if (kind == Event::Kind::Removed && !lying) return;
        auto event = std::make_shared<Event>();
        event->kind = kind;
        event->id = ++lastId;
        event->data = std::move(data);
        event->dataWithJpeg = std::move(dataWithJpeg);
        if (kind == Event::Kind::Card) lying = event;
        else lying.reset();
        for (Subscription* subscriber : subscribers) subscriber->deliver_(event);
    }

    // On the session's thread.
    static void Ticked(const std::weak_ptr<Watch>& self, JobEnd<TickResult> end) {
        const std::shared_ptr<Watch> watch = self.lock();
        if (!watch) return;
        std::vector<std::pair<std::string, Priority>> lines;
        {
            std::lock_guard lock(watch->mutex);
            watch->next.reset();
            if (!watch->watcher) return;
            if (end.thrown) {
                // Out of memory for a moment, say: the next tick may well succeed.
                lines.emplace_back(ReportedText(messages::WatchFailed(WhatOf(end.thrown))), Priority::Fault);
            } else if (end.result) {
                const WatchStep step = watch->watcher->Step(*end.result);
                if (step.record)
                    watch->Publish(Event::Kind::Card, RecordText(*step.record, step.jpeg, false),
                                   RecordText(*step.record, step.jpeg, true));
                else if (step.removed)
                    watch->Publish(Event::Kind::Removed, "{}", "{}");
                for (const std::string& remark : step.remarks) lines.emplace_back(remark, Priority::Fault);
                lines.emplace_back(step.note, Priority::Refusal);
                lines.emplace_back(step.problem, Priority::Fault);
            }
            // The service's find does not pause, so the reader is free between two ticks.
            if (end.NotBegun() || watch->closed || watch->subscribers.empty() || watch->stop.Requested()) {
                watch->Ended();
            } else {
                try {
                    watch->Schedule(self, ReaderSession::Clock::now() + PollInterval);
                } catch (const std::exception& error) {
                    lines.emplace_back(ReportedText(messages::WatchFailed(error.what())), Priority::Fault);
                    watch->Ended();
                }
            }
        }
        for (const auto& [line, priority] : lines) PrintDiagnostic(line, priority);
    }
};

CardService::CardService(ReaderSession& session, const PhotoSettings& photo, StopFlag& stop,
                         std::chrono::milliseconds readerWait, std::string readerFile)
    : session_(session), photo_(photo), readerWait_(readerWait), readerFile_(std::move(readerFile)) {
    ReadOptions watching = CardreadReadOptions(FingerprintRead::Skipped, photo_);
    watching.noCard = NoCardWait::Skipped;
    watch_ = std::make_shared<Watch>(session, stop, watching);
    // A read still queued when the stop comes is answered that the service is stopping.
    session_.EndUnbegunWhen([&stop] { return stop.Requested(); });
}

CardService::~CardService() {
    session_.EndUnbegunWhen(nullptr);
    std::lock_guard lock(watch_->mutex);
    watch_->closed = true;
    if (watch_->next && watch_->next->Withdraw()) watch_->Ended();
}

std::shared_ptr<CardService::PendingRead> CardService::Read(ReadDone done, Ask ask) {
    auto pending = std::make_shared<PendingRead>();
    pending->deadline_ = std::chrono::steady_clock::now() + readerWait_;
    try {
        if (ask == Ask::ReaderInfo) {
            pending->ticket_ = session_.Identify(
                &ReaderSession::RunHere,
                [done, file = readerFile_, reader = &session_.reader()](JobEnd<ReaderIdentity> end) {
                    if (!end.result) return Answer(done, RefusalOf(end.thrown));
                    Attempt attempt = ReaderInfoAttempt(*end.result, *reader, file);
                    PrintDiagnostics(attempt.remarks);
                    Answer(done, std::move(attempt));
                });
        } else {
            const FingerprintRead fingerprints =
                ask == Ask::CardWithFingerprints ? FingerprintRead::Read : FingerprintRead::Skipped;
            pending->ticket_ = session_.Read(CardreadReadOptions(fingerprints, photo_), &ReaderSession::RunHere,
                                             [done, simulated = session_.reader().Simulated()](JobEnd<ReadResult> end) {
                                                 if (!end.result) return Answer(done, RefusalOf(end.thrown));
                                                 Attempt attempt = AttemptOf(*end.result, simulated);
                                                 PrintDiagnostics(attempt.remarks);
                                                 Answer(done, std::move(attempt));
                                             });
        }
    } catch (const std::exception& error) {
        // The session's thread could not be started: this read fails, and the next one tries again.
        PrintDiagnostic(ReportedText(messages::ReaderThreadFailed(error.what())));
        Answer(done, ServiceRefusal::Failed);
    }
    return pending;
}

std::unique_ptr<CardService::Subscription> CardService::Subscribe(Deliver deliver) {
    std::unique_ptr<Subscription> subscription(new Subscription(watch_, std::move(deliver)));
    std::lock_guard lock(watch_->mutex);
    watch_->subscribers.insert(subscription.get());
    if (watch_->lying) subscription->deliver_(watch_->lying);
    if (!watch_->watcher && !watch_->closed) {
        watch_->watcher.emplace(watch_->options, session_.reader().Simulated());
        try {
            watch_->Schedule(watch_, {});
        } catch (...) {
            watch_->watcher.reset();
            watch_->subscribers.erase(subscription.get());
            throw;
        }
    }
    return subscription;
}

CardService::Subscription::~Subscription() {
    std::lock_guard lock(watch_->mutex);
    watch_->subscribers.erase(this);
    if (watch_->subscribers.empty() && watch_->next && watch_->next->Withdraw()) watch_->Ended();
}

}  // namespace cardreader::cli
