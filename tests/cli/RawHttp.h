// A bare HTTP/1.1 client on plain sockets, so that a test sees exactly the
// bytes the service sends and can send what no well-behaved client would.
// The JSON answers a GET gets are checked against the published schema.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/SchemaCheck.h"

namespace cardreader::test {

// A connected socket to the loopback address ("127.0.0.1" or "::1"), or -1.
inline int ConnectTo(const std::string& host, int port) {
    const bool v6 = host == "::1";
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_storage address{};
    socklen_t length = 0;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<std::uint16_t>(port));
        a->sin6_addr = in6addr_loopback;
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<std::uint16_t>(port));
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *a;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline void SendAll(int fd, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

// Whatever arrives within the wait; closed says the service ended the connection.
struct Received {
    std::string bytes;
    bool closed = false;
};

// Reads until the peer closes (or resets), or the wait ends.
inline Received ReadUntilClosed(int fd, std::chrono::milliseconds wait) {
    Received received;
    const auto end = std::chrono::steady_clock::now() + wait;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return received;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            received.closed = true;
            return received;
        }
        received.bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

// Whether the peer has ended the connection, without waiting.
inline bool PeerClosed(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

inline std::string Lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// One answer with a Content-Length body (or none), as the service writes them.
struct Answer {
    int status = -1;
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string raw;

    std::string header(const std::string& name) const {
        const auto found = headers.find(Lowered(name));
        return found == headers.end() ? std::string() : found->second;
    }
    bool has(const std::string& name) const { return headers.count(Lowered(name)) != 0; }
};

inline Answer ParseAnswer(std::string raw) {
    Answer answer;
    answer.raw = std::move(raw);
    const std::string& text = answer.raw;
    if (text.rfind("HTTP/1.1 ", 0) != 0 || text.size() < 12) return answer;
    answer.status = std::stoi(text.substr(9, 3));
    const std::size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos) return answer;
    for (std::size_t at = text.find("\r\n") + 2; at < end;) {
        const std::size_t next = text.find("\r\n", at);
        const std::string line = text.substr(at, next - at);
        at = next + 2;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        answer.headers.emplace(Lowered(line.substr(0, colon)), value);
    }
    answer.body = text.substr(end + 4);
    return answer;
}

// Sends the bytes as they are and reads until the service closes.
inline Answer Exchange(const std::string& host, int port, const std::string& request,
                       std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    const int fd = ConnectTo(host, port);
    if (fd < 0) return {};
    SendAll(fd, request);
    Answer answer = ParseAnswer(ReadUntilClosed(fd, wait).bytes);
    ::close(fd);
    return answer;
}

inline std::string HostOf(const std::string& host, int port) {
    return (host == "::1" ? "[::1]" : host) + ":" + std::to_string(port);
}

// What the body of an answer to the target is by docs/record.schema.json;
// empty for an answer the schema does not describe.
inline std::string AnswerDefinition(std::string target, int status) {
    if (target.rfind('/', 0) != 0) {
        const std::size_t authority = target.find("://");
        const std::size_t path = authority == std::string::npos ? std::string::npos : target.find('/', authority + 3);
        target = path == std::string::npos ? std::string("/") : target.substr(path);
    }
    const std::string path = target.substr(0, target.find('?'));
    if (status >= 400) return "error";
    if (status != 200) return {};
    if (path == "/card") return "record";
    if (path == "/reader") return "reader_info";
    if (path == "/health") return "health";
    return {};
}

// A GET with Host and Connection: close, and the header lines given ("Name: value").
inline Answer Get(const std::string& host, int port, const std::string& target,
                  const std::vector<std::string>& headers = {}) {
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + HostOf(host, port) + "\r\nConnection: close\r\n";
    for (const std::string& line : headers) request += line + "\r\n";
    // Started before the request, so that a test timing what follows the
    // answer never counts the checker's start.
    SchemaChecker::Start();
    Answer answer = Exchange(host, port, request + "\r\n");
    const std::string definition = AnswerDefinition(target, answer.status);
    if (!definition.empty()) ExpectSchemaValid(definition, answer.body);
    return answer;
}

}  // namespace cardreader::test
