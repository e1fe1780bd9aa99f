// Building the JSON record from the view's texts and the card's details.
#include "cli/RecordView.h"

namespace cardreader::cli {

namespace {

// Every string of a record stops at its first NUL, as the window's boxes do:
// a consumer in C must never meet "\u0000" in the middle of a name.
std::string UpToNul(std::string_view text) { return std::string(text.substr(0, text.find('\0'))); }

}  // namespace

void RecordView::SetEditText(EditBox box, std::string_view text) {
    texts_[static_cast<std::size_t>(box)] = UpToNul(text);
}

std::string RecordView::EditText(EditBox box) const { return texts_[static_cast<std::size_t>(box)]; }

void RecordView::TextBlockRead(CardText text) { details_ = DecodeCardDetails(text); }

Json RecordView::Record() const {
    const CardDetails details = details_.value_or(CardDetails{});
    const KindLayout& layout = LayoutOf(details.kind);

    // Every key in every record, null where the kind has no such field, so a
    // consumer reads one shape whatever card was put on.
    Json record;
    record["kind"] = CardKindName(details.kind);
    // EditBox counts the boxes in display order.
    for (std::size_t i = 0; i < DisplayKeys.size(); ++i) record[std::string(DisplayKeys[i])] = texts_[i];
    for (const std::string_view key : FieldKeys) {
        const std::string* text = details.Find(key);
        record[std::string(key)] =
            HasKey(layout, key) ? Json(UpToNul(text != nullptr ? *text : std::string_view())) : Json(nullptr);
    }
    if (photo_)
        record["photo"] = Json{{"bmp", photo_->bmp}, {"jpg", photo_->jpg}};
    else
        record["photo"] = nullptr;
    return record;
}

}  // namespace cardreader::cli
