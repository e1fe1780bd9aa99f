// The results the reader calls give, shared by the simulation and the serial
// driver. On the line they are the reader's status byte (SW3); 1 and 2 are the
// library's own, for a line that cannot be used and one that stays silent.
#pragma once

namespace simreader {

inline constexpr int ReaderPort = 1001;

inline constexpr int FindFound = 0x9F;
inline constexpr int FindNoCard = 0x80;
inline constexpr int Timeout = 2;
inline constexpr int Unusable = 1;
inline constexpr int Success = 0x90;
inline constexpr int SelectFailed = 0x81;
inline constexpr int ReadFailed = 0x41;

// What a real reader writes besides the blocks: a few status bytes on find,
// the card's serial number on select. The tool never looks at them.
inline constexpr unsigned FindReplySize = 4;
inline constexpr unsigned SelectReplySize = 8;

// The tool's find and select buffers.
inline constexpr unsigned FindCapacity = 256;
inline constexpr unsigned SelectCapacity = 256;

}  // namespace simreader
