// --serve's HTTP side: loopback only, pages named by origin, and the limits
// that keep one misbehaving client from taking the service away from the rest.
#pragma once

#include <chrono>
#include <functional>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/Options.h"
#include "cli/Service.h"
#include "cli/Stop.h"

namespace cardreader::cli {

struct HttpLimits {
    std::size_t headBytes = 8 * 1024;  // request line and headers
    std::size_t connections = 512;     // served at once, idle or streaming
    std::size_t overflow = 64;         // beyond those, answered 503; beyond these, closed unanswered
    std::chrono::milliseconds idle{5000};        // a kept-alive connection without a request
    std::chrono::milliseconds head{5000};        // a whole request head, from its first byte
    std::chrono::milliseconds write{15000};      // one answer or event to a client that does not read
    std::chrono::milliseconds keepAlive{15000};  // the comment line on an idle /events stream
    // When set, Run returns after this long with no connection open (and so
    // no stream): a service started on demand does not hold the reader.
    std::optional<std::chrono::milliseconds> idleExit;
};

// Fewer connections than this is no service: the start fails instead.
inline constexpr std::size_t MinConnections = 16;

// The open-file limit that leaves room for connections.
std::size_t OpenFilesNeeded(std::size_t connections);

// Raises the soft open-file limit as far as connections and overflow need
// (the hard limit at most), and lowers both where even that is not enough.
HttpLimits FitOpenFileLimit(HttpLimits limits, std::size_t& openFiles);

class Listener;

// The whole list of pages a service answers, read anew from its files;
// throws ServeConfigError when one cannot be used.
using PagesSource = std::function<std::vector<std::string>()>;

class HttpService {
public:
    // allowFingerprint: --allow-fingerprint, allowed pages may ask for them.
    HttpService(CardService& cards, ListenAddress listen, std::vector<std::string> allowedOrigins, StopFlag& stop,
                HttpLimits limits = {}, bool allowFingerprint = false);
    ~HttpService();
    HttpService(const HttpService&) = delete;
    HttpService& operator=(const HttpService&) = delete;

    // Binds the address; the port actually bound (the one asked for, or a
    // free one for 0). Throws Error when the address cannot be bound.
    int Bind();

    // Serves on a socket already listening (handed over by whoever started
    // the service) instead of binding; the port it listens on. The socket is
    // the service's from here on; on failure (not an internet socket) it
    // throws Error and the socket stays the caller's.
    int Adopt(int fd);

    // Serves on the calling thread (the service's one I/O thread) until stop
    // is requested, or the idle exit, then lets the reads in progress answer
    // and returns once every connection is closed.
    void Run();
    // See Listener: where the pages are read again, the fault at the start;
    // Reload from any thread.
    void SetPagesSource(PagesSource source, std::optional<std::string> fault);
    void Reload();

private:
    std::unique_ptr<Listener> listener_;
    ListenAddress listen_;
};

// One line per request on stderr: time, method, path, origin, status,
// milliseconds; no time when none is given (the journal keeps its own).
std::string RequestLogLine(std::optional<std::chrono::system_clock::time_point> when, const std::string& method,
                           const std::string& path, const std::string& origin, int status, double milliseconds);

}  // namespace cardreader::cli
