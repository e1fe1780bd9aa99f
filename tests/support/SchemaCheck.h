// Every JSON object a test sees cardread give is checked against the
// published docs/record.schema.json, by python3-jsonschema in a process of
// its own that lives as long as the test program.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

extern char** environ;

namespace cardreader::test {

class SchemaChecker {
public:
    static SchemaChecker& Instance() {
        static SchemaChecker checker;
        return checker;
    }

    // Empty when text is one JSON value that the definition (the record,
    // or a name under the schema's $defs) accepts; else why not.
    std::string Problem(std::string_view definition, std::string_view text) {
        const std::lock_guard lock(mutex_);
        if (!started_) return "the schema checker did not start";
        if (!ready_) return ready_.error();
        std::string request = std::string(definition) + '\t';
        // A raw newline is never inside a JSON string, so outside them it is
        // only white space: the request stays one line.
        for (const char c : text) request += c == '\n' ? ' ' : c;
        request += '\n';
        // A write to a checker that has ended would end the test program by SIGPIPE.
        pollfd gone{to_, 0, 0};
        if (::poll(&gone, 1, 0) == 1 && (gone.revents & POLLERR) != 0)
            return "the schema checker is gone (is python3-jsonschema installed?)";
        for (std::size_t sent = 0; sent < request.size();) {
            const ssize_t n = ::write(to_, request.data() + sent, request.size() - sent);
            if (n <= 0) return "the schema checker is gone";
            sent += static_cast<std::size_t>(n);
        }
        const Line answer = NextLine();
        if (!answer) return answer.error();
        return *answer == "ok" ? std::string() : *answer;
    }

    // Waits until the checker has loaded the schema, so that the first check
    // takes no longer than the others (a test may be timing what follows).
    static void Start() { Instance(); }

private:
    // A line from the checker, or why there is none.
    class Line {
    public:
        static Line Of(std::string text) { return Line(std::move(text), {}); }
        static Line Missing(std::string why) { return Line({}, std::move(why)); }
        explicit operator bool() const { return error_.empty(); }
        const std::string& operator*() const { return text_; }
        const std::string& error() const { return error_; }

    private:
        Line(std::string text, std::string error) : text_(std::move(text)), error_(std::move(error)) {}
        std::string text_;
        std::string error_;
    };

    Line NextLine() {
        // The deadline only bounds a hang of the checker.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::size_t end;
        while ((end = answers_.find('\n')) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{from_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return Line::Missing("the schema checker did not answer");
            char buffer[4096];
            const ssize_t got = ::read(from_, buffer, sizeof buffer);
            if (got <= 0) return Line::Missing("the schema checker is gone (is python3-jsonschema installed?)");
            answers_.append(buffer, static_cast<std::size_t>(got));
        }
        std::string line = answers_.substr(0, end);
        answers_.erase(0, end + 1);
        return Line::Of(std::move(line));
    }

    SchemaChecker() {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        // Nothing else of the test's: a listening socket the checker held
        // would outlive the service that closed it.
        ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
        std::string python = "python3";
        std::string script = CARDREADER_SOURCE_DIR "/tests/support/check_schema.py";
        std::string schema = CARDREADER_SOURCE_DIR "/docs/record.schema.json";
        char* argv[] = {python.data(), script.data(), schema.data(), nullptr};
        started_ = ::posix_spawnp(&pid_, "python3", &actions, nullptr, argv, environ) == 0;
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
        if (!started_) return;
        const Line ready = NextLine();
        if (!ready) ready_ = ready;
        else if (*ready != "ready") ready_ = Line::Missing("the schema checker said " + *ready);
    }
    ~SchemaChecker() {
        ::close(to_);  // the checker ends at the end of its input
        ::close(from_);
        if (started_) ::waitpid(pid_, nullptr, 0);
    }

    std::mutex mutex_;
    bool started_ = false;
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string answers_;
    Line ready_ = Line::Of("ready");
};

// A test failure, naming the text, unless the schema accepts it.
inline void ExpectSchemaValid(std::string_view definition, std::string_view text) {
    const std::string problem = SchemaChecker::Instance().Problem(definition, text);
    if (!problem.empty())
        ADD_FAILURE() << "not a valid " << definition << " by docs/record.schema.json: " << problem << "\n  " << text;
}

}  // namespace cardreader::test
