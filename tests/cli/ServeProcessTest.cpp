// cardread --serve as a process on the simulated reader: the photo over
// HTTP, IPv6 loopback, a second copy on a port in use, and SIGTERM in the
// middle of a read.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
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
// Run through wrapper (a program and its words before cardread's) when given.
std::pair<fs::path, std::vector<std::string>> Wrapped(const fs::path& program, const std::vector<std::string>& args,
                                                      const std::vector<std::string>& wrapper) {
    if (wrapper.empty()) return {program, args};
    std::vector<std::string> words(wrapper.begin() + 1, wrapper.end());
    words.push_back(program.string());
    words.insert(words.end(), args.begin(), args.end());
    return {wrapper.front(), words};
}

struct Served {
    Served(const std::vector<std::string>& args, std::map<std::string, std::string> env,
           const std::vector<std::string>& wrapper = {})
        : program(InstallCardread(dir.path())),
          child(Wrapped(program, args, wrapper).first, Wrapped(program, args, wrapper).second,
                OwnConfig(std::move(env), dir)) {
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

// The answer to a request sent from a socket made by uid: a child takes the
// uid before it makes the socket, as another user's program would.
Answer ExchangeAs(uid_t uid, const std::string& host, int port, const std::string& request) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe[0]);
        if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
        const std::string raw = Exchange(host, port, request).raw;
        const bool written = ::write(pipe[1], raw.data(), raw.size()) == static_cast<ssize_t>(raw.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(pipe[1]);
    std::string raw;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        raw.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return ParseAnswer(raw);
}

// Only the user the service runs for is answered: another user's client
// gets 403 and the reason for every request, a page's and a plain one's,
// and the reader is not called (no photo is made). Under the user unit's
// sandbox (PrivateUsers=: a user namespace that maps the service's own user
// alone, every other user to nobody) the kernel names the peer as that
// namespace sees it, and the same holds.
TEST(ServeProcess, AnotherUsersClientIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "a client of another user needs root to make";
    constexpr uid_t Nobody = 65534;
    constexpr uid_t Clerk = 1001;
    const std::string page = "https://desk.example";
    const std::vector<std::string> sandbox{"/usr/bin/unshare", "--user", "--map-user=0", "--map-group=0"};
    const struct {
        const char* label;
        uid_t uid;
        const char* host;
        std::string request;
        int status;
        bool sandboxed = false;
    } rows[] = {
        {"own user's page", 0, "127.0.0.1", "GET /card HTTP/1.1\r\nOrigin: " + page + "\r\n", 200},
        {"another user's page", Nobody, "127.0.0.1", "GET /card HTTP/1.1\r\nOrigin: " + page + "\r\n", 403},
        {"another user's curl", Clerk, "127.0.0.1", "GET /reader HTTP/1.1\r\n", 403},
        {"another user's health probe", Clerk, "127.0.0.1", "GET /health HTTP/1.1\r\n", 403},
        {"another user's preflight", Clerk, "127.0.0.1",
         "OPTIONS /card HTTP/1.1\r\nOrigin: " + page + "\r\nAccess-Control-Request-Method: GET\r\n", 403},
        {"another user over IPv6", Clerk, "::1", "GET /card HTTP/1.1\r\nOrigin: " + page + "\r\n", 403},
        {"own user, sandboxed", 0, "127.0.0.1", "GET /card HTTP/1.1\r\nOrigin: " + page + "\r\n", 200, true},
        {"another user, sandboxed", Clerk, "127.0.0.1", "GET /card HTTP/1.1\r\nOrigin: " + page + "\r\n", 403,
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const bool v6 = std::string(row.host) == "::1";
        Served served({"--serve", v6 ? "[::1]:0" : "0", "--allow-origin", page}, {},
                      row.sandboxed ? sandbox : std::vector<std::string>{});
        ASSERT_GT(served.port, 0);
        const Answer answer = ExchangeAs(
            row.uid, row.host, served.port,
            row.request + "Host: " + HostOf(row.host, served.port) + "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(answer.status, row.status) << answer.raw;
        const bool photo = fs::exists(served.dir.path() / "110105199003151239陈思远.bmp");
        if (row.status == 200) {
            EXPECT_TRUE(photo);
            continue;
        }
        EXPECT_EQ(nlohmann::json::parse(answer.body),
                  nlohmann::json({{"error", "this service reads cards only for the user it runs for; the connection "
                                            "comes from another user"}}));
        EXPECT_FALSE(photo);
        EXPECT_FALSE(fs::exists(served.dir.path() / "picture.wlt"));
        served.child.Signal(SIGTERM);
        const Finished run = served.child.Wait(30s);
        // One line for the request, a warning's.
        EXPECT_TRUE(std::regex_search(run.err, std::regex(" 403 [0-9.]+ms\n$"))) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;  // and the start line
    }
}

}  // namespace
}  // namespace cardreader::test
