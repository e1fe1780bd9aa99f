// The service's rules over a head, without a socket.
#include "cli/HttpPolicy.h"

#include <algorithm>
#include <climits>
#include <limits>
#include <cstdint>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include "cli/Messages.h"

namespace cardreader::cli {

namespace {

// Lowers only ASCII A to Z and leaves every other byte as it is, so the case-insensitive checks
// below ("chunked", "http", host names, "true") fold ASCII letters alone.
std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

// The token characters a field name may use; a space before the colon or any byte outside this set
// makes Field refuse the line.
bool IsTokenChar(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// C0 controls and DEL; bytes from 0x80 up are not controls here and pass.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

std::string_view View(boost::beast::string_view text) { return {text.data(), text.size()}; }

// Only space and tab count as blanks, the optional whitespace around list elements.
std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The comma-separated elements of a list field, blanks trimmed.
std::vector<std::string_view> Elements(std::string_view value) {
    // Always yields at least one element, possibly empty: "" gives {""}, "gzip, chunked" gives
    // {"gzip", "chunked"}, "5," gives {"5", ""}. ScreenFraming relies on this when it takes back()
    // without checking for empty.
    std::vector<std::string_view> out;
    for (;;) {
        const std::size_t comma = value.find(',');
        out.push_back(TrimBlanks(value.substr(0, comma)));
        if (comma == std::string_view::npos) return out;
        value.remove_prefix(comma + 1);
    }
}

// A '%' is decoded only when two hex digits follow it; "%zz" or a trailing "%4" is copied as it
// stands, and '+' stays '+'. For example, "%70hoto" becomes "photo".
std::string PercentDecoded(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A refusal leaves route at its default; close asks that the connection end after this answer.
Verdict Refuse(int status, std::string_view error, bool close = false) {
    Verdict verdict;
    verdict.status = status;
    verdict.error = error;
    verdict.close = close;
    return verdict;
}

// A served verdict carries no error text and does not ask to close.
Verdict Served(Route route, int status, bool withJpeg = false) {
    Verdict verdict;
    verdict.route = route;
    verdict.status = status;
    verdict.withJpeg = withJpeg;
    return verdict;
}

}  // namespace

// All fields of that name in the order received; Beast matches field names without regard to case.
// The views point into head and live only as long as it does.
std::vector<std::string_view> Values(const RequestHead& head, std::string_view name) {
    std::vector<std::string_view> values;
    const auto range = head.equal_range(boost::beast::string_view(name.data(), name.size()));
    for (auto it = range.first; it != range.second; ++it) values.push_back(View(it->value()));
    return values;
}

// Resumes at next_, so each call on the grown buffer scans only lines not yet accepted. Every line
// must end in CRLF; a bare LF, or a blank line before the request line, is Malformed. For "GET /
// HTTP/1.1\r\nHost: a\r\n\r\n", the request line ends at 15 and the field at 24, and the blank
// line sets next_ and length_ to 27. A line reaching past limit, or limit bytes without any LF, is
// TooLarge.
HeadSyntax::State HeadSyntax::Scan(std::string_view bytes, std::size_t limit) {
    for (;;) {
        const std::size_t lf = bytes.find('\n', next_);
        if (lf == std::string_view::npos) return bytes.size() > limit ? State::TooLarge : State::Incomplete;
        if (lf + 1 > limit) return State::TooLarge;
        if (lf == next_ || bytes[lf - 1] != '\r') return State::Malformed;
        const std::string_view line = bytes.substr(next_, lf - 1 - next_);
        if (line.empty()) {
            if (first_) return State::Malformed;
            next_ = lf + 1;
            length_ = next_;
            return State::Complete;
        }
        if (first_ ? !RequestLine(line) : !Field(line)) return State::Malformed;
        next_ = lf + 1;
        first_ = false;
    }
}

// Only control bytes are refused here; the method, target and version are left to Beast.
bool HeadSyntax::RequestLine(std::string_view line) {
    return std::none_of(line.begin(), line.end(), [](unsigned char c) { return IsControl(c); });
}

// An empty name, a missing colon or a name with a non-token byte fails, so a folded continuation
// line (which starts with a blank) is Malformed. The value may hold tabs but no other control.
bool HeadSyntax::Field(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), [](unsigned char c) { return IsTokenChar(c); })) return false;
    const std::string_view value = line.substr(colon + 1);
    return std::none_of(value.begin(), value.end(), [](unsigned char c) { return IsControl(c) && c != '\t'; });
}

// The limit is capped to what Beast's 32-bit header_limit holds. The whole buffer goes in one put,
// and the parser stops at the end of the head. release() moves out whatever was parsed even on
// failure, so head is filled on every outcome.
Parsed ParseHead(std::string_view bytes, std::size_t limit, RequestHead& head) {
    namespace http = boost::beast::http;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limit, UINT32_MAX)));
    parser.eager(false);
    // No body is ever read; one of any length is refused as a body, not as too
    // long (and not with boost::none, which Boost 1.74 compares as below any length).
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    const bool whole = !ec && parser.is_header_done();
    head = parser.release();
    if (ec == http::error::header_limit) return Parsed::TooLarge;
    return whole ? Parsed::Whole : Parsed::Malformed;
}

// The prefix up to syntax.sound(), clamped to the buffer, is ended with an added CRLF and parsed
// with exactly its own size as the limit. The outcome is ignored: the caller gets whatever fields
// Beast managed to read.
RequestHead SoundPart(std::string_view bytes, const HeadSyntax& syntax) {
    std::string closed(bytes.substr(0, std::min(syntax.sound(), bytes.size())));
    closed += "\r\n";
    RequestHead head;
    ParseHead(closed, closed.size(), head);
    return head;
}

// The target up to its first '?', so a query never reaches the log; without a '?' the whole target
// is kept.
std::string LoggedPath(const RequestHead& head) {
    const std::string_view target = View(head.target());
    return std::string(target.substr(0, target.find('?')));
}

// Returns nullopt only when no body is framed. For Transfer-Encoding, only the last element of the
// last field counts: "gzip, chunked" frames a body and gets 413, "chunked, gzip" gets 400.
// Content-Length values are compared as text: "5, 5" is one length, but "5" and "05" differ and
// get 400. "0" or "000" means no body, while "12" gets 413. Every refusal here closes the
// connection.
std::optional<Verdict> ScreenFraming(const RequestHead& head) {
    namespace text = cli::messages;
    bool body = false;
    const std::vector<std::string_view> codings = Values(head, "transfer-encoding");
    if (!codings.empty()) {
        // Codings are case-insensitive; only a final chunked frames a body
        // (RFC 9112 6.3), anything else leaves its end unknown.
        const std::vector<std::string_view> last = Elements(codings.back());
        if (Lower(last.back()) != "chunked") return Refuse(400, text::MalformedHead, true);
        body = true;
    }
    std::optional<std::string_view> length;
    const std::vector<std::string_view> lengths = Values(head, "content-length");
    for (const std::string_view value : lengths) {
        for (std::string_view element : Elements(value)) {
            // Two lengths that differ leave the body's end unknown.
            if (element.empty() || (length && *length != element) ||
                !std::all_of(element.begin(), element.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return Refuse(400, text::MalformedHead, true);
            length = element;
        }
    }
    // Looked at as digits, so no length is too long to be refused as a body.
    if (length && length->find_first_not_of('0') != std::string_view::npos) body = true;
    if (body) return Refuse(413, text::BodyNotAccepted, true);
    return std::nullopt;
}

// Exactly one Origin field, matched byte for byte against the set; two Origin fields, or an
// unknown one, give an empty string.
std::string AllowedOrigin(const RequestHead& head, const std::set<std::string>& origins) {
    const std::vector<std::string_view> sent = Values(head, "origin");
    if (sent.size() == 1 && origins.count(std::string(sent.front())) != 0) return std::string(sent.front());
    return {};
}

// The order is part of the rule. Method and framing come first, so a request with a body always
// closes. The target and Host come before the pages fault, so a wrong host gets 421 even while the
// pages are unknown. The origin checks come before overflow, so a page that is not allowed gets
// 403 rather than 503.
Verdict Screen(const RequestHead& head, const ServiceNames& names, bool overflow) {
    namespace text = cli::messages;
    const std::string_view method = View(head.method_string());
    if (method != "GET" && method != "OPTIONS") return Refuse(405, text::MethodNotAllowed, true);
    if (const auto framing = ScreenFraming(head)) return *framing;

    std::string path;
    std::string query;
    switch (SplitTarget(View(head.target()), names.hosts, path, query)) {
        case TargetKind::Invalid: return Refuse(400, text::MalformedHead, true);
        case TargetKind::Elsewhere: return Refuse(421, text::WrongHost);
        case TargetKind::Ours: break;
    }
    // A page on another name resolved to us (DNS rebinding) still names its own host here.
    const std::vector<std::string_view> hosts = Values(head, "host");
    if (hosts.size() != 1 || names.hosts.count(Lower(hosts.front())) == 0) return Refuse(421, text::WrongHost);
    // Which pages may read is not known: none is told it is not allowed, each
    // is told why it cannot be answered now.
    if (names.pagesFault && path != "/health") return Refuse(503, *names.pagesFault);

    const std::vector<std::string_view> origins = Values(head, "origin");
    if (!origins.empty() && AllowedOrigin(head, names.origins).empty()) return Refuse(403, text::PageNotAllowed);
    // The reader's identity is the desk's business as much as a card is.
    const bool readsCards = path == "/card" || path == "/events" || path == "/reader";
    // A browser names the requesting site even where it sends no Origin (a
    // no-cors fetch, an <img>, a link); only "none", the person's own
    // navigation, may reach the reader that way. Its values are tokens
    // compared exactly: "NONE" is not a browser's.
    if (origins.empty() && readsCards)
        for (const std::string_view site : Values(head, "sec-fetch-site"))
            if (site != "none") return Refuse(403, text::PageNotAllowed);
    // An overflow connection is refused, and closed, only once the request has passed every check
    // above.
    if (overflow) return Refuse(503, text::TooManyConnections, true);

    if (method == "OPTIONS") {
        if (!readsCards && path != "/health") return Refuse(404, text::NotFound);
        Verdict preflight = Served(Route::Preflight, 204);
        // Asked by browsers from before the permission prompt, before a
        // public page may reach a private address.
        for (const std::string_view value : Values(head, "access-control-request-private-network"))
            if (Lower(value) == "true") preflight.privateNetwork = true;
        return preflight;
    }
    if (path == "/health") return Served(Route::Health, 200);
    if (!readsCards) return Refuse(404, text::NotFound);
    if (path == "/reader") return Served(Route::Reader, 200);
    // nullopt means the photo parameter was present with a value other than base64.
    const std::optional<bool> photo = PhotoAsked(query);
    if (!photo) return Refuse(400, text::PhotoParameter);
    const std::optional<bool> fingerprints = FingerprintsAsked(query);
    if (!fingerprints) return Refuse(400, text::FingerprintParameter);
    // Biometric data: never to every stream at once, and only where the desk allowed it.
    if (*fingerprints && path != "/card") return Refuse(400, text::FingerprintsOnlyOnCard);
    if (*fingerprints && !names.allowFingerprint) return Refuse(403, text::FingerprintsNotAllowed);
    Verdict served = Served(path == "/card" ? Route::Card : Route::Events, 200, *photo);
    served.withFingerprints = *fingerprints;
    return served;
}

TargetKind SplitTarget(std::string_view target, const std::set<std::string>& hosts, std::string& path,
                       std::string& query) {
    std::string_view rest = target;
    if (!rest.starts_with('/')) {
        const std::size_t scheme = rest.find("://");
        if (scheme == std::string_view::npos) return TargetKind::Invalid;
        if (Lower(rest.substr(0, scheme)) != "http") return TargetKind::Elsewhere;
        rest.remove_prefix(scheme + 3);
        const std::size_t end = rest.find_first_of("/?");
        if (hosts.count(Lower(rest.substr(0, end))) == 0) return TargetKind::Elsewhere;
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    const std::size_t question = rest.find('?');
    path = std::string(rest.substr(0, question));
    if (path.empty()) path.assign(1, '/');  // assigning "/" trips a false GCC 12 warning
    query = question == std::string_view::npos ? std::string() : std::string(rest.substr(question + 1));
    return TargetKind::Ours;
}

namespace {

// Whether the query names the parameter, with base64 its only value; nullopt for another value.
std::optional<bool> Base64Asked(std::string_view query, std::string_view name) {
    // Names are percent-decoded and compared exactly. A single pair naming the parameter without
    // "=base64" makes the result nullopt, even if another pair had it. "photo=base64&x=1" gives
    // true, "photo" gives nullopt, and an empty query gives false.
    bool asked = false;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const std::size_t equals = pair.find('=');
        if (PercentDecoded(pair.substr(0, equals)) != name) continue;
        if (equals == std::string_view::npos || PercentDecoded(pair.substr(equals + 1)) != "base64") return std::nullopt;
        asked = true;
    }
    return asked;
}

}  // namespace

std::optional<bool> PhotoAsked(std::string_view query) { return Base64Asked(query, "photo"); }

std::optional<bool> FingerprintsAsked(std::string_view query) { return Base64Asked(query, "fingerprint"); }

// Each piece records the running total at its end and the time it was queued: 100 bytes then 50
// give ends 100 and 150.
void SendLedger::Queued(std::size_t bytes, Clock::time_point when) {
    total_ += bytes;
    pieces_.push_back({total_, when});
}

// taken is what left the kernel: written minus what still sits in the send buffer, floored at 0.
// With ends 100 and 150, written 150 and inKernel 60, taken is 90, so no piece is dropped. The
// result is true if the pieces left reach the count, or if the oldest has waited the limit.
bool SendLedger::Overdue(std::uint64_t written, std::uint64_t inKernel, Clock::time_point now,
                         std::chrono::milliseconds limit, std::size_t pieces) {
    const std::uint64_t taken = written > inKernel ? written - inKernel : 0;
    while (!pieces_.empty() && pieces_.front().end <= taken) pieces_.pop_front();
    if (pieces_.empty()) return false;
    return pieces_.size() >= pieces || now - pieces_.front().when >= limit;
}

// Busy candidates are never chosen. A Head outranks any other state, then the earliest since wins,
// and on an exact tie the first seen stays. {Idle since 5, Head since 9, Busy} picks index 1.
// Empty or all-busy input gives nullopt.
std::optional<std::size_t> ChooseEviction(const std::vector<EvictionCandidate>& candidates) {
    std::optional<std::size_t> chosen;
    auto rank = [](const EvictionCandidate& c) { return c.state == EvictionCandidate::State::Head ? 0 : 1; };
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const EvictionCandidate& c = candidates[i];
        if (c.state == EvictionCandidate::State::Busy) continue;
        if (!chosen) {
            chosen = i;
            continue;
        }
        const EvictionCandidate& best = candidates[*chosen];
        if (rank(c) < rank(best) || (rank(c) == rank(best) && c.since < best.since)) chosen = i;
    }
    return chosen;
}

}  // namespace cardreader::cli
