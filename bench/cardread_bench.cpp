// cardread's cost over the device calls it makes: as a whole process from
// exec to its record, and per GET /card of the service; then a bounded load
// run of the service with every answer checked.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench/BenchSupport.h"
#include "cli/Http.h"
#include "cli/Service.h"
#include "cli/Session.h"
#include "reading/DeviceBinding.h"

namespace cardreader::bench {
namespace {

const char* const HanId = "110105199003151239";

ProgramDirCopy& Copy() {
    static ProgramDirCopy copy({CARDREAD_FILE, DEVICE_CALLS_ONLY_FILE});
    return copy;
}

// One run of a program: fork, exec, and the clock stops when its whole
// first line has arrived on the pipe.
void RunToFirstLine(benchmark::State& state, const std::string& program) {
    for (auto _ : state) {
        int out[2];
        if (::pipe(out) != 0) state.SkipWithError("pipe");
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        char buffer[4096];
        while (line.find('\n') == std::string::npos) {
            const ssize_t got = ::read(out[0], buffer, sizeof buffer);
            if (got <= 0) break;
            line.append(buffer, static_cast<std::size_t>(got));
        }
        state.PauseTiming();
        ::close(out[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (line.find(HanId) == std::string::npos || status != 0) state.SkipWithError("no record");
        state.ResumeTiming();
    }
}

void BM_CardreadProcess(benchmark::State& state) { RunToFirstLine(state, Copy().dir() + "cardread"); }
BENCHMARK(BM_CardreadProcess)->Apply(Repeated)->Iterations(50);

// The floor: the least a process does to make the same calls and print a line.
void BM_DeviceCallsProcess(benchmark::State& state) { RunToFirstLine(state, Copy().dir() + "device_calls_only"); }
BENCHMARK(BM_DeviceCallsProcess)->Apply(Repeated)->Iterations(50);

// The floor: the same read in this process, bound to the same libraries.
struct Devices {
    Devices() : devices(DeviceLibraries::Bind(Copy().dir())) {}
    std::unique_ptr<DeviceLibraries> devices;
    cli::PhotoSettings photo{.enabled = true, .dir = Copy().dir()};
};

void BM_InProcessRead(benchmark::State& state) {
    Devices d;
    cli::Session session(*d.devices, *d.devices, d.photo);
    for (auto _ : state) {
        const cli::Attempt attempt = session.Read();
        if (!attempt.record || attempt.status != cli::ExitStatus::CardRead) state.SkipWithError("no record");
    }
}
BENCHMARK(BM_InProcessRead)->Apply(Repeated);

struct RunningService {
    explicit RunningService(Devices& d)
        : cards(*d.devices, *d.devices, d.photo, stop), http(cards, {"127.0.0.1", 0}, {}, stop) {
        port = http.Bind();
        runner = std::thread([this] { http.Run(); });
    }
    ~RunningService() {
        stop.Request();
        runner.join();
    }
    cli::StopFlag stop;
    cli::CardService cards;
    cli::HttpService http;
    int port = 0;
    std::thread runner;
};

void SilenceStderr() {
    static const bool silenced = [] {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);  // one log line per request would be measured too
        return true;
    }();
    (void)silenced;
}

void BM_HttpCard(benchmark::State& state) {
    SilenceStderr();
    Devices d;
    RunningService service(d);
    httplib::Client client("127.0.0.1", service.port);
    client.set_keep_alive(true);
    for (auto _ : state) {
        const auto result = client.Get("/card");
        if (!result || result->status != 200 || result->body.find(HanId) == std::string::npos)
            state.SkipWithError("bad answer");
    }
}
BENCHMARK(BM_HttpCard)->Apply(Repeated);

long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// 10,000 requests from 8 clients at once, photos on: every answer whole and
// right, the JPEG never torn, memory flat. Returns false on any failure.
bool LoadRun() {
    SilenceStderr();
    Devices d;
    RunningService service(d);
    const std::string jpg = Copy().dir() + HanId + "陈思远.jpg";
    httplib::Client warm("127.0.0.1", service.port);
    for (int i = 0; i < 200; ++i) warm.Get("/card");
    std::ifstream first(jpg, std::ios::binary);
    const std::string reference((std::istreambuf_iterator<char>(first)), std::istreambuf_iterator<char>());
    const long before = ResidentKiB();

    constexpr int Clients = 8, Requests = 10000;
    std::atomic<int> next{0}, wrong{0}, torn{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < Clients; ++c)
        clients.emplace_back([&] {
            httplib::Client client("127.0.0.1", service.port);
            client.set_keep_alive(true);
            client.set_read_timeout(30, 0);
            while (next++ < Requests) {
                const auto result = client.Get("/card?photo=base64");
                if (!result || result->status != 200) {
                    ++wrong;
                    continue;
                }
                const auto record = nlohmann::json::parse(result->body, nullptr, false);
                if (record.is_discarded() || record["id_number"] != HanId || record["photo"].is_null() ||
                    record["photo"]["jpg"] != jpg)
                    ++wrong;
                else if (record["photo"]["jpeg_base64"] != cli::Base64(reference))
                    ++torn;
            }
        });
    for (auto& client : clients) client.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long after = ResidentKiB();

    PrintInfo("load: 10,000 GET /card?photo=base64 from 8 clients", Requests / seconds, "req/s");
    PrintFigure("load: wrong or incomplete answers", std::to_string(wrong.load()), "0", wrong == 0);
    PrintFigure("load: torn JPEG (bytes not the card's photo)", std::to_string(torn.load()), "0", torn == 0);
    const double growth = static_cast<double>(after - before) / 1024;
    PrintAtMost("load: resident memory growth over the run", growth, 8, "MiB");
    return wrong == 0 && torn == 0 && growth <= 8;
}

void Summarise(const FigureReporter& reporter) {
    const auto process = reporter.Find("BM_CardreadProcess");
    const auto read = reporter.Find("BM_InProcessRead");
    const auto floor = reporter.Find("BM_DeviceCallsProcess");
    const auto http = reporter.Find("BM_HttpCard");
    if (process && floor) {
        PrintInfo("cardread, exec to record printed", process->seconds * 1e3, "ms");
        PrintInfo("  a C program making the same device calls, exec to its line", floor->seconds * 1e3, "ms");
        PrintAtMost("cardread added to the device calls", (process->seconds - floor->seconds) * 1e3, 5, "ms");
    } else {
        PrintMissing("cardread added to the device calls");
    }
    if (http && read) {
        PrintInfo("GET /card over loopback, keep-alive", 1 / http->seconds, "req/s");
        PrintAtMost("GET /card added to the read", (http->seconds - read->seconds) * 1e3, 1, "ms");
    } else {
        PrintMissing("GET /card added to the read");
    }
}

}  // namespace
}  // namespace cardreader::bench

int main(int argc, char** argv) {
    cardreader::bench::FigureReporter reporter;
    cardreader::bench::RunAll(argc, argv, reporter);
    cardreader::bench::Summarise(reporter);
    return cardreader::bench::LoadRun() ? 0 : 1;
}
