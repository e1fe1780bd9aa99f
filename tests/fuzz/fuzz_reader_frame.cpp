// Fuzzes the reader line's frame scanner, the shapes that tell a read answer
// from another command's, and the unpacking of a read answer into the tool's
// four buffers: whatever a reader or a noisy line sends, the scanner stays
// inside the bytes, accepts only frames that check out, a read answer taken
// is one whose blocks are all its data, and the blocks never reach past 257
// and 1,025 bytes.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "Frame.h"
#include "FuzzSupport.h"

using cardreader::fuzz::Check;
namespace frame = simreader::frame;

namespace {

constexpr std::size_t TextCapacity = 257;
constexpr std::size_t PhotoCapacity = 1025;
constexpr std::size_t Guard = 16;
constexpr std::uint8_t GuardByte = 0xA5;

bool PreambleAt(std::span<const std::uint8_t> bytes, std::size_t at) {
    return bytes.size() - at >= frame::Preamble.size() &&
           std::equal(frame::Preamble.begin(), frame::Preamble.end(), bytes.begin() + at);
}

std::size_t LengthAt(std::span<const std::uint8_t> bytes, std::size_t start) {
    return std::size_t{bytes[start + 5]} << 8 | bytes[start + 6];
}

void CheckScan(std::span<const std::uint8_t> bytes, frame::Limits limits, const frame::Scan& scan) {
    Check(scan.start <= bytes.size(), "start beyond the bytes");
    for (std::size_t at = 0; at < scan.start && at < bytes.size(); ++at)
        Check(!PreambleAt(bytes, at), "a preamble was skipped");
    if (scan.status == frame::Status::NoPreamble) {
        const auto tail = bytes.subspan(scan.start);
        Check(tail.size() < frame::Preamble.size() && std::equal(tail.begin(), tail.end(), frame::Preamble.begin()),
              "kept bytes that cannot start a preamble");
        return;
    }
    Check(PreambleAt(bytes, scan.start), "a frame that does not start with the preamble");
    if (bytes.size() - scan.start < frame::HeaderSize) {
        Check(scan.status == frame::Status::Incomplete, "judged a frame before its length arrived");
        return;
    }
    const std::size_t length = LengthAt(bytes, scan.start);
    const bool fits = length >= limits.minLength && length <= limits.maxLength;
    Check(scan.end == scan.start + frame::HeaderSize + length, "end is not where the length word says");
    switch (scan.status) {
    case frame::Status::BadLength:
        Check(!fits, "refused a length within the limits");
        break;
    case frame::Status::Incomplete:
        Check(fits && scan.end > bytes.size(), "waits for bytes it already has");
        break;
    case frame::Status::BadChecksum:
    case frame::Status::Complete: {
        Check(fits && scan.end <= bytes.size(), "judged bytes it does not have");
        const auto covered = bytes.subspan(scan.start + frame::Preamble.size(), 2 + length - 1);
        const bool good = frame::Checksum(covered) == bytes[scan.end - 1];
        Check(good == (scan.status == frame::Status::Complete), "checksum verdict is wrong");
        break;
    }
    case frame::Status::NoPreamble:
        break;
    }
    if (scan.status != frame::Status::Complete) {
        Check(scan.body.empty(), "a body without a frame");
        return;
    }
    Check(scan.body.data() == bytes.data() + scan.start + frame::HeaderSize &&
              scan.body.size() == scan.end - scan.start - frame::HeaderSize - 1,
          "body is not the frame's content");
    const auto rebuilt = frame::Encode(scan.body);
    Check(std::equal(rebuilt.begin(), rebuilt.end(), bytes.begin() + static_cast<std::ptrdiff_t>(scan.start),
                     bytes.begin() + static_cast<std::ptrdiff_t>(scan.end)),
          "the frame does not encode back to its bytes");
    Check(frame::ScanFrame(bytes.first(scan.end - 1), limits).status == frame::Status::Incomplete,
          "a frame was complete before its last byte");
}

// The read answer's data into buffers like the tool's, each followed by
// guard bytes that must come back untouched.
void CheckUnpacking(std::span<const std::uint8_t> data) {
    const auto message = frame::SplitBaseMessage(data);
    if (!message) {
        Check(data.size() < 4, "refused data that holds the lengths");
        return;
    }
    Check(message->text.size() <= message->textLength && message->photo.size() <= message->photoLength,
          "a block longer than its claim");
    Check(4 + message->text.size() + message->photo.size() <= data.size(), "blocks beyond the data");
    Check(message->text.data() == data.data() + 4 && message->photo.data() == data.data() + 4 + message->text.size(),
          "blocks not where the data holds them");

    std::vector<std::uint8_t> text(TextCapacity + Guard, GuardByte), photo(PhotoCapacity + Guard, GuardByte);
    unsigned int textLen = 0, photoLen = 0;
    const frame::Filled filled =
        frame::FillBaseMessage(*message, std::span(text).first(TextCapacity), &textLen,
                               std::span(photo).first(PhotoCapacity), &photoLen);
    Check(textLen == message->textLength && photoLen == message->photoLength, "lengths not as claimed");
    Check(filled.text == std::min(message->text.size(), TextCapacity) &&
              filled.photo == std::min(message->photo.size(), PhotoCapacity),
          "filled other than what fits");
    Check(std::all_of(text.begin() + TextCapacity, text.end(), [](auto b) { return b == GuardByte; }),
          "text written past its buffer");
    Check(std::all_of(photo.begin() + PhotoCapacity, photo.end(), [](auto b) { return b == GuardByte; }),
          "photo written past its buffer");
    Check(std::equal(message->text.begin(), message->text.begin() + static_cast<std::ptrdiff_t>(filled.text),
                     text.begin()),
          "text not copied as carried");
}

// A read answer is taken exactly when, on success, it holds the two lengths
// and no more bytes than they claim, or, otherwise, nothing but its status.
void CheckReadShape(const frame::Response& response) {
    const bool fits = frame::FitsBaseMessageAnswer(response);
    const auto data = response.data;
    if (response.sw3 != 0x90) {
        Check(fits == data.empty(), "a failed read taken with data, or refused without");
        return;
    }
    const bool whole = data.size() >= 4 && data.size() - 4 <= (std::size_t{data[0]} << 8 | data[1]) +
                                                                  (std::size_t{data[2]} << 8 | data[3]);
    Check(fits == whole, "a read answer taken with more than its lengths claim, or refused within them");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    for (const frame::Limits limits : {frame::ResponseLimits, frame::CommandLimits}) {
        const frame::Scan scan = frame::ScanFrame(bytes, limits);
        CheckScan(bytes, limits, scan);
        if (scan.status == frame::Status::Complete && limits.minLength == frame::ResponseLimits.minLength) {
            const frame::Response response = frame::ResponseOf(scan.body);
            CheckReadShape(response);
            CheckUnpacking(response.data);
        }
    }
    // Data that arrived without a frame around it, as a broken reader might
    // put it in an answer.
    CheckUnpacking(bytes);
    return 0;
}
