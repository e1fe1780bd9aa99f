// One command and its answer per call. The tool always passes openFlag 1,
// which asks each call to open the port and close it again, so nothing is
// kept between calls and a reader plugged in later is simply found.

#include "SerialDriver.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "CardFile.h"
#include "Commands.h"
#include "Frame.h"
#include "ResultCodes.h"
#include "SerialLine.h"
#include "Settings.h"
#include "Text.h"

namespace simreader::serial {
namespace {

// A command and the shape of its answer: whatever good frame arrives in
// another shape answers something else and is passed over.
struct Command {
    command::Code code;
    const char* name;
    bool (*fits)(const frame::Response&);
};
constexpr Command FindCard{command::FindCard, "find card",
                           [](const frame::Response& r) { return frame::FitsStatusAnswer(r, FindCapacity); }};
constexpr Command SelectCard{command::SelectCard, "select card",
                             [](const frame::Response& r) { return frame::FitsStatusAnswer(r, SelectCapacity); }};
constexpr Command ReadBaseMessage{command::ReadBaseMessage, "read base message", frame::FitsBaseMessageAnswer};
constexpr Command FingerprintCommand{command::ReadFingerprintMessage, "read text, photo and fingerprints",
                                         frame::FitsFingerprintMessageAnswer};
constexpr Command AppendedAddressCommand{command::ReadAppendedAddress, "read appended address",
                                      frame::FitsAppendedAddressAnswer};
constexpr Command ModuleIdCommand{command::ReadModuleId, "read module ID", frame::FitsModuleIdAnswer};

// Reads land here a chunk at a time; a frame is never longer than the
// response limit, so the buffer stays small whatever the line sends.
constexpr std::size_t ReadChunk = 512;

std::string Quoted(const std::string& device) { return "SIMREADER_SERIAL '" + device + "': "; }

// Two calls from different threads must not interleave on one line.
std::mutex& LineMutex() {
    static std::mutex mutex;
    return mutex;
}

// Reads until the first good frame that fits the command and hands it to
// `answered`, whose result is the call's; 2 when none comes in time.
template <typename Answered>
int Await(SerialLine& line, const std::string& device, const Command& command, std::chrono::milliseconds timeout,
          Answered& answered) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::uint8_t> bytes;
    for (;;) {
        const frame::Scan scan = frame::ScanFrame(bytes, frame::ResponseLimits);
        switch (scan.status) {
        case frame::Status::Complete: {
            const frame::Response response = frame::ResponseOf(scan.body);
            if (command.fits(response)) return answered(response);
            // Most likely the late answer to a command given up on before
            // the line was cleared; taking it would answer the wrong call.
            Tell(Quoted(device) + "passed over an answer that does not fit " + command.name);
            bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(scan.end));
            continue;
        }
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
                if (line.Read(bytes, std::min(left, ReadChunk), deadline) != SerialLine::Io::Done) break;
                left -= std::min(left, bytes.size());
            }
            Tell(Quoted(device) + "a damaged answer to " + command.name);
            return Timeout;
        }
        }
        if (line.Read(bytes, ReadChunk, deadline) != SerialLine::Io::Done) {
            Tell(Quoted(device) + "no good answer to " + command.name + " within " + std::to_string(timeout.count()) +
                 " ms");
            return Timeout;
        }
    }
}

// Opens the line, clears it of anything an earlier command left, sends the
// command and waits for its answer. Anything else ends the call with 1 or 2.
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
    if (line->Write(frame::EncodeCommand(command.code.cmd, command.code.para),
                    std::chrono::steady_clock::now() + timeout) != SerialLine::Io::Done) {
        Tell(Quoted(device) + "the " + std::string(command.name) + " command could not be sent");
        return Timeout;
    }
    const int result = Await(*line, device, command, timeout, answered);
    // What is still on its way belongs to no call; the next one clears the
    // line again before it asks, this only keeps it from piling up.
    if (result == Timeout) line->DiscardInput();
    return result;
}

void CopyData(std::span<const std::uint8_t> data, unsigned char* buffer, std::size_t capacity) {
    if (buffer != nullptr) std::copy_n(data.begin(), std::min(data.size(), capacity), buffer);
}

std::span<std::uint8_t> Buffer(unsigned char* p, std::size_t capacity) {
    return p != nullptr ? std::span<std::uint8_t>(p, capacity) : std::span<std::uint8_t>{};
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
        // The answer's shape was checked; a success always holds the lengths.
        const auto message = frame::SplitBaseMessage(r.data);
        if (!message) return int{ReadFailed};
        frame::FillBaseMessage(*message, Buffer(text, TextCapacity), textLen, Buffer(photo, PhotoCapacity), photoLen);
        return int{Success};
    });
}

int ReadWithFingerprints(const std::string& device, unsigned char* text, unsigned int* textLen, unsigned char* photo,
                         unsigned int* photoLen, unsigned char* fingerprints, unsigned int* fingerprintsLen) {
    return Exchange(device, FingerprintCommand, [&](const frame::Response& r) {
        if (r.sw3 != Success) return int{r.sw3};
        const auto message = frame::SplitFingerprintMessage(r.data);
        if (!message) return int{ReadFailed};
        frame::FillBaseMessage(message->base, Buffer(text, TextCapacity), textLen, Buffer(photo, PhotoCapacity),
                               photoLen);
        CopyData(message->fingerprints, fingerprints, FingerprintCapacity);
        if (fingerprintsLen != nullptr) *fingerprintsLen = message->fingerprintLength;
        return int{Success};
    });
}

int ReadAppendedAddress(const std::string& device, unsigned char* address, unsigned int* length) {
    return Exchange(device, AppendedAddressCommand, [&](const frame::Response& r) {
        if (r.sw3 != Success) return int{r.sw3};
        CopyData(r.data, address, AppendedAddressSize);
        if (length != nullptr) *length = static_cast<unsigned int>(r.data.size());
        return int{Success};
    });
}

int ReadSamId(const std::string& device, char* samId) {
    return Exchange(device, ModuleIdCommand, [&](const frame::Response& r) {
        if (r.sw3 != Success) return int{r.sw3};
        if (samId != nullptr) WriteSamIdString(r.data, samId);  // the answer's shape holds 16 bytes
        return int{Success};
    });
}

}  // namespace simreader::serial
