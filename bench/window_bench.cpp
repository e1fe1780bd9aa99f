// What an append to the window's log costs on a short log and on a long one:
// an operator's day of reads must not make each new line slower.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QPlainTextEdit>
#include <QString>

#include "app/MainWindow.h"
#include "bench/BenchSupport.h"
#include "carddata/CardText.h"
#include "reading/LogLines.h"
#include "reading/ReaderSession.h"
#include "tests/support/CardBlock.h"

namespace cardreader::bench {
namespace {

class IdleReader : public Reader {
public:
    int StartFindIDCard(int, unsigned char*, int) override { return FindNoCard; }
    int SelectIDCard(int, unsigned char*, int) override { return 0; }
    int ReadBaseMsg(int, unsigned char*, unsigned int*, unsigned char*, unsigned int*, int) override { return 0; }
};

class NoPhoto : public PhotoStage {
public:
    PhotoOutcome Run(std::span<const std::uint8_t>, std::string_view, std::string_view, CardView&) override {
        return {};
    }
};

// The lines four reads in a row leave (no card, timeout, failed read, a
// card), in the order they come, so a long log looks like a real one.
std::vector<std::string> RunLines() {
    const test::CardBlock block = test::CardBlock::Sample();
    const std::string raw = Ucs2ToNarrow(block.bytes);
    const std::string separator(loglines::Separator);
    return {separator, std::string(loglines::NoCard),     separator, std::string(loglines::Timeout),
            separator, std::string(loglines::ReadFailed), separator, raw};
}

// The log as appends leave it: every line with its break, the last line empty.
QString LogOfLines(std::size_t count) {
    const std::vector<std::string> lines = RunLines();
    QString log;
    for (std::size_t i = 0; i < count; ++i) log += QString::fromStdString(lines[i % lines.size()]) + u'\n';
    return log;
}

struct Window {
    Window() : session(reader, &photo), form(session), log(*form.findChild<QPlainTextEdit*>(QStringLiteral("Memo1"))) {
        form.show();
        QApplication::processEvents();
    }
    IdleReader reader;
    NoPhoto photo;
    ReaderSession session;
    app::MainWindow form;
    QPlainTextEdit& log;
};

constexpr int AppendsPerBatch = 100;

// Each iteration is one batch of appends (a successful read's two lines at a
// time) onto a log rebuilt to its starting size, so the size measured is the
// size asked for, not one that grows with the iteration count.
void BM_AppendLog(benchmark::State& state) {
    Window window;
    const QString start = LogOfLines(static_cast<std::size_t>(state.range(0)));
    const std::vector<std::string> lines = RunLines();
    for (auto _ : state) {
        state.PauseTiming();
        window.log.setPlainText(start);
        // Let the window settle as the event loop would between two reads.
        QApplication::processEvents();
        state.ResumeTiming();
        for (int i = 0; i < AppendsPerBatch; i += 2) {
            window.form.AppendLog(lines[6]);
            window.form.AppendLog(lines[7]);
        }
    }
    state.counters["blocks_after"] = window.log.document()->blockCount();
}
BENCHMARK(BM_AppendLog)->Arg(10)->Arg(10000)->Iterations(40)->UseRealTime()->Apply(Repeated);

Figures Summarise(const FigureReporter& reporter) {
    Figures figures;
    const auto small = reporter.Find("BM_AppendLog/10");
    const auto large = reporter.Find("BM_AppendLog/10000");
    if (!small || !large) {
        figures.Missing("log append ratio, 10,000 / 10 lines", "a benchmark failed");
        return figures;
    }
    // Each iteration is a batch of appends; the figures are per append.
    const double perAppend = 1e6 / AppendsPerBatch;
    figures.Info("log append at 10 lines", small->seconds * perAppend, "us", small->Range(perAppend));
    figures.Info("log append at 10,000 lines", large->seconds * perAppend, "us", large->Range(perAppend));
    figures.AtMost("log append ratio, 10,000 / 10 lines (medians)", large->seconds / small->seconds, 1.5, "");
    return figures;
}

}  // namespace
}  // namespace cardreader::bench

int main(int argc, char** argv) {
    // The window needs no screen here; a display of the caller's must not
    // change what is measured.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int qtArgc = 1;
    char name[] = "bench_window";
    char* qtArgv[] = {name, nullptr};
    QApplication application(qtArgc, qtArgv);
    using namespace cardreader::bench;
    return RunAndFinish(argc, argv, Summarise);
}
