// The three kinds of card that hand over the same 256-byte text block, told
// apart by the marker near its end, and the decoders each kind's boxes use.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "carddata/CardText.h"

namespace cardreader {

enum class CardKind { Resident, ResidencePermit, ForeignPermanent };

// One UCS-2 character: 'J' marks a residence permit, 'I' a foreign permanent
// resident card; a resident card keeps spaces there.
inline constexpr CardField KindMarkerField{248, 2};

CardKind DetectCardKind(CardText text);

// "resident", "residence_permit", "foreign_permanent": the names card files
// and records use.
std::string_view CardKindName(CardKind kind);

using FieldDecoder = std::string (*)(CardText);

// The eight display decoders of a kind, in the order the boxes are filled:
// name, sex, nation, birth, address, identity number, authority, validity.
std::array<FieldDecoder, 8> DisplayDecoders(CardKind kind);

// The residence permit for Hong Kong, Macau and Taiwan residents. Its first
// nine fields lie where a resident card's do, but the nation code's place is
// reserved.
namespace permit {

inline constexpr CardField NameField{0, 30};
inline constexpr CardField SexField{30, 2};
inline constexpr CardField ReservedNationField{32, 4};
inline constexpr CardField BirthField{36, 16};
inline constexpr CardField AddressField{52, 70};
inline constexpr CardField IdNumberField{122, 36};
inline constexpr CardField AuthorityField{158, 30};
inline constexpr CardField ValidFromField{188, 16};
inline constexpr CardField ValidUntilField{204, 16};
inline constexpr CardField PassNumberField{220, 18};
inline constexpr CardField IssueCountField{238, 4};

std::string DecodeName(CardText text);
std::string DecodeSex(CardText text);
std::string DecodeNation(CardText text);  // always empty, never throws
std::string DecodeBirth(CardText text);
std::string DecodeAddress(CardText text);
std::string DecodeIdNumber(CardText text);
std::string DecodeAuthority(CardText text);
std::string DecodeValidity(CardText text);

}  // namespace permit

// The foreign permanent resident card of 2017.
namespace foreign {

inline constexpr CardField EnglishNameField{0, 120};
inline constexpr CardField SexField{120, 2};
inline constexpr CardField CardNumberField{122, 30};
inline constexpr CardField NationalityField{152, 6};
inline constexpr CardField ChineseNameField{158, 30};
inline constexpr CardField ValidFromField{188, 16};
inline constexpr CardField ValidUntilField{204, 16};
inline constexpr CardField BirthField{220, 16};
inline constexpr CardField CardVersionField{236, 4};
inline constexpr CardField AuthorityCodeField{240, 8};

std::string DecodeName(CardText text);  // English name, then the Chinese one
std::string DecodeSex(CardText text);
std::string DecodeNation(CardText text);  // the nationality code
std::string DecodeBirth(CardText text);
std::string DecodeAddress(CardText text);  // always empty
std::string DecodeIdNumber(CardText text);  // the card number
std::string DecodeAuthority(CardText text);  // the accepting authority's code
std::string DecodeValidity(CardText text);

}  // namespace foreign

// What a card holds beyond its eight display texts, each field trimmed as the
// card holds it; empty where the kind has no such field.
struct CardDetails {
    CardKind kind = CardKind::Resident;
    std::string birthDate;
    std::string validFrom;
    std::string validUntil;
    // Residence permit.
    std::string passNumber;
    std::string issueCount;
    // Foreign permanent resident card.
    std::string englishName;
    std::string chineseName;
    std::string nationality;
    std::string cardVersion;
    std::string authorityCode;
};

CardDetails DecodeCardDetails(CardText text);

}  // namespace cardreader
