// Where each kind of card keeps its fields in the 256-byte text block, and
// what becomes of each field: the display text it goes into, by which rule,
// and the record key of its own text. Plain constexpr data and nothing else,
// so that the simulated reader lays out its sample cards from the same tables.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace cardreader {

inline constexpr std::size_t CardTextSize = 256;

struct CardField {
    std::size_t offset;
    std::size_t bytes;
};

// The order of KindLayouts below.
enum class CardKind { Resident, ResidencePermit, ForeignPermanent, ForeignPermanent2023 };

// One UCS-2 character, the same place on every kind: a marked kind's letter,
// or spaces on a resident card.
inline constexpr CardField KindMarkerField{248, 2};

// The eight display texts, in the order the read command shows them; None
// for a field that shows in none of them.
enum class Display { Name, Sex, Nation, Birth, Address, IdNumber, Authority, Validity, None };

inline constexpr std::size_t DisplayCount = 8;

// How a field's characters become (its part of) a display text. A display
// text no field goes into stays empty.
enum class Rule {
    Trim,        // without the blanks at its ends
    Sex,         // "1" is 男, any other character 女
    Nation,      // the nation code's name; a code that is no integer is an error
    Birth,       // trimmed and cut into year, month and day
    ValidFrom,   // trimmed: the start of the validity
    ValidUntil,  // trimmed, after the start and a "-"
    AlsoNamed,   // trimmed, after the name and a space, unless it is empty
    Reserved,    // kept free by the layout: read by nothing
};

struct FieldRow {
    std::string_view name;  // also the key a card file fills it by
    std::size_t offset;     // in bytes from the block's start
    std::size_t bytes;
    Display shows;
    Rule rule;
    // The record key of the field's own trimmed text; empty when the record
    // holds it only as its display text.
    std::string_view key;

    constexpr CardField field() const { return {offset, bytes}; }
};

struct KindLayout {
    CardKind kind;
    std::string_view name;  // in records and card files
    // The character at KindMarkerField that marks the kind; 0 for the kind
    // every unmarked block is.
    char16_t marker;
    // In the order of their offsets; none for a kind that is recognised but
    // whose layout is not known, so that it is never decoded as another's.
    std::span<const FieldRow> rows;
    // The card keeps the file a holder's later addresses are appended to.
    bool appendedAddress;
};

// The resident identity card. Bytes 220 onwards belong to no field.
inline constexpr FieldRow ResidentRows[] = {
    {"name", 0, 30, Display::Name, Rule::Trim, ""},
    {"sex", 30, 2, Display::Sex, Rule::Sex, ""},
    {"nation", 32, 4, Display::Nation, Rule::Nation, ""},
    {"birth", 36, 16, Display::Birth, Rule::Birth, "birth_date"},
    {"address", 52, 70, Display::Address, Rule::Trim, ""},
    {"id", 122, 36, Display::IdNumber, Rule::Trim, ""},
    {"authority", 158, 30, Display::Authority, Rule::Trim, ""},
    {"valid_from", 188, 16, Display::Validity, Rule::ValidFrom, "valid_from"},
    {"valid_until", 204, 16, Display::Validity, Rule::ValidUntil, "valid_until"},
};

// The residence permit for Hong Kong, Macau and Taiwan residents: the
// resident card's places, but the nation code's is reserved (whatever it
// holds is not a code to convert), and two fields of its own follow.
inline constexpr FieldRow PermitRows[] = {
    {"name", 0, 30, Display::Name, Rule::Trim, ""},
    {"sex", 30, 2, Display::Sex, Rule::Sex, ""},
    {"nation", 32, 4, Display::None, Rule::Reserved, ""},
    {"birth", 36, 16, Display::Birth, Rule::Birth, "birth_date"},
    {"address", 52, 70, Display::Address, Rule::Trim, ""},
    {"id", 122, 36, Display::IdNumber, Rule::Trim, ""},
    {"authority", 158, 30, Display::Authority, Rule::Trim, ""},
    {"valid_from", 188, 16, Display::Validity, Rule::ValidFrom, "valid_from"},
    {"valid_until", 204, 16, Display::Validity, Rule::ValidUntil, "valid_until"},
    {"pass_number", 220, 18, Display::None, Rule::Trim, "pass_number"},
    {"issue_count", 238, 4, Display::None, Rule::Trim, "issue_count"},
};

// The foreign permanent resident card of 2017. It has no address: its
// English name runs over where a resident card keeps one.
inline constexpr FieldRow ForeignRows[] = {
    {"english_name", 0, 120, Display::Name, Rule::Trim, "english_name"},
    {"sex", 120, 2, Display::Sex, Rule::Sex, ""},
    {"card_number", 122, 30, Display::IdNumber, Rule::Trim, ""},
    {"nationality", 152, 6, Display::Nation, Rule::Trim, "nationality"},
    {"chinese_name", 158, 30, Display::Name, Rule::AlsoNamed, "chinese_name"},
    {"valid_from", 188, 16, Display::Validity, Rule::ValidFrom, "valid_from"},
    {"valid_until", 204, 16, Display::Validity, Rule::ValidUntil, "valid_until"},
    {"birth", 220, 16, Display::Birth, Rule::Birth, "birth_date"},
    {"card_version", 236, 4, Display::None, Rule::Trim, "card_version"},
    {"authority_code", 240, 8, Display::Authority, Rule::Trim, "authority_code"},
};

// The foreign permanent resident card of 2023 has no rows: its layout is not
// public, and read as the 2017 card's or the resident card's it would give a
// stranger's texts or a false error.
inline constexpr std::array<KindLayout, 4> KindLayouts{{
    {CardKind::Resident, "resident", 0, ResidentRows, true},
    {CardKind::ResidencePermit, "residence_permit", u'J', PermitRows, true},
    {CardKind::ForeignPermanent, "foreign_permanent", u'I', ForeignRows, false},
    {CardKind::ForeignPermanent2023, "foreign_permanent_2023", u'Y', {}, false},
}};

constexpr const KindLayout& LayoutOf(CardKind kind) { return KindLayouts[static_cast<std::size_t>(kind)]; }

// Whether the tool knows where the kind keeps its fields.
constexpr bool IsDecoded(CardKind kind) { return !LayoutOf(kind).rows.empty(); }

constexpr bool HasKey(const KindLayout& kind, std::string_view key) {
    for (const FieldRow& row : kind.rows)
        if (row.key == key) return true;
    return false;
}

// The first byte after the kind's last field; from there to the block's end
// only the marker is read.
constexpr std::size_t TailOffset(const KindLayout& kind) {
    std::size_t end = 0;
    for (const FieldRow& row : kind.rows)
        if (row.offset + row.bytes > end) end = row.offset + row.bytes;
    return end;
}

// A field by its name, for the named constants of a layout; a name the
// table lacks does not compile.
consteval CardField FieldNamed(std::span<const FieldRow> rows, std::string_view name) {
    for (const FieldRow& row : rows)
        if (row.name == name) return row.field();
    throw "no such field";
}

namespace detail {
constexpr bool KindsInEnumOrder() {
    for (std::size_t i = 0; i < KindLayouts.size(); ++i)
        if (static_cast<std::size_t>(KindLayouts[i].kind) != i) return false;
    return true;
}
}  // namespace detail
static_assert(detail::KindsInEnumOrder(), "LayoutOf indexes KindLayouts by CardKind");

}  // namespace cardreader
