// One read of a card, from the find call to the photo stage.
#include "reading/ReadCommand.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <thread>

#include "carddata/CardKind.h"
#include "carddata/CardText.h"
#include "carddata/Error.h"
#include "carddata/Utf8.h"
#include "reading/DeviceBinding.h"
#include "reading/LogLines.h"
#include "reading/Messages.h"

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

constexpr const char* BufferNames[] = {"find", "select", "text", "photo", "fingerprint", "appended address"};

bool Untouched(std::span<const std::uint8_t> slack) {
    return std::all_of(slack.begin(), slack.end(), [](std::uint8_t b) { return b == GuardByte; });
}

// The templates as the card holds them: whole ones, at most two. Any other
// length is a library's fault, and bytes it names are not taken on trust.
Fingerprints FingerprintsOf(int code, unsigned int length, std::span<const std::uint8_t> buffer) {
    Fingerprints fingerprints;
    fingerprints.code = code;
    fingerprints.length = length;
    if (code != ReaderSuccess) {
        fingerprints.outcome = ExtraOutcome::Failed;
    } else if (length % FingerprintBytes != 0 || length > buffer.size()) {
        fingerprints.outcome = ExtraOutcome::Refused;
    } else {
        fingerprints.outcome = ExtraOutcome::Read;
        fingerprints.bytes.assign(buffer.begin(), buffer.begin() + length);
    }
    return fingerprints;
}

const std::string& TextOf(const ReadResult& result, Display field) {
    return result.texts[static_cast<std::size_t>(field)];
}

}  // namespace

void ReadCommand::Sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

// Only a field report can tell the vendor.
std::string OverrunText(const Overrun& overrun) {
    return messages::BufferOverrun(ReaderLibraryName, overrun.buffer, ReaderCallName(overrun.call));
}

ModuleId ReadModuleId(Reader& reader, std::vector<Overrun>& overruns) {
    ModuleId id;
    if (!reader.Offers(OptionalFunction::GetSAMIDToStr)) {
        id.outcome = ExtraOutcome::NotOffered;
        return id;
    }
    auto buffer = std::make_unique<GuardedBuffer<ModuleIdBufferSize>>();
    id.code = reader.GetSAMIDToStr(ReaderPort, reinterpret_cast<char*>(buffer->data()), OpenFlag);
    if (!Untouched(buffer->slack())) overruns.push_back({"module ID", ReaderCall::GetSAMIDToStr});
    if (id.code != ReaderSuccess) {
        id.outcome = ExtraOutcome::Failed;
        return id;
    }
    const std::string_view whole(reinterpret_cast<const char*>(buffer->used().data()), ModuleIdBufferSize);
    const std::size_t end = whole.find('\0');
    if (end == std::string_view::npos || !utf8::IsValid(whole.substr(0, end))) {
        id.outcome = ExtraOutcome::Refused;
        return id;
    }
    id.outcome = ExtraOutcome::Read;
    id.text = whole.substr(0, end);
    return id;
}

// The buffers of the read proper, with the lengths the library reports.
struct ReadCommand::CardBuffers {
    GuardedBuffer<TextBufferSize> text;
    GuardedBuffer<PhotoBufferSize> photo;
    GuardedBuffer<FingerprintBufferSize> fingerprint;
    unsigned int textLength = 0;
    unsigned int photoLength = 0;
    unsigned int fingerprintLength = 0;
};

ReadCommand::ReadCommand(Reader& reader, PhotoStage* photo, Pause pause)
    : reader_(reader), photo_(photo), pause_(std::move(pause)) {}

void ReadCommand::CheckGuard(Buffer buffer, std::span<const std::uint8_t> slack, ReaderCall call,
                             std::vector<Overrun>& overruns) {
    if (overrunReported_[buffer] || Untouched(slack)) return;
    overrunReported_[buffer] = true;
    overruns.push_back({BufferNames[buffer], call});
}

ReadResult ReadCommand::Run(CardView& view, const ReadOptions& options) {
    ReadResult found = Find(view, options.noCard);
    if (found.outcome != ReadOutcome::CardFound) return found;
    ReadResult read = ReadFoundCard(view, options);
    read.overruns.insert(read.overruns.begin(), found.overruns.begin(), found.overruns.end());
    return read;
}

ReadResult ReadCommand::Find(CardView& view, NoCardWait noCard) {
    auto findBuffer = std::make_unique<GuardedBuffer<FindBufferSize>>();

    view.AppendLog(loglines::Separator);

    const int found = reader_.StartFindIDCard(ReaderPort, findBuffer->data(), OpenFlag);
    const auto ended = [&](ReadOutcome outcome) {
        ReadResult result(outcome, ReaderCall::StartFindIDCard, found);
        CheckGuard(FindBuffer, findBuffer->slack(), ReaderCall::StartFindIDCard, result.overruns);
        return result;
    };
    if (found == FindNoCard) {
        view.AppendLog(loglines::NoCard);
        if (noCard == NoCardWait::Paused) pause_(NoCardPause);
        return ended(ReadOutcome::NoCard);
    }
    if (found == FindTimeout) {
        view.AppendLog(loglines::Timeout);
        return ended(ReadOutcome::Timeout);
    }
    if (found != FindCardFound) {
        view.AppendLog(loglines::ReaderUnusable);
        return ended(ReadOutcome::ReaderUnusable);
    }
    return ended(ReadOutcome::CardFound);
}

// The text and the photo, and the fingerprints when they are asked for and
// offered: one call either way. CardRead unless the call or its length fails.
ReadResult ReadCommand::ReadBlocks(CardBuffers& buffers, const ReadOptions& options) {
    const bool asked = options.fingerprints == FingerprintRead::Read;
    const bool withFingerprints = asked && reader_.Offers(OptionalFunction::ReadBaseFPMsg);
    const ReaderCall call = withFingerprints ? ReaderCall::ReadBaseFPMsg : ReaderCall::ReadBaseMsg;
    const int read = withFingerprints
                         ? reader_.ReadBaseFPMsg(ReaderPort, buffers.text.data(), &buffers.textLength,
                                                 buffers.photo.data(), &buffers.photoLength,
                                                 buffers.fingerprint.data(), &buffers.fingerprintLength, OpenFlag)
                         : reader_.ReadBaseMsg(ReaderPort, buffers.text.data(), &buffers.textLength,
                                               buffers.photo.data(), &buffers.photoLength, OpenFlag);
    ReadResult result(ReadOutcome::CardRead, call, read);
    CheckGuard(TextBuffer, buffers.text.slack(), call, result.overruns);
    CheckGuard(PhotoBuffer, buffers.photo.slack(), call, result.overruns);
    if (withFingerprints) CheckGuard(FingerprintBuffer, buffers.fingerprint.slack(), call, result.overruns);
    result.textLength = buffers.textLength;
    if (withFingerprints)
        result.fingerprints = FingerprintsOf(read, buffers.fingerprintLength, buffers.fingerprint.used());
    else if (asked)
        result.fingerprints.outcome = ExtraOutcome::NotOffered;
    if (read != ReaderSuccess)
        result.outcome = ReadOutcome::ReadFailed;
    else if (options.shortText == ShortText::Refused && buffers.textLength < CardTextSize)
        result.outcome = ReadOutcome::TextTruncated;
    return result;
}

AppendedAddress ReadCommand::ReadAppendedAddress(CardKind kind, const ReadOptions& options,
                                                 std::vector<Overrun>& overruns) {
    AppendedAddress address;
    if (options.appendedAddress == AppendedAddressRead::Skipped) return address;
    if (!LayoutOf(kind).appendedAddress) {
        address.outcome = ExtraOutcome::NotOnCard;
        return address;
    }
    if (!reader_.Offers(OptionalFunction::ReadNewAppMsg)) {
        address.outcome = ExtraOutcome::NotOffered;
        return address;
    }
    auto buffer = std::make_unique<GuardedBuffer<AppendedAddressBufferSize>>();
    address.code = reader_.ReadNewAppMsg(ReaderPort, buffer->data(), &address.length, OpenFlag);
    CheckGuard(AppendedAddressBuffer, buffer->slack(), ReaderCall::ReadNewAppMsg, overruns);
    if (address.code != ReaderSuccess) {
        address.outcome = ExtraOutcome::Failed;
    } else if (address.length > AppendedAddressBytes || address.length % 2 != 0) {
        address.outcome = ExtraOutcome::Refused;
    } else {
        // A file of spaces is a card with no address appended: the empty text.
        address.outcome = ExtraOutcome::Read;
        address.text = Trim(UpToFirstNul(Ucs2ToNarrow(buffer->used().first(address.length))));
    }
    return address;
}

ReadResult ReadCommand::ReadFoundCard(CardView& view, const ReadOptions& options) {
    // On the heap: with their slack the buffers are too big for a thread's
    // stack to carry comfortably.
    auto selectBuffer = std::make_unique<GuardedBuffer<SelectBufferSize>>();
    const int selected = reader_.SelectIDCard(ReaderPort, selectBuffer->data(), OpenFlag);
    std::vector<Overrun> selectOverrun;
    CheckGuard(SelectBuffer, selectBuffer->slack(), ReaderCall::SelectIDCard, selectOverrun);
    if (selected != ReaderSuccess) {
        view.AppendLog(loglines::ReadFailed);
        ReadResult failed(ReadOutcome::SelectFailed, ReaderCall::SelectIDCard, selected);
        failed.overruns = std::move(selectOverrun);
        return failed;
    }
    auto buffers = std::make_unique<CardBuffers>();
    ReadResult result = ReadBlocks(*buffers, options);
    result.overruns.insert(result.overruns.begin(), selectOverrun.begin(), selectOverrun.end());
    if (result.outcome != ReadOutcome::CardRead) {
        view.AppendLog(loglines::ReadFailed);
        return result;
    }

    // From here on the box must not show an earlier holder, whatever fails.
    view.ClearPicture();
    std::copy_n(buffers->text.used().begin(), CardTextSize, result.text.begin());
    const CardText text(result.text);
    result.details.kind = DetectCardKind(text);
    if (!IsDecoded(result.details.kind)) {
        // Nor his texts: nothing of this card can be shown beside them.
        for (std::size_t i = 0; i < DisplayCount; ++i) view.ShowText(static_cast<Display>(i), "");
        view.AppendLog(loglines::KindNotRead);
        result.outcome = ReadOutcome::KindNotRead;
        return result;
    }
    result.appendedAddress = ReadAppendedAddress(result.details.kind, options, result.overruns);
    view.AppendLog(Ucs2ToNarrow(buffers->text.used().first(RawLineBytes(buffers->textLength))));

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

    if (options.photo == PhotoRead::Skipped || photo_ == nullptr) return result;
    const std::size_t photoBytes = std::min<std::size_t>(buffers->photoLength, PhotoBufferSize);
    result.photo = photo_->Run(buffers->photo.used().first(photoBytes), TextOf(result, Display::IdNumber),
                              TextOf(result, Display::Name), view);
    return result;
}

}  // namespace cardreader
