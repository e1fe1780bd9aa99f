// The emulator's line pacing as a schedule, without a clock: every step of a
// paced answer is due at a fixed time from the answer's start, so a late
// wake-up for one step cannot push back the ones behind it, and the whole
// answer is due within one step of its wire time.
#include <gtest/gtest.h>

#include <chrono>

#include "devices/emulator/Pacing.h"

namespace cardreader::test {
namespace {

using emulator::NextStepDue;
using emulator::Transmission;
using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// 10 bits a byte at 115200 baud, as the emulator paces.
constexpr nanoseconds ByteTime{86'806};

Transmission Paced(std::size_t bytes, std::size_t step) {
    Transmission t;
    t.bytes.assign(bytes, 0);
    t.step = step;
    t.gap = ByteTime * static_cast<long long>(step);
    return t;
}

TEST(EmulatorPacingTest, EachStepIsDueFromTheAnswersStart) {
    const Clock::time_point start{std::chrono::seconds(1000)};
    const Transmission t = Paced(1287, 8);
    struct Row {
        const char* label;
        std::size_t sent;
        nanoseconds due;  // after the start
    };
    const Row rows[] = {
        {"the first step, once the line would have carried it", 0, t.gap},
        {"the second", 8, 2 * t.gap},
        {"the 100th, whenever the 99th went", 99 * 8, 100 * t.gap},
        {"the rest of a step the terminal took in part goes at once", 13, t.gap},
        {"the last, short step", 1280, 161 * t.gap},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(NextStepDue(t, start, row.sent) - start, row.due);
    }
    // The last step is due within one step of the answer's wire time.
    const auto last = NextStepDue(t, start, 1280) - start;
    EXPECT_GE(last, ByteTime * 1287);
    EXPECT_LT(last, ByteTime * 1287 + t.gap);
}

TEST(EmulatorPacingTest, UnpacedAndByteByByteAnswers) {
    const Clock::time_point start{std::chrono::seconds(5)};
    Transmission whole;
    whole.bytes.assign(100, 0);
    EXPECT_EQ(NextStepDue(whole, start, 0), start);
    const Transmission trickle = Paced(100, 1);
    EXPECT_EQ(NextStepDue(trickle, start, 0) - start, ByteTime);
    EXPECT_EQ(NextStepDue(trickle, start, 99) - start, 100 * ByteTime);
}

}  // namespace
}  // namespace cardreader::test
