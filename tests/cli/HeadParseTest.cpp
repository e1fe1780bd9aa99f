// Heads where two parsers could disagree, sent to the running service: each
// is answered as the table says, and none that is refused reaches the reader.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <regex>
#include <thread>

#include "cli/Http.h"
#include "cli/RawHttp.h"

namespace cardreader::test {
namespace {

using namespace std::chrono_literals;

// A reader that counts the calls that reach it and finds no card.
class CountingReader : public Reader, public PhotoDecoder {
public:
    std::atomic<int> calls{0};

    int StartFindIDCard(int, unsigned char*, int) override {
        ++calls;
        return 0x80;
    }
    int SelectIDCard(int, unsigned char*, int) override { return ++calls, 0x81; }
    int ReadBaseMsg(int, unsigned char*, unsigned int*, unsigned char*, unsigned int*, int) override {
        return ++calls, 0x41;
    }
    int GetBmp(char*, int) override { return ++calls, -1; }
};

const std::string Page = "https://desk.example";

class HeadParse : public ::testing::Test {
protected:
    void SetUp() override {
        cli::HttpLimits limits;
        limits.idle = limits.head = 3s;
        const cli::PhotoSettings noPhoto{.enabled = false, .dir = {}};
        session_ = cli::CardreadSession(reader_, reader_, noPhoto, [](std::chrono::milliseconds) {});
        cards_.emplace(*session_, noPhoto, stop_);
        http_.emplace(*cards_, cli::ListenAddress{"127.0.0.1", 0}, std::vector<std::string>{Page}, stop_, limits);
        port_ = http_->Bind();
        runner_ = std::thread([this] { http_->Run(); });
    }
    void TearDown() override {
        stop_.Request();
        runner_.join();
    }

    CountingReader reader_;
    cli::StopFlag stop_;
    std::unique_ptr<ReaderSession> session_;
    std::optional<cli::CardService> cards_;
    std::optional<cli::HttpService> http_;
    std::thread runner_;
    int port_ = 0;
};

// Every status line in what came back, in order, space-separated.
std::string Statuses(const std::string& bytes) {
    std::string statuses;
    static const std::regex line(R"(HTTP/1\.1 (\d{3}) )");
    for (auto it = std::sregex_iterator(bytes.begin(), bytes.end(), line); it != std::sregex_iterator(); ++it)
        statuses += (statuses.empty() ? "" : " ") + (*it)[1].str();
    return statuses;
}

TEST_F(HeadParse, EachHeadIsAnsweredAsBeforeAndNoRefusedOneReachesTheReader) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    const std::string origin = "Origin: " + Page + "\r\n";
    const std::string line = "GET /card HTTP/1.1\r\n";
    const std::string close = "Connection: close\r\n";
    // A head of exactly n bytes, its filler in one field.
    auto sized = [&](std::size_t n) {
        const std::string start = line + host + origin + close + "X-Pad: ";
        return start + std::string(n - start.size() - 4, 'a') + "\r\n\r\n";
    };
    struct Row {
        const char* what;
        std::string bytes;
        std::string statuses;  // every answer, in order
        bool reader;           // the head reached the reader
        bool cors;             // the first answer names the allowed page
    };
    const std::string nul(1, '\0');
    const Row rows[] = {
        {"a plain head", line + host + origin + close + "\r\n", "404", true, true},
        {"a duplicate Origin", line + host + origin + origin + close + "\r\n", "403", false, false},
        {"two Origins, one foreign", line + host + origin + "Origin: https://evil.example\r\n" + close + "\r\n", "403",
         false, false},
        {"a duplicate Host", line + host + host + origin + close + "\r\n", "421", false, true},
        {"a Host of another name beside ours", line + host + "Host: evil.example\r\n" + origin + close + "\r\n", "421",
         false, true},
        {"a folded Origin", line + host + origin + " .evil.example\r\n" + close + "\r\n", "400", false, true},
        {"a folded Origin with a tab", line + host + "Origin: https://evil.example\r\n\t" + Page + "\r\n\r\n", "400",
         false, false},
        {"a folded Host", line + host + " evil.example\r\n" + origin + "\r\n", "400", false, false},
        {"Origin with a blank before its colon", line + host + "Origin : " + Page + "\r\n" + close + "\r\n", "400",
         false, false},
        {"Host with a blank before its colon", line + "Host : 127.0.0.1:" + std::to_string(port_) + "\r\n" + origin +
                                                   "\r\n",
         "400", false, false},
        {"a NUL in Origin", line + host + "Origin: " + Page + nul + ".evil\r\n" + close + "\r\n", "400", false, false},
        {"a NUL in another value", line + host + origin + "X-Test: a" + nul + "b\r\n\r\n", "400", false, true},
        {"a bare CR in Origin", line + host + "Origin: " + Page + "\r.evil\r\n" + close + "\r\n", "400", false, false},
        {"a bare CR in another value", line + host + origin + "X-Test: a\rb\r\n\r\n", "400", false, true},
        {"LF-only lines", "GET /card HTTP/1.1\nHost: 127.0.0.1:" + std::to_string(port_) + "\nOrigin: " + Page + "\n\n",
         "400", false, false},
        {"one LF-only line", line + host + origin + "X-Test: a\n" + close + "\r\n", "400", false, true},
        {"an LF-only end", line + host + origin + close + "\n", "400", false, true},
        {"a field name with a space", line + host + origin + "X Test: a\r\n\r\n", "400", false, true},
        {"a field name with a space before Origin", line + host + "X Test: a\r\n" + origin + "\r\n", "400", false,
         false},
        {"a head of 8 KiB", sized(8 * 1024), "404", true, true},
        {"a head a byte over 8 KiB", sized(8 * 1024 + 1), "431", false, true},
        {"a head of 64 KiB", sized(64 * 1024), "431", false, true},
        {"two heads in one packet", line + host + origin + "\r\n" + line + host + origin + close + "\r\n", "404 404",
         true, true},
        {"a refused head, then one that would be served", line + host + "Origin: https://evil.example\r\n\r\n" + line +
                                                              host + origin + close + "\r\n",
         "403 404", true, false},
        {"a malformed head, then one that would be served",
         line + host + origin + "X Test: a\r\n\r\n" + line + host + origin + close + "\r\n", "400", false, true},
        {"a head, then a second with a folded Origin", line + host + "\r\n" + line + host + origin + " .x\r\n\r\n",
         "404 400", true, false},
        // Framing Beast will not read is a malformed head; these three were 413
        // while a hand parser judged the framing, and close as they did.
        {"a chunked body with a Content-Length", line + host + origin + "Transfer-Encoding: chunked\r\n"
                                                                        "Content-Length: 5\r\n\r\n",
         "400", false, true},
        {"a Content-Length with a chunked body", line + host + origin + "Content-Length: 5\r\n"
                                                                        "Transfer-Encoding: chunked\r\n\r\n",
         "400", false, true},
        {"a length beyond any number", line + host + origin + "Content-Length: 99999999999999999999999999\r\n\r\n",
         "400", false, true},
        {"a POST with a length that is no number", "POST /card HTTP/1.1\r\n" + host + origin + "Content-Length: x\r\n\r\n",
         "405", false, true},
        {"the same Content-Length twice", line + host + origin + "Content-Length: 0\r\nContent-Length: 0\r\n" + close +
                                              "\r\n",
         "404", true, true},
        {"chunked, then another coding in a second field",
         line + host + origin + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n", "400", false, true},
        {"a length that is no number", line + host + origin + "Content-Length: -1\r\n\r\n", "400", false, true},
        {"two Content-Lengths that differ", line + host + origin + "Content-Length: 0\r\nContent-Length: 1\r\n\r\n",
         "400", false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const int before = reader_.calls;
        const int fd = ConnectTo("127.0.0.1", port_);
        ASSERT_GE(fd, 0);
        SendAll(fd, row.bytes);
        const Received received = ReadUntilClosed(fd, 30s);
        ::close(fd);
        EXPECT_TRUE(received.closed);
        EXPECT_EQ(Statuses(received.bytes), row.statuses) << received.bytes;
        EXPECT_EQ(reader_.calls > before, row.reader);
        const Answer first = ParseAnswer(received.bytes);
        EXPECT_EQ(first.header("Access-Control-Allow-Origin"), row.cors ? Page : "") << received.bytes;
    }
}

}  // namespace
}  // namespace cardreader::test
