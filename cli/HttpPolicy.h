// The service's decisions that need no socket: the raw head's syntax, the
// body framing, who may ask what (Host, Origin, Sec-Fetch-Site), the route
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

namespace cardreader::cli {

// A request head as it came: the request line's parts and every field, its
// name in lower case and its value without surrounding blanks, in order.
struct RequestHead {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> fields;

    std::vector<std::string> Values(std::string_view name) const;
};

// The raw head as it arrives, a line at a time: where it ends, and whether a
// line breaks the syntax in a way a lenient parser would let pass (folded
// lines, a blank before the colon, control characters, a name that is not a
// token, a line not ended by CR LF).
class HeadScan {
public:
    enum class State { Incomplete, Complete, Malformed, TooLarge };

    // bytes is everything received so far; what was looked at before is not looked at again.
    State Scan(std::string_view bytes, std::size_t limit);

    std::size_t length() const { return length_; }
    const RequestHead& head() const { return head_; }
    // For the log, as far as the request line came.
    const std::string& path() const { return path_; }

private:
    bool RequestLine(std::string_view line);
    bool Field(std::string_view line);

    std::size_t next_ = 0;  // where the first line not yet looked at begins
    bool first_ = true;
    std::size_t length_ = 0;
    RequestHead head_;
    std::string path_;
};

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
};

// How a body would be framed: none passes; a Transfer-Encoding other than a
// final chunked, or a Content-Length that is not a number, cannot be framed
// at all (400); any body at all is refused (413). nullopt when there is none.
std::optional<Verdict> ScreenFraming(const RequestHead& head);

// Everything after the framing, for a head Beast has parsed: method, target,
// Host, Origin, Sec-Fetch-Site, the connection budget, the route.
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
