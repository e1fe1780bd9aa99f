// The HTTP service on cpp-httplib. The library parses, routes and writes;
// what it lacks for a service any web page can reach lives here: the whole
// head's size and time limit, no bodies, a bound on connections, Host and
// Origin checks, and a stop that lets requests in progress finish.
#include "cli/Http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>
#include <list>
#include <set>
#include <type_traits>
#include <utility>

#include <httplib.h>

#include "carddata/Error.h"
#include "cli/Messages.h"

namespace cardreader::cli {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds Slice{100};  // how often a waiting connection looks at the stop flag
constexpr const char* JsonType = "application/json; charset=utf-8";
constexpr const char* AllowedMethods = "GET, OPTIONS";

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string ErrorBody(std::string_view error, std::optional<ExitStatus> code = std::nullopt) {
    Json body{{"error", error}};
    if (code) body["code"] = ExitCode(*code);
    return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool WaitFor(int fd, short events, milliseconds timeout) {
    pollfd p{fd, events, 0};
    int ready;
    do ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    while (ready < 0 && errno == EINTR);
    return ready > 0;
}

bool PeerGone(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void Address(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int got = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                         : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    if (got != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        port = ntohs(v4->sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        port = ntohs(v6->sin6_port);
    }
    ip = text;
}

// A connection as httplib reads and writes it, with the bytes already read
// for the head handed out first.
class ConnectionStream : public httplib::Stream {
public:
    ConnectionStream(int fd, milliseconds timeout) : fd_(fd), timeout_(timeout) {}

    bool is_readable() const override { return !pending_.empty() || WaitFor(fd_, POLLIN, timeout_); }
    bool is_writable() const override { return WaitFor(fd_, POLLOUT, timeout_); }

    ssize_t read(char* ptr, size_t size) override {
        if (!pending_.empty()) {
            const std::size_t n = std::min(size, pending_.size());
            std::copy_n(pending_.data(), n, ptr);
            pending_.erase(0, n);
            return static_cast<ssize_t>(n);
        }
        if (!WaitFor(fd_, POLLIN, timeout_)) return -1;
        ssize_t got;
        do got = ::recv(fd_, ptr, size, 0);
        while (got < 0 && errno == EINTR);
        return got;
    }

    ssize_t write(const char* ptr, size_t size) override {
        std::size_t done = 0;
        while (done < size) {
            if (!WaitFor(fd_, POLLOUT, timeout_)) return -1;
            const ssize_t sent = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL);
            if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (sent <= 0) return -1;
            done += static_cast<std::size_t>(sent);
        }
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { Address(fd_, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { Address(fd_, false, ip, port); }
    socket_t socket() const override { return fd_; }

    // Bytes read but not yet handed to httplib.
    std::string& pending() { return pending_; }
    int fd() const { return fd_; }

private:
    int fd_;
    milliseconds timeout_;
    std::string pending_;
};

// What the service needs of a head before httplib sees it.
struct Head {
    std::string method;
    std::string path;
    std::string origin;
    bool body = false;
};

Head ParseHead(std::string_view head) {
    Head parsed;
    const std::size_t lineEnd = head.find('\n');
    const std::string_view line = head.substr(0, lineEnd);
    const std::size_t space = line.find(' ');
    parsed.method = std::string(line.substr(0, space));
    if (space != std::string_view::npos) {
        const std::string_view rest = line.substr(space + 1);
        parsed.path = std::string(rest.substr(0, std::min(rest.find(' '), rest.find('?'))));
    }
    for (std::size_t at = lineEnd; at != std::string_view::npos && at + 1 < head.size();) {
        const std::size_t next = head.find('\n', at + 1);
        std::string_view field = head.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1);
        at = next;
        if (!field.empty() && field.back() == '\r') field.remove_suffix(1);
        const std::size_t colon = field.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string name = Lower(std::string(field.substr(0, colon)));
        std::string_view value = field.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        if (name == "transfer-encoding" || (name == "content-length" && value != "0")) parsed.body = true;
        if (name == "origin") parsed.origin = std::string(value);
    }
    return parsed;
}

thread_local bool t_rejecting = false;

// The connection thread's request, for the log line.
struct RequestClock {
    std::chrono::system_clock::time_point wall;
    Clock::time_point start;
};
thread_local RequestClock t_request;
thread_local int t_socket = -1;

// A fixed set of connection threads; a connection beyond them is answered
// 503 on the accepting thread rather than left waiting with its socket open.
// httplib 0.11 (Debian 12) has enqueue return nothing, 0.18 (Debian 13)
// whether the job was taken; ours always takes it, one way or the other.
using EnqueueResult = decltype(std::declval<httplib::TaskQueue&>().enqueue(std::function<void()>{}));

class ConnectionPool : public httplib::TaskQueue {
public:
    explicit ConnectionPool(std::size_t size) : size_(size) {
        for (std::size_t i = 0; i < size; ++i) threads_.emplace_back([this] { Work(); });
    }

    EnqueueResult enqueue(std::function<void()> job) override {
        Take(std::move(job));
        // True where a result is asked for; a void expression where none is.
        return static_cast<EnqueueResult>(true);
    }

    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        for (auto& thread : threads_) thread.join();
    }

private:
    void Take(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            if (busy_ < size_) {
                ++busy_;
                jobs_.push_back(std::move(job));
                ready_.notify_one();
                return;
            }
        }
        t_rejecting = true;
        job();
        t_rejecting = false;
    }

    void Work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
            std::lock_guard lock(mutex_);
            --busy_;
        }
    }

    std::size_t size_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::list<std::function<void()>> jobs_;
    std::size_t busy_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace

std::string RequestLogLine(std::chrono::system_clock::time_point when, const std::string& method,
                           const std::string& path, const std::string& origin, int status, double milliseconds) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    char line[64];
    std::snprintf(line, sizeof line, ".%03dZ", static_cast<int>(millis));
    char took[32];
    std::snprintf(took, sizeof took, "%.1fms", milliseconds);
    // Quoted through JSON, so a header cannot forge a log line of its own.
    auto quoted = [](const std::string& text) {
        return text.empty() ? std::string("-") : Json(text).dump(-1, ' ', true, Json::error_handler_t::replace);
    };
    return std::string(stamp) + line + " " + quoted(method) + " " + quoted(path) + " origin=" + quoted(origin) +
           " " + std::to_string(status) + " " + took;
}

struct HttpService::Impl {
    class Server : public httplib::Server {
    public:
        explicit Server(Impl& impl) : impl_(impl) {}
        bool Process(httplib::Stream& stream, bool closeConnection, bool& connectionClosed,
                     const std::function<void(httplib::Request&)>& setup) {
            return ProcessOn(this, stream, closeConnection, connectionClosed, setup);
        }

    private:
        // httplib 0.18 (Debian 13) is handed the connection's addresses,
        // 0.11 (Debian 12) asks the stream for them itself.
        template <typename Self>
        static bool ProcessOn(Self* self, httplib::Stream& stream, bool closeConnection, bool& connectionClosed,
                              const std::function<void(httplib::Request&)>& setup) {
            if constexpr (requires { self->process_request(stream, closeConnection, connectionClosed, setup); }) {
                return self->process_request(stream, closeConnection, connectionClosed, setup);
            } else {
                std::string remoteIp;
                std::string localIp;
                int remotePort = 0;
                int localPort = 0;
                stream.get_remote_ip_and_port(remoteIp, remotePort);
                stream.get_local_ip_and_port(localIp, localPort);
                return self->process_request(stream, remoteIp, remotePort, localIp, localPort, closeConnection,
                                             connectionClosed, setup);
            }
        }

        bool process_and_close_socket(socket_t sock) override {
            impl_.ServeConnection(sock);
            return true;
        }
        Impl& impl_;
    };

    Impl(CardService& cards, ListenAddress listen, std::vector<std::string> origins, StopFlag& stop, HttpLimits limits)
        : cards(cards), listen(std::move(listen)), origins(origins.begin(), origins.end()), stop(stop),
          limits(limits), server(*this) {}

    CardService& cards;
    ListenAddress listen;
    std::set<std::string> origins;
    StopFlag& stop;
    HttpLimits limits;
    std::set<std::string> hosts;
    Server server;

    void Log(const std::string& method, const std::string& path, const std::string& origin, int status) {
        const double took = std::chrono::duration<double, std::milli>(Clock::now() - t_request.start).count();
        const std::string line = RequestLogLine(t_request.wall, method, path, origin, status, took) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    }

    // An answer of our own, before httplib parsed anything; the connection
    // closes after it.
    void Refuse(ConnectionStream& stream, int status, const char* reason, const Head& head,
                std::string_view error, const char* extra = "") {
        std::string allow;
        if (!head.origin.empty() && origins.count(head.origin))
            allow = "Access-Control-Allow-Origin: " + head.origin + "\r\n";
        const std::string body = ErrorBody(error);
        const std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + allow +
                                   extra + "Vary: Origin\r\nCache-Control: no-store\r\nContent-Type: " + JsonType +
                                   "\r\nContent-Length: " + std::to_string(body.size()) +
                                   "\r\nConnection: close\r\n\r\n" + body;
        stream.write(answer.data(), answer.size());
        Log(head.method, head.path, head.origin, status);
    }

    enum class HeadState { Complete, Closed, TooLarge, TooSlow };

    // Adds what the client sends within one slice to the stream's pending
    // bytes; false once the client has gone.
    static bool ReceiveSome(ConnectionStream& stream) {
        if (!WaitFor(stream.fd(), POLLIN, Slice)) return true;
        char buffer[4096];
        const ssize_t got = ::recv(stream.fd(), buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) return true;
        if (got <= 0) return false;
        stream.pending().append(buffer, static_cast<std::size_t>(got));
        return true;
    }

    // Waits for the next request's head, whole, within the limits.
    HeadState ReadHead(ConnectionStream& stream, std::size_t& headLength) {
        std::string& pending = stream.pending();
        auto complete = [&] {
            const std::size_t crlf = pending.find("\r\n\r\n");
            const std::size_t lf = pending.find("\n\n");
            const std::size_t end = std::min(crlf == std::string::npos ? crlf : crlf + 4,
                                             lf == std::string::npos ? lf : lf + 2);
            if (end != std::string::npos) headLength = end;
            return end != std::string::npos;
        };
        // Idle until the first byte: a keep-alive connection nobody uses.
        const auto idleEnd = Clock::now() + limits.idle;
        while (pending.empty()) {
            if (stop.Requested() || Clock::now() >= idleEnd) return HeadState::Closed;
            if (!ReceiveSome(stream)) return HeadState::Closed;
        }
        t_request = {std::chrono::system_clock::now(), Clock::now()};
        // From the first byte the whole head must come within the limit: a
        // client trickling a byte at a time would otherwise hold a
        // connection for ever without one read ever timing out.
        const auto headEnd = Clock::now() + limits.idle;
        while (!complete()) {
            if (pending.size() >= limits.headBytes) return HeadState::TooLarge;
            if (stop.Requested()) return HeadState::Closed;
            if (Clock::now() >= headEnd) return HeadState::TooSlow;
            if (!ReceiveSome(stream)) return HeadState::Closed;
        }
        return headLength > limits.headBytes ? HeadState::TooLarge : HeadState::Complete;
    }

    void ServeConnection(int fd) {
        ConnectionStream stream(fd, limits.idle);
        t_socket = fd;
        // httplib writes the head and the body apart; with Nagle's wait on
        // the second and the client's delayed ACK every answer would take 40 ms.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (t_rejecting) {
            t_request = {std::chrono::system_clock::now(), Clock::now()};
            // Said without waiting: the accepting thread must not block on a client.
            const std::string body = ErrorBody("too many connections");
            const std::string answer = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: " + std::string(JsonType) +
                                       "\r\nContent-Length: " + std::to_string(body.size()) +
                                       "\r\nConnection: close\r\n\r\n" + body;
            (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            Log("", "", "", 503);
            // Only a brief wait for the client's end: this is the accepting thread.
            Close(fd, milliseconds(20));
            return;
        }
        for (;;) {
            std::size_t headLength = 0;
            const HeadState state = ReadHead(stream, headLength);
            if (state == HeadState::Closed) break;
            const Head head = ParseHead(std::string_view(stream.pending()).substr(0, headLength));
            if (state == HeadState::TooLarge) {
                Refuse(stream, 431, "Request Header Fields Too Large", head, "request head too large");
                break;
            }
            if (state == HeadState::TooSlow) {
                Refuse(stream, 408, "Request Timeout", head, "request head not complete in time");
                break;
            }
            if (head.method != "GET" && head.method != "OPTIONS" && !head.method.empty() &&
                std::all_of(head.method.begin(), head.method.end(), [](unsigned char c) { return std::isupper(c); })) {
                Refuse(stream, 405, "Method Not Allowed", head, "method not allowed",
                       "Allow: GET, OPTIONS\r\n");
                break;
            }
            if (head.body) {
                // Never read: a body is not asked for anywhere, and unread it
                // would be taken for the next request.
                Refuse(stream, 413, "Payload Too Large", head, "a request body is not accepted");
                break;
            }
            bool connectionClosed = false;
            const bool more = server.Process(stream, stop.Requested(), connectionClosed, [](httplib::Request& request) {
                // Compressed, an event stream would sit in the compressor.
                request.headers.erase("Accept-Encoding");
            });
            if (!more || connectionClosed || stop.Requested()) break;
        }
        Close(fd);
    }

    // Closing with unread bytes would reset the connection and could take
    // the answer with it; the client gets a moment to see the end first.
    static void Close(int fd, milliseconds linger = milliseconds(500)) {
        ::shutdown(fd, SHUT_WR);
        const auto end = Clock::now() + linger;
        char buffer[4096];
        while (Clock::now() < end && WaitFor(fd, POLLIN, std::min(linger, milliseconds(50))))
            if (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) break;
        ::close(fd);
    }

    bool HostAllowed(const httplib::Request& request) const {
        if (request.get_header_value_count("Host") != 1) return false;
        return hosts.count(Lower(request.get_header_value("Host"))) != 0;
    }

    httplib::Server::HandlerResponse Screen(const httplib::Request& request, httplib::Response& response) {
        using R = httplib::Server::HandlerResponse;
        response.set_header("Vary", "Origin");
        response.set_header("Cache-Control", "no-store");
        if (!HostAllowed(request)) {
            // A page on another name resolved to us (DNS rebinding) still
            // names its own host here.
            response.status = 421;
            response.set_content(ErrorBody("this service answers only to its loopback address"), JsonType);
            return R::Handled;
        }
        const std::size_t origins_sent = request.get_header_value_count("Origin");
        if (origins_sent > 0) {
            const std::string origin = request.get_header_value("Origin");
            if (origins_sent > 1 || origins.count(origin) == 0) {
                response.status = 403;
                response.set_content(ErrorBody("this page is not allowed to read cards here"), JsonType);
                return R::Handled;
            }
            response.set_header("Access-Control-Allow-Origin", origin);
        }
        return R::Unhandled;
    }

    void Card(const httplib::Request& request, httplib::Response& response) {
        const bool withJpeg = request.get_param_value("photo") == "base64";
        const std::optional<Attempt> attempt = cards.Read(withJpeg);
        if (!attempt) {
            response.status = 503;
            response.set_content(ErrorBody(messages::ReaderBusy, ExitStatus::ReaderUnusable), JsonType);
            return;
        }
        if (attempt->record) {
            // A photo that could not be saved leaves photo null; the texts are the card's.
            if (!attempt->problem.empty()) std::cerr << "cardread: " << attempt->problem << std::endl;
            response.status = 200;
            response.set_content(attempt->record->dump(-1, ' ', false, Json::error_handler_t::replace), JsonType);
            return;
        }
        switch (attempt->status) {
            case ExitStatus::NoCard: response.status = 404; break;
            case ExitStatus::Timeout: response.status = 504; break;
            case ExitStatus::ReaderUnusable: response.status = 503; break;
            default: response.status = 422; break;
        }
        response.set_content(ErrorBody(attempt->problem, attempt->status), JsonType);
    }

    void Events(httplib::Response& response) {
        std::shared_ptr<CardService::Subscription> subscription = cards.Subscribe();
        const int fd = t_socket;
        auto lastWrite = std::make_shared<Clock::time_point>(Clock::time_point{});
        response.set_chunked_content_provider(
            "text/event-stream", [this, subscription, fd, lastWrite](std::size_t, httplib::DataSink& sink) {
                auto send = [&](const std::string& text) {
                    *lastWrite = Clock::now();
                    return sink.write(text.data(), text.size());
                };
                // At once, so the page (and a proxy) sees the stream open.
                if (*lastWrite == Clock::time_point{}) return send(": cardread events\n\n");
                for (;;) {
                    if (stop.Requested() || PeerGone(fd)) {
                        sink.done();
                        return true;
                    }
                    if (auto line = subscription->Next(milliseconds(250))) return send("event: card\ndata: " + *line + "\n\n");
                    if (Clock::now() - *lastWrite >= limits.keepAlive) return send(": keep-alive\n\n");
                }
            });
    }

    void Preflight(const httplib::Request& request, httplib::Response& response) {
        if (request.path != "/card" && request.path != "/events" && request.path != "/health") {
            response.status = 404;
            response.set_content(ErrorBody("not found"), JsonType);
            return;
        }
        response.status = 204;
        response.set_header("Access-Control-Allow-Methods", AllowedMethods);
        response.set_header("Access-Control-Allow-Headers", "Accept, Cache-Control, Last-Event-ID");
        response.set_header("Access-Control-Max-Age", "600");
        // What a browser asks before a public page may reach a private address.
        if (Lower(request.get_header_value("Access-Control-Request-Private-Network")) == "true")
            response.set_header("Access-Control-Allow-Private-Network", "true");
    }

    void Route() {
        server.new_task_queue = [this] { return new ConnectionPool(limits.connections); };
        server.set_pre_routing_handler(
            [this](const httplib::Request& request, httplib::Response& response) { return Screen(request, response); });
        server.Get("/card", [this](const httplib::Request& request, httplib::Response& response) { Card(request, response); });
        server.Get("/events", [this](const httplib::Request&, httplib::Response& response) { Events(response); });
        server.Get("/health", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(Json{{"status", "ok"}, {"version", CARDREADER_VERSION}}.dump(), JsonType);
        });
        server.Options(".*", [this](const httplib::Request& request, httplib::Response& response) { Preflight(request, response); });
        server.set_error_handler([](const httplib::Request&, httplib::Response& response) {
            if (!response.body.empty()) return;
            if (response.status == 404) response.set_content(ErrorBody("not found"), JsonType);
            else if (response.status == 400) response.set_content(ErrorBody("bad request"), JsonType);
        });
        server.set_logger([this](const httplib::Request& request, const httplib::Response& response) {
            Log(request.method, request.path, request.get_header_value("Origin"), response.status);
        });
        server.set_keep_alive_timeout(limits.idle.count() / 1000);
        server.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits.idle).count());
    }
};

HttpService::HttpService(CardService& cards, ListenAddress listen, std::vector<std::string> allowedOrigins,
                         StopFlag& stop, HttpLimits limits)
    : impl_(std::make_unique<Impl>(cards, std::move(listen), std::move(allowedOrigins), stop, limits)) {
    impl_->Route();
}

HttpService::~HttpService() = default;

int HttpService::Bind() {
    auto& listen = impl_->listen;
    int port = listen.port;
    if (port == 0) {
        port = impl_->server.bind_to_any_port(listen.host);
    } else if (!impl_->server.bind_to_port(listen.host, port)) {
        port = -1;
    }
    const std::string shown = listen.host == "::1" ? "[::1]" : listen.host;
    if (port <= 0) throw Error("cannot listen on " + shown + ":" + std::to_string(listen.port) + ": " + std::strerror(errno));
    const std::string suffix = ":" + std::to_string(port);
    impl_->hosts = {shown + suffix, "localhost" + suffix};
    if (port == 80) impl_->hosts.insert({shown, "localhost"});
    return port;
}

void HttpService::Run() {
    std::atomic<bool> listening{true};
    std::thread listener([this, &listening] {
        impl_->server.listen_after_bind();
        listening = false;
        impl_->stop.Request();
    });
    while (!impl_->stop.WaitFor(std::chrono::seconds(1))) {
    }
    // stop() does nothing until the listening loop has begun; say it until heard.
    while (listening) {
        impl_->server.stop();
        std::this_thread::sleep_for(milliseconds(20));
    }
    listener.join();
}

}  // namespace cardreader::cli
