// The service's rules without a socket: the raw head's syntax and Beast's
// parse of it, the framing, who may ask what and the answer's status, when a
// client that does not read is let go, and which connection makes room at
// the budget.
#include <gtest/gtest.h>

#include "cli/HttpPolicy.h"

namespace cardreader::test {
namespace {

using namespace std::chrono_literals;
using cli::Route;

// A head as the service reads it: its syntax looked at, then Beast's parse.
cli::RequestHead HeadOf(const std::string& raw) {
    cli::HeadSyntax syntax;
    EXPECT_EQ(syntax.Scan(raw, 8192), cli::HeadSyntax::State::Complete) << raw;
    cli::RequestHead head;
    EXPECT_EQ(cli::ParseHead(std::string_view(raw).substr(0, syntax.length()), 8192, head), cli::Parsed::Whole) << raw;
    return head;
}

const cli::ServiceNames Names{{"127.0.0.1:8765", "localhost:8765"}, {"https://desk.example"}, false, std::nullopt};

TEST(HeadSyntax, FindsTheEndAndRefusesWhatALenientParserWouldPass) {
    struct Row {
        const char* what;
        std::string bytes;
        cli::HeadSyntax::State state;
        std::size_t sound;  // where the lines that keep the syntax end
    };
    using State = cli::HeadSyntax::State;
    const std::string line = "GET / HTTP/1.1\r\n";
    const std::size_t host = line.size() + 9;
    const Row rows[] = {
        {"whole", line + "Host: a\r\n\r\n", State::Complete, host + 2},
        {"not yet ended", line + "Host: a\r\n", State::Incomplete, host},
        {"a bare line feed", line + "Host: a\n\r\n", State::Malformed, line.size()},
        {"a folded line", line + "Host: a\r\n c\r\n\r\n", State::Malformed, host},
        {"a blank before the colon", line + "A : b\r\n\r\n", State::Malformed, line.size()},
        {"NUL in a value", line + "A: b" + std::string(1, '\0') + "\r\n\r\n", State::Malformed, line.size()},
        {"a name that is not a token", line + "A\xc3\xa9: b\r\n\r\n", State::Malformed, line.size()},
        {"an empty head", "\r\n", State::Malformed, 0},
        {"past the limit unended", line + std::string(100, 'a'), State::TooLarge, line.size()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        cli::HeadSyntax syntax;
        EXPECT_EQ(syntax.Scan(row.bytes, 64), row.state);
        EXPECT_EQ(syntax.sound(), row.sound);
    }
    // Fed a byte at a time, the same head.
    const std::string head = line + "Origin:  https://desk.example \t\r\nHOST: a\r\n\r\nnext";
    cli::HeadSyntax syntax;
    std::size_t fed = 1;
    for (; syntax.Scan(std::string_view(head).substr(0, fed), 8192) == State::Incomplete; ++fed) {
    }
    EXPECT_EQ(fed, head.size() - 4);
    EXPECT_EQ(syntax.length(), head.size() - 4);
}

TEST(HeadParse, BeastReadsTheFieldsAndWhatARefusedHeadSaysBeforeItsFault) {
    const std::string line = "GET /card?photo=base64 HTTP/1.1\r\n";
    const cli::RequestHead head = HeadOf(line + "Origin:  https://desk.example \t\r\nHOST: a\r\nHost: b\r\n\r\n");
    EXPECT_EQ(head.method_string(), "GET");
    EXPECT_EQ(cli::LoggedPath(head), "/card");
    EXPECT_EQ(cli::Values(head, "origin"), std::vector<std::string_view>{"https://desk.example"});
    EXPECT_EQ(cli::Values(head, "host"), (std::vector<std::string_view>{"a", "b"}));

    // Beast's limit holds for a head the syntax passed, and so does its own strictness.
    cli::RequestHead parsed;
    const std::string large = line + "A: " + std::string(200, 'a') + "\r\n\r\n";
    EXPECT_EQ(cli::ParseHead(large, 100, parsed), cli::Parsed::TooLarge);
    EXPECT_EQ(cli::ParseHead(line + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n", 8192, parsed),
              cli::Parsed::Malformed);

    // A folded Origin: what comes before the fold, and only that, is read.
    const std::string folded = line + "Origin: https://desk.example\r\n .evil\r\nHost: a\r\n\r\n";
    cli::HeadSyntax syntax;
    ASSERT_EQ(syntax.Scan(folded, 8192), cli::HeadSyntax::State::Malformed);
    const cli::RequestHead sound = cli::SoundPart(folded, syntax);
    EXPECT_EQ(cli::LoggedPath(sound), "/card");
    EXPECT_EQ(cli::Values(sound, "origin"), std::vector<std::string_view>{"https://desk.example"});
    EXPECT_TRUE(cli::Values(sound, "host").empty());
}

TEST(RequestPolicy, EachHeadHasItsRouteOrItsRefusal) {
    struct Row {
        const char* what;
        std::string head;  // after the request line's method and target
        int status;
        Route route = Route::Refused;
        bool close = false;
    };
    const std::string host = "Host: 127.0.0.1:8765\r\n";
    const std::string page = "Origin: https://desk.example\r\n";
    auto get = [&](const std::string& target, const std::string& fields) {
        return "GET " + target + " HTTP/1.1\r\n" + host + fields + "\r\n";
    };
    const Row rows[] = {
        {"health", get("/health", ""), 200, Route::Health},
        {"a read from the page", get("/card", page), 200, Route::Card},
        {"a stream from curl", get("/events", ""), 200, Route::Events},
        {"absolute form naming us", "GET http://localhost:8765/card HTTP/1.1\r\n" + host + "\r\n", 200, Route::Card},
        {"absolute form elsewhere", "GET http://evil.example/card HTTP/1.1\r\n" + host + "\r\n", 421},
        {"an asterisk", "OPTIONS * HTTP/1.1\r\n" + host + "\r\n", 400, Route::Refused, true},
        {"another host", "GET /card HTTP/1.1\r\nHost: evil.example:8765\r\n\r\n", 421},
        {"the host in capitals", "GET /card HTTP/1.1\r\nHost: LOCALHOST:8765\r\n\r\n", 200, Route::Card},
        {"two hosts", get("/card", host), 421},
        {"no host", "GET /card HTTP/1.1\r\n\r\n", 421},
        {"another page", get("/card", "Origin: https://evil.example\r\n"), 403},
        {"another page's health", get("/health", "Origin: https://evil.example\r\n"), 403},
        {"two origins", get("/card", page + page), 403},
        {"the origin in capitals", get("/card", "Origin: https://DESK.example\r\n"), 403},
        {"a no-cors fetch from a site", get("/card", "Sec-Fetch-Site: cross-site\r\n"), 403},
        {"the person's own navigation", get("/events", "Sec-Fetch-Site: none\r\n"), 200, Route::Events},
        {"none in capitals is no browser's", get("/card", "Sec-Fetch-Site: NONE\r\n"), 403},
        {"none and a site", get("/card", "Sec-Fetch-Site: none\r\nSec-Fetch-Site: same-site\r\n"), 403},
        {"a site's health", get("/health", "Sec-Fetch-Site: cross-site\r\n"), 200, Route::Health},
        {"the page with a site", get("/card", page + "Sec-Fetch-Site: cross-site\r\n"), 200, Route::Card},
        {"an unknown path", get("/admin", page), 404},
        {"the photo as base64", get("/card?photo=base64", ""), 200, Route::Card},
        {"another photo value", get("/card?photo=png", ""), 400},
        {"a preflight", "OPTIONS /card HTTP/1.1\r\n" + host + page + "\r\n", 204, Route::Preflight},
        {"a preflight elsewhere", "OPTIONS /admin HTTP/1.1\r\n" + host + page + "\r\n", 404},
        {"POST", "POST /card HTTP/1.1\r\n" + host + "\r\n", 405, Route::Refused, true},
        {"HEAD", "HEAD /health HTTP/1.1\r\n" + host + "\r\n", 405, Route::Refused, true},
        {"a body", get("/card", "Content-Length: 5\r\n"), 413, Route::Refused, true},
        {"a huge body", get("/card", "Content-Length: 100000000\r\n"), 413, Route::Refused, true},
        {"an empty body", get("/health", "Content-Length: 0\r\n"), 200, Route::Health},
        {"the same length twice", get("/health", "Content-Length: 0, 0\r\n"), 200, Route::Health},
        {"chunked", get("/card", "Transfer-Encoding: chunked\r\n"), 413, Route::Refused, true},
        {"chunked in capitals", get("/card", "Transfer-Encoding: gzip, CHUNKED\r\n"), 413, Route::Refused, true},
        {"identity", get("/health", "Transfer-Encoding: identity\r\n"), 400, Route::Refused, true},
        {"chunked, then another", get("/card", "Transfer-Encoding: chunked, gzip\r\n"), 400, Route::Refused, true},
    };
    // Lengths Beast will not read (two that differ, no number) never come
    // this far: tests/cli/HeadParseTest.cpp has them.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const cli::Verdict verdict = cli::Screen(HeadOf(row.head), Names, false);
        EXPECT_EQ(verdict.status, row.status);
        EXPECT_EQ(verdict.route, row.route);
        EXPECT_EQ(verdict.close, row.close);
        EXPECT_EQ(verdict.route == Route::Refused, !verdict.error.empty());
    }
}

TEST(RequestPolicy, OverTheBudgetOnlyWhatWouldBeServedIsTold503) {
    const std::string head = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n\r\n";
    const cli::Verdict over = cli::Screen(HeadOf(head), Names, true);
    EXPECT_EQ(over.status, 503);
    EXPECT_TRUE(over.close);
    const std::string elsewhere = "GET /health HTTP/1.1\r\nHost: evil.example\r\n\r\n";
    EXPECT_EQ(cli::Screen(HeadOf(elsewhere), Names, true).status, 421);
}

// While the pages are not known every page, allowed or not, is told why;
// only /health answers, and a wrong Host is still 421.
TEST(RequestPolicy, PagesNotKnownAre503WithTheReason) {
    cli::ServiceNames names = Names;
    names.pagesFault = "the pages this service answers cannot be read: serve.conf:4: bad";
    const auto screen = [&names](const std::string& line) {
        return cli::Screen(HeadOf(line + "Host: 127.0.0.1:8765\r\nOrigin: https://desk.example\r\n\r\n"), names, false);
    };
    for (const char* line : {"GET /card HTTP/1.1\r\n", "GET /events HTTP/1.1\r\n", "GET /reader HTTP/1.1\r\n",
                             "OPTIONS /card HTTP/1.1\r\n"}) {
        const cli::Verdict verdict = screen(line);
        EXPECT_EQ(verdict.status, 503) << line;
        EXPECT_EQ(verdict.error, *names.pagesFault) << line;
    }
    EXPECT_EQ(screen("GET /health HTTP/1.1\r\n").route, Route::Health);
    EXPECT_EQ(cli::Screen(HeadOf("GET /card HTTP/1.1\r\nHost: evil.example\r\n\r\n"), names, false).status, 421);
}

TEST(RequestPolicy, CorsNamesOnlyOneAllowedPageAndThePreflightTheNetwork) {
    const std::string line = "OPTIONS /card HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n";
    EXPECT_EQ(cli::AllowedOrigin(HeadOf(line + "Origin: https://desk.example\r\n\r\n"), Names.origins),
              "https://desk.example");
    EXPECT_EQ(cli::AllowedOrigin(HeadOf(line + "Origin: https://evil.example\r\n\r\n"), Names.origins), "");
    EXPECT_EQ(cli::AllowedOrigin(
                  HeadOf(line + "Origin: https://desk.example\r\nOrigin: https://desk.example\r\n\r\n"), Names.origins),
              "");
    const auto preflight = cli::Screen(
        HeadOf(line + "Origin: https://desk.example\r\nAccess-Control-Request-Private-Network: true\r\n\r\n"), Names,
        false);
    EXPECT_TRUE(preflight.privateNetwork);
}

TEST(SendLedger, ALetGoOnceTheOldestUntakenPieceWaitedOrTooManyWait) {
    using Clock = cli::SendLedger::Clock;
    const Clock::time_point t0{};
    {
        cli::SendLedger ledger;
        ledger.Queued(100, t0);
        ledger.Queued(100, t0 + 10s);
        // All written, the kernel holds the second piece only: the first was taken.
        EXPECT_FALSE(ledger.Overdue(200, 100, t0 + 16s, 15s, 64));
        EXPECT_EQ(ledger.Waiting(), 1u);
        // The second has waited the limit in the kernel's queue.
        EXPECT_TRUE(ledger.Overdue(200, 100, t0 + 25s, 15s, 64));
        // Once taken, nothing is owed.
        EXPECT_FALSE(ledger.Overdue(200, 0, t0 + 99s, 15s, 64));
        EXPECT_EQ(ledger.Waiting(), 0u);
    }
    {
        // Our own queue counts too: not written is not taken.
        cli::SendLedger ledger;
        ledger.Queued(10, t0);
        EXPECT_TRUE(ledger.Overdue(0, 0, t0 + 15s, 15s, 64));
    }
    {
        cli::SendLedger ledger;
        for (int i = 0; i < 64; ++i) ledger.Queued(10, t0);
        EXPECT_TRUE(ledger.Overdue(640, 640, t0, 15s, 64));
        EXPECT_FALSE(ledger.Overdue(640, 630, t0, 15s, 64));
    }
}

TEST(Eviction, TheLongestWaitingHeadThenTheLongestIdle) {
    using State = cli::EvictionCandidate::State;
    const std::chrono::steady_clock::time_point t0{};
    struct Row {
        const char* what;
        std::vector<cli::EvictionCandidate> candidates;
        std::optional<std::size_t> chosen;
    };
    const Row rows[] = {
        {"the oldest head though an idle one is older",
         {{State::Idle, t0}, {State::Head, t0 + 2s}, {State::Head, t0 + 1s}, {State::Busy, t0}}, 2},
        {"no head: the longest idle", {{State::Idle, t0 + 3s}, {State::Busy, t0}, {State::Idle, t0 + 1s}}, 2},
        {"all busy", {{State::Busy, t0}, {State::Busy, t0}}, std::nullopt},
        {"none", {}, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(cli::ChooseEviction(row.candidates), row.chosen);
    }
}

}  // namespace
}  // namespace cardreader::test
