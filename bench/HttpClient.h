// A small blocking HTTP/1.1 client over loopback TCP for the service
// benchmark: one request at a time per connection, every wait bounded by a
// deadline, and Server-Sent Events read as they arrive.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace cardreader::bench {

using Clock = std::chrono::steady_clock;

// Transfer-Encoding: chunked, taken apart as bytes arrive.
class ChunkedDecoder {
public:
    // Consumes what it can of input; appends the data to out. Returns false
    // once the framing is broken.
    bool Feed(std::string& input, std::string& out) {
        while (!done_ && !bad_) {
            if (remaining_ > 0) {
                const std::size_t take = std::min(remaining_, input.size());
                if (take == 0) break;
                out.append(input, 0, take);
                input.erase(0, take);
                remaining_ -= take;
                if (remaining_ == 0) needCrlf_ = true;
                continue;
            }
            const std::size_t end = input.find("\r\n");
            if (end == std::string::npos) {
                bad_ = input.size() > 1024;
                break;
            }
            const std::string line = input.substr(0, end);
            input.erase(0, end + 2);
            if (needCrlf_) {
                needCrlf_ = false;
                bad_ = !line.empty();
                continue;
            }
            if (trailer_) {
                done_ = line.empty();
                continue;
            }
            // The size in hex, then perhaps extensions after ';'.
            std::size_t size = 0;
            std::size_t digits = 0;
            for (const char c : line) {
                const int digit = HexDigit(c);
                if (digit < 0) break;
                size = size * 16 + static_cast<std::size_t>(digit);
                if (++digits > 8) break;
            }
            if (digits == 0 || digits > 8) {
                bad_ = true;
                break;
            }
            if (size == 0)
                trailer_ = true;
            else
                remaining_ = size;
        }
        return !bad_;
    }
    bool done() const { return done_; }

private:
    static int HexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    std::size_t remaining_ = 0;
    bool needCrlf_ = false;
    bool trailer_ = false;
    bool done_ = false;
    bool bad_ = false;
};

struct Response {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string error;  // empty when the whole answer arrived in good form

    bool ok() const { return error.empty(); }
    std::string Header(const std::string& name) const {
        const auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
};

class Connection {
public:
    explicit Connection(int port) : port_(port) {}
    ~Connection() { Close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection(Connection&& other) noexcept
        : port_(other.port_), fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}

    // Connects unless connected; false if the service refused.
    bool Connect() {
        if (fd_ >= 0) return true;
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            Close();
            return false;
        }
        const int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return true;
    }

    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        pending_.clear();
    }

    int fd() const { return fd_; }

    // Whether the service still holds the connection open: nothing to read,
    // or data, but no end of stream.
    bool StillOpen() {
        if (fd_ < 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) == 0) return true;
        char byte;
        return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }

    bool Send(const std::string& path, Clock::time_point deadline) {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
        std::size_t sent = 0;
        while (sent < request.size()) {
            if (!Wait(POLLOUT, deadline)) return false;
            const ssize_t wrote = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (wrote <= 0) return false;
            sent += static_cast<std::size_t>(wrote);
        }
        return true;
    }

    // Reads the head of one answer.
    Response ReceiveHead(Clock::time_point deadline) {
        Response response;
        std::size_t end;
        while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
            if (pending_.size() > 64 * 1024) return Fail(response, "a head over 64 KiB");
            if (!ReadMore(deadline)) return Fail(response, pending_.empty() ? "no answer" : "the head was cut off");
        }
        const std::string head = pending_.substr(0, end);
        pending_.erase(0, end + 4);
        const std::size_t lineEnd = head.find("\r\n");
        const std::string statusLine = head.substr(0, lineEnd);
        if (statusLine.rfind("HTTP/1.1 ", 0) != 0 || statusLine.size() < 12) return Fail(response, "bad status line");
        response.status = std::atoi(statusLine.c_str() + 9);
        for (std::size_t at = lineEnd; at != std::string::npos && at < head.size();) {
            const std::size_t next = head.find("\r\n", at + 2);
            const std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
            at = next;
            const std::size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            response.headers[name] = value;
        }
        return response;
    }

    // One whole answer: its head, and its body as its framing says.
    Response Receive(Clock::time_point deadline) {
        Response response = ReceiveHead(deadline);
        if (!response.ok()) return response;
        if (response.Header("transfer-encoding").find("chunked") != std::string::npos) {
            ChunkedDecoder chunks;
            while (true) {
                if (!chunks.Feed(pending_, response.body)) return Fail(response, "broken chunks");
                if (chunks.done()) break;
                if (!ReadMore(deadline)) return Fail(response, "the body was cut off");
            }
        } else if (const std::string length = response.Header("content-length"); !length.empty()) {
            const std::size_t size = std::stoul(length);
            while (pending_.size() < size)
                if (!ReadMore(deadline)) return Fail(response, "the body was cut off");
            response.body = pending_.substr(0, size);
            pending_.erase(0, size);
        } else {
            // Delimited by the end of the connection.
            while (ReadMore(deadline)) {
            }
            response.body = std::move(pending_);
            Close();
            return response;
        }
        if (response.Header("connection").find("close") != std::string::npos) Close();
        return response;
    }

    // A request on this connection, on a fresh one if the service had closed
    // this one between two requests (as keep-alive allows it to).
    Response Get(const std::string& path, Clock::time_point deadline) {
        const bool reused = fd_ >= 0;
        if (!Connect()) return Refused();
        if (Send(path, deadline)) {
            Response response = Receive(deadline);
            if (response.ok() || !reused || response.error != "no answer") return response;
        }
        Close();
        if (!reused || !Connect()) return Refused();
        if (!Send(path, deadline)) return Refused();
        return Receive(deadline);
    }

    // Appends what has arrived (or arrives until the deadline); false once
    // the connection ended, failed or the deadline passed with nothing.
    bool ReadMore(Clock::time_point deadline) {
        if (!Wait(POLLIN, deadline)) return false;
        char buffer[65536];
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        if (got <= 0) return false;
        pending_.append(buffer, static_cast<std::size_t>(got));
        return true;
    }

    std::string& pending() { return pending_; }

private:
    static Response Refused() {
        Response response;
        response.error = "connection refused or reset";
        return response;
    }
    static Response Fail(Response& response, const std::string& why) {
        response.error = why;
        return response;
    }

    bool Wait(short events, Clock::time_point deadline) {
        while (fd_ >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left < 0) return false;
            pollfd p{fd_, events, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
            if (ready > 0) return true;
            if (ready < 0 && errno != EINTR) return false;
        }
        return false;
    }

    int port_;
    int fd_ = -1;
    std::string pending_;
};

// One /events subscription: its answer's head, then events as they come.
class EventStream {
public:
    explicit EventStream(int port) : connection_(port) {}

    // Subscribes; false if the answer is not an event stream.
    bool Open(Clock::time_point deadline) {
        if (!connection_.Connect() || !connection_.Send("/events", deadline)) return Fail("no connection");
        const Response head = connection_.ReceiveHead(deadline);
        if (!head.ok()) return Fail(head.error);
        if (head.status != 200) return Fail("status " + std::to_string(head.status));
        if (head.Header("content-type").rfind("text/event-stream", 0) != 0) return Fail("not an event stream");
        chunked_ = head.Header("transfer-encoding").find("chunked") != std::string::npos;
        open_ = true;
        Take();
        return true;
    }

    int fd() const { return open_ ? connection_.fd() : -1; }

    // Reads what is there without waiting; each whole event's data goes to
    // the check, which says whether it was right.
    void Poll(const std::function<bool(const std::string& event, const std::string& data)>& check) {
        if (!open_) return;
        if (!connection_.ReadMore(Clock::now())) {
            // Readable but nothing came: the service ended the stream.
            open_ = false;
            error_ = "closed by the service";
            return;
        }
        Take();
        // Lines may end in CR LF; no event's JSON holds a bare CR.
        text_.erase(std::remove(text_.begin(), text_.end(), '\r'), text_.end());
        std::size_t end;
        while ((end = text_.find("\n\n")) != std::string::npos) {
            const std::string block = text_.substr(0, end);
            text_.erase(0, end + 2);
            std::string event = "message", data;
            bool any = false;
            for (std::size_t at = 0; at <= block.size();) {
                const std::size_t next = std::min(block.find('\n', at), block.size());
                const std::string line = block.substr(at, next - at);
                at = next + 1;
                if (line.empty() || line[0] == ':') continue;
                const std::size_t colon = line.find(':');
                const std::string field = line.substr(0, colon);
                std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
                if (!value.empty() && value[0] == ' ') value.erase(0, 1);
                if (field == "event") event = value;
                if (field == "data") {
                    data += (any ? "\n" : "") + value;
                    any = true;
                }
            }
            if (!any) continue;
            ++events_;
            if (!check(event, data)) ++wrong_;
        }
    }

    bool open() { return open_ && connection_.StillOpen(); }
    int events() const { return events_; }
    int wrong() const { return wrong_; }
    const std::string& error() const { return error_; }

private:
    bool Fail(const std::string& why) {
        error_ = why;
        return false;
    }
    void Take() {
        if (!chunked_) {
            text_ += connection_.pending();
            connection_.pending().clear();
        } else if (!chunks_.Feed(connection_.pending(), text_)) {
            open_ = false;
            error_ = "broken chunks";
            ++wrong_;
        }
    }

    Connection connection_;
    ChunkedDecoder chunks_;
    bool chunked_ = false;
    bool open_ = false;
    std::string text_;
    std::string error_;
    int events_ = 0;
    int wrong_ = 0;
};

}  // namespace cardreader::bench
