// The serial line's frames on crafted bytes: what the scanner finds, skips and
// refuses, the exact bytes of our commands, and how a read answer's blocks
// reach the tool's buffers whatever lengths it claims.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Frame.h"

namespace simreader::frame {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Join(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Bytes P{0xAA, 0xAA, 0xAA, 0x96, 0x69};
// A find answer, laid out by hand: length 8, SW 00 00 9F, four data bytes.
constexpr std::uint8_t FindSum = 0x08 ^ 0x9F ^ 0x11 ^ 0x22 ^ 0x33 ^ 0x44;
const Bytes FindAnswer = Join(P, {0x00, 0x08, 0x00, 0x00, 0x9F, 0x11, 0x22, 0x33, 0x44, FindSum});

TEST(SerialFrame, ScanFindsSkipsAndRefusesFrames) {
    const Bytes badSum = Join(P, {0x00, 0x08, 0x00, 0x00, 0x9F, 0x11, 0x22, 0x33, 0x44, FindSum ^ 0x01});
    // The length word hit by noise: one more than is there, and the sum no
    // longer holds.
    const Bytes badLengthByte = Join(P, {0x00, 0x09, 0x00, 0x00, 0x9F, 0x11, 0x22, 0x33, 0x44, FindSum, 0x00});
    struct Row {
        const char* label;
        Bytes bytes;
        Status status;
        std::size_t start, end;
    };
    const Row rows[] = {
        {"nothing", {}, Status::NoPreamble, 0, 0},
        {"noise", {0x01, 0x02, 0x03}, Status::NoPreamble, 3, 0},
        {"noise ending in part of a preamble", {0x01, 0x02, 0xAA, 0xAA, 0xAA, 0x96}, Status::NoPreamble, 2, 0},
        {"preamble missing a byte", {0xAA, 0xAA, 0x96, 0x69, 0x00, 0x04}, Status::NoPreamble, 6, 0},
        {"good frame", FindAnswer, Status::Complete, 0, 15},
        {"stray bytes first", Join({0x00, 0xAA, 0xAA, 0x96, 0x69, 0xAA, 0xAA}, FindAnswer), Status::Complete, 7, 22},
        {"a fourth AA first", Join({0xAA}, FindAnswer), Status::Complete, 1, 16},
        {"two frames: the first", Join(FindAnswer, FindAnswer), Status::Complete, 0, 15},
        {"preamble only", P, Status::Incomplete, 0, 0},
        {"half the length word", Join(P, {0x00}), Status::Incomplete, 0, 0},
        {"cut before the checksum", Bytes(FindAnswer.begin(), FindAnswer.end() - 1), Status::Incomplete, 0, 15},
        {"wrong checksum", badSum, Status::BadChecksum, 0, 15},
        {"length word hit by noise", badLengthByte, Status::BadChecksum, 0, 16},
        {"length 3", Join(P, {0x00, 0x03, 0x00, 0x00, 0x90, 0x93}), Status::BadLength, 0, 10},
        {"length 0", Join(P, {0x00, 0x00}), Status::BadLength, 0, 7},
        {"length 4097", Join(P, {0x10, 0x01}), Status::BadLength, 0, 4104},
        {"length 65535", Join({0x55}, Join(P, {0xFF, 0xFF})), Status::BadLength, 1, 1 + 7 + 65535},
        {"shortest answer", Join(P, {0x00, 0x04, 0x00, 0x00, 0x41, 0x04 ^ 0x41}), Status::Complete, 0, 11},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const Scan scan = ScanFrame(row.bytes, ResponseLimits);
        EXPECT_EQ(scan.status, row.status);
        EXPECT_EQ(scan.start, row.start);
        if (row.status != Status::NoPreamble) {
            EXPECT_EQ(scan.end, row.end);
        }
        if (row.status == Status::Complete) {
            ASSERT_EQ(scan.body.data(), row.bytes.data() + row.start + HeaderSize) << "body must view the input";
            EXPECT_EQ(scan.body.size(), row.end - row.start - HeaderSize - 1);
        } else {
            EXPECT_TRUE(scan.body.empty());
        }
    }

    const Response r = ResponseOf(ScanFrame(FindAnswer, ResponseLimits).body);
    EXPECT_EQ(r.sw3, 0x9F);
    EXPECT_THAT(Bytes(r.data.begin(), r.data.end()), ::testing::ElementsAre(0x11, 0x22, 0x33, 0x44));
}

TEST(SerialFrame, AFrameCompletesOnlyWithItsLastByte) {
    const Bytes line = Join({0x07, 0xAA}, FindAnswer);
    for (std::size_t n = 0; n < line.size(); ++n) {
        SCOPED_TRACE(n);
        const Status status = ScanFrame(std::span(line).first(n), ResponseLimits).status;
        EXPECT_TRUE(status == Status::NoPreamble || status == Status::Incomplete);
    }
    EXPECT_EQ(ScanFrame(line, ResponseLimits).status, Status::Complete);
}

TEST(SerialFrame, CommandsAreLaidOutAsTheReaderExpects) {
    EXPECT_EQ(EncodeCommand(0x20, 0x01), Join(P, {0x00, 0x03, 0x20, 0x01, 0x22}));
    EXPECT_EQ(EncodeCommand(0x20, 0x02), Join(P, {0x00, 0x03, 0x20, 0x02, 0x21}));
    EXPECT_EQ(EncodeCommand(0x30, 0x01), Join(P, {0x00, 0x03, 0x30, 0x01, 0x32}));

    // A command needs CMD and Para; an answer needs all three status bytes.
    EXPECT_EQ(ScanFrame(Join(P, {0x00, 0x02, 0x20, 0x22}), CommandLimits).status, Status::BadLength);
    EXPECT_EQ(ScanFrame(EncodeCommand(0x20, 0x01), CommandLimits).status, Status::Complete);
    EXPECT_EQ(ScanFrame(EncodeCommand(0x20, 0x01), ResponseLimits).status, Status::BadLength);

    const Bytes data{9, 8, 7};
    const Bytes answer = EncodeResponse(0x00, 0x00, 0x90, data);
    const Scan scan = ScanFrame(answer, ResponseLimits);
    ASSERT_EQ(scan.status, Status::Complete);
    const Response r = ResponseOf(scan.body);
    EXPECT_EQ(r.sw3, 0x90);
    EXPECT_EQ(Bytes(r.data.begin(), r.data.end()), data);
}

// What each command takes for its answer: find and select the status bytes
// and at most their buffers' worth; read, on success, the two lengths and no
// more than they claim, else the status bytes alone.
TEST(SerialFrame, AnAnswerFitsOnlyTheShapeOfItsCommand) {
    constexpr std::size_t Buffer = 256;
    auto answer = [](std::uint8_t sw3, Bytes data) { return Join({0x00, 0x00, sw3}, data); };
    struct Row {
        const char* label;
        Bytes body;
        bool status, read;
    };
    const Row rows[] = {
        {"a find answer", answer(0x9F, {0, 0, 0, 0}), true, false},
        {"a bare success", answer(0x90, {}), true, false},
        {"a bare failure", answer(0x41, {}), true, true},
        {"a failure carrying a byte", answer(0x41, {0}), true, false},
        {"a buffer's worth", answer(0x90, Bytes(Buffer, 0)), true, false},
        {"a byte beyond the buffer", answer(0x90, Bytes(Buffer + 1, 0)), false, false},
        {"no blocks", answer(0x90, {0, 0, 0, 0}), true, true},
        {"blocks as claimed", answer(0x90, {0, 2, 0, 3, 1, 2, 3, 4, 5}), true, true},
        {"blocks short of the claim", answer(0x90, {0, 2, 0, 3, 1, 2, 3, 4}), true, true},
        {"a byte beyond the claim", answer(0x90, {0, 2, 0, 3, 1, 2, 3, 4, 5, 6}), true, false},
        {"no room for the lengths", answer(0x90, {0, 0, 0}), true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const Response r = ResponseOf(row.body);
        EXPECT_EQ(FitsStatusAnswer(r, Buffer), row.status);
        EXPECT_EQ(FitsBaseMessageAnswer(r), row.read);
    }
}

TEST(SerialFrame, ReadAnswerFillsNoMoreThanTheBuffersAndWhatItCarries) {
    constexpr std::size_t TextCapacity = 257, PhotoCapacity = 1025, Guard = 32;
    constexpr std::uint8_t GuardByte = 0xA5;
    auto pattern = [](std::size_t n, unsigned seed) {
        Bytes b(n);
        for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + seed);
        return b;
    };
    struct Row {
        const char* label;
        unsigned textWord, photoWord;
        std::size_t textCarried, photoCarried;
        std::size_t textFilled, photoFilled;
    };
    const Row rows[] = {
        {"a resident card", 256, 1024, 256, 1024, 256, 1024},
        {"blocks beyond the buffers", 600, 3000, 600, 3000, 257, 1025},
        {"claims beyond what is carried", 0xFFFF, 0xFFFF, 10, 0, 10, 0},
        {"photo cut short", 256, 1024, 256, 99, 256, 99},
        {"more carried than claimed", 2, 3, 10, 10, 2, 3},
        {"nothing", 0, 0, 0, 0, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const Bytes text = pattern(row.textCarried, 1), photo = pattern(row.photoCarried, 2);
        Bytes data{static_cast<std::uint8_t>(row.textWord >> 8), static_cast<std::uint8_t>(row.textWord),
                   static_cast<std::uint8_t>(row.photoWord >> 8), static_cast<std::uint8_t>(row.photoWord)};
        data = Join(Join(data, text), photo);

        const auto message = SplitBaseMessage(data);
        ASSERT_TRUE(message);
        std::array<std::uint8_t, TextCapacity + Guard> textBuf{};
        std::array<std::uint8_t, PhotoCapacity + Guard> photoBuf{};
        std::fill(textBuf.begin() + TextCapacity, textBuf.end(), GuardByte);
        std::fill(photoBuf.begin() + PhotoCapacity, photoBuf.end(), GuardByte);
        unsigned int textLen = 0, photoLen = 0;
        const Filled filled = FillBaseMessage(*message, std::span(textBuf).first(TextCapacity), &textLen,
                                              std::span(photoBuf).first(PhotoCapacity), &photoLen);
        EXPECT_EQ(textLen, row.textWord);
        EXPECT_EQ(photoLen, row.photoWord);
        EXPECT_EQ(filled.text, row.textFilled);
        EXPECT_EQ(filled.photo, row.photoFilled);
        // The blocks lie end to end: the photo starts where the carried text ends.
        const Bytes flat = Bytes(data.begin() + 4, data.end());
        EXPECT_TRUE(std::equal(textBuf.begin(), textBuf.begin() + filled.text, flat.begin()));
        EXPECT_TRUE(std::all_of(textBuf.begin() + filled.text, textBuf.begin() + TextCapacity, [](auto b) { return b == 0; }));
        EXPECT_TRUE(std::all_of(textBuf.begin() + TextCapacity, textBuf.end(), [](auto b) { return b == GuardByte; }));
        EXPECT_TRUE(std::all_of(photoBuf.begin() + PhotoCapacity, photoBuf.end(), [](auto b) { return b == GuardByte; }));
        EXPECT_TRUE(std::equal(photoBuf.begin(), photoBuf.begin() + filled.photo, flat.begin() + message->text.size()));
    }

    EXPECT_FALSE(SplitBaseMessage(Bytes{0x01, 0x00, 0x01}));
    EXPECT_TRUE(SplitBaseMessage(Bytes{0x00, 0x00, 0x00, 0x00}));

    // The emulator's answers: claims above 65535 saturate the length word.
    const Bytes made = BaseMessageData(70000, Bytes{1, 2}, 5, Bytes{3});
    EXPECT_EQ(made, (Bytes{0xFF, 0xFF, 0x00, 0x05, 1, 2, 3}));
}

}  // namespace
}  // namespace simreader::frame
