// The reader side of --serve: reads taken in turn on a thread of their own,
// and one shared watch loop whose events every /events subscriber receives.
// Nothing here blocks its caller on the reader.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "cli/CardReading.h"
#include "cli/Stop.h"

namespace cardreader::cli {

inline constexpr std::chrono::seconds ReaderWait{10};

class CardService {
public:
    // readerFile: the reader library's file as bound, for GET /reader.
    CardService(Reader& reader, PhotoDecoder& decoder, const PhotoSettings& photo, StopFlag& stop,
                std::chrono::milliseconds readerWait = ReaderWait, std::string readerFile = "libsdtapi.so");
    ~CardService();
    CardService(const CardService&) = delete;
    CardService& operator=(const CardService&) = delete;

    // The attempt, or nullopt when the reader stayed busy for the whole wait
    // or the service stopped before the read began. Runs on the reader thread.
    using ReadDone = std::function<void(std::optional<Attempt>)>;
    // What a job on the reader thread is for.
    enum class Ask { Card, CardWithFingerprints, ReaderInfo };

    class PendingRead {
    public:
        // True when the read had not begun and now never will; done is then
        // dropped uncalled. A read that found the reader free began at once.
        bool Withdraw();
        // When the read gives up waiting for the reader.
        std::chrono::steady_clock::time_point Deadline() const { return deadline_; }

    private:
        friend class CardService;
        enum class State { Queued, Begun, Withdrawn };
        std::mutex mutex_;
        State state_ = State::Queued;
        ReadDone done_;
        Ask ask_ = Ask::Card;
        std::chrono::steady_clock::time_point deadline_;
    };

    // One attempt, after those asked for before it. done is called once,
    // on the reader thread, unless the read is withdrawn first. ReaderInfo's
    // attempt has the --reader-info object as its record.
    std::shared_ptr<PendingRead> Read(ReadDone done, Ask ask = Ask::Card);

    // What the watch loop tells its subscribers: a card placed, with its
    // record, or the field found empty after one.
    struct Event {
        enum class Kind { Card, Removed };
        Kind kind = Kind::Card;
        std::uint64_t id = 0;  // one more for every event the service sends
        std::string data;      // the record's JSON, "{}" for Removed
        std::string dataWithJpeg;  // the same with photo.jpeg_base64, when the photo was saved
    };
    using Deliver = std::function<void(const std::shared_ptr<const Event>&)>;

    class Subscription {
    public:
        ~Subscription();
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;

    private:
        friend class CardService;
        Subscription(CardService& service, Deliver deliver) : service_(service), deliver_(std::move(deliver)) {}
        CardService& service_;
        Deliver deliver_;
    };

    // deliver is called on the watch thread for each event from now on (and
    // at once, on the caller's, with the card lying on the reader if there
    // is one), never after the subscription is gone. It must not block.
    std::unique_ptr<Subscription> Subscribe(Deliver deliver);

private:
    void ReadLoop();
    void WatchLoop();
    void Publish(Event::Kind kind, std::string data, std::string dataWithJpeg);

    CardReading reads_;
    CardReading watch_;
    StopFlag& stop_;
    std::chrono::milliseconds readerWait_;
    std::string readerFile_;
    // Held by whoever is calling into the reader: a read or the watch loop.
    std::timed_mutex reader_;

    std::mutex jobsMutex_;
    std::condition_variable jobsChanged_;
    std::deque<std::shared_ptr<PendingRead>> jobs_;
    bool reading_ = false;  // the reader thread is on a read
    bool quitting_ = false;
    std::thread readerThread_;

    std::mutex subscribersMutex_;
    std::set<Subscription*> subscribers_;
    std::shared_ptr<const Event> lying_;  // the last card event, until its card is lifted
    std::uint64_t lastId_ = 0;
    bool watching_ = false;
    std::thread watcher_;
};

// The record as JSON text; with the JPEG under photo.jpeg_base64 when asked
// and the photo was saved.
std::string RecordText(const Json& record, const std::vector<std::uint8_t>& jpeg, bool withJpeg);

}  // namespace cardreader::cli
