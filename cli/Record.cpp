// Building the JSON record from the read's texts, the card's details and the photo's files.
#include "cli/Record.h"

namespace cardreader::cli {

Json CardRecord(const ReadResult& result) {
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
    return record;
}

}  // namespace cardreader::cli
