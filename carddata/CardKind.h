// The kinds of card that hand over the same 256-byte text block: the kind a
// block's marker names, and its display texts and record fields, all read
// from the kind's layout (CardLayout.h).
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "carddata/CardLayout.h"
#include "carddata/CardText.h"

namespace cardreader {

CardKind DetectCardKind(CardText text);

// "resident", "residence_permit", "foreign_permanent", "foreign_permanent_2023":
// the names card files and records use.
std::string_view CardKindName(CardKind kind);

// One display text of a kind, made from the rows that go into it; only the
// resident card's nation code can throw (ConversionError).
std::string DisplayText(CardKind kind, Display shown, CardText text);

using FieldDecoder = std::string (*)(CardText);

// The eight display decoders of a kind, in the order the boxes are filled:
// name, sex, nation, birth, address, identity number, authority, validity.
std::array<FieldDecoder, DisplayCount> DisplayDecoders(CardKind kind);

// What a card holds beyond its eight display texts: the trimmed text of each
// field of its kind that has a record key.
struct CardDetails {
    struct Field {
        std::string_view key;
        std::string text;
    };

    CardKind kind = CardKind::Resident;
    std::vector<Field> fields;  // in the order of the kind's rows

    // The text under a record key; null where the kind has no such field.
    const std::string* Find(std::string_view key) const;
};

CardDetails DecodeCardDetails(CardText text);

}  // namespace cardreader
