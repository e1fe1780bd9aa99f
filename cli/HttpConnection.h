// One connection of the service: its heads, its answers in turn, and an
// event stream once asked for one. Its deadlines are plain times the
// listener's sweep looks at, so a request arms no timer.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>

#include "cli/HttpListener.h"
#include "cli/HttpPolicy.h"
#include "cli/Service.h"

namespace cardreader::cli {

class Connection : public std::enable_shared_from_this<Connection> {
public:
    using Clock = std::chrono::steady_clock;

    // refusal: why every request of this connection is answered 403 (a
    // client of another user); nothing for one to serve.
    Connection(Listener& listener, boost::asio::ip::tcp::socket socket, bool overflow,
               std::optional<std::string> refusal = std::nullopt);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void Start();
    // The service is stopping.
    void Stop();
    // Whatever deadline has passed by now.
    void Sweep(Clock::time_point now);
    // How it stands for the budget's eviction.
    EvictionCandidate Standing() const;
    void Close();

private:
    enum class Phase { Idle, Head, Reading, Answering, Streaming, Closing, Closed };

    void NextRequest();
    void BeginHead();
    void ContinueHead();
    void ReadMore();
    void Discard();
    void Received(boost::beast::error_code ec, std::size_t n);
    void HeadTimedOut();
    void Handle();
    void Preflight(bool privateNetwork);

    template <class Body>
    void Decorate(boost::beast::http::response<Body>& answer) const;
    boost::beast::http::response<boost::beast::http::string_body> JsonAnswer(int status, std::string body) const;
    boost::beast::http::response<boost::beast::http::string_body> BusyAnswer() const;
    void Refuse(int status, std::string_view error);
    // The same for a head refused before Beast read it whole.
    void RefuseUnparsed(int status, std::string_view error);
    void Send(boost::beast::http::response<boost::beast::http::string_body> answer, bool close);
    void Log(int status);

    void StartRead(bool withJpeg, CardService::Ask ask);
    void ReaderWaitOver();
    // The status and body made on the session's thread, and whether the connection closes after them.
    void ReadDone(int status, std::string body, bool close);

    void StartStream(bool withJpeg);
    void Deliver(const CardService::Event& event);
    void Queue(std::string bytes);
    void Flush();
    void EndStream();

    void Linger();
    // The client does not take what is sent: reset, so its bytes are let go of at once.
    void Abort();
    bool Overdue(Clock::time_point now);

    Listener& listener_;
    const HttpLimits& limits_;
    boost::asio::ip::tcp::socket socket_;
    std::optional<std::list<Connection*>::iterator> place_;
    const bool overflow_;
    const std::optional<std::string> refusal_;

    Phase phase_ = Phase::Idle;
    bool stopping_ = false;
    bool reading_ = false;  // a read of the socket is outstanding
    Clock::time_point since_;  // idle since, or the head's first byte
    std::string buffer_;       // received and not yet handled
    std::array<char, 4096> chunk_{};

    // The request being answered.
    HeadSyntax syntax_;
    RequestHead head_;  // Beast's reading of it
    std::string allowOrigin_;  // the request's Origin when it is one of the allowed pages
    bool keep_ = false;
    std::chrono::system_clock::time_point wall_;
    std::optional<boost::beast::http::response<boost::beast::http::string_body>> answer_;
    std::shared_ptr<CardService::PendingRead> pending_;

    // What has been handed to the socket, and what of it the client has not taken.
    bool writing_ = false;
    Clock::time_point writeSince_;
    std::uint64_t written_ = 0;
    std::uint64_t inFlight_ = 0;  // a stream write's bytes, while it is under way
    SendLedger ledger_;
    Clock::time_point lingerUntil_;

    // The event stream.
    bool withJpeg_ = false;
    bool ending_ = false;
    bool finished_ = false;  // the last chunk is queued
    std::unique_ptr<CardService::Subscription> subscription_;
    std::deque<std::string> outbox_;
    Clock::time_point lastQueued_;
};

}  // namespace cardreader::cli
