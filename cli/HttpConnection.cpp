// A connection's reads, answers, stream and deadlines.
#include "cli/HttpConnection.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <sstream>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "cli/Diagnostics.h"
#include "cli/EventStream.h"
#include "cli/Messages.h"
#include "cli/Program.h"
#include "reading/ErrorText.h"

namespace cardreader::cli {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace text = cli::messages;
using tcp = net::ip::tcp;

constexpr const char* JsonType = "application/json; charset=utf-8";
constexpr const char* AllowedMethods = "GET, OPTIONS";
constexpr const char* AllowedHeaders = "Accept, Cache-Control, Content-Type, Last-Event-ID";
// Pieces a client may leave untaken: events of a stream, mostly.
constexpr std::size_t UntakenLimit = 64;
constexpr std::chrono::milliseconds LingerTime{500};

std::string ErrorBody(std::string_view error, std::optional<ExitStatus> code = std::nullopt) {
    Json body{{"error", error}};
    if (code) body["code"] = ExitCode(*code);
    return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The same for every probe, and monitors probe often: made once.
const std::string& HealthBody() {
    static const std::string body = Json{{"status", "ok"}, {"version", CARDREADER_VERSION}}.dump();
    return body;
}

// What a read is answered with, and whether the connection closes after it.
struct CardAnswer {
    int status = 200;
    std::string body;
    bool close = false;
};

// The service's own outcomes in HTTP. A body's code is the exit status a
// one-shot read gives for the same, so a script reads both alike.
CardAnswer RefusalAnswer(ServiceRefusal refusal) {
    switch (refusal) {
        case ServiceRefusal::Busy: return {503, ErrorBody(text::ReaderBusy, ExitStatus::ReaderUnusable)};
        case ServiceRefusal::Failed: return {503, ErrorBody(text::ReadFailedInside, ExitStatus::ReaderUnusable)};
        case ServiceRefusal::Stopping: break;
    }
    return {503, ErrorBody(text::ServiceStopping), true};
}

CardAnswer AnswerOf(const ServiceAnswer& answer, bool withJpeg) {
    if (const auto* refusal = std::get_if<ServiceRefusal>(&answer)) return RefusalAnswer(*refusal);
    const Attempt& attempt = std::get<Attempt>(answer);
    const int status = HttpStatusOf(attempt.status);
    if (attempt.record) {
        // A photo that could not be saved leaves photo null; the texts are the card's.
        PrintDiagnostic(attempt.note, Priority::Refusal);
        PrintDiagnostic(attempt.problem, Priority::Refusal);
        return {status, RecordText(*attempt.record, attempt.jpeg, withJpeg)};
    }
    return {status, ErrorBody(attempt.problem, ExitStatusOf(attempt.status))};
}

// Where a read's result goes from the reader thread. Members end in reverse
// order, so the work that keeps the service's context alive is let go of
// last, whichever thread lets go.
struct ReadReturn {
    net::executor_work_guard<net::io_context::executor_type> work;
    std::shared_ptr<Connection> connection;
};

}  // namespace

Connection::Connection(Listener& listener, tcp::socket socket, bool overflow, std::optional<std::string> refusal)
    : listener_(listener),
      limits_(listener.limits()),
      socket_(std::move(socket)),
      overflow_(overflow),
      refusal_(std::move(refusal)) {}

Connection::~Connection() {
    if (place_) listener_.Unregister(*place_, overflow_);
}

void Connection::Start() {
    listener_.AssertIoThread();
    place_ = listener_.Register(*this, overflow_);
    beast::error_code ignored;
    // An event is one small write; it must not wait for the last one's ACK.
    socket_.set_option(tcp::no_delay(true), ignored);
    NextRequest();
}

// Receiving.

void Connection::NextRequest() {
    if (stopping_) return Linger();
    syntax_ = HeadSyntax();
    head_ = {};
    allowOrigin_.clear();
    if (buffer_.empty()) {
        phase_ = Phase::Idle;
        since_ = Clock::now();
    } else {
        BeginHead();
    }
    ContinueHead();
}

// From the first byte of a head the whole of it must come within the limit:
// a client trickling a byte at a time never lets a read time out.
void Connection::BeginHead() {
    phase_ = Phase::Head;
    wall_ = std::chrono::system_clock::now();
    since_ = Clock::now();
}

void Connection::ContinueHead() {
    switch (syntax_.Scan(buffer_, limits_.headBytes)) {
        case HeadSyntax::State::Incomplete: return ReadMore();
        case HeadSyntax::State::Complete: return Handle();
        case HeadSyntax::State::Malformed: return RefuseUnparsed(400, text::MalformedHead);
        case HeadSyntax::State::TooLarge: return RefuseUnparsed(431, text::HeadTooLarge);
    }
}

void Connection::ReadMore() {
    if (reading_) return;
    reading_ = true;
    socket_.async_read_some(net::buffer(chunk_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->Received(ec, n); });
}

// What the client sends beside an event stream or after our last answer is not looked at.
void Connection::Discard() { ReadMore(); }

void Connection::Received(beast::error_code ec, std::size_t n) {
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
            return;  // a read the head's deadline cut short
    }
}

void Connection::HeadTimedOut() {
    beast::error_code ignored;
    socket_.cancel(ignored);
    RefuseUnparsed(408, text::HeadTooSlow);
}

// Screening and routing.

void Connection::Handle() {
    const Parsed parsed = ParseHead(std::string_view(buffer_.data(), syntax_.length()), limits_.headBytes, head_);
    buffer_.erase(0, syntax_.length());
    listener_.RetryPages();
    allowOrigin_ = AllowedOrigin(head_, listener_.names().origins);
    if (parsed == Parsed::TooLarge) return Refuse(431, text::HeadTooLarge);
    const Verdict verdict = Screen(head_, listener_.names(), overflow_);
    // A method we do not serve is refused first in any head, one Beast
    // could not read whole too (what it read of it names the method).
    if (parsed == Parsed::Malformed && verdict.status != 405) return Refuse(400, text::MalformedHead);
    keep_ = head_.keep_alive();
    // Before any route, preflight and /health included: nothing of this
    // user's service is another user's to ask for.
    if (refusal_ && !(verdict.route == Route::Refused && verdict.close))
        return Send(JsonAnswer(403, ErrorBody(*refusal_)), false);

    switch (verdict.route) {
        case Route::Refused: {
            auto answer = JsonAnswer(verdict.status, ErrorBody(verdict.error));
            if (verdict.status == 405) answer.set(http::field::allow, AllowedMethods);
            return Send(std::move(answer), verdict.close);
        }
        case Route::Preflight: return Preflight(verdict.privateNetwork);
        case Route::Health:
            return Send(JsonAnswer(200, HealthBody()), false);
        case Route::Card:
            return StartRead(verdict.withJpeg,
                             verdict.withFingerprints ? CardService::Ask::CardWithFingerprints : CardService::Ask::Card);
        case Route::Reader: return StartRead(false, CardService::Ask::ReaderInfo);
        case Route::Events: return StartStream(verdict.withJpeg);
    }
}

void Connection::Preflight(bool privateNetwork) {
    http::response<http::string_body> answer{http::status::no_content, 11};
    Decorate(answer);
    answer.set(http::field::access_control_allow_methods, AllowedMethods);
    answer.set(http::field::access_control_allow_headers, AllowedHeaders);
    answer.set(http::field::access_control_max_age, "600");
    if (privateNetwork) answer.set("Access-Control-Allow-Private-Network", "true");
    Send(std::move(answer), false);
}

// Answers.

template <class Body>
void Connection::Decorate(http::response<Body>& answer) const {
    answer.set(http::field::vary, "Origin");
    answer.set(http::field::cache_control, "no-store");
    answer.set("X-Content-Type-Options", "nosniff");
    if (!allowOrigin_.empty()) answer.set(http::field::access_control_allow_origin, allowOrigin_);
}

http::response<http::string_body> Connection::JsonAnswer(int status, std::string body) const {
    http::response<http::string_body> answer{static_cast<http::status>(status), 11};
    Decorate(answer);
    answer.set(http::field::content_type, JsonType);
    answer.body() = std::move(body);
    return answer;
}

// The reader stayed another read's for the whole wait.
http::response<http::string_body> Connection::BusyAnswer() const {
    const CardAnswer busy = RefusalAnswer(ServiceRefusal::Busy);
    return JsonAnswer(busy.status, busy.body);
}

// A head we do not serve: after the answer the connection closes, since
// what follows cannot be told apart from the rest of it.
void Connection::Refuse(int status, std::string_view error) { Send(JsonAnswer(status, ErrorBody(error)), true); }

void Connection::RefuseUnparsed(int status, std::string_view error) {
    head_ = SoundPart(buffer_, syntax_);
    allowOrigin_ = AllowedOrigin(head_, listener_.names().origins);
    Refuse(status, error);
}

void Connection::Send(http::response<http::string_body> answer, bool close) {
    keep_ = keep_ && !close && !stopping_ && !overflow_;
    answer.keep_alive(keep_);
    answer.prepare_payload();
    Log(answer.result_int());
    phase_ = Phase::Answering;
    answer_.emplace(std::move(answer));
    writing_ = true;
    writeSince_ = Clock::now();
    http::async_write(socket_, *answer_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
        self->writing_ = false;
        self->answer_.reset();
        if (self->phase_ == Phase::Closed) return;
        if (ec) return self->Close();
        self->written_ += n;
        self->ledger_.Queued(n, self->writeSince_);
        if (self->keep_ && !self->stopping_) return self->NextRequest();
        self->Linger();
    });
}

void Connection::Log(int status) {
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - since_).count();
    const std::vector<std::string_view> origins = Values(head_, "origin");
    const boost::beast::string_view method = head_.method_string();
    // A page turned away is what an administrator filters for.
    const Priority priority = status == 403 || status == 421 ? Priority::Refusal : Priority::Info;
    PrintLogLine(RequestLogLine(StderrIsJournal() ? std::nullopt : std::optional(wall_),
                                std::string(method.data(), method.size()), LoggedPath(head_),
                                origins.empty() ? std::string() : std::string(origins.front()), status, took),
                 priority);
}

// A read of the card, on the reader thread.

void Connection::StartRead(bool withJpeg, CardService::Ask ask) {
    phase_ = Phase::Reading;
    pending_ = listener_.cards().Read(
        [back = ReadReturn{net::make_work_guard(listener_.context()), shared_from_this()},
         withJpeg](ServiceAnswer attempt) mutable {
            // Made here, so the I/O thread only writes it.
            CardAnswer answer = AnswerOf(attempt, withJpeg);
            auto& context = back.connection->listener_.context();
            net::post(context, [connection = std::move(back.connection), answer = std::move(answer)]() mutable {
                connection->ReadDone(answer.status, std::move(answer.body), answer.close);
            });
        },
        ask);
}

void Connection::ReaderWaitOver() {
    if (!pending_ || !pending_->Withdraw()) return;
    pending_.reset();
    Send(BusyAnswer(), false);
}

void Connection::ReadDone(int status, std::string body, bool close) {
    listener_.AssertIoThread();
    if (phase_ != Phase::Reading) return;
    pending_.reset();
    Send(JsonAnswer(status, std::move(body)), close);
}

// The event stream.

void Connection::StartStream(bool withJpeg) {
    phase_ = Phase::Streaming;
    withJpeg_ = withJpeg;
    http::response<http::empty_body> head{http::status::ok, 11};
    Decorate(head);
    head.set(http::field::content_type, "text/event-stream");
    head.chunked(true);
    head.keep_alive(false);
    Log(200);
    std::ostringstream bytes;
    bytes << head.base();
    Queue(bytes.str());
    // Its end is seen only by reading.
    Discard();
    try {
        subscription_ = listener_.cards().Subscribe(
            [&context = listener_.context(), weak = weak_from_this()](const std::shared_ptr<const CardService::Event>& event) {
                net::post(context, [weak, event] {
                    if (auto self = weak.lock()) self->Deliver(*event);
                });
            });
    } catch (const std::exception& error) {
        // The page's EventSource comes back in two seconds and tries again.
        PrintDiagnostic(ReportedText(messages::WatchNotStarted(error.what())));
        return Close();
    }
    // At once, so the page (and a proxy) sees the stream open.
    Queue(Chunk(StreamOpenedComment));
}

void Connection::Deliver(const CardService::Event& event) {
    if (phase_ != Phase::Streaming || ending_) return;
    Queue(EventChunk(event, withJpeg_));
}

void Connection::Queue(std::string bytes) {
    const auto now = Clock::now();
    ledger_.Queued(bytes.size(), now);
    lastQueued_ = now;
    outbox_.push_back(std::move(bytes));
    if (ledger_.Waiting() >= UntakenLimit && Overdue(now)) return Abort();
    Flush();
}

void Connection::Flush() {
    if (writing_ || phase_ != Phase::Streaming) return;
    if (outbox_.empty()) {
        if (!ending_) return;
        if (finished_) return Linger();
        // The last chunk, so the client sees a finished stream rather than a cut one.
        finished_ = true;
        return Queue(std::string(LastChunk));
    }
    writing_ = true;
    writeSince_ = Clock::now();
    inFlight_ = outbox_.front().size();
    net::async_write(socket_, net::buffer(outbox_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
        self->writing_ = false;
        self->inFlight_ = 0;
        if (self->phase_ == Phase::Closed) return;
        if (ec) return self->Close();
        self->written_ += n;
        self->outbox_.pop_front();
        self->Flush();
    });
}

void Connection::EndStream() {
    ending_ = true;
    subscription_.reset();
    Flush();
}

// Stopping, deadlines and closing.

void Connection::Stop() {
    stopping_ = true;
    switch (phase_) {
        case Phase::Idle:
        case Phase::Head:
            return Close();
        case Phase::Reading:
            // A read that has begun answers; one still waiting is told why not.
            if (pending_ && pending_->Withdraw()) {
                pending_.reset();
                const CardAnswer stopping = RefusalAnswer(ServiceRefusal::Stopping);
                Send(JsonAnswer(stopping.status, stopping.body), stopping.close);
            }
            return;
        case Phase::Streaming:
            return EndStream();
        default:
            return;  // an answer on its way closes the connection after it
    }
}

// What the client has not taken: the kernel's send queue holds what it has not acknowledged.
bool Connection::Overdue(Clock::time_point now) {
    int inKernel = 0;
    if (::ioctl(socket_.native_handle(), SIOCOUTQ, &inKernel) != 0) inKernel = 0;
    // A write under way is counted as handed over whole: at worst its own
    // untaken part is overlooked, and the write has a limit of its own.
    return ledger_.Overdue(written_ + inFlight_, static_cast<std::uint64_t>(std::max(inKernel, 0)), now, limits_.write,
                           UntakenLimit);
}

void Connection::Sweep(Clock::time_point now) {
    if (phase_ == Phase::Closed) return;
    if (writing_ && now - writeSince_ >= limits_.write) return Abort();
    // An answer being written has only the limit above; a stream's pieces are counted.
    if (ledger_.Waiting() > 0 && (!writing_ || phase_ == Phase::Streaming) && Overdue(now)) return Abort();
    switch (phase_) {
        case Phase::Idle:
            if (now - since_ >= limits_.idle) return Close();
            return;
        case Phase::Head:
            if (now - since_ >= limits_.head) return HeadTimedOut();
            return;
        case Phase::Reading:
            if (pending_ && now >= pending_->Deadline()) ReaderWaitOver();
            return;
        case Phase::Streaming:
            if (!ending_ && outbox_.empty() && now - lastQueued_ >= limits_.keepAlive) Queue(Chunk(KeepAliveComment));
            return;
        case Phase::Closing:
            if (now >= lingerUntil_) return Close();
            return;
        case Phase::Answering:
        case Phase::Closed:
            return;
    }
}

EvictionCandidate Connection::Standing() const {
    // One over the budget holds no place a new one could take.
    if (overflow_) return {EvictionCandidate::State::Busy, since_};
    switch (phase_) {
        case Phase::Idle: return {EvictionCandidate::State::Idle, since_};
        case Phase::Head: return {EvictionCandidate::State::Head, since_};
        default: return {EvictionCandidate::State::Busy, since_};
    }
}

// Closing with unread bytes would reset the connection and could take the
// answer with it; the client gets a moment to see the end first.
void Connection::Linger() {
    phase_ = Phase::Closing;
    subscription_.reset();
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    lingerUntil_ = Clock::now() + LingerTime;
    Discard();
}

void Connection::Abort() {
    beast::error_code ignored;
    socket_.set_option(net::socket_base::linger(true, 0), ignored);
    Close();
}

void Connection::Close() {
    if (phase_ == Phase::Closed) return;
    listener_.AssertIoThread();
    phase_ = Phase::Closed;
    subscription_.reset();
    if (pending_) pending_->Withdraw();
    pending_.reset();
    beast::error_code ignored;
    socket_.close(ignored);
    if (place_) listener_.Unregister(*place_, overflow_);
    place_.reset();
}

}  // namespace cardreader::cli
