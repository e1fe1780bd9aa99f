// The card's 256-byte text block: the rules that turn its fields into text,
// and the resident card's display texts. Narrow text is UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "carddata/CardLayout.h"

namespace cardreader {

using CardText = std::span<const std::uint8_t, CardTextSize>;

// The resident card's fields, by name from its layout.
inline constexpr CardField NameField = FieldNamed(ResidentRows, "name");
inline constexpr CardField SexField = FieldNamed(ResidentRows, "sex");
inline constexpr CardField NationField = FieldNamed(ResidentRows, "nation");
inline constexpr CardField BirthField = FieldNamed(ResidentRows, "birth");
inline constexpr CardField AddressField = FieldNamed(ResidentRows, "address");
inline constexpr CardField IdNumberField = FieldNamed(ResidentRows, "id");
inline constexpr CardField AuthorityField = FieldNamed(ResidentRows, "authority");
inline constexpr CardField ValidFromField = FieldNamed(ResidentRows, "valid_from");
inline constexpr CardField ValidUntilField = FieldNamed(ResidentRows, "valid_until");

struct CardFields {
    std::string name;
    std::string sex;
    std::string nation;
    std::string birth;
    std::string address;
    std::string idNumber;
    std::string authority;
    std::string validity;
};

// Little-endian UCS-2 to UTF-8 over exactly bytes/2 units (an odd last byte is
// ignored). A zero unit becomes a NUL byte; a surrogate not paired within the
// range becomes U+FFFD.
std::string Ucs2ToNarrow(std::span<const std::uint8_t> bytes);

// The field's characters, converted, not trimmed.
std::string FieldText(CardText text, CardField field);

// Strips every byte below 33 from both ends.
std::string Trim(std::string_view s);

// The rules of the layouts' rows, over a field at any place, so that every
// kind of card shows its sex code, dates and texts alike.
std::string TrimmedField(CardText text, CardField field);
std::string SexText(CardText text, CardField field);
std::string BirthText(CardText text, CardField field);

// Reads a signed 32-bit integer (decimal, or hex after "$", "x", "X", "0x",
// "0X"); throws Error("'<s>' is not a valid integer value") otherwise.
std::int32_t StrToInt(std::string_view s);

// The nation's name for codes 1 to 56, empty for every other value.
std::string NationName(std::int32_t code);

// The resident card's display texts, one by one.
std::string DecodeName(CardText text);
std::string DecodeSex(CardText text);
std::string DecodeNation(CardText text);  // throws Error
std::string DecodeBirth(CardText text);
std::string DecodeAddress(CardText text);
std::string DecodeIdNumber(CardText text);
std::string DecodeAuthority(CardText text);
std::string DecodeValidity(CardText text);

// All eight at once, for callers that do not show them one by one.
CardFields DecodeCardFields(CardText text);

}  // namespace cardreader
