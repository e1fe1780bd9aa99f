// Building and finding the serial line's frames. Everything here works on the
// bytes it is given and nothing else, so a hostile line can only ever make it
// say "not a frame".

#include "Frame.h"

#include <algorithm>

#include "CardFile.h"
#include "ResultCodes.h"

namespace simreader::frame {
namespace {

// The length word counts the checksum, so the body is one byte shorter.
constexpr std::size_t MaxBody = 0xFFFF - 1;

// True when a whole preamble starts at `at`; the size check comes first so the comparison never
// reads past the end.
bool PreambleAt(std::span<const std::uint8_t> bytes, std::size_t at) {
    return bytes.size() - at >= Preamble.size() && std::equal(Preamble.begin(), Preamble.end(), bytes.begin() + at);
}

// The longest tail of `bytes` that could grow into a preamble; it has to be
// kept while everything before it can go.
std::size_t PreambleTail(std::span<const std::uint8_t> bytes) {
    // Tries the longest prefix first, from one byte shorter than the preamble down to one: a
    // buffer ending in the preamble's first two bytes returns 2, and those two bytes are kept.
    for (std::size_t k = std::min(Preamble.size() - 1, bytes.size()); k > 0; --k)
        if (std::equal(Preamble.begin(), Preamble.begin() + k, bytes.end() - k)) return k;
    return 0;
}

void PutWord(std::vector<std::uint8_t>& out, std::uint32_t value) {
    // Big-endian and saturating: 0x1234 gives 0x12, 0x34, and 70000 gives 0xFF, 0xFF.
    const auto word = static_cast<std::uint16_t>(std::min<std::uint32_t>(value, 0xFFFF));
    out.push_back(static_cast<std::uint8_t>(word >> 8));
    out.push_back(static_cast<std::uint8_t>(word & 0xFF));
}

}  // namespace

// XOR of all bytes, 0 for an empty span; the covered bytes of a good frame XOR with its checksum
// to 0.
std::uint8_t Checksum(std::span<const std::uint8_t> bytes) {
    std::uint8_t sum = 0;
    for (const std::uint8_t b : bytes) sum ^= b;
    return sum;
}

Scan ScanFrame(std::span<const std::uint8_t> bytes, Limits limits) {
    Scan scan;
    std::size_t at = 0;
    while (at < bytes.size() && !PreambleAt(bytes, at)) ++at;
    if (at == bytes.size()) {
        // With no preamble, `start` marks what the caller may drop: everything but a tail that
        // could still begin one.
        scan.start = bytes.size() - PreambleTail(bytes);
        return scan;
    }
    scan.start = at;
    scan.status = Status::Incomplete;
    if (bytes.size() - at < HeaderSize) return scan;

    // The big-endian length word at offsets 5 and 6 from the frame's start counts the body plus
    // the checksum byte.
    const std::size_t length = std::size_t{bytes[at + 5]} << 8 | bytes[at + 6];
    // `end` is set before the limit check, so a BadLength result still says where the claimed
    // frame would end.
    scan.end = at + HeaderSize + length;
    if (length < limits.minLength || length > limits.maxLength) {
        scan.status = Status::BadLength;
        return scan;
    }
    // Stays Incomplete, with `end` telling how many bytes the frame needs.
    if (bytes.size() < scan.end) return scan;

    // Covers the length word too, which a line error is as likely to hit.
    const auto covered = bytes.subspan(at + Preamble.size(), 2 + length - 1);
    // For body {0x10, 0xFF} the length word is 0x0003, and the checksum is 0x00 ^ 0x03 ^ 0x10 ^
    // 0xFF = 0xEC.
    if (Checksum(covered) != bytes[scan.end - 1]) {
        scan.status = Status::BadChecksum;
        return scan;
    }
    scan.status = Status::Complete;
    // The body leaves out the checksum byte, so a length of 3 gives a 2-byte body; the span points
    // into `bytes`.
    scan.body = bytes.subspan(at + HeaderSize, length - 1);
    return scan;
}

std::vector<std::uint8_t> Encode(std::span<const std::uint8_t> body) {
    // A body past 0xFFFE bytes is cut so that body plus checksum still fit the length word.
    body = body.first(std::min(body.size(), MaxBody));
    std::vector<std::uint8_t> out(Preamble.begin(), Preamble.end());
    out.reserve(HeaderSize + body.size() + 1);
    PutWord(out, static_cast<std::uint32_t>(body.size() + 1));
    out.insert(out.end(), body.begin(), body.end());
    // Covers everything after the preamble, the length word and body, the same bytes ScanFrame
    // checks.
    out.push_back(Checksum(std::span<const std::uint8_t>(out).subspan(Preamble.size())));
    return out;
}

Command CommandOf(std::span<const std::uint8_t> body) {
    Command command;
    // Under two bytes gives a default Command; `data` is whatever follows cmd and para, possibly
    // empty, and points into `body`.
    if (body.size() < 2) return command;
    command.cmd = body[0];
    command.para = body[1];
    command.data = body.subspan(2);
    return command;
}

Response ResponseOf(std::span<const std::uint8_t> body) {
    Response response;
    // Under three status bytes gives a default Response; `data` points into `body`.
    if (body.size() < 3) return response;
    response.sw1 = body[0];
    response.sw2 = body[1];
    response.sw3 = body[2];
    response.data = body.subspan(3);
    return response;
}

bool FitsStatusAnswer(const Response& response, std::size_t most) { return response.data.size() <= most; }

bool FitsBaseMessageAnswer(const Response& response) {
    // A failed answer must carry no data; on success SplitBaseMessage clips to what is there, so
    // the equality rejects short and trailing data alike: lengths 256 and 1024 need exactly 1284
    // bytes.
    if (response.sw3 != Success) return response.data.empty();
    const auto message = SplitBaseMessage(response.data);
    return message && 4 + message->text.size() + message->photo.size() == response.data.size();
}

namespace {

// On success exactly `size` bytes; otherwise none.
bool FitsFixedAnswer(const Response& response, std::size_t size) {
    // A successful module-ID answer needs exactly 16 bytes, a failed one none.
    return response.data.size() == (response.sw3 == Success ? size : 0);
}

}  // namespace

bool FitsModuleIdAnswer(const Response& response) { return FitsFixedAnswer(response, SamIdSize); }

bool FitsAppendedAddressAnswer(const Response& response) { return FitsFixedAnswer(response, AppendedAddressSize); }

bool FitsFingerprintMessageAnswer(const Response& response) {
    if (response.sw3 != Success) return response.data.empty();
    const auto message = SplitFingerprintMessage(response.data);
    if (!message) return false;
    // Summed in size_t, so three lengths of up to 0xFFFF each cannot wrap.
    const std::size_t claimed = std::size_t{message->base.textLength} + message->base.photoLength +
                                message->fingerprintLength;
    const bool templates = message->fingerprintLength == 0 ||
                           message->fingerprintLength == FingerprintTemplateSize ||
                           message->fingerprintLength == FingerprintCapacity;
    // Lengths 256, 1024 and 512 need 6 + 1792 = 1798 data bytes.
    return templates && 6 + claimed == response.data.size();
}

std::vector<std::uint8_t> EncodeCommand(std::uint8_t cmd, std::uint8_t para) {
    const std::uint8_t body[] = {cmd, para};
    return Encode(body);
}

std::vector<std::uint8_t> EncodeResponse(std::uint8_t sw1, std::uint8_t sw2, std::uint8_t sw3,
                                         std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> body{sw1, sw2, sw3};
    // Data is cut to MaxBody - 3, so the three status bytes and the data stay within Encode's
    // limit.
    body.insert(body.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), MaxBody - 3)));
    return Encode(body);
}

std::optional<BaseMessage> SplitBaseMessage(std::span<const std::uint8_t> data) {
    if (data.size() < 4) return std::nullopt;
    BaseMessage message;
    // Lengths stay as declared while the parts are clipped to the bytes present: 256 and 1024 over
    // 300 bytes give 256 text bytes and 44 photo bytes.
    message.textLength = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    message.photoLength = static_cast<std::uint16_t>(data[2] << 8 | data[3]);
    auto rest = data.subspan(4);
    message.text = rest.first(std::min<std::size_t>(message.textLength, rest.size()));
    rest = rest.subspan(message.text.size());
    message.photo = rest.first(std::min<std::size_t>(message.photoLength, rest.size()));
    return message;
}

Filled FillBaseMessage(const BaseMessage& message, std::span<std::uint8_t> text, unsigned int* textLen,
                       std::span<std::uint8_t> photo, unsigned int* photoLen) {
    // Copies as much of each part as the caller's buffer holds and returns those counts, while the
    // reported lengths are the declared ones, which may be larger; an empty buffer or null pointer
    // skips its part.
    Filled filled;
    if (!text.empty()) {
        filled.text = std::min(message.text.size(), text.size());
        std::copy_n(message.text.begin(), filled.text, text.begin());
    }
    if (!photo.empty()) {
        filled.photo = std::min(message.photo.size(), photo.size());
        std::copy_n(message.photo.begin(), filled.photo, photo.begin());
    }
    if (textLen != nullptr) *textLen = message.textLength;
    if (photoLen != nullptr) *photoLen = message.photoLength;
    return filled;
}

std::vector<std::uint8_t> BaseMessageData(std::uint32_t textLength, std::span<const std::uint8_t> text,
                                          std::uint32_t photoLength, std::span<const std::uint8_t> photo) {
    std::vector<std::uint8_t> data;
    data.reserve(4 + text.size() + photo.size());
    // Lengths are written apart from the bytes and saturate at 0xFFFF, so an emulator can claim
    // lengths its data does not match.
    PutWord(data, textLength);
    PutWord(data, photoLength);
    data.insert(data.end(), text.begin(), text.end());
    data.insert(data.end(), photo.begin(), photo.end());
    return data;
}

std::optional<FingerprintMessage> SplitFingerprintMessage(std::span<const std::uint8_t> data) {
    if (data.size() < 6) return std::nullopt;
    // As SplitBaseMessage with a third length, clipped in the order text, photo, fingerprints.
    FingerprintMessage message;
    message.base.textLength = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    message.base.photoLength = static_cast<std::uint16_t>(data[2] << 8 | data[3]);
    message.fingerprintLength = static_cast<std::uint16_t>(data[4] << 8 | data[5]);
    auto rest = data.subspan(6);
    message.base.text = rest.first(std::min<std::size_t>(message.base.textLength, rest.size()));
    rest = rest.subspan(message.base.text.size());
    message.base.photo = rest.first(std::min<std::size_t>(message.base.photoLength, rest.size()));
    rest = rest.subspan(message.base.photo.size());
    message.fingerprints = rest.first(std::min<std::size_t>(message.fingerprintLength, rest.size()));
    return message;
}

std::vector<std::uint8_t> FingerprintMessageData(std::uint32_t textLength, std::span<const std::uint8_t> text,
                                                 std::uint32_t photoLength, std::span<const std::uint8_t> photo,
                                                 std::uint32_t fingerprintLength,
                                                 std::span<const std::uint8_t> fingerprints) {
    std::vector<std::uint8_t> data;
    data.reserve(6 + text.size() + photo.size() + fingerprints.size());
    // As BaseMessageData, with the fingerprint length third and its bytes after the photo.
    PutWord(data, textLength);
    PutWord(data, photoLength);
    PutWord(data, fingerprintLength);
    data.insert(data.end(), text.begin(), text.end());
    data.insert(data.end(), photo.begin(), photo.end());
    data.insert(data.end(), fingerprints.begin(), fingerprints.end());
    return data;
}

}  // namespace simreader::frame
