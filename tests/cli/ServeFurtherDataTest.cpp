// cardread --serve and a card's further data: GET /reader, fingerprints only
// to an allowed page that asks of a service that allows them, and the 2023
// foreign card named on /card and in the watch.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "cli/Process.h"
#include "cli/RawHttp.h"
#include "cli/Record.h"

namespace cardreader::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string Cards = CARDREADER_TEST_DIR "/cards/";
const std::string SampleCards = CARDREADER_SOURCE_DIR "/devices/cards/";
const std::string BaseOnlyReader = CARDREADER_BIN_DIR "/../devices/base-only/libsdtapi.so";
const std::string Page = "https://desk.example";
const std::string PageOrigin = "Origin: " + Page;
const std::string Kind2023 = "a foreign permanent resident card of 2023, which this version does not decode";

// Started on a free port, the one page allowed; the port is read from its start line.
struct Served {
    Served(std::vector<std::string> args, std::map<std::string, std::string> env, bool baseOnly = false)
        : program(Install(dir, baseOnly)), child(program, WithServe(std::move(args)), env) {
        const std::string err = child.WaitForError("/\n", 30s);
        std::smatch match;
        if (std::regex_search(err, match, std::regex(R"(serving on http://(\S+):(\d+)/)"))) port = std::stoi(match[2]);
    }
    static fs::path Install(const TempDir& dir, bool baseOnly) {
        const fs::path program = InstallCardread(dir.path());
        if (baseOnly) fs::copy_file(BaseOnlyReader, dir.path() / "libsdtapi.so", fs::copy_options::overwrite_existing);
        return program;
    }
    static std::vector<std::string> WithServe(std::vector<std::string> args) {
        args.insert(args.begin(), {"--serve", "127.0.0.1:0", "--allow-origin", Page, "--no-photo"});
        return args;
    }
    Answer Get(const std::string& target, const std::vector<std::string>& headers = {PageOrigin}) const {
        return test::Get("127.0.0.1", port, target, headers);
    }

    TempDir dir;
    fs::path program;
    Child child;
    int port = 0;
};

Json AllFunctions(bool offered) {
    return {{"SDT_ReadBaseFPMsg", offered}, {"SDT_ReadNewAppMsg", offered}, {"SDT_GetSAMIDToStr", offered}};
}

TEST(ServeFurtherData, ReaderAnswersAllowedPagesWithTheReaderInfo) {
    for (const bool baseOnly : {false, true}) {
        SCOPED_TRACE(baseOnly ? "base-only library" : "full library");
        const Served served({}, {}, baseOnly);
        ASSERT_GT(served.port, 0);
        const Answer answer = served.Get("/reader");
        ASSERT_EQ(answer.status, 200) << answer.raw;
        EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), Page);
        const Json sam = baseOnly ? Json(nullptr) : Json("000102030405060708090A0B0C0D0E0F");
        EXPECT_EQ(Json::parse(answer.body), Json({{"sam_id", sam},
                                                  {"library", served.dir.dir() + "libsdtapi.so"},
                                                  {"simulated", !baseOnly},
                                                  {"functions", AllFunctions(!baseOnly)}}));
        // Another site's page, or one that sends no Origin but is a page all the same, gets nothing.
        EXPECT_EQ(served.Get("/reader", {"Origin: https://elsewhere.example"}).status, 403);
        EXPECT_EQ(served.Get("/reader", {"Sec-Fetch-Site: cross-site"}).status, 403);
    }
}

TEST(ServeFurtherData, ReaderThatDoesNotAnswerGivesTheFindsStatus) {
    const Served served({}, {{"SIMREADER_FAULT", "unusable"}});
    ASSERT_GT(served.port, 0);
    const Answer answer = served.Get("/reader");
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(Json::parse(answer.body),
              Json({{"error", "the reader is not usable (SDT_StartFindIDCard returned 0x01)"}, {"code", 4}}));
}

// Fingerprints reach a page only when the service allows them and the
// request asks; each refusal says why.
TEST(ServeFurtherData, FingerprintsOnlyWhenAllowedAndAsked) {
    const std::map<std::string, std::string> card{{"SIMREADER_CARD", SampleCards + "fingerprints.card"}};
    std::ifstream in(SampleCards + "fingerprints.fpt", std::ios::binary);
    const std::string templates{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const Json two = {{"count", 2},
                      {"base64", cli::Base64({reinterpret_cast<const std::uint8_t*>(templates.data()),
                                                    templates.size()})}};

    const Served allowing({"--allow-fingerprint"}, card);
    ASSERT_GT(allowing.port, 0);
    const Answer asked = allowing.Get("/card?fingerprint=base64");
    ASSERT_EQ(asked.status, 200) << asked.raw;
    EXPECT_EQ(Json::parse(asked.body)["fingerprints"], two);
    const Answer notAsked = allowing.Get("/card");
    ASSERT_EQ(notAsked.status, 200) << notAsked.raw;
    EXPECT_EQ(Json::parse(notAsked.body)["fingerprints"], nullptr);
    EXPECT_EQ(allowing.Get("/card?fingerprint=raw").status, 400);
    EXPECT_EQ(allowing.Get("/events?fingerprint=base64").status, 400);

    const Served refusing({}, card);
    ASSERT_GT(refusing.port, 0);
    const Answer refused = refusing.Get("/card?fingerprint=base64");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(Json::parse(refused.body)["error"],
              "fingerprints are given to pages only by a service started with --allow-fingerprint");
}

TEST(ServeFurtherData, AllowFingerprintWithALibraryWithoutTheFunctionStopsAtStartup) {
    TempDir dir;
    const fs::path program = Served::Install(dir, true);
    const Finished run = test::Run(program, {"--serve", "127.0.0.1:0", "--allow-fingerprint"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "cardread: " + dir.dir() + "libsdtapi.so has no SDT_ReadBaseFPMsg, which --allow-fingerprint needs.\n");
}

// On /card the card is 422 with code 8; the event stream sends nothing for
// it, and the service's stderr names it once for the placing.
TEST(ServeFurtherData, TheForeignCardOf2023IsNamedNotMisread) {
    Served served({}, {{"SIMREADER_CARD", Cards + "foreign2023.card"}});
    ASSERT_GT(served.port, 0);
    const Answer answer = served.Get("/card");
    EXPECT_EQ(answer.status, 422);
    EXPECT_EQ(Json::parse(answer.body), Json({{"error", Kind2023}, {"code", 8}}));

    const int stream = ConnectTo("127.0.0.1", served.port);
    ASSERT_GE(stream, 0);
    SendAll(stream, "GET /events HTTP/1.1\r\nHost: " + HostOf("127.0.0.1", served.port) + "\r\n" + PageOrigin + "\r\n\r\n");
    // The watch names it on its read of the placing (the /card read's line is its answer).
    const std::string named = "cardread: " + Kind2023 + "\n";
    auto times = [&] {
        const std::string err = served.child.WaitForError(named, 20ms);
        std::size_t n = 0;
        for (std::size_t at = err.find(named); at != std::string::npos; at = err.find(named, at + 1)) ++n;
        return n;
    };
    EXPECT_TRUE(WaitUntil([&] { return times() >= 1; }, 20s));
    // However many polls see it lying there: no event, and no second line.
    const Received events = ReadUntilClosed(stream, 1s);
    ::close(stream);
    EXPECT_EQ(times(), 1u);
    EXPECT_EQ(events.bytes.find("event: card"), std::string::npos) << events.bytes;
}

}  // namespace
}  // namespace cardreader::test
