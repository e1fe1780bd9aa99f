// The HTTP service over a counting fake reader: who may read, what each
// reader outcome answers, one reader call at a time, and requests that try
// to wear the service down.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "cli/Http.h"
#include "support/CardBlock.h"

namespace cardreader::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A reader whose answers a test sets, counting every call and how many run at once.
class FakeReader : public Reader, public PhotoDecoder {
public:
    std::atomic<int> find{FindCardFound};
    std::atomic<int> select{ReaderSuccess};
    std::atomic<int> read{ReaderSuccess};
    std::atomic<int> delayMs{0};
    std::atomic<int> calls{0};
    std::atomic<int> findCalls{0};
    std::atomic<int> inside{0};
    std::atomic<int> mostInside{0};
    CardBlock block = CardBlock::Sample();

    int StartFindIDCard(int, unsigned char*, int) override {
        Call call(*this);
        ++findCalls;
        return find;
    }
    int SelectIDCard(int, unsigned char*, int) override {
        Call call(*this);
        return select;
    }
    int ReadBaseMsg(int, unsigned char* text, unsigned int* textLength, unsigned char*, unsigned int* photoLength,
                    int) override {
        Call call(*this);
        std::copy(block.bytes.begin(), block.bytes.end(), text);
        *textLength = CardTextSize;
        *photoLength = 0;
        return read;
    }
    int GetBmp(char*, int) override { return 0; }

private:
    struct Call {
        explicit Call(FakeReader& r) : reader(r) {
            ++reader.calls;
            const int now = ++reader.inside;
            for (int most = reader.mostInside; now > most && !reader.mostInside.compare_exchange_weak(most, now);) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(reader.delayMs.load()));
        }
        ~Call() { --reader.inside; }
        FakeReader& reader;
    };
};

const std::string Page = "https://desk.example";

class Service : public ::testing::Test {
protected:
    void Start(cli::HttpLimits limits = {}, std::chrono::milliseconds readerWait = cli::ReaderWait) {
        cards_.emplace(reader_, reader_, cli::PhotoSettings{.enabled = false, .dir = {}}, stop_, readerWait);
        http_.emplace(*cards_, cli::ListenAddress{"127.0.0.1", 0}, std::vector<std::string>{Page}, stop_, limits);
        port_ = http_->Bind();
        runner_ = std::thread([this] { http_->Run(); });
    }
    void TearDown() override {
        stop_.Request();
        if (runner_.joinable()) runner_.join();
    }

    httplib::Result Get(const std::string& path, httplib::Headers headers = {}) {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(30, 0);
        return client.Get(path.c_str(), headers);
    }
    std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }

    // Sends raw bytes (all at once) and reads what comes back until the
    // service closes or the wait ends.
    std::string Exchange(const std::string& request, std::chrono::milliseconds wait = 10s) {
        const int fd = Connect();
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::string answer = ReadUntilClosed(fd, wait);
        ::close(fd);
        return answer;
    }
    int Connect() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "connect";
        return fd;
    }
    static std::string ReadUntilClosed(int fd, std::chrono::milliseconds wait) {
        std::string answer;
        const auto end = std::chrono::steady_clock::now() + wait;
        char buffer[4096];
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            answer.append(buffer, static_cast<std::size_t>(got));
        }
        return answer;
    }
    static int StatusOf(const std::string& answer) {
        return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(answer.substr(9, 3)) : -1;
    }

    FakeReader reader_;
    cli::StopFlag stop_;
    std::optional<cli::CardService> cards_;
    std::optional<cli::HttpService> http_;
    std::thread runner_;
    int port_ = 0;
};

void ExpectNoWildcard(const httplib::Result& result) {
    for (const auto& [name, value] : result->headers) EXPECT_NE(value, "*") << name;
}

TEST_F(Service, OnlyNamedPagesReachTheReader) {
    Start();
    struct Row {
        std::optional<std::string> origin;
        int status;
        bool readerCalled;
    };
    const Row rows[] = {
        {Page, 200, true},
        {std::nullopt, 200, true},  // curl or a local program
        {"https://evil.example", 403, false},
        {"https://desk.example:8443", 403, false},
        {"http://desk.example", 403, false},
        {"null", 403, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.origin.value_or("(none)"));
        const int before = reader_.calls;
        httplib::Headers headers;
        if (row.origin) headers.emplace("Origin", *row.origin);
        const auto result = Get("/card", headers);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, row.status);
        EXPECT_EQ(reader_.calls > before, row.readerCalled);
        EXPECT_EQ(result->get_header_value("Vary"), "Origin");
        const bool allowed = row.status == 200 && row.origin;
        EXPECT_EQ(result->get_header_value("Access-Control-Allow-Origin"), allowed ? *row.origin : "");
        ExpectNoWildcard(result);
    }
}

TEST_F(Service, HostMustNameTheServiceItself) {
    Start();
    const std::string port = std::to_string(port_);
    struct Row {
        std::string host;
        int status;
    };
    const Row rows[] = {
        {"127.0.0.1:" + port, 200},
        {"localhost:" + port, 200},
        {"LocalHost:" + port, 200},
        {"evil.example:" + port, 421},  // a rebound name
        {"127.0.0.1:" + std::to_string(port_ + 1), 421},
        {"127.0.0.1", 421},
        {"[::1]:" + port, 421},  // not the address listened on
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.host);
        const int before = reader_.calls;
        const std::string answer =
            Exchange("GET /card HTTP/1.1\r\nHost: " + row.host + "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(StatusOf(answer), row.status) << answer;
        EXPECT_EQ(reader_.calls > before, row.status == 200);
    }
    EXPECT_EQ(StatusOf(Exchange("GET /card HTTP/1.1\r\nConnection: close\r\n\r\n")), 421);
}

TEST_F(Service, PreflightNamesMethodsAndAnswersThePrivateNetworkQuestion) {
    Start();
    httplib::Client client("127.0.0.1", port_);
    for (const bool privateNetwork : {false, true}) {
        SCOPED_TRACE(privateNetwork);
        httplib::Headers headers{{"Origin", Page}, {"Access-Control-Request-Method", "GET"}};
        if (privateNetwork) headers.emplace("Access-Control-Request-Private-Network", "true");
        const auto result = client.Options("/card", headers);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 204);
        EXPECT_EQ(result->get_header_value("Access-Control-Allow-Origin"), Page);
        EXPECT_EQ(result->get_header_value("Access-Control-Allow-Methods"), "GET, OPTIONS");
        EXPECT_TRUE(result->has_header("Access-Control-Allow-Headers"));
        EXPECT_EQ(result->get_header_value("Access-Control-Allow-Private-Network"), privateNetwork ? "true" : "");
        ExpectNoWildcard(result);
    }
    const auto foreign = client.Options("/card", {{"Origin", "https://evil.example"},
                                                  {"Access-Control-Request-Private-Network", "true"}});
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403);
    EXPECT_FALSE(foreign->has_header("Access-Control-Allow-Private-Network"));
    EXPECT_EQ(reader_.calls, 0);
}

TEST_F(Service, EachReaderOutcomeHasItsStatusAndError) {
    Start();
    struct Row {
        int find, select, read;
        int status;
        int code;
        const char* error;
    };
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
        const auto result = Get("/card");
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, row.status);
        EXPECT_EQ(json::parse(result->body), (json{{"error", row.error}, {"code", row.code}}));
    }
    reader_.find = FindCardFound;
    reader_.select = reader_.read = ReaderSuccess;
    reader_.block.Set(NationField, u"ab");
    const auto undecodable = Get("/card");
    ASSERT_TRUE(undecodable);
    EXPECT_EQ(undecodable->status, 422);
    EXPECT_EQ(json::parse(undecodable->body)["code"], 6);

    reader_.block = CardBlock::Sample();
    const auto read = Get("/card");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->status, 200);
    const json record = json::parse(read->body);
    EXPECT_EQ(record["name"], "张三");
    EXPECT_EQ(record["id_number"], "11010119900101001X");
    EXPECT_EQ(record["photo"], nullptr);
}

TEST_F(Service, HealthNeverTouchesTheReader) {
    Start();
    const auto result = Get("/health");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(json::parse(result->body), (json{{"status", "ok"}, {"version", CARDREADER_VERSION}}));
    EXPECT_EQ(reader_.calls, 0);
}

TEST_F(Service, SimultaneousReadsTakeTheReaderInTurn) {
    reader_.delayMs = 20;
    Start();
    std::vector<std::future<httplib::Result>> answers;
    for (int i = 0; i < 8; ++i) answers.push_back(std::async(std::launch::async, [this] { return Get("/card"); }));
    for (auto& answer : answers) {
        const auto result = answer.get();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 200);
        EXPECT_EQ(json::parse(result->body)["name"], "张三");
    }
    EXPECT_EQ(reader_.calls, 8 * 3);
    EXPECT_EQ(reader_.mostInside, 1);
}

TEST_F(Service, AReadWaitingTooLongForTheReaderIsTurnedAway) {
    reader_.delayMs = 400;  // one read: three calls, 1.2 s
    Start({}, 300ms);
    auto first = std::async(std::launch::async, [this] { return Get("/card"); });
    std::this_thread::sleep_for(100ms);
    const auto second = Get("/card");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 503);
    EXPECT_EQ(json::parse(second->body)["error"], "the reader is busy with another read");
    EXPECT_EQ(first.get()->status, 200);
}

// An /events stream read from a raw socket, so the test sees each event as it comes.
class EventStream {
public:
    EventStream(int fd, const std::string& host) : fd_(fd) {
        const std::string request = "GET /events HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " + Page + "\r\n\r\n";
        ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
        WaitFor(": cardread events", 5s);
    }
    ~EventStream() { ::close(fd_); }
    bool WaitFor(const std::string& text, std::chrono::milliseconds wait) {
        const auto end = std::chrono::steady_clock::now() + wait;
        while (received_.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buffer[4096];
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            received_.append(buffer, static_cast<std::size_t>(got));
        }
        return received_.find(text) != std::string::npos;
    }
    std::size_t Count(const std::string& text) const {
        std::size_t n = 0;
        for (auto at = received_.find(text); at != std::string::npos; at = received_.find(text, at + 1)) ++n;
        return n;
    }
    const std::string& received() const { return received_; }

private:
    int fd_;
    std::string received_;
};

TEST_F(Service, EventSubscribersShareOneWatchLoopAndSeeEachCardOnce) {
    reader_.find = FindNoCard;
    Start();
    EventStream one(Connect(), Host());
    EventStream two(Connect(), Host());
    EXPECT_NE(one.received().find("Access-Control-Allow-Origin: " + Page), std::string::npos);
    EXPECT_NE(one.received().find("Content-Type: text/event-stream"), std::string::npos);

    // Two subscribers, one loop: about one find call per 300 ms, not two.
    const int before = reader_.findCalls;
    std::this_thread::sleep_for(1500ms);
    EXPECT_LE(reader_.findCalls - before, 7);

    reader_.find = FindCardFound;
    ASSERT_TRUE(one.WaitFor("\n\n", 0ms) && one.WaitFor("张三", 5s));
    ASSERT_TRUE(two.WaitFor("张三", 5s));
    std::this_thread::sleep_for(1000ms);  // the card stays on: no second event
    one.WaitFor("never", 0ms);
    two.WaitFor("never", 0ms);
    EXPECT_EQ(one.Count("event: card\ndata: {"), 1u);
    EXPECT_EQ(two.Count("event: card\ndata: {"), 1u);
}

TEST_F(Service, EventStreamKeepsProxiesAwake) {
    reader_.find = FindNoCard;
    cli::HttpLimits limits;
    limits.keepAlive = 300ms;
    Start(limits);
    EventStream events(Connect(), Host());
    EXPECT_TRUE(events.WaitFor(": keep-alive\n\n", 3s));
}

TEST_F(Service, BadRequestsGetTheirStatusAndTheServiceGoesOn) {
    cli::HttpLimits limits;
    limits.idle = 2s;
    Start(limits);
    const std::string host = "Host: " + Host() + "\r\n";
    struct Row {
        const char* what;
        std::string request;
        int status;
    };
    const Row rows[] = {
        {"headers over 8 KiB", "GET /card HTTP/1.1\r\n" + host + "X-Filler: " + std::string(8200, 'a') + "\r\n\r\n", 431},
        {"many small headers", "GET /card HTTP/1.1\r\n" + host + [] {
             std::string many;
             for (int i = 0; i < 600; ++i) many += "X-" + std::to_string(i) + ": abcdefghij\r\n";
             return many;
         }() + "\r\n", 431},
        {"a body", "GET /card HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello", 413},
        {"a chunked body", "GET /card HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 413},
        {"an unknown path", "GET /admin HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 404},
        {"POST", "POST /card HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", 405},
        {"DELETE", "DELETE /card HTTP/1.1\r\n" + host + "\r\n", 405},
        {"HEAD", "HEAD /card HTTP/1.1\r\n" + host + "\r\n", 405},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(StatusOf(Exchange(row.request)), row.status);
        EXPECT_EQ(Get("/health")->status, 200);
    }
    EXPECT_EQ(reader_.calls, 0);
}

TEST_F(Service, ASlowClientIsCutOffWhileOthersAreServed) {
    cli::HttpLimits limits;
    limits.idle = 2s;
    Start(limits);
    const int fd = Connect();
    auto trickle = std::async(std::launch::async, [&] {
        const std::string request = "GET /card HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n";
        for (char c : request) {
            if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 1000) > 0) break;  // the service answered
        }
    });
    EXPECT_EQ(Get("/health")->status, 200);
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = ReadUntilClosed(fd, 10s);
    EXPECT_EQ(StatusOf(answer), 408);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    trickle.get();
    ::close(fd);
    EXPECT_EQ(Get("/health")->status, 200);
}

TEST_F(Service, IdleConnectionsAreClosedAndTheirNumberIsBounded) {
    cli::HttpLimits limits;
    limits.idle = 1s;
    limits.connections = 4;
    Start(limits);
    std::vector<int> idle;
    for (std::size_t i = 0; i < limits.connections; ++i) idle.push_back(Connect());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(StatusOf(Exchange("GET /health HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n", 2s)), 503);
    // Each idle one is closed by the service within its limit.
    for (int fd : idle) {
        EXPECT_EQ(ReadUntilClosed(fd, 3s), "");
        ::close(fd);
    }
    // Their threads are free once the service has seen each end.
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(Get("/health")->status, 200);
}

TEST(ServiceLog, OneLinePerRequestThatNoHeaderCanForge) {
    const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
    EXPECT_EQ(cli::RequestLogLine(when, "GET", "/card", "https://desk.example", 200, 1.25),
              "2023-11-14T22:13:20.123Z \"GET\" \"/card\" origin=\"https://desk.example\" 200 1.2ms");
    EXPECT_EQ(cli::RequestLogLine(when, "GET", "/card", "x\r\n2023 forged", 403, 0),
              "2023-11-14T22:13:20.123Z \"GET\" \"/card\" origin=\"x\\r\\n2023 forged\" 403 0.0ms");
}

TEST(Base64, MatchesTheStandardVectors) {
    const std::pair<const char*, const char*> rows[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(cli::Base64(in), out) << in;
}

}  // namespace
}  // namespace cardreader::test
