// The reader emulator as a child process: a path to its pseudo-terminal that
// dies with it, and a console that waits for each command's reply, so tests
// never sleep.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/TempDir.h"

extern char** environ;

namespace cardreader::test {

class EmulatorProcess {
public:
    // Far beyond what the emulator needs; it only keeps a broken one from
    // hanging the test.
    static constexpr int ReplyTimeoutMs = 20'000;

    explicit EmulatorProcess(std::vector<std::string> args = {"--quiet"}) {
        // A dead emulator must fail the test, not kill it with SIGPIPE.
        ::signal(SIGPIPE, SIG_IGN);
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            throw std::runtime_error("pipe2 failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const std::string program = CARDREADER_BIN_DIR "/reader-emulator";
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
        if (spawned != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + program);
        }
        terminal_ = ReadLine();
        if (terminal_.rfind("/dev/", 0) != 0) {
            Quit();
            throw std::runtime_error("the emulator gave no terminal: '" + terminal_ + "'");
        }
        // The kernel hands a pseudo-terminal's number to the next one made as
        // soon as this one closes, perhaps to another test's emulator running
        // beside us. Through a name of our own, removed as we quit, a call
        // made after that finds no device instead of a stranger's reader.
        path_ = (dir_.path() / "reader").string();
        std::error_code failed;
        std::filesystem::create_symlink(terminal_, path_, failed);
        if (failed) {
            Quit();
            throw std::runtime_error("cannot link " + path_ + ": " + failed.message());
        }
    }

    ~EmulatorProcess() { Quit(); }
    EmulatorProcess(const EmulatorProcess&) = delete;
    EmulatorProcess& operator=(const EmulatorProcess&) = delete;

    // The name to reach the reader by; gone once the emulator quits.
    const std::string& path() const { return path_; }
    // The pseudo-terminal itself, for what only the terminal's own name shows.
    const std::string& terminal() const { return terminal_; }

    // The emulator's reply to one console line.
    std::string Command(const std::string& line) {
        const std::string text = line + "\n";
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(toChild_, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return "<emulator gone>";
            done += static_cast<std::size_t>(n);
        }
        return ReadLine();
    }

    // Ends it and waits; returns its exit status (-1 when it had to be killed).
    int Quit() {
        if (!path_.empty()) ::unlink(path_.c_str());
        if (pid_ <= 0) return status_;
        if (toChild_ >= 0) ::close(toChild_);  // end of input ends it
        toChild_ = -1;
        // Its standard output closes only as it exits, so the end of that
        // output is the moment to collect it; killed only if it hangs.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(ReplyTimeoutMs);
        bool ended = false;
        while (!ended) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fromChild_, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;
            char chunk[256];
            const ssize_t n = ::read(fromChild_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            ended = n <= 0;
        }
        if (!ended) ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        if (fromChild_ >= 0) ::close(fromChild_);
        fromChild_ = -1;
        status_ = !ended ? -1 : (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        return status_;
    }

private:
    std::string ReadLine() {
        for (;;) {
            if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            pollfd p{fromChild_, POLLIN, 0};
            const int ready = ::poll(&p, 1, ReplyTimeoutMs);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return "<no reply>";
            char chunk[256];
            const ssize_t n = ::read(fromChild_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return "<emulator gone>";
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    int status_ = -1;
    TempDir dir_;
    std::string terminal_;
    std::string path_;
    std::string buffer_;
};

}  // namespace cardreader::test
