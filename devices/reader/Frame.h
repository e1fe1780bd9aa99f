// Frames of the reader's serial line: building them, finding them in a byte
// stream and unpacking a read answer. Pure functions, so that the driver, the
// emulator and the fuzzer all exercise the same code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace simreader::frame {

inline constexpr std::array<std::uint8_t, 5> Preamble{0xAA, 0xAA, 0xAA, 0x96, 0x69};
// Preamble and the two length bytes.
inline constexpr std::size_t HeaderSize = Preamble.size() + 2;

// Bounds on the length word, which counts everything after itself.
struct Limits {
    std::size_t minLength;
    std::size_t maxLength;
};
// CMD, Para and the checksum at least. Our commands carry no data; the
// headroom is for data a newer host might send.
inline constexpr Limits CommandLimits{3, 3 + 256};
// SW1, SW2, SW3 and the checksum at least. The longest answer to our
// commands, a resident card's read, is 1,288; a claim of several times that
// is a misframed line, and waiting for its bytes would only burn the time
// limit while holding memory for them.
inline constexpr Limits ResponseLimits{4, 4096};

enum class Status {
    NoPreamble,   // no frame starts in the bytes; `start` of them can go
    Incomplete,   // a frame starts at `start` but has not all arrived
    BadLength,    // the length word is out of bounds; `end` is where it claims to end
    BadChecksum,  // the whole frame is in, up to `end`, and fails its checksum
    Complete,     // a good frame spans [start, end); `body` is its content
};

struct Scan {
    Status status = Status::NoPreamble;
    std::size_t start = 0;
    std::size_t end = 0;  // known once the length word is in
    // Between the length word and the checksum; a view into the scanned bytes.
    std::span<const std::uint8_t> body;
};

// Looks for the first frame in `bytes`, skipping whatever comes before its
// preamble. Never reads outside `bytes` and never allocates.
Scan ScanFrame(std::span<const std::uint8_t> bytes, Limits limits);

// XOR of the bytes, as the checksum is made.
std::uint8_t Checksum(std::span<const std::uint8_t> bytes);

// Preamble, length, body, checksum. A body too long for the length word is
// cut to fit it.
std::vector<std::uint8_t> Encode(std::span<const std::uint8_t> body);

struct Command {
    std::uint8_t cmd = 0;
    std::uint8_t para = 0;
    std::span<const std::uint8_t> data;
};

struct Response {
    std::uint8_t sw1 = 0;
    std::uint8_t sw2 = 0;
    std::uint8_t sw3 = 0;
    std::span<const std::uint8_t> data;
};

// Split a Complete scan's body; the limits guarantee the fixed bytes are there.
Command CommandOf(std::span<const std::uint8_t> body);
Response ResponseOf(std::span<const std::uint8_t> body);

// The shapes of the answers to our commands. A good frame of another shape
// answers some other command (most likely one given up on earlier) and is no
// answer to the one just sent.
// Find and select: the status bytes and at most `most` bytes of data.
bool FitsStatusAnswer(const Response& response, std::size_t most);
// Read: on success the two lengths and no more bytes than they claim; with
// any other status byte, nothing else.
bool FitsBaseMessageAnswer(const Response& response);
// The commands beyond the base read are taken only in their exact shape: on
// success the module ID's 16 bytes, the appended address's 70, or the three
// lengths with fingerprints of 0, 512 or 1024 bytes and exactly the bytes the
// lengths claim; with any other status byte, nothing else.
bool FitsModuleIdAnswer(const Response& response);
bool FitsAppendedAddressAnswer(const Response& response);
bool FitsFingerprintMessageAnswer(const Response& response);

std::vector<std::uint8_t> EncodeCommand(std::uint8_t cmd, std::uint8_t para);
std::vector<std::uint8_t> EncodeResponse(std::uint8_t sw1, std::uint8_t sw2, std::uint8_t sw3,
                                         std::span<const std::uint8_t> data);

// A read answer's data: the two lengths as the reader claims them, and as
// much of each block as the frame really carries (never more than claimed).
struct BaseMessage {
    std::uint16_t textLength = 0;
    std::uint16_t photoLength = 0;
    std::span<const std::uint8_t> text;
    std::span<const std::uint8_t> photo;
};

// Empty when the data is too short to hold the two lengths.
std::optional<BaseMessage> SplitBaseMessage(std::span<const std::uint8_t> data);

// How many bytes of each block went into the caller's buffers.
struct Filled {
    std::size_t text = 0;
    std::size_t photo = 0;
};

// Copies each block into its buffer, no further than the buffer's end, and
// reports the claimed lengths. Null pointers are skipped.
Filled FillBaseMessage(const BaseMessage& message, std::span<std::uint8_t> text, unsigned int* textLen,
                       std::span<std::uint8_t> photo, unsigned int* photoLen);

// The read answer for the given blocks, each length word the claim (at most
// 65535) and each block the bytes given.
std::vector<std::uint8_t> BaseMessageData(std::uint32_t textLength, std::span<const std::uint8_t> text,
                                          std::uint32_t photoLength, std::span<const std::uint8_t> photo);

// A read-with-fingerprints answer's data, as a BaseMessage is.
struct FingerprintMessage {
    BaseMessage base;
    std::uint16_t fingerprintLength = 0;
    std::span<const std::uint8_t> fingerprints;
};

// Empty when the data is too short to hold the three lengths.
std::optional<FingerprintMessage> SplitFingerprintMessage(std::span<const std::uint8_t> data);

// The answer for the given blocks, as BaseMessageData makes it.
std::vector<std::uint8_t> FingerprintMessageData(std::uint32_t textLength, std::span<const std::uint8_t> text,
                                                 std::uint32_t photoLength, std::span<const std::uint8_t> photo,
                                                 std::uint32_t fingerprintLength,
                                                 std::span<const std::uint8_t> fingerprints);

}  // namespace simreader::frame
