// How the emulator spreads an answer over time so that it takes as long as
// on a real line. Header-only and pure, so the schedule is testable without
// a clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace emulator {

// Bytes to put on the line `delay` after the command came: all at once, or
// `step` at a time, each step once the line would have carried it, `gap`
// after the one before, so a transmission takes as long as on a real line.
struct Transmission {
    std::vector<std::uint8_t> bytes;
    std::chrono::milliseconds delay{0};
    std::size_t step = 0;  // 0: all at once
    std::chrono::nanoseconds gap{0};
};

// When the bytes up to `sent` have gone out of a transmission that started
// at `start`: the next step is due when the line would have carried it.
// Counted from the start, never from the last write, so that a late wake-up
// delays one step and not every one behind it.
inline std::chrono::steady_clock::time_point NextStepDue(const Transmission& t,
                                                         std::chrono::steady_clock::time_point start,
                                                         std::size_t sent) {
    if (t.step == 0) return start;
    // The rest of a step cut short by the terminal goes at once; a whole
    // step, once its last byte would have been carried.
    const std::size_t steps = sent % t.step != 0 ? sent / t.step : sent / t.step + 1;
    return start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(t.gap * static_cast<long long>(steps));
}

}  // namespace emulator
