// The results the reader calls give, shared by the simulation, the serial
// driver and the emulator. On the line they are the reader's status byte
// (SW3); 1 and 2 are the library's own, for a line that cannot be used and
// one that gives no good answer in time.
#pragma once

#include <cstdint>

namespace simreader {

inline constexpr int ReaderPort = 1001;

inline constexpr int Unusable = 1;
inline constexpr int Timeout = 2;

inline constexpr std::uint8_t Success = 0x90;
inline constexpr std::uint8_t FindFound = 0x9F;
inline constexpr std::uint8_t FindNoCard = 0x80;
inline constexpr std::uint8_t SelectFailed = 0x81;
inline constexpr std::uint8_t ReadFailed = 0x41;
// What a reader says of a command frame it cannot take.
inline constexpr std::uint8_t ChecksumError = 0x10;
inline constexpr std::uint8_t LengthError = 0x11;
inline constexpr std::uint8_t UnknownCommand = 0x21;

// What a real reader writes besides the blocks: a few status bytes on find,
// the card's serial number on select. The tool never looks at them.
inline constexpr unsigned FindReplySize = 4;
inline constexpr unsigned SelectReplySize = 8;

// The tool's find and select buffers.
inline constexpr unsigned FindCapacity = 256;
inline constexpr unsigned SelectCapacity = 256;

}  // namespace simreader
