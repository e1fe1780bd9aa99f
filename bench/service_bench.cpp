// The service as web pages meet it, from outside: a copy of cardread started
// with --serve 0 beside copies of the device libraries (the simulated reader,
// answering at once), spoken to over loopback HTTP only. /health under idle
// connections and event streams, GET /card against the same read made in
// this process, memory with 256 connections, and a load run whose every
// answer is checked.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "bench/BenchSupport.h"
#include "bench/HttpClient.h"
#include "cli/CardReading.h"
#include "cli/Record.h"
#include "cli/Service.h"
#include "reading/DeviceBinding.h"

namespace cardreader::bench {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// The checks expect this ID number on every card record; the photo file name is that number, then
// the holder's name as the card gives it, then ".jpg".
const std::string HanId = "110105199003151239";
const std::string HanPhoto = HanId + "陈思远.jpg";

// Limits of the checks: generous, since they only stop a hang.
constexpr auto AnswerLimit = 30s;
// Connection counts per phase: 200 idle connections and 50 streams while /health is probed, and
// 256 held in the memory phase, 206 of them idle (HeldConnections - Streams) and 50 streams.
constexpr int IdleConnections = 200;
constexpr int Streams = 50;
constexpr int HeldConnections = 256;
constexpr int HealthProbes = 1000;
// The service may close a connection that stays idle for 5 s; the probes
// end well before that, so that every idle connection counts throughout.
constexpr auto ProbeWindow = 3s;
// The fixed iteration count of both paired GET /card benchmarks; LoadRequests is shared by all
// LoadClients threads through one counter, not split per client.
constexpr int CardPairs = 300;
constexpr int LoadRequests = 10000;
constexpr int LoadClients = 16;
constexpr auto LoadLimit = 600s;
// Each pair of slices lasts about 2 × 100 ms, so 50 pairs take some 10 s for each client count
// measured.
constexpr auto RateSlice = 100ms;
constexpr int RatePairs = 50;
// The lowest median ratio, ours over the anchor's, that the paired rate figure accepts.
constexpr double RateGoal = 0.9;
// 600 trickling heads and 600 silent sockets make 1200 descriptors in this process, one reason
// main raises its open-file limit.
constexpr int Slowloris = 600;
constexpr int IdleAttackers = 600;
constexpr int SiegeProbes = 1000;
constexpr auto SiegeWindow = 10s;

// Fractional milliseconds, e.g. 1500 µs gives 1.5.
double Ms(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

// Returns the whole file, or an empty string while the file cannot be opened; the start-up loop
// relies on that before the child has created its log.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// std::stol skips the spaces after "VmRSS:" and stops at " kB", so "VmRSS:   10240 kB" gives
// 10240; -1 when no such line is read, e.g. once the process is gone.
long ResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// cardread --serve 0 in a copy of its own (with --no-photo unless photos);
// the port from its start line.
class Service {
public:
    // Copies the built cardread into a program directory of its own, forks, and in the child
    // redirects the standard streams, drops the SIMREADER_ variables and execs the service; the
    // parent then waits for the start line in the log.
    explicit Service(bool photos = true) {
        std::vector<std::string> files{CARDREAD_FILE};
        dir_ = std::make_unique<ProgramDirCopy>(files);
        const std::string program = dir_->dir() + "cardread";
        const std::string log = dir_->dir() + "service.log";
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            // stdin and stdout go to /dev/null; only stderr, where the start line and request log
            // appear, is kept in service.log.
            const int null = ::open("/dev/null", O_RDWR);
            const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(err, STDERR_FILENO);
            // The simulated reader's own settings would change what is measured.
            std::vector<std::string> names;
            // Names are gathered first and unset afterwards, because unsetenv edits the environ
            // array this loop walks.
            for (char** e = environ; *e != nullptr; ++e)
                if (std::string(*e).rfind("SIMREADER_", 0) == 0) names.emplace_back(std::string(*e).substr(0, std::string(*e).find('=')));
            for (const std::string& name : names) ::unsetenv(name.c_str());
            if (photos)
                ::execl(program.c_str(), program.c_str(), "--serve", "0", static_cast<char*>(nullptr));
            else
                ::execl(program.c_str(), program.c_str(), "--serve", "0", "--no-photo", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Its stderr goes to a file, which a log line per request cannot fill
        // the way a pipe nobody reads would.
        const std::regex serving("serving on http://127\\.0\\.0\\.1:([0-9]+)/");
        const auto deadline = Clock::now() + AnswerLimit;
        std::smatch match;
        std::string text;
        // Re-reads the log every 10 ms; gives up after AnswerLimit, or at once if waitpid reaps
        // the child because it already exited.
        while (!std::regex_search(text = ReadFile(log), match, serving)) {
            if (Clock::now() > deadline || ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("the service did not start: " + text);
            }
            std::this_thread::sleep_for(10ms);
        }
        port_ = std::stoi(match[1]);
    }
    // SIGTERM first, then up to AnswerLimit of 10 ms polls for the exit; past that SIGKILL and a
    // blocking wait, so the destructor never returns with the child unreaped.
    ~Service() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        const auto deadline = Clock::now() + AnswerLimit;
        while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    // Not copyable: two copies would signal and reap the same child twice.
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    int port() const { return port_; }
    double ResidentMiB() const { return static_cast<double>(ResidentKiB(pid_)) / 1024; }
    // The copy directory's resolved path plus the expected file name; IsHanRecord compares the
    // record's photo.jpg with this exact string.
    std::string PhotoPath() const { return std::filesystem::canonical(dir_->path()).string() + "/" + HanPhoto; }

private:
    std::unique_ptr<ProgramDirCopy> dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// Started in main before any benchmark runs and reset before Summarise; null when it failed to
// start, in which case each benchmark skips.
std::unique_ptr<Service> service;

// A record is right when it is the card on the reader, with its photo where
// the service writes it.
bool IsHanRecord(const Json& record, const std::string& photo) {
    // The is_object checks come first because nlohmann's value() throws on a non-object; a missing
    // key yields the default "", which never matches.
    return record.is_object() && record.value("id_number", "") == HanId && record.contains("photo") &&
           record["photo"].is_object() && record["photo"].value("jpg", "") == photo;
}

// /events subscriptions, read by a thread of their own while they last.
class StreamSet {
public:
    // Opens the streams one after another under one shared deadline, so a slow server cannot
    // stretch the total past AnswerLimit; the reader thread starts only after streams_ is
    // complete, as it reads that vector unguarded.
    StreamSet(int port, int count, const std::string& photo) : photo_(photo) {
        const auto deadline = Clock::now() + AnswerLimit;
        for (int i = 0; i < count; ++i) {
            streams_.push_back(std::make_unique<EventStream>(port));
            if (streams_.back()->Open(deadline)) ++opened_;
        }
        reader_ = std::thread([this] { Read(); });
    }
    // Joins the thread if Stop was not called; a second Stop is harmless because the thread is no
    // longer joinable.
    ~StreamSet() { Stop(); }

    int opened() const { return opened_; }

    struct Summary {
        int opened = 0;
        int openAtEnd = 0;
        int events = 0;
        int wrong = 0;
    };
    // Ends the reader thread, then tallies every stream: openAtEnd counts those still open, events
    // and wrong come from each stream's own counts.
    Summary Stop() {
        if (reader_.joinable()) {
            stop_ = true;
            reader_.join();
        }
        // The reader's 100 ms poll timeout bounds how long the join above waits.
        Summary summary{opened_, 0, 0, 0};
        for (auto& stream : streams_) {
            summary.openAtEnd += stream->open() ? 1 : 0;
            summary.events += stream->events();
            summary.wrong += stream->wrong();
        }
        return summary;
    }

private:
    void Read() {
        // Every event's data is JSON; a card event's is the card on the reader.
        const auto check = [this](const std::string& event, const std::string& data) {
            // With exceptions off, bad JSON gives a discarded value instead of a throw.
            const Json parsed = Json::parse(data, nullptr, false);
            if (parsed.is_discarded()) return false;
            // Other events need only be JSON; a card event must carry the card's ID number.
            return event != "card" || parsed.value("id_number", "") == HanId;
        };
        // The poll list is rebuilt each pass so streams whose fd is gone drop out; with none left
        // the thread returns and Stop's join comes back at once.
        while (!stop_) {
            std::vector<pollfd> fds;
            std::vector<EventStream*> which;
            for (auto& stream : streams_)
                if (stream->fd() >= 0) {
                    fds.push_back({stream->fd(), POLLIN, 0});
                    which.push_back(stream.get());
                }
            if (fds.empty()) return;
            // A timeout or error just starts the next pass, so stop_ is seen within about 100 ms.
            if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
            for (std::size_t i = 0; i < fds.size(); ++i)
                if (fds[i].revents != 0) which[i]->Poll(check);
        }
    }

    std::string photo_;
    std::vector<std::unique_ptr<EventStream>> streams_;
    int opened_ = 0;
    // Atomic because Stop sets it from another thread than the reader.
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

// Connections that have each been answered once and then stay idle.
std::vector<std::unique_ptr<Connection>> OpenIdle(int port, int count, int& served) {
    // Each connection is kept whether or not its first /health came back 200; served counts only
    // the 200s, so a shortfall shows in the figures.
    std::vector<std::unique_ptr<Connection>> idle;
    for (int i = 0; i < count; ++i) {
        idle.push_back(std::make_unique<Connection>(port));
        const Response answer = idle.back()->Get("/health", Clock::now() + AnswerLimit);
        if (answer.ok() && answer.status == 200) ++served;
    }
    return idle;
}

int StillOpen(std::vector<std::unique_ptr<Connection>>& connections) {
    int open = 0;
    for (auto& connection : connections) open += connection->StillOpen() ? 1 : 0;
    return open;
}


// The minimal Beast server, in a process of its own like the service.
class Anchor {
public:
    // The anchor's stdout is a pipe whose first line, "listening on <port>", gives the port to
    // talk to.
    Anchor() {
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::execl(BEAST_ANCHOR_FILE, BEAST_ANCHOR_FILE, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // The buffer is zeroed and at most 63 bytes are read, so sscanf always sees a terminated
        // string.
        char line[64] = {};
        const ssize_t got = ::read(out[0], line, sizeof line - 1);
        ::close(out[0]);
        if (got <= 0 || std::sscanf(line, "listening on %d", &port_) != 1) throw std::runtime_error("no anchor");
    }
    // Only SIGTERM and a blocking wait, with no SIGKILL fallback.
    ~Anchor() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    Anchor(const Anchor&) = delete;
    Anchor& operator=(const Anchor&) = delete;
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// /health answers per second from keep-alive clients, each with a
// connection to both servers that stays open throughout; slice by slice all
// of them ask one server or the other, in pairs of slices whose order
// alternates. A neighbour's burst of work on the machine then lands on both
// halves of a pair rather than on one server's run. An answer counts for
// the slice it arrived in.
struct SliceRates {
    // One entry per pair of slices; the ratio is 0 for a pair where the anchor answered nothing.
    std::vector<double> ours, anchor, ratio;  // by pair of slices
    bool wrong = false;
};

// target is the shared switch: -1 idle, 0 ours, 1 the anchor, 2 stop. Each client thread checks
// both servers once, reports ready, then keeps asking whichever server target names; the main
// thread flips target slice by slice and reads the counters.
SliceRates AlternatingRates(int oursPort, int anchorPort, int clients) {
    constexpr int Stop = 2;
    std::atomic<int> target{-1};
    std::atomic<long> answered[2] = {0, 0};
    std::atomic<bool> wrong{false};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&] {
            Connection connections[2] = {Connection(oursPort), Connection(anchorPort)};
            const auto good = [](const Response& answer) {
                // Good means a whole 200 answer whose body contains "ok" with its quotes.
                return answer.ok() && answer.status == 200 && answer.body.find("\"ok\"") != std::string::npos;
            };
            for (Connection& connection : connections)
                if (!good(connection.Get("/health", Clock::now() + AnswerLimit))) wrong = true;
            ++ready;
            // A wrong answer from any thread ends every thread's loop and, through the same flag,
            // the main loop.
            for (int now; (now = target.load()) != Stop && !wrong;) {
                if (now < 0) {
                    std::this_thread::yield();
                    continue;
                }
                const Response answer = connections[now].Get("/health", Clock::now() + AnswerLimit);
                if (!good(answer)) wrong = true;
                // An answer is counted only if its slice is still on when it returns; one that
                // arrives after the switch counts for no slice.
                if (target.load() == now) ++answered[now];
            }
        });
    while (ready.load() < clients && !wrong) std::this_thread::sleep_for(1ms);
    SliceRates rates;
    for (int pair = 0; pair < RatePairs && !wrong; ++pair) {
        double rate[2] = {0, 0};
        // Even pairs ask ours first, odd pairs the anchor first.
        for (const int server : pair % 2 == 0 ? std::array{0, 1} : std::array{1, 0}) {
            const long before = answered[server].load();
            const auto start = Clock::now();
            target = server;
            std::this_thread::sleep_for(RateSlice);
            target = -1;
            // Answers counted over the slice's measured length, which includes the switching, e.g.
            // 1200 answers in 0.1002 s give about 11976 req/s.
            rate[server] = static_cast<double>(answered[server].load() - before) /
                           std::chrono::duration<double>(Clock::now() - start).count();
        }
        rates.ours.push_back(rate[0]);
        rates.anchor.push_back(rate[1]);
        // E.g. 9000 over 10000 req/s gives 0.9, exactly RateGoal.
        rates.ratio.push_back(rate[1] > 0 ? rate[0] / rate[1] : 0);
    }
    target = Stop;
    // The threads hold references to this function's locals, so they are joined before it returns.
    for (auto& thread : threads) thread.join();
    rates.wrong = wrong;
    return rates;
}

// A connection of the siege: a head sent a byte at a time and never ended,
// or nothing at all; opened again whenever the service lets it go.
class Siege {
public:
    // Run starts at once on its own thread; Full becomes true once all 1200 sockets have been
    // opened.
    Siege(int port) : port_(port) {
        thread_ = std::thread([this] { Run(); });
    }
    // The thread is joined before the sockets are closed, so it never uses a closed descriptor.
    ~Siege() {
        stop_ = true;
        thread_.join();
        for (auto& attacker : attackers_)
            if (attacker.fd >= 0) ::close(attacker.fd);
    }
    bool Full() const { return full_; }
    long reopened() const { return reopened_; }

private:
    struct Attacker {
        int fd = -1;
        bool slow = false;
        std::size_t sent = 0;
    };

    // Non-blocking connect: the call returns before the handshake and its result is not checked; a
    // failed socket call leaves fd at -1.
    int Open() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        return fd;
    }

    void Run() {
        // The head never gets its ending blank line; once it is all sent, 'a' bytes go on
        // lengthening the X-Slow header value.
        const std::string head = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nX-Slow: ";
        // The first 600 trickle bytes, the other 600 send nothing.
        for (int i = 0; i < Slowloris + IdleAttackers; ++i) attackers_.push_back({Open(), i < Slowloris, 0});
        full_ = true;
        auto nextByte = Clock::now();
        while (!stop_) {
            // Each slow attacker sends at most one byte a second: nextByte moves a second on
            // whenever a byte round is due.
            const bool byteDue = Clock::now() >= nextByte;
            if (byteDue) nextByte = Clock::now() + 1s;
            int reopenedNow = 0;
            for (auto& attacker : attackers_) {
                char buffer[512];
                // Whatever the service sends is read and dropped; 0 from recv means the peer
                // closed, and any error other than EAGAIN/EWOULDBLOCK also counts as gone.
                const ssize_t got = ::recv(attacker.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                const bool gone = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
                // At most 50 reopenings per pass, and passes are at least 20 ms apart; the rest
                // wait for a later pass.
                if (gone && reopenedNow < 50) {
                    ::close(attacker.fd);
                    // A reopened attacker keeps its kind and begins its head again from the first
                    // byte.
                    attacker = {Open(), attacker.slow, 0};
                    ++reopenedNow;
                    ++reopened_;
                    continue;
                }
                if (attacker.slow && byteDue) {
                    const char c = attacker.sent < head.size() ? head[attacker.sent] : 'a';
                    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of
                    // SIGPIPE; sent advances only when the byte went out.
                    if (::send(attacker.fd, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++attacker.sent;
                }
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    int port_;
    std::vector<Attacker> attackers_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> full_{false};
    // Atomic: the benchmark thread reads it while Run counts.
    std::atomic<long> reopened_{0};
    std::thread thread_;
};

// What the phases measured, for the figures.
struct Measured {
    // Filled by the benchmarks and read by Summarise after all have run; idleServed and heldServed
    // start at -1, and heldServed >= 0 is how Summarise tells that the memory phase ran.
    std::vector<double> healthMs;
    int healthGood = 0, idleServed = -1, idleOpenAtEnd = 0;
    StreamSet::Summary healthStreams;

    // addedMs is the GET /card time minus the in-process read's time of the same pair, and can be
    // negative.
    std::vector<double> cardMs, readMs, addedMs;
    int cardWrong = 0, readWrong = 0;

    // GET /card with the photo and from a service started with --no-photo, by pair.
    std::vector<double> photoMs, noPhotoMs, photoRatio;
    int photoWrong = 0;

    double rssIdleMiB = 0, rssHeldMiB = 0;
    int heldServed = -1;

    std::vector<double> loadMs;
    // loadTorn counts answers that passed every other check but whose base64 photo differs from
    // the file's.
    int loadDone = 0, loadWrong = 0, loadTorn = 0;
    double loadSeconds = 0, loadGrowthMiB = 0;
    StreamSet::Summary loadStreams;
    std::string firstWrong;

    // /health per second, ours and the anchor's, at 1 and 16 clients, by round.
    SliceRates rate1, rate16;
    bool rateRan = false;

    std::vector<double> siegeMs;
    int siegeGood = 0;
    long siegeReopened = 0;
} measured;

// Whether a probe also needs "ok" in the body, or any 200 will do.
enum class Body { Any, SaysOk };

// Probes /health until count probes are timed or the window from start is
// over, each on a connection of its own, as a monitor's would be; a 200 (whose
// body says "ok" where asked) counts as good.
void ProbeHealth(int port, Clock::time_point start, int count, Clock::duration window, std::vector<double>& ms,
                 int& good, Body body) {
    // Stops at count probes or at the window's end, whichever comes first: at 5 ms a probe, 1000
    // probes would need 5 s, so a 3 s window ends near 600.
    while (static_cast<int>(ms.size()) < count && Clock::now() - start < window) {
        Connection probe(port);
        const auto sent = Clock::now();
        const Response answer = probe.Get("/health", sent + AnswerLimit);
        // The time runs from the request's send, after the Connection is made, and is kept even
        // for a failed probe, so ms.size() is the number of probes tried.
        ms.push_back(Ms(Clock::now() - sent));
        if (answer.ok() && answer.status == 200 &&
            (body == Body::Any || answer.body.find("\"ok\"") != std::string::npos))
            ++good;
    }
}

// Idle connections first, then streams, then timed probes; afterwards the idle connections are
// checked still open and the streams stopped, so anything the probes disturbed shows.
void BM_HealthUnderIdleAndStreams(benchmark::State& state) {
    if (!service) return state.SkipWithError("no service");
    const int port = service->port();
    for (auto _ : state) {
        int served = 0;
        auto idle = OpenIdle(port, IdleConnections, served);
        StreamSet streams(port, Streams, service->PhotoPath());
        const auto start = Clock::now();
        ProbeHealth(port, start, HealthProbes, ProbeWindow, measured.healthMs, measured.healthGood, Body::SaysOk);
        // Manual time covers only the probes, not the set-up of connections and streams.
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        measured.idleServed = served;
        measured.idleOpenAtEnd = StillOpen(idle);
        measured.healthStreams = streams.Stop();
    }
}
BENCHMARK(BM_HealthUnderIdleAndStreams)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);


// /health requests per second against the minimal Beast server, the same
// clients at once, in alternating slices.
void BM_HealthRateAgainstBeast(benchmark::State& state) {
    if (!service) return state.SkipWithError("no service");
    for (auto _ : state) {
        try {
            // A fresh anchor per run, stopped when it leaves the try scope; one client first, then
            // sixteen, against the same two servers.
            Anchor anchor;
            const auto start = Clock::now();
            measured.rate1 = AlternatingRates(service->port(), anchor.port(), 1);
            measured.rate16 = AlternatingRates(service->port(), anchor.port(), 16);
            measured.rateRan = true;
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
        }
    }
}
BENCHMARK(BM_HealthRateAgainstBeast)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// /health from new clients while 600 heads trickle a byte a second and 600
// connections say nothing, each opened again as soon as it is let go.
void BM_HealthUnderSlowlorisAndIdle(benchmark::State& state) {
    if (!service) return state.SkipWithError("no service");
    const int port = service->port();
    for (auto _ : state) {
        // Probing waits until every attacker socket exists; the Siege's destructor closes them all
        // at the end of the iteration.
        Siege siege(port);
        while (!siege.Full()) std::this_thread::sleep_for(10ms);
        // The service has taken what it will take of them.
        std::this_thread::sleep_for(1s);
        const auto start = Clock::now();
        ProbeHealth(port, start, SiegeProbes, SiegeWindow, measured.siegeMs, measured.siegeGood, Body::Any);
        // How often the service let attackers go during the whole siege, probes included.
        measured.siegeReopened = siege.reopened();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}
BENCHMARK(BM_HealthUnderSlowlorisAndIdle)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Passed as the session's pause, so no sleep is added to the in-process read's time.
void NoPause(std::chrono::milliseconds) {}

// Each iteration a pair, which first alternating: one GET /card on a
// keep-alive connection, and the same read made in this process on copies of
// the same libraries, photo stage and all.
void BM_CardAgainstTheReadAlone(benchmark::State& state) {
    if (!service) return state.SkipWithError("no service");
    // A second program directory with its own bound libraries, so the in-process read uses the
    // same kind of files as the service without sharing them.
    const ProgramDirCopy local;
    const cli::PhotoSettings photos{true, local.dir()};
    const auto session = cli::CardreadSession(DeviceLibraries::Bind(local.dir()), photos, &NoPause);
    const ReadOptions options = cli::CardreadReadOptions(FingerprintRead::Skipped, photos);
    Connection client(service->port());
    const std::string photo = service->PhotoPath();
    const auto get = [&] {
        const auto sent = Clock::now();
        const Response answer = client.Get("/card", sent + AnswerLimit);
        const double ms = Ms(Clock::now() - sent);
        // A transport error, non-200 status, unparsable body or other card all count as one wrong
        // answer.
        if (!answer.ok() || answer.status != 200 || !IsHanRecord(Json::parse(answer.body, nullptr, false), photo))
            ++measured.cardWrong;
        return ms;
    };
    const auto read = [&] {
        const auto start = Clock::now();
        // Wrong unless a record came back with status CardRead.
        const cli::Attempt attempt = cli::AttemptOf(session->Read(options), session->reader().Simulated());
        const double ms = Ms(Clock::now() - start);
        if (!attempt.record || attempt.status != cli::ReadStatus::CardRead) ++measured.readWrong;
        return ms;
    };
    // Twenty warm-up pairs; their failures are then cleared so only measured pairs count.
    for (int i = 0; i < 20; ++i) get(), read();
    measured.cardWrong = measured.readWrong = 0;
    int pair = 0;
    for (auto _ : state) {
        double card, alone;
        // Which side goes first alternates, so a drift on the machine lands on both halves alike.
        if (pair++ % 2 == 0) {
            card = get();
            alone = read();
        } else {
            alone = read();
            card = get();
        }
        measured.cardMs.push_back(card);
        measured.readMs.push_back(alone);
        // E.g. 1.8 ms for GET /card against 1.3 ms for the read gives 0.5 ms added.
        measured.addedMs.push_back(card - alone);
        // Seconds of both requests together.
        state.SetIterationTime((card + alone) / 1e3);
    }
}
BENCHMARK(BM_CardAgainstTheReadAlone)->UseManualTime()->Iterations(CardPairs)->Unit(benchmark::kMillisecond);

// Each iteration a pair, which first alternating: one GET /card of the
// service, which saves the photo, and one of a second service started with
// --no-photo, on a keep-alive connection each, while the card lies on the
// reader. The same photo block again needs no photo stage again.
void BM_CardWithPhotoAgainstNoPhoto(benchmark::State& state) {
    if (!service) return state.SkipWithError("no service");
    try {
        // Its destructor stops the second service at the end of the try, also when something
        // throws.
        const Service plain(false);
        Connection withPhoto(service->port());
        Connection without(plain.port());
        const std::string photo = service->PhotoPath();
        const auto get = [&](Connection& client, bool photos) {
            const auto sent = Clock::now();
            const Response answer = client.Get("/card", sent + AnswerLimit);
            const double ms = Ms(Clock::now() - sent);
            const Json record = Json::parse(answer.body, nullptr, false);
            // With photos the record must point at the saved JPEG; without, it must be the card
            // with a null photo.
            const bool right = answer.ok() && answer.status == 200 &&
                               (photos ? IsHanRecord(record, photo)
                                       : record.is_object() && record.value("id_number", "") == HanId &&
                                             record["photo"].is_null());
            if (!right) ++measured.photoWrong;
            return ms;
        };
        for (int i = 0; i < 20; ++i) get(withPhoto, true), get(without, false);
        measured.photoWrong = 0;
        int pair = 0;
        for (auto _ : state) {
            double with, plainMs;
            if (pair++ % 2 == 0) {
                with = get(withPhoto, true);
                plainMs = get(without, false);
            } else {
                plainMs = get(without, false);
                with = get(withPhoto, true);
            }
            measured.photoMs.push_back(with);
            measured.noPhotoMs.push_back(plainMs);
            // Rates of one client are the inverse latencies.
            measured.photoRatio.push_back(plainMs / with);
            state.SetIterationTime((with + plainMs) / 1e3);
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}
BENCHMARK(BM_CardWithPhotoAgainstNoPhoto)->UseManualTime()->Iterations(CardPairs)->Unit(benchmark::kMillisecond);

void BM_ResidentWithHeldConnections(benchmark::State& state) {
    if (!service) return state.SkipWithError("no service");
    const int port = service->port();
    for (auto _ : state) {
        const auto start = Clock::now();
        // Taken before any connection of this phase is opened.
        measured.rssIdleMiB = service->ResidentMiB();
        int served = 0;
        auto idle = OpenIdle(port, HeldConnections - Streams, served);
        StreamSet streams(port, Streams, service->PhotoPath());
        measured.rssHeldMiB = service->ResidentMiB();
        // 206 idle connections answered plus 50 streams opened should give all 256.
        measured.heldServed = served + streams.opened();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}
BENCHMARK(BM_ResidentWithHeldConnections)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// 10,000 GET /card?photo=base64 from 16 clients at once while 50 streams are
// open: every answer whole and right, the JPEG never torn, memory flat.
void BM_LoadRun(benchmark::State& state) {
    if (!service) return state.SkipWithError("no service");
    const int port = service->port();
    const std::string photo = service->PhotoPath();
    for (auto _ : state) {
        StreamSet streams(port, Streams, photo);
        // 200 warm-up reads bring the service to a steady state before the memory baseline; the
        // photo file they leave is the reference for every answer.
        Connection warm(port);
        for (int i = 0; i < 200; ++i) warm.Get("/card", Clock::now() + AnswerLimit);
        warm.Close();
        const std::string reference = cli::Base64(ReadFile(photo));
        const double before = service->ResidentMiB();

        // next hands out request slots: next++ < LoadRequests lets values 0 to 9999 through, so
        // all clients together send at most 10,000 requests, fewer only if the deadline passes.
        std::atomic<int> next{0}, done{0}, wrong{0}, torn{0};
        std::mutex lock;
        const auto start = Clock::now();
        const auto deadline = start + LoadLimit;
        std::vector<std::thread> clients;
        for (int c = 0; c < LoadClients; ++c)
            clients.emplace_back([&] {
                Connection client(port);
                std::vector<double> latencies;
                while (next++ < LoadRequests && Clock::now() < deadline) {
                    const auto sent = Clock::now();
                    const Response answer = client.Get("/card?photo=base64", sent + AnswerLimit);
                    latencies.push_back(Ms(Clock::now() - sent));
                    ++done;
                    // The body is parsed only for a whole answer; otherwise an empty Json stands
                    // in, which is never used since why is set.
                    const Json record = answer.ok() ? Json::parse(answer.body, nullptr, false) : Json();
                    std::string why;
                    if (!answer.ok())
                        why = answer.error;
                    else if (answer.status != 200)
                        why = "status " + std::to_string(answer.status) + ": " + answer.body;
                    else if (!IsHanRecord(record, photo) || !record["photo"].contains("jpeg_base64"))
                        why = "not the card's record: " + answer.body.substr(0, 200);
                    // Only the first reason is kept, under the lock, for the report.
                    if (!why.empty()) {
                        ++wrong;
                        const std::lock_guard<std::mutex> guard(lock);
                        if (measured.firstWrong.empty()) measured.firstWrong = why;
                    } else if (record["photo"]["jpeg_base64"] != reference) {
                        ++torn;
                    }
                }
                // Each client merges its latencies once at the end, so the lock is not taken per
                // request.
                const std::lock_guard<std::mutex> guard(lock);
                measured.loadMs.insert(measured.loadMs.end(), latencies.begin(), latencies.end());
            });
        for (auto& client : clients) client.join();
        measured.loadSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        // Resident memory after the run minus the baseline taken after warm-up.
        measured.loadGrowthMiB = service->ResidentMiB() - before;
        measured.loadDone = done;
        measured.loadWrong = wrong;
        measured.loadTorn = torn;
        measured.loadStreams = streams.Stop();
        state.SetIterationTime(measured.loadSeconds);
    }
}
BENCHMARK(BM_LoadRun)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// E.g. OfAll(48, 50) gives "48 of 50".
std::string OfAll(int count, int all) { return std::to_string(count) + " of " + std::to_string(all); }

void StreamFigures(Figures& figures, const std::string& during, const StreamSet::Summary& streams) {
    // Shows the lower of opened and open-at-end, e.g. 48 opened but 50 open at end shows 48; it
    // passes only when both equal Streams.
    figures.Expect("  event streams open " + during + ", from start to end",
                   OfAll(std::min(streams.opened, streams.openAtEnd), Streams), OfAll(Streams, Streams),
                   streams.opened == Streams && streams.openAtEnd == Streams);
    figures.Expect("  events received, of them malformed or not the card",
                   std::to_string(streams.events) + ", " + std::to_string(streams.wrong), "0 malformed",
                   streams.wrong == 0);
}

Figures Summarise() {
    Figures figures;
    const Measured& m = measured;
    if (!m.healthMs.empty()) {
        const std::string of = std::to_string(m.healthMs.size()) + " probes";
        figures.Info("/health with 200 idle connections and 50 streams open, p50", Quantile(m.healthMs, 0.5), "ms",
                     Interquartile(m.healthMs, "probes"));
        // The p99 goal is judged only when every probe was answered and every idle connection and
        // stream stayed open throughout.
        const bool underLoad = m.healthGood == static_cast<int>(m.healthMs.size()) && m.idleServed == IdleConnections &&
                               m.idleOpenAtEnd == IdleConnections && m.healthStreams.opened == Streams &&
                               m.healthStreams.openAtEnd == Streams;
        figures.AtMostIf("/health with 200 idle connections and 50 streams open, p99", Quantile(m.healthMs, 0.99), 100,
                         "ms",
                         Spread{Quantile(m.healthMs, 0.9), *std::max_element(m.healthMs.begin(), m.healthMs.end()),
                                "p90 to max of " + of},
                         "every probe answered, every connection held", underLoad);
        figures.Expect("  probes answered 200", OfAll(m.healthGood, static_cast<int>(m.healthMs.size())),
                       "all", m.healthGood == static_cast<int>(m.healthMs.size()));
        figures.Expect("  idle connections answered, then still open after the probes",
                       OfAll(m.idleServed, IdleConnections) + ", " + OfAll(m.idleOpenAtEnd, IdleConnections),
                       "all, all", m.idleServed == IdleConnections && m.idleOpenAtEnd == IdleConnections);
        StreamFigures(figures, "during the probes", m.healthStreams);
        figures.Samples("health_ms", m.healthMs);
    } else {
        figures.Missing("/health with 200 idle connections and 50 streams open, p99", "the phase did not run");
    }

    if (m.rateRan) {
        for (const auto& [clients, rates] : {std::pair{1, &m.rate1}, std::pair{16, &m.rate16}}) {
            const std::string who = std::to_string(clients) + (clients == 1 ? " keep-alive client" : " keep-alive clients");
            const SliceRates& r = *rates;
            // Empty when a wrong answer stopped the run before its first pair of slices finished.
            if (r.ratio.empty()) {
                figures.Missing("/health against the Beast server, " + who, "a wrong answer before the first slice");
                continue;
            }
            const std::string slices = "slices of " + std::to_string(RateSlice.count()) + " ms";
            figures.Info("/health, " + who, Median(r.ours), "req/s", Interquartile(r.ours, slices));
            figures.Info("  a minimal Beast server, the same clients", Median(r.anchor), "req/s",
                         Interquartile(r.anchor, slices));
            figures.AtLeastIf("  /health against the Beast server, " + who + " (paired)", Median(r.ratio), RateGoal,
                              "", Interquartile(r.ratio, "pairs of slices"), "every answer right", !r.wrong);
            figures.Samples("health_rate_" + std::to_string(clients), r.ours);
            figures.Samples("anchor_rate_" + std::to_string(clients), r.anchor);
        }
    } else {
        figures.Missing("/health against the Beast server", "the phase did not run");
    }

    if (!m.siegeMs.empty()) {
        const bool all = m.siegeGood == static_cast<int>(m.siegeMs.size());
        figures.AtMostIf("/health under 600 slowloris and 600 idle connections, p99", Quantile(m.siegeMs, 0.99), 100,
                         "ms",
                         Spread{Quantile(m.siegeMs, 0.5), *std::max_element(m.siegeMs.begin(), m.siegeMs.end()),
                                "p50 to max of " + std::to_string(m.siegeMs.size()) + " probes"},
                         "every probe answered", all);
        figures.Expect("  probes answered 200; attackers let go and back",
                       OfAll(m.siegeGood, static_cast<int>(m.siegeMs.size())) + "; " + std::to_string(m.siegeReopened),
                       "all", all);
        figures.Samples("siege_ms", m.siegeMs);
    } else {
        figures.Missing("/health under 600 slowloris and 600 idle connections, p99", "the phase did not run");
    }

    if (!m.addedMs.empty()) {
        double total = 0;
        for (const double ms : m.cardMs) total += ms;
        // One client asks in sequence, so the rate is requests over summed latency, e.g. 300
        // requests in 600 ms give 500 req/s.
        figures.Info("GET /card, one keep-alive client", static_cast<double>(m.cardMs.size()) / total * 1e3, "req/s");
        figures.Info("  GET /card latency", Median(m.cardMs), "ms", Interquartile(m.cardMs, "requests"));
        figures.Info("  the same read in this process (devices and photo stage)", Median(m.readMs), "ms",
                     Interquartile(m.readMs, "reads"));
        figures.AtMostIf("GET /card added to the read (paired)", Median(m.addedMs), 1, "ms",
                         Interquartile(m.addedMs, "pairs"), "every answer right", m.cardWrong == 0 && m.readWrong == 0);
        figures.Expect("  wrong answers, failed reads", std::to_string(m.cardWrong) + ", " + std::to_string(m.readWrong),
                       "0, 0", m.cardWrong == 0 && m.readWrong == 0);
        figures.Samples("card_ms", m.cardMs);
        figures.Samples("read_ms", m.readMs);
    } else {
        figures.Missing("GET /card added to the read (paired)", "the phase did not run");
    }

    if (!m.photoRatio.empty()) {
        const auto rate = [](const std::vector<double>& ms) {
            double total = 0;
            for (const double one : ms) total += one;
            return static_cast<double>(ms.size()) / total * 1e3;
        };
        figures.Info("GET /card with the photo, the card lying on the reader, one keep-alive client", rate(m.photoMs),
                     "req/s");
        figures.Info("  the same of a service started with --no-photo", rate(m.noPhotoMs), "req/s");
        figures.AtLeastIf("GET /card with the photo against --no-photo, requests per second (paired)",
                          Median(m.photoRatio), 0.5, "", Interquartile(m.photoRatio, "pairs"), "every answer right",
                          m.photoWrong == 0);
        figures.Expect("  wrong answers", std::to_string(m.photoWrong), "0", m.photoWrong == 0);
        figures.Samples("card_photo_ms", m.photoMs);
        figures.Samples("card_no_photo_ms", m.noPhotoMs);
    } else {
        figures.Missing("GET /card with the photo against --no-photo, requests per second (paired)",
                        "the phase did not run");
    }

    if (m.heldServed >= 0) {
        // MiB to MB: 20 MiB shows as about 20.97 MB, against a goal of 32 MB.
        figures.Info("service resident memory, idle", m.rssIdleMiB * 1.048576, "MB");
        figures.AtMostIf("service resident memory with 256 connections open", m.rssHeldMiB * 1.048576, 32, "MB", {},
                         "all 256 answered", m.heldServed == HeldConnections);
        figures.Expect("  connections answered (206 idle, 50 streams)", OfAll(m.heldServed, HeldConnections),
                       "all", m.heldServed == HeldConnections);
    } else {
        figures.Missing("service resident memory with 256 connections open", "the phase did not run");
    }

    if (m.loadDone > 0) {
        // Answers completed over the run's wall time.
        figures.Info("load: 10,000 GET /card?photo=base64 from 16 clients, 50 streams open",
                     m.loadDone / m.loadSeconds, "req/s");
        figures.Info("  its latency, p50", Quantile(m.loadMs, 0.5), "ms", Interquartile(m.loadMs, "requests"));
        figures.Info("  its latency, p99", Quantile(m.loadMs, 0.99), "ms");
        figures.Expect("load: answers, of them wrong or incomplete",
                       std::to_string(m.loadDone) + ", " + std::to_string(m.loadWrong), "10000, 0",
                       m.loadDone == LoadRequests && m.loadWrong == 0);
        // Printed apart from the figures, only when some answer was wrong.
        if (!m.firstWrong.empty()) std::printf("service: first wrong answer: %s\n", m.firstWrong.c_str());
        figures.Expect("load: torn JPEG (bytes not the card's photo)", std::to_string(m.loadTorn), "0",
                       m.loadTorn == 0);
        StreamFigures(figures, "during the load", m.loadStreams);
        figures.AtMostIf("load: service resident memory growth over the run", m.loadGrowthMiB, 8, "MiB", {},
                         "every answer right", m.loadDone == LoadRequests && m.loadWrong == 0);
    } else {
        figures.Missing("load: answers, of them wrong or incomplete", "the phase did not run");
    }
    return figures;
}

}  // namespace
}  // namespace cardreader::bench

int main(int argc, char** argv) {
    using namespace cardreader::bench;
    const std::string results = ResultsPath(argc, argv);
    // Some 300 connections of ours and as many of the service's.
    rlimit files{};
    // The soft open-file limit is raised to the hard one; if either call fails the limit stays as
    // it was.
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    ::signal(SIGPIPE, SIG_IGN);
    try {
        // A failed start is only reported; every benchmark then skips with "no service".
        service = std::make_unique<Service>();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_service: %s\n", error.what());
    }
    FigureReporter reporter;
    RunAll(argc, argv, reporter);
    // The service is stopped before the figures are made; Summarise reads only what was measured.
    service.reset();
    const Figures figures = Summarise();
    Finish(figures, results);
    // Wrong answers fail the run; timings never do.
    const Measured& m = measured;
    // Also 1 when the load phase did not run, since loadDone is then 0.
    return m.loadDone == LoadRequests && m.loadWrong == 0 && m.loadTorn == 0 && m.cardWrong == 0 && m.photoWrong == 0 ? 0 : 1;
}
