// cardread --serve started as systemd starts it on its socket: the listener
// on descriptor 3 with LISTEN_FDS and LISTEN_PID, a notification socket for
// READY=1 and STOPPING=1, the pages from serve.conf, and the idle exit.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "cli/Process.h"
#include "cli/RawHttp.h"

namespace cardreader::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* Page = "https://desk.example";

// A TCP socket listening on the address (port 0), far above the descriptors
// a child moves, so that putting it on 3 overwrites nothing still to move.
int Listening(const std::string& host) {
    const bool v6 = host.find(':') != std::string::npos;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
        length = sizeof *a;
    }
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 16) != 0)
        throw std::runtime_error("cannot listen on " + host);
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 100);
    ::close(fd);
    return high;
}

int PortOf(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// The service manager's end of NOTIFY_SOCKET: a datagram socket, each
// datagram one message.
class Notifications {
public:
    explicit Notifications(const fs::path& path) : path_(path.string()) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot bind " + path_);
    }
    ~Notifications() { ::close(fd_); }
    Notifications(const Notifications&) = delete;
    Notifications& operator=(const Notifications&) = delete;

    const std::string& path() const { return path_; }

    // Every message up to and including the one asked for, or all that came
    // before the deadline.
    std::vector<std::string> WaitFor(const std::string& message, std::chrono::milliseconds deadline) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (std::find(got_.begin(), got_.end(), message) == got_.end()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            // What has come is taken even when the deadline has passed.
            if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) break;
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) got_.emplace_back(buffer, static_cast<std::size_t>(n));
        }
        return got_;
    }

private:
    std::string path_;
    int fd_ = -1;
    std::vector<std::string> got_;
};

// A copy of cardread with its libraries, a configuration home of its own
// (serve.conf written there when given) and a notification socket.
struct Desk {
    explicit Desk(std::optional<std::string> serveConf = std::nullopt)
        : program(InstallCardread(dir.path())), notifications(dir.path() / "notify") {
        if (!serveConf) return;
        fs::create_directories(config());
        std::ofstream(config() / "serve.conf") << *serveConf;
    }
    fs::path config() const { return dir.path() / "config" / "cardreader"; }
    std::map<std::string, std::string> Environment() const {
        return {{"XDG_CONFIG_HOME", (dir.path() / "config").string()}, {"NOTIFY_SOCKET", notifications.path()}};
    }

    TempDir dir;
    fs::path program;
    Notifications notifications;
};

// `cardread --serve` as systemd starts it: the socket on descriptor 3,
// LISTEN_FDS=1, and LISTEN_PID the pid the program runs as, which only the
// process itself knows before exec; a shell says it and execs.
// journal: standard error is taken for the journal's stream, as systemd
// says it in JOURNAL_STREAM; more: variables besides the desk's.
std::unique_ptr<Child> StartOnSocket(const Desk& desk, int socket, const std::vector<std::string>& args = {},
                                     bool journal = false, const std::map<std::string, std::string>& more = {}) {
    const std::string stream = journal ? "export JOURNAL_STREAM=$(stat -L -c %d:%i /dev/stderr); " : "";
    std::vector<std::string> words{"-c", stream + "export LISTEN_PID=$$; exec \"$0\" --serve \"$@\"",
                                   desk.program.string()};
    words.insert(words.end(), args.begin(), args.end());
    std::map<std::string, std::string> env = desk.Environment();
    env.insert(more.begin(), more.end());
    env["LISTEN_FDS"] = "1";
    ChildSetup setup;
    setup.beforeExec = [socket] { ::dup2(socket, 3); };
    return std::make_unique<Child>("/bin/sh", words, env, setup);
}

// The port a start line names, or 0.
std::string ServingOn(const std::string& err) {
    std::smatch match;
    return std::regex_search(err, match, std::regex(R"(serving on (http://\S+/))")) ? std::string(match[1]) : "";
}

// Waits for the answer to a request sent before the service ran.
Answer AnswerTo(int fd) {
    Answer answer = ParseAnswer(ReadUntilClosed(fd, 30s).bytes);
    ::close(fd);
    return answer;
}

int SendGet(const std::string& host, int port, const std::string& target) {
    const int fd = ConnectTo(host, port);
    SendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: " + HostOf(host, port) + "\r\nConnection: close\r\n\r\n");
    return fd;
}

const std::string NoPage =
    "cardread: no page is allowed (--allow-origin, serve.conf): every request from a web page will be refused.\n";

TEST(Activation, ServesThePassedSocketFromItsFirstRequestToItsStop) {
    const struct {
        const char* host;
        std::optional<std::string> serveConf;
        bool pageAllowed;
    } rows[] = {
        {"127.0.0.1", "# the front desk\n\nhttps://desk.example\n", true},
        {"::1", std::nullopt, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.host);
        Desk desk(row.serveConf);
        const int socket = Listening(row.host);
        const int port = PortOf(socket);
        // The first request arrives before the service runs, as the one that
        // makes systemd start it.
        const int first = SendGet(row.host, port, "/health");
        ASSERT_GE(first, 0);
        const auto child = StartOnSocket(desk, socket);
        ::close(socket);
        const Answer health = AnswerTo(first);
        EXPECT_EQ(health.status, 200) << health.raw;
        EXPECT_EQ(nlohmann::json::parse(health.body)["status"], "ok");
        EXPECT_EQ(desk.notifications.WaitFor("READY=1", 30s), std::vector<std::string>{"READY=1"});
        EXPECT_EQ(ServingOn(child->WaitForError("/\n", 30s)), "http://" + HostOf(row.host, port) + "/");

        const Answer card = Get(row.host, port, "/card", {"Origin: " + std::string(Page)});
        if (row.pageAllowed) {
            EXPECT_EQ(card.status, 200) << card.raw;
            EXPECT_EQ(card.header("Access-Control-Allow-Origin"), Page);
            EXPECT_EQ(nlohmann::json::parse(card.body)["id_number"], "110105199003151239");
        } else {
            EXPECT_EQ(card.status, 403) << card.raw;
        }
        EXPECT_EQ(Get(row.host, port, "/card", {"Origin: https://other.example"}).status, 403);

        child->Signal(SIGTERM);
        const Finished run = child->Wait(30s);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(desk.notifications.WaitFor("STOPPING=1", 30s), (std::vector<std::string>{"READY=1", "STOPPING=1"}));
        const std::size_t noPage = run.err.find(NoPage);
        EXPECT_EQ(noPage != std::string::npos, !row.pageAllowed) << run.err;
        EXPECT_EQ(run.err.find(NoPage, noPage + 1), std::string::npos) << run.err;
    }
}

// What an administrator filters by: each line's priority, and no time of
// the service's own beside the journal's.
TEST(Activation, UnderTheJournalEachLineCarriesItsPriority) {
    Desk desk("https://desk.example\n");
    const int socket = Listening("127.0.0.1");
    const int port = PortOf(socket);
    const auto child = StartOnSocket(desk, socket, {}, true);
    ::close(socket);
    ASSERT_FALSE(ServingOn(child->WaitForError("/\n", 30s)).empty());
    EXPECT_EQ(Get("127.0.0.1", port, "/health").status, 200);
    EXPECT_EQ(Get("127.0.0.1", port, "/card", {"Origin: https://other.example"}).status, 403);
    child->Signal(SIGTERM);
    const Finished run = child->Wait(30s);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(std::regex_match(run.err, std::regex("<6>cardread: serving on http://127\\.0\\.0\\.1:[0-9]+/\n"
                                                     "<6>\"GET\" \"/health\" origin=- 200 [0-9.]+ms\n"
                                                     "<4>\"GET\" \"/card\" origin=\"https://other.example\" 403 [0-9.]+ms\n")))
        << run.err;

    // A fault is the journal's err.
    Desk bad("not an origin\n");
    const int badSocket = Listening("127.0.0.1");
    const auto refused = StartOnSocket(bad, badSocket, {}, true);
    ::close(badSocket);
    EXPECT_TRUE(refused->Wait(30s).err.starts_with("<3>cardread: ")) << run.err;
}

TEST(Activation, ASocketThatIsNotLoopbackIsRefusedWith64) {
    Desk desk;
    const int socket = Listening("0.0.0.0");
    const int port = PortOf(socket);
    const auto child = StartOnSocket(desk, socket);
    ::close(socket);
    const Finished run = child->Wait(30s);
    EXPECT_EQ(run.status, 64);
    EXPECT_EQ(run.err, "cardread: the passed socket listens on 0.0.0.0:" + std::to_string(port) +
                           ", not on a loopback address; the service listens on 127.0.0.1 or [::1] only\n");
    EXPECT_EQ(desk.notifications.WaitFor("READY=1", 0ms), std::vector<std::string>{});
}

// The minute is the suite build's CARDREAD_TEST_IDLE_EXIT_MS here, so the
// test waits a second for what a desk waits a minute for.
TEST(Activation, StartedByItsSocketItEndsAnIdleWhileAfterItsLastConnectionAndTheSocketStartsItAgain) {
    constexpr auto idleExit = 1000ms;  // the line gives whole seconds
    Desk desk;
    const int socket = Listening("127.0.0.1");
    const int port = PortOf(socket);
    // Queued on the socket before the start, so the service is never idle
    // before it has answered, however slowly the test goes on.
    const int first = SendGet("127.0.0.1", port, "/health");
    const auto child =
        StartOnSocket(desk, socket, {}, false, {{"CARDREAD_TEST_IDLE_EXIT_MS", std::to_string(idleExit.count())}});
    ASSERT_EQ(AnswerTo(first).status, 200);
    const auto lastClosed = std::chrono::steady_clock::now();
    const Finished run = child->Wait(30s);
    const auto waited = std::chrono::steady_clock::now() - lastClosed;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_GE(waited, idleExit);
    EXPECT_TRUE(run.err.ends_with(
        "\ncardread: no connection for 1 s: exiting; the socket starts the service again at the next request\n"))
        << run.err;
    EXPECT_EQ(desk.notifications.WaitFor("STOPPING=1", 0ms), (std::vector<std::string>{"READY=1", "STOPPING=1"}));

    // The socket, which systemd holds meanwhile, still takes the next
    // request, and the next start answers it.
    const int next = SendGet("127.0.0.1", port, "/health");
    const auto again = StartOnSocket(desk, socket);
    EXPECT_EQ(AnswerTo(next).status, 200);
    ::close(socket);
}

// A file that cannot be used does not end the service, which would only be
// started again and again: it serves, refuses every page with the reason,
// and takes the file once it is fixed, at the next request.
TEST(Activation, EveryServeTakesItsPagesFromServeConf) {
    const std::string badLine = "# pages\nhttps://desk.example\n\nhttps://desk.example/app\n";
    const std::string badLineFault =
        "%s:4: 'https://desk.example/app' is not an origin of the form https://host[:port] with a host name or "
        "address and nothing after it";
    const struct {
        const char* label;
        std::vector<std::string> args;
        std::optional<std::string> serveConf;  // nothing: a directory in its place
        std::vector<std::string> allowed;
        std::string fault;  // with %s for the file
    } rows[] = {
        {"serve.conf's page", {}, "https://desk.example\n", {Page}, ""},
        {"with --allow-origin's", {"--allow-origin", "http://127.0.0.1:3000"}, "https://desk.example\n",
         {Page, "http://127.0.0.1:3000"}, ""},
        {"a bad line", {}, badLine, {Page}, badLineFault},
        {"not readable", {}, std::nullopt, {Page}, "cannot read %s: Is a directory"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        Desk desk(row.serveConf);
        const fs::path file = desk.config() / "serve.conf";
        if (!row.serveConf) fs::create_directories(file);
        std::vector<std::string> args{"--serve", "0"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        Child child(desk.program, args, desk.Environment());
        const std::string err = child.WaitForError("/\n", 30s);
        const std::string url = ServingOn(err);
        ASSERT_FALSE(url.empty()) << err;
        const int port = std::stoi(url.substr(url.rfind(':') + 1));
        if (!row.fault.empty()) {
            std::string fault = row.fault;
            fault.replace(fault.find("%s"), 2, file.string());
            EXPECT_EQ(err.substr(0, err.find('\n') + 1),
                      "cardread: " + fault + "; every page is refused until the file is fixed.\n");
            EXPECT_EQ(Get("127.0.0.1", port, "/health").status, 200);
            const Answer refused = Get("127.0.0.1", port, "/card", {"Origin: " + std::string(Page)});
            EXPECT_EQ(refused.status, 503) << refused.raw;
            EXPECT_EQ(nlohmann::json::parse(refused.body)["error"],
                      "the pages this service answers cannot be read: " + fault);
            // Fixed: the next request takes it, with no reload.
            fs::remove_all(file);
            std::ofstream(file) << "https://desk.example\n";
        }
        for (const std::string& origin : row.allowed)
            EXPECT_EQ(Get("127.0.0.1", port, "/health", {"Origin: " + origin}).header("Access-Control-Allow-Origin"),
                      origin);
        EXPECT_EQ(Get("127.0.0.1", port, "/health", {"Origin: https://other.example"}).status, 403);
    }
}

// SIGHUP (systemctl reload) reads every file again: a good one replaces the
// pages, a bad one leaves them as they were and says so in one line.
TEST(Activation, AReloadReadsThePagesAgainAndKeepsThemWhenAFileIsBad) {
    Desk desk("https://desk.example\n");
    const fs::path file = desk.config() / "serve.conf";
    Child child(desk.program, {"--serve", "0"}, desk.Environment());
    const std::string url = ServingOn(child.WaitForError("/\n", 30s));
    ASSERT_FALSE(url.empty());
    const int port = std::stoi(url.substr(url.rfind(':') + 1));
    const auto allowed = [port](const std::string& origin) {
        return Get("127.0.0.1", port, "/health", {"Origin: " + origin}).status == 200;
    };
    EXPECT_TRUE(allowed(Page));
    EXPECT_FALSE(allowed("https://new.example"));

    std::ofstream(file) << "https://new.example\n";
    child.Signal(SIGHUP);
    EXPECT_NE(child.WaitForError("pages read again from serve.conf: 1 page allowed\n", 30s).find("1 page allowed"),
              std::string::npos);
    EXPECT_TRUE(allowed("https://new.example"));
    EXPECT_FALSE(allowed(Page));

    std::ofstream(file) << "https://new.example\nnot an origin\n";
    child.Signal(SIGHUP);
    const std::string kept = "cardread: " + file.string() +
                             ":2: 'not an origin' is not an origin of the form http[s]://host[:port]; the pages stay "
                             "as they were.\n";
    EXPECT_NE(child.WaitForError(kept, 30s).find(kept), std::string::npos);
    EXPECT_TRUE(allowed("https://new.example"));

    // A reload is no stop: the first stop signal after it still lets the service end as it should.
    child.Signal(SIGTERM);
    const Finished run = child.Wait(30s);
    EXPECT_EQ(run.status, 0) << run.err;
}

// The files checked before they are rolled out: status 0 and nothing said,
// or the fault's file:line and status 1.
TEST(Activation, CheckConfigNamesTheFaultsFileAndLine) {
    Desk desk("https://desk.example\n");
    const fs::path good = desk.config() / "serve.conf";
    const fs::path bad = desk.dir.path() / "bad.conf";
    std::ofstream(bad) << "# pages\nhttps://desk.example/app\n";
    const struct {
        const char* label;
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } rows[] = {
        {"the service's files", {"--check-config"}, 0, "", ""},
        {"a file given", {"--check-config", good.string()}, 0, "", ""},
        {"a bad file", {"--check-config=" + bad.string()}, 1, "",
         "cardread: " + bad.string() +
             ":2: 'https://desk.example/app' is not an origin of the form https://host[:port] with a host name or "
             "address and nothing after it.\n"},
        {"a missing file", {"--check-config", bad.string() + ".none"}, 1, "",
         "cardread: cannot read " + bad.string() + ".none: No such file or directory.\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        Child child(desk.program, row.args, desk.Environment());
        const Finished run = child.Wait(30s);
        EXPECT_EQ(run.status, row.status);
        EXPECT_EQ(run.out, row.out);
        EXPECT_EQ(run.err, row.err);
    }
}

}  // namespace
}  // namespace cardreader::test
