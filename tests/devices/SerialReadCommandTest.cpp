// The tool's read command end to end through the reader library in serial
// mode against the reader emulator: a person at the window must see exactly
// what the in-process simulation shows for the same card.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devices/EmulatorProcess.h"
#include "reading/DeviceBinding.h"
#include "reading/LogLines.h"
#include "reading/ReadCommand.h"
#include "support/RecordingView.h"

namespace cardreader::test {
namespace {

using ::testing::HasSubstr;

const std::string KoreanCard = std::string(CARDREADER_SOURCE_DIR) + "/devices/cards/korean.card";
// Every answer that comes gets this long, so a loaded machine only makes the
// test slower; only the silence is waited out with a short limit.
constexpr const char* AnswerLimitMs = "30000";
constexpr const char* ShortLimitMs = "250";

class KeepPhoto : public PhotoStage {
public:
    PhotoOutcome Run(std::span<const std::uint8_t> photo, std::string_view, std::string_view, CardView&) override {
        bytes.assign(photo.begin(), photo.end());
        return {};
    }
    std::vector<std::uint8_t> bytes;
};

struct Outcome {
    RecordingView view;
    KeepPhoto photo;
};

class SerialReadCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        Clear();
        setenv("SIMREADER_SERIAL_TIMEOUT_MS", AnswerLimitMs, 1);
        devices_ = DeviceLibraries::Bind(CARDREADER_BIN_DIR "/");
    }
    void TearDown() override { Clear(); }
    static void Clear() {
        for (const char* name : {"SIMREADER_SERIAL", "SIMREADER_SERIAL_TIMEOUT_MS", "SIMREADER_CARD",
                                 "SIMREADER_FAULT", "SIMREADER_SEQUENCE", "SIMREADER_DELAY_MS"})
            unsetenv(name);
    }

    std::unique_ptr<Outcome> Read() {
        auto outcome = std::make_unique<Outcome>();
        ReadCommand command(*devices_, outcome->photo, [](std::chrono::milliseconds) {});
        command.Run(outcome->view);
        return outcome;
    }

    std::unique_ptr<DeviceLibraries> devices_;
};

TEST_F(SerialReadCommandTest, ShowsWhatTheInProcessReaderShowsForTheSameCard) {
    setenv("SIMREADER_CARD", KoreanCard.c_str(), 1);
    const auto simulated = Read();
    unsetenv("SIMREADER_CARD");

    EmulatorProcess emulator;
    ASSERT_EQ(emulator.Command("card " + KoreanCard), "ok");
    setenv("SIMREADER_SERIAL", emulator.path().c_str(), 1);
    const auto driven = Read();

    EXPECT_EQ(driven->view.texts, simulated->view.texts);
    EXPECT_EQ(driven->view.log, simulated->view.log);
    EXPECT_EQ(driven->photo.bytes, simulated->photo.bytes);
    // Both being equally wrong must not pass either.
    EXPECT_THAT(driven->view.text(Display::Name), HasSubstr("金朴顺姬"));
    EXPECT_THAT(driven->view.text(Display::IdNumber), HasSubstr("222401198508220264"));
    EXPECT_FALSE(driven->photo.bytes.empty());
}

TEST_F(SerialReadCommandTest, EachLineOutcomeReachesThePersonAsItsMessage) {
    EmulatorProcess emulator;
    setenv("SIMREADER_SERIAL", emulator.path().c_str(), 1);
    ASSERT_EQ(emulator.Command("remove"), "ok");
    EXPECT_EQ(Read()->view.log.back(), loglines::NoCard);

    // Silence is waited out; a short limit keeps the wait short.
    setenv("SIMREADER_SERIAL_TIMEOUT_MS", ShortLimitMs, 1);
    ASSERT_EQ(emulator.Command("silence on"), "ok");
    EXPECT_EQ(Read()->view.log.back(), loglines::Timeout);

    setenv("SIMREADER_SERIAL_TIMEOUT_MS", AnswerLimitMs, 1);
    ASSERT_EQ(emulator.Command("silence off"), "ok");
    ASSERT_EQ(emulator.Command("card " + KoreanCard), "ok");
    ASSERT_EQ(emulator.Command("sw3 41"), "ok");  // the find answer says the read failed
    EXPECT_EQ(Read()->view.log.back(), loglines::ReaderUnusable);

    setenv("SIMREADER_SERIAL", "/nonexistent/ttyUSB9", 1);
    EXPECT_EQ(Read()->view.log.back(), loglines::ReaderUnusable);
}

}  // namespace
}  // namespace cardreader::test
