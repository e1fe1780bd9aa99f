// The read command against a scripted reader: outcomes, call order, buffers,
// lengths and what reaches the view.
#include "reading/ReadCommand.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "reading/LogLines.h"
#include "support/CardBlock.h"
#include "support/RecordingView.h"

namespace cardreader {
namespace {

using test::CardBlock;
using test::RecordingView;

bool AllZero(const unsigned char* p, std::size_t n) {
    return std::all_of(p, p + n, [](unsigned char c) { return c == 0; });
}

// Answers as scripted, and checks at every call what the command handed over.
class ScriptedReader : public Reader {
public:
    int find = FindCardFound;
    int select = ReaderSuccess;
    int read = ReaderSuccess;
    std::array<std::uint8_t, CardTextSize> text = CardBlock::Sample().bytes;
    unsigned int textLength = 256;
    std::vector<std::uint8_t> photo{1, 2, 3, 4};
    unsigned int photoLength = 4;

    // Bytes written past the end of every buffer, as a faulty library might.
    std::size_t overrun = 0;

    std::vector<std::string> calls;
    bool argumentsAsExpected = true;
    bool buffersZeroAtCall = true;

    int StartFindIDCard(int port, unsigned char* findBuf, int openFlag) override {
        Called("find", port, openFlag);
        buffersZeroAtCall &= AllZero(findBuf, FindBufferSize);
        std::memset(findBuf, 0xAA, FindBufferSize + overrun);
        return find;
    }
    int SelectIDCard(int port, unsigned char* selectBuf, int openFlag) override {
        Called("select", port, openFlag);
        buffersZeroAtCall &= AllZero(selectBuf, SelectBufferSize);
        std::memset(selectBuf, 0xAA, SelectBufferSize + overrun);
        return select;
    }
    int ReadBaseMsg(int port, unsigned char* textBuf, unsigned int* textLen, unsigned char* photoBuf,
                    unsigned int* photoLen, int openFlag) override {
        Called("read", port, openFlag);
        buffersZeroAtCall &= AllZero(textBuf, TextBufferSize) && AllZero(photoBuf, PhotoBufferSize) &&
                             *textLen == 0 && *photoLen == 0;
        std::memcpy(textBuf, text.data(), text.size());
        std::memset(textBuf + TextBufferSize, 0x31, overrun);
        std::memcpy(photoBuf, photo.data(), std::min<std::size_t>(photo.size(), PhotoBufferSize));
        std::memset(photoBuf + PhotoBufferSize, 0x32, overrun);
        *textLen = textLength;
        *photoLen = photoLength;
        return read;
    }

private:
    void Called(const char* name, int port, int openFlag) {
        calls.emplace_back(name);
        argumentsAsExpected &= port == ReaderPort && openFlag == OpenFlag;
    }
};

class RecordingPhotoStage : public PhotoStage {
public:
    PhotoOutcome Run(std::span<const std::uint8_t> photo, std::string_view, std::string_view, CardView&) override {
        runs.emplace_back(photo.begin(), photo.end());
        return {};
    }
    std::vector<std::vector<std::uint8_t>> runs;
};

class ReadCommandTest : public ::testing::Test {
protected:
    ReadResult Run() { return command.Run(view); }

    ScriptedReader reader;
    RecordingPhotoStage photo;
    RecordingView view;
    std::vector<std::chrono::milliseconds> pauses;
    ReadCommand command{reader, photo, [this](std::chrono::milliseconds d) { pauses.push_back(d); }};
};

struct Outcome {
    const char* label;
    int find, select, read;
    std::string_view line;
    std::vector<std::string> calls;
    bool pauses;
    ReadOutcome outcome;
};

TEST_F(ReadCommandTest, EveryFailureEndsWithItsOneLineAndShowsNothing) {
    const std::vector<Outcome> outcomes = {
        {"no card", 128, 0x90, 0x90, loglines::NoCard, {"find"}, true, ReadOutcome::NoCard},
        {"timeout", 2, 0x90, 0x90, loglines::Timeout, {"find"}, false, ReadOutcome::Timeout},
        {"find 1", 1, 0x90, 0x90, loglines::ReaderUnusable, {"find"}, false, ReadOutcome::ReaderUnusable},
        {"find 3", 3, 0x90, 0x90, loglines::ReaderUnusable, {"find"}, false, ReadOutcome::ReaderUnusable},
        {"find 144", 144, 0x90, 0x90, loglines::ReaderUnusable, {"find"}, false, ReadOutcome::ReaderUnusable},
        {"find -1", -1, 0x90, 0x90, loglines::ReaderUnusable, {"find"}, false, ReadOutcome::ReaderUnusable},
        {"select fails", 0x9F, 0x81, 0x90, loglines::ReadFailed, {"find", "select"}, false, ReadOutcome::SelectFailed},
        {"select 159", 0x9F, 0x9F, 0x90, loglines::ReadFailed, {"find", "select"}, false, ReadOutcome::SelectFailed},
        {"read fails", 0x9F, 0x90, 0x41, loglines::ReadFailed, {"find", "select", "read"}, false, ReadOutcome::ReadFailed},
    };
    for (const auto& outcome : outcomes) {
        SCOPED_TRACE(outcome.label);
        reader = ScriptedReader{};
        reader.find = outcome.find;
        reader.select = outcome.select;
        reader.read = outcome.read;
        view = RecordingView{};
        view.ShowText(Display::Name, "earlier");
        view.picture = RgbImage{1, 1, {1, 2, 3}};
        view.events.clear();
        photo.runs.clear();
        pauses.clear();

        const ReadResult result = Run();

        EXPECT_EQ(result.outcome, outcome.outcome);
        // The reader's own code of the call that failed, for the field report.
        const int failedCode = outcome.calls.size() == 1 ? outcome.find
                               : outcome.calls.size() == 2 ? outcome.select
                                                           : outcome.read;
        EXPECT_EQ(result.code, failedCode);
        const ReaderCall failedCall = outcome.calls.size() == 1   ? ReaderCall::StartFindIDCard
                                      : outcome.calls.size() == 2 ? ReaderCall::SelectIDCard
                                                                  : ReaderCall::ReadBaseMsg;
        EXPECT_EQ(result.call, failedCall);
        // A read that never got the card's data leaves the earlier photo shown.
        EXPECT_TRUE(view.picture.has_value());
        EXPECT_EQ(view.log, (std::vector<std::string>{std::string(loglines::Separator), std::string(outcome.line)}));
        EXPECT_EQ(reader.calls, outcome.calls);
        EXPECT_EQ(view.text(Display::Name), "earlier");
        EXPECT_TRUE(photo.runs.empty());
        EXPECT_EQ(pauses, outcome.pauses ? std::vector{NoCardPause} : std::vector<std::chrono::milliseconds>{});
    }
}

TEST_F(ReadCommandTest, SuccessfulReadLogsRawLineShowsFieldsInOrderAndHandsOverPhoto) {
    view.picture = RgbImage{1, 1, {1, 2, 3}};
    const ReadResult result = Run();

    EXPECT_EQ(result.outcome, ReadOutcome::CardRead);
    EXPECT_EQ(result.code, ReaderSuccess);
    // The earlier holder's photo is gone before this holder's first text shows.
    ASSERT_FALSE(view.events.empty());
    const auto firstEdit = std::find_if(view.events.begin(), view.events.end(),
                                        [](const auto& e) { return e.kind == RecordingView::Event::Text; });
    const auto cleared = std::find_if(view.events.begin(), view.events.end(),
                                      [](const auto& e) { return e.kind == RecordingView::Event::ClearPicture; });
    EXPECT_LT(cleared, firstEdit);
    EXPECT_FALSE(view.picture.has_value());

    EXPECT_EQ(reader.calls, (std::vector<std::string>{"find", "select", "read"}));
    EXPECT_TRUE(reader.argumentsAsExpected);
    EXPECT_TRUE(reader.buffersZeroAtCall);
    ASSERT_EQ(view.log.size(), 2u);
    EXPECT_EQ(view.log[0], "=============================");
    EXPECT_EQ(view.log[1], Ucs2ToNarrow(reader.text));

    std::vector<Display> order;
    for (const auto& event : view.events)
        if (event.kind == RecordingView::Event::Text) order.push_back(event.field);
    EXPECT_EQ(order, (std::vector{Display::Name, Display::Sex, Display::Nation, Display::Birth, Display::Address,
                                  Display::IdNumber, Display::Authority, Display::Validity}));
    EXPECT_EQ(view.text(Display::Name), "张三");
    EXPECT_EQ(view.text(Display::Nation), "汉");
    EXPECT_EQ(view.text(Display::IdNumber), "11010119900101001X");
    EXPECT_EQ(view.text(Display::Validity), "20100101-20200101");
    EXPECT_EQ(photo.runs, (std::vector<std::vector<std::uint8_t>>{{1, 2, 3, 4}}));
}

TEST_F(ReadCommandTest, BuffersAreZeroAgainOnTheSecondRun) {
    Run();
    Run();
    EXPECT_TRUE(reader.buffersZeroAtCall);
    ASSERT_EQ(view.log.size(), 4u);
    EXPECT_EQ(view.log[0], view.log[2]);
    EXPECT_EQ(view.log[1], view.log[3]);
}

TEST_F(ReadCommandTest, RawLineFollowsReportedLengthButNeverLeavesTheBuffer) {
    struct Case {
        unsigned int reported;
        std::size_t characters;
    };
    for (const Case c : {Case{0, 0}, Case{5, 2}, Case{256, 128}, Case{257, 128}, Case{5000, 128},
                         Case{0x80000000u, 128}, Case{0xFFFFFFFFu, 128}}) {
        SCOPED_TRACE(c.reported);
        reader.textLength = c.reported;
        view = RecordingView{};
        Run();
        ASSERT_EQ(view.log.size(), 2u);
        EXPECT_EQ(view.log[1], Ucs2ToNarrow(std::span(reader.text.data(), c.characters * 2)));
        // The fields come from their fixed places whatever the length says.
        EXPECT_EQ(view.text(Display::Name), "张三");
    }
}

TEST_F(ReadCommandTest, PhotoLengthBeyondTheBufferIsCutToIt) {
    reader.photo.assign(PhotoBufferSize, 7);
    reader.photoLength = 0xFFFFFFFFu;
    Run();
    ASSERT_EQ(photo.runs.size(), 1u);
    EXPECT_EQ(photo.runs[0].size(), PhotoBufferSize);
}

TEST_F(ReadCommandTest, BadNationCodeStopsAfterNameAndSex) {
    reader.text = CardBlock::Sample().Set(NationField, u"ab").bytes;
    const Display rest[] = {Display::Nation,   Display::Birth,     Display::Address,
                            Display::IdNumber, Display::Authority, Display::Validity};
    for (Display field : rest) view.ShowText(field, "old");

    const ReadResult result = Run();
    EXPECT_EQ(result.ErrorMessage(), "'ab' is not a valid integer value");
    EXPECT_EQ(view.text(Display::Name), "张三");
    EXPECT_EQ(view.text(Display::Sex), "男");
    for (Display field : rest) EXPECT_EQ(view.text(field), "old");
    EXPECT_EQ(view.log.size(), 2u);
    EXPECT_TRUE(photo.runs.empty());
}

// A closed library that writes past a buffer harms nothing: the slack takes
// it, the bytes stay unread, and stderr says so once per buffer.
TEST_F(ReadCommandTest, WritesPastTheBuffersAreIgnoredAndReportedOnce) {
    reader.overrun = GuardSlack;
    reader.textLength = 0xFFFFFFFFu;
    reader.photo.assign(PhotoBufferSize, 7);
    reader.photoLength = 0xFFFFFFFFu;

    testing::internal::CaptureStderr();
    Run();
    Run();
    const std::string reported = testing::internal::GetCapturedStderr();

    for (const char* buffer : {"find", "select", "text", "photo"}) {
        const std::string line = "libsdtapi.so wrote past the end of the " + std::string(buffer) + " buffer";
        const std::size_t first = reported.find(line);
        EXPECT_NE(first, std::string::npos) << line;
        EXPECT_EQ(reported.find(line, first + 1), std::string::npos) << line << " reported twice";
    }
    ASSERT_EQ(view.log.size(), 4u);
    EXPECT_EQ(view.log[3], Ucs2ToNarrow(std::span(reader.text.data(), 256)));
    ASSERT_EQ(photo.runs.size(), 2u);
    EXPECT_EQ(photo.runs[1], std::vector<std::uint8_t>(PhotoBufferSize, 7));
}

TEST(ReadCommandPause, NoCardWaitsAtLeast300Milliseconds) {
    ScriptedReader reader;
    reader.find = FindNoCard;
    RecordingPhotoStage photo;
    RecordingView view;
    ReadCommand command(reader, photo);
    const auto start = std::chrono::steady_clock::now();
    command.Run(view);
    EXPECT_GE(std::chrono::steady_clock::now() - start, NoCardPause);
}

}  // namespace
}  // namespace cardreader
