// Card kinds: detection from the block's marker, and each kind's decoders.
#include "carddata/CardKind.h"

namespace cardreader {

CardKind DetectCardKind(CardText text) {
    // Both bytes count: a 'J' or 'I' with a non-zero high byte is some other
    // character, and anything but the two markers must read as it always has.
    const std::uint8_t low = text[KindMarkerField.offset];
    const std::uint8_t high = text[KindMarkerField.offset + 1];
    if (high == 0 && low == 'J') return CardKind::ResidencePermit;
    if (high == 0 && low == 'I') return CardKind::ForeignPermanent;
    return CardKind::Resident;
}

std::string_view CardKindName(CardKind kind) {
    switch (kind) {
        case CardKind::ResidencePermit: return "residence_permit";
        case CardKind::ForeignPermanent: return "foreign_permanent";
        case CardKind::Resident: break;
    }
    return "resident";
}

std::array<FieldDecoder, 8> DisplayDecoders(CardKind kind) {
    switch (kind) {
        case CardKind::ResidencePermit:
            return {&permit::DecodeName,     &permit::DecodeSex,      &permit::DecodeNation,
                    &permit::DecodeBirth,    &permit::DecodeAddress,  &permit::DecodeIdNumber,
                    &permit::DecodeAuthority, &permit::DecodeValidity};
        case CardKind::ForeignPermanent:
            return {&foreign::DecodeName,     &foreign::DecodeSex,      &foreign::DecodeNation,
                    &foreign::DecodeBirth,    &foreign::DecodeAddress,  &foreign::DecodeIdNumber,
                    &foreign::DecodeAuthority, &foreign::DecodeValidity};
        case CardKind::Resident: break;
    }
    return {&DecodeName,     &DecodeSex,      &DecodeNation,    &DecodeBirth,
            &DecodeAddress,  &DecodeIdNumber, &DecodeAuthority, &DecodeValidity};
}

namespace permit {

std::string DecodeName(CardText text) { return TrimmedField(text, NameField); }
std::string DecodeSex(CardText text) { return SexText(text, SexField); }
// Whatever the reserved bytes hold, they are not a nation code to convert.
std::string DecodeNation(CardText) { return {}; }
std::string DecodeBirth(CardText text) { return BirthText(text, BirthField); }
std::string DecodeAddress(CardText text) { return TrimmedField(text, AddressField); }
std::string DecodeIdNumber(CardText text) { return TrimmedField(text, IdNumberField); }
std::string DecodeAuthority(CardText text) { return TrimmedField(text, AuthorityField); }
std::string DecodeValidity(CardText text) { return ValidityText(text, ValidFromField, ValidUntilField); }

}  // namespace permit

namespace foreign {

std::string DecodeName(CardText text) {
    std::string name = TrimmedField(text, EnglishNameField);
    const std::string chinese = TrimmedField(text, ChineseNameField);
    if (!chinese.empty()) name.append(" ").append(chinese);
    return name;
}
std::string DecodeSex(CardText text) { return SexText(text, SexField); }
std::string DecodeNation(CardText text) { return TrimmedField(text, NationalityField); }
std::string DecodeBirth(CardText text) { return BirthText(text, BirthField); }
// The card has no address; its English name runs over where a resident
// card keeps one.
std::string DecodeAddress(CardText) { return {}; }
std::string DecodeIdNumber(CardText text) { return TrimmedField(text, CardNumberField); }
std::string DecodeAuthority(CardText text) { return TrimmedField(text, AuthorityCodeField); }
std::string DecodeValidity(CardText text) { return ValidityText(text, ValidFromField, ValidUntilField); }

}  // namespace foreign

CardDetails DecodeCardDetails(CardText text) {
    CardDetails details;
    details.kind = DetectCardKind(text);
    switch (details.kind) {
        case CardKind::Resident:
            details.birthDate = TrimmedField(text, BirthField);
            details.validFrom = TrimmedField(text, ValidFromField);
            details.validUntil = TrimmedField(text, ValidUntilField);
            break;
        case CardKind::ResidencePermit:
            details.birthDate = TrimmedField(text, permit::BirthField);
            details.validFrom = TrimmedField(text, permit::ValidFromField);
            details.validUntil = TrimmedField(text, permit::ValidUntilField);
            details.passNumber = TrimmedField(text, permit::PassNumberField);
            details.issueCount = TrimmedField(text, permit::IssueCountField);
            break;
        case CardKind::ForeignPermanent:
            details.birthDate = TrimmedField(text, foreign::BirthField);
            details.validFrom = TrimmedField(text, foreign::ValidFromField);
            details.validUntil = TrimmedField(text, foreign::ValidUntilField);
            details.englishName = TrimmedField(text, foreign::EnglishNameField);
            details.chineseName = TrimmedField(text, foreign::ChineseNameField);
            details.nationality = TrimmedField(text, foreign::NationalityField);
            details.cardVersion = TrimmedField(text, foreign::CardVersionField);
            details.authorityCode = TrimmedField(text, foreign::AuthorityCodeField);
            break;
    }
    return details;
}

}  // namespace cardreader
