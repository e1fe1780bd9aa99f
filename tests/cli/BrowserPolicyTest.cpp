// `cardread --browser-policy`: the policy file each browser reads, naming
// exactly the pages the service would allow.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "cli/BrowserPolicy.h"
#include "cli/Process.h"
#include "support/TempDir.h"

namespace cardreader::cli {
namespace {

using nlohmann::json;

// Two origins share the host desk.example and differ only by port; the other two are loopback
// addresses, one IPv4 and one IPv6.
TEST(BrowserPolicy, EachBrowserGetsItsNarrowestListInTheShapeItReads) {
    const std::vector<std::string> origins{"https://desk.example", "https://desk.example:8443",
                                           "http://127.0.0.1:8000", "http://[::1]:8000"};
    // Chromium keeps each origin whole, scheme and port included, in the order given.
    EXPECT_EQ(json::parse(BrowserPolicy(Browser::Chromium, origins)),
              json({{"LoopbackNetworkAllowedForUrls", origins}}));
    // Firefox names sites without scheme or port: the two desk origins are one name.
    EXPECT_EQ(json::parse(BrowserPolicy(Browser::Firefox, origins)),
              json({{"policies",
                     {{"LocalNetworkAccess", {{"SkipDomains", {"desk.example", "127.0.0.1", "[::1]"}}}}}}}));
}

// The pages come from the command line and serve.conf, as the service takes them.
TEST(BrowserPolicy, TheProgramPrintsThePagesOfTheCommandLineAndServeConf) {
    const test::TempDir dir;
    // The temporary directory serves as XDG_CONFIG_HOME, so serve.conf is read from its cardreader
    // subdirectory.
    std::filesystem::create_directories(dir.path() / "cardreader");
    std::ofstream(dir.path() / "cardreader" / "serve.conf") << "# the desk\nhttps://desk.example\nhttp://127.0.0.1:8000\n";
    const std::map<std::string, std::string> env{{"XDG_CONFIG_HOME", dir.path().string()}};
    const std::filesystem::path cardread = std::filesystem::path(CARDREADER_BIN_DIR) / "cardread";

    const test::Finished chromium =
        test::Run(cardread, {"--browser-policy", "chromium", "--allow-origin", "http://127.0.0.1:8000"}, env);
    EXPECT_EQ(chromium.status, 0) << chromium.err;
    EXPECT_EQ(json::parse(chromium.out)["LoopbackNetworkAllowedForUrls"],
              json({"http://127.0.0.1:8000", "https://desk.example"}));
    const test::Finished firefox = test::Run(cardread, {"--browser-policy=firefox"}, env);
    EXPECT_EQ(firefox.status, 0) << firefox.err;
    // With no --allow-origin, only serve.conf's two pages remain, reduced to bare host names.
    EXPECT_EQ(json::parse(firefox.out)["policies"]["LocalNetworkAccess"]["SkipDomains"],
              json({"desk.example", "127.0.0.1"}));

    struct Refused {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int status;
        std::string says;
    };
    // An empty config home holds no serve.conf, so the last refusal has no page at all.
    const test::TempDir empty;
    // Bad usage ends with status 64; an empty page list is a separate failure, status 1.
    const Refused refusals[] = {
        {{"--browser-policy", "edge"}, env, 64, "'edge' is not chromium or firefox"},
        {{"--browser-policy", "chromium", "--watch"}, env, 64, "--browser-policy takes no other option"},
        {{"--browser-policy", "chromium", "--allow-origin", "null"}, env, 64, "--allow-origin"},
        // An empty policy would install quietly and change nothing.
        {{"--browser-policy", "firefox"}, {{"XDG_CONFIG_HOME", empty.path().string()}}, 1, "no page is allowed"},
    };
    for (const Refused& refused : refusals) {
        // The last argument differs in every row, so it names the failing case.
        SCOPED_TRACE(refused.args.back());
        const test::Finished run = test::Run(cardread, refused.args, refused.env);
        EXPECT_EQ(run.status, refused.status);
        // Only part of the message is matched, so the rest of its wording may change.
        EXPECT_NE(run.err.find(refused.says), std::string::npos) << run.err;
        // A refused run writes nothing to standard output; its reason goes to standard error.
        EXPECT_EQ(run.out, "");
    }
}

}  // namespace
}  // namespace cardreader::cli
