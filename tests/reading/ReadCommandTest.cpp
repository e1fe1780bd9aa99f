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

// True when every one of the n bytes from p is zero, and also for n of 0; the reader's calls use
// it to check that the command hands over cleared buffers.
bool AllZero(const unsigned char* p, std::size_t n) {
    return std::all_of(p, p + n, [](unsigned char c) { return c == 0; });
}

// Answers as scripted, and checks at every call what the command handed over.
class ScriptedReader : public Reader {
public:
    // Scripted return codes for the three base calls, each test setting the ones it needs before
    // Run; the defaults take a read through to CardRead.
    int find = FindCardFound;
    int select = ReaderSuccess;
    int read = ReaderSuccess;
    // The sample card block; ReadBaseMsg copies all of it whatever textLength says, so the command
    // must follow the reported length on its own.
    std::array<std::uint8_t, CardTextSize> text = CardBlock::Sample().bytes;
    // The reported text length in bytes: 256 bytes gives 128 UCS-2 characters in the raw log line,
    // as the raw-line test's Case{256, 128} shows.
    unsigned int textLength = 256;
    std::vector<std::uint8_t> photo{1, 2, 3, 4};
    // Kept equal to photo.size() by default, so the photo stage gets exactly these four bytes.
    unsigned int photoLength = 4;

    // Bytes written past the end of every buffer, as a faulty library might.
    std::size_t overrun = 0;

    // The optional functions: offered when set, answering as scripted.
    bool offersFingerprints = false;
    // Offered flags and answers for the optional functions, read by Offers and by the three
    // optional calls below.
    bool offersAppendedAddress = false;
    bool offersModuleId = false;
    std::vector<std::uint8_t> fingerprint;
    unsigned int fingerprintLength = 0;
    int appendedRead = ReaderSuccess;
    // A default appended-address answer of only padding spaces, which decodes to an empty address.
    std::vector<std::uint8_t> appended = Ucs2(u"", AppendedAddressBytes);
    unsigned int appendedLength = AppendedAddressBytes;
    int moduleIdRead = ReaderSuccess;
    std::vector<std::uint8_t> moduleId;  // written as it is, NUL or not

    // Names of the calls in the order they were made, compared whole against each test's expected
    // list.
    std::vector<std::string> calls;
    // ANDed at every call, so one wrong port or open flag anywhere stays false for the rest of the
    // reader's life.
    bool argumentsAsExpected = true;
    // Also ANDed: one buffer or length that is not zero at any call, in any run, makes it false
    // for good.
    bool buffersZeroAtCall = true;

    // Text padded with spaces to `bytes`, as a card's files hold it.
    static std::vector<std::uint8_t> Ucs2(std::u16string_view text, std::size_t bytes) {
        // Each character is written low byte first, then high byte, so Ucs2(u"", 4) yields 0x20,
        // 0x00, 0x20, 0x00.
        std::vector<std::uint8_t> out;
        // bytes / 2 characters, so an odd byte count drops its last byte; text longer than that is
        // cut off.
        for (std::size_t i = 0; i < bytes / 2; ++i) {
            // Past the end of text the card's padding character, a space, fills the rest.
            const char16_t c = i < text.size() ? text[i] : u' ';
            out.push_back(static_cast<std::uint8_t>(c & 0xFF));
            out.push_back(static_cast<std::uint8_t>(c >> 8));
        }
        return out;
    }

    // Records the call, checks that the find buffer arrived cleared, then fills it and `overrun`
    // bytes beyond it.
    int StartFindIDCard(int port, unsigned char* findBuf, int openFlag) override {
        Called("find", port, openFlag);
        buffersZeroAtCall &= AllZero(findBuf, FindBufferSize);
        // With overrun set to GuardSlack, these extra bytes land in the command's slack and must
        // not count as data.
        std::memset(findBuf, 0xAA, FindBufferSize + overrun);
        return find;
    }
    int SelectIDCard(int port, unsigned char* selectBuf, int openFlag) override {
        Called("select", port, openFlag);
        // Same check and fill as the find call, over SelectBufferSize.
        buffersZeroAtCall &= AllZero(selectBuf, SelectBufferSize);
        std::memset(selectBuf, 0xAA, SelectBufferSize + overrun);
        return select;
    }
    int ReadBaseMsg(int port, unsigned char* textBuf, unsigned int* textLen, unsigned char* photoBuf,
                    unsigned int* photoLen, int openFlag) override {
        Called("read", port, openFlag);
        // The two lengths must also be zero on entry; a length left over from an earlier run fails
        // here.
        buffersZeroAtCall &= AllZero(textBuf, TextBufferSize) && AllZero(photoBuf, PhotoBufferSize) &&
                             *textLen == 0 && *photoLen == 0;
        // Copies the whole card block, not textLength bytes, so a lying length can only be checked
        // by the command.
        std::memcpy(textBuf, text.data(), text.size());
        // Slack bytes after the text buffer get 0x31; the overrun test shows none of them reach
        // the raw line.
        std::memset(textBuf + TextBufferSize, 0x31, overrun);
        // Copies at most PhotoBufferSize bytes, so a longer scripted photo stays inside the buffer
        // while the reported length can still say more.
        std::memcpy(photoBuf, photo.data(), std::min<std::size_t>(photo.size(), PhotoBufferSize));
        // Slack bytes after the photo buffer get 0x32, which must never reach the photo stage.
        std::memset(photoBuf + PhotoBufferSize, 0x32, overrun);
        *textLen = textLength;
        *photoLen = photoLength;
        return read;
    }

    // Answers the command's question of whether the library has each optional function, from the
    // offers flags.
    bool Offers(OptionalFunction function) const override {
        switch (function) {
        case OptionalFunction::ReadBaseFPMsg: return offersFingerprints;
        case OptionalFunction::ReadNewAppMsg: return offersAppendedAddress;
        case OptionalFunction::GetSAMIDToStr: return offersModuleId;
        }
        // Reached only for a value outside the three named enumerators.
        return false;
    }
    // The fingerprint read returns the text and photo through the base read and adds the
    // fingerprint buffer and length.
    int ReadBaseFPMsg(int port, unsigned char* textBuf, unsigned int* textLen, unsigned char* photoBuf,
                      unsigned int* photoLen, unsigned char* fingerprintBuf, unsigned int* fingerprintLen,
                      int openFlag) override {
        // The fingerprint buffer and length are checked before delegating, since the base read
        // does not know them.
        buffersZeroAtCall &= AllZero(fingerprintBuf, FingerprintBufferSize) && *fingerprintLen == 0;
        // Delegating records "read", and the next line renames it, so the call list shows a single
        // fingerprint read rather than two calls.
        const int result = ReadBaseMsg(port, textBuf, textLen, photoBuf, photoLen, openFlag);
        calls.back() = "fingerprint read";
        // Unbounded copy: a fingerprint vector longer than FingerprintBufferSize writes into the
        // slack, which the overrun test uses.
        std::copy(fingerprint.begin(), fingerprint.end(), fingerprintBuf);
        *fingerprintLen = fingerprintLength;
        return result;
    }
    int ReadNewAppMsg(int port, unsigned char* address, unsigned int* addressLen, int openFlag) override {
        Called("appended address", port, openFlag);
        buffersZeroAtCall &= AllZero(address, AppendedAddressBufferSize) && *addressLen == 0;
        // Unbounded for the same reason: an answer longer than AppendedAddressBufferSize spills
        // into the slack.
        std::copy(appended.begin(), appended.end(), address);
        *addressLen = appendedLength;
        return appendedRead;
    }
    // No zero check here; the bytes are written as scripted, with or without a terminating NUL.
    int GetSAMIDToStr(int port, char* id, int openFlag) override {
        Called("module ID", port, openFlag);
        std::copy(moduleId.begin(), moduleId.end(), id);
        return moduleIdRead;
    }

private:
    // Every call passes through here, so `calls` keeps the order and `argumentsAsExpected` sees
    // each port and open flag.
    void Called(const char* name, int port, int openFlag) {
        calls.emplace_back(name);
        argumentsAsExpected &= port == ReaderPort && openFlag == OpenFlag;
    }
};

// Keeps a copy of each photo the command hands over and returns a default PhotoOutcome, whose kind
// is NotRun.
class RecordingPhotoStage : public PhotoStage {
public:
    PhotoOutcome Run(std::span<const std::uint8_t> photo, std::string_view, std::string_view, CardView&) override {
        runs.emplace_back(photo.begin(), photo.end());
        return {};
    }
    std::vector<std::vector<std::uint8_t>> runs;
};

// Holds one command over the scripted reader, the recording photo stage and the view; it is
// declared after them, so the references it takes are already built.
class ReadCommandTest : public ::testing::Test {
protected:
    // Runs with default options, which are the window's own read.
    ReadResult Run() { return command.Run(view); }

    ScriptedReader reader;
    RecordingPhotoStage photo;
    RecordingView view;
    std::vector<std::chrono::milliseconds> pauses;
    // The pause function records each requested wait instead of sleeping, so the tests can check
    // NoCardPause without waiting.
    ReadCommand command{reader, photo, [this](std::chrono::milliseconds d) { pauses.push_back(d); }};
};

// One failure row: the scripted codes, the one log line expected, the calls that should have
// happened and whether a no-card pause follows.
struct Outcome {
    const char* label;
    int find, select, read;
    std::string_view line;
    std::vector<std::string> calls;
    bool pauses;
    ReadOutcome outcome;
};

TEST_F(ReadCommandTest, EveryFailureEndsWithItsOneLineAndShowsNothing) {
    // By these rows, a find answer of 128 means no card, 2 a timeout, and 1, 3, 144 and -1 an
    // unusable reader; 0x9F lets the read go on to select.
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
        // A fresh reader per row, so call lists and the ANDed flags start over.
        reader = ScriptedReader{};
        reader.find = outcome.find;
        reader.select = outcome.select;
        reader.read = outcome.read;
        view = RecordingView{};
        // Seeds a name and a picture, then clears the events, so anything the failed run does to
        // the view is visible against them.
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
        // The failed call follows from how many calls were made: one means find, two select, three
        // read, so the code is that call's scripted answer.
        EXPECT_EQ(result.code, failedCode);
        const ReaderCall failedCall = outcome.calls.size() == 1   ? ReaderCall::StartFindIDCard
                                      : outcome.calls.size() == 2 ? ReaderCall::SelectIDCard
                                                                  : ReaderCall::ReadBaseMsg;
        EXPECT_EQ(result.call, failedCall);
        // A read that never got the card's data leaves the earlier photo shown.
        EXPECT_TRUE(view.picture.has_value());
        // The whole log is the separator plus the row's one line; nothing from the card is logged.
        EXPECT_EQ(view.log, (std::vector<std::string>{std::string(loglines::Separator), std::string(outcome.line)}));
        EXPECT_EQ(reader.calls, outcome.calls);
        EXPECT_EQ(view.text(Display::Name), "earlier");
        EXPECT_TRUE(photo.runs.empty());
        // Only the no-card row expects a single NoCardPause; the other failures return without
        // waiting.
        EXPECT_EQ(pauses, outcome.pauses ? std::vector{NoCardPause} : std::vector<std::chrono::milliseconds>{});
    }
}

TEST_F(ReadCommandTest, SuccessfulReadLogsRawLineShowsFieldsInOrderAndHandsOverPhoto) {
    // An earlier picture that a successful read must clear.
    view.picture = RgbImage{1, 1, {1, 2, 3}};
    const ReadResult result = Run();

    EXPECT_EQ(result.outcome, ReadOutcome::CardRead);
    EXPECT_EQ(result.code, ReaderSuccess);
    // The earlier holder's photo is gone before this holder's first text shows.
    ASSERT_FALSE(view.events.empty());
    // The first text edit and the picture clear are found by position in the event list.
    const auto firstEdit = std::find_if(view.events.begin(), view.events.end(),
                                        [](const auto& e) { return e.kind == RecordingView::Event::Text; });
    const auto cleared = std::find_if(view.events.begin(), view.events.end(),
                                      [](const auto& e) { return e.kind == RecordingView::Event::ClearPicture; });
    // If no clear happened, `cleared` is the end iterator and this check fails.
    EXPECT_LT(cleared, firstEdit);
    EXPECT_FALSE(view.picture.has_value());

    EXPECT_EQ(reader.calls, (std::vector<std::string>{"find", "select", "read"}));
    EXPECT_TRUE(reader.argumentsAsExpected);
    EXPECT_TRUE(reader.buffersZeroAtCall);
    ASSERT_EQ(view.log.size(), 2u);
    EXPECT_EQ(view.log[0], "=============================");
    // The raw line is the card text narrowed from UCS-2, using the reported 256 bytes.
    EXPECT_EQ(view.log[1], Ucs2ToNarrow(reader.text));

    std::vector<Display> order;
    for (const auto& event : view.events)
        if (event.kind == RecordingView::Event::Text) order.push_back(event.field);
    // Texts are shown in this fixed field order, one edit per field.
    EXPECT_EQ(order, (std::vector{Display::Name, Display::Sex, Display::Nation, Display::Birth, Display::Address,
                                  Display::IdNumber, Display::Authority, Display::Validity}));
    EXPECT_EQ(view.text(Display::Name), "张三");
    EXPECT_EQ(view.text(Display::Nation), "汉");
    EXPECT_EQ(view.text(Display::IdNumber), "11010119900101001X");
    EXPECT_EQ(view.text(Display::Validity), "20100101-20200101");
    // Exactly one photo run, with the four scripted bytes.
    EXPECT_EQ(photo.runs, (std::vector<std::vector<std::uint8_t>>{{1, 2, 3, 4}}));
}

// The first run's calls fill every buffer, so the second run sees cleared buffers only if the
// command clears them again each time.
TEST_F(ReadCommandTest, BuffersAreZeroAgainOnTheSecondRun) {
    Run();
    Run();
    EXPECT_TRUE(reader.buffersZeroAtCall);
    ASSERT_EQ(view.log.size(), 4u);
    // Both runs log the same two lines.
    EXPECT_EQ(view.log[0], view.log[2]);
    EXPECT_EQ(view.log[1], view.log[3]);
}

TEST_F(ReadCommandTest, RawLineFollowsReportedLengthButNeverLeavesTheBuffer) {
    struct Case {
        unsigned int reported;
        std::size_t characters;
    };
    // Characters are reported bytes over two, capped at 128: 5 bytes gives 2, 257 and up give 128;
    // 0x80000000 and 0xFFFFFFFF must not wrap or turn negative on the way.
    for (const Case c : {Case{0, 0}, Case{5, 2}, Case{256, 128}, Case{257, 128}, Case{5000, 128},
                         Case{0x80000000u, 128}, Case{0xFFFFFFFFu, 128}}) {
        SCOPED_TRACE(c.reported);
        reader.textLength = c.reported;
        view = RecordingView{};
        Run();
        ASSERT_EQ(view.log.size(), 2u);
        // The expected line narrows just the first `characters` UCS-2 units of the block.
        EXPECT_EQ(view.log[1], Ucs2ToNarrow(std::span(reader.text.data(), c.characters * 2)));
        // The fields come from their fixed places whatever the length says.
        EXPECT_EQ(view.text(Display::Name), "张三");
    }
}

TEST_F(ReadCommandTest, PhotoLengthBeyondTheBufferIsCutToIt) {
    // A photo that fills the buffer, with a length no buffer could hold.
    reader.photo.assign(PhotoBufferSize, 7);
    reader.photoLength = 0xFFFFFFFFu;
    Run();
    ASSERT_EQ(photo.runs.size(), 1u);
    // The photo stage receives PhotoBufferSize bytes, not the reported length.
    EXPECT_EQ(photo.runs[0].size(), PhotoBufferSize);
}

TEST_F(ReadCommandTest, BadNationCodeStopsAfterNameAndSex) {
    // A nation code that is not a number makes decoding fail at the third field.
    reader.text = CardBlock::Sample().Set(NationField, u"ab").bytes;
    const Display rest[] = {Display::Nation,   Display::Birth,     Display::Address,
                            Display::IdNumber, Display::Authority, Display::Validity};
    // Seeds the fields after sex, so the test can see that none of them is touched.
    for (Display field : rest) view.ShowText(field, "old");

    const ReadResult result = Run();
    EXPECT_EQ(result.ErrorMessage(), "'ab' is not a valid integer value");
    EXPECT_EQ(view.text(Display::Name), "张三");
    EXPECT_EQ(view.text(Display::Sex), "男");
    for (Display field : rest) EXPECT_EQ(view.text(field), "old");
    // The separator and the raw line are still logged: the raw line comes before decoding.
    EXPECT_EQ(view.log.size(), 2u);
    EXPECT_TRUE(photo.runs.empty());
}

// Each overrun the results name, in order, as a field report's line.
std::vector<std::string> Reported(std::initializer_list<std::vector<Overrun>> overruns) {
    // Flattens the overrun lists in the order given and turns each into its report text.
    std::vector<std::string> lines;
    for (const auto& some : overruns)
        for (const Overrun& overrun : some) lines.push_back(OverrunText(overrun));
    return lines;
}

// A closed library that writes past a buffer harms nothing: the slack takes
// it, the bytes stay unread, and the result names it, once per buffer for
// the command's life; nothing is written anywhere.
TEST_F(ReadCommandTest, WritesPastTheBuffersAreIgnoredAndReportedOnce) {
    // Every buffer, including the slack, is overrun by exactly GuardSlack bytes.
    reader.overrun = GuardSlack;
    // Maximal lengths, so only the command's caps keep the slack bytes out of the log and the
    // photo.
    reader.textLength = 0xFFFFFFFFu;
    reader.photo.assign(PhotoBufferSize, 7);
    reader.photoLength = 0xFFFFFFFFu;

    // Captures stderr so the test can show that the overruns are returned in the result and not
    // printed.
    testing::internal::CaptureStderr();
    const ReadResult first = Run();
    const ReadResult second = Run();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    const std::string line = "libsdtapi.so wrote past the end of the ";
    const std::string ignored = "; the bytes beyond it are ignored";
    // The first run names the four buffers in call order.
    EXPECT_EQ(Reported({first.overruns}),
              (std::vector<std::string>{line + "find buffer in SDT_StartFindIDCard" + ignored,
                                        line + "select buffer in SDT_SelectIDCard" + ignored,
                                        line + "text buffer in SDT_ReadBaseMsg" + ignored,
                                        line + "photo buffer in SDT_ReadBaseMsg" + ignored}));
    // The same command does not report them again.
    EXPECT_TRUE(second.overruns.empty());
    ASSERT_EQ(view.log.size(), 4u);
    // The second run's raw line still ends at 256 bytes, with none of the slack's 0x31 bytes.
    EXPECT_EQ(view.log[3], Ucs2ToNarrow(std::span(reader.text.data(), 256)));
    ASSERT_EQ(photo.runs.size(), 2u);
    // Only the photo's own 7s, none of the 0x32 slack bytes.
    EXPECT_EQ(photo.runs[1], std::vector<std::uint8_t>(PhotoBufferSize, 7));
}

// cardread's reads beyond the window's, each made only when asked.
class ExtraReadTest : public ReadCommandTest {
protected:
    // A new command for each call, with a pause function that does nothing; its once-per-command
    // overrun reports start over each time.
    ReadResult RunWith(ReadOptions options) {
        ReadCommand extra(reader, photo, [](std::chrono::milliseconds) {});
        return extra.Run(view, options);
    }
    // Designated initializers: every other option keeps its default.
    static constexpr ReadOptions WithAddress{.appendedAddress = AppendedAddressRead::Read};
    static constexpr ReadOptions WithFingerprints{.fingerprints = FingerprintRead::Read};
};

TEST_F(ExtraReadTest, AppendedAddressOfEachKindAndAnswer) {
    const std::vector<std::string> withCall{"find", "select", "read", "appended address"};
    const std::vector<std::string> withoutCall{"find", "select", "read"};
    // Seventy bytes are 35 UCS-2 units; the expected text drops the two leading spaces and the
    // trailing padding.
    const std::vector<std::uint8_t> moved = ScriptedReader::Ucs2(u"  北京市海淀区中关村大街27号", 70);
    std::vector<std::uint8_t> broken = moved;
    broken[4] = 0x00;  // a lone high surrogate in place of 北
    broken[5] = 0xD8;
    const struct {
        const char* label;
        char16_t marker;  // 0: a resident card
        bool offered;
        int code;
        std::vector<std::uint8_t> answer;
        unsigned int length;
        ExtraOutcome outcome;
        std::string text;
        std::vector<std::string> calls;
    } rows[] = {
        {"appended", 0, true, 0x90, moved, 70, ExtraOutcome::Read, "北京市海淀区中关村大街27号", withCall},
        {"none appended", 0, true, 0x90, ScriptedReader::Ucs2(u"", 70), 70, ExtraOutcome::Read, "", withCall},
        {"none, and a length of 0", 0, true, 0x90, {}, 0, ExtraOutcome::Read, "", withCall},
        {"a broken character", 0, true, 0x90, broken, 70, ExtraOutcome::Read, "\uFFFD京市海淀区中关村大街27号",
         withCall},
        {"a residence permit", u'J', true, 0x90, moved, 70, ExtraOutcome::Read, "北京市海淀区中关村大街27号",
         withCall},
        {"the call fails", 0, true, 0x41, moved, 70, ExtraOutcome::Failed, "", withCall},
        {"longer than the file", 0, true, 0x90, moved, 72, ExtraOutcome::Refused, "", withCall},
        {"a length past any buffer", 0, true, 0x90, moved, 0xFFFFFFFFu, ExtraOutcome::Refused, "", withCall},
        {"half a character", 0, true, 0x90, moved, 69, ExtraOutcome::Refused, "", withCall},
        {"the library lacks it", 0, false, 0x90, moved, 70, ExtraOutcome::NotOffered, "", withoutCall},
        {"a foreign card", u'I', true, 0x90, moved, 70, ExtraOutcome::NotOnCard, "", withoutCall},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        reader = ScriptedReader{};
        CardBlock block = CardBlock::Sample();
        // A marker of 0 leaves the sample resident card unmarked.
        if (row.marker != 0) block.Mark(row.marker);
        reader.text = block.bytes;
        reader.offersAppendedAddress = row.offered;
        reader.appendedRead = row.code;
        reader.appended = row.answer;
        reader.appendedLength = row.length;
        view = RecordingView{};

        const ReadResult result = RunWith(WithAddress);
        EXPECT_EQ(result.outcome, ReadOutcome::CardRead);
        EXPECT_EQ(result.appendedAddress.outcome, row.outcome);
        EXPECT_EQ(result.appendedAddress.text, row.text);
        // The library's code is kept only when the call itself failed.
        if (row.outcome == ExtraOutcome::Failed) {
            EXPECT_EQ(result.appendedAddress.code, row.code);
        }
        EXPECT_EQ(reader.calls, row.calls);
        EXPECT_TRUE(reader.argumentsAsExpected);
        EXPECT_TRUE(reader.buffersZeroAtCall);
        // The window's part of the read is the same with it or without.
        EXPECT_EQ(view.log.size(), 2u);
        EXPECT_EQ(photo.runs.size(), 1u);
        // The photo stage is a fixture member that is not reset, so its runs are cleared here to
        // keep the one-run check right for each row.
        photo.runs.clear();
    }
}

TEST_F(ExtraReadTest, TheWindowsReadMakesNoOptionalCall) {
    // Even with both functions offered, default options must not call them.
    reader.offersAppendedAddress = reader.offersFingerprints = true;
    const ReadResult result = Run();
    EXPECT_EQ(reader.calls, (std::vector<std::string>{"find", "select", "read"}));
    EXPECT_EQ(result.appendedAddress.outcome, ExtraOutcome::NotAsked);
    EXPECT_EQ(result.fingerprints.outcome, ExtraOutcome::NotAsked);
}

// Options are the read's own: one command makes the window's read, then one
// without the photo, then a find that does not wait after no card.
TEST_F(ReadCommandTest, EachReadTakesItsOwnOptions) {
    EXPECT_EQ(Run().photo.kind, PhotoOutcome::Kind::NotRun);  // the recording stage's own answer
    ASSERT_EQ(photo.runs.size(), 1u);

    // Options passed to one call do not last: this one skips the photo but still shows all
    // DisplayCount texts.
    const ReadResult noPhoto = command.Run(view, ReadOptions{.photo = PhotoRead::Skipped});
    EXPECT_EQ(noPhoto.outcome, ReadOutcome::CardRead);
    EXPECT_EQ(noPhoto.texts.size(), DisplayCount);
    EXPECT_EQ(photo.runs.size(), 1u);

    reader.find = FindNoCard;
    // A no-card answer with the wait skipped records no pause.
    EXPECT_EQ(command.Run(view, ReadOptions{.noCard = NoCardWait::Skipped}).outcome, ReadOutcome::NoCard);
    EXPECT_TRUE(pauses.empty());
    // Find with its own defaults waits again, so the skip did not stay on the command.
    EXPECT_EQ(command.Find(view).outcome, ReadOutcome::NoCard);
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{NoCardPause}));
}

TEST_F(ExtraReadTest, FingerprintsAreWholeTemplatesOrRefused) {
    const struct {
        unsigned int length;
        ExtraOutcome outcome;
        std::size_t count;
    } rows[] = {
        {0, ExtraOutcome::Read, 0},         {512, ExtraOutcome::Read, 1},        {1024, ExtraOutcome::Read, 2},
        {511, ExtraOutcome::Refused, 0},    {513, ExtraOutcome::Refused, 0},     {1025, ExtraOutcome::Refused, 0},
        {1536, ExtraOutcome::Refused, 0},   {0x80000000u, ExtraOutcome::Refused, 0},
        {0xFFFFFFFFu, ExtraOutcome::Refused, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.length);
        reader = ScriptedReader{};
        reader.offersFingerprints = true;
        // The whole buffer is filled, so the length of the returned bytes shows how many were
        // taken.
        reader.fingerprint.assign(FingerprintBufferSize, 0x46);
        reader.fingerprintLength = row.length;

        const ReadResult result = RunWith(WithFingerprints);
        EXPECT_EQ(result.outcome, ReadOutcome::CardRead);
        EXPECT_EQ(result.call, ReaderCall::ReadBaseFPMsg);
        EXPECT_EQ(reader.calls, (std::vector<std::string>{"find", "select", "fingerprint read"}));
        EXPECT_TRUE(reader.buffersZeroAtCall);
        EXPECT_EQ(result.fingerprints.outcome, row.outcome);
        // The reported length is kept even when it is refused.
        EXPECT_EQ(result.fingerprints.length, row.length);
        EXPECT_EQ(result.fingerprints.count(), row.count);
        // A refused read returns no bytes at all, not a part of them.
        EXPECT_EQ(result.fingerprints.bytes, std::vector<std::uint8_t>(row.count * FingerprintBytes, 0x46));
        // The text and the photo come from the one call as from the base read.
        EXPECT_EQ(view.text(Display::Name), "张三");
    }
}

TEST_F(ExtraReadTest, AFailedFingerprintReadIsAFailedReadAndALackingLibraryGetsTheBaseRead) {
    reader.offersFingerprints = true;
    // The fingerprint call delegates to the base read, so this code makes it fail.
    reader.read = 0x41;
    ReadResult result = RunWith(WithFingerprints);
    EXPECT_EQ(result.outcome, ReadOutcome::ReadFailed);
    // A failed fingerprint read fails the whole read and names the fingerprint call.
    EXPECT_EQ(result.call, ReaderCall::ReadBaseFPMsg);
    EXPECT_EQ(result.code, 0x41);
    EXPECT_EQ(result.fingerprints.outcome, ExtraOutcome::Failed);

    // A fresh reader offers no fingerprints, so the same options fall back to the base read.
    reader = ScriptedReader{};
    result = RunWith(WithFingerprints);
    EXPECT_EQ(result.outcome, ReadOutcome::CardRead);
    EXPECT_EQ(reader.calls, (std::vector<std::string>{"find", "select", "read"}));
    EXPECT_EQ(result.fingerprints.outcome, ExtraOutcome::NotOffered);
}

TEST_F(ExtraReadTest, WritesPastTheFingerprintAndAddressBuffersAreReportedOnce) {
    reader.offersFingerprints = reader.offersAppendedAddress = true;
    // Longer than the buffer by the slack; the unbounded copy fills the slack too.
    reader.fingerprint.assign(FingerprintBufferSize + GuardSlack, 0x46);
    reader.fingerprintLength = 1024;
    // An address of only spaces spilling into the slack; it still decodes to an empty text.
    reader.appended = ScriptedReader::Ucs2(u"", AppendedAddressBufferSize + GuardSlack);
    const ReadOptions both{.appendedAddress = AppendedAddressRead::Read, .fingerprints = FingerprintRead::Read};
    ReadCommand twice(reader, photo, [](std::chrono::milliseconds) {});

    // Both runs use one command, so the second shows that each buffer is reported only once.
    const ReadResult first = twice.Run(view, both);
    const ReadResult result = twice.Run(view, both);
    EXPECT_EQ(first.overruns, (std::vector<Overrun>{{"fingerprint", ReaderCall::ReadBaseFPMsg},
                                                    {"appended address", ReaderCall::ReadNewAppMsg}}));
    EXPECT_TRUE(result.overruns.empty());
    // The length of 1024 is read but capped at the buffer, so no slack bytes are returned.
    EXPECT_EQ(result.fingerprints.bytes.size(), FingerprintBufferSize);
    EXPECT_EQ(result.appendedAddress.text, "");
}

TEST(ReadModuleIdTest, TheLibrarysStringOrWhyNot) {
    const auto bytes = [](std::string_view text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
    // Any text with a NUL inside the buffer will do here.
    const std::string id = "05.01-20231217-0000000001-0123456789";
    const struct {
        const char* label;
        bool offered;
        int code;
        std::vector<std::uint8_t> written;
        ExtraOutcome outcome;
        std::string text;
    } rows[] = {
        {"a string", true, 0x90, bytes(id + '\0'), ExtraOutcome::Read, id},
        {"filling the buffer", true, 0x90, bytes(std::string(ModuleIdBufferSize - 1, 'A') + '\0'),
         ExtraOutcome::Read, std::string(ModuleIdBufferSize - 1, 'A')},
        {"not ended within the buffer", true, 0x90, bytes(std::string(ModuleIdBufferSize, 'A')),
         ExtraOutcome::Refused, ""},
        {"not ended within the slack either", true, 0x90, bytes(std::string(ModuleIdBufferSize + 100, 'A')),
         ExtraOutcome::Refused, ""},
        {"not UTF-8", true, 0x90, bytes("05.01\xFF\0"), ExtraOutcome::Refused, ""},
        {"the call fails", true, 0x41, bytes(id + '\0'), ExtraOutcome::Failed, ""},
        {"the library lacks it", false, 0x90, {}, ExtraOutcome::NotOffered, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        ScriptedReader reader;
        reader.offersModuleId = row.offered;
        reader.moduleIdRead = row.code;
        reader.moduleId = row.written;
        std::vector<Overrun> overruns;
        const ModuleId got = ReadModuleId(reader, overruns);
        EXPECT_EQ(got.outcome, row.outcome);
        EXPECT_EQ(got.text, row.text);
        // A library without the function leaves the code at 0 and makes no call.
        EXPECT_EQ(got.code, row.offered ? row.code : 0);
        EXPECT_EQ(reader.calls.size(), row.offered ? 1u : 0u);
        EXPECT_TRUE(reader.argumentsAsExpected);
        // An overrun is reported only when more than ModuleIdBufferSize bytes were written, so
        // "filling the buffer" and "not ended within the buffer" report none.
        const bool overran = row.written.size() > ModuleIdBufferSize;
        const std::vector<Overrun> expected{{"module ID", ReaderCall::GetSAMIDToStr}};
        EXPECT_EQ(overruns, overran ? expected : std::vector<Overrun>{});
    }
}

// The 2023 foreign card: named by its marker, never decoded as another kind.
TEST_F(ExtraReadTest, AKindNotDecodedEndsWithItsOneLineAndEmptyBoxes) {
    // Marker Y gives a kind that is named but not decoded.
    reader.text = CardBlock::Sample().Mark(u'Y').bytes;
    reader.offersAppendedAddress = true;
    // Seeds every box and the picture, so the run shows that it empties them all.
    for (std::size_t i = 0; i < DisplayCount; ++i) view.ShowText(static_cast<Display>(i), "earlier");
    view.picture = RgbImage{1, 1, {1, 2, 3}};

    // With or without the address option the outcome is the same, and the address is never asked
    // for.
    for (const ReadOptions options : {ReadOptions{}, WithAddress}) {
        reader.calls.clear();
        // The log is cleared each pass, so the two-line check covers only this run.
        view.log.clear();
        const ReadResult result = RunWith(options);
        EXPECT_EQ(result.outcome, ReadOutcome::KindNotRead);
        EXPECT_EQ(result.details.kind, CardKind::ForeignPermanent2023);
        EXPECT_EQ(result.code, ReaderSuccess);
        // This outcome has no error message, so no error box is shown.
        EXPECT_EQ(result.ErrorMessage(), std::nullopt) << "no error box";
        EXPECT_TRUE(result.texts.empty());
        EXPECT_EQ(view.log, (std::vector<std::string>{std::string(loglines::Separator),
                                                      std::string(loglines::KindNotRead)}));
        EXPECT_EQ(view.texts, (std::array<std::string, DisplayCount>{}));
        EXPECT_FALSE(view.picture.has_value());
        EXPECT_EQ(reader.calls, (std::vector<std::string>{"find", "select", "read"}));
        EXPECT_TRUE(photo.runs.empty());
        EXPECT_EQ(result.appendedAddress.outcome, ExtraOutcome::NotAsked);
    }
}

// The real pause: a command made without a pause function must actually wait.
TEST(ReadCommandPause, NoCardWaitsAtLeast300Milliseconds) {
    ScriptedReader reader;
    reader.find = FindNoCard;
    RecordingPhotoStage photo;
    RecordingView view;
    ReadCommand command(reader, photo);
    const auto start = std::chrono::steady_clock::now();
    command.Run(view);
    // Measured on the steady clock, so the elapsed time is never less than the real wait.
    EXPECT_GE(std::chrono::steady_clock::now() - start, NoCardPause);
}

}  // namespace
}  // namespace cardreader
