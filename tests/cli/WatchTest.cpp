// --watch: one record per card placed, faults reported and survived, and a
// clean end on SIGINT or SIGTERM.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/CardReading.h"
#include "cli/Process.h"
#include "cli/Watch.h"
#include "reading/DeviceBinding.h"

namespace cardreader::test {
namespace {

using cli::Watcher;
using cli::WatchStep;

const std::string Cards = CARDREADER_TEST_DIR "/cards/";

// The simulated reader in this process, its settings changed between calls.
class WatchOnSimulatedReader : public ::testing::Test {
protected:
    void SetUp() override {
        devices_ = DeviceLibraries::Bind(CARDREADER_BIN_DIR "/");
        ::unsetenv("SIMREADER_CARD");
        ::unsetenv("SIMREADER_FAULT");
    }
    void TearDown() override {
        ::unsetenv("SIMREADER_SEQUENCE");
        ::unsetenv("SIMREADER_CARD");
    }

    // Polls once per word of the sequence; before(i) runs before poll i.
    std::vector<WatchStep> Watch(const char* sequence, const std::function<void(int)>& before = {}) {
        ::setenv("SIMREADER_SEQUENCE", sequence, 1);
        const cli::PhotoSettings noPhoto{.enabled = false, .dir = {}};
        const auto session = cli::CardreadSession(*devices_, *devices_, noPhoto, [](std::chrono::milliseconds) {});
        Watcher watcher(cli::CardreadReadOptions(FingerprintRead::Skipped, noPhoto), true);
        std::vector<WatchStep> steps;
        const auto words = static_cast<int>(std::count(sequence, sequence + std::strlen(sequence), ',') + 1);
        for (int poll = 0; poll < words; ++poll) {
            if (before) before(poll);
            steps.push_back(watcher.Poll(*session));
        }
        return steps;
    }

    static std::vector<std::string> Names(const std::vector<WatchStep>& steps) {
        std::vector<std::string> names;
        for (const auto& step : steps)
            if (step.record) names.push_back((*step.record)["name"]);
        return names;
    }
    static std::vector<std::string> Problems(const std::vector<WatchStep>& steps) {
        std::vector<std::string> problems;
        for (const auto& step : steps)
            if (!step.problem.empty()) problems.push_back(step.problem);
        return problems;
    }

    std::unique_ptr<DeviceLibraries> devices_;
};

TEST_F(WatchOnSimulatedReader, OneRecordPerCardPlaced) {
    // card, card, none, card, none, other card: the other card is put on
    // during the second empty field's pause.
    const auto steps = Watch("none,none,nocard,none,nocard,none", [](int poll) {
        if (poll == 5) ::setenv("SIMREADER_CARD", (Cards + "permit.card").c_str(), 1);
    });
    EXPECT_EQ(Names(steps), (std::vector<std::string>{"陈思远", "陈思远", "梁晓彤"}));
    EXPECT_TRUE(Problems(steps).empty());
}

TEST_F(WatchOnSimulatedReader, FaultsAreReportedOnceAndSayNothingAboutTheCard) {
    struct Row {
        const char* sequence;
        std::vector<std::string> names;
        std::vector<std::string> problems;
    };
    const std::string timeout = "the reader did not answer in time (SDT_StartFindIDCard returned 0x02)";
    const std::string unusable = "the reader is not usable (SDT_StartFindIDCard returned 0x01)";
    const std::string select = "the card could not be selected; put it on again (SDT_SelectIDCard returned 0x81)";
    const Row rows[] = {
        // A fault between two finds of the card does not make it new.
        {"none,timeout,none", {"陈思远"}, {timeout}},
        // The same fault in a row is one line; a different one is another.
        {"unusable,unusable,timeout,none", {"陈思远"}, {unusable, timeout}},
        // A card that could not be selected is read at the next find.
        {"select,select,none,none", {"陈思远"}, {select}},
        {"nocard,none,nocard,nocard,none", {"陈思远", "陈思远"}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sequence);
        const auto steps = Watch(row.sequence);
        EXPECT_EQ(Names(steps), row.names);
        EXPECT_EQ(Problems(steps), row.problems);
    }
}

// While the reader is away the card may be swapped: the card found after a
// fault is read again, and printed only if it is another.
TEST_F(WatchOnSimulatedReader, AfterAReaderFaultOnlyAnotherCardIsPrinted) {
    struct Row {
        const char* label;
        const char* sequence;
        std::map<int, std::string> cardAt;  // the card file put on before that poll
        std::vector<std::string> names;
        std::vector<std::string> problems;
    };
    const std::string timeout = "the reader did not answer in time (SDT_StartFindIDCard returned 0x02)";
    const std::string select = "the card could not be selected; put it on again (SDT_SelectIDCard returned 0x81)";
    const std::string cut = "the reader returned 100 bytes of text, 256 expected";
    const Row rows[] = {
        {"swapped during a timeout", "none,timeout,none", {{1, "permit.card"}}, {"陈思远", "梁晓彤"}, {timeout}},
        {"lying there throughout", "none,timeout,none,none", {}, {"陈思远"}, {timeout}},
        {"swapped, and the reread's select fails first", "none,timeout,select,none", {{1, "permit.card"}},
         {"陈思远", "梁晓彤"}, {timeout, select}},
        {"lying there, and the reread's select fails first", "none,unusable,select,none", {}, {"陈思远"},
         {"the reader is not usable (SDT_StartFindIDCard returned 0x01)", select}},
        {"a cut text block is a fault, then the whole one is read", "none,none,none",
         {{0, "short.card"}, {2, "permit.card"}}, {"梁晓彤"}, {cut}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        ::unsetenv("SIMREADER_CARD");
        const auto steps = Watch(row.sequence, [&row](int poll) {
            const auto card = row.cardAt.find(poll);
            if (card == row.cardAt.end()) return;
            if (card->second.empty())
                ::unsetenv("SIMREADER_CARD");
            else
                ::setenv("SIMREADER_CARD", (Cards + card->second).c_str(), 1);
        });
        EXPECT_EQ(Names(steps), row.names);
        EXPECT_EQ(Problems(steps), row.problems);
    }
}

TEST_F(WatchOnSimulatedReader, ACardWhoseFieldCannotBeDecodedIsReportedOnce) {
    ::setenv("SIMREADER_CARD", (Cards + "badnation.card").c_str(), 1);
    const auto steps = Watch("none,none,none");
    EXPECT_TRUE(Names(steps).empty());
    EXPECT_EQ(Problems(steps),
              (std::vector<std::string>{"a field of the card could not be decoded: 'ab' is not a valid integer value."}));
}

std::vector<nlohmann::json> Lines(const std::string& out) {
    std::vector<nlohmann::json> records;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) records.push_back(nlohmann::json::parse(line));
    return records;
}

// Killed inside the photo stage, it would leave a temporary file or Picture.bmp.
void ExpectNoLeftovers(const std::filesystem::path& dir) {
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        EXPECT_EQ(entry.path().filename().string().find("Picture.bmp"), std::string::npos);
    EXPECT_TRUE(TemporaryFiles(dir).empty());
}

const int StopSignals[] = {SIGTERM, SIGINT, SIGHUP};

TEST(WatchProcess, EndsCleanlyOnEachStopSignalWithWholeRecords) {
    for (const int signal : StopSignals) {
        SCOPED_TRACE(signal);
        TempDir dir;
        // Each call takes 100 ms, so the signal most likely lands inside one.
        Child child(InstallCardread(dir.path()), {"--watch"},
                    {{"SIMREADER_SEQUENCE", "none,nocard"}, {"SIMREADER_DELAY_MS", "100"}});
        child.WaitForLines(2, std::chrono::seconds(20));
        child.Signal(signal);
        const Finished run = child.Wait(std::chrono::seconds(20));
        EXPECT_EQ(run.status, 0) << run.err;
        ASSERT_FALSE(run.out.empty());
        EXPECT_EQ(run.out.back(), '\n');
        const auto records = Lines(run.out);
        EXPECT_GE(records.size(), 2u);
        for (const auto& record : records) EXPECT_EQ(record["id_number"], "110105199003151239");
        EXPECT_EQ(run.err, "");
        ExpectNoLeftovers(dir.path());
    }
}

// A signal that comes before the program could take it in hand (here: held
// pending from the start) ends it as any other does.
TEST(WatchProcess, ASignalAtStartEndsTheWatchAndTheServiceCleanly) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--watch"}, std::vector<std::string>{"--serve", "127.0.0.1:0"}}) {
        for (const int signal : StopSignals) {
            SCOPED_TRACE(args[0] + " " + std::to_string(signal));
            TempDir dir;
            const std::filesystem::path program = InstallCardread(dir.path());
            // Blocked across fork, so that it is pending in the child from its first instruction.
            sigset_t set, before;
            sigemptyset(&set);
            sigaddset(&set, signal);
            ::pthread_sigmask(SIG_BLOCK, &set, &before);
            Child child(program, args, {});
            ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
            child.Signal(signal);
            const Finished run = child.Wait(std::chrono::seconds(20));
            EXPECT_EQ(run.status, 0) << run.err;
            for (const auto& record : Lines(run.out)) EXPECT_EQ(record["id_number"], "110105199003151239");
            ExpectNoLeftovers(dir.path());
        }
    }
}

// Nobody reads the pipe: the record waits, and a stop abandons it whole.
TEST(WatchProcess, AStopWhileNobodyReadsAbandonsTheRecordWhole) {
    for (const int signal : StopSignals) {
        SCOPED_TRACE(signal);
        TempDir dir;
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
        std::size_t filled = 0;
        const std::string page(4096, 'x');
        for (const std::size_t size : {page.size(), std::size_t{1}})
            for (ssize_t n; (n = ::write(ends[1], page.data(), size)) > 0;) filled += static_cast<std::size_t>(n);
        ASSERT_EQ(::fcntl(ends[1], F_SETFL, 0), 0);
        ChildSetup setup;
        setup.out = ends[1];
        Child child(InstallCardread(dir.path()), {"--watch"}, {}, setup);
        ::close(ends[1]);
        // The JPEG is the photo stage's last file; the record comes next.
        ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(dir.path() / "110105199003151239陈思远.jpg"); },
                              std::chrono::seconds(20)));
        child.Signal(signal);
        const Finished run = child.Wait(std::chrono::seconds(20));
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        std::string rest;
        char buffer[65536];
        for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) rest.append(buffer, static_cast<std::size_t>(n));
        ::close(ends[0]);
        EXPECT_EQ(rest.size(), filled);
        EXPECT_EQ(rest.find_first_not_of('x'), std::string::npos);
        ExpectNoLeftovers(dir.path());
    }
}

// `cardread --watch | head -1` with the card left lying: nothing more is
// written, yet the watch must end once the pipe's reader has gone.
TEST(WatchProcess, EndsWhenTheReaderOfItsPipeHasGone) {
    TempDir dir;
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ChildSetup setup;
    setup.out = ends[1];
    Child child(InstallCardread(dir.path()), {"--watch", "--no-photo"}, {}, setup);
    ::close(ends[1]);
    std::string first;
    char c = 0;
    while (c != '\n' && ::read(ends[0], &c, 1) == 1) first += c;
    EXPECT_NE(first.find("110105199003151239"), std::string::npos);
    ::close(ends[0]);
    const Finished run = child.Wait(std::chrono::seconds(20));
    EXPECT_EQ(run.status, 74) << run.err;
    EXPECT_NE(run.err.find("standard output could not be written"), std::string::npos) << run.err;
}

TEST(WatchProcess, FlushesEachRecordAtOnce) {
    TempDir dir;
    // The card stays on: one record, then nothing more over the next polls,
    // the fourth of which times out and says so.
    Child child(InstallCardread(dir.path()), {"--watch", "--no-photo"},
                {{"SIMREADER_SEQUENCE", "none,none,none,timeout,none"}});
    const std::string out = child.WaitForLines(1, std::chrono::seconds(20));
    EXPECT_EQ(Lines(out).size(), 1u);
    child.WaitForError("did not answer in time", std::chrono::seconds(20));
    child.Signal(SIGTERM);
    const Finished run = child.Wait(std::chrono::seconds(20));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(Lines(run.out).size(), 1u);
}

}  // namespace
}  // namespace cardreader::test
