// Serialised reads and the shared watch loop.
#include "cli/Service.h"

#include <fstream>
#include <iterator>

#include "cli/Watch.h"

namespace cardreader::cli {

namespace {

// The decoder writes small pictures; a file far beyond that is not this read's.
constexpr std::uintmax_t JpegLimit = 16 * 1024 * 1024;

std::optional<std::string> ReadJpeg(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes;
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (bytes.size() > JpegLimit) return std::nullopt;
    }
    return bytes;
}

}  // namespace

std::string Base64(std::string_view bytes) {
    static constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0}) out += Alphabet[(v >> shift) & 63];
    }
    if (i < bytes.size()) {
        const bool two = i + 1 < bytes.size();
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                           (two ? static_cast<unsigned char>(bytes[i + 1]) << 8 : 0u);
        out += Alphabet[(v >> 18) & 63];
        out += Alphabet[(v >> 12) & 63];
        out += two ? Alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

CardService::CardService(Reader& reader, PhotoDecoder& decoder, const PhotoSettings& photo, StopFlag& stop,
                         std::chrono::milliseconds readerWait)
    : reads_(reader, decoder, photo, [&stop](std::chrono::milliseconds pause) { stop.WaitFor(pause); }),
      // The watch loop waits between polls with the reader released, so a
      // /card request never waits out its pause.
      watch_(reader, decoder, photo, [](std::chrono::milliseconds) {}),
      stop_(stop),
      readerWait_(readerWait) {}

CardService::~CardService() {
    std::thread watcher;
    {
        std::lock_guard lock(subscribersMutex_);
        watcher.swap(watcher_);
    }
    if (watcher.joinable()) watcher.join();
}

std::optional<Attempt> CardService::Read(bool withJpeg) {
    std::unique_lock lock(reader_, std::defer_lock);
    if (!lock.try_lock_for(readerWait_)) return std::nullopt;
    Attempt attempt = reads_.Read();
    if (withJpeg && attempt.record && !(*attempt.record)["photo"].is_null()) {
        const auto jpeg = ReadJpeg((*attempt.record)["photo"]["jpg"].get<std::string>());
        if (jpeg) (*attempt.record)["photo"]["jpeg_base64"] = Base64(*jpeg);
    }
    return attempt;
}

std::unique_ptr<CardService::Subscription> CardService::Subscribe() {
    std::unique_ptr<Subscription> subscription(new Subscription(*this));
    std::lock_guard lock(subscribersMutex_);
    subscribers_.insert(subscription.get());
    if (!watching_) {
        // A loop that ended with its last subscriber is joined before the next starts.
        if (watcher_.joinable()) watcher_.join();
        watching_ = true;
        watcher_ = std::thread(&CardService::WatchLoop, this);
    }
    return subscription;
}

CardService::Subscription::~Subscription() {
    std::lock_guard lock(service_.subscribersMutex_);
    service_.subscribers_.erase(this);
}

std::optional<std::string> CardService::Subscription::Next(std::chrono::milliseconds wait) {
    std::unique_lock lock(service_.subscribersMutex_);
    service_.published_.wait_for(lock, wait, [this] { return !pending_.empty(); });
    if (pending_.empty()) return std::nullopt;
    std::string line = std::move(pending_.front());
    pending_.pop_front();
    return line;
}

void CardService::Publish(const std::string& line) {
    {
        std::lock_guard lock(subscribersMutex_);
        for (Subscription* subscriber : subscribers_) subscriber->pending_.push_back(line);
    }
    published_.notify_all();
}

void CardService::WatchLoop() {
    Watcher watcher(watch_);
    while (!stop_.Requested()) {
        {
            std::lock_guard lock(subscribersMutex_);
            if (subscribers_.empty()) {
                watching_ = false;
                return;
            }
        }
        WatchStep step;
        {
            std::lock_guard lock(reader_);
            step = watcher.Poll();
        }
        if (step.record) Publish(step.record->dump(-1, ' ', false, Json::error_handler_t::replace));
        if (!step.problem.empty()) std::fprintf(stderr, "cardread: %s\n", step.problem.c_str());
        stop_.WaitFor(PollInterval);
    }
    std::lock_guard lock(subscribersMutex_);
    watching_ = false;
}

}  // namespace cardreader::cli
