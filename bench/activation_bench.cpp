// The first /health of a service started by its socket: the connection made
// and the request sent while nothing runs, then cardread started on the
// socket as systemd starts it (descriptor 3, LISTEN_FDS, LISTEN_PID), and
// the clock stops when the whole answer has arrived. Each run starts from a
// fresh socket with the last copy gone.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"

namespace cardreader::bench {
namespace {

// A listening socket on 127.0.0.1 and a free port, above the descriptors
// the child moves.
int Listening(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    port = ntohs(address.sin_port);
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 100);
    ::close(fd);
    return high;
}

int Connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot connect");
    return fd;
}

// The environment of the started copy: ours without anything of a service
// manager's, its configuration home in the copy's directory.
std::vector<std::string> ServiceEnvironment(const std::string& configHome) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        if (entry.rfind("LISTEN_", 0) != 0 && entry.rfind("NOTIFY_SOCKET=", 0) != 0 &&
            entry.rfind("XDG_CONFIG_HOME=", 0) != 0 && entry.rfind("SIMREADER_", 0) != 0)
            env.push_back(entry);
    }
    env.push_back("XDG_CONFIG_HOME=" + configHome);
    env.push_back("LISTEN_FDS=1");
    env.push_back("LISTEN_PID=");  // the child's pid, written in after fork
    return env;
}

// One activation; the seconds from connect to the answer's last byte.
double FirstHealth(const std::string& program, std::vector<std::string> env) {
    int port = 0;
    const int socket = Listening(port);
    const std::string request =
        "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>("--serve"), nullptr};
    std::string& pidEntry = env.back();
    pidEntry.resize(pidEntry.size() + 16, '\0');
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);

    const auto start = std::chrono::steady_clock::now();
    const int client = Connect(port);
    if (::send(client, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        throw std::runtime_error("cannot send the request");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        char* digits = pidEntry.data() + std::strlen("LISTEN_PID=");
        char reversed[16];
        int count = 0;
        for (pid_t self = ::getpid(); self > 0; self /= 10) reversed[count++] = static_cast<char>('0' + self % 10);
        while (count > 0) *digits++ = reversed[--count];
        ::dup2(socket, 3);
        ::dup2(quiet, STDERR_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    std::string answer;
    char buffer[4096];
    for (ssize_t got; (got = ::recv(client, buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(got));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    ::close(client);
    ::close(quiet);
    ::close(socket);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (answer.rfind("HTTP/1.1 200 ", 0) != 0 || answer.find("\"status\":\"ok\"") == std::string::npos)
        throw std::runtime_error("no /health answer: " + answer.substr(0, 200));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the service did not stop cleanly");
    return seconds;
}

std::vector<double> runs;  // milliseconds, in the order made

void BM_FirstHealthAfterActivation(benchmark::State& state) {
    static const ProgramDirCopy copy({CARDREAD_FILE});
    try {
        // A desk's one allowed page, as an installed desk has.
        std::filesystem::create_directories(copy.path() / "config/cardreader");
        std::ofstream(copy.path() / "config/cardreader/serve.conf") << "https://desk.example\n";
        const std::vector<std::string> env = ServiceEnvironment((copy.path() / "config").string());
        const std::string program = copy.dir() + "cardread";
        FirstHealth(program, env);  // the first run reads the files from disk
        for (auto _ : state) {
            const double seconds = FirstHealth(program, env);
            runs.push_back(seconds * 1e3);
            state.SetIterationTime(seconds);
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}
BENCHMARK(BM_FirstHealthAfterActivation)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

Figures Summarise() {
    Figures figures;
    const char* const name = "first /health after socket activation, connect to answer";
    if (runs.empty()) {
        figures.Missing(name, "no activation answered");
        return figures;
    }
    figures.AtMost(name, Median(runs), 100, "ms", Interquartile(runs, "activations"));
    figures.Info("  the slowest of them", Quantile(runs, 1.0), "ms");
    figures.Samples("first_health_ms", runs);
    return figures;
}

}  // namespace
}  // namespace cardreader::bench

int main(int argc, char** argv) {
    using namespace cardreader::bench;
    return RunAndFinish(argc, argv, Summarise);
}
