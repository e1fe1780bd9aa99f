// The card's 256-byte text block: the rules that turn its fields into text.
// Narrow text is UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "carddata/CardLayout.h"

namespace cardreader {

using CardText = std::span<const std::uint8_t, CardTextSize>;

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

}  // namespace cardreader
