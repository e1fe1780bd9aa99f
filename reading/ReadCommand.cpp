// One read of a card, from the find call to the photo stage.
#include "reading/ReadCommand.h"

#include <algorithm>
#include <array>
#include <thread>

#include "carddata/CardText.h"
#include "reading/Messages.h"

namespace cardreader {

namespace {

using Decoder = std::string (*)(CardText);

// Shown one at a time: an error in one field must leave the earlier ones on screen.
constexpr std::array<std::pair<EditBox, Decoder>, 8> FieldsInOrder{{
    {EditBox::xm, &DecodeName},
    {EditBox::xb, &DecodeSex},
    {EditBox::mz, &DecodeNation},
    {EditBox::cs, &DecodeBirth},
    {EditBox::zz, &DecodeAddress},
    {EditBox::gmsfhm, &DecodeIdNumber},
    {EditBox::qfjg, &DecodeAuthority},
    {EditBox::yxqx, &DecodeValidity},
}};

// The reader reports the text length without bound; the raw line stops at
// the buffer's end (a length with its top bit set is simply huge).
std::size_t RawLineBytes(unsigned int textLength) {
    const std::size_t whole = std::min<std::size_t>(textLength, TextBufferSize);
    return whole - whole % 2;
}

}  // namespace

void ReadCommand::Sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

ReadCommand::ReadCommand(Reader& reader, PhotoStage& photo, Pause pause)
    : reader_(reader), photo_(photo), pause_(std::move(pause)) {}

void ReadCommand::Run(CardView& view) {
    std::array<unsigned char, FindBufferSize> findBuffer{};
    std::array<unsigned char, SelectBufferSize> selectBuffer{};
    std::array<unsigned char, TextBufferSize> textBuffer{};
    std::array<unsigned char, PhotoBufferSize> photoBuffer{};
    unsigned int textLength = 0;
    unsigned int photoLength = 0;

    view.AppendLog(messages::Separator);

    const int found = reader_.StartFindIDCard(ReaderPort, findBuffer.data(), OpenFlag);
    if (found == FindNoCard) {
        view.AppendLog(messages::NoCard);
        pause_(NoCardPause);
        return;
    }
    if (found == FindTimeout) {
        view.AppendLog(messages::Timeout);
        return;
    }
    if (found != FindCardFound) {
        view.AppendLog(messages::ReaderUnusable);
        return;
    }
    if (reader_.SelectIDCard(ReaderPort, selectBuffer.data(), OpenFlag) != ReaderSuccess) {
        view.AppendLog(messages::ReadFailed);
        return;
    }
    if (reader_.ReadBaseMsg(ReaderPort, textBuffer.data(), &textLength, photoBuffer.data(), &photoLength,
                            OpenFlag) != ReaderSuccess) {
        view.AppendLog(messages::ReadFailed);
        return;
    }

    view.AppendLog(Ucs2ToNarrow(std::span<const std::uint8_t>(textBuffer.data(), RawLineBytes(textLength))));

    const CardText text(textBuffer.data(), CardTextSize);
    for (const auto& [box, decode] : FieldsInOrder) view.SetEditText(box, decode(text));

    photo_.Run(std::span<const std::uint8_t>(photoBuffer.data(), std::min<std::size_t>(photoLength, PhotoBufferSize)),
               view);
}

}  // namespace cardreader
