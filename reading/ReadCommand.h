// The "读证" command: find, select and read a card, log each outcome, show the
// eight texts and hand the photo on; what it came to is returned as data.
#pragma once

#include <bitset>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "reading/CardView.h"
#include "reading/Devices.h"
#include "reading/ReadResult.h"

namespace cardreader {

inline constexpr std::size_t FindBufferSize = 256;
inline constexpr std::size_t SelectBufferSize = 256;
inline constexpr std::size_t TextBufferSize = 257;
inline constexpr std::size_t PhotoBufferSize = 1025;
inline constexpr std::size_t FingerprintBufferSize = MaxFingerprints * FingerprintBytes;
// The appended-address file: 35 UCS-2 characters. The buffer has room for a
// terminator a library may add; an answer longer than the file is refused.
inline constexpr std::size_t AppendedAddressBytes = 70;
inline constexpr std::size_t AppendedAddressBufferSize = AppendedAddressBytes + 2;
// The module's ID as a string; one that does not end within it is refused.
inline constexpr std::size_t ModuleIdBufferSize = 128;
inline constexpr std::chrono::milliseconds NoCardPause{300};

// Room behind each buffer that a closed library may overrun without harm.
inline constexpr std::size_t GuardSlack = 4096;
inline constexpr std::uint8_t GuardByte = 0xA5;

// The last stage of a successful read, after the eighth text. The photo span
// never reaches beyond the read command's photo buffer; the holder's number
// and name are the texts as their boxes show them.
class PhotoStage {
public:
    virtual ~PhotoStage() = default;
    virtual PhotoOutcome Run(std::span<const std::uint8_t> photo, std::string_view idNumber, std::string_view name,
                             CardView& view) = 0;
};

// A text block the reader reports shorter than CardTextSize. The window
// decodes the block's fixed places all the same, as it always has; a program
// that hands the card on as data must not pass the zeros behind the cut for
// an empty number and authority.
enum class ShortText { Decoded, Refused };

// Reads the window does not make, for a program that hands the card on as
// data. Each is made only when the bound library offers its function.
enum class AppendedAddressRead { Skipped, Read };  // after a successful read, on a kind with the file
enum class FingerprintRead { Skipped, Read };      // text, photo and fingerprints in one call

// The photo stage after a successful read, or none (cardread's --no-photo).
enum class PhotoRead { Made, Skipped };
// The pause after a find that saw no card: a loop that paces itself otherwise
// (the service's watch, the reader's identity) skips it.
enum class NoCardWait { Paused, Skipped };

// What one read is to make; every read says its own. The defaults are the
// window's read.
struct ReadOptions {
    ShortText shortText = ShortText::Decoded;
    AppendedAddressRead appendedAddress = AppendedAddressRead::Skipped;
    FingerprintRead fingerprints = FingerprintRead::Skipped;
    PhotoRead photo = PhotoRead::Made;
    NoCardWait noCard = NoCardWait::Paused;
};

// The security module's ID, as the library's SDT_GetSAMIDToStr gives it.
struct ModuleId {
    ExtraOutcome outcome = ExtraOutcome::NotAsked;
    int code = 0;      // the call's result, once it was made
    std::string text;  // only for Read: the string up to its NUL, UTF-8
};

// Asks the reader for its module's ID; NotOffered without a call when the
// library lacks the function. Refused when the string does not end within
// ModuleIdBufferSize bytes or is not UTF-8. A write past the buffer is added
// to overruns.
ModuleId ReadModuleId(Reader& reader, std::vector<Overrun>& overruns);

// The line a field report quotes for an overrun, without the program's name.
std::string OverrunText(const Overrun& overrun);

class ReadCommand {
public:
    using Pause = std::function<void(std::chrono::milliseconds)>;

    static void Sleep(std::chrono::milliseconds duration);

    // photo: the stage a read with PhotoRead::Made runs; none makes none.
    ReadCommand(Reader& reader, PhotoStage* photo, Pause pause = &ReadCommand::Sleep);
    ReadCommand(Reader& reader, PhotoStage& photo, Pause pause = &ReadCommand::Sleep)
        : ReadCommand(reader, &photo, std::move(pause)) {}

    // The whole command, as the button runs it. Reader outcomes, a text that
    // cannot be decoded and the photo stage's end are in the result; the
    // view is told each step as it happens.
    ReadResult Run(CardView& view, const ReadOptions& options = {});

    // The two halves, for a caller that polls the reader and reads only a
    // newly placed card: Find writes the separator and makes the find call
    // (with its log line and, for no card, the pause unless skipped);
    // ReadFoundCard selects, reads, shows the texts and runs the photo
    // stage. A card of a kind that is not decoded ends it with KindNotRead:
    // one log line, every box emptied, no photo stage.
    ReadResult Find(CardView& view, NoCardWait noCard = NoCardWait::Paused);
    ReadResult ReadFoundCard(CardView& view, const ReadOptions& options = {});

    Reader& reader() { return reader_; }

private:
    enum Buffer {
        FindBuffer,
        SelectBuffer,
        TextBuffer,
        PhotoBuffer,
        FingerprintBuffer,
        AppendedAddressBuffer,
        BufferCount
    };
    struct CardBuffers;
    // Adds the overrun to what the result reports, once per buffer for the
    // command's life.
    void CheckGuard(Buffer buffer, std::span<const std::uint8_t> slack, ReaderCall call,
                    std::vector<Overrun>& overruns);
    ReadResult ReadBlocks(CardBuffers& buffers, const ReadOptions& options);
    AppendedAddress ReadAppendedAddress(CardKind kind, const ReadOptions& options, std::vector<Overrun>& overruns);

    Reader& reader_;
    PhotoStage* photo_;
    Pause pause_;
    std::bitset<BufferCount> overrunReported_;
};

}  // namespace cardreader
