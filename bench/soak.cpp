// A long day at the desk in one process: 10,000 presses of "读证" through the
// real window on the simulated reader, then checks that the log, the photo
// files and the memory are what that many reads should leave.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTimer>

#include "app/MainWindow.h"
#include "bench/Figures.h"
#include "reading/DeviceBinding.h"
#include "reading/LogLines.h"
#include "reading/PhotoExport.h"
#include "reading/ReaderSession.h"

namespace cardreader::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int Runs = 10000;
// One word per find call, repeated: every kind of outcome a quarter of the time.
constexpr const char* Sequence = "nocard,timeout,read,none";
constexpr int SampleAppends = 600;
// What the log may cost in memory, as a multiple of its own text (UTF-16, as
// the document holds it). Beside the characters, the document keeps per line
// a block record, fragments, a laid-out QTextLayout and undo entries, some
// 800 bytes, which for lines of 35 characters on average is about 12 times
// the text.
constexpr double LogBoundFactor = 16;
// What the reads may add beyond the same lines in a log of their own: a
// leak of 200 bytes a read breaks it; one of a photo (38 KB) by far.
constexpr double ReadPathBoundBytes = 2.0 * 1024 * 1024;

struct Memory {
    long rssKiB = 0;
    std::size_t heapBytes = 0;
};

Memory Measure() {
    Memory memory;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) memory.rssKiB = std::stol(line.substr(6));
    const struct mallinfo2 info = mallinfo2();
    memory.heapBytes = info.uordblks + info.hblkhd;
    return memory;
}

struct AppendTime {
    double fastest = 0;  // seconds; what the append itself costs
    double median = 0;   // seconds; with whatever else the machine did meanwhile
};

// The time of one append. A successful read's two lines are timed together:
// the separator costs a fraction of the card's line, and single appends
// would mix the two. The fastest pair is the figure, since other processes
// on the machine only ever add time.
AppendTime SampleAppend(app::MainWindow& form, const std::string& rawLine) {
    const std::string separator(loglines::Separator);
    std::vector<double> times;
    for (int i = 0; i < SampleAppends / 2; ++i) {
        const Clock::time_point start = Clock::now();
        form.AppendLog(separator);
        form.AppendLog(rawLine);
        times.push_back(std::chrono::duration<double>(Clock::now() - start).count() / 2);
    }
    QApplication::processEvents();
    return {*std::min_element(times.begin(), times.end()), Median(times)};
}

// The same lines appended to a fresh window's log, two at a time as the
// reads append them: what the log alone costs in memory.
double LogAloneGrowth(ReaderSession& session, const QTextDocument& lines) {
    app::MainWindow form(session);
    form.show();
    QApplication::processEvents();
    std::vector<std::string> texts;
    for (QTextBlock block = lines.begin(); block != lines.lastBlock(); block = block.next())
        texts.push_back(block.text().toStdString());
    const Memory before = Measure();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        form.AppendLog(texts[i]);
        if (i % 2 == 1) QApplication::processEvents();
    }
    QApplication::processEvents();
    const Memory after = Measure();
    return static_cast<double>(after.heapBytes) - static_cast<double>(before.heapBytes);
}

// By the object names the window's tests find them by.
QPlainTextEdit& Log(const QWidget& window) { return *window.findChild<QPlainTextEdit*>(QStringLiteral("Memo1")); }
QLineEdit& Box(const QWidget& window, const char* name) { return *window.findChild<QLineEdit*>(QString::fromLatin1(name)); }

int failures = 0;

void Check(bool ok, const std::string& what) {
    if (!ok) {
        ++failures;
        std::printf("soak: FAILED: %s\n", what.c_str());
    }
}

void NoPause(std::chrono::milliseconds) {}

int Soak(const std::string& resultsPath) {
    // The simulated reader takes its orders from these; none but ours may count.
    ::unsetenv("SIMREADER_CARD");
    ::unsetenv("SIMREADER_FAULT");
    ::unsetenv("SIMREADER_DELAY_MS");
    ::unsetenv("SIMREADER_SEQUENCE");

    const ProgramDirCopy dir;
    const auto devices = DeviceLibraries::Bind(dir.dir());
    PhotoExport photo(*devices, dir.dir());
    // 2,500 no-card pauses of 300 ms would add twelve and a half minutes of
    // sleeping and tell nothing about memory or the log.
    ReaderSession session(*devices, &photo, &NoPause);
    app::MainWindow form(session);
    form.show();
    QApplication::processEvents();

    // An error box would wait for an operator for ever; count it and close it.
    std::vector<std::string> errorBoxes;
    QTimer boxWatch;
    QObject::connect(&boxWatch, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            errorBoxes.push_back(box->text().toStdString());
            box->reject();
        }
    });
    boxWatch.start(100);

    // The raw line of the built-in card, taken from one read outside the count.
    ::setenv("SIMREADER_SEQUENCE", "none", 1);
    form.ReadCard();
    const std::string rawLine = Log(form).document()->findBlockByNumber(1).text().toStdString();
    // The first appends pay for glyph caches and the like; sample after them.
    SampleAppend(form, rawLine);
    const AppendTime appendAtStart = SampleAppend(form, rawLine);
    Log(form).clear();
    QApplication::processEvents();

    const Memory before = Measure();
    ::setenv("SIMREADER_SEQUENCE", Sequence, 1);
    std::vector<double> runTimes;
    runTimes.reserve(Runs);
    const Clock::time_point soakStart = Clock::now();
    for (int run = 0; run < Runs; ++run) {
        const Clock::time_point start = Clock::now();
        form.ReadCard();
        // What the event loop does between two presses: paint, deferred deletes.
        QApplication::processEvents();
        runTimes.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    const double soakSeconds = std::chrono::duration<double>(Clock::now() - soakStart).count();
    QApplication::processEvents();
    const Memory after = Measure();

    // The log: a separator and one outcome line per run, in the reader's
    // order, and the empty last line that the append rule leaves.
    const QTextDocument* log = Log(form).document();
    const int expectedBlocks = 2 * Runs + 1;
    Check(log->blockCount() == expectedBlocks,
          "log has " + std::to_string(log->blockCount()) + " lines, expected " + std::to_string(expectedBlocks));
    const std::string outcomes[] = {std::string(loglines::NoCard), std::string(loglines::Timeout),
                                    std::string(loglines::ReadFailed), rawLine};
    int wrongLines = 0;
    QTextBlock block = log->begin();
    for (int run = 0; run < Runs && block.isValid(); ++run) {
        if (block.text().toStdString() != loglines::Separator) ++wrongLines;
        block = block.next();
        if (!block.isValid()) break;
        if (block.text().toStdString() != outcomes[run % 4]) ++wrongLines;
        block = block.next();
    }
    Check(wrongLines == 0, std::to_string(wrongLines) + " log lines differ from the expected ones");
    Check(log->lastBlock().text().isEmpty(), "the log's last line is not empty");
    const std::size_t logTextBytes = static_cast<std::size_t>(log->characterCount()) * sizeof(QChar);

    // The files: the photo block, and the decoded photo under the holder's
    // name as BMP and JPEG; the decoder's own "Picture.bmp" renamed away.
    const std::string base = PhotoBaseName(Box(form, "Edit_gmsfhm").text().toStdString(), Box(form, "Edit_xm").text().toStdString());
    Check(!Box(form, "Edit_xm").text().isEmpty(), "the name box is empty after the last (successful) read");
    const std::set<std::string> expectedFiles{std::string(ReaderLibraryName), std::string(DecoderLibraryName),
                                              std::string(WltFileName), base + ".bmp", base + ".jpg"};
    std::set<std::string> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.path()))
        files.insert(entry.path().filename().string());
    std::string listing;
    for (const std::string& file : files) listing += " " + file;
    Check(files == expectedFiles, "files in the program's directory:" + listing);
    Check(!fs::exists(dir.path() / std::string(DecodedBmpName)), "Picture.bmp was left behind");
    const auto jpeg = test::ReadBytes(dir.path() / (base + ".jpg"));
    Check(jpeg.size() > 2 && jpeg[0] == 0xFF && jpeg[1] == 0xD8, "the JPEG file does not start a JPEG stream");
    Check(test::ReadBytes(dir.path() / std::string(WltFileName)) == test::ReadBytes(SamplePath("han.wlt")),
          "picture.wlt does not hold the built-in card's photo");
    Check(errorBoxes.empty(), std::to_string(errorBoxes.size()) + " error boxes, the first: " +
                                  (errorBoxes.empty() ? std::string() : errorBoxes.front()));

    const double bound = LogBoundFactor * static_cast<double>(logTextBytes);
    const double rssGrowth = static_cast<double>(after.rssKiB - before.rssKiB) * 1024;
    const double heapGrowth = static_cast<double>(after.heapBytes) - static_cast<double>(before.heapBytes);
    Check(rssGrowth <= bound, "resident memory grew beyond the bound");
    Check(heapGrowth <= bound, "allocated memory grew beyond the bound");
    const double logAlone = LogAloneGrowth(session, *log);
    const double readPathGrowth = heapGrowth - logAlone;
    Check(readPathGrowth <= ReadPathBoundBytes, "the reads kept memory beyond what their log lines take");

    const int blocks = log->blockCount();
    // After the checks, so that the sampled lines are not counted.
    const AppendTime appendAtEnd = SampleAppend(form, rawLine);
    // The successful reads among the first and the last 400 runs: they do
    // the most, and one slow disk write would drag a mean.
    const auto successfulMedian = [&](std::size_t from) {
        std::vector<double> times;
        for (std::size_t i = from; i < from + 400; ++i)
            if (i % 4 == 3) times.push_back(runTimes[i]);
        return Median(times);
    };
    const double firstRuns = successfulMedian(0), lastRuns = successfulMedian(runTimes.size() - 400);

    constexpr double MiB = 1024.0 * 1024.0;
    std::printf("soak: %d reads (%s) in %.1f s, no-card pause skipped\n", Runs, Sequence, soakSeconds);
    std::printf("soak: log %d lines, %.2f MiB of text; memory bound %.0f x text = %.2f MiB\n", blocks,
                static_cast<double>(logTextBytes) / MiB, LogBoundFactor, bound / MiB);
    std::printf("soak: resident %.1f -> %.1f MiB, allocated %.1f -> %.1f MiB\n", before.rssKiB / 1024.0,
                after.rssKiB / 1024.0, static_cast<double>(before.heapBytes) / MiB,
                static_cast<double>(after.heapBytes) / MiB);
    std::printf("soak: the same lines in a log of their own take %.1f MiB; the reads kept %.2f MiB beyond that\n",
                logAlone / MiB, readPathGrowth / MiB);
    std::printf("soak: append %.1f us at start, %.1f us at %d lines (fastest; medians %.1f and %.1f us)\n",
                appendAtStart.fastest * 1e6, appendAtEnd.fastest * 1e6, blocks, appendAtStart.median * 1e6,
                appendAtEnd.median * 1e6);
    std::printf("soak: a successful read %.2f ms (median) in the first 400 runs, %.2f ms in the last 400\n", firstRuns * 1e3,
                lastRuns * 1e3);

    Figures figures;
    figures.Expect("soak: log lines after 10,000 reads", std::to_string(blocks), "= " + std::to_string(expectedBlocks),
                   blocks == expectedBlocks && wrongLines == 0);
    figures.Expect("soak: photo files", files == expectedFiles ? "wlt, bmp, jpg" : "wrong",
                   "wlt, bmp, jpg, no Picture.bmp", files == expectedFiles);
    figures.Expect("soak: error boxes", std::to_string(errorBoxes.size()), "0", errorBoxes.empty());
    figures.AtMost("soak: resident memory growth", rssGrowth / MiB, bound / MiB, "MiB");
    figures.AtMost("soak: allocated memory growth", heapGrowth / MiB, bound / MiB, "MiB");
    figures.AtMost("soak: allocated growth beyond the log's own", readPathGrowth / MiB, ReadPathBoundBytes / MiB, "MiB");
    figures.Info("soak: the log's heap per line (the same lines in a log of their own)",
                 logAlone / static_cast<double>(blocks - 1), "bytes");
    figures.Info("soak: append at the start (fastest of 300)", appendAtStart.fastest * 1e6, "us");
    figures.Info("soak: append at the end (fastest of 300)", appendAtEnd.fastest * 1e6, "us");
    figures.AtMost("soak: append time, end / start (not enforced)", appendAtEnd.fastest / appendAtStart.fastest, 1.5,
                   "");
    figures.Info("soak: successful read through the window, first 400 runs (median)", firstRuns * 1e3, "ms");
    figures.Info("soak: successful read, last 400 runs / first 400", lastRuns / firstRuns, "");
    Finish(figures, resultsPath);

    std::printf("soak: %s\n", failures == 0 ? "passed" : "FAILED");
    return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace cardreader::bench

int main(int argc, char** argv) {
    cardreader::bench::StartContext();
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);
    try {
        return cardreader::bench::Soak(cardreader::bench::ResultsPath(argc, argv));
    } catch (const std::exception& error) {
        std::printf("soak: FAILED: %s\n", error.what());
        return 1;
    }
}
