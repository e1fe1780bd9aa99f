// A serial device opened raw at 115200 8N1 without flow control, with every
// wait bounded by a deadline, so a silent or vanished reader can never hang
// the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace simreader {

class SerialLine {
public:
    using Deadline = std::chrono::steady_clock::time_point;
    enum class Io { Done, Late, Broken };

    // Null when the device cannot be opened or configured; `why` says why.
    static std::unique_ptr<SerialLine> Open(const std::string& device, std::string& why);

    ~SerialLine();
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;

    // Drops whatever the reader sent before we ask.
    void DiscardInput();

    Io Write(std::span<const std::uint8_t> bytes, Deadline deadline);

    // Waits for at least one byte and appends up to `most` of what has come.
    Io Read(std::vector<std::uint8_t>& into, std::size_t most, Deadline deadline);

private:
    explicit SerialLine(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace simreader
