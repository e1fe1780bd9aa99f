// cardread's command line: each option in both its spellings, and the
// refusals, among them origins no browser would send.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/Options.h"
#include "cli/Process.h"

namespace cardreader::cli {
namespace {

std::string Refusal(const std::vector<std::string>& args) {
    try {
        ParseOptions(args);
    } catch (const UsageError& error) {
        return error.what();
    }
    return "<accepted>";
}

TEST(Options, EachOptionTakesItsValueInEitherSpelling) {
    const std::vector<std::string> spellings[][2] = {
        {{"--photo-dir", "/srv/photos"}, {"--photo-dir=/srv/photos"}},
        {{"--serve", "[::1]:8765", "--allow-origin", "https://desk.example"},
         {"--serve=[::1]:8765", "--allow-origin=https://desk.example"}},
        // A value may itself hold '=' or begin with '-'.
        {{"--photo-dir", "-a=b"}, {"--photo-dir=-a=b"}},
    };
    for (const auto& [apart, joined] : spellings) {
        SCOPED_TRACE(joined.front());
        const Options a = ParseOptions(apart), b = ParseOptions(joined);
        EXPECT_EQ(a.photoDir, b.photoDir);
        EXPECT_EQ(a.mode, b.mode);
        EXPECT_EQ(a.listen.host, b.listen.host);
        EXPECT_EQ(a.listen.port, b.listen.port);
        EXPECT_EQ(a.allowedOrigins, b.allowedOrigins);
    }
    EXPECT_EQ(ParseOptions({"--photo-dir=/srv/photos"}).photoDir, "/srv/photos");
    const Options serve = ParseOptions({"--serve=8765", "--allow-origin=http://127.0.0.1:3000",
                                        "--allow-origin", "https://[2001:db8::1]:8443"});
    EXPECT_EQ(serve.mode, Mode::Serve);
    EXPECT_EQ(serve.listen.port, 8765);
    EXPECT_EQ(serve.allowedOrigins,
              (std::vector<std::string>{"http://127.0.0.1:3000", "https://[2001:db8::1]:8443"}));
    EXPECT_EQ(ParseOptions({"--watch", "--no-photo"}).mode, Mode::Watch);
    EXPECT_TRUE(ParseOptions({"--no-photo"}).noPhoto);
    EXPECT_EQ(ParseOptions({"-h"}).mode, Mode::Help);
    EXPECT_EQ(ParseOptions({"--version"}).mode, Mode::Version);
    EXPECT_EQ(ParseOptions({}).mode, Mode::Once);
}

// `--serve` with no address takes the socket systemd passes; the next word
// is its address only when it is not an option.
TEST(Options, ServeWithoutAnAddressTakesThePassedSocket) {
    const Options alone = ParseOptions({"--serve"});
    EXPECT_EQ(alone.mode, Mode::Serve);
    EXPECT_TRUE(alone.passedSocket);
    const Options beforeOption = ParseOptions({"--serve", "--allow-origin", "https://desk.example"});
    EXPECT_TRUE(beforeOption.passedSocket);
    EXPECT_EQ(beforeOption.allowedOrigins, std::vector<std::string>{"https://desk.example"});
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--serve", "8765"}, {"--serve=8765"}, {"--serve", "8765", "--no-photo"}}) {
        SCOPED_TRACE(args.front());
        const Options addressed = ParseOptions(args);
        EXPECT_FALSE(addressed.passedSocket);
        EXPECT_EQ(addressed.listen.port, 8765);
    }
}

// Parsed now, for the reads of a card's further data.
TEST(Options, FingerprintAndReaderInfo) {
    EXPECT_TRUE(ParseOptions({"--fingerprint"}).fingerprint);
    EXPECT_TRUE(ParseOptions({"--watch", "--fingerprint"}).fingerprint);
    const Options serve = ParseOptions({"--serve", "8765", "--allow-fingerprint"});
    EXPECT_TRUE(serve.allowFingerprint);
    EXPECT_FALSE(serve.fingerprint);
    EXPECT_FALSE(ParseOptions({}).fingerprint);
    EXPECT_FALSE(ParseOptions({}).allowFingerprint);
    EXPECT_EQ(ParseOptions({"--reader-info"}).mode, Mode::ReaderInfo);
}

TEST(Options, RefusalsNameWhatIsWrong) {
    const struct {
        std::vector<std::string> args;
        std::string message;
    } rows[] = {
        {{"--frobnicate"}, "unknown option '--frobnicate'"},
        {{"--photo-dir"}, "--photo-dir needs a value"},
        {{"--photo-dir="}, "--photo-dir needs a directory"},
        {{"--watch=yes"}, "--watch takes no value"},
        {{"--no-photo="}, "--no-photo takes no value"},
        // Abbreviations are not taken: one that works today could name
        // another option tomorrow.
        {{"--wat"}, "unknown option '--wat'"},
        {{"--photo=/srv"}, "unknown option '--photo'"},
        {{"-x"}, "unknown option '-x'"},
        {{"photos"}, "unexpected argument 'photos'"},
        {{"--watch", "--", "--no-photo"}, "unexpected argument '--no-photo'"},
        {{"--serve="}, "--serve: '' has no port number from 0 to 65535"},
        {{"--serve", "photos"}, "--serve: 'photos' has no port number from 0 to 65535"},
        {{"--allow-fingerprint"}, "--allow-fingerprint needs --serve"},
        {{"--watch", "--allow-fingerprint"}, "--allow-fingerprint needs --serve"},
        {{"--allow-fingerprint=yes", "--serve", "0"}, "--allow-fingerprint takes no value"},
        {{"--fingerprint=2"}, "--fingerprint takes no value"},
        {{"--serve", "0", "--allow-fingerprint", "--fingerprint"},
         "--fingerprint is for a read or --watch; with --serve, --allow-fingerprint lets pages ask for them"},
        {{"--reader-info", "--no-photo"}, "--reader-info cannot be used with other options"},
        {{"--watch", "--reader-info"}, "--reader-info cannot be used with other options"},
        {{"--reader-info", "--fingerprint"}, "--reader-info cannot be used with other options"},
        {{"--reader-info", "--reader-info"}, "--reader-info cannot be used with other options"},
    };
    for (const auto& row : rows) EXPECT_EQ(Refusal(row.args), row.message) << row.args.front();
}

TEST(Options, AllowedOriginIsOneABrowserSends) {
    const struct {
        const char* origin;
        const char* why;  // how the refusal ends; nullptr: accepted
    } rows[] = {
        {"https://desk.example", nullptr},
        {"http://localhost:8080", nullptr},
        {"http://10.0.0.7:65535", nullptr},
        {"https://front_desk.corp.example:1", nullptr},
        {"http://[::1]:3000", nullptr},
        {"ftp://desk.example", "is not an http:// or https:// origin"},
        {"HTTPS://desk.example", "is not an http:// or https:// origin"},
        {"desk.example", "is not an origin of the form http[s]://host[:port]"},
        {"*", "is not an origin of the form http[s]://host[:port]"},
        {"https://Desk.example", "has upper-case letters; a browser sends the host in lower case"},
        {"https://desk.example/", "with a host name or address and nothing after it"},
        {"https://desk.example:8443/app", "with a host name or address and nothing after it"},
        {"https://user@desk.example", "with a host name or address and nothing after it"},
        {"https://", "with a host name or address and nothing after it"},
        {"https://desk..example", "with a host name or address and nothing after it"},
        {"https://desk.example.", "with a host name or address and nothing after it"},
        {"https://desk example", "with a host name or address and nothing after it"},
        {"http://300.1.2.3", "with a host name or address and nothing after it"},
        {"http://[::g]:80", "with a host name or address and nothing after it"},
        {"http://::1", "with a host name or address and nothing after it"},
        {"https://desk.example:", "has no port number from 1 to 65535"},
        {"https://desk.example:0", "has no port number from 1 to 65535"},
        {"https://desk.example:65536", "has no port number from 1 to 65535"},
        {"https://desk.example:08443", "has no port number from 1 to 65535"},
        {"https://desk.example:99999999999", "has no port number from 1 to 65535"},
        {"https://desk.example:443", "names the default port, which a browser leaves out: use 'https://desk.example'"},
        {"http://desk.example:80", "names the default port, which a browser leaves out: use 'http://desk.example'"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.origin);
        const std::string refusal = Refusal({"--serve", "0", "--allow-origin", row.origin});
        if (row.why == nullptr) {
            EXPECT_EQ(refusal, "<accepted>");
            EXPECT_TRUE(IsOrigin(row.origin));
        } else {
            EXPECT_THAT(refusal, testing::AllOf(testing::StartsWith("--allow-origin: '" + std::string(row.origin) + "' "),
                                                testing::EndsWith(row.why)));
            EXPECT_FALSE(IsOrigin(row.origin));
        }
    }
}

// The program's side: the joined spelling is used, and every refusal above
// ends it with 64 and the usage line.
TEST(Options, ProgramTakesTheJoinedSpellingAndRefusesWith64) {
    test::TempDir dir;
    const std::filesystem::path program = test::InstallCardread(dir.path());
    const std::string photos = dir.dir() + "photos";

    const test::Finished read = test::Run(program, {"--photo-dir=" + photos}, {});
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_NE(read.out.find("\"jpg\":\"" + photos + "/"), std::string::npos) << read.out;

    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--watch=1"}, {"--serve=0", "--allow-origin=https://desk.example:443"}, {"--photo-dir="}}) {
        const test::Finished run = test::Run(program, args, {});
        EXPECT_EQ(run.status, 64) << args.back();
        EXPECT_NE(run.err.find("\nusage: cardread "), std::string::npos) << run.err;
        EXPECT_TRUE(run.out.empty()) << run.out;
    }
}

}  // namespace
}  // namespace cardreader::cli
