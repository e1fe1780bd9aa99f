// A read over the serial line against the reader emulator pacing its answer
// as 115200 baud would: how close the call comes to the time the answer's
// bytes take on the wire. The emulator paces each 8-byte step to a deadline
// counted from the answer's start, so its lateness must not add up.
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "devices/EmulatorProcess.h"

namespace cardreader::bench {
namespace {

namespace fs = std::filesystem;

using ReadFn = int (*)(int, unsigned char*, unsigned int*, unsigned char*, unsigned int*, int);
using ReadFingerprintsFn = int (*)(int, unsigned char*, unsigned int*, unsigned char*, unsigned int*, unsigned char*,
                                   unsigned int*, int);

constexpr int Port = 1001;
// 10 bits a byte (start, 8 data, stop) at 115200 baud.
constexpr double ByteSeconds = 10.0 / 115200.0;
// Preamble, length word, SW1 SW2 SW3 and the checksum around an answer's data.
constexpr std::size_t FrameOverhead = 5 + 2 + 3 + 1;

const fs::path CardsDir = fs::path(CARDREADER_SOURCE_DIR) / "devices" / "cards";

struct Library {
    ReadFn read = nullptr;
    ReadFingerprintsFn readFingerprints = nullptr;
};

const Library& TheLibrary() {
    static const Library library = [] {
        void* handle = dlopen(CARDREADER_SDTAPI_FILE, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) throw std::runtime_error(dlerror());
        Library l;
        l.read = reinterpret_cast<ReadFn>(dlsym(handle, "SDT_ReadBaseMsg"));
        l.readFingerprints = reinterpret_cast<ReadFingerprintsFn>(dlsym(handle, "SDT_ReadBaseFPMsg"));
        if (l.read == nullptr || l.readFingerprints == nullptr) throw std::runtime_error("a reader call is missing");
        return l;
    }();
    return library;
}

// Each read's time over its answer's wire time, by benchmark.
std::map<std::string, std::vector<double>> ratios;
std::map<std::string, std::vector<double>> milliseconds;

// One emulator per benchmark, with the card on it and every answer paced.
void PacedReads(benchmark::State& state, const std::string& name, const char* card, bool fingerprints) {
    try {
        test::EmulatorProcess emulator;
        if (emulator.Command("card " + (CardsDir / card).string()) != "ok" ||
            emulator.Command("linespeed on") != "ok")
            throw std::runtime_error("the emulator refused its set-up");
        ::setenv("SIMREADER_SERIAL", emulator.path().c_str(), 1);
        ::setenv("SIMREADER_SERIAL_TIMEOUT_MS", "10000", 1);
        const Library& library = TheLibrary();
        unsigned char text[257], photo[1025], prints[1024];
        unsigned int textLen = 0, photoLen = 0, printsLen = 0;
        for (auto _ : state) {
            const auto start = std::chrono::steady_clock::now();
            const int result = fingerprints ? library.readFingerprints(Port, text, &textLen, photo, &photoLen, prints,
                                                                       &printsLen, 1)
                                            : library.read(Port, text, &textLen, photo, &photoLen, 1);
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (result != 0x90) throw std::runtime_error("a read gave " + std::to_string(result));
            const std::size_t answer =
                FrameOverhead + (fingerprints ? 6 : 4) + textLen + photoLen + (fingerprints ? printsLen : 0);
            state.SetIterationTime(seconds);
            ratios[name].push_back(seconds / (static_cast<double>(answer) * ByteSeconds));
            milliseconds[name].push_back(seconds * 1e3);
            state.counters["answer_bytes"] = static_cast<double>(answer);
        }
        ::unsetenv("SIMREADER_SERIAL");
    } catch (const std::exception& error) {
        ::unsetenv("SIMREADER_SERIAL");
        state.SkipWithError(error.what());
    }
}

void BM_SerialBaseRead(benchmark::State& state) { PacedReads(state, "base", "korean.card", false); }
void BM_SerialReadWithFingerprints(benchmark::State& state) {
    PacedReads(state, "fingerprints", "fingerprints.card", true);
}
BENCHMARK(BM_SerialBaseRead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);
BENCHMARK(BM_SerialReadWithFingerprints)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);

Figures Summarise() {
    Figures figures;
    const std::pair<const char*, const char*> rows[] = {
        {"base", "serial base read (korean.card)"},
        {"fingerprints", "serial read with fingerprints (fingerprints.card)"},
    };
    for (const auto& [key, label] : rows) {
        const auto& ratio = ratios[key];
        if (ratio.empty()) {
            figures.Missing(std::string(label) + " over its wire time", "no read finished");
            continue;
        }
        figures.Info(std::string(label) + ", call", Median(milliseconds[key]), "ms",
                     Interquartile(milliseconds[key], "reads"));
        // Per cent beyond the wire time: 1.02 times the wire time is 2 %.
        std::vector<double> beyond;
        for (const double r : ratio) beyond.push_back((r - 1) * 100);
        figures.AtMost(std::string(label) + " beyond its wire time", Median(beyond), 2, "%",
                       Interquartile(beyond, "reads"));
        figures.Info(std::string(label) + ", 95th percentile beyond its wire time", Quantile(beyond, 0.95), "%");
        figures.Samples(std::string("ratio/") + key, ratio);
    }
    return figures;
}

}  // namespace
}  // namespace cardreader::bench

int main(int argc, char** argv) {
    using namespace cardreader::bench;
    return RunAndFinish(argc, argv, Summarise);
}
