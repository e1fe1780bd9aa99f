// Building the JSON record from the view's texts and the card's details.
#include "cli/RecordView.h"

namespace cardreader::cli {

namespace {

// Every string of a record stops at its first NUL, as the window's boxes do:
// a consumer in C must never meet "\u0000" in the middle of a name.
std::string UpToNul(std::string_view text) { return std::string(text.substr(0, text.find('\0'))); }

Json OrNull(const std::string& value, bool present) { return present ? Json(UpToNul(value)) : Json(nullptr); }

}  // namespace

void RecordView::SetEditText(EditBox box, std::string_view text) {
    texts_[static_cast<std::size_t>(box)] = UpToNul(text);
}

std::string RecordView::EditText(EditBox box) const { return texts_[static_cast<std::size_t>(box)]; }

void RecordView::TextBlockRead(CardText text) { details_ = DecodeCardDetails(text); }

Json RecordView::Record() const {
    const CardDetails details = details_.value_or(CardDetails{});
    const bool permit = details.kind == CardKind::ResidencePermit;
    const bool foreign = details.kind == CardKind::ForeignPermanent;
    auto text = [this](EditBox box) { return texts_[static_cast<std::size_t>(box)]; };

    // Every key in every record, null where the kind has no such field, so a
    // consumer reads one shape whatever card was put on.
    Json record;
    record["kind"] = CardKindName(details.kind);
    record["name"] = text(EditBox::xm);
    record["sex"] = text(EditBox::xb);
    record["nation"] = text(EditBox::mz);
    record["birth"] = text(EditBox::cs);
    record["address"] = text(EditBox::zz);
    record["id_number"] = text(EditBox::gmsfhm);
    record["authority"] = text(EditBox::qfjg);
    record["validity"] = text(EditBox::yxqx);
    record["birth_date"] = UpToNul(details.birthDate);
    record["valid_from"] = UpToNul(details.validFrom);
    record["valid_until"] = UpToNul(details.validUntil);
    record["pass_number"] = OrNull(details.passNumber, permit);
    record["issue_count"] = OrNull(details.issueCount, permit);
    record["english_name"] = OrNull(details.englishName, foreign);
    record["chinese_name"] = OrNull(details.chineseName, foreign);
    record["nationality"] = OrNull(details.nationality, foreign);
    record["card_version"] = OrNull(details.cardVersion, foreign);
    record["authority_code"] = OrNull(details.authorityCode, foreign);
    if (photo_)
        record["photo"] = Json{{"bmp", photo_->bmp}, {"jpg", photo_->jpg}};
    else
        record["photo"] = nullptr;
    return record;
}

}  // namespace cardreader::cli
