// The HTTP service over a counting fake reader: who may read, what each
// reader outcome answers, one reader call at a time, the event stream, and
// requests that try to wear the service down.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "carddata/Error.h"
#include "cli/Diagnostics.h"
#include "cli/Http.h"
#include "cli/RawHttp.h"
#include "cli/Record.h"
#include "support/BmpFile.h"
#include "support/CardBlock.h"
#include "reading/FileDescriptor.h"
#include "support/TempDir.h"

namespace cardreader::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Every wait in this file is bounded by this value; a test that passes returns long before it, so
// it only turns a hang into a failure.
constexpr auto Deadline = 30s;  // only bounds a hang

// Polls the condition until it holds or the deadline passes.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds wait = Deadline) {
    // The condition is checked before the clock, so a condition that already holds returns true
    // even with a zero wait.
    const auto end = std::chrono::steady_clock::now() + wait;
    // Between checks the thread yields and sleeps about 5 ms; the final return is true only when
    // the condition held, never merely because time ran out.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::yield();
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A reader whose answers a test sets, counting every call and how many run
// at once; a read can be held at a gate until the test lets it go. As a
// decoder it writes a small picture beside the photo file.
class FakeReader : public Reader, public PhotoDecoder {
public:
    // Result codes each reader call returns; a test may change them between requests, and they are
    // atomic because service threads read them while the test writes them.
    std::atomic<int> find{FindCardFound};
    std::atomic<int> select{ReaderSuccess};
    std::atomic<int> read{ReaderSuccess};
    // Milliseconds each counted call sleeps while it is counted as inside.
    std::atomic<int> delayMs{0};
    // Every find, select and read call counts here, so one full read adds 3; GetBmp is not
    // counted.
    std::atomic<int> calls{0};
    std::atomic<int> findCalls{0};
    std::atomic<int> readCalls{0};
    // Calls under way right now, and the highest that number has reached; a mostInside of 1 proves
    // calls never overlapped.
    std::atomic<int> inside{0};
    std::atomic<int> mostInside{0};
    std::atomic<int> held{0};  // reads waiting at the gate
    // Bytes of photo ReadBaseMsg reports; 0 means it reports none.
    std::atomic<unsigned> photoLength{0};
    // When set, every read throws before the gate, so a throwing read never waits there.
    std::atomic<bool> throwInRead{false};
    // Each find that finds this above zero takes one off and throws; setting 2 makes the next two
    // finds fail.
    std::atomic<int> findsThatThrow{0};
    // The text block every read copies out; tests may edit it, e.g. setting the nation field to
    // "ab" so decoding fails.
    CardBlock block = CardBlock::Sample();

    // Only reads that reach the gate after this wait; the flag is changed under the same mutex the
    // reads wait with.
    void CloseGate() {
        std::lock_guard lock(gateMutex_);
        gateClosed_ = true;
    }
    // The flag is cleared under the lock, and all waiting reads are woken after the lock is
    // released.
    void OpenGate() {
        {
            std::lock_guard lock(gateMutex_);
            gateClosed_ = false;
        }
        gateOpened_.notify_all();
    }

    // The Call guard is made first, so even a find that throws is counted and its inside count is
    // undone by the guard's destructor.
    int StartFindIDCard(int, unsigned char*, int) override {
        Call call(*this);
        ++findCalls;
        if (findsThatThrow > 0) {
            --findsThatThrow;
            throw std::runtime_error("the fake's find failed");
        }
        return find;
    }
    // Returns the code set by the test, counted like the other reader calls.
    int SelectIDCard(int, unsigned char*, int) override {
        Call call(*this);
        return select;
    }
    // Copies the card block and fills photoLength bytes of one value; the caller's buffers must
    // hold block.bytes and photoLength bytes.
    int ReadBaseMsg(int, unsigned char* text, unsigned int* textLength, unsigned char* photo,
                    unsigned int* photoLengthOut, int) override {
        Call call(*this);
        // readCalls grows before any throw or wait, so a read that throws or is still held at the
        // gate already counts.
        ++readCalls;
        if (throwInRead) throw std::runtime_error("the fake's read failed");
        {
            // held rises while a read waits, which lets a test see through Eventually that a read
            // has reached the gate before acting.
            std::unique_lock lock(gateMutex_);
            ++held;
            gateOpened_.wait(lock, [this] { return !gateClosed_; });
            --held;
        }
        // The text length reported is CardTextSize, whatever the size of block.bytes.
        std::copy(block.bytes.begin(), block.bytes.end(), text);
        *textLength = CardTextSize;
        std::fill_n(photo, photoLength.load(), 0x5A);
        *photoLengthOut = photoLength;
        return read;
    }
    // As a decoder it ignores the photo data and writes Picture.bmp into the directory of the
    // given wlt path, then reports success.
    int GetBmp(char* wltPath, int) override {
        WriteBytes(std::filesystem::path(wltPath).parent_path() / "Picture.bmp", Bmp24(SolidImage(4, 5, 10, 20, 30)));
        return GetBmpSuccess;
    }

private:
    // Counts one reader call for as long as the guard lives: calls and inside go up at
    // construction and inside goes down at destruction.
    struct Call {
        explicit Call(FakeReader& r) : reader(r) {
            ++reader.calls;
            const int now = ++reader.inside;
            // Raises mostInside to now when now is higher; a failed compare_exchange_weak reloads
            // most, and the loop ends once the stored value is at least now.
            for (int most = reader.mostInside; now > most && !reader.mostInside.compare_exchange_weak(most, now);) {
            }
            // Only to make overlapping calls likely where the code would allow them.
            std::this_thread::sleep_for(std::chrono::milliseconds(reader.delayMs.load()));
        }
        // Runs on every way out, a throw included, so inside never stays raised.
        ~Call() { --reader.inside; }
        FakeReader& reader;
    };

    // Guards gateClosed_; gateOpened_ wakes reads that wait for it to become false.
    std::mutex gateMutex_;
    std::condition_variable gateOpened_;
    bool gateClosed_ = false;
};

// The one page origin the fixture's service allows; requests carrying PageOrigin are that page's.
const std::string Page = "https://desk.example";
const std::string PageOrigin = "Origin: " + Page;

// An /events stream read from a raw socket, its chunks and events taken
// apart as they come.
class EventStream {
public:
    // One event's fields as last seen in its block; a field the block does not carry stays empty.
    struct Event {
        std::string id, retry, type, data;
    };

    // Connects and sends the GET at once as the allowed page; the answer is read only later, by
    // Pump.
    explicit EventStream(int port, const std::string& target = "/events")
        : fd_(ConnectTo("127.0.0.1", port)) {
        SendAll(fd_, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + PageOrigin +
                         "\r\n\r\n");
    }
    ~EventStream() { ::close(fd_); }
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    // The stream counts as open once the service's opening comment has come through the chunked
    // body.
    bool Opened() { return WaitForText(": cardread events\n\n"); }
    bool WaitForText(const std::string& text) {
        return WaitFor([&] { return body_.find(text) != std::string::npos; });
    }
    bool WaitForEvents(std::size_t n) { return WaitFor([&] { return events_.size() >= n; }); }
    // The service ended the stream with its last chunk and closed.
    bool WaitForEnd() { return WaitFor([this] { return closed_; }) && ended_; }
    // Takes in whatever has already arrived.
    void Drain() {
        while (!closed_ && Pump(0)) {
        }
    }

    const std::string& head() const { return head_; }
    const std::string& body() const { return body_; }
    const std::vector<Event>& events() const { return events_; }
    int fd() const { return fd_; }

private:
    // Pumps with 100 ms polls until the condition holds, the socket closes or Deadline passes,
    // then checks the condition once more so a late arrival still counts.
    bool WaitFor(const std::function<bool()>& condition) {
        const auto end = std::chrono::steady_clock::now() + Deadline;
        while (!condition() && !closed_ && std::chrono::steady_clock::now() < end) Pump(100);
        return condition();
    }

    // False when nothing came within the wait.
    bool Pump(int waitMs) {
        // With a wait of 0, poll only reports what has already arrived, which is how Drain takes
        // in bytes without blocking.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0) return false;
        char buffer[8192];
        // A receive of 0 or less is taken as the service closing the connection; later pumps do
        // nothing more.
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        if (got <= 0) {
            closed_ = true;
            return false;
        }
        // Bytes gather in raw_ until Parse can take a whole head or whole chunks from it.
        raw_.append(buffer, static_cast<std::size_t>(got));
        Parse();
        return true;
    }

    void Parse() {
        // The head is taken off once, up to and including the blank line; until it has all
        // arrived, nothing after it is parsed.
        if (head_.empty()) {
            const std::size_t end = raw_.find("\r\n\r\n");
            if (end == std::string::npos) return;
            head_ = raw_.substr(0, end + 4);
            raw_.erase(0, end + 4);
        }
        // Each chunk is a hex size line, the data, then CRLF; a chunk still incomplete stays in
        // raw_ for the next pump.
        for (std::size_t line; !ended_ && (line = raw_.find("\r\n")) != std::string::npos;) {
            // The size line is read as hex: "1a" is 26 bytes.
            const std::size_t size = std::stoul(raw_.substr(0, line), nullptr, 16);
            // The zero-size chunk ends the body; after it no further chunk is taken, and
            // WaitForEnd relies on this flag.
            if (size == 0) {
                ended_ = true;
                break;
            }
            // For "5\r\nhello\r\n" the size line ends at 1, so 1 + 2 + 5 + 2 = 10 bytes must be
            // present before the chunk is taken.
            if (raw_.size() < line + 2 + size + 2) break;
            body_ += raw_.substr(line + 2, size);
            raw_.erase(0, line + 2 + size + 2);
        }
        // Each block up to a blank line is an event or a comment.
        for (std::size_t end; (end = body_.find("\n\n", parsed_)) != std::string::npos; parsed_ = end + 2) {
            // Fields of one block, up to its blank line; parsed_ moves past the block whether it
            // held an event or only a comment.
            Event event;
            bool any = false;
            for (std::size_t at = parsed_; at < end;) {
                const std::size_t next = std::min(body_.find('\n', at), end);
                const std::string field = body_.substr(at, next - at);
                at = next + 1;
                // A field needs ": " with a space; a line starting with a colon, such as ":
                // keep-alive", is a comment and is skipped.
                const std::size_t colon = field.find(": ");
                if (colon == 0 || colon == std::string::npos) continue;
                const std::string name = field.substr(0, colon);
                const std::string value = field.substr(colon + 2);
                any = true;
                if (name == "id") event.id = value;
                if (name == "retry") event.retry = value;
                if (name == "event") event.type = value;
                if (name == "data") event.data = value;
            }
            // A block of only comment lines, like the opening comment, adds no event.
            if (!any) continue;
            // Every event's data is what docs/record.schema.json says it is.
            if (event.type == "card") ExpectSchemaValid("record", event.data);
            // Removal events are checked against their own schema, named "removed".
            if (event.type == "removed") ExpectSchemaValid("removed", event.data);
            events_.push_back(event);
        }
    }

    // The socket's descriptor, closed by the destructor; the class cannot be copied, so only one
    // object ever closes it.
    int fd_;
    // raw_ holds received bytes not yet parsed, body_ the dechunked body so far, and parsed_ the
    // offset in body_ where the next unparsed block starts.
    std::string raw_;
    std::string head_;
    std::string body_;
    std::size_t parsed_ = 0;
    std::vector<Event> events_;
    // closed_ is set when the socket ends, ended_ only when the zero-size chunk arrived; a stream
    // is cleanly finished only with both.
    bool closed_ = false;
    bool ended_ = false;
};

// Each test builds a card service over the fake reader and an HTTP service on a free loopback
// port, run on its own thread until stop is requested.
class Service : public ::testing::Test {
protected:
    void Start(cli::HttpLimits limits = {}, std::chrono::milliseconds readerWait = cli::ReaderWait) {
        MakeCards(readerWait);
        http_.emplace(*cards_, cli::ListenAddress{"127.0.0.1", 0}, std::vector<std::string>{Page}, stop_, limits);
        // Bind returns the port the kernel picked, which every request of the test then uses.
        port_ = http_->Bind();
        RunService();
    }
    // The service's reader side over the fake, on a session as --serve makes it.
    void MakeCards(std::chrono::milliseconds readerWait = cli::ReaderWait) {
        // The session's pauses wait on stop_, so a stop request cuts a pause short instead of
        // waiting it out.
        session_ = cli::CardreadSession(reader_, reader_, photo_, [this](std::chrono::milliseconds pause) {
            stop_.WaitFor(pause);
        });
        // Rebuilt on every call, so tests that make their own HttpService still share the session
        // and photo settings.
        cards_.emplace(*session_, photo_, stop_, readerWait);
    }
    void RunService() {
        // returned_ is set only once Run has returned, which lets tests see that the service ended
        // by itself.
        runner_ = std::thread([this] {
            http_->Run();
            returned_ = true;
        });
    }
    // Photos are written into the test's own directory, and the fake reports 1024 photo bytes so
    // there is something to decode.
    void StartWithPhotos() {
        photo_ = {.enabled = true, .dir = photoDir_.dir()};
        reader_.photoLength = 1024;
        Start();
    }
    // The gate is opened before the stop, so a read held there can finish and the service thread
    // can be joined.
    void TearDown() override {
        reader_.OpenGate();
        stop_.Request();
        if (runner_.joinable()) runner_.join();
    }

    Answer Get(const std::string& target, const std::vector<std::string>& headers = {}) {
        return test::Get("127.0.0.1", port_, target, headers);
    }
    Answer Exchange(const std::string& request) { return test::Exchange("127.0.0.1", port_, request); }
    std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
    int Connect() { return ConnectTo("127.0.0.1", port_); }

    // Declared before session_, cards_ and http_ and so destroyed after them; each of those holds
    // a reference to what is declared above it, and the reverse destruction order keeps every
    // referent alive.
    FakeReader reader_;
    TempDir photoDir_;
    cli::PhotoSettings photo_{.enabled = false, .dir = {}};
    cli::StopFlag stop_;
    std::unique_ptr<ReaderSession> session_;
    // Optional so each test can build the services with its own limits, or on a socket it hands
    // over, after the fixture exists.
    std::optional<cli::CardService> cards_;
    std::optional<cli::HttpService> http_;
    std::thread runner_;
    // Written by the service thread and read by the test, hence atomic.
    std::atomic<bool> returned_{false};
    int port_ = 0;
};

// What every answer carries, and an allowed page's answers its origin besides.
void ExpectCommonHeaders(const Answer& answer, const std::string& allowed) {
    // Expected on every answer, refusals included, so that no cache keeps or reuses an answer
    // meant for one origin.
    EXPECT_EQ(answer.header("Vary"), "Origin");
    EXPECT_EQ(answer.header("Cache-Control"), "no-store");
    EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), allowed);
    // No header may carry the wildcard value, so no page is ever allowed by "*".
    for (const auto& [name, value] : answer.headers) EXPECT_NE(value, "*") << name;
}

// Refusals carry a JSON object with a string "error".
void ExpectError(const Answer& answer) {
    EXPECT_EQ(answer.header("Content-Type"), "application/json; charset=utf-8");
    // Parsed without exceptions: a body that is not JSON yields a value that is no object, and the
    // assert reports the raw answer instead of throwing.
    const json body = json::parse(answer.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << answer.raw;
    EXPECT_TRUE(body["error"].is_string()) << answer.body;
}

// Each row gives the request headers, the path, and the status expected.
TEST_F(Service, OnlyNamedPagesReachTheReader) {
    Start();
    struct Row {
        std::vector<std::string> headers;
        std::string path;
        int status;
    };
    // A request with no Origin and no Sec-Fetch-Site is served as a local program's;
    // Sec-Fetch-Site alone is accepted only as exactly "none", and any Origin must equal Page
    // exactly, scheme, host and port, sent once.
    const Row rows[] = {
        {{PageOrigin}, "/card", 200},
        {{}, "/card", 200},  // curl or a local program
        {{"Sec-Fetch-Site: none"}, "/card", 200},  // the person's own navigation
        {{"Sec-Fetch-Site: NONE"}, "/card", 403},  // no browser's: values compare exactly
        {{PageOrigin, "Sec-Fetch-Site: cross-site"}, "/card", 200},
        {{"Origin: https://evil.example"}, "/card", 403},
        {{"Origin: https://desk.example:8443"}, "/card", 403},
        {{"Origin: http://desk.example"}, "/card", 403},
        {{"Origin: null"}, "/card", 403},
        {{"Origin:"}, "/card", 403},
        {{PageOrigin, PageOrigin}, "/card", 403},
        // A no-cors fetch, an <img> or a link of another page sends no Origin.
        {{"Sec-Fetch-Site: cross-site"}, "/card", 403},
        {{"Sec-Fetch-Site: same-site"}, "/card", 403},
        {{"Sec-Fetch-Site: same-origin"}, "/card", 403},
        {{"Sec-Fetch-Site: cross-site"}, "/events", 403},
        {{"Origin:"}, "/events", 403},
        {{"Sec-Fetch-Site: cross-site"}, "/health", 200},
        {{"Origin: https://evil.example"}, "/health", 403},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path + " " + (row.headers.empty() ? "(none)" : row.headers.front()));
        // The reader is called exactly when a /card request is answered 200; every refusal and
        // every /health leaves the count as it was.
        const int before = reader_.calls;
        const Answer answer = Get(row.path, row.headers);
        EXPECT_EQ(answer.status, row.status) << answer.raw;
        EXPECT_EQ(reader_.calls > before, row.status == 200 && row.path == "/card");
        // Only an allowed page's answer names its origin: two PageOrigin headers come first in
        // their row, but since that row is 403 its answer must carry no origin.
        const bool allowed = !row.headers.empty() && row.headers.front() == PageOrigin && row.status == 200;
        ExpectCommonHeaders(answer, allowed ? Page : "");
        if (row.status != 200) ExpectError(answer);
    }
}

// Rows pair a request target with a Host header (or none); a name or port other than the service's
// own is 421.
TEST_F(Service, HostAndTargetMustNameTheServiceItself) {
    Start();
    const std::string port = std::to_string(port_);
    // Another port that is sure to differ and stay valid: 65535 wraps to 1, any other port p
    // becomes p + 1.
    const std::string other = std::to_string(port_ == 65535 ? 1 : port_ + 1);
    struct Row {
        std::string target;
        std::optional<std::string> host;
        int status;
    };
    // localhost is accepted in any letter case, and an absolute target must be http to the
    // service's own name and port; [::1] is refused because the service listens on 127.0.0.1.
    const Row rows[] = {
        {"/health", "127.0.0.1:" + port, 200},
        {"/health", "localhost:" + port, 200},
        {"/health", "LocalHost:" + port, 200},
        {"/health", "evil.example:" + port, 421},  // a rebound name
        {"/health", "127.0.0.1:" + other, 421},
        {"/health", "127.0.0.1", 421},
        {"/health", "[::1]:" + port, 421},  // not the address listened on
        {"/health", std::nullopt, 421},
        {"http://127.0.0.1:" + port + "/health", "127.0.0.1:" + port, 200},
        {"HTTP://LOCALHOST:" + port + "/health", "127.0.0.1:" + port, 200},
        {"http://evil.example:" + port + "/health", "127.0.0.1:" + port, 421},
        {"http://127.0.0.1:" + other + "/health", "127.0.0.1:" + port, 421},
        {"https://127.0.0.1:" + port + "/health", "127.0.0.1:" + port, 421},
        {"ftp://127.0.0.1:" + port + "/health", "127.0.0.1:" + port, 421},
        {"http://127.0.0.1:" + port + "/health", "evil.example", 421},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.target + " Host: " + row.host.value_or("(none)"));
        const Answer answer = Exchange("GET " + row.target + " HTTP/1.1\r\n" +
                                       (row.host ? "Host: " + *row.host + "\r\n" : "") + "Connection: close\r\n\r\n");
        EXPECT_EQ(answer.status, row.status) << answer.raw;
    }
    // Every row asked for /health, so the reader was never called.
    EXPECT_EQ(reader_.calls, 0);
}

// A CORS preflight for GET with a content-type request header, sent with and without the
// private-network request.
TEST_F(Service, PreflightNamesMethodsAndHeaders) {
    Start();
    const std::string preflight = "OPTIONS /card HTTP/1.1\r\nHost: " + Host() +
                                  "\r\nConnection: close\r\nAccess-Control-Request-Method: GET\r\n"
                                  "Access-Control-Request-Headers: content-type\r\n";
    // The private-network allowance is "true" only when the preflight asked for it, and absent
    // otherwise.
    for (const bool privateNetwork : {false, true}) {
        SCOPED_TRACE(privateNetwork);
        const Answer answer = Exchange(preflight + PageOrigin + "\r\n" +
                                       (privateNetwork ? "Access-Control-Request-Private-Network: true\r\n" : "") + "\r\n");
        EXPECT_EQ(answer.status, 204) << answer.raw;
        ExpectCommonHeaders(answer, Page);
        EXPECT_EQ(answer.header("Access-Control-Allow-Methods"), "GET, OPTIONS");
        EXPECT_EQ(answer.header("Access-Control-Allow-Headers"), "Accept, Cache-Control, Content-Type, Last-Event-ID");
        EXPECT_EQ(answer.header("Access-Control-Allow-Private-Network"), privateNetwork ? "true" : "");
    }
    // A foreign origin's preflight is refused and gets no private-network allowance, even though
    // it asked.
    const Answer foreign = Exchange(preflight + "Origin: https://evil.example\r\n"
                                                "Access-Control-Request-Private-Network: true\r\n\r\n");
    EXPECT_EQ(foreign.status, 403);
    EXPECT_FALSE(foreign.has("Access-Control-Allow-Private-Network"));
    EXPECT_EQ(reader_.calls, 0);
}

// Each row sets the result of find, select and read, and expects the status, the error's code and
// the text with the returned value in hex.
TEST_F(Service, EachReaderOutcomeHasItsStatusAndError) {
    Start();
    struct Row {
        int find, select, read;
        int status;
        int code;
        const char* error;
    };
    // For a read of find code 0x80, the answer is 404 with code 2; select and read failures share
    // 422 and code 5, told apart by the function named in the text.
    const Row rows[] = {
        {FindNoCard, ReaderSuccess, ReaderSuccess, 404, 2, "no card on the reader (SDT_StartFindIDCard returned 0x80)"},
        {FindTimeout, ReaderSuccess, ReaderSuccess, 504, 3, "the reader did not answer in time (SDT_StartFindIDCard returned 0x02)"},
        {1, ReaderSuccess, ReaderSuccess, 503, 4, "the reader is not usable (SDT_StartFindIDCard returned 0x01)"},
        {FindCardFound, 0x81, ReaderSuccess, 422, 5, "the card could not be selected; put it on again (SDT_SelectIDCard returned 0x81)"},
        {FindCardFound, ReaderSuccess, 0x41, 422, 5, "the card could not be read; put it on again (SDT_ReadBaseMsg returned 0x41)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.error);
        reader_.find = row.find;
        reader_.select = row.select;
        reader_.read = row.read;
        const Answer answer = Get("/card", {PageOrigin});
        EXPECT_EQ(answer.status, row.status);
        ExpectCommonHeaders(answer, Page);
        EXPECT_EQ(json::parse(answer.body), (json{{"error", row.error}, {"code", row.code}}));
    }
    reader_.find = FindCardFound;
    reader_.select = reader_.read = ReaderSuccess;
    // A nation field that cannot be decoded is a 422 like a bad read, but with code 6.
    reader_.block.Set(NationField, u"ab");
    const Answer undecodable = Get("/card");
    EXPECT_EQ(undecodable.status, 422);
    EXPECT_EQ(json::parse(undecodable.body)["code"], 6);

    reader_.block = CardBlock::Sample();
    const Answer read = Get("/card");
    EXPECT_EQ(read.status, 200);
    const json record = json::parse(read.body);
    EXPECT_EQ(record["name"], "张三");
    EXPECT_EQ(record["id_number"], "11010119900101001X");
    // Photos are off in Start, so the record's photo is null.
    EXPECT_EQ(record["photo"], nullptr);
}

// /health reports status and version without any reader call.
TEST_F(Service, HealthNeverTouchesTheReader) {
    Start();
    const Answer answer = Get("/health");
    EXPECT_EQ(answer.status, 200);
    ExpectCommonHeaders(answer, "");
    // The request had no Origin, so the allow-origin header must be absent.
    EXPECT_EQ(json::parse(answer.body), (json{{"status", "ok"}, {"version", CARDREADER_VERSION}}));
    EXPECT_EQ(reader_.calls, 0);
}

// Eight concurrent /card requests; with each reader call held 20 ms, any overlap the service
// allowed would be likely to show.
TEST_F(Service, SimultaneousReadsTakeTheReaderInTurn) {
    reader_.delayMs = 20;
    Start();
    std::vector<std::future<Answer>> answers;
    for (int i = 0; i < 8; ++i) answers.push_back(std::async(std::launch::async, [this] { return Get("/card"); }));
    for (auto& answer : answers) {
        const Answer result = answer.get();
        EXPECT_EQ(result.status, 200);
        EXPECT_EQ(json::parse(result.body)["name"], "张三");
    }
    // Eight reads of 3 calls each (find, select, read) make 24.
    EXPECT_EQ(reader_.calls, 8 * 3);
    // At most one reader call was ever under way, so the reads took the reader strictly in turn.
    EXPECT_EQ(reader_.mostInside, 1);
}

// The first read is held at the gate while the second may wait only 300 ms for the reader.
TEST_F(Service, AReadWaitingTooLongForTheReaderIsTurnedAway) {
    reader_.CloseGate();
    // Started after the gate is closed, so the first read is sure to stop at it.
    Start({}, 300ms);
    auto first = std::async(std::launch::async, [this] { return Get("/card"); });
    ASSERT_TRUE(Eventually([this] { return reader_.held == 1; }));
    const Answer second = Get("/card", {PageOrigin});
    EXPECT_EQ(second.status, 503);
    ExpectCommonHeaders(second, Page);
    // A read turned away for waiting is 503 with code 4, the same code as an unusable reader.
    EXPECT_EQ(json::parse(second.body), (json{{"error", "the reader is busy with another read"}, {"code", 4}}));
    reader_.OpenGate();
    EXPECT_EQ(first.get().status, 200);
    // One ReadBaseMsg call in all: the turned-away read never reached the read.
    EXPECT_EQ(reader_.readCalls, 1);
}

// The watch starts with no card, so the first event is only sent once the test puts a card on.
TEST_F(Service, TheStreamNumbersItsEventsAndTellsWhenTheCardIsLifted) {
    reader_.find = FindNoCard;
    Start();
    EventStream events(port_);
    ASSERT_TRUE(events.Opened());
    EXPECT_NE(events.head().find("Access-Control-Allow-Origin: " + Page), std::string::npos);
    EXPECT_NE(events.head().find("Content-Type: text/event-stream"), std::string::npos);
    EXPECT_NE(events.head().find("X-Content-Type-Options: nosniff"), std::string::npos);

    struct Step {
        int find;
        const char* type;
    };
    // Two placings and two liftings, each expected as the next event in turn.
    const Step steps[] = {{FindCardFound, "card"}, {FindNoCard, "removed"}, {FindCardFound, "card"}, {FindNoCard, "removed"}};
    std::size_t seen = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.type);
        reader_.find = step.find;
        ASSERT_TRUE(events.WaitForEvents(seen + 1));
        const auto& event = events.events()[seen++];
        EXPECT_EQ(event.type, step.type);
        // Ids count from 1: after the first event seen is 1, so its id must be "1".
        EXPECT_EQ(event.id, std::to_string(seen));
        EXPECT_EQ(event.retry, "2000");
        if (std::string(step.type) == "card") {
            EXPECT_EQ(json::parse(event.data)["name"], "张三");
        } else {
            EXPECT_EQ(event.data, "{}");
        }
    }
}

// Two subscribers must see a card once each, from one watch loop and one read.
TEST_F(Service, SubscribersShareOneWatchLoopAndAJoinerIsToldOfTheLyingCard) {
    reader_.find = FindNoCard;
    Start();
    EventStream one(port_);
    ASSERT_TRUE(one.Opened());
    reader_.find = FindCardFound;
    ASSERT_TRUE(one.WaitForEvents(1));
    const int readsBefore = reader_.readCalls;

    // Joining while the card lies: its event at once, not another read.
    EventStream two(port_);
    ASSERT_TRUE(two.WaitForEvents(1));
    EXPECT_EQ(two.events()[0].type, "card");
    // A joiner is sent the event already told to the first subscriber, with the same id and data.
    EXPECT_EQ(two.events()[0].id, one.events()[0].id);
    EXPECT_EQ(two.events()[0].data, one.events()[0].data);
    // The joiner's event comes without any new read of the card.
    EXPECT_EQ(reader_.readCalls, readsBefore);

    // Several more polls with the card still there: a second loop, or a
    // card told twice, would show by now.
    const int finds = reader_.findCalls;
    // Waits for five more finds, so a second watch loop or a repeated event would have had time to
    // show.
    ASSERT_TRUE(Eventually([&] { return reader_.findCalls >= finds + 5; }));
    one.Drain();
    two.Drain();
    EXPECT_EQ(one.events().size(), 1u);
    EXPECT_EQ(two.events().size(), 1u);
    EXPECT_EQ(reader_.readCalls, readsBefore);
}

// Keep-alive comments come on an idle stream; 300 ms makes one arrive well within the wait.
TEST_F(Service, EventStreamKeepsProxiesAwake) {
    reader_.find = FindNoCard;
    cli::HttpLimits limits;
    // Only the keep-alive interval is changed; every other limit keeps its default.
    limits.keepAlive = 300ms;
    Start(limits);
    EventStream events(port_);
    ASSERT_TRUE(events.Opened());
    EXPECT_TRUE(events.WaitForText(": keep-alive\n\n"));
}

// With photos on, the record names the JPEG written; its bytes come as base64 only when the
// request asks with photo=base64.
TEST_F(Service, ThePhotoComesAsBase64OfTheBytesJustWrittenOnlyWhenAsked) {
    StartWithPhotos();
    // The JPEG is named after the card's id number and name, in the photo directory.
    const std::string jpg = photoDir_.dir() + "11010119900101001X张三.jpg";
    struct Row {
        std::string target;
        bool photo;
    };
    // /card and /events both take the parameter, and both answer with the JPEG path either way.
    const Row rows[] = {{"/card?photo=base64", true}, {"/card", false},
                        {"/events?photo=base64", true}, {"/events", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.target);
        json record;
        if (row.target.starts_with("/card")) {
            const Answer answer = Get(row.target);
            ASSERT_EQ(answer.status, 200) << answer.raw;
            record = json::parse(answer.body);
        } else {
            EventStream events(port_, row.target);
            ASSERT_TRUE(events.WaitForEvents(1));
            record = json::parse(events.events()[0].data);
        }
        EXPECT_EQ(record["photo"]["jpg"], jpg);
        const auto bytes = ReadBytes(jpg);
        ASSERT_FALSE(bytes.empty());
        if (row.photo) {
            EXPECT_EQ(record["photo"]["jpeg_base64"], cli::Base64(std::string(bytes.begin(), bytes.end())));
        } else {
            EXPECT_FALSE(record["photo"].contains("jpeg_base64"));
        }
    }
}

// Only the exact value base64 is accepted, after percent-decoding; unknown parameters are ignored.
TEST_F(Service, ThePhotoParameterAcceptsOnlyBase64) {
    Start();
    struct Row {
        std::string target;
        int status;
    };
    // Percent-encoded "base%36%34" decodes to base64 and is accepted; an empty or missing value,
    // another case, or a second photo parameter is 400, on /events as on /card.
    const Row rows[] = {
        {"/card?photo=base64", 200},  {"/card?photo=base%36%34", 200}, {"/card?other=1", 200},
        {"/card?photo=true", 400},    {"/card?photo=", 400},           {"/card?photo", 400},
        {"/card?photo=BASE64", 400},  {"/card?photo=base64&photo=jpeg", 400},
        {"/events?photo=true", 400},  {"/events?photo=", 400},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.target);
        const Answer answer = Get(row.target, {PageOrigin});
        EXPECT_EQ(answer.status, row.status) << answer.raw;
        ExpectCommonHeaders(answer, Page);
        if (row.status == 400) {
            EXPECT_EQ(json::parse(answer.body), (json{{"error", "the photo parameter accepts only base64"}}));
        }
    }
}

// Each malformed request gets its own status, a JSON error and the CORS headers, and /health still
// answers after each.
TEST_F(Service, BadHeadsGetTheirStatusWithCorsAndTheServiceGoesOn) {
    cli::HttpLimits limits;
    // Two seconds for idle and head, so a request the service waits on more bytes for still ends
    // in time.
    limits.idle = limits.head = 2s;
    Start(limits);
    // The allowed page's origin first, so every refusal can name it.
    const std::string start = "GET /card HTTP/1.1\r\nHost: " + Host() + "\r\n" + PageOrigin + "\r\n";
    std::string many;
    // Six hundred short headers of 17 to 19 bytes each.
    for (int i = 0; i < 600; ++i) many += "X-" + std::to_string(i) + ": abcdefghij\r\n";
    struct Row {
        const char* what;
        std::string request;
        int status;
    };
    // Header size goes to 431, any body to 413, an unknown path to 404 and a method other than GET
    // or OPTIONS to 405; a malformed line, a bare line feed, an asterisk target or two
    // Content-Lengths go to 400.
    const Row rows[] = {
        {"headers over 8 KiB", start + "X-Filler: " + std::string(8200, 'a') + "\r\n\r\n", 431},
        {"many small headers", start + many + "\r\n", 431},
        {"a body", start + "Content-Length: 5\r\n\r\nhello", 413},
        {"a chunked body", start + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 413},
        {"an unknown path", "GET /admin HTTP/1.1\r\nHost: " + Host() + "\r\n" + PageOrigin + "\r\nConnection: close\r\n\r\n", 404},
        {"POST", "POST /card HTTP/1.1\r\nHost: " + Host() + "\r\n" + PageOrigin + "\r\nContent-Length: 0\r\n\r\n", 405},
        {"DELETE", "DELETE /card HTTP/1.1\r\nHost: " + Host() + "\r\n" + PageOrigin + "\r\n\r\n", 405},
        {"HEAD", "HEAD /card HTTP/1.1\r\nHost: " + Host() + "\r\n" + PageOrigin + "\r\n\r\n", 405},
        {"a space before the colon", start + "X-Test : a\r\n\r\n", 400},
        {"a folded line", start + "X-Test: a\r\n b\r\n\r\n", 400},
        {"a folded line with a tab", start + "X-Test: a\r\n\tb\r\n\r\n", 400},
        {"NUL in a value", start + "X-Test: a" + std::string(1, '\0') + "b\r\n\r\n", 400},
        {"a control character in a value", start + "X-Test: a\x01" "b\r\n\r\n", 400},
        {"DEL in a value", start + "X-Test: a\x7f" "b\r\n\r\n", 400},
        {"a carriage return inside a value", start + "X-Test: a\rb\r\n\r\n", 400},
        {"a non-ASCII name", start + "X-T\xc3\xa9st: a\r\n\r\n", 400},
        {"a line without a colon", start + "X-Test\r\n\r\n", 400},
        {"an empty name", start + ": a\r\n\r\n", 400},
        {"a bare line feed", start + "X-Test: a\n\r\n", 400},
        {"an asterisk target", "OPTIONS * HTTP/1.1\r\nHost: " + Host() + "\r\n" + PageOrigin + "\r\n\r\n", 400},
        {"two Content-Lengths", start + "Content-Length: 0\r\nContent-Length: 1\r\n\r\n", 400},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Answer answer = Exchange(row.request);
        EXPECT_EQ(answer.status, row.status) << answer.raw;
        ExpectCommonHeaders(answer, Page);
        ExpectError(answer);
        // A 405 names the methods the service does take.
        if (row.status == 405) {
            EXPECT_EQ(answer.header("Allow"), "GET, OPTIONS");
        }
        // After every refusal a fresh connection is still served.
        EXPECT_EQ(Get("/health").status, 200);
    }
    EXPECT_EQ(reader_.calls, 0);
}

// With idle and head limits of 1 s: a silent connection is closed, and a head not finished in time
// gets 408.
TEST_F(Service, IdleConnectionsCloseAndSlowHeadsGet408) {
    cli::HttpLimits limits;
    // Both limits are 1 s, so each case ends within seconds.
    limits.idle = limits.head = 1s;
    Start(limits);

    // Nothing sent: closed without a word.
    const int idle = Connect();
    // A connection that never sent a byte is closed with no answer at all.
    const Received quiet = ReadUntilClosed(idle, Deadline);
    EXPECT_TRUE(quiet.closed);
    EXPECT_EQ(quiet.bytes, "");
    ::close(idle);

    // A head begun and never finished.
    const int partial = Connect();
    SendAll(partial, "GET /card HTTP/1.1\r\nHost: " + Host() + "\r\n" + PageOrigin + "\r\n");
    const Received cut = ReadUntilClosed(partial, Deadline);
    ::close(partial);
    EXPECT_TRUE(cut.closed);
    // The partial head already carried the allowed Origin, so even the 408 names the page.
    const Answer timedOut = ParseAnswer(cut.bytes);
    EXPECT_EQ(timedOut.status, 408) << cut.bytes;
    ExpectCommonHeaders(timedOut, Page);
    ExpectError(timedOut);

    // Every byte well within the idle limit, the whole head far beyond its own.
    const int slow = Connect();
    // Sends one byte at a time, up to 100 ms apart, each gap well under the 1 s idle limit; the
    // head of about 58 bytes takes some 5 s, beyond its 1 s limit.
    auto trickle = std::async(std::launch::async, [&] {
        const std::string request = "GET /card HTTP/1.1\r\nHost: " + Host() + "\r\nX-Slow: yes\r\n\r\n";
        for (char c : request) {
            if (::send(slow, &c, 1, MSG_NOSIGNAL) != 1) return;
            pollfd p{slow, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) return;  // the service answered
        }
    });
    // A slow client holds no one else up: /health is answered while the trickle goes on.
    EXPECT_EQ(Get("/health").status, 200);
    const Received slowAnswer = ReadUntilClosed(slow, Deadline);
    trickle.get();
    ::close(slow);
    EXPECT_EQ(ParseAnswer(slowAnswer.bytes).status, 408) << slowAnswer.bytes;
    EXPECT_EQ(reader_.calls, 0);
    EXPECT_EQ(Get("/health").status, 200);
}

// 205 idle connections and 50 streams hold 255 connections; the next request must still be served
// with none of them dropped.
TEST_F(Service, ManyIdleConnectionsAndStreamsLeaveRoomForMore) {
    reader_.find = FindNoCard;
    cli::HttpLimits limits;
    limits.idle = 120s;  // they must still be open when the service is asked
    Start(limits);
    std::vector<int> idle;
    // Idle connections that never send anything; 120 s keeps them from timing out during the test.
    for (int i = 0; i < 205; ++i) {
        idle.push_back(Connect());
        ASSERT_GE(idle.back(), 0) << i;
    }
    std::vector<std::unique_ptr<EventStream>> streams;
    for (int i = 0; i < 50; ++i) {
        streams.push_back(std::make_unique<EventStream>(port_));
        ASSERT_TRUE(streams.back()->Opened()) << i;
    }
    // The 256th connection, answered as any other.
    const Answer health = Get("/health", {PageOrigin});
    EXPECT_EQ(health.status, 200) << health.raw;
    ExpectCommonHeaders(health, Page);
    for (int fd : idle) EXPECT_FALSE(PeerClosed(fd));
    for (const auto& stream : streams) EXPECT_FALSE(PeerClosed(stream->fd()));
    for (int fd : idle) ::close(fd);
}

// With 4 connections and an overflow of 1, streams fill the budget; the next connection gets a 503
// and the one after is closed unanswered.
TEST_F(Service, BeyondTheConnectionBudgetOfBusyConnectionsA503WithCorsThenNothing) {
    reader_.find = FindNoCard;
    cli::HttpLimits limits;
    // A stream counts as busy, so none of the four can be closed to make room.
    limits.connections = 4;
    limits.overflow = 1;
    Start(limits);
    // Streams are busy: none of them may make room.
    std::vector<std::unique_ptr<EventStream>> streams;
    for (std::size_t i = 0; i < limits.connections; ++i) {
        streams.push_back(std::make_unique<EventStream>(port_));
        ASSERT_TRUE(streams.back()->Opened()) << i;
    }
    // Accepted in the order they came: this one is over the budget.
    const int over = Connect();
    // And this one beyond the overflow as well: closed unanswered.
    const int beyond = Connect();
    SendAll(beyond, "GET /health HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n");
    const Received nothing = ReadUntilClosed(beyond, Deadline);
    ::close(beyond);
    EXPECT_TRUE(nothing.closed);
    EXPECT_EQ(nothing.bytes, "");

    // The connection over the budget still reads its head, and gets its 503 with the page's CORS
    // headers.
    SendAll(over, "GET /card HTTP/1.1\r\nHost: " + Host() + "\r\n" + PageOrigin + "\r\n\r\n");
    const Answer refused = ParseAnswer(ReadUntilClosed(over, Deadline).bytes);
    ::close(over);
    EXPECT_EQ(refused.status, 503) << refused.raw;
    ExpectCommonHeaders(refused, Page);
    EXPECT_EQ(json::parse(refused.body), (json{{"error", "too many connections"}}));
    EXPECT_EQ(reader_.readCalls, 0);

    // Closing the streams frees their places, and /health is served again.
    streams.clear();
    EXPECT_TRUE(Eventually([this] { return Get("/health").status == 200; }));
}

// A body that cannot be framed or is too long gets its status, Connection: close, and nothing
// more: the bytes after the head are never served as a second request.
TEST_F(Service, ABodyThatCannotBeFramedOrIsTooLongClosesTheConnection) {
    Start();
    const std::string host = "Host: " + Host() + "\r\n";
    struct Row {
        const char* what;
        std::string field;
        int status;
    };
    // A transfer coding that is not a final chunked is 400, a length past the limit is 413, and a
    // length too large to parse as a number is 400.
    const Row rows[] = {
        {"a coding other than a final chunked", "Transfer-Encoding: identity\r\n", 400},
        {"a length far beyond the limit", "Content-Length: 100000000\r\n", 413},
        {"a length beyond any number", "Content-Length: 99999999999999999999999999\r\n", 400},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // What follows the head would be a second request if the first were served.
        const int fd = Connect();
        SendAll(fd, "GET /health HTTP/1.1\r\n" + host + row.field + "\r\nGET /card HTTP/1.1\r\n" + host + "\r\n");
        const Received received = ReadUntilClosed(fd, Deadline);
        ::close(fd);
        EXPECT_TRUE(received.closed);
        const Answer answer = ParseAnswer(received.bytes);
        EXPECT_EQ(answer.status, row.status) << received.bytes;
        EXPECT_EQ(answer.header("Connection"), "close");
        // A second status line would start at a later offset; searching from 1 skips the first at
        // 0.
        EXPECT_EQ(received.bytes.find("HTTP/1.1", 1), std::string::npos) << received.bytes;
    }
    EXPECT_EQ(reader_.calls, 0);
}

// A socket whose receive buffer is as small as the kernel allows, so the
// service's send queue fills soon after it stops reading.
int ConnectWithSmallBuffer(int port) {
    // The buffer is set before connect, so the small window is what the client advertises from the
    // start.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The kernel raises a size of 1 to its own minimum; the setsockopt result is not checked.
    const int size = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A client that stops reading is let go within the write limit, even though the kernel took every
// byte queued; a client that reads keeps its stream.
TEST_F(Service, AStreamWhoseClientStopsReadingIsLetGoThoughTheKernelTookItsBytes) {
    reader_.find = FindNoCard;
    cli::HttpLimits limits;
    // A comment every few milliseconds: the stalled client's window closes
    // soon, while our own queue stays empty, since the kernel takes it all.
    limits.keepAlive = 5ms;
    limits.write = 300ms;
    Start(limits);
    // Asks for /events with no Origin, as a local program may, and then never reads.
    const int stalled = ConnectWithSmallBuffer(port_);
    ASSERT_GE(stalled, 0);
    SendAll(stalled, "GET /events HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n");
    EventStream reading(port_);
    ASSERT_TRUE(reading.Opened());
    // The service's reset may not fit the client's closed window; a byte
    // from the client (which the service does not look at) has it sent again.
    EXPECT_TRUE(Eventually([&] {
        reading.Drain();
        SendAll(stalled, "\n");
        return PeerClosed(stalled);
    }));
    ::close(stalled);
    reading.Drain();
    // The reading stream stays open: only the stalled one was let go.
    EXPECT_FALSE(PeerClosed(reading.fd()));
    EXPECT_EQ(Get("/health").status, 200);
}

// With a budget of 5 and an overflow of 1, each new connection closes first the head begun
// earliest, then the other head, and only then the connection idle longest.
TEST_F(Service, AtTheBudgetANewConnectionTakesThePlaceOfTheOldestHeadThenOfTheLongestIdle) {
    cli::HttpLimits limits;
    // Long idle and head limits, so nothing closes on a timer during the test.
    limits.connections = 5;
    limits.overflow = 1;
    limits.idle = limits.head = 120s;
    Start(limits);
    const std::string health = "GET /health HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n";
    // One answer on a kept-alive connection. The service has one I/O thread:
    // by the time it answers, it has taken in every connection and byte that
    // came before the request.
    auto answered = [&](int fd) {
        SendAll(fd, health);
        std::string bytes;
        char buffer[4096];
        while (bytes.find("\"status\":\"ok\"") == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(Deadline).count())) <= 0) return false;
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) return false;
            bytes.append(buffer, static_cast<std::size_t>(got));
        }
        return true;
    };
    // Connected first and never used: once no head is open, it has been idle longest.
    const int a = Connect();  // idle longest
    const int b = Connect();
    // b and d start heads; c stays idle but was connected after a.
    SendAll(b, "GET /health HTTP/1.1\r\n");  // a head begun first
    const int c = Connect();
    const int d = Connect();
    SendAll(d, "GET /health HTTP/1.1\r\nHost: ");  // and another
    // The fifth connection fills the budget; its answer proves the service has taken in a to d and
    // the bytes sent on them.
    const int sync = Connect();
    ASSERT_TRUE(answered(sync));

    struct Step {
        const char* what;
        int evicted;
    };
    std::vector<int> open{a, b, c, d, sync};
    // Each fresh connection must evict exactly the connection named, while every other still open
    // stays open.
    for (const Step& step : {Step{"the head begun first", b}, Step{"the other head", d}, Step{"the longest idle", a}}) {
        SCOPED_TRACE(step.what);
        const int fresh = Connect();
        EXPECT_TRUE(answered(fresh));
        // The eviction is checked with Eventually since the close can reach the client after the
        // answer on the fresh connection.
        EXPECT_TRUE(Eventually([&] { return PeerClosed(step.evicted); }));
        std::erase(open, step.evicted);
        for (int fd : open) EXPECT_FALSE(PeerClosed(fd));
        open.push_back(fresh);
    }
    // Evicted sockets are still the test's descriptors and must be closed too.
    for (int fd : {a, b, d}) ::close(fd);
    for (int fd : open) ::close(fd);
}

// A read that throws is answered 503 with code 4, and the next read succeeds.
TEST_F(Service, AReadThatThrowsIsAnswered503AndTheNextReadsGoOn) {
    Start();
    reader_.throwInRead = true;
    const Answer failed = Get("/card", {PageOrigin});
    EXPECT_EQ(failed.status, 503) << failed.raw;
    ExpectCommonHeaders(failed, Page);
    EXPECT_EQ(json::parse(failed.body), (json{{"error", "the read failed inside cardread"}, {"code", 4}}));
    reader_.throwInRead = false;
    EXPECT_EQ(Get("/card").status, 200);
}

// The first two finds throw; the watch goes on and still reports the card.
TEST_F(Service, AWatchThatThrowsGoesOnWatching) {
    // Set before Start, so the watch's very first finds throw.
    reader_.findsThatThrow = 2;
    Start();
    EventStream events(port_);
    ASSERT_TRUE(events.Opened());
    ASSERT_TRUE(events.WaitForEvents(1));
    EXPECT_EQ(events.events()[0].type, "card");
    // Both throwing finds were used up, so the watch called find again after each failure.
    EXPECT_EQ(reader_.findsThatThrow, 0);
}

// A listening socket bound to a free loopback port is handed to the service, after a pipe has been
// refused.
TEST_F(Service, ServesOnASocketHandedOverAndRefusesOneThatIsNoInternetSocket) {
    const int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 in the address lets the kernel pick; getsockname then reads the port it chose.
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listening, 16), 0);
    socklen_t length = sizeof address;
    ::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length);

    MakeCards();
    // The listen address's port 0 is not bound here: Adopt takes over an existing socket instead
    // of Bind.
    http_.emplace(*cards_, cli::ListenAddress{"127.0.0.1", 0}, std::vector<std::string>{Page}, stop_);
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    // A pipe is no internet socket, so Adopt throws Error; the pipe stays the test's to close.
    EXPECT_THROW(http_->Adopt(pipe[0]), Error);
    ::close(pipe[0]);
    ::close(pipe[1]);
    // Adopt returns the socket's own port, checked against the port getsockname gave.
    port_ = http_->Adopt(listening);
    EXPECT_EQ(port_, ntohs(address.sin_port));
    RunService();
    const Answer answer = Get("/health", {PageOrigin});
    EXPECT_EQ(answer.status, 200) << answer.raw;
    ExpectCommonHeaders(answer, Page);
}

// With an idle exit, Run returns by itself once no connection has been open for that long, without
// a stop request.
TEST_F(Service, WithAnIdleExitRunReturnsOnceNoConnectionIsLeft) {
    reader_.find = FindNoCard;
    cli::HttpLimits limits;
    // Long enough that a loaded machine still connects before it, short
    // enough that the watch's three finds (at least 600 ms) pass it.
    limits.idleExit = 500ms;
    Start(limits);
    {
        EventStream events(port_);
        ASSERT_TRUE(events.Opened());
        // Far past the idle exit, yet the stream is still served.
        ASSERT_TRUE(Eventually([&] { return reader_.findCalls >= 3; }));
        // An open stream keeps the service running past the idle exit.
        EXPECT_FALSE(returned_);
        EXPECT_TRUE(events.WaitForText(": cardread events"));
    }
    // The stream's socket closed as its scope ended; after the idle exit Run returns.
    EXPECT_TRUE(Eventually([this] { return returned_.load(); }));
    // Run returned on its own: stop was never requested.
    EXPECT_FALSE(stop_.Requested());
    // The listening socket is closed once Run has returned.
    EXPECT_EQ(Connect(), -1);
}

// On stop, an idle connection is closed unanswered, a stream ends with its last chunk, accepting
// ends, and the read held at the gate still answers.
TEST_F(Service, StopLetsTheReadInProgressAnswerAndEndsEveryConnection) {
    reader_.CloseGate();
    Start();
    auto reading = std::async(std::launch::async, [this] { return Get("/card", {PageOrigin}); });
    ASSERT_TRUE(Eventually([this] { return reader_.held == 1; }));
    const int idle = Connect();
    EventStream events(port_);
    ASSERT_TRUE(events.Opened());

    // Requested while the read is held at the gate.
    stop_.Request();
    const Received idleEnd = ReadUntilClosed(idle, Deadline);
    ::close(idle);
    EXPECT_TRUE(idleEnd.closed);
    // The idle connection gets nothing, not even an error answer.
    EXPECT_EQ(idleEnd.bytes, "");
    // The stream ends with its zero-size chunk before the socket closes.
    EXPECT_TRUE(events.WaitForEnd());
    EXPECT_EQ(Connect(), -1);  // no longer accepting

    // Only after the gate opens can the held read finish and answer 200.
    reader_.OpenGate();
    const Answer answer = reading.get();
    EXPECT_EQ(answer.status, 200) << answer.raw;
    EXPECT_EQ(json::parse(answer.body)["name"], "张三");
    runner_.join();  // Run has returned
}

// A second service on the port in use fails in Bind with an Error naming the port, and the first
// goes on serving.
TEST_F(Service, ASecondServiceOnTheSamePortIsRefused) {
    Start();
    // No pages allowed; the second service is only made to try to bind.
    cli::HttpService second(*cards_, cli::ListenAddress{"127.0.0.1", port_}, {}, stop_);
    try {
        second.Bind();
        FAIL() << "bound a port already in use";
    } catch (const Error& error) {
        EXPECT_EQ(error.message(), "port " + std::to_string(port_) + " is in use");
    }
    EXPECT_EQ(Get("/health").status, 200);
}

// The soft and hard open-file limits to set, the soft limit expected after fitting, and the
// connection and overflow counts expected.
struct OpenFilesRow {
    rlim_t soft, hard;
    rlim_t softAfter;
    std::size_t connections, overflow;
};

// In a child: the limits are the whole process's.
[[noreturn]] void FitInChild(const OpenFilesRow& row) {
    // Set in the child process only, so the test process's own limits stay as they were.
    const rlimit set{row.soft, row.hard};
    // Exit code 2 means the limit could not be set, 1 that a result differed from the row.
    if (::setrlimit(RLIMIT_NOFILE, &set) != 0) _exit(2);
    std::size_t files = 0;
    // files receives the number of open files the fit settled on, which must equal the new soft
    // limit.
    const cli::HttpLimits limits = cli::FitOpenFileLimit({}, files);
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    // The soft limit, the files reported and both connection counts must all match the row.
    const bool right = now.rlim_cur == row.softAfter && files == row.softAfter &&
                       limits.connections == row.connections && limits.overflow == row.overflow;
    _exit(right ? 0 : 1);
}

// Each row runs in a child through EXPECT_EXIT, since the limits belong to the whole process.
TEST(OpenFileLimit, IsRaisedAsFarAsTheConnectionsNeedAndTheyShrinkToFitTheHardLimit) {
    // The defaults need 512 + 64 connections and 64 files for the rest.
    const OpenFilesRow rows[] = {
        {100, 1000, 640, 512, 64},
        {800, 1000, 800, 512, 64},  // already enough: left as it is
        {100, 300, 300, 207, 29},
    };
    for (const OpenFilesRow& row : rows) {
        SCOPED_TRACE(std::to_string(row.soft) + "/" + std::to_string(row.hard));
        // The child must exit with 0: every value matched.
        EXPECT_EXIT(FitInChild(row), ::testing::ExitedWithCode(0), "");
    }
}

// Method, target and origin are quoted, and a CR LF inside the origin is written as the escapes
// \r\n, so no header can start a forged line.
TEST(ServiceLog, OneLinePerRequestThatNoHeaderCanForge) {
    const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
    // The time is written with milliseconds and Z, and the duration with one decimal place: 1.25
    // is written 1.2ms.
    EXPECT_EQ(cli::RequestLogLine(when, "GET", "/card", "https://desk.example", 200, 1.25),
              "2023-11-14T22:13:20.123Z \"GET\" \"/card\" origin=\"https://desk.example\" 200 1.2ms");
    // A duration of 0 is written 0.0ms.
    EXPECT_EQ(cli::RequestLogLine(when, "GET", "/card", "x\r\n2023 forged", 403, 0),
              "2023-11-14T22:13:20.123Z \"GET\" \"/card\" origin=\"x\\r\\n2023 forged\" 403 0.0ms");
    // The journal keeps the time itself.
    EXPECT_EQ(cli::RequestLogLine(std::nullopt, "GET", "/health", "", 200, 0.5), "\"GET\" \"/health\" origin=- 200 0.5ms");
}

// A line for the journal carries its priority on each of its lines; for
// anything else it is the line as it is.
TEST(ServiceLog, TheJournalGetsEachLinesPriority) {
    using cli::Priority;
    // Each row gives a text, its priority, whether stderr is the journal, and what is written.
    const struct {
        std::string_view line;
        Priority priority;
        bool journal;
        std::string written;
    } rows[] = {
        {"cardread: serving on http://127.0.0.1:8765/", Priority::Info, false,
         "cardread: serving on http://127.0.0.1:8765/\n"},
        {"cardread: serving on http://127.0.0.1:8765/", Priority::Info, true,
         "<6>cardread: serving on http://127.0.0.1:8765/\n"},
        {"a page refused", Priority::Refusal, true, "<4>a page refused\n"},
        {"cardread: bad option\nUsage: cardread", Priority::Fault, true, "<3>cardread: bad option\n<3>Usage: cardread\n"},
        {"ends in a newline\n", Priority::Fault, true, "<3>ends in a newline\n"},
    };
    // For the journal each line gets its priority prefix (<6> Info, <4> Refusal, <3> Fault); a
    // trailing newline adds no empty line.
    for (const auto& row : rows) EXPECT_EQ(cli::LoggedLine(row.line, row.priority, row.journal), row.written) << row.line;

    // JOURNAL_STREAM names the very stream, or it is not the journal.
    TempDir dir;
    // A real file gives a device and inode to compare JOURNAL_STREAM with.
    const FileDescriptor file(::open((dir.path() / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    struct stat status {};
    ASSERT_EQ(::fstat(file.get(), &status), 0);
    const std::string same = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
    const std::string other = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino + 1);
    // Only "device:inode" matching the descriptor exactly is the journal.
    EXPECT_TRUE(cli::IsJournalStream(same.c_str(), file.get()));
    // Another inode, an empty text, a missing part, letters, or trailing characters all fail.
    for (const std::string& text : {other, std::string(), std::string(":"), std::string("12"), std::string("12:"),
                                     std::string("x:y"), same + "x"})
        EXPECT_FALSE(cli::IsJournalStream(text.c_str(), file.get())) << text;
    // No JOURNAL_STREAM at all, or an invalid descriptor, is never the journal.
    EXPECT_FALSE(cli::IsJournalStream(nullptr, file.get()));
    EXPECT_FALSE(cli::IsJournalStream(same.c_str(), -1));
}

// One or two leftover bytes give two or one "=" of padding; bytes with the high bit set, such as
// 0xff, must encode too.
TEST(Base64, MatchesTheStandardVectors) {
    const std::pair<const char*, const char*> rows[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
    };
    // The empty input encodes to the empty string.
    for (const auto& [in, out] : rows) EXPECT_EQ(cli::Base64(in), out) << in;
}

}  // namespace
}  // namespace cardreader::test
