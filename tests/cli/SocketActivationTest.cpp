// The socket systemd passes: this test program re-executes itself as the
// service would be started (the socket on descriptor 3, LISTEN_FDS and
// LISTEN_PID set in the child), and the copy reports what it took.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include <gmock/gmock.h>

#include "cli/SocketActivation.h"
#include "cli/Process.h"

namespace cardreader::test {
namespace {

using namespace std::chrono_literals;

// Marks the re-executed copy: StartPassed sets it only in the forked child before exec, so only
// the copy takes the probing path below.
constexpr const char* ProbeVariable = "CARDREADER_TEST_PASSED_SOCKET_PROBE";

// The copy's side, before the tests run: one line on what it took.
const bool probed = [] {
    // In the test run itself the variable is absent and nothing happens. In the copy this runs
    // during static initialization, before the tests, and ends with _exit(0), so the copy never
    // runs a test.
    if (std::getenv(ProbeVariable) == nullptr) return false;
    std::string line;
    // TakePassedListener yields a listener, an empty result when nothing is passed to this process
    // ("none"), or throws PassedSocketRefused.
    try {
        const auto listener = cli::TakePassedListener();
        line = listener ? "listener " + listener->address.host + " " + std::to_string(listener->address.port) +
                              " fd " + std::to_string(listener->fd)
                        : "none";
        // Reached only when a listener was taken or none was passed, which is why the test expects
        // READY=1 exactly for lines that do not start with "refused".
        cli::NotifyReady();
    } catch (const cli::PassedSocketRefused& refused) {
        // fcntl(F_GETFD) returns -1 once descriptor 3 is closed, so the line shows whether the
        // refused socket was closed; every refused row expects " (closed)".
        line = std::string("refused: ") + refused.what() + (::fcntl(3, F_GETFD) == -1 ? " (closed)" : " (left open)");
    }
    // No row expects this suffix, so each case must leave LISTEN_FDS out of the environment.
    if (std::getenv("LISTEN_FDS") != nullptr) line += " (LISTEN_FDS left)";
    // The explicit flush is needed because _exit skips stdio flushing; without it the parent would
    // read an empty line from the pipe.
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    ::_exit(0);
}();

// A socket of the family and type, bound to the address (port 0), listening
// when asked; -1 on failure.
int Socket(int family, int type, const char* address, bool listening) {
    // Close-on-exec keeps these sockets out of the copy unless StartPassed moves them to
    // descriptor 3 or above.
    const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_storage storage{};
    socklen_t length = 0;
    // The storage is zeroed, so the port stays 0 and the kernel picks a free one at bind.
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &a->sin_addr);
        length = sizeof *a;
    } else if (family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, address, &a->sin6_addr);
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_un*>(&storage);
        a->sun_family = AF_UNIX;
        std::snprintf(a->sun_path, sizeof a->sun_path, "%s", address);
        // For AF_UNIX the whole struct is passed as the length, with the path NUL-terminated by
        // snprintf.
        length = sizeof *a;
    }
    // On failure the descriptor is closed and -1 returned; the test's ASSERT_GE then stops before
    // any row runs.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || (listening && ::listen(fd, 8) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Returns the bound port in host order, so the test can build the exact line the copy prints.
int PortOf(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

// The line is the copy's stdout without its trailing newline.
struct Probe {
    std::string line;
    std::string notified;  // what reached the notification socket
};

// Starts the copy as systemd starts a socket-activated service: the sockets
// from descriptor 3 on, LISTEN_FDS their number, LISTEN_PID the copy's own
// (or another's, with pidOffset).
Probe StartPassed(const std::vector<int>& sockets, const TempDir& dir, int pidOffset = 0) {
    // The unbound datagram socket here stands in for systemd's notification socket; the copy finds
    // it through NOTIFY_SOCKET.
    const std::string notify = dir.dir() + "notify";
    const int notifications = Socket(AF_UNIX, SOCK_DGRAM, notify.c_str(), false);
    int out[2];
    // A setup failure yields a line that no row expects, so the row fails instead of hanging.
    if (notifications < 0 || ::pipe2(out, O_CLOEXEC) != 0) return {"<setup failed>", ""};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        // Above every descriptor to move, so none is overwritten before it moved.
        std::vector<int> moved;
        for (const int fd : sockets) moved.push_back(::fcntl(fd, F_DUPFD_CLOEXEC, 100));
        // dup2 clears close-on-exec on the new descriptor, so only descriptors 3 and up survive
        // the exec. For example, with sockets {4, 3}, moving 4 to 3 directly would overwrite 3
        // before it moved.
        for (std::size_t i = 0; i < moved.size(); ++i) ::dup2(moved[i], static_cast<int>(3 + i));
        // With no sockets neither variable is set (the "none passed" row). A pidOffset of 1 names
        // a process other than the copy, whose pid exec keeps, so its sockets are not taken.
        if (!sockets.empty()) {
            ::setenv("LISTEN_FDS", std::to_string(sockets.size()).c_str(), 1);
            ::setenv("LISTEN_PID", std::to_string(::getpid() + pidOffset).c_str(), 1);
        }
        ::setenv("NOTIFY_SOCKET", notify.c_str(), 1);
        ::setenv(ProbeVariable, "1", 1);
        ::execl("/proc/self/exe", "probe", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    Probe probe;
    char buffer[4096];
    // The read ends only at end of file. That comes once the copy exits, because the parent closed
    // its write end above.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) probe.line.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    ::waitpid(pid, nullptr, 0);
    // The copy has already exited, so any notification is already queued. A refused copy sends
    // none, and a blocking recv would wait forever.
    const ssize_t n = ::recv(notifications, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) probe.notified.assign(buffer, static_cast<std::size_t>(n));
    ::close(notifications);
    ::unlink(notify.c_str());
    // Drops the newline that the copy's printf added.
    if (!probe.line.empty() && probe.line.back() == '\n') probe.line.pop_back();
    return probe;
}

// Each row forks a fresh copy with its own duplicates. A copy closing descriptor 3 leaves the
// test's descriptors open, so the same sockets serve every row.
TEST(SocketActivation, TakesOnlyALoopbackTcpListener) {
    TempDir dir;
    const int v4 = Socket(AF_INET, SOCK_STREAM, "127.0.0.1", true);
    const int v6 = Socket(AF_INET6, SOCK_STREAM, "::1", true);
    // Each socket from here on has a shape the copy must refuse: wildcard, another loopback
    // address, bound but not listening, UDP, a local socket, and a non-socket.
    const int any = Socket(AF_INET, SOCK_STREAM, "0.0.0.0", true);
    const int any6 = Socket(AF_INET6, SOCK_STREAM, "::", true);
    const int otherLoopback = Socket(AF_INET, SOCK_STREAM, "127.0.0.2", true);
    const int bound = Socket(AF_INET, SOCK_STREAM, "127.0.0.1", false);
    const int udp = Socket(AF_INET, SOCK_DGRAM, "127.0.0.1", false);
    const int local = Socket(AF_UNIX, SOCK_STREAM, (dir.dir() + "local").c_str(), true);
    const int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (const int fd : {v4, v6, any, any6, otherLoopback, bound, udp, local, file}) ASSERT_GE(fd, 0);

    // The suffix shared by the three refusals for the listening address.
    const std::string notLoopback = ", not on a loopback address; the service listens on 127.0.0.1 or [::1] only (closed)";
    struct Row {
        const char* label;
        std::vector<int> sockets;
        std::string line;
        int pidOffset = 0;
    } const rows[] = {
        {"IPv4 loopback", {v4}, "listener 127.0.0.1 " + std::to_string(PortOf(v4)) + " fd 3"},
        {"IPv6 loopback", {v6}, "listener ::1 " + std::to_string(PortOf(v6)) + " fd 3"},
        {"none passed", {}, "none"},
        {"passed to another process", {v4}, "none", 1},
        {"every IPv4 address", {any}, "refused: the passed socket listens on 0.0.0.0:" + std::to_string(PortOf(any)) + notLoopback},
        {"every IPv6 address", {any6}, "refused: the passed socket listens on [::]:" + std::to_string(PortOf(any6)) + notLoopback},
        {"another loopback address", {otherLoopback},
         "refused: the passed socket listens on 127.0.0.2:" + std::to_string(PortOf(otherLoopback)) + notLoopback},
        {"not listening", {bound}, "refused: the passed socket is not listening (closed)"},
        {"UDP", {udp}, "refused: the passed socket is not a TCP socket (closed)"},
        {"a local socket", {local}, "refused: the passed socket is not a TCP socket (closed)"},
        {"not a socket", {file}, "refused: the passed socket is not a TCP socket (closed)"},
        {"two", {v4, v6}, "refused: more than one socket was passed; the service listens on one (closed)"},
    };
    // The rows run in order against the same descriptors.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const Probe probe = StartPassed(row.sockets, dir, row.pidOffset);
        EXPECT_EQ(probe.line, row.line);
        // Ready is said only by a service that took its socket (or had none).
        EXPECT_EQ(probe.notified, probe.line.rfind("refused", 0) == 0 ? "" : "READY=1");
    }
    // Closed only after every row, since the rows reuse them.
    for (const int fd : {v4, v6, any, any6, otherLoopback, bound, udp, local, file}) ::close(fd);
}

}  // namespace
}  // namespace cardreader::test
