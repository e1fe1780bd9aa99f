// The security module's commands on the serial line, as CMD and Para bytes,
// shared by the driver that sends them and the emulator that answers them.
// The three beyond the base read come from the frame tables that reader
// manuals and articles reproduce; no real module has answered them here yet.
#pragma once

#include <cstdint>

namespace simreader::command {

struct Code {
    std::uint8_t cmd;
    std::uint8_t para;
};

inline constexpr Code Reset{0x10, 0xFF};
inline constexpr Code Status{0x11, 0xFF};
// 16 bytes: the module's ID.
inline constexpr Code ReadModuleId{0x12, 0xFF};
inline constexpr Code FindCard{0x20, 0x01};
inline constexpr Code SelectCard{0x20, 0x02};
// Two 2-byte big-endian lengths, then the text and the photo.
inline constexpr Code ReadBaseMessage{0x30, 0x01};
// 70 bytes of UCS-2, all spaces when no address was appended.
inline constexpr Code ReadAppendedAddress{0x30, 0x03};
// Three 2-byte big-endian lengths, then the text, the photo and the
// fingerprints (0, 512 or 1024 bytes).
inline constexpr Code ReadFingerprintMessage{0x30, 0x10};
// Para 0x00 … 0x04 pick the line speed.
inline constexpr std::uint8_t SetLineSpeed = 0x60;

}  // namespace simreader::command
