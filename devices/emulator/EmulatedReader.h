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
#include "Pacing.h"

namespace emulator {

// What surrounds a console line's words; a line typed on another system may
// end in a carriage return.
inline constexpr std::string_view ConsoleBlanks = " \t\r";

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
