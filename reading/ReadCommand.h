// The "读证" command: find, select and read a card, log each outcome, show the
// eight texts and hand the photo on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

#include "reading/CardView.h"
#include "reading/Devices.h"

namespace cardreader {

inline constexpr std::size_t FindBufferSize = 256;
inline constexpr std::size_t SelectBufferSize = 256;
inline constexpr std::size_t TextBufferSize = 257;
inline constexpr std::size_t PhotoBufferSize = 1025;
inline constexpr std::chrono::milliseconds NoCardPause{300};

// The last stage of a successful read. The photo span never reaches beyond
// the read command's photo buffer.
class PhotoStage {
public:
    virtual ~PhotoStage() = default;
    virtual void Run(std::span<const std::uint8_t> photo, CardView& view) = 0;
};

class ReadCommand {
public:
    using Pause = std::function<void(std::chrono::milliseconds)>;

    static void Sleep(std::chrono::milliseconds duration);

    ReadCommand(Reader& reader, PhotoStage& photo, Pause pause = &ReadCommand::Sleep);

    // Errors of decoding and of the photo stage propagate as Error.
    void Run(CardView& view);

private:
    Reader& reader_;
    PhotoStage& photo_;
    Pause pause_;
};

}  // namespace cardreader
