// The HTTP service on Boost.Beast over Asio. One I/O thread runs every
// connection; the reader's blocking calls run on CardService's threads and
// post their results back. Beast parses each head and writes each answer;
// our own look at the raw head refuses what its parser lets through, and our
// accept loop keeps the connection budget.
#include "cli/Http.h"

#include "cli/Diagnostics.h"

#include <sys/resource.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "carddata/Error.h"
#include "cli/Program.h"
#include "reading/Messages.h"

namespace cardreader::cli {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* JsonType = "application/json; charset=utf-8";
constexpr const char* AllowedMethods = "GET, OPTIONS";
constexpr const char* AllowedHeaders = "Accept, Cache-Control, Content-Type, Last-Event-ID";
constexpr const char* RetryLine = "retry: 2000\n";
constexpr std::size_t ReadChunk = 4096;
// Device libraries, photo files and the standard streams need some of the open files too.
constexpr std::size_t ReservedFiles = 64;
// Events a stream may have waiting: a client that reads none is let go.
constexpr std::size_t OutboxLimit = 64;
constexpr milliseconds LingerTime{500};
constexpr milliseconds AcceptRetry{100};

std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

std::string ErrorBody(std::string_view error, std::optional<ExitStatus> code = std::nullopt) {
    Json body{{"error", error}};
    if (code) body["code"] = ExitCode(*code);
    return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool IsTokenChar(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Beast's string_view is Boost's own in older releases.
std::string_view View(beast::string_view text) { return {text.data(), text.size()}; }

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The raw head as it arrives, a line at a time: where it ends, whether a
// line breaks the syntax in a way a lenient parser would let pass (folded
// lines, a blank before the colon, control characters), and the Origin
// values, which even the answer to a refused head needs.
class HeadScan {
public:
    enum class State { Incomplete, Complete, Malformed, TooLarge };

    State Scan(std::string_view bytes, std::size_t limit) {
        for (;;) {
            const std::size_t lf = bytes.find('\n', next_);
            if (lf == std::string_view::npos) return bytes.size() > limit ? State::TooLarge : State::Incomplete;
            if (lf + 1 > limit) return State::TooLarge;
            if (lf == next_ || bytes[lf - 1] != '\r') return State::Malformed;
            const std::string_view line = bytes.substr(next_, lf - 1 - next_);
            next_ = lf + 1;
            if (line.empty()) {
                if (first_) return State::Malformed;
                length_ = next_;
                return State::Complete;
            }
            if (first_ ? !RequestLine(line) : !Field(line)) return State::Malformed;
            first_ = false;
        }
    }

    std::size_t length() const { return length_; }
    const std::vector<std::string>& origins() const { return origins_; }
    // For the log, as far as the request line came.
    const std::string& method() const { return method_; }
    const std::string& path() const { return path_; }

private:
    bool RequestLine(std::string_view line) {
        for (unsigned char c : line)
            if (IsControl(c)) return false;
        const std::size_t space = line.find(' ');
        method_ = std::string(line.substr(0, space));
        if (space != std::string_view::npos) {
            const std::string_view target = line.substr(space + 1);
            path_ = std::string(target.substr(0, std::min(target.find(' '), target.find('?'))));
        }
        return true;
    }

    bool Field(std::string_view line) {
        const std::size_t colon = line.find(':');
        if (colon == 0 || colon == std::string_view::npos) return false;
        for (unsigned char c : line.substr(0, colon))
            if (!IsTokenChar(c)) return false;
        const std::string_view value = line.substr(colon + 1);
        for (unsigned char c : value)
            if (IsControl(c) && c != '\t') return false;
        if (Lower(line.substr(0, colon)) == "origin") origins_.emplace_back(TrimBlanks(value));
        return true;
    }

    std::size_t next_ = 0;  // where the first line not yet looked at begins
    bool first_ = true;
    std::size_t length_ = 0;
    std::vector<std::string> origins_;
    std::string method_;
    std::string path_;
};

enum class TargetKind { Ours, Elsewhere, Invalid };

// The path and query of an origin-form target, or of an absolute-form one
// that names this service.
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
    if (path.empty()) path = "/";
    query = question == std::string_view::npos ? std::string() : std::string(rest.substr(question + 1));
    return TargetKind::Ours;
}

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

// Whether the query asks for the photo's bytes; nullopt for a photo value
// other than the one there is.
std::optional<bool> PhotoAsked(std::string_view query) {
    bool asked = false;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const std::size_t equals = pair.find('=');
        if (PercentDecoded(pair.substr(0, equals)) != "photo") continue;
        if (equals == std::string_view::npos || PercentDecoded(pair.substr(equals + 1)) != "base64") return std::nullopt;
        asked = true;
    }
    return asked;
}

// A read's answer, made on the reader thread; nullopt when there was no read.
struct CardAnswer {
    int status = 200;
    std::string body;
};

std::optional<CardAnswer> AnswerOf(const std::optional<Attempt>& attempt, bool withJpeg) {
    if (!attempt) return std::nullopt;
    const int status = HttpStatusOf(attempt->status);
    if (attempt->record) {
        // A photo that could not be saved leaves photo null; the texts are the card's.
        PrintDiagnostic(attempt->problem);
        return CardAnswer{status, RecordText(*attempt->record, attempt->jpeg, withJpeg)};
    }
    return CardAnswer{status, ErrorBody(attempt->problem, attempt->status)};
}

class Connection;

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

// Lets a stop requested on any thread reach the service for as long as it exists.
struct StopBridge {
    std::mutex mutex;
    HttpService::Impl* impl = nullptr;
};

struct HttpService::Impl {
    Impl(CardService& cards, ListenAddress listen, std::vector<std::string> origins, StopFlag& stop, HttpLimits limits)
        : cards(cards), listen(std::move(listen)), origins(origins.begin(), origins.end()), stop(stop),
          limits(limits) {}

    void Accept();
    void BeginStop();

    CardService& cards;
    ListenAddress listen;
    std::set<std::string> origins;
    StopFlag& stop;
    HttpLimits limits;
    std::set<std::string> hosts;
    std::shared_ptr<StopBridge> bridge = std::make_shared<StopBridge>();

    // Connections open; each session keeps its own place here until it ends.
    std::atomic<std::size_t> live{0};
    std::mutex sessionsMutex;
    std::list<std::weak_ptr<Connection>> sessions;
    bool stopping = false;

    // Last, so that whatever its destruction lets go of finds the rest still there.
    net::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    net::steady_timer retry{ioc};
};

namespace {

// Where a read's result goes from the reader thread: the connection's
// strand. Members end in reverse order, so the work that keeps the service's
// context alive is let go of last, whichever thread lets go.
struct ReadReturn {
    net::executor_work_guard<net::io_context::executor_type> work;
    net::any_io_executor strand;
    std::shared_ptr<Connection> connection;
};

// One connection: its heads, its answers in turn, and an event stream once asked for one.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(HttpService::Impl& service, tcp::socket socket, bool overflow)
        : service_(service), limits_(service.limits), stream_(std::move(socket)), timer_(stream_.get_executor()),
          keepAliveTimer_(stream_.get_executor()), overflow_(overflow) {
        ++service_.live;
    }

    ~Connection() {
        if (registered_) {
            std::lock_guard lock(service_.sessionsMutex);
            service_.sessions.erase(*registered_);
        }
        --service_.live;
    }

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void Start() {
        {
            std::lock_guard lock(service_.sessionsMutex);
            registered_ = service_.sessions.insert(service_.sessions.end(), weak_from_this());
        }
        beast::error_code ignored;
        // An event is one small write; it must not wait for the last one's ACK.
        stream_.socket().set_option(tcp::no_delay(true), ignored);
        NextRequest();
    }

    // On any thread: the service is stopping.
    void PostStop() {
        net::post(stream_.get_executor(), [self = shared_from_this()] { self->Stop(); });
    }

private:
    enum class Phase { Idle, Head, Reading, Answering, Streaming, Closing, Closed };

    // Receiving.

    void NextRequest() {
        if (stopping_) {
            Linger();
            return;
        }
        scan_ = HeadScan();
        allowOrigin_.clear();
        if (buffer_.empty()) {
            phase_ = Phase::Idle;
        } else {
            BeginHead();
        }
        ContinueHead();
    }

    // From the first byte of a head, the whole of it must come within the
    // limit: a client trickling a byte at a time never lets a read time out.
    void BeginHead() {
        phase_ = Phase::Head;
        wall_ = std::chrono::system_clock::now();
        start_ = Clock::now();
        Arm(start_ + limits_.head, &Connection::HeadTimedOut);
    }

    void ContinueHead() {
        switch (scan_.Scan(buffer_, limits_.headBytes)) {
            case HeadScan::State::Incomplete: ReadMore(); return;
            case HeadScan::State::Complete: Disarm(); Handle(); return;
            case HeadScan::State::Malformed: Refuse(400, messages::MalformedHead); return;
            case HeadScan::State::TooLarge: Refuse(431, messages::HeadTooLarge); return;
        }
    }

    void ReadMore() {
        // Idle, the stream closes the connection at the limit; inside a
        // head, our own timer answers 408 instead.
        if (phase_ == Phase::Idle)
            stream_.expires_after(limits_.idle);
        else
            stream_.expires_never();
        reading_ = true;
        stream_.async_read_some(net::buffer(chunk_),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->Received(ec, n); });
    }

    // What the client sends beside an event stream or after our last answer is not looked at.
    void Discard() {
        reading_ = true;
        stream_.expires_never();
        stream_.async_read_some(net::buffer(chunk_),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->Received(ec, n); });
    }

    void Received(beast::error_code ec, std::size_t n) {
        reading_ = false;
        switch (phase_) {
            case Phase::Idle:
            case Phase::Head:
                if (ec) return Close();
                if (phase_ == Phase::Idle) BeginHead();
                buffer_.append(chunk_.data(), n);
                return ContinueHead();
            case Phase::Streaming:
                if (ec) return Close();
                return Discard();
            case Phase::Closing:
                // Cancelled by an answer that came first: the linger still reads.
                if (ec && ec != net::error::operation_aborted) return Close();
                return Discard();
            default:
                return;  // a read the head's timer cut short
        }
    }

    void HeadTimedOut() {
        if (phase_ != Phase::Head) return;
        beast::error_code ignored;
        stream_.socket().cancel(ignored);
        Refuse(408, messages::HeadTooSlow);
    }

    // Screening and routing.

    void Handle() {
        const std::string_view head(buffer_.data(), scan_.length());
        http::request_parser<http::empty_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(limits_.headBytes));
        parser.eager(false);
        beast::error_code ec;
        parser.put(net::buffer(head.data(), head.size()), ec);
        buffer_.erase(0, scan_.length());
        SetAllowOrigin();
        if (ec == http::error::header_limit) return Refuse(431, messages::HeadTooLarge);
        if (ec || !parser.is_header_done()) return Refuse(400, messages::MalformedHead);

        const auto& request = parser.get();
        keep_ = request.keep_alive();
        const std::string_view method = View(request.method_string());
        if (method != "GET" && method != "OPTIONS") {
            auto answer = JsonAnswer(405, ErrorBody(messages::MethodNotAllowed));
            answer.set(http::field::allow, AllowedMethods);
            return Send(std::move(answer), true);
        }
        // Never read: a body is not asked for anywhere, and unread it would
        // be taken for the next request.
        if (parser.chunked() || parser.content_length().value_or(0) > 0)
            return Refuse(413, messages::BodyNotAccepted);

        std::string path;
        std::string query;
        switch (SplitTarget(View(request.target()), service_.hosts, path, query)) {
            case TargetKind::Invalid: return Refuse(400, messages::MalformedHead);
            case TargetKind::Elsewhere: return Send(JsonAnswer(421, ErrorBody(messages::WrongHost)), false);
            case TargetKind::Ours: break;
        }
        // A page on another name resolved to us (DNS rebinding) still names
        // its own host here.
        if (request.count(http::field::host) != 1 ||
            service_.hosts.count(Lower(View(request[http::field::host]))) == 0)
            return Send(JsonAnswer(421, ErrorBody(messages::WrongHost)), false);

        const auto& origins = scan_.origins();
        if (!origins.empty() && allowOrigin_.empty())
            return Send(JsonAnswer(403, ErrorBody(messages::PageNotAllowed)), false);
        const bool readsCards = path == "/card" || path == "/events";
        // A browser names the requesting site even where it sends no Origin
        // (a no-cors fetch, an <img>, a link); only "none", the person's own
        // navigation, may reach the reader that way.
        if (origins.empty() && readsCards) {
            for (const auto& field : request) {
                if (Lower(View(field.name_string())) == "sec-fetch-site" && Lower(TrimBlanks(View(field.value()))) != "none")
                    return Send(JsonAnswer(403, ErrorBody(messages::PageNotAllowed)), false);
            }
        }
        if (overflow_) return Send(JsonAnswer(503, ErrorBody(messages::TooManyConnections)), true);

        if (method == "OPTIONS") {
            if (!readsCards && path != "/health") return Send(JsonAnswer(404, ErrorBody(messages::NotFound)), false);
            return Preflight(request);
        }
        if (path == "/health")
            return Send(JsonAnswer(200, Json{{"status", "ok"}, {"version", CARDREADER_VERSION}}.dump()), false);
        if (!readsCards) return Send(JsonAnswer(404, ErrorBody(messages::NotFound)), false);
        const std::optional<bool> photo = PhotoAsked(query);
        if (!photo) return Send(JsonAnswer(400, ErrorBody(messages::PhotoParameter)), false);
        if (path == "/card") return StartRead(*photo);
        StartStream(*photo);
    }

    void SetAllowOrigin() {
        const auto& origins = scan_.origins();
        if (origins.size() == 1 && service_.origins.count(origins.front()) != 0) allowOrigin_ = origins.front();
    }

    void Preflight(const http::request<http::empty_body>& request) {
        http::response<http::string_body> answer{http::status::no_content, 11};
        Decorate(answer);
        answer.set(http::field::access_control_allow_methods, AllowedMethods);
        answer.set(http::field::access_control_allow_headers, AllowedHeaders);
        answer.set(http::field::access_control_max_age, "600");
        // Asked by browsers from before the permission prompt, before a
        // public page may reach a private address.
        for (const auto& field : request)
            if (Lower(View(field.name_string())) == "access-control-request-private-network" &&
                Lower(TrimBlanks(View(field.value()))) == "true")
                answer.set("Access-Control-Allow-Private-Network", "true");
        Send(std::move(answer), false);
    }

    // Answers.

    template <class Body>
    void Decorate(http::response<Body>& answer) const {
        answer.set(http::field::vary, "Origin");
        answer.set(http::field::cache_control, "no-store");
        answer.set("X-Content-Type-Options", "nosniff");
        if (!allowOrigin_.empty()) answer.set(http::field::access_control_allow_origin, allowOrigin_);
    }

    http::response<http::string_body> JsonAnswer(int status, std::string body) const {
        http::response<http::string_body> answer{static_cast<http::status>(status), 11};
        Decorate(answer);
        answer.set(http::field::content_type, JsonType);
        answer.body() = std::move(body);
        return answer;
    }

    // The reader stayed another read's for the whole wait.
    http::response<http::string_body> BusyAnswer() const {
        return JsonAnswer(HttpStatusOf(ExitStatus::ReaderUnusable),
                          ErrorBody(messages::ReaderBusy, ExitStatus::ReaderUnusable));
    }

    // A head we do not serve: after the answer the connection closes, since
    // what follows cannot be told apart from the rest of it.
    void Refuse(int status, std::string_view error) {
        if (allowOrigin_.empty()) SetAllowOrigin();
        Send(JsonAnswer(status, ErrorBody(error)), true);
    }

    void Send(http::response<http::string_body> answer, bool close) {
        Disarm();
        keep_ = keep_ && !close && !stopping_ && !overflow_;
        answer.keep_alive(keep_);
        answer.prepare_payload();
        Log(answer.result_int());
        phase_ = Phase::Answering;
        answer_.emplace(std::move(answer));
        stream_.expires_after(limits_.write);
        http::async_write(stream_, *answer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->answer_.reset();
            if (ec) return self->Close();
            if (self->keep_ && !self->stopping_) return self->NextRequest();
            self->Linger();
        });
    }

    void Log(int status) {
        const double took = std::chrono::duration<double, std::milli>(Clock::now() - start_).count();
        const std::string origin = scan_.origins().empty() ? std::string() : scan_.origins().front();
        PrintLogLine(RequestLogLine(wall_, scan_.method(), scan_.path(), origin, status, took));
    }

    // A read of the card, on the reader thread.

    void StartRead(bool withJpeg) {
        phase_ = Phase::Reading;
        pending_ = service_.cards.Read([back = ReadReturn{net::make_work_guard(service_.ioc), stream_.get_executor(),
                                                          shared_from_this()},
                                        withJpeg](std::optional<Attempt> attempt) mutable {
            // Made here, so the I/O thread only writes it.
            std::optional<CardAnswer> answer = AnswerOf(attempt, withJpeg);
            net::post(back.strand, [connection = std::move(back.connection), answer = std::move(answer)]() mutable {
                connection->ReadDone(std::move(answer));
            });
        });
        Arm(pending_->Deadline(), &Connection::ReaderWaitOver);
    }

    void ReaderWaitOver() {
        if (phase_ != Phase::Reading || !pending_ || !pending_->Withdraw()) return;
        pending_.reset();
        Send(BusyAnswer(), false);
    }

    void ReadDone(std::optional<CardAnswer> answer) {
        if (phase_ != Phase::Reading) return;
        pending_.reset();
        if (!answer) {
            if (service_.stop.Requested()) return Send(JsonAnswer(503, ErrorBody(messages::ServiceStopping)), true);
            return Send(BusyAnswer(), false);
        }
        Send(JsonAnswer(answer->status, std::move(answer->body)), false);
    }

    // The event stream.

    void StartStream(bool withJpeg) {
        phase_ = Phase::Streaming;
        withJpeg_ = withJpeg;
        streamHead_.emplace(http::status::ok, 11);
        Decorate(*streamHead_);
        streamHead_->set(http::field::content_type, "text/event-stream");
        streamHead_->chunked(true);
        streamHead_->keep_alive(false);
        Log(200);
        serializer_.emplace(*streamHead_);
        writing_ = true;
        stream_.expires_after(limits_.write);
        http::async_write_header(stream_, *serializer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->writing_ = false;
            if (ec) return self->Close();
            self->StreamOpened();
        });
    }

    void StreamOpened() {
        lastWrite_ = Clock::now();
        // Its end is seen only by reading.
        Discard();
        if (ending_) return Flush();
        subscription_ = service_.cards.Subscribe(
            [executor = stream_.get_executor(), weak = weak_from_this()](const std::shared_ptr<const CardService::Event>& event) {
                net::post(executor, [weak, event] {
                    if (auto self = weak.lock()) self->Deliver(*event);
                });
            });
        // At once, so the page (and a proxy) sees the stream open.
        Queue(": cardread events\n\n");
        ArmKeepAlive(lastWrite_ + limits_.keepAlive);
    }

    void Deliver(const CardService::Event& event) {
        if (phase_ != Phase::Streaming || ending_) return;
        const bool card = event.kind == CardService::Event::Kind::Card;
        Queue("id: " + std::to_string(event.id) + "\n" + RetryLine + "event: " + (card ? "card" : "removed") +
              "\ndata: " + (withJpeg_ ? event.dataWithJpeg : event.data) + "\n\n");
    }

    void Queue(std::string text) {
        if (outbox_.size() >= OutboxLimit) return Close();
        outbox_.push_back(std::move(text));
        Flush();
    }

    void Flush() {
        if (writing_ || phase_ != Phase::Streaming) return;
        if (outbox_.empty()) {
            if (ending_) Finish();
            return;
        }
        writing_ = true;
        stream_.expires_after(limits_.write);
        net::async_write(stream_, http::make_chunk(net::buffer(outbox_.front())),
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             self->writing_ = false;
                             if (ec) return self->Close();
                             self->outbox_.pop_front();
                             self->lastWrite_ = Clock::now();
                             self->Flush();
                         });
    }

    void ArmKeepAlive(Clock::time_point when) {
        keepAliveTimer_.expires_at(when);
        keepAliveTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec || self->phase_ != Phase::Streaming || self->ending_) return;
            const auto now = Clock::now();
            if (now - self->lastWrite_ < self->limits_.keepAlive)
                return self->ArmKeepAlive(self->lastWrite_ + self->limits_.keepAlive);
            if (self->outbox_.empty()) self->Queue(": keep-alive\n\n");
            self->ArmKeepAlive(now + self->limits_.keepAlive);
        });
    }

    void EndStream() {
        ending_ = true;
        subscription_.reset();
        keepAliveTimer_.cancel();
        Flush();
    }

    // The last chunk, so the client sees a finished stream rather than a cut one.
    void Finish() {
        writing_ = true;
        stream_.expires_after(limits_.write);
        net::async_write(stream_, http::make_chunk_last(), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->writing_ = false;
            if (ec) return self->Close();
            self->Linger();
        });
    }

    // Stopping and closing.

    void Stop() {
        stopping_ = true;
        switch (phase_) {
            case Phase::Idle:
            case Phase::Head:
                return Close();
            case Phase::Reading:
                // A read that has begun answers; one still waiting is told why not.
                if (pending_ && pending_->Withdraw()) {
                    pending_.reset();
                    Send(JsonAnswer(503, ErrorBody(messages::ServiceStopping)), true);
                }
                return;
            case Phase::Streaming:
                return EndStream();
            default:
                return;  // an answer on its way closes the connection after it
        }
    }

    // Closing with unread bytes would reset the connection and could take
    // the answer with it; the client gets a moment to see the end first.
    void Linger() {
        phase_ = Phase::Closing;
        subscription_.reset();
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        Arm(Clock::now() + LingerTime, &Connection::Close);
        if (!reading_) Discard();
    }

    void Close() {
        if (phase_ == Phase::Closed) return;
        phase_ = Phase::Closed;
        Disarm();
        keepAliveTimer_.cancel();
        subscription_.reset();
        if (pending_) pending_->Withdraw();
        pending_.reset();
        stream_.close();
    }

    // One timer for whatever the connection waits on: the head's limit, the
    // reader, the linger. A new wait makes any earlier one void.
    void Arm(Clock::time_point when, void (Connection::*then)()) {
        const unsigned round = ++timerRound_;
        timer_.expires_at(when);
        timer_.async_wait([self = shared_from_this(), round, then](beast::error_code ec) {
            if (ec || round != self->timerRound_) return;
            (self.get()->*then)();
        });
    }

    void Disarm() {
        ++timerRound_;
        timer_.cancel();
    }

    HttpService::Impl& service_;
    const HttpLimits& limits_;
    beast::tcp_stream stream_;
    net::steady_timer timer_;
    net::steady_timer keepAliveTimer_;
    std::optional<std::list<std::weak_ptr<Connection>>::iterator> registered_;
    const bool overflow_;

    Phase phase_ = Phase::Idle;
    bool stopping_ = false;
    bool reading_ = false;  // a read of the socket is outstanding
    unsigned timerRound_ = 0;
    std::string buffer_;  // received and not yet handled
    std::array<char, ReadChunk> chunk_{};

    // The request being answered.
    HeadScan scan_;
    std::string allowOrigin_;  // the request's Origin when it is one of the allowed pages
    bool keep_ = false;
    std::chrono::system_clock::time_point wall_;
    Clock::time_point start_;
    std::optional<http::response<http::string_body>> answer_;
    std::shared_ptr<CardService::PendingRead> pending_;

    // The event stream.
    bool withJpeg_ = false;
    bool writing_ = false;
    bool ending_ = false;
    std::optional<http::response<http::empty_body>> streamHead_;
    std::optional<http::response_serializer<http::empty_body>> serializer_;
    std::unique_ptr<CardService::Subscription> subscription_;
    std::deque<std::string> outbox_;
    Clock::time_point lastWrite_;
};

}  // namespace

void HttpService::Impl::Accept() {
    acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
        if (stopping) return;
        if (ec) {
            // Out of files or memory for a moment: try again soon, not in a busy loop.
            retry.expires_after(AcceptRetry);
            retry.async_wait([this](beast::error_code waited) {
                if (!waited && !stopping) Accept();
            });
            return;
        }
        const std::size_t open = live.load();
        // Beyond every limit the socket closes here, unanswered.
        if (open < limits.connections + limits.overflow)
            std::make_shared<Connection>(*this, std::move(socket), open >= limits.connections)->Start();
        Accept();
    });
}

void HttpService::Impl::BeginStop() {
    if (stopping) return;
    stopping = true;
    beast::error_code ignored;
    acceptor.close(ignored);
    retry.cancel();
    std::vector<std::shared_ptr<Connection>> open;
    {
        std::lock_guard lock(sessionsMutex);
        for (const auto& weak : sessions)
            if (auto session = weak.lock()) open.push_back(std::move(session));
    }
    for (const auto& session : open) session->PostStop();
}

HttpService::HttpService(CardService& cards, ListenAddress listen, std::vector<std::string> allowedOrigins,
                         StopFlag& stop, HttpLimits limits)
    : impl_(std::make_unique<Impl>(cards, std::move(listen), std::move(allowedOrigins), stop, limits)) {
    impl_->bridge->impl = impl_.get();
    stop.OnStop([bridge = impl_->bridge] {
        std::lock_guard lock(bridge->mutex);
        if (bridge->impl != nullptr) net::post(bridge->impl->ioc, [impl = bridge->impl] { impl->BeginStop(); });
    });
}

HttpService::~HttpService() {
    std::lock_guard lock(impl_->bridge->mutex);
    impl_->bridge->impl = nullptr;
}

int HttpService::Bind() {
    const ListenAddress& listen = impl_->listen;
    const std::string shown = listen.host == "::1" ? "[::1]" : listen.host;
    auto& acceptor = impl_->acceptor;
    beast::error_code ec;
    const net::ip::address address = net::ip::make_address(listen.host, ec);
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(listen.port));
    if (!ec) acceptor.open(endpoint.protocol(), ec);
    // Lets a restarted service bind while the last one's connections linger;
    // never SO_REUSEPORT, which would let a second copy share the port.
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        beast::error_code ignored;
        acceptor.close(ignored);
        if (ec == net::error::address_in_use) throw Error(messages::PortInUse(listen.port));
        throw Error(messages::CannotListen(shown + ":" + std::to_string(listen.port), ec.message()));
    }
    const int port = acceptor.local_endpoint().port();
    const std::string suffix = ":" + std::to_string(port);
    impl_->hosts = {shown + suffix, "localhost" + suffix};
    if (port == 80) impl_->hosts.insert({shown, "localhost"});
    return port;
}

void HttpService::Run() {
    impl_->Accept();
    // Returns once the acceptor is closed and every connection has ended.
    for (;;) {
        try {
            impl_->ioc.run();
            return;
        } catch (const std::exception& error) {
            // One connection's failure (out of memory, say) must not end the service.
            PrintDiagnostic(error.what());
        }
    }
}

}  // namespace cardreader::cli
