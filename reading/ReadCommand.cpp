// One read of a card, from the find call to the photo stage.
#include "reading/ReadCommand.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iostream>
#include <memory>
#include <thread>

#include "carddata/CardKind.h"
#include "carddata/CardText.h"
#include "carddata/Error.h"
#include "reading/DeviceBinding.h"
#include "reading/LogLines.h"
#include "reading/Messages.h"
#include "reading/ProgramDir.h"

namespace cardreader {

namespace {

// The reader reports the text length without bound; the raw line stops at
// the buffer's end (a length with its top bit set is simply huge).
std::size_t RawLineBytes(unsigned int textLength) {
    const std::size_t whole = std::min<std::size_t>(textLength, TextBufferSize);
    return whole - whole % 2;
}

// A buffer as the library is handed it, with the guarded slack behind it.
// Zeroed where the library may write, the guard pattern beyond.
template <std::size_t Size>
class GuardedBuffer {
public:
    GuardedBuffer() { std::fill(bytes_.begin() + Size, bytes_.end(), GuardByte); }

    unsigned char* data() { return bytes_.data(); }
    std::span<const std::uint8_t> used() const { return {bytes_.data(), Size}; }
    std::span<const std::uint8_t> slack() const { return {bytes_.data() + Size, GuardSlack}; }

private:
    // As malloc would align it: a vendor's library may read the UCS-2 text
    // or the photo a word at a time, which some processors fault on or slow
    // down for when the address is odd.
    alignas(std::max_align_t) std::array<std::uint8_t, Size + GuardSlack> bytes_{};
};

constexpr const char* BufferNames[] = {"find", "select", "text", "photo"};

ReadResult Answer(ReadOutcome outcome, ReaderCall call, int code) {
    ReadResult result;
    result.outcome = outcome;
    result.call = call;
    result.code = code;
    return result;
}

const std::string& TextOf(const ReadResult& result, Display field) {
    return result.texts[static_cast<std::size_t>(field)];
}

}  // namespace

void ReadCommand::Sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

ReadCommand::ReadCommand(Reader& reader, PhotoStage& photo, Pause pause, ShortText shortText)
    : reader_(reader), photo_(photo), pause_(std::move(pause)), shortText_(shortText) {}

void ReadCommand::CheckGuard(Buffer buffer, std::span<const std::uint8_t> slack, ReaderCall call) {
    if (overrunReported_[buffer]) return;
    if (std::all_of(slack.begin(), slack.end(), [](std::uint8_t b) { return b == GuardByte; })) return;
    overrunReported_[buffer] = true;
    // Only a field report can tell the vendor; the bytes beyond the buffer
    // are never looked at again.
    std::cerr << ProgramFileName() << ": "
              << messages::BufferOverrun(ReaderLibraryName, BufferNames[buffer], ReaderCallName(call)) << std::endl;
}

ReadResult ReadCommand::Run(CardView& view) {
    const ReadResult found = Find(view);
    if (found.outcome != ReadOutcome::CardFound) return found;
    return ReadFoundCard(view);
}

ReadResult ReadCommand::Find(CardView& view) {
    auto findBuffer = std::make_unique<GuardedBuffer<FindBufferSize>>();

    view.AppendLog(loglines::Separator);

    const int found = reader_.StartFindIDCard(ReaderPort, findBuffer->data(), OpenFlag);
    CheckGuard(FindBuffer, findBuffer->slack(), ReaderCall::StartFindIDCard);
    if (found == FindNoCard) {
        view.AppendLog(loglines::NoCard);
        pause_(NoCardPause);
        return Answer(ReadOutcome::NoCard, ReaderCall::StartFindIDCard, found);
    }
    if (found == FindTimeout) {
        view.AppendLog(loglines::Timeout);
        return Answer(ReadOutcome::Timeout, ReaderCall::StartFindIDCard, found);
    }
    if (found != FindCardFound) {
        view.AppendLog(loglines::ReaderUnusable);
        return Answer(ReadOutcome::ReaderUnusable, ReaderCall::StartFindIDCard, found);
    }
    return Answer(ReadOutcome::CardFound, ReaderCall::StartFindIDCard, found);
}

ReadResult ReadCommand::ReadFoundCard(CardView& view) {
    // On the heap: with their slack the buffers are too big for a thread's
    // stack to carry comfortably.
    auto selectBuffer = std::make_unique<GuardedBuffer<SelectBufferSize>>();
    auto textBuffer = std::make_unique<GuardedBuffer<TextBufferSize>>();
    auto photoBuffer = std::make_unique<GuardedBuffer<PhotoBufferSize>>();
    unsigned int textLength = 0;
    unsigned int photoLength = 0;

    const int selected = reader_.SelectIDCard(ReaderPort, selectBuffer->data(), OpenFlag);
    CheckGuard(SelectBuffer, selectBuffer->slack(), ReaderCall::SelectIDCard);
    if (selected != ReaderSuccess) {
        view.AppendLog(loglines::ReadFailed);
        return Answer(ReadOutcome::SelectFailed, ReaderCall::SelectIDCard, selected);
    }
    const int read = reader_.ReadBaseMsg(ReaderPort, textBuffer->data(), &textLength, photoBuffer->data(),
                                         &photoLength, OpenFlag);
    CheckGuard(TextBuffer, textBuffer->slack(), ReaderCall::ReadBaseMsg);
    CheckGuard(PhotoBuffer, photoBuffer->slack(), ReaderCall::ReadBaseMsg);
    ReadResult result = Answer(ReadOutcome::CardRead, ReaderCall::ReadBaseMsg, read);
    result.textLength = textLength;
    if (read != ReaderSuccess) {
        view.AppendLog(loglines::ReadFailed);
        result.outcome = ReadOutcome::ReadFailed;
        return result;
    }
    if (shortText_ == ShortText::Refused && textLength < CardTextSize) {
        view.AppendLog(loglines::ReadFailed);
        result.outcome = ReadOutcome::TextTruncated;
        return result;
    }

    // From here on the box must not show an earlier holder, whatever fails.
    view.ClearPicture();
    view.AppendLog(Ucs2ToNarrow(textBuffer->used().first(RawLineBytes(textLength))));

    std::copy_n(textBuffer->used().begin(), CardTextSize, result.text.begin());
    const CardText text(result.text);
    result.details = DecodeCardDetails(text);
    // One at a time, each shown before the next is decoded, so a text that
    // cannot be decoded leaves the earlier ones on screen.
    const auto decoders = DisplayDecoders(result.details.kind);
    for (std::size_t i = 0; i < decoders.size(); ++i) {
        std::string decoded;
        try {
            decoded = decoders[i](text);
        } catch (const ConversionError& error) {
            result.notDecoded = error.message();
            return result;
        }
        result.texts.emplace_back(UpToFirstNul(decoded));
        view.ShowText(static_cast<Display>(i), result.texts.back());
    }

    result.photo = photo_.Run(photoBuffer->used().first(std::min<std::size_t>(photoLength, PhotoBufferSize)),
                              TextOf(result, Display::IdNumber), TextOf(result, Display::Name), view);
    return result;
}

}  // namespace cardreader
