// The reader side of --serve: reads handed to the reader's session in turn,
// and one shared watch whose events every /events subscriber receives.
// Nothing here blocks its caller on the reader.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "cli/CardReading.h"
#include "cli/Stop.h"
#include "reading/ReaderSession.h"

namespace cardreader::cli {

inline constexpr std::chrono::seconds ReaderWait{10};

// What the service answers a read with when the read has none of its own;
// the edge says each in HTTP.
enum class ServiceRefusal {
    Busy,      // the reader stayed another's for the whole wait
    Stopping,  // the service stopped before the read began
    Failed,    // the read failed inside cardread (a throw); the service goes on
};

// A read's attempt, or why there is none.
using ServiceAnswer = std::variant<Attempt, ServiceRefusal>;

class CardService {
public:
    // session: the reader's; photo: whether reads make the photo.
    // readerFile: the reader library's file as bound, for GET /reader.
    CardService(ReaderSession& session, const PhotoSettings& photo, StopFlag& stop,
                std::chrono::milliseconds readerWait = ReaderWait, std::string readerFile = "libsdtapi.so");
    ~CardService();
    CardService(const CardService&) = delete;
    CardService& operator=(const CardService&) = delete;

    // Called once with the answer, on the session's thread (on the caller's,
    // at once, when the session's thread cannot be started), unless the read
    // is withdrawn first.
    using ReadDone = std::function<void(ServiceAnswer)>;
    // What a job for the reader is for.
    enum class Ask { Card, CardWithFingerprints, ReaderInfo };

    class PendingRead {
    public:
        // True when the read had not begun and now never will; done is then
        // dropped uncalled. A read that found the reader free began at once.
        bool Withdraw() { return ticket_ && ticket_->Withdraw(); }
        // When the read gives up waiting for the reader.
        std::chrono::steady_clock::time_point Deadline() const { return deadline_; }

    private:
        friend class CardService;
        std::shared_ptr<ReaderSession::Ticket> ticket_;
        std::chrono::steady_clock::time_point deadline_;
    };

    // One attempt, after those asked for before it. ReaderInfo's attempt has
    // the --reader-info object as its record.
    std::shared_ptr<PendingRead> Read(ReadDone done, Ask ask = Ask::Card);

    // What the watch tells its subscribers: a card placed, with its record,
    // or the field found empty after one.
    struct Event {
        enum class Kind { Card, Removed };
        Kind kind = Kind::Card;
        std::uint64_t id = 0;  // one more for every event the service sends
        std::string data;      // the record's JSON, "{}" for Removed
        std::string dataWithJpeg;  // the same with photo.jpeg_base64, when the photo was saved
    };
    using Deliver = std::function<void(const std::shared_ptr<const Event>&)>;

    struct Watch;
    class Subscription {
    public:
        ~Subscription();
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;

    private:
        friend class CardService;
        friend struct Watch;
        Subscription(std::shared_ptr<Watch> watch, Deliver deliver)
            : watch_(std::move(watch)), deliver_(std::move(deliver)) {}
        std::shared_ptr<Watch> watch_;
        Deliver deliver_;
    };

    // deliver is called on the session's thread for each event from now on
    // (and at once, on the caller's, with the card lying on the reader if
    // there is one), never after the subscription is gone. It must not
    // block. The first subscriber starts the watch's ticks: every
    // PollInterval while any subscriber is left; one whose ticks cannot be
    // started throws, and the next subscriber tries again.
    std::unique_ptr<Subscription> Subscribe(Deliver deliver);

private:
    ReaderSession& session_;
    PhotoSettings photo_;
    std::chrono::milliseconds readerWait_;
    std::string readerFile_;
    std::shared_ptr<Watch> watch_;
};

// The record as JSON text; with the JPEG under photo.jpeg_base64 when asked
// and the photo was saved.
std::string RecordText(const Json& record, const std::vector<std::uint8_t>& jpeg, bool withJpeg);

}  // namespace cardreader::cli
