// Reads in turn on the reader thread, and the shared watch loop.
#include "cli/Service.h"

#include "cli/Diagnostics.h"
#include "cli/Messages.h"
#include "cli/Program.h"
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

Attempt Failed(std::string_view what) {
    PrintDiagnostic(ReportedText(messages::ReaderThreadFailed(what)));
    Attempt attempt;
    attempt.status = ExitStatus::ReaderUnusable;
    attempt.problem = std::string(messages::ReadFailedInside);
    return attempt;
}

}  // namespace

bool CardService::PendingRead::Withdraw() {
    std::lock_guard lock(mutex_);
    if (state_ != State::Queued) return false;
    state_ = State::Withdrawn;
    done_ = nullptr;
    return true;
}

CardService::CardService(Reader& reader, PhotoDecoder& decoder, const PhotoSettings& photo, StopFlag& stop,
                         std::chrono::milliseconds readerWait, std::string readerFile)
    : reads_(reader, decoder, photo, [&stop](std::chrono::milliseconds pause) { stop.WaitFor(pause); }),
      // The watch loop waits between polls with the reader released, so a
      // /card request never waits out its pause.
      watch_(reader, decoder, photo, [](std::chrono::milliseconds) {}),
      stop_(stop),
      readerWait_(readerWait),
      readerFile_(std::move(readerFile)) {
    readerThread_ = std::thread(&CardService::ReadLoop, this);
}

CardService::~CardService() {
    {
        std::lock_guard lock(jobsMutex_);
        quitting_ = true;
    }
    jobsChanged_.notify_all();
    readerThread_.join();
    std::thread watcher;
    {
        std::lock_guard lock(subscribersMutex_);
        watcher.swap(watcher_);
    }
    if (watcher.joinable()) watcher.join();
}

std::shared_ptr<CardService::PendingRead> CardService::Read(ReadDone done, Ask ask) {
    auto pending = std::make_shared<PendingRead>();
    pending->done_ = std::move(done);
    pending->ask_ = ask;
    pending->deadline_ = std::chrono::steady_clock::now() + readerWait_;
    {
        std::lock_guard lock(jobsMutex_);
        // With the reader thread free, the read is under way from here on: a
        // stop that comes now lets it answer.
        if (!reading_ && jobs_.empty()) pending->state_ = PendingRead::State::Begun;
        jobs_.push_back(pending);
    }
    jobsChanged_.notify_one();
    return pending;
}

void CardService::ReadLoop() {
    std::unique_lock jobs(jobsMutex_);
    for (;;) {
        jobsChanged_.wait(jobs, [this] { return quitting_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        const std::shared_ptr<PendingRead> pending = std::move(jobs_.front());
        jobs_.pop_front();
        reading_ = true;
        jobs.unlock();

        {
            // Let go of before the lock: it holds the asker's connection.
            ReadDone done;
            bool begunWhenAsked = false;
            {
                std::lock_guard lock(pending->mutex_);
                if (pending->state_ != PendingRead::State::Withdrawn) {
                    begunWhenAsked = pending->state_ == PendingRead::State::Begun;
                    pending->state_ = PendingRead::State::Begun;
                    done = std::move(pending->done_);
                }
            }
            if (done) {
                std::optional<Attempt> result;
                // A throw here would end the program; the asker gets 503 and the reads go on.
                try {
                    std::unique_lock reader(reader_, std::defer_lock);
                    if ((begunWhenAsked || !stop_.Requested()) && reader.try_lock_until(pending->deadline_))
                        result = pending->ask_ == Ask::ReaderInfo ? reads_.ReaderInfo(readerFile_)
                                 : reads_.Read(pending->ask_ == Ask::CardWithFingerprints ? FingerprintRead::Read
                                                                                          : FingerprintRead::Skipped);
                } catch (const std::exception& error) {
                    result = Failed(error.what());
                } catch (...) {
                    result = Failed("unknown exception");
                }
                try {
                    done(std::move(result));
                } catch (const std::exception& error) {
                    PrintDiagnostic(ReportedText(messages::ReaderThreadFailed(error.what())));
                }
            }
        }
        jobs.lock();
        reading_ = false;
    }
}

std::unique_ptr<CardService::Subscription> CardService::Subscribe(Deliver deliver) {
    std::unique_ptr<Subscription> subscription(new Subscription(*this, std::move(deliver)));
    std::lock_guard lock(subscribersMutex_);
    subscribers_.insert(subscription.get());
    if (lying_) subscription->deliver_(lying_);
    if (!watching_) {
        // A loop that ended with its last subscriber is joined before the next starts.
        if (watcher_.joinable()) watcher_.join();
        // Set once the thread exists: a thread that could not start throws to
        // the subscriber, and the next subscriber tries again.
        watcher_ = std::thread(&CardService::WatchLoop, this);
        watching_ = true;
    }
    return subscription;
}

CardService::Subscription::~Subscription() {
    std::lock_guard lock(service_.subscribersMutex_);
    service_.subscribers_.erase(this);
}

void CardService::Publish(Event::Kind kind, std::string data, std::string dataWithJpeg) {
    std::lock_guard lock(subscribersMutex_);
    // Only a card that was told of can be told lifted.
    if (kind == Event::Kind::Removed && !lying_) return;
    auto event = std::make_shared<Event>();
    event->kind = kind;
    event->id = ++lastId_;
    event->data = std::move(data);
    event->dataWithJpeg = std::move(dataWithJpeg);
    if (kind == Event::Kind::Card) lying_ = event;
    else lying_.reset();
    for (Subscription* subscriber : subscribers_) subscriber->deliver_(event);
}

void CardService::WatchLoop() {
    bool lastGone = false;
    WatchShare share;
    share.reader = &reader_;
    share.waitEveryStep = true;
    share.keepGoing = [&] {
        std::lock_guard lock(subscribersMutex_);
        if (!subscribers_.empty()) return true;
        // Nobody watches the field from here on, so what lies there is not known.
        watching_ = false;
        lying_.reset();
        lastGone = true;
        return false;
    };
    RunWatch(watch_, stop_, [this](const WatchStep& step) {
        if (step.record)
            Publish(Event::Kind::Card, RecordText(*step.record, step.jpeg, false), RecordText(*step.record, step.jpeg, true));
        else if (step.removed)
            Publish(Event::Kind::Removed, "{}", "{}");
        PrintDiagnostic(step.note, Priority::Refusal);
        PrintDiagnostic(step.problem);
        return true;
    }, share);
    // Once the last subscriber has gone, the next one may be joining this thread already.
    if (lastGone) return;
    std::lock_guard lock(subscribersMutex_);
    watching_ = false;
    lying_.reset();
}

}  // namespace cardreader::cli
