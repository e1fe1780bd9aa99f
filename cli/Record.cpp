// Building the JSON record from the read's texts, the card's details, the
// photo's files and the further data, and the reader's identity.
#include "cli/Record.h"

#include "carddata/CardKind.h"
#include "carddata/CardLayout.h"
#include "cli/RecordKeys.h"

namespace cardreader::cli {

std::string Base64(std::span<const std::uint8_t> bytes) {
    static constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned int group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) text += Alphabet[(group >> shift) & 0x3F];
    }
    const std::size_t left = bytes.size() - i;
    if (left > 0) {
        const unsigned int group = (bytes[i] << 16) | (left == 2 ? bytes[i + 1] << 8 : 0);
        text += Alphabet[(group >> 18) & 0x3F];
        text += Alphabet[(group >> 12) & 0x3F];
        text += left == 2 ? Alphabet[(group >> 6) & 0x3F] : '=';
        text += '=';
    }
    return text;
}

Json CardRecord(const ReadResult& result, bool simulated) {
    const CardDetails& details = result.details;
    const KindLayout& layout = LayoutOf(details.kind);

    // Every key in every record, null where the kind has no such field, so a
    // consumer reads one shape whatever card was put on.
    Json record;
    record["kind"] = CardKindName(details.kind);
    // The texts stop at their first NUL, as the window's boxes do, and so
    // must every string of a record: a consumer in C must never meet
    // "\u0000" in the middle of a name.
    for (std::size_t i = 0; i < DisplayKeys.size(); ++i)
        record[std::string(DisplayKeys[i])] = i < result.texts.size() ? result.texts[i] : std::string();
    for (const std::string_view key : FieldKeys) {
        const std::string* text = details.Find(key);
        const std::string_view shown = UpToFirstNul(text != nullptr ? *text : std::string_view());
        record[std::string(key)] = HasKey(layout, key) ? Json(std::string(shown)) : Json(nullptr);
    }
    if (result.photo.kind == PhotoOutcome::Kind::Saved)
        record["photo"] = Json{{"bmp", result.photo.files.bmp}, {"jpg", result.photo.files.jpg}};
    else
        record["photo"] = nullptr;
    // "" is a card to which no address was appended; null says nothing
    // about the card, so a desk never takes a failed read for "not moved".
    const AppendedAddress& address = result.appendedAddress;
    record["appended_address"] =
        address.outcome == ExtraOutcome::Read ? Json(std::string(UpToFirstNul(address.text))) : Json(nullptr);
    const Fingerprints& fingerprints = result.fingerprints;
    if (fingerprints.outcome == ExtraOutcome::Read)
        record["fingerprints"] = Json{{"count", fingerprints.count()}, {"base64", Base64(fingerprints.bytes)}};
    else
        record["fingerprints"] = nullptr;
    // A sample person's card must never pass for a real one downstream.
    record["simulated"] = simulated;
    return record;
}

Json ReaderInfoRecord(const Reader& reader, std::string_view libraryFile, const ModuleId& id) {
    Json functions = Json::object();
    for (const OptionalFunction function : OptionalFunctions)
        functions[OptionalFunctionName(function)] = reader.Offers(function);
    return Json{{"sam_id", id.outcome == ExtraOutcome::Read ? Json(id.text) : Json(nullptr)},
                {"library", std::string(libraryFile)},
                {"simulated", reader.Simulated()},
                {"functions", functions}};
}

}  // namespace cardreader::cli
