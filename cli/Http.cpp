// The HTTP service on Boost.Beast over Asio, cut as Beast's own servers
// are: the listener (HttpListener), a connection (HttpConnection), the
// event stream's bytes (EventStream) and the rules that need no socket
// (HttpPolicy). Here: the service's face, its open files and its log line.
#include "cli/Http.h"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cli/HttpListener.h"
#include "cli/Program.h"

namespace cardreader::cli {

namespace {

// Device libraries, photo files and the standard streams need some of the open files too.
constexpr std::size_t ReservedFiles = 64;

}  // namespace

std::string RequestLogLine(std::optional<std::chrono::system_clock::time_point> when, const std::string& method,
                           const std::string& path, const std::string& origin, int status, double milliseconds) {
    // Every request makes one, on the service's one I/O thread: the second's
    // text is made once a second, and plain text is quoted without JSON.
    struct Second {
        std::time_t seconds = -1;
        char text[32] = {};
    };
    thread_local Second second;
    const std::time_t seconds = when ? std::chrono::system_clock::to_time_t(*when) : 0;
    const auto millis =
        when ? std::chrono::duration_cast<std::chrono::milliseconds>(when->time_since_epoch()).count() % 1000 : 0;
    if (when && seconds != second.seconds) {
        std::tm utc{};
        ::gmtime_r(&seconds, &utc);
        std::strftime(second.text, sizeof second.text, "%Y-%m-%dT%H:%M:%S", &utc);
        second.seconds = seconds;
    }
    const int ms = static_cast<int>(millis);
    const char stamp[] = {'.', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                          static_cast<char>('0' + ms % 10), 'Z', ' ', '\0'};
    char took[32];
    auto [numberEnd, failed] = std::to_chars(took, took + sizeof took - 2, milliseconds, std::chars_format::fixed, 1);
    if (failed != std::errc()) numberEnd = took + std::snprintf(took, sizeof took - 2, "%.1e", milliseconds);
    std::memcpy(numberEnd, "ms", 2);
    // Quoted through JSON, so a header cannot forge a log line of its own;
    // printable ASCII with nothing to escape quotes as it is.
    std::string line;
    line.reserve(64 + method.size() + path.size() + origin.size());
    auto quoted = [&line](const std::string& text) {
        if (text.empty()) return void(line += '-');
        const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
            return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\';
        });
        if (!plain) return void(line += Json(text).dump(-1, ' ', true, Json::error_handler_t::replace));
        line += '"';
        line += text;
        line += '"';
    };
    if (when) {
        line += second.text;
        line += stamp;
    }
    quoted(method);
    line += ' ';
    quoted(path);
    line += " origin=";
    quoted(origin);
    line += ' ';
    line += std::to_string(status);
    line += ' ';
    line.append(took, numberEnd + 2);
    return line;
}

std::size_t OpenFilesNeeded(std::size_t connections) {
    // FitOpenFileLimit keeps an eighth of the room for the overflow.
    std::size_t room = connections;
    while (room - room / 8 < connections) ++room;
    return ReservedFiles + room;
}

HttpLimits FitOpenFileLimit(HttpLimits limits, std::size_t& openFiles) {
    const std::size_t wanted = limits.connections + limits.overflow + ReservedFiles;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) {
        openFiles = 0;
        return limits;
    }
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < wanted) {
        rlimit raised = files;
        raised.rlim_cur = files.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(files.rlim_max, wanted);
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
    }
    openFiles = files.rlim_cur == RLIM_INFINITY ? wanted : static_cast<std::size_t>(files.rlim_cur);
    if (openFiles < wanted) {
        const std::size_t room = openFiles > ReservedFiles ? openFiles - ReservedFiles : 0;
        limits.overflow = std::min(limits.overflow, room / 8);
        limits.connections = room - limits.overflow;
    }
    return limits;
}

HttpService::HttpService(CardService& cards, ListenAddress listen, std::vector<std::string> allowedOrigins,
                         StopFlag& stop, HttpLimits limits, bool allowFingerprint)
    : listener_(std::make_unique<Listener>(cards, std::move(allowedOrigins), stop, limits, allowFingerprint)),
      listen_(std::move(listen)) {}

HttpService::~HttpService() = default;

int HttpService::Bind() { return listener_->Bind(listen_); }

int HttpService::Adopt(int fd) { return listener_->Adopt(fd); }

void HttpService::Run() { listener_->Run(); }

void HttpService::SetPagesSource(PagesSource source, std::optional<std::string> fault) {
    listener_->SetPagesSource(std::move(source), std::move(fault));
}

void HttpService::Reload() { listener_->Reload(); }

}  // namespace cardreader::cli
