// cardread --serve as a process on the simulated reader: the photo over
// HTTP, IPv6 loopback, a second copy on a port in use, and SIGTERM in the
// middle of a read.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>

#include <functional>
#include <future>
#include <regex>

#include <nlohmann/json.hpp>

#include "cli/Process.h"
#include "cli/RawHttp.h"
#include "cli/Http.h"
#include "cli/Record.h"
#include "cli/Service.h"

namespace cardreader::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The environment given, with a configuration home of the test's own, so
// that no serve.conf of the user running the tests allows a page.
std::map<std::string, std::string> OwnConfig(std::map<std::string, std::string> env, const TempDir& dir) {
    env.emplace("XDG_CONFIG_HOME", (dir.path() / "config").string());
    return env;
}

// Started on a free port; the port is read from its start line.
struct Served {
    Served(const std::vector<std::string>& args, std::map<std::string, std::string> env)
        : program(InstallCardread(dir.path())), child(program, args, OwnConfig(std::move(env), dir)) {
        const std::string err = child.WaitForError("/\n", 30s);
        std::smatch match;
        if (std::regex_search(err, match, std::regex(R"(serving on http://(\S+):(\d+)/)"))) {
            host = match[1];
            port = std::stoi(match[2]);
        }
    }
    TempDir dir;
    fs::path program;
    Child child;
    std::string host;
    int port = 0;
};

TEST(ServeProcess, PhotoAsBase64IsTheJpegBesideTheProgram) {
    Served served({"--serve", "0"}, {});
    ASSERT_GT(served.port, 0);
    const Answer answer = Get("127.0.0.1", served.port, "/card?photo=base64");
    ASSERT_EQ(answer.status, 200) << answer.raw;
    const auto record = nlohmann::json::parse(answer.body);
    const std::string jpg = served.dir.dir() + "110105199003151239陈思远.jpg";
    EXPECT_EQ(record["photo"]["jpg"], jpg);
    const auto bytes = ReadBytes(jpg);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(record["photo"]["jpeg_base64"], cli::Base64(std::string(bytes.begin(), bytes.end())));
    // Without asking, no photo bytes.
    EXPECT_FALSE(nlohmann::json::parse(Get("127.0.0.1", served.port, "/card").body)["photo"].contains("jpeg_base64"));
}

TEST(ServeProcess, ListensOnIpv6LoopbackWhenAsked) {
    Served served({"--serve", "[::1]:0"}, {});
    EXPECT_EQ(served.host, "[::1]");
    ASSERT_GT(served.port, 0);
    EXPECT_EQ(Get("::1", served.port, "/health").status, 200);
}

TEST(ServeProcess, ASecondCopyOnTheSamePortEndsAtOnce) {
    Served first({"--serve", "0"}, {});
    ASSERT_GT(first.port, 0);
    const std::string port = std::to_string(first.port);
    TempDir dir;
    const Finished second = test::Run(InstallCardread(dir.path()), {"--serve", port}, OwnConfig({}, dir));
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("cardread: port " + port + " is in use"), std::string::npos) << second.err;
    EXPECT_EQ(second.err.find("serving on"), std::string::npos) << second.err;
    EXPECT_EQ(Get("127.0.0.1", first.port, "/health").status, 200);
}

TEST(ServeProcess, AnOpenFileLimitTooLowToServeIsAStartFailureNamingTheLimitNeeded) {
    TempDir dir;
    ChildSetup setup;
    setup.beforeExec = [] {
        const rlimit low{64, 64};
        ::setrlimit(RLIMIT_NOFILE, &low);
    };
    const Finished run = test::Run(InstallCardread(dir.path()), {"--serve", "0"}, OwnConfig({}, dir), setup);
    EXPECT_EQ(run.status, 1) << run.err;
    const std::string needed = std::to_string(cli::OpenFilesNeeded(cli::MinConnections));
    EXPECT_NE(run.err.find("at least " + needed + " (ulimit -n " + needed + ")"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("serving on"), std::string::npos) << run.err;
}

TEST(ServeProcess, WithNoPageAllowedItSaysSoOnceAndServesHealth) {
    Served served({"--serve", "0"}, {});
    ASSERT_GT(served.port, 0);
    EXPECT_EQ(Get("127.0.0.1", served.port, "/health").status, 200);
    served.child.Signal(SIGTERM);
    const Finished run = served.child.Wait(30s);
    EXPECT_EQ(run.status, 0);
    const std::string line =
        "cardread: no page is allowed (--allow-origin, serve.conf): every request from a web page will be refused.\n";
    const std::size_t first = run.err.find(line);
    EXPECT_NE(first, std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(line, first + 1), std::string::npos) << run.err;

    Served allowing({"--serve", "0", "--allow-origin", "https://desk.example"}, {});
    allowing.child.Signal(SIGTERM);
    EXPECT_EQ(allowing.child.Wait(30s).err.find("no page is allowed"), std::string::npos);
}

// Waits until the simulated reader opens its card file: the read's last
// reader call is under way.
bool WaitForOpen(const fs::path& file, std::chrono::milliseconds wait, const std::function<void()>& start) {
    const int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, file.c_str(), IN_OPEN) < 0) return false;
    start();
    pollfd p{watch, POLLIN, 0};
    const bool opened = ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
    ::close(watch);
    return opened;
}

TEST(ServeProcess, SigtermLetsTheReadInProgressAnswer) {
    TempDir cards;
    for (const char* file : {"han.card", "han.wlt"})
        fs::copy_file(fs::path(CARDREADER_SOURCE_DIR) / "devices/cards" / file, cards.path() / file);
    const fs::path card = cards.path() / "han.card";
    Served served({"--serve", "0"}, {{"SIMREADER_CARD", card.string()}});
    ASSERT_GT(served.port, 0);
    std::future<Answer> answer;
    ASSERT_TRUE(WaitForOpen(card, 30s, [&] {
        answer = std::async(std::launch::async, [&] { return Get("127.0.0.1", served.port, "/card"); });
    }));
    served.child.Signal(SIGTERM);
    const Answer result = answer.get();
    EXPECT_EQ(result.status, 200) << result.raw;
    EXPECT_EQ(nlohmann::json::parse(result.body)["id_number"], "110105199003151239");
    const Finished run = served.child.Wait(30s);
    EXPECT_EQ(run.status, 0) << run.err;
    // Stopped accepting: nothing listens there any more.
    EXPECT_EQ(ConnectTo("127.0.0.1", served.port), -1);
}

}  // namespace
}  // namespace cardreader::test
