// The reader side of --serve: reads serialised on the one reader, and one
// shared watch loop for every /events subscriber.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "cli/Session.h"
#include "cli/Stop.h"

namespace cardreader::cli {

inline constexpr std::chrono::seconds ReaderWait{10};

class CardService {
public:
    CardService(Reader& reader, PhotoDecoder& decoder, const PhotoSettings& photo, StopFlag& stop,
                std::chrono::milliseconds readerWait = ReaderWait);
    ~CardService();
    CardService(const CardService&) = delete;
    CardService& operator=(const CardService&) = delete;

    // One attempt; nullopt when the reader stayed busy for the whole wait.
    // withJpeg adds the JPEG file, read while the reader is still ours, so
    // the bytes are this read's.
    std::optional<Attempt> Read(bool withJpeg);

    // Records of the shared watch loop, from subscribing on.
    class Subscription {
    public:
        ~Subscription();
        // The next record, or nullopt when the wait ended without one.
        std::optional<std::string> Next(std::chrono::milliseconds wait);

    private:
        friend class CardService;
        explicit Subscription(CardService& service) : service_(service) {}
        CardService& service_;
        std::deque<std::string> pending_;
    };
    std::unique_ptr<Subscription> Subscribe();

private:
    void WatchLoop();
    void Publish(const std::string& line);

    Session reads_;
    Session watch_;
    StopFlag& stop_;
    std::chrono::milliseconds readerWait_;
    std::timed_mutex reader_;

    std::mutex subscribersMutex_;
    std::condition_variable published_;
    std::set<Subscription*> subscribers_;
    bool watching_ = false;
    std::thread watcher_;
};

// Standard base64 with padding.
std::string Base64(std::string_view bytes);

}  // namespace cardreader::cli
