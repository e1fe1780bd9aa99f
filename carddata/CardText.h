// The card's 256-byte text block: field layout and the decoding of each field
// into the text its edit box shows. Narrow text is UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace cardreader {

inline constexpr std::size_t CardTextSize = 256;

using CardText = std::span<const std::uint8_t, CardTextSize>;

struct CardField {
    std::size_t offset;
    std::size_t bytes;
};

inline constexpr CardField NameField{0, 30};
inline constexpr CardField SexField{30, 2};
inline constexpr CardField NationField{32, 4};
inline constexpr CardField BirthField{36, 16};
inline constexpr CardField AddressField{52, 70};
inline constexpr CardField IdNumberField{122, 36};
inline constexpr CardField AuthorityField{158, 30};
inline constexpr CardField ValidFromField{188, 16};
inline constexpr CardField ValidUntilField{204, 16};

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

// The rules each box follows, over a field at any place, so that every kind
// of card shows its sex code, dates and texts alike.
std::string TrimmedField(CardText text, CardField field);
std::string SexText(CardText text, CardField field);
std::string BirthText(CardText text, CardField field);
std::string ValidityText(CardText text, CardField from, CardField until);

// Reads a signed 32-bit integer (decimal, or hex after "$", "x", "X", "0x",
// "0X"); throws Error("'<s>' is not a valid integer value") otherwise.
std::int32_t StrToInt(std::string_view s);

// The nation's name for codes 1 to 56, empty for every other value.
std::string NationName(std::int32_t code);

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
