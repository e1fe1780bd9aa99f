// --watch: one record per card placed, faults reported and survived, and a
// clean end on SIGINT or SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/Process.h"
#include "cli/Session.h"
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

    // Polls once per word of the sequence; onPause runs at each no-card pause.
    std::vector<WatchStep> Watch(const char* sequence, std::function<void(int)> onPause = {}) {
        ::setenv("SIMREADER_SEQUENCE", sequence, 1);
        int pauses = 0;
        cli::Session session(*devices_, *devices_, {.enabled = false, .dir = {}},
                             [&](std::chrono::milliseconds) {
                                 if (onPause) onPause(++pauses);
                             });
        Watcher watcher(session);
        std::vector<WatchStep> steps;
        for (std::size_t words = std::count(sequence, sequence + std::strlen(sequence), ',') + 1; words > 0; --words)
            steps.push_back(watcher.Poll());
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
    const auto steps = Watch("none,none,nocard,none,nocard,none", [](int pause) {
        if (pause == 2) ::setenv("SIMREADER_CARD", (Cards + "permit.card").c_str(), 1);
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

TEST(WatchProcess, EndsCleanlyOnEitherSignalWithWholeRecords) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        TempDir dir;
        // Each call takes 100 ms, so the signal most likely lands inside one.
        Child child(InstallCardread(dir.path()), {"--watch"},
                    {{"SIMREADER_SEQUENCE", "none,nocard"}, {"SIMREADER_DELAY_MS", "100"}});
        child.WaitForLines(2, std::chrono::seconds(20));
        child.Signal(signal);
        const Finished run = child.Wait(std::chrono::seconds(10));
        EXPECT_EQ(run.status, 0) << run.err;
        ASSERT_FALSE(run.out.empty());
        EXPECT_EQ(run.out.back(), '\n');
        const auto records = Lines(run.out);
        EXPECT_GE(records.size(), 2u);
        for (const auto& record : records) EXPECT_EQ(record["id_number"], "110105199003151239");
        EXPECT_EQ(run.err, "");
        // Killed inside the photo stage, it would leave a temporary file or Picture.bmp.
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            EXPECT_EQ(entry.path().filename().string().find("Picture.bmp"), std::string::npos);
    }
}

TEST(WatchProcess, FlushesEachRecordAtOnce) {
    TempDir dir;
    // The card stays on: one record, then nothing until it is lifted.
    Child child(InstallCardread(dir.path()), {"--watch", "--no-photo"}, {});
    const std::string out = child.WaitForLines(1, std::chrono::seconds(10));
    EXPECT_EQ(Lines(out).size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    child.Signal(SIGTERM);
    const Finished run = child.Wait(std::chrono::seconds(10));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(Lines(run.out).size(), 1u);
}

}  // namespace
}  // namespace cardreader::test
