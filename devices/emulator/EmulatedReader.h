// What the reader emulator knows and does, apart from its pseudo-terminal:
// the card on it, the faults switched on, the answer to each command frame
// and the console commands that change them.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "CardFile.h"

namespace emulator {

// What surrounds a console line's words; a line typed on another system may
// end in a carriage return.
inline constexpr std::string_view ConsoleBlanks = " \t\r";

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
std::chrono::steady_clock::time_point NextStepDue(const Transmission& t, std::chrono::steady_clock::time_point start,
                                                  std::size_t sent);

struct ConsoleReply {
    std::string line;  // "ok", "ok: ..." or "error: ..."
    bool quit = false;
};

class EmulatedReader {
public:
    using Clock = std::chrono::steady_clock;

    // One line typed on the emulator's standard input.
    ConsoleReply Console(std::string_view line);

    // Bytes the host wrote; gives the answers to every command completed by
    // them, in order. `log` gets one line per command for a person watching.
    std::vector<Transmission> Receive(std::span<const std::uint8_t> bytes, Clock::time_point now,
                                      std::vector<std::string>& log);

private:
    // A fault for the next answer only, for every answer, or for none.
    struct Switch {
        int left = 0;  // -1: every answer
        bool Take() {
            if (left == 0) return false;
            if (left > 0) --left;
            return true;
        }
        bool On() const { return left != 0; }
    };

    Transmission Answer(std::uint8_t sw3, std::span<const std::uint8_t> data, std::string& said);
    Transmission AnswerCommand(std::span<const std::uint8_t> body, std::string& said);
    ConsoleReply SetSwitch(Switch& fault, std::string_view argument);
    ConsoleReply SetLate(std::string_view argument);

    std::optional<simreader::Card> card_;
    // The module's, not the card's: it stays when the card goes.
    std::array<std::uint8_t, simreader::SamIdSize> samId_ = simreader::DefaultSamId;
    Switch silence_, badsum_, cut_, stray_, linespeed_, trickle_, late_;
    std::chrono::milliseconds lateBy_{0};
    std::optional<std::uint8_t> nextSw3_;
    std::optional<std::vector<std::uint8_t>> nextRaw_;
    std::vector<std::uint8_t> input_;
    Clock::time_point lastInput_{};
};

}  // namespace emulator
