// Runs a copy of cardread with its two device libraries in a directory of its
// own, so photo files land there and nothing is shared between tests. Every
// line cardread prints on a standard output the test reads is checked
// against the published schema as it comes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/SchemaCheck.h"
#include "support/TempDir.h"

namespace cardreader::test {

struct Finished {
    int status = -1;  // the exit status, or 128 + signal
    std::string out;
    std::string err;
};

// The program and both libraries copied into dir.
inline std::filesystem::path InstallCardread(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    for (const char* file : {"cardread", "libsdtapi.so", "libwltrs.so"})
        fs::copy_file(fs::path(CARDREADER_BIN_DIR) / file, dir / file, fs::copy_options::overwrite_existing);
    return dir / "cardread";
}

// What a child gets beyond its arguments and environment.
struct ChildSetup {
    // Standard output: a pipe to the test when none; -1 closed; else this
    // descriptor of the test's.
    std::optional<int> out;
    // Standard error: a pipe to the test when none; else this descriptor of
    // the test's, which the test reads or not as it pleases.
    std::optional<int> err;
    // Runs in the child between fork and exec: async-signal-safe calls only.
    std::function<void()> beforeExec;
};

// What each line cardread prints on standard output is by the schema:
// nothing to check for a program that is not cardread or a mode that prints
// text.
inline std::string PrintedDefinition(const std::filesystem::path& program, const std::vector<std::string>& args) {
    if (program.filename() != "cardread") return {};
    for (const std::string& arg : args) {
        if (arg == "--help" || arg == "--version" || arg.rfind("--browser-policy", 0) == 0) return {};
        if (arg == "--reader-info") return "reader_info";
        if (arg == "--policy") return "policy";
    }
    return "record";
}

// A running child with its stderr, and unless told otherwise its stdout, on pipes.
class Child {
public:
    Child(const std::filesystem::path& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env, const ChildSetup& setup = {})
        : printed_(PrintedDefinition(program, args)) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        std::vector<std::string> argv{program.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        // The child's environment: ours without any SIMREADER_ setting, plus env.
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e)
            if (std::string(*e).rfind("SIMREADER_", 0) != 0) environment.emplace_back(*e);
        for (const auto& [key, value] : env) environment.push_back(key + "=" + value);
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            if (!setup.out)
                ::dup2(out[1], STDOUT_FILENO);
            else if (*setup.out >= 0)
                ::dup2(*setup.out, STDOUT_FILENO);
            else
                ::close(STDOUT_FILENO);
            ::dup2(setup.err ? *setup.err : err[1], STDERR_FILENO);
            if (setup.beforeExec) setup.beforeExec();
            std::vector<char*> cargv, cenv;
            for (auto& a : argv) cargv.push_back(a.data());
            for (auto& e : environment) cenv.push_back(e.data());
            cargv.push_back(nullptr);
            cenv.push_back(nullptr);
            ::execve(cargv[0], cargv.data(), cenv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        if (setup.out)
            ::close(out[0]);
        else
            out_ = out[0];
        if (setup.err)
            ::close(err[0]);
        else
            err_ = err[0];
    }
    pid_t pid() const { return pid_; }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
        if (err_ >= 0) ::close(err_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void Signal(int signal) { ::kill(pid_, signal); }

    // Reads stdout until it holds `lines` complete lines (or the timeout ends).
    std::string WaitForLines(std::size_t lines, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (Count(out_text_, '\n') < lines && std::chrono::steady_clock::now() < deadline)
            Pump(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        return out_text_;
    }

    // Reads stderr until it holds text (or the timeout ends).
    std::string WaitForError(const std::string& text, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (err_text_.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline)
            Pump(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        return err_text_;
    }

    // Reads both pipes to their end and reaps the child.
    Finished Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while ((out_ >= 0 || err_ >= 0) && std::chrono::steady_clock::now() < deadline)
            Pump(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        if (out_ >= 0 || err_ >= 0) ::kill(pid_, SIGKILL);
        int raw = 0;
        ::waitpid(pid_, &raw, 0);
        pid_ = -1;
        Finished finished;
        finished.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        finished.out = out_text_;
        finished.err = err_text_;
        return finished;
    }

private:
    static std::size_t Count(const std::string& s, char c) {
        std::size_t n = 0;
        for (char x : s) n += x == c;
        return n;
    }

    void Pump(std::chrono::milliseconds timeout) {
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(std::max<long>(timeout.count(), 1))) <= 0) return;
        Drain(fds[0], out_, out_text_);
        Drain(fds[1], err_, err_text_);
        CheckPrinted();
    }

    // Whole lines only: what a stop or a failed write cut short is no record.
    void CheckPrinted() {
        for (std::size_t end; (end = out_text_.find('\n', checked_)) != std::string::npos; checked_ = end + 1)
            if (!printed_.empty()) ExpectSchemaValid(printed_, std::string_view(out_text_).substr(checked_, end - checked_));
    }

    static void Drain(const pollfd& fd, int& descriptor, std::string& text) {
        if (descriptor < 0 || (fd.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
        char buffer[4096];
        const ssize_t got = ::read(descriptor, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        } else {
            ::close(descriptor);
            descriptor = -1;
        }
    }

    std::string printed_;       // the schema's definition of each stdout line
    std::size_t checked_ = 0;  // out_text_ up to here is checked
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string out_text_;
    std::string err_text_;
};

inline Finished Run(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env = {}, const ChildSetup& setup = {}) {
    return Child(program, args, env, setup).Wait();
}

// Waits for a condition another process brings about, checking every few
// milliseconds; false if the deadline passed first.
inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace cardreader::test
