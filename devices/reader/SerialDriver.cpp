// One command and its answer per call. The tool always passes openFlag 1,
// which asks each call to open the port and close it again, so nothing is
// kept between calls and a reader plugged in later is simply found.

#include "SerialDriver.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "CardFile.h"
#include "Frame.h"
#include "ResultCodes.h"
#include "SerialLine.h"
#include "Settings.h"

namespace simreader::serial {
namespace {

struct Command {
    std::uint8_t cmd;
    std::uint8_t para;
    const char* name;
};
constexpr Command FindCard{0x20, 0x01, "find card"};
constexpr Command SelectCard{0x20, 0x02, "select card"};
constexpr Command ReadBaseMessage{0x30, 0x01, "read base message"};

// Reads land here a chunk at a time; a frame is never longer than the
// response limit, so the buffer stays small whatever the line sends.
constexpr std::size_t ReadChunk = 512;

std::string Quoted(const std::string& device) { return "SIMREADER_SERIAL '" + device + "': "; }

// Two calls from different threads must not interleave on one line.
std::mutex& LineMutex() {
    static std::mutex mutex;
    return mutex;
}

// Sends the command and hands the first good answer to `answered`, whose
// result is the call's. Anything else ends the call with 1 or 2.
template <typename Answered>
int Exchange(const std::string& device, const Command& command, Answered answered) {
    const std::lock_guard lock(LineMutex());
    std::string why;
    const auto line = SerialLine::Open(device, why);
    if (!line) {
        Tell(Quoted(device) + why);
        return Unusable;
    }
    const auto timeout = SerialTimeoutSetting();
    line->DiscardInput();
    if (line->Write(frame::EncodeCommand(command.cmd, command.para),
                    std::chrono::steady_clock::now() + timeout) != SerialLine::Io::Done) {
        Tell(Quoted(device) + "the " + std::string(command.name) + " command could not be sent");
        return Timeout;
    }

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto late = [&] {
        Tell(Quoted(device) + "no good answer to " + command.name + " within " + std::to_string(timeout.count()) +
             " ms");
        return Timeout;
    };
    std::vector<std::uint8_t> bytes;
    for (;;) {
        const frame::Scan scan = frame::ScanFrame(bytes, frame::ResponseLimits);
        switch (scan.status) {
        case frame::Status::Complete:
            return answered(frame::ResponseOf(scan.body));
        case frame::Status::NoPreamble:
        case frame::Status::Incomplete:
            // Stray bytes before a frame are line noise; only a frame's own
            // bytes, or the start of a preamble, are worth keeping.
            bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(scan.start));
            break;
        case frame::Status::BadLength:
        case frame::Status::BadChecksum: {
            // The rest of a broken frame is read and dropped (never kept, so a
            // claimed length costs no memory) and the call has no answer.
            std::size_t left = scan.end > bytes.size() ? scan.end - bytes.size() : 0;
            while (left > 0) {
                bytes.clear();
                if (line->Read(bytes, std::min(left, ReadChunk), deadline) != SerialLine::Io::Done) break;
                left -= std::min(left, bytes.size());
            }
            Tell(Quoted(device) + "a damaged answer to " + command.name);
            return Timeout;
        }
        }
        if (line->Read(bytes, ReadChunk, deadline) != SerialLine::Io::Done) return late();
    }
}

void CopyData(std::span<const std::uint8_t> data, unsigned char* buffer, std::size_t capacity) {
    if (buffer != nullptr) std::copy_n(data.begin(), std::min(data.size(), capacity), buffer);
}

}  // namespace

int Find(const std::string& device, unsigned char* findBuf) {
    return Exchange(device, FindCard, [&](const frame::Response& r) {
        CopyData(r.data, findBuf, FindCapacity);
        return int{r.sw3};
    });
}

int Select(const std::string& device, unsigned char* selectBuf) {
    return Exchange(device, SelectCard, [&](const frame::Response& r) {
        CopyData(r.data, selectBuf, SelectCapacity);
        return int{r.sw3};
    });
}

int Read(const std::string& device, unsigned char* text, unsigned int* textLen, unsigned char* photo,
         unsigned int* photoLen) {
    return Exchange(device, ReadBaseMessage, [&](const frame::Response& r) {
        if (r.sw3 != Success) return int{r.sw3};
        const auto message = frame::SplitBaseMessage(r.data);
        // A success that carries no lengths gives the tool nothing to show.
        if (!message) {
            Tell(Quoted(device) + "a read answer too short to hold the block lengths");
            return ReadFailed;
        }
        frame::FillBaseMessage(*message,
                               text != nullptr ? std::span<std::uint8_t>(text, TextCapacity) : std::span<std::uint8_t>{},
                               textLen,
                               photo != nullptr ? std::span<std::uint8_t>(photo, PhotoCapacity) : std::span<std::uint8_t>{},
                               photoLen);
        return Success;
    });
}

}  // namespace simreader::serial
