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
#include "reading/DeviceBinding.h"
#include "reading/Messages.h"
#include "reading/ProgramDir.h"

namespace cardreader {

namespace {

// Shown one at a time: an error in one field must leave the earlier ones on screen.
constexpr std::array<EditBox, 8> BoxesInOrder{EditBox::xm, EditBox::xb,     EditBox::mz,   EditBox::cs,
                                              EditBox::zz, EditBox::gmsfhm, EditBox::qfjg, EditBox::yxqx};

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

}  // namespace

void ReadCommand::Sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

ReadCommand::ReadCommand(Reader& reader, PhotoStage& photo, Pause pause, ShortText shortText)
    : reader_(reader), photo_(photo), pause_(std::move(pause)), shortText_(shortText) {}

void ReadCommand::CheckGuard(Buffer buffer, std::span<const std::uint8_t> slack, const char* function) {
    if (overrunReported_[buffer]) return;
    if (std::all_of(slack.begin(), slack.end(), [](std::uint8_t b) { return b == GuardByte; })) return;
    overrunReported_[buffer] = true;
    // Only a field report can tell the vendor; the bytes beyond the buffer
    // are never looked at again.
    std::cerr << ProgramFileName() << ": " << messages::BufferOverrun(ReaderLibraryName, BufferNames[buffer], function)
              << std::endl;
}

ReadResult ReadCommand::Run(CardView& view) {
    const ReadResult found = Find(view);
    if (found.outcome != ReadOutcome::CardFound) return found;
    return ReadFoundCard(view);
}

ReadResult ReadCommand::Find(CardView& view) {
    auto findBuffer = std::make_unique<GuardedBuffer<FindBufferSize>>();

    view.AppendLog(messages::Separator);

    const int found = reader_.StartFindIDCard(ReaderPort, findBuffer->data(), OpenFlag);
    CheckGuard(FindBuffer, findBuffer->slack(), "SDT_StartFindIDCard");
    if (found == FindNoCard) {
        view.AppendLog(messages::NoCard);
        pause_(NoCardPause);
        return {ReadOutcome::NoCard, found};
    }
    if (found == FindTimeout) {
        view.AppendLog(messages::Timeout);
        return {ReadOutcome::Timeout, found};
    }
    if (found != FindCardFound) {
        view.AppendLog(messages::ReaderUnusable);
        return {ReadOutcome::ReaderUnusable, found};
    }
    return {ReadOutcome::CardFound, found};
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
    CheckGuard(SelectBuffer, selectBuffer->slack(), "SDT_SelectIDCard");
    if (selected != ReaderSuccess) {
        view.AppendLog(messages::ReadFailed);
        return {ReadOutcome::SelectFailed, selected};
    }
    const int read = reader_.ReadBaseMsg(ReaderPort, textBuffer->data(), &textLength, photoBuffer->data(),
                                         &photoLength, OpenFlag);
    CheckGuard(TextBuffer, textBuffer->slack(), "SDT_ReadBaseMsg");
    CheckGuard(PhotoBuffer, photoBuffer->slack(), "SDT_ReadBaseMsg");
    if (read != ReaderSuccess) {
        view.AppendLog(messages::ReadFailed);
        return {ReadOutcome::ReadFailed, read};
    }
    if (shortText_ == ShortText::Refused && textLength < CardTextSize) {
        view.AppendLog(messages::ReadFailed);
        return {ReadOutcome::TextTruncated, read, textLength};
    }

    // From here on the box must not show an earlier holder, whatever fails.
    view.ClearPicture();
    view.AppendLog(Ucs2ToNarrow(textBuffer->used().first(RawLineBytes(textLength))));

    const CardText text(textBuffer->used().data(), CardTextSize);
    view.TextBlockRead(text);
    const auto decoders = DisplayDecoders(DetectCardKind(text));
    for (std::size_t i = 0; i < BoxesInOrder.size(); ++i) view.SetEditText(BoxesInOrder[i], decoders[i](text));

    photo_.Run(photoBuffer->used().first(std::min<std::size_t>(photoLength, PhotoBufferSize)), view);
    return {ReadOutcome::CardRead, read};
}

}  // namespace cardreader
