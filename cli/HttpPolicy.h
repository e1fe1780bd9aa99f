// The service's decisions that need no socket: the raw head's syntax,
// Beast's parse of it, the body framing, who may ask what (Host, Origin, Sec-Fetch-Site), the route
// and the answer's status, and when a client that does not read is let go.
// Pure functions and small value types, so every rule is table-tested.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

namespace cardreader::cli {

// A request head as Beast's parser made it: every decision below is taken
// from its fields and nothing else.
using RequestHead = boost::beast::http::request<boost::beast::http::empty_body>;

// The values of every field of that name, in order.
std::vector<std::string_view> Values(const RequestHead& head, std::string_view name);

// A yes/no look at the raw head as it arrives, a line at a time, for what
// Beast would let pass (folded lines, a blank before the colon, control
// characters in a value, a name that is not a token, a line not ended by
// CR LF) and for where the head ends. It keeps no value: Beast's parser is
// the only one whose reading of a head is used.
class HeadSyntax {
public:
    enum class State { Incomplete, Complete, Malformed, TooLarge };

    // bytes is everything received so far; what was looked at before is not looked at again.
    State Scan(std::string_view bytes, std::size_t limit);

    // Complete: the head's length, its blank line included.
    std::size_t length() const { return length_; }
    // Where the lines that keep the syntax end: before the first that broke
    // it or crossed the limit.
    std::size_t sound() const { return next_; }

private:
    static bool RequestLine(std::string_view line);
    static bool Field(std::string_view line);

    std::size_t next_ = 0;  // where the first line not yet looked at (or refused) begins
    bool first_ = true;
    std::size_t length_ = 0;
};

enum class Parsed { Whole, TooLarge, Malformed };

// Beast's request_parser over a complete head, with the limit on its size.
// head holds what it read, as far as it came.
Parsed ParseHead(std::string_view bytes, std::size_t limit, RequestHead& head);

// What the lines of a refused head that keep the syntax say, for the
// refusal's answer and log line (its page's Origin, its method and path):
// Beast's reading of them, closed by a blank line.
RequestHead SoundPart(std::string_view bytes, const HeadSyntax& syntax);

// The target's path without its query, for the log.
std::string LoggedPath(const RequestHead& head);

// What the service answers and does with a request head.
enum class Route { Refused, Health, Card, Events, Reader, Preflight };

struct Verdict {
    Route route = Route::Refused;
    int status = 200;
    std::string_view error;  // the error answer's text, for Refused
    bool close = false;      // what follows the head cannot be told from its rest
    bool withJpeg = false;   // ?photo=base64
    bool withFingerprints = false;  // ?fingerprint=base64, on /card of a service that allows it
    bool privateNetwork = false;  // a preflight that asks for the private network

    bool operator==(const Verdict&) const = default;
};

// The names this service answers to and the pages it serves.
struct ServiceNames {
    std::set<std::string> hosts;    // lower case, "127.0.0.1:8765" and the like
    std::set<std::string> origins;  // exact
    bool allowFingerprint = false;  // --allow-fingerprint
    // Why the pages are not known (a configuration file that cannot be
    // used): every request but /health gets 503 with it.
    std::optional<std::string> pagesFault;
};

// How a body would be framed: none passes; a Transfer-Encoding other than a
// final chunked, or a Content-Length that is not a number, cannot be framed
// at all (400); any body at all is refused (413). nullopt when there is none.
std::optional<Verdict> ScreenFraming(const RequestHead& head);

// Everything for a head Beast has parsed: method, framing, target, Host,
// Origin, Sec-Fetch-Site, the connection budget, the route.
Verdict Screen(const RequestHead& head, const ServiceNames& names, bool overflow);

// The request's Origin when it is exactly one of the allowed pages, else empty.
std::string AllowedOrigin(const RequestHead& head, const std::set<std::string>& origins);

// The path and query of an origin-form target, or of an absolute-form one
// that names this service.
enum class TargetKind { Ours, Elsewhere, Invalid };
TargetKind SplitTarget(std::string_view target, const std::set<std::string>& hosts, std::string& path,
                       std::string& query);

// Whether the query asks for the photo's bytes; nullopt for a photo value
// other than the one there is.
std::optional<bool> PhotoAsked(std::string_view query);
// The same for the fingerprints.
std::optional<bool> FingerprintsAsked(std::string_view query);

// What a connection has handed to its socket and when, against what the
// peer has taken: the kernel's send queue counts as not sent. A client is
// let go once the oldest piece it has not taken has waited the limit, or
// the pieces it has not taken reach the count.
class SendLedger {
public:
    using Clock = std::chrono::steady_clock;

    // A piece of bytes (an answer, an event) queued at when.
    void Queued(std::size_t bytes, Clock::time_point when);
    // written: bytes the socket has accepted so far; inKernel: those of them
    // still in its send queue.
    bool Overdue(std::uint64_t written, std::uint64_t inKernel, Clock::time_point now, std::chrono::milliseconds limit,
                 std::size_t pieces);
    std::size_t Waiting() const { return pieces_.size(); }
    std::uint64_t Total() const { return total_; }

private:
    struct Piece {
        std::uint64_t end;
        Clock::time_point when;
    };
    std::deque<Piece> pieces_;
    std::uint64_t total_ = 0;
};

// Which connection a new one takes the place of at the budget: the one that
// has waited longest without a complete head, else the one idle longest.
struct EvictionCandidate {
    enum class State { Idle, Head, Busy } state = State::Busy;
    std::chrono::steady_clock::time_point since;  // of its idleness, or its head's first byte
};
// The index of the one to evict, or nullopt when every one is busy.
std::optional<std::size_t> ChooseEviction(const std::vector<EvictionCandidate>& candidates);

}  // namespace cardreader::cli
