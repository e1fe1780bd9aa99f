// reader-emulator: a card reader on a pseudo-terminal, for driving the reader
// library's serial mode without hardware. Prints the terminal's path, then
// takes console commands on standard input, one per line.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "EmulatedReader.h"
#include "Text.h"

namespace {

using Clock = emulator::EmulatedReader::Clock;

constexpr std::size_t MaxConsoleLine = 1 << 20;

[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "reader-emulator: %s\n", what.c_str());
    std::exit(1);
}

void Say(const std::string& line) {
    if (std::fprintf(stdout, "%s\n", line.c_str()) < 0 || std::fflush(stdout) != 0) std::exit(1);
}

void MakeRaw(int fd) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) Die(std::string("tcgetattr: ") + std::strerror(errno));
    ::cfmakeraw(&t);
    if (::tcsetattr(fd, TCSANOW, &t) != 0) Die(std::string("tcsetattr: ") + std::strerror(errno));
}

timespec Until(Clock::time_point due) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(due - Clock::now()).count();
    const long long ns = left > 0 ? left : 0;
    return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

int Usage(std::FILE* to, int status) {
    std::fprintf(to,
                 "usage: reader-emulator [--quiet] [CARD_FILE]\n"
                 "Prints the path of its pseudo-terminal, then answers on it as a card reader does.\n"
                 "Commands on standard input (type help for the list) put cards on it and switch faults.\n");
    return status;
}

// Answers waiting to go out on the terminal, in the order of their commands
// as a reader gives them: one held back makes those behind it wait too.
class Sender {
public:
    void Add(emulator::Transmission t, Clock::time_point commandCame) {
        if (t.bytes.empty()) return;
        const auto notBefore = commandCame + t.delay;
        queue_.push_back({std::move(t), notBefore});
    }
    bool Waiting() const { return !queue_.empty(); }
    // When the next bytes may go: the head's answer once it is due, then each
    // of its steps on its own deadline from the answer's start.
    Clock::time_point Due() const {
        const emulator::Transmission& head = queue_.front().transmission;
        if (sent_ != 0) return emulator::NextStepDue(head, start_, sent_);
        return head.step == 0 ? HeadStart() : emulator::NextStepDue(head, HeadStart(), 0);
    }

    void Send(int fd) {
        emulator::Transmission& head = queue_.front().transmission;
        // A paced answer starts when it is due, not when we woke for it, so
        // the wake-up's lateness is not added to every step behind it.
        if (sent_ == 0) start_ = HeadStart();
        const std::size_t left = head.bytes.size() - sent_;
        const std::size_t count = head.step == 0 ? left : std::min(head.step - sent_ % head.step, left);
        const ssize_t n = ::write(fd, head.bytes.data() + sent_, count);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (n < 0) Die(std::string("writing the terminal: ") + std::strerror(errno));
        sent_ += static_cast<std::size_t>(n);
        if (sent_ == head.bytes.size()) {
            queue_.pop_front();
            sent_ = 0;
            lineFree_ = Clock::now();
        }
    }

private:
    struct Pending {
        emulator::Transmission transmission;
        Clock::time_point notBefore;
    };
    std::deque<Pending> queue_;
    // The head's answer starts once it is due and the answer before it is out.
    Clock::time_point HeadStart() const { return std::max(queue_.front().notBefore, lineFree_); }

    std::size_t sent_ = 0;
    Clock::time_point start_{};
    Clock::time_point lineFree_{};
};

// The pseudo-terminal's master end, non-blocking, with its slave end held
// open and raw; its path is what a host opens.
int OpenTerminal(std::string& path) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
        Die(std::string("cannot make a pseudo-terminal: ") + std::strerror(errno));
    char name[256];
    if (::ptsname_r(master, name, sizeof name) != 0) Die("cannot name the pseudo-terminal");
    // Held open for as long as we run: without it the master would hang up
    // each time the host closes the line, between every two calls.
    const int held = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (held < 0) Die(std::string("cannot open ") + name + ": " + std::strerror(errno));
    MakeRaw(held);
    if (::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK) != 0) Die("cannot make the terminal non-blocking");
    path = name;
    return master;
}

// What the host wrote on the line, handed to the reader; its answers queued.
void TakeHostBytes(int master, emulator::EmulatedReader& reader, Sender& sender, bool quiet) {
    std::uint8_t chunk[1024];
    const ssize_t n = ::read(master, chunk, sizeof chunk);
    if (n < 0 && errno != EAGAIN && errno != EINTR) Die(std::string("reading the terminal: ") + std::strerror(errno));
    if (n <= 0) return;
    std::vector<std::string> log;
    const auto now = Clock::now();
    for (auto& t : reader.Receive(std::span(chunk, static_cast<std::size_t>(n)), now, log)) sender.Add(std::move(t), now);
    if (!quiet)
        for (const auto& line : log) std::fprintf(stderr, "reader-emulator: %s\n", line.c_str());
}

// Console commands, a line at a time; a line too long to keep is answered
// with an error once its end comes.
class Console {
public:
    explicit Console(emulator::EmulatedReader& reader) : reader_(reader) {}

    // False once a command asked us to quit.
    bool Take(std::string_view bytes) {
        for (const char c : bytes) {
            if (c != '\n') {
                if (line_.size() < MaxConsoleLine) line_.push_back(c);
                else overlong_ = true;
                continue;
            }
            std::string line;
            line.swap(line_);
            if (overlong_) {
                overlong_ = false;
                Say("error: line longer than 1 MiB");
                continue;
            }
            const std::string_view text = simreader::Trim(line, emulator::ConsoleBlanks);
            if (text.empty() || text.front() == '#') continue;
            const auto reply = reader_.Console(text);
            Say(reply.line);
            if (reply.quit) return false;
        }
        return true;
    }

private:
    emulator::EmulatedReader& reader_;
    std::string line_;
    bool overlong_ = false;
};

// Until standard input closes or a command quits: the host's bytes in, the
// answers out when due, the console's commands.
void Serve(int master, emulator::EmulatedReader& reader, bool quiet) {
    Sender sender;
    Console console(reader);
    for (;;) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {master, POLLIN, 0}};
        timespec wait{};
        const timespec* timeout = nullptr;
        if (sender.Waiting()) {
            if (Clock::now() >= sender.Due()) {
                fds[1].events |= POLLOUT;
            } else {
                wait = Until(sender.Due());
                timeout = &wait;
            }
        }
        if (::ppoll(fds, 2, timeout, nullptr) < 0) {
            if (errno == EINTR) continue;
            Die(std::string("poll: ") + std::strerror(errno));
        }

        if ((fds[1].revents & POLLIN) != 0) {
            TakeHostBytes(master, reader, sender, quiet);
        } else if ((fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            Die("the pseudo-terminal hung up");
        }
        if ((fds[1].revents & POLLOUT) != 0 && sender.Waiting()) sender.Send(master);

        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char chunk[4096];
            const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // nobody left to give commands
            if (!console.Take(std::string_view(chunk, static_cast<std::size_t>(n)))) return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool quiet = false;
    const char* cardFile = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--quiet" || arg == "-q") quiet = true;
        else if (arg == "--help" || arg == "-h") return Usage(stdout, 0);
        else if (!arg.starts_with('-') && cardFile == nullptr) cardFile = argv[i];
        else return Usage(stderr, 2);
    }
    // A test that dies must not take us with it half-way through a reply;
    // a closed standard input ends us instead.
    ::signal(SIGPIPE, SIG_IGN);

    emulator::EmulatedReader reader;
    if (cardFile != nullptr) {
        const auto reply = reader.Console(std::string("card ") + cardFile);
        if (reply.line != "ok") Die(reply.line);
    }
    std::string path;
    const int master = OpenTerminal(path);
    Say(path);
    Serve(master, reader, quiet);
    return 0;
}
